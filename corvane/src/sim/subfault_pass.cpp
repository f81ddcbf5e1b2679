#include "sim/subfault_pass.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "constants.hpp"
#include "fatal.hpp"
#include "fft.hpp"
#include "ray/kinematics.hpp"
#include "sim/simulator.hpp"
#include "stoc/site.hpp"
#include "stoc/synthesis.hpp"

namespace corvane::sim {

namespace {

using rng::kGoldenGamma;
using rng::mix64;

// A straight ray is not traced: its window starts at 0.7 of the travel time along the slant
// distance at a fixed 3.7 km/s.
constexpr float kStraightRayStartFraction = 0.7f;
constexpr float kStraightRayVelocityKmS = 3.7f;

float straight_ray_window_start_s(float slant_km) {
    return (slant_km * kStraightRayStartFraction) / kStraightRayVelocityKmS;
}

std::int32_t ndata_as_sample_number(std::uint64_t ndata) {
    return ndata > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())
               ? std::numeric_limits<std::int32_t>::max()
               : static_cast<std::int32_t>(ndata);
}

}  // namespace

Clipping& Clipping::operator+=(const Clipping& other) {
    peaks_lost += other.peaks_lost;
    if (other.worst_overrun_s > worst_overrun_s) worst_overrun_s = other.worst_overrun_s;  // NaN ignored
    return *this;
}

Clipping Clipping::for_arrival(std::int32_t start_sample, float window_s, const RunScalars& run) {
    const float peak_sample = static_cast<float>(start_sample) + (run.window_peak_fraction * window_s) / run.dt;
    const float overrun_samples = peak_sample - static_cast<float>(run.ndata);
    if (overrun_samples > 0.0f) return Clipping{1, overrun_samples * run.dt};
    return Clipping{};
}

Census& Census::operator+=(const Census& other) {
    pairs_attempted += other.pairs_attempted;
    pairs_outside_record += other.pairs_outside_record;
    samples_computed += other.samples_computed;
    samples_accumulated += other.samples_accumulated;
    return *this;
}

RadiationMode RadiationMode::of(Component c) {
    switch (c) {
        case Component::E090:
            return RadiationMode{true, -90.0f};
        case Component::N000:
            return RadiationMode{true, 0.0f};
        case Component::Vertical:
            break;
    }
    return RadiationMode{false, 0.0f};
}

float capped_fmax(Component c, float fmax_hz) {
    if (c != Component::Vertical) return fmax_hz;
    return fmax_hz < 15.0f ? fmax_hz : 15.0f;  // 15 when fmax is NaN
}

std::uint64_t segment_seed(std::uint64_t station_seed, std::uint64_t segment) {
    return mix64(station_seed ^ (segment * kGoldenGamma));
}

std::uint64_t subfault_seed(std::uint64_t segment_part, std::uint64_t subfault) {
    return mix64(segment_part ^ subfault);
}

std::uint64_t substream_seed(std::uint64_t station_seed, std::uint64_t segment, std::uint64_t subfault) {
    return subfault_seed(segment_seed(station_seed, segment), subfault);
}

std::uint64_t ray_stream_seed(std::uint64_t subfault_seed, std::uint64_t ray) {
    return mix64(subfault_seed ^ ((ray + 1) * kGoldenGamma));
}

std::int32_t samples_in(float time_s, float dt) {
    const float samples = std::trunc(time_s / dt);
    if (std::isnan(samples)) return 0;
    if (samples >= 2147483648.0f) return std::numeric_limits<std::int32_t>::max();
    if (samples < -2147483648.0f) return std::numeric_limits<std::int32_t>::min();
    return static_cast<std::int32_t>(samples);
}

