/*
 * Copies the notes page size and the handout master, with the parts that master reaches, from a
 * template package into a deck package held as a map of part names to bytes. Both packages are
 * read by the same capture step, the template's handout master is followed through its
 * relationships to a set of parts, and these are merged into a staged copy of the deck. The merge
 * then patches up to three shared parts of that copy: content types, presentation relationships
 * and the presentation itself. The staged copy is captured again and compared with the template
 * before differing parts are written to the real deck. Errors travel back as results, so a failed
 * step ends the restore with the deck untouched.
 */
#include "pptx_gen/template_print.h"

#include <algorithm>
#include <deque>

#include <fmt/format.h>

#include "common/text.h"
#include "common/xml.h"
#include "pptx_gen/document.h"

namespace pptx_gen::template_print {
namespace {

// Elements are matched by namespace URI and local name, so a document may bind these namespaces to
// whatever prefixes it likes.
constexpr std::string_view kPresentationNs = "http://schemas.openxmlformats.org/presentationml/2006/main";
constexpr std::string_view kOfficeRelNs = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
constexpr std::string_view kPackageRelNs = "http://schemas.openxmlformats.org/package/2006/relationships";
constexpr std::string_view kContentTypesNs = "http://schemas.openxmlformats.org/package/2006/content-types";
constexpr std::string_view kHandoutRelType =
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships/handoutMaster";
constexpr std::string_view kHandoutContentType =
    "application/vnd.openxmlformats-officedocument.presentationml.handoutMaster+xml";
// The one notes size in a deck that may be overwritten, in EMU: at 914400 to the inch it is 7.5 by
// 10 inches. A deck with another size that differs from the template's is refused, not changed.
constexpr std::pair<int64_t, int64_t> kReplaceableNotesSize{6858000, 9144000};

constexpr std::string_view kPresentation = "ppt/presentation.xml";
constexpr std::string_view kPresentationRels = "ppt/_rels/presentation.xml.rels";
constexpr std::string_view kContentTypes = "[Content_Types].xml";

using oxv::xml::EventKind;

// An empty element such as <a/> arrives as one event with no matching end event. The loops below
// therefore handle both kinds alike but raise their depth only for start_element.
bool is_element(EventKind kind) { return kind == EventKind::start_element || kind == EventKind::empty_element; }

// An unbound prefix gives an empty view, which equals none of the namespaces above, so such an
// element is treated as foreign.
std::string_view element_ns(const oxv::xml::Tokenizer& reader, const oxv::xml::Event& event) {
  auto ns = reader.namespace_uri(event.name.prefix);
  return ns ? *ns : std::string_view{};
}

std::string_view attribute_ns(const oxv::xml::Tokenizer& reader, const oxv::xml::Attribute& attribute) {
  // In XML a default namespace does not apply to attributes, so an unprefixed attribute has no
  // namespace and must not be looked up.
  if (attribute.name.prefix.empty()) return {};
  auto ns = reader.namespace_uri(attribute.name.prefix);
  return ns ? *ns : std::string_view{};
}

// The value of the unprefixed attribute `local`, or none.
std::optional<std::string> plain_attribute(const oxv::xml::Event& event, std::string_view local) {
  for (const auto& a : event.attributes)
    if (a.name.prefix.empty() && a.name.local == local) return std::string(a.value);
  return std::nullopt;
}

// Reads an optionally signed decimal integer and refuses anything else: empty text, a lone sign,
// blanks, fractions or a value that overflows. For "-12" the digits build 1, then 12, and the sign
// is applied last, giving -12. Zero and negative numbers parse here; the caller applies the lower
// bound.
std::optional<int64_t> parse_dimension(std::string_view text) {
  if (text.empty()) return std::nullopt;
  int64_t value = 0;
  std::size_t i = 0;
  bool negative = false;
  if (text[0] == '+' || text[0] == '-') {
    negative = text[0] == '-';
    i = 1;
  }
  if (i == text.size()) return std::nullopt;
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    // Both steps are checked because a signed overflow would be undefined behaviour, and a wrapped
    // number could pass for a valid size.
    if (__builtin_mul_overflow(value, 10, &value) || __builtin_add_overflow(value, text[i] - '0', &value))
      return std::nullopt;
  }
  return negative ? -value : value;
}

}  // namespace

