// Where the bundled coordinator script lies: recorded once at start-up from the application's resources
// and read later by whoever runs the coordinator.
#pragma once
#include <filesystem>
#include <optional>

namespace cloud_config {

// Records the path when none is recorded yet in this process; later calls are ignored. The file's
// existence is not checked.
void register_bundled_coordinator(const std::filesystem::path& path);

std::optional<std::filesystem::path> bundled_coordinator();

}  // namespace cloud_config
