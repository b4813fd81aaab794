// The lenient JSON reads every deck judgement makes: a member by JSON pointer that may be missing or of
// another type, and a sidecar file that may be absent, unreadable or not JSON. Each gives "absent",
// never an error. The deck state, its prompts and the loop's deck driver share them.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/beside.h"
#include "common/fs.h"
#include "common/json.h"
#include "common/text.h"

namespace agent::ppt_json {

// Sidecars are small records; a larger file is not one the deck engine wrote.
inline constexpr uint64_t kSidecarMaxBytes = uint64_t{64} << 20;

inline const oxv::Json* member(const oxv::Json& value, std::string_view pointer) {
  return value.is_object() || value.is_array() ? oxv::json::pointer(value, pointer) : nullptr;
}

// The member, null when absent.
inline oxv::Json copy(const oxv::Json& value, std::string_view pointer) {
  const oxv::Json* found = member(value, pointer);
  return found ? *found : oxv::Json(nullptr);
}

inline std::optional<std::string> string_at(const oxv::Json& value, std::string_view pointer) {
  const oxv::Json* found = member(value, pointer);
  if (!found || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

inline bool is_string(const oxv::Json& value, std::string_view pointer, std::string_view expected) {
  const oxv::Json* found = member(value, pointer);
  return found && found->is_string() && found->get_ref<const std::string&>() == expected;
}

inline bool is_true(const oxv::Json& value, std::string_view pointer) {
  const oxv::Json* found = member(value, pointer);
  return found && found->is_boolean() && found->get<bool>();
}

inline std::optional<oxv::Json> parse(std::string_view text) {
  auto value = oxv::json::parse(text);
  if (!value) return std::nullopt;
  return std::move(*value);
}

inline std::optional<oxv::Json> read_file(const std::optional<std::filesystem::path>& path) {
  if (!path) return std::nullopt;
  auto text = oxv::fs::read_beside(*path, kSidecarMaxBytes);
  if (!text) return std::nullopt;
  return parse(*text);
}

// The trimmed text as a canonical path, a relative one taken from `base` when given (the session's
// workspace, where the tools resolve the paths a model passes them); none when blank or it cannot be
// resolved.
inline std::optional<std::filesystem::path> canonical_text(std::string_view text,
                                                           const std::optional<std::filesystem::path>& base = std::nullopt) {
  const std::string_view trimmed = oxv::text::trim(text);
  if (trimmed.empty()) return std::nullopt;
  std::filesystem::path path(std::string{trimmed});
  if (base && path.is_relative()) path = *base / path;
  auto canonical = oxv::fs::canonical(path);
  if (!canonical) return std::nullopt;
  return std::move(*canonical);
}

inline std::optional<std::filesystem::path> canonical_at(const oxv::Json& value, std::string_view pointer,
                                                         const std::optional<std::filesystem::path>& base = std::nullopt) {
  auto text = string_at(value, pointer);
  if (!text) return std::nullopt;
  return canonical_text(*text, base);
}

}  // namespace agent::ppt_json
