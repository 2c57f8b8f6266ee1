/*
 * Turns each method's signature text into a Signature and binds every fast call's arguments
 * against it, so a C++ body receives one borrowed handle per parameter slot. parse_signature runs
 * once per method at import: it interns the names, evaluates defaults with ast.literal_eval and
 * writes a doc whose first line help() reads as the signature. define_method then points a
 * PyMethodDef into that Signature, so the Signature must stay alive as long as the PyMethodDef.
 * When arguments do not fit, bind_arguments passes them to an equivalent Python function, so the
 * interpreter raises its own TypeError. Class builds the type with type(name, bases, namespace)
 * and attaches descriptors over those PyMethodDefs.
 */
#include "pyclass.hpp"

#include <pybind11/eval.h>

#include <cstddef>
#include <stdexcept>

namespace kovrel {

namespace {

// Splits "a, b=(1, 2), *args" at the commas outside brackets and quotes.
std::vector<std::string> split_params(const std::string& text) {
    std::vector<std::string> out;
    std::string current;
    // Bracket nesting depth; a comma separates only at depth 0. Example: "a, b=(1, 2), *args"
    // gives "a", " b=(1, 2)" and " *args", untrimmed; an empty text gives one empty piece.
    int depth = 0;
    // The opening quote while inside a string literal, 0 otherwise; brackets and commas inside it
    // are ignored until the same quote character appears again.
    char quote = 0;
    for (char c : text) {
        if (quote) {
            if (c == quote) quote = 0;
        } else if (c == '\'' || c == '"') {
            quote = c;
        } else if (c == '(' || c == '[' || c == '{') {
            ++depth;
        } else if (c == ')' || c == ']' || c == '}') {
            --depth;
        } else if (c == ',' && depth == 0) {
            out.push_back(current);
            current.clear();
            // The separating comma itself is dropped rather than added to the next piece.
            continue;
        }
        current += c;
    }
    out.push_back(current);
    return out;
}

std::string trim(const std::string& s) {
    std::size_t begin = s.find_first_not_of(" \t\n");
    // A text of whitespace only trims to the empty string.
    if (begin == std::string::npos) return "";
    std::size_t end = s.find_last_not_of(" \t\n");
    return s.substr(begin, end - begin + 1);
}

PyObject* intern(const std::string& text) {
    // The new reference is kept in the caller's Signature::names; nothing here releases it.
    PyObject* name = PyUnicode_InternFromString(text.c_str());
    if (!name) throw py::error_already_set();
    return name;
}

// `def name(self, /, params): pass`, made for a call whose arguments do not
// fit, so that the interpreter words the error itself.
py::object stand_in_for(const Signature& sig) {
    std::string params = sig.params;
    if (sig.is_method) {
        bool has_slash = false;
        for (const std::string& raw : split_params(params)) has_slash |= trim(raw) == "/";
        // Self must come before a positional-only marker, so when the text already has its own
        // "/", self joins that group instead of a second marker being added: "a, /, b" becomes
        // "self, a, /, b", "b" becomes "self, /, b", and empty becomes "self, /".
        params = params.empty() ? "self, /" : (has_slash ? "self, " : "self, /, ") + params;
    }
    py::dict scope;
    // The definition runs in a fresh dict used as both globals and locals, so the function is then
    // found there under its name.
    py::exec(py::str("def " + sig.name + "(" + params + "): pass"), scope, scope);
    return scope[py::str(sig.name)];
}

// Calls the stand-in with the same arguments (None in place of self), which
// raises the interpreter's TypeError; returns false with it set.
bool refuse(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    try {
        py::object function = stand_in_for(sig);
        Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
        std::vector<PyObject*> argv;
        if (sig.is_method) argv.push_back(Py_None);
        // Keyword values follow the positional ones in a vectorcall, so nargs + nkw entries are
        // copied, while the count passed below covers only the positionals plus self.
        argv.insert(argv.end(), args, args + nargs + nkw);
        PyObject* result = PyObject_Vectorcall(function.ptr(), argv.data(),
                                               static_cast<std::size_t>(nargs) + (sig.is_method ? 1 : 0), kwnames);
        if (result) {
            Py_DECREF(result);
            PyErr_Format(PyExc_TypeError, "%s() got arguments it cannot take", sig.name.c_str());
        }
    } catch (ThreadEnd&) {
        throw;
    } catch (...) {
        translate_exception();
    }
    return false;
}

}  // namespace

// Example: "width, debug=False, *args, **kwargs" gives names width and debug with defaults null
// and False, positional 2 and both var flags, so slots() is 4.
Signature parse_signature(const char* name, const char* params, const char* doc, bool is_method) {
    Signature sig;
    sig.name = name;
    std::string text = trim(params ? params : "");
    bool keyword_only = false;
    if (!text.empty()) {
        py::object literal_eval = py::module_::import("ast").attr("literal_eval");
        for (const std::string& raw : split_params(text)) {
            std::string param = trim(raw);
            // "/" adds no name; it matters only to the text kept in params and doc.
            if (param == "/") continue;
            if (param == "*") {
                keyword_only = true;
                continue;
            }
            if (param.rfind("**", 0) == 0) {
                sig.var_kwargs = true;
                continue;
            }
            if (param.rfind("*", 0) == 0) {
                sig.var_args = true;
                // Names after *args can be given only by keyword, as after a bare "*".
                keyword_only = true;
                continue;
            }
            // A named parameter after **kwargs is rejected at import as a programming error.
            if (sig.var_kwargs) throw std::logic_error(sig.name + ": parameter after **kwargs");
            std::size_t eq = param.find('=');
            std::string pname = trim(param.substr(0, eq));
            PyObject* fallback = nullptr;
            if (eq != std::string::npos)
                fallback = literal_eval(py::str(trim(param.substr(eq + 1)))).release().ptr();
            sig.names.push_back(intern(pname));
            sig.defaults.push_back(fallback);
            // Only names before "*" or "*args" count as positional; bind_arguments fills the first
            // `positional` names from positional arguments in order.
            if (!keyword_only) ++sig.positional;
        }
    }
    sig.params = text;
    sig.is_method = is_method;
    std::string shown = text;
    // "$self" marks the bound parameter in the text-signature format, so help() and inspect leave
    // it out for bound methods.
    if (is_method) shown = shown.empty() ? "$self, /" : "$self, /, " + shown;
    sig.doc = sig.name + "(" + shown + ")\n--\n\n" + (doc ? doc : "");
    return sig;
}

void define_method(PyMethodDef& def, const Signature& signature, FastCall call) {
    def.ml_name = signature.name.c_str();
    // The fast-call function is stored through a generic function pointer because PyMethodDef
    // holds a PyCFunction; the flags tell the interpreter which signature to call it with.
    def.ml_meth = reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(call));
    def.ml_flags = METH_FASTCALL | METH_KEYWORDS;
    def.ml_doc = signature.doc.c_str();
}

