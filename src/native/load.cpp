// kovrel.load: `Load`, the command that has the engine load a file.
//
// A load names its file in the envelope's `filepath` list and may carry
// LoadTag entries in its `load` payload. It does not send itself: the engine
// context sends it, then fills its map of the loaded objects' handles, keyed
// by their unique names, which the script reads through `objects()`.
#include "module_def.hpp"
#include "scene.hpp"

namespace {

namespace py = pybind11;
using kovrel::Name;
using namespace kovrel::scene;  // Field and the row flags

// Bound when the module is imported: Load itself, the builtin sorted, and
// operator.methodcaller("get_name"), the handles' sort key.
kovrel::Kept Load, sorted, name_of;

namespace names {
const Name load("load"), load_tag("load_tag"), append("append"), send_to("send_to"), objects("_objects"),
    values("values");
}  // namespace names

// --- the class, in the order users meet it -------------------------------------

void construct(py::handle self, py::handle nsocket, py::handle filepath, py::handle panel_location,
               py::handle send_absolute_path) {
    kovrel::scene::init_base(self, nsocket, Load);
    if (kovrel::truth(send_absolute_path))
        kovrel::append_filepath(self, kovrel::absolute_path(filepath));
    else
        kovrel::append_filepath(self, filepath);
    kovrel::set(self, names::objects, py::dict());
    if (!panel_location.is_none()) kovrel::call_method(self, names::send_to, panel_location);
}

// The payload, one row per field; `_clear_data` empties the tag list, the path
// and the object map stay.
const Field fields[] = {
    {"load_tag", cleared},  // add_tag()
};

// The payload's list keeps its own copy of the tag.
void add_tag(py::handle self, py::handle tag) {
    py::object tags = kovrel::get(kovrel::scene::payload(self, names::load), names::load_tag);
    kovrel::call_method(tags, names::append, tag);
}

// The map itself, not a copy.
py::object objects(py::handle self) { return kovrel::get(self, names::objects); }

// The handles in a new list, by unique name (each asked once); the sort is
// stable, so equal names keep the map's order.
py::object get_objects_sorted_by_name(py::handle self) {
    py::object handles = kovrel::call_method(kovrel::get(self, names::objects), names::values);
    return sorted(handles, py::arg("key") = py::handle(name_of));
}

}  // namespace

KOVREL_MODULE(load, m) {
    m.attr("os") = py::module_::import("os");
    kovrel::scene::import_base(m, kovrel::scene::base_only);
    sorted = kovrel::import_from("builtins", "sorted");
    name_of = kovrel::import_from("operator", "methodcaller")("get_name");

    Load = kovrel::scene::Class(m, "Load", "load",
                                "Has the engine load a file; holds the handles of the loaded objects by unique name.")
        .method<construct>("__init__", "nsocket, filepath, panel_location=None, send_absolute_path=True")
        .fields<fields>()
        .clear_data()
        .method<add_tag>("add_tag", "tag", kovrel::as_is, "Appends a copy of a LoadTag to the load's tag list.")
        .method<objects>("objects", "", kovrel::as_is, "The loaded objects' handles, keyed by unique name.")
        .method<get_objects_sorted_by_name>("get_objects_sorted_by_name", "", kovrel::as_is,
                                            "The loaded objects' handles in a new list, sorted by unique name.")
        .finish();
}
