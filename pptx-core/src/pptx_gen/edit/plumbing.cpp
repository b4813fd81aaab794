/*
 * Edits the relationship parts and the content type list of a package as plain text, cutting at
 * tag positions so that everything outside the touched tag keeps its exact bytes. The relationship
 * functions take the text of a part and return new text with the id to use, which the caller has
 * to store; the content type functions read and replace [Content_Types].xml in the document
 * themselves. Both rest on the same helpers, which read an attribute, set an attribute and insert
 * before an end tag. Removing an orphaned part combines them, following relationships to whatever
 * the part alone kept in use.
 */
#include "pptx_gen/edit/plumbing.h"

#include <algorithm>
#include <map>
#include <set>

#include <fmt/format.h>

#include "common/text.h"
#include "common/xml.h"
#include "pptx_gen/core.h"
#include "pptx_gen/edit/numbering.h"
#include "pptx_gen/opc.h"

namespace pptx_gen::edit {
namespace {

constexpr std::string_view kPlumbingContentTypes = "[Content_Types].xml";

// The value of attribute `name` written with double quotes in one tag, the name standing at the start
// of the tag's attribute list or after white space, so that "Id" never matches the tail of "r:Id".
std::optional<std::string_view> tag_attr(std::string_view tag, std::string_view name) {
  for (std::size_t at = tag.find(name); at != std::string_view::npos; at = tag.find(name, at + 1)) {
    // The equals sign and the quote must follow the name directly. Single quotes or spaces around
    // "=" do not match, and the attribute then counts as absent.
    if (tag.substr(at + name.size(), 2) != "=\"") continue;
    if (at == 0 || !oxv::text::is_white_space(static_cast<unsigned char>(tag[at - 1]))) continue;
    const std::size_t begin = at + name.size() + 2;
    const std::size_t end = tag.find('"', begin);
    if (end == std::string_view::npos) return std::nullopt;
    return tag.substr(begin, end - begin);
  }
  return std::nullopt;
}

// Gives the rooted form that PartName uses: "ppt/slides/slide1.xml" and "/ppt/slides/slide1.xml"
// both become "/ppt/slides/slide1.xml", so callers may pass either.
std::string part_name_attr(std::string_view part) {
  std::size_t start = 0;
  while (start < part.size() && part[start] == '/') ++start;
  return "/" + std::string(part.substr(start));
}

// Returns a copy, because the callers cut the old text into pieces and then replace the very part
// it came from.
oxv::Result<std::string> content_types_text(const PptxDocument& doc) {
  auto text = doc.part_text(std::string(kPlumbingContentTypes));
  if (!text) return oxv::fail("Content_Types missing");
  return std::string(*text);
}

}  // namespace

std::optional<std::string_view> attr_in_tag(std::string_view tag, std::string_view name) { return tag_attr(tag, name); }

// Examples for the range 1 to 10: {2, 5} gives 6, leaving the gaps alone, and {1, 2, 10} gives 3.
// When all taken numbers lie below low, low itself is the answer. `none` is returned as given,
// without a range check.
uint64_t next_free_number(const std::vector<uint64_t>& taken, uint64_t low, uint64_t high, uint64_t none) {
  if (taken.empty()) return none;
  const uint64_t largest = *std::max_element(taken.begin(), taken.end());
  if (largest < high) return std::max(largest + 1, low);
  // At the top of the range a number one past the largest would repeat it or leave the range: take the
  // smallest one nobody holds instead.
  std::set<uint64_t> used(taken.begin(), taken.end());
  // While a free number exists, the loop finds it after at most one step more than there are used
  // numbers, so even a range of 32-bit size is not walked in full.
  for (uint64_t n = low; n <= high; ++n)
    if (!used.contains(n)) return n;
  return high;
}

std::string rel_type(std::string_view kind) { return std::string(kRelTypeBase) + std::string(kind); }

// Takes the first gap, counting from 1: with chart1.xml and chart3.xml present the result is
// chart2.xml. The name is not reserved, so a second call before the part is added returns the same
// one.
std::string unique_part_name(const PptxDocument& doc, std::string_view prefix, std::string_view suffix) {
  for (uint64_t n = 1;; ++n) {
    std::string name = fmt::format("{}{}{}", prefix, n, suffix);
    if (!doc.parts.contains(name)) return name;
  }
}

// Replaces the value when the attribute is there and appends the attribute when it is not. The
// value is escaped here, so callers pass it raw; escaping it beforehand would do so twice.
std::string set_tag_attribute(std::string_view tag, std::string_view name, std::string_view value) {
  const std::string escaped = oxv::xml::escape_markup(value);
  const std::string needle = std::string(name) + "=\"";
  const std::size_t at = tag.find(needle);
  if (at != std::string_view::npos) {
    const std::size_t begin = at + needle.size();
    const std::size_t end = tag.find('"', begin);
    if (end != std::string_view::npos)
      return std::string(tag.substr(0, begin)) + escaped + std::string(tag.substr(end));
  }
  const std::string attribute = fmt::format(" {}=\"{}\"", name, escaped);
  // "/>" is looked for first so that a new attribute lands before the slash of a self-closed tag.
  // Going by ">" alone would put it between the slash and the bracket and break the tag.
  std::size_t place = tag.rfind("/>");
  if (place == std::string_view::npos) place = tag.rfind('>');
  if (place == std::string_view::npos) return std::string(tag) + attribute;
  return std::string(tag.substr(0, place)) + attribute + std::string(tag.substr(place));
}

// Adds the fragment as the last child of the element and returns the new text. The fragment goes
// in as it stands, so the caller must have escaped it.
oxv::Result<std::string> insert_before_closing_tag(std::string_view xml, std::string_view element,
                                                   std::string_view fragment) {
  const std::string closing = fmt::format("</{}>", element);
  if (const std::size_t at = xml.rfind(closing); at != std::string_view::npos)
    return std::string(xml.substr(0, at)) + std::string(fragment) + std::string(xml.substr(at));
  // The empty-element form, also with attributes: a relationships part always declares its namespace,
  // so an empty one reads <Relationships xmlns="..."/>.
  const std::string open = fmt::format("<{}", element);
  // Walks backwards through the matches. At position 0 it must stop by hand: at - 1 would wrap to
  // the largest value and restart the search from the end, without end.
  for (std::size_t at = xml.rfind(open); at != std::string_view::npos; at = at == 0 ? std::string_view::npos : xml.rfind(open, at - 1)) {
    const std::size_t after = at + open.size();
    if (after >= xml.size()) continue;
    const char c = xml[after];
    // The next character keeps a longer name from matching, as "<Relationships" would when the
    // element is "Relationship".
    if (c != '/' && c != ' ' && c != '\t' && c != '\n' && c != '\r') continue;
    const std::size_t gt = xml.find('>', after);
    if (gt == std::string_view::npos || xml[gt - 1] != '/') break;
    // Opens the empty element and closes it after the fragment: <Types xmlns="x"/> with fragment F
    // becomes <Types xmlns="x">F</Types>.
    return std::string(xml.substr(0, gt - 1)) + ">" + std::string(fragment) + closing + std::string(xml.substr(gt + 1));
  }
  return oxv::fail(fmt::format("missing closing tag for {}", element));
}

namespace {

// upsert_relationship, with `parsed()` giving parse_rels(rels) when a new id has to be numbered.
template <class Parsed>
oxv::Result<RelUpsert> upsert_relationship_with(std::string_view rels, Parsed&& parsed, std::string_view kind,
                                                std::string_view type, std::string_view target) {
  // The trailing space keeps the enclosing <Relationships element from matching.
  constexpr std::string_view kOpen = "<Relationship ";
  for (std::size_t at = rels.find(kOpen); at != std::string_view::npos; at = rels.find(kOpen, at + 1)) {
    const std::size_t end = rels.find('>', at);
    if (end == std::string_view::npos) return oxv::fail("malformed Relationship element");
    const std::string_view tag = rels.substr(at, end + 1 - at);
    auto element_type = tag_attr(tag, "Type");
    if (!element_type) continue;
    // The kind is the last segment of the type, so a relationship is recognised whatever base its
    // type address has.
    const std::size_t slash = element_type->rfind('/');
    const std::string_view element_kind =
        slash == std::string_view::npos ? *element_type : element_type->substr(slash + 1);
    if (element_kind != kind) continue;
    auto id = tag_attr(tag, "Id");
    if (!id) return oxv::fail(fmt::format("{} relationship has no Id", kind));
    // Only Target changes. The id stays, so r:id references in the owning part still hold, and the
    // id returned is the one already there. The first relationship of the kind is the one
    // rewritten.
    return RelUpsert{std::string(rels.substr(0, at)) + set_tag_attribute(tag, "Target", target) +
                         std::string(rels.substr(end + 1)),
                     std::string(*id)};
  }
  // Ids that are not "rId" plus a number take no part in the numbering: rId1, rId7 and "theme"
  // lead to rId8. A part without numbered ids starts at rId1.
  std::vector<uint64_t> numbers;
  for (const Rel& rel : parsed())
    if (auto n = rid_number(rel.id)) numbers.push_back(*n);
  const std::string id = fmt::format("rId{}", next_free_number(numbers, 1, kMaxU32, 1));
  OXV_TRY(auto text, insert_before_closing_tag(rels, "Relationships",
                                               fmt::format(R"(<Relationship Id="{}" Type="{}" Target="{}"/>)",
                                                           oxv::xml::escape_markup(id), oxv::xml::escape_markup(type), oxv::xml::escape_markup(target))));
  return RelUpsert{std::move(text), id};
}

}  // namespace

oxv::Result<RelUpsert> upsert_relationship(std::string_view rels, std::string_view kind, std::string_view type,
                                           std::string_view target) {
  return upsert_relationship_with(rels, [&] { return parse_rels(rels); }, kind, type, target);
}

// For callers that have already parsed the part. `parsed` must belong to the same text as `rels`,
// since new ids are numbered from it and an outdated list could hand out an id that is taken.
oxv::Result<RelUpsert> upsert_relationship(std::string_view rels, const std::vector<Rel>& parsed, std::string_view kind,
                                           std::string_view type, std::string_view target) {
  // The return type is spelled out because a lambda would otherwise return the vector by value and
  // copy it.
  return upsert_relationship_with(
      rels, [&]() -> const std::vector<Rel>& { return parsed; }, kind, type, target);
}

// Makes sure that source points to target_part and gives the id to refer to it by. If it already
// does, the text comes back unchanged; otherwise the relative target is worked out and handed to
// the upsert.
oxv::Result<RelUpsert> relate_parts(std::string_view rels, std::string_view source, std::string_view kind,
                                    std::string_view type, std::string_view target_part) {
  for (const Rel& rel : parse_rels(rels)) {
    if (rel.external || rel.kind() != kind) continue;
    // Resolved part names are compared, not the written targets, so a relative and a rooted
    // spelling of the same part count as equal.
    if (resolve_target(source, rel.target) == std::optional<std::string>(std::string(target_part)))
      return RelUpsert{std::string(rels), rel.id};
    // Only the first internal relationship of the kind is compared; a later one that already
    // points to the part is not looked for.
    break;
  }
  auto relative = relative_target(source, target_part);
  if (!relative) return oxv::fail(fmt::format("cannot relate {} to {}", source, target_part));
  return upsert_relationship(rels, kind, type, *relative);
}

// Sets the type on the first Override of this part, or adds an Override at the end of the list. A
// malformed tag met on the way ends the call before anything is written.
oxv::Status upsert_content_type_override(PptxDocument& doc, std::string_view part, std::string_view content_type) {
  const std::string name = part_name_attr(part);
  OXV_TRY(auto xml, content_types_text(doc));
  constexpr std::string_view kOpen = "<Override ";
  for (std::size_t at = xml.find(kOpen); at != std::string::npos; at = xml.find(kOpen, at + 1)) {
    const std::size_t end = xml.find('>', at);
    if (end == std::string::npos) return oxv::fail("malformed Content_Types Override");
    const std::string_view tag = std::string_view(xml).substr(at, end + 1 - at);
    if (tag_attr(tag, "PartName") != std::optional<std::string_view>(name)) continue;
    doc.replace_part(std::string(kPlumbingContentTypes),
                     xml.substr(0, at) + set_tag_attribute(tag, "ContentType", content_type) + xml.substr(end + 1));
    return {};
  }
  OXV_TRY(auto text, insert_before_closing_tag(xml, "Types",
                                               fmt::format(R"(<Override PartName="{}" ContentType="{}"/>)",
                                                           oxv::xml::escape_markup(name), oxv::xml::escape_markup(content_type))));
  doc.replace_part(std::string(kPlumbingContentTypes), std::move(text));
  return {};
}

// Does the work of the single form for many parts with one read and one write of the list, instead
// of a scan and a rewrite for each part.
oxv::Status upsert_content_type_overrides(PptxDocument& doc,
                                         const std::vector<std::pair<std::string, std::string_view>>& entries) {
  std::vector<std::string> names;
  names.reserve(entries.size());
  for (const auto& [part, type] : entries) names.push_back(part_name_attr(part));
  // Compared after the leading slash is made uniform, so "ppt/a.xml" and "/ppt/a.xml" count as the
  // same part. The update map below holds one type for each tag and could not apply two in order.
  if (std::set<std::string_view>(names.begin(), names.end()).size() != names.size()) {
    // A part named twice sees its own first override: one at a time, in order.
    for (const auto& [part, type] : entries) OXV_TRY_VOID(upsert_content_type_override(doc, part, type));
    return {};
  }
  OXV_TRY(auto xml, content_types_text(doc));
  // Where each override stands (the first one of a part name), read once.
  std::map<std::string_view, std::pair<std::size_t, std::size_t>> present;
  constexpr std::string_view kOpen = "<Override ";
  for (std::size_t at = xml.find(kOpen); at != std::string::npos; at = xml.find(kOpen, at + 1)) {
    const std::size_t end = xml.find('>', at);
    if (end == std::string::npos) return oxv::fail("malformed Content_Types Override");
    // The keys are views into xml, which therefore must not change while the map is in use; the
    // result is built in a separate string. try_emplace keeps the first of several overrides with
    // one name.
    if (auto name = tag_attr(std::string_view(xml).substr(at, end + 1 - at), "PartName"))
      present.try_emplace(*name, at, end);
  }
  std::map<std::size_t, std::pair<std::size_t, std::string_view>> updates;  // by tag start: tag end, type
  std::string added;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (auto found = present.find(names[i]); found != present.end()) {
      updates.emplace(found->second.first, std::pair{found->second.second, entries[i].second});
    } else {
      added += fmt::format(R"(<Override PartName="{}" ContentType="{}"/>)", oxv::xml::escape_markup(names[i]),
                           oxv::xml::escape_markup(entries[i].second));
    }
  }
  std::string out;
  out.reserve(xml.size() + added.size());
  std::size_t copied = 0;
  // The map is sorted by position, so the text can be copied once from left to right whatever the
  // order of entries. For a tag from 100 to 160, the text before 100 is copied, the changed tag is
  // added and copying resumes at 161.
  for (const auto& [at, update] : updates) {
    out.append(xml, copied, at - copied);
    out += set_tag_attribute(std::string_view(xml).substr(at, update.first + 1 - at), "ContentType", update.second);
    copied = update.first + 1;
  }
  out.append(xml, copied);
  // New overrides go in after the updates, because the stored positions refer to the old text.
  // They keep the order of entries.
  if (!added.empty()) {
    OXV_TRY(out, insert_before_closing_tag(out, "Types", added));
  }
  doc.replace_part(std::string(kPlumbingContentTypes), std::move(out));
  return {};
}

