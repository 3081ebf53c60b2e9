#pragma once

#include <string_view>

namespace zav::zavmodel {

// True when `bytes` is well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view bytes) noexcept;

}  // namespace zav::zavmodel
