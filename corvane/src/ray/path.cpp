/*
 * Turns a ray type and source depth into a chain of layer indices with one wave mode per segment.
 * From that chain it derives the per-layer traversal counts, the take-off direction, and the
 * reflection or transmission kind at each step, which the kinematics sum over. place_source moves
 * the source off interfaces, and RayPath::lay_out appends the descending, turning and ascending
 * layers to the shared Rays. build_ray_path must run after lay_out to fill Travel and Coefficients
 * from that chain.
 */
#include "ray/path.hpp"

#include <algorithm>
#include <string>

#include "fatal.hpp"

namespace corvane::ray {

namespace {

// Sources are kept this far from any interface, so that no segment is vanishingly short.
constexpr double kInterfaceMargin = static_cast<double>(0.02f);

void require_non_negative(std::int32_t ray_type) {
    if (ray_type < 0) fatal("ray type " + std::to_string(ray_type) + " is negative; th1 would be undefined");
}

}  // namespace

// Odd types take off upward, even types downward.
Takeoff Takeoff::from_ray_type(std::int32_t ray_type) {
    require_non_negative(ray_type);
    return ray_type % 2 == 1 ? Up : Down;
}

// Odd n gives an up-going ray with (n - 1) / 2 Moho multiples (1 gives 0, 5 gives 2); even n goes
// down to the Moho first with (n - 2) / 2 (2 gives 0, 4 gives 1); type 0 yields -1, which lays out
// no multiples.
RayShape RayShape::from_ray_type(std::int32_t ray_type) {
    require_non_negative(ray_type);
    if (ray_type % 2 == 1) return RayShape{Upgoing, (ray_type - 1) / 2};
    return RayShape{DownToMoho, (ray_type - 2) / 2};
}

// interface tracks the base of each layer from the top of layer 0; the first layer whose base lies
// below the adjusted depth holds the source, and a depth below every base gives nullopt.
std::optional<SourcePosition> source_layer(std::span<const Layer> vmod, double depth_km) {
    const double m = kInterfaceMargin;
    double depth = depth_km;
    double interface = 0.0;
    for (std::size_t i = 0; i < vmod.size(); ++i) {
        interface = interface + vmod[i].thickness_km;  // base of layer i
        // Just below an interface: pushed down, into the layer below it.
        if (interface <= depth && depth - interface < m) depth = interface + m;
        if (interface > depth) {
            // Just above the base of its layer: lifted up.
            if (interface - depth < m) depth = interface - m;
            return SourcePosition{depth, i};
        }
    }
    return std::nullopt;
}

// Index of the last layer with positive thickness and the sum of all positive thicknesses; an
// empty model gives layer 0 at depth 0.
DeepestLayer deepest_layer_with_thickness(std::span<const Layer> vmod) {
    DeepestLayer result{0, 0.0};
    for (std::size_t i = 0; i < vmod.size(); ++i) {
        if (vmod[i].thickness_km > 0.0) {
            result.index = i;
            result.base_km = result.base_km + vmod[i].thickness_km;
        }
    }
    return result;
}

SourcePosition place_source(std::span<const Layer> vmod, double depth_km) {
    if (auto placed = source_layer(vmod, depth_km)) return *placed;
    const DeepestLayer deepest = deepest_layer_with_thickness(vmod);
    return SourcePosition{deepest.base_km - kInterfaceMargin, deepest.index};
}

// Clearing both vectors makes each RayPath start a fresh chain in the shared Rays.
RayPath::RayPath(Rays& rays_, WaveMode mode_) : rays(rays_), mode(mode_) {
    rays.layer_indices.clear();
    rays.wave_modes.clear();
}

// Appends to both vectors together, so they stay the same length and every segment has this path's
// mode.
void RayPath::push(std::size_t layer) {
    rays.layer_indices.push_back(layer);
    rays.wave_modes.push_back(mode);
}

void RayPath::ascend_to(std::size_t from, std::size_t receiver) {
    if (from < receiver) return;
    // Pushes from, from - 1, ..., receiver inclusive, e.g. 3, 2, 1 for receiver 1; the break at
    // receiver stops the unsigned count before it could wrap.
    for (std::size_t layer = from;; --layer) {
        push(layer);
        if (layer == receiver) break;
    }
}

std::size_t RayPath::descend_to_moho(std::span<const Layer> vmod, std::size_t from, std::size_t bottom_layer) {
    // Nothing lies between the start and the half-space.
    if (bottom_layer == 0 || from > bottom_layer - 1) return from;
    const std::size_t last = bottom_layer - 1;
    for (std::size_t layer = from; layer <= last; ++layer) {
        push(layer);
        // A zero-thickness next layer marks the turn: starting from 2 with layer 4 empty, this
        // pushes 2 and 3 and returns 3, and ascend_to(3, 1) then gives 2, 3, 3, 2, 1, whose repeat
        // becomes a reflection.
        if (checked_at(vmod, layer + 1).thickness_km == 0.0) return layer;
    }
    // With no empty layer the turn is bottom_layer, which is not pushed here but starts the
    // ascent.
    return bottom_layer;
}

void RayPath::moho_multiple(std::span<const Layer> vmod, std::size_t receiver, std::size_t bottom_layer) {
    const std::size_t turning = descend_to_moho(vmod, receiver, bottom_layer);
    // Starts again at the receiver layer just appended, so the chain repeats it: the free-surface
    // turn.
    ascend_to(turning, receiver);
}

void RayPath::lay_out(const RayShape& shape, std::span<const Layer> vmod, std::size_t source, std::size_t receiver,
                      std::size_t bottom_layer) {
    if (shape.kind == RayShape::Upgoing) {
        ascend_to(source, receiver);
    } else {
        const std::size_t turning = descend_to_moho(vmod, source, bottom_layer);
        ascend_to(turning, receiver);
    }
    for (std::int32_t k = 0; k < shape.multiples; ++k) moho_multiple(vmod, receiver, bottom_layer);
}

LayerFractions layer_fractions(std::span<const Layer> vmod, std::size_t layer, double depth_km) {
    const double h = checked_at(vmod, layer).thickness_km;
    double top = 0.0;
    for (std::size_t i = 0; i < layer; ++i) top = top + vmod[i].thickness_km;
    const double d = depth_km - top;
    // Example: h 10 km, top at 5 km, depth 8 km gives 0.3 above and 0.7 below.
    return LayerFractions{d / h, (h - d) / h};
}

void trim_traversal(RayState& state, std::size_t layer, std::size_t segment, double fraction) {
    const WaveMode mode = checked_at(state.rays.wave_modes, segment);
    std::vector<float>& counts = is_shear(mode) ? state.travel.s_traversals : state.travel.p_traversals;
    float& count = checked_at(counts, layer);
    // Subtracts the uncrossed fraction from the count of the segment's mode in that layer.
    count = static_cast<float>(static_cast<double>(count) - fraction);
}

void build_ray_path(RayState& state, std::span<const Layer> vmod, double source_depth_km, double receiver_depth_km) {
    const Rays& rays = state.rays;
    const std::size_t n = rays.segment_count();
    // love is set from the first segment before the empty-chain check.
    state.love = (!rays.wave_modes.empty() && rays.wave_modes[0] == WaveMode::Sh) ? 2 : 1;
    if (n == 0) fatal("build_ray_path needs at least one ray segment");

    Travel& travel = state.travel;
    Coefficients& coefficients = state.coefficients;
    travel.reset_for(vmod.size());
    coefficients.reset_for(n);

    const std::size_t counted = std::min(rays.layer_indices.size(), rays.wave_modes.size());
    for (std::size_t k = 0; k < counted; ++k) {
        std::vector<float>& counts = rays.wave_modes[k] == WaveMode::P ? travel.p_traversals : travel.s_traversals;
        // Each segment adds one full crossing of its layer, P segments to the P counts and every
        // other mode to the S counts.
        checked_at(counts, rays.layer_indices[k]) += 1.0f;
    }

    // The number of visits to the source layer tells whether the ray left it downward.
    const std::size_t source = rays.layer_indices[0];
    const std::size_t receiver = rays.layer_indices[n - 1];
    const auto visits = std::count(rays.layer_indices.begin(), rays.layer_indices.end(), source);
    const std::int32_t nl = static_cast<std::int32_t>(visits) + 1;
    Direction nup = Direction::from_parity(nl);
    if (receiver > source) nup = nup.flipped();
    // A negative degeneracy overrides the parity rule, and a single segment with the receiver no
    // shallower than the source overrides both.
    if (rays.degeneracy < 0) nup = Direction::Up;
    if (n == 1 && !(receiver_depth_km < source_depth_km)) nup = Direction::Down;
    travel.takeoff = nup;
    coefficients.directions[0] = nup;

    // A layer repeated in the chain is a turn: at the Moho or at the free surface.
    if (n == 1) {
        coefficients.interactions[0] = Interaction::Direct;
    } else {
        for (std::size_t k = 0; k + 1 < n; ++k) {
            if (rays.layer_indices[k + 1] == rays.layer_indices[k]) {
                coefficients.interactions[k] = Interaction::Reflection;
                // A reflection reverses the direction for the next segment; a transmission keeps
                // it.
                coefficients.directions[k + 1] = coefficients.directions[k].flipped();
            } else {
                coefficients.interactions[k] = Interaction::Transmission;
                coefficients.directions[k + 1] = coefficients.directions[k];
            }
        }
    }

    // Only the parts of the end layers between source or receiver and the ray's exit are crossed.
    const LayerFractions r = layer_fractions(vmod, receiver, receiver_depth_km);
    // An upward final segment arrives from below, so the part above the receiver is not crossed.
    trim_traversal(state, receiver, n - 1, coefficients.directions[n - 1] == Direction::Up ? r.above : r.below);
    const LayerFractions s = layer_fractions(vmod, source, source_depth_km);
    // Example: a source 0.3 of the way down a once-visited layer with a downward take-off leaves 1
    // - 0.3 = 0.7 crossings.
    trim_traversal(state, source, 0, nup == Direction::Down ? s.above : s.below);

    travel.deepest_layer = *std::max_element(rays.layer_indices.begin(), rays.layer_indices.end());
}

TraversedLayers traversed_layers(const RayState& state, std::span<const Layer> vmod) {
    const std::size_t depth = state.travel.deepest_layer;
    // One check of the last index covers every layer of the view.
    checked_at(vmod, depth);
    checked_at(state.travel.p_traversals, depth);
    checked_at(state.travel.s_traversals, depth);
    const std::size_t count = depth + 1;
    return TraversedLayers(vmod.first(count), std::span<const float>(state.travel.p_traversals).first(count),
                           std::span<const float>(state.travel.s_traversals).first(count));
}

}  // namespace corvane::ray
