#pragma once
// Ray paths through the layered model: where the source sits, which layers a ray of a given
// type crosses in which order, and how many times it crosses each layer.
//
// The model (vmod) has a thin layer 0 whose base is the receiver, so the receiver layer is
// layer 1; a zero-thickness layer is the Moho, where a descending ray turns back; the last
// layer is the half-space below the Moho.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "state.hpp"

namespace corvane::ray {

// Initial vertical direction implied by a ray type: odd types leave upward.
struct Takeoff {
    enum Value { Up = 0, Down = 1 };
    Value value = Up;

    constexpr Takeoff() = default;
    constexpr Takeoff(Value v) : value(v) {}

    static Takeoff from_ray_type(std::int32_t ray_type);  // fatal for a negative type
    bool operator==(const Takeoff&) const = default;
};

// The layout of a ray type: straight up to the receiver, or down to the Moho and back up,
// followed in both cases by a number of Moho multiples (receiver - Moho - receiver).
struct RayShape {
    enum Kind { Upgoing = 0, DownToMoho = 1 };
    Kind kind;
    std::int32_t multiples;

    static RayShape from_ray_type(std::int32_t ray_type);  // fatal for a negative type
    bool operator==(const RayShape&) const = default;
};

// The source placed in its layer, kept at least a margin away from the layer's interfaces.
struct SourcePosition {
    double depth_km;
    std::size_t layer;
};

struct DeepestLayer {
    std::size_t index;  // last layer of positive thickness (0 if none)
    double base_km;     // sum of all positive thicknesses
};

// The layer whose base lies below depth_km, with the depth moved off the nearby interfaces;
// nothing when the source is at or below the top of a zero-thickness half-space or below
// the whole model.
std::optional<SourcePosition> source_layer(std::span<const Layer> vmod, double depth_km);
DeepestLayer deepest_layer_with_thickness(std::span<const Layer> vmod);
// source_layer, falling back to just above the base of the deepest layer of positive thickness.
SourcePosition place_source(std::span<const Layer> vmod, double depth_km);

// Appends segments to a ray chain, all of one wave mode. Creating it empties the chain.
class RayPath {
  public:
    RayPath(Rays& rays, WaveMode mode);

    void push(std::size_t layer);
    // from, from - 1, ..., receiver; nothing when from < receiver.
    void ascend_to(std::size_t from, std::size_t receiver);
    // Pushes from, from + 1, ... down to the layer whose base is the Moho and returns that
    // turning layer (bottom_layer when no zero-thickness layer is met; from, with nothing
    // pushed, when from is already at or below the half-space).
    std::size_t descend_to_moho(std::span<const Layer> vmod, std::size_t from, std::size_t bottom_layer);
    // Down from the receiver to the Moho and back up to the receiver.
    void moho_multiple(std::span<const Layer> vmod, std::size_t receiver, std::size_t bottom_layer);
    // The whole chain of one ray shape from the source layer to the receiver layer.
    void lay_out(const RayShape& shape, std::span<const Layer> vmod, std::size_t source, std::size_t receiver,
                 std::size_t bottom_layer);

    Rays& rays;
    WaveMode mode;
};

// Fills state.travel and state.coefficients from state.rays.
void build_ray_path(RayState& state, std::span<const Layer> vmod, double source_depth_km, double receiver_depth_km);

// The parts of a layer's thickness above and below a depth, as fractions of the thickness.
struct LayerFractions {
    double above;
    double below;
};

LayerFractions layer_fractions(std::span<const Layer> vmod, std::size_t layer, double depth_km);
// Removes the part of an end layer that the ray does not cross from the count of the
// segment's wave type.
void trim_traversal(RayState& state, std::size_t layer, std::size_t segment, double fraction);

// One layer of the path's depth range with its crossing counts.
struct TraversedLayer {
    const Layer& layer;
    float p;
    float s;
};

// Layers 0 through travel.deepest_layer in order, read in place from the ray record.
class TraversedLayers {
  public:
    class iterator {
      public:
        TraversedLayer operator*() const { return TraversedLayer{layers_[i_], p_[i_], s_[i_]}; }
        iterator& operator++() {
            ++i_;
            return *this;
        }
        bool operator==(const iterator& other) const { return i_ == other.i_; }

      private:
        friend class TraversedLayers;
        iterator(const TraversedLayers& view, std::size_t i)
            : layers_(view.layers_.data()), p_(view.p_.data()), s_(view.s_.data()), i_(i) {}
        const Layer* layers_;
        const float* p_;
        const float* s_;
        std::size_t i_;
    };

    TraversedLayers(std::span<const Layer> layers, std::span<const float> p, std::span<const float> s)
        : layers_(layers), p_(p), s_(s) {}
    iterator begin() const { return iterator(*this, 0); }
    iterator end() const { return iterator(*this, layers_.size()); }
    std::size_t size() const { return layers_.size(); }

  private:
    std::span<const Layer> layers_;
    std::span<const float> p_;
    std::span<const float> s_;
};

// Fatal when deepest_layer lies outside the model or the count arrays.
TraversedLayers traversed_layers(const RayState& state, std::span<const Layer> vmod);

}  // namespace corvane::ray
