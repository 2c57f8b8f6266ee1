// kovrel.render.legacygraph: `LegacyGraph`, a single-series graph drawn by the
// engine as a line, as bars or as a heightmap.
//
// The whole state is the `legacygraph` payload of the object's Kobj message:
// one list of values and the display switches. Setters write the payload in
// place, unconverted, and return the graph; the base's `update()` sends it.
#include "packed_floats.hpp"
#include "module_def.hpp"
#include "pyclass.hpp"
#include "scene.hpp"

namespace {

namespace py = pybind11;
using kovrel::Name;

// Bound when the module is imported.
py::handle Kobj;
py::handle LegacyGraph;

namespace names {
const Name proto("proto"), legacygraph("legacygraph"), value("value"), init("__init__"), get_type("get_type");
// payload fields
const Name points("points"), append("append"), color("color"), smooth("smooth"), bar_graph("bar_graph"),
    color_floor("color_floor"), add_border("add_border"), filled("filled"), heightmap("heightmap"),
    domain("domain"), range("range"), heightmap_width("heightmap_width"), heightmap_length("heightmap_length"),
    compress("compress"), labels_with_indices("labels_with_indices"), wireframe("wireframe"), x("x"), y("y"),
    z("z");
}  // namespace names

// self.proto.legacygraph, read afresh for every write.
py::object payload(py::handle self) { return kovrel::get(kovrel::get(self, names::proto), names::legacygraph); }

void write(py::handle self, const Name& field, py::handle value) { kovrel::set(payload(self), field, value); }

// --- the class, in the order users meet it -------------------------------------

// `data_domain` and `data_range` are taken and not used: `dimensions` sets them.
void construct(py::handle self, py::handle nsocket, py::handle points, py::handle, py::handle) {
    // The kind comes from LegacyGraph itself, also for an object of a subclass.
    kovrel::get(Kobj, names::init)(self, nsocket, kovrel::call_method(LegacyGraph, names::get_type));
    kovrel::call_method(self, names::points, points);
}

void clear_data(py::handle self) {
    kovrel::clear_fields(payload(self), {&names::points, &names::append, &names::color, &names::smooth});
}

// None writes nothing; anything else replaces the whole list (a refused value
// leaves it as it was, and no `append` is written).
void points(py::handle self, py::handle points, py::handle append) {
    if (points.is_none()) return;
    kovrel::replace_floats(payload(self), "points", points);
    kovrel::set(kovrel::get(payload(self), names::append), names::value, append);
}

void color(py::handle self, py::handle r, py::handle g, py::handle b) {
    py::object colour = kovrel::get(payload(self), names::color);
    kovrel::set(colour, names::x, r);
    kovrel::set(colour, names::y, g);
    kovrel::set(colour, names::z, b);
}

void compress(py::handle self, py::handle compress) { write(self, names::compress, compress); }

void set_labels_with_indices(py::handle self, py::handle labels_with_indices_dict) {
    for (py::handle label : py::iter(labels_with_indices_dict)) {
        py::object index = labels_with_indices_dict[label];
        kovrel::get(payload(self), names::labels_with_indices)[label] = index;
    }
}

void dimensions(py::handle self, py::handle data_domain, py::handle data_range) {
    write(self, names::domain, data_domain);
    write(self, names::range, data_range);
}

void smooth(py::handle self, py::handle smooth) { write(self, names::smooth, smooth); }

void as_bar_graph(py::handle self, py::handle enable) { write(self, names::bar_graph, enable); }

void color_floor(py::handle self, py::handle enable) { write(self, names::color_floor, enable); }

void add_border(py::handle self, py::handle enable) { write(self, names::add_border, enable); }

void filled(py::handle self, py::handle enable) { write(self, names::filled, enable); }

// The flag always; the sizes only when both are given (true values), so that
// a call without sizes keeps those set before. While both are 0 the engine
// takes the square root of the number of points for either side.
void heightmap(py::handle self, py::handle width, py::handle length, py::handle heightmap) {
    write(self, names::heightmap, heightmap);
    if (!kovrel::truth(length) || !kovrel::truth(width)) return;
    write(self, names::heightmap_width, width);
    write(self, names::heightmap_length, length);
}

void wireframe(py::handle self, py::handle wireframe) { write(self, names::wireframe, wireframe); }

}  // namespace

KOVREL_MODULE(legacygraph, m) {
    py::module_ base = py::module_::import("kovrel.render.kobj");
    m.attr("Kobj") = base.attr("Kobj");
    m.attr("chained") = base.attr("chained");
    kovrel::import_public_names(m, "kovrel.socket");
    Kobj = m.attr("Kobj");

    using kovrel::chained;
    LegacyGraph = kovrel::Class(m, "LegacyGraph", Kobj,
                                "A single-series graph drawn as a line, as bars or as a heightmap.")
        .method<construct>("__init__", "nsocket, points=None, data_domain=1.0, data_range=1.0")
        .method<clear_data>("_clear_data")
        .method<points>("points", "points=None, append=False", chained,
                        "The values plotted, replacing those set before; append=True asks the engine to add "
                        "them to the points it shows.")
        .method<color>("color", "r=0.0, g=0.0, b=0.0", chained, "Colour of the data, components in [0, 1].")
        .method<compress>("compress", "compress=True", chained, "Keeps the points within a fixed span along X.")
        .method<set_labels_with_indices>("set_labels_with_indices", "labels_with_indices_dict=None", chained,
                                         "Labels shown beside points of a bar graph: {label: point index}, merged "
                                         "into those set before.")
        .method<dimensions>("dimensions", "data_domain, data_range", chained, "The graph's data domain and range.")
        .method<smooth>("smooth", "smooth=True", chained, "Joins the points by a spline.")
        .method<as_bar_graph>("as_bar_graph", "enable_as_bar_graph=True", chained, "Draws the points as bars.")
        .method<color_floor>("color_floor", "enable_color_floor=True", chained,
                             "Colours each whole bar after its value.")
        .method<add_border>("add_border", "enable_border=True", chained, "A border around the graph.")
        .method<filled>("filled", "enable_filled=True", chained, "Fills the space under the line with a gradient.")
        .method<heightmap>("heightmap", "width, length, heightmap=True", chained,
                           "Draws the values as a heightmap over a width x length plane; sizes 0 or None keep "
                           "those set before.")
        .method<wireframe>("wireframe", "wireframe=True", chained, "Draws the heightmap as a wireframe.")
        .method<kovrel::shallow_copy>("clone", "", kovrel::as_is, "A shallow copy of the graph; nothing is sent.")
        .finish();
}
