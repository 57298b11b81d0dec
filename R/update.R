# update() of a fit of fit_ols(), fit_2sls(), fit_poisson() or fit_logit():
# the formula edited part by part, as fixest's update() edits it, and any
# other argument replaced; the result is the fit of the edited call, on the
# fit's own data unless `data` is given.
#
# In `formula.`, '.' stands for the fit's part in its place:
#   . ~ . + x2                 a regressor added (the other parts kept)
#   log(.) ~ .                 the response transformed
#   . ~ . | . + year           a fixed effect added; . ~ . | year replaces
#                              them, . ~ . | 0 removes them
#   . ~ . | . ~ . + z3         (2SLS) an instrument added; with fixed
#                              effects . ~ . | . | . ~ . + z3
#   . ~ . | x ~ z              (least squares) x instrumented: a 2SLS fit
#   . ~ . + x | 0 ~ 0          (2SLS) the instrumenting dropped: least squares
# A formula without a part keeps the fit's (. ~ . + x2 keeps the fixed
# effects and the instruments).

update.tavlo_fit <- function(object, formula., ...) {
  if (inherits(object, "tavlo_chunked"))
    stop(paste("update() refits from the fit's data, and a chunked fit keeps none: call",
               "fit_ols_chunked() or fit_2sls_chunked() with the new arguments"), call. = FALSE)
  if (inherits(object, "tavlo_twostep"))
    stop(paste("update() edits fits of fit_ols() and fit_2sls(); a two-step fit has two",
               "formulas: call fit_twostep() with the new arguments"), call. = FALSE)
  changes <- list(...)
  exprs <- as.list(substitute(list(...)))[-1]
  given <- names(changes) %||% rep("", length(changes))
  if (any(!nzchar(given)))
    stop("update(): give the arguments to replace by name, as in update(fit, cluster = ~ year)",
         call. = FALSE)
  formula <- if (missing(formula.)) object$formula else updated_formula(object, formula.)
  estimator <- refit_estimator(object, formula)
  fun <- get(estimator, mode = "function")
  unknown <- setdiff(given, names(formals(fun)))
  if (length(unknown))
    stop(sprintf("update(): '%s' is not an argument of %s()", unknown[1], estimator),
         call. = FALSE)
  args <- refit_args(object, formula, names(formals(fun)), parent.frame())
  args[given] <- changes
  fit <- do.call(fun, args)
  # the call as the user would write it
  call <- object$call
  call[[1]] <- as.name(estimator)
  call$formula <- formula
  for (a in given) {
    if (is.null(exprs[[a]])) call[[a]] <- NULL else call[[a]] <- exprs[[a]]
  }
  fit$call <- call
  fit
}

# The estimator that refits `object` with `formula`: Poisson and logit fits
# keep theirs; least squares and 2SLS follow the formula's instruments.
refit_estimator <- function(object, formula) {
  if (inherits(object, "tavlo_poisson")) return("fit_poisson")
  if (inherits(object, "tavlo_logit")) return("fit_logit")
  if (is.null(parse_formula_parts(formula)$inst)) "fit_ols" else "fit_2sls"
}

# The arguments of the fit's call for its refit with `formula`: its data
# and clusters as the fit holds them, its covariance options as it used
# them, the other arguments of its call (the weights) evaluated in `env`,
# as stats::update() evaluates a call, and the estimator's defaults for
# those the call did not give.
refit_args <- function(object, formula, formal_names, env) {
  call <- as.list(object$call)[-1]
  args <- list(formula = formula, data = object$data)
  if (!is.null(object$cluster)) args$cluster <- object$cluster
  options <- intersect(intersect(names(call), names(object$options)), formal_names)
  args[options] <- object$options[options]
  for (a in setdiff(intersect(names(call), formal_names), names(args)))
    args[a] <- list(tryCatch(eval(call[[a]], env), error = function(e)
      stop(sprintf("update(): the fit's argument '%s' (%s) cannot be evaluated here: %s; give it",
                   a, deparse1(call[[a]], width.cutoff = 40), conditionMessage(e)),
           call. = FALSE)))
  args
}

