// Template loading on small templates built part by part: the failure table, the layout records and
// their order, kept parts, canvas rescaling, page pictures, page classes, layout choice, the brand theme
// and the slide-number copy.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include <functional>

#include "../pptx_test_office.h"
#include "common/settings.h"
#include "common/text.h"
#include "pptx_gen/engine/look.h"
#include "pptx_gen/template/bundle.h"
#include "pptx_gen/template/page_pictures.h"
#include "pptx_gen/template/source_slides.h"
#include "support/notes_pages.h"
#include "support/temp_home.h"
#include "template_package.h"

namespace fsys = std::filesystem;
using namespace pptx_gen::tmpl;
using template_test::TemplatePackage;

namespace {

// The deck canvas passed to the loads in this file: 12192000 / 6858000 is 1.778, so 16:9. A
// template with the same ratio but another size is rescaled to it; one with another ratio is
// refused.
constexpr int64_t kW = 12192000, kH = 6858000;

// Holds the temporary home and the setting override for one test. Templates are written under
// home, so a Loader has to outlive the loads that read them. Members are destroyed in reverse
// order, so the override ends before the home goes.
struct Loader {
  oxv::testing::TempHome home;
  oxv::settings::ScopedOverrides settings;
  // Set in the constructor, so the value is in place before a test loads anything.
  Loader() { settings.set("OXVANTIS_PPTX_VECTOR_MEDIA", "preserve"); }
  // Calls that leave the name out share one path, t.pptx. A test that needs several files side by
  // side has to name them, as the case tables do with the case name.
  fsys::path write(const std::string& bytes, const std::string& name = "t.pptx") {
    const fsys::path path = home.root() / name;
    pptx_test::write_file(path, bytes);
    return path;
  }
  // Takes the whole route a user's template takes: the package is zipped, written to disk and
  // opened again by path. It leaves the slide detail at its default; tests that want
  // SourceSlideDetail::Layout call TemplateBundle::load themselves.
  oxv::Result<TemplateBundle> load(const TemplatePackage& pkg, TemplateOptions options = {}) {
    return TemplateBundle::load(write(pkg.bytes()).string(), options, kW, kH);
  }
};

// The valid template that the tests start from and then alter: three layouts, with slides 1, 2 and
// 3 on layouts 1, 2 and 10. Calling add_slide again with a number already used replaces that
// slide, so the count stays three.
TemplatePackage basic_template() {
  TemplatePackage pkg;
  pkg.add_layout(1, template_test::layout_xml("Title Slide", "title",
                                              template_test::sp(2, R"(<p:ph type="ctrTitle"/>)", 914400, 2130425, 10363200, 1470025)));
  // The box of the second placeholder, 609600, 1600200, 10972800, 4525963, is what the layout test
  // later expects as this layout's safe zone.
  pkg.add_layout(2, template_test::layout_xml("Title and Content", "obj",
                                              template_test::sp(2, R"(<p:ph type="title"/>)", 609600, 274638, 10972800, 1143000) +
                                                  template_test::sp(3, R"(<p:ph idx="1"/>)", 609600, 1600200, 10972800, 4525963)));
  // Number 10 makes name order differ from number order: as text, slideLayout10 sorts before
  // slideLayout2. In the loaded bundle this layout is therefore layouts[1], and layout 2 is
  // layouts[2].
  pkg.add_layout(10, template_test::layout_xml("Closing", "", template_test::sp(2, R"(<p:ph type="title"/>)", 0, 0, 100, 100)));
  pkg.add_slide(1, 1, template_test::slide_xml(template_test::sp(2, "", 0, 0, 100, 100, "封面")));
  pkg.add_slide(2, 2, template_test::slide_xml(template_test::sp(2, "", 0, 0, 100, 100, "正文")));
  pkg.add_slide(3, 10, template_test::slide_xml(template_test::sp(2, "", 0, 0, 100, 100, "结束")));
  return pkg;
}

}  // namespace

