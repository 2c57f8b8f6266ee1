// kovrel.array_codec: the NPY encoding of arrays, the grid layout of scene
// objects, and a byte stream that has a length.
//
// np_to_binary is the Python face of the core's NPY writer (npy.hpp), which
// this module checks against NumPy's `save` when it is imported.
#include "module_def.hpp"
#include "npy.hpp"
#include "pyclass.hpp"

namespace py = pybind11;

namespace {

kovrel::Kept BytesIO;  // io.BytesIO, bound when the module is imported

namespace names {
const kovrel::Name getvalue("getvalue"), position("position"), update("update");
}  // namespace names

// --- np_to_binary ----------------------------------------------------------------

// A new stream over the file, at position 0. io.BytesIO shares the bytes
// object until the stream is written to, so nothing is copied.
py::object np_to_binary(py::handle nparray) {
    return BytesIO(kovrel::npy_file(nparray));
}

// --- grid ----------------------------------------------------------------------

// A cell in the grid: column i mod n, row the truncated true quotient i / n.
struct Cell {
    py::object column;
    py::object row;
};

// abs(int(num_columns)), refusing a count below one.
py::object column_count(py::handle num_columns) {
    py::object count = py::reinterpret_steal<py::object>(PyNumber_Long(num_columns.ptr()));
    if (!count) throw py::error_already_set();
    count = py::reinterpret_steal<py::object>(PyNumber_Absolute(count.ptr()));
    if (!count) throw py::error_already_set();
    if (count < py::int_(1)) {
        PyErr_SetString(PyExc_Exception, "Parameter `num_columns` needs to be a positive non-zero integer");
        throw py::error_already_set();
    }
    return count;
}

// The cell of item i of a grid of `columns` columns, made when the item is
// reached.
class Cells {
public:
    explicit Cells(py::handle columns) {
        int overflow = 0;
        n_ = PyLong_AsLongLongAndOverflow(columns.ptr(), &overflow);
        all_in_row_0_ = overflow != 0;  // more columns than any list holds
    }

    Cell at(long long i) const {
        if (all_in_row_0_) return {py::int_(i), py::int_(0)};
        auto row = static_cast<long long>(static_cast<double>(i) / static_cast<double>(n_));
        return {py::int_(i % n_), py::int_(row)};
    }

private:
    long long n_ = 1;
    bool all_in_row_0_ = false;
};

py::object item_at(py::handle items, Py_ssize_t index) { return items[py::int_(index)]; }

// origin[axis] + size * step, evaluated left to right as Python would.
py::object along(py::handle origin, int axis, py::handle size, py::handle step) {
    py::object start = origin[py::int_(axis)];
    py::object offset = size * step;
    return start + offset;
}

py::object grid(py::handle items, py::handle cell_height, py::handle cell_width, py::handle num_columns,
                py::handle origin, py::handle do_update, py::handle reverse_y) {
    py::object columns = column_count(num_columns);
    Py_ssize_t count = PyObject_Size(items.ptr());
    if (count < 0) throw py::error_already_set();
    Cells cells(columns);

    for (Py_ssize_t i = 0; i < count; ++i) {
        Cell cell = cells.at(i);
        py::object x = along(origin, 0, cell_width, cell.column);
        py::object y = along(origin, 1, cell_height, kovrel::truth(reverse_y) ? -cell.row : cell.row);
        py::object z = origin[py::int_(2)];
        kovrel::get(item_at(items, i), names::position)(py::arg("x") = x, py::arg("y") = y, py::arg("z") = z);
        if (kovrel::truth(do_update)) kovrel::call_method(item_at(items, i), names::update);
    }
    return py::none();
}

// --- Bytes ---------------------------------------------------------------------

py::object bytes_length(py::handle self) { return py::int_(py::len(kovrel::call_method(self, names::getvalue))); }

}  // namespace

KOVREL_MODULE(array_codec, m) {
    py::module_ np = py::module_::import("numpy");
    py::module_ io = py::module_::import("io");
    m.attr("np") = np;
    m.attr("io") = io;
    BytesIO = io.attr("BytesIO");
    kovrel::npy_check_against_numpy();

    kovrel::function<np_to_binary>(m, "np_to_binary", "nparray",
                                   "The NPY file of one array, as NumPy's save writes it without pickling, "
                                   "in a new io.BytesIO stream at position 0.");
    kovrel::function<grid>(m, "grid",
                           "items=[], cell_height=1, cell_width=1, num_columns=3, origin=(0, 0, 0), "
                           "do_update=True, reverse_y=True",
                           "Places the objects row after row on a grid of cells through their position(), "
                           "sending each one right after it is placed when do_update is true.");

    kovrel::Class(m, "Bytes", io.attr("BytesIO"), "An in-memory byte stream whose len() is its whole length.")
        .method<bytes_length>("__len__")
        .finish();
}
