#' tavlo: sandwich covariance pieces from sparse design matrices
#'
#' @keywords internal
"_PACKAGE"
