// The audit log: path checks, input summaries, the line format of appends, reading back (blank lines,
// CRLF, several project folders, bad lines) and a run file whose last write was torn.
#include "run_records/audit.h"

#include <signal.h>
#include <sys/resource.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "run_records/run_identity.h"
#include "common/crypto.h"
#include "common/redaction.h"
#include "support/temp_home.h"

namespace {

namespace audit = run_records::audit;
using oxv::Json;

// Binary mode keeps line ends as they are, which matters for tests that compare the log byte by
// byte.
std::string audit_read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

// Replaces the whole file and adds no line end of its own, so a test can leave a torn last line.
// The stream is a temporary that closes at the end of the statement, so the text is on disk before
// the store reads it.
void audit_write_text(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Sets just the run and, if given, the project. The other parts stay unset and so do not appear in
// the written lines.
run_records::RunIdentity audit_identity(std::string run_id, std::optional<std::string> project = std::nullopt) {
  run_records::RunIdentity id;
  id.run_id = std::move(run_id);
  id.project_id = std::move(project);
  return id;
}

// Builds one line in the store's own format, with the id made of run and number, for instance
// "r1#3". The line end is left to the caller, since its absence is what makes a line torn.
std::string audit_event_line(const std::string& run_id, uint64_t sequence) {
  return R"({"event_id":")" + run_id + "#" + std::to_string(sequence) + R"(","sequence":)" + std::to_string(sequence) +
         R"(,"occurred_at_ms":5,"kind":"k","identity":{"run_id":")" + run_id + R"("}})";
}

// The order of the members matters: the root is built from the home, and the store from the root.
// They are destroyed in reverse, so the store goes before its folder.
struct AuditTestHome {
  oxv::testing::TempHome home;
  std::filesystem::path root = home.root() / "office";
  audit::AuditStore store{root};
  // Gives the path the store is expected to use. Events without a project, or with a blank one, go
  // to the folder "global".
  std::filesystem::path run_file(const std::string& project, const std::string& run) const {
    return root / "audit" / project / "runs" / (run + ".audit.jsonl");
  }
};

TEST(AuditPathComponent, RefusesWhatCouldLeaveItsFolder) {
  // Length is no reason to refuse: 129 characters pass. Spaces at either end, both kinds of slash
  // and two dots in a row are refused, the dots even inside a name such as "a..b".
  struct Case {
    std::string value;
    bool ok;
  } cases[] = {{"run_1", true},  {std::string(129, 'r'), true}, {"", false},     {" r", false}, {"r ", false},
               {"a/b", false},   {"a\\b", false},                {"..", false},   {"a..b", false}};
  for (const auto& c : cases) {
    auto checked = audit::validate_path_component(c.value, "run_id");
    EXPECT_EQ(checked.has_value(), c.ok) << c.value;
    if (!checked) {
      // The error names the field that was passed in and leaves out the refused value.
      EXPECT_EQ(checked.error(), "invalid run_id");
    }
  }
}

TEST(AuditInputSummary, BoundsDropsAndRedacts) {
  const oxv::redaction::SecretRedactor none;
  // Thirty keys are more than a summary keeps, so this object is used for the cut-off further
  // down.
  Json object = Json::object();
  for (int i = 0; i < 30; ++i) object["k" + std::to_string(i)] = i;
  // Keys are dropped by name, whatever they hold: "max_tokens" and "content_type" go as well, and
  // capitals do not save "Authorization". A null value is kept. Text is cut after 240 characters
  // and gets an ellipsis, a list is cut to 24 items without a mark, and the value four levels down
  // is replaced by "[truncated]".
  struct Case {
    Json input;
    Json summary;
  } cases[] = {
      {{{"path", "a.txt"}, {"content", "x"}, {"api_key", "y"}}, {{"path", "a.txt"}}},
      {{{"max_tokens", 5}, {"content_type", "t"}, {"Authorization", "b"}, {"n", nullptr}}, {{"n", nullptr}}},
      {std::string(241, 'a'), std::string(240, 'a') + "\u2026"},
      {std::string(240, 'a'), std::string(240, 'a')},
      {Json(std::vector<int>(30, 1)), Json(std::vector<int>(24, 1))},
      {{{"a", {{"b", {{"c", {{"d", 7}}}}}}}}, {{"a", {{"b", {{"c", {{"d", "[truncated]"}}}}}}}}},
  };
  for (const auto& c : cases) EXPECT_EQ(audit::audit_input(c.input, none).redacted_summary, c.summary) << c.input.dump();

  const Json summary = audit::audit_input(object, none).redacted_summary;
  // The first 24 of the 30 keys, k0 to k23, plus the marker "_truncated" make 25. Without the
  // marker a reader could not tell that keys were left out.
  EXPECT_EQ(summary.size(), 25u);
  EXPECT_EQ(summary.back(), true);
  EXPECT_EQ(std::prev(summary.end()).key(), "_truncated");
  EXPECT_EQ(std::prev(summary.end(), 2).key(), "k23");

  // The digest covers the whole input: a dropped key still changes it.
  const auto a = audit::audit_input({{"path", "p"}, {"content", "one"}}, none);
  const auto b = audit::audit_input({{"path", "p"}, {"content", "two"}}, none);
  EXPECT_EQ(a.redacted_summary, b.redacted_summary);
  EXPECT_NE(a.input_sha256, b.input_sha256);
  // The digest is taken over the compact JSON with the keys in their given order, so it can be
  // worked out again outside the store.
  EXPECT_EQ(a.input_sha256, oxv::crypto::sha256_hex(R"({"path":"p","content":"one"})"));

  const oxv::redaction::SecretRedactor token("sk-live-123456");
  // The secret is used as a value and as a key, because both have to be replaced.
  const auto redacted = audit::audit_input({{"note", "use sk-live-123456"}, {"sk-live-123456", 1}}, token);
  EXPECT_EQ(redacted.redacted_summary, Json({{"note", "use [REDACTED]"}, {"[REDACTED]", 1}}));
}

TEST(AuditIdentityFromRun, CopiesPresentPartsAndStaysDetached) {
  run_records::RunIdentity run;
  run.run_id = "r1";
  run.session_id = "ses_1";
  // A depth of zero that has been set is a value and must be written. Parts that were not set are
  // missing from the result instead of being null.
  run.delegation_depth = 0;
  const run_records::RunIdentity id = run;
  // Changing the run after the copy must not reach the identity, which still shows "ses_1".
  run.session_id = "ses_2";
  EXPECT_EQ(oxv::encode(id), Json({{"run_id", "r1"}, {"session_id", "ses_1"}, {"delegation_depth", 0}}));
}

TEST(AuditStoreAppend, WritesNumberedCompactLines) {
  AuditTestHome h;
  // A blank project id is not an error: the event goes to the "global" folder and the line still
  // records the id as given.
  audit::AuditEvent first("run_started", audit_identity("r1", std::string("  ")));
  // Fixed times make the written lines predictable, so the file can be compared as a whole.
  first.occurred_at_ms = 7;
  auto written = h.store.append(first);
  ASSERT_TRUE(written) << written.error();
  // The returned event carries the number and the id that the store filled in. Numbers start at 1
  // in each run.
  EXPECT_EQ(written->sequence, 1u);
  EXPECT_EQ(written->event_id, "r1#1");

  audit::AuditEvent second("tool_finished", audit_identity("r1"));
  second.occurred_at_ms = 8;
  // The two empty optionals must be missing from the line, while the empty list of permissions is
  // written as "[]".
  second = std::move(second).with_tool({"fs_read", "1.0.0", "com.oxvantis.core.desktop", std::nullopt, std::nullopt,
                                        "safe_read", {}});
  second.timing = audit::AuditTiming{1, 3, 2};
  second.status = audit::AuditStatus{false, "tool_error", false};
  ASSERT_TRUE(h.store.append(second));

  // Both events are in one file, one compact line each, with the keys in a fixed order and a line
  // end after the last line.
  EXPECT_EQ(audit_read_text(h.run_file("global", "r1")),
            R"({"event_id":"r1#1","sequence":1,"occurred_at_ms":7,"kind":"run_started","identity":{"run_id":"r1","project_id":"  "}})"
            "\n"
            R"({"event_id":"r1#2","sequence":2,"occurred_at_ms":8,"kind":"tool_finished","identity":{"run_id":"r1"},)"
            R"("tool":{"tool_id":"fs_read","contract_version":"1.0.0","provider_module_id":"com.oxvantis.core.desktop",)"
            R"("danger":"safe_read","permissions":[]},"timing":{"started_at_ms":1,"finished_at_ms":3,"duration_ms":2},)"
            R"("status":{"ok":false,"error_code":"tool_error","cancelled":false}})"
            "\n");

  // An event whose id is already in the file is taken as written already.
  audit::AuditEvent again = *written;
  // The kind is changed to show that the id alone decides. The caller gets its own event back, and
  // the file still holds two events.
  again.kind = "other";
  auto repeated = h.store.append(again);
  ASSERT_TRUE(repeated);
  EXPECT_EQ(*repeated, again);
  EXPECT_EQ(h.store.events_for_run("r1")->size(), 2u);
}

TEST(AuditStoreAppend, RefusesUnsafeIdsWithoutTouchingDisk) {
  AuditTestHome h;
  // Both ids become parts of a path, so both are checked. A project of spaces alone is accepted as
  // blank, but " p" is refused.
  struct Case {
    std::string run;
    std::optional<std::string> project;
    std::string error;
  } cases[] = {{"", std::nullopt, "invalid run_id"},       {"a/b", std::nullopt, "invalid run_id"},
               {"..", std::nullopt, "invalid run_id"},     {"r\\1", std::nullopt, "invalid run_id"},
               {"r1", std::string(" p"), "invalid project_id"}, {"r1", std::string("../p"), "invalid project_id"}};
  for (const auto& c : cases) {
    auto appended = h.store.append(audit::AuditEvent("run_started", audit_identity(c.run, c.project)));
    ASSERT_FALSE(appended) << c.run;
    EXPECT_EQ(appended.error(), c.error);
  }
  // The ids are checked before any folder is made, so a refused event leaves not even the root
  // behind.
  EXPECT_FALSE(std::filesystem::exists(h.root));
  EXPECT_EQ(h.store.events_for_run("../x").error(), "invalid run_id");
}

TEST(AuditStoreRead, MergesFoldersToleratesBlankAndCrlfAndNamesBadLines) {
  AuditTestHome h;
  EXPECT_EQ(h.store.events_for_run("r1")->size(), 0u);  // no audit folder yet
  // The lines are out of order, with blank lines between them and mixed line ends. Number 2 lies
  // in another project folder, so the expected 1, 2, 3 needs both merging and sorting.
  audit_write_text(h.run_file("p1", "r1"), "\r\n" + audit_event_line("r1", 3) + "\r\n\n" + audit_event_line("r1", 1) + "\r\n");
  audit_write_text(h.run_file("global", "r1"), audit_event_line("r1", 2) + "\n");
  // A different run in the same folder must not show up in the result.
  audit_write_text(h.run_file("global", "other"), audit_event_line("other", 9) + "\n");
  auto events = h.store.events_for_run("r1");
  ASSERT_TRUE(events) << events.error();
  ASSERT_EQ(events->size(), 3u);
  for (uint64_t i = 0; i < 3; ++i) EXPECT_EQ((*events)[i].sequence, i + 1);
  // An unknown run is an empty list, not an error.
  EXPECT_EQ(h.store.events_for_run("nobody")->size(), 0u);

  // The blank line counts: the bad record is the third line of the file, and the message must give
  // the number an editor would show. The bad line ends with a line break, so it is a real error
  // and not a torn write.
  audit_write_text(h.run_file("p1", "r2"), audit_event_line("r2", 1) + "\n\n" + R"({"event_id":"x","sequence":2})" + "\n");
  EXPECT_EQ(h.store.events_for_run("r2").error(), "failed to parse audit line 3: missing field `occurred_at_ms`");
  audit_write_text(h.run_file("p1", "r3"), "{not json\n");
  EXPECT_TRUE(h.store.events_for_run("r3").error().starts_with("failed to parse audit line 1: ")) << h.store.events_for_run("r3").error();
  // An append reads the file first, so a bad line refuses it too.
  EXPECT_TRUE(h.store.append(audit::AuditEvent("k", audit_identity("r3", std::string("p1")))).error().starts_with("failed to parse audit line 1"));
}

TEST(AuditStoreTornLine, ReadersSkipItAndTheNextAppendCutsItOff) {
  AuditTestHome h;
  const std::string good = audit_event_line("r1", 1) + "\n";
  // The second line stops in the middle of a key and has no line end, as after a crash during a
  // write.
  audit_write_text(h.run_file("global", "r1"), good + R"({"event_id":"r1#2","seq)");
  auto events = h.store.events_for_run("r1");
  ASSERT_TRUE(events) << events.error();
  EXPECT_EQ(events->size(), 1u);

  auto appended = h.store.append(audit::AuditEvent("run_finished", audit_identity("r1")));
  ASSERT_TRUE(appended) << appended.error();
  // The torn line never counted as an event, so its number is free and is used again.
  EXPECT_EQ(appended->sequence, 2u);
  const std::string text = audit_read_text(h.run_file("global", "r1"));
  // The new line must follow the good one directly. If the torn piece were still there, both would
  // run together into one line that cannot be parsed.
  EXPECT_TRUE(text.starts_with(good + R"({"event_id":"r1#2","sequence":2,)")) << text;
  EXPECT_EQ(h.store.events_for_run("r1")->size(), 2u);
}

// A write that fails half-way (here: the file-size limit) must not leave half a line behind.
TEST(AuditStoreTornLine, FailedWriteTakesItsPartialLineBack) {
  AuditTestHome h;
  ASSERT_TRUE(h.store.append(audit::AuditEvent("run_started", audit_identity("r1"))));
  const auto path = h.run_file("global", "r1");
  const std::string before = audit_read_text(path);

  struct sigaction ignore {}, previous {};
  // Going over the file-size limit raises SIGXFSZ, which by default ends the process. With the
  // signal ignored, the write fails with an error the store can report.
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGXFSZ, &ignore, &previous);
  rlimit old_limit{};
  ::getrlimit(RLIMIT_FSIZE, &old_limit);
  rlimit tight = old_limit;
  // Ten bytes of room are fewer than one line needs, so a part of it can be written before the
  // failure. Just the soft limit is lowered, because an ordinary process may raise that one again.
  tight.rlim_cur = before.size() + 10;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &tight), 0);
  // The result is kept and checked after the limit and the signal handler are restored, so the
  // test framework is not held to the tight limit.
  auto failed = h.store.append(audit::AuditEvent("tool_started", audit_identity("r1")));
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  ::sigaction(SIGXFSZ, &previous, nullptr);

  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("failed to write audit log: ")) << failed.error();
  // The file is exactly as it was, so the part that was written has been taken back.
  EXPECT_EQ(audit_read_text(path), before);
  testing::internal::CaptureStderr();
  // This form returns no error to the caller and prints it on stderr instead. The unsafe run id
  // makes it fail without touching the log.
  h.store.append_or_report(audit::AuditEvent("run_finished", audit_identity("a/b")));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "[audit] failed to append event: invalid run_id\n");
  auto next = h.store.append(audit::AuditEvent("run_finished", audit_identity("r1")));
  ASSERT_TRUE(next);
  // The failed append has not used up a number, so the next event gets 2.
  EXPECT_EQ(next->sequence, 2u);
}

