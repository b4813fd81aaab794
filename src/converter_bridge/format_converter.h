// Shared file helpers of the format converter that other parts of the application use: for now the
// restriction of a freshly written file to its owner. Conversation attachments call it.
#pragma once
#include <filesystem>

#include "common/result.h"

namespace format_converter {

// Mode 0600 (owner read and write only); "failed to restrict <path> to 0600: <cause>".
oxv::Status restrict_to_owner(const std::filesystem::path& path);

}  // namespace format_converter
