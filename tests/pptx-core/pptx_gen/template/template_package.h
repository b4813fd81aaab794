// A small user template built part by part for the template-loading tests: presentation, one master,
// numbered layouts, a theme and slides, each part replaceable before the archive is written.
#pragma once
#include <fmt/format.h>

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "../pptx_test_deck.h"
#include "common/text.h"

namespace template_test {

inline constexpr const char* kRelBase = "http://schemas.openxmlformats.org/officeDocument/2006/relationships/";
// The content type a .potx gives its presentation part.
inline constexpr const char* kTemplatePresentationType =
    "application/vnd.openxmlformats-officedocument.presentationml.template.main+xml";

// Ids follow the position in the list, starting at rId1, so its order decides which id other XML
// has to use: slideMaster then theme gives rId1 and rId2. Targets aren't escaped.
inline std::string rels_of(const std::vector<std::pair<std::string, std::string>>& kind_targets) {
  std::string out = R"(<?xml version="1.0" encoding="UTF-8"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)";
  int n = 1;
  for (const auto& [kind, target] : kind_targets)
    out += fmt::format(R"(<Relationship Id="rId{}" Type="{}{}" Target="{}"/>)", n++, kRelBase, kind, target);
  return out + "</Relationships>";
}

// An empty type leaves the attribute out altogether. Otherwise it starts with a space, as it is
// placed directly behind the namespace declarations.
inline std::string layout_xml(const std::string& name, const std::string& type, const std::string& shapes) {
  return fmt::format(R"(<?xml version="1.0" encoding="UTF-8"?><p:sldLayout {}{}><p:cSld name="{}"><p:spTree>{}{}</p:spTree></p:cSld></p:sldLayout>)",
                     pptx_test::kPmlNs, type.empty() ? "" : " type=\"" + type + "\"", name, pptx_test::empty_tree(), shapes);
}

// ph is raw XML for the nvPr element, empty for a plain shape. Without text the shape gets no
// txBody; with text but no rpr the run carries only a language and so no font size of its own.
inline std::string sp(int id, const std::string& ph, long long x, long long y, long long cx, long long cy,
                      const std::string& text = "", const std::string& rpr = "") {
  std::string body;
  if (!text.empty()) body = "<p:txBody><a:bodyPr/><a:p><a:r>" + (rpr.empty() ? "<a:rPr lang=\"zh-CN\"/>" : rpr) + "<a:t>" + text + "</a:t></a:r></a:p></p:txBody>";
  return fmt::format(R"(<p:sp><p:nvSpPr><p:cNvPr id="{}" name="Shape {}"/><p:cNvSpPr/><p:nvPr>{}</p:nvPr></p:nvSpPr><p:spPr><a:xfrm><a:off x="{}" y="{}"/><a:ext cx="{}" cy="{}"/></a:xfrm><a:prstGeom prst="rect"><a:avLst/></a:prstGeom></p:spPr>{}</p:sp>)",
                     id, id, ph, x, y, cx, cy, body);
}

// rel has to be an id from the slide's own relationships; with add_slide the first extra one is
// rId2. xfrm_attrs follows the tag name directly and must begin with a space unless empty. extra
// lands between blip and stretch.
inline std::string pic(int id, const std::string& rel, const std::string& xfrm_attrs, long long x, long long y, long long cx,
                       long long cy, const std::string& extra = "") {
  return fmt::format(R"(<p:pic><p:nvPicPr><p:cNvPr id="{}" name="Picture {}"/><p:cNvPicPr/><p:nvPr/></p:nvPicPr><p:blipFill><a:blip r:embed="{}"/>{}<a:stretch><a:fillRect/></a:stretch></p:blipFill><p:spPr><a:xfrm{}><a:off x="{}" y="{}"/><a:ext cx="{}" cy="{}"/></a:xfrm><a:prstGeom prst="rect"><a:avLst/></a:prstGeom></p:spPr></p:pic>)",
                     id, id, rel, extra, xfrm_attrs, x, y, cx, cy);
}

inline std::string slide_xml(const std::string& shapes) {
  return fmt::format(R"(<?xml version="1.0" encoding="UTF-8"?><p:sld {}><p:cSld><p:spTree>{}{}</p:spTree></p:cSld></p:sld>)",
                     pptx_test::kPmlNs, pptx_test::empty_tree(), shapes);
}

// The head of a PNG of that size: enough for the header checks of the media code.
inline std::string png_of_size(uint32_t w, uint32_t h) {
  std::string s("\x89PNG\r\n\x1a\n", 8);
  // The explicit length is needed because the literal begins with NUL bytes, at which a plain C
  // string would end.
  s += std::string("\0\0\0\x0dIHDR", 8);
  for (uint32_t v : {w, h})
    for (int i = 3; i >= 0; --i) s += static_cast<char>((v >> (8 * i)) & 0xFF);
  s += std::string("\x08\x06\0\0\0\0\0\0\0", 9);
  return s;
}

// `xml` with a document type declaration after its XML declaration.
inline std::string with_dtd(std::string xml) {
  // xml needs an XML declaration, since the insertion point is counted from its end. Entity b
  // consists of four references to a, so one use of it would expand to 16 characters.
  xml.insert(xml.find("?>") + 2, R"(<!DOCTYPE a:theme [<!ENTITY a "aaaa"><!ENTITY b "&a;&a;&a;&a;">]>)");
  return xml;
}

// UTF-8 text as UTF-16 in either byte order, with or without a byte order mark.
inline std::string utf16(std::string_view text, bool little_endian, bool bom) {
  std::string out;
  auto unit = [&](char32_t u) {
    const char lo = static_cast<char>(u & 0xFF), hi = static_cast<char>((u >> 8) & 0xFF);
    out += little_endian ? std::string{lo, hi} : std::string{hi, lo};
  };
  if (bom) unit(0xFEFF);
  for (char32_t c : oxv::text::to_chars32(text)) {
    if (c < 0x10000) {
      unit(c);
    } else {
      // Characters above U+FFFF need a surrogate pair. U+1F600 minus 0x10000 is 0xF600; its upper
      // bits give 0xD83D and its low ten bits 0xDE00.
      unit(0xD800 + ((c - 0x10000) >> 10));
      unit(0xDC00 + ((c - 0x10000) & 0x3FF));
    }
  }
  return out;
}

// UTF-8 text as UTF-32 in either byte order, with or without a byte order mark.
inline std::string utf32(std::string_view text, bool little_endian, bool bom) {
  std::string out;
  auto unit = [&](char32_t u) {
    for (int i = 0; i < 4; ++i) {
      // For U+4E2D the shifts run 0, 8, 16, 24 in little endian, giving 2D 4E 00 00, and from 24
      // down to 0 in big endian, giving 00 00 4E 2D.
      const int shift = 8 * (little_endian ? i : 3 - i);
      out += static_cast<char>((u >> shift) & 0xFF);
    }
  };
  if (bom) unit(0xFEFF);
  for (char32_t c : oxv::text::to_chars32(text)) unit(c);
  return out;
}

// Holds the parts a test sets and lets finished() derive the rest, so a test can replace a derived
// part by storing its own under the same name. layouts and slides count the calls to add_layout
// and add_slide; finished() goes by part names instead, so parts put straight into the map are
// linked as well.
struct TemplatePackage {
  long long cx = 12192000, cy = 6858000;
  std::map<std::string, std::string> parts;
  int layouts = 0;
  int slides = 0;
  std::string presentation_extra;  // inserted after notesSz
  // The content type of ppt/presentation.xml; a .potx names its presentation part a template.
  std::string presentation_content_type =
      "application/vnd.openxmlformats-officedocument.presentationml.presentation.main+xml";

