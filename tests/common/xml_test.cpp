/*
 * Pins down the XML module: a pull tokenizer that reports events with byte spans, lookups that
 * return elements as spans, a splicer, a writer and a family of escapes. Most tests are tables
 * that pull events until the end or the first error and compare kinds, offsets and messages. Spans
 * are the shared currency: they index the original input, so an event can be copied back byte for
 * byte, an element cut out or an edit applied. The later tests close the loop by feeding writer
 * output back into the tokenizer.
 */
#include "common/xml.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace {

namespace xt = oxv::xml;

// The switch has no default label, so a compiler that checks enum switches can point out a kind
// added later; until it is named here it would print as "?".
std::string_view xml_test_kind(xt::EventKind k) {
  switch (k) {
    case xt::EventKind::byte_order_mark: return "bom";
    case xt::EventKind::declaration: return "decl";
    case xt::EventKind::processing_instruction: return "pi";
    case xt::EventKind::comment: return "comment";
    case xt::EventKind::cdata: return "cdata";
    case xt::EventKind::start_element: return "start";
    case xt::EventKind::end_element: return "end";
    case xt::EventKind::empty_element: return "empty";
    case xt::EventKind::text: return "text";
    case xt::EventKind::end_of_input: return "eoi";
  }
  return "?";
}

// One line per event: kind, span, depth, name, content span and text, attributes as name=value.
std::vector<std::string> xml_test_trace(std::string_view input, xt::Options options = {}) {
  xt::Tokenizer tokenizer(input, options);
  std::vector<std::string> out;
  for (;;) {
    auto e = tokenizer.next();
    if (!e) {
      // An error becomes the last line of the trace, so a table row that should read cleanly fails
      // with the message in view, and callers can test back() for it.
      out.push_back(e.error());
      break;
    }
    const xt::Event& ev = **e;
    // The end event is left out, which is why an empty fragment gives an empty trace.
    if (ev.kind == xt::EventKind::end_of_input) break;
    std::string line = fmt::format("{} {}-{} d{}", xml_test_kind(ev.kind), ev.span.begin, ev.span.end, ev.depth);
    if (!ev.name.qualified.empty()) line += fmt::format(" {}", ev.name.qualified);
    for (const auto& a : ev.attributes) line += fmt::format(" {}={}", a.name.qualified, a.value);
    // Only these four kinds have a content span printed, so the expected lines for tags stop after
    // the attributes.
    if (ev.kind == xt::EventKind::text || ev.kind == xt::EventKind::cdata || ev.kind == xt::EventKind::comment ||
        ev.kind == xt::EventKind::processing_instruction) {
      line += fmt::format(" {}-{} '{}'", ev.content.begin, ev.content.end, ev.text);
    }
    out.push_back(line);
  }
  return out;
}

// An element's start and end share one depth and its content is one deeper. The span covers the
// whole markup and the content span just the inside: in the third row the instruction is 11-24,
// its four bytes "<?pi" and two spaces are skipped, and 'data ' is 17-22 with its trailing space
// kept. White space outside the root is reported as text too, so no byte goes missing between
// events.
TEST(Xml, ReportsEveryEventKindWithExactSpans) {
  struct Case {
    std::string input;
    std::vector<std::string> trace;
  } cases[] = {
      {R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)" "\n<a:r><a:t>x</a:t><a:br/></a:r>",
       {"decl 0-55 d0 xml version=1.0 encoding=UTF-8 standalone=yes", "text 55-56 d0 55-56 '\n'", "start 56-61 d0 a:r", "start 61-66 d1 a:t", "text 66-67 d2 66-67 'x'", "end 67-73 d1 a:t",
        "empty 73-80 d1 a:br", "end 80-86 d0 a:r"}},
      {"\xEF\xBB\xBF<a/>", {"bom 0-3 d0", "empty 3-7 d0 a"}},
      {"<r><!--c--><?pi  data ?><![CDATA[<&>]]></r>",
       {"start 0-3 d0 r", "comment 3-11 d1 7-8 'c'", "pi 11-24 d1 pi 17-22 'data '",
        "cdata 24-39 d1 33-36 '<&>'", "end 39-43 d0 r"}},
      {"<a x = 'one' y=\"t&amp;o\"\n/>", {"empty 0-27 d0 a x=one y=t&o"}},
      {"<a></a >", {"start 0-3 d0 a", "end 3-8 d0 a"}},
      {"<!-- lead --><a/><?after?>\n",
       {"comment 0-13 d0 4-10 ' lead '", "empty 13-17 d0 a", "pi 17-26 d0 after 24-24 ''", "text 26-27 d0 26-27 '\n'"}},
  };
  for (const auto& c : cases) EXPECT_EQ(xml_test_trace(c.input), c.trace) << c.input;
}

// Raw spans and decoded values are checked apart: raw_value gives the bytes between the quotes as
// they stand in the input, while value has references expanded and white space normalized. The raw
// string holds a literal tab between c and d, which an editor must not turn into spaces.
TEST(Xml, GivesNamesAndAttributesWithTheirSpans) {
  const std::string in = R"(<p:cNvPr id="4" r:id='rId2' descr="a&lt;b&#10;c	d"/>)";
  xt::Tokenizer t(in);
  auto e = t.next();
  ASSERT_TRUE(e) << e.error();
  const xt::Event& ev = **e;
  EXPECT_EQ(ev.kind, xt::EventKind::empty_element);
  EXPECT_EQ(ev.name.prefix, "p");
  EXPECT_EQ(ev.name.local, "cNvPr");
  EXPECT_EQ(ev.name.span.of(in), "p:cNvPr");
  ASSERT_EQ(ev.attributes.size(), 3u);
  // attribute() returns a pointer that is null when the name is absent, so the size is asserted
  // before this dereference.
  const xt::Attribute& rid = *ev.attribute("r:id");
  EXPECT_EQ(rid.name.prefix, "r");
  EXPECT_EQ(rid.name.local, "id");
  EXPECT_EQ(rid.name.span.of(in), "r:id");
  EXPECT_EQ(rid.span.of(in), "r:id='rId2'");
  EXPECT_EQ(rid.raw_value.of(in), "rId2");
  EXPECT_EQ(ev.attribute("id")->value, "4");  // exact qualified match: "id" is not "r:id"
  const xt::Attribute& descr = *ev.attribute("descr");
  EXPECT_EQ(descr.raw_value.of(in), "a&lt;b&#10;c\td");
  EXPECT_EQ(descr.value, "a<b\nc d");  // the reference keeps its line feed, the literal tab becomes a space
  EXPECT_EQ(ev.attribute("name"), nullptr);
}

