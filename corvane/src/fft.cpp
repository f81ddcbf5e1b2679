#include "fft.hpp"

#include <fftw3.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <unordered_map>

#include "fatal.hpp"
#include "simd/versions.hpp"

namespace corvane::fft {

static_assert(sizeof(Complex) == sizeof(fftwf_complex), "Complex must be layout-compatible with fftwf_complex");

namespace {

// FFTW's planner (and plan destruction) share global state and may run on one thread at a
// time; executing a finished plan is thread-safe and takes no lock.
std::mutex planner_mutex;

// FFTW's wisdom is its record of the fastest algorithm for a problem, found by timing trial
// runs. The wisdom shipped in fft_wisdom.cpp was measured once (tools/make_fft_wisdom.cpp) for
// the real transforms of every length good_length gives up to kLongestMeasuredLength. Replayed, it
// gives every thread and every process the same algorithm for a length, and so the same
// rounding, as FFTW_ESTIMATE does, in less time. It was measured with the project's FFTW
// build (packaging/build_fftw.sh) on a processor with AVX-512: another FFTW build refuses it,
// and a length it lacks or a processor without the instruction set its algorithms use is
// planned with FFTW_ESTIMATE.
// Since the planner consults wisdom whatever the flags, it is loaded before the first plan
// of the process, so that no plan depends on whether it was made before or after.
constexpr unsigned kWisdomEffort = FFTW_PATIENT;  // how hard the planner searched, and what a plan asks for

void load_wisdom_locked() {
    static bool loaded = false;
    if (loaded) return;
    loaded = true;
    fftwf_import_wisdom_from_string(kMeasuredWisdom);
}

// A real-data plan from the shipped wisdom if it has one for the problem, else by estimate.
// `plan` takes the planner flags; the caller holds the planner lock and has loaded the wisdom.
template <typename MakePlan>
fftwf_plan wise_real_plan(MakePlan plan, bool* from_wisdom) {
    fftwf_plan handle = plan(kWisdomEffort | FFTW_WISDOM_ONLY);
    *from_wisdom = handle != nullptr;
    return handle != nullptr ? handle : plan(FFTW_ESTIMATE);
}

// Planning and the copies of buffers FFTW cannot run on directly use memory aligned to a
// cache line, so that every SIMD codelet FFTW has is allowed.
constexpr std::size_t buffer_alignment = kAlignment;

struct AlignedFree {
    void operator()(Complex* p) const { ::operator delete (p, std::align_val_t{buffer_alignment}); }
};

// A growable, uninitialised, cache-line-aligned array of complex samples.
class AlignedBuffer {
  public:
    Complex* reserve(std::size_t n) {
        if (n > capacity_) {
            if (n > std::numeric_limits<std::size_t>::max() / sizeof(Complex)) throw std::bad_alloc();
            void* raw = ::operator new (n * sizeof(Complex), std::align_val_t{buffer_alignment});
            data_.reset(static_cast<Complex*>(raw));
            capacity_ = n;
        }
        return data_.get();
    }

