// Hostile and broken packages: every one must end in a clear error (or a defined result), never a crash,
// a hang or memory beyond the package limits.
#include <gtest/gtest.h>

#include <cstring>

#include "common/zip.h"
#include "pptx_gen/document.h"
#include "pptx_test_deck.h"

namespace {

using Entries = std::vector<std::pair<std::string, std::string>>;

// A valid two-slide deck as a list of name and bytes pairs. Being a list and not a map, it can
// hold the same name twice, and a test can append one bad entry to an otherwise good package.
Entries limits_deck_entries() { return pptx_test::entries_of(pptx_test::deck_bytes({"A", "B"})); }

// Returns the error text, or the marker (opened), which equals no expected error. A package that
// opens against expectation therefore fails the comparison instead of reading an error that does
// not exist.
std::string limits_open_error(const std::string& bytes) {
  auto doc = pptx_gen::PptxDocument::from_bytes(bytes);
  return doc ? std::string("(opened)") : doc.error();
}

// Rewrites the declared uncompressed size of entry `name` in its local and central headers.
void limits_patch_declared_size(std::string& archive, const std::string& name, uint32_t size) {
  // The size is overwritten in place and the archive keeps its length, so offsets and the end
  // record stay valid. Both headers are changed so that they agree on the false claim.
  auto reader = oxv::zip::Reader::from_view(archive);
  ASSERT_TRUE(reader) << reader.error();
  auto index = reader->find(name);
  ASSERT_TRUE(index);
  const uint64_t local = reader->entries()[*index].local_header_offset;
  // The uncompressed size lies 22 bytes into a local file header and 24 bytes into a central one.
  std::memcpy(archive.data() + local + 22, &size, 4);
  for (size_t at = archive.find("PK\x01\x02"); at != std::string::npos; at = archive.find("PK\x01\x02", at + 4)) {
    // The name starts after the 46 fixed bytes of a central header. Comparing it selects the
    // wanted entry and also rejects a signature that merely turns up inside compressed data.
    if (archive.compare(at + 46, name.size(), name) == 0) std::memcpy(archive.data() + at + 24, &size, 4);
  }
}

}  // namespace

