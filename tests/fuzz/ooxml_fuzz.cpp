// Fuzzes the OOXML package reader, Word extraction and the workbook reader: any bytes are opened as a
// DOCX package and as an XLSX package and, when that succeeds, extracted whole; and document_inspect reads
// them as it reads a file. Failures must be the readers' own texts, and a result must be bounded.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include "document_readers/document_input.h"
#include "document_readers/document_inspect.h"
#include "document_readers/ooxml_package.h"
#include "document_readers/word_extract.h"
#include "document_readers/workbook.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  namespace doc = document_readers;
  doc::InputDocument input;
  input.path = "/fuzz/input.docx";
  input.bytes.assign(reinterpret_cast<const char*>(data), size);
  input.sha256 = "0";
  auto coded = [](const auto& result, const char* what) {
    if (!result && result.error().message.find(": ") == std::string::npos) {
      fmt::print(stderr, "fuzz_ooxml: {} failed without a code: {}\n", what, result.error().message);
      std::abort();
    }
    if (result) {
      if constexpr (requires { result->structured; }) {
        if (result->structured.is_null()) {
          fmt::print(stderr, "fuzz_ooxml: {} gave no result\n", what);
          std::abort();
        }
      }
    }
  };
  auto inspected = doc::inspect_document_input(input);
  coded(inspected, "document inspection");
  auto package = doc::open_ooxml_package(input, doc::OoxmlKind::docx);
  coded(package, "opening a DOCX");
  if (package) coded(doc::extract_docx(*package, input), "Word extraction");
  auto book = doc::open_ooxml_package(input, doc::OoxmlKind::xlsx);
  coded(book, "opening an XLSX");
  if (book) {
    doc::SheetRange range;
    range.end_row = 50;
    range.end_column = 10;
    coded(doc::inspect_workbook(*book, input, std::nullopt, range, true), "workbook extraction");
  }
  return 0;
}
