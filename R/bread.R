# The bread: (X'X)^-1, refused when X'X is singular or so badly conditioned
# that its inverse would be noise.
#
# The test is scale invariant: it takes the reciprocal condition number (in
# the 1-norm) of the equilibrated matrix D^-1/2 X'X D^-1/2, D = diag(X'X),
# which is X'X of the design with every column scaled to unit length. A
# regressor measured in dollars rather than millions of dollars therefore
# passes or fails exactly as the rescaled one does. Below `rcond_tol` the
# covariance could not be computed from X'X to more than a few digits.
rcond_tol <- 1e-12

# G^-1 for a dense symmetric G (k x k), or an error naming the column that
# is closest to a combination of the others.
bread_inverse <- function(G, what, names = NULL) {
  b <- .Call(`_tavlo_bread`, G, rcond_tol)
  if (is.null(b$value)) singular_error(b, what, names, diag(G))
  b$value
}

# The error for a bread that failed the test; `info` holds rcond and the
# column (1-based, 0 when none is singled out).
singular_error <- function(info, what, names, diagonal) {
  j <- info$column
  label <- if (j > 0 && !is.null(names) && nzchar(names[j])) sprintf("\"%s\"", names[j])
           else sprintf("%d", j)
  detail <- if (j == 0) ""
            else if (!(diagonal[j] > 0)) sprintf("; column %s is empty", label)
            else sprintf("; column %s is (nearly) a combination of the columns before it", label)
  stop(sprintf(paste("inv(): matrix is singular: %s has reciprocal condition number %.3g",
                     "(its columns scaled to unit length; the limit is %g): the columns are",
                     "linearly dependent%s"),
               what, info$rcond, rcond_tol, detail), call. = FALSE)
}
