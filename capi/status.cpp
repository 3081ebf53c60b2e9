/*
 * Maps each internal ErrorKind to the C status code by indexing a table whose rows follow the
 * enumeration order. A compile-time check fails the build if any row is missing or out of place,
 * so a lookup never needs a search.
 */
#include "capi/status.h"

#include <array>
#include <utility>

namespace zav::capi {
namespace {

// One row per error kind, in enumeration order, so a lookup is an index.
constexpr std::array<std::pair<ErrorKind, ZavStatus>, kErrorKindCount> kStatusTable{{
    {ErrorKind::ParameterOutOfRange, ZAV_STATUS_PARAMETER_OUT_OF_RANGE},
    {ErrorKind::NotInitialized, ZAV_STATUS_NOT_INITIALIZED},
    {ErrorKind::AudioConfigUnsupported, ZAV_STATUS_AUDIO_CONFIG_UNSUPPORTED},
    {ErrorKind::AudioConfigMismatch, ZAV_STATUS_AUDIO_CONFIG_MISMATCH},
    {ErrorKind::Internal, ZAV_STATUS_INTERNAL},
    {ErrorKind::ModelInvalid, ZAV_STATUS_MODEL_INVALID},
    {ErrorKind::ModelVersionUnsupported, ZAV_STATUS_MODEL_VERSION_UNSUPPORTED},
    {ErrorKind::FilePathInvalid, ZAV_STATUS_FILE_PATH_INVALID},
    {ErrorKind::FileSystem, ZAV_STATUS_FILE_SYSTEM},
    {ErrorKind::ModelDataUnaligned, ZAV_STATUS_MODEL_DATA_UNALIGNED},
    {ErrorKind::ModelTypeUnsupported, ZAV_STATUS_MODEL_TYPE_UNSUPPORTED},
}};

// Row i must hold the kind whose value is i; for example, with Internal in row 4,
// to_status(ErrorKind::Internal) reads kStatusTable[4] and gets ZAV_STATUS_INTERNAL. A missing row
// is value-initialised to kind 0 and fails this check.
constexpr bool every_kind_has_its_row() {
    for (std::size_t i = 0; i < kStatusTable.size(); ++i) {
        if (static_cast<std::size_t>(kStatusTable[i].first) != i) return false;
    }
    return true;
}
static_assert(every_kind_has_its_row(), "kStatusTable needs exactly one row per ErrorKind, in order");

}  // namespace

ZavStatus to_status(ErrorKind kind) noexcept {
    const auto index = static_cast<std::size_t>(kind);
    // A kind outside the table, which only a cast can produce, falls back to ZAV_STATUS_INTERNAL
    // instead of reading past the end.
    return index < kStatusTable.size() ? kStatusTable[index].second : ZAV_STATUS_INTERNAL;
}

}  // namespace zav::capi
