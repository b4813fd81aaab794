// The document readers' side of documents_vs_outside.py:
//   document_read_once inspect <book.xlsx> <rounds>  reads the file once, then prints the median
//       milliseconds of spreadsheet_inspect's work in process (open the package, inspect the workbook),
//       timed per round as openpyxl's side is;
//   document_read_once pdftext <file.pdf>  prints extract_pdf_text of the file, a whole process like
//       pdftotext.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "agent/tools/document/frame.h"
#include "common/crypto.h"
#include "common/fs.h"
#include "document_readers/ooxml_package.h"
#include "document_readers/pdf_text.h"
#include "document_readers/workbook.h"

namespace doc = document_readers;

int main(int argc, char** argv) {
  const std::string_view mode = argc > 1 ? argv[1] : "";
  if (argc < 3 || (mode != "inspect" && mode != "pdftext")) {
    std::fprintf(stderr, "usage: document_read_once inspect <xlsx> <rounds> | document_read_once pdftext <pdf>\n");
    return 2;
  }
  auto bytes = oxv::fs::read_file(argv[2]);
  if (!bytes) {
    std::fprintf(stderr, "document_read_once: cannot read %s\n", argv[2]);
    return 1;
  }
  if (mode == "pdftext") {
    const std::string text = doc::extract_pdf_text(*bytes);
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fputc('\n', stdout);
    return 0;
  }
  doc::InputDocument input{argv[2], *bytes, oxv::crypto::sha256_hex(*bytes)};
  std::vector<double> ms;
  for (int i = 0, rounds = argc > 3 ? std::max(1, std::atoi(argv[3])) : 1; i < rounds; ++i) {
    const auto start = std::chrono::steady_clock::now();
    auto package = doc::open_ooxml_package(input, doc::OoxmlKind::xlsx, doc::WorksheetChecks::by_reader);
    if (!package) {
      std::fprintf(stderr, "document_read_once: %s\n", package.error().message.c_str());
      return 1;
    }
    auto result = doc::inspect_workbook(*package, input, std::nullopt, std::nullopt, false);
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    if (!result) {
      std::fprintf(stderr, "document_read_once: %s\n", result.error().message.c_str());
      return 1;
    }
    if (i == 0) std::fprintf(stderr, "cells: %s\n", result->structured["summary"]["non_empty_cells_scanned"].dump().c_str());
  }
  std::sort(ms.begin(), ms.end());
  std::printf("%.3f\n", ms[ms.size() / 2]);
  return 0;
}
