// Reading loosely typed input the same way in every command body and worker: optional identifiers,
// trimmed texts from argument objects and JSON values, external app ids, stored digests and the digest
// of a deck file. No state, no locks.
#pragma once
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"
#include "common/result.h"

namespace main_app {

// Exactly 64 ASCII hexadecimal digits (either case).
bool looks_like_sha256(std::string_view text);

// Trimmed; blank gives none. At most 128 bytes of ASCII letters, digits, "-", "." and "_", else
// "invalid <label>".
oxv::Result<std::optional<std::string>> optional_identifier_arg(std::string_view label,
                                                                const std::optional<std::string>& value);

// The trimmed text under `key` when the object holds a non-blank text there; none otherwise.
std::optional<std::string> arg_trimmed_string(const oxv::Json* object, std::string_view key);

// The member `key` of a JSON object; none when `object` is absent, not an object or lacks the key.
const oxv::Json* json_member(const oxv::Json* object, std::string_view key);

// A non-blank JSON text, trimmed and cut to its first `max_chars` characters; none otherwise.
std::optional<std::string> json_trimmed_text(const oxv::Json* value, std::size_t max_chars);

// The canonical id of an external agent host; "unknown external app: <input>" otherwise.
oxv::Result<std::string> normalize_external_app_id(std::string_view app_id);

// Lower-case hex SHA-256 of a regular file, read in 64 KiB blocks. The file is opened without
// blocking, so a FIFO or device named like a deck cannot stall a run: anything that is not a regular
// file fails with "not a regular file". Errors: "open trusted PPT artifact <path> failed: <cause>",
// "read trusted PPT artifact <path> failed: <cause>".
oxv::Result<std::string> sha256_file_hex(const std::filesystem::path& path);

}  // namespace main_app
