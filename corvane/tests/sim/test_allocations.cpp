// A station run allocates its buffers once per run or segment pass, and its transform plans
// and site gain curves once per transform length; nothing is allocated per subfault-ray pair.
// This executable replaces the global allocation functions at two levels and counts calls:
//  - every global operator new (plain, array, aligned, nothrow), which is how the core and its
//    aligned FFT buffers allocate;
//  - the C allocator (malloc, calloc, realloc and the aligned forms), which the FFT library uses
//    for its plans and any scratch it takes while executing one, and which the operator new
//    above also draws from.
// The C functions forward to glibc's own allocator under its __libc_ names, the documented way
// of replacing malloc in a program. Under AddressSanitizer, which owns malloc, only the operator
// new level is counted.
#include <fftw3.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <new>
#include <vector>

#include "sim/simulator.hpp"
#include "sim_fixture.hpp"

#if defined(__SANITIZE_ADDRESS__)
#define COUNT_C_ALLOCATOR 0
#else
#define COUNT_C_ALLOCATOR 1
#endif

#if COUNT_C_ALLOCATOR
extern "C" {
void* __libc_malloc(std::size_t size);
void __libc_free(void* p);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* p, std::size_t size);
void* __libc_memalign(std::size_t alignment, std::size_t size);
void* __libc_valloc(std::size_t size);
void* __libc_pvalloc(std::size_t size);
}
#endif

// The build hides symbols by default; the replacements must be visible to the shared
// libraries (the FFT library among them) for their calls to reach them.
#define EXPORTED __attribute__((visibility("default")))

namespace {

std::atomic<std::uint64_t> operator_news{0};
std::atomic<std::uint64_t> c_allocations{0};

[[maybe_unused]] void count_c() { c_allocations.fetch_add(1, std::memory_order_relaxed); }

void* new_plain(std::size_t size) {
    operator_news.fetch_add(1, std::memory_order_relaxed);
    if (size == 0) size = 1;
    void* p = std::malloc(size);
    if (p == nullptr) throw std::bad_alloc();
    return p;
}

void* new_aligned(std::size_t size, std::align_val_t alignment) {
    operator_news.fetch_add(1, std::memory_order_relaxed);
    if (size == 0) size = 1;
    std::size_t align = static_cast<std::size_t>(alignment);
    if (align < sizeof(void*)) align = sizeof(void*);
    void* p = nullptr;
    if (posix_memalign(&p, align, size) != 0) throw std::bad_alloc();
    return p;
}

}  // namespace

#if COUNT_C_ALLOCATOR
extern "C" {
EXPORTED void* malloc(std::size_t size) {
    count_c();
    return __libc_malloc(size);
}
EXPORTED void free(void* p) { __libc_free(p); }
EXPORTED void* calloc(std::size_t count, std::size_t size) {
    count_c();
    return __libc_calloc(count, size);
}
EXPORTED void* realloc(void* p, std::size_t size) {
    count_c();
    return __libc_realloc(p, size);
}
EXPORTED void* memalign(std::size_t alignment, std::size_t size) {
    count_c();
    return __libc_memalign(alignment, size);
}
EXPORTED void* aligned_alloc(std::size_t alignment, std::size_t size) {
    count_c();
    return __libc_memalign(alignment, size);
}
EXPORTED int posix_memalign(void** out, std::size_t alignment, std::size_t size) {
    count_c();
    if (alignment < sizeof(void*) || (alignment & (alignment - 1)) != 0) return EINVAL;
    void* p = __libc_memalign(alignment, size);
    if (p == nullptr) return ENOMEM;
    *out = p;
    return 0;
}
EXPORTED void* valloc(std::size_t size) {
    count_c();
    return __libc_valloc(size);
}
EXPORTED void* pvalloc(std::size_t size) {
    count_c();
    return __libc_pvalloc(size);
}
}
#endif

void* operator new(std::size_t size) { return new_plain(size); }
void* operator new[](std::size_t size) { return new_plain(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return new_plain(size);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return new_plain(size);
    } catch (...) {
        return nullptr;
    }
}
void* operator new(std::size_t size, std::align_val_t alignment) { return new_aligned(size, alignment); }
void* operator new[](std::size_t size, std::align_val_t alignment) { return new_aligned(size, alignment); }
void* operator new(std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
    try {
        return new_aligned(size, alignment);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
    try {
        return new_aligned(size, alignment);
    } catch (...) {
        return nullptr;
    }
}

void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }

