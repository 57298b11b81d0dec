# Methods for the fit objects of fit_ols(), fit_2sls() and fit_twostep().

coef.tavlo_fit <- function(object, ...) object$coefficients

nobs.tavlo_fit <- function(object, ...) object$nobs

residuals.tavlo_fit <- function(object, ...) object$residuals

fitted.tavlo_fit <- function(object, ...) object$fitted.values

# The covariance of the coefficients, recomputed without refitting when
# `cluster` or an option differs from the fit's; with complete = FALSE,
# of the estimated coefficients only (as vcov() of an lm fit).
vcov.tavlo_fit <- function(object, cluster = object$cluster, type = object$options$type,
                           cadjust = object$options$cadjust, df_fe = object$options$df_fe,
                           multi0 = object$options$multi0, fix = object$options$fix,
                           G_df = object$options$G_df, complete = TRUE, ...) {
  refuse_fit_dots(list(...), "vcov")
  V <- plain_vcov(vcov_with_info.tavlo_fit(object, cluster, type, cadjust, df_fe, multi0, fix,
                                           G_df))
  attr(V, "options") <- NULL
  if (isTRUE(check_flag(complete, "complete"))) V else estimated_vcov_block(V)
}

# The rows and columns of the estimated coefficients.
estimated_vcov_block <- function(V) {
  ok <- !is.na(diag(V))
  V[ok, ok, drop = FALSE]
}

# The covariance of vcov() with the attributes of vcov_of() ("G", the
# clusters of each dimension, and "df", the df of its t tests) and the
# options it was computed with ("options"), over all coefficients. Its
# arguments are the options that vcov() of the fit takes.
vcov_with_info <- function(object, ...) UseMethod("vcov_with_info")

vcov_with_info.tavlo_fit <- function(object, cluster = object$cluster,
                                     type = object$options$type,
                                     cadjust = object$options$cadjust,
                                     df_fe = object$options$df_fe,
                                     multi0 = object$options$multi0, fix = object$options$fix,
                                     G_df = object$options$G_df) {
  opts <- vcov_options(type, cadjust, df_fe, multi0, fix,
                       default_G_df(G_df, !is.null(object$model$fe)))
  V <- if (identical(opts, object$options) && identical(cluster, object$cluster) &&
           !is.null(object[["vcov"]])) stored_vcov(object)
       else fit_vcov(object, cluster, opts)
  structure(V, options = opts)
}

# A two-step fit: its corrected (or uncorrected) covariance; its t tests
# count the second stage's clusters.
vcov_with_info.tavlo_twostep <- function(object, cluster = object$cluster,
                                         first_cluster = object$first$cluster,
                                         type = object$options$type,
                                         cadjust = object$options$cadjust, corrected = TRUE) {
  V <- vcov.tavlo_twostep(object, cluster = cluster, first_cluster = first_cluster,
                          type = type, cadjust = cadjust, corrected = corrected)
  info <- if (identical(cluster, object$cluster)) object$vcov_info
          else vcov_info(fit_vcov(object, cluster, object$options))
  opts <- vcov_options(type, cadjust, object$options$df_fe, object$options$multi0,
                       object$options$fix, object$options$G_df)
  structure(V, G = info$G, df = info$df, options = opts)
}

# A chunked fit has the covariance it computed and no other.
vcov_with_info.tavlo_chunked <- function(object, cluster, type, cadjust, multi0, fix) {
  given <- names(match.call())[-(1:2)]
  if (length(given))
    stop(sprintf(paste("'%s': a chunked fit keeps no rows, so its covariance cannot be",
                       "recomputed: fit again with the other 'cluster' or 'type'"), given[1]),
         call. = FALSE)
  stored_vcov(object)
}

stored_vcov <- function(object)
  structure(object[["vcov"]], G = object$vcov_info$G, df = object$vcov_info$df,
            options = object$options)

# The options of the covariance that the methods of a fit take.
vcov_arg_names <- function(object) {
  method <- if (inherits(object, "tavlo_chunked")) vcov_with_info.tavlo_chunked
            else if (inherits(object, "tavlo_twostep")) vcov_with_info.tavlo_twostep
            else vcov_with_info.tavlo_fit
  names(formals(method))[-1]
}

