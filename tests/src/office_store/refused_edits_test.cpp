// The session's stored refused edits on real files: appended in order, kept per session beside the
// sidecar ledger, malformed entries skipped, the newest kept, and a session without the file (or with
// one that cannot be read) has none.
#include "office_store/refused_edits.h"

#include <gtest/gtest.h>

#include "office_store/sidecar_ledger.h"
#include "support/temp_home.h"
#include "support/test_files.h"

namespace {

using oxv::Json;

Json re_entry(const std::string& id, const std::string& op) {
  return Json{{"tool_call_id", id}, {"target", "/ws/deck.pptx"}, {"deck_sha256", std::string(64, 'a')},
              {"op", {{"op", op}}}, {"refusal", {{"op", op}, {"page", nullptr}, {"object_id", nullptr}, {"reason", "r"}}}};
}

TEST(RefusedEdits, StoredPerSessionInOrder) {
  oxv::testing::TempHome home;
  EXPECT_TRUE(office_store::stored_refused_edits("ses_a").empty());
  EXPECT_EQ(office_store::refused_edits_path("ses_a").parent_path(), office_store::sidecar_ledger_path("ses_a").parent_path());

  ASSERT_TRUE(office_store::record_refused_edits("ses_a", {re_entry("e1", "a"), Json{{"tool_call_id", 3}}, Json("x")}));
  ASSERT_TRUE(office_store::record_refused_edits("ses_a", {re_entry("e2", "b")}));
  ASSERT_TRUE(office_store::record_refused_edits("ses_a", {}));
  const auto stored = office_store::stored_refused_edits("ses_a");
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[0], re_entry("e1", "a"));
  EXPECT_EQ(stored[1], re_entry("e2", "b"));
  EXPECT_TRUE(office_store::stored_refused_edits("ses_b").empty());

  // Only the newest are kept.
  std::vector<Json> many;
  for (std::size_t i = 0; i < office_store::kRefusedEditsKept; ++i) many.push_back(re_entry("m" + std::to_string(i), "c"));
  ASSERT_TRUE(office_store::record_refused_edits("ses_a", many));
  const auto kept = office_store::stored_refused_edits("ses_a");
  ASSERT_EQ(kept.size(), office_store::kRefusedEditsKept);
  EXPECT_EQ(kept.front()["tool_call_id"], "m0");

  // A file that cannot be read adds nothing, and the next write starts it again.
  for (const std::string bytes : {"not json", R"({"refused_edits":{}})"}) {
    oxv::testing::write_file(office_store::refused_edits_path("ses_a"), bytes);
    EXPECT_TRUE(office_store::stored_refused_edits("ses_a").empty()) << bytes;
  }
  ASSERT_TRUE(office_store::record_refused_edits("ses_a", {re_entry("e3", "d")}));
  ASSERT_EQ(office_store::stored_refused_edits("ses_a").size(), 1u);
}

}  // namespace
