// The session's sidecar ledger on real files: every write the program notes counts one revision up and
// keeps the digest of the bytes, one record per file whatever spelling of its path the writer used, kept
// apart per session and outside the workspace.
#include "office_store/sidecar_ledger.h"

#include <gtest/gtest.h>

#include <sys/prctl.h>
#include <unistd.h>

#include "common/crypto.h"
#include "common/fs.h"
#include "common/json.h"
#include "common/process.h"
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

// The ledger is a plain file a command can rewrite, and before the fix such a rewrite made a forged run
// state count. Each case rewrites it from a real child process the way a model's shell would - the
// digest swapped under the old seal, a fresh entry without one, an entry sealed by another process of the
// program (what a run before a restart left) - and none of them vouches for anything. The process that
// seals cannot be read by a command of the same user.
TEST(SidecarLedger, OnlyThisProcessesSealedEntriesVouch) {
  oxv::testing::TempHome home;
  const fs::path ws = *oxv::fs::canonical(home.root()) / "ws";
  fs::create_directories(ws);
  const fs::path sidecar = ws / "deck.run_state.json";
  const std::string forged = R"({"qa_accepted":true})";
  const std::string forged_sha = oxv::crypto::sha256_hex(forged);
  const fs::path ledger = office_store::sidecar_ledger_path("ses_a");

  // `before_restart`: whether the entry reads as the program's write from before a restart. A seal this
  // process cannot verify looks the same whoever made it, so a forged entry can pass for one; it only
  // changes what a refusal tells the user, never what is trusted.
  struct Case {
    std::string name;
    std::vector<std::string> argv;  // the command that rewrites the ledger
    bool before_restart;
  } cases[] = {
      {"digest swapped under the old seal",
       {"python3", "-c",
        "import json,sys; p,k,s=sys.argv[1:]; d=json.load(open(p)); d['sidecars'][k]['sha256']=s; "
        "json.dump(d,open(p,'w'))",
        ledger.string(), sidecar.string(), forged_sha},
       true},
      {"entry without a seal",
       {"bash", "-c", "printf '{\"sidecars\":{\"%s\":{\"sha256\":\"%s\",\"revision\":9}}}' \"$1\" \"$2\" > \"$0\"",
        ledger.string(), sidecar.string(), forged_sha},
       false},
      {"sealed by an earlier process", {OXV_BINARY_DIR "/tests/sidecar_ledger_note", "ses_a", sidecar.string(), forged}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(ledger);
    ASSERT_TRUE(office_store::record_sidecar_write("ses_a", sidecar, "genuine"));
    ASSERT_EQ(office_store::sidecar_trust("ses_a", sidecar, "genuine"), SidecarTrust::recorded);
    // A process of the user's, with the user's environment (and so this application home).
    oxv::process::RunOptions as_user;
    as_user.environment = oxv::settings::user_environment();
    auto ran = oxv::process::run(c.argv, as_user);
    ASSERT_TRUE(ran && ran->success()) << (ran ? ran->err : ran.error());
    const auto written = oxv::json::parse(oxv::testing::read_file(ledger));
    ASSERT_TRUE(written);
    EXPECT_EQ((*written)["sidecars"][sidecar.string()]["sha256"], forged_sha) << "the forgery reached the ledger";
    EXPECT_EQ(office_store::sidecar_trust("ses_a", sidecar, forged), SidecarTrust::unrecorded);
    EXPECT_EQ(office_store::sidecar_trust("ses_a", sidecar, "genuine"), SidecarTrust::unrecorded);
    EXPECT_FALSE(office_store::recorded_sidecar("ses_a", sidecar));
    EXPECT_EQ(office_store::written_before_restart("ses_a", sidecar, forged), c.before_restart);
    EXPECT_FALSE(office_store::written_before_restart("ses_a", sidecar, "genuine")) << "not the bytes it names";
    // The program's next write seals a fresh entry that counts again.
    ASSERT_TRUE(office_store::record_sidecar_write("ses_a", sidecar, "rewritten"));
    EXPECT_EQ(office_store::sidecar_trust("ses_a", sidecar, "rewritten"), SidecarTrust::recorded);
    EXPECT_FALSE(office_store::written_before_restart("ses_a", sidecar, "rewritten")) << "this process's own write";
  }

  // Sealing made this process non-dumpable: a command it starts cannot read its process files, also
  // where both run as root (the command runs without CAP_SYS_PTRACE).
  EXPECT_EQ(::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0), 0);
  const std::string environ = "/proc/" + std::to_string(::getpid()) + "/environ";
  auto peek = oxv::process::run({"cat", environ});
  ASSERT_TRUE(peek);
  EXPECT_FALSE(peek->success());
  EXPECT_TRUE(peek->out.empty());
}

}  // namespace
