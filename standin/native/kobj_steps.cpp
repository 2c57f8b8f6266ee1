// kovrel.render._kobj_steps: the native part of the scene-object base, the
// class `KobjSteps` that `Kobj` derives from: its sending, from the object's
// turn to the engine's answer, and its placing setters.
//
// A setter written in C++ writes into the object's message in one call,
// holding the interpreter lock from reading `proto` to the end of its write;
// the placing setters here read what they are given into a message of their
// own first, then copy it in likewise. A setter written in Python (the engine
// context's objects) holds the object's write lock (`Kobj._writing`) while it
// writes. Taking the message and giving a failed one back hold that lock too,
// where the object has one, and run no Python code of their own (but the
// object's `_clear_data`, under the lock), so every such write lands wholly
// before or wholly after them. (A subclass's own setter written in Python,
// which holds no lock, can be interleaved with.)
//
// These are methods, not Python functions: no signal handler can come between
// their steps (between a failed send and its give-back, say), only inside the
// Python code that they call.
#include "module_def.hpp"
#include "pyclass.hpp"
#include "python.hpp"
#include "scene.hpp"

#include <optional>
#include <string>

namespace {

namespace py = pybind11;
using kovrel::Name;
using kovrel::call_method;
using kovrel::get;
using kovrel::steal;

namespace names {
const Name proto("proto"), SerializeToString("SerializeToString"), FromString("FromString"),
    clear_data("_clear_data"), filepath("filepath"), DESCRIPTOR("DESCRIPTOR"), fields("fields"),
    fields_by_name("fields_by_name"), name("name"), message_type("message_type"), is_repeated("is_repeated"),
    has_presence("has_presence"), GetOptions("GetOptions"), map_entry("map_entry"), HasField("HasField"),
    ClearField("ClearField"), CopyFrom("CopyFrom"), MergeFrom("MergeFrom"), SetInParent("SetInParent"),
    extend("extend"), write_lock("_write_lock"), acquire("acquire"), is_owned("_is_owned"),
    written_in_send("_written_in_send"), stamp("_stamp"), debug("debug"), id("id"), type("type"),
    opcode("opcode"), keeps_paths("_keeps_paths"), connection("_connection"), nsocket("_nsocket"), send("send"),
    send_serialized("send_serialized"), object_id("_object_id"), unique_name("_unique_name"),
    get_name("get_name"), to_panel("to_panel"), panel_id("panel_id"), value("value"),
    transformation("transformation"), position("position"), x("x"), y("y"), z("z"), w("w");
}  // namespace names

// Bound when the module is imported.
kovrel::Kept KobjSteps;
kovrel::Kept KobjMessage;  // the envelope's message class
kovrel::Kept Vec4;         // the class of a transformation's value
// Socket.send and Socket.send_serialized, the engine connection's own, and
// the connection's exchange of bytes.
kovrel::Kept socket_send, socket_send_serialized, socket_exchange;

py::object message_of(py::handle obj) { return get(obj, names::proto); }

// A new message of the same class holding what `message` holds now, and none
// of the memory of values it held before.
py::object fresh_copy(py::handle message) {
    py::object data = call_method(message, names::SerializeToString);
    return call_method(py::type::handle_of(message), names::FromString, data);
}

[[noreturn]] void refuse_update(py::handle obj, const char* why) {
    kovrel::scene::refuse_send("an update of " + std::string(py::repr(obj)) + " was refused: " + why);
}

// --- the object's write lock ---------------------------------------------------------

// The object's write lock (`_write_lock`; None until a setter written in
// Python first asked for it), held from `take` or `wait` to `release` or the
// end of the scope.
class Writing {
public:
    explicit Writing(py::handle obj) : lock_(get(obj, names::write_lock)) {}

    // For taking the message. A nested update never waits: it is refused at
    // once where the lock is held; any other update waits, and a signal
    // handler that raises ends the wait (nothing has changed yet). An update
    // begun while its own thread is writing (from a signal handler, or from
    // code that the write runs) is refused at once: it would send half of that
    // write.
    void take(py::handle obj, bool nested) {
        if (lock_.is_none()) return;
        refuse_if_held_here(obj);
        if (!nested) {
            call_method(lock_, names::acquire);
        } else if (!kovrel::truth(call_method(lock_, names::acquire, false))) {
            refuse_update(obj, "this thread is in the middle of another exchange or update that has not ended (a "
                               "send from a signal handler?), and another thread is writing to the object; it "
                               "would wait for that thread");
        }
        held_ = true;
    }

