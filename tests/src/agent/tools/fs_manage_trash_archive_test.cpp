// fs_trash, fs_untrash, fs_hash, fs_archive and fs_unarchive through their execute on a temporary
// workspace: results, manifests, digests, archives read back by unzip and our reader, hostile archives
// built byte by byte, collision policies, dry runs and the artifact registration of archives.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <thread>

#include "agent/tools/fs_manage_archive.h"
#include "agent/tools/fs_manage_trash.h"
#include "agent_records/service_registry.h"
#include "common/crypto.h"
#include "common/fs.h"
#include "common/process.h"
#include "common/zip.h"
#include "office_store/session.h"
#include "support/raw_zip.h"
#include "support/temp_home.h"
#include "support/test_files.h"
#include "support/tool_workspace.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

namespace fsm = agent::tools::fs_manage;
namespace stdfs = std::filesystem;
using oxv::testing::RawZipEntry;

using oxv::testing::file_mode;
using oxv::testing::read_file_or_missing;
using oxv::testing::write_file;

// Fixture for the fs_* tests. Google Test builds a new instance for each TEST_F, so the event
// count and the tool objects start afresh, while files written under ws stay for the rest of one
// test and later steps build on them. The tools are plain members; what a run depends on comes in
// through the inherited context, which a test may change before its next call.
class FsTrashArchive : public ::testing::Test, protected oxv::testing::RecordingToolWorkspace {
 protected:
  FsTrashArchive() : RecordingToolWorkspace("run_t") {}
  // Folds both outcomes into one JSON value: a failure becomes {"error": message}, a success is
  // the structured part of the result. That lets a test compare "status" directly and print the
  // reason with dump() when the comparison fails.
  oxv::Json run(const agent::tool::Tool& tool, const oxv::Json& args) {
    auto out = tool.execute(args, context);
    if (!out) return {{"error", out.error().message}};
    return out->structured;
  }
  // For calls that must fail. An unexpected success yields "<no error>", so the comparison fails
  // with a readable text instead of stopping on an absent key.
  std::string error(const agent::tool::Tool& tool, const oxv::Json& args) {
    return run(tool, args).value("error", std::string("<no error>"));
  }
  // Number of events recorded so far. The tests use it to show that a real change records one
  // event and that plans, refusals and hashing record none.
  size_t events() const { return app.events().size(); }

  fsm::FsTrashTool trash;
  fsm::FsUntrashTool untrash;
  fsm::FsHashTool hash;
  fsm::FsArchiveTool archive;
  fsm::FsUnarchiveTool unarchive;
};

TEST_F(FsTrashArchive, TrashAndRestoreAFileAndAFolder) {
  write_file(ws / "a.txt", "twelve bytes");
  auto trashed = run(trash, {{"path", "a.txt"}});
  ASSERT_EQ(trashed["status"], "trashed") << trashed.dump();
  const std::string id = trashed["trash_id"];
  // The moved item is stored under the fixed name payload inside a folder named by the id, so its
  // old name survives only in the manifest.
  EXPECT_EQ(trashed["trash_path"], ".oxvantis-trash/" + id + "/payload");
  EXPECT_EQ(trashed["collision"], "rename");
  // A single file counts as one entry, and "twelve bytes" is 12 characters long.
  EXPECT_EQ(trashed["summary"], (oxv::Json{{"entries", 1}, {"files", 1}, {"directories", 0}, {"bytes", 12}}));
  EXPECT_FALSE(stdfs::exists(ws / "a.txt"));
  EXPECT_EQ(read_file_or_missing(ws / ".oxvantis-trash" / id / "payload"), "twelve bytes");
  const std::string manifest = read_file_or_missing(ws / ".oxvantis-trash" / id / "manifest.json");
  // Compared as text rather than parsed, which pins the key order and the two-space indent; the
  // next check pins that nothing, not even a newline, follows the closing brace.
  EXPECT_TRUE(manifest.starts_with("{\n  \"schema_version\": 1,\n  \"trash_id\": \"" + id + "\",\n"));
  EXPECT_TRUE(manifest.ends_with("\n}"));
  EXPECT_NE(manifest.find("\"original_path\": \"a.txt\""), std::string::npos);
  EXPECT_NE(manifest.find("\"kind\": \"file\""), std::string::npos);
  EXPECT_EQ(events(), 1u);

  // No trash_id is given. The lookup goes by the original path, which works because a.txt has a
  // single record at this point.
  auto restored = run(untrash, {{"path", "a.txt"}});
  ASSERT_EQ(restored["status"], "restored") << restored.dump();
  EXPECT_EQ(restored["trash_id"], id);
  EXPECT_EQ(restored["collision"], "error");
  EXPECT_EQ(read_file_or_missing(ws / "a.txt"), "twelve bytes");
  // A restore removes the entry's own folder with its manifest but leaves the trash folder itself
  // standing.
  EXPECT_FALSE(stdfs::exists(ws / ".oxvantis-trash" / id));
  EXPECT_TRUE(stdfs::is_directory(ws / ".oxvantis-trash"));

  write_file(ws / "docs" / "x", "abc");
  write_file(ws / "docs" / "sub" / "y", "abcd");
  auto folder = run(trash, {{"path", "docs"}});
  ASSERT_EQ(folder["status"], "trashed") << folder.dump();
  // The trashed folder counts too: docs, docs/x, docs/sub and docs/sub/y make 4 entries, and 3 + 4
  // bytes make 7.
  EXPECT_EQ(folder["summary"], (oxv::Json{{"entries", 4}, {"files", 2}, {"directories", 2}, {"bytes", 7}}));
  EXPECT_EQ(run(untrash, {{"path", "docs"}, {"trash_id", folder["trash_id"]}})["status"], "restored");
  EXPECT_EQ(read_file_or_missing(ws / "docs" / "sub" / "y"), "abcd");
}

