# Chunked data: the same rows split into data frames or Parquet files.

# 2400 rows in 5 data frames, every firm in several of them, one chunk
# without some levels of region and fe, and two missing x2; `whole` is the
# rows of the chunks bound together.
chunk_data <- function(n = 2400, seed = 131) {
  set.seed(seed)
  d <- data.frame(x1 = rnorm(n), x2 = rnorm(n), region = sample(c("n", "s", "e", "w"), n, TRUE),
                  fe = sample(40, n, TRUE), firm = sample(150, n, TRUE),
                  year = sample(6, n, TRUE), w = runif(n, 0.5, 2))
  d$y <- d$x1 - d$x2 + (d$region == "n") + d$fe / 20 + rnorm(150)[d$firm] + rnorm(n)
  d$x2[c(11, 500)] <- NA
  chunks <- split(d, rep(1:5, length.out = n))           # every firm in several chunks
  chunks[[3]] <- chunks[[3]][chunks[[3]]$region != "w" & chunks[[3]]$fe > 10, ]   # some levels only
  list(chunks = chunks, whole = do.call(rbind, chunks))
}

# chunk_data() with weight 0 on every row of firm 7 (so that one cluster has
# no weight) and on every ninth row, and a level of `fe` that only rows of
# weight 0 have.
zero_weight_chunks <- function(seed) {
  f <- chunk_data(n = 900, seed = seed)
  chunks <- lapply(f$chunks, function(ch) {
    ch$w[ch$firm == 7 | seq_len(nrow(ch)) %% 9 == 0] <- 0
    ch$fe[which(ch$w == 0)[1:2]] <- 99
    ch
  })
  list(chunks = chunks, whole = do.call(rbind, chunks))
}

# 1800 rows written as 4 Parquet files in a new temporary directory, with a
# column that no model uses and two missing x2; `whole` is the same rows in
# memory.
parquet_chunks <- function(seed = 141, n = 1800) {
  set.seed(seed)
  d <- data.frame(x1 = rnorm(n), x2 = rnorm(n), region = sample(c("n", "s", "e"), n, TRUE),
                  fe = sample(30, n, TRUE), firm = sample(120, n, TRUE),
                  year = sample(5, n, TRUE), w = runif(n, 0.5, 2),
                  unused = sprintf("note %d", seq_len(n)))
  d$y <- d$x1 - d$x2 + (d$region == "n") + d$fe / 20 + rnorm(120)[d$firm] + rnorm(n)
  d$x2[c(7, 900)] <- NA
  chunks <- split(d, rep(1:4, length.out = n))            # every firm in several chunks
  dir <- tempfile("parquet")
  dir.create(dir)
  paths <- file.path(dir, sprintf("part-%d.parquet", seq_along(chunks)))
  for (i in seq_along(chunks)) nanoparquet::write_parquet(chunks[[i]], paths[i])
  list(paths = paths, whole = do.call(rbind, chunks), dir = dir)
}

# 1800 rows for 2SLS in 4 data frames: xe endogenous (correlated with the
# firm effect u), z1 and z2 its instruments, two missing x1, and one chunk
# without some levels of fe.
iv_chunk_data <- function(n = 1800, seed = 211) {
  set.seed(seed)
  d <- data.frame(x1 = rnorm(n), z1 = rnorm(n), z2 = rnorm(n),
                  region = sample(c("n", "s", "e"), n, TRUE), fe = sample(30, n, TRUE),
                  firm = sample(120, n, TRUE), year = sample(5, n, TRUE), w = runif(n, 0.5, 2))
  u <- rnorm(120)[d$firm] + rnorm(n)
  d$xe <- d$z1 + 0.5 * d$z2 + 0.5 * u + rnorm(n)
  d$y <- d$x1 + d$xe + (d$region == "n") + d$fe / 10 + u
  d$x1[c(7, n / 2)] <- NA
  chunks <- split(d, rep(1:4, length.out = n))          # every firm in several chunks
  chunks[[2]] <- chunks[[2]][chunks[[2]]$fe > 5, ]       # some levels in fewer chunks
  list(chunks = chunks, whole = do.call(rbind, chunks))
}
