#pragma once
// The search over held messages: a filtered, ordered page of messages with the number of all that match.
//
//   models::EmailParams p{.AccountName = "alice", .Limit = 50, .OrderBy = "received_date-", .Direction = "out"};
//   auto page = p.Select();   // page->Items (one Email per message, all its recipients), page->MaxCount
//
// Which statement answers a search (EmailParams::plan; the first row that holds). The plain statements
// (buildSelectQuery) are the answer every other form gives; the kept forms read the triggers' tables (email_counts,
// email_counts_all, email_keys) or walk an index in the page's order, and answer only the filters whose Filter row
// says `kept` (the account and the direction).
//
//   search                                           Plan          page                              max_count
//   unordered, a substring filter set and none     OnePass       every match in one pass, the      the pass's
//     that leads (Filter::substring, ::leads), a                   page sliced (buildMatchesQuery)
//     page of 1-10000, with its count
//   identifiers, a filter not `kept`, a page         Plain         plain listing (buildSelectQuery;  buildCountQuery
//     outside 1-10000 or a negative offset                         buildIDsQuery for identifiers)
//   account, sorted, the offset past its kept count  -             empty, no walk                    kept count
//   account, unordered                               AccountWalk   its rows by ea_account_idx        kept count
//   root, unordered                                  HeadWalk      eh by its primary key             kept count
//   account, by a SortWalk::Head key                 KeptWalk      its email_keys by the key's kept  kept count
//                                                                  index (keysWalk)
//   root, by a SortWalk::Head key                    HeadWalk      eh by the key's root index        kept count
//   account, by a SortWalk::FirstRow key             KeptSort or   its email_keys sorted (keysWalk), kept count
//                                                    FirstRowWalk  or, where the key has a root index
//                                                                  and the account holds most of the
//                                                                  quarantine, the root index walked
//   root, by a FirstRow key with a root index        FirstRowWalk  DISTINCT walk of the root index   kept count
//   root, by a FirstRow key without one; by a        Plain         plain listing                     kept count
//     SortWalk::None key
//
// A page of a kept form is read by identifier (buildPageRowsQuery), each row checked against the `kept` filters.
// "kept count" is buildCountQuery's kept form, read before the page when the plan weighs it.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json/writer.h"
#include "db/sql.h"
#include "models/email.h"

namespace sv::models {

// Pages hold at most this many messages unless Unlimited is set.
inline constexpr int64_t kMaxEmailsPerPage = 120;
// Larger pages take the plain listing (their identifiers would be bound one by one).
inline constexpr int64_t kMaxFastPage = 10000;

struct EmailResponse {
    std::vector<Email> Items;
    int64_t MaxCount = 0;
};

void WriteJSON(base::json::ObjectWriter& w, const EmailResponse& r);

// An SQL text with its values in placeholder order.
struct Query {
    std::string sql;
    db::Args args;
};

// A page's tail: " LIMIT ?" when the limit is above 0, " OFFSET ?" when the offset is, their values appended.
void AppendPage(std::string& sql, db::Args& args, int64_t limit, int64_t offset);

// The sort keys of OrderBy, in the order of its table of names; any other name sorts by the identifier.
enum class SortKey { Sender, Subject, EmailID, Recipient, AccountName, ReceivedDate };
inline constexpr SortKey kSortKeys[] = {SortKey::Sender,    SortKey::Subject,     SortKey::EmailID,
                                        SortKey::Recipient, SortKey::AccountName, SortKey::ReceivedDate};

// How a page sorted by a key is walked in the key's order (see the planner's table above).
enum class SortWalk {
    Head,      // a column of the head: root walks its root index of eh, an account its kept index of email_keys
    FirstRow,  // a message's first row of another table: an account sorts its email_keys by the kept column
    None,      // the plain listing only
};

struct SortKeyRow {
    std::string_view name;   // in OrderBy
    std::string_view table;  // the sort column of the plain statements
    std::string_view column;
    std::string_view keptColumn;  // its column in email_keys; empty: not kept
    std::string_view keptIndex;   // email_keys' index in its order; empty: the primary key (Head) or none (sorted)
    std::string_view rootIndex;   // the index of `table` in its order that root's page walks; empty: none
    SortWalk walk;
};

// The key's row. Every switch on a SortKey or a SortWalk names each value (no default), so that the compiler shows
// each place a new key must reach.
constexpr SortKeyRow Row(SortKey key) {
    // clang-format off
    //                                    name             table column           kept column      kept index                 root index               walk
    switch (key) {
        case SortKey::Sender:       return {"sender",        "es", "sender",        "sender",        "",                        "es_sender_idx",         SortWalk::FirstRow};
        case SortKey::Subject:      return {"subject",       "eh", "subject",       "subject",       "email_keys_subject_idx",  "eh_subject_idx",        SortWalk::Head};
        case SortKey::EmailID:      return {"email_id",      "eh", "email_id",      "email_id",      "",                        "sqlite_autoindex_eh_1", SortWalk::Head};
        case SortKey::Recipient:    return {"recipient",     "er", "recipient",     "recipient",     "",                        "",                      SortWalk::FirstRow};
        case SortKey::AccountName:  return {"account_name",  "ea", "account_name",  "",              "",                        "",                      SortWalk::None};
        case SortKey::ReceivedDate: return {"received_date", "eh", "received_date", "received_date", "email_keys_rcv_date_idx", "eh_rcv_date_idx",       SortWalk::Head};
    }
    // clang-format on
    std::unreachable();
}

struct EmailParams;

// The table a filter's column is in: eh, es, er, ea.
enum class FilterTable { Head, Senders, Recipients, Accounts };

// One filter of the search, a row of Filters(). The plain statement writes the condition of each filter set in the
// table's order; the count and the one pass write it on the table it filters: on the head (an account's kept keys
// when the column is kept there), inside the probe of the sender or recipient rows, or on the account's rows. The
// kept forms take a search only when each filter set is one they answer (`kept`).
struct Filter {
    std::string_view field;  // the EmailParams field; rows of one field are alternatives, at most one set
    FilterTable table;
    std::string_view column;
    bool (*set)(const EmailParams&);  // whether it filters this search
    // Its condition on `column` (qualified as the statement names it), its values appended to `args`.
    std::string (*condition)(const EmailParams&, std::string_view column, db::Args& args);
    bool kept;       // the kept forms answer it: the kept counts and the walks of email_keys and of the rows
    bool keyed;      // its column is kept in email_keys too, which an account's one pass reads
    bool substring;  // a substring filter: its count reads every match, so an unordered page comes from that pass
    // An exact condition on an indexed column (the account's aside): the plain listing may walk that index, so an
    // unordered page comes in its order, which only the plain listing gives.
    bool leads;
    // For tests: sets the filter to a value drawn from a held message, mostly one that the message matches.
    void (*draw)(EmailParams&, const Email& from, uint64_t random);
};

std::span<const Filter> Filters();

// The statements of the planner's table.
enum class Plan { OnePass, Plain, AccountWalk, HeadWalk, KeptWalk, KeptSort, FirstRowWalk };

struct EmailParams {
    // When not empty, the listing is of these messages only (restricted to AccountName when set).
    std::vector<std::string> IDs;
    std::string AccountName;              // exact; empty: every account
    std::string Sender;                   // substring
    std::vector<std::string> Recipients;  // one: substring; several: exact, any of them
    std::string Subject;                  // substring
    std::string Reason;                   // substring
    int64_t ReceivedDate = 0;             // exact, when at least 1
    int64_t Since = 0;                    // lower bound, when at least 1
    int64_t ReceivedDateFrom = 0;         // lower bound, when above 0
    int64_t ReceivedDateTo = 0;           // upper bound, when above 0
    int64_t Limit = 0;
    int64_t Offset = 0;
    bool Unlimited = false;  // lifts the page cap
    std::string OrderBy;     // a sort key and one direction character ("-" descending)
    int orderDirection = 0;  // set by prepare: 0 none, 1 ascending, 2 descending
    std::string orderColumn;
    std::string orderTable;
    SortKey orderKey = SortKey::EmailID;  // set by prepare, when orderDirection is not 0
    std::string Direction;                // "in" or "out"
    bool AnyDirection = false;
    // The page only: MaxCount is not computed and stays 0 (a single read, a release).
    bool WithoutCount = false;
    // On a read connection of its own: writers go on while it runs (the cleaner's selections).
    bool OnReadConnection = false;