// Cuts out each self-closed Override of the part, not just the first. A part without one is no
// error; the list is then written back with the same text.
oxv::Status remove_content_type_override(PptxDocument& doc, std::string_view part) {
  const std::string name = part_name_attr(part);
  OXV_TRY(auto xml, content_types_text(doc));
  constexpr std::string_view kOpen = "<Override ";
  std::string out;
  std::size_t copied = 0;
  for (std::size_t at = xml.find(kOpen); at != std::string::npos; at = xml.find(kOpen, at + 1)) {
    // An Override is self-closed; one written with a closing tag (or not closed at all) is kept as it
    // stands rather than swallowing the elements after it.
    const std::size_t gt = xml.find('>', at);
    if (gt == std::string::npos) break;
    if (gt == 0 || xml[gt - 1] != '/') continue;
    const std::string_view tag = std::string_view(xml).substr(at, gt + 1 - at);
    if (tag_attr(tag, "PartName") != std::optional<std::string_view>(name)) continue;
    out.append(xml, copied, at - copied);
    copied = gt + 1;
  }
  out.append(xml, copied);
  doc.replace_part(std::string(kPlumbingContentTypes), std::move(out));
  return {};
}

// Registers a content type for a file extension. An entry that exists, compared without regard to
// case so that "PNG" is found for "png", has its type overwritten, which affects every part
// relying on that default.
oxv::Status ensure_content_type_default(PptxDocument& doc, std::string_view extension,
                                        std::string_view content_type) {
  OXV_TRY(auto xml, content_types_text(doc));
  constexpr std::string_view kOpen = "<Default ";
  for (std::size_t at = xml.find(kOpen); at != std::string::npos; at = xml.find(kOpen, at + 1)) {
    const std::size_t end = xml.find('>', at);
    if (end == std::string::npos) return oxv::fail("malformed Content_Types Default");
    const std::string_view tag = std::string_view(xml).substr(at, end + 1 - at);
    auto ext = tag_attr(tag, "Extension");
    if (!ext || !oxv::text::equal_ignoring_ascii_case(*ext, extension)) continue;
    doc.replace_part(std::string(kPlumbingContentTypes),
                     xml.substr(0, at) + set_tag_attribute(tag, "ContentType", content_type) + xml.substr(end + 1));
    return {};
  }
  const std::string element =
      fmt::format(R"(<Default Extension="{}" ContentType="{}"/>)", oxv::xml::escape_markup(extension), oxv::xml::escape_markup(content_type));
  // A new Default goes ahead of the first Override, which keeps the defaults together; without
  // overrides it becomes the last child.
  std::size_t place = xml.find("<Override ");
  if (place == std::string::npos) place = xml.rfind("</Types>");
  if (place == std::string::npos) return oxv::fail("missing closing tag for Types");
  doc.replace_part(std::string(kPlumbingContentTypes), xml.substr(0, place) + element + xml.substr(place));
  return {};
}