// Each row is read in three places, because element text, attribute values and unescape() must
// agree on what is accepted. Character references must name a character XML allows, so zero,
// surrogates, U+FFFE and values past U+10FFFF are refused, and the hexadecimal marker is a
// lower-case x. A literal carriage return, alone or before a line feed, reads as one line feed,
// but &#13; stays a carriage return.
TEST(Xml, ExpandsOnlyPredefinedEntitiesAndValidCharacterReferences) {
  struct Case {
    std::string raw;
    std::string text;  // empty with `kind` set: an error
    std::optional<xt::ErrorKind> kind = std::nullopt;
  } cases[] = {
      {"&lt;&gt;&amp;&quot;&apos;", "<>&\"'"},
      {"&#65;&#x42;&#x1F600;&#xe9;", "AB\xF0\x9F\x98\x80\xC3\xA9"},
      {"&#9;&#10;&#13;", "\t\n\r"},
      {"a\r\nb\rc\nd", "a\nb\nc\nd"},
      {"&#0;", "", xt::ErrorKind::reference},
      {"&#1;", "", xt::ErrorKind::reference},
      {"&#xD800;", "", xt::ErrorKind::reference},
      {"&#xFFFE;", "", xt::ErrorKind::reference},
      {"&#x110000;", "", xt::ErrorKind::reference},
      {"&#99999999999999999999999;", "", xt::ErrorKind::reference},
      {"&#X41;", "", xt::ErrorKind::reference},
      {"&#;", "", xt::ErrorKind::reference},
      {"&#65", "", xt::ErrorKind::reference},
      {"&nbsp;", "", xt::ErrorKind::reference},
      {"&amp", "", xt::ErrorKind::reference},
      {"a & b", "", xt::ErrorKind::reference},
  };
  for (const auto& c : cases) {
    // As element text, as an attribute value, and through unescape().
    const std::string doc = "<a>" + c.raw + "</a>";
    xt::Tokenizer t(doc);
    ASSERT_TRUE(t.next());
    auto text = t.next();
    auto unescaped = xt::unescape(c.raw);
    if (c.kind) {
      ASSERT_FALSE(text) << c.raw;
      EXPECT_EQ(t.error()->kind, *c.kind) << c.raw;
      // The document puts the three bytes of <a> before the raw text, so for "a & b" the ampersand
      // at 2 is reported at 5.
      EXPECT_EQ(t.error()->offset, 3 + c.raw.find('&')) << c.raw;
      EXPECT_FALSE(unescaped) << c.raw;
    } else {
      ASSERT_TRUE(text) << c.raw << ": " << text.error();
      EXPECT_EQ((*text)->text, c.text);
      EXPECT_EQ((*text)->content.of(doc), c.raw);
      ASSERT_TRUE(unescaped) << unescaped.error();
      EXPECT_EQ(*unescaped, c.text);
    }
    // The value is put between double quotes below, and a double quote inside it would end it
    // early.
    std::string quoted = c.raw;
    for (char& ch : quoted) {
      if (ch == '"') ch = '\'';
    }
    const std::string tag_doc = "<a v=\"" + quoted + "\"/>";
    xt::Tokenizer attr(tag_doc);
    auto tag = attr.next();
    // The decoded value is not compared with c.text, since attributes normalize white space in
    // their own way: a literal tab becomes a space there.
    EXPECT_EQ(tag.has_value(), !c.kind) << c.raw;
    if (c.kind) {
      // The same bad reference has another kind by place: reference in element text,
      // attribute_value inside a tag.
      EXPECT_EQ(attr.error()->kind, xt::ErrorKind::attribute_value) << c.raw;
    }
  }
  EXPECT_EQ(*xt::unescape(""), "");
  EXPECT_EQ(*xt::unescape("\xEF\xBB\xBF" "a&amp;"), "\xEF\xBB\xBF" "a&");
  // A bare < is refused even though it is no reference, so unescape() takes character data and not
  // markup.
  EXPECT_FALSE(xt::unescape("a<b"));
}

