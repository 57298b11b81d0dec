# The covariance types in the signatures of the functions that take one,
# from the table of types (vcov_types.R): the estimator's default first,
# then the others its path offers. Adding a type to the table adds it here.
type_signatures <- list(
  list("fit_ols", "ols"), list("fit_2sls", "2sls"), list("fit_twostep", "twostep"),
  list("vcov_robust.default", "ols"), list("vcov_robust.fixest", "ols"),
  list("vcov_2sls", "2sls"), list("vcov_twostep", "twostep"),
  list("fit_ols_chunked", "chunked", "chunked"), list("fit_2sls_chunked", "chunked", "chunked"),
  list("test_wild", "ols", "bootstrap"),
  list("fit_poisson", "irls"), list("fit_logit", "irls"))

for (sig in type_signatures) {
  fun <- get(sig[[1]])
  formals(fun)$type <- type_choices(sig[[2]], if (length(sig) > 2) sig[[3]] else "memory")
  assign(sig[[1]], fun)
}
rm(sig, fun)
