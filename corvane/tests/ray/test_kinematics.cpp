#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "fatal_message.hpp"
#include "fatal.hpp"
#include "ray/kinematics.hpp"
#include "ray/path.hpp"
#include "state.hpp"

using corvane::testing_support::fatal_message;

using namespace corvane;
using namespace corvane::ray;

namespace {

constexpr double kAir = static_cast<double>(0.0001f);
// The bisection stops once the ray's horizontal reach is within this of the range.
constexpr double kReachTolerance = 0.01;

Layer layer(double thickness_km, double vp, double vs, float qs) {
    return Layer{0.0, thickness_km, vp, vs, 2.7, 2.0f * qs, qs};
}

Layer air() { return layer(kAir, 0.0010000000474974513, 0.0005000000237487257, 60.0f); }

// Air, one homogeneous layer of the given thickness, and a faster half-space.
std::vector<Layer> single_layer(double thickness_km, double vs, float qs) {
    return {air(), layer(thickness_km, vs * 1.73, vs, qs), layer(0.0, 8.0, 4.6, 600.0f)};
}

std::vector<Layer> two_layers() {
    return {air(), layer(2.0, 3.5, 2.0, 80.0f), layer(10.0, 6.0, 3.5, 300.0f), layer(0.0, 8.0, 4.6, 600.0f)};
}

}  // namespace

TEST(VerticalSlowness, BranchBelowAndBeyondCritical) {
    const Complex sub = vertical_slowness(Complex(0.1, 0.0), 5.0);
    EXPECT_EQ(sub.real(), 0.17320508075688773);
    EXPECT_EQ(sub.imag(), 0.0);
    const Complex post = vertical_slowness(Complex(0.3, 0.0), 5.0);
    EXPECT_EQ(post.real(), -1.3691967456605066e-17);
    EXPECT_EQ(post.imag(), -0.22360679774997896);
}

TEST(VerticalSlowness, SquaresToTheSlownessDifferenceForComplexParameters) {
    for (const Complex p : {Complex(0.1, 0.02), Complex(0.25, -0.05), Complex(0.4, 0.1), Complex(0.05, 1e-3)}) {
        const double v = 3.5;
        const Complex eta = vertical_slowness(p, v);
        const Complex expected = 1.0 / (v * v) - p * p;
        const Complex square = eta * eta;
        EXPECT_NEAR(square.real(), expected.real(), 1e-14) << p;
        EXPECT_NEAR(square.imag(), expected.imag(), 1e-14) << p;
    }
}

// A direct ray through a homogeneous layer is a straight line from source to receiver.
TEST(GreenFunction, DirectRayInAHomogeneousLayerIsStraight) {
    const double vs = 3.5;
    const float q = 250.0f;
    const auto vmod = single_layer(40.0, vs, q);
    RayState state;
    for (float depth : {3.0f, 8.5f, 17.25f}) {
        for (float range : {0.0f, 2.0f, 12.0f, 45.0f, 150.0f}) {
            const GreenFunction g = green_function(state, vmod, depth, range, 1, WaveMode::Sh);
            const double dz = static_cast<double>(depth) - kAir;
            const double length = std::hypot(static_cast<double>(range), dz);
            const double time = length / vs;
            const std::string where = "depth " + std::to_string(depth) + " range " + std::to_string(range);
            // The time is stationary in p, so a reach off by the tolerance barely changes it.
            EXPECT_NEAR(g.stime, time, 2e-6 * time + 1e-6) << where;
            EXPECT_NEAR(g.rp0 * vs, range / length, 2 * kReachTolerance / length + 1e-7) << where;
            // The length is measured from the top of the air layer.
            EXPECT_NEAR(g.rpath, length, kReachTolerance + 2 * kAir * length / dz) << where;
            EXPECT_NEAR(g.qbar, g.stime / q, (kReachTolerance + 2 * kAir * length / dz) / vs / q) << where;
        }
    }
}

// The ray reflected at the base of a single layer is the direct ray of the image source.
TEST(GreenFunction, MohoReflectionMatchesTheImageSource) {
    const double vs = 3.2;
    const double thickness = 30.0;
    const auto vmod = single_layer(thickness, vs, 400.0f);
    RayState state;
    for (float depth : {5.0f, 22.0f}) {
        for (float range : {0.0f, 20.0f, 80.0f, 200.0f}) {
            const GreenFunction g = green_function(state, vmod, depth, range, 2, WaveMode::Sh);
            // Receiver at the top of the layer, Moho at its base: mirror the source in the Moho.
            const double image_dz = 2.0 * thickness - (static_cast<double>(depth) - kAir);
            const double length = std::hypot(static_cast<double>(range), image_dz);
            const double time = length / vs;
            const std::string where = "depth " + std::to_string(depth) + " range " + std::to_string(range);
            EXPECT_NEAR(g.stime, time, 2e-6 * time + 1e-6) << where;
            EXPECT_NEAR(g.rpath, length, kReachTolerance + 4 * kAir * length / image_dz) << where;
            EXPECT_EQ(state.travel.takeoff, Direction::Down) << where;
        }
    }
}

