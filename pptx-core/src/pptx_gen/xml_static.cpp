/*
 * Builds the fixed XML parts of a presentation package as text: the content type list, the
 * presentation part, and the relationship parts of the presentation, the notes master and the
 * slides. The presentation part and its relationships come from two functions that share no id
 * table; both derive the rId numbers from the same PresentationSpec, so they must be given the
 * same one and their numbering changed together. Slide relationships are collected one by one in
 * SlideRels, which hands out the ids that the slide's own XML has to use.
 */
#include "pptx_gen/xml_static.h"

#include <fmt/format.h>

#include <set>

#include "common/xml.h"
#include "pptx_gen/core.h"
#include "pptx_gen/emu.h"

namespace pptx_gen {
namespace {

constexpr std::string_view kStaticDeclaration = R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)";
constexpr std::string_view kStaticRelsStart =
    R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)";
constexpr std::string_view kStaticRelBase = "http://schemas.openxmlformats.org/officeDocument/2006/relationships/";

// Targets in the presentation's relationships are relative to the ppt folder:
// "ppt/theme/theme1.xml" becomes "theme/theme1.xml". A name without the prefix passes unchanged.
std::string_view static_without_ppt(std::string_view name) {
  if (name.starts_with("ppt/")) name.remove_prefix(4);
  return name;
}

// Inserts its arguments as they are, so a target that may contain markup characters has to be
// escaped by the caller.
std::string static_rel(std::string_view id, std::string_view kind, std::string_view target) {
  return fmt::format(R"(<Relationship Id="{}" Type="{}{}" Target="{}"/>)", id, kStaticRelBase, kind, target);
}

}  // namespace

// Declares one master, one layout and one theme under the built-in names, plus slides and charts
// numbered from 1. The parts written to the package must use these very names.
std::string content_types(const std::vector<std::string>& image_extensions, uint32_t slide_count,
                          uint32_t chart_count) {
  std::vector<std::string> lines = {
      std::string(kStaticDeclaration),
      R"(<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">)",
      R"(<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>)",
      R"(<Default Extension="xml" ContentType="application/xml"/>)",
  };
  // The xlsx entry is there for the workbooks that charts embed, so a deck without charts leaves
  // it out.
  if (chart_count > 0)
    lines.push_back(
        R"(<Default Extension="xlsx" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"/>)");
  std::set<std::string, std::less<>> seen;
  for (const auto& ext : image_extensions) {
    // An extension may be declared only once in a package; repeats are dropped and the order of
    // first appearance is kept.
    if (!seen.insert(ext).second) continue;
    lines.push_back(fmt::format(R"(<Default Extension="{0}" ContentType="image/{0}"/>)", ext));
  }
  lines.push_back(
      R"(<Override PartName="/ppt/presentation.xml" ContentType="application/vnd.openxmlformats-officedocument.presentationml.presentation.main+xml"/>)");
  lines.push_back(
      R"(<Override PartName="/ppt/slideMasters/slideMaster1.xml" ContentType="application/vnd.openxmlformats-officedocument.presentationml.slideMaster+xml"/>)");
  lines.push_back(
      R"(<Override PartName="/ppt/slideLayouts/slideLayout1.xml" ContentType="application/vnd.openxmlformats-officedocument.presentationml.slideLayout+xml"/>)");
  lines.push_back(
      R"(<Override PartName="/ppt/theme/theme1.xml" ContentType="application/vnd.openxmlformats-officedocument.theme+xml"/>)");
  for (uint32_t n = 1; n <= slide_count; ++n)
    lines.push_back(fmt::format(
        R"(<Override PartName="/ppt/slides/slide{}.xml" ContentType="application/vnd.openxmlformats-officedocument.presentationml.slide+xml"/>)",
        n));
  for (uint32_t n = 1; n <= chart_count; ++n)
    lines.push_back(fmt::format(
        R"(<Override PartName="/ppt/charts/chart{}.xml" ContentType="application/vnd.openxmlformats-officedocument.drawingml.chart+xml"/>)",
        n));
  lines.push_back("</Types>");
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i) out += '\n';
    out += lines[i];
  }
  return out;
}

// The master and theme names are the ones content_types declares. Fields not set here keep their
// defaults.
PresentationSpec PresentationSpec::builtin(uint32_t slide_count) {
  PresentationSpec pres;
  pres.masters = {"ppt/slideMasters/slideMaster1.xml"};
  pres.theme = "ppt/theme/theme1.xml";
  pres.slide_size_type = "screen16x9";
  pres.slide_count = slide_count;
  pres.slide_width = kSlideWidthEmu;
  pres.slide_height = kSlideHeightEmu;
  return pres;
}

