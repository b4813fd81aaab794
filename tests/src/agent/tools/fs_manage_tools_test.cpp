// fs_stat, fs_mkdir, fs_copy, fs_move, fs_rename and fs_delete through their execute, on real trees in a
// temporary workspace, with a recording application handle for the file-change events.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "agent/tools/fs_manage_tools.h"
#include "run_records/workspace_backup.h"
#include "common/fs.h"
#include "support/test_files.h"
#include "support/tool_workspace.h"

namespace fsm = agent::tools::fs_manage;
namespace stdfs = std::filesystem;

namespace {

using oxv::testing::read_file_or_missing;
using oxv::testing::write_file;

class FsTools : public ::testing::Test, protected oxv::testing::RecordingToolWorkspace {
 protected:
  FsTools() : RecordingToolWorkspace("run_t") {}

  // The result object, or {"error": message}.
  oxv::Json run(const agent::tool::Tool& tool, const std::string& args) {
    auto out = tool.execute(oxv::Json::parse(args), context);
    if (!out) return {{"error", out.error().message}};
    return out->structured;
  }

  size_t events() const { return app.events().size(); }
};

TEST_F(FsTools, StatReportsAndSummarises) {
  fsm::FsStatTool stat;
  write_file(ws / "ro.txt", "12345");
  ::chmod((ws / "ro.txt").c_str(), 0444);
  write_file(ws / "rw.txt", "1");
  auto file = run(stat, R"({"path":"ro.txt","summarize":true})");
  EXPECT_EQ(file["kind"], "file");
  EXPECT_EQ(file["size"], 5);
  EXPECT_EQ(file["readonly"], true);
  EXPECT_TRUE(file["modified_unix_ms"].is_number_unsigned());
  EXPECT_FALSE(file.contains("summary"));
  EXPECT_EQ(run(stat, R"({"path":"rw.txt"})")["readonly"], false);
  auto root = run(stat, R"({"path":"."})");
  EXPECT_EQ(root["path"], ".");
  EXPECT_EQ(root["kind"], "directory");
  EXPECT_EQ(root["size"], 0);

  stdfs::create_directories(ws / "empty");
  write_file(ws / "one" / "sub" / "deep.txt", "x");
  write_file(ws / "two" / "a.txt", "a");
  write_file(ws / "two" / "b.txt", "bb");
  write_file(ws / "links" / "big.bin", std::string(1000, 'b'));
  stdfs::create_symlink(ws / "links" / "big.bin", ws / "links" / "alias");
  struct Case {
    std::string args, summary;
  } cases[] = {
      {R"({"path":"empty","summarize":true})",
       R"({"entries":0,"files":0,"directories":0,"symlinks_not_followed":0,"bytes":0,"unreadable":0,"truncated":false,"cancelled":false,"max_depth":8,"max_entries":10000})"},
      {R"({"path":"one","summarize":true,"max_depth":0})",
       R"({"entries":1,"files":0,"directories":1,"symlinks_not_followed":0,"bytes":0,"unreadable":0,"truncated":true,"cancelled":false,"max_depth":0,"max_entries":10000})"},
      {R"({"path":"two","summarize":true,"max_entries":1})",
       R"({"entries":1,"files":1,"directories":0,"symlinks_not_followed":0,"bytes":1,"unreadable":0,"truncated":true,"cancelled":false,"max_depth":8,"max_entries":1})"},
      {R"({"path":"links","summarize":true})",
       R"({"entries":2,"files":1,"directories":0,"symlinks_not_followed":1,"bytes":1000,"unreadable":0,"truncated":false,"cancelled":false,"max_depth":8,"max_entries":10000})"},
  };
  for (const auto& c : cases) EXPECT_EQ(run(stat, c.args)["summary"].dump(), c.summary) << c.args;

  context.cancel.cancel();
  EXPECT_EQ(run(stat, R"({"path":"one","summarize":true})")["summary"]["cancelled"], true);
  EXPECT_EQ(events(), 0u);
}

TEST_F(FsTools, StatRefusals) {
  fsm::FsStatTool stat;
  stdfs::create_symlink(ws, ws / "link");
  ASSERT_EQ(::mkfifo((ws / "fifo").c_str(), 0600), 0);
  struct Case {
    std::string args, error;
  } cases[] = {
      {R"({"path":"missing","max_depth":65})", "max_depth 必须在 0..=64 范围内"},
      {R"({"path":"missing","max_entries":0})", "max_entries 必须在 1..=100000 范围内"},
      {R"({"path":"fifo"})", "仅支持普通文件和目录：" + (ws / "fifo").string()},
      {R"({"path":"x","force":true})", "参数无效：unknown field `force`, expected one of `path`, `summarize`, `max_depth`, `max_entries`"},
  };
  for (const auto& c : cases) EXPECT_EQ(run(stat, c.args)["error"], c.error) << c.args;
  // A link given as the path is refused, whichever check meets it first.
  EXPECT_TRUE(run(stat, R"({"path":"link"})").contains("error"));
}

TEST_F(FsTools, MkdirPoliciesAndEvents) {
  fsm::FsMkdirTool mkdir;
  auto created = run(mkdir, R"({"path":"a/b/c"})");
  EXPECT_EQ(created.dump(),
            R"({"operation":"fs_mkdir","status":"created","path":"a/b/c","renamed_on_collision":false,"collision":"error","recursive":true,"dry_run":false})");
  EXPECT_TRUE(stdfs::is_directory(ws / "a/b/c"));
  ASSERT_EQ(events(), 1u);
  EXPECT_EQ(app.events()[0].payload["run_id"], "run_t");

  write_file(ws / "file.txt", "f");
  stdfs::create_directory(ws / "reports");
  struct Case {
    std::string args, expect;  // the status, or the error's beginning
  } cases[] = {
      {R"({"path":"x/y","recursive":false})", "路径不存在或无法访问 " + (ws / "x").string()},
      {R"({"path":"file.txt/y","recursive":false})", "目标父路径不是目录：" + (ws / "file.txt").string()},
      {R"({"path":"reports"})", "目标已存在；请选择 skip、overwrite 或 rename：" + (ws / "reports").string()},
      {R"({"path":"reports","collision":"skip"})", "skipped"},
      {R"({"path":"reports","collision":"overwrite"})", "unchanged"},
      {R"({"path":"reports","collision":"overwrite","dry_run":true})", "planned_unchanged"},
      {R"({"path":"file.txt","collision":"overwrite"})", "collision=overwrite 不会用目录替换现有文件"},
      {R"({"path":"."})", "不允许对工作区根目录执行此操作"},
      {R"({"path":"planned/dir","dry_run":true})", "planned"},
  };
  for (const auto& c : cases) {
    auto out = run(mkdir, c.args);
    const std::string got = out.contains("error") ? out["error"].get<std::string>() : out["status"].get<std::string>();
    EXPECT_TRUE(got.starts_with(c.expect)) << c.args << " -> " << got;
  }
  EXPECT_FALSE(stdfs::exists(ws / "x"));
  EXPECT_FALSE(stdfs::exists(ws / "planned"));
  EXPECT_EQ(events(), 1u);

  auto renamed = run(mkdir, R"({"path":"reports","collision":"rename"})");
  EXPECT_EQ(renamed["path"], "reports (1)");
  EXPECT_EQ(renamed["renamed_on_collision"], true);
  EXPECT_TRUE(stdfs::is_directory(ws / "reports (1)"));

  context.cancel.cancel();
  EXPECT_EQ(run(mkdir, R"({"path":"late"})")["error"], "操作已取消");
  EXPECT_FALSE(stdfs::exists(ws / "late"));
}

TEST_F(FsTools, CopyFilesAndTrees) {
  fsm::FsCopyTool copy;
  write_file(ws / "a.txt", "hello");
  ::chmod((ws / "a.txt").c_str(), 0600);
  auto copied = run(copy, R"({"source":"a.txt","destination":"b.txt"})");
  EXPECT_EQ(copied.dump(),
            R"({"operation":"fs_copy","status":"copied","source":"a.txt","destination":"b.txt","renamed_on_collision":false,"collision":"error","dry_run":false,"summary":{"entries":1,"files":1,"directories":0,"bytes":5}})");
  EXPECT_EQ(read_file_or_missing(ws / "b.txt"), "hello");
  struct stat info {};
  ::stat((ws / "b.txt").c_str(), &info);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  ASSERT_EQ(events(), 1u);
  EXPECT_EQ(app.events()[0].payload["operation"], "fs_copy");

  write_file(ws / "dir" / "x.txt", "x");
  write_file(ws / "dir" / "sub" / "y.txt", "yy");
  stdfs::create_directory(ws / "taken");
  write_file(ws / "taken" / "old.txt", "old");
  struct Case {
    std::string args, expect;
  } cases[] = {
      {R"({"source":"dir","destination":"dir"})", "源路径与目标路径相同"},
      {R"({"source":"dir","destination":"dir/inner"})", "目标不能位于源目录内部"},
      {R"({"source":"dir","destination":"."})", "不允许对工作区根目录执行此操作"},
      {R"({"source":"dir","destination":"taken"})", "目标已存在；请选择 skip、overwrite 或 rename："},
      {R"({"source":"dir","destination":"taken","collision":"skip"})", "skipped"},
      {R"({"source":"dir","destination":"taken","collision":"skip","max_entries":1})", "操作超过 max_entries=1，未执行"},
      {R"({"source":"dir","destination":"nowhere/copy"})", "路径不存在或无法访问 " + (ws / "nowhere").string()},
      {R"({"source":"dir","destination":"planned","dry_run":true})", "planned"},
  };
  for (const auto& c : cases) {
    auto out = run(copy, c.args);
    const std::string got = out.contains("error") ? out["error"].get<std::string>() : out["status"].get<std::string>();
    EXPECT_TRUE(got.starts_with(c.expect)) << c.args << " -> " << got;
  }
  EXPECT_FALSE(stdfs::exists(ws / "planned"));
  EXPECT_EQ(read_file_or_missing(ws / "taken" / "old.txt"), "old");
  EXPECT_EQ(events(), 1u);

  auto replaced = run(copy, R"({"source":"dir","destination":"taken","collision":"overwrite"})");
  EXPECT_EQ(replaced["summary"].dump(), R"({"entries":4,"files":2,"directories":2,"bytes":3})");
  EXPECT_FALSE(stdfs::exists(ws / "taken" / "old.txt"));  // replaced as a whole, not merged
  EXPECT_EQ(read_file_or_missing(ws / "taken" / "sub" / "y.txt"), "yy");
  auto renamed = run(copy, R"({"source":"dir","destination":"taken","collision":"rename"})");
  EXPECT_EQ(renamed["destination"], "taken (1)");
  EXPECT_EQ(renamed["renamed_on_collision"], true);

  stdfs::create_symlink(ws / "a.txt", ws / "dir" / "sub" / "link");
  EXPECT_EQ(run(copy, R"({"source":"dir","destination":"linked"})")["error"],
            "目录树包含符号链接或 junction，已拒绝：" + (ws / "dir/sub/link").string());
  EXPECT_FALSE(stdfs::exists(ws / "linked"));
  for (const auto& entry : stdfs::directory_iterator(ws)) {
    EXPECT_FALSE(entry.path().filename().native().starts_with(".oxvantis-")) << entry.path();
  }
}

TEST_F(FsTools, MoveRecordsInTheJournal) {
  fsm::FsMoveTool move;
  context.identity.session_id = "ses_move";
  write_file(ws / "in" / "f.txt", "content");
  write_file(ws / "other" / "g.txt", "g");
  write_file(ws / "file.txt", "file");

  auto moved = run(move, R"({"source":"in/f.txt","destination":"other/f.txt"})");
  EXPECT_EQ(moved["status"], "moved");
  EXPECT_FALSE(stdfs::exists(ws / "in" / "f.txt"));
  EXPECT_EQ(read_file_or_missing(ws / "other" / "f.txt"), "content");
  auto journal = run_records::workspace_backup::read_session_journal("ses_move");
  ASSERT_FALSE(journal.empty());
  bool created_recorded = false;
  for (const auto& entry : journal) {
    if (entry.target_path == (ws / "other" / "f.txt").string() && !entry.existed_before) created_recorded = true;
  }
  EXPECT_TRUE(created_recorded);

  // A folder onto an existing file: the file is replaced only once the folder is in place.
  auto over = run(move, R"({"source":"other","destination":"file.txt","collision":"overwrite"})");
  EXPECT_EQ(over["status"], "moved");
  EXPECT_EQ(over["renamed_on_collision"], false);
  EXPECT_EQ(read_file_or_missing(ws / "file.txt" / "g.txt"), "g");

  write_file(ws / "x.txt", "x");
  write_file(ws / "y.txt", "y");
  EXPECT_EQ(run(move, R"({"source":"x.txt","destination":"y.txt","collision":"rename"})")["destination"], "y (1).txt");
  write_file(ws / "x.txt", "x");
  auto skipped = run(move, R"({"source":"x.txt","destination":"y.txt","collision":"skip"})");
  EXPECT_EQ(skipped.dump(),
            R"({"operation":"fs_move","status":"skipped","source":"x.txt","destination":"y.txt","collision":"skip","dry_run":false,"summary":{"entries":1,"files":1,"directories":0,"bytes":1}})");
  const size_t before = run_records::workspace_backup::read_session_journal("ses_move").size();
  EXPECT_EQ(run(move, R"({"source":"x.txt","destination":"z.txt","dry_run":true})")["status"], "planned");
  EXPECT_EQ(run_records::workspace_backup::read_session_journal("ses_move").size(), before);
  EXPECT_EQ(run(move, R"({"source":"file.txt","destination":"file.txt/g.txt/x"})")["error"],
            "目标不能位于源目录内部");
  EXPECT_TRUE(stdfs::exists(ws / "x.txt"));
  EXPECT_FALSE(stdfs::exists(ws / "z.txt"));

  context.cancel.cancel();
  EXPECT_EQ(run(move, R"({"source":"x.txt","destination":"z.txt"})")["error"], "操作已取消");
  EXPECT_TRUE(stdfs::exists(ws / "x.txt"));
}

TEST_F(FsTools, JournalNeverReadsARefusedPath) {
  // Names the tools refuse: the journal must neither record them nor store the bytes they lead to.
  fsm::FsRenameTool rename;
  fsm::FsMoveTool move;
  context.identity.session_id = "ses_out";
  write_file(root / "outside" / "secret.txt", "outside secret");
  write_file(ws / "a.txt", "a");
  struct Case {
    const agent::tool::Tool* tool;
    std::string args;
  } cases[] = {
      {&rename, R"({"path":"a.txt","new_name":"../outside/secret.txt","collision":"overwrite"})"},
      {&rename, R"({"path":"a.txt","new_name":"/etc/passwd","collision":"overwrite"})"},
      {&move, R"({"source":"a.txt","destination":"../outside/secret.txt","collision":"overwrite"})"},
  };
  for (const auto& c : cases) EXPECT_TRUE(run(*c.tool, c.args).contains("error")) << c.args;

  EXPECT_TRUE(run_records::workspace_backup::read_session_journal("ses_out").empty());
  std::error_code ec;
  for (stdfs::recursive_directory_iterator it(run_records::workspace_backup::blobs_dir(), ec), end; !ec && it != end;
       it.increment(ec)) {
    EXPECT_FALSE(it->is_regular_file()) << "blob stored: " << it->path();
  }
  EXPECT_EQ(read_file_or_missing(root / "outside" / "secret.txt"), "outside secret");
  EXPECT_EQ(read_file_or_missing(ws / "a.txt"), "a");
}

TEST_F(FsTools, ConcurrentCopiesOntoOneNameAllLand) {
  fsm::FsCopyTool copy;
  constexpr int kThreads = 16;
  for (int i = 0; i < kThreads; ++i) write_file(ws / "src" / fmt::format("{}.txt", i), fmt::format("content {}", i));
  // A few rounds, each onto a name of its own, since one round may happen not to interleave.
  for (int round = 0; round < 4; ++round) {
    const std::string name = fmt::format("out{}", round);
    std::atomic<int> ready{0};
    std::vector<std::string> statuses(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        ++ready;
        while (ready.load() < kThreads) std::this_thread::yield();
        const oxv::Json args = {
            {"source", fmt::format("src/{}.txt", i)}, {"destination", name + ".txt"}, {"collision", "rename"}};
        auto out = copy.execute(args, context);
        statuses[i] = out ? out->structured["status"].get<std::string>() : out.error().message;
      });
    }
    for (auto& thread : threads) thread.join();
    for (const auto& status : statuses) EXPECT_EQ(status, "copied");
    std::set<std::string> contents;
    int files = 0;
    for (const auto& entry : stdfs::directory_iterator(ws)) {
      if (!entry.path().filename().native().starts_with(name)) continue;
      ++files;
      contents.insert(read_file_or_missing(entry.path()));
    }
    ASSERT_EQ(files, kThreads) << name;
    ASSERT_EQ(contents.size(), static_cast<size_t>(kThreads)) << name;
  }
}

