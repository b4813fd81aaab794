// Small Office Open XML files for tests, written with the common ZIP writer: a DOCX of paragraphs (some
// with a paragraph style), an XLSX of sheets with shared and inline strings, a PPTX of numbered slides
// with optional notes, a hand-written one-page PDF and PDFs of many pages of compressed text. Only the
// parts a reader of their text needs.
#pragma once
#include <cstddef>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <zlib.h>

#include "common/zip.h"

namespace oxv::testing {

inline std::string office_zip(const std::vector<std::pair<std::string, std::string>>& parts) {
  auto writer = oxv::zip::Writer::to_memory();
  for (const auto& [name, data] : parts) (void)writer.add_file(name, data);
  (void)writer.finish();
  return writer.take_bytes();
}

struct DocxParagraph {
  std::string text;
  std::string style;  // the w:pStyle value; empty: none
};

inline std::string docx_document_xml(const std::vector<DocxParagraph>& paragraphs, const std::string& extra_body = "") {
  std::string body;
  for (const auto& p : paragraphs) {
    body += "<w:p>";
    if (!p.style.empty()) body += fmt::format("<w:pPr><w:pStyle w:val=\"{}\"/></w:pPr>", p.style);
    body += fmt::format("<w:r><w:t xml:space=\"preserve\">{}</w:t></w:r></w:p>", p.text);
  }
  return "<?xml version=\"1.0\"?><w:document xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\">"
         "<w:body>" + body + extra_body + "</w:body></w:document>";
}

inline std::string make_docx(const std::vector<DocxParagraph>& paragraphs, const std::string& extra_body = "") {
  return office_zip({{"[Content_Types].xml", "<Types/>"}, {"word/document.xml", docx_document_xml(paragraphs, extra_body)}});
}

// A sheet: its name and its cells as (reference, XML of the cell content with its type attribute).
struct XlsxSheet {
  std::string name;
  std::vector<std::string> cells;  // whole <c> elements
};

inline std::string make_xlsx(const std::vector<XlsxSheet>& sheets, const std::vector<std::string>& shared) {
  std::string book = "<workbook><sheets>";
  std::string rels = "<?xml version=\"1.0\"?><Relationships>";
  std::vector<std::pair<std::string, std::string>> parts = {{"[Content_Types].xml", "<Types/>"}};
  for (std::size_t i = 0; i < sheets.size(); ++i) {
    book += fmt::format("<sheet name=\"{}\" sheetId=\"{}\" r:id=\"rId{}\"/>", sheets[i].name, i + 1, i + 1);
    // Parts named out of order, so only the relationships lead to them.
    rels += fmt::format("<Relationship Id=\"rId{}\" Type=\"worksheet\" Target=\"worksheets/data{}.xml\"/>", i + 1, i + 1);
    std::string data = "<worksheet><sheetData><row r=\"1\">";
    for (const auto& cell : sheets[i].cells) data += cell;
    data += "</row></sheetData></worksheet>";
    parts.emplace_back(fmt::format("xl/worksheets/data{}.xml", i + 1), data);
  }
  book += "</sheets></workbook>";
  rels += "</Relationships>";
  std::string strings = "<sst>";
  for (const auto& s : shared) strings += "<si><t>" + s + "</t></si>";
  strings += "</sst>";
  parts.emplace_back("xl/workbook.xml", book);
  parts.emplace_back("xl/_rels/workbook.xml.rels", rels);
  parts.emplace_back("xl/sharedStrings.xml", strings);
  return office_zip(parts);
}

struct PptxSlide {
  std::size_t number = 1;
  std::vector<std::string> paragraphs;
  std::string notes;  // the notes body's text; empty: no notes part
};

inline std::string pptx_slide_xml(const std::vector<std::string>& paragraphs) {
  std::string body;
  for (const auto& p : paragraphs) body += "<a:p><a:r><a:t>" + p + "</a:t></a:r></a:p>";
  return "<p:sld xmlns:a=\"a\" xmlns:p=\"p\"><p:cSld><p:spTree><p:sp><p:txBody>" + body +
         "</p:txBody></p:sp></p:spTree></p:cSld></p:sld>";
}

inline std::string make_pptx(const std::vector<PptxSlide>& slides) {
  std::vector<std::pair<std::string, std::string>> parts = {{"[Content_Types].xml", "<Types/>"},
                                                            {"ppt/presentation.xml", "<p:presentation/>"}};
  for (const auto& slide : slides) {
    parts.emplace_back(fmt::format("ppt/slides/slide{}.xml", slide.number), pptx_slide_xml(slide.paragraphs));
    if (!slide.notes.empty()) {
      parts.emplace_back(
          fmt::format("ppt/slides/_rels/slide{}.xml.rels", slide.number),
          fmt::format("<Relationships><Relationship Id=\"rId1\" Type=\"http://schemas.openxmlformats.org/officeDocument/"
                      "2006/relationships/slideLayout\" Target=\"../slideLayouts/slideLayout1.xml\"/><Relationship "
                      "Id=\"rId2\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/"
                      "notesSlide\" Target=\"../notesSlides/notesSlide{}.xml\"/></Relationships>",
                      slide.number));
      parts.emplace_back(fmt::format("ppt/notesSlides/notesSlide{}.xml", slide.number),
                         "<p:notes xmlns:a=\"a\" xmlns:p=\"p\"><p:cSld><p:spTree><p:sp><p:nvSpPr><p:nvPr><p:ph "
                         "type=\"body\" idx=\"1\"/></p:nvPr></p:nvSpPr><p:txBody><a:p><a:r><a:t>" +
                             slide.notes + "</a:t></a:r></a:p></p:txBody></p:sp></p:spTree></p:cSld></p:notes>");
    }
  }
  return office_zip(parts);
}

// `data` compressed as a zlib stream (FlateDecode) at `level`.
inline std::string deflated(const std::string& data, int level = 6) {
  uLongf size = compressBound(data.size());
  std::string out(size, '\0');
  compress2(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(data.data()), data.size(), level);
  out.resize(size);
  return out;
}

// A PDF file of these objects (object 1 the catalog), with its cross-reference table and trailer.
inline std::string pdf_from_objects(const std::vector<std::string>& objects) {
  std::string out = "%PDF-1.4\n";
  std::vector<std::size_t> offsets;
  for (std::size_t i = 0; i < objects.size(); ++i) {
    offsets.push_back(out.size());
    out += fmt::format("{} 0 obj\n{}\nendobj\n", i + 1, objects[i]);
  }
  const std::size_t xref = out.size();
  out += fmt::format("xref\n0 {}\n0000000000 65535 f \n", objects.size() + 1);
  for (std::size_t offset : offsets) out += fmt::format("{:010} 00000 n \n", offset);
  out += fmt::format("trailer\n<< /Size {} /Root 1 0 R >>\nstartxref\n{}\n%%EOF\n", objects.size() + 1, xref);
  return out;
}

// A one-page PDF whose page shows `text` (ASCII, no parentheses or backslashes) in Helvetica.
inline std::string make_pdf(const std::string& text) {
  const std::string stream = fmt::format("BT /F1 18 Tf 72 720 Td ({}) Tj ET", text);
  const std::vector<std::string> objects = {
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R /Resources << /Font << /F1 5 0 R >> >> >>",
      fmt::format("<< /Length {} >>\nstream\n{}\nendstream", stream.size(), stream),
      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
  };
  return pdf_from_objects(objects);
}

// A PDF of `pages` pages in Helvetica, each shown by one FlateDecode content stream of `lines` lines
// "(<line text>) Tj T*". `line(page, line)` gives the text (1-based; ASCII, no parentheses or
// backslashes). Pages whose streams are equal share one compression.
template <class LineText>
std::string make_compressed_text_pdf(std::size_t pages, std::size_t lines, LineText line) {
  std::string kids;
  for (std::size_t p = 0; p < pages; ++p) kids += fmt::format("{} 0 R ", 4 + 2 * p);
  std::vector<std::string> objects = {
      "<< /Type /Catalog /Pages 2 0 R >>",
      fmt::format("<< /Type /Pages /Kids [{}] /Count {} >>", kids, pages),
      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
  };
  std::string last_content, last_compressed;
  for (std::size_t p = 1; p <= pages; ++p) {
    std::string content = "BT /F1 10 Tf 12 TL 72 760 Td\n";
    for (std::size_t l = 1; l <= lines; ++l) content += fmt::format("({}) Tj T*\n", line(p, l));
    content += "ET";
    if (content != last_content) {
      uLongf size = compressBound(content.size());
      last_compressed.assign(size, '\0');
      compress2(reinterpret_cast<Bytef*>(last_compressed.data()), &size,
                reinterpret_cast<const Bytef*>(content.data()), content.size(), 6);
      last_compressed.resize(size);
      last_content = std::move(content);
    }
    objects.push_back(fmt::format("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents {} 0 R "
                                  "/Resources << /Font << /F1 3 0 R >> >> >>", 5 + 2 * (p - 1)));
    objects.push_back(fmt::format("<< /Length {} /Filter /FlateDecode >>\nstream\n", last_compressed.size()) +
                      last_compressed + "\nendstream");
  }
  return pdf_from_objects(objects);
}

}  // namespace oxv::testing
