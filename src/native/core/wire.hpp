// The protobuf wire format, written and read in one place.
//
// Writing: put_varint is the one varint writer of the native core; tags,
// lengths and whole fields are built on it. Reading: Reader walks the fields
// of one serialised message in stored order without recursion. A nested
// message is a field's payload, read by a new Reader when the caller wants
// it; an old-style group, which the reader cannot know the type of, is
// stepped over whole, nested at most `max_group_depth` deep as the protobuf
// parser itself allows. Bytes that do not read as a message raise
// MalformedMessage.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace kovrel {
namespace wire {

enum WireType : int {
    varint = 0,
    fixed64 = 1,
    length_delimited = 2,
    start_group = 3,
    end_group = 4,
    fixed32 = 5,
};

// The protobuf parser's own limit on nesting.
constexpr int max_group_depth = 100;

// --- writing -------------------------------------------------------------------

inline std::size_t varint_size(std::uint64_t value) {
    std::size_t size = 1;
    for (; value >= 0x80; value >>= 7) ++size;
    return size;
}

// Writes `value` at `out`, which has room for varint_size(value) bytes;
// returns the end of what was written.
inline char* put_varint(char* out, std::uint64_t value) {
    for (; value >= 0x80; value >>= 7) *out++ = static_cast<char>((value & 0x7f) | 0x80);
    *out++ = static_cast<char>(value);
    return out;
}

inline std::uint64_t key(std::uint32_t field, WireType wire_type) {
    return static_cast<std::uint64_t>(field) << 3 | static_cast<std::uint64_t>(wire_type);
}

inline void append_varint(std::string& out, std::uint64_t value) {
    char encoded[10];
    out.append(encoded, put_varint(encoded, value));
}

inline void append_varint_field(std::string& out, std::uint32_t field, std::uint64_t value) {
    append_varint(out, key(field, varint));
    append_varint(out, value);
}

// The size of a length-delimited field with a payload of `payload_size` bytes.
inline std::size_t length_delimited_size(std::uint32_t field, std::size_t payload_size) {
    return varint_size(key(field, length_delimited)) + varint_size(payload_size) + payload_size;
}

// The tag and length of a length-delimited field, without its payload.
inline void append_length_delimited_head(std::string& out, std::uint32_t field, std::size_t payload_size) {
    append_varint(out, key(field, length_delimited));
    append_varint(out, payload_size);
}

inline void append_length_delimited(std::string& out, std::uint32_t field, std::string_view payload) {
    append_length_delimited_head(out, field, payload.size());
    out.append(payload);
}

// --- reading -------------------------------------------------------------------

// Bytes that do not read as a protobuf message; what() says why.
class __attribute__((visibility("default"))) MalformedMessage : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// One field of a serialised message, as it stands in the bytes.
struct Field {
    std::uint32_t number = 0;
    WireType wire = varint;
    std::uint64_t value = 0;   // the value of a varint field
    std::string_view payload;  // the contents of a length-delimited field
    std::string_view encoded;  // the whole field, tag included (a group up to its end)
};

class Reader {
public:
    explicit Reader(std::string_view message) : data_(message) {}

    // The next field into `field`; false at the end of the message.
    bool next(Field& field);

    // Where the next field starts.
    std::size_t position() const { return position_; }

private:
    void skip_group(std::uint32_t number);
    void read_tag(std::uint32_t& number, WireType& wire);
    std::uint64_t read_varint();
    std::string_view take(std::uint64_t count);

    std::string_view data_;
    std::size_t position_ = 0;
};

// Calls visit(payload) for every occurrence of field `number` that is
// length-delimited; as when parsing, one of another wire type is an unknown
// field.
template <class Visit>
void for_each_length_delimited(std::string_view message, std::uint32_t number, Visit&& visit) {
    Reader reader(message);
    for (Field field; reader.next(field);) {
        if (field.number == number && field.wire == length_delimited) visit(field.payload);
    }
}

// The payload of the last length-delimited occurrence of field `number` (the
// one a parser keeps for a singular string), empty when there is none.
std::string_view last_length_delimited(std::string_view message, std::uint32_t number);

}  // namespace wire
}  // namespace kovrel
