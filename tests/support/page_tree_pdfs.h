// PDFs for the report writer's page locator, written object by object: page trees with intermediate
// nodes (as writers make them for longer documents), "/Kids" cycles and deep chains, and pages that list
// one large deflated content stream many times or share it.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "support/office_docs.h"

namespace page_tree_pdfs {

// The text page `n` (1-based, in page-tree order) of a tree_pdf shows.
inline std::string page_text(std::size_t n) { return fmt::format("Page {} text", n); }

// A PDF whose page tree follows `layout`: "[" opens a page-tree node and "]" closes it, "P" is a page,
// "R" a kid that refers back to the root node and "@" one that refers to the node it stands in. The
// outermost brackets are the root. Pages are numbered in the order they are written; each shows
// page_text of its number through a content stream of its own.
inline std::string tree_pdf(std::string_view layout) {
  std::vector<std::string> objects = {"<< /Type /Catalog /Pages 2 0 R >>", "",
                                      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"};
  std::size_t pos = 0;
  std::size_t pages = 0;
  std::function<std::size_t(std::size_t, std::size_t)> node = [&](std::size_t self, std::size_t parent) {
    ++pos;  // "["
    std::string kids;
    std::size_t count = 0;
    while (pos < layout.size() && layout[pos] != ']') {
      const char c = layout[pos];
      if (c == 'P') {
        ++pos;
        const std::string content = fmt::format("BT /F1 12 Tf 72 720 Td ({}) Tj ET", page_text(++pages));
        objects.push_back("");
        const std::size_t page = objects.size();
        objects.push_back(fmt::format("<< /Length {} >>\nstream\n{}\nendstream", content.size(), content));
        objects[page - 1] = fmt::format(
            "<< /Type /Page /Parent {} 0 R /MediaBox [0 0 612 792] /Contents {} 0 R /Resources << /Font << /F1 3 0 R >> >> >>",
            self, page + 1);
        kids += fmt::format("{} 0 R ", page);
        ++count;
      } else if (c == '[') {
        objects.push_back("");
        const std::size_t child = objects.size();
        kids += fmt::format("{} 0 R ", child);
        count += node(child, self);
      } else if (c == 'R' || c == '@') {
        ++pos;
        kids += fmt::format("{} 0 R ", c == 'R' ? 2 : self);
      } else {
        ++pos;
      }
    }
    ++pos;  // "]"
    const std::string up = parent == 0 ? std::string() : fmt::format("/Parent {} 0 R ", parent);
    objects[self - 1] = fmt::format("<< /Type /Pages {}/Kids [{}] /Count {} >>", up, kids, count);
    return count;
  };
  node(2, 0);
  return oxv::testing::pdf_from_objects(objects);
}

// A content stream of at least `bytes` bytes of lines of "a", its last line showing `tail`.
inline std::string long_content(std::size_t bytes, const std::string& tail) {
  std::string content = "BT /F1 12 Tf 12 TL 72 720 Td\n";
  const std::string line = "(" + std::string(120, 'a') + ") Tj T*\n";
  content.reserve(bytes + line.size() + tail.size() + 16);
  while (content.size() < bytes) content += line;
  content += "(" + tail + ") Tj ET";
  return content;
}

// `pages` pages, each listing the one deflated content stream long_content(stream_bytes, tail)
// `listings` times in its "/Contents" array. A few tens of kilobytes for 8 MiB of content.
inline std::string shared_stream_pdf(std::size_t pages, std::size_t listings, std::size_t stream_bytes,
                                     const std::string& tail) {
  const std::size_t stream = 4 + pages;
  std::string kids, refs;
  for (std::size_t i = 0; i < pages; ++i) kids += fmt::format("{} 0 R ", 4 + i);
  for (std::size_t i = 0; i < listings; ++i) refs += fmt::format("{} 0 R ", stream);
  std::vector<std::string> objects = {"<< /Type /Catalog /Pages 2 0 R >>",
                                      fmt::format("<< /Type /Pages /Kids [{}] /Count {} >>", kids, pages),
                                      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"};
  for (std::size_t i = 0; i < pages; ++i) {
    objects.push_back(fmt::format(
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents [{}] /Resources << /Font << /F1 3 0 R >> >> >>", refs));
  }
  const std::string packed = oxv::testing::deflated(long_content(stream_bytes, tail), 9);
  objects.push_back(fmt::format("<< /Length {} /Filter /FlateDecode >>\nstream\n{}\nendstream", packed.size(), packed));
  return oxv::testing::pdf_from_objects(objects);
}

}  // namespace page_tree_pdfs
