// Fuzzes the PDF readers of the document tools: the stream scan, the object reader's operations, text
// extraction and the metadata searches take any bytes without a crash, a read past the input or an
// allocation beyond the inflate caps.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "document_readers/pdf_metadata.h"
#include "document_readers/pdf_objects.h"
#include "document_readers/pdf_text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace doc = document_readers;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto streams = doc::scan_pdf_streams(bytes);
  for (const auto& stream : streams.content_streams) {
    if (stream.empty()) std::abort();
  }
  (void)doc::extract_pdf_text(bytes);
  if (const auto root = doc::pdf_reference_after(bytes, "/Root")) {
    if (const auto body = doc::pdf_object_body(bytes, *root)) {
      if (body->data() < bytes.data() || body->data() + body->size() > bytes.data() + bytes.size()) std::abort();
      for (uint32_t kid : doc::pdf_reference_array_after(*body, "/Kids")) {
        if (auto page = doc::pdf_object_body(bytes, kid)) (void)doc::pdf_stream_bytes(*page);
      }
    }
  }
  (void)doc::pdf_reference_array_after(bytes, "/Contents");
  (void)doc::pdf_stream_bytes(bytes);
  (void)doc::pdf_page_count(bytes);
  (void)doc::pdf_info_string(bytes, "Producer");
  const auto map = doc::parse_to_unicode_cmap({std::string(bytes)});
  if (map.size() > doc::kPdfUnicodeMapLimit) std::abort();
  return 0;
}
