// Session references on real files and folders: kinds and ranks, attaching (one entry per path, the
// template check, re-attach as template), the folder scan's bounds and summaries, delete with unsafe
// ids, promotion, selection and the prompt section's choice of the selected template.
#include "office_store/reference.h"

#include <gtest/gtest.h>

#include <filesystem>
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

// Returns an empty id when the session cannot be created. The failure is recorded here, and the
// calls that use the id then fail in their own way.
std::string ref_new_session() {
  auto session = office_store::office_session_create_for_agent(std::nullopt, std::nullopt, "agent", false, false,
                                                               "com.oxvantis.agent.general");
  EXPECT_TRUE(session) << (session ? "" : session.error());
  return session ? session->id : std::string();
}

// Tests compare this value before and after a call to see whether the call touched the session.
// Equal values prove something only if ref_tick ran in between.
uint64_t ref_session_updated(const std::string& id) { return office_store::office_session_get(id)->time.updated; }

// Makes the next clock reading differ from the last.
void ref_tick() { std::this_thread::sleep_for(std::chrono::milliseconds(3)); }

TEST(ReferenceKinds, ByExtensionAndRank) {
  // Ranks run from slides 0 through word 1, sheet 2, pdf 3, text 4 and image 5 to folder and other
  // 6. A lower rank is the better sample: the folder scan below puts a deck ahead of pictures.
  struct Case {
    const char* path;
    bool folder;
    const char* kind;
    int rank;
  } cases[] = {
      {"/a/b", true, "folder", 6},   {"x.PNG", false, "image", 5}, {"x.heic", false, "image", 5},
      {"x.tsx", false, "text", 4},   {"x.sh", false, "text", 4},   {"x.pdf", false, "pdf", 3},
      {"x.wps", false, "word", 1},   {"x.ODS", false, "sheet", 2}, {"x.potx", false, "slides", 0},
      {"x.dps", false, "slides", 0}, {"x", false, "other", 6},     {".bashrc", false, "other", 6},
      {"x.zip", false, "other", 6},  {"x.", false, "other", 6},
  };
  // The extension is matched without regard to case. In std::filesystem terms ".bashrc" has no
  // extension and that of "x." is a lone dot, so both end up as "other".
  for (const auto& c : cases) {
    const std::string kind = office_store::reference_kind(c.path, c.folder);
    EXPECT_EQ(kind, c.kind) << c.path;
    EXPECT_EQ(office_store::reference_sample_rank(kind), c.rank) << c.path;
  }
  // The byte 0xff is not valid UTF-8. Such a name must still get a kind and must not make the
  // conversion fail.
  EXPECT_EQ(office_store::reference_kind(fs::path("x.\xff"), false), "other");
  // The purpose is trimmed and lower-cased, and an empty one means "reference". Other words are
  // refused.
  EXPECT_EQ(*office_store::normalize_reference_purpose(" Template "), "template");
  EXPECT_EQ(*office_store::normalize_reference_purpose(""), "reference");
  EXPECT_EQ(office_store::normalize_reference_purpose("x").error(), "参考资料 purpose 只支持 reference 或 template");
}

// gtest builds a new fixture object for each test, so each one starts with its own home and a
// session without references.
class References : public ::testing::Test {
 protected:
  fs::path file(const std::string& relative, const std::string& bytes = "text") {
    const fs::path path = home_.root() / "material" / relative;
    write_file(path, bytes);
    return path;
  }
  // Returns the session's whole list, not just what this call added. On failure the list is empty,
  // so a size check in the test stops it before an element is read.
  std::vector<ReferenceEntry> attach(const std::vector<std::string>& paths, std::optional<std::string> purpose = {}) {
    auto entries = office_store::office_reference_attach_with_purpose(session_, paths, std::move(purpose));
    EXPECT_TRUE(entries) << (entries ? "" : entries.error());
    return entries ? *entries : std::vector<ReferenceEntry>{};
  }
  // The counterpart of attach for calls that must be refused. If the call succeeds after all, the
  // failure is recorded and the empty string will not match the expected message.
  std::string attach_error(const std::vector<std::string>& paths, std::optional<std::string> purpose = {}) {
    auto entries = office_store::office_reference_attach_with_purpose(session_, paths, std::move(purpose));
    EXPECT_FALSE(entries);
    return entries ? std::string() : entries.error();
  }
  // Entries hold canonical paths, so the comparison needs one too: where the temp folder is
  // reached through a link, the plain path would not match. The search is needed because attach
  // also returns the folders attached earlier.
  ReferenceEntry folder(const std::string& name) {
    const auto entries = attach({(home_.root() / "material" / name).string()});
    for (const auto& entry : entries) {
      if (entry.path == fs::canonical(home_.root() / "material" / name).string()) return entry;
    }
    ADD_FAILURE() << "no entry for " << name;
    return {};
  }

