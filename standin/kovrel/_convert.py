"""Stands in for the platform's model conversion: PyTorch and Keras models written as ONNX files."""
import os
import warnings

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
    import torch

    args = inputs if isinstance(inputs, tuple) else (inputs,)
    modes = [(module, module.training) for module in model.modules()]  # a frozen part may differ from the whole
    model.eval()
    try:
        with torch.no_grad(), warnings.catch_warnings():
            # the TorchScript exporter is chosen on purpose, see above
            for message in _TORCHSCRIPT_EXPORTER_NOTICES:
                warnings.filterwarnings("ignore", message, DeprecationWarning)
            torch.onnx.export(model, args, os.fspath(path), dynamo=False, opset_version=opset_version)
    finally:
        for module, training in modes:
            module.training = training
    return path


def export_keras(model, input_spec, path):
    """Writes `model` as an ONNX file at `path` through tf2onnx and returns `path`.

    `input_spec` is what tf2onnx takes as the input signature: a `tf.TensorSpec`, a sequence of
    them, or None for the model's own inputs. Where tf2onnx cannot convert the model (it does not
    import with this TensorFlow, or fails on the model), the Keras model itself is saved instead,
    beside `path` with the extension ".keras", with a warning saying why; that path is returned.
    """
    try:
        from tf2onnx import convert

        convert.from_keras(model, input_signature=_signature(input_spec), output_path=os.fspath(path))
        return path
    except Exception as error:
        saved = os.path.splitext(os.fspath(path))[0] + ".keras"
        warnings.warn(f"tf2onnx could not convert the model ({type(error).__name__}: {error}); "
                      f"saved the Keras model as {saved} instead", RuntimeWarning, stacklevel=2)
        model.save(saved)
        return saved


def _signature(input_spec):
    if input_spec is None or isinstance(input_spec, (list, tuple)):
        return input_spec
    return (input_spec,)
