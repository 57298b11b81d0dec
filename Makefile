# Everyday commands. Each target installs what it needs first.
R ?= R
RSCRIPT ?= Rscript

.PHONY: deps install demo test check bench clean

deps:
	$(RSCRIPT) tools/install-deps.R

install: deps
	$(R) CMD INSTALL --preclean --no-multiarch .

demo: install
	$(RSCRIPT) -e 'demo("petersen", package = "tavlo", ask = FALSE)'

test: install
	NOT_CRAN=true $(RSCRIPT) -e 'testthat::test_dir("tests/testthat", package = "tavlo", load_package = "installed", stop_on_failure = TRUE)'

check: deps
	bash tools/check.sh

clean:
	rm -f src/*.o src/*.so
	rm -rf tavlo.Rcheck tavlo_*.tar.gz
