#pragma once
// Fixed deadlines of the model's writes. Each runs under a fresh background context, so a caller that gives up
// does not cut a write short.
#include <chrono>
#include <utility>

#include "base/context.h"

namespace sv::models {

inline constexpr std::chrono::seconds kSaveEmailTimeout{60};
// Message deletes and the account records' writes.
inline constexpr std::chrono::seconds kDeleteTimeout{20};
inline constexpr std::chrono::seconds kReleaseInsertTimeout{15};
inline constexpr std::chrono::seconds kReleaseCountTimeout{5};

// A fresh background context that ends after `timeout`, cancelled when the object goes.
class ScopedTimeout {
public:
    explicit ScopedTimeout(base::Clock::duration timeout) {
        auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), timeout);
        ctx_ = std::move(ctx);
        cancel_ = std::move(cancel);
    }
    ~ScopedTimeout() { cancel_(); }
    ScopedTimeout(const ScopedTimeout&) = delete;
    ScopedTimeout& operator=(const ScopedTimeout&) = delete;

    const base::Context& Ctx() const { return ctx_; }

private:
    base::Context ctx_;
    base::CancelFunc cancel_;
};

}  // namespace sv::models
