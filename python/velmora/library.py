"""Motion libraries in scene files, edited as ``velmora bank`` edits them.

Every operation opens the scene, locks it (the lock ``velmora bank`` takes,
so a script and the command line take turns on one scene and neither loses
the other's edit), changes it in memory and saves it atomically only when
the operation succeeded. Within ``with library.batch():`` the scene is opened
and locked once and saved once, at the end, when nothing in the block
raised.
"""

from __future__ import annotations

import contextlib
import os
import warnings
from typing import Any, Iterator, Optional, Sequence, Union

from . import _core
from .errors import VelmoraWarning

__all__ = ["Library", "check", "combine"]

PathLike = Union[str, "os.PathLike[str]"]
Which = Union[int, str]


def _warn(lines: Sequence[str]) -> None:
    for line in lines:
        warnings.warn(line, VelmoraWarning, stacklevel=4)


def _names(files: Union[PathLike, Sequence[PathLike]]) -> list:
    if isinstance(files, (str, os.PathLike)):
        files = [files]
    return [os.fspath(f) for f in files]


class Library:
    """A motion library (a Kinebank channel) of a scene file.

    ``library`` picks the library by its channel name when the scene holds
    more than one (``--library`` of ``velmora bank``). ``yes`` answers Yes to
    the questions about mismatching bone names (the command's ``--yes``);
    without it they are answered No, as without a terminal.
    """

    def __init__(self, scene: PathLike, library: Optional[str] = None, *, yes: bool = False) -> None:
        self.scene = os.fspath(scene)
        self.library = library
        self.yes = yes
        self._batch: Optional[Any] = None

    def __repr__(self) -> str:
        named = f", library={self.library!r}" if self.library else ""
        return f"Library({self.scene!r}{named})"

    @classmethod
    def open(cls, scene: PathLike, library: Optional[str] = None, *, yes: bool = False) -> "Library":
        """The library of an existing scene; raises when the scene cannot be
        read or the library cannot be picked."""
        opened = cls(scene, library, yes=yes)
        opened._run("list", opened.library or "", writes=False, pick=True)
        return opened

    @classmethod
    def create(cls, scene: PathLike, reference: PathLike, *, name: str = "Kinebank", force: bool = False,
               append: bool = False, yes: bool = False) -> "Library":
        """``velmora bank new``: writes a scene with one library ``name`` whose
        reference set is the character of ``reference`` (any readable motion
        file). ``force`` replaces an existing file; ``append`` adds the
        library to an existing scene instead."""
        if force and append:
            raise ValueError("force and append exclude each other")
        _core._Edit.create(os.fspath(scene), os.fspath(reference), name, force, append, yes)
        return cls(scene, name if append else None, yes=yes)

    @contextlib.contextmanager
    def batch(self) -> Iterator["Library"]:
        """Opens and locks the scene once for the operations of the block and
        saves it once at its end; nothing is saved when the block raises."""
        if self._batch is not None:
            raise RuntimeError("a batch of this library is already open")
        edit = _core._Edit(self.scene, self.library or "", True, True, self.yes)
        self._batch = edit
        try:
            _warn(edit.take_lines())
            yield self
            edit.save()
        finally:
            self._batch = None
            lines = edit.take_lines()
            edit.close()
            _warn(lines)

    def _run(self, operation: str, *args: Any, writes: bool = True, pick: bool = True) -> Any:
        if self._batch is not None:
            result = getattr(self._batch, operation)(*args)
            _warn(self._batch.take_lines())
            return result
        edit = _core._Edit(self.scene, self.library or "", pick, writes, self.yes)
        try:
            result = getattr(edit, operation)(*args)
            if writes:
                edit.save()
            return result
        finally:
            lines = edit.take_lines()
            edit.close()
            _warn(lines)

    # ---- editing, one method per `velmora bank` command

    def add(self, *motions: PathLike, animation: Optional[str] = None, replace: int = -1,
            retarget: bool = False, bone_map: Optional[PathLike] = None,
            tolerance: Optional[str] = None, units: Optional[str] = None) -> list:
        """``bank add``: imports motion files (X, glTF, BVH, FBX, COLLADA;
        ``FILE#NAME`` takes the animation NAME). Each must fit the reference
        set: when one does not, RefusedError, and nothing is written.
        ``animation`` takes that animation from every file, ``replace`` puts
        the one motion at that index, ``retarget`` converts each motion onto
        the reference skeleton (``bone_map``: a file of ``TARGET SOURCE``
        lines). ``tolerance`` (``"0.1mm"``, ``"0.01cm"``) keeps each motion
        compressed within that error, measured 3 cm from every joint;
        ``units`` (``"mm"``, ``"cm"``, ``"m"``) says the files' units where
        they do not. Returns a dict per file: index, motion, frames, fits,
        names_accepted, pose and the engine's messages."""
        if bone_map is not None and not retarget:
            raise ValueError("bone_map needs retarget=True")
        if units is not None and tolerance is None:
            raise ValueError("units needs a tolerance")
        if not motions:
            raise ValueError("add needs at least one motion file")
        return self._run("add", _names(motions), animation or "", replace, retarget,
                         os.fspath(bone_map) if bone_map is not None else "", tolerance or "", units or "")

    def subset(self, motion: Which, start: int, end: int) -> int:
        """``bank subset``: adds the frames ``start`` to ``end`` of a file
        motion (by index or name) as a motion; returns its index."""
        return self._run("subset", str(motion), float(start), float(end))

    def link(self, file: PathLike) -> dict:
        """``bank link``: adds the file's interpolate set to the scene, links
        it to the library and adds a motion that reads it."""
        return self._run("link", os.fspath(file))

    def reload(self, motion: Which, file: Optional[PathLike] = None) -> float:
        """``bank reload``: reads a file motion again, from its own file or
        from ``file``; returns its frames. Its loop range is cleared."""
        return self._run("reload", str(motion), os.fspath(file) if file is not None else "")

    def update(self) -> list:
        """``bank update``: reloads every file motion whose file changed;
        returns their indices (the scene is saved only when there are any)."""
        if self._batch is not None:
            return self._run("update")
        edit = _core._Edit(self.scene, self.library or "", True, True, self.yes)
        try:
            reloaded = edit.update()
            if reloaded:
                edit.save()
            return reloaded
        finally:
            lines = edit.take_lines()
            edit.close()
            _warn(lines)

    def loop(self, motion: Which, start: Optional[float] = None, end: Optional[float] = None, *,
             clear: bool = False) -> int:
        """``bank loop``: sets the frames ``start`` to ``end`` a motion loops
        between, or clears them; returns the motion's index."""
        return self._run("loop", str(motion), start, end, clear)

    def mask(self, name: str, *, bones: Sequence[str] = (), subtree: Sequence[str] = (),
             off: Sequence[str] = ()) -> dict:
        """``bank mask``: makes (or redoes) the mask ``name``: every bone on, or
        only those ``bones`` (patterns) and ``subtree`` name, then ``off``
        turns bones off. Returns index, updated, on and count."""
        return self._run("mask", name, list(bones), list(subtree), list(off))

    def group(self, motion: Which, mask: Which = 0, *, loop: bool = False, priority: int = 0) -> int:
        """``bank group``: pairs a motion with a mask (mask 0, every bone, when
        none is named) for the blender to play; returns the group's index."""
        return self._run("group", str(motion), str(mask), loop, priority)

    def remove(self, what: str, index: Which) -> list:
        """``bank remove``: removes a ``"motion"`` (its groups go too), a
        ``"mask"`` or a ``"group"``; returns what that did, a line each."""
        if what not in ("motion", "mask", "group"):
            raise ValueError(f"what must be 'motion', 'mask' or 'group', not {what!r}")
        return self._run("remove", what, str(index))

    # ---- reading

    def list(self) -> dict:
        """``bank list --json``: the reference set, motions, masks and groups
        (empty entries are None), and every combiner of the scene."""
        return self._run("list", self.library or "", writes=False, pick=False)


def check(reference: PathLike, motions: Union[PathLike, Sequence[PathLike]], *, retarget: bool = False,
          bone_map: Optional[PathLike] = None, yes: bool = False) -> dict:
    """``bank check``: which motion files fit the character of ``reference``;
    nothing is kept. Returns reference_bones and a dict per motion (motion,
    frames, fits, read, names_accepted, pose, messages)."""
    if bone_map is not None and not retarget:
        raise ValueError("bone_map needs retarget=True")
    return _core._check(os.fspath(reference), _names(motions), retarget,
                        os.fspath(bone_map) if bone_map is not None else "", yes)


def combine(scene: PathLike, name: str, libraries: Sequence[str]) -> dict:
    """``bank combine``: adds a combiner ``name`` that presents the libraries
    (or combiners) named, in this order, as one library to the blender.
    Returns its listing."""
    if isinstance(libraries, str):
        libraries = [libraries]
    edit = _core._Edit(os.fspath(scene), "", False, True, False)
    try:
        listing = edit.combine(name, list(libraries))
        edit.save()
        return listing
    finally:
        lines = edit.take_lines()
        edit.close()
        _warn(lines)