    // Runs the search on the quarantine database (no deadline). Normalises the parameters first.
    [[nodiscard]] base::Result<EmailResponse> Select();
    // The same search in its plain statements (the listing, then COUNT(DISTINCT ...)), whatever their cost: the
    // answer every faster form gives.
    [[nodiscard]] base::Result<EmailResponse> SelectPlain();
    // The number of distinct matching messages (IDs are not used).
    [[nodiscard]] base::Result<int64_t> MaxCount() const;

    // Internals, public for the tests, which compare their statements' answers with the plain ones and pin their
    // plans.
    [[nodiscard]] base::Status validate() const;
    void prepare();
    // The listing (count = false) or the count in their plain form: what every faster form below must answer.
    Query buildSelectQuery(bool count) const;
    // The count from the kept per-account counts when the kept forms answer the filters, else one row per message
    // with its tables probed by identifier.
    Query buildCountQuery() const;
    // Whether each filter set is one the kept forms answer.
    bool keptFormsAnswer() const;
    // The planner's row for this search; `matching` and `all` are the kept counts (of the account in the direction,
    // of every message), weighed by an account's FirstRowWalk only.
    Plan plan(int64_t matching, int64_t all) const;
    // The identifiers of the page in its order when the plan is a walk: empty for OnePass and Plain.
    std::optional<Query> buildPageQuery(int64_t matching, int64_t all) const;
    // The identifier listing, its account condition kept off the account's index.
    Query buildIDsQuery() const;
    // An account's sorted page from its kept sort keys: in an index's order (SortWalk::Head) or its kept rows
    // sorted, reading no other table (SortWalk::FirstRow). None for a key the kept keys do not hold, or unordered.
    std::optional<Query> keysWalk() const;
    // An account's unordered page: its rows in the order of the account's index.
    Query accountWalk() const;
    // The listing's rows of the given page, in the order the plain listing gives them, each with whether it is a row
    // of the `kept` filters set: a message without such a row (a stale kept identifier) is left out of the answer,
    // so the page is short.
    Query buildPageRowsQuery(const std::vector<std::string>& ids) const;
    // Whether the page and its count come from one pass over the matches: an unordered search with a substring
    // filter and its count, which reads every match anyway, and no filter that `leads` the plain listing's walk.
    bool onePass() const;
    // Every match in the plain listing's order (root's by identifier, an account's by its first row of the account),
    // walking the table that the substring filters or the account's rows once.
    Query buildMatchesQuery() const;
    // The page's rows sliced from that pass at the offset; `counted` gets the number of matches.
    base::Result<std::optional<Query>> onePassRowsQuery(std::optional<int64_t>& counted) const;
    // The rows of the page through buildPageQuery, or none when the plain listing is the cheaper. `counted` gets
    // the listing's count when it was read to choose the plan.
    base::Result<std::optional<Query>> pageRowsQuery(std::optional<int64_t>& counted) const;
};

}  // namespace sv::models
