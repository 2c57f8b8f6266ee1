// Telling a parameter that was left out from one that was given.
#pragma once

#include "pyclass.hpp"

#include <cstring>
#include <stdexcept>
#include <string>

namespace kovrel {

// Whether the method `Fn` received its default for `parameter`: the default
// object is made once at import and no caller can hand in that very object,
// so an identity test tells "left out" apart from "given an equal value".
// A mutable default (a list) can thus be replaced by a fresh one per call.
template <auto Fn>
bool left_out(py::handle value, const char* parameter) {
    const Signature& signature = detail::Slot<Fn, true>::signature;
    for (std::size_t i = 0; i < signature.names.size(); ++i) {
        if (std::strcmp(PyUnicode_AsUTF8(signature.names[i]), parameter) == 0)
            return signature.defaults[i] != nullptr && value.ptr() == signature.defaults[i];
    }
    throw std::logic_error(signature.name + " has no parameter '" + parameter + "'");
}

}  // namespace kovrel
