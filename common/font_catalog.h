// The host's font families, for the font audit: the family names read from the font files under the
// usual font folders (our own reader of sfnt and collection name tables, within fixed limits) and the
// families fontconfig lists, which stands in for the macOS font service. Also the platform font mapping:
// the installed fonts of the same role that can serve the macOS faces the built-in looks name. The font
// audit reads it; renders and the host check do not use it, since a user's host draws a missing face with
// whatever its own font configuration picks.
#pragma once
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace oxv::font_catalog {

// A hostile or broken font folder must not cost more than this.
inline constexpr std::size_t kMaxFontFiles = 5'000;
inline constexpr uint32_t kMaxCollectionFaces = 64;
inline constexpr uint16_t kMaxTableRecords = 64;
inline constexpr uint32_t kMaxNameTableBytes = 1'048'576;
inline constexpr uint16_t kMaxNameRecords = 128;
inline constexpr std::size_t kMaxListedFamilies = 20'000;

// .local/share/fonts under HOME (when set), then the system folders, in scan order; the macOS folders
// (Library/Fonts under HOME, /Library/Fonts, /System/Library/Fonts…) only on macOS.
std::vector<std::filesystem::path> default_font_folders();

// The family names (name IDs 1 and 16) of every face of a font file or collection; nothing on any error.
std::vector<std::string> font_file_family_names(const std::filesystem::path& path);
// The family names of one face of an open font file at `offset`.
std::vector<std::string> sfnt_family_names(int fd, uint64_t offset);

// Family names of the font files (".ttf", ".otf", ".ttc", ".otc") under the folders, in scan order. Links
// to folders are not followed, only regular files are opened (without blocking), and at most
// kMaxFontFiles files are read over all folders.
std::vector<std::string> scan_font_folders(const std::vector<std::filesystem::path>& folders);

// Every family name fontconfig lists (at most kMaxListedFamilies).
std::vector<std::string> fontconfig_families();

// One face of the platform mapping and the installed families that serve it, preferred first.
struct FaceMapping {
  std::string face;
  std::vector<std::string> substitutes;
};
// Read from the mapping file; the same on every call.
const std::vector<FaceMapping>& platform_face_mapping();
// The text of the mapping file compiled into the program.
std::string_view platform_fontconfig_text();
// The mapping file: the one among the program's resources, else a copy written to the private temporary
// folder.
oxv::Result<std::filesystem::path> platform_fontconfig_file();
// The environment with FONTCONFIG_FILE pointing at the mapping file, for a LibreOffice child process.
std::vector<std::string> with_platform_fonts(std::vector<std::string> environment);

}  // namespace oxv::font_catalog
