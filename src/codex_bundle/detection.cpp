#include "codex_bundle/detection.h"

#include <algorithm>
#include <string_view>

#include "common/text.h"

namespace codex_bundle {

namespace fs = std::filesystem;

namespace {

struct DetectionNames {
  std::string_view app_path_var;
  std::string_view app_dir_var;
  std::string_view roots_var;
  std::string_view roots_only_var;
  std::vector<std::string_view> folders;
  std::vector<std::string_view> files;
};

const DetectionNames& openclaw_names() {
  static const DetectionNames names{"OXVANTIS_OPENCLAW_APP_PATH",
                                    "OXVANTIS_OPENCLAW_APP_DIR",
                                    "OXVANTIS_OPENCLAW_DETECTION_ROOTS",
                                    "OXVANTIS_OPENCLAW_DETECTION_ROOTS_ONLY",
                                    {"OpenClaw Desktop", "openclaw-desktop", "OpenClaw", "openclaw"},
                                    {"OpenClaw Desktop.exe", "OpenClaw.exe", "openclaw.exe"}};
  return names;
}

const DetectionNames& zerak_names() {
  static const DetectionNames names{"OXVANTIS_ZERAK_APP_PATH",
                                    "OXVANTIS_ZERAK_APP_DIR",
                                    "OXVANTIS_ZERAK_DETECTION_ROOTS",
                                    "OXVANTIS_ZERAK_DETECTION_ROOTS_ONLY",
                                    {"Zerak", "Zerak Dev", "Zerak Beta"},
                                    {"Zerak.exe", "Zerak Dev.exe", "Zerak Beta.exe"}};
  return names;
}

constexpr std::string_view kHermesFiles[] = {"hermes.cmd", "hermes-agent.cmd", "hermes-acp.cmd"};

// A path's components without the empty one a trailing "/" leaves; "a//b/" and "a/b" give the same.
fs::path component_form(const fs::path& path) {
  fs::path out;
  for (const auto& part : path) {
    if (!part.empty()) out /= part;
  }
  return out;
}

// Repeats removed, the first kept; paths compare by their components.
std::vector<fs::path> without_repeats(const std::vector<fs::path>& candidates) {
  std::vector<fs::path> out;
  std::vector<fs::path> forms;
  for (const auto& candidate : candidates) {
    fs::path form = component_form(candidate);
    if (std::find(forms.begin(), forms.end(), form) != forms.end()) continue;
    forms.push_back(std::move(form));
    out.push_back(candidate);
  }
  return out;
}

std::optional<fs::path> first_regular_file(const std::vector<fs::path>& candidates) {
  for (const auto& candidate : candidates) {
    std::error_code ec;
    if (fs::is_regular_file(candidate, ec)) return candidate;
  }
  return std::nullopt;
}

std::vector<fs::path> app_candidates(const DetectionNames& names) {
  std::vector<fs::path> candidates;
  if (auto path = env_raw(names.app_path_var)) candidates.emplace_back(*path);
  if (auto dir = env_raw(names.app_dir_var)) {
    for (auto file : names.files) candidates.push_back(fs::path(*dir) / file);
  }
  std::vector<fs::path> roots;
  bool only_given = false;
  if (auto given = env_value(names.roots_var)) {
    std::string_view rest = *given;
    for (;;) {
      const size_t cut = rest.find(';');
      const std::string_view piece = oxv::text::trim(rest.substr(0, cut));
      if (!piece.empty()) roots.emplace_back(std::string(piece));
      if (cut == std::string_view::npos) break;
      rest.remove_prefix(cut + 1);
    }
    only_given = env_flag(names.roots_only_var);
  }
  if (!only_given) {
    if (auto v = env_raw("LOCALAPPDATA")) roots.emplace_back(*v);
    if (auto v = env_raw("USERPROFILE")) roots.push_back(fs::path(*v) / "AppData" / "Local");
    if (auto v = env_raw("PROGRAMFILES")) roots.emplace_back(*v);
    if (auto v = env_raw("ProgramFiles(x86)")) roots.emplace_back(*v);
    if (auto v = env_raw("PROGRAMW6432")) roots.emplace_back(*v);
  }
  for (const auto& root : roots) {
    if (oxv::text::ascii_lower(root.extension().native()) == ".exe") candidates.push_back(root);
    for (auto file : names.files) candidates.push_back(root / file);
    for (auto folder : names.folders) {
      for (auto file : names.files) candidates.push_back(root / folder / file);
      for (auto file : names.files) candidates.push_back(root / "Programs" / folder / file);
    }
  }
  return without_repeats(candidates);
}

oxv::Result<std::optional<DeployedApp>> detect_deployed(const ManagedAppBundleStatus& status, std::string_view app_id,
                                                        std::optional<fs::path> (*detect)(), std::string_view error) {
  if (status.app_id != app_id) return std::optional<DeployedApp>();
  if (!(status.installed && status.verified)) return oxv::fail(std::string(error));
  auto found = detect();
  if (!found) return std::optional<DeployedApp>();
  return std::optional<DeployedApp>(DeployedApp{*found, launch_command_for(*found)});
}

}  // namespace

std::vector<fs::path> openclaw_candidates() { return app_candidates(openclaw_names()); }
std::vector<fs::path> zerak_candidates() { return app_candidates(zerak_names()); }

std::vector<fs::path> hermes_agent_shim_candidates() {
  std::vector<fs::path> candidates;
  if (auto path = env_raw("OXVANTIS_HERMES_AGENT_APP_PATH")) candidates.emplace_back(*path);
  if (auto dir = env_raw("OXVANTIS_HERMES_AGENT_APP_DIR")) {
    for (auto file : kHermesFiles) candidates.push_back(fs::path(*dir) / file);
  }
  if (auto local = env_raw("LOCALAPPDATA")) {
    for (auto file : kHermesFiles) candidates.push_back(fs::path(*local) / "OXVANTIS" / "bin" / file);
    for (auto file : kHermesFiles) candidates.push_back(fs::path(*local) / "OXVANTIS" / "hermes-agent" / "bin" / file);
  }
  if (auto profile = env_raw("USERPROFILE")) {
    for (auto file : kHermesFiles) {
      candidates.push_back(fs::path(*profile) / "AppData" / "Local" / "OXVANTIS" / "bin" / file);
    }
  }
  return without_repeats(candidates);
}

std::optional<fs::path> detect_openclaw_app() { return first_regular_file(openclaw_candidates()); }
std::optional<fs::path> detect_zerak_app() { return first_regular_file(zerak_candidates()); }
std::optional<fs::path> detect_hermes_agent_shim() { return first_regular_file(hermes_agent_shim_candidates()); }

oxv::Result<std::optional<DeployedApp>> detect_deployed_openclaw(const ManagedAppBundleStatus& status) {
  return detect_deployed(status, "openclaw", detect_openclaw_app,
                         "OpenClaw installer must be verified before deployment detection");
}

oxv::Result<std::optional<DeployedApp>> detect_deployed_hermes_agent(const ManagedAppBundleStatus& status) {
  return detect_deployed(status, "hermes_agent", detect_hermes_agent_shim,
                         "Hermes Agent package must be verified before deployment detection");
}

oxv::Result<std::optional<DeployedApp>> detect_deployed_zerak(const ManagedAppBundleStatus& status) {
  return detect_deployed(status, "zerak", detect_zerak_app, "Zerak package must be verified before deployment detection");
}

std::vector<std::string> launch_command_for(const fs::path& path) { return {path_text(path)}; }

bool test_codex_store_installed() { return env_flag("OXVANTIS_TEST_CODEX_STORE_INSTALLED"); }

fs::path managed_bin_dir() {
  if (auto dir = env_raw("OXVANTIS_BIN_DIR")) return fs::path(*dir);
  if (auto profile = env_raw("USERPROFILE")) return fs::path(*profile) / ".oxvantis" / "bin";
  if (auto home = env_raw("HOME")) return fs::path(*home) / ".oxvantis" / "bin";
  return windows_bin_dir();
}

fs::path windows_bin_dir() {
  if (auto local = env_raw("LOCALAPPDATA")) return fs::path(*local) / "OXVANTIS" / "bin";
  if (auto profile = env_raw("USERPROFILE")) return fs::path(*profile) / "AppData" / "Local" / "OXVANTIS" / "bin";
  return default_bundle_dir("bin");
}

}  // namespace codex_bundle
