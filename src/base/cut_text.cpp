#include "base/cut_text.h"

#include <fmt/format.h>

namespace sv::base {

std::string CutText(std::string_view s, size_t max) {
    if (s.size() <= max) return std::string(s);
    size_t keep = max;
    // Back over continuation bytes to the start of the sequence that the cut would split.
    while (keep > 0 && (static_cast<unsigned char>(s[keep]) & 0xC0) == 0x80 && max - keep < 3) --keep;
    // No sequence start within reach: bytes of bad UTF-8, cut where asked.
    if ((static_cast<unsigned char>(s[keep]) & 0xC0) == 0x80) keep = max;
    return fmt::format("{}\u2026({} bytes)", s.substr(0, keep), s.size());
}

}  // namespace sv::base
