// Small real decks for the package tests: a minimal valid presentation built with PackageBuilder and the
// static parts (the engine's own master and layout, a theme written out by hand here, one text box per
// slide), and ZIP archives with whatever entries a hostile-input test needs.
#pragma once
#include <fmt/format.h>

#include <string>
#include <utility>
#include <vector>

#include "common/xml.h"
#include "common/zip.h"
#include "pptx_gen/core.h"
#include "pptx_gen/engine/deck_package.h"
#include "pptx_gen/package.h"
#include "pptx_gen/xml_static.h"

namespace pptx_test {

inline constexpr const char* kPmlNs =
    R"(xmlns:a="http://schemas.openxmlformats.org/drawingml/2006/main" xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships" xmlns:p="http://schemas.openxmlformats.org/presentationml/2006/main")";
inline constexpr const char* kDecl = R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)";
inline constexpr const char* kCt = "application/vnd.openxmlformats-officedocument.";

inline std::string theme_xml() {
  std::string colors;
  const std::pair<const char*, const char*> scheme[] = {
      {"dk1", "000000"}, {"lt1", "FFFFFF"}, {"dk2", "1F2937"}, {"lt2", "F3F4F6"},
      {"accent1", "1D4ED8"}, {"accent2", "059669"}, {"accent3", "D97706"}, {"accent4", "DC2626"},
      {"accent5", "7C3AED"}, {"accent6", "0891B2"}, {"hlink", "2563EB"}, {"folHlink", "7C3AED"}};
  for (auto [name, hex] : scheme) colors += fmt::format(R"(<a:{0}><a:srgbClr val="{1}"/></a:{0}>)", name, hex);
  const std::string solid = R"(<a:solidFill><a:schemeClr val="phClr"/></a:solidFill>)";
  const std::string line = R"(<a:ln w="9525"><a:solidFill><a:schemeClr val="phClr"/></a:solidFill></a:ln>)";
  return std::string(kDecl) +
         R"(<a:theme xmlns:a="http://schemas.openxmlformats.org/drawingml/2006/main" name="Test"><a:themeElements>)"
         R"(<a:clrScheme name="Test">)" + colors + "</a:clrScheme>" +
         R"(<a:fontScheme name="Test"><a:majorFont><a:latin typeface="Liberation Sans"/><a:ea typeface=""/><a:cs typeface=""/></a:majorFont>)"
         R"(<a:minorFont><a:latin typeface="Liberation Sans"/><a:ea typeface=""/><a:cs typeface=""/></a:minorFont></a:fontScheme>)"
         R"(<a:fmtScheme name="Test"><a:fillStyleLst>)" + solid + solid + solid + "</a:fillStyleLst><a:lnStyleLst>" +
         line + line + line + "</a:lnStyleLst><a:effectStyleLst>" +
         "<a:effectStyle><a:effectLst/></a:effectStyle><a:effectStyle><a:effectLst/></a:effectStyle>"
         "<a:effectStyle><a:effectLst/></a:effectStyle></a:effectStyleLst><a:bgFillStyleLst>" +
         solid + solid + solid + "</a:bgFillStyleLst></a:fmtScheme></a:themeElements></a:theme>";
}

inline std::string empty_tree() {
  return R"(<p:nvGrpSpPr><p:cNvPr id="1" name=""/><p:cNvGrpSpPr/><p:nvPr/></p:nvGrpSpPr>)"
         R"(<p:grpSpPr><a:xfrm><a:off x="0" y="0"/><a:ext cx="0" cy="0"/><a:chOff x="0" y="0"/><a:chExt cx="0" cy="0"/></a:xfrm></p:grpSpPr>)";
}

inline std::string slide_xml(const std::string& text, const pptx_gen::Color& fill) {
  return std::string(kDecl) + "<p:sld " + kPmlNs + "><p:cSld><p:spTree>" + empty_tree() +
         R"(<p:sp><p:nvSpPr><p:cNvPr id="2" name="Text 1"/><p:cNvSpPr txBox="1"/><p:nvPr/></p:nvSpPr>)"
         R"(<p:spPr><a:xfrm><a:off x="914400" y="914400"/><a:ext cx="9144000" cy="1828800"/></a:xfrm><a:prstGeom prst="rect"><a:avLst/></a:prstGeom>)"
         R"(<a:solidFill><a:srgbClr val=")" + std::string(fill.as_hex()) + R"("/></a:solidFill></p:spPr>)"
         R"(<p:txBody><a:bodyPr wrap="square"/><a:lstStyle/><a:p><a:r><a:rPr lang="en-US" sz="3200"/><a:t>)" +
         oxv::xml::escape_markup(text) +
         "</a:t></a:r></a:p></p:txBody></p:sp></p:spTree></p:cSld><p:clrMapOvr><a:masterClrMapping/></p:clrMapOvr></p:sld>";
}

// A text box as the engine writes one whose lines it measured: at (x, y) pt, w × h pt, one bold run a
// line in `face`, "<a:br/>" between them, 115 % line spacing, the text writer's insets.
inline std::string measured_text_box(uint32_t id, const std::string& name, double x, double y, double w, double h,
                                     const std::vector<std::string>& lines, int sz = 3000,
                                     const std::string& face = "Helvetica Neue") {
  std::string runs;
  for (const auto& line : lines) {
    if (!runs.empty()) runs += "<a:br/>";
    runs += fmt::format(R"(<a:r><a:rPr lang="en-US" sz="{}" b="1"><a:latin typeface="{}"/></a:rPr><a:t>{}</a:t></a:r>)", sz,
                        face, oxv::xml::escape_markup(line));
  }
  auto emu = [](double pt) { return static_cast<int64_t>(pt * 12700); };
  return fmt::format(R"(<p:sp><p:nvSpPr><p:cNvPr id="{}" name="{}"/><p:cNvSpPr txBox="1"/><p:nvPr/></p:nvSpPr>)"
                     R"(<p:spPr><a:xfrm><a:off x="{}" y="{}"/><a:ext cx="{}" cy="{}"/></a:xfrm><a:prstGeom prst="rect"><a:avLst/></a:prstGeom>)"
                     R"(<a:noFill/></p:spPr><p:txBody><a:bodyPr wrap="square" anchor="t" lIns="91440" rIns="91440" tIns="45720" bIns="45720">)"
                     R"(<a:noAutofit/></a:bodyPr><a:lstStyle/><a:p><a:pPr algn="l"><a:lnSpc><a:spcPct val="115000"/></a:lnSpc></a:pPr>)"
                     "{}</a:p></p:txBody></p:sp>",
                     id, name, emu(x), emu(y), emu(w), emu(h), runs);
}

