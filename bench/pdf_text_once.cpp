// The PDF reader's side of pdf_text_vs_pdftotext.py: `pdf_text_once <file.pdf>` reads the file and writes
// its text to standard output page by page as it is read, the way doc_to_outline takes it and the way
// pdftotext writes its output, as a whole process.
#include <cstdio>
#include <string>
#include <string_view>

#include "common/fs.h"
#include "document_readers/pdf_text.h"

namespace doc = document_readers;

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: pdf_text_once <file.pdf>\n");
    return 2;
  }
  auto bytes = oxv::fs::read_file(argv[1]);
  if (!bytes) {
    std::fprintf(stderr, "pdf_text_once: cannot read %s\n", argv[1]);
    return 1;
  }
  bool first = true;
  const auto reading = doc::read_pdf_text(*bytes, nullptr, {}, [&](std::string_view block) {
    if (!first) std::fputc('\n', stdout);
    first = false;
    std::fwrite(block.data(), 1, block.size(), stdout);
  });
  std::fputc('\n', stdout);
  std::fprintf(stderr, "pages %zu, inflated %zu bytes, streams not inflated %zu\n", reading.page_count,
               reading.inflated_bytes, reading.streams_not_inflated);
  return 0;
}
