// The kept tables against a recount from their base rows after every statement form an operator's sqlite3 can run
// on each base table (every key the table has, the rowid included), with recursive triggers off and on.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/json/writer.h"
#include "db/kept_tables.h"
#include "models/email_params.h"
#include "models/models_testing.h"
#include "testing/status.h"

namespace sv::models {
namespace {

using Strings = std::vector<std::string>;

// The statement forms, and the keys of each base table (a statement names the key it gives, sets or selects by).
const Strings kForms = {"INSERT", "INSERT OR REPLACE", "REPLACE", "UPDATE", "UPDATE OR REPLACE", "DELETE"};
const std::map<std::string, Strings> kKeys = {
    {"eh", {"rowid", "email_id"}},
    {"es", {"rowid"}},
    {"er", {"rowid"}},
    {"ea", {"rowid"}},
    {"incoming_statistics", {"rowid", "id"}},
    {"so_stats", {"id"}},
};

struct Write {
    std::string base;
    std::string form;
    std::string key;
    // {m1} is message m1's identifier, {ea.m1} the rowid of its first ea row.
    std::string sql;
};

constexpr const char* kHead = "eh (rowid, email_id, received_date, subject, size_bytes, direction)";

const std::vector<Write> kWrites = {
    // Heads: a new one completing a message, another's rowid taken (another message's head goes), the same row by
    // both keys, another identifier (that head goes), both at once, an upsert.
    {"eh", "INSERT", "rowid", std::string("INSERT INTO ") + kHead + " VALUES (9001, 'x-nohead', 7, 's', 1, 2)"},
    {"eh", "INSERT", "rowid", std::string("INSERT INTO ") + kHead + " VALUES ({eh.m1}, 'fresh', 7, 's', 1, 2)"},
    {"eh", "INSERT", "email_id", std::string("INSERT INTO ") + kHead + " VALUES (NULL, '{m1}', 7, 's', 1, 2)"},
    {"eh", "INSERT", "email_id",
     std::string("INSERT INTO ") + kHead +
         " VALUES (NULL, '{m1}', 7, 's', 1, 2) ON CONFLICT (email_id) DO UPDATE SET direction = 3 - direction"},
    {"eh", "INSERT OR REPLACE", "rowid",
     std::string("INSERT OR REPLACE INTO ") + kHead + " VALUES ({eh.m1}, 'x-nohead', 7, 's', 1, 2)"},
    {"eh", "INSERT OR REPLACE", "rowid",
     std::string("INSERT OR REPLACE INTO ") + kHead + " VALUES ({eh.m1}, '{m1}', 7, 's', 1, 2)"},
    {"eh", "INSERT OR REPLACE", "email_id",
     std::string("INSERT OR REPLACE INTO ") + kHead + " VALUES (NULL, '{m2}', 7, 's', 1, 1)"},
    {"eh", "INSERT OR REPLACE", "email_id",
     std::string("INSERT OR REPLACE INTO ") + kHead + " VALUES ({eh.m1}, '{m2}', 7, 's', 1, 1)"},
    {"eh", "REPLACE", "rowid", std::string("REPLACE INTO ") + kHead + " VALUES ({eh.m3}, 'fresh', 7, 's', 1, 2)"},
    {"eh", "REPLACE", "email_id", std::string("REPLACE INTO ") + kHead + " VALUES ({eh.m2}, '{m3}', 7, 's', 1, 2)"},
    {"eh", "UPDATE", "rowid", "UPDATE eh SET rowid = 9002 WHERE rowid = {eh.m1}"},
    {"eh", "UPDATE", "rowid", "UPDATE eh SET rowid = {eh.m2} WHERE rowid = {eh.m1}"},
    {"eh", "UPDATE", "email_id", "UPDATE eh SET email_id = 'x-nohead', direction = 1 WHERE email_id = '{m1}'"},
    {"eh", "UPDATE OR REPLACE", "rowid", "UPDATE OR REPLACE eh SET rowid = {eh.m2} WHERE rowid = {eh.m1}"},
    {"eh", "UPDATE OR REPLACE", "rowid",
     "UPDATE OR REPLACE eh SET rowid = {eh.m2}, email_id = '{m3}' WHERE rowid = {eh.m1}"},
    {"eh", "UPDATE OR REPLACE", "email_id", "UPDATE OR REPLACE eh SET email_id = '{m2}' WHERE email_id = '{m4}'"},
    {"eh", "UPDATE OR REPLACE", "email_id",
     "UPDATE OR REPLACE eh SET rowid = {eh.m3}, email_id = '{m1}' WHERE rowid = {eh.m2}"},
    {"eh", "DELETE", "rowid", "DELETE FROM eh WHERE rowid = {eh.m3}"},
    {"eh", "DELETE", "email_id", "DELETE FROM eh WHERE email_id = '{m4}'"},

    // Sender rows: moved to another message by its rowid (the operator repair), the same message's, the
    // first of two, a message's first one, both keys of an update.
    {"es", "INSERT", "rowid", "INSERT INTO es (rowid, email_id, sender) VALUES (9003, 'x-nosender', 'now')"},
    {"es", "INSERT", "rowid", "INSERT INTO es (rowid, email_id, sender) VALUES ({es.m1}, '{m2}', 'clash')"},
    {"es", "INSERT OR REPLACE", "rowid",
     "INSERT OR REPLACE INTO es (rowid, email_id, sender) VALUES ({es.m1}, '{m2}', 'moved')"},
    {"es", "INSERT OR REPLACE", "rowid",
     "INSERT OR REPLACE INTO es (rowid, email_id, sender) VALUES ({es.m4}, '{m4}', 'a new first')"},
    {"es", "REPLACE", "rowid", "REPLACE INTO es (rowid, email_id, sender) VALUES ({es.m1}, '{m1}', 'same')"},
    {"es", "REPLACE", "rowid", "REPLACE INTO es (rowid, email_id, sender) VALUES ({es.m2}, 'x-nosender', 'moved')"},
    {"es", "UPDATE", "rowid", "UPDATE es SET rowid = 9004 WHERE rowid = {es.m4}"},
    {"es", "UPDATE", "rowid", "UPDATE es SET rowid = {es.m2} WHERE rowid = {es.m1}"},
    {"es", "UPDATE OR REPLACE", "rowid", "UPDATE OR REPLACE es SET rowid = {es.m2} WHERE rowid = {es.m1}"},
    {"es", "UPDATE OR REPLACE", "rowid",
     "UPDATE OR REPLACE es SET rowid = {es.m2}, email_id = '{m2}' WHERE rowid = {es.m1}"},
    {"es", "UPDATE OR REPLACE", "rowid",
     "UPDATE OR REPLACE es SET rowid = {es.m4}, email_id = 'x-nosender' WHERE rowid = {es.m4} + 1"},
    {"es", "UPDATE OR REPLACE", "rowid", "UPDATE OR REPLACE es SET rowid = rowid + 1"},
    {"es", "DELETE", "rowid", "DELETE FROM es WHERE rowid = {es.m4}"},

    // Recipient rows: as the sender rows, a message of two among them.
    {"er", "INSERT", "rowid", "INSERT INTO er (rowid, email_id, recipient) VALUES (9005, 'x-norcpt', 'now')"},
    {"er", "INSERT", "rowid", "INSERT INTO er (rowid, email_id, recipient) VALUES ({er.m2}, '{m1}', 'clash')"},
    {"er", "INSERT OR REPLACE", "rowid",
     "INSERT OR REPLACE INTO er (rowid, email_id, recipient) VALUES ({er.m2}, '{m1}', 'moved')"},
    {"er", "INSERT OR REPLACE", "rowid",
     "INSERT OR REPLACE INTO er (rowid, email_id, recipient) VALUES ({er.m1}, '{m1}', 'a new first')"},
    {"er", "REPLACE", "rowid", "REPLACE INTO er (rowid, email_id, recipient) VALUES ({er.m2}, 'x-norcpt', 'moved')"},
    {"er", "UPDATE", "rowid", "UPDATE er SET rowid = 9006 WHERE rowid = {er.m1}"},
    {"er", "UPDATE", "rowid", "UPDATE er SET rowid = {er.m2} WHERE rowid = {er.m1}"},
    {"er", "UPDATE OR REPLACE", "rowid", "UPDATE OR REPLACE er SET rowid = {er.m2} WHERE rowid = {er.m1}"},
    {"er", "UPDATE OR REPLACE", "rowid",
     "UPDATE OR REPLACE er SET rowid = {er.m1}, recipient = 'later' WHERE rowid = {er.m1} + 1"},
    {"er", "UPDATE OR REPLACE", "rowid", "UPDATE OR REPLACE er SET rowid = rowid - 1"},
    {"er", "DELETE", "rowid", "DELETE FROM er WHERE rowid = {er.m2}"},

    // Account rows: a message moved to another account by its rowid, another message's row taken, a message of two
    // rows of one account and of two accounts, an account row of NULL.
    {"ea", "INSERT", "rowid", "INSERT INTO ea (rowid, email_id, account_name) VALUES (9007, 'x-noaccount', 'u1')"},
    {"ea", "INSERT", "rowid", "INSERT INTO ea (rowid, email_id, account_name) VALUES ({ea.m1}, '{m1}', 'u2')"},
    {"ea", "INSERT OR REPLACE", "rowid",
     "INSERT OR REPLACE INTO ea (rowid, email_id, account_name) VALUES ({ea.m1}, '{m1}', 'u2')"},
    {"ea", "INSERT OR REPLACE", "rowid",
     "INSERT OR REPLACE INTO ea (rowid, email_id, account_name) VALUES ({ea.m3}, '{m1}', 'u1')"},
    {"ea", "INSERT OR REPLACE", "rowid",
     "INSERT OR REPLACE INTO ea (rowid, email_id, account_name) VALUES ({ea.m3}, '{m3}', NULL)"},
    {"ea", "REPLACE", "rowid", "REPLACE INTO ea (rowid, email_id, account_name) VALUES ({ea.m2}, '{m2}', 'u2')"},
    {"ea", "REPLACE", "rowid", "REPLACE INTO ea (rowid, email_id, account_name) VALUES ({ea.x-null}, '{m2}', 'u1')"},
    {"ea", "UPDATE", "rowid", "UPDATE ea SET rowid = 9008 WHERE rowid = {ea.m3}"},
    {"ea", "UPDATE", "rowid", "UPDATE ea SET rowid = {ea.m2} WHERE rowid = {ea.m1}"},
    {"ea", "UPDATE OR REPLACE", "rowid", "UPDATE OR REPLACE ea SET rowid = {ea.m2} WHERE rowid = {ea.m1}"},
    {"ea", "UPDATE OR REPLACE", "rowid",
     "UPDATE OR REPLACE ea SET rowid = {ea.m3}, account_name = 'u2' WHERE rowid = {ea.m3} + 1"},
    {"ea", "UPDATE OR REPLACE", "rowid",
     "UPDATE OR REPLACE ea SET rowid = {ea.m1}, email_id = '{m2}' WHERE rowid = {ea.m2}"},
    {"ea", "UPDATE OR REPLACE", "rowid", "UPDATE OR REPLACE ea SET rowid = rowid + 1"},
    {"ea", "DELETE", "rowid", "DELETE FROM ea WHERE rowid = {ea.m3}"},
    // A trigger's statements take the conflict handling a statement names: the kept rows are written all the same.
    {"ea", "UPDATE OR IGNORE", "rowid", "UPDATE OR IGNORE ea SET email_id = '{m3}', rowid = -1 WHERE rowid = {ea.m1}"},
    {"ea", "UPDATE OR ABORT", "rowid", "UPDATE OR ABORT ea SET rowid = 9009 WHERE rowid = {ea.m3}"},
    {"ea", "INSERT OR FAIL", "rowid", "INSERT OR FAIL INTO ea (email_id, account_name) VALUES ('{m3}', 'u1')"},
    {"eh", "UPDATE OR ROLLBACK", "email_id", "UPDATE OR ROLLBACK eh SET subject = 'new' WHERE email_id = '{m3}'"},

    // Statistics rows: both keys, kept and unkept rows.
    {"incoming_statistics", "INSERT", "rowid",
     "INSERT INTO incoming_statistics (rowid, account_name, domain_name, reject, no_action, created_at) "
     "VALUES (50, 'u1', 'd', 1, 2, datetime('now'))"},
    {"incoming_statistics", "INSERT", "id",
     "INSERT INTO incoming_statistics (id, account_name, domain_name, reject, no_action) VALUES (1, 'u1', 'd', 1, 2)"},
    {"incoming_statistics", "INSERT OR REPLACE", "rowid",
     "INSERT OR REPLACE INTO incoming_statistics (rowid, account_name, domain_name, reject, no_action, created_at) "
     "VALUES (2, 'u2', 'd', 5, 5, '2461000.5')"},
    {"incoming_statistics", "INSERT OR REPLACE", "id",
     "INSERT OR REPLACE INTO incoming_statistics (id, account_name, domain_name, reject, no_action) "
     "VALUES (1, 'u2', 'e', 3, 3)"},
    {"incoming_statistics", "REPLACE", "rowid",
     "REPLACE INTO incoming_statistics (rowid, id, account_name, domain_name, reject, no_action) "
     "VALUES (3, 1, 'u2', 'e', 3, 3)"},
    {"incoming_statistics", "REPLACE", "id",
     "REPLACE INTO incoming_statistics (id, account_name, domain_name, reject, no_action) VALUES (2, 'u1', 'e', 1, 1)"},
    {"incoming_statistics", "UPDATE", "rowid", "UPDATE incoming_statistics SET rowid = 60 WHERE rowid = 1"},
    {"incoming_statistics", "UPDATE", "id", "UPDATE incoming_statistics SET id = 9, reject = 7 WHERE id = 1"},
    {"incoming_statistics", "UPDATE OR REPLACE", "rowid",
     "UPDATE OR REPLACE incoming_statistics SET rowid = 2 WHERE rowid = 1"},
    {"incoming_statistics", "UPDATE OR REPLACE", "id", "UPDATE OR REPLACE incoming_statistics SET id = 2 WHERE id = 1"},
    {"incoming_statistics", "DELETE", "rowid", "DELETE FROM incoming_statistics WHERE rowid = 3"},
    {"incoming_statistics", "DELETE", "id", "DELETE FROM incoming_statistics WHERE id = 2"},

    // Sender-object counts.
    {"so_stats", "INSERT", "id",
     "INSERT INTO so_stats (id, so_id, timestamp, ham_count, spam_count) VALUES (50, 'o1', 1700000000, 1, 0)"},
    {"so_stats", "INSERT OR REPLACE", "id",
     "INSERT OR REPLACE INTO so_stats (id, so_id, timestamp, ham_count, spam_count) VALUES (1, 'o2', 1700000100, 0, "
     "4)"},
    {"so_stats", "REPLACE", "id",
     "REPLACE INTO so_stats (id, so_id, timestamp, ham_count, spam_count) VALUES (2, 'o1', 1700000000, 2, 2)"},
    {"so_stats", "UPDATE", "id", "UPDATE so_stats SET id = 60, ham_count = 9 WHERE id = 1"},
    {"so_stats", "UPDATE", "id", "UPDATE so_stats SET timestamp = 1700003600 WHERE id = 3"},
    {"so_stats", "UPDATE OR REPLACE", "id", "UPDATE OR REPLACE so_stats SET id = 2 WHERE id = 3"},
    {"so_stats", "DELETE", "id", "DELETE FROM so_stats WHERE id = 2"},
};

class KeptState : public testing::ModelsDB {
protected:
    void SetUp() override {
        testing::ModelsDB::SetUp();
        // Messages as the service stores them: m3 gets a second row of its account and a row of another, m4 a
        // second sender row, m1 two recipients.
        const std::vector<std::tuple<std::string, std::string, std::string, Strings>> saved = {
            {"m1", "u1", "out", {"r1@x.test", "r2@x.test"}},
            {"m2", "u2", "in", {"r3@x.test"}},
            {"m3", "u1", "in", {"r4@x.test"}},
            {"m4", "u2", "out", {"r5@x.test"}},
        };
        for (const auto& [name, account, direction, recipients] : saved) {
            Email e = testing::NewEmail(account, direction);
            e.Recipients = recipients;
            e.Sender = name + "@s.test";
            SV_ASSERT_OK(e.Save());
            ids_[name] = e.ID;
        }
        testing::Exec("INSERT INTO ea (email_id, account_name) VALUES (?, 'u1'), (?, 'u2')", {ids_["m3"], ids_["m3"]});
        testing::Exec("INSERT INTO es (email_id, sender) VALUES (?, 'second@s.test')", {ids_["m4"]});
        // Messages missing one table each, and a message of a NULL account.
        testing::Exec(
            "INSERT INTO eh (email_id, received_date, subject, size_bytes, direction) VALUES "
            "('x-norcpt', 1, 'a', 1, 1), ('x-nosender', 2, 'b', 1, 2), ('x-noaccount', 3, 'c', 1, 1), "
            "('x-null', 4, 'd', 1, 2)");
        testing::Exec(
            "INSERT INTO es (email_id, sender) VALUES ('x-norcpt', 'p'), ('x-noaccount', 'q'), ('x-null', 'r'), "
            "('x-nohead', 's')");
        testing::Exec(
            "INSERT INTO er (email_id, recipient) VALUES ('x-nosender', 'p'), ('x-noaccount', 'q'), ('x-null', 'r'), "
            "('x-nohead', 's')");
        testing::Exec(
            "INSERT INTO ea (email_id, account_name) VALUES ('x-norcpt', 'u1'), ('x-nosender', 'u2'), "
            "('x-null', NULL), ('x-nohead', 'u1')");
        for (const char* id : {"x-norcpt", "x-nosender", "x-noaccount", "x-null", "x-nohead"}) ids_[id] = id;

        testing::Exec(
            "INSERT INTO incoming_statistics (rowid, id, account_name, domain_name, reject, no_action, created_at) "
            "VALUES (1, 1, 'u1', 'd', 1, 2, datetime('now')), (2, 2, 'u1', 'd', 3, 4, datetime('now', '-1 day')), "
            "(3, NULL, 'u2', 'd', 5, 6, datetime('now')), (4, NULL, 'u2', 'd', 7, 8, 'now')");
        auto st = db::AMDB().Exec(testing::Ctx(),
                                  "INSERT INTO so_stats (id, so_id, timestamp, ham_count, spam_count) VALUES "
                                  "(1, 'o1', 1700000000, 1, 0), (2, 'o1', 1700000030, 0, 1), (3, 'o2', 1700000100, 2, "
                                  "0), (4, 'o2', 'odd', 1, 1)");
        SV_ASSERT_OK(st);
    }

