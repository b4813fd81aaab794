// A template whose XML parts are stored in UTF-32 and UTF-16 (no DTD anywhere): the deck adopts every
// such part as UTF-8 with its declaration saying so, LibreOffice prints the deck's text, and the template's
// fingerprints (the file's digest and each source slide's XML digest) stay those of its own bytes.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "../template/template_package.h"
#include "common/crypto.h"
#include "common/settings.h"
#include "common/text.h"
#include "common/xml.h"
#include "common/xml_encoding.h"
#include "engine_test_support.h"
#include "pptx_gen/document.h"
#include "pptx_gen/engine/deck_package.h"
#include "pptx_gen/opc.h"
#include "pptx_gen/template/bundle.h"
#include "pptx_gen/template_contract/derive.h"
#include "pptx_gen/xml_static.h"
#include "support/temp_home.h"

namespace {

using oxv::Json;
namespace eng = pptx_gen::engine;
namespace stdfs = std::filesystem;
using pptx_gen::tmpl::TemplateBundle;
using pptx_gen::tmpl::TemplateOptions;
using template_test::TemplatePackage;

constexpr int64_t kTweW = 12192000, kTweH = 6858000;

// `xml` with its declaration naming `encoding`.
std::string twe_declared(std::string xml, const std::string& encoding) {
  const std::string utf8 = R"(encoding="UTF-8")";
  const std::size_t at = xml.find(utf8);
  EXPECT_TRUE(at != std::string::npos && at < xml.find("?>")) << xml.substr(0, 80);
  if (at != std::string::npos) xml.replace(at, utf8.size(), "encoding=\"" + encoding + "\"");
  return xml;
}

struct TweTemplate {
  stdfs::path path;
  std::map<std::string, std::string> utf8;   // every part as UTF-8 text, declared UTF-8
  std::map<std::string, std::string> wide;   // the parts stored otherwise, as stored
};

// Two layouts and two slides; the theme in UTF-32 (little-endian, no byte order mark, declared
// "UTF-32"), the second layout in UTF-16 big-endian with a byte order mark, the first slide in UTF-16
// little-endian without a declaration of its encoding, and a master relationship part in UTF-16.
TweTemplate twe_template(const oxv::testing::TempHome& home) {
  TemplatePackage t;
  t.add_layout(1, template_test::layout_xml("Title Slide", "title",
                                            template_test::sp(2, R"(<p:ph type="ctrTitle"/>)", 914400, 2286000, 10363200, 1470025)));
  t.add_layout(2, template_test::layout_xml("Title and Content", "obj",
                                            template_test::sp(2, R"(<p:ph type="title"/>)", 609600, 274638, 10972800, 1143000) +
                                                template_test::sp(3, R"(<p:ph idx="1"/>)", 609600, 1600200, 10972800, 4525963)));
  t.add_slide(1, 1, template_test::slide_xml(template_test::sp(2, "", 914400, 914400, 9144000, 1371600, "源封面页")));
  t.add_slide(2, 2, template_test::slide_xml(template_test::sp(2, "", 914400, 914400, 9144000, 1371600, "源内容页")));
  TweTemplate out;
  out.utf8 = t.finished();
  auto& parts = out.utf8;
  std::string slide1 = parts.at("ppt/slides/slide1.xml");
  if (slide1.starts_with("<?xml")) slide1.erase(0, slide1.find("?>") + 2);
  parts["ppt/slides/slide1.xml"] = slide1;
  out.wide = {
      {"ppt/theme/theme1.xml", template_test::utf32(twe_declared(parts.at("ppt/theme/theme1.xml"), "UTF-32"), true, false)},
      {"ppt/slideLayouts/slideLayout2.xml",
       template_test::utf16(twe_declared(parts.at("ppt/slideLayouts/slideLayout2.xml"), "UTF-16"), false, true)},
      {"ppt/slides/slide1.xml", template_test::utf16(slide1, true, false)},
      {"ppt/slideMasters/_rels/slideMaster1.xml.rels",
       template_test::utf16(twe_declared(parts.at("ppt/slideMasters/_rels/slideMaster1.xml.rels"), "UTF-16"), true, true)},
  };
  std::map<std::string, std::string> stored = parts;
  for (const auto& [name, bytes] : out.wide) stored[name] = bytes;
  out.path = home.root() / "wide.pptx";
  pptx_test::write_file(out.path, pptx_test::zip_of({stored.begin(), stored.end()}));
  return out;
}

TemplateBundle twe_load(const stdfs::path& path, bool clone) {
  TemplateOptions options;
  options.clone_slides = clone;
  auto loaded = TemplateBundle::load(path.string(), options, kTweW, kTweH);
  EXPECT_TRUE(loaded) << (loaded ? "" : loaded.error());
  return loaded ? std::move(*loaded) : TemplateBundle{};
}

// Why `bytes` is not UTF-8 text declared as UTF-8 (or undeclared), or nothing.
std::optional<std::string> twe_not_utf8(std::string_view bytes) {
  if (oxv::xml::detect_text_encoding(bytes).encoding != oxv::xml::TextEncoding::utf8) return "stored wide";
  if (!oxv::text::is_valid_utf8(bytes)) return "invalid UTF-8";
  if (bytes.starts_with("<?xml")) {
    const std::string_view declaration = bytes.substr(0, bytes.find("?>"));
    const std::size_t at = declaration.find("encoding=");
    if (at != std::string_view::npos && declaration.substr(at + 10, 5) != "UTF-8")
      return "declared " + std::string(declaration.substr(at));
  }
  return std::nullopt;
}

TEST(TemplateWideEncoding, PartsAreAdoptedAsUtf8AndFingerprintsStay) {
  oxv::testing::TempHome home;
  const TweTemplate t = twe_template(home);
  for (bool clone : {false, true}) {
    SCOPED_TRACE(clone ? "clone" : "brand");
    const TemplateBundle bundle = twe_load(t.path, clone);
    ASSERT_EQ(bundle.layouts.size(), 2u);
    for (const auto& [name, bytes] : bundle.parts) {
      if (name.starts_with("ppt/media/")) continue;
      EXPECT_EQ(twe_not_utf8(bytes), std::nullopt) << name;
    }
    // The wide parts hold the characters they were stored with, declared UTF-8 now.
    for (const auto& [name, stored] : t.wide) {
      if (!clone && name.starts_with("ppt/slides/")) continue;
      ASSERT_TRUE(bundle.parts.contains(name)) << name;
      EXPECT_TRUE(bundle.parts.at(name) == t.utf8.at(name)) << name << " is not its UTF-8 text";
    }
    // Read through their characters: the layout's name and placeholders, the master's theme.
    EXPECT_EQ(bundle.layouts[1].name, "Title and Content");
    EXPECT_EQ(bundle.layouts[1].placeholders.size(), 2u);
    EXPECT_EQ(bundle.theme_part, std::optional<std::string>("ppt/theme/theme1.xml"));
    // A source slide's digest is that of the template's own bytes, as the template records them.
    ASSERT_EQ(bundle.source_slides.size(), 2u);
    if (clone) {
      EXPECT_EQ(bundle.source_slides[0].xml_sha256, oxv::crypto::sha256_hex(t.wide.at("ppt/slides/slide1.xml")));
      EXPECT_EQ(bundle.source_slides[1].xml_sha256, oxv::crypto::sha256_hex(t.utf8.at("ppt/slides/slide2.xml")));
      EXPECT_EQ(bundle.source_slides[0].content_signature, "源封面页");
    }
  }

  // The contract's fingerprints: the file's digest and each page's digest over the template's bytes.
  auto contract = pptx_gen::template_contract::derive(t.path.string(), {{"template", {{"clone_slides", true}}}});
  ASSERT_TRUE(contract) << contract.error();
  EXPECT_EQ((*contract)["source"]["sha256"], oxv::crypto::sha256_hex(pptx_test::read_file(t.path)));
  EXPECT_EQ((*contract)["source_pages"][0]["xml_sha256"], oxv::crypto::sha256_hex(t.wide.at("ppt/slides/slide1.xml")));
  EXPECT_EQ((*contract)["source_pages"][1]["xml_sha256"], oxv::crypto::sha256_hex(t.utf8.at("ppt/slides/slide2.xml")));
  auto again = pptx_gen::template_contract::derive(t.path.string(), {{"template", {{"clone_slides", true}}}});
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *contract);
}

