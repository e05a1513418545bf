"""Playing a timeline on a scene's library into arrays, as ``velmora play``
plays it into files."""

from __future__ import annotations

import os
from typing import Any, Iterable, Mapping, Optional, Sequence, Union

import numpy as np

from . import _core

__all__ = ["Playback", "play", "timeline_text"]

# The name a timeline given as text has in messages.
TEXT_NAME = "<timeline>"

Event = Union[Sequence[Any], Mapping[str, Any]]


def _word(value: Any) -> str:
    text = str(value)
    if text == "" or any(c.isspace() for c in text) or text.startswith("#"):
        return '"' + text + '"'
    return text


def timeline_text(events: Iterable[Event]) -> str:
    """The timeline text of a list of events, one line each.

    An event is a tuple ``(time, operation, group, value)`` (the group and
    the value where the operation takes them: ``(0, "play", "walk")``,
    ``(1, "fadein", 1, 500)``, ``(2, "timescale", 0.5)``) or a dict with the
    keys ``time``, ``op`` and, where taken, ``group`` and ``value``. ``time``
    is seconds (a number) or a text as the timeline takes it ("1500ms");
    ``group`` a group's index or its motion's name.
    """
    lines = []
    for event in events:
        if isinstance(event, Mapping):
            unknown = set(event) - {"time", "op", "group", "value"}
            if unknown or "time" not in event or "op" not in event:
                raise ValueError(f"an event is a dict of time, op, group and value, not {dict(event)!r}")
            words = [event["time"], event["op"]]
            words += [event[key] for key in ("group", "value") if event.get(key) is not None]
        else:
            words = list(event)
            if len(words) < 2:
                raise ValueError(f"an event is (time, operation, group, value), not {event!r}")
        lines.append(" ".join(_word(w) for w in words))
    return "".join(line + "\n" for line in lines)


class Playback:
    """What a character did over a playback, one entry per output frame.

    Poses are float32, in the conventions of the character's file (X files:
    left-handed, row vectors), the same numbers as the CSV of ``velmora play``:

    - ``times``: (frames,) float64, seconds of each output frame;
    - ``world``: (frames, bones, 4, 4), each bone's world matrix (row
      vectors, translation in row 3), with root motion's placement;
    - ``rotations``: (frames, bones, 4) local rotation quaternions x, y, z, w;
    - ``translations``, ``scales``: (frames, bones, 3), local, relative to
      the parent;
    - ``placements``: (frames, 3) where the character stands on the ground:
      x, z and heading (radians); zeros with ``root_motion`` off;
    - ``bone_names`` (list) and ``parents``: (bones,) int32, -1 for a root;
    - ``group_names``: the motion of each group (by group index);
      ``group_weights``, ``group_shares``: (frames, groups), the weight and
      the share of the pose of the group's instructions (summed; 0 when it
      does not play); ``group_frames``: its motion frame (NaN when it does
      not play);
    - ``instructions``: a dict of 1-D arrays, one entry per playing
      instruction and frame: output_frame, group, weight, share, frame;
    - ``length``: why the playback is as long as it is, when no length was
      given (the line ``velmora play`` prints), else None.
    """

    times: np.ndarray
    world: np.ndarray
    rotations: np.ndarray
    translations: np.ndarray
    scales: np.ndarray
    placements: np.ndarray
    parents: np.ndarray
    group_weights: np.ndarray
    group_shares: np.ndarray
    group_frames: np.ndarray

    def __init__(self, fields: Mapping[str, Any]) -> None:
        self.__dict__.update(fields)

    def __len__(self) -> int:
        return int(self.times.shape[0])

    def __repr__(self) -> str:
        return (f"<velmora.Playback: {len(self)} frames at {self.fps} fps, {len(self.bone_names)} bones, "
                f"{len(self.group_names)} groups>")

    def bone(self, name: str) -> int:
        """The index of the bone ``name``."""
        try:
            return self.bone_names.index(name)
        except ValueError:
            raise KeyError(f"no bone named {name!r}") from None


def play(scene: Union[str, "os.PathLike[str]"], timeline: Union[str, "os.PathLike[str]", Iterable[Event]],
         fps: int = 25, seconds: Optional[float] = None, frames: Optional[int] = None, root_motion: bool = True,
         library: Optional[str] = None, foot_lock: bool = True) -> Playback:
    """Plays ``timeline`` through the blender on the library of ``scene``.

    ``timeline`` is the text ``velmora play`` reads (a ``str``), a timeline
    file (an ``os.PathLike`` such as ``pathlib.Path``), or a list of events
    (see :func:`timeline_text`). Without ``seconds`` or ``frames`` the length
    follows the timeline, as the command's does. ``library`` names the
    library (or combiner) of a scene with several. ``foot_lock`` keeps a
    planted foot where it was set down, as ``--foot-lock`` does (on unless
    turned off). The GIL is released while
    the scene loads and plays: plays on several threads run at once.

    Raises velmora.errors.Error with the command's messages
    (TimelineError, RefusedError, MissingFileError).
    """
    if isinstance(timeline, os.PathLike):
        path, text = os.fspath(timeline), None
    elif isinstance(timeline, str):
        path, text = TEXT_NAME, timeline
    else:
        path, text = TEXT_NAME, timeline_text(timeline)
    if isinstance(fps, bool) or not isinstance(fps, int) or not 1 <= fps <= 1000:
        raise ValueError(f"fps must be a whole number of 1 to 1000, not {fps!r}")
    if seconds is not None and frames is not None:
        raise ValueError("give seconds or frames, not both")
    if seconds is not None and not 0.001 <= seconds <= 1e6:
        raise ValueError(f"seconds must be 0.001 to 1e6, not {seconds!r}")
    if frames is not None and (isinstance(frames, bool) or not isinstance(frames, int) or not 1 <= frames <= 100000):
        raise ValueError(f"frames must be a whole number of 1 to 100000, not {frames!r}")
    fields = _core._play(os.fspath(scene), path, text, fps, -1.0 if seconds is None else float(seconds),
                         -1 if frames is None else frames, bool(root_motion), bool(foot_lock), library or "")
    return Playback(fields)
