// The pictures of a PPTD page for the slides workbench: each reference becomes a text a browser loads
// directly (the HTTPS address as it is, or a local picture inlined as a data URL), the empty text when
// it cannot be served. Nothing is written and nothing is fetched.
#pragma once
#include <filesystem>
#include <string>
#include <vector>

#include "common/json.h"
#include "common/result.h"

namespace pptd {

inline constexpr std::size_t kMaxImageReferences = 500;
inline constexpr uint64_t kMaxImageBytes = 10485760;  // 10 MiB

oxv::Result<oxv::Json> read_slides_images(const std::filesystem::path& base, const std::vector<std::string>& references);

}  // namespace pptd
