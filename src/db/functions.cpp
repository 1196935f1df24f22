#include "db/functions.h"

#include <cstdint>
#include <cstring>
#include <limits>
#include <utility>

#include "db/internal/functions.h"

namespace sv::db {

namespace {
thread_local bool tlsSumSaturated = false;
}  // namespace

bool TakeSumSaturated() { return std::exchange(tlsSumSaturated, false); }

namespace internal {

namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

void sumStep(sqlite3_context* ctx, int, sqlite3_value** argv) {
    // The context is only 8-byte aligned: the sum is copied in and out.
    void* acc = sqlite3_aggregate_context(ctx, sizeof(__int128));
    if (!acc) {
        sqlite3_result_error_nomem(ctx);
        return;
    }
    // CAST(x AS INTEGER): a real's integer part (clamped), a text's leading number, else 0. The sum is exact (2^64
    // values cannot leave 128 bits) and clamped once at the end.
    if (sqlite3_value_type(argv[0]) == SQLITE_NULL) return;
    __int128 sum = 0;
    std::memcpy(&sum, acc, sizeof sum);
    sum += sqlite3_value_int64(argv[0]);
    std::memcpy(acc, &sum, sizeof sum);
}

void sumFinal(sqlite3_context* ctx) {
    void* acc = sqlite3_aggregate_context(ctx, 0);
    __int128 sum = 0;
    if (acc) std::memcpy(&sum, acc, sizeof sum);
    if (sum > kMax || sum < kMin) tlsSumSaturated = true;
    sqlite3_result_int64(ctx, sum > kMax ? kMax : sum < kMin ? kMin : static_cast<int64_t>(sum));
}

}  // namespace

int RegisterFunctions(sqlite3* h) {
    return sqlite3_create_function_v2(h, "sv_sum", 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS, nullptr,
                                      nullptr, &sumStep, &sumFinal, nullptr);
}

}  // namespace internal
}  // namespace sv::db
