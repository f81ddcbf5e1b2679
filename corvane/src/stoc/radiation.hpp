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

// What the three components' radiation of a ray needs besides its angles: the two horizontal
// directions (-pi/2 for 090, 0 for 000), the cone's sample count and the station's uniforms.
struct ComponentCones {
    float east_rad;
    float north_rad;
    std::size_t sample_count;
    std::span<const float> uniform_a;
    std::span<const float> uniform_b;
};

// The factors of the three components of one ray: for each horizontal (east, then north,
// each drawing 5 * sample_count uniforms from rng) the rms projection of sample_count patterns
// over a cone of perturbed angles, signed by the theoretical pattern and the same in every
// bin; for the vertical the cone's mean |SV sin i| from the station's uniforms (a holds at
// least sample_count, b may hold fewer), blended from the theoretical value below 10 mHz. The
// three sums run side by side. scratch holds at least 3 * sample_count floats.
void component_radiation(rng::DrawSource& rng, const RadiationAngles& angles, std::span<const float> frequency_hz,
                         const ComponentCones& cones, std::span<float> scratch, std::span<float> east,
                         std::span<float> north, std::span<float> vertical);

}  // namespace corvane::radiation
