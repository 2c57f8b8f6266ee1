// kovrel.render.swarm: `Swarm`, one point cloud in the engine scene, loaded by
// the engine from a las, laz, xml, obj, gltf, glb or ply file.
//
// The source file goes by absolute path into the envelope's `filepath` list;
// the display settings (textures, point shape, shading and size) go into the
// `swarm` payload of the object's Kobj message (`self.proto.swarm`). Nothing is
// sent until user code calls `update()`.
#include "module_def.hpp"
#include "scene.hpp"

namespace {

namespace py = pybind11;
using kovrel::Name;
using namespace kovrel::scene;  // Field, Write and the row flags

kovrel::Kept Swarm;  // bound when the module is imported

namespace names {
const Name obj("obj");
}  // namespace names

// The texture path, made absolute against the current working directory.
py::object absolute(py::handle filepath) { return kovrel::absolute_path(filepath); }

// Sizes that are not above zero (`size > 0` false: zero, negatives, NaN) fall
// back to the default, 0.1.
py::object positive_or_default(py::handle size) {
    if (kovrel::compare(size, py::int_(0), Py_GT)) return py::reinterpret_borrow<py::object>(size);
    return py::float_(0.1);
}

// --- the payload, one row per field; `_clear_data` clears them all, the paths stay

const Field fields[] = {
    // field, flags, setter, parameter, attribute, write, transform, help text
    {"elevation_texture", cleared, "elevation_texture", "filepath=''", nullptr, Write::wrapped, absolute,
     "A vertical texture: each point takes its colour at the point's height."},
    {"particle_texture", cleared, "particle_texture", "filepath=''", nullptr, Write::wrapped, absolute,
     "An image drawn in place of each point."},
    {"point_is_circle", cleared, "point_is_circle", "is_circle=False", nullptr, Write::toggle, nullptr,
     "Points drawn as circles, or as squares."},
    {"point_is_deep", cleared, "point_is_deep", "is_deep=False", nullptr, Write::toggle, nullptr,
     "Shading of each point on or off."},
    {"point_size", cleared, "point_size", "size=0.1", nullptr, Write::wrapped, positive_or_default,
     "Size of each point; a size that is not above 0 gives 0.1."},
};

// --- the odd methods --------------------------------------------------------------

void construct(py::handle self, py::handle nsocket, py::handle filepath) {
    kovrel::scene::init_base(self, nsocket, Swarm);
    if (!filepath.is_none()) kovrel::call_method(self, names::obj, filepath);
}

void obj(py::handle self, py::handle filepath) { kovrel::append_filepath(self, kovrel::absolute_path(filepath)); }

}  // namespace

KOVREL_MODULE(swarm, m) {
    kovrel::scene::import_base(m);

    using kovrel::chained;
    Swarm = kovrel::scene::Class(m, "Swarm", "swarm",
                                 "A point cloud in the engine scene, which the engine loads from a las, laz, xml, "
                                 "obj, gltf, glb or ply file.")
        .method<construct>("__init__", "nsocket, filepath=None")
        .method<obj>("obj", "filepath=''", chained,
                     "Names the point-cloud file to load, made absolute against the current working directory.")
        .fields<fields>()
        .setters()
        .clear_data()
        .method<kovrel::scene::renamed_copy>("clone", "", kovrel::as_is, "A shallow copy under a new random unique name.")
        .finish();
}
