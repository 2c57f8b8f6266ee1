// kovrel.render.swarm: `Swarm`, one point cloud in the engine scene, loaded by
// the engine from a las, laz, xml, obj, gltf, glb or ply file.
//
// The source file goes by absolute path into the envelope's `filepath` list;
// the display settings (textures, point shape, shading and size) go into the
// `swarm` payload of the object's Kobj message (`self.proto.swarm`). Nothing is
// sent until user code calls `update()`.
#include "paths.hpp"
#include "module_def.hpp"
#include "pyclass.hpp"
#include "scene.hpp"
#include "wrappers.hpp"

namespace {

namespace py = pybind11;
using kovrel::Name;

// The base class and Swarm itself, bound when the module is imported.
py::handle Kobj;
py::handle Swarm;

namespace names {
const Name proto("proto"), swarm("swarm"), init("__init__"), get_type("get_type"), obj("obj"),
    set_random_unique_name("set_random_unique_name");
// payload fields
const Name elevation_texture("elevation_texture"), particle_texture("particle_texture"),
    point_is_circle("point_is_circle"), point_is_deep("point_is_deep"), point_size("point_size");
}  // namespace names

// --- reading and writing the message -------------------------------------------

// self.proto.swarm, read afresh for every write.
py::object payload(py::handle self) { return kovrel::get(kovrel::get(self, names::proto), names::swarm); }

// `size > 0` as the interpreter answers it: false for zero, negatives and NaN.
bool above_zero(py::handle size) {
    py::int_ zero(0);
    int result = PyObject_RichCompareBool(size.ptr(), zero.ptr(), Py_GT);
    if (result < 0) throw py::error_already_set();
    return result == 1;
}

// --- the class, in the order users meet it -------------------------------------

void construct(py::handle self, py::handle nsocket, py::handle filepath) {
    // The kind comes from Swarm itself, also for an object of a subclass.
    kovrel::get(Kobj, names::init)(self, nsocket, kovrel::call_method(Swarm, names::get_type));
    if (!filepath.is_none()) kovrel::call_method(self, names::obj, filepath);
}

void obj(py::handle self, py::handle filepath) { kovrel::append_filepath(self, kovrel::absolute_path(filepath)); }

void elevation_texture(py::handle self, py::handle filepath) {
    kovrel::set_wrapped(payload(self), names::elevation_texture, kovrel::absolute_path(filepath));
}

void particle_texture(py::handle self, py::handle filepath) {
    kovrel::set_wrapped(payload(self), names::particle_texture, kovrel::absolute_path(filepath));
}

void point_is_circle(py::handle self, py::handle is_circle) {
    kovrel::set_wrapped(payload(self), names::point_is_circle, kovrel::as_switch(is_circle));
}

void point_is_deep(py::handle self, py::handle is_deep) {
    kovrel::set_wrapped(payload(self), names::point_is_deep, kovrel::as_switch(is_deep));
}

// Sizes that are not above zero fall back to the default, 0.1.
void point_size(py::handle self, py::handle size) {
    if (above_zero(size))
        kovrel::set_wrapped(payload(self), names::point_size, size);
    else
        kovrel::set_wrapped(payload(self), names::point_size, py::float_(0.1));
}

// The five payload fields, one at a time; the paths stay.
void clear_data(py::handle self) {
    kovrel::clear_fields(payload(self), {&names::elevation_texture, &names::particle_texture,
                                         &names::point_is_circle, &names::point_is_deep, &names::point_size});
}

py::object clone_of(py::handle self) {
    py::object copy = kovrel::shallow_copy(self);
    kovrel::call_method(copy, names::set_random_unique_name);
    return copy;
}

}  // namespace

KOVREL_MODULE(swarm, m) {
    py::module_ base = py::module_::import("kovrel.render.kobj");
    m.attr("Kobj") = base.attr("Kobj");
    m.attr("chained") = base.attr("chained");
    Kobj = m.attr("Kobj");

    using kovrel::chained;
    Swarm = kovrel::Class(m, "Swarm", Kobj,
                          "A point cloud in the engine scene, which the engine loads from a las, laz, xml, obj, "
                          "gltf, glb or ply file.")
        .method<construct>("__init__", "nsocket, filepath=None")
        .method<obj>("obj", "filepath=''", chained,
                     "Names the point-cloud file to load, made absolute against the current working directory.")
        .method<elevation_texture>("elevation_texture", "filepath=''", chained,
                                   "A vertical texture: each point takes its colour at the point's height.")
        .method<particle_texture>("particle_texture", "filepath=''", chained, "An image drawn in place of each point.")
        .method<point_is_circle>("point_is_circle", "is_circle=False", chained,
                                 "Points drawn as circles, or as squares.")
        .method<point_is_deep>("point_is_deep", "is_deep=False", chained, "Shading of each point on or off.")
        .method<point_size>("point_size", "size=0.1", chained,
                            "Size of each point; a size that is not above 0 gives 0.1.")
        .method<clear_data>("_clear_data")
        .method<clone_of>("clone", "", kovrel::as_is, "A shallow copy under a new random unique name.")
        .finish();
}
