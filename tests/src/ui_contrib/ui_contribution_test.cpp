// UI contributions: the strict reader, every check of one contribution and of a set, and the registry's
// rules for owners.
#include <gtest/gtest.h>

#include "common/json.h"
#include "ui_contrib/ui_contribution.h"

namespace {

using oxv::Json;
using ui_contrib::UiContribution;

UiContribution uc_make(std::string kind, std::string id, Json content, std::string slot = "") {
  Json value = {{"schema_version", "ui-contribution-v1"}, {"kind", kind}, {"id", id}, {"label", "Label"},
                {"slot", slot}, {"content", std::move(content)}};
  auto decoded = oxv::decode<UiContribution>(value);
  EXPECT_TRUE(decoded.has_value()) << decoded.error();
  if (slot.empty()) decoded->slot = std::string(ui_contrib::kind_slot(decoded->kind));
  return *decoded;
}

std::string uc_error(const UiContribution& c) {
  auto checked = ui_contrib::validate_ui_contribution(c);
  return checked ? "ok" : checked.error();
}

Json uc_field(Json extra) {
  Json field = {{"key", "k"}, {"label", "Field"}, {"type", "text"}};
  for (auto& [key, value] : extra.items()) field[key] = value;
  return field;
}

TEST(UiContribution, ReaderIsStrictAndWriterKeepsOrder) {
  const Json full = {{"schema_version", "ui-contribution-v1"}, {"kind", "page"}, {"id", "p"}, {"label", "P"},
                     {"slot", "workspace.page"}, {"content", Json::object()}};
  auto c = oxv::decode<UiContribution>(full);
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(oxv::json::compact(oxv::encode(*c)), oxv::json::compact(full));
  Json extra = full;
  extra["extra"] = 1;
  EXPECT_FALSE(oxv::decode<UiContribution>(extra).has_value());
  Json missing = full;
  missing.erase("content");
  EXPECT_EQ(oxv::decode<UiContribution>(missing).error(), "missing field `content`");
  Json wrong_case = full;
  wrong_case["kind"] = "Page";
  EXPECT_FALSE(oxv::decode<UiContribution>(wrong_case).has_value());
}

TEST(UiContribution, ChecksOfOneContribution) {
  const std::string id128(128, 'a');
  const std::string label200(200, 'x');
  struct Case {
    UiContribution c;
    std::string expected;
  };
  auto with = [](UiContribution c, auto change) {
    change(c);
    return c;
  };
  const UiContribution menu = uc_make("menu_item", "m", Json::object());
  Case cases[] = {
      {menu, "ok"},
      {with(menu, [](auto& c) { c.schema_version = "v2"; }),
       "ui contribution m has schema_version v2, expected ui-contribution-v1"},
      {uc_make("menu_item", "m", {{"x", 1}}), "ui contribution m content contains unsupported field \"x\""},
      {uc_make("page", "p", Json::array()), "ui contribution p content must be an object"},
      {uc_make("page", "p", Json::object(), "workspace.menu"),
       "ui contribution p (Page) must use slot \"workspace.page\", got workspace.menu"},
      {uc_make("menu_item", id128, Json::object()), "ok"},
      {uc_make("menu_item", id128 + "a", Json::object()),
       "ui contribution " + id128 + "a id is not a valid identifier"},
      {uc_make("menu_item", "-m", Json::object()), "ui contribution -m id is not a valid identifier"},
      {uc_make("menu_item", "_m", Json::object()), "ui contribution _m id is not a valid identifier"},
      {uc_make("menu_item", "a1-b.c/d:e_f", Json::object()), "ok"},
      {uc_make("menu_item", "", Json::object()), "ui contribution  id must not be empty"},
      {with(menu, [&](auto& c) { c.label = label200; }), "ok"},
      {with(menu, [&](auto& c) { c.label = label200 + "x"; }),
       "ui contribution m label must be non-empty and at most 200 characters"},
      {with(menu, [](auto& c) { c.label = "   "; }),
       "ui contribution m label must be non-empty and at most 200 characters"},
      {with(menu, [](auto& c) { c.required_permission = "bad perm"; }),
       "ui contribution m required_permission is not a valid identifier"},
      {uc_make("preview_renderer", "r", {{"mime_types", {"text/csv"}}}), "ok"},
      {uc_make("preview_renderer", "r", {{"mime_types", Json::array()}}),
       "ui contribution r (preview_renderer) requires non-empty string mime_types"},
      {uc_make("preview_renderer", "r", {{"mime_types", {"  "}}}),
       "ui contribution r (preview_renderer) requires non-empty string mime_types"},
      {uc_make("settings_panel", "s", Json::object()), "ui contribution s (settings_panel) requires a fields array"},
      {uc_make("settings_panel", "s", {{"fields", Json::array()}}), "ok"},
      {uc_make("settings_panel", "s", {{"fields", {uc_field({{"type", "color"}})}}}),
       "ui contribution s settings field requires non-empty key/label and a whitelisted type"},
      {uc_make("settings_panel", "s", {{"fields", {uc_field({{"options", {"a"}}})}}}),
       "ui contribution s settings field contains unsupported field \"options\""},
      {uc_make("settings_panel", "s", {{"fields", {uc_field({{"default", std::string(4096, 'd')}})}}}), "ok"},
      {uc_make("settings_panel", "s", {{"fields", {uc_field({{"default", std::string(4097, 'd')}})}}}),
       "ui contribution s text field default must be a string"},
      {uc_make("settings_panel", "s", {{"fields", {uc_field({{"type", "toggle"}, {"default", "yes"}})}}}),
       "ui contribution s toggle field default must be a boolean"},
      {uc_make("settings_panel", "s", {{"fields", {uc_field({{"type", "select"}, {"options", {"a", "a"}}})}}}),
       "ui contribution s select field requires non-empty string options"},
      {uc_make("settings_panel", "s",
               {{"fields", {uc_field({{"type", "select"}, {"options", {"a", "b"}}, {"default", "c"}})}}}),
       "ui contribution s select field default must match an option"},
      {uc_make("settings_panel", "s",
               {{"fields", {uc_field({{"type", "select"}, {"options", {"a", "b"}}, {"default", "b"}})}}}),
       "ok"},
      {uc_make("settings_panel", "s", {{"fields", Json::array({1})}}),
       "ui contribution s settings fields must be objects"},
  };
  for (const auto& c : cases) EXPECT_EQ(uc_error(c.c), c.expected) << oxv::json::compact(oxv::encode(c.c));
}

TEST(UiContribution, SetsAndRegistry) {
  const UiContribution a = uc_make("menu_item", "a", Json::object());
  const UiContribution b = uc_make("page", "b", Json::object());
  std::vector<UiContribution> too_many(129, uc_make("menu_item", "x", {{"bad", 1}}));
  EXPECT_EQ(ui_contrib::validate_ui_contribution_set(too_many).error(), "ui contribution set exceeds 128 items");
  EXPECT_EQ(ui_contrib::validate_ui_contribution_set({a, a}).error(), "duplicate ui contribution id a within one plugin");
  EXPECT_TRUE(ui_contrib::validate_ui_contribution_set({}).has_value());

  ui_contrib::UiContributionRegistry registry;
  EXPECT_EQ(registry.register_owner("  ", {a}).error(), "ui contribution owner id must not be empty");
  EXPECT_TRUE(registry.register_owner("plugin.one", {}).has_value());
  EXPECT_TRUE(registry.owned("plugin.one").empty());
  EXPECT_FALSE(registry.unregister_owner("plugin.one").has_value());
  ASSERT_TRUE(registry.register_owner("plugin.one", {a}).has_value());
  EXPECT_EQ(registry.register_owner("plugin.one", {b}).error(), "ui contributions are already registered by plugin.one");
  EXPECT_EQ(registry.owned("plugin.one"), std::vector<UiContribution>{a});
  EXPECT_EQ(registry.unregister_owner("plugin.one"), std::vector<UiContribution>{a});
  EXPECT_TRUE(registry.register_owner("plugin.one", {b}).has_value());
}

}  // namespace
