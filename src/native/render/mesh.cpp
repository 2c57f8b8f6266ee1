// kovrel.render.mesh: `Mesh`, one mesh in the engine scene, loaded by the
// engine from an OBJ file.
//
// The source file goes by absolute path into the envelope's `filepath` list;
// the display settings (highlight, transparency, back-face culling, wireframe)
// go into the `mesh` payload of the object's Kobj message (`self.proto.mesh`).
// Nothing is sent until user code calls `update()`.
#include "paths.hpp"
#include "module_def.hpp"
#include "pyclass.hpp"
#include "scene.hpp"
#include "wrappers.hpp"

namespace {

namespace py = pybind11;
using kovrel::Name;

// The base class and Mesh itself, bound when the module is imported.
py::handle Kobj;
py::handle Mesh;

namespace names {
const Name proto("proto"), mesh("mesh"), init("__init__"), get_type("get_type"), obj("obj"),
    set_random_unique_name("set_random_unique_name");
// payload fields
const Name highlight("highlight"), transparency("transparency"), backface_culling("backface_culling"),
    wireframe("wireframe");
const Name x("x"), y("y"), z("z"), w("w");
}  // namespace names

// --- reading and writing the message -------------------------------------------

// self.proto.mesh, read afresh for every write.
py::object payload(py::handle self) { return kovrel::get(kovrel::get(self, names::proto), names::mesh); }

// --- the class, in the order users meet it -------------------------------------

void construct(py::handle self, py::handle nsocket, py::handle filepath) {
    // The kind comes from Mesh itself, also for an object of a subclass.
    kovrel::get(Kobj, names::init)(self, nsocket, kovrel::call_method(Mesh, names::get_type));
    if (!filepath.is_none()) kovrel::call_method(self, names::obj, filepath);
}

void obj(py::handle self, py::handle filepath) { kovrel::append_filepath(self, kovrel::absolute_path(filepath)); }

// Red, green, blue and alpha, written one component after the other.
void highlight(py::handle self, py::handle r, py::handle g, py::handle b, py::handle a) {
    py::object colour = kovrel::get(payload(self), names::highlight);
    kovrel::set(colour, names::x, r);
    kovrel::set(colour, names::y, g);
    kovrel::set(colour, names::z, b);
    kovrel::set(colour, names::w, a);
}

void transparency(py::handle self, py::handle amount) {
    kovrel::set_wrapped(payload(self), names::transparency, amount);
}

void backface_culling(py::handle self, py::handle enable) {
    kovrel::set_wrapped(payload(self), names::backface_culling, kovrel::as_switch(enable));
}

void wireframe(py::handle self, py::handle show) {
    kovrel::set_wrapped(payload(self), names::wireframe, kovrel::as_switch(show));
}

// The four payload fields, one at a time; the paths stay.
void clear_data(py::handle self) {
    kovrel::clear_fields(payload(self),
                         {&names::highlight, &names::transparency, &names::backface_culling, &names::wireframe});
}

py::object clone_of(py::handle self) {
    py::object copy = kovrel::shallow_copy(self);
    kovrel::call_method(copy, names::set_random_unique_name);
    return copy;
}

}  // namespace

KOVREL_MODULE(mesh, m) {
    py::module_ base = py::module_::import("kovrel.render.kobj");
    m.attr("Kobj") = base.attr("Kobj");
    m.attr("chained") = base.attr("chained");
    Kobj = m.attr("Kobj");

    using kovrel::chained;
    Mesh = kovrel::Class(m, "Mesh", Kobj, "A mesh in the engine scene, which the engine loads from an OBJ file.")
        .method<construct>("__init__", "nsocket, filepath=None")
        .method<obj>("obj", "filepath=''", chained,
                     "Names the OBJ file to load, made absolute against the current working directory.")
        .method<highlight>("highlight", "r=0, g=0, b=0, a=0", chained,
                           "Highlight colour laid over the base colour; alpha is the highlight's strength.")
        .method<transparency>("transparency", "amount=0.0", chained, "0.0 opaque to 1.0 fully transparent.")
        .method<backface_culling>("backface_culling", "enable=True", chained, "Back-face culling on or off.")
        .method<wireframe>("wireframe", "show=True", chained, "Wireframe shown or hidden.")
        .method<clear_data>("_clear_data")
        .method<clone_of>("clone", "", kovrel::as_is, "A shallow copy under a new random unique name.")
        .finish();
}
