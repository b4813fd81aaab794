// The program's record of the call that made a deck, on real files: kept outside the workspace under any
// spelling of the deck's path, and relied on only while its seal verifies, wherever it lies. A record
// rewritten on disk (the policy flipped under the old seal, a fresh seal, none), sealed under another key
// or garbled vouches for nothing, and the deck is held to the strict default policy; a deck the program
// never made holds nothing.
#include "office_store/deck_origin.h"

#include <gtest/gtest.h>

#include <functional>

#include "common/command_sandbox.h"
#include "common/crypto.h"
#include "common/fs.h"
#include "common/json.h"
#include "common/process.h"
#include "office_store/store.h"
#include "support/temp_home.h"
#include "support/test_files.h"
#include "support/unprivileged.h"

namespace {

namespace fs = std::filesystem;
using oxv::Json;

struct DoDeck {
  oxv::testing::TempHome home;
  fs::path ws, deck;
  std::string sha;
  DoDeck() {
    ws = *oxv::fs::canonical(home.root()) / "ws";
    fs::create_directories(ws / "sub");
    deck = ws / "deck.pptx";
    oxv::testing::write_file(deck, "deck bytes");
    sha = oxv::crypto::sha256_hex("deck bytes");
  }
  Json stored() const { return oxv::json::parse(oxv::testing::read_file(office_store::deck_origin_path(deck))).value(); }
  void store(const Json& record) const {
    oxv::testing::write_file(office_store::deck_origin_path(deck), oxv::json::compact(record));
  }
};

TEST(DeckOrigin, RecordsTheMakingCallAndDecidesThePolicyFromIt) {
  DoDeck d;
  EXPECT_FALSE(office_store::find_deck_origin(d.deck).origin);
  EXPECT_EQ(office_store::find_deck_origin(d.deck).distrusted, "");
  // Another spelling of the deck's path names the same record.
  ASSERT_TRUE(office_store::record_deck_origin({d.ws / "sub" / ".." / "deck.pptx", d.sha, "best_effort", "", std::string("ses_a")}));
  const auto found = office_store::find_deck_origin(d.deck);
  ASSERT_TRUE(found.origin) << found.distrusted;
  EXPECT_EQ(found.origin->deck, d.deck);
  EXPECT_EQ(found.origin->qa_policy, "best_effort");
  EXPECT_EQ(found.origin->session_id, "ses_a");
  EXPECT_TRUE(oxv::fs::is_within(office_store::deck_origin_path(d.deck), office_store::office_root()));
  EXPECT_FALSE(oxv::fs::is_within(office_store::deck_origin_path(d.deck), d.ws));

  struct Case {
    std::string name;
    std::optional<std::pair<std::string, std::string>> made;  // policy, template mode; none: no record
    std::string current_sha;
    bool required;
  } cases[] = {
      {"best-effort, as saved", std::pair<std::string, std::string>{"best_effort", ""}, d.sha, false},
      {"required", std::pair<std::string, std::string>{"required", ""}, d.sha, true},
      {"best-effort clone", std::pair<std::string, std::string>{"best_effort", "clone"}, d.sha, true},
      {"no gate ran", std::pair<std::string, std::string>{"", "brand"}, d.sha, false},
      {"best-effort, changed since", std::pair<std::string, std::string>{"best_effort", ""}, std::string(64, 'a'), true},
      {"best-effort, bytes unknown", std::pair<std::string, std::string>{"best_effort", ""}, "", true},
      {"no record: a deck the program never made", std::nullopt, d.sha, false},
  };
  for (const auto& c : cases) {
    office_store::DeckOriginLookup lookup;
    if (c.made) lookup.origin = office_store::DeckOrigin{d.deck, d.sha, c.made->first, c.made->second, std::nullopt};
    EXPECT_EQ(office_store::deck_requires_acceptance(lookup, c.current_sha), c.required) << c.name;
  }
}

TEST(DeckOrigin, ARecordACommandCouldHaveWrittenVouchesForNothing) {
  DoDeck d;
  ASSERT_TRUE(office_store::record_deck_origin({d.deck, d.sha, "required", "", std::string("ses_a")}));
  const Json made = d.stored();
  struct Case {
    std::string name;
    std::function<void(Json&)> rewrite;
  } cases[] = {
      {"policy flipped under the old seal", [](Json& r) { r["qa_policy"] = "best_effort"; }},
      {"fresh seal", [](Json& r) { r["qa_policy"] = "best_effort"; r["seal"] = std::string(64, '0'); }},
      {"no seal", [](Json& r) { r["qa_policy"] = "best_effort"; r.erase("seal"); }},
      {"another deck's record", [&](Json& r) { r["deck"] = (d.ws / "other.pptx").string(); }},
      {"not a record", [](Json& r) { r = Json::array(); }},
  };
  for (const auto& c : cases) {
    Json record = made;
    c.rewrite(record);
    d.store(record);
    const auto found = office_store::find_deck_origin(d.deck);
    EXPECT_FALSE(found.origin) << c.name;
    EXPECT_NE(found.distrusted, "") << c.name;
    EXPECT_TRUE(office_store::deck_requires_acceptance(found, d.sha)) << c.name;
  }
}

// Only the seal vouches for a record, wherever its file lies: one sealed under another key (a process of
// the program whose key was its own), one rewritten or garbled, is set aside both where a command could
// write it and where the commands' namespace makes it read-only, and the deck is held to "required".
TEST(DeckOrigin, OnlyTheSealVouchesWhereverTheRecordLies) {
  DoDeck d;
  const fs::path record = office_store::deck_origin_path(d.deck);
  oxv::process::RunOptions as_home;
  as_home.environment = d.home.child_environment();
  struct Case {
    std::string name;
    std::function<void()> write;
    std::string why;
  } cases[] = {
      {"sealed under another key",
       [&] {
         auto ran = oxv::process::run({OXV_BINARY_DIR "/tests/deck_origin_note", d.deck.string(), d.sha, "best_effort"}, as_home);
         ASSERT_TRUE(ran && ran->success()) << (ran ? ran->err : ran.error());
       },
       "deck origin record's seal does not verify"},
      {"rewritten under this process's seal",
       [&] {
         ASSERT_TRUE(office_store::record_deck_origin({d.deck, d.sha, "required", "", std::string("ses_a")}));
         Json rewritten = d.stored();
         rewritten["qa_policy"] = "best_effort";
         d.store(rewritten);
       },
       "deck origin record's seal does not verify"},
      {"garbled", [&] { oxv::testing::write_file(record, "{\"schema\": \"oxvantis.deck_origin.v1\", "); },
       "deck origin record unreadable"},
  };
  for (const auto& c : cases) {
    c.write();
    ASSERT_TRUE(fs::is_regular_file(record)) << c.name;
    for (const bool read_only : {false, true}) {
      const std::string seen = oxv::testing::run_in_child(
          [&]() -> std::string {
            if (read_only) {
              oxv::process::SandboxPlan plan = oxv::process::default_sandbox_plan();
              plan.read_only.push_back(office_store::office_root());
              oxv::process::configure_command_sandbox(plan);
              const auto state = oxv::process::command_sandbox_state();
              if (!state.shielded)
                return "<the commands' namespace could not be made (Debian 12 allows it to root and, through a user "
                       "namespace, to every user): " + state.reason + ">";
              if (oxv::process::commands_can_replace(record)) return "<the record is replaceable by commands>";
            }
            const auto found = office_store::find_deck_origin(d.deck);
            if (found.origin) return "trusted: " + found.origin->qa_policy;
            return found.distrusted + (office_store::deck_requires_acceptance(found, d.sha) ? ", required" : ", not required");
          },
          false);
      EXPECT_EQ(seen, c.why + ", required") << c.name << (read_only ? ", read-only to commands" : ", writable");
    }
  }
}

}  // namespace
