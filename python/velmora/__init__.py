"""velmora: character animation from Python.

Motion files of every format (:func:`read`), motion libraries in scene files
(:class:`Library`, :func:`check`, :func:`combine`, as ``velmora bank`` edits
them) and playback of timelines into numpy arrays (:func:`play`, as
``velmora play`` plays them). Failures raise :class:`Error` with the
messages of the ``velmora`` command; see :mod:`velmora.errors`.

The plug-ins are found as the ``velmora`` command finds them: in the folders
of ``VELMORA_PLUGIN_PATH``, then beside the library the module is built
with.
"""

from __future__ import annotations

import os
from typing import Optional, Union

from . import _core
from .errors import Error, MissingFileError, RefusedError, TimelineError, VelmoraWarning
from .library import Library, check, combine
from .playback import Playback, play, timeline_text

__all__ = [
    "Error", "MissingFileError", "RefusedError", "TimelineError", "VelmoraWarning",
    "Library", "check", "combine", "Playback", "play", "timeline_text", "Character", "read",
]


class Character:
    """What a motion file holds, as ``velmora info FILE`` reads it.

    - ``path``, ``format``, ``units``, ``conversions`` (applied on reading),
      ``notices`` (what was left out);
    - ``bone_names`` (list), ``parents``: (bones,) int32 (-1 for a root),
      ``rest``: (bones, 4, 4) float32 local rest matrices (row vectors, the
      offset in row 3);
    - ``animations``: a dict per animation: name, seconds, keys,
      keys_per_second (0 when the file does not say and no track has two keys);
    - ``animation``: the animation picked (a dict as above) or None;
      ``chosen`` its index;
    - ``meshes``: count, skinned, skin_bones, vertices, faces.
    """

    def __init__(self, fields: dict) -> None:
        self.__dict__.update(fields)
        self.animation = None if self.chosen is None else self.animations[self.chosen]

    def __repr__(self) -> str:
        return (f"<velmora.Character {self.path!r}: {self.format}, {len(self.bone_names)} bones, "
                f"{len(self.animations)} animations>")


def read(path: Union[str, "os.PathLike[str]"], animation: Union[None, str, int] = None) -> Character:
    """Reads a motion file of any readable format: X, glTF, BVH, FBX or
    COLLADA, told by its content. ``animation`` picks one by name (as
    ``FILE#NAME`` does) or by index. The GIL is released while it reads.

    Raises velmora.errors.Error (MissingFileError when the file is not
    there) with the message of ``velmora info FILE``.
    """
    if isinstance(animation, int) and not isinstance(animation, bool):
        character = Character(_core.read(path, None))
        count = len(character.animations)
        if not -count <= animation < count:
            raise IndexError(f"{character.path}: no animation {animation}; the file holds {count}")
        character.chosen = animation % count
        character.animation = character.animations[character.chosen]
        return character
    return Character(_core.read(path, animation))


# ---- velmora.bake, velmora.save_npz and velmora.batch: their imports go here.
from ._core import bake, save_npz  # noqa: E402
from . import batch  # noqa: E402

__all__ += ["bake", "save_npz", "batch"]
