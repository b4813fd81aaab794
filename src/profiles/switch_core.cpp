#include "profiles/switch_core.h"

#include "common/settings.h"
#include "common/text.h"

namespace switch_core {

std::string gateway_base_url() {
  if (auto raw = oxv::settings::get("OXVANTIS_GATEWAY_BASE_URL"); raw && oxv::text::is_valid_utf8(*raw)) {
    std::string_view value = oxv::text::trim(*raw);
    while (!value.empty() && value.back() == '/') value.remove_suffix(1);
    if (!value.empty()) return std::string(value);
  }
  return kDefaultGatewayBaseUrl;
}

std::filesystem::path managed_codex_home() {
  // The operating system's values as they are: an empty variable still counts as set.
  if (auto local = oxv::settings::get("LOCALAPPDATA")) return std::filesystem::path(*local) / "OXVANTIS" / "codex";
  if (auto profile = oxv::settings::get("USERPROFILE")) {
    return std::filesystem::path(*profile) / "AppData" / "Local" / "OXVANTIS" / "codex";
  }
  auto home = oxv::settings::get("HOME");
  return std::filesystem::path(home ? *home : std::string(".")) / ".oxvantis" / "codex";
}

std::filesystem::path default_codex_home() {
  auto raw = oxv::settings::get("OXVANTIS_CODEX_HOME");
  if (!raw) return managed_codex_home();
  std::filesystem::path chosen(*raw);
  if (is_personal_codex_home(chosen)) return managed_codex_home();
  return chosen;
}

std::string path_to_forward_slashes(std::string_view path_bytes) {
  std::string text = oxv::text::to_valid_utf8(path_bytes);
  for (char& c : text) {
    if (c == '\\') c = '/';
  }
  while (!text.empty() && text.back() == '/') text.pop_back();
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

bool is_personal_codex_home(const std::filesystem::path& path) {
  std::string normal = path_to_forward_slashes(path);
  return normal == ".codex" || normal.ends_with("/.codex");
}

}  // namespace switch_core
