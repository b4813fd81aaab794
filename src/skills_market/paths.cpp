#include "skills_market/paths.h"

#include <system_error>

#include "common/fs.h"
#include "common/text.h"
#include "platform/app_home.h"

namespace skills_market {

std::filesystem::path market_skill_root() { return platform::app_home() / "market" / "skill_pack"; }

namespace {
bool paths_valid_version_name(std::string_view name) {
  if (name.empty() || name.size() > 64 || name == "." || name == "..") return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
              c == '.' || c == '_';
    if (!ok) return false;
  }
  return true;
}
}  // namespace

std::optional<std::filesystem::path> active_skill_version_dir(const std::filesystem::path& skill_dir) {
  // Read only as a regular file: a FIFO put in its place must not hold up a reader of the skills.
  auto text = oxv::fs::read_regular_file(skill_dir / ".active-version", 4096);
  if (!text) return std::nullopt;
  std::string name(oxv::text::trim(*text));
  if (!paths_valid_version_name(name)) return std::nullopt;
  auto dir = skill_dir / name;
  std::error_code ec;
  if (!std::filesystem::is_directory(dir, ec) || !std::filesystem::is_regular_file(dir / "SKILL.md", ec)) {
    return std::nullopt;
  }
  return dir;
}

oxv::Status validate_skill_id(std::string_view id) {
  auto lower_or_digit = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  bool ok = !id.empty() && id.size() <= 64 && lower_or_digit(id.front());
  for (size_t i = 1; ok && i < id.size(); ++i) ok = lower_or_digit(id[i]) || id[i] == '_' || id[i] == '-';
  if (!ok) return oxv::fail("invalid_skill_id");
  return {};
}

}  // namespace skills_market
