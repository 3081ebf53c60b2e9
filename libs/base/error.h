#pragma once

#include <string>
#include <utility>
#include <variant>

namespace zav {

// Every way a configuration-time operation of the core can fail. The C boundary turns each kind into
// a status code through one table; nothing else converts them.
enum class ErrorKind {
    ParameterOutOfRange,
    NotInitialized,
    AudioConfigUnsupported,
    AudioConfigMismatch,
    Internal,
    ModelInvalid,
    ModelVersionUnsupported,
    FilePathInvalid,
    FileSystem,
    ModelDataUnaligned,
    ModelTypeUnsupported,
};
inline constexpr int kErrorKindCount = static_cast<int>(ErrorKind::ModelTypeUnsupported) + 1;

// A failure with its kind and a human-readable reason (for logs and tests; statuses carry only the kind).
struct Error {
    ErrorKind kind;
    std::string message;
};

// Either a value or an Error. Used on configuration paths only: building one may allocate.
template <class T>
class [[nodiscard]] Result {
  public:
    Result(T value) : data_(std::move(value)) {}
    Result(Error error) : data_(std::move(error)) {}

    bool ok() const noexcept { return data_.index() == 0; }
    explicit operator bool() const noexcept { return ok(); }

    T& value() & { return std::get<0>(data_); }
    T&& value() && { return std::get<0>(std::move(data_)); }
    const T& value() const& { return std::get<0>(data_); }
    const Error& error() const& { return std::get<1>(data_); }
    Error&& error() && { return std::get<1>(std::move(data_)); }

    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

  private:
    std::variant<T, Error> data_;
};

// Result of an operation that produces no value.
struct Ok {};
using Status = Result<Ok>;

}  // namespace zav
