"""velmora.bake: one motion file baked into arrays, and the batch command.

As a function, velmora.bake(path, fps=30, skeleton=None, animation=None,
mirror=False, bone_map=None) bakes one file (see help(velmora._core.bake)).

As a command:

    python3 -m velmora.bake FILES... --out DIR [--scheduler ADDRESS]
        [--workers N] [--fps FPS] [--skeleton FILE] [--bone-map FILE]
        [--animation NAME|INDEX] [--mirror] [--sequential]

bakes every FILE into DIR/NAME.npz on the workers of a dask cluster: the
scheduler at ADDRESS, else a local cluster of N worker processes. Results
that are up to date are skipped; a file that fails is reported and the rest
go on. Prints a summary; exits 0 when no file failed, 1 when some did, 2 on
a usage error.

The package binds the function velmora.bake; importing this module binds the
name to the module instead, which is callable in the same way, so that
velmora.bake(...) works either way.
"""

import sys
import types

from velmora import _core
from velmora.batch import main


class _CallableModule(types.ModuleType):
    def __call__(self, *args, **kwargs):
        return _core.bake(*args, **kwargs)


if __name__ == "__main__":
    sys.exit(main())
elif __name__ != "__mp_main__":
    sys.modules[__name__].__class__ = _CallableModule
