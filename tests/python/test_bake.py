"""velmora.bake and velmora.save_npz: the arrays a bake gives, the animation
chosen, retargeting and mirroring as seen from Python, the errors with the
library's own texts, and .npz files that numpy reads back, written whole and
the same bytes each time."""

import math
import os
import pathlib

import pytest

np = pytest.importorskip("numpy")
velmora = pytest.importorskip("velmora")
pytest.importorskip("velmora._core")
errors = pytest.importorskip("velmora.errors")

SOURCE = pathlib.Path(__file__).resolve().parents[2]
SAMPLE = SOURCE / "examples" / "sample"
CMU_WALK = SOURCE / "examples" / "motions" / "cmu_walk.bvh"

# A humanoid of 20 joints (Mixamo names): name, parent, offset.
JOINTS = [
    ("Hips", None, (0, 0, 0)),
    ("Spine", "Hips", (0, 10, 0)),
    ("Neck", "Spine", (0, 40, 0)),
    ("Head", "Neck", (0, 10, 0)),
    ("LeftShoulder", "Spine", (4, 36, 0)),
    ("LeftArm", "LeftShoulder", (10, 0, 0)),
    ("LeftForeArm", "LeftArm", (25, 0, 0)),
    ("LeftHand", "LeftForeArm", (22, 0, 0)),
    ("RightShoulder", "Spine", (-4, 36, 0)),
    ("RightArm", "RightShoulder", (-10, 0, 0)),
    ("RightForeArm", "RightArm", (-25, 0, 0)),
    ("RightHand", "RightForeArm", (-22, 0, 0)),
    ("LeftUpLeg", "Hips", (9, -5, 0)),
    ("LeftLeg", "LeftUpLeg", (0, -42, 0)),
    ("LeftFoot", "LeftLeg", (0, -40, 0)),
    ("LeftToeBase", "LeftFoot", (0, -5, 12)),
    ("RightUpLeg", "Hips", (-9, -5, 0)),
    ("RightLeg", "RightUpLeg", (0, -42, 0)),
    ("RightFoot", "RightLeg", (0, -40, 0)),
    ("RightToeBase", "RightFoot", (0, -5, 12)),
]


def walk_bvh(seed, frames=40, frame_time=1 / 30):
    """A walk on the 20-joint humanoid, varied by `seed`: its stride, speed,
    turn and swing."""
    stride = 0.8 + 0.05 * (seed % 9)
    speed = 80 + 7 * (seed % 11)
    turn = -30 + 6 * (seed % 13)
    swing = 20 + 3 * (seed % 7)
    children = {}
    for name, parent, _ in JOINTS:
        children.setdefault(parent, []).append(name)
    offsets = {name: offset for name, _, offset in JOINTS}
    lines = ["HIERARCHY"]

    def joint(name, depth):
        pad = "  " * depth
        lines.append(f"{pad}{'ROOT' if depth == 0 else 'JOINT'} {name}")
        lines.append(pad + "{")
        lines.append(f"{pad}  OFFSET {' '.join(str(v) for v in offsets[name])}")
        if depth == 0:
            lines.append(f"{pad}  CHANNELS 6 Xposition Yposition Zposition Zrotation Yrotation Xrotation")
        else:
            lines.append(f"{pad}  CHANNELS 3 Zrotation Yrotation Xrotation")
        for child in children.get(name, []):
            joint(child, depth + 1)
        if name not in children:
            lines.extend([pad + "  End Site", pad + "  {", pad + "    OFFSET 0 5 0", pad + "  }"])
        lines.append(pad + "}")

    joint("Hips", 0)
    lines += ["MOTION", f"Frames: {frames}", f"Frame Time: {frame_time:.8f}"]
    for f in range(frames):
        t = f * frame_time
        phase = 2 * math.pi * t / stride
        values = [3 * math.sin(phase), 90 + 2 * math.cos(2 * phase), speed * t, 2 * math.sin(phase), turn * t, 0]
        for i in range(1, len(JOINTS)):
            side = -1 if JOINTS[i][0].startswith("Right") else 1
            values += [4 * math.sin(phase + i), 3 * math.cos(phase + 2 * i), side * swing * math.sin(phase + 0.3 * i)]
        lines.append(" ".join(f"{v:.5f}" for v in values))
    return "\n".join(lines) + "\n"


