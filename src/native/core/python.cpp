/*
 * Implements helpers that let native code act like the interpreter's own statements: attribute
 * lookup, tuple unpacking, global lookup, imports and argument checks raise the same exception
 * types and messages that Python code would. C++ exceptions reach Python only through
 * translate_exception, which must run inside a catch block because it rethrows the current
 * exception to inspect it. OptionalGroup wraps imports so that a missing library's error keeps its
 * type but gains the install command.
 */
#include "python.hpp"

#include <new>
#include <stdexcept>
#include <string>

namespace kovrel {

Name::Name(const char* text) : ptr_(PyUnicode_InternFromString(text)) {
    if (!ptr_) throw py::error_already_set();
}

void translate_exception() noexcept {
    try {
        // Rethrowing the exception in flight lets the catch clauses below pick by type.
        throw;
    } catch (py::error_already_set& e) {
        e.restore();
    } catch (py::builtin_exception& e) {
        e.set_error();
    } catch (std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (std::exception& e) {
        // The exception's what() text becomes the RuntimeError message.
        PyErr_SetString(PyExc_RuntimeError, e.what());
    } catch (...) {
        PyErr_SetString(PyExc_RuntimeError, "unknown C++ exception");
    }
}

namespace {
// Created during the library's static initialisation, which requires a running interpreter when
// the library loads.
const Name release("release");
}  // namespace

void release_lock(py::handle lock) noexcept {
    // Without the interpreter lock no Python call may be made, so the lock is left as it is.
    if (!holds_interpreter()) return;
    PyObject* result = PyObject_CallMethodNoArgs(lock.ptr(), release.ptr());
    // A destructor cannot raise, so a failed release is reported as unraisable, which also clears
    // the error.
    if (result) Py_DECREF(result);
    else PyErr_WriteUnraisable(lock.ptr());
}

py::object get_optional(py::handle obj, const Name& name) {
#if PY_VERSION_HEX >= 0x030D0000
    // From 3.13 the lookup reports a missing attribute as 0 with a null value, without raising
    // AttributeError.
    PyObject* value = nullptr;
    if (PyObject_GetOptionalAttr(obj.ptr(), name.ptr(), &value) < 0) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(value);
#else
    PyObject* value = PyObject_GetAttr(obj.ptr(), name.ptr());
    if (value) return py::reinterpret_steal<py::object>(value);
    // Earlier versions emulate that: only AttributeError means missing, and any other error
    // propagates.
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();
    return py::object();
#endif
}

std::vector<py::object> unpack(py::handle value, std::size_t count) {
    PyObject* iterator = PyObject_GetIter(value.ptr());
    if (!iterator) {
        // The error is reworded only when the type has neither __iter__ nor the sequence protocol;
        // a TypeError raised by an object's own __iter__ passes unchanged.
        if (PyErr_ExceptionMatches(PyExc_TypeError) && !Py_TYPE(value.ptr())->tp_iter &&
            !PySequence_Check(value.ptr())) {
            PyErr_Clear();
            PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object", Py_TYPE(value.ptr())->tp_name);
        }
        throw py::error_already_set();
    }
    py::object it = py::reinterpret_steal<py::object>(iterator);
    std::vector<py::object> items;
    items.reserve(count);
    // At most count + 1 items are read, since one beyond count is enough to report "too many"
    // without draining the iterator. Example: count 2 with (1, 2, 3) reads three items and raises;
    // (1,) stops after one and gives "expected 2, got 1".
    while (items.size() <= count) {
        PyObject* item = PyIter_Next(iterator);
        if (!item) {
            if (PyErr_Occurred()) throw py::error_already_set();
            break;
        }
        items.push_back(py::reinterpret_steal<py::object>(item));
    }
    if (items.size() < count) {
        PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected %zu, got %zu)", count, items.size());
        throw py::error_already_set();
    }
    if (items.size() > count) {
        PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %zu)", count);
        throw py::error_already_set();
    }
    return items;
}

