// kovrel.render.vector: `Vector`, a tensor for setting or replacing
// one-dimensional data in the engine without overwriting whole objects.
//
// It is a `Numpy` sent under its own kind and a random unique name, with
// showing switched off and one-dimensional reading switched on; every other
// operation is the tensor's.
#include "module_def.hpp"
#include "scene.hpp"

namespace {

namespace py = pybind11;
using kovrel::Name;

// Bound when the module is imported.
kovrel::Kept Numpy, Vector;

namespace names {
const Name init("__init__"), type("type"), get_type("get_type"), set_random_unique_name("set_random_unique_name"),
    visualize("visualize"), read_as_1d_data("read_as_1d_data");
}  // namespace names

void construct(py::handle self, py::handle nsocket, py::handle data, py::handle filepath) {
    kovrel::call_method(Numpy, names::init, self, nsocket, data, filepath);
    kovrel::set(self, names::type, kovrel::call_method(Vector, names::get_type));
    kovrel::call_method(self, names::set_random_unique_name);
    kovrel::call_method(self, names::visualize, false);
    kovrel::call_method(self, names::read_as_1d_data, true);
}

}  // namespace

KOVREL_MODULE(vector, m) {
    py::module_::import("kovrel.render.kobj");
    Numpy = kovrel::import_from("kovrel.render.numpy", "Numpy");
    m.attr("Numpy") = py::handle(Numpy);

    Vector = kovrel::Class(m, "Vector", Numpy,
                           "One-dimensional data for the engine: a tensor that is not shown and is read as 1-D.")
        .method<construct>("__init__", "nsocket, data=None, filepath=None")
        .finish();
}
