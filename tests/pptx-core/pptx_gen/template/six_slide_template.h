// A user template as LibreOffice writes it, .pptx and .potx, from a six-slide flat presentation: cover,
// agenda, two content slides on the "Title, Content" layout with writing prompts (the first in its body,
// the second in a band under its title, above an empty middle) and a corner picture, a section page and
// a closing page; the cover and the second content slide have speaker notes. Made once per build tree
// (LibreOffice is slow) and shared by the deck tests of the engine and of the application.
#pragma once
#include <fmt/format.h>

#include <filesystem>
#include <functional>
#include <string>

#include "pptx-core/pptx_gen/pptx_test_office.h"
#include "pptx_gen/document.h"

namespace six_slide_template {

// Texts the tests look for in the made decks.
inline constexpr const char* kCoverTitle = "《智慧园区建设》开题报告";
inline constexpr const char* kCoverDate = "2024年X月";
inline constexpr const char* kCoverNotes = "开场先介绍课题背景";
inline constexpr const char* kBackgroundTitle = "研究背景";
inline constexpr const char* kBackgroundPrompt = "请描述本课题的研究背景、意义与国内外现状";
inline constexpr const char* kRouteTitle = "技术路线";
inline constexpr const char* kRoutePrompt = "请列出拟采用的技术路线与关键方法步骤";
inline constexpr const char* kRouteNotes = "本页讲解技术路线的三个阶段";
inline constexpr const char* kSectionNumber = "02";
inline constexpr const char* kSectionTitle = "研究方法";
inline constexpr const char* kClosingTitle = "谢谢观看";

// An 8 x 8 PNG, the corner picture of the content slides.
inline constexpr const char* kCornerPng =
    "iVBORw0KGgoAAAANSUhEUgAAAAgAAAAICAIAAABLbSncAAAAEUlEQVR4nGOQz3+NFTEMLQkAoOReQWgyRl8AAAAASUVORK5CYII=";

inline std::string flat_xml() {
  const std::string corner = fmt::format(
      R"(<draw:frame svg:x="22.4cm" svg:y="0.4cm" svg:width="2.4cm" svg:height="2.4cm"><draw:image><office:binary-data>{}</office:binary-data></draw:image></draw:frame>)",
      kCornerPng);
  auto title = [](const char* text) {
    return fmt::format(
        R"(<draw:frame presentation:style-name="Default-title" presentation:class="title" svg:x="1cm" svg:y="0.5cm" svg:width="20cm" svg:height="2.5cm"><draw:text-box><text:p>{}</text:p></draw:text-box></draw:frame>)",
        text);
  };
  auto body = [](const char* text) {
    return fmt::format(
        R"(<draw:frame presentation:style-name="Default-outline1" presentation:class="outline" svg:x="1cm" svg:y="3.5cm" svg:width="23.4cm" svg:height="9cm"><draw:text-box><text:list><text:list-item><text:p>{}</text:p></text:list-item></text:list></draw:text-box></draw:frame>)",
        text);
  };
  auto notes = [](const char* text) {
    return fmt::format(
        R"(<presentation:notes><draw:frame presentation:style-name="Default-notes" presentation:class="notes" svg:x="2cm" svg:y="12cm" svg:width="17cm" svg:height="10cm"><draw:text-box><text:p>{}</text:p></draw:text-box></draw:frame></presentation:notes>)",
        text);
  };
  auto free_text = [](const char* x, const char* y, const char* style, const char* text) {
    return fmt::format(
        R"(<draw:frame svg:x="{}" svg:y="{}" svg:width="21cm" svg:height="2.5cm"><draw:text-box><text:p><text:span text:style-name="{}">{}</text:span></text:p></draw:text-box></draw:frame>)",
        x, y, style, text);
  };
  const std::string head = R"(<?xml version="1.0" encoding="UTF-8"?>
<office:document xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0" xmlns:style="urn:oasis:names:tc:opendocument:xmlns:style:1.0" xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0" xmlns:draw="urn:oasis:names:tc:opendocument:xmlns:drawing:1.0" xmlns:fo="urn:oasis:names:tc:opendocument:xmlns:xsl-fo-compatible:1.0" xmlns:svg="urn:oasis:names:tc:opendocument:xmlns:svg-compatible:1.0" xmlns:xlink="http://www.w3.org/1999/xlink" xmlns:presentation="urn:oasis:names:tc:opendocument:xmlns:presentation:1.0" office:version="1.3" office:mimetype="application/vnd.oasis.opendocument.presentation">
 <office:styles>
  <style:style style:name="Default-title" style:family="presentation"><style:text-properties fo:font-size="40pt"/></style:style>
  <style:style style:name="Default-outline1" style:family="presentation"><style:text-properties fo:font-size="24pt"/></style:style>
  <style:presentation-page-layout style:name="AL1T1"><presentation:placeholder presentation:object="title" svg:x="1cm" svg:y="0.5cm" svg:width="20cm" svg:height="2.5cm"/><presentation:placeholder presentation:object="outline" svg:x="1cm" svg:y="3.5cm" svg:width="23.4cm" svg:height="9cm"/></style:presentation-page-layout>
 </office:styles>
 <office:automatic-styles>
  <style:page-layout style:name="PM1"><style:page-layout-properties fo:margin-top="0cm" fo:margin-bottom="0cm" fo:margin-left="0cm" fo:margin-right="0cm" fo:page-width="25.4cm" fo:page-height="14.288cm" style:print-orientation="landscape"/></style:page-layout>
  <style:style style:name="band" style:family="graphic"><style:graphic-properties draw:fill="solid" draw:fill-color="#1f6feb" draw:stroke="none"/></style:style>
  <style:style style:name="T1" style:family="text"><style:text-properties fo:color="#c00000" fo:font-size="40pt"/></style:style>
  <style:style style:name="T2" style:family="text"><style:text-properties fo:color="#333333" fo:font-size="20pt"/></style:style>
  <style:style style:name="T3" style:family="text"><style:text-properties fo:color="#666666" fo:font-size="12pt"/></style:style>
 </office:automatic-styles>
 <office:master-styles>
  <style:master-page style:name="Default" style:page-layout-name="PM1">
   <draw:custom-shape draw:style-name="band" svg:x="0cm" svg:y="13.5cm" svg:width="25.4cm" svg:height="0.788cm"><draw:enhanced-geometry svg:viewBox="0 0 21600 21600" draw:type="rectangle"/></draw:custom-shape>
   <draw:frame presentation:style-name="Default-title" presentation:class="title" svg:x="1cm" svg:y="0.5cm" svg:width="20cm" svg:height="2.5cm" presentation:placeholder="true"><draw:text-box/></draw:frame>
   <draw:frame presentation:style-name="Default-outline1" presentation:class="outline" svg:x="1cm" svg:y="3.5cm" svg:width="23.4cm" svg:height="9cm" presentation:placeholder="true"><draw:text-box/></draw:frame>
  </style:master-page>
 </office:master-styles>
 <office:body>
  <office:presentation>
)";
  auto page = [](int n, const std::string& inner, const char* layout = "") {
    return fmt::format(R"(   <draw:page draw:name="page{}" draw:master-page-name="Default"{}>{}</draw:page>
)",
                       n, layout, inner);
  };
  // The content slides sit on the "Title, Content" layout, so that layout's first slide carries the corner
  // picture that generated content pages repeat.
  const char* content_layout = R"( presentation:presentation-page-layout-name="AL1T1")";
  std::string out = head;
  out += page(1, free_text("2cm", "4cm", "T1", kCoverTitle) + free_text("2cm", "9cm", "T2", kCoverDate) + notes(kCoverNotes));
  out += page(2, title("目 录") + body("研究背景与技术路线"));
  out += page(3, title(kBackgroundTitle) + body(kBackgroundPrompt) + corner, content_layout);
  // The second content page keeps its prompt in the band under the title and leaves its middle empty,
  // so that new body text can fill it.
  out += page(4, title(kRouteTitle) +
                     fmt::format(
                         R"(<draw:frame svg:x="1cm" svg:y="2.6cm" svg:width="20cm" svg:height="0.8cm"><draw:text-box><text:p><text:span text:style-name="T3">{}</text:span></text:p></draw:text-box></draw:frame>)",
                         kRoutePrompt) +
                     corner + notes(kRouteNotes),
              content_layout);
  out += page(5, free_text("2cm", "4cm", "T1", kSectionNumber) + free_text("2cm", "7cm", "T2", kSectionTitle));
  out += page(6, title(kClosingTitle));
  out += "  </office:presentation>\n </office:body>\n</office:document>\n";
  return out;
}

