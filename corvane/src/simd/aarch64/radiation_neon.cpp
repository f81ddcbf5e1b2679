// The radiation kernels four floats wide: AdvSIMD (NEON), on every aarch64 processor, with
// SLEEF's routines that use no fused multiply-add.
#include <arm_neon.h>
#include <sleef.h>

#define KERNEL_WIDTH 4
#define KERNEL_NAME neon_radiation_kernels
#define LOAD(p) vld1q_f32(p)
#define STORE(p, v) vst1q_f32(p, v)
#define SINCOS(v) Sleef_cinz_sincosf4_u10advsimdnofma(v)
#define ACOS(v) Sleef_cinz_acosf4_u10advsimdnofma(v)
#define EXP(v) Sleef_cinz_expf4_u10advsimdnofma(v)
#include "simd/radiation_kernels.inc"
