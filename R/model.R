# The one description of a fitted model from which every covariance, test
# and bootstrap of the package starts. Every estimator and covariance
# function builds it with new_model(), which checks it:
#
#   kind       how the covariance is formed:
#              "native_bread"  `design` is the full square-root weighted
#                              n x k sparse design (a dgCMatrix): the native
#                              pass forms the bread (X'X)^-1, the leverages,
#                              the scores and the sandwich from it;
#              "given_bread"   the scores are those of `design` (sparse, or
#                              dense when partialled out), mapped by `map`
#                              when given, and `bread` is given;
#              "given_scores"  the cluster scores are given (`terms`, summed
#                              over the chunks of a chunked fit), mapped by
#                              `map` when given, and `bread` is given
#   estimator  "ols", "glm", "2sls", "twostep", "chunked" or "irls" (fit_poisson(),
#              fit_logit(): the working model of IRLS): the types a
#              model can have (see vcov_types.R) follow from it
#   e          the square-root weighted (working) residuals, one per row of
#              `design`
#   w, keep    the prior weights (NULL without) of the rows kept, and which
#              of the rows given were kept (those of positive weight)
#   n, k       the observations and coefficients that HC1's (n - 1)/(n - k)
#              counts (all columns of the full design, fixed effects too)
#   names      the names of the coefficients of the result
#   fe         the fixed effects as level codes (codes, sizes, floor,
#              columns), for df_fe = "nonnested" and "none"
#   nuisance   the nuisance columns partialled out of `design` (a least-
#              squares "given_bread" model): the leverages need their part
#              of the hat matrix
#   dims       the cluster dimensions, one entry per row of `design`
#   terms      for "given_scores": the clusterings the covariance sums over,
#              each with its scores (G x columns of the design), G and sign,
#              and `singletons`, the cross-product of the rows' own scores
#
# `least_squares` says whether the model has the hat matrix of a least-
# squares design, which HC2 and HC3 need.
model_kinds <- c("native_bread", "given_bread", "given_scores")
model_estimators <- c("ols", "glm", "2sls", "twostep", "chunked", "irls")

new_model <- function(kind, estimator, n, k, names, e = NULL, design = NULL, bread = NULL,
                      map = NULL, w = NULL, keep = NULL, fe = NULL, nuisance = NULL,
                      dims = NULL, terms = NULL, singletons = NULL) {
  invalid <- function(what) stop(sprintf("the model description is invalid: %s", what),
                                 call. = FALSE)
  if (!(length(kind) == 1 && kind %in% model_kinds)) invalid("unknown kind")
  if (!(length(estimator) == 1 && estimator %in% model_estimators))
    invalid("unknown estimator")
  if (!(is.numeric(n) && length(n) == 1 && n >= 1)) invalid("'n' must be a row count")
  # the coefficients: one per row of the map, or per column of the design,
  # or of the bread of given scores; their names may be NULL
  q <- if (!is.null(map)) nrow(map) else if (!is.null(design)) ncol(design) else nrow(bread)
  if (!is.null(names) && length(names) != q) invalid("one name per coefficient")
  if (!(is.numeric(k) && length(k) == 1 && k >= q)) invalid("'k' counts too few")
  if (kind == "given_scores") {
    if (is.null(terms)) invalid("given scores need their clustering terms")
    width <- if (is.null(map)) q else ncol(map)
    for (t in terms)
      if (is.null(t$cross) && (ncol(t$scores) != width || nrow(t$scores) != t$G))
        invalid("scores of the wrong shape")
  } else {
    if (is.null(design) || length(e) != nrow(design)) invalid("one residual per row of the design")
    if (kind == "native_bread" && !methods::is(design, "CsparseMatrix"))
      invalid("the native bread needs the sparse design")
    width <- ncol(design)
    if (!is.null(dims) && any(lengths(dims) != nrow(design)))
      invalid("one cluster id per row of the design")
  }
  if (!is.null(map) && ncol(map) != width) invalid("the map's shape")
  if (kind != "native_bread" && !identical(dim(bread), c(q, q)))
    invalid("the bread must be square over the coefficients")
  least_squares <- estimator %in% least_squares_estimators && is.null(map) &&
    kind != "given_scores"
  structure(list(kind = kind, estimator = estimator, e = e, w = w, keep = keep, n = n, k = k,
                 names = names, design = design, bread = bread, map = map, fe = fe,
                 nuisance = nuisance, dims = dims, terms = terms, singletons = singletons,
                 least_squares = least_squares),
            class = "tavlo_model")
}

