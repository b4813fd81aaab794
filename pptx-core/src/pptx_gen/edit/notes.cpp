/*
 * Writes speaker notes into a deck by editing the package's XML as text. Each note goes through
 * three steps: find the slide and the notes slide it links, put the shared notes master in place,
 * then write the notes slide with its relationships and content type. The first step changes
 * nothing, so an unknown slide fails before the master is touched. The other two build their new
 * texts in local strings and store them after the checks, because views into the document end when
 * a part is replaced. The batch form places the master once and collects the content types for a
 * single update at the end.
 */
#include "pptx_gen/edit/notes.h"

#include <algorithm>
#include <iterator>

#include <fmt/format.h>

#include "common/text.h"
#include "common/xml.h"
#include "pptx_gen/core.h"
#include "pptx_gen/edit/numbering.h"
#include "pptx_gen/edit/plumbing.h"
#include "pptx_gen/opc.h"
#include "pptx_gen/text_script.h"
#include "pptx_gen/xml_static.h"

namespace pptx_gen::edit {

// Finds the first shape holding a placeholder of type "body" and returns it from its start tag
// through its end tag. The result is a view into notes_xml, and notes_slide_xml relies on that to
// work out its offset. The search is literal: a shape counts when its start tag is written exactly
// as the constant below.
std::optional<std::string_view> notes_body_shape(std::string_view notes_xml) {
  constexpr std::string_view kSp = "<p:sp>";
  constexpr std::string_view kSpEnd = "</p:sp>";
  for (std::size_t at = notes_xml.find(kSp); at != std::string_view::npos;) {
    const std::size_t end = notes_xml.find(kSpEnd, at);
    if (end == std::string_view::npos) break;
    const std::string_view shape = notes_xml.substr(at, end - at);
    // Looks at every placeholder tag of the shape, not just the first. The attribute is read from
    // the tag alone, so a type="body" elsewhere in the shape does not count.
    for (std::size_t ph = shape.find("<p:ph"); ph != std::string_view::npos; ph = shape.find("<p:ph", ph + 1)) {
      const std::size_t gt = shape.find('>', ph);
      const std::string_view tag = shape.substr(ph, gt == std::string_view::npos ? std::string_view::npos : gt + 1 - ph);
      if (attr_in_tag(tag, "type") == std::optional<std::string_view>("body"))
        return notes_xml.substr(at, end + kSpEnd.size() - at);
    }
    at = notes_xml.find(kSp, end);
  }
  return std::nullopt;
}

namespace {

constexpr std::string_view kNotesPresentation = "ppt/presentation.xml";
constexpr std::string_view kNotesPresentationRels = "ppt/_rels/presentation.xml.rels";
constexpr std::string_view kNotesSlideType = "application/vnd.openxmlformats-officedocument.presentationml.notesSlide+xml";
constexpr std::string_view kNotesMasterType =
    "application/vnd.openxmlformats-officedocument.presentationml.notesMaster+xml";
constexpr std::string_view kNotesDecl = R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)";
constexpr std::string_view kNotesNs =
    R"(xmlns:a="http://schemas.openxmlformats.org/drawingml/2006/main" xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships" xmlns:p="http://schemas.openxmlformats.org/presentationml/2006/main")";
constexpr std::string_view kNotesGroup =
    R"(<p:nvGrpSpPr><p:cNvPr id="1" name=""/><p:cNvGrpSpPr/><p:nvPr/></p:nvGrpSpPr>)"
    R"(<p:grpSpPr><a:xfrm><a:off x="0" y="0"/><a:ext cx="0" cy="0"/><a:chOff x="0" y="0"/><a:chExt cx="0" cy="0"/></a:xfrm></p:grpSpPr>)";
constexpr std::string_view kNotesEndPara = R"(<a:endParaRPr lang="zh-CN" altLang="en-US"/>)";
// A text body must hold at least one paragraph, so even the empty one carries an a:p.
constexpr std::string_view kNotesEmptyBody =
    R"(<p:txBody><a:bodyPr/><a:lstStyle/><a:p><a:endParaRPr lang="zh-CN" altLang="en-US"/></a:p></p:txBody>)";

// The notes placeholder is appended piece by piece: a deck's every notes slide is made here, and the
// pieces are fixed text around the id and the body.
void append_notes_placeholder_shape(std::string& out, uint64_t id, std::string_view body) {
  out += R"(<p:sp><p:nvSpPr><p:cNvPr id=")";
  out += std::to_string(id);
  // The empty p:spPr leaves position and size to the master's placeholder. Type "body" is also
  // what notes_body_shape looks for, so a shape made here is found again and refilled by the next
  // edit.
  out += R"(" name="Notes Placeholder 2"/><p:cNvSpPr><a:spLocks noGrp="1"/></p:cNvSpPr><p:nvPr><p:ph type="body" idx="3"/></p:nvPr></p:nvSpPr><p:spPr/>)";
  out += body;
  out += "</p:sp>";
}

