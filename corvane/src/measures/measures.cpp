#include "measures/measures.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <numbers>
#include <string>
#include <utility>
#include <vector>

#include "fatal.hpp"
#include "fft.hpp"

namespace corvane::measures {

namespace {

constexpr std::size_t kAngles = 180;

struct AngleTable {
    std::array<double, kAngles> c{}, s{};
    AngleTable() {
        for (std::size_t k = 0; k < kAngles; ++k) {
            const double theta = static_cast<double>(k) * std::numbers::pi / 180.0;
            c[k] = std::cos(theta);
            s[k] = std::sin(theta);
        }
    }
};

const AngleTable& angles() {
    static const AngleTable table;
    return table;
}

// The vertex of the parabola through (-1, ym), (0, y0), (1, yp), where y0 is a local maximum
// of positive samples; y0 itself when the three are not strictly concave.
double parabola_peak(double ym, double y0, double yp) {
    const double curvature = ym - 2.0 * y0 + yp;
    if (!(curvature < 0.0)) return y0;
    const double offset = 0.5 * (ym - yp) / curvature;  // within [-1/2, 1/2] at a local maximum
    return y0 - 0.25 * (ym - yp) * offset;
}

// The peak of |series| near sample k, refined between samples if k is a local maximum.
double refine_at(const double* series, std::size_t n, std::size_t k) {
    const double y0 = std::abs(series[k]);
    if (k == 0 || k + 1 >= n) return y0;
    const double sign = series[k] < 0.0 ? -1.0 : 1.0;
    const double ym = sign * series[k - 1];
    const double yp = sign * series[k + 1];
    if (ym > y0 || yp > y0) return y0;
    return parabola_peak(ym, y0, yp);
}

// Exact response of a damped oscillator to a ground acceleration linear over each step h
// (Nigam and Jennings, 1969): x_{k+1} = A x_k + B (g_k, g_{k+1}) with x = (u, u').
struct Recursion {
    double a11, a12, a21, a22, b11, b12, b21, b22;

