// The element conversions over small XML written here: colours and fills, rich text, shapes, the
// shape-tree walk with groups and frames, charts and tables, with their loss entries and key orders.
#include <gtest/gtest.h>

#include "convert_fixture.h"
#include "support/temp_home.h"

namespace {

namespace pc = pptd::convert;
using oxv::Json;
using pptd_convert_test::loss_lines;
using pptd_convert_test::xml_node;

// Builds a context holding the fixture theme and nothing else. Losses, used element ids, text
// bindings and the media list gather in the context, so a test that checks exact loss lists or ids
// starts from a new one. An empty minor_latin gives text spans without a font-family, which keeps
// the expected markup short.
pc::ConversionContext elements_context(const std::string& minor_latin = "") {
  pc::ConversionContext context;
  context.theme = pc::parse_theme(xml_node(pptd_convert_test::theme_xml(minor_latin)));
  return context;
}

// Wraps one colour choice in a solidFill, because the converter looks for the choice inside the
// element it is given. A colour that can't be represented comes back as "none", so hits and misses
// fit the same string table.
std::string elements_color(const pc::ThemeInfo& theme, const std::string& choice) {
  return pc::convert_color(theme, xml_node("<a:solidFill>" + choice + "</a:solidFill>")).value_or("none");
}

// The size check is fatal only to this helper: a wrong count returns from here before bounds[i] is
// read, and the calling test goes on. Fatal assertions need a void function, hence no return
// value. The tolerance covers the floating-point division from EMU to points.
void elements_expect_bounds(const Json& bounds, const std::array<double, 4>& expected) {
  ASSERT_EQ(bounds.size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) EXPECT_NEAR(bounds[i].get<double>(), expected[i], 1e-9) << i;
}

// Joins the keys in iteration order, so a comparison pins the order in which the converter
// inserted them as well as the set of keys.
std::string elements_keys(const Json& object) {
  std::string out;
  for (auto it = object.begin(); it != object.end(); ++it) out += (out.empty() ? "" : ",") + it.key();
  return out;
}

// A colour ends in one of three forms: a "$slot" reference, a hex value, or no value. An
// untransformed RGB that equals a theme colour is turned into the reference, ignoring case, so
// ff0000 becomes $accent2 while 00ff00, which matches no slot, stays hex.
TEST(PptdConvertColor, ThemeSlotsTransformsAndExplicitForms) {
  pc::ConversionContext context = elements_context();
  const pc::ThemeInfo& theme = context.theme;
  // Transforms work on the channels and leave a hex result. For accent1 as #4472C4, lumMod 75000
  // gives 68*0.75=51, 114*0.75=85.5 rounded to 86 and 196*0.75=147, so #335693. Tint 40000 moves
  // black 40% towards white: 255*0.4=102, or 66 hex. Alpha 50000 gives 127.5, rounded to 80 hex.
  // lumOff 10000 takes 250 past 255, where it is clamped, and the white result is not bound back
  // to $lt1. An unknown transform, a transform without val and a three-digit hex yield no colour
  // at all.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"<a:schemeClr val=\"accent1\"/>", "$accent1"},
      {"<a:schemeClr val=\"accent1\"><a:lumMod val=\"75000\"/></a:schemeClr>", "#335693"},
      {"<a:schemeClr val=\"tx1\"/>", "$dk1"},
      {"<a:schemeClr val=\"bg2\"/>", "$lt2"},
      {"<a:schemeClr val=\"accent6\"/>", "none"},
      {"<a:srgbClr val=\"ff0000\"/>", "$accent2"},
      {"<a:srgbClr val=\"00ff00\"/>", "#00FF00"},
      {"<a:srgbClr val=\"FF0000\"><a:alpha val=\"50000\"/></a:srgbClr>", "#FF000080"},
      {"<a:srgbClr val=\"000000\"><a:tint val=\"40000\"/></a:srgbClr>", "#666666"},
      {"<a:srgbClr val=\"FAFAFA\"><a:lumOff val=\"10000\"/></a:srgbClr>", "#FFFFFF"},
      {"<a:srgbClr val=\"FF0000\"><a:satMod val=\"50000\"/></a:srgbClr>", "none"},
      {"<a:srgbClr val=\"FF0000\"><a:shade/></a:srgbClr>", "none"},
      {"<a:sysClr val=\"window\" lastClr=\"FFFFFF\"/>", "$lt1"},
      {"<a:prstClr val=\"black\"/>", "none"},
      {"<a:srgbClr val=\"F00\"/>", "none"},
  };
  for (const auto& [choice, expected] : cases) EXPECT_EQ(elements_color(theme, choice), expected) << choice;
  // The flag is set on a copy so that the theme used by the table above stays unflattened. With it
  // set, a scheme colour is written as its hex value and not as a reference to the slot.
  pc::ThemeInfo flattened = theme;
  flattened.flattened = true;
  EXPECT_EQ(elements_color(flattened, "<a:schemeClr val=\"accent2\"/>"), "#FF0000");
  EXPECT_EQ(pc::parse_hex_rgb("a0B1c2").value(), (std::array<uint8_t, 3>{0xA0, 0xB1, 0xC2}));
}

TEST(PptdConvertTheme, ColoursFontsAndTheirNames) {
  // The input mixes accepted and rejected entries: a system colour read through lastClr, a
  // three-digit hex that is left out of the map, and accent1 given twice, where the later value
  // wins. Stored colours are upper-cased with a leading '#'.
  const pc::ThemeInfo theme = pc::parse_theme(xml_node(
      "<a:theme><a:clrScheme><a:dk1><a:sysClr val=\"windowText\" lastClr=\"0a0b0c\"/></a:dk1><a:lt1><a:srgbClr val=\"FFF\"/>"
      "</a:lt1><a:accent1><a:srgbClr val=\"112233\"/></a:accent1><a:accent1><a:srgbClr val=\"445566\"/></a:accent1></a:clrScheme>"
      "<a:majorFont><a:latin typeface=\"Aptos Display\"/><a:ea typeface=\"\"/><a:font script=\"Jpan\" typeface=\"J\"/>"
      "<a:font script=\"Hans\" typeface=\"等线\"/></a:majorFont><a:minorFont><a:latin typeface=\"Aptos\"/></a:minorFont></a:theme>"));
  EXPECT_EQ(theme.colors, (std::map<std::string, std::string>{{"accent1", "#445566"}, {"dk1", "#0A0B0C"}}));
  // The East Asian font is found by falling back. The major font has an empty ea typeface, so the
  // Hans script entry is used, even though a Jpan entry comes first.
  EXPECT_EQ(theme.major.east_asian, "等线");
  // The minor font has neither an ea element nor a script entry, so its Latin name serves for East
  // Asian text too.
  EXPECT_EQ(theme.minor.east_asian, "Aptos");
  // Names such as "+mj-ea" are references into the theme: mj and mn pick the major or minor font,
  // ea and lt the script. A name without that form, such as Arial below, passes through unchanged.
  EXPECT_EQ(pc::resolve_theme_font("+mj-ea", theme), "等线");
  EXPECT_EQ(pc::resolve_theme_font("+mn-lt", theme), "Aptos");
  EXPECT_EQ(pc::resolve_theme_font("Arial", theme), "Arial");
  pc::ConversionContext context;
  context.theme = theme;
  // The "ctrTitle" placeholder type is what selects the major font here; the run itself names
  // none. As the Latin and East Asian names differ, fontFamily becomes an object with both, and
  // the span carries no font of its own.
  const Json title = pc::convert_text_body(context, xml_node("<p:txBody><a:p><a:r><a:t>T</a:t></a:r></a:p></p:txBody>"), {}, nullptr,
                                           "ctrTitle", {}, "t");
  EXPECT_EQ(oxv::json::compact(title["fontFamily"]), R"({"latin":"Aptos Display","ea":"等线"})");
  EXPECT_EQ(title["text"], "<p style=\"text-align:left;\"><span style=\"\">T</span></p>");
  EXPECT_TRUE(context.losses.empty());
}

