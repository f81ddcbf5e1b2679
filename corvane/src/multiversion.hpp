#pragma once
// Loops made only of integer work and correctly rounded IEEE operations in a fixed order give
// the same bits at every vector width. Marked with CORVANE_EVERY_WIDTH, such a function is built
// once per instruction set and the loader picks the widest the processor runs; nothing else
// changes (-ffp-contract=off keeps fused multiply-adds out of every version). Code that calls
// SLEEF's width-specific routines is compiled per width in radiation_simd/ instead.
#define CORVANE_EVERY_WIDTH [[gnu::target_clones("arch=x86-64-v4", "arch=x86-64-v3", "default")]]
