// Reference material and the template library through `oxvantis --headless`: a folder of documents
// LibreOffice wrote, attached whole and file by file; templates promoted, listed, used in a second
// session and deleted from both; pasted attachments; the clipboard's files under a virtual X display.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "common/crypto.h"
#include "common/process.h"
#include "common/settings.h"
#include "pptx-core/pptx_gen/pptx_test_office.h"
#include "support/headless.h"
#include "support/office_docs.h"
#include "support/test_files.h"

namespace {

namespace fs = std::filesystem;
using oxv::Json;
using oxv::testing::HeadlessApp;

// The session gets no workspace. If the answer has no id, the result is an empty string.
std::string rce_session(HeadlessApp& app) {
  return app.ok("office_session_create", {{"mode", "agent"}}).value("id", "");
}

// Returns a pointer into `list`, so it is valid only until that list is reassigned or destroyed,
// and a temporary must not be passed. `fs::canonical` throws if `path` does not exist; a path that
// exists but is not attached gives null.
const Json* rce_entry(const Json& list, const fs::path& path) {
  for (const auto& entry : list) {
    if (entry.value("path", "") == fs::canonical(path).string()) return &entry;
  }
  return nullptr;
}

// A one-page presentation in a single XML file, with a title box and a speaker note. Both texts
// must survive the conversion to pptx, as the sample "P1: Roadmap title | 备注: Speaker hint" shows.
constexpr const char* kRceDeck = R"J(<?xml version="1.0" encoding="UTF-8"?>
<office:document xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0" xmlns:style="urn:oasis:names:tc:opendocument:xmlns:style:1.0" xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0" xmlns:draw="urn:oasis:names:tc:opendocument:xmlns:drawing:1.0" xmlns:fo="urn:oasis:names:tc:opendocument:xmlns:xsl-fo-compatible:1.0" xmlns:svg="urn:oasis:names:tc:opendocument:xmlns:svg-compatible:1.0" xmlns:presentation="urn:oasis:names:tc:opendocument:xmlns:presentation:1.0" office:version="1.3" office:mimetype="application/vnd.oasis.opendocument.presentation">
 <office:automatic-styles><style:page-layout style:name="PM1"><style:page-layout-properties fo:page-width="28cm" fo:page-height="15.75cm"/></style:page-layout></office:automatic-styles>
 <office:master-styles><style:master-page style:name="Default" style:page-layout-name="PM1"/></office:master-styles>
 <office:body><office:presentation>
  <draw:page draw:name="page1" draw:master-page-name="Default">
   <draw:frame svg:x="2cm" svg:y="1cm" svg:width="24cm" svg:height="3cm"><draw:text-box><text:p>Roadmap title</text:p></draw:text-box></draw:frame>
   <presentation:notes><draw:frame presentation:style-name="Default-notes" presentation:class="notes" svg:x="2cm" svg:y="14cm" svg:width="17cm" svg:height="10cm"><draw:text-box><text:p>Speaker hint</text:p></draw:text-box></draw:frame></presentation:notes>
  </draw:page>
 </office:presentation></office:body>
</office:document>
)J";