// Returns a copy of the part, so callers may replace entries of the map while they still hold the
// text. UTF-8 is checked here, before the text reaches a tokenizer.
oxv::Result<std::string> print_part_text(const StagedParts& parts, std::string_view name) {
  auto it = parts.find(std::string(name));
  if (it == parts.end()) return oxv::fail(fmt::format("template_print_dependency_missing: {}", name));
  if (!oxv::text::is_valid_utf8(it->second))
    return oxv::fail(fmt::format("template_print_xml: {}: invalid UTF-8", name));
  return it->second;
}

// Reads the settings in one pass over the presentation part, then resolves the handout master's
// relationship ID to a part name. An empty optional means that neither setting is declared, which
// is a valid result and distinct from a failure.
oxv::Result<std::optional<PrintSettings>> capture_print_settings(const StagedParts& parts) {
  OXV_TRY(const std::string presentation, print_part_text(parts, kPresentation));
  oxv::xml::Tokenizer reader(presentation);
  // Counts the elements open around the current one: the root is met at 0, its children at 1 and a
  // handoutMasterId at 2.
  std::size_t depth = 0;
  bool saw_root = false;
  std::optional<std::pair<int64_t, int64_t>> notes;
  std::size_t handout_lists = 0;
  bool in_handout_list = false;
  std::optional<std::string> handout_id;
  while (true) {
    auto next = reader.next();
    if (!next) return oxv::fail("template_print_presentation_xml: " + next.error());
    const oxv::xml::Event& event = **next;
    if (event.kind == EventKind::end_of_input) break;
    if (event.kind == EventKind::end_element) {
      if (depth > 0) --depth;
      // Back at depth 1 a child of the root has just closed, so a handout list that was open has
      // ended.
      if (depth == 1) in_handout_list = false;
      continue;
    }
    if (!is_element(event.kind)) continue;
    const std::string_view ns = element_ns(reader, event);
    if (depth == 0) {
      if (saw_root || ns != kPresentationNs || event.name.local != "presentation")
        return oxv::fail("template_print_presentation_xml: invalid root");
      saw_root = true;
    } else if (depth == 1 && ns == kPresentationNs) {
      if (event.name.local == "notesSz") {
        // A second notesSz is an error because there would be no telling which size counts.
        if (notes) return oxv::fail("template_print_notes_canvas: duplicate declaration");
        auto cx = plain_attribute(event, "cx");
        auto cy = plain_attribute(event, "cy");
        if (!cx || !cy) return oxv::fail("template_print_notes_canvas: missing dimension");
        auto x = parse_dimension(*cx);
        auto y = parse_dimension(*cy);
        if (!x || !y || *x < 1 || *y < 1) return oxv::fail("template_print_notes_canvas: invalid dimension");
        notes = std::pair{*x, *y};
      } else if (event.name.local == "handoutMasterIdLst") {
        ++handout_lists;
        // An empty list element has no content and no end event, so it must not open the list. It
        // is still counted, and with no ID found it fails the check after the loop.
        in_handout_list = event.kind == EventKind::start_element;
      }
    } else if (depth == 2 && in_handout_list && ns == kPresentationNs && event.name.local == "handoutMasterId") {
      std::optional<std::string> id;
      for (const auto& a : event.attributes) {
        // Only the id attribute in the office relationships namespace names the relationship; a
        // plain id attribute is passed over.
        if (a.name.local != "id" || attribute_ns(reader, a) != kOfficeRelNs) continue;
        // Two prefixes can be bound to the same namespace, so one element can carry this attribute
        // twice under different names.
        if (id) return oxv::fail("template_print_handout: duplicate relationship ID attribute");
        id = std::string(a.value);
      }
      if (!id) return oxv::fail("template_print_handout: missing relationship ID");
      if (handout_id) return oxv::fail("template_print_handout: multiple masters");
      handout_id = std::move(id);
    }
    if (event.kind == EventKind::start_element) ++depth;
  }
  // End of input alone does not prove a whole document: a root must have been seen and every start
  // tag closed.
  if (!saw_root || depth != 0) return oxv::fail("template_print_presentation_xml: incomplete document");
  // No list at all is fine and means no handout master. A declared list must be the only one and
  // must name a master.
  if (handout_lists > 1 || (handout_lists == 1 && !handout_id))
    return oxv::fail("template_print_handout: invalid master list");

  std::optional<std::string> handout_master;
  if (handout_id) {
    OXV_TRY(const std::string rels_text, print_part_text(parts, kPresentationRels));
    OXV_TRY(const auto rels, parse_relationships_strict(rels_text));
    const Rel* rel = nullptr;
    // The strict parser has refused duplicate IDs, so at most one entry matches.
    for (const auto& r : rels)
      if (r.id == *handout_id) rel = &r;
    if (!rel) return oxv::fail("template_print_handout: missing relationship");
    // An external target lies outside the package and could not be copied as a part, so it is
    // refused even when the type is right.
    if (rel->external || rel->rel_type != kHandoutRelType)
      return oxv::fail("template_print_handout: wrong or external relationship");
    // Relationship targets are relative to the part that owns them, here the presentation, and not
    // to its .rels part.
    auto target = resolve_decoded_target(kPresentation, rel->target);
    if (!target) return oxv::fail("template_print_handout: invalid target");
    handout_master = std::move(target);
  }
  if (!notes && !handout_master) return std::optional<PrintSettings>{};
  return std::optional<PrintSettings>(PrintSettings{notes, handout_master});
}

