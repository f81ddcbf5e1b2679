#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "sim/physics.hpp"

using namespace corvane::sim;

namespace {
constexpr double kPi = std::numbers::pi;
constexpr double kDeg = kPi / 180.0;
}  // namespace

// Aki and Richards' P pattern reduces, for two mechanisms, to forms that can be written down.
TEST(PhysicsPRadiation, ReducesToTheClosedFormsOfTwoMechanisms) {
    for (double takeoff_deg : {10.0, 60.0, 120.0, 170.0}) {
        for (double phi_deg : {0.0, 30.0, 100.0, 250.0}) {
            const double i = takeoff_deg * kDeg, phi = phi_deg * kDeg, strike = 20.0 * kDeg;
            // Vertical strike slip: sin^2 i sin 2 phi.
            EXPECT_NEAR(p_radiation(strike, 90.0 * kDeg, 0.0, strike + phi, i),
                        std::sin(i) * std::sin(i) * std::sin(2.0 * phi), 1e-12);
            // Thrust on a 45-degree plane: cos^2 i - sin^2 i sin^2 phi.
            EXPECT_NEAR(p_radiation(strike, 45.0 * kDeg, 90.0 * kDeg, strike + phi, i),
                        std::cos(i) * std::cos(i) - std::sin(i) * std::sin(i) * std::sin(phi) * std::sin(phi), 1e-12);
        }
    }
}

// Over the whole focal sphere the mean square of the P pattern is 4/15 for any mechanism.
TEST(PhysicsPRadiation, MeanSquareOverTheSphereIsFourFifteenths) {
    for (const auto& [dip, rake] : {std::pair{90.0, 0.0}, std::pair{30.0, 90.0}, std::pair{60.0, -45.0}}) {
        const int n = 400;
        double sum = 0.0, weight = 0.0;
        for (int a = 0; a < n; ++a) {
            const double i = (a + 0.5) * kPi / n;
            for (int b = 0; b < n; ++b) {
                const double r = p_radiation(0.3, dip * kDeg, rake * kDeg, (b + 0.5) * 2.0 * kPi / n, i);
                sum += r * r * std::sin(i);
                weight += std::sin(i);
            }
        }
        EXPECT_NEAR(sum / weight, 4.0 / 15.0, 1e-4) << dip << " " << rake;
    }
}

// At normal incidence every coefficient is the impedance contrast; past the critical angle SH is total.
TEST(PhysicsReflection, NormalIncidenceIsTheImpedanceContrast) {
    const Medium upper{6.0, 3.5, 2.7}, lower{8.0, 4.6, 3.3};
    const double sh = (2.7 * 3.5 - 3.3 * 4.6) / (2.7 * 3.5 + 3.3 * 4.6);
    const double p_wave = (3.3 * 8.0 - 2.7 * 6.0) / (3.3 * 8.0 + 2.7 * 6.0);
    EXPECT_NEAR(sh_reflection(upper, lower, 0.0).real(), sh, 1e-12);
    EXPECT_NEAR(sv_reflection(upper, lower, 0.0).real(), sh, 1e-12);
    EXPECT_NEAR(pp_reflection(upper, lower, 0.0).real(), p_wave, 1e-12);
    EXPECT_NEAR(std::abs(sh_reflection(upper, lower, 0.25)), 1.0, 1e-12);
    EXPECT_NEAR(std::abs(sv_free_surface_reflection(upper, 0.25)), 1.0, 1e-12);  // every P evanescent
}

TEST(PhysicsSpreading, TrilinearLawIsContinuousAndTakesEachExponent) {
    const SpreadingLaw ab06{{70.0, 140.0}, {1.3, 0.0, 0.5}};
    EXPECT_NEAR(ab06.relative_to_inverse(50.0), std::pow(50.0, -1.3) * 50.0, 1e-12);
    EXPECT_NEAR(ab06.relative_to_inverse(100.0), std::pow(70.0, -1.3) * 100.0, 1e-12);
    EXPECT_NEAR(ab06.relative_to_inverse(300.0), std::pow(70.0, -1.3) * std::pow(300.0 / 140.0, -0.5) * 300.0, 1e-12);
    EXPECT_EQ(SpreadingLaw{}.relative_to_inverse(123.0), 1.0);
}

// The cone's rms, written with the azimuth terms made once, is the rms of the pattern itself at the
// cone's sampled angles.
TEST(PhysicsPRadiation, ConeRmsIsThePatternsRmsAtTheSampledAngles) {
    std::vector<float> ua(500), ub(500);
    for (std::size_t k = 0; k < ua.size(); ++k) {
        ua[k] = static_cast<float>(std::fmod(0.618034 * static_cast<double>(k + 1), 1.0));
        ub[k] = static_cast<float>(std::fmod(0.414214 * static_cast<double>(k + 7), 1.0));
    }
    const double strike = 0.4, dip = 50.0 * kDeg, rake = 70.0 * kDeg;
    for (double takeoff_deg : {95.0, 130.0, 175.0}) {
        const double takeoff = takeoff_deg * kDeg;
        const double low = std::max(takeoff - 40.0 * kDeg, kPi / 2), high = std::min(takeoff + 40.0 * kDeg, kPi);
        double sum = 0.0;
        for (std::size_t k = 0; k < ua.size(); ++k) {
            const double i = std::acos(ua[k] * std::cos(high) + (1.0 - ua[k]) * std::cos(low));
            const double r = p_radiation(strike, dip, rake, ub[k] * 2.0 * kPi, i);
            sum += r * r;
        }
        EXPECT_NEAR(p_conical_gain(strike, dip, rake, takeoff, ua, ub, ua.size()), std::sqrt(sum / ua.size()), 1e-6);
    }
}