# The model with the cluster dimensions `dims`, given for the rows before
# those of zero weight were dropped when `given_all` (a fit's rows), or for
# the model's rows.
with_clusters <- function(model, dims, given_all = TRUE) {
  if (!is.null(dims) && given_all && !is.null(model$keep))
    dims <- lapply(dims, function(v) v[model$keep])
  if (!is.null(dims) && any(lengths(dims) != length(model$e)))
    stop("the model description is invalid: one cluster id per row of the design",
         call. = FALSE)
  model$dims <- dims
  model
}

# The clusterings of a model's covariance, each with the set of
# dimensions it intersects (`set`), its G and sign, and its codes (from the
# cluster dimensions) or its scores or their cross-product `cross` (given,
# for a chunked model). With multi0, the last intersection is the rows'
# own clustering.
model_terms <- function(model, multi0 = FALSE) {
  if (model$kind != "given_scores") return(cluster_terms(model$dims, length(model$e), multi0))
  terms <- model$terms
  last <- length(terms)
  if (multi0 && last > 1)
    terms[[last]] <- list(set = terms[[last]]$set, cross = model$singletons, G = model$n,
                          sign = terms[[last]]$sign)
  terms
}

# The number of clustering dimensions of the terms (0 without clusters).
term_dims <- function(terms) sum(vapply(terms, function(t) length(t$set) == 1, logical(1)))

# The intersections of D clustering dimensions, single dimensions first and
# all of them last, as sandwich orders them.
cluster_sets <- function(D) {
  unlist(lapply(seq_len(D), function(i) utils::combn(D, i, simplify = FALSE)),
         recursive = FALSE)
}

# A fit of fit_ols(), fit_2sls() or fit_twostep(), an lm fit or a feols()
# fit as what the tests and the bootstrap start from: its description with
# the clusters `cluster` (NULL: the fit's own; an lm fit has none, a feols()
# fit those of the covariance it was estimated with), the options of its
# covariance (the fit's; for a feols() fit the counting of fixest's ssc()
# and the small-sample default type), its estimated coefficients, its
# residual degrees of freedom, and `clusters`: the label of the clustering
# and where it came from. `refused` is the error for any other object.
described_fit <- function(fit, cluster, refused) {
  given <- !is.null(cluster)
  if (inherits(fit, "tavlo_fit") && !inherits(fit, "tavlo_chunked")) {
    cl <- cluster %||% fit$cluster
    model <- with_clusters(fit$model, fit_clusters(cl, fit$data, fit$rows))
    opts <- fit$options
    residual_df <- model$n - model$k
    clusters <- list(label = clustering_label(cl), parts = clustering_parts(cl),
                     from = if (given) "given" else "the fit's")
  } else if (inherits(fit, "lm") && !inherits(fit, "glm") && !inherits(fit, "mlm")) {
    model <- fit_model(fit, cluster, NULL)
    opts <- vcov_options(default_type("small_sample"), TRUE, "full", FALSE, FALSE)
    residual_df <- fit$df.residual
    clusters <- list(label = clustering_label(cluster), parts = clustering_parts(cluster),
                     from = "given")
  } else if (inherits(fit, c("fixest", "fixest_multi"))) {
    fixest_unsupported(fit, "fit")
    own <- if (!given) fixest_own_clusters(fit)
    model <- fixest_model(fit, if (given) cluster else own$cluster, arg = "fit")
    # HC2 has no 2SLS form: an IV fit defaults to HC1, as fit_2sls() does
    type <- if (model$least_squares) default_type("small_sample") else default_type("2sls")
    counting <- fixest_counting(fit)
    opts <- vcov_options(type, TRUE, counting$df_fe, FALSE, FALSE, counting$G_df)
    residual_df <- model$n - model$k
    clusters <- if (given) list(label = clustering_label(cluster),
                                parts = clustering_parts(cluster), from = "given")
                else list(label = own$label, parts = own$parts, from = "the feols fit's")
  } else {
    stop(sprintf(refused, class(fit)[1]), call. = FALSE)
  }
  list(fit = fit, model = model, opts = opts, names = model$names,
       all_names = names(stats::coef(fit)), beta = stats::coef(fit)[model$names],
       residual_df = residual_df, clusters = clusters)
}