std::int32_t add_samples(std::int32_t a, std::int32_t b) {
    const std::int64_t sum = static_cast<std::int64_t>(a) + static_cast<std::int64_t>(b);
    if (sum > std::numeric_limits<std::int32_t>::max() || sum < std::numeric_limits<std::int32_t>::min()) {
        fatal("sample number " + std::to_string(a) + " + " + std::to_string(b) +
              " overflows 32 bits: the rupture or travel times are too long for the record's sample interval");
    }
    return static_cast<std::int32_t>(sum);
}

std::optional<Placement> Placement::clip(std::int32_t start, std::size_t np2, std::uint64_t ndata) {
    const std::int32_t first = std::max(start, std::int32_t{1});
    const std::int64_t end = static_cast<std::int64_t>(start) + static_cast<std::int64_t>(np2) - 1;
    if (end > std::numeric_limits<std::int32_t>::max()) {
        fatal("sample number " + std::to_string(start) + " + " + std::to_string(np2) + " - 1" +
              " overflows 32 bits: the arrival lies too far into the record for its sample interval");
    }
    const std::int32_t last = std::min(static_cast<std::int32_t>(end), ndata_as_sample_number(ndata));
    if (last < first) return std::nullopt;
    return Placement{static_cast<std::size_t>(first - start), static_cast<std::size_t>(first - 1),
                     static_cast<std::size_t>(last - first + 1)};
}

std::optional<SubfaultSource> SubfaultSource::gather(const SegmentPass& segment, const RunContext& ctx,
                                                     rng::DrawSource& rng, std::size_t along_strike,
                                                     std::size_t down_dip) {
    const RunScalars& run = ctx.run;
    const std::size_t grid = segment.seg.grid_index(along_strike, down_dip);
    const MomentWeight weight = checked_at(segment.weights, grid);
    if (weight.value < kActiveMomentWeight) return std::nullopt;  // a NaN weight is kept

    const geom::SubfaultRay geometry = segment.geom.at(along_strike, down_dip);
    const float depth = geometry.depth_km;
    const std::size_t layer = source_layer_for(ctx.vmod, depth);
    const float base = ctx.rupture.factor(depth);
    float rupture_fraction = base;
    if (run.rupture_velocity_sigma > 0.0f) {
        const float z = rng.normal();
        const float perturbed = base * std::exp(z * run.rupture_velocity_sigma);
        rupture_fraction = perturbed < 1.4f ? perturbed : 1.4f;  // 1.4 for NaN too
    }
    const float vs = static_cast<float>(ctx.vmod[layer].vsh_km_s);
    const float density = static_cast<float>(ctx.vmod[layer].density_g_cm3);
    // The same quantity as the corner frequency of the time windows (Simulator::time_window_pass),
    // rounded in another order: there the divisor pi * avg_subfault_km is formed once per
    // segment, here the two divisions follow the product. The two orders differ in the last
    // bit, and both are pinned by the traces, so do not share one expression between them.
    const float corner_frequency_hz =
        (((rupture_fraction * segment.angles.corner_coeff) * vs) / run.avg_subfault_km) / kPi;
    return SubfaultSource{geometry,
                          weight,
                          checked_at(segment.strengths, grid),
                          segment.seg.at(grid).rupture_time_s,
                          checked_at(segment.windows.window_s, grid),
                          layer,
                          vs,
                          density,
                          corner_frequency_hz};
}

std::int32_t SubfaultSource::earliest_start_sample(std::span<const RayType> rayset, const RunScalars& run) const {
    const float travel_time_s = geometry.slant_km / run.max_shear_velocity_km_s;
    const float window_start_s = run.window_peak_fraction * window_s;
    float bound_s = travel_time_s - window_start_s;
    const bool has_straight_ray =
        std::any_of(rayset.begin(), rayset.end(), [](RayType t) { return t.kind() == RayKind::StraightRay; });
    if (has_straight_ray) {
        const float straight_s = straight_ray_window_start_s(geometry.slant_km);
        if (std::isnan(bound_s)) {
            bound_s = straight_s;
        } else if (!std::isnan(straight_s)) {
            bound_s = std::min(bound_s, straight_s);
        }
    }
    return add_samples(samples_in(rupture_time_s, run.dt), samples_in(bound_s, run.dt));
}