// The sources go through LibreOffice into docx, xlsx, pptx and pdf, so the extractors work on real
// office output rather than on hand-made packages.
TEST(LibreOffice, FolderAndFilesOfOfficeDocuments) {
  HeadlessApp app;
  pptx_test::LibreOfficeRunner office(app.home());
  if (!office.available()) return;
  // Unlike the check above, this one fails the test by itself: the PDF text checked below depends
  // on the tool.
  if (!oxv::process::find_in_path("pdftotext")) FAIL() << "pdftotext is missing: apt-get install poppler-utils";
  // Sources stay out of `folder`, because the folder is attached whole and its summary must count
  // exactly the four converted files.
  const fs::path src = app.home().root() / "src";
  const fs::path folder = app.home().root() / "folder";
  fs::create_directories(folder);
  oxv::testing::write_file(src / "report.html",
                           "<html><body><h1>Quarter summary</h1><p>Revenue rose in every region.</p></body></html>");
  oxv::testing::write_file(src / "figures.csv", "Region,Sales\nNorth,120\n");
  oxv::testing::write_file(src / "roadmap.fodp", kRceDeck);
  // The part after the colon names LibreOffice's export filter; the part before it is the
  // extension.
  const fs::path docx = office.convert(src / "report.html", "docx:MS Word 2007 XML", folder);
  const fs::path xlsx = office.convert(src / "figures.csv", "xlsx", folder);
  const fs::path pptx = office.convert(src / "roadmap.fodp", "pptx", folder);
  const fs::path pdf = office.convert(src / "report.html", "pdf", folder);
  for (const auto& made : {docx, xlsx, pptx, pdf}) ASSERT_TRUE(fs::exists(made)) << made;

  const std::string session = rce_session(app);
  Json list = app.ok("office_reference_attach", {{"sessionId", session}, {"paths", {folder.string()}}});
  ASSERT_EQ(list.size(), 1u) << list;
  EXPECT_EQ(list[0]["kind"], "folder");
  EXPECT_EQ(list[0]["summary"], "文件夹，共 4 个文件（表格 1、演示 1、文档 1、PDF 1），可按绝对路径只读参考");
  ASSERT_EQ(list[0]["sample_paths"].size(), 4u);
  // The deck comes first although `figures.xlsx` precedes it by name and two other files were
  // converted before it.
  EXPECT_EQ(list[0]["sample_paths"][0], fs::canonical(pptx).string());
  EXPECT_EQ(list[0]["text_samples"].size(), 4u) << list[0];
  EXPECT_EQ(list[0]["text_samples"][0], "roadmap.pptx: P1: Roadmap title | 备注: Speaker hint") << list[0];

  list = app.ok("office_reference_attach",
                {{"sessionId", session}, {"paths", {docx.string(), xlsx.string(), pptx.string(), pdf.string()}}});
  // The answer holds all references of the session: the folder from before plus four files. Files
  // inside an attached folder still get entries of their own.
  ASSERT_EQ(list.size(), 5u);
  const Json* word = rce_entry(list, docx);
  ASSERT_NE(word, nullptr);
  // Only the start is compared, because the text goes on with the file's size, which depends on
  // what LibreOffice wrote.
  EXPECT_TRUE((*word)["summary"].get<std::string>().starts_with("文档资料，提取到 2 段正文，大小 ")) << *word;
  EXPECT_EQ((*word)["text_samples"], (Json{"## Quarter summary", "正文: Revenue rose in every region."}));
  const Json* sheet = rce_entry(list, xlsx);
  ASSERT_NE(sheet, nullptr);
  EXPECT_TRUE((*sheet)["summary"].get<std::string>().starts_with("表格资料，1 个工作表，已提取工作表名和单元格样本"));
  // The sheet takes its name from the CSV file, and the cells are listed row by row.
  EXPECT_EQ((*sheet)["text_samples"], (Json{"工作表 figures: A1=Region / B1=Sales / A2=North / B2=120"})) << *sheet;
  const Json* slides = rce_entry(list, pptx);
  ASSERT_NE(slides, nullptr);
  EXPECT_TRUE((*slides)["summary"].get<std::string>().starts_with("演示资料，共 1 页，1 页含备注，已提取页标题和要点"));
  const Json* text = rce_entry(list, pdf);
  ASSERT_NE(text, nullptr);
  EXPECT_TRUE((*text)["summary"].get<std::string>().starts_with("PDF 文档，已提取正文摘要，大小 ")) << *text;
  EXPECT_NE((*text)["excerpt"].get<std::string>().find("Revenue rose in every region."), std::string::npos) << *text;

  // The deck again as a template: the same entry, same id.
  const std::string deck_id = (*slides)["id"];
  // This assignment invalidates the entry pointers taken above, which is why the deck's id was
  // copied first. The purpose is accepted despite its leading space and capital letter and is
  // stored as "template".
  list = app.ok("office_reference_attach", {{"sessionId", session}, {"paths", {pptx.string()}}, {"purpose", " Template"}});
  ASSERT_EQ(list.size(), 5u);
  EXPECT_EQ((*rce_entry(list, pptx))["id"], deck_id);
  EXPECT_EQ((*rce_entry(list, pptx))["purpose"], "template");
}

