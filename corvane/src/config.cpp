/*
 * Holds the small pieces of logic of the configuration records: classifying a ray code,
 * translating a path-duration model code and the depth taper of the rupture velocity.
 * for_hypocentre fixes the taper's four depth bounds once from the deepest hypocentre, and factor
 * then evaluates the taper at any depth.
 */
#include "config.hpp"

#include <algorithm>
#include <cmath>

namespace corvane {

RayKind RayType::kind() const {
    if (code == 0) return RayKind::StraightRay;
    // The remainder takes the dividend's sign, so negative codes are never up-going.
    if (code % 2 == 1) return RayKind::Upgoing;
    return RayKind::Downgoing;
}

std::optional<PathDurationModel> PathDurationModel::from_deck(std::int32_t code) {
    // Any code at or below zero selects the reference model; a code such as 3 falls to the default
    // and yields no model.
    if (code <= 0) return PathDurationModel{Reference2010};
    switch (code) {
        case 1:
            return PathDurationModel{Wus};
        case 2:
            return PathDurationModel{Ena};
        case 11:
            return PathDurationModel{Bt2014Wus};
        case 12:
            return PathDurationModel{Bt2015Ena};
        default:
            return std::nullopt;
    }
}

RuptureVelocityTaper RuptureVelocityTaper::for_hypocentre(float frac, float shallow_factor, float deep_factor,
                                                          float deepest_hypocentre_km) {
    const float deepest = deepest_hypocentre_km;
    // A NaN or shallow hypocentre keeps the deep ramp at 15 to 20 km; a hypocentre at 18 km moves
    // it to 18 to 23 km.
    return RuptureVelocityTaper{
        .frac = frac,
        .shallow_factor = shallow_factor,
        .deep_factor = deep_factor,
        .shallow_top_km = kShallowTaperTopKm,
        .shallow_base_km = kShallowTaperBaseKm,
        .deep_top_km = std::isnan(deepest) ? kDeepTaperMinTopKm : std::max(deepest, kDeepTaperMinTopKm),
        .deep_base_km = deepest > kDeepTaperMinTopKm ? deepest + kDeepTaperThicknessKm
                                                     : kDeepTaperMinTopKm + kDeepTaperThicknessKm};
}

float RuptureVelocityTaper::factor(float depth_km) const {
    float shallow;
    if (depth_km >= shallow_base_km) {
        shallow = frac;
    } else if (depth_km < shallow_top_km || std::isnan(depth_km)) {
        shallow = frac * shallow_factor;
    } else {
        // Linear from shallow_factor at the top to 1 at the base; at 6.5 km with factor 0.7 this
        // gives 0.85 frac.
        shallow = ((depth_km - shallow_top_km) * (1.0f - shallow_factor) / (shallow_base_km - shallow_top_km) +
                   shallow_factor) *
                  frac;
    }
    // The shallow value is used only above deep_top_km, so the deep zone overrides it.
    if (depth_km >= deep_base_km) return frac * deep_factor;
    if (depth_km < deep_top_km || std::isnan(depth_km)) return shallow;
    // Inside the deep ramp the shallow multiplier is taken to be 1.
    return ((depth_km - deep_top_km) * (deep_factor - 1.0f) / (deep_base_km - deep_top_km) + 1.0f) * frac;
}

}  // namespace corvane
