# Motion estimation: search patterns, sub-sample and bi-directional refinement.
lorv_component(lorv_me ENCODER
  SOURCES encoder/me/me.cpp encoder/me/me_search.cpp encoder/me/me_subpel.cpp
  DEPS lorv_dsp_pixel lorv_dsp_mc lorv_base)

# The metric choice the searches are given is the analysis' (lorv_analyse).
lorv_unit_test(me_test
  SOURCES tests/unit/me/search_test.cpp tests/unit/me/refine_test.cpp tests/unit/me/metrics_test.cpp
  DEPS lorv_me lorv_analyse)
