// The search's faster statements against its plain ones on random databases and random searches, the kept message
// counts against a recount after any writes, and the plans of the hot statements.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <utility>
#include <variant>

#include "base/json/writer.h"
#include "db/kept_tables.h"
#include "models/account_state_updater.h"
#include "models/email.h"
#include "models/email_params.h"
#include "models/incoming_stats.h"
#include "models/models_testing.h"
#include "testing/status.h"

namespace sv::models {
namespace {

using testing::Exec;
using testing::Rows;
using Strings = std::vector<std::string>;

const Strings kAccounts = {"hot", "a1", "a2", "a3", "a4", "a5"};

class SearchDiff : public testing::ModelsDB {
protected:
    std::mt19937 rng_{20261217};

    int64_t Pick(int64_t n) { return std::uniform_int_distribution<int64_t>(0, n - 1)(rng_); }
    bool Chance(int percent) { return Pick(100) < percent; }

    // Messages saved and deleted as the service does; every sort key of a message is its own (no ties), so that
    // every order is a total one.
    void Populate(int messages) {
        std::vector<int64_t> dates;
        for (int i = 0; i < messages; ++i) dates.push_back(1700000000 + 7 * i);
        std::shuffle(dates.begin(), dates.end(), rng_);
        for (int i = 0; i < messages; ++i) {
            Email e;
            e.AccountName = Chance(40) ? "hot" : kAccounts[static_cast<size_t>(1 + Pick(5))];
            e.Direction = Chance(50) ? "out" : "in";
            e.SizeBytes = 100 + Pick(1000);
            e.ReceivedDate = dates[static_cast<size_t>(i)];
            e.Subject = "subj " + std::to_string(Pick(1000000)) + "-" + std::to_string(i);
            e.Sender = "s" + std::to_string(i) + "@d" + std::to_string(Pick(4)) + ".test";
            const int64_t n = 1 + Pick(3);
            for (int64_t k = 0; k < n; ++k) e.Recipients.push_back("r" + std::to_string(Pick(8)) + "@x.test");
            e.Reasons = Chance(50) ? std::vector<std::string>{"BAYES_SPAM", "X"} : std::vector<std::string>{"VIRUS"};
            if (Chance(30)) e.ScriptHeader = ScriptHeader{"raw", "dom", "/p"};
            SV_ASSERT_OK(e.Save());
            ids_.push_back(e.ID);
            held_.push_back(e);
        }
        for (size_t i = 0; i < ids_.size(); i += 7) {
            Email e;
            e.ID = ids_[i];
            SV_ASSERT_OK(e.Delete());
        }
        // Rows no save writes: a message without recipients, one without a sender, one of two accounts, one of
        // direction 0.
        Exec(
            "INSERT INTO eh (email_id, received_date, subject, size_bytes, direction) VALUES "
            "('x-norcpt', 1, 'n1', 5, 1), ('x-nosender', 2, 'n2', 5, 2), ('x-two', 3, 'n3', 5, 1), "
            "('x-zero', 4, 'n4', 5, 0)");
        Exec("INSERT INTO es (email_id, sender) VALUES ('x-norcpt', 'z1'), ('x-two', 'z3'), ('x-zero', 'z4')");
        Exec("INSERT INTO er (email_id, recipient) VALUES ('x-nosender', 'q'), ('x-two', 'q'), ('x-zero', 'q')");
        Exec(
            "INSERT INTO ea (email_id, account_name) VALUES ('x-norcpt', 'a1'), ('x-nosender', 'a1'), "
            "('x-two', 'a1'), ('x-two', 'a2'), ('x-zero', 'a3')");
        for (const char* id : {"x-norcpt", "x-nosender", "x-two", "x-zero"}) ids_.emplace_back(id);
        held_.push_back({.ID = "x-norcpt",
                         .AccountName = "a1",
                         .Sender = "z1",
                         .ReceivedDate = 1,
                         .Subject = "n1",
                         .Direction = "out"});
        held_.push_back({.ID = "x-nosender",
                         .AccountName = "a1",
                         .Recipients = {"q"},
                         .ReceivedDate = 2,
                         .Subject = "n2",
                         .Direction = "in"});
        held_.push_back({.ID = "x-two",
                         .AccountName = "a2",
                         .Sender = "z3",
                         .Recipients = {"q"},
                         .ReceivedDate = 3,
                         .Subject = "n3",
                         .Direction = "out"});
        held_.push_back({.ID = "x-zero",
                         .AccountName = "a3",
                         .Sender = "z4",
                         .Recipients = {"q"},
                         .ReceivedDate = 4,
                         .Subject = "n4",
                         .Direction = "undefined"});
    }

    uint64_t Random() { return static_cast<uint64_t>(rng_()) << 32 | rng_(); }

    // Sets the filters of the given rows of Filters(), each drawn from one held message, so that filters drawn
    // together still match something.
    void Draw(EmailParams& p, const std::vector<size_t>& rows) {
        const Email& from = held_[static_cast<size_t>(Pick(held_.size()))];
        for (const size_t i : rows) Filters()[i].draw(p, from, Random());
    }

    // Every sort key of the table and its directions, a name outside it, and no order.
    static Strings Orders() {
        Strings out = {"", "xy", "bogus-", "bogus+"};
        for (const SortKey k : kSortKeys) {
            for (const char dir : {'-', '+', ' '}) out.push_back(std::string(Row(k).name) + dir);
        }
        return out;
    }

