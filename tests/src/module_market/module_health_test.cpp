// Module health lines and revocation status over a real store: installed modules, every revocation
// action, the first record deciding, other versions ignored, and undecodable revocation files.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "module_market/store.h"
#include "support/market_tree.h"
#include "support/temp_home.h"
#include "support/test_files.h"

namespace {

namespace fsys = std::filesystem;
using oxv::Json;

// Builds a revocation record in its object form, with a fixed update time. Tests erase a key or
// pass an odd action to make a bad one.
Json mh_record(const char* id, const char* version, const char* action, const char* reason) {
  return {{"module_id", id}, {"version", version}, {"action", action}, {"reason", reason}, {"updated_at", 1}};
}

// Returns a reference into the given vector, so it is valid only until that vector is reassigned
// or destroyed. A missing id throws, which fails the test with the id in the message.
const module_market::ModuleHealthStatus& mh_line(const std::vector<module_market::ModuleHealthStatus>& lines,
                                                 std::string_view id) {
  for (const auto& line : lines) {
    if (line.module_id == id) return line;
  }
  throw std::runtime_error("no health line for " + std::string(id));
}

TEST(ModuleHealth, LinesFollowInstallsAndRevocations) {
  oxv::testing::TempHome home;
  module_market::ModuleStore store(home.root());
  // Installed after the store was built, so the lines below show that the store reads the tree
  // when asked.
  oxv::testing::install_market_module(home.root(), "tool_pack", "com.oxvantis.tool.git", "0.2.0");

  auto lines = store.module_health(std::nullopt);
  ASSERT_TRUE(lines.has_value()) << lines.error();
  // There are far more lines than installs, because modules that are not installed get a line too,
  // such as the office one below.
  ASSERT_EQ(lines->size(), 18u);
  EXPECT_EQ(oxv::json::compact(mh_line(*lines, "com.oxvantis.agent.general").to_json_value()),
            R"({"module_id":"com.oxvantis.agent.general","package_type":"agent","installed":true,)"
            R"("executable":true,"state":"ready","version":"0.3.25"})");
  // A module that is not installed has no version key, and its message gives the reason. The ready
  // line above has no message key.
  EXPECT_EQ(oxv::json::compact(mh_line(*lines, "com.oxvantis.agent.office").to_json_value()),
            R"({"module_id":"com.oxvantis.agent.office","package_type":"coordinator","installed":false,)"
            R"("executable":false,"state":"unavailable","message":"official package not released"})");
  EXPECT_EQ(mh_line(*lines, "com.oxvantis.tool.git").state, "ready");
  EXPECT_EQ(mh_line(*lines, "com.oxvantis.tool.git").version, "0.2.0");
  EXPECT_EQ(oxv::json::compact(store.module_revocation_status("com.oxvantis.tool.git")->to_json_value()),
            R"({"module_id":"com.oxvantis.tool.git","version":"0.2.0","revoked":false})");

  // Order matters. For the installed git tool 0.2.0, the 0.1.0 record is passed over, "warn"
  // matches first, and the later "block_new_runs" for the same version has no effect.
  Json records = Json::array({
      mh_record("com.oxvantis.tool.git", "0.1.0", "block_new_runs", "old version"),
      mh_record("com.oxvantis.tool.git", "0.2.0", "warn", "first"),
      mh_record("com.oxvantis.tool.git", "0.2.0", "block_new_runs", "second"),
      // The positional form of a record is read too.
      Json::array({"com.oxvantis.agent.general", "0.3.25", "block_new_runs", "bad build", 5}),
      mh_record("com.oxvantis.agent.ppt", "0.3.25", "stop_running", "bad build"),
      mh_record("com.oxvantis.agent.office", "9.9.9", "stop_running", "any version"),
  });
  // The unknown "extra" key must not stop the file from decoding.
  oxv::testing::write_file(home.root() / "security" / "revocations.json",
                           oxv::json::pretty({{"schema_version", "1.0.0"}, {"records", records}, {"extra", 1}}));
  lines = store.module_health(std::nullopt);
  ASSERT_TRUE(lines.has_value()) << lines.error();
  const auto& git = mh_line(*lines, "com.oxvantis.tool.git");
  // A warning changes the state and carries the record's reason, but the module stays executable.
  EXPECT_EQ(git.state, "warning");
  EXPECT_TRUE(git.executable);
  EXPECT_EQ(git.message, "first");
  const auto& general = mh_line(*lines, "com.oxvantis.agent.general");
  EXPECT_EQ(general.state, "revoked");
  EXPECT_FALSE(general.executable);
  // A copy, because its id is overwritten. With version and reason equal in both records, the
  // match shows that "stop_running" and "block_new_runs" give the same health line.
  auto ppt = mh_line(*lines, "com.oxvantis.agent.ppt");
  ppt.module_id = general.module_id;
  EXPECT_EQ(ppt, general);
  // The revocation does not replace the state of a module that is not installed.
  EXPECT_EQ(mh_line(*lines, "com.oxvantis.agent.office").state, "unavailable");

  // No installed version exists to compare with, so the 9.9.9 record applies, and the version key
  // is left out.
  EXPECT_EQ(oxv::json::compact(store.module_revocation_status("com.oxvantis.agent.office")->to_json_value()),
            R"({"module_id":"com.oxvantis.agent.office","revoked":true,"action":"stop_running","reason":"any version"})");
  EXPECT_EQ(oxv::json::compact(store.module_revocation_status("com.oxvantis.tool.git")->to_json_value()),
            R"({"module_id":"com.oxvantis.tool.git","version":"0.2.0","revoked":true,"action":"warn","reason":"first"})");
  EXPECT_EQ(store.module_health(std::string("com.oxvantis.agent.ppt"))->size(), 1u);
  // An empty string is a filter that matches no module, unlike nullopt, which asks for all lines.
  EXPECT_EQ(store.module_health(std::string("")).error(), "unknown module_id: ");
  EXPECT_EQ(store.module_revocation_status("com.example").error(), "unknown module_id: com.example");
}

TEST(ModuleHealth, UndecodableRevocationsFailEveryCall) {
  oxv::testing::TempHome home;
  module_market::ModuleStore store(home.root());
  const fsys::path file = home.root() / "security" / "revocations.json";
  Json missing_time = mh_record("com.oxvantis.agent.general", "0.3.25", "warn", "r");
  missing_time.erase("updated_at");
  // In turn: an unknown action, a record without its update time, and a file without
  // schema_version, which fails even though its record list is empty.
  const Json bad_files[] = {
      {{"schema_version", "1.0.0"}, {"records", Json::array({mh_record("com.oxvantis.agent.general", "0.3.25", "pause", "r")})}},
      {{"schema_version", "1.0.0"}, {"records", Json::array({missing_time})}},
      {{"records", Json::array()}},
  };
  for (const Json& bad : bad_files) {
    oxv::testing::write_file(file, oxv::json::pretty(bad));
    // The list holds copies of the error texts, so they outlive the temporary results they come
    // from.
    for (auto error : {store.module_health(std::nullopt).error(),
                       store.module_revocation_status("com.oxvantis.agent.general").error()}) {
      // Just the start is compared, since the decoder's detail after the colon differs between the
      // files.
      EXPECT_TRUE(error.starts_with("failed to decode " + file.string() + ": ")) << error;
    }
  }
  // A FIFO where the file should be is no revocation list, and nothing waits on it.
  fsys::remove(file);
  // mkfifo fails if the path exists, hence the removal before it. The assert makes sure the FIFO
  // is really there for the check below.
  ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
  // This is a successful empty result, in contrast to a regular file that cannot be decoded, which
  // is an error.
  EXPECT_TRUE(store.load_revocations()->records.empty());
}

}  // namespace
