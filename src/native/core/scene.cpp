#include "scene.hpp"

#include <climits>
#include <cstdint>
#include <stdexcept>
#include <string>

namespace kovrel {

namespace names {
namespace {
const Name ClearField("ClearField"), Clear("Clear"), HasField("HasField"), value("value"), proto("proto"), init("__init__"),
    get_type("get_type"), update("update"), set_random_unique_name("set_random_unique_name"), x("x"), y("y"),
    z("z"), filepath("filepath"), append("append"), needs_update("_needs_update");
}  // namespace
}  // namespace names

void clear_fields(py::handle message, std::initializer_list<const Name*> fields) {
    for (const Name* field : fields) call_method(message, names::ClearField, py::handle(*field));
}

py::object shallow_copy(py::handle obj) {
    static Kept copy;
    if (!copy.ptr()) copy = import_from("copy", "copy");
    return copy(obj);
}

void write_triple(py::handle target, py::handle value) {
    const Name* components[] = {&names::x, &names::y, &names::z};
    for (long i = 0; i < 3; ++i) {
        // value[i], as Python indexes: sequences, arrays and mappings alike
        py::object index = steal(PyLong_FromLong(i));
        set(target, *components[i], steal(PyObject_GetItem(value.ptr(), index.ptr())));
    }
}

py::object absolute_path(py::handle path) {
    static Kept abspath;
    if (!abspath.ptr()) abspath = import_from("os.path", "abspath");
    return abspath(path);
}

void append_filepath(py::handle self, py::handle path) {
    call_method(get(get(self, names::proto), names::filepath), names::append, path);
}

namespace scene {

namespace {

// Values that a wrapper's `value` field surely takes, so that the test of
// whether the wrapper was present before can be skipped.
enum class Takes { checked, floating, boolean, text, int32, int64, uint32, uint64 };

bool long_in(PyObject* value, long long low, unsigned long long high) {
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(value, &overflow);
    if (overflow > 0) {
        unsigned long long u = PyLong_AsUnsignedLongLong(value);
        if (u == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
            PyErr_Clear();
            return false;
        }
        return u <= high;
    }
    if (overflow < 0 || (v == -1 && PyErr_Occurred())) {
        PyErr_Clear();
        return false;
    }
    return v >= low && (v < 0 || static_cast<unsigned long long>(v) <= high);
}

bool surely_taken(Takes takes, PyObject* value) {
    switch (takes) {
    case Takes::floating:
        return PyFloat_CheckExact(value) || (PyLong_CheckExact(value) && long_in(value, -(1LL << 53), 1ULL << 53));
    case Takes::boolean:
        return PyBool_Check(value);
    case Takes::text:
        if (!PyUnicode_CheckExact(value)) return false;
        if (PyUnicode_AsUTF8AndSize(value, nullptr)) return true;
        PyErr_Clear();
        return false;
    case Takes::int32:
        return PyLong_CheckExact(value) && long_in(value, INT32_MIN, INT32_MAX);
    case Takes::int64:
        return PyLong_CheckExact(value) && long_in(value, INT64_MIN, INT64_MAX);
    case Takes::uint32:
        return PyLong_CheckExact(value) && long_in(value, 0, UINT32_MAX);
    case Takes::uint64:
        return PyLong_CheckExact(value) && long_in(value, 0, UINT64_MAX);
    case Takes::checked:
        break;
    }
    return false;
}

// Keeps `obj` alive in `slot`, in place of what the slot held.
void hold(PyObject*& slot, const py::object& obj) {
    PyObject* old = slot;
    slot = Py_NewRef(obj.ptr());
    Py_XDECREF(old);
}

void write_wrapped(py::handle message, PyObject* field, py::handle value, Takes takes, PyObject** held = nullptr) {
    if (surely_taken(takes, value.ptr())) {
        py::object wrapper = steal(PyObject_GetAttr(message.ptr(), field));
        set(wrapper, names::value, value);
        if (held) hold(*held, wrapper);
        return;
    }
    bool was_present = call_method(message, names::HasField, py::handle(field)).ptr() == Py_True;
    try {
        set(steal(PyObject_GetAttr(message.ptr(), field)), names::value, value);
    } catch (py::error_already_set&) {
        if (!was_present) {
            py::error_scope pending;  // keep the library's error while clearing
            call_method(message, names::ClearField, py::handle(field));
        }
        throw;
    }
}

// What a row's setter needs at call time, made once when the class is built.
//
// `held` keeps the last payload and field messages that the setter wrote alive.
// Reading a sub-message from its parent makes a new Python object for it
// unless one is alive already, in which case the message library hands that
// one back; so the next call, on the same object, skips two allocations. What
// a setter reads and writes stays exactly the same.
struct Row {
    const Field* field;
    PyObject* payload;      // interned names
    PyObject* name;
    PyObject* attribute;    // nullptr: none
    std::string parameter;  // for the type error
    Takes takes = Takes::checked;
    bool holds = true;
    PyObject* held[2] = {nullptr, nullptr};
    bool marks_changed = false;  // the class tracks changes
};

// The rows a class clears, in row order.
struct Cleared {
    PyObject* payload;
    std::vector<PyObject*> fields;
    bool marks_unchanged = false;  // the class tracks changes
    bool everything = false;       // every field of the payload: one Clear() serves
};

PyObject* intern(const char* text) {
    PyObject* name = PyUnicode_InternFromString(text);
    if (!name) throw py::error_already_set();
    return name;
}

PyObject* run_setter(const void* data, PyObject* self, PyObject* const* args) {
    Row& row = *const_cast<Row*>(static_cast<const Row*>(data));
    const Field& field = *row.field;
    py::handle value = args[0];
    if (field.flags & text_only) expect_exact_type(value, &PyUnicode_Type, row.parameter.c_str());
    if (field.flags & tuple_only) expect_exact_type(value, &PyTuple_Type, row.parameter.c_str());
    if ((field.flags & none_skips) && value.is_none()) return Py_NewRef(self);

    py::object written;
    if (field.flags & keeps_written) {
        written = field.transform(value);
        if (row.attribute && PyObject_SetAttr(self, row.attribute, written.ptr()) < 0) throw py::error_already_set();
    } else {
        if (row.attribute && PyObject_SetAttr(self, row.attribute, value.ptr()) < 0) throw py::error_already_set();
        written = field.transform ? field.transform(value) : py::reinterpret_borrow<py::object>(value);
    }

    py::object message = steal(PyObject_GetAttr(get(self, names::proto).ptr(), row.payload));
    switch (field.write) {
    case Write::plain:
        if (PyObject_SetAttr(message.ptr(), row.name, written.ptr()) < 0) throw py::error_already_set();
        break;
    case Write::wrapped:
        write_wrapped(message, row.name, written, row.takes, row.holds ? &row.held[1] : nullptr);
        break;
    case Write::toggle:
        write_wrapped(message, row.name, as_switch(written), Takes::floating, row.holds ? &row.held[1] : nullptr);
        break;
    case Write::triple: {
        py::object triple = steal(PyObject_GetAttr(message.ptr(), row.name));
        write_triple(triple, written);
        if (row.holds) hold(row.held[1], triple);
        break;
    }
    }
    if (row.holds) hold(row.held[0], message);
    if (row.marks_changed) mark_changed(self);
    return Py_NewRef(self);
}

PyObject* run_clear(const void* data, PyObject* self, PyObject* const*) {
    const Cleared& cleared = *static_cast<const Cleared*>(data);
    py::object message = steal(PyObject_GetAttr(get(self, names::proto).ptr(), cleared.payload));
    if (cleared.everything)
        call_method(message, names::Clear);  // the payload stays the message's choice
    else
        for (PyObject* field : cleared.fields) call_method(message, names::ClearField, py::handle(field));
    if (cleared.marks_unchanged) mark_unchanged(self);
    Py_RETURN_NONE;
}

// The fields of the payload's message type, from the envelope's schema.
py::object field_descriptor_list(const char* payload) {
    py::object envelope = import_from("kovrel.proto.envelope_schema", "Kobj");
    return envelope.attr("DESCRIPTOR").attr("fields_by_name")[payload].attr("message_type").attr("fields");
}

// The message type of the payload's field, from the envelope's schema; a
// table naming a field the payload lacks fails at import.
py::object field_descriptor(const char* payload, const char* field) {
    py::object envelope = import_from("kovrel.proto.envelope_schema", "Kobj");
    py::object payload_fields = envelope.attr("DESCRIPTOR").attr("fields_by_name")[payload].attr("message_type").attr(
        "fields_by_name");
    if (!payload_fields.contains(field))
        throw std::logic_error(std::string("the payload ") + payload + " has no field " + field);
    return payload_fields[field];
}

Takes wrapper_takes(const char* payload, const char* field) {
    py::object wrapper = field_descriptor(payload, field).attr("message_type");
    if (wrapper.is_none()) throw std::logic_error(std::string(payload) + "." + field + " is no wrapper message");
    int cpp_type = wrapper.attr("fields_by_name")["value"].attr("cpp_type").cast<int>();
    switch (cpp_type) {
    case 1: return Takes::int32;
    case 2: return Takes::int64;
    case 3: return Takes::uint32;
    case 4: return Takes::uint64;
    case 5:
    case 6: return Takes::floating;
    case 7: return Takes::boolean;
    case 9: return Takes::text;
    default: return Takes::checked;
    }
}

}  // namespace

py::handle base() {
    static Kept kobj;
    if (!kobj.ptr()) kobj = import_from("kovrel.render.kobj", "Kobj");
    return kobj;
}

void import_base(py::module_ module, BaseNames names) {
    module.attr("Kobj") = base();
    if (names == base_and_chained) module.attr("chained") = import_from("kovrel.render.kobj", "chained");
}

Class::Class(py::module_ module, const char* name, const char* payload, const char* doc)
    : kovrel::Class(module, name, base(), doc), payload_(payload) {}

void Class::take_fields(const Field* rows, std::size_t count) {
    if (rows_) throw std::logic_error(std::string("a second table for ") + payload_);
    rows_ = rows;
    row_count_ = count;
    added_.assign(count, false);
    auto* clear_list = new Cleared{intern(payload_), {}, tracks_changes_};
    for (std::size_t i = 0; i < count; ++i) {
        field_descriptor(payload_, rows[i].name);
        if (rows[i].flags & cleared) clear_list->fields.push_back(intern(rows[i].name));
    }
    clear_list->everything = static_cast<std::size_t>(py::len(field_descriptor_list(payload_))) ==
                             clear_list->fields.size();
    clear_list_ = clear_list;
}

void Class::add_setter(std::size_t i) {
    const Field& field = rows_[i];
    if (added_[i]) throw std::logic_error(std::string(field.setter) + " added twice");
    if (!field.params || ((field.flags & keeps_written) && !field.transform))
        throw std::logic_error(std::string(field.setter) + ": a setter needs its parameter, and a kept written value "
                                                            "its transform");
    added_[i] = true;
    auto* row = new Row{&field, static_cast<Cleared*>(clear_list_)->payload, intern(field.name),
                        field.attribute ? intern(field.attribute) : nullptr, {}, Takes::checked};
    std::string params = field.params;
    row->parameter = params.substr(0, params.find('='));
    row->marks_changed = tracks_changes_;
    row->holds = !bulky_;
    if (field.write == Write::wrapped) row->takes = wrapper_takes(payload_, field.name);
    row_method(field.setter, field.params, field.doc, run_setter, row);
}

Class& Class::setters() {
    for (std::size_t i = 0; i < row_count_; ++i)
        if (rows_[i].setter && !added_[i]) add_setter(i);
    return *this;
}

Class& Class::setters(std::initializer_list<const char*> names) {
    for (const char* name : names) {
        std::size_t i = 0;
        while (i < row_count_ && !(rows_[i].setter && std::string(rows_[i].setter) == name)) ++i;
        if (i == row_count_) throw std::logic_error(std::string("no row has the setter ") + name);
        add_setter(i);
    }
    return *this;
}

Class& Class::clear_data() {
    if (!clear_list_ || clear_added_) throw std::logic_error(std::string("_clear_data of ") + payload_);
    clear_added_ = true;
    row_method("_clear_data", "", nullptr, run_clear, clear_list_);
    return *this;
}

py::object Class::finish() {
    if (rows_) {
        setters();
        if (!clear_added_) clear_data();
    }
    return kovrel::Class::finish();
}

void init_base(py::handle self, py::handle nsocket, py::handle cls) {
    call_method(base(), names::init, self, nsocket, call_method(cls, names::get_type));
}

bool changed(py::handle self) { return truth(get(self, names::needs_update)); }

void mark_changed(py::handle self) { set(self, names::needs_update, Py_True); }

void mark_unchanged(py::handle self) { set(self, names::needs_update, Py_False); }

py::object payload(py::handle self, const Name& payload) { return get(get(self, names::proto), payload); }

py::object send(py::handle self) { return call_method(base(), names::update, self); }

py::object send(py::handle self, py::handle debug) { return call_method(base(), names::update, self, debug); }

namespace {

struct Command {
    PyObject* payload;
    PyObject* flag;
    Kept cls;
    Field rows[1];  // the flag, cleared
};

PyObject* construct_command(const void* data, PyObject* self, PyObject* const* args) {
    const Command& command = *static_cast<const Command*>(data);
    init_base(self, args[0], command.cls);
    py::object message = steal(PyObject_GetAttr(get(self, names::proto).ptr(), command.payload));
    if (PyObject_SetAttr(message.ptr(), command.flag, Py_True) < 0) throw py::error_already_set();
    call_method(self, names::update);
    Py_RETURN_NONE;
}

PyObject* send_command(const void*, PyObject* self, PyObject* const*) { return send(self).release().ptr(); }

}  // namespace

py::object command_class(py::module_ module, const char* name, const char* payload, const char* flag,
                         const char* doc) {
    auto* command = new Command{intern(payload), intern(flag), {}, {{flag, cleared}}};
    Class cls(module, name, payload, doc);
    cls.row_method("__init__", "nsocket", nullptr, construct_command, command);
    cls.fields(command->rows).clear_data();
    cls.row_method("update", "", "Sends the command again.", send_command, command);
    command->cls = cls.finish();
    return py::reinterpret_borrow<py::object>(command->cls);
}

py::object renamed_copy(py::handle self) {
    py::object copy = shallow_copy(self);
    call_method(copy, names::set_random_unique_name);
    return copy;
}

void set_wrapped(py::handle message, const Name& field, py::handle value) {
    write_wrapped(message, field.ptr(), value, Takes::checked);
}

py::float_ as_switch(py::handle value) { return py::float_(truth(value) ? 1.0 : 0.0); }

}  // namespace scene
}  // namespace kovrel
