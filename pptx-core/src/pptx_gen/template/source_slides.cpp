/*
 * Builds the description of one template slide from the raw parts of its package.
 * describe_source_slide is the main path: it finds the layout, joins the slide's slot texts with
 * "|" into a signature, and passes that signature and the layout's text to page_class, so both
 * must be ready before the class is decided. The small text predicates at the top judge single
 * pieces of that signature. Input that is missing or cannot be read turns into an empty string, an
 * empty optional or the class "content", not an error. Nothing is kept between calls, and the
 * package is only read.
 */
#include "pptx_gen/template/source_slides.h"

#include <fmt/format.h>

#include "common/crypto.h"
#include "common/text.h"
#include "pptx_gen/edit/notes.h"
#include "pptx_gen/opc.h"
#include "pptx_gen/template/drawing_elements.h"
#include "pptx_gen/template/readers.h"
#include "pptx_gen/template/text_slots.h"

namespace pptx_gen::tmpl {
namespace {

// An absent part and an empty one both read as an empty string; a caller that must tell them apart
// asks the package itself, as describe_source_slide does for the layout.
std::string part_text(const PackageParts& package, std::string_view name) {
  auto it = package.find(std::string(name));
  return it == package.end() ? std::string() : oxv::text::to_valid_utf8(it->second);
}

// White space inside the text goes too, not just at its ends, so a heading spaced out as "目 录"
// compares equal to "目录".
std::string squeezed(std::string_view piece) {
  std::string out;
  for (char32_t c : oxv::text::to_chars32(piece))
    if (!oxv::text::is_white_space(c)) oxv::text::append_utf8(out, c);
  return out;
}

bool all_ascii_digits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  return true;
}

// The limit is checked after each digit, so a long run of digits stops early and cannot wrap
// around for the small limits used here. With a limit of 65535, "70000" passes at 7000 and fails
// at 70000. Leading zeros are accepted, so "05" gives 5.
std::optional<uint64_t> ascii_number(std::string_view text, uint64_t max) {
  if (!all_ascii_digits(text)) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    value = value * 10 + static_cast<uint64_t>(c - '0');
    if (value > max) return std::nullopt;
  }
  return value;
}

bool is_agenda_piece(std::string_view piece) {
  const std::string s = squeezed(piece);
  if (oxv::text::equal_ignoring_ascii_case(s, "contents") || oxv::text::equal_ignoring_ascii_case(s, "agenda"))
    return true;
  if (s == "目录") return true;
  // The limit of 12 characters, counted without white space, lets a short heading such as "本章目录"
  // through while a long sentence that happens to end in the same word stays ordinary text.
  return oxv::text::char_count(s) <= 12 && s.ends_with("目录");
}

bool is_section_marker(std::string_view piece) {
  const std::string s = squeezed(piece);
  // Accepts "01" to "99" and three digits with a leading zero, such as "012". A single digit or a
  // year like "2024" has the wrong length, and "00" has the value 0, so these go on to the later
  // tests and match none of them.
  if ((s.size() == 2 || (s.size() == 3 && s[0] == '0')) && all_ascii_digits(s)) {
    auto value = ascii_number(s, 65535);
    if (value && *value >= 1) return true;
  }
  // Three characters is the least that leaves something between the two marks: "第1章" passes and
  // "第章" does not.
  if (s.starts_with("第") && s.ends_with("章") && oxv::text::char_count(s) >= 3) return true;
  std::vector<std::string> words;
  std::string word;
  // This form needs the word boundary, so it splits the original piece and not the squeezed copy,
  // where "Chapter 3" would have become one word.
  for (char32_t c : oxv::text::to_chars32(piece)) {
    if (oxv::text::is_white_space(c)) {
      if (!word.empty()) words.push_back(std::move(word));
      // A moved-from string has an unspecified value; clearing it makes the next word start empty.
      word.clear();
    } else {
      oxv::text::append_utf8(word, c);
    }
  }
  if (!word.empty()) words.push_back(std::move(word));
  if (words.size() == 2 && oxv::text::equal_ignoring_ascii_case(words[0], "chapter")) {
    auto value = ascii_number(words[1], 65535);
    return value && *value >= 1;
  }
  return false;
}

