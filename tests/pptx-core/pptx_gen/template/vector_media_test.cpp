// PNG twins of template metafiles through stand-in converters (tests/support/vector_converters), the
// per-user cache, the policy switch, names holding "&", and the restore of native metafiles.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "../pptx_test_office.h"
#include "common/settings.h"
#include "pptx_gen/document.h"
#include "pptx_gen/opc.h"
#include "pptx_gen/vector_media.h"
#include "support/temp_home.h"
#include "template_package.h"

namespace fsys = std::filesystem;
using namespace pptx_gen::vector_media;

namespace {

const fsys::path kConverters = fsys::path(OXV_TEST_FIXTURES).parent_path() / "support" / "vector_converters";

// 4 + 36 bytes put the " EMF" signature at offset 40, where an EMF header has it; 20 more bytes
// make 64. `fill` changes the content, and so the cache key, while the bytes remain recognisable
// as EMF.
std::string emf_bytes(char fill = 0) {
  // The length is passed because the literal holds NUL bytes, at which a plain C string would end.
  std::string b("\x01\0\0\0", 4);
  b += std::string(36, fill);
  b += " EMF";
  b += std::string(20, '\0');
  return b;
}

// A layout and a master that both draw the metafile `media`.
std::map<std::string, std::string> parts_with(const std::string& media, const std::string& written_target) {
  // `media` is the part name as stored, while `written_target` goes into the relationship XML and
  // must already be escaped: "a&b.emf" against "a&amp;b.emf". The image is the last relationship
  // in both parts, and the twin test relies on that when it reads back().
  std::map<std::string, std::string> parts;
  parts["ppt/slideLayouts/slideLayout1.xml"] = "<p:sldLayout/>";
  parts["ppt/slideLayouts/_rels/slideLayout1.xml.rels"] =
      template_test::rels_of({{"slideMaster", "../slideMasters/slideMaster1.xml"}, {"image", written_target}});
  parts["ppt/slideMasters/slideMaster1.xml"] = "<p:sldMaster/>";
  parts["ppt/slideMasters/_rels/slideMaster1.xml.rels"] = template_test::rels_of({{"image", written_target}});
  parts[media] = emf_bytes();
  return parts;
}

}  // namespace

// Each test gets its own home and cache folder, so no PNG is left over from another test.
// `settings` is declared after `home` and is therefore destroyed first, while the folder its
// values point to still exists.
struct MediaTest : ::testing::Test {
  oxv::testing::TempHome home;
  oxv::settings::ScopedOverrides settings;
  fsys::path cache;
  void SetUp() override {
    cache = home.root() / "cache";
    settings.set("OXVANTIS_VECTOR_MEDIA_CACHE_DIR", cache.string());
    // Tests start with no policy value, so the default applies unless a test sets one.
    settings.set("OXVANTIS_PPTX_VECTOR_MEDIA", std::nullopt);
  }
  ConversionSetup with(const std::string& converter, std::chrono::milliseconds limit = kConversionLimit) {
    ConversionSetup setup;
    setup.limit = limit;
    setup.candidates = converter.empty() ? std::vector<std::string>{} : std::vector<std::string>{(kConverters / converter).string()};
    return setup;
  }
};

TEST(VectorMedia, KindsKeysAndPngChecks) {
  // The fixed digest pins how the key is built. A change here would mean that PNGs already cached
  // under the old keys are no longer found.
  EXPECT_EQ(vector_png_cache_key(VectorMediaKind::Emf, emf_bytes()),
            "9b866f0f4cea402cb87844beeb04f136cf199dfcae539074eeec47290a1f1587");  // Python's hashlib
  // Either sign is enough: EMF bytes under a .bin name, or the .emf extension on bytes that are a
  // PNG.
  EXPECT_EQ(vector_media_kind("ppt/media/logo.bin", emf_bytes()), VectorMediaKind::Emf);
  EXPECT_EQ(vector_media_kind("ppt/media/logo.emf", template_test::png_of_size(1, 1)), VectorMediaKind::Emf);
  // The two WMF forms are a plain header and the placeable header with its own magic number. The
  // explicit lengths keep the NUL bytes.
  EXPECT_EQ(vector_media_kind("x.bin", std::string("\x01\0\x09\0\0\x03", 6)), VectorMediaKind::Wmf);
  EXPECT_EQ(vector_media_kind("x.bin", std::string("\xD7\xCD\xC6\x9A", 4)), VectorMediaKind::Wmf);
  EXPECT_EQ(vector_media_kind("x.png", template_test::png_of_size(1, 1)), std::nullopt);
  // A side may be from 1 to 16384 pixels; 16385 and 0 are both refused.
  EXPECT_TRUE(is_safe_png(template_test::png_of_size(16384, 1)));
  EXPECT_FALSE(is_safe_png(template_test::png_of_size(16385, 1)));
  EXPECT_FALSE(is_safe_png(template_test::png_of_size(0, 1)));
  EXPECT_FALSE(is_safe_png("GIF89a"));
}