    // For giving a message back, which an interruption may not stop: the wait
    // goes on through a signal handler that raises (up to a thousand times in
    // one wait, which no real handler comes near), and the first such error is
    // kept in `raised_meanwhile` for the caller to raise once the message is
    // back. A lock that raises even when asked without waiting is broken: its
    // error is kept likewise, and the message goes back without it.
    void wait(std::optional<py::error_already_set>& raised_meanwhile) {
        if (lock_.is_none() || held_) return;
        for (int interruptions = 0; interruptions < 1000;) {
            try {
                if (kovrel::truth(call_method(lock_, names::acquire, false))) {
                    held_ = true;
                    return;
                }
            } catch (py::error_already_set& broken) {
                if (!raised_meanwhile) raised_meanwhile.emplace(std::move(broken));
                return;
            }
            try {
                call_method(lock_, names::acquire);
                held_ = true;
                return;
            } catch (py::error_already_set& error) {
                if (!raised_meanwhile) raised_meanwhile.emplace(std::move(error));
                ++interruptions;
            }
        }
    }

    // Refuses the update of `obj` where its own thread is writing to the
    // object: it would send half of that write, or wait for ever where
    // another thread's update of the object waits for the write to end.
    void refuse_if_held_here(py::handle obj) const {
        if (held_here())
            refuse_update(obj, "this thread is in the middle of writing to the object (an update from a signal "
                               "handler, or from code that the write runs?); it would send half of that write");
    }

    // Tries once, without waiting: whether the lock is held now (or the
    // object has none). A lock that the running thread holds in a write of
    // its own counts as not taken.
    bool try_take() {
        if (lock_.is_none() || held_) return true;
        if (held_here()) return false;
        held_ = kovrel::truth(call_method(lock_, names::acquire, false));
        return held_;
    }

    void release() {
        if (!held_) return;
        held_ = false;
        kovrel::release_lock(lock_);
    }

    ~Writing() {
        release();
        if (!kovrel::holds_interpreter()) lock_.release();  // ending with the interpreter: touch nothing
    }

    Writing(const Writing&) = delete;
    Writing& operator=(const Writing&) = delete;

private:
    // Whether the running thread holds the lock in a write of its own (a lock
    // that cannot tell, unlike threading.RLock, is taken to be free of it).
    bool held_here() const {
        if (lock_.is_none()) return false;
        py::object is_owned = kovrel::get_optional(lock_, names::is_owned);
        return is_owned && kovrel::truth(kovrel::call(is_owned));
    }