// Removes a part that no internal relationship points to, and then whatever only that part kept in
// use. The caller has to drop its own relationship to the part first, since one remaining
// reference keeps it.
oxv::Status remove_orphaned_part(PptxDocument& doc, std::string_view part) {
  // Depth-first in the order the dependencies are listed, without recursion: a hostile package may
  // chain thousands of parts.
  std::vector<std::string> pending{std::string(part)};
  while (!pending.empty()) {
    const std::string name = std::move(pending.back());
    pending.pop_back();
    // The same name can be pending twice, when two removed parts shared a dependency. The second
    // time it is already gone.
    if (!doc.parts.contains(name)) continue;
    bool used = false;
    for (const auto& [rels_name, bytes] : doc.parts) {
      if (!rels_name.ends_with(".rels")) continue;
      auto owner = owner_part_for_rels(rels_name);
      if (!owner || !oxv::text::is_valid_utf8(bytes)) continue;
      for (const Rel& rel : parse_rels(bytes))
        if (!rel.external && resolve_target(*owner, rel.target) == std::optional<std::string>(name)) {
          used = true;
          break;
        }
      if (used) break;
    }
    // A part still in use stays, and its dependencies are not looked at, because it goes on
    // needing them.
    if (used) continue;
    // The dependencies have to be collected now, as the relationships part that lists them is
    // removed next.
    std::vector<std::string> dependencies;
    const std::string own_rels = rels_part_for(name);
    if (auto text = doc.part_text(own_rels))
      for (const Rel& rel : parse_rels(*text))
        if (!rel.external)
          if (auto target = resolve_target(name, rel.target)) dependencies.push_back(std::move(*target));
    // The part's own relationships must be gone before its dependencies are tested. A removed
    // chart would otherwise still count as a user of its workbook and the workbook would stay
    // behind.
    doc.remove_part(name);
    doc.remove_part(own_rels);
    OXV_TRY_VOID(remove_content_type_override(doc, name));
    // The last entry is popped first, so pushing in reverse makes the first listed dependency the
    // next one handled.
    for (auto it = dependencies.rbegin(); it != dependencies.rend(); ++it) pending.push_back(std::move(*it));
  }
  return {};
}

// Reports without changing anything: one line for each relationship whose target part is missing,
// headed by the name of the relationships part. An empty list means no problem was found.
std::vector<std::string> dangling_relationship_problems(const PptxDocument& doc) {
  std::vector<std::string> problems;
  for (const auto& [name, bytes] : doc.parts) {
    if (!name.ends_with(".rels")) continue;
    auto owner = owner_part_for_rels(name);
    if (!owner) continue;
    // Text that is not UTF-8 is reported as a problem of its own and not parsed, and the check
    // goes on with the next part.
    if (!oxv::text::is_valid_utf8(bytes)) {
      problems.push_back(fmt::format("{}: relationships part is not UTF-8", name));
      continue;
    }
    for (const std::string& problem :
         missing_relationship_targets(*owner, bytes, [&](std::string_view p) { return doc.parts.contains(std::string(p)); }))
      problems.push_back(fmt::format("{}: {}", name, problem));
  }
  // Sorting makes the report independent of the order in which the parts are stored.
  std::sort(problems.begin(), problems.end());
  return problems;
}

}  // namespace pptx_gen::edit
