// The converter's LibreOffice profile, with real conversions: kept in its own folder, prepared before the
// first start (macros off), reused, shared by conversions asked for at once, refused when the folder is
// a link someone put there; and the LibreOffice picked as the workbench's slide renders pick it.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <thread>

#include "common/json.h"
#include "common/settings.h"
#include "converter/engines.h"
#include "converter/engines_tools.h"
#include "support/temp_home.h"

namespace converter::engines {
namespace {

namespace fs = std::filesystem;
using oxv::testing::write_file;

// Looked for as one exact piece of text, so the same setting with its attributes in another order
// would not match.
constexpr std::string_view kMacrosOff = R"(oor:name="DisableMacrosExecution" oor:op="fuse"><value>true</value>)";

// An HTML page converted to PDF in a fresh work folder `name`; the run's outcome.
std::expected<Produced, RunFailure> page_to_pdf(const EngineSet& engines, const fs::path& root, const std::string& name,
                                                const std::string& text) {
  // The page lies beside the work folder, not in it. Both are named after `name`, so calls sharing
  // a root need different names: "north" gives north.html and north/north.pdf.
  const fs::path work = root / name;
  fs::create_directories(work);
  write_file(root / (name + ".html"), "<!DOCTYPE html><html><body><p>" + text + "</p></body></html>");
  auto route = engines.route("html", "pdf", {});
  // A refused route carries only a text. Wrapping it as a RunFailure gives callers one error type
  // for both steps.
  if (!route) return std::unexpected(RunFailure{RunFailure::Kind::failed, route.error()});
  // No cancel flag is passed, so the deadline alone limits the run. It is counted from this call,
  // and any waiting inside run uses it up.
  return engines.run(*route, root / (name + ".html"), work, name + ".pdf",
                     RunControl{nullptr, std::chrono::steady_clock::now() + std::chrono::minutes(3)});
}

// The "-" makes pdftotext write to standard output instead of a file beside the PDF.
std::string pdf_text_of(const fs::path& pdf) { return converter::testing::output_of({"pdftotext", pdf.string(), "-"}); }

TEST(OfficeProfile, ConversionsAskedForAtOnceBothSucceedOnTheKeptProfile) {
  if (!converter::testing::have_program("soffice", "libreoffice-writer-nogui") ||
      !converter::testing::have_program("pdftotext", "poppler-utils"))
    return;
  oxv::testing::TempHome home;
  const fs::path profile = home.root() / "lo-profile";
  const auto engines = discover(profile);
  // Both start as failures, so a result that was never assigned cannot pass the asserts below.
  std::expected<Produced, RunFailure> north = std::unexpected(RunFailure{}), south = std::unexpected(RunFailure{});
  {
    // The threads share the engine set, and so the profile, but each writes only its own result. A
    // jthread joins when destroyed, so the closing brace guarantees that both results are complete
    // before they are read.
    std::jthread a([&] { north = page_to_pdf(*engines, home.root(), "north", "Northern harbour wall"); });
    std::jthread b([&] { south = page_to_pdf(*engines, home.root(), "south", "Southern ferry berth"); });
  }
  ASSERT_TRUE(north) << north.error().message;
  ASSERT_TRUE(south) << south.error().message;
  EXPECT_NE(pdf_text_of(home.root() / "north" / "north.pdf").find("Northern harbour wall"), std::string::npos);
  EXPECT_NE(pdf_text_of(home.root() / "south" / "south.pdf").find("Southern ferry berth"), std::string::npos);

  struct ::stat st {};
  // lstat does not follow links, so a link in the folder's place would show up as a link.
  ASSERT_EQ(::lstat(profile.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // The mask drops the file type and keeps the permission, setuid, setgid and sticky bits: the
  // folder must be open to its owner and to nobody else.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  // Read after both conversions, so it also shows that the setting is still there once LibreOffice
  // has used the profile.
  const std::string settings = oxv::testing::read_file(profile / "user" / "registrymodifications.xcu");
  EXPECT_NE(settings.find(kMacrosOff), std::string::npos) << settings;
  EXPECT_TRUE(fs::is_directory(profile / "user" / "config")) << "LibreOffice has made the profile its own";
}

TEST(OfficeProfile, TheNextConversionReusesTheProfile) {
  if (!converter::testing::have_program("soffice", "libreoffice-writer-nogui")) return;
  oxv::testing::TempHome home;
  const fs::path profile = home.root() / "lo-profile";
  const auto engines = discover(profile);
  auto first = page_to_pdf(*engines, home.root(), "first", "Quay rebuilt");
  ASSERT_TRUE(first) << first.error().message;
  struct ::stat before {};
  ASSERT_EQ(::stat(profile.c_str(), &before), 0);
  // The inode tells whether the folder was replaced, the marker whether it was emptied. The marker
  // is needed as well, because a file system may give a new folder the inode number of a deleted
  // one.
  write_file(profile / "kept-marker", "x");

  auto second = page_to_pdf(*engines, home.root(), "second", "Cranes sold");
  ASSERT_TRUE(second) << second.error().message;
  struct ::stat after {};
  ASSERT_EQ(::stat(profile.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_TRUE(fs::exists(profile / "kept-marker"));
  EXPECT_NE(oxv::testing::read_file(profile / "user" / "registrymodifications.xcu").find(kMacrosOff), std::string::npos);
}

TEST(OfficeProfile, AProfileFolderThatIsALinkIsRefused) {
  if (!converter::testing::have_program("soffice", "libreoffice-writer-nogui")) return;
  oxv::testing::TempHome home;
  const fs::path elsewhere = home.root() / "elsewhere";
  // The link leads to an existing, empty folder, so a dangling target cannot be the reason for the
  // refusal.
  fs::create_directories(elsewhere);
  fs::create_symlink(elsewhere, home.root() / "planted");
  const auto engines = discover(home.root() / "planted");
  auto ran = page_to_pdf(*engines, home.root(), "note", "Crane sale note");
  ASSERT_FALSE(ran);
  EXPECT_NE(ran.error().message.find("the LibreOffice profile cannot be used"), std::string::npos) << ran.error().message;
  // Nothing may have been written through the link before the run was refused.
  EXPECT_TRUE(fs::is_empty(elsewhere));
}

TEST(OfficeProfile, AStandInEarlierOnPathThatIsNoLibreOfficeIsPassedOver) {
  if (!converter::testing::have_program("soffice", "libreoffice-writer-nogui")) return;
  oxv::testing::TempHome home;
  oxv::settings::ScopedOverrides overrides;
  const fs::path bin = home.root() / "bin";
  const fs::path started = home.root() / "stand-in-started";
  // Asked for its version, the script fails and leaves no trace. With other arguments it appends
  // them to the `started` file, so that file exists only if the script was run for something else.
  converter::testing::write_script(
      bin / "soffice", "case \"$1\" in --version|-v) exit 1;; esac\necho \"$@\" >> '" + started.string() + "'\nexit 1");
  overrides.set("PATH", bin.string() + ":" + oxv::settings::get("PATH").value_or("/usr/bin:/bin"));
  // A program named by this setting would take the place of the search along PATH that is tested
  // here.
  overrides.set("OXVANTIS_SOFFICE", std::nullopt);
  const auto engines = discover(home.root() / "lo-profile");
  auto ran = page_to_pdf(*engines, home.root(), "memo", "Berth letting memo");
  ASSERT_TRUE(ran) << ran.error().message;
  EXPECT_FALSE(fs::exists(started)) << oxv::testing::read_file(started);
  for (const auto& item : ran->report) {
    // The default value lets items without a code be skipped rather than throw.
    if (item.value("code", "") != "engine") continue;
    EXPECT_NE(item.value("program", ""), (bin / "soffice").string());
  }
}

}  // namespace
}  // namespace converter::engines
