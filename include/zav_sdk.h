/* zav_sdk core library: the flat C function set over opaque handles.
 *
 * Conventions for every function below:
 *   - pointer arguments are checked for null first: ZAV_STATUS_NULL_POINTER, nothing changed;
 *   - a status other than ZAV_STATUS_SUCCESS leaves every out-pointer untouched
 *     (except zav_processor_process, which zeroes the buffer on ZAV_STATUS_AUDIO_CONFIG_MISMATCH);
 *   - every handle is created by its *_create function and MUST be freed with its *_destroy function;
 *     destroy functions accept null;
 *   - no function calls back into the caller and no C++ exception crosses this boundary.
 */
#ifndef ZAV_SDK_H
#define ZAV_SDK_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
#define ZAV_NOEXCEPT noexcept
extern "C" {
#else
#define ZAV_NOEXCEPT
#endif

typedef uint32_t ZavStatus;

#define ZAV_STATUS_SUCCESS 0u
#define ZAV_STATUS_NULL_POINTER 1u
#define ZAV_STATUS_PARAMETER_OUT_OF_RANGE 2u
#define ZAV_STATUS_NOT_INITIALIZED 3u
#define ZAV_STATUS_AUDIO_CONFIG_UNSUPPORTED 4u
#define ZAV_STATUS_AUDIO_CONFIG_MISMATCH 5u
#define ZAV_STATUS_INTERNAL 7u
#define ZAV_STATUS_MODEL_INVALID 100u
#define ZAV_STATUS_MODEL_VERSION_UNSUPPORTED 101u
#define ZAV_STATUS_FILE_PATH_INVALID 102u
#define ZAV_STATUS_FILE_SYSTEM 103u
#define ZAV_STATUS_MODEL_DATA_UNALIGNED 104u
#define ZAV_STATUS_MODEL_TYPE_UNSUPPORTED 105u

/* Processor parameter ids. Every id other than 1 addresses Bypass. */
#define ZAV_PROCESSOR_PARAMETER_BYPASS 0u
#define ZAV_PROCESSOR_PARAMETER_ENHANCEMENT_LEVEL 1u

/* VAD parameter ids. */
#define ZAV_VAD_PARAMETER_SPEECH_HOLD_DURATION 0u
#define ZAV_VAD_PARAMETER_SENSITIVITY 1u
#define ZAV_VAD_PARAMETER_MINIMUM_SPEECH_DURATION 2u

typedef struct ZavModel ZavModel;
typedef struct ZavProcessor ZavProcessor;
typedef struct ZavProcessorContext ZavProcessorContext;
typedef struct ZavVad ZavVad;
typedef struct ZavVadContext ZavVadContext;
typedef struct ZavCollector ZavCollector;
typedef struct ZavAnalyzer ZavAnalyzer;

/* Telemetry settings of one instance. A null record means the instance has none of its own. */
typedef struct ZavOtelConfig {
    uint8_t enable;              /* non-zero enables metrics for the instance */
    const char* session_id;      /* NUL-terminated, or null; invalid UTF-8 is replaced by U+FFFD */
    uint32_t export_interval_ms; /* 0 keeps the default export interval */
} ZavOtelConfig;

/* Speech-quality scores written by zav_analyzer_analyze_buffered. */
typedef struct ZavAnalysisResult {
    float risk_score;
    float speaker_reverb;
    float speaker_loudness;
    float interfering_speech;
    float noise;
    float codec_degradation;
    float packet_loss;
} ZavAnalysisResult;

/* ---- Global ---- */

/* Returns the library version as a static NUL-terminated string. Never fails. */
const char* zav_get_sdk_version(void) ZAV_NOEXCEPT;
/* Returns the model container version this library reads. */
uint32_t zav_get_compatible_model_version(void) ZAV_NOEXCEPT;

/* ---- Model ---- */

/* Loads the model file at `path` (NUL-terminated UTF-8) and writes a new handle to *out.
 * Statuses: 0; 1; 102 path not UTF-8; 103 open/stat/map failure; 100, 101, 104 container faults.
 * The handle MUST be freed with zav_model_destroy. */
ZavStatus zav_model_create_from_file(ZavModel** out, const char* path) ZAV_NOEXCEPT;
/* Releases the handle's model reference; objects made from the model keep working. */
void zav_model_destroy(ZavModel* model) ZAV_NOEXCEPT;
/* Returns the model identifier, owned by the handle and valid until it is destroyed; null for null. */
const char* zav_model_get_id(const ZavModel* model) ZAV_NOEXCEPT;
/* Writes the block size (frames) that adds no buffering latency at `rate` to *out. Statuses: 0; 1. */
ZavStatus zav_model_get_optimal_block_size(const ZavModel* model, uint32_t rate, size_t* out) ZAV_NOEXCEPT;
/* Writes the model's native sample rate (Hz) to *out. Statuses: 0; 1. */
ZavStatus zav_model_get_optimal_sample_rate(const ZavModel* model, uint32_t* out) ZAV_NOEXCEPT;

/* ---- Processor ---- */

/* Creates a processor for an enhancement model and writes it to *out; it holds its own model reference.
 * Statuses: 0; 1; 105 wrong model kind or network; 7 metrics registration failed.
 * MUST be freed with zav_processor_destroy. */
ZavStatus zav_processor_create(ZavProcessor** out, const ZavModel* model,
                               const ZavOtelConfig* otel) ZAV_NOEXCEPT;
/* Configures rate, block size and variable-block mode; discards buffered audio. Statuses: 0; 1; 4. */
ZavStatus zav_processor_initialize(ZavProcessor* processor, uint32_t rate, size_t block_frames,
                                   uint8_t variable_block_size) ZAV_NOEXCEPT;
/* Enhances `frames` samples of `audio` in place. Statuses: 0; 1; 3; 5 (buffer zeroed). */
ZavStatus zav_processor_process(ZavProcessor* processor, float* audio, size_t frames) ZAV_NOEXCEPT;
void zav_processor_destroy(ZavProcessor* processor) ZAV_NOEXCEPT;

/* ---- Processor context (any thread; may outlive its processor) ---- */

/* Writes a new context sharing the processor's parameters to *out. Statuses: 0; 1.
 * MUST be freed with zav_processor_context_destroy. */
ZavStatus zav_processor_context_create(ZavProcessorContext** out, const ZavProcessor* processor) ZAV_NOEXCEPT;
void zav_processor_context_destroy(ZavProcessorContext* context) ZAV_NOEXCEPT;
/* Requests a reset, honoured at the start of the next processing call. Statuses: 0; 1. */
ZavStatus zav_processor_context_reset(ZavProcessorContext* context) ZAV_NOEXCEPT;
/* Sets parameter `id` to `value`. Statuses: 0; 1; 2 value out of range (previous value kept). */
ZavStatus zav_processor_context_set_parameter(ZavProcessorContext* context, uint32_t id,
                                              float value) ZAV_NOEXCEPT;
/* Writes the current value of parameter `id` to *out. Statuses: 0; 1. */
ZavStatus zav_processor_context_get_parameter(const ZavProcessorContext* context, uint32_t id,
                                              float* out) ZAV_NOEXCEPT;
/* Writes the processor's total audio delay in frames to *out. Statuses: 0; 1. */
ZavStatus zav_processor_context_get_audio_delay(const ZavProcessorContext* context, size_t* out) ZAV_NOEXCEPT;

/* ---- Voice activity detection ---- */

/* Creates a detector for a VAD model and writes it to *out. Statuses: 0; 1; 105; 7.
 * MUST be freed with zav_vad_destroy. */
ZavStatus zav_vad_create(ZavVad** out, const ZavModel* model, const ZavOtelConfig* otel) ZAV_NOEXCEPT;
/* Configures the detector's stream. Statuses: 0; 1; 4. */
ZavStatus zav_vad_initialize(ZavVad* vad, uint32_t rate, size_t block_frames,
                             uint8_t variable_block_size) ZAV_NOEXCEPT;
/* Analyses `frames` samples without changing them. Statuses: 0; 1; 3; 5. */
ZavStatus zav_vad_process(ZavVad* vad, const float* audio, size_t frames) ZAV_NOEXCEPT;
void zav_vad_destroy(ZavVad* vad) ZAV_NOEXCEPT;

/* Writes a new context of the detector to *out. Statuses: 0; 1; 7.
 * MUST be freed with zav_vad_context_destroy. */
ZavStatus zav_vad_context_create(ZavVadContext** out, const ZavVad* vad) ZAV_NOEXCEPT;
void zav_vad_context_destroy(ZavVadContext* context) ZAV_NOEXCEPT;
/* Requests a detector reset. Statuses: 0; 1. */
ZavStatus zav_vad_context_reset(ZavVadContext* context) ZAV_NOEXCEPT;
/* Sets VAD parameter `id`. Statuses: 0; 1; 2 value out of range or unknown id. */
ZavStatus zav_vad_context_set_parameter(ZavVadContext* context, uint32_t id, float value) ZAV_NOEXCEPT;
/* Writes VAD parameter `id` to *out. Statuses: 0; 1; 2 unknown id. */
ZavStatus zav_vad_context_get_parameter(const ZavVadContext* context, uint32_t id, float* out) ZAV_NOEXCEPT;
/* Writes the prediction delay in frames to *out. Statuses: 0; 1. */
ZavStatus zav_vad_context_get_prediction_delay(const ZavVadContext* context, size_t* out) ZAV_NOEXCEPT;
/* Writes 1 to *out when speech is detected, else 0. Statuses: 0; 1. */
ZavStatus zav_vad_context_is_speech_detected(const ZavVadContext* context, uint8_t* out) ZAV_NOEXCEPT;
/* Writes the latest raw speech probability to *out. Statuses: 0; 1. */
ZavStatus zav_vad_context_get_raw_vad_probability(const ZavVadContext* context, float* out) ZAV_NOEXCEPT;

/* ---- Analysis ---- */

/* Creates a collector/analyzer pair for an analysis model. Statuses: 0; 1; 105.
 * Both MUST be freed with their destroy functions, in any order. */
ZavStatus zav_analyzer_pair_create(ZavCollector** out_collector, ZavAnalyzer** out_analyzer,
                                   const ZavModel* model) ZAV_NOEXCEPT;
/* Configures the collector's stream. Statuses: 0; 1; 4. */
ZavStatus zav_collector_initialize(ZavCollector* collector, uint32_t rate, size_t block_frames,
                                   uint8_t variable_block_size) ZAV_NOEXCEPT;
/* Buffers `frames` samples for analysis. Statuses: 0; 1; 3; 5. */
ZavStatus zav_collector_buffer(ZavCollector* collector, const float* audio, size_t frames) ZAV_NOEXCEPT;
void zav_collector_destroy(ZavCollector* collector) ZAV_NOEXCEPT;
/* Asks for a fresh analysis: until the collector next buffers, analyses score silence, and the next
 * analysis starts from zero network state. Safe on any thread. Statuses: 0; 1. */
ZavStatus zav_analyzer_reset(ZavAnalyzer* analyzer) ZAV_NOEXCEPT;
/* Scores the newest buffered audio (zeros where less than the model's span is buffered) and writes the
 * result to *out. Statuses: 0; 1; 7. */
ZavStatus zav_analyzer_analyze_buffered(ZavAnalyzer* analyzer, ZavAnalysisResult* out) ZAV_NOEXCEPT;
void zav_analyzer_destroy(ZavAnalyzer* analyzer) ZAV_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif /* ZAV_SDK_H */
