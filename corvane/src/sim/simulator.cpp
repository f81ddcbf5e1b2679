/*
 * Builds the station-independent simulator state for one earthquake and rejects inputs it cannot
 * simulate. Simulator::build checks the segments, configuration, slip and layers, and only then
 * computes. It adds the air layer to the model and normalises the moment weights, which also
 * yields the average subfault size, total moment and active count. From those it derives each
 * subfault's source strength, the layer table, the per-segment angles and corner coefficients, the
 * rupture taper and the run scalars. Two checks that need the assembled simulator run last, so any
 * error returns before a station is run.
 */
#include "sim/simulator.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "constants.hpp"
#include "format.hpp"
#include "sim/checks.hpp"

namespace corvane::sim {

namespace {

// The envelope of every subfault window: its peak at 0.2 and its end level at 0.05 of the
// window, and the number of random angle sets of the conical radiation average.
constexpr float kWindowPeakFraction = 0.2f;
constexpr float kWindowEndFraction = 0.05f;
constexpr std::uint64_t kConicalSampleCount = 1000;

// Reads slip.segments.front(), so it must not be called with no segments; build tests for that
// first. Returns the first mismatch found, comparing each later segment with segment 0.
std::optional<SimError> check_segment_sizes(const StochModel& slip) {
    const Segment& first = slip.segments.front();
    for (std::size_t k = 1; k < slip.segments.size(); ++k) {
        const Segment& seg = slip.segments[k];
        // A NaN compares unequal, so it is reported too.
        if (!(seg.subfault_length_km == first.subfault_length_km)) {
            return SimError{.kind = SimError::InconsistentSegments,
                            .segment = k,
                            .dimension = "subfault_length_km",
                            .found = seg.subfault_length_km,
                            .expected = first.subfault_length_km};
        }
        // Width is compared only after length matches, so a segment differing in both reports its
        // length.
        if (!(seg.subfault_width_km == first.subfault_width_km)) {
            return SimError{.kind = SimError::InconsistentSegments,
                            .segment = k,
                            .dimension = "subfault_width_km",
                            .found = seg.subfault_width_km,
                            .expected = first.subfault_width_km};
        }
    }
    return std::nullopt;
}

// The layer of the prepared model holding a row of subfaults: the first whose base is not
// above the row's depth, else the last.
const InputLayer& row_layer(std::span<const InputLayer> layers, float depth_km) {
    // The negated comparison also stops at a layer whose depth is NaN, since NaN < x is false.
    for (const InputLayer& layer : layers)
        if (!(layer.depth_km < depth_km)) return layer;
    return layers.back();
}

// Raw weights (slip times rigidity times area), normalised so that the active subfaults
// average 1. Returns the scale of the source; weights are filled per segment.
SourceScale normalise_source(const StochModel& slip, std::span<const InputLayer> layers,
                             std::vector<std::vector<MomentWeight>>& weights) {
    // Starting from -0.0f leaves the first added size exact. Example: segments diced 2x2 km and
    // 4x1 km both give sqrt(4) = 2, so the average is 2 km.
    float sum_sizes = -0.0f;
    for (const Segment& seg : slip.segments) sum_sizes += std::sqrt(seg.subfault_length_km * seg.subfault_width_km);
    const float avg_subfault_km = sum_sizes / static_cast<float>(slip.segments.size());

    float raw_total = 0.0f;
    weights.clear();
    for (const Segment& seg : slip.segments) {
        std::vector<MomentWeight>& segment_weights = weights.emplace_back();
        segment_weights.reserve(seg.subfaults.size());
        const float sin_dip = std::sin(seg.dip_deg * kRadiansPerDegree);
        std::size_t r = 0;
        for (std::span<const Subfault> row : seg.depth_rows()) {
            // Centre depth of row r. Example: dip 30, width 2 km, top 1 km, r = 0 gives 0.5 * (0.5
            // * 2) + 1 = 1.5 km.
            const float depth = (static_cast<float>(r) + 0.5f) * (sin_dip * seg.subfault_width_km) + seg.top_depth_km;
            const InputLayer& layer = row_layer(layers, depth);
            // Rigidity times area is formed in double and rounded to float once per row; every
            // subfault in the row shares it.
            const float mu_a = static_cast<float>(((layer.vsh_km_s * layer.vsh_km_s) * layer.density_g_cm3 *
                                                   static_cast<double>(seg.subfault_length_km)) *
                                                  static_cast<double>(seg.subfault_width_km));
            for (const Subfault& subfault : row) {
                const float raw = subfault.slip.value * mu_a;
                segment_weights.push_back({raw});
                raw_total += raw;
            }
            ++r;
        }
    }
    // The total moment sums the raw weights of every subfault, active or not.
    const float total_moment_dyn_cm = raw_total * 1e20f;

    std::uint64_t active = 0;
    float active_sum = 0.0f;
    for (const auto& segment_weights : weights) {
        for (const MomentWeight& w : segment_weights) {
            // The strict comparison on the raw weights decides the active count, which later sets
            // sqrt_active and the moment scale.
            if (w.value > kActiveMomentWeight) {
                ++active;
                active_sum += w.value;
            }
        }
    }
    // Example: raw weights 2, 6 and 0.0005 give 2 active with sum 8, so scale 0.25 turns them into
    // 0.5, 1.5 and 0.000125; the active pair averages 1. With no active subfault this is 0/0,
    // which build rejects just after.
    const float scale = static_cast<float>(active) / active_sum;
    for (auto& segment_weights : weights)
        for (MomentWeight& w : segment_weights) w.value *= scale;
    return SourceScale{avg_subfault_km, total_moment_dyn_cm, active};
}

// A subfault whose centre lies in the top layer (above the receiver level at its base)
// cannot have its rays traced; reject it when it would be simulated with a traced ray.
std::optional<SimError> check_sources_below_receiver(const Simulator& sim) {
    bool traces_rays = false;
    // Only positive ray codes are traced; a rayset with none of them skips the whole check.
    for (const RayType& ray : sim.rayset) traces_rays = traces_rays || ray.code > 0;
    if (!traces_rays) return std::nullopt;
    // vmod already holds the inserted air layer, so the receiver level is the base of its first
    // layer.
    const float receiver_depth_km = static_cast<float>(sim.vmod.front().thickness_km);
    for (std::size_t k = 0; k < sim.slip.segments.size(); ++k) {
        const Segment& seg = sim.slip.segments[k];
        const geom::FaultPlane plane = fault_plane_of(seg);
        // The plane's own origin stands in for the site, and only depth_km is read from the
        // geometry.
        const geom::SubfaultGeometry geometry = geom::subfault_geometry(plane, plane.origin);
        for (const GridPos& pos : seg.strike_major()) {
            const std::size_t grid = seg.grid_index(pos.i, pos.j);
            // Uses the same rule as SubfaultSource::gather on normalised weights, so only
            // subfaults a station run would simulate are checked.
            if (sim.weights[k][grid].value < kActiveMomentWeight) continue;
            const float depth_km = geometry.at(pos.i, pos.j).depth_km;
            if (depth_km < receiver_depth_km) {
                return SimError{.kind = SimError::SourceAboveReceiver,
                                .segment = k,
                                .along_strike = pos.i,
                                .down_dip = pos.j,
                                .depth_km = depth_km,
                                .receiver_depth_km = receiver_depth_km};
            }
        }
    }
    return std::nullopt;
}

}  // namespace

std::string SimError::text() const {
    switch (kind) {
        case InconsistentSegments:
            return "segment " + std::to_string(segment) + " has " + dimension + " = " + format_number(found) +
                   " km, but segment 0 has " + format_number(expected) +
                   " km; every segment must be diced the same way because the subfault size is one quantity "
                   "for the whole run";
        case NoActiveSubfault:
            return "no subfault carries enough moment to radiate: every subfault's slip times rigidity times "
                   "area is at most " +
                   format_number(kActiveMomentWeight) + ", so the moment weights cannot be normalised";
        case SourceAboveReceiver:
            return "segment " + std::to_string(segment) + ", subfault (" + std::to_string(along_strike) + "," +
                   std::to_string(down_dip) + ") has its centre at depth " + format_number(depth_km) +
                   " km, above the receiver level at " + format_number(receiver_depth_km) +
                   " km (the base of the top layer); rays cannot be traced from there";
        case BadValue:
            // Example form: "dt of segment 0 is -1: rule"; with an empty location the " of ..."
            // part is dropped.
            return argument + (location.empty() ? "" : " of " + location) + " is " + value_text + ": " + rule;
    }
    // Reached only for a kind outside the four enumerators.
    return "invalid simulator";
}

float alpha_t(float dip_deg, float rake_deg, float calpha) {
    float dip_factor = 0.0f;
    // dip_factor is 1 from 0 to 45 degrees and falls linearly to 0 at 90. Example: dip 60 gives
    // (15 / -45) + 1 = 0.667. Outside 0 to 90 it stays 0.
    if (dip_deg >= 45.0f && dip_deg <= 90.0f) {
        dip_factor = ((dip_deg - 45.0f) / -45.0f) + 1.0f;
    } else if (dip_deg >= 0.0f && dip_deg < 45.0f) {
        dip_factor = 1.0f;
    }
    // fmod keeps the sign of the rake, so two steps wrap it into (-180, 180]. Example: -270
    // becomes 90, and 270 becomes -90.
    float w = std::fmod(rake_deg, 360.0f);
    if (w < 0.0f) w += 360.0f;
    if (w > 180.0f) w -= 360.0f;
    float rake_factor = 0.0f;
    // rake_factor peaks at 1 for rake 90 and is 0 at 0, at 180 and for every negative rake.
    // Example: dip 60, rake 90, calpha 0.5 gives 1 / (1 + 0.667 * 0.5) = 0.75.
    if (w >= 0.0f && w <= 180.0f) rake_factor = (std::fabs(w - 90.0f) / -90.0f) + 1.0f;
    return 1.0f / (1.0f + (dip_factor * rake_factor) * calpha);
}

std::uint64_t sample_count(float duration_s, float dt_s) {
    const float samples = std::trunc(duration_s / dt_s);
    if (!(samples > 0.0f)) return 0;  // negative, zero or NaN
    // The literal is 2^64; a count that reaches it saturates rather than overflowing the cast.
    // Example: 10 s at 0.5 s gives 20.
    if (samples >= 18446744073709551616.0f) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(samples);
}

geom::FaultPlane fault_plane_of(const Segment& seg) {
    return geom::FaultPlane{geom::GeoPoint{seg.fault_lat_deg, seg.fault_lon_deg},
                            seg.strike_deg,
                            seg.dip_deg,
                            seg.top_depth_km,
                            seg.along_strike_offset_km,
                            seg.subfault_length_km,
                            seg.subfault_width_km,
                            seg.along_strike_count,
                            seg.down_dip_count};
}

std::variant<Simulator, SimError> Simulator::build(const HfConfig& config, const StochModel& slip_model,
                                                   std::span<const InputLayer> layers) {
    Simulator sim(slip_model);
    // Log frequencies of the site table, later read by the site gain curves of every station run.
    for (std::size_t i = 0; i < kSiteFrequenciesHz.size(); ++i)
        sim.siteamp_log_freq[i] = std::log(kSiteFrequenciesHz[i]);

    // An empty model is reported as having no active subfault. Testing it here also keeps
    // check_segment_sizes from calling front() on an empty list.
    if (sim.slip.segments.empty()) return SimError{.kind = SimError::NoActiveSubfault};
    if (auto error = check_segment_sizes(sim.slip)) return *error;
    if (auto error = check_config(config)) return *error;
    if (auto error = check_slip(sim.slip, config.record)) return *error;
    if (auto error = check_layers(layers)) return *error;

    sim.path_duration = path_duration_table(config.path.path_duration);
    // The same prepared layers feed both the rigidity of the moment weights and vmod, so the two
    // agree.
    const std::vector<InputLayer> prepared = insert_air_layer(std::vector<InputLayer>(layers.begin(), layers.end()));

    const SourceScale scale = normalise_source(sim.slip, prepared, sim.weights);
    sim.moment_dyn_cm = scale.total_moment_dyn_cm;
    // With no active subfault the weights would be 0/0 and every trace NaN.
    if (scale.subfault_count == 0) return SimError{.kind = SimError::NoActiveSubfault};

    // Example: 4 active subfaults give sqrt_active = 2, so moment_scale = total moment / (2 *
    // subevent_moment).
    const float sqrt_active = std::sqrt(static_cast<float>(scale.subfault_count));
    for (const Segment& seg : sim.slip.segments) {
        std::vector<SourceStrength>& segment_strengths = sim.strengths.emplace_back();
        segment_strengths.reserve(seg.subfaults.size());
        for (const Subfault& subfault : seg.subfaults) {
            const float subevent_moment =
                (((subfault.stress_drop_bars * scale.avg_subfault_km) * scale.avg_subfault_km) *
                 scale.avg_subfault_km) *
                1e21f;
            segment_strengths.push_back({subevent_moment, scale.total_moment_dyn_cm / (sqrt_active * subevent_moment)});
        }
    }

    sim.vmod.reserve(prepared.size());
    // Starts at the lowest finite float, so any finite layer velocity replaces it.
    float max_vs = -3.4028235e38f;
    for (const InputLayer& layer : prepared) {
        sim.vmod.push_back(Layer::from(layer));
        const float vs = static_cast<float>(layer.vsh_km_s);
        if (vs > max_vs) max_vs = vs;  // NaN never wins
    }

    const SourceParameters& source = config.source;
    for (const Segment& seg : sim.slip.segments) {
        // The corner coefficient is czero divided by alpha_t, so a smaller alpha_t raises the
        // segment's corner frequency.
        sim.angles.push_back({seg.strike_deg * kRadiansPerDegree, seg.dip_deg * kRadiansPerDegree,
                              seg.rake_deg * kRadiansPerDegree,
                              source.czero / alpha_t(seg.dip_deg, seg.rake_deg, source.calpha)});
    }

    // The taper is fixed by the deepest hypocentre of the slip model and read for every subfault
    // depth.
    sim.rupture = RuptureVelocityTaper::for_hypocentre(source.rupture_velocity.frac, source.rupture_velocity.shallow,
                                                       source.rupture_velocity.deep, sim.slip.max_hypocentre_depth_km);

    sim.rayset = config.path.rayset;
    sim.run_scalars = RunScalars{.dt = config.record.dt_s,
                                 .fmax_hz = config.site.f_max_hz,
                                 .window_peak_fraction = kWindowPeakFraction,
                                 .window_end_fraction = kWindowEndFraction,
                                 .corner_const = source.czero,
                                 .calpha = source.calpha,
                                 .rupture_velocity_sigma = source.rupture_velocity.rv_sig1,
                                 .avg_subfault_km = scale.avg_subfault_km,
                                 .conical_sample_count = kConicalSampleCount,
                                 .site_table_len = kSiteFrequenciesHz.size(),
                                 .ndata = sample_count(config.record.duration_s, config.record.dt_s),
                                 .max_shear_velocity_km_s = max_vs};

    // Both checks read the finished simulator (weights, vmod, rayset, run_scalars), so they must
    // stay after every field is set.
    if (auto error = check_source(sim)) return *error;
    if (auto error = check_sources_below_receiver(sim)) return *error;
    return sim;
}

}  // namespace corvane::sim