TEST(PptxHostile, EntryCountLimit) {
  Entries entries = limits_deck_entries();
  const size_t deck = entries.size();
  // Fills up with empty entries to exactly the limit, so that the one entry added later is the
  // 10,001st and the only reason for the refusal.
  for (size_t i = deck; i < pptx_gen::kMaxPackageEntries; ++i) entries.emplace_back(fmt::format("docProps/pad{}.txt", i), "");
  auto at_limit = pptx_gen::PptxDocument::from_bytes(pptx_test::zip_of(entries));
  ASSERT_TRUE(at_limit) << at_limit.error();
  // The number is written out to pin the constant as well: a changed limit fails here even though
  // the loop above follows it.
  EXPECT_EQ(at_limit->parts.size(), 10'000u);
  entries.emplace_back("docProps/one-too-many.txt", "");
  EXPECT_EQ(limits_open_error(pptx_test::zip_of(entries)), "pptx has too many entries");
}

TEST(PptxHostile, PartSizeLimit) {
  Entries entries = limits_deck_entries();
  // Exactly the limit is still accepted; the single byte pushed below crosses it. Zero bytes keep
  // the archive itself small.
  entries.emplace_back("ppt/media/image1.png", std::string(pptx_gen::kMaxPackagePartBytes, '\0'));
  auto at_limit = pptx_gen::PptxDocument::from_bytes(pptx_test::zip_of(entries));
  ASSERT_TRUE(at_limit) << at_limit.error();
  EXPECT_EQ(at_limit->parts.at("ppt/media/image1.png").size(), pptx_gen::kMaxPackagePartBytes);
  entries.back().second.push_back('\0');
  EXPECT_EQ(limits_open_error(pptx_test::zip_of(entries)), "package part too large: ppt/media/image1.png");
}

TEST(PptxHostile, ZipBombs) {
  // Tiny when compressed, 200 MiB when inflated: reading stops one byte past the part limit.
  Entries entries = limits_deck_entries();
  entries.emplace_back("ppt/media/bomb.bin", std::string(size_t{200} << 20, '\0'));
  std::string bomb = pptx_test::zip_of(entries);
  // The bomb has to leave the list before the next archive is built, or its error would hide the
  // one under test.
  entries.pop_back();
  // Proves that the archive is under 1 MiB, so its own size gives no hint of what it expands to.
  EXPECT_LT(bomb.size(), size_t{1} << 20);
  EXPECT_EQ(limits_open_error(bomb), "package part too large: ppt/media/bomb.bin");

  // An entry that claims 1000 bytes but inflates to far more is cut at its claim and refused.
  entries.emplace_back("ppt/media/liar.bin", std::string(size_t{10} << 20, '\0'));
  std::string liar = pptx_test::zip_of(entries);
  // The entry really holds 10 MiB but declares 1000 bytes. The failure comes from reading the
  // entry, which is why the text differs from the part limit message.
  limits_patch_declared_size(liar, "ppt/media/liar.bin", 1000);
  EXPECT_TRUE(limits_open_error(liar).starts_with("read ppt/media/liar.bin: ")) << limits_open_error(liar);
}

TEST(PptxHostile, ExpandedTotalLimit) {
  const std::string archive = pptx_test::zip_of({{"ppt/a.xml", std::string(100, 'a')}});
  auto reader = oxv::zip::Reader::from_view(archive);
  ASSERT_TRUE(reader);
  // Calls read_package_part directly with a preset running total, so the limit is reached with a
  // 100-byte part. Starting 100 below the limit ends exactly on it and passes; 99 below ends one
  // over and fails. In the last case a plain sum would wrap round to 89 and look small, so the
  // total has to stop at UINT64_MAX.
  struct Case {
    uint64_t before;
    bool ok;
    uint64_t after;
  } cases[] = {{0, true, 100},
               {pptx_gen::kMaxPackageExpandedBytes - 100, true, pptx_gen::kMaxPackageExpandedBytes},
               {pptx_gen::kMaxPackageExpandedBytes - 99, false, pptx_gen::kMaxPackageExpandedBytes + 1},
               {UINT64_MAX - 10, false, UINT64_MAX}};
  for (const auto& c : cases) {
    // Opened anew for each case, because reading the part uses the stream up.
    auto stream = reader->open_entry(0);
    ASSERT_TRUE(stream);
    uint64_t total = c.before;
    auto part = pptx_gen::read_package_part(*stream, "ppt/a.xml", total);
    EXPECT_EQ(part.has_value(), c.ok) << c.before;
    if (!part) {
      EXPECT_EQ(part.error(), "package expanded size exceeds limit");
    }
    // The total is updated on failure too, so it stays over the limit for whoever reads on with
    // it.
    EXPECT_EQ(total, c.after);
  }
}

TEST(PptxHostile, TruncatedAndCorruptArchives) {
  const std::string good = pptx_test::deck_bytes({"A", "B"});
  // Starts with the empty string. The end record sits at the very end of a ZIP, so each of these
  // cuts damages or removes it.
  for (size_t cut = 0; cut < good.size(); cut += 53) {
    const std::string error = limits_open_error(good.substr(0, cut));
    EXPECT_TRUE(error.starts_with("read pptx: ")) << cut << ": " << error;
  }
  // The end record is intact but the central directory it points at is cut short.
  const size_t central = good.find("PK\x01\x02");
  // Keeps 30 bytes of the first central header, fewer than its 46 fixed bytes, and joins the
  // intact end record to them.
  std::string shortened = good.substr(0, central + 30) + good.substr(good.rfind("PK\x05\x06"));
  EXPECT_TRUE(limits_open_error(shortened).starts_with("read pptx: ")) << limits_open_error(shortened);

  // Flipped bytes anywhere give either a document or an error.
  size_t refused = 0;
  for (size_t at = 0; at < good.size(); at += 31) {
    std::string bad = good;
    // XOR with a nonzero mask changes the byte in each round, so no round tests the good archive
    // by accident.
    bad[at] = static_cast<char>(bad[at] ^ 0x5A);
    auto doc = pptx_gen::PptxDocument::from_bytes(bad);
    if (!doc) {
      ++refused;
      EXPECT_FALSE(doc.error().empty());
    }
  }
  // A flip may hit a byte that nothing checks, so single rounds are allowed to open. At least one
  // refusal is required, or the loop would prove nothing.
  EXPECT_GT(refused, 0u);
}

TEST(PptxHostile, DuplicateNamesKeepTheLaterEntry) {
  Entries entries = limits_deck_entries();
  entries.emplace_back("ppt/slides/slide1.xml", "<p:sld>later</p:sld>");
  auto doc = pptx_gen::PptxDocument::from_bytes(pptx_test::zip_of(entries));
  ASSERT_TRUE(doc) << doc.error();
  EXPECT_EQ(doc->parts.at("ppt/slides/slide1.xml"), "<p:sld>later</p:sld>");
  // Two entries collapse into one part, hence one less than the entry count. Writing then gives a
  // package with the name once, which reads back equal.
  EXPECT_EQ(doc->parts.size(), entries.size() - 1);
  auto written = pptx_gen::PptxDocument::from_bytes(*doc->to_bytes());
  ASSERT_TRUE(written);
  EXPECT_EQ(written->parts, doc->parts);
}

TEST(PptxHostile, UnsafeEntryNames) {
  // Covers a leading and an inner parent step, an absolute path, backslashes and a trailing parent
  // step. Each name gets a fresh deck, and the error repeats it unchanged.
  for (std::string name : {"../evil.xml", "ppt/../../evil.xml", "/etc/evil.xml", "ppt\\slides\\slide9.xml", "ppt/.."}) {
    Entries entries = limits_deck_entries();
    entries.emplace_back(name, "<x/>");
    EXPECT_EQ(limits_open_error(pptx_test::zip_of(entries)), "unsafe part name in pptx: " + name);
  }
}

TEST(PptxHostile, MalformedXml) {
  // Swaps the bytes of an existing entry and keeps the rest of the deck valid. A name the deck
  // does not have would change nothing.
  auto with_part = [](const std::string& name, const std::string& bytes) {
    Entries entries = limits_deck_entries();
    for (auto& e : entries)
      if (e.first == name) e.second = bytes;
    return pptx_test::zip_of(entries);
  };
  const std::string types_head =
      R"(<?xml version="1.0"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">)";
  // The first text never closes Types, the second closes Override with the wrong tag, and the
  // third declares nested entities. Only the start of the error is compared, so the parser's own
  // detail may follow it.
  struct Case {
    std::string types;
    std::string error;
  } cases[] = {
      {types_head + R"(<Default Extension="xml" ContentType="application/xml"/>)", "content-type XML has an unclosed tag"},
      {types_head + "<Override></Default></Types>", "content-type XML: "},
      {R"(<?xml version="1.0"?><!DOCTYPE Types [<!ENTITY a "aaaaaaaa"><!ENTITY b "&a;&a;&a;&a;&a;&a;&a;&a;"><!ENTITY c "&b;&b;&b;&b;&b;&b;&b;&b;">]><Types>&c;</Types>)",
       "content-type XML cannot contain a DTD"},
  };
  for (const auto& c : cases) {
    // Content types are read when the package is written, not when it is opened.
    auto doc = pptx_gen::PptxDocument::from_bytes(with_part("[Content_Types].xml", c.types));
    // Opening has to succeed here; the fault may appear only in to_bytes.
    ASSERT_TRUE(doc) << doc.error();
    auto bytes = doc->to_bytes();
    ASSERT_FALSE(bytes) << c.types;
    EXPECT_TRUE(bytes.error().starts_with(c.error)) << bytes.error();
  }

  // Entity declarations are never expanded: a presentation part that carries them, or markup broken
  // inside the list, is refused as the part's fault.
  const std::string list = R"(<p:sldIdLst><p:sldId id="256" r:id="rId4"/>&c;</b><p:sldId id="257" r:id="rId3"/></p:sldIdLst>)";
  const std::string laughs =
      std::string(pptx_test::kDecl) +
      R"(<!DOCTYPE p:presentation [<!ENTITY a "aaaaaaaaaa"><!ENTITY b "&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;"><!ENTITY c "&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;">]>)"
      "<p:presentation " + pptx_test::kPmlNs + ">" + list + "</p:presentation>";
  // The same list without the DTD: now the entity is undeclared and the stray end tag remains.
  // Both variants have to give the same kind of error, with a byte position.
  const std::string stray = std::string(pptx_test::kDecl) + "<p:presentation " + pptx_test::kPmlNs + ">" + list + "</p:presentation>";
  for (const auto& text : {laughs, stray}) {
    const std::string error = limits_open_error(with_part("ppt/presentation.xml", text));
    EXPECT_TRUE(error.starts_with("invalid ppt/presentation.xml: xml error at byte ")) << error;
  }

  // The entry never gets its end tag before the list closes. This fault has a text of its own
  // instead of the general XML error.
  const std::string unclosed = std::string(pptx_test::kDecl) + "<p:presentation " + pptx_test::kPmlNs +
                               R"(><p:sldIdLst><p:sldId id="256" r:id="rId3"><p:extLst></p:sldIdLst></p:presentation>)";
  EXPECT_EQ(limits_open_error(with_part("ppt/presentation.xml", unclosed)), "p:sldId entry is not closed");
}
