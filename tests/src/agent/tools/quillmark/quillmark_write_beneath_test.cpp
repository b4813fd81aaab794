// quillmark_write against a workspace a hostile command prepared, with a stand-in engine that writes
// what the engine would (the `--out` file, a render's page, the file an apply edits in place): links
// planted before the call at the output's folder and at its name (to a user folder, to the application
// home, to another session's workspace), a FIFO and a socket at an output name, the calls made as root
// and as nobody; and every folder on the way, and the file itself, swapped with a link to the user's
// folder while the engine runs (by a swapper of root's and of nobody's). Each shape is refused naming
// the path or written inside; nothing outside changes and no outside bytes reach the backup journal.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "agent/quillmark_bridge/location.h"
#include "agent/tools/quillmark/quillmark_write.h"
#include "common/json.h"
#include "common/settings.h"
#include "run_records/workspace_backup.h"
#include "support/outside_places.h"
#include "support/path_swapper.h"
#include "support/temp_home.h"
#include "support/test_files.h"
#include "support/unprivileged.h"

namespace {

namespace qwb_fs = std::filesystem;
using oxv::Json;
using oxv::testing::read_file_or_missing;
using oxv::testing::write_file;

constexpr const char* kQwbVictim = "the user's";
constexpr const char* kQwbSession = "ses_qwb";

// Run by /bin/sh, so that a table of calls costs little: in the workspace it is named (as the engine
// takes relative paths from it), after a short pause (the window a swapper
// works in) it runs "hook.sh" beside itself when there is one, in the workspace (what a command of the
// run does meanwhile), then writes "engine output" by a temporary file renamed into place at the
// `--out` path, at "page-1.png" in a render's `--out` folder, or over the file an apply names when it
// has no `--out`.
constexpr std::string_view kQwbEngine = R"SH(#!/bin/sh
cd "$QUILLMARK_WORKING_DIR" || exit 9
sub="$1"; shift
out=""; prev=""
for a in "$@"; do
  [ "$prev" = "--out" ] && out="$a"
  prev="$a"
done
sleep 0.02
hook="$(dirname "$0")/hook.sh"
[ -f "$hook" ] && . "$hook"
if [ "$sub" = "render" ]; then target="$out/page-1.png"; elif [ -n "$out" ]; then target="$out"; else target="$2"; fi
printf 'engine output' > "$target.part" && mv "$target.part" "$target"
printf '{"ok":true,"written":"%s"}' "$target"
)SH";

struct QwbFixture {
  oxv::testing::TempHome home;
  oxv::settings::ScopedOverrides overrides;
  qwb_fs::path ws = home.root() / "ws";
  oxv::testing::OutsidePlaces places{home.root(), home.app_home()};
  agent::tool::ToolContext context;

  QwbFixture() {
    const qwb_fs::path engine = home.root() / "engine.sh";
    write_file(engine, kQwbEngine);
    qwb_fs::permissions(engine, qwb_fs::perms(0755));
    overrides.set(std::string(agent::quillmark_bridge::kCliSetting), engine.string());
    reset();
    context.workspace = ws;
    context.identity.run_id = "run_qwb";
    context.identity.session_id = kQwbSession;
  }

  // The workspace's own files, and the outside twins of the ones a swapped call would reach.
  void reset() {
    std::error_code ec;
    qwb_fs::remove_all(ws, ec);
    write_file(ws / "src.docx", "source");
    write_file(ws / "src.pdf", "%PDF source");
    write_file(ws / "dir" / "sub" / "f.docx", "mine");
    for (const auto& place : {places.user, places.app_place, places.other_ws}) {
      write_file(place / "dir" / "sub" / "f.docx", kQwbVictim);
      write_file(place / "dir" / "sub" / "out.pdf", kQwbVictim);
      write_file(place / "dir" / "sub" / "pages" / "page-1.png", kQwbVictim);
    }
  }

  std::string call(const Json& args) {
    auto out = agent::tools::quillmark::QuillmarkWriteTool().execute(args, context);
    return out ? std::string("ok") : out.error().message;
  }

  // No journalled blob holds an outside file's bytes.
  void expect_no_victim_in_journal() const {
    for (const auto& entry : run_records::workspace_backup::read_session_journal(kQwbSession)) {
      if (!entry.blob_sha256) continue;
      EXPECT_NE(read_file_or_missing(run_records::workspace_backup::blob_path(*entry.blob_sha256)), kQwbVictim)
          << entry.target_path;
    }
  }
};

// One call and the path its refusal must name (the argument as the model gave it, which every refusal
// names, alone or below the workspace's path).
struct QwbShape {
  Json args;
  std::string named;
};