// Needs a non-empty title in 《》 at the start, followed by exactly one of the three report names.
// Text before the opening mark, or more text after the report name, makes it fail.
bool is_report_title_piece(std::string_view piece) {
  const std::string_view t = oxv::text::trim(piece);
  if (!t.starts_with("《")) return false;
  const std::string_view rest = t.substr(std::string_view("《").size());
  const std::size_t close = rest.find("》");
  if (close == std::string_view::npos) return false;
  if (oxv::text::trim(rest.substr(0, close)).empty()) return false;
  const std::string_view remainder = oxv::text::trim(rest.substr(close + std::string_view("》").size()));
  return remainder == "立项报告" || remainder == "开题报告" || remainder == "课题申报报告";
}

// Takes a year from 1900 to 2199 and a month from 1 to 12, with white space ignored: "2024 年 5 月"
// splits into "2024" and "5" and passes, while "2024年13月" fails. The month may also be the letter
// x in either case, the form of a date still to be filled in.
bool is_year_month_piece(std::string_view piece) {
  const std::string s = squeezed(piece);
  const std::size_t at = s.find("年");
  if (at == std::string::npos) return false;
  const std::string_view year = std::string_view(s).substr(0, at);
  std::string_view rest = std::string_view(s).substr(at + std::string_view("年").size());
  if (!rest.ends_with("月")) return false;
  rest.remove_suffix(std::string_view("月").size());
  if (year.size() != 4) return false;
  auto y = ascii_number(year, 9999);
  if (!y || *y < 1900 || *y > 2199) return false;
  if (oxv::text::equal_ignoring_ascii_case(rest, "x")) return true;
  auto m = ascii_number(rest, 255);
  return m && *m >= 1 && *m <= 12;
}

std::string lower_attr(std::string_view text, std::string_view opener, std::string_view attribute) {
  auto tag = tag_text(text, opener);
  if (!tag) return {};
  auto value = extract_attr(*tag, attribute);
  return value ? oxv::text::ascii_lower(*value) : std::string();
}

// Follows the slide's first relationship whose type ends in "/notesSlide" to the notes part.
// Returns nothing when the relationship, the part, the body placeholder or its text is missing.
std::optional<std::string> notes_of(std::string_view slide_part, const PackageParts& package) {
  auto rels_name = rels_part_name(slide_part);
  if (!rels_name) return std::nullopt;
  const std::string rels = part_text(package, *rels_name);
  std::size_t pos = 0;
  std::optional<std::string> notes_part;
  while (!notes_part) {
    // The space after the name keeps the enclosing Relationships element from matching.
    const std::size_t at = rels.find("<Relationship ", pos);
    if (at == std::string::npos) break;
    pos = at + 1;
    const std::size_t end = rels.find("/>", at);
    if (end == std::string::npos) continue;
    const std::string_view piece = std::string_view(rels).substr(at, end - at);
    auto type = extract_attr(piece, "Type");
    auto target = extract_attr(piece, "Target");
    if (!type || !type->ends_with("/notesSlide") || !target) continue;
    // Turns the target into a package name: "../notesSlides/notesSlide1.xml" becomes
    // "ppt/notesSlides/notesSlide1.xml", and a target without "../" is taken as lying beside the
    // slide.
    notes_part = target->starts_with("../") ? "ppt/" + target->substr(3) : "ppt/slides/" + *target;
  }
  if (!notes_part || !package.contains(*notes_part)) return std::nullopt;
  // The notes are the body placeholder's text; the page's header, date, footer and number are not.
  const std::string notes_xml = part_text(package, *notes_part);
  const auto body = edit::notes_body_shape(notes_xml);
  if (!body) return std::nullopt;
  const std::string joined = joined_run_texts(*body);
  // Line by line: a final line feed ends the last line instead of opening an empty one.
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < joined.size()) {
    std::size_t nl = joined.find('\n', start);
    if (nl == std::string::npos) nl = joined.size();
    std::string_view line = std::string_view(joined).substr(start, nl - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    // Blank lines inside the notes are kept: "a\r\n\r\nb\n" gives the lines "a", "" and "b", which
    // are joined again with plain line feeds.
    lines.push_back(line);
    start = nl + 1;
  }
  if (lines.empty()) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) out += '\n';
    out += lines[i];
  }
  return out;
}

