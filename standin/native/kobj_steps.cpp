// kovrel.render._kobj_steps: the scene-object base's sending, as native steps
// that other threads' writes fall wholly before or wholly after.
//
// A setter written in C++ writes into the object's message in one call,
// holding the interpreter lock from reading `proto` to the end of its write;
// a setter of the base or of the engine context's objects, written in Python,
// holds the object's `_writing` lock while it writes. Taking the message and
// giving a failed one back hold that lock too and run no Python code of their
// own (but the object's `_clear_data`, under the lock), so every such write
// lands wholly before or wholly after them. (A subclass's own setter written
// in Python, which holds no lock, can be interleaved with.)
//
// The exchange runs here from the object's turn to its answer, so an
// interruption (a signal handler that raises) can land only inside the
// Python code it calls, never between a failed send and its give-back.
#include "module_def.hpp"
#include "pyclass.hpp"
#include "python.hpp"
#include "scene.hpp"

#include <optional>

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
    CopyFrom("CopyFrom"), SetInParent("SetInParent"), extend("extend"), append("append"), writing("_writing"),
    acquire("acquire"), release("release"), written_in_send("_written_in_send"), stamp("_stamp"),
    debug("debug"), id("id"), type("type"), opcode("opcode"), keeps_paths("_keeps_paths"),
    connection("_connection"), send("send"), send_serialized("send_serialized"), exchange("_exchange"),
    object_id("_object_id"), unique_name("_unique_name");
}  // namespace names

py::object message_of(py::handle obj) { return get(obj, names::proto); }

// Socket.send and Socket.send_serialized, the engine connection's own.
kovrel::Kept socket_send, socket_send_serialized;

// A new message of the same class holding what `message` holds now, and none
// of the memory of values it held before.
py::object fresh_copy(py::handle message) {
    py::object data = call_method(message, names::SerializeToString);
    return call_method(py::type::handle_of(message), names::FromString, data);
}

// Moves the object's message into a fresh one: a message keeps the memory of
// every value it ever held, replaced or cleared, until it is dropped.
void compact(py::handle obj) { kovrel::set(obj, names::proto, fresh_copy(message_of(obj))); }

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

// The object's `_writing` lock, held for a scope. Taking a message may be
// interrupted while it waits for the lock (nothing has changed yet); giving
// one back may not, so the constructor with `raised_meanwhile` waits on
// through a signal handler that raises and keeps the first such error for the
// caller to raise once the message is back.
class Writing {
public:
    explicit Writing(py::handle obj) : lock_(get(obj, names::writing)) { call_method(lock_, names::acquire); }

    Writing(py::handle obj, std::optional<py::error_already_set>& raised_meanwhile) : lock_(get(obj, names::writing)) {
        for (;;) {
            try {
                call_method(lock_, names::acquire);
                return;
            } catch (py::error_already_set& error) {
                if (!raised_meanwhile) raised_meanwhile.emplace(std::move(error));
            }
        }
    }

    ~Writing() {
        PyObject* result = PyObject_CallMethodNoArgs(lock_.ptr(), names::release.ptr());
        if (result) Py_DECREF(result);
        else PyErr_WriteUnraisable(lock_.ptr());
    }

    Writing(const Writing&) = delete;
    Writing& operator=(const Writing&) = delete;

private:
    py::object lock_;
};

// A message taken for sending: the bytes sent, and the next message's as it
// was made.
struct Taken {
    py::bytes sent;
    py::bytes made;
};

// Takes the object's message for sending and gives the object its next
// message: the taken one less what `_clear_data()` clears and, unless the
// class keeps its paths, less its paths, moved into a fresh message. From
// then until the send ends, the object notes the plain fields that its row
// setters write (`_written_in_send`: True, then a set from the first write). If `_clear_data` fails, the object
// keeps the whole message, compacted, and the error passes on.
Taken take(py::handle obj) {
    const bool keep_paths = kovrel::truth(get(obj, names::keeps_paths));
    Writing writing(obj);
    py::object message = message_of(obj);
    py::bytes sent = call_method(message, names::SerializeToString);
    try {
        call_method(obj, names::clear_data);
        message = message_of(obj);
        if (!keep_paths && PySequence_DelSlice(get(message, names::filepath).ptr(), 0, PY_SSIZE_T_MAX) < 0)
            throw py::error_already_set();
    } catch (...) {
        kovrel::set(obj, names::proto, call_method(py::type::handle_of(message), names::FromString, sent));
        throw;
    }
    py::bytes made = call_method(message, names::SerializeToString);
    py::object next = call_method(py::type::handle_of(message), names::FromString, made);
    kovrel::set(obj, names::proto, next);
    kovrel::set(obj, names::written_in_send, py::handle(Py_True));  // a set from the first write on
    return {std::move(sent), std::move(made)};
}

