// One small PDF made to show one way files store or show their text, with what a reader of the page
// must find there: a quote that stands on the page (and must be citable there) and one that does not.
#pragma once
#include <cstddef>
#include <string>

namespace pdf_shapes {

struct PdfShape {
  std::string name;         // a file name stem, ASCII
  std::string bytes;        // the whole PDF
  std::size_t page = 1;     // 1-based page holding `true_quote`
  std::string true_quote;   // words on that page as a reader of it sees them
  std::string false_quote;  // words that stand on no page of the file
};

}  // namespace pdf_shapes
