# cmake -DROOT=<migrations dir> -DOUT=<file.cpp> -P gen_migrations.cmake
# Writes the table of embedded migration files (see embedded.h): set, base name and bytes of every
# <ROOT>/<set>/*.sql, sorted by set and name.
set(body "")
set(table "")
set(count 0)
foreach(set_name am quarantine)
  file(GLOB files ${ROOT}/${set_name}/*.sql)
  list(SORT files)
  foreach(f IN LISTS files)
    get_filename_component(name ${f} NAME)
    file(READ ${f} hex HEX)
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," hex "${hex}")
    string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n    "
           hex "${hex}")
    string(APPEND body "const unsigned char kData${count}[] = {\n    ${hex}0x00};\n")
    string(APPEND table "    {\"${set_name}\", \"${name}\", kData${count}, sizeof(kData${count}) - 1},\n")
    math(EXPR count "${count} + 1")
  endforeach()
endforeach()
set(content "// Generated at build time from migrations/ by gen_migrations.cmake; do not edit.
#include \"db/embedded.h\"

namespace sv::db::embedded {

namespace {
${body}}  // namespace

const File kFiles[] = {
${table}    {nullptr, nullptr, nullptr, 0},
};
const std::size_t kFileCount = ${count};

}  // namespace sv::db::embedded
")
file(WRITE ${OUT} "${content}")
