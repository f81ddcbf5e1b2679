// Writes corvane/src/fft_wisdom.cpp: FFTW's wisdom for the real transforms of every length the
// simulator uses up to fft::kLongestMeasuredLength, found by timing trial runs on this machine.
// Run it (make fft-wisdom, which links the FFTW the Makefile builds) on an idle x86-64 machine
// with AVX-512 when the FFT library or the transform lengths change; every machine with the
// same instruction sets then replays the same algorithms.
#include <cstdint>
#include <fstream>
#include <iostream>
#include <set>
#include <vector>

#include "fft.hpp"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: make_fft_wisdom OUTPUT.cpp\n";
        return 2;
    }
    std::set<std::uint64_t> lengths;
    for (std::uint64_t n = 2; n <= corvane::fft::kLongestMeasuredLength; ++n) {
        const std::uint64_t good = corvane::fft::good_length(n);
        if (good <= corvane::fft::kLongestMeasuredLength) lengths.insert(good);
    }
    const std::vector<std::uint64_t> ordered(lengths.begin(), lengths.end());
    std::cerr << "measuring " << ordered.size() << " lengths from " << ordered.front() << " to " << ordered.back()
              << "\n";
    const std::string wisdom = corvane::fft::measure_real_wisdom(ordered);
    std::ofstream out(argv[1]);
    out << "// FFTW's wisdom for the real transforms, written by tools/make_fft_wisdom.cpp (make fft-wisdom).\n"
           "// clang-format off\n"
           "#include \"fft.hpp\"\n\n"
           "namespace corvane::fft {\n\n"
           "extern const char kMeasuredWisdom[] = R\"wisdom("
        << wisdom << ")wisdom\";\n\n}  // namespace corvane::fft\n// clang-format on\n";
    if (!out) {
        std::cerr << "could not write " << argv[1] << "\n";
        return 1;
    }
    std::cerr << "wrote " << wisdom.size() << " bytes of wisdom to " << argv[1] << "\n";
    return 0;
}
