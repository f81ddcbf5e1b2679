/*
 * Tests the ray-path code against a seven-layer model: placing a source off layer interfaces,
 * decoding a ray type into a takeoff and a shape, laying out the chain of layers a ray crosses,
 * and turning that chain into per-layer traversal counts, interaction kinds and directions. The
 * helpers build the model, sum layer bases, and drive a RayPath over a Rays buffer. Each
 * build_ray_path call reads the chain that lay_out left in state.rays, so the layout has to come
 * first. The last tests check that a reused RayState matches a fresh one and keeps its buffers,
 * and that the direction and wave-mode helpers behave as expected.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "fatal_message.hpp"
#include "fatal.hpp"
#include "ray/path.hpp"
#include "state.hpp"

using corvane::testing_support::fatal_message;

using namespace corvane;
using namespace corvane::ray;

namespace {

// A float 0.02 widened to double rather than the double literal, because the placement checks
// compare depths with exact equality and need the margin's exact value.
constexpr double kMargin = static_cast<double>(0.02f);

// The first field is 0 for every layer, the fifth is fixed at 2.7, and the same q fills both of
// the last two fields.
Layer layer(double thickness_km, double vp, double vs, float q = 100.0f) {
    return Layer{0.0, thickness_km, vp, vs, 2.7, q, q};
}

// Air layer, five crustal layers 1..5 km thick, and the half-space (layer 6) below the Moho.
std::vector<Layer> five_layer_model() {
    // Indices run 0 to 6. The zero-thickness last layer is what the descent treats as the Moho,
    // and its top is base_of(vmod, 5), about 15.0001 km.
    return {layer(static_cast<double>(0.0001f), 0.001, 0.0005),
            layer(1.0, 4.0, 2.0),
            layer(2.0, 5.0, 2.8),
            layer(3.0, 5.8, 3.3),
            layer(4.0, 6.2, 3.5),
            layer(5.0, 6.6, 3.8),
            layer(0.0, 8.0, 4.6)};
}

// Depth of the base of a layer, summed from the top in layer order.
double base_of(const std::vector<Layer>& vmod, std::size_t index) {
    double depth = 0.0;
    // Summed in index order, so base_of(vmod, 2) is 0.0001 + 1 + 2, about 3.0001 km. The order
    // fixes the rounding that the exact comparisons below rely on.
    for (std::size_t i = 0; i <= index; ++i) depth = depth + vmod[i].thickness_km;
    return depth;
}

// The last two arguments are layer 1 and the last index (6 here). The returned vector is a copy,
// and the caller's rays still holds the wave modes for inspection.
std::vector<std::size_t> lay_out(Rays& rays, const std::vector<Layer>& vmod, std::int32_t type, std::size_t source,
                                 WaveMode mode = WaveMode::Sh) {
    RayPath path(rays, mode);
    path.lay_out(RayShape::from_ray_type(type), vmod, source, 1, vmod.size() - 1);
    return rays.layer_indices;
}

}  // namespace

// A depth within kMargin of an interface moves to exactly kMargin from it, on the side it started.
// A depth exactly on an interface goes below it. A depth 0.5 km or more from an interface stays
// where it is.
TEST(SourceLayer, KeepsTheSourceOffInterfaces) {
    const auto vmod = five_layer_model();
    const double base2 = base_of(vmod, 2);
    const double base3 = base_of(vmod, 3);
    const struct {
        const char* what;
        double depth;
        double placed;
        std::size_t layer;
    } cases[] = {
        {"exactly on an interface: pushed below it", base2, base2 + kMargin, 3},
        {"just below an interface", base2 + 0.005, base2 + kMargin, 3},
        {"0.01 km above a base: lifted", base3 - 0.01, base3 - kMargin, 3},
        {"well inside a layer: unchanged", base2 + 1.0, base2 + 1.0, 3},
        {"half a kilometre below an interface: unchanged", base2 + 0.5, base2 + 0.5, 3},
    };
    for (const auto& c : cases) {
        const auto placed = source_layer(vmod, c.depth);
        ASSERT_TRUE(placed.has_value()) << c.what;
        // This is an exact comparison, so the placed depth must be computed as base + kMargin with
        // the same rounding.
        EXPECT_EQ(placed->depth_km, c.placed) << c.what;
        EXPECT_EQ(placed->layer, c.layer) << c.what;
    }
}

// Any depth at or below the Moho (15.0001 km) has no layer of its own. place_source then uses
// layer 5 and puts the source kMargin above its base.
TEST(SourceLayer, BelowTheHalfSpaceTopFallsBackToTheDeepestThickLayer) {
    const auto vmod = five_layer_model();
    const double moho = base_of(vmod, 5);
    for (double depth : {moho, moho + 0.01, moho + 40.0}) {
        EXPECT_FALSE(source_layer(vmod, depth).has_value()) << depth;
        const SourcePosition placed = place_source(vmod, depth);
        EXPECT_EQ(placed.layer, 5u) << depth;
        EXPECT_EQ(placed.depth_km, moho - kMargin) << depth;
    }
    // A source inside the model is placed as source_layer places it.
    const SourcePosition inside = place_source(vmod, 7.0);
    // 7.0 km lies between base 3 (6.0001) and base 4 (10.0001), so it falls in layer 4, well clear
    // of both interfaces.
    EXPECT_EQ(inside.layer, 4u);
    EXPECT_EQ(inside.depth_km, 7.0);
}

// The half-space has no thickness, so the deepest layer with thickness is layer 5, whose base is
// the Moho.
TEST(SourceLayer, DeepestLayerWithThickness) {
    const auto vmod = five_layer_model();
    const DeepestLayer deepest = deepest_layer_with_thickness(vmod);
    EXPECT_EQ(deepest.index, 5u);
    EXPECT_EQ(deepest.base_km, base_of(vmod, 5));

    // Zero-thickness layers inside the model count neither for the index nor for the base.
    std::vector<Layer> gappy = {layer(1.0, 5, 3), layer(0.0, 5, 3), layer(2.5, 5, 3), layer(0.0, 5, 3)};
    // The thicknesses here are 1, 0, 2.5 and 0. The scan skips zero-thickness layers without
    // stopping, so the result is index 2 with a base of 1 + 2.5 = 3.5.
    EXPECT_EQ(deepest_layer_with_thickness(gappy).index, 2u);
    EXPECT_EQ(deepest_layer_with_thickness(gappy).base_km, 3.5);

    std::vector<Layer> flat = {layer(0.0, 5, 3), layer(0.0, 5, 3)};
    // When no layer has thickness, the result is index 0 with a base of 0.
    EXPECT_EQ(deepest_layer_with_thickness(flat).index, 0u);
    EXPECT_EQ(deepest_layer_with_thickness(flat).base_km, 0.0);
}

// Odd types take off up, and even types take off down and reach the Moho. The count in the shape
// is (type − 1) / 2 in integer division, so 7 gives 3 and 8 gives 3.
TEST(RayType, TakeoffAndShape) {
    const struct {
        std::int32_t type;
        Takeoff takeoff;
        RayShape shape;
    } cases[] = {
        {1, Takeoff::Up, {RayShape::Upgoing, 0}}, {2, Takeoff::Down, {RayShape::DownToMoho, 0}},
        {3, Takeoff::Up, {RayShape::Upgoing, 1}}, {4, Takeoff::Down, {RayShape::DownToMoho, 1}},
        {7, Takeoff::Up, {RayShape::Upgoing, 3}}, {8, Takeoff::Down, {RayShape::DownToMoho, 3}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Takeoff::from_ray_type(c.type), c.takeoff) << c.type;
        EXPECT_EQ(RayShape::from_ray_type(c.type), c.shape) << c.type;
    }
}

TEST(RayType, NegativeTypeIsFatal) {
    // fatal_message runs the callable and returns the message passed to fatal. Both decoders
    // report negative types with the same text.
    EXPECT_EQ(fatal_message([] { Takeoff::from_ray_type(-1); }), "ray type -1 is negative; th1 would be undefined");
    EXPECT_EQ(fatal_message([] { RayShape::from_ray_type(-1); }), "ray type -1 is negative; th1 would be undefined");
    EXPECT_EQ(fatal_message([] { RayShape::from_ray_type(-12); }), "ray type -12 is negative; th1 would be undefined");
}

// Source in layer 3, receiver in layer 1. Type 2 descends to layer 5, repeats it for the Moho
// reflection, then climbs to 1. Type 3 repeats layer 1 for a surface bounce before doing the same.
// Type 4 adds one more full round trip.
TEST(RayPathLayout, TypesFromLayerThree) {
    const auto vmod = five_layer_model();
    Rays rays;
    const struct {
        std::int32_t type;
        std::vector<std::size_t> layers;
    } cases[] = {
        {1, {3, 2, 1}},
        {2, {3, 4, 5, 5, 4, 3, 2, 1}},
        {3, {3, 2, 1, 1, 2, 3, 4, 5, 5, 4, 3, 2, 1}},
        {4, {3, 4, 5, 5, 4, 3, 2, 1, 1, 2, 3, 4, 5, 5, 4, 3, 2, 1}},
    };
    for (const auto& c : cases) {
        // rays is reused across cases, yet each layout equals its expected list, so an earlier and
        // longer chain leaves nothing behind.
        EXPECT_EQ(lay_out(rays, vmod, c.type, 3), c.layers) << "type " << c.type;
        // Every segment carries the wave mode given to the RayPath.
        EXPECT_EQ(rays.wave_modes, std::vector<WaveMode>(c.layers.size(), WaveMode::Sh)) << "type " << c.type;
        EXPECT_EQ(rays.segment_count(), c.layers.size());
    }
    // The receiver layer as source: an up-going ray of one segment.
    EXPECT_EQ(lay_out(rays, vmod, 1, 1, WaveMode::P), (std::vector<std::size_t>{1}));
    EXPECT_EQ(rays.wave_modes, (std::vector<WaveMode>{WaveMode::P}));
    // A source in the turning layer reflects at once.
    EXPECT_EQ(lay_out(rays, vmod, 2, 5), (std::vector<std::size_t>{5, 5, 4, 3, 2, 1}));
}

TEST(RayPathLayout, DescentStopsAtTheFirstZeroThicknessLayerOrTheHalfSpace) {
    auto vmod = five_layer_model();
    Rays rays;
    {
        // Descending from layer 2 pushes layers 2 to 5 and returns 5, the layer just above the
        // zero-thickness layer 6.
        RayPath path(rays, WaveMode::Sh);
        EXPECT_EQ(path.descend_to_moho(vmod, 2, 6), 5u);
        EXPECT_EQ(rays.layer_indices, (std::vector<std::size_t>{2, 3, 4, 5}));
    }
    {
        // Starting in the half-space: nothing to cross.
        RayPath path(rays, WaveMode::Sh);
        // A start already in the zero-thickness layer pushes nothing and returns the start. This
        // second RayPath leaves layer_indices empty, so building one over rays resets the chain.
        EXPECT_EQ(path.descend_to_moho(vmod, 6, 6), 6u);
        EXPECT_TRUE(rays.layer_indices.empty());
        path.ascend_to(0, 1);
        EXPECT_TRUE(rays.layer_indices.empty());
    }
    {
        // An interior zero-thickness layer is a Moho for rays starting above it.
        vmod[4].thickness_km = 0.0;
        RayPath path(rays, WaveMode::Sh);
        // With layer 4 at zero thickness, a descent from layer 1 stops at layer 3.
        EXPECT_EQ(path.descend_to_moho(vmod, 1, 6), 3u);
        EXPECT_EQ(rays.layer_indices, (std::vector<std::size_t>{1, 2, 3}));
    }
    {
        // With no zero-thickness layer below, the descent runs to the last layer and
        // reports the bottom layer.
        std::vector<Layer> open = {layer(0.0001, 0.001, 0.0005), layer(1, 5, 3), layer(2, 6, 3.5)};
        RayPath path(rays, WaveMode::Sh);
        // With no zero-thickness layer, the result is the bottom index 2, but only layer 1 is
        // pushed.
        EXPECT_EQ(path.descend_to_moho(open, 1, 2), 2u);
        EXPECT_EQ(rays.layer_indices, (std::vector<std::size_t>{1}));
    }
}

// Type 3 from layer 3 gives the 13-segment chain 3,2,1,1,2,3,4,5,5,4,3,2,1. Layers 1 and 2 are
// crossed three times and layers 4 and 5 twice. Layer 3 gets two full crossings plus the part of
// the source segment above hs: 2 + 1/3 = 3 − below.
TEST(BuildRayPath, MohoMultipleCountsDirectionsAndTrim) {
    const auto vmod = five_layer_model();
    RayState state;
    lay_out(state.rays, vmod, 3, 3);
    const double hs = base_of(vmod, 2) + 1.0;  // one third into layer 3
    build_ray_path(state, vmod, hs, vmod[0].thickness_km);

    const double below = layer_fractions(vmod, 3, hs).below;
    EXPECT_NEAR(below, 2.0 / 3.0, 1e-12);
    const std::vector<float> s = {0, 3, 3, static_cast<float>(3.0 - below), 2, 2, 0};
    EXPECT_EQ(state.travel.s_traversals, s);
    EXPECT_EQ(state.travel.p_traversals, std::vector<float>(7, 0.0f));
    EXPECT_EQ(state.travel.takeoff, Direction::Up);  // nl = 4
    EXPECT_EQ(state.travel.deepest_layer, 5u);
    // love is 2 for this type 3 ray and 1 for the type 2 ray in the next test.
    EXPECT_EQ(state.love, 2);

    using enum Interaction;
    // Each entry is what happens at the end of its segment. Segment 2 ends with the surface bounce
    // in layer 1, and segment 7 ends with the Moho reflection in layer 5.
    const std::vector<Interaction> interactions = {Transmission, Transmission, Reflection,  Transmission, Transmission,
                                                   Transmission, Transmission, Reflection,  Transmission, Transmission,
                                                   Transmission, Transmission, Transmission};
    EXPECT_EQ(state.coefficients.interactions, interactions);
    std::vector<Direction> directions(13, Direction::Up);
    for (std::size_t k = 3; k <= 7; ++k) directions[k] = Direction::Down;  // surface bounce to Moho
    EXPECT_EQ(state.coefficients.directions, directions);
}

// A type 2 P ray from layer 3 gives the chain 3,4,5,5,4,3,2,1. The first segment goes down from hs
// and covers the part below it (2/3), and one more full crossing follows, so layer 3 counts 1 +
// 2/3 = 2 − above.
TEST(BuildRayPath, MohoReflectionTurnsAtTheTurningLayer) {
    const auto vmod = five_layer_model();
    RayState state;
    lay_out(state.rays, vmod, 2, 3, WaveMode::P);
    const double hs = base_of(vmod, 2) + 1.0;
    build_ray_path(state, vmod, hs, vmod[0].thickness_km);

    const double above = layer_fractions(vmod, 3, hs).above;
    EXPECT_EQ(state.travel.p_traversals, (std::vector<float>{0, 1, 1, static_cast<float>(2.0 - above), 2, 2, 0}));
    EXPECT_EQ(state.travel.s_traversals, std::vector<float>(7, 0.0f));
    EXPECT_EQ(state.travel.takeoff, Direction::Down);
    EXPECT_EQ(state.love, 1);
    // One reflection, at the end of the downward crossing of the turning layer (segment 2).
    for (std::size_t k = 0; k < 8; ++k) {
        EXPECT_EQ(state.coefficients.interactions[k], k == 2 ? Interaction::Reflection : Interaction::Transmission)
            << k;
        EXPECT_EQ(state.coefficients.directions[k], k <= 2 ? Direction::Down : Direction::Up) << k;
    }

    // A negative degeneracy forces the ray to leave upward, which trims the other side.
    state.rays.degeneracy = -1;
    build_ray_path(state, vmod, hs, vmod[0].thickness_km);
    EXPECT_EQ(state.travel.takeoff, Direction::Up);
    EXPECT_EQ(state.travel.p_traversals[3], static_cast<float>(2.0 - layer_fractions(vmod, 3, hs).below));
}

// With a single segment, the takeoff points toward the receiver. A receiver above the source gives
// Up, and a receiver level with or below it gives Down, so a tie goes down.
TEST(BuildRayPath, SingleSegmentIsDirectAndTakesOffTowardTheReceiver) {
    const auto vmod = five_layer_model();
    const double top = vmod[0].thickness_km;
    const double hs = top + 0.4;
    const struct {
        double receiver;
        Direction takeoff;
    } cases[] = {{top, Direction::Up}, {hs, Direction::Down}, {hs + 0.3, Direction::Down}};
    for (const auto& c : cases) {
        RayState state;
        lay_out(state.rays, vmod, 1, 1);
        build_ray_path(state, vmod, hs, c.receiver);
        EXPECT_EQ(state.travel.takeoff, c.takeoff) << c.receiver;
        EXPECT_EQ(state.coefficients.directions, std::vector<Direction>{c.takeoff}) << c.receiver;
        EXPECT_EQ(state.coefficients.interactions, std::vector<Interaction>{Interaction::Direct});
        EXPECT_EQ(state.travel.deepest_layer, 1u);
    }
    // Receiver at the top of layer 1, source 0.4 km below: the ray crosses 0.4 km of it.
    RayState state;
    lay_out(state.rays, vmod, 1, 1);
    build_ray_path(state, vmod, hs, top);
    // Layer 1 is 1 km thick, so the 0.4 entry is both the depth crossed and the fraction of the
    // layer crossed.
    EXPECT_NEAR(state.travel.s_traversals[1], 0.4f, 1e-6f);
}

TEST(BuildRayPath, EmptyChainAndBadIndicesAreFatal) {
    const auto vmod = five_layer_model();
    RayState state;
    // A default RayState holds no segments.
    EXPECT_EQ(fatal_message([&] { build_ray_path(state, vmod, 1.0, 0.0001); }),
              "build_ray_path needs at least one ray segment");
    // An up-going ray from layer 0 has nothing to cross.
    lay_out(state.rays, vmod, 1, 0);
    // Type 1 from layer 0 gives an empty chain, which is also fatal.
    EXPECT_EQ(fatal_message([&] { build_ray_path(state, vmod, 0.00005, 0.0001); }),
              "build_ray_path needs at least one ray segment");
    // A layer outside the model.
    RayPath(state.rays, WaveMode::Sh).push(9);
    EXPECT_NE(fatal_message([&] { build_ray_path(state, vmod, 1.0, 0.0001); }).find("index out of range"),
              std::string::npos);
}

TEST(LayerFractions, AboveAndBelowADepth) {
    const auto vmod = five_layer_model();
    // Layer 4 is 4 km thick with its top at 6.0001 km. A point 1 km into it leaves 1/4 of the
    // layer above and 3/4 below.
    const LayerFractions f = layer_fractions(vmod, 4, base_of(vmod, 3) + 1.0);
    EXPECT_NEAR(f.above, 0.25, 1e-12);
    EXPECT_NEAR(f.below, 0.75, 1e-12);
    // At the very top of a layer, the fraction above is exactly 0.
    EXPECT_EQ(layer_fractions(vmod, 1, vmod[0].thickness_km).above, 0.0);
}

// Type 2 from layer 2 reaches layer 5, so the view covers layers 0 to 5: six entries.
TEST(TraversedLayers, ViewsLayersDownToTheDeepest) {
    const auto vmod = five_layer_model();
    RayState state;
    lay_out(state.rays, vmod, 2, 2);
    build_ray_path(state, vmod, base_of(vmod, 1) + 0.5, vmod[0].thickness_km);
    const TraversedLayers view = traversed_layers(state, vmod);
    ASSERT_EQ(view.size(), 6u);
    std::size_t i = 0;
    for (const TraversedLayer t : view) {
        // Each entry's layer has the same address as the model's element, so the view refers to
        // vmod rather than copying it.
        EXPECT_EQ(&t.layer, &vmod[i]);
        EXPECT_EQ(t.s, state.travel.s_traversals[i]);
        EXPECT_EQ(t.p, 0.0f);
        ++i;
    }
    EXPECT_EQ(i, 6u);

    // A deepest layer past the model's end makes building the view fatal.
    state.travel.deepest_layer = 7;
    EXPECT_NE(fatal_message([&] { traversed_layers(state, vmod); }).find("index out of range"), std::string::npos);
}

// A reused state gives every ray what a fresh one gives, nothing of an earlier longer ray
// surviving, and keeps its storage.
TEST(RayState, ReuseMatchesAFreshStateAndKeepsStorage) {
    const auto vmod = five_layer_model();
    const double hs = base_of(vmod, 2) + 1.0;
    // Every trace lays out from layer 3 and builds from the same source depth, so only the type
    // differs between runs.
    const auto trace = [&](RayState& state, std::int32_t type) {
        lay_out(state.rays, vmod, type, 3);
        build_ray_path(state, vmod, hs, vmod[0].thickness_km);
    };
    const auto storage_of = [](const RayState& s) {
        return std::vector<const void*>{s.rays.layer_indices.data(),        s.rays.wave_modes.data(),
                                        s.travel.p_traversals.data(),       s.travel.s_traversals.data(),
                                        s.coefficients.interactions.data(), s.coefficients.directions.data()};
    };
    RayState state;
    // The type 4 ray has 19 segments, the most of these types. Every later, shorter ray fits in
    // the storage it leaves.
    trace(state, 4);  // the longest of the rays first
    const std::vector<const void*> storage = storage_of(state);
    for (std::int32_t type : {1, 3, 2, 4, 1}) {
        trace(state, type);
        RayState fresh;
        trace(fresh, type);
        EXPECT_EQ(state.rays.layer_indices, fresh.rays.layer_indices) << "type " << type;
        EXPECT_EQ(state.travel.p_traversals, fresh.travel.p_traversals) << "type " << type;
        EXPECT_EQ(state.travel.s_traversals, fresh.travel.s_traversals) << "type " << type;
        EXPECT_EQ(state.travel.deepest_layer, fresh.travel.deepest_layer) << "type " << type;
        EXPECT_EQ(state.travel.takeoff, fresh.travel.takeoff) << "type " << type;
        EXPECT_EQ(state.coefficients.interactions, fresh.coefficients.interactions) << "type " << type;
        EXPECT_EQ(state.coefficients.directions, fresh.coefficients.directions) << "type " << type;
        EXPECT_EQ(state.love, fresh.love) << "type " << type;
        // The same data pointers after each ray show that no buffer was reallocated, while the
        // equal contents show that none kept stale entries.
        EXPECT_EQ(storage_of(state), storage) << "type " << type;
    }
    EXPECT_EQ(state.travel.deepest_layer, 3u);  // the last ray, upgoing from layer 3
}

TEST(Direction, ParityAndFlip) {
    // Even values give Up and odd values give Down, negatives included: −1 gives Down and −2 gives
    // Up.
    EXPECT_EQ(Direction::from_parity(0), Direction::Up);
    EXPECT_EQ(Direction::from_parity(3), Direction::Down);
    EXPECT_EQ(Direction::from_parity(-1), Direction::Down);
    EXPECT_EQ(Direction::from_parity(-2), Direction::Up);
    EXPECT_EQ(Direction(Direction::Up).flipped(), Direction::Down);
    EXPECT_EQ(Direction(Direction::Down).flipped(), Direction::Up);
    EXPECT_TRUE(is_shear(WaveMode::Sv) && is_shear(WaveMode::Sh) && !is_shear(WaveMode::P));
}