  // Must stay above session_. Members are initialised in the order of their declaration, and
  // creating the session needs the home in place.
  TempHome home_;
  std::string session_ = ref_new_session();
};

TEST_F(References, AttachOnceAndReattachAsTemplate) {
  const fs::path deck = file("deck.PPTX", oxv::testing::make_pptx({{1, {"Hello"}, ""}}));
  const fs::path notes = file("notes.md", "# Title\n\nbody\n");
  const uint64_t created = ref_session_updated(session_);
  ref_tick();
  // Four strings give two entries: the blank one is skipped, the padded path is trimmed, and the
  // second deck path finds the entry of the first.
  auto entries = attach({deck.string(), "  ", "  " + notes.string() + "\n", deck.string()});
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_GT(ref_session_updated(session_), created);
  // The order of the two entries is not relied on, so the deck is picked by its kind.
  const ReferenceEntry slides = entries[0].kind == "slides" ? entries[0] : entries[1];
  EXPECT_EQ(slides.purpose, "reference");
  EXPECT_EQ(slides.title, "deck.PPTX");
  EXPECT_EQ(slides.text_samples, std::vector<std::string>{"P1: Hello"});
  EXPECT_EQ(slides.size_bytes, fs::file_size(deck));
  const auto stored = oxv::testing::read_file(office_store::reference_dir(session_) / (slides.id + ".json"));
  EXPECT_EQ(stored.find("\"excerpt\""), stored.find("\"excerpt\": \"Hello\"")) << stored;

  // Again as a template: the same entry, now a template, same id; the upper-case PPTX passes.
  entries = attach({deck.string()}, "TEMPLATE");
  ASSERT_EQ(entries.size(), 2u);
  const ReferenceEntry again = entries[0].id == slides.id ? entries[0] : entries[1];
  EXPECT_EQ(again.id, slides.id);
  EXPECT_EQ(again.purpose, "template");
  // Becoming a template does not select the entry. Selection is a step of its own, or comes with
  // promotion.
  EXPECT_FALSE(again.template_selected);

  // An empty list or only blanks touches nothing.
  const uint64_t before = ref_session_updated(session_);
  ref_tick();
  EXPECT_EQ(attach({}).size(), 2u);
  EXPECT_EQ(attach({" "}).size(), 2u);
  EXPECT_EQ(ref_session_updated(session_), before);
}

TEST_F(References, AttachRefusals) {
  const fs::path notes = file("notes.txt");
  EXPECT_EQ(attach_error({notes.string()}, "x"), "参考资料 purpose 只支持 reference 或 template");
  // Attaching nothing returns the current list, which shows that the refused call above stored no
  // entry.
  EXPECT_TRUE(attach({}).empty());
  EXPECT_TRUE(attach_error({(home_.root() / "missing.txt").string()}).starts_with("参考资料无法访问 "));
  // A folder and a file of the wrong type are refused with different messages, and the old .ppt
  // format counts as a wrong type.
  EXPECT_EQ(attach_error({(home_.root() / "material").string()}, "template"), "企业模板必须是 .pptx / .potx 文件");
  EXPECT_EQ(attach_error({file("old.ppt").string()}, "template"), "企业模板只支持 .pptx / .potx 文件");
  // An earlier path of the same call stays attached.
  EXPECT_FALSE(office_store::office_reference_attach(session_, {notes.string(), "/no/such/file"}));
  // The valid path comes first and its entry remains although the call fails, so attaching is not
  // all or nothing. The count of 1 also shows that the refused templates left no entry.
  EXPECT_EQ(office_store::office_references(session_)->size(), 1u);
  EXPECT_EQ(office_store::office_reference_attach("ses_missing", {notes.string()}).error(), "not_found");
}