// Gives the object back a message whose send failed: the unsent one, with
// what was written into the object's message since it was taken over it:
// what that message holds otherwise than the next message as made, and every
// plain field that a row setter wrote, whatever its value.
void give_back(py::handle obj, py::handle type, const Taken& taken) {
    std::optional<py::error_already_set> raised_meanwhile;
    {
        Writing writing(obj, raised_meanwhile);
        py::object unsent = call_method(type, names::FromString, taken.sent);
        py::object made = call_method(type, names::FromString, taken.made);
        py::object held = message_of(obj);
        if (kovrel::compare(held, made, Py_NE)) overlay(unsent, made, held);
        py::object record = get(obj, names::written_in_send);
        if (PySet_Check(record.ptr())) {
            for (py::handle key : record) {
                py::handle payload = PyTuple_GET_ITEM(key.ptr(), 0), field = PyTuple_GET_ITEM(key.ptr(), 1);
                py::object value = steal(PyObject_GetAttr(steal(PyObject_GetAttr(held.ptr(), payload.ptr())).ptr(),
                                                          field.ptr()));
                set_attribute(steal(PyObject_GetAttr(unsent.ptr(), payload.ptr())), field, value);
            }
        }
        kovrel::set(obj, names::proto, unsent);
        kovrel::set(obj, names::written_in_send, py::none());
    }
    if (raised_meanwhile) throw std::move(*raised_meanwhile);
}

// Sends the bytes through the object's connection and returns the answer.
// The engine connection, a Socket whose `send` and `send_serialized` are its
// own, runs its exchange of the bytes as the running thread's send, which the
// object's turn has begun already; one whose `send_serialized` is its own is
// handed the bytes; any other connection (a subclass with a `send` of its
// own, a wrapper, a test double) gets the message read back from them,
// through its `send`. What is handed over is the thread's own message, which
// the connection's entry lets through (kovrel::scene::ThreadSend).
py::object send(py::handle obj, py::handle type, const py::bytes& data) {
    py::object connection = call_method(obj, names::connection);
    py::handle connection_type = py::type::handle_of(connection);
    if (get(connection_type, names::send).is(socket_send)) {
        if (get(connection_type, names::send_serialized).is(socket_send_serialized))
            return call_method(connection, names::exchange, data, type);
        kovrel::scene::hand_over(data.ptr());
        return call_method(connection, names::send_serialized, data, type);
    }
    py::object message = call_method(type, names::FromString, data);
    kovrel::scene::hand_over(message.ptr());
    return call_method(connection, names::send, message);
}

// The object's `_stamp(message)`: its id, kind and unique name, written here
// unless its class has a `_stamp` of its own.
void stamp(py::handle obj, py::handle message) {
    if (!get(py::type::handle_of(obj), names::stamp).is(get(kovrel::scene::base(), names::stamp))) {
        call_method(obj, names::stamp, message);
        return;
    }
    kovrel::set(message, names::id, get(obj, names::object_id));
    kovrel::set(message, names::type, get(obj, names::type));
    kovrel::set(message, names::name, get(obj, names::unique_name));
}

// The base's send, for an object whose turn the running thread holds: stamps
// the message, takes it, sends it and returns the engine's answer. A failed
// or interrupted send gives the message back (`give_back`); a failure before
// the message was taken leaves it compact. Either way the error passes on.
// On success the sent bytes are let go before the message they were made
// from, so that the memory they held is reused by the next update's.
py::object send_in_turn(py::handle obj, py::handle debug) {
    py::object message = message_of(obj);
    py::handle type = py::type::handle_of(message);
    std::optional<Taken> taken;
    try {
        stamp(obj, message);
        if (kovrel::truth(debug)) {
            py::object details = get(message, names::debug);
            kovrel::set(details, names::id, get(message, names::id));
            kovrel::set(details, names::type, get(message, names::type));
            kovrel::set(details, names::opcode, get(message, names::opcode));
        } else {
            call_method(message, names::ClearField, py::handle(names::debug));
        }
        taken.emplace(take(obj));
        py::object answer = send(obj, type, taken->sent);
        kovrel::scene::hand_over(nullptr);
        kovrel::set(obj, names::written_in_send, py::none());
        taken.reset();
        message = py::object();
        return answer;
    } catch (...) {
        kovrel::scene::hand_over(nullptr);
        if (taken) give_back(obj, type, *taken);
        else compact(obj);
        throw;
    }
}

// The base's whole update: the object's turn, then the send.
py::object exchange(py::handle obj, py::handle debug) {
    kovrel::scene::UpdateTurn turn(obj);
    return send_in_turn(obj, debug);
}

// The module's functions, called positionally by the base on every update:
// plain fast calls.
template <py::object (*Fn)(py::handle, py::handle)>
PyObject* fast_call(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    return kovrel::guarded([&]() -> PyObject* {
        if (nargs != 2) {
            PyErr_Format(PyExc_TypeError, "expected 2 arguments (obj, debug), got %zd", nargs);
            return nullptr;
        }
        return Fn(args[0], args[1]).release().ptr();
    });
}

PyMethodDef functions[] = {
    {"exchange", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&fast_call<exchange>)), METH_FASTCALL,
     "exchange(obj, debug, /)\n--\n\nTakes the object's turn, sends its message and returns the engine's answer."},
    {"send_in_turn", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&fast_call<send_in_turn>)),
     METH_FASTCALL,
     "send_in_turn(obj, debug, /)\n--\n\nSends the object's message and returns the engine's answer; the caller "
     "holds the object's turn."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

KOVREL_MODULE(_kobj_steps, m) {
    m.doc() = "The scene-object base's sending, as steps that other threads' writes fall wholly before or after.";
    py::object socket = kovrel::import_from("kovrel.socket", "Socket");
    socket_send = socket.attr("send");
    socket_send_serialized = socket.attr("send_serialized");
    if (PyModule_AddFunctions(m.ptr(), functions) < 0) throw py::error_already_set();
    m.def("compact", &compact, py::arg("obj"));
}
