#pragma once
// Physics that a run may switch on beyond the stochastic ray method: geometric spreading by a
// piecewise power law of distance in place of 1/R, and the strength of the Moho reflection from
// the plane-wave reflection coefficients of the interface. Both scale a ray's whole spectrum by
// one factor per component, so they act on a ray's contribution where it is added to the record;
// a run without options never reaches this code.
#include <algorithm>
#include <array>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "state.hpp"

namespace corvane::sim {

// G(R) = R^-b0 up to the first hinge, then continuous with exponent b1 up to the second, and so
// on: exponents holds one more entry than hinge_km. Distances in km, G(1 km) = 1. An empty law is
// the method's own 1/R.
struct SpreadingLaw {
    std::vector<double> hinge_km;  // increasing, positive
    std::vector<double> exponent;  // b0, b1, ...: the decay exponents (1.3 means R^-1.3)

    bool empty() const { return exponent.empty(); }
    // G(R) R: the factor that turns the method's 1/R into G(R).
    double relative_to_inverse(double distance_km) const;
};

struct PhysicsOptions {
    SpreadingLaw spreading;
    bool reflection = false;      // the Moho's (and the free surface's) reflection coefficients
    bool p_waves = false;         // a P arrival for every traced ray, on the vertical and the radial
    float p_corner_ratio = 1.5f;  // P corner frequency over S corner frequency
    // Each subfault's window carries its own source duration 1/fc, not the whole event's
    // (1/fc) sqrt(moment_scale), and the path duration times path_duration_scale.
    bool subfault_duration = false;
    float path_duration_scale = 1.0f;

    bool changes_windows() const { return subfault_duration || path_duration_scale != 1.0f; }
    bool active() const { return !spreading.empty() || reflection || p_waves || changes_windows(); }
};

// An elastic half-space on one side of a plane interface.
struct Medium {
    double vp_km_s;
    double vs_km_s;
    double density_g_cm3;
};

// Plane-wave displacement reflection coefficients for a wave in `upper` meeting `lower` with ray
// parameter p (s/km), after Aki and Richards (2002), eqs. 5.33 (SH) and 5.39 (S-to-S of P-SV).
// Beyond a critical angle the vertical slownesses are imaginary and the coefficients complex.
std::complex<double> sh_reflection(const Medium& upper, const Medium& lower, double p_s_km);
std::complex<double> sv_reflection(const Medium& upper, const Medium& lower, double p_s_km);
// S-to-S at a free surface (Aki and Richards, eq. 5.27); SH is reflected whole there.
std::complex<double> sv_free_surface_reflection(const Medium& medium, double p_s_km);

// P to P at a solid-solid interface (Aki and Richards, eq. 5.39).
std::complex<double> pp_reflection(const Medium& upper, const Medium& lower, double p_s_km);

// Walks the reflections of the ray just traced, in the order the ray meets them: at_interface(upper,
// lower) where it turned back at the base of its layer (the Moho, the half-space below), and
// at_free_surface(upper) where it turned back at the top of the receiver layer.
template <class AtInterface, class AtFreeSurface>
void for_each_reflection(const RayState& state, std::span<const Layer> vmod, AtInterface at_interface,
                         AtFreeSurface at_free_surface) {
    const std::vector<std::size_t>& layers = state.rays.layer_indices;
    const Coefficients& turns = state.coefficients;
    const std::size_t n = std::min(layers.size(), turns.interactions.size());
    for (std::size_t k = 0; k < n; ++k) {
        if (turns.interactions[k] != Interaction::Reflection) continue;
        const Layer& in = vmod[layers[k]];
        const Medium upper{in.vp_km_s, in.vsh_km_s, in.density_g_cm3};
        if (turns.directions[k] == Direction::Down) {
            if (layers[k] + 1 >= vmod.size()) continue;
            const Layer& below = vmod[layers[k] + 1];
            at_interface(upper, Medium{below.vp_km_s, below.vsh_km_s, below.density_g_cm3});
        } else {
            at_free_surface(upper);
        }
    }
}

// The far-field P radiation pattern of a shear dislocation (Aki and Richards, eq. 4.89), angles
// in radians, takeoff from the downward vertical, azimuth and strike clockwise from north.
double p_radiation(double strike, double dip, double rake, double azimuth, double takeoff);

// The rms of the P pattern over the cone of the method's vertical radiation (takeoff within 40
// degrees of the ray's, kept between 90 and 180 degrees, azimuth over the whole circle), sampled
// with the station's pre-drawn uniforms (no new draws): takeoff with cos i = a cos i_max + (1 - a)
// cos i_min, azimuth 2 pi b. The azimuth terms depend only on the segment's mechanism and the
// station, so they are made once per segment pass; each ray then costs a few products per sample.
struct PCone {
    double a, b, c, d;  // cos rake sin dip, cos rake cos dip, sin rake sin 2 dip, sin rake cos 2 dip
    std::vector<double> sin_2phi, cos_phi, sin_phi;  // of azimuth - strike, per sample
    std::span<const float> uniform_a;

    static PCone of(double strike, double dip, double rake, std::span<const float> uniform_a,
                    std::span<const float> uniform_b, std::size_t sample_count);
    double rms(double takeoff) const;
};

double p_conical_gain(double strike, double dip, double rake, double takeoff, std::span<const float> uniform_a,
                      std::span<const float> uniform_b, std::size_t sample_count);

// A P ray traced through the layers with their P speeds and Qp.
struct PRay {
    double travel_time_s;
    double path_length_km;
    double qbar_s;         // sum over segments of time / Qp
    double p_s_km;         // ray parameter
    double sin_incidence;  // at the receiver, from the vertical
};

PRay trace_p_ray(RayState& state, std::span<const Layer> vmod, float depth_km, float horiz_km, std::int32_t ray_code);

// The stream of a ray's P noise: a SplitMix64 mix of the ray's own seed with a fixed tag, so
// that the streams of the method are not touched.
std::uint64_t p_wave_stream_seed(std::uint64_t ray_seed);

// What the options make of one ray's three components (E090, N000, Vertical).
using ComponentGains = std::array<float, 3>;

// The gains of a ray of length path_length_km: the spreading law's factor and, for the turns the
// ray layout records (state, as the ray tracer left it for this ray; straight_ray: it was not
// traced), the reflection coefficients' magnitudes, SH for the horizontals and SV for the vertical.
ComponentGains ray_gains(const PhysicsOptions& options, const RayState& state, std::span<const Layer> vmod,
                         bool straight_ray, double p_s_km, double path_length_km);

}  // namespace corvane::sim
