# Everyday commands. Each target installs what it needs first.
R ?= R
RSCRIPT ?= Rscript

.PHONY: deps install demo test check sanitize valgrind clang bench bench-quick sim clean

deps:
	$(RSCRIPT) tools/install-deps.R

install: deps
	$(R) CMD INSTALL --preclean --no-multiarch .

demo: install
	$(RSCRIPT) -e 'demo("petersen", package = "tavlo", ask = FALSE)'

test: install
	$(RSCRIPT) tools/run-tests.R

# Quality gates
check: deps
	bash tools/check.sh

sanitize:
	bash tools/sanitize.sh

valgrind:
	bash tools/valgrind.sh

clang:
	bash tools/clang.sh

# Benchmarks and the two-step coverage simulation (not part of the tests)
bench: install
	$(RSCRIPT) bench/run-all.R

bench-quick: install
	$(RSCRIPT) bench/run-all.R quick

sim: install
	$(RSCRIPT) bench/sim-twostep.R 500

clean:
	rm -f src/*.o src/*.so
	rm -rf tavlo.Rcheck tavlo_*.tar.gz
