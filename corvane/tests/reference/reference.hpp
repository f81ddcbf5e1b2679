#pragma once
// Reference versions of what the station run fuses, kept for the tests only: the radiation
// factors of one component at a time, and the return of one spectrum to the time domain in
// one call. The tests hold the library's fused passes to their bits.
#include <cstddef>
#include <span>

#include "fft.hpp"
#include "stoc/radiation.hpp"
#include "rng/draws.hpp"
#include "stoc/plan.hpp"

namespace corvane::reference {

// component_rad is -pi/2 for the 090 component and 0 for the 000 component. Draws
// 5 * sample_count uniforms from rng; radiation has one entry per bin of frequency_hz.
void horizontal_radiation_spectrum(rng::DrawSource& rng, const radiation::RadiationAngles& angles,
                                   std::span<const float> frequency_hz, float component_rad, std::size_t sample_count,
                                   std::span<float> radiation);

// Uses the station's pre-drawn uniforms (a holds at least sample_count, b may hold fewer);
// draws nothing.
void vertical_radiation_spectrum(const radiation::RadiationAngles& angles, std::span<const float> frequency_hz,
                                 std::span<const float> uniform_a, std::span<const float> uniform_b,
                                 std::size_t sample_count, std::span<float> radiation);

// Bins 0 .. np2/2 of a Hermitian spectrum times the site gain and the radiation factor of each
// bin (either may be empty for a factor of 1), returned to the time domain (np2 samples),
// scaled, and tapered over the last tenth. The bins are overwritten.
void radiate_and_invert_bins(std::span<fft::Complex> bins, std::span<const float> site_gain,
                             std::span<const float> radiation, const stoc::SpectrumPlan& plan,
                             std::span<float> time_series);

}  // namespace corvane::reference
