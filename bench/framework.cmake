# The framework benchmark needs the framework (and runs under a display).
if(TARGET framework_bench)
  target_link_libraries(framework_bench PRIVATE zd_framework)
endif()
