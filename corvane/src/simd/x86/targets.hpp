#pragma once
// The instruction sets of the x86-64 levels, for a function built for one of them with
// [[gnu::target(...)]]. Each level's features are named after the level itself: gcc reads the
// same set either way, but a clang that is given every feature of the baseline on its command
// line, the absent ones as absent (zig's, which builds the wheels), lets those win over a
// level's name and would build the function for the baseline.
#define CORVANE_TARGET_X86_64_V3 "arch=x86-64-v3,popcnt,sse4.2,avx,avx2,bmi,bmi2,f16c,fma,lzcnt,movbe"
#define CORVANE_TARGET_X86_64_V4 \
    "arch=x86-64-v4,popcnt,sse4.2,avx,avx2,bmi,bmi2,f16c,fma,lzcnt,movbe,avx512f,avx512bw,avx512cd,avx512dq,avx512vl"
