# Shared by the gate scripts: installs the package with a private Makevars
# file into a temporary library and exports R_LIBS so that R finds it first.
# Usage: install_with_makevars <makevars-text>
set -euo pipefail
gate_dir=$(mktemp -d)
trap 'rm -rf "$gate_dir"' EXIT
install_with_makevars() {
  mkdir -p "$gate_dir/lib"
  printf '%s\n' "$1" > "$gate_dir/Makevars"
  cp -R . "$gate_dir/src-copy"
  rm -f "$gate_dir"/src-copy/src/*.o "$gate_dir"/src-copy/src/*.so
  R_MAKEVARS_USER="$gate_dir/Makevars" R CMD INSTALL --no-test-load \
    --library="$gate_dir/lib" "$gate_dir/src-copy"
  export R_LIBS="$gate_dir/lib${R_LIBS:+:$R_LIBS}"
}
run_tests() {
  Rscript tools/run-tests.R
}