oxv::Result<std::set<std::string>> print_settings_dependencies(const StagedParts& parts,
                                                               const PrintSettings& settings) {
  std::set<std::string> result;
  if (!settings.handout_master) return result;
  {
    OXV_TRY(const std::string text, print_part_text(parts, *settings.handout_master));
    oxv::xml::Tokenizer reader(text);
    while (true) {
      auto next = reader.next();
      if (!next) return oxv::fail("template_print_handout_xml: " + next.error());
      const auto& event = **next;
      // Declarations and comments before the root are skipped. The loop leaves at the first
      // element, so only the root's identity is checked here.
      if (event.kind == EventKind::end_of_input) return oxv::fail("template_print_handout_xml: missing root");
      if (!is_element(event.kind)) continue;
      if (event.name.local != "handoutMaster" || element_ns(reader, event) != kPresentationNs)
        return oxv::fail("template_print_handout_xml: wrong root");
      break;
    }
  }
  std::deque<std::string> queue{*settings.handout_master};
  while (!queue.empty()) {
    std::string name = std::move(queue.front());
    queue.pop_front();
    // A handout that leads to slides, notes, document properties or the package's own directory
    // parts would pull the template's content over the deck's. The restore also relies on this:
    // after merging these parts, the staged content types, presentation and its relationships are
    // still the deck's own.
    if (name == kPresentation || name == kContentTypes || name == "_rels/.rels" || name == kPresentationRels ||
        name.starts_with("ppt/slides/") || name.starts_with("ppt/notesSlides/") || name.starts_with("docProps/"))
      return oxv::fail("template_print_dependency_unsupported: " + name);
    if (!parts.contains(name)) return oxv::fail("template_print_dependency_missing: " + name);
    // Relationships may form cycles or share a part. Expanding each name once makes the walk end.
    if (result.contains(name)) continue;
    result.insert(name);
    const std::string rels_name = rels_part_for(name);
    // A part without a .rels part refers to nothing further and is a leaf of the walk.
    if (!parts.contains(rels_name)) continue;
    // The .rels part goes straight into the result and not into the queue, since it has to be
    // copied but has no relationships of its own to follow.
    result.insert(rels_name);
    OXV_TRY(const std::string rels_text, print_part_text(parts, rels_name));
    OXV_TRY(const auto rels, parse_relationships_strict(rels_text));
    for (const auto& rel : rels) {
      // An external target is no part of the package, so there is nothing to copy; the link itself
      // survives in the copied .rels part.
      if (rel.external) continue;
      auto target = resolve_decoded_target(name, rel.target);
      if (!target) return oxv::fail(fmt::format("template_print_dependency_invalid: {}: {}", name, rel.target));
      queue.push_back(std::move(*target));
    }
  }
  return result;
}

