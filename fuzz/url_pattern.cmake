# The fuzz build has no GUI; url_pattern needs nothing of GTK, so it is
# compiled into the fuzzer directly.
if(TARGET url_pattern_fuzz)
  target_sources(url_pattern_fuzz PRIVATE ${PROJECT_SOURCE_DIR}/framework/url_pattern.cpp)
endif()
