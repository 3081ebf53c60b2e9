/*
 * Implements the parameter id mapping and the range-checked parameter access of ProcessorShared.
 * Every read and write goes through the relaxed atomics declared with the class, so a setter on
 * one thread and a processing call on another need no lock between them.
 */
#include "core/processor/processor_shared.h"

namespace zav {

ProcessorParameter processor_parameter_from_id(uint32_t id) {
    return id == static_cast<uint32_t>(ProcessorParameter::EnhancementLevel)
               ? ProcessorParameter::EnhancementLevel
               : ProcessorParameter::Bypass;
}

ProcessorShared::ProcessorShared(std::size_t audio_delay, float enhancement_level)
    : audio_delay_(audio_delay), enhancement_level_(enhancement_level) {}

RealtimeStatus ProcessorShared::set_parameter(ProcessorParameter parameter, float value) {
    // Written so that NaN fails the range test.
    if (!(value >= 0.0f && value <= 1.0f)) return ErrorKind::ParameterOutOfRange;
    switch (parameter) {
        case ProcessorParameter::Bypass:
            // Any accepted value above zero turns bypass on, so 1e-30 counts as on. 0 and -0 count
            // as off; -0 gets this far because -0.0f >= 0.0f holds.
            bypass_.store(value > 0.0f, std::memory_order_relaxed);
            break;
        case ProcessorParameter::EnhancementLevel:
            enhancement_level_.store(value, std::memory_order_relaxed);
            break;
    }
    return {};
}

float ProcessorShared::get_parameter(ProcessorParameter parameter) const {
    if (parameter == ProcessorParameter::EnhancementLevel) return enhancement_level();
    return bypass() ? 1.0f : 0.0f;
}

}  // namespace zav
