\name{tavlo-package}
\alias{tavlo-package}
\alias{tavlo}
\docType{package}
\title{Sandwich Covariance Pieces from Sparse Design Matrices}
\description{
  \pkg{tavlo} computes the pieces of sandwich covariance estimates (robust and
  cluster-robust standard errors) from sparse design matrices without ever
  making them dense.

  Its three building blocks are \code{\link{make_sandwich}} (the
  bread-meat-bread product \eqn{(X'X)^{-1} M (X'X)^{-1}}),
  \code{\link{make_meat}} (one meat contribution \eqn{s s'} of a score with a
  two-step correction) and \code{\link{make_V}} (the projection matrix
  \eqn{(X_3'X_1)(X_2'X_2)^{-1}} of a two-stage fit).
}
\section{Sparse inputs}{
  Every sparse argument may be a sparse matrix of the \pkg{Matrix} package of
  class \code{"dgCMatrix"}, \code{"dtCMatrix"}, \code{"dsCMatrix"},
  \code{"dgTMatrix"}, \code{"dtTMatrix"}, \code{"dsTMatrix"},
  \code{"dgRMatrix"}, \code{"dtRMatrix"}, \code{"dsRMatrix"},
  \code{"indMatrix"}, \code{"pMatrix"} or \code{"ddiMatrix"} (or a class
  that extends one of them), or a list of class
  \code{"simple_triplet_matrix"} as made by the \pkg{slam} package.
  Other classes fail with \code{"<class> is not supported."}; objects whose
  slots contradict each other fail with an error naming the slot.
}
\section{Errors}{
  Failures of the native code are R errors of class
  \code{c("<C++ exception type>", "C++Error", "error", "condition")}, whose
  call is the call of the function you called.
}
