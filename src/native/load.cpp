// kovrel.load: `Load`, the command that has the engine load a file.
//
// A load names its file in the envelope's `filepath` list and may carry
// LoadTag entries in its `load` payload. It does not send itself. Its
// `update()`, which the engine context's `load()` calls too, sends it and
// fills its map of the loaded objects' handles from the engine's answer, keyed
// by their unique names; the script reads the map through `objects()`. The
// path is the command itself, as a save's is, so the base leaves it in place
// after a send (`_keeps_paths`) and every `update()` loads the file again.
#include "module_def.hpp"
#include "scene.hpp"

namespace {

namespace py = pybind11;
using kovrel::Name;
using namespace kovrel::scene;  // Field and the row flags

// Bound when the module is imported: Load itself, the builtin sorted,
// operator.methodcaller("get_name"), the handles' sort key, and the engine
// context's take_loaded_objects, which makes the handles.
kovrel::Kept Load, sorted, name_of, take_loaded_objects;

namespace names {
const Name load("load"), load_tag("load_tag"), append("append"), send_to("send_to"), objects("_objects"),
    values("values"), exchange("_exchange");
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

// Sends the load through the base, which returns the engine's answer, and puts
// a handle for each object that the answer names into the object map, under
// its unique name: an object that a second update loads again keeps one
// entry. A failed send fills nothing.
void update(py::handle self, py::handle debug) {
    py::object answer = kovrel::call_method(self, names::exchange, debug);
    take_loaded_objects(self, answer);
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
    take_loaded_objects = kovrel::import_from("kovrel.context", "take_loaded_objects");

    Load = kovrel::scene::Class(m, "Load", "load",
                                "Has the engine load a file; holds the handles of the loaded objects by unique name.")
        .method<construct>("__init__", "nsocket, filepath, panel_location=None, send_absolute_path=True")
        .method<update>("update", "debug=False", kovrel::chained,
                        "Has the engine load the file, again on every call; the object map then holds a handle for "
                        "each object loaded, by unique name, one entry for an object loaded again. `debug` asks the "
                        "engine to report the message in detail. Threads may share the load: its updates run one at "
                        "a time. A failed update raises, fills nothing and keeps the load for the next update. An "
                        "update begun inside another update or exchange of its thread (from a signal handler, or "
                        "from code that an update runs) never waits for a turn: it is refused at once with "
                        "EngineError when the object is in an update already.")
        .fields<fields>()
        .clear_data()
        .method<add_tag>("add_tag", "tag", kovrel::as_is, "Appends a copy of a LoadTag to the load's tag list.")
        .method<objects>("objects", "", kovrel::as_is, "The loaded objects' handles, keyed by unique name.")
        .method<get_objects_sorted_by_name>("get_objects_sorted_by_name", "", kovrel::as_is,
                                            "The loaded objects' handles in a new list, sorted by unique name.")
        .finish();
    Load.attr("_keeps_paths") = py::bool_(true);
}
