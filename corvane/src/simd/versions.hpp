#pragma once
// Loops made only of integer work and correctly rounded IEEE operations in a fixed order give
// the same bits at every vector width. Such a loop is written once, as a function marked
// CORVANE_VERSIONED_BODY, and called through EveryLevel<&body>::call: on x86-64 the body is
// compiled three times, for the baseline, x86-64-v3 (AVX2) and x86-64-v4 (AVX-512), and each
// call runs the version of the level in force (simd/level.hpp); elsewhere it is compiled once.
// The choice is an ordinary branch on the level, which works with any compiler and loader
// (no ifunc); -ffp-contract=off keeps fused multiply-adds out of every version. Code that
// calls SLEEF's width-specific routines is compiled per width in the kernel sources instead.
#include "simd/level.hpp"
#if defined(__x86_64__)
#include "simd/x86/targets.hpp"
#endif

// The body is inlined into each version, which compiles it for that version's instruction set.
#define CORVANE_VERSIONED_BODY [[gnu::always_inline]] inline

namespace corvane::simd {

template <auto Body, typename Signature>
struct Versions;

template <auto Body, typename Result, typename... Args>
struct Versions<Body, Result (*)(Args...)> {
#if defined(__x86_64__)
    [[gnu::target(CORVANE_TARGET_X86_64_V4)]] static Result avx512(Args... args) { return Body(args...); }
    [[gnu::target(CORVANE_TARGET_X86_64_V3)]] static Result avx2(Args... args) { return Body(args...); }
#endif
    static Result baseline(Args... args) { return Body(args...); }

    static Result call(Args... args) {
#if defined(__x86_64__)
        switch (level()) {
            case Level::avx512:
                return avx512(args...);
            case Level::avx2:
                return avx2(args...);
            default:
                break;
        }
#endif
        return baseline(args...);
    }
};

template <auto Body>
using EveryLevel = Versions<Body, decltype(Body)>;

}  // namespace corvane::simd
