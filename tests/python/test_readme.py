"""The python blocks of README.md run as written, in order, in a fresh
folder laid out like the source folder."""

import os
import re
import subprocess
import sys

from conftest import SOURCE


def test_readme_python_blocks_run(tmp_path):
    readme = (SOURCE / "README.md").read_text()
    blocks = re.findall(r"^```python\n(.*?)^```", readme, re.S | re.M)
    assert blocks, "README.md has no python block"
    (tmp_path / "examples").symlink_to(SOURCE / "examples")
    script = tmp_path / "readme.py"
    script.write_text("\n".join(blocks))
    env = {k: v for k, v in os.environ.items() if k != "VELMORA_PLUGIN_PATH"}
    done = subprocess.run([sys.executable, str(script)], cwd=tmp_path, env=env, capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    assert "(75, 22, 4, 4)" in done.stdout