  TemplatePackage() {
    parts["ppt/slideMasters/slideMaster1.xml"] =
        fmt::format(R"(<?xml version="1.0" encoding="UTF-8"?><p:sldMaster {}><p:cSld><p:spTree>{}{}</p:spTree></p:cSld></p:sldMaster>)",
                    pptx_test::kPmlNs, pptx_test::empty_tree(), sp(2, "<p:ph type=\"title\"/>", 100, -3, 1000, 1000));
    parts["ppt/theme/theme1.xml"] = pptx_test::theme_xml();
    parts["_rels/.rels"] = rels_of({{"officeDocument", "ppt/presentation.xml"}});
  }

  // Adds ppt/slideLayouts/slideLayout{n}.xml.
  void add_layout(int n, const std::string& xml) {
    parts[fmt::format("ppt/slideLayouts/slideLayout{}.xml", n)] = xml;
    parts[fmt::format("ppt/slideLayouts/_rels/slideLayout{}.xml.rels", n)] =
        rels_of({{"slideMaster", "../slideMasters/slideMaster1.xml"}});
    ++layouts;
  }
  // Adds ppt/slides/slide{n}.xml on layout `layout`, with more relationships after rId1.
  void add_slide(int n, int layout, const std::string& xml,
                 std::vector<std::pair<std::string, std::string>> more_rels = {}) {
    parts[fmt::format("ppt/slides/slide{}.xml", n)] = xml;
    // Put in front so that the layout is rId1 and more_rels start at rId2, in the order given.
    more_rels.insert(more_rels.begin(), {"slideLayout", fmt::format("../slideLayouts/slideLayout{}.xml", layout)});
    parts[fmt::format("ppt/slides/_rels/slide{}.xml.rels", n)] = rels_of(more_rels);
    ++slides;
  }

