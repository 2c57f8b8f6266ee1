// kovrel.render.chart: `Chart`, a chart of data series in the engine.
//
// A chart keeps its own settings (title, visual type, domain, range, tags,
// window) in the `chart` payload of its Kobj message and holds `Metric` series
// by object identity in its metric map. `update()` sends only when the chart
// or one of its series changed; it then packs every series into a new
// `Metric_Proto` of the payload, all or none, and hands the message to the base.
//
// Packing is the bulk work: a series of 100,000 points is 300,000 floats. The
// point lists are turned into packed float32 bytes here and each series is
// merged into the payload in one parse, which gives the very message that
// appending the numbers one by one gives (see bench/bench_chart_update.py).
#include "left_out.hpp"
#include "packed_floats.hpp"
#include "module_def.hpp"
#include "pyclass.hpp"
#include "scene.hpp"

#include <utility>
#include <vector>

namespace {

namespace py = pybind11;
using kovrel::Name;

// Bound when the module is imported.
py::handle Kobj;
py::handle Chart;
py::handle Metric;
py::handle Metric_Proto;
// Field numbers of Metric_Proto's point lists.
int points_fields[3];

namespace names {
const Name proto("proto"), chart("chart"), value("value"), init("__init__"), get_type("get_type"),
    update("update"), ClearField("ClearField"),
    SerializeToString("SerializeToString"), extend("extend"), append("append"), clear("clear"),
    values("values");
// payload fields
const Name title("title"), visual_type("visual_type"), domain("domain"), range("range"), min("min"), max("max"),
    attributes("attributes"), sequential_window("sequential_window"), sparse_window("sparse_window"),
    metrics("metrics");
// the chart's own attributes besides those named like a field
const Name type("type"), needs_update("_needs_update");
// the chart's own operations, called through the object so that overrides run
const Name set_title("set_title"), include_metrics("include_metrics"), set_type("set_type"),
    set_domain("set_domain"), set_range("set_range"), set_label("set_label");
// a series and its packed message
const Name points_X("points_X"), points_Y("points_Y"), points_Z("points_Z"), points_x("points_x"),
    points_y("points_y"), points_z("points_z"), label("label"), has_color("has_color"), r("r"), g("g"), b("b"),
    color("color"), vector("vector"), random_color("random_color"), x("x"), y("y"), z("z");
}  // namespace names

// self.proto.chart, read afresh for every write.
py::object payload(py::handle self) { return kovrel::get(kovrel::get(self, names::proto), names::chart); }

void mark_changed(py::handle self) { kovrel::set(self, names::needs_update, Py_True); }

py::tuple as_tuple(py::handle iterable) {
    PyObject* items = PySequence_Tuple(iterable.ptr());
    if (!items) throw py::error_already_set();
    return py::reinterpret_steal<py::tuple>(items);
}

// --- packing the series -------------------------------------------------------------

// One series as an element of Chart.metrics, ready to merge: the element's
// key and length, the point lists packed here, then the fields that the
// message library serialised (label, tags, colour, and any point list that it
// took itself). The key and length are written last, into room kept in front.
struct PackedSeries {
    static constexpr std::size_t head_room = 16;  // a key and a length always fit
    kovrel::ByteBuffer bytes;
    std::size_t start = head_room;
};

void write_color(py::handle message, py::handle series) {
    py::object color = kovrel::get(message, names::color);
    if (kovrel::get(series, names::has_color).ptr() == Py_True) {
        py::object vector = kovrel::get(color, names::vector);
        kovrel::set(vector, names::x, kovrel::get(series, names::r));
        kovrel::set(vector, names::y, kovrel::get(series, names::g));
        kovrel::set(vector, names::z, kovrel::get(series, names::b));
        kovrel::set(color, names::random_color, Py_False);
    } else {
        kovrel::set(color, names::random_color, Py_True);  // the engine picks the colour
    }
}

// Reads the series in the order points X, Y, Z, tags, label, colour; the
// library refuses what a Metric_Proto cannot hold.
PackedSeries pack_series(py::handle series, int metrics_field) {
    static const std::pair<const Name*, const Name*> axes[] = {
        {&names::points_X, &names::points_x}, {&names::points_Y, &names::points_y}, {&names::points_Z, &names::points_z}};
    PackedSeries packed;
    packed.bytes.extend(PackedSeries::head_room);
    py::object message = py::reinterpret_borrow<py::object>(Metric_Proto)();
    for (int i = 0; i < 3; ++i) {
        py::object values = kovrel::get(series, *axes[i].first);
        if (!kovrel::append_packed(packed.bytes, points_fields[i], values))
            kovrel::call_method(kovrel::get(message, *axes[i].second), names::extend, values);
    }
    kovrel::call_method(kovrel::get(message, names::attributes), names::extend, kovrel::get(series, names::attributes));
    kovrel::set(message, names::label, kovrel::get(series, names::label));
    write_color(message, series);
    py::bytes fields = kovrel::call_method(message, names::SerializeToString);
    packed.bytes.append(PyBytes_AS_STRING(fields.ptr()), static_cast<std::size_t>(PyBytes_GET_SIZE(fields.ptr())));

    using namespace kovrel::wire;
    const std::uint64_t element_key = key(metrics_field, length_delimited);
    const std::size_t body = packed.bytes.size() - PackedSeries::head_room;
    packed.start = PackedSeries::head_room - varint_size(element_key) - varint_size(body);
    put_varint(put_varint(packed.bytes.data() + packed.start, element_key), body);
    return packed;
}

// del sequence[start:]
void drop_from(py::handle sequence, py::ssize_t start) {
    if (PySequence_DelSlice(sequence.ptr(), start, PY_SSIZE_T_MAX) < 0) throw py::error_already_set();
}

// --- the class, in the order users meet it -------------------------------------

void construct(py::handle self, py::handle nsocket, py::handle title, py::handle data_domain,
               py::handle data_range, py::handle visual_type, py::handle metrics) {
    // The kind comes from Chart itself, also for an object of a subclass.
    kovrel::get(Kobj, names::init)(self, nsocket, kovrel::call_method(Chart, names::get_type));
    kovrel::set(self, names::metrics, py::dict());
    kovrel::call_method(self, names::set_title, title);
    kovrel::call_method(self, names::include_metrics, metrics);
    kovrel::call_method(self, names::set_type, visual_type);
    kovrel::call_method(self, names::set_domain, data_domain[py::int_(0)], data_domain[py::int_(1)]);
    kovrel::call_method(self, names::set_range, data_range[py::int_(0)], data_range[py::int_(1)]);
}

// Sends only when the chart or one of its series changed. The series are
// packed into a list of the call's own first; only when every one has packed
// do they join the payload and go out. A failure leaves payload and flags as
// they were, so the next update sends the change once, in full.
void update(py::handle self) {
    py::tuple held = as_tuple(kovrel::call_method(kovrel::get(self, names::metrics), names::values));
    bool needs = kovrel::truth(kovrel::get(self, names::needs_update));
    for (std::size_t i = 0; i < held.size() && !needs; ++i)
        needs = kovrel::truth(kovrel::get(held[i], names::needs_update));
    if (!needs) return;

    const int metrics_field = kovrel::field_number(payload(self), "metrics");
    std::vector<PackedSeries> packed;
    packed.reserve(held.size());
    for (py::handle series : held) packed.push_back(pack_series(series, metrics_field));

    py::ssize_t before = py::len(kovrel::get(payload(self), names::metrics));
    try {
        for (const PackedSeries& series : packed)
            kovrel::merge_from(payload(self), series.bytes, series.start);
        kovrel::call_method(py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PySuper_Type))(Chart, self),
                            names::update);
    } catch (...) {
        // Not sent: take this call's packings out again, keep the flags.
        drop_from(kovrel::get(payload(self), names::metrics), before);
        throw;
    }
    for (py::handle series : held) kovrel::set(series, names::needs_update, Py_False);
}

