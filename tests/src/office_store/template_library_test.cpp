// The template library on a real folder: ids with known answers, listing order and times, import with
// content de-duplication and numbered names (also when imports race), use, promotion, deletion across
// sessions and the stored probe result.
#include "office_store/template_library.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <set>
#include <thread>

#include "office_store/session.h"
#include "support/office_docs.h"
#include "support/temp_home.h"
#include "support/test_files.h"

namespace {

namespace fs = std::filesystem;
using office_store::ReferenceEntry;
using oxv::testing::TempHome;
using oxv::testing::write_file;

// Creates a real session and returns its id. On failure it records the error and returns an empty
// id, because a function with a return value cannot use the ASSERT macros.
std::string tpl_new_session() {
  auto session = office_store::office_session_create_for_agent(std::nullopt, std::nullopt, "agent", false, false,
                                                               "com.oxvantis.agent.general");
  EXPECT_TRUE(session) << (session ? "" : session.error());
  return session ? session->id : std::string();
}

// Returns the first selected entry, or null if none is selected. The pointer refers into the given
// vector, so it is valid just as long as that vector lives and is not changed.
const ReferenceEntry* tpl_selected(const std::vector<ReferenceEntry>& entries) {
  for (const auto& e : entries) {
    if (e.template_selected) return &e;
  }
  return nullptr;
}

TEST(TemplateIds, KnownAnswersAndHelpers) {
  // Known answers: Python's hash() of the name's UTF-8 bytes and 0xFF under PYTHONHASHSEED=0.
  EXPECT_EQ(office_store::template_id("/lib/deck.pptx"), "tpl_af99640c35f494a6");
  EXPECT_EQ(office_store::template_id("/other/Brand.POTX"), "tpl_bcbe29cc9f8165a4");
  EXPECT_EQ(office_store::template_id("/lib/模板.pptx"), "tpl_c980b8221f235203");
  // A name that is not valid UTF-8 is treated like a path without a file name, so such files all
  // share one id.
  EXPECT_EQ(office_store::template_id(fs::path("/lib/\xff.pptx")), office_store::template_id(fs::path("/")));
  // The extension comes back in lower case and without its dot. An extension that the library does
  // not take gives nullopt, so the same call also serves as the filter.
  EXPECT_EQ(office_store::template_extension("a.POTX"), "potx");
  EXPECT_EQ(office_store::template_extension("a.ppt"), std::nullopt);
  // The arguments are seconds and nanoseconds. Times before 1970 are held at 0 because the result
  // is unsigned, and fractions are cut and not rounded: 2 s plus 999999999 ns is 2000 + 999 = 2999
  // ms.
  EXPECT_EQ(office_store::system_time_ms(-5, 0), 0u);
  EXPECT_EQ(office_store::system_time_ms(2, 999999999), 2999u);
}

// GoogleTest builds a new fixture object for each test, so each one starts with its own empty home
// and an empty library.
class TemplateLibrary : public ::testing::Test {
 protected:
  // Writes a one-slide deck beside the library, not in it. The title is what makes the bytes of
  // two decks differ, which the tests of de-duplication by content depend on.
  fs::path source(const std::string& name, const std::string& title) {
    const fs::path path = home_.root() / "sources" / name;
    write_file(path, oxv::testing::make_pptx({{1, {title}, ""}}));
    return path;
  }
  // Returns an empty list after recording an error, so a caller fails on the size it expects
  // instead of reading a value that is not there.
  std::vector<office_store::TemplateLibraryEntry> templates() {
    auto listed = office_store::office_templates();
    EXPECT_TRUE(listed) << (listed ? "" : listed.error());
    return listed ? *listed : std::vector<office_store::TemplateLibraryEntry>{};
  }
  TempHome home_;
};

TEST_F(TemplateLibrary, ListingOrderExtensionsAndTimes) {
  EXPECT_TRUE(templates().empty());
  const fs::path lib = office_store::templates_dir();
  fs::create_directories(lib);
  // The three templates are 1, 2 and 3 bytes long, so a size attached to the wrong entry would
  // show. The text file is left out for its extension, and the link is left out although its
  // target is a valid template.
  write_file(lib / "b.pptx", "b");
  write_file(lib / "a.pptx", "aa");
  write_file(lib / "Brand.POTX", "ccc");
  write_file(lib / "notes.txt", "x");
  fs::create_symlink(lib / "a.pptx", lib / "link.pptx");
  // Both files get the same time, one hour back, while Brand.POTX keeps the present one. That
  // tests both sort keys: newest first, then by title, so a.pptx comes before b.pptx although it
  // was written later.
  const auto same = fs::file_time_type::clock::now() - std::chrono::hours(1);
  fs::last_write_time(lib / "a.pptx", same);
  fs::last_write_time(lib / "b.pptx", same);
  auto listed = templates();
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_EQ(listed[0].title, "Brand.POTX");
  EXPECT_EQ(listed[0].extension, "potx");
  EXPECT_EQ(listed[1].title, "a.pptx");
  EXPECT_EQ(listed[2].title, "b.pptx");
  EXPECT_EQ(listed[1].size_bytes, 2u);
  EXPECT_EQ(listed[1].id, office_store::template_id(lib / "a.pptx"));
  EXPECT_GT(listed[0].time.updated, listed[1].time.updated);
  // The creation time comes from statx; a file system without one gives 0.
  struct statx stx {};
  ASSERT_EQ(::statx(AT_FDCWD, (lib / "b.pptx").c_str(), 0, STATX_BTIME, &stx), 0);
  // The mask says which fields the file system really filled in, whatever was asked for, so the
  // expected value has to be chosen at run time.
  if (stx.stx_mask & STATX_BTIME) EXPECT_EQ(listed[2].time.created, office_store::system_time_ms(stx.stx_btime.tv_sec, stx.stx_btime.tv_nsec));
  else EXPECT_EQ(listed[2].time.created, 0u);
  EXPECT_EQ(oxv::json::compact(listed[2].to_json_value()).substr(0, 7), "{\"id\":\"");
}

TEST_F(TemplateLibrary, ImportDeduplicatesAndNumbers) {
  const fs::path deck = source("deck.pptx", "One");
  auto first = office_store::import_template_file(deck);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(*first, fs::canonical(office_store::templates_dir()) / "deck.pptx");
  // The same content again gives the existing copy and adds no second one. Importing the library's
  // own file likewise returns that file.
  EXPECT_EQ(*office_store::import_template_file(deck), *first);
  EXPECT_EQ(*office_store::import_template_file(*first), *first);

  // The same name with different content must not replace the first file, so the copy gets the
  // next free number, deck-2.pptx. The comparison below makes sure that the first copy still has
  // its original bytes.
  const fs::path other = home_.root() / "elsewhere" / "deck.pptx";
  write_file(other, oxv::testing::make_pptx({{1, {"Two"}, ""}}));
  auto second = office_store::import_template_file(other);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->filename(), "deck-2.pptx");
  EXPECT_EQ(oxv::testing::read_file(*first), oxv::testing::read_file(deck));

