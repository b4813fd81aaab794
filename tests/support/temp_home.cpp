#include "support/temp_home.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <stdexcept>
#include <string_view>
#include <system_error>

namespace oxv::testing {

TempHome::TempHome() {
  // The real temporary folder of the machine, never one a previous test pointed TMPDIR at.
  std::string pattern = (std::filesystem::temp_directory_path() / "oxv-test-XXXXXX").string();
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed for " + pattern);
  root_ = pattern;
  for (const auto& dir : {app_home(), config_dir(), state_dir(), runtime_dir(), tmp_dir()})
    std::filesystem::create_directories(dir);
  ::chmod(runtime_dir().c_str(), 0700);

  overrides_.set("OXVANTIS_HOME", app_home().string());
  overrides_.set("HOME", home().string());
  overrides_.set("USERPROFILE", std::nullopt);
  // The Windows folders that would move the managed Codex, cc-switch and OpenCode homes elsewhere.
  overrides_.set("LOCALAPPDATA", std::nullopt);
  overrides_.set("APPDATA", std::nullopt);
  overrides_.set("XDG_CONFIG_HOME", config_dir().string());
  overrides_.set("XDG_STATE_HOME", state_dir().string());
  overrides_.set("XDG_RUNTIME_DIR", runtime_dir().string());
  overrides_.set("TMPDIR", tmp_dir().string());
  // No test reaches the public search service; a test that searches points this at its own server.
  overrides_.set("OXVANTIS_SEARCH_ENDPOINT", "off");
  // Nor the images API: no image setting or key of the machine reaches a test; a test that generates
  // images points OXV_IMAGE_ENDPOINT at its own stand-in.
  for (const char* name : {"OXV_TOKEN", "OPENAI_API_KEY", "OXV_IMAGE_API_KEY", "OXV_IMAGE_ENDPOINT",
                           "OXV_IMAGE_EDIT_ENDPOINT", "OXV_IMAGE_PROVIDER", "OXVANTIS_VISUAL_FETCH",
                           "OXV_IMAGE_GENERATION"})
    overrides_.set(name, std::nullopt);
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    if (text.starts_with("OXV_IMAGE_")) overrides_.set(std::string(text.substr(0, text.find('='))), std::nullopt);
  }
}

TempHome::~TempHome() {
  std::error_code ec;
  std::filesystem::remove_all(root_, ec);  // does not follow links inside the folder
}

std::vector<std::string> TempHome::child_environment() const { return settings::user_environment(); }

}  // namespace oxv::testing
