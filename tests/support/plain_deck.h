// A user's plain deck of any length, written in memory as PowerPoint lays one out: every slide has a
// title placeholder, a body placeholder of three bullets, a picture of its own and a speaker-notes page.
// For the tests and benchmarks of big decks opened and edited natively.
#pragma once
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/zip.h"
#include "support/image_files.h"

namespace oxv::testing {

namespace plain_deck_detail {

// Starts with a space so it can follow an element name directly, as in "<p:sld" + kNs + ">".
// Declaring the three prefixes on the root lets the fragments from tree, text_shape and picture
// use a:, r: and p: without declarations of their own.
inline const std::string kNs =
    R"( xmlns:a="http://schemas.openxmlformats.org/drawingml/2006/main")"
    R"( xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships")"
    R"( xmlns:p="http://schemas.openxmlformats.org/presentationml/2006/main")";
inline const std::string kDecl = R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)";
// Ends in a slash because rels appends the bare kind: "image" gives the full relationship type.
// The Relationships element itself lives in a different namespace, under package rather than
// officeDocument.
inline const std::string kRel = "http://schemas.openxmlformats.org/officeDocument/2006/relationships/";
// Ends in a dot; override_of appends the rest, such as "theme+xml".
inline const std::string kCt = "application/vnd.openxmlformats-officedocument.";

// Ids come from position: the first pair is rId1, the second rId2. The parts' XML cites these ids
// as literals, so reordering or inserting a pair means changing the r:id or r:embed that points at
// it.
inline std::string rels(const std::vector<std::pair<std::string, std::string>>& list) {  // kind, target
  std::string out = kDecl + R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)";
  for (std::size_t i = 0; i < list.size(); ++i)
    out += fmt::format(R"(<Relationship Id="rId{}" Type="{}{}" Target="{}"/>)", i + 1, kRel, list[i].first, list[i].second);
  return out + "</Relationships>";
}

// The root group takes shape id 1, so shapes passed in must number from 2 to keep ids unique
// within the part.
inline std::string tree(const std::string& shapes) {
  return R"(<p:cSld><p:spTree><p:nvGrpSpPr><p:cNvPr id="1" name=""/><p:cNvGrpSpPr/><p:nvPr/></p:nvGrpSpPr>)"
         R"(<p:grpSpPr/>)" + shapes + "</p:spTree></p:cSld>";
}

// `size` is in hundredths of a point: 2400 sets 24-point type. `text` goes into the XML as it
// stands, so it must hold no raw & or <.
inline std::string run(const std::string& text, int size) {
  return fmt::format(R"(<a:r><a:rPr lang="zh-CN" altLang="en-US" sz="{}" dirty="0"/><a:t>{}</a:t></a:r>)", size, text);
}

// `ph` is a whole p:ph element, not a type name, and lands unescaped inside p:nvPr. Offsets and
// extents are in EMU, 914400 to the inch, so x = 838200 lies about 0.92 inch from the left edge.
// Pass at least one paragraph, since a p:txBody needs an a:p.
inline std::string text_shape(int id, const std::string& name, const std::string& ph, long x, long y, long cx, long cy,
                              const std::vector<std::string>& paragraphs, int size) {
  std::string body;
  for (const auto& p : paragraphs) body += "<a:p>" + run(p, size) + "</a:p>";
  return fmt::format(R"(<p:sp><p:nvSpPr><p:cNvPr id="{}" name="{}"/><p:cNvSpPr><a:spLocks noGrp="1"/></p:cNvSpPr>)"
                     R"(<p:nvPr>{}</p:nvPr></p:nvSpPr><p:spPr><a:xfrm><a:off x="{}" y="{}"/><a:ext cx="{}" cy="{}"/>)"
                     R"(</a:xfrm></p:spPr><p:txBody><a:bodyPr/><a:lstStyle/>)",
                     id, name, ph, x, y, cx, cy) +
         body + "</p:txBody></p:sp>";
}

