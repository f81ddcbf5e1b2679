#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include "fatal_message.hpp"
#include "fatal.hpp"
#include "geom.hpp"

using corvane::testing_support::fatal_message;

using corvane::Fatal;
using namespace corvane::geom;

namespace {

// A segment whose reference point is the middle of its top edge, as the slip model sets it.
FaultPlane centred_plane(GeoPoint origin, float strike, float dip, std::uint64_t along, std::uint64_t down) {
    const float length = 2.0f, width = 1.5f;
    return FaultPlane{origin, strike, dip, 3.0f, 0.5f * static_cast<float>(along) * length, length, width, along, down};
}

constexpr float two_pi_f32 = 6.2831855f;

}  // namespace

// ---------------------------------------------------------------------------------------------
// Distance and azimuth

struct GeodesicCase {
    const char* name;
    GeoPoint event, station;
    double km;       // geodesic distance on WGS84
    double azimuth;  // degrees, in [0, 360)
};

class DistanceAzimuthTable : public ::testing::TestWithParam<GeodesicCase> {};

TEST_P(DistanceAzimuthTable, MatchesKnownGeodesics) {
    const GeodesicCase& c = GetParam();
    const DistanceAzimuth g = distance_azimuth(c.event, c.station);
    EXPECT_NEAR(g.deltkm, c.km, 1e-3);
    EXPECT_NEAR(g.azesdg, c.azimuth, 1e-4);
    EXPECT_EQ(g.azes, g.azesdg * 0.017453292f);
    EXPECT_GE(g.azes, 0.0f);
    EXPECT_LT(g.azes, two_pi_f32);
}

