/*
 * Reads one serialised protobuf message field by field, moving position_ through data_ and never
 * past its end. next reads a tag, consumes the value as its wire type demands and records the
 * field's whole encoded span. Groups are skipped without recursion, on a fixed-size stack. Every
 * byte is consumed through read_varint or take, which throw MalformedMessage rather than read
 * beyond the message.
 */
#include "wire.hpp"

#include <array>
#include <limits>

namespace kovrel {
namespace wire {

bool Reader::next(Field& field) {
    // The message may end only where a field ends; an empty message has no fields.
    if (position_ == data_.size()) return false;
    const std::size_t start = position_;
    read_tag(field.number, field.wire);
    field.value = 0;
    // Cleared first so that a fixed or group field does not keep the previous field's value or
    // payload.
    field.payload = {};
    switch (field.wire) {
        case varint: field.value = read_varint(); break;
        case fixed64: take(8); break;
        case fixed32: take(4); break;
        case length_delimited: field.payload = take(read_varint()); break;
        case start_group: skip_group(field.number); break;
        case end_group: throw MalformedMessage("a group ends that never started");
    }
    // From tag to value's end: tag 0x08 followed by varint 0x96 0x01 gives three encoded bytes.
    field.encoded = data_.substr(start, position_ - start);
    return true;
}

// Steps over the group whose start tag was just read, up to its end tag,
// keeping the numbers of the groups open within it on a bounded stack.
void Reader::skip_group(std::uint32_t number) {
    // Holds the number of each open group, innermost last, so each end tag can be matched.
    std::array<std::uint32_t, max_group_depth> open;
    std::size_t depth = 0;
    open[depth++] = number;
    while (depth > 0) {
        std::uint32_t inner;
        WireType wire;
        read_tag(inner, wire);
        switch (wire) {
            case varint: read_varint(); break;
            case fixed64: take(8); break;
            case fixed32: take(4); break;
            case length_delimited: take(read_varint()); break;
            case start_group:
                // Checked before the push, so the array is never written past its size.
                if (depth == open.size()) throw MalformedMessage("groups nested more than 100 deep");
                open[depth++] = inner;
                break;
            case end_group:
                if (inner != open[depth - 1]) throw MalformedMessage("a group ends with another group's number");
                --depth;
                break;
        }
    }
}

void Reader::read_tag(std::uint32_t& number, WireType& wire) {
    std::uint64_t tag = read_varint();
    if (tag > std::numeric_limits<std::uint32_t>::max()) throw MalformedMessage("a tag beyond 32 bits");
    // Types 6 and 7 exceed fixed32 (5) and are refused.
    if ((tag & 7) > fixed32) throw MalformedMessage("an unknown wire type");
    // Tag 0x12 (18) gives field 2, wire type 2.
    number = static_cast<std::uint32_t>(tag >> 3);
    wire = static_cast<WireType>(tag & 7);
    if (number == 0) throw MalformedMessage("a field numbered 0");
}

std::uint64_t Reader::read_varint() {
    std::uint64_t value = 0;
    // Shifts 0 to 63 in steps of 7 allow ten bytes at most.
    for (int shift = 0; shift < 64; shift += 7) {
        if (position_ == data_.size()) throw MalformedMessage("the message ends inside a number");
        auto byte = static_cast<std::uint8_t>(data_[position_++]);
        value |= static_cast<std::uint64_t>(byte & 0x7f) << shift;
        if (!(byte & 0x80)) return value;
    }
    throw MalformedMessage("a number longer than ten bytes");
}

std::string_view Reader::take(std::uint64_t count) {
    // Compared with the bytes left rather than position_ plus count, which a huge count could
    // overflow.
    if (count > data_.size() - position_) throw MalformedMessage("a field runs past the end of the message");
    std::string_view taken = data_.substr(position_, static_cast<std::size_t>(count));
    position_ += static_cast<std::size_t>(count);
    return taken;
}

std::string_view last_length_delimited(std::string_view message, std::uint32_t number) {
    std::string_view last;
    // Each match overwrites the last, so the final occurrence remains.
    for_each_length_delimited(message, number, [&](std::string_view payload) { last = payload; });
    return last;
}

}  // namespace wire
}  // namespace kovrel
