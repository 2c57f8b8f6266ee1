// kovrel.render.metric: one data series of a chart.
//
// A `Metric` is a plain object, no scene object: it keeps its coordinate
// lists, label, tags and colour in attributes, and the `Chart` that holds it
// packs them into its payload on update. Every setter marks the series
// changed (`_needs_update`); only a chart that packs the series clears it.
#include "axis_rule.hpp"
#include "left_out.hpp"
#include "module_def.hpp"
#include "scene.hpp"

namespace {

namespace py = pybind11;
using kovrel::Name;
using kovrel::scene::mark_changed;

namespace names {
const Name points_X("points_X"), points_Y("points_Y"), points_Z("points_Z"), label("label"),
    attributes("attributes"), has_color("has_color"), r("r"), g("g"), b("b"), append("append");
// the series' own operations, called through the object so that overrides run
const Name init_values("init_values"), set_values("set_values"), set_color("set_color");
}  // namespace names

const Name* const coordinates[] = {&names::points_X, &names::points_Y, &names::points_Z};

void init_values(py::handle self) {
    for (const Name* coordinate : coordinates) kovrel::set(self, *coordinate, py::list());
    mark_changed(self);
}

// The series keeps the caller's objects themselves, so a caller's list grows
// with `append_values`.
void set_values(py::handle self, py::handle x, py::handle y, py::handle z) {
    py::handle values[] = {x, y, z};
    for (int i = 0; i < 3; ++i)
        if (!values[i].is_none()) kovrel::set(self, *coordinates[i], values[i]);
    mark_changed(self);
}

void set_3Dpoints(py::handle self, py::handle points) {
    if (!points.is_none()) {
        kovrel::CoordinateLists lists = kovrel::split_points(points);
        kovrel::set(self, names::points_X, lists.x);
        kovrel::set(self, names::points_Y, lists.y);
        kovrel::set(self, names::points_Z, lists.z);
    }
    mark_changed(self);
}

// Each coordinate given is joined to the held values as sequences are, never
// added element by element (what `+=` does where either side is a NumPy
// array): a held list is extended in place with any iterable, and a held tuple
// refuses a list. Anything else held, an array among them, gives way to a new
// list of its elements followed by the values.
void append_values(py::handle self, py::handle x, py::handle y, py::handle z) {
    py::handle values[] = {x, y, z};
    for (int i = 0; i < 3; ++i) {
        if (values[i].is_none()) continue;
        py::object held = kovrel::get(self, *coordinates[i]);
        if (!PyList_Check(held.ptr()) && !PyTuple_Check(held.ptr()))
            held = kovrel::steal(PySequence_List(held.ptr()));
        kovrel::set(self, *coordinates[i], kovrel::steal(PySequence_InPlaceConcat(held.ptr(), values[i].ptr())));
    }
    mark_changed(self);
}

void set_label(py::handle self, py::handle label) {
    kovrel::set(self, names::label, label);
    mark_changed(self);
}

// Only the value True itself resets the tags. The argument is read in full
// before the first tag is added, so the series' own list (or another series'
// list that is the same object) can be given without the walk going on forever.
void set_attribute(py::handle self, py::handle attributes, py::handle clear_attributes) {
    if (clear_attributes.ptr() == Py_True) kovrel::set(self, names::attributes, py::list());
    py::object tags = kovrel::steal(PySequence_Tuple(attributes.ptr()));
    for (py::handle tag : tags) kovrel::call_method(kovrel::get(self, names::attributes), names::append, tag);
    mark_changed(self);
}

// No component at all means "no colour of its own": the engine picks one, and
// the last components stay for a later colour.
void set_color(py::handle self, py::handle r, py::handle g, py::handle b) {
    if (r.is_none() && g.is_none() && b.is_none()) {
        kovrel::set(self, names::has_color, Py_False);
    } else {
        py::object zero = py::float_(0.0);
        kovrel::set(self, names::r, r.is_none() ? zero : r);
        kovrel::set(self, names::g, g.is_none() ? zero : g);
        kovrel::set(self, names::b, b.is_none() ? zero : b);
        kovrel::set(self, names::has_color, Py_True);
    }
    mark_changed(self);
}

// Each series made without tags gets a list of its own; a list the caller
// hands in is kept by reference.
void init(py::handle self, py::handle x, py::handle y, py::handle z, py::handle label, py::handle attributes) {
    kovrel::set(self, names::label, label);
    kovrel::set(self, names::attributes, kovrel::left_out<init>(attributes, "attributes") ? py::list() : attributes);
    mark_changed(self);
    kovrel::call_method(self, names::init_values);
    kovrel::call_method(self, names::set_values, x, y, z);
    kovrel::call_method(self, names::set_color);
}

}  // namespace

KOVREL_MODULE(metric, m) {
    m.doc() = "One data series of a chart: coordinate lists, label, tags and colour.";

    kovrel::Class(m, "Metric", reinterpret_cast<PyObject*>(&PyBaseObject_Type),
                  "One data series of a chart. Setters return the series and mark it changed;\n"
                  "the Chart that holds it packs it on update.")
        .method<init>("__init__", "x=None, y=None, z=None, label='', attributes=[]")
        .method<init_values>("init_values", "", kovrel::chained, "Starts the three coordinate lists anew, empty.")
        .method<set_values>("set_values", "x=None, y=None, z=None", kovrel::chained,
                            "Replaces each coordinate list given (the object itself is kept).")
        .method<set_3Dpoints>("set_3Dpoints", "points", kovrel::chained,
                              "Takes the coordinate lists from an array whose last axis holds (x, y, z).")
        .method<append_values>("append_values", "x=None, y=None, z=None", kovrel::chained,
                               "Extends each coordinate list given with the new values.")
        .method<set_label>("set_label", "label", kovrel::chained)
        .method<set_attribute>("set_attribute", "attributes=[], clear_attributes=False", kovrel::chained,
                               "Adds display tags (\"points\", \"linked\", \"smooth\", \"filled\"); "
                               "clear_attributes=True first removes the old ones.")
        .method<set_color>("set_color", "r=None, g=None, b=None", kovrel::chained,
                           "Gives the series a colour of its own; no component lets the engine pick one.")
        .finish();
}
