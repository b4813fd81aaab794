// Identifies the deck a review inspects by its canonical path and the SHA-256 of its bytes. Every
// evidence record, the evidence folder's name, the staleness check of the report and the re-checks of
// a finished or resumed review hang on this one fingerprint; the baseline deck of a comparison is
// identified the same way.
#pragma once
#include <filesystem>
#include <string>

#include "common/result.h"

namespace agent::tools::inspect_deck {

struct DeckFingerprint {
  std::string path;    // canonical absolute path as display text (invalid UTF-8 replaced)
  std::string sha256;  // 64 lower-case hex digits of the whole content

  bool operator==(const DeckFingerprint&) const = default;
};

// Canonicalises `path` (links resolved) and hashes the file in 64 KiB blocks, so a deck of any size
// takes constant memory. Opening never blocks: a FIFO, socket or device is refused at once. Errors:
// "检查文件路径无法规范化：{} ({})", "检查文件无法读取：{} ({})", "检查文件读取失败：{} ({})".
// Nothing is cached; every call reads the file again.
oxv::Result<DeckFingerprint> read_deck_fingerprint(const std::filesystem::path& path);

}  // namespace agent::tools::inspect_deck