TEST_F(MediaTest, ConverterDiscoveryOverPath) {
  const fsys::path bin = home.root() / "bin";
  fsys::create_directories(bin);
  pptx_test::write_file(bin / "magick", "#!/bin/sh\n");
  pptx_test::write_file(bin / "inkscape", "#!/bin/sh\n");  // not executable: passed over
  // Only magick is made executable, so the search has to move on from inkscape, which is listed
  // first.
  fsys::permissions(bin / "magick", fsys::perms::owner_all);
  settings.set("PATH", bin.string());
  auto found = find_vector_converter({"inkscape", "magick"});
  ASSERT_TRUE(found);
  EXPECT_EQ(found->name(), "ImageMagick");
  EXPECT_EQ(found->program, bin / "magick");
  EXPECT_FALSE(find_vector_converter({"/nonexistent/inkscape", (kConverters.parent_path() / "headless.h").string()}));
  // A configured converter goes to the front of the candidates, with the blanks around it trimmed.
  settings.set("OXVANTIS_VECTOR_MEDIA_CONVERTER", " /opt/x/inkscape ");
  EXPECT_EQ(converter_candidates().front(), "/opt/x/inkscape");
}

TEST_F(MediaTest, TwinsCacheAndNamesWithAmpersand) {
  // The part name holds a bare "&" while the relationship holds "&amp;", so the target must be
  // unescaped before it matches the part.
  auto parts = parts_with("ppt/media/a&b.emf", "../media/a&amp;b.emf");
  parts["ppt/media/copy.emf"] = emf_bytes();  // the same bytes share one twin
  // The master now points at the copy, so two metafile parts with equal bytes are in use.
  parts["ppt/slideMasters/_rels/slideMaster1.xml.rels"] = template_test::rels_of({{"image", "../media/copy.emf"}});
  std::map<std::string, std::string> defaults;
  std::vector<std::string> warnings;
  rasterize_template_vector_media(parts, defaults, warnings, with("inkscape-png"));
  const std::string key = vector_png_cache_key(VectorMediaKind::Emf, emf_bytes());
  const std::string twin = "ppt/media/oxv_vector_" + key + ".png";
  ASSERT_TRUE(parts.contains(twin));
  EXPECT_TRUE(parts.contains("ppt/media/a&b.emf"));
  // The second metafile reuses the twin instead of adding one under a numbered name.
  EXPECT_FALSE(parts.contains("ppt/media/oxv_vector_" + key + "_1.png"));
  for (const char* rels : {"ppt/slideLayouts/_rels/slideLayout1.xml.rels", "ppt/slideMasters/_rels/slideMaster1.xml.rels"}) {
    auto parsed = pptx_gen::parse_rels(parts.at(rels));
    // The layout path can serve as the base for both files, because layouts and masters lie at the
    // same depth and "../media" leads to the same folder.
    EXPECT_EQ(pptx_gen::resolve_target("ppt/slideLayouts/slideLayout1.xml", parsed.back().target), twin) << parts.at(rels);
  }
  EXPECT_EQ(pptx_gen::parse_rels(parts.at("ppt/slideLayouts/_rels/slideLayout1.xml.rels"))[0].target,
            "../slideMasters/slideMaster1.xml");
  // The package needs a content type for the png extension, which it lacked before the twin was
  // added.
  EXPECT_EQ(defaults.at("png"), "image/png");
  // Two metafiles are counted but only one conversion runs; the equal copy is reported as a cache
  // hit.
  EXPECT_EQ(warnings, (std::vector<std::string>{
                          "检测到 2 个 EMF/WMF 模板媒体；当前渲染链已启用 PNG 旁路（Inkscape，新转换 1，缓存命中 1），原始矢量 OOXML 部件仍保留"}));
  EXPECT_TRUE(fsys::exists(cache / (key + ".png")));

  // Without a converter the cache serves.
  auto again = parts_with("ppt/media/image1.emf", "../media/image1.emf");
  // Messages are appended to the vector, so it is emptied before each further call.
  warnings.clear();
  rasterize_template_vector_media(again, defaults, warnings, with(""));
  EXPECT_TRUE(again.contains(twin));
  EXPECT_EQ(warnings, (std::vector<std::string>{
                          "检测到 1 个 EMF/WMF 模板媒体；当前渲染链已启用 PNG 旁路（本地缓存，新转换 0，缓存命中 1），原始矢量 OOXML 部件仍保留"}));

  // A damaged entry is removed; with no converter the metafile keeps its relationship.
  pptx_test::write_file(cache / (key + ".png"), "damaged");
  auto third = parts_with("ppt/media/image1.emf", "../media/image1.emf");
  const auto before = third;
  warnings.clear();
  rasterize_template_vector_media(third, defaults, warnings, with(""));
  // Without a twin the parts stay exactly as they were, relationships included.
  EXPECT_EQ(third, before);
  EXPECT_FALSE(fsys::exists(cache / (key + ".png")));
  EXPECT_EQ(warnings, (std::vector<std::string>{
                          "1 个 EMF/WMF 模板媒体未能生成 PNG 旁路，已安全保留原始 OOXML：ppt/media/image1.emf: 未找到本机离线转换器"}));
}

