// The safe text payloads of the source-preserving round trip: the source text locator, the attribute
// reader, the rich-text payload comparison, the edge white-space rule and the splice.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pptd/roundtrip/roundtrip.h"

namespace {

namespace rt = pptd::roundtrip;

// The body goes straight inside p:txBody, so callers pass whole a:p paragraphs. With a one-run
// paragraph the shape comes to seven elements (p:sp, p:nvSpPr, p:cNvPr, p:txBody, a:p, a:r, a:t),
// a count LocatorBounds relies on.
std::string payload_shape(const std::string& id, const std::string& body) {
  return "<p:sp><p:nvSpPr><p:cNvPr id=\"" + id + "\" name=\"S\"/></p:nvSpPr><p:txBody>" + body + "</p:txBody></p:sp>";
}

// Three elements enclose the shapes, so a shape opens at depth 4. The head is a parameter because
// one locator case needs a processing instruction after the XML declaration.
std::string payload_part(const std::string& shapes, const std::string& head = "<?xml version=\"1.0\"?>") {
  return head + "<p:sld xmlns:p=\"p\" xmlns:a=\"a\"><p:cSld><p:spTree>" + shapes + "</p:spTree></p:cSld></p:sld>";
}

// Folds a lookup into one comparable string: the decoded text, the raw bytes cut from the part by
// the span's offsets, then a mark when white space is preserved. For R&amp;D it gives R&D|R&amp;D,
// which pins start and end to the escaped source rather than to the decoded text.
std::string payload_locate(const std::string& part, const std::string& id) {
  auto span = rt::locate_source_text(part, id);
  if (!span) return "error: " + span.error();
  return span->text + "|" + part.substr(span->start, span->end - span->start) + (span->preserve ? "|preserve" : "");
}

// A second paragraph or run, a field or a comment inside the text spoils the payload; an id found
// twice or not at all spoils the binding. When one of two shapes with the same id is itself
// unsafe, the payload error is the one reported. CDATA and processing instructions refuse the
// whole part, even when they sit outside the wanted shape.
TEST(PptdRoundtripPayload, LocatorCases) {
  const std::string one = "<a:p><a:r><a:t>R&amp;D</a:t></a:r></a:p>";
  struct Case {
    std::string part, id, expected;
  };
  const std::vector<Case> cases = {
      {payload_part(payload_shape("2", one)), "2", "R&D|R&amp;D"},
      {payload_part(payload_shape("2", "<a:p><a:r><a:t xml:space=\"preserve\"> x</a:t></a:r></a:p>")), "2", " x| x|preserve"},
      {payload_part(payload_shape("2", "<a:p><a:r><a:t>a</a:t></a:r><a:br/><a:r><a:t>b</a:t></a:r></a:p>")), "2",
       "error: Source shape does not have one safe paragraph/run/text payload"},
      {payload_part(payload_shape("2", "<a:p><a:r><a:t>a</a:t></a:r><a:fld id=\"f\"/></a:p>")), "2",
       "error: Source shape does not have one safe paragraph/run/text payload"},
      {payload_part(payload_shape("2", "<a:p><a:r><a:t>a<!-- c --></a:t></a:r></a:p>")), "2",
       "error: Source shape does not have one safe paragraph/run/text payload"},
      {payload_part(payload_shape("2", "<a:p><a:r><a:t>a</a:t></a:r></a:p><a:p><a:r><a:t>b</a:t></a:r></a:p>")), "2",
       "error: Source shape does not have one safe paragraph/run/text payload"},
      {payload_part(payload_shape("2", one) + payload_shape("2", "<a:p><a:r><a:t>a</a:t></a:r><a:br/></a:p>")), "2",
       "error: Source shape does not have one safe paragraph/run/text payload"},
      {payload_part(payload_shape("2", one) + payload_shape("2", one)), "2",
       "error: Missing, duplicate or unclosed source text binding"},
      {payload_part(payload_shape("2", one)), "9", "error: Missing, duplicate or unclosed source text binding"},
      {payload_part(payload_shape("2", one) + payload_shape("3", "<a:p><a:r><a:t><![CDATA[x]]></a:t></a:r></a:p>")), "2",
       "error: Unsupported source XML declaration/content"},
      {payload_part(payload_shape("2", one), "<?xml version=\"1.0\"?><?pi x?>"), "2",
       "error: Unsupported source XML declaration/content"},
      {payload_part(payload_shape("2", "<a:p><a:r><a:t xml:space=\"preserve\" xml:space=\"x\">a</a:t></a:r></a:p>")), "2",
       "error: Duplicate source attribute"},
      // Other shapes are passed over without checks.
      {payload_part(payload_shape("3", "<a:p><a:r><a:t>a</a:t></a:r><a:br/></a:p>") + payload_shape("2", one)), "2",
       "R&D|R&amp;D"},
  };
  for (const auto& c : cases) EXPECT_EQ(payload_locate(c.part, c.id), c.expected) << c.part;
}

TEST(PptdRoundtripPayload, LocatorBounds) {
  // Builds a chain in which each element holds the next, so depth grows by one per level while the
  // element count stays far below the node bound tested further down.
  auto nested = [](int levels) {
    std::string open, close;
    for (int i = 0; i < levels; ++i) {
      open += "<x>";
      close = "</x>" + close;
    }
    return open + close;
  };
  // The root and the tree sit at levels 1 to 3; 61 more make 64 open elements, 62 make 65.
  EXPECT_EQ(payload_locate(payload_part(payload_shape("2", "<a:p><a:r><a:t>a</a:t></a:r></a:p>") + nested(61)), "2"), "a|a");
  // The bound shape is sound and comes before the filler, yet one level too many elsewhere refuses
  // the whole part.
  EXPECT_EQ(payload_locate(payload_part(payload_shape("2", "<a:p><a:r><a:t>a</a:t></a:r></a:p>") + nested(62)), "2"),
            "error: XML source exceeds node/depth bounds");
  // sld, cSld, spTree and the shape's 7 elements are 10; the filler brings the count to the bound.
  auto filler = [](std::size_t n) {
    // Empty siblings close at once, so they raise the element count without adding depth.
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += "<y/>";
    return out;
  };
  const std::string shape = payload_shape("2", "<a:p><a:r><a:t>a</a:t></a:r></a:p>");
  // 10 + 99990 gives 100000 elements, which is still accepted.
  EXPECT_EQ(payload_locate(payload_part(shape + filler(100000 - 10)), "2"), "a|a");
  // 10 + 99991 gives 100001, the first count refused.
  EXPECT_EQ(payload_locate(payload_part(shape + filler(100000 - 9)), "2"), "error: XML source exceeds node/depth bounds");
}

TEST(PptdRoundtripPayload, UniqueAttribute) {
  EXPECT_EQ(rt::unique_attribute("<a:t xml:space=\"preserve\">", "xml:space").value(), "preserve");
  // Single quotes delimit a value as well as double ones do.
  EXPECT_EQ(rt::unique_attribute("<p:cNvPr id='7' name=\"&amp;\"/>", "id").value(), "7");
  // An absent attribute is a success that holds no value. Callers must tell it apart from the two
  // failures below: a repeated name and a name without a value.
  EXPECT_FALSE(rt::unique_attribute("<a:t>", "xml:space").value().has_value());
  EXPECT_EQ(rt::unique_attribute("<a:t xml:space=\"a\" b=\"1\" xml:space=\"c\">", "xml:space").error(), "Duplicate source attribute");
  EXPECT_FALSE(rt::unique_attribute("<a:t xml:space>", "xml:space"));
}

// Joins the old and new payloads as decoded text, so an edit to A &amp; B shows up as A & B.
std::string payload_diff(const std::string& old_text, const std::string& new_text) {
  auto pair = rt::diff_text_payload(old_text, new_text);
  if (!pair) return "error: " + pair.error();
  return pair->old_payload + "|" + pair->new_payload;
}

// An edit passes when the markup around a single text payload stays the same: Hello to Hello world
// is fine, while an added style or a b tag is refused. A line break is refused whether typed or
// written as &#10;, but a tab passes. An unchanged text can fail too, if its old form has two text
// pieces, no text or CDATA.
TEST(PptdRoundtripPayload, RichTextComparison) {
  const std::string old_text = "<p><span>Hello</span></p>";
  struct Case {
    std::string old_text, new_text, expected;
  };
  const std::vector<Case> cases = {
      {old_text, old_text, "Hello|Hello"},
      {old_text, "<p><span>Hello world</span></p>", "Hello|Hello world"},
      {old_text, "<p><span>A &amp; B</span></p>", "Hello|A & B"},
      {old_text, "<p><span style=\"color:red\">Hello</span></p>",
       "error: Rich-text markup or formatting changed; round-trip export refused"},
      {old_text, "<p><span><b>Hello</b></span></p>", "error: Text payload cannot introduce rich-text markup"},
      {old_text, "<p><span>Hello&#10;x</span></p>", "error: Only single-line XML-safe text edits are supported"},
      {old_text, "<p><span>a\nb</span></p>", "error: Only single-line XML-safe text edits are supported"},
      {old_text, "<p><span>tab\there</span></p>", "Hello|tab\there"},
      {"<p> <span>Hello</span></p>", "<p> <span>Hello</span></p>", "error: Complex rich text is outside safe round-trip edits"},
      {"<p><span></span></p>", "<p><span></span></p>", "error: Original text has no safe payload"},
      {"<p><![CDATA[x]]></p>", "<p><![CDATA[x]]></p>", "error: Unsupported rich text content"},
      {"Plain", "Plain text", "Plain|Plain text"},
  };
  for (const auto& c : cases) EXPECT_EQ(payload_diff(c.old_text, c.new_text), c.expected) << c.new_text;
}

TEST(PptdRoundtripPayload, EdgesAndSplice) {
  EXPECT_TRUE(rt::has_safe_edges("a b", false));
  EXPECT_FALSE(rt::has_safe_edges(" a", false));
  EXPECT_FALSE(rt::has_safe_edges("a\t", false));
  // U+3000, the ideographic space, counts as edge white space just like ASCII blanks and tabs.
  EXPECT_FALSE(rt::has_safe_edges("a\u3000", false));
  // With the second argument true, edge white space is accepted.
  EXPECT_TRUE(rt::has_safe_edges(" a ", true));

  const std::string part = payload_part(payload_shape("2", "<a:p><a:r><a:t>R&amp;D</a:t></a:r></a:p>") +
                                        payload_shape("3", "<a:p><a:r><a:t>Two</a:t></a:r></a:p>"));
  auto first = rt::locate_source_text(part, "2");
  auto second = rt::locate_source_text(part, "3");
  // Both spans are dereferenced from here on, so a failed lookup must end the test.
  ASSERT_TRUE(first && second);
  // Handed over in reverse order, applied in offset order; new payloads escaped.
  auto spliced = rt::apply_text_edits(part, {{*second, "<2>"}, {*first, "A & 'B'"}});
  ASSERT_TRUE(spliced) << spliced.error();
  std::string expected = part;
  // The later span is replaced first: &lt;2&gt; is longer than Two, and changing the earlier text
  // first would shift the offsets held in second.
  expected.replace(second->start, second->end - second->start, "&lt;2&gt;");
  expected.replace(first->start, first->end - first->start, "A &amp; &apos;B&apos;");
  EXPECT_EQ(*spliced, expected);
  // Splicing the old raw payloads back gives the input.
  EXPECT_EQ(rt::apply_text_edits(part, {{*second, "Two"}}).value(), part);
  // Stretches the first span to the end of the second, so the two edits claim the same bytes and
  // no order of applying them would be right.
  rt::TextSpan overlapping = *first;
  overlapping.end = second->end;
  EXPECT_EQ(rt::apply_text_edits(part, {{overlapping, "x"}, {*second, "y"}}).error(), "Source text edits overlap or escape XML");
  rt::TextSpan beyond = *first;
  // One past the end of the part is enough to be refused.
  beyond.end = part.size() + 1;
  EXPECT_EQ(rt::apply_text_edits(part, {{beyond, "x"}}).error(), "Source text edits overlap or escape XML");
}

}  // namespace
