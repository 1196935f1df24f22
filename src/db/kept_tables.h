#pragma once
// The kept tables of both databases and their invariants: each one's rows as its readers see them (`kept`) and the
// same rows recounted from its base tables (`recount`), in the same order. The triggers on `bases` hold the two
// equal after every statement any connection runs (tests/models/kept_state_test.cpp); DESIGN.md's "Kept tables"
// quotes every recount, and a test holds those quotes equal to these texts.
#include <array>
#include <string_view>

namespace sv::db::kept {

enum class Database { Quarantine, AM };

struct Table {
    std::string_view name;
    Database db;
    std::array<std::string_view, 4> bases;  // the base tables whose writes change it ("" after the last)
    std::string_view kept;
    std::string_view recount;

    [[nodiscard]] constexpr bool KeptBy(std::string_view base) const {
        for (std::string_view b : bases) {
            if (!b.empty() && b == base) return true;
        }
        return false;
    }
};

// The rows of the incoming statistics that the sums keep: the collector's kind (text names, counts within 32 bits,
// created_at a 'YYYY-MM-DD HH:MM:SS' text whose date is its first ten characters).
#define SV_KEPT_STATISTICS                                                                               \
    "typeof(account_name) = 'text' AND typeof(domain_name) = 'text' AND typeof(reject) = 'integer' "     \
    "AND typeof(no_action) = 'integer' AND reject BETWEEN -2147483648 AND 2147483647 "                   \
    "AND no_action BETWEEN -2147483648 AND 2147483647 AND typeof(created_at) = 'text' "                  \
    "AND created_at GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9] [0-9][0-9]:[0-9][0-9]:[0-9][0-9]' " \
    "AND date(created_at) = substr(created_at, 1, 10)"
// A bucket's totals over its rows: each count as its integer value (NULL as 0), and the rows whose count is not 0.
#define SV_BUCKET_TOTALS                                                                                      \
    "COUNT(*), COALESCE(SUM(CAST(ham_count AS INTEGER)), 0), COALESCE(SUM(CAST(spam_count AS INTEGER)), 0), " \
    "COUNT(CASE WHEN ham_count != 0 THEN 1 END), COUNT(CASE WHEN spam_count != 0 THEN 1 END)"

inline constexpr Table kTables[] = {
    {"email_counts",
     Database::Quarantine,
     {"eh", "es", "er", "ea"},
     "SELECT account_name, direction, n FROM email_counts WHERE n <> 0 ORDER BY 1, 2",
     "SELECT ea.account_name, eh.direction, COUNT(DISTINCT eh.email_id) FROM eh "
     "INNER JOIN es ON eh.email_id = es.email_id INNER JOIN ea ON eh.email_id = ea.email_id "
     "INNER JOIN er ON eh.email_id = er.email_id WHERE ea.account_name IS NOT NULL GROUP BY 1, 2 ORDER BY 1, 2"},
    {"email_counts_all",
     Database::Quarantine,
     {"eh", "es", "er", "ea"},
     "SELECT direction, n FROM email_counts_all WHERE n <> 0 ORDER BY 1",
     "SELECT eh.direction, COUNT(DISTINCT eh.email_id) FROM eh "
     "INNER JOIN es ON eh.email_id = es.email_id INNER JOIN ea ON eh.email_id = ea.email_id "
     "INNER JOIN er ON eh.email_id = er.email_id GROUP BY 1 ORDER BY 1"},
    {"email_keys",
     Database::Quarantine,
     {"eh", "es", "er", "ea"},
     "SELECT account_name, email_id, direction, received_date, subject, typeof(received_date), quote(sender), "
     "quote(recipient), complete, account_row FROM email_keys ORDER BY 1, 2",
     "SELECT ea.account_name, eh.email_id, eh.direction, eh.received_date, eh.subject, typeof(eh.received_date), "
     "quote((SELECT sender FROM es WHERE email_id = eh.email_id ORDER BY rowid LIMIT 1)), "
     "quote((SELECT recipient FROM er WHERE email_id = eh.email_id ORDER BY rowid LIMIT 1)), "
     "EXISTS (SELECT 1 FROM es WHERE email_id = eh.email_id) AND EXISTS (SELECT 1 FROM er WHERE email_id = "
     "eh.email_id), MIN(ea.rowid) FROM eh INNER JOIN ea ON eh.email_id = ea.email_id "
     "WHERE ea.account_name IS NOT NULL GROUP BY 1, 2 ORDER BY 1, 2"},
    {"incoming_statistics_daily",
     Database::Quarantine,
     {"incoming_statistics"},
     "SELECT day, account_name, domain_name, reject, no_action, n FROM incoming_statistics_daily ORDER BY 1, 2, 3",
     "SELECT date(created_at), account_name, domain_name, SUM(reject), SUM(no_action), COUNT(*) FROM "
     "incoming_statistics WHERE " SV_KEPT_STATISTICS " GROUP BY 1, 2, 3 ORDER BY 1, 2, 3"},
    {"incoming_statistics_days",
     Database::Quarantine,
     {"incoming_statistics"},
     "SELECT day, reject, no_action, n FROM incoming_statistics_days ORDER BY 1",
     "SELECT date(created_at), SUM(reject), SUM(no_action), COUNT(*) FROM incoming_statistics WHERE " SV_KEPT_STATISTICS
     " GROUP BY 1 ORDER BY 1"},
    {"incoming_statistics_unkept",
     Database::Quarantine,
     {"incoming_statistics"},
     "SELECT COALESCE(SUM(n), 0) FROM incoming_statistics_unkept",
     "SELECT COUNT(*) FROM incoming_statistics WHERE date(created_at) IS NOT NULL AND NOT (" SV_KEPT_STATISTICS ")"},
    {"so_stats_buckets",
     Database::AM,
     {"so_stats"},
     "SELECT span, so_id, ts, n_rows, ham_sum, spam_sum, ham_rows, spam_rows FROM so_stats_buckets ORDER BY 1, 2, 3",
     "SELECT * FROM (SELECT 1, so_id, timestamp, " SV_BUCKET_TOTALS
     " FROM so_stats WHERE timestamp IS NOT NULL GROUP BY so_id, timestamp "
     "UNION ALL SELECT 60, so_id, m, " SV_BUCKET_TOTALS
     " FROM (SELECT *, CASE WHEN typeof(timestamp) IN ('integer', 'real') THEN CAST(floor(timestamp / 60.0) * 60 AS "
     "INTEGER) ELSE timestamp END AS m FROM so_stats) WHERE timestamp IS NOT NULL GROUP BY so_id, m) "
     "ORDER BY 1, 2, 3"},
    {"so_stats_hour_buckets",
     Database::AM,
     {"so_stats"},
     "SELECT so_id, ts, n_rows, ham_sum, spam_sum, ham_rows, spam_rows FROM so_stats_hour_buckets ORDER BY 1, 2",
     "SELECT so_id, h, " SV_BUCKET_TOTALS
     " FROM (SELECT *, CASE WHEN typeof(timestamp) IN ('integer', 'real') THEN CAST(floor(timestamp / 3600.0) * 3600 "
     "AS INTEGER) ELSE timestamp END AS h FROM so_stats) WHERE timestamp IS NOT NULL GROUP BY so_id, h ORDER BY 1, 2"},
};

#undef SV_KEPT_STATISTICS
#undef SV_BUCKET_TOTALS

// The kept table of that name; a name that is none does not compile where it is a constant.
[[nodiscard]] consteval const Table& Of(std::string_view name) {
    for (const Table& t : kTables) {
        if (t.name == name) return t;
    }
    throw "no kept table of that name";
}

}  // namespace sv::db::kept
