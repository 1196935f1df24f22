sv_bench(wal_backup SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/wal_backup.cpp
         DEPS db config log CLI11::CLI11 SQLite::SQLite3
         SMOKE_ARGS --index-mb 2 --wave-mb 1 --rate 50 --seconds 1 --after 1 --read-ms 100)
