// Number lists into repeated float fields, converted here in one pass.
//
// Appending a list of numbers to a repeated float field one element at a time
// costs the message library a call per element; packing the list into the
// field's wire form (packed float32) and merging that in one parse gives the
// same message many times faster. The packing stands in only where it gives
// exactly what the library would store: elements that are Python floats, ints
// or bools, on the library's upb backend, whose conversion it mirrors. Any
// other element, and any other backend, goes through the library itself.
#pragma once

#include "pyclass.hpp"

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>

namespace kovrel {

namespace wire {

constexpr int length_delimited = 2;

inline void put_varint(std::string& out, std::uint64_t value) {
    while (value >= 0x80) {
        out.push_back(static_cast<char>((value & 0x7f) | 0x80));
        value >>= 7;
    }
    out.push_back(static_cast<char>(value));
}

inline void put_key(std::string& out, int field, int wire_type) {
    put_varint(out, static_cast<std::uint64_t>(field) << 3 | static_cast<std::uint64_t>(wire_type));
}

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
inline void put_float(char* out, float value) {
    std::uint32_t bits;
    std::memcpy(&bits, &value, 4);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    bits = __builtin_bswap32(bits);
#endif
    std::memcpy(out, &bits, 4);
}

}  // namespace wire

// Whether packing may stand in for the library here (its upb backend).
inline bool packing_matches_library() {
    static const bool matches = py::module_::import("google.protobuf.internal.api_implementation")
                                    .attr("Type")()
                                    .equal(py::str("upb"));
    return matches;
}

// Appends `values` to `out` as field `field` of packed float32s when `values`
// is a list or tuple of Python floats, ints and bools (whose conversion runs
// no Python code) and packing matches the library; returns false, with `out`
// as it was, otherwise, so that the library itself takes the values and
// raises its own errors.
inline bool pack_floats(std::string& out, int field, py::handle values) {
    if (!packing_matches_library()) return false;
    PyObject* sequence = values.ptr();
    if (!PyList_Check(sequence) && !PyTuple_Check(sequence)) return false;
    Py_ssize_t count = PySequence_Fast_GET_SIZE(sequence);
    if (count == 0) return true;
    PyObject** items = PySequence_Fast_ITEMS(sequence);
    const std::size_t start = out.size();
    wire::put_key(out, field, wire::length_delimited);
    wire::put_varint(out, static_cast<std::uint64_t>(count) * 4);
    std::size_t at = out.size();
    out.resize(at + static_cast<std::size_t>(count) * 4);
    for (Py_ssize_t i = 0; i < count; ++i) {
        PyObject* item = items[i];
        if (!PyFloat_Check(item) && !PyLong_CheckExact(item) && !PyBool_Check(item)) {
            out.resize(start);
            return false;
        }
        double value = PyFloat_AsDouble(item);
        if (value == -1.0 && PyErr_Occurred()) {  // an int beyond the double range: the library says so
            PyErr_Clear();
            out.resize(start);
            return false;
        }
        wire::put_float(&out[at], wire::to_float32(value));
        at += 4;
    }
    return true;
}

// The number of the field `name` of `message`, from its descriptor.
inline int field_number(py::handle message, const char* name) {
    return message.attr("DESCRIPTOR").attr("fields_by_name")[name].attr("number").cast<int>();
}

// message.<name>[:] = values, all or nothing: every value is converted and
// checked before the field changes, so a refused value leaves the field as it
// was (the library's own slice assignment would leave it half replaced).
inline void replace_floats(py::handle message, const char* name, py::handle values) {
    std::string packed;
    if (pack_floats(packed, field_number(message, name), values)) {
        message.attr("ClearField")(name);
        if (!packed.empty()) message.attr("MergeFromString")(py::bytes(packed));
        return;
    }
    auto assign_whole = [](py::handle field, py::handle content) {
        if (PySequence_SetSlice(field.ptr(), 0, PY_SSIZE_T_MAX, content.ptr()) < 0) throw py::error_already_set();
    };
    py::object scratch = message.attr("__class__")();
    assign_whole(scratch.attr(name), values);
    assign_whole(message.attr(name), scratch.attr(name));
}

}  // namespace kovrel
