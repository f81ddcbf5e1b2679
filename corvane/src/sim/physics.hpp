#pragma once
// Physics that a run may switch on beyond the stochastic ray method: geometric spreading by a
// piecewise power law of distance in place of 1/R, and the strength of the Moho reflection from
// the plane-wave reflection coefficients of the interface. Both scale a ray's whole spectrum by
// one factor per component, so they act on a ray's contribution where it is added to the record;
// a run without options never reaches this code.
#include <array>
#include <complex>
#include <cstddef>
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
    bool reflection = false;  // the Moho's (and the free surface's) reflection coefficients

    bool active() const { return !spreading.empty() || reflection; }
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

// What the options make of one ray's three components (E090, N000, Vertical).
using ComponentGains = std::array<float, 3>;

// The gains of a ray of length path_length_km: the spreading law's factor and, for the turns the
// ray layout records (state, as the ray tracer left it for this ray; straight_ray: it was not
// traced), the reflection coefficients' magnitudes, SH for the horizontals and SV for the vertical.
ComponentGains ray_gains(const PhysicsOptions& options, const RayState& state, std::span<const Layer> vmod,
                         bool straight_ray, double p_s_km, double path_length_km);

}  // namespace corvane::sim