  // Each refusal has its own message: a source that cannot be reached, an existing file with
  // another extension, and an existing .pptx whose name is not valid UTF-8.
  EXPECT_TRUE(office_store::import_template_file(home_.root() / "none.pptx").error().starts_with("模板文件无法访问 "));
  write_file(home_.root() / "x.key", "k");
  EXPECT_EQ(office_store::import_template_file(home_.root() / "x.key").error(), "企业模板只支持 .pptx / .potx 文件");
  write_file(home_.root() / "bad\xff.pptx", "k");
  EXPECT_EQ(office_store::import_template_file(home_.root() / "bad\xff.pptx").error(), "模板文件名无效");
  // No temporary file is left in the library.
  for (const auto& entry : fs::directory_iterator(office_store::templates_dir())) {
    EXPECT_EQ(entry.path().extension(), ".pptx") << entry.path();
  }
}

// Six threads import six different decks that are all called brand.pptx. Looking for a free name
// and then writing to it as two separate steps would let two threads choose the same number, and
// one deck would be lost.
TEST_F(TemplateLibrary, RacingImportsUnderOneNameNeverReplaceAFile) {
  std::vector<fs::path> sources;
  for (int i = 0; i < 6; ++i) {
    const fs::path path = home_.root() / ("s" + std::to_string(i)) / "brand.pptx";
    write_file(path, oxv::testing::make_pptx({{1, {"Variant " + std::to_string(i)}, ""}}));
    sources.push_back(path);
  }
  // The vector has its full size before the threads start, so each thread writes to its own
  // element and nothing is reallocated under it. The index is captured by value because the loop
  // goes on changing it.
  std::vector<fs::path> results(sources.size());
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < sources.size(); ++i) {
    threads.emplace_back([&, i] { results[i] = office_store::import_template_file(sources[i]).value_or(fs::path()); });
  }
  for (auto& t : threads) t.join();
  // Six distinct paths show that no name was given out twice. An import that failed leaves an
  // empty path, and the byte comparison below would catch even a single one.
  std::set<fs::path> distinct(results.begin(), results.end());
  EXPECT_EQ(distinct.size(), sources.size());
  for (std::size_t i = 0; i < sources.size(); ++i) {
    EXPECT_EQ(oxv::testing::read_file(results[i]), oxv::testing::read_file(sources[i])) << results[i];
  }
}