# An argument that a method cannot use is an error that names it; the
# arguments must be named, and among `allowed` (listed in the message,
# with `vcov` for the methods that take it).
refuse_fit_dots <- function(dots, fun, allowed = character(0), listed = allowed) {
  if (!length(dots)) return(invisible())
  nm <- names(dots) %||% rep("", length(dots))
  if (any(!nzchar(nm)))
    stop(sprintf("%s() of a tavlo fit takes no further unnamed argument (give arguments by name)",
                 fun), call. = FALSE)
  unknown <- setdiff(nm, allowed)
  if (length(unknown))
    stop(sprintf("%s() of a tavlo fit has no argument '%s'%s", fun, unknown[1],
                 if (length(listed)) sprintf(" (the covariance options are %s)",
                                             paste0("'", listed, "'", collapse = ", "))
                 else ""),
         call. = FALSE)
  invisible()
}

# The covariance that summary(), tidy(), confint() and glance() report, for
# `vcov` and the options of vcov() in `args` (a named list of those given;
# neither: the fit's own). `vcov` is
#   NULL         the covariance of the options in `args` (vcov() of them);
#   a formula    the clusters (as `cluster`);
#   "hetero"     heteroskedasticity-robust (no clusters), of the fit's type
#                or `type`;
#   a type name  "HC0", ...: heteroskedasticity-robust of that type, as
#                sandwich's vcovHC() and fixest's vcov = "HC1" mean it; a
#                name that is not "HC..." keeps the clusters;
#   a matrix, or a function of the fit that returns one: taken as it is;
#                its t tests use the attribute "df" if it has one (as
#                get_varcov() of a fit gives it), else the fit's own df (as
#                fixest does for a matrix).
# The result: V over all coefficients, the clusters of each dimension `G`
# (named by dimension; NA without clusters), the df of its t tests, the
# options and clusters it was computed for (NULL for a matrix) and what to
# print.
reported_vcov <- function(object, vcov, args, fun) {
  allowed <- vcov_arg_names(object)
  refuse_fit_dots(args, fun, allowed, c("vcov", allowed))
  given <- NULL
  if (!is.null(vcov)) {
    request <- vcov_request(vcov, args, allowed)
    args <- request$args
    given <- request$matrix
    if (is.null(given) && !is.null(request$fun)) given <- request$fun(object)
  }
  if (!is.null(given)) return(supplied_vcov(object, given, if (is.function(vcov)) "function"
                                                     else "matrix"))
  V <- if (length(args)) do.call(vcov_with_info, c(list(object), args)) else stored_vcov(object)
  cluster <- if ("cluster" %in% names(args)) args$cluster else object$cluster
  corrected <- if (inherits(object, "tavlo_twostep")) !identical(args$corrected, FALSE)
  opts <- attr(V, "options")
  G <- dimension_counts(attr(V, "G"), cluster)
  df <- attr(V, "df")
  V <- plain_vcov(V)
  attr(V, "options") <- NULL
  # a two-step fit's summary shows the uncorrected standard errors as well
  uncorrected <- if (isTRUE(corrected)) {
    if (!length(args)) sqrt(diag(object[["uncorrected_vcov"]]))
    else sqrt(diag(plain_vcov(do.call(vcov_with_info,
                                      c(list(object), utils::modifyList(args,
                                                                        list(corrected = FALSE)))))))
  }
  label <- vcov_label(opts, cluster, G)
  if (identical(corrected, FALSE)) label <- paste0(label, ", not corrected for the first stage")
  list(V = full_vcov(V, names(stats::coef(object))), G = G, df = df,
       options = opts, cluster = cluster, corrected = corrected, uncorrected = uncorrected,
       kind = "fit", label = label)
}