    py::object lock_;
    bool held_ = false;
};

// Moves the object's message into a fresh one: a message keeps the memory of
// every value it ever held, replaced or cleared, until it is dropped. Where a
// setter written in Python is writing right now, the move waits for no one
// and is left out: the message stays whole, only not compact.
void compact(py::handle obj) {
    Writing writing(obj);
    if (!writing.try_take()) return;
    kovrel::set(obj, names::proto, fresh_copy(message_of(obj)));
}

// --- giving back what a failed send did not deliver -----------------------------------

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

py::object attribute(py::handle obj, py::handle name) { return steal(PyObject_GetAttr(obj.ptr(), name.ptr())); }

bool contains(py::handle container, py::handle key) {
    int result = PySequence_Contains(container.ptr(), key.ptr());
    if (result < 0) throw py::error_already_set();
    return result == 1;
}

void clear_list(py::handle list) {
    if (PySequence_DelSlice(list.ptr(), 0, PY_SSIZE_T_MAX) < 0) throw py::error_already_set();
}

// Writes into `target` each field that `held` holds otherwise than `made`.
//
// A list that `held` holds in full after what `made` held was added to, and
// the additions follow the target's list; any other changed list replaces it.
// A vector, colour or wrapped value is taken whole, zeros and all.
void overlay(py::handle target, py::handle made, py::handle held) {
    for (py::handle field : get(get(held, names::DESCRIPTOR), names::fields)) {
        py::object name = get(field, names::name);
        py::object before = attribute(made, name);
        py::object after = attribute(held, name);
        if (is_map(field)) {
            py::object entries = attribute(target, name);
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
            py::object entries = attribute(target, name);
            Py_ssize_t kept = PyList_GET_SIZE(old.ptr());
            py::object head = steal(PyList_GetSlice(now.ptr(), 0, kept));
            if (kovrel::compare(head, old, Py_NE)) {  // replaced, not added to
                clear_list(entries);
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
                call_method(attribute(target, name), names::CopyFrom, after);
            } else {
                py::object inner = attribute(target, name);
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

// Copies the field `name` of `source` into `target` whole: a list or map in
// place of the target's, a message over it, a value as it is.
void copy_field(py::handle target, py::handle source, py::handle name) {
    py::object field = steal(PyObject_GetItem(get(get(source, names::DESCRIPTOR), names::fields_by_name).ptr(),
                                              name.ptr()));
    py::object value = attribute(source, name);
    if (is_map(field)) {
        py::object entries = attribute(target, name);
        for (py::handle key : py::list(entries))
            if (PyObject_DelItem(entries.ptr(), key.ptr()) < 0) throw py::error_already_set();
        for (py::handle key : py::list(value)) put_entry(entries, key, steal(PyObject_GetItem(value.ptr(), key.ptr())));
    } else if (kovrel::truth(get(field, names::is_repeated))) {
        py::object entries = attribute(target, name);
        clear_list(entries);
        call_method(entries, names::extend, value);
    } else if (!get(field, names::message_type).is_none()) {
        if (has_field(source, name)) call_method(attribute(target, name), names::CopyFrom, value);
        else call_method(target, names::ClearField, name);
    } else {
        set_attribute(target, name, value);
    }
}

// The (payload, field) pairs noted in the object's `_written_in_send`, each
// copied whole from `held` into `unsent`. A record of any other form than the
// base's (True, or a set of pairs of field names) is refused with TypeError.
void apply_written(py::handle obj, py::handle unsent, py::handle held) {
    py::object record = kovrel::get_optional(obj, names::written_in_send);
    if (!record || record.is_none() || record.ptr() == Py_True) return;
    if (!PySet_CheckExact(record.ptr()))
        throw py::type_error("the record of what was written during a send, `_written_in_send`, is no set but " +
                             std::string(py::repr(record)) + "; the object keeps its unsent message");
    for (py::handle key : py::list(record)) {
        if (!PyTuple_CheckExact(key.ptr()) || PyTuple_GET_SIZE(key.ptr()) != 2 ||
            !PyUnicode_CheckExact(PyTuple_GET_ITEM(key.ptr(), 0)) ||
            !PyUnicode_CheckExact(PyTuple_GET_ITEM(key.ptr(), 1)))
            throw py::type_error("the record of what was written during a send, `_written_in_send`, holds " +
                                 std::string(py::repr(key)) +
                                 ", not a pair of field names; the object keeps its unsent message");
        py::handle payload = PyTuple_GET_ITEM(key.ptr(), 0), field = PyTuple_GET_ITEM(key.ptr(), 1);
        copy_field(attribute(unsent, payload), attribute(held, payload), field);
    }
}

// --- taking the message and giving it back ---------------------------------------------

// A message taken for sending: the bytes sent, and the next message's as it
// was made.
struct Taken {
    py::bytes sent;
    py::bytes made;
};

// Takes the object's message for sending and gives the object its next
// message: the taken one less what `_clear_data()` clears and, unless the
// class keeps its paths, less its paths, moved into a fresh message. From
// then until the send ends, the object notes what its setters write that the
// give-back could not tell apart (`_written_in_send`: True, then a set from
// the first such write). If `_clear_data` fails, the object keeps the whole
// message, compacted, and the error passes on.
Taken take(py::handle obj) {
    const bool keep_paths = kovrel::truth(get(obj, names::keeps_paths));
    py::object message = message_of(obj);
    py::bytes sent = call_method(message, names::SerializeToString);
    try {
        call_method(obj, names::clear_data);
        message = message_of(obj);
        if (!keep_paths) clear_list(get(message, names::filepath));
    } catch (kovrel::ThreadEnd&) {
        throw;
    } catch (...) {
        kovrel::set(obj, names::proto, call_method(py::type::handle_of(message), names::FromString, sent));
        throw;
    }
    py::bytes made = call_method(message, names::SerializeToString);
    py::object next = call_method(py::type::handle_of(message), names::FromString, made);
    kovrel::set(obj, names::proto, next);
    kovrel::set(obj, names::written_in_send, py::handle(Py_True));  // a set from the first such write on
    return {std::move(sent), std::move(made)};
}

// The object's own record of the send, gone: the base's class attribute (None)
// shows through again.
void end_record(py::handle obj) {
    if (PyObject_DelAttr(obj.ptr(), names::written_in_send.ptr()) == 0) return;
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();
}

// Gives the object back a message whose send failed: the unsent one, with
// what was written into the object's message since it was taken over it:
// what that message holds otherwise than the next message as made, and every
// field noted as written whole, whatever its value. The unsent message goes
// back however this ends; an error on the way (a record that is not the
// base's, a field it names that the message lacks) passes on after it.
void give_back(py::handle obj, py::handle type, const Taken& taken, Writing& writing) {
    std::optional<py::error_already_set> raised_meanwhile;
    writing.wait(raised_meanwhile);
    py::object unsent = call_method(type, names::FromString, taken.sent);
    try {
        py::object made = call_method(type, names::FromString, taken.made);
        py::object held = message_of(obj);
        if (kovrel::compare(held, made, Py_NE)) overlay(unsent, made, held);
        apply_written(obj, unsent, held);
    } catch (kovrel::ThreadEnd&) {
        throw;
    } catch (...) {
        kovrel::set(obj, names::proto, unsent);
        end_record(obj);
        throw;
    }
    kovrel::set(obj, names::proto, unsent);
    end_record(obj);
    writing.release();
    if (raised_meanwhile) throw std::move(*raised_meanwhile);
}

// --- sending ----------------------------------------------------------------------------

// Whether `method`, read from `connection`, is Socket.send bound to it: the
// engine connection's own, neither replaced on the instance nor overridden by
// a subclass.
bool socket_own_send(py::handle method, py::handle connection) {
    return PyMethod_Check(method.ptr()) && PyMethod_GET_FUNCTION(method.ptr()) == socket_send.ptr() &&
           PyMethod_GET_SELF(method.ptr()) == connection.ptr();
}

// Sends the bytes through the object's connection and returns the answer.
// `send` is read from the connection as Python reads it, wherever it lives (a
// class, the instance, a test double's attributes). The engine connection, a
// Socket whose `send` is its own and whose class's `send_serialized` is
// Socket's, runs its exchange of the bytes; one whose class has a
// `send_serialized` of its own is handed the bytes; any other connection (a
// subclass with a `send` of its own, a wrapper, a test double) gets the
// message read back from them, through its `send`.
py::object send(py::handle obj, py::handle type, const py::bytes& data) {
    py::object connection = call_method(obj, names::connection);
    py::object send = get(connection, names::send);
    if (socket_own_send(send, connection)) {
        if (get(py::type::handle_of(connection), names::send_serialized).is(socket_send_serialized))
            return kovrel::call(socket_exchange, connection, data, type);
        return call_method(connection, names::send_serialized, data, type);
    }
    py::object message = call_method(type, names::FromString, data);
    return kovrel::call(send, message);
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
// the message was taken leaves it compact. Either way the error passes on. A
// nested update holds the object's write lock from taking the message to its
// end, so that its give-back never waits for another thread while its own
// thread holds a connection. On success the sent bytes are let go before the
// message they were made from, so that the memory they held is reused by the
// next update's.
py::object send_in_turn(py::handle obj, py::handle debug, bool nested) {
    py::object message = message_of(obj);
    py::handle type = py::type::handle_of(message);
    Writing writing(obj);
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
        writing.take(obj, nested);
        taken.emplace(take(obj));
        if (!nested) writing.release();
        py::object answer = send(obj, type, taken->sent);
        end_record(obj);
        taken.reset();
        message = py::object();
        return answer;
    } catch (kovrel::ThreadEnd&) {
        throw;
    } catch (py::error_already_set& failure) {
        try {
            if (taken) give_back(obj, type, *taken, writing);
            else compact(obj);
        } catch (py::error_already_set& meanwhile) {
            if (!meanwhile.value().is(failure.value()))  // the failed send is its context
                PyException_SetContext(meanwhile.value().ptr(), failure.value().inc_ref().ptr());
            throw;
        }
        throw;
    } catch (...) {
        if (taken) give_back(obj, type, *taken, writing);
        else compact(obj);
        throw;
    }
}

// --- the methods ------------------------------------------------------------------------

// An update begun while its own thread is writing to the object is refused
// before it waits for anything: another thread's update may hold the turn
// while it waits for that write to end. Where its thread holds the object's
// turn already, the lock may be that update's own (a nested update holds it
// to its end): the turn refuses this one at once, as an update of the object
// that its own thread began.
void refuse_if_writing(py::handle self) {
    if (kovrel::scene::UpdateTurn::held_here(self.ptr())) return;
    Writing(self).refuse_if_held_here(self);
}

py::object update(py::handle self, py::handle debug) {
    refuse_if_writing(self);
    kovrel::scene::UpdateTurn turn(self);
    send_in_turn(self, debug, turn.nested());
    return py::reinterpret_borrow<py::object>(self);
}

py::object exchange(py::handle self, py::handle debug) {
    refuse_if_writing(self);
    kovrel::scene::UpdateTurn turn(self);
    return send_in_turn(self, debug, turn.nested());
}

void compact_method(py::handle self) { compact(self); }

// For a setter written in Python that writes a field whole (a list replaced).
void note_written(py::handle self, py::handle payload, py::handle field) {
    if (!PyUnicode_CheckExact(payload.ptr()) || !PyUnicode_CheckExact(field.ptr()))
        throw py::type_error("_note_written() takes the names of a payload and of its field");
    kovrel::scene::note_written(self, payload.ptr(), field.ptr());
}

// The placement goes into a message of its own first (a refused name or id
// changes nothing), then replaces both of an earlier placement in one step.
void send_to(py::handle self, py::handle panel) {
    py::object placement = kovrel::call(KobjMessage);
    const int scene_object = PyObject_IsInstance(panel.ptr(), KobjSteps.ptr());
    if (scene_object < 0) throw py::error_already_set();
    if (scene_object) {
        kovrel::set(placement, names::to_panel, call_method(panel, names::get_name));
        kovrel::set(get(placement, names::panel_id), names::value, get(panel, names::object_id));
    } else if (PyObject_HasAttr(panel.ptr(), names::get_name.ptr())) {
        kovrel::set(placement, names::to_panel, call_method(panel, names::get_name));
    } else if (PyUnicode_Check(panel.ptr())) {
        kovrel::set(placement, names::to_panel, panel);
    } else if (PyLong_Check(panel.ptr()) && !PyBool_Check(panel.ptr())) {
        kovrel::set(get(placement, names::panel_id), names::value, panel);
    } else {
        throw py::type_error(std::string("send_to() takes a scene object, a panel name or a panel id, not ") +
                             Py_TYPE(panel.ptr())->tp_name);
    }
    py::object message = message_of(self);
    call_method(message, names::ClearField, py::handle(names::to_panel));
    call_method(message, names::ClearField, py::handle(names::panel_id));
    call_method(message, names::MergeFrom, placement);
}

// A coordinate that the message takes without running any Python code: a
// float, or an int well inside a double's range.
bool plain_number(py::handle value) {
    if (PyFloat_CheckExact(value.ptr())) return true;
    if (!PyLong_CheckExact(value.ptr())) return false;
    int overflow = 0;
    PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
    return overflow == 0;
}

// Plain numbers go straight into the message, in one step. Any other value
// goes into a value of its own first (converting it may run Python code,
// another thread's send among it), then into the message in one step, beside
// the value's `w`; a value refused on the way writes nothing.
void position(py::handle self, py::handle x, py::handle y, py::handle z) {
    py::object value;
    if (!plain_number(x) || !plain_number(y) || !plain_number(z)) {
        value = kovrel::call(Vec4);
        kovrel::set(value, names::x, x);
        kovrel::set(value, names::y, y);
        kovrel::set(value, names::z, z);
    }
    py::object entries = get(message_of(self), names::transformation);
    py::object placed = steal(PyObject_GetItem(entries.ptr(), names::position.ptr()));
    if (!value) {
        kovrel::set(placed, names::x, x);
        kovrel::set(placed, names::y, y);
        kovrel::set(placed, names::z, z);
        return;
    }
    kovrel::set(value, names::w, get(placed, names::w));
    call_method(placed, names::CopyFrom, value);
}

constexpr const char* update_doc =
    "Sends the current message; `debug` asks the engine to report it in detail.\n\n"
    "Threads may share an object: its updates run one at a time, in the order they take the object's "
    "message, so the engine ends with the last value written. What a setter writes on another thread during "
    "an update goes into the message that is sent or into the next one, never lost. A failed update raises, "
    "and the object keeps what it did not deliver, with whatever was written since over it, for the next "
    "update. An update begun inside another update or exchange of its thread (from a signal handler, or "
    "from code that an update runs) never waits for a turn: it is refused at once with `EngineError` when "
    "the object is in an update already (the error says whether its own thread's update or another's), and "
    "it waits for another thread's exchange on its connection at most the connection's timeout, then is "
    "refused likewise. An update begun while its own thread is writing to the object through a setter "
    "written in Python is refused at once, before it waits for anything.";

constexpr const char* exchange_doc =
    "Sends the current message and returns the engine's answer.\n\n"
    "Updates of one object run one at a time (`_sending`), from taking the message to its answer or its "
    "return after a failed send, so a later update's message never leaves before an earlier one, and a failed "
    "send never lands over a later one. Taking the message serialises it and gives the object its next "
    "message, the taken one less what `_clear_data()` clears and less its paths, in one step that another "
    "thread's write falls wholly before or wholly after. When the send fails (or `_clear_data()` does), the "
    "error reaches the caller (a failed send names the engine's address) and the object gets the unsent "
    "message back, with whatever was written since over it, whatever it was interrupted by. Either way the "
    "object ends with a compact message: attempts made while the engine is away keep no more memory than "
    "what the message holds.";

}  // namespace

KOVREL_MODULE(_kobj_steps, m) {
    m.doc() = "The native part of the scene-object base: sending and placing, as steps that other threads' "
              "writes fall wholly before or after.";
    KobjMessage = kovrel::import_from("kovrel.proto.envelope_schema", "Kobj");
    Vec4 = kovrel::import_from("kovrel.proto.vectors_schema", "Vec4");
    py::object socket = kovrel::import_from("kovrel.socket", "Socket");
    socket_send = socket.attr("send");
    socket_send_serialized = socket.attr("send_serialized");
    socket_exchange = kovrel::import_from("kovrel._socket_steps", "exchange");

    using kovrel::as_is;
    using kovrel::chained;
    KobjSteps = kovrel::Class(m, "KobjSteps", reinterpret_cast<PyObject*>(&PyBaseObject_Type),
                              "The scene-object base's native steps: sending and placing.")
                    .method<update>("update", "debug=False", as_is, update_doc)
                    .method<exchange>("_exchange", "debug=False", as_is, exchange_doc)
                    .method<compact_method>("_compact", "", as_is,
                                            "Moves the message into a fresh one: a message keeps the memory of "
                                            "every value it ever held, replaced or cleared, until it is dropped.")
                    .method<note_written>("_note_written", "payload, field", as_is,
                                          "Notes, while a send is under way, that a setter wrote this field of "
                                          "the payload whole (a list replaced, not added to), so that a failed "
                                          "send's give-back keeps it as written.")
                    .method<send_to>("send_to", "panel", chained,
                                     "Attaches the object to `panel` (a scene object, a panel's unique name or "
                                     "id) with the next update.\n\nThe panel named last is the only one: a name "
                                     "alone or an id alone replaces both of an earlier placement.")
                    .method<position>("position", "x=0.0, y=0.0, z=0.0", chained,
                                      "Places the object at (x, y, z) with the next update.")
                    .finish();
}
