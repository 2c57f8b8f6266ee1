// kovrel.array_codec: the NPY encoding of arrays, the grid layout of scene
// objects, and a byte stream that has a length.
//
// np_to_binary writes the same bytes as NumPy's `save` with pickling off. For
// plain arrays it builds the file itself: one bytes object of the exact size,
// the header made from the dtype, shape and memory order, the data copied
// once. Whatever that path does not handle (array subclasses, values that are
// not arrays yet, structured, object or user dtypes, dtypes with metadata,
// headers too long for format 1.0) goes to NumPy's `save`.
#define NPY_NO_DEPRECATED_API NPY_1_7_API_VERSION
#include <numpy/arrayobject.h>

#include "module_def.hpp"
#include "pyclass.hpp"

#include <cstring>
#include <optional>
#include <string>

namespace py = pybind11;

namespace {

// What the module binds at import, kept for the life of the process.
struct Bound {
    PyObject* bytes_io = nullptr;  // io.BytesIO
    PyObject* numpy = nullptr;     // the numpy module
    bool fast_path = false;        // our header matches this NumPy's `save`
};
Bound bound;

const kovrel::Name k_allow_pickle("allow_pickle");
const kovrel::Name k_save("save");
const kovrel::Name k_seek("seek");
const kovrel::Name k_str("str");
const kovrel::Name k_getvalue("getvalue");
const kovrel::Name k_position("position");
const kovrel::Name k_update("update");

// --- the NPY header ----------------------------------------------------------

constexpr char npy_magic[] = "\x93NUMPY\x01\x00";  // format 1.0
constexpr std::size_t npy_magic_size = 8;
constexpr std::size_t npy_length_size = 2;     // little-endian uint16
constexpr std::size_t npy_align = 64;          // the data starts on this boundary
constexpr std::size_t growth_digits = 21;      // room for an axis to grow in place
constexpr std::size_t max_header_v1 = 0xFFFF;  // longer headers need format 2.0

bool is_datetime(int type_num) { return type_num == NPY_DATETIME || type_num == NPY_TIMEDELTA; }

// The built-in dtypes whose items are plain bytes: numbers, bool, bytes,
// str, unstructured void, datetime and timedelta; no metadata attached.
bool plain_dtype(PyArray_Descr* dtype) {
    int type_num = dtype->type_num;
    bool builtin = (type_num >= NPY_BOOL && type_num <= NPY_CLONGDOUBLE) || type_num == NPY_STRING ||
                   type_num == NPY_UNICODE || type_num == NPY_VOID || is_datetime(type_num) || type_num == NPY_HALF;
    if (!builtin) return false;
    PyObject* metadata = PyDataType_METADATA(dtype);
    if (metadata && metadata != Py_None) return false;
    return !PyDataType_HASFIELDS(dtype) && !PyDataType_HASSUBARRAY(dtype);
}

// The dtype's `str`, such as "<f8", "|u1", "<U5" or "<M8[ns]".
std::string dtype_text(PyArray_Descr* dtype) {
    if (is_datetime(dtype->type_num)) {  // the unit lives in C metadata: ask NumPy
        py::object text = kovrel::get(reinterpret_cast<PyObject*>(dtype), k_str);
        return text.cast<std::string>();
    }
    char order = dtype->byteorder;
    if (order == '=') order = NPY_BYTE_ORDER == NPY_LITTLE_ENDIAN ? '<' : '>';
    npy_intp size = PyDataType_ELSIZE(dtype);
    if (dtype->type_num == NPY_UNICODE) size /= 4;  // counted in characters
    return std::string{order, dtype->kind} + std::to_string(size);
}

// The shape as Python writes a tuple: "()", "(3,)", "(2, 3)".
std::string shape_text(int ndim, const npy_intp* dims) {
    std::string text = "(";
    for (int i = 0; i < ndim; ++i) {
        if (i) text += ", ";
        text += std::to_string(dims[i]);
    }
    return text + (ndim == 1 ? ",)" : ")");
}

// Stored in Fortran order only when the array is F- and not C-contiguous.
bool fortran_order(PyArrayObject* array) {
    return !PyArray_IS_C_CONTIGUOUS(array) && PyArray_IS_F_CONTIGUOUS(array);
}

// The whole header, magic string to line end; nothing when it would need a
// later format version.
std::optional<std::string> npy_header(PyArrayObject* array) {
    bool fortran = fortran_order(array);
    int ndim = PyArray_NDIM(array);
    const npy_intp* dims = PyArray_DIMS(array);

    std::string dict = "{'descr': '" + dtype_text(PyArray_DESCR(array)) + "', 'fortran_order': " +
                       (fortran ? "True" : "False") + ", 'shape': " + shape_text(ndim, dims) + ", }";
    if (ndim > 0) {
        std::size_t digits = std::to_string(dims[fortran ? ndim - 1 : 0]).size();
        dict.append(growth_digits - digits, ' ');
    }
    std::size_t text_size = dict.size() + 1;  // with the closing line end
    std::size_t padding = npy_align - (npy_magic_size + npy_length_size + text_size) % npy_align;
    std::size_t length = text_size + padding;
    if (length > max_header_v1) return std::nullopt;

    std::string header(npy_magic, npy_magic_size);
    header += static_cast<char>(length & 0xFF);
    header += static_cast<char>(length >> 8);
    header += dict;
    header.append(padding, ' ');
    header += '\n';
    return header;
}

// --- the data ------------------------------------------------------------------

// Copies the items in the order of the header: memory order for C- or
// F-contiguous arrays, C order through NumPy's own strided copy otherwise.
void copy_items(PyArrayObject* array, char* out) {
    if (PyArray_IS_C_CONTIGUOUS(array) || PyArray_IS_F_CONTIGUOUS(array)) {
        std::memcpy(out, PyArray_DATA(array), static_cast<std::size_t>(PyArray_NBYTES(array)));
        return;
    }
    PyArray_Descr* dtype = PyArray_DESCR(array);
    Py_INCREF(dtype);  // PyArray_NewFromDescr steals it
    PyObject* target = PyArray_NewFromDescr(&PyArray_Type, dtype, PyArray_NDIM(array), PyArray_DIMS(array),
                                            nullptr, out, NPY_ARRAY_CARRAY, nullptr);
    if (!target) throw py::error_already_set();
    py::object owner = py::reinterpret_steal<py::object>(target);
    if (PyArray_CopyInto(reinterpret_cast<PyArrayObject*>(target), array) < 0) throw py::error_already_set();
}

// The complete NPY file as one bytes object, or nothing when NumPy's `save`
// has to write it.
std::optional<py::bytes> npy_file(py::handle value) {
    if (!bound.fast_path || !PyArray_CheckExact(value.ptr())) return std::nullopt;
    auto* array = reinterpret_cast<PyArrayObject*>(value.ptr());
    if (!plain_dtype(PyArray_DESCR(array))) return std::nullopt;
    std::optional<std::string> header = npy_header(array);
    if (!header) return std::nullopt;

    Py_ssize_t size = static_cast<Py_ssize_t>(header->size()) + PyArray_NBYTES(array);
    PyObject* file = PyBytes_FromStringAndSize(nullptr, size);
    if (!file) throw py::error_already_set();
    py::bytes result = py::reinterpret_steal<py::bytes>(file);
    char* out = PyBytes_AS_STRING(file);
    std::memcpy(out, header->data(), header->size());
    copy_items(array, out + header->size());
    return result;
}

// A new stream over the bytes, at position 0. io.BytesIO shares the bytes
// object until the stream is written to, so nothing is copied.
py::object stream_of(const py::bytes& content) {
    return py::reinterpret_borrow<py::object>(bound.bytes_io)(content);
}

// NumPy's own way: save into a new stream without pickling, then rewind.
py::object saved_by_numpy(py::handle value) {
    py::object stream = py::reinterpret_borrow<py::object>(bound.bytes_io)();
    py::dict keywords;
    keywords[k_allow_pickle] = py::bool_(false);
    kovrel::call_method(bound.numpy, k_save, stream, value, **keywords);
    kovrel::call_method(stream, k_seek, 0);
    return stream;
}

py::object np_to_binary(py::handle nparray) {
    if (std::optional<py::bytes> file = npy_file(nparray)) return stream_of(*file);
    return saved_by_numpy(nparray);
}

// Turns the fast path on only when it writes what this NumPy's `save` writes,
// for a C-ordered, a Fortran-ordered and a zero-dimensional array.
bool header_matches_numpy(const py::module_& np) {
    py::object matrix = np.attr("arange")(6, py::arg("dtype") = "<f4").attr("reshape")(2, 3);
    py::object samples[] = {matrix, matrix.attr("T"), np.attr("array")(7, py::arg("dtype") = "<i8")};
    bound.fast_path = true;
    for (const py::object& sample : samples) {
        py::object ours = np_to_binary(sample).attr("getvalue")();
        py::object theirs = saved_by_numpy(sample).attr("getvalue")();
        if (!ours.equal(theirs)) return false;
    }
    return true;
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

std::vector<Cell> cells(Py_ssize_t count, py::handle columns) {
    int overflow = 0;
    long long n = PyLong_AsLongLongAndOverflow(columns.ptr(), &overflow);
    std::vector<Cell> out;
    out.reserve(static_cast<std::size_t>(count));
    for (long long i = 0; i < count; ++i) {
        if (overflow) {  // more columns than any list holds: all in row 0
            out.push_back({py::int_(i), py::int_(0)});
            continue;
        }
        auto row = static_cast<long long>(static_cast<double>(i) / static_cast<double>(n));
        out.push_back({py::int_(i % n), py::int_(row)});
    }
    return out;
}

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
    std::vector<Cell> layout = cells(count, columns);

    for (Py_ssize_t i = 0; i < count; ++i) {
        const Cell& cell = layout[static_cast<std::size_t>(i)];
        py::object x = along(origin, 0, cell_width, cell.column);
        py::object y = along(origin, 1, cell_height, kovrel::truth(reverse_y) ? -cell.row : cell.row);
        py::object z = origin[py::int_(2)];
        kovrel::get(item_at(items, i), k_position)(py::arg("x") = x, py::arg("y") = y, py::arg("z") = z);
        if (kovrel::truth(do_update)) kovrel::call_method(item_at(items, i), k_update);
    }
    return py::none();
}

// --- Bytes ---------------------------------------------------------------------

py::object bytes_length(py::handle self) { return py::int_(py::len(kovrel::call_method(self, k_getvalue))); }

}  // namespace

KOVREL_MODULE(array_codec, m) {
    if (_import_array() < 0) throw py::error_already_set();
    py::module_ np = py::module_::import("numpy");
    py::module_ io = py::module_::import("io");
    m.attr("np") = np;
    m.attr("io") = io;
    bound.bytes_io = py::object(io.attr("BytesIO")).release().ptr();
    bound.numpy = np.inc_ref().ptr();
    bound.fast_path = header_matches_numpy(np);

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