// A theme colour keeps its name, written "$" plus the name, as long as the scheme contains that
// name. Otherwise the fragment is resolved to a fixed colour written "#" plus its value, and a
// background that gives no colour at all yields nothing.
std::optional<oxv::Json> background_of(std::string_view slide, const ColorScheme& scheme) {
  const std::size_t at = slide.find("<p:bg");
  if (at == std::string_view::npos) return std::nullopt;
  std::size_t end = slide.find("</p:bg>", at);
  const std::string_view bg = slide.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
  if (bg.find("<a:schemeClr") != std::string_view::npos) {
    const std::size_t s = bg.find("<a:schemeClr");
    const std::size_t gt = bg.find('>', s);
    if (gt == std::string_view::npos) return std::nullopt;
    auto val = extract_attr(bg.substr(s, gt + 1 - s), "val");
    if (!val) return std::nullopt;
    const std::string name(scheme_alias(*val));
    if (scheme.contains(name)) return oxv::Json{{"type", "solid"}, {"color", "$" + name}};
  }
  if (auto color = resolve_fragment_color(bg, scheme)) return oxv::Json{{"type", "solid"}, {"color", "#" + *color}};
  return std::nullopt;
}

}  // namespace

// The package is an unordered map, so the smallest name is searched for to make the choice
// independent of iteration order. Names compare as bytes, which puts "theme10.xml" before
// "theme2.xml". The returned view points into the package and is valid only while that entry lives
// unchanged.
std::string_view first_theme_text(const PackageParts& package) {
  const std::string* best = nullptr;
  std::string_view text;
  for (const auto& [name, bytes] : package)
    if (name.starts_with("ppt/theme/") && name.ends_with(".xml") && (!best || name < *best)) {
      best = &name;
      text = bytes;
    }
  return text;
}

// The tests run from the most specific wording to the layout, and the first match wins: agenda,
// closing, section, cover, then the layout's type and name. Text therefore outranks the layout,
// and a last slide with an agenda heading is still "agenda". The position counts from zero.
std::string page_class(std::string_view signature, std::size_t position, std::size_t slide_count,
                       std::string_view layout_text, bool layout_known) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  while (start <= signature.size()) {
    std::size_t bar = signature.find('|', start);
    if (bar == std::string_view::npos) bar = signature.size();
    const std::string_view piece = oxv::text::trim(signature.substr(start, bar - start));
    if (!piece.empty()) pieces.push_back(piece);
    start = bar + 1;
  }
  const bool first = position == 0;
  const bool last = slide_count > 0 && position + 1 == slide_count;
  for (auto p : pieces)
    if (is_agenda_piece(p)) return "agenda";
  if (last && contains_any(signature, {"感谢", "谢谢", "汇报完毕"})) return "closing";
  // The piece count keeps numbered content pages out: "01|项目背景" is a section, but the same number
  // among four or more pieces is not.
  if (pieces.size() == 2 || pieces.size() == 3)
    for (auto p : pieces)
      if (is_section_marker(p)) return "section";
  // Both a report title and a date are required, each in its own piece, since neither form can
  // match the other's text.
  if (first && pieces.size() >= 2 && pieces.size() <= 4) {
    bool title = false, date = false;
    for (auto p : pieces) {
      title = title || is_report_title_piece(p);
      date = date || is_year_month_piece(p);
    }
    if (title && date) return "cover";
  }
  if (layout_known) {
    // The attributes come back in ASCII lower case, which is why the layout type secHead is
    // compared as "sechead".
    const std::string type = lower_attr(layout_text, "<p:sldLayout", "type");
    const std::string name = lower_attr(layout_text, "<p:cSld", "name");
    const bool cover_like = type == "title" || name.find("cover") != std::string::npos ||
                            name.find("封面") != std::string::npos;
    if (cover_like) {
      // A cover-like layout on a later slide skips the section test as well and ends as "content".
      if (first) return "cover";
    } else if (type == "sechead" || name.find("section") != std::string::npos ||
               name.find("章节") != std::string::npos) {
      return "section";
    }
  }
  return "content";
}