TEST(GreenFunction, BeyondTheReachOfSubcriticalRaysTakesTheBound) {
    const auto vmod = two_layers();
    RayState state;
    const float range = 1.0e6f;
    const GreenFunction g = green_function(state, vmod, 5.0f, range, 2, WaveMode::Sh);
    // The fastest layer on the path (3.5 km/s) sets the bound; the slower air is not on it.
    const double p_hi = 1.0 / 3.5 - 1e-9;
    EXPECT_EQ(g.rp0, static_cast<float>(p_hi));
    EXPECT_EQ(g.stime, static_cast<float>(cagniard_time(state, vmod, Complex(p_hi, 0.0), range).real()));
    EXPECT_GE(cagniard_time_derivative(state, vmod, Complex(p_hi, 0.0), range).real(), 0.0);
}

TEST(GreenFunction, ZeroRangeGivesTheVerticalRay) {
    const auto vmod = two_layers();
    RayState state;
    const GreenFunction g = green_function(state, vmod, 7.0f, 0.0f, 1, WaveMode::Sh);
    // 5 km up through the 3.5 km/s layer, 2 km through the 2 km/s layer.
    const double time = (7.0 - 2.0 - kAir) / 3.5 + 2.0 / 2.0;
    EXPECT_NEAR(g.stime, time, 1e-6);
    EXPECT_LT(g.rp0, 1e-3f);
}

TEST(GreenFunction, ReusedStateGivesTheSameRayAsAFreshOne) {
    const auto vmod = two_layers();
    RayState reused;
    green_function(reused, vmod, 9.0f, 30.0f, 4, WaveMode::Sh);
    for (std::int32_t type : {1, 2, 3}) {
        RayState fresh;
        const GreenFunction a = green_function(reused, vmod, 6.0f, 25.0f, type, WaveMode::Sh);
        const GreenFunction b = green_function(fresh, vmod, 6.0f, 25.0f, type, WaveMode::Sh);
        EXPECT_EQ(a.rp0, b.rp0) << type;
        EXPECT_EQ(a.stime, b.stime) << type;
        EXPECT_EQ(a.rpath, b.rpath) << type;
        EXPECT_EQ(a.qbar, b.qbar) << type;
        EXPECT_EQ(reused.rays.degeneracy, 1);
    }
}

TEST(GreenFunction, FatalInputs) {
    const auto vmod = two_layers();
    RayState state;
    EXPECT_EQ(fatal_message([&] { green_function(state, vmod, 5.0f, 10.0f, -1, WaveMode::Sh); }),
              "ray type -1 is negative; th1 would be undefined");
    // A source inside the air layer has no up-going path.
    EXPECT_EQ(fatal_message([&] { green_function(state, vmod, 0.00001f, 10.0f, 1, WaveMode::Sh); }),
              "build_ray_path needs at least one ray segment");
    EXPECT_NE(
        fatal_message([&] { green_function(state, {}, 5.0f, 10.0f, 1, WaveMode::Sh); }).find("index out of range"),
        std::string::npos);
}