  // Works on a copy, so it can be called again after more parts are added. The scans follow map
  // order, which compares names as text: slide10.xml comes before slide2.xml, and that is also the
  // slide order of the generated presentation.
  std::map<std::string, std::string> finished() const {
    auto out = parts;
    std::vector<std::pair<std::string, std::string>> master_rels;
    std::string layout_ids;
    // The prefix ends in slideLayout, which keeps out the _rels folder beside the layouts; 17 is
    // the length of the folder path ppt/slideLayouts/.
    for (const auto& [name, bytes] : parts)
      if (name.starts_with("ppt/slideLayouts/slideLayout") && name.ends_with(".xml"))
        master_rels.push_back({"slideLayout", "../slideLayouts/" + name.substr(17)});
    master_rels.push_back({"theme", "../theme/theme1.xml"});
    if (!out.contains("ppt/slideMasters/_rels/slideMaster1.xml.rels"))
      out["ppt/slideMasters/_rels/slideMaster1.xml.rels"] = rels_of(master_rels);
    std::vector<std::pair<std::string, std::string>> pres_rels{{"slideMaster", "slideMasters/slideMaster1.xml"},
                                                               {"theme", "theme/theme1.xml"}};
    std::string slide_ids;
    // rId1 and rId2 are the master and the theme, so slides start at 3. next has to stay in step
    // with pres_rels: the first slide gets rId3 and id 256, the lowest the format allows, the
    // second rId4 and 257.
    int next = 3;
    for (const auto& [name, bytes] : parts)
      if (name.starts_with("ppt/slides/slide") && name.ends_with(".xml")) {
        pres_rels.push_back({"slide", "slides/" + name.substr(11)});
        slide_ids += fmt::format(R"(<p:sldId id="{}" r:id="rId{}"/>)", 253 + next, next);
        ++next;
      }
    if (!out.contains("ppt/_rels/presentation.xml.rels")) out["ppt/_rels/presentation.xml.rels"] = rels_of(pres_rels);
    // An empty slide list is left out. The notesSz element has to keep this exact text, as
    // add_print_settings searches for it.
    if (!out.contains("ppt/presentation.xml"))
      out["ppt/presentation.xml"] = fmt::format(
          R"(<?xml version="1.0" encoding="UTF-8"?><p:presentation {}><p:sldMasterIdLst><p:sldMasterId id="2147483648" r:id="rId1"/></p:sldMasterIdLst>{}<p:sldSz cx="{}" cy="{}"/><p:notesSz cx="6858000" cy="9144000"/>{}</p:presentation>)",
          pptx_test::kPmlNs, slide_ids.empty() ? "" : "<p:sldIdLst>" + slide_ids + "</p:sldIdLst>", cx, cy,
          presentation_extra);
    if (!out.contains("[Content_Types].xml")) {
      std::string ct = R"(<?xml version="1.0" encoding="UTF-8"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types"><Default Extension="xml" ContentType="application/xml"/><Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/><Default Extension="PNG" ContentType="image/png"/>)";
      ct += fmt::format(R"(<Override PartName="/ppt/presentation.xml" ContentType="{}"/>)", presentation_content_type);
      // Goes over out rather than parts, so that generated parts are covered too. The .xml check
      // matters for a name such as ppt/theme/_rels/theme1.xml.rels, which shares the theme prefix
      // but belongs to the rels default. Parts without an override use the default of their
      // extension.
      for (const auto& [name, bytes] : out) {
        std::string type;
        if (name.starts_with("ppt/slideLayouts/slideLayout")) type = "presentationml.slideLayout+xml";
        if (name.starts_with("ppt/slideMasters/slideMaster")) type = "presentationml.slideMaster+xml";
        if (name.starts_with("ppt/slides/slide")) type = "presentationml.slide+xml";
        if (name.starts_with("ppt/theme/")) type = "theme+xml";
        if (!type.empty() && name.ends_with(".xml"))
          ct += fmt::format(R"(<Override PartName="/{}" ContentType="application/vnd.openxmlformats-officedocument.{}"/>)", name, type);
      }
      out["[Content_Types].xml"] = ct + "</Types>";
    }
    return out;
  }

  std::string bytes() const {
    std::vector<std::pair<std::string, std::string>> entries;
    // Map order puts [Content_Types].xml first and _rels/.rels next, as both sort before the ppt
    // names.
    for (auto& e : finished()) entries.push_back(e);
    return pptx_test::zip_of(entries);
  }
};

