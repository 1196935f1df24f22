sv_bench(upgrade_scale SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/upgrade_scale.cpp DEPS db config log
         SMOKE_ARGS --messages=3000 --so-rows=3000)