TEST_F(MediaTest, ConverterFailures) {
  struct Case {
    std::string converter;
    std::string reason;
  } cases[] = {
      {"inkscape-exit", "转换器退出状态 3"},
      {"inkscape-text", "转换器输出不是有效且尺寸安全的 PNG"},
      {"inkscape-huge", "转换器输出不是有效且尺寸安全的 PNG"},
      {"inkscape-hang", "转换超过 30 秒，已终止"},
  };
  for (const auto& c : cases) {
    auto parts = parts_with("ppt/media/image1.emf", "../media/image1.emf");
    const auto before = parts;
    std::map<std::string, std::string> defaults;
    std::vector<std::string> warnings;
    // The limit of 400 ms lets the hanging converter be stopped quickly; the message names the
    // usual 30 seconds as fixed text.
    rasterize_template_vector_media(parts, defaults, warnings, with(c.converter, std::chrono::milliseconds(400)));
    EXPECT_EQ(parts, before) << c.converter;
    EXPECT_EQ(warnings, (std::vector<std::string>{"1 个 EMF/WMF 模板媒体未能生成 PNG 旁路，已安全保留原始 OOXML：ppt/media/image1.emf: " +
                                                   c.reason}))
        << c.converter;
  }
}

TEST_F(MediaTest, PolicySwitch) {
  // The values are compared without regard to case or surrounding blanks, as " Preserve " and
  // "OFF" show. Each one leaves the parts alone and adds no warning, even though a working
  // converter is at hand.
  for (const char* leave : {" Preserve ", "native", "OFF", "0"}) {
    settings.set("OXVANTIS_PPTX_VECTOR_MEDIA", leave);
    auto parts = parts_with("ppt/media/image1.emf", "../media/image1.emf");
    const auto before = parts;
    std::map<std::string, std::string> defaults;
    std::vector<std::string> warnings;
    rasterize_template_vector_media(parts, defaults, warnings, with("inkscape-png"));
    EXPECT_EQ(parts, before) << leave;
    EXPECT_TRUE(warnings.empty()) << leave;
  }
  settings.set("OXVANTIS_PPTX_VECTOR_MEDIA", "raster");
  auto parts = parts_with("ppt/media/image1.emf", "../media/image1.emf");
  std::map<std::string, std::string> defaults;
  std::vector<std::string> warnings;
  rasterize_template_vector_media(parts, defaults, warnings, with("inkscape-png"));
  // An unknown value falls back to auto, so the note about the policy comes first and the usual
  // conversion message follows.
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_EQ(warnings[0], "OXVANTIS_PPTX_VECTOR_MEDIA=raster 无效，已使用 auto 策略");
  // A template without metafiles: no warning at all.
  std::map<std::string, std::string> plain{{"ppt/slideLayouts/slideLayout1.xml", "<x/>"}};
  warnings.clear();
  rasterize_template_vector_media(plain, defaults, warnings, with("inkscape-png"));
  EXPECT_EQ(warnings.size(), 1u);  // only the policy note
}

