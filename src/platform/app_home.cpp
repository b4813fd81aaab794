/*
 * Picks the program's data folder from the first setting present, and derives the office folder
 * from it; neither is created or checked here.
 */
#include "platform/app_home.h"

#include "common/settings.h"

namespace platform {

std::filesystem::path app_home() {
  // Taken as the folder itself: /data stays /data, while HOME=/home/u gives /home/u/.oxvantis.
  if (auto home = oxv::settings::get("OXVANTIS_HOME")) return std::filesystem::path(*home);
  if (auto h = oxv::settings::get("HOME")) return std::filesystem::path(*h) / ".oxvantis";
  if (auto p = oxv::settings::get("USERPROFILE")) return std::filesystem::path(*p) / ".oxvantis";
  return std::filesystem::path(".") / ".oxvantis";
}

std::filesystem::path office_root() { return app_home() / "office"; }

}  // namespace platform
