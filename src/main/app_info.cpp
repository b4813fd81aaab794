#include "main/app_info.h"

#include <fmt/format.h>

#include "platform/version.h"

namespace main_app {

std::string version_line() { return fmt::format("{} {}", platform::kProductName, platform::kVersion); }

}  // namespace main_app