// Each edited case starts from the working template and changes one thing, so the expected message
// can be traced to that change. Messages are compared in full, except for the cut-off file.
TEST(TemplateBundle, FailuresOfTheLoadTable) {
  Loader loader;
  // The edit runs on the finished parts, so a case can also reach the generated ones, such as the
  // presentation and its relationships. A fresh template is built per call, so edits do not pile
  // up.
  auto with = [](auto&& edit) {
    TemplatePackage pkg = basic_template();
    auto parts = pkg.finished();
    edit(parts);
    std::vector<std::pair<std::string, std::string>> entries(parts.begin(), parts.end());
    return pptx_test::zip_of(entries);
  };
  const std::string good = basic_template().bytes();
  std::vector<std::pair<std::string, std::string>> many;
  // One entry above the limit; the test with exactly 10000 entries covers the other side. These
  // entries include no presentation part, yet the error is about the count, so the count is
  // checked before the presentation is looked for.
  for (int i = 0; i < 10001; ++i) many.push_back({fmt::format("x/{}", i), ""});
  struct Case {
    std::string name;
    std::string bytes;
    std::string error;
  } cases[] = {
      {"many", pptx_test::zip_of(many), "template has too many entries"},
      {"no-presentation", with([](auto& p) { p.erase("ppt/presentation.xml"); }), "template has no ppt/presentation.xml"},
      {"no-sldsz", with([](auto& p) {
         auto& x = p["ppt/presentation.xml"];
         // The element stays where it was under another name, so the size is missing while the
         // rest of the presentation is unchanged. The length 8 covers the opening bracket, the
         // prefix and the name.
         x.replace(x.find("<p:sldSz"), 8, "<p:other");
       }),
       "template has no sldSz"},
      {"cy-not-a-number", with([](auto& p) {
         auto& x = p["ppt/presentation.xml"];
         // A size that is present but cannot be read as a number gives the same error as a missing
         // one, instead of counting as zero.
         x.replace(x.find("cy=\"6858000\""), 12, "cy=\"tall\"");
       }),
       "template has no sldSz"},
      {"masters-miss", with([](auto& p) {
         auto& x = p["ppt/presentation.xml"];
         // The master list still has its entry, but the id now leads to no relationship. An entry
         // that cannot be resolved counts as no master at all.
         x.replace(x.find("r:id=\"rId1\""), 11, "r:id=\"rId9\"");
       }),
       "template declares no slide masters"},
      {"unsafe-name", with([](auto& p) { p["ppt/theme/../../x.xml"] = "<x/>"; }),
       "unsafe part name in pptx: ppt/theme/../../x.xml"},
      {"empty-handout-list", with([](auto& p) {
         auto& x = p["ppt/presentation.xml"];
         // A handout master list that is present but empty is an error; it is not treated as if
         // the list were absent.
         x.insert(x.find("<p:sldSz"), "<p:handoutMasterIdLst></p:handoutMasterIdLst>");
       }),
       "template_print_handout: invalid master list"},
      {"no-layouts", with([](auto& p) {
         // Removes the layouts together with their relationship parts, as both have names under
         // this folder.
         std::erase_if(p, [](auto& e) { return e.first.starts_with("ppt/slideLayouts/"); });
       }),
       "template has no usable slide layouts"},
      // Kept parts reach decks byte for byte; a viewer that expands nested entities draws nothing.
      {"dtd-theme", with([](auto& p) {
         auto& x = p["ppt/theme/theme1.xml"];
         // The declaration goes right behind the XML declaration, the place where XML allows a
         // DOCTYPE; adding 2 steps over the closing question mark and bracket.
         x.insert(x.find("?>") + 2, R"(<!DOCTYPE a:theme [<!ENTITY a "aaaa"><!ENTITY b "&a;&a;&a;&a;">]>)");
       }),
       "ooxml_dtd_rejected: ppt/theme/theme1.xml 包含 DTD"},
      {"entity-in-rels", with([](auto& p) {
         auto& x = p["ppt/_rels/presentation.xml.rels"];
         // Lower case and without a DOCTYPE around it: the search ignores case and finds a lone
         // entity declaration. Relationship parts are searched like the others.
         x.insert(x.find("?>") + 2, "<!entity x 'y'>");
       }),
       "ooxml_dtd_rejected: ppt/_rels/presentation.xml.rels 包含 DTD"},
      {"four-three", with([](auto& p) {
         auto& x = p["ppt/presentation.xml"];
         // 9144000 / 6858000 is 1.333, against 1.778 for the deck. Scaling one factor for both
         // directions could not make these match, so the template is refused.
         x.replace(x.find("cx=\"12192000\""), 13, "cx=\"9144000\"");
       }),
       "template aspect ratio 1.333 does not match the deck canvas 1.778; only 16:9 templates are supported"},
  };
  for (const auto& c : cases) {
    auto loaded = TemplateBundle::load(loader.write(c.bytes, c.name + ".pptx").string(), {}, kW, kH);
    ASSERT_FALSE(loaded) << c.name;
    EXPECT_EQ(loaded.error(), c.error) << c.name;
  }

  // A zip keeps its directory at the end, so the first half of a good file cannot be read. The
  // check stops at the prefix because the rest of the message is not fixed by this test.
  auto truncated = TemplateBundle::load(loader.write(good.substr(0, good.size() / 2), "cut.pptx").string(), {}, kW, kH);
  ASSERT_FALSE(truncated);
  EXPECT_TRUE(truncated.error().starts_with("read template: ")) << truncated.error();

  const fsys::path missing = loader.home.root() / "missing.potx";
  EXPECT_EQ(TemplateBundle::load(missing.string(), {}, kW, kH).error(),
            fmt::format("open template \"{}\": No such file or directory", missing.string()));
  // A FIFO in the template's place is refused at once instead of blocking the load.
  const fsys::path fifo = loader.home.root() / "x.potx";
  // Asserted because without the FIFO the load would fail with the missing-file message instead.
  // Opening a FIFO for reading normally waits for a writer, and here there is none.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(TemplateBundle::load(fifo.string(), {}, kW, kH).error(),
            fmt::format("open template \"{}\": not a regular file", fifo.string()));
}

