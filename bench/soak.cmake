# The mixed load minute by minute (bench/soak.py, a script: by hand or `BENCH_ONLY=soak bash scripts/bench.sh`). The
# smoke run starts the built service, warms its senders and stops it.
if(SV_TESTS)
  add_test(NAME soak_smoke COMMAND ${SV_CHECK_PYTHON3} ${CMAKE_CURRENT_SOURCE_DIR}/soak.py
           --bin $<TARGET_FILE:sv-quarantine> --minutes 0)
  set_tests_properties(soak_smoke PROPERTIES LABELS bench TIMEOUT 120)
endif()
