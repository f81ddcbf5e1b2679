// Per-kernel figures of the station run (Google Benchmark): normal deviates, the transforms,
// the conical radiation averages and the spectral shape of one ray, the de-trend, and a whole
// station of the benchmark scenario per subfault-ray pair.
//
//   cmake -S . -B build/bench -DCORVANE_BUILD_BENCH=ON -DTARVEX_BUILD_MODULE=OFF
//   cmake --build build/bench --target bench_kernels && build/bench/bench_kernels
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "constants.hpp"
#include "fft.hpp"
#include "input.hpp"
#include "stoc/radiation.hpp"
#include "rng/draws.hpp"
#include "sim/simulator.hpp"
#include "stoc/plan.hpp"
#include "stoc/synthesis.hpp"

using namespace corvane;

namespace {

std::vector<float> noise(std::size_t n, std::uint64_t seed) {
    std::vector<float> out(n);
    rng::Pcg::seed(seed).fill_normal(out);
    return out;
}

// Draws go through a DrawSource wrapped around a seeded Pcg, and the buffer is refilled in place
// on every iteration. kIsIterationInvariantRate multiplies the count by the iterations and divides
// by the elapsed time, and kInvert turns that rate into seconds per deviate. For example, 4096
// deviates in 20 µs give about 4.9 ns each.
void BM_NormalDeviates(benchmark::State& state) {
    rng::DrawSource source(rng::Pcg::seed(1));
    std::vector<float> out(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        source.fill_normal(out);
        // Makes the buffer look used, so the compiler cannot drop the fill as dead work.
        benchmark::DoNotOptimize(out.data());
    }
    // Seconds per deviate, printed with an SI prefix (n for ns).
    state.counters["per_deviate"] = benchmark::Counter(
        static_cast<double>(out.size()), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_NormalDeviates)->Arg(4096);

// The raw 32-bit words of the generator, made many at a time.
void BM_GeneratorWords(benchmark::State& state) {
    // The generator is used bare, without a DrawSource, so only the production of words is timed.
    rng::Pcg source = rng::Pcg::seed(1);
    std::vector<std::uint32_t> out(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        source.fill_words(out);
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["per_word"] = benchmark::Counter(
        static_cast<double>(out.size()), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_GeneratorWords)->Arg(8192);

void BM_ForwardTransform(benchmark::State& state) {
    const std::size_t n = static_cast<std::size_t>(state.range(0));
    const std::vector<float> x = noise(n, 2);
    std::vector<fft::Complex> data(n);
    for (auto _ : state) {
        // The real signal is copied back into data on every pass because the transform writes its
        // result there, so each transform starts from the same input. The copy is part of the
        // timed time.
        for (std::size_t i = 0; i < n; ++i) data[i] = fft::Complex(x[i], 0.0f);
        fft::forward(data);
        benchmark::DoNotOptimize(data.data());
    }
}
BENCHMARK(BM_ForwardTransform)->Arg(2048)->Arg(4096)->Arg(8192);

// A real input of n samples gives n / 2 + 1 bins, for example 1025 bins for 2048 samples.
void BM_ForwardRealTransform(benchmark::State& state) {
    const std::size_t n = static_cast<std::size_t>(state.range(0));
    fft::AlignedVector<float> x(n);
    const std::vector<float> values = noise(n, 2);
    std::copy(values.begin(), values.end(), x.begin());
    fft::AlignedVector<fft::Complex> bins(n / 2 + 1);
    for (auto _ : state) {
        fft::forward_real(x, bins);
        benchmark::DoNotOptimize(bins.data());
    }
}
BENCHMARK(BM_ForwardRealTransform)->Arg(2048)->Arg(4096)->Arg(8192);

void BM_InverseRealTransform(benchmark::State& state) {
    const std::size_t n = static_cast<std::size_t>(state.range(0));
    fft::AlignedVector<float> x(n);
    const std::vector<float> values = noise(n, 3);
    std::copy(values.begin(), values.end(), x.begin());
    fft::AlignedVector<fft::Complex> spectrum(n / 2 + 1), bins(n / 2 + 1);
    // The spectrum is computed once before the loop, so each iteration times only the copy and the
    // inverse. x serves first as the input and then as the output.
    fft::forward_real(x, spectrum);
    for (auto _ : state) {
        std::copy(spectrum.begin(), spectrum.end(), bins.begin());  // the inverse overwrites its input
        fft::inverse_real(bins, x);
        benchmark::DoNotOptimize(x.data());
    }
}
BENCHMARK(BM_InverseRealTransform)->Arg(2048)->Arg(4096)->Arg(8192);

void BM_InverseTransform(benchmark::State& state) {
    const std::size_t n = static_cast<std::size_t>(state.range(0));
    const std::vector<float> x = noise(n, 3);
    std::vector<fft::Complex> spectrum(n);
    for (std::size_t i = 0; i < n; ++i) spectrum[i] = fft::Complex(x[i], 0.0f);
    fft::forward(spectrum);
    std::vector<fft::Complex> data(n);
    for (auto _ : state) {
        // Reassigning data from spectrum restores the input that the inverse replaced on the
        // previous pass.
        data = spectrum;
        fft::inverse(data);
        benchmark::DoNotOptimize(data.data());
    }
}
BENCHMARK(BM_InverseTransform)->Arg(2048)->Arg(4096)->Arg(8192);

const radiation::RadiationAngles kAngles{0.3f, 1.2f, 2.9f, 1.1f, 2.0f};

// The three components of one ray together, as the station run computes them.
void BM_RayRadiation(benchmark::State& state) {
    rng::DrawSource source(rng::Pcg::seed(6));
    std::vector<float> a(1000), b(1000);
    source.fill_uniform(a);
    source.fill_uniform(b);
    std::vector<float> frequency(2049, 1.0f), east(2049), north(2049), vertical(2049), scratch(3000);
    // The count 1000 equals the lengths of a and b, which hold uniform draws from the same source.
    const radiation::ComponentCones cones{-kHalfPi, 0.0f, 1000, a, b};
    for (auto _ : state) {
        // The same source is passed on every call, so each iteration keeps drawing from one
        // continuing stream.
        radiation::component_radiation(source, kAngles, frequency, cones, scratch, east, north, vertical);
        benchmark::DoNotOptimize(vertical.data());
    }
}
BENCHMARK(BM_RayRadiation);

const stoc::SourceModel kModel{0.01f, 0.2f, 0.05f, 0.04f};
const stoc::RayPath kPath{25.0f, 12.0f, 3.5f, 2.7f, 1.5f, 1e22f, 1.3f, 20.0f, 0.02f};

void BM_SpectrumShape(benchmark::State& state) {
    const std::size_t n = static_cast<std::size_t>(state.range(0));
    // The plan and the shape buffers are built before the loop, so only refresh is timed.
    const stoc::SpectrumPlan plan(n, 0.01f, 0.6f, 0.2f, 0.05f);
    stoc::SpectrumShape shape = stoc::SpectrumShape::with_capacity(n);
    for (auto _ : state) {
        shape.refresh(plan, kModel, kPath);
        benchmark::DoNotOptimize(shape.amplitude.data());
    }
}
BENCHMARK(BM_SpectrumShape)->Arg(4096)->Arg(8192);

void BM_Detrend(benchmark::State& state) {
    const std::size_t n = static_cast<std::size_t>(state.range(0));
    const std::vector<float> x = noise(n, 6);
    std::vector<float> y(n);
    for (auto _ : state) {
        // remove_quadratic_trend changes y in place, so y is reset from the fixed noise on every
        // pass.
        y = x;
        fft::remove_quadratic_trend(0.01f, y);
        benchmark::DoNotOptimize(y.data());
    }
}
BENCHMARK(BM_Detrend)->Arg(4096)->Arg(8192);

// The benchmark scenario of bench/bench_station.py: 30 x 15 subfaults of 1 km, six layers over
// a half-space, rays [1, 2], 40 s at dt 0.01, fmax 20 Hz; one station per iteration.
sim::Simulator benchmark_simulator() {
    // This gives 30 × 15 = 450 subfaults. The down-dip index j is the outer loop, so subfaults are
    // pushed row by row along strike.
    constexpr std::size_t along = 30, down = 15;
    std::vector<Subfault> subfaults;
    // The fixed seed makes the slip field the same on every run of the benchmark.
    rng::Pcg draws = rng::Pcg::seed(2024);
    for (std::size_t j = 0; j < down; ++j) {
        for (std::size_t i = 0; i < along; ++i) {
            // Each subfault is taken at the centre of its 1 km cell.
            const float x = static_cast<float>(i) + 0.5f, z = static_cast<float>(j) + 0.5f;
            // Slip is log-normal with a median of e^4, about 54.6.
            const float slip = std::exp(4.0f + 0.5f * draws.normal());
            // The fields are slip, a rise time of 1 s, a rupture time equal to the distance from
            // (15, 10) divided by 2.8, and a stress drop of 50. For the first cell, hypot(14.5,
            // 9.5) is about 17.33, giving a rupture time of about 6.19.
            subfaults.push_back(Subfault{Slip{slip}, 1.0f, std::hypot(x - 15.0f, z - 10.0f) / 2.8f, 50.0f});
        }
    }
    // The counts match the loops above, and the hypocentre (15, 10) is the point the rupture times
    // were measured from.
    Segment seg = SegmentBuilder()
                      .fault_lon_deg(-118.0f)
                      .fault_lat_deg(34.0f)
                      .along_strike_count(along)
                      .down_dip_count(down)
                      .subfault_length_km(1.0f)
                      .subfault_width_km(1.0f)
                      .strike_deg(0.0f)
                      .dip_deg(90.0f)
                      .rake_deg(180.0f)
                      .top_depth_km(0.5f)
                      .hypocentre_along_strike_km(15.0f)
                      .hypocentre_down_dip_km(10.0f)
                      .subfaults(std::move(subfaults))
                      .build();
    // Thickness, vp, vs, density, Qp, Qs of each layer, the half-space last (thickness 0).
    const std::vector<InputLayer> given = {
        {0.0f, 1.0f, 3.2, 1.8, 2.2, 200.0f, 100.0f},   {0.0f, 2.0f, 4.5, 2.6, 2.4, 400.0f, 200.0f},
        {0.0f, 4.0f, 5.6, 3.2, 2.6, 600.0f, 300.0f},   {0.0f, 8.0f, 6.2, 3.5, 2.7, 800.0f, 400.0f},
        {0.0f, 10.0f, 6.6, 3.7, 2.8, 1000.0f, 500.0f}, {0.0f, 10.0f, 7.0, 3.9, 2.9, 1200.0f, 600.0f},
        {0.0f, 0.0f, 7.9, 4.5, 3.3, 1500.0f, 750.0f}};
    // The result holds either a ModelError or the checked layers; 4.2 is the Moho shear velocity.
    auto model = build_velocity_model(given, 4.2);
    if (std::holds_alternative<ModelError>(model)) throw std::runtime_error("the velocity model is invalid");
    const std::vector<InputLayer> layers = std::get<std::vector<InputLayer>>(std::move(model));
    // The rays are {1} and {2}, fmax is 20 Hz, and the record is 40 s at a step of 0.01 s.
    const HfConfig config{SourceParameters{1.0f, 0.55f, RuptureVelocity{0.8f, 0.7f, 1.0f, 0.1f}},
                          PathParameters{{{1}, {2}}, PathDurationModel{PathDurationModel::Reference2010}},
                          SiteParameters{20.0f}, RecordParameters{40.0f, 0.01f}};
    auto built = sim::Simulator::build(config, StochModel({std::move(seg)}), layers);
    // A failed build becomes a runtime_error, which stops the benchmark program instead of timing
    // a broken setup.
    if (auto* error = std::get_if<sim::SimError>(&built)) throw std::runtime_error(error->text());
    return std::get<sim::Simulator>(std::move(built));
}

void BM_StationPerPair(benchmark::State& state) {
    // Being static, the simulator is built once on the first call, before any timed loop begins.
    static const sim::Simulator simulator = benchmark_simulator();
    // The seed goes up by one on each iteration, so every run draws a different realisation.
    std::uint64_t seed = 0;
    std::size_t pairs = 0;
    for (auto _ : state) {
        // The station is 0.05° east of the fault at the same latitude, with an empty name, kappa
        // 0.04 and Q exponent 0.6.
        const sim::Simulation result = simulator.run(Station{-117.95f, 34.0f, "", 0.04f, 0.6f}, seed++);
        // Only pairs that land inside the record count toward the rate.
        pairs += result.census.pairs_attempted - result.census.pairs_outside_record;
        benchmark::DoNotOptimize(result.acc.data());
    }
    // Seconds per subfault-ray pair, printed with an SI prefix (u for us).
    state.counters["per_pair"] =
        benchmark::Counter(static_cast<double>(pairs), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
// Times are reported in milliseconds, and the benchmark runs for at least 2 s so that enough
// station runs are averaged.
BENCHMARK(BM_StationPerPair)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

// Defines main, which runs every registered benchmark.
BENCHMARK_MAIN();