std::string notes_placeholder_shape(uint64_t id, std::string_view body) {
  std::string out;
  append_notes_placeholder_shape(out, id, body);
  return out;
}

// Ids are fixed because the slide is new: 1 for the group, 2 for the slide image, 3 for the notes
// text.
std::string new_notes_slide(std::string_view body) {
  constexpr std::string_view kImage =
      R"(<p:sp><p:nvSpPr><p:cNvPr id="2" name="Slide Image Placeholder 1"/><p:cNvSpPr><a:spLocks noGrp="1" noRot="1" noChangeAspect="1"/></p:cNvSpPr><p:nvPr><p:ph type="sldImg" idx="2"/></p:nvPr></p:nvSpPr><p:spPr/></p:sp>)";
  constexpr std::string_view kEnd = "</p:spTree></p:cSld><p:clrMapOvr><a:masterClrMapping/></p:clrMapOvr></p:notes>";
  std::string out;
  out.reserve(kNotesDecl.size() + kNotesNs.size() + kNotesGroup.size() + kImage.size() + kEnd.size() + body.size() + 256);
  out += kNotesDecl;
  out += "<p:notes ";
  out += kNotesNs;
  out += "><p:cSld><p:spTree>";
  out += kNotesGroup;
  out += kImage;
  append_notes_placeholder_shape(out, 3, body);
  out += kEnd;
  return out;
}

// The placeholders carry the same types and idx values, 2 and 3, as those of new_notes_slide,
// which take their geometry from here. Sizes are in EMU, 914400 to the inch: the image is 6 inches
// wide and 5486400 * 9 / 16 = 3086100 high, a 16:9 frame. It ends at 685800 + 3086100 = 3771900,
// above the text box that starts at 4114800. Text defaults to 12 points (sz="1200"), and p:hf
// turns off header, footer, date and slide number.
std::string new_notes_master() {
  return fmt::format(
      "{}<p:notesMaster {}><p:cSld><p:spTree>{}"
      R"(<p:sp><p:nvSpPr><p:cNvPr id="2" name="Slide Image Placeholder 1"/><p:cNvSpPr><a:spLocks noGrp="1" noRot="1" noChangeAspect="1"/></p:cNvSpPr><p:nvPr><p:ph type="sldImg" idx="2"/></p:nvPr></p:nvSpPr>)"
      R"(<p:spPr><a:xfrm><a:off x="685800" y="685800"/><a:ext cx="5486400" cy="3086100"/></a:xfrm><a:prstGeom prst="rect"><a:avLst/></a:prstGeom></p:spPr>{}</p:sp>)"
      R"(<p:sp><p:nvSpPr><p:cNvPr id="3" name="Notes Placeholder 2"/><p:cNvSpPr><a:spLocks noGrp="1"/></p:cNvSpPr><p:nvPr><p:ph type="body" idx="3"/></p:nvPr></p:nvSpPr>)"
      R"(<p:spPr><a:xfrm><a:off x="685800" y="4114800"/><a:ext cx="5486400" cy="4114800"/></a:xfrm><a:prstGeom prst="rect"><a:avLst/></a:prstGeom></p:spPr>{}</p:sp>)"
      "</p:spTree></p:cSld>"
      R"(<p:clrMap bg1="lt1" tx1="dk1" bg2="lt2" tx2="dk2" accent1="accent1" accent2="accent2" accent3="accent3" accent4="accent4" accent5="accent5" accent6="accent6" hlink="hlink" folHlink="folHlink"/>)"
      R"(<p:hf hdr="0" ftr="0" dt="0" sldNum="0"/>)"
      R"(<p:notesStyle><a:lvl1pPr algn="l"><a:defRPr sz="1200"><a:latin typeface="+mn-lt"/><a:ea typeface="+mn-ea"/></a:defRPr></a:lvl1pPr></p:notesStyle>)"
      "</p:notesMaster>",
      kNotesDecl, kNotesNs, kNotesGroup, kNotesEmptyBody, kNotesEmptyBody);
}

