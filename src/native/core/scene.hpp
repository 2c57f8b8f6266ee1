// The scene-object machinery that every scene-object module shares.
//
// A scene object derives from the base `Kobj` (kovrel.render.kobj) and keeps
// its settings in `self.proto`, a Kobj message whose payload field (`panel`,
// `mesh`, ...) its setters write. Most setters are rows of one shape: keep the
// value in an attribute, write it (perhaps transformed) into a payload field,
// return the object. A module therefore describes its payload as a table of
// `Field` rows, one per payload field, and the machinery makes each row's
// setter. Every row says whether `_clear_data` clears its field or keeps it,
// and every field of the payload has its row: a field added to the schema
// without one fails at import, naming the class and the field. The module
// writes by hand only its odd methods.
//
//     const scene::Field fields[] = {
//         // field    flags    setter       parameter  attribute  write            transform
//         {"width", cleared, "set_width", "width",   "width",   Write::wrapped, not_negative,
//          "Width as a fraction of the parent's width."},
//         {"resizable", cleared},  // only cleared
//         {"title", kept},         // written by an odd method, kept by _clear_data
//     };
//     Panel = scene::Class(m, "Panel", "panel", "A rectangular area ...")
//         .method<construct>("__init__", "nsocket, name, ...")
//         .fields<fields>()
//         .setters()      // every row's setter, in row order
//         .clear_data()   // _clear_data
//         .finish();
//
// Each table method is a plain method descriptor over a C function of its own
// (`detail::RowSetter`, `detail::TableClear`), so profilers and debuggers see
// it as they see any built-in method. Nothing is kept between calls.
#pragma once

#include "pyclass.hpp"

#include <cstddef>
#include <initializer_list>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace kovrel {

// message.ClearField(name) for each name, in order.
void clear_fields(py::handle message, std::initializer_list<const Name*> fields);

// copy.copy(obj): the shallow copy that a scene object's own __copy__ makes.
py::object shallow_copy(py::handle obj);

// Writes value[0], value[1], value[2] into target.x, .y, .z, each element read
// just before its component is written.
void write_triple(py::handle target, py::handle value);

// os.path.abspath(path): joined to the current working directory at the time
// of the call and normalised ("." and ".." resolved, an empty path giving the
// working directory itself). Its TypeError for None or a number passes through.
py::object absolute_path(py::handle path);

// self.proto.filepath.append(path): one more entry at the end of the
// envelope's list of files; nothing is merged or replaced.
void append_filepath(py::handle self, py::handle path);

namespace scene {

// How a setter's value reaches its field.
enum class Write {
    plain,    // payload.field = value
    wrapped,  // payload.field.value = value, in a wrapper message (FloatValue, ...)
    toggle,   // payload.field.value = 1.0 if value else 0.0: a switch sent as a number
    triple,   // payload.field.x, .y, .z = value[0], value[1], value[2]
};

// What a row says besides its write. Every row is either `cleared` or `kept`.
enum Flags : unsigned {
    cleared = 1u << 0,       // `_clear_data` clears the field
    kept = 1u << 1,          // `_clear_data` leaves the field as it is
    none_skips = 1u << 2,    // the setter given None keeps and writes nothing
    text_only = 1u << 3,     // the parameter takes a str or None, TypeError otherwise
    tuple_only = 1u << 4,    // the parameter takes a tuple or None, TypeError otherwise
    keeps_written = 1u << 5, // the attribute keeps the value written, not the one given
};

using Transform = py::object (*)(py::handle value);

// One payload field of a scene-object class, and the setter that writes it.
// A row without a setter is a field that an odd method writes, or that only
// `_clear_data` touches, or none.
struct Field {
    const char* name;
    unsigned flags = 0;
    const char* setter = nullptr;     // the setter's method name
    const char* params = nullptr;     // its one parameter, with the default: "width", "mode=None"
    const char* attribute = nullptr;  // the attribute that keeps the value, if any
    Write write = Write::wrapped;
    Transform transform = nullptr;    // applied to the value before it is written
    const char* doc = nullptr;
};

namespace detail {

// Values that a wrapper's `value` field surely takes, so that the test of
// whether the wrapper was present before can be skipped.
enum class Takes { checked, floating, boolean, text, int32, int64, uint32, uint64 };

// One row's setter: what it needs at call time, made from the row when the
// class is built.
struct Setter {
    Signature signature;
    PyMethodDef def{};
    const Field* field = nullptr;
    PyObject* payload = nullptr;    // interned names
    PyObject* name = nullptr;
    PyObject* attribute = nullptr;  // nullptr: none
    std::string parameter;          // for the type error
    Takes takes = Takes::checked;
    bool marks_changed = false;     // the class tracks changes
};

// A table's `_clear_data`: the fields it clears, in row order.
struct Clearer {
    Signature signature;
    PyMethodDef def{};
    PyObject* payload = nullptr;
    std::vector<PyObject*> fields;
    bool everything = false;       // every field of the payload: one Clear() serves
    bool marks_unchanged = false;  // the class tracks changes
};

// The bodies that every table shares: bind the arguments, then write or clear.
PyObject* run_setter(const Setter& setter, PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                     PyObject* kwnames);
PyObject* run_clear(const Clearer& clearer, PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                    PyObject* kwnames);

// Row I of the static table `Table` as a method: a C function of its own over
// data of its own, both in static storage (the method descriptor keeps a
// pointer to `setter.def`), made once when the class is built.
template <const auto& Table, std::size_t I>
struct RowSetter {
    static inline Setter setter;
    static PyObject* call(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
        return run_setter(setter, self, args, nargs, kwnames);
    }
};

// The `_clear_data` of the static table `Table`, likewise.
template <const auto& Table>
struct TableClear {
    static inline Clearer clearer;
    static PyObject* call(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
        return run_clear(clearer, self, args, nargs, kwnames);
    }
};

// Where a table's methods live: one per row, then `_clear_data`.
struct TableMethods {
    Setter* const* setters;
    const FastCall* calls;
    Clearer* clearer;
    FastCall clear_call;
};

}  // namespace detail

// The base class Kobj, imported once.
py::handle base();

// `from kovrel.render.kobj import Kobj, chained` into a scene-object module;
// `base_only` binds Kobj alone.
enum BaseNames { base_and_chained, base_only };
void import_base(py::module_ module, BaseNames names = base_and_chained);

// The class of a scene object: a Python class derived from Kobj whose payload
// is the Kobj message's field `payload`.
class Class : public kovrel::Class {
public:
    Class(py::module_ module, const char* name, const char* payload, const char* doc);

