/*
 * Checks the shear radiation patterns of a double-couple source and their averages over cones of
 * nearby rays. The point pattern is compared with a double-precision textbook form. The horizontal
 * and vertical cone averages are compared with sums recomputed here from the same uniforms, and
 * the fused component_radiation with the one-component reference functions, bit for bit. The tests
 * also count the uniforms each average takes from the station stream, check that mismatched
 * lengths are fatal, and run the fused pass at each supported SIMD level expecting identical
 * bytes.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <numbers>
#include <vector>

#include "fatal.hpp"
#include "forced_level.hpp"
#include "reference/reference.hpp"
#include "rng/draws.hpp"
#include "simd/level.hpp"
#include "stoc/radiation.hpp"

namespace {

using corvane::radiation::RadiationAngles;
using corvane::rng::DrawSource;

// kHalfPiF is pi/2 in float: the width of the cone perturbations below and the angle of the east
// component.
constexpr double kPi = std::numbers::pi;
constexpr float kHalfPiF = 1.5707964f;

// Converts in double before rounding to float, as every RadiationAngles here is filled.
float rad(double degrees) { return static_cast<float>(degrees * kPi / 180.0); }

// The double-couple shear patterns in their textbook form (Aki and Richards), in double.
struct Pattern {
    double sh, sv;
};
// Strike enters only through phi, its offset from azimuth, so turning strike and azimuth together
// leaves the pattern unchanged.
Pattern textbook(double strike, double dip, double rake, double azimuth, double takeoff) {
    const double phi = azimuth - strike;
    const double sl = std::sin(rake), cl = std::cos(rake);
    const double sd = std::sin(dip), cd = std::cos(dip);
    const double si = std::sin(takeoff), ci = std::cos(takeoff);
    const double sh = cl * cd * ci * std::sin(phi) + cl * sd * si * std::cos(2 * phi) +
                      sl * std::cos(2 * dip) * ci * std::cos(phi) -
                      0.5 * sl * std::sin(2 * dip) * si * std::sin(2 * phi);
    const double sv = sl * std::cos(2 * dip) * std::cos(2 * takeoff) * std::sin(phi) -
                      cl * cd * std::cos(2 * takeoff) * std::cos(phi) +
                      0.5 * cl * sd * std::sin(2 * takeoff) * std::sin(2 * phi) -
                      0.5 * sl * std::sin(2 * dip) * std::sin(2 * takeoff) * (1 + std::sin(phi) * std::sin(phi));
    return {sh, sv};
}

// Along strike phi is 0, so only cl * sd * si * cos(2 phi) = 1 survives in SH; across strike phi
// is 90 degrees and cos(180) gives -1. Each SV term carries sl, cd or sin(2 takeoff), all zero
// here.
TEST(RadiationPattern, VerticalStrikeSlip) {
    const RadiationAngles along{0.0f, rad(90), 0.0f, 0.0f, rad(90)};
    const auto a = corvane::radiation::radiation_pattern(along);
    EXPECT_NEAR(a.sh, 1.0f, 1e-6f);
    EXPECT_NEAR(a.sv, 0.0f, 1e-6f);
    const RadiationAngles across{0.0f, rad(90), 0.0f, rad(90), rad(90)};
    const auto b = corvane::radiation::radiation_pattern(across);
    EXPECT_NEAR(b.sh, -1.0f, 1e-6f);
    EXPECT_NEAR(b.sv, 0.0f, 1e-6f);
    EXPECT_EQ(corvane::radiation::sv_radiation(across), b.sv);
}

TEST(RadiationPattern, AgreesWithTheTextbookForm) {
    const double cases[][5] = {
        // strike, dip, rake, azimuth, takeoff (degrees)
        {0, 90, 0, 30, 120},     {30, 45, 90, 100, 150},   {200, 60, -90, 10, 95},
        {45, 30, 135, 270, 170}, {310, 80, -30, 181, 100}, {10, 20, 60, 75, 60},
    };
    for (const auto& c : cases) {
        // The float angles feed the double formula, so the comparison measures the pattern's
        // arithmetic, not the rounding of degrees.
        const RadiationAngles angles{rad(c[0]), rad(c[1]), rad(c[2]), rad(c[3]), rad(c[4])};
        const Pattern expected =
            textbook(angles.strike_rad, angles.dip_rad, angles.rake_rad, angles.azimuth_rad, angles.takeoff_rad);
        const auto got = corvane::radiation::radiation_pattern(angles);
        EXPECT_NEAR(got.sh, expected.sh, 2e-6) << c[0] << " " << c[1] << " " << c[2] << " " << c[3];
        EXPECT_NEAR(got.sv, expected.sv, 2e-6) << c[0] << " " << c[1] << " " << c[2] << " " << c[3];
        // AngleTerms::of holds precomputed trigonometric terms; sh_from and sv_from on them must
        // give exactly the bits of radiation_pattern.
        const auto terms = corvane::radiation::AngleTerms::of(angles);
        EXPECT_FLOAT_EQ(terms.sin_az, std::sin(angles.azimuth_rad - angles.strike_rad));
        EXPECT_EQ(corvane::radiation::sh_from(terms), got.sh);
        EXPECT_EQ(corvane::radiation::sv_from(terms), got.sv);
    }
}

// The conical gain by hand, in double, from the same stream.
double conical_reference(std::uint64_t seed, const RadiationAngles& a, double component, std::size_t count) {
    // Each sample takes five uniforms in the order takeoff, azimuth, strike, dip, rake, and each
    // angle moves by (0.5 - u) * pi/2, at most pi/4 either way for u in [0, 1]. The result is the
    // root mean square of the projections.
    DrawSource rng = DrawSource::for_station(seed);
    double sum = 0.0;
    for (std::size_t n = 0; n < count; ++n) {
        float u[5];
        for (float& v : u) {
            v = rng.uniform();
        }
        const double takeoff = a.takeoff_rad + (0.5f - u[0]) * kHalfPiF;
        const double azimuth = a.azimuth_rad + (0.5f - u[1]) * kHalfPiF;
        const double strike = a.strike_rad + (0.5f - u[2]) * kHalfPiF;
        const double dip = a.dip_rad + (0.5f - u[3]) * kHalfPiF;
        const double rake = a.rake_rad + (0.5f - u[4]) * kHalfPiF;
        const Pattern p = textbook(strike, dip, rake, azimuth, takeoff);
        // SV projects with cos d and SH with sin d; squaring drops the sign, which the spectrum
        // takes from the unperturbed ray.
        const double d = component - azimuth;
        const double proj = p.sh * std::sin(d) + p.sv * std::cos(d);
        sum += proj * proj;
    }
    return std::sqrt(sum / count);
}

TEST(HorizontalRadiation, ConstantRunSignedByTheTheoreticalProjection) {
    struct Case {
        double strike, dip, rake, takeoff;
        float component_rad;
        float sign;
        double azimuth = 0.0;
    };
    // At azimuth 0 the 000 component sees SV and the 090 component -SH. Elsewhere the
    // component lies at (component - azimuth) from the ray's radial direction; at 100 and
    // 250 degrees the projection takes the other sign if that angle is turned around.
    const Case cases[] = {
        {30, 60, 45, 120, -kHalfPiF, -1.0f},                                           // SH > 0, SV > 0
        {30, 60, 45, 120, 0.0f, 1.0f},         {210, 50, -120, 125, -kHalfPiF, 1.0f},  // SH < 0, SV < 0
        {210, 50, -120, 125, 0.0f, -1.0f},     {120, 45, 90, 130, -kHalfPiF, 1.0f},    // SH < 0, SV > 0
        {120, 45, 90, 130, 0.0f, 1.0f},        {30, 60, 45, 120, -kHalfPiF, -1.0f, 100},
        {30, 60, 45, 120, 0.0f, 1.0f, 100},    {210, 50, -120, 125, -kHalfPiF, -1.0f, 250},
        {210, 50, -120, 125, 0.0f, 1.0f, 250},
    };
    for (const Case& c : cases) {
        const RadiationAngles angles{rad(c.strike), rad(c.dip), rad(c.rake), rad(c.azimuth), rad(c.takeoff)};
        const Pattern theory =
            textbook(angles.strike_rad, angles.dip_rad, angles.rake_rad, angles.azimuth_rad, angles.takeoff_rad);
        const double d0 = c.component_rad - static_cast<double>(angles.azimuth_rad);
        const double p0 = theory.sh * std::sin(d0) + theory.sv * std::cos(d0);
        // Guards the case table: the sign column must agree with the unperturbed projection before
        // the spectrum is checked against it.
        ASSERT_EQ(p0 < 0.0 ? -1.0f : 1.0f, c.sign) << c.strike << " " << c.component_rad << " " << c.azimuth;

        // 129 frequencies from 0 to 12.8 Hz; the output starts at zero so an unwritten bin would
        // show.
        std::vector<float> frequency(129), radiation(129, 0.0f);
        for (std::size_t k = 0; k < frequency.size(); ++k) {
            frequency[k] = 0.1f * k;
        }
        DrawSource rng = DrawSource::for_station(77);
        corvane::reference::horizontal_radiation_spectrum(rng, angles, frequency, c.component_rad, 1000, radiation);
        const double gain = conical_reference(77, angles, c.component_rad, 1000);
        // The expected value is the sign times the cone rms at every frequency; 2e-4 relative
        // covers float against double summation over 1000 samples.
        EXPECT_NEAR(radiation[0], c.sign * gain, 2e-4 * gain);
        for (float r : radiation) {
            EXPECT_EQ(r, radiation[0]);
        }

        // Exactly 5000 uniforms were drawn.
        DrawSource fresh = DrawSource::for_station(77);
        // 1000 samples of five uniforms leave the stream 5000 draws on, so both streams' next
        // draws must match.
        for (int n = 0; n < 5000; ++n) {
            fresh.uniform();
        }
        EXPECT_EQ(rng.uniform(), fresh.uniform());
    }
}

TEST(HorizontalRadiation, RunsMustMatch) {
    const RadiationAngles angles{0.0f, rad(60), rad(90), rad(30), rad(120)};
    std::vector<float> frequency(10), radiation(9);
    DrawSource rng = DrawSource::for_station(1);
    EXPECT_THROW(corvane::reference::horizontal_radiation_spectrum(rng, angles, frequency, 0.0f, 10, radiation),
                 corvane::Fatal);
}

struct VerticalCase {
    RadiationAngles angles;
    std::vector<float> a, b;
};

// Fixed angles, with a then b filled from one stream seeded 5, so every call yields the same
// uniforms.
VerticalCase vertical_case(std::size_t count) {
    VerticalCase c{
        {rad(20), rad(50), rad(70), rad(130), rad(140)}, std::vector<float>(count), std::vector<float>(count)};
    DrawSource rng = DrawSource::for_station(5);
    rng.fill_uniform(c.a);
    rng.fill_uniform(c.b);
    return c;
}

double vertical_conical_reference(const VerticalCase& c, std::size_t used, std::size_t sample_count) {
    const double lo = std::max(c.angles.takeoff_rad - 0.6981317, kPi / 2);
    const double hi = std::min(c.angles.takeoff_rad + 0.6981317, kPi);
    double sum = 0.0;
    for (std::size_t i = 0; i < used; ++i) {
        // Mapping a linearly between cos(lo) and cos(hi) spreads takeoffs evenly over the cap's
        // solid angle; b gives an azimuth anywhere on the circle, while strike, dip and rake stay
        // fixed.
        const double takeoff = std::acos(c.a[i] * std::cos(hi) + (1 - c.a[i]) * std::cos(lo));
        const double azimuth = c.b[i] * 2 * kPi;
        sum += std::abs(textbook(c.angles.strike_rad, c.angles.dip_rad, c.angles.rake_rad, azimuth, takeoff).sv *
                        std::sin(takeoff));
    }
    // The sum runs over the used samples but divides by sample_count, so fewer used samples lower
    // the average rather than renormalise it.
    return sum / sample_count * 0.5;
}

TEST(VerticalRadiation, BlendsFromTheoreticalToConical) {
    const VerticalCase c = vertical_case(1000);
    // Up to 0.001 Hz the point pattern holds and from 0.01 Hz the cone average; between them the
    // blend is linear in frequency, so 0.0055 Hz, the midpoint, expects the mean of the two.
    const std::vector<float> frequency{0.0f, 0.001f, 0.0055f, 0.01f, 0.0100001f, 3.0f};
    std::vector<float> radiation(frequency.size());
    corvane::reference::vertical_radiation_spectrum(c.angles, frequency, c.a, c.b, 1000, radiation);

    // SV at the ray's own angles times sin(takeoff), the same term the cone sums.
    const float theoretical = corvane::radiation::sv_radiation(c.angles) * std::sin(c.angles.takeoff_rad);
    const double conical = vertical_conical_reference(c, 1000, 1000);
    ASSERT_GT(std::abs(conical - theoretical), 0.05);
    EXPECT_EQ(radiation[0], theoretical);
    EXPECT_EQ(radiation[1], theoretical);
    EXPECT_NEAR(radiation[2], (theoretical + conical) / 2, 1e-4);
    EXPECT_NEAR(radiation[3], conical, 1e-4);
    EXPECT_NEAR(radiation[4], conical, 2e-4 * conical);
    // Past 0.01 Hz nothing depends on frequency, so the 3 Hz value equals the one just above 0.01
    // Hz bit for bit.
    EXPECT_EQ(radiation[5], radiation[4]);
}

TEST(VerticalRadiation, ShortSecondRunLimitsTheSum) {
    VerticalCase c = vertical_case(1000);
    // With 400 b values the sum stops at 400 samples while still dividing by the sample count of
    // 1000.
    c.b.resize(400);
    const std::vector<float> frequency{1.0f};
    std::vector<float> radiation(1);
    corvane::reference::vertical_radiation_spectrum(c.angles, frequency, c.a, c.b, 1000, radiation);
    const double conical = vertical_conical_reference(c, 400, 1000);
    EXPECT_NEAR(radiation[0], conical, 2e-4 * conical);

    // A short a, fewer than the 1000 samples asked, is fatal, unlike a short b.
    c.a.resize(999);
    EXPECT_THROW(corvane::reference::vertical_radiation_spectrum(c.angles, frequency, c.a, c.b, 1000, radiation),
                 corvane::Fatal);
}

}  // namespace

// The conical averages run at the level in force (simd/level.hpp); every level must give the
// same bits.
namespace {

// Angles of a ray anywhere: strike, dip, rake, azimuth and take-off drawn from the seed.
RadiationAngles random_angles(std::uint64_t seed) {
    // For uniforms in [0, 1) the five draws give strike in [0, 6.28), dip in [0.05, 1.55), rake in
    // [-3.14, 3.14), azimuth in [0, 6.28) and takeoff in [0, 3.1).
    DrawSource rng = DrawSource::for_station(seed);
    const float strike = rng.uniform() * 6.28f;
    const float dip = rng.uniform() * 1.5f + 0.05f;
    const float rake = rng.uniform() * 6.28f - 3.14f;
    const float azimuth = rng.uniform() * 6.28f;
    return RadiationAngles{strike, dip, rake, azimuth, rng.uniform() * 3.1f};
}

// The station's uniforms of the vertical cones: a then b.
void station_uniforms(std::vector<float>& a, std::vector<float>& b) {
    DrawSource station = DrawSource::for_station(5);
    station.fill_uniform(a);
    station.fill_uniform(b);
}

}  // namespace

TEST(RadiationLevels, ConicalAveragesAreTheSameBitsAtEveryLevel) {
    // 65 frequencies from 0 to 0.128 Hz straddle the 0.001 to 0.01 Hz blend of the vertical
    // component.
    std::vector<float> frequency(65), a(1000), b(1000);
    for (std::size_t k = 0; k < frequency.size(); ++k) frequency[k] = 0.002f * k;
    station_uniforms(a, b);
    // Seeds 0 to 19 vary the angles and, through 1000 - 7 * seed, the sample count from 1000 down
    // to 867.
    for (std::uint64_t seed = 0; seed < 20; ++seed) {
        const RadiationAngles angles = random_angles(100 + seed);
        std::vector<std::vector<float>> results;
        for (corvane::simd::Level level : corvane::simd::supported_levels()) {
            corvane::tests::ForcedLevel forced(level);
            // Scratch holds three floats per cone sample; the length check accepts 300 for 100
            // samples and rejects 299.
            std::vector<float> scratch(3000), east(65), north(65), vertical(65);
            DrawSource rng = DrawSource::for_station(seed);
            const corvane::radiation::ComponentCones cones{-kHalfPiF, 0.0f, 1000 - 7 * seed, a, b};
            corvane::radiation::component_radiation(rng, angles, frequency, cones, scratch, east, north, vertical);
            // The next uniform records how far the stream moved; with north and vertical appended,
            // one byte comparison covers all three outputs and the draws.
            east.push_back(rng.uniform());  // and the draws taken
            east.insert(east.end(), north.begin(), north.end());
            east.insert(east.end(), vertical.begin(), vertical.end());
            results.push_back(east);
        }
        for (const auto& r : results) EXPECT_EQ(0, std::memcmp(r.data(), results[0].data(), r.size() * 4)) << seed;
    }
}

TEST(ComponentRadiation, LengthsAreChecked) {
    const RadiationAngles angles = random_angles(7);
    // Nine frequencies and 100 cone samples set the required lengths: 9 outputs per component, 300
    // scratch floats and at least 100 a values.
    std::vector<float> frequency(9, 1.0f), a(100), b(100), scratch(300), east(9), north(9), vertical(9);
    std::vector<float> short_east(8), short_scratch(299), short_a(99);
    station_uniforms(a, b);
    const corvane::radiation::ComponentCones cones{-kHalfPiF, 0.0f, 100, a, b};
    const corvane::radiation::ComponentCones short_cones{-kHalfPiF, 0.0f, 100, short_a, b};
    DrawSource rng = DrawSource::for_station(1);
    using corvane::radiation::component_radiation;
    // Each rejected call differs from the valid one in exactly one length.
    EXPECT_THROW(component_radiation(rng, angles, frequency, cones, scratch, short_east, north, vertical),
                 corvane::Fatal);
    EXPECT_THROW(component_radiation(rng, angles, frequency, cones, scratch, east, north, short_east), corvane::Fatal);
    EXPECT_THROW(component_radiation(rng, angles, frequency, cones, short_scratch, east, north, vertical),
                 corvane::Fatal);
    EXPECT_THROW(component_radiation(rng, angles, frequency, short_cones, scratch, east, north, vertical),
                 corvane::Fatal);
    EXPECT_NO_THROW(component_radiation(rng, angles, frequency, cones, scratch, east, north, vertical));
}

// The station run computes the three components of a ray together, with their sums side by
// side: the same bits as the one-component functions in the stream's order, and the same
// draws, including when the station has fewer vertical uniforms than cone samples.
TEST(ComponentRadiation, TheBitsAndDrawsOfTheOneComponentFunctions) {
    std::vector<float> frequency(65);
    for (std::size_t k = 0; k < frequency.size(); ++k) frequency[k] = 0.002f * k;
    for (std::size_t vertical_uniforms : {1000u, 700u}) {
        std::vector<float> a(1000), b(vertical_uniforms);
        station_uniforms(a, b);
        for (std::uint64_t seed = 0; seed < 10; ++seed) {
            const RadiationAngles angles = random_angles(200 + seed);
            std::vector<float> east(65), north(65), vertical(65);
            // One stream serves east and then north, the order the fused pass must follow; the
            // vertical average takes no stream.
            DrawSource one = DrawSource::for_station(seed);
            corvane::reference::horizontal_radiation_spectrum(one, angles, frequency, -kHalfPiF, 1000, east);
            corvane::reference::horizontal_radiation_spectrum(one, angles, frequency, 0.0f, 1000, north);
            corvane::reference::vertical_radiation_spectrum(angles, frequency, a, b, 1000, vertical);

            std::vector<float> scratch(3000), e(65), n(65), v(65);
            DrawSource three = DrawSource::for_station(seed);
            const corvane::radiation::ComponentCones cones{-kHalfPiF, 0.0f, 1000, a, b};
            // The fused pass starts from a fresh stream with the same seed and must end at the
            // same draw as the separate calls.
            corvane::radiation::component_radiation(three, angles, frequency, cones, scratch, e, n, v);
            EXPECT_EQ(0, std::memcmp(e.data(), east.data(), 65 * sizeof(float))) << seed;
            EXPECT_EQ(0, std::memcmp(n.data(), north.data(), 65 * sizeof(float))) << seed;
            EXPECT_EQ(0, std::memcmp(v.data(), vertical.data(), 65 * sizeof(float))) << seed;
            EXPECT_EQ(three.uniform(), one.uniform()) << seed;
        }
    }
}
