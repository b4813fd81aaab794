#include "converter_bridge/format_converter.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "common/text.h"

namespace format_converter {

oxv::Status restrict_to_owner(const std::filesystem::path& path) {
  if (::chmod(path.c_str(), 0600) != 0) {
    return oxv::fail(fmt::format("failed to restrict {} to 0600: {}", oxv::text::to_valid_utf8(path.native()),
                                 std::strerror(errno)));
  }
  return {};
}

}  // namespace format_converter
