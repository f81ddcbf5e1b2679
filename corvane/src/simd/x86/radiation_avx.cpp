// The radiation kernels eight floats wide: AVX without fused multiply-adds (compiled with -mavx).
#include <immintrin.h>
#include <sleef.h>

#define KERNEL_WIDTH 8
#define KERNEL_NAME avx_radiation_kernels
#define LOAD(p) _mm256_loadu_ps(p)
#define STORE(p, v) _mm256_storeu_ps(p, v)
#define SINCOS(v) Sleef_cinz_sincosf8_u10avx(v)
#define ACOS(v) Sleef_cinz_acosf8_u10avx(v)
#define EXP(v) Sleef_cinz_expf8_u10avx(v)
#include "simd/radiation_kernels.inc"
