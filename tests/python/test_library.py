"""Library edits from Python write the scene the tool writes, byte for byte,
and share the tool's lock."""

import shutil
import subprocess
import threading

import pytest

import velmora
from conftest import SAMPLE, cli_path, run_cli

WALK, WAVE, IDLE = (str(SAMPLE / f) for f in ("walk.x", "wave.x", "idle.x"))


@pytest.fixture(scope="module")
def base_scene(tmp_path_factory):
    """A library of walk and wave with one group, made by the tool."""
    scene = tmp_path_factory.mktemp("base") / "s.vsc"
    run_cli("bank", "new", scene, "--reference", SAMPLE / "character.x")
    run_cli("bank", "add", scene, WALK, WAVE)
    run_cli("bank", "group", scene, "walk", "--loop")
    return scene


def other_library(lib):
    velmora.Library.create(lib.scene, SAMPLE / "character.x", name="Other", append=True)
    velmora.combine(lib.scene, "Both", ["Kinebank", "Other"])


# (the edit through the module, the same through `velmora bank`: a list of commands)
EDITS = {
    "add": (lambda lib: lib.add(IDLE), [["add", IDLE]]),
    "add two": (lambda lib: lib.add(IDLE, WALK), [["add", IDLE, WALK]]),
    "add an animation": (lambda lib: lib.add(IDLE, animation="Idle"), [["add", IDLE, "--animation", "Idle"]]),
    "add retargeted": (lambda lib: lib.add(IDLE, retarget=True), [["add", IDLE, "--retarget"]]),
    "add in place of": (lambda lib: lib.add(IDLE, replace=1), [["add", IDLE, "--replace", 1]]),
    "add compressed": (lambda lib: lib.add(IDLE, tolerance="0.1mm"), [["add", IDLE, "--tolerance", "0.1mm"]]),
    "add compressed, units": (lambda lib: lib.add(IDLE, tolerance="0.5 mm", units="cm"),
                              [["add", IDLE, "--tolerance", "0.5 mm", "--units", "cm"]]),
    "subset": (lambda lib: lib.subset("walk", 5, 20), [["subset", "walk", 5, 20]]),
    "link": (lambda lib: lib.link(IDLE), [["link", IDLE]]),
    "mask": (lambda lib: lib.mask("upper", subtree=["Spine"], off=["Head"]),
             [["mask", "upper", "--subtree", "Spine", "--off", "Head"]]),
    "mask of patterns": (lambda lib: lib.mask("arms", bones=["*Arm"]), [["mask", "arms", "--bones", "*Arm"]]),
    "group": (lambda lib: lib.group(1, 0, loop=True, priority=3), [["group", 1, 0, "--loop", "--priority", 3]]),
    "loop": (lambda lib: lib.loop("walk", 2, 20), [["loop", "walk", 2, 20]]),
    "loop cleared": (lambda lib: (lib.loop(0, 2, 20), lib.loop(0, clear=True)),
                     [["loop", 0, 2, 20], ["loop", 0, "--clear"]]),
    "remove motion": (lambda lib: lib.remove("motion", "walk"), [["remove", "motion", "walk"]]),
    "remove group": (lambda lib: lib.remove("group", 0), [["remove", "group", 0]]),
    "reload": (lambda lib: lib.reload("wave", IDLE), [["reload", "wave", IDLE]]),
    "batch": (lambda lib: batch(lib), [["mask", "upper", "--subtree", "Spine"], ["group", "wave", "upper"]]),
}


def batch(lib):
    with lib.batch():
        lib.mask("upper", subtree=["Spine"])
        lib.group("wave", "upper")


def copies(base, tmp_path):
    """The base scene at the same depth twice, so that both store the
    motions' paths relative to their folders alike."""
    out = []
    for who in ("tool", "module"):
        (tmp_path / who).mkdir()
        out.append(shutil.copy(base, tmp_path / who / "s.vsc"))
    return out


@pytest.mark.parametrize("edit", EDITS)
def test_edits_write_the_bytes_the_tool_writes(edit, base_scene, tmp_path):
    by_module, commands = EDITS[edit]
    tool_scene, module_scene = copies(base_scene, tmp_path)
    for command in commands:
        run_cli("bank", command[0], tool_scene, *command[1:])
    by_module(velmora.Library.open(module_scene))
    assert open(module_scene, "rb").read() == open(tool_scene, "rb").read()


def test_new_scenes_and_combiners_are_the_tool_s(tmp_path):
    (tmp_path / "tool").mkdir(), (tmp_path / "module").mkdir()
    tool, module = tmp_path / "tool" / "s.vsc", tmp_path / "module" / "s.vsc"
    run_cli("bank", "new", tool, "--reference", SAMPLE / "character.x", "--name", "Hero")
    run_cli("bank", "new", tool, "--reference", SAMPLE / "character.x", "--name", "Other", "--append")
    run_cli("bank", "combine", tool, "Both", "Hero", "Other")
    velmora.Library.create(module, SAMPLE / "character.x", name="Hero")
    velmora.Library.create(module, SAMPLE / "character.x", name="Other", append=True)
    listing = velmora.combine(module, "Both", ["Hero", "Other"])
    assert module.read_bytes() == tool.read_bytes()
    assert [l["name"] for l in listing["libraries"]] == ["Hero", "Other"]


def test_a_batch_that_raises_saves_nothing(base_scene, tmp_path):
    scene = shutil.copy(base_scene, tmp_path / "s.vsc")
    before = open(scene, "rb").read()
    lib = velmora.Library.open(scene)
    with pytest.raises(KeyError):
        with lib.batch():
            lib.group("wave")
            raise KeyError("stop")
    assert open(scene, "rb").read() == before
    with lib.batch():
        assert lib.group("wave") == 1
        assert lib.list()["groups"][1]["motion"] == 1  # seen within the batch, before the save
    assert len(velmora.Library.open(scene).list()["groups"]) == 2


def test_a_script_and_the_tool_editing_at_once_lose_nothing(base_scene, tmp_path):
    scene = shutil.copy(base_scene, tmp_path / "s.vsc")
    rounds = 6
    failures = []

    def tool():
        for _ in range(rounds):
            done = subprocess.run([cli_path(), "bank", "add", scene, IDLE], capture_output=True, text=True)
            if done.returncode:
                failures.append(done.stderr)

    racer = threading.Thread(target=tool)
    racer.start()
    lib = velmora.Library.open(scene)
    for _ in range(rounds):
        lib.add(WAVE)
    racer.join()
    assert not failures
    names = [m["name"].rsplit("/", 1)[-1] for m in velmora.Library.open(scene).list()["motions"]]
    assert names.count("idle.x") == rounds and names.count("wave.x") == rounds + 1


def test_listing_is_the_tool_s_json(base_scene):
    import json
    listing = velmora.Library.open(base_scene).list()
    expected = json.loads(run_cli("bank", "list", base_scene, "--json").stdout)
    expected["scene"] = listing["scene"] = str(base_scene)
    assert listing == expected
