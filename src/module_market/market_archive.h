// Unpacking the ZIP archive of a market package, held in memory, into the empty install stage: declared
// sizes together at most 2 GiB, entry names that stay inside the stage, plain directories and regular
// files only (a link entry becomes a file holding its target text), permission bits limited to 0755 so
// nothing unpacked is set-id or writable by other users before a market server runs it.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace module_market {

inline constexpr uint64_t kMarketExtractLimit = 2147483648ULL;

// "market-zip: <cause>", "market-zip-entry: <cause>", "market-extracted-too-large",
// "market-zip-path-traversal", "market-extract-mkdir: <cause>", "market-extract-write: <cause>",
// "market-extract-copy: <cause>", "market-extract-chmod: <cause>". What was written before a failure
// stays in the stage.
oxv::Status extract_market_archive(const std::filesystem::path& stage, std::string_view archive,
                                   uint64_t limit = kMarketExtractLimit);

// The name with "." and empty components dropped, or none when it holds a NUL, starts with "/" or "\",
// or a ".." climbs above the top level. "a/../b" gives "b".
std::optional<std::string> market_enclosed_name(std::string_view name);

}  // namespace module_market
