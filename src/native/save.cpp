// kovrel.save: `Save`, the command that has the engine write its scene to a
// ".kvl" file. Constructing one sends it at once; it carries no payload, only
// the file's absolute path in the envelope's `filepath` list. The path is the
// command itself, so the base leaves it in place after a send (`_keeps_paths`)
// and every `update()` saves again to that file.
#include "module_def.hpp"
#include "scene.hpp"

namespace {

namespace py = pybind11;
using kovrel::Name;

kovrel::Kept Save;  // bound when the module is imported

namespace names {
const Name update("update");
}  // namespace names

void construct(py::handle self, py::handle nsocket, py::handle filepath) {
    kovrel::scene::init_base(self, nsocket, Save);
    kovrel::append_filepath(self, kovrel::absolute_path(filepath));
    kovrel::call_method(self, names::update);
}

// A save has no payload to clear, and it keeps its path.
void clear_data(py::handle) {}

}  // namespace

KOVREL_MODULE(save, m) {
    m.attr("os") = py::module_::import("os");
    kovrel::scene::import_base(m, kovrel::scene::base_only);

    Save = kovrel::Class(m, "Save", kovrel::scene::base(),
                         "Serialises the current state of the engine's scene graph to disk.\n\n"
                         "nsocket (Socket): the socket that talks to the engine.\n"
                         "filepath (str): where the .kvl file holding the current engine scene is saved.")
        .method<construct>("__init__", "nsocket, filepath")
        .method<clear_data>("_clear_data")
        .attr("_keeps_paths", Py_True)
        .finish();
}
