"""Platform services shared by every kelvra module.

Every module imports this one as ``cm`` and reloads it at import with ``cm.rl(cm)``.  A reload runs
this file again in the same namespace; the classes below are created only on the first run, so
objects made before a reload keep their class, and requests pickled in one process load in another.
"""

import importlib
import importlib as ipl  # noqa: F401  (callers use cm.ipl.import_module)
import os
import shutil

__all__ = [
    "rl", "ipl", "dict2attr", "OP", "ERROR", "isit", "m_isit", "get_iter", "MSET", "SEL_ACT", "dash",
    "dkd", "os_slash", "os_noslash", "offrep", "mkdir", "cp", "cpr", "get_class",
]

_SEPS = "/" + os.sep


def rl(module):
    """Reload `module` in place; the name keeps the same module object."""
    importlib.reload(module)
    return module


def dict2attr(obj, pairs, d):
    """Give `obj` the attributes of the [name, default] `pairs`.

    With an empty `d` every name takes its default; otherwise each name that `d` holds takes the value
    from `d` and the others are left as they are.
    """
    for name, default in pairs:
        if name in d:
            setattr(obj, name, d[name])
        elif not d:
            setattr(obj, name, default)


if "OP" not in globals():

    class OP:
        """A request to the instrument server: `op` is OP.SET or OP.GET, `d` a dict or a list of keys."""

        SET = "SET"
        GET = "GET"

        def __init__(self, op, d):
            self.op = op
            self.d = d

        def __repr__(self):
            return "OP(%r, %r)" % (self.op, self.d)

    class ERROR:
        """A failure reply of the instrument server; `e` holds the failure text."""

        __maj_type__ = "ERROR"

        def __init__(self, e=""):
            self.e = e

        def __repr__(self):
            return "ERROR(%r)" % (self.e,)

    class SEL_ACT:
        """A conditional server setting: `v` is sent only when `flag` is true."""

        def __init__(self, flag, v):
            self.flag = flag
            self.v = v

        def __repr__(self):
            return "SEL_ACT(%r, %r)" % (self.flag, self.v)

    class MSET:
        """A group of settings; `v` is a dict of key to value (values may be further MSETs)."""

        def __init__(self, v):
            self.v = v

        def items(self):
            return self.v.items()

        def __repr__(self):
            return "MSET(%r)" % (self.v,)


def isit(obj, tag):
    """True when the class of `obj` has `__maj_type__` equal to `tag`; never raises."""
    try:
        return bool(getattr(type(obj), "__maj_type__", None) == tag)
    except Exception:
        return False


def m_isit(obj, tag):
    """True when the class of `obj` has `__mnr_type__` equal to `tag`; never raises."""
    try:
        return bool(getattr(type(obj), "__mnr_type__", None) == tag)
    except Exception:
        return False


def get_iter(arg):
    """The values of a sweep as a list: `arg` is an iterable, or a callable returning one."""
    if callable(arg):
        arg = arg()
    return list(arg)


def dash(prefix):
    """`prefix` ending with exactly one "-" ("" stays ""); dash(dash(p)) == dash(p)."""
    if not prefix or prefix.endswith("-"):
        return prefix
    return prefix + "-"


def dkd(d, k, default):
    """d[k] when present, else `default`; `d` is not changed."""
    return d[k] if k in d else default


def os_noslash(path):
    """`path` without trailing separators; a root "/" stays as it is."""
    stripped = path.rstrip(_SEPS)
    return stripped if stripped else path[:1]


def os_slash(path):
    """`path` ending with exactly one separator ("" stays "")."""
    if not path:
        return path
    stripped = path.rstrip(_SEPS)
    return stripped + os.sep if stripped else path[:1]


def offrep(key):
    """The server key for a settings key: the climax mark "!" in front is dropped."""
    return key.lstrip("!")


def mkdir(path):
    """Make directory `path` (and its parents); an existing one is fine."""
    os.makedirs(path, exist_ok=True)


def cp(src, dst):
    """Copy one file; the destination's directory is made when missing."""
    parent = os.path.dirname(os.path.abspath(dst)) if not os.path.isdir(dst) else None
    if parent:
        os.makedirs(parent, exist_ok=True)
    shutil.copy2(src, dst)


def cpr(src, dst):
    """Copy a directory tree into `dst` (merged into an existing one)."""
    shutil.copytree(src, dst, dirs_exist_ok=True)


def get_class(module_path, class_name):
    """The class `class_name` of the module `module_path`, importing the module by name."""
    module = importlib.import_module(module_path)
    try:
        return getattr(module, class_name)
    except AttributeError:
        raise AttributeError("module %r has no class %r" % (module_path, class_name)) from None
