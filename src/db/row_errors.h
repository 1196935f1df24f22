#pragma once
// The errors of rows that failed to read during one listing: a row that fails is skipped, its text kept (at most
// kMaxRowErrors of them, later ones dropped), and after the last row the kept texts form one error.
//
//   db::RowErrors errs;
//   auto st = q.ForEach(ctx, sql, args, [&](const db::Row& row) -> base::Status {
//       Item it;
//       if (auto e = row.Scan(it.name, it.size); !e) {
//           errs.Add(fmt::format("scan failed: {}", e.error()));
//           return base::Ok();  // skip the row, go on
//       }
//       items.push_back(std::move(it));
//       return base::Ok();
//   });
//   if (!errs.Empty()) return base::Fail(base::Errorf("select failed, errors: {}", errs.Joined()));
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace sv::db {

inline constexpr size_t kMaxRowErrors = 5;

class RowErrors {
public:
    // Keeps the text unless kMaxRowErrors are kept already.
    void Add(std::string text) {
        if (texts_.size() < kMaxRowErrors) texts_.push_back(std::move(text));
    }
    bool Empty() const { return texts_.empty(); }
    const std::vector<std::string>& Texts() const { return texts_; }
    // The kept texts joined with ";".
    std::string Joined() const {
        std::string out;
        for (size_t i = 0; i < texts_.size(); ++i) {
            if (i > 0) out += ';';
            out += texts_[i];
        }
        return out;
    }

private:
    std::vector<std::string> texts_;
};

}  // namespace sv::db
