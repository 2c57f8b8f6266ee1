// kovrel._socket_steps: the engine connection's one native step, which makes
// each send its thread's while it lasts.
#include "module_def.hpp"
#include "pyclass.hpp"
#include "python.hpp"
#include "scene.hpp"

namespace {

namespace py = pybind11;

// Calls exchange(*args) as the running thread's send: refused at once with
// EngineError when the thread has begun an update or an exchange already,
// unless `handed` is the message (or its bytes) that the thread's update hands
// to the connection. The mark is taken off however the call ends.
PyObject* exchange_once(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    return kovrel::guarded([&]() -> PyObject* {
        if (nargs < 2) {
            PyErr_Format(PyExc_TypeError, "expected at least 2 arguments (handed, exchange), got %zd", nargs);
            return nullptr;
        }
        kovrel::scene::ThreadSend send(args[0]);
        return kovrel::steal(PyObject_Vectorcall(args[1], args + 2, nargs - 2, nullptr)).release().ptr();
    });
}

PyMethodDef functions[] = {
    {"exchange_once", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&exchange_once)), METH_FASTCALL,
     "exchange_once(handed, exchange, /, *args)\n--\n\nexchange(*args) as the running thread's one send; refused "
     "with EngineError when the thread is in an update or an exchange already, unless `handed` is what its "
     "update hands over."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

KOVREL_MODULE(_socket_steps, m) {
    m.doc() = "The engine connection's native step: each send is its thread's while it lasts.";
    if (PyModule_AddFunctions(m.ptr(), functions) < 0) throw py::error_already_set();
}
