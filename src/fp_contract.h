// Included first by the translation units that hold numeric kernels: no
// floating-point contraction. A fused multiply-add rounds once where the code
// rounds twice, so a compiler allowed to fuse (GCC by default, clang when the
// target has FMA, either under -march=native) would change the last bits of
// sums whose association is fixed term by term. R CMD check does not accept
// -f flags in Makevars, so each compiler is told here, for the whole
// translation unit, headers included.
#ifndef TAVLO_FP_CONTRACT_H
#define TAVLO_FP_CONTRACT_H

#if defined(__clang__)
#pragma STDC FP_CONTRACT OFF
#elif defined(__GNUC__)
#pragma GCC optimize("fp-contract=off")
#endif

#endif
