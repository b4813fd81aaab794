// The execution settings file: its size cap, strict decoding, the step range, the shared limit of the
// primary agents, and saves that replace the file whole or leave it untouched.
#include "agent/execution_settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "common/fs.h"
#include "support/temp_home.h"

namespace {

namespace fsys = std::filesystem;
using agent::execution_settings::ExecutionSettings;
using agent::execution_settings::load;
using agent::execution_settings::save;
using agent::execution_settings::settings_path;

constexpr const char* kExecRange = "单轮步数必须在 1–1000 之间";

void exec_write(const std::string& text) { std::ofstream(settings_path(), std::ios::binary) << text; }

std::string exec_read() {
  auto text = oxv::fs::read_file(settings_path());
  return text ? *text : "<unreadable>";
}

TEST(ExecutionSettings, LoadsWhatTheFileSays) {
  oxv::testing::TempHome home;
  EXPECT_EQ(settings_path(), home.app_home() / "agent-execution.json");

  auto missing = load();
  ASSERT_TRUE(missing.has_value()) << missing.error();
  EXPECT_FALSE(missing->general || missing->code);
  EXPECT_FALSE(missing->for_agent("com.oxvantis.agent.general"));

  struct Case {
    std::string text;
    std::optional<uint32_t> general, code;
    std::string error;  // empty: loads
  } cases[] = {
      {"{}", {}, {}, ""},
      {R"({"general": 1, "code": 1000})", 1, 1000, ""},
      {R"({"general": null, "code": 7})", {}, 7, ""},
      {"[40, 200]", 40, 200, ""},
      {R"({"general": 0})", {}, {}, kExecRange},
      {R"({"code": 1001})", {}, {}, kExecRange},
      {R"({"general": 40, "extra": 1})", {}, {}, "执行预算配置无效：unknown field `extra`, expected `general` or `code`"},
      {R"({"general": 40, "general": 41})", {}, {}, "执行预算配置无效：duplicate field `general`"},
      {R"({"general": "40"})", {}, {}, "执行预算配置无效：invalid type: string \"40\", expected u32"},
      {R"({"general": -1})", {}, {}, "执行预算配置无效：invalid value: integer `-1`, expected u32"},
      {R"({"general": 4294967296})", {}, {}, "执行预算配置无效：invalid value: integer `4294967296`, expected u32"},
  };
  for (const Case& c : cases) {
    exec_write(c.text);
    auto loaded = load();
    if (c.error.empty()) {
      ASSERT_TRUE(loaded.has_value()) << c.text << ": " << loaded.error();
      EXPECT_EQ(loaded->general, c.general) << c.text;
      EXPECT_EQ(loaded->code, c.code) << c.text;
    } else {
      ASSERT_FALSE(loaded.has_value()) << c.text;
      EXPECT_EQ(loaded.error(), c.error) << c.text;
    }
  }

  exec_write("{\"general\": 5");
  auto broken = load();
  ASSERT_FALSE(broken.has_value());
  EXPECT_TRUE(broken.error().starts_with("执行预算配置无效：")) << broken.error();
}

TEST(ExecutionSettings, RefusesFilesAboveSixteenKilobytes) {
  oxv::testing::TempHome home;
  const std::string body = R"({"general": 9})";
  exec_write(body + std::string(16384 - body.size(), ' '));
  auto at_cap = load();
  ASSERT_TRUE(at_cap.has_value()) << at_cap.error();
  EXPECT_EQ(at_cap->general, 9u);

  exec_write(body + std::string(16385 - body.size(), ' '));
  EXPECT_EQ(load().error(), "执行预算配置超过 16 KB");

  fsys::remove(settings_path());
  fsys::create_directory(settings_path());
  EXPECT_FALSE(load().has_value());
}

TEST(ExecutionSettings, BothPrimaryAgentsShareTheLargerLimit) {
  struct Case {
    ExecutionSettings settings;
    std::string agent;
    std::optional<uint32_t> steps;
  } cases[] = {
      {{40, 200}, "com.oxvantis.agent.general", 200},
      {{40, 200}, " com.oxvantis.agent.code\n", 200},
      {{40, 200}, "com.oxvantis.agent.ppt", {}},
      {{300, {}}, "com.oxvantis.agent.code", 300},
      {{{}, 5}, "com.oxvantis.agent.general", 5},
      {{{}, {}}, "com.oxvantis.agent.general", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(c.settings.for_agent(c.agent), c.steps) << c.agent;
}

TEST(ExecutionSettings, SaveReplacesTheWholeFile) {
  oxv::testing::TempHome home;
  oxv::settings::ScopedOverrides env;
  const fsys::path nested = home.root() / "fresh" / "app";
  env.set("OXVANTIS_HOME", nested.string());

  ASSERT_TRUE(save({50, {}}).has_value());
  EXPECT_EQ(exec_read(), "{\n  \"general\": 50,\n  \"code\": null\n}");
  struct stat st {};
  ASSERT_EQ(::stat(settings_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  for (const ExecutionSettings& bad : {ExecutionSettings{0, {}}, ExecutionSettings{{}, 1001}}) {
    auto refused = save(bad);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), kExecRange);
  }
  ASSERT_TRUE(save({1, 1000}).has_value());
  EXPECT_EQ(exec_read(), "{\n  \"general\": 1,\n  \"code\": 1000\n}");
  EXPECT_EQ(std::distance(fsys::directory_iterator(nested), {}), 1) << "no pending file left behind";

  // A folder where the file belongs: the rename fails and nothing else is left.
  fsys::remove(settings_path());
  fsys::create_directories(settings_path() / "inside");
  auto blocked = save({2, 2});
  ASSERT_FALSE(blocked.has_value());
  EXPECT_TRUE(blocked.error().starts_with("failed to replace " + settings_path().string() + ": ")) << blocked.error();
  EXPECT_EQ(std::distance(fsys::directory_iterator(nested), {}), 1) << "the pending file is removed";

  // A file where the home folder belongs: the system's own text, no prefix.
  const fsys::path plain_file = nested / "plain";
  std::ofstream(plain_file) << "not a folder";
  env.set("OXVANTIS_HOME", (plain_file / "home").string());
  auto no_folder = save({3, 3});
  ASSERT_FALSE(no_folder.has_value());
  EXPECT_FALSE(no_folder.error().starts_with("failed to replace")) << no_folder.error();
}

TEST(ExecutionSettings, ConcurrentSavesNeverShowAHalfWrittenFile) {
  oxv::testing::TempHome home;
  ASSERT_TRUE(save({1, 1}).has_value());
  std::vector<std::thread> writers;
  for (uint32_t t = 0; t < 4; ++t) {
    writers.emplace_back([t] {
      for (uint32_t i = 1; i <= 25; ++i) EXPECT_TRUE(save({t * 100 + i, i}).has_value());
    });
  }
  for (int i = 0; i < 200; ++i) {
    auto seen = load();
    ASSERT_TRUE(seen.has_value()) << seen.error();
  }
  for (auto& w : writers) w.join();
  EXPECT_EQ(std::distance(fsys::directory_iterator(home.app_home()), {}), 1);
}

}  // namespace
