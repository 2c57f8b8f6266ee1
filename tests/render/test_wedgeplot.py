"""WedgePlot: a pie chart whose sectors live in the `pie` payload's label map."""
import pytest

from kovrel.render.wedgeplot import WedgePlot


def sectors(pie):
    return dict(pie.proto.pie.pielabels)


def test_labels_merge_across_calls(recording):
    pie = WedgePlot(recording)
    assert pie.pielabels({"a": 1, "b": 2.5}) is pie
    pie.pielabels({"b": 4, "c": 1})
    assert sectors(pie) == {"a": 1.0, "b": 4.0, "c": 1.0}
    assert recording.sent == []
    pie.update()
    assert dict(recording.last.pie.pielabels) == {"a": 1.0, "b": 4.0, "c": 1.0}


def test_sizes_are_written_unchecked_and_not_kept_by_reference():
    labels = {"zero": 0, "negative": -2}
    pie = WedgePlot(None).pielabels(labels)
    labels["zero"] = 5
    assert sectors(pie) == {"zero": 0.0, "negative": -2.0}


def test_empty_mapping_chooses_no_payload():
    pie = WedgePlot(None).pielabels({})
    assert pie.proto.WhichOneof("data") is None


@pytest.mark.parametrize(
    "argument, error, kept",
    [
        (None, TypeError, {}),
        (["a"], TypeError, {}),
        ([5], IndexError, {}),
        ({"a": 1, 2: 3}, TypeError, {"a": 1.0}),  # entries before the refused key stay
        ({"a": 1, "b": "big"}, TypeError, {"a": 1.0}),
    ],
)
def test_refused_argument(argument, error, kept):
    pie = WedgePlot(None)
    with pytest.raises(error):
        pie.pielabels(argument)
    assert sectors(pie) == kept


def test_clear_data_and_clone(recording):
    pie = WedgePlot(recording).pielabels({"a": 1})
    twin = pie.clone()
    assert type(twin) is WedgePlot and twin is not pie
    assert pie._clear_data() is None and sectors(pie) == {}
    assert recording.sent == []
