/*
 * Checks how an Office package is scanned before anything in it is used: what kind it is, which
 * risky parts it has and why it may be refused. The tests build ZIP archives in memory from raw
 * entries, whose declared sizes, flags and modes can disagree with their data. A scan yields
 * either a package, from which parts and relationships are then read, or an error whose text is
 * compared. Opening goes through an input document and also refuses OLE containers and packages of
 * another kind than the one wanted.
 */
#include "document_readers/ooxml_package.h"

#include <gtest/gtest.h>

#include <optional>

#include <fmt/format.h>

#include "agent/tools/document/frame.h"
#include "pptx-core/pptx_gen/template/template_package.h"
#include "support/office_docs.h"
#include "support/raw_zip.h"

namespace doc = document_readers;
using oxv::testing::RawZipEntry;

namespace {

// A minimal main part. Its length also enters the size sums in the limits test, so that test reads
// the size from here and keeps working if the text changes.
const std::string kOxDocXml = "<w:document xmlns:w=\"w\"><w:body><w:p><w:r><w:t>hi</w:t></w:r></w:p></w:body></w:document>";

// The two parts written first are a valid package by themselves, so an error comes from the extra
// entries. Being first also makes the extra entry the one reported when names clash.
std::string ox_docx_with(std::vector<RawZipEntry> extra) {
  std::vector<RawZipEntry> entries = {{.name = "[Content_Types].xml", .data = "<Types/>"},
                                      {.name = "word/document.xml", .data = kOxDocXml}};
  for (auto& e : extra) entries.push_back(std::move(e));
  return oxv::testing::raw_zip(entries);
}

std::string ox_scan_error(std::string bytes) {
  auto package = doc::scan_ooxml_package(std::move(bytes));
  return package ? std::string("ok") : package.error().message;
}

// Gives well-formed XML for any depth, such as <a><a></a></a> for 2, so a refusal can only be
// about the depth.
std::string ox_nested(int depth) {
  std::string s;
  for (int i = 0; i < depth; ++i) s += "<a>";
  for (int i = 0; i < depth; ++i) s += "</a>";
  return s;
}

// The path ends in .docx whatever the bytes are. Tests that pass a workbook or an OLE file
// therefore show that the content decides, not the name.
doc::InputDocument ox_input_of(std::string bytes) {
  doc::InputDocument input;
  input.path = "/x.docx";
  input.bytes = std::move(bytes);
  return input;
}

}  // namespace

TEST(OoxmlPackage, OpensAndClassifies) {
  // The last three names are odd but allowed: a doubled slash, a dot segment in the middle and a
  // folder entry. The external link parts lie under xl in a Word package and are still recorded,
  // so the risk lists do not depend on the kind of package.
  auto package = doc::scan_ooxml_package(ox_docx_with({
      {.name = "word/vbaProject.bin", .data = "x"},
      {.name = "word/embeddings/oleObject1.bin", .data = "x"},
      {.name = "xl/externalLinks/externalLink1.xml", .data = "<externalLink/>"},
      {.name = "xl/externalLinks/_rels/externalLink1.xml.rels", .data = "<Relationships/>"},
      {.name = "word//document2.xml", .data = "<a/>"},
      {.name = "word/./x.xml", .data = "<a/>"},
      {.name = "word/", .data = ""},
  }));
  ASSERT_TRUE(package) << package.error().message;
  EXPECT_EQ(package->kind, doc::OoxmlKind::docx);
  // Two base parts and seven extra ones; the folder entry counts as well.
  EXPECT_EQ(package->stats.entry_count, 9u);
  // Parts are kept under the name written in the archive, with no tidying of slashes or dots, so a
  // lookup has to use that same spelling.
  EXPECT_TRUE(package->parts.contains("word//document2.xml"));
  EXPECT_TRUE(package->parts.contains("word/./x.xml"));
  const auto risk = package->risk.to_json();
  EXPECT_EQ(risk["macro_parts"], oxv::Json::array({"word/vbaProject.bin"}));
  EXPECT_EQ(risk["ole_parts"], oxv::Json::array({"word/embeddings/oleObject1.bin"}));
  // The .rels file beside the external link is not listed: only the link part itself counts.
  EXPECT_EQ(risk["external_link_parts"], oxv::Json::array({"xl/externalLinks/externalLink1.xml"}));
  EXPECT_EQ(risk["records_truncated"], false);
  EXPECT_EQ(risk["execution_performed"], false);
  EXPECT_EQ(*doc::read_package_part(*package, "word/document.xml"), kOxDocXml);
}