# The fit's formula edited by `new`, in the environment of the fit's
# formula.
updated_formula <- function(object, new) {
  if (!inherits(new, "formula"))
    stop("'formula.' must be a formula such as . ~ . + x2 or . ~ . | . + year", call. = FALSE)
  if (length(new) == 2) new <- call("~", as.name("."), new[[2]])
  old <- parse_formula_parts(object$formula)
  upd <- parse_formula_parts(new)
  env <- environment(object$formula)
  response <- replace_every_dot(upd$response, old$response)
  main <- edited_terms(upd$main, old$main, env)
  fe <- if (!upd$has_fe) old$fe else edited_fe(upd$fe, old$fe)
  endo <- old$endo
  inst <- old$inst
  if (!is.null(upd$inst)) {
    if (identical(upd$endo, 0) || identical(upd$endo, 0L)) {
      endo <- inst <- NULL
    } else {
      if (is.null(old$endo) && ("." %in% all.vars(upd$endo) || "." %in% all.vars(upd$inst)))
        stop(paste("'formula.': '.' in the instrumented part stands for the fit's endogenous",
                   "regressors or instruments, and a least-squares fit has none; with fixed",
                   "effects, the instruments come third: . ~ . | . | x ~ z"), call. = FALSE)
      endo <- if (is.null(old$endo)) upd$endo else edited_terms(upd$endo, old$endo, env)
      inst <- if (is.null(old$inst)) upd$inst else edited_terms(upd$inst, old$inst, env)
    }
  }
  rhs <- main
  if (!is.null(fe)) rhs <- call("|", rhs, fe)
  f <- if (is.null(endo)) call("~", response, rhs)
       else call("~", call("~", response, call("|", rhs, endo)), inst)
  f <- eval(f)
  environment(f) <- env
  f
}

# The parts of a formula of least squares or 2SLS as parse_formula() reads
# them, for any formula (an edit may hold '.' and 0 anywhere): response,
# main, fe (has_fe: whether a part after '|' is given), endo and inst.
parse_formula_parts <- function(f) {
  if (length(f) != 3)
    stop("'formula.' must be a formula such as . ~ . + x2 or . ~ . | . + year", call. = FALSE)
  lhs <- f[[2]]
  inst <- endo <- NULL
  if (is.call(lhs) && identical(lhs[[1]], as.name("~"))) {
    if (length(lhs) != 3)
      stop("'formula.' must have a response, as in . ~ . | x ~ z", call. = FALSE)
    inst <- f[[3]]
    bars <- split_bars(lhs[[3]])
    lhs <- lhs[[2]]
    if (length(bars) < 2)
      stop(paste("'formula.' must separate the endogenous regressors with '|', as in",
                 ". ~ . | x ~ z"), call. = FALSE)
    endo <- bars[[length(bars)]]
    bars <- bars[-length(bars)]
  } else {
    bars <- split_bars(f[[3]])
  }
  if (length(bars) > 2) stop("'formula.' has too many parts separated by '|'", call. = FALSE)
  list(response = lhs, main = bars[[1]], has_fe = length(bars) == 2,
       fe = if (length(bars) == 2) bars[[2]], endo = endo, inst = inst)
}

# `e` with every '.' replaced by `with`, as update.formula() edits a
# response (log(.) is the log of the response).
replace_every_dot <- function(e, with) {
  if (identical(e, as.name("."))) return(with)
  if (is.call(e)) for (i in seq_along(e)[-1]) e[[i]] <- replace_every_dot(e[[i]], with)
  e
}

# The terms `new` with '.' standing for `old` (within the formula
# operators, as lm() reads a '.'), simplified as update.formula()
# simplifies them (x + z - x is z). A '.' of the fit's own formula (all the
# other columns of the data) is left for the fit to expand, unsimplified:
# . - x2 must keep its - x2.
edited_terms <- function(new, old, env) {
  e <- replace_dot(new, if (is.symbol(old)) old else call("(", old))
  if ("." %in% all.vars(old)) return(e)
  f <- eval(call("~", e))
  environment(f) <- env
  simplified <- stats::formula(stats::terms.formula(f, simplify = TRUE))
  simplified[[length(simplified)]]
}

# The fixed-effect part `new` with '.' standing for the fit's part `old`
# (none: NULL), as a sum of fixed effects (a - b leaves b out); 0 alone
# removes them. The fixed effects' own syntax (firm^year) is kept as
# written.
edited_fe <- function(new, old) {
  if (identical(new, 0) || identical(new, 0L)) return(NULL)
  terms <- fe_sum_terms(new, if (is.null(old)) list() else fe_sum_terms(old, list()))
  keys <- vapply(terms, deparse1, character(1))
  terms <- terms[!duplicated(keys)]
  if (!length(terms))
    stop("'formula.': the fixed-effect part names no fixed effect; use . ~ . | 0 to remove them",
         call. = FALSE)
  Reduce(function(a, b) call("+", a, b), terms)
}

fe_sum_terms <- function(e, dot) {
  if (identical(e, as.name("."))) return(dot)
  if (is.call(e) && identical(e[[1]], as.name("(")) && length(e) == 2)
    return(fe_sum_terms(e[[2]], dot))
  if (is.call(e) && identical(e[[1]], as.name("+")) && length(e) == 3)
    return(c(fe_sum_terms(e[[2]], dot), fe_sum_terms(e[[3]], dot)))
  if (is.call(e) && identical(e[[1]], as.name("-")) && length(e) == 3) {
    keep <- fe_sum_terms(e[[2]], dot)
    drop <- vapply(fe_sum_terms(e[[3]], dot), deparse1, character(1))
    return(keep[!(vapply(keep, deparse1, character(1)) %in% drop)])
  }
  if (identical(e, 0) || identical(e, 0L)) return(list())
  list(e)
}
