// A temporary application home for one test: a fresh folder that every root the program reads points
// into (OXVANTIS_HOME, HOME, XDG_CONFIG_HOME, XDG_STATE_HOME, XDG_RUNTIME_DIR, TMPDIR), set through the
// settings provider for in-process code and handed as an environment to child programs. The folder
// and the overrides go away with the object.
#pragma once
#include <filesystem>
#include <string>
#include <vector>

#include "common/settings.h"

namespace oxv::testing {

class TempHome {
 public:
  TempHome();
  ~TempHome();
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;

  // The folder that holds everything below.
  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path home() const { return root_ / "home"; }
  std::filesystem::path app_home() const { return root_ / "home" / ".oxvantis"; }
  std::filesystem::path config_dir() const { return root_ / "config"; }
  std::filesystem::path state_dir() const { return root_ / "state"; }
  // Short: a browser keeps a socket below it, whose path may not be longer than 107 bytes.
  std::filesystem::path runtime_dir() const { return root_ / "r"; }
  std::filesystem::path tmp_dir() const { return root_ / "tmp"; }

  // The process environment with the home's roots in place, as NAME=VALUE texts, for a child program.
  std::vector<std::string> child_environment() const;

 private:
  std::filesystem::path root_;
  settings::ScopedOverrides overrides_;
};

}  // namespace oxv::testing
