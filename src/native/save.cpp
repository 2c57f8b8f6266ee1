// kovrel.save: `Save`, the command that has the engine write its scene to a
// ".kvl" file. Constructing one sends it at once; it carries no payload, only
// the file's absolute path in the envelope's `filepath` list.
#include "paths.hpp"
#include "module_def.hpp"
#include "pyclass.hpp"

namespace {

namespace py = pybind11;
using kovrel::Name;

// The base class and Save itself, bound when the module is imported.
py::handle Kobj;
py::handle Save;

namespace names {
const Name init("__init__"), get_type("get_type"), update("update");
}  // namespace names

void construct(py::handle self, py::handle nsocket, py::handle filepath) {
    // The kind comes from Save itself, also for an object of a subclass.
    kovrel::get(Kobj, names::init)(self, nsocket, kovrel::call_method(Save, names::get_type));
    kovrel::append_filepath(self, kovrel::absolute_path(filepath));
    kovrel::call_method(self, names::update);
}

// A save has no payload to clear, and it keeps its path.
void clear_data(py::handle) {}

}  // namespace

KOVREL_MODULE(save, m) {
    m.attr("os") = py::module_::import("os");
    m.attr("Kobj") = py::module_::import("kovrel.render.kobj").attr("Kobj");
    Kobj = m.attr("Kobj");

    Save = kovrel::Class(m, "Save", Kobj,
                         "Serialises the current state of the engine's scene graph to disk.\n\n"
                         "nsocket (Socket): the socket that talks to the engine.\n"
                         "filepath (str): where the .kvl file holding the current engine scene is saved.")
        .method<construct>("__init__", "nsocket, filepath")
        .method<clear_data>("_clear_data")
        .finish();
}