# What `vcov` asks for: the options of vcov() it adds to `args`, a matrix
# or a function of the fit.
vcov_request <- function(vcov, args, allowed) {
  clash <- function(arg, what)
    stop(sprintf("give either 'vcov' (%s) or '%s', not both", what, arg), call. = FALSE)
  if (inherits(vcov, "formula")) {
    if (length(vcov) != 2)
      stop("'vcov' as a formula must be one-sided, such as ~ firm or ~ firm + year",
           call. = FALSE)
    if ("cluster" %in% names(args)) clash("cluster", "a formula of clusters")
    args$cluster <- vcov
    return(list(args = args))
  }
  if (is.character(vcov)) {
    types <- names(vcov_type_table)
    # a name that 'type' takes
    is_type <- function(v) !inherits(tryCatch(vcov_options(v, TRUE, "full", FALSE, FALSE),
                                              error = identity), "error")
    if (length(vcov) != 1 || is.na(vcov) || !(vcov == "hetero" || is_type(vcov)))
      stop(sprintf(paste("'vcov' must be a covariance matrix, a function of the fit, a",
                         "one-sided formula of clusters, \"hetero\" or a type name (%s),",
                         "not %s"),
                   paste0("\"", types, "\"", collapse = ", "),
                   if (is.character(vcov) && length(vcov) == 1) paste0("\"", vcov, "\"")
                   else deparse1(vcov, width.cutoff = 40)),
           call. = FALSE)
    if (vcov != "hetero") {
      if ("type" %in% names(args)) clash("type", sprintf("\"%s\"", vcov))
      args$type <- vcov
    }
    if (vcov == "hetero" || startsWith(vcov, "HC")) {
      if ("cluster" %in% names(args)) clash("cluster", sprintf("\"%s\", without clusters", vcov))
      args["cluster"] <- list(NULL)
      if ("first_cluster" %in% allowed && !("first_cluster" %in% names(args)))
        args["first_cluster"] <- list(NULL)
    }
    return(list(args = args))
  }
  if (length(args))
    stop(sprintf(paste("'%s' does not apply to a covariance given as 'vcov' (a matrix or a",
                       "function); give one or the other"), names(args)[1]), call. = FALSE)
  if (is.function(vcov)) return(list(args = args, fun = vcov))
  if (methods::is(vcov, "Matrix")) vcov <- as.matrix(vcov)
  if (!is.matrix(vcov) || !is.numeric(vcov))
    stop(paste("'vcov' must be a covariance matrix, a function of the fit, a one-sided",
               "formula of clusters, \"hetero\" or a type name"), call. = FALSE)
  list(args = args, matrix = vcov)
}

# A covariance matrix given (or returned by a function given) for the
# coefficients of the fit: all of them, or the estimated ones, in their
# order or named.
supplied_vcov <- function(object, V, kind) {
  what <- if (kind == "function") "the matrix that the function 'vcov' returns" else "'vcov'"
  if (methods::is(V, "Matrix")) V <- as.matrix(V)
  if (!is.matrix(V) || !is.numeric(V) || nrow(V) != ncol(V))
    stop(sprintf("%s must be a square numeric matrix", what), call. = FALSE)
  all_names <- names(stats::coef(object))
  est_names <- all_names[!is.na(stats::coef(object))]
  nm <- rownames(V)
  if (!is.null(nm)) {
    absent <- setdiff(nm, all_names)
    if (length(absent))
      stop(sprintf("%s has a row \"%s\", which is not a coefficient of the fit", what,
                   absent[1]), call. = FALSE)
    if (!all(est_names %in% nm) || !is.null(colnames(V)) && !identical(colnames(V), nm))
      stop(sprintf("%s must have a row and a column for every estimated coefficient (%s)",
                   what, paste(est_names, collapse = ", ")), call. = FALSE)
  } else {
    if (!(nrow(V) %in% c(length(all_names), length(est_names))))
      stop(sprintf("%s is %d x %d, but the fit has %d coefficients", what, nrow(V), ncol(V),
                   length(all_names)), call. = FALSE)
    nm <- if (nrow(V) == length(all_names)) all_names else est_names
  }
  df <- attr(V, "df")
  if (!is.null(df) && !(is.numeric(df) && length(df) == 1 && !is.na(df) && df > 0))
    stop(sprintf("%s has an attribute \"df\" that is not a positive number", what),
         call. = FALSE)
  G <- if (is.null(df)) dimension_counts(object$vcov_info$G, object$cluster) else NA_real_
  V <- matrix(as.vector(V), nrow(V), dimnames = list(nm, nm))[est_names, est_names, drop = FALSE]
  list(V = full_vcov(V, all_names), G = G, df = df %||% object$vcov_info$df, options = NULL,
       cluster = NULL, corrected = NULL, uncorrected = NULL, kind = kind,
       df_from = if (is.null(df)) "fit" else "attribute",
       label = sprintf("%s given as 'vcov'",
                       if (kind == "function") "from the function" else "the matrix"))
}

# The clusters of each dimension, named by the dimensions of `cluster`
# where it names them (NA without clusters).
dimension_counts <- function(G, cluster) {
  if (is.null(G) || all(is.na(G))) return(NA_real_)
  G <- as.numeric(G)
  nm <- cluster_dimension_names(cluster, length(G))
  if (!is.null(nm)) names(G) <- nm
  G
}

