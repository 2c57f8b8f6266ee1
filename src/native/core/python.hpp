// Small Python utilities that every module uses, each in one way.
//
// Conventions of the native code:
// - Names: attribute, method and keyword names are `Name`s, interned once at
//   import in a `names` namespace at the top of the module.
// - Handles kept across calls (a module's classes, imported functions) are
//   `Kept`: a strong reference held for the life of the process.
// - A base-class method runs through the class: `call_method(Base, names::update, self, debug)`;
//   an operation that a subclass may override runs through the object: `call_method(self, ...)`.
// - Errors: a Python error passes on unchanged as py::error_already_set; a new
//   one is raised with the interpreter's own exception types and texts.
//   `translate_exception` is the one mapping of C++ exceptions to Python ones,
//   in methods and at import alike.
#pragma once

#include <pybind11/pybind11.h>

#if defined(__GLIBCXX__)
#include <cxxabi.h>
#endif

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

// PyObject_Vectorcall and PyObject_VectorcallMethod, each through a frame of
// its own that the interpreter's ending of a daemon thread does not unwind
// past (thread_end.cpp).
extern "C" PyObject* kovrel_vectorcall(PyObject* callable, PyObject* const* args, size_t nargsf, PyObject* kwnames);
extern "C" PyObject* kovrel_vectorcall_method(PyObject* name, PyObject* const* args, size_t nargsf,
                                              PyObject* kwnames);

