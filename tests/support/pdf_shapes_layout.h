// Small PDFs of the ways pages lay out and store their text that a page reader must follow: words split by
// a hyphen at a line end, CMaps that map codes to noncharacters, words parted only by their positions,
// form fields, and content streams as producers write them (forms, split streams, marked content, inline
// images, invisible text layers, inherited resources). Each names a quote that stands on its page, as
// pdftotext reads it, and one that stands nowhere. Fonts carry their widths, so the positions do not
// depend on what a reader knows of the standard fonts.
#pragma once
#include <string>
#include <vector>

#include <fmt/format.h>

#include "support/office_docs.h"
#include "support/pdf_shape.h"

namespace pdf_shapes {

// A simple font whose glyphs are all half an em wide, in WinAnsiEncoding unless `encoding` says other.
inline std::string layout_font(const std::string& encoding = "/WinAnsiEncoding") {
  std::string widths;
  for (int i = 32; i < 256; ++i) widths += "500 ";
  return fmt::format("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding {} /FirstChar 32 /LastChar 255 "
                     "/Widths [{}] >>",
                     encoding, widths);
}

inline std::string layout_stream(const std::string& data, const std::string& dictionary = "") {
  return fmt::format("<< {} /Length {} >>\nstream\n{}\nendstream", dictionary, data.size(), data);
}

// One page: object 3 shows `content` (object 4) with the font /F1 (object 5); `extra` are objects 6 on.
inline std::string layout_page_pdf(const std::string& content, const std::vector<std::string>& extra = {},
                                   const std::string& resources = "", const std::string& page_entries = "",
                                   const std::string& font = layout_font()) {
  std::vector<std::string> objects = {
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      fmt::format("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R "
                  "/Resources << /Font << /F1 5 0 R >> {} >> {} >>",
                  resources, page_entries),
      layout_stream(content),
      font,
  };
  objects.insert(objects.end(), extra.begin(), extra.end());
  return oxv::testing::pdf_from_objects(objects);
}

// Words split by a hyphen at the end of a line, joined as pdftotext joins them: a hyphen-minus or a soft
// hyphen before a line of the same paragraph goes; one before a new paragraph or at the page's end, and
// a typographic hyphen (U+2010), stay.
inline std::vector<PdfShape> layout_hyphen_shapes() {
  std::vector<PdfShape> out;
  out.push_back({"hyphen_split_word",
                 layout_page_pdf("BT /F1 12 Tf 72 700 Td (We com-) Tj 0 -14 Td (pile the sources now) Tj ET"), 1,
                 "We compile the sources", "We compute the sources"});
  out.push_back({"hyphen_compound",
                 layout_page_pdf("BT /F1 12 Tf 72 700 Td (a well-) Tj 0 -14 Td (known result) Tj ET"), 1,
                 "a wellknown result", "a little known result"});
  out.push_back({"hyphen_far_paragraph",
                 layout_page_pdf("BT /F1 12 Tf 72 700 Td (The first par-) Tj 0 -60 Td (agraph is far below) Tj ET"), 1,
                 "The first par- agraph is far", "The first paragraph is near"});
  out.push_back({"hyphen_soft",
                 layout_page_pdf("BT /F1 12 Tf 72 700 Td (Soft com\\255) Tj 0 -14 Td (pile step) Tj ET"), 1,
                 "Soft compile step", "Soft compute step"});
  out.push_back({"hyphen_typographic",
                 layout_page_pdf("BT /F1 12 Tf 72 700 Td (Dash com\\200) Tj 0 -14 Td (pile step) Tj ET", {}, "", "",
                                 layout_font("<< /Type /Encoding /BaseEncoding /WinAnsiEncoding "
                                             "/Differences [128 /uni2010] >>")),
                 1, "Dash com\u2010 pile step", "Dash compile step"});
  // The last line of page 1 ends in a hyphen; its word goes on on page 2.
  const std::string first = "BT /F1 12 Tf 72 100 Td (The page ends in com-) Tj ET";
  const std::string second = "BT /F1 12 Tf 72 700 Td (pile and goes on) Tj ET";
  out.push_back({"hyphen_across_pages",
                 oxv::testing::pdf_from_objects({
                     "<< /Type /Catalog /Pages 2 0 R >>",
                     "<< /Type /Pages /Kids [3 0 R 4 0 R] /Count 2 /Resources << /Font << /F1 7 0 R >> >> >>",
                     "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 5 0 R >>",
                     "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 6 0 R >>",
                     layout_stream(first),
                     layout_stream(second),
                     layout_font(),
                 }),
                 1, "The page ends in com-", "The page ends in compile"});
  return out;
}

// A font whose ToUnicode CMap maps codes to U+FFFE, U+FFFF, U+FDD0 and a lone surrogate: the text holds
// none of them, the letters around them stay (pdftotext writes U+FFFD for each), and a code mapped to
// <FFFF>, CMaps' word for no character, keeps its font's letter as PDFium keeps it.
inline PdfShape layout_noncharacter_shape() {
  const std::string cmap =
      "/CIDInit /ProcSet findresource begin 12 dict begin begincmap\n"
      "1 begincodespacerange <00> <FF> endcodespacerange\n"
      "6 beginbfchar\n<61> <0061>\n<62> <FFFE>\n<63> <0063>\n<64> <FFFF>\n<65> <FDD0>\n<66> <D800>\nendbfchar\n"
      "1 beginbfrange\n<70> <7A> <0070>\nendbfrange\n"
      "endcmap CMapName currentdict /CMap defineresource pop end end";
  std::string widths;
  for (int i = 32; i < 256; ++i) widths += "500 ";
  return {"noncharacter_cmap",
          layout_page_pdf("BT /F1 12 Tf 72 700 Td (cabcdcefr) Tj 0 -14 Td (stuvw) Tj ET", {layout_stream(cmap)}, "",
                          "",
                          fmt::format("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /FirstChar 32 "
                                      "/LastChar 255 /Widths [{}] /ToUnicode 6 0 R >>",
                                      widths)),
          1, "cacdcr stuvw", "caccr stuvw"};
}

// Words with no space character between them, parted only by where they stand.
inline std::vector<PdfShape> layout_word_gap_shapes() {
  std::vector<PdfShape> out;
  // TJ offsets of -110 to -250 between words, kerning of up to 80 inside them.
  out.push_back({"gap_tj_offsets",
                 layout_page_pdf("BT /F1 10 Tf 72 700 Td [(Lost)-120(word)-250(spaces)-110(here)] TJ "
                                 "0 -14 Td [(K)40(er)-30(ned)] TJ ET"),
                 1, "Lost word spaces here Kerned", "Lostword spaces"});
  // Each word placed with Td: 1.5 points of gap at 10 points.
  out.push_back({"gap_td_words",
                 layout_page_pdf("BT /F1 10 Tf 72 700 Td (one) Tj 16.5 0 Td (two) Tj 16.5 0 Td (six) Tj ET"), 1,
                 "one two six", "onetwo six"});
  // Word spacing and character spacing widen the words; horizontal scaling narrows them.
  out.push_back({"gap_spacing_scaling",
                 layout_page_pdf("BT /F1 10 Tf 2 Tw 0.5 Tc 72 700 Td [(wide)-150(apart)] TJ 0 Tw 0 Tc "
                                 "50 Tz 0 -14 Td [(half)-250(width)] TJ ET"),
                 1, "wide apart half width", "halfwidth"});
  // The text matrix carries the size ("1 Tf"); a rise lifts a superscript that stays in its word.
  out.push_back({"gap_matrix_size",
                 layout_page_pdf("BT /F1 1 Tf 10 0 0 10 72 700 Tm [(alpha)-150(beta)] TJ "
                                 "0 -1.4 Td (E=mc) Tj 0.3 Ts (2) Tj 0 Ts [-200(holds)] TJ ET"),
                 1, "alpha beta E=mc2 holds", "alphabeta"});
  return out;
}

// Form fields as a viewer shows them: a text field with an appearance, a text field whose value (and
// field type) a parent field holds and that has no appearance, and a check box whose /AS picks its
// state's appearance.
inline std::vector<PdfShape> layout_form_shapes() {
  std::vector<PdfShape> out;
  const std::string label = "BT /F1 12 Tf 72 700 Td (Name:) Tj ET";
  const std::string appearance = layout_stream("/Tx BMC q BT /F1 12 Tf 2 4 Td (Alice Wonderland) Tj ET Q EMC",
                                               "/Type /XObject /Subtype /Form /BBox [0 0 200 20] "
                                               "/Resources << /Font << /F1 5 0 R >> >>");
  out.push_back({"form_field_appearance",
                 layout_page_pdf(label,
                                 {appearance,
                                  "<< /Type /Annot /Subtype /Widget /FT /Tx /T (name) /V (Alice Wonderland) "
                                  "/Rect [120 694 320 714] /F 4 /AP << /N 6 0 R >> /DA (/F1 12 Tf 0 g) >>",
                                  "<< /Fields [7 0 R] /DA (/F1 12 Tf 0 g) >>"},
                                 "", "/Annots [7 0 R]"),
                 1, "Name: Alice Wonderland", "Name: Bob Builder"});
  // The catalog names the form; the widget is a kid of its field.
  out.push_back({"form_field_value",
                 oxv::testing::pdf_from_objects({
                     "<< /Type /Catalog /Pages 2 0 R /AcroForm << /Fields [6 0 R] /DA (/Helv 0 Tf 0 g) >> >>",
                     "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
                     "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R "
                     "/Resources << /Font << /F1 5 0 R >> >> /Annots [7 0 R] >>",
                     layout_stream(label),
                     layout_font(),
                     "<< /FT /Tx /T (name) /V (Alice Wonderland) /Kids [7 0 R] >>",
                     "<< /Type /Annot /Subtype /Widget /Parent 6 0 R /Rect [120 694 320 714] /F 4 >>",
                 }),
                 1, "Alice Wonderland", "Alice Springs"});
  const std::string on = layout_stream("BT /F1 10 Tf 2 4 Td (Accepted) Tj ET",
                                       "/Type /XObject /Subtype /Form /BBox [0 0 60 14] /Resources << /Font << /F1 5 0 R >> >>");
  const std::string off = layout_stream("BT /F1 10 Tf 2 4 Td (Declined) Tj ET",
                                        "/Type /XObject /Subtype /Form /BBox [0 0 60 14] /Resources << /Font << /F1 5 0 R >> >>");
  out.push_back({"form_checkbox_state",
                 layout_page_pdf("BT /F1 12 Tf 72 700 Td (Terms) Tj ET",
                                 {on, off,
                                  "<< /Type /Annot /Subtype /Widget /FT /Btn /T (terms) /V /Yes /AS /Yes "
                                  "/Rect [140 696 200 710] /F 4 /AP << /N << /Yes 6 0 R /Off 7 0 R >> >> >>"},
                                 "", "/Annots [8 0 R]"),
                 1, "Terms Accepted", "Declined"});
  return out;
}

// Content streams as producers write them, each of which a reader has been seen to read as empty.
inline std::vector<PdfShape> layout_content_shapes() {
  std::vector<PdfShape> out;
  // Text inside a form XObject without resources of its own; the page takes its resources from /Pages.
  out.push_back({"content_form_inherited_resources",
                 oxv::testing::pdf_from_objects({
                     "<< /Type /Catalog /Pages 2 0 R >>",
                     "<< /Type /Pages /Kids [3 0 R] /Count 1 /Resources << /Font << /F1 5 0 R >> "
                     "/XObject << /Fm1 6 0 R >> >> >>",
                     "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R >>",
                     layout_stream("q 1 0 0 1 0 0 cm /Fm1 Do Q"),
                     layout_font(),
                     layout_stream("BT /F1 12 Tf 72 700 Td (Drawn inside a form) Tj ET",
                                   "/Type /XObject /Subtype /Form /BBox [0 0 612 792]"),
                 }),
                 1, "Drawn inside a form", "Drawn outside a form"});
  // Two content streams, the second going on with the operands the first left; /Contents an indirect
  // array.
  out.push_back({"content_split_streams",
                 oxv::testing::pdf_from_objects({
                     "<< /Type /Catalog /Pages 2 0 R >>",
                     "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
                     "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 7 0 R "
                     "/Resources << /Font << /F1 5 0 R >> >> >>",
                     layout_stream("BT /F1 12 Tf 72 700 Td (Split across) Tj 0 -14"),
                     layout_font(),
                     layout_stream("Td (two streams) Tj ET"),
                     "[4 0 R 6 0 R]",
                 }),
                 1, "Split across two streams", "Split across three streams"});
  // Marked content with property dictionaries that hold strings, and a compatibility section.
  out.push_back({"content_marked",
                 layout_page_pdf("/Artifact << /Type /Pagination /Subtype /Header /Attached [/Top] >> BDC "
                                 "BT /F1 12 Tf 72 760 Td (Running header) Tj ET EMC "
                                 "/P << /MCID 0 /Lang (en-GB) /Alt (alternative words) >> BDC "
                                 "BT /F1 12 Tf 72 700 Td (Marked body text) Tj ET EMC "
                                 "BX /Unknown 1 2 3 (odd) zz EX BT /F1 12 Tf 72 680 Td (After the section) Tj ET"),
                 1, "Marked body text After the section", "alternative words"});
  // Marked content whose /ActualText stands for the strings it marks.
  out.push_back({"content_actual_text",
                 layout_page_pdf("BT /F1 12 Tf 72 700 Td /Span << /ActualText (Replaced words) >> BDC (Shown) Tj "
                                 "EMC ( tail) Tj ET"),
                 1, "Replaced words tail", "Shown tail"});
  // A literal string that begins in one content stream and ends in the next.
  out.push_back({"content_split_string",
                 oxv::testing::pdf_from_objects({
                     "<< /Type /Catalog /Pages 2 0 R >>",
                     "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
                     "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents [4 0 R 6 0 R] "
                     "/Resources << /Font << /F1 5 0 R >> >> >>",
                     layout_stream("BT /F1 12 Tf 72 700 Td (Split acr"),
                     layout_font(),
                     layout_stream("oss streams) Tj ET"),
                 }),
                 1, "Split across streams", "Split along streams"});
  // An inline image whose binary data holds " EI " by chance.
  {
    std::string data = "q 8 0 0 2 72 720 cm BI /W 4 /H 2 /BPC 8 /CS /G ID ";
    data += std::string("\x00 EI\x0A\xFF(\x05", 8);
    data += "\nEI Q BT /F1 12 Tf 72 700 Td (Text after an image) Tj ET";
    out.push_back({"content_inline_image", layout_page_pdf(data), 1, "Text after an image", "Text before an image"});
  }
  // A scanned page: the image, and its recognised text in render mode 3 (invisible).
  out.push_back({"content_invisible_layer",
                 layout_page_pdf("q 612 0 0 792 0 0 cm /Im1 Do Q BT 3 Tr /F1 12 Tf 72 700 Td (Recognised words "
                                 "of a scan) Tj ET",
                                 {layout_stream(std::string(4, '\x7F'),
                                                "/Type /XObject /Subtype /Image /Width 2 /Height 2 "
                                                "/ColorSpace /DeviceGray /BitsPerComponent 8")},
                                 "/XObject << /Im1 6 0 R >>"),
                 1, "Recognised words of a scan", "Recognised words of a book"});
  // The font is chosen before the text object begins.
  out.push_back({"content_font_before_bt",
                 layout_page_pdf("/F1 12 Tf BT 72 700 Td (Font chosen early) Tj ET"), 1, "Font chosen early",
                 "Font chosen late"});
  // Resources an indirect object, inherited from the root of the tree two levels up.
  out.push_back({"content_resources_two_up",
                 oxv::testing::pdf_from_objects({
                     "<< /Type /Catalog /Pages 2 0 R >>",
                     "<< /Type /Pages /Kids [3 0 R] /Count 1 /Resources 6 0 R >>",
                     "<< /Type /Pages /Parent 2 0 R /Kids [4 0 R] /Count 1 >>",
                     "<< /Type /Page /Parent 3 0 R /MediaBox [0 0 612 792] /Contents 5 0 R >>",
                     layout_stream("BT /F1 12 Tf 72 700 Td (Resources from above) Tj ET"),
                     "<< /Font << /F1 7 0 R >> >>",
                     layout_font(),
                 }),
                 1, "Resources from above", "Resources from below"});
  return out;
}

inline std::vector<PdfShape> layout_shapes() {
  std::vector<PdfShape> out = layout_hyphen_shapes();
  out.push_back(layout_noncharacter_shape());
  for (auto* group : {&layout_word_gap_shapes, &layout_form_shapes, &layout_content_shapes}) {
    for (PdfShape& shape : (*group)()) out.push_back(std::move(shape));
  }
  return out;
}

}  // namespace pdf_shapes