TracedRay trace_ray(RayState& state, const SubfaultSource& source, RayType ray_type, const RunContext& ctx) {
    const geom::SubfaultRay& geometry = source.geometry;
    const float vs = source.shear_velocity_km_s;
    if (ray_type.kind() == RayKind::StraightRay) {
        return TracedRay{geometry.slant_km, geometry.slant_km / (vs * 150.0f),
                         straight_ray_window_start_s(geometry.slant_km), geometry.takeoff_rad};
    }
    const ray::GreenFunction green =
        ray::green_function(state, ctx.vmod, geometry.depth_km, geometry.horiz_km, ray_type.code, WaveMode::Sh);
    const float sine = green.rp0 * vs;
    const float incidence = sine > 1.0f ? kHalfPi : std::asin(sine);
    const float window_start_s = green.stime - ctx.run.window_peak_fraction * source.window_s;
    const float takeoff_rad = ray_type.kind() == RayKind::Upgoing ? kPi - incidence : incidence;
    return TracedRay{green.rpath, green.qbar, window_start_s, takeoff_rad};
}

Arrival arrival_time_and_angles(const TracedRay& ray, const SubfaultSource& source, const SegmentAngles& angles,
                                const RunScalars& run) {
    const std::int32_t start =
        add_samples(samples_in(source.rupture_time_s, run.dt), samples_in(ray.window_start_s, run.dt));
    return Arrival{start, radiation::RadiationAngles{angles.strike_rad, angles.dip_rad, angles.rake_rad,
                                                     source.geometry.azimuth_rad, ray.takeoff_rad}};
}

void accumulate_subfault(std::span<float> acc, std::size_t ndata, std::span<const float> subfault_acc,
                         std::size_t row_stride, const stoc::SpectrumPlan& plan, MomentWeight weight,
                         const Placement& at) {
    for (std::size_t c = 0; c < 3; ++c) {
        stoc::add_scaled(acc.subspan(c * ndata + at.offset, at.count), subfault_acc.subspan(c * row_stride, plan.np2),
                         plan, at.skip, weight.value);
    }
}

namespace {

// The work arrays of one segment pass, sized by the segment's longest window and reused
// for every subfault and ray. Rows start on kAlignment boundaries, where the transforms run
// without copies.
struct PassBuffers {
    std::size_t row;                         // floats between the starts of two rows of noise or records
    std::size_t bin_row;                     // bins between the starts of two rows of spectra
    fft::AlignedVector<float> noise;         // (3, row): deviates, then the windowed series
    fft::AlignedVector<fft::Complex> bins;   // (3, bin_row): bins 0 .. np2/2 of each spectrum
    fft::AlignedVector<float> subfault_acc;  // (3, row)
    std::vector<float> radiation;            // (3, largest fold count): each component's factor per bin
    std::vector<float> radiation_scratch;    // the cone samples of the three components
    std::vector<float> siteamp_factors;
    stoc::SpectrumShape shape;
    RayState ray_state;
    std::optional<PCone> p_cone;  // the segment's P cone, made for its first P arrival

    // Site gain curves by source layer and transform length: they depend on nothing else.
    struct SiteGain {
        std::size_t layer;
        std::size_t np2;
        std::vector<float> gain;
    };
    std::vector<SiteGain> site_gains;

    static std::size_t rounded(std::size_t n, std::size_t unit) { return (n + unit - 1) / unit * unit; }

