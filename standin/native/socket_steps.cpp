// kovrel._socket_steps: the engine connection's native step, which holds the
// connection for one exchange as the running thread's.
#include "module_def.hpp"
#include "pyclass.hpp"
#include "python.hpp"
#include "scene.hpp"

namespace {

namespace py = pybind11;
using kovrel::Name;

namespace names {
const Name lock("_lock"), exchanging("_exchanging"), exchange_in_turn("_exchange_in_turn"), refusal("_refusal"),
    busy_refusal("_busy_refusal"), timeout("timeout"), acquire("acquire");
}  // namespace names

// Holds a connection's lock (re-entrant: a signal handler on the thread that
// holds it gets in, to be refused) from construction to destruction. A nested
// exchange (kovrel::scene::exchange_nested) waits for another thread's
// exchange at most the connection's timeout, and is refused at once where the
// connection has none, with the connection's `_busy_refusal()`: that thread
// may be waiting, in a nested exchange of its own, for what this one holds.
class Holding {
public:
    Holding(py::handle socket, bool nested) : lock_(kovrel::get(socket, names::lock)) {
        if (!nested) {
            kovrel::call_method(lock_, names::acquire);  // a signal handler that raises ends the wait
            return;
        }
        if (kovrel::truth(kovrel::call_method(lock_, names::acquire, false))) return;
        py::object timeout = kovrel::get(socket, names::timeout);
        if (!timeout.is_none() && kovrel::truth(kovrel::call_method(lock_, names::acquire, true, timeout))) return;
        py::object refusal = kovrel::call_method(socket, names::busy_refusal);
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(refusal.ptr())), refusal.ptr());
        throw py::error_already_set();
    }
    ~Holding() {
        if (!kovrel::holds_interpreter()) lock_.release();  // ending with the interpreter: touch nothing
        else kovrel::release_lock(lock_);
    }
    Holding(const Holding&) = delete;
    Holding& operator=(const Holding&) = delete;

private:
    py::object lock_;
};

// The connection's `_exchanging`, this thread's from construction to
// destruction.
class Exchanging {
public:
    Exchanging(py::handle socket, py::handle thread) : socket_(socket) { kovrel::set(socket_, names::exchanging, thread); }
    ~Exchanging() {
        if (!kovrel::holds_interpreter()) return;
        if (PyObject_SetAttr(socket_.ptr(), names::exchanging.ptr(), Py_None) < 0) PyErr_WriteUnraisable(socket_.ptr());
    }
    Exchanging(const Exchanging&) = delete;
    Exchanging& operator=(const Exchanging&) = delete;

private:
    py::handle socket_;
};

// socket._exchange_in_turn(payload, answer_type) with the connection held as
// this thread's: refused at once with the connection's `_refusal()` when this
// thread is inside an exchange on it already (a signal handler's send; the
// answer on the wire belongs to the exchange it interrupted). A nested
// exchange waits for another thread's at most the connection's timeout
// (Holding). While it runs, an update begun on this thread is nested
// (kovrel::scene::ThreadExchange).
PyObject* exchange(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    return kovrel::guarded([&]() -> PyObject* {
        if (nargs != 3) {
            PyErr_Format(PyExc_TypeError, "expected 3 arguments (socket, payload, answer_type), got %zd", nargs);
            return nullptr;
        }
        py::handle socket = args[0];
        Holding holding(socket, kovrel::scene::exchange_nested());
        py::object thread = kovrel::steal(PyLong_FromUnsignedLong(PyThread_get_thread_ident()));
        if (kovrel::compare(kovrel::get(socket, names::exchanging), thread, Py_EQ)) {
            py::object refusal = kovrel::call_method(socket, names::refusal);
            PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(refusal.ptr())), refusal.ptr());
            throw py::error_already_set();  // taken up, so the connection is let go with no error pending
        }
        kovrel::scene::ThreadExchange marked;
        Exchanging exchanging(socket, thread);
        return kovrel::call_method(socket, names::exchange_in_turn, py::handle(args[1]), py::handle(args[2]))
            .release()
            .ptr();
    });
}

PyMethodDef functions[] = {
    {"exchange", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&exchange)), METH_FASTCALL,
     "exchange(socket, payload, answer_type, /)\n--\n\nsocket._exchange_in_turn(payload, answer_type) with the "
     "connection held as this thread's; a send that this thread makes inside it is refused with EngineError."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

KOVREL_MODULE(_socket_steps, m) {
    m.doc() = "The engine connection's native step: it holds the connection for one exchange as its thread's.";
    if (PyModule_AddFunctions(m.ptr(), functions) < 0) throw py::error_already_set();
}