std::vector<oxv::Json> empty_bounds_issues(const std::vector<oxv::Json>& elements) {
  std::vector<oxv::Json> out;
  for (const auto& e : elements) {
    if (!has_empty_bounds(e)) continue;
    oxv::Json issue = oxv::Json::object();
    issue["level"] = "Error";
    issue["code"] = "OutOfRange";
    auto id = e.find("element_id");
    // An element without a string id is still reported, under the id "unknown".
    issue["id"] = id != e.end() && id->is_string() ? *id : oxv::Json("unknown");
    issue["message"] = "Element bounds width and height must be positive";
    out.push_back(std::move(issue));
  }
  return out;
}

ColorScheme package_color_scheme(const PackageParts& package) {
  return theme_color_scheme(oxv::text::to_valid_utf8(first_theme_text(package)));
}

TemplateSourceSlide describe_source_slide_layout(const std::string& part, const PackageParts& package) {
  auto rels = package.find(rels_part_for(part));
  // A slide without a relationships part is handled as one with an empty list, so its layout stays
  // unset.
  if (rels == package.end()) return describe_source_slide_layout(part, std::vector<Rel>{});
  const ValidText text(rels->second);
  return describe_source_slide_layout(part, parse_rels(text.view()));
}

TemplateSourceSlide describe_source_slide_layout(const std::string& part, const std::vector<Rel>& rels) {
  TemplateSourceSlide slide;
  slide.part = part;
  for (const auto& rel : rels) {
    if (rel.kind() != "slideLayout") continue;
    slide.layout_part = resolve_target(part, rel.target);
    // The first layout relationship wins; later ones are ignored.
    break;
  }
  return slide;
}

TemplateSourceSlide describe_source_slide(const std::string& part, std::size_t position, std::size_t slide_count,
                                          const PackageParts& package) {
  return describe_source_slide(part, position, slide_count, package, package_color_scheme(package));
}

TemplateSourceSlide describe_source_slide(const std::string& part, std::size_t position, std::size_t slide_count,
                                          const PackageParts& package, const ColorScheme& scheme) {
  TemplateSourceSlide slide = describe_source_slide_layout(part, package);
  const auto bytes_it = package.find(part);
  const std::string text = part_text(package, part);

  // The slots' texts only: their full descriptions (runs, fonts, frames) are the probe's to build.
  std::string signature;
  // If the slide's XML cannot be tokenized, the signature stays empty and the class then depends
  // on the layout alone.
  if (auto slots = collect_text_slots(text)) {
    for (std::size_t i = 0; i < slots->size(); ++i) {
      if (i) signature += '|';
      signature += (*slots)[i].text;
    }
  }
  slide.content_signature = std::move(signature);
  if (has_smart_art(text)) slide.invalid_fields = {"diagram"};
  // The digest covers the stored bytes, not the repaired text, so it also changes when only
  // invalid UTF-8 differs. An absent part gets the digest of empty input.
  slide.xml_sha256 = oxv::crypto::sha256_hex(bytes_it == package.end() ? std::string_view{} : bytes_it->second);

  std::string layout_text;
  bool layout_known = false;
  if (slide.layout_part && package.contains(*slide.layout_part)) {
    layout_text = part_text(package, *slide.layout_part);
    layout_known = true;
  }
  // A slide with a diagram is marked invalid above and gets neither drawing elements nor bounds
  // issues.
  if (slide.invalid_fields.empty()) {
    slide.drawing_elements = drawing_elements(text, package, part);
    slide.check_issues = empty_bounds_issues(slide.drawing_elements);
  }
  slide.page_type = page_class(slide.content_signature, position, slide_count, layout_text, layout_known);
  slide.notes = notes_of(part, package);
  slide.background = background_of(text, scheme);
  return slide;
}

}  // namespace pptx_gen::tmpl