// Puts Default and Override entries into one map. The leading "/" of a part name keeps the two
// kinds of key apart, which effective_content_type relies on when it looks up both.
oxv::Result<std::map<std::string, std::string>> parse_content_types_strict(std::string_view xml) {
  std::map<std::string, std::string> map;
  oxv::xml::Tokenizer reader(xml);
  std::size_t depth = 0;
  bool saw_root = false;
  while (true) {
    auto next = reader.next();
    if (!next) return oxv::fail(next.error());
    const auto& event = **next;
    if (event.kind == EventKind::end_of_input) break;
    if (event.kind == EventKind::end_element) {
      if (depth > 0) --depth;
      continue;
    }
    if (!is_element(event.kind)) continue;
    if (element_ns(reader, event) != kContentTypesNs) return oxv::fail("template_print_content_types_namespace");
    if (depth == 0) {
      if (saw_root || event.name.local != "Types") return oxv::fail("template_print_content_types_root");
      saw_root = true;
    } else if (depth == 1) {
      const bool is_default = event.name.local == "Default";
      if (!is_default && event.name.local != "Override") return oxv::fail("template_print_content_types_entry");
      auto key = plain_attribute(event, is_default ? "Extension" : "PartName");
      if (!key || key->empty()) return oxv::fail("template_print_content_types_key");
      auto value = plain_attribute(event, "ContentType");
      if (!value || value->empty()) return oxv::fail("template_print_content_types_value");
      // Extensions match without regard to case, so "XML" and "xml" become the same key and a file
      // declaring both is refused as a duplicate. Part names keep their case.
      std::string k = is_default ? oxv::text::ascii_lower(*key) : *key;
      if (!map.emplace(std::move(k), std::move(*value)).second)
        return oxv::fail("template_print_content_types_duplicate");
    } else {
      // Entries hold no child elements, so anything deeper than depth 1 is refused.
      return oxv::fail("template_print_content_types_nested");
    }
    if (event.kind == EventKind::start_element) ++depth;
  }
  if (!saw_root || depth != 0) return oxv::fail("template_print_content_types_incomplete");
  return map;
}

// Returns the relationships in document order. A caller may rely on each having a non-empty ID,
// type and target, and on the IDs being unique.
oxv::Result<std::vector<Rel>> parse_relationships_strict(std::string_view xml) {
  std::vector<Rel> rels;
  std::set<std::string> ids;
  oxv::xml::Tokenizer reader(xml);
  std::size_t depth = 0;
  bool saw_root = false;
  while (true) {
    auto next = reader.next();
    if (!next) return oxv::fail("template_print_relationship_xml: " + next.error());
    const auto& event = **next;
    if (event.kind == EventKind::end_of_input) break;
    if (event.kind == EventKind::end_element) {
      if (depth > 0) --depth;
      continue;
    }
    if (!is_element(event.kind)) continue;
    const bool in_ns = element_ns(reader, event) == kPackageRelNs;
    if (depth == 0) {
      if (saw_root || !in_ns || event.name.local != "Relationships")
        return oxv::fail("template_print_relationship_xml: invalid root");
      saw_root = true;
    } else if (depth == 1) {
      if (!in_ns || event.name.local != "Relationship")
        return oxv::fail("template_print_relationship_xml: invalid entry");
      auto id = plain_attribute(event, "Id");
      auto type = plain_attribute(event, "Type");
      auto target = plain_attribute(event, "Target");
      if (!id || id->empty() || !type || type->empty() || !target || target->empty())
        return oxv::fail("template_print_relationship_xml: missing attribute");
      if (!ids.insert(*id).second) return oxv::fail("template_print_relationship_xml: duplicate ID");
      auto mode = plain_attribute(event, "TargetMode");
      if (mode && *mode != "Internal" && *mode != "External")
        return oxv::fail("template_print_relationship_xml: invalid TargetMode");
      // A missing TargetMode means Internal, so only an explicit "External" sets the flag.
      rels.push_back(Rel{std::move(*id), std::move(*type), std::move(*target), mode && *mode == "External"});
    } else {
      return oxv::fail("template_print_relationship_xml: nested entry");
    }
    if (event.kind == EventKind::start_element) ++depth;
  }
  if (!saw_root || depth != 0) return oxv::fail("template_print_relationship_xml: incomplete document");
  return rels;
}

