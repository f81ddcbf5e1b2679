#pragma once
// The Fourier-transform layer: transform lengths the library handles fast, complex
// single-precision transforms in place, and the de-trending of a noise series before it
// is transformed. This is the only place that meets the FFT library, so the interface is
// kept narrow: callers hand over a span of samples and never see a plan.
#include <complex>
#include <cstddef>
#include <cstdint>
#include <new>
#include <span>
#include <string>
#include <vector>

namespace corvane::fft {

// Interleaved (real, imaginary) f32 pairs, layout-compatible with fftwf_complex.
using Complex = std::complex<float>;

// The smallest length 2^k * m (k >= 1, m in {1, 3, 5, 7}) not below `at_least`.
// Requests above 2^63 are fatal.
std::uint64_t good_length(std::uint64_t at_least);

// The unnormalised transform of the whole span, in place: forward with exp(-2*pi*i*n*k/N),
// inverse with exp(+2*pi*i*n*k/N), so an inverse after a forward multiplies by N.
// The length must be even (fatal otherwise). The result is the same bits whatever the
// buffer's address and whichever thread runs it.
void transform(std::span<Complex> data, bool forward);
void forward(std::span<Complex> data);
void inverse(std::span<Complex> data);

// The band-limited interpolation of a real record on a finer grid: the samples, followed by
// zeros up to `padded_length` samples, are transformed; their spectrum, with zeros appended
// above the old Nyquist frequency (whose bin is shared equally between its positive and
// negative frequency), is transformed back on padded_length * factor points. `out` receives
// those padded_length * factor values, sample k of the record landing on out[k * factor] (to
// rounding); the record is treated as periodic over padded_length samples. padded_length
// must be even and not below samples.size(), factor at least 1 (fatal otherwise). Real-data
// transforms in single precision, plans kept per thread as for the complex transforms.
void band_limited_upsample(std::span<const double> samples, std::size_t padded_length, std::size_t factor,
                           std::span<float> out);

// The same transforms of a real series, whose spectrum is Hermitian: only bins 0 .. n/2 are
// stored. forward_real takes n = samples.size() real samples (even n, left as they are) to
// n/2 + 1 bins; inverse_real takes n/2 + 1 bins (overwritten) to n = samples.size() real
// samples, reading the imaginary parts of DC and Nyquist as zero. Unnormalised like the
// complex pair. Buffers aligned to kAlignment bytes run without a copy; the result is the
// same bits whatever the alignment and the thread.
void forward_real(std::span<const float> samples, std::span<Complex> bins);
void inverse_real(std::span<Complex> bins, std::span<float> samples);

// Alignment of the work buffers the transforms run on directly.
inline constexpr std::size_t kAlignment = 64;

// An allocator of kAlignment-aligned storage, for the buffers of the hot loops.
template <typename T>
struct AlignedAllocator {
    using value_type = T;
    AlignedAllocator() = default;
    template <typename U>
    AlignedAllocator(const AlignedAllocator<U>&) {}
    T* allocate(std::size_t n) {
        if (n > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_alloc();
        return static_cast<T*>(::operator new (n * sizeof(T), std::align_val_t{kAlignment}));
    }
    void deallocate(T* p, std::size_t) { ::operator delete (p, std::align_val_t{kAlignment}); }
    template <typename U>
    bool operator==(const AlignedAllocator<U>&) const {
        return true;
    }
};

template <typename T>
using AlignedVector = std::vector<T, AlignedAllocator<T>>;

// Adds a linear correction a + b*t to samples 2 .. n-1 so that the series, integrated as
// piecewise linear from rest, ends with zero velocity and zero displacement. dt is the
// sample interval in seconds. Series shorter than two samples are left as they are.
void remove_quadratic_trend(float dt, std::span<float> acceleration);
// The same, then every sample multiplied by the window (at least as long as the series).
void remove_quadratic_trend_and_window(float dt, std::span<float> acceleration, std::span<const float> window);

// The number of plans the calling thread holds (one per length and direction it has
// transformed); for tests.
std::size_t plans_on_this_thread();

// The longest length the shipped wisdom covers, and the wisdom itself (fft_wisdom.cpp).
inline constexpr std::uint64_t kLongestMeasuredLength = 65536;
extern const char kMeasuredWisdom[];

// Whether the calling thread's real plan of length n in that direction comes from the
// shipped wisdom (or, if not, from FFTW_ESTIMATE); for tests.
bool real_plan_from_wisdom(std::uint64_t n, bool forward);

// The FFT library's version and the instruction sets it has code for, e.g.
// "fftw-3.3.10-sse2-avx-avx2-avx2_128-avx512".
std::string library_version();

// FFTW's wisdom for the real transforms of these lengths, found by timing trial runs on
// this machine; what tools/make_fft_wisdom.cpp writes into fft_wisdom.cpp. It replaces the
// process's wisdom: call it only in a process that does nothing else.
std::string measure_real_wisdom(std::span<const std::uint64_t> lengths);

}  // namespace corvane::fft
