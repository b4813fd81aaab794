/*
 * Checks that a string member comes back without surrounding whitespace, Unicode spaces U+3000 and
 * U+00A0 included, and that blank text, a missing or non-string member, or a value that is no
 * object gives nothing.
 */
#include "common/json_member.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

using oxv::Json;

TEST(JsonMember, TrimmedStringGivesTheTextOrNothing) {
  struct Case {
    Json object;
    std::optional<std::string> want;
  } cases[] = {
      {Json{{"k", "  deck.pptx\t"}}, "deck.pptx"},
      {Json{{"k", "\u3000封面\u3000"}}, "封面"},
      {Json{{"k", "a b"}}, "a b"},
      {Json{{"k", " \n\u00a0"}}, std::nullopt},
      {Json{{"k", ""}}, std::nullopt},
      {Json{{"k", 3}}, std::nullopt},
      {Json{{"k", nullptr}}, std::nullopt},
      {Json{{"other", "x"}}, std::nullopt},
      {Json::array({"k", "x"}), std::nullopt},
      {Json("k"), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(oxv::json::trimmed_string(c.object, "k"), c.want) << c.object.dump();
}

}  // namespace
