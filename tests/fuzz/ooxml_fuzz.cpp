// Fuzzes the OOXML package reader and Word extraction: any bytes are opened as a DOCX package and, when
// that succeeds, extracted whole. Failures must be the readers' own texts, and a result must be bounded.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include "agent/tools/document/frame.h"
#include "agent/tools/document/ooxml_package.h"
#include "agent/tools/document/word_extract.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  namespace doc = agent::tools::document;
  doc::InputDocument input;
  input.path = "/fuzz/input.docx";
  input.bytes.assign(reinterpret_cast<const char*>(data), size);
  input.sha256 = "0";
  auto package = doc::open_ooxml_package(input, doc::OoxmlKind::docx);
  if (!package) {
    if (package.error().message.find(": ") == std::string::npos) {
      fmt::print(stderr, "fuzz_ooxml: failure without a code: {}\n", package.error().message);
      std::abort();
    }
    return 0;
  }
  auto out = doc::extract_docx(*package, input);
  if (out && out->structured.is_null()) {
    fmt::print(stderr, "fuzz_ooxml: extraction gave no result\n");
    std::abort();
  }
  return 0;
}
