// The radiation kernels one float at a time, in portable C: SLEEF's pure-C routines, the same
// bits as its vector ones. Every processor runs them.
#include <sleef.h>

#define KERNEL_WIDTH 1
#define KERNEL_NAME portable_radiation_kernels
#define LOAD(p) (*(p))
#define STORE(p, v) (*(p) = (v))
#define SINCOS(v) Sleef_cinz_sincosf1_u10purec(v)
#define ACOS(v) Sleef_cinz_acosf1_u10purec(v)
#define EXP(v) Sleef_cinz_expf1_u10purec(v)
#include "simd/radiation_kernels.inc"
