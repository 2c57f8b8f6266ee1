// kovrel.render.mesh: `Mesh`, one mesh in the engine scene, loaded by the
// engine from an OBJ file.
//
// The source file goes by absolute path into the envelope's `filepath` list;
// the display settings (highlight, transparency, back-face culling, wireframe)
// go into the `mesh` payload of the object's Kobj message (`self.proto.mesh`).
// Nothing is sent until user code calls `update()`.
#include "module_def.hpp"
#include "scene.hpp"

namespace {

namespace py = pybind11;
using kovrel::Name;
using namespace kovrel::scene;  // Field, Write and the row flags

kovrel::Kept Mesh;  // bound when the module is imported

namespace names {
const Name mesh("mesh"), obj("obj"), highlight("highlight"), x("x"), y("y"), z("z"), w("w");
}  // namespace names

// --- the payload, one row per field; `_clear_data` clears them all, the paths stay

const Field fields[] = {
    // field, flags, setter, parameter, attribute, write, transform, help text
    {"highlight", cleared},  // highlight()
    {"transparency", cleared, "transparency", "amount=0.0", nullptr, Write::wrapped, nullptr,
     "0.0 opaque to 1.0 fully transparent."},
    {"backface_culling", cleared, "backface_culling", "enable=True", nullptr, Write::toggle, nullptr,
     "Back-face culling on or off."},
    {"wireframe", cleared, "wireframe", "show=True", nullptr, Write::toggle, nullptr, "Wireframe shown or hidden."},
};

// --- the odd methods --------------------------------------------------------------

void construct(py::handle self, py::handle nsocket, py::handle filepath) {
    kovrel::scene::init_base(self, nsocket, Mesh);
    if (!filepath.is_none()) kovrel::call_method(self, names::obj, filepath);
}

void obj(py::handle self, py::handle filepath) { kovrel::append_filepath(self, kovrel::absolute_path(filepath)); }

// Red, green, blue and alpha, written one component after the other.
void highlight(py::handle self, py::handle r, py::handle g, py::handle b, py::handle a) {
    py::object colour = kovrel::get(kovrel::scene::payload(self, names::mesh), names::highlight);
    kovrel::set(colour, names::x, r);
    kovrel::set(colour, names::y, g);
    kovrel::set(colour, names::z, b);
    kovrel::set(colour, names::w, a);
}

}  // namespace

KOVREL_MODULE(mesh, m) {
    kovrel::scene::import_base(m);

    using kovrel::chained;
    Mesh = kovrel::scene::Class(m, "Mesh", "mesh", "A mesh in the engine scene, which the engine loads from an OBJ file.")
        .method<construct>("__init__", "nsocket, filepath=None")
        .method<obj>("obj", "filepath=''", chained,
                     "Names the OBJ file to load, made absolute against the current working directory.")
        .method<highlight>("highlight", "r=0, g=0, b=0, a=0", chained,
                           "Highlight colour laid over the base colour; alpha is the highlight's strength.")
        .fields<fields>()
        .setters()
        .clear_data()
        .method<kovrel::scene::renamed_copy>("clone", "", kovrel::as_is, "A shallow copy under a new random unique name.")
        .finish();
}
