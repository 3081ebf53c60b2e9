// The noise suppressors and the voice detector a user would otherwise pick, behind one small C interface
// that the evaluation script loads with ctypes. Not part of the SDK.
//
// Every function takes mono float audio in [-1, 1] at `sample_rate` and works in 10 ms frames, the unit
// both libraries process; a trailing partial frame is zero-padded on input and cut on output. Each call
// creates and destroys its own library state, so calls are independent. Returns 0 on success, -1 when the
// library refuses the rate or a setting.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// WebRTC noise suppression (audio processing module, nothing else enabled). `level` 0..3 is
// low, moderate, high, very high. Writes `frames` samples to `out`. Rates 8, 16, 32, 48 kHz.
int zav_peer_webrtc_ns(const float* in, float* out, size_t frames, int sample_rate, int level);

// SpeexDSP preprocessor with only its denoiser enabled; `suppress_db` is the maximum attenuation of
// noise (negative dB; the library's default is -15). Writes `frames` samples to `out`.
int zav_peer_speex_denoise(const float* in, float* out, size_t frames, int sample_rate, int suppress_db);

// WebRTC voice detection with likelihood 0..3 (very low .. high): writes one 0/1 decision per 10 ms
// frame to `decisions`, which holds ceil(frames / (sample_rate / 100)) entries. Rates 8, 16, 32, 48 kHz.
int zav_peer_webrtc_vad(const float* in, uint8_t* decisions, size_t frames, int sample_rate, int likelihood);

#ifdef __cplusplus
}
#endif
