"""The commands Purge, Dismiss and Save: constructing one sends it at once."""
import pytest

from kovrel.render.dismiss import Dismiss
from kovrel.render.kobj import Kobj
from kovrel.render.purge import Purge
from kovrel.save import Save

# (class, constructor arguments after the connection, payload chosen, its field that is set)
COMMANDS = [
    (Purge, (), "purge", "clear"),
    (Dismiss, (), "dismiss", "close"),
    (Save, ("scene.kvl",), None, None),
]
IDS = [row[0].__name__ for row in COMMANDS]


@pytest.mark.parametrize("cls, args, payload, field", COMMANDS, ids=IDS)
def test_constructor_sends_once(recording, cls, args, payload, field):
    command = cls(recording, *args)
    assert len(recording.sent) == 1
    sent = recording.last
    assert (sent.type, sent.name) == (cls.get_type(), command.get_name())
    assert sent.WhichOneof("data") == payload
    if payload:
        assert getattr(getattr(sent, payload), field) is True
        assert list(sent.filepath) == []
    else:
        assert len(sent.filepath) == 1


@pytest.mark.parametrize("cls, args, payload, field", COMMANDS, ids=IDS)
def test_constructor_calls_the_objects_update(recording, cls, args, payload, field):
    """An override of update runs, and the kind is the command's own, whatever the subclass says."""
    calls = []
    sub = type("Held", (cls,), {"update": lambda self: calls.append(self), "_kind": "Other"})
    command = sub(recording, *args)
    assert calls == [command]
    assert recording.sent == []
    assert command.type == cls.get_type()


@pytest.mark.parametrize("cls, args, payload, field", COMMANDS, ids=IDS)
def test_failed_send_reaches_the_caller(recording, cls, args, payload, field):
    recording.fail_with = ConnectionError("engine gone")
    with pytest.raises(ConnectionError, match="engine gone"):
        cls(recording, *args)


@pytest.mark.parametrize("cls, payload, field", [(Purge, "purge", "clear"), (Dismiss, "dismiss", "close")])
def test_update_sends_again_and_takes_no_argument(recording, cls, payload, field):
    command = cls(recording)
    assert command.update() is command  # the base's result, handed back
    assert len(recording.sent) == 2
    assert recording.last.WhichOneof("data") == payload
    with pytest.raises(TypeError):
        command.update(True)
    assert len(recording.sent) == 2


@pytest.mark.parametrize("cls, payload, field", [(Purge, "purge", "clear"), (Dismiss, "dismiss", "close")])
def test_clear_data_clears_the_flag_and_keeps_the_payload(cls, payload, field):
    held = type("Held", (cls,), {"update": lambda self: None})(None)
    assert getattr(getattr(held.proto, payload), field) is True
    assert held._clear_data() is None
    assert getattr(getattr(held.proto, payload), field) is False
    assert held.proto.WhichOneof("data") == payload


def test_modules_bring_the_connection_names():
    import kovrel.render.dismiss as dismiss
    import kovrel.render.purge as purge
    import kovrel.socket as connection

    for module in (purge, dismiss):
        assert module.Kobj is Kobj
        assert all(getattr(module, name) is getattr(connection, name) for name in connection.__all__)


# --- through the stand-in engine -----------------------------------------------------------------

def test_purge_empties_the_engine_scene(engine):
    from kovrel.render.mesh import Mesh

    nsocket = engine.socket()
    Mesh(nsocket, "m.obj").update()
    assert engine.scene
    Purge(nsocket)
    assert engine.scene == {}
    assert engine.received[-1].purge.clear is True


def test_context_purge_sends_a_purge(engine):
    context = engine.context()
    context.purge()
    assert engine.received[-1].WhichOneof("data") == "purge"


def test_dismiss_reaches_the_engine(engine):
    Dismiss(engine.socket())
    assert engine.received[-1].dismiss.close is True
    assert any("close" in line for line in engine.log)
