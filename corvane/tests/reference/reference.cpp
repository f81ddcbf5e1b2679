/*
 * Computes test references for one component's radiation factors and for the return of one
 * spectrum to the time domain. The horizontal factor draws five uniforms per sample, projects them
 * through the horizontal cone kernel block by block, and fills every bin with their root mean
 * square, signed by the theoretical pattern. The vertical factor runs the vertical cone kernel
 * over uniforms the caller supplies, halves their mean magnitude, and blends it with the
 * theoretical SV value across frequency. radiate_and_invert_bins multiplies each bin by the
 * optional gain and radiation factor, inverts the spectrum, then scales and tapers the time
 * series.
 */
#include "reference/reference.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "constants.hpp"
#include "fatal.hpp"
#include "simd/radiation_kernels.hpp"
#include "stoc/synthesis.hpp"

namespace corvane::reference {

namespace {

// The noise is normalised so that the inverse transform of np2 samples is scaled by
// 1 / (np2 x this).
constexpr float kInverseTransformScale = 0.4473f;
// The vertical cone spans take-offs within 40 degrees of the ray's, up-going only.
constexpr float kFortyDegrees = 0.6981317f;

// Both radiation functions write one factor per frequency bin, and fail through fatal when the two
// lengths differ.
void require_same_length(std::size_t radiation, std::size_t frequencies) {
    if (radiation != frequencies) {
        fatal("the radiation run has " + std::to_string(radiation) + " bins but the frequency axis " +
              std::to_string(frequencies));
    }
}

}  // namespace

void horizontal_radiation_spectrum(rng::DrawSource& rng, const radiation::RadiationAngles& angles,
                                   std::span<const float> frequency_hz, float component_rad, std::size_t sample_count,
                                   std::span<float> radiation) {
    require_same_length(radiation.size(), frequency_hz.size());
    // Each sample uses five consecutive uniforms, which is why the kernel's input pointer advances
    // by 5 * first.
    std::vector<float> uniforms(5 * sample_count), projection(sample_count);
    rng.fill_uniform(uniforms);
    const simd::RadiationKernels kernels = simd::radiation_kernels();
    const simd::HorizontalCone cone{angles.strike_rad,  angles.dip_rad,     angles.rake_rad,
                                    angles.azimuth_rad, angles.takeoff_rad, component_rad};
    // The last block takes whatever remains, so sample_count need not be a multiple of kBlock.
    for (std::size_t first = 0; first < sample_count; first += simd::kBlock) {
        const std::size_t n = std::min(simd::kBlock, sample_count - first);
        kernels.horizontal(cone, uniforms.data() + 5 * first, n, projection.data() + first);
    }
    // The sum runs in float, in sample order, and that order fixes its rounding.
    float sum_of_squares = 0.0f;
    for (const float p : projection) sum_of_squares = sum_of_squares + p * p;
    // Signed by the theoretical pattern's projection on the component.
    const radiation::ShearRadiation theory = radiation::radiation_pattern(angles);
    const float d0 = component_rad - angles.azimuth_rad;
    // The polarity is −1 only when the projection is strictly negative. A projection of exactly
    // zero keeps +1.
    const float polarity = theory.sh * std::sin(d0) + theory.sv * std::cos(d0) < 0.0f ? -1.0f : 1.0f;
    // The gain is the root mean square of the projections.
    const float gain = std::sqrt(sum_of_squares / static_cast<float>(sample_count));
    // The frequencies serve only for the length check, so every bin gets the same value.
    std::fill(radiation.begin(), radiation.end(), gain * polarity);
}

void vertical_radiation_spectrum(const radiation::RadiationAngles& angles, std::span<const float> frequency_hz,
                                 std::span<const float> uniform_a, std::span<const float> uniform_b,
                                 std::size_t sample_count, std::span<float> radiation) {
    require_same_length(radiation.size(), frequency_hz.size());
    if (uniform_a.size() < sample_count) {
        fatal("the vertical pattern needs " + std::to_string(sample_count) + " uniforms but has " +
              std::to_string(uniform_a.size()));
    }
    // Only the first count samples are computed, but the mean below still divides by sample_count,
    // so any missing samples count as zero.
    const std::size_t count = std::min(sample_count, uniform_b.size());
    // The cone spans takeoff ± 40° within [π/2, π]. For example, a takeoff of 2.0 rad gives the
    // limits 1.5708 and 2.698 rad.
    const float takeoff_min_rad = std::fmax(angles.takeoff_rad - kFortyDegrees, kHalfPi);
    const float takeoff_max_rad = std::fmin(angles.takeoff_rad + kFortyDegrees, kPi);
    // The limit cosines and the rake and dip sines and cosines are computed once here, rather than
    // once per sample.
    const simd::VerticalCone cone{std::cos(takeoff_min_rad), std::cos(takeoff_max_rad), angles.strike_rad,
                                  std::sin(angles.rake_rad), std::cos(angles.rake_rad), std::sin(angles.dip_rad),
                                  std::cos(angles.dip_rad)};
    std::vector<float> magnitude(count);
    const simd::RadiationKernels kernels = simd::radiation_kernels();
    for (std::size_t first = 0; first < count; first += simd::kBlock) {
        const std::size_t n = std::min(simd::kBlock, count - first);
        kernels.vertical(cone, uniform_a.data() + first, uniform_b.data() + first, n, magnitude.data() + first);
    }
    float sum_of_magnitudes = 0.0f;
    for (const float m : magnitude) sum_of_magnitudes = sum_of_magnitudes + m;
    // Theoretical up to 1 mHz, the cone's mean above 10 mHz, linear between.
    const float theoretical = radiation::sv_radiation(angles) * std::sin(angles.takeoff_rad);
    const float conical = (sum_of_magnitudes / static_cast<float>(sample_count)) * 0.5f;
    // For f = 0.0055 Hz, (0.0055 − 0.001) / 0.009 = 0.5, so the factor lies halfway between the
    // theoretical and the conical values.
    for (std::size_t j = 0; j < radiation.size(); ++j) {
        const float f = frequency_hz[j];
        if (f <= 0.001f) {
            radiation[j] = theoretical;
        } else if (f > 0.01f) {
            radiation[j] = conical;
        } else {
            radiation[j] = ((f - 0.001f) * (conical - theoretical)) / 0.009f + theoretical;
        }
    }
}

void radiate_and_invert_bins(std::span<fft::Complex> bins, std::span<const float> site_gain,
                             std::span<const float> radiation, const stoc::SpectrumPlan& plan,
                             std::span<float> time_series) {
    const std::size_t fold = plan.fold_count;
    // Both factors may be empty; any other size mismatch against fold, or a time series not np2
    // long, fails through fatal.
    if (bins.size() != fold || time_series.size() != plan.np2 || (!site_gain.empty() && site_gain.size() != fold) ||
        (!radiation.empty() && radiation.size() != fold)) {
        fatal("a spectrum of " + std::to_string(plan.np2) + " samples needs " + std::to_string(fold) +
              " bins, gains and radiation factors, got " + std::to_string(bins.size()) + ", " +
              std::to_string(site_gain.size()) + " and " + std::to_string(radiation.size()) + " for " +
              std::to_string(time_series.size()) + " samples");
    }
    // The gain and the pattern are real and even in frequency: the spectrum stays Hermitian.
    for (std::size_t k = 0; k < fold; ++k) {
        // The gain is applied first and the radiation factor second, each scaling both parts of
        // the bin, so every step rounds on its own.
        if (!site_gain.empty()) bins[k] = fft::Complex(bins[k].real() * site_gain[k], bins[k].imag() * site_gain[k]);
        if (!radiation.empty()) bins[k] = fft::Complex(bins[k].real() * radiation[k], bins[k].imag() * radiation[k]);
    }
    stoc::invert_bins(bins, plan, time_series);
    // The inverse transform's scale, and a cosine taper over the last tenth down to 0 on the
    // last sample.
    const float scale = 1.0f / (static_cast<float>(plan.np2) * kInverseTransformScale);
    // The samples before the taper are only scaled. The tapered tail is scaled first and then
    // multiplied by its taper weight, an order that fixes the rounding.
    const std::size_t body = plan.np2 - plan.taper.size();
    for (std::size_t k = 0; k < body; ++k) time_series[k] = time_series[k] * scale;
    for (std::size_t j = 0; j < plan.taper.size(); ++j)
        time_series[body + j] = (time_series[body + j] * scale) * plan.taper[j];
}

}  // namespace corvane::reference
