// Bulk draws of the PCG source. Each step of the generator is state * multiplier + increment,
// so k steps at once are state * A_k + C_k with A_k = multiplier^k and
// C_k = increment * (multiplier^(k-1) + ... + 1), all modulo 2^64. Lanes holding k consecutive
// states of the stream, each stepped by (A_k, C_k), walk the stream k words at a time without
// waiting on one another. The words, the deviates and the final state are those of the
// one-at-a-time calls, bit for bit.
#include "rng/pcg.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include "simd/generator.hpp"

namespace corvane::rng {

namespace {

constexpr std::size_t kLanes = simd::kPcgLanes;  // states in flight

constexpr simd::PcgJumps make_jumps() {
    simd::PcgJumps t{};
    t.mult[0] = 1;
    t.sum[0] = 0;
    for (std::size_t k = 1; k <= kLanes; ++k) {
        t.mult[k] = t.mult[k - 1] * Pcg::multiplier;
        t.sum[k] = t.sum[k - 1] * Pcg::multiplier + 1;
    }
    return t;
}

constexpr simd::PcgJumps kJumps = make_jumps();

}  // namespace

void Pcg::fill_words(std::span<std::uint32_t> out) {
    std::size_t done = 0;
    const std::size_t blocks = out.size() / kLanes;
    if (blocks >= 2) {  // below that, setting up the lanes costs more than it saves
        state_ = simd::generator_kernels().lane_words(kJumps, state_, increment_, out.data(), blocks);
        done = blocks * kLanes;
    }
    for (; done < out.size(); ++done) out[done] = next_u32();
}

namespace {

// The first test of the normal method is made for many words at once (simd/generator.hpp):
// the candidate deviate of each word and whether it lies inside its layer's rectangle, one bit
// per word (bit k % 64 of inside[k / 64]).
constexpr std::size_t kBlockWords = simd::kRectangleWords;
constexpr std::size_t kMaskWords = kBlockWords / 64;

// The words from `first` on (below `end`) whose bits are set, counted up to the first clear one.
std::size_t run_inside(const std::uint64_t* inside, std::size_t first, std::size_t end) {
    std::size_t k = first;
    while (k < end) {
        const std::uint64_t outside = ~inside[k / 64] >> (k % 64);
        if (outside != 0) return std::min(end, k + static_cast<std::size_t>(std::countr_zero(outside))) - first;
        k += 64 - k % 64;
    }
    return end - first;
}

// 64-bit words for the normal method, made in blocks, with the rectangle test done for the
// whole block. A block holds no more words than the deviates still owed: every deviate takes
// at least one word, so every word made is used and the generator ends where one-at-a-time
// calls would leave it. The rare deviates that fail the first test take their further words
// from here too (next_u64), through the ordinary slow path.
class NormalBlock {
  public:
    static constexpr std::size_t kWords = kBlockWords;

    explicit NormalBlock(Pcg& source) : source_(source) {}

    void refill(std::size_t owed) {
        const std::size_t n = std::min(kWords, owed);
        std::uint32_t halves[2 * kWords];
        source_.fill_words(std::span<std::uint32_t>(halves, 2 * n));
        std::memcpy(words, halves, n * sizeof(std::uint64_t));  // low half first, as next_u64()
        simd::generator_kernels().rectangle_test(ziggurat::X, words, n, value, inside);
        next = 0;
        end = n;
    }

    // For the slow path, while `owed` deviates (the one it is making included) remain.
    std::uint64_t next_u64() {
        if (next == end) refill(owed);
        return words[next++];
    }

    std::uint64_t words[kWords];
    float value[kWords];
    std::uint64_t inside[kMaskWords];
    std::size_t next = 0;
    std::size_t end = 0;
    std::size_t owed = 0;

  private:
    Pcg& source_;
};

static_assert(std::endian::native == std::endian::little, "two 32-bit words are read as one 64-bit word");

}  // namespace

void Pcg::fill_normal(std::span<float> out) {
    NormalBlock block(*this);
    const std::size_t n = out.size();
    std::size_t done = 0;
    while (done < n) {
        if (block.next == block.end) block.refill(n - done);
        // The run of words that pass the first test is copied as it stands.
        const std::size_t run = run_inside(block.inside, block.next, block.end);
        const std::size_t take = std::min(run, n - done);
        std::memcpy(out.data() + done, block.value + block.next, take * sizeof(float));
        done += take;
        block.next += take;
        if (done == n || block.next == block.end) continue;
        // A word outside its rectangle: the wedge or the tail, and new attempts if need be.
        const std::uint64_t b = block.words[block.next++];
        const std::size_t i = static_cast<std::size_t>(b & 0xFF);
        const double u = ziggurat::signed_unit(b);
        block.owed = n - done;
        out[done++] = static_cast<float>(ziggurat::slow_path(block, i, u, u * ziggurat::X[i]));
    }
}

void Pcg::fill_uniform(std::span<float> out) {
    constexpr std::size_t kChunk = 512;
    std::uint32_t words[kChunk];
    for (std::size_t done = 0; done < out.size(); done += kChunk) {
        const std::size_t n = std::min(kChunk, out.size() - done);
        fill_words(std::span<std::uint32_t>(words, n));
        for (std::size_t k = 0; k < n; ++k) out[done + k] = unit_interval_from(words[k]);
    }
}

}  // namespace corvane::rng
