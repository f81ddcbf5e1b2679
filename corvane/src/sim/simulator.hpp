#pragma once
// The simulator: everything about one earthquake that does not depend on the station,
// computed once and then only read by every station run (on any number of threads).
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "config.hpp"
#include "input.hpp"
#include "sim/duration.hpp"
#include "sim/records.hpp"
#include "sim/subfault_pass.hpp"
#include "state.hpp"

namespace corvane::sim {

// Why a simulator cannot be built. Segments diced differently is the one error of the
// method itself; the others reject models whose traces would be NaN or zero, or whose rays
// could not be traced, before any station is run: BadValue names the argument, where it
// sits (segment, subfault, layer) and its value, with the rule it breaks (sim/checks.hpp).
struct SimError {
    enum Kind { InconsistentSegments, NoActiveSubfault, SourceAboveReceiver, BadValue } kind;
    std::uint64_t segment = 0;
    std::string dimension = {};  // "subfault_length_km" or "subfault_width_km"
    float found = 0.0f;
    float expected = 0.0f;
    std::size_t along_strike = 0;  // 1-based position of the offending subfault
    std::size_t down_dip = 0;
    float depth_km = 0.0f;
    float receiver_depth_km = 0.0f;
    std::string argument = {};    // BadValue: the argument's name, as the caller gave it
    std::string location = {};    // "segment 0, subfault (2,1)", "layer 3", or empty
    std::string value_text = {};  // the value as format_number writes it
    std::string rule = {};

    std::string text() const;
};

struct Simulation {
    std::size_t ndata;
    float dt;
    std::vector<float> acc;  // (3, ndata) row-major: E090, N000, Vertical; cm/s^2
    Clipping clipping;
    Census census;
};

// 20 frequencies of the quarter-wavelength site table, Hz.
inline constexpr std::array<float, 20> kSiteFrequenciesHz = {0.01f, 0.02f, 0.03f, 0.05f, 0.07f, 0.1f, 0.2f,
                                                             0.3f,  0.5f,  0.7f,  1.0f,  2.0f,  3.0f, 5.0f,
                                                             7.0f,  10.0f, 20.0f, 30.0f, 50.0f, 70.0f};

class Simulator {
  public:
    static std::variant<Simulator, SimError> build(const HfConfig& config, const StochModel& slip,
                                                   std::span<const InputLayer> layers);

    std::uint64_t ndata() const { return run_scalars.ndata; }

    // One station's three-component record. Thread-safe; throws corvane::Fatal when an
    // internal limit is broken (a negative ray code, a sample number beyond 32 bits).
    Simulation run(Station station, std::uint64_t seed) const;
    // The same with physics beyond the method (sim/physics.hpp); with no option active the
    // record is the one above, bit for bit.
    Simulation run(Station station, std::uint64_t seed, const PhysicsOptions& physics) const;

    WindowPass time_window_pass(const Segment& seg, const geom::SubfaultGeometry& geometry,
                                const SegmentAngles& segment_angles,
                                std::span<const SourceStrength> segment_strengths) const;
    // The same with the window options of sim/physics.hpp.
    WindowPass time_window_pass(const Segment& seg, const geom::SubfaultGeometry& geometry,
                                const SegmentAngles& segment_angles, std::span<const SourceStrength> segment_strengths,
                                const PhysicsOptions& physics) const;

    StochModel slip;
    std::vector<std::vector<MomentWeight>> weights;
    std::vector<std::vector<SourceStrength>> strengths;
    std::vector<Layer> vmod;
    RuptureVelocityTaper rupture;
    // The seismic moment of the slip model, sum of rigidity x area x slip over the subfaults,
    // the rigidity that of the layer at each row's centre depth (dyne-cm).
    float moment_dyn_cm = 0.0f;
    DurationTable path_duration;
    std::vector<SegmentAngles> angles;
    std::vector<RayType> rayset;
    RunScalars run_scalars;
    std::array<float, 20> siteamp_log_freq;

  private:
    Simulation run_with(Station station, std::uint64_t seed, const PhysicsOptions* physics) const;
    explicit Simulator(StochModel model) : slip(std::move(model)) {}
};

// The station stream gives the pre-drawn deviates of the vertical radiation pattern and
// nothing else; every later stream is a respawn of it.
std::pair<rng::DrawSource, Deviates> seed_and_predraw(std::uint64_t seed, std::size_t radv_sample_count);

// The layer holding a depth: the first whose base is at or below it, else the last.
std::size_t source_layer_for(std::span<const Layer> vmod, float depth_km);

// The corner-frequency factor 1 / (1 + dip_factor * rake_factor * calpha).
float alpha_t(float dip_deg, float rake_deg, float calpha);

// The segment laid out for the geometry of its subfaults.
geom::FaultPlane fault_plane_of(const Segment& seg);

// Samples from seconds: truncate(duration / dt) as an unsigned count, saturating.
std::uint64_t sample_count(float duration_s, float dt_s);

}  // namespace corvane::sim