    // The statement with its names of messages and rows put in.
    std::string Resolve(const std::string& sql) {
        std::string out;
        size_t at = 0;
        for (size_t open = sql.find('{'); open != std::string::npos; open = sql.find('{', at)) {
            const size_t close = sql.find('}', open);
            out += sql.substr(at, open - at);
            std::string name = sql.substr(open + 1, close - open - 1);
            std::string table;
            if (const size_t dot = name.find('.'); dot != std::string::npos) {
                table = name.substr(0, dot);
                name = name.substr(dot + 1);
            }
            const auto id = ids_.find(name);
            EXPECT_NE(id, ids_.end()) << name;
            if (id == ids_.end()) return sql;
            out += table.empty() ? id->second
                                 : "(SELECT MIN(rowid) FROM " + table + " WHERE email_id = '" + id->second + "')";
            at = close + 1;
        }
        return out + sql.substr(at);
    }

    std::map<std::string, std::string> ids_;
};

TEST_F(KeptState, EveryStatementOnEveryBaseTableKeepsEveryKeptTableExact) {
    // Every form by every key of every base table is in the walk.
    for (const auto& [base, keys] : kKeys) {
        for (const auto& form : kForms) {
            for (const auto& key : keys) {
                const bool there = std::any_of(kWrites.begin(), kWrites.end(), [&](const Write& w) {
                    return w.base == base && w.form == form && w.key == key;
                });
                EXPECT_TRUE(there) << base << " " << form << " by " << key;
            }
        }
    }

    testing::Operator quarantine(Root() + "/quarantine.db");
    testing::Operator am(Root() + "/am.db");
    for (const auto& k : db::kept::kTables) {
        testing::Operator& c = k.db == db::kept::Database::AM ? am : quarantine;
        ASSERT_EQ(c.Rows(std::string(k.kept)), c.Rows(std::string(k.recount))) << k.name << " before any write";
    }
    int walked = 0;
    for (const auto& k : db::kept::kTables) {
        testing::Operator& c = k.db == db::kept::Database::AM ? am : quarantine;
        const std::string keptRows(k.kept), recount(k.recount);
        for (const auto& w : kWrites) {
            if (!k.KeptBy(w.base)) continue;
            for (const bool recursive : {false, true}) {
                const std::string sql = Resolve(w.sql);
                SCOPED_TRACE(std::string(k.name) + " after " + sql + (recursive ? " (recursive triggers)" : ""));
                c.Exec(recursive ? "PRAGMA recursive_triggers = ON" : "PRAGMA recursive_triggers = OFF");
                c.Exec("BEGIN");
                const Strings before = c.Rows(recount);
                const bool done = c.Exec(sql) == SQLITE_OK;
                const Strings after = c.Rows(recount);
                EXPECT_EQ(c.Rows(keptRows), after);
                // A statement the schema accepts is not refused: the writes that clash only with what a REPLACE
                // removes, or that give a new key, all run.
                if (w.form != "INSERT" && w.form != "UPDATE") {
                    EXPECT_TRUE(done);
                }
                if (done && before != after) ++walked;
                c.Exec("ROLLBACK");
            }
        }
    }
    // Most statements change what they are walked for.
    EXPECT_GT(walked, 100);
}

}  // namespace
}  // namespace sv::models

