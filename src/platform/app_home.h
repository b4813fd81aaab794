// Where the application keeps its own files: the application home and the office data root below it.
// Every module that stores a file of its own in the home asks here.
#pragma once
#include <filesystem>

namespace platform {

// OXVANTIS_HOME as it is (also when empty), else ".oxvantis" in HOME, else in USERPROFILE, else
// "./.oxvantis". Recomputed on every call so a changed setting takes effect at once.
std::filesystem::path app_home();

// <app home>/office: projects, sessions, messages, artifacts and the run records.
std::filesystem::path office_root();

}  // namespace platform
