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

#include "python.hpp"

#include <pybind11/pybind11.h>

namespace kovrel {

namespace py = pybind11;

// The interpreter's definition of one module (multi-phase initialisation):
// a single exec step that runs the body on the new module.
class ModuleDefinition {
public:
    using Body = void (*)(py::module_&);

    ModuleDefinition(const char* name, Body body) : body_(body) {
        slots_[0] = {Py_mod_exec, reinterpret_cast<void*>(&exec)};
        slots_[1] = {0, nullptr};
        def_ = {PyModuleDef_HEAD_INIT, name, nullptr, 0, nullptr, slots_, nullptr, nullptr, nullptr};
    }
    ModuleDefinition(const ModuleDefinition&) = delete;
    ModuleDefinition& operator=(const ModuleDefinition&) = delete;

    PyObject* init() { return PyModuleDef_Init(&def_); }

private:
    static int exec(PyObject* module) {
        // def_ comes first, so the interpreter's pointer to it leads back here.
        auto* self = reinterpret_cast<ModuleDefinition*>(PyModule_GetDef(module));
        try {
            auto m = py::reinterpret_borrow<py::module_>(module);
            self->body_(m);
            return 0;
        } catch (...) {
            kovrel::translate_exception();
        }
        return -1;
    }

    PyModuleDef def_;
    PyModuleDef_Slot slots_[2];
    Body body_;
};

}  // namespace kovrel

#define KOVREL_MODULE(name, variable)                                                                  \
    static void kovrel_module_body_##name(pybind11::module_&);                                         \
    static kovrel::ModuleDefinition kovrel_module_definition_##name(#name, &kovrel_module_body_##name); \
    extern "C" PYBIND11_EXPORT PyObject* PyInit_##name() { return kovrel_module_definition_##name.init(); } \
    static void kovrel_module_body_##name(pybind11::module_& variable)