INSTANTIATE_TEST_SUITE_P(Known, DistanceAzimuthTable,
                         ::testing::Values(
                             // One degree along the meridian and along the equator.
                             GeodesicCase{"degree_of_latitude_at_equator", {0, 0}, {1, 0}, 110.574389, 0.0},
                             GeodesicCase{"degree_of_longitude_at_equator", {0, 0}, {0, 1}, 111.319491, 90.0},
                             GeodesicCase{"degree_of_latitude_south", {1, 0}, {0, 0}, 110.574389, 180.0},
                             GeodesicCase{"degree_of_longitude_westward", {0, 1}, {0, 0}, 111.319491, 270.0},
                             // One degree of latitude centred on 45 degrees north.
                             GeodesicCase{"degree_of_latitude_at_45", {44.5f, 7}, {45.5f, 7}, 111.132, 0.0},
                             GeodesicCase{"degree_of_longitude_at_60", {60, 10}, {60, 11}, 55.7995, 89.567}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(DistanceAzimuth, DueNorthIsExactlyZero) {
    const DistanceAzimuth g = distance_azimuth({10.0f, 20.0f}, {10.5f, 20.0f});
    EXPECT_EQ(g.azesdg, 0.0f);
    EXPECT_EQ(g.azes, 0.0f);
}

TEST(DistanceAzimuth, JustWestOfNorthRoundsToZeroNotTwoPi) {
    // One float step (6e-8 degrees) west of the meridian, a degree to the north: the bearing
    // is about 3e-6 degrees below 360, less than half a float step there, so it rounds to 360.
    const GeoPoint event{10.0f, 1.0f};
    const GeoPoint station{11.0f, std::nextafter(1.0f, 0.0f)};
    const DistanceAzimuth g = distance_azimuth(event, station);
    EXPECT_EQ(g.azesdg, 0.0f);
    EXPECT_EQ(g.azes, 0.0f);
    // Further west the bearing is resolved just below a full turn.
    const DistanceAzimuth wider = distance_azimuth(event, {11.0f, 0.99f});
    EXPECT_GT(wider.azesdg, 359.0f);
    EXPECT_LT(wider.azesdg, 360.0f);
    EXPECT_LT(wider.azes, two_pi_f32);
}

// ---------------------------------------------------------------------------------------------
// Subfault geometry

TEST(SubfaultGeometry, StationStraightAboveTheCentres) {
    // A vertical fault striking north, three columns centred on the reference point: the
    // middle column lies straight below it, row under row.
    const GeoPoint origin{-33.45f, -70.65f};
    const FaultPlane plane = centred_plane(origin, 0.0f, 90.0f, 3, 4);
    const SubfaultGeometry g = subfault_geometry(plane, origin);
    for (std::size_t j = 1; j <= 4; ++j) {
        const SubfaultRay& ray = g.at(2, j);
        const float expected_depth = (static_cast<float>(j - 1) * 1.5f + 0.75f) + 3.0f;
        EXPECT_EQ(ray.horiz_km, 0.0f) << j;
        EXPECT_FLOAT_EQ(ray.depth_km, expected_depth) << j;
        EXPECT_EQ(ray.slant_km, ray.depth_km) << j;
        EXPECT_EQ(ray.takeoff_rad, 3.1415927f) << j;
    }
    // The outer columns lie one subfault length to the south and to the north.
    for (std::size_t j = 1; j <= 4; ++j) {
        EXPECT_NEAR(g.at(1, j).horiz_km, 2.0f, 1e-3f);
        EXPECT_EQ(g.at(1, j).azimuth_rad, 0.0f);  // the station is due north of the southern column
        EXPECT_NEAR(g.at(3, j).horiz_km, 2.0f, 1e-3f);
        EXPECT_NEAR(g.at(3, j).azimuth_rad, std::numbers::pi_v<float>, 1e-5f);
        const float depth = g.at(1, j).depth_km, horiz = g.at(1, j).horiz_km;
        EXPECT_FLOAT_EQ(g.at(1, j).slant_km, std::hypot(horiz, depth));
        EXPECT_NEAR(g.at(1, j).takeoff_rad, std::numbers::pi_v<float> - std::atan(horiz / depth), 1e-6f);
    }
}

TEST(SubfaultGeometry, FlatFaultRowsAllAtTopDepth) {
    const FaultPlane plane = centred_plane({40.0f, 15.0f}, 120.0f, 0.0f, 2, 3);
    const SubfaultGeometry g = subfault_geometry(plane, {40.3f, 15.4f});
    ASSERT_EQ(g.rays.size(), 6u);
    for (const SubfaultRay& ray : g.rays) EXPECT_EQ(ray.depth_km, 3.0f);
}

TEST(SubfaultGeometry, RowsDeepenDownDip) {
    const FaultPlane plane = centred_plane({40.0f, 15.0f}, 120.0f, 30.0f, 2, 3);
    const SubfaultGeometry g = subfault_geometry(plane, {40.3f, 15.4f});
    for (std::size_t j = 1; j <= 3; ++j) {
        const float d = static_cast<float>(j - 1) * 1.5f + 0.75f;
        for (std::size_t i = 1; i <= 2; ++i) EXPECT_NEAR(g.at(i, j).depth_km, 0.5f * d + 3.0f, 1e-5f);
    }
}

class MiddleColumns : public ::testing::TestWithParam<float> {};

TEST_P(MiddleColumns, LieHalfASubfaultEitherSideOfTheReferencePoint) {
    // A vertical fault of four columns of 2 km: the middle two centres lie 1 km before and
    // after the reference point along strike, so the station there sees them at 1 km, in
    // opposite directions.
    const float strike = GetParam();
    const GeoPoint origin{35.0f, 139.0f};
    const SubfaultGeometry g = subfault_geometry(centred_plane(origin, strike, 90.0f, 4, 1), origin);
    const SubfaultRay& before = g.at(2, 1);
    const SubfaultRay& after = g.at(3, 1);
    EXPECT_NEAR(before.horiz_km, 1.0f, 1e-3f);
    EXPECT_NEAR(after.horiz_km, 1.0f, 1e-3f);
    // The station lies ahead along strike from the earlier column and behind from the later one.
    const float strike_rad = strike * std::numbers::pi_v<float> / 180.0f;
    auto angle_gap = [](float a, float b) {
        const float gap = std::fmod(std::abs(a - b), 2.0f * std::numbers::pi_v<float>);
        return std::min(gap, 2.0f * std::numbers::pi_v<float> - gap);
    };
    EXPECT_LT(angle_gap(before.azimuth_rad, strike_rad), 1e-3f);
    EXPECT_LT(angle_gap(after.azimuth_rad, strike_rad + std::numbers::pi_v<float>), 1e-3f);
    // The outer columns are three half-lengths away.
    EXPECT_NEAR(g.at(1, 1).horiz_km, 3.0f, 1e-3f);
    EXPECT_NEAR(g.at(4, 1).horiz_km, 3.0f, 1e-3f);
}

INSTANTIATE_TEST_SUITE_P(Strikes, MiddleColumns, ::testing::Values(0.0f, 45.0f, 90.0f, 200.0f, 315.0f));

TEST(SubfaultGeometry, DippingFaultMovesCentresToTheRightOfStrike) {
    // Striking north and dipping 45 degrees: the row centres step east by their horizontal
    // down-dip distance, the same as they step down.
    const GeoPoint origin{0.0f, 30.0f};
    FaultPlane plane = centred_plane(origin, 0.0f, 45.0f, 1, 3);
    plane.top_depth_km = 0.0f;
    const SubfaultGeometry g = subfault_geometry(plane, origin);
    for (std::size_t j = 1; j <= 3; ++j) {
        const SubfaultRay& ray = g.at(1, j);
        EXPECT_NEAR(ray.horiz_km, ray.depth_km, 1e-3f) << j;
        EXPECT_NEAR(ray.azimuth_rad, 1.5f * std::numbers::pi_v<float>, 1e-4f) << j;  // station to the west
        EXPECT_NEAR(ray.takeoff_rad, 0.75f * std::numbers::pi_v<float>, 1e-3f) << j;
    }
}

TEST(SubfaultGeometry, GridAccessAndOrder) {
    const FaultPlane plane = centred_plane({36.0f, -117.0f}, 160.0f, 60.0f, 4, 3);
    const SubfaultGeometry g = subfault_geometry(plane, {36.5f, -117.2f});
    ASSERT_EQ(g.rays.size(), 12u);
    EXPECT_EQ(g.along_strike_count, 4u);
    EXPECT_EQ(g.down_dip_count, 3u);
    EXPECT_EQ(&g.at(1, 1), &g.rays.front());
    EXPECT_EQ(&g.at(4, 3), &g.rays.back());
    EXPECT_EQ(&g.at(3, 2), &g.rays[1 * 4 + 2]);
    // Along strike within a row the depth holds; down dip it grows.
    EXPECT_EQ(g.at(1, 2).depth_km, g.at(4, 2).depth_km);
    EXPECT_LT(g.at(4, 1).depth_km, g.at(1, 2).depth_km);

    EXPECT_EQ(fatal_message([&] { g.at(0, 1); }), "subfault (0,1) is outside the 4x3 grid");
    EXPECT_EQ(fatal_message([&] { g.at(1, 0); }), "subfault (1,0) is outside the 4x3 grid");
    EXPECT_EQ(fatal_message([&] { g.at(5, 1); }), "subfault (5,1) is outside the 4x3 grid");
    EXPECT_EQ(fatal_message([&] { g.at(4, 4); }), "subfault (4,4) is outside the 4x3 grid");
}

TEST(SubfaultGeometry, DegenerateGrids) {
    FaultPlane plane = centred_plane({36.0f, -117.0f}, 0.0f, 90.0f, 1, 1);
    plane.along_strike_count = 0;
    EXPECT_THROW(subfault_geometry(plane, {36.1f, -117.0f}), Fatal);
    plane.along_strike_count = std::uint64_t{1} << 33;
    plane.down_dip_count = std::uint64_t{1} << 31;
    EXPECT_THROW(subfault_geometry(plane, {36.1f, -117.0f}), Fatal);
}

TEST(SubfaultGeometry, SameResultOnConcurrentThreads) {
    // The shared solver is built by whichever thread comes first and only read afterwards.
    const FaultPlane plane = centred_plane({-20.0f, -70.0f}, 10.0f, 20.0f, 8, 5);
    const GeoPoint station{-19.2f, -69.5f};
    std::vector<SubfaultGeometry> results(4);
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < results.size(); ++t) {
        threads.emplace_back([&, t] { results[t] = subfault_geometry(plane, station); });
    }
    for (auto& t : threads) t.join();
    const SubfaultGeometry reference = subfault_geometry(plane, station);
    for (const auto& r : results) {
        ASSERT_EQ(r.rays.size(), reference.rays.size());
        for (std::size_t k = 0; k < r.rays.size(); ++k) {
            EXPECT_EQ(r.rays[k].slant_km, reference.rays[k].slant_km);
            EXPECT_EQ(r.rays[k].azimuth_rad, reference.rays[k].azimuth_rad);
        }
    }
}
