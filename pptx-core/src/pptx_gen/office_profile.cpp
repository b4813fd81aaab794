#include "pptx_gen/office_profile.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include "common/fs.h"

namespace pptx_gen {
namespace {

// The last version the profile has seen, higher than any release: LibreOffice compares it with its own
// version to decide whether this start follows an upgrade.
constexpr std::string_view kSettings =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<oor:items xmlns:oor=\"http://openoffice.org/2001/registry\" xmlns:xs=\"http://www.w3.org/2001/XMLSchema\" "
    "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\">\n"
    "<item oor:path=\"/org.openoffice.Setup/Product\"><prop oor:name=\"ooSetupLastVersion\" oor:op=\"fuse\">"
    "<value>99.9</value></prop></item>\n"
    "</oor:items>\n";

oxv::Status make_folder(const std::filesystem::path& folder) {
  if (::mkdir(folder.c_str(), 0700) == 0 || errno == EEXIST) return {};
  return oxv::fail(folder.string() + ": " + std::strerror(errno));
}

}  // namespace

oxv::Status prepare_office_profile(const std::filesystem::path& folder) {
  if (auto made = make_folder(folder); !made) return made;
  const std::filesystem::path user = folder / "user";
  if (auto made = make_folder(user); !made) return made;
  const std::filesystem::path settings = user / "registrymodifications.xcu";
  std::error_code ec;
  if (std::filesystem::exists(settings, ec)) return {};  // a profile LibreOffice has used keeps its own
  return oxv::fs::write_file_atomic(settings, kSettings, {.sync = false});
}

}  // namespace pptx_gen
