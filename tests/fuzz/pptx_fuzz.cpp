// Fuzzes the PPTX package document: open from bytes, list and read every part, write the package
// again and reopen it. A package that opened must write and reopen with the same parts and slides.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "pptx_gen/document.h"

namespace fuzz_pptx {

[[noreturn]] void fail(std::string_view what, std::string_view detail) {
  fmt::print(stderr, "fuzz_pptx: {}: {}\n", what, detail);
  std::abort();
}

}  // namespace fuzz_pptx

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto document = pptx_gen::PptxDocument::from_bytes(bytes);
  if (!document) return 0;

  std::size_t total = 0;
  for (const auto& [name, part] : document->parts) {
    auto read = document->part_bytes(name);
    if (!read || read->size() != part.size()) fuzz_pptx::fail("listed part not readable", name);
    total += read->size();
    (void)document->part_text(name);
  }
  if (total > pptx_gen::kMaxPackageExpandedBytes) fuzz_pptx::fail("expanded size above the limit", std::to_string(total));
  for (std::size_t i = 0; i < document->slides.size(); ++i) (void)document->slide_xml(i);

  auto written = document->to_bytes();
  if (!written) return 0;  // e.g. a slide listed by the presentation whose part is missing
  auto reopened = pptx_gen::PptxDocument::from_bytes(*written);
  if (!reopened) fuzz_pptx::fail("written package does not reopen", reopened.error());
  if (reopened->parts != document->parts) fuzz_pptx::fail("parts changed by a round trip", "");
  if (reopened->slides != document->slides) fuzz_pptx::fail("slides changed by a round trip", "");
  auto again = reopened->to_bytes();
  if (!again || *again != *written) fuzz_pptx::fail("second write differs", "");
  return 0;
}
