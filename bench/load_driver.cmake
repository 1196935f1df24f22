sv_bench(load_driver SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/load_driver.cpp DEPS apiserver controllers db protocol CLI11::CLI11
         SMOKE_ARGS --self --duration 1 --half 0.5 --concurrency 2 --size 2048 --accounts 3)
if(SV_TESTS)
  add_test(NAME load_driver_steady_smoke COMMAND load_driver --self --steady 1 --steady-rate 20 --concurrency 2 --size 2048
           --accounts 3)
  set_tests_properties(load_driver_steady_smoke PROPERTIES LABELS bench)
endif()