    PassBuffers(const stoc::SpectrumPlan& largest, std::size_t site_table_len, std::size_t cone_samples)
        : row(rounded(largest.np2, fft::kAlignment / sizeof(float))),
          bin_row(rounded(largest.fold_count, fft::kAlignment / sizeof(fft::Complex))),
          noise(3 * row, 0.0f),
          bins(3 * bin_row),
          subfault_acc(3 * row, 0.0f),
          radiation(3 * largest.fold_count, 0.0f),
          radiation_scratch(3 * cone_samples, 0.0f),
          siteamp_factors(site_table_len, 0.0f),
          shape(stoc::SpectrumShape::with_capacity(largest.np2)) {}

    std::span<float> noise_row(Component c, std::size_t np2) {
        return std::span<float>(noise).subspan(static_cast<std::size_t>(c) * row, np2);
    }
    std::span<fft::Complex> bins_row(Component c, std::size_t fold) {
        return std::span<fft::Complex>(bins).subspan(static_cast<std::size_t>(c) * bin_row, fold);
    }
    std::span<float> radiation_row(Component c, std::size_t fold) {
        return std::span<float>(radiation).subspan(static_cast<std::size_t>(c) * (radiation.size() / 3), fold);
    }
    std::span<float> acc_row(Component c, std::size_t np2) {
        return std::span<float>(subfault_acc).subspan(static_cast<std::size_t>(c) * row, np2);
    }

