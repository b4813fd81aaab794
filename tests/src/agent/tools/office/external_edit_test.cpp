// office_job's "ppt_open_existing" in process when the session's deck was changed outside the program:
// without the user's consent (no approval channel, a denied or timed-out card) nothing is taken over or
// imported and the call ends with the refusal that names the change and the way to take it over; a deck
// that is gone is no user's version and keeps the store's refusal without asking anybody.
#include <gtest/gtest.h>

#include <fstream>

#include "agent/run/ppt_state.h"
#include "agent/tools/office/deck_commit.h"
#include "agent/tools/office/office_job.h"
#include "pptx-core/pptx_gen/pptx_test_deck.h"
#include "support/test_files.h"
#include "support/tool_workspace.h"

namespace external_edit_test {

using oxv::Json;
namespace office = agent::tools::office;
using agent::approval::ApprovalOutcome;

// The session's state refused because its deck changed on disk, with the conflict the store reports.
class ConflictStore : public office::DeckStateStore {
 public:
  ConflictStatus conflict;
  mutable int reloads = 0;

  oxv::Result<std::optional<office_store::OfficeArtifactState>> load(std::string_view) const override {
    return oxv::fail("artifact_revision_conflict");
  }
  oxv::Result<ConflictStatus> conflict_status(std::string_view) const override { return conflict; }
  oxv::Result<office_store::OfficeArtifactState> reload_external(std::string_view, std::string_view,
                                                                std::string_view) const override {
    ++reloads;
    return oxv::fail("not expected");
  }
};

// The user's answer to every card, counted.
class AnsweringBroker : public agent::approval::ApprovalBroker {
 public:
  explicit AnsweringBroker(ApprovalOutcome answer) : answer_(answer) {}
  ApprovalOutcome ask(platform::AppHandle*, const run_records::RunIdentity&, std::string_view kind, std::string_view,
                      std::string_view detail, const agent_records::CancelToken&) override {
    kinds.emplace_back(kind);
    details.emplace_back(detail);
    return answer_;
  }
  std::vector<std::string> kinds, details;

 private:
  ApprovalOutcome answer_;
};

class ExternalEditOpen : public ::testing::Test, public oxv::testing::ToolWorkspace {
 protected:
  ExternalEditOpen() {
    context.identity.session_id = "s-external";
    context.write_allowed = true;
    deck = ws / "deck.pptx";
    std::ofstream(deck, std::ios::binary) << pptx_test::deck_bytes({"一", "二"});
    store->conflict = {"conflict", deck.string(), std::string(64, 'a'), std::string(64, 'b')};
    previous = office::register_deck_state_store(store);
  }
  ~ExternalEditOpen() override { office::register_deck_state_store(previous); }

  agent_records::tool::ToolResult<agent_records::tool::ToolOutput> open() {
    return tool.execute(Json{{"action", "ppt_open_existing"}, {"params", {{"path", "deck.pptx"}, {"output_dir", "edit"}}}},
                        context);
  }

  std::filesystem::path deck;
  std::shared_ptr<ConflictStore> store = std::make_shared<ConflictStore>();
  std::shared_ptr<const office::DeckStateStore> previous;
  office::OfficeTool tool{[](std::string_view, Json, const std::optional<std::filesystem::path>&,
                             const agent::tool::ToolContext&, const office::PresentationEngineHandle&) -> oxv::Result<Json> {
    return oxv::fail("the engine is not asked");
  }};
};

TEST_F(ExternalEditOpen, WithoutConsentNothingIsTakenOverOrImported) {
  struct Case {
    std::optional<ApprovalOutcome> answer;  // none: the run has no approval channel
    std::string reason;
  } cases[] = {{std::nullopt, "当前没有可以向你确认的渠道"},
               {ApprovalOutcome::denied, "你没有同意采用这个版本"},
               {ApprovalOutcome::timed_out, "等待你的确认超时"}};
  const std::string bytes = oxv::testing::read_file(deck);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    std::shared_ptr<AnsweringBroker> broker;
    if (c.answer) broker = std::make_shared<AnsweringBroker>(*c.answer);
    context.approvals = broker;
    auto opened = open();
    ASSERT_FALSE(opened);
    const std::string& message = opened.error().message;
    EXPECT_TRUE(message.starts_with(agent::kExternalEditKeptLead)) << message;
    for (const std::string& words : {deck.string(), c.reason, std::string("aaaaaaaaaaaa…"), std::string("bbbbbbbbbbbb…"),
                                     std::string("office_artifact_reload_external")})
      EXPECT_NE(message.find(words), std::string::npos) << words << "\n" << message;
    EXPECT_EQ(opened.error().details.value_or(Json()).value("code", ""), "deck_external_edit_not_taken_over");
    if (broker) {
      EXPECT_EQ(broker->kinds, std::vector<std::string>{"office_external_deck_reload"});
      EXPECT_NE(broker->details[0].find(std::string(64, 'b')), std::string::npos) << broker->details[0];
    }
    EXPECT_EQ(store->reloads, 0);
    EXPECT_FALSE(std::filesystem::exists(ws / "edit"));
    EXPECT_EQ(oxv::testing::read_file(deck), bytes);
  }
}

TEST_F(ExternalEditOpen, AMissingDeckKeepsTheStoresRefusalWithoutACard) {
  auto broker = std::make_shared<AnsweringBroker>(ApprovalOutcome::approved);
  context.approvals = broker;
  store->conflict.actual_revision.clear();
  auto opened = open();
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().message, "artifact_revision_conflict");
  EXPECT_TRUE(broker->kinds.empty());
  EXPECT_EQ(store->reloads, 0);
}

}  // namespace external_edit_test
