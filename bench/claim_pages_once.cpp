// The report writer's side of claim_pages_vs_pdftotext.py: `claim_pages_once <file.pdf>` reads every page
// of the file as page claims are checked against it and writes the page texts to standard output, one
// form feed after each page as pdftotext writes them, as a whole process.
#include <cstdio>
#include <string>

#include "common/fs.h"
#include "report_writer/claim_verify.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: claim_pages_once <file.pdf>\n");
    return 2;
  }
  auto bytes = oxv::fs::read_file(argv[1]);
  if (!bytes) {
    std::fprintf(stderr, "claim_pages_once: cannot read %s\n", argv[1]);
    return 1;
  }
  const auto pages = report_writer::pdf_page_texts(*bytes);
  if (!pages) {
    std::fprintf(stderr, "claim_pages_once: %s\n", pages.error().c_str());
    return 1;
  }
  for (const std::string& text : *pages) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fputs("\n\f", stdout);
  }
  std::fprintf(stderr, "pages %zu\n", pages->size());
  return 0;
}