TEST(OoxmlPackage, PartsReadThroughTheArchiveOfTheirOwnBytes) {
  // The archive opened by the first read is kept for the next ones; a copy of the package reads through an
  // archive over its own bytes, also once the package it was copied from is gone.
  std::optional<doc::OoxmlPackage> first = *doc::scan_ooxml_package(ox_docx_with({{.name = "word/a.xml", .data = "<a/>"}}));
  ASSERT_EQ(*doc::read_package_part(*first, "word/a.xml"), "<a/>");
  // Copied after the first read, when the original already has its archive open. A copy that
  // simply shared that archive would be reading the original's bytes.
  doc::OoxmlPackage copy = *first;
  EXPECT_EQ(*doc::read_package_part(*first, "word/document.xml"), kOxDocXml);
  // Destroys the original with its bytes. From here on, an archive still tied to them would read
  // freed memory.
  first.reset();
  EXPECT_EQ(*doc::read_package_part(copy, "word/document.xml"), kOxDocXml);
  EXPECT_EQ(*doc::read_package_part(copy, "word/a.xml"), "<a/>");
  // After a move the bytes belong to another object, and the archive has to go with them or be
  // opened again.
  doc::OoxmlPackage moved = std::move(copy);
  EXPECT_EQ(*doc::read_package_part(moved, "word/a.xml"), "<a/>");
}