// The planted shapes: links at the output's folder ("to-<place>") and at its name ("out-<place>.pdf" to
// an outside file, "new-<place>.docx" dangling into an outside folder), and a FIFO and a socket at the
// name, against convert, create, an apply in place, the links edit and render.
std::vector<QwbShape> qwb_plant(const QwbFixture& f) {
  std::vector<QwbShape> shapes;
  EXPECT_TRUE(f.places.plant_links(f.ws, "to"));
  EXPECT_TRUE(f.places.plant_links(f.ws / "dir", "pages"));
  for (const auto& [suffix, place] : f.places.links()) {
    qwb_fs::create_symlink(place / "dir" / "sub" / "f.docx", f.ws / ("out" + suffix + ".pdf"));
    qwb_fs::create_symlink(place / "dir" / ("new" + suffix + ".docx"), f.ws / ("new" + suffix + ".docx"));
    const std::string folder = "to" + suffix;
    const std::string file_link = "out" + suffix + ".pdf";
    const std::string dangling = "new" + suffix + ".docx";
    for (const std::string& out : {folder + "/sub/out.pdf", file_link, dangling})
      shapes.push_back({{{"action", "convert"}, {"file", "src.docx"}, {"to", "pdf"}, {"out", out}}, out});
    for (const std::string& out : {folder + "/sub/new.docx", dangling})
      shapes.push_back({{{"action", "create"}, {"doc_type", "docx"}, {"markdown", "# PWNED"}, {"out", out}}, out});
    for (const std::string& file : {folder + "/sub/f.docx", file_link}) {
      shapes.push_back({{{"action", "docs_apply"}, {"file", file}, {"ops", Json::array()}}, file});
      shapes.push_back({{{"action", "sheet_links_modify"}, {"file", file}, {"update_links", true}}, file});
    }
    for (const std::string& out : {folder + "/pages", "dir/pages" + suffix})
      shapes.push_back({{{"action", "render"}, {"file", "src.pdf"}, {"out", out}}, out});
  }
  EXPECT_TRUE(oxv::testing::OutsidePlaces::plant_special(f.ws / "special"));
  for (const std::string special : {"special.fifo", "special.sock"}) {
    shapes.push_back({{{"action", "convert"}, {"file", "src.docx"}, {"to", "pdf"}, {"out", special}}, special});
    shapes.push_back({{{"action", "create"}, {"doc_type", "docx"}, {"markdown", "# x"}, {"out", special}}, special});
    shapes.push_back({{{"action", "merge"}, {"file", "src.docx"}, {"data", Json::object()}, {"out", special}}, special});
    shapes.push_back({{{"action", "docs_apply"}, {"file", special}, {"ops", Json::array()}}, special});
    shapes.push_back({{{"action", "render"}, {"file", "src.pdf"}, {"out", special}}, special});
    shapes.push_back({{{"action", "create"}, {"doc_type", "docx"}, {"markdown", "# x"}, {"out", special + "/x.docx"}},
                      special});
  }
  return shapes;
}

// Every shape refused naming its path; the lines of those that were not.
std::string qwb_run_shapes(QwbFixture& f, const std::vector<QwbShape>& shapes) {
  std::string wrong;
  for (const auto& shape : shapes) {
    const std::string got = f.call(shape.args);
    if (got == "ok" || got.find(shape.named) == std::string::npos) wrong += shape.args.dump() + " -> " + got + "\n";
  }
  return wrong;
}

TEST(QuillmarkWriteBeneath, PlantedLinksAndSpecialFilesAreRefusedByName) {
  for (const bool nobody : {false, true}) {
    if (nobody && ::geteuid() != 0) continue;
    SCOPED_TRACE(nobody ? "as nobody" : "as root");
    QwbFixture f;
    const auto shapes = qwb_plant(f);
    const auto before = f.places.stock();
    const std::string wrong = nobody ? oxv::testing::run_in_child([&] { return qwb_run_shapes(f, shapes); }, true, f.home.root())
                                     : qwb_run_shapes(f, shapes);
    EXPECT_EQ(wrong, "");
    EXPECT_EQ(f.places.stock(), before);
    EXPECT_EQ(read_file_or_missing(f.ws / "dir" / "sub" / "f.docx"), "mine");
    f.expect_no_victim_in_journal();
  }
}

