/*
 * Wraps the rename and chmod system calls as status values whose error text names the path and the
 * system's cause.
 */
#include "converter_bridge/format_converter.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fmt/format.h>

#include "common/text.h"

namespace format_converter {

oxv::Status replace_file(const std::filesystem::path& temporary, const std::filesystem::path& target) {
  // rename works only within one filesystem and fails with EXDEV across two, so the temporary file
  // must be a sibling of the target.
  if (std::rename(temporary.c_str(), target.c_str()) != 0) {
    return oxv::fail(
        fmt::format("failed to replace {}: {}", oxv::text::to_valid_utf8(target.native()), std::strerror(errno)));
  }
  return {};
}

oxv::Status restrict_to_owner(const std::filesystem::path& path) {
  if (::chmod(path.c_str(), 0600) != 0) {
    return oxv::fail(fmt::format("failed to restrict {} to 0600: {}", oxv::text::to_valid_utf8(path.native()),
                                 std::strerror(errno)));
  }
  return {};
}

}  // namespace format_converter