TEST_F(FsTrashArchive, TrashRefusalsDryRunAndCancelledMove) {
  write_file(ws / "d" / "1", "1");
  write_file(ws / "d" / "2", "2");
  write_file(ws / "d" / "3", "3");
  // The limit covers the folder itself: d and its three files are 4 entries, one more than 3. The
  // refusal comes before anything moves, since d is used again below.
  EXPECT_EQ(error(trash, {{"path", "d"}, {"max_entries", 3}}), "操作超过 max_entries=3，未执行");
  auto planned = run(trash, {{"path", "d"}, {"dry_run", true}});
  EXPECT_EQ(planned["status"], "planned");
  // A dry run does not even create the trash folder, and neither it nor the refusal above records
  // an event.
  EXPECT_FALSE(stdfs::exists(ws / ".oxvantis-trash"));
  EXPECT_EQ(events(), 0u);

  stdfs::create_directories(ws / ".oxvantis-trash" / "x");
  // Both the trash folder and something inside it are refused as sources. They exist on disk, so
  // the answer is about where they lie and not about an absent path.
  for (const char* inside : {".oxvantis-trash", ".oxvantis-trash/x"}) {
    EXPECT_EQ(error(trash, {{"path", inside}}), "路径已位于工作区 trash 中；恢复或永久删除时请使用对应工具");
  }
  // A sibling whose name merely begins with the trash folder's name is an ordinary item. A check
  // by string prefix instead of whole path components would refuse it.
  write_file(ws / ".oxvantis-trash-not" / "f", "f");
  EXPECT_EQ(run(trash, {{"path", ".oxvantis-trash-not"}})["status"], "trashed");
  EXPECT_EQ(error(untrash, {{"path", ".oxvantis-trash/x"}}), "目标位于 trash 中；要恢复的应是回收前的原路径");

  // A move that fails after the manifest was written leaves no entry of this call and the item in place.
  auto op_context = fsm::FsOpContext::from_tool_context(context);
  // Both rename hooks are replaced, so whichever one the move goes through fails with EXDEV, the
  // error for a rename across file systems. Cancelling inside the hook means the token is already
  // set when the code decides what to do after the failed rename. The lambdas refer to op_context
  // itself, so it must outlive the call.
  op_context.ops.rename_at = [&](int, const std::string&, int, const std::string&, unsigned) {
    op_context.cancel.cancel();
    return EXDEV;
  };
  op_context.ops.rename_below = [&](const oxv::fs::BeneathDir&, const stdfs::path&, const stdfs::path&, bool) {
    op_context.cancel.cancel();
    return EXDEV;
  };
  // Counted beforehand because the trash already holds x and the entry of .oxvantis-trash-not; an
  // unchanged count shows that the failed call removed its own folder and manifest.
  const auto before = std::distance(stdfs::directory_iterator(ws / ".oxvantis-trash"), {});
  // Called directly rather than through the tool, because the replaced hooks live in op_context
  // and execute takes the tool context instead.
  auto failed = fsm::run_fs_trash({{"path", "d"}}, op_context);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "操作已取消");
  EXPECT_EQ(std::distance(stdfs::directory_iterator(ws / ".oxvantis-trash"), {}), before);
  EXPECT_EQ(read_file_or_missing(ws / "d" / "3"), "3");
  // The clean-up must not reach beyond the entry of the failed call, so the unrelated folder x is
  // still there.
  EXPECT_TRUE(stdfs::exists(ws / ".oxvantis-trash" / "x"));
}

