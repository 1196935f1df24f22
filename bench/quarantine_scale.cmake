sv_bench(quarantine_scale SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/quarantine_scale.cpp DEPS cleaner models db
         SMOKE_ARGS --messages=3000 --base=1500 --reps=3 --plain-reps=1)
# Searches are written as designated initializers that leave the other fields at their defaults.
target_compile_options(quarantine_scale PRIVATE -Wno-missing-field-initializers)
