#pragma once
// The two conversions that every draw source shares: a 32-bit word to a uniform deviate in
// [0, 1), and 64-bit words to a standard normal deviate by the 256-layer ziggurat method.
// Both are fixed to the bit, so that equal seeds give equal seismograms on every machine.
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>

namespace corvane::rng {

namespace ziggurat {

// Start of the tail and the common area of every layer.
inline constexpr double R = 3.654152885361009;
inline constexpr double V = 0.00492867323399;

// X[i] is the right edge of layer i (X[0] the pseudo-edge of the base layer, X[256] = 0);
// F[i] = exp(-X[i]^2 / 2) is the density at that edge. F[0] is never read.
extern const double X[257];
extern const double F[257];

// Two 52-bit fractions of a word, read as doubles with a fixed exponent.
inline double signed_unit(std::uint64_t word) {  // [-1, 1)
    return std::bit_cast<double>((word >> 12) | 0x4000000000000000ULL) - 3.0;
}
inline double open_unit(std::uint64_t word) {  // (0, 1)
    return std::bit_cast<double>((word >> 12) | 0x3FF0000000000000ULL) - 0.9999999999999999;
}

// Beyond R: Marsaglia's exponential tail, two open draws per pass, a before c.
template <typename Words>
double tail(Words& words, double u) {
    double xt;
    double yt;
    do {
        const double a = open_unit(words.next_u64());
        const double c = open_unit(words.next_u64());
        xt = std::log(a) / R;
        yt = std::log(c);
    } while (xt * xt > -2.0 * yt);
    return u < 0.0 ? xt - R : R - xt;
}

// Everything after the first rectangle test fails: the tail, or the wedge of a layer with
// rejection against the density, then whole new attempts until one is accepted.
template <typename Words>
[[gnu::noinline]] double slow_path(Words& words, std::size_t i, double u, double x) {
    for (;;) {
        if (i == 0) {
            return tail(words, u);
        }
        const double r = static_cast<double>(words.next_u64() >> 11) * 0x1p-53;
        if (F[i + 1] + (F[i] - F[i + 1]) * r < std::exp((x * x) * -0.5)) {
            return x;
        }
        const std::uint64_t b = words.next_u64();
        i = static_cast<std::size_t>(b & 0xFF);
        u = signed_unit(b);
        x = u * X[i];
        if (std::fabs(x) < X[i + 1]) {
            return x;
        }
    }
}

}  // namespace ziggurat

// (word >> 8) / 2^24: a multiple of 2^-24 in [0, 1); 1.0 cannot occur.
inline float unit_interval_from(std::uint32_t word) { return static_cast<float>(word >> 8) * 5.9604645e-08F; }

// A standard normal deviate from a source of 64-bit words (`words.next_u64()`), computed in
// double and rounded to float. Almost every call ends at the first compare, on one word.
template <typename Words>
inline float standard_normal(Words& words) {
    const std::uint64_t b = words.next_u64();
    const std::size_t i = static_cast<std::size_t>(b & 0xFF);
    const double u = ziggurat::signed_unit(b);
    const double x = u * ziggurat::X[i];
    if (std::fabs(x) < ziggurat::X[i + 1]) {
        return static_cast<float>(x);
    }
    return static_cast<float>(ziggurat::slow_path(words, i, u, x));
}

}  // namespace corvane::rng
