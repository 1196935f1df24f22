# Compiles migrations/<set>/*.sql into sv_db: gen_migrations.cmake writes one source holding every file's bytes.
# The glob re-runs on every build, so a new or removed file regenerates the source.
file(GLOB SV_MIGRATION_FILES CONFIGURE_DEPENDS
     ${CMAKE_SOURCE_DIR}/migrations/quarantine/*.sql
     ${CMAKE_SOURCE_DIR}/migrations/am/*.sql)
set(SV_MIGRATIONS_CPP ${CMAKE_CURRENT_BINARY_DIR}/embedded_migrations.cpp)
add_custom_command(
  OUTPUT ${SV_MIGRATIONS_CPP}
  COMMAND ${CMAKE_COMMAND} -DROOT=${CMAKE_SOURCE_DIR}/migrations -DOUT=${SV_MIGRATIONS_CPP}
          -P ${CMAKE_CURRENT_SOURCE_DIR}/gen_migrations.cmake
  DEPENDS ${SV_MIGRATION_FILES} ${CMAKE_CURRENT_SOURCE_DIR}/gen_migrations.cmake
  COMMENT "Embedding the SQL migrations"
  VERBATIM)
target_sources(sv_db PRIVATE ${SV_MIGRATIONS_CPP})