// LibreOffice writes no text styles into the master; a template made in an office suite carries a body
// style, which is what tells new body text on a cloned page its size, typefaces and colour.
inline bool with_body_style(const std::filesystem::path& file) {
  auto doc = pptx_gen::PptxDocument::open(file);
  if (!doc) return false;
  const std::string master_part = "ppt/slideMasters/slideMaster1.xml";
  auto text = doc->part_text(master_part);
  if (!text) return false;
  std::string master(*text);
  const auto at = master.find("</p:sldMaster>");
  if (at == std::string::npos || master.find("<p:txStyles") != std::string::npos) return false;
  master.insert(at,
                R"(<p:txStyles><p:titleStyle><a:lvl1pPr><a:defRPr sz="4000"/></a:lvl1pPr></p:titleStyle><p:bodyStyle>)"
                R"(<a:lvl1pPr><a:defRPr sz="2000"><a:solidFill><a:srgbClr val="333333"/></a:solidFill>)"
                R"(<a:latin typeface="Arial"/><a:ea typeface="Noto Sans CJK SC"/></a:defRPr></a:lvl1pPr></p:bodyStyle>)"
                R"(<p:otherStyle><a:lvl1pPr><a:defRPr sz="1800"/></a:lvl1pPr></p:otherStyle></p:txStyles>)");
  doc->replace_part(master_part, master);
  return doc->save(file).has_value();
}

struct Made {
  std::filesystem::path pptx, potx;
};

// The two templates of this build tree, made when missing. Each file is moved into place whole, so a run
// that stops halfway never leaves a file that looks finished.
inline Made made(const oxv::testing::TempHome& home) {
  const std::string source = flat_xml();
  const auto folder = std::filesystem::path(OXV_BINARY_DIR) / "tests" / "template-fixtures" /
                      fmt::format("{:016x}", std::hash<std::string>{}(source + "body-style-arial"));
  std::filesystem::create_directories(folder);
  pptx_test::LibreOfficeRunner office(home);
  auto make = [&](const std::string& ext, const std::string& filter) {
    const auto target = folder / ("six." + ext);
    if (std::filesystem::exists(target) || !office.available()) return target;
    const auto work = folder / ("work-" + ext);
    std::filesystem::remove_all(work);
    std::filesystem::create_directories(work);
    pptx_test::write_file(work / "six.fodp", source);
    const auto out = office.convert(work / "six.fodp", ext + ":" + filter, work);
    if (std::filesystem::exists(out) && with_body_style(out)) std::filesystem::rename(out, target);
    std::filesystem::remove_all(work);
    return target;
  };
  return {make("pptx", "Impress MS PowerPoint 2007 XML"), make("potx", "Impress MS PowerPoint 2007 XML Template")};
}

}  // namespace six_slide_template
