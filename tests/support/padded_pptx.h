// PowerPoint decks whose slides all sit on one heavily padded layout and master: each of the two carries
// thousands of placeholder shapes with long text (never flattened into a page, but read whenever the part
// is), and, when asked, objects PPTD has no form for, each of which becomes one loss entry on every slide.
// Every slide holds a title and a body placeholder over the layout. Written in memory, for the import
// tests and benchmarks.
#pragma once
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "common/zip.h"

namespace oxv::testing {

struct PaddedLayoutDeck {
  int slides = 500;
  int padding_shapes = 3000;             // placeholder shapes on the layout, and as many on the master
  std::size_t padding_text_bytes = 2500;  // text inside each of them
  int layout_objects = 0;                // objects of the layout without a PPTD form
};

namespace padded_pptx_detail {

inline const std::string kNs =
    R"( xmlns:a="http://schemas.openxmlformats.org/drawingml/2006/main")"
    R"( xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships")"
    R"( xmlns:p="http://schemas.openxmlformats.org/presentationml/2006/main")";
inline const std::string kRelNs = "http://schemas.openxmlformats.org/officeDocument/2006/relationships/";

inline std::string rels(const std::vector<std::pair<std::string, std::string>>& list) {  // type, target
  std::string out = R"(<?xml version="1.0" encoding="UTF-8"?>)"
                    R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)";
  for (std::size_t i = 0; i < list.size(); ++i) {
    out += "<Relationship Id=\"rId" + std::to_string(i + 1) + "\" Type=\"" + kRelNs + list[i].first + "\" Target=\"" +
           list[i].second + "\"/>";
  }
  return out + "</Relationships>";
}

inline std::string placeholder(int id, const std::string& name, const std::string& ph, const std::string& text) {
  return "<p:sp><p:nvSpPr><p:cNvPr id=\"" + std::to_string(id) + "\" name=\"" + name +
         "\"/><p:cNvSpPr/><p:nvPr>" + ph +
         "</p:nvPr></p:nvSpPr><p:spPr><a:xfrm><a:off x=\"457200\" y=\"457200\"/><a:ext cx=\"8229600\" "
         "cy=\"1143000\"/></a:xfrm></p:spPr><p:txBody><a:bodyPr/><a:lstStyle/><a:p><a:r><a:rPr lang=\"en-US\" "
         "sz=\"2000\"/><a:t>" + text + "</a:t></a:r></a:p></p:txBody></p:sp>";
}

inline std::string tree(const std::string& shapes) {
  return "<p:cSld><p:spTree><p:nvGrpSpPr><p:cNvPr id=\"1\" name=\"\"/><p:cNvGrpSpPr/><p:nvPr/></p:nvGrpSpPr>"
         "<p:grpSpPr/>" + shapes + "</p:spTree></p:cSld>";
}

// The padding placeholders of a layout or master: body placeholders with indexes nothing on a slide names.
inline std::string padding(const PaddedLayoutDeck& deck) {
  std::string out;
  for (int i = 0; i < deck.padding_shapes; ++i) {
    const std::string text(deck.padding_text_bytes, static_cast<char>('a' + i % 26));
    out += placeholder(1000 + i, "Pad " + std::to_string(i), "<p:ph type=\"body\" idx=\"" + std::to_string(1000 + i) + "\"/>", text);
  }
  return out;
}

}  // namespace padded_pptx_detail

inline std::string padded_layout_pptx(const PaddedLayoutDeck& deck) {
  namespace d = padded_pptx_detail;
  auto writer = oxv::zip::Writer::to_memory();
  auto add = [&writer](const std::string& name, const std::string& data) { (void)writer.add_file(name, data); };

  std::string list;
  std::vector<std::pair<std::string, std::string>> presentation_rels{{"slideMaster", "slideMasters/slideMaster1.xml"},
                                                                     {"theme", "theme/theme1.xml"}};
  for (int n = 1; n <= deck.slides; ++n) {
    list += "<p:sldId id=\"" + std::to_string(255 + n) + "\" r:id=\"rId" + std::to_string(n + 2) + "\"/>";
    presentation_rels.emplace_back("slide", "slides/slide" + std::to_string(n) + ".xml");
  }
  add("ppt/presentation.xml", "<p:presentation" + d::kNs +
                                  "><p:sldMasterIdLst><p:sldMasterId id=\"2147483648\" r:id=\"rId1\"/></p:sldMasterIdLst>"
                                  "<p:sldIdLst>" + list + "</p:sldIdLst><p:sldSz cx=\"12192000\" cy=\"6858000\"/></p:presentation>");
  add("ppt/_rels/presentation.xml.rels", d::rels(presentation_rels));
  add("ppt/theme/theme1.xml",
      "<a:theme" + d::kNs + " name=\"T\"><a:themeElements><a:clrScheme name=\"C\">"
      "<a:dk1><a:srgbClr val=\"000000\"/></a:dk1><a:lt1><a:srgbClr val=\"FFFFFF\"/></a:lt1>"
      "<a:accent1><a:srgbClr val=\"4472C4\"/></a:accent1></a:clrScheme><a:fontScheme name=\"F\"><a:majorFont>"
      "<a:latin typeface=\"Arial\"/></a:majorFont><a:minorFont><a:latin typeface=\"Arial\"/></a:minorFont>"
      "</a:fontScheme></a:themeElements></a:theme>");

  const std::string title_ph = d::placeholder(2, "Title", "<p:ph type=\"title\"/>", "Master title");
  const std::string body_ph = d::placeholder(3, "Body", "<p:ph idx=\"1\"/>", "Master body");
  add("ppt/slideMasters/slideMaster1.xml",
      "<p:sldMaster" + d::kNs + ">" + d::tree(title_ph + body_ph + d::padding(deck)) + "</p:sldMaster>");
  add("ppt/slideMasters/_rels/slideMaster1.xml.rels",
      d::rels({{"slideLayout", "../slideLayouts/slideLayout1.xml"}, {"theme", "../theme/theme1.xml"}}));
  std::string objects;
  for (int i = 0; i < deck.layout_objects; ++i) {
    objects += "<p:contentPart><p:nvContentPartPr><p:cNvPr id=\"" + std::to_string(9000 + i) + "\" name=\"Ink " +
               std::to_string(i) + "\"/><p:cNvContentPartPr/><p:nvPr/></p:nvContentPartPr></p:contentPart>";
  }
  add("ppt/slideLayouts/slideLayout1.xml",
      "<p:sldLayout" + d::kNs + ">" + d::tree(title_ph + body_ph + d::padding(deck) + objects) + "</p:sldLayout>");
  add("ppt/slideLayouts/_rels/slideLayout1.xml.rels", d::rels({{"slideMaster", "../slideMasters/slideMaster1.xml"}}));

  for (int n = 1; n <= deck.slides; ++n) {
    const std::string number = std::to_string(n);
    add("ppt/slides/slide" + number + ".xml",
        "<p:sld" + d::kNs + ">" +
            d::tree(d::placeholder(2, "Title " + number, "<p:ph type=\"title\"/>", "Slide " + number) +
                    d::placeholder(3, "Body " + number, "<p:ph idx=\"1\"/>", "Point " + number)) +
            "</p:sld>");
    add("ppt/slides/_rels/slide" + number + ".xml.rels", d::rels({{"slideLayout", "../slideLayouts/slideLayout1.xml"}}));
  }
  (void)writer.finish();
  return writer.take_bytes();
}

}  // namespace oxv::testing
