# The scores of a design by cluster (internal): the G x k matrix whose row g
# is s_g' = sum over the rows i of cluster g of e_i x_i', each cluster's rows
# summed in row order, so that the result is the same on any number of
# threads. `design` is the full sparse design (a dgCMatrix) or a dense,
# partialled-out one (n x k); `e` has one entry per row; `codes` are integer
# cluster codes 1..G, or NULL for every row its own cluster (the result is
# then n x k); `G` is the number of clusters, by default the largest code, so
# that a cluster without rows (a code that does not occur) gets a row of 0.
# The columns keep the design's names.
cluster_scores <- function(design, e, codes = NULL, G = NULL) {
  if (is.null(G)) G <- if (is.null(codes)) nrow(design) else max(0L, codes, na.rm = TRUE)
  if (is.matrix(design) && !is.double(design)) storage.mode(design) <- "double"
  S <- .Call(`_tavlo_cluster_scores`, design, e, codes, G)
  colnames(S) <- colnames(design)
  S
}
