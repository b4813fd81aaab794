// Keeps the user's account name and credential file locations out of text sent to the model: the home
// folder prefix is replaced by one with a placeholder user before a chat request leaves the machine, and
// put back into the model's reply so that its tool calls act on the real paths. The gateway client
// builds one redactor per request.
#pragma once
#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json.h"

namespace model_gateway::path_privacy {

inline constexpr std::string_view kPlaceholderUser = "oxv_local_user";
inline constexpr std::string_view kCredentialMarker = "[REDACTED_CREDENTIAL_PATH]";

class UserHomeRedactor {
 public:
  // None when OXVANTIS_DISABLE_PATH_PRIVACY (trimmed) is exactly "1", or when neither HOME nor
  // USERPROFILE holds a usable home.
  static std::optional<UserHomeRedactor> from_env();
  // None for a home whose user part is not a real account name (root, Shared, ...) or of no known shape.
  static std::optional<UserHomeRedactor> from_home_str(std::string_view home);

  // The changed text, or none when nothing changed.
  std::optional<std::string> scrub_str(std::string_view text) const;
  std::optional<std::string> rehydrate_str(std::string_view text) const;

  // Every string inside `value`; returns how many changed.
  std::size_t scrub_messages_value(oxv::Json& value) const;
  // Every string inside the member "choices" only; a value without it is left alone.
  std::size_t rehydrate_response_value(oxv::Json& value) const;

  // (real prefix, placeholder prefix), applied in order.
  const std::vector<std::pair<std::string, std::string>>& pairs() const { return pairs_; }

 private:
  explicit UserHomeRedactor(std::vector<std::pair<std::string, std::string>> pairs) : pairs_(std::move(pairs)) {}
  std::vector<std::pair<std::string, std::string>> pairs_;
};

// The credential file locations replaced by kCredentialMarker wherever they appear.
std::span<const std::string_view> credential_fragments();

// Walks arrays and object member values (never keys), replacing each string for which `rewrite` gives a
// new text; returns the number replaced.
std::size_t rewrite_json_strings(oxv::Json& value,
                                 const std::function<std::optional<std::string>(std::string_view)>& rewrite);

}  // namespace model_gateway::path_privacy