def write(folder, name, text):
    path = pathlib.Path(folder) / name
    path.write_text(text)
    return str(path)


@pytest.fixture
def walk(tmp_path):
    return write(tmp_path, "walk.bvh", walk_bvh(3, frames=31, frame_time=1 / 30))


def test_arrays_of_a_bake(walk):
    result = velmora.bake(walk, fps=60)
    bones = len(result["names"])
    parents = result["parents"]
    # Every joint with its parent (the reader adds a leaf frame for each End Site).
    index = {name: i for i, name in enumerate(result["names"])}
    for name, parent, _ in JOINTS:
        above = parents[index[name]]
        assert (above == -1) if parent is None else (result["names"][above] == parent), name
    # 1 s of motion at 60 frames a second: frames 0 to 60.
    frames = 61
    for key, shape in [("rotations", (frames, bones, 4)), ("positions", (frames, bones, 3)), ("root", (frames, 4))]:
        assert result[key].shape == shape, key
        assert result[key].dtype == np.float32, key
    assert parents.dtype == np.int32
    assert parents[0] == -1 and all(0 <= p < i for i, p in enumerate(parents) if i > 0)
    assert result["fps"] == 60
    assert result["animation"] == "walk"
    np.testing.assert_allclose(np.linalg.norm(result["rotations"], axis=2), 1, atol=1e-5)
    hips = result["names"].index("Hips")
    assert result["root_bone"] == hips
    np.testing.assert_array_equal(result["root"][:, :3], result["positions"][:, hips, :])
    # The hips walk forward along z at 80 + 7 * 3 units a second, as the file says.
    assert abs(abs(result["root"][-1, 2] - result["root"][0, 2]) - 101) < 1e-3
    assert "mirror_rotations" not in result


def test_rates_and_animation_choice(walk):
    cases = [
        (dict(fps=30), 31),
        (dict(fps=29.97), 31),
        (dict(fps=7), 8),
        (dict(fps=30, animation=0), 31),
        (dict(fps=30, animation="walk"), 31),
    ]
    for options, frames in cases:
        assert velmora.bake(walk, **options)["rotations"].shape[0] == frames, options
    # A lower rate is a subset of a higher one where the times agree.
    at30, at90 = velmora.bake(walk, fps=30), velmora.bake(walk, fps=90)
    np.testing.assert_allclose(at30["positions"], at90["positions"][::3], atol=1e-4)


def test_mirror(walk):
    result = velmora.bake(walk, mirror=True)
    names = result["names"]
    mirror_of = result["mirror_of"]
    assert names[mirror_of[names.index("LeftHand")]] == "RightHand"
    assert names[mirror_of[names.index("Spine")]] == "Spine"
    np.testing.assert_array_equal(mirror_of[mirror_of], np.arange(len(names)))
    for key in ["rotations", "positions", "root"]:
        assert result["mirror_" + key].shape == result[key].shape
    # The body is symmetric about x = 0 at rest: a joint's mirror is its pair's reflection.
    reflected = result["positions"][:, mirror_of, :] * np.array([-1, 1, 1], dtype=np.float32)
    np.testing.assert_allclose(result["mirror_positions"], reflected, atol=1e-3)
    np.testing.assert_allclose(result["mirror_root"][:, 3], -result["root"][:, 3], atol=1e-4)


def test_retargeted_onto_a_skeleton():
    skeleton = str(SAMPLE / "character.x")
    result = velmora.bake(str(CMU_WALK), fps=25, skeleton=skeleton)
    target = velmora.read(skeleton)
    assert result["names"] == list(target.bone_names)
    np.testing.assert_array_equal(result["parents"], target.parents)
    # The capture has 241 frames of 0.01 s: 2.4 s, 61 frames at 25 a second.
    assert result["rotations"].shape == (61, len(target.bone_names), 4)