# The names of the D dimensions of a cluster argument: the variables of a
# formula, the columns named, or the names of a list; NULL where it does
# not name them all.
cluster_dimension_names <- function(cluster, D) {
  nm <- if (inherits(cluster, "formula"))
          tryCatch(vapply(as.list(attr(stats::terms(cluster), "variables"))[-1], deparse1,
                          character(1)), error = function(e) NULL)
        else if (is.character(cluster) && length(cluster) <= max_cluster_dims) cluster
        else if (is.list(cluster)) names(cluster)
  if (length(nm) != D || anyNA(nm) || any(!nzchar(nm))) NULL else nm
}

# The covariance of a fit's coefficients for the clusters `cluster` and
# options `opts`, with the attributes of vcov_of() (the clusters of each
# dimension and the degrees of freedom).
fit_vcov <- function(object, cluster, opts) {
  model <- with_clusters(object$model, fit_clusters(cluster, object$data, object$rows))
  full_vcov(vcov_of(model, opts), names(stats::coef(object)))
}

# What a fit's t tests need of its covariance: the clusters of each
# dimension and the degrees of freedom.
vcov_info <- function(V) list(G = attr(V, "G"), df = attr(V, "df"))

# The covariance V of the estimated coefficients within the rows and
# columns of all coefficients `names`, NA for those not estimated, as
# vcov() gives for an lm fit with aliased coefficients.
full_vcov <- function(V, names) {
  if (identical(rownames(V), names)) return(V)
  out <- matrix(NA_real_, length(names), length(names), dimnames = list(names, names))
  out[rownames(V), colnames(V)] <- V
  attr(out, "G") <- attr(V, "G")
  attr(out, "df") <- attr(V, "df")
  out
}

# The coefficient table for the covariance V over all coefficients and the
# df of the t tests (one, or one per coefficient).
coef_table <- function(object, V, df) {
  est <- stats::coef(object)
  se <- sqrt(diag(V))[names(est)]
  t <- est / se
  cbind(Estimate = est, `Std. Error` = se, `t value` = t,
        `Pr(>|t|)` = 2 * stats::pt(abs(t), df, lower.tail = FALSE))
}

summary.tavlo_fit <- function(object, df = NULL, vcov = NULL, ...) {
  cov <- reported_vcov(object, vcov, list(...), "summary")
  tests <- summary_df(object, df, cov)
  structure(list(call = object$call, coefficients = coef_table(object, cov$V, tests$df),
                 df = cov$df, satterthwaite = tests$satterthwaite,
                 df_rule = tests$rule, test_df = tests$by_coef, df_note = summary_df_note(cov),
                 G = if (all(is.na(cov$G))) NA else min(cov$G), nclusters = cov$G,
                 nobs = object$nobs, dropped = object$dropped,
                 options = cov$options, cluster = cov$cluster, vcov_label = cov$label,
                 fe = object$fe_sizes, r_squared = r_squared(object), title = fit_title(object),
                 collinear = object$collinear, uncorrected = cov$uncorrected,
                 fe_solver = object$fe_solver,
                 first_stage = if (inherits(object, "tavlo_2sls") &&
                                   !inherits(object, "tavlo_chunked"))
                   first_stage_lines(object, if (cov$kind == "fit") cov$cluster else object$cluster,
                                     if (cov$kind == "fit") cov$options$type),
                 counting = if (cov$kind == "fit")
                   counting_label(object, cluster = cov$cluster,
                                  df_fe = cov$options$df_fe %||% object$options$df_fe,
                                  G_df = cov$options$G_df %||% object$options$G_df)),
            class = "summary.tavlo_fit")
}

# The degrees of freedom of the summary's t tests: those of the covariance
# (NULL), or one of the choices of test_coefs(), which computes them for
# the covariance's type and clusters.
summary_df <- function(object, df, cov) {
  if (is.null(df)) return(list(df = cov$df))
  rule <- check_choice(df, eval(formals(test_coefs)$df), "df")
  if (cov$kind != "fit")
    stop(sprintf(paste("df = \"%s\" needs a covariance that the fit computes: give its clusters",
                       "and type ('cluster', 'type' or 'vcov' as a formula or type name)",
                       "rather than a matrix or a function as 'vcov'"), rule), call. = FALSE)
  # no clusters where the fit has some: each row its own cluster
  cluster <- if (is.null(cov$cluster) && !is.null(object$cluster))
               seq_len(nrow(object$data)) else cov$cluster
  tests <- test_coefs(object, type = cov$options$type, cluster = cluster, df = rule)
  by_coef <- stats::setNames(tests$df, tests$term)
  list(df = unname(by_coef[names(stats::coef(object))]), rule = rule, by_coef = by_coef,
       satterthwaite = if (rule == "satterthwaite") by_coef)
}