TEST(OoxmlPackage, RefusesUnsafeContainersAndNames) {
  // The error is compared as a prefix, as some messages end in a parser's detail. The limits are
  // missed narrowly: 101 bytes declared as 1 compressed is 101:1, and 67108865 is 64 MiB plus one.
  // "<a>shorter</a>" has 14 bytes where 1000 are declared. The mode 0120777 marks a symbolic link.
  // A DOCTYPE inside a comment is refused too, so the search does not skip comments, and 300
  // nested elements are refused although they are well formed.
  struct Case {
    std::vector<RawZipEntry> extra;
    std::string error;
  } cases[] = {
      {{{.name = "/word/a.xml", .data = "<a/>"}}, "ooxml_unsafe_part_name: ZIP part 路径不安全：/word/a.xml"},
      {{{.name = "./word/a.xml", .data = "<a/>"}}, "ooxml_unsafe_part_name: ZIP part 路径不安全：./word/a.xml"},
      {{{.name = "word/../x.xml", .data = "<a/>"}}, "ooxml_unsafe_part_name: ZIP part 路径不安全：word/../x.xml"},
      {{{.name = "word\\document.xml", .data = "<a/>"}}, "ooxml_unsafe_part_name: ZIP part 路径不安全：word\\document.xml"},
      {{{.name = std::string("word/a\0b.xml", 12), .data = "<a/>"}}, "ooxml_unsafe_part_name"},
      {{{.name = "word/link.xml", .data = "target", .unix_mode = 0120777}}, "ooxml_unsafe_part_name: ZIP part 路径不安全：word/link.xml"},
      {{{.name = "Word/Document.xml", .data = kOxDocXml}}, "ooxml_duplicate_part: ZIP 包含重复或大小写冲突 part：Word/Document.xml"},
      {{{.name = "word/document.xml", .data = kOxDocXml}}, "ooxml_duplicate_part: ZIP 包含重复或大小写冲突 part：word/document.xml"},
      {{{.name = "word/big.xml", .data = std::string(101, 'a'), .deflate = true, .declared_compressed = 1}},
       "ooxml_compression_ratio_exceeded: word/big.xml 超过 100:1 (101:1)"},
      {{{.name = "word/one.xml", .data = "a", .declared_compressed = 0}},
       "ooxml_compression_ratio_exceeded: word/one.xml 超过 100:1 (1:0)"},
      {{{.name = "word/huge.bin", .data = "", .declared_size = 67108865}},
       "ooxml_part_too_large: word/huge.bin 解压后超过 64 MiB (67108865 bytes)"},
      {{{.name = "word/lie.xml", .data = "<a>shorter</a>", .deflate = true, .declared_size = 1000}},
       "ooxml_part_size_mismatch: word/lie.xml 声明 1000 bytes，实际 14 bytes"},
      // Data that inflates past its declared size stops at that size.
      {{{.name = "word/lie2.xml", .data = "<a>longer than four</a>", .deflate = true, .declared_size = 4}},
       "ooxml_part_unreadable: 解压 word/lie2.xml 失败 ("},
      {{{.name = "word/dtd.xml", .data = "<!-- <!DOCTYPE x> --><a/>"}}, "ooxml_dtd_rejected: word/dtd.xml 包含 DTD/entity 声明"},
      {{{.name = "word/ent.xml", .data = "<a>&nbsp;</a>"}}, "ooxml_entity_rejected: XML 包含未允许的实体引用 ("},
      {{{.name = "word/hex.xml", .data = "<a>&#X41;</a>"}}, "ooxml_entity_rejected"},
      {{{.name = "word/attr.xml", .data = "<a b=\"&nbsp;\"/>"}}, "ooxml_entity_rejected: word/attr.xml 包含未允许的实体引用 ("},
      {{{.name = "word/dup.xml", .data = "<a b=\"1\" b=\"2\"/>"}}, "ooxml_xml_invalid: word/dup.xml 属性无效 ("},
      {{{.name = "word/bad.xml", .data = "<a><b></a>"}}, "ooxml_xml_invalid: word/bad.xml 在字节 "},
      {{{.name = "word/utf.xml", .data = "<a>\xFF</a>"}}, "ooxml_xml_decode_failed: XML 文本解码失败 ("},
      {{{.name = "word/deep.xml", .data = ox_nested(300)}}, "ooxml_xml_invalid: word/deep.xml 在字节 "},
      {{{.name = "word/_rels/document.xml.rels", .data = "<Relationships><Relationship Id=\"r1\" Target=\"a\" Target=\"b\"/></Relationships>"}},
       "ooxml_xml_invalid: word/_rels/document.xml.rels 属性无效 ("},
  };
  for (const auto& c : cases) {
    const std::string error = ox_scan_error(ox_docx_with(c.extra));
    EXPECT_TRUE(error.starts_with(c.error)) << c.error << "\n got: " << error;
  }
  // A declaration in a part in UTF-32, of either byte order, with or without a byte order mark, is
  // found in its characters.
  const std::string declared = R"(<?xml version="1.0"?><!DOCTYPE a [<!ENTITY a "x"><!ENTITY b "&a;&a;">]><a>&b;</a>)";
  // In UTF-32 an ASCII character takes four bytes, three of them zero, so looking for the plain
  // bytes of <!DOCTYPE would find nothing. The loops cover the four mixes of byte order and mark.
  for (const bool little_endian : {true, false})
    for (const bool bom : {true, false}) {
      const std::string error =
          ox_scan_error(ox_docx_with({{.name = "word/u32.xml", .data = template_test::utf32(declared, little_endian, bom)}}));
      EXPECT_EQ(error, "ooxml_dtd_rejected: word/u32.xml 包含 DTD/entity 声明") << little_endian << bom;
    }
  // This is a readable ZIP with a valid part, but it has neither a Word nor a workbook main part,
  // so no kind can be given to it.
  EXPECT_EQ(ox_scan_error(oxv::testing::raw_zip({{.name = "a.xml", .data = "<a/>"}})),
            "ooxml_unsupported_package: ZIP 不是受支持的 DOCX/XLSX 包");
  EXPECT_TRUE(ox_scan_error("not a zip").starts_with("ooxml_zip_invalid: 无法读取 OOXML ZIP ("));

  // An OLE compound file is refused before any ZIP parsing, whatever its name; the scan alone reports
  // the ZIP failure.
  const std::string ole = std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8) + std::string(512, '\0');
  EXPECT_EQ(doc::open_ooxml_package(ox_input_of(ole), doc::OoxmlKind::docx).error().message,
            "ooxml_encrypted_container: 检测到 OLE/CFB 容器，可能是加密 Office 文件；工具不会解密或执行其中内容");
  EXPECT_TRUE(ox_scan_error(ole).starts_with("ooxml_zip_invalid"));
}