// Tells whether a run begins or ends with white space, in which case its a:t is marked
// xml:space="preserve" so that a reader keeps the spaces. White space in the middle of a run does
// not count.
bool edge_is_white_space(std::string_view line) {
  // An ASCII byte is its own character wherever it stands and is never part of another's sequence, so
  // a line that begins and ends with one needs no decoding.
  const auto ascii = [](char c) { return static_cast<unsigned char>(c) < 0x80; };
  if (!line.empty() && ascii(line.front()) && ascii(line.back()))
    return oxv::text::is_white_space(static_cast<unsigned char>(line.front())) ||
           oxv::text::is_white_space(static_cast<unsigned char>(line.back()));
  const auto chars = oxv::text::to_chars32(line);
  return !chars.empty() && (oxv::text::is_white_space(chars.front()) || oxv::text::is_white_space(chars.back()));
}

// The largest shape id of the text is one below the new placeholder's id; see read_shape_ids.
std::vector<uint64_t> read_shape_ids(std::string_view xml) {
  constexpr std::string_view kTag = "<p:cNvPr ";
  std::vector<uint64_t> ids;
  // Each span runs from one tag to the next, or to the end of the text for the last. An id that is
  // absent or does not read as a 32-bit number is left out of the list.
  for (std::size_t at = xml.find(kTag); at != std::string_view::npos;) {
    const std::size_t next = xml.find(kTag, at + 1);
    const std::string_view span = xml.substr(at, next == std::string_view::npos ? std::string_view::npos : next - at);
    if (auto id = extract_attr(span, "id"))
      if (auto n = read_u32(*id)) ids.push_back(*n);
    at = next;
  }
  return ids;
}

// Puts the new body into an existing notes slide and leaves the rest of its text byte for byte.
// There are three cases: the body shape's p:txBody is replaced, a body shape without one receives
// it, and a slide without a body shape receives a whole new placeholder.
oxv::Result<std::string> notes_slide_xml(std::string_view existing, const std::string& body) {
  if (const auto found = notes_body_shape(existing)) {
    // The pointer difference is the shape's offset, which holds because found is a view into
    // existing.
    const std::size_t at = static_cast<std::size_t>(found->data() - existing.data());
    // Stops before the shape's end tag, so a body inserted here lands inside the shape. A 50-byte
    // shape at offset 100 gives 100 + 50 - 7 = 143.
    const std::size_t end = at + found->size() - std::string_view("</p:sp>").size();
    const std::string_view shape = existing.substr(at, end - at);
    const std::size_t tx = shape.find("<p:txBody");
    if (tx == std::string_view::npos)
      return std::string(existing.substr(0, end)) + body + std::string(existing.substr(end));
    // The start tag may carry attributes, so its end is searched for rather than assumed.
    const std::size_t gt = shape.find('>', tx);
    if (gt == std::string_view::npos) return oxv::fail("notes body txBody start is malformed");
    const std::size_t close = shape.find("</p:txBody>", gt);
    if (close == std::string_view::npos) return oxv::fail("notes body txBody is not closed");
    // tx and close count from the start of the shape, hence the added at. The cut runs from the
    // old start tag to just past the old end tag.
    return std::string(existing.substr(0, at + tx)) + body +
           std::string(existing.substr(at + close + std::string_view("</p:txBody>").size()));
  }
  // Without a body shape the placeholder becomes the last child of the shape tree, with an id
  // picked from those the slide already uses.
  const std::size_t tree_end = existing.find("</p:spTree>");
  if (tree_end == std::string_view::npos) return oxv::fail("notes slide has no spTree");
  const uint64_t id = next_free_number(read_shape_ids(existing), 1, kMaxU32, 2);
  return std::string(existing.substr(0, tree_end)) + notes_placeholder_shape(id, body) +
         std::string(existing.substr(tree_end));
}

