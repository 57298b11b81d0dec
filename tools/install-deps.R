# Installs the R packages that building, testing and the demo need and that
# are missing, from the CRAN repository configured for this R.
needed <- c("Rcpp", "RcppArmadillo", "Matrix", "sandwich", "testthat")
extra <- commandArgs(trailingOnly = TRUE)
needed <- unique(c(needed, extra))
missing <- needed[!vapply(needed, requireNamespace, logical(1), quietly = TRUE)]
if (length(missing)) {
  repos <- getOption("repos")
  if (is.null(repos) || identical(unname(repos["CRAN"]), "@CRAN@"))
    repos <- c(CRAN = "https://cloud.r-project.org")
  install.packages(missing, repos = repos,
                   Ncpus = max(1L, parallel::detectCores(logical = FALSE), na.rm = TRUE))
  still <- missing[!vapply(missing, requireNamespace, logical(1), quietly = TRUE)]
  if (length(still)) stop("could not install: ", paste(still, collapse = ", "))
}
