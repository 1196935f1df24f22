sv_bench(models_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/models_bench.cpp DEPS models SQLite::SQLite3
         SMOKE_ARGS --messages=400)