TEST(OoxmlPackage, EntryAndSizeLimits) {
  std::vector<RawZipEntry> entries = {{.name = "word/document.xml", .data = kOxDocXml}};
  // Counting from 1 adds 9999 entries to the main part, which makes exactly 10000, the largest
  // number allowed. The one added next gives the 10001 in the message.
  for (int i = 1; i < 10000; ++i) entries.push_back({.name = fmt::format("d/{}", i), .data = ""});
  EXPECT_EQ(ox_scan_error(oxv::testing::raw_zip(entries)), "ok");
  entries.push_back({.name = "d/last", .data = ""});
  EXPECT_EQ(ox_scan_error(oxv::testing::raw_zip(entries)), "ooxml_too_many_entries: ZIP entries 超过 10000 (10001)");

  // Declared sizes summing to exactly 512 MiB pass; one byte more fails at the entry that crosses it.
  auto sized_to = [&](uint64_t extra) {
    std::vector<RawZipEntry> big = {{.name = "word/document.xml", .data = kOxDocXml}};
    uint64_t total = kOxDocXml.size();
    // Seven entries of 64 MiB make 448 MiB. The eighth takes what is left to 512 MiB after those
    // and the main part, plus extra, and so stays under the limit for a single part. The entries
    // hold no data, so the total is counted from declared sizes.
    for (int i = 0; i < 8; ++i) {
      const uint64_t size = i < 7 ? (uint64_t{64} << 20) : (uint64_t{512} << 20) - total + extra;
      // The compressed size is set just high enough to stay within 100:1, or the ratio check would
      // fail first. For 67108864 bytes it is 671089, a hundred times which is 67108900.
      big.push_back({.name = fmt::format("p{}.bin", i), .data = "", .declared_size = size, .declared_compressed = size / 100 + 1});
      total += size;
    }
    return ox_scan_error(oxv::testing::raw_zip(big));
  };
  EXPECT_EQ(sized_to(0), "ok");
  EXPECT_EQ(sized_to(1), "ooxml_total_uncompressed_too_large: ZIP 解压总量超过 512 MiB (536870913 bytes)");
  // The bounds of a single part: exactly 100:1 passes, and so does an empty part with no
  // compressed bytes, while one byte from nothing is refused. 64 MiB passes even with the largest
  // compressed size a 64-bit number can hold.
  auto sized = doc::check_part_size("p", 100, 1);
  EXPECT_TRUE(sized);
  EXPECT_TRUE(doc::check_part_size("p", 0, 0));
  EXPECT_FALSE(doc::check_part_size("p", 1, 0));
  EXPECT_TRUE(doc::check_part_size("p", 67108864, UINT64_MAX));
}

