// kovrel.render.chart: `Chart`, a chart of data series in the engine.
//
// A chart keeps its own settings (title, visual type, domain, range, tags,
// window) in the `chart` payload of its Kobj message and holds `Metric` series
// by object identity in its metric map. Every setter marks the chart changed.
// `update()` sends only when the chart or one of its series changed; it then
// packs every series into a new `Metric_Proto` of the payload, all or none,
// and hands the message to the base.
//
// Placement (send_to, position) and a new unique name are envelope writes of
// the base; the chart's own versions call the base's and then mark the chart
// changed, so that its next update() sends them.
//
// Packing is the bulk work: a series of 100,000 points is 300,000 floats. The
// point lists are turned into packed float32 bytes here and each series is
// merged into the payload in one parse, which gives the very message that
// appending the numbers one by one gives (see bench/bench_chart_update.py).
#include "left_out.hpp"
#include "module_def.hpp"
#include "packed_floats.hpp"
#include "scene.hpp"

#include <string>
#include <vector>

namespace {

namespace py = pybind11;
using kovrel::Name;
using namespace kovrel::scene;  // Field, Write and the row flags

// Bound when the module is imported.
kovrel::Kept Chart, Metric, Metric_Proto;
int points_fields[3];  // Metric_Proto.points_x, _y, _z

namespace names {
const Name chart("chart"), metrics("metrics"), values("values"), clear("clear");
// payload fields written by hand
const Name domain("domain"), range("range"), min("min"), max("max"), attributes("attributes"),
    sequential_window("sequential_window"), sparse_window("sparse_window"), append("append");
// the chart's own operations, called through the object so that overrides run
const Name set_title("set_title"), include_metrics("include_metrics"), set_type("set_type"),
    set_domain("set_domain"), set_range("set_range");
// the base's envelope setters, run through the base class
const Name send_to("send_to"), position("position"), set_random_unique_name("set_random_unique_name");
// a series and its packed message
const Name points_X("points_X"), points_Y("points_Y"), points_Z("points_Z"), points_x("points_x"),
    points_y("points_y"), points_z("points_z"), label("label"), set_label("set_label"), has_color("has_color"),
    r("r"), g("g"), b("b"), color("color"), vector("vector"), random_color("random_color"), x("x"), y("y"), z("z"),
    extend("extend"), add("add"), SerializeToString("SerializeToString");
}  // namespace names

// A series' point lists, in the order they are read, and the packed fields
// they become.
const Name* const series_points[] = {&names::points_X, &names::points_Y, &names::points_Z};
const Name* const packed_points[] = {&names::points_x, &names::points_y, &names::points_z};

// self.proto.chart, read afresh for every write.
py::object payload(py::handle self) { return kovrel::scene::payload(self, names::chart); }

py::tuple as_tuple(py::handle iterable) {
    return py::reinterpret_borrow<py::tuple>(kovrel::steal(PySequence_Tuple(iterable.ptr())));
}

// The metric map's key for a series: its identity.
py::object key(py::handle series) { return kovrel::steal(PyLong_FromVoidPtr(series.ptr())); }

// --- the payload, one row per field; `_clear_data` clears the packings --------------

const Field fields[] = {
    // field, flags, setter, parameter, attribute, write, transform, help text
    {"title", kept, "set_title", "chart_title", "title", Write::plain},
    {"visual_type", kept, "set_type", "type", "type", Write::plain, nullptr,
     "Visual type: \"Line\", \"Bar\", \"Pie\", \"Surface\" or \"Dial\"."},
    {"domain", kept},             // set_domain
    {"range", kept},              // set_range
    {"attributes", kept},         // set_attribute
    {"sequential_window", kept},  // set_window
    {"sparse_window", kept},      // set_window
    {"metrics", cleared},   // update: the series, packed
};

// --- packing the series -------------------------------------------------------------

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

// One series as the wire form of a Metric_Proto, ready to merge into an
// element of Chart.metrics: the point lists packed here, then the fields that
// the message library serialised (label, tags, colour, and any point list that
// it took itself). Reads the series in the order points X, Y, Z, tags, label,
// colour; the library refuses what a Metric_Proto cannot hold.
py::bytes pack_series(py::handle series) {
    kovrel::ByteBuffer packed;
    py::object message = Metric_Proto();
    for (int i = 0; i < 3; ++i) {
        py::object values = kovrel::get(series, *series_points[i]);
        if (!kovrel::append_packed(packed, points_fields[i], values))
            kovrel::call_method(kovrel::get(message, *packed_points[i]), names::extend, values);
    }
    kovrel::call_method(kovrel::get(message, names::attributes), names::extend, kovrel::get(series, names::attributes));
    kovrel::set(message, names::label, kovrel::get(series, names::label));
    write_color(message, series);
    py::bytes rest = kovrel::call_method(message, names::SerializeToString);
    packed.append(PyBytes_AS_STRING(rest.ptr()), static_cast<std::size_t>(PyBytes_GET_SIZE(rest.ptr())));
    return packed.take();
}

// del sequence[start:stop]
void drop(py::handle sequence, py::ssize_t start, py::ssize_t stop) {
    if (PySequence_DelSlice(sequence.ptr(), start, stop) < 0) throw py::error_already_set();
}

// --- the odd methods, in the order users meet them ----------------------------------

void construct(py::handle self, py::handle nsocket, py::handle title, py::handle data_domain,
               py::handle data_range, py::handle visual_type, py::handle metrics) {
    kovrel::scene::init_base(self, nsocket, Chart);
    kovrel::set(self, names::metrics, py::dict());
    kovrel::call_method(self, names::set_title, title);
    kovrel::call_method(self, names::include_metrics, metrics);
    kovrel::call_method(self, names::set_type, visual_type);
    kovrel::call_method(self, names::set_domain, data_domain[py::int_(0)], data_domain[py::int_(1)]);
    kovrel::call_method(self, names::set_range, data_range[py::int_(0)], data_range[py::int_(1)]);
}

// Whether the chart holds other series than `held`, in another order: a
// series included or left out on another thread while an update ran.
bool holds_others(py::handle self, const py::tuple& held) {
    py::tuple now = as_tuple(kovrel::call_method(kovrel::get(self, names::metrics), names::values));
    if (now.size() != held.size()) return true;
    for (std::size_t i = 0; i < now.size(); ++i)
        if (!now[i].is(held[i])) return true;
    return false;
}

// Sends only when the chart or one of its series changed. The series are
// packed into bytes of the call's own first; only when every one has packed
// do they join the payload, each merged into an element of its own, and go
// out through the base's update. The series are marked unchanged before the
// send, as the base clears the chart's own mark before it: a change made while
// the message travels (on another thread) stays marked for the next update,
// and so does a series included or left out after the series were read, whose
// mark the base's clearing would otherwise take. A failure leaves payload,
// marks and memory as they were: the packings come out again, the chart and
// the series that were marked changed are marked again, and the message is
// moved into a fresh one, which lets go of what the packings took. The next
// update sends the change once, in full. Updates of one chart run one at a
// time, from packing to the send's end (the base's update joins this one's
// turn), so two threads never pack into one message.
void update(py::handle self) {
    kovrel::scene::UpdateTurn turn(self);
    py::tuple held = as_tuple(kovrel::call_method(kovrel::get(self, names::metrics), names::values));
    bool needs = kovrel::scene::changed(self);
    for (std::size_t i = 0; i < held.size() && !needs; ++i) needs = kovrel::scene::changed(held[i]);
    if (!needs) return;

    std::vector<py::bytes> packed;
    packed.reserve(held.size());
    for (py::handle series : held) packed.push_back(pack_series(series));

    const bool chart_changed = kovrel::scene::changed(self);
    std::vector<py::handle> unmarked;  // the series this update marks unchanged
    py::ssize_t before = py::len(kovrel::get(payload(self), names::metrics));
    try {
        for (const py::bytes& series : packed)
            kovrel::merge_from(kovrel::call_method(kovrel::get(payload(self), names::metrics), names::add), series);
        for (py::handle series : held) {
            if (!kovrel::scene::changed(series)) continue;
            kovrel::scene::mark_unchanged(series);
            unmarked.push_back(series);
        }
        kovrel::scene::send_in_turn(self);
    } catch (kovrel::ThreadEnd&) {
        throw;
    } catch (...) {
        drop(kovrel::get(payload(self), names::metrics), before, before + static_cast<py::ssize_t>(packed.size()));
        if (chart_changed || holds_others(self, held)) kovrel::scene::mark_changed(self);
        for (py::handle series : unmarked) kovrel::scene::mark_changed(series);
        kovrel::scene::compact(self);
        throw;
    }
    if (holds_others(self, held)) kovrel::scene::mark_changed(self);
}

// The argument is read in full before the map changes, so an argument that
// cannot be iterated leaves the chart as it was.
void include_metrics(py::handle self, py::handle metrics, py::handle append) {
    py::tuple given = as_tuple(metrics);
    py::object map = kovrel::get(self, names::metrics);
    if (append.ptr() != Py_True) kovrel::call_method(map, names::clear);
    for (py::handle series : given) map[key(series)] = series;
    kovrel::scene::mark_changed(self);
}

// A series made here without tags gets a tag list of its own.
py::object metric(py::handle self, py::handle x, py::handle y, py::handle z, py::handle label, py::handle attributes) {
    py::object tags = kovrel::left_out<metric>(attributes, "attributes") ? py::list()
                                                                          : py::reinterpret_borrow<py::object>(attributes);
    py::object series = Metric(py::arg("x") = x, py::arg("y") = y, py::arg("z") = z, py::arg("label") = label,
                               py::arg("attributes") = tags);
    kovrel::get(self, names::metrics)[key(series)] = series;
    kovrel::call_method(series, names::set_label, label);
    kovrel::scene::mark_changed(self);
    return series;
}

// attribute `name` := [min, max]; payload `name`.min, then .max
void write_bounds(py::handle self, const Name& name, py::handle min, py::handle max) {
    py::list bounds;
    bounds.append(min);
    bounds.append(max);
    kovrel::set(self, name, bounds);
    kovrel::set(kovrel::get(payload(self), name), names::min, min);
    kovrel::set(kovrel::get(payload(self), name), names::max, max);
    kovrel::scene::mark_changed(self);
}

void set_domain(py::handle self, py::handle min, py::handle max) { write_bounds(self, names::domain, min, max); }

void set_range(py::handle self, py::handle min, py::handle max) { write_bounds(self, names::range, min, max); }

// Only the value True itself empties the tags first.
void set_attribute(py::handle self, py::handle attributes, py::handle clear_attributes) {
    if (clear_attributes.ptr() == Py_True) kovrel::clear_fields(payload(self), {&names::attributes});
    for (py::handle tag : as_tuple(attributes))
        kovrel::call_method(kovrel::get(payload(self), names::attributes), names::append, tag);
    kovrel::scene::mark_changed(self);
}

// sparse True: sparse_window; sparse False: sequential_window; anything else
// (None, 0, 1) writes no window. The two share a oneof, so the last one stays;
// a refused window leaves the one written before.
void set_window(py::handle self, py::handle window, py::handle sparse) {
    if (sparse.ptr() == Py_True)
        kovrel::scene::set_wrapped(payload(self), names::sparse_window, window);
    else if (sparse.ptr() == Py_False)
        kovrel::scene::set_wrapped(payload(self), names::sequential_window, window);
    kovrel::scene::mark_changed(self);
}

// --- the base's envelope setters: the base writes, then the chart is marked changed --

// A setter that the base refuses leaves the chart's mark as it was.
py::object send_to(py::handle self, py::handle panel) {
    py::object result = kovrel::call_method(kovrel::scene::base(), names::send_to, self, panel);
    kovrel::scene::mark_changed(self);
    return result;
}

py::object position(py::handle self, py::handle x, py::handle y, py::handle z) {
    py::object result = kovrel::call_method(kovrel::scene::base(), names::position, self, x, y, z);
    kovrel::scene::mark_changed(self);
    return result;
}

py::object set_random_unique_name(py::handle self) {
    py::object result = kovrel::call_method(kovrel::scene::base(), names::set_random_unique_name, self);
    kovrel::scene::mark_changed(self);
    return result;
}

// The help text of the base's method `name`, as the base words it.
std::string base_help(const Name& name) {
    py::object doc = kovrel::get(kovrel::scene::base(), name).attr("__doc__");
    return doc.is_none() ? std::string() : std::string(py::str(doc));
}

}  // namespace

