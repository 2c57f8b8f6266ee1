// kovrel.render.spaceplot: `SpacePlot`, a 3D chart of points in the engine's
// scene, drawn as points or as a surface between them.
//
// The whole state is the `spaceplot` payload of the object's Kobj message:
// three coordinate lists, the `append` wrapper (add the points to those shown,
// or start over) and the display switches. Each point setter replaces the three
// lists; nothing is sent before `update()`.
#include "axis_rule.hpp"
#include "module_def.hpp"
#include "packed_floats.hpp"
#include "scene.hpp"

namespace {

namespace py = pybind11;
using kovrel::Name;
using namespace kovrel::scene;  // Field, Write and the row flags

kovrel::Kept module_dict;  // this module's namespace, bound when it is imported

namespace names {
const Name spaceplot("spaceplot"), SpacePlot("SpacePlot"), points_X("points_X"), points_Y("points_Y"),
    points_Z("points_Z"), append("append");
// the plot's own operations, called through the object so that overrides run
const Name set_3Dpoints("set_3Dpoints"), set_points("set_points");
}  // namespace names

// self.proto.spaceplot, read afresh for every write.
py::object payload(py::handle self) { return kovrel::scene::payload(self, names::spaceplot); }

py::ssize_t length(py::handle value) {
    py::ssize_t size = PyObject_Length(value.ptr());
    if (size < 0) throw py::error_already_set();
    return size;
}

// --- the payload, one row per field; `_clear_data` clears the points and `append` ---

const Field fields[] = {
    // field, flags, setter, parameter, attribute, write, transform, help text
    {"points_X", cleared},  // set_points, set_3Dpoints
    {"points_Y", cleared},
    {"points_Z", cleared},
    {"append", cleared},
    {"scale", kept},  // no method writes it
    {"as_surface", kept, "as_surface", "surface=False", nullptr, Write::plain, nullptr,
     "Draws a surface between the points."},
    {"wireframe", kept, "wireframe", "enable_wireframe=True", nullptr, Write::plain, nullptr,
     "Draws the surface as a wireframe."},
};

// The three lists in the order X, Y, Z, then the `append` wrapper. A list
// that is refused stays as it was, and the later fields are not written.
// Each list is written whole (see kovrel::scene::note_written).
void write_points(py::handle self, py::handle x, py::handle y, py::handle z, py::handle append) {
    auto write = [&](const Name& list, py::handle values) {
        kovrel::replace_floats(payload(self), list, values);
        kovrel::scene::note_written(self, names::spaceplot.ptr(), list.ptr());
    };
    write(names::points_X, x);
    write(names::points_Y, y);
    write(names::points_Z, z);
    kovrel::scene::set_wrapped(payload(self), names::append, append);
}

// --- the odd methods, in the order users meet them ----------------------------------

// An array of points wins over separate lists; `y` and `z` count only when
// `x` holds values. The kind comes from the class the module holds under the
// name SpacePlot when the object is made, not from the object's own class.
void construct(py::handle self, py::handle nsocket, py::handle points, py::handle x, py::handle y, py::handle z) {
    kovrel::scene::init_base(self, nsocket, kovrel::module_global(module_dict, names::SpacePlot));
    if (length(points) > 0)
        kovrel::call_method(self, names::set_3Dpoints, points);
    else if (length(x) > 0)
        kovrel::call_method(self, names::set_points, x, y, z);
}

void set_3Dpoints(py::handle self, py::handle points, py::handle append) {
    if (points.is_none()) return;
    kovrel::CoordinateLists lists = kovrel::split_points(points);
    write_points(self, lists.x, lists.y, lists.z, append);
}

void set_points(py::handle self, py::handle x, py::handle y, py::handle z, py::handle append) {
    write_points(self, x, y, z, append);
}

}  // namespace

KOVREL_MODULE(spaceplot, m) {
    kovrel::scene::import_base(m);
    module_dict = py::reinterpret_borrow<py::object>(m.attr("__dict__"));
    kovrel::check_packing(kovrel::import_from("kovrel.proto.spaceplot_schema", "SpacePlot"), names::points_X);

    using kovrel::chained;
    kovrel::scene::Class(m, "SpacePlot", "spaceplot",
                         "A 3D chart: points in space, drawn as points or as a surface between them.")
        .method<construct>("__init__", "nsocket, points=[], x=[], y=[], z=[]")
        .fields<fields>()
        .clear_data()
        .method<set_3Dpoints>("set_3Dpoints", "points=None, append=False", chained,
                              "Points from an array whose last axis holds (x, y, z), e.g. n x 3 or rows x "
                              "columns x 3, sent with y and z trading places. append=True adds them to the "
                              "points shown.")
        .method<set_points>("set_points", "x, y, z, append=False", chained,
                            "Points from three coordinate sequences; append=True adds them to the points shown.")
        .setters({"as_surface", "wireframe"})
        .method<kovrel::shallow_copy>("clone", "", kovrel::as_is, "A shallow copy of the chart; nothing is sent.")
        .finish();
}
