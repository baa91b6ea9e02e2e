# The command runner benchmark runs the stand-in backend.
add_dependencies(sys_bench zentrel)