// Follows one template from a session's reference into the library, on to a second session, and
// through a deletion that must reach both.
TEST(ReferenceCommandsEndToEnd, TemplatesAcrossSessions) {
  HeadlessApp app;
  const fs::path deck = app.home().root() / "in" / "brand.pptx";
  oxv::testing::write_file(deck, oxv::testing::make_pptx({{1, {"Brand"}, ""}}));
  const std::string s1 = rce_session(app), s2 = rce_session(app);
  EXPECT_EQ(app.ok("office_templates"), Json::array());

  Json list = app.ok("office_reference_attach", {{"sessionId", s1}, {"paths", {deck.string()}}});
  const std::string ref_id = list[0]["id"];
  list = app.ok("office_template_promote", {{"sessionId", s1}, {"referenceId", ref_id}});
  ASSERT_EQ(list.size(), 1u);
  // Promotion replaces the session's entry instead of adding one: the list still has one element,
  // but with a new id and with the library copy as its path.
  EXPECT_NE(list[0]["id"], ref_id);
  EXPECT_EQ(list[0]["template_selected"], true);
  const fs::path library_copy = app.home().app_home() / "office" / "templates" / "brand.pptx";
  EXPECT_EQ(list[0]["path"], fs::canonical(library_copy).string());

  Json templates = app.ok("office_templates");
  ASSERT_EQ(templates.size(), 1u);
  // The id depends on the file name alone: SipHash-1-3 over "brand.pptx" and one 0xff byte,
  // printed as hex without leading zeros. Neither the content nor the folder takes part.
  EXPECT_EQ(templates[0]["id"], "tpl_" + [] {
    return fmt::format("{:x}", oxv::crypto::siphash13(std::string("brand.pptx") + '\xff'));
  }());
  EXPECT_EQ(templates[0]["extension"], "pptx");
  const std::string tpl = templates[0]["id"];

  list = app.ok("office_template_use", {{"sessionId", s2}, {"templateId", tpl}});
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["purpose"], "template");
  EXPECT_EQ(app.err("office_template_use", {{"sessionId", s2}, {"templateId", "tpl_0"}}), "模板库记录不存在");
  // The analysis loads the template as deck generation would: this one is no real presentation.
  EXPECT_EQ(app.err("office_template_probe", {{"sessionId", s2}, {"referenceId", list[0]["id"]}, {"options", nullptr}}),
            "template has no sldSz");

  // Deleting the template also drops the references to it, in the session that promoted it and in
  // the one that used it. The user's own deck stays, since the library held a copy.
  EXPECT_EQ(app.ok("office_template_delete", {{"templateId", tpl}}), Json::array());
  EXPECT_EQ(app.ok("office_references", {{"sessionId", s1}}), Json::array());
  EXPECT_EQ(app.ok("office_references", {{"sessionId", s2}}), Json::array());
  EXPECT_TRUE(fs::exists(deck));

  // Bad input: an unknown purpose attaches nothing; an unsafe reference id removes nothing.
  EXPECT_EQ(app.err("office_reference_attach", {{"sessionId", s1}, {"paths", {deck.string()}}, {"purpose", "x"}}),
            "参考资料 purpose 只支持 reference 或 template");
  EXPECT_EQ(app.ok("office_references", {{"sessionId", s1}}), Json::array());
  // The id is a relative path ending in the session's own id. The call answers with the unchanged,
  // empty list rather than an error, so the next check reads the session back to see that it still
  // exists.
  EXPECT_EQ(app.ok("office_reference_delete", {{"sessionId", s1}, {"referenceId", "../../session/info/" + s1}}),
            Json::array());
  EXPECT_EQ(app.ok("office_session_get", {{"sessionId", s1}})["id"], s1);
  EXPECT_EQ(app.err("office_template_import", {{"sessionId", s1}}),
            "invalid args `paths` for command `office_template_import`: command office_template_import missing "
            "required key paths");
}

// Name and bytes together decide whether a paste is new: repeating both leaves the list as it was,
// while the same name with other bytes adds a second entry.
TEST(ReferenceCommandsEndToEnd, PastedAttachments) {
  HeadlessApp app;
  const std::string session = rce_session(app);
  // Only the first eight bytes, the PNG signature, are real; the rest is plain text, so the import
  // must not depend on a decodable image. The hex escape ends before "P" because that is no hex
  // digit.
  const std::string png = "\x89PNG\r\n\x1a\nimage bytes";
  const Json args = {{"sessionId", session}, {"name", "paste.png"}, {"contentBase64", oxv::crypto::base64_encode(png)}};
  Json first = app.ok("conversation_file_import", args);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0]["kind"], "image");
  EXPECT_EQ(app.ok("conversation_file_import", args), first);
  Json other = args;
  // One extra byte is enough to make the content different.
  other["contentBase64"] = oxv::crypto::base64_encode(png + "2");
  EXPECT_EQ(app.ok("conversation_file_import", other).size(), 2u);
  Json bad = args;
  bad["name"] = "a:b.png";
  EXPECT_EQ(app.err("conversation_file_import", bad), "附件文件名无效");
  bad = args;
  // "@" is not in the base64 alphabet, so decoding fails while the name is still valid.
  bad["contentBase64"] = "@@@@";
  EXPECT_EQ(app.err("conversation_file_import", bad), "附件内容编码无效");
  EXPECT_EQ(app.err("conversation_file_import", {{"sessionId", session}, {"name", "x"}}),
            "invalid args `contentBase64` for command `conversation_file_import`: command conversation_file_import "
            "missing required key contentBase64");
}

