// The project quota store on real files: checks against limits in their order, runs counted once, the
// state file's form, totals that survive a restart, damaged files that are never overwritten, and ids
// refused before any file is touched.
#include "agent/quota.h"

#include <gtest/gtest.h>

#include <limits>

#include "agent/run/budget.h"
#include "agent/run/run_request.h"
#include "support/temp_home.h"
#include "support/test_files.h"

namespace {

using agent::quota::QuotaLimits;
using agent::quota::QuotaStore;
using agent::quota::QuotaViolation;
using agent::quota::RunUsageDelta;
using oxv::Json;

// The largest count the store can hold. Adding anything to it shows whether a sum stops at the top
// or wraps round.
constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

// Gives each test its own store root under a temporary home. The member order matters: root is
// built from home, so home must come first. file() names the place where the store has to keep a
// project's state; nothing here creates that folder, so a test can check that it is still absent.
struct QuotaEnv {
  oxv::testing::TempHome home;
  std::filesystem::path root = home.root() / "office";
  std::filesystem::path file(const std::string& project) const { return root / "quota" / (project + ".json"); }
};

TEST(QuotaStore, ChecksLimitsInOrderAndSaturates) {
  QuotaEnv e;
  QuotaStore store(e.root);
  // 900 tokens and 10 of cost are the base to which each case below adds its reserve. The cases
  // only check and never record, so the base stays the same throughout.
  ASSERT_TRUE(store.record_usage("p", "run_a", {900, 10, 0, 0}));
  // A limit of 0 means no limit, and the first limit passed in the order tokens, cost, wall time,
  // storage is the one reported. In the third case 900 + 200 passes 1000 and 10 + 100 passes 50,
  // yet only Tokens is named. In the fourth the token limit is 0, so even kMax tokens go by and
  // Cost is found.
  struct Case {
    QuotaLimits limits;
    RunUsageDelta reserve;
    std::optional<QuotaViolation> violation;
  } cases[] = {
      {{1000, 0, 0, 0}, {100, 0, 0, 0}, std::nullopt},           // equal to the limit passes
      {{1000, 0, 0, 0}, {101, 0, 0, 0}, QuotaViolation::Tokens},  // one above does not
      {{1000, 50, 0, 0}, {200, 100, 0, 0}, QuotaViolation::Tokens},
      {{0, 50, 0, 0}, {kMax, 100, 0, 0}, QuotaViolation::Cost},
      {{0, 0, 5, 7}, {0, 0, 6, 8}, QuotaViolation::WallTime},
      {{0, 0, 0, 7}, {0, 0, 6, 8}, QuotaViolation::Storage},
      {{0, 0, 0, 0}, {kMax, kMax, kMax, kMax}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto checked = store.preflight("p", c.limits, c.reserve);
    ASSERT_TRUE(checked) << checked.error();
    EXPECT_EQ(checked->violation, c.violation) << c.reserve.tokens;
    EXPECT_EQ(checked->allowed, !c.violation);
    EXPECT_EQ(checked->current.tokens, 900u);
    // A projection adds amounts but keeps the time of the last record, because a check is not an
    // update.
    EXPECT_EQ(checked->projected.updated_at_ms, checked->current.updated_at_ms);
  }
  // The projection is worked out for all counts even though tokens already fail: 900 + 101 is
  // 1001, and 10 + kMax stays at kMax, where a wrapped sum would read 9 and look far below any
  // limit.
  auto over = store.preflight("p", {1000, 0, 0, 0}, {101, kMax, 0, 0});
  ASSERT_TRUE(over);
  EXPECT_EQ(over->projected.tokens, 1001u);
  EXPECT_EQ(over->projected.cost_micros, kMax);
  EXPECT_EQ(over->to_json()["violation"], "tokens");
  EXPECT_EQ(over->to_json()["projected"]["tokens"], 1001u);

  // Recording saturates as well: 900 + kMax stays kMax instead of wrapping to 899, which would
  // hand a spent project its quota back.
  auto total = store.record_usage("p", "run_b", {kMax, 0, 0, 0});
  ASSERT_TRUE(total);
  EXPECT_EQ(total->tokens, kMax);
}

TEST(QuotaStore, RecordsEachRunOnceInTheStateFile) {
  QuotaEnv e;
  QuotaStore store(e.root);
  // A project without a state file starts from zero and is no error: 0 + 1 equals each limit of 1
  // and passes.
  auto fresh = store.preflight("prj", {1, 1, 1, 1}, {1, 1, 1, 1});
  ASSERT_TRUE(fresh);
  EXPECT_TRUE(fresh->allowed);
  EXPECT_FALSE(std::filesystem::exists(e.root / "quota")) << "a check never writes";

  auto first = store.record_usage("prj", "run_1", {10, 20, 30, 40});
  ASSERT_TRUE(first) << first.error();
  EXPECT_GT(first->updated_at_ms, 0u);
  const Json saved = Json::parse(oxv::testing::read_file(e.file("prj")));
  EXPECT_EQ(oxv::json::pretty(saved), oxv::testing::read_file(e.file("prj"))) << "two-space form";
  EXPECT_EQ(saved["project_id"], "prj");
  // Each run's own amounts are kept under its id, beside the totals. That is what lets a later
  // store recognise a run it has already counted.
  EXPECT_EQ(oxv::json::compact(saved["applied_runs"]),
            R"({"run_1":{"tokens":10,"cost_micros":20,"wall_time_ms":30,"storage_bytes":40}})");
  // The names are compared as a list because their order is part of the file's form; sorted by
  // name, cost_micros would come first.
  std::vector<std::string> keys;
  for (const auto& [key, value] : saved["quota"].items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"tokens", "cost_micros", "wall_time_ms", "storage_bytes", "updated_at_ms"}));