// A relationships part, or the empty one when there is none. One that exists but cannot be read is
// refused: writing the empty form over it would drop every link it holds.
oxv::Result<std::string> rels_or_empty(const PptxDocument& doc, const std::string& name) {
  if (auto text = doc.part_text(name)) return std::string(*text);
  if (doc.parts.contains(name)) return oxv::fail(fmt::format("{}: relationships part is not UTF-8", name));
  return std::string(kEmptyRels);
}

}  // namespace

// Turns plain text into a p:txBody with one paragraph for each line. CR LF and a lone CR both
// become LF first, so "a\r\nb\rc" gives three paragraphs. Empty text gives one empty paragraph,
// and "a\n" gives two, the second empty.
std::string notes_text_body(std::string_view text) {
  std::string normalised;
  normalised.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      normalised += '\n';
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      normalised += text[i];
    }
  }
  std::string out = "<p:txBody><a:bodyPr/><a:lstStyle/>";
  std::size_t start = 0;
  while (true) {
    const std::size_t nl = normalised.find('\n', start);
    const std::string_view line =
        std::string_view(normalised).substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    out += "<a:p>";
    // Each line is a paragraph in its own direction, each stretch of a script tagged with its own language.
    if (paragraph_is_rtl(line)) out += R"(<a:pPr algn="r" rtl="1"/>)";
    if (!line.empty()) {
      // The language of the whole line is handed to the run splitter along with the line, so it is
      // worked out once per paragraph.
      for (const ScriptRun& run : script_runs(line, text_language(line))) {
        out += R"(<a:r><a:rPr lang=")";
        out += run.language.lang;
        out += R"(" altLang="en-US" spc="0">)";
        out += run_faces_xml(run, "Arial", "PingFang SC");
        out += "</a:rPr>";
        // Splitting a line by script can leave a space at the edge of a run; unmarked, it could be
        // lost and join two words.
        out += edge_is_white_space(run.text) ? R"(<a:t xml:space="preserve">)" : "<a:t>";
        out += oxv::xml::escape_markup(run.text);
        out += "</a:t></a:r>";
      }
    }
    // Added to empty lines too, so a paragraph without runs still states its language.
    out += kNotesEndPara;
    out += "</a:p>";
    // Tested after the paragraph is written, so the text behind the last line break, or the whole
    // text when there is none, is not skipped.
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return out + "</p:txBody>";
}

