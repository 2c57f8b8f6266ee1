"""Stands in for the platform's scene-object base: the `Kobj` class and the `chained` decorator."""
import functools
import itertools
import os
import threading

from kovrel.proto.command_schema import Opcode
from kovrel.proto.envelope_schema import Kobj as KobjMessage
from kovrel.render import _kobj_steps as _steps

__all__ = ["Kobj", "chained"]

# Object ids, unique within the process.
_object_ids = itertools.count(1)


def chained(func):
    """Makes a setter return its object when its body returns None."""

    @functools.wraps(func)
    def wrapper(self, *args, **kwargs):
        result = func(self, *args, **kwargs)
        return self if result is None else result

    return wrapper


class Kobj(_steps.KobjSteps):
    """Base of every scene object.

    An object keeps its settings in `proto`, a Kobj message. `update()` sends that
    message and clears what it sent: the payload through the object's
    `_clear_data()`, and `filepath` unless the class keeps its paths
    (`_keeps_paths`), so the next message carries only what changed since. The
    object's kind travels as the message's `type`, taken from the attribute `type`
    at sending time; its unique name (`get_name()`) travels as the message's `name`
    and is kept apart from any attribute `name`.
    Unique names hold a random part, so objects of scripts that share an engine,
    one after the other or at once, never take each other's place; within a
    process they sort in the order the objects were made.

    Sending and placing (`update`, `_exchange`, `_compact`, `send_to`,
    `position`, `_note_written`) are the native steps of `KobjSteps`.
    """

    def __init__(self, nsocket, kind, *, name=None, object_id=None):
        self.proto = KobjMessage()
        self.type = kind
        self._nsocket = nsocket
        self._object_id = next(_object_ids) if object_id is None else object_id
        self._unique_name = f"{kind}-{self._object_id:06d}-{_random_part()}" if name is None else name
        self._take_turns()

    def _take_turns(self):
        """The object's turn, its own in every copy: one update at a time
        (`_sending`). A class whose setters are written in Python gets its
        write lock (`_writing`) here too."""
        self._sending = threading.Lock()
        if self._writes_in_python:
            self._write_lock = threading.RLock()

    # Whether the class's setters are written in Python, holding `_writing`
    # while they write (the engine context's objects): their objects get the
    # lock when they are made. Any other object gets it only when something
    # first asks for it, and a take or give-back meanwhile needs none: the
    # setters written in C++ write in one step.
    _writes_in_python = False
    _write_lock = None

    @property
    def _writing(self):
        """The object's write lock: held by a setter written in Python while it
        writes, and by a send while it takes the message or gives a failed one
        back, so each falls wholly before or after the other."""
        lock = self._write_lock
        if lock is None:  # its first use: one lock, whichever thread asks first
            lock = self.__dict__.setdefault("_write_lock", threading.RLock())
        return lock

    # What setters write during a send that its give-back could not tell apart
    # (see `kovrel::scene::note_written`): the object's own only while a send
    # is under way.
    _written_in_send = None

    @classmethod
    def get_type(cls):
        """The kind name of this class: `_kind` where the class sets one, else its name."""
        return getattr(cls, "_kind", cls.__name__)

    def get_name(self):
        return self._unique_name

    def set_random_unique_name(self):
        """Gives the object a new id and a fresh random unique name."""
        self._object_id = next(_object_ids)
        self._unique_name = f"{self.type}-{_random_part()}"
        return self

    def __repr__(self):
        return f"<{type(self).__name__} {self._unique_name!r}>"

    # --- sending ---------------------------------------------------------------

    # Whether a send leaves `filepath` as it is: true for a class whose paths are
    # the command itself (a save names the file to write on every update), false
    # where a path names a file for the engine to read once.
    _keeps_paths = False

    def _connection(self):
        if self._nsocket is None:
            raise ConnectionError(f"{self!r} was made without an engine connection")
        return self._nsocket

    def _stamp(self, message):
        message.id = self._object_id
        message.type = self.type
        message.name = self._unique_name

    def _clear_data(self):
        """Clears the payload fields of the object's class; each scene-object class defines its own."""

    # --- removing --------------------------------------------------------------

    def delete(self):
        """Removes the object from the engine at once."""
        message = KobjMessage(opcode=Opcode.REMOVE)
        self._stamp(message)
        self._connection().send(message)
        return self

    # --- copies ----------------------------------------------------------------

    @property
    def copy(self):
        """A new message holding the object's envelope as the next update would send it."""
        message = KobjMessage()
        message.CopyFrom(self.proto)
        self._stamp(message)
        message.ClearField("debug")
        return message

    def __copy__(self):
        """A shallow copy with a message of its own: changing the copy never changes the source."""
        clone = type(self).__new__(type(self))
        clone.__dict__.update(self.__dict__)
        clone.proto = KobjMessage()
        clone.proto.CopyFrom(self.proto)
        for name in _OWN_STATE:
            clone.__dict__.pop(name, None)
        clone._take_turns()
        return clone

    def __getstate__(self):
        """What a deep copy or a pickle keeps: everything but the object's locks and send records."""
        state = self.__dict__.copy()
        for name in _OWN_STATE:
            state.pop(name, None)
        return state

    def __setstate__(self, state):
        self.__dict__.update(state)
        self._take_turns()


# What every copy has of its own: its turn, its write lock, its record of a send.
_OWN_STATE = ("_sending", "_write_lock", "_written_in_send")


def _random_part():
    """Twelve random hex digits: a name part that another process does not repeat."""
    return os.urandom(6).hex()

