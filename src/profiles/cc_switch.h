// The cc-switch side of a Codex switch: cc-switch keeps a list of model providers per agent host, so
// after the Codex files are written the same gateway provider is registered in a cc-switch home that
// the application manages ("settings.json", "config.json" and the SQLite database "cc-switch.db"),
// current for Codex and pointing at the managed Codex home. The user's own cc-switch home is never
// touched. Called by the Codex switch only.
#pragma once
#include <filesystem>
#include <string_view>

#include "common/json.h"
#include "common/result.h"
#include "profiles/switch_core.h"

namespace switch_core {

// The managed cc-switch home: OXVANTIS_CCSWITCH_HOME, else LOCALAPPDATA/OXVANTIS/.cc-switch, else
// USERPROFILE/AppData/Local/OXVANTIS/.cc-switch, else HOME/.oxvantis/.cc-switch ("." for an unset
// HOME). An OXVANTIS_CCSWITCH_HOME that names the user's own ".cc-switch" (in HOME or USERPROFILE) is
// ignored, as a personal Codex home is.
std::filesystem::path managed_cc_switch_home();

// The "settings.json" value for a Codex home.
oxv::Json cc_switch_settings(const std::filesystem::path& codex_home);
// The "config.json" value: version 2, empty sections for the other hosts, the managed provider for Codex.
oxv::Json cc_switch_config(const SwitchProfile& profile, std::string_view base_url, std::string_view session_token);

struct CcSwitchPaths {
  std::filesystem::path home;
  std::filesystem::path settings;
  std::filesystem::path config;
  std::filesystem::path database;
};

// Writes the provider row, makes it the only current Codex provider and the five settings rows into
// "cc-switch.db" (created with mode 0600, an existing one narrowed to it; 5 s busy time-out), then
// "settings.json" and "config.json". Each statement commits on its own; a failure returns the
// statement's text ("failed to open cc-switch database <path>: <cause>", "failed to create cc-switch
// schema: <cause>", ...) and writes neither JSON file.
oxv::Result<CcSwitchPaths> register_cc_switch_provider(const SwitchProfile& profile,
                                                       const std::filesystem::path& codex_home,
                                                       std::string_view base_url, std::string_view session_token);

}  // namespace switch_core