// Inserts the elements as the root's last children and copies the other events as they stand, so
// the rest of the part keeps its form. The new elements' names and attributes are written as
// given; a caller that needs a namespace must pass its xmlns attribute.
oxv::Result<std::string> append_to_root(std::string_view xml, const std::vector<NewElement>& elements) {
  oxv::xml::Tokenizer reader(xml);
  oxv::xml::Writer writer(xml);
  auto write_new = [&] {
    for (const auto& e : elements) {
      writer.open_tag(e.name);
      for (const auto& [k, v] : e.attributes) writer.attribute(k, v);
      writer.close_empty_tag();
    }
  };
  while (true) {
    auto next = reader.next();
    if (!next) return oxv::fail(next.error());
    const auto& event = **next;
    if (event.kind == EventKind::end_of_input) break;
    // Depth 0 marks the root's own end tag, so the new elements go in just before it.
    if (event.kind == EventKind::end_element && event.depth == 0) {
      write_new();
      writer.copy(event);
    } else if (event.kind == EventKind::empty_element && event.depth == 0) {
      // <root/> becomes <root ...>new</root>: the tag's bytes without its "/>".
      std::string_view tag = event.span.of(xml);
      // Dropping two characters removes the "/>", and the loop then removes blanks before it:
      // <Types a="b" /> is cut to <Types a="b", and the ">" is written next.
      std::size_t cut = tag.size() - 2;
      while (cut > 0 && (tag[cut - 1] == ' ' || tag[cut - 1] == '\t' || tag[cut - 1] == '\n' || tag[cut - 1] == '\r'))
        --cut;
      writer.raw(tag.substr(0, cut));
      writer.raw(">");
      write_new();
      // The end tag must repeat the name with its prefix exactly as in the start tag.
      writer.raw(fmt::format("</{}>", event.name.qualified));
    } else {
      writer.copy(event);
    }
  }
  return writer.finish();
}

// Takes the lowest free number, so gaps are filled: with rId1 and rId3 in use the answer is rId2,
// and with no relationships it is rId1. The loop ends because a finite list cannot use every
// number.
std::string next_free_rel_id(const std::vector<Rel>& rels) {
  for (uint64_t n = 1;; ++n) {
    std::string id = fmt::format("rId{}", n);
    bool used = false;
    for (const auto& r : rels) used = used || r.id == id;
    if (!used) return id;
  }
}

