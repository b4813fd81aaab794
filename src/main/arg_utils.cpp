#include "main/arg_utils.h"

#include <cstring>

#include <fmt/format.h>

#include "common/crypto.h"
#include "common/json_member.h"
#include "common/text.h"

namespace main_app {
namespace {

bool identifier_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_';
}

std::string errno_text(int err) { return std::strerror(err); }

}  // namespace

bool looks_like_sha256(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    if (oxv::text::hex_digit_value(c) < 0) return false;
  }
  return true;
}

oxv::Result<std::optional<std::string>> optional_identifier_arg(std::string_view label,
                                                                const std::optional<std::string>& value) {
  if (!value) return std::optional<std::string>();
  const std::string_view trimmed = oxv::text::trim(*value);
  if (trimmed.empty()) return std::optional<std::string>();
  if (trimmed.size() > 128) return oxv::fail(fmt::format("invalid {}", label));
  for (char c : trimmed) {
    if (!identifier_byte(c)) return oxv::fail(fmt::format("invalid {}", label));
  }
  return std::optional<std::string>(std::string(trimmed));
}

std::optional<std::string> arg_trimmed_string(const oxv::Json* object, std::string_view key) {
  if (object == nullptr) return std::nullopt;
  return oxv::json::trimmed_string(*object, key);
}

const oxv::Json* json_member(const oxv::Json* object, std::string_view key) {
  if (object == nullptr || !object->is_object()) return nullptr;
  auto it = object->find(key);
  return it == object->end() ? nullptr : &*it;
}

std::optional<std::string> json_trimmed_text(const oxv::Json* value, std::size_t max_chars) {
  if (value == nullptr || !value->is_string()) return std::nullopt;
  const std::string_view trimmed = oxv::text::trim(value->get_ref<const std::string&>());
  if (trimmed.empty()) return std::nullopt;
  return std::string(oxv::text::first_chars(trimmed, max_chars));
}

oxv::Result<std::string> normalize_external_app_id(std::string_view app_id) {
  const std::string key = oxv::text::ascii_lower(oxv::text::trim(app_id));
  struct Alias {
    std::string_view spelling;
    std::string_view id;
  };
  static constexpr Alias kAliases[] = {
      {"codex", "codex"},
      {"claude", "claude_code"},
      {"claude_code", "claude_code"},
      {"claude-code", "claude_code"},
      {"openclaw", "openclaw"},
      {"open_claw", "openclaw"},
      {"hermes", "hermes_agent"},
      {"hermes_agent", "hermes_agent"},
      {"hermes-agent", "hermes_agent"},
      {"zerak", "zerak"},
      {"zerak_ai", "zerak"},
      {"zerak-ai", "zerak"},
  };
  for (const auto& alias : kAliases) {
    if (key == alias.spelling) return std::string(alias.id);
  }
  return oxv::fail("unknown external app: " + std::string(app_id));
}

oxv::Result<std::string> sha256_file_hex(const std::filesystem::path& path) {
  using oxv::crypto::FileHashFailure;
  auto digest = oxv::crypto::sha256_regular_file_hex(path);
  if (digest) return std::move(*digest);
  const oxv::crypto::FileHashError& error = digest.error();
  const std::string shown = oxv::text::to_valid_utf8(path.native());
  if (error.failure == FileHashFailure::read)
    return oxv::fail(fmt::format("read trusted PPT artifact {} failed: {}", shown, errno_text(error.error)));
  if (error.failure == FileHashFailure::folder || error.failure == FileHashFailure::not_regular)
    return oxv::fail(fmt::format("open trusted PPT artifact {} failed: not a regular file", shown));
  return oxv::fail(fmt::format("open trusted PPT artifact {} failed: {}", shown, errno_text(error.error)));
}

}  // namespace main_app
