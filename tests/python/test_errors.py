"""Failures raise velmora.errors exceptions whose text is what the tool
prints on its error stream for the same failure."""

import pathlib
import shutil

import pytest

import velmora
from conftest import SAMPLE, cli_error, run_cli

# A capture of two joints: no skeleton of the sample's.
TWO_JOINTS = """HIERARCHY
ROOT Pelvis
{
  OFFSET 0 0 0
  CHANNELS 6 Xposition Yposition Zposition Zrotation Xrotation Yrotation
  JOINT Knee
  {
    OFFSET 0 -1 0
    CHANNELS 3 Zrotation Xrotation Yrotation
    End Site
    {
      OFFSET 0 -1 0
    }
  }
}
MOTION
Frames: 2
Frame Time: 0.04
0 1 0 0 0 0 0 0 0
0 1 0 0 10 0 5 0 0
"""

BAD_TIMELINE = "0 play walk\n1 jump walk\n2 fadein wlak 300\n-1 stop walk\n"


@pytest.fixture
def folder(sample_scene, tmp_path):
    shutil.copy(sample_scene, tmp_path / "s.vsc")
    (tmp_path / "two.bvh").write_text(TWO_JOINTS)
    (tmp_path / "bad.timeline").write_text(BAD_TIMELINE)
    return tmp_path


# (the failure through the module, the same through the tool, the exception raised)
FAILURES = {
    "a missing motion file": (lambda d: velmora.read(d / "none.x"), ["info", "{d}/none.x"],
                              velmora.MissingFileError),
    "a missing animation": (lambda d: velmora.read(SAMPLE / "walk.x", animation="Run"),
                            ["info", f"{SAMPLE}/walk.x#Run"], velmora.Error),
    "a missing scene to edit": (lambda d: velmora.Library(d / "none.vsc").group("walk"),
                                ["bank", "group", "{d}/none.vsc", "walk"], velmora.MissingFileError),
    "a missing scene to play": (lambda d: velmora.play(d / "none.vsc", "0 play walk\n"),
                                ["play", "{d}/none.vsc", "{d}/bad.timeline", "--out", "{d}/x.csv"],
                                velmora.MissingFileError),
    "a missing timeline": (lambda d: velmora.play(d / "s.vsc", d / "none.timeline"),
                           ["play", "{d}/s.vsc", "{d}/none.timeline", "--out", "{d}/x.csv"],
                           velmora.MissingFileError),
    "a motion that does not fit": (lambda d: velmora.Library.open(d / "s.vsc").add(d / "two.bvh"),
                                   ["bank", "add", "{d}/s.vsc", "{d}/two.bvh"], velmora.RefusedError),
    "a timeline with errors": (lambda d: velmora.play(d / "s.vsc", d / "bad.timeline"),
                               ["play", "{d}/s.vsc", "{d}/bad.timeline", "--out", "{d}/x.csv"],
                               velmora.TimelineError),
    "a motion not in the library": (lambda d: velmora.Library.open(d / "s.vsc").group("run"),
                                    ["bank", "group", "{d}/s.vsc", "run"], velmora.Error),
    "a tolerance without a unit": (lambda d: velmora.Library.open(d / "s.vsc").add(SAMPLE / "idle.x", tolerance="0.1"),
                                   ["bank", "add", "{d}/s.vsc", f"{SAMPLE}/idle.x", "--tolerance", "0.1"],
                                   velmora.RefusedError),
    "a subset of part frames": (lambda d: velmora.Library.open(d / "s.vsc").subset("walk", 0.5, 10),
                                ["bank", "subset", "{d}/s.vsc", "walk", 0.5, 10], velmora.RefusedError),
    "a library not in the scene": (lambda d: velmora.play(d / "s.vsc", "0 play walk\n", library="Hero"),
                                   ["play", "{d}/s.vsc", "{d}/t.timeline", "--out", "{d}/x.csv", "--library",
                                    "Hero"], velmora.Error),
}


@pytest.mark.parametrize("failure", FAILURES)
def test_failures_carry_the_tool_s_messages(failure, folder):
    by_module, args, raised = FAILURES[failure]
    (folder / "t.timeline").write_text("0 play walk\n")
    before = (folder / "s.vsc").read_bytes()
    done = run_cli(*[str(a).format(d=folder) for a in args], check=False)
    assert done.returncode != 0
    with pytest.raises(raised) as caught:
        by_module(folder)
    assert str(caught.value) == cli_error(done)
    assert caught.value.exit_code == done.returncode
    assert (folder / "s.vsc").read_bytes() == before


def test_timeline_errors_are_listed_one_a_line(folder):
    with pytest.raises(velmora.TimelineError) as caught:
        velmora.play(folder / "s.vsc", BAD_TIMELINE)
    error = caught.value
    assert error.message == "<timeline>: the timeline has errors; nothing was written"
    lines = "\n".join(error.details).split("\n")
    assert [line.split(":")[:2] for line in lines] == [["<timeline>", "2"], ["<timeline>", "3"], ["<timeline>", "4"]]
    assert "wave" in lines[1]  # the name near the misspelt one
    assert isinstance(error, ValueError) and isinstance(error, RuntimeError)
