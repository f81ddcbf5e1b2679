#include "geom.hpp"

#include <GeographicLib/Geodesic.hpp>

#include <cmath>
#include <string>

#include "constants.hpp"
#include "fatal.hpp"

namespace corvane::geom {

namespace {

float to_radians(float degrees) { return (degrees * kPi) / 180.0f; }

// Karney's geodesic solver on WGS84 (a = 6378137 m, f = 1/298.257223563), accurate to
// round-off. GeographicLib builds it once, on first use, as a function-local static; it is
// read-only afterwards and safe to share between threads.
const GeographicLib::Geodesic& wgs84() { return GeographicLib::Geodesic::WGS84(); }

}  // namespace

const SubfaultRay& SubfaultGeometry::at(std::size_t i, std::size_t j) const {
    // Unsigned wrap-around makes an index of 0 fall outside as well.
    if (i - 1 >= along_strike_count || j - 1 >= down_dip_count) {
        fatal("subfault (" + std::to_string(i) + "," + std::to_string(j) + ") is outside the " +
              std::to_string(along_strike_count) + "x" + std::to_string(down_dip_count) + " grid");
    }
    return rays[(j - 1) * along_strike_count + (i - 1)];
}

DistanceAzimuth distance_azimuth(GeoPoint event, GeoPoint station) {
    double s12 = 0.0, azi1 = 0.0, azi2 = 0.0;
    wgs84().Inverse(static_cast<double>(event.lat_deg), static_cast<double>(event.lon_deg),
                    static_cast<double>(station.lat_deg), static_cast<double>(station.lon_deg), s12, azi1, azi2);
    if (azi1 < 0.0) azi1 += 360.0;
    float azesdg = static_cast<float>(azi1);
    // A bearing a hair west of north rounds up to 360 in single precision; it is north.
    if (azesdg == 360.0f) azesdg = 0.0f;
    const float azes = azesdg * kRadiansPerDegree;
    const float deltkm = static_cast<float>(s12 / 1000.0);
    return {deltkm, azes, azesdg};
}

SubfaultGeometry subfault_geometry(const FaultPlane& plane, GeoPoint station) {
    const std::uint64_t along = plane.along_strike_count;
    const std::uint64_t down = plane.down_dip_count;
    if (along == 0) fatal("a fault segment needs at least one subfault along strike, got 0");
    std::uint64_t count = 0;
    if (__builtin_mul_overflow(along, down, &count) || count > std::vector<SubfaultRay>().max_size()) {
        fatal("the subfault grid " + std::to_string(along) + "x" + std::to_string(down) + " is too large to hold");
    }
    SubfaultGeometry geometry{std::vector<SubfaultRay>(count, SubfaultRay{}), along, down};

    // Kilometres per degree of longitude (eastward) and of latitude (northward) at the
    // reference point's latitude: the local flat projection that places the centres.
    const GeoPoint origin = plane.origin;
    const float lat0 = origin.lat_deg;
    const DistanceAzimuth east = distance_azimuth({lat0, 0.0f}, {lat0, 1.0f});
    const DistanceAzimuth north = distance_azimuth({lat0, 0.0f}, {lat0 + 1.0f, 0.0f});
    const float kx = std::sin(to_radians(east.azesdg)) * east.deltkm;
    const float ky = std::cos(to_radians(north.azesdg)) * north.deltkm;

    const float strike = to_radians(plane.strike_deg);
    const float dip = to_radians(plane.dip_deg);
    const float sin_strike = std::sin(strike), cos_strike = std::cos(strike);
    const float sin_dip = std::sin(dip), cos_dip = std::cos(dip);
    const float length = plane.subfault_length_km;
    const float width = plane.subfault_width_km;

    std::size_t index = 0;
    for (std::uint64_t r = 0; r < down; ++r) {
        // Down-dip distance of the row's centres from the top edge, its depth and its
        // horizontal projection (toward the right of strike).
        const float d = static_cast<float>(r) * width + 0.5f * width;
        const float depth = sin_dip * d + plane.top_depth_km;
        const float hd = d * cos_dip;
        for (std::uint64_t c = 1; c <= along; ++c) {
            const float s = (static_cast<float>(c) - 0.5f) * length - plane.along_strike_offset_km;
            const float e = s * sin_strike + cos_strike * hd;
            const float n = cos_strike * s - hd * sin_strike;
            const GeoPoint centre{n / ky + origin.lat_deg, origin.lon_deg + e / kx};

            const DistanceAzimuth g = distance_azimuth(centre, station);
            SubfaultRay& ray = geometry.rays[index++];
            ray.horiz_km = g.deltkm;
            ray.azimuth_rad = g.azes;
            ray.depth_km = depth;
            ray.slant_km = std::sqrt(ray.horiz_km * ray.horiz_km + depth * depth);
            ray.takeoff_rad = kPi - std::atan2(ray.horiz_km, depth);
        }
    }
    return geometry;
}

}  // namespace corvane::geom
