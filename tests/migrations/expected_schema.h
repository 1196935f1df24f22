/*
 * Builds, as plain values, the table, view and trigger lists that a migrated database can be
 * compared with; nothing here opens a database. A Table holds Col and Index values and foreign
 * keys as text, and the small helpers below fill in the Index variants. QuarantineTables and
 * QuarantineViewsAndTriggers describe one database and AMTables the other, each returning a new
 * vector per call. Types and defaults are kept as text, so a migration that changes a column, a
 * default or an index needs the same change here.
 */
#pragma once
// The final shape of both databases after every migration: tables, columns in order, declared types,
// NOT NULL, defaults, primary keys, indexes and foreign keys.
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace sv::migrations_test {

// The arguments run from common to rare, so a plain nullable column needs two strings and a key
// column must spell out the places before its number. In {"email_id", kVarchar, false, {}, 1} the
// {} means no default.
struct Col {
    Col(std::string n, std::string t, bool nn = false, std::optional<std::string> d = {}, int k = 0)
        : name(std::move(n)), type(std::move(t)), notNull(nn), dflt(std::move(d)), pk(k) {}
    std::string name;
    // The declared type as text, empty when the column was declared without one, which SQLite
    // allows.
    std::string type;
    // True where the column itself is marked NOT NULL. A key does not imply it: in an ordinary
    // SQLite table a primary key other than INTEGER PRIMARY KEY accepts NULL, so eh.email_id has
    // false here and 1 in pk.
    bool notNull;
    // No value means there is no DEFAULT clause. That differs from "''", a default of empty text;
    // the SQL quotes belong to the value, as in "'not provided'".
    std::optional<std::string> dflt;  // as SQLite reports it (pragma_table_info.dflt_value)
    // Position within the primary key, counted from 1, or 0 for a column outside it. In
    // email_counts, account_name has 1 and direction 2.
    int pk;
};

// The helpers below fill this by position, so the order of the members matters to them.
struct Index {
    std::string name;    // empty: the automatic index of a PRIMARY KEY or UNIQUE constraint
    std::string origin;  // "c" (CREATE INDEX), "u" (UNIQUE), "pk"
    bool unique = false;
    // In index order, which matters: so_scripts has a UNIQUE constraint on script_name, account_id
    // and a separate index on account_id, script_name.
    std::vector<std::string> cols;
    std::string where = {};  // the condition of a partial index
};

// Foreign keys come last and may be left out, as they are for nearly every table here.
struct Table {
    Table(std::string n, std::vector<Col> c, std::vector<Index> i, std::vector<std::string> fk = {})
        : name(std::move(n)), cols(std::move(c)), indexes(std::move(i)), foreignKeys(std::move(fk)) {}
    std::string name;
    std::vector<Col> cols;
    std::vector<Index> indexes;
    std::vector<std::string> foreignKeys;  // "from->table.to ON DELETE action"
};

// Sets unique to false, so a CREATE UNIQUE INDEX could not be described with this helper.
inline Index Idx(std::string name, std::vector<std::string> cols) {
    return {std::move(name), "c", false, std::move(cols)};
}
// The condition is SQL text without the word WHERE, for example "ham_count != 0".
inline Index PartialIdx(std::string name, std::vector<std::string> cols, std::string where) {
    return {std::move(name), "c", false, std::move(cols), std::move(where)};
}
// The name stays empty because SQLite generates one itself for such an index. Use this only where
// the key has an index of its own: a lone INTEGER PRIMARY KEY is the row id and gets none.
inline Index PK(std::vector<std::string> cols) { return {"", "pk", true, std::move(cols)}; }
// For a UNIQUE constraint in the table definition. A column may have this and an ordinary index
// too, as so_accounts.account_name does.
inline Index Unique(std::vector<std::string> cols) { return {"", "u", true, std::move(cols)}; }

// SQLite does not enforce the length; the text matters here only as the declared type.
inline const std::string kVarchar = "VARCHAR(255)";
// The current time in Unix seconds. SQLite wants parentheses around such an expression in a
// DEFAULT clause but reports it without them, so they are missing here.
inline const std::string kNow = "strftime('%s', 'now')";

// Rows of script_info go with their eh row and rows of releases_stats with their al row, through
// ON DELETE CASCADE, which SQLite applies only on connections where foreign keys are switched on.
// The tables es, er, ea and at carry email_id with an index but no foreign key, so nothing
// cascades to them that way. The two kinds of time default differ: release_time gets Unix seconds,
// created_at the date and time as text.
inline std::vector<Table> QuarantineTables() {
    // Whether a table lists PK depends on the exact type of its key. The id of incoming_statistics
    // is SERIAL, which is not INTEGER, so the key needs an automatic index;
    // incoming_statistics_unkept has an INTEGER key, the row id itself, and an empty index list.
    // Columns with type "" were declared without a type.
    return {
        {"eh",
         {{"email_id", kVarchar, false, {}, 1},
          {"received_date", "INT", true},
          {"subject", "TEXT"},
          {"size_bytes", "INT", true},
          {"reasons", kVarchar, true, "'not provided'"},
          {"smtp_auth", kVarchar, true, "''"},
          {"smtp_helo", kVarchar, true, "''"},
          {"remote_client_ip", kVarchar, true, "''"},
          {"remote_client_hostname", kVarchar, true, "''"},
          {"direction", "INT", true, "0"}},
         {PK({"email_id"}), Idx("eh_rcv_date_idx", {"received_date"}), Idx("eh_spam_reasons_idx", {"reasons"}),
          Idx("eh_subject_idx", {"subject"})}},
        {"script_info",
         {{"email_id", kVarchar, false, {}, 1},
          {"script_header", kVarchar},
          {"script_domain", kVarchar},
          {"script_path", kVarchar}},
         {PK({"email_id"})},
         {"email_id->eh.email_id ON DELETE CASCADE"}},
        {"es",
         {{"email_id", kVarchar}, {"sender", kVarchar}},
         {Idx("es_id_idx", {"email_id"}), Idx("es_sender_idx", {"sender"})}},
        {"er",
         {{"email_id", kVarchar}, {"recipient", kVarchar}},
         {Idx("er_id_idx", {"email_id"}), Idx("er_rcpt_idx", {"recipient"})}},
        {"ea",
         {{"email_id", kVarchar}, {"account_name", kVarchar}},
         {Idx("ea_id_idx", {"email_id"}), Idx("ea_account_idx", {"account_name"})}},
        {"at",
         {{"email_id", kVarchar}, {"name", kVarchar}, {"content_type", kVarchar}, {"size", "INT"}},
         {Idx("at_email_id_idx", {"email_id"})}},
        {"al",
         {{"account_name", kVarchar, false, {}, 1},
          {"limit_bytes", "INT", true},
          {"used_bytes_out", "INT"},
          {"releases_limit", "INT", true, "5"},
          {"used_bytes_in", "INT", true, "0"},
          {"incoming_filtration_enabled", "INT", true, "-1"}},
         {PK({"account_name"}), Idx("al_name_idx", {"account_name"})}},
        {"ast", {{"account_name", kVarchar}, {"state", "VARCHAR(10)"}}, {Idx("ast_name_idx", {"account_name"})}},
        {"releases_stats",
         {{"account_name", kVarchar}, {"release_time", "TIMESTAMP", false, kNow}},
         {Idx("releases_stats_account_name", {"account_name"})},
         {"account_name->al.account_name ON DELETE CASCADE"}},
        {"account_default_settings",
         {{"setting", kVarchar, true}, {"int_value", "INTEGER", true}, {"timestamp", "TIMESTAMP", false, kNow}},
         {Unique({"setting"})}},
        {"incoming_statistics",
         {{"id", "SERIAL", false, {}, 1},
          {"account_name", kVarchar, true},
          {"domain_name", kVarchar, true},
          {"reject", "INT", true},
          {"no_action", "INT", true},
          {"created_at", "TIMESTAMP", false, "CURRENT_TIMESTAMP"}},
         {PK({"id"}),
          Idx("incoming_statistics_created_at_idx",
              {"created_at", "account_name", "domain_name", "reject", "no_action"}),
          Idx("incoming_statistics_account_created_at_idx",
              {"account_name", "created_at", "domain_name", "reject", "no_action"})}},
        // held messages per account and direction, and per direction, kept by triggers
        {"email_counts",
         {{"account_name", kVarchar, true, {}, 1}, {"direction", "INT", true, {}, 2}, {"n", "INT", true, "0"}},
         {PK({"account_name", "direction"})}},
        {"email_counts_all", {{"direction", "INT", false, {}, 1}, {"n", "INT", true, "0"}}, {PK({"direction"})}},
        // each message's sort keys per account, kept by triggers
        {"email_keys",
         {{"account_name", "", true, {}, 1},
          {"email_id", "", true, {}, 2},
          {"direction", ""},
          {"received_date", ""},
          {"subject", ""},
          {"sender", ""},
          {"recipient", ""},
          {"complete", ""},
          {"account_row", ""}},
         {PK({"account_name", "email_id"}),
          Idx("email_keys_rcv_date_idx", {"account_name", "received_date", "direction"}),
          Idx("email_keys_subject_idx", {"account_name", "subject", "direction"})}},
        // a head that a REPLACE removes, between the triggers of that row
        {"email_counts_replaced", {{"email_id", "", true, {}, 1}, {"direction", ""}}, {PK({"email_id"})}},
        // a row of eh, es, er or ea that a REPLACE removes by its rowid, between the triggers of that row
        {"email_rows_replaced",
         {{"tbl", "TEXT", true, {}, 1},
          {"rid", "INTEGER", true, {}, 2},
          {"email_id", ""},
          {"value", ""},
          {"direction", ""}},
         {PK({"tbl", "rid"})}},
        // kept sums of incoming_statistics per (day, account, domain) and per day, kept by triggers
        {"incoming_statistics_daily",
         {{"day", "TEXT", true, {}, 1},
          {"account_name", "", true, {}, 2},
          {"domain_name", "", true, {}, 3},
          {"reject", "INTEGER", true},
          {"no_action", "INTEGER", true},
          {"n", "INTEGER", true}},
         {PK({"day", "account_name", "domain_name"}),
          Idx("incoming_statistics_daily_account_idx", {"account_name", "day", "domain_name", "reject", "no_action"})}},
        {"incoming_statistics_days",
         {{"day", "TEXT", true, {}, 1},
          {"reject", "INTEGER", true},
          {"no_action", "INTEGER", true},
          {"n", "INTEGER", true}},
         {PK({"day"})}},
        {"incoming_statistics_unkept", {{"id", "INTEGER", false, {}, 1}, {"n", "INTEGER", true}}, {}},
        {"incoming_statistics_replaced",
         {{"rid", "INTEGER", false, {}, 1},
          {"account_name", ""},
          {"domain_name", ""},
          {"reject", ""},
          {"no_action", ""},
          {"created_at", ""}},
         {}},
    };
}

// The views and triggers of the quarantine database.
inline std::vector<std::string> QuarantineViewsAndTriggers() {
    // Each entry is the kind, a bar and the name, sorted by name alone: view|email_counts_change
    // stands just before trigger|email_counts_change_apply. A new entry has to go to its place by
    // name, whatever its kind, if the order is compared. Only names are listed, so a trigger whose
    // body changes needs no edit here. Each of the four views has a trigger with its name plus
    // _apply.
    return {
        "view|email_counts_change",
        "trigger|email_counts_change_apply",
        "trigger|email_counts_ea_delete",
        "trigger|email_counts_ea_insert",
        "trigger|email_counts_ea_update",
        "trigger|email_counts_eh_delete",
        "trigger|email_counts_eh_id_replace_apply",
        "trigger|email_counts_eh_id_replace_keep",
        "trigger|email_counts_eh_insert",
        "trigger|email_counts_eh_replace_apply",
        "trigger|email_counts_eh_replace_clear",
        "trigger|email_counts_eh_replace_keep",
        "trigger|email_counts_eh_update",
        "trigger|email_counts_er_delete",
        "trigger|email_counts_er_insert",
        "trigger|email_counts_er_update",
        "trigger|email_counts_es_delete",
        "trigger|email_counts_es_insert",
        "trigger|email_counts_es_update",
        "trigger|email_keys_ea_delete",
        "trigger|email_keys_ea_insert",
        "trigger|email_keys_ea_update",
        "trigger|email_keys_eh_delete",
        "trigger|email_keys_eh_insert",
        "trigger|email_keys_eh_update",
        "trigger|email_keys_er_delete",
        "trigger|email_keys_er_insert",
        "trigger|email_keys_er_update",
        "trigger|email_keys_es_delete",
        "trigger|email_keys_es_insert",
        "trigger|email_keys_es_update",
        "view|email_keys_refresh",
        "trigger|email_keys_refresh_apply",
        "trigger|email_rows_ea_move_apply",
        "trigger|email_rows_ea_move_keep",
        "trigger|email_rows_ea_replace_apply",
        "trigger|email_rows_ea_replace_clear",
        "trigger|email_rows_ea_replace_keep",
        "trigger|email_rows_eh_move_apply",
        "trigger|email_rows_eh_move_keep",
        "trigger|email_rows_eh_replace_apply",
        "trigger|email_rows_eh_replace_clear",
        "trigger|email_rows_eh_replace_keep",
        "trigger|email_rows_er_move_apply",
        "trigger|email_rows_er_move_keep",
        "trigger|email_rows_er_replace_apply",
        "trigger|email_rows_er_replace_clear",
        "trigger|email_rows_er_replace_keep",
        "trigger|email_rows_es_move_apply",
        "trigger|email_rows_es_move_keep",
        "trigger|email_rows_es_replace_apply",
        "trigger|email_rows_es_replace_clear",
        "trigger|email_rows_es_replace_keep",
        "view|email_rows_gone",
        "trigger|email_rows_gone_apply",
        "view|incoming_statistics_change",
        "trigger|incoming_statistics_change_apply",
        "trigger|incoming_statistics_kept_delete",
        "trigger|incoming_statistics_kept_insert",
        "trigger|incoming_statistics_kept_update",
        "trigger|incoming_statistics_replace_insert",
        "trigger|incoming_statistics_replace_update",
    };
}

// Names are unique over the whole table for accounts, domains and sender addresses, but a script
// name only together with its account, so two accounts may each have a script of the same name.
// The partial index of so_stats holds just the rows with ham_count other than 0, and SQLite uses
// it only for queries whose condition implies that.
inline std::vector<Table> AMTables() {
    // Starts with nine tables; five helper tables of so_stats and eight statistics tables are
    // appended below, 22 in all.
    std::vector<Table> t = {
        {"so_accounts",
         {{"id", kVarchar, false, {}, 1}, {"account_name", kVarchar}, {"limits", "INTEGER", false, "-1"}},
         {PK({"id"}), Unique({"account_name"}), Idx("so_accounts_name_idx", {"account_name"})}},
        {"so_domains",
         {{"id", kVarchar, false, {}, 1},
          {"account_id", kVarchar},
          {"domain_name", kVarchar},
          {"limits", "INTEGER", false, "-1"}},
         {PK({"id"}), Unique({"domain_name"}), Idx("so_domains_name_idx", {"domain_name"}),
          Idx("so_domains_acc_id_name_idx", {"account_id", "domain_name"})}},
        {"so_sender_emails",
         {{"id", kVarchar, false, {}, 1},
          {"account_id", kVarchar},
          {"domain_id", kVarchar},
          {"sender_email", kVarchar},
          {"limits", "INTEGER", false, "-1"}},
         {PK({"id"}), Unique({"sender_email"}), Idx("so_emails_name_idx", {"sender_email"}),
          Idx("so_emails_acc_id_email_idx", {"account_id", "sender_email"}),
          Idx("so_emails_domain_id_idx", {"domain_id"})}},
        {"so_scripts",
         {{"id", kVarchar, false, {}, 1},
          {"account_id", kVarchar},
          {"script_name", kVarchar},
          {"limits", "INTEGER", false, "-1"}},
         {PK({"id"}), Unique({"script_name", "account_id"}), Idx("so_scripts_name_ids", {"script_name"}),
          Idx("so_scripts_acc_id_name_idx", {"account_id", "script_name"})}},
        // INTEGER PRIMARY KEY is the row id: no automatic index
        {"so_stats",
         {{"id", "INTEGER", false, {}, 1},
          {"so_id", kVarchar, true},
          {"timestamp", "TIMESTAMP", false, kNow},
          {"ham_count", "INTEGER", false, "0"},
          {"spam_count", "INTEGER", false, "0"}},
         {Idx("so_stats_so_id_ts_cover_idx", {"so_id", "timestamp", "ham_count", "spam_count"}),
          PartialIdx("so_stats_ham_idx", {"so_id"}, "ham_count != 0")}},
        {"so_server_settings",
         {{"id", "INTEGER", false, {}, 1},
          {"updated", "TIMESTAMP", false, kNow},
          {"account_limit", "INTEGER"},
          {"domain_limit", "INTEGER"},
          {"sender_email_limit", "INTEGER"},
          {"script_limit", "INTEGER"},
          {"limit_mode", "INTEGER", false, "1"}},
         {}},
        {"so_rate_limited", {{"so_id", kVarchar, true}, {"timestamp", "TIMESTAMP", false, kNow}}, {Unique({"so_id"})}},
        {"so_white_black_list",
         {{"id", "INTEGER", false, {}, 1},
          {"so_type", "VARCHAR(32)"},
          {"so_name", kVarchar, true},
          {"expiration_date", "TIMESTAMP", false, "strftime('%s', '2030-01-01 00:00:00')"},
          {"list_type", "INTEGER", true}},
         {Idx("so_wbl_so_type", {"so_type"}), Idx("so_wbl_so_name", {"so_name"}),
          Idx("so_wbl_list_type", {"list_type"}), Idx("so_wbl_expiration_date", {"expiration_date"})}},
        // INT PRIMARY KEY is not the row id
        {"so_sync",
         {{"id", "INT", false, {}, 1}, {"action_name", kVarchar}, {"timestamp", "TIMESTAMP", false, kNow}},
         {PK({"id"}), Unique({"action_name"})}},
    };
    // per-object bucket totals of so_stats, kept by triggers (WITHOUT ROWID: the key is the primary key)
    t.push_back({"so_stats_buckets",
                 {{"so_id", kVarchar, true, {}, 1},
                  {"span", "INTEGER", true, {}, 2},
                  {"ts", "NUMERIC", true, {}, 3},
                  {"n_rows", "INTEGER", true, "0"},
                  {"ham_sum", "INTEGER", true, "0"},
                  {"spam_sum", "INTEGER", true, "0"},
                  {"ham_rows", "INTEGER", true, "0"},
                  {"spam_rows", "INTEGER", true, "0"}},
                 {PK({"so_id", "span", "ts"})}});
    // per-object hour totals of so_stats, kept by the same triggers
    t.push_back({"so_stats_hour_buckets",
                 {{"so_id", kVarchar, true, {}, 1},
                  {"ts", "NUMERIC", true, {}, 2},
                  {"n_rows", "INTEGER", true, "0"},
                  {"ham_sum", "INTEGER", true, "0"},
                  {"spam_sum", "INTEGER", true, "0"},
                  {"ham_rows", "INTEGER", true, "0"},
                  {"spam_rows", "INTEGER", true, "0"}},
                 {PK({"so_id", "ts"})}});
    // rows about to be replaced, kept by triggers for one statement
    t.push_back({"so_stats_replaced",
                 {{"id", "INTEGER", false, {}, 1},
                  {"so_id", kVarchar},
                  {"ts", "NUMERIC"},
                  {"ham_count", "INTEGER"},
                  {"spam_count", "INTEGER"}},
                 {}});
    // buckets to count again during one change
    t.push_back({"so_stats_recount",
                 {{"so_id", kVarchar, true, {}, 1}, {"span", "INTEGER", true, {}, 2}, {"ts", "NUMERIC", true, {}, 3}},
                 {PK({"so_id", "span", "ts"})}});
    // a row here stops the delete trigger of so_stats
    t.push_back({"so_stats_trigger_guard", {{"id", "INTEGER", false, {}, 1}}, {}});
    // Four kinds times two periods give eight tables that differ only in their names and in the
    // name and type of the time column.
    for (const char* kind : {"so_accounts", "so_domains", "so_sender_emails", "so_scripts"}) {
        // The tuples hold pointers to the literals, not arrays, so both have the same type in
        // spite of different text lengths and can stand in one list.
        for (auto [suffix, key, type] :
             {std::tuple{"_stat_daily", "day", "DATE"}, std::tuple{"_stat_hourly", "datetime", "DATETIME"}}) {
            // One operand must be a std::string, as two character pointers cannot be added.
            // "so_domains" and "_stat_hourly" give so_domains_stat_hourly.
            std::string name = std::string(kind) + suffix;
            // The name is copied, not moved, because the index name below is built from it:
            // so_domains_stat_hourly_id_datetime_cover_idx. That index lists all six columns of
            // the table, so a lookup by id and time can be answered from the index alone. The pair
            // of id and time is unique, yet it is a constraint and not a primary key, so pk stays
            // 0 for both.
            t.push_back({name,
                         {{"id", kVarchar, true},
                          {key, type, true},
                          {"ham_count_by_senders", "INTEGER", false, "0"},
                          {"spam_count_by_senders", "INTEGER", false, "0"},
                          {"ham_count_by_recipients", "INTEGER", false, "0"},
                          {"spam_count_by_recipients", "INTEGER", false, "0"}},
                         {Unique({"id", key}), Idx(name + "_id_" + key + "_cover_idx",
                                                   {"id", key, "ham_count_by_senders", "spam_count_by_senders",
                                                    "ham_count_by_recipients", "spam_count_by_recipients"})}});
        }
    }
    // The tables come in the order they were added, not sorted by name.
    return t;
}

}  // namespace sv::migrations_test