namespace sv::models {
namespace {

using testing::Rows;
using Strings = std::vector<std::string>;

class DamagedKeys : public testing::ModelsDB {};

std::string Record(const Email& e) {
    EmailResponse one;
    one.Items.push_back(e);
    return base::json::Marshal(one).value();
}

// Kept rows damaged on purpose: another account's messages kept as the account's, a message kept in the other
// direction, one kept as complete without a recipient, one without a head, and counts too high so that no page is
// cut short by them. The account's pages, walked to their end in every order and direction, show only messages that
// the plain statement shows, each as it shows it and in its order; a damaged row leaves its page short by one and
// moves no other page.
TEST_F(DamagedKeys, NeverShowAMessageThePlainStatementDoesNot) {
    for (int i = 0; i < 24; ++i) {
        Email e = testing::NewEmail(i % 3 == 0 ? "u1" : "u2", i % 2 == 0 ? "out" : "in");
        e.ReceivedDate = 1700000000 + 37 * ((i * 7) % 24);
        e.Subject = "subj " + std::to_string((i * 5) % 24);
        e.Sender = "s" + std::to_string((i * 11) % 24) + "@s.test";
        e.Recipients = {"r" + std::to_string((i * 13) % 24) + "@r.test"};
        SV_ASSERT_OK(e.Save());
    }
    testing::Exec(
        "INSERT OR IGNORE INTO email_keys (account_name, email_id, direction, received_date, subject, sender, "
        "recipient, complete, account_row) SELECT 'u1', email_id, direction, received_date, subject, sender, "
        "recipient, complete, "
        "account_row FROM email_keys WHERE account_name = 'u2' AND email_id < '8'");
    testing::Exec(
        "UPDATE email_keys SET direction = 3 - direction WHERE account_name = 'u1' AND email_id = (SELECT "
        "MIN(email_id) "
        "FROM email_keys WHERE account_name = 'u1')");
    // A message without a recipient row, which no listing shows.
    testing::Exec(
        "INSERT INTO eh (email_id, received_date, subject, size_bytes, direction) VALUES ('x-incomplete', "
        "1700000100, 'subj x', 1, 1)");
    testing::Exec("INSERT INTO es (email_id, sender) VALUES ('x-incomplete', 's@s.test')");
    testing::Exec("INSERT INTO ea (email_id, account_name) VALUES ('x-incomplete', 'u1')");
    testing::Exec(
        "INSERT OR REPLACE INTO email_keys (account_name, email_id, direction, received_date, subject, sender, "
        "recipient, complete, account_row) VALUES ('u1', 'x-incomplete', 1, 1700000100, 'subj x', 's@s.test', "
        "'x@r.test', 1, 1), ('u1', 'ghost', 1, 1700000200, 'subj g', 'g@s.test', 'g@r.test', 1, 1)");
    testing::Exec("UPDATE email_counts SET n = n + 20");
    testing::Exec("UPDATE email_counts_all SET n = n + 20");
    ASSERT_NE(Rows("SELECT COUNT(*) FROM email_keys WHERE account_name = 'u1'"),
              Rows("SELECT COUNT(*) FROM ea WHERE account_name = 'u1'"));

    int fast = 0;
    for (const char* order :
         {"received_date-", "received_date+", "subject+", "email_id-", "sender+", "recipient-", ""}) {
        for (const char* direction : {"out", "in", ""}) {
            SCOPED_TRACE(std::string("order ") + order + " direction " + direction);
            EmailParams all{.AccountName = "u1",
                            .Limit = -1,
                            .OrderBy = order,
                            .Direction = direction,
                            .AnyDirection = *direction == '\0'};
            auto plain = all.SelectPlain();
            SV_ASSERT_OK(plain);
            Strings want;
            for (const auto& e : plain->Items) want.push_back(Record(e));

            Strings got;
            std::set<std::string> seen;
            for (int64_t offset = 0; offset < 60; offset += 5) {
                EmailParams p{.AccountName = "u1",
                              .Limit = 5,
                              .Offset = offset,
                              .OrderBy = order,
                              .Direction = direction,
                              .AnyDirection = *direction == '\0'};
                EmailParams probe = p;
                probe.prepare();
                std::optional<int64_t> counted;
                if (auto q = probe.pageRowsQuery(counted); q && *q) ++fast;
                auto page = p.Select();
                SV_ASSERT_OK(page);
                EXPECT_LE(page->Items.size(), 5u);
                for (const auto& e : page->Items) {
                    EXPECT_TRUE(seen.insert(e.ID).second) << e.ID << " on two pages";
                    got.push_back(Record(e));
                }
            }
            // The pages in turn are the plain statement's listing with the damaged rows' messages left out (an
            // unordered page is in no order but its own).
            auto w = want.begin();
            for (const auto& g : got) {
                w = std::find(*order == '\0' ? want.begin() : w, want.end(), g);
                ASSERT_NE(w, want.end()) << g << " is not the plain listing's, or out of its order";
            }
            // Only the message kept in the other direction can be missing.
            EXPECT_GE(got.size() + 1, want.size());
        }
    }
    // The kept keys answered most pages.
    EXPECT_GT(fast, 100);
}

}  // namespace
}  // namespace sv::models

