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

#include <immintrin.h>

namespace corvane::rng {

namespace {

constexpr std::size_t kVectorLanes = 8;
constexpr std::size_t kVectors = 4;
constexpr std::size_t kLanes = kVectorLanes * kVectors;  // states in flight

using U64s = std::uint64_t __attribute__((vector_size(8 * kVectorLanes)));
using U32s = std::uint32_t __attribute__((vector_size(4 * kVectorLanes)));

// k steps of the generator are state * kJump.mult[k] + increment * kJump.sum[k]: the
// multiplier's k-th power and the sum of its powers below k, modulo 2^64.
struct JumpTable {
    std::uint64_t mult[kLanes + 1];
    std::uint64_t sum[kLanes + 1];
};

constexpr JumpTable make_jump_table() {
    JumpTable t{};
    t.mult[0] = 1;
    t.sum[0] = 0;
    for (std::size_t k = 1; k <= kLanes; ++k) {
        t.mult[k] = t.mult[k - 1] * Pcg::multiplier;
        t.sum[k] = t.sum[k - 1] * Pcg::multiplier + 1;
    }
    return t;
}

constexpr JumpTable kJump = make_jump_table();

// Writes blocks * kLanes words and returns the state after them. Integer arithmetic only:
// every version gives the same words.
[[gnu::always_inline]] inline std::uint64_t lane_words_portable(std::uint64_t state, std::uint64_t increment,
                                                                std::uint32_t* out, std::size_t blocks) {
    U64s lanes[kVectors];
    for (std::size_t v = 0; v < kVectors; ++v) {
        U64s mult, sum;
        std::memcpy(&mult, kJump.mult + v * kVectorLanes, sizeof mult);
        std::memcpy(&sum, kJump.sum + v * kVectorLanes, sizeof sum);
        lanes[v] = state * mult + increment * sum;
    }
    const std::uint64_t jump_mult = kJump.mult[kLanes];
    const std::uint64_t jump_add = increment * kJump.sum[kLanes];
    for (std::size_t b = 0; b < blocks; ++b) {
        for (std::size_t v = 0; v < kVectors; ++v) {
            // The output permutation of each lane: xorshift high, then rotate by the top five bits.
            const U64s s = lanes[v];
            const U64s xorshifted = ((s >> 45) ^ (s >> 27)) & 0xFFFFFFFFU;
            const U64s rot = s >> 59;
            const U64s rotated = ((xorshifted >> rot) | (xorshifted << ((32 - rot) & 31))) & 0xFFFFFFFFU;
            const U32s words = __builtin_convertvector(rotated, U32s);
            std::memcpy(out + b * kLanes + v * kVectorLanes, &words, sizeof words);
            lanes[v] = lanes[v] * jump_mult + jump_add;
        }
    }
    return lanes[0][0];  // the state after blocks * kLanes steps
}

[[gnu::target("default")]] std::uint64_t lane_words(std::uint64_t state, std::uint64_t increment, std::uint32_t* out,
                                                    std::size_t blocks) {
    return lane_words_portable(state, increment, out, blocks);
}

[[gnu::target("arch=x86-64-v3")]] std::uint64_t lane_words(std::uint64_t state, std::uint64_t increment,
                                                           std::uint32_t* out, std::size_t blocks) {
    return lane_words_portable(state, increment, out, blocks);
}

// AVX-512: the low halves of two vectors of xorshifted states gathered into sixteen 32-bit
// lanes and rotated there, one instruction each.
[[gnu::target("arch=x86-64-v4")]] std::uint64_t lane_words(std::uint64_t state, std::uint64_t increment,
                                                           std::uint32_t* out, std::size_t blocks) {
    __m512i lanes[kVectors];
    for (std::size_t v = 0; v < kVectors; ++v) {
        const __m512i mult = _mm512_loadu_si512(kJump.mult + v * kVectorLanes);
        const __m512i sum = _mm512_loadu_si512(kJump.sum + v * kVectorLanes);
        lanes[v] = _mm512_add_epi64(_mm512_mullo_epi64(_mm512_set1_epi64(static_cast<long long>(state)), mult),
                                    _mm512_mullo_epi64(_mm512_set1_epi64(static_cast<long long>(increment)), sum));
    }
    const __m512i jump_mult = _mm512_set1_epi64(static_cast<long long>(kJump.mult[kLanes]));
    const __m512i jump_add = _mm512_set1_epi64(static_cast<long long>(increment * kJump.sum[kLanes]));
    const __m512i low_halves = _mm512_setr_epi32(0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30);
    for (std::size_t b = 0; b < blocks; ++b) {
        for (std::size_t v = 0; v < kVectors; v += 2) {
            const __m512i a = lanes[v];
            const __m512i c = lanes[v + 1];
            const __m512i xa = _mm512_xor_si512(_mm512_srli_epi64(a, 45), _mm512_srli_epi64(a, 27));
            const __m512i xc = _mm512_xor_si512(_mm512_srli_epi64(c, 45), _mm512_srli_epi64(c, 27));
            const __m512i xorshifted = _mm512_permutex2var_epi32(xa, low_halves, xc);
            const __m512i rot =
                _mm512_permutex2var_epi32(_mm512_srli_epi64(a, 59), low_halves, _mm512_srli_epi64(c, 59));
            _mm512_storeu_si512(out + b * kLanes + v * kVectorLanes, _mm512_rorv_epi32(xorshifted, rot));
            lanes[v] = _mm512_add_epi64(_mm512_mullo_epi64(a, jump_mult), jump_add);
            lanes[v + 1] = _mm512_add_epi64(_mm512_mullo_epi64(c, jump_mult), jump_add);
        }
    }
    alignas(64) std::uint64_t first[kVectorLanes];
    _mm512_store_si512(first, lanes[0]);
    return first[0];  // the state after blocks * kLanes steps
}

}  // namespace

void Pcg::fill_words(std::span<std::uint32_t> out) {
    std::size_t done = 0;
    const std::size_t blocks = out.size() / kLanes;
    if (blocks >= 2) {  // below that, setting up the lanes costs more than it saves
        state_ = lane_words(state_, increment_, out.data(), blocks);
        done = blocks * kLanes;
    }
    for (; done < out.size(); ++done) out[done] = next_u32();
}

namespace {

// The first test of the normal method for many words at once: the candidate deviate of each
// word and whether it lies inside its layer's rectangle, one bit per word (bit k % 64 of
// inside[k / 64]). Element-wise double arithmetic: the same bits at every width.
constexpr std::size_t kBlockWords = 256;
constexpr std::size_t kMaskWords = kBlockWords / 64;

[[gnu::always_inline]] inline void rectangle_test_one(std::uint64_t b, std::size_t k, float* value,
                                                      std::uint64_t* inside) {
    const std::size_t i = static_cast<std::size_t>(b & 0xFF);
    const double x = ziggurat::signed_unit(b) * ziggurat::X[i];
    value[k] = static_cast<float>(x);
    if (std::fabs(x) < ziggurat::X[i + 1]) inside[k / 64] |= std::uint64_t{1} << (k % 64);
}

[[gnu::target("default")]] void rectangle_test(const std::uint64_t* words, std::size_t n, float* value,
                                               std::uint64_t* inside) {
    std::fill(inside, inside + kMaskWords, 0);
    for (std::size_t k = 0; k < n; ++k) rectangle_test_one(words[k], k, value, inside);
}

[[gnu::target("arch=x86-64-v4")]] void rectangle_test(const std::uint64_t* words, std::size_t n, float* value,
                                                      std::uint64_t* inside) {
    std::fill(inside, inside + kMaskWords, 0);
    const __m512i layer_bits = _mm512_set1_epi64(0xFF);
    const __m512i exponent_two = _mm512_set1_epi64(0x4000000000000000LL);
    const __m512d three = _mm512_set1_pd(3.0);
    const __m512i magnitude_bits = _mm512_set1_epi64(0x7FFFFFFFFFFFFFFFLL);
    std::size_t k = 0;
    for (; k + 8 <= n; k += 8) {
        const __m512i b = _mm512_loadu_si512(words + k);
        const __m512i i = _mm512_and_si512(b, layer_bits);
        const __m512d u =
            _mm512_sub_pd(_mm512_castsi512_pd(_mm512_or_si512(_mm512_srli_epi64(b, 12), exponent_two)), three);
        const __m512d edge = _mm512_i64gather_pd(i, ziggurat::X, 8);
        const __m512d next_edge = _mm512_i64gather_pd(i, ziggurat::X + 1, 8);
        const __m512d x = _mm512_mul_pd(u, edge);
        _mm256_storeu_ps(value + k, _mm512_cvtpd_ps(x));
        const __m512d magnitude = _mm512_castsi512_pd(_mm512_and_si512(_mm512_castpd_si512(x), magnitude_bits));
        const std::uint64_t bits = _mm512_cmp_pd_mask(magnitude, next_edge, _CMP_LT_OQ);
        inside[k / 64] |= bits << (k % 64);
    }
    for (; k < n; ++k) rectangle_test_one(words[k], k, value, inside);
}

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
        rectangle_test(words, n, value, inside);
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
