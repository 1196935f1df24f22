sv_bench(config_bench SOURCES config_bench.cpp DEPS config SMOKE_ARGS --benchmark_filter=/1000$|Example|Laughs)
target_compile_definitions(config_bench PRIVATE SV_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
