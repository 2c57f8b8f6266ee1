"""Stands in for the platform's engine context: a connection to the engine and the objects made on it."""
import atexit
import functools
import io
import numbers
import os
import shutil
import tempfile

from .render.kobj import Kobj, chained
from .socket import DEFAULT_TIMEOUT, Socket

__all__ = ["Context", "k_text", "k_image", "k_model", "LoadedObject", "take_loaded_objects"]


class Context:
    """The engine context: `Context()` connects at once and fails at once, saying
    where it looked and how to start the stand-in engine, when no engine listens.

    `address` and `timeout` are those of `kovrel.socket.Socket`: the text
    "host:port" that $KOVREL_ENGINE takes, (host, port), a loopback port, or None.
    """

    def __init__(self, address=None, timeout=DEFAULT_TIMEOUT):
        self.nsocket = Socket(address, timeout)

    def __repr__(self):
        host, port = self.nsocket.address
        return f"<kovrel.Context {f'[{host}]' if ':' in host else host}:{port}>"

    def close(self):
        self.nsocket.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc_info):
        self.close()

    def panel(self, name, width=1.0, height=1.0, screen_x=0.0, screen_y=0.0, navigation=None,
              depth_priority=0, is_dynamic=True, has_border=True, light=1.0):
        """A new `Panel` on this context's connection, not sent; navigation left to the engine unless given."""
        from .render.panel import Panel

        return Panel(self.nsocket, name, width, height, screen_x, screen_y, navigation, depth_priority,
                     is_dynamic, has_border, light)

    def text(self, s=None):
        return k_text(self.nsocket, s)

    def image(self):
        return k_image(self.nsocket)

    def model(self):
        return k_model(self.nsocket)

    def purge(self):
        """Empties the engine's scene."""
        from .render.purge import Purge

        return Purge(self.nsocket)

    def load(self, filename):
        """Has the engine load `filename`; returns the sent `Load`, its map filled with the loaded objects."""
        from .load import Load

        return Load(self.nsocket, filename).update()


def take_loaded_objects(load, answer):
    """Puts a handle into `load`'s object map for each object that `answer`, the engine's answer to
    the load, names, keyed by its unique name: an object loaded again keeps one entry, its newest
    handle. `Load.update()` calls it."""
    objects = load.objects()
    for handle in answer.load.load_tag:
        objects[handle.tag] = LoadedObject(load._nsocket, handle.tag, handle.id)


class LoadedObject(Kobj):
    """An object that the engine loaded from a file, known by its unique name and id.

    Its kind is the engine's, which the handle does not know: the handle's
    messages carry no kind, so an update leaves the object the kind it has.
    """

    def __init__(self, nsocket, name, object_id):
        super().__init__(nsocket, LoadedObject.get_type(), name=name, object_id=object_id)

    def _stamp(self, message):
        super()._stamp(message)
        message.ClearField("type")


def _clear_payload(payload):
    for field in payload.DESCRIPTOR.fields:
        payload.ClearField(field.name)


def _write_triple(target, rgb):
    target.x, target.y, target.z = rgb[0], rgb[1], rgb[2]


class k_text(Kobj):
    """A text shown in the engine; its settings travel in the `Text` payload."""

    _kind = "Text"
    _writes_in_python = True

    def __init__(self, nsocket, s=None):
        super().__init__(nsocket, k_text.get_type())
        if s is not None:
            self.text(s)

    @chained
    def text(self, s):
        """The value shown: a number as a number, anything else as its text."""
        with self._writing:
            if isinstance(s, numbers.Real) and not isinstance(s, bool):
                self.proto.text.num_text = s
            else:
                self.proto.text.str_text = str(s)

    @chained
    def font(self, name):
        with self._writing:
            self.proto.text.font.value = name

    @chained
    def font_size(self, size):
        with self._writing:
            self.proto.text.font_size.value = size

    @chained
    def color(self, rgb):
        with self._writing:
            _write_triple(self.proto.text.color, rgb)

    @chained
    def gradient(self, color_list=()):
        """Colours of the text from start to end, each (red, green, blue)."""
        with self._writing:
            gradient = self.proto.text.gradient
            del gradient[:]
            for rgb in color_list:
                colour = gradient.add(w=1.0)
                _write_triple(colour, rgb)
            self._note_written("text", "gradient")  # replaced, not added to

    @chained
    def align(self, mode):
        with self._writing:
            self.proto.text.align.value = mode

    @chained
    def prefix(self, s):
        with self._writing:
            self.proto.text.prefix.value = s

    @chained
    def postfix(self, s):
        with self._writing:
            self.proto.text.postfix.value = s

    @chained
    def precision(self, n):
        with self._writing:
            self.proto.text.precision.value = n

    def _clear_data(self):
        _clear_payload(self.proto.text)


