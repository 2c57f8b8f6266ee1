// kovrel.render.purge: `Purge`, the command that empties the whole engine
// scene. Constructing one sends it at once.
#include "module_def.hpp"
#include "scene.hpp"

namespace {

namespace py = pybind11;
using kovrel::Name;
using namespace kovrel::scene;  // Field and the row flags

kovrel::Kept Purge;  // bound when the module is imported

namespace names {
const Name purge("purge"), clear("clear");
}  // namespace names

const Field fields[] = {
    {"clear", cleared},  // the constructor sets it
};

void construct(py::handle self, py::handle nsocket) {
    start_command(self, nsocket, Purge, names::purge, names::clear);
}

py::object update(py::handle self) { return send(self); }

}  // namespace

KOVREL_MODULE(purge, m) {
    kovrel::scene::import_base(m, kovrel::scene::base_only);
    kovrel::import_public_names(m, "kovrel.socket");
    Purge = kovrel::scene::Class(m, "Purge", "purge", "Empties the whole engine scene; sent as soon as it is made.")
        .method<construct>("__init__", "nsocket")
        .fields<fields>()
        .clear_data()
        .method<update>("update", "", kovrel::as_is, "Sends the command again.")
        .finish();
}