TEST_F(MediaTest, RestoreNativeMetafiles) {
  // Copies the parts one by one into a new document, so edits to it do not reach the map it came
  // from.
  auto as_document = [](const std::map<std::string, std::string>& parts) {
    pptx_gen::PptxDocument doc;
    for (const auto& [name, bytes] : parts) doc.parts[name] = bytes;
    return doc;
  };
  const auto template_parts = parts_with("ppt/media/a&b.emf", "../media/a&amp;b.emf");
  // The deck starts as a copy of the template and then gets its twins, so the two differ only by
  // what the rasterizing step changed.
  auto generated = template_parts;
  std::map<std::string, std::string> defaults;
  std::vector<std::string> warnings;
  rasterize_template_vector_media(generated, defaults, warnings, with("inkscape-png"));
  const auto tmpl = as_document(template_parts);

  auto deck = as_document(generated);
  auto restored = restore_template_media(deck, tmpl);
  ASSERT_TRUE(restored) << restored.error();
  // The result names the relationship parts that were put back. The layout and master parts
  // themselves did not change and are not listed.
  EXPECT_EQ(*restored, (std::vector<std::string>{"ppt/slideLayouts/_rels/slideLayout1.xml.rels",
                                                 "ppt/slideMasters/_rels/slideMaster1.xml.rels"}));
  // The bytes match the template again, including the escaped "&amp;" in the target.
  EXPECT_EQ(deck.parts.at("ppt/slideLayouts/_rels/slideLayout1.xml.rels"),
            template_parts.at("ppt/slideLayouts/_rels/slideLayout1.xml.rels"));
  // A second call finds nothing left to restore and succeeds with an empty list.
  EXPECT_TRUE(restore_template_media(deck, tmpl)->empty());

  // Restoring is refused when the deck differs from the template in more than the twins: a changed
  // layout, changed metafile bytes or a missing part, each named in the error.
  struct Case {
    std::string name;
    std::function<void(pptx_gen::PptxDocument&)> edit;
    std::string error;
  } cases[] = {
      {"layout", [](auto& d) { d.parts["ppt/slideLayouts/slideLayout1.xml"] = "<p:sldLayout>x</p:sldLayout>"; },
       "template_media_unrelated_change: ppt/slideLayouts/slideLayout1.xml"},
      {"media", [](auto& d) { d.parts["ppt/media/a&b.emf"] = "x"; }, "template_media_unrelated_change: ppt/media/a&b.emf"},
      {"missing", [](auto& d) { d.parts.erase("ppt/slideMasters/slideMaster1.xml"); },
       "template_media_part_missing: ppt/slideMasters/slideMaster1.xml"},
      {"twin-gone",
       [](auto& d) {
         // The relationships still point at the twin after it is erased, so the deck no longer has
         // the form the rasterizing step produces.
         std::erase_if(d.parts, [](auto& e) { return e.first.find("oxv_vector_") != std::string::npos; });
       },
       "template_media_not_native_fallback"},
  };
  for (const auto& c : cases) {
    auto d = as_document(generated);
    c.edit(d);
    // The copy is taken after the edit, so the last check shows that a refused restore leaves the
    // deck untouched, with no relationship already rewritten.
    const auto before = d.parts;
    auto result = restore_template_media(d, tmpl);
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error(), c.error) << c.name;
    EXPECT_EQ(d.parts, before) << c.name;
  }
}