// A declaration is found in any part a viewer would parse as XML, whatever the part is called and
// however its characters are encoded; parts that are not XML are left alone.
TEST(TemplateBundle, DtdIsRefusedInEveryXmlPartWhateverItsNameOrEncoding) {
  Loader loader;
  using Parts = std::map<std::string, std::string>;
  using template_test::utf16;
  using template_test::utf32;
  using template_test::with_dtd;
  // Each round searches from the start again, so the new text must not contain the old one or the
  // loop would not end. Text that does not occur leaves the string as it was.
  auto replace_all = [](std::string& text, const std::string& from, const std::string& to) {
    for (std::size_t at; (at = text.find(from)) != std::string::npos;) text.replace(at, from.size(), to);
  };
  // The theme under another name: the master, the presentation and (when `typed`) an override name it.
  auto theme_as = [&](Parts& p, const std::string& file, std::string bytes, bool typed) {
    // The old name is erased first, so the theme exists once, under the new name. Otherwise a case
    // could be refused because of the wrong part, or pass without testing the new name.
    p.erase("ppt/theme/theme1.xml");
    p["ppt/theme/" + file] = std::move(bytes);
    // Both relationship parts that point at the theme have to follow the rename, or the package
    // would refer to a part that is gone.
    replace_all(p["ppt/slideMasters/_rels/slideMaster1.xml.rels"], "theme1.xml", file);
    replace_all(p["ppt/_rels/presentation.xml.rels"], "theme1.xml", file);
    std::string& ct = p["[Content_Types].xml"];
    // When typed, the override keeps its content type and just names the new file. Otherwise the
    // whole override element is cut, from its opening bracket through the closing slash and
    // bracket, which leaves the bytes as the evidence that the part is XML.
    if (typed)
      replace_all(ct, "/ppt/theme/theme1.xml", "/ppt/theme/" + file);
    else
      ct.erase(ct.find(R"(<Override PartName="/ppt/theme/theme1.xml")"),
               ct.find("/>", ct.find(R"(<Override PartName="/ppt/theme/theme1.xml")")) + 2 -
                   ct.find(R"(<Override PartName="/ppt/theme/theme1.xml")"));
  };
  const std::string theme = pptx_test::theme_xml();
  const std::string refused = "ooxml_dtd_rejected: ppt/theme/theme1.xml 包含 DTD";
  struct Case {
    std::string name;
    // The edits capture the helpers and the theme text by reference, so they can run only while
    // this test's locals exist.
    std::function<void(Parts&)> edit;
    std::string error;  // empty: the template loads
  } cases[] = {
      {"utf16le-bom", [&](Parts& p) { p["ppt/theme/theme1.xml"] = utf16(with_dtd(theme), true, true); }, refused},
      {"utf16be-bom", [&](Parts& p) { p["ppt/theme/theme1.xml"] = utf16(with_dtd(theme), false, true); }, refused},
      {"utf16le-bare", [&](Parts& p) { p["ppt/theme/theme1.xml"] = utf16(with_dtd(theme), true, false); }, refused},
      {"utf16be-bare", [&](Parts& p) { p["ppt/theme/theme1.xml"] = utf16(with_dtd(theme), false, false); }, refused},
      {"utf8-bom", [&](Parts& p) { p["ppt/theme/theme1.xml"] = "\xEF\xBB\xBF" + with_dtd(theme); }, refused},
      {"utf32le-bom", [&](Parts& p) { p["ppt/theme/theme1.xml"] = utf32(with_dtd(theme), true, true); }, refused},
      {"utf32be-bom", [&](Parts& p) { p["ppt/theme/theme1.xml"] = utf32(with_dtd(theme), false, true); }, refused},
      {"utf32le-bare", [&](Parts& p) { p["ppt/theme/theme1.xml"] = utf32(with_dtd(theme), true, false); }, refused},
      {"utf32be-bare", [&](Parts& p) { p["ppt/theme/theme1.xml"] = utf32(with_dtd(theme), false, false); }, refused},
      {"dat-sniffed-utf32", [&](Parts& p) { theme_as(p, "theme1.dat", utf32(with_dtd(theme), false, false), false); },
       "ooxml_dtd_rejected: ppt/theme/theme1.dat 包含 DTD"},
      // Encodings the search cannot see through are refused by name, declaration or not: a declared
      // encoding a viewer switches to after the declaration, EBCDIC, and a byte order of UTF-32 that has
      // no name here.
      {"declared-utf7", [&](Parts& p) {
         // The refusal rests on the declared encoding name. It is read correctly although there
         // are spaces around the equals sign and the quotes are single ones.
         p["ppt/theme/theme1.xml"] = "<?xml version='1.0' encoding = 'UTF-7'?>+ADw-+ACE-DOCTYPE a+AD4-<a:theme/>";
       },
       "ooxml_encoding_rejected: ppt/theme/theme1.xml 的编码无法检查（声明的编码 \"UTF-7\"）"},
      {"ebcdic", [&](Parts& p) { p["ppt/theme/theme1.xml"] = "\x4C\x6F\xA7\x94\x93\x40\xA5\x85\x99\xA2\x89\x96\x95"; },
       "ooxml_encoding_rejected: ppt/theme/theme1.xml 的编码无法检查（不以 < 开头）"},
      {"ucs4-3412", [&](Parts& p) { p["ppt/theme/theme1.xml"] = std::string("\0<\0\0\0!\0\0\0D\0\0", 12); },
       "ooxml_encoding_rejected: ppt/theme/theme1.xml 的编码无法检查（含有零字符）"},
      // Named ".dat", typed as a theme by an override.
      {"dat-typed", [&](Parts& p) { theme_as(p, "theme1.dat", with_dtd(theme), true); },
       "ooxml_dtd_rejected: ppt/theme/theme1.dat 包含 DTD"},
      // No content type at all: the bytes begin like XML (UTF-16, and UTF-8 after white space).
      {"dat-sniffed-utf16", [&](Parts& p) { theme_as(p, "theme1.dat", utf16(with_dtd(theme), true, true), false); },
       "ooxml_dtd_rejected: ppt/theme/theme1.dat 包含 DTD"},
      {"bin-sniffed-utf8", [&](Parts& p) { p["customXml/item1.bin"] = "\r\n  <!ENTITY x \"y\"><r/>"; },
       "ooxml_dtd_rejected: customXml/item1.bin 包含 DTD"},
      // A default content type that says XML.
      {"default-typed", [&](Parts& p) {
         std::string& ct = p["[Content_Types].xml"];
         // Registers the extension by default instead of naming the part. The type ends in +xml
         // and is followed by a charset parameter, and it still has to count as XML.
         ct.insert(ct.find("<Override"), R"(<Default Extension="cfg" ContentType="application/vnd.example+xml; charset=UTF-16"/>)");
         // Big-endian UTF-16 without a byte order mark, with the declaration in lower case, so
         // type lookup, decoding and the case-blind search must work together for this part.
         p["ppt/extra/settings.cfg"] = utf16("<?xml version=\"1.0\"?><!doctype s><s/>", false, false);
       },
       "ooxml_dtd_rejected: ppt/extra/settings.cfg 包含 DTD"},
      // Not refused: the same theme without a declaration in UTF-16, and a picture whose bytes happen to
      // hold the words.
      {"utf16-clean", [&](Parts& p) { p["ppt/theme/theme1.xml"] = utf16(theme, true, true); }, ""},
      {"utf32-clean", [&](Parts& p) { p["ppt/theme/theme1.xml"] = utf32(theme, false, true); }, ""},
      {"png-bytes", [&](Parts& p) { p["ppt/media/image1.png"] = template_test::png_of_size(4, 4) + "<!ENTITY x 'y'>"; }, ""},
  };
  for (const auto& c : cases) {
    // Built anew for each case because the edit changes the parts in place.
    Parts parts = basic_template().finished();
    c.edit(parts);
    std::vector<std::pair<std::string, std::string>> entries(parts.begin(), parts.end());
    auto loaded = TemplateBundle::load(loader.write(pptx_test::zip_of(entries), c.name + ".pptx").string(), {}, kW, kH);
    if (c.error.empty()) {
      // The text after the check is evaluated only when the check fails, so error() is not asked
      // of a bundle that loaded.
      EXPECT_TRUE(loaded) << c.name << ": " << loaded.error();
    } else {
      // A bundle that loads here has no error to compare, so the test stops before the next line
      // reads one.
      ASSERT_FALSE(loaded) << c.name;
      EXPECT_EQ(loaded.error(), c.error) << c.name;
    }
  }
}

// The limit is inclusive: 10000 entries load, while the 10001 of the failure table do not.
TEST(TemplateBundle, TenThousandEntriesPassTheLimit) {
  Loader loader;
  auto parts = basic_template().finished();
  std::vector<std::pair<std::string, std::string>> entries(parts.begin(), parts.end());
  // Counting starts at the number of real parts, so the total comes to exactly 10000: with 20 real
  // parts, 9980 fillers would be added. The fillers are empty and have no XML name, and an empty
  // part must not trip the encoding check.
  for (std::size_t i = entries.size(); i < 10000; ++i) entries.push_back({fmt::format("customXml/f{}.bin", i), ""});
  auto loaded = TemplateBundle::load(loader.write(pptx_test::zip_of(entries)).string(), {}, kW, kH);
  ASSERT_TRUE(loaded) << loaded.error();
}

