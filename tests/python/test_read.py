"""velmora.read describes a file as `velmora info FILE --json` does."""

import json

import numpy as np
import pytest

import velmora
from conftest import SAMPLE, run_cli


@pytest.mark.parametrize("name", ["character.x", "walk.x"])
def test_read_gives_the_skeleton_and_animations_info_shows(name):
    info = json.loads(run_cli("info", SAMPLE / name, "--json").stdout)
    character = velmora.read(SAMPLE / name)
    assert character.format == info["format"] and character.units == info["units"]
    assert character.bone_names == [f["name"] for f in info["skeleton"]]
    assert character.parents.tolist() == [f["parent"] for f in info["skeleton"]]
    np.testing.assert_array_equal(character.rest.reshape(-1, 16), np.array([f["rest"] for f in info["skeleton"]],
                                                                          dtype=np.float32))
    assert [(a["name"], a["keys"]) for a in character.animations] == [(a["name"], a["keys"])
                                                                      for a in info["animations"]]
    assert [a["seconds"] for a in character.animations] == pytest.approx([a["seconds"] for a in info["animations"]])
    assert character.meshes["count"] == info["meshes"]["count"]
    assert character.animation is None


def test_an_animation_is_picked_by_name_or_index(tmp_path):
    by_name = velmora.read(SAMPLE / "walk.x", animation="Walk")
    assert by_name.chosen == 0 and by_name.animation["name"] == "Walk"
    assert velmora.read(SAMPLE / "walk.x", animation=-1).animation == by_name.animation
    with pytest.raises(IndexError):
        velmora.read(SAMPLE / "walk.x", animation=1)
