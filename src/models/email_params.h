#pragma once
// The search over held messages: a filtered, ordered page of messages with the number of all that match.
//
//   models::EmailParams p{.AccountName = "alice", .Limit = 50, .OrderBy = "received_date-", .Direction = "out"};
//   auto page = p.Select();   // page->Items (one Email per message, all its recipients), page->MaxCount
#include <cstdint>
#include <optional>
#include <string>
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
    std::string Direction;  // "in" or "out"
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

    [[nodiscard]] base::Status validate() const;
    void prepare();
    // The listing (count = false) or the count in their plain form: what every faster form below must answer.
    Query buildSelectQuery(bool count) const;
    // The count from the kept per-account counts when only the account and the direction filter, else one row per
    // message with its tables probed by identifier.
    Query buildCountQuery() const;
    // The identifiers of the page in its order when an index walk gives them cheaper than the plain listing; the
    // kept counts (messages of the account in the direction, all messages) choose. Empty: use the plain listing.
    std::optional<Query> buildPageQuery(int64_t matching, int64_t all) const;
    // Whether only the account and the direction filter (the kept counts answer these).
    bool onlyAccountAndDirection() const;
    // The identifier listing, its account condition kept off the account's index.
    Query buildIDsQuery() const;
    // An account's page from its kept sort keys: by date, subject or identifier in an index's order; by sender or
    // recipient (when no index walk is the cheaper) its kept rows sorted, reading no other table.
    Query keysWalk() const;
    // An account's unordered page: its rows in the order of the account's index.
    Query accountWalk() const;
    // The listing's rows of the given page, in the order the plain listing gives them, each with whether it is a row
    // of the account and the direction asked for: a message without such a row (a stale kept identifier) is left
    // out of the answer, so the page is short.
    Query buildPageRowsQuery(const std::vector<std::string>& ids) const;
    // Whether the page and its count come from one pass over the matches: an unordered search with a substring
    // filter (subject, sender, reason, one recipient) and its count, which reads every match anyway.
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
