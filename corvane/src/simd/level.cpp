#include "simd/level.hpp"

#include <atomic>
#include <string>

#if defined(__x86_64__)
#include <cpuid.h>
#endif

#include "fatal.hpp"

namespace corvane::simd {

namespace {

#if defined(__x86_64__)
// The processor's and the operating system's support of x86-64-v3 and -v4, read with cpuid and
// xgetbv rather than __builtin_cpu_supports, whose table lives in the compiler's runtime (libgcc,
// compiler-rt) and is missing from zig's, which builds the wheels. Every processor with AVX2,
// FMA, BMI1, BMI2 and POPCNT has the rest of x86-64-v3 (F16C, LZCNT, MOVBE).
struct X86Support {
    bool v3 = false;
    bool v4 = false;
};

X86Support x86_support() {
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx)) return {};
    const bool fma = ecx & (1u << 12), popcnt = ecx & (1u << 23), osxsave = ecx & (1u << 27), avx = ecx & (1u << 28);
    if (!osxsave || !avx || __get_cpuid_max(0, nullptr) < 7) return {};
    unsigned xcr0 = 0, xcr0_high = 0;
    __asm__("xgetbv" : "=a"(xcr0), "=d"(xcr0_high) : "c"(0));
    const bool ymm_saved = (xcr0 & 0x06u) == 0x06u;  // SSE and AVX state
    const bool zmm_saved = (xcr0 & 0xe6u) == 0xe6u;  // and the opmask and upper ZMM state
    __cpuid_count(7, 0, eax, ebx, ecx, edx);
    const auto bit = [&](unsigned n) { return (ebx & (1u << n)) != 0; };
    X86Support support;
    support.v3 = ymm_saved && fma && popcnt && bit(3) && bit(5) && bit(8);  // BMI1, AVX2, BMI2
    // AVX-512 F, DQ, CD, BW and VL.
    support.v4 = support.v3 && zmm_saved && bit(16) && bit(17) && bit(28) && bit(30) && bit(31);
    return support;
}
#endif

bool processor_runs(Level level) {
    switch (level) {
        case Level::portable:
            return true;
#if defined(__x86_64__)
        case Level::sse2:
            return true;
        case Level::avx2:
            return x86_support().v3;
        case Level::avx512:
            return x86_support().v4;
#elif defined(__aarch64__)
        case Level::neon:
            return true;  // AdvSIMD is part of every aarch64 processor
#endif
        default:
            return false;
    }
}

constexpr Level kAllLevels[] = {Level::portable, Level::neon, Level::sse2, Level::avx2, Level::avx512};

Level widest() {
    Level best = Level::portable;
    for (Level l : kAllLevels) {
        if (processor_runs(l)) best = l;
    }
    return best;
}

// -1 until first read; then the level in force.
std::atomic<int> current{-1};

}  // namespace

std::string_view name(Level level) {
    switch (level) {
        case Level::portable:
            return "portable";
        case Level::neon:
            return "neon";
        case Level::sse2:
            return "sse2";
        case Level::avx2:
            return "avx2";
        case Level::avx512:
            return "avx512";
    }
    return "unknown";
}

bool supported(Level level) { return processor_runs(level); }

void require_supported(Level level) {
    if (!processor_runs(level)) fatal("this processor does not run the " + std::string(name(level)) + " vector level");
}

std::vector<Level> supported_levels() {
    std::vector<Level> levels;
    for (Level l : kAllLevels) {
        if (processor_runs(l)) levels.push_back(l);
    }
    return levels;
}

Level level() {
    int l = current.load(std::memory_order_relaxed);
    if (l < 0) [[unlikely]] {
        int unset = -1;
        l = static_cast<int>(widest());
        if (!current.compare_exchange_strong(unset, l, std::memory_order_relaxed)) l = unset;
    }
    return static_cast<Level>(l);
}

Level force_level(Level forced) {
    require_supported(forced);
    const Level previous = level();
    current.store(static_cast<int>(forced), std::memory_order_relaxed);
    return previous;
}

std::size_t kernel_width(Level level) {
    switch (level) {
        case Level::portable:
            return 1;
        case Level::neon:
        case Level::sse2:
            return 4;
        case Level::avx2:
            return 8;
        case Level::avx512:
            return 16;
    }
    return 1;
}

}  // namespace corvane::simd
