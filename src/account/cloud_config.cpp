#include "account/cloud_config.h"

#include <mutex>

namespace cloud_config {
namespace {

std::mutex coordinator_mutex;
std::optional<std::filesystem::path> coordinator_path;

}  // namespace

void register_bundled_coordinator(const std::filesystem::path& path) {
  std::lock_guard lock(coordinator_mutex);
  if (!coordinator_path) coordinator_path = path;
}

std::optional<std::filesystem::path> bundled_coordinator() {
  std::lock_guard lock(coordinator_mutex);
  return coordinator_path;
}

}  // namespace cloud_config