TEST_F(FsTrashArchive, UntrashLookupAndCollisions) {
  // No trash folder exists yet. A lookup by path has to list that folder and fails there, while a
  // call with an id goes straight to that id's manifest. Only the start of the message is
  // compared, as the system's reason follows it.
  EXPECT_TRUE(error(untrash, {{"path", "a.txt"}}).starts_with("读取 trash 目录失败 " + (ws / ".oxvantis-trash").string()));
  EXPECT_TRUE(error(untrash, {{"path", "a.txt"}, {"trash_id", "1-2"}})
                  .starts_with("读取 trash manifest 失败 " + (ws / ".oxvantis-trash/1-2/manifest.json").string()));
  write_file(ws / "a.txt", "old");
  const std::string first = run(trash, {{"path", "a.txt"}})["trash_id"];
  write_file(ws / "a.txt", "new");
  const std::string second = run(trash, {{"path", "a.txt"}})["trash_id"];
  // Trashing the same path twice must give two separate entries; with equal ids the second would
  // collide with the first.
  ASSERT_NE(first, second);
  // Two records for one path are an error, not a silent choice of the newer one. The second check
  // shows that a path without a record has its own message.
  EXPECT_EQ(error(untrash, {{"path", "a.txt"}}), "原路径 a.txt 有多条回收记录，请用 trash_id 指定");
  EXPECT_EQ(error(untrash, {{"path", "never.txt"}}), "在 trash 中未找到原路径 never.txt 的回收记录");
  // Ids that are empty, name the trash folder or its parent, or contain a separator or NUL would
  // lead outside a single entry folder. The explicit length 3 keeps the NUL inside the string,
  // where a plain literal would end at "a". An empty id is refused, not treated as if none had
  // been given.
  for (const std::string& bad : std::vector<std::string>{"", ".", "..", "a/b", "a\\b", std::string("a\0b", 3)}) {
    EXPECT_EQ(error(untrash, {{"path", "a.txt"}, {"trash_id", bad}}), "trash_id 无效") << bad;
  }
  // When both are given, the id and the path must agree; the id alone does not decide where the
  // item goes.
  EXPECT_EQ(error(untrash, {{"path", "b.txt"}, {"trash_id", first}}),
            "trash_id " + first + " 的原始路径是 a.txt，与请求的 b.txt 不一致");

  write_file(ws / "a.txt", "current");
  // The default collision policy is error, so an existing a.txt stops the restore.
  EXPECT_EQ(error(untrash, {{"path", "a.txt"}, {"trash_id", first}}),
            "目标已存在；请选择 skip、overwrite 或 rename：" + (ws / "a.txt").string());
  // Skipping leaves the entry in the trash, which is why the same id can still be planned and
  // restored in the next steps.
  auto skipped = run(untrash, {{"path", "a.txt"}, {"trash_id", first}, {"collision", "skip"}});
  EXPECT_EQ(skipped["status"], "skipped");
  // The plan must name the path that the real run then uses. The number goes before the extension:
  // a.txt becomes a (1).txt.
  auto planned = run(untrash, {{"path", "a.txt"}, {"trash_id", first}, {"collision", "rename"}, {"dry_run", true}});
  EXPECT_EQ(planned["restored_path"], "a (1).txt");
  auto renamed = run(untrash, {{"path", "a.txt"}, {"trash_id", first}, {"collision", "rename"}});
  EXPECT_EQ(renamed["restored_path"], "a (1).txt");
  EXPECT_EQ(read_file_or_missing(ws / "a (1).txt"), "old");
  // No id is needed any more: the first entry has been restored, so one record for a.txt is left.
  // Overwriting replaces "current" with that record's "new".
  EXPECT_EQ(run(untrash, {{"path", "a.txt"}, {"collision", "overwrite"}})["status"], "restored");
  EXPECT_EQ(read_file_or_missing(ws / "a.txt"), "new");
}

