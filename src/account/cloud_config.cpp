/*
 * Derives the application home from the settings at each call, and keeps one process-wide
 * coordinator path that the first registration fixes and a mutex guards.
 */
#include "account/cloud_config.h"

#include <mutex>

#include "common/settings.h"

namespace cloud_config {
namespace {

std::mutex coordinator_mutex;
std::optional<std::filesystem::path> coordinator_path;

}  // namespace

std::optional<std::filesystem::path> app_home() {
  // An empty value counts as unset, so the lookup falls through to HOME.
  if (auto home = oxv::settings::get("OXVANTIS_HOME"); home && !home->empty()) return std::filesystem::path(*home);
  if (auto home = oxv::settings::get("HOME"); home && !home->empty()) return std::filesystem::path(*home) / ".oxvantis";
  return std::nullopt;
}

void register_bundled_coordinator(const std::filesystem::path& path) {
  std::lock_guard lock(coordinator_mutex);
  if (!coordinator_path) coordinator_path = path;
}

std::optional<std::filesystem::path> bundled_coordinator() {
  std::lock_guard lock(coordinator_mutex);
  return coordinator_path;
}

}  // namespace cloud_config
