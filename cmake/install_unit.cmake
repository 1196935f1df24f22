# Run by `cmake --install`: writes packaging/sv-quarantine.service into the unit directory with ExecStart (and the
# documentation path) pointing where this install puts them, so a unit installed under any prefix starts its binary.
# In: SV_UNIT_SOURCE, SV_UNIT_DIR, SV_BIN_DIR, SV_DOC_DIR (each relative to the install prefix or absolute).
foreach(var SV_UNIT_DIR SV_BIN_DIR SV_DOC_DIR)
  if(NOT IS_ABSOLUTE "${${var}}")
    set(${var} "${CMAKE_INSTALL_PREFIX}/${${var}}")
  endif()
endforeach()
file(READ "${SV_UNIT_SOURCE}" unit)
string(REPLACE "/usr/bin/sv-quarantine" "${SV_BIN_DIR}/sv-quarantine" unit "${unit}")
string(REPLACE "/usr/share/doc/sv-quarantine" "${SV_DOC_DIR}" unit "${unit}")
set(target "$ENV{DESTDIR}${SV_UNIT_DIR}/sv-quarantine.service")
message(STATUS "Installing: ${target}")
file(WRITE "${target}" "${unit}")