TEST_F(FsTrashArchive, ManifestReaderRules) {
  struct Case {
    std::string text;
    // Expected start of the message; an empty string marks a manifest that must be accepted.
    std::string error;
  } cases[] = {{R"({"schema_version":2,"payload":"payload"})", "trash manifest schema_version 不受支持：2"},
               {R"({"schema_version":1.0,"payload":"payload"})", "trash manifest 缺少 schema_version"},
               {R"({"schema_version":"1","payload":"payload"})", "trash manifest 缺少 schema_version"},
               {R"({"payload":"payload"})", "trash manifest 缺少 schema_version"},
               {R"([1])", "trash manifest 缺少 schema_version"},
               {R"({"schema_version":1,"payload":"data"})", "trash manifest payload 字段异常：data"},
               {R"({"schema_version":1})", "trash manifest payload 字段异常："},
               {R"({"schema_version":1,"payload":"payload","trash_id":null})", "解析 trash manifest 失败："},
               {R"({"schema_version":1,"payload":"payload","extra":[1]})", ""}};
  // Version 2 is reported as unsupported, while 1.0, "1" and a non-object count as having no
  // version, so an integer is required. A null trash_id fails to parse, whereas an absent one
  // reads as empty and an unknown key is ignored.
  for (const auto& c : cases) {
    write_file(ws / "e" / "manifest.json", c.text);
    auto read = fsm::read_trash_manifest(ws / "e");
    // Needs its own branch, because starts_with("") is true for any message and would let an
    // unwanted failure pass.
    if (c.error.empty()) {
      ASSERT_TRUE(read) << read.error().message;
      EXPECT_EQ(read->trash_id, "");
      EXPECT_EQ(read->original_path, "");
    } else {
      ASSERT_FALSE(read) << c.text;
      EXPECT_TRUE(read.error().message.starts_with(c.error)) << read.error().message;
    }
  }
}

TEST_F(FsTrashArchive, PlantedManifestsFailClearlyAndNeverHang) {
  write_file(ws / "a.txt", "kept");
  // The one genuine entry. Its id is kept to show at the end that the lookup picks it from among
  // the planted ones.
  const std::string good = run(trash, {{"path", "a.txt"}})["trash_id"];
  const stdfs::path bin = ws / ".oxvantis-trash";
  stdfs::create_directories(bin / "fifo");
  // Opening a FIFO for reading normally blocks until some process opens it for writing, and nobody
  // does so here.
  ASSERT_EQ(::mkfifo((bin / "fifo" / "manifest.json").c_str(), 0600), 0);
  stdfs::create_directories(bin / "zero");
  // A reader that followed this link would get zero bytes without end.
  stdfs::create_symlink("/dev/zero", bin / "zero" / "manifest.json");
  write_file(bin / "huge" / "manifest.json", "");
  // 2^20 + 1 is 1048577 bytes, one more than the accepted size. Resizing sets the length without
  // writing that much data.
  stdfs::resize_file(bin / "huge" / "manifest.json", (1u << 20) + 1);
  // The manifest behind this link is valid, so the link itself has to be refused. Followed during
  // a lookup by path, it would count as a second record for a.txt and make the path ambiguous.
  stdfs::create_directory_symlink(bin / good, bin / "alias");
  struct Case {
    std::string id, cause;
  } cases[] = {{"fifo", "not a regular file"},
               {"zero", "symbolic link refused"},
               {"huge", "larger than 1048576 bytes"},
               {"alias", "symbolic link refused"}};
  for (const auto& c : cases) {
    // On its own thread, so that a reader that blocks fails the test instead of hanging it.
    auto answer = std::make_shared<std::promise<std::string>>();
    // Taken before the thread starts. The promise is shared with the thread and stays alive as
    // long as either side needs it, which matters because the thread is detached.
    auto answered = answer->get_future();
    std::thread([this, answer, id = c.id] {
      answer->set_value(error(untrash, {{"path", "a.txt"}, {"trash_id", id}}));
    }).detach();
    if (answered.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      // Opening the write end releases a reader stuck on the FIFO. With O_NONBLOCK this open fails
      // at once when nobody is reading, so the test cannot block here itself.
      const int writer = ::open((bin / "fifo" / "manifest.json").c_str(), O_WRONLY | O_NONBLOCK);
      if (writer >= 0) ::close(writer);  // lets the blocked reader go
      // The thread uses the fixture through this, so the test must not return before the thread
      // has answered, even when it has already failed.
      answered.wait();
      FAIL() << "fs_untrash blocked on " << c.id;
    }
    const std::string manifest = (bin / c.id / "manifest.json").string();
    EXPECT_EQ(answered.get(), "读取 trash manifest 失败 " + manifest + "：" + c.cause);
  }
  // The planted entries are passed over in a lookup by path; the real one is restored.
  auto restored = run(untrash, {{"path", "a.txt"}});
  // The answer carries the genuine id although the request gave none, so neither the unreadable
  // entries nor the alias disturbed the search.
  EXPECT_EQ(restored["trash_id"], good) << restored.dump();
  EXPECT_EQ(read_file_or_missing(ws / "a.txt"), "kept");
}