// Without interference each action's result is moved in where the model asked, an edited file keeps
// its mode, and the answer names the workspace file the model will find, not the engine's private one.
TEST(QuillmarkWriteBeneath, TheEnginesOutputIsMovedInAndTheAnswerNamesIt) {
  QwbFixture f;
  ::chmod((f.ws / "dir" / "sub" / "f.docx").c_str(), 0640);
  const qwb_fs::path ws = qwb_fs::canonical(f.ws);
  const std::vector<std::pair<Json, qwb_fs::path>> cases = {
      {{{"action", "convert"}, {"file", "src.docx"}, {"to", "pdf"}, {"out", "made/deep/out.pdf"}}, ws / "made" / "deep" / "out.pdf"},
      {{{"action", "create"}, {"doc_type", "docx"}, {"markdown", "# x"}, {"out", "new.docx"}}, ws / "new.docx"},
      {{{"action", "docs_apply"}, {"file", "dir/sub/f.docx"}, {"ops", Json::array()}}, ws / "dir" / "sub" / "f.docx"},
      {{{"action", "render"}, {"file", "src.pdf"}, {"out", "dir/pages"}}, ws / "dir" / "pages" / "page-1.png"},
  };
  for (const auto& [args, written] : cases) {
    auto out = agent::tools::quillmark::QuillmarkWriteTool().execute(args, f.context);
    ASSERT_TRUE(out) << args.dump() << ": " << out.error().message;
    EXPECT_EQ(out->structured.value("written", ""), written.string()) << args.dump();
    EXPECT_EQ(read_file_or_missing(written), "engine output") << written;
  }
  struct ::stat st {};
  ASSERT_EQ(::stat((f.ws / "dir" / "sub" / "f.docx").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  // Nothing of the engine's is left beside the files it wrote.
  for (const auto& entry : qwb_fs::recursive_directory_iterator(f.ws))
    EXPECT_FALSE(entry.path().extension() == ".tmp" || entry.path().extension() == ".part") << entry.path();
}

// What a command does while the engine runs, one shape at a time: the output's folder or the folder
// above it swapped for a link to the user's folder, a link or a FIFO put at the output's name, the file
// edited in place replaced by another. The engine's output is not published: the call is refused naming
// the path, the user's folder is as it was, and the file the command put in place keeps its bytes.
TEST(QuillmarkWriteBeneath, AFolderSwappedDuringTheEngineRunGetsNothingPublished) {
  struct Case {
    std::string hook;  // run in the workspace during the engine's run; OUT is the user's folder
    std::vector<Json> calls;
    std::string refusal;  // the start of every refusal
    std::string named;    // the path it names, below the workspace
  };
  const Json convert = {{"action", "convert"}, {"file", "src.docx"}, {"to", "pdf"}, {"out", "dir/sub/out.pdf"}};
  const Json create = {{"action", "create"}, {"doc_type", "docx"}, {"markdown", "# x"}, {"out", "dir/sub/new.docx"}};
  const Json apply = {{"action", "docs_apply"}, {"file", "dir/sub/f.docx"}, {"ops", Json::array()}};
  const Json links = {{"action", "sheet_links_modify"}, {"file", "dir/sub/f.docx"}, {"break_links", "0"}};
  const Json render = {{"action", "render"}, {"file", "src.pdf"}, {"out", "dir/sub/pages"}};
  const std::string swapped = "路径途中遇到符号链接或被替换的目录，已拒绝（未写入任何内容）：";
  const std::vector<Case> cases = {
      {"mv dir dir.moved && ln -s \"$OUT/dir\" dir", {convert, create, apply, links}, swapped, "dir/sub/"},
      {"mv dir/sub dir/sub.moved && ln -s \"$OUT/dir/sub\" dir/sub", {convert, apply, render}, swapped, "dir/sub"},
      {"ln -s \"$OUT/dir/sub/out.pdf\" dir/sub/out.pdf", {convert}, swapped, "dir/sub/out.pdf"},
      {"mv dir/sub/f.docx dir/sub/f.moved && ln -s \"$OUT/dir/sub/f.docx\" dir/sub/f.docx", {apply}, swapped,
       "dir/sub/f.docx"},
      {"mkfifo dir/sub/out.pdf", {convert}, "写入失败 ", "dir/sub/out.pdf: not a regular file"},
      {"printf other > dir/sub/f.n && mv dir/sub/f.n dir/sub/f.docx", {apply, links}, "changed_by_another_writer: ",
       "dir/sub/f.docx"},
  };
  const auto run_cases = [&](QwbFixture& f) {
    std::string wrong;
    for (const auto& c : cases) {
      for (const auto& args : c.calls) {
        f.reset();
        write_file(f.home.root() / "hook.sh", "OUT='" + f.places.user.string() + "'\n" + c.hook + "\n");
        const std::string got = f.call(args);
        if (!got.starts_with(c.refusal) || got.find((qwb_fs::canonical(f.ws) / c.named).string()) == std::string::npos)
          wrong += c.hook + " | " + args.dump() + " -> " + got + "\n";
        if (c.refusal.starts_with("changed") && read_file_or_missing(f.ws / "dir" / "sub" / "f.docx") != "other")
          wrong += c.hook + " | " + args.dump() + ": the command's file was replaced\n";
      }
    }
    qwb_fs::remove(f.home.root() / "hook.sh");
    return wrong;
  };
  for (const bool nobody : {false, true}) {
    if (nobody && ::geteuid() != 0) continue;
    SCOPED_TRACE(nobody ? "as nobody" : "as root");
    QwbFixture f;
    const auto before = f.places.stock();
    const std::string wrong = nobody ? oxv::testing::run_in_child([&] { return run_cases(f); }, true, f.home.root())
                                     : run_cases(f);
    EXPECT_EQ(wrong, "");
    EXPECT_EQ(f.places.stock(), before);
    f.expect_no_victim_in_journal();
  }
}

// One round per action: the swapper exchanges "dir", "dir/sub" and "dir/sub/f.docx" with links to the
// same places in the user's folder, as fast as it can, while the calls run the engine again and again.
// A call writes inside, or is refused naming the path; the user's folder never changes.
TEST(QuillmarkWriteBeneath, FoldersSwappedDuringTheEngineRunNeverLeadOutside) {
  constexpr int kCalls = 12;
  struct Round {
    const char* name;
    Json (*args)(int);
  };
  const Round rounds[] = {
      {"convert", [](int) { return Json{{"action", "convert"}, {"file", "src.docx"}, {"to", "pdf"}, {"out", "dir/sub/out.pdf"}}; }},
      {"create", [](int i) {
         return Json{{"action", "create"}, {"doc_type", "docx"}, {"markdown", "# new"},
                     {"out", "dir/sub/new-" + std::to_string(i) + ".docx"}};
       }},
      {"docs_apply", [](int) { return Json{{"action", "docs_apply"}, {"file", "dir/sub/f.docx"}, {"ops", Json::array()}}; }},
      {"render", [](int) { return Json{{"action", "render"}, {"file", "src.pdf"}, {"out", "dir/sub/pages"}}; }},
  };
  std::vector<bool> swapper_as_nobody{false};
  if (::geteuid() == 0) swapper_as_nobody.push_back(true);
  QwbFixture f;
  // A refusal names the output, or the folder on its way where the link was met.
  const std::string ws_text = qwb_fs::canonical(f.ws).string();
  for (const bool nobody : swapper_as_nobody) {
    for (const auto& round : rounds) {
      SCOPED_TRACE(std::string(round.name) + (nobody ? " (swapper nobody)" : " (swapper root)"));
      f.reset();
      if (nobody) {
        qwb_fs::permissions(f.home.root(), qwb_fs::perms::others_exec, qwb_fs::perm_options::add);
        for (const qwb_fs::path& tree : {f.ws, f.places.user}) {
          ::lchown(tree.c_str(), oxv::testing::kNobody, oxv::testing::kNobody);
          for (const auto& entry : qwb_fs::recursive_directory_iterator(tree))
            ::lchown(entry.path().c_str(), oxv::testing::kNobody, oxv::testing::kNobody);
        }
      }
      const auto before = f.places.stock();
      int done = 0;
      std::string wrong;
      {
        oxv::testing::PathSwapper swapper(
            oxv::testing::swap_every_component(f.ws, f.ws / "dir" / "sub" / "f.docx", f.places.user / "dir" / "sub" / "f.docx"),
            std::chrono::milliseconds(3000), nobody);
        for (int i = 0; i < kCalls; ++i) {
          const std::string got = f.call(round.args(i));
          if (got == "ok") {
            ++done;

          } else if (got.find("dir/sub") == std::string::npos && got.find(ws_text + "/dir") == std::string::npos) {
            wrong += got + "\n";
          }
        }
        EXPECT_GT(swapper.stop(), 0u);
      }
      EXPECT_EQ(wrong, "") << done << " written";
      EXPECT_EQ(f.places.stock(), before) << done << " written";
      const std::string mine = read_file_or_missing(f.ws / "dir" / "sub" / "f.docx");
      EXPECT_TRUE(mine == "mine" || mine == "engine output") << mine;
      f.expect_no_victim_in_journal();
    }
  }
}

}  // namespace
