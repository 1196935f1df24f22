#pragma once
// Readers, writers and byte builders for the stream tests.
#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "base/reader.h"
#include "protocol/container.h"

namespace sv::protocol::testing {

inline std::string Header(uint8_t version) { return std::string("\xEA\xFF\xE6", 3) + static_cast<char>(version); }

inline std::string Head(uint8_t code, uint32_t length) {
    return {static_cast<char>(code), static_cast<char>(length >> 24), static_cast<char>(length >> 16),
            static_cast<char>(length >> 8), static_cast<char>(length)};
}

inline std::string C(CType code, std::string_view value) {
    return Head(static_cast<uint8_t>(code), static_cast<uint32_t>(value.size())) + std::string(value);
}

// Hands out at most `chunk` bytes per read, then ends, or fails with `end` instead of ending.
class ChunkReader final : public base::Reader {
public:
    ChunkReader(std::string data, size_t chunk, std::optional<base::Error> end = std::nullopt)
        : data_(std::move(data)), chunk_(chunk), end_(std::move(end)) {}
    base::Result<size_t> Read(char* buf, size_t n) override {
        if (pos_ == data_.size()) {
            if (end_) return base::Fail(*end_);
            return size_t{0};
        }
        size_t k = std::min({n, chunk_, data_.size() - pos_});
        std::memcpy(buf, data_.data() + pos_, k);
        pos_ += k;
        return k;
    }
    size_t Pos() const { return pos_; }

private:
    std::string data_;
    size_t chunk_;
    size_t pos_ = 0;
    std::optional<base::Error> end_;
};

// Accepts `room` bytes in all, then fails with `err` after taking what still fits.
class FailingWriter final : public base::Writer {
public:
    FailingWriter(size_t room, base::Error err) : room_(room), err_(std::move(err)) {}
    base::WriteResult Write(const char* buf, size_t n) override {
        size_t k = std::min(n, room_);
        data_.append(buf, k);
        room_ -= k;
        if (k < n) return {k, err_};
        return {k, std::nullopt};
    }
    const std::string& Data() const { return data_; }

private:
    size_t room_;
    base::Error err_;
    std::string data_;
};

// Counts what it is given and keeps nothing.
class CountingWriter final : public base::Writer {
public:
    base::WriteResult Write(const char*, size_t n) override {
        count_ += n;
        return {n, std::nullopt};
    }
    uint64_t Count() const { return count_; }

private:
    uint64_t count_ = 0;
};

}  // namespace sv::protocol::testing