    EmailParams RandomParams() {
        static const Strings kOrders = Orders();
        EmailParams p;
        p.AnyDirection = true;  // the direction is drawn with the other filters
        // Most searches filter on the kept filters only (the account and the direction): those take the faster
        // statements. The others draw one filter the kept forms do not answer, sometimes more.
        const auto filters = Filters();
        std::vector<size_t> order(filters.size());
        for (size_t i = 0; i < order.size(); ++i) order[i] = i;
        std::shuffle(order.begin(), order.end(), rng_);
        const bool more = Chance(30);
        bool first = true;
        std::set<std::string_view> fields;
        std::vector<size_t> rows;
        for (const size_t i : order) {
            const Filter& f = filters[i];
            if (fields.contains(f.field)) continue;
            const bool drawn = f.kept ? Chance(60) : more && (std::exchange(first, false) || Chance(15));
            if (!drawn) continue;
            fields.insert(f.field);
            rows.push_back(i);
        }
        Draw(p, rows);
        if (Chance(10)) {
            const int64_t n = 1 + Pick(3);
            for (int64_t k = 0; k < n; ++k) p.IDs.push_back(ids_[static_cast<size_t>(Pick(ids_.size()))]);
            if (Chance(30)) {
                p.AnyDirection = false;
                p.Direction = "IN";
            }
        }
        if (Chance(70)) p.OrderBy = kOrders[static_cast<size_t>(Pick(kOrders.size()))];
        const int64_t limits[] = {0, 1, 7, 50, 120, 500, -1};
        p.Limit = limits[Pick(7)];
        if (p.Limit == 500) p.Unlimited = Chance(50);
        const int64_t offsets[] = {0, 0, 3, 40, 180, 100000};
        if (p.Limit != -1) p.Offset = offsets[Pick(6)];
        return p;
    }

    static std::string Answer(const base::Result<EmailResponse>& r) {
        if (!r) return "error: " + r.error().Text();
        auto text = base::json::Marshal(*r);
        return text ? *text : "unencodable";
    }

    static std::string Describe(const EmailParams& p) {
        std::string filters;
        for (const Filter& f : Filters()) {
            if (!f.set(p)) continue;
            db::Args args;
            filters += " " + f.condition(p, f.field, args);
            for (const auto& a : args) {
                const auto& v = a.value();
                if (const auto* i = std::get_if<int64_t>(&v)) filters += " " + std::to_string(*i);
                if (const auto* t = std::get_if<std::string>(&v)) filters += " '" + *t + "'";
            }
        }
        return "order=" + p.OrderBy + " limit=" + std::to_string(p.Limit) + " offset=" + std::to_string(p.Offset) +
               " ids=" + std::to_string(p.IDs.size()) + " direction=" + p.Direction + filters;
    }

    void SubstringRound(int searches, int& onePass, int& pages, const Strings& accounts = kAccounts);