// Loads the same package twice, first without and then with slide cloning, to show which parts
// each choice keeps.
TEST(TemplateBundle, LayoutRecordsHintsAndKeptParts) {
  Loader loader;
  TemplatePackage pkg = basic_template();
  // A theme that no relationship names must still be kept, while the document properties added on
  // the next line must be dropped in both loads.
  pkg.parts["ppt/theme/theme9.xml"] = pptx_test::theme_xml();  // referenced by nothing
  pkg.parts["docProps/core.xml"] = "<cp:coreProperties/>";
  auto loaded = loader.load(pkg);
  ASSERT_TRUE(loaded) << loaded.error();
  const TemplateBundle& b = *loaded;
  std::vector<std::string> order;
  for (const auto& l : b.layouts) order.push_back(l.part);
  // Layouts are ordered by part name as text, which puts 10 between 1 and 2. The index numbers
  // used below depend on this order.
  EXPECT_EQ(order, (std::vector<std::string>{"ppt/slideLayouts/slideLayout1.xml", "ppt/slideLayouts/slideLayout10.xml",
                                             "ppt/slideLayouts/slideLayout2.xml"}));
  // The hints come from the slides, not from the layout's own type or name: the first slide marks
  // its layout as cover and the last marks its own as closing. Without slides no layout has either
  // hint.
  EXPECT_TRUE(b.layouts[0].cover_hint);
  EXPECT_TRUE(b.layouts[1].closing_hint);
  EXPECT_EQ(b.layouts[2].ref_count, 1u);
  EXPECT_EQ(b.layouts[2].type, "obj");
  EXPECT_EQ(b.layouts[2].master, "ppt/slideMasters/slideMaster1.xml");
  ASSERT_EQ(b.layouts[2].placeholders.size(), 2u);
  EXPECT_EQ(b.layouts[2].placeholders[1].idx, 1u);
  // The safe zone is the box of the content placeholder, not of the whole canvas and not of the
  // title above it.
  EXPECT_EQ(b.layouts[2].safe_zone, (pptx_gen::Rect{609600, 1600200, 10972800, 4525963}));
  EXPECT_EQ(b.masters, (std::vector<std::string>{"ppt/slideMasters/slideMaster1.xml"}));
  EXPECT_EQ(b.theme_part, "ppt/theme/theme1.xml");
  EXPECT_TRUE(b.parts.contains("ppt/theme/theme9.xml"));
  // Without cloning, slide parts are left out along with the document properties. The slides are
  // still described in source_slides, as the checks below show.
  for (const auto& [name, bytes] : b.parts)
    EXPECT_FALSE(name.starts_with("ppt/slides/") || name.starts_with("docProps/")) << name;
  EXPECT_EQ(b.content_type_defaults.count("xml"), 1u);
  EXPECT_TRUE(b.warnings.empty());
  // Kept parts are byte for byte the template's own.
  EXPECT_EQ(b.parts.at("ppt/slideMasters/slideMaster1.xml"), pkg.parts.at("ppt/slideMasters/slideMaster1.xml"));
  ASSERT_EQ(b.source_slides.size(), 3u);
  EXPECT_EQ(b.source_slides[0].page_type, "cover");
  // The signature is the slide's text; here the slide has a single run, so the two are equal.
  EXPECT_EQ(b.source_slides[0].content_signature, "封面");

  TemplateOptions clone;
  // With cloning on, the slide parts and their relationships are kept as well, because a cloned
  // slide needs both.
  clone.clone_slides = true;
  auto cloned = loader.load(pkg, clone);
  ASSERT_TRUE(cloned) << cloned.error();
  EXPECT_TRUE(cloned->parts.contains("ppt/slides/slide2.xml"));
  EXPECT_TRUE(cloned->parts.contains("ppt/slides/_rels/slide2.xml.rels"));
  EXPECT_FALSE(cloned->parts.contains("docProps/core.xml"));
}

// External pictures and objects are removed both from the relationships and from the shapes that
// use them, and each removal is reported. External hyperlinks stay.
TEST(TemplateBundle, ExternalPicturesAndObjectsAreDropped) {
  Loader loader;
  TemplatePackage pkg = basic_template();
  const std::string base = template_test::kRelBase;
  // The type is the common base followed by the kind, so one helper makes image, object and
  // hyperlink relationships that differ in nothing but kind, id and target.
  auto rel = [&](int id, const std::string& kind, const std::string& target) {
    return fmt::format(R"(<Relationship Id="rId{}" Type="{}{}" Target="{}" TargetMode="External"/>)", id, base, kind,
                       target);
  };
  std::string& rels = pkg.parts["ppt/slideLayouts/_rels/slideLayout2.xml.rels"];
  rels.insert(rels.find("</Relationships>"), rel(2, "image", "http://pictures.invalid/logo.png") +
                                                 rel(3, "oleObject", "file:///share/plan.xlsx") +
                                                 rel(4, "hyperlink", "https://example.invalid/"));
  // A picture that only links its file.
  std::string linked = template_test::pic(7, "rId2", "", 0, 0, 100, 100);
  // The helper writes an embedded picture. Swapping the attribute makes it a link through rId2,
  // the external image relationship added above.
  linked.replace(linked.find("r:embed="), 8, "r:link=");
  std::string& layout = pkg.parts["ppt/slideLayouts/slideLayout2.xml"];
  layout.insert(layout.find("</p:spTree>"), linked);
  auto loaded = loader.load(pkg);
  ASSERT_TRUE(loaded) << loaded.error();
  // Entries name the layout that held the link, not its relationship part, followed by the target.
  // The hyperlink is not listed because it was not dropped.
  EXPECT_EQ(loaded->dropped_external_links,
            (std::vector<std::string>{"ppt/slideLayouts/slideLayout2.xml: http://pictures.invalid/logo.png",
                                      "ppt/slideLayouts/slideLayout2.xml: file:///share/plan.xlsx"}));
  const std::string& kept_rels = loaded->parts.at("ppt/slideLayouts/_rels/slideLayout2.xml.rels");
  EXPECT_EQ(kept_rels.find("pictures.invalid"), std::string::npos);
  EXPECT_EQ(kept_rels.find("plan.xlsx"), std::string::npos);
  EXPECT_NE(kept_rels.find("https://example.invalid/"), std::string::npos) << "hyperlinks stay";
  EXPECT_NE(kept_rels.find("slideMaster1.xml"), std::string::npos);
  // The attribute has to go along with its relationship, or the shape would refer to an id that no
  // longer exists.
  EXPECT_EQ(loaded->parts.at("ppt/slideLayouts/slideLayout2.xml").find("r:link="), std::string::npos);

  // The deck's report names what was taken out.
  const fsys::path path = loader.write(pkg.bytes(), "linked.pptx");
  // Goes through the engine, which loads the template from the path itself, to check that the
  // dropped links reach the deck's warnings, joined into one message.
  const auto look = pptx_gen::engine::resolve_deck_look({{"template", {{"path", path.string()}}}});
  ASSERT_TRUE(look.template_loaded);
  EXPECT_NE(std::find(look.warnings.begin(), look.warnings.end(),
                      "模板中指向外部的图片或对象链接已移除（查看器打开演示文稿时会去加载它们）："
                      "ppt/slideLayouts/slideLayout2.xml: http://pictures.invalid/logo.png; "
                      "ppt/slideLayouts/slideLayout2.xml: file:///share/plan.xlsx"),
            look.warnings.end());
}

