// The radiation kernels four floats wide: SSE2, on every x86-64 processor.
#include <emmintrin.h>
#include <sleef.h>

#define KERNEL_WIDTH 4
#define KERNEL_NAME sse2_radiation_kernels
#define LOAD(p) _mm_loadu_ps(p)
#define STORE(p, v) _mm_storeu_ps(p, v)
#define SINCOS(v) Sleef_cinz_sincosf4_u10sse2(v)
#define ACOS(v) Sleef_cinz_acosf4_u10sse2(v)
#define EXP(v) Sleef_cinz_expf4_u10sse2(v)
#include "simd/radiation_kernels.inc"