// The argument is read in full before the map changes, so an argument that
// cannot be iterated leaves the chart as it was.
void include_metrics(py::handle self, py::handle metrics, py::handle append) {
    py::tuple given = as_tuple(metrics);
    py::object map = kovrel::get(self, names::metrics);
    if (append.ptr() != Py_True) kovrel::call_method(map, names::clear);
    for (py::handle series : given) map[py::reinterpret_steal<py::object>(PyLong_FromVoidPtr(series.ptr()))] = series;
    mark_changed(self);
}

// A series made here without tags gets a tag list of its own.
py::object metric(py::handle self, py::handle x, py::handle y, py::handle z, py::handle label, py::handle attributes) {
    py::object tags = kovrel::left_out<metric>(attributes, "attributes") ? py::list()
                                                                          : py::reinterpret_borrow<py::object>(attributes);
    py::object series = py::reinterpret_borrow<py::object>(Metric)(py::arg("x") = x, py::arg("y") = y,
                                                                   py::arg("z") = z, py::arg("label") = label,
                                                                   py::arg("attributes") = tags);
    kovrel::get(self, names::metrics)[py::reinterpret_steal<py::object>(PyLong_FromVoidPtr(series.ptr()))] = series;
    kovrel::call_method(series, names::set_label, label);
    mark_changed(self);
    return series;
}