TEST_F(FsTrashArchive, HashFilesAndTrees) {
  stdfs::create_directories(ws / "empty");
  auto empty = run(hash, {{"path", "empty"}});
  // An empty folder hashes to the digest of the format tag and its closing NUL. The NUL is
  // appended as a character, since a literal would be cut off before it. The root counts as an
  // entry in the summary but adds nothing to the hashed bytes.
  EXPECT_EQ(empty["digest"], oxv::crypto::sha256_hex(std::string("oxvantis-directory-sha256-v1") + '\0'));
  EXPECT_EQ(empty["tree_format"], "oxvantis-directory-sha256-v1");
  EXPECT_EQ(empty["summary"], (oxv::Json{{"entries", 1}, {"files", 0}, {"directories", 1}, {"bytes", 0}}));

  write_file(ws / "f.txt", "hello");
  // The algorithm name is matched without regard to case and reported in lower case. A single file
  // is hashed as its bare content, so tree_format is null.
  auto file = run(hash, {{"path", "f.txt"}, {"algorithm", "SHA256"}});
  EXPECT_EQ(file["digest"], oxv::crypto::sha256_hex("hello"));
  EXPECT_EQ(file["algorithm"], "sha256");
  EXPECT_TRUE(file["tree_format"].is_null());
  // The byte limit is inclusive: the 5 bytes of "hello" pass with max_bytes 5 and fail with 4.
  EXPECT_EQ(run(hash, {{"path", "f.txt"}, {"max_bytes", 5}})["kind"], "file");
  EXPECT_EQ(error(hash, {{"path", "f.txt"}, {"max_bytes", 4}}), "操作超过 max_bytes=4，未执行");
  // Case is the only leniency: sha-256 with a hyphen is refused just like a different algorithm.
  for (const char* bad : {"sha-256", "sha512"}) {
    EXPECT_EQ(error(hash, {{"path", "f.txt"}, {"algorithm", bad}}),
              std::string("哈希算法 ") + bad + " 不受支持；当前仅支持 sha256");
  }

  // Same tree, different names and places: same digest; one changed byte: another.
  for (const char* root : {"t1", "deep/t2"}) {
    // The names a/b and a-b are chosen for their order: '-' sorts before '/' as a byte, but
    // comparing component by component puts a/b first.
    write_file(ws / root / "a" / "b", "b");
    write_file(ws / root / "a-b", "ab");
  }
  const auto t1 = run(hash, {{"path", "t1"}})["digest"];
  EXPECT_EQ(t1, run(hash, {{"path", "deep/t2"}})["digest"]);
  // The root, a, a/b and a-b are 4 entries, so a limit of 4 passes and 3 fails.
  EXPECT_EQ(run(hash, {{"path", "t1"}, {"max_entries", 4}})["summary"]["entries"], 4);
  EXPECT_EQ(error(hash, {{"path", "t1"}, {"max_entries", 3}}), "操作超过 max_entries=3，未执行");
  // "aB" is as long as "ab", so the content alone can make the digest differ.
  write_file(ws / "deep/t2/a-b", "aB");
  EXPECT_NE(t1, run(hash, {{"path", "deep/t2"}})["digest"]);
  // The link points to an ordinary file in the same workspace and is still refused; its target
  // does not matter.
  stdfs::create_symlink(ws / "f.txt", ws / "t1" / "link");
  EXPECT_TRUE(error(hash, {{"path", "t1"}}).starts_with("目录树包含符号链接或 junction，已拒绝："));
  EXPECT_EQ(events(), 0u);
}

