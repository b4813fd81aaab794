// Where the account's local files live (the application home) and where the bundled coordinator script
// lies: recorded once at start-up from the application's resources and read later by whoever runs the
// coordinator.
#pragma once
#include <filesystem>
#include <optional>

namespace cloud_config {

// OXVANTIS_HOME when set and not empty, else ".oxvantis" in HOME when that is set and not empty; none
// when no home can be found. Read anew at every call.
std::optional<std::filesystem::path> app_home();

// Records the path when none is recorded yet in this process; later calls are ignored. The file's
// existence is not checked.
void register_bundled_coordinator(const std::filesystem::path& path);

std::optional<std::filesystem::path> bundled_coordinator();

}  // namespace cloud_config
