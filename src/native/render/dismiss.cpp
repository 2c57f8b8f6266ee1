// kovrel.render.dismiss: `Dismiss`, the command that closes the engine window.
// Constructing one sends it at once.
#include "module_def.hpp"
#include "scene.hpp"

namespace {

namespace py = pybind11;
using kovrel::Name;
using namespace kovrel::scene;  // Field and the row flags

kovrel::Kept Dismiss;  // bound when the module is imported

namespace names {
const Name dismiss("dismiss"), close("close");
}  // namespace names

const Field fields[] = {
    {"close", cleared},  // the constructor sets it
};

void construct(py::handle self, py::handle nsocket) {
    start_command(self, nsocket, Dismiss, names::dismiss, names::close);
}

py::object update(py::handle self) { return send(self); }

}  // namespace

KOVREL_MODULE(dismiss, m) {
    kovrel::scene::import_base(m, kovrel::scene::base_only);
    kovrel::import_public_names(m, "kovrel.socket");
    Dismiss = kovrel::scene::Class(m, "Dismiss", "dismiss", "Closes the engine window; sent as soon as it is made.")
        .method<construct>("__init__", "nsocket")
        .fields<fields>()
        .clear_data()
        .method<update>("update", "", kovrel::as_is, "Sends the command again.")
        .finish();
}