# What the summary says of the degrees of freedom of its t tests.
summary_df_note <- function(cov) {
  clustered <- !all(is.na(cov$G))
  if (cov$kind == "fit")
    return(if (!clustered) ""
           else if (length(cov$G) == 1) " (clusters - 1)"
           else " (clusters - 1, of the dimension with the fewest)")
  if (cov$df_from == "attribute") " (the attribute \"df\" of the covariance given as 'vcov')"
  else if (clustered)
    " (the fit's clusters - 1; for other clusters give them as 'vcov' or 'cluster')"
  else " (the fit's n - k)"
}

print.summary.tavlo_fit <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  cat(x$title, "\n\nCall:\n", paste(deparse(x$call), collapse = "\n"), "\n\n", sep = "")
  cat(sprintf("Observations: %s", format(x$nobs, big.mark = ",")))
  if (x$dropped > 0)
    cat(sprintf(" (%s deleted for missing values)", format(x$dropped, big.mark = ",")))
  cat("\n")
  if (length(x$fe))
    cat("Fixed effects (absorbed):",
        paste(sprintf("%s (%s)", names(x$fe), formatC(x$fe, big.mark = ",", format = "d")),
              collapse = ", "),
        "\n")
  if (!is.null(x$fe_solver)) cat(fe_solver_label(x), "\n", sep = "")   # fe_solver.R
  cat(sprintf("Standard errors: %s", x$vcov_label))
  if (!is.null(x$uncorrected)) cat(", corrected for the first stage's estimation")
  cat("\n")
  if (!is.null(x$counting)) cat(x$counting, "\n", sep = "")
  if (length(x$first_stage)) cat(x$first_stage, sep = "\n")
  if (is.null(x$df_rule))
    cat(sprintf("t tests with %s degrees of freedom%s\n\n", format(x$df, big.mark = ","),
                x$df_note))
  else if (x$df_rule != "satterthwaite")
    cat(summary_df_line(x$test_df, x$df_rule))
  else
    cat(sprintf("t tests with %s: %s\n\n",
                if (x$options$type == "HC3")
                  "clusters - 1 degrees of freedom (HC3 has no Satterthwaite approximation)"
                else "Satterthwaite's degrees of freedom",
                paste(names(x$satterthwaite), format(signif(x$satterthwaite, 4)),
                      collapse = ", ")))
  stats::printCoefmat(x$coefficients, digits = digits, ...)
  if (length(x$collinear))
    cat(sprintf("Not estimated (absorbed by the fixed effects or the regressors before): %s\n",
                paste(x$collinear, collapse = ", ")))
  if (!is.null(x$uncorrected)) {
    cat("\nUncorrected standard errors (ignoring the first stage):\n")
    print(signif(x$uncorrected, digits))
  }
  if (!is.na(x$r_squared[1]))
    cat(sprintf("\nR-squared: %s%s\n", format(signif(x$r_squared[1], 4)),
                if (is.na(x$r_squared[2])) ""
                else sprintf("   within R-squared: %s", format(signif(x$r_squared[2], 4)))))
  invisible(x)
}

# The covariance's type and clusters, with the clusters of each dimension
# G (named by dimension where the clusters name them).
vcov_label <- function(options, cluster, G) {
  count <- function(g) sprintf("%s clusters", format(g, big.mark = ",", trim = TRUE))
  what <- if (is.null(cluster) || all(is.na(G))) "heteroskedasticity-robust"
          else if (length(G) == 1)
            sprintf("clustered by %s (%s)", cluster_label(cluster), count(G))
          else if (!is.null(names(G)))
            paste("clustered by", paste(sprintf("%s (%s)", names(G), count(G)),
                                        collapse = " and "))
          else sprintf("clustered by %s (%s)", cluster_label(cluster),
                       paste(count(G), collapse = " and "))
  sprintf("%s, %s", options$type, what)
}

