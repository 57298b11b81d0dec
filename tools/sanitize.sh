#!/usr/bin/env bash
# The package built with AddressSanitizer and UndefinedBehaviorSanitizer
# (gcc's runtimes, preloaded into R) and the whole test suite run against it.
# Any sanitizer report ends the run with an error. Leak detection is off here
# because R itself never frees much of what it allocates; leaks are covered by
# tools/valgrind.sh.
cd "$(dirname "$0")/.."
. tools/gate-lib.sh
Rscript tools/install-deps.R
flags="-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined"
install_with_makevars "CXX = g++ -std=gnu++14 $flags
CXXFLAGS = -g -O1"
export LD_PRELOAD="$(g++ -print-file-name=libasan.so):$(g++ -print-file-name=libubsan.so)"
# allocator_may_return_null: an impossible allocation fails as it does without
# ASan (std::bad_alloc), which the tests check, instead of aborting
export ASAN_OPTIONS="detect_leaks=0:abort_on_error=1:halt_on_error=1:allocator_may_return_null=1"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
run_tests