TEST_F(References, FolderScans) {
  // The scan stops at 48 files, so f48 to f59 are not counted. The two-digit names make name order
  // equal to number order, which lets the test name the four files that give text samples.
  for (int i = 0; i < 60; ++i) file(fmt::format("sixty/f{:02}.txt", i), fmt::format("line {}", i));
  auto sixty = folder("sixty");
  EXPECT_EQ(sixty.summary, "文件夹，已扫描前 48 个文件（文本 48），可按绝对路径只读参考");
  EXPECT_EQ(sixty.sample_paths.size(), 8u);
  EXPECT_EQ(sixty.text_samples, (std::vector<std::string>{"f00.txt: line 0", "f01.txt: line 1", "f02.txt: line 2",
                                                          "f03.txt: line 3"}));
  EXPECT_EQ(sixty.size_bytes, 0u);
  EXPECT_EQ(sixty.kind, "folder");

  // Exactly 48 files fill the bound without passing it. The summary must give a total here and not
  // say that just the first 48 were scanned.
  for (int i = 0; i < 48; ++i) file(fmt::format("exact/f{:02}.txt", i));
  EXPECT_EQ(folder("exact").summary, "文件夹，共 48 个文件（文本 48），可按绝对路径只读参考");

  // Ten pictures, a deck and a workbook in a subfolder make 12 files. The picture list stops at 8
  // while the summary counts all 10. Text samples follow the rank, slides before sheet, and name
  // the file without its subfolder.
  for (int i = 0; i < 10; ++i) file(fmt::format("pics/p{}.png", i), "png");
  file("pics/deck.pptx", oxv::testing::make_pptx({{1, {"Deck title"}, ""}}));
  file("pics/sub/data.xlsx", oxv::testing::make_xlsx({{"S", {"<c r=\"A1\"><v>1</v></c>"}}}, {}));
  auto pics = folder("pics");
  EXPECT_EQ(pics.summary, "文件夹，共 12 个文件（图片 10、表格 1、演示 1），可直接用绝对路径做配图和只读参考");
  EXPECT_EQ(pics.image_paths.size(), 8u);
  ASSERT_FALSE(pics.sample_paths.empty());
  EXPECT_TRUE(pics.sample_paths[0].ends_with("deck.pptx"));
  EXPECT_EQ(pics.text_samples, (std::vector<std::string>{"deck.pptx: P1: Deck title", "data.xlsx: 工作表 S: A1=1"}));

  fs::create_directories(home_.root() / "material" / "empty");
  EXPECT_EQ(folder("empty").summary, "空文件夹，可按绝对路径只读检索");
  fs::create_directories(home_.root() / "material" / "hollow" / "a");
  fs::create_directories(home_.root() / "material" / "hollow" / "b");
  // Two subfolders without a single file are not an empty folder: the summary then counts the
  // first level, and the sample paths list those two folders.
  auto hollow = folder("hollow");
  EXPECT_EQ(hollow.summary, "文件夹，首层 2 项，可按绝对路径只读检索");
  EXPECT_EQ(hollow.sample_paths.size(), 2u);

  // A link loop is walked once: the file inside is counted once.
  file("loop/inner/one.txt", "one");
  // The link leads from loop/inner/back to loop again. A walk that followed it without remembering
  // visited folders would meet one.txt again under inner/back/inner, and the count would exceed 1.
  fs::create_directory_symlink(home_.root() / "material" / "loop", home_.root() / "material" / "loop" / "inner" / "back");
  EXPECT_EQ(folder("loop").summary, "文件夹，共 1 个文件（文本 1），可按绝对路径只读参考");
}