// Decks on the wide template, brand (new pages on its layouts) and clone (its own slides): every XML
// part of the deck is UTF-8, and LibreOffice prints each page's text.
TEST(LibreOffice, DeckOnWideTemplatePrintsItsText) {
  oxv::testing::TempHome home;
  oxv::settings::ScopedOverrides settings;
  settings.set("OXVANTIS_PPTX_VECTOR_MEDIA", "preserve");
  pptx_test::LibreOfficeRunner office{home};
  auto pdftotext = pptx_test::program("pdftotext", "poppler-utils");
  ASSERT_TRUE(office.available()) << "soffice is missing: apt-get install libreoffice-impress-nogui";
  ASSERT_TRUE(pdftotext) << "pdftotext is missing: apt-get install poppler-utils";
  const TweTemplate t = twe_template(home);

  for (bool clone : {false, true}) {
    SCOPED_TRACE(clone ? "clone" : "brand");
    const TemplateBundle bundle = twe_load(t.path, clone);
    eng::RenderedDeck deck;
    Json outline = Json::array();
    std::vector<std::string> texts;
    if (clone) {
      for (std::size_t s : {1u, 2u}) {
        const std::string& part = bundle.source_slides[s - 1].part;
        deck.slides.push_back(bundle.parts.at(part));
        deck.slide_rels.push_back(bundle.parts.at(pptx_gen::rels_part_for(part)));
        outline.push_back({{"source_slide", s}});
      }
      texts = {"源封面页", "源内容页"};
    } else {
      texts = {"宽编码模板第一页", "宽编码模板第二页"};
      for (std::size_t i = 0; i < texts.size(); ++i) {
        auto rels = pptx_gen::SlideRels::for_layout(bundle.layout_target(bundle.layouts.at(i)));
        deck.slides.push_back(template_test::slide_xml(
            template_test::sp(2, "", 914400, 914400, 9144000, 1371600, oxv::xml::escape_markup(texts[i]))));
        deck.slide_rels.push_back(rels.finish());
        outline.push_back(Json::object());
      }
    }
    TemplateOptions options;
    options.clone_slides = clone;
    const stdfs::path out = home.root() / (clone ? "clone.pptx" : "brand.pptx");
    auto written = eng::write_template_deck({deck, {}, bundle, options}, {{"outline", outline}}, out, {});
    ASSERT_TRUE(written) << written.error();

    auto doc = pptx_gen::PptxDocument::open(out);
    ASSERT_TRUE(doc) << doc.error();
    for (const auto& [name, bytes] : doc->parts) {
      if (name.ends_with(".xml") || name.ends_with(".rels")) { EXPECT_EQ(twe_not_utf8(bytes), std::nullopt) << name; }
    }
    EXPECT_TRUE(doc->part_bytes("ppt/theme/theme1.xml") == std::optional<std::string_view>(t.utf8.at("ppt/theme/theme1.xml")))
        << "the deck's theme is not the template's theme as UTF-8";

    const auto pages = pptx_test::printed_pages(office, *pdftotext, out, home.root() / (clone ? "clone" : "brand"));
    ASSERT_EQ(pages.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) EXPECT_NE(pages[i].find(texts[i]), std::string::npos) << pages[i];
  }
}

}  // namespace
