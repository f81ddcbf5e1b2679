/*
 * Gives the simulator tests a ready scenario. small_segment dices one segment into along × down
 * subfaults with equal slip, crust gives the layers, and config gives an HfConfig with a ray set
 * and record length. build joins the three through Simulator::build and returns the Simulator
 * directly.
 */
#pragma once
// A small scenario for the simulator tests: one vertical strike-slip segment in a
// two-layer crust over a half-space.
#include <variant>
#include <vector>

#include "input.hpp"
#include "sim/simulator.hpp"

namespace corvane::fixture {

inline Segment small_segment(std::size_t along = 3, std::size_t down = 2, float length_km = 2.0f, float width_km = 2.0f,
                             float slip = 100.0f) {
    std::vector<Subfault> subfaults;
    // One subfault per grid cell, along × down of them, in index order k; the third field rises by
    // 0.5 with each k.
    for (std::size_t k = 0; k < along * down; ++k)
        subfaults.push_back(Subfault{Slip{slip}, 1.0f, 0.5f * static_cast<float>(k), 50.0f});
    // The top lies at 2 km and the hypocentre 2 km down dip, so 4 km deep; the taper test counts
    // depth as top plus down-dip distance.
    return SegmentBuilder()
        .fault_lon_deg(-118.0f)
        .fault_lat_deg(34.0f)
        .along_strike_count(along)
        .down_dip_count(down)
        .subfault_length_km(length_km)
        .subfault_width_km(width_km)
        .strike_deg(0.0f)
        .dip_deg(90.0f)
        .rake_deg(180.0f)
        .top_depth_km(2.0f)
        .hypocentre_along_strike_km(3.0f)
        .hypocentre_down_dip_km(2.0f)
        .subfaults(std::move(subfaults))
        .build();
}

// The last entry is the half-space; Simulator::build ignores its thickness.
inline std::vector<InputLayer> crust() {
    // depth_km is that of each layer's base, as a built velocity model stores it.
    return {InputLayer{3.0f, 3.0f, 5.0, 2.9, 2.5, 300.0f, 150.0f},
            InputLayer{30.0f, 27.0f, 6.3, 3.6, 2.8, 600.0f, 300.0f},
            InputLayer{30.0f, 0.0f, 7.8, 4.5, 3.3, 1000.0f, 500.0f}};
}

// ndata is duration over dt, so the defaults give 20 / 0.02 = 1000 samples, and 40 s at 0.01 s
// gives 4000.
inline HfConfig config(std::vector<RayType> rayset = {{1}, {2}}, float duration_s = 20.0f, float dt = 0.02f,
                       float fmax_hz = 10.0f) {
    return HfConfig{SourceParameters{1.0f, 0.55f, RuptureVelocity{0.8f, 0.7f, 1.0f, 0.0f}},
                    PathParameters{std::move(rayset), PathDurationModel{PathDurationModel::Reference2010}},
                    SiteParameters{fmax_hz}, RecordParameters{duration_s, dt}};
}

// A SimError becomes a std::runtime_error with its text, so a test that expects a failure must
// call Simulator::build itself.
inline sim::Simulator build(const HfConfig& cfg, std::vector<Segment> segments,
                            std::vector<InputLayer> layers = crust()) {
    auto built = sim::Simulator::build(cfg, StochModel(std::move(segments)), layers);
    if (auto* error = std::get_if<sim::SimError>(&built)) throw std::runtime_error(error->text());
    return std::get<sim::Simulator>(std::move(built));
}

}  // namespace corvane::fixture