// The frame is fixed to sit beside the slide's body text, which ends at 838200 + 6600000 =
// 7438200, while the picture runs from 7800000 to 11400000 on a slide 12192000 wide. Its 3600000
// by 2700000 is 4:3, the ratio of the 24 by 18 pixel images. `rel` must be the image's id in the
// same slide's relationships.
inline std::string picture(int id, const std::string& rel) {
  return fmt::format(R"(<p:pic><p:nvPicPr><p:cNvPr id="{}" name="Picture {}"/><p:cNvPicPr><a:picLocks noChangeAspect="1"/>)"
                     R"(</p:cNvPicPr><p:nvPr/></p:nvPicPr><p:blipFill><a:blip r:embed="{}"/><a:stretch><a:fillRect/>)"
                     R"(</a:stretch></p:blipFill><p:spPr><a:xfrm><a:off x="7800000" y="1700000"/><a:ext cx="3600000" )"
                     R"(cy="2700000"/></a:xfrm><a:prstGeom prst="rect"><a:avLst/></a:prstGeom></p:spPr></p:pic>)",
                     id, id, rel);
}

}  // namespace plain_deck_detail

// The deck's bytes: `slides` slides, slide n titled "第 n 页 Slide n"; without `pictures_and_notes`
// each slide is its title and bullets alone.
inline std::string plain_deck_pptx(int slides, bool pictures_and_notes = true) {
  namespace d = plain_deck_detail;
  auto writer = oxv::zip::Writer::to_memory();
  auto add = [&writer](const std::string& name, const std::string& data) { (void)writer.add_file(name, data); };

  // Defaults go by file extension, so the PNG images need no entry each. XML parts with a specific
  // role get an Override, or they would count as plain application/xml. The element stays open
  // here to collect them.
  std::string types = d::kDecl + R"(<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">)"
                                 R"(<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>)"
                                 R"(<Default Extension="xml" ContentType="application/xml"/>)"
                                 R"(<Default Extension="png" ContentType="image/png"/>)";
  // Appends to `types`, so each call has to come before [Content_Types].xml is added.
  auto override_of = [&types](const std::string& part, const std::string& kind) {
    types += fmt::format(R"(<Override PartName="/{}" ContentType="{}{}"/>)", part, d::kCt, kind);
  };
  override_of("ppt/presentation.xml", "presentationml.presentation.main+xml");
  override_of("ppt/slideMasters/slideMaster1.xml", "presentationml.slideMaster+xml");
  override_of("ppt/slideLayouts/slideLayout1.xml", "presentationml.slideLayout+xml");
  override_of("ppt/theme/theme1.xml", "theme+xml");
  // Must declare the same parts that the slide loop further down writes, under the same
  // `pictures_and_notes` condition; a declared part that is not in the package makes it
  // inconsistent.
  for (int n = 1; n <= slides; ++n) {
    override_of(fmt::format("ppt/slides/slide{}.xml", n), "presentationml.slide+xml");
    if (pictures_and_notes) override_of(fmt::format("ppt/notesSlides/notesSlide{}.xml", n), "presentationml.notesSlide+xml");
  }
  add("[Content_Types].xml", types + "</Types>");
  add("_rels/.rels", d::rels({{"officeDocument", "ppt/presentation.xml"}}));

  std::string list;
  // The master and theme hold rId1 and rId2, which is why slide n is rId(n + 2) in the list below.
  std::vector<std::pair<std::string, std::string>> presentation_rels{{"slideMaster", "slideMasters/slideMaster1.xml"},
                                                                     {"theme", "theme/theme1.xml"}};
  for (int n = 1; n <= slides; ++n) {
    // Slide ids may not be lower than 256, hence 255 + n: slide 1 gets id 256 and rId3, slide 10
    // gets id 265 and rId12.
    list += fmt::format(R"(<p:sldId id="{}" r:id="rId{}"/>)", 255 + n, n + 2);
    presentation_rels.emplace_back("slide", fmt::format("slides/slide{}.xml", n));
  }
  // The master's id 2147483648 is the lowest allowed for masters and layouts, which share one
  // range; the layout takes the next number, 2147483649.
  add("ppt/presentation.xml", d::kDecl + "<p:presentation" + d::kNs +
                                  R"(><p:sldMasterIdLst><p:sldMasterId id="2147483648" r:id="rId1"/></p:sldMasterIdLst>)"
                                  "<p:sldIdLst>" + list +
                                  R"(</p:sldIdLst><p:sldSz cx="12192000" cy="6858000"/><p:notesSz cx="6858000" cy="9144000"/>)"
                                  "</p:presentation>");
  add("ppt/_rels/presentation.xml.rels", d::rels(presentation_rels));
  add("ppt/theme/theme1.xml",
      d::kDecl + "<a:theme" + d::kNs + R"( name="Plain"><a:themeElements><a:clrScheme name="Plain">)"
      R"(<a:dk1><a:srgbClr val="000000"/></a:dk1><a:lt1><a:srgbClr val="FFFFFF"/></a:lt1>)"
      R"(<a:dk2><a:srgbClr val="1F2937"/></a:dk2><a:lt2><a:srgbClr val="F3F4F6"/></a:lt2>)"
      R"(<a:accent1><a:srgbClr val="2563EB"/></a:accent1><a:accent2><a:srgbClr val="16A34A"/></a:accent2>)"
      R"(<a:accent3><a:srgbClr val="DC2626"/></a:accent3><a:accent4><a:srgbClr val="CA8A04"/></a:accent4>)"
      R"(<a:accent5><a:srgbClr val="7C3AED"/></a:accent5><a:accent6><a:srgbClr val="0891B2"/></a:accent6>)"
      R"(<a:hlink><a:srgbClr val="2563EB"/></a:hlink><a:folHlink><a:srgbClr val="7C3AED"/></a:folHlink></a:clrScheme>)"
      R"(<a:fontScheme name="Plain"><a:majorFont><a:latin typeface="Arial"/><a:ea typeface=""/><a:cs typeface=""/>)"
      R"(</a:majorFont><a:minorFont><a:latin typeface="Arial"/><a:ea typeface=""/><a:cs typeface=""/></a:minorFont>)"
      R"(</a:fontScheme><a:fmtScheme name="Plain"><a:fillStyleLst><a:solidFill><a:schemeClr val="phClr"/></a:solidFill>)"
      R"(</a:fillStyleLst><a:lnStyleLst><a:ln w="6350"><a:solidFill><a:schemeClr val="phClr"/></a:solidFill></a:ln>)"
      R"(</a:lnStyleLst><a:effectStyleLst><a:effectStyle><a:effectLst/></a:effectStyle></a:effectStyleLst>)"
      R"(<a:bgFillStyleLst><a:solidFill><a:schemeClr val="phClr"/></a:solidFill></a:bgFillStyleLst></a:fmtScheme>)"
      R"(</a:themeElements></a:theme>)");
  // Master and layout share these two placeholders. Slides repeat the title type and the body's
  // idx="1", which is how a placeholder is matched to its layout; their runs set sizes of their
  // own, 4000 and 2400 instead of 4400 and 2800.
  const std::string title_ph = d::text_shape(2, "Title 1", R"(<p:ph type="title"/>)", 838200, 365125, 10515600, 1325563,
                                             {"Title"}, 4400);
  const std::string body_ph = d::text_shape(3, "Content 2", R"(<p:ph idx="1"/>)", 838200, 1825625, 6600000, 4351338,
                                            {"Body"}, 2800);
  add("ppt/slideMasters/slideMaster1.xml",
      d::kDecl + "<p:sldMaster" + d::kNs + ">" + d::tree(title_ph + body_ph) +
          R"(<p:clrMap bg1="lt1" tx1="dk1" bg2="lt2" tx2="dk2" accent1="accent1" accent2="accent2" accent3="accent3" )"
          R"(accent4="accent4" accent5="accent5" accent6="accent6" hlink="hlink" folHlink="folHlink"/>)"
          R"(<p:sldLayoutIdLst><p:sldLayoutId id="2147483649" r:id="rId1"/></p:sldLayoutIdLst></p:sldMaster>)");
  // The layout comes first because the master's p:sldLayoutId cites rId1.
  add("ppt/slideMasters/_rels/slideMaster1.xml.rels",
      d::rels({{"slideLayout", "../slideLayouts/slideLayout1.xml"}, {"theme", "../theme/theme1.xml"}}));
  add("ppt/slideLayouts/slideLayout1.xml", d::kDecl + "<p:sldLayout" + d::kNs + R"( type="obj">)" +
                                               d::tree(title_ph + body_ph) + "</p:sldLayout>");
  add("ppt/slideLayouts/_rels/slideLayout1.xml.rels", d::rels({{"slideMaster", "../slideMasters/slideMaster1.xml"}}));

  for (int n = 1; n <= slides; ++n) {
    const std::string title = fmt::format("第 {} 页 Slide {}", n, n);
    // The percentage cycles through 5 to 21: slide 16 shows 21, slide 17 shows 5 again. The
    // account count keeps growing, so slide 17 has 117.
    const std::vector<std::string> bullets = {fmt::format("区域收入增长 {}% · Revenue up {}%", 5 + n % 17, 5 + n % 17),
                                              fmt::format("客户 {} 家 · {} accounts", 100 + n, 100 + n),
                                              "下一步：复盘定价 · Next: review pricing"};
    // Shape ids 2, 3 and 4 follow the root group's 1. The picture's "rId2" relies on the image
    // being second in this slide's relationships.
    add(fmt::format("ppt/slides/slide{}.xml", n),
        d::kDecl + "<p:sld" + d::kNs + ">" +
            d::tree(d::text_shape(2, "Title 1", R"(<p:ph type="title"/>)", 838200, 365125, 10515600, 1325563, {title}, 4000) +
                    d::text_shape(3, "Content 2", R"(<p:ph idx="1"/>)", 838200, 1825625, 6600000, 4351338, bullets, 2400) +
                    (pictures_and_notes ? d::picture(4, "rId2") : std::string())) +
            R"(<p:clrMapOvr><a:masterClrMapping/></p:clrMapOvr></p:sld>)");
    // The short form links to the layout alone and skips the image and notes parts, in step with
    // the overrides declared above.
    if (!pictures_and_notes) {
      add(fmt::format("ppt/slides/_rels/slide{}.xml.rels", n), d::rels({{"slideLayout", "../slideLayouts/slideLayout1.xml"}}));
      continue;
    }
    // Keep the image second: the slide's a:blip embeds rId2.
    add(fmt::format("ppt/slides/_rels/slide{}.xml.rels", n),
        d::rels({{"slideLayout", "../slideLayouts/slideLayout1.xml"},
                 {"image", fmt::format("../media/image{}.png", n)},
                 {"notesSlide", fmt::format("../notesSlides/notesSlide{}.xml", n)}}));
    // The slide number goes into the pixel call, and each image has its own part name, so no two
    // slides refer to the same media part. Both calls must get the same 24, 18 and 3.
    add(fmt::format("ppt/media/image{}.png", n),
        oxv::testing::png_of(oxv::testing::noise_pixels(24, 18, 3, static_cast<std::uint32_t>(n)), 24, 18, 3));
    // The text box fills the lower part of the notes page, from 4400550 down to 8001000 of the
    // 9144000 height set in the presentation part.
    add(fmt::format("ppt/notesSlides/notesSlide{}.xml", n),
        d::kDecl + "<p:notes" + d::kNs + ">" +
            d::tree(d::text_shape(2, "Notes Placeholder 2", R"(<p:ph type="body" idx="1"/>)", 685800, 4400550, 5486400,
                                  3600450, {fmt::format("讲稿 {}：先讲结论，再讲明细。", n)}, 1200)) +
            "</p:notes>");
    // Links back to the slide, completing the pair: slide and notes page each name the other.
    add(fmt::format("ppt/notesSlides/_rels/notesSlide{}.xml.rels", n),
        d::rels({{"slide", fmt::format("../slides/slide{}.xml", n)}}));
  }
  (void)writer.finish();
  // Taken after finish, since a zip archive ends with a directory of all its entries.
  return writer.take_bytes();
}

}  // namespace oxv::testing
