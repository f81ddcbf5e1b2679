/*
 * Builds and checks the model input. SegmentBuilder holds each segment field as an optional value,
 * and build() stops fatally on the first unset field or on a subfault list whose size differs from
 * along x down. Segment stores its grid row by row down dip, along strike within a row, and
 * indexes it from 1. StochModel totals subfault counts and area over all segments and keeps the
 * deepest hypocentre. The velocity model is cut at the first layer reaching the Moho shear
 * velocity, with cumulative base depths, and a thin air layer can then be put on top.
 */
#include "input.hpp"

#include <cmath>
#include <utility>

#include "constants.hpp"
#include "fatal.hpp"
#include "format.hpp"

namespace corvane {

namespace {

// Grid sizes are multiplied here so that an overflowing product is fatal, with a message naming
// what was being counted, instead of wrapping to a small value.
std::size_t checked_mul(std::size_t a, std::size_t b, const char* what) {
    std::size_t r;
    if (__builtin_mul_overflow(a, b, &r)) {
        fatal(std::string(what) + ": " + std::to_string(a) + " x " + std::to_string(b) + " overflows");
    }
    return r;
}

std::size_t checked_add(std::size_t a, std::size_t b, const char* what) {
    std::size_t r;
    if (__builtin_add_overflow(a, b, &r)) {
        fatal(std::string(what) + ": " + std::to_string(a) + " + " + std::to_string(b) + " overflows");
    }
    return r;
}

// Turns an unset optional into a fatal error that names the field, so build() never reads an empty
// value.
template <typename T>
const T& required(const std::optional<T>& field, const char* name) {
    if (!field) fatal(std::string("segment field ") + name + " was not set before build()");
    return *field;
}

}  // namespace

// ---- Segment -------------------------------------------------------------------------

std::size_t Segment::subfault_total() const { return subfaults.size(); }

std::size_t Segment::grid_index(std::size_t i, std::size_t j) const {
    // i - 1 and j - 1 wrap for 0, so a zero index fails the same range test.
    if (i - 1 >= along_strike_count || j - 1 >= down_dip_count) {
        fatal("subfault (" + std::to_string(i) + "," + std::to_string(j) + ") is outside the " +
              std::to_string(along_strike_count) + "x" + std::to_string(down_dip_count) + " grid");
    }
    // The offset follows the storage order: with along_strike_count 4, subfault (i=2, j=3) sits at
    // (3-1)*4 + (2-1) = 9.
    return checked_add(checked_mul(j - 1, along_strike_count, "grid index"), i - 1, "grid index");
}

const Subfault& Segment::at(std::size_t index) const { return checked_at(subfaults, index); }

// Each row is a view into `subfaults`, so the rows stay valid only while this segment and its
// vector are left unchanged.
std::vector<std::span<const Subfault>> Segment::depth_rows() const {
    if (along_strike_count == 0) fatal("a segment with no subfaults along strike has no depth rows");
    std::vector<std::span<const Subfault>> rows;
    rows.reserve(subfaults.size() / along_strike_count);
    const std::span<const Subfault> all(subfaults);
    // The loop condition drops a trailing partial row when subfaults.size() is not a multiple of
    // along_strike_count.
    for (std::size_t start = 0; start + along_strike_count <= all.size(); start += along_strike_count) {
        rows.push_back(all.subspan(start, along_strike_count));
    }
    return rows;
}

// This order, j outer and i inner, matches the storage order that grid_index computes.
std::vector<GridPos> Segment::depth_major() const {
    std::vector<GridPos> order;
    order.reserve(along_strike_count * down_dip_count);
    for (std::size_t j = 1; j <= down_dip_count; ++j)
        for (std::size_t i = 1; i <= along_strike_count; ++i) order.push_back({i, j});
    return order;
}

// This is the transposed walk, down dip within each along-strike column, so it does not follow
// storage order.
std::vector<GridPos> Segment::strike_major() const {
    std::vector<GridPos> order;
    order.reserve(along_strike_count * down_dip_count);
    for (std::size_t i = 1; i <= along_strike_count; ++i)
        for (std::size_t j = 1; j <= down_dip_count; ++j) order.push_back({i, j});
    return order;
}

// ---- SegmentBuilder ------------------------------------------------------------------

SegmentBuilder& SegmentBuilder::fault_lon_deg(float v) {
    fault_lon_deg_ = v;
    return *this;
}
SegmentBuilder& SegmentBuilder::fault_lat_deg(float v) {
    fault_lat_deg_ = v;
    return *this;
}
SegmentBuilder& SegmentBuilder::along_strike_count(std::size_t v) {
    along_strike_count_ = v;
    return *this;
}
SegmentBuilder& SegmentBuilder::down_dip_count(std::size_t v) {
    down_dip_count_ = v;
    return *this;
}
SegmentBuilder& SegmentBuilder::subfault_length_km(float v) {
    subfault_length_km_ = v;
    return *this;
}
SegmentBuilder& SegmentBuilder::subfault_width_km(float v) {
    subfault_width_km_ = v;
    return *this;
}
SegmentBuilder& SegmentBuilder::strike_deg(float v) {
    strike_deg_ = v;
    return *this;
}
SegmentBuilder& SegmentBuilder::dip_deg(float v) {
    dip_deg_ = v;
    return *this;
}
SegmentBuilder& SegmentBuilder::rake_deg(float v) {
    rake_deg_ = v;
    return *this;
}
SegmentBuilder& SegmentBuilder::top_depth_km(float v) {
    top_depth_km_ = v;
    return *this;
}
SegmentBuilder& SegmentBuilder::hypocentre_along_strike_km(float v) {
    hypocentre_along_strike_km_ = v;
    return *this;
}
SegmentBuilder& SegmentBuilder::hypocentre_down_dip_km(float v) {
    hypocentre_down_dip_km_ = v;
    return *this;
}
SegmentBuilder& SegmentBuilder::subfaults(std::vector<Subfault> v) {
    subfaults_ = std::move(v);
    return *this;
}

// Fields are checked in this order, so only the first unset one is reported.
Segment SegmentBuilder::build() const {
    const float lon = required(fault_lon_deg_, "fault_lon_deg");
    const float lat = required(fault_lat_deg_, "fault_lat_deg");
    const std::size_t a = required(along_strike_count_, "along_strike_count");
    const std::size_t d = required(down_dip_count_, "down_dip_count");
    const float length = required(subfault_length_km_, "subfault_length_km");
    const float width = required(subfault_width_km_, "subfault_width_km");
    const float strike = required(strike_deg_, "strike_deg");
    const float dip = required(dip_deg_, "dip_deg");
    const float rake = required(rake_deg_, "rake_deg");
    const float top = required(top_depth_km_, "top_depth_km");
    const float hypo_strike = required(hypocentre_along_strike_km_, "hypocentre_along_strike_km");
    const float hypo_dip = required(hypocentre_down_dip_km_, "hypocentre_down_dip_km");
    const std::vector<Subfault>& grid = required(subfaults_, "subfaults");

    const std::size_t expected = checked_mul(a, d, "subfault grid size");
    if (grid.size() != expected) {
        fatal("subfault grid holds " + std::to_string(grid.size()) + " entries, expected " + std::to_string(a) + "x" +
              std::to_string(d));
    }
    // The offset is half the segment's along-strike length: 10 subfaults of 2 km give 10 km.
    const float offset = (static_cast<float>(a) * 0.5f) * length;
    // `grid` is a const reference into the builder, so the Segment receives a copy and the builder
    // can build again.
    return Segment{lon, lat, a, d, length, width, strike, dip, rake, top, hypo_strike, hypo_dip, offset, grid};
}

// ---- StochModel ----------------------------------------------------------------------

StochModel::StochModel(std::vector<Segment> segs)
    : segments(std::move(segs)), subfault_count(0), fault_area_km2(0.0f), max_hypocentre_depth_km(0.0f) {
    float area = 0.0f;
    float deepest = 0.0f;
    for (const Segment& s : segments) {
        const std::size_t a = s.along_strike_count;
        const std::size_t d = s.down_dip_count;
        // The total is checked for both the per-segment product and the running sum.
        subfault_count = checked_add(subfault_count, checked_mul(a, d, "subfault count"), "subfault count");
        area += ((static_cast<float>(a) * s.subfault_length_km) * static_cast<float>(d)) * s.subfault_width_km;
        // The hypocentre depth is the top depth plus the vertical part of its down-dip distance: a
        // top of 2 km, a dip of 30 degrees and 10 km down dip give 2 + 0.5*10 = 7 km. Because
        // `deepest` starts at 0, an all-negative set of depths leaves 0.
        const float depth = s.top_depth_km + std::sin(s.dip_deg * kRadiansPerDegree) * s.hypocentre_down_dip_km;
        // Written so that a depth that is not a number leaves the deepest one in place.
        if (depth > deepest) deepest = depth;
    }
    fault_area_km2 = area;
    max_hypocentre_depth_km = deepest;
}

// ---- Velocity model ------------------------------------------------------------------

std::string ModelError::text() const {
    switch (kind) {
        case NoLayers:
            return "velocity model has no layers";
        case MohoAtFirstLayer:
            return "the first layer already reaches vs_moho = " + format_number(vs_moho_km_s) +
                   " km/s, so there is no model above the Moho to simulate";
    }
    // Reached only for a kind outside the two listed values, giving an empty message.
    return {};
}

std::variant<std::vector<InputLayer>, ModelError> build_velocity_model(std::span<const InputLayer> layers,
                                                                       double vs_moho_km_s) {
    if (layers.empty()) return ModelError{ModelError::NoLayers, vs_moho_km_s};
    // A first layer already at or above vs_moho would leave nothing above the Moho to model.
    if (layers[0].vsh_km_s >= vs_moho_km_s) return ModelError{ModelError::MohoAtFirstLayer, vs_moho_km_s};

    std::vector<InputLayer> out;
    out.reserve(layers.size());
    InputLayer first = layers[0];
    // depth_km holds the depth of each layer's base, the running sum of thicknesses: thicknesses 2
    // and 3 give depths 2 and 5.
    first.depth_km = first.thickness_km;
    out.push_back(first);
    for (std::size_t i = 1; i < layers.size(); ++i) {
        InputLayer layer = layers[i];
        // Every layer after the first one that reaches vs_moho is dropped.
        if (layer.vsh_km_s >= vs_moho_km_s) {
            // The Moho half-space: its depth is that of its top, the base of the layer above.
            layer.depth_km = out.back().depth_km;
            layer.thickness_km = 0.0f;
            out.push_back(layer);
            return out;
        }
        // The depth is cumulative, so a layer's depth_km depends on the layers above it and not
        // only on its own thickness.
        layer.depth_km = out.back().depth_km + layer.thickness_km;
        out.push_back(layer);
    }
    // No layer reached the Moho velocity: the deepest one given stands for the half-space.
    out.back().thickness_km = 0.0f;
    return out;
}

std::vector<InputLayer> insert_air_layer(std::vector<InputLayer> layers) {
    const InputLayer& first = checked_at(layers, 0);
    // The air layer is added only when the first layer's base is deeper than 0.001 km and its vp
    // exceeds 0.01 km/s. The inserted layer fails both tests, so a second call on the result adds
    // nothing.
    if (first.depth_km > 0.001f && first.vp_km_s > 0.01) {
        // The air layer copies the first layer's two attenuation values.
        const InputLayer air{0.0001f,
                             0.0001f,
                             static_cast<double>(0.001f),
                             static_cast<double>(0.0005f),
                             static_cast<double>(0.001f),
                             first.attenuation_p,
                             first.attenuation_s};
        layers.insert(layers.begin(), air);
    }
    return layers;
}

}  // namespace corvane
