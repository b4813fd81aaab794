// The session's sidecar ledger on real files: every write the program notes counts one revision up and
// keeps the digest of the bytes, one record per file whatever spelling of its path the writer used, kept
// apart per session and outside the workspace.
#include "office_store/sidecar_ledger.h"

#include <gtest/gtest.h>

#include "common/fs.h"
#include "support/temp_home.h"
#include "support/test_files.h"

namespace {

namespace fs = std::filesystem;
using office_store::SidecarTrust;

TEST(SidecarLedger, NotesWritesPerFileAndSession) {
  oxv::testing::TempHome home;
  const fs::path ws = *oxv::fs::canonical(home.root()) / "ws";
  fs::create_directories(ws / "sub");
  const fs::path sidecar = ws / "deck.run_state.json";

  EXPECT_FALSE(office_store::recorded_sidecar("ses_a", sidecar));
  ASSERT_TRUE(office_store::record_sidecar_write("ses_a", sidecar, "first"));
  // Another spelling of the same file, before the file even exists.
  ASSERT_TRUE(office_store::record_sidecar_write("ses_a", ws / "sub" / ".." / "deck.run_state.json", "second"));
  const auto record = office_store::recorded_sidecar("ses_a", sidecar);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->revision, 2u);
  EXPECT_EQ(record->sha256, "16367aacb67a4a017c8da8ab95682ccb390863780f7114dda0a0e0c55644c7c4");  // sha256("second")

  struct Case {
    std::string session;
    std::string bytes;
    SidecarTrust trust;
  } cases[] = {{"ses_a", "second", SidecarTrust::recorded},
               {"ses_a", "first", SidecarTrust::altered},
               {"ses_b", "second", SidecarTrust::unrecorded}};
  for (const auto& c : cases) EXPECT_EQ(office_store::sidecar_trust(c.session, sidecar, c.bytes), c.trust) << c.session << c.bytes;

  // The ledger lives in the session's records, not beside the deck.
  EXPECT_TRUE(oxv::fs::is_within(office_store::sidecar_ledger_path("ses_a"), home.root()));
  EXPECT_FALSE(oxv::fs::is_within(office_store::sidecar_ledger_path("ses_a"), ws));
  EXPECT_TRUE(fs::is_regular_file(office_store::sidecar_ledger_path("ses_a")));
}

}  // namespace
