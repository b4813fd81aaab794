// What a transcript says about its decks, and the deck state of a revision from its three sources in
// order: the state copy beside the snapshot, the current state at that revision, a fresh state from
// the canvas.
#include "office_store/artifact_view.h"

#include <gtest/gtest.h>

#include "support/temp_home.h"
#include "support/test_files.h"

namespace {

using oxv::Json;
using office_store::StoredMessage;

StoredMessage avt_message(Json display) {
  StoredMessage m;
  m.display = std::move(display);
  return m;
}

TEST(ArtifactView, PathsRevisionAndCanvasInTranscriptOrder) {
  const std::string r1(64, 'a');
  const std::string r2(64, 'B');
  const Json canvas = {{"output_path", " /d/deck.pptx "}, {"artifact_revision", r1}};
  const auto view = office_store::artifact_view_of_messages({
      avt_message({{"kind", "artifact"}, {"paths", Json::array({" /d/a.txt ", 3, "", "/d/a.txt"})}, {"canvas", canvas}}),
      avt_message({{"kind", "artifact"}, {"canvas", {{"artifact_revision", "short"}}}}),
      avt_message({{"kind", "agent_result"},
                   {"turn_meta", {{"deliverables", Json::array({{{"abs_path", "/d/out.pdf"}}, 7})},
                                  {"artifact_revision", " " + r2 + " "}}}}),
      avt_message({{"kind", "agent_result"}, {"turn_meta", {{"artifact_revision", "x"}}}}),
      avt_message({{"kind", "note"}, {"paths", Json::array({"/d/ignored"})}}),
  });
  EXPECT_EQ(view.paths, (std::vector<std::string>{"/d/a.txt", "/d/deck.pptx", "/d/out.pdf"}));
  EXPECT_EQ(view.revision, r2);
  EXPECT_EQ(view.canvas, canvas);
  EXPECT_FALSE(office_store::artifact_view_of_messages({}).revision);
}

TEST(ArtifactView, StateAtRevisionFromItsThreeSources) {
  oxv::testing::TempHome home;
  const std::string sid = "ses_view";
  const std::string rev(64, 'c');
  const Json canvas = {{"output_path", "/d/deck.pptx"},
                       {"resolved_params", {{"outline", Json::array({1})}}},
                       {"deck_document", {{"deck_id", "deck-1"}, {"revision", 2}}}};
  // Only the canvas: a fresh state at revision 1.
  auto fresh = office_store::artifact_state_at_revision(sid, std::string(64, 'C'), canvas);
  ASSERT_TRUE(fresh.has_value());
  EXPECT_EQ(fresh->artifact_revision, rev);
  EXPECT_EQ(fresh->state_revision, 1u);
  EXPECT_EQ(fresh->session_id, sid);
  EXPECT_EQ(fresh->output_path, "/d/deck.pptx");
  EXPECT_EQ(fresh->resolved_params, canvas["resolved_params"]);
  ASSERT_TRUE(fresh->deck_document.has_value());
  EXPECT_EQ(fresh->deck_document->deck_id, "deck-1");
  EXPECT_FALSE(office_store::artifact_state_at_revision(sid, rev, std::nullopt));
  EXPECT_FALSE(office_store::artifact_state_at_revision(sid, rev, Json{{"output_path", 3}}));

  // The current state at that revision (case ignored) comes before the canvas.
  office_store::OfficeArtifactState current;
  current.artifact_revision = std::string(64, 'C');
  current.state_revision = 7;
  ASSERT_TRUE(office_store::write_record(office_store::artifact_state_path(sid), current));
  EXPECT_EQ(office_store::artifact_state_at_revision(sid, rev, canvas)->state_revision, 7u);

  // The state copy comes first; one that does not read is passed over.
  oxv::testing::write_file(office_store::artifact_snapshot_state_path(sid, rev), "{broken");
  EXPECT_EQ(office_store::artifact_state_at_revision(sid, rev, canvas)->state_revision, 7u);
  office_store::OfficeArtifactState copy;
  copy.state_revision = 3;
  ASSERT_TRUE(office_store::write_record(office_store::artifact_snapshot_state_path(sid, rev), copy));
  EXPECT_EQ(office_store::artifact_state_at_revision(sid, rev, canvas)->state_revision, 3u);
}

}  // namespace
