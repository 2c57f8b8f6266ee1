// kovrel.render.legacygraph: `LegacyGraph`, a single-series graph drawn by the
// engine as a line, as bars or as a heightmap.
//
// The whole state is the `legacygraph` payload of the object's Kobj message:
// one list of values and the display switches. Setters write the payload in
// place, unconverted, and return the graph; the base's `update()` sends it.
#include "module_def.hpp"
#include "packed_floats.hpp"
#include "scene.hpp"

namespace {

namespace py = pybind11;
using kovrel::Name;
using namespace kovrel::scene;  // Field, Write and the row flags

kovrel::Kept LegacyGraph;  // bound when the module is imported

namespace names {
const Name legacygraph("legacygraph"), points("points"), append("append"), color("color"), x("x"), y("y"),
    z("z"), labels_with_indices("labels_with_indices"), domain("domain"), range("range"), heightmap("heightmap"),
    heightmap_width("heightmap_width"), heightmap_length("heightmap_length");
}  // namespace names

// self.proto.legacygraph, read afresh for every write.
py::object payload(py::handle self) { return kovrel::scene::payload(self, names::legacygraph); }

void write(py::handle self, const Name& field, py::handle value) { kovrel::set(payload(self), field, value); }

// --- the payload, one row per field; `_clear_data` clears the points, `append`,
// the colour and smoothing, the other switches stay --------------------------------

const Field fields[] = {
    // field, flags, setter, parameter, attribute, write, transform, help text
    {"points", cleared},  // points()
    {"append", cleared},  // points()
    {"color", cleared},   // color()
    {"compress", kept, "compress", "compress=True", nullptr, Write::plain, nullptr,
     "Keeps the points within a fixed span along X."},
    {"labels_with_indices", kept},  // set_labels_with_indices()
    {"domain", kept},               // dimensions()
    {"range", kept},                // dimensions()
    {"smooth", cleared, "smooth", "smooth=True", nullptr, Write::plain, nullptr, "Joins the points by a spline."},
    {"bar_graph", kept, "as_bar_graph", "enable_as_bar_graph=True", nullptr, Write::plain, nullptr,
     "Draws the points as bars."},
    {"color_floor", kept, "color_floor", "enable_color_floor=True", nullptr, Write::plain, nullptr,
     "Colours each whole bar after its value."},
    {"add_border", kept, "add_border", "enable_border=True", nullptr, Write::plain, nullptr,
     "A border around the graph."},
    {"filled", kept, "filled", "enable_filled=True", nullptr, Write::plain, nullptr,
     "Fills the space under the line with a gradient."},
    {"heightmap", kept},         // heightmap()
    {"heightmap_width", kept},   // heightmap()
    {"heightmap_length", kept},  // heightmap()
    {"wireframe", kept, "wireframe", "wireframe=True", nullptr, Write::plain, nullptr,
     "Draws the heightmap as a wireframe."},
};

// --- the odd methods, in the order users meet them ----------------------------------

// `data_domain` and `data_range` are taken and not used: `dimensions` sets them.
void construct(py::handle self, py::handle nsocket, py::handle points, py::handle, py::handle) {
    kovrel::scene::init_base(self, nsocket, LegacyGraph);
    kovrel::call_method(self, names::points, points);
}

// None writes nothing; anything else replaces the whole list (a refused value
// leaves it as it was, and no `append` is written).
void points(py::handle self, py::handle points, py::handle append) {
    if (points.is_none()) return;
    kovrel::replace_floats(payload(self), names::points, points);
    kovrel::scene::note_written(self, names::legacygraph.ptr(), names::points.ptr());  // written whole
    kovrel::scene::set_wrapped(payload(self), names::append, append);
}

void color(py::handle self, py::handle r, py::handle g, py::handle b) {
    py::object colour = kovrel::get(payload(self), names::color);
    kovrel::set(colour, names::x, r);
    kovrel::set(colour, names::y, g);
    kovrel::set(colour, names::z, b);
}

// Entry by entry, in the mapping's order, merged into those set before.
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

// The flag always; the sizes only when both are given (true values), so that
// a call without sizes keeps those set before. While both are 0 the engine
// takes the square root of the number of points for either side.
void heightmap(py::handle self, py::handle width, py::handle length, py::handle heightmap) {
    write(self, names::heightmap, heightmap);
    if (!kovrel::truth(length) || !kovrel::truth(width)) return;
    write(self, names::heightmap_width, width);
    write(self, names::heightmap_length, length);
}

}  // namespace

KOVREL_MODULE(legacygraph, m) {
    kovrel::scene::import_base(m);
    kovrel::import_public_names(m, "kovrel.socket");
    kovrel::check_packing(kovrel::import_from("kovrel.proto.legacygraph_schema", "LegacyGraph"), names::points);

    using kovrel::chained;
    LegacyGraph = kovrel::scene::Class(m, "LegacyGraph", "legacygraph",
                                       "A single-series graph drawn as a line, as bars or as a heightmap.")
        .method<construct>("__init__", "nsocket, points=None, data_domain=1.0, data_range=1.0")
        .fields<fields>()
        .clear_data()
        .method<points>("points", "points=None, append=False", chained,
                        "The values plotted, replacing those set before; append=True asks the engine to add "
                        "them to the points it shows.")
        .method<color>("color", "r=0.0, g=0.0, b=0.0", chained, "Colour of the data, components in [0, 1].")
        .setters({"compress"})
        .method<set_labels_with_indices>("set_labels_with_indices", "labels_with_indices_dict=None", chained,
                                         "Labels shown beside points of a bar graph: {label: point index}, merged "
                                         "into those set before.")
        .method<dimensions>("dimensions", "data_domain, data_range", chained, "The graph's data domain and range.")
        .setters({"smooth", "as_bar_graph", "color_floor", "add_border", "filled"})
        .method<heightmap>("heightmap", "width, length, heightmap=True", chained,
                           "Draws the values as a heightmap over a width x length plane; sizes 0 or None keep "
                           "those set before.")
        .setters({"wireframe"})
        .method<kovrel::shallow_copy>("clone", "", kovrel::as_is, "A shallow copy of the graph; nothing is sent.")
        .finish();
}