// A template of a title layout and a title-and-content layout, with one slide on each ("封面", "正文").
inline TemplatePackage cover_and_content_package() {
  TemplatePackage pkg;
  pkg.add_layout(1, layout_xml("Title Slide", "title", sp(2, R"(<p:ph type="ctrTitle"/>)", 914400, 2130425, 10363200, 1470025)));
  pkg.add_layout(2, layout_xml("Title and Content", "obj",
                               sp(2, R"(<p:ph type="title"/>)", 609600, 274638, 10972800, 1143000) +
                                   sp(3, R"(<p:ph idx="1"/>)", 609600, 1600200, 10972800, 4525963)));
  pkg.add_slide(1, 1, slide_xml(sp(2, "", 0, 0, 100, 100, "封面")));
  pkg.add_slide(2, 2, slide_xml(sp(2, "", 0, 0, 100, 100, "正文")));
  return pkg;
}

// A small EMF that draws one filled rectangle: header, brush, select, rectangle, end.
inline std::string rectangle_emf() {
  std::string out;
  auto u32 = [&](uint32_t v) {
    for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
  };
  auto u16 = [&](uint16_t v) {
    out += static_cast<char>(v & 0xFF);
    out += static_cast<char>(v >> 8);
  };
  // 88 bytes for the header, then one size per record, each equal to the size the record states in
  // its second field. The sum is 168. The header also states the record count, 5, so adding a
  // record means changing both.
  const uint32_t total = 88 + 24 + 12 + 24 + 20;
  u32(1), u32(88);
  for (uint32_t v : {10u, 10u, 200u, 100u}) u32(v);
  for (uint32_t v : {265u, 265u, 5292u, 2646u}) u32(v);
  u32(0x464D4520), u32(0x10000), u32(total), u32(5), u16(2), u16(0), u32(0), u32(0), u32(0);
  u32(1920), u32(1080), u32(508), u32(286);
  u32(39), u32(24), u32(1), u32(0), u32(0x000000FF), u32(0);
  // Selects object 1, the index the brush record above has just assigned, so the two can't change
  // places.
  u32(37), u32(12), u32(1);
  u32(43), u32(24);
  for (uint32_t v : {10u, 10u, 200u, 100u}) u32(v);
  u32(14), u32(20), u32(0), u32(16), u32(20);
  return out;
}

// Gives the finished parts of a template the print settings a real one carries: a notes page of
// 7559675 x 10691813 and a handout master with a theme of its own, related from the presentation as
// `rel_id` (an id its relationships do not use yet).
inline void add_print_settings(std::map<std::string, std::string>& parts, const std::string& rel_id) {
  // marker has to be present, because inserting at npos throws std::out_of_range. The map must
  // therefore come from finished(), which adds the presentation and content type parts.
  const auto before = [](std::string& text, const std::string& marker, const std::string& insert) {
    text.insert(text.find(marker), insert);
  };
  auto& pres = parts["ppt/presentation.xml"];
  pres.replace(pres.find(R"(<p:notesSz cx="6858000" cy="9144000"/>)"), 38, R"(<p:notesSz cx="7559675" cy="10691813"/>)");
  before(pres, "<p:sldSz",
         fmt::format(R"(<p:handoutMasterIdLst><p:handoutMasterId r:id="{}"/></p:handoutMasterIdLst>)", rel_id));
  // The same rel_id links this entry to the handout list above. With two slides rId1 to rId4 are
  // taken, so rId5 is the first free one.
  before(parts["ppt/_rels/presentation.xml.rels"], "</Relationships>",
         fmt::format(R"(<Relationship Id="{}" Type="{}handoutMaster" Target="handoutMasters/handoutMaster1.xml"/>)",
                     rel_id, kRelBase));
  parts["ppt/handoutMasters/handoutMaster1.xml"] =
      fmt::format(R"(<p:handoutMaster {}><p:cSld><p:spTree>{}</p:spTree></p:cSld></p:handoutMaster>)", pptx_test::kPmlNs,
                  pptx_test::empty_tree());
  parts["ppt/handoutMasters/_rels/handoutMaster1.xml.rels"] = rels_of({{"theme", "../theme/theme2.xml"}});
  // The trailing space makes the bytes differ from the stock theme while the XML content stays the
  // same.
  parts["ppt/theme/theme2.xml"] = pptx_test::theme_xml() + " ";
  // finished() has already written the content types, so the two new parts need their overrides
  // added here; otherwise the default for xml files would apply to them.
  before(parts["[Content_Types].xml"], "</Types>",
         R"(<Override PartName="/ppt/handoutMasters/handoutMaster1.xml" ContentType="application/vnd.openxmlformats-officedocument.presentationml.handoutMaster+xml"/>)"
         R"(<Override PartName="/ppt/theme/theme2.xml" ContentType="application/vnd.openxmlformats-officedocument.theme+xml"/>)");
}

}  // namespace template_test