TEST_F(TemplateLibrary, SessionsImportUsePromoteDeleteAndConfigure) {
  const std::string s1 = tpl_new_session(), s2 = tpl_new_session();
  // The blank path in the middle is skipped and not reported as an error, so three arguments give
  // two references. The last template imported becomes the selected one.
  auto imported = office_store::office_template_import(s1, {source("a.pptx", "A").string(), " ",
                                                            source("b.potx", "B").string()});
  ASSERT_TRUE(imported) << imported.error();
  ASSERT_EQ(imported->size(), 2u);
  ASSERT_NE(tpl_selected(*imported), nullptr);
  EXPECT_TRUE(tpl_selected(*imported)->path.ends_with("/b.potx"));
  EXPECT_EQ(office_store::office_template_import("ses_missing", {}).error(), "not_found");

  const auto library = templates();
  ASSERT_EQ(library.size(), 2u);
  // The library is sorted by time, so the position of a.pptx depends on how the files were
  // written; it is found by title instead. The reference points into the vector above, so its path
  // can still be read after the template has been deleted.
  const auto& a = library[0].title == "a.pptx" ? library[0] : library[1];
  // Using a library template gives the second session a reference of its own and selects it. Both
  // sessions now refer to a.pptx, which the deletion at the end relies on.
  auto used = office_store::office_template_use(s2, a.id);
  ASSERT_TRUE(used);
  ASSERT_EQ(used->size(), 1u);
  EXPECT_TRUE((*used)[0].template_selected);
  EXPECT_EQ(office_store::office_template_use(s2, "tpl_0").error(), "模板库记录不存在");

  // Promoting a template outside the library replaces its reference by one for the library copy;
  // one already in the library keeps its id.
  const fs::path outside = source("outside.pptx", "Outside");
  auto attached = office_store::office_reference_attach_with_purpose(s2, {outside.string()}, std::string("template"));
  ASSERT_TRUE(attached);
  std::string outside_id;
  for (const auto& e : *attached) {
    // References store the canonical path, so the source path has to be made canonical as well
    // before the two are compared.
    if (e.path == fs::canonical(outside).string()) outside_id = e.id;
  }
  auto promoted = office_store::office_template_promote(s2, outside_id);
  ASSERT_TRUE(promoted) << promoted.error();
  // The count stays at two, the reference to a.pptx and the one being promoted, because promotion
  // replaces an entry and does not add a third.
  EXPECT_EQ(promoted->size(), 2u);
  for (const auto& e : *promoted) EXPECT_NE(e.id, outside_id);
  EXPECT_TRUE(tpl_selected(*promoted)->path.ends_with("templates/outside.pptx"));
  // This is the id of the reference within the session, not the library id passed to
  // office_template_use. Promoting it moves the selection back from outside.pptx.
  const std::string in_library = (*used)[0].id;
  auto kept = office_store::office_template_promote(s2, in_library);
  ASSERT_TRUE(kept);
  EXPECT_EQ(tpl_selected(*kept)->id, in_library);

  // Configure: options and report stored, then removed again; the entry stays selected.
  auto configured = office_store::office_template_configure(s2, in_library, oxv::Json{{"mode", "brand"}},
                                                            oxv::Json{{"selection", {{"cover", "Title"}}}});
  ASSERT_TRUE(configured);
  EXPECT_EQ(tpl_selected(*configured)->template_options, (oxv::Json{{"mode", "brand"}}));
  // The selection part of the stored report appears in the session's reference context as one line
  // of compact JSON.
  EXPECT_NE(office_store::office_reference_context(s2)->find("   probed_selection: {\"cover\":\"Title\"}\n"),
            std::string::npos);
  configured = office_store::office_template_configure(s2, in_library, std::nullopt, std::nullopt);
  ASSERT_TRUE(configured);
  EXPECT_FALSE(tpl_selected(*configured)->template_options.has_value());
  EXPECT_FALSE(tpl_selected(*configured)->template_probe.has_value());
  EXPECT_EQ(office_store::office_template_configure(s2, "ref_nope", std::nullopt, std::nullopt).error(),
            "只能选择当前会话中的 PPT 模板");

  // Deleting a library template removes it from every session that refers to it and touches them.
  const uint64_t s1_before = office_store::office_session_get(s1)->time.updated;
  std::this_thread::sleep_for(std::chrono::milliseconds(3));
  // The result is the library that remains: a.pptx, b.potx and the promoted outside.pptx were in
  // it, so two are left.
  auto after = office_store::office_template_delete(a.id);
  ASSERT_TRUE(after) << after.error();
  EXPECT_EQ(after->size(), 2u);
  EXPECT_FALSE(fs::exists(a.path));
  for (const auto& session : {s1, s2}) {
    const auto remaining = office_store::office_references(session);
    ASSERT_TRUE(remaining);
    for (const auto& e : *remaining) EXPECT_NE(e.path, a.path);
  }
  // The first session had imported a.pptx and b.potx and keeps the latter.
  EXPECT_EQ(office_store::office_references(s1)->size(), 1u);
  EXPECT_GT(office_store::office_session_get(s1)->time.updated, s1_before);
  EXPECT_EQ(office_store::office_template_delete(a.id).error(), "模板库记录不存在");
}

}  // namespace
