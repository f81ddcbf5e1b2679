#include "stoc/radiation.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <string>

#include "constants.hpp"
#include "fatal.hpp"
#include "simd/radiation_kernels.hpp"
#include "simd/versions.hpp"

namespace corvane::radiation {

namespace {

constexpr float kFortyDegrees = 0.6981317f;

// Blend of the vertical factor: theoretical up to 1 mHz, conical above 10 mHz.
constexpr float kTheoreticalBelowHz = 0.001f;
constexpr float kConicalAboveHz = 0.01f;
constexpr float kBlendWidthHz = 0.009f;

void require_same_length(std::size_t radiation, std::size_t frequencies) {
    if (radiation != frequencies) {
        fatal("the radiation run has " + std::to_string(radiation) + " bins but the frequency axis " +
              std::to_string(frequencies));
    }
}

// Uniforms are fetched in blocks so that the draw source picks its kind once per block.
constexpr std::size_t kPatternsPerBlock = 200;
static_assert(kPatternsPerBlock <= simd::kBlock);

}  // namespace

AngleTerms AngleTerms::of(const RadiationAngles& angles) {
    const float az = angles.azimuth_rad - angles.strike_rad;
    return AngleTerms{std::sin(angles.rake_rad),
                      std::cos(angles.rake_rad),
                      std::sin(angles.dip_rad),
                      std::cos(angles.dip_rad),
                      std::sin(angles.takeoff_rad),
                      std::cos(angles.takeoff_rad),
                      std::sin(az),
                      std::cos(az)};
}

float sh_from(const AngleTerms& t) {
    const float sr = t.sin_rake, cr = t.cos_rake, sd = t.sin_dip, cd = t.cos_dip;
    const float si = t.sin_takeoff, ci = t.cos_takeoff, sp = t.sin_az, cp = t.cos_az;
    const float c2d = cd * cd - sd * sd;
    const float c2p = cp * cp - sp * sp;
    return ((c2p * (cr * sd * si) + ci * (cd * cr) * sp) + ci * (c2d * sr) * cp) -
           2.0f * (si * (sd * sr * cd)) * sp * cp;
}

float sv_from(const AngleTerms& t) {
    const float sr = t.sin_rake, cr = t.cos_rake, sd = t.sin_dip, cd = t.cos_dip;
    const float si = t.sin_takeoff, ci = t.cos_takeoff, sp = t.sin_az, cp = t.cos_az;
    const float c2d = cd * cd - sd * sd;
    const float c2i = ci * ci - si * si;
    return (2.0f * ((cr * sd * si) * ci) * sp * cp + ((c2d * sr) * c2i * sp - c2i * (cd * cr) * cp)) -
           (sp * sp + 1.0f) * (2.0f * (sd * sr * cd) * si * ci);
}

ShearRadiation radiation_pattern(const RadiationAngles& angles) {
    const AngleTerms t = AngleTerms::of(angles);
    return ShearRadiation{sh_from(t), sv_from(t)};
}

float sv_radiation(const RadiationAngles& angles) { return sv_from(AngleTerms::of(angles)); }

namespace {

// The sign of the theoretical projection of the pattern on the component.
float horizontal_polarity(const RadiationAngles& angles, float component_rad) {
    const ShearRadiation theory = radiation_pattern(angles);
    const float d0 = component_rad - angles.azimuth_rad;
    const float p0 = theory.sh * std::sin(d0) + theory.sv * std::cos(d0);
    return p0 < 0.0f ? -1.0f : 1.0f;
}

// The projections on the component of sample_count patterns over a cone of angles, each
// perturbed by up to 45 degrees either way, standing for the scatter of real faults and
// paths; five uniforms from rng each.
void horizontal_projections(rng::DrawSource& rng, const RadiationAngles& angles, float component_rad,
                            std::size_t sample_count, float* projection) {
    const simd::RadiationKernels k = simd::radiation_kernels();
    const simd::HorizontalCone cone{angles.strike_rad,  angles.dip_rad,     angles.rake_rad,
                                    angles.azimuth_rad, angles.takeoff_rad, component_rad};
    std::array<float, 5 * kPatternsPerBlock> uniforms;
    for (std::size_t done = 0; done < sample_count;) {
        const std::size_t block = std::min(kPatternsPerBlock, sample_count - done);
        rng.fill_uniform(std::span<float>(uniforms.data(), 5 * block));
        k.horizontal(cone, uniforms.data(), block, projection + done);
        done += block;
    }
}

// Up-going rays within 40 degrees of the actual take-off, uniform in its cosine, at any
// azimuth; rake and dip are fixed over the cone.
simd::VerticalCone vertical_cone(const RadiationAngles& angles) {
    const float takeoff_min_rad = std::fmax(angles.takeoff_rad - kFortyDegrees, kHalfPi);
    const float takeoff_max_rad = std::fmin(angles.takeoff_rad + kFortyDegrees, kPi);
    return simd::VerticalCone{std::cos(takeoff_min_rad), std::cos(takeoff_max_rad), angles.strike_rad,
                              std::sin(angles.rake_rad), std::cos(angles.rake_rad), std::sin(angles.dip_rad),
                              std::cos(angles.dip_rad)};
}

// How many of the station's uniforms the vertical cone takes: sample_count, or fewer if b is
// shorter; a must hold sample_count.
std::size_t vertical_count(std::span<const float> uniform_a, std::span<const float> uniform_b,
                           std::size_t sample_count) {
    if (uniform_a.size() < sample_count) {
        fatal("the vertical pattern needs " + std::to_string(sample_count) + " uniforms but has " +
              std::to_string(uniform_a.size()));
    }
    return std::min(sample_count, uniform_b.size());
}

// |SV sin i| of `count` rays of the cone, from the station's uniforms a[k] and b[k].
void vertical_magnitudes(const simd::VerticalCone& cone, const float* uniform_a, const float* uniform_b,
                         std::size_t count, float* magnitude) {
    const simd::RadiationKernels k = simd::radiation_kernels();
    for (std::size_t done = 0; done < count;) {
        const std::size_t block = std::min(kPatternsPerBlock, count - done);
        k.vertical(cone, uniform_a + done, uniform_b + done, block, magnitude + done);
        done += block;
    }
}

// The horizontal factor: the rms projection, signed; the same for every bin.
void fill_horizontal(float sum_of_squares, std::size_t sample_count, float polarity, std::span<float> radiation) {
    const float conical_gain = std::sqrt(sum_of_squares / static_cast<float>(sample_count));
    std::fill(radiation.begin(), radiation.end(), conical_gain * polarity);
}

// The vertical factor: theoretical up to 1 mHz, the cone's mean above 10 mHz, blended between.
// Every bin's three candidates are formed and one is kept, so that the loop runs in vectors.
CORVANE_VERSIONED_BODY void blend_vertical(float theoretical_gain, float conical_gain, const float* frequency_hz,
                                           std::size_t n, float* radiation) {
    const float rise = conical_gain - theoretical_gain;
    for (std::size_t j = 0; j < n; ++j) {
        const float f = frequency_hz[j];
        const float blend = ((f - kTheoreticalBelowHz) * rise) / kBlendWidthHz + theoretical_gain;
        radiation[j] = f <= kTheoreticalBelowHz ? theoretical_gain : (f > kConicalAboveHz ? conical_gain : blend);
    }
}

void fill_vertical(const RadiationAngles& angles, float sum_of_magnitudes, std::size_t sample_count,
                   std::span<const float> frequency_hz, std::span<float> radiation) {
    const float theoretical_gain = sv_radiation(angles) * std::sin(angles.takeoff_rad);
    const float conical_gain = (sum_of_magnitudes / static_cast<float>(sample_count)) * 0.5f;
    simd::EveryLevel<&blend_vertical>::call(theoretical_gain, conical_gain, frequency_hz.data(), radiation.size(),
                                            radiation.data());
}

}  // namespace

void component_radiation(rng::DrawSource& rng, const RadiationAngles& angles, std::span<const float> frequency_hz,
                         const ComponentCones& cones, std::span<float> scratch, std::span<float> east,
                         std::span<float> north, std::span<float> vertical) {
    const std::size_t n = cones.sample_count;
    require_same_length(east.size(), frequency_hz.size());
    require_same_length(north.size(), frequency_hz.size());
    require_same_length(vertical.size(), frequency_hz.size());
    if (scratch.size() < 3 * n) {
        fatal("the radiation of three components needs " + std::to_string(3 * n) + " floats of scratch, got " +
              std::to_string(scratch.size()));
    }
    float* east_projection = scratch.data();
    float* north_projection = east_projection + n;
    float* magnitude = north_projection + n;
    horizontal_projections(rng, angles, cones.east_rad, n, east_projection);
    horizontal_projections(rng, angles, cones.north_rad, n, north_projection);
    const std::size_t count = vertical_count(cones.uniform_a, cones.uniform_b, n);
    vertical_magnitudes(vertical_cone(angles), cones.uniform_a.data(), cones.uniform_b.data(), count, magnitude);

    // Three sums, each in its own order, side by side so that none waits on another.
    float east_sum = 0.0f, north_sum = 0.0f, vertical_sum = 0.0f;
    std::size_t k = 0;
    for (; k < count; ++k) {
        east_sum = east_sum + east_projection[k] * east_projection[k];
        north_sum = north_sum + north_projection[k] * north_projection[k];
        vertical_sum = vertical_sum + magnitude[k];
    }
    for (; k < n; ++k) {
        east_sum = east_sum + east_projection[k] * east_projection[k];
        north_sum = north_sum + north_projection[k] * north_projection[k];
    }
    fill_horizontal(east_sum, n, horizontal_polarity(angles, cones.east_rad), east);
    fill_horizontal(north_sum, n, horizontal_polarity(angles, cones.north_rad), north);
    fill_vertical(angles, vertical_sum, n, frequency_hz, vertical);
}

}  // namespace corvane::radiation
