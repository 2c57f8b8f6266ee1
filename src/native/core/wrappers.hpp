// Optional settings travel in protobuf's wrapper messages (FloatValue,
// BoolValue, StringValue, ...): a writer sets the wrapper's `value`, so that a
// setting written as zero, false or "" is present, unlike one never written.
#pragma once

#include "scene.hpp"

namespace kovrel {

// message.<field>.value = value. The message library marks the wrapper present
// before it checks the value, so a refused value would leave an empty wrapper
// behind; a wrapper that was absent is cleared again, and the error passes on.
inline void set_wrapped(py::handle message, const Name& field, py::handle value) {
    static const Name value_name("value"), HasField("HasField"), ClearField("ClearField");
    bool was_present = call_method(message, HasField, py::handle(field)).ptr() == Py_True;
    try {
        set(get(message, field), value_name, value);
    } catch (py::error_already_set&) {
        if (!was_present) {
            py::error_scope pending;  // keep the library's error while clearing
            call_method(message, ClearField, py::handle(field));
        }
        throw;
    }
}

// A switch that travels as a number: 1.0 for an argument that is true, else 0.0.
inline py::float_ as_switch(py::handle value) { return py::float_(truth(value) ? 1.0 : 0.0); }

}  // namespace kovrel
