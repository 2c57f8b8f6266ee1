"""Import order for the explanation tests.

Loading torchvision (and through it the triton compiler that torch finds)
after TensorFlow crashes the interpreter with a segmentation fault: both bring
their own copy of the same compiler libraries. The Keras tests here import
TensorFlow and are collected before the PyTorch ones, so torchvision is loaded
first, as a user mixing the two frameworks in one process has to do as well.
"""
try:
    import torchvision  # noqa: F401
except ImportError:  # without PyTorch the PyTorch tests cannot run anyway
    pass
