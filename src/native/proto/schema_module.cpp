// The import body shared by every schema module.
//
// The serialised file goes into protobuf's default descriptor pool, which
// builds and links every descriptor of the file; the module then binds those
// descriptors, creates one class per top-level message and registers each with
// the default symbol database, as protobuf's own generated modules do.
//
// Every call that can fail is checked, and no call is made while an error is
// pending: the first failure ends the body with the Python error that it set,
// so that it reaches the importer unchanged.
#include "schema_module.hpp"


namespace kovrel::schema {
namespace {

// An owned reference; empty when the call that produced it failed.
class Ref {
public:
    explicit Ref(PyObject* object = nullptr) : object_(object) {}
    Ref(Ref&& other) noexcept : object_(other.object_) { other.object_ = nullptr; }
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    Ref& operator=(Ref&&) = delete;
    ~Ref() { Py_XDECREF(object_); }

    PyObject* get() const { return object_; }
    explicit operator bool() const { return object_ != nullptr; }

private:
    PyObject* object_;
};

// `import name`, returning the named module itself; a module that is loaded
// already comes straight from sys.modules.
Ref import(const Ref& name) {
    Ref fromlist(name ? Py_BuildValue("(s)", "*") : nullptr);
    return fromlist ? Ref(PyImport_ImportModuleLevelObject(name.get(), nullptr, nullptr, fromlist.get(), 0))
                    : Ref();
}

Ref import(const char* name) { return import(Ref(PyUnicode_FromString(name))); }

// The helpers below take the results of earlier calls and pass an empty one on,
// so that a chain of calls stops at its first failure.

Ref attr(const Ref& object, const char* name) {
    return object ? Ref(PyObject_GetAttrString(object.get(), name)) : Ref();
}

Ref item(const Ref& mapping, const char* key) {
    Ref name(mapping ? PyUnicode_FromString(key) : nullptr);
    return name ? Ref(PyObject_GetItem(mapping.get(), name.get())) : Ref();
}

Ref call(const Ref& object, const char* method, const Ref& argument) {
    return object && argument ? Ref(PyObject_CallMethod(object.get(), method, "O", argument.get())) : Ref();
}

Ref module_attr(PyObject* module, const char* name) { return Ref(PyObject_GetAttrString(module, name)); }

// module.<name> = value; false when `value` is empty or binding fails.
bool bind(PyObject* module, const char* name, const Ref& value) {
    return value && PyObject_SetAttrString(module, name, value.get()) == 0;
}

// "_" + the name in capitals: Vec4 -> _VEC4; with an entry, Pie, PielabelsEntry -> _PIE_PIELABELSENTRY.
Ref descriptor_name(const char* message, const char* entry = nullptr) {
    Ref name(entry ? PyUnicode_FromFormat("_%s_%s", message, entry) : PyUnicode_FromFormat("_%s", message));
    return name ? Ref(PyObject_CallMethod(name.get(), "upper", nullptr)) : Ref();
}

bool bind_descriptor(PyObject* module, const Ref& descriptor, const char* message, const char* entry = nullptr) {
    if (!descriptor) return false;
    Ref name = descriptor_name(message, entry);
    return name && PyObject_SetAttr(module, name.get(), descriptor.get()) == 0;
}

// The runtime's modules and its default symbol database.
bool import_runtime(PyObject* module, const File& file) {
    if (file.has_enums && !bind(module, "enum_type_wrapper", import("google.protobuf.internal.enum_type_wrapper")))
        return false;
    if (!bind(module, "_descriptor", import("google.protobuf.descriptor")) ||
        !bind(module, "_message", import("google.protobuf.message")) ||
        !bind(module, "_reflection", import("google.protobuf.reflection")) ||
        !bind(module, "_symbol_database", import("google.protobuf.symbol_database")))
        return false;
    Ref get_default = attr(module_attr(module, "_symbol_database"), "Default");
    return bind(module, "_sym_db", Ref(get_default ? PyObject_CallNoArgs(get_default.get()) : nullptr));
}

// The module of each imported file, in import order, under its alias; importing
// it builds and registers that file first.
bool import_dependencies(PyObject* module, const File& file) {
    for (std::size_t i = 0; i < file.dependency_count; ++i) {
        const Dependency& dependency = file.dependencies[i];
        if (!bind(module, dependency.alias, import(dependency.module))) return false;
    }
    return true;
}

// The pool links this file to the descriptors that it holds already. Each
// imported module must still offer its DESCRIPTOR and the descriptors that type
// this file's fields: one that lacks a name fails the import with the
// AttributeError, before this file is built.
bool check_dependencies(PyObject* module, const File& file) {
    for (std::size_t i = 0; i < file.dependency_count; ++i) {
        const Dependency& dependency = file.dependencies[i];
        Ref imported = module_attr(module, dependency.alias);
        if (!attr(imported, "DESCRIPTOR")) return false;
        for (std::size_t t = 0; t < dependency.type_count; ++t)
            if (!attr(imported, dependency.types[t])) return false;
    }
    return true;
}

// The file descriptor, as the default pool builds and links it from the serialised file.
Ref add_file(const File& file) {
    Ref get_default = attr(import("google.protobuf.descriptor_pool"), "Default");
    Ref pool(get_default ? PyObject_CallNoArgs(get_default.get()) : nullptr);
    if (!pool) return Ref();
    Ref serialized(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(file.serialized),
                                             static_cast<Py_ssize_t>(file.serialized_size)));
    return call(pool, "AddSerializedFile", serialized);
}

// Each enumeration: its descriptor, registered, its wrapper and one constant per value.
bool bind_enums(PyObject* module, const Ref& descriptor, const Ref& sym_db) {
    Ref wrapper = attr(module_attr(module, "enum_type_wrapper"), "EnumTypeWrapper");
    if (!wrapper) return false;
    // The file's enumerations in declaration order.
    Ref enums = attr(descriptor, "enum_types_by_name");
    Ref values(enums ? PyObject_CallMethod(enums.get(), "values", nullptr) : nullptr);
    Ref iterator(values ? PyObject_GetIter(values.get()) : nullptr);
    if (!iterator) return false;
    while (Ref enum_descriptor{PyIter_Next(iterator.get())}) {
        Ref name = attr(enum_descriptor, "name");
        const char* text = name ? PyUnicode_AsUTF8(name.get()) : nullptr;
        if (!text || !bind_descriptor(module, enum_descriptor, text) ||
            !call(sym_db, "RegisterEnumDescriptor", enum_descriptor) ||
            !bind(module, text, Ref(PyObject_CallOneArg(wrapper.get(), enum_descriptor.get()))))
            return false;
        Ref enum_values = attr(enum_descriptor, "values");
        Ref value_iterator(enum_values ? PyObject_GetIter(enum_values.get()) : nullptr);
        if (!value_iterator) return false;
        while (Ref value{PyIter_Next(value_iterator.get())}) {
            Ref value_name = attr(value, "name");
            if (!value_name) return false;
            Ref number = attr(value, "number");
            if (!number || PyObject_SetAttr(module, value_name.get(), number.get()) != 0) return false;
        }
        if (PyErr_Occurred()) return false;
    }
    return !PyErr_Occurred();
}

Ref message_descriptor(const Ref& file_descriptor, const Message& message) {
    return item(attr(file_descriptor, "message_types_by_name"), message.name);
}

Ref entry_descriptor(const Ref& message_descriptor, const char* entry) {
    return item(attr(message_descriptor, "nested_types_by_name"), entry);
}

// Each top-level message's descriptor, its map entries' first.
bool bind_message_descriptors(PyObject* module, const Ref& descriptor, const File& file) {
    for (std::size_t i = 0; i < file.message_count; ++i) {
        const Message& message = file.messages[i];
        Ref own = message_descriptor(descriptor, message);
        for (std::size_t e = 0; own && e < message.entry_count; ++e)
            if (!bind_descriptor(module, entry_descriptor(own, message.entries[e]), message.name, message.entries[e]))
                return false;
        if (!bind_descriptor(module, own, message.name)) return false;
    }
    return true;
}

// A class made by the runtime's message metaclass: name, (Message,), namespace.
Ref make_class(const Ref& metaclass, const Ref& bases, const char* name, const Ref& namespace_) {
    return Ref(PyObject_CallFunction(metaclass.get(), "sOO", name, bases.get(), namespace_.get()));
}

// A namespace holding DESCRIPTOR and __module__, after whatever the caller put in it.
bool describe(const Ref& namespace_, const Ref& descriptor, const Ref& module_name) {
    return descriptor && PyDict_SetItemString(namespace_.get(), "DESCRIPTOR", descriptor.get()) == 0 &&
           PyDict_SetItemString(namespace_.get(), "__module__", module_name.get()) == 0;
}

// Per message, its class with the entry classes inside, then its registrations:
// creation and registration alternate message by message.
bool create_classes(PyObject* module, const Ref& descriptor, const Ref& sym_db, const File& file) {
    Ref metaclass = attr(module_attr(module, "_reflection"), "GeneratedProtocolMessageType");
    if (!metaclass) return false;
    Ref base = attr(module_attr(module, "_message"), "Message");
    Ref bases(base ? PyTuple_Pack(1, base.get()) : nullptr);
    Ref module_name(bases ? PyUnicode_FromString(file.module) : nullptr);
    if (!module_name) return false;
    for (std::size_t i = 0; i < file.message_count; ++i) {
        const Message& message = file.messages[i];
        Ref own = message_descriptor(descriptor, message);
        Ref namespace_(own ? PyDict_New() : nullptr);
        if (!namespace_) return false;
        for (std::size_t e = 0; e < message.entry_count; ++e) {
            const char* entry = message.entries[e];
            Ref entry_namespace(PyDict_New());
            if (!entry_namespace || !describe(entry_namespace, entry_descriptor(own, entry), module_name)) return false;
            Ref entry_class = make_class(metaclass, bases, entry, entry_namespace);
            if (!entry_class || PyDict_SetItemString(namespace_.get(), entry, entry_class.get()) != 0) return false;
        }
        if (!describe(namespace_, own, module_name)) return false;
        Ref cls = make_class(metaclass, bases, message.name, namespace_);
        if (!bind(module, message.name, cls) || !call(sym_db, "RegisterMessage", cls)) return false;
        for (std::size_t e = 0; e < message.entry_count; ++e) {
            Ref entry_class(PyMapping_GetItemString(namespace_.get(), message.entries[e]));
            if (!entry_class || !call(sym_db, "RegisterMessage", entry_class)) return false;
        }
    }
    return true;
}

// Last, map entries drop their cached options. Only the pure-Python runtime
// keeps such a cache; the native one has no `_options` to reset.
bool reset_entry_options(const Ref& descriptor, const File& file) {
    for (std::size_t i = 0; i < file.message_count; ++i) {
        const Message& message = file.messages[i];
        Ref own = message_descriptor(descriptor, message);
        for (std::size_t e = 0; own && e < message.entry_count; ++e) {
            Ref entry = entry_descriptor(own, message.entries[e]);
            if (!entry) return false;
            Ref options(PyObject_GetAttrString(entry.get(), "_options"));
            if (!options) {
                if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return false;
                PyErr_Clear();
                continue;
            }
            if (PyObject_SetAttrString(entry.get(), "_options", Py_None) != 0) return false;
        }
        if (!own) return false;
    }
    return true;
}

}  // namespace

bool build(PyObject* module, const File& file) {
    if (!import_runtime(module, file) || !import_dependencies(module, file) || !check_dependencies(module, file))
        return false;
    Ref descriptor = add_file(file);
    if (!bind(module, "DESCRIPTOR", descriptor)) return false;
    Ref sym_db = module_attr(module, "_sym_db");
    if (!sym_db) return false;
    if (file.has_enums && !bind_enums(module, descriptor, sym_db)) return false;
    return bind_message_descriptors(module, descriptor, file) &&
           call(sym_db, "RegisterFileDescriptor", descriptor) &&
           create_classes(module, descriptor, sym_db, file) &&
           reset_entry_options(descriptor, file);
}

bool build_module(PyObject* module, const void* file) { return build(module, *static_cast<const File*>(file)); }

}  // namespace kovrel::schema