// A slide whose shape tree holds exactly this content.
inline std::string slide_with(const std::string& content) {
  return std::string(kDecl) + "<p:sld " + kPmlNs + "><p:cSld><p:spTree>" + empty_tree() + content +
         "</p:spTree></p:cSld></p:sld>";
}

inline std::string rels_xml(const std::vector<std::pair<std::string, std::string>>& kind_targets) {
  std::string out = kDecl;
  out += R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)";
  int n = 1;
  for (const auto& [kind, target] : kind_targets)
    out += fmt::format(R"(<Relationship Id="rId{}" Type="http://schemas.openxmlformats.org/{}" Target="{}"/>)", n++,
                       kind, target);
  return out + "</Relationships>";
}

// The parts around the slides of a rendered deck: package and presentation relationships, the
// presentation of `slides` slides, the engine's built-in master and layout, the theme and any media, with
// their content types. The caller adds the slides.
inline void add_deck_frame(pptx_gen::PackageBuilder& b, uint32_t slides, const std::string& theme,
                           const std::vector<std::pair<std::string, std::string>>& media = {}) {
  b.add_xml("_rels/.rels", std::string(pptx_gen::engine::kPackageRelsXml));
  b.add_xml("ppt/presentation.xml", pptx_gen::presentation_xml_with(pptx_gen::PresentationSpec::builtin(slides)));
  b.add_xml("ppt/_rels/presentation.xml.rels", pptx_gen::presentation_rels(slides));
  b.add_xml("ppt/slideMasters/slideMaster1.xml", std::string(pptx_gen::engine::kBuiltinMasterXml));
  b.add_xml("ppt/slideMasters/_rels/slideMaster1.xml.rels", std::string(pptx_gen::engine::kBuiltinMasterRelsXml));
  b.add_xml("ppt/slideLayouts/slideLayout1.xml", std::string(pptx_gen::engine::kBuiltinLayoutXml));
  b.add_xml("ppt/slideLayouts/_rels/slideLayout1.xml.rels", std::string(pptx_gen::engine::kBuiltinLayoutRelsXml));
  b.add_xml("ppt/theme/theme1.xml", theme);
  for (const auto& [name, bytes] : media) b.add_binary(name, bytes);
  b.set_ct_override("ppt/presentation.xml", fmt::format("{}{}", kCt, "presentationml.presentation.main+xml"));
  b.set_ct_override("ppt/slideMasters/slideMaster1.xml", fmt::format("{}{}", kCt, "presentationml.slideMaster+xml"));
  b.set_ct_override("ppt/slideLayouts/slideLayout1.xml", fmt::format("{}{}", kCt, "presentationml.slideLayout+xml"));
  b.set_ct_override("ppt/theme/theme1.xml", fmt::format("{}{}", kCt, "theme+xml"));
}

// A complete deck on the parts the engine's package builder takes, one text box per slide.
inline pptx_gen::PackageBuilder deck_builder(const std::vector<std::string>& slide_texts) {
  const auto count = static_cast<uint32_t>(slide_texts.size());
  pptx_gen::PackageBuilder b;
  add_deck_frame(b, count, theme_xml());
  const auto palette = pptx_gen::brand_chart_palette(pptx_gen::Color::from_hex("1F6FEB"));
  for (uint32_t i = 0; i < count; ++i) {
    const std::string name = fmt::format("ppt/slides/slide{}.xml", i + 1);
    b.add_xml(name, slide_xml(slide_texts[i], palette[i % palette.size()].lighten(0.6)));
    b.add_xml(fmt::format("ppt/slides/_rels/slide{}.xml.rels", i + 1), pptx_gen::SlideRels().finish());
    b.set_ct_override(name, fmt::format("{}{}", kCt, "presentationml.slide+xml"));
  }
  return b;
}

inline std::string deck_bytes(const std::vector<std::string>& slide_texts) {
  auto built = deck_builder(slide_texts).build_zip();
  return built ? std::move(*built) : std::string();
}

// An archive holding exactly these entries, in this order (names may repeat).
inline std::string zip_of(const std::vector<std::pair<std::string, std::string>>& entries) {
  auto writer = oxv::zip::Writer::to_memory();
  for (const auto& [name, data] : entries) {
    if (!name.empty() && name.back() == '/')
      (void)writer.add_directory(name);
    else
      (void)writer.add_file(name, data);
  }
  (void)writer.finish();
  return writer.take_bytes();
}

// The entries of a deck archive, for tests that add or alter some of them.
inline std::vector<std::pair<std::string, std::string>> entries_of(const std::string& archive) {
  std::vector<std::pair<std::string, std::string>> out;
  auto reader = oxv::zip::Reader::from_view(archive);
  if (!reader) return out;
  for (const auto& e : reader->entries()) out.emplace_back(e.name, reader->read(e.index).value_or(""));
  return out;
}

}  // namespace pptx_test