# The line of t tests with the df of the rule `rule` of test_coefs().
summary_df_line <- function(by_coef, rule) {
  if (length(unique(by_coef)) == 1)
    return(sprintf("t tests with %s degrees of freedom (df = \"%s\")\n\n",
                   format(signif(by_coef[[1]], 4), big.mark = ","), rule))
  sprintf("t tests with df = \"%s\": %s\n\n", rule,
          paste(names(by_coef), format(signif(by_coef, 4)), collapse = ", "))
}

cluster_label <- function(cluster) {
  if (inherits(cluster, "formula")) return(paste(all.vars(cluster), collapse = " and "))
  # column names, not a vector of ids
  if (is.character(cluster) && length(cluster) <= max_cluster_dims)
    return(paste(cluster, collapse = " and "))
  "the given clusters"
}

print.tavlo_fit <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  print(summary(x), digits = digits, ...)
  invisible(x)
}

# R-squared of the whole model (fixed effects included) and within, that is
# of the model after the fixed effects are partialled out (NA without).
r_squared <- function(object) UseMethod("r_squared")

r_squared.tavlo_fit <- function(object) {
  within <- NA_real_
  if (length(object$fe_names)) {
    # the partialled-out response: its residuals plus its fitted part
    y_within <- object$model$e +
      as.vector(object$model$design %*% stats::coef(object)[object$model$names])
    within <- 1 - sum(object$model$e^2) / sum(y_within^2)
  }
  c(total_r_squared(object), within)
}

# 1 - SSR / SST of the structural residuals y - X b, as ivreg reports it for
# 2SLS (it can be negative; fixest's r2() of an IV fit is that of its
# second stage on the fitted regressors instead); the partialled-out
# response is not kept, so there is no within R-squared.
r_squared.tavlo_2sls <- function(object) c(total_r_squared(object), NA_real_)

total_r_squared <- function(object) {
  w <- object$weights %||% rep(1, length(object$residuals))
  # with an offset, of the response less the offset, as fixest reports it
  y <- object$residuals + object$fitted.values
  if (!is.null(object[["offset"]])) y <- y - object[["offset"]]
  ok <- w > 0
  ssr <- sum(w[ok] * object$residuals[ok]^2)
  sst <- sum(w[ok] * (y[ok] - stats::weighted.mean(y[ok], w[ok]))^2)
  1 - ssr / sst
}

r_squared.tavlo_chunked <- function(object) object$r_squared

# The first line of a fit's summary.
fit_title <- function(object) UseMethod("fit_title")
fit_title.tavlo_ols <- function(object) "Least squares"
fit_title.tavlo_2sls <- function(object) "Two-stage least squares"
fit_title.tavlo_chunked <- function(object) {
  if (identical(object$estimator, "2sls")) "Two-stage least squares from data in chunks"
  else "Least squares from data in chunks"
}
fit_title.tavlo_twostep <- function(object) "Two-step least squares with a generated regressor"

confint.tavlo_fit <- function(object, parm, level = 0.95, vcov = NULL, ...) {
  cov <- reported_vcov(object, vcov, list(...), "confint")
  check_conf_level(level, "level")
  est <- stats::coef(object)
  parm <- if (missing(parm)) names(est) else parm_names(parm, names(est))
  fit_intervals(est[parm], sqrt(diag(cov$V))[parm], cov$df, level)
}

# The intervals est -+ q se with the t quantile of `df` degrees of freedom.
fit_intervals <- function(est, se, df, level) {
  q <- stats::qt(1 - (1 - level) / 2, df)
  out <- cbind(est - q * se, est + q * se)
  pct <- paste(format(100 * c((1 - level) / 2, 1 - (1 - level) / 2), trim = TRUE,
                      scientific = FALSE, digits = 3), "%")
  dimnames(out) <- list(names(est), pct)
  out
}

check_conf_level <- function(level, arg) {
  if (!is.numeric(level) || length(level) != 1 || is.na(level) || level <= 0 || level >= 1)
    stop(sprintf("'%s' must be a number between 0 and 1", arg), call. = FALSE)
  level
}

# The coefficient names of `parm` (names or indices).
parm_names <- function(parm, names) {
  if (is.numeric(parm)) {
    if (any(is.na(parm) | parm != round(parm) | parm < 1 | parm > length(names)))
      stop(sprintf("'parm' must be coefficient indices from 1 to %d", length(names)),
           call. = FALSE)
    return(names[parm])
  }
  if (!is.character(parm) || !length(parm))
    stop("'parm' must be coefficient names or indices", call. = FALSE)
  absent <- setdiff(parm, names)
  if (length(absent))
    stop(sprintf("'parm': the fit has no coefficient \"%s\"", absent[1]), call. = FALSE)
  parm
}

