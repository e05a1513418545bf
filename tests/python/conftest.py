"""What the tests of the Python package share: the built module, the tool
it is compared with and a scene of the sample character built with the tool.

The ctest entries set PYTHONPATH to the build tree's python/ folder,
VELMORA_CLI to the tool and VELMORA_SOURCE_DIR to the source folder; without
the built module every test skips."""

import os
import pathlib
import shutil
import subprocess

import pytest

velmora = pytest.importorskip("velmora", reason="the velmora module is not built")

SOURCE = pathlib.Path(os.environ.get("VELMORA_SOURCE_DIR", pathlib.Path(__file__).resolve().parents[2]))
SAMPLE = SOURCE / "examples" / "sample"


def cli_path():
    path = os.environ.get("VELMORA_CLI") or shutil.which("velmora")
    if not path:
        pytest.skip("the velmora tool is not given (VELMORA_CLI)")
    return path


def run_cli(*args, cwd=None, check=True):
    """Runs the tool; returns the completed process (text output)."""
    done = subprocess.run([cli_path(), *map(str, args)], cwd=cwd, capture_output=True, text=True,
                          stdin=subprocess.DEVNULL)
    if check and done.returncode != 0:
        raise AssertionError(f"velmora {' '.join(map(str, args))} failed ({done.returncode}):\n{done.stderr}")
    return done


def cli_error(done):
    """The failure of a run as velmora.errors.Error says it: what the tool
    printed on its error stream, each line without its "velmora: " and the
    last without "velmora: error: "."""
    lines = done.stderr.rstrip("\n").split("\n")
    assert lines[-1].startswith("velmora: error: "), done.stderr
    lines[-1] = lines[-1][len("velmora: error: "):]
    return "\n".join(line[len("velmora: "):] if line.startswith("velmora: ") else line for line in lines)


@pytest.fixture(scope="session")
def cli():
    return cli_path()


def build_sample_scene(folder):
    """The sample's library as the demo builds it: walk, wave and idle, the
    wave on the upper body above the others."""
    folder = pathlib.Path(folder)
    folder.mkdir(parents=True, exist_ok=True)
    scene = folder / "sample.vsc"
    run_cli("bank", "new", scene, "--reference", SAMPLE / "character.x")
    run_cli("bank", "add", scene, SAMPLE / "walk.x", SAMPLE / "wave.x", SAMPLE / "idle.x")
    run_cli("bank", "mask", scene, "upper", "--subtree", "Spine")
    run_cli("bank", "group", scene, "walk", "--loop")
    run_cli("bank", "group", scene, "wave", "upper", "--priority", "5")
    run_cli("bank", "group", scene, "idle", "--loop")
    return scene


@pytest.fixture(scope="session")
def sample_scene(tmp_path_factory):
    return build_sample_scene(tmp_path_factory.mktemp("scene"))