    Strings ids_;
    std::vector<Email> held_;  // the messages saved, deleted ones too, and the rows no save writes
};

TEST_F(SearchDiff, EveryAnswerIsThePlainStatementsAnswer) {
    Populate(400);
    int fast = 0;
    for (int i = 0; i < 1500; ++i) {
        EmailParams p = RandomParams();
        EmailParams plain = p;
        EmailParams probe = p;
        probe.prepare();
        std::optional<int64_t> counted;
        if (auto q = probe.pageRowsQuery(counted); q && *q) ++fast;
        const std::string want = Answer(plain.SelectPlain());
        const std::string got = Answer(p.Select());
        ASSERT_EQ(got, want) << Describe(p);
    }
    // The faster statements did run.
    EXPECT_GT(fast, 200);
}

// Every combination of filters that the table allows (at most one row of a field), each drawn from a held message,
// under the sort keys: the answer is the plain statements'. A combination of the kept filters and at most one other
// takes every sort key, so a filter that the gate lets through to the kept forms fails here under the kept walks,
// the kept counts and the plain listing beside them; a filter that the generator leaves out fails the coverage.
TEST_F(SearchDiff, EveryCombinationOfFiltersAndSortKeys) {
    Populate(200);
    const auto filters = Filters();
    const Strings orders = Orders();
    std::vector<int> set(filters.size());
    std::map<std::string, int> fastByOrder;
    for (uint32_t mask = 0; mask < (1U << filters.size()); ++mask) {
        std::vector<size_t> rows;
        std::set<std::string_view> fields;
        int others = 0;
        for (size_t i = 0; i < filters.size(); ++i) {
            if ((mask >> i & 1) == 0) continue;
            rows.push_back(i);
            fields.insert(filters[i].field);
            if (!filters[i].kept) ++others;
        }
        if (fields.size() < rows.size()) continue;
        // The kept filters alone take every sort key eight times (pages of every plan), with one other filter once,
        // and more filters take one sort key.
        Strings mine;
        for (int rep = 0; rep < (others == 0 ? 8 : 1); ++rep) {
            if (others > 1) mine.push_back(orders[static_cast<size_t>(Pick(orders.size()))]);
            if (others <= 1) mine.insert(mine.end(), orders.begin(), orders.end());
        }
        for (const auto& order : mine) {
            EmailParams p{.OrderBy = order, .AnyDirection = true};
            Draw(p, rows);
            const int64_t limits[] = {0, 1, 7, 50, -1};
            p.Limit = limits[Pick(5)];
            const int64_t offsets[] = {0, 0, 3, 40, 100000};
            p.Offset = offsets[Pick(5)];

            EmailParams probe = p;
            probe.prepare();
            for (size_t i = 0; i < filters.size(); ++i) set[i] += filters[i].set(probe) ? 1 : 0;
            std::optional<int64_t> counted;
            if (auto q = probe.pageRowsQuery(counted); q && *q) ++fastByOrder[order.size() > 2 ? order : ""];
            EmailParams plain = p;
            ASSERT_EQ(Answer(p.Select()), Answer(plain.SelectPlain())) << Describe(p);
        }
    }
    // Every filter was set, alone and among others.
    for (size_t i = 0; i < filters.size(); ++i) EXPECT_GT(set[i], 200) << filters[i].field << " " << i;
    // Every sort key that a walk serves took one, in both directions.
    for (const SortKey k : kSortKeys) {
        for (const char dir : {'-', '+'}) {
            const std::string order = std::string(Row(k).name) + dir;
            if (Row(k).walk != SortWalk::None) {
                EXPECT_GT(fastByOrder[order], 5) << order;
            }
        }
    }
    EXPECT_GT(fastByOrder[""], 50);
}

// Random substring searches of root and of accounts against the plain statements, at every offset; counts those
// that took the one pass and those whose page holds messages.
void SearchDiff::SubstringRound(int searches, int& onePass, int& pages, const Strings& accounts) {
    for (int i = 0; i < searches; ++i) {
        EmailParams p;
        if (Chance(50)) p.AccountName = accounts[static_cast<size_t>(Pick(static_cast<int64_t>(accounts.size())))];
        if (Chance(40)) {
            p.AnyDirection = true;
        } else {
            p.Direction = Chance(50) ? "out" : "in";
        }
        // One substring filter or two, sometimes with a date.
        for (int64_t k = 0, n = 1 + Pick(2); k < n; ++k) {
            switch (Pick(5)) {
                case 0:
                    p.Subject = Chance(50) ? "tie" : std::to_string(Pick(10));
                    break;
                case 1:
                    p.Sender = Chance(50) ? "d" + std::to_string(Pick(3)) : "TIE";
                    break;
                case 2:
                    p.Recipients = {"r" + std::to_string(Pick(8))};
                    break;
                case 3:
                    p.Reason = Chance(50) ? "bayes" : "VIR";
                    break;
                default:
                    p.Subject = "subj";
            }
        }
        if (Chance(15)) p.Since = 1700000000 + Pick(2000);
        // Mostly the default page (unordered): the one that is sliced from one pass.
        if (Chance(25)) {
            p.OrderBy = std::string(Row(kSortKeys[static_cast<size_t>(Pick(std::size(kSortKeys)))]).name) +
                        (Chance(50) ? "-" : "+");
        }
        const int64_t limits[] = {0, 1, 3, 7, 50, 120};
        p.Limit = limits[Pick(6)];
        const int64_t offsets[] = {0, 0, 1, 5, 17, 60, 1000};
        p.Offset = offsets[Pick(7)];

        EmailParams probe = p;
        probe.prepare();
        if (probe.onePass()) ++onePass;
        EmailParams plain = p;
        const auto want = plain.SelectPlain();
        ASSERT_EQ(Answer(p.Select()), Answer(want)) << Describe(p);
        if (want && !want->Items.empty()) ++pages;
    }
}

// Substring searches of root and of accounts, with sort keys that tie (subjects, senders, recipients, accounts) and
// messages of several rows: the page sliced from one pass over the matches and its count are the plain statements'
// page and count, at every offset, the page's edge falling among tied keys.
TEST_F(SearchDiff, SubstringSearchesReadTheirMatchesOnce) {
    Populate(300);
    Exec("UPDATE eh SET subject = 'tie ' || (rowid % 6) || ' subj' WHERE rowid % 2 = 0");
    Exec("UPDATE es SET sender = 'tie' || (rowid % 5) || '@d1.test' WHERE rowid % 3 = 0");
    Exec(
        "INSERT INTO es (email_id, sender) SELECT email_id, 'two' || (rowid % 3) || '@d2.test' FROM es "
        "WHERE rowid % 7 = 0");
    Exec("INSERT INTO ea (email_id, account_name) SELECT email_id, 'a4' FROM ea WHERE rowid % 9 = 0");
    Exec("UPDATE er SET recipient = NULL WHERE rowid % 13 = 0");
    int onePass = 0;
    int pages = 0;
    SubstringRound(800, onePass, pages);
    // The one pass answered most of them, most of those with messages on the page.
    EXPECT_GT(onePass, 500);
    EXPECT_GT(pages, 150);
}

// The pass skips its probes for a sender, recipient and account row when every message has them all, and an
// account's sender probe when each message has one sender row, as the kept counts and the row counts show in the
// statement's snapshot: the same answers while that holds, and once a message has two senders, once some lack one
// while the number of sender rows still equals the number of heads, and once a head has no rows at all.
TEST_F(SearchDiff, SubstringPassTrustsCompleteMessages) {
    Populate(300);
    for (const char* t : {"eh", "es", "er", "ea"}) Exec(std::string("DELETE FROM ") + t + " WHERE email_id LIKE 'x-%'");
    Exec("UPDATE eh SET subject = 'tie ' || (rowid % 6) || ' subj' WHERE rowid % 2 = 0");
    Exec("UPDATE es SET sender = 'tie' || (rowid % 5) || '@d1.test' WHERE rowid % 3 = 0");
    Exec("INSERT INTO ea (email_id, account_name) SELECT email_id, 'a4' FROM ea WHERE rowid % 9 = 0");
    // Root finds a message whose only account row names no account; no account does.
    Exec("UPDATE ea SET account_name = NULL WHERE rowid % 17 = 0");
    // An account too small to count the quarantine's rows for: it probes its senders.
    Exec("UPDATE ea SET account_name = 'tiny' WHERE rowid = (SELECT MIN(rowid) FROM ea WHERE account_name = 'a1')");
    Exec("UPDATE er SET recipient = NULL WHERE rowid % 13 = 0");
    const auto shape = [] {
        return Rows(
            "SELECT ((SELECT COUNT(*) FROM eh) = (SELECT SUM(n) FROM email_counts_all)) || ' ' || "
            "((SELECT COUNT(*) FROM es) = (SELECT COUNT(*) FROM eh))");
    };
    Strings accounts = kAccounts;
    accounts.emplace_back("tiny");
    int onePass = 0;
    int pages = 0;
    ASSERT_EQ(shape(), Strings{"1 1"});
    SubstringRound(300, onePass, pages, accounts);

    // Second sender rows, some the only ones that match.
    Exec(
        "INSERT INTO es (email_id, sender) SELECT email_id, 'two' || (rowid % 3) || '@d2.test' FROM es "
        "WHERE rowid % 7 = 0");
    ASSERT_EQ(shape(), Strings{"1 0"});
    SubstringRound(300, onePass, pages, accounts);

    // As many messages without a sender as there are second sender rows.
    Exec(
        "DELETE FROM es WHERE email_id IN (SELECT email_id FROM es GROUP BY email_id HAVING COUNT(*) = 1 "
        "ORDER BY email_id LIMIT (SELECT COUNT(*) - COUNT(DISTINCT email_id) FROM es))");
    ASSERT_EQ(shape(), Strings{"0 1"});
    SubstringRound(300, onePass, pages, accounts);

    Exec("INSERT INTO eh (email_id, received_date, subject, size_bytes, direction) VALUES ('x-lone', 9, 'tie', 5, 1)");
    SubstringRound(200, onePass, pages, accounts);
    EXPECT_GT(onePass, 700);
    EXPECT_GT(pages, 200);
}

// A filter whose exact condition the plain listing walks an index for (an exact date, several recipients exactly)
// puts the unordered page in that index's order, ties by rowid: such a search keeps the plain listing, a substring
// filter beside it or not.
TEST_F(SearchDiff, ExactFiltersKeepThePlainListingsOrder) {
    Populate(200);
    Exec("UPDATE eh SET received_date = 1700000000 WHERE rowid % 3 = 0");
    int pages = 0;
    for (const std::string account : {"", "hot"}) {
        for (const auto& exact :
             {EmailParams{.ReceivedDate = 1700000000}, EmailParams{.Recipients = {"r1@x.test", "r2@x.test"}}}) {
            for (const int64_t offset : {0, 1, 5, 20}) {
                EmailParams p = exact;
                p.AccountName = account;
                p.Subject = "subj";
                p.AnyDirection = true;
                p.Limit = 7;
                p.Offset = offset;
                EmailParams probe = p;
                probe.prepare();
                EXPECT_FALSE(probe.onePass()) << Describe(p);
                EmailParams plain = p;
                const auto want = plain.SelectPlain();
                ASSERT_EQ(Answer(p.Select()), Answer(want)) << Describe(p);
                if (want && want->Items.size() > 1) ++pages;
            }
        }
    }
    EXPECT_GT(pages, 8);
}

// Many messages of one sender or recipient, messages with two sender rows, NULL keys and accounts with two rows of
// one message: a page sorted by sender or recipient holds the messages that the plain statement's page holds,
// whichever statement finds them.
TEST_F(SearchDiff, TiedKeysFallOnThePlainStatementsPages) {
    Populate(300);
    Exec("UPDATE es SET sender = 'tie' || (rowid % 5) || '@t.test' WHERE rowid % 3 <> 0");
    Exec(
        "INSERT INTO es (email_id, sender) SELECT email_id, 'tie' || (rowid % 4) || '@u.test' FROM es "
        "WHERE rowid % 7 = 0");
    Exec("INSERT INTO ea (email_id, account_name) SELECT email_id, account_name FROM ea WHERE rowid % 11 = 0");
    Exec("UPDATE es SET sender = NULL WHERE rowid % 17 = 0");
    Exec("UPDATE er SET recipient = NULL WHERE rowid % 13 = 0");
    int walks = 0;
    int sorts = 0;
    for (int i = 0; i < 600; ++i) {
        EmailParams p;
        if (Chance(70)) p.AccountName = kAccounts[static_cast<size_t>(Pick(3))];
        if (Chance(40)) {
            p.AnyDirection = true;
        } else {
            p.Direction = Chance(50) ? "out" : "in";
        }
        const bool bySender = Chance(60);
        p.OrderBy = std::string(bySender ? "sender" : "recipient") + (Chance(50) ? "-" : "+");
        const int64_t limits[] = {1, 3, 7, 20, 120};
        p.Limit = limits[Pick(5)];
        const int64_t offsets[] = {0, 0, 2, 9, 40, 100};
        p.Offset = offsets[Pick(6)];

        EmailParams plain = p;
        const auto plainAnswer = plain.SelectPlain();
        const std::string want = Answer(plainAnswer);
        ASSERT_EQ(Answer(p.Select()), want) << Describe(p);

        // Each statement that the page may take, whichever the sizes choose: the walk (as if the account held
        // every message) and the sort of the kept keys (as if it held almost none).
        EmailParams probe = p;
        probe.prepare();
        auto matching = probe.MaxCount();
        SV_ASSERT_OK(matching);
        if (!plainAnswer || *matching <= p.Offset) continue;
        // The page's messages; the listing then orders them by their rows, as the plain statement does.
        Strings wantIDs;
        for (const auto& e : plainAnswer->Items) wantIDs.push_back(e.ID);
        std::sort(wantIDs.begin(), wantIDs.end());
        for (const auto& [m, a] : {std::pair<int64_t, int64_t>{1000000000, 1}, {1, 1000000000}}) {
            const auto q = probe.buildPageQuery(m, a);
            if (!q) continue;
            if (q->sql.find("es_sender_idx") != std::string::npos) ++walks;
            if (q->sql.find("k.complete") != std::string::npos) ++sorts;
            Strings got = Rows(q->sql, q->args);
            std::sort(got.begin(), got.end());
            ASSERT_EQ(got, wantIDs) << Describe(p) << "\n" << q->sql;
        }
    }
    // Both the walk and the sort of the kept keys ran.
    EXPECT_GT(walks, 80);
    EXPECT_GT(sorts, 100);
}

TEST_F(SearchDiff, OnlyTheCountIsLeftOut) {
    Populate(60);
    for (const auto& account : {std::string(), std::string("hot")}) {
        EmailParams p{.IDs = {ids_[1], ids_[2]}, .AccountName = account, .AnyDirection = true};
        EmailParams without = p;
        without.WithoutCount = true;
        auto full = p.Select();
        auto page = without.Select();
        SV_ASSERT_OK(full);
        SV_ASSERT_OK(page);
        EXPECT_EQ(page->MaxCount, 0);
        full->MaxCount = 0;
        EXPECT_EQ(Answer(page), Answer(full));
    }
}

// The counts that the triggers keep, against a recount from the rows, after every kind of write to the four tables
// (REPLACE by either key of a head and by the rowid of the others, and writes ignored on a clash, among them).
TEST_F(SearchDiff, KeptCountsFollowEveryWrite) {
    Populate(40);
    // Each account's counts, then the server's.
    const auto counts = [](std::string_view db::kept::Table::*which) {
        Strings out = Rows(db::kept::Of("email_counts").*which);
        for (auto& r : Rows(db::kept::Of("email_counts_all").*which)) out.push_back("ALL|" + r);
        return out;
    };
    const auto recount = [&] { return counts(&db::kept::Table::recount); };
    const auto kept = [&] { return counts(&db::kept::Table::kept); };
    // The sort keys kept per message and account, against the head's own and the first sender and recipient rows.
    const auto keys = [] { return Rows(db::kept::Of("email_keys").kept); };
    const auto rekey = [] { return Rows(db::kept::Of("email_keys").recount); };
    ASSERT_EQ(kept(), recount());
    ASSERT_EQ(keys(), rekey());

    const Strings pool = {ids_[0],  ids_[1],    ids_[2],      ids_[3],  "x-two",
                          "x-zero", "x-norcpt", "x-nosender", "fresh1", "fresh2"};
    const auto id = [&] { return pool[static_cast<size_t>(Pick(pool.size()))]; };
    const auto account = [&] { return kAccounts[static_cast<size_t>(Pick(4))]; };
    for (int i = 0; i < 600; ++i) {
        const std::string x = id();
        std::string what;
        switch (Pick(22)) {
            case 21:
                what = "replace eh by rowid";
                Exec(Chance(50) ? "REPLACE INTO eh (rowid, email_id, received_date, size_bytes, direction) VALUES "
                                  "((SELECT rowid FROM eh WHERE email_id = ?), ?, 1, 1, 1)"
                                : "UPDATE OR REPLACE eh SET rowid = COALESCE((SELECT rowid FROM eh WHERE email_id = "
                                  "?), rowid) WHERE email_id = ?",
                     {x, id()});
                break;
            case 20:
                what = "insert or ignore ea by rowid";
                Exec(
                    "INSERT OR IGNORE INTO ea (rowid, email_id, account_name) VALUES ((SELECT MIN(rowid) FROM ea "
                    "WHERE email_id = ?), ?, ?)",
                    {x, id(), account()});
                break;
            case 19: {
                what = "update or replace rowid";
                const char* table[] = {"es", "er", "ea"};
                const std::string t = table[Pick(3)];
                Exec("UPDATE OR REPLACE " + t + " SET rowid = COALESCE((SELECT MIN(rowid) FROM " + t +
                         " WHERE email_id = ?), rowid) WHERE rowid = (SELECT MAX(rowid) FROM " + t +
                         " WHERE email_id = ?)",
                     {id(), x});
                break;
            }
            case 18:
                what = "replace es/er/ea by rowid";
                switch (Pick(3)) {
                    case 0:
                        Exec(
                            "REPLACE INTO es (rowid, email_id, sender) VALUES ((SELECT MIN(rowid) FROM es WHERE "
                            "email_id = ?), ?, ?)",
                            {x, id(), "v" + std::to_string(Pick(5))});
                        break;
                    case 1:
                        Exec(
                            "INSERT OR REPLACE INTO er (rowid, email_id, recipient) VALUES ((SELECT MAX(rowid) FROM er "
                            "WHERE email_id = ?), ?, ?)",
                            {x, id(), "v" + std::to_string(Pick(5))});
                        break;
                    default:
                        Exec(
                            "REPLACE INTO ea (rowid, email_id, account_name) VALUES ((SELECT MIN(rowid) FROM ea WHERE "
                            "email_id = ?), ?, ?)",
                            {x, Chance(50) ? x : id(), account()});
                }
                break;
            case 17:
                what = "update ea rowid";
                Exec(
                    "UPDATE OR IGNORE ea SET rowid = rowid + 1000 WHERE rowid = (SELECT MIN(rowid) FROM ea WHERE "
                    "email_id = ?)",
                    {x});
                break;
            case 16:
                what = "update es/er value";
                Exec(Chance(50)
                         ? "UPDATE es SET sender = ? WHERE rowid = (SELECT MIN(rowid) FROM es WHERE email_id = ?)"
                         : "UPDATE er SET recipient = ? WHERE rowid = (SELECT MIN(rowid) FROM er WHERE "
                           "email_id = ?)",
                     {"v" + std::to_string(Pick(5)), x});
                break;
            case 12:
                what = "update eh keys";
                Exec("UPDATE eh SET received_date = ?, subject = ? WHERE email_id = ?",
                     {Pick(5), Chance(20) ? db::Arg(nullptr) : db::Arg("s" + std::to_string(Pick(5))), x});
                break;
            case 13:
                what = "replace eh";
                Exec(
                    "REPLACE INTO eh (email_id, received_date, subject, size_bytes, direction) VALUES (?, ?, 'r', 1, "
                    "?)",
                    {x, Pick(5), Pick(3)});
                break;
            case 14:
                what = "update or replace eh id";
                Exec("UPDATE OR REPLACE eh SET email_id = ? WHERE email_id = ?", {id(), x});
                break;
            case 15:
                what = "vacuum";
                if (Chance(20)) Exec("VACUUM");
                break;
            case 0:
                what = "insert eh";
                Exec("INSERT OR IGNORE INTO eh (email_id, received_date, size_bytes, direction) VALUES (?, 1, 1, ?)",
                     {x, Pick(3)});
                break;
            case 1:
                what = "delete eh";
                Exec("DELETE FROM eh WHERE email_id = ?", {x});
                break;
            case 2:
                what = "update eh direction";
                Exec("UPDATE eh SET direction = ? WHERE email_id = ?", {Pick(3), x});
                break;
            case 3:
                what = "update eh id";
                Exec("UPDATE OR IGNORE eh SET email_id = ? WHERE email_id = ?", {id(), x});
                break;
            case 4:
                what = "insert es";
                Exec("INSERT INTO es (email_id, sender) VALUES (?, ?)",
                     {x, Chance(20) ? db::Arg(nullptr) : db::Arg("s" + std::to_string(Pick(5)))});
                break;
            case 5:
                what = "delete es";
                Exec("DELETE FROM es WHERE rowid = (SELECT MIN(rowid) FROM es WHERE email_id = ?)", {x});
                break;
            case 6:
                what = "update es/er id";
                Exec(Chance(50) ? "UPDATE es SET email_id = ? WHERE rowid = (SELECT MAX(rowid) FROM es WHERE "
                                  "email_id = ?)"
                                : "UPDATE er SET email_id = ? WHERE rowid = (SELECT MAX(rowid) FROM er WHERE "
                                  "email_id = ?)",
                     {id(), x});
                break;
            case 7:
                what = "insert er";
                Exec("INSERT INTO er (email_id, recipient) VALUES (?, ?)",
                     {x, Chance(20) ? db::Arg(nullptr) : db::Arg("r" + std::to_string(Pick(5)))});
                break;
            case 8:
                what = "delete er";
                Exec("DELETE FROM er WHERE rowid = (SELECT MIN(rowid) FROM er WHERE email_id = ?)", {x});
                break;
            case 9:
                what = "insert ea";
                Exec("INSERT INTO ea (email_id, account_name) VALUES (?, ?)", {x, account()});
                break;
            case 10:
                what = "delete ea";
                Exec("DELETE FROM ea WHERE rowid = (SELECT MIN(rowid) FROM ea WHERE email_id = ?)", {x});
                break;
            default:
                what = "update ea";
                Exec(Chance(50) ? "UPDATE ea SET account_name = ? WHERE rowid = (SELECT MAX(rowid) FROM ea WHERE "
                                  "email_id = ?)"
                                : "UPDATE ea SET email_id = ? WHERE rowid = (SELECT MAX(rowid) FROM ea WHERE "
                                  "email_id = ?)",
                     {Chance(50) ? account() : id(), x});
        }
        ASSERT_EQ(kept(), recount()) << "after " << what << " of " << x << " (step " << i << ")";
        ASSERT_EQ(keys(), rekey()) << "after " << what << " of " << x << " (step " << i << ")";
    }
}

// ---- plans ----

std::string Plan(const std::string& sql, const db::Args& args) {
    std::string text;
    for (const auto& line : Rows("EXPLAIN QUERY PLAN " + sql, args)) text += line.substr(line.rfind('|') + 1) + "\n";
    return text;
}

void ExpectPlan(const std::string& what, const std::string& sql, const db::Args& args, const Strings& wanted,
                const Strings& refused = {"AUTOMATIC", "TEMP B-TREE"}) {
    const std::string plan = Plan(sql, args);
    for (const auto& w : wanted) EXPECT_NE(plan.find(w), std::string::npos) << what << ": wants " << w << "\n" << plan;
    for (const auto& r : refused) EXPECT_EQ(plan.find(r), std::string::npos) << what << ": has " << r << "\n" << plan;
}

// The one pass of a substring search reads the table that its filter filters (or the account's kept keys) once, in
// its stored order, and probes the others by identifier for a match only (the rows that every message has, and an
// account's sender, only while the counts say some message lacks one or has two).
TEST_F(SearchDiff, SubstringPassWalksWhatItFilters) {
    struct Case {
        std::string what;
        EmailParams params;
        Strings wanted;
        Strings refused;
    };
    const std::string eh = "INDEX sqlite_autoindex_eh_1 (email_id=?)";
    const std::string es = "SEARCH es USING COVERING INDEX es_id_idx (email_id=?)";
    const std::string er = "SEARCH er USING COVERING INDEX er_id_idx (email_id=?)";
    const std::string ea = "SEARCH ea USING COVERING INDEX ea_id_idx (email_id=?)";
    const std::string keys = "SEARCH k USING PRIMARY KEY (account_name=?)";
    const std::string counts = "SCAN email_counts_all";
    const std::vector<Case> cases = {
        {"root, subject",
         {.Subject = "invoice", .AnyDirection = true},
         {"SCAN eh\n", es, er, ea, counts, "USE TEMP B-TREE FOR ORDER BY"},
         {"DISTINCT"}},
        {"root, reason and a date",
         {.Reason = "x", .Since = 5, .Direction = "in"},
         {"SCAN eh\n", es, er, ea, counts},
         {}},
        {"root, sender", {.Sender = "x", .AnyDirection = true}, {"SCAN es\n", eh, er, ea, counts}, {"es_id_idx"}},
        {"root, sender and subject",
         {.Sender = "x", .Subject = "y", .Direction = "out"},
         {"SCAN es\n", eh, er, ea, counts},
         {}},
        {"root, recipient",
         {.Recipients = {"x"}, .AnyDirection = true},
         {"SCAN er\n", eh, es, ea, counts},
         {"er_id_idx"}},
        // An account's kept keys answer its subject, date and direction, and hold its first rows.
        {"account, subject",
         {.AccountName = "hot", .Subject = "invoice", .AnyDirection = true},
         {keys, "USE TEMP B-TREE FOR ORDER BY"},
         {"SCAN", "DISTINCT", "autoindex_eh", "es_id_idx", "er_id_idx", "ea_"}},
        {"account, subject since a date",
         {.AccountName = "hot", .Subject = "invoice", .Since = 5, .AnyDirection = true},
         {"SEARCH k USING INDEX email_keys_rcv_date_idx (account_name=? AND received_date>?)"},
         {"SCAN", "DISTINCT", "autoindex_eh", "es_id_idx", "er_id_idx", "ea_"}},
        {"account, sender",
         {.AccountName = "hot", .Sender = "x", .Direction = "in"},
         {keys, "SEARCH es USING INDEX es_id_idx (email_id=?)", counts,
          "SEARCH email_counts USING INDEX sqlite_autoindex_email_counts_1 (account_name=?)"},
         {"SCAN k", "SCAN es\n", "DISTINCT", "SEARCH eh", "er_id_idx", "ea_"}},
        {"account, reason and a recipient",
         {.AccountName = "hot", .Recipients = {"x"}, .Reason = "y", .Direction = "out"},
         {keys, "SEARCH eh USING " + eh, "SEARCH er USING INDEX er_id_idx (email_id=?)"},
         {"SCAN", "DISTINCT", "es_id_idx", "ea_"}},
    };
    for (auto c : cases) {
        c.params.prepare();
        ASSERT_TRUE(c.params.onePass()) << c.what;
        const Query q = c.params.buildMatchesQuery();
        Strings refused = c.refused;
        refused.emplace_back("AUTOMATIC");
        ExpectPlan(c.what, q.sql, q.args, c.wanted, refused);
        // Root's probes for a row that every message has come after the test that every message has them.
        if (c.params.AccountName.empty()) {
            const size_t guard = q.sql.find("(SELECT COUNT(*) FROM eh) = ");
            ASSERT_NE(guard, std::string::npos) << c.what << "\n" << q.sql;
            EXPECT_GT(q.sql.find(".email_id = eh.email_id)"), guard) << c.what << "\n" << q.sql;
        }
    }
    // A sorted page, a page without its count and a page by identifiers keep their own statements.
    for (EmailParams p : {EmailParams{.Subject = "x", .OrderBy = "subject-", .AnyDirection = true},
                          EmailParams{.Sender = "x", .AnyDirection = true, .WithoutCount = true},
                          EmailParams{.IDs = {"a"}, .Subject = "x", .AnyDirection = true},
                          EmailParams{.AccountName = "hot", .AnyDirection = true}}) {
        p.prepare();
        EXPECT_FALSE(p.onePass()) << Describe(p);
    }
}

// Every hot statement's plan on the database as it is.
void ExpectHotPlans() {
    struct Case {
        std::string what;
        EmailParams params;
        Strings wanted;
    };
    const std::vector<Case> pages = {
        {"root, unordered", {.AnyDirection = true}, {"SCAN eh USING ", "INDEX sqlite_autoindex_eh_1\n"}},
        {"account, unordered",
         {.AccountName = "hot", .Direction = "in"},
         {"SEARCH ea USING INDEX ea_account_idx (account_name=?)",
          "SEARCH eh USING INDEX sqlite_autoindex_eh_1 (email_id=?)"}},
        {"root, newest first",
         {.OrderBy = "received_date-", .Direction = "out"},
         {"SCAN eh USING ", "INDEX eh_rcv_date_idx\n"}},
        {"account, oldest first",
         {.AccountName = "hot", .Offset = 1800, .OrderBy = "received_date+", .Direction = "in"},
         {"SEARCH k USING COVERING INDEX email_keys_rcv_date_idx (account_name=?)"}},
        {"account, newest first",
         {.AccountName = "hot", .OrderBy = "received_date-", .AnyDirection = true},
         {"SEARCH k USING COVERING INDEX email_keys_rcv_date_idx (account_name=?)"}},
        {"account, by identifier",
         {.AccountName = "hot", .OrderBy = "email_id-", .Direction = "out"},
         {"SEARCH k USING PRIMARY KEY (account_name=?)"}},
        {"account, by subject",
         {.AccountName = "hot", .OrderBy = "subject+", .AnyDirection = true},
         {"SEARCH k USING COVERING INDEX email_keys_subject_idx (account_name=?)"}},
        {"root, by subject",
         {.OrderBy = "subject-", .AnyDirection = true},
         {"SCAN eh USING ", "INDEX eh_subject_idx\n"}},
        {"account, by sender",
         {.AccountName = "hot", .OrderBy = "sender-", .Direction = "out"},
         {"SCAN es USING ", "INDEX es_sender_idx\n", "SEARCH eh USING INDEX sqlite_autoindex_eh_1 (email_id=?)",
          "SEARCH f USING COVERING INDEX es_id_idx (email_id=?)", "SEARCH a USING INDEX ea_id_idx (email_id=?)",
          "USE TEMP B-TREE FOR RIGHT PART OF ORDER BY"}},
        {"root, by sender",
         {.OrderBy = "sender+", .AnyDirection = true},
         {"SCAN es USING ", "INDEX es_sender_idx\n", "SEARCH eh USING ", "INDEX sqlite_autoindex_eh_1 (email_id=?)"}},
    };
    for (auto c : pages) {
        c.params.prepare();
        // As many messages of the account as all: the walk is the cheaper.
        const auto q = c.params.buildPageQuery(100000, 100000);
        ASSERT_TRUE(q) << c.what;
        c.wanted.push_back("SEARCH er USING COVERING INDEX er_id_idx (email_id=?)");
        // A walk that can meet a message twice (by its account rows, or by its sender rows across all accounts)
        // keeps a temporary B-tree of the identifiers seen, and only that one; an account's sender walk sorts only
        // the messages of one sender.
        const bool bySender = c.params.orderColumn == "sender" && !c.params.AccountName.empty();
        const bool distinct = (c.params.orderDirection == 0 && !c.params.AccountName.empty()) ||
                              (c.params.orderColumn == "sender" && c.params.AccountName.empty());
        ExpectPlan(c.what, q->sql, q->args, c.wanted,
                   distinct   ? Strings{"AUTOMATIC", "TEMP B-TREE FOR ORDER BY"}
                   : bySender ? Strings{"AUTOMATIC", "TEMP B-TREE FOR ORDER BY", "TEMP B-TREE FOR DISTINCT"}
                              : Strings{"AUTOMATIC", "TEMP B-TREE"});
    }
    // A small account among many walks its own keys too; by sender or recipient it sorts its own kept keys, reading
    // no other table.
    EmailParams small{.AccountName = "a1", .OrderBy = "received_date-", .Direction = "out"};
    small.prepare();
    EXPECT_TRUE(small.buildPageQuery(10, 1000000));
    for (const char* order : {"sender-", "recipient+"}) {
        small.OrderBy = order;
        small.prepare();
        const auto q = small.buildPageQuery(10, 1000000);
        ASSERT_TRUE(q) << order;
        ExpectPlan(order, q->sql, q->args,
                   {"SEARCH k USING PRIMARY KEY (account_name=?)", "USE TEMP B-TREE FOR ORDER BY"},
                   {"AUTOMATIC", "DISTINCT", "SCAN", "es_id_idx", "er_id_idx", "ea_id_idx", "email_keys_rcv_date_idx",
                    "email_keys_subject_idx"});
    }

    // One account's messages by identifier: found by the identifiers, not by walking the account.
    EmailParams byID{.IDs = {"a", "b"}, .AccountName = "hot", .AnyDirection = true};
    byID.prepare();
    const Query ids = byID.buildIDsQuery();
    ExpectPlan("identifiers of one account", ids.sql, ids.args,
               {"SEARCH eh USING INDEX sqlite_autoindex_eh_1 (email_id=?)", "SEARCH ea USING INDEX ea_id_idx"},
               {"AUTOMATIC", "SCAN", "ea_account_idx"});

    EmailParams rows{.OrderBy = "subject-"};
    rows.prepare();
    const Query r = rows.buildPageRowsQuery({"a", "b"});
    ExpectPlan("page rows", r.sql, r.args,
               {"SEARCH eh USING INDEX sqlite_autoindex_eh_1 (email_id=?)", "SEARCH es USING INDEX es_id_idx",
                "SEARCH ea USING INDEX ea_id_idx", "SEARCH er USING INDEX er_id_idx"},
               {"AUTOMATIC", "SCAN"});

    const std::vector<Case> counts = {
        {"kept, account and direction",
         {.AccountName = "hot", .Direction = "out"},
         {"SEARCH email_counts USING INDEX sqlite_autoindex_email_counts_1 (account_name=? AND direction=?)"}},
        {"kept, all", {.AnyDirection = true}, {"SCAN email_counts_all"}},
        {"filtered, one account",
         {.AccountName = "hot", .Subject = "x", .Direction = "in"},
         {"SEARCH ea USING INDEX ea_account_idx (account_name=?)",
          "SEARCH eh USING INDEX sqlite_autoindex_eh_1 (email_id=?)", "SEARCH es USING COVERING INDEX es_id_idx"}},
        {"filtered, every account",
         {.Recipients = {"a", "b"}, .AnyDirection = true},
         {"SCAN eh", "SEARCH ea USING COVERING INDEX ea_id_idx", "SEARCH er USING INDEX er_id_idx"}},
    };
    for (auto c : counts) {
        c.params.prepare();
        const Query q = c.params.buildCountQuery();
        ExpectPlan(c.what, q.sql, q.args, c.wanted,
                   {"AUTOMATIC", "TEMP B-TREE", "ea_account_idx (account_name=?)\nSCAN"});
    }

    for (bool withAccount : {false, true}) {
        const std::string sql = AccountByEmailIDSQL(withAccount);
        db::Args args{"id"};
        if (withAccount) args.emplace_back("hot");
        ExpectPlan("usage lookup", sql, args, {"SEARCH ea USING INDEX ea_id_idx (email_id=?)"},
                   {"AUTOMATIC", "ea_account_idx", "SCAN"});
    }

    ExpectPlan("server incoming statistics", DailyStatsSQL(false), {"-7 days"},
               {"SEARCH incoming_statistics USING COVERING INDEX incoming_statistics_created_at_idx (created_at>?)"},
               {"AUTOMATIC", "SCAN"});
    ExpectPlan("account incoming statistics", DailyStatsSQL(true), {"-7 days", "u"},
               // One account's rows of the days kept are few: its part of the index is read whole.
               {"SEARCH incoming_statistics USING COVERING INDEX incoming_statistics_account_created_at_idx "
                "(account_name=?"},
               {"AUTOMATIC", "SCAN"});
    // The kept sums: the days asked for, in the order answered.
    ExpectPlan("server incoming statistics, kept", DailyStatsKeptSQL(false, false), {"-7 days"},
               {"SEARCH incoming_statistics_days USING PRIMARY KEY (day>?)"},
               {"AUTOMATIC", "TEMP B-TREE", "SCAN incoming_statistics_days", "SCAN incoming_statistics_daily"});
    ExpectPlan("server incoming statistics with accounts, kept", DailyStatsKeptSQL(true, false), {"-7 days"},
               {"SEARCH incoming_statistics_daily USING PRIMARY KEY (day>?)"},
               {"AUTOMATIC", "TEMP B-TREE", "SCAN incoming_statistics_days", "SCAN incoming_statistics_daily"});
    ExpectPlan("account incoming statistics, kept", DailyStatsKeptSQL(true, true), {"-7 days", "u"},
               {"SEARCH incoming_statistics_daily USING COVERING INDEX incoming_statistics_daily_account_idx "
                "(account_name=? AND day>?)"},
               {"AUTOMATIC", "SCAN incoming_statistics_days", "SCAN incoming_statistics_daily"});
}

TEST_F(SearchDiff, HotStatementsKeepTheirIndexes) { ExpectHotPlans(); }

// The same plans once the database has statistics: 20,000 messages, most in one account, then the cleaner's
// optimisation after the service's own listings and counts, and then a plain ANALYZE.
TEST_F(SearchDiff, HotStatementsKeepTheirIndexesWithStatistics) {
    Exec(R"sql(
        WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 20000)
        INSERT INTO eh (email_id, received_date, subject, size_bytes, direction)
        SELECT 'm' || i, 1700000000 + i, 'subject ' || (i % 977), 1000, 1 + i % 2 FROM n;
        INSERT INTO es (email_id, sender) SELECT email_id, 's' || (rowid % 5000) || '@d.test' FROM eh;
        INSERT INTO er (email_id, recipient) SELECT email_id, 'r' || (rowid % 300) || '@x.test' FROM eh;
        INSERT INTO ea (email_id, account_name)
        SELECT email_id, CASE WHEN rowid % 5 < 3 THEN 'hot' ELSE 'a' || (rowid % 200) END FROM eh;
        INSERT INTO incoming_statistics (account_name, domain_name, reject, no_action, created_at)
        SELECT 'u' || (rowid % 50), 'd', 1, 1, datetime(received_date, 'unixepoch') FROM eh;
    )sql");
    for (const char* order : {"received_date-", "subject+", "sender-", "email_id+"}) {
        for (const std::string account : {"", "hot", "a3"}) {
            EmailParams p{.AccountName = account, .Offset = 40, .OrderBy = order, .Direction = "out"};
            auto r = p.Select();
            SV_ASSERT_OK(r);
            EmailParams f{.AccountName = account, .Subject = "7", .Direction = "in"};
            SV_ASSERT_OK(f.Select());
        }
    }
    ASSERT_EQ(Rows("SELECT count(*) FROM sqlite_master WHERE name = 'sqlite_stat1'"), Strings{"0"});
    Exec("PRAGMA analysis_limit = 400; PRAGMA optimize");
    ASSERT_NE(Rows("SELECT count(*) FROM sqlite_stat1 WHERE tbl = 'ea'"), Strings{"0"});
    {
        SCOPED_TRACE("after the optimisation");
        ExpectHotPlans();
    }
    Exec("ANALYZE");
    SCOPED_TRACE("after ANALYZE");
    ExpectHotPlans();
}

}  // namespace
}  // namespace sv::models
