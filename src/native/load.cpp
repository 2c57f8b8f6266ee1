// kovrel.load: `Load`, the command that has the engine load a file.
//
// A load names its file in the envelope's `filepath` list and may carry
// LoadTag entries in its `load` payload. It does not send itself: the engine
// context sends it, then fills its map of the loaded objects' handles, keyed
// by their unique names, which the script reads through `objects()`.
#include "paths.hpp"
#include "module_def.hpp"
#include "pyclass.hpp"

namespace {

namespace py = pybind11;
using kovrel::Name;

// The base class and Load itself, bound when the module is imported.
py::handle Kobj;
py::handle Load;
// operator.methodcaller("get_name"): the sort key of the handles.
py::handle name_of;

namespace names {
const Name proto("proto"), filepath("filepath"), load("load"), load_tag("load_tag"), append("append"),
    init("__init__"), get_type("get_type"), send_to("send_to"), ClearField("ClearField"), objects("_objects"),
    values("values"), sort("sort"), key("key");
}  // namespace names

bool truth(py::handle value) {
    int result = PyObject_IsTrue(value.ptr());
    if (result < 0) throw py::error_already_set();
    return result == 1;
}

// --- the class, in the order users meet it -------------------------------------

void construct(py::handle self, py::handle nsocket, py::handle filepath, py::handle panel_location,
               py::handle send_absolute_path) {
    // The kind comes from Load itself, also for an object of a subclass.
    kovrel::get(Kobj, names::init)(self, nsocket, kovrel::call_method(Load, names::get_type));
    py::object path = truth(send_absolute_path) ? kovrel::absolute_path(filepath)
                                                : py::reinterpret_borrow<py::object>(filepath);
    kovrel::call_method(kovrel::get(kovrel::get(self, names::proto), names::filepath), names::append, path);
    kovrel::set(self, names::objects, py::dict());
    if (!panel_location.is_none()) kovrel::call_method(self, names::send_to, panel_location);
}

// Empties the tag list; the path and the object map stay.
void clear_data(py::handle self) {
    py::object payload = kovrel::get(kovrel::get(self, names::proto), names::load);
    kovrel::call_method(payload, names::ClearField, py::handle(names::load_tag));
}

// The payload's list keeps its own copy of the tag.
void add_tag(py::handle self, py::handle tag) {
    py::object tags = kovrel::get(kovrel::get(kovrel::get(self, names::proto), names::load), names::load_tag);
    kovrel::call_method(tags, names::append, tag);
}

// The map itself, not a copy.
py::object objects(py::handle self) { return kovrel::get(self, names::objects); }

// The handles in a new list, by unique name; equal names keep the map's order.
py::object get_objects_sorted_by_name(py::handle self) {
    py::list handles(kovrel::call_method(kovrel::get(self, names::objects), names::values));
    py::dict options;
    options[py::handle(names::key)] = name_of;
    kovrel::get(handles, names::sort)(**options);
    return std::move(handles);
}

}  // namespace

KOVREL_MODULE(load, m) {
    m.attr("os") = py::module_::import("os");
    m.attr("Kobj") = py::module_::import("kovrel.render.kobj").attr("Kobj");
    Kobj = m.attr("Kobj");
    name_of = py::module_::import("operator").attr("methodcaller")("get_name").release();

    Load = kovrel::Class(m, "Load", Kobj,
                         "Has the engine load a file; holds the handles of the loaded objects by unique name.")
        .method<construct>("__init__", "nsocket, filepath, panel_location=None, send_absolute_path=True")
        .method<clear_data>("_clear_data")
        .method<add_tag>("add_tag", "tag", kovrel::as_is, "Appends a copy of a LoadTag to the load's tag list.")
        .method<objects>("objects", "", kovrel::as_is, "The loaded objects' handles, keyed by unique name.")
        .method<get_objects_sorted_by_name>("get_objects_sorted_by_name", "", kovrel::as_is,
                                            "The loaded objects' handles in a new list, sorted by unique name.")
        .finish();
}
