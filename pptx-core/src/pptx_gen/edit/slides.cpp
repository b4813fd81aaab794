/*
 * Adds and removes slides by editing package parts as text. A slide is listed in three places that
 * have to agree: a relationship of the presentation, an entry in its slide id list, and a content
 * type override. The relationship id ties the first two together, so adding picks a free id and
 * writes it into both, while deleting finds the id through the relationship's target and then cuts
 * the matching list entry. Both operations rescan the document's slide list after these edits, and
 * deletion depends on that fresh list to decide whether a notes slide is still in use.
 */
#include "pptx_gen/edit/slides.h"

#include <fmt/format.h>

#include "common/text.h"
#include "pptx_gen/edit/numbering.h"
#include "pptx_gen/edit/plumbing.h"
#include "pptx_gen/opc.h"
#include "pptx_gen/page_model.h"
#include "pptx_gen/slide.h"
#include "pptx_gen/theme.h"
#include "pptx_gen/xml_static.h"

namespace pptx_gen::edit {
namespace {

constexpr std::string_view kSlidesPresentation = "ppt/presentation.xml";
constexpr std::string_view kSlidesPresentationRels = "ppt/_rels/presentation.xml.rels";
constexpr std::string_view kSlideType = "application/vnd.openxmlformats-officedocument.presentationml.slide+xml";
// The schema bounds p:sldId ids to [256, 2147483647].
constexpr uint64_t kFirstSlideId = 256;
constexpr uint64_t kMaxSlideId = 2147483647;

// A missing member, a member of another type and params that are no object all give an empty
// string, so callers can't tell them apart.
std::string string_member(const oxv::Json& params, const char* key) {
  if (params.is_object() && params.contains(key) && params[key].is_string()) return params[key].get<std::string>();
  return {};
}

// Numbers written right after `marker`, each up to the next double quote.
std::vector<uint64_t> numbers_after(std::string_view text, std::string_view marker) {
  // With the marker `Id="rId`, the text `Id="rId12"` yields 12. A value that read_u32 does not
  // accept is skipped, as is a marker with no closing quote after it, so ids in another style
  // don't stop the scan.
  std::vector<uint64_t> out;
  for (std::size_t at = text.find(marker); at != std::string_view::npos; at = text.find(marker, at + 1)) {
    const std::size_t begin = at + marker.size();
    const std::size_t end = text.find('"', begin);
    if (end == std::string_view::npos) continue;
    if (auto n = read_u32(text.substr(begin, end - begin))) out.push_back(*n);
  }
  return out;
}

// Resolves each internal notesSlide relationship of `slide` to a part name. A slide without a
// relationships part gives an empty list and leaves `bad` alone. A target that doesn't resolve
// sets `bad`, stores the raw target for the error message and ends the scan, so the returned list
// may then be partial and must not be used.
std::vector<std::string> notes_slides_of(const PptxDocument& doc, const std::string& slide, bool& bad,
                                         std::string& bad_target) {
  std::vector<std::string> out;
  auto rels = doc.part_text(rels_part_for(slide));
  if (!rels) return out;
  for (const Rel& rel : parse_rels(*rels)) {
    if (rel.external || rel.kind() != "notesSlide") continue;
    auto target = resolve_target(slide, rel.target);
    if (!target) {
      bad = true;
      bad_target = rel.target;
      return out;
    }
    out.push_back(std::move(*target));
  }
  return out;
}

}  // namespace

oxv::Status add_slide(PptxDocument& doc, const oxv::Json& params) {
  const std::size_t count = doc.slides.size();
  // Appending is the default: a missing, unreadable or too large `at` leaves the position at the
  // end. In a deck of 3 slides, `at` 1 makes the new slide the second and renders it as page 2 of
  // 4; `at` 9 makes it page 4 of 4.
  std::size_t position = count;
  if (params.is_object() && params.contains("at"))
    if (auto at = oxv::json::as_u64(params["at"]); at && *at <= count) position = static_cast<std::size_t>(*at);

  const std::string title = string_member(params, "title");
  const std::string subtitle = string_member(params, "subtitle");
  const std::string page_type = params.is_object() && params.contains("page_type") && params["page_type"].is_string()
                                    ? params["page_type"].get<std::string>()
                                    : std::string("content");
  std::vector<std::string> bullets;
  if (params.is_object() && params.contains("bullets") && params["bullets"].is_array())
    for (const auto& item : params["bullets"])
      if (item.is_string()) bullets.push_back(item.get<std::string>());

  SlidePage page;
  page.title = title;
  page.subtitle = subtitle;
  page.page_type = PageType::from_slug(page_type);
  for (const auto& b : bullets) page.bullets.emplace_back(b);
  const std::string xml = slide::render(page, Theme::preset("executive-clean"), position + 1, count + 1);

  const std::string name = unique_part_name(doc, "ppt/slides/slide", ".xml");
  // Cuts out what stands between the 16-character prefix and the 4-character ".xml":
  // "ppt/slides/slide7.xml" gives "7". The relationship target below is built from it, relative to
  // the ppt folder.
  const std::string number = name.substr(std::string_view("ppt/slides/slide").size(),
                                         name.size() - std::string_view("ppt/slides/slide").size() - 4);
  doc.replace_part(name, xml);
  doc.replace_part(rels_part_for(name), SlideRels().finish());

  auto pres_rels_text = doc.part_text(std::string(kSlidesPresentationRels));
  if (!pres_rels_text) return oxv::fail("presentation rels missing");
  std::string pres_rels(*pres_rels_text);
  // The id chosen here goes into the relationship and into the r:id of the list entry further
  // down. If the two differed, the entry would not lead to the new part.
  const std::string rid =
      fmt::format("rId{}", next_free_number(numbers_after(pres_rels, "Id=\"rId"), 1, kMaxU32, 1));
  const std::string rel = fmt::format(R"(<Relationship Id="{}" Type="{}" Target="slides/slide{}.xml"/>)", rid,
                                      rel_type("slide"), number);
  if (const std::size_t close = pres_rels.find("</Relationships>"); close != std::string::npos)
    pres_rels.insert(close, rel);
  else
    pres_rels += rel;
  doc.replace_part(std::string(kSlidesPresentationRels), std::move(pres_rels));

  auto pres_text = doc.part_text(std::string(kSlidesPresentation));
  if (!pres_text) return oxv::fail("presentation.xml missing");
  std::string pres(*pres_text);
  const std::size_t open = pres.find("<p:sldIdLst>");
  if (open == std::string::npos) return oxv::fail("sldIdLst missing");
  // The range between the opening and closing list tags excludes both, so the later search for
  // "<p:sldId" can't hit "<p:sldIdLst>" itself.
  const std::size_t content = open + std::string_view("<p:sldIdLst>").size();
  const std::size_t close = pres.find("</p:sldIdLst>", content);
  if (close == std::string::npos) return oxv::fail("sldIdLst missing");
  const std::string list = pres.substr(content, close - content);
  const uint64_t id = next_free_number(numbers_after(list, "<p:sldId id=\""), kFirstSlideId, kMaxSlideId, kFirstSlideId);
  const std::string entry = fmt::format(R"(<p:sldId id="{}" r:id="{}"/>)", id, rid);

  // Each piece runs from one "<p:sldId" to the start of the next, so whitespace or child elements
  // after an entry travel with it, and text before the first entry is kept in `front`. With
  // entries A, B, C and position 1 the result is A, new, B, C. An empty list has no pieces and
  // takes the new entry through the push_back branch.
  std::vector<std::string> pieces;
  std::size_t first = list.find("<p:sldId");
  const std::string front = list.substr(0, first == std::string::npos ? list.size() : first);
  while (first != std::string::npos) {
    const std::size_t next = list.find("<p:sldId", first + 1);
    pieces.push_back(list.substr(first, next == std::string::npos ? std::string::npos : next - first));
    first = next;
  }
  if (position < pieces.size())
    pieces.insert(pieces.begin() + static_cast<std::ptrdiff_t>(position), entry);
  else
    pieces.push_back(entry);
  std::string joined = front;
  for (const auto& piece : pieces) joined += piece;
  pres = pres.substr(0, content) + joined + pres.substr(close);
  doc.replace_part(std::string(kSlidesPresentation), std::move(pres));

  // The rescan stays last so that the document reads the finished list; `doc.slides` must not be
  // relied on for the new slide before it.
  OXV_TRY_VOID(upsert_content_type_override(doc, name, kSlideType));
  return doc.rescan_slides();
}

oxv::Status delete_slide(PptxDocument& doc, const oxv::Json& params) {
  auto index = params.is_object() && params.contains("index") ? oxv::json::as_u64(params["index"]) : std::nullopt;
  if (!index) return oxv::fail("op requires numeric `index` (0-based)");
  auto slide = doc.slide_part_name(*index);
  if (!slide) return oxv::fail(fmt::format("slide {} not found", *index));

  bool bad = false;
  std::string bad_target;
  // Gathered first, because the slide's relationships part, the source of these names, is removed
  // below. An unresolvable notes target also fails here, while the document is still unchanged.
  const std::vector<std::string> notes = notes_slides_of(doc, *slide, bad, bad_target);
  if (bad) return oxv::fail(fmt::format("invalid notesSlide target `{}`", bad_target));

  // The presentation's relationship to the slide is found by where its target resolves, before the part
  // goes: "/ppt/slides/slide2.xml" and "./slides/slide2.xml" name the same part as "slides/slide2.xml",
  // and "slides/slide1.xml" never matches "slides/slide10.xml".
  auto pres_rels_text = doc.part_text(std::string(kSlidesPresentationRels));
  std::optional<std::string> removed_id;
  std::string pres_rels;
  if (pres_rels_text) {
    constexpr std::string_view kOpen = "<Relationship ";
    const std::string_view text = *pres_rels_text;
    // `copied` marks the end of the last text dealt with. A match copies the gap before its tag
    // and moves the mark behind the tag, which drops it; the rest is appended after the loop, so
    // other relationships stay byte for byte.
    std::size_t copied = 0;
    for (std::size_t at = text.find(kOpen); at != std::string_view::npos; at = text.find(kOpen, at + 1)) {
      const std::size_t gt = text.find('>', at);
      if (gt == std::string_view::npos) break;
      if (text[gt - 1] != '/') continue;
      const std::string_view tag = text.substr(at, gt + 1 - at);
      auto target = attr_in_tag(tag, "Target");
      auto mode = attr_in_tag(tag, "TargetMode");
      // An external target is an outside address and not a part name, so it must not be resolved
      // and compared with the slide.
      if (!target || (mode && oxv::text::equal_ignoring_ascii_case(*mode, "External"))) continue;
      if (resolve_target(kSlidesPresentation, *target) != std::optional<std::string>(*slide)) continue;
      if (auto id = attr_in_tag(tag, "Id")) removed_id = std::string(*id);
      pres_rels.append(text.substr(copied, at - copied));
      copied = gt + 1;
    }
    pres_rels.append(text.substr(copied));
  }

  doc.remove_part(*slide);
  doc.remove_part(rels_part_for(*slide));

  if (!pres_rels_text) return oxv::fail("presentation rels missing");
  doc.replace_part(std::string(kSlidesPresentationRels), std::move(pres_rels));

  // Without an id there is no list entry to look for, and presentation.xml stays as it is.
  if (removed_id) {
    auto pres_text = doc.part_text(std::string(kSlidesPresentation));
    if (!pres_text) return oxv::fail("presentation.xml missing");
    const std::string_view text = *pres_text;
    // The closing quote belongs to the needle: a search for rId1 must not remove the entry of
    // rId12.
    const std::string needle = fmt::format(R"(r:id="{}")", *removed_id);
    std::string out;
    std::size_t copied = 0;
    // The trailing space keeps "<p:sldIdLst>" from being taken for an entry.
    constexpr std::string_view kOpen = "<p:sldId ";
    for (std::size_t at = text.find(kOpen); at != std::string_view::npos; at = text.find(kOpen, at + 1)) {
      const std::size_t gt = text.find('>', at);
      if (gt == std::string_view::npos) break;
      if (text[gt - 1] != '/') continue;
      if (text.substr(at, gt + 1 - at).find(needle) == std::string_view::npos) continue;
      out.append(text.substr(copied, at - copied));
      copied = gt + 1;
    }
    out.append(text.substr(copied));
    doc.replace_part(std::string(kSlidesPresentation), std::move(out));
  }

  OXV_TRY_VOID(remove_content_type_override(doc, *slide));
  // Has to run before the notes loop, which walks `doc.slides` to find remaining users of each
  // notes part.
  OXV_TRY_VOID(doc.rescan_slides());

  for (const std::string& note : notes) {
    // A notes part that a remaining slide also refers to is kept, and its slide relationship is
    // redone for that slide, since the one it was tied to is gone. Otherwise the part, its
    // relationships and its content type go together.
    std::optional<std::string> sharer;
    for (const std::string& other : doc.slides) {
      bool other_bad = false;
      std::string ignored;
      for (const std::string& target : notes_slides_of(doc, other, other_bad, ignored))
        if (target == note) sharer = other;
      if (sharer) break;
    }
    if (sharer) {
      const std::string notes_rels_name = rels_part_for(note);
      auto notes_rels = doc.part_text(notes_rels_name);
      if (!notes_rels) return oxv::fail(fmt::format("shared notes part has no relationships: {}", note));
      OXV_TRY(auto related, relate_parts(*notes_rels, note, "slide", rel_type("slide"), *sharer));
      doc.replace_part(notes_rels_name, std::move(related.rels));
    } else {
      doc.remove_part(note);
      doc.remove_part(rels_part_for(note));
      OXV_TRY_VOID(remove_content_type_override(doc, note));
    }
  }
  return {};
}

}  // namespace pptx_gen::edit
