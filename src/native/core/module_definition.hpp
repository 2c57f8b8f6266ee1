// The interpreter's definition of one extension module, in the C API alone, so
// that every module uses it: the schema modules (built without exceptions or
// the C++ runtime) and, through KOVREL_MODULE (module_def.hpp), the others.
//
// Multi-phase initialisation with a single exec step: `step(module, data)`
// fills the new module and returns false with a Python error set when it
// fails, which reaches the importer unchanged.
#pragma once

#include <Python.h>

namespace kovrel {

class ModuleDefinition {
public:
    using Step = bool (*)(PyObject* module, const void* data);

    ModuleDefinition(const char* name, Step step, const void* data)
        : def_{PyModuleDef_HEAD_INIT, name, nullptr, 0, nullptr, slots_, nullptr, nullptr, nullptr},
          slots_{{Py_mod_exec, reinterpret_cast<void*>(&ModuleDefinition::exec)}, {0, nullptr}},
          step_(step),
          data_(data) {}
    ModuleDefinition(const ModuleDefinition&) = delete;
    ModuleDefinition& operator=(const ModuleDefinition&) = delete;

    // What the module's PyInit_<name> returns.
    PyObject* init() { return PyModuleDef_Init(&def_); }

private:
    static int exec(PyObject* module) {
        // def_ comes first in a standard-layout class, so the interpreter's
        // pointer to it leads back here.
        const auto* self = reinterpret_cast<const ModuleDefinition*>(PyModule_GetDef(module));
        return self && self->step_(module, self->data_) ? 0 : -1;
    }

    PyModuleDef def_;
    PyModuleDef_Slot slots_[2];
    Step step_;
    const void* data_;
};

}  // namespace kovrel
