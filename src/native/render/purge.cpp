// kovrel.render.purge: `Purge`, the command that empties the whole engine
// scene. Constructing one sends it at once.
#include "module_def.hpp"
#include "pyclass.hpp"
#include "scene.hpp"

namespace {

namespace py = pybind11;
using kovrel::Name;

// The base class and Purge itself, bound when the module is imported.
py::handle Kobj;
py::handle Purge;

namespace names {
const Name proto("proto"), purge("purge"), clear("clear"), init("__init__"), get_type("get_type"),
    update("update");
}  // namespace names

// self.proto.purge
py::object payload(py::handle self) { return kovrel::get(kovrel::get(self, names::proto), names::purge); }

// --- the class -------------------------------------------------------------------

void construct(py::handle self, py::handle nsocket) {
    // The kind comes from Purge itself, also for an object of a subclass.
    kovrel::get(Kobj, names::init)(self, nsocket, kovrel::call_method(Purge, names::get_type));
    kovrel::set(payload(self), names::clear, Py_True);
    kovrel::call_method(self, names::update);
}

void clear_data(py::handle self) { kovrel::clear_fields(payload(self), {&names::clear}); }

// Sends through the base, whatever the object's class, and hands back its result.
py::object update(py::handle self) { return kovrel::get(Kobj, names::update)(self); }

}  // namespace

KOVREL_MODULE(purge, m) {
    m.attr("Kobj") = py::module_::import("kovrel.render.kobj").attr("Kobj");
    kovrel::import_public_names(m, "kovrel.socket");
    Kobj = m.attr("Kobj");

    Purge = kovrel::Class(m, "Purge", Kobj, "Empties the whole engine scene; sent as soon as it is made.")
        .method<construct>("__init__", "nsocket")
        .method<clear_data>("_clear_data")
        .method<update>("update", "", kovrel::as_is, "Sends the command again.")
        .finish();
}
