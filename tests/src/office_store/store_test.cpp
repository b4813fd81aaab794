// The office store's shared layer: roots, ids, record files, listings, stripes and text utilities.
#include "office_store/store.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <future>
#include <thread>

#include "common/process.h"
#include "common/settings.h"
#include "office_store/project.h"
#include "office_store/session.h"
#include "support/temp_home.h"
#include "support/test_files.h"

namespace {

namespace fsys = std::filesystem;

using oxv::testing::read_file;
using oxv::testing::write_file;

// The root is worked out afresh on each call, so a changed variable shows in the very next path.
// The order of precedence is OXVANTIS_HOME as the base itself, then HOME and USERPROFILE with
// ".oxvantis" below them, then the current folder.
TEST(OfficeStoreRoot, FollowsTheEnvironmentOnEveryCall) {
  oxv::settings::ScopedOverrides env;
  env.set("OXVANTIS_HOME", "/data/x");
  EXPECT_EQ(office_store::office_root(), fsys::path("/data/x/office"));
  EXPECT_EQ(office_store::session_info_path("ses_a"), fsys::path("/data/x/office/session/info/ses_a.json"));
  EXPECT_EQ(office_store::artifact_state_path("ses_a"), fsys::path("/data/x/office/artifact/ses_a/active.json"));
  // An empty OXVANTIS_HOME still counts as set. It gives the relative path "office" instead of
  // falling back to HOME, and it takes nullopt to unset the variable and reach the next choice.
  env.set("OXVANTIS_HOME", "");
  EXPECT_EQ(office_store::office_root(), fsys::path("office"));
  env.set("OXVANTIS_HOME", std::nullopt);
  env.set("HOME", "/Users/a");
  EXPECT_EQ(office_store::office_root(), fsys::path("/Users/a/.oxvantis/office"));
  env.set("HOME", std::nullopt);
  env.set("USERPROFILE", "/win/u");
  EXPECT_EQ(office_store::office_root(), fsys::path("/win/u/.oxvantis/office"));
  env.set("USERPROFILE", std::nullopt);
  EXPECT_EQ(office_store::office_root(), fsys::path("./.oxvantis/office"));
}

TEST(OfficeStoreIds, UnsafeSessionIdsNeverLeaveTheirFolder) {
  oxv::testing::TempHome home;
  // The two long ids pin the length limit: 128 characters pass and 129 do not. The id holding a
  // NUL is built with an explicit length of 3, because the bare literal would end at "a", which is
  // a valid id, and the case would test nothing.
  struct Case {
    std::string id;
    bool safe;
  } cases[] = {{"ses_0loyw3v28_0000", true},
               {"A-z_9", true},
               {std::string(128, 'a'), true},
               {"", false},
               {"../x", false},
               {"/etc/passwd", false},
               {"a b", false},
               {"a.b", false},
               {std::string(129, 'a'), false},
               {std::string("a\0b", 3), false},
               {"é", false}};
  for (const auto& c : cases) {
    EXPECT_EQ(office_store::is_safe_id(c.id), c.safe) << c.id;
    EXPECT_EQ(office_store::validate_project_id(c.id).has_value(), c.safe) << c.id;
    // The path functions return a plain path and have no way to report an error, so an unsafe id
    // is mapped to one fixed name starting with "!". That keeps "../x" inside the session folders,
    // and a lookup with such an id ends as "not_found", like that of an absent session.
    if (!c.safe) {
      EXPECT_EQ(office_store::validate_project_id(c.id).error(), "invalid project_id");
      EXPECT_EQ(office_store::session_info_path(c.id).filename(), "!invalid-session-id.json") << c.id;
      EXPECT_EQ(office_store::message_dir(c.id).filename(), "!invalid-session-id") << c.id;
      EXPECT_EQ(office_store::office_session_get(c.id).error(), "not_found") << c.id;
    }
  }
  // Two ids made one right after the other must differ, even when the clock has not moved between
  // the calls.
  const std::string id = office_store::new_id("ses");
  ASSERT_TRUE(id.starts_with("ses_")) << id;
  EXPECT_TRUE(office_store::is_safe_id(id));
  EXPECT_NE(office_store::new_id("ses"), id);
  // Numbers are padded on the left with zeros to the given width. 35 is the single digit "z" and
  // becomes "000z"; 1700000000000 has eight base-36 digits, loyw3v28, and gets one zero to fill
  // nine. A fixed width makes ids of this kind sort by time as text.
  EXPECT_EQ(office_store::to_base36(35, 4), "000z");
  EXPECT_EQ(office_store::to_base36(1700000000000, 9), "0loyw3v28");
}

// Expected values come from Python 3.11's hash() of the same bytes with PYTHONHASHSEED=0, which is
// SipHash-1-3 with two zero keys: the hash the stripes and path identities must reproduce.
TEST(OfficeStoreStripes, ChosenBySipHashOfTheIdAndAMarkerByte) {
  // A stripe is the low six bits of the hash, hence the mask 63 and a range of 0 to 63. The first
  // case shows the step: 0xcb is 203, and 203 minus 192 leaves stripe 11.
  struct Case {
    std::string id;
    size_t stripe;
  } cases[] = {{"ses_0loyw3v28_0000", 0xcb & 63}, {"", 47}, {"a", 51}, {"ses_lx2k9_1a", 8}};
  for (const auto& c : cases) EXPECT_EQ(office_store::session_stripe(c.id), c.stripe) << c.id;

  // A path identity keeps the whole 64-bit hash, written as sixteen hex digits after "path_".
  // These ids tie stored records to a folder, so a change in the hash would cut existing records
  // off from their paths.
  struct PathCase {
    std::string path;
    std::string id;
  } paths[] = {{"/tmp/sth/ws", "path_e4c95f469b6de84a"},
               {"/", "path_bd60acb658c79e45"},
               {"/a/./b//c/", "path_da512403de630c20"},
               {"/home/user/项目", "path_76a1b25b2d24d526"}};
  for (const auto& c : paths) EXPECT_EQ(office_store::path_project_id(c.path), c.id) << c.path;
}

// The home starts without a session folder, so the first write has to create the parents itself.
// The same path is then overwritten by hand with other texts to see how reading copes with each.
TEST(OfficeStoreRecords, WriteCreatesFoldersAndReadAppliesDefaults) {
  oxv::testing::TempHome home;
  const fsys::path path = office_store::session_info_path("ses_1");
  office_store::SessionInfo session;
  session.id = "ses_1";
  session.title = "t";
  ASSERT_TRUE(office_store::write_record(path, session));
  // The folder may hold nothing but the record once the write has returned.
  for (const auto& entry : fsys::directory_iterator(path.parent_path()))
    EXPECT_EQ(entry.path().filename(), "ses_1.json") << "temporary file left behind";
  const std::string bytes = read_file(path);
  // The stored layout is pinned here: two-space indentation, fields in declared order, empty
  // strings written out instead of left away, and no newline at the end.
  EXPECT_TRUE(bytes.starts_with("{\n  \"id\": \"ses_1\",\n  \"project_id\": \"\",")) << bytes;
  EXPECT_NE(bytes.back(), '\n');

  // An object without any fields is a valid record in which each missing field takes its default.
  // Records that lack newer fields therefore stay readable; unknown fields, tested next, are
  // ignored in the same spirit.
  write_file(path, "{}");
  auto empty = office_store::read_record<office_store::SessionInfo>(path);
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_EQ(empty->agent_id, "com.oxvantis.agent.general");
  EXPECT_EQ(empty->time, office_store::TimePair{});
  EXPECT_TRUE(empty->artifacts.empty());

  write_file(path, R"({"id": "x", "extra": [1, 2]})");
  EXPECT_EQ(office_store::read_record<office_store::SessionInfo>(path)->id, "x");

  // Four ways to be undecodable: cut-off text, a repeated key, a value that is not an object, and
  // a negative time. The last must be refused, since -1 forced into an unsigned field would become
  // a huge timestamp.
  struct Bad {
    std::string text;
    std::string error_part;
  } bad[] = {{"{", "decode failed: "},
             {R"({"id": "a", "id": "b"})", "duplicate field `id`"},
             {"7", "struct SessionInfo"},
             {R"({"time": {"created": -1}})", "decode failed: invalid value"}};
  for (const auto& b : bad) {
    write_file(path, b.text);
    auto read = office_store::read_record<office_store::SessionInfo>(path);
    ASSERT_FALSE(read) << b.text;
    EXPECT_TRUE(read.error().starts_with("decode failed: ")) << read.error();
    EXPECT_NE(read.error().find(b.error_part), std::string::npos) << read.error();
  }
  // A missing file gives the bare "not_found" without the "decode failed: " prefix, so a caller
  // can tell an absent record from a damaged one.
  EXPECT_EQ(office_store::read_record<office_store::ProjectInfo>(office_store::project_path("nope")).error(),
            "not_found");
  // The type named in the message follows the template argument, not the folder: the session's own
  // file read as a ProjectInfo reports ProjectInfo.
  write_file(path, "true");
  auto wrong_shape = office_store::read_record<office_store::ProjectInfo>(path);
  EXPECT_NE(wrong_shape.error().find("struct ProjectInfo"), std::string::npos) << wrong_shape.error();
}

TEST(OfficeStoreRecords, ListingKeepsOnlyJsonFiles) {
  oxv::testing::TempHome home;
  const fsys::path dir = home.root() / "list";
  // A folder that does not exist yet is an empty listing and not an error. A path that exists but
  // is no folder, tried further down, is an error.
  EXPECT_TRUE(office_store::list_json_files(dir)->empty());
  // The match is on the last extension and is case-sensitive, so "b.JSON" and "c.json.tmp" drop
  // out. The name ".json" has no extension at all for std::filesystem, which takes a leading dot
  // as part of the stem.
  for (const char* name : {"a.json", "b.JSON", "c.json.tmp", ".json"}) write_file(dir / name, "{}");
  fsys::create_directories(dir / "d.json.dir");
  auto files = office_store::list_json_files(dir);
  ASSERT_TRUE(files);
  ASSERT_EQ(files->size(), 1u);
  EXPECT_EQ((*files)[0].filename(), "a.json");

  write_file(home.root() / "file", "x");
  auto not_dir = office_store::list_json_files(home.root() / "file");
  ASSERT_FALSE(not_dir);
  EXPECT_TRUE(not_dir.error().starts_with("read dir failed: ")) << not_dir.error();
}

TEST(OfficeStoreRecords, OneBadEntryNeverHidesTheOthers) {
  oxv::testing::TempHome home;
  const fsys::path dir = home.root() / "list";
  const std::vector<std::string> records = {"a.json", "b.json", "c.json", "d.json", "e.json"};
  for (const auto& name : records) write_file(dir / name, "{}");
  write_file(dir / "notes.txt", "x");

  // The second entry the system lists cannot be read: the walk goes on past it.
  oxv::process::RunOptions options;
  options.environment = home.child_environment();
  // The listing runs in a helper program of its own, so the injected failure cannot touch this
  // process. The last argument is the zero-based position of the entry to fail, and the helper
  // prints which names it listed and which one it hid.
  auto run = oxv::process::run({OXV_BINARY_DIR "/tests/list_json_fault", dir.string(), "1"}, options);
  ASSERT_TRUE(run && run->success()) << (run ? run->err : run.error());
  const oxv::Json out = oxv::Json::parse(run->out);
  ASSERT_TRUE(out.contains("listed")) << out;
  std::vector<std::string> listed = out["listed"];
  const std::string hidden = out["hidden"];
  // An empty name would mean that no failure was injected, and the comparison below would then
  // pass without having tested anything.
  ASSERT_FALSE(hidden.empty()) << out;
  // Directory order is not fixed, so the hidden entry may be any of the six files. If it was
  // c.json, the other four records plus c.json must give all five; if it was notes.txt, the five
  // are already complete and nothing is added.
  if (hidden.ends_with(".json")) listed.push_back(hidden);
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(listed, records) << out;

  // A record that is a FIFO is refused at once instead of waiting for a writer.
  const fsys::path sessions = office_store::session_info_dir();
  ASSERT_TRUE(office_store::write_json_value(sessions / "ses_ok.json", oxv::Json{{"id", "ses_ok"}}));
  ASSERT_EQ(::mkfifo((sessions / "ses_fifo.json").c_str(), 0600), 0);
  // Opening a FIFO for reading normally blocks until a writer appears, so the listing runs on
  // another thread and gets ten seconds before the test counts it as stuck.
  auto listing = std::async(std::launch::async, [] { return office_store::office_sessions(std::nullopt); });
  // The future returned by std::async waits for its task when it is destroyed, so leaving the test
  // here would hang too. Opening the write end and closing it again gives the reader an end of
  // file, and the task can finish.
  if (listing.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    // Let the blocked reader go so that the test ends.
    ::close(::open((sessions / "ses_fifo.json").c_str(), O_WRONLY | O_NONBLOCK));
    FAIL() << "listing sessions waited on a FIFO";
  }
  auto found = listing.get();
  ASSERT_TRUE(found) << found.error();
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ((*found)[0].id, "ses_ok");
  // The listing passes over the FIFO silently, while reading it directly says why it was refused.
  EXPECT_EQ(office_store::read_record_bytes(sessions / "ses_fifo.json").error(), "read failed: not a regular file");
}

// A regular file stands where a folder is needed, so creating "sub" fails before any record bytes
// are written, and the message names that step.
TEST(OfficeStoreRecords, BlockedParentGivesTheCreateDirText) {
  oxv::testing::TempHome home;
  write_file(home.root() / "blocker", "x");
  auto written = office_store::write_json_atomic(home.root() / "blocker" / "sub" / "x.json", "{}");
  ASSERT_FALSE(written);
  EXPECT_TRUE(written.error().starts_with("create dir failed: ")) << written.error();
}

TEST(OfficeStoreText, SizesAndDisplayNames) {
  // Units are powers of 1024, with whole bytes below 1 KB and one decimal above, so 1536 / 1024
  // gives 1.5 KB. GB is the largest unit: UINT64_MAX is about 2^64, and divided by 2^30 it leaves
  // 2^34, or 17179869184.0 GB.
  struct SizeCase {
    uint64_t n;
    const char* text;
  } sizes[] = {{0, "0 B"},           {512, "512 B"},          {1023, "1023 B"},       {1024, "1.0 KB"},
               {1536, "1.5 KB"},     {1048576, "1.0 MB"},     {1073741824, "1.0 GB"}, {UINT64_MAX, "17179869184.0 GB"}};
  for (const auto& c : sizes) EXPECT_EQ(office_store::format_size(c.n), c.text) << c.n;

  // The name is the last component, with a trailing slash ignored. A path that has no ordinary
  // last component, such as "/" or "/a/..", is shown whole, and a name that is not valid UTF-8 is
  // replaced by a fixed text.
  struct NameCase {
    std::string path;
    std::string name;
  } names[] = {{"/tmp/report.docx", "report.docx"}, {"/", "/"},     {"/a/b/", "b"},
               {"/a/..", "/a/.."},                  {"rel/x", "x"}, {"/a/\xff", "未命名资料"}};
  for (const auto& c : names) EXPECT_EQ(office_store::path_display_name(c.path), c.name) << c.path;
  // Just the last component has to be valid UTF-8; bad bytes in a parent folder do not matter.
  EXPECT_EQ(office_store::path_display_name("/\xff/ok.txt"), "ok.txt");
}

// Three threads change different fields of one session record at the same time. Each change reads
// the record, alters it and writes it back whole, so without mutual exclusion per session the last
// writer would restore old values in the other fields.
TEST(OfficeStoreStripes, ConcurrentChangesOfOneSessionAreAllKept) {
  oxv::testing::TempHome home;
  auto session = office_store::office_session_create_for_agent(std::nullopt, std::nullopt, "agent", false, false,
                                                               "com.oxvantis.agent.general");
  ASSERT_TRUE(session) << session.error();
  for (int round = 0; round < 20; ++round) {
    // Title and flag change from round to round, so a lost update leaves a value of the previous
    // round behind and the checks below see it.
    const std::string title = "title " + std::to_string(round);
    const bool flag = round % 2 == 0;
    // ASSERT_TRUE inside a thread returns from its lambda alone. The failure is still recorded,
    // and the joins below are reached in any case.
    std::thread a([&] { ASSERT_TRUE(office_store::office_session_rename(session->id, title)); });
    std::thread b([&] { ASSERT_TRUE(office_store::office_session_set_mode(session->id, "codex", flag, std::nullopt)); });
    std::thread c([&] { ASSERT_TRUE(office_store::office_session_bind_worktree(session->id, title, "/w", "b")); });
    a.join();
    b.join();
    c.join();
    auto now = office_store::office_session_get(session->id);
    ASSERT_TRUE(now);
    EXPECT_EQ(now->title, title);
    EXPECT_EQ(now->mode, "codex");
    EXPECT_EQ(now->allow_write, flag);
    EXPECT_EQ(now->worktree_id, title);
  }
}

}  // namespace
