// kovrel._socket_steps: the engine connection's one native step, which makes
// each send its thread's while it lasts.
#include "module_def.hpp"
#include "python.hpp"
#include "scene.hpp"

namespace {

namespace py = pybind11;

// Calls exchange(*args) as the running thread's send: refused at once with
// EngineError when the thread has begun an update or an exchange already,
// unless `handed` is the message (or its bytes) that the thread's update hands
// to the connection. The mark is taken off however the call ends.
py::object exchange_once(py::handle handed, py::handle exchange, py::args args) {
    kovrel::scene::ThreadSend send(handed);
    return kovrel::steal(PyObject_Call(exchange.ptr(), args.ptr(), nullptr));
}

}  // namespace

KOVREL_MODULE(_socket_steps, m) {
    m.doc() = "The engine connection's native step: each send is its thread's while it lasts.";
    m.def("exchange_once", &exchange_once, py::arg("handed"), py::arg("exchange"),
          "exchange(*args) as the running thread's one send; refused with EngineError when the thread is in "
          "an update or an exchange already, unless `handed` is what its update hands over.");
}
