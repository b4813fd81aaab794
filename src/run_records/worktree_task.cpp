#include "run_records/worktree_task.h"

#include <string>
#include <string_view>

#include "common/text.h"

namespace agent::worktree_task {

std::filesystem::path strip_verbatim_prefix(const std::filesystem::path& path) {
  const std::string& text = path.native();
  constexpr std::string_view kVerbatim = "\\\\?\\";
  if (!text.starts_with(kVerbatim) || !oxv::text::is_valid_utf8(text)) return path;
  const std::string_view rest = std::string_view(text).substr(kVerbatim.size());
  if (rest.starts_with("UNC\\") || rest.starts_with("unc\\")) return std::filesystem::path("\\\\" + std::string(rest.substr(4)));
  const auto is_letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (rest.size() >= 2 && is_letter(rest[0]) && rest[1] == ':') return std::filesystem::path(std::string(rest));
  return path;
}

}  // namespace agent::worktree_task
