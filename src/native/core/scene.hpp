// The scene-object machinery that every scene-object module shares.
#pragma once

#include "pyclass.hpp"

#include <initializer_list>

namespace kovrel {

// message.ClearField(name) for each name, in order.
void clear_fields(py::handle message, std::initializer_list<const Name*> fields);

// copy.copy(obj): the shallow copy that a scene object's own __copy__ makes.
py::object shallow_copy(py::handle obj);

// Writes value[0], value[1], value[2] into target.x, .y, .z, each element read
// just before its component is written.
void write_triple(py::handle target, py::handle value);

}  // namespace kovrel