// Source in the turning layer of a Moho reflection: down to the Moho, then the whole
// turning layer and the layer above it on the way up.
TEST(GeometricSpreading, MohoReflectionFromTheTurningLayer) {
    const auto vmod = two_layers();
    RayState state;
    RayPath path(state.rays, WaveMode::Sh);
    path.lay_out(RayShape::from_ray_type(2), vmod, 2, 1, 3);
    ASSERT_EQ(state.rays.layer_indices, (std::vector<std::size_t>{2, 2, 1}));
    const double hs = 6.0;
    build_ray_path(state, vmod, hs, kAir);

    const double th1 = 2.0 + 10.0 - hs;  // the air layer is left out of the depth sum
    const Spreading vertical = geometric_spreading(state, vmod, hs, 0.0, Takeoff::Down);
    EXPECT_EQ(vertical.path_km, th1 + 10.0 + 2.0);

    // Every segment is slanted by its own angle; the attenuation time accumulates in
    // single precision segment by segment.
    const double p = 0.2;
    const double c2 = std::sqrt(1.0 - (p * 2.0) * (p * 2.0));
    const double c3 = std::sqrt(1.0 - (p * 3.5) * (p * 3.5));
    const Spreading slanted = geometric_spreading(state, vmod, hs, p, Takeoff::Down);
    EXPECT_NEAR(slanted.path_km, th1 / c3 + 10.0 / c3 + 2.0 / c2, 1e-12);
    float qb = static_cast<float>((th1 * (1.0 / c3) / 3.5) / 300.0);
    qb = static_cast<float>(static_cast<double>(qb) + ((1.0 / c3) * 10.0 / 3.5) / 300.0);
    qb = static_cast<float>(static_cast<double>(qb) + ((1.0 / c2) * 2.0 / 2.0) / 80.0);
    EXPECT_EQ(slanted.qbar_s, qb);

    // An up-going takeoff measures the first segment from the top of the source layer.
    EXPECT_EQ(geometric_spreading(state, vmod, hs, 0.0, Takeoff::Up).path_km, (hs - 2.0) + 10.0 + 2.0);
}

TEST(GeometricSpreading, PostCriticalSineIsHeldBelowOne) {
    const auto vmod = two_layers();
    RayState state;
    RayPath(state.rays, WaveMode::Sh).lay_out(RayShape::from_ray_type(1), vmod, 2, 1, 3);
    build_ray_path(state, vmod, 6.0, kAir);
    // p = 0.4: sine 1.4 in the 3.5 km/s layer, 0.8 in the 2 km/s layer.
    const double s = static_cast<double>(0.999999f);
    const Spreading g = geometric_spreading(state, vmod, 6.0, 0.4, Takeoff::Up);
    EXPECT_EQ(g.path_km, 4.0 * (1.0 / std::sqrt(1.0 - s * s)) + (1.0 / std::sqrt(1.0 - 0.8 * 0.8)) * 2.0);
    EXPECT_TRUE(std::isfinite(g.qbar_s));
}

TEST(GeometricSpreading, ZeroLengthBecomesOneMetre) {
    const auto vmod = two_layers();
    RayState state;
    RayPath(state.rays, WaveMode::Sh).push(2);
    build_ray_path(state, vmod, 2.5, kAir);
    // Source exactly at the top of layer 2 (measured without the air layer), leaving upward.
    EXPECT_EQ(geometric_spreading(state, vmod, 2.0, 0.1, Takeoff::Up).path_km, static_cast<double>(0.001f));
}

TEST(StationaryRayParameter, BisectionStopsAfterFortyMidpoints) {
    int evaluations = 0;
    const double p_hi = 0.25;
    // A reach that never comes within the tolerance.
    const double p0 = bisect_stationary(p_hi, [&](double) {
        ++evaluations;
        return -1.0;
    });
    EXPECT_EQ(evaluations, 41);
    EXPECT_EQ(p0, std::ldexp(p_hi, -40));

    for (const double at_bound : {0.0, 3.0, std::numeric_limits<double>::quiet_NaN()}) {
        evaluations = 0;
        EXPECT_EQ(bisect_stationary(p_hi,
                                    [&](double) {
                                        ++evaluations;
                                        return at_bound;
                                    }),
                  p_hi);
        EXPECT_EQ(evaluations, 1);
    }

    // A linear reach is found to the tolerance.
    evaluations = 0;
    const double root = bisect_stationary(p_hi, [&](double p) {
        ++evaluations;
        return 100.0 * (0.1234 - p);
    });
    EXPECT_NEAR(root, 0.1234, 1e-4);
    EXPECT_LE(evaluations, 41);
}

TEST(StationaryRayParameter, ReachOfTheStationaryRayIsTheRange) {
    const auto vmod = two_layers();
    RayState state;
    RayPath(state.rays, WaveMode::Sh).lay_out(RayShape::from_ray_type(3), vmod, 2, 1, 3);
    build_ray_path(state, vmod, 6.0, kAir);
    const double range = 35.0;
    const StationaryRay ray = stationary_ray_parameter(state, vmod, range);
    // Horizontal reach summed segment by segment from Snell's law.
    double reach = 0.0;
    for (const TraversedLayer t : traversed_layers(state, vmod)) {
        const double sine = ray.p0 * t.layer.vsh_km_s;
        reach += t.s * t.layer.thickness_km * sine / std::sqrt(1.0 - sine * sine);
    }
    EXPECT_NEAR(reach, range, kReachTolerance);
    EXPECT_EQ(ray.t0, cagniard_time(state, vmod, Complex(ray.p0, 0.0), range).real());
}
