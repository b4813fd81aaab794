/*
 * Checks the XML text helpers against fixed inputs: decoding of character data and CDATA,
 * attribute lookup on a tokenized tag, and small text formatters. The decoding cases run through
 * one table, where an empty error field means success is expected. The attribute cases first pull
 * a tag out of a tokenizer, then query it together with the string it was read from.
 */
#include "document_readers/xml_text.h"

#include <gtest/gtest.h>

namespace doc = document_readers;

namespace {

// The first start or empty tag of `xml`.
const oxv::xml::Event* xt_first_tag(oxv::xml::Tokenizer& reader) {
  while (true) {
    auto event = reader.next();
    // A read error gives null just as the end of input does, so a caller cannot tell them apart.
    if (!event) return nullptr;
    if ((*event)->kind == oxv::xml::EventKind::start_element || (*event)->kind == oxv::xml::EventKind::empty_element)
      return *event;
    // The end arrives as an event of its own, so the loop has to test for it to stop.
    if ((*event)->kind == oxv::xml::EventKind::end_of_input) return nullptr;
  }
}

}  // namespace

TEST(XmlText, DecodesTextByTheReferenceRules) {
  // Hex 4E2D is 中 and decimal 65 is A. Zero, the surrogate D800 and 110000, one past the last code
  // point 10FFFF, are refused. The last row holds both a bad byte and a bad entity, and the decode
  // failure is the one reported.
  struct Case {
    std::string raw;
    std::string out;  // empty with `error`
    std::string error;
  } cases[] = {
      {"a &amp; b", "a & b", ""},
      {"&lt;&gt;&apos;&quot;", "<>'\"", ""},
      {"&#x4E2D;&#65;", "中A", ""},
      {"a ; b", "a ; b", ""},
      {"a & b", "", "ooxml_entity_rejected: XML 包含未允许的实体引用 ("},
      {"&#X4E2D;", "", "ooxml_entity_rejected"},
      {"&#0;", "", "ooxml_entity_rejected"},
      {"&#xD800;", "", "ooxml_entity_rejected"},
      {"&#x110000;", "", "ooxml_entity_rejected"},
      {"&#-1;", "", "ooxml_entity_rejected"},
      {"&#;", "", "ooxml_entity_rejected"},
      {"&nbsp;", "", "ooxml_entity_rejected"},
      {"&AMP;", "", "ooxml_entity_rejected"},
      {"a &amp b &amp;", "", "ooxml_entity_rejected"},
      {"ok \xFF &nbsp;", "", "ooxml_xml_decode_failed: XML 文本解码失败 ("},
  };
  for (const auto& c : cases) {
    auto decoded = doc::decode_xml_text(c.raw);
    if (c.error.empty()) {
      ASSERT_TRUE(decoded) << c.raw << ": " << decoded.error().message;
      EXPECT_EQ(*decoded, c.out);
    } else {
      ASSERT_FALSE(decoded) << c.raw;
      EXPECT_TRUE(decoded.error().message.starts_with(c.error)) << decoded.error().message;
    }
  }
  EXPECT_EQ(*doc::decode_xml_cdata("&lt;"), "&lt;");
  // C3 opens a two-byte UTF-8 sequence that never gets its second byte.
  EXPECT_TRUE(doc::decode_xml_cdata("\xC3").error().message.starts_with("ooxml_xml_decode_failed: CDATA 解码失败 ("));
}

TEST(XmlText, AttributesMatchByQualifiedOrLocalName) {
  const std::string xml = R"(<w:p w:val="one" r:id="r&amp;1" val="two" Id="x"/>)";
  oxv::xml::Tokenizer reader(xml, doc::document_xml_options());
  const auto* tag = xt_first_tag(reader);
  ASSERT_TRUE(tag);
  EXPECT_EQ(doc::xml_attribute(xml, *tag, "val").value(), "one");  // the first match wins
  EXPECT_EQ(doc::xml_attribute(xml, *tag, "w:val").value(), "one");
  EXPECT_EQ(doc::xml_attribute(xml, *tag, "r:id").value(), "r&1");
  EXPECT_EQ(doc::xml_attribute(xml, *tag, "id").value(), "r&1");
  // A prefixed name must match whole, and a miss is an empty value inside a successful result, not
  // an error.
  EXPECT_EQ(doc::xml_attribute(xml, *tag, "x:val").value(), std::nullopt);
  EXPECT_EQ(doc::xml_attribute(xml, *tag, "missing").value(), std::nullopt);

  const std::string plain = R"(<p val="v"/>)";
  oxv::xml::Tokenizer plain_reader(plain, doc::document_xml_options());
  EXPECT_EQ(doc::xml_attribute(plain, *xt_first_tag(plain_reader), "w:val").value(), std::nullopt);
  EXPECT_EQ(doc::xml_local_name("w:p"), "p");
  EXPECT_EQ(doc::xml_local_name("a:b:c"), "c");
  EXPECT_EQ(doc::xml_local_name("p"), "p");
}

TEST(XmlText, TextHelpers) {
  // The ellipsis counts towards the limit, so 4 leaves room for three letters.
  EXPECT_EQ(doc::truncate_chars("abcdef", 4), "abc…");
  EXPECT_EQ(doc::truncate_chars("abcd", 4), "abcd");
  EXPECT_EQ(doc::truncate_chars("中文字符", 3), "中文…");
  // Limit 0 still yields the ellipsis when text was cut.
  EXPECT_EQ(doc::truncate_chars("a", 0), "…");
  EXPECT_EQ(doc::truncate_chars("", 0), "");
  // Letters count in base 26 without a zero digit: 27 = 1*26 + 1 gives AA, 702 = 26*26 + 26 gives
  // ZZ.
  const std::pair<uint32_t, std::string> columns[] = {{0, ""}, {1, "A"}, {26, "Z"}, {27, "AA"}, {702, "ZZ"}, {703, "AAA"},
                                                      {4294967295u, "MWLQKWU"}};
  for (const auto& [n, letters] : columns) EXPECT_EQ(doc::column_letters(n), letters) << n;
  EXPECT_EQ(doc::escape_markdown("a|b*c\r\n"), "a\\|b\\*c\n");
  EXPECT_EQ(doc::escape_markdown("[x]_`\\"), "\\[x\\]\\_\\`\\\\");
}