using namespace corvane;
using namespace corvane::sim;

namespace {

struct Allocations {
    std::uint64_t operator_news;
    std::uint64_t c_allocations;
    Census census;
};

// One station run, counting what it allocates (its result included).
Allocations allocations_of(const Simulator& sim, const Station& station, std::uint64_t seed) {
    const std::uint64_t news_before = operator_news.load();
    const std::uint64_t c_before = c_allocations.load();
    const Simulation result = sim.run(station, seed);
    const std::uint64_t news = operator_news.load() - news_before;
    const std::uint64_t c = c_allocations.load() - c_before;
    return Allocations{news, c, result.census};
}

}  // namespace

TEST(Allocations, CountersSeeBothLevels) {
    // The counters must see the allocations they are meant to see, or the test below proves nothing.
    const std::uint64_t news = operator_news.load();
    const std::uint64_t c = c_allocations.load();
    // The empty asm statements keep the compiler from eliding a pair of allocation and release.
    auto* plain = new std::vector<int>(10);
    asm volatile("" : : "g"(plain) : "memory");
    delete plain;
    void* aligned = ::operator new (100, std::align_val_t{64});
    asm volatile("" : : "g"(aligned) : "memory");
    ::operator delete (aligned, std::align_val_t{64});
    EXPECT_EQ(operator_news.load() - news, 3u);
    if (!COUNT_C_ALLOCATOR) return;
    void* raw = std::malloc(10);
    asm volatile("" : : "g"(raw) : "memory");
    std::free(raw);
    EXPECT_GE(c_allocations.load() - c, 4u);
    // The FFT library's own allocator, behind its plans and execution scratch, reaches the
    // counter too.
    const std::uint64_t before_fftw = c_allocations.load();
    void* fftw = fftwf_malloc(256);
    asm volatile("" : : "g"(fftw) : "memory");
    fftwf_free(fftw);
    EXPECT_EQ(c_allocations.load() - before_fftw, 1u);
}

TEST(Allocations, DoNotGrowWithTheSubfaultRayPairs) {
    const Segment segment = fixture::small_segment(3, 2);
    const Simulator two_rays = fixture::build(fixture::config({{1}, {2}}), {segment});
    // The same rays three times over: the same arrivals and therefore the same transform
    // lengths, but three times as many subfault-ray pairs.
    const Simulator six_rays = fixture::build(fixture::config({{1}, {2}, {1}, {2}, {1}, {2}}), {segment});
    const Station station{-117.96f, 34.03f, "s", 0.04f, 0.6f};
    const std::uint64_t seed = 7;

    // The first runs pay for the FFT library's plans, which a thread keeps for its later runs;
    // every run still builds its own spectrum plans and site gains, once per transform length.
    allocations_of(two_rays, station, seed);
    allocations_of(six_rays, station, seed);

    const Allocations two = allocations_of(two_rays, station, seed);
    const Allocations six = allocations_of(six_rays, station, seed);
    // The runs must really synthesise three times the pairs on the same transform lengths.
    ASSERT_GT(two.census.pairs_attempted, 0u);
    ASSERT_EQ(two.census.pairs_outside_record, 0u);
    ASSERT_EQ(six.census.pairs_outside_record, 0u);
    ASSERT_EQ(six.census.pairs_attempted, 3 * two.census.pairs_attempted);
    ASSERT_EQ(six.census.samples_computed, 3 * two.census.samples_computed);
    ASSERT_EQ(six.census.transform_lengths, two.census.transform_lengths);

    std::cout << "pairs " << two.census.pairs_attempted << " and " << six.census.pairs_attempted
              << ", transform lengths " << two.census.transform_lengths << "; operator new calls " << two.operator_news
              << " and " << six.operator_news << ", C allocator calls " << two.c_allocations << " and "
              << six.c_allocations << "\n";
    EXPECT_EQ(six.operator_news, two.operator_news);
    if (COUNT_C_ALLOCATOR) {
        EXPECT_EQ(six.c_allocations, two.c_allocations);
    }
    // A second run of the same station allocates the same again: nothing accumulates.
    const Allocations again = allocations_of(six_rays, station, seed);
    EXPECT_EQ(again.operator_news, six.operator_news);
    if (COUNT_C_ALLOCATOR) {
        EXPECT_EQ(again.c_allocations, six.c_allocations);
    }
}
