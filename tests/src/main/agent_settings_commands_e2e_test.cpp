// The execution settings commands through `oxvantis --headless`, in a temporary home.
#include <gtest/gtest.h>

#include <filesystem>

#include "common/fs.h"
#include "support/headless.h"

namespace {

using oxv::Json;
using oxv::testing::HeadlessApp;

// Builds the whole reply expected of both the get and the set command. Tests compare it as compact
// text, so a changed key order or an extra key fails too.
Json ase_view(Json settings, Json override_value) {
  return Json{{"settings", std::move(settings)},
              {"default_steps", 120},
              {"defaults", {{"general", 120}, {"code", 120}}},
              {"maximum", 1000},
              {"environment_override", std::move(override_value)}};
}

std::string ase_file(const HeadlessApp& app) {
  auto text = oxv::fs::read_file(app.home().app_home() / "agent-execution.json");
  return text ? *text : "<none>";
}

TEST(AgentSettingsCommandsEndToEnd, GetAndSetTheStepLimits) {
  HeadlessApp app;
  const Json unset = {{"general", nullptr}, {"code", nullptr}};
  EXPECT_EQ(oxv::json::compact(app.ok("agent_execution_settings_get")), oxv::json::compact(ase_view(unset, nullptr)));

  const Json saved = app.ok("agent_execution_settings_set", {{"settings", {{"general", nullptr}, {"code", 200}}}});
  EXPECT_EQ(oxv::json::compact(saved),
            oxv::json::compact(ase_view({{"general", nullptr}, {"code", 200}}, nullptr)));
  // Pins the exact bytes: two-space indent, an unset limit written as null rather than left out,
  // and no newline at the end.
  const std::string stored = "{\n  \"general\": null,\n  \"code\": 200\n}";
  EXPECT_EQ(ase_file(app), stored);
  EXPECT_EQ(app.ok("agent_execution_settings_get"), saved);

  // Refused settings leave the stored file as it was.
  struct Case {
    Json args;
    std::string error;
  } refused[] = {
      {{{"settings", {{"general", 0}}}}, "单轮步数必须在 1–1000 之间"},
      {{{"settings", Json::array({5, 1001})}}, "单轮步数必须在 1–1000 之间"},
      {{{"settings", {{"general", 5}, {"extra", 1}}}},
       "invalid args `settings` for command `agent_execution_settings_set`: unknown field `extra`, expected "
       "`general` or `code`"},
      {{{"settings", "5"}},
       "invalid args `settings` for command `agent_execution_settings_set`: invalid type: string \"5\", expected "
       "struct ExecutionSettings"},
      {Json::object(),
       "invalid args `settings` for command `agent_execution_settings_set`: command agent_execution_settings_set "
       "missing required key settings"},
  };
  // The file is compared after each refusal, so a write by a refused call is reported with the
  // arguments that caused it. In the array case 5 is a valid general limit and 1001 is one above
  // the maximum for code, so one bad field refuses the whole call.
  for (const Case& c : refused) {
    EXPECT_EQ(app.err("agent_execution_settings_set", c.args), c.error) << c.args.dump();
    EXPECT_EQ(ase_file(app), stored) << c.args.dump();
  }

  // Settings also decode from an array in field order, general first. 1000 and 1 are the two ends
  // of the accepted range, so both bounds are inclusive.
  EXPECT_EQ(app.ok("agent_execution_settings_set", {{"settings", Json::array({1000, 1})}})["settings"],
            (Json{{"general", 1000}, {"code", 1}}));
}

TEST(AgentSettingsCommandsEndToEnd, ShowsTheEnvironmentOverrideAndFileErrors) {
  oxv::testing::HeadlessAppOptions options;
  // The spaces around 77 are part of the test: the value is trimmed before it is read as a number.
  options.env = {"OXVANTIS_AGENT_MAX_STEPS= 77 "};
  HeadlessApp app(std::move(options));
  EXPECT_EQ(app.ok("agent_execution_settings_get")["environment_override"], 77);

  // 16 KB is 16384 bytes, so this is the smallest file over the limit. Blanks alone are not valid
  // JSON, so getting the size error shows that the size is checked before parsing.
  ASSERT_TRUE(oxv::fs::write_file_atomic(app.home().app_home() / "agent-execution.json", std::string(16385, ' ')));
  EXPECT_EQ(app.err("agent_execution_settings_get"), "执行预算配置超过 16 KB");
}

}  // namespace
