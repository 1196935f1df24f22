sv_bench(verdict_driver SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/verdict_driver.cpp
         DEPS activitymonitor apiserver controllers db protocol CLI11::CLI11
         SMOKE_ARGS --self --duration 1 --half 0.5 --concurrency 2 --accounts 2 --senders 2 --scripts 1)
