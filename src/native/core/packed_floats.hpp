// Number lists into repeated float fields, converted here in one pass.
//
// Appending a list of numbers to a repeated float field one element at a time
// costs the message library a call per element; packing the list into the
// field's wire form (packed float32) and merging that in one parse gives the
// same message several times faster. The packing stands in only where it
// gives exactly what the library would store: an exact list or tuple of
// elements that are Python floats, ints or bools, on the library's upb
// backend, whose conversion it mirrors, and only once a module that packs has
// compared its bytes with the library's own when it was imported
// (`check_packing`). Any other container or element, and any other backend,
// goes through the library.
#pragma once

#include "pyclass.hpp"
#include "wire.hpp"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>
#include <utility>

namespace kovrel {

namespace packing_names {
inline const Name MergeFromString("MergeFromString"), ClearField("ClearField"),
    SerializeToString("SerializeToString"), extend("extend"), DESCRIPTOR("DESCRIPTOR"),
    fields_by_name("fields_by_name"), number("number"), Type("Type");
}  // namespace packing_names

namespace wire {

// A double stored in a float field: rounded to nearest, infinite from FLT_MAX
// plus half a step on, as the library's own conversion gives; NaN, infinities
// and -0.0 keep their sign.
inline float to_float32(double value) {
    constexpr double halfway_past_max = static_cast<double>(FLT_MAX) + 0x1p103;
    if (std::isfinite(value) && std::fabs(value) > FLT_MAX) {
        float magnitude = std::fabs(value) < halfway_past_max ? FLT_MAX : INFINITY;
        return std::signbit(value) ? -magnitude : magnitude;
    }
    return static_cast<float>(value);
}

// Little-endian, as the wire wants it.
inline char* put_float(char* out, float value) {
    std::uint32_t bits;
    std::memcpy(&bits, &value, 4);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    bits = __builtin_bswap32(bits);
#endif
    std::memcpy(out, &bits, 4);
    return out + 4;
}

}  // namespace wire

// Bytes on their way to a message, written in place into a bytes object that
// no one else sees before `take` hands it over: whatever the message library
// keeps of them then keeps the memory alive. Growing neither fills the new
// room with zeros nor, for a large buffer, copies it (resizing reallocates,
// which remaps the pages). Used with the GIL held.
class ByteBuffer {
public:
    ByteBuffer() = default;
    ByteBuffer(const ByteBuffer&) = delete;
    ByteBuffer& operator=(const ByteBuffer&) = delete;
    ByteBuffer(ByteBuffer&& other) noexcept
        : bytes_(std::exchange(other.bytes_, nullptr)), size_(std::exchange(other.size_, 0)) {}
    ~ByteBuffer() { Py_XDECREF(bytes_); }

    char* data() const { return bytes_ ? PyBytes_AS_STRING(bytes_) : nullptr; }
    std::size_t size() const { return size_; }

    // `count` more bytes at the end, uninitialised; returns where they start.
    char* extend(std::size_t count) {
        const std::size_t capacity = bytes_ ? static_cast<std::size_t>(PyBytes_GET_SIZE(bytes_)) : 0;
        if (count > capacity - size_) {
            constexpr std::size_t largest = PY_SSIZE_T_MAX - sizeof(PyBytesObject);
            if (count > largest - size_) throw std::bad_alloc();
            std::size_t grown = std::max(size_ + count, std::min(largest, capacity + capacity / 2));
            resize(grown);
        }
        char* start = data() + size_;
        size_ += count;
        return start;
    }

    void append(const char* bytes, std::size_t count) {
        if (count) std::memcpy(extend(count), bytes, count);
    }

    void truncate(std::size_t size) { size_ = std::min(size, size_); }

    // The bytes written, as a bytes object of exactly that size; the buffer
    // is empty afterwards.
    py::bytes take() {
        if (!bytes_) return py::bytes();
        resize(size_);
        size_ = 0;
        return py::reinterpret_steal<py::bytes>(std::exchange(bytes_, nullptr));
    }

private:
    // A bytes object of `size` bytes holding the bytes written so far. The
    // object has no other reference, as resizing in place requires.
    void resize(std::size_t size) {
        if (!bytes_) {
            bytes_ = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size));
        } else if (_PyBytes_Resize(&bytes_, static_cast<Py_ssize_t>(size)) < 0) {
            bytes_ = nullptr;  // freed by the failed resize
        }
        if (!bytes_) {
            size_ = 0;
            throw py::error_already_set();
        }
    }

    PyObject* bytes_ = nullptr;
    std::size_t size_ = 0;
};

// message.MergeFromString(bytes). The library is handed a bytes object, memory
// that Python owns: a payload that keeps it, or a view derived from it, keeps
// it alive, and nothing is freed under it.
inline void merge_from(py::handle message, const py::bytes& bytes) {
    call_method(message, packing_names::MergeFromString, bytes);
}

// Whether packing stands in for the library in this module: set by
// `check_packing` when the module is imported, false until then.
inline bool packing_matches_library = false;

