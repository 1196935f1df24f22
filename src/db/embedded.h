#pragma once
// The migration files compiled into the program (the source is generated from migrations/ at build time).
#include <cstddef>

namespace sv::db::embedded {

struct File {
    const char* set;   // "am" or "quarantine"
    const char* name;  // "0001_init.sql"
    const unsigned char* data;
    std::size_t size;
};

// kFileCount entries, sorted by set and name, then one empty entry.
extern const File kFiles[];
extern const std::size_t kFileCount;

}  // namespace sv::db::embedded
