// Small PowerPoint packages written by the conversion tests: parts zipped in memory, a minimal deck of
// slides around shape-tree XML, and a conversion into a fresh folder.
#pragma once
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/json.h"
#include "common/zip.h"
#include "pptd/convert/context.h"
#include "pptd/convert/convert.h"
#include "pptd/convert/ooxml.h"

namespace pptd_convert_test {

using Parts = std::vector<std::pair<std::string, std::string>>;

// Begins with a space so that it can follow an element name directly, as in "<p:sld" + kNs. Any
// attributes added after it must bring their own leading space.
inline const std::string kNs =
    R"( xmlns:a="http://schemas.openxmlformats.org/drawingml/2006/main")"
    R"( xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships")"
    R"( xmlns:p="http://schemas.openxmlformats.org/presentationml/2006/main")"
    R"( xmlns:c="http://schemas.openxmlformats.org/drawingml/2006/chart")";
inline const std::string kRelNs = "http://schemas.openxmlformats.org/officeDocument/2006/relationships/";

// The EXPECT checks mark the test as failed but let the function go on, since ASSERT cannot be
// used in a function that returns a value. finish() comes before take_bytes() because a ZIP ends
// with its central directory.
inline std::string zip_of(const Parts& parts) {
  auto writer = oxv::zip::Writer::to_memory();
  for (const auto& [name, data] : parts) EXPECT_TRUE(writer.add_file(name, data));
  EXPECT_TRUE(writer.finish());
  return writer.take_bytes();
}

// `type` holds just the last segment, such as "slide"; rels_xml puts kRelNs in front of it.
// `target` is written exactly as given.
struct Rel {
  std::string id, type, target;
  bool external = false;
};

// Values are pasted in unescaped, so a target containing & or a quote must arrive already escaped.
// Repeated ids are written out as they stand, which lets a test build a part with duplicates.
inline std::string rels_xml(const std::vector<Rel>& rels) {
  std::string out = R"(<?xml version="1.0" encoding="UTF-8"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)";
  for (const Rel& r : rels) {
    // TargetMode is left out for internal targets, because the package format treats a missing
    // mode as internal.
    out += "<Relationship Id=\"" + r.id + "\" Type=\"" + kRelNs + r.type + "\" Target=\"" + r.target + "\"" +
           (r.external ? " TargetMode=\"External\"" : "") + "/>";
  }
  return out + "</Relationships>";
}

// Every string is raw XML pasted in without escaping. `attrs` needs a leading space, since it
// lands right behind the namespace declarations.
struct MiniSlide {
  std::string tree;            // children of the shape tree after its own properties
  std::vector<Rel> rels;       // the slide's relationships
  std::string attrs;           // attributes of p:sld
  std::string after_tree;      // after p:cSld (timing, transition)
  std::string background;      // p:bg inside p:cSld, before the tree
};

// The shape tree itself takes id 1, so shapes placed in `tree` should start at 2 to keep ids
// unique on the slide.
inline std::string slide_xml(const MiniSlide& s) {
  return "<p:sld" + kNs + s.attrs + "><p:cSld>" + s.background +
         "<p:spTree><p:nvGrpSpPr><p:cNvPr id=\"1\" name=\"\"/><p:cNvGrpSpPr/><p:nvPr/></p:nvGrpSpPr><p:grpSpPr/>" +
         s.tree + "</p:spTree></p:cSld>" + s.after_tree + "</p:sld>";
}

// A theme whose accent1 is 4472C4, accent2 pure red, dark 1 black and light 1 white; fonts as given.
inline std::string theme_xml(const std::string& minor_latin = "", const std::string& major_latin = "") {
  // Dark 1 is a system colour whose RGB value sits in lastClr, while the other slots carry
  // srgbClr. Accents 3 to 6 and the hyperlink colours are absent from the scheme.
  return "<a:theme" + kNs + " name=\"T\"><a:themeElements><a:clrScheme name=\"C\">"
         "<a:dk1><a:sysClr val=\"windowText\" lastClr=\"000000\"/></a:dk1><a:lt1><a:srgbClr val=\"FFFFFF\"/></a:lt1>"
         "<a:dk2><a:srgbClr val=\"44546A\"/></a:dk2><a:lt2><a:srgbClr val=\"E7E6E6\"/></a:lt2>"
         "<a:accent1><a:srgbClr val=\"4472C4\"/></a:accent1><a:accent2><a:srgbClr val=\"FF0000\"/></a:accent2>"
         "</a:clrScheme><a:fontScheme name=\"F\"><a:majorFont><a:latin typeface=\"" + major_latin +
         "\"/><a:ea typeface=\"\"/></a:majorFont><a:minorFont><a:latin typeface=\"" + minor_latin +
         "\"/><a:ea typeface=\"\"/></a:minorFont></a:fontScheme></a:themeElements></a:theme>";
}