// The offset names the byte where the trouble shows, not where reading stopped. A wrong end tag is
// reported at its own start, 6 in <a><b></a>, an unclosed element at the end of the input, 10 in
// <a><b></b>, and a repeated attribute at the second name, 9 in <a x="1" x="2"/>. Unterminated
// comments and CDATA sections point back to their opening.
TEST(Xml, RefusesMalformedInputWithKindAndOffset) {
  struct Case {
    // Kept as a std::string so that the row with a NUL byte holds all nine of its bytes; a plain
    // literal would end at the NUL.
    std::string input;
    xt::ErrorKind kind;
    std::size_t offset;
  } cases[] = {
      {"<a><b></a>", xt::ErrorKind::mismatched_end, 6},
      {"<a><b></b>", xt::ErrorKind::unclosed, 10},
      {"</a>", xt::ErrorKind::unexpected_end, 0},
      {"<a/></a>", xt::ErrorKind::unexpected_end, 4},
      {"<a>&foo;</a>", xt::ErrorKind::reference, 3},
      {R"(<a x="1" x="2"/>)", xt::ErrorKind::duplicate_attribute, 9},
      {R"(<a x="<"/>)", xt::ErrorKind::attribute_value, 6},
      {R"(<a x="1"y="2"/>)", xt::ErrorKind::attribute, 8},
      {"<a x=1/>", xt::ErrorKind::attribute, 5},
      {"<a x/>", xt::ErrorKind::attribute, 4},
      {R"(<a x="1/>)", xt::ErrorKind::attribute, 5},
      {R"(<a b:="1"/>)", xt::ErrorKind::attribute, 3},
      {"<a/><b/>", xt::ErrorKind::outside_root, 4},
      {"<a/>x", xt::ErrorKind::outside_root, 4},
      {"x<a/>", xt::ErrorKind::outside_root, 0},
      {"<a/><![CDATA[x]]>", xt::ErrorKind::outside_root, 4},
      {"", xt::ErrorKind::missing_root, 0},
      {" \n<!--c-->", xt::ErrorKind::missing_root, 10},
      {"<1a/>", xt::ErrorKind::syntax, 0},
      {"<a:b:c/>", xt::ErrorKind::syntax, 1},
      {"<:a/>", xt::ErrorKind::syntax, 1},
      {"<a:/>", xt::ErrorKind::syntax, 1},
      {"< a/>", xt::ErrorKind::syntax, 0},
      {"<a>]]></a>", xt::ErrorKind::syntax, 3},
      {"<a><!-- x -- y --></a>", xt::ErrorKind::syntax, 10},
      {"<a><!-- x ---></a>", xt::ErrorKind::syntax, 10},
      {"<a><!-- x </a>", xt::ErrorKind::syntax, 3},
      {"<a><![CDATA[x</a>", xt::ErrorKind::syntax, 3},
      {"<a><!ELEMENT a ANY></a>", xt::ErrorKind::syntax, 3},
      {"<a", xt::ErrorKind::syntax, 2},
      {"<a></a", xt::ErrorKind::syntax, 3},
      {" <?xml version=\"1.0\"?><a/>", xt::ErrorKind::syntax, 1},
      {"<a/><?XML x?>", xt::ErrorKind::syntax, 4},
      {"<?xml?><a/>", xt::ErrorKind::syntax, 0},
      {"<?xml version=\"2.0\"?><a/>", xt::ErrorKind::syntax, 0},
      {"<?xml version=\"1.0\" standalone=\"maybe\"?><a/>", xt::ErrorKind::syntax, 0},
      {"<?xml version=\"1.0\" encoding=\"UTF-16\"?><a/>", xt::ErrorKind::encoding, 30},
      {"<a>\xC3\x28</a>", xt::ErrorKind::encoding, 3},
      {"<a>\xC0\xAF</a>", xt::ErrorKind::encoding, 3},
      {"<a>\xED\xA0\x80</a>", xt::ErrorKind::encoding, 3},
      {"<a>\xEF\xBF\xBF</a>", xt::ErrorKind::encoding, 3},
      {std::string("<a>\x01</a>"), xt::ErrorKind::encoding, 3},
      {std::string("<a>x\0</a>", 9), xt::ErrorKind::encoding, 4},
      {"<a t=\"\xFF\"/>", xt::ErrorKind::encoding, 6},
      {"<a\xFF/>", xt::ErrorKind::encoding, 2},
      {"<a>\xFF</b>", xt::ErrorKind::encoding, 3},  // the earlier fault wins
      {"<a/>\xEF\xBB\xBF", xt::ErrorKind::outside_root, 4},  // a byte order mark only at the start
      {"<!DOCTYPE a><a/>", xt::ErrorKind::doctype, 0},
  };
  for (const auto& c : cases) {
    xt::Tokenizer t(c.input);
    oxv::Result<const xt::Event*> e;
    // Pulls until an error or the end. Reaching the end leaves a good result in e, which the
    // assertion below turns into a failure.
    do {
      e = t.next();
    } while (e && (*e)->kind != xt::EventKind::end_of_input);
    ASSERT_FALSE(e) << c.input;
    ASSERT_NE(t.error(), nullptr);
    EXPECT_EQ(t.error()->kind, c.kind) << c.input << ": " << e.error();
    EXPECT_EQ(t.error()->offset, c.offset) << c.input << ": " << e.error();
    // The fault is available in two ways, as the result's text and as the structured error on the
    // tokenizer, and the two must carry the same message.
    EXPECT_EQ(e.error(), t.error()->message);
    EXPECT_TRUE(e.error().starts_with(fmt::format("xml error at byte {}: ", c.offset))) << e.error();
    // The error stays: a caller that keeps pulling cannot get past it.
    auto again = t.next();
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), e.error());
  }
}

TEST(Xml, MessagesNameTheFault) {
  // Returns the first error's text. An input that reads to its end gives "no error", which matches
  // none of the expected messages.
  auto message = [](std::string_view in) {
    xt::Tokenizer t(in);
    for (;;) {
      auto e = t.next();
      if (!e) return e.error();
      if ((*e)->kind == xt::EventKind::end_of_input) return std::string("no error");
    }
  };
  EXPECT_EQ(message("<a:p><a:r></a:p>"), "xml error at byte 10: end tag </a:p> does not match <a:r> opened at byte 5");
  EXPECT_EQ(message("<a:p><a:r>"), "xml error at byte 10: element <a:r> opened at byte 5 is not closed");
  EXPECT_EQ(message("<a>&nbsp;</a>"), "xml error at byte 3: undefined entity &nbsp;");
  EXPECT_EQ(message(R"(<a x="1" x="2"/>)"), "xml error at byte 9: duplicate attribute x");
  EXPECT_EQ(message("<!DOCTYPE a><a/>"), "xml error at byte 0: document type declarations are not allowed");
  EXPECT_EQ(message("<a>\xC3</a>"), "xml error at byte 3: invalid UTF-8");
  // Names quoted in messages are cut short.
  EXPECT_LT(message("<a></" + std::string(100000, 'b') + ">").size(), 200u);
}

TEST(Xml, RefusesADoctypeBeforeReadingAnythingInIt) {
  // The classic entity bomb: refused at the first bytes of the declaration, with nothing expanded.
  std::string bomb = "<?xml version=\"1.0\"?>\n<!DOCTYPE lolz [\n<!ENTITY lol \"lol\">\n";
  // Builds nine entities, each made of ten references to the one before. Every level multiplies by
  // ten, so expanding &lol9; would give 10^9 copies of "lol". The first level refers to the
  // unnumbered lol, hence the empty suffix when i is 1.
  for (int i = 1; i <= 9; ++i) {
    bomb += fmt::format("<!ENTITY lol{} \"", i);
    for (int j = 0; j < 10; ++j) bomb += fmt::format("&lol{};", i == 1 ? std::string() : std::to_string(i - 1));
    bomb += "\">\n";
  }
  bomb += "]>\n<lolz>&lol9;</lolz>";
  xt::Tokenizer t(bomb);
  // The XML declaration and the line feed after it are read normally, which shows that the refusal
  // comes from the DOCTYPE itself.
  ASSERT_EQ((*t.next())->kind, xt::EventKind::declaration);
  ASSERT_EQ((*t.next())->kind, xt::EventKind::text);
  EXPECT_FALSE(t.next());
  EXPECT_EQ(t.error()->kind, xt::ErrorKind::doctype);
  EXPECT_EQ(t.error()->offset, bomb.find("<!DOCTYPE"));
  // The position stays at the start of the declaration, so nothing inside it was consumed.
  EXPECT_EQ(t.position(), t.error()->offset);

  // An external entity is refused the same way; without the DTD the reference is simply undefined.
  xt::Tokenizer external("<!DOCTYPE a [<!ENTITY x SYSTEM \"file:///etc/passwd\">]><a>&x;</a>");
  EXPECT_FALSE(external.next());
  EXPECT_EQ(external.error()->kind, xt::ErrorKind::doctype);
}

