#pragma once
// The element-wise part of the conical radiation averages (and the exponentials of the
// spectral shape), compiled once for each vector level (simd/level.hpp): scalar in portable
// C, 4 floats with NEON or SSE2, 8 with AVX, 16 with AVX-512. Every build runs SLEEF's
// deterministic 1-ulp routines without fused multiply-adds and the same arithmetic per
// element, so each element, and therefore each average, is the same bits at every level. The
// sums over the samples stay with the caller, in their fixed order.
//
// Only plain types cross this interface: the kernels are compiled with instruction sets the
// rest of the library may not use, so no inline function is shared with them.
#include <cstddef>

namespace corvane::simd {

// Declared here, defined in simd/level.hpp: this header is also compiled with wider instruction
// sets, so it includes no header that defines inline functions (std::vector's among them).
enum class Level : int;

// At most this many patterns per call.
inline constexpr std::size_t kBlock = 208;

struct HorizontalCone {
    float strike_rad, dip_rad, rake_rad, azimuth_rad, takeoff_rad;
    float component_rad;
};

struct VerticalCone {
    float cos_min, cos_max;  // the take-off cosines spanned
    float strike_rad;
    float sin_rake, cos_rake, sin_dip, cos_dip;
};

struct RadiationKernels {
    std::size_t width;
    // projection[k] for k < n of the perturbed pattern drawn from uniforms[5k .. 5k + 4].
    void (*horizontal)(const HorizontalCone& cone, const float* uniforms, std::size_t n, float* projection);
    // magnitude[k] = |SV sin i| of the ray of take-off cosine from uniform_a[k] and azimuth
    // from uniform_b[k], k < n.
    void (*vertical)(const VerticalCone& cone, const float* uniform_a, const float* uniform_b, std::size_t n,
                     float* magnitude);
    // sin and cos of x[k], k < n.
    void (*sincos)(const float* x, std::size_t n, float* sin_x, float* cos_x);
    // exp(x[k]), k < n, within 1 ulp (for the spectral shape).
    void (*exp)(const float* x, std::size_t n, float* exp_x);
};

// The kernels of the level in force.
RadiationKernels radiation_kernels();
// The kernels of a level this processor runs (supported(level)).
RadiationKernels radiation_kernels(Level level);

}  // namespace corvane::simd