void set_title(py::handle self, py::handle chart_title) {
    kovrel::set(self, names::title, chart_title);
    kovrel::set(payload(self), names::title, chart_title);
    mark_changed(self);
}

void set_type(py::handle self, py::handle type) {
    kovrel::set(self, names::type, type);
    kovrel::set(payload(self), names::visual_type, type);
    mark_changed(self);
}

// attribute `name` := [min, max]; payload `name`.min, then .max
void write_bounds(py::handle self, const Name& name, py::handle min, py::handle max) {
    py::list bounds;
    bounds.append(min);
    bounds.append(max);
    kovrel::set(self, name, bounds);
    kovrel::set(kovrel::get(payload(self), name), names::min, min);
    kovrel::set(kovrel::get(payload(self), name), names::max, max);
    mark_changed(self);
}

void set_domain(py::handle self, py::handle min, py::handle max) { write_bounds(self, names::domain, min, max); }

void set_range(py::handle self, py::handle min, py::handle max) { write_bounds(self, names::range, min, max); }

// Only the value True itself empties the tags first.
void set_attribute(py::handle self, py::handle attributes, py::handle clear_attributes) {
    if (clear_attributes.ptr() == Py_True) kovrel::call_method(payload(self), names::ClearField, py::handle(names::attributes));
    for (py::handle tag : as_tuple(attributes))
        kovrel::call_method(kovrel::get(payload(self), names::attributes), names::append, tag);
    mark_changed(self);
}

// sparse True: sparse_window; sparse False: sequential_window; anything else
// (None, 0, 1) writes no window. The two share a oneof, so the last one stays.
void set_window(py::handle self, py::handle window, py::handle sparse) {
    if (sparse.ptr() == Py_True)
        kovrel::set(kovrel::get(payload(self), names::sparse_window), names::value, window);
    else if (sparse.ptr() == Py_False)
        kovrel::set(kovrel::get(payload(self), names::sequential_window), names::value, window);
    mark_changed(self);
}

// The packings go; the series stay in the map for the next update.
void clear_data(py::handle self) {
    kovrel::call_method(payload(self), names::ClearField, py::handle(names::metrics));
    kovrel::set(self, names::needs_update, Py_False);
}

}  // namespace

KOVREL_MODULE(chart, m) {
    py::module_ base = py::module_::import("kovrel.render.kobj");
    m.attr("Kobj") = base.attr("Kobj");
    m.attr("chained") = base.attr("chained");
    kovrel::import_public_names(m, "kovrel.socket");
    m.attr("Metric") = py::module_::import("kovrel.render.metric").attr("Metric");
    m.attr("series_schema") = py::module_::import("kovrel.proto.series_schema");
    Kobj = m.attr("Kobj");
    Metric = m.attr("Metric");
    Metric_Proto = m.attr("series_schema").attr("Metric_Proto");
    points_fields[0] = kovrel::field_number(Metric_Proto, "points_x");
    points_fields[1] = kovrel::field_number(Metric_Proto, "points_y");
    points_fields[2] = kovrel::field_number(Metric_Proto, "points_z");

    using kovrel::chained;
    Chart = kovrel::Class(m, "Chart", Kobj, "A chart of data series (Metric objects) in the engine.")
        .method<construct>("__init__",
                           "nsocket, title='', data_domain=[0.0, 1.0], data_range=[0.0, 1.0], visual_type='Line', "
                           "metrics=[]")
        .method<update>("update", "", chained,
                        "Sends the chart with every series packed, when the chart or a series changed.")
        .method<include_metrics>("include_metrics", "metrics, append=True", chained,
                                 "Holds the given series; append=True keeps those held before.")
        .method<metric>("metric", "x=None, y=None, z=None, label='', attributes=[]", kovrel::as_is,
                        "Makes a new series in this chart and returns it.")
        .method<set_title>("set_title", "chart_title", chained)
        .method<set_type>("set_type", "type", chained, "Visual type: \"Line\", \"Bar\", \"Pie\", \"Surface\" or \"Dial\".")
        .method<set_domain>("set_domain", "min, max", chained, "The chart's data domain (x extent).")
        .method<set_range>("set_range", "min, max", chained, "The chart's data range (y extent).")
        .method<set_attribute>("set_attribute", "attributes=[], clear_attributes=False", chained,
                               "Adds chart tags (\"wireframe\" for surfaces); clear_attributes=True first removes the old ones.")
        .method<set_window>("set_window", "window=50, sparse=False", chained,
                            "The chart's data window: a sparse window for sparse=True, a sequential one for "
                            "sparse=False; any other sparse writes none.")
        .method<clear_data>("_clear_data")
        .method<kovrel::shallow_copy>("clone", "", kovrel::as_is, "A shallow copy of the chart; nothing is sent.")
        .finish();
}