model.matrix.tavlo_fit <- function(object, ...) {
  as_design(object$design, label = "the design of the fit")
}

# Predictions for new data: the regressors' part from the design rebuilt
# from the fit's terms (whose "predvars" keep data-dependent terms such as
# scale(x) or poly(x, 2) as fitted), with its factor levels and contrasts,
# plus the offset and the fixed effects' coefficients of each row's levels.
# A level the fit did not see is an error; a row with a missing value is NA.
predict.tavlo_fit <- function(object, newdata, ...) {
  if (missing(newdata) || is.null(newdata)) return(stats::fitted(object))
  if (!is.data.frame(newdata)) stop("'newdata' must be a data frame", call. = FALSE)
  predict_rows(object, newdata, object$terms, object$endo_terms)
}

# The predictions of a fit at the rows of `newdata`: the design of the
# regressors' terms `main` (and of the endogenous regressors' terms
# `endo`), the offsets, and the fixed effects' coefficients of each row's
# levels.
predict_rows <- function(object, newdata, main, endo = NULL) {
  has_fe <- length(object$fe_names) > 0
  main <- new_design(main, newdata, object$xlevels, object$contrasts, has_fe)
  X <- main$X
  missing_value <- main$missing
  if (!is.null(endo)) {
    endo <- new_design(endo, newdata, object$xlevels, object$contrasts, TRUE)
    X <- cbind(X, endo$X)
    missing_value <- missing_value | endo$missing
  }
  X <- design_columns(X, names(stats::coef(object)))
  pred <- as.vector(X %*% estimated(stats::coef(object)))
  if (!is.null(main$offset)) pred <- pred + main$offset
  if (has_fe) {
    fe <- fe_factors(object$parts$fe, newdata, object$parts$env)
    for (f in names(fe)) {
      v <- as.character(fe[[f]])
      effect <- object$fe_effects[[f]][v]
      unseen <- !is.na(v) & is.na(effect)
      if (any(unseen))
        stop(sprintf("level \"%s\" of the fixed effect \"%s\" does not occur in the fitted data",
                     v[unseen][1], f), call. = FALSE)
      pred <- pred + unname(effect)
    }
  }
  pred[missing_value] <- NA
  pred
}

# The design of `rhs` (a one-sided formula, or the terms of a fit, whose
# "predvars" rebuild data-dependent terms as fitted) on new data with the
# fit's factor levels and contrasts, its columns `names` in their order; NA
# rows are kept as NA.
predict_design <- function(rhs, newdata, xlevels, contrasts, has_fe, names) {
  design_columns(new_design(rhs, newdata, xlevels, contrasts, has_fe)$X, names)
}

# The design of `rhs` on new data (as the fit builds it, with the intercept
# left out for fixed effects), the sum of its offsets (NULL without any) and
# which rows have a missing value.
new_design <- function(rhs, newdata, xlevels, contrasts, has_fe) {
  tt <- stats::delete.response(stats::terms(rhs))
  # the levels of this part's factors only: model.frame() warns of the others
  xlevels <- own_levels(xlevels, tt)
  frame <- tryCatch(stats::model.frame(tt, newdata, xlev = xlevels, na.action = stats::na.pass),
                    error = function(e) stop(sprintf(
                      "the new data do not fit the design: %s", conditionMessage(e)),
                      call. = FALSE))
  X <- terms_design(tt, frame, intercept = !has_fe, contrasts = contrasts)
  if (has_fe) X <- X[, colnames(X) != "(Intercept)", drop = FALSE]
  list(X = X, offset = stats::model.offset(frame), missing = !stats::complete.cases(frame))
}

# The columns `names` of the design X, in their order.
design_columns <- function(X, names) {
  missing_cols <- setdiff(names, colnames(X))
  if (length(missing_cols))
    stop(sprintf("'newdata' gives no column \"%s\" of the design", missing_cols[1]),
         call. = FALSE)
  X[, names, drop = FALSE]
}

# modelsummary passes these to every model's tidy() and glance(); they
# concern its table, not the model.
modelsummary_tidy_args <- "coef_rename"
modelsummary_glance_args <- "gof_map"

# The arguments `dots` without those named `drop`.
without_args <- function(dots, drop) dots[!((names(dots) %||% rep("", length(dots))) %in% drop)]