namespace {

// The staged presentation with the handout list and the notes size written in.
oxv::Result<std::string> rewrite_presentation(std::string_view xml, const std::optional<std::string>& handout_rel_id,
                                              const std::optional<std::pair<int64_t, int64_t>>& notes_size) {
  oxv::xml::Tokenizer reader(xml);
  oxv::xml::Writer writer(xml);
  // Each flag starts true when its change was not asked for, so the check at the end fails only
  // for a requested change that found no place.
  bool block_written = !handout_rel_id;
  bool notes_written = !notes_size;
  while (true) {
    auto next = reader.next();
    if (!next) return oxv::fail("template_print_presentation_xml: " + next.error());
    const auto& event = **next;
    if (event.kind == EventKind::end_of_input) break;
    if (is_element(event.kind) && event.depth == 1 && element_ns(reader, event) == kPresentationNs) {
      // The presentation schema puts the handout list before the slide list, so it is written just
      // ahead of sldIdLst, which is then copied below as usual. A presentation without sldIdLst
      // offers no such place and ends in an error.
      if (event.name.local == "sldIdLst" && !block_written) {
        // Both prefixes are declared on the new element itself, so it is correct even when the
        // deck's root binds p or r differently or not at all.
        writer.start_element("p:handoutMasterIdLst",
                             {{"xmlns:p", kPresentationNs}, {"xmlns:r", kOfficeRelNs}});
        writer.empty_element("p:handoutMasterId", {{"r:id", *handout_rel_id}});
        writer.end_element("p:handoutMasterIdLst");
        block_written = true;
      }
      if (event.name.local == "notesSz" && notes_size && !notes_written) {
        writer.open_tag(event.name.qualified);
        // Attributes other than cx and cy are carried over; those two are left out here because a
        // repeated attribute would make the XML malformed.
        for (const auto& a : event.attributes)
          if (!(a.name.prefix.empty() && (a.name.local == "cx" || a.name.local == "cy"))) writer.copy_attribute(a);
        writer.attribute("cx", std::to_string(notes_size->first));
        writer.attribute("cy", std::to_string(notes_size->second));
        // The tag is closed the way it was found. After an open tag, its children and end tag are
        // copied by the later turns of the loop.
        if (event.kind == EventKind::empty_element)
          writer.close_empty_tag();
        else
          writer.close_tag();
        notes_written = true;
        // The rewritten tag replaces the old one, so the copy at the end of the loop must be
        // skipped.
        continue;
      }
    }
    writer.copy(event);
  }
  if (!block_written || !notes_written) return oxv::fail("template_print_legacy_presentation_required");
  auto out = writer.finish();
  if (!out) return oxv::fail("template_print_presentation_xml: " + out.error());
  return out;
}

// An Override for the exact part wins over the Default for its extension, as the packaging
// standard orders. No entry of either kind gives an empty optional.
std::optional<std::string> effective_content_type(const std::map<std::string, std::string>& map,
                                                  const std::string& name) {
  if (auto it = map.find("/" + name); it != map.end()) return it->second;
  if (auto it = map.find(ext_of(name)); it != map.end()) return it->second;
  return std::nullopt;
}

// Checks the finished copy by reading it afresh: it must yield the wanted settings, and the
// relationships in its .rels parts must lead to parts that exist. This covers the whole deck, so a
// dangling relationship that was there before the restore also makes it fail.
bool staged_deck_complete(const StagedParts& deck, const PrintSettings& wanted) {
  auto captured = capture_print_settings(deck);
  if (!captured || !*captured) return false;
  if ((*captured)->handout_master != wanted.handout_master) return false;
  // A template without a notes size makes no demand, so the deck keeps its own.
  if (wanted.notes_size && (*captured)->notes_size != wanted.notes_size) return false;
  for (const auto& [name, bytes] : deck) {
    if (!name.ends_with(".rels")) continue;
    auto owner = owner_part_for_rels(name);
    if (!owner || !oxv::text::is_valid_utf8(bytes)) return false;
    auto has_part = [&](std::string_view part) { return deck.contains(std::string(part)); };
    if (!missing_relationship_targets(*owner, bytes, has_part).empty()) return false;
  }
  return true;
}

}  // namespace

