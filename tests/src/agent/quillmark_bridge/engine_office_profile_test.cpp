// The engine's LibreOffice conversions run for real through the host's runner: on profiles kept in the
// instance's private area (prepared once, reused, one per conversion running at once), with the
// LibreOffice the slide renders resolve, and never on a profile folder someone else put in place.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "common/fs.h"
#include "common/json.h"
#include "common/process.h"
#include "common/settings.h"
#include "deck_render/render.h"
#include "support/quillmark_engine.h"
#include "support/test_files.h"

namespace {

namespace eop_fs = std::filesystem;
using oxv::testing::QuillmarkEngine;

// A one-paragraph Word document saying `text`.
void eop_docx(const eop_fs::path& file, const std::string& text) {
  oxv::testing::python_check("import sys, docx\nd = docx.Document()\nd.add_paragraph(sys.argv[2])\nd.save(sys.argv[1])\n",
                             {file.string(), text});
}

// The LibreOffice of the slide renders; fails the test with how to install it.
eop_fs::path eop_soffice() {
  auto resolved = deck_render::resolve_converter();
  if (!resolved) ADD_FAILURE() << "LibreOffice is needed: apt-get install libreoffice-writer-nogui";
  return resolved ? resolved->file : eop_fs::path();
}

// Where the runner keeps the engine's profiles: this process's private area.
eop_fs::path eop_kept_root() {
  auto area = oxv::fs::instance_private_dir();
  EXPECT_TRUE(area.has_value()) << (area ? "" : area.error());
  return area ? *area / "office-profile" : eop_fs::path();
}

// The slot folders of the kept root, by name.
std::vector<std::string> eop_slots(const eop_fs::path& root) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : eop_fs::directory_iterator(root, ec)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// A profile as the engine prepares it: ours alone, macros off, never an upgrade start.
void eop_expect_prepared(const eop_fs::path& slot) {
  struct ::stat st {};
  ASSERT_EQ(::lstat(slot.c_str(), &st), 0) << slot;
  EXPECT_TRUE(S_ISDIR(st.st_mode)) << slot;
  EXPECT_EQ(st.st_mode & 07777, 0700u) << slot;
  const std::string settings = oxv::testing::read_file(slot / "user" / "registrymodifications.xcu");
  EXPECT_NE(settings.find(R"(oor:name="DisableMacrosExecution" oor:op="fuse"><value>true</value>)"), std::string::npos)
      << settings;
  EXPECT_NE(settings.find(R"(oor:name="ooSetupLastVersion" oor:op="fuse"><value>99.9</value>)"), std::string::npos)
      << settings;
}

TEST(EngineOfficeProfile, TwoConversionsAtOnceBothSucceedOnKeptProfiles) {
  (void)eop_soffice();
  QuillmarkEngine engine;
  eop_docx(engine.file("north.docx"), "Northern harbour wall");
  eop_docx(engine.file("south.docx"), "Southern ferry berth");
  oxv::Result<oxv::Json> north = oxv::fail("not run"), south = oxv::fail("not run");
  {
    std::jthread a([&] { north = engine.run("convert", {"north.docx", "--to", "pdf", "--out", "north.pdf"}); });
    std::jthread b([&] { south = engine.run("convert", {"south.docx", "--to", "pdf", "--out", "south.pdf"}); });
  }
  ASSERT_TRUE(north.has_value()) << north.error();
  ASSERT_TRUE(south.has_value()) << south.error();
  EXPECT_EQ((*north)["ok"], true) << north->dump();
  EXPECT_EQ((*south)["ok"], true) << south->dump();
  EXPECT_NE(oxv::testing::pdf_text(engine.file("north.pdf")).find("Northern harbour wall"), std::string::npos);
  EXPECT_NE(oxv::testing::pdf_text(engine.file("south.pdf")).find("Southern ferry berth"), std::string::npos);

  const eop_fs::path root = eop_kept_root();
  const std::vector<std::string> slots = eop_slots(root);
  ASSERT_FALSE(slots.empty()) << root;
  for (const auto& name : slots) {
    EXPECT_TRUE(name == "slot-0" || name == "slot-1") << name;  // one each, never a third
    eop_expect_prepared(root / name);
  }
}

TEST(EngineOfficeProfile, TheNextConversionReusesTheKeptProfile) {
  (void)eop_soffice();
  QuillmarkEngine engine;
  eop_docx(engine.file("plan.docx"), "Quay rebuilt in two summers");
  engine.ok("convert", {"plan.docx", "--to", "pdf", "--out", "first.pdf"});
  const eop_fs::path slot = eop_kept_root() / "slot-0";
  eop_expect_prepared(slot);
  // LibreOffice has made the profile its own.
  EXPECT_TRUE(eop_fs::is_directory(slot / "user" / "config")) << slot;
  struct ::stat before {};
  ASSERT_EQ(::stat(slot.c_str(), &before), 0);
  oxv::testing::write_file(slot / "kept-marker", "x");

  engine.ok("convert", {"plan.docx", "--to", "pdf", "--out", "second.pdf"});
  struct ::stat after {};
  ASSERT_EQ(::stat(slot.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_TRUE(eop_fs::exists(slot / "kept-marker"));
  EXPECT_EQ(eop_slots(eop_kept_root()), std::vector<std::string>{"slot-0"});
  EXPECT_NE(oxv::testing::pdf_text(engine.file("first.pdf")).find("Quay rebuilt"), std::string::npos);
  EXPECT_NE(oxv::testing::pdf_text(engine.file("second.pdf")).find("Quay rebuilt"), std::string::npos);
  eop_expect_prepared(slot);
}

TEST(EngineOfficeProfile, TheEngineRunsTheLibreOfficeTheSlideRendersResolve) {
  QuillmarkEngine engine;
  // A stand-in soffice first on PATH that answers no version and records every conversion it is asked for.
  const eop_fs::path bin = engine.home.root() / "bin";
  const eop_fs::path started = engine.home.root() / "stand-in-started";
  oxv::testing::write_file(bin / "soffice", "#!/bin/sh\ncase \"$1\" in --version|-v) exit 1;; esac\necho \"$@\" >> '" + started.string() + "'\nexit 1\n");
  eop_fs::permissions(bin / "soffice", eop_fs::perms(0755));
  engine.overrides.set("PATH", bin.string() + ":" + oxv::settings::get("PATH").value_or("/usr/bin:/bin"));
  engine.overrides.set("OXVANTIS_SOFFICE", std::nullopt);
  const eop_fs::path soffice = eop_soffice();
  ASSERT_FALSE(soffice.empty());
  ASSERT_NE(soffice, eop_fs::canonical(bin / "soffice"));
  // PATH alone would give the stand-in: the engine's own search, started by hand, takes it.
  ASSERT_EQ(oxv::process::find_in_path("soffice"), bin / "soffice");

  eop_docx(engine.file("memo.docx"), "Berth letting memo");
  engine.ok("convert", {"memo.docx", "--to", "pdf", "--out", "memo.pdf"});
  EXPECT_NE(oxv::testing::pdf_text(engine.file("memo.pdf")).find("Berth letting memo"), std::string::npos);
  EXPECT_FALSE(eop_fs::exists(started)) << "the stand-in ran: " << oxv::testing::read_file_or_missing(started);
}

TEST(EngineOfficeProfile, AProfileFolderThatIsALinkIsNotUsed) {
  const eop_fs::path soffice = eop_soffice();
  ASSERT_FALSE(soffice.empty());
  oxv::testing::TempHome home;
  const eop_fs::path pack = oxv::testing::quillmark_engine_pack();
  const eop_fs::path work = home.root() / "ws";
  const eop_fs::path elsewhere = home.root() / "elsewhere";
  eop_fs::create_directories(work);
  eop_fs::create_directories(elsewhere);
  eop_fs::create_symlink(elsewhere, home.root() / "planted");
  eop_docx(work / "note.docx", "Crane sale note");
  // The engine on its own, as a user starts it, told to keep its profiles in the planted link.
  std::vector<std::string> env = home.child_environment();
  env.push_back("QUILLMARK_SOFFICE=" + soffice.string());
  env.push_back("QUILLMARK_OFFICE_PROFILE=" + (home.root() / "planted").string());
  env.push_back("QUILLMARK_ALLOWED_ROOTS=" + eop_fs::canonical(work).string());
  oxv::process::RunOptions options;
  options.environment = env;
  options.working_dir = work;
  options.timeout = std::chrono::seconds(120);
  auto run = oxv::process::run({"node", (pack / "quillmark-headless.cjs").string(), "convert", "note.docx", "--to", "pdf",
                                "--out", "note.pdf", "--json"},
                               options);
  ASSERT_TRUE(run.has_value()) << run.error();
  ASSERT_TRUE(run->success()) << run->out << run->err;
  EXPECT_EQ(oxv::Json::parse(run->out)["ok"], true) << run->out;
  EXPECT_NE(oxv::testing::pdf_text(work / "note.pdf").find("Crane sale note"), std::string::npos);
  EXPECT_TRUE(eop_fs::is_empty(elsewhere)) << "a profile was made through the link";
}

}  // namespace
