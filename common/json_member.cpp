/*
 * Finds the member, trims its text in place and copies out only what remains.
 */
#include "common/json_member.h"

#include "common/text.h"

namespace oxv::json {

std::optional<std::string> trimmed_string(const Json& object, std::string_view key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  // `get_ref` below throws on any other type, so `is_string` must be tested first.
  if (it == object.end() || !it->is_string()) return std::nullopt;
  const std::string_view trimmed = oxv::text::trim(it->get_ref<const std::string&>());
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

}  // namespace oxv::json
