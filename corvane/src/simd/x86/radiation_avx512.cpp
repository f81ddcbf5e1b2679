// The radiation kernels sixteen floats wide: AVX-512F without fused multiply-adds (compiled
// with -mavx512f).
#include <immintrin.h>
#include <sleef.h>

#define KERNEL_WIDTH 16
#define KERNEL_NAME avx512_radiation_kernels
#define LOAD(p) _mm512_loadu_ps(p)
#define STORE(p, v) _mm512_storeu_ps(p, v)
#define SINCOS(v) Sleef_cinz_sincosf16_u10avx512fnofma(v)
#define ACOS(v) Sleef_cinz_acosf16_u10avx512fnofma(v)
#define EXP(v) Sleef_cinz_expf16_u10avx512fnofma(v)
#include "simd/radiation_kernels.inc"
