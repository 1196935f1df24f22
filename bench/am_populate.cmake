sv_bench(am_populate SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/am_populate.cpp DEPS models_am db SQLite::SQLite3
         SMOKE_ARGS --rows=200)