TEST(Xml, EnforcesCallerLimits) {
  // Gives n open <a> elements around one <b/>, so the deepest element is at level n + 1. Each <a>
  // takes three bytes, which lets the tests compute the expected offset.
  auto nested = [](int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += "<a>";
    s += "<b/>";
    for (int i = 0; i < n; ++i) s += "</a>";
    return s;
  };
  // Returns nothing when the input reads to its end, otherwise a copy of the error. It has to be a
  // copy, because the tokenizer that owns the error ends with this call.
  auto run = [](const std::string& in, xt::Options o) -> std::optional<xt::Error> {
    xt::Tokenizer t(in, o);
    for (;;) {
      auto e = t.next();
      if (!e) return *t.error();
      if ((*e)->kind == xt::EventKind::end_of_input) return std::nullopt;
    }
  };
  xt::Options depth64;
  depth64.max_depth = 64;
  EXPECT_FALSE(run(nested(63), depth64));  // 63 open elements and the empty one inside them: 64
  auto deep = run(nested(64), depth64);
  ASSERT_TRUE(deep);
  EXPECT_EQ(deep->kind, xt::ErrorKind::limit);
  // With 64 elements open, the <b/> would be the 65th level; it starts after 64 tags of three
  // bytes, at 192.
  EXPECT_EQ(deep->offset, 64u * 3);
  // Far past the default depth: refused without recursion or growth.
  auto hostile = run(nested(200000), {});
  ASSERT_TRUE(hostile);
  EXPECT_EQ(hostile->kind, xt::ErrorKind::limit);
  // The default limit is 256 levels, so the 257th <a>, at byte 768, is the one refused.
  EXPECT_EQ(hostile->offset, 256u * 3);

  xt::Options attrs;
  attrs.max_attributes = 3;
  // The limit is inclusive: three attributes pass with max_attributes at 3, and the fourth is
  // refused.
  EXPECT_FALSE(run(R"(<a x="1" y="2" z="3"/>)", attrs));
  auto many = run(R"(<a x="1" y="2" z="3" w="4"/>)", attrs);
  ASSERT_TRUE(many);
  EXPECT_EQ(many->kind, xt::ErrorKind::limit);

  xt::Options events;
  events.max_events = 3;
  // Start tag, text and end tag make exactly three events. The end-of-input event does not count
  // against the limit, or this would fail.
  EXPECT_FALSE(run("<a>x</a>", events));
  auto four = run("<a>x<b/></a>", events);
  ASSERT_TRUE(four);
  EXPECT_EQ(four->kind, xt::ErrorKind::limit);
  EXPECT_EQ(four->offset, 8u);  // the fourth event, </a>

  // A long attribute list is checked for duplicates too (sorted, not pairwise).
  std::string wide = "<a";
  for (int i = 0; i < 500; ++i) wide += fmt::format(" a{}=\"{}\"", i, i);
  EXPECT_FALSE(run(wide + "/>", {}));
  // Two names repeat here, and the one reported is a250, which comes first. The added 1 skips the
  // space in front of it.
  auto dup = run(wide + " a250=\"x\" a7=\"y\"/>", {});
  ASSERT_TRUE(dup);
  EXPECT_EQ(dup->kind, xt::ErrorKind::duplicate_attribute);
  EXPECT_EQ(dup->offset, wide.size() + 1);  // the first repeated name in document order
}

// A part that exercises every event kind, line-end style and escape, written the way producers write them.
const std::string kXmlTestSlide =
    "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\r\n"
    "<!-- made by hand -->\n"
    "<p:sld xmlns:a=\"http://schemas.openxmlformats.org/drawingml/2006/main\" "
    "xmlns:p=\"http://schemas.openxmlformats.org/presentationml/2006/main\" "
    "xmlns:r='http://schemas.openxmlformats.org/officeDocument/2006/relationships'>\r\n"
    "  <p:cSld><p:spTree><p:sp><p:nvSpPr><p:cNvPr id=\"4\" name=\"Title &amp; &#x4E2D;\"  descr='x\ty'/>"
    "</p:nvSpPr><p:txBody><a:bodyPr/><a:p><a:r><a:rPr lang=\"zh-CN\" b = \"1\"/><a:t>\xE4\xB8\xAD\xE6\x96\x87 &lt;&#65;&gt;</a:t></a:r>"
    "<a:br/><a:r><a:t xml:space=\"preserve\">  two\r\nlines  </a:t></a:r></a:p></p:txBody></p:sp>"
    "<?mso-hint keep?><p:extLst><![CDATA[raw <&> ]] text]]></p:extLst></p:spTree></p:cSld >\n"
    "</p:sld>\n<!-- tail -->\n";

// Checks two things at once: each event begins where the last one ended, and copying every event
// gives back the same bytes. Odd spacing such as b = "1" or </p:cSld >, both quote styles and both
// line ends must all survive, so copy() cannot rebuild a tag from its parsed parts.
TEST(Xml, CopyingEveryEventReproducesTheInput) {
  xt::Tokenizer t(kXmlTestSlide);
  // The writer is given the same string as the tokenizer, because the spans it copies are offsets
  // into that string.
  xt::Writer w(kXmlTestSlide);
  std::size_t expected_begin = 0;
  for (;;) {
    auto e = t.next();
    ASSERT_TRUE(e) << e.error();
    if ((*e)->kind == xt::EventKind::end_of_input) break;
    EXPECT_EQ((*e)->span.begin, expected_begin);  // events tile the input
    expected_begin = (*e)->span.end;
    w.copy(**e);
  }
  // Closes the tiling check: without it, bytes left over after the last event would go unnoticed.
  EXPECT_EQ(expected_begin, kXmlTestSlide.size());
  auto out = w.finish();
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(*out, kXmlTestSlide);
}