    std::span<const float> site_gain(const stoc::SpectrumPlan& plan, std::size_t layer, const RunContext& ctx) {
        for (const SiteGain& known : site_gains) {
            if (known.layer == layer && known.np2 == plan.np2) return known.gain;
        }
        std::vector<float> gain(plan.fold_count, 0.0f);
        site::site_amplification_factors(ctx.vmod, layer, ctx.siteamp_log_freq, siteamp_factors);
        site::site_gain_curve(plan.log_frequency_hz, ctx.siteamp_log_freq, siteamp_factors, gain);
        site_gains.push_back(SiteGain{layer, plan.np2, std::move(gain)});
        return site_gains.back().gain;
    }
};

// Three component seismograms of one subfault and ray, unweighted and not yet scaled (see
// accumulate_subfault), into the pass buffers.
// The ray's stream gives the three noise series (090, 000, vertical) and then the horizontal
// radiation draws (090, 000), in that order.
void synthesise_ray(PassBuffers& buffers, rng::DrawSource& rng, const stoc::SpectrumPlan& plan,
                    const stoc::SourceModel& model, const SubfaultSource& source, const TracedRay& ray,
                    const Arrival& arrival, const RunContext& ctx) {
    const RunScalars& run = ctx.run;
    const std::size_t np2 = plan.np2;
    const std::size_t fold = plan.fold_count;

    for (Component c : kComponents) rng.fill_normal(buffers.noise_row(c, np2));

    // The radiation factors next, as the stream orders their draws (090, then 000); they are
    // applied to each spectrum in the pass that gives it its target amplitude.
    const radiation::ComponentCones cones{RadiationMode::of(Component::E090).azimuth_offset_deg * kRadiansPerDegree,
                                          RadiationMode::of(Component::N000).azimuth_offset_deg * kRadiansPerDegree,
                                          run.conical_sample_count, ctx.deviates.radv_uniform_a,
                                          ctx.deviates.radv_uniform_b};
    radiation::component_radiation(rng, arrival.angles, plan.frequency_hz, cones, buffers.radiation_scratch,
                                   buffers.radiation_row(Component::E090, fold),
                                   buffers.radiation_row(Component::N000, fold),
                                   buffers.radiation_row(Component::Vertical, fold));
    const std::span<const float> gain = buffers.site_gain(plan, source.layer, ctx);

    // The envelope and the amplitude are built for the first component; a later component
    // rebuilds the amplitude only if its fmax differs and the fmax filter is in use.
    float built_for = 0.0f;
    for (std::size_t n = 0; n < std::size(kComponents); ++n) {
        const Component c = kComponents[n];
        const float fmax = capped_fmax(c, run.fmax_hz);
        if (n == 0 || (!(fmax == built_for) && stoc::SpectrumShape::depends_on_fmax(model))) {
            const stoc::RayPath path{ray.path_length_km,
                                     source.window_s,
                                     source.shear_velocity_km_s,
                                     source.density_g_cm3,
                                     source.corner_frequency_hz,
                                     source.strength.subevent_moment,
                                     source.strength.moment_scale,
                                     fmax,
                                     ray.qbar};
            if (n == 0) {
                buffers.shape.refresh(plan, model, path);
            } else {
                buffers.shape.refresh_amplitude(plan, model, path);
            }
            built_for = fmax;
        }
        stoc::shaped_spectrum(buffers.noise_row(c, np2), plan, buffers.shape, buffers.bins_row(c, fold), gain,
                              buffers.radiation_row(c, fold));
        stoc::invert_bins(buffers.bins_row(c, fold), plan, buffers.acc_row(c, np2));
    }
}

// A ray's contribution scaled by what the physics options make of it, component by component.
// The ray parameter comes back from the take-off angle the tracer gave: sin(takeoff) / vs at the
// source (a ray leaving at 90 degrees is taken at the source layer's own slowness).
void accumulate_with_physics(std::span<float> acc, const PassBuffers& buffers, const stoc::SpectrumPlan& plan,
                             const SubfaultSource& source, const TracedRay& ray, RayType ray_type, const Placement& at,
                             const RunContext& ctx) {
    const bool straight = ray_type.kind() == RayKind::StraightRay;
    const double p_s_km = std::sin(static_cast<double>(ray.takeoff_rad)) / source.shear_velocity_km_s;
    const ComponentGains gains =
        ray_gains(*ctx.physics, buffers.ray_state, ctx.vmod, straight, p_s_km, ray.path_length_km);
    const std::span<const float> subfault_acc = buffers.subfault_acc;
    for (std::size_t c = 0; c < 3; ++c) {
        stoc::add_scaled(acc.subspan(c * ctx.run.ndata + at.offset, at.count),
                         subfault_acc.subspan(c * buffers.row, plan.np2), plan, at.skip,
                         source.weight.value * gains[c]);
    }
}

// The P ray's take-off angle at the source, from the downward vertical (up-going types leave
// upward, beyond 90 degrees).
double p_ray_takeoff(const PRay& ray, double source_vp_km_s, RayType ray_type) {
    const double sine = std::min(ray.p_s_km * source_vp_km_s, 1.0);
    const double incidence = std::asin(sine);
    return ray_type.kind() == RayKind::Upgoing ? 3.141592653589793 - incidence : incidence;
}

// The magnitude of the P-P reflection coefficients of the turns of the ray just traced.
double p_reflection_strength(const RayState& state, std::span<const Layer> vmod, double p_s_km) {
    double strength = 1.0;
    for_each_reflection(
        state, vmod,
        [&](const Medium& upper, const Medium& lower) { strength *= std::abs(pp_reflection(upper, lower, p_s_km)); },
        // |PP| = |SS| at the free surface.
        [&](const Medium& upper) { strength *= std::abs(sv_free_surface_reflection(upper, p_s_km)); });
    return strength;
}

// The method's source constant 0.8946 is 0.63 (rms SH/SV radiation) x 2 (free surface) x 0.71
// (partition of S onto a horizontal). A P arrival keeps the free surface, takes the rms P radiation
// 0.52 (Boore and Boatwright 1984) and is not partitioned: 1.04 / 0.8946.
constexpr float kPOverSConstant = 1.04f / 0.8946f;

// A P arrival of one subfault and traced ray: its own travel time, path length, Qp attenuation
// time, corner frequency (p_corner_ratio times the subfault's) and window (the subfault's length,
// peaking at the P travel time), one noise series from a stream of its own, given the P radiation
// and then shared between the vertical (cos i) and the radial (sin i, onto east and north by the
// azimuth), with i the incidence at the receiver. Added after the S arrival of the same ray.
void add_p_arrival(std::span<float> acc, PassBuffers& buffers, stoc::PlanCache& plans, const stoc::SourceModel& model,
                   const SubfaultSource& source, RayType ray_type, std::uint64_t ray_seed,
                   const radiation::RadiationAngles& angles, const RunContext& ctx) {
    const RunScalars& run = ctx.run;
    const PhysicsOptions& physics = *ctx.physics;
    const geom::SubfaultRay& geometry = source.geometry;
    const PRay p_ray = trace_p_ray(buffers.ray_state, ctx.vmod, geometry.depth_km, geometry.horiz_km, ray_type.code);
    const float window_start_s = static_cast<float>(p_ray.travel_time_s) - run.window_peak_fraction * source.window_s;
    const std::int32_t start =
        add_samples(samples_in(source.rupture_time_s, run.dt), samples_in(window_start_s, run.dt));
    if (start > static_cast<std::int32_t>(std::min<std::uint64_t>(run.ndata, 0x7fffffff))) return;
    const stoc::SpectrumPlan& plan =
        plans.for_length(stoc::SpectrumPlan::length_for_arrival(source.window_s, run.dt, start, run.ndata));
    const std::optional<Placement> at = Placement::clip(start, plan.np2, run.ndata);
    if (!at) return;
    const std::size_t np2 = plan.np2, fold = plan.fold_count;

    const Layer& source_layer = ctx.vmod[source.layer];
    const float vp = static_cast<float>(source_layer.vp_km_s);
    const stoc::RayPath path{static_cast<float>(p_ray.path_length_km),
                             source.window_s,
                             vp,
                             source.density_g_cm3,
                             source.corner_frequency_hz * physics.p_corner_ratio,
                             source.strength.subevent_moment,
                             source.strength.moment_scale,
                             capped_fmax(Component::Vertical, run.fmax_hz),
                             static_cast<float>(p_ray.qbar_s)};
    buffers.shape.refresh(plan, model, path);

    rng::DrawSource rng = ctx.station_draws.respawn(p_wave_stream_seed(ray_seed));
    const std::span<float> noise = buffers.noise_row(Component::E090, np2);
    rng.fill_normal(noise);

    // P radiation: the cone's rms, signed by the pattern of the ray's own angles.
    const double takeoff = p_ray_takeoff(p_ray, source_layer.vp_km_s, ray_type);
    const double theoretical =
        p_radiation(angles.strike_rad, angles.dip_rad, angles.rake_rad, angles.azimuth_rad, takeoff);
    if (!buffers.p_cone) {
        buffers.p_cone = PCone::of(angles.strike_rad, angles.dip_rad, angles.rake_rad, ctx.deviates.radv_uniform_a,
                                   ctx.deviates.radv_uniform_b, run.conical_sample_count);
    }
    const double cone = buffers.p_cone->rms(takeoff);
    const std::span<float> radiation = buffers.radiation_row(Component::E090, fold);
    std::fill(radiation.begin(), radiation.end(),
              static_cast<float>(theoretical < 0.0 ? -cone : cone) * kPOverSConstant);
    const std::span<const float> gain = buffers.site_gain(plan, source.layer, ctx);
    stoc::shaped_spectrum(noise, plan, buffers.shape, buffers.bins_row(Component::E090, fold), gain, radiation);
    const std::span<float> series = buffers.acc_row(Component::E090, np2);
    stoc::invert_bins(buffers.bins_row(Component::E090, fold), plan, series);

    double strength = physics.spreading.relative_to_inverse(p_ray.path_length_km);
    if (physics.reflection) strength *= p_reflection_strength(buffers.ray_state, ctx.vmod, p_ray.p_s_km);
    const double sin_i = p_ray.sin_incidence;
    const double cos_i = std::sqrt(std::max(0.0, 1.0 - sin_i * sin_i));
    const double az = geometry.azimuth_rad;
    const double shares[3] = {sin_i * std::sin(az), sin_i * std::cos(az), cos_i};
    for (std::size_t c = 0; c < 3; ++c) {
        stoc::add_scaled(acc.subspan(c * run.ndata + at->offset, at->count), series, plan, at->skip,
                         static_cast<float>(source.weight.value * strength * shares[c]));
    }
}

}  // namespace