def test_errors_carry_the_library_texts(tmp_path, walk):
    missing = str(tmp_path / "missing.bvh")
    stick = write(
        tmp_path,
        "stick.bvh",
        "HIERARCHY\nROOT a\n{\nOFFSET 0 0 0\nCHANNELS 3 Zrotation Yrotation Xrotation\n"
        "End Site\n{\nOFFSET 0 1 0\n}\n}\nMOTION\nFrames: 2\nFrame Time: 0.5\n0 0 0\n10 0 0\n",
    )
    garbage = write(tmp_path, "garbage.bvh", "HIERARCHY\nROOT Hips\n{\nOFFSET 0 0\n")
    skeleton = str(SAMPLE / "character.x")
    cases = [
        (dict(path=missing), errors.MissingFileError, f"{missing}: cannot open the file: No such file or directory"),
        (dict(path=walk, skeleton=missing), errors.MissingFileError, f"{missing}: cannot open the file"),
        (dict(path=garbage), errors.Error, f"{garbage}:5: the file ends in the OFFSET of joint \"Hips\""),
        (
            dict(path=stick, skeleton=skeleton),
            errors.RefusedError,
            f"{stick}: cannot be retargeted onto {skeleton}: the source skeleton has no bone recognisable as the hips",
        ),
        (dict(path=walk, animation="run"), errors.RefusedError, f"{walk}: no animation named 'run'; the file holds 'walk'"),
        (dict(path=walk, animation=2), errors.RefusedError, f"{walk}: no animation 2; the file holds 1 ('walk')"),
        (dict(path=walk, fps=0), errors.RefusedError, f"{walk}: the frame rate must be above 0 and at most 4800"),
        (dict(path=stick, mirror=True), errors.RefusedError, f"{stick}: cannot be mirrored: the skeleton has no left"),
    ]
    for options, kind, text in cases:
        with pytest.raises(kind) as caught:
            velmora.bake(**options)
        assert str(caught.value).startswith(text), (options, str(caught.value))
    for animation in [1.5, True]:
        with pytest.raises(TypeError):
            velmora.bake(walk, animation=animation)


def test_save_npz_round_trip_and_bytes(tmp_path, walk):
    result = velmora.bake(walk, mirror=True)
    result["note"] = "made by a test"
    out = tmp_path / "walk.npz"
    velmora.save_npz(str(out), result)
    first = out.read_bytes()
    with np.load(out) as held:
        assert sorted(held.files) == sorted(result)
        for key, value in result.items():
            expected = np.asarray(value)
            np.testing.assert_array_equal(held[key], expected, err_msg=key)
            assert (held[key].dtype, held[key].shape) == (expected.dtype, expected.shape), key
    # Written again (over the old file), the same bytes, and nothing else left in the folder.
    velmora.save_npz(out, dict(reversed(list(result.items()))))
    assert out.read_bytes() == first
    assert sorted(os.listdir(tmp_path)) == ["walk.bvh", "walk.npz"]


def test_save_npz_errors(tmp_path):
    with pytest.raises(TypeError):
        velmora.save_npz(tmp_path / "a.npz", {"objects": np.array([object()])})
    with pytest.raises(ValueError):
        velmora.save_npz(tmp_path / "a.npz", {"a/b": np.zeros(2)})
    target = tmp_path / "no" / "folder.npz"
    with pytest.raises(errors.Error) as caught:
        velmora.save_npz(target, {"a": np.zeros(2)})
    assert str(caught.value).startswith(f"{target}: cannot create a temporary file beside it")
    assert not (tmp_path / "a.npz").exists()


def test_bake_is_callable_once_the_command_module_is_imported(walk):
    # Importing the command's module (python3 -m velmora.bake) binds the
    # name velmora.bake to it; it bakes as the function does.
    import importlib

    module = importlib.import_module("velmora.bake")
    assert velmora.bake is module
    np.testing.assert_array_equal(velmora.bake(walk)["positions"], velmora._core.bake(walk)["positions"])
