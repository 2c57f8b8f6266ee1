// kovrel.render.spaceplot: `SpacePlot`, a 3D chart of points in the engine's
// scene, drawn as points or as a surface between them.
//
// The whole state is the `spaceplot` payload of the object's Kobj message:
// three coordinate lists, the `append` wrapper (add the points to those shown,
// or start over) and the display switches. Each point setter replaces the three
// lists; nothing is sent before `update()`.
#include "axis_rule.hpp"
#include "packed_floats.hpp"
#include "module_def.hpp"
#include "pyclass.hpp"
#include "scene.hpp"

namespace {

namespace py = pybind11;
using kovrel::Name;

// Bound when the module is imported.
py::handle Kobj;
py::handle module;  // this module, held for the life of the process

namespace names {
const Name proto("proto"), spaceplot("spaceplot"), value("value"), init("__init__"), get_type("get_type"),
    SpacePlot("SpacePlot");
const Name points_X("points_X"), points_Y("points_Y"), points_Z("points_Z"), append("append"),
    as_surface("as_surface"), wireframe("wireframe");
const Name set_3Dpoints("set_3Dpoints"), set_points("set_points");
}  // namespace names

// self.proto.spaceplot, read afresh for every write.
py::object payload(py::handle self) { return kovrel::get(kovrel::get(self, names::proto), names::spaceplot); }

py::ssize_t length(py::handle value) {
    py::ssize_t size = PyObject_Length(value.ptr());
    if (size < 0) throw py::error_already_set();
    return size;
}

// The three lists in the order X, Y, Z, then the `append` wrapper. A list
// that is refused stays as it was, and the later fields are not written.
void write_points(py::handle self, py::handle x, py::handle y, py::handle z, py::handle append) {
    kovrel::replace_floats(payload(self), "points_X", x);
    kovrel::replace_floats(payload(self), "points_Y", y);
    kovrel::replace_floats(payload(self), "points_Z", z);
    kovrel::set(kovrel::get(payload(self), names::append), names::value, append);
}

// --- the class, in the order users meet it -------------------------------------

// An array of points wins over separate lists; `y` and `z` count only when
// `x` holds values.
void construct(py::handle self, py::handle nsocket, py::handle points, py::handle x, py::handle y, py::handle z) {
    // The kind comes from the class the module holds under the name SpacePlot
    // when the object is made, not from the object's own class.
    py::object kind = kovrel::call_method(kovrel::get(module, names::SpacePlot), names::get_type);
    kovrel::get(Kobj, names::init)(self, nsocket, kind);
    if (length(points) > 0)
        kovrel::call_method(self, names::set_3Dpoints, points);
    else if (length(x) > 0)
        kovrel::call_method(self, names::set_points, x, y, z);
}

void clear_data(py::handle self) {
    kovrel::clear_fields(payload(self), {&names::points_X, &names::points_Y, &names::points_Z, &names::append});
}

void set_3Dpoints(py::handle self, py::handle points, py::handle append) {
    if (points.is_none()) return;
    kovrel::CoordinateLists lists = kovrel::split_points(points);
    write_points(self, lists.x, lists.y, lists.z, append);
}

void set_points(py::handle self, py::handle x, py::handle y, py::handle z, py::handle append) {
    write_points(self, x, y, z, append);
}

void as_surface(py::handle self, py::handle surface) { kovrel::set(payload(self), names::as_surface, surface); }

void wireframe(py::handle self, py::handle enable_wireframe) {
    kovrel::set(payload(self), names::wireframe, enable_wireframe);
}

}  // namespace

KOVREL_MODULE(spaceplot, m) {
    py::module_ base = py::module_::import("kovrel.render.kobj");
    m.attr("Kobj") = base.attr("Kobj");
    m.attr("chained") = base.attr("chained");
    Kobj = m.attr("Kobj");
    module = m.inc_ref();

    using kovrel::chained;
    kovrel::Class(m, "SpacePlot", Kobj, "A 3D chart: points in space, drawn as points or as a surface between them.")
        .method<construct>("__init__", "nsocket, points=[], x=[], y=[], z=[]")
        .method<clear_data>("_clear_data")
        .method<set_3Dpoints>("set_3Dpoints", "points=None, append=False", chained,
                              "Points from an array whose last axis holds (x, y, z), e.g. n x 3 or rows x "
                              "columns x 3, sent with y and z trading places. append=True adds them to the "
                              "points shown.")
        .method<set_points>("set_points", "x, y, z, append=False", chained,
                            "Points from three coordinate sequences; append=True adds them to the points shown.")
        .method<as_surface>("as_surface", "surface=False", chained, "Draws a surface between the points.")
        .method<wireframe>("wireframe", "enable_wireframe=True", chained, "Draws the surface as a wireframe.")
        .method<kovrel::shallow_copy>("clone", "", kovrel::as_is, "A shallow copy of the chart; nothing is sent.")
        .finish();
}
