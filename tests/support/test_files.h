// Small file helpers for tests that lay out real files before calling the code under test and read
// them back afterwards.
#pragma once
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace oxv::testing {

// Writes `bytes` to `path` as they stand, creating the parent folders first.
void write_file(const std::filesystem::path& path, std::string_view bytes);

// The bytes of `path`, or "" when it cannot be opened.
std::string read_file(const std::filesystem::path& path);

// The bytes of `path`, or "<missing>" when it cannot be read, so an absent file never compares equal
// to an empty one.
std::string read_file_or_missing(const std::filesystem::path& path);

// One part of a ZIP package (a deck, a workbook) as text; "" when the package or the part cannot be read.
std::string zip_part(const std::filesystem::path& package, std::string_view part);

// The permission bits of `path` itself (a link is not followed), or 0 when it does not exist.
unsigned file_mode(const std::filesystem::path& path);

// Every regular file below `root` whose bytes hold `text`, in the order the folder walk meets them: the
// tests that check a secret was never written anywhere in a home expect it empty.
std::vector<std::string> files_holding(const std::filesystem::path& root, const std::string& text);

}  // namespace oxv::testing
