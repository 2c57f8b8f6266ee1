// kovrel.render.dismiss: `Dismiss`, the command that closes the engine window.
// Constructing one sends it at once.
#include "module_def.hpp"
#include "pyclass.hpp"
#include "scene.hpp"

namespace {

namespace py = pybind11;
using kovrel::Name;

// The base class and Dismiss itself, bound when the module is imported.
py::handle Kobj;
py::handle Dismiss;

namespace names {
const Name proto("proto"), dismiss("dismiss"), close("close"), init("__init__"), get_type("get_type"),
    update("update");
}  // namespace names

// self.proto.dismiss
py::object payload(py::handle self) { return kovrel::get(kovrel::get(self, names::proto), names::dismiss); }

// --- the class -------------------------------------------------------------------

void construct(py::handle self, py::handle nsocket) {
    // The kind comes from Dismiss itself, also for an object of a subclass.
    kovrel::get(Kobj, names::init)(self, nsocket, kovrel::call_method(Dismiss, names::get_type));
    kovrel::set(payload(self), names::close, Py_True);
    kovrel::call_method(self, names::update);
}

void clear_data(py::handle self) { kovrel::clear_fields(payload(self), {&names::close}); }

// Sends through the base, whatever the object's class, and hands back its result.
py::object update(py::handle self) { return kovrel::get(Kobj, names::update)(self); }

}  // namespace

KOVREL_MODULE(dismiss, m) {
    m.attr("Kobj") = py::module_::import("kovrel.render.kobj").attr("Kobj");
    kovrel::import_public_names(m, "kovrel.socket");
    Kobj = m.attr("Kobj");

    Dismiss = kovrel::Class(m, "Dismiss", Kobj, "Closes the engine window; sent as soon as it is made.")
        .method<construct>("__init__", "nsocket")
        .method<clear_data>("_clear_data")
        .method<update>("update", "", kovrel::as_is, "Sends the command again.")
        .finish();
}
