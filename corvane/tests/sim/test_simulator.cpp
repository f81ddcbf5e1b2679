#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "sim/checks.hpp"
#include "sim/simulator.hpp"
#include "sim_fixture.hpp"

using namespace corvane;
using namespace corvane::sim;
using corvane::fixture::config;
using corvane::fixture::crust;
using corvane::fixture::small_segment;

TEST(Simulator, AlphaTRaisesCornerForShallowReverseFaults) {
    EXPECT_FLOAT_EQ(alpha_t(30.0f, 90.0f, 0.55f), 0.64516133f);
    EXPECT_FLOAT_EQ(alpha_t(60.0f, 90.0f, 0.55f), 0.7317073f);
    for (float rake : {0.0f, -90.0f, 270.0f, 180.0f}) EXPECT_EQ(alpha_t(30.0f, rake, 0.55f), 1.0f) << rake;
    EXPECT_EQ(alpha_t(90.0f, 90.0f, 0.55f), 1.0f);
    EXPECT_EQ(alpha_t(std::nanf(""), 90.0f, 0.55f), 1.0f);
}

TEST(Simulator, SampleCountSaturates) {
    EXPECT_EQ(sample_count(40.0f, 0.01f), 4000u);
    EXPECT_EQ(sample_count(-1.0f, 0.01f), 0u);
    EXPECT_EQ(sample_count(std::nanf(""), 0.01f), 0u);
    EXPECT_EQ(sample_count(std::numeric_limits<float>::infinity(), 0.01f), std::numeric_limits<std::uint64_t>::max());
}

TEST(Simulator, ConsistentSegmentsBuildAndDifferentOnesAreReported) {
    const HfConfig cfg = config();
    EXPECT_NO_THROW(fixture::build(cfg, {small_segment(), small_segment(1, 1)}));

    const auto error_of = [&](std::vector<Segment> segments) {
        auto built = Simulator::build(cfg, StochModel(std::move(segments)), crust());
        EXPECT_TRUE(std::holds_alternative<SimError>(built));
        return std::get<SimError>(built).text();
    };
    EXPECT_EQ(error_of({small_segment(), small_segment(), small_segment(3, 2, 2.0f, 2.5f)}),
              "segment 2 has subfault_width_km = 2.5 km, but segment 0 has 2 km; every segment must be diced the "
              "same way because the subfault size is one quantity for the whole run");
    EXPECT_EQ(error_of({small_segment(), small_segment(3, 2, 3.0f, 2.5f)}),
              "segment 1 has subfault_length_km = 3 km, but segment 0 has 2 km; every segment must be diced the "
              "same way because the subfault size is one quantity for the whole run");
}

TEST(Simulator, WeightsOfOneActiveSubfault) {
    Segment seg = small_segment(3, 1);
    for (Subfault& s : seg.subfaults) s.slip.value = 0.0f;
    seg.subfaults[1].slip.value = 3.0f;
    const Simulator sim = fixture::build(config(), {seg});
    EXPECT_NEAR(sim.weights[0][1].value, 1.0f, 1e-6f);
    EXPECT_EQ(sim.weights[0][0].value, 0.0f);
    // moment_scale = total / (sqrt(1) * subevent): the one subfault carries the whole moment.
    const SourceStrength s = sim.strengths[0][1];
    EXPECT_FLOAT_EQ(s.subevent_moment, 50.0f * 2.0f * 2.0f * 2.0f * 1e21f);
    // Slip 3 over a 2 x 2 km subfault at 3 km depth (2.9 km/s, 2.5 g/cm^3): a moment of
    // 3 * 2.9^2 * 2.5 * 4 * 1e20 = 2.523e22 dyn cm over a subevent of 4e23 dyn cm.
    EXPECT_NEAR(s.moment_scale, 0.063075f, 1e-6f * 0.063075f);
}