TEST(Xml, TruncatedAndCorruptedInputsFailCleanly) {
  // Every prefix, and every single-byte corruption, either reads or fails with an offset inside the
  // input; the sanitizers catch any read past the end.
  auto drain = [](std::string_view in, xt::Options o) {
    xt::Tokenizer t(in, o);
    // The bound turns a tokenizer that stops advancing into a reported failure instead of a hang.
    // It must stay above the number of events the slide can give.
    for (int guard = 0; guard < 100000; ++guard) {
      auto e = t.next();
      if (!e) {
        // An offset equal to the size is allowed, since a fault found at the end of the input is
        // reported there, as with "<a" at 2.
        EXPECT_LE(t.error()->offset, in.size());
        return;
      }
      if ((*e)->kind == xt::EventKind::end_of_input) return;
      EXPECT_LE((*e)->span.end, in.size());
    }
    ADD_FAILURE() << "no end";
  };
  xt::Options fragment;
  fragment.fragment = true;
  // Prefixes are read as whole documents. Suffixes start in the middle of tags, text or nested
  // elements, so they are read as fragments, where text before any element is no error in itself
  // and the reading gets further.
  for (std::size_t n = 0; n < kXmlTestSlide.size(); ++n) {
    drain(std::string_view(kXmlTestSlide).substr(0, n), {});
    drain(std::string_view(kXmlTestSlide).substr(n), fragment);
  }
  // These are the bytes that open, close or separate markup, plus a NUL and 0x80, a UTF-8
  // continuation byte that cannot stand without a lead byte.
  const char corruptions[] = {'<', '>', '&', '"', '\'', '/', '\0', '\x80', ']', '-', '?', '!', ';', '='};
  for (std::size_t n = 0; n < kXmlTestSlide.size(); ++n) {
    for (char c : corruptions) {
      // A new copy for each try, so exactly one byte differs from the good slide.
      std::string bad = kXmlTestSlide;
      bad[n] = c;
      drain(bad, {});
    }
  }
}

// Lookups depend on where the tokenizer stands, so each check must follow the right next(). A
// scope opens with the element that declares it and lasts through its end tag; it is dropped when
// the following event is pulled.
TEST(Xml, ResolvesPrefixesFromDeclarationsInScope) {
  const std::string in = R"(<r xmlns="urn:d" xmlns:a="urn:a"><a:x xmlns:a="urn:inner" xmlns="">)"
                         R"(<y/></a:x><z a:k="v"/></r>)";
  xt::Tokenizer t(in);
  // An undeclared prefix comes back as "-", which cannot be mistaken for one of the URIs in the
  // input.
  auto uri = [&](std::string_view prefix) { return std::string(t.namespace_uri(prefix).value_or("-")); };
  ASSERT_TRUE(t.next());  // <r>
  EXPECT_EQ(uri(""), "urn:d");
  EXPECT_EQ(uri("a"), "urn:a");
  EXPECT_EQ(uri("b"), "-");
  // The xml prefix is bound by the namespace standard itself and needs no declaration.
  EXPECT_EQ(uri("xml"), "http://www.w3.org/XML/1998/namespace");
  ASSERT_TRUE(t.next());  // <a:x>: its own declarations apply to itself
  EXPECT_EQ(uri("a"), "urn:inner");
  EXPECT_EQ(uri(""), "-");  // xmlns="" takes the default away
  ASSERT_TRUE(t.next());    // <y/>
  EXPECT_EQ(uri(""), "-");
  auto end = t.next();  // </a:x>: still in its scope
  ASSERT_TRUE(end);
  EXPECT_EQ((*end)->kind, xt::EventKind::end_element);
  EXPECT_EQ(uri("a"), "urn:inner");
  ASSERT_TRUE(t.next());  // <z/>: back in the outer scope
  EXPECT_EQ(uri("a"), "urn:a");
  EXPECT_EQ(uri(""), "urn:d");
}

// Fragment mode lifts the rules about a single root: text may stand at the top level, several
// elements may follow each other and the input may be empty. Tags must still balance, so an
// unclosed <a> and a stray </a> fail as they do in a document.
TEST(Xml, ReadsFragmentsAndSingleElementsOfALargerPart) {
  xt::Options fragment;
  fragment.fragment = true;
  EXPECT_EQ(xml_test_trace("x<a/>y<b></b>", fragment),
            (std::vector<std::string>{"text 0-1 d0 0-1 'x'", "empty 1-5 d0 a", "text 5-6 d0 5-6 'y'",
                                      "start 6-9 d0 b", "end 9-13 d0 b"}));
  EXPECT_EQ(xml_test_trace("<a>", fragment).back(), "xml error at byte 3: element <a> opened at byte 0 is not closed");
  EXPECT_EQ(xml_test_trace("</a>", fragment).back(), "xml error at byte 0: end tag </a> with no element open");
  EXPECT_TRUE(xml_test_trace("", fragment).empty());

  // Reading from an offset: spans stay offsets into the whole part.
  const std::string part = "<r><a:p><a:r><a:t>x</a:t></a:r></a:p><a:p/></r>";
  xt::Tokenizer t(part, 3, fragment);
  auto first = t.next();
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)->span, (xt::Span{3, 8}));
  // Called while the current event is a start tag, it reads on to the matching end tag and returns
  // the spans of the whole element. The <a:p/> after it stays unread.
  auto el = t.read_element();
  ASSERT_TRUE(el) << el.error();
  EXPECT_EQ(el->whole.of(part), "<a:p><a:r><a:t>x</a:t></a:r></a:p>");
  EXPECT_EQ(el->content().of(part), "<a:r><a:t>x</a:t></a:r>");
  // Starting one byte past the end is reported as an error by the first next().
  EXPECT_FALSE(xt::Tokenizer(part, part.size() + 1, fragment).next());
}

