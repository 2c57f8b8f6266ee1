// kovrel.render._kobj_steps: the steps of the scene-object base's sending that
// must not interleave with writes made on other threads.
//
// A setter writes into the object's message in one call into native code,
// holding the interpreter lock from reading `proto` to the end of its write.
// Each function here is likewise one call that runs no Python code of its own,
// so a write made on another thread lands wholly before or wholly after it,
// never in the middle. (`take` runs the object's `_clear_data` through the
// object: a subclass that overrides it in Python, or a setter written in
// Python, can be interleaved with and gives up that guarantee.)
#include "module_def.hpp"
#include "python.hpp"

namespace {

namespace py = pybind11;
using kovrel::Name;
using kovrel::call_method;
using kovrel::get;
using kovrel::steal;

namespace names {
const Name proto("proto"), SerializeToString("SerializeToString"), FromString("FromString"),
    clear_data("_clear_data"), filepath("filepath"), DESCRIPTOR("DESCRIPTOR"), fields("fields"),
    name("name"), message_type("message_type"), is_repeated("is_repeated"), has_presence("has_presence"),
    GetOptions("GetOptions"), map_entry("map_entry"), HasField("HasField"), ClearField("ClearField"),
    CopyFrom("CopyFrom"), SetInParent("SetInParent"), extend("extend"), append("append");
}  // namespace names

py::object message_of(py::handle obj) { return get(obj, names::proto); }

// A new message of the same class holding what `message` holds now, and none
// of the memory of values it held before.
py::object fresh_copy(py::handle message) {
    py::object data = call_method(message, names::SerializeToString);
    return call_method(py::type::handle_of(message), names::FromString, data);
}

bool has_field(py::handle message, py::handle name) {
    return kovrel::truth(call_method(message, names::HasField, name));
}

bool is_map(py::handle field) {
    py::object type = get(field, names::message_type);
    return !type.is_none() && kovrel::truth(get(call_method(type, names::GetOptions), names::map_entry));
}

// A message type of single plain values only (a vector, a colour, a wrapped
// value): a setter writes it whole, so a member left at zero was written so.
bool is_leaf(py::handle type) {
    for (py::handle field : get(type, names::fields)) {
        if (!get(field, names::message_type).is_none() || kovrel::truth(get(field, names::is_repeated)))
            return false;
    }
    return true;
}

void put_entry(py::handle entries, py::handle key, py::handle value) {
    if (PyObject_HasAttr(value.ptr(), names::CopyFrom.ptr())) {
        call_method(steal(PyObject_GetItem(entries.ptr(), key.ptr())), names::CopyFrom, value);
    } else if (PyObject_SetItem(entries.ptr(), key.ptr(), value.ptr()) < 0) {
        throw py::error_already_set();
    }
}

void set_attribute(py::handle obj, py::handle name, py::handle value) {
    if (PyObject_SetAttr(obj.ptr(), name.ptr(), value.ptr()) < 0) throw py::error_already_set();
}

bool contains(py::handle container, py::handle key) {
    int result = PySequence_Contains(container.ptr(), key.ptr());
    if (result < 0) throw py::error_already_set();
    return result == 1;
}

// Writes into `target` each field that `held` holds otherwise than `made`.
//
// A list that `held` holds in full after what `made` held was added to, and
// the additions follow the target's list; any other changed list replaces it.
// A vector, colour or wrapped value is taken whole, zeros and all.
void overlay(py::handle target, py::handle made, py::handle held) {
    for (py::handle field : get(get(held, names::DESCRIPTOR), names::fields)) {
        py::object name = get(field, names::name);
        py::object before = steal(PyObject_GetAttr(made.ptr(), name.ptr()));
        py::object after = steal(PyObject_GetAttr(held.ptr(), name.ptr()));
        if (is_map(field)) {
            py::object entries = steal(PyObject_GetAttr(target.ptr(), name.ptr()));
            for (py::handle key : py::list(before)) {
                if (!contains(after, key) && contains(entries, key) && PyObject_DelItem(entries.ptr(), key.ptr()) < 0)
                    throw py::error_already_set();
            }
            for (py::handle key : py::list(after)) {
                py::object value = steal(PyObject_GetItem(after.ptr(), key.ptr()));
                if (!contains(before, key) ||
                    kovrel::compare(steal(PyObject_GetItem(before.ptr(), key.ptr())), value, Py_NE))
                    put_entry(entries, key, value);
            }
        } else if (kovrel::truth(get(field, names::is_repeated))) {
            py::list old(before), now(after);
            if (kovrel::compare(now, old, Py_EQ)) continue;
            py::object entries = steal(PyObject_GetAttr(target.ptr(), name.ptr()));
            Py_ssize_t kept = PyList_GET_SIZE(old.ptr());
            py::object head = steal(PyList_GetSlice(now.ptr(), 0, kept));
            if (kovrel::compare(head, old, Py_NE)) {  // replaced, not added to
                if (PySequence_DelSlice(entries.ptr(), 0, PY_SSIZE_T_MAX) < 0) throw py::error_already_set();
                kept = 0;
            }
            call_method(entries, names::extend, steal(PyList_GetSlice(now.ptr(), kept, PY_SSIZE_T_MAX)));
        } else if (!get(field, names::message_type).is_none()) {
            const bool had = has_field(made, name), has = has_field(held, name);
            if (!has) {
                if (had) call_method(target, names::ClearField, name);
            } else if (had && kovrel::compare(before, after, Py_EQ)) {
                continue;
            } else if (is_leaf(get(field, names::message_type))) {
                call_method(steal(PyObject_GetAttr(target.ptr(), name.ptr())), names::CopyFrom, after);
            } else {
                py::object inner = steal(PyObject_GetAttr(target.ptr(), name.ptr()));
                call_method(inner, names::SetInParent);
                overlay(inner, had ? before : steal(PyObject_CallNoArgs((PyObject*)Py_TYPE(after.ptr()))), after);
            }
        } else if (kovrel::truth(get(field, names::has_presence))) {
            if (!has_field(held, name)) {
                if (has_field(made, name)) call_method(target, names::ClearField, name);
            } else if (!has_field(made, name) || kovrel::compare(before, after, Py_NE)) {
                set_attribute(target, name, after);
            }
        } else if (kovrel::compare(before, after, Py_NE)) {
            set_attribute(target, name, after);
        }
    }
}

// Takes the object's message for sending: its bytes go to `taken` (a list,
// so that an interruption just after this call still finds them there), and
// the object gets its next message: the taken one less what `_clear_data()`
// clears and, unless `keep_paths`, less its paths, moved into a fresh message.
// The bytes of that next message as made go to `taken` too. If `_clear_data`
// fails, the object keeps the whole message, compacted, and the error passes on.
void take(py::handle obj, bool keep_paths, py::list taken) {
    py::object message = message_of(obj);
    py::bytes data = call_method(message, names::SerializeToString);
    try {
        call_method(obj, names::clear_data);
        message = message_of(obj);
        if (!keep_paths && PySequence_DelSlice(get(message, names::filepath).ptr(), 0, PY_SSIZE_T_MAX) < 0)
            throw py::error_already_set();
    } catch (...) {
        kovrel::set(obj, names::proto, call_method(py::type::handle_of(message), names::FromString, data));
        throw;
    }
    py::bytes made = call_method(message, names::SerializeToString);
    kovrel::set(obj, names::proto, call_method(py::type::handle_of(message), names::FromString, made));
    call_method(taken, names::append, data);
    call_method(taken, names::append, made);
}

// Gives the object back a message whose send failed: `unsent`, with what was
// written into the object's message since it was taken (what it holds
// otherwise than `made`, the next message as it was made) over it.
void restore(py::handle obj, py::handle unsent, py::handle made) {
    py::object held = message_of(obj);
    if (kovrel::compare(held, made, Py_NE)) overlay(unsent, made, held);
    kovrel::set(obj, names::proto, unsent);
}

// Moves the object's message into a fresh one: a message keeps the memory of
// every value it ever held, replaced or cleared, until it is dropped.
void compact(py::handle obj) { kovrel::set(obj, names::proto, fresh_copy(message_of(obj))); }

}  // namespace

KOVREL_MODULE(_kobj_steps, m) {
    m.doc() = "The steps of the scene-object base's sending that run as one, between other threads' writes.";
    m.def("take", &take, py::arg("obj"), py::arg("keep_paths"), py::arg("taken"));
    m.def("restore", &restore, py::arg("obj"), py::arg("unsent"), py::arg("made"));
    m.def("compact", &compact, py::arg("obj"));
}
