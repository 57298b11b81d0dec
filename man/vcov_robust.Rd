\name{vcov_robust}
\alias{vcov_robust}
\alias{vcov_robust.default}
\alias{vcov_robust.lm}
\alias{vcov_robust.fixest}
\alias{vcov_robust.fixest_multi}
\title{Robust and cluster-robust covariance from a sparse design or a fitted model}
\description{
  Computes the heteroskedasticity-robust (HC0 to HC3) or cluster-robust
  covariance matrix of least-squares or \code{glm} coefficients, with one
  or several clustering dimensions, from a sparse design matrix and its
  residuals, or from a fitted \code{lm} or \code{glm} model or a
  \code{fixest::feols()} fit (OLS, IV or weighted, with its fixed effects
  absorbed exactly, so that HC2, HC3 and the small-sample tests of
  \code{\link{test_coefs}} apply without refitting), or a
  \code{fixest::fepois()} or \code{fixest::feglm()} fit (HC0 and HC1 of
  its working model at its own IRLS weights and working residuals, equal to
  \pkg{fixest}'s covariance for the matched \code{ssc()}; see
  \code{\link{fit_poisson}}). The design is
  never made dense. The result equals \code{sandwich::vcovCL()} on the
  corresponding fit. For designs with very many fixed effects it returns
  the block of chosen coefficients without forming anything dense over the
  others.
}
\usage{
vcov_robust(x, ...)

\method{vcov_robust}{default}(x, residuals, cluster = NULL,
            type = c("HC1", "HC0", "HC2", "HC3"), cadjust = TRUE,
            weights = NULL, parm = NULL, fe = NULL,
            df_fe = c("full", "nonnested", "none"), multi0 = FALSE, fix = FALSE,
            data = NULL, G_df = c("conventional", "min"), ...)

\method{vcov_robust}{lm}(x, cluster = NULL, type = NULL, cadjust = TRUE,
            parm = NULL, multi0 = FALSE, fix = FALSE,
            G_df = c("conventional", "min"), ...)

\method{vcov_robust}{fixest}(x, cluster = NULL,
            type = c("HC1", "HC0", "HC2", "HC3"), cadjust = TRUE,
            df_fe = c("nonnested", "full", "none"), multi0 = FALSE, fix = FALSE,
            G_df = NULL, ...)

\method{vcov_robust}{fixest_multi}(x, ...)
}
\arguments{
  \item{x}{a fitted \code{lm} or \code{glm} model, a fit of
    \code{fixest::feols()}, \code{fepois()} or \code{feglm()}, or the \eqn{n \times k}{n x k}
    design matrix \eqn{X}: a sparse matrix of the \pkg{Matrix} package, a
    \code{"simple_triplet_matrix"}, a dense numeric matrix or a numeric
    data frame.}
  \item{residuals}{the \eqn{n} least-squares residuals
    \eqn{e = y - X\hat\beta}{e = y - X beta} of the model whose design is
    \code{x} (with \code{fe}, of the model with the fixed effects).}
  \item{cluster}{the clusters: \code{NULL} (the default) makes each row its
    own cluster, which gives heteroskedasticity-robust standard errors; a
    vector or factor of length \eqn{n}; a list or data frame of several
    such vectors for multiway clustering; or a one-sided formula such as
    \code{~ firm} or \code{~ firm + year}, evaluated in the model frame of a
    fitted model or in \code{data}; a term \code{firm^year} is one
    clustering by the combinations of the two (\pkg{fixest}'s combined
    clusters), so \code{~ firm^year} has the firm-year cells as clusters.
    Column names (a character vector shorter than the rows) are read as
    the formula of those columns; a name that is not a column, or a
    covariance type given here (\code{"HC0"}, \pkg{fixest}'s
    \code{"hetero"}), is an error that says so. For a \pkg{fixest} fit, a formula or
    column names are evaluated in the fit's data
    (\code{fixest::fixest_data()}), and vectors may have one entry per row
    of the fit or per row of the original data; either way the rows the
    fit removed are left out (see \emph{fixest fits}).}
  \item{type}{\code{"HC0"} to \code{"HC3"}, as \code{sandwich::vcovCL()}
    defines them (see Details). The default is \code{"HC1"} for least
    squares and \code{"HC0"} for \code{glm} fits (the \code{lm} method,
    which also serves \code{glm} fits, takes \code{NULL} for the fit's
    default).}
  \item{cadjust}{logical: multiply each clustering's term by
    \eqn{G/(G-1)}?}
  \item{weights}{the prior weights of a weighted least-squares fit (as
    given to \code{lm(weights = )}), or \code{NULL}.}
  \item{parm}{the coefficients whose covariance is wanted: names or indices
    of the columns of \code{X}, as \code{confint()} takes them. The other
    columns are nuisance parameters (see \emph{Many fixed effects}).
    \code{NULL} returns all columns of \code{X}.}
  \item{fe}{fixed effects given as factors rather than as dummy columns: a
    data frame or list of factors (or vectors) of length \eqn{n}, for
    instance \code{data.frame(firm, year)}. Their dummies are built
    sparsely and are always nuisance columns.}
  \item{df_fe}{how the fixed effects count in HC1's \eqn{k}:
    \code{"full"} (all of them), \code{"nonnested"} (without those nested
    in a cluster, as \pkg{fixest} counts) or \code{"none"} (none of them:
    the regressors alone); see \emph{Many fixed effects}. The default is
    \code{"full"} for a design with \code{fe} (\pkg{sandwich} on the
    \code{lm} fit with dummies) and \code{"nonnested"} for a \pkg{fixest}
    fit (\pkg{fixest}'s default). The \code{lm} method has no fixed effects
    to count and refuses \code{df_fe}.}
  \item{G_df}{the \eqn{G} of each clustering term's \eqn{G/(G-1)} with
    several clustering dimensions: \code{"conventional"} (each term its
    own, as \pkg{sandwich}) or \code{"min"} (the smallest \eqn{G} of the
    single dimensions for every term, \pkg{fixest}'s \code{G.df = "min"});
    see \emph{Multiway clustering}. The default is \code{"conventional"}
    for designs and \code{lm} fits; for a \pkg{fixest} fit \code{NULL}
    means \code{"min"} when it has fixed effects (\pkg{fixest}'s default)
    and \code{"conventional"} otherwise.}
  \item{multi0}{logical: with several clustering dimensions, use HC0-type
    (each row its own cluster) for the term of their intersection, as
    \code{sandwich::vcovCL(multi0 = TRUE)} does.}
  \item{fix}{logical: set negative eigenvalues of the result to zero, as
    \code{sandwich::vcovCL(fix = TRUE)} does (multiway clustering can give
    a matrix that is not positive semi-definite; see \emph{Multiway
    clustering}).}
  \item{data}{a data frame in which a formula \code{cluster} is evaluated,
    for the design-matrix form.}
  \item{\dots}{not used: an argument that a method does not take is an
    error that names it (a misspelt option is never dropped).}
}
\details{
  \strong{The estimator.} With the (square-root weighted) design
  \eqn{X}, its residuals \eqn{e} and the cluster scores
  \eqn{s_g = X_g' e_g} (the rows of cluster \eqn{g}),
  \deqn{V = c \, (X'X)^{-1} \Big[\sum_g s_g s_g'\Big] (X'X)^{-1},}{V = c (X'X)^-1 [sum_g s_g s_g'] (X'X)^-1,}
  where \eqn{c = G/(G-1)} when \code{cadjust} is \code{TRUE} (\eqn{G} being
  the number of clusters present), times \eqn{(n-1)/(n-k)} for
  \code{type = "HC1"} (White 1980; MacKinnon and White 1985). These are the
  conventions of \code{sandwich::vcovCL()} (Zeileis 2004, 2006; Zeileis,
  \enc{Köll}{Koell} and Graham 2020): without clusters and with the
  defaults the factor is \eqn{n/(n-k)}, the usual HC1. Without clusters,
  \code{type = "HC0"} with \code{cadjust = TRUE} carries vcovCL's
  \eqn{n/(n-1)}; \code{cadjust = FALSE} gives \code{sandwich::vcovHC()}'s
  HC0. Unused levels of a factor \code{cluster} are not counted
  (\pkg{sandwich} counts them).

  \strong{HC2 and HC3.} Each cluster's residuals are replaced by
  \eqn{(I - H_{gg})^{-1/2} e_g} (HC2, the Bell-McCaffrey adjustment) or
  \eqn{(I - H_{gg})^{-1} e_g} (HC3, the jackknife-like one), where
  \eqn{H_{gg} = X_g (X'X)^{-1} X_g'} is the cluster's block of the hat
  matrix, and the result is scaled by \eqn{(G-1)/G}, as
  \code{sandwich::vcovCL()} does (Bell and McCaffrey 2002). Without
  clusters this is the usual leverage adjustment with
  \eqn{h_{ii} = x_i'(X'X)^{-1}x_i}, computed from the sparse rows; no
  \eqn{n \times n}{n x n} matrix is formed. \eqn{H_{gg}} has rank at most
  \eqn{p_g}, the number of columns that are non-zero within the cluster, so
  the adjustment is computed through a matrix of order
  \eqn{\min(n_g, p_g)}{min(n_g, p_g)}: for \eqn{n_g \le p_g}{n_g <= p_g}
  the \eqn{n_g \times n_g}{n_g x n_g} block itself is decomposed;
  otherwise, with \eqn{A = X_g} restricted to those \eqn{p_g} columns and
  the Cholesky factor \eqn{B_{gg} = LL'} of the matching block of
  \eqn{(X'X)^{-1}}, the eigen decomposition \eqn{L'A'AL = U M U'} gives
  \eqn{f(I - H_{gg})\,y = y + ALU\, \mathrm{diag}\{(f(1-\mu) - 1)/\mu\}\, U'L'A'y}{f(I - H_gg) y = y + A L U diag((f(1 - mu) - 1) / mu) U'L'A' y}.
  A direction of \eqn{I - H_{gg}} with eigenvalue (numerically) zero
  belongs to rows that are fitted exactly (a cluster whose fixed effect is
  nested in it, a row with leverage 1); the residuals have no component
  along it, and it gets the Moore-Penrose pseudo-inverse's zero, as
  \pkg{clubSandwich}'s CR2 does (Pustejovsky and Tipton 2018), where
  \pkg{sandwich} returns \code{NaN} (HC2) or fails (HC3).

  \strong{HC2 and HC3 with weights.} A weighted least-squares fit is least
  squares on the rows multiplied by \eqn{\sqrt{w}}{sqrt(w)}, and HC2 and
  HC3 are those of that model: with \eqn{\tilde X = W^{1/2} X}{X~ = W^(1/2) X}
  and \eqn{\tilde e = W^{1/2} e}{e~ = W^(1/2) e},
  \eqn{\tilde H_{gg} = \tilde X_g (\tilde X'\tilde X)^{-1} \tilde X_g'}{H~_gg = X~_g (X~'X~)^-1 X~_g'}
  and the cluster scores are
  \eqn{\tilde X_g' (I - \tilde H_{gg})^{-p} \tilde e_g}{X~_g' (I - H~_gg)^-p e~_g}
  (\eqn{p = 1/2} for HC2, 1 for HC3, with the pseudo-inverse above for
  singular blocks). On that model clustered HC3 is exactly the
  leave-one-cluster-out jackknife
  \eqn{\sum_g (\hat\beta_{(g)} - \hat\beta)(\hat\beta_{(g)} - \hat\beta)'}{sum_g (b_(g) - b)(b_(g) - b)'}
  of the weighted fit times \eqn{(G-1)/G} with \code{cadjust = FALSE}, and
  the jackknife itself with \code{cadjust = TRUE}. With
  \code{cadjust = TRUE}, \code{type = "HC3"} equals
  \code{clubSandwich::vcovCR(type = "CR3")} on the weighted fit, and
  \code{type = "HC2"} equals its \code{"CR2"} (with its defaults) on the
  unweighted \code{lm()} fit of the scaled rows; on the weighted fit its CR2
  takes another square root of the adjustment and differs. \pkg{sandwich} applies the
  adjustment to the weighted residuals \eqn{w e} through the unweighted
  rows, which gives the scores
  \eqn{\tilde X_g' W_g^{-1} (I - \tilde H_{gg})^{-p} W_g \tilde e_g}{X~_g' W_g^-1 (I - H~_gg)^-p W_g e~_g}:
  with weights that vary within a cluster its weighted clustered HC2 and
  HC3 differ from these (by a few per cent in typical data) and its HC3 is
  not the jackknife. \code{sandwich::vcovCL()} with the same \code{type} and
  \code{cadjust} on \code{lm()} of the scaled response on the scaled design,
  without weights, gives the values here. Without clusters, and with
  weights that are constant within each cluster, the two forms agree.

  \strong{HC2 and HC3 with nuisance columns.} With \code{fe} or
  \code{parm} (and in \code{\link{fit_ols}} with absorbed fixed effects)
  the result is the block of the full design \eqn{X = [X_c, D]}'s HC2 or
  HC3, as \code{sandwich::vcovCL()} gives it on the \code{lm} fit with the
  dummies, without forming \eqn{D} densely or any \eqn{n \times n}{n x n}
  matrix. The hat matrix splits as
  \eqn{H = H_D + \tilde X S^{-1} \tilde X'}{H = H_D + Xt S^-1 Xt'} with
  \eqn{\tilde X = M_D X_c}{Xt = M_D X_c} the partialled-out design and
  \eqn{S = \tilde X'\tilde X}{S = Xt'Xt}, and the scores are
  \eqn{\tilde X_g' e^*_g}{Xt_g' e*_g}. \eqn{H_D} enters through a sparse
  \eqn{Z} with \eqn{H_D = ZZ'} built from the sparse Cholesky factor of the
  fixed effects' cross-product, so that a cluster's \eqn{H_{gg} = U_g U_g'}
  involves \eqn{U_g} with as many columns as the levels its rows reach plus
  \eqn{k}; the adjustment is computed through the smaller of
  \eqn{n_g} and that number, as above. A fixed effect whose levels each lie
  within one cluster (firm effects with firm or state clusters) spans
  directions in which \eqn{I - H_{gg}} is zero; they get the
  pseudo-inverse's zero, the residuals and \eqn{\tilde X}{Xt} have no
  component along them, and such a factor drops out of the computation (the
  others are partialled for it), which makes those clusters cheap. With
  weights, HC2 and HC3 with nuisance columns are those of the transformed
  model (rows scaled by \eqn{\sqrt{w}}{sqrt(w)}:
  \eqn{(I - \tilde H_{gg})^{-p} \tilde e_g}{(I - Ht_gg)^-p et_g}), the
  convention of \pkg{clubSandwich}'s and \pkg{estimatr}'s CR2 and of the
  leave-one-cluster-out jackknife; it equals \code{sandwich::vcovCL()} on
  the \code{lm} fit of \eqn{\sqrt{w} y}{sqrt(w) y} on
  \eqn{\sqrt{w} X}{sqrt(w) X}.

  \strong{Multiway clustering.} With \eqn{D} clustering dimensions the
  covariance is the Cameron-Gelbach-Miller (2011) sum over all
  \eqn{2^D - 1} intersections of the dimensions, with sign
  \eqn{(-1)^{|S|+1}} and each term's own \eqn{G/(G-1)}, as in
  \pkg{sandwich}; \code{multi0} and \code{fix} are sandwich's options. With
  a single dimension, \code{multi0 = TRUE} drops that dimension's
  \eqn{G/(G-1)}, as \pkg{sandwich} does.

  \strong{Negative variances and \code{fix}.} A sum with signs need not be
  positive semi-definite, and a multiway covariance that is not gives a
  warning (a negative variance always; otherwise an eigenvalue below
  \eqn{-\sqrt{\epsilon}}{-sqrt(eps)} times the largest, checked for up to
  500 coefficients). It happens most with a regressor that is constant
  within the clusters of one dimension, such as year dummies with
  \code{cluster = ~ firm + year}: with HC2 and HC3, \eqn{I - H_{gg}} is
  singular along such a regressor within each year, the pseudo-inverse
  gives that direction no adjustment (its Moore-Penrose zero, see
  \emph{HC2 and HC3}), and the year term carries almost nothing for the
  dummies while the intersection's term, subtracted, does. Clustering by a
  dimension says nothing about coefficients that are constant within its
  clusters; leave the dimension out, or absorb it. \code{fix = TRUE}
  replaces \eqn{V = U \Lambda U'} by \eqn{U \max(\Lambda, 0) U'}, the
  nearest positive semi-definite matrix (its negative eigenvalues set to
  zero), as \code{sandwich::vcovCL(fix = TRUE)} and \pkg{fixest}'s
  \code{vcov_fix} do: the variances are then defined, but those of the
  coefficients along the clipped directions are not estimated, only
  bounded below by zero.

  \strong{Weights.} With prior weights \eqn{w}, \eqn{X} and \eqn{e} are
  multiplied row by row by \eqn{\sqrt{w}}{sqrt(w)}, which is what
  \code{lm(weights = w)} and \pkg{sandwich} do (HC2 and HC3 with clusters:
  see above). Rows with weight zero carry
  no information and are dropped, as \code{lm()} leaves them out of its
  residual degrees of freedom (\pkg{sandwich} counts them in \eqn{n}, which
  scales its HC0 answer by the square of the share of non-zero weights:
  0.2916 for 27 non-zero weights of 50; its HC1 and cluster adjustments
  count them as well).

  \strong{Fitted models.} For an \code{lm} or \code{glm} fit the design is
  rebuilt sparse from the fit's terms and model frame
  (\code{Matrix::sparse.model.matrix()}, never the dense model matrix), and
  aliased coefficients are left out as \pkg{sandwich} leaves them out. For a
  \code{glm} the working residuals and working weights are used: the
  dispersion scales \pkg{sandwich}'s \code{estfun()} and \code{bread()}
  inversely and cancels. A cluster vector given for all rows of the data is
  matched to the rows the fit kept when the fit dropped rows with missing
  values.

  \strong{Many fixed effects.} With \code{parm} or \code{fe}, the design is
  \eqn{X = [X_c, D]}, \eqn{X_c} the chosen columns and \eqn{D} the nuisance
  columns (the other columns of \code{x} and the dummies of \code{fe}).
  The rows of \eqn{(X'X)^{-1}} that belong to \eqn{X_c} are
  \eqn{S^{-1}[I, -X_c'D(D'D)^{-1}]}, with the Schur complement
  \eqn{S = X_c'X_c - X_c'D(D'D)^{-1}D'X_c}, so the block of the covariance
  is \eqn{S^{-1} [\sum_g r_g r_g'] S^{-1}} with \eqn{r_g = \ddot X_g' e_g}
  and \eqn{\ddot X = X_c - D (D'D)^{-1} D'X_c}{Xdd = X_c - D (D'D)^-1 D'X_c},
  \eqn{S = \ddot X'\ddot X}{S = Xdd'Xdd}. \eqn{D'D} is sparse and is
  factorised once by CHOLMOD, the sparse Cholesky factorisation of the
  \pkg{Matrix} package; the answer is exact, not iterated, and equals the
  same block of the full-design covariance. The memory is that of the
  sparse data plus the dense \eqn{n \times |parm|}{n x |parm|} matrix
  \eqn{\ddot X}{Xdd}. The fixed effects of \code{fe} get one dummy per
  level present; the first level of each factor is dropped when \code{x}
  has an intercept column, and otherwise the first factor keeps all its
  levels and each later factor drops its first, as
  \code{model.matrix(~ 0 + f1 + f2)} does. When two fixed effects split
  the rows into several groups that no row connects, each later factor
  drops the first of its levels in every group, so that the dummies keep
  as many columns as their rank (and HC1 counts that rank, as
  \pkg{fixest}'s \code{ssc(K.exact = TRUE)} does). Linearly dependent
  nuisance columns (a dummy for every level beside an intercept, or three
  or more fixed effects of which one is nested in another) and empty ones
  are errors, and so is a chosen column that the nuisance columns and the
  chosen columns before it absorb (less than \eqn{10^{-12}}{1e-12} of its
  sum of squares left once they are partialled out): the error names it.
  HC2 and HC3 with \code{parm} or \code{fe} are exactly those of the
  full design: see \sQuote{HC2 and HC3 with nuisance columns} above.

  HC1's \eqn{k} counts every column of the full design by default
  (\code{df_fe = "full"}): the rank of \eqn{[X_c, D]}, which is what
  \pkg{sandwich} gives on the \code{lm} fit with the dummies and what
  \pkg{fixest} gives with \code{ssc(K.fixef = "full")}.
  \code{df_fe = "nonnested"} is the convention of packages that absorb the
  fixed effects (\pkg{fixest}'s default \code{K.fixef = "nonnested"},
  formerly \code{fixef.K = "nested"}): a fixed effect whose every level
  lies within one cluster of some clustering dimension counts once instead
  of once per level, since its coefficients are not identified separately
  from the cluster effects that the clustered covariance allows.
  \code{df_fe = "none"} counts no fixed effect at all, only the columns of
  \code{x} (\pkg{fixest}'s \code{K.fixef = "none"}, the choice of
  \pkg{plm} and of Stata's \code{xtreg, fe}).

  \strong{fixest fits.} For a fit of \code{fixest::feols()} the regressors
  are those of \code{model.matrix()} on the fit (without the variables
  that \pkg{fixest} removed as collinear), the fixed effects are the fit's
  level ids (\code{fixef_id}), absorbed as above without any dense object
  over them, and the residuals and weights are the fit's; the sample is
  the fit's estimation sample, without the rows \pkg{fixest} removed
  (missing values, singletons and perfectly fitted fixed effects,
  \code{subset}): see \code{fixest::obs()}. An IV fit (second stage) is
  a 2SLS model (see \code{\link{vcov_2sls}}; HC2 and HC3 are not
  available for it), a first stage a least-squares one. The result has the
  names and order of \code{coef(x)}, so that it serves as
  \code{summary(x, vcov = function(x) vcov_robust(x, cluster = ~ firm, type = "HC2"))}
  and in \code{fixest::etable(..., vcov = )}. A \code{fepois()} or
  \code{feglm()} fit is the working model of its IRLS (its
  \code{irls_weights} and \code{working_residuals}; HC2 and HC3 are not
  available for it). Other non-linear fits (\code{femlm()},
  \code{fenegbin()}, ...), varying slopes such as \code{x[firm]} and
  multiple estimations (\code{"fixest_multi"}) are errors that say so.

  The small-sample settings of \code{fixest::ssc()} map to the arguments
  here: \code{K.adj = TRUE} is \code{type = "HC1"} (its
  \eqn{(n-1)/(n-k)}) and \code{K.adj = FALSE} is \code{type = "HC0"};
  \code{G.adj} is \code{cadjust}; \code{K.fixef} is \code{df_fe}
  (\code{"full"}, \code{"nonnested"}, \code{"none"}; with fixed effects
  in several unconnected groups, \code{"full"} counts the rank, as
  \code{K.exact = TRUE}, and \code{"nonnested"} and \code{"none"} count
  as \pkg{fixest} does with or without \code{K.exact}: the regressors,
  one for the constant and the levels less one of every factor not nested
  in a cluster dimension, whatever the groups); \code{G.df} is
  \code{G_df}. The defaults of the \pkg{fixest} method are
  \pkg{fixest}'s default \code{ssc()} (\code{df_fe = "nonnested"}, and
  \code{G_df = "min"} with fixed effects), so that the result equals
  \code{vcov(x, cluster = )} for the same clusters when that covariance is
  positive semi-definite; the design and \code{lm} methods keep
  \pkg{sandwich}'s counting on the \code{lm} fit with dummies
  (\code{df_fe = "full"}, \code{G_df = "conventional"}). \pkg{fixest} also repairs a covariance that is not
  positive definite unless \code{vcov_fix = FALSE}; here only
  \code{fix = TRUE} does. Without \code{cluster} the result is
  heteroskedasticity-robust, whatever clusters the fit used (its
  \code{vcov = "hetero"} with the same settings).

  \strong{Singular designs.} \eqn{X'X} is refused when the reciprocal
  condition number (1-norm, LAPACK's estimate from a Cholesky
  factorisation) of its equilibrated form \eqn{D^{-1/2} X'X D^{-1/2}},
  \eqn{D = \mathrm{diag}(X'X)}{D = diag(X'X)} (the design with every column
  scaled to unit length), is below \eqn{10^{-12}}: the test does not
  depend on the units of the columns, and below that limit the covariance
  could not be computed from \eqn{X'X} to more than a few digits. The
  error names the column whose Cholesky pivot is smallest, the one
  closest to a combination of the columns before it.

  \strong{Memory.} The design is copied once into the native code (16
  bytes per stored entry) and once more by rows; the dense results are
  \eqn{k \times k}{k x k}. When such a result would exceed
  \code{getOption("tavlo.max_dense_bytes")} (2 GB by default), the call
  fails at once with a message that suggests \code{parm}.

  \strong{Tests and degrees of freedom.} With clustered standard errors,
  use a \eqn{t} distribution with \eqn{G - 1} degrees of freedom for tests
  and intervals of a single coefficient (with several clustering
  dimensions, the smallest \eqn{G} minus one), as Stata and \pkg{fixest}
  do; with few clusters this matters more than the choice of \code{type}
  (Cameron and Miller 2015). \code{lmtest::coeftest(fit, vcov. = V, df = G - 1)}
  does this (see the examples).
}
\value{The covariance matrix of the coefficients (all of them, or those of
  \code{parm}, or the columns of \code{x} when \code{fe} is given), with
  their names as dimnames.}
\section{clubSandwich's type names}{
  Every \code{type} argument (\code{vcov_robust()}, \code{\link{fit_ols}},
  \code{vcov()} of a fit, \code{\link{test_coefs}},
  \code{\link{test_wald}}) also takes \pkg{clubSandwich}'s names of the
  clustered types, with \pkg{clubSandwich}'s meaning, so that
  \code{type = "CR2"} gives \code{clubSandwich::vcovCR(type = "CR2")}:
  \tabular{lll}{
    name \tab is \tab factors \cr
    \code{"CR0"} \tab \code{type = "HC0", cadjust = FALSE} \tab none \cr
    \code{"CR1"} \tab \code{type = "HC0", cadjust = TRUE} \tab \eqn{G/(G - 1)} \cr
    \code{"CR1S"} \tab \code{type = "HC1", cadjust = TRUE} \tab \eqn{G/(G - 1) \cdot (n - 1)/(n - k)}{G/(G - 1) (n - 1)/(n - k)} \cr
    \code{"CR2"} \tab \code{type = "HC2", cadjust = TRUE} \tab \eqn{(I - H_{gg})^{-1/2}}{(I - H_gg)^-1/2} \cr
    \code{"CR3"} \tab \code{type = "HC3", cadjust = TRUE} \tab \eqn{(I - H_{gg})^{-1}}{(I - H_gg)^-1}
  }
  A name fixes \code{cadjust}: \code{cadjust = FALSE} with any of them but
  \code{"CR0"} is an error. The fit stores the type of the table
  (\code{"CR1"} is kept as \code{"HC0"} with \code{cadjust = TRUE}).
  \pkg{clubSandwich}'s \eqn{k} in CR1S counts every column of the
  \code{lm} fit with dummies, which is \code{df_fe = "full"} here.
}
\section{Errors}{
  Residuals, clusters or weights whose length does not match the rows,
  NA, NaN or infinite values in the design, residuals or weights (the
  message names the argument and the kind of value), negative weights, NA
  cluster ids (an NA factor level counts as missing), a single cluster
  with \code{cadjust = TRUE}, HC1 with no more rows than coefficients, an
  unknown \code{type}, and non-numeric designs are errors. A singular or
  badly conditioned \eqn{X'X} fails with a message that begins
  \code{"inv(): matrix is singular"}.
}
\references{
Bell RM, McCaffrey DF (2002). Bias reduction in standard errors for linear
regression with multi-stage samples. \emph{Survey Methodology}, 28(2),
169--181.

Cameron AC, Gelbach JB, Miller DL (2011). Robust inference with multiway
clustering. \emph{Journal of Business & Economic Statistics}, 29(2),
238--249.

Cameron AC, Miller DL (2015). A practitioner's guide to cluster-robust
inference. \emph{Journal of Human Resources}, 50(2), 317--372.

MacKinnon JG, White H (1985). Some heteroskedasticity-consistent covariance
matrix estimators with improved finite sample properties. \emph{Journal of
Econometrics}, 29(3), 305--325.

Pustejovsky JE, Tipton E (2018). Small-sample methods for cluster-robust
variance estimation and hypothesis testing in fixed effects models.
\emph{Journal of Business & Economic Statistics}, 36(4), 672--683.

White H (1980). A heteroskedasticity-consistent covariance matrix estimator
and a direct test for heteroskedasticity. \emph{Econometrica}, 48(4),
817--838.

Zeileis A (2004). Econometric computing with HC and HAC covariance matrix
estimators. \emph{Journal of Statistical Software}, 11(10), 1--17.

Zeileis A (2006). Object-oriented computation of sandwich estimators.
\emph{Journal of Statistical Software}, 16(9), 1--16.

Zeileis A, \enc{Köll}{Koell} S, Graham N (2020). Various versatile variances: an
object-oriented implementation of clustered covariances in R. \emph{Journal
of Statistical Software}, 95(1), 1--36.
}
\seealso{\code{\link{vcov_2sls}}, \code{\link{vcov_twostep}},
  \code{\link{make_sandwich}}; \code{demo("petersen", package = "tavlo")}
  compares with \pkg{sandwich} on the Petersen data.}
\examples{
set.seed(4)
n <- 2000
d <- data.frame(x = rnorm(n), firm = sample(200, n, replace = TRUE),
                year = sample(10, n, replace = TRUE))
d$y <- 1 + 0.5 * d$x + rnorm(200)[d$firm] + rnorm(10)[d$year] + rnorm(n)

# a fitted model, clustered by firm (HC1, as sandwich::vcovCL)
fit <- lm(y ~ x + factor(year), data = d)
V <- vcov_robust(fit, cluster = ~ firm)
sqrt(diag(V))[1:2]

# t tests with G - 1 = 199 degrees of freedom
if (requireNamespace("lmtest", quietly = TRUE))
  lmtest::coeftest(fit, vcov. = V, df = 199)[1:2, ]

# two-way clustering, HC2 (a model without year dummies)
vcov_robust(lm(y ~ x, data = d), cluster = ~ firm + year, type = "HC2")

# with the year dummies as regressors, clustering by year too gives
# negative variances for them (a warning says so, see Details): fix = TRUE
# clips the negative eigenvalues at zero
V2 <- suppressWarnings(vcov_robust(fit, cluster = ~ firm + year, type = "HC2"))
diag(V2)[1:3]
diag(vcov_robust(fit, cluster = ~ firm + year, type = "HC2", fix = TRUE))[1:3]

# fixest's combined clusters: one clustering by the firm-year cells
vcov_robust(fit, cluster = ~ firm^year)[1:2, 1:2]

# the sparse design and residuals directly, with 200 firm fixed effects
# given as a factor: only the block of x is formed
library(Matrix)
X <- sparse.model.matrix(~ x + factor(year), d)
fit_fe <- lm(y ~ x + factor(year) + factor(firm), data = d)
# every fixed effect counted in HC1's k, as sandwich counts the dummies
V_x <- vcov_robust(X, residuals(fit_fe), cluster = d$firm, fe = d["firm"], parm = "x",
                   df_fe = "full")
V_x

if (requireNamespace("sandwich", quietly = TRUE))
  all.equal(V_x[1, 1], sandwich::vcovCL(fit_fe, cluster = ~ firm)["x", "x"])

# a fixest fit: CR2 as its covariance, without refitting
if (requireNamespace("fixest", quietly = TRUE)) {
  est <- fixest::feols(y ~ x | firm + year, d, nthreads = 1)
  print(summary(est, vcov = function(x) vcov_robust(x, cluster = ~ firm, type = "HC2")))
  # the defaults are fixest's ssc(): fixest's default two-way covariance
  V_fx <- vcov_robust(est, cluster = ~ firm + year)
  print(V_fx)
  print(all.equal(c(V_fx), c(vcov(est, cluster = ~ firm + year))))
  # sandwich's counting on the lm fit with dummies
  vcov_robust(est, cluster = ~ firm + year, df_fe = "full", G_df = "conventional")
}
}