TEST(Xml, FindsElementsAndTheirMatchingEnds) {
  const std::string in = "<p:txBody><a:p><a:p>in<a:p/></a:p>x</a:p><a:pPr algn=\"ctr\"/><p:p/></p:txBody>";
  // Nested elements of the same name balance; the search skips nothing before `from`.
  auto outer = xt::find_element(in, "p");
  // Two levels are tested: a failed result means the input is malformed, a good but empty one
  // means that nothing matched. Only then may the element be dereferenced twice.
  ASSERT_TRUE(outer && *outer) << (outer ? "" : outer.error());
  EXPECT_EQ((*outer)->whole.of(in), "<a:p><a:p>in<a:p/></a:p>x</a:p>");
  EXPECT_EQ((*outer)->start_tag.of(in), "<a:p>");
  EXPECT_EQ((*outer)->end_tag.of(in), "</a:p>");
  EXPECT_FALSE((*outer)->empty);
  // Starting right after the outer start tag leaves that element out, so the first match is the
  // nested one.
  auto inner = xt::find_element(in, "a:p", (*outer)->start_tag.end);
  ASSERT_TRUE(inner && *inner);
  EXPECT_EQ((*inner)->whole.of(in), "<a:p>in<a:p/></a:p>");
  auto empty = xt::find_element(in, "a:p", (*inner)->start_tag.end);
  ASSERT_TRUE(empty && *empty);
  EXPECT_TRUE((*empty)->empty);
  EXPECT_EQ((*empty)->whole.of(in), "<a:p/>");
  // An empty element has no inside, so its content is a zero-length span at its end.
  EXPECT_EQ((*empty)->content(), (xt::Span{(*empty)->whole.end, (*empty)->whole.end}));
  // A local name matches any prefix, a qualified one only itself.
  auto by_local = xt::find_element(in, "p", (*outer)->whole.end);
  ASSERT_TRUE(by_local && *by_local);
  EXPECT_EQ((*by_local)->name.qualified, "p:p");
  auto none = xt::find_element(in, "a:p", (*outer)->whole.end);
  ASSERT_TRUE(none);
  // Nothing found is a good result with no element. The rest of the input ends in </p:txBody>,
  // whose start tag lies before the offset, and that is not reported as an error here. <a:pPr>
  // does not match either, since names are compared whole.
  EXPECT_FALSE(*none);
  EXPECT_FALSE(xt::find_element("<a><b></a>", "b"));  // the element's own faults are reported

  // By offset: only that element is read, whatever follows it.
  const std::size_t at = in.find("<a:p>in");
  auto el = xt::element_at(in, at);
  ASSERT_TRUE(el) << el.error();
  EXPECT_EQ(el->whole, (*inner)->whole);
  // The text after the element is replaced with a stray end tag, which would fail if the reading
  // went past the matching </a:p>.
  auto broken_after = xt::element_at(in.substr(0, el->whole.end) + "</zzz>", at);
  EXPECT_TRUE(broken_after);
  // One byte further is the letter a and not a <, so no tag can begin there.
  auto not_a_tag = xt::element_at(in, at + 1);
  ASSERT_FALSE(not_a_tag);
  EXPECT_EQ(not_a_tag.error(), fmt::format("xml error at byte {}: no element starts here", at + 1));
  EXPECT_FALSE(xt::element_at(in, in.find("</a:p>")));

  // Attributes by offset, unescaped.
  const std::size_t ppr = in.find("<a:pPr");
  EXPECT_EQ(*xt::attribute_at(in, ppr, "algn"), std::optional<std::string>("ctr"));
  // A missing attribute is a good result holding nothing, so callers can tell it from a tag that
  // could not be read.
  EXPECT_EQ(*xt::attribute_at(in, ppr, "lvl"), std::nullopt);
  // The <a:latin> here is not closed, yet the lookup works: just the one tag is read, not the
  // element.
  EXPECT_EQ(*xt::attribute_at("<a:latin typeface=\"A &amp; B\">", 0, "typeface"), std::optional<std::string>("A & B"));

  // read_element needs an element event.
  xt::Tokenizer t("<r>x</r>");
  ASSERT_TRUE(t.next());
  ASSERT_TRUE(t.next());
  EXPECT_FALSE(t.read_element());
}

// Spans are half-open, and the input is 14 bytes long, so {5, 8} is "old" and {14, 14} appends at
// the end. The replacement goes in as it is: &amp; stays &amp;, so a caller with plain text must
// escape it first.
TEST(Xml, SplicesReplacementsAndInsertions) {
  const std::string in = "<a:t>old</a:t>";
  EXPECT_EQ(*xt::splice(in, {5, 8}, "new &amp; more"), "<a:t>new &amp; more</a:t>");
  EXPECT_EQ(*xt::splice(in, {0, 0}, "<x/>"), "<x/><a:t>old</a:t>");
  EXPECT_EQ(*xt::splice(in, {14, 14}, "!"), "<a:t>old</a:t>!");
  // Given out of order; an insertion at the start of a replacement goes before it.
  std::vector<xt::Edit> edits{{{5, 8}, "B"}, {{14, 14}, "C"}, {{5, 5}, "A"}, {{0, 5}, "<a:t xml:space=\"preserve\">"}};
  EXPECT_EQ(*xt::splice(in, edits), "<a:t xml:space=\"preserve\">AB</a:t>C");
  // [0, 6) and [5, 8) share byte 5, and the message names the start of the later span. Spans that
  // only touch, like {0, 5} and {5, 8} above, are accepted.
  auto overlap = xt::splice(in, std::vector<xt::Edit>{{{0, 6}, ""}, {{5, 8}, ""}});
  ASSERT_FALSE(overlap);
  EXPECT_EQ(overlap.error(), "splice spans overlap at byte 5");
  // A span past the end and a span whose end lies before its start are both refused rather than
  // clamped.
  EXPECT_FALSE(xt::splice(in, {10, 20}, ""));
  EXPECT_FALSE(xt::splice(in, {8, 5}, ""));
}

TEST(Xml, EscapesTextAndAttributeValues) {
  struct Case {
    // Rows with a NUL need an explicit length, and the literal is split before b because the hex
    // escape \x1F would otherwise take the b as another digit.
    std::string in;
    // In text a carriage return is written as &#13;, because a reader turns a literal one into a
    // line feed.
    std::string text;
    // Attributes also need tabs and line feeds as references, since a reader turns literal ones
    // into spaces, and double quotes escaped, since one would end the value.
    std::string attribute;
  } cases[] = {
      {"x & y", "x &amp; y", "x &amp; y"},
      {"<a href=\"q\">'s", "&lt;a href=\"q\"&gt;'s", "&lt;a href=&quot;q&quot;&gt;'s"},
      {"]]>", "]]&gt;", "]]&gt;"},
      {"a\tb\nc\r\nd", "a\tb\nc&#13;\nd", "a&#9;b&#10;c&#13;&#10;d"},
      {std::string("a\x01\x08\x0B\x1F" "b\0c", 8), "abc", "abc"},        // not expressible in XML: dropped
      {"\xE4\xB8\xAD\xEF\xBF\xBE\xEF\xBF\xBF\xEF\xBF\xBD", "\xE4\xB8\xAD\xEF\xBF\xBD", "\xE4\xB8\xAD\xEF\xBF\xBD"},
      {"ok\xC3(\xFF", "ok\xEF\xBF\xBD(\xEF\xBF\xBD", "ok\xEF\xBF\xBD(\xEF\xBF\xBD"},  // invalid UTF-8 repaired
  };
  for (const auto& c : cases) {
    EXPECT_EQ(xt::escape_text(c.in), c.text) << c.in;
    EXPECT_EQ(xt::escape_attribute(c.in), c.attribute) << c.in;
    // What the writer escapes, the tokenizer reads back as written (less what had to be dropped).
    xt::Writer w;
    w.start_element("a:t", {{"v", c.in}});
    w.text(c.in);
    w.end_element("a:t");
    auto out = w.finish();
    ASSERT_TRUE(out) << out.error();
    xt::Tokenizer t(*out);
    auto start = t.next();
    ASSERT_TRUE(start) << start.error();
    // Copied into a string before the next pull, so the comparison does not depend on the event
    // staying as it is.
    const std::string value(start.value()->attribute("v")->value);
    // Each row keeps at least one character after the dropping. A row that lost them all would put
    // the end tag here instead of a text event.
    auto text = t.next();
    ASSERT_TRUE(text) << text.error();
    const std::string read(text.value()->text);
    // Escaping and then unescaping leaves the input with forbidden characters dropped and bad
    // UTF-8 replaced, which is what a reader can get back. Both the attribute and the text must
    // equal it, tabs and line ends included.
    std::string expected = xt::escape_text(c.in);
    expected = *xt::unescape(expected);
    EXPECT_EQ(value, expected) << c.in;
    EXPECT_EQ(read, expected) << c.in;
  }
}

