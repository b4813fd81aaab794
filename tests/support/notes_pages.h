// Notes slides as office programs write them, for the readers of speaker notes. A notes page carries,
// besides the notes body placeholder, a picture of the slide and the page's header, date, footer and
// number placeholders; those hold text of their own that is never the speaker's words.
#pragma once
#include <optional>
#include <string>
#include <vector>

namespace oxv::testing::notes_pages {

inline const std::string kNotesRoot =
    R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
    "\n"
    R"(<p:notes xmlns:a="http://schemas.openxmlformats.org/drawingml/2006/main" xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships" xmlns:p="http://schemas.openxmlformats.org/presentationml/2006/main">)";

inline std::string notes_page(const std::string& shapes) {
  return kNotesRoot +
         R"(<p:cSld><p:spTree><p:nvGrpSpPr><p:cNvPr id="1" name=""/><p:cNvGrpSpPr/><p:nvPr/></p:nvGrpSpPr><p:grpSpPr><a:xfrm><a:off x="0" y="0"/><a:ext cx="0" cy="0"/><a:chOff x="0" y="0"/><a:chExt cx="0" cy="0"/></a:xfrm></p:grpSpPr>)" +
         shapes + R"(</p:spTree></p:cSld><p:clrMapOvr><a:masterClrMapping/></p:clrMapOvr></p:notes>)";
}

// A placeholder shape: `ph` is the p:ph element, `paragraphs` the a:p elements of its text body.
inline std::string placeholder(int id, const std::string& name, const std::string& ph, const std::string& paragraphs) {
  return R"(<p:sp><p:nvSpPr><p:cNvPr id=")" + std::to_string(id) + R"(" name=")" + name +
         R"("/><p:cNvSpPr><a:spLocks noGrp="1"/></p:cNvSpPr><p:nvPr>)" + ph +
         R"(</p:nvPr></p:nvSpPr><p:spPr/><p:txBody><a:bodyPr/><a:lstStyle/>)" + paragraphs + "</p:txBody></p:sp>";
}

inline std::string run_para(const std::string& text) {
  return R"(<a:p><a:r><a:rPr lang="en-US" dirty="0"/><a:t>)" + text + R"(</a:t></a:r><a:endParaRPr lang="en-US" dirty="0"/></a:p>)";
}

inline std::string field_para(const std::string& type, const std::string& text) {
  return R"(<a:p><a:fld id="{7D4A2E6C-1B1B-4C53-9F0E-0C8B0E36A111}" type=")" + type +
         R"("><a:rPr lang="en-US"/><a:t>)" + text + R"(</a:t></a:fld><a:endParaRPr lang="en-US"/></a:p>)";
}

inline const std::string kEmptyPara = R"(<a:p><a:endParaRPr lang="en-US"/></a:p>)";

inline std::string slide_image(int id) {
  return R"(<p:sp><p:nvSpPr><p:cNvPr id=")" + std::to_string(id) +
         R"(" name="Slide Image Placeholder 1"/><p:cNvSpPr><a:spLocks noGrp="1" noRot="1" noChangeAspect="1"/></p:cNvSpPr><p:nvPr><p:ph type="sldImg"/></p:nvPr></p:nvSpPr><p:spPr/></p:sp>)";
}

inline std::string header(int id, const std::string& text) {
  return placeholder(id, "Header Placeholder", R"(<p:ph type="hdr" sz="quarter"/>)", run_para(text));
}
inline std::string date(int id, const std::string& paragraph) {
  return placeholder(id, "Date Placeholder", R"(<p:ph type="dt" idx="6"/>)", paragraph);
}
inline std::string footer(int id, const std::string& text) {
  return placeholder(id, "Footer Placeholder", R"(<p:ph type="ftr" sz="quarter" idx="4"/>)", run_para(text));
}
inline std::string slide_number(int id, const std::string& number) {
  return placeholder(id, "Slide Number Placeholder", R"(<p:ph type="sldNum" sz="quarter" idx="5"/>)",
                     field_para("slidenum", number));
}
inline std::string body(int id, const std::string& paragraphs) {
  return placeholder(id, "Notes Placeholder 2", R"(<p:ph type="body" idx="1"/>)", paragraphs);
}

// As PowerPoint writes a page with header and footer turned on: the note of two paragraphs in the body,
// the header, the date field, the footer and the page number after it.
inline std::string powerpoint_page() {
  return notes_page(slide_image(2) + body(3, run_para("Open with the 2008 numbers.") + run_para("Then take questions.")) +
                    header(4, "Quarterly review") + date(5, field_para("datetime1", "6/18/2008")) +
                    footer(6, "Company confidential") + slide_number(7, "3"));
}
inline const std::string kPowerPointNotes = "Open with the 2008 numbers.\nThen take questions.";

// Notes left empty on a page whose date placeholder holds a typed date.
inline std::string empty_notes_with_date() {
  return notes_page(slide_image(2) + body(3, kEmptyPara) + date(4, run_para("6/18/2008")) + slide_number(5, "11"));
}

// Three placeholder lines before the note in the shape tree, the page number after it.
inline std::string placeholders_before_note() {
  return notes_page(header(2, "Attachment test") + date(3, run_para("2/28/2011")) + footer(4, "Draft only") +
                    slide_image(5) + body(6, run_para("The real note.")) + slide_number(7, "1"));
}
inline const std::string kPlaceholdersBeforeNote = "The real note.";

// A page without a notes body: its date is not notes either.
inline std::string without_body() { return notes_page(slide_image(2) + date(3, run_para("6/18/2008"))); }

// The four pages above with the notes a reader must give for each: `empty_notes` for the page whose
// notes are empty but whose date placeholder holds a date ("" or, where empty notes are none, nullopt).
struct NotesCase {
  const char* name;
  std::string page;
  std::optional<std::string> notes;
};
inline std::vector<NotesCase> cases(const std::optional<std::string>& empty_notes = std::string()) {
  return {
      {"as PowerPoint writes it", powerpoint_page(), kPowerPointNotes},
      {"empty notes, a date on the page", empty_notes_with_date(), empty_notes},
      {"placeholders before the note", placeholders_before_note(), kPlaceholdersBeforeNote},
      {"no body placeholder", without_body(), std::nullopt},
  };
}

}  // namespace oxv::testing::notes_pages