  // A repeat neither counts nor writes: the removed file stays removed.
  std::filesystem::remove(e.file("prj"));
  // With the file gone, the same totals can only come from what this store still holds.
  auto again = store.record_usage("prj", "run_1", {10, 20, 30, 40});
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *first);
  EXPECT_FALSE(std::filesystem::exists(e.file("prj")));
}

TEST(QuotaStore, StateFileIsWhatTheRecordWrites) {
  QuotaEnv e;
  QuotaStore store(e.root);
  // The ids arrive unsorted and run_1 is a prefix of run_10, so the order in which the file lists
  // them is put to the test.
  for (const char* run : {"run_b", "run_a", "run_c", "run_10", "run_1"})
    ASSERT_TRUE(store.record_usage("prj", run, {1, 2, 3, 4}));
  const std::string written = oxv::testing::read_file(e.file("prj"));
  auto project = oxv::decode_text<agent::quota::PersistedProject>(written);
  ASSERT_TRUE(project) << project.error();
  EXPECT_EQ(project->applied_runs.size(), 5u);
  // Comparing text instead of parsed values also catches a difference in member order or spacing.
  EXPECT_EQ(written, oxv::json::pretty(oxv::encode(*project)));
}

// Run ids the writer must escape, and the largest counts, come out as the record writes them.
TEST(QuotaStore, StateFileKeepsEscapedRunIdsAndLargeCounts) {
  QuotaEnv e;
  QuotaStore store(e.root);
  const uint64_t most = std::numeric_limits<uint64_t>::max();
  // Each id needs its own delta kept while the totals are already full: the first run brings
  // tokens and storage to the maximum, and the next three must still be accepted.
  for (const std::string& run : {std::string("run\"quote"), std::string("运行_1"), std::string("a\x01b"), std::string("z")})
    ASSERT_TRUE(store.record_usage("prj", run, {most, 0, 7, most}));
  const std::string written = oxv::testing::read_file(e.file("prj"));
  auto project = oxv::decode_text<agent::quota::PersistedProject>(written);
  ASSERT_TRUE(project) << project.error();
  EXPECT_EQ(project->applied_runs.size(), 4u);
  // The exact maximum must come back from the text; a detour through a double would round it.
  EXPECT_EQ(project->applied_runs.at("run\"quote").tokens, most);
  EXPECT_EQ(written, oxv::json::pretty(oxv::encode(*project)));
}

TEST(QuotaStore, TotalsOfAnEarlierProcessCount) {
  QuotaEnv e;
  // This store is a temporary that ends with the statement, so only the state file carries the 500
  // tokens to the next one.
  ASSERT_TRUE(QuotaStore(e.root).record_usage("prj", "run_1", {500, 0, 0, 0}));
  // A later process, whose first call is a check.
  auto checked = QuotaStore(e.root).preflight("prj", {600, 0, 0, 0}, {101, 0, 0, 0});
  ASSERT_TRUE(checked);
  // 500 + 101 is 601, one above 600. Without the earlier total, 101 alone would pass.
  EXPECT_EQ(checked->violation, QuotaViolation::Tokens);
  // One whose first call is a record: the earlier run is kept and still counted once.
  QuotaStore later(e.root);
  auto total = later.record_usage("prj", "run_2", {1, 0, 0, 0});
  ASSERT_TRUE(total);
  EXPECT_EQ(total->tokens, 501u);
  // run_1 is known from the file alone, so the total stays 501 and does not become 1001. A record
  // that wrote before loading would have lost it.
  EXPECT_EQ(later.record_usage("prj", "run_1", {500, 0, 0, 0})->tokens, 501u);
  EXPECT_EQ(Json::parse(oxv::testing::read_file(e.file("prj")))["applied_runs"].size(), 2u);
}

