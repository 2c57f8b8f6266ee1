"""kovrel: drive the Kovrel 3D visualisation engine from Python.

Importing the package loads nothing heavy; `kovrel.Context` is resolved on
first use.
"""


def __getattr__(name):
    if name == "Context":
        from .context import Context

        globals()["Context"] = Context
        return Context
    raise AttributeError(f"module 'kovrel' has no attribute {name!r}")