TEST(XmlEscape, ReplacesTheFiveCharactersOnly) {
  EXPECT_EQ(oxv::xml::escape_markup(R"(a<b & "c" 'd'> 中文)"),
            "a&lt;b &amp; &quot;c&quot; &apos;d&apos;&gt; 中文");
  // Not idempotent: an escaped text escaped again escapes its own entities.
  EXPECT_EQ(oxv::xml::escape_markup(oxv::xml::escape_markup("&")), "&amp;amp;");
  EXPECT_EQ(oxv::xml::escape_markup(""), "");
}

TEST(XmlEscape, DropsCharactersXmlCannotCarry) {
  // A vertical tab pasted from a word processor, the other C0 controls, U+FFFE and U+FFFF go; tab, line
  // feed, carriage return and the neighbours of the two non-characters stay.
  EXPECT_EQ(oxv::xml::escape_markup(std::string("a\x0b\x01\x00" "b\x1f\x0c", 7) + "\tc\nd\re"), "ab\tc\nd\re");
  EXPECT_EQ(oxv::xml::escape_markup("x\xEF\xBF\xBEy\xEF\xBF\xBFz"), "xyz");
  // U+FFFD, U+FFFC and U+FFBE share leading bytes or final bytes with the dropped characters, so a
  // match on fewer than all three bytes would lose them.
  EXPECT_EQ(oxv::xml::escape_markup("\xEF\xBF\xBD\xEF\xBF\xBC\xEF\xBE\xBE"), "\xEF\xBF\xBD\xEF\xBF\xBC\xEF\xBE\xBE");
  // A sequence cut after two bytes is copied as it is, so the check for a third byte must respect
  // the end of the text.
  EXPECT_EQ(oxv::xml::escape_markup("\xEF\xBF"), "\xEF\xBF");
}

