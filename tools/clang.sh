#!/usr/bin/env bash
# The package built with clang++ (and its OpenMP runtime) instead of g++, and
# the whole test suite run against that build. clang evaluates function
# arguments in another order than g++, so this is where a conversion order
# left to the compiler would show.
cd "$(dirname "$0")/.."
. tools/gate-lib.sh
if ! command -v clang++ >/dev/null || [ ! -e /usr/lib/llvm-14/lib/libomp.so ] && \
   ! ls /usr/lib/x86_64-linux-gnu/libomp*.so* >/dev/null 2>&1; then
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq clang libomp-dev >/dev/null
fi
Rscript tools/install-deps.R
install_with_makevars "CXX = clang++ -std=gnu++14
CXXFLAGS = -g -O2 -Wall
SHLIB_OPENMP_CXXFLAGS = -fopenmp"
run_tests