    template <auto Fn>
    Class& method(const char* name, const char* params = "", Returns returns = as_is, const char* doc = nullptr) {
        kovrel::Class::method<Fn>(name, params, returns, doc);
        return *this;
    }

    // The payload's table, a static array of rows, one per field, checked
    // against the schema: a row naming no field of the payload, a field with
    // two rows or none, and a row neither cleared nor kept (or both) fail. It
    // makes the methods but adds none yet: `setters` and `clear_data` put the
    // rows' setters and `_clear_data` where the class defines them, and
    // `finish` adds what is still missing, in row order, `_clear_data` last.
    template <const auto& Table>
    Class& fields() {
        using Rows = std::remove_reference_t<decltype(Table)>;
        static_assert(std::is_same_v<std::remove_cv_t<std::remove_extent_t<Rows>>, Field>, "a table of Field rows");
        return fields<Table>(std::make_index_sequence<std::extent_v<Rows>>{});
    }

    // The setters not added yet, in row order.
    Class& setters();

    // The setters named, in this order.
    Class& setters(std::initializer_list<const char*> names);

    // `_clear_data`: clears the rows marked `cleared`.
    Class& clear_data();

    // Binds the class in the module under its name and returns it.
    py::object finish();

    // For an object that is sent only when something changed (a chart): every
    // row's setter marks it changed after its write, and `_clear_data`, which
    // the base runs on the object's next message as a send starts, ends by
    // marking it unchanged.
    // Comes before `fields`.
    Class& tracks_changes() {
        tracks_changes_ = true;
        return *this;
    }

private:
    template <const auto& Table, std::size_t... I>
    Class& fields(std::index_sequence<I...>) {
        static detail::Setter* const row_setters[] = {&detail::RowSetter<Table, I>::setter...};
        static const FastCall row_calls[] = {&detail::RowSetter<Table, I>::call...};
        take_fields(Table, sizeof...(I),
                    {row_setters, row_calls, &detail::TableClear<Table>::clearer, &detail::TableClear<Table>::call});
        return *this;
    }

    void take_fields(const Field* rows, std::size_t count, detail::TableMethods methods);
    void add_setter(std::size_t row);

    const Field* rows_ = nullptr;
    std::size_t row_count_ = 0;
    detail::TableMethods methods_{};
    std::vector<bool> added_;  // per row: its setter is in the class
    bool clear_added_ = false;
    std::string name_;
    const char* payload_;
    bool tracks_changes_ = false;
};

// self._needs_update: whether the object holds a change that the engine has
// not had yet. A chart and the series it holds share the mark.
bool changed(py::handle self);
void mark_changed(py::handle self);
void mark_unchanged(py::handle self);

// The first statement of every scene object's constructor:
// Kobj.__init__(self, nsocket, cls.get_type()). The kind comes from `cls`,
// the module's own class, also for an object of a subclass.
void init_base(py::handle self, py::handle nsocket, py::handle cls);

// self.proto.<payload>, read afresh for every write.
py::object payload(py::handle self, const Name& payload);

// Kobj.update(self[, debug]): the base takes the object's turn and sends,
// whatever the object's class.
py::object send(py::handle self);
py::object send(py::handle self, py::handle debug);

// Kobj.update(self), for a module whose own update holds the object's turn
// (UpdateTurn) from its own writes on: the base's update that the module's
// update ends in is part of that update, so it joins the turn held instead of
// taking the turn again.
py::object send_in_turn(py::handle self);

// The object's turn to update: holds the base's per-object lock (`_sending`)
// from construction to destruction. A module whose update writes into the
// message before the base takes it (a chart packs its series, a tensor adds
// its arrays) holds it from that write to the send's end, so updates of one
// object on several threads never mix their writes; the base's update that it
// ends in (send_in_turn) joins it.
//
// An update begun on a thread that is inside another update or an exchange
// already (a signal handler's, or one that code run by an update makes) is
// nested: it never waits for a turn. It takes the object's turn when the turn
// is free, and is refused at once with EngineError when the turn is held, by
// its own thread or another (the refusal says which), so it never blocks on
// what its own thread holds, nests into an update of the same object, or
// sends ahead of the message it interrupted.
class UpdateTurn {
public:
    explicit UpdateTurn(py::handle self);
    ~UpdateTurn();
    UpdateTurn(const UpdateTurn&) = delete;
    UpdateTurn& operator=(const UpdateTurn&) = delete;

