// A deck LibreOffice writes from a flat-XML presentation (title and body placeholders, a two-run
// paragraph, a slide-number field, a table, a group and notes pages), imported for native edits and
// patched: the archive passes unzip and Python's zipfile, untouched entries keep their stored bytes,
// LibreOffice shows the new texts and notes, and the user's own file is never touched.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "../pptx_test_office.h"
#include "pptx_gen/native_edit/project.h"
#include "pptx_gen/native_edit/transaction.h"
#include "support/temp_home.h"

namespace {

namespace stdfs = std::filesystem;
using oxv::Json;

// Page 1 carries the text cases and page 2 the table and the group. The spans of the "Runs" box
// share a font size but differ in weight, which keeps the paragraph in two runs after conversion.
// The notes of page 1 have a page-number frame and those of page 2 have none, which the
// placeholder count in the test relies on. The texts are distinct because objects are looked up by
// their words.
constexpr const char* kNativeOfficeFlatXml = R"FODP(<?xml version="1.0" encoding="UTF-8"?>
<office:document xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0" xmlns:style="urn:oasis:names:tc:opendocument:xmlns:style:1.0" xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0" xmlns:table="urn:oasis:names:tc:opendocument:xmlns:table:1.0" xmlns:draw="urn:oasis:names:tc:opendocument:xmlns:drawing:1.0" xmlns:fo="urn:oasis:names:tc:opendocument:xmlns:xsl-fo-compatible:1.0" xmlns:svg="urn:oasis:names:tc:opendocument:xmlns:svg-compatible:1.0" xmlns:presentation="urn:oasis:names:tc:opendocument:xmlns:presentation:1.0" office:version="1.3" office:mimetype="application/vnd.oasis.opendocument.presentation">
 <office:styles>
  <style:style style:name="Default-title" style:family="presentation"><style:text-properties fo:font-size="36pt"/></style:style>
  <style:style style:name="Default-outline1" style:family="presentation"><style:text-properties fo:font-size="24pt"/></style:style>
  <style:style style:name="Default-notes" style:family="presentation"><style:text-properties fo:font-size="14pt"/></style:style>
 </office:styles>
 <office:automatic-styles>
  <style:page-layout style:name="PM1"><style:page-layout-properties fo:page-width="28cm" fo:page-height="15.75cm" style:print-orientation="landscape"/></style:page-layout>
  <style:style style:name="T1" style:family="text"><style:text-properties fo:font-weight="bold" fo:font-size="24pt"/></style:style>
  <style:style style:name="T2" style:family="text"><style:text-properties fo:font-size="24pt"/></style:style>
 </office:automatic-styles>
 <office:master-styles><style:master-page style:name="Default" style:page-layout-name="PM1">
   <draw:frame presentation:style-name="Default-title" presentation:class="title" svg:x="2cm" svg:y="1cm" svg:width="24cm" svg:height="3cm" presentation:placeholder="true"><draw:text-box/></draw:frame>
   <draw:frame presentation:style-name="Default-outline1" presentation:class="outline" svg:x="2cm" svg:y="4.5cm" svg:width="24cm" svg:height="4cm" presentation:placeholder="true"><draw:text-box/></draw:frame>
   <presentation:notes style:page-layout-name="PM1">
    <draw:page-thumbnail presentation:class="page" svg:x="2cm" svg:y="1cm" svg:width="17cm" svg:height="9.5cm"/>
    <draw:frame presentation:style-name="Default-notes" presentation:class="notes" presentation:placeholder="true" svg:x="2cm" svg:y="14cm" svg:width="17cm" svg:height="10cm"><draw:text-box/></draw:frame>
    <draw:frame presentation:class="page-number" presentation:placeholder="true" svg:x="12cm" svg:y="26cm" svg:width="6cm" svg:height="1.3cm"><draw:text-box><text:p><text:page-number>&lt;number&gt;</text:page-number></text:p></draw:text-box></draw:frame>
   </presentation:notes>
  </style:master-page></office:master-styles>
 <office:body><office:presentation>
  <draw:page draw:name="page1" draw:master-page-name="Default" presentation:presentation-page-layout-name="AL1T1">
   <draw:frame presentation:style-name="Default-title" presentation:class="title" svg:x="2cm" svg:y="1cm" svg:width="24cm" svg:height="3cm"><draw:text-box><text:p>Native title one</text:p></draw:text-box></draw:frame>
   <draw:frame presentation:style-name="Default-outline1" presentation:class="outline" svg:x="2cm" svg:y="4.5cm" svg:width="24cm" svg:height="4cm"><draw:text-box><text:p>Body point one</text:p></draw:text-box></draw:frame>
   <draw:frame draw:name="Runs" svg:x="2cm" svg:y="9cm" svg:width="24cm" svg:height="2cm"><draw:text-box><text:p><text:span text:style-name="T2">Plain start </text:span><text:span text:style-name="T1">bold end</text:span></text:p></draw:text-box></draw:frame>
   <draw:frame draw:name="Number" svg:x="24cm" svg:y="13cm" svg:width="3cm" svg:height="1.5cm"><draw:text-box><text:p><text:span text:style-name="T2">Page <text:page-number>1</text:page-number></text:span></text:p></draw:text-box></draw:frame>
   <presentation:notes><draw:page-thumbnail presentation:class="page" svg:x="2cm" svg:y="1cm" svg:width="17cm" svg:height="9.5cm"/><draw:frame presentation:style-name="Default-notes" presentation:class="notes" svg:x="2cm" svg:y="14cm" svg:width="17cm" svg:height="10cm"><draw:text-box><text:p>Old notes one</text:p></draw:text-box></draw:frame><draw:frame presentation:class="page-number" presentation:placeholder="false" presentation:user-transformed="true" svg:x="12cm" svg:y="26cm" svg:width="6cm" svg:height="1.3cm"><draw:text-box><text:p><text:page-number>1</text:page-number></text:p></draw:text-box></draw:frame></presentation:notes>
  </draw:page>
  <draw:page draw:name="page2" draw:master-page-name="Default">
   <draw:frame draw:name="Grid" svg:x="2cm" svg:y="2cm" svg:width="16cm" svg:height="3cm"><table:table><table:table-column/><table:table-column/><table:table-row><table:table-cell><text:p>Cell north</text:p></table:table-cell><table:table-cell><text:p>Cell south</text:p></table:table-cell></table:table-row></table:table></draw:frame>
   <draw:g><draw:frame draw:name="Grouped" svg:x="2cm" svg:y="7cm" svg:width="10cm" svg:height="2cm"><draw:text-box><text:p>Grouped words</text:p></draw:text-box></draw:frame><draw:rect svg:x="14cm" svg:y="7cm" svg:width="4cm" svg:height="2cm"/></draw:g>
   <presentation:notes><draw:page-thumbnail presentation:class="page" svg:x="2cm" svg:y="1cm" svg:width="17cm" svg:height="9.5cm"/><draw:frame presentation:style-name="Default-notes" presentation:class="notes" svg:x="2cm" svg:y="14cm" svg:width="17cm" svg:height="10cm"><draw:text-box><text:p>Old notes two</text:p></draw:text-box></draw:frame></presentation:notes>
  </draw:page>
 </office:presentation></office:body>
</office:document>
)FODP";

