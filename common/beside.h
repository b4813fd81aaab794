// Reading a file the program is about to trust (a deck whose digest binds its sidecars, a sidecar, a
// run state) by its path, through its folder held open: the file's own name is looked up relative to
// that descriptor, so a link at the name is refused instead of followed, and a FIFO or device is refused
// without blocking (common/beneath.h). The deck gates and the artifact reload are the callers.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "common/beneath.h"

namespace oxv::fs {

// The whole regular file; with `max_bytes` a larger one is refused with EFBIG without being read.
Beneath<std::string> read_beside(const std::filesystem::path& path, std::optional<uint64_t> max_bytes = std::nullopt);

// The lower-case hexadecimal SHA-256 of the regular file, read in blocks from the descriptor that was
// checked.
Beneath<std::string> sha256_beside(const std::filesystem::path& path);

// The same for `relative` below the open folder `dir`, no link followed on the way.
Beneath<std::string> sha256_below(const BeneathDir& dir, const std::filesystem::path& relative);

// The same for an absolute path with no link anywhere on it (a canonical path the program itself
// resolved or published): a link swapped in on the way is refused (link_met), never followed.
Beneath<std::string> sha256_unlinked(const std::filesystem::path& absolute);

}  // namespace oxv::fs
