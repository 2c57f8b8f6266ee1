"""Stands in for the platform's scene-object base: the `Kobj` class and the `chained` decorator."""
import functools
import itertools
import os

from kovrel.proto.command_schema import Opcode
from kovrel.proto.envelope_schema import Kobj as KobjMessage
from kovrel.socket import Socket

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
        """Sends the current message; `debug` asks the engine to report it in detail."""
        self._exchange(debug)
        return self

    def _exchange(self, debug=False):
        """Sends the current message and returns the engine's answer.

        The message is serialised, and then, before the send starts, the object
        gets its next message: the one being sent, less what `_clear_data()`
        clears and less its paths. What a setter writes while the message travels
        (on another thread) goes into that next message, so a send clears only
        what it sent. When the send fails (or `_clear_data()` does, before it),
        the error reaches the caller (a failed send names the engine's address)
        and the object gets the unsent message back, with whatever was written
        since over it, so that a failed update loses nothing. Either way the
        object ends with a compact message: attempts made while the engine is
        away keep no more memory than what the message holds.
        """
        message = self.proto
        self._stamp(message)
        if debug:
            message.debug.id = message.id
            message.debug.type = message.type
            message.debug.opcode = message.opcode
        else:
            message.ClearField("debug")
        data = message.SerializeToString()
        # The next message is this one, cleared; what is sent is `data`. The base
        # takes no lock: a setter on another thread that runs in the few steps
        # before the send starts (clearing, compacting) is not protected; one
        # that runs during the send itself is.
        try:
            self._clear_data()
            if not self._keeps_paths:
                del self.proto.filepath[:]
            made = self.proto  # the next message as made, before anything is written into it
            self._compact()
        except BaseException:
            self.proto = type(message).FromString(data)
            raise
        try:
            return _send(self._connection(), data, type(message))
        except BaseException:
            self.proto = _restored(type(message).FromString(data), made, self.proto)
            raise

    def _compact(self):
        """Moves the message into a fresh one: a message keeps the memory of every
        value it ever held, replaced or cleared, until it is dropped."""
        self.proto = _copied(self.proto)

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
        self.proto.ClearField("to_panel")
        self.proto.ClearField("panel_id")
        self.proto.MergeFrom(placement)
        return self

    def position(self, x=0.0, y=0.0, z=0.0):
        """Places the object at (x, y, z) with the next update."""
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
        return clone


def _random_part():
    """Twelve random hex digits: a name part that another process does not repeat."""
    return os.urandom(6).hex()


def _set_transformation(message, key, x, y, z):
    value = message.transformation[key]
    value.x, value.y, value.z = x, y, z


def _copied(message):
    """A new message holding what `message` holds, and nothing of its past values
    (read back from its bytes, which takes about half the time of `CopyFrom`)."""
    return type(message).FromString(message.SerializeToString())


def _send(connection, data, message_type):
    """Sends the serialised message `data` through `connection`, and returns the answer.

    The engine connection, a `Socket` whose `send` is its own, is handed the
    bytes (`send_serialized`); any other connection (a subclass with a `send` of
    its own, a wrapper, a test double) gets the message read back from them,
    through its `send`.
    """
    if getattr(type(connection), "send", None) is Socket.send:
        return connection.send_serialized(data, message_type)
    return connection.send(message_type.FromString(data))


def _restored(unsent, made, held):
    """The message an object keeps when its send failed: `unsent` (a message of its
    own, written in place), with what was written into its next message while it
    travelled over it, that is, each field that `held` holds otherwise than
    `made`, the next message as it was made.

    A list that `held` holds in full after what `made` held was added to, and the
    additions follow the unsent list; any other changed list replaces it. (A list
    that `_clear_data` empties is always taken as added to: a setter that
    replaced it during the send cannot be told from one that added to it.)
    """
    if held != made:
        _overlay(unsent, made, held)
    return unsent


def _overlay(target, made, held):
    """Writes into `target` each field that `held` holds otherwise than `made`."""
    for field in held.DESCRIPTOR.fields:
        name = field.name
        before, after = getattr(made, name), getattr(held, name)
        if _is_map(field):
            entries = getattr(target, name)
            for key in before:
                if key not in after and key in entries:
                    del entries[key]
            for key in after:
                if key not in before or before[key] != after[key]:
                    _put_entry(entries, key, after[key])
        elif field.is_repeated:
            before, after, entries = list(before), list(after), getattr(target, name)
            if after == before:
                continue
            if after[: len(before)] != before:  # replaced, not added to
                del entries[:]
                before = []
            entries.extend(after[len(before):])
        elif field.message_type is not None:
            had, has = made.HasField(name), held.HasField(name)
            if not has:
                if had:
                    target.ClearField(name)
            elif had and before == after:
                continue
            elif _is_leaf(field.message_type):  # a vector, colour or wrapped value: written whole, zeros and all
                getattr(target, name).CopyFrom(after)
            else:
                inner = getattr(target, name)
                inner.SetInParent()
                _overlay(inner, before if had else type(after)(), after)
        elif field.has_presence:
            if not held.HasField(name):
                if made.HasField(name):
                    target.ClearField(name)
            elif not made.HasField(name) or before != after:
                setattr(target, name, after)
        elif before != after:
            setattr(target, name, after)


def _is_leaf(descriptor):
    """Whether a message type holds single plain values only (a vector, a colour, a
    wrapped value): a setter writes such a message whole, so a field of it left
    at zero was written so."""
    return all(field.message_type is None and not field.is_repeated for field in descriptor.fields)


def _is_map(field):
    return field.message_type is not None and field.message_type.GetOptions().map_entry


def _put_entry(entries, key, value):
    if hasattr(value, "CopyFrom"):
        entries[key].CopyFrom(value)
    else:
        entries[key] = value