TEST_F(FsTools, RenameWithinItsFolder) {
  fsm::FsRenameTool rename;
  write_file(ws / "d" / "a.txt", "a");
  write_file(ws / "d" / "b.txt", "b");
  stdfs::create_directory(ws / "d" / "folder");
  const std::string n255(255, 'n');
  struct Case {
    std::string args, expect;
  } cases[] = {
      {R"({"path":"d/a.txt","new_name":"a.txt"})", "源路径与目标路径相同"},
      {R"({"path":"missing","new_name":"x/y"})", "new_name 必须是最多 255 字符且不含路径分隔符的单个文件名"},
      {R"({"path":"missing","new_name":"x\\y"})", "new_name 必须是最多 255 字符且不含路径分隔符的单个文件名"},
      {R"({"path":"missing","new_name":"x\u0000y"})", "new_name 必须是最多 255 字符且不含路径分隔符的单个文件名"},
      {R"({"path":"missing","new_name":")" + std::string(256, 'n') + R"("})", "new_name 必须是最多 255 字符"},
      {R"({"path":"missing","new_name":".."})", "new_name 必须是非空的普通文件名"},
      {R"({"path":"missing","new_name":""})", "new_name 必须是非空的普通文件名"},
      {R"({"path":".","new_name":"x"})", "不允许对工作区根目录执行此操作"},
      {R"({"path":"d/a.txt","new_name":"b.txt"})", "目标已存在；请选择 skip、overwrite 或 rename："},
      {R"({"path":"d/a.txt","new_name":"b.txt","collision":"skip"})", "skipped"},
      {R"({"path":"d/a.txt","new_name":")" + n255 + R"(","dry_run":true})", "planned"},
  };
  for (const auto& c : cases) {
    auto out = run(rename, c.args);
    const std::string got = out.contains("error") ? out["error"].get<std::string>() : out["status"].get<std::string>();
    EXPECT_TRUE(got.starts_with(c.expect)) << c.args << " -> " << got;
  }
  EXPECT_EQ(events(), 0u);

  auto numbered = run(rename, R"({"path":"d/a.txt","new_name":"b.txt","collision":"rename"})");
  EXPECT_EQ(numbered["destination"], "d/b (1).txt");
  EXPECT_EQ(numbered["renamed_on_collision"], true);
  // A file replaces a folder under overwrite.
  auto over = run(rename, R"({"path":"d/b.txt","new_name":"folder","collision":"overwrite"})");
  EXPECT_EQ(over["status"], "renamed");
  EXPECT_EQ(read_file_or_missing(ws / "d" / "folder"), "b");
  ASSERT_EQ(events(), 2u);
  EXPECT_EQ(app.events()[1].payload["operation"], "fs_rename");
}

