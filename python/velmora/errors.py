"""The exceptions and warnings of velmora.

Every failure raises :class:`Error` or one of its subclasses. ``str(error)``
is what the ``velmora`` command prints on its error stream for the same
failure: the lines it prints first (``error.details``: the errors of a
timeline, why a motion does not fit), then the message it prints after
``velmora: error:`` (``error.message``). ``error.exit_code`` is the exit status
the command ends with.
"""

from __future__ import annotations

from typing import Iterable

__all__ = ["Error", "RefusedError", "TimelineError", "MissingFileError", "VelmoraWarning"]


class Error(RuntimeError):
    """A step of velmora failed (the command's exit status 1)."""

    def __init__(self, message: str, exit_code: int = 1, details: Iterable[str] = ()) -> None:
        self.message = message
        self.exit_code = exit_code
        self.details = list(details)
        super().__init__(message)

    def __str__(self) -> str:
        return "\n".join([*self.details, self.message])

    def __reduce__(self):
        return (type(self), (self.message, self.exit_code, self.details))


class RefusedError(Error, ValueError):
    """A motion that does not fit the reference set, or a request that makes
    no sense for the library (the command's exit status 2)."""


class TimelineError(Error, ValueError):
    """The timeline has errors; ``details`` holds them, one a line
    ("TIMELINE:LINE:COLUMN: what")."""


class MissingFileError(Error, FileNotFoundError):
    """A file named is not there."""

    def __init__(self, message: str, exit_code: int = 1, details: Iterable[str] = ()) -> None:
        Error.__init__(self, message, exit_code, details)


class VelmoraWarning(UserWarning):
    """What velmora said and went on: the engine's warnings, a timeline's
    events out of order. The text is what the command prints after
    ``velmora:``."""
