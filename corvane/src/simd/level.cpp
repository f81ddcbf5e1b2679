#include "simd/level.hpp"

#include <atomic>
#include <string>

#include "fatal.hpp"

namespace corvane::simd {

namespace {

bool processor_runs(Level level) {
    switch (level) {
        case Level::portable:
            return true;
#if defined(__x86_64__)
        case Level::sse2:
            return true;
        case Level::avx2:
            // Every processor with these has the rest of x86-64-v3 (F16C, LZCNT, MOVBE). The checks
            // include the operating system's support of the wide registers.
            __builtin_cpu_init();
            return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") && __builtin_cpu_supports("bmi") &&
                   __builtin_cpu_supports("bmi2") && __builtin_cpu_supports("popcnt");
        case Level::avx512:
            return processor_runs(Level::avx2) && __builtin_cpu_supports("avx512f") &&
                   __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512cd") &&
                   __builtin_cpu_supports("avx512dq") && __builtin_cpu_supports("avx512vl");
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
