/*
 * Implements the compact binary decoder. Every read goes through take, which checks the remaining
 * length and advances the position, and the first failure is kept in error_, so later reads return
 * zero without consuming input. Integers are a one-byte marker, optionally followed by 2, 4 or 8
 * little-endian bytes that are checked against the field width. Tensor records read either byte
 * offsets into a thread-local data region installed by a TensorDecodeContext, or an inline float
 * count followed by the floats; both are viewed in place after an alignment check.
 */
#include "libs/zavmodel/container/deserialization.h"

#include <bit>
#include <cstring>
#include <limits>

#include "libs/base/check.h"
#include "libs/zavmodel/utf8.h"

namespace zav::zavmodel {
namespace {

// Multi-byte fields are stored little-endian and copied as they are.
static_assert(std::endian::native == std::endian::little, "the decoder assumes a little-endian host");

// Varint markers: a first byte below kMarkerU16 is the value itself.
constexpr uint8_t kMarkerU16 = 251;
constexpr uint8_t kMarkerU32 = 252;
// Markers 251, 252 and 253 select 2, 4 and 8 payload bytes; read_varint rejects 254 and 255.
constexpr uint8_t kMarkerU64 = 253;

constexpr uint32_t kNanosPerSecond = 1'000'000'000u;
constexpr std::size_t kFloatBytes = sizeof(float);

// Per-thread pointer, so a context installed on one thread is invisible to decoders on another;
// null means tensors carry their floats inline.
thread_local const TensorDecodeContext* t_tensor_context = nullptr;

std::string describe(std::string_view prefix, uint64_t value, std::string_view suffix) {
    std::string text(prefix);
    text += std::to_string(value);
    text += suffix;
    return text;
}

}  // namespace

DecodeError unexpected_end(uint64_t missing_bytes) {
    return {DecodeErrorKind::UnexpectedEnd, missing_bytes,
            describe("unexpected end of input: ", missing_bytes, " more bytes needed")};
}

float Duration::to_seconds() const noexcept {
    // Summed in double and rounded once to float. Example: {1, 500000000} gives 1.5.
    return static_cast<float>(static_cast<double>(secs) + static_cast<double>(nanos) * 1e-9);
}

TensorDecodeContext::TensorDecodeContext(std::span<const std::byte> data_region) noexcept
    : data_region_(data_region) {
    // Nesting is refused because the destructor clears the slot outright instead of restoring an
    // outer context.
    ZAV_CHECK(t_tensor_context == nullptr, "tensor decode context already in use");
    t_tensor_context = this;
}

TensorDecodeContext::~TensorDecodeContext() {
    t_tensor_context = nullptr;
}

const TensorDecodeContext* TensorDecodeContext::current() noexcept {
    return t_tensor_context;
}

void Decoder::fail(DecodeErrorKind kind, std::string message) {
    fail(DecodeError{kind, 0, std::move(message)});
}

void Decoder::fail(DecodeError error) {
    // Later failures are dropped so the reported error is the first cause rather than a follow-on.
    if (!error_) error_ = std::move(error);
}

bool Decoder::take(uint64_t count, const std::byte*& out) {
    if (!ok()) return false;
    // count stays 64-bit so a huge declared length is compared before any narrowing; missing_bytes
    // is the shortfall, e.g. 12 bytes wanted with 4 left reports 8.
    if (count > remaining()) {
        fail(unexpected_end(count - remaining()));
        return false;
    }
    out = bytes_.data() + pos_;
    // The narrowing to size_t keeps the value because count is at most remaining().
    pos_ += static_cast<std::size_t>(count);
    return true;
}

uint8_t Decoder::read_u8() {
    const std::byte* p = nullptr;
    // A failed take yields 0, the value every read returns once the decoder has failed.
    return take(1, p) ? static_cast<uint8_t>(*p) : 0;
}

bool Decoder::read_bool() {
    const uint8_t value = read_u8();
    if (value > 1) fail(DecodeErrorKind::InvalidBool, describe("invalid boolean value ", value, ""));
    // Values above 1 fail, and the returned value == 1 is then false.
    return value == 1;
}

uint64_t Decoder::read_varint(unsigned field_bytes, std::string_view type_name) {
    const uint8_t marker = read_u8();
    // Returns on an earlier failure (the marker is then 0) or when the marker is itself the value,
    // 0 to 250.
    if (!ok() || marker < kMarkerU16) return marker;
    unsigned width = 0;
    if (marker == kMarkerU16) width = 2;
    if (marker == kMarkerU32) width = 4;
    if (marker == kMarkerU64) width = 8;
    // 254 would announce a 128-bit value and 255 is reserved: neither fits any field.
    if (width == 0 || width > field_bytes) {
        // A marker wider than the field fails even when its value would fit, e.g. 253 carrying 1
        // in a u32 field.
        std::string message = describe("invalid integer type: marker ", marker, " in a ");
        message += type_name;
        message += " field";
        fail(DecodeErrorKind::InvalidIntegerType, std::move(message));
        return 0;
    }
    const std::byte* p = nullptr;
    if (!take(width, p)) return 0;
    uint64_t value = 0;
    // Copying width bytes into the low end of a zeroed u64 gives the little-endian value, e.g. 251
    // 0x34 0x12 gives 0x1234; non-minimal forms such as 251 5 0 are accepted.
    std::memcpy(&value, p, width);
    return value;
}

uint16_t Decoder::read_u16() {
    // read_varint already limits the payload to 2 bytes here, so the cast drops no bits; the same
    // holds for the u32 cast below.
    return static_cast<uint16_t>(read_varint(2, "u16"));
}
uint32_t Decoder::read_u32() {
    return static_cast<uint32_t>(read_varint(4, "u32"));
}
uint64_t Decoder::read_u64() {
    return read_varint(8, "u64");
}

float Decoder::read_f32() {
    const std::byte* p = nullptr;
    float value = 0.0f;
    if (take(kFloatBytes, p)) std::memcpy(&value, p, kFloatBytes);
    return value;
}

bool Decoder::read_option_tag(std::string_view type_name) {
    const uint8_t tag = read_u8();
    if (tag > 1) {
        std::string message = describe("unexpected variant tag ", tag, " for Option<");
        message += type_name;
        message += ">";
        fail(DecodeErrorKind::UnexpectedVariant, std::move(message));
    }
    return tag == 1;
}

uint32_t Decoder::read_variant_index(std::string_view enum_name, uint32_t variant_count) {
    const uint32_t index = read_u32();
    // ok() is checked so the 0 returned after a failed read is not compared against variant_count.
    if (ok() && index >= variant_count) {
        std::string message = describe("unexpected variant index ", index, " for ");
        message += enum_name;
        fail(DecodeErrorKind::UnexpectedVariant, std::move(message));
        return 0;
    }
    return index;
}

std::string Decoder::read_string() {
    const uint64_t length = read_u64();
    const std::byte* p = nullptr;
    // The length is checked by take before the string is built, so a huge count fails as
    // UnexpectedEnd without allocating.
    if (!take(length, p)) return {};
    std::string text(reinterpret_cast<const char*>(p), static_cast<std::size_t>(length));
    // Built with an explicit length, so embedded zero bytes are kept and reach the UTF-8 check.
    if (!is_valid_utf8(text)) {
        fail(DecodeErrorKind::InvalidUtf8, "string is not valid UTF-8");
        return {};
    }
    return text;
}

Duration Decoder::read_duration() {
    Duration duration;
    duration.secs = read_u64();
    const uint32_t nanos = read_u32();
    if (!ok()) return {};
    // Whole seconds held in nanos move into secs: secs 1 with nanos 1,500,000,000 gives carry 1,
    // so 2 s and 500,000,000 ns. A u32 carries at most 4.
    const uint64_t carry = nanos / kNanosPerSecond;
    // Written as secs > max - carry so the overflow test cannot itself wrap; kMax - 4 with carry 4
    // passes, kMax - 3 fails.
    if (duration.secs > std::numeric_limits<uint64_t>::max() - carry) {
        fail(DecodeErrorKind::DurationOverflow,
             "overflow in Duration: carried nanoseconds exceed the seconds range");
        return {};
    }
    duration.secs += carry;
    duration.nanos = nanos % kNanosPerSecond;
    return duration;
}

void Decoder::check_float_alignment(const std::byte* data) {
    // Inline floats follow a varint, so their address depends on where the input sits in memory; a
    // misaligned address fails instead of being viewed as floats.
    if (reinterpret_cast<std::uintptr_t>(data) % alignof(float) != 0) {
        fail(DecodeErrorKind::InvalidData, "Tensor data is not properly aligned");
    }
}

void Decoder::read_tensor_data(Tensor& tensor) {
    // With a context installed the record holds start and end byte offsets into the region rather
    // than the floats.
    if (const TensorDecodeContext* context = TensorDecodeContext::current()) {
        const uint64_t start = read_u64();
        const uint64_t end = read_u64();
        if (!ok()) return;
        const std::span<const std::byte> region = context->data_region();
        // end within the region also bounds start, since start <= end; a 52-byte region accepts
        // [44, 52) and [52, 52) but rejects [4, 53).
        if (end < start || end > region.size()) {
            fail(DecodeErrorKind::InvalidData, "Tensor offsets outside of data region");
            return;
        }
        // The length is checked before the alignment, so [0, 6) fails on its size although its
        // start is aligned.
        if ((end - start) % kFloatBytes != 0) {
            fail(DecodeErrorKind::InvalidData, "Tensor byte length is not a multiple of element size");
            return;
        }
        const std::byte* data = region.data() + start;
        check_float_alignment(data);
        tensor.data = reinterpret_cast<const float*>(data);
        tensor.len = (end - start) / kFloatBytes;
        return;
    }
    const uint64_t count = read_u64();
    if (!ok()) return;
    // count * 4 would wrap above max / 4; the missing-byte count is then reported as UINT64_MAX.
    if (count > std::numeric_limits<uint64_t>::max() / kFloatBytes) {
        // The byte count itself does not fit 64 bits: no input can be long enough.
        fail(unexpected_end(std::numeric_limits<uint64_t>::max()));
        return;
    }
    const std::byte* data = nullptr;
    // Example: count 3 needs 12 bytes, and with 4 left the failure reports 8 missing.
    if (!take(count * kFloatBytes, data)) return;
    check_float_alignment(data);
    tensor.data = reinterpret_cast<const float*>(data);
    tensor.len = count;
}

Tensor Decoder::read_tensor() {
    Tensor tensor;
    read_tensor_data(tensor);
    // ndim is read as stored; shape and strides follow as four entries each with no count.
    tensor.ndim = read_u64();
    decode(*this, tensor.shape);
    decode(*this, tensor.strides);
    // A failure anywhere in the record discards the partly filled tensor and returns a default
    // one.
    if (!ok()) return {};
    return tensor;
}

}  // namespace zav::zavmodel