TEST(QuotaStore, DamagedStateIsReportedNeverReplaced) {
  QuotaEnv e;
  // This is well-formed JSON without storage_bytes. It must be refused, since reading the gap as
  // zero would quietly change a total. The second text in the loop breaks off in the middle of a
  // name.
  const std::string missing_member =
      R"({"project_id":"prj","quota":{"tokens":5,"cost_micros":0,"wall_time_ms":0,"updated_at_ms":0},"applied_runs":{}})";
  for (const std::string& bytes : {missing_member, std::string("{\"project_id\":\"prj\",\"quo")}) {
    oxv::testing::write_file(e.file("prj"), bytes);
    // A new store for each text makes sure the damaged file is read and no earlier state answers
    // in its place.
    QuotaStore store(e.root);
    auto checked = store.preflight("prj", {}, {});
    ASSERT_FALSE(checked);
    EXPECT_TRUE(checked.error().starts_with("failed to parse quota state for prj: ")) << checked.error();
    auto recorded = store.record_usage("prj", "run_1", {1, 0, 0, 0});
    ASSERT_FALSE(recorded);
    EXPECT_TRUE(recorded.error().starts_with("failed to parse quota state for prj: ")) << recorded.error();
    // The bytes are compared after both calls, because the failed record is the one that could
    // have written over them.
    EXPECT_EQ(oxv::testing::read_file(e.file("prj")), bytes);
  }
  // A state file that is a folder cannot be read.
  std::filesystem::remove(e.file("prj"));
  // The path exists but holds no readable file. That has to be an error, unlike a path with
  // nothing there, which counts as zero usage.
  std::filesystem::create_directories(e.file("prj"));
  auto unreadable = QuotaStore(e.root).preflight("prj", {}, {});
  ASSERT_FALSE(unreadable);
  EXPECT_TRUE(unreadable.error().starts_with("failed to read quota state for prj: ")) << unreadable.error();
}

TEST(QuotaStore, RefusesIdsThatAreNoFileNames) {
  QuotaEnv e;
  QuotaStore store(e.root);
  // The project id becomes part of a path, so separators and double dots could lead out of the
  // quota folder. Run ids obey the same rule although they are only names inside the file.
  for (const std::string bad : {"..", "a/b", " x", "", "x\\y", "a..b"}) {
    EXPECT_EQ(store.preflight(bad, {}, {}).error(), "invalid project_id") << bad;
    EXPECT_EQ(store.record_usage(bad, "run_1", {}).error(), "invalid project_id") << bad;
    EXPECT_EQ(store.record_usage("prj", bad, {}).error(), "invalid run_id") << bad;
  }
  // The last call in the loop has a valid project and a bad run id, so this also shows that the
  // run id is checked before the folder is made.
  EXPECT_FALSE(std::filesystem::exists(e.root / "quota"));
}

TEST(QuotaStore, RunQuotaReservesNothingForUnlimitedBudgets) {
  QuotaEnv e;
  auto store = std::make_shared<QuotaStore>(e.root);
  auto quota = agent::quota::run_quota(store, {1000, 1000, 1000, 0});
  // Unlimited parts of a grant are reserved as zero. Taken as real amounts they would pass all
  // three limits of 1000 and no unlimited run could ever start.
  const agent_records::run::BudgetGrant unlimited{agent::kUnlimitedBudget, agent::kUnlimitedBudget, agent::kUnlimitedBudget};
  EXPECT_EQ(quota->preflight("prj", unlimited).kind, agent::QuotaPreflight::Kind::allowed);

  ASSERT_TRUE(quota->record_usage("prj", "run_1", {990, 5, 7}));
  // 990 + 11 is 1001, one above the limit. The details carry the usage before the reserve, hence
  // 990.
  const auto refused = quota->preflight("prj", {11, 0, 0});
  EXPECT_EQ(refused.kind, agent::QuotaPreflight::Kind::exhausted);
  EXPECT_EQ(refused.quota_name, "Tokens");
  EXPECT_EQ(oxv::json::compact(refused.details["current"]["tokens"]), "990");

  // A store error comes back as unavailable with its text, so a caller can tell a failed check
  // from a quota that is used up.
  auto bad = quota->preflight("a/b", unlimited);
  EXPECT_EQ(bad.kind, agent::QuotaPreflight::Kind::unavailable);
  EXPECT_EQ(bad.error, "invalid project_id");
}

}  // namespace
