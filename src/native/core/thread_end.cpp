// Calls from the native code into the interpreter, each through a frame of
// its own that carries no unwind data (see src/native/CMakeLists.txt).
//
// The interpreter (3.11 to 3.13) ends a daemon thread that wakes after it
// began to finish (from a lock, a read, or a switch between threads) by
// unwinding the thread's stack from where it woke. Unwinding the native
// frames of a scene object's update would run their clean-ups without the
// interpreter lock while the interpreter frees its objects, and crash it.
// Where a call passes through one of these frames, the unwinding stops there
// and the thread ends at once, as if the call had never returned: nothing of
// the frames that made the call is touched.
#include <Python.h>

extern "C" {

PyObject* kovrel_vectorcall(PyObject* callable, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    return PyObject_Vectorcall(callable, args, nargsf, kwnames);
}

PyObject* kovrel_vectorcall_method(PyObject* name, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    return PyObject_VectorcallMethod(name, args, nargsf, kwnames);
}

}  // extern "C"