// All the fills below go through one context, so their losses pile up in call order and the list
// at the end depends on the order of these lines. Adding or moving a call changes that list.
TEST(PptdConvertFill, SolidGradientPatternAndLosses) {
  pc::ConversionContext context = elements_context();
  const pc::Relationships none;
  // The result has two levels: the outer one says whether conversion failed, the inner one whether
  // there is a fill. An absent fill is an ordinary outcome and reads "none"; a failure also fails
  // the expectation, so the two can't be confused.
  const auto fill = [&](const std::string& inner) {
    auto got = pc::convert_fill(context, xml_node("<p:spPr>" + inner + "</p:spPr>"), "el", none);
    EXPECT_TRUE(got);
    return got && *got ? oxv::json::compact(**got) : std::string("none");
  };
  EXPECT_EQ(fill("<a:solidFill><a:srgbClr val=\"123456\"/></a:solidFill>"), R"({"type":"solid","color":"#123456"})");
  // One unknown transform discards the whole fill, since keeping the base colour would show a
  // wrong one. The outcome is a loss entry and not an error.
  EXPECT_EQ(fill("<a:solidFill><a:srgbClr val=\"123456\"><a:hueMod val=\"1\"/></a:srgbClr></a:solidFill>"), "none");
  // Stop positions are in 1/100000, so 100000 becomes 1.0, and angles in 1/60000 of a degree, so
  // 5400000 becomes 90.0.
  EXPECT_EQ(fill("<a:gradFill><a:gsLst><a:gs pos=\"0\"><a:srgbClr val=\"000000\"/></a:gs><a:gs pos=\"100000\">"
                 "<a:srgbClr val=\"FFFFFF\"/></a:gs></a:gsLst><a:lin ang=\"5400000\"/></a:gradFill>"),
            R"({"type":"gradient","gradientType":"linear","stops":[{"position":0.0,"color":"$dk1"},{"position":1.0,"color":"$lt1"}],"angle":90.0})");
  // A path gradient becomes radial and has no angle key. The fillToRect offsets have no place in
  // the output, so the gradient is kept and the entry says "approximated".
  EXPECT_EQ(fill("<a:gradFill><a:gsLst><a:gs pos=\"0\"><a:srgbClr val=\"000000\"/></a:gs><a:gs pos=\"50000\">"
                 "<a:srgbClr val=\"111111\"/></a:gs></a:gsLst><a:path path=\"circle\"/><a:fillToRect l=\"1\"/></a:gradFill>"),
            R"({"type":"gradient","gradientType":"radial","stops":[{"position":0.0,"color":"$dk1"},{"position":0.5,"color":"#111111"}]})");
  // With a single stop there is nothing to blend between, so the gradient is omitted. The limit
  // counts stops whose colour could be represented, as the loss text says.
  EXPECT_EQ(fill("<a:gradFill><a:gsLst><a:gs pos=\"0\"><a:srgbClr val=\"000000\"/></a:gs></a:gsLst></a:gradFill>"), "none");
  EXPECT_EQ(fill("<a:pattFill prst=\"pct5\"/>"), "none");
  // An explicit noFill gives the same "none" as the cases above but adds no loss, because nothing
  // was given up. That is why the list below has four entries.
  EXPECT_EQ(fill("<a:noFill/>"), "none");
  // A loss line reads code|slide|element|action|detail. The slide is 0 because this context was
  // never given a current slide.
  const std::vector<std::string> expected = {
      "unsupported_color|0|el|omitted|Solid color or its color transform cannot be represented",
      "gradient_region|0|el|approximated|Gradient region offsets are not retained",
      "unsupported_gradient|0|el|omitted|Gradient has fewer than two representable color stops",
      "unsupported_fill|0|el|omitted|pattFill is not supported",
  };
  EXPECT_EQ(loss_lines(context), expected);
  // The stored entry also has a "part" field, which loss_lines leaves out. It is empty here for
  // the same reason that the slide is 0.
  EXPECT_EQ(oxv::json::compact(context.losses[0]),
            R"({"code":"unsupported_color","slide":0,"part":"","element":"el","action":"omitted","detail":"Solid color or its color transform cannot be represented"})");
}

// Problems with a picture fall into two groups: a format, effect or link that can't be carried
// over gives a loss and a partial result, while a broken relationship or an oversized part fails
// the conversion.
TEST(PptdConvertImage, PicturesAreCopiedOnceAndLinksNeverFetched) {
  // Declared before the context so that it is destroyed after it; the output root set below points
  // into this directory.
  oxv::testing::TempHome home;
  pc::ConversionContext context = elements_context();
  // The upper-case extension checks that lookup by extension ignores case. The last part holds 11
  // MiB, over the size limit, yet opening the package succeeds: the limit takes effect when the
  // part is read.
  auto package = pc::open_package(pptd_convert_test::zip_of(
      {{"ppt/media/image1.JPG", "jpeg-bytes"}, {"ppt/media/image2.emf", "emf"}, {"ppt/media/big.png", std::string(11 * 1024 * 1024, 'x')}}));
  ASSERT_TRUE(package);
  context.package = std::move(*package);
  context.output_root = home.root();
  pc::Relationships rels;
  // The third field marks a target outside the package. rId3 has it set, so its target is a URL
  // and not a part name.
  rels["rId1"] = {"ppt/media/image1.JPG", "image", false};
  rels["rId2"] = {"ppt/media/image2.emf", "image", false};
  rels["rId3"] = {"https://example.com/a.png", "image", true};
  rels["rId4"] = {"ppt/media/big.png", "image", false};
  // Returns either the compact JSON or the error text, so both kinds of outcome can be checked as
  // plain strings.
  const auto image = [&](const std::string& inner) -> std::string {
    auto got = pc::convert_image(context, xml_node("<p:blipFill>" + inner + "</p:blipFill>"), rels, "pic");
    return got ? oxv::json::compact(*got) : got.error();
  };
  // Crop and opacity are given in 1/100000: 10000 becomes 0.1, 5000 becomes 0.05 and alpha 50000
  // becomes 0.5. Sides of srcRect that aren't given stay out of the crop object. The grayscale
  // effect is recorded as a loss, while extLst passes without one.
  const std::string first = image(
      "<a:blip r:embed=\"rId1\"><a:alphaModFix amt=\"50000\"/><a:grayscl/><a:extLst/></a:blip>"
      "<a:srcRect l=\"10000\" b=\"5000\"/><a:stretch/>");
  EXPECT_EQ(first, R"({"src":"media/image-1.jpg","fit":{"mode":"fill"},"crop":{"left":0.1,"bottom":0.05},"opacity":0.5})");
  // The second use of the same part reuses media/image-1.jpg instead of writing image-2. The tile
  // mode can't be kept and falls back to "cover" with a loss.
  EXPECT_EQ(image("<a:blip r:embed=\"rId1\"/><a:tile/>"), R"({"src":"media/image-1.jpg","fit":{"mode":"cover"}})");
  // An image that can't be used still gives an object with its fit, but without "src", so code
  // that reads the result can't count on that key.
  EXPECT_EQ(image("<a:blip r:embed=\"rId2\"/>"), R"({"fit":{"mode":"cover"}})");
  EXPECT_EQ(image("<a:blip r:link=\"rId3\"/>"), R"({"fit":{"mode":"cover"}})");
  // With no blip at all the object is empty, without even a fit.
  EXPECT_EQ(image("<a:stretch/>"), "{}");
  // An unknown relationship id is an error, not a loss. The next line shows that a blip with
  // neither embed nor link takes the same path, with an empty id at the end of the message.
  EXPECT_EQ(image("<a:blip r:embed=\"rId9\"/>"), "Missing image relationship rId9");
  EXPECT_EQ(image("<a:blip/>"), "Missing image relationship ");
  EXPECT_EQ(image("<a:blip r:embed=\"rId4\"/>"), "Package part exceeds size limit: ppt/media/big.png");
  // Five entries for eight calls: the three calls that ended in an error added none, and the first
  // two calls gave one each.
  EXPECT_EQ(pptd_convert_test::loss_codes(context),
            (std::vector<std::string>{"image_effect", "image_tile", "unsupported_image_format", "external_image",
                                      "missing_image_blip"}));
  // Index 2 is the emf entry, after the effect and the tile.
  EXPECT_EQ(context.losses[2]["detail"], "Unsupported image extension emf; no rasterization attempted");
  EXPECT_EQ(context.media.size(), 1u);
  // An archive with no entries still has its end record, so the zip bytes aren't empty.
  EXPECT_EQ(pptd_convert_test::zip_of({}).empty(), false);
}

// Converts paragraphs as the text of an object placeholder without a master, so no outside list
// style plays a part. The name "box" is the element id that appears in the loss lines.
Json elements_text(pc::ConversionContext& context, const std::string& paragraphs, const std::string& body_pr = "<a:bodyPr/>",
                   const pc::Relationships& rels = {}) {
  return pc::convert_text_body(context, xml_node("<p:txBody>" + body_pr + paragraphs + "</p:txBody>"), {}, nullptr,
                               "obj", rels, "box");
}

// The markup is compared whole, because details such as an empty style attribute, the nesting of
// tags and the order of style properties are part of the output.
TEST(PptdConvertText, MarkupStringsAreExact) {
  pc::ConversionContext plain;  // a theme naming no fonts
  plain.theme.colors["accent1"] = "#4472C4";
  // Font sizes are in hundredths of a point: 2400 becomes 24.0. The size and colour appear twice,
  // once as keys of the content and once in the span. With no font in the theme there is no
  // fontFamily key.
  Json hi = elements_text(plain, "<a:p><a:r><a:rPr sz=\"2400\"><a:solidFill><a:schemeClr val=\"accent1\"/></a:solidFill>"
                                 "</a:rPr><a:t>Hi</a:t></a:r></a:p>");
  EXPECT_EQ(oxv::json::compact(hi),
            R"({"fontSize":24.0,"color":"$accent1","text":"<p style=\"text-align:left;\"><span style=\"font-size:24.0px;color:$accent1;\">Hi</span></p>","align":["left","top"]})");
  // The same run under a theme with a minor font: the name now appears both as the leading
  // fontFamily key and at the end of the span style.
  pc::ConversionContext calibri = elements_context("Calibri");
  Json hi2 = elements_text(calibri, "<a:p><a:r><a:rPr sz=\"2400\"><a:solidFill><a:schemeClr val=\"accent1\"/></a:solidFill>"
                                    "</a:rPr><a:t>Hi</a:t></a:r></a:p>");
  EXPECT_EQ(hi2["text"], "<p style=\"text-align:left;\"><span style=\"font-size:24.0px;color:$accent1;font-family:Calibri;\">Hi</span></p>");
  EXPECT_EQ(elements_keys(hi2), "fontFamily,fontSize,color,text,align");

  struct Case {
    std::string paragraphs, expected;
  };
  // What the cases fix: strong sits inside em, and u inside s inside sup. Neighbouring bullets
  // become separate lists. A break splits the paragraph in two, both with the full paragraph
  // style, where spcPts 1200 gives 12px and spcPct 90000 gives 0.9. A typeface containing a quote
  // is left out of the style, which it would otherwise break out of. Text is escaped, including
  // both kinds of quote, and a field keeps its stored text.
  const std::vector<Case> cases = {
      {"<a:p><a:r><a:rPr b=\"1\" i=\"1\"/><a:t>x</a:t></a:r></a:p>",
       "<p style=\"text-align:left;\"><span style=\"\"><em><strong>x</strong></em></span></p>"},
      {"<a:p><a:pPr><a:buChar char=\"•\"/></a:pPr><a:r><a:t>a</a:t></a:r></a:p><a:p><a:pPr><a:buChar char=\"•\"/></a:pPr>"
       "<a:r><a:t>b</a:t></a:r></a:p>",
       "<ul><li style=\"text-align:left;\"><span style=\"\">a</span></li></ul><ul><li style=\"text-align:left;\"><span "
       "style=\"\">b</span></li></ul>"},
      {"<a:p><a:pPr algn=\"ctr\"><a:lnSpc><a:spcPct val=\"90000\"/></a:lnSpc><a:spcBef><a:spcPts val=\"1200\"/></a:spcBef>"
       "</a:pPr><a:r><a:t>one</a:t></a:r><a:br/><a:r><a:t>two</a:t></a:r></a:p>",
       "<p style=\"text-align:center;margin-top:12px;line-height:0.9;\"><span style=\"\">one</span></p><p "
       "style=\"text-align:center;margin-top:12px;line-height:0.9;\"><span style=\"\">two</span></p>"},
      {"<a:p><a:r><a:rPr><a:latin typeface=\"Arial\"/></a:rPr><a:t>a</a:t></a:r><a:r><a:rPr><a:latin typeface=\"Times\"/>"
       "</a:rPr><a:t>b</a:t></a:r><a:r><a:rPr><a:latin typeface=\"Bad&quot;Font\"/></a:rPr><a:t>c</a:t></a:r></a:p>",
       "<p style=\"text-align:left;\"><span style=\"font-family:Arial;\">a</span><span style=\"font-family:Times;\">b</span>"
       "<span style=\"\">c</span></p>"},
      {"<a:p><a:r><a:t>a &lt; b &amp; c \"'</a:t></a:r></a:p>",
       "<p style=\"text-align:left;\"><span style=\"\">a &lt; b &amp; c &quot;&#39;</span></p>"},
      {"<a:p><a:r><a:rPr u=\"sng\" strike=\"sngStrike\" baseline=\"30000\"/><a:t>d</a:t></a:r></a:p>",
       "<p style=\"text-align:left;\"><span style=\"\"><sup><s><u>d</u></s></sup></span></p>"},
      {"<a:p><a:fld id=\"{1}\" type=\"slidenum\"><a:t>3</a:t></a:fld></a:p>",
       "<p style=\"text-align:left;\"><span style=\"\">3</span></p>"},
  };
  for (const Case& c : cases) {
    pc::ConversionContext context = elements_context();
    EXPECT_EQ(elements_text(context, c.paragraphs)["text"], c.expected) << c.paragraphs;
  }
}

TEST(PptdConvertText, ContentKeysAndLossEntries) {
  pc::ConversionContext context = elements_context();
  // The key order depends on where the properties come from: with a paragraph-level defRPr, color
  // comes before fontSize, while the runs tested above give fontSize first. Bold and italic add no
  // key here.
  Json order = elements_text(context, "<a:p><a:pPr><a:defRPr><a:latin typeface=\"Arial\"/></a:defRPr></a:pPr><a:r>"
                                      "<a:rPr b=\"1\" i=\"0\" sz=\"1000\"><a:solidFill><a:srgbClr val=\"010203\"/></a:solidFill>"
                                      "</a:rPr><a:t>x</a:t></a:r></a:p>");
  EXPECT_EQ(elements_keys(order), "fontFamily,color,fontSize,text,align");
  pc::ConversionContext spacing = elements_context();
  // Letter spacing exists only for the whole content. The first run has 100, which is 1.0 point,
  // and the second has none, so the first run's value is applied to both and the mismatch is
  // recorded.
  Json spaced = elements_text(spacing, "<a:p><a:r><a:rPr spc=\"100\"/><a:t>a</a:t></a:r><a:r><a:t>b</a:t></a:r></a:p>");
  EXPECT_EQ(spaced["letterSpacing"], 1.0);
  EXPECT_EQ(loss_lines(spacing), (std::vector<std::string>{"mixed_letter_spacing|0|box|approximated|PPTD span has no "
                                                           "letter-spacing property; first run spacing used at content level"}));
  pc::ConversionContext empty = elements_context();
  // A body without paragraphs gives an empty text string but still keeps its layout keys. The
  // rotated direction becomes "horizontal" and the autofit scale of 90000 is not applied; both are
  // recorded, in that order.
  Json none = elements_text(empty, "", "<a:bodyPr anchor=\"b\" wrap=\"none\" vert=\"vert270\"><a:normAutofit fontScale=\"90000\"/></a:bodyPr>");
  EXPECT_EQ(oxv::json::compact(none), R"({"text":"","wrap":false,"textDirection":"horizontal","align":["left","bottom"]})");
  EXPECT_EQ(loss_lines(empty), (std::vector<std::string>{"text_direction|0|box|approximated|vert270",
                                                          "text_autofit|0|box|omitted|OOXML autofit scaling is not applied"}));
  // Three link outcomes: a link to another slide is dropped as unsupported, a mailto link is kept,
  // and a click without an id counts as a missing relationship. The text of the run is converted
  // in each case.
  pc::Relationships rels;
  rels["rIdS"] = {"ppt/slides/slide2.xml", "slide", false};
  rels["rIdM"] = {"mailto:a@b.c?x=1&y=2", "hyperlink", true};
  pc::ConversionContext links = elements_context();
  Json linked = elements_text(links,
                              "<a:p><a:r><a:rPr><a:hlinkClick r:id=\"rIdS\"/></a:rPr><a:t>s</a:t></a:r><a:r><a:rPr>"
                              "<a:hlinkClick r:id=\"rIdM\"/></a:rPr><a:t>m</a:t></a:r><a:r><a:rPr><a:hlinkClick/></a:rPr>"
                              "<a:t>n</a:t></a:r><a:br/><a:r><a:rPr><a:highlight/></a:rPr><a:t>h</a:t></a:r></a:p>",
                              "<a:bodyPr/>", rels);
  // The ampersand of the target must be escaped inside the href attribute. Only this fragment is
  // searched for, since the other runs matter here for their losses.
  EXPECT_NE(linked["text"].get<std::string>().find("<a href=\"mailto:a@b.c?x=1&amp;y=2\">m</a>"), std::string::npos);
  // Entries follow the order of the runs. The mailto link sits second and leaves no entry, so the
  // two hyperlink lines come from the first and third run.
  EXPECT_EQ(loss_lines(links),
            (std::vector<std::string>{"unsupported_hyperlink|0|box|omitted|Only HTTP(S)/mailto hyperlinks are retained",
                                      "unsupported_hyperlink|0|box|omitted|Hyperlink relationship is missing",
                                      "text_soft_break|0|box|flattened|Soft line break represented by a paragraph/list-item break",
                                      "text_decoration|0|box|omitted|Run highlight is not retained"}));
  pc::ConversionContext inherited = elements_context();
  // The bullet is defined only in the master's bodyStyle. Type "body" leads the converter to it,
  // so slide paragraphs that say nothing about bullets still come out as list items.
  const pc::XmlNode master = xml_node("<p:sldMaster><p:txStyles><p:bodyStyle><a:lvl1pPr marL=\"342900\" indent=\"-342900\">"
                                      "<a:buChar char=\"•\"/></a:lvl1pPr></p:bodyStyle></p:txStyles></p:sldMaster>");
  Json body = pc::convert_text_body(inherited, xml_node("<p:txBody><a:bodyPr/><a:p><a:r><a:t>1</a:t></a:r></a:p><a:p><a:r>"
                                                        "<a:t>2</a:t></a:r></a:p></p:txBody>"),
                                    {}, &master, "body", {}, "ph");
  EXPECT_TRUE(body["text"].get<std::string>().starts_with("<ul><li"));
  // The inherited level sets a margin and an indent, neither of which is kept, and there are two
  // paragraphs, which makes four entries. Inherited settings are reported anew for the paragraphs
  // that use them.
  EXPECT_EQ(pptd_convert_test::loss_codes(inherited),
            (std::vector<std::string>{"paragraph_layout", "paragraph_layout", "paragraph_layout", "paragraph_layout"}));
}

// An error is reported but not fatal, and the empty vector returned then stops the callers that
// check the size. The suffix is added to the element id; "-layout" marks shapes that come from a
// layout.
std::vector<Json> elements_shape(pc::ConversionContext& context, const std::string& xml, const std::string& suffix = "") {
  auto got = pc::convert_shape(context, xml_node(xml), {}, nullptr, nullptr, {}, suffix);
  EXPECT_TRUE(got) << (got ? "" : got.error());
  return got ? *got : std::vector<Json>{};
}

// One shape may give zero, one or two elements. Text alone gives one element under the shape's own
// id; a fill or an outline adds a separate shape element in front of the text.
TEST(PptdConvertShape, ElementsIdsGeometryAndBindings) {
  pc::ConversionContext context = elements_context();
  context.current_slide = 1;
  context.current_part = "ppt/slides/slide1.xml";
  const std::string run = "<a:p><a:r><a:t>Hello</a:t></a:r></a:p>";
  auto text_only = elements_shape(context, pptd_convert_test::text_box("Title 1", 2, run));
  ASSERT_EQ(text_only.size(), 1u);
  EXPECT_EQ(text_only[0]["elementId"], "Title 1");
  // The bounds are those of the text area inside the default insets, 7.2 points left and right and
  // 3.6 above and below. Adding them back gives a box at 72,72 of 200 by 100: 185.6+14.4 and
  // 92.8+7.2.
  elements_expect_bounds(text_only[0]["bounds"], {79.2, 75.6, 185.6, 92.8});
  ASSERT_EQ(context.text_bindings.size(), 1u);
  // A binding ties the converted element to its source shape. The page name is formed from
  // current_slide, which is why slide and part are set at the top of this test.
  EXPECT_EQ(oxv::json::compact(context.text_bindings[0].to_json()),
            R"({"page":"pages/page-1.page","source_part":"ppt/slides/slide1.xml","shape_id":"2","element_id":"Title 1","source_text":"Hello"})");
  // The name is already taken in this context, so the id gets "-2". The text element's id is built
  // from that final id and so stays distinct as well.
  auto filled = elements_shape(context, pptd_convert_test::text_box("Title 1", 3, run, "<a:solidFill><a:srgbClr val=\"123456\"/></a:solidFill>"));
  ASSERT_EQ(filled.size(), 2u);
  EXPECT_EQ(filled[0]["elementId"], "Title 1-2");
  EXPECT_EQ(elements_keys(filled[0]), "elementId,elementType,bounds,shapeName,fill");
  EXPECT_EQ(filled[1]["elementId"], "element-Title 1-2-text");
  auto layout = elements_shape(context, pptd_convert_test::text_box("L", 4, run), "-layout");
  EXPECT_EQ(layout[0]["elementId"], "L-layout");
  EXPECT_EQ(context.text_bindings.size(), 2u);  // the layout box records none

  // Used ids belong to the context, so in a new one the same name comes out without a suffix. Here
  // an outline, not a fill, is what calls for the separate shape element.
  pc::ConversionContext fresh = elements_context();
  auto titled = elements_shape(fresh, pptd_convert_test::text_box("Title 1", 2, run, "<a:ln><a:solidFill><a:srgbClr val=\"000000\"/></a:solidFill></a:ln>"));
  ASSERT_EQ(titled.size(), 2u);
  EXPECT_EQ(titled[0]["elementId"], "Title 1");
  EXPECT_EQ(titled[1]["elementId"], "element-Title 1-text");

  pc::ConversionContext lines = elements_context();
  // A horizontal connector has no height, so it gets 0.001 in place of zero, with a loss. The
  // offset 12701 rounds to 1.0 and the width is 2540000/12700=200. The bent connector becomes a
  // straight one, lgDash becomes "dash" and the arrowhead is dropped, which accounts for the other
  // three codes.
  auto line = elements_shape(lines, "<p:cxnSp><p:nvCxnSpPr><p:cNvPr id=\"5\" name=\"C\"/></p:nvCxnSpPr><p:spPr><a:xfrm>"
                                    "<a:off x=\"12701\" y=\"0\"/><a:ext cx=\"2540000\" cy=\"0\"/></a:xfrm><a:prstGeom "
                                    "prst=\"bentConnector3\"/><a:ln w=\"25400\"><a:solidFill><a:srgbClr val=\"FF0000\"/>"
                                    "</a:solidFill><a:prstDash val=\"lgDash\"/><a:tailEnd type=\"triangle\"/></a:ln></p:spPr></p:cxnSp>");
  ASSERT_EQ(line.size(), 1u);
  EXPECT_EQ(oxv::json::compact(line[0]),
            R"({"elementId":"C","elementType":"shape","bounds":[1.0,0.0,200.0,0.001],"shapeName":"straightConnector1","border":{"style":"dash","width":2.0,"color":"$accent2"}})");
  EXPECT_EQ(pptd_convert_test::loss_codes(lines),
            (std::vector<std::string>{"zero_extent_line", "border_dash", "shape_arrowheads", "connector_semantics"}));

  pc::ConversionContext rich = elements_context();
  // Units differ by field: rot 5400000 is 90 degrees, shadow lengths of 12700 are 1.0 point and
  // direction 0 puts the offset on x alone, while an adjustment keeps its raw value of 16667. An
  // adjustment given as a formula is skipped and recorded, as are the glow, the 3D settings and
  // the style reference. With no text there is a single element.
  auto round = elements_shape(rich, "<p:sp><p:nvSpPr><p:cNvPr id=\"6\" name=\"R\"/></p:nvSpPr><p:spPr><a:xfrm rot=\"5400000\" "
                                    "flipH=\"1\"><a:off x=\"0\" y=\"0\"/><a:ext cx=\"1270000\" cy=\"1270000\"/></a:xfrm>"
                                    "<a:prstGeom prst=\"roundRect\"><a:avLst><a:gd name=\"adj\" fmla=\"val 16667\"/><a:gd "
                                    "name=\"b\" fmla=\"*/ w 1 2\"/></a:avLst></a:prstGeom><a:effectLst><a:outerShdw blurRad=\"12700\" "
                                    "dist=\"12700\" dir=\"0\"><a:srgbClr val=\"000000\"/></a:outerShdw><a:glow/></a:effectLst>"
                                    "<a:sp3d/></p:spPr><p:style/></p:sp>");
  ASSERT_EQ(round.size(), 1u);
  EXPECT_EQ(oxv::json::compact(round[0]),
            R"({"elementId":"R","elementType":"shape","bounds":[0.0,0.0,100.0,100.0],"shapeName":"roundRect","adjustments":[16667.0],"shadow":{"blur":1.0,"color":"$dk1","offset":[1.0,0.0]},"rotation":90.0,"flip":[true,false]})");
  EXPECT_EQ(pptd_convert_test::loss_codes(rich),
            (std::vector<std::string>{"shape_adjustment_formula", "unsupported_effect", "unsupported_3d_effect", "shape_style_reference"}));

  pc::ConversionContext custom = elements_context();
  // A path with numeric points is written as M, L and Z commands joined by two spaces. The viewBox
  // comes from the path's own w and h, 100 by 50, and is independent of the shape's size on the
  // page, 1 by 1 point.
  auto path = elements_shape(custom, "<p:sp><p:nvSpPr><p:cNvPr id=\"7\" name=\"P\"/></p:nvSpPr><p:spPr><a:xfrm><a:off x=\"0\" "
                                     "y=\"0\"/><a:ext cx=\"12700\" cy=\"12700\"/></a:xfrm><a:custGeom><a:gdLst><a:gd name=\"g\" "
                                     "fmla=\"val 1\"/></a:gdLst><a:pathLst><a:path w=\"100\" h=\"50\"><a:moveTo><a:pt x=\"0\" "
                                     "y=\"0\"/></a:moveTo><a:lnTo><a:pt x=\"100\" y=\"0\"/></a:lnTo><a:close/></a:path></a:pathLst>"
                                     "</a:custGeom></p:spPr></p:sp>");
  EXPECT_EQ(path[0]["path"], "M0,0  L100,0  Z");
  EXPECT_EQ(oxv::json::compact(path[0]["viewBox"]), "[100.0,50.0]");
  // The point x="g" is a guide name, not a number, so the path can't be written. The shape is
  // dropped, and the preset rectangle beside the custom geometry isn't used in its place.
  auto guide = elements_shape(custom, "<p:sp><p:nvSpPr><p:cNvPr id=\"8\" name=\"G\"/></p:nvSpPr><p:spPr><a:xfrm><a:off x=\"0\" "
                                      "y=\"0\"/><a:ext cx=\"12700\" cy=\"12700\"/></a:xfrm><a:custGeom><a:pathLst><a:path w=\"1\" "
                                      "h=\"1\"><a:moveTo><a:pt x=\"g\" y=\"0\"/></a:moveTo></a:path></a:pathLst></a:custGeom>"
                                      "<a:prstGeom prst=\"rect\"/></p:spPr></p:sp>");
  EXPECT_TRUE(guide.empty());
  EXPECT_EQ(pptd_convert_test::loss_codes(custom),
            (std::vector<std::string>{"custom_geometry_guides", "unsupported_shape_geometry"}));

  pc::ConversionContext ids = elements_context();
  const pc::XmlNode unnamed = xml_node("<p:sp/>");
  const pc::XmlNode named = xml_node("<p:sp><p:nvSpPr><p:cNvPr id=\"1\" name=\"A\"/></p:nvSpPr></p:sp>");
  // Asking for an id reserves it: the same node asked twice gives "A" and then "A-2". A node
  // without a name uses "element" as its base and is numbered in the same way.
  EXPECT_EQ(pc::element_id(ids, named, ""), "A");
  EXPECT_EQ(pc::element_id(ids, named, ""), "A-2");
  EXPECT_EQ(pc::element_id(ids, unnamed, ""), "element");
  EXPECT_EQ(pc::element_id(ids, unnamed, ""), "element-2");
  // An exact comparison on purpose: 12701/12700 is slightly above 1, and the conversion rounds the
  // excess away.
  EXPECT_EQ(pc::emu_to_points(12701), 1.0);
}

// A placeholder without its own xfrm takes its position from the matching layout shape. If there
// is no match the shape is dropped with a loss, as it can't be placed.
TEST(PptdConvertShape, PlaceholdersInheritGeometry) {
  pc::ConversionContext context = elements_context();
  const pc::XmlNode layout = xml_node(
      "<p:sldLayout><p:cSld><p:spTree><p:sp><p:nvSpPr><p:cNvPr id=\"2\" name=\"LT\"/><p:nvPr><p:ph type=\"title\"/></p:nvPr>"
      "</p:nvSpPr><p:spPr><a:xfrm><a:off x=\"127000\" y=\"254000\"/><a:ext cx=\"1270000\" cy=\"635000\"/></a:xfrm></p:spPr>"
      "</p:sp></p:spTree></p:cSld></p:sldLayout>");
  // Errors turn into an empty vector here, the same as a dropped shape. The loss list at the end
  // of the test is what tells why the two empty results came out empty.
  const auto convert = [&](const std::string& xml) {
    auto got = pc::convert_shape(context, xml_node(xml), {}, &layout, nullptr, {}, "");
    return got ? *got : std::vector<Json>{};
  };
  // The idx of 4 exists nowhere in the layout, so the match is made by type.
  auto inherited = convert("<p:sp><p:nvSpPr><p:cNvPr id=\"3\" name=\"T\"/><p:nvPr><p:ph type=\"title\" idx=\"4\"/></p:nvPr>"
                           "</p:nvSpPr><p:spPr/><p:txBody><a:bodyPr lIns=\"-5\"/><a:p><a:r><a:t>T</a:t></a:r></a:p></p:txBody></p:sp>");
  ASSERT_EQ(inherited.size(), 1u);
  // The layout box is 10,20 of 100 by 50 points. The tiny negative left inset leaves x at 10, and
  // the other insets keep their defaults: y is 20+3.6, the width 100-7.2 and the height 50-7.2.
  EXPECT_EQ(oxv::json::compact(inherited[0]["bounds"]), "[10.0,23.6,92.8,42.8]");
  // A placeholder with no text and no shape properties has nothing to show, so it vanishes without
  // a loss entry.
  auto empty = convert("<p:sp><p:nvSpPr><p:cNvPr id=\"4\" name=\"E\"/><p:nvPr><p:ph type=\"title\"/></p:nvPr></p:nvSpPr></p:sp>");
  EXPECT_TRUE(empty.empty());
  auto orphan = convert("<p:sp><p:nvSpPr><p:cNvPr id=\"5\" name=\"O\"/><p:nvPr><p:ph type=\"body\" idx=\"9\"/></p:nvPr>"
                        "</p:nvSpPr><p:txBody><a:p><a:r><a:t>x</a:t></a:r></a:p></p:txBody></p:sp>");
  EXPECT_TRUE(orphan.empty());
  // The title's own empty shape properties name no geometry: only its text is kept.
  EXPECT_EQ(loss_lines(context),
            (std::vector<std::string>{"unsupported_shape_geometry|0|T|dropped|Shape has no supported preset or numeric custom geometry",
                                      "missing_geometry|0|O|dropped|Element geometry cannot be resolved from slide/layout/master"}));
}

// A group with one rectangle inside. The group's xfrm goes in as given, so a case may leave out
// the child offset and extent, and the child's size defaults to 100 by 100 points.
std::string elements_group(const std::string& xfrm, const std::string& child_off, const std::string& child_ext = "cx=\"1270000\" cy=\"1270000\"") {
  return "<p:grpSp><p:nvGrpSpPr><p:cNvPr id=\"10\" name=\"Group 1\"/></p:nvGrpSpPr><p:grpSpPr>" + xfrm +
         "</p:grpSpPr><p:sp><p:nvSpPr><p:cNvPr id=\"11\" name=\"Child\"/></p:nvSpPr><p:spPr><a:xfrm>" + child_off +
         "<a:ext " + child_ext + "/></a:xfrm><a:prstGeom prst=\"rect\"/></p:spPr></p:sp></p:grpSp>";
}

// On failure this returns a null value and not an empty array, and writes the message to error if
// one was passed. On success error is left untouched, so a caller that reuses the string must
// clear it first.
Json elements_tree(pc::ConversionContext& context, const std::string& children, std::string* error = nullptr) {
  auto got = pc::convert_shape_tree(context, xml_node("<p:spTree>" + children + "</p:spTree>"), {}, nullptr, nullptr, {}, "", false);
  if (!got) {
    if (error) *error = got.error();
    return Json();
  }
  Json out = Json::array();
  for (auto& e : *got) out.push_back(e);
  return out;
}

// Groups aren't kept: their children are moved into page coordinates as offset + (child - child
// offset) * extent / child extent, and each group leaves a group_flattened entry.
TEST(PptdConvertTree, GroupsPlaceChildrenThroughTheirTransform) {
  struct Case {
    std::string group, expected_bounds;
    std::vector<std::string> codes;
  };
  const std::string at0 = "<a:off x=\"0\" y=\"0\"/>";
  const std::string at72 = "<a:off x=\"914400\" y=\"914400\"/>";
  // In the third case the x scale is 2540000/1270000=2, so x is 72+10*2=92 and the width 200,
  // while y keeps scale 1. Without child offset and extent the group offset is just added. A child
  // extent of zero can't be divided by, so that axis keeps its scale, and the rotation and flip of
  // that group are recorded but not applied. A group without properties leaves its child in place,
  // with a zero size kept as it is.
  const std::vector<Case> cases = {
      {elements_group("<a:xfrm><a:off x=\"914400\" y=\"914400\"/><a:ext cx=\"1270000\" cy=\"1270000\"/></a:xfrm>", at0),
       "[72.0,72.0,100.0,100.0]", {"group_flattened"}},
      {elements_group("<a:xfrm><a:off x=\"914400\" y=\"914400\"/><a:ext cx=\"1270000\" cy=\"1270000\"/><a:chOff x=\"914400\" "
                      "y=\"914400\"/><a:chExt cx=\"1270000\" cy=\"1270000\"/></a:xfrm>", at72),
       "[72.0,72.0,100.0,100.0]", {"group_flattened"}},
      {elements_group("<a:xfrm><a:off x=\"914400\" y=\"0\"/><a:ext cx=\"2540000\" cy=\"1270000\"/><a:chOff x=\"0\" y=\"0\"/>"
                      "<a:chExt cx=\"1270000\" cy=\"1270000\"/></a:xfrm>", "<a:off x=\"127000\" y=\"127000\"/>"),
       "[92.0,10.0,200.0,100.0]", {"group_flattened"}},
      {elements_group("<a:xfrm rot=\"60000\" flipH=\"1\"><a:off x=\"0\" y=\"0\"/><a:ext cx=\"1\" cy=\"1\"/><a:chOff x=\"0\" y=\"0\"/>"
                      "<a:chExt cx=\"0\" cy=\"1\"/></a:xfrm>", at72, "cx=\"1270000\" cy=\"1270000\""),
       "[72.0,72.0,100.0,100.0]", {"group_flattened", "group_transform"}},
      {"<p:grpSp><p:nvGrpSpPr><p:cNvPr id=\"10\" name=\"G\"/></p:nvGrpSpPr><p:sp><p:nvSpPr><p:cNvPr id=\"11\" name=\"C\"/>"
       "</p:nvSpPr><p:spPr><a:xfrm>" + at72 + "<a:ext cx=\"0\" cy=\"0\"/></a:xfrm><a:prstGeom prst=\"rect\"/></p:spPr></p:sp></p:grpSp>",
       "[72.0,72.0,0.0,0.0]", {"group_flattened"}},
  };
  for (const Case& c : cases) {
    pc::ConversionContext context = elements_context();
    Json out = elements_tree(context, c.group);
    ASSERT_EQ(out.size(), 1u) << c.group;
    EXPECT_EQ(oxv::json::compact(out[0]["bounds"]), c.expected_bounds) << c.group;
    EXPECT_EQ(pptd_convert_test::loss_codes(context), c.codes) << c.group;
  }
  pc::ConversionContext nested = elements_context();
  // Offsets of nested groups add up: 10 points from the outer one and 20 from the inner one.
  // Neither xfrm has an extent, which counts as no scaling. Both groups are recorded.
  Json two = elements_tree(nested, "<p:grpSp><p:grpSpPr><a:xfrm><a:off x=\"127000\" y=\"0\"/></a:xfrm></p:grpSpPr>" +
                                       elements_group("<a:xfrm><a:off x=\"254000\" y=\"0\"/></a:xfrm>", at0) + "</p:grpSp>");
  EXPECT_EQ(two[0]["bounds"][0], 30.0);
  EXPECT_EQ(pptd_convert_test::loss_codes(nested), (std::vector<std::string>{"group_flattened", "group_flattened"}));
}

TEST(PptdConvertTree, PicturesFramesAndLimits) {
  pc::ConversionContext context = elements_context();
  // These four objects each give up with a loss, and the walk goes on to the next. The picture's
  // relationship is unknown too, which would be an error, but the missing geometry is found first.
  Json out = elements_tree(context,
                           "<mc:AlternateContent/><p:pic><p:nvPicPr><p:cNvPr id=\"3\" name=\"Pic\"/></p:nvPicPr><p:blipFill>"
                           "<a:blip r:embed=\"x\"/></p:blipFill></p:pic><p:graphicFrame><p:nvGraphicFramePr><p:cNvPr id=\"4\" "
                           "name=\"F\"/></p:nvGraphicFramePr><p:xfrm><a:off x=\"0\" y=\"0\"/><a:ext cx=\"1\" cy=\"1\"/></p:xfrm>"
                           "<a:graphic><a:graphicData><dgm:relIds r:dm=\"rId1\"/></a:graphicData></a:graphic></p:graphicFrame>"
                           "<p:graphicFrame><p:xfrm><a:off x=\"0\" y=\"0\"/><a:ext cx=\"1\" cy=\"1\"/></p:xfrm><a:graphic>"
                           "<a:graphicData><x:other/></a:graphicData></a:graphic></p:graphicFrame>");
  EXPECT_TRUE(out.empty());
  // Dropped objects use up ids as well: AlternateContent has no name and takes "element", so the
  // unnamed frame at the end is "element-2".
  EXPECT_EQ(loss_lines(context),
            (std::vector<std::string>{"unsupported_slide_object|0|element|dropped|AlternateContent",
                                      "missing_geometry|0|Pic|dropped|Image geometry is missing",
                                      "smartart|0|F|dropped|SmartArt/diagram has no PPTD equivalent; page remains with its other elements",
                                      "unsupported_graphic_frame|0|element-2|dropped|Unsupported graphic frame content"}));
  pc::Relationships linked;
  // The chart target is marked external, so it is dropped with a loss and the page is kept.
  linked["rIdC"] = {"https://example.com/chart.xml", "chart", true};
  pc::ConversionContext external = elements_context();
  auto kept = pc::convert_shape_tree(external, xml_node("<p:spTree><p:graphicFrame><p:nvGraphicFramePr><p:cNvPr id=\"4\" name=\"C\"/>"
                                                        "</p:nvGraphicFramePr><p:xfrm><a:off x=\"0\" y=\"0\"/><a:ext cx=\"1\" cy=\"1\"/>"
                                                        "</p:xfrm><a:graphic><a:graphicData><c:chart r:id=\"rIdC\"/></a:graphicData>"
                                                        "</a:graphic></p:graphicFrame></p:spTree>"),
                                     linked, nullptr, nullptr, {}, "", false);
  ASSERT_TRUE(kept);
  EXPECT_TRUE(kept->empty());
  EXPECT_EQ(loss_lines(external), (std::vector<std::string>{"external_chart|0|C|dropped|External chart is not fetched"}));
  std::string error;
  pc::ConversionContext charts = elements_context();
  // In contrast to an external chart, a chart without a relationship id is an error that ends the
  // conversion of the whole tree.
  elements_tree(charts, "<p:graphicFrame><p:xfrm><a:off x=\"0\" y=\"0\"/><a:ext cx=\"1\" cy=\"1\"/></p:xfrm><a:graphic><a:graphicData>"
                        "<c:chart/></a:graphicData></a:graphic></p:graphicFrame>", &error);
  EXPECT_EQ(error, "Chart relationship is missing");
  const std::string shape = "<p:sp><p:spPr><a:xfrm><a:off x=\"0\" y=\"0\"/><a:ext cx=\"1\" cy=\"1\"/></a:xfrm>"
                            "<a:prstGeom prst=\"rect\"/></p:spPr></p:sp>";
  std::string five_hundred;
  // The limit is inclusive: 500 elements pass and one more fails. The second call reuses the
  // context that has already taken 500, so the count is made for each tree and not summed over the
  // context.
  for (int i = 0; i < 500; ++i) five_hundred += shape;
  pc::ConversionContext many = elements_context();
  // The message of the chart case is still in the string, and a successful call wouldn't overwrite
  // it.
  error.clear();
  EXPECT_EQ(elements_tree(many, five_hundred, &error).size(), 500u);
  elements_tree(many, five_hundred + shape, &error);
  EXPECT_EQ(error, "Converted slide exceeds 500 elements");
}

// An empty name leaves out the c:tx element, which is how an unnamed series is made. All series
// get the same idx of 0, so the numbers in generated names can't come from it.
std::string elements_series(const std::string& name, const std::string& cats, const std::string& vals, const std::string& extra = "") {
  return "<c:ser><c:idx val=\"0\"/>" + (name.empty() ? "" : "<c:tx><c:strRef><c:strCache><c:ptCount val=\"1\"/><c:pt idx=\"0\"><c:v>" +
                                                                    name + "</c:v></c:pt></c:strCache></c:strRef></c:tx>") +
         extra + cats + vals + "</c:ser>";
}

// Writes a complete cache, with ptCount equal to the number of values and indexes from 0. The
// values go in unescaped, so they must not contain markup characters.
std::string elements_cache(const std::string& tag, const std::vector<std::string>& values, bool numbers) {
  std::string out = "<c:" + tag + "><c:" + std::string(numbers ? "numRef><c:numCache" : "strRef><c:strCache") + "><c:ptCount val=\"" +
                    std::to_string(values.size()) + "\"/>";
  for (std::size_t i = 0; i < values.size(); ++i) out += "<c:pt idx=\"" + std::to_string(i) + "\"><c:v>" + values[i] + "</c:v></c:pt>";
  return out + "</c:" + std::string(numbers ? "numCache></c:numRef" : "strCache></c:strRef") + "></c:" + tag + ">";
}

// The result has two levels: an error for a malformed chart, and an empty optional for a chart
// that was dropped with a loss. chart_extra is placed beside the plot area, where the legend
// belongs.
oxv::Result<std::optional<Json>> elements_chart(pc::ConversionContext& context, const std::string& plot, const std::string& chart_extra = "") {
  return pc::convert_chart(context, xml_node("<c:chartSpace><c:chart><c:plotArea>" + plot + "</c:plotArea>" + chart_extra +
                                             "</c:chart></c:chartSpace>"),
                           "Chart 1", {0, 0, 100, 50});
}

TEST(PptdConvertChart, SeriesDataAxesAndLosses) {
  const std::string cats = elements_cache("cat", {"Q1", "Q2", "Q3", "Q4"}, false);
  pc::ConversionContext context = elements_context();
  // The blank value in the South series becomes null, and the row stays. An overlap of -20 becomes
  // a barGap of 0.2, while the gap width of 150 comes out as 0.99 with a chart_category_gap entry.
  // The axis has a max but no min, so no min key is written, and the minMax orientation gives
  // reverse false.
  auto column = elements_chart(context,
                               "<c:barChart><c:barDir val=\"col\"/><c:grouping val=\"clustered\"/>" +
                                   elements_series("North", cats, elements_cache("val", {"1", "2", "3", "4"}, true)) +
                                   elements_series("South", cats, elements_cache("val", {"5", " ", "7", "8"}, true)) +
                                   "<c:gapWidth val=\"150\"/><c:overlap val=\"-20\"/></c:barChart><c:catAx><c:axPos val=\"b\"/>"
                                   "</c:catAx><c:valAx><c:axPos val=\"l\"/><c:scaling><c:orientation val=\"minMax\"/><c:max val=\"10\"/>"
                                   "</c:scaling><c:numFmt formatCode=\"0%\"/></c:valAx>",
                               "<c:legend><c:legendPos val=\"b\"/></c:legend>");
  ASSERT_TRUE(column && *column);
  EXPECT_EQ(oxv::json::compact(**column),
            R"({"elementId":"Chart 1","elementType":"chart","bounds":[0.0,0.0,100.0,50.0],"data":{"cols":["category","North","South"],)"
            R"("rows":[["Q1",1.0,5.0],["Q2",2.0,null],["Q3",3.0,7.0],["Q4",4.0,8.0]]},"series":[{"type":"bar","name":"North",)"
            R"("encode":{"x":"category","y":"North"}},{"type":"bar","name":"South","encode":{"x":"category","y":"South"}}],)"
            R"("legend":{"show":true,"position":"bottom"},"xAxis":{"type":"category"},"yAxis":{"type":"value","max":10.0,)"
            R"("reverse":false,"numberFormat":"0%"},"categoryGap":0.99,"barGap":0.2})");
  EXPECT_EQ(pptd_convert_test::loss_codes(context), (std::vector<std::string>{"chart_category_gap", "chart_visual_defaults"}));

  pc::ConversionContext names = elements_context();
  // Series names become column names and must be unique, also against the leading "category"
  // column. An unnamed series is called Series1 after its position, and a clash gets the position
  // as suffix: the third series gives Sales-3 and the fourth category-4.
  auto named = elements_chart(names, "<c:barChart><c:barDir val=\"bar\"/>" +
                                         elements_series("", "", elements_cache("val", {"1"}, true)) +
                                         elements_series("Sales", "", elements_cache("val", {"1"}, true)) +
                                         elements_series("Sales", "", elements_cache("val", {"1"}, true)) +
                                         elements_series("category", "", elements_cache("val", {"1"}, true)) + "</c:barChart>");
  ASSERT_TRUE(named && *named);
  EXPECT_EQ(oxv::json::compact((**named)["data"]["cols"]), R"(["category","Series1","Sales","Sales-3","category-4"])");
  // Direction "bar" means horizontal bars, so the roles of x and y are swapped, both in the series
  // encoding and in the axis types below.
  EXPECT_EQ(oxv::json::compact((**named)["series"][0]["encode"]), R"({"x":"Series1","y":"category"})");
  EXPECT_EQ((**named)["xAxis"]["type"], "value");
  EXPECT_EQ((**named)["yAxis"]["type"], "category");

  pc::ConversionContext pie = elements_context();
  const std::string point = "<c:dPt><c:idx val=\"%\"/><c:spPr><a:solidFill><a:srgbClr val=\"112233\"/></a:solidFill></c:spPr></c:dPt>";
  std::string points;
  // The template is copied before the replacement, so '%' is there again on the next pass. Colours
  // are given for three of the four slices, which is what causes partial_pie_colors.
  for (const char* i : {"0", "1", "2"}) points += std::string(point).replace(point.find('%'), 1, i);
  auto doughnut = elements_chart(pie, "<c:doughnutChart>" + elements_series("S", cats, elements_cache("val", {"1", "2", "3", "4"}, true), points) +
                                          "<c:firstSliceAng val=\"90\"/><c:holeSize val=\"50\"/></c:doughnutChart>");
  ASSERT_TRUE(doughnut && *doughnut);
  // A doughnut is a pie with an inner radius: a hole size of 50 becomes 0.5. It has no axes, so
  // the encoding uses category and value instead of x and y.
  EXPECT_EQ(oxv::json::compact((**doughnut)["series"][0]),
            R"({"type":"pie","name":"S","encode":{"category":"category","value":"S"},"innerRadius":0.5,"startAngle":90.0})");
  EXPECT_FALSE((**doughnut).contains("xAxis"));
  EXPECT_EQ(pptd_convert_test::loss_codes(pie), (std::vector<std::string>{"partial_pie_colors", "chart_visual_defaults"}));

  struct Drop {
    std::string plot, code;
  };
  // Charts that are well formed but can't be converted. The mismatch case has four categories and
  // one value. The distinct-categories case gives categories to the second series alone. In the
  // last case "x" isn't a number and makes the whole cache unusable, unlike the blank value above,
  // which became null.
  const std::vector<Drop> drops = {
      {"<c:barChart>" + elements_series("A", cats, elements_cache("val", {"1", "2", "3", "4"}, true)) + "</c:barChart><c:lineChart/>", "complex_chart"},
      {"<c:radarChart>" + elements_series("A", cats, elements_cache("val", {"1"}, true)) + "</c:radarChart>", "unsupported_chart_type"},
      {"<c:barChart/>", "chart_missing_series"},
      {"<c:barChart>" + elements_series("A", cats, "") + "</c:barChart>", "chart_missing_cache"},
      {"<c:barChart>" + elements_series("A", cats, elements_cache("val", {"1"}, true)) + "</c:barChart>", "chart_data_mismatch"},
      {"<c:scatterChart>" + elements_series("A", "", elements_cache("yVal", {"1"}, true)) + "</c:scatterChart>", "chart_missing_x_cache"},
      {"<c:barChart>" + elements_series("A", "", elements_cache("val", {"1", "2", "3", "4"}, true)) +
           elements_series("B", cats, elements_cache("val", {"1", "2", "3", "4"}, true)) + "</c:barChart>", "chart_distinct_categories"},
      {"<c:barChart>" + elements_series("A", cats, elements_cache("val", {"1", "x", "3", "4"}, true)) + "</c:barChart>", "chart_missing_cache"},
  };
  for (const Drop& d : drops) {
    pc::ConversionContext dropped = elements_context();
    auto got = elements_chart(dropped, d.plot);
    ASSERT_TRUE(got) << got.error();
    EXPECT_FALSE(*got) << d.plot;
    ASSERT_FALSE(dropped.losses.empty());
    // The drop is the last entry, because the converter stops there; losses recorded on the way
    // may come before it.
    EXPECT_EQ(dropped.losses.back()["code"], d.code) << d.plot;
    EXPECT_EQ(dropped.losses.back()["action"], "dropped");
  }
  pc::ConversionContext broken = elements_context();
  // A missing plot area or chart root is an error and not a loss, since there is nothing that
  // could be reported as dropped. The same holds for a series picture whose relationship is
  // unknown.
  auto no_plot = pc::convert_chart(broken, xml_node("<c:chartSpace><c:chart/></c:chartSpace>"), "c", {0, 0, 1, 1});
  EXPECT_EQ(no_plot.error(), "Chart has no plotArea");
  auto no_chart = pc::convert_chart(broken, xml_node("<c:chartSpace/>"), "c", {0, 0, 1, 1});
  EXPECT_EQ(no_chart.error(), "Chart part has no chart root");
  auto picture = elements_chart(broken, "<c:barChart>" + elements_series("A", cats, elements_cache("val", {"1", "2", "3", "4"}, true),
                                                                         "<c:spPr><a:blipFill><a:blip r:embed=\"rId3\"/></a:blipFill></c:spPr>") +
                                            "</c:barChart>");
  EXPECT_EQ(picture.error(), "Missing image relationship rId3");
}

TEST(PptdConvertChart, LabelsAndNumberFormats) {
  pc::ConversionContext context = elements_context();
  const pc::XmlNode labels = xml_node("<c:dLbls><c:numFmt formatCode=\"0.00\"/><c:showPercent val=\"1\"/></c:dLbls>");
  // Percentages make sense only for pies, so on a bar chart the content becomes "value" with a
  // loss. The pie in the next line keeps it. The unsupported number format is recorded in both
  // calls, and before the label content.
  EXPECT_EQ(oxv::json::compact(pc::convert_data_labels(context, labels, "c", "bar")), R"({"show":true,"content":"value"})");
  EXPECT_EQ(oxv::json::compact(pc::convert_data_labels(context, labels, "c", "pie")), R"({"show":true,"content":"percentage"})");
  // The general format means default formatting, so it gives no value and no loss. The check
  // ignores case.
  EXPECT_FALSE(pc::convert_number_format(context, "GENERAL", "c"));
  EXPECT_EQ(pc::convert_number_format(context, "#,##0", "c").value_or(""), "#,##0");
  EXPECT_EQ(loss_lines(context),
            (std::vector<std::string>{"chart_number_format|0|c|omitted|Unsupported OOXML number format 0.00; default formatting used",
                                      "chart_label_content|0|c|approximated|Non-pie label content mapped to value, the supported PPTD label channel",
                                      "chart_number_format|0|c|omitted|Unsupported OOXML number format 0.00; default formatting used"}));
  // The cache is sparse: ptCount says 3 but only index 2 has a point, so the two gaps become null
  // and the value keeps its place. An index at or beyond ptCount, as below, makes the cache
  // unreadable.
  const auto cache = pc::read_chart_cache(xml_node("<c:val><c:numCache><c:ptCount val=\"3\"/><c:pt idx=\"2\"><c:v>5</c:v></c:pt>"
                                                   "</c:numCache></c:val>"), true);
  ASSERT_TRUE(cache);
  EXPECT_EQ(oxv::json::compact(Json(*cache)), "[null,null,5.0]");
  EXPECT_FALSE(pc::read_chart_cache(xml_node("<c:val><c:numCache><c:ptCount val=\"1\"/><c:pt idx=\"1\"><c:v>5</c:v></c:pt>"
                                             "</c:numCache></c:val>"), true));
}

// The attributes are put straight after the tag name, so attrs must begin with a space when it
// isn't empty.
std::string elements_cell(const std::string& attrs = "", const std::string& inner = "<a:txBody><a:bodyPr/><a:p><a:r><a:t>c</a:t></a:r></a:p></a:txBody>") {
  return "<a:tc" + attrs + ">" + inner + "</a:tc>";
}

// Wraps the table in a full graphic frame because the converter takes both: the table for its
// content and the frame for its transform. The style id in tblPr has no counterpart in the output
// and accounts for the table_theme_style entry.
oxv::Result<Json> elements_table(pc::ConversionContext& context, const std::string& grid, const std::string& rows,
                                 const std::string& frame_xfrm = "<p:xfrm/>") {
  const pc::XmlNode frame = xml_node("<p:graphicFrame>" + frame_xfrm + "<a:graphic><a:graphicData><a:tbl><a:tblPr><a:tableStyleId>{X}"
                                     "</a:tableStyleId></a:tblPr><a:tblGrid>" + grid + "</a:tblGrid>" + rows +
                                     "</a:tbl></a:graphicData></a:graphic></p:graphicFrame>");
  return pc::convert_table(context, frame, *frame.find("tbl"), {}, {0, 0, 100, 50}, "Table 1");
}

TEST(PptdConvertTable, GridsMergesAndCells) {
  const std::string two = "<a:gridCol w=\"3\"/><a:gridCol w=\"1\"/>";
  pc::ConversionContext context = elements_context();
  // Track sizes are turned into shares of their sum: columns 3 and 1 become 0.75 and 0.25, rows 1
  // and 3 become 0.25 and 0.75. The frame's rotation isn't applied and is recorded as
  // table_transform.
  auto merged = elements_table(
      context, two,
      "<a:tr h=\"1\">" + elements_cell(" gridSpan=\"2\"") + elements_cell(" hMerge=\"1\"") + "</a:tr><a:tr h=\"3\">" +
          elements_cell("", "<a:txBody><a:bodyPr vert=\"vert\"/><a:p><a:r><a:t>v</a:t></a:r></a:p></a:txBody><a:tcPr marL=\"91440\" "
                            "marR=\"91440\" anchor=\"ctr\"><a:lnL w=\"12700\"><a:solidFill><a:srgbClr val=\"000000\"/></a:solidFill>"
                            "</a:lnL><a:lnR><a:noFill/></a:lnR><a:solidFill><a:srgbClr val=\"00FF00\"/></a:solidFill></a:tcPr>") +
          elements_cell() + "</a:tr>",
      "<p:xfrm rot=\"1\"/>");
  ASSERT_TRUE(merged) << merged.error();
  EXPECT_EQ(oxv::json::compact((*merged)["columnWidths"]), "[0.75,0.25]");
  EXPECT_EQ(oxv::json::compact((*merged)["rowHeights"]), "[0.25,0.75]");
  // Cells covered by a merge aren't written, so the first row has one cell with colSpan 2 although
  // the grid has two columns. A cell's place in the output row is therefore not its column number.
  ASSERT_EQ((*merged)["rows"][0].size(), 1u);
  EXPECT_EQ((*merged)["rows"][0][0]["colSpan"], 2);
  // The left line fills the last of the four border slots. A side with noFill reads null, just
  // like a side that isn't given at all.
  EXPECT_EQ(oxv::json::compact((*merged)["rows"][1][0]),
            R"({"text":"<p style=\"text-align:left;\"><span style=\"\">v</span></p>","align":["left","middle"],)"
            R"("fill":{"type":"solid","color":"#00FF00"},"border":[null,null,null,{"style":"solid","width":1.0,"color":"$dk1"}]})");
  EXPECT_EQ(elements_keys(*merged), "elementId,elementType,bounds,columnWidths,rowHeights,rows");
  EXPECT_EQ(pptd_convert_test::loss_codes(context),
            (std::vector<std::string>{"table_text_layout", "table_cell_insets", "table_theme_style", "table_transform"}));

  struct Case {
    std::string grid, rows, error;
  };
  const std::string row2 = "<a:tr h=\"1\">" + elements_cell() + elements_cell() + "</a:tr>";
  // Merges are checked against the grid: covered cells must be present and carry a continuation
  // flag, a flag needs an anchor, and two anchors can't claim the same cell. In the overlap case
  // the cell at row 1, column 1 already belongs to the anchor above it when the gridSpan of 2
  // reaches it. A fault in the grid fails the whole table and isn't reduced to a loss.
  const std::vector<Case> cases = {
      {two, "<a:tr h=\"1\">" + elements_cell(" rowSpan=\"2\"") + elements_cell() + "</a:tr>", "OOXML table merge exceeds grid"},
      {two, "<a:tr h=\"1\">" + elements_cell(" gridSpan=\"0\"") + elements_cell() + "</a:tr>", "Invalid table gridSpan"},
      {two, "<a:tr h=\"1\">" + elements_cell(" vMerge=\"1\"") + elements_cell() + "</a:tr>", "OOXML merge continuation has no anchor"},
      {two, "<a:tr h=\"1\">" + elements_cell(" gridSpan=\"2\"") + elements_cell() + "</a:tr>", "OOXML merged cell lacks continuation flag"},
      {two, "<a:tr h=\"1\">" + elements_cell() + elements_cell() + elements_cell() + "</a:tr>", "OOXML table row does not match grid width"},
      {two, "<a:tr h=\"1\">" + elements_cell() + elements_cell(" rowSpan=\"2\"") + "</a:tr><a:tr h=\"1\">" +
                elements_cell(" gridSpan=\"2\"") + elements_cell(" vMerge=\"1\"") + "</a:tr>", "OOXML table merge overlaps another anchor"},
      {two, "<a:tr h=\"0\">" + elements_cell() + elements_cell() + "</a:tr>", "Invalid table dimensions"},
      {two, "", "Table has no cells"},
      {"<a:gridCol/>", row2, "Invalid table column width"},
      {two, "<a:tr>" + elements_cell() + elements_cell() + "</a:tr>", "Invalid table row height"},
  };
  for (const Case& c : cases) {
    pc::ConversionContext each = elements_context();
    auto got = elements_table(each, c.grid, c.rows);
    EXPECT_EQ(got ? std::string("ok") : got.error(), c.error) << c.rows.substr(0, 200);
  }
  // 100,000 logical cells are more elements than one parsed part may hold: the tree is built here.
  const auto wide_table = [](int rows) {
    pc::XmlNode tbl;
    tbl.name = "tbl";
    pc::XmlNode grid;
    grid.name = "tblGrid";
    for (int i = 0; i < 1000; ++i) grid.children.push_back({"gridCol", {{"w", "1"}}, "", {}});
    tbl.children.push_back(std::move(grid));
    pc::XmlNode row{"tr", {{"h", "1"}}, "", {}};
    for (int i = 0; i < 1000; ++i) row.children.push_back({"tc", {}, "", {}});
    for (int r = 0; r < rows; ++r) tbl.children.push_back(row);
    return tbl;
  };
  pc::ConversionContext wide = elements_context();
  const pc::XmlNode wide_frame{"graphicFrame", {}, "", {}};
  // The limit is inclusive: 100 rows of 1000 cells are exactly 100000 and pass, while 101 rows
  // make 101000 and fail.
  EXPECT_TRUE(pc::convert_table(wide, wide_frame, wide_table(100), {}, {0, 0, 1, 1}, "t"));
  EXPECT_EQ(pc::convert_table(wide, wide_frame, wide_table(101), {}, {0, 0, 1, 1}, "t").error(), "Table exceeds 100000 logical cells");
  pc::ConversionContext overlap = elements_context();
  // One anchor spans the whole 2 by 2 grid. The cell at the lower right carries only vMerge,
  // without hMerge, and that is enough to mark it as covered.
  const pc::XmlNode frame = xml_node("<p:graphicFrame><a:tbl><a:tblGrid>" + two + "</a:tblGrid><a:tr h=\"1\">" +
                                     elements_cell(" rowSpan=\"2\" gridSpan=\"2\"") + elements_cell(" hMerge=\"1\"") +
                                     "</a:tr><a:tr h=\"1\">" + elements_cell(" vMerge=\"1\"") + elements_cell(" vMerge=\"1\"") +
                                     "</a:tr></a:tbl></p:graphicFrame>");
  EXPECT_TRUE(pc::convert_table(overlap, frame, *frame.find("tbl"), {}, {0, 0, 1, 1}, "t"));
  EXPECT_EQ(pc::span_attribute(xml_node("<a:tc rowSpan=\"x\"/>"), "rowSpan").error(), "Invalid table rowSpan");
  // The sizes add up to 2, which could be divided by, so the error shows that a negative size is
  // rejected by itself and not just a bad total.
  EXPECT_EQ(pc::normalize_track_sizes({1, -1, 2}).error(), "Invalid table dimensions");
}

}  // namespace
