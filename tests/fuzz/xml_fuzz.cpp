// Fuzzes the XML pull tokenizer: every event of a document (and of a fragment) is read, and its spans
// must lie inside the input and tile it in order; the element and attribute helpers run on the same input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "common/xml.h"

namespace fuzz_xml {

[[noreturn]] void fail(std::string_view what, std::size_t offset) {
  fmt::print(stderr, "fuzz_xml: {} at byte {}\n", what, offset);
  std::abort();
}

void check_inside(const oxv::xml::Span& span, const oxv::xml::Span& event, std::string_view what) {
  if (span.begin > span.end || span.begin < event.begin || span.end > event.end) fail(what, span.begin);
}

// Reads every event; returns the start offsets of the elements seen, for the helpers below.
std::vector<std::size_t> walk(std::string_view input, const oxv::xml::Options& options) {
  using oxv::xml::EventKind;
  std::vector<std::size_t> elements;
  oxv::xml::Tokenizer tokenizer(input, options);
  std::size_t covered = 0;
  for (std::size_t guard = 0;; ++guard) {
    // Every call must make progress: more events than bytes means the tokenizer is stuck.
    if (guard > input.size() + 2) fail("no progress", covered);
    auto event = tokenizer.next();
    if (!event) {
      const oxv::xml::Error* error = tokenizer.error();
      if (error == nullptr) fail("error without details", covered);
      if (error->offset > input.size()) fail("error offset past the input", error->offset);
      auto again = tokenizer.next();
      if (again || again.error() != event.error()) fail("error not sticky", covered);
      return elements;
    }
    const oxv::xml::Event& e = **event;
    if (e.span.begin != covered) fail("gap or overlap between events", e.span.begin);
    if (e.span.end > input.size() || e.span.end < e.span.begin) fail("event outside the input", e.span.begin);
    if (e.kind == EventKind::end_of_input) {
      if (covered != input.size()) fail("end of input before the end", covered);
      if (!e.span.empty()) fail("end of input with bytes", e.span.begin);
      return elements;
    }
    if (e.span.empty()) fail("empty event", e.span.begin);
    covered = e.span.end;
    if (tokenizer.position() != covered) fail("position differs from the event's end", covered);
    if (e.kind == EventKind::processing_instruction || e.kind == EventKind::comment || e.kind == EventKind::cdata ||
        e.kind == EventKind::text) {
      check_inside(e.content, e.span, "content outside its event");
    }
    if (e.kind == EventKind::start_element || e.kind == EventKind::end_element ||
        e.kind == EventKind::empty_element) {
      check_inside(e.name.span, e.span, "name outside its event");
      if (e.name.span.of(input) != e.name.qualified) fail("name differs from its span", e.name.span.begin);
      if (e.name.local.empty()) fail("empty local name", e.name.span.begin);
      if (e.depth >= options.max_depth) fail("depth above the limit", e.span.begin);
      if (e.kind != EventKind::end_element) elements.push_back(e.span.begin);
      (void)tokenizer.namespace_uri(e.name.prefix);
    }
    if (e.kind == EventKind::text && e.content != e.span) fail("text content differs from its span", e.span.begin);
    std::size_t previous_end = e.span.begin;
    for (const oxv::xml::Attribute& a : e.attributes) {
      check_inside(a.span, e.span, "attribute outside its event");
      check_inside(a.name.span, a.span, "attribute name outside the attribute");
      check_inside(a.raw_value, a.span, "attribute value outside the attribute");
      if (a.span.begin < previous_end) fail("attributes out of order", a.span.begin);
      previous_end = a.span.end;
      if (a.name.span.of(input) != a.name.qualified) fail("attribute name differs from its span", a.span.begin);
      if (e.attribute(a.name.qualified) == nullptr) fail("attribute not found by name", a.span.begin);
      // Touch the expanded value so that a stale view is caught by the address sanitizer.
      std::size_t sum = 0;
      for (char c : a.value) sum += static_cast<unsigned char>(c);
      (void)sum;
    }
    std::size_t sum = 0;
    for (char c : e.text) sum += static_cast<unsigned char>(c);
    (void)sum;
  }
}

}  // namespace fuzz_xml

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  oxv::xml::Options options;
  options.max_depth = 64;
  options.max_attributes = 64;
  const auto elements = fuzz_xml::walk(input, options);
  options.fragment = true;
  (void)fuzz_xml::walk(input, options);

  // The helpers that read one element, on the first few elements a full walk found.
  for (std::size_t i = 0; i < elements.size() && i < 4; ++i) {
    auto element = oxv::xml::element_at(input, elements[i]);
    if (element && (element->whole.end > input.size() || element->whole.begin != elements[i])) {
      fuzz_xml::fail("element outside the input", elements[i]);
    }
    (void)oxv::xml::attribute_at(input, elements[i], "r:id");
  }
  (void)oxv::xml::find_element(input, "a:t");
  auto text = oxv::xml::unescape(input);
  if (text) (void)oxv::xml::escape_text(*text);
  (void)oxv::xml::escape_attribute(input);
  return 0;
}