// The store remembers what its last append left in a run file; whatever changed the file since is read.
TEST(AuditStoreAppend, ReadsAgainWhatOthersChanged) {
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path&)> change;
    uint64_t sequence;  // of the next append
  } cases[] = {
      {"nothing", [](const std::filesystem::path&) {}, 2},
      {"a line appended",
       [](const std::filesystem::path& p) { std::ofstream(p, std::ios::binary | std::ios::app) << audit_event_line("r1", 2) << "\n"; }, 3},
      {"a torn line appended",
       [](const std::filesystem::path& p) { std::ofstream(p, std::ios::binary | std::ios::app) << R"({"event_id":"r1#2",)"; }, 2},
      {"replaced by a longer file",
       [](const std::filesystem::path& p) {
         // The new content is longer than what the store left, so growth alone does not prove that
         // lines were added. The next number has to come from the new last line.
         audit_write_text(p, audit_event_line("r1", 1) + "\n" + audit_event_line("r1", 2) + "\n" + audit_event_line("r1", 3) + "\n");
       }, 4},
      {"removed", [](const std::filesystem::path& p) { std::filesystem::remove(p); }, 1},
  };
  // Each row gets a home and a store of its own, so nothing is remembered from the row before.
  for (const auto& c : cases) {
    AuditTestHome h;
    ASSERT_TRUE(h.store.append(audit::AuditEvent("run_started", audit_identity("r1"))));
    c.change(h.run_file("global", "r1"));
    auto next = h.store.append(audit::AuditEvent("tool_started", audit_identity("r1")));
    ASSERT_TRUE(next) << c.name << ": " << next.error();
    EXPECT_EQ(next->sequence, c.sequence) << c.name;
    auto events = h.store.events_for_run("r1");
    ASSERT_TRUE(events) << c.name << ": " << events.error();
    // The numbers run from 1 without a gap, so the number of events equals the last number. After
    // the torn line this gives 2, after the removal 1.
    EXPECT_EQ(events->size(), c.sequence) << c.name;
    // An id that another writer put in the file is known to the next append.
    audit::AuditEvent again("tool_started", audit_identity("r1"));
    // This is the id of the event appended just above, "r1#2" in the first row. The append
    // succeeds, but the file must not grow.
    again.event_id = "r1#" + std::to_string(c.sequence);
    ASSERT_TRUE(h.store.append(again));
    EXPECT_EQ(h.store.events_for_run("r1")->size(), c.sequence) << c.name;
  }
}

TEST(AuditStoreShared, OneInstanceFollowingTheOfficeRoot) {
  // The temporary home comes first, since the shared store's root is expected below it.
  oxv::testing::TempHome home;
  auto a = audit::shared_audit_store();
  // Two calls must give the same object, not just equal ones, so that all callers share what the
  // store remembers about its files.
  EXPECT_EQ(a.get(), audit::shared_audit_store().get());
  EXPECT_EQ(a->root(), home.app_home() / "office");
}

}  // namespace