namespace {

// The slide a notes edit writes to: its part, its relationships text and the notes slide it already links.
struct NotesSlideLink {
  std::string slide;
  std::string slide_rels_name;
  std::string slide_rels;
  std::vector<Rel> slide_rels_parsed;  // parse_rels(slide_rels)
  // The resolved part name, empty when the slide has no internal notesSlide relationship. The part
  // itself may be absent from the package.
  std::optional<std::string> notes_slide;
};

// Gathers what a notes edit needs to know about one slide, without changing the document. Fails
// when the index names no slide.
oxv::Result<NotesSlideLink> notes_slide_link(const PptxDocument& doc, uint64_t index) {
  auto slide = doc.slide_part_name(index);
  if (!slide) return oxv::fail(fmt::format("slide {} not found", index));
  NotesSlideLink link;
  link.slide = std::move(*slide);
  link.slide_rels_name = rels_part_for(link.slide);
  OXV_TRY(link.slide_rels, rels_or_empty(doc, link.slide_rels_name));
  // Read once: the notes slide link found here, and the ids a new link is numbered after.
  link.slide_rels_parsed = parse_rels(link.slide_rels);
  for (const Rel& rel : link.slide_rels_parsed) {
    // The first internal link wins; later ones are not looked at.
    if (rel.external || rel.kind() != "notesSlide") continue;
    link.notes_slide = resolve_target(link.slide, rel.target);
    // A link that cannot be resolved is an error, not a missing link: going on would give the
    // slide a second notesSlide relationship.
    if (!link.notes_slide) return oxv::fail(fmt::format("invalid notesSlide target `{}`", rel.target));
    break;
  }
  return link;
}

// The notes master, its relationships, the presentation's notes master list and relationship and the
// master's content type put in place; the master's part name. Once they are in place a second call
// writes every part back as it was.
oxv::Result<std::string> place_notes_master(PptxDocument& doc) {
  // Copied into strings here and below, since the views would not outlast the replacements at the
  // end.
  auto pres_rels_text = doc.part_text(std::string(kNotesPresentationRels));
  if (!pres_rels_text) return oxv::fail("presentation rels missing");
  std::string pres_rels(*pres_rels_text);
  // The presentation's relationships are read once for its theme, its notes master and a new id.
  const std::vector<Rel> pres_parsed = parse_rels(pres_rels);
  const auto first_internal_of = [&](std::string_view kind) -> std::optional<Rel> {
    for (const Rel& rel : pres_parsed)
      if (!rel.external && rel.kind() == kind) return rel;
    return std::nullopt;
  };
  // The theme a notes master links to: the presentation's own when that part exists, otherwise the
  // smallest matching name. The parts map has no fixed order, so taking the smallest keeps the
  // choice the same from run to run. The comparison is by text, so theme10.xml comes before
  // theme2.xml.
  std::optional<std::string> theme;
  if (auto rel = first_internal_of("theme"))
    if (auto target = resolve_target(kNotesPresentation, rel->target); target && doc.parts.contains(*target)) theme = target;
  if (!theme) {
    for (const auto& [name, bytes] : doc.parts)
      if (name.starts_with("ppt/theme/") && name.ends_with(".xml") && (!theme || name < *theme)) theme = name;
  }

  std::string master;
  std::string master_id;
  // A master the presentation already links keeps its name and id, even when its part is absent;
  // the part is then created under that name further down. Otherwise a free name is taken and a
  // relationship added to the local copy of the text.
  if (auto rel = first_internal_of("notesMaster")) {
    auto target = resolve_target(kNotesPresentation, rel->target);
    if (!target) return oxv::fail(fmt::format("invalid notesMaster target `{}`", rel->target));
    master = *target;
    master_id = rel->id;
  } else {
    master = unique_part_name(doc, "ppt/notesMasters/notesMaster", ".xml");
    auto relative = relative_target(kNotesPresentation, master);
    if (!relative) return oxv::fail(fmt::format("cannot relate presentation to {}", master));
    OXV_TRY(auto upsert,
            upsert_relationship(pres_rels, pres_parsed, "notesMaster", rel_type("notesMaster"), *relative));
    pres_rels = std::move(upsert.rels);
    master_id = std::move(upsert.id);
  }

  auto pres_text = doc.part_text(std::string(kNotesPresentation));
  if (!pres_text) return oxv::fail("presentation.xml missing");
  std::string pres(*pres_text);
  const std::string entry = fmt::format(R"(<p:notesMasterId r:id="{}"/>)", oxv::xml::escape_markup(master_id));
  const std::string list = "<p:notesMasterIdLst>" + entry + "</p:notesMasterIdLst>";
  // The schema fixes the order of the presentation's children: slide masters, notes master,
  // handout master, slide ids. An existing list is filled or updated; otherwise the new one goes
  // right after the slide masters, or failing that right before the handout masters or the slide
  // ids. In any other place the part would break the schema.
  if (const std::size_t open = pres.find("<p:notesMasterIdLst>"); open != std::string::npos) {
    const std::size_t content = open + std::string_view("<p:notesMasterIdLst>").size();
    const std::size_t close = pres.find("</p:notesMasterIdLst>", content);
    if (close == std::string::npos) return oxv::fail("notesMasterIdLst is not closed");
    const std::size_t id_tag = pres.find("<p:notesMasterId ", content);
    // The search for the entry does not stop at the list's end, so a hit beyond it is not an entry
    // of this list.
    if (id_tag != std::string::npos && id_tag < close) {
      const std::size_t tag_end = pres.find("/>", id_tag);
      if (tag_end == std::string::npos) return oxv::fail("notesMasterId is not closed");
      const std::string tag = pres.substr(id_tag, tag_end + 2 - id_tag);
      // Points the entry at the relationship found or made above and keeps its other attributes;
      // tag_end + 2 steps over the "/>".
      pres = pres.substr(0, id_tag) + set_tag_attribute(tag, "r:id", master_id) + pres.substr(tag_end + 2);
    } else {
      pres.insert(close, entry);
    }
  } else if (const std::size_t empty = pres.find("<p:notesMasterIdLst/>"); empty != std::string::npos) {
    pres.replace(empty, std::string_view("<p:notesMasterIdLst/>").size(), list);
  } else if (const std::size_t a = pres.find("</p:sldMasterIdLst>"); a != std::string::npos) {
    pres.insert(a + std::string_view("</p:sldMasterIdLst>").size(), list);
  } else if (const std::size_t b = pres.find("<p:sldMasterIdLst/>"); b != std::string::npos) {
    pres.insert(b + std::string_view("<p:sldMasterIdLst/>").size(), list);
  } else if (const std::size_t c = pres.find("<p:handoutMasterIdLst"); c != std::string::npos) {
    pres.insert(c, list);
  } else if (const std::size_t d = pres.find("<p:sldIdLst"); d != std::string::npos) {
    pres.insert(d, list);
  } else {
    return oxv::fail("cannot place notesMasterIdLst in presentation.xml");
  }

  const std::string master_rels_name = rels_part_for(master);
  std::optional<std::string> master_rels;
  if (doc.parts.contains(master_rels_name) && !doc.part_text(master_rels_name))
    return oxv::fail(fmt::format("{}: relationships part is not UTF-8", master_rels_name));
  if (auto existing = doc.part_text(master_rels_name)) {
    master_rels = std::string(*existing);
    // With no theme to link to, an existing relationships part is accepted as it is. Hence theme
    // always holds a value where it is dereferenced below.
    bool theme_ok = !theme.has_value();
    // A theme link counts when its target is in the package; a link to an absent part is replaced
    // or supplemented through relate_parts.
    if (auto rel = first_internal(*existing, "theme"))
      if (auto target = resolve_target(master, rel->target); target && doc.parts.contains(*target)) theme_ok = true;
    if (!theme_ok) {
      OXV_TRY(auto related, relate_parts(*master_rels, master, "theme", rel_type("theme"), *theme));
      master_rels = std::move(related.rels);
    }
  } else {
    // A master without a relationships part gets a new one, and that needs a theme to point at.
    if (!theme) return oxv::fail("cannot create notesMaster: presentation has no internal theme");
    auto relative = relative_target(master, *theme);
    if (!relative) return oxv::fail(fmt::format("cannot relate {} to {}", master, *theme));
    master_rels = notes_master_rels(*relative);
  }
  // The first change to the document: every failure above leaves it untouched.
  OXV_TRY_VOID(upsert_content_type_override(doc, master, kNotesMasterType));

  doc.replace_part(std::string(kNotesPresentationRels), std::move(pres_rels));
  doc.replace_part(std::string(kNotesPresentation), std::move(pres));
  // An existing master is kept with its layout and styles.
  if (!doc.parts.contains(master)) doc.replace_part(master, new_notes_master());
  doc.replace_part(master_rels_name, std::move(*master_rels));

  return master;
}

// The relationships of a notes slide that had none, related to its slide and then to its master: the
// empty part with "rId1" and "rId2" added in that order, the text relate_parts gives there.
oxv::Result<std::string> fresh_notes_rels(std::string_view notes_name, std::string_view slide, std::string_view master) {
  const auto to_slide = relative_target(notes_name, slide);
  if (!to_slide) return oxv::fail(fmt::format("cannot relate {} to {}", notes_name, slide));
  const auto to_master = relative_target(notes_name, master);
  if (!to_master) return oxv::fail(fmt::format("cannot relate {} to {}", notes_name, master));
  constexpr std::string_view kClose = "</Relationships>";
  // Cuts the end tag off the empty part so the two entries can go inside it; this relies on
  // kEmptyRels ending in exactly that tag.
  std::string out(kEmptyRels.substr(0, kEmptyRels.size() - kClose.size()));
  fmt::format_to(std::back_inserter(out),
                 R"(<Relationship Id="rId1" Type="{}" Target="{}"/><Relationship Id="rId2" Type="{}" Target="{}"/>)",
                 oxv::xml::escape_markup(rel_type("slide")), oxv::xml::escape_markup(*to_slide), oxv::xml::escape_markup(rel_type("notesMaster")),
                 oxv::xml::escape_markup(*to_master));
  out += kClose;
  return out;
}

// The notes slide's content type override is upserted, or, given `types`, added there for the caller to
// upsert with the others at once. `next_name`, when given, is where the search for a free notes slide
// name starts (every lower number is taken) and is left one past the name taken.
oxv::Status write_slide_notes(PptxDocument& doc, NotesSlideLink link, std::string_view text, const std::string& master,
                              std::vector<std::pair<std::string, std::string_view>>* types = nullptr,
                              uint64_t* next_name = nullptr) {
  const std::string& slide = link.slide;
  const std::string& slide_rels = link.slide_rels;
  const std::optional<std::string>& notes_slide = link.notes_slide;
  std::string notes_name;
  // A linked notes slide keeps its name, whether or not its part exists. For a new one with
  // next_name at 1 and notesSlide1 and notesSlide2 present, the loop takes notesSlide3 and leaves
  // next_name at 4.
  if (notes_slide) {
    notes_name = *notes_slide;
  } else if (next_name) {
    for (;; ++*next_name) {
      notes_name = fmt::format("ppt/notesSlides/notesSlide{}.xml", *next_name);
      if (!doc.parts.contains(notes_name)) break;
    }
    ++*next_name;
  } else {
    notes_name = unique_part_name(doc, "ppt/notesSlides/notesSlide", ".xml");
  }
  const std::string body = notes_text_body(text);
  std::string notes_xml;
  // An existing part is edited in place, so its other shapes survive; a name with no readable part
  // gets a complete new slide.
  if (auto existing = doc.part_text(notes_name)) {
    OXV_TRY(notes_xml, notes_slide_xml(*existing, body));
  } else {
    notes_xml = new_notes_slide(body);
  }

  // A slide that links no notes slide has no relationship of the kind that could already point there.
  RelUpsert slide_link;
  if (notes_slide) {
    OXV_TRY(slide_link, relate_parts(slide_rels, slide, "notesSlide", rel_type("notesSlide"), notes_name));
  } else {
    const auto relative = relative_target(slide, notes_name);
    if (!relative) return oxv::fail(fmt::format("cannot relate {} to {}", slide, notes_name));
    OXV_TRY(slide_link,
            upsert_relationship(slide_rels, link.slide_rels_parsed, "notesSlide", rel_type("notesSlide"), *relative));
  }
  const std::string notes_rels_name = rels_part_for(notes_name);
  std::string notes_rels_text;
  // A relationships part already stored under this name keeps its other links. The master link is
  // added to the text that already holds the slide link, so neither overwrites the other.
  if (doc.parts.contains(notes_rels_name)) {
    OXV_TRY(auto notes_rels, rels_or_empty(doc, notes_rels_name));
    OXV_TRY(auto back_link, relate_parts(notes_rels, notes_name, "slide", rel_type("slide"), slide));
    OXV_TRY(auto master_link, relate_parts(back_link.rels, notes_name, "notesMaster", rel_type("notesMaster"), master));
    notes_rels_text = std::move(master_link.rels);
  } else {
    OXV_TRY(notes_rels_text, fresh_notes_rels(notes_name, slide, master));
  }
  // Reached once every text is ready, so a slide that failed earlier adds no content type to the
  // list.
  if (types) {
    types->emplace_back(notes_name, kNotesSlideType);
  } else {
    OXV_TRY_VOID(upsert_content_type_override(doc, notes_name, kNotesSlideType));
  }

  // Nothing can fail from here on, so the slide's link, the notes slide and its relationships go
  // in together.
  doc.replace_part(link.slide_rels_name, std::move(slide_link.rels));
  doc.replace_part(notes_name, std::move(notes_xml));
  doc.replace_part(notes_rels_name, std::move(notes_rels_text));
  return {};
}

}  // namespace