// Relationship ids run masters, theme, slides, handout master. With 1 master and 3 slides the
// master is rId1, the theme rId2 (not referenced in this part), the slides rId3 to rId5 and the
// handout master rId6. presentation_rels_with must number them the same way, or PowerPoint would
// open the wrong part or none.
std::string presentation_xml_with(const PresentationSpec& pres) {
  const uint64_t m = pres.masters.size();
  const uint64_t s = pres.slide_count;
  std::string out;
  out += kStaticDeclaration;
  out += '\n';
  out += R"(<p:presentation xmlns:a="http://schemas.openxmlformats.org/drawingml/2006/main" xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships" xmlns:p="http://schemas.openxmlformats.org/presentationml/2006/main" saveSubsetFonts="1">)";
  out += "\n<p:sldMasterIdLst>";
  // Master ids start at 2^31 and slide ids at 256, the lowest values the format allows for each,
  // so the two ranges stay apart.
  for (uint64_t i = 0; i < m; ++i) out += fmt::format(R"(<p:sldMasterId id="{}" r:id="rId{}"/>)", 2147483648ull + i, i + 1);
  out += "</p:sldMasterIdLst>\n";
  // The schema fixes the order of elements: this list stands before the slides although its id is
  // numbered after theirs.
  if (pres.print_parts && pres.print_parts->handout_master)
    out += fmt::format(R"(<p:handoutMasterIdLst><p:handoutMasterId r:id="rId{}"/></p:handoutMasterIdLst>)", m + 2 + s);
  out += "<p:sldIdLst>";
  for (uint64_t i = 0; i < s; ++i) out += fmt::format(R"(<p:sldId id="{}" r:id="rId{}"/>)", 256 + i, m + 2 + i);
  out += "</p:sldIdLst>\n";
  out += fmt::format(R"(<p:sldSz cx="{}" cy="{}"{}/>)", pres.slide_width, pres.slide_height,
                     pres.slide_size_type ? fmt::format(R"( type="{}")", *pres.slide_size_type) : std::string());
  out += '\n';
  // The default is a portrait page of 7.5 by 10 inches, at 914400 units per inch.
  NotesSize notes{6858000, 9144000};
  if (pres.print_parts && pres.print_parts->notes_size) notes = *pres.print_parts->notes_size;
  out += fmt::format(R"(<p:notesSz cx="{}" cy="{}"/>)", notes.cx, notes.cy);
  out += '\n';
  // Inserted unescaped, so it has to be a complete element that uses only the namespace prefixes
  // declared on the root.
  out += pres.default_text_style ? *pres.default_text_style : std::string("<p:defaultTextStyle/>");
  out += "\n</p:presentation>";
  return out;
}

// Counterpart of presentation_xml_with, with the same id arithmetic. Slide targets are generated
// as slide1.xml upwards, so slide parts must be numbered without gaps.
std::string presentation_rels_with(const PresentationSpec& pres) {
  const uint64_t m = pres.masters.size();
  std::string out;
  out += kStaticDeclaration;
  out += '\n';
  out += kStaticRelsStart;
  out += '\n';
  for (uint64_t i = 0; i < m; ++i)
    out += static_rel(fmt::format("rId{}", i + 1), "slideMaster", oxv::xml::escape_markup(static_without_ppt(pres.masters[i]))) +
           "\n";
  out += static_rel(fmt::format("rId{}", m + 1), "theme", oxv::xml::escape_markup(static_without_ppt(pres.theme))) + "\n";
  for (uint64_t i = 0; i < pres.slide_count; ++i)
    out += static_rel(fmt::format("rId{}", m + 2 + i), "slide", fmt::format("slides/slide{}.xml", i + 1)) + "\n";
  if (pres.print_parts && pres.print_parts->handout_master)
    out += static_rel(fmt::format("rId{}", m + 2 + pres.slide_count), "handoutMaster",
                      oxv::xml::escape_markup(static_without_ppt(*pres.print_parts->handout_master))) +
           "\n";
  out += "</Relationships>";
  return out;
}

std::string presentation_rels(uint32_t slide_count) {
  return presentation_rels_with(PresentationSpec::builtin(slide_count));
}

// The theme target is used as given apart from escaping, so it must already be relative to the
// notes master's folder.
std::string notes_master_rels(std::string_view theme_target) {
  return fmt::format("{}\n{}\n{}\n</Relationships>", kStaticDeclaration, kStaticRelsStart,
                     static_rel("rId1", "theme", oxv::xml::escape_markup(theme_target)));
}

SlideRels::SlideRels() : SlideRels(std::string_view("../slideLayouts/slideLayout1.xml")) {}

// The layout takes rId1 in each slide, so next_ has to begin above 1 for ids to stay unique.
SlideRels::SlideRels(std::string_view layout_target) {
  elements_.push_back(static_rel("rId1", "slideLayout", oxv::xml::escape_markup(layout_target)));
}

SlideRels SlideRels::for_layout(std::string_view layout_target) { return SlideRels(layout_target); }

// Charts and images draw from the same counter, so their ids never collide within a slide. The
// returned id must go into the slide XML that refers to the chart.
std::string SlideRels::add_chart(std::string_view chart_file_name) {
  std::string id = fmt::format("rId{}", next_++);
  elements_.push_back(static_rel(id, "chart", fmt::format("../charts/{}", chart_file_name)));
  return id;
}

std::string SlideRels::add_image(std::string_view media_file_name) {
  std::string id = fmt::format("rId{}", next_++);
  elements_.push_back(static_rel(id, "image", fmt::format("../media/{}", media_file_name)));
  return id;
}

// Writes the relationships in the order they were added, layout first. It changes nothing, so more
// can be added and the text built again.
std::string SlideRels::finish() const {
  std::string out;
  out += kStaticDeclaration;
  out += '\n';
  out += kStaticRelsStart;
  out += '\n';
  for (const auto& element : elements_) {
    out += element;
    out += '\n';
  }
  out += "</Relationships>";
  return out;
}

}  // namespace pptx_gen