// presentation.xml, its relationships, the slides and, when given, a theme; extra parts appended.
inline Parts mini_deck(const std::vector<MiniSlide>& slides, std::optional<std::string> theme = theme_xml(),
                       const Parts& extra = {}, const std::string& presentation_tail = "") {
  // Parts are listed in the order they are built, with `extra` last. An extra part that has the
  // name of a generated one becomes a second entry and does not replace the first.
  Parts parts;
  std::string list;
  std::vector<Rel> rels;
  // Counting from 1 keeps names and ids in step: slide 1 becomes slide1.xml, rIdS1 and sldId 256,
  // the lowest slide id the format allows.
  for (std::size_t i = 1; i <= slides.size(); ++i) {
    const std::string n = std::to_string(i);
    list += "<p:sldId id=\"" + std::to_string(255 + i) + "\" r:id=\"rIdS" + n + "\"/>";
    rels.push_back({"rIdS" + n, "slide", "slides/slide" + n + ".xml"});
    parts.emplace_back("ppt/slides/slide" + n + ".xml", slide_xml(slides[i - 1]));
    // A slide without relationships gets no .rels part, which read_relationships reports as an
    // empty map.
    if (!slides[i - 1].rels.empty()) parts.emplace_back("ppt/slides/_rels/slide" + n + ".xml.rels", rels_xml(slides[i - 1].rels));
  }
  // Passing std::nullopt drops both the theme part and its relationship, so no dangling reference
  // remains.
  if (theme) {
    rels.push_back({"rIdT", "theme", "theme/theme1.xml"});
    parts.emplace_back("ppt/theme/theme1.xml", *theme);
  }
  // The slide size is in EMU, 914400 to the inch: 12192000 by 6858000 is 13.333 by 7.5 inches.
  parts.emplace_back("ppt/presentation.xml", "<p:presentation" + kNs + "><p:sldIdLst>" + list +
                                                 "</p:sldIdLst><p:sldSz cx=\"12192000\" cy=\"6858000\"/>" +
                                                 presentation_tail + "</p:presentation>");
  // Written after the loop and the theme step, because both add to `rels`.
  parts.emplace_back("ppt/_rels/presentation.xml.rels", rels_xml(rels));
  for (const auto& p : extra) parts.push_back(p);
  return parts;
}

// A text box shape: name, id, EMU geometry and the inside of p:txBody after its body properties.
inline std::string text_box(const std::string& name, int id, const std::string& paragraphs,
                            const std::string& sp_pr_extra = "", bool tx_box = true,
                            const std::string& geometry = "<a:off x=\"914400\" y=\"914400\"/><a:ext cx=\"2540000\" cy=\"1270000\"/>") {
  // At 12700 EMU to the point, the default box sits 72 pt from the left and top and measures 200
  // by 100 pt. `sp_pr_extra` follows the geometry, where the schema expects fill and line.
  return "<p:sp><p:nvSpPr><p:cNvPr id=\"" + std::to_string(id) + "\" name=\"" + name + "\"/><p:cNvSpPr" +
         (tx_box ? " txBox=\"1\"" : "") + "/><p:nvPr/></p:nvSpPr><p:spPr><a:xfrm>" + geometry +
         "</a:xfrm><a:prstGeom prst=\"rect\"><a:avLst/></a:prstGeom>" + sp_pr_extra +
         "</p:spPr><p:txBody><a:bodyPr/><a:lstStyle/>" + paragraphs + "</p:txBody></p:sp>";
}

// The context is on the heap, so its address stays the same when a Conversion is moved.
struct Conversion {
  std::unique_ptr<pptd::convert::ConversionContext> context = std::make_unique<pptd::convert::ConversionContext>();
  // Starts as a failure, so a conversion that never ran cannot pass for a successful one.
  oxv::Result<oxv::Json> summary = oxv::fail("not run");
};

// Opens the bytes and converts them into `root`, which is created empty.
inline Conversion convert_bytes(std::string bytes, const std::filesystem::path& root) {
  Conversion out;
  // An existing folder keeps its contents here, so each test should pass a root of its own.
  std::filesystem::create_directories(root);
  auto package = pptd::convert::open_package(std::move(bytes));
  if (!package) {
    // The open error becomes the summary; the context stays non-null, though without a package.
    out.summary = oxv::fail(package.error());
    return out;
  }
  // Package and output root must both be in the context before convert_presentation, which
  // receives nothing else.
  out.context->package = std::move(*package);
  out.context->output_root = root;
  out.summary = pptd::convert::convert_presentation(*out.context);
  return out;
}

// The loss entries as "code|slide|element|action|detail".
inline std::vector<std::string> loss_lines(const pptd::convert::ConversionContext& context) {
  // Lines keep the order of context.losses, so whole vectors can be compared.
  std::vector<std::string> out;
  for (const auto& l : context.losses) {
    out.push_back(l["code"].get<std::string>() + "|" + std::to_string(l["slide"].get<uint64_t>()) + "|" +
                  l["element"].get<std::string>() + "|" + l["action"].get<std::string>() + "|" +
                  l["detail"].get<std::string>());
  }
  return out;
}

// Repeated codes are kept, so a test can check how often and in what order losses were recorded.
inline std::vector<std::string> loss_codes(const pptd::convert::ConversionContext& context) {
  std::vector<std::string> out;
  for (const auto& l : context.losses) out.push_back(l["code"].get<std::string>());
  return out;
}

// Stops at the first match and is false when no losses were recorded; use loss_codes where the
// count matters.
inline bool has_code(const pptd::convert::ConversionContext& context, const std::string& code) {
  for (const auto& l : context.losses) {
    if (l["code"] == code) return true;
  }
  return false;
}

// A parse failure fails the test with the parser's message and yields an empty node, so the caller
// never dereferences a failed result.
inline pptd::convert::XmlNode xml_node(const std::string& xml) {
  auto node = pptd::convert::parse_xml_bytes(xml, "test.xml");
  EXPECT_TRUE(node) << (node ? "" : node.error());
  return node ? std::move(*node) : pptd::convert::XmlNode{};
}

}  // namespace pptd_convert_test