namespace kovrel {

namespace py = pybind11;

// An attribute or keyword name, interned once and kept for the life of the
// process (no destructor runs after the interpreter is gone).
class Name {
public:
    explicit Name(const char* text);
    PyObject* ptr() const { return ptr_; }
    operator py::handle() const { return ptr_; }

private:
    PyObject* ptr_;
};

// A strong reference kept for the life of the process: bound once, when the
// module is imported, and never released. It is a handle, so it passes
// wherever pybind11 takes one (arguments, attributes, calls).
class Kept : public py::handle {
public:
    Kept() = default;
    Kept(const Kept&) = delete;
    Kept& operator=(const Kept&) = delete;
    Kept& operator=(py::object value) {
        m_ptr = value.release().ptr();
        return *this;
    }
};

// The unwinding by which the interpreter ends a daemon thread that wakes
// after the interpreter began to finish (the thread holds no interpreter lock
// then). A `catch (...)` must let it pass untouched, first:
//
//     } catch (kovrel::ThreadEnd&) {
//         throw;
//     } catch (...) {
//         undo();  // Python calls: never while the thread is being ended
//         throw;
//     }
#if defined(__GLIBCXX__)
using ThreadEnd = abi::__forced_unwind;
#else
struct ThreadEnd {};  // no such unwinding here
#endif

// Whether the running thread holds the interpreter lock. Native clean-up
// (a destructor) that touches Python checks it first: it is false while the
// interpreter ends the thread (see ThreadEnd), and then nothing of Python may
// be touched.
inline bool holds_interpreter() { return PyGILState_Check() == 1; }

// lock.release(), from a destructor: while an error may be passing on (kept
// in its C++ exception, not pending); a failure to release is reported as
// unraisable; nothing is done while the interpreter ends the thread.
void release_lock(py::handle lock) noexcept;

// Sets the Python error for the C++ exception being handled: a pending Python
// error is restored unchanged, pybind11's builtin exceptions become their
// Python types, std::bad_alloc MemoryError, anything else RuntimeError.
// Call it only inside a catch block.
void translate_exception() noexcept;

// A new reference from the C API, or the pending error thrown.
inline py::object steal(PyObject* result) {
    if (!result) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(result);
}

// getattr(obj, name)
inline py::object get(py::handle obj, const Name& name) { return steal(PyObject_GetAttr(obj.ptr(), name.ptr())); }

// getattr(obj, name) where the attribute may be missing: a null object when
// it is (an AttributeError), any other error thrown.
py::object get_optional(py::handle obj, const Name& name);

// setattr(obj, name, value)
inline void set(py::handle obj, const Name& name, py::handle value) {
    if (PyObject_SetAttr(obj.ptr(), name.ptr(), value.ptr()) < 0) throw py::error_already_set();
}

namespace detail {

// The handles of a vectorcall: `first`, then each argument as pybind11 casts
// it, held for the call.
template <std::size_t Count>
struct CallArguments {
    py::object values[Count];
    PyObject* argv[Count];
};

template <class... Args>
CallArguments<1 + sizeof...(Args)> call_arguments(py::handle first, Args&&... args) {
    CallArguments<1 + sizeof...(Args)> call{
        {py::reinterpret_borrow<py::object>(first),
         py::reinterpret_steal<py::object>(py::detail::make_caster<Args>::cast(
             std::forward<Args>(args), py::return_value_policy::automatic_reference, nullptr))...},
        {}};
    for (std::size_t i = 0; i < 1 + sizeof...(Args); ++i) {
        if (!call.values[i]) throw py::error_already_set();
        call.argv[i] = call.values[i].ptr();
    }
    return call;
}

}  // namespace detail

// obj.name(args...): looked up on the object, so a subclass's override runs;
// on a class, `call_method(Base, names::update, self)` runs the base's own.
template <class... Args>
py::object call_method(py::handle obj, const Name& name, Args&&... args) {
    auto call = detail::call_arguments(obj, std::forward<Args>(args)...);
    return steal(kovrel_vectorcall_method(name.ptr(), call.argv,
                                          (1 + sizeof...(Args)) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

// callable(args...)
template <class... Args>
py::object call(py::handle callable, Args&&... args) {
    auto call = detail::call_arguments(callable, std::forward<Args>(args)...);
    return steal(kovrel_vectorcall(call.argv[0], call.argv + 1, sizeof...(Args) | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                   nullptr));
}

// The interpreter's truth test, bool(value).
inline bool truth(py::handle value) {
    int result = PyObject_IsTrue(value.ptr());
    if (result < 0) throw py::error_already_set();
    return result == 1;
}

// `a <op> b` tested for truth (op is Py_LT, Py_EQ, ...), as `if a < b:` does.
inline bool compare(py::handle a, py::handle b, int op) {
    int result = PyObject_RichCompareBool(a.ptr(), b.ptr(), op);
    if (result < 0) throw py::error_already_set();
    return result == 1;
}

// `a <op> b` as a value: for arrays and tensors, the elementwise result.
inline py::object rich_compare(py::handle a, py::handle b, int op) {
    return steal(PyObject_RichCompare(a.ptr(), b.ptr(), op));
}

// `x, y, ... = value` for `count` targets, with the interpreter's errors.
std::vector<py::object> unpack(py::handle value, std::size_t count);

// A global of a module, looked up in its namespace at each call, as a Python
// function's body does: NameError when it is not there.
py::object module_global(py::handle module_dict, const Name& name);

// `from module import name`: ImportError "cannot import name ..." when the
// module lacks it.
py::object import_from(const char* module_name, const char* name);

// One of the package's optional groups (`pip install "kovrel[tsne]"`), through
// which a module imports the libraries that the group brings, at load or in a
// call. Where one is missing (or fails to load), the ModuleNotFoundError or
// ImportError keeps its type, `name` and `path`, has the original error as its
// cause, and its message ends with the command that installs the group:
//
//     No module named 'sklearn'; it comes with the group "tsne": pip install "kovrel[tsne]"
//
// Any other error (a subclass of ImportError among them) passes on unchanged.
class OptionalGroup {
public:
    explicit constexpr OptionalGroup(const char* name) : name_(name) {}
    // import module_name
    py::module_ import(const char* module_name) const;
    // from module_name import name
    py::object import_from(const char* module_name, const char* name) const;
    // The command that installs the group: pip install "kovrel[tsne]"
    std::string install_command() const;

private:
    // The error to raise in place of `error`.
    py::error_already_set with_install_hint(const py::error_already_set& error) const;

    const char* name_;
};

// `from module import *` into `target`: the names of the module's `__all__`,
// else every name without a leading underscore.
void import_public_names(py::module_ target, const char* module_name);

// Python's print(*args).
template <class... Args>
void print(Args&&... args) {
    py::print(std::forward<Args>(args)...);
}

// The typed-argument test: `value` must be None or exactly of `type`, else
// TypeError "Argument 'x' has incorrect type (expected str, got list)".
void expect_exact_type(py::handle value, PyTypeObject* type, const char* argument);

// float(value) as a C double; the interpreter's own TypeError otherwise.
double to_double(py::handle value);

}  // namespace kovrel
