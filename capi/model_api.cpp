/*
 * Creates, queries and destroys the model handle. Create loads the file into a reference-counted
 * shared model and stores a copy of its id beside it; the getters forward to that model. Null
 * arguments give ZAV_STATUS_NULL_POINTER before any work, and load failures map through to_status.
 */
#include <new>

#include "capi/handles.h"
#include "capi/status.h"

extern "C" {

ZavStatus zav_model_create_from_file(ZavModel** out, const char* path) noexcept {
    if (!out || !path) return ZAV_STATUS_NULL_POINTER;
    auto loaded = zav::SharedModel::load_from_file(path);
    if (!loaded) return zav::capi::to_status(loaded.error().kind);
    zav::Ref<zav::SharedModel> model = std::move(loaded).value();
    // The id is copied into the handle so that zav_model_get_id can return a pointer that stays
    // valid until zav_model_destroy.
    std::string id = model->id();
    *out = new ZavModel{std::move(model), std::move(id)};
    return ZAV_STATUS_SUCCESS;
}

void zav_model_destroy(ZavModel* model) noexcept {
    delete model;
}

// A null handle gives a null pointer rather than a status, since the function returns the string
// itself.
const char* zav_model_get_id(const ZavModel* model) noexcept {
    return model ? model->id.c_str() : nullptr;
}

ZavStatus zav_model_get_optimal_block_size(const ZavModel* model, uint32_t rate, size_t* out) noexcept {
    if (!model || !out) return ZAV_STATUS_NULL_POINTER;
    *out = model->model->optimal_block_size(rate);
    return ZAV_STATUS_SUCCESS;
}

ZavStatus zav_model_get_optimal_sample_rate(const ZavModel* model, uint32_t* out) noexcept {
    if (!model || !out) return ZAV_STATUS_NULL_POINTER;
    *out = model->model->optimal_sample_rate();
    return ZAV_STATUS_SUCCESS;
}

}  // extern "C"
