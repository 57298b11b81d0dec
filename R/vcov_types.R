# The covariance types, as data: one row per type, from which the
# functions' signatures (see zzz.R), their argument checks and their
# refusals follow. A row gives
#
#   leverage   NULL, or the leverage rule: a function of the leverages h of
#              the rows (and of n and k) that returns the power p of the
#              adjustment e*_g = (I - H_gg)^-p e_g, one value, or one per
#              cluster of the adjusted clustering (per row where every row
#              is its own cluster). h is only computed when the rule uses it.
#   scale      the factor of a clustering term of G clusters besides its
#              sign and the G/(G - 1) of `cadjust`
#   final      the factor of the whole covariance, a function of n and k
#   full_hat   whether the type needs the hat matrix of the full design
#              (least squares only: 2SLS and two-step estimates have none)
#   paths      where it can be computed: "memory" (the rows at hand),
#              "chunked" (sums over chunks, which never hold a whole
#              cluster's rows together) and "bootstrap" (the t statistic of
#              the wild cluster bootstrap)
#   default    the estimators of which it is the default type
#
# The estimators: "ols" (fit_ols(), vcov_robust() of a design or an lm
# fit), "2sls", "twostep", "glm", "chunked", "irls" (fit_poisson(), fit_logit()),
# and "small_sample", the
# default of the small-sample tests of least-squares fits.
vcov_type <- function(leverage = NULL, scale = function(G) 1, final = function(n, k) 1,
                      full_hat = FALSE, paths = c("memory", "chunked", "bootstrap"),
                      default = character(0)) {
  list(leverage = leverage, scale = scale, final = final, full_hat = full_hat, paths = paths,
       default = default)
}

# HC2 and HC3 scale each clustering by (G - 1)/G, as sandwich's vcovCL()
# does, so that with cadjust the clustering term has no factor left.
leverage_scale <- function(G) (G - 1) / G

vcov_type_table <- list(
  HC0 = vcov_type(default = "glm"),
  HC1 = vcov_type(final = function(n, k) {
    if (n <= k)
      stop(sprintf(paste("HC1 needs more rows than coefficients: the model has %d rows and",
                         "%d coefficients, so (n - 1)/(n - k) is undefined; use type = \"HC0\""),
                   n, k), call. = FALSE)
    (n - 1) / (n - k)
  }, default = c("ols", "2sls", "twostep", "chunked", "irls")),
  HC2 = vcov_type(leverage = function(h, n, k) 1 / 2, scale = leverage_scale, full_hat = TRUE,
                  paths = "memory", default = "small_sample"),
  HC3 = vcov_type(leverage = function(h, n, k) 1, scale = leverage_scale, full_hat = TRUE,
                  paths = "memory")
)

# The types an estimator offers on a path, its default first: least squares
# offers every type of the path, the others those without the full hat
# matrix.
type_choices <- function(estimator, path = "memory") {
  ok <- vapply(vcov_type_table, function(t)
    path %in% t$paths && (!t$full_hat || estimator %in% least_squares_estimators), logical(1))
  choices <- names(vcov_type_table)[ok]
  default <- default_type(estimator)
  c(default, setdiff(choices, default))
}

least_squares_estimators <- c("ols", "glm")

default_type <- function(estimator) {
  hit <- names(vcov_type_table)[vapply(vcov_type_table, function(t) estimator %in% t$default,
                                       logical(1))]
  if (length(hit) != 1) stop("no default covariance type for ", estimator, call. = FALSE)
  hit
}

# The row of a type that the checks have accepted.
type_row <- function(type) vcov_type_table[[type]]

# The refusal of a type that a model cannot have: a type that needs the hat
# matrix of the full design on a model that is not least squares.
check_type_for_model <- function(type, model, row = type_row(type)) {
  if (row$full_hat && !isTRUE(model$least_squares))
    stop(sprintf(paste("type = \"%s\" needs the leverages of a least-squares design;",
                       "it is not available for 2SLS and two-step estimates, nor for Poisson and",
                       "logit fits (whose working model has no such correction here): use",
                       "\"HC0\" or \"HC1\""), type), call. = FALSE)
  invisible(type)
}

# The refusal of a type on the chunked path.
check_type_for_path <- function(type, path) {
  if (path %in% type_row(type)$paths) return(invisible(type))
  offered <- names(vcov_type_table)[vapply(vcov_type_table, function(t) path %in% t$paths,
                                           logical(1))]
  stop(sprintf(paste("type = \"%s\" needs each cluster's rows together; chunked fits",
                     "offer %s"), type,
               paste0("\"", offered, "\"", collapse = " and ")), call. = FALSE)
}

# clubSandwich's names of the clustered types, with clubSandwich's meaning,
# as the row of the table and the G/(G - 1) (cadjust) they stand for: CR0 is
# HC0 without G/(G - 1), CR1 HC0 with it (and no (n - 1)/(n - k)), CR1S
# HC1, CR2 HC2 and CR3 HC3. Every `type` argument takes them; they are
# resolved here, so the table stays the one list of types.
vcov_type_aliases <- list(
  CR0 = list(type = "HC0", cadjust = FALSE),
  CR1 = list(type = "HC0", cadjust = TRUE),
  CR1S = list(type = "HC1", cadjust = TRUE),
  CR2 = list(type = "HC2", cadjust = TRUE),
  CR3 = list(type = "HC3", cadjust = TRUE)
)

# The row name and cadjust of `type` (a name of the table or an alias) with
# the checked flag `cadjust`. An alias fixes G/(G - 1): CR0 turns it off,
# and cadjust = FALSE with an alias that has it is a contradiction.
resolve_type <- function(type, cadjust) {
  choices <- names(vcov_type_table)
  if (is.character(type) && length(type) > 1 && all(type %in% choices) && !anyDuplicated(type))
    type <- type[1]
  if (!is.character(type) || length(type) != 1 ||
      !(type %in% c(choices, names(vcov_type_aliases))))
    stop(sprintf("'type' must be one of %s, not %s (clubSandwich's %s are accepted too)",
                 paste0("\"", choices, "\"", collapse = ", "),
                 if (is.character(type) && length(type) == 1) paste0("\"", type, "\"")
                 else deparse1(type, width.cutoff = 40),
                 paste0("\"", names(vcov_type_aliases), "\"", collapse = ", ")),
         call. = FALSE)
  alias <- vcov_type_aliases[[type]]
  if (is.null(alias)) return(list(type = type, cadjust = cadjust))
  if (alias$cadjust && !cadjust)
    stop(sprintf(paste("type = \"%s\" is clubSandwich's %s, with the factor G/(G - 1);",
                       "cadjust = FALSE contradicts it (CR0 is the type without it)"),
                 type, type), call. = FALSE)
  alias
}

# clubSandwich's name of a clustered covariance of the type `type` with or
# without G/(G - 1), or NA where it has none.
clubsandwich_name <- function(type, cadjust) {
  for (a in names(vcov_type_aliases)) {
    alias <- vcov_type_aliases[[a]]
    if (alias$type == type && alias$cadjust == cadjust) return(a)
  }
  NA_character_
}