// Every pointer written to out is borrowed: from the caller's args, the Signature's defaults, or
// holders, which the caller keeps until the body returns. Example: for "width, debug=False" and
// f(3, debug=True), out[0] gets 3 by position and out[1] gets True from the keyword.
bool bind_arguments(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                    PyObject** out, py::object holders[2]) {
    const std::size_t named = sig.names.size();
    if (!kwnames && !sig.var_args && !sig.var_kwargs && static_cast<std::size_t>(nargs) == named &&
        named == sig.positional) {
        // every parameter given by position, the common call
        for (std::size_t i = 0; i < named; ++i) out[i] = args[i];
        return true;
    }
    // A null slot marks a parameter not yet given; the duplicate and missing checks below rely on
    // it.
    for (std::size_t i = 0; i < sig.slots(); ++i) out[i] = nullptr;

    std::size_t given = static_cast<std::size_t>(nargs);
    // More positional arguments than positional names and no *args to take them, e.g. two for
    // "width".
    if (given > sig.positional && !sig.var_args) return refuse(sig, args, nargs, kwnames);
    // The first names take positional arguments up to the positional count; with *args the
    // remainder goes into its tuple.
    std::size_t direct = given < sig.positional ? given : sig.positional;
    for (std::size_t i = 0; i < direct; ++i) out[i] = args[i];
    if (sig.var_args) {
        PyObject* extra = PyTuple_New(static_cast<Py_ssize_t>(given - direct));
        if (!extra) return false;
        for (std::size_t i = direct; i < given; ++i) {
            Py_INCREF(args[i]);
            PyTuple_SET_ITEM(extra, static_cast<Py_ssize_t>(i - direct), args[i]);
        }
        holders[0] = py::reinterpret_steal<py::object>(extra);
        // *args takes the slot just after the names and **kwargs the one after that, matching
        // slots().
        out[named] = extra;
    }
    if (sig.var_kwargs) {
        holders[1] = py::dict();
        out[named + sig.var_args] = holders[1].ptr();
    }

    Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        PyObject* key = PyTuple_GET_ITEM(kwnames, k);
        PyObject* value = args[nargs + k];
        std::size_t index = named;
        // An identity test against the interned names comes first as a cheap match; the loop below
        // compares by value for keyword strings that are equal but not the same object.
        for (std::size_t i = 0; i < named && index == named; ++i)
            if (sig.names[i] == key) index = i;
        for (std::size_t i = 0; i < named && index == named; ++i) {
            int eq = PyUnicode_Compare(sig.names[i], key);
            // -1 is also the "less than" result, so only a pending error marks a failed
            // comparison.
            if (eq == -1 && PyErr_Occurred()) return false;
            if (eq == 0) index = i;
        }
        if (index == named) {
            if (!sig.var_kwargs) return refuse(sig, args, nargs, kwnames);
            if (PyDict_SetItem(holders[1].ptr(), key, value) < 0) return false;
            continue;
        }
        // A parameter already filled, by position or an earlier keyword, is given again.
        if (out[index]) return refuse(sig, args, nargs, kwnames);
        out[index] = value;
    }

    for (std::size_t i = 0; i < named; ++i) {
        if (out[i]) continue;
        // A required parameter that no argument filled.
        if (!sig.defaults[i]) return refuse(sig, args, nargs, kwnames);
        out[i] = sig.defaults[i];
    }
    return true;
}

