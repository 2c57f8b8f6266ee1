"""Recording fakes of the engine context and of everything it hands out, shared by the cockpit tests."""


class Fake:
    """A panel, text, image or model object: logs every call as (label, operation,
    args, kwargs) and returns itself, so that chains go on."""

    def __init__(self, label, log):
        self.label, self.log = label, log

    def __getattr__(self, operation):
        if operation.startswith("__"):
            raise AttributeError(operation)

        def call(*args, **kwargs):
            self.log.append((self.label, operation, args, kwargs))
            return self

        return call

    def __repr__(self):
        return self.label


class FakeContext:
    """The engine context: `panel`, `text` and `image` log the call and return a
    new Fake labelled by its kind and number ("super_panel1", "text3", "image1")."""

    def __init__(self):
        self.log = []
        self.made = {}

    def _new(self, kind, operation, args, kwargs):
        self.log.append(("context", operation, args, kwargs))
        self.made[kind] = self.made.get(kind, 0) + 1
        return Fake(f"{kind}{self.made[kind]}", self.log)

    def panel(self, name, **kwargs):
        return self._new(name, "panel", (name,), kwargs)

    def text(self, *args):
        return self._new("text", "text", args, {})

    def image(self):
        return self._new("image", "image", (), {})

    def calls(self, label=None):
        """(operation, args, kwargs) of every call on `label`."""
        return [(op, args, kwargs) for who, op, args, kwargs in self.log if who == label]


class FakeModelObject(Fake):
    """The model object; `torch` and `keras` write the file named `name` when `writes` is set."""

    def __init__(self, log, writes=False):
        super().__init__("kmodel", log)
        self.writes = writes

    def torch(self, model, **kwargs):
        self.log.append(("kmodel", "torch", (model,), kwargs))
        if self.writes:
            open(kwargs["name"], "wb").close()
        return self


def typed(value):
    """Values with their types, so that 0 and 0.0 (or a tuple and a list) differ."""
    if isinstance(value, tuple):
        return tuple(typed(v) for v in value)
    if isinstance(value, list):
        return [typed(v) for v in value]
    if isinstance(value, dict):
        return {key: typed(v) for key, v in value.items()}
    if isinstance(value, Fake):
        return value.label
    return (type(value).__name__, value)


def ref(label):
    """The object labelled `label`, where an expected call names it as an argument."""
    return Fake(label, None)


def rgb(*whole):
    return tuple(c / 255.0 for c in whole)


# The first ranked line's colours: its class is the target, or it is not; with
# no target, that of the other lines.
RIGHT, WRONG, NO_TARGET = (0.6, 0.7, 0.24), (0.9, 0.3, 0.3), rgb(120, 110, 100)

COCKPIT_LINES = ("\tTraining batch", "Training set:", "Training on", "Validation set:", "This is top prediction")


def cockpit_lines(capsys):
    """The lines that the cockpit printed, without anything the frameworks print."""
    return [line for line in capsys.readouterr().out.split("\n") if line.startswith(COCKPIT_LINES)]
