// kovrel.render.purge: `Purge`, the command that empties the whole engine
// scene. Constructing one sends it at once.
#include "module_def.hpp"
#include "scene.hpp"

namespace {
constexpr kovrel::scene::Command purge{"Purge", "purge", "clear", "Empties the whole engine scene; sent as soon as it is made."};
}  // namespace

KOVREL_MODULE(purge, m) {
    kovrel::scene::import_base(m, kovrel::scene::base_only);
    kovrel::import_public_names(m, "kovrel.socket");
    kovrel::scene::command_class<purge>(m);
}
