/*
 * Exposes three audio processors as C functions on float sample buffers: WebRTC noise suppression,
 * WebRTC voice detection and the Speex preprocessor's denoiser. Each call validates its arguments,
 * builds a fresh processor and walks the input in 10 ms frames, zero-padding the last partial
 * frame. It returns 0 on success or -1 on a rejected argument or failed step. The WebRTC paths
 * share run_apm, which processes each frame in place and hands it to a per-function callback; the
 * Speex path converts to 16-bit samples with to_pcm and back.
 */
#include "peers.h"

#include <speex/speex_preprocess.h>
#include <webrtc/modules/audio_processing/include/audio_processing.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

namespace {

struct SpeexDeleter {
    void operator()(SpeexPreprocessState* state) const { speex_preprocess_state_destroy(state); }
};

using SpeexState = std::unique_ptr<SpeexPreprocessState, SpeexDeleter>;
using Apm = std::unique_ptr<webrtc::AudioProcessing>;

size_t frame_length(int sample_rate) {
    // Ten milliseconds of samples: 16000 Hz gives 160 and 48000 Hz gives 480.
    return static_cast<size_t>(sample_rate / 100);
}

bool webrtc_rate(int sample_rate) {
    return sample_rate == 8000 || sample_rate == 16000 || sample_rate == 32000 || sample_rate == 48000;
}

// Runs `frames` samples through `apm` in 10 ms frames; `on_frame(index, processed)` sees each result.
template <typename OnFrame>
bool run_apm(webrtc::AudioProcessing& apm, const float* in, size_t frames, int sample_rate,
             OnFrame on_frame) {
    const webrtc::StreamConfig stream(sample_rate, 1);
    const size_t length = frame_length(sample_rate);
    std::vector<float> buffer(length);
    for (size_t start = 0, index = 0; start < frames; start += length, ++index) {
        const size_t count = std::min(length, frames - start);
        std::fill(buffer.begin(), buffer.end(), 0.0f);
        std::copy(in + start, in + start + count, buffer.begin());
        float* channel = buffer.data();
        // Input and output are the same mono buffer, so the frame is processed in place; a failure
        // stops the walk with earlier frames already delivered.
        if (apm.ProcessStream(&channel, stream, stream, &channel) != webrtc::AudioProcessing::kNoError) {
            return false;
        }
        on_frame(index, start, count, buffer);
    }
    return true;
}

int16_t to_pcm(float sample) {
    // The upper clamp keeps the product within int16_t: 1.0 becomes 32767 and -1.0 becomes -32768.
    return static_cast<int16_t>(std::lround(std::clamp(sample, -1.0f, 32767.0f / 32768.0f) * 32768.0f));
}

}  // namespace

extern "C" int zav_peer_webrtc_ns(const float* in, float* out, size_t frames, int sample_rate, int level) {
    // Levels 0 to 3 are cast directly to NoiseSuppression::Level below.
    if (!webrtc_rate(sample_rate) || level < 0 || level > 3) return -1;
    Apm apm(webrtc::AudioProcessing::Create());
    if (apm->noise_suppression()->Enable(true) != 0 ||
        apm->noise_suppression()->set_level(static_cast<webrtc::NoiseSuppression::Level>(level)) != 0) {
        return -1;
    }
    const bool ok = run_apm(*apm, in, frames, sample_rate,
                            [out](size_t, size_t start, size_t count, const std::vector<float>& processed) {
                                // Only the first count samples are copied, so the padding of a
                                // short last frame never reaches out.
                                std::copy_n(processed.begin(), count, out + start);
                            });
    return ok ? 0 : -1;
}

extern "C" int zav_peer_webrtc_vad(const float* in, uint8_t* decisions, size_t frames, int sample_rate,
                                   int likelihood) {
    if (!webrtc_rate(sample_rate) || likelihood < 0 || likelihood > 3) return -1;
    Apm apm(webrtc::AudioProcessing::Create());
    webrtc::VoiceDetection* detector = apm->voice_detection();
    if (detector->Enable(true) != 0 ||
        detector->set_likelihood(static_cast<webrtc::VoiceDetection::Likelihood>(likelihood)) != 0) {
        return -1;
    }
    const bool ok = run_apm(*apm, in, frames, sample_rate,
                            [decisions, detector](size_t index, size_t, size_t, const std::vector<float>&) {
                                // One decision per frame, the partial tail included: 1000 samples
                                // at 16 kHz give six full frames and a 40-sample one, filling
                                // decisions[0] to decisions[6].
                                decisions[index] = detector->stream_has_voice() ? 1 : 0;
                            });
    return ok ? 0 : -1;
}

extern "C" int zav_peer_speex_denoise(const float* in, float* out, size_t frames, int sample_rate,
                                      int suppress_db) {
    // The suppression amount is in dB and must be zero or negative.
    if (sample_rate < 8000 || suppress_db > 0) return -1;
    const size_t length = frame_length(sample_rate);
    SpeexState state(speex_preprocess_state_init(static_cast<int>(length), sample_rate));
    if (!state) return -1;
    // Gain control, voice detection and dereverberation start disabled; setting the VAD at all, even
    // off, makes the library print a warning, so only the denoiser is touched.
    int on = 1;
    speex_preprocess_ctl(state.get(), SPEEX_PREPROCESS_SET_DENOISE, &on);
    speex_preprocess_ctl(state.get(), SPEEX_PREPROCESS_SET_NOISE_SUPPRESS, &suppress_db);
    // The preprocessor works on 16-bit samples in place.
    std::vector<spx_int16_t> pcm(length);
    for (size_t start = 0; start < frames; start += length) {
        const size_t count = std::min(length, frames - start);
        std::fill(pcm.begin(), pcm.end(), spx_int16_t{0});
        std::transform(in + start, in + start + count, pcm.begin(), to_pcm);
        speex_preprocess_run(state.get(), pcm.data());
        // Dividing by 32768 undoes to_pcm's scaling, and only the count real samples are written
        // back.
        std::transform(pcm.begin(), pcm.begin() + count, out + start,
                       [](spx_int16_t sample) { return static_cast<float>(sample) / 32768.0f; });
    }
    return 0;
}
