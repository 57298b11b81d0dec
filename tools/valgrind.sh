#!/usr/bin/env bash
# Every routine, every conversion kind and every failure path, failing calls
# included, under valgrind's memcheck: any memory error, and any block that
# is definitely lost, fails the run.
cd "$(dirname "$0")/.."
. tools/gate-lib.sh
Rscript tools/install-deps.R
install_with_makevars "CXXFLAGS = -g -O1"
log="$gate_dir/valgrind.log"
R --vanilla -d "valgrind --error-exitcode=1 --leak-check=full --errors-for-leak-kinds=definite --show-leak-kinds=definite --log-file=$log" \
  -f tools/valgrind-script.R
status=$?
grep -E "ERROR SUMMARY|definitely lost" "$log" || true
exit $status
