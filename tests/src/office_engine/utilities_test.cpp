// The office engine's shared pieces on real files and threads: job ids and stamps, targets and "~/",
// the office home, the deck lock registry, file digests and revision checks, the run-state reader
// (including a FIFO and a folder in its place), expected revisions, typography roles, XML unescaping and
// theme typefaces.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <variant>
#include <fstream>
#include <thread>

#include "agent_records/cancel.h"
#include "common/crypto.h"
#include "common/text.h"
#include "office_engine/utilities.h"
#include "support/temp_home.h"

namespace {

namespace stdfs = std::filesystem;
namespace oe = office_engine;
using oxv::Json;

// The stream is a temporary, so it is flushed and closed at the end of the statement and the next
// line can read the whole file.
void ut_write(const stdfs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

TEST(OfficeEngineUtilities, JobIdsAndTimestamps) {
  const std::string a = oe::new_job_id(), b = oe::new_job_id();
  // 4 + 32 + 1 + 8 + 1 + 8 is 54 characters. Fatal, because the substr calls below subtract 8 from
  // the size.
  ASSERT_EQ(a.size(), 4u + 32 + 1 + 8 + 1 + 8) << a;
  EXPECT_TRUE(a.starts_with("job-")) << a;
  EXPECT_NE(a.substr(a.size() - 8), b.substr(b.size() - 8));
  EXPECT_EQ(oe::utc_timestamp(0), "1970-01-01T00:00:00Z");
  // 11016 whole days after the epoch: 10957 to the start of 2000 and 59 more, which lands on the
  // leap day.
  EXPECT_EQ(oe::utc_timestamp(951782400), "2000-02-29T00:00:00Z");
  EXPECT_EQ(oe::utc_timestamp(1735787045), "2025-01-02T03:04:05Z");
}

TEST(OfficeEngineUtilities, TargetsAndHome) {
  oxv::testing::TempHome home;
  const stdfs::path h = home.home();
  struct Case {
    Json params;
    // No value means that the request names no file: active in upper or lower case, a blank, a
    // value that is not a string, or no key.
    std::optional<stdfs::path> target;
  } cases[] = {
      {{{"target", " ACTIVE "}}, std::nullopt},
      {{{"target", "active"}}, std::nullopt},
      {{{"target", "   "}}, std::nullopt},
      {{{"target", 42}}, std::nullopt},
      {Json::object(), std::nullopt},
      {{{"target", "~/decks/a.pptx"}}, h / "decks/a.pptx"},
      {{{"target", " /x/y.pptx "}}, stdfs::path("/x/y.pptx")},
      {{{"target", "~user/a.pptx"}}, stdfs::path("~user/a.pptx")},
  };
  for (const auto& c : cases) EXPECT_EQ(oe::job_target_path(c.params), c.target) << c.params.dump();
  EXPECT_EQ(oe::expand_home_prefix("~"), stdfs::path("~"));
  EXPECT_EQ(oe::office_home_dir(), home.app_home() / "office");
  oxv::settings::ScopedOverrides unset;
  unset.set("HOME", std::nullopt);
  // With HOME unset the text comes back unchanged instead of losing its prefix; USERPROFILE then
  // takes over as the home folder.
  EXPECT_EQ(oe::expand_home_prefix("~/a.pptx"), stdfs::path("~/a.pptx"));
  unset.set("USERPROFILE", "/profiles/u");
  EXPECT_EQ(oe::expand_home_prefix("~/a.pptx"), stdfs::path("/profiles/u/a.pptx"));
}

TEST(OfficeEngineUtilities, DeckLocksSerialiseOneDeckAndGoAway) {
  const stdfs::path deck = "/decks/one.pptx";
  std::atomic<int> inside{0}, overlap{0};
  auto job = [&] {
    // The handle is declared before the guard, so the guard is destroyed first and the mutex is
    // unlocked while it still exists.
    auto lock = oe::deck_lock_for(deck);
    std::lock_guard hold(*lock);
    // fetch_add returns the value before the addition, so anything but 0 means that the other
    // thread is inside. The sleep holds the section open long enough for an overlap to show.
    if (inside.fetch_add(1) != 0) overlap.fetch_add(1);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    inside.fetch_sub(1);
  };
  std::thread a(job), b(job);
  a.join();
  b.join();
  EXPECT_EQ(overlap.load(), 0);
  // Needs both joins above: the count falls to zero when the last handle for the deck is gone.
  EXPECT_EQ(oe::deck_lock_count(), 0u);
  // Kept in a variable so that the entry stays alive; while it does, the same path yields the same
  // mutex and another path a different one.
  auto held = oe::deck_lock_for(deck);
  EXPECT_EQ(oe::deck_lock_for(deck), held);
  EXPECT_NE(oe::deck_lock_for("/decks/two.pptx"), held);
}

TEST(OfficeEngineUtilities, DigestsAndRevisions) {
  oxv::testing::TempHome home;
  const stdfs::path deck = home.root() / "deck.pptx";
  ut_write(deck, std::string(200000, 'x'));
  const std::string expected = oxv::crypto::sha256_hex(std::string(200000, 'x'));
  EXPECT_EQ(oe::file_sha256_hex(deck), expected);
  EXPECT_TRUE(oe::ensure_artifact_revision(deck, oxv::text::ascii_upper(expected)));
  EXPECT_EQ(oe::ensure_artifact_revision(deck, std::string(64, '0')).error(), "artifact_revision_conflict");
  // A deck that cannot be read counts as a conflict here, whereas file_sha256_hex reports the
  // system error itself.
  EXPECT_EQ(oe::ensure_artifact_revision(home.root() / "none.pptx", expected).error(), "artifact_revision_conflict");
  const std::string missing = oe::file_sha256_hex(home.root() / "none.pptx").error();
  EXPECT_EQ(missing, "read pptx revision \"" + (home.root() / "none.pptx").string() + "\": No such file or directory");
  // A FIFO named like the deck is refused at once instead of waiting for a writer.
  const stdfs::path fifo = home.root() / "fifo.pptx";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_TRUE(oe::file_sha256_hex(fifo).error().ends_with(": not a regular file")) << oe::file_sha256_hex(fifo).error();
}

TEST(OfficeEngineUtilities, RunStateReader) {
  oxv::testing::TempHome home;
  const stdfs::path deck = home.root() / "report.pptx";
  // An absent state is success with no value, and so are a folder and a FIFO under the state
  // file's name, which is the deck's stem plus .run_state.json.
  EXPECT_EQ(oe::read_deck_run_state(deck).value(), std::nullopt);
  stdfs::create_directory(home.root() / "report.run_state.json");
  EXPECT_EQ(oe::read_deck_run_state(deck).value(), std::nullopt);
  stdfs::remove(home.root() / "report.run_state.json");
  ASSERT_EQ(::mkfifo((home.root() / "report.run_state.json").c_str(), 0600), 0);
  EXPECT_EQ(oe::read_deck_run_state(deck).value(), std::nullopt);
  // The FIFO has to go before the write: opening it for output would wait for a reader.
  stdfs::remove(home.root() / "report.run_state.json");
  ut_write(home.root() / "report.run_state.json", "[1,2]");
  // Content is not checked beyond being valid JSON: an array comes back as it is, while broken
  // text is an error.
  EXPECT_EQ(oe::read_deck_run_state(deck).value(), Json::array({1, 2}));
  ut_write(home.root() / "report.run_state.json", "{");
  EXPECT_TRUE(oe::read_deck_run_state(deck).error().starts_with("run_state 不是有效 JSON: "));
}

TEST(OfficeEngineUtilities, ExpectedRevisionsRolesAndText) {
  const std::string hex(64, 'A');
  struct Case {
    Json params;
    // Index 0 is a successful parse, where an absent or null revision is also success; index 1 is
    // the refusal text.
    std::variant<std::optional<std::string>, std::string> outcome;
  } cases[] = {
      {Json::object(), std::optional<std::string>()},
      {{{"expected_sha256", nullptr}}, std::optional<std::string>()},
      {{{"expected_sha256", " " + hex + " "}}, std::optional<std::string>(std::string(64, 'a'))},
      {{{"expected_sha256", 42}}, std::string("ppt_edit expected_sha256 必须是 SHA-256 字符串")},
      {{{"expected_sha256", hex.substr(1)}}, std::string("ppt_edit expected_sha256 必须是 64 位十六进制 SHA-256")},
      {{{"expected_sha256", hex.substr(1) + "g"}}, std::string("ppt_edit expected_sha256 必须是 64 位十六进制 SHA-256")},
  };
  for (const auto& c : cases) {
    auto parsed = oe::parse_expected_sha256(c.params);
    if (auto* ok = std::get_if<0>(&c.outcome)) {
      ASSERT_TRUE(parsed) << parsed.error();
      EXPECT_EQ(*parsed, *ok);
    } else {
      EXPECT_EQ(parsed.error(), std::get<1>(c.outcome));
    }
  }

  const Json roles = {{"title_latin", " Inter "}, {"title_ea", "Noto Sans SC"}, {"body_latin", "Inter"}, {"body_ea", "Noto"}};
  auto parsed = oe::typography_roles(roles);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->title_latin, "Inter");
  Json blank = roles;
  // A role that is blank after trimming counts as missing, and one missing role refuses the set.
  blank["body_ea"] = "   ";
  EXPECT_FALSE(oe::typography_roles(blank));
  blank.erase("body_ea");
  EXPECT_FALSE(oe::typography_roles(blank));

  // What decoding produces is not decoded again: the escaped ampersand before lt; becomes a plain
  // one, and the lt entity thus formed stays. Numeric references stay too.
  EXPECT_EQ(oe::unescape_xml_text("&amp;lt; &quot;a&quot; &apos;b&apos; &#38; &gt;"), "&lt; \"a\" 'b' &#38; >");

  const std::string theme =
      R"(<a:fontScheme><a:majorFont><a:latin typeface=" Georgia "/><a:ea typeface=""/></a:majorFont>)"
      R"(<a:minorFont><a:latin typeface="Inter"/><a:ea typeface="Noto Sans SC"/></a:minorFont></a:fontScheme>)";
  EXPECT_EQ(oe::theme_font_typeface(theme, "majorFont", "latin"), "Georgia");
  EXPECT_EQ(oe::theme_font_typeface(theme, "majorFont", "ea"), std::nullopt);
  EXPECT_EQ(oe::theme_font_typeface(theme, "minorFont", "ea"), "Noto Sans SC");
  // The font block is never closed, so nothing is read from it although the typeface is there.
  EXPECT_EQ(oe::theme_font_typeface("<a:minorFont><a:latin typeface=\"x\"/>", "minorFont", "latin"), std::nullopt);
}

TEST(OfficeEngineUtilities, CancelTrustedRootsAndRestoreOps) {
  agent_records::CancelToken token;
  EXPECT_TRUE(oe::check_cancelled(nullptr));
  EXPECT_TRUE(oe::check_cancelled(&token));
  token.cancel();
  EXPECT_EQ(oe::check_cancelled(&token).error(), "agent_cancelled");

  oxv::testing::TempHome home;
  std::vector<stdfs::path> roots;
  oe::push_trusted_root(roots, "/");
  oe::push_trusted_root(roots, home.root() / "missing");
  oe::push_trusted_root(roots, home.root());
  oe::push_trusted_root(roots, home.root() / ".");
  // Four pushes leave one root: the filesystem root and the missing folder are skipped, and the
  // spelling with a dot resolves to a folder already listed.
  EXPECT_EQ(roots, std::vector<stdfs::path>{stdfs::canonical(home.root())});

  EXPECT_TRUE(oe::has_template_restore_ops({{"ops", {{{"op", "x"}}, {{"op", "restore_template_print_settings"}}}}}));
  // With one pair inside, these braces build an object and not a list of operations, so ops has
  // the wrong shape and the answer is false.
  EXPECT_FALSE(oe::has_template_restore_ops({{"ops", {{"op", "restore_template_media"}}}}));
  EXPECT_TRUE(oe::is_template_restore_or_content_revision({{"edit_mode", "content_revision"}}));
  EXPECT_FALSE(oe::is_template_restore_or_content_revision({{"edit_mode", "Content_Revision"}}));
}

}  // namespace
