/*
 * Tests a station run of Simulator, first piece by piece and then whole. The pieces are the seed
 * derivation, the truncated sample arithmetic of an arrival, the clipping of a synthesised window
 * into the record, the bookkeeping of lost peaks, the per-component settings, the source-layer
 * lookup and the deviates drawn before a run. The whole runs, on simulators built by the fixture,
 * check finite traces, the census counts, identical bits for one seed across threads, vector
 * levels and earlier runs, and how segment order, weights and time windows shape the result. Two
 * environment variables are process-wide state that the tests set and clear again.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "fatal.hpp"
#include "forced_level.hpp"
#include "sim/simulator.hpp"
#include "sim_fixture.hpp"
#include "simd/level.hpp"

using namespace corvane;
using namespace corvane::sim;
using corvane::fixture::config;
using corvane::fixture::small_segment;

namespace {

// Takes latitude first, but Station is built with longitude first, so callers pass coordinates in
// lat, lon order.
Station station_at(float lat, float lon, float kappa = 0.04f) { return Station{lon, lat, "s", kappa, 0.6f}; }

// Only dt, ndata and the peak fraction are set; everything else stays zero. The 0.2 fraction is
// what places a window's peak in the clipping test below.
RunScalars scalars(float dt, std::uint64_t ndata) {
    RunScalars run{};
    run.dt = dt;
    run.ndata = ndata;
    run.window_peak_fraction = 0.2f;
    return run;
}

}  // namespace

// Seeds are pinned bit for bit, so any change to the mixing or to the argument order of the seed
// functions changes every trace. Note that ray_stream_seed(0, 0) equals mix64 of the constant
// tested above it, and the last line chains a substream seed into a ray seed.
TEST(StreamSeeds, BitExact) {
    EXPECT_EQ(rng::mix64(0), 0u);
    EXPECT_EQ(rng::mix64(1), 0x5692161D100B05E5ULL);
    EXPECT_EQ(rng::mix64(0x9E3779B97F4A7C15ULL), 0xE220A8397B1DCDAFULL);
    EXPECT_EQ(substream_seed(0, 0, 0), 0u);
    EXPECT_EQ(substream_seed(42, 0, 0), 0x97EA87F7E45C00A5ULL);
    EXPECT_EQ(substream_seed(42, 1, 5), 0x0258F0ECC0673C0DULL);
    EXPECT_EQ(ray_stream_seed(0, 0), 0xE220A8397B1DCDAFULL);
    EXPECT_EQ(ray_stream_seed(0, 1), 0x6E789E6AA1B965F4ULL);
    EXPECT_EQ(ray_stream_seed(0x0258F0ECC0673C0DULL, 2), 0x9CC72B9ABFF105E3ULL);
}

TEST(Arrival, StartSampleTruncatesEachTerm) {
    SubfaultSource source{};
    source.rupture_time_s = 1.2f;
    const RunScalars run = scalars(0.5f, 100);
    EXPECT_EQ(arrival_time_and_angles(TracedRay{1, 0, 3.9f, 0}, source, SegmentAngles{}, run).start_sample, 9);
    EXPECT_EQ(arrival_time_and_angles(TracedRay{1, 0, -0.9f, 0}, source, SegmentAngles{}, run).start_sample, 1);
    // NaN counts as no samples, and out-of-range times saturate at the int32 limits. Sample
    // addition that would overflow raises Fatal rather than wrapping.
    EXPECT_EQ(samples_in(std::nanf(""), 0.01f), 0);
    EXPECT_EQ(samples_in(1e30f, 0.01f), std::numeric_limits<std::int32_t>::max());
    EXPECT_EQ(samples_in(-1e30f, 0.01f), std::numeric_limits<std::int32_t>::min());
    EXPECT_THROW(add_samples(std::numeric_limits<std::int32_t>::max(), 1), Fatal);
    EXPECT_THROW(add_samples(std::numeric_limits<std::int32_t>::min(), -1), Fatal);
}

// Starts are 1-based: start 1 lands at offset 0 with nothing skipped. Start -10 skips 1 - (-10) =
// 11 of the 64 samples and keeps 53. Start 90 lands at offset 89 and keeps 100 - 89 = 11 samples.
TEST(Placement, ClipsToTheRecord) {
    const struct {
        std::int32_t start;
        std::size_t skip, offset, count;
    } cases[] = {{-10, 11, 0, 53}, {90, 0, 89, 11}, {100, 0, 99, 1}, {0, 1, 0, 63}, {1, 0, 0, 64}};
    for (const auto& c : cases) {
        const auto p = Placement::clip(c.start, 64, 100);
        ASSERT_TRUE(p.has_value()) << c.start;
        EXPECT_EQ(p->skip, c.skip) << c.start;
        EXPECT_EQ(p->offset, c.offset) << c.start;
        EXPECT_EQ(p->count, c.count) << c.start;
    }
    // A window entirely before or after the record, or an empty record, gives no placement. A
    // start near the int32 limit raises Fatal instead of overflowing.
    EXPECT_FALSE(Placement::clip(-70, 64, 100).has_value());
    EXPECT_FALSE(Placement::clip(101, 64, 100).has_value());
    EXPECT_FALSE(Placement::clip(1, 64, 0).has_value());
    EXPECT_THROW(Placement::clip(std::numeric_limits<std::int32_t>::max() - 10, 64, 100), Fatal);
}

TEST(Clipping, PeakOnTheLastSampleIsNotLost) {
    const RunScalars run = scalars(0.01f, 1000);
    // window 5 s: the peak lies 0.2 * 5 / 0.01 = 100 samples after the start.
    EXPECT_EQ(Clipping::for_arrival(900, 5.0f, run).peaks_lost, 0u);
    const Clipping lost = Clipping::for_arrival(1050, 5.0f, run);
    EXPECT_EQ(lost.peaks_lost, 1u);
    EXPECT_NEAR(lost.worst_overrun_s, 1.5f, 1e-5f);
    Clipping sum = lost;
    // Adding clippings sums peaks_lost (1 + 1 + 0 = 2) and keeps the largest overrun. A NaN
    // overrun does not displace the 1.5 s, and neither does a smaller one.
    sum += Clipping{1, std::nanf("")};
    sum += Clipping{0, 0.5f};
    EXPECT_EQ(sum.peaks_lost, 2u);
    EXPECT_EQ(sum.worst_overrun_s, lost.worst_overrun_s);
}

TEST(Components, RadiationModeAndCappedFmax) {
    EXPECT_TRUE(RadiationMode::of(Component::E090).horizontal);
    // E090 radiates with its azimuth turned by -90 degrees and N000 with none.
    EXPECT_EQ(RadiationMode::of(Component::E090).azimuth_offset_deg * 0.017453292f, -1.5707964f);
    EXPECT_EQ(RadiationMode::of(Component::N000).azimuth_offset_deg, 0.0f);
    EXPECT_FALSE(RadiationMode::of(Component::Vertical).horizontal);
    // The vertical component's fmax is capped at 15: lower values pass through and NaN becomes the
    // cap. Horizontal components are left uncapped.
    EXPECT_EQ(capped_fmax(Component::Vertical, 20.0f), 15.0f);
    EXPECT_EQ(capped_fmax(Component::Vertical, 10.0f), 10.0f);
    EXPECT_EQ(capped_fmax(Component::Vertical, std::nanf("")), 15.0f);
    EXPECT_EQ(capped_fmax(Component::E090, 20.0f), 20.0f);
}

// Layer bases are 1, 3, 6 and 6 km. A base equal to the depth counts, and the first of two equal
// bases wins. Depths below every base, and NaN, fall to the last layer.
TEST(SourceLayer, FirstBaseAtOrBelowTheDepth) {
    std::vector<Layer> vmod(4);
    const double depths[] = {1, 3, 6, 6};
    for (int i = 0; i < 4; ++i) vmod[i].depth_km = depths[i];
    EXPECT_EQ(source_layer_for(vmod, 0.5f), 0u);
    EXPECT_EQ(source_layer_for(vmod, 3.0f), 1u);
    EXPECT_EQ(source_layer_for(vmod, 6.0f), 2u);
    EXPECT_EQ(source_layer_for(vmod, 7.0f), 3u);
    EXPECT_EQ(source_layer_for(vmod, std::nanf("")), 3u);
}

// Both arrays come from the station stream in order, all of a and then all of b. A fresh
// for_station stream replaying the draws must match them exactly. A count of zero draws nothing.
TEST(StationRun, PredrawsTwoArraysFromTheStationStream) {
    const auto [source, deviates] = seed_and_predraw(7, 5);
    rng::DrawSource again = rng::DrawSource::for_station(7);
    ASSERT_EQ(deviates.radv_uniform_a.size(), 5u);
    ASSERT_EQ(deviates.radv_uniform_b.size(), 5u);
    for (float a : deviates.radv_uniform_a) EXPECT_EQ(a, again.uniform());
    for (float b : deviates.radv_uniform_b) EXPECT_EQ(b, again.uniform());
    const auto [unused, none] = seed_and_predraw(7, 0);
    EXPECT_TRUE(none.radv_uniform_a.empty());
    EXPECT_TRUE(none.radv_uniform_b.empty());
}

TEST(StationRun, ProducesFiniteNonZeroTracesAndCountsItsWork) {
    const Simulator sim = fixture::build(config(), {small_segment()});
    const Simulation result = sim.run(station_at(34.05f, -117.95f), 11);
    // The three components lie one after another, component c's samples starting at c * ndata.
    ASSERT_EQ(result.acc.size(), 3 * sim.ndata());
    for (float v : result.acc) ASSERT_TRUE(std::isfinite(v));
    for (int c = 0; c < 3; ++c) {
        float peak = 0;
        for (std::size_t k = 0; k < sim.ndata(); ++k) peak = std::max(peak, std::fabs(result.acc[c * sim.ndata() + k]));
        EXPECT_GT(peak, 0.0f) << "component " << c;
    }
    EXPECT_EQ(result.census.pairs_attempted, 12u);  // 6 subfaults x 2 rays
    EXPECT_GT(result.census.samples_computed, 0u);
    EXPECT_GE(result.census.transform_lengths, 1u);

    // Every window here asks for a transform of at least twice the record, so each arrival's
    // transform is set by the samples left from its start on: twice them, rounded up to a
    // good length, while at most those samples are added into the record.
    const Segment& seg = sim.slip.segments[0];
    const geom::SubfaultGeometry geometry = geom::subfault_geometry(fault_plane_of(seg), {34.05f, -117.95f});
    const WindowPass windows = sim.time_window_pass(seg, geometry, sim.angles[0], sim.strengths[0]);
    for (float window : windows.window_s) ASSERT_GE(stoc::SpectrumPlan::length_for(window, 0.02f), 2 * sim.ndata());
    EXPECT_GT(result.census.samples_accumulated, 0u);
    // This follows from each transform being at least twice the samples it adds into the record.
    EXPECT_GE(result.census.samples_computed, 2 * result.census.samples_accumulated);
}

// A run depends only on its station and seed, not on earlier runs or on the thread. The two
// threads share one const simulator, so a run must leave no state another run can see.
TEST(StationRun, SameSeedSameBitsWhateverRanBeforeAndOnWhichThread) {
    const Simulator sim = fixture::build(config(), {small_segment()});
    const Station a = station_at(34.05f, -117.95f);
    const Station b = station_at(34.3f, -118.2f);
    const std::vector<float> alone = sim.run(a, 5).acc;
    (void)sim.run(b, 99);
    EXPECT_EQ(sim.run(a, 5).acc, alone);
    std::vector<float> from_thread_a, from_thread_b;
    std::thread t1([&] { from_thread_a = sim.run(a, 5).acc; });
    std::thread t2([&] { from_thread_b = sim.run(b, 99).acc; });
    t1.join();
    t2.join();
    EXPECT_EQ(from_thread_a, alone);
    EXPECT_EQ(from_thread_b, sim.run(b, 99).acc);
    EXPECT_NE(sim.run(a, 6).acc, alone);
}

// Every vector path of a station run (the radiation and spectral kernels, the loops built per
// level, the bulk draws) at each level the processor runs: the same traces to the bit, with
// kappa and with the fmax filter that replaces it at kappa 0.
TEST(StationRun, SameBitsAtEveryVectorLevel) {
    const Simulator sim = fixture::build(config({{1}, {2}, {3}}), {small_segment()});
    for (float kappa : {0.04f, 0.0f}) {
        const Station station = station_at(34.1f, -117.9f, kappa);
        std::vector<float> reference;
        for (simd::Level level : simd::supported_levels()) {
            // The forced level holds for this scope only. The first level's trace becomes the
            // reference, and memcmp compares bits, so even a signed zero that differs counts.
            const tests::ForcedLevel forced(level);
            const std::vector<float> acc = sim.run(station, 17).acc;
            if (reference.empty()) reference = acc;
            ASSERT_EQ(acc.size(), reference.size());
            EXPECT_EQ(0, std::memcmp(acc.data(), reference.data(), acc.size() * sizeof(float)))
                << simd::name(level) << ", kappa " << kappa;
        }
    }
}

TEST(StationRun, EmptyRaysetLeavesTheRecordZero) {
    const Simulator sim = fixture::build(config({}), {small_segment()});
    const Simulation result = sim.run(station_at(34.05f, -117.95f), 1);
    for (float v : result.acc) ASSERT_EQ(v, 0.0f);
    EXPECT_EQ(result.census.pairs_attempted, 0u);
    EXPECT_EQ(result.census.samples_computed, 0u);
    // With no rays, no pairs are attempted, yet the census still records one transform length.
    EXPECT_EQ(result.census.transform_lengths, 1u);  // the segment's tmax length
}

TEST(StationRun, SwappingSegmentsChangesTheStreams) {
    Segment first = small_segment();
    Segment second = small_segment();
    // Moving the second segment keeps the two distinct. Swapping them changes which segment index
    // enters each subfault's seed.
    second.fault_lat_deg = 34.1f;
    const Station s = station_at(34.05f, -117.95f);
    const std::vector<float> ab = fixture::build(config(), {first, second}).run(s, 3).acc;
    const std::vector<float> ba = fixture::build(config(), {second, first}).run(s, 3).acc;
    ASSERT_EQ(ab.size(), ba.size());
    float largest_difference = 0.0f;
    float largest = 0.0f;
    for (std::size_t k = 0; k < ab.size(); ++k) {
        largest_difference = std::max(largest_difference, std::fabs(ab[k] - ba[k]));
        largest = std::max(largest, std::fabs(ab[k]));
    }
    // Not just a different order of summation: different random streams.
    EXPECT_GT(largest_difference, 0.1f * largest);
    EXPECT_GT(largest, 0.0f);
}

TEST(StationRun, EachSubfaultDrawsFromTheStreamOfItsSegmentAndGridIndex) {
    // The one deviate of a subfault's own stream perturbs its rupture velocity. With an
    // enormous sigma a positive deviate raises the factor to its cap and a negative one
    // drives it, and with it the corner frequency and the whole spectrum, to zero: each
    // subfault is either heard or silent, as the first normal of its stream says. Rupture
    // times 10 s apart give every subfault a stretch of the record of its own.
    constexpr std::uint64_t seed = 1;
    constexpr float slot_s = 10.0f;
    HfConfig cfg = config({{0}}, 70.0f, 0.02f);
    cfg.source.rupture_velocity.rv_sig1 = 1e30f;
    Segment silent = small_segment();
    // The first segment adds nothing with zero slip, but it takes index 0, so the heard segment is
    // seeded as index 1.
    for (Subfault& s : silent.subfaults) s.slip.value = 0.0f;
    Segment heard = small_segment();
    for (std::size_t g = 0; g < heard.subfaults.size(); ++g) {
        heard.subfaults[g].slip.value = 1.0f;
        heard.subfaults[g].rupture_time_s = slot_s * static_cast<float>(g);
    }
    // The active segment is the second, so its index (1) enters every seed.
    const Simulator sim = fixture::build(cfg, {silent, heard});
    const Simulation result = sim.run(station_at(34.05f, -117.95f), seed);

    // 10 s at dt 0.02 is 500 samples. Grid g is looked for in samples 500g up to 500(g + 1) of
    // each component.
    const std::size_t slot = static_cast<std::size_t>(slot_s / 0.02f + 0.5f);
    std::size_t heard_count = 0;
    for (std::size_t g = 0; g < heard.subfaults.size(); ++g) {
        // Rebuilds the stream the run gives grid g: the station stream respawned from
        // substream_seed(seed, 1, g). Its first normal decides whether the subfault is heard.
        rng::DrawSource stream = rng::DrawSource::for_station(seed).respawn(substream_seed(seed, 1, g));
        const float z = stream.normal();
        // A deviate of exactly zero would fit neither outcome.
        ASSERT_NE(z, 0.0f);
        float loudest = 0.0f;
        for (std::size_t c = 0; c < 3; ++c)
            for (std::size_t k = g * slot; k < (g + 1) * slot; ++k)
                loudest = std::max(loudest, std::fabs(result.acc[c * sim.ndata() + k]));
        if (z > 0.0f) {
            EXPECT_GT(loudest, 0.0f) << "grid " << g << " drew " << z;
            ++heard_count;
        } else {
            EXPECT_EQ(loudest, 0.0f) << "grid " << g << " drew " << z;
        }
    }
    // Both outcomes occur, so a stream taken from the wrong seed shows.
    EXPECT_GT(heard_count, 0u);
    EXPECT_LT(heard_count, heard.subfaults.size());
}

TEST(StationRun, FarStationIsOutsideTheRecordAndCounted) {
    // 3 rays on the fixture segment give 18 pairs. Each arrives after the 2 s record ends, so all
    // of them fall outside it and each loses its peak.
    const Simulator sim = fixture::build(config({{1}, {2}, {3}}, 2.0f, 0.02f), {small_segment()});
    const Simulation result = sim.run(station_at(36.0f, -118.0f), 1);  // ~220 km away, 2 s record
    for (float v : result.acc) ASSERT_EQ(v, 0.0f);
    EXPECT_EQ(result.census.pairs_attempted, 18u);
    EXPECT_EQ(result.census.pairs_outside_record, 18u);
    EXPECT_EQ(result.clipping.peaks_lost, 18u);
    EXPECT_GT(result.clipping.worst_overrun_s, 0.0f);
}

// A negative ray code never passes the checks; the fault injection makes every ray of a
// station meet the ray tracer with one, or puts a NaN into the record, for the callers' tests.
TEST(StationRun, InjectedFaultsReachTheRayTracerAndTheRecord) {
    // The guard clears the variable even when a failed assertion leaves the test early, so later
    // tests do not inherit an injected fault.
    struct Unset {
        ~Unset() { ::unsetenv("CORVANE_INJECT_FAULT"); }
    } unset;
    const Simulator sim = fixture::build(config(), {small_segment()});
    const Station s = station_at(34.05f, -117.95f);
    ::setenv("CORVANE_INJECT_FAULT", "negative_ray", 1);
    try {
        (void)sim.run(s, 1);
        FAIL() << "expected a fatal error";
    } catch (const Fatal& error) {
        EXPECT_STREQ(error.what(), "ray type -1 is negative; th1 would be undefined");
    }
    ::setenv("CORVANE_INJECT_FAULT", "non_finite_sample", 1);
    const std::vector<float> spoilt = sim.run(s, 1).acc;
    // The non-finite injection spoils exactly one sample of the record.
    EXPECT_EQ(std::count_if(spoilt.begin(), spoilt.end(), [](float a) { return std::isnan(a); }), 1);
    ::setenv("CORVANE_INJECT_FAULT", "negative-ray", 1);
    EXPECT_THROW((void)sim.run(s, 1), Fatal);  // a misspelt fault stops the run rather than pass
    ::unsetenv("CORVANE_INJECT_FAULT");
    // Once the variable is cleared, the same run is finite and not silent.
    const std::vector<float> sound = sim.run(s, 1).acc;
    EXPECT_TRUE(std::all_of(sound.begin(), sound.end(), [](float a) { return std::isfinite(a); }));
    EXPECT_TRUE(std::any_of(sound.begin(), sound.end(), [](float a) { return a != 0.0f; }));
}

TEST(StationRun, FixtureSwitchChangesTheDrawsReproducibly) {
    const Simulator sim = fixture::build(config(), {small_segment()});
    const Station s = station_at(34.05f, -117.95f);
    const std::vector<float> modern = sim.run(s, 8).acc;
    ::setenv("CORVANE_FIXTURE_RNG", "", 1);
    const std::vector<float> fixture = sim.run(s, 8).acc;
    const std::vector<float> fixture_again = sim.run(s, 8).acc;
    ::unsetenv("CORVANE_FIXTURE_RNG");
    EXPECT_NE(fixture, modern);
    EXPECT_EQ(fixture, fixture_again);
    EXPECT_EQ(sim.run(s, 8).acc, modern);
}

TEST(SubfaultPass, WeightBelowTheThresholdIsSkippedAndAtItSimulated) {
    Simulator sim = fixture::build(config(), {small_segment()});
    const Station s = station_at(34.05f, -117.95f);
    // 0.0009 lies below the threshold: no pair is attempted and no clipping is counted. 0.001 is
    // at the threshold and gives the full 12 pairs.
    for (MomentWeight& w : sim.weights[0]) w.value = 0.0009f;
    const Simulation skipped = sim.run(s, 1);
    for (float v : skipped.acc) ASSERT_EQ(v, 0.0f);
    EXPECT_EQ(skipped.census.pairs_attempted, 0u);
    EXPECT_EQ(skipped.clipping.peaks_lost, 0u);
    for (MomentWeight& w : sim.weights[0]) w.value = 0.001f;
    const Simulation simulated = sim.run(s, 1);
    EXPECT_EQ(simulated.census.pairs_attempted, 12u);
    EXPECT_TRUE(std::any_of(simulated.acc.begin(), simulated.acc.end(), [](float v) { return v != 0.0f; }));
}

TEST(TimeWindows, PathPlusSourceDurationTimesTwoPointOneTwo) {
    // Reference2010: path duration 0.063 s/km of slant distance; source duration
    // sqrt(moment scale) / corner frequency, the corner frequency being
    // taper factor x corner coefficient x shear velocity / (pi x subfault size).
    const Simulator sim = fixture::build(config(), {small_segment()});
    const Segment& seg = sim.slip.segments[0];
    const geom::SubfaultGeometry geometry = geom::subfault_geometry(fault_plane_of(seg), {34.05f, -117.95f});
    const WindowPass windows = sim.time_window_pass(seg, geometry, sim.angles[0], sim.strengths[0]);
    double largest = 0.0;
    // Grid coordinates run from 1 along strike and down dip, and grid_index turns them into the
    // index of the window and strength arrays.
    for (std::size_t j = 1; j <= seg.down_dip_count; ++j) {
        for (std::size_t i = 1; i <= seg.along_strike_count; ++i) {
            const geom::SubfaultRay ray = geometry.at(i, j);
            const std::size_t grid = seg.grid_index(i, j);
            const double vs = sim.vmod[source_layer_for(sim.vmod, ray.depth_km)].vsh_km_s;
            const double corner_hz = sim.rupture.factor(ray.depth_km) * sim.angles[0].corner_coeff * vs /
                                     (3.141592653589793 * sim.run_scalars.avg_subfault_km);
            const double expected =
                (0.063 * ray.slant_km + std::sqrt(sim.strengths[0][grid].moment_scale) / corner_hz) * 2.12;
            // The tolerance is relative, one part in 100,000 of the expected window.
            EXPECT_NEAR(windows.window_s[grid], expected, 1e-5 * expected) << i << "," << j;
            largest = std::max(largest, expected);
        }
    }
    // tmax is the longest window over all subfaults of the segment.
    EXPECT_NEAR(windows.tmax, largest, 1e-5 * largest);
}
