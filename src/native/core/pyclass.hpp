// Building Python classes whose methods are C++ functions.
//
// A scene-object class must be a real Python class: it derives from a Python
// base, takes instance attributes, can be subclassed in Python with overrides,
// and shows its signatures in help(). So a module creates it at import with
// `type(name, bases, namespace)` and attaches each C++ function as a method
// descriptor over a static PyMethodDef (METH_FASTCALL | METH_KEYWORDS).
//
// A method body is a plain function of borrowed handles, self first:
//
//     py::object set_width(py::handle self, py::handle width);
//
//     py::object Panel = kovrel::Class(m, "Panel", kobj)
//         .method<set_width>("set_width", "width", kovrel::chained)
//         .finish();
//
// The signature text ("width, debug=False, *args, **kwargs") is the one place
// that names the parameters: it gives the argument parsing, the defaults
// (Python literals, evaluated once at import) and the signature that help()
// and inspect show. Python exceptions pass through unchanged; C++ exceptions
// become Python ones.
#pragma once

#include "python.hpp"

#include <pybind11/pybind11.h>

#include <array>
#include <cstddef>
#include <initializer_list>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace kovrel {

namespace py = pybind11;

// The parameters of one method or function, parsed from its signature text.
struct Signature {
    std::string name;                 // the callable's name, for error messages
    std::vector<PyObject*> names;     // interned parameter names, self excluded
    std::vector<PyObject*> defaults;  // one per name; nullptr where required
    std::size_t positional = 0;       // how many names may be given by position
    bool var_args = false;            // `*args`: extra positional arguments as a tuple
    bool var_kwargs = false;          // `**kwargs`: extra keywords as a dict
    std::string doc;                  // "name($self, /, ...)\n--\n\n" + doc text
    std::string params;               // the parameter text as written, self excluded
    bool is_method = false;

    // Handles the call passes to the body: the names, then *args, then **kwargs.
    std::size_t slots() const { return names.size() + var_args + var_kwargs; }
};

Signature parse_signature(const char* name, const char* params, const char* doc, bool is_method);

// Fills `out` (signature.slots() entries) from a vectorcall. Returns false with
// a Python TypeError set when the arguments do not fit: the interpreter's own,
// raised by calling a Python function of the same signature with them. `holders` keeps the
// *args tuple and **kwargs dict alive for the call.
bool bind_arguments(const Signature& signature, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                    PyObject** out, py::object holders[2]);

// Runs `body` and turns whatever it throws into a Python error, but for the
// unwinding by which the interpreter ends a daemon thread that wakes after it
// began to finish: that one passes on, as through the interpreter's own code.
template <class Body>
PyObject* guarded(Body&& body) {
    try {
        return body();
    } catch (ThreadEnd&) {
        throw;
    } catch (...) {
        translate_exception();
    }
    return nullptr;
}

// A C function called as METH_FASTCALL | METH_KEYWORDS: self, then the
// vectorcall's arguments.
using FastCall = PyObject* (*)(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

// Fills `def` for a fast call with keywords: the name and the doc line come
// from `signature`, which must live as long as `def` does.
void define_method(PyMethodDef& def, const Signature& signature, FastCall call);

// How a method's result reaches the caller.
enum Returns {
    as_is,    // what the body returns (None for a void body)
    chained,  // the object itself when the body returns nothing or None
};

namespace detail {

template <class F>
struct arity;
template <class R, class... A>
struct arity<R (*)(A...)> {
    static constexpr std::size_t value = sizeof...(A);
    using result = R;
};

template <auto Fn, bool WithSelf, std::size_t... I>
PyObject* call(PyObject* self, PyObject** slots, std::index_sequence<I...>, Returns returns) {
    using Result = typename arity<decltype(Fn)>::result;
    auto invoke = [&] {
        if constexpr (WithSelf)
            return Fn(py::handle(self), py::handle(slots[I])...);
        else
            return Fn(py::handle(slots[I])...);
    };
    py::object result;
    if constexpr (std::is_void_v<Result>)
        invoke();
    else
        result = invoke();
    if (returns == chained && (!result || result.is_none())) return py::handle(self).inc_ref().ptr();
    if (!result) return py::none().release().ptr();
    return result.release().ptr();
}

// One PyMethodDef and Signature per C++ function, in static storage: the
// method descriptor keeps a pointer to the PyMethodDef for as long as it lives.
template <auto Fn, bool WithSelf>
struct Slot {
    static constexpr std::size_t params = arity<decltype(Fn)>::value - (WithSelf ? 1 : 0);
    static inline Signature signature;
    static inline PyMethodDef def{};
    static inline Returns returns = as_is;

    static PyObject* trampoline(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
        return guarded([&]() -> PyObject* {
            std::array<PyObject*, params + 1> slots{};
            py::object holders[2];
            if (!bind_arguments(signature, args, nargs, kwnames, slots.data(), holders)) return nullptr;
            return call<Fn, WithSelf>(self, slots.data(), std::make_index_sequence<params>{}, returns);
        });
    }

    static PyMethodDef* define(const char* name, const char* params_text, const char* doc, Returns how) {
        signature = parse_signature(name, params_text, doc, WithSelf);
        if (signature.slots() != params)
            throw std::logic_error(std::string(name) + ": the signature names " +
                                   std::to_string(signature.slots()) + " parameters, the function takes " +
                                   std::to_string(params));
        returns = how;
        define_method(def, signature, &trampoline);
        return &def;
    }
};

}  // namespace detail

// A Python class under construction: `type(name, bases, {...})` in the module,
// then its methods in the order users meet them.
class Class {
public:
    // `bases` is one class or a tuple of classes.
    Class(py::module_ module, const char* name, py::handle bases, const char* doc = nullptr);

    // A method; `params` lists the parameters after self.
    template <auto Fn>
    Class& method(const char* name, const char* params = "", Returns returns = as_is, const char* doc = nullptr) {
        add_method(detail::Slot<Fn, true>::define(name, params, doc, returns));
        return *this;
    }

    // A class method: the body receives the class as its first handle.
    template <auto Fn>
    Class& class_method(const char* name, const char* params = "", const char* doc = nullptr) {
        add_class_method(detail::Slot<Fn, true>::define(name, params, doc, as_is));
        return *this;
    }

    // A plain class attribute.
    Class& attr(const char* name, py::handle value);

    // Binds the class in the module under its name and returns it.
    py::object finish();

    py::object type() const { return type_; }

protected:
    // A method over a PyMethodDef in static storage (the descriptor keeps a
    // pointer to it), as a plain method descriptor.
    void add_method(PyMethodDef* def);

private:
    void add_class_method(PyMethodDef* def);

    py::module_ module_;
    py::object type_;
};

// A module-level function with the same argument handling as methods.
template <auto Fn>
void function(py::module_ module, const char* name, const char* params = "", const char* doc = nullptr) {
    PyMethodDef* def = detail::Slot<Fn, false>::define(name, params, doc, as_is);
    py::object fn = py::reinterpret_steal<py::object>(PyCFunction_NewEx(def, nullptr, module.attr("__name__").ptr()));
    if (!fn) throw py::error_already_set();
    module.attr(name) = fn;
}

}  // namespace kovrel
