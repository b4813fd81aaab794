/*
 * Works out where market skills live on disk and whether a folder there can be read as a skill.
 * The roots are built from the app home, while the per-skill checks take the market folder and
 * skill root from the parents of the path they are given. Links are looked for from the outermost
 * folder inward, before ".active-version" is read. The name in that file passes a character check
 * before it is joined to a path. Nothing is cached, so a change on disk shows at the next call.
 */
#include "skills_market/paths.h"

#include <system_error>

#include <fmt/format.h>

#include "common/fs.h"
#include "common/text.h"
#include "platform/app_home.h"

namespace skills_market {

namespace {
bool paths_valid_version_name(std::string_view name) {
  // With "/" outside the character set and "." and ".." refused, a name that passes is a single
  // path component that stays inside the skill folder.
  if (name.empty() || name.size() > 64 || name == "." || name == "..") return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
              c == '.' || c == '_';
    if (!ok) return false;
  }
  return true;
}
}  // namespace

std::filesystem::path market_skill_root() { return market_root() / "skill_pack"; }

std::filesystem::path market_root() { return platform::app_home() / "market"; }

std::optional<std::filesystem::path> linked_market_folder() {
  std::error_code ec;
  // The outer folder comes first, so when both are links the market folder is the one reported. A
  // folder that does not exist yet is not a link and passes.
  for (const auto& folder : {market_root(), market_skill_root()}) {
    if (std::filesystem::is_symlink(std::filesystem::symlink_status(folder, ec))) return folder;
  }
  return std::nullopt;
}

std::optional<std::string> linked_market_refusal(std::string_view prefix, std::string_view done) {
  const auto link = linked_market_folder();
  if (!link) return std::nullopt;
  const bool market = *link == market_root();
  // With prefix "failed to remove skill: " and done "removed", a linked market folder gives
  // "failed to remove skill: <path> is a link, not the market folder; nothing was removed (...)".
  // The path may hold any bytes, hence the UTF-8 conversion.
  return fmt::format("{}{} is a link, not the {} folder; nothing was {} (replace the link with a folder to manage "
                     "skills there)",
                     prefix, oxv::text::to_valid_utf8(link->native()), market ? "market" : "skills", done);
}

std::optional<std::string> linked_skill_place(const std::filesystem::path& skill_dir) {
  std::error_code ec;
  // The skill root is the parent of `skill_dir` and the market folder the parent of that, so
  // `skill_dir` must not end in a slash: parent_path() would then strip just the slash.
  const auto root = skill_dir.parent_path();
  if (std::filesystem::is_symlink(std::filesystem::symlink_status(root.parent_path(), ec))) {
    return std::string("market_root_linked");
  }
  if (std::filesystem::is_symlink(std::filesystem::symlink_status(root, ec))) return std::string("skill_root_linked");
  if (std::filesystem::is_symlink(std::filesystem::symlink_status(skill_dir, ec))) return std::string("skill_folder_linked");
  auto text = oxv::fs::read_regular_file(skill_dir / ".active-version", 4096);
  // No readable version name means no version folder to test; active_skill_version_dir gives none
  // for the same skill, and its caller reports that problem.
  if (!text) return std::nullopt;
  const std::string name(oxv::text::trim(*text));
  if (!paths_valid_version_name(name)) return std::nullopt;
  if (std::filesystem::is_symlink(std::filesystem::symlink_status(skill_dir / name, ec))) {
    return std::string("version_folder_linked");
  }
  return std::nullopt;
}

std::optional<std::filesystem::path> active_skill_version_dir(const std::filesystem::path& skill_dir) {
  std::error_code link_ec;
  if (std::filesystem::is_symlink(std::filesystem::symlink_status(skill_dir.parent_path().parent_path(), link_ec)) ||
      std::filesystem::is_symlink(std::filesystem::symlink_status(skill_dir.parent_path(), link_ec)) ||
      std::filesystem::is_symlink(std::filesystem::symlink_status(skill_dir, link_ec))) {
    return std::nullopt;
  }
  // Read only as a regular file: a FIFO put in its place must not hold up a reader of the skills.
  auto text = oxv::fs::read_regular_file(skill_dir / ".active-version", 4096);
  if (!text) return std::nullopt;
  // set_active_skill_version ends the name with a newline, so "1.2.0\n" must be trimmed to "1.2.0"
  // before the check, which refuses a newline.
  std::string name(oxv::text::trim(*text));
  if (!paths_valid_version_name(name)) return std::nullopt;
  auto dir = skill_dir / name;
  std::error_code ec;
  // A link in place of the version folder makes files elsewhere look like the skill's: such a skill is
  // damaged, never installed.
  if (!std::filesystem::is_directory(std::filesystem::symlink_status(dir, ec)) ||
      !std::filesystem::is_regular_file(dir / "SKILL.md", ec)) {
    return std::nullopt;
  }
  return dir;
}

bool is_skill_folder(const std::filesystem::path& dir) {
  namespace fsys = std::filesystem;
  std::error_code ec;
  // Looks at the entry itself, so a link whose target is gone still counts as present.
  auto present = [&ec](const fsys::path& path) { return fsys::exists(fsys::symlink_status(path, ec)); };
  // The module market's files: its active receipt and install transaction beside the versions, its
  // version receipt and package manifest inside one. A module caught half-installed is not a skill.
  if (!fsys::is_directory(dir, ec) || present(dir / "active.json") || present(dir / "market-transaction-v1.json")) {
    return false;
  }
  // The ".tmp" name is what set_active_skill_version leaves when it stops between its write and
  // its rename.
  if (present(dir / ".active-version") || present(dir / ".active-version.tmp")) return true;
  fsys::directory_iterator it(dir, ec);
  // Bounded: a folder with thousands of entries is not worth a longer look.
  int looked = 0;
  for (fsys::directory_iterator end; !ec && it != end && looked < 256; it.increment(ec), ++looked) {
    const auto& path = it->path();
    std::error_code type_ec;
    // A linked entry is passed over, so files elsewhere never decide what this folder is.
    if (!fsys::is_directory(fsys::symlink_status(path, type_ec))) continue;
    if (path.filename().string().ends_with(".tmp-install")) return true;
    // Tested before "SKILL.md": a version folder holding both a module receipt and a SKILL.md
    // belongs to the module market.
    if (present(path / "receipt.json") || present(path / "manifest-v1.json")) return false;
    if (present(path / "SKILL.md") || present(path / ".oxvantis-skill.json")) return true;
  }
  return false;
}

oxv::Status validate_skill_id(std::string_view id) {
  auto lower_or_digit = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  bool ok = !id.empty() && id.size() <= 64 && lower_or_digit(id.front());
  // Starts at 1 because the first character has the stricter rule: "pdf-tools" passes, "-pdf" and
  // "PDF" fail. With no dot or slash allowed, a valid id is one plain folder name.
  for (size_t i = 1; ok && i < id.size(); ++i) ok = lower_or_digit(id[i]) || id[i] == '_' || id[i] == '-';
  if (!ok) return oxv::fail("invalid_skill_id");
  return {};
}

}  // namespace skills_market
