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


class Kobj:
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
    """

    def __init__(self, nsocket, kind, *, name=None, object_id=None):
        self.proto = KobjMessage()
        self.type = kind
        self._nsocket = nsocket
        self._object_id = next(_object_ids) if object_id is None else object_id
        self._unique_name = f"{kind}-{self._object_id:06d}-{_random_part()}" if name is None else name
        self._take_turns()

    def _take_turns(self):
        """The object's locks, its own in every copy: one update at a time
        (`_sending`), and the writes of setters written in Python
        (`_writing`), which a send's taking and giving back wait for."""
        self._sending = threading.Lock()
        self._writing = threading.RLock()
        self._written_in_send = None  # the plain fields written while a send is under way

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

    def update(self, debug=False):
        """Sends the current message; `debug` asks the engine to report it in detail.

        Threads may share an object: its updates run one at a time, in the
        order they take the object's message, so the engine ends with the last
        value written. What a setter writes on another thread during an update
        goes into the message that is sent or into the next one, never lost.
        A failed update raises, and the object keeps what it did not deliver,
        with whatever was written since over it, for the next update. An
        update begun from a signal handler while its thread is in an update
        or an exchange is refused at once with `EngineError`.
        """
        _steps.exchange(self, debug)
        return self

    def _exchange(self, debug=False):
        """Sends the current message and returns the engine's answer.

        Updates of one object run one at a time (`_sending`), from taking the
        message to its answer or its return after a failed send, so a later
        update's message never leaves before an earlier one, and a failed send
        never lands over a later one. Taking the message serialises it and gives
        the object its next message, the taken one less what `_clear_data()`
        clears and less its paths, in one step that another thread's write
        falls wholly before or wholly after. When the send fails (or
        `_clear_data()` does), the error reaches the caller (a failed send names
        the engine's address) and the object gets the unsent message back, with
        whatever was written since over it, whatever it was interrupted by.
        Either way the object ends with a compact message: attempts made while
        the engine is away keep no more memory than what the message holds.
        """
        return _steps.exchange(self, debug)

    def _send_in_turn(self, debug=False):
        """`_exchange` for a caller that holds the object's turn already (a
        class whose update writes into the message before it is taken)."""
        _steps.send_in_turn(self, debug)
        return self

    def _compact(self):
        """Moves the message into a fresh one: a message keeps the memory of every
        value it ever held, replaced or cleared, until it is dropped."""
        _steps.compact(self)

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

    # --- placing ---------------------------------------------------------------

    def send_to(self, panel):
        """Attaches the object to `panel` (a scene object, a panel's unique name or id) with the next update.

        The panel named last is the only one: a name alone or an id alone
        replaces both of an earlier placement.
        """
        placement = KobjMessage()  # a refused name or id changes nothing
        if isinstance(panel, Kobj):
            placement.to_panel = panel.get_name()
            placement.panel_id.value = panel._object_id
        elif hasattr(panel, "get_name"):
            placement.to_panel = panel.get_name()
        elif isinstance(panel, str):
            placement.to_panel = panel
        elif isinstance(panel, int) and not isinstance(panel, bool):
            placement.panel_id.value = panel
        else:
            raise TypeError(f"send_to() takes a scene object, a panel name or a panel id, not {type(panel).__name__}")
        with self._writing:
            self.proto.ClearField("to_panel")
            self.proto.ClearField("panel_id")
            self.proto.MergeFrom(placement)
        return self

    def position(self, x=0.0, y=0.0, z=0.0):
        """Places the object at (x, y, z) with the next update."""
        with self._writing:
            _set_transformation(self.proto, "position", x, y, z)
        return self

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
        clone._take_turns()
        return clone

    def __getstate__(self):
        """What a deep copy or a pickle keeps: everything but the object's locks."""
        state = self.__dict__.copy()
        for lock in ("_sending", "_writing", "_written_in_send"):
            state.pop(lock, None)
        return state

    def __setstate__(self, state):
        self.__dict__.update(state)
        self._take_turns()


def _random_part():
    """Twelve random hex digits: a name part that another process does not repeat."""
    return os.urandom(6).hex()


def _set_transformation(message, key, x, y, z):
    value = message.transformation[key]
    value.x, value.y, value.z = x, y, z