TEST_F(FsTrashArchive, ArchiveWritesPlansAndRegisters) {
  write_file(ws / "docs" / "reports" / "a" / "b", "b");
  write_file(ws / "docs" / "reports" / "a-b", "ab");
  auto done = run(archive, {{"source", "docs/reports"}, {"destination", "out.zip"}});
  ASSERT_EQ(done["status"], "archived") << done.dump();
  // The root folder is archived as an entry of its own: reports/, reports/a/, reports/a/b and
  // reports/a-b.
  EXPECT_EQ(done["archive_entries"], 4);
  // The context has no session yet, so there is nothing to register the archive with. The end of
  // this test sets one.
  EXPECT_TRUE(done["artifact_id"].is_null());
  EXPECT_EQ(done["format"], "zip");
  auto reader = oxv::zip::Reader::open(ws / "out.zip");
  ASSERT_TRUE(reader);
  std::vector<std::string> names;
  for (const auto& e : reader->entries()) names.push_back(e.name);
  EXPECT_EQ(names, (std::vector<std::string>{"reports/", "reports/a/", "reports/a/b", "reports/a-b"}));
  EXPECT_EQ(events(), 1u);

  EXPECT_EQ(error(archive, {{"source", "docs"}, {"destination", "out.zip"}}),
            "目标已存在；请选择 skip、overwrite 或 rename：" + (ws / "out.zip").string());
  auto skipped = run(archive, {{"source", "docs"}, {"destination", "out.zip"}, {"collision", "skip"}});
  // Pins the number of fields in a skipped answer, so that adding or dropping one shows up here.
  EXPECT_EQ(skipped.size(), 8u);
  EXPECT_EQ(skipped["status"], "skipped");
  auto renamed = run(archive, {{"source", "docs"}, {"destination", "out.zip"}, {"collision", "rename"},
                               {"include_root", false}, {"format", "ZIP"}});
  EXPECT_EQ(renamed["destination"], "out (1).zip");
  EXPECT_EQ(renamed["renamed_on_collision"], true);
  // Without the root folder docs/, the entries are reports/, reports/a/, reports/a/b and
  // reports/a-b; with it there would be 5.
  EXPECT_EQ(renamed["archive_entries"], 4);
  auto planned = run(archive, {{"source", "docs"}, {"destination", "plan.zip"}, {"dry_run", true}});
  EXPECT_EQ(planned["status"], "planned");
  EXPECT_FALSE(stdfs::exists(ws / "plan.zip"));
  struct Relation {
    const char* source;
    const char* destination;
  } relations[] = {{"docs", "docs"}, {"docs", "docs/docs.zip"}, {"docs/reports", "docs"}, {".", "all.zip"}};
  // The destination is the source itself, inside it, above it, or in the workspace root that is
  // being archived. Overwrite is passed so that an existing destination cannot be the reason for
  // the refusal.
  for (const auto& r : relations) {
    EXPECT_EQ(error(archive, {{"source", r.source}, {"destination", r.destination}, {"collision", "overwrite"}}),
              "归档目标不能等于源、位于源目录内部或作为源的祖先；否则会自包含或破坏源")
        << r.source << " -> " << r.destination;
  }
  EXPECT_EQ(error(archive, {{"source", "docs"}, {"destination", "x.tar"}, {"format", "tar"}}),
            "归档格式 \"tar\" 尚未可靠实现；当前仅支持 zip");

  // With a session of a project whose tree is the workspace, the archive becomes a session artifact.
  auto session = office_store::office_session_create_for_agent(ws.string(), std::string("s"), "agent", true, false,
                                                               office_store::default_session_agent_id());
  ASSERT_TRUE(session) << session.error();
  // From here on, runs through this context belong to the session, and that is what makes the next
  // archive an artifact.
  context.identity.session_id = session->id;
  auto registered = run(archive, {{"source", "docs"}, {"destination", "reg.zip"}});
  ASSERT_TRUE(registered["artifact_id"].is_string()) << registered.dump();
  auto record = artifact_store::shared_store()->get(session->project_id, session->id,
                                                    registered["artifact_id"].get<std::string>());
  // Two things can go wrong: the lookup may fail, or it may succeed without finding a record. Both
  // are checked before the record is read.
  ASSERT_TRUE(record && *record) << (record ? "none" : record.error());
  // The recorded digest must match the finished file on disk, and the recorded path is relative to
  // the workspace.
  EXPECT_EQ((*record)->sha256, *oxv::crypto::sha256_file_hex(ws / "reg.zip"));
  EXPECT_EQ((*record)->location.path, "reg.zip");
  EXPECT_EQ((*record)->media_type, "application/zip");
}

