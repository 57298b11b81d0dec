make_meat <- function(direct_design, correction_design, correction_vector,
                      direct_vector, correction_map) {
  .Call(`_tavlo_make_meat`, direct_design, correction_design,
        correction_vector, direct_vector, correction_map)
}