Class::Class(py::module_ module, const char* name, py::handle bases, const char* doc) : module_(module) {
    // A single base is wrapped into a one-element tuple, as type() needs a tuple of bases.
    py::tuple base_tuple = py::isinstance<py::tuple>(bases) ? py::reinterpret_borrow<py::tuple>(bases)
                                                            : py::make_tuple(bases);
    py::dict namespace_;
    // __module__ and __qualname__ make the class report this module and its own name, as a class
    // statement would.
    namespace_["__module__"] = module.attr("__name__");
    namespace_["__qualname__"] = py::str(name);
    if (doc) namespace_["__doc__"] = py::str(doc);
    // Calling type itself yields an ordinary heap class, so Python subclasses can override these
    // methods.
    type_ = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyType_Type))(name, base_tuple,
                                                                                           namespace_);
}

void Class::add_method(PyMethodDef* def) {
    // The descriptor is tied to this type and rejects a self of an unrelated type; it keeps def's
    // pointer for its whole life.
    PyObject* descr = PyDescr_NewMethod(reinterpret_cast<PyTypeObject*>(type_.ptr()), def);
    if (!descr) throw py::error_already_set();
    type_.attr(def->ml_name) = py::reinterpret_steal<py::object>(descr);
}

void Class::add_class_method(PyMethodDef* def) {
    // A class-method descriptor passes the class, or the subclass it is called through, as the
    // body's first handle.
    PyObject* descr = PyDescr_NewClassMethod(reinterpret_cast<PyTypeObject*>(type_.ptr()), def);
    if (!descr) throw py::error_already_set();
    type_.attr(def->ml_name) = py::reinterpret_steal<py::object>(descr);
}

Class& Class::attr(const char* name, py::handle value) {
    type_.attr(name) = value;
    return *this;
}

py::object Class::finish() {
    // Bound under the type's __name__, which is the name given to the constructor.
    module_.attr(type_.attr("__name__")) = type_;
    return type_;
}

}  // namespace kovrel