TEST_F(FsTrashArchive, UnarchiveExtractsPlansAndRefuses) {
  // Builds the archive from raw entries, so a test can declare sizes and modes that an ordinary
  // ZIP writer would not produce.
  const auto put_zip = [&](const std::string& name, const std::vector<RawZipEntry>& entries) {
    write_file(ws / name, oxv::testing::raw_zip(entries));
  };
  put_zip("in.zip", {{.name = "docs/"}, {.name = "docs/a.txt", .data = "aaa", .deflate = true}, {.name = "b.txt", .data = "b"}});
  auto planned = run(unarchive, {{"archive", "in.zip"}, {"destination", "out"}, {"dry_run", true}});
  EXPECT_EQ(planned["status"], "planned");
  // A plan counts folders as well as files: docs/, docs/a.txt and b.txt.
  EXPECT_EQ(planned["entries_written"], 3);
  EXPECT_FALSE(stdfs::exists(ws / "out"));
  auto done = run(unarchive, {{"archive", "in.zip"}, {"destination", "out"}});
  ASSERT_EQ(done["status"], "unarchived") << done.dump();
  // The destination folder is not part of the summary; the 4 bytes are "aaa" and "b".
  EXPECT_EQ(done["summary"], (oxv::Json{{"entries", 3}, {"files", 2}, {"directories", 1}, {"bytes", 4}}));
  EXPECT_EQ(read_file_or_missing(ws / "out" / "docs" / "a.txt"), "aaa");
  // The dry run before it recorded nothing, so the one event belongs to the real extraction.
  EXPECT_EQ(events(), 1u);

  write_file(ws / "out" / "b.txt", "mine");
  // The existing docs folder is no conflict. Both files are already there, and the message names
  // b.txt, the one nearer the top.
  EXPECT_EQ(error(unarchive, {{"archive", "in.zip"}, {"destination", "out"}}),
            "解包目标文件已存在：" + (ws / "out" / "b.txt").string());
  auto skip = run(unarchive, {{"archive", "in.zip"}, {"destination", "out"}, {"collision", "skip"}});
  // The two existing files are skipped; the folder docs/ is merged and does not count as skipped.
  EXPECT_EQ(skip["entries_skipped"], 2);
  EXPECT_EQ(read_file_or_missing(ws / "out" / "b.txt"), "mine");
  EXPECT_EQ(run(unarchive, {{"archive", "in.zip"}, {"destination", "out"}, {"collision", "overwrite"}})["status"],
            "unarchived");
  EXPECT_EQ(read_file_or_missing(ws / "out" / "b.txt"), "b");

  // Overwrite never replaces a folder with a file: the folder and what it holds stay.
  stdfs::remove(ws / "out" / "b.txt");
  // Creates b.txt as a folder with a file in it, so the archive's file b.txt meets an item of
  // another type.
  write_file(ws / "out" / "b.txt" / "keep", "k");
  EXPECT_EQ(error(unarchive, {{"archive", "in.zip"}, {"destination", "out"}, {"collision", "overwrite"}}),
            "解包目标类型冲突；overwrite 不会跨文件/目录类型替换：" + (ws / "out" / "b.txt").string());
  EXPECT_EQ(read_file_or_missing(ws / "out" / "b.txt" / "keep"), "k");
  stdfs::remove_all(ws / "out" / "docs");
  write_file(ws / "out" / "docs", "file");
  auto conflict = run(unarchive, {{"archive", "in.zip"}, {"destination", "out"}, {"collision", "skip"}});
  // With a plain file in place of docs, the entry docs/ and docs/a.txt below it are both skipped,
  // and b.txt is still a folder: 3 in all.
  EXPECT_EQ(conflict["entries_skipped"], 3);

  // Modes, missing parents, a lying size and the archive itself as a target.
  put_zip("modes.zip", {{.name = "x/", .unix_mode = 040555},
                        {.name = "x/run", .data = "#!", .unix_mode = 0100755},
                        {.name = "a/b/c.txt", .data = "c"}});
  ASSERT_EQ(run(unarchive, {{"archive", "modes.zip"}, {"destination", "m"}})["status"], "unarchived");
  // The folder ends up read-only although x/run had to be written into it, so for an ordinary user
  // its mode has to be set after its contents exist.
  EXPECT_EQ(file_mode(ws / "m" / "x"), 0555u);
  EXPECT_EQ(file_mode(ws / "m" / "x" / "run"), 0755u);
  // The archive has no entries for a/ and a/b/, so the extraction has to create them itself.
  EXPECT_EQ(read_file_or_missing(ws / "m" / "a" / "b" / "c.txt"), "c");
  ::chmod((ws / "m" / "x").c_str(), 0755);

  put_zip("lie.zip", {{.name = "ok.txt", .data = "fine"},
                      {.name = "z.txt", .data = std::string(5000, 'z'), .deflate = true, .declared_size = 10}});
  // z.txt declares 10 bytes but unpacks to 5000. The excess shows up only while unpacking, when
  // ok.txt has already been written; that file stays and z.txt does not.
  EXPECT_EQ(error(unarchive, {{"archive", "lie.zip"}, {"destination", "lie"}}),
            "ZIP 条目实际解压大小超过中央目录声明，已拒绝");
  EXPECT_EQ(read_file_or_missing(ws / "lie" / "ok.txt"), "fine");
  std::vector<std::string> left;
  for (const auto& e : stdfs::directory_iterator(ws / "lie")) left.push_back(e.path().filename().string());
  EXPECT_EQ(left, (std::vector<std::string>{"ok.txt"}));

  put_zip("d/x.zip", {{.name = "x.zip", .data = "x"}});
  // Extracting into d would write x.zip over the archive being read, so it is refused even with
  // overwrite.
  EXPECT_EQ(error(unarchive, {{"archive", "d/x.zip"}, {"destination", "d"}, {"collision", "overwrite"}}),
            "ZIP 条目会覆盖正在读取的归档文件，已拒绝");
  put_zip("evil.zip", {{.name = "fine.txt", .data = "f"}, {.name = "../escape", .data = "e"}});
  // The harmless fine.txt comes first, yet the destination is never created: the names of the
  // whole archive are checked before anything is written.
  EXPECT_TRUE(error(unarchive, {{"archive", "evil.zip"}, {"destination", "evil"}}).starts_with("ZIP 条目含 traversal"));
  EXPECT_FALSE(stdfs::exists(ws / "evil"));
  EXPECT_EQ(error(unarchive, {{"archive", "in.zip"}, {"destination", "."}}), "不允许对工作区根目录执行此操作");
  EXPECT_EQ(error(unarchive, {{"archive", "in.zip"}, {"destination", "in.zip"}}), "解包目标已存在且不是目录");
}

