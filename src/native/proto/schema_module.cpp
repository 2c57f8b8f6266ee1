// The import body shared by every schema module.
//
// The serialised file goes into protobuf's default descriptor pool, which
// builds and links every descriptor of the file; the module then binds those
// descriptors, creates one class per top-level message and registers each with
// the default symbol database, as protobuf's own generated modules do.
#include "schema_module.hpp"

#include <cctype>
#include <exception>
#include <string>

namespace py = pybind11;

namespace kovrel::schema {
namespace {

// "_" + the name in capitals: Vec4 -> _VEC4, LoadTag -> _LOADTAG.
std::string descriptor_name(const std::string& name) {
    std::string out = "_";
    for (char c : name) out += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

py::object make_class(const py::object& metaclass, const py::object& base, const std::string& name,
                      py::dict namespace_) {
    return metaclass(py::str(name), py::make_tuple(base), namespace_);
}

}  // namespace

void build(py::module_ m, const File& file) {
    if (file.has_enums)
        m.attr("enum_type_wrapper") = py::module_::import("google.protobuf.internal.enum_type_wrapper");
    m.attr("_descriptor") = py::module_::import("google.protobuf.descriptor");
    py::module_ message = py::module_::import("google.protobuf.message");
    m.attr("_message") = message;
    py::module_ reflection = py::module_::import("google.protobuf.reflection");
    m.attr("_reflection") = reflection;
    py::module_ symbol_database = py::module_::import("google.protobuf.symbol_database");
    m.attr("_symbol_database") = symbol_database;
    py::object sym_db = symbol_database.attr("Default")();
    m.attr("_sym_db") = sym_db;

    for (std::size_t i = 0; i < file.dependency_count; ++i) {
        const Dependency& dep = file.dependencies[i];
        // from <package> import <name>
        py::module_::import((std::string(dep.package) + "." + dep.name).c_str());
        m.attr(dep.alias) = py::module_::import(dep.package).attr(dep.name);
    }

    py::object pool = py::module_::import("google.protobuf.descriptor_pool").attr("Default")();
    py::bytes serialized(reinterpret_cast<const char*>(file.serialized), file.serialized_size);
    py::object descriptor = pool.attr("AddSerializedFile")(serialized);
    m.attr("DESCRIPTOR") = descriptor;

    py::dict enums = descriptor.attr("enum_types_by_name");
    if (file.has_enums) {
        py::object wrapper = m.attr("enum_type_wrapper").attr("EnumTypeWrapper");
        for (auto item : enums) {
            std::string name = py::str(item.first);
            py::object enum_descriptor = py::reinterpret_borrow<py::object>(item.second);
            m.attr(descriptor_name(name).c_str()) = enum_descriptor;
            sym_db.attr("RegisterEnumDescriptor")(enum_descriptor);
            m.attr(name.c_str()) = wrapper(enum_descriptor);
            for (py::handle value : enum_descriptor.attr("values"))
                m.attr(value.attr("name")) = value.attr("number");
        }
    }

    py::dict messages = descriptor.attr("message_types_by_name");
    for (std::size_t i = 0; i < file.message_count; ++i) {
        const Message& msg = file.messages[i];
        py::object message_descriptor = messages[py::str(msg.name)];
        py::dict nested = message_descriptor.attr("nested_types_by_name");
        for (const char* entry : msg.entries)
            m.attr(descriptor_name(std::string(msg.name) + "_" + entry).c_str()) = nested[py::str(entry)];
        m.attr(descriptor_name(msg.name).c_str()) = message_descriptor;
    }

    sym_db.attr("RegisterFileDescriptor")(descriptor);

    py::object metaclass = reflection.attr("GeneratedProtocolMessageType");
    py::object base = message.attr("Message");
    py::str module_name(file.module);
    for (std::size_t i = 0; i < file.message_count; ++i) {
        const Message& msg = file.messages[i];
        py::object message_descriptor = messages[py::str(msg.name)];
        py::dict nested = message_descriptor.attr("nested_types_by_name");
        py::dict namespace_;
        std::vector<py::object> entry_classes;
        for (const char* entry : msg.entries) {
            py::dict entry_namespace;
            entry_namespace["DESCRIPTOR"] = nested[py::str(entry)];
            entry_namespace["__module__"] = module_name;
            entry_classes.push_back(make_class(metaclass, base, entry, entry_namespace));
            namespace_[entry] = entry_classes.back();
        }
        namespace_["DESCRIPTOR"] = message_descriptor;
        namespace_["__module__"] = module_name;
        py::object cls = make_class(metaclass, base, msg.name, namespace_);
        m.attr(msg.name) = cls;
        sym_db.attr("RegisterMessage")(cls);
        for (const py::object& entry_class : entry_classes) sym_db.attr("RegisterMessage")(entry_class);
    }

    // Map entries drop their cached options last. Only the pure-Python runtime
    // keeps such a cache; the native one has no `_options` to reset.
    for (std::size_t i = 0; i < file.message_count; ++i) {
        const Message& msg = file.messages[i];
        py::dict nested = messages[py::str(msg.name)].attr("nested_types_by_name");
        for (const char* entry : msg.entries) {
            py::object entry_descriptor = nested[py::str(entry)];
            if (py::hasattr(entry_descriptor, "_options")) entry_descriptor.attr("_options") = py::none();
        }
    }
}

Definition::Definition(const File& file)
    : def_{PyModuleDef_HEAD_INIT, file.module, nullptr, 0, nullptr, slots_, nullptr, nullptr, nullptr},
      slots_{{Py_mod_exec, reinterpret_cast<void*>(&Definition::exec)}, {0, nullptr}},
      file_(file) {}

PyObject* Definition::init() { return PyModuleDef_Init(&def_); }

int Definition::exec(PyObject* module) {
    const auto* self = reinterpret_cast<const Definition*>(PyModule_GetDef(module));
    try {
        build(py::reinterpret_borrow<py::module_>(module), self->file_);
        return 0;
    } catch (py::error_already_set& error) {
        error.restore();
    } catch (const py::builtin_exception& error) {
        error.set_error();
    } catch (const std::exception& error) {
        PyErr_SetString(PyExc_ImportError, error.what());
    }
    return -1;
}

}  // namespace kovrel::schema