TEST(TemplateBundle, OneSlideBothHintsNoSlidesNone) {
  Loader loader;
  TemplatePackage one = basic_template();
  // The dot matters: it matches slide1.xml and slide1.xml.rels, so the slide keeps its
  // relationship to the layout, and it would not match a slide10.
  std::erase_if(one.parts, [](auto& e) {
    return e.first.starts_with("ppt/slides/") && e.first.find("slide1.") == std::string::npos;
  });
  auto b1 = loader.load(one);
  ASSERT_TRUE(b1) << b1.error();
  // A sole slide is both the first and the last, so its layout gets both hints.
  EXPECT_TRUE(b1->layouts[0].cover_hint && b1->layouts[0].closing_hint);

  TemplatePackage none = basic_template();
  std::erase_if(none.parts, [](auto& e) { return e.first.starts_with("ppt/slides/"); });
  auto b0 = loader.load(none);
  ASSERT_TRUE(b0) << b0.error();
  for (const auto& l : b0->layouts) EXPECT_FALSE(l.cover_hint || l.closing_hint) << l.part;
  // The cover colour is read from a slide, so a template without slides has none.
  EXPECT_FALSE(b0->cover_text_color);
}

TEST(TemplateBundle, FullBleedAndAlternateContentLayouts) {
  Loader loader;
  TemplatePackage pkg = basic_template();
  // The picture covers the whole canvas, which is what makes this layout full bleed.
  pkg.add_layout(3, template_test::layout_xml("Photo", "blank", template_test::pic(4, "rId9", "", 0, 0, kW, kH)));
  pkg.add_layout(4, template_test::layout_xml(
                        "Wrapped", "",
                        R"(<mc:AlternateContent xmlns:mc="http://schemas.openxmlformats.org/markup-compatibility/2006"><mc:Choice Requires="p14"><p14:x xmlns:p14="urn:p14"/></mc:Choice></mc:AlternateContent>)"));
  auto loaded = loader.load(pkg);
  ASSERT_TRUE(loaded) << loaded.error();
  // In name order the layouts are 1, 10, 2, 3, 4, so index 3 is layout 3. The next line confirms
  // this before the record is checked.
  const TemplateLayout& photo = loaded->layouts[3];
  ASSERT_EQ(photo.part, "ppt/slideLayouts/slideLayout3.xml");
  EXPECT_TRUE(photo.fullbleed);
  // A full-bleed picture is not an element to keep clear of, so it leaves the list empty and the
  // safe zone is the full canvas. An empty list is also what triggers the warning, which is why
  // the photo layout is warned about along with the wrapped one.
  EXPECT_TRUE(photo.element_boxes.empty());
  EXPECT_EQ(photo.safe_zone, (pptx_gen::Rect{0, 0, kW, kH}));
  EXPECT_EQ(loaded->warnings,
            (std::vector<std::string>{
                "ppt/slideLayouts/slideLayout3.xml 未解析到任何元素（可能是 AlternateContent 包裹），将按全页安全区处理",
                "ppt/slideLayouts/slideLayout4.xml 未解析到任何元素（可能是 AlternateContent 包裹），将按全页安全区处理"}));
}

TEST(TemplateBundle, SixteenNineOnAnotherCanvasIsRescaled) {
  Loader loader;
  TemplatePackage pkg = basic_template();
  // 9144000 / 5143500 is 1.778, the deck's ratio, so the template is accepted and scaled by
  // 12192000 / 9144000 = 1.3333.
  pkg.cx = 9144000;
  pkg.cy = 5143500;
  pkg.parts["ppt/media/image1.png"] = template_test::png_of_size(4, 4);
  pkg.add_slide(1, 1, template_test::slide_xml(template_test::pic(5, "rId2", "", 300, 600, 3000, 1500)),
                {{"image", "../media/image1.png"}});
  auto loaded = loader.load(pkg);
  ASSERT_TRUE(loaded) << loaded.error();
  ASSERT_FALSE(loaded->warnings.empty());
  EXPECT_EQ(loaded->warnings[0], "模板画布 9144000x5143500 与输出画布不同，已按 1.3333 倍整包等比缩放");
  // Scaling rewrites the coordinates inside the kept parts too, as whole numbers and with negative
  // offsets scaled as well. A rescaled template is therefore an exception to parts being kept byte
  // for byte.
  EXPECT_NE(loaded->parts.at("ppt/slideMasters/slideMaster1.xml").find(R"(<a:off x="133" y="-4"/>)"), std::string::npos);
  // The bundle goes on reporting the template's own width, not the one it was scaled to.
  EXPECT_EQ(loaded->cx, 9144000);
  ASSERT_EQ(loaded->static_components.size(), 1u);
  // Both boxes are kept: source_box in the template's units and box in the deck's. With 4/3 as the
  // factor, 300 becomes 400, 600 becomes 800, 3000 becomes 4000 and 1500 becomes 2000.
  EXPECT_EQ(loaded->static_components[0].source_box, (pptx_gen::Rect{300, 600, 3000, 1500}));
  EXPECT_EQ(loaded->static_components[0].box, (pptx_gen::Rect{400, 800, 4000, 2000}));
  EXPECT_EQ(loaded->content_type_defaults.at("png"), "image/png");  // the "PNG" Default, lower-cased
}

TEST(TemplateBundle, ScaleXmlCoordinates) {
  // A value that is not a number is left alone while its neighbour in the same tag is still
  // doubled. The extLst tag begins with the same letters as ext and must not be mistaken for it.
  EXPECT_EQ(scale_xml_coordinates(R"(<a:ext cx="abc" cy="200"/><a:extLst/><a:chOff x="3" y="-3"/>)", 2.0),
            R"(<a:ext cx="abc" cy="400"/><a:extLst/><a:chOff x="6" y="-6"/>)");
  // A tag that is not closed is left as it stands, not scaled halfway.
  EXPECT_EQ(scale_xml_coordinates("<a:off x=\"1\"", 2.0), "<a:off x=\"1\"");
}

// Of the eight pictures on the slide two are kept, four are counted in the warning, and two are
// passed over without being counted: the external one and the one that has a link but no embedded
// image.
TEST(TemplateBundle, PagePicturesKeptOrCounted) {
  Loader loader;
  TemplatePackage pkg = basic_template();
  pkg.parts["ppt/media/image1.png"] = template_test::png_of_size(4, 4);
  using template_test::pic;
  // Crops are in thousandths of a percent, so 100000 is the full width. Here 60000 + 39999 = 99999
  // leaves a sliver and the picture is kept; in the next one 60000 + 40000 = 100000 leaves nothing
  // and it is counted.
  const std::string crop_ok = R"(<a:srcRect l="60000" r="39999"/>)";
  const std::string crop_full = R"(<a:srcRect l="60000" r="40000"/>)";
  const std::string shapes =
      pic(4, "rId2", R"( rot="5400000")", 10, 10, 100, 100) +            // kept, rotated
      pic(5, "rId2", R"( rot="90deg")", 10, 10, 100, 100) +              // counted
      pic(6, "rId2", "", 10, 10, 100, 100, crop_ok) +                     // kept, cropped
      pic(7, "rId2", "", 10, 10, 100, 100, crop_full) +                   // counted
      pic(8, "rId3", "", 10, 10, 100, 100) +                              // external: neither
      pic(9, "rId7", "", 10, 10, 100, 100) +                              // unknown id: counted
      pic(10, "rId2", R"( flipH="yes")", 10, 10, 100, 100) +             // counted
      R"(<p:pic><p:nvPicPr><p:cNvPr id="11" name="L"/></p:nvPicPr><p:blipFill><a:blip r:link="rId2"/></p:blipFill><p:spPr><a:xfrm><a:off x="0" y="0"/><a:ext cx="1" cy="1"/></a:xfrm></p:spPr></p:pic>)";
  // Replaces slide 2 of the basic template. The extra relationship passed here becomes rId2, the
  // id that most of the pictures above use.
  pkg.add_slide(2, 2, template_test::slide_xml(shapes), {{"image", "../media/image1.png"}});
  auto& rels = pkg.parts["ppt/slides/_rels/slide2.xml.rels"];
  // Written by hand because the pairs given to add_slide hold a kind and a target but no external
  // mode.
  rels.insert(rels.find("</Relationships>"),
              R"(<Relationship Id="rId3" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/image" Target="http://x/y.png" TargetMode="External"/>)");
  auto loaded = loader.load(pkg);
  ASSERT_TRUE(loaded) << loaded.error();
  ASSERT_EQ(loaded->static_components.size(), 2u);
  // Rotation stays in the file's unit, sixtieths of a thousandth of a degree: 5400000 / 60000 is
  // 90 degrees.
  EXPECT_EQ(loaded->static_components[0].rotation, 5400000);
  EXPECT_EQ(loaded->static_components[0].media_part, "ppt/media/image1.png");
  EXPECT_EQ(loaded->static_components[0].layout_part, "ppt/slideLayouts/slideLayout2.xml");
  ASSERT_TRUE(loaded->static_components[1].crop);
  EXPECT_EQ(loaded->static_components[1].crop->r, 39999u);
  // The image is kept because a kept picture needs it, even though the slide that showed it is not
  // among the parts.
  EXPECT_TRUE(loaded->parts.contains("ppt/media/image1.png"));
  EXPECT_EQ(loaded->warnings,
            (std::vector<std::string>{"4 个模板页级图片无法安全解析其变换或裁切，已跳过（不会猜测重建）"}));
}

TEST(TemplateBundle, CoverTextColourFromTheLargestRun) {
  Loader loader;
  TemplatePackage pkg = basic_template();
  using template_test::sp;
  // The smaller run, 28 points, comes first and sits higher; the larger, 44 points, comes second.
  // The expected colour is the second one's, so size decides and not order or position.
  pkg.add_slide(1, 1, template_test::slide_xml(
                          sp(2, "", 0, 4000000, 100, 100, "小", R"(<a:rPr sz="2800"><a:solidFill><a:srgbClr val="112233"/></a:solidFill></a:rPr>)") +
                          sp(3, "", 0, 5000000, 100, 100, "大", R"(<a:rPr sz="4400"><a:solidFill><a:schemeClr val="accent2"/></a:solidFill></a:rPr>)")));
  auto loaded = loader.load(pkg);
  ASSERT_TRUE(loaded) << loaded.error();
  ASSERT_TRUE(loaded->cover_text_color);
  // The larger run names a scheme colour, so the value has to be resolved through the theme to a
  // plain hex colour.
  EXPECT_EQ(loaded->cover_text_color->as_hex(), "059669");
  EXPECT_EQ(loaded->cover_fallback_text_color(TemplateLayoutRole::Cover, {})->as_hex(), "059669");
  // The colour was taken from a cover, so it is offered for the cover role and not for a section
  // page.
  EXPECT_FALSE(loaded->cover_fallback_text_color(TemplateLayoutRole::Section, {}));
  TemplateOptions other;
  // The first slide uses layout 1. Once the options choose another layout for covers, a colour
  // picked to suit layout 1 no longer applies.
  other.cover_layout = "slideLayout2.xml";
  EXPECT_FALSE(loaded->cover_fallback_text_color(TemplateLayoutRole::Cover, other));
}

// A deck drawn on the template's layouts loads the slides by part and layout only: every other field
// of the bundle is as a full load makes it; a load for cloning describes the slides in full anyway.
TEST(TemplateBundle, LayoutDetailKeepsEverythingButTheSlideDescriptions) {
  Loader loader;
  TemplatePackage pkg = basic_template();
  pkg.parts["ppt/media/image1.png"] = template_test::png_of_size(4, 4);
  pkg.add_slide(2, 2, template_test::slide_xml(template_test::pic(4, "rId2", "", 10, 10, 100, 100)),
                {{"image", "../media/image1.png"}});
  pkg.add_slide(1, 1, template_test::slide_xml(template_test::sp(
                          2, "", 0, 4000000, 100, 100, "大", R"(<a:rPr sz="4400"><a:solidFill><a:srgbClr val="112233"/></a:solidFill></a:rPr>)")));
  const std::string path = loader.write(pkg.bytes()).string();
  // Both loads read the same file, so a difference between the bundles can come only from the
  // slide detail.
  auto full = TemplateBundle::load(path, {}, kW, kH);
  auto light = TemplateBundle::load(path, {}, kW, kH, SourceSlideDetail::Layout);
  ASSERT_TRUE(full) << full.error();
  ASSERT_TRUE(light) << light.error();
  EXPECT_EQ(light->parts, full->parts);
  EXPECT_EQ(light->warnings, full->warnings);
  EXPECT_EQ(light->masters, full->masters);
  EXPECT_EQ(light->theme_part, full->theme_part);
  ASSERT_TRUE(light->cover_text_color);
  EXPECT_EQ(light->cover_text_color->as_hex(), full->cover_text_color->as_hex());
  ASSERT_EQ(light->layouts.size(), full->layouts.size());
  for (std::size_t i = 0; i < full->layouts.size(); ++i) {
    // Tying the fields compares them in one check and in the same order on both sides; a new field
    // must be added to both ties.
    const TemplateLayout &a = light->layouts[i], &b = full->layouts[i];
    EXPECT_EQ(std::tie(a.part, a.ref_count, a.cover_hint, a.closing_hint, a.safe_zone),
              std::tie(b.part, b.ref_count, b.cover_hint, b.closing_hint, b.safe_zone)) << b.part;
  }
  ASSERT_EQ(light->static_components.size(), 1u);
  EXPECT_EQ(light->static_components[0].slide_part, full->static_components[0].slide_part);
  ASSERT_EQ(light->source_slides.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(light->source_slides[i].part, full->source_slides[i].part);
    EXPECT_EQ(light->source_slides[i].layout_part, full->source_slides[i].layout_part);
    // The page type is the sign that a slide was described. The check on the full load beside it
    // makes sure that an empty value here is due to the lighter load and not to the template.
    EXPECT_TRUE(light->source_slides[i].page_type.empty());
    EXPECT_FALSE(full->source_slides[i].page_type.empty());
  }
  TemplateOptions clone;
  clone.clone_slides = true;
  // Cloning needs the full descriptions, so it overrides the Layout detail passed here: page type
  // and hash match those of the full load.
  auto cloned = TemplateBundle::load(path, clone, kW, kH, SourceSlideDetail::Layout);
  ASSERT_TRUE(cloned) << cloned.error();
  EXPECT_EQ(cloned->source_slides[2].page_type, full->source_slides[2].page_type);
  EXPECT_EQ(cloned->source_slides[1].xml_sha256, full->source_slides[1].xml_sha256);
}

namespace {

// What a deck takes from a loaded template, as text to compare two loads by.
std::string bundle_summary(const TemplateBundle& b) {
  // One line per item in the bundle's own order, so a change of order shows up as well. Parts go
  // in by name and size, without content, and the slide fields that a load by layout leaves empty
  // are not included.
  std::string out = fmt::format("warnings {}\n", fmt::join(b.warnings, "; "));
  for (const auto& [name, bytes] : b.parts) out += fmt::format("part {} {}\n", name, bytes.size());
  for (const auto& l : b.layouts)
    out += fmt::format("layout {} {} {} {} {}\n", l.part, l.ref_count, l.cover_hint, l.closing_hint, l.safe_zone.w);
  for (const auto& c : b.static_components)
    out += fmt::format("picture {} {} {} {} {} {}\n", c.slide_part, c.layout_part, c.media_part, c.box.x, c.box.w,
                       c.rotation.value_or(0));
  for (const auto& s : b.source_slides) out += fmt::format("slide {} {}\n", s.part, s.layout_part.value_or("-"));
  return out;
}

}  // namespace

// On a template of many slides, pictures kept and counted, a load by layout (each slide's relationships
// read once for its layout and its pictures) builds the bundle a full load builds, and keeps the
// template's parts byte for byte.
TEST(TemplateBundle, ManySlidesByLayoutAsAFullLoad) {
  Loader loader;
  TemplatePackage pkg = basic_template();
  pkg.parts["ppt/media/image1.png"] = template_test::png_of_size(4, 4);
  using template_test::pic;
  // Forty slides, 4 to 43. Eight are multiples of 5 and have no pictures, which leaves 32 slides
  // with two pictures each.
  for (int n = 4; n < 44; ++n) {
    // Every fifth slide has no picture; the second picture of every third one names no relationship.
    std::string shapes = template_test::sp(2, "", 0, 0, 100, 100, std::string(200, static_cast<char>('a' + n % 26)));
    // The first picture's x is 10 times the slide number, so pictures assigned to the wrong slide
    // would change the summary.
    if (n % 5) shapes += pic(4, "rId2", "", 10 * n, 10, 100, 100) + pic(5, n % 3 ? "rId2" : "rId7", "", 10, 10, 100, 100);
    // Odd slides go on layout 2 and even ones on layout 1, so picking the wrong layout for a slide
    // would show in the reference counts.
    pkg.add_slide(n, n % 2 ? 2 : 1, template_test::slide_xml(shapes), {{"image", "../media/image1.png"}});
  }
  const std::string path = loader.write(pkg.bytes()).string();
  auto full = TemplateBundle::load(path, {}, kW, kH);
  auto light = TemplateBundle::load(path, {}, kW, kH, SourceSlideDetail::Layout);
  ASSERT_TRUE(full) << full.error();
  ASSERT_TRUE(light) << light.error();
  // The 32 first pictures are kept. Of the second ones, those on multiples of 3 fail: 13 such
  // slides, less 15 and 30 which have no pictures, makes 11. That leaves 21 kept and gives the 11
  // in the warning below.
  EXPECT_EQ(full->static_components.size(), 32u + 21u);
  EXPECT_EQ(full->warnings, (std::vector<std::string>{"11 个模板页级图片无法安全解析其变换或裁切，已跳过（不会猜测重建）"}));
  EXPECT_EQ(bundle_summary(*light), bundle_summary(*full));
  const auto finished = pkg.finished();
  for (const auto& [name, bytes] : light->parts) {
    // Names that are not in the written package are passed over; parts that came from it must have
    // the same bytes, which the summary cannot show as it holds sizes alone.
    if (finished.contains(name)) {
      EXPECT_EQ(bytes, finished.at(name)) << name;
    }
  }
}

// Checks the classifier by itself, on text, position and layout XML, without building a template.
TEST(TemplateSourceSlides, PageClasses) {
  struct Case {
    // The slide's pieces of text, joined by a vertical bar. The count of pieces matters: a
    // numbered heading with one further piece is still a section, with two it is content. Length
    // matters too: the agenda title of 12 characters passes and the one of 13 does not.
    std::string signature;
    // Counted from zero out of five slides, so 4 is the last one. The thank-you text is a closing
    // page there and plain content at 2; likewise a title layout makes a cover at 0 but not at 2.
    std::size_t position;
    // Opening XML of the slide's layout, or empty for none. A section layout is recognised by its
    // type or by a word in its name, even if the slide's text says nothing about it.
    std::string layout;
    std::string want;
  } cases[] = {
      {"目 录", 1, "", "agenda"},
      {"课程目录", 1, "", "agenda"},
      {"本课程全部章节内容总目录", 1, "", "agenda"},
      {"本次课程全部章节内容总目录", 1, "", "content"},
      {"Agenda", 1, "", "agenda"},
      {"谢谢观看", 4, "", "closing"},
      {"谢谢观看", 2, "", "content"},
      {"02|市场分析", 2, "", "section"},
      {"02|市场分析|要点一", 2, "", "section"},
      {"02|市场分析|要点一|要点二", 2, "", "content"},
      {"第三章|总结", 2, "", "section"},
      {"Chapter 3|Intro", 2, "", "section"},
      {"00|市场", 2, "", "content"},
      {"《智慧园区建设》开题报告|张三|2024年X月", 0, "", "cover"},
      {"《智慧园区建设》开题报告|张三|2024年13月", 0, "", "content"},
      {"《智慧园区建设》开题报告|张三|2024年13月", 0, R"(<p:sldLayout type="title"><p:cSld name="x">)", "cover"},
      {"正文", 2, R"(<p:sldLayout type="title"><p:cSld name="x">)", "content"},
      {"正文", 2, R"(<p:sldLayout type="secHead"><p:cSld name="x">)", "section"},
      {"正文", 2, R"(<p:sldLayout><p:cSld name="我的章节">)", "section"},
  };
  // The last argument tells whether there is a layout, and follows from the text being non-empty.
  for (const auto& c : cases)
    EXPECT_EQ(page_class(c.signature, c.position, 5, c.layout, !c.layout.empty()), c.want) << c.signature;
}

// A template slide's notes are its notes page's body placeholder: the page's header, date, footer and
// number are not notes, and a page without a body placeholder has none.
TEST(TemplateSourceSlides, NotesAreTheNotesBodyOnly) {
  namespace np = oxv::testing::notes_pages;
  const auto cases = np::cases(std::nullopt);
  for (const auto& c : cases) {
    TemplatePackage pkg = basic_template();
    // Slide 2 points at notes page 3 on purpose: the page has to be found through the
    // relationship, not by matching numbers in the names.
    pkg.add_slide(2, 2, template_test::slide_xml(template_test::sp(2, "", 0, 0, 0, 100, "")),
                  {{"notesSlide", "../notesSlides/notesSlide3.xml"}});
    pkg.parts["ppt/notesSlides/notesSlide3.xml"] = c.page;
    auto parts = pkg.finished();
    // The slide is described straight from the parts, so no file is written and no load is needed.
    // The arguments 1 and 3 are its position from zero and the number of slides.
    PackageParts package(parts.begin(), parts.end());
    EXPECT_EQ(describe_source_slide("ppt/slides/slide2.xml", 1, 3, package).notes, c.notes) << c.name;
  }
}

TEST(TemplateSourceSlides, NotesBackgroundDiagramAndIssues) {
  TemplatePackage pkg = basic_template();
  // The shape has a width of 0 and a height of 100, which is what produces the single issue
  // checked below.
  pkg.add_slide(2, 2,
                template_test::slide_xml(template_test::sp(2, "", 0, 0, 0, 100, "")),
                {{"notesSlide", "../notesSlides/notesSlide3.xml"}});
  auto& slide = pkg.parts["ppt/slides/slide2.xml"];
  // The schema wants the background ahead of the shape tree, so it is inserted in front of it.
  slide.insert(slide.find("<p:spTree>"), R"(<p:bg><p:bgPr><a:solidFill><a:schemeClr val="bg1"/></a:solidFill></p:bgPr></p:bg>)");
  pkg.parts["ppt/notesSlides/notesSlide3.xml"] =
      R"(<p:notes><p:cSld><p:spTree><p:sp><p:nvSpPr><p:nvPr><p:ph type="body" idx="1"/></p:nvPr></p:nvSpPr><p:txBody><a:p><a:r><a:t>第一行</a:t></a:r></a:p><a:p><a:r><a:t>第二行</a:t></a:r></a:p></p:txBody></p:sp></p:spTree></p:cSld></p:notes>)";
  auto parts = pkg.finished();
  PackageParts package(parts.begin(), parts.end());
  TemplateSourceSlide s = describe_source_slide("ppt/slides/slide2.xml", 1, 3, package);
  // The two paragraphs of the notes body become two lines, joined by a line break with none at the
  // end.
  EXPECT_EQ(s.notes, "第一行\n第二行");
  ASSERT_TRUE(s.background);
  // The slide's bg1 is recorded as the theme slot behind it, lt1, and not as a fixed hex colour,
  // so it can still follow a theme.
  EXPECT_EQ(*s.background, (oxv::Json{{"type", "solid"}, {"color", "$lt1"}}));
  ASSERT_EQ(s.check_issues.size(), 1u);
  EXPECT_EQ(s.check_issues[0]["id"], "Shape 2");
  EXPECT_EQ(s.layout_part, "ppt/slideLayouts/slideLayout2.xml");
  // A SHA-256 is 32 bytes, written as 64 hex digits.
  EXPECT_EQ(s.xml_sha256.size(), 64u);

  package["ppt/slides/slide2.xml"] += "<dgm:relIds/>";
  // Describes the same slide again with a diagram marker added. The slide is then flagged as
  // invalid and its elements are left out, so the zero-width shape, though still in the XML, no
  // longer raises an issue.
  TemplateSourceSlide d = describe_source_slide("ppt/slides/slide2.xml", 1, 3, package);
  EXPECT_EQ(d.invalid_fields, (std::vector<std::string>{"diagram"}));
  EXPECT_TRUE(d.drawing_elements.empty());
  EXPECT_TRUE(d.check_issues.empty());
  // An element without a name to report still yields an issue, under a fallback id; a width of
  // zero is enough, as the bounds give no height here.
  EXPECT_EQ(empty_bounds_issues({oxv::Json{{"bounds", {{"w", 0}}}}})[0]["id"], "unknown");
}