  private:
    std::unique_ptr<Complex, AlignedFree> data_;
    std::size_t capacity_ = 0;
};

fftwf_complex* as_fftw(Complex* p) { return reinterpret_cast<fftwf_complex*>(p); }

int alignment_of(Complex* p) { return fftwf_alignment_of(reinterpret_cast<float*>(p)); }

enum class Kind { ComplexForward, ComplexInverse, RealForward, RealInverse };

// One FFTW plan for a length and kind: complex transforms in place, real ones out of place
// (real samples to n/2 + 1 bins and back). FFTW_ESTIMATE picks the algorithm from the length
// alone, without timing trial runs, so every thread and every process gets the same algorithm
// and therefore the same rounding; the real transforms take the shipped wisdom first, which
// is as fixed.
class Plan {
  public:
    Plan(std::uint64_t n, Kind kind, Complex* planning_buffer, Complex* planning_bins) {
        if (n > static_cast<std::uint64_t>(std::numeric_limits<std::ptrdiff_t>::max())) {
            fatal("the FFT library cannot transform " + std::to_string(n) + " samples");
        }
        fftw_iodim64 dim{static_cast<std::ptrdiff_t>(n), 1, 1};
        fftwf_complex* buffer = as_fftw(planning_buffer);
        fftwf_complex* bins = as_fftw(planning_bins);
        float* real = reinterpret_cast<float*>(planning_buffer);
        in_alignment_ = kind == Kind::RealInverse ? alignment_of(planning_bins) : alignment_of(planning_buffer);
        out_alignment_ = kind == Kind::RealForward ? alignment_of(planning_bins) : alignment_of(planning_buffer);
        {
            std::lock_guard<std::mutex> lock(planner_mutex);
            load_wisdom_locked();
            switch (kind) {
                case Kind::ComplexForward:
                case Kind::ComplexInverse:
                    handle_ = fftwf_plan_guru64_dft(1, &dim, 0, nullptr, buffer, buffer,
                                                    kind == Kind::ComplexForward ? FFTW_FORWARD : FFTW_BACKWARD,
                                                    FFTW_ESTIMATE);
                    break;
                case Kind::RealForward:
                    handle_ = wise_real_plan(
                        [&](unsigned flags) {
                            return fftwf_plan_guru64_dft_r2c(1, &dim, 0, nullptr, real, bins, flags);
                        },
                        &from_wisdom_);
                    break;
                case Kind::RealInverse:
                    handle_ = wise_real_plan(
                        [&](unsigned flags) {
                            return fftwf_plan_guru64_dft_c2r(1, &dim, 0, nullptr, bins, real, flags);
                        },
                        &from_wisdom_);
                    break;
            }
        }
        if (handle_ == nullptr) {
            fatal("the FFT library could not plan a transform of " + std::to_string(n) + " samples");
        }
    }
    ~Plan() {
        std::lock_guard<std::mutex> lock(planner_mutex);
        fftwf_destroy_plan(handle_);
    }
    Plan(const Plan&) = delete;
    Plan& operator=(const Plan&) = delete;

    // FFTW may run a plan on other arrays only if they have the alignment the plan was made
    // with (as fftwf_alignment_of reports it).
    bool runs_on(const void* in, const void* out) const {
        return fftwf_alignment_of(static_cast<float*>(const_cast<void*>(in))) == in_alignment_ &&
               fftwf_alignment_of(static_cast<float*>(const_cast<void*>(out))) == out_alignment_;
    }
    void execute(Complex* data) const { fftwf_execute_dft(handle_, as_fftw(data), as_fftw(data)); }
    void execute_r2c(const float* in, Complex* out) const {
        // An out-of-place real-to-complex plan leaves its input as it was.
        fftwf_execute_dft_r2c(handle_, const_cast<float*>(in), as_fftw(out));
    }
    void execute_c2r(Complex* in, float* out) const { fftwf_execute_dft_c2r(handle_, as_fftw(in), out); }
    bool from_wisdom() const { return from_wisdom_; }

  private:
    bool from_wisdom_ = false;
    int in_alignment_ = 0;
    int out_alignment_ = 0;
    fftwf_plan handle_ = nullptr;
};

struct PlanKey {
    std::uint64_t length;
    Kind kind;
    bool operator==(const PlanKey&) const = default;
};

struct PlanKeyHash {
    std::size_t operator()(const PlanKey& key) const noexcept {
        return std::hash<std::uint64_t>{}(key.length * 4 + static_cast<std::uint64_t>(key.kind));
    }
};

// One out-of-place real-data plan: real samples to the half spectrum (forward) or the half
// spectrum back to real samples (inverse), made and always run on the same two thread-owned
// buffers, so their alignment is the planned one.
class RealPlan {
  public:
    RealPlan(std::uint64_t n, bool forward, float* real, Complex* half) {
        if (n > static_cast<std::uint64_t>(std::numeric_limits<int>::max())) {
            fatal("the FFT library cannot transform " + std::to_string(n) + " real samples");
        }
        std::lock_guard<std::mutex> lock(planner_mutex);
        load_wisdom_locked();
        handle_ = forward ? fftwf_plan_dft_r2c_1d(static_cast<int>(n), real, as_fftw(half), FFTW_ESTIMATE)
                          : fftwf_plan_dft_c2r_1d(static_cast<int>(n), as_fftw(half), real, FFTW_ESTIMATE);
        if (handle_ == nullptr) {
            fatal("the FFT library could not plan a real transform of " + std::to_string(n) + " samples");
        }
    }
    ~RealPlan() {
        std::lock_guard<std::mutex> lock(planner_mutex);
        fftwf_destroy_plan(handle_);
    }
    RealPlan(const RealPlan&) = delete;
    RealPlan& operator=(const RealPlan&) = delete;

