import os

import numpy as np

from kovrel.array_codec import np_to_binary
from kovrel.render.numpy import Numpy
from kovrel.render.vector import Vector

A = np.linspace(0.0, 1.0, 5)


def test_vector_is_a_hidden_one_dimensional_tensor(recording):
    first, second = Vector(recording, A), Vector(recording, data=A)
    assert isinstance(first, Numpy)
    payload = first.proto.numpy
    assert list(payload.np_array) == [np_to_binary(A).getvalue()]
    assert (payload.visualize, payload.read_as_1d) == (False, True)
    assert first.type == Vector.get_type() != Numpy.get_type()
    assert first.get_name() != second.get_name()
    assert recording.sent == []


def test_vector_paths_win_over_data(recording, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    vector = Vector(recording, A, "v.npy")
    assert list(vector.proto.filepath) == [os.path.join(str(tmp_path), "v.npy")]
    assert list(vector.proto.numpy.np_array) == []


def test_vector_is_sent_under_its_own_kind(recording):
    vector = Vector(recording)
    assert vector.update(A) is vector
    assert recording.last.type == Vector.get_type()
    assert recording.last.name == vector.get_name()
    assert not recording.last.numpy.visualize and recording.last.numpy.read_as_1d


def test_vector_setup_goes_through_the_object(recording):
    class Quiet(Vector):
        def visualize(self, viz=True):
            self.asked = viz
            return self

    quiet = Quiet(recording)
    assert quiet.asked is False
    assert quiet.proto.numpy.visualize  # left as the tensor constructor set it
