#pragma once

// Decoder for the compact binary encoding of model containers: variable-length unsigned integers,
// raw little-endian floats, one-byte option tags, enumeration indices, UTF-8 strings, durations and
// Tensor records. Errors are sticky: the first failure is kept, every later read returns a zero value
// without consuming input, so record decoders read straight through and the caller checks once.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace zav::zavmodel {

// Which rule of the encoding a DecodeError broke.
enum class DecodeErrorKind {
    UnexpectedEnd,       // the input stops before a value is complete
    InvalidIntegerType,  // a varint marker wider than its field, or a reserved marker
    UnexpectedVariant,   // an option tag or enumeration index out of range
    InvalidBool,         // a boolean byte other than 0 or 1
    InvalidUtf8,         // a string whose bytes are not UTF-8
    DurationOverflow,    // nanoseconds carried into seconds overflow
    InvalidData,         // a value that decodes but breaks a container rule (tensor bounds, trailing bytes)
};

// First failure seen by a Decoder.
struct DecodeError {
    DecodeErrorKind kind;
    uint64_t missing_bytes;  // bytes lacking for UnexpectedEnd, saturated at UINT64_MAX; 0 otherwise
    std::string message;
};

// The error for input that stops `missing_bytes` bytes short of a complete value.
DecodeError unexpected_end(uint64_t missing_bytes);

// Seconds plus nanoseconds below one second, as stored in model files.
struct Duration {
    static constexpr std::string_view kTypeName = "Duration";
    uint64_t secs = 0;
    uint32_t nanos = 0;

    // The duration as 32-bit float seconds, the unit the audio core works in.
    float to_seconds() const noexcept;
};

// Read-only view of a weight tensor stored in the decoded buffer: `len` floats from `data`, up to four
// dimensions right-aligned in `shape` (leading slots 1) with element `strides`. Shape and strides are
// kept as stored; whoever builds a layer from the view checks them.
struct Tensor {
    static constexpr std::string_view kTypeName = "Tensor";
    static constexpr std::size_t kSlots = 4;
    const float* data = nullptr;
    uint64_t len = 0;
    uint64_t ndim = 0;
    std::array<uint64_t, kSlots> shape{};
    std::array<uint64_t, kSlots> strides{};

    // The viewed floats.
    std::span<const float> values() const noexcept { return {data, static_cast<std::size_t>(len)}; }
};

// Installs, for the lifetime of the object, the data region that Tensor records on this thread refer to
// by byte offsets. Without an installed context a Tensor record carries its floats inline instead.
class TensorDecodeContext {
  public:
    // Aborts with "tensor decode context already in use" when this thread already has one.
    explicit TensorDecodeContext(std::span<const std::byte> data_region) noexcept;
    ~TensorDecodeContext();
    TensorDecodeContext(const TensorDecodeContext&) = delete;
    TensorDecodeContext& operator=(const TensorDecodeContext&) = delete;

    // The context installed on the calling thread, or null.
    static const TensorDecodeContext* current() noexcept;

    // The region tensor offsets are relative to.
    std::span<const std::byte> data_region() const noexcept { return data_region_; }

  private:
    std::span<const std::byte> data_region_;
};

// Cursor over an encoded byte span.
class Decoder {
  public:
    // Decodes from `bytes`, which must outlive every Tensor view read from it.
    explicit Decoder(std::span<const std::byte> bytes) noexcept : bytes_(bytes) {}

    // True while no read has failed.
    bool ok() const noexcept { return !error_.has_value(); }
    // The first failure, if any.
    const std::optional<DecodeError>& error() const noexcept { return error_; }
    // Bytes consumed so far.
    std::size_t position() const noexcept { return pos_; }
    // Bytes not yet consumed.
    std::size_t remaining() const noexcept { return bytes_.size() - pos_; }

