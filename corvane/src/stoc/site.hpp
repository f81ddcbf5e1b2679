#pragma once
// Quarter-wavelength site amplification: at each frequency the shear impedance is averaged,
// weighted by travel time, over the depth a shear wave crosses in a quarter period from the
// top of layer 1; the amplification is sqrt(Z_source / Z_average).
#include <cstddef>
#include <span>

#include "fft.hpp"
#include "state.hpp"

namespace corvane::site {

// factors[i] = ln of the amplification at the table frequency exp(table_log_frequency[i]),
// for a source in layer source_layer of vmod.
void site_amplification_factors(std::span<const Layer> vmod, std::size_t source_layer,
                                std::span<const float> table_log_frequency, std::span<float> factors);

// Interpolates the factors, linearly in log frequency and log amplification, onto the bins
// of a transform (gain: fold_count entries, the amplification itself).
void site_gain_curve(std::span<const float> log_frequency_hz, std::span<const float> table_log_frequency,
                     std::span<const float> factors, std::span<float> gain);

// Multiplies the positive half and Nyquist of a Hermitian spectrum by the gain and mirrors
// the result onto the negative half.
void apply_site_amplification(std::span<fft::Complex> spectrum, std::span<const float> gain);

}  // namespace corvane::site
