/*
 * Evaluates double-couple SH and SV radiation from the sines and cosines of rake, dip, take-off
 * and azimuth from strike, and fills per-bin radiation factors with them. AngleTerms::of gathers
 * the eight terms that sh_from and sv_from combine. The two spectrum functions build the same
 * terms for many perturbed angles, taking sines and cosines four lanes at a time through sincos4
 * and acos4. Horizontal factors are one conical rms value signed by the theoretical projection.
 * Vertical factors move linearly from the theoretical value to a conical mean between 1 and 10
 * mHz.
 */
#include "radiation.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <string>

#include "constants.hpp"
#include "fatal.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#include <sleef.h>
#endif

namespace corvane::radiation {

namespace {

// The conical averages evaluate thousands of patterns per ray; their sines and cosines are
// taken four at a time. On x86-64 these are SLEEF's 1-ulp SSE2 routines: the same
// instructions, hence the same bits, on every x86-64 processor. Elsewhere, the C library.
constexpr std::size_t kLanes = 4;

// Reads and writes exactly kLanes floats at each pointer with unaligned loads and stores, so
// callers pass whole arrays of four even when fewer lanes are in use.
void sincos4(const float* x, float* sin_x, float* cos_x) {
#if defined(__SSE2__)
    const Sleef___m128_2 r = Sleef_sincosf4_u10sse2(_mm_loadu_ps(x));
    _mm_storeu_ps(sin_x, r.x);
    _mm_storeu_ps(cos_x, r.y);
#else
    for (std::size_t k = 0; k < kLanes; ++k) {
        sin_x[k] = std::sin(x[k]);
        cos_x[k] = std::cos(x[k]);
    }
#endif
}

void acos4(const float* x, float* acos_x) {
#if defined(__SSE2__)
    _mm_storeu_ps(acos_x, Sleef_acosf4_u10sse2(_mm_loadu_ps(x)));
#else
    for (std::size_t k = 0; k < kLanes; ++k) acos_x[k] = std::acos(x[k]);
#endif
}

// 40 degrees in radians (2 pi / 9), the half-width of the vertical cone.
constexpr float kFortyDegrees = 0.6981317f;

// Blend of the vertical factor: theoretical up to 1 mHz, conical above 10 mHz.
constexpr float kTheoreticalBelowHz = 0.001f;
constexpr float kConicalAboveHz = 0.01f;
// Equals kConicalAboveHz - kTheoreticalBelowHz, so the ramp reaches the conical value exactly at
// 10 mHz.
constexpr float kBlendWidthHz = 0.009f;

// Only the two counts are compared; on a mismatch fatal is called with both of them.
void require_same_length(std::size_t radiation, std::size_t frequencies) {
    if (radiation != frequencies) {
        fatal("the radiation run has " + std::to_string(radiation) + " bins but the frequency axis " +
              std::to_string(frequencies));
    }
}

// Uniforms are fetched in blocks so that the draw source picks its kind once per block.
constexpr std::size_t kPatternsPerBlock = 200;

}  // namespace

AngleTerms AngleTerms::of(const RadiationAngles& angles) {
    const float az = angles.azimuth_rad - angles.strike_rad;
    return AngleTerms{std::sin(angles.rake_rad),    std::cos(angles.rake_rad), std::sin(angles.dip_rad),
                      std::cos(angles.dip_rad),     std::sin(angles.takeoff_rad), std::cos(angles.takeoff_rad),
                      std::sin(az),                 std::cos(az)};
}

// c2d and c2p are cos 2dip and cos 2az by the double-angle rule, and 2 sp cp is sin 2az; the
// parentheses fix the order of float roundings.
float sh_from(const AngleTerms& t) {
    const float sr = t.sin_rake, cr = t.cos_rake, sd = t.sin_dip, cd = t.cos_dip;
    const float si = t.sin_takeoff, ci = t.cos_takeoff, sp = t.sin_az, cp = t.cos_az;
    const float c2d = cd * cd - sd * sd;
    const float c2p = cp * cp - sp * sp;
    return ((c2p * (cr * sd * si) + ci * (cd * cr) * sp) + ci * (c2d * sr) * cp) -
           2.0f * (si * (sd * sr * cd)) * sp * cp;
}

// As in sh_from, double angles come from products: c2d = cos 2dip, c2i = cos 2takeoff, 2 si ci =
// sin 2takeoff and 2 sp cp = sin 2az.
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

void horizontal_radiation_spectrum(rng::DrawSource& rng, const RadiationAngles& angles,
                                   std::span<const float> frequency_hz, float component_rad,
                                   std::size_t sample_count, std::span<float> radiation) {
    // frequency_hz is used only for its length here: every bin gets the same value.
    require_same_length(radiation.size(), frequency_hz.size());

    // The theoretical projection on the component decides the sign only.
    const ShearRadiation theory = radiation_pattern(angles);
    const float d0 = component_rad - angles.azimuth_rad;
    const float p0 = theory.sh * std::sin(d0) + theory.sv * std::cos(d0);
    // A projection of exactly zero counts as positive.
    const float polarity = p0 < 0.0f ? -1.0f : 1.0f;

    // The magnitude is the rms projection over a cone of angles, each perturbed by up to
    // 45 degrees either way, standing for the scatter of real faults and paths.
    std::array<float, 5 * kPatternsPerBlock> uniforms;
    float sum_of_squares = 0.0f;
    for (std::size_t done = 0; done < sample_count;) {
        // Example: sample_count 450 gives blocks of 200, 200 and 50 patterns, each drawing 5
        // uniforms per pattern.
        const std::size_t block = std::min(kPatternsPerBlock, sample_count - done);
        rng.fill_uniform(std::span<float>(uniforms.data(), 5 * block));
        for (std::size_t n = 0; n < block; n += kLanes) {
            // The last group of a block of 50 holds 2 lanes, since 50 = 12 * 4 + 2.
            const std::size_t lanes = std::min(kLanes, block - n);
            // Unused lanes of the last group carry zeros and are not summed.
            float rake[kLanes] = {}, dip[kLanes] = {}, takeoff[kLanes] = {}, az[kLanes] = {}, d[kLanes] = {};
            for (std::size_t k = 0; k < lanes; ++k) {
                const float* u = &uniforms[5 * (n + k)];
                // Each pattern uses five consecutive uniforms in the order take-off, azimuth,
                // strike, dip, rake; (0.5 - u) * pi/2 runs from plus pi/4 at u = 0 to minus pi/4
                // at u = 1.
                const float takeoff_rad = angles.takeoff_rad + (0.5f - u[0]) * kHalfPi;
                const float azimuth_rad = angles.azimuth_rad + (0.5f - u[1]) * kHalfPi;
                const float strike_rad = angles.strike_rad + (0.5f - u[2]) * kHalfPi;
                dip[k] = angles.dip_rad + (0.5f - u[3]) * kHalfPi;
                rake[k] = angles.rake_rad + (0.5f - u[4]) * kHalfPi;
                takeoff[k] = takeoff_rad;
                // az is measured from the perturbed strike, and d runs from the perturbed azimuth
                // to the component.
                az[k] = azimuth_rad - strike_rad;
                d[k] = component_rad - azimuth_rad;
            }
            float sr[kLanes], cr[kLanes], sd[kLanes], cd[kLanes], si[kLanes], ci[kLanes], sp[kLanes], cp[kLanes];
            float s_d[kLanes], c_d[kLanes];
            sincos4(rake, sr, cr);
            sincos4(dip, sd, cd);
            sincos4(takeoff, si, ci);
            sincos4(az, sp, cp);
            sincos4(d, s_d, c_d);
            for (std::size_t k = 0; k < lanes; ++k) {
                const AngleTerms t{sr[k], cr[k], sd[k], cd[k], si[k], ci[k], sp[k], cp[k]};
                const float p = sh_from(t) * s_d[k] + sv_from(t) * c_d[k];
                // Squares are added one pattern at a time in draw order, so the sum does not
                // depend on how lanes are grouped.
                sum_of_squares = sum_of_squares + p * p;
            }
        }
        done += block;
    }
    // Root mean square over all sample_count patterns; its sign comes only from polarity.
    const float conical_gain = std::sqrt(sum_of_squares / static_cast<float>(sample_count));
    std::fill(radiation.begin(), radiation.end(), conical_gain * polarity);
}

void vertical_radiation_spectrum(const RadiationAngles& angles, std::span<const float> frequency_hz,
                                 std::span<const float> uniform_a, std::span<const float> uniform_b,
                                 std::size_t sample_count, std::span<float> radiation) {
    require_same_length(radiation.size(), frequency_hz.size());
    // Only uniform_a is checked here; a shorter uniform_b limits how many patterns enter the sum
    // below.
    if (uniform_a.size() < sample_count) {
        fatal("the vertical pattern needs " + std::to_string(sample_count) + " uniforms but has " +
              std::to_string(uniform_a.size()));
    }

    // Signed, unlike the conical mean, so the low-frequency bins keep the pattern's polarity.
    const float theoretical_gain = sv_radiation(angles) * std::sin(angles.takeoff_rad);

    // Up-going rays within 40 degrees of the actual take-off, uniform in its cosine, at any
    // azimuth: the mean |SV sin i| over that cone.
    const float takeoff_min_rad = std::fmax(angles.takeoff_rad - kFortyDegrees, kHalfPi);
    // Clamped to the up-going range [pi/2, pi]; for a take-off of 2.0 rad the cone spans about
    // 1.302 to 2.698 rad.
    const float takeoff_max_rad = std::fmin(angles.takeoff_rad + kFortyDegrees, kPi);
    const float cos_min = std::cos(takeoff_min_rad);
    const float cos_max = std::cos(takeoff_max_rad);

    // Rake and dip are fixed over the cone.
    AngleTerms t{};
    t.sin_rake = std::sin(angles.rake_rad);
    t.cos_rake = std::cos(angles.rake_rad);
    t.sin_dip = std::sin(angles.dip_rad);
    t.cos_dip = std::cos(angles.dip_rad);
    const std::size_t count = std::min(sample_count, uniform_b.size());
    float sum_of_magnitudes = 0.0f;
    for (std::size_t i = 0; i < count; i += kLanes) {
        const std::size_t lanes = std::min(kLanes, count - i);
        // cosine and az start at zero so unused lanes hand finite values to acos4 and sincos4;
        // takeoff needs no start value since acos4 writes all four lanes.
        float cosine[kLanes] = {}, az[kLanes] = {}, takeoff[kLanes], si[kLanes], ci[kLanes], sp[kLanes], cp[kLanes];
        for (std::size_t k = 0; k < lanes; ++k) {
            const float ua = uniform_a[i + k];
            // ua = 0 gives cos_min and ua = 1 gives cos_max, so take-offs are uniform in their
            // cosine between the cone limits.
            cosine[k] = ua * cos_max + (1.0f - ua) * cos_min;
            // A uniform azimuth over a full turn, re-expressed as a measure from strike.
            az[k] = uniform_b[i + k] * kTwoPi - angles.strike_rad;
        }
        acos4(cosine, takeoff);
        sincos4(takeoff, si, ci);
        sincos4(az, sp, cp);
        for (std::size_t k = 0; k < lanes; ++k) {
            t.sin_takeoff = si[k];
            t.cos_takeoff = ci[k];
            t.sin_az = sp[k];
            t.cos_az = cp[k];
            sum_of_magnitudes = sum_of_magnitudes + std::fabs(sv_from(t) * t.sin_takeoff);
        }
    }
    const float conical_gain = (sum_of_magnitudes / static_cast<float>(sample_count)) * 0.5f;

    const float rise = conical_gain - theoretical_gain;
    // Example: at 5.5 mHz the factor is theoretical_gain + 0.0045 * rise / 0.009, halfway between
    // the two gains; 1 mHz itself takes the theoretical branch.
    for (std::size_t j = 0; j < radiation.size(); ++j) {
        const float f = frequency_hz[j];
        if (f <= kTheoreticalBelowHz) {
            radiation[j] = theoretical_gain;
        } else if (f > kConicalAboveHz) {
            radiation[j] = conical_gain;
        } else {
            radiation[j] = ((f - kTheoreticalBelowHz) * rise) / kBlendWidthHz + theoretical_gain;
        }
    }
}

}  // namespace corvane::radiation