// The double the library converts a Python float (or float subclass), int or
// bool to, read without running Python code; false for any other element and
// for an int beyond the double range, which the library itself refuses.
inline bool element_value(PyObject* item, double& value) {
    if (PyFloat_Check(item)) {
        value = PyFloat_AS_DOUBLE(item);
        return true;
    }
    if (!PyLong_CheckExact(item) && !PyBool_Check(item)) return false;
    value = PyLong_AsDouble(item);
    if (value == -1.0 && PyErr_Occurred()) {
        PyErr_Clear();
        return false;
    }
    return true;
}

// Appends `values` to `out` as field `field` of packed floats when `values`
// is exactly a list or a tuple (whose storage is what iterating it gives; a
// subclass may iterate otherwise) of elements that `element_value` reads and
// the library uses its upb backend; returns false, with `out` as it was,
// otherwise, so that the library itself iterates the values and raises its
// own errors. One pass over the elements: reading the element objects,
// scattered over the heap, is what costs, so each is asked for a few steps
// ahead.
inline bool append_packed(ByteBuffer& out, int field, py::handle values) {
    constexpr std::size_t prefetch_distance = 32;
    if (!packing_matches_library) return false;
    PyObject* sequence = values.ptr();
    if (!PyList_CheckExact(sequence) && !PyTuple_CheckExact(sequence)) return false;
    const std::size_t count = static_cast<std::size_t>(PySequence_Fast_GET_SIZE(sequence));
    if (count == 0) return true;
    const std::uint64_t field_key = wire::key(field, wire::length_delimited);
    const std::size_t start = out.size();
    char* at = out.extend(wire::varint_size(field_key) + wire::varint_size(count * 4) + count * 4);
    at = wire::put_varint(wire::put_varint(at, field_key), count * 4);
    PyObject** items = PySequence_Fast_ITEMS(sequence);
    for (std::size_t i = 0; i < count; ++i) {
        if (i + prefetch_distance < count) __builtin_prefetch(items[i + prefetch_distance]);
        double value;
        if (!element_value(items[i], value)) {
            out.truncate(start);
            return false;
        }
        at = wire::put_float(at, wire::to_float32(value));
    }
    return true;
}

// The number of the field `name` of `message` (a message or its class), from
// its descriptor.
inline int field_number(py::handle message, const Name& name) {
    using namespace packing_names;
    py::object field = steal(PyObject_GetItem(get(get(message, DESCRIPTOR), fields_by_name).ptr(), name.ptr()));
    return get(field, number).cast<int>();
}

// Decides `packing_matches_library` for the importing module: on the upb
// backend, packs numbers whose float32 conversion is delicate (rounding,
// overflow to infinity, NaN and -0.0, huge ints, bools) into field `name` of a
// new `message_class` and compares the bytes with those the library gives for
// the same numbers; any difference leaves packing off.
inline void check_packing(py::handle message_class, const Name& name) {
    using namespace packing_names;
    packing_matches_library = false;
    py::object backend = call_method(py::module_::import("google.protobuf.internal.api_implementation"), Type);
    if (!backend.equal(py::str("upb"))) return;
    const double delicate[] = {0.0, -0.0, 1.5, 0.1, INFINITY, -INFINITY, NAN, -NAN, FLT_MAX,
                               3.4028235677973362e38, 3.4028235677973366e38, 1e39, -1e39, 1e-46,
                               7.006492321624087e-46, 16777217.0};
    py::list values;
    for (double value : delicate) values.append(py::float_(value));
    values.append(py::bool_(true));
    values.append(py::int_(16777217));
    values.append(steal(PyLong_FromString("18446744073709551617", nullptr, 10)));  // 2**64 + 1
    py::object reference = message_class();
    call_method(get(reference, name), extend, values);
    py::bytes library = call_method(reference, SerializeToString);

    packing_matches_library = true;
    ByteBuffer ours;
    bool packed = append_packed(ours, field_number(message_class, name), values);
    std::string_view expected(PyBytes_AS_STRING(library.ptr()), static_cast<std::size_t>(PyBytes_GET_SIZE(library.ptr())));
    packing_matches_library = packed && std::string_view(ours.data(), ours.size()) == expected;
}

// message.<name>[:] = values, all or nothing: every value is converted and
// checked before the field changes, so a refused value leaves the field as it
// was (the library's own slice assignment would leave it half replaced).
inline void replace_floats(py::handle message, const Name& name, py::handle values) {
    ByteBuffer packed;
    if (append_packed(packed, field_number(message, name), values)) {
        call_method(message, packing_names::ClearField, py::handle(name));
        if (packed.size()) merge_from(message, packed.take());
        return;
    }
    auto assign_whole = [](py::handle field, py::handle content) {
        if (PySequence_SetSlice(field.ptr(), 0, PY_SSIZE_T_MAX, content.ptr()) < 0) throw py::error_already_set();
    };
    py::object scratch = steal(PyObject_CallNoArgs(reinterpret_cast<PyObject*>(Py_TYPE(message.ptr()))));
    assign_whole(get(scratch, name), values);
    assign_whole(get(message, name), get(scratch, name));
}

}  // namespace kovrel
