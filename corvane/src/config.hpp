#pragma once
// Configuration records: plain values filled by the Python layer, copied freely and never
// validated here. Three small pieces of logic belong to them: decoding a path-duration
// model code, classifying a ray code and the depth taper of the rupture velocity.
#include <cstdint>
#include <optional>
#include <vector>

namespace corvane {

struct RuptureVelocity {
    float frac;     // fraction of the shear velocity of the subfault's layer
    float shallow;  // multiplier of that fraction in the shallow zone
    float deep;     // multiplier in the deep zone
    float rv_sig1;  // sigma of the log-normal perturbation; <= 0 switches it off
};

struct SourceParameters {
    float czero;   // constant of the subfault corner-frequency relation
    float calpha;  // raises the corner frequency of reverse slip on shallow-dipping faults
    RuptureVelocity rupture_velocity;
};

enum class RayKind { StraightRay = 0, Upgoing = 1, Downgoing = 2 };

struct RayType {
    std::int32_t code;  // 0 straight ray, odd up-going, even down to the Moho first

    RayKind kind() const;
};

struct PathDurationModel {
    enum Value { Reference2010 = 0, Wus = 1, Ena = 2, Bt2014Wus = 3, Bt2015Ena = 4 };
    Value value;

    // Translates a caller's model code (0 and below, 1, 2, 11, 12); absent when unknown.
    static std::optional<PathDurationModel> from_deck(std::int32_t code);
    bool operator==(const PathDurationModel&) const = default;
};

struct PathParameters {
    std::vector<RayType> rayset;
    PathDurationModel path_duration;
};

struct SiteParameters {
    float f_max_hz;
};

struct RecordParameters {
    float duration_s;
    float dt_s;
};

struct HfConfig {
    SourceParameters source;
    PathParameters path;
    SiteParameters site;
    RecordParameters record;
};

// The rupture velocity tapers from the shallow factor between 5 and 8 km, and into the deep
// factor over 5 km from the deepest hypocentre, or from 15 km if that is shallower.
inline constexpr float kShallowTaperTopKm = 5.0f;
inline constexpr float kShallowTaperBaseKm = 8.0f;
inline constexpr float kDeepTaperMinTopKm = 15.0f;
inline constexpr float kDeepTaperThicknessKm = 5.0f;

// A subfault's time window lasts this many times the sum of its path and source durations.
inline constexpr float kWindowDurationFactor = 2.12f;

// Rupture velocity as a fraction of the local shear velocity, tapered near the surface
// and below the deepest hypocentre. Depths in km below the top of the velocity model.
struct RuptureVelocityTaper {
    float frac;
    float shallow_factor;
    float deep_factor;
    float shallow_top_km;
    float shallow_base_km;
    float deep_top_km;
    float deep_base_km;

    float factor(float depth_km) const;
    // The taper of a slip model whose deepest hypocentre lies at `deepest_hypocentre_km` (NaN:
    // none known).
    static RuptureVelocityTaper for_hypocentre(float frac, float shallow_factor, float deep_factor,
                                               float deepest_hypocentre_km);
};

}  // namespace corvane