// Works in three stages: compare the settings of both packages, build the staged copy, then verify
// it and write the differences. Running it again on a restored deck finds equal parts and returns
// an empty list.
oxv::Result<std::vector<std::string>> restore_template_print_settings(PptxDocument& deck, const PptxDocument& tmpl) {
  const StagedParts& source = tmpl.parts;
  // Every edit goes into this copy. The returns below can then leave at any point without having
  // to undo anything.
  StagedParts staged = deck.parts;

  OXV_TRY(const auto source_settings, capture_print_settings(source));
  if (!source_settings) return oxv::fail("template_print_source_settings_required");
  OXV_TRY(const auto deck_settings, capture_print_settings(staged));
  if (!deck_settings) return oxv::fail("template_print_legacy_settings_required");
  // A deck that already names the same handout master part is accepted and its parts are still
  // compared below. One that names another is refused, since a presentation can hold only one.
  if (deck_settings->handout_master && deck_settings->handout_master != source_settings->handout_master)
    return oxv::fail("template_print_handout_conflict");
  // A change is due only when the template declares a size and the deck's differs. If the deck
  // declares none, the next check refuses it, so a notes element is there to rewrite later.
  const bool notes_change = source_settings->notes_size && deck_settings->notes_size != source_settings->notes_size;
  if (notes_change && deck_settings->notes_size != kReplaceableNotesSize)
    return oxv::fail("template_print_nonlegacy_notes_canvas");

  OXV_TRY(const auto dependencies, print_settings_dependencies(source, *source_settings));
  OXV_TRY(const std::string source_ct_text, print_part_text(source, kContentTypes));
  OXV_TRY(const auto source_ct, parse_content_types_strict(source_ct_text));
  OXV_TRY(const std::string deck_ct_text, print_part_text(staged, kContentTypes));
  OXV_TRY(const auto deck_ct, parse_content_types_strict(deck_ct_text));
  if (source_settings->handout_master) {
    // The lookup uses the part name directly, so the handout type must come from an Override; a
    // Default for the extension is not enough.
    auto it = source_ct.find("/" + *source_settings->handout_master);
    if (it == source_ct.end() || it->second != kHandoutContentType)
      return oxv::fail("template_print_handout_content_type_required");
  }

  std::vector<NewElement> overrides;
  for (const auto& name : dependencies) {
    auto bytes = source.find(name);
    if (bytes == source.end()) return oxv::fail("template_print_source_part_required");
    // A part of the same name with equal bytes is shared, but different bytes mean that the deck
    // uses the name for something else, and overwriting it would damage the deck.
    if (auto have = staged.find(name); have != staged.end() && have->second != bytes->second)
      return oxv::fail("template_print_dependency_conflict: " + name);
    auto content_type = effective_content_type(source_ct, name);
    if (!content_type) return oxv::fail("template_print_source_content_type_required");
    if (auto it = deck_ct.find("/" + name); it != deck_ct.end() && it->second != *content_type)
      return oxv::fail("template_print_content_type_conflict: " + name);
    // An Override is added only when the deck's present rules give the part another type or none.
    // If the deck's xml Default gives a theme part plain XML, for example, the part needs its own
    // entry; an image whose extension has the same Default in both packages needs none.
    if (effective_content_type(deck_ct, name) != content_type)
      overrides.push_back(NewElement{
          "Override", {{"xmlns", std::string(kContentTypesNs)}, {"PartName", "/" + name}, {"ContentType", *content_type}}});
    staged[name] = bytes->second;
  }
  if (!overrides.empty()) {
    OXV_TRY(staged[std::string(kContentTypes)], append_to_root(deck_ct_text, overrides));
  }

  std::optional<std::string> new_rel_id;
  if (source_settings->handout_master && !deck_settings->handout_master) {
    OXV_TRY(const std::string rels_text, print_part_text(staged, kPresentationRels));
    OXV_TRY(const auto rels, parse_relationships_strict(rels_text));
    // The presentation names no handout master here, so a relationship of this type would be a
    // stray one, and adding another would leave two.
    for (const auto& r : rels)
      if (r.rel_type == kHandoutRelType) return oxv::fail("template_print_undeclared_handout_relationship");
    new_rel_id = next_free_rel_id(rels);
    auto target = relative_target(kPresentation, *source_settings->handout_master);
    if (!target) return oxv::fail("template_print_target_invalid");
    NewElement rel{"Relationship",
                   {{"xmlns", std::string(kPackageRelNs)},
                    {"Id", *new_rel_id},
                    {"Type", std::string(kHandoutRelType)},
                    {"Target", *target}}};
    OXV_TRY(staged[std::string(kPresentationRels)], append_to_root(rels_text, {rel}));
  }

  // The relationship ID chosen above ties the two edits together: the list entry in the
  // presentation must carry the ID just added to its .rels part.
  if (new_rel_id || notes_change) {
    OXV_TRY(const std::string presentation, print_part_text(staged, kPresentation));
    OXV_TRY(staged[std::string(kPresentation)],
            rewrite_presentation(presentation, new_rel_id,
                                 notes_change ? source_settings->notes_size : std::nullopt));
  }

  if (!staged_deck_complete(staged, *source_settings)) return oxv::fail("template_print_restoration_incomplete");

  std::vector<std::string> changed;
  for (const auto& [name, bytes] : staged) {
    // Parts absent from the deck and parts with other bytes count as changed. Untouched parts are
    // not written again.
    auto have = deck.part_bytes(name);
    if (!have || *have != bytes) changed.push_back(name);
  }
  // The staged parts sit in an unordered map, so sorting gives the caller a stable list and the
  // writes a fixed order.
  std::sort(changed.begin(), changed.end());
  for (const auto& name : changed) deck.replace_part(name, staged[name]);
  return changed;
}

}  // namespace pptx_gen::template_print

namespace pptx_gen {

// A member form of the function above: this deck is the one changed, and the template is only
// read.
oxv::Result<std::vector<std::string>> PptxDocument::restore_template_print_settings(const PptxDocument& tmpl) {
  return template_print::restore_template_print_settings(*this, tmpl);
}

}  // namespace pptx_gen
