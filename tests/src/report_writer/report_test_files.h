// Small source documents for the report writer's tests, written byte by byte: PDFs with a page tree, one
// content stream a page (stored or deflated) and an optional ToUnicode CMap; report specifications as
// JSON text.
#pragma once

#include <string>
#include <vector>

#include <fmt/format.h>

#include "support/office_docs.h"

namespace report_files {

using oxv::testing::deflated;

struct PdfOptions {
  bool deflate = false;
  bool empty_kids = false;  // the root page-tree node lists no kids
  std::string cmap;         // a ToUnicode CMap stream, added as an object of its own when not empty
};

// One page per content stream; objects 1 (catalog), 2 (page tree), then a page and its content for each
// stream, the font and the CMap.
inline std::string pdf_of(const std::vector<std::string>& contents, const PdfOptions& options = {}) {
  const std::size_t n = contents.size();
  const std::size_t font = 3 + 2 * n;
  std::string kids;
  for (std::size_t i = 0; i < n; ++i) kids += fmt::format("{}{} 0 R", i ? " " : "", 3 + 2 * i);
  std::vector<std::string> objects;
  objects.push_back("<< /Type /Catalog /Pages 2 0 R >>");
  objects.push_back(fmt::format("<< /Type /Pages /Kids [{}] /Count {} >>", options.empty_kids ? "" : kids, n));
  auto stream_object = [&](const std::string& data) {
    if (!options.deflate) return fmt::format("<< /Length {} >>\nstream\n{}\nendstream", data.size(), data);
    const std::string packed = deflated(data);
    return fmt::format("<< /Length {} /Filter /FlateDecode >>\nstream\n{}\nendstream", packed.size(), packed);
  };
  for (std::size_t i = 0; i < n; ++i) {
    objects.push_back(fmt::format("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents {} 0 R "
                                  "/Resources << /Font << /F1 {} 0 R >> >> >>",
                                  4 + 2 * i, font));
    objects.push_back(stream_object(contents[i]));
  }
  objects.push_back(options.cmap.empty()
                        ? std::string("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>")
                        : fmt::format("<< /Type /Font /Subtype /Type0 /BaseFont /Song /ToUnicode {} 0 R >>", font + 1));
  if (!options.cmap.empty()) objects.push_back(stream_object(options.cmap));
  return oxv::testing::pdf_from_objects(objects);
}

// A content stream showing `text` (ASCII, no brackets or backslashes) at the top of the page.
inline std::string shown(const std::string& text) { return fmt::format("BT /F1 12 Tf 72 720 Td ({}) Tj ET", text); }

// A CMap mapping two-byte codes 0001, 0002, ... to the UTF-16 texts given in hexadecimal.
inline std::string cmap_of(const std::vector<std::string>& utf16_hex) {
  std::string entries;
  for (std::size_t i = 0; i < utf16_hex.size(); ++i) entries += fmt::format("<{:04X}> <{}>\n", i + 1, utf16_hex[i]);
  return "/CIDInit /ProcSet findresource begin\n12 dict begin\nbegincmap\n"
         "1 begincodespacerange\n<0000> <FFFF>\nendcodespacerange\n" +
         fmt::format("{} beginbfchar\n", utf16_hex.size()) + entries +
         "endbfchar\nendcmap\nCMapName currentdict /CMap defineresource pop\nend\nend\n";
}

}  // namespace report_files