TEST_F(FsTools, DeleteNeedsConfirmation) {
  fsm::FsDeleteTool del;
  write_file(ws / "f.txt", "f");
  stdfs::create_directory(ws / "empty");
  write_file(ws / "full" / "x.txt", "x");
  write_file(ws / "linked" / "y.txt", "y");
  stdfs::create_symlink(ws / "f.txt", ws / "linked" / "l");
  stdfs::create_symlink(ws / "full", ws / "toplink");
  struct Case {
    std::string args, expect;
  } cases[] = {
      {R"({"path":"missing","confirm_irreversible":false,"max_entries":0})",
       "永久删除要求 confirm_irreversible=true；普通删除请使用 fs_trash"},
      {R"({"path":"f.txt"})", "参数无效：missing field `confirm_irreversible`"},
      {R"({"path":"f.txt","confirm_irreversible":"true"})", "参数无效：invalid type: string \"true\", expected a boolean"},
      {R"({"path":"full","confirm_irreversible":true})", "永久删除非空目录要求 recursive=true；普通删除请使用 fs_trash"},
      {R"({"path":"linked","confirm_irreversible":true,"recursive":true})", "目录树包含符号链接或 junction，已拒绝："},
      {R"({"path":"linked","confirm_irreversible":true,"recursive":true,"dry_run":true})", "目录树包含符号链接"},
      {R"({"path":"toplink","confirm_irreversible":true,"recursive":true})", "路径包含符号链接或 junction，已拒绝："},
      {R"({"path":".","confirm_irreversible":true,"recursive":true})", "不允许对工作区根目录执行此操作"},
      {R"({"path":"full","confirm_irreversible":true,"recursive":true,"dry_run":true})", "planned"},
  };
  for (const auto& c : cases) {
    auto out = run(del, c.args);
    const std::string got = out.contains("error") ? out["error"].get<std::string>() : out["status"].get<std::string>();
    EXPECT_TRUE(got.starts_with(c.expect)) << c.args << " -> " << got;
  }
  EXPECT_TRUE(stdfs::exists(ws / "full" / "x.txt"));
  EXPECT_TRUE(stdfs::exists(ws / "linked" / "l"));
  EXPECT_EQ(events(), 0u);

  auto empty = run(del, R"({"path":"empty","confirm_irreversible":true})");
  EXPECT_EQ(empty["summary"].dump(), R"({"entries":1,"files":0,"directories":1,"bytes":0})");
  EXPECT_EQ(run(del, R"({"path":"f.txt","confirm_irreversible":true})")["status"], "deleted");
  auto tree = run(del, R"({"path":"full","confirm_irreversible":true,"recursive":true})");
  EXPECT_EQ(tree.dump(),
            R"({"operation":"fs_delete","status":"deleted","path":"full","danger":"irreversible","recoverable":false,"recursive":true,"dry_run":false,"summary":{"entries":2,"files":1,"directories":1,"bytes":1}})");
  EXPECT_FALSE(stdfs::exists(ws / "empty"));
  EXPECT_FALSE(stdfs::exists(ws / "f.txt"));
  EXPECT_FALSE(stdfs::exists(ws / "full"));
  EXPECT_TRUE(stdfs::is_symlink(ws / "toplink"));
  EXPECT_EQ(events(), 3u);

  write_file(ws / "late.txt", "l");
  context.cancel.cancel();
  EXPECT_EQ(run(del, R"({"path":"late.txt","confirm_irreversible":true})")["error"], "操作已取消");
  EXPECT_TRUE(stdfs::exists(ws / "late.txt"));
}