TEST(Simulator, WeightsAndMomentScaleOfSeveralActiveSubfaults) {
    // Two rows of three subfaults with slip 100, the upper row in the 2.9 km/s, 2.5 g/cm^3
    // layer, the lower in the 3.6 km/s, 2.8 g/cm^3 one: raw weights 8410 and 14515.2, which
    // the normalisation scales so that the six active ones average 1.
    const Simulator sim = fixture::build(config(), {small_segment(3, 2)});
    float sum = 0.0f;
    for (std::size_t k = 0; k < 6; ++k) {
        const float expected = k < 3 ? 0.73369044f : 1.2663096f;
        EXPECT_NEAR(sim.weights[0][k].value, expected, 2e-6f * expected) << k;
        sum += sim.weights[0][k].value;
    }
    EXPECT_NEAR(sum / 6.0f, 1.0f, 1e-6f);
    // The total moment, 6.87756e24 dyn cm, over sqrt(6) subevents of 4e23 dyn cm.
    for (std::size_t k = 0; k < 6; ++k)
        EXPECT_NEAR(sim.strengths[0][k].moment_scale, 7.0193803f, 2e-6f * 7.0193803f) << k;

    // A raw weight of exactly 0.001 (slip 0.001/8 on a subfault of rigidity times area 8)
    // is not active, so the one active subfault still averages 1 alone, but it is scaled.
    std::vector<InputLayer> layers = crust();
    layers[0].vsh_km_s = 1.0;
    layers[0].density_g_cm3 = 2.0;
    Segment seg = small_segment(3, 1);
    seg.subfaults[0].slip.value = 0.0f;
    seg.subfaults[1].slip.value = 3.0f;
    seg.subfaults[2].slip.value = 0.001f / 8.0f;
    const Simulator threshold = fixture::build(config(), {seg}, layers);
    EXPECT_NEAR(threshold.weights[0][1].value, 1.0f, 1e-6f);
    EXPECT_NEAR(threshold.weights[0][2].value, 0.001f / 24.0f, 1e-6f * 0.001f / 24.0f);
    EXPECT_NEAR(threshold.strengths[0][1].moment_scale, 0.00600025f, 1e-6f * 0.00600025f);
}

TEST(Simulator, NoActiveSubfaultIsAnError) {
    Segment seg = small_segment();
    for (Subfault& s : seg.subfaults) s.slip.value = 0.0f;
    auto built = Simulator::build(config(), StochModel({seg}), crust());
    ASSERT_TRUE(std::holds_alternative<SimError>(built));
    EXPECT_EQ(std::get<SimError>(built).kind, SimError::NoActiveSubfault);
}

TEST(Simulator, SourceAboveTheReceiverIsAnErrorOnlyWhenRaysAreTraced) {
    // A top layer thin enough to count as the air layer keeps its rigidity, so a flat fault
    // inside it carries moment but lies above the receiver at the layer's base.
    std::vector<InputLayer> layers = crust();
    layers.insert(layers.begin(), InputLayer{0.0005f, 0.0005f, 5.0, 2.9, 2.5, 300.0f, 150.0f});
    Segment seg = small_segment();
    seg.dip_deg = 0.0f;
    seg.top_depth_km = 0.0002f;
    auto traced = Simulator::build(config({{0}, {1}}), StochModel({seg}), layers);
    ASSERT_TRUE(std::holds_alternative<SimError>(traced));
    EXPECT_EQ(std::get<SimError>(traced).text(),
              "segment 0, subfault (1,1) has its centre at depth 0.0002 km, above the receiver level at 0.0005 km "
              "(the base of the top layer); rays cannot be traced from there");
    EXPECT_TRUE(std::holds_alternative<Simulator>(Simulator::build(config({{0}}), StochModel({seg}), layers)));
    EXPECT_TRUE(std::holds_alternative<Simulator>(Simulator::build(config({}), StochModel({seg}), layers)));
}

TEST(Simulator, PreparedModelAndScalars) {
    const Simulator sim = fixture::build(config({{1}}, 40.0f, 0.01f), {small_segment()});
    ASSERT_EQ(sim.vmod.size(), 4u);  // air layer on top
    EXPECT_EQ(sim.vmod[0].thickness_km, static_cast<double>(0.0001f));
    EXPECT_EQ(sim.ndata(), 4000u);
    EXPECT_EQ(sim.run_scalars.max_shear_velocity_km_s, 4.5f);
    EXPECT_EQ(sim.run_scalars.avg_subfault_km, 2.0f);
    EXPECT_EQ(sim.siteamp_log_freq[0], -4.6051702f);
    EXPECT_EQ(sim.angles[0].corner_coeff, 1.0f);  // strike-slip keeps the constant
}

TEST(Simulator, RuptureTaperFollowsDeepestHypocentre) {
    Segment shallow = small_segment();
    shallow.hypocentre_down_dip_km = 8.0f;  // 2 + 8 = 10 km deep
    EXPECT_EQ(fixture::build(config(), {shallow}).rupture.deep_top_km, 15.0f);
    EXPECT_EQ(fixture::build(config(), {shallow}).rupture.deep_base_km, 20.0f);
    Segment deep = small_segment();
    deep.hypocentre_down_dip_km = 20.0f;  // 22 km
    const Simulator sim = fixture::build(config(), {deep});
    EXPECT_FLOAT_EQ(sim.rupture.deep_top_km, 22.0f);
    EXPECT_FLOAT_EQ(sim.rupture.deep_base_km, 27.0f);
}