    void execute() const { fftwf_execute(handle_); }

  private:
    fftwf_plan handle_ = nullptr;
};

// Aligned float storage for the real side of the real-data transforms.
class AlignedReals {
  public:
    float* reserve(std::size_t n) {
        // Stored as complex pairs so that the one aligned allocator serves both.
        return reinterpret_cast<float*>(storage_.reserve((n + 1) / 2));
    }

  private:
    AlignedBuffer storage_;
};

// The buffers and plans of the upsampling: a plan is tied to the buffers it was made on, so
// a buffer that must grow drops the plans made on it.
struct UpsampleState {
    AlignedReals real_in, real_out;
    AlignedBuffer half;
    std::size_t real_in_size = 0, real_out_size = 0, half_size = 0;
    std::unordered_map<std::uint64_t, std::unique_ptr<RealPlan>> forward_plans, inverse_plans;
};

// Each thread keeps its own plans, so transforms never wait on one another. The scratch
// buffers serve planning and the transforms of buffers whose alignment the plans cannot use.
struct ThreadTransforms {
    std::unordered_map<PlanKey, std::shared_ptr<const Plan>, PlanKeyHash> plans;
    AlignedBuffer scratch;
    UpsampleState upsample;
    AlignedBuffer scratch_bins;
};

ThreadTransforms& this_thread() {
    thread_local ThreadTransforms state;
    return state;
}

const Plan& plan_for(ThreadTransforms& state, std::uint64_t n, Kind kind) {
    const PlanKey key{n, kind};
    auto found = state.plans.find(key);
    if (found != state.plans.end()) return *found->second;
    auto plan = std::make_shared<const Plan>(n, kind, state.scratch.reserve(n), state.scratch_bins.reserve(n / 2 + 1));
    state.plans.emplace(key, plan);
    return *plan;
}

void check_real_lengths(std::size_t n, std::size_t bins) {
    if (n % 2 != 0) fatal("the transform requires an even length, got " + std::to_string(n));
    if (bins != n / 2 + 1) {
        fatal("a real transform of " + std::to_string(n) + " samples has " + std::to_string(n / 2 + 1) + " bins, got " +
              std::to_string(bins));
    }
}

}  // namespace

std::uint64_t good_length(std::uint64_t at_least) {
    constexpr std::uint64_t multipliers[] = {1, 3, 5, 7};
    std::uint64_t best = std::numeric_limits<std::uint64_t>::max();
    for (std::uint64_t m : multipliers) {
        std::uint64_t candidate = 2 * m;
        while (candidate < at_least) {
            if (candidate > std::numeric_limits<std::uint64_t>::max() / 2) {
                fatal("a transform length that overflows usize is not a real request");
            }
            candidate *= 2;
        }
        best = std::min(best, candidate);
    }
    return best;
}

void transform(std::span<Complex> data, bool forward) {
    const std::size_t n = data.size();
    if (n % 2 != 0) fatal("the transform requires an even length, got " + std::to_string(n));
    if (n == 0) return;

    ThreadTransforms& state = this_thread();
    const Plan& plan = plan_for(state, n, forward ? Kind::ComplexForward : Kind::ComplexInverse);
    if (plan.runs_on(data.data(), data.data())) {
        plan.execute(data.data());
        return;
    }
    // A buffer the plan cannot run on goes through aligned scratch; the same plan then gives
    // the same bits as for an aligned buffer.
    Complex* scratch = state.scratch.reserve(n);
    std::memcpy(static_cast<void*>(scratch), data.data(), n * sizeof(Complex));
    plan.execute(scratch);
    std::memcpy(static_cast<void*>(data.data()), scratch, n * sizeof(Complex));
}

void forward_real(std::span<const float> samples, std::span<Complex> bins) {
    const std::size_t n = samples.size();
    check_real_lengths(n, bins.size());
    if (n == 0) return;
    ThreadTransforms& state = this_thread();
    const Plan& plan = plan_for(state, n, Kind::RealForward);
    if (plan.runs_on(samples.data(), bins.data())) {
        plan.execute_r2c(samples.data(), bins.data());
        return;
    }
    float* in = reinterpret_cast<float*>(state.scratch.reserve(n));
    Complex* out = state.scratch_bins.reserve(n / 2 + 1);
    std::memcpy(in, samples.data(), n * sizeof(float));
    plan.execute_r2c(in, out);
    std::memcpy(static_cast<void*>(bins.data()), out, bins.size() * sizeof(Complex));
}

void inverse_real(std::span<Complex> bins, std::span<float> samples) {
    const std::size_t n = samples.size();
    check_real_lengths(n, bins.size());
    if (n == 0) return;
    ThreadTransforms& state = this_thread();
    const Plan& plan = plan_for(state, n, Kind::RealInverse);
    if (plan.runs_on(bins.data(), samples.data())) {
        plan.execute_c2r(bins.data(), samples.data());
        return;
    }
    Complex* in = state.scratch_bins.reserve(n / 2 + 1);
    float* out = reinterpret_cast<float*>(state.scratch.reserve(n));
    std::memcpy(static_cast<void*>(in), bins.data(), bins.size() * sizeof(Complex));
    plan.execute_c2r(in, out);
    std::memcpy(samples.data(), out, n * sizeof(float));
}

bool real_plan_from_wisdom(std::uint64_t n, bool forward) {
    if (n == 0 || n % 2 != 0) fatal("the transform requires an even length, got " + std::to_string(n));
    ThreadTransforms& state = this_thread();
    return plan_for(state, n, forward ? Kind::RealForward : Kind::RealInverse).from_wisdom();
}

std::string library_version() { return fftwf_version; }

std::string measure_real_wisdom(std::span<const std::uint64_t> lengths) {
    ThreadTransforms& state = this_thread();
    std::lock_guard<std::mutex> lock(planner_mutex);
    fftwf_forget_wisdom();
    for (std::uint64_t n : lengths) {
        fftw_iodim64 dim{static_cast<std::ptrdiff_t>(n), 1, 1};
        float* real = reinterpret_cast<float*>(state.scratch.reserve(n));
        fftwf_complex* bins = as_fftw(state.scratch_bins.reserve(n / 2 + 1));
        // The same problems as Plan's, on buffers of the same alignment.
        fftwf_destroy_plan(fftwf_plan_guru64_dft_r2c(1, &dim, 0, nullptr, real, bins, kWisdomEffort));
        fftwf_destroy_plan(fftwf_plan_guru64_dft_c2r(1, &dim, 0, nullptr, bins, real, kWisdomEffort));
    }
    char* text = fftwf_export_wisdom_to_string();
    std::string wisdom(text);
    std::free(text);
    return wisdom;
}

void forward(std::span<Complex> data) { transform(data, true); }

void inverse(std::span<Complex> data) { transform(data, false); }

namespace {

// Final displacement and velocity of the series integrated as piecewise linear from rest.
// Step k (k = 0 .. n-2) adds half dt (y[k] + y[k+1]) to the velocity and dt times the
// velocity before it plus dt^2/6 (2 y[k] + y[k+1]) to the displacement. Summed up, with
// S = sum of y[i] and T = sum of i y[i]:
//   velocity     = dt/2 (2S - y[0] - y[n-1])
//   displacement = dt^2/2 ((2n-3) S - 2T - (n-1) y[0] + y[n-1]) + dt^2/6 (3S - y[0] - 2 y[n-1]).
// The two sums run in parallel lanes in double, at least as accurate as the step-by-step
// recurrence in single precision.
[[gnu::always_inline]] inline void end_state(float dt, const float* y, std::size_t n, float& displacement,
                                             float& velocity) {
    // Lane j sums the samples k = j mod 16, in two vectors so that the additions do not wait on
    // one another; the lanes are then added j with j + 8 and j + 4, and the four results in pairs.
    using v8f = float __attribute__((vector_size(32)));
    using v8d = double __attribute__((vector_size(64)));
    v8d s_low = {}, s_high = {}, t_low = {}, t_high = {};
    v8d index_low = {0.0, 1.0, 2.0, 3.0, 4.0, 5.0, 6.0, 7.0};
    v8d index_high = index_low + 8.0;
    const v8d sixteen = v8d{} + 16.0;
    std::size_t k = 0;
    for (; k + 16 <= n; k += 16) {
        v8f a, b;
        std::memcpy(&a, y + k, sizeof a);
        std::memcpy(&b, y + k + 8, sizeof b);
        const v8d da = __builtin_convertvector(a, v8d);
        const v8d db = __builtin_convertvector(b, v8d);
        s_low += da;
        s_high += db;
        t_low += da * index_low;
        t_high += db * index_high;
        index_low += sixteen;
        index_high += sixteen;
    }
    const v8d s8 = s_low + s_high, t8 = t_low + t_high;
    const double s4[4] = {s8[0] + s8[4], s8[1] + s8[5], s8[2] + s8[6], s8[3] + s8[7]};
    const double t4[4] = {t8[0] + t8[4], t8[1] + t8[5], t8[2] + t8[6], t8[3] + t8[7]};
    double s = (s4[0] + s4[1]) + (s4[2] + s4[3]);
    double t = (t4[0] + t4[1]) + (t4[2] + t4[3]);
    for (; k < n; ++k) {
        s += static_cast<double>(y[k]);
        t += static_cast<double>(k) * static_cast<double>(y[k]);
    }
    const double h = static_cast<double>(dt);
    const double first = y[0];
    const double last = y[n - 1];
    const double count = static_cast<double>(n);
    velocity = static_cast<float>(0.5 * h * ((s + s) - first - last));
    const double weighted = ((2.0 * count - 3.0) * s - (t + t)) - (count - 1.0) * first + last;
    displacement = static_cast<float>((0.5 * h * h) * weighted + (h * h / 6.0) * ((3.0 * s - first) - (last + last)));
}

template <bool Windowed>
CORVANE_VERSIONED_BODY void detrend(float dt, std::span<float> acceleration, const float* window) {
    const std::size_t n = acceleration.size();
    if (n < 2) {
        if constexpr (Windowed) {
            for (std::size_t k = 0; k < n; ++k) acceleration[k] = acceleration[k] * window[k];
        }
        return;
    }
    float* y = acceleration.data();
    float de = 0.0f;
    float ve = 0.0f;
    end_state(dt, y, n, de, ve);

    // Constant and slope of the correction that cancels both over the duration T.
    const float t = static_cast<float>(n - 1) * dt;
    const float c1 = ((-3.0f / t) * de + ve) * (2.0f / t);
    const float c2 = (((2.0f / t) * de - ve) * (6.0f / t)) / t;

    if constexpr (Windowed) {
        y[0] = y[0] * window[0];
        y[1] = y[1] * window[1];
    }
    // Sixteen samples at a time, the sample number counted in a float vector: exact, hence the
    // same as converting k, while k stays below 2^24.
    constexpr std::size_t kLanes = 16;
    using Floats = float __attribute__((vector_size(4 * kLanes)));
    std::size_t k = 2;
    if (n <= (std::size_t{1} << 24)) {
        Floats index;
        for (std::size_t lane = 0; lane < kLanes; ++lane) index[lane] = static_cast<float>(2 + lane);
        const Floats step = Floats{} + static_cast<float>(kLanes);
        const Floats vc1 = Floats{} + c1, vc2 = Floats{} + c2, vdt = Floats{} + dt;
        for (; k + kLanes <= n; k += kLanes) {
            Floats v;
            std::memcpy(&v, y + k, sizeof v);
            v = (v + vc1) + (index * vc2) * vdt;
            if constexpr (Windowed) {
                Floats w;
                std::memcpy(&w, window + k, sizeof w);
                v = v * w;
            }
            std::memcpy(y + k, &v, sizeof v);
            index += step;
        }
    }
    for (; k < n; ++k) {
        const float corrected = (y[k] + c1) + (static_cast<float>(k) * c2) * dt;
        if constexpr (Windowed) {
            y[k] = corrected * window[k];
        } else {
            y[k] = corrected;
        }
    }
}

}  // namespace

void remove_quadratic_trend(float dt, std::span<float> acceleration) {
    simd::EveryLevel<&detrend<false>>::call(dt, acceleration, nullptr);
}

void remove_quadratic_trend_and_window(float dt, std::span<float> acceleration, std::span<const float> window) {
    if (window.size() < acceleration.size()) {
        fatal("the window holds " + std::to_string(window.size()) + " samples but the series " +
              std::to_string(acceleration.size()));
    }
    simd::EveryLevel<&detrend<true>>::call(dt, acceleration, window.data());
}

void band_limited_upsample(std::span<const double> samples, std::size_t padded_length, std::size_t factor,
                           std::span<float> out) {
    const std::size_t n = padded_length;
    if (n == 0 || n % 2 != 0 || n < samples.size() || factor == 0) {
        fatal("band-limited upsampling needs an even padded length not below the record's " +
              std::to_string(samples.size()) + " samples and a factor of at least 1; got " + std::to_string(n) +
              " and " + std::to_string(factor));
    }
    std::size_t m = 0;
    if (__builtin_mul_overflow(n, factor, &m) || out.size() != m) {
        fatal("band-limited upsampling: the output holds " + std::to_string(out.size()) + " values, not " +
              std::to_string(n) + " * " + std::to_string(factor));
    }
    UpsampleState& up = this_thread().upsample;
    // Grow the buffers first; growing one invalidates the plans made on it.
    const std::size_t half_needed = m / 2 + 1;
    if (up.real_in_size < n) {
        up.real_in.reserve(n);
        up.real_in_size = n;
        up.forward_plans.clear();
    }
    if (up.half_size < half_needed) {
        up.half.reserve(half_needed);
        up.half_size = half_needed;
        up.forward_plans.clear();
        up.inverse_plans.clear();
    }
    if (up.real_out_size < m) {
        up.real_out.reserve(m);
        up.real_out_size = m;
        up.inverse_plans.clear();
    }
    float* real_in = up.real_in.reserve(n);
    Complex* half = up.half.reserve(half_needed);
    float* real_out = up.real_out.reserve(m);

    auto plan = [&](auto& plans, std::uint64_t length, bool forward) -> const RealPlan& {
        auto found = plans.find(length);
        if (found != plans.end()) return *found->second;
        // Planning with FFTW_ESTIMATE leaves the buffers' contents alone.
        auto made = std::make_unique<RealPlan>(length, forward, forward ? real_in : real_out, half);
        return *plans.emplace(length, std::move(made)).first->second;
    };
    const RealPlan& forward_plan = plan(up.forward_plans, n, true);
    const RealPlan& inverse_plan = plan(up.inverse_plans, m, false);

    for (std::size_t k = 0; k < samples.size(); ++k) real_in[k] = static_cast<float>(samples[k]);
    std::fill(real_in + samples.size(), real_in + n, 0.0f);
    forward_plan.execute();

    // Bins 0 .. n/2 of the record, scaled by 1/n so that the inverse reproduces the samples;
    // the Nyquist bin counts half, its other half being the mirrored negative frequency.
    const float scale = 1.0f / static_cast<float>(n);
    for (std::size_t k = 0; k < n / 2; ++k) half[k] *= scale;
    if (factor > 1) {
        half[n / 2] *= 0.5f * scale;
        std::fill(half + n / 2 + 1, half + half_needed, Complex(0.0f, 0.0f));
    } else {
        half[n / 2] *= scale;
    }
    inverse_plan.execute();
    std::memcpy(out.data(), real_out, m * sizeof(float));
}

std::size_t plans_on_this_thread() { return this_thread().plans.size(); }

}  // namespace corvane::fft
