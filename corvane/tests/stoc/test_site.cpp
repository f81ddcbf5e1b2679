/*
 * Checks the site amplification chain. Factors on a fixed log-frequency table are computed from a
 * layered velocity model and a source layer, interpolated onto a plan's frequency axis as a gain
 * curve, and applied to a full complex spectrum. The factors are natural logs of the gain, so
 * uniform impedance gives zero. Expected factors are worked from quarter-period travel times
 * through the layers, the curve is checked against log-log interpolation done here in double, and
 * mismatched lengths or layer indices are checked to be fatal.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "fatal.hpp"
#include "fft.hpp"
#include "stoc/site.hpp"
#include "state.hpp"
#include "stoc/plan.hpp"

namespace {

using corvane::Layer;
using corvane::fft::Complex;

// Twenty frequencies from 0.01 to 70 Hz; their natural logs form the table for every factor call.
const float kTableHz[20] = {0.01f, 0.02f, 0.03f, 0.05f, 0.07f, 0.1f,  0.2f,  0.3f,  0.5f,  0.7f,
                            1.0f,  2.0f,  3.0f,  5.0f,  7.0f,  10.0f, 20.0f, 30.0f, 50.0f, 70.0f};

std::vector<float> table_log_frequency() {
    std::vector<float> table;
    for (float f : kTableHz) {
        table.push_back(std::log(f));
    }
    return table;
}

// Vp is taken as 1.73 times vs; the last two fields are fixed.
Layer layer(double depth_km, double thickness_km, double vs_km_s, double density_g_cm3) {
    return Layer{depth_km, thickness_km, vs_km_s * 1.73, vs_km_s, density_g_cm3, 100.0f, 50.0f};
}

Layer air() { return layer(0.0001, 0.0001, 0.0005000000237487257, 0.0010000000474974513); }

std::vector<float> factors_for(const std::vector<Layer>& vmod, std::size_t source_layer) {
    const std::vector<float> table = table_log_frequency();
    // The -99 prefill makes any entry left unwritten stand out.
    std::vector<float> factors(table.size(), -99.0f);
    corvane::site::site_amplification_factors(vmod, source_layer, table, factors);
    return factors;
}

TEST(SiteFactors, UniformImpedanceGivesNoAmplification) {
    // Layer 0 is the air and the zero-thickness last layer the half-space; the others share vs and
    // density, so a source in any of layers 1 to 3 sees no contrast.
    const std::vector<Layer> homogeneous{air(), layer(2, 2, 3.5, 2.7), layer(5, 3, 3.5, 2.7), layer(5, 0, 3.5, 2.7)};
    for (std::size_t source : {1u, 2u, 3u}) {
        for (float f : factors_for(homogeneous, source)) {
            EXPECT_NEAR(f, 0.0f, 1e-6f) << source;
        }
    }
    // A source in layer 1 averages over layer 1 alone, whatever lies below.
    const std::vector<Layer> layered{air(), layer(0.5, 0.5, 1.2, 2.1), layer(5, 4.5, 3.5, 2.7), layer(5, 0, 4.0, 3.0)};
    // Layer 1 matches itself, so its factors stay zero although layers 2 and 3 are faster and
    // denser.
    for (float f : factors_for(layered, 1)) {
        EXPECT_NEAR(f, 0.0f, 1e-6f);
    }
}

TEST(SiteFactors, SlowSurfaceLayerAmplifiesHighFrequencies) {
    // Layer 1 is 0.1 km at 0.5 km/s, 0.2 s of travel; layer 2 is 10 km at 3.5 km/s, about 2.86 s.
    const std::vector<Layer> vmod{air(), layer(0.1, 0.1, 0.5, 2.0), layer(10.1, 10, 3.5, 2.7),
                                  layer(10.1, 0, 3.7, 2.9)};
    const std::vector<float> deep = factors_for(vmod, 2);
    // Quarter period 0.0036 s at 70 Hz, inside the surface layer (0.2 s of travel time).
    EXPECT_NEAR(deep[19], 1.1230074f, 2e-6f);
    // At 20 Hz the quarter period is 0.0125 s, still inside layer 1, so the factor equals the 70
    // Hz one.
    EXPECT_NEAR(deep[16], 1.1230074f, 2e-6f);  // 20 Hz
    // At 1 Hz the quarter period is 0.25 s: 0.2 s crosses layer 1 and 0.05 s reaches into layer 2.
    EXPECT_NEAR(deep[10], 0.6949494f, 2e-6f);  // 1 Hz: 0.05 s spent in layer 2
    // At 0.01 Hz the quarter period runs on in the source layer, well past its base.
    EXPECT_NEAR(deep[0], 0.0044785f, 2e-6f);
    // Lower frequencies reach deeper, faster layers, so the factors must not decrease along the
    // table.
    for (std::size_t i = 1; i < deep.size(); ++i) {
        EXPECT_GE(deep[i], deep[i - 1]) << i;
    }

    // From the half-space: at 0.1 Hz the quarter period ends in layer 2; at 0.01 Hz the walk
    // reaches the source layer.
    const std::vector<float> deeper = factors_for(vmod, 3);
    // The 2.5 s quarter period at 0.1 Hz spends 0.2 s in layer 1 and 2.3 s in layer 2, short of
    // its 2.86 s.
    EXPECT_NEAR(deeper[5], 0.1095117f, 2e-6f);
    EXPECT_NEAR(deeper[0], 0.0118008f, 2e-6f);
}

TEST(SiteFactors, MismatchedRunsAreFatal) {
    const std::vector<Layer> vmod{air(), layer(2, 2, 3.5, 2.7), layer(2, 0, 3.5, 2.7)};
    const std::vector<float> table = table_log_frequency();
    std::vector<float> factors(19);
    EXPECT_THROW(corvane::site::site_amplification_factors(vmod, 1, table, factors), corvane::Fatal);
    factors.resize(20);
    // Source layer 3 lies past the last layer, index 2.
    EXPECT_THROW(corvane::site::site_amplification_factors(vmod, 3, table, factors), corvane::Fatal);
    const std::vector<Layer> only_air{air()};
    EXPECT_THROW(corvane::site::site_amplification_factors(only_air, 0, table, factors), corvane::Fatal);
}

std::vector<float> varied_factors() {
    std::vector<float> factors;
    for (int i = 0; i < 20; ++i) {
        // Factors that rise and fall, so interpolation errors cannot hide behind a monotone curve.
        factors.push_back(0.3f * std::sin(static_cast<float>(i)) + 0.02f * static_cast<float>(i));
    }
    return factors;
}

TEST(SiteGain, InterpolatesInLogLogAndHoldsTheEnds) {
    const std::vector<float> table = table_log_frequency();
    const std::vector<float> factors = varied_factors();
    // df = 0.0061 Hz (bin 1 below the table), Nyquist 100 Hz (bins above it).
    const corvane::stoc::SpectrumPlan plan(32768, 0.005f, 0.5f, 0.2f, 0.05f);
    // A gain is the exponential of a factor and so positive; -1 marks an unwritten bin.
    std::vector<float> gain(plan.fold_count, -1.0f);
    corvane::site::site_gain_curve(plan.log_frequency_hz, table, factors, gain);

    // Bin 0, at a log frequency of minus infinity, takes the first factor, and the Nyquist bin the
    // last.
    EXPECT_EQ(gain[0], std::exp(factors[0]));
    EXPECT_EQ(gain.back(), std::exp(factors[19]));
    std::size_t below = 0, above = 0, between = 0;
    for (std::size_t i = 1; i + 1 < gain.size(); ++i) {
        const float f = plan.frequency_hz[i];
        const float x = plan.log_frequency_hz[i];
        // The lowest table frequency falls in the lower hold, the highest does not fall in the
        // upper one; with lower_bound, a bin exactly at a table frequency interpolates with t = 1.
        if (x <= table[0]) {
            EXPECT_EQ(gain[i], std::exp(factors[0])) << i;
            ++below;
        } else if (x > table[19]) {
            EXPECT_EQ(gain[i], std::exp(factors[19])) << i;
            ++above;
        } else {
            const std::size_t hi = std::lower_bound(table.begin(), table.end(), x) - table.begin();
            const double t =
                (static_cast<double>(x) - table[hi - 1]) / (static_cast<double>(table[hi]) - table[hi - 1]);
            // Linear in log frequency on the log factors, then exponentiated: a straight line of
            // log gain against log frequency.
            const double expected = std::exp(factors[hi - 1] + t * (factors[hi] - factors[hi - 1]));
            EXPECT_NEAR(gain[i], expected, 2e-6 * expected) << i << " at " << f << " Hz";
            ++between;
        }
    }
    // df = 1 / (32768 * 0.005) = 0.0061 Hz leaves only bin 1 at or below 0.01 Hz; bins above 70 Hz
    // run from about 11469 to 16383, and the rest lie between.
    EXPECT_EQ(below, 1u);
    EXPECT_GT(above, 1000u);
    EXPECT_GT(between, 10000u);
}

TEST(SiteGain, NyquistTakesTheLastFactorEvenBelowTheTableEnd) {
    const std::vector<float> table = table_log_frequency();
    const std::vector<float> factors = varied_factors();
    const corvane::stoc::SpectrumPlan plan(1024, 0.02f, 0.5f, 0.2f, 0.05f);  // Nyquist 25 Hz
    std::vector<float> gain(plan.fold_count);
    corvane::site::site_gain_curve(plan.log_frequency_hz, table, factors, gain);
    // 25 Hz lies between the table's 20 and 30 Hz, yet the Nyquist bin takes the last factor.
    EXPECT_EQ(gain[512], std::exp(factors[19]));
    EXPECT_LT(std::abs(gain[511] - gain[510]), 0.01f);  // the bin below follows the curve
    EXPECT_GT(std::abs(gain[512] - gain[511]), 0.1f);
}

TEST(SiteGain, ConstantFactorsGiveAConstantGain) {
    const std::vector<float> table = table_log_frequency();
    const std::vector<float> zeros(20, 0.0f);
    const corvane::stoc::SpectrumPlan plan(2048, 0.01f, 0.5f, 0.2f, 0.05f);
    std::vector<float> gain(plan.fold_count);
    // Zero log factors give exp(0) = 1 exactly in every bin, ends included.
    corvane::site::site_gain_curve(plan.log_frequency_hz, table, zeros, gain);
    for (float g : gain) {
        EXPECT_EQ(g, 1.0f);
    }
}

TEST(ApplySite, ScalesThePositiveHalfAndMirrorsIt) {
    std::vector<Complex> spectrum;
    for (int k = 0; k < 8; ++k) {
        spectrum.emplace_back(1.0f + k, 0.5f - k);
    }
    // Five gains for an 8-point transform: bins 0 to 3 and the Nyquist bin 4.
    const std::vector<float> gain{2.0f, 3.0f, 0.5f, -1.0f, 4.0f};
    corvane::site::apply_site_amplification(spectrum, gain);
    // Bin k takes gain[k]: bin 1, (2, -0.5) times 3, gives (6, -1.5).
    EXPECT_EQ(spectrum[0], Complex(2.0f, 1.0f));
    EXPECT_EQ(spectrum[1], Complex(6.0f, -1.5f));
    EXPECT_EQ(spectrum[2], Complex(1.5f, -0.75f));
    EXPECT_EQ(spectrum[3], Complex(-4.0f, 2.5f));
    EXPECT_EQ(spectrum[4], Complex(20.0f, -14.0f));  // Nyquist keeps its own value
    // Bins 5 to 7 are overwritten with the conjugates of the scaled bins 3 to 1: bin 5, once (6,
    // -4.5), becomes conj(-4, 2.5) = (-4, -2.5).
    EXPECT_EQ(spectrum[5], Complex(-4.0f, -2.5f));
    EXPECT_EQ(spectrum[6], Complex(1.5f, 0.75f));
    EXPECT_EQ(spectrum[7], Complex(6.0f, 1.5f));
}

TEST(ApplySite, GainLengthMustCoverHalfPlusNyquist) {
    std::vector<Complex> spectrum(2048);
    // A 2048-point transform needs 2048 / 2 + 1 = 1025 gains; 1024 is one short.
    const std::vector<float> gain(1024, 1.0f);
    try {
        corvane::site::apply_site_amplification(spectrum, gain);
        FAIL() << "no fatal error";
    } catch (const corvane::Fatal& e) {
        EXPECT_EQ(std::string(e.what()),
                  "a gain curve covers the positive half plus Nyquist, 1025 bins for a 2048-point transform");
    }
}

}  // namespace
