// The interpreter's definition of one extension module, in the C API alone, so
// that every module uses it: the schema modules (built without exceptions or
// the C++ runtime) and, through KOVREL_MODULE (module_def.hpp), the others.
//
// Multi-phase initialisation with a single exec step: `step(module, data)`
// fills the new module and returns false with a Python error set when it
// fails, which reaches the importer unchanged.
//
// The modules load in the main interpreter only. They keep process-wide
// handles (classes, interned names, imported functions) and the message
// library beneath them keeps its own, so a module filled in a second
// interpreter would mix that interpreter's objects with the main one's. An
// import in any other interpreter raises ImportError before the module is
// filled, and the interpreter that asked goes on; Python 3.12 and later refuse
// it themselves, through the module's Py_mod_multiple_interpreters slot.
#pragma once

#include <Python.h>

namespace kovrel {

class ModuleDefinition {
public:
    using Step = bool (*)(PyObject* module, const void* data);

    ModuleDefinition(const char* name, Step step, const void* data)
        : def_{PyModuleDef_HEAD_INIT, name, nullptr, 0, nullptr, slots_, nullptr, nullptr, nullptr},
          slots_{{Py_mod_exec, reinterpret_cast<void*>(&ModuleDefinition::exec)},
#if PY_VERSION_HEX >= 0x030C0000
                 {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
#endif
                 {0, nullptr}},
          step_(step),
          data_(data) {
    }
    ModuleDefinition(const ModuleDefinition&) = delete;
    ModuleDefinition& operator=(const ModuleDefinition&) = delete;

    // What the module's PyInit_<name> returns.
    PyObject* init() { return PyModuleDef_Init(&def_); }

private:
    static int exec(PyObject* module) {
        if (!in_main_interpreter(module)) return -1;
        // def_ comes first in a standard-layout class, so the interpreter's
        // pointer to it leads back here.
        const auto* self = reinterpret_cast<const ModuleDefinition*>(PyModule_GetDef(module));
        return self && self->step_(module, self->data_) ? 0 : -1;
    }

    // True in the main interpreter; elsewhere false, with ImportError set.
    static bool in_main_interpreter(PyObject* module) {
        if (PyInterpreterState_Get() == PyInterpreterState_Main()) return true;
        PyObject* name = PyModule_GetNameObject(module);
        if (!name) return false;
        PyObject* message = PyUnicode_FromFormat(
            "%U cannot be imported in a subinterpreter: it keeps process-wide state, so it loads in the main "
            "interpreter only",
            name);
        if (message) {
            PyErr_SetImportError(message, name, nullptr);
            Py_DECREF(message);
        }
        Py_DECREF(name);
        return false;
    }

    PyModuleDef def_;
#if PY_VERSION_HEX >= 0x030C0000
    PyModuleDef_Slot slots_[3];
#else
    PyModuleDef_Slot slots_[2];
#endif
    Step step_;
    const void* data_;
};

}  // namespace kovrel