class k_image(Kobj):
    """An image shown in the engine; the array travels as NPY bytes in the `Image` payload."""

    _kind = "Image"
    _writes_in_python = True

    def __init__(self, nsocket):
        super().__init__(nsocket, k_image.get_type())

    @chained
    def scale(self, x=1.0, y=1.0, z=1.0):
        with self._writing:
            value = self.proto.transformation["scale"]
            value.x, value.y, value.z = x, y, z

    def update(self, data=None, debug=False):
        """Sends the image; `data` is a height x width x channels (or height x width) array.

        Threads may share the image: its updates run one at a time, and what another
        thread writes meanwhile goes with this update or the next, never lost. A
        failed update raises, and the image keeps what it did not deliver (`data`
        among it), with whatever was written since over it, for the next update. An
        update begun inside another update or exchange of its thread (from a
        signal handler, or from code that an update runs) never waits for a turn:
        it is refused at once with `EngineError` when the image is in an update
        already, and waits for another thread's exchange on its connection at
        most the connection's timeout. One begun while its own thread is writing
        to the image is refused at once, before it waits for anything.
        """
        if data is not None:
            array = _npy_bytes(data, "image", (2, 3))
            with self._writing:
                image = self.proto.image
                del image.np_array[:]
                image.np_array.append(array)
                self._note_written("image", "np_array")  # replaced, not added to
        return super().update(debug)

    def _clear_data(self):
        _clear_payload(self.proto.image)


class k_model(Kobj):
    """A model shown in the engine, of kind "Onnx": its `Onnx` payload names the model file and the input file."""

    _kind = "Onnx"
    _writes_in_python = True

    def __init__(self, nsocket):
        super().__init__(nsocket, k_model.get_type())

    @chained
    def onnx(self, path):
        path = os.path.abspath(path)
        with self._writing:
            payload = self.proto.onnx
            payload.onnx_filepath = path
            payload.ClearField("onnx_bytes")

    @chained
    def inputs(self, x):
        """The model's input, an array; it travels as an NPY file that the payload names."""
        path = os.path.join(_work_directory(), f"{self.get_name()}-inputs.npy")
        _write_atomically(path, _npy_bytes(x, "inputs"))
        with self._writing:
            payload = self.proto.onnx
            payload.numpy_filepath = path
            payload.ClearField("np_bytes")

    def torch(self, model, inputs=None, name=None, opset_version=None):
        """Converts a PyTorch model to ONNX, into the file `name` (or a file of its own), and shows that.

        Needs the "torch" group (torch and onnx): without it, the ModuleNotFoundError ends with
        its install command, pip install "kovrel[torch]"."""
        from ._convert import export_torch

        path = name if name is not None else self._model_file()
        return self.onnx(export_torch(model, inputs, path, opset_version))

    def keras(self, model, input_spec=None, name=None, output_path=None):
        """Converts a Keras model to ONNX, into `output_path` or `name` (or a file of its own), and shows that.

        A model that does not convert raises the conversion's error and leaves the object as it was."""
        from ._convert import export_keras

        path = next((p for p in (output_path, name) if p is not None), None) or self._model_file()
        return self.onnx(export_keras(model, input_spec, path))

    def debug(self):
        """Has the engine run the model on its inputs in its debug mode."""
        return self.update(True)

    def _model_file(self):
        return os.path.join(_work_directory(), f"{self.get_name()}.onnx")

    def _clear_data(self):
        _clear_payload(self.proto.onnx)


def _npy_bytes(data, what, dimensions=None):
    import numpy as np

    array = np.asarray(data)
    if dimensions is not None and array.ndim not in dimensions:
        raise ValueError(f"{what} must have {' or '.join(map(str, dimensions))} dimensions, not shape {array.shape}")
    stream = io.BytesIO()
    np.save(stream, array, allow_pickle=False)
    return stream.getvalue()


def _write_atomically(path, data):
    """Replaces the file in one step, so a reader sees the old content or the new, never half of it."""
    partial = path + ".partial"
    with open(partial, "wb") as file:
        file.write(data)
    os.replace(partial, path)


@functools.lru_cache(maxsize=None)
def _work_directory():
    """A private directory for the files that models name, removed when the interpreter exits."""
    path = tempfile.mkdtemp(prefix="kovrel-")
    atexit.register(shutil.rmtree, path, True)
    return path
