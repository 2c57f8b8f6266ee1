#include "scene.hpp"

namespace kovrel {

void clear_fields(py::handle message, std::initializer_list<const Name*> fields) {
    static const Name ClearField("ClearField");
    py::object clear = get(message, ClearField);
    for (const Name* field : fields) clear(py::handle(*field));
}

py::object shallow_copy(py::handle obj) {
    static py::handle copy = py::object(py::module_::import("copy").attr("copy")).release();
    return copy(obj);
}

void write_triple(py::handle target, py::handle value) {
    static const Name x("x"), y("y"), z("z");
    const Name* components[] = {&x, &y, &z};
    for (Py_ssize_t i = 0; i < 3; ++i) {
        // value[i], as Python indexes: sequences, arrays and mappings alike
        set(target, *components[i], value[py::int_(i)]);
    }
}

}  // namespace kovrel
