#pragma once

#include <utility>
#include <variant>

namespace zav::zavmodel {

// Either a value or a domain-specific error. zav::Result fixes the error type to zav::Error; the container
// reader reports its own error records (ContainerError, DecodeError) and converts only at the model boundary.
template <class T, class E>
class [[nodiscard]] Expected {
  public:
    Expected(T value) : data_(std::in_place_index<0>, std::move(value)) {}
    Expected(E error) : data_(std::in_place_index<1>, std::move(error)) {}

    bool ok() const noexcept { return data_.index() == 0; }
    explicit operator bool() const noexcept { return ok(); }

    T& value() & { return std::get<0>(data_); }
    T&& value() && { return std::get<0>(std::move(data_)); }
    const T& value() const& { return std::get<0>(data_); }
    const E& error() const& { return std::get<1>(data_); }
    E&& error() && { return std::get<1>(std::move(data_)); }

    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

  private:
    std::variant<T, E> data_;
};

}  // namespace zav::zavmodel
