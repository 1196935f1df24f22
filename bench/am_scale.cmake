sv_bench(am_scale SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/am_scale.cpp
         DEPS activitymonitor models_am models_am_aggregator db CLI11::CLI11 SQLite::SQLite3
         SMOKE_ARGS --senders 60 --accounts 10 --domains 20 --fold-rows 3000 --iterations 3 --verdict-seconds 0.3)
