"""Stands in for the platform's model conversion: PyTorch and Keras models written as ONNX files."""
import os
import warnings

from ._file_beside import replace_file_written as _replace

__all__ = ["export_torch", "export_keras"]

# What PyTorch says on every use of its TorchScript-based exporter.
_TORCHSCRIPT_EXPORTER_NOTICES = ("You are using the legacy TorchScript-based ONNX export",
                                 "The feature will be removed")


def export_torch(model, inputs, path, opset_version=None):
    """Writes `model` as an ONNX file at `path`, traced with `inputs` (a tensor, or a tuple of
    the forward arguments); returns `path`.

    PyTorch's TorchScript-based exporter does the work: the newer exporter, the default since
    PyTorch 2.9, needs the onnxscript package. The model is traced in evaluation mode and without
    gradients, and every part of it gets its own mode back afterwards.
    """
    # Where torch or onnx is not installed, nothing is traced: the ModuleNotFoundError ends with
    # the install command of the "torch" group, which brings both.
    try:
        import torch
        import onnx  # noqa: F401  (the exporter needs it, and would say so only after tracing)
    except ModuleNotFoundError as error:
        if error.name is None or error.name.partition(".")[0] not in _TORCH_EXPORT_GROUP:
            raise
        raise ModuleNotFoundError(f'{error}; it comes with the group "torch": pip install "kovrel[torch]"',
                                  name=error.name, path=error.path) from error

    args = inputs if isinstance(inputs, tuple) else (inputs,)
    modes = [(module, module.training) for module in model.modules()]  # a frozen part may differ from the whole
    model.eval()
    try:
        with torch.no_grad(), warnings.catch_warnings():
            # the TorchScript exporter is chosen on purpose, see above
            for message in _TORCHSCRIPT_EXPORTER_NOTICES:
                warnings.filterwarnings("ignore", message, DeprecationWarning)
            _replace(path, lambda beside: torch.onnx.export(model, args, beside, dynamo=False,
                                                              opset_version=opset_version))
    finally:
        for module, training in modes:
            module.training = training
    return path


# The libraries of the "torch" group that the PyTorch export imports.
_TORCH_EXPORT_GROUP = ("torch", "onnx")


def export_keras(model, input_spec, path):
    """Writes `model` as an ONNX file at `path` through tf2onnx and returns `path`.

    `input_spec` is what tf2onnx takes as the input signature: a `tf.TensorSpec`, a sequence of
    them, or None for the model's own inputs. The converted graph is checked before it is written:
    tf2onnx passes on what it cannot express (the `Erfc` of an exact GELU, the `PyFunc` of a
    `tf.numpy_function`), and a graph that holds an operator ONNX does not define, or that the ONNX
    checker refuses, raises a ValueError naming the operator and its node, and nothing is written.
    Where tf2onnx cannot convert the model at all (it does not import with this TensorFlow, or
    fails on the model), the Keras model itself is saved beside `path` with the extension
    ".keras", unless a file of that name exists already, and a RuntimeError says why and where.
    Where tf2onnx or onnx is not installed, nothing is saved: the ModuleNotFoundError ends with
    the install command of the "onnx" group.
    """
    try:
        from tf2onnx import convert

        graph, _ = convert.from_keras(model, input_signature=_signature(input_spec))
    except ModuleNotFoundError as error:
        if error.name is None or error.name.partition(".")[0] not in _ONNX_GROUP:
            raise _not_converted(model, path, error) from error
        raise ModuleNotFoundError(f'{error}; it comes with the group "onnx": pip install "kovrel[onnx]"',
                                  name=error.name, path=error.path) from error
    except Exception as error:
        raise _not_converted(model, path, error) from error
    _check_onnx(graph)
    import onnx

    _replace(path, lambda beside: onnx.save_model(graph, beside))
    return path


# The libraries of the "onnx" group that the Keras export imports.
_ONNX_GROUP = ("tf2onnx", "onnx")


def _not_converted(model, path, error):
    """The error for a model that tf2onnx could not convert, once the Keras model is saved
    beside `path` where no file stands in the way."""
    saved = os.path.splitext(os.fspath(path))[0] + ".keras"
    fallback = (f"the Keras model is saved as {saved} instead" if _save_new(model, saved)
                else f"{saved} exists already, so the Keras model is not saved")
    return RuntimeError(f"tf2onnx could not convert the model ({type(error).__name__}: {error}); {fallback}")


def _save_new(model, path):
    """Saves the Keras model as `path` when no file of that name exists; says whether it did."""
    try:
        open(path, "x").close()  # takes the name, so that no other file is replaced
    except FileExistsError:
        return False
    try:
        model.save(path)
    except BaseException:
        os.remove(path)
        raise
    return True


def _check_onnx(graph):
    """Refuses an ONNX model that ONNX Runtime would refuse, naming the operator and node at fault."""
    import onnx

    for node in _nodes(graph.graph):
        if node.domain in ("", "ai.onnx") and not onnx.defs.has(node.op_type):
            raise ValueError(f"the model has no ONNX form: tf2onnx could not express the operator {node.op_type} "
                             f"(node {node.name}), which ONNX does not define")
    try:
        onnx.checker.check_model(graph)
    except onnx.checker.ValidationError as error:
        raise ValueError(f"the model has no valid ONNX form: {error}") from None


def _nodes(graph):
    """The graph's nodes, and those of the graphs that its nodes hold (loop bodies, branches)."""
    for node in graph.node:
        yield node
        for attribute in node.attribute:
            for inner in [attribute.g] if attribute.HasField("g") else attribute.graphs:
                yield from _nodes(inner)


def _signature(input_spec):
    if input_spec is None or isinstance(input_spec, (list, tuple)):
        return input_spec
    return (input_spec,)
