#include "support/temp_home.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <stdexcept>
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
  overrides_.set("XDG_CONFIG_HOME", config_dir().string());
  overrides_.set("XDG_STATE_HOME", state_dir().string());
  overrides_.set("XDG_RUNTIME_DIR", runtime_dir().string());
  overrides_.set("TMPDIR", tmp_dir().string());
  // No test reaches the public search service; a test that searches points this at its own server.
  overrides_.set("OXVANTIS_SEARCH_ENDPOINT", "off");
}

TempHome::~TempHome() {
  std::error_code ec;
  std::filesystem::remove_all(root_, ec);  // does not follow links inside the folder
}

std::vector<std::string> TempHome::child_environment() const { return settings::child_environment(); }

}  // namespace oxv::testing