// A virtual X display with xclip holding a "text/uri-list" on its clipboard.
class RceXDisplay {
 public:
  // Returns false only after recording a failure, so a caller can simply stop. On success the
  // server is running and `display_` is set, which `offer` needs.
  bool start() {
    auto xvfb = oxv::process::find_in_path("Xvfb");
    auto xclip = oxv::process::find_in_path("xclip");
    if (!xvfb || !xclip) {
      ADD_FAILURE() << "Xvfb or xclip is missing: apt-get install xvfb xclip";
      return false;
    }
    xclip_ = xclip->string();
    // Xvfb's warnings go nowhere: an unread pipe would fill and stall the server.
    oxv::process::SpawnOptions options;
    options.stderr_mode = oxv::process::Stdio::null;
    // With `-displayfd 1` the server picks a free display and prints its number to stdout once it
    // is ready. No fixed number can clash with another server, and reading it doubles as the wait
    // for startup.
    auto server =
        oxv::process::spawn({xvfb->string(), "-displayfd", "1", "-nolisten", "tcp", "-screen", "0", "64x64x16"}, options);
    if (!server) {
      ADD_FAILURE() << server.error();
      return false;
    }
    server_.emplace(std::move(*server));
    std::string number;
    char c = 0;
    // Read byte by byte up to the newline, because the server keeps running and end of file would
    // not come. "99\n" gives the display ":99"; a server that exits early ends the loop with an
    // empty number.
    while (true) {
      auto n = server_->read_stdout(std::span<char>(&c, 1));
      if (!n || *n == 0 || c == '\n') break;
      number += c;
    }
    if (number.empty()) {
      ADD_FAILURE() << "Xvfb gave no display number";
      return false;
    }
    display_ = ":" + number;
    return true;
  }

  // Returns once the clipboard gives back exactly `uri_list`, or records a failure. Since ASSERT
  // only leaves this method, the caller goes on after a failure here.
  void offer(const std::string& uri_list) {
    oxv::process::SpawnOptions options;
    options.stdin_mode = oxv::process::Stdio::piped;
    options.stdout_mode = oxv::process::Stdio::null;
    options.stderr_mode = oxv::process::Stdio::null;
    auto env = oxv::settings::user_environment();
    env.push_back("DISPLAY=" + display_);
    options.environment = env;
    // The earlier owner is let go first, so the new xclip does not compete with it for the
    // selection.
    owner_.reset();
    // `-quiet` keeps xclip in the foreground, so the child held in `owner_` is the process that
    // serves the selection.
    auto owner = oxv::process::spawn({xclip_, "-quiet", "-selection", "clipboard", "-target", "text/uri-list", "-in"},
                                     options);
    ASSERT_TRUE(owner) << owner.error();
    ASSERT_TRUE(owner->write_stdin(uri_list));
    // xclip reads its input to the end, so it would not take the selection while this pipe stayed
    // open.
    owner->close_stdin();
    owner_.emplace(std::move(*owner));
    // xclip owns the selection only once it has read its input: wait until the clipboard gives it back
    // (on a loaded machine that has taken longer than 20 seconds).
    oxv::process::RunOptions read;
    read.environment = env;
    // Limits a single read, so one that hangs costs five seconds of the sixty and not all of them.
    read.timeout = std::chrono::seconds(5);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      auto out = oxv::process::run({xclip_, "-selection", "clipboard", "-out", "-target", "text/uri-list"}, read);
      // The whole text is compared, so a list left from an earlier offer does not count as this
      // one.
      if (out && out->success() && out->out == uri_list) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ADD_FAILURE() << "xclip never offered the list";
  }

  const std::string& display() const { return display_; }

 private:
  std::string xclip_;
  std::string display_;
  std::optional<oxv::process::Child> server_;
  // Declared after `server_` and therefore destroyed before it, while the display still exists.
  std::optional<oxv::process::Child> owner_;
};

TEST(ReferenceCommandsEndToEnd, ClipboardFilesUnderAVirtualDisplay) {
  // Declared before the app, so the display outlives it.
  RceXDisplay x;
  if (!x.start()) return;
  oxv::testing::HeadlessAppOptions options;
  // The display has to be running by now, since its number is part of the app's environment. The
  // empty Wayland variable keeps a desktop session on the machine from being used instead.
  options.env = {"DISPLAY=" + x.display(), "WAYLAND_DISPLAY="};
  HeadlessApp app(options);

  EXPECT_EQ(app.ok("conversation_clipboard_files"), Json::array());
  // Covers three cases: "%20" becomes a space, the web address is left out, and the bytes E4 B8 AD
  // decode as UTF-8 to "中". The test creates neither file, so paths are returned without having to
  // exist.
  x.offer("file:///tmp/one%20file.png\r\nhttps://example.test/page\r\nfile:///tmp/%E4%B8%AD.txt\r\n");
  EXPECT_EQ(app.ok("conversation_clipboard_files"), (Json{"/tmp/one file.png", "/tmp/中.txt"}));

  std::string many;
  // Entries 0 to 64 make 65, one over the limit. The whole paste is refused instead of being cut
  // to the first 64.
  for (int i = 0; i < 65; ++i) many += "file:///tmp/f" + std::to_string(i) + "\r\n";
  x.offer(many);
  EXPECT_EQ(app.err("conversation_clipboard_files"), "一次最多粘贴 64 个文件");
}

}  // namespace
