/*
 * Builds and caches everything a spectral synthesis needs that depends only on the transform
 * length and station-wide constants. A SpectrumPlan fills its frequency axis, log frequencies, Q
 * power law, envelope time powers and end taper once, when it is constructed. The length helpers
 * pick an FFT length from a time window, capped by how much record is left after an arrival.
 * PlanCache builds each length's plan on first request and returns the stored plan after that.
 */
#include "stoc/plan.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "constants.hpp"
#include "fatal.hpp"
#include "fft.hpp"

namespace corvane::stoc {

namespace {

// Truncation toward zero into an unsigned count: negative and NaN give 0, values beyond
// the range the largest count.
std::uint64_t saturating_count(float value) {
    // NaN fails this comparison too, so NaN, zero and negatives all give 0.
    if (!(value > 0.0f)) {
        return 0;
    }
    // 2^64 as a float; converting anything at or above it to uint64 would be undefined.
    if (value >= 18446744073709551616.0f) {
        return std::numeric_limits<std::uint64_t>::max();
    }
    return static_cast<std::uint64_t>(value);
}

}  // namespace

void cosine_taper(std::size_t count, float* factors) {
    const float step = kPi / static_cast<float>(count);
    for (std::size_t j = 0; j < count; ++j) {
        // The j + 1 offset makes the last factor (cos(pi) + 1) / 2 = 0; with count 4 the factors
        // are about 0.854, 0.5, 0.146 and 0.
        factors[j] = (std::cos(static_cast<float>(j + 1) * step) + 1.0f) * 0.5f;
    }
}

float envelope_exponent(float window_eps, float window_eta) {
    return (std::log(window_eta) * -window_eps) / ((std::log(window_eps) - 1.0f) * window_eps + 1.0f);
}

SpectrumPlan::SpectrumPlan(std::size_t np2_, float dt, float q_exponent, float window_eps, float window_eta)
    : np2(np2_), fold_count(np2_ / 2 + 1) {
    if (np2 < 2 || np2 % 2 != 0) {
        fatal("a spectrum plan needs an even length of at least 2, got " + std::to_string(np2));
    }
    const float df = 1.0f / (static_cast<float>(np2) * dt);
    const float q_power = 1.0f - q_exponent;
    frequency_hz.resize(fold_count);
    log_frequency_hz.resize(fold_count);
    path_exponent.resize(fold_count);
    for (std::size_t k = 0; k < fold_count; ++k) {
        const float f = static_cast<float>(k) * df;
        frequency_hz[k] = f;
        log_frequency_hz[k] = std::log(f);
        path_exponent[k] = std::pow(f, q_power);
    }
    const float b = envelope_exponent(window_eps, window_eta);
    envelope_power.resize(np2);
    for (std::size_t i = 0; i < np2; ++i) {
        envelope_power[i] = std::pow(static_cast<float>(i) * dt, b);
    }
    // One tenth of the length, truncated: np2 = 64 gives 6 taper samples, and lengths under 10
    // give none.
    taper.resize(np2 >= 10 ? np2 / 10 : 0);
    cosine_taper(taper.size(), taper.data());
}

std::size_t SpectrumPlan::length_for(float window_s, float dt) {
    return fft::good_length(saturating_count((2.0f * window_s) / dt));
}

std::size_t SpectrumPlan::length_for_arrival(float window_s, float dt, std::int32_t start_sample, std::size_t ndata) {
    // Record samples from the arrival to the end, the arrival's own sample included.
    const std::int64_t landing = static_cast<std::int64_t>(ndata) - std::max<std::int64_t>(start_sample, 1) + 1;
    // Twice the samples left, and at least 2 even when the arrival falls past the record's end.
    const std::uint64_t room = 2 * static_cast<std::uint64_t>(std::max<std::int64_t>(landing, 1));
    return std::min<std::size_t>(length_for(window_s, dt), fft::good_length(room));
}

PlanCache::PlanCache(float dt, float q_exponent, float window_eps, float window_eta)
    : dt_(dt), q_exponent_(q_exponent), window_eps_(window_eps), window_eta_(window_eta) {}

const SpectrumPlan& PlanCache::for_length(std::size_t np2) {
    auto found = plans_.find(np2);
    if (found == plans_.end()) {
        // Builds the plan in place on the first request for this length; the constructor stops
        // with fatal on an odd length or one below 2.
        found = plans_.try_emplace(np2, np2, dt_, q_exponent_, window_eps_, window_eta_).first;
    }
    return found->second;
}

}  // namespace corvane::stoc