    // One raw byte.
    uint8_t read_u8();
    // One byte that must be 0 or 1.
    bool read_bool();
    // Variable-length unsigned integers of the given field width.
    uint16_t read_u16();
    uint32_t read_u32();
    uint64_t read_u64();
    // Four raw little-endian bytes.
    float read_f32();
    // An option tag: false for 0, true for 1; other values fail naming Option<type_name>.
    bool read_option_tag(std::string_view type_name);
    // An enumeration index below `variant_count`; larger ones fail naming `enum_name`.
    uint32_t read_variant_index(std::string_view enum_name, uint32_t variant_count);
    // A u64 byte count followed by that many bytes of UTF-8.
    std::string read_string();
    // u64 seconds and u32 nanoseconds, with whole seconds in the nanoseconds carried over.
    Duration read_duration();
    // A Tensor record: offsets into the installed data region, or an inline element count and floats.
    Tensor read_tensor();

    // Record a failure unless an earlier one is already recorded.
    void fail(DecodeErrorKind kind, std::string message);
    void fail(DecodeError error);

  private:
    // Consumes `count` bytes and points `out` at them; fails with UnexpectedEnd when fewer remain.
    bool take(uint64_t count, const std::byte*& out);
    uint64_t read_varint(unsigned field_bytes, std::string_view type_name);
    void read_tensor_data(Tensor& tensor);
    void check_float_alignment(const std::byte* data);

    std::span<const std::byte> bytes_;
    std::size_t pos_ = 0;
    std::optional<DecodeError> error_;
};

// Name of a decodable type as it appears in error messages.
template <class T>
inline constexpr std::string_view kTypeNameOf = T::kTypeName;
template <>
inline constexpr std::string_view kTypeNameOf<uint64_t> = "u64";
template <>
inline constexpr std::string_view kTypeNameOf<float> = "f32";

// Decoding of the primitive field types; records add their own overloads beside their definitions.
inline void decode(Decoder& decoder, uint64_t& out) {
    out = decoder.read_u64();
}
inline void decode(Decoder& decoder, float& out) {
    out = decoder.read_f32();
}
inline void decode(Decoder& decoder, bool& out) {
    out = decoder.read_bool();
}
inline void decode(Decoder& decoder, std::string& out) {
    out = decoder.read_string();
}
inline void decode(Decoder& decoder, Duration& out) {
    out = decoder.read_duration();
}
inline void decode(Decoder& decoder, Tensor& out) {
    out = decoder.read_tensor();
}

// An optional value: a tag byte, then the value when the tag is 1.
template <class T>
void decode(Decoder& decoder, std::optional<T>& out) {
    if (decoder.read_option_tag(kTypeNameOf<T>)) {
        decode(decoder, out.emplace());
    } else {
        out.reset();
    }
}

// A fixed array: exactly N elements, no count.
template <class T, std::size_t N>
void decode(Decoder& decoder, std::array<T, N>& out) {
    for (T& element : out) decode(decoder, element);
}

// A record: its fields in declaration order.
template <class... Fields>
void decode_fields(Decoder& decoder, Fields&... fields) {
    (decode(decoder, fields), ...);
}

namespace detail {
// Emplaces alternative `index` of `out` and decodes its fields.
template <class Variant, std::size_t... I>
void decode_alternative(Decoder& decoder, Variant& out, uint32_t index, std::index_sequence<I...>) {
    // Short-circuits at the one alternative whose index matches.
    (void)((index == I && (decode(decoder, out.template emplace<I>()), true)) || ...);
}
}  // namespace detail

// An enumeration with fields: the variant index, then the fields of that alternative. The alternatives of
// `Variant` are in variant-index order; an index beyond the last fails naming `enum_name`.
template <class Variant>
void decode_variant(Decoder& decoder, Variant& out, std::string_view enum_name) {
    constexpr std::size_t kCount = std::variant_size_v<Variant>;
    const uint32_t index = decoder.read_variant_index(enum_name, static_cast<uint32_t>(kCount));
    if (decoder.ok()) detail::decode_alternative(decoder, out, index, std::make_index_sequence<kCount>{});
}

}  // namespace zav::zavmodel
