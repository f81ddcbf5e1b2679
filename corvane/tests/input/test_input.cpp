/*
 * Checks the input side of the model: building a Segment from a SegmentBuilder and indexing its
 * subfault grid, summing segments into a StochModel, cutting a layered velocity model at the Moho,
 * adding an air layer, and widening an InputLayer into a Layer. The helpers build a 3x2 fault in
 * which subfault k carries k in its slip and in fields offset by k. They also build a five-layer
 * crust whose shear velocities cross typical Moho values. Failures are checked either as a thrown
 * Fatal or, through fatal_message, by their exact text. Velocity model errors come back as a
 * ModelError alternative instead of a throw.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "fatal_message.hpp"
#include "fatal.hpp"
#include "input.hpp"

using corvane::testing_support::fatal_message;

using namespace corvane;

namespace {

// Subfault k gets slip k and the next three fields 1 + k, 2 + k and 30 + k, so any entry read from
// a grid shows its storage position; index 5 has 35 in its last field, the stress drop.
std::vector<Subfault> numbered_subfaults(std::size_t n) {
    std::vector<Subfault> v;
    for (std::size_t k = 0; k < n; ++k) {
        const float x = static_cast<float>(k);
        v.push_back(Subfault{Slip{x}, 1.0f + x, 2.0f + x, 30.0f + x});
    }
    return v;
}

// Sets every builder field, since build is fatal when any is missing; the grid gets exactly a * d
// subfaults, and length 2 with a = 3 gives the 3 km offset checked later.
SegmentBuilder builder(std::size_t a, std::size_t d, float length = 2.0f, float width = 1.5f) {
    SegmentBuilder b;
    b.fault_lon_deg(-117.5f)
        .fault_lat_deg(34.0f)
        .along_strike_count(a)
        .down_dip_count(d)
        .subfault_length_km(length)
        .subfault_width_km(width)
        .strike_deg(45.0f)
        .dip_deg(90.0f)
        .rake_deg(180.0f)
        .top_depth_km(1.0f)
        .hypocentre_along_strike_km(3.0f)
        .hypocentre_down_dip_km(4.0f)
        .subfaults(numbered_subfaults(a * d));
    return b;
}

// Compares field bytes instead of using ==, so values that only compare equal, such as -0 against
// 0, fail, and a NaN copied unchanged passes; padding between fields is never looked at.
bool same_bits(const InputLayer& x, const InputLayer& y) {
    return std::memcmp(&x.depth_km, &y.depth_km, sizeof(float)) == 0 &&
           std::memcmp(&x.thickness_km, &y.thickness_km, sizeof(float)) == 0 &&
           std::memcmp(&x.vp_km_s, &y.vp_km_s, sizeof(double)) == 0 &&
           std::memcmp(&x.vsh_km_s, &y.vsh_km_s, sizeof(double)) == 0 &&
           std::memcmp(&x.density_g_cm3, &y.density_g_cm3, sizeof(double)) == 0 &&
           std::memcmp(&x.attenuation_p, &y.attenuation_p, sizeof(float)) == 0 &&
           std::memcmp(&x.attenuation_s, &y.attenuation_s, sizeof(float)) == 0;
}

// Thicknesses 1..5 km, shear velocities 1, 2, 3.5, 4, 4.5 km/s.
std::vector<InputLayer> five_layers() {
    const float thickness[] = {1, 2, 3, 4, 5};
    const double vs[] = {1.0, 2.0, 3.5, 4.0, 4.5};
    std::vector<InputLayer> v;
    for (int k = 0; k < 5; ++k) {
        // Depth is left at zero for build_velocity_model to fill; vp is 1.75 times vs, and density
        // and both Q values grow with k, so a layer taken from the wrong position shows.
        v.push_back(InputLayer{0.0f, thickness[k], vs[k] * 1.75, vs[k], 2.0 + 0.1 * k, 100.0f + k, 50.0f + k});
    }
    return v;
}

// Unwraps a successful build; on a ModelError it records the error text, after which std::get
// throws std::bad_variant_access and the test stops there.
std::vector<InputLayer> built(std::span<const InputLayer> layers, double vs_moho) {
    auto result = build_velocity_model(layers, vs_moho);
    if (auto* e = std::get_if<ModelError>(&result)) ADD_FAILURE() << e->text();
    return std::get<std::vector<InputLayer>>(result);
}

}  // namespace

// ---- Segment grid --------------------------------------------------------------------

TEST(Segment, GridIndexFollowsRowsDownDip) {
    const Segment s = builder(3, 2).build();
    const struct {
        std::size_t i, j, index;
    } cases[] = {{1, 1, 0}, {2, 1, 1}, {3, 1, 2}, {1, 2, 3}, {2, 2, 4}, {3, 2, 5}};
    for (const auto& c : cases) EXPECT_EQ(s.grid_index(c.i, c.j), c.index) << c.i << "," << c.j;
    EXPECT_EQ(s.subfault_total(), 6u);
    // Entry 4 holds slip 4 from numbered_subfaults, which ties at to storage order.
    EXPECT_EQ(s.at(4).slip.value, 4.0f);
}

TEST(Segment, IndicesOutsideTheGridAreFatal) {
    const Segment s = builder(3, 2).build();
    // Each coordinate is tried at both ends, zero below and count plus one above.
    EXPECT_EQ(fatal_message([&] { s.grid_index(4, 1); }), "subfault (4,1) is outside the 3x2 grid");
    EXPECT_EQ(fatal_message([&] { s.grid_index(0, 1); }), "subfault (0,1) is outside the 3x2 grid");
    EXPECT_EQ(fatal_message([&] { s.grid_index(1, 3); }), "subfault (1,3) is outside the 3x2 grid");
    EXPECT_EQ(fatal_message([&] { s.grid_index(1, 0); }), "subfault (1,0) is outside the 3x2 grid");
    // at takes a zero-based position; 6 is one past the last of the six entries.
    EXPECT_THROW(s.at(6), Fatal);
}

TEST(Segment, WalkOrders) {
    const Segment s = builder(3, 2).build();
    // depth_major walks along strike within each down-dip row, which is storage order;
    // strike_major walks down dip first, so its positions jump by the row length 3.
    const std::vector<GridPos> depth{{1, 1}, {2, 1}, {3, 1}, {1, 2}, {2, 2}, {3, 2}};
    const std::vector<GridPos> strike{{1, 1}, {1, 2}, {2, 1}, {2, 2}, {3, 1}, {3, 2}};
    EXPECT_EQ(s.depth_major(), depth);
    EXPECT_EQ(s.strike_major(), strike);

    std::vector<std::size_t> depth_positions, strike_positions;
    for (auto p : s.depth_major()) depth_positions.push_back(s.grid_index(p.i, p.j));
    for (auto p : s.strike_major()) strike_positions.push_back(s.grid_index(p.i, p.j));
    EXPECT_EQ(depth_positions, (std::vector<std::size_t>{0, 1, 2, 3, 4, 5}));
    EXPECT_EQ(strike_positions, (std::vector<std::size_t>{0, 3, 1, 4, 2, 5}));

    const auto rows = s.depth_rows();
    ASSERT_EQ(rows.size(), 2u);
    for (std::size_t r = 0; r < 2; ++r) {
        ASSERT_EQ(rows[r].size(), 3u);
        // Rows are views into the segment's own storage, not copies: row r starts 3 r entries in.
        EXPECT_EQ(rows[r].data(), s.subfaults.data() + 3 * r) << "row " << r;
    }
}

TEST(Segment, DepthRowsOfAnEmptyRowAreFatal) {
    Segment s = builder(3, 2).build();
    // A zero row length while entries remain in the grid must not yield empty rows.
    s.along_strike_count = 0;
    EXPECT_THROW(s.depth_rows(), Fatal);
}

// ---- Building ------------------------------------------------------------------------

TEST(SegmentBuilder, StoresFieldsAndDerivesTheOffset) {
    const Segment s = builder(3, 2, 2.0f, 1.5f).build();
    // The offset is half the along-strike length: 3 * 0.5 * 2 = 3 km.
    EXPECT_EQ(s.along_strike_offset_km, 3.0f);
    EXPECT_EQ(s.fault_lon_deg, -117.5f);
    EXPECT_EQ(s.fault_lat_deg, 34.0f);
    EXPECT_EQ(s.subfault_width_km, 1.5f);
    EXPECT_EQ(s.strike_deg, 45.0f);
    EXPECT_EQ(s.rake_deg, 180.0f);
    EXPECT_EQ(s.hypocentre_along_strike_km, 3.0f);
    EXPECT_EQ(s.hypocentre_down_dip_km, 4.0f);
    EXPECT_EQ(s.subfaults[5].stress_drop_bars, 35.0f);
    // Odd count and a length that is not a power of two: (a * 0.5) first, then the length.
    const Segment t = builder(7, 1, 0.3f).build();
    EXPECT_EQ(t.along_strike_offset_km, (7.0f * 0.5f) * 0.3f);
}

TEST(SegmentBuilder, WrongGridLengthIsFatal) {
    SegmentBuilder b = builder(3, 2);
    b.subfaults(numbered_subfaults(5));
    // Five entries against 3 x 2 = 6; the message names both.
    EXPECT_EQ(fatal_message([&] { b.build(); }), "subfault grid holds 5 entries, expected 3x2");
}

TEST(SegmentBuilder, OverflowingGridIsFatal) {
    SegmentBuilder b = builder(1, 1);
    // The maximum count times 2 cannot be represented in std::size_t, and build rejects it as
    // Fatal.
    b.along_strike_count(std::numeric_limits<std::size_t>::max()).down_dip_count(2);
    EXPECT_THROW(b.build(), Fatal);
}

TEST(SegmentBuilder, EveryFieldMustBeSet) {
    SegmentBuilder b;
    b.fault_lon_deg(0).fault_lat_deg(0).along_strike_count(1).down_dip_count(1).subfault_length_km(1);
    b.subfault_width_km(1).strike_deg(0).dip_deg(45).rake_deg(0).top_depth_km(0).hypocentre_along_strike_km(0);
    b.subfaults(numbered_subfaults(1));
    EXPECT_THROW(b.build(), Fatal);  // hypocentre_down_dip_km missing
    b.hypocentre_down_dip_km(0);
    EXPECT_NO_THROW(b.build());
}

// ---- Whole model ---------------------------------------------------------------------

TEST(StochModel, TotalsOverSegments) {
    SegmentBuilder second = builder(1, 1, 1.0f, 1.0f);
    second.top_depth_km(0.0f).dip_deg(30.0f).hypocentre_down_dip_km(1.0f);
    // Area is 6 * 2 * 1.5 = 18 plus 1 * 1 * 1, giving 19 km^2. Hypocentre depth is the top plus
    // the down-dip distance times the sine of the dip: 1 + 4 * sin 90 = 5 against 0 + 1 * sin 30 =
    // 0.5, so the first segment sets the maximum.
    const StochModel m({builder(3, 2, 2.0f, 1.5f).build(), second.build()});
    ASSERT_EQ(m.segments.size(), 2u);
    EXPECT_EQ(m.subfault_count, 7u);
    EXPECT_FLOAT_EQ(m.fault_area_km2, 19.0f);
    EXPECT_FLOAT_EQ(m.max_hypocentre_depth_km, 5.0f);
    EXPECT_EQ(m.segments[1].dip_deg, 30.0f);
}

TEST(StochModel, DeepestNeverBelowZeroNorNaN) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    SegmentBuilder shallow = builder(2, 1);
    shallow.top_depth_km(-10.0f);
    SegmentBuilder undefined = builder(2, 1);
    undefined.top_depth_km(nan);
    SegmentBuilder deep = builder(1, 1);
    deep.top_depth_km(2.0f).dip_deg(30.0f).hypocentre_down_dip_km(2.0f);

    // A top of -10 with 4 km down a vertical dip gives -6; the result is positive zero, checked
    // with signbit because -0 == 0 would also pass.
    const StochModel negative({shallow.build()});
    EXPECT_EQ(negative.max_hypocentre_depth_km, 0.0f);
    EXPECT_FALSE(std::signbit(negative.max_hypocentre_depth_km));

    // The deep segment gives 2 + 2 * sin 30 = 3 km, and the NaN-topped segment does not turn the
    // maximum into NaN. The count is 1 + 2 + 2 = 5.
    const StochModel with_nan({deep.build(), undefined.build(), shallow.build()});
    EXPECT_NEAR(with_nan.max_hypocentre_depth_km, 3.0f, 1e-6f);
    EXPECT_EQ(with_nan.subfault_count, 5u);

    const StochModel empty({});
    EXPECT_EQ(empty.subfault_count, 0u);
    EXPECT_EQ(empty.fault_area_km2, 0.0f);
}

// ---- Velocity model ------------------------------------------------------------------

TEST(VelocityModel, TruncatesAtTheMoho) {
    const auto input = five_layers();
    // Output depths are running bottoms 1, 3, 6, 10, 15. The first layer with vs at or above
    // vs_moho becomes a zero-thickness half-space at the bottom depth of the layer above it, and
    // later layers are dropped: 4.0 and 3.9 both stop at the 4.0 km/s layer at 6 km. When no layer
    // reaches it, as with 10.0, the last layer keeps its bottom depth 15 and loses its thickness.
    const struct {
        double vs_moho;
        std::vector<float> depth, thickness;
    } cases[] = {
        {4.0, {1, 3, 6, 6}, {1, 2, 3, 0}},
        {3.9, {1, 3, 6, 6}, {1, 2, 3, 0}},
        {10.0, {1, 3, 6, 10, 15}, {1, 2, 3, 4, 0}},
        {2.0, {1, 1}, {1, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.vs_moho);
        const auto out = built(input, c.vs_moho);
        ASSERT_EQ(out.size(), c.depth.size());
        for (std::size_t k = 0; k < out.size(); ++k) {
            EXPECT_EQ(out[k].depth_km, c.depth[k]) << k;
            EXPECT_EQ(out[k].thickness_km, c.thickness[k]) << k;
            // Only depth and thickness change; every other field is copied from the same input
            // position.
            EXPECT_EQ(out[k].vp_km_s, input[k].vp_km_s) << k;
            EXPECT_EQ(out[k].vsh_km_s, input[k].vsh_km_s) << k;
            EXPECT_EQ(out[k].density_g_cm3, input[k].density_g_cm3) << k;
            EXPECT_EQ(out[k].attenuation_p, input[k].attenuation_p) << k;
            EXPECT_EQ(out[k].attenuation_s, input[k].attenuation_s) << k;
        }
    }
    EXPECT_EQ(input[0].depth_km, 0.0f);  // the input is left alone
}

TEST(VelocityModel, SingleLayerBecomesHalfSpace) {
    // A single layer slower than vs_moho becomes the half-space and keeps its bottom, 2 km, as its
    // depth.
    const std::vector<InputLayer> one{{0.0f, 2.0f, 5.0, 3.0, 2.5, 200.0f, 100.0f}};
    const auto out = built(one, 4.0);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].depth_km, 2.0f);
    EXPECT_EQ(out[0].thickness_km, 0.0f);
}

TEST(VelocityModel, NaNShearVelocityNeverReachesTheMoho) {
    auto input = five_layers();
    // A NaN never compares at or above vs_moho, so its layer is kept and the cut still falls at
    // the 4.0 km/s layer; on the first layer it also avoids MohoAtFirstLayer.
    input[1].vsh_km_s = std::numeric_limits<double>::quiet_NaN();
    EXPECT_EQ(built(input, 4.0).size(), 4u);
    input[0].vsh_km_s = std::numeric_limits<double>::quiet_NaN();
    EXPECT_EQ(built(input, 4.0).size(), 4u);
}

TEST(VelocityModel, Errors) {
    const auto none = build_velocity_model({}, 4.0);
    ASSERT_TRUE(std::holds_alternative<ModelError>(none));
    EXPECT_EQ(std::get<ModelError>(none).kind, ModelError::NoLayers);
    EXPECT_EQ(std::get<ModelError>(none).text(), "velocity model has no layers");

    auto input = five_layers();
    // Equality already counts as reaching the Moho, and the error carries the vs_moho value it was
    // given.
    for (double vs_moho : {4.0, 3.75}) {
        input[0].vsh_km_s = vs_moho;
        const auto r = build_velocity_model(input, vs_moho);
        ASSERT_TRUE(std::holds_alternative<ModelError>(r));
        const ModelError& e = std::get<ModelError>(r);
        EXPECT_EQ(e.kind, ModelError::MohoAtFirstLayer);
        EXPECT_EQ(e.vs_moho_km_s, vs_moho);
    }
    const ModelError four{ModelError::MohoAtFirstLayer, 4.0};
    // The value is printed in its shortest form, 4 and 3.75, without trailing zeros.
    EXPECT_EQ(four.text(),
              "the first layer already reaches vs_moho = 4 km/s, so there is no model above the Moho to simulate");
    const ModelError fraction{ModelError::MohoAtFirstLayer, 3.75};
    EXPECT_EQ(fraction.text(),
              "the first layer already reaches vs_moho = 3.75 km/s, so there is no model above the Moho to simulate");
}

TEST(AirLayer, AddsOneThinLayerOnTop) {
    const auto model = built(five_layers(), 10.0);
    // Air gets float 0.0001 km for depth and thickness, and for vp, vs and density the doubles of
    // the floats 0.001 and 0.0005 widened, hence the long literals; its Q values come from the old
    // top layer.
    const auto with_air = insert_air_layer(model);
    ASSERT_EQ(with_air.size(), model.size() + 1);
    const InputLayer& air = with_air[0];
    EXPECT_EQ(air.depth_km, 0.0001f);
    EXPECT_EQ(air.thickness_km, 0.0001f);
    EXPECT_EQ(air.vp_km_s, 0.0010000000474974513);
    EXPECT_EQ(air.vsh_km_s, 0.0005000000237487257);
    EXPECT_EQ(air.density_g_cm3, 0.0010000000474974513);
    EXPECT_EQ(air.attenuation_p, model[0].attenuation_p);
    EXPECT_EQ(air.attenuation_s, model[0].attenuation_s);
    // Every original layer moves down one place, unchanged to the bit.
    for (std::size_t k = 0; k < model.size(); ++k) EXPECT_TRUE(same_bits(with_air[k + 1], model[k])) << k;

    // A second call sees an air-like top and returns the model as it is.
    const auto twice = insert_air_layer(with_air);
    ASSERT_EQ(twice.size(), with_air.size());
    for (std::size_t k = 0; k < twice.size(); ++k) EXPECT_TRUE(same_bits(twice[k], with_air[k])) << k;
}

TEST(AirLayer, LeavesAirLikeTopsAlone) {
    const auto base = built(five_layers(), 10.0);
    auto thin = base;
    // Each of these tops counts as air already: a 0.0005 km layer, a depth of exactly 0.001 km, so
    // that limit is inclusive, or a vp of 0.01 km/s at the normal depth.
    thin[0].depth_km = thin[0].thickness_km = 0.0005f;
    auto at_limit = base;
    at_limit[0].depth_km = 0.001f;
    auto slow = base;
    slow[0].vp_km_s = 0.01;
    for (const auto* model : {&thin, &at_limit, &slow}) {
        const auto out = insert_air_layer(*model);
        ASSERT_EQ(out.size(), model->size());
        for (std::size_t k = 0; k < out.size(); ++k) EXPECT_TRUE(same_bits(out[k], (*model)[k])) << k;
    }
    // An empty model has no top layer to copy Q from, and the call is fatal.
    EXPECT_THROW(insert_air_layer({}), Fatal);
}

// Every field lands in its own place, and the double fields never pass through single
// precision: each input value is distinct and 6.1, 3.55, 2.7 are not floats. A swap of Qp and
// Qs, or vp narrowed through float, fails here first.
TEST(Layer, FromKeepsEachFieldAtFullPrecision) {
    // The float inputs are compared after widening to double, matching the Layer fields they land
    // in.
    const InputLayer in{0.1f, 0.3f, 6.1, 3.55, 2.7, 312.5f, 156.25f};
    const Layer l = Layer::from(in);
    EXPECT_EQ(l.depth_km, static_cast<double>(0.1f));
    EXPECT_EQ(l.thickness_km, static_cast<double>(0.3f));
    EXPECT_EQ(l.vp_km_s, 6.1);
    EXPECT_EQ(l.vsh_km_s, 3.55);
    EXPECT_EQ(l.density_g_cm3, 2.7);
    EXPECT_EQ(l.attenuation_p, 312.5f);
    EXPECT_EQ(l.attenuation_s, 156.25f);
}