// Sets the notes of one slide from an op's "index" and "text", replacing the text that was there.
oxv::Status set_notes(PptxDocument& doc, const oxv::Json& params) {
  auto index = params.is_object() && params.contains("index") ? oxv::json::as_u64(params["index"]) : std::nullopt;
  if (!index) return oxv::fail("op requires numeric `index` (0-based)");
  // An index was found, so params is known to be an object here.
  if (!params.contains("text") || !params["text"].is_string()) return oxv::fail("op requires string `text`");
  const std::string& text = params["text"].get_ref<const std::string&>();
  // Comes before the master is placed, so a bad index leaves the deck without a new notes master.
  OXV_TRY(NotesSlideLink link, notes_slide_link(doc, *index));
  OXV_TRY(const std::string master, place_notes_master(doc));
  return write_slide_notes(doc, std::move(link), text, master);
}

// Writes the notes in list order and stops at the first that fails, keeping those already written.
// When an index appears twice, the second pass finds the notes slide made by the first and
// replaces its text.
oxv::Status set_notes_of_slides(PptxDocument& doc, const std::vector<std::pair<std::size_t, std::string>>& notes) {
  std::optional<std::string> master;
  // The notes slides' content types go in at once at the end; when a slide fails, those written before it
  // still get theirs, as one note after another would leave them.
  std::vector<std::pair<std::string, std::string_view>> types;
  // Parts are only added here, so a notes slide name once taken stays taken.
  uint64_t next_name = 1;
  auto one = [&](std::size_t index, const std::string& text) -> oxv::Status {
    OXV_TRY(NotesSlideLink link, notes_slide_link(doc, index));
    // Placed at the first slide that resolves and reused after that, so an empty list adds no
    // master and the presentation part is rewritten once rather than for each note.
    if (!master) {
      OXV_TRY(master, place_notes_master(doc));
    }
    return write_slide_notes(doc, std::move(link), text, *master, &types, &next_name);
  };
  for (const auto& [index, text] : notes) {
    if (auto done = one(index, text); !done) {
      // When this update fails as well, its error is returned instead of the slide's.
      OXV_TRY_VOID(upsert_content_type_overrides(doc, types));
      return done;
    }
  }
  return upsert_content_type_overrides(doc, types);
}

}  // namespace pptx_gen::edit
