/*
 * Clears the stored script statistics of installations up to a fixed version and records a marker
 * row so that later starts leave the tables alone. RemoveInconsistentScriptsStat only supplies the
 * running version. removeScriptStatAsOf decides first by version, then by the marker in so_sync,
 * and only then opens a transaction and walks the statement table.
 */
#include "models/am/sync/sync.h"

#include <fmt/format.h>

#include <string>
#include <vector>

#include "db/db.h"
#include "log/log.h"
#include "version/version.h"

namespace sv::models::am::sync {

namespace {

constexpr std::string_view kLastInconsistentVersion = "1.5.3-1";

struct Statement {
    const char* key;
    const char* sql;
};

// Run from top to bottom, the marker last. The key labels errors and log lines, and the key
// "so_sync" also picks the one statement that gets an argument, so renaming it would leave its
// placeholder without a value.
constexpr Statement kStatements[] = {
    {"so_stats", "DELETE FROM so_stats WHERE so_id IN (SELECT id FROM so_scripts)"},
    {"so_scripts_stat_hourly", "DELETE FROM so_scripts_stat_hourly"},
    {"so_scripts_stat_daily", "DELETE FROM so_scripts_stat_daily"},
    {"so_sync", "INSERT INTO so_sync (action_name) VALUES (?)"},
};

}  // namespace

base::Status RemoveInconsistentScriptsStat(const base::Context& ctx, bool force) {
    return removeScriptStatAsOf(ctx, force, version::Version());
}

base::Status removeScriptStatAsOf(const base::Context& ctx, bool force, std::string_view svVersion) {
    const std::string marker(kRemoveScriptStatAction);
    // Compared as text, as it always was: "1.10.0-1" counts as earlier than "1.5.3-1".
    if (svVersion > kLastInconsistentVersion && !force) {
        log::Instance().Debug("RemoveInconsistentScriptsStat: nothing to run for current SV version",
                              {log::String("version", std::string(svVersion))});
        return base::Ok();
    }

    std::string found;
    auto st = db::AMDB().Get(ctx, "SELECT action_name FROM so_sync WHERE action_name = ?", {marker}, found);
    if (st) {
        log::Instance().Info("RemoveInconsistentScriptsStat: already finished");
        return base::Ok();
    }
    // No row is the expected answer while the work is still to do. Other read errors end the call
    // before a table is touched.
    if (!base::Is(st.error(), base::ErrNoRows())) {
        return base::Fail(base::Wrap(st.error(), "failed to determine wether {} run or not", marker));
    }

    auto tx = db::AMDB().Begin(ctx);
    if (!tx) return base::Fail(base::Wrap(tx.error(), "{} failed", marker));
    std::vector<std::string> errs;
    for (const auto& s : kStatements) {
        db::Args args;
        if (std::string_view(s.key) == "so_sync") args.emplace_back(marker);
        auto r = tx->Exec(ctx, s.sql, args);
        if (!r) {
            errs.push_back(fmt::format("{} failed for {}: {}", marker, s.key, r.error().Text()));
            continue;
        }
        db::LogRowsAffected(r, s.key, marker);
    }
    if (auto c = tx->Commit(); !c) return base::Fail(base::Wrap(c.error(), "{} failed", marker));

    if (!errs.empty()) {
        std::string joined;
        for (const auto& e : errs) joined += (joined.empty() ? "" : ";") + e;
        return base::Fail(base::Errorf("{} failed with: {}", marker, joined));
    }
    return base::Ok();
}

}  // namespace sv::models::am::sync
