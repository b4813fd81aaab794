// Lenient reads of one member of a JSON object, for arguments and records where a missing, mistyped or
// blank member simply means "not given". The office checks, the deck repair and the IPC commands use it.
#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"

namespace oxv::json {

// The member's string value with Unicode white space trimmed at both ends; absent when `object` is not
// an object, the member is missing or not a string, or nothing is left after trimming.
std::optional<std::string> trimmed_string(const Json& object, std::string_view key);

}  // namespace oxv::json
