#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "forced_level.hpp"
#include "rng/draws.hpp"
#include "rng/ziggurat.hpp"
#include "simd/level.hpp"

namespace {

using corvane::rng::DrawSource;
using corvane::rng::FixtureDraws;
using corvane::rng::Pcg;
using corvane::rng::unit_interval_from;
namespace zig = corvane::rng::ziggurat;

std::vector<float> normals(DrawSource& s, std::size_t n) {
    std::vector<float> v(n);
    for (float& x : v) {
        x = s.normal();
    }
    return v;
}

std::vector<float> uniforms(DrawSource& s, std::size_t n) {
    std::vector<float> v(n);
    for (float& x : v) {
        x = s.uniform();
    }
    return v;
}

// Sets or clears CORVANE_FIXTURE_RNG for one scope and puts back what was there.
class FixtureEnv {
  public:
    explicit FixtureEnv(const char* value) {
        if (const char* old = std::getenv(name)) {
            saved_ = old;
        }
        if (value != nullptr) {
            setenv(name, value, 1);
        } else {
            unsetenv(name);
        }
    }
    ~FixtureEnv() {
        if (saved_) {
            setenv(name, saved_->c_str(), 1);
        } else {
            unsetenv(name);
        }
    }

  private:
    static constexpr const char* name = "CORVANE_FIXTURE_RNG";
    std::optional<std::string> saved_;
};

TEST(Fixture, SeedZeroStreams) {
    FixtureDraws f = FixtureDraws::seed(0);
    EXPECT_EQ(f.state(), 0x9E3779B97F4A7C15ULL);
    EXPECT_EQ(f.next_word(), 0x6E789E6AA1B965F4ULL);

    FixtureDraws u = FixtureDraws::seed(0);
    EXPECT_EQ(u.uniform(), 0.43152797F);
    EXPECT_EQ(u.uniform(), 0.026433766F);
    EXPECT_EQ(u.uniform(), 0.97088194F);

    FixtureDraws n = FixtureDraws::seed(0);
    EXPECT_EQ(n.normal(), -0.077693574F);
    EXPECT_EQ(n.normal(), -1.7943978F);
}

TEST(Fixture, OnlyTheLow32BitsOfASeedCount) {
    EXPECT_EQ(FixtureDraws::seed_low32(42).state(), 0x9E3779B97F4A7C3FULL);
    EXPECT_EQ(FixtureDraws::seed_low32((1ULL << 32) + 42).state(), 0x9E3779B97F4A7C3FULL);
    // 2^31 is read as the most negative 32-bit integer and sign-extended.
    EXPECT_EQ(FixtureDraws::seed_low32(1ULL << 31).state(), 0x61C88646FF4A7C15ULL);

    FixtureEnv env("1");
    DrawSource a = DrawSource::for_station(42);
    DrawSource b = DrawSource::for_station((1ULL << 32) + 42);
    EXPECT_EQ(normals(a, 64), normals(b, 64));
    DrawSource c = a.respawn(7);
    DrawSource d = a.respawn(0xFFFFFFFF00000007ULL);
    EXPECT_EQ(uniforms(c, 64), uniforms(d, 64));
}

TEST(Pcg, SeedExpansionAndFirstDraws) {
    Pcg p0 = Pcg::seed(0);
    EXPECT_EQ(p0.state(), 0xFC470875CCE5F8BEULL);
    EXPECT_EQ(p0.increment(), 0xAD6CAD067346F087ULL);
    EXPECT_EQ(p0.uniform(), 0.069547236F);
    EXPECT_EQ(p0.uniform(), 0.98639292F);
    EXPECT_EQ(p0.uniform(), 0.07825011F);

    Pcg p42 = Pcg::seed(42);
    EXPECT_EQ(p42.state(), 0xE8CA924090AF6B0EULL);
    EXPECT_EQ(p42.increment(), 0xB8140169CCA1B8EBULL);
    EXPECT_EQ(p42.uniform(), 0.79163277F);

    // This first deviate is accepted in the wedge of its layer, not in the rectangle.
    EXPECT_EQ(Pcg::seed(0).normal(), 3.2298872F);
}

// Deviates far into a stream that went through the rarer branches of the normal method
// (a first attempt rejected in its wedge, the tail beyond R), as computed by an independent
// implementation of the same method in high-level arithmetic with the same C library.
TEST(Normal, RareBranchesDeepInAStream) {
    struct Case {
        bool fixture;
        std::size_t index;
        float value;
    };
    const Case cases[] = {
        {false, 412, -0x1.53cbdcp-2F},    // retried after a wedge rejection
        {false, 18930, -0x1.e8949ep+1F},  // tail
        {true, 155, 0x1.11d996p-1F},      // accepted in a wedge
        {true, 534, -0x1.fdf38p-1F},      // retried after a wedge rejection
        {true, 5381, 0x1.2fbb9ap+2F},     // tail
    };
    for (const Case& c : cases) {
        std::vector<float> v(c.index + 1);
        if (c.fixture) {
            FixtureDraws::seed(0).fill_normal(v);
        } else {
            Pcg::seed(0).fill_normal(v);
        }
        EXPECT_EQ(v[c.index], c.value) << (c.fixture ? "fixture" : "pcg") << " index " << c.index;
    }
}

TEST(Tables, TellingRows) {
    EXPECT_EQ(zig::X[0], 3.91075795953709);
    EXPECT_EQ(zig::X[1], 3.654152885361009);
    EXPECT_EQ(zig::X[1], zig::R);
    EXPECT_EQ(zig::X[2], 3.4492782985609645);
    EXPECT_EQ(zig::X[128], 1.5353425714388431);
    EXPECT_EQ(zig::X[255], 0.2152418959132738);
    EXPECT_EQ(zig::X[256], 0.0);
    EXPECT_EQ(zig::F[1], 0.001260285930498598);
    EXPECT_EQ(zig::F[3], 0x1.08a1f03b0d9d7p-8);
    EXPECT_EQ(zig::F[94], 0x1.a6b7e0b1996dfp-3);
    EXPECT_EQ(zig::F[128], 0.30769741250555377);
    EXPECT_EQ(zig::F[255], 0.9771017012827313);
    EXPECT_EQ(zig::F[256], 1.0);
}

TEST(Tables, LayersAreOrderedAndDensityMatchesEdges) {
    for (std::size_t i = 1; i < 256; ++i) {
        EXPECT_GT(zig::X[i], zig::X[i + 1]) << i;
        EXPECT_LT(zig::F[i], zig::F[i + 1]) << i;
        // Within an ulp or two of the density at the edge (the exact rounding is pinned above).
        const double f = std::exp(-(zig::X[i] * zig::X[i]) / 2);
        EXPECT_LE(std::fabs(zig::F[i] - f), 2 * (std::nextafter(f, 2.0) - f)) << i;
    }
}

TEST(Uniform, MultiplesOf2ToTheMinus24BelowOne) {
    EXPECT_EQ(unit_interval_from(0), 0.0F);
    EXPECT_EQ(unit_interval_from(0xFF), 0.0F);
    EXPECT_EQ(unit_interval_from(0x100), 0x1p-24F);
    EXPECT_EQ(unit_interval_from(0xFFFFFFFFU), 1.0F - 0x1p-24F);
    DrawSource s(Pcg::seed(3));
    for (float u : uniforms(s, 100000)) {
        ASSERT_GE(u, 0.0F);
        ASSERT_LT(u, 1.0F);
        const float k = u * 16777216.0F;
        ASSERT_EQ(k, std::floor(k));
    }
}

class BothKinds : public ::testing::TestWithParam<bool> {
  protected:
    DrawSource make(std::uint64_t seed) const {
        return GetParam() ? DrawSource(FixtureDraws::seed_low32(seed)) : DrawSource(Pcg::seed(seed));
    }
};

TEST_P(BothKinds, RespawnDependsOnlyOnTheSeed) {
    DrawSource used = make(11);
    normals(used, 1001);
    uniforms(used, 3);
    DrawSource fresh = make(11);
    DrawSource copy = used;

    DrawSource a = used.respawn(0x123456789ULL);
    DrawSource b = fresh.respawn(0x123456789ULL);
    EXPECT_EQ(a.is_fixture(), GetParam());
    EXPECT_EQ(b.is_fixture(), GetParam());
    EXPECT_EQ(normals(a, 200), normals(b, 200));
    EXPECT_EQ(uniforms(a, 200), uniforms(b, 200));
    // The receiver goes on as if respawn had not been called.
    EXPECT_EQ(normals(used, 50), normals(copy, 50));
    // A respawned source is the same as one built directly from that seed.
    DrawSource c = fresh.respawn(99);
    DrawSource d = make(99);
    EXPECT_EQ(normals(c, 100), normals(d, 100));
}

// The bulk fills make their words many at a time, at every vector level; lengths on and
// around the block sizes, and enough seeds that rejections and tail draws fall across block
// edges.
TEST_P(BothKinds, FillsEqualPerElementDrawsAtEveryLevel) {
    for (corvane::simd::Level level : corvane::simd::supported_levels()) {
        const corvane::tests::ForcedLevel forced(level);
        SCOPED_TRACE(corvane::simd::name(level));
        for (std::uint64_t seed = 0; seed < 40; ++seed) {
            for (std::size_t n : {0, 1, 7, 63, 64, 65, 255, 256, 257, 511, 512, 513, 4096, 10007}) {
                DrawSource filled = make(seed);
                DrawSource single = make(seed);
                std::vector<float> a(n);
                std::vector<float> b(n);
                filled.fill_normal(a);
                filled.fill_uniform(b);
                ASSERT_EQ(a, normals(single, n)) << "seed " << seed << " n " << n;
                ASSERT_EQ(b, uniforms(single, n)) << "seed " << seed << " n " << n;
                // Both sources are at the same place afterwards.
                ASSERT_EQ(filled.normal(), single.normal()) << "seed " << seed << " n " << n;
                ASSERT_EQ(filled.uniform(), single.uniform()) << "seed " << seed << " n " << n;
            }
        }
    }
}

TEST(Pcg, BulkWordsEqualOneAtATimeAtEveryLevel) {
    for (corvane::simd::Level level : corvane::simd::supported_levels()) {
        const corvane::tests::ForcedLevel forced(level);
        for (std::size_t n : {0, 1, 31, 32, 63, 64, 65, 96, 1000, 4099}) {
            Pcg bulk = Pcg::seed(n);
            Pcg single = Pcg::seed(n);
            std::vector<std::uint32_t> words(n);
            bulk.fill_words(words);
            for (std::size_t k = 0; k < n; ++k) {
                ASSERT_EQ(words[k], single.next_u32()) << corvane::simd::name(level) << " n " << n << " word " << k;
            }
            EXPECT_EQ(bulk.state(), single.state()) << corvane::simd::name(level) << " " << n;
        }
    }
}

TEST_P(BothKinds, EmptyFillsDrawNothing) {
    DrawSource s = make(8);
    DrawSource t = make(8);
    s.fill_normal({});
    s.fill_uniform(std::span<float>{});
    EXPECT_EQ(uniforms(s, 16), uniforms(t, 16));
}

TEST_P(BothKinds, CallsThroughTheInterfaceMatchTheUnion) {
    DrawSource direct = make(21);
    DrawSource held = make(21);
    corvane::rng::Draws& through = held;
    std::vector<float> v(33);
    through.fill_normal(v);
    EXPECT_EQ(v, normals(direct, 33));
    EXPECT_EQ(through.uniform(), direct.uniform());
    DrawSource r = through.respawn(4);
    EXPECT_EQ(r.is_fixture(), GetParam());
}

// A wrong table entry, branch or tail shows up as a biased moment or a wrong tail mass.
TEST_P(BothKinds, NormalMomentsAndTailMass) {
    DrawSource s = make(2024);
    constexpr std::size_t n = 1000000;
    std::vector<float> v(n);
    s.fill_normal(v);
    double sum = 0.0;
    double sum2 = 0.0;
    double sum4 = 0.0;
    std::size_t beyond_r = 0;
    std::size_t beyond_1 = 0;
    std::size_t positive = 0;
    for (float x : v) {
        const double d = x;
        sum += d;
        sum2 += d * d;
        sum4 += d * d * d * d;
        beyond_r += std::fabs(d) > zig::R ? 1 : 0;
        beyond_1 += std::fabs(d) > 1.0 ? 1 : 0;
        positive += d > 0.0 ? 1 : 0;
    }
    const double mean = sum / n;
    const double var = sum2 / n - mean * mean;
    EXPECT_NEAR(mean, 0.0, 0.005);     // 5 sigma
    EXPECT_NEAR(var, 1.0, 0.008);      // ~5.6 sigma
    EXPECT_NEAR(sum4 / n, 3.0, 0.05);  // ~5 sigma
    EXPECT_NEAR(static_cast<double>(positive) / n, 0.5, 0.0025);
    // P(|Z| > 1) = 0.31731; P(|Z| > R) = 2.581e-4, about 258 of a million.
    EXPECT_NEAR(static_cast<double>(beyond_1) / n, 0.31731, 0.0025);
    EXPECT_GT(beyond_r, 180U);
    EXPECT_LT(beyond_r, 340U);
}

INSTANTIATE_TEST_SUITE_P(Rng, BothKinds, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& p) { return p.param ? "Fixture" : "Pcg"; });

TEST(DrawSource, EnvironmentChoosesTheKindOnEveryCall) {
    {
        FixtureEnv env(nullptr);
        DrawSource s = DrawSource::for_station(0);
        EXPECT_FALSE(s.is_fixture());
        EXPECT_EQ(s.uniform(), 0.069547236F);
    }
    for (const char* value : {"", "0", "no"}) {
        FixtureEnv env(value);
        DrawSource s = DrawSource::for_station(0);
        EXPECT_TRUE(s.is_fixture()) << '"' << value << '"';
        EXPECT_EQ(s.uniform(), 0.43152797F);
        // Respawn keeps the kind even after the environment changes.
        FixtureEnv cleared(nullptr);
        EXPECT_TRUE(s.respawn(1).is_fixture());
        EXPECT_FALSE(DrawSource::for_station(0).is_fixture());
    }
    {
        FixtureEnv env("1");
        // Station seeds are read through their low 32 bits.
        DrawSource s = DrawSource::for_station(1ULL << 32);
        EXPECT_EQ(s.normal(), -0.077693574F);
    }
}

}  // namespace
