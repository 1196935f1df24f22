// Row: the readers of a column and the texts of their conversion failures.
#include <sqlite3.h>

#include <charconv>
#include <cmath>
#include <string_view>

#include "base/strings.h"
#include "db/sql.h"

namespace sv::db {

// Turns the columns of a SQLite statement's current row into C++ values, switching on the storage
// class of the value itself, not on the column's declared type. A reader that cannot convert
// returns 0, false or an empty string and records why through Fail, so its result counts only once
// Err has been checked. The optional readers test for NULL first and then hand over to the plain
// ones.
int Row::ColumnCount() const { return sqlite3_column_count(stmt_); }

std::string Row::ColumnName(int i) const {
    const char* n = sqlite3_column_name(stmt_, i);
    // SQLite gives a null name when it runs out of memory, and a std::string must not be built
    // from null.
    return n ? n : "";
}

bool Row::IsNull(int i) const { return sqlite3_column_type(stmt_, i) == SQLITE_NULL; }

// Keeps the first failure only, so after several reads Err names the column that went wrong first.
void Row::Fail(int i, const std::string& why) const {
    if (err_) return;
    err_ = base::Errorf("sql: Scan error on column index {}, name {}: {}", i, base::Quote(ColumnName(i)), why);
}

base::Status Row::Err() const {
    if (err_) return base::Fail(*err_);
    return base::Ok();
}

namespace {

std::string columnText(sqlite3_stmt* s, int i) {
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s, i));
    // Asked after sqlite3_column_text, which may convert the value, so that the length is that of
    // the converted text. Passing the length keeps bytes after an embedded NUL.
    const int n = sqlite3_column_bytes(s, i);
    return p ? std::string(p, static_cast<size_t>(n)) : std::string();
}

std::string floatText(double d) { return fmt::format("{}", d); }

}  // namespace

int64_t Row::Int64(int i) const {
    switch (sqlite3_column_type(stmt_, i)) {
        case SQLITE_INTEGER:
            return sqlite3_column_int64(stmt_, i);
        case SQLITE_FLOAT: {
            const double d = sqlite3_column_double(stmt_, i);
            // Takes whole numbers only: 3.0 gives 3, 3.5 fails. The bound lies just under 2^63
            // (about 9.223e18), so the cast cannot overflow; infinities and NaN fail here too.
            if (std::trunc(d) == d && std::fabs(d) < 9.2e18) return static_cast<int64_t>(d);
            Fail(i, fmt::format("converting driver.Value type float64 ({}) to a int64: invalid syntax",
                                base::Quote(floatText(d))));
            return 0;
        }
        case SQLITE_NULL:
            Fail(i, "converting NULL to int64 is unsupported");
            return 0;
        default: {
            const std::string t = columnText(stmt_, i);
            std::string_view v = t;
            // std::from_chars takes a leading minus but no plus, so "+42" is parsed as "42".
            if (!v.empty() && v[0] == '+') v.remove_prefix(1);
            int64_t out = 0;
            auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
            // The whole text must be used up: "12x" stops at the x and fails as invalid syntax,
            // while "9223372036854775808" (2^63) is out of range.
            if (ec == std::errc{} && end == v.data() + v.size() && !v.empty()) return out;
            Fail(i, fmt::format("converting driver.Value type string ({}) to a int64: {}", base::Quote(t),
                                ec == std::errc::result_out_of_range ? "value out of range" : "invalid syntax"));
            return 0;
        }
    }
}

double Row::Float64(int i) const {
    switch (sqlite3_column_type(stmt_, i)) {
        case SQLITE_INTEGER:
            // Integers beyond 2^53 may be rounded, as a double cannot hold them all.
            return static_cast<double>(sqlite3_column_int64(stmt_, i));
        case SQLITE_FLOAT:
            return sqlite3_column_double(stmt_, i);
        case SQLITE_NULL:
            Fail(i, "converting NULL to float64 is unsupported");
            return 0;
        default: {
            const std::string t = columnText(stmt_, i);
            double out = 0;
            auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), out);
            if (ec == std::errc{} && end == t.data() + t.size() && !t.empty()) return out;
            Fail(i,
                 fmt::format("converting driver.Value type string ({}) to a float64: invalid syntax", base::Quote(t)));
            return 0;
        }
    }
}

std::string Row::Text(int i) const {
    switch (sqlite3_column_type(stmt_, i)) {
        case SQLITE_INTEGER:
            return std::to_string(sqlite3_column_int64(stmt_, i));
        case SQLITE_FLOAT:
            return floatText(sqlite3_column_double(stmt_, i));
        case SQLITE_NULL:
            Fail(i, "converting NULL to string is unsupported");
            return {};
        default:
            return columnText(stmt_, i);
    }
}

std::string Row::Bytes(int i) const {
    if (sqlite3_column_type(stmt_, i) == SQLITE_BLOB) {
        const void* p = sqlite3_column_blob(stmt_, i);
        const int n = sqlite3_column_bytes(stmt_, i);
        // SQLite returns a null pointer for a blob of length zero, which becomes an empty string
        // and no error.
        return p ? std::string(static_cast<const char*>(p), static_cast<size_t>(n)) : std::string();
    }
    // Any other storage class reads as in Text, so NULL is a failure here as well.
    return Text(i);
}

bool Row::Bool(int i) const {
    switch (sqlite3_column_type(stmt_, i)) {
        case SQLITE_INTEGER: {
            const int64_t v = sqlite3_column_int64(stmt_, i);
            // Only 0 and 1 convert; 2 or -1 fails rather than counting as true.
            if (v == 0 || v == 1) return v == 1;
            Fail(i, fmt::format("sql/driver: couldn't convert {} into type bool", v));
            return false;
        }
        case SQLITE_NULL:
            Fail(i, "converting NULL to bool is unsupported");
            return false;
        case SQLITE_FLOAT: {
            const double d = sqlite3_column_double(stmt_, i);
            if (d == 0 || d == 1) return d == 1;
            Fail(i, fmt::format("sql/driver: couldn't convert {} into type bool", floatText(d)));
            return false;
        }
        default: {
            const std::string t = columnText(stmt_, i);
            // The spellings match exactly: "True" is accepted, "tRUE" and "yes" are failures.
            if (t == "1" || t == "t" || t == "T" || t == "true" || t == "TRUE" || t == "True") return true;
            if (t == "0" || t == "f" || t == "F" || t == "false" || t == "FALSE" || t == "False") return false;
            Fail(i, fmt::format("sql/driver: couldn't convert {} into type bool", base::Quote(t)));
            return false;
        }
    }
}

// Only NULL gives nullopt. A value that fails to convert, such as the text "x", gives an optional
// holding 0 and sets the error, so Err must still be checked.
std::optional<int64_t> Row::NullInt64(int i) const {
    if (IsNull(i)) return std::nullopt;
    return Int64(i);
}

std::optional<double> Row::NullFloat64(int i) const {
    if (IsNull(i)) return std::nullopt;
    return Float64(i);
}

std::optional<std::string> Row::NullText(int i) const {
    if (IsNull(i)) return std::nullopt;
    return Text(i);
}

std::optional<bool> Row::NullBool(int i) const {
    if (IsNull(i)) return std::nullopt;
    return Bool(i);
}
}  // namespace sv::db