std::pair<Clipping, Census> subfault_pass(stoc::PlanCache& plans, const SegmentPass& segment, const RunContext& ctx,
                                          std::span<float> acc) {
    const RunScalars& run = ctx.run;
    const stoc::SourceModel model{run.dt, run.window_peak_fraction, run.window_end_fraction, ctx.kappa_s};
    PassBuffers buffers(plans.for_length(stoc::SpectrumPlan::length_for(segment.windows.tmax, run.dt)),
                        run.site_table_len, run.conical_sample_count);
    Clipping clipping;
    Census census;
    const std::int32_t ndata = ndata_as_sample_number(run.ndata);
    const std::uint64_t seed_of_segment = segment_seed(ctx.station_seed, segment.index);

    for (const GridPos& pos : segment.seg.strike_major()) {
        const std::size_t grid = segment.seg.grid_index(pos.i, pos.j);
        const std::uint64_t seed_of_subfault = subfault_seed(seed_of_segment, grid);
        rng::DrawSource subfault_rng = ctx.station_draws.respawn(seed_of_subfault);
        const std::optional<SubfaultSource> source = SubfaultSource::gather(segment, ctx, subfault_rng, pos.i, pos.j);
        if (!source) continue;

        const std::int32_t earliest = source->earliest_start_sample(ctx.rayset, run);
        if (earliest > ndata) {
            census.pairs_attempted += ctx.rayset.size();
            census.pairs_outside_record += ctx.rayset.size();
            for (std::size_t k = 0; k < ctx.rayset.size(); ++k)
                clipping += Clipping::for_arrival(earliest, source->window_s, run);
            continue;
        }

        for (std::size_t k = 0; k < ctx.rayset.size(); ++k) {
            rng::DrawSource ray_rng = ctx.station_draws.respawn(ray_stream_seed(seed_of_subfault, k));
            const TracedRay ray = trace_ray(buffers.ray_state, *source, ctx.rayset[k], ctx);
            const Arrival arrival = arrival_time_and_angles(ray, *source, segment.angles, run);
            clipping += Clipping::for_arrival(arrival.start_sample, source->window_s, run);
            ++census.pairs_attempted;
            if (arrival.start_sample > ndata) {
                ++census.pairs_outside_record;
                continue;
            }
            const stoc::SpectrumPlan& plan = plans.for_length(
                stoc::SpectrumPlan::length_for_arrival(source->window_s, run.dt, arrival.start_sample, run.ndata));
            const std::optional<Placement> placement = arrival.placement(plan.np2, run.ndata);
            if (!placement) {
                ++census.pairs_outside_record;
                continue;
            }
            census.samples_computed += plan.np2;
            census.samples_accumulated += placement->count;
            synthesise_ray(buffers, ray_rng, plan, model, *source, ray, arrival, ctx);
            if (ctx.physics == nullptr) {
                accumulate_subfault(acc, run.ndata, buffers.subfault_acc, buffers.row, plan, source->weight,
                                    *placement);
            } else {
                accumulate_with_physics(acc, buffers, plan, *source, ray, ctx.rayset[k], *placement, ctx);
                if (ctx.physics->p_waves && ctx.rayset[k].kind() != RayKind::StraightRay) {
                    add_p_arrival(acc, buffers, plans, model, *source, ctx.rayset[k],
                                  ray_stream_seed(seed_of_subfault, k), arrival.angles, ctx);
                }
            }
        }
    }
    return {clipping, census};
}

}  // namespace corvane::sim