TEST(Simulator, ValuesThatCannotGiveARecordAreNamedWithTheirPlace) {
    const auto error_of = [](const HfConfig& cfg, Segment seg, std::vector<InputLayer> layers) {
        auto built = Simulator::build(cfg, StochModel({std::move(seg)}), layers);
        EXPECT_TRUE(std::holds_alternative<SimError>(built));
        return std::holds_alternative<SimError>(built) ? std::get<SimError>(built).text() : std::string();
    };
    Segment seg = small_segment();
    seg.subfaults[4].rupture_time_s = std::numeric_limits<float>::infinity();  // (2,2) in a 3 x 2 grid
    EXPECT_EQ(error_of(config(), seg, crust()),
              "rupture_time_s of segment 0, subfault (2,2) is inf: a rupture time must be finite, within 10000 s of "
              "the origin and within 2^30 samples of dt = 0.02 s");
    std::vector<InputLayer> layers = crust();
    layers[1].attenuation_s = 0.5f;
    EXPECT_EQ(error_of(config(), small_segment(), layers),
              "quality_factor_s of layer 1 is 0.5: a quality factor must be finite and at least 1 (below 1 a wave "
              "loses its energy within one cycle)");
    HfConfig cfg = config();
    cfg.record.dt_s = 0.0f;
    EXPECT_EQ(error_of(cfg, small_segment(), crust()),
              "dt is 0: the sample interval must be positive and shorter than the record (duration_s = 20 s)");
    // The half-space's thickness is not used, so whatever it holds passes.
    layers = crust();
    layers.back().thickness_km = std::nanf("");
    EXPECT_TRUE(std::holds_alternative<Simulator>(Simulator::build(config(), StochModel({small_segment()}), layers)));
}

TEST(Simulator, StationChecksKeepTheEndsOfEachRange) {
    const auto problem = [](float lat, float lon, float kappa, float q) {
        return check_station(Station{lon, lat, "s", kappa, q}, 7);
    };
    EXPECT_FALSE(problem(90.0f, -360.0f, 0.0f, 2.0f));
    EXPECT_FALSE(problem(-90.0f, 360.0f, 1.0f, -1.0f));
    EXPECT_EQ(problem(90.5f, 0.0f, 0.04f, 0.6f).value_or(""),
              "latitude_deg of station 7 is 90.5: a latitude must lie in -90 .. 90 degrees");
    EXPECT_EQ(problem(0.0f, 0.0f, -0.0f, std::nanf("")).value_or("").substr(0, 40),
              "q_frequency_exponent of station 7 is NaN");
}

// Every ray code of the set is checked when the simulator is built (the module checks them when
// the path parameters are made), as are the source constants, each up to its bound.
TEST(Simulator, RayCodesAndSourceConstantsKeepTheEndsOfTheirRanges) {
    struct Case {
        std::vector<std::int32_t> rays;
        float czero, calpha, frac;
        const char* error;  // the start of the message, or nullptr
    };
    const Case cases[] = {
        {{0, 1, kMaxRayCode},
         kMaxCornerFrequencyConstant,
         kMaxCornerFrequencyAlpha,
         kMaxRuptureVelocityFactor,
         nullptr},
        {{1, -1}, 2.1f, 0.5f, 0.8f, "rayset element 1 is -1: a ray code must lie in 0 .. 1000"},
        {{kMaxRayCode + 1}, 2.1f, 0.5f, 0.8f, "rayset element 0 is 1001: a ray code must lie in 0 .. 1000"},
        {{1}, 100.5f, 0.5f, 0.8f, "corner_frequency_constant is 100.5: the corner-frequency constant must be"},
        {{1}, 2.1f, 100.5f, 0.8f, "corner_frequency_alpha is 100.5: it must lie in 0 .. 100"},
        {{1}, 2.1f, 0.5f, 2.5f, "rupture_velocity_fraction is 2.5: a rupture speed factor must be positive and"},
    };
    for (const Case& c : cases) {
        HfConfig cfg = config();
        cfg.path.rayset.clear();
        for (std::int32_t code : c.rays) cfg.path.rayset.push_back(RayType{code});
        cfg.source.czero = c.czero;
        cfg.source.calpha = c.calpha;
        cfg.source.rupture_velocity.frac = c.frac;
        const auto error = check_config(cfg);
        if (c.error == nullptr) {
            EXPECT_FALSE(error) << error->text();
        } else {
            ASSERT_TRUE(error) << c.error;
            EXPECT_EQ(error->text().substr(0, std::string(c.error).size()), c.error);
        }
    }
    EXPECT_FALSE(check_vs_moho(4.0));
    EXPECT_EQ(check_vs_moho(1e39).value_or(""),
              "vs_moho_km_s is inf: the shear velocity that marks the Moho must be a positive number of km/s, finite "
              "in single precision");
    EXPECT_TRUE(check_vs_moho(-0.0));
}