KOVREL_MODULE(chart, m) {
    kovrel::scene::import_base(m);
    kovrel::import_public_names(m, "kovrel.socket");
    Metric = kovrel::import_from("kovrel.render.metric", "Metric");
    m.attr("Metric") = py::handle(Metric);
    m.attr("series_schema") = py::module_::import("kovrel.proto.series_schema");
    Metric_Proto = kovrel::import_from("kovrel.proto.series_schema", "Metric_Proto");
    for (int i = 0; i < 3; ++i) points_fields[i] = kovrel::field_number(Metric_Proto, *packed_points[i]);
    kovrel::check_packing(Metric_Proto, names::points_x);

    using kovrel::chained;
    Chart = kovrel::scene::Class(m, "Chart", "chart", "A chart of data series (Metric objects) in the engine.")
        .method<construct>("__init__",
                           "nsocket, title='', data_domain=[0.0, 1.0], data_range=[0.0, 1.0], visual_type='Line', "
                           "metrics=[]")
        .method<update>("update", "", chained,
                        "Sends the chart with every series packed, when the chart or a series changed. Threads "
                        "may share the chart: its updates run one at a time, and what another thread writes "
                        "meanwhile goes with this update or the next. A failed update raises and keeps the "
                        "change for the next update. An update begun inside another update or exchange of its "
                        "thread (from a signal handler, or from code that an update runs) never waits for a "
                        "turn: it is refused at once with EngineError when the object is in an update already.")
        .method<include_metrics>("include_metrics", "metrics, append=True", chained,
                                 "Holds the given series; append=True keeps those held before.")
        .method<metric>("metric", "x=None, y=None, z=None, label='', attributes=[]", kovrel::as_is,
                        "Makes a new series in this chart and returns it.")
        .tracks_changes()
        .fields<fields>()
        .setters({"set_title", "set_type"})
        .method<set_domain>("set_domain", "min, max", chained, "The chart's data domain (x extent).")
        .method<set_range>("set_range", "min, max", chained, "The chart's data range (y extent).")
        .method<set_attribute>("set_attribute", "attributes=[], clear_attributes=False", chained,
                               "Adds chart tags (\"wireframe\" for surfaces); clear_attributes=True first removes the old ones.")
        .method<set_window>("set_window", "window=50, sparse=False", chained,
                            "The chart's data window: a sparse window for sparse=True, a sequential one for "
                            "sparse=False; any other sparse writes none.")
        .clear_data()
        .method<kovrel::shallow_copy>("clone", "", kovrel::as_is, "A shallow copy of the chart; nothing is sent.")
        .method<send_to>("send_to", "panel", kovrel::as_is, base_help(names::send_to).c_str())
        .method<position>("position", "x=0.0, y=0.0, z=0.0", kovrel::as_is, base_help(names::position).c_str())
        .method<set_random_unique_name>("set_random_unique_name", "", kovrel::as_is,
                                        base_help(names::set_random_unique_name).c_str())
        .finish();
}
