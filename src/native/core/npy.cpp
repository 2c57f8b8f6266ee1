#include "npy.hpp"
#include "python.hpp"

#define NPY_NO_DEPRECATED_API NPY_1_7_API_VERSION
#include <numpy/arrayobject.h>

#include <cstring>
#include <optional>
#include <string>

namespace kovrel {
namespace {

// Whether npy_file writes plain arrays itself; set by npy_check_against_numpy.
bool own_writer = false;

// The numpy module and io.BytesIO, imported on first use and kept. (Plain
// checks under the GIL: a guarded static would hold its guard through an
// import that lets other threads run.)
py::handle numpy_module() {
    static PyObject* numpy = nullptr;
    if (!numpy) numpy = py::module_::import("numpy").release().ptr();
    return numpy;
}

py::handle bytes_io() {
    static PyObject* type = nullptr;
    if (!type) type = py::object(py::module_::import("io").attr("BytesIO")).release().ptr();
    return type;
}

// NumPy's C API, loaded on first use.
void load_numpy_api() {
    if (PyArray_ImportNumPyAPI() < 0) throw py::error_already_set();
}

// --- the header ----------------------------------------------------------------

constexpr char magic[] = "\x93NUMPY\x01\x00";  // format 1.0
constexpr std::size_t magic_size = 8;
constexpr std::size_t length_size = 2;       // little-endian uint16
constexpr std::size_t align = 64;            // the data starts on this boundary
constexpr std::size_t growth_digits = 21;    // room for an axis to grow in place
constexpr std::size_t max_length_v1 = 0xFFFF;  // longer headers need format 2.0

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
        py::object text = steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(dtype), "str"));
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

// The header's text: the dictionary, with room for the axis that grows when
// the file is appended to. The magic string, length, padding and line end
// around it are written by write_header.
std::string header_dict(PyArrayObject* array) {
    bool fortran = fortran_order(array);
    int ndim = PyArray_NDIM(array);
    const npy_intp* dims = PyArray_DIMS(array);
    std::string dict = "{'descr': '" + dtype_text(PyArray_DESCR(array)) + "', 'fortran_order': " +
                       (fortran ? "True" : "False") + ", 'shape': " + shape_text(ndim, dims) + ", }";
    if (ndim > 0) {
        std::size_t digits = std::to_string(dims[fortran ? ndim - 1 : 0]).size();
        dict.append(growth_digits - digits, ' ');
    }
    return dict;
}

// The length field: the dictionary, its padding to the data's boundary and
// the line end.
std::size_t header_length(const std::string& dict) {
    std::size_t text_size = dict.size() + 1;
    std::size_t padding = align - (magic_size + length_size + text_size) % align;
    return text_size + padding;
}

void write_header(const std::string& dict, std::size_t length, char* out) {
    std::memcpy(out, magic, magic_size);
    out += magic_size;
    *out++ = static_cast<char>(length & 0xFF);
    *out++ = static_cast<char>(length >> 8);
    std::memcpy(out, dict.data(), dict.size());
    std::memset(out + dict.size(), ' ', length - dict.size() - 1);
    out[length - 1] = '\n';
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
    py::object target = steal(PyArray_NewFromDescr(&PyArray_Type, dtype, PyArray_NDIM(array),
                                                            PyArray_DIMS(array), nullptr, out, NPY_ARRAY_CARRAY,
                                                            nullptr));
    if (PyArray_CopyInto(reinterpret_cast<PyArrayObject*>(target.ptr()), array) < 0) throw py::error_already_set();
}

// The file written by the core, or nothing when NumPy's `save` has to write it.
std::optional<py::bytes> own_file(py::handle value) {
    if (!own_writer || !PyArray_CheckExact(value.ptr())) return std::nullopt;
    auto* array = reinterpret_cast<PyArrayObject*>(value.ptr());
    if (!plain_dtype(PyArray_DESCR(array))) return std::nullopt;
    std::string dict = header_dict(array);
    std::size_t length = header_length(dict);
    if (length > max_length_v1) return std::nullopt;

    std::size_t header_size = magic_size + length_size + length;
    Py_ssize_t size = static_cast<Py_ssize_t>(header_size) + PyArray_NBYTES(array);
    auto file = py::reinterpret_steal<py::bytes>(steal(PyBytes_FromStringAndSize(nullptr, size)).release());
    char* out = PyBytes_AS_STRING(file.ptr());
    write_header(dict, length, out);
    copy_items(array, out + header_size);
    return file;
}

// NumPy's own way: save into a new stream without pickling, and take its
// content (which the stream hands over without a copy).
py::bytes saved_by_numpy(py::handle value) {
    py::object stream = bytes_io()();
    numpy_module().attr("save")(stream, value, py::arg("allow_pickle") = false);
    return stream.attr("getvalue")();
}

}  // namespace

py::bytes npy_file(py::handle value) {
    if (std::optional<py::bytes> file = own_file(value)) return std::move(*file);
    return saved_by_numpy(value);
}

bool npy_check_against_numpy() {
    load_numpy_api();
    py::handle np = numpy_module();
    py::object matrix = np.attr("arange")(6, py::arg("dtype") = "<f4").attr("reshape")(2, 3);
    py::object samples[] = {matrix, matrix.attr("T"), np.attr("array")(7, py::arg("dtype") = "<i8")};
    bool same = true;
    own_writer = true;
    try {
        for (const py::object& sample : samples) same = same && npy_file(sample).equal(saved_by_numpy(sample));
    } catch (...) {
        own_writer = false;
        throw;
    }
    own_writer = same;
    return same;
}

}  // namespace kovrel