    // Whether the update began inside another update or an exchange of its
    // thread (for a joined turn: whether the update it joined did).
    bool nested() const { return nested_; }

    // Whether the running thread holds the turn of `object`, in an update
    // that it began and has not ended.
    static bool held_here(PyObject* object);

private:
    py::object lock_;                    // none for a joined turn
    PyObject* object_ = nullptr;         // the object whose turn this is
    const UpdateTurn* outer_ = nullptr;  // the turn its thread held before, if any
    bool nested_ = false;
    bool outer_nested_ = false;
};

// Whether an exchange begun now on the running thread is nested: begun inside
// another exchange of the thread, or inside an update that began nested. Such
// an exchange waits for another thread's exchange on its connection at most
// the connection's timeout: two of them on two threads may each wait for the
// connection that the other's thread holds.
bool exchange_nested();

// An exchange through an engine connection, for the connection's own entry:
// its thread's while it lasts, so that an update begun inside it (from a
// signal handler) is nested. It refuses nothing itself: which sends a
// connection refuses is the connection's.
class ThreadExchange {
public:
    ThreadExchange();
    ~ThreadExchange();
    ThreadExchange(const ThreadExchange&) = delete;
    ThreadExchange& operator=(const ThreadExchange&) = delete;
};

// EngineError(text) from kovrel.socket, raised.
[[noreturn]] void refuse_send(const std::string& text);

// The writes that the give-back of a failed send cannot tell from the next
// message as it was made: a plain field written with the value that message
// holds already (False, 0, ""), and a list written whole that the message
// held none of. While a send is under way the object notes in
// `_written_in_send` the (payload, field) pairs written so: True until the
// first such write, then a set of them; outside a send the object has none of
// its own (the base's class attribute, None, shows through).
void note_written(py::handle self, PyObject* payload, PyObject* field);

// Kobj._compact(self): the object's message moved into a fresh one, which
// lets go of the memory of values it held before.
void compact(py::handle self);

// A command that the engine acts on at once (Purge, Dismiss): constructing
// one, `Name(nsocket)`, runs Kobj.__init__ with the class's kind, writes True
// into the payload's one field `flag` and sends it through self.update();
// `update()` sends it again through the base and hands back its result;
// `_clear_data` clears the flag. A module states its command as a constant and
// makes the class with `command_class<command>(module)`.
struct Command {
    const char* name;     // the class
    const char* payload;  // the Kobj message's payload field
    const char* flag;     // the payload's one field
    const char* doc;
};

void start_command(py::handle self, py::handle nsocket, py::handle cls, const char* payload, const char* flag);

namespace detail {

template <const Command& C>
struct CommandMethods {
    static constexpr Field fields[] = {{C.flag, cleared}};  // the constructor sets it
    static inline Kept cls;
    static void construct(py::handle self, py::handle nsocket) { start_command(self, nsocket, cls, C.payload, C.flag); }
    static py::object update(py::handle self) { return send(self); }
};

}  // namespace detail

// Binds the command's class in the module and returns it.
template <const Command& C>
py::object command_class(py::module_ module) {
    using Methods = detail::CommandMethods<C>;
    Methods::cls = Class(module, C.name, C.payload, C.doc)
                       .template method<&Methods::construct>("__init__", "nsocket")
                       .template fields<Methods::fields>()
                       .clear_data()
                       .template method<&Methods::update>(
                           "update", "", as_is,
                           "Sends the command again. Threads may share the command: its updates run one at a "
                           "time. A failed update raises and keeps the command for the next update. An update "
                           "begun inside another update or exchange of its thread (from a signal handler, or from "
                           "code that an update runs) never waits for a turn: it is refused at once with "
                           "EngineError when the object is in an update already.")
                       .finish();
    return py::reinterpret_borrow<py::object>(Methods::cls);
}

// A shallow copy under a new random unique name (copy.copy, then the copy's
// own set_random_unique_name()).
py::object renamed_copy(py::handle self);

// message.<field>.value = value, for a wrapper message. A refused value
// changes nothing: no empty wrapper is left behind, and in a oneof the member
// set before stays; the error passes on.
void set_wrapped(py::handle message, const Name& field, py::handle value);

// A switch that travels as a number: 1.0 for an argument that is true, else 0.0.
py::float_ as_switch(py::handle value);

}  // namespace scene
}  // namespace kovrel
