#pragma once
// Layer records of the velocity model, and the ray records that the ray tracer fills.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace corvane {

// One layer as the caller gives it and as a built velocity model stores it.
struct InputLayer {
    float depth_km;      // depth of the layer's base (of its top for a Moho half-space)
    float thickness_km;  // 0 marks the half-space
    double vp_km_s;
    double vsh_km_s;
    double density_g_cm3;
    float attenuation_p;  // Qp
    float attenuation_s;  // Qs
};

// One layer of the prepared model (air layer on top, half-space last).
struct Layer {
    double depth_km;
    double thickness_km;
    double vp_km_s;
    double vsh_km_s;
    double density_g_cm3;
    float attenuation_p;
    float attenuation_s;

    static Layer from(const InputLayer& in) {
        return Layer{in.depth_km, in.thickness_km, in.vp_km_s, in.vsh_km_s, in.density_g_cm3, in.attenuation_p,
                     in.attenuation_s};
    }
};

}  // namespace corvane