// Appending escapes onto what is already there, exactly as escape_markup would give it.
TEST(XmlEscape, AppendedEscapeMatchesTheEscapedCopy) {
  // The prefix holds markup of its own, which must stay unescaped. Both quote settings are run
  // because the flag has to reach the appending form as well.
  for (bool quotes : {true, false}) {
    for (std::string_view text : {std::string_view(R"(a<b & "c" 'd'> 中文)"), std::string_view("\x01<\xEF\xBF\xBE>\x02"),
                                  std::string_view("plain"), std::string_view("")}) {
      std::string out = "<a:t>";
      oxv::xml::append_escaped_markup(out, text, quotes);
      EXPECT_EQ(out, "<a:t>" + oxv::xml::escape_markup(text, quotes)) << text << " quotes " << quotes;
    }
  }
  // The loop compares two functions with each other, so this line fixes the form without quote
  // escaping by its literal result.
  EXPECT_EQ(oxv::xml::escape_markup(R"("x" 'y' <z>)", false), R"("x" 'y' &lt;z&gt;)");
}
// Every escape of this module side by side, on the characters where the office writers, the report writer,
// the slide converter's HTML and the tokenizer's writer each need their own answer.
TEST(XmlEscape, EachEscapeOnTheCharactersWhereTheyDiffer) {
  // The rows show why the escapes cannot stand in for each other. A lone apostrophe is copied by
  // text and attribute, becomes &apos; in markup and &#39; in HTML. A carriage return becomes a
  // reference in text and attribute alone, and bad UTF-8 is repaired only by those two. A vertical
  // tab is dropped by all but the HTML escape, which copies it.
  struct Case {
    std::string in;
    std::string text;       // escape_text
    std::string attribute;  // escape_attribute
    std::string markup;     // escape_markup
    std::string bare;       // escape_markup, quotes copied
    std::string html;       // escape_html
  } cases[] = {
      {"", "", "", "", "", ""},
      {"'", "'", "'", "&apos;", "'", "&#39;"},
      {"it's", "it's", "it's", "it&apos;s", "it's", "it&#39;s"},
      {"\"", "\"", "&quot;", "&quot;", "\"", "&quot;"},
      {"say \"hi\"", "say \"hi\"", "say &quot;hi&quot;", "say &quot;hi&quot;", "say \"hi\"", "say &quot;hi&quot;"},
      {"&<>", "&amp;&lt;&gt;", "&amp;&lt;&gt;", "&amp;&lt;&gt;", "&amp;&lt;&gt;", "&amp;&lt;&gt;"},
      {"a & b", "a &amp; b", "a &amp; b", "a &amp; b", "a &amp; b", "a &amp; b"},
      {"&amp;", "&amp;amp;", "&amp;amp;", "&amp;amp;", "&amp;amp;", "&amp;amp;"},
      {"\r", "&#13;", "&#13;", "\r", "\r", "\r"},
      {"a\r\nb", "a&#13;\nb", "a&#13;&#10;b", "a\r\nb", "a\r\nb", "a\r\nb"},
      {"\t", "\t", "&#9;", "\t", "\t", "\t"},
      {"x\ty\nz", "x\ty\nz", "x&#9;y&#10;z", "x\ty\nz", "x\ty\nz", "x\ty\nz"},
      {"\x0B", "", "", "", "", "\x0B"},
      {"a\x0B" "b", "ab", "ab", "ab", "ab", "a\x0B" "b"},
      {std::string("\0", 1), "", "", "", "", std::string("\0", 1)},
      {"\xEF\xBF\xBE", "", "", "", "", "\xEF\xBF\xBE"},
      {"a\xEF\xBF\xBF" "b", "ab", "ab", "ab", "ab", "a\xEF\xBF\xBF" "b"},
      {"ok\xC3(", "ok\xEF\xBF\xBD(", "ok\xEF\xBF\xBD(", "ok\xC3(", "ok\xC3(", "ok\xC3("},
      {"\xFF", "\xEF\xBF\xBD", "\xEF\xBF\xBD", "\xFF", "\xFF", "\xFF"},
      {"中文 <b>", "中文 &lt;b&gt;", "中文 &lt;b&gt;", "中文 &lt;b&gt;", "中文 &lt;b&gt;", "中文 &lt;b&gt;"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(xt::escape_text(c.in), c.text) << c.in;
    EXPECT_EQ(xt::escape_attribute(c.in), c.attribute) << c.in;
    EXPECT_EQ(xt::escape_markup(c.in), c.markup) << c.in;
    EXPECT_EQ(xt::escape_markup(c.in, /*quotes=*/false), c.bare) << c.in;
    EXPECT_EQ(xt::escape_html(c.in), c.html) << c.in;
    // The appending forms write the same bytes after whatever is there.
    std::string text = "<", attribute = "<", markup = "<";
    // Each string starts with a bare <, which must come out as it was: an append may escape its
    // own argument but not what is already there.
    xt::append_escaped_text(text, c.in);
    xt::append_escaped_attribute(attribute, c.in);
    // The quotes argument is left at its default here, so the result is compared with markup and
    // not with bare.
    xt::append_escaped_markup(markup, c.in);
    EXPECT_EQ(text, "<" + c.text) << c.in;
    EXPECT_EQ(attribute, "<" + c.attribute) << c.in;
    EXPECT_EQ(markup, "<" + c.markup) << c.in;
  }
}

TEST(Xml, WriterCopiesAndRewritesOneElement) {
  // Replace cx and cy of p:notesSz, keep its other attributes byte for byte and everything else untouched.
  const std::string in = "<p:presentation>\n  <p:notesSz  ext='1' cx=\"6858000\"  cy=\"9144000\"/>\n</p:presentation>";
  xt::Tokenizer t(in);
  xt::Writer w(in);
  for (;;) {
    auto e = t.next();
    ASSERT_TRUE(e) << e.error();
    const xt::Event& ev = **e;
    if (ev.kind == xt::EventKind::end_of_input) break;
    // The match needs an empty-element event, so the same element written with separate start and
    // end tags would be copied unchanged.
    if (ev.kind == xt::EventKind::empty_element && ev.name.local == "notesSz") {
      // Between this and close_empty_tag() just attributes may be written; text at this point is
      // recorded as an error.
      w.open_tag(ev.name.qualified);
      for (const auto& a : ev.attributes) {
        // The attribute's own bytes are copied, so ext keeps its single quotes. The space before
        // it is not part of the attribute, which is why two spaces in the input become one.
        if (a.name.qualified != "cx" && a.name.qualified != "cy") w.copy_attribute(a);
      }
      // The new values are written after the kept attributes, so their place in the tag may
      // change: an attribute that followed cy would now come before cx.
      w.attribute("cx", "9144000");
      w.attribute("cy", "6858000");
      w.close_empty_tag();
    } else {
      w.copy(ev);
    }
  }
  auto out = w.finish();
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(*out, "<p:presentation>\n  <p:notesSz ext='1' cx=\"9144000\" cy=\"6858000\"/>\n</p:presentation>");
}

// A wrong call does not stop the caller: the writer remembers the first error and gives it out at
// finish(). Code that writes a long document can therefore check once, at the end.
TEST(Xml, WriterReportsMisuse) {
  struct Case {
    std::function<void(xt::Writer&)> use;
    std::string error;
  } cases[] = {
      {[](xt::Writer& w) { w.start_element("a b"); }, "xml writer: invalid element name a b"},
      {[](xt::Writer& w) { w.empty_element("x", {{"bad\"name", "v"}}); }, "xml writer: invalid attribute name bad\"name"},
      {[](xt::Writer& w) { w.end_element("</x>"); }, "xml writer: invalid element name </x>"},
      {[](xt::Writer& w) { w.open_tag("a"); w.text("t"); }, "xml writer: start tag <a> is not closed"},
      {[](xt::Writer& w) { w.open_tag("a"); }, "xml writer: start tag <a> is not closed"},
      {[](xt::Writer& w) { w.attribute("x", "1"); }, "xml writer: attribute x outside a start tag"},
      {[](xt::Writer& w) { w.close_tag(); }, "xml writer: close_tag without an open start tag"},
      {[](xt::Writer& w) { w.copy(xt::Span{2, 9}); }, "xml writer: span [2, 9) lies outside the source of 3 bytes"},
  };
  for (const auto& c : cases) {
    // The three-byte source matters to the row that copies span [2, 9), whose message quotes that
    // length.
    xt::Writer w("<a>");
    c.use(w);
    // In the row that just opens a tag, this is also the call that meets the open tag, so the
    // expected error is the same as in the row before it.
    w.text("later calls do not hide the first fault");
    auto out = w.finish();
    ASSERT_FALSE(out) << c.error;
    EXPECT_EQ(out.error(), c.error);
  }
  xt::Writer ok("<a>");
  // Copied bytes are not tracked as an open element, and the later end_element("a") is accepted
  // without a matching start_element: balancing the tags is up to the caller.
  ok.copy(xt::Span{0, 3});
  ok.empty_element("b", {{"r:id", "rId1"}, {"name", "A&B"}});
  // raw() writes its argument as it is, whereas the & in the attribute above comes out as &amp;.
  ok.raw("<!--kept-->");
  ok.end_element("a");
  EXPECT_EQ(*ok.finish(), "<a><b r:id=\"rId1\" name=\"A&amp;B\"/><!--kept--></a>");

  EXPECT_TRUE(xt::is_valid_name("a:rPr"));
  EXPECT_TRUE(xt::is_valid_name("\xE4\xB8\xAD-1.x"));
  // A name may have one colon at most, with a valid part on each side: "a:1" fails because the
  // part after the colon starts with a digit, although digits are fine later in a name.
  for (std::string_view bad : {"", "1a", "a:b:c", ":a", "a:", "a b", "a:1"}) EXPECT_FALSE(xt::is_valid_name(bad)) << bad;
}

}  // namespace
