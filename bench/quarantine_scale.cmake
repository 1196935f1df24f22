sv_bench(quarantine_scale SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/quarantine_scale.cpp DEPS cleaner models db
         SMOKE_ARGS --messages=3000 --base=1500 --reps=3 --plain-reps=1)
