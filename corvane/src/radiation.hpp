#pragma once
// Double-couple shear radiation patterns, and the per-bin radiation factors of the three
// components: a conical average over perturbed angles, signed by the theoretical pattern
// on the horizontals, blended from the theoretical value at the lowest frequencies on the
// vertical.
#include <cstddef>
#include <span>

#include "rng/draws.hpp"

namespace corvane::radiation {

struct RadiationAngles {
    float strike_rad;
    float dip_rad;
    float rake_rad;
    float azimuth_rad;  // source to station
    float takeoff_rad;  // of the ray at the source
};

// Sines and cosines of the angles; az is the azimuth measured from strike.
struct AngleTerms {
    float sin_rake, cos_rake, sin_dip, cos_dip, sin_takeoff, cos_takeoff, sin_az, cos_az;
    static AngleTerms of(const RadiationAngles& angles);
};

struct ShearRadiation {
    float sh;
    float sv;
};

float sh_from(const AngleTerms& t);
float sv_from(const AngleTerms& t);
ShearRadiation radiation_pattern(const RadiationAngles& angles);
float sv_radiation(const RadiationAngles& angles);

// The vector width (floats) the conical averages run at: 16 with AVX-512, 8 with AVX, else 4.
// Every width gives the same bits.
std::size_t simd_width();
// For tests: run at `width` (4, 8 or 16 where the processor has it; 0 for the widest) and
// return the previous setting. Affects every thread.
std::size_t force_simd_width(std::size_t width);

// component_rad is -pi/2 for the 090 component and 0 for the 000 component. Draws
// 5 * sample_count uniforms from rng; radiation has one entry per bin of frequency_hz.
void horizontal_radiation_spectrum(rng::DrawSource& rng, const RadiationAngles& angles,
                                   std::span<const float> frequency_hz, float component_rad, std::size_t sample_count,
                                   std::span<float> radiation);

// Uses the station's pre-drawn uniforms; draws nothing.
void vertical_radiation_spectrum(const RadiationAngles& angles, std::span<const float> frequency_hz,
                                 std::span<const float> uniform_a, std::span<const float> uniform_b,
                                 std::size_t sample_count, std::span<float> radiation);

}  // namespace corvane::radiation
