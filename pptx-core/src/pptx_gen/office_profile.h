// A LibreOffice user profile made for one headless conversion.
#pragma once
#include <filesystem>

#include "common/result.h"

namespace pptx_gen {

// Creates `folder` when missing and gives it the settings a headless conversion wants before LibreOffice
// first starts on it. Without them every start on a new profile counts as the first after an upgrade,
// and LibreOffice then runs its graphics self-test (about four seconds of drawing into memory) before it
// opens the document. The settings change nothing the conversion writes.
oxv::Status prepare_office_profile(const std::filesystem::path& folder);

}  // namespace pptx_gen