TEST_F(References, DeletePromoteAndSelect) {
  const fs::path a = file("a.pptx", oxv::testing::make_pptx({{1, {"A"}, ""}}));
  const fs::path b = file("b.potx", oxv::testing::make_pptx({{1, {"B"}, ""}}));
  const fs::path notes = file("n.txt");
  attach({a.string(), b.string()}, "template");
  auto entries = attach({notes.string()});
  ASSERT_EQ(entries.size(), 3u);
  // The list runs from newest to oldest: the notes were attached last, and b came after a in the
  // first call.
  const std::string note_id = entries[0].id, b_id = entries[1].id, a_id = entries[2].id;

  // Two templates, none selected: the newer one (greater id) is marked and listed first.
  std::string section = *office_store::office_reference_context(session_);
  // Name, path, purpose and mark are searched as one run of text, so the mark has to belong to
  // b.potx and not to the other template.
  EXPECT_NE(section.find("2. [slides/template] b.potx\n   path: " + fs::canonical(b).string() +
                         "\n   purpose: presentation_template\n   selected: true"),
            std::string::npos)
      << section;

  EXPECT_EQ(office_store::select_session_template(session_, note_id).error(), "只能选择当前会话中的 PPT 模板");
  auto selected = office_store::select_session_template(session_, a_id);
  ASSERT_TRUE(selected);
  // Selection is exclusive: the chosen entry carries the mark and the other two do not.
  for (const auto& e : *selected) EXPECT_EQ(e.template_selected, e.id == a_id) << e.id;
  EXPECT_EQ(office_store::office_reference_get(session_, "ref_nope").error(), "模板记录不存在");
  EXPECT_EQ(office_store::office_reference_promote_template(session_, note_id).error(), "企业模板只支持 .pptx / .potx 文件");
  // b is a template already. Promoting it also selects it and takes the mark from a.
  auto promoted = office_store::office_reference_promote_template(session_, b_id);
  ASSERT_TRUE(promoted);
  for (const auto& e : *promoted) EXPECT_EQ(e.template_selected, e.id == b_id) << e.id;

  // Unsafe ids name no reference: nothing is removed and the list comes back.
  const fs::path info = office_store::session_info_path(session_);
  const uint64_t before = ref_session_updated(session_);
  ref_tick();
  // The first id is shaped to lead out of the reference folder to the session's own info record.
  // The check on info below shows that the record is still there, and the unchanged time shows
  // that these calls did not touch the session.
  for (const std::string& bad : {"../../session/info/" + session_, std::string("a/b"), std::string(""), std::string("ref_missing")}) {
    auto listed = office_store::office_reference_delete(session_, bad);
    ASSERT_TRUE(listed) << bad;
    EXPECT_EQ(listed->size(), 3u) << bad;
  }
  EXPECT_TRUE(fs::exists(info));
  EXPECT_EQ(ref_session_updated(session_), before);
  auto deleted = office_store::office_reference_delete(session_, note_id);
  ASSERT_TRUE(deleted);
  EXPECT_EQ(deleted->size(), 2u);
  EXPECT_GT(ref_session_updated(session_), before);
  // Deleting a reference removes the entry and leaves the user's file alone.
  EXPECT_TRUE(fs::exists(notes));
}

TEST_F(References, ConcurrentAttachesOfOnePathMakeOneEntry) {
  const fs::path doc = file("shared.docx", oxv::testing::make_docx({{"Shared", ""}}));
  std::vector<std::thread> threads;
  for (int i = 0; i < 6; ++i) {
    // The results are dropped because the count afterwards decides. Looking for an existing entry
    // and writing a new one must be a single step: otherwise two threads could both find none and
    // store the path twice.
    threads.emplace_back([&] { (void)office_store::office_reference_attach(session_, {doc.string()}); });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(office_store::office_references(session_)->size(), 1u);
}

}  // namespace
