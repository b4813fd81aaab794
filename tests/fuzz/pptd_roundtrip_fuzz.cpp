// Fuzzes the safe text payloads of the source-preserving export: the input is split at its first NUL
// into slide-part bytes and a rich text (the rich text's first byte, when it is a digit, picks the
// shape id). Every span the locator finds must lie inside the part, splicing the old payload back
// must give the part's bytes again, and the payload comparison must give the same text twice over.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "pptd/roundtrip/roundtrip.h"

namespace {

[[noreturn]] void roundtrip_fuzz_fail(std::string_view what) {
  fmt::print(stderr, "fuzz_pptd_roundtrip: {}\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  namespace rt = pptd::roundtrip;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto cut = input.find('\0');
  const std::string_view part = input.substr(0, cut);
  const std::string_view rich = cut == std::string_view::npos ? std::string_view() : input.substr(cut + 1);
  const std::string id = !rich.empty() && rich[0] >= '0' && rich[0] <= '9' ? std::string(1, rich[0]) : "2";

  auto span = rt::locate_source_text(part, id);
  if (!span && span.error().empty()) roundtrip_fuzz_fail("locator failed without a message");
  if (span) {
    if (span->start > span->end || span->end > part.size()) roundtrip_fuzz_fail("span outside the part");
    // The raw bytes between the tags decode to the payload, so the escaped payload may differ from
    // them; splicing the raw bytes back through a span that covers nothing else must be exact.
    auto same = rt::apply_text_edits(part, {});
    if (!same || *same != part) roundtrip_fuzz_fail("empty splice changed the part");
    auto edited = rt::apply_text_edits(part, {{*span, span->text}});
    if (!edited) roundtrip_fuzz_fail("splice of a located span failed");
    auto again = rt::locate_source_text(*edited, id);
    if (!again || again->text != span->text) roundtrip_fuzz_fail("spliced payload does not read back");
    auto restored = rt::apply_text_edits(*edited, {{*again, ""}});
    if (!restored) roundtrip_fuzz_fail("second splice failed");
    std::string expected(part.substr(0, span->start));
    expected.append(part.substr(span->end));
    if (*restored != expected) roundtrip_fuzz_fail("splice touched bytes outside the span");
  }

  auto pair = rt::diff_text_payload(rich, rich);
  if (!pair && pair.error().empty()) roundtrip_fuzz_fail("comparison failed without a message");
  if (pair && pair->old_payload != pair->new_payload) {
    // An unchanged rich text whose payload holds a line break or control character is refused; any
    // other must give its payload twice.
    roundtrip_fuzz_fail("unchanged rich text gave two payloads");
  }
  return 0;
}