TEST(OoxmlPackage, RisksFromRelationshipsAndContentTypes) {
  // 200 relationships alternate between "External" and "external", so a count of 200 shows that
  // letter case does not matter.
  std::string rels = "<Relationships xmlns=\"r\">";
  for (int i = 0; i < 200; ++i)
    rels += fmt::format("<Relationship Id=\"rId{}\" Type=\"t\" Target=\"https://x/{}\" TargetMode=\"{}\"/>", i, i,
                        i % 2 ? "External" : "external");
  // One relationship without an Id and one with an empty target. Both are ignored, which keeps the
  // counts below at 200.
  rels += "<Relationship Type=\"t\" Target=\"no-id\" TargetMode=\"External\"/><Relationship Id=\"r\" Target=\"\" TargetMode=\"External\"/>";
  rels += "</Relationships>";
  // The macro finding comes from the content type alone, as there is no macro part here.
  // secret.xml holds broken XML but is marked encrypted, so the scan has to note it without
  // parsing it; otherwise the whole package would be refused.
  auto package = doc::scan_ooxml_package(oxv::testing::raw_zip({
      {.name = "[Content_Types].xml", .data = "<Types><Default ContentType=\"application/vnd.ms-word.document.macroEnabled.main+xml\"/></Types>"},
      {.name = "word/document.xml", .data = kOxDocXml},
      {.name = "word/_rels/document.xml.rels", .data = rels},
      {.name = "word/secret.bin", .data = "x", .encrypted = true},
      {.name = "word/secret.xml", .data = "<not-read", .encrypted = true},
  }));
  ASSERT_TRUE(package) << package.error().message;
  const auto& risk = package->risk;
  EXPECT_EQ(risk.external_relationship_count, 200u);
  // At most 128 relationships are stored while the count goes on to 200. records_truncated tells a
  // reader that the list is shorter than the count.
  EXPECT_EQ(risk.external_relationships.size(), 128u);
  EXPECT_EQ(risk.external_relationships[0].source_part, "word/document.xml");
  EXPECT_EQ(risk.external_relationships[0].target, "https://x/0");
  EXPECT_TRUE(risk.records_truncated);
  EXPECT_EQ(risk.macro_part_count, 1u);
  EXPECT_EQ(risk.macro_parts, std::vector<std::string>{"[Content_Types].xml:macroEnabled"});
  EXPECT_EQ(risk.encrypted_entries, (std::vector<std::string>{"word/secret.bin", "word/secret.xml"}));
  // An encrypted part does not stop the scan and fails only when it is read, with a message other
  // than the one for a part that is not there.
  EXPECT_EQ(doc::read_package_part(*package, "word/secret.xml").error().message,
            "ooxml_encrypted_part: word/secret.xml 已加密，工具不会尝试解密");
  EXPECT_EQ(doc::read_package_part(*package, "word/none.xml").error().message, "ooxml_part_missing: 缺少必需 part word/none.xml");
  auto relationships = doc::read_part_relationships(*package, "word/document.xml");
  ASSERT_TRUE(relationships);
  EXPECT_EQ(relationships->size(), 200u);  // without Id or Target: ignored
  EXPECT_TRUE((*relationships)[0].external);
  // A part with no relationships file gives an empty list and not an error, even though the part
  // itself is not in this package.
  EXPECT_TRUE(doc::read_part_relationships(*package, "word/styles.xml")->empty());

  // Both main parts: a DOCX, refused when a workbook is wanted.
  auto both = oxv::testing::raw_zip({{.name = "word/document.xml", .data = kOxDocXml}, {.name = "xl/workbook.xml", .data = "<workbook/>"}});
  EXPECT_EQ(doc::open_ooxml_package(ox_input_of(both), doc::OoxmlKind::xlsx).error().message,
            "ooxml_wrong_document_type: 需要 xlsx，实际为 docx");
  // A report with no findings still writes its counts, lists and flags, so a reader need not test
  // for keys. Comparing the dumped text fixes their order too.
  EXPECT_EQ(doc::RiskReport{}.to_json().dump(),
            R"({"external_relationship_count":0,"external_relationships":[],"external_link_part_count":0,"external_link_parts":[],"macro_part_count":0,"macro_parts":[],"ole_part_count":0,"ole_parts":[],"encrypted_entry_count":0,"encrypted_entries":[],"records_truncated":false,"execution_performed":false})");
}

TEST(OoxmlPackage, RelationshipTargetsAndSources) {
  // A target is taken from the folder of its source, or from the package root if it starts with a
  // slash. Dot and empty segments drop out. From xl/workbook.xml, "../a.xml" removes xl and gives
  // a.xml, while "../../a.xml" has nothing left to remove at its second step and gives no result.
  // A lone ".." names no part and is refused as well.
  const struct {
    std::string source, target;
    std::optional<std::string> out;
  } targets[] = {
      {"xl/workbook.xml", "worksheets/sheet1.xml", "xl/worksheets/sheet1.xml"},
      {"xl/workbook.xml", "/xl/styles.xml", "xl/styles.xml"},
      {"xl/workbook.xml", "../../a.xml", std::nullopt},
      {"xl/workbook.xml", "../a.xml", "a.xml"},
      {"xl/workbook.xml", "./x//y.xml", "xl/x/y.xml"},
      {"workbook.xml", "a.xml", "a.xml"},
      {"xl/workbook.xml", "", std::nullopt},
      {"xl/workbook.xml", "a\\b", std::nullopt},
      {"xl/workbook.xml", "..", std::nullopt},
  };
  for (const auto& t : targets) EXPECT_EQ(doc::resolve_relationship_target(t.source, t.target), t.out) << t.target;
  // The source part's name is found by taking out the _rels folder and the .rels ending. The empty
  // result stands both for the package's own _rels/.rels, which belongs to no part, and for a
  // .rels file outside a _rels folder.
  EXPECT_EQ(doc::relationships_source_part("word/_rels/document.xml.rels"), "word/document.xml");
  EXPECT_EQ(doc::relationships_source_part("xl/worksheets/_rels/sheet1.xml.rels"), "xl/worksheets/sheet1.xml");
  EXPECT_EQ(doc::relationships_source_part("_rels/.rels"), "");
  EXPECT_EQ(doc::relationships_source_part("word/document.xml.rels"), "");
}
