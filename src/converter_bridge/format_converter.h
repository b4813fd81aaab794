// Shared file helpers of the format converter that the stores of other parts use for atomic whole-file
// writes: the content goes into a sibling temporary file, which is restricted to its owner when it holds
// credentials and then renamed over the target, so readers see the old file or the new one, never a part.
#pragma once
#include <filesystem>

#include "common/result.h"

namespace format_converter {

// Renames `temporary` to `target` in one step, replacing an existing target. Nothing else: no directory
// sync, no retry, and on failure the temporary file stays where it is and the target keeps its content.
// "failed to replace <target>: <cause>".
oxv::Status replace_file(const std::filesystem::path& temporary, const std::filesystem::path& target);

// Mode 0600 (owner read and write only); "failed to restrict <path> to 0600: <cause>".
oxv::Status restrict_to_owner(const std::filesystem::path& path);

}  // namespace format_converter
