# The boot benchmark runs the stand-in backend.
add_dependencies(boot_bench zentrel)