namespace sv::models {
namespace {

// The "Kept tables" section of DESIGN.md.
std::string KeptSection() {
    std::ifstream in(std::string(SV_SOURCE_DIR) + "/DESIGN.md");
    std::stringstream all;
    all << in.rdbuf();
    const std::string text = all.str();
    const size_t from = text.find("\n## Kept tables\n");
    EXPECT_NE(from, std::string::npos) << "DESIGN.md has no \"## Kept tables\" section";
    if (from == std::string::npos) return "";
    return text.substr(from, text.find("\n## ", from + 1) - from);
}

std::string OneLine(std::string_view sql) {
    std::string out;
    for (const char c : sql) {
        if (std::isspace(static_cast<unsigned char>(c))) {
            if (!out.empty() && out.back() != ' ') out += ' ';
        } else {
            out += c;
        }
    }
    if (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
}

// The words of a text (SQL names and keywords), in order.
std::vector<std::string> Words(std::string_view text) {
    std::vector<std::string> out;
    std::string w;
    for (const char c : text) {
        if (std::isalnum(static_cast<unsigned char>(c)) || c == '_') {
            w += c;
        } else if (!w.empty()) {
            out.push_back(std::move(w));
            w.clear();
        }
    }
    if (!w.empty()) out.push_back(std::move(w));
    return out;
}

// Every word of every `code` span, with `a_{x,y}_b` read as a_x_b and a_y_b.
std::set<std::string> NamedIn(const std::string& section) {
    std::vector<std::string> spans;
    for (size_t at = section.find('`'); at != std::string::npos;) {
        const size_t end = section.find('`', at + 1);
        if (end == std::string::npos) break;
        spans.push_back(section.substr(at + 1, end - at - 1));
        at = section.find('`', end + 1);
    }
    std::set<std::string> words;
    while (!spans.empty()) {
        const std::string span = std::move(spans.back());
        spans.pop_back();
        const size_t open = span.find('{');
        const size_t close = span.find('}', open);
        if (open != std::string::npos && close != std::string::npos) {
            std::stringstream alternatives(span.substr(open + 1, close - open - 1));
            for (std::string a; std::getline(alternatives, a, ',');) {
                spans.push_back(span.substr(0, open) + a + span.substr(close + 1));
            }
            continue;
        }
        for (auto& w : Words(span)) words.insert(std::move(w));
    }
    return words;
}

// The tables and views a trigger's body writes: INSERT [OR x] INTO t, REPLACE INTO t, DELETE FROM t, UPDATE [OR x] t.
std::set<std::string> WrittenBy(std::string_view body) {
    const std::vector<std::string> w = Words(body);
    std::set<std::string> out;
    for (size_t i = 0; i < w.size(); ++i) {
        size_t at = i + 1;
        if ((w[i] == "INSERT" || w[i] == "UPDATE") && at + 1 < w.size() && w[at] == "OR") at += 2;
        if (w[i] == "INSERT" || w[i] == "REPLACE") {
            if (at + 1 < w.size() && w[at] == "INTO") out.insert(w[at + 1]);
        } else if (w[i] == "DELETE") {
            if (at + 1 < w.size() && w[at] == "FROM") out.insert(w[at + 1]);
        } else if (w[i] == "UPDATE" && at < w.size() && w[at] != "SET") {
            out.insert(w[at]);
        }
    }
    return out;
}

class KeptTables : public testing::ModelsDB {};

// The map quotes each kept table's recount as the source has it, and names every trigger of both databases and
// every table or view one writes.
TEST_F(KeptTables, DesignQuotesEveryRecount) {
    const std::string section = KeptSection();
    std::map<std::string, std::string> quoted;
    const std::string kOpen = "```sql\n-- ";
    for (size_t at = section.find(kOpen); at != std::string::npos; at = section.find(kOpen, at + 1)) {
        const size_t name = at + kOpen.size();
        const size_t body = section.find('\n', name);
        const size_t end = section.find("```", body);
        ASSERT_NE(end, std::string::npos) << "an unclosed block in DESIGN.md's \"Kept tables\"";
        const std::string table = section.substr(name, body - name);
        EXPECT_TRUE(quoted.emplace(table, OneLine(section.substr(body, end - body))).second)
            << table << " quoted twice";
    }
    for (const auto& t : db::kept::kTables) {
        const auto q = quoted.find(std::string(t.name));
        if (q == quoted.end()) {
            ADD_FAILURE() << t.name << ": no quote of its recount in DESIGN.md's \"Kept tables\"";
            continue;
        }
        EXPECT_EQ(q->second, OneLine(t.recount))
            << t.name << ": DESIGN.md quotes another recount than db/kept_tables.h";
        quoted.erase(q);
    }
    for (const auto& [name, sql] : quoted) ADD_FAILURE() << name << ": quoted, but no kept table of db/kept_tables.h";

    const std::set<std::string> named = NamedIn(section);
    int triggers = 0;
    for (const char* file : {"/quarantine.db", "/am.db"}) {
        testing::Operator c(Root() + file);
        for (const std::string& row : c.Rows("SELECT name || '|' || sql FROM sqlite_master WHERE type = 'trigger'")) {
            const std::string name = row.substr(0, row.find('|'));
            ++triggers;
            EXPECT_TRUE(named.contains(name)) << "trigger " << name << " is not on the map";
            for (const std::string& t : WrittenBy(row.substr(row.find("BEGIN")))) {
                EXPECT_TRUE(named.contains(t)) << t << ", written by " << name << ", is not on the map";
            }
        }
    }
    EXPECT_GT(triggers, 45);
}

}  // namespace
}  // namespace sv::models
