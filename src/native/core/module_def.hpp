// An extension module whose load lets errors reach the importer unchanged.
//
// PYBIND11_MODULE turns whatever its body raises into
// ImportError("initialization failed"): a missing library's
// ModuleNotFoundError, but also an interrupt, which a caller's
// `except ImportError` would then swallow. A module defined with
// KOVREL_MODULE(name, m) { ... } instead passes the body's exception on as it
// is, like the body of a Python module:
//
//     KOVREL_MODULE(mask_explainer, m) {
//         m.attr("lime") = py::module_::import("lime");
//     }
#pragma once

#include "module_definition.hpp"
#include "python.hpp"

namespace kovrel {

// Runs a module's body, turning what it throws into the pending Python error.
template <void (*Body)(py::module_&)>
bool run_module_body(PyObject* module, const void*) {
    try {
        auto m = py::reinterpret_borrow<py::module_>(module);
        Body(m);
        return true;
    } catch (ThreadEnd&) {
        throw;
    } catch (...) {
        translate_exception();
        return false;
    }
}

}  // namespace kovrel

#define KOVREL_MODULE(name, variable)                                                                      \
    static void kovrel_module_body_##name(pybind11::module_&);                                             \
    static kovrel::ModuleDefinition kovrel_module_definition_##name(                                       \
        #name, &kovrel::run_module_body<&kovrel_module_body_##name>, nullptr);                             \
    extern "C" PYBIND11_EXPORT PyObject* PyInit_##name() { return kovrel_module_definition_##name.init(); } \
    static void kovrel_module_body_##name(pybind11::module_& variable)
