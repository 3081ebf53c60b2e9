#pragma once

#include <string>

#include "libs/base/error.h"

namespace nerva::custom_layers {

// The error a network or block returns when its records do not fit its configuration: always an
// internal error carrying the message, which build_streaming_runner turns into "model type unsupported".
inline zav::Error build_error(std::string message) {
    return zav::Error{zav::ErrorKind::Internal, std::move(message)};
}

}  // namespace nerva::custom_layers