tidy.tavlo_fit <- function(x, conf.int = FALSE, conf.level = 0.95, vcov = NULL, ...) {
  dots <- list(...)
  cov <- reported_vcov(x, vcov, without_args(dots, modelsummary_tidy_args), "tidy")
  check_flag(conf.int, "conf.int")
  if (!conf.int && !missing(conf.level))
    stop("'conf.level' applies to the confidence limits: give conf.int = TRUE as well",
         call. = FALSE)
  tab <- coef_table(x, cov$V, cov$df)
  out <- data.frame(term = rownames(tab), estimate = tab[, 1], std.error = tab[, 2],
                    statistic = tab[, 3], p.value = tab[, 4], row.names = NULL,
                    stringsAsFactors = FALSE)
  if (conf.int) {
    ci <- fit_intervals(tab[, 1], tab[, 2], cov$df, check_conf_level(conf.level, "conf.level"))
    out$conf.low <- unname(ci[, 1])
    out$conf.high <- unname(ci[, 2])
  }
  attr(out, "vcov") <- cov$label
  out
}

# One row: the R-squared, the observations, the smallest number of clusters
# over the dimensions (`nclusters`, which the t tests' G - 1 counts) and
# the clusters of each dimension (nclusters.<dimension>), the df of the t
# tests and the covariance's type.
glance.tavlo_fit <- function(x, vcov = NULL, ...) {
  dots <- list(...)
  cov <- reported_vcov(x, vcov, without_args(dots, modelsummary_glance_args), "glance")
  r2 <- r_squared(x)
  G <- cov$G
  out <- data.frame(r.squared = r2[1], within.r.squared = r2[2], nobs = x$nobs,
                    nclusters = if (all(is.na(G))) NA_real_ else min(G), df = cov$df,
                    vcov.type = if (cov$kind == "fit") cov$options$type else cov$kind,
                    row.names = NULL, stringsAsFactors = FALSE)
  if (!all(is.na(G)))
    for (d in seq_along(G))
      out[[paste0("nclusters.", if (is.null(names(G))) d else names(G)[d])]] <- unname(G[d])
  out
}

# The df of the t tests of summary(): G - 1 with clusters (the smallest G
# over the dimensions), n - k without, so that lmtest::coeftest() and
# car::linearHypothesis() test as the summary does.
df.residual.tavlo_fit <- function(object, ...) {
  refuse_fit_dots(list(...), "df.residual")
  object$vcov_info$df
}

# The covariance that insight::get_varcov() gives, which modelsummary and
# parameters call for their argument `vcov`: NULL for the fit's own,
# "vcovCL" with `vcov_args` such as list(cluster = ~ firm, type = "HC2"),
# "vcovHC" or a type name ("HC0", ...) for the heteroskedasticity-robust
# covariance (with `vcov_args` such as list(type = "HC0")), or what tidy()
# takes as 'vcov' (a matrix, a function, a formula of clusters, "hetero").
# insight's `verbose` and `component` have no effect: a fit has one
# component. The result is over the estimated coefficients, with the df of
# its t tests as the attribute "df", which tidy() and summary() use for a
# matrix given as 'vcov'.
get_varcov.tavlo_fit <- function(x, vcov = NULL, vcov_args = NULL, ...) {
  dots <- list(...)
  refuse_fit_dots(without_args(dots, c("verbose", "component")), "get_varcov")
  args <- as.list(vcov_args)
  if (is.character(vcov) && length(vcov) == 1 && vcov %in% c("vcovCL", "vcovHC")) {
    if (vcov == "vcovHC" && !("type" %in% names(args))) vcov <- "hetero"
    else if (vcov == "vcovHC") {
      vcov <- args$type
      args$type <- NULL
    } else vcov <- NULL
  }
  sandwich_result(reported_vcov(x, vcov, args, "get_varcov"))
}

# sandwich's vcovHC() of a fit: heteroskedasticity-robust, of the fit's
# type when `type` is NULL.
vcovHC.tavlo_fit <- function(x, type = NULL, ...) {
  args <- list(...)
  if (!is.null(type)) args$type <- type
  if ("cluster" %in% names(args))
    stop("vcovHC() is heteroskedasticity-robust: give the clusters to vcov() or tidy() instead",
         call. = FALSE)
  sandwich_result(reported_vcov(x, "hetero", args, "vcovHC"))
}

sandwich_result <- function(cov) structure(estimated_vcov_block(cov$V), df = cov$df)

`%||%` <- function(a, b) if (is.null(a)) b else a