// Finds an object by its full text on one slide, counted from 0. The pointer leads into params, so
// it is valid only while params lives unchanged. A miss records a failure and gives nullptr, which
// the caller has to check before it dereferences.
const Json* native_office_object(const Json& params, std::size_t slide, std::string_view text) {
  for (const Json& object : params["slide_object_manifest"]["slides"][slide]["objects"])
    if (object["text"] == text) return &object;
  ADD_FAILURE() << "no object with text " << text;
  return nullptr;
}

// The order of the steps matters: the user's file is recorded before the import, the objects come
// from the import's manifest, and the patched version is checked first as an archive, then through
// LibreOffice, and the user's file last, once everything has had its chance to touch it.
TEST(LibreOffice, NativeEditOfAnOfficeDeck) {
  // Declared before the runner that is built on it, so it is destroyed after the runner.
  oxv::testing::TempHome home;
  pptx_test::LibreOfficeRunner office(home);
  auto pdftotext = pptx_test::program("pdftotext", "poppler-utils");
  auto unzip = pptx_test::program("unzip", "unzip");
  // Without LibreOffice, pdftotext or unzip the test ends here and checks nothing more, but a
  // missing Python in the next line is a failure.
  if (!office.available() || !pdftotext || !unzip) return;
  ASSERT_TRUE(stdfs::exists("/usr/bin/python3")) << "apt-get install python3";

  const stdfs::path flat = home.root() / "Deck.fodp";
  pptx_test::write_file(flat, kNativeOfficeFlatXml);
  const stdfs::path user = office.convert(flat, "pptx", home.root() / "user");
  // Bytes and modification time are both kept, because a rewrite with equal content would show
  // only in the time.
  const std::string user_bytes = pptx_test::read_file(user);
  const auto user_time = stdfs::last_write_time(user);

  auto imported = pptx_gen::native_edit::open_existing(user, home.root() / "project");
  ASSERT_TRUE(imported) << imported.error();
  const stdfs::path deck = (*imported)["output_path"].get<std::string>();
  // The import copies and does not re-save: the working deck and source.pptx must both equal the
  // user's file byte for byte.
  EXPECT_EQ(pptx_test::read_file(deck), user_bytes);
  EXPECT_EQ(pptx_test::read_file(home.root() / "project" / "source.pptx"), user_bytes);
  const Json& params = (*imported)["resolved_params"];

  const Json* title = native_office_object(params, 0, "Native title one");
  const Json* body = native_office_object(params, 0, "Body point one");
  const Json* runs = native_office_object(params, 0, "Plain start bold end");
  // A field appears in the manifest as its placeholder text, so the box is found as "Page
  // <number>" and not as "Page 1".
  const Json* number = native_office_object(params, 0, "Page <number>");
  const Json* notes = native_office_object(params, 0, "Old notes one");
  const Json* cell = native_office_object(params, 1, "Cell north");
  const Json* grouped = native_office_object(params, 1, "Grouped words");
  // All seven pointers are checked together before the first one is dereferenced below.
  ASSERT_TRUE(title && body && runs && number && notes && cell && grouped);
  // A text of one run can be replaced as a whole, so the title offers set_object_text beside the
  // run and colour edits.
  EXPECT_EQ((*title)["edit_ops"], Json({"set_object_text", "set_text_runs", "set_text_color"}));
  // With two runs the manifest asks for a text per run, since one string does not say where the
  // bold part begins. The batch below therefore edits this object with set_text_runs and two
  // strings.
  EXPECT_EQ((*runs)["read_only_reason"], "explicit_run_edit_required");
  // The number box mixes fixed text with a field whose value depends on the slide, so it is not
  // offered for text edits.
  EXPECT_EQ((*number)["read_only_reason"], "ambiguous_or_dynamic_source");
  EXPECT_EQ((*notes)["role"], "notes");
  EXPECT_NE((*cell)["table_cell"], nullptr);
  // The loop counts the reason over all objects of the first slide, so a second placeholder
  // reported by mistake would fail as surely as a missing one.
  std::size_t metadata = 0;
  for (const Json& object : params["slide_object_manifest"]["slides"][0]["objects"])
    if (object["read_only_reason"] == "notes_metadata_placeholder") ++metadata;
  EXPECT_EQ(metadata, 1u) << "the notes page's slide-number placeholder";

  // Builds one operation for the first slide, hence the fixed index 0. The entries of extra are
  // copied last and would overwrite a base key of the same name.
  const auto op = [](const Json* object, const char* name, Json extra) {
    Json o{{"index", 0}, {"object_id", (*object)["object_id"]}, {"op", name}};
    for (auto& [k, v] : extra.items()) o[k] = v;
    return o;
  };
  // The digest ties the batch to the exact deck that was imported. The batch holds four kinds of
  // edit, each on a different object, because two edits of one object in a batch are refused.
  const Json request{{"expected_sha256", (*imported)["output_sha256"]},
                     {"ops",
                      {op(title, "set_object_text", {{"text", "Edited title"}}),
                       op(runs, "set_text_runs", {{"runs", {"Plain new ", "bold new"}}}),
                       op(body, "set_text_color", {{"color", "#C00000"}}),
                       op(notes, "set_notes", {{"text", "Fresh notes one"}})}}};
  auto patched = pptx_gen::native_edit::patch_existing(deck, request);
  ASSERT_TRUE(patched) << patched.error();
  // The patch leaves its input where it is and names a new file, so the old and the new deck can
  // be compared below.
  const stdfs::path next = (*patched)["output_path"].get<std::string>();
  const Json& report = (*patched)["change_report"];
  // Four operations change two parts: the title, the runs and the colour all land in the first
  // slide's part, and the notes text in its notes part.
  EXPECT_EQ(report["changed_parts"].size(), 2u) << report["changed_parts"];

  // The -t option makes unzip read each entry and check its CRC without extracting anything.
  pptx_test::run({*unzip, "-t", next.string()});
  // Every entry that did not change keeps its stored bytes, method, time and CRC.
  std::string changed;
  // Names are joined with line feeds and passed as one argument, which the script splits on
  // whitespace again.
  for (const Json& name : report["changed_parts"]) changed += name.get<std::string>() + "\n";
  // The script finds the stored data through the local header: 30 fixed bytes, then a name and an
  // extra field whose lengths stand at offsets 26 and 28. Those lengths are read from the local
  // header because its extra field may differ from the one in the central directory. Entry order
  // must be equal, changed entries must keep method and time, and the others must match in CRC and
  // compressed bytes too.
  pptx_test::run({"/usr/bin/python3", "-c",
                  "import sys, zipfile\n"
                  "def raw(path):\n"
                  "    z = zipfile.ZipFile(path); assert z.testzip() is None\n"
                  "    data = open(path, 'rb').read(); out = {}\n"
                  "    for i in z.infolist():\n"
                  "        start = i.header_offset + 30 + int.from_bytes(data[i.header_offset+26:i.header_offset+28], 'little') + int.from_bytes(data[i.header_offset+28:i.header_offset+30], 'little')\n"
                  "        out[i.filename] = (i.compress_type, i.date_time, i.CRC, data[start:start + i.compress_size])\n"
                  "    return [i.filename for i in z.infolist()], out\n"
                  "names_a, a = raw(sys.argv[1]); names_b, b = raw(sys.argv[2])\n"
                  "changed = set(sys.argv[3].split())\n"
                  "assert names_a == names_b, (names_a, names_b)\n"
                  "for name in names_a:\n"
                  "    if name in changed: assert a[name][:2] == b[name][:2], name\n"
                  "    else: assert a[name] == b[name], name\n",
                  deck.string(), next.string(), changed});

  // Slides are checked through a PDF, so the words must really be laid out by LibreOffice and not
  // merely be present in the XML.
  const std::string text = pptx_test::run({*pdftotext, office.convert(next, "pdf", home.root() / "pdf").string(), "-"}).out;
  for (const char* shown : {"Edited title", "Plain new", "bold new", "Body point one", "Cell north"})
    EXPECT_NE(text.find(shown), std::string::npos) << shown << " in " << text;
  // The old words must be gone, which shows that the edits replaced text and did not add to it.
  for (const char* gone : {"Native title one", "Plain start"}) EXPECT_EQ(text.find(gone), std::string::npos) << gone;
  // Notes are not looked for in the PDF, so the patched deck is converted back to flat XML and
  // searched there for the new and the old notes.
  const std::string exported = pptx_test::read_file(office.convert(next, "fodp", home.root() / "flat"));
  EXPECT_NE(exported.find("Fresh notes one"), std::string::npos);
  EXPECT_EQ(exported.find("Old notes one"), std::string::npos);

  EXPECT_EQ(pptx_test::read_file(user), user_bytes);
  // An equal time shows that the file was not even rewritten with the same bytes.
  EXPECT_EQ(stdfs::last_write_time(user), user_time);
}

}  // namespace