py::object module_global(py::handle module_dict, const Name& name) {
    // Null without an error means the key is absent, and null with an error means hashing or
    // comparing failed; only the first becomes NameError. Only this dict is searched, so builtins
    // are not found.
    PyObject* value = PyDict_GetItemWithError(module_dict.ptr(), name.ptr());  // borrowed
    if (!value) {
        if (!PyErr_Occurred()) PyErr_Format(PyExc_NameError, "name '%U' is not defined", name.ptr());
        throw py::error_already_set();
    }
    return py::reinterpret_borrow<py::object>(value);
}

py::object import_from(const char* module_name, const char* name) {
    // Errors from importing the module itself pass on unchanged.
    py::module_ module = py::module_::import(module_name);
    PyObject* value = PyObject_GetAttrString(module.ptr(), name);
    if (value) return py::reinterpret_steal<py::object>(value);
    // Only a missing attribute becomes the ImportError; any other error from the lookup passes on.
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();
    PyErr_Format(PyExc_ImportError, "cannot import name '%s' from '%s'", name, module_name);
    throw py::error_already_set();
}

py::module_ OptionalGroup::import(const char* module_name) const {
    try {
        return py::module_::import(module_name);
    } catch (py::error_already_set& error) {
        // The rewritten error replaces the original; errors that are not import failures come back
        // unchanged.
        throw with_install_hint(error);
    }
}

py::object OptionalGroup::import_from(const char* module_name, const char* name) const {
    try {
        return kovrel::import_from(module_name, name);
    } catch (py::error_already_set& error) {
        throw with_install_hint(error);
    }
}

std::string OptionalGroup::install_command() const { return std::string("pip install \"kovrel[") + name_ + "]\""; }

py::error_already_set OptionalGroup::with_install_hint(const py::error_already_set& error) const {
    PyObject* type = error.type().ptr();
    if (type != PyExc_ModuleNotFoundError && type != PyExc_ImportError) return error;
    py::object original = error.value();
    py::str message(std::string(py::str(original)) + "; it comes with the group \"" + name_ + "\": " +
                    install_command());
    // The new exception has the same type and keeps the original's name and path attributes.
    py::object hinted = py::handle(type)(message, py::arg("name") = original.attr("name"),
                                         py::arg("path") = original.attr("path"));
    // PyException_SetCause takes over the reference, hence release(); the original becomes
    // __cause__.
    PyException_SetCause(hinted.ptr(), original.release().ptr());
    PyErr_SetObject(type, hinted.ptr());
    // A default-constructed error_already_set takes in the error just made pending.
    return py::error_already_set();
}

void import_public_names(py::module_ target, const char* module_name) {
    py::module_ source = py::module_::import(module_name);
    // With __all__, exactly its names are copied; a listed name the module lacks raises
    // AttributeError.
    if (py::hasattr(source, "__all__")) {
        for (py::handle name : source.attr("__all__")) target.attr(name) = source.attr(name);
        return;
    }
    py::dict names = source.attr("__dict__");
    for (auto [name, value] : names) {
        // A starts-with test: names beginning with an underscore are skipped.
        if (py::str(name).cast<std::string>().rfind('_', 0) == 0) continue;
        target.attr(name) = value;
    }
}

void expect_exact_type(py::handle value, PyTypeObject* type, const char* argument) {
    // The type is compared exactly, so an instance of a subclass is rejected.
    if (value.is_none() || Py_TYPE(value.ptr()) == type) return;
    PyErr_Format(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)", argument,
                 type->tp_name, Py_TYPE(value.ptr())->tp_name);
    throw py::error_already_set();
}

double to_double(py::handle value) {
    double d = PyFloat_AsDouble(value.ptr());
    // -1.0 is both a valid result and the error value, so only a pending error signals failure.
    if (d == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    return d;
}

}  // namespace kovrel
