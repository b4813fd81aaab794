// What the run-starting commands read before they start: a value the shell manages for the application
// (by copy, so the command holds its own handle), and an optional argument text that counts only when
// something is left after trimming.
#pragma once
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "common/result.h"
#include "common/text.h"
#include "main/dispatch.h"

namespace main_app {

// "state not managed for field `<field>` on command `<command>`" when the shell holds no such value.
template <class T>
oxv::Result<T> managed_state(const CommandCall& call, std::string_view field) {
  auto* value = call.app.state().try_get<T>();
  if (value == nullptr) {
    return oxv::fail(fmt::format("state not managed for field `{}` on command `{}`", field, call.command));
  }
  return *value;
}

inline std::optional<std::string> trimmed_or_none(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  const std::string_view trimmed = oxv::text::trim(*value);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

}  // namespace main_app
