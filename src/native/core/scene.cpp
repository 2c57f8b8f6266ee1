/*
 * Builds scene-object classes from tables of payload rows, runs their generated setters and
 * `_clear_data`, and tracks each thread's update turns and exchanges. `Class::take_fields` checks
 * a table against the payload's schema in the Kobj envelope, then fills each row's static `Setter`
 * and the table's `Clearer` and defines their methods; `setters`, `clear_data` and `finish` add
 * those methods to the class. At call time `run_setter` binds the one argument and `write_row`
 * performs the write, while `run_clear` clears the cleared rows' fields. `UpdateTurn`,
 * `ThreadExchange`, `exchange_nested` and `send_in_turn` share a thread_local `ThreadSending`
 * record, and the `_sending` lock is the only state they share across threads.
 */
#include "scene.hpp"

#include <climits>
#include <cstdint>
#include <stdexcept>
#include <string>

namespace kovrel {

namespace names {
namespace {
// File-local attribute and method names used throughout the file; the anonymous namespace keeps
// them out of other translation units.
const Name ClearField("ClearField"), Clear("Clear"), value("value"), proto("proto"), init("__init__"),
    get_type("get_type"), update("update"), set_random_unique_name("set_random_unique_name"), x("x"), y("y"),
    z("z"), filepath("filepath"), append("append"), needs_update("_needs_update"), sending("_sending"),
    acquire("acquire"), compact("_compact"), written_in_send("_written_in_send");
}  // namespace
}  // namespace names

void clear_fields(py::handle message, std::initializer_list<const Name*> fields) {
    // ClearField is called once per name, in the order the caller lists them.
    for (const Name* field : fields) call_method(message, names::ClearField, py::handle(*field));
}

py::object shallow_copy(py::handle obj) {
    // Imported on the first call only; later calls reuse the kept function.
    static Kept copy;
    if (!copy.ptr()) copy = import_from("copy", "copy");
    return copy(obj);
}

void write_triple(py::handle target, py::handle value) {
    const Name* components[] = {&names::x, &names::y, &names::z};
    for (long i = 0; i < 3; ++i) {
        // Exact tuples skip building an index object. A tuple shorter than three falls to
        // PyObject_GetItem for the missing index: for (1, 2), x and y are written before index 2
        // is read and raises IndexError.
        if (PyTuple_CheckExact(value.ptr()) && i < PyTuple_GET_SIZE(value.ptr())) {
            set(target, *components[i], PyTuple_GET_ITEM(value.ptr(), i));  // what value[i] gives
            continue;
        }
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

using detail::Takes;

namespace {

// Tests whether a Python int lies in [low, high] and leaves no exception set. Positive overflow
// means the value is above LLONG_MAX, so it is read again as unsigned. For example, 2**63 gives
// 9223372036854775808, which passes uint64 but fails int64 (high 2**63 - 1).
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
    // Negative overflow is below LLONG_MIN and is outside every range used here.
    if (overflow < 0 || (v == -1 && PyErr_Occurred())) {
        PyErr_Clear();
        return false;
    }
    // A negative v is compared only with low, so it is never cast to unsigned. For uint32 and -1,
    // v >= 0 fails and the result is false.
    return v >= low && (v < 0 || static_cast<unsigned long long>(v) <= high);
}

// True only when the wrapper's value field takes the value without error, so the unchecked direct
// write is used. Floats accept ints within ±2**53, which a double holds exactly. PyLong_CheckExact
// keeps bools out of the integer cases. Takes::checked always answers false.
bool surely_taken(Takes takes, PyObject* value) {
    switch (takes) {
    case Takes::floating:
        return PyFloat_CheckExact(value) || (PyLong_CheckExact(value) && long_in(value, -(1LL << 53), 1ULL << 53));
    case Takes::boolean:
        return PyBool_Check(value);
    case Takes::text:
        if (!PyUnicode_CheckExact(value)) return false;
        // A str with lone surrogates has no UTF-8 form, so the probe fails. Its error is cleared
        // so that the value takes the checked path with no exception left pending.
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

void write_wrapped(py::handle message, PyObject* field, py::handle value, Takes takes) {
    // The wrapper is the message's own submessage object, and writing its value makes it present
    // in the parent.
    py::object wrapper = steal(PyObject_GetAttr(message.ptr(), field));
    if (surely_taken(takes, value.ptr())) {
        set(wrapper, names::value, value);
        return;
    }
    // The message library marks the wrapper present, and drops the other
    // member of its oneof, before it checks the value: the value goes into a
    // wrapper of its own first, and only what that one took reaches the message.
    py::object checked = steal(PyObject_CallNoArgs(reinterpret_cast<PyObject*>(Py_TYPE(wrapper.ptr()))));
    set(checked, names::value, value);
    set(wrapper, names::value, get(checked, names::value));
}

// The interned names are kept for as long as the static Setter and Clearer data that hold them;
// nothing here releases them.
PyObject* intern(const char* text) {
    PyObject* name = PyUnicode_InternFromString(text);
    if (!name) throw py::error_already_set();
    return name;
}

// The row's write, once the value is bound: type test, attribute, transform,
// payload field, in that order.
PyObject* write_row(const detail::Setter& setter, PyObject* self, py::handle value) {
    const Field& field = *setter.field;
    // The type tests run before the None skip.
    if (field.flags & text_only) expect_exact_type(value, &PyUnicode_Type, setter.parameter.c_str());
    if (field.flags & tuple_only) expect_exact_type(value, &PyTuple_Type, setter.parameter.c_str());
    // Setters return self so that calls chain, including when None skips the write.
    if ((field.flags & none_skips) && value.is_none()) return Py_NewRef(self);

    py::object written;
    // With keeps_written the transform runs first, so the attribute keeps the transformed value;
    // take_fields requires a transform for such rows.
    if (field.flags & keeps_written) {
        written = field.transform(value);
        if (setter.attribute && PyObject_SetAttr(self, setter.attribute, written.ptr()) < 0)
            throw py::error_already_set();
    } else {
        // Here the attribute takes the raw value before the transform runs, so a transform that
        // raises leaves the attribute set and the payload unwritten.
        if (setter.attribute && PyObject_SetAttr(self, setter.attribute, value.ptr()) < 0)
            throw py::error_already_set();
        written = field.transform ? field.transform(value) : py::reinterpret_borrow<py::object>(value);
    }

    // The payload is read from self.proto afresh on every call.
    py::object message = steal(PyObject_GetAttr(get(self, names::proto).ptr(), setter.payload));
    switch (field.write) {
    case Write::plain:
        if (PyObject_SetAttr(message.ptr(), setter.name, written.ptr()) < 0) throw py::error_already_set();
        // Only plain writes are noted for the send's give-back record.
        note_written(self, setter.payload, setter.name);
        break;
    case Write::wrapped:
        write_wrapped(message, setter.name, written, setter.takes);
        break;
    case Write::toggle:
        // as_switch always yields an exact float, so Takes::floating lets the direct write apply.
        write_wrapped(message, setter.name, as_switch(written), Takes::floating);
        break;
    case Write::triple:
        write_triple(steal(PyObject_GetAttr(message.ptr(), setter.name)), written);
        break;
    }
    // The object is marked changed only after the write has completed.
    if (setter.marks_changed) mark_changed(self);
    return Py_NewRef(self);
}

// The payload's message type, from the envelope's schema.
py::object payload_type(const char* payload) {
    // Imported on each call; this runs only while a class is being built.
    py::object envelope = import_from("kovrel.proto.envelope_schema", "Kobj");
    return envelope.attr("DESCRIPTOR").attr("fields_by_name")[payload].attr("message_type");
}

// Maps the protobuf cpp_type of the wrapper's value field (1 int32, 2 int64, 3 uint32, 4 uint64,
// 5/6 double/float, 7 bool, 9 string) to what the direct write may take. Anything else always uses
// the checked write.
Takes wrapper_takes(const py::object& field) {
    py::object wrapper = field.attr("message_type");
    // A scalar field has no message_type, so a wrapped row on one fails when the class is built.
    if (wrapper.is_none()) throw std::logic_error(std::string(py::str(field.attr("full_name"))) + " is no wrapper message");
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

namespace detail {

PyObject* run_setter(const Setter& setter, PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                     PyObject* kwnames) {
    // holders keeps any references that binding creates alive until the write ends. A failed bind
    // returns nullptr.
    return guarded([&]() -> PyObject* {
        PyObject* value = nullptr;
        py::object holders[2];
        if (!bind_arguments(setter.signature, args, nargs, kwnames, &value, holders)) return nullptr;
        return write_row(setter, self, value);
    });
}

PyObject* run_clear(const Clearer& clearer, PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                    PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        py::object holders[2];
        if (!bind_arguments(clearer.signature, args, nargs, kwnames, nullptr, holders)) return nullptr;
        py::object message = steal(PyObject_GetAttr(get(self, names::proto).ptr(), clearer.payload));
        // `everything` lets one Clear() replace one ClearField call per field.
        if (clearer.everything)
            call_method(message, names::Clear);  // the payload stays the message's choice
        else
            for (PyObject* field : clearer.fields) call_method(message, names::ClearField, py::handle(field));
        // The object is marked unchanged only after the clear has completed.
        if (clearer.marks_unchanged) mark_unchanged(self);
        Py_RETURN_NONE;
    });
}

}  // namespace detail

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
    : kovrel::Class(module, name, base(), doc), name_(name), payload_(payload) {}

// Checks the table against the payload's schema and makes its methods.
void Class::take_fields(const Field* rows, std::size_t count, detail::TableMethods methods) {
    // Builds messages such as "Panel: the payload field panel.width is not in the schema".
    auto refuse = [&](const std::string& field, const char* what) {
        throw std::logic_error(name_ + ": the payload field " + payload_ + "." + field + " " + what);
    };
    // A class takes one table only.
    if (rows_) throw std::logic_error(name_ + ": a second table");
    // A module imported afresh makes its class again, over the same table: the
    // methods' static data is made again in place, for the same payload only.
    if (methods.clearer->payload && PyUnicode_CompareWithASCIIString(methods.clearer->payload, payload_) != 0)
        throw std::logic_error(name_ + ": the table is another payload's already");
    py::object schema = payload_type(payload_);
    py::dict schema_fields = schema.attr("fields_by_name");
    std::vector<std::string> seen;
    for (std::size_t i = 0; i < count; ++i) {
        const Field& row = rows[i];
        if (!schema_fields.contains(row.name)) refuse(row.name, "is not in the schema");
        for (const std::string& earlier : seen)
            if (earlier == row.name) refuse(row.name, "has two rows");
        seen.emplace_back(row.name);
        // `!a == !b` holds when both flags are set or neither is, so each row must carry exactly
        // one of cleared and kept.
        if (!(row.flags & cleared) == !(row.flags & kept)) refuse(row.name, "needs its row to say cleared or kept");
    }
    // This is the reverse check: each schema field needs a row.
    for (py::handle field : schema.attr("fields")) {
        std::string field_name = py::str(field.attr("name"));
        bool has_row = false;
        for (const std::string& name : seen) has_row |= name == field_name;
        if (!has_row) refuse(field_name, "has no row: say whether _clear_data clears it or keeps it");
    }

    // The class's state is set only after every check has passed, so a refused table leaves rows_
    // null.
    rows_ = rows;
    row_count_ = count;
    methods_ = methods;
    added_.assign(count, false);
    // The Clearer is static per table and is reused when a module is imported again; emptying it
    // first stops a second build from appending the names twice.
    methods.clearer->fields.clear();
    PyObject* payload = intern(payload_);
    for (std::size_t i = 0; i < count; ++i) {
        const Field& row = rows[i];
        if (row.flags & cleared) methods.clearer->fields.push_back(intern(row.name));
        if (!row.setter) continue;
        // write_row calls the transform of a keeps_written row unconditionally.
        if (!row.params || ((row.flags & keeps_written) && !row.transform))
            throw std::logic_error(std::string(row.setter) + ": a setter needs its parameter, and a kept written "
                                                             "value its transform");
        // Setters are indexed by row, so a row without a setter leaves its RowSetter unused.
        detail::Setter& setter = *methods.setters[i];
        setter.signature = parse_signature(row.setter, row.params, row.doc, true);
        // run_setter binds exactly one value, so the signature must have one slot.
        if (setter.signature.slots() != 1) throw std::logic_error(std::string(row.setter) + ": one parameter");
        define_method(setter.def, setter.signature, methods.calls[i]);
        setter.field = &row;
        setter.payload = payload;
        setter.name = intern(row.name);
        setter.attribute = row.attribute ? intern(row.attribute) : nullptr;
        std::string params = row.params;
        // The default is cut off for the type error: "mode=None" gives "mode".
        setter.parameter = params.substr(0, params.find('='));
        // Only wrapped rows need a Takes; toggle rows pass Takes::floating at call time.
        if (row.write == Write::wrapped) setter.takes = wrapper_takes(schema_fields[row.name]);
        // The flag is copied here, which is why tracks_changes must come before fields.
        setter.marks_changed = tracks_changes_;
    }
    detail::Clearer& clearer = *methods.clearer;
    clearer.signature = parse_signature("_clear_data", "", nullptr, true);
    define_method(clearer.def, clearer.signature, methods.clear_call);
    clearer.payload = payload;
    // Each schema field has exactly one row, so equal counts mean every row is cleared. A
    // command's one-field table, for example, clears with a single Clear().
    clearer.everything = static_cast<std::size_t>(py::len(schema.attr("fields"))) == clearer.fields.size();
    clearer.marks_unchanged = tracks_changes_;
}

void Class::add_setter(std::size_t i) {
    // added_ is per row, so adding the same setter twice fails.
    if (added_[i]) throw std::logic_error(std::string(rows_[i].setter) + " added twice");
    added_[i] = true;
    add_method(&methods_.setters[i]->def);
}

Class& Class::setters() {
    // Setters already added by name keep their place; the rest follow in row order.
    for (std::size_t i = 0; i < row_count_; ++i)
        if (rows_[i].setter && !added_[i]) add_setter(i);
    return *this;
}

Class& Class::setters(std::initializer_list<const char*> names) {
    for (const char* name : names) {
        std::size_t i = 0;
        while (i < row_count_ && !(rows_[i].setter && std::string(rows_[i].setter) == name)) ++i;
        if (i == row_count_) throw std::logic_error(name_ + ": no row has the setter " + name);
        add_setter(i);
    }
    return *this;
}

Class& Class::clear_data() {
    // clear_data needs fields first; a second call fails.
    if (!rows_ || clear_added_) throw std::logic_error(name_ + ": _clear_data needs the table, once");
    clear_added_ = true;
    add_method(&methods_.clearer->def);
    return *this;
}

py::object Class::finish() {
    if (rows_) {
        // finish adds whatever has not been added yet, in row order, with `_clear_data` last.
        setters();
        if (!clear_added_) clear_data();
    }
    return kovrel::Class::finish();
}

void init_base(py::handle self, py::handle nsocket, py::handle cls) {
    // get_type is read from cls, not from type(self).
    call_method(base(), names::init, self, nsocket, call_method(cls, names::get_type));
}

bool changed(py::handle self) { return truth(get(self, names::needs_update)); }

void mark_changed(py::handle self) { set(self, names::needs_update, Py_True); }

void mark_unchanged(py::handle self) { set(self, names::needs_update, Py_False); }

py::object payload(py::handle self, const Name& payload) { return get(get(self, names::proto), payload); }

namespace {

// The running thread's sending: how many updates and exchanges it has begun
// and not ended, how many of them are exchanges, whether the innermost update
// began nested, the turns it holds (innermost first, through each turn's
// `outer_`), and the object whose own update, holding its turn, is calling
// the base's update right now.
struct ThreadSending {
    int depth = 0;
    int exchanges = 0;
    bool nested = false;
    const UpdateTurn* turns = nullptr;
    PyObject* joining = nullptr;
};
// Each thread has its own counts and chain; only the `_sending` locks cross threads.
thread_local ThreadSending thread_sending;

}  // namespace

void refuse_send(const std::string& text) {
    py::object engine_error = import_from("kovrel.socket", "EngineError");
    PyErr_SetString(engine_error.ptr(), text.c_str());
    throw py::error_already_set();
}

UpdateTurn::UpdateTurn(py::handle self) {
    ThreadSending& thread = thread_sending;
    // send_in_turn set joining to this object, so this is the base's update inside the object's
    // own update. It takes no lock, leaves depth and the chain untouched, and inherits the nested
    // flag; clearing joining stops a further update from joining as well.
    if (thread.joining && thread.joining == self.ptr()) {
        thread.joining = nullptr;  // the base's update that the object's own update ends in
        nested_ = thread.nested;
        return;
    }
    // The update is nested when any update or exchange is already open on this thread.
    nested_ = thread.depth > 0;
    py::object lock = get(self, names::sending);
    if (!nested_) {
        call_method(lock, names::acquire);  // signal handlers run while it waits; one that raises ends the wait
    } else if (!truth(call_method(lock, names::acquire, false))) {
        const std::string refused = "an update of " + std::string(py::repr(self)) +
                                    " was refused: this thread is in the middle of another exchange or update "
                                    "that has not ended (a send from a signal handler?), and the object is in an "
                                    "update already";
        // held_here tells apart a lock held by this thread's own chain and one held by another
        // thread.
        if (held_here(self.ptr()))
            refuse_send(refused + ", one that this thread began and has not ended; it would wait for itself, or "
                                  "go ahead of the message it interrupted");
        refuse_send(refused + ", on another thread; it would wait for that thread, which may be waiting for "
                              "what this one holds");
    }
    // Thread state changes only once the lock is held. A constructor that throws never reaches the
    // destructor, so nothing has been pushed by then.
    lock_ = std::move(lock);
    object_ = self.ptr();
    outer_ = thread.turns;
    thread.turns = this;
    ++thread.depth;
    // The outer nested flag is saved so the destructor can restore it.
    outer_nested_ = thread.nested;
    thread.nested = nested_;
}

UpdateTurn::~UpdateTurn() {
    // Undoes the constructor's steps in reverse; turns on one thread must end innermost first.
    if (!lock_) return;  // joined: the turn is the update's that it joined
    ThreadSending& thread = thread_sending;
    --thread.depth;
    thread.nested = outer_nested_;
    thread.turns = outer_;
    if (!holds_interpreter()) {
        // release() gives up the reference without a decref, so nothing of the object is touched.
        lock_.release();  // the thread is being ended with the interpreter: touch nothing of it
        return;
    }
    release_lock(lock_);
}

bool UpdateTurn::held_here(PyObject* object) {
    // Walks from the innermost turn outwards; joined turns are never in the chain.
    for (const UpdateTurn* turn = thread_sending.turns; turn; turn = turn->outer_)
        if (turn->object_ == object) return true;
    return false;
}

ThreadExchange::ThreadExchange() {
    // Counting depth as well as exchanges makes an update begun inside the exchange nested.
    ++thread_sending.depth;
    ++thread_sending.exchanges;
}

ThreadExchange::~ThreadExchange() {
    --thread_sending.depth;
    --thread_sending.exchanges;
}

bool exchange_nested() {
    const ThreadSending& thread = thread_sending;
    // A top-level update on a thread with no exchange open gives nested false and exchanges 0, so
    // the result is false.
    return thread.exchanges > 0 || thread.nested;
}

void note_written(py::handle self, PyObject* payload, PyObject* field) {
    py::object record = get_optional(self, names::written_in_send);
    // A missing or None record means no send is under way, so nothing is noted.
    if (!record || record.is_none()) return;
    // Keyed by the interned (payload, field) names.
    py::object key = steal(PyTuple_Pack(2, payload, field));
    if (PySet_CheckExact(record.ptr())) {
        if (PySet_Add(record.ptr(), key.ptr()) < 0) throw py::error_already_set();
    } else if (record.ptr() == Py_True) {
        py::object first = steal(PySet_New(nullptr));  // the first such write of this send
        if (PySet_Add(first.ptr(), key.ptr()) < 0) throw py::error_already_set();
        set(self, names::written_in_send, first);
    }
    // anything else is no record of the base's: the give-back refuses it
}

void compact(py::handle self) { call_method(base(), names::compact, self); }

py::object send(py::handle self) { return call_method(base(), names::update, self); }

py::object send(py::handle self, py::handle debug) { return call_method(base(), names::update, self, debug); }

py::object send_in_turn(py::handle self) {
    ThreadSending& thread = thread_sending;
    // Joining restores the previous joining value on any exit, including when an exception is
    // thrown.
    struct Joining {
        PyObject* outer;
        ~Joining() { thread_sending.joining = outer; }  // also when a replaced base never joined
    } joining{thread.joining};
    thread.joining = self.ptr();
    return call_method(base(), names::update, self);
}

void start_command(py::handle self, py::handle nsocket, py::handle cls, const char* payload, const char* flag) {
    init_base(self, nsocket, cls);
    get(self, names::proto).attr(payload).attr(flag) = py::bool_(true);
    call_method(self, names::update);
}

py::object renamed_copy(py::handle self) {
    py::object copy = shallow_copy(self);
    call_method(copy, names::set_random_unique_name);
    return copy;
}

void set_wrapped(py::handle message, const Name& field, py::handle value) {
    // Takes::checked forces the wrapper-first path for every value.
    write_wrapped(message, field.ptr(), value, Takes::checked);
}

// Uses the argument's Python truth value.
py::float_ as_switch(py::handle value) { return py::float_(truth(value) ? 1.0 : 0.0); }

}  // namespace scene
}  // namespace kovrel