    Recursion(double omega, double zeta, double h) {
        const double root = std::sqrt(1.0 - zeta * zeta);
        const double wd = omega * root;
        const double e = std::exp(-zeta * omega * h);
        const double s = std::sin(wd * h);
        const double c = std::cos(wd * h);
        const double ratio = zeta / root;
        a11 = e * (ratio * s + c);
        a12 = e * s / wd;
        a21 = -omega / root * e * s;
        a22 = e * (c - ratio * s);
        const double w2 = omega * omega;
        const double w2h = w2 * h;
        const double w3h = w2 * omega * h;
        const double k1 = (2.0 * zeta * zeta - 1.0) / w2h;
        const double k2 = 2.0 * zeta / w3h;
        const double decay = c - ratio * s;
        const double grow = wd * s + zeta * omega * c;
        b11 = e * ((k1 + zeta / omega) * s / wd + (k2 + 1.0 / w2) * c) - k2;
        b12 = -e * (k1 * s / wd + k2 * c) - 1.0 / w2 + k2;
        b21 = e * ((k1 + zeta / omega) * decay - (k2 + 1.0 / w2) * grow) + 1.0 / w2h;
        b22 = -e * (k1 * decay - k2 * grow) - 1.0 / w2h;
    }
};

// Runs the recursion from rest over `count` input samples of two traces (sample j of a trace
// at src[j * step]), stores the displacement u_j at dst[j] (dst1 may be null: the second
// trace is then a stand-in whose response is not kept) and returns the extreme of each.
//
// Linear interpolation between samples h apart passes frequency f with the gain
// sinc^2(f h) = 1 - (pi f h)^2 / 3 + ..., 0.8% low at 20 samples per period. The input is
// therefore sharpened first by the filter (-1/12, 7/6, -1/12), whose gain
// 1 + (1 - cos(2 pi f h)) / 6 = 1 + (pi f h)^2 / 3 + ... cancels that to fourth order, so the
// oscillator sees the record's own spectrum (to 1e-4 at 20 samples per period). Outside the
// record the input is zero.
//
// The two traces run side by side in the two lanes of SIMD registers. Each lane does exactly
// the scalar operations of one trace in the same order, so a trace's result does not depend
// on its lane or its partner.
using Pair = double __attribute__((vector_size(16)));
using PairBits = long long __attribute__((vector_size(16)));

template <typename T>
void respond_pair(const Recursion& r, const T* src0, const T* src1, std::size_t step, std::size_t count, double* dst0,
                  double* dst1, Extreme& ext0, Extreme& ext1) {
    ext0 = Extreme{};
    ext1 = Extreme{};
    if (count == 0) return;
    const Pair centre = {7.0 / 6.0, 7.0 / 6.0};
    const Pair side = {1.0 / 12.0, 1.0 / 12.0};
    const Pair a11 = {r.a11, r.a11}, a12 = {r.a12, r.a12}, a21 = {r.a21, r.a21}, a22 = {r.a22, r.a22};
    const Pair b11 = {r.b11, r.b11}, b12 = {r.b12, r.b12}, b21 = {r.b21, r.b21}, b22 = {r.b22, r.b22};
    const PairBits magnitude = {0x7fffffffffffffffLL, 0x7fffffffffffffffLL};
    auto load = [&](std::size_t j) -> Pair {
        if (j >= count) return Pair{0.0, 0.0};
        return Pair{static_cast<double>(src0[j * step]), static_cast<double>(src1[j * step])};
    };
    Pair u = {0.0, 0.0}, v = {0.0, 0.0};
    Pair s_prev = {0.0, 0.0}, s_cur = load(0), s_next = load(1);
    Pair g0 = centre * s_cur - side * (s_prev + s_next);
    s_prev = s_cur;
    s_cur = s_next;
    dst0[0] = 0.0;
    if (dst1 != nullptr) dst1[0] = 0.0;
    Pair top = {0.0, 0.0};
    for (std::size_t j = 1; j < count; ++j) {
        s_next = load(j + 1);
        const Pair g1 = centre * s_cur - side * (s_prev + s_next);
        s_prev = s_cur;
        s_cur = s_next;
        // The input's share does not depend on the state: off the chain of dependent steps.
        const Pair fu = b11 * g0 + b12 * g1;
        const Pair fv = b21 * g0 + b22 * g1;
        const Pair un = (a11 * u + a12 * v) + fu;
        const Pair vn = (a21 * u + a22 * v) + fv;
        u = un;
        v = vn;
        g0 = g1;
        dst0[j] = un[0];
        if (dst1 != nullptr) dst1[j] = un[1];
        const Pair size = reinterpret_cast<Pair>(reinterpret_cast<PairBits>(un) & magnitude);
        top = size > top ? size : top;
    }
    // Where the largest value lies is found by the scan that refines the peak.
    ext0 = Extreme{top[0], 0};
    ext1 = Extreme{top[1], 0};
}

// The responses of g traces (trace t's samples from in + t * in_stride_trace), two at a time.
template <typename T>
void respond_group(std::size_t g, const Recursion& r, const T* in, std::size_t in_stride_trace, std::size_t step,
                   std::size_t count, double* out, Extreme* extreme) {
    for (std::size_t t = 0; t < g; t += 2) {
        const T* src0 = in + t * in_stride_trace;
        if (t + 1 < g) {
            respond_pair(r, src0, src0 + in_stride_trace, step, count, out + t * count, out + (t + 1) * count,
                         extreme[t], extreme[t + 1]);
        } else {
            Extreme unused;
            respond_pair(r, src0, src0, step, count, out + t * count, nullptr, extreme[t], unused);
        }
    }
}

// The largest of |u[k]| over a block of kBlock samples, in SIMD pairs; the scans below skip the
// blocks whose largest value is below what they look for.
constexpr std::size_t kBlock = 8;

Pair load_pair(const double* p) {
    Pair v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

double block_largest(const double* u) {
    const PairBits magnitude = {0x7fffffffffffffffLL, 0x7fffffffffffffffLL};
    Pair top = {0.0, 0.0};
    for (std::size_t i = 0; i < kBlock; i += 2) {
        const Pair size = reinterpret_cast<Pair>(reinterpret_cast<PairBits>(load_pair(u + i)) & magnitude);
        top = size > top ? size : top;
    }
    return std::max(top[0], top[1]);
}

// The peak |u| of a response refined between samples, knowing its largest sample `top`: a
// refined peak exceeds its sample by at most 1 - cos(pi / samples per period), 1.2% at 20
// samples per period, so only samples within 3% of the largest can give the peak. `where`
// receives the first sample whose |u| is `top`.
double refined_peak_from(const double* u, std::size_t n, double top, std::size_t& where) {
    where = 0;
    if (top == 0.0) return 0.0;
    const double threshold = 0.97 * top;
    double best = top;
    bool found = false;
    for (std::size_t start = 0; start < n; start += kBlock) {
        const std::size_t stop = std::min(n, start + kBlock);
        if (stop - start == kBlock && block_largest(u + start) < threshold) continue;
        for (std::size_t k = start; k < stop; ++k) {
            const double size = std::abs(u[k]);
            if (size < threshold) continue;
            if (!found && size == top) {
                where = k;
                found = true;
            }
            best = std::max(best, refine_at(u, n, k));
        }
    }
    return best;
}

// The smallest integer at least n whose prime factors are 2, 3 and 5.
std::size_t smooth_at_least(std::size_t n) {
    for (std::size_t m = std::max<std::size_t>(n, 1);; ++m) {
        std::size_t r = m;
        for (std::size_t p : {2, 3, 5}) {
            while (r % p == 0) r /= p;
        }
        if (r == 1) return m;
    }
}

}  // namespace

std::size_t first_non_finite(std::span<const double> acc) {
    for (std::size_t k = 0; k < acc.size(); ++k) {
        if (!std::isfinite(acc[k])) return k;
    }
    return acc.size();
}

Scalars scalars(std::span<const double> acc, double dt_s) {
    Scalars out;
    const std::size_t n = acc.size();
    if (n == 0) return out;
    double velocity = 0.0;
    double energy = 0.0;  // integral of a^2 dt, trapezoid rule
    std::vector<double> cumulative(n, 0.0);
    out.pga = std::abs(acc[0]);
    for (std::size_t k = 1; k < n; ++k) {
        out.pga = std::max(out.pga, std::abs(acc[k]));
        velocity += 0.5 * (acc[k - 1] + acc[k]) * dt_s;
        out.pgv = std::max(out.pgv, std::abs(velocity));
        energy += 0.5 * (acc[k - 1] * acc[k - 1] + acc[k] * acc[k]) * dt_s;
        cumulative[k] = energy;
    }
    // a in cm/s^2: (a / 100)^2 in m^2/s^4, times pi / (2 g).
    out.arias_m_s = std::numbers::pi / (2.0 * kGravity) * energy * 1e-4;
    if (energy > 0.0) {
        // The time at which the Husid curve, linear between samples, first reaches a fraction.
        auto crossing = [&](double fraction) {
            const double level = fraction * energy;
            const auto it = std::lower_bound(cumulative.begin(), cumulative.end(), level);
            const std::size_t k = static_cast<std::size_t>(it - cumulative.begin());
            if (k == 0) return 0.0;
            const double below = cumulative[k - 1];
            const double above = cumulative[k];
            const double within = above > below ? (level - below) / (above - below) : 0.0;
            return (static_cast<double>(k - 1) + within) * dt_s;
        };
        out.d5_95_s = crossing(0.95) - crossing(0.05);
    }
    return out;
}

double refined_peak(std::span<const double> u) {
    double top = 0.0;
    for (double value : u) top = std::max(top, std::abs(value));
    std::size_t where = 0;
    return refined_peak_from(u.data(), u.size(), top, where);
}

namespace {

// The smallest, over the 180 angles, of the largest projection of a few trajectory points: a
// lower bound of every angle's peak.
double peak_lower_bound(const double* x, const double* y, std::span<const std::size_t> points) {
    const AngleTable& table = angles();
    double bound = std::numeric_limits<double>::infinity();
    for (std::size_t a = 0; a < kAngles; ++a) {
        double best = 0.0;
        for (std::size_t k : points) best = std::max(best, std::abs(x[k] * table.c[a] + y[k] * table.s[a]));
        bound = std::min(bound, best);
    }
    return bound;
}

// max |x_i c + y_i s| over i < m, in four independent running maxima so that the comparisons
// overlap instead of waiting on one another.
double largest_projection(const double* x, const double* y, std::size_t m, double c, double s) {
    double t0 = 0.0, t1 = 0.0, t2 = 0.0, t3 = 0.0;
    std::size_t i = 0;
    for (; i + 4 <= m; i += 4) {
        t0 = std::max(t0, std::abs(x[i] * c + y[i] * s));
        t1 = std::max(t1, std::abs(x[i + 1] * c + y[i + 1] * s));
        t2 = std::max(t2, std::abs(x[i + 2] * c + y[i + 2] * s));
        t3 = std::max(t3, std::abs(x[i + 3] * c + y[i + 3] * s));
    }
    for (; i < m; ++i) t0 = std::max(t0, std::abs(x[i] * c + y[i] * s));
    return std::max(std::max(t0, t1), std::max(t2, t3));
}

}  // namespace

Rotated rotated_peaks(std::span<const double> x, std::span<const double> y, bool refine) {
    const std::size_t n = std::min(x.size(), y.size());
    Extreme ex, ey;
    for (std::size_t k = 0; k < n; ++k) {
        if (std::abs(x[k]) > ex.value) ex = Extreme{std::abs(x[k]), k};
        if (std::abs(y[k]) > ey.value) ey = Extreme{std::abs(y[k]), k};
    }
    return rotated_peaks(x, y, refine, ex.index, ey.index);
}

Rotated rotated_peaks(std::span<const double> x, std::span<const double> y, bool refine, std::size_t x_extreme,
                      std::size_t y_extreme) {
    const std::size_t n = std::min(x.size(), y.size());
    Rotated out;
    if (n == 0) return out;
    if (x_extreme >= n || y_extreme >= n) fatal("rotated_peaks: an extreme sample lies beyond the series");
    const AngleTable& table = angles();

    // For every angle the peak is at least the projection of any sample, so a few samples give
    // a lower bound of the peak over all angles; samples closer to the origin than that bound
    // give no angle's peak. Refinement also looks at samples within 3% of an angle's peak (see
    // refined_peak), hence the margin. The bound from the two components' extremes is
    // tightened by the samples extreme in the diagonal directions among those left.
    const double margin = refine ? 0.96 : 0.999;
    const std::size_t seeds[2] = {x_extreme, y_extreme};
    double radius = margin * peak_lower_bound(x.data(), y.data(), seeds);
    std::vector<std::size_t> candidates;
    const double radius2 = radius * radius;
    for (std::size_t start = 0; start < n; start += kBlock) {
        const std::size_t stop = std::min(n, start + kBlock);
        if (stop - start == kBlock) {
            Pair r2 = {0.0, 0.0};
            for (std::size_t i = 0; i < kBlock; i += 2) {
                const Pair px = load_pair(x.data() + start + i), py = load_pair(y.data() + start + i);
                const Pair here = px * px + py * py;
                r2 = here > r2 ? here : r2;
            }
            if (std::max(r2[0], r2[1]) < radius2) continue;
        }
        for (std::size_t k = start; k < stop; ++k) {
            if (x[k] * x[k] + y[k] * y[k] >= radius2) candidates.push_back(k);
        }
    }
    // The samples extreme every 22.5 degrees among those left tighten the bound.
    constexpr std::size_t kDirections = 8;
    std::array<std::size_t, kDirections> points{};
    std::array<double, kDirections> point_value{};
    points.fill(x_extreme);
    point_value.fill(-1.0);
    for (std::size_t k : candidates) {
        for (std::size_t d = 0; d < kDirections; ++d) {
            const std::size_t a = d * kAngles / kDirections;
            const double value = std::abs(x[k] * table.c[a] + y[k] * table.s[a]);
            if (value > point_value[d]) {
                point_value[d] = value;
                points[d] = k;
            }
        }
    }
    radius = margin * peak_lower_bound(x.data(), y.data(), points);
    // The samples left, copied next to one another so that the loops over angles stream.
    std::vector<std::size_t> index;
    std::vector<double> cx, cy;
    for (std::size_t k : candidates) {
        if (x[k] * x[k] + y[k] * y[k] >= radius * radius) {
            index.push_back(k);
            cx.push_back(x[k]);
            cy.push_back(y[k]);
        }
    }
    const std::size_t m = index.size();

    std::array<double, kAngles> peak{};
    for (std::size_t a = 0; a < kAngles; ++a) {
        const double c = table.c[a];
        const double s = table.s[a];
        const double top = largest_projection(cx.data(), cy.data(), m, c, s);
        double best = top;
        if (refine && top > 0.0) {
            const double threshold = 0.97 * top;
            for (std::size_t i = 0; i < m; ++i) {
                const double p0 = cx[i] * c + cy[i] * s;
                if (std::abs(p0) < threshold) continue;
                const std::size_t k = index[i];
                if (k == 0 || k + 1 >= n) continue;
                const double sign = p0 < 0.0 ? -1.0 : 1.0;
                const double pm = sign * (x[k - 1] * c + y[k - 1] * s);
                const double pp = sign * (x[k + 1] * c + y[k + 1] * s);
                const double y0 = std::abs(p0);
                if (pm > y0 || pp > y0) continue;
                best = std::max(best, parabola_peak(pm, y0, pp));
            }
        }
        peak[a] = best;
    }
    std::sort(peak.begin(), peak.end());
    out.rotd50 = 0.5 * (peak[kAngles / 2 - 1] + peak[kAngles / 2]);
    out.rotd100 = peak[kAngles - 1];
    return out;
}

SpectrumWorkspace::SpectrumWorkspace(const Settings& settings) : settings_(settings) {
    const double dt = settings_.dt_s;
    if (!(dt > 0.0) || !std::isfinite(dt)) fatal("intensity measures need a positive, finite dt");
    if (!(settings_.damping >= 0.0 && settings_.damping < 1.0)) fatal("intensity measures need damping in [0, 1)");
    double longest = 0.0;
    for (double period : settings_.periods_s) {
        if (!(period > 0.0) || !std::isfinite(period)) fatal("intensity measures need positive, finite periods");
        longest = std::max(longest, period);
        omega_.push_back(2.0 * std::numbers::pi / period);
    }
    // One resampling of each trace serves every period: by the factor the shortest period needs
    // (kept to factors 2, 3 and 5, so the transform stays fast), each period taking every
    // (max / own)-th sample for the smallest divisor of it that gives kSamplesPerPeriod.
    auto needed = [&](double period) {
        const double want = std::ceil(kSamplesPerPeriod * dt / period - 1e-9);
        return static_cast<std::size_t>(std::clamp(want, 1.0, static_cast<double>(kMaxUpsampling)));
    };
    std::size_t most = 1;
    for (double period : settings_.periods_s) most = std::max(most, needed(period));
    max_factor_ = smooth_at_least(most);
    for (double period : settings_.periods_s) {
        std::size_t f = needed(period);
        while (max_factor_ % f != 0) ++f;
        factor_.push_back(f);
    }
    // Half the longest period after the record lets every oscillator reach its first peak of
    // free vibration.
    const double ring = std::ceil(0.5 * longest / dt) + 2.0;
    padding_ = ring < 1e7 ? static_cast<std::size_t>(ring) : static_cast<std::size_t>(1e7);
}

void SpectrumWorkspace::spectra(std::span<const std::span<const double>> traces, std::span<double> psa_out,
                                bool horizontal_pair, std::span<double> rotd50_out, std::span<double> rotd100_out) {
    const std::size_t n_period = settings_.periods_s.size();
    const std::size_t g = traces.size();
    if (psa_out.size() != g * n_period) fatal("spectra: the PSA output does not match the traces and periods");
    if (horizontal_pair && (g < 2 || rotd50_out.size() != n_period || rotd100_out.size() != n_period)) {
        fatal("spectra: a horizontal pair is the first two traces, with one RotD50 and RotD100 per period");
    }
    if (g == 0) return;
    const std::size_t n = traces[0].size();
    for (const auto& t : traces) {
        if (t.size() != n) fatal("spectra: the traces of a group have different lengths");
    }
    if (n == 0 || n_period == 0) {
        std::fill(psa_out.begin(), psa_out.end(), 0.0);
        std::fill(rotd50_out.begin(), rotd50_out.end(), 0.0);
        std::fill(rotd100_out.begin(), rotd100_out.end(), 0.0);
        return;
    }
    const std::size_t padded = static_cast<std::size_t>(fft::good_length(static_cast<std::uint64_t>(n + padding_)));
    const std::size_t fine_length = padded * max_factor_;
    fine_.resize(g * fine_length);
    for (std::size_t t = 0; t < g; ++t) {
        fft::band_limited_upsample(traces[t], padded, max_factor_,
                                   std::span<float>(fine_.data() + t * fine_length, fine_length));
    }
    extremes_.resize(g);
    for (std::size_t p = 0; p < n_period; ++p) {
        period_spectra(p, g, padded, psa_out, horizontal_pair, rotd50_out, rotd100_out);
    }
}

void SpectrumWorkspace::period_spectra(std::size_t p, std::size_t g, std::size_t padded, std::span<double> psa_out,
                                       bool horizontal_pair, std::span<double> rotd50_out,
                                       std::span<double> rotd100_out) {
    const std::size_t n_period = settings_.periods_s.size();
    {
        const std::size_t count = padded * factor_[p];
        const double h = settings_.dt_s / static_cast<double>(factor_[p]);
        const Recursion r(omega_[p], settings_.damping, h);
        response_.resize(g * count);
        respond_group(g, r, fine_.data(), padded * max_factor_, max_factor_ / factor_[p], count, response_.data(),
                      extremes_.data());
        const double w2 = omega_[p] * omega_[p];
        for (std::size_t t = 0; t < g; ++t) {
            psa_out[t * n_period + p] =
                w2 * refined_peak_from(response_.data() + t * count, count, extremes_[t].value, extremes_[t].index);
        }
        if (horizontal_pair) {
            const Rotated rot = rotated_peaks(std::span<const double>(response_.data(), count),
                                              std::span<const double>(response_.data() + count, count), true,
                                              extremes_[0].index, extremes_[1].index);
            rotd50_out[p] = w2 * rot.rotd50;
            rotd100_out[p] = w2 * rot.rotd100;
        }
    }
}

namespace {

void require_size(std::span<double> span, std::size_t size, const char* what) {
    if (span.size() != size) {
        fatal(std::string("the measures need ") + std::to_string(size) + " entries for " + what + ", got " +
              std::to_string(span.size()));
    }
}

}  // namespace

std::size_t measure_traces(std::span<const double> acc, std::size_t n_trace, std::size_t n_time,
                           const Settings& settings, bool station_pairs, const TraceMeasures& out) {
    if (acc.size() != n_trace * n_time) {
        fatal("a block of " + std::to_string(n_trace) + " traces of " + std::to_string(n_time) + " samples has " +
              std::to_string(acc.size()) + " samples");
    }
    if (station_pairs && n_trace % 3 != 0) {
        fatal("station pairs need three blocks of traces, got " + std::to_string(n_trace) + " traces");
    }
    const std::size_t n_period = settings.periods_s.size();
    const std::size_t n_station = station_pairs ? n_trace / 3 : 0;
    for (auto [span, what] : {std::pair{out.pga, "pga"}, std::pair{out.pgv, "pgv"}, std::pair{out.arias_m_s, "arias"},
                              std::pair{out.d5_95_s, "d5_95"}})
        require_size(span, n_trace, what);
    require_size(out.psa, n_trace * n_period, "psa");
    require_size(out.rotd50, n_station * n_period, "rotd50");
    require_size(out.rotd100, n_station * n_period, "rotd100");
    require_size(out.pga_rotd50, n_station, "pga_rotd50");
    require_size(out.pga_rotd100, n_station, "pga_rotd100");

    const std::size_t bad = first_non_finite(acc);
    if (bad != acc.size()) return bad;

    auto trace = [&](std::size_t t) { return acc.subspan(t * n_time, n_time); };
    for (std::size_t t = 0; t < n_trace; ++t) {
        const Scalars s = scalars(trace(t), settings.dt_s);
        out.pga[t] = s.pga;
        out.pgv[t] = s.pgv;
        out.arias_m_s[t] = s.arias_m_s;
        out.d5_95_s[t] = s.d5_95_s;
    }
    SpectrumWorkspace workspace(settings);
    // The oscillators run two traces at a time (a trace's result does not depend on its
    // partner): each station's horizontals together, for their RotD; every other trace with
    // the next one.
    std::size_t first_single = 0;
    if (station_pairs) {
        // A station's two horizontal spectra; every entry is written again for each station.
        std::vector<double> local(2 * n_period);
        for (std::size_t i = 0; i < n_station; ++i) {
            const std::span<const double> group[2] = {trace(i), trace(n_station + i)};
            workspace.spectra(group, local, true, out.rotd50.subspan(i * n_period, n_period),
                              out.rotd100.subspan(i * n_period, n_period));
            for (std::size_t c = 0; c < 2; ++c) {
                std::copy(local.begin() + c * n_period, local.begin() + (c + 1) * n_period,
                          out.psa.begin() + (c * n_station + i) * n_period);
            }
            const Rotated r = rotated_peaks(trace(i), trace(n_station + i), false);
            out.pga_rotd50[i] = r.rotd50;
            out.pga_rotd100[i] = r.rotd100;
        }
        first_single = 2 * n_station;
    }
    for (std::size_t t = first_single; t < n_trace; t += 2) {
        const std::size_t g = std::min<std::size_t>(2, n_trace - t);
        std::span<const double> group[2];
        for (std::size_t k = 0; k < g; ++k) group[k] = trace(t + k);
        workspace.spectra(std::span<const std::span<const double>>(group, g),
                          out.psa.subspan(t * n_period, g * n_period), false, {}, {});
    }
    return acc.size();
}

}  // namespace corvane::measures
