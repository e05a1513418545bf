"""velmora.play gives the numbers `velmora play --out x.csv` writes."""

import csv
import pathlib

import numpy as np
import pytest

import velmora
from conftest import run_cli

WALK_AND_WAVE = "0 play walk\n0.5 fadein wave 400\n1.5 fadeout wave 300\n"
FADES = "0 play idle\n0.4 fadein walk 500\n0.4 fadeout idle 500\n1.2 speed walk 1.5\n"


def read_csv(path):
    with open(path, newline="") as f:
        rows = list(csv.DictReader(f))
    names = list(dict.fromkeys(r["bone"] for r in rows))
    frames = len(rows) // len(names)
    assert frames * len(names) == len(rows)

    def column(*keys):
        return np.array([[float(r[k]) for k in keys] for r in rows]).reshape(frames, len(names), len(keys))

    world = column(*[f"m{r}{c}" for r in range(1, 5) for c in range(1, 5)]).reshape(frames, len(names), 4, 4)
    out = {
        "names": names,
        "parents": [r["parent"] for r in rows[: len(names)]],
        "times": column("time")[:, 0, 0],
        "scales": column("sx", "sy", "sz"),
        "rotations": column("rx", "ry", "rz", "rw"),
        "translations": column("tx", "ty", "tz"),
        "world": world,
    }
    if "offset_x" in rows[0]:
        out["placements"] = column("offset_x", "offset_z", "offset_heading")[:, 0, :]
    return out


# (timeline, play's keyword arguments, the tool's options)
CASES = {
    "default length": (WALK_AND_WAVE, {}, []),
    "frames, root motion off": (FADES, {"frames": 40, "root_motion": False}, ["--frames", 40, "--root-motion", "off"]),
    "seconds at 30 fps": (FADES, {"seconds": 2.5, "fps": 30}, ["--seconds", 2.5, "--fps", 30]),
    "feet not locked": (FADES, {"frames": 60, "foot_lock": False}, ["--frames", 60, "--foot-lock", "off"]),
}


@pytest.mark.parametrize("case", CASES)
def test_arrays_equal_the_csv_of_the_tool(case, sample_scene, tmp_path):
    text, kwargs, options = CASES[case]
    timeline = tmp_path / "t.timeline"
    timeline.write_text(text)
    out = tmp_path / "poses.csv"
    run_cli("play", sample_scene, timeline, "--out", out, "--quiet", *options)
    expected = read_csv(out)

    played = velmora.play(sample_scene, text, **kwargs)

    assert played.bone_names == expected["names"]
    assert [played.bone_names[p] if p >= 0 else "" for p in played.parents] == expected["parents"]
    assert played.world.shape == expected["world"].shape and played.world.dtype == np.float32
    for key in ("times", "scales", "rotations", "translations", "world"):
        np.testing.assert_allclose(getattr(played, key), expected[key], rtol=0, atol=1e-6, err_msg=key)
    if kwargs.get("root_motion", True):
        np.testing.assert_allclose(played.placements, expected["placements"], rtol=0, atol=1e-6)
    else:
        assert "placements" not in expected and not played.placements.any()


def test_timeline_file_events_and_text_play_alike(sample_scene, tmp_path):
    timeline = tmp_path / "t.timeline"
    timeline.write_text(WALK_AND_WAVE)
    events = [(0, "play", "walk"), {"time": 0.5, "op": "fadein", "group": "wave", "value": 400},
              ("1.5", "fadeout", 1, 300)]
    from_text = velmora.play(sample_scene, WALK_AND_WAVE)
    for other in (velmora.play(sample_scene, timeline), velmora.play(sample_scene, events)):
        np.testing.assert_array_equal(other.world, from_text.world)
        np.testing.assert_array_equal(other.group_weights, from_text.group_weights)


def test_length_and_groups_say_what_the_tool_says(sample_scene, tmp_path):
    timeline = tmp_path / "t.timeline"
    timeline.write_text(WALK_AND_WAVE)
    printed = run_cli("play", sample_scene, timeline, "--out", tmp_path / "x.csv").stdout
    played = velmora.play(sample_scene, WALK_AND_WAVE)
    assert played.length + "\n" == printed.splitlines(keepends=True)[0]
    assert played.group_names == ["walk", "wave", "idle"]
    assert played.group_weights.shape == played.group_shares.shape == (len(played), 3)
    # The wave fades in from 0.5 s over 0.4 s; the walk plays throughout, idle never.
    wave = played.group_weights[:, 1]
    assert wave[played.times < 0.5].max() == 0 and wave[(played.times > 0.9) & (played.times < 1.5)].min() == 1
    assert np.isnan(played.group_frames[:, 2]).all() and (played.group_weights[:, 2] == 0).all()
    # The shares of a frame make the whole pose.
    np.testing.assert_allclose(played.group_shares.sum(axis=1), 1, atol=1e-5)
    instructions = played.instructions
    assert len(instructions["group"]) == len(instructions["output_frame"]) >= len(played)


@pytest.mark.parametrize("kwargs", [{"fps": 0}, {"fps": 1001}, {"frames": 0}, {"seconds": 1, "frames": 2},
                                    {"fps": 2.5}])
def test_arguments_out_of_range_are_refused(kwargs, sample_scene):
    with pytest.raises(ValueError):
        velmora.play(sample_scene, "0 play walk\n", **kwargs)