// A file that fails while it is written leaves nothing half-written behind, whether it was a new name
// (written in place) or a replacement (written beside the old file, which stays as it was).
TEST_F(FsTrashArchive, UnarchiveFailuresLeaveNoPartialFile) {
  // b.txt unpacks to 70000 bytes but declares 66000, so the overrun appears late, when part of the
  // file may already be on disk.
  write_file(ws / "lie.zip", oxv::testing::raw_zip({{.name = "d/a.txt", .data = "fine"},
                                                    {.name = "d/b.txt", .data = std::string(70000, 'b'),
                                                     .deflate = true, .declared_size = 66000}}));
  // Lists what is really in the folder, so a leftover temporary file would show up too. Sorted,
  // because directory iteration has no fixed order.
  const auto names = [&] {
    std::vector<std::string> out;
    for (const auto& e : stdfs::directory_iterator(ws / "out" / "d")) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  };
  EXPECT_EQ(error(unarchive, {{"archive", "lie.zip"}, {"destination", "out"}}),
            "ZIP 条目实际解压大小超过中央目录声明，已拒绝");
  EXPECT_EQ(names(), (std::vector<std::string>{"a.txt"}));

  write_file(ws / "out" / "d" / "b.txt", "kept");
  // The first run left a.txt behind, so the second one needs overwrite to get past it and reach
  // b.txt.
  EXPECT_EQ(error(unarchive, {{"archive", "lie.zip"}, {"destination", "out"}, {"collision", "overwrite"}}),
            "ZIP 条目实际解压大小超过中央目录声明，已拒绝");
  // No third name means that the unfinished replacement was removed; the next check shows that the
  // old content was not touched.
  EXPECT_EQ(names(), (std::vector<std::string>{"a.txt", "b.txt"}));
  EXPECT_EQ(read_file_or_missing(ws / "out" / "d" / "b.txt"), "kept");
}

}  // namespace

TEST(ArtifactsService, ARunWithHostServicesReachesTheirStore) {
  // No host services: the process-wide store. Host services: only the store registered there.
  auto plain = agent::tools::artifact::artifacts_service(nullptr);
  ASSERT_TRUE(plain);
  // Compares the pointers: it must be the very same store object, not an equal one.
  EXPECT_EQ(*plain, artifact_store::shared_store());

  auto services = std::make_shared<agent_records::ServiceRegistry>();
  // A registry without the service is an error. Falling back to the process-wide store here would
  // put a host's artifacts in the wrong place unnoticed.
  auto missing = agent::tools::artifact::artifacts_service(services);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(),
            "service service.artifacts unavailable; the desktop host must compose the kernel");

  oxv::testing::TempHome home;
  // A separate store under a temporary home, so the last check can tell it apart from the shared
  // one.
  auto own = std::make_shared<artifact_store::ArtifactStore>(home.app_home() / "office");
  ASSERT_TRUE(services->register_owned("service.artifacts", "host.shared-services", own));
  auto found = agent::tools::artifact::artifacts_service(services);
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, own);
}
