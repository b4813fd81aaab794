// The error text of an operation's result, or a fixed word when it succeeded, so one EXPECT_EQ checks
// both the outcome and the text of a refusal.
#pragma once
#include <string>
#include <string_view>

namespace oxv::testing {

template <class R>
std::string error_or(const R& result, std::string_view success) {
  return result ? std::string(success) : result.error();
}

}  // namespace oxv::testing
