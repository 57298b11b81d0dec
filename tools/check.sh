#!/usr/bin/env bash
# R CMD build, then R CMD check --as-cran --no-manual with the checks that need
# the internet turned off. Fails on any ERROR, WARNING or NOTE.
set -euo pipefail
cd "$(dirname "$0")/.."
# --as-cran warns without qpdf once the built vignette is in inst/doc
if ! command -v qpdf >/dev/null; then
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq qpdf >/dev/null
fi
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
(cd "$out" && R CMD build --no-manual "$OLDPWD" >/dev/null)
export _R_CHECK_CRAN_INCOMING_=false
export _R_CHECK_CRAN_INCOMING_REMOTE_=false
export _R_CHECK_SYSTEM_CLOCK_=false
# R builds with -g: the debugging symbols of the Armadillo templates alone
# take the shared library to about 10 MB, past check's limit for a NOTE
export _R_CHECK_PKG_SIZES_THRESHOLD_=20
export NOT_CRAN=true
(cd "$out" && R CMD check --as-cran --no-manual tavlo_*.tar.gz) || true
log="$out/tavlo.Rcheck/00check.log"
if ! grep -q '^Status: OK' "$log"; then
  grep -A20 -E '\.\.\. (ERROR|WARNING|NOTE)' "$log" || true
  [ -f "$out/tavlo.Rcheck/tests/testthat.Rout.fail" ] && tail -40 "$out/tavlo.Rcheck/tests/testthat.Rout.fail"
  echo "R CMD check did not end with Status: OK" >&2
  exit 1
fi
echo "R CMD check: Status: OK"
