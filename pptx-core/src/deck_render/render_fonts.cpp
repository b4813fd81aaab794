/*
 * Builds a private fontconfig folder below a render's output and hashes the font files it refers
 * to. make_fontconfig drives the rest: it resolves the font folders against HOME, proves that each
 * can be opened, creates the folder, writes "fonts.conf" and computes the fingerprint from the
 * same resolved list. Until the finished object exists, a RemoveOnExit guard owns the folder;
 * after that the EphemeralFontconfig does, and its destructor deletes it.
 */
#include "deck_render/render_fonts.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <fmt/format.h>
#include <string_view>
#include <system_error>

#include "common/crypto.h"
#include "common/fs.h"
#include "common/settings.h"
#include "common/text.h"
#include "common/xml.h"
#include "deck_render/scratch_folder.h"

namespace deck_render::render_fonts {

namespace stdfs = std::filesystem;

EphemeralFontconfig::~EphemeralFontconfig() {
  // A moved-from object has an empty dir_, so only the last holder deletes the folder.
  if (!dir_.empty()) (void)oxv::fs::remove_all(dir_);
}

std::optional<std::vector<stdfs::path>> resolve_font_folders(const std::vector<stdfs::path>& folders) {
  auto home = oxv::settings::get("HOME");
  std::error_code ec;
  // HOME is required even if every folder is absolute. An empty folder list still succeeds, with
  // an empty vector.
  if (!home || home->empty() || !stdfs::is_directory(*home, ec)) return std::nullopt;
  std::vector<stdfs::path> out;
  // With HOME "/home/u", "fonts" becomes "/home/u/fonts" while "/opt/fonts" stays as it is.
  for (const auto& folder : folders) out.push_back(folder.is_absolute() ? folder : stdfs::path(*home) / folder);
  return out;
}

std::string fonts_conf_text(const std::vector<stdfs::path>& font_folders, const stdfs::path& cache) {
  static constexpr std::pair<std::string_view, std::string_view> kAliases[] = {
      {"PingFang SC", "Heiti SC"}, {"PingFang TC", "Heiti TC"}, {"PingFang HK", "Heiti TC"},
      {"DengXian", "Heiti SC"},    {"DengXian Light", "Heiti SC"}, {"等线", "Heiti SC"},
      {"等线 Light", "Heiti SC"}};
  std::string out = "<?xml version=\"1.0\"?>\n<!DOCTYPE fontconfig SYSTEM \"urn:fontconfig:fonts.dtd\">\n<fontconfig>\n";
  for (const auto& folder : font_folders) out += "  <dir>" + oxv::xml::escape_attribute(folder.native()) + "</dir>\n";
  out += "  <cachedir>" + oxv::xml::escape_attribute(cache.native()) + "</cachedir>\n";
  // Each family is preferred under its own name first, so the fallback serves only where that
  // family is not found. These names go in unescaped, so an added one must hold no XML special
  // characters.
  for (const auto& [family, fallback] : kAliases)
    out += fmt::format("  <alias binding=\"strong\"><family>{}</family><prefer><family>{}</family><family>{}</family></prefer></alias>\n",
                       family, family, fallback);
  out += "</fontconfig>\n";
  return out;
}

std::string font_set_fingerprint(const std::vector<stdfs::path>& font_folders) {
  struct Record {
    std::string path;
    uint64_t size;
    uint64_t seconds;
    uint32_t nanos;
  };
  std::vector<Record> records;
  std::vector<stdfs::path> stack(font_folders.rbegin(), font_folders.rend());
  while (!stack.empty()) {
    const stdfs::path dir = std::move(stack.back());
    stack.pop_back();
    DIR* handle = ::opendir(dir.c_str());
    // A folder that cannot be opened adds nothing to the hash and raises no error.
    if (!handle) continue;
    while (dirent* entry = ::readdir(handle)) {
      const std::string_view name = entry->d_name;
      if (name == "." || name == "..") continue;
      const stdfs::path child = dir / std::string(name);
      struct stat st {};
      // lstat reports a link as a link, which is neither branch below; so links inside the folders
      // are not recorded and cannot send the walk round in a loop.
      if (::lstat(child.c_str(), &st) != 0) continue;
      if (S_ISDIR(st.st_mode)) {
        stack.push_back(child);
      } else if (S_ISREG(st.st_mode)) {
        uint64_t seconds = 0;
        uint32_t nanos = 0;
        // A time before 1970 is recorded as zero seconds and zero nanoseconds instead of wrapping
        // to a huge unsigned value.
        if (st.st_mtim.tv_sec >= 0) {
          seconds = static_cast<uint64_t>(st.st_mtim.tv_sec);
          nanos = static_cast<uint32_t>(st.st_mtim.tv_nsec);
        }
        records.push_back({oxv::text::to_valid_utf8(child.native()), static_cast<uint64_t>(st.st_size), seconds, nanos});
      }
    }
    ::closedir(handle);
  }
  // readdir promises no order, so without the sort the same files could give different
  // fingerprints.
  std::sort(records.begin(), records.end(), [](const Record& a, const Record& b) { return a.path < b.path; });
  oxv::crypto::Sha256 hasher;
  // Writes the lowest `bytes` bytes, least significant first, whatever the machine's byte order;
  // `bytes` must not exceed 8. The value 0x0102 in 4 bytes gives 02 01 00 00.
  auto le = [&](uint64_t value, int bytes) {
    char buffer[8];
    for (int i = 0; i < bytes; ++i) buffer[i] = static_cast<char>((value >> (8 * i)) & 0xff);
    hasher.update(std::string_view(buffer, static_cast<std::size_t>(bytes)));
  };
  for (const auto& r : records) {
    hasher.update(r.path);
    // The explicit length matters: a view made from the bare literal would be empty. A path cannot
    // contain a zero byte, so this one marks its end, and the 20 bytes of numbers after it have a
    // fixed width.
    hasher.update(std::string_view("\0", 1));
    le(r.size, 8);
    le(r.seconds, 8);
    le(r.nanos, 4);
  }
  return hasher.finish_hex();
}

std::optional<EphemeralFontconfig> make_fontconfig(const stdfs::path& output_dir,
                                                   const std::vector<stdfs::path>& font_folders) {
  auto folders = resolve_font_folders(font_folders);
  // No folder at all would leave the converter without any font.
  if (!folders || folders->empty()) return std::nullopt;
  for (const auto& folder : *folders) {
    // The fingerprint passes over unreadable folders silently, so an unreadable top folder has to
    // be refused here.
    DIR* handle = ::opendir(folder.c_str());
    if (!handle) return std::nullopt;
    ::closedir(handle);
  }
  const stdfs::path dir = output_dir / scratch_folder::unique_name(".oxvantis-fontconfig-");
  // mkdir fails on an existing name, so a folder left by someone else is never taken over.
  if (::mkdir(dir.c_str(), 0700) != 0) return std::nullopt;
  scratch_folder::RemoveOnExit cleanup{dir};
  const stdfs::path cache = dir / "cache";
  if (::mkdir(cache.c_str(), 0700) != 0) return std::nullopt;
  // The XML written names no encoding and is therefore read as UTF-8, which cannot carry other
  // path bytes.
  for (const auto& folder : *folders)
    if (!oxv::text::is_valid_utf8(folder.native())) return std::nullopt;
  if (!oxv::text::is_valid_utf8(cache.native())) return std::nullopt;
  if (!oxv::fs::write_file_atomic(dir / "fonts.conf", fonts_conf_text(*folders, cache))) return std::nullopt;
  EphemeralFontconfig made(dir, font_set_fingerprint(*folders));
  // Ownership has passed to `made`; with the path left in the guard, the folder would be deleted
  // on return. Clearing it only now keeps the folder covered if the fingerprint throws.
  cleanup.dir.clear();
  return made;
}

}  // namespace deck_render::render_fonts
