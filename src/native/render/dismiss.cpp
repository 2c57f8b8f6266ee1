// kovrel.render.dismiss: `Dismiss`, the command that closes the engine window.
// Constructing one sends it at once.
#include "module_def.hpp"
#include "scene.hpp"

namespace {
constexpr kovrel::scene::Command dismiss{"Dismiss", "dismiss", "close", "Closes the engine window; sent as soon as it is made."};
}  // namespace

KOVREL_MODULE(dismiss, m) {
    kovrel::scene::import_base(m, kovrel::scene::base_only);
    kovrel::import_public_names(m, "kovrel.socket");
    kovrel::scene::command_class<dismiss>(m);
}