TEST_F(FsTools, DescriptorsAndSchemas) {
  fsm::FsStatTool stat;
  fsm::FsMkdirTool mkdir;
  fsm::FsCopyTool copy;
  fsm::FsMoveTool move;
  fsm::FsRenameTool rename;
  fsm::FsDeleteTool del;
  struct Case {
    const agent::tool::Tool* tool;
    std::string danger_class;
    bool cancel;
    std::string required;
  } cases[] = {
      {&stat, "safe_read", true, R"(["path"])"},
      {&mkdir, "workspace_mutation", false, R"(["path"])"},
      {&copy, "workspace_mutation", true, R"(["source","destination"])"},
      {&move, "workspace_mutation", true, R"(["source","destination"])"},
      {&rename, "workspace_mutation", true, R"(["path","new_name"])"},
      {&del, "irreversible", false, R"(["path","confirm_irreversible"])"},
  };
  for (const auto& c : cases) {
    auto descriptor = c.tool->descriptor();
    EXPECT_EQ(agent::tool::danger_class_name(descriptor.danger), c.danger_class) << c.tool->name();
    EXPECT_EQ(descriptor.supports_cancel, c.cancel) << c.tool->name();
    EXPECT_EQ(c.tool->params_schema()["required"].dump(), c.required);
    EXPECT_EQ(c.tool->output_schema()["properties"]["operation"]["const"], c.tool->name());
  }
  EXPECT_EQ(copy.params_schema()["properties"].dump(),
            R"({"source":{"type":"string","minLength":1,"maxLength":4096},"destination":{"type":"string","minLength":1,"maxLength":4096,"description":"精确目标路径，不使用 cp 的目录内隐式语义"},"collision":{"type":"string","enum":["error","skip","overwrite","rename"],"default":"error"},"dry_run":{"type":"boolean","default":false},"max_entries":{"type":"integer","minimum":1,"maximum":100000,"default":20000},"max_bytes":{"type":"integer","minimum":1,"maximum":1099511627776,"default":107374182400}})");
}

}  // namespace
