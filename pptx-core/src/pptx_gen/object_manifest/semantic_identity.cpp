/*
 * Gives each slide of a deck a stable id and seals parts, ids and content hashes into one
 * self-checking identity record. Building starts from the resolved params: ids are chosen per
 * slide part, written into the outline and the object manifest, and only then hashed, since the
 * hashes cover object ids that contain the slide id. The record is stored in the params under
 * "semantic_identity", and a marker with each id can be put into the slide XML. Before an edit,
 * the verification recomputes the hashes and demands that params, embedded record and document
 * agree slide by slide. Outline and manifest entries are matched to slides by position, identity
 * entries by part path.
 */
#include "pptx_gen/object_manifest/semantic_identity.h"

#include <algorithm>
#include <map>

#include <fmt/format.h>

#include "common/crypto.h"
#include "common/text.h"
#include "common/xml.h"
#include "pptx_gen/core.h"
#include "pptx_gen/object_manifest/manifest.h"

namespace pptx_gen::object_manifest {
namespace {

using Json = oxv::Json;

// True for a string of exactly 64 hex digits, the length of a SHA-256 in hex; a null pointer or
// another JSON type gives false, so lookups can be passed in unchecked.
bool is_hash(const Json* value) {
  if (!value || !value->is_string()) return false;
  const std::string& text = value->get_ref<const std::string&>();
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) { return oxv::text::hex_digit_value(c) >= 0; });
}

// A missing or non-string value becomes the empty string, which the id check then rejects.
std::string string_of(const Json* value) { return value && value->is_string() ? value->get<std::string>() : std::string(); }

// The input of the deck id hash. It holds no deck id because that id is derived from it.
Json hashed_slides_frame(const Json& slides) {
  Json frame = Json::object();
  frame["schema_version"] = 1;
  frame["slides"] = slides;
  return frame;
}

// The input of "manifest_sha256": the deck id joins the slides here, so the deck id has to be
// computed first. Changing a key in this frame or the one above invalidates identities already
// stored.
Json manifest_frame(const std::string& deck_id, const Json& slides) {
  Json frame = Json::object();
  frame["schema_version"] = 1;
  frame["deck_id"] = deck_id;
  frame["slides"] = slides;
  return frame;
}

// Depends on the slide entries alone: "deck-" plus the first 24 hex digits of their hash, 29
// characters in all, which is the length the validation insists on.
std::string deck_id_of(const Json& slides) { return "deck-" + canonical_sha256(hashed_slides_frame(slides)).substr(0, 24); }

const std::string kObjectsUnavailable = "semantic identity manifest objects are unavailable";

// The page at 0-based index k, or null when the list is absent, not an array or too short. The
// pointer leads into `params`, so it must not be kept across changes to them.
const Json* page_ir_page(const Json& params, std::size_t k) {
  const Json* pages = oxv::json::pointer(params, "/page_ir/pages");
  if (!pages || !pages->is_array() || k >= pages->size()) return nullptr;
  return &(*pages)[k];
}

// A page without elements carries no design worth sealing; a null page, a missing list and an
// empty list all give false.
bool has_elements(const Json* page) {
  const Json* elements = page ? json_member(*page, "elements") : nullptr;
  return elements && elements->is_array() && !elements->empty();
}

// Derives an id from the hash of `text` and lengthens it on collision: 16 digits first, then 24,
// 32 and 64. The same text and the same taken ids give the same result on every run. If even the
// full digest is taken it is returned anyway, and the caller's insertion into its chosen set
// reports a duplicate among those. The longest result has 70 characters, within the 128 a slide id
// may have.
std::string hashed_id(std::string_view text, const std::set<std::string>& previous, const std::set<std::string>& chosen) {
  const std::string digest = oxv::crypto::sha256_hex(text);
  for (std::size_t digits : {16, 24, 32, 64}) {
    std::string id = "slide-" + digest.substr(0, digits);
    if (!previous.contains(id) && !chosen.contains(id)) return id;
  }
  return "slide-" + digest;
}

// The outline field that holds a role's content; empty for other roles, whose "source_path" is
// then left alone. Except for "body", the result is the argument itself, so it is valid only as
// long as the caller's string.
std::string_view outline_key_of(std::string_view role) {
  if (role == "title" || role == "subtitle" || role == "visual" || role == "chart" || role == "table" || role == "notes")
    return role;
  if (role == "body") return "bullets";
  return {};
}

}  // namespace

// Hashes the canonical text of the value, so any change in how that text is produced changes every
// id and hash built here.
std::string canonical_sha256(const oxv::Json& value) { return oxv::crypto::sha256_hex(oxv::json::canonical(value)); }

// Accepts 1 to 128 ASCII letters, digits, '-' and '_', measured after trimming. The narrow
// alphabet also keeps ':' out, which separates the slide id from the role in object ids.
bool is_valid_stable_slide_id(std::string_view id) {
  const std::string_view trimmed = oxv::text::trim(id);
  if (trimmed.empty() || trimmed.size() > 128) return false;
  return std::all_of(trimmed.begin(), trimmed.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

// Accepts only a file directly in the slide folder. The prefix has 11 characters, so
// "ppt/slides/slide1.xml" leaves "slide1.xml"; "ppt/slides/_rels/a.xml" fails on its extra slash,
// and a bare ".xml" fails because the name must be longer than the extension.
bool is_valid_slide_part(std::string_view part) {
  if (!part.starts_with("ppt/slides/")) return false;
  const std::string_view name = part.substr(11);
  return name.size() > 4 && name.ends_with(".xml") && name.find('/') == std::string_view::npos &&
         name.find('\\') == std::string_view::npos && name.find("..") == std::string_view::npos;
}

// Checks form first, then the seals, and returns a copy of the slides array, so the result does
// not depend on the identity passed in. Callers can read "part", "slide_id" and
// "object_contract_sha256" of each returned entry without further type checks.
oxv::Result<oxv::Json> validate_semantic_identity(const oxv::Json& identity) {
  if (oxv::json::canonical(identity).size() > kMaxIdentityBytes) return oxv::fail("embedded semantic identity is too large");
  const Json* version = json_member(identity, "schema_version");
  // The number must be stored as an integer: 1 passes, 1.0 and "1" do not.
  if (!version || !version->is_number_integer() || oxv::json::as_i64(*version) != std::optional<int64_t>(1))
    return oxv::fail("embedded semantic identity schema is unsupported");
  const Json* deck_id = json_member(identity, "deck_id");
  if (!deck_id || !deck_id->is_string() || deck_id->get_ref<const std::string&>().size() != 29 ||
      !deck_id->get_ref<const std::string&>().starts_with("deck-"))
    return oxv::fail("embedded semantic identity deck ID is invalid");
  const Json* hash = json_member(identity, "manifest_sha256");
  if (!is_hash(hash)) return oxv::fail("embedded semantic identity hash is invalid");
  const Json* slides = json_member(identity, "slides");
  if (!slides || !slides->is_array() || slides->empty() || slides->size() > kMaxIdentitySlides)
    return oxv::fail("embedded semantic identity slides are invalid");
  std::set<std::string> parts, ids;
  for (const auto& slide : *slides) {
    const Json* part = json_member(slide, "part");
    if (!part || !part->is_string() || !is_valid_slide_part(part->get_ref<const std::string&>()))
      return oxv::fail("embedded semantic identity slide part is invalid");
    const Json* id = json_member(slide, "slide_id");
    if (!id || !id->is_string() || !is_valid_stable_slide_id(id->get_ref<const std::string&>()))
      return oxv::fail("embedded semantic identity slide ID is invalid");
    if (!is_hash(json_member(slide, "object_contract_sha256")))
      return oxv::fail("embedded semantic object contract hash is invalid");
    // Part and id must each be unique on their own, because later steps look slides up by part and
    // tell objects apart by slide id.
    if (!parts.insert(part->get<std::string>()).second || !ids.insert(id->get<std::string>()).second)
      return oxv::fail("embedded semantic identity contains duplicate slides");
    // This hash is optional, since pages without elements get none, but when the key is present
    // its value must be a hash; null is refused too.
    if (const Json* ir = json_member(slide, "page_ir_sha256"); ir && !is_hash(ir))
      return oxv::fail("embedded PageIR design hash is invalid");
  }
  // Both values are recomputed from the slides. The first comparison covers the deck id as stated,
  // the second proves that this deck id really follows from the slides.
  if (canonical_sha256(manifest_frame(deck_id->get<std::string>(), *slides)) != hash->get_ref<const std::string&>())
    return oxv::fail("embedded semantic identity hash mismatch");
  if (deck_id_of(*slides) != deck_id->get_ref<const std::string&>())
    return oxv::fail("embedded semantic identity deck ID mismatch");
  return *slides;
}

// Hashes what identifies the objects of a slide: id, role, kind and shape name. Text, source path
// and edit ops stay out, so changing those keeps the hash, while renaming a shape or adding a
// non-notes object changes it.
oxv::Result<std::string> object_contract_sha256(const oxv::Json& entry) {
  const Json* objects = json_member(entry, "objects");
  if (!objects || !objects->is_array()) return oxv::fail(kObjectsUnavailable);
  std::vector<Json> contract;
  for (const auto& object : *objects) {
    const Json* id = json_member(object, "object_id");
    if (!id || !id->is_string()) return oxv::fail("semantic identity object ID is unavailable");
    const Json* role = json_member(object, "role");
    if (!role || !role->is_string()) return oxv::fail("semantic identity object role is unavailable");
    // Notes are skipped, so adding or removing them does not alter the contract. The id and role
    // checks above still apply to them, but the kind check does not.
    if (*role == "notes") continue;
    const Json* kind = json_member(object, "kind");
    if (!kind || !kind->is_string()) return oxv::fail("semantic identity object kind is unavailable");
    const Json* shape = json_member(object, "shape_name");
    Json item = Json::object();
    item["object_id"] = *id;
    item["role"] = *role;
    item["kind"] = *kind;
    // A missing shape name is hashed as null, the same as one that is explicitly null.
    item["shape_name"] = shape ? *shape : Json(nullptr);
    contract.push_back(std::move(item));
  }
  // Sorting makes the hash independent of the order of objects in the manifest; equal ids keep
  // their manifest order.
  std::stable_sort(contract.begin(), contract.end(), [](const Json& a, const Json& b) {
    return a["object_id"].get_ref<const std::string&>() < b["object_id"].get_ref<const std::string&>();
  });
  return canonical_sha256(Json(contract));
}

// Writes ids[k] into outline entry k and manifest entry k and rebuilds what depends on it. It
// works in place: an error found in the manifest part comes after the outline ids were already
// written.
oxv::Status apply_semantic_slide_ids(oxv::Json& params, const std::vector<std::string>& ids) {
  if (!params.is_object() || !params.contains("outline") || !params["outline"].is_array())
    return oxv::fail("semantic identity requires a resolved outline");
  Json& outline_mut = params["outline"];
  if (outline_mut.size() != ids.size()) return oxv::fail("semantic identity slide IDs do not match the outline");
  // All entries are checked before the first write, so a bad outline is refused unchanged.
  for (const auto& entry : outline_mut)
    if (!entry.is_object()) return oxv::fail("semantic identity outline entries must be objects");
  for (std::size_t k = 0; k < ids.size(); ++k) outline_mut[k]["slide_id"] = ids[k];

  Json* manifest_slides = oxv::json::pointer(params, "/slide_object_manifest/slides");
  if (!manifest_slides || !manifest_slides->is_array()) return oxv::fail("semantic identity requires manifest slides");
  if (manifest_slides->size() != ids.size()) return oxv::fail("semantic identity manifest does not match the outline");
  for (std::size_t k = 0; k < ids.size(); ++k) {
    Json& entry = (*manifest_slides)[k];
    if (!entry.is_object()) return oxv::fail("semantic identity manifest entries must be objects");
    if (!entry.contains("objects") || !entry["objects"].is_array()) return oxv::fail(kObjectsUnavailable);
    // "page" counts from 1 and "slide_index" from 0; both are reset from the position, so they
    // stay right after slides were added, removed or moved.
    entry["page"] = k + 1;
    entry["slide_index"] = k;
    entry["slide_id"] = ids[k];
    for (auto& object : entry["objects"]) {
      const Json* role = json_member(object, "role");
      if (!role || !role->is_string()) return oxv::fail("semantic identity object role is unavailable");
      if (!object.is_object()) return oxv::fail("semantic identity manifest object is invalid");
      const std::string r = role->get<std::string>();
      // The object id is rebuilt from the role alone. For k = 2, id "slide-3" and role "body" this
      // gives "slide-3:body" with source path "/outline/2/bullets".
      object["object_id"] = ids[k] + ":" + r;
      if (const std::string_view key = outline_key_of(r); !key.empty())
        object["source_path"] = fmt::format("/outline/{}/{}", k, key);
    }
  }

  return {};
}

// Offsets of the '<' and the '>' of the p:cNvPr start tag in the first group properties of the
// slide, which in a slide belong to the root shape tree. Both ends are inclusive, so the tag is gt
// + 1 - tag characters long.
oxv::Result<std::pair<std::size_t, std::size_t>> root_group_identity_tag(std::string_view xml) {
  const std::size_t group = xml.find("<p:nvGrpSpPr");
  if (group == std::string_view::npos) return oxv::fail("semantic slide root group is unavailable");
  const std::size_t group_end = xml.find("</p:nvGrpSpPr>", group);
  if (group_end == std::string_view::npos) return oxv::fail("semantic slide root group is incomplete");
  const std::size_t tag = xml.find("<p:cNvPr", group);
  // Without the bound at the group's end, a group lacking its own tag would yield the one of a
  // later shape.
  if (tag == std::string_view::npos || tag >= group_end) return oxv::fail("semantic slide root group identity is unavailable");
  const std::size_t gt = xml.find('>', tag);
  if (gt == std::string_view::npos) return oxv::fail("semantic slide root group identity is incomplete");
  return std::pair{tag, gt};
}

// Parts known from the previous identity keep their id wherever they now stand; parts in `renew`
// get a fresh one, and new parts get one by position. `slide_parts` must be in outline order. The
// finished identity is stored in the params and also returned.
oxv::Result<oxv::Json> build_semantic_identity(oxv::Json& params, const std::vector<std::string>& slide_parts,
                                               const std::set<std::string>& renew) {
  const Json* outline = json_member(params, "outline");
  if (!outline || !outline->is_array()) return oxv::fail("semantic identity requires a resolved outline");
  if (slide_parts.empty() || slide_parts.size() != outline->size())
    return oxv::fail("semantic identity slide count does not match the resolved outline");
  if (slide_parts.size() > kMaxIdentitySlides)
    return oxv::fail(fmt::format("semantic identity exceeds {} slides", kMaxIdentitySlides));
  const Json* manifest = manifest_of(params);
  if (!manifest || !is_versioned(*manifest)) return oxv::fail("semantic identity requires a versioned object manifest");

  std::map<std::string, std::string> previous_by_part;
  std::set<std::string> previous_ids;
  // No previous identity is fine and makes every part new, but one that is present and invalid
  // stops the build, so ids are never carried over from a broken record.
  if (const Json* previous = json_member(params, "semantic_identity")) {
    OXV_TRY(auto slides, validate_semantic_identity(*previous));
    for (const auto& slide : slides) {
      // All previous ids are collected, including those of parts that are gone, so a deleted
      // slide's id is not handed to a new one.
      previous_by_part[slide["part"].get<std::string>()] = slide["slide_id"].get<std::string>();
      previous_ids.insert(slide["slide_id"].get<std::string>());
    }
  }
  std::set<std::string> seen_parts;
  for (const auto& part : slide_parts)
    if (!is_valid_slide_part(part) || !seen_parts.insert(part).second)
      return oxv::fail("semantic identity requires unique canonical slide parts");

  std::vector<std::string> ids;
  std::set<std::string> chosen;
  for (std::size_t w = 0; w < slide_parts.size(); ++w) {
    const std::string& part = slide_parts[w];
    std::string id;
    if (auto it = previous_by_part.find(part); it != previous_by_part.end()) {
      if (!renew.contains(part))
        id = it->second;
      else
        id = hashed_id(fmt::format("oxvantis-slide-replacement-v1{}{}{}{}", '\0', part, '\0', it->second), previous_ids,
                       chosen);
    } else {
      // The positional name is used only when free. With "slide-1" and "slide-2" already known, a
      // new part inserted at the second place would want "slide-2"; it gets a hashed id instead,
      // and the old slide, now third, keeps its own.
      id = fmt::format("slide-{}", w + 1);
      if (previous_ids.contains(id) || chosen.contains(id))
        id = hashed_id(fmt::format("oxvantis-slide-v1{}{}", '\0', part), previous_ids, chosen);
    }
    if (!chosen.insert(id).second) return oxv::fail("semantic identity generated duplicate slide IDs");
    ids.push_back(std::move(id));
  }

  // Must come before the contracts are hashed: it rewrites the object ids, and the contract covers
  // them.
  OXV_TRY_VOID(apply_semantic_slide_ids(params, ids));

  const Json* outline_now = json_member(params, "outline");
  if (!outline_now || !outline_now->is_array()) return oxv::fail("semantic identity outline is unavailable");
  const Json* slides_now = oxv::json::pointer(params, "/slide_object_manifest/slides");
  if (!slides_now || !slides_now->is_array()) return oxv::fail("semantic identity manifest is unavailable");
  if (outline_now->size() != slide_parts.size() || slides_now->size() != slide_parts.size())
    return oxv::fail("semantic identity inputs have different slide counts");

  Json slides = Json::array();
  for (std::size_t k = 0; k < slide_parts.size(); ++k) {
    const std::string id = string_of(json_member((*outline_now)[k], "slide_id"));
    if (!is_valid_stable_slide_id(id)) return oxv::fail(fmt::format("semantic slide {} has no stable ID", k + 1));
    OXV_TRY(auto contract, object_contract_sha256((*slides_now)[k]));
    Json entry = Json::object();
    entry["part"] = slide_parts[k];
    entry["slide_id"] = id;
    entry["object_contract_sha256"] = contract;
    // The key is left out entirely for a page without elements, and the verification then skips
    // the design check for that slide.
    if (const Json* page = page_ir_page(params, k); has_elements(page)) entry["page_ir_sha256"] = canonical_sha256(*page);
    slides.push_back(std::move(entry));
  }
  // Slides, deck id, manifest hash: each is computed from the ones before, so the entries must be
  // complete by now.
  const std::string deck_id = deck_id_of(slides);
  Json identity = Json::object();
  identity["schema_version"] = 1;
  identity["deck_id"] = deck_id;
  identity["manifest_sha256"] = canonical_sha256(manifest_frame(deck_id, slides));
  identity["slides"] = std::move(slides);
  if (oxv::json::canonical(identity).size() > kMaxIdentityBytes)
    return oxv::fail(fmt::format("semantic identity exceeds {} bytes", kMaxIdentityBytes));
  if (!params.is_object()) return oxv::fail("semantic params are not an object");
  params["semantic_identity"] = identity;
  return identity;
}

// With an empty renewal set, every part the previous identity knows keeps its id; the document
// supplies the part order.
oxv::Result<oxv::Json> attach_semantic_identity(oxv::Json& params, const PptxDocument& doc) {
  return build_semantic_identity(params, doc.slides, {});
}

// Writes the id of each slide into the "descr" attribute of its root group, so that the id travels
// inside the slide XML. The ids must already be in the outline, in document order. Slides are
// rewritten one by one, so an error leaves the earlier ones marked.
oxv::Status attach_semantic_slide_markers(PptxDocument& doc, const oxv::Json& params) {
  const Json* outline = json_member(params, "outline");
  if (!outline || !outline->is_array()) return oxv::fail("semantic slide markers require a resolved outline");
  if (outline->size() != doc.slides.size()) return oxv::fail("semantic slide marker count does not match the document");
  for (std::size_t k = 0; k < doc.slides.size(); ++k) {
    const std::string id = string_of(json_member((*outline)[k], "slide_id"));
    if (!is_valid_stable_slide_id(id)) return oxv::fail(fmt::format("semantic slide {} has no stable ID", k + 1));
    auto view = doc.slide_xml(k);
    if (!view) return oxv::fail(fmt::format("semantic slide {} XML is unavailable", k + 1));
    // The text is copied because the offsets into it are still needed while this slide is replaced
    // in the document.
    const std::string xml(*view);
    OXV_TRY(const auto found, root_group_identity_tag(xml));
    const std::size_t tag = found.first, gt = found.second;
    std::string start = xml.substr(tag, gt + 1 - tag);
    const std::string marker = oxv::xml::escape_markup(std::string(kSlideMarkerPrefix) + id);
    // An existing description is replaced as a whole, so running this again puts a new marker in
    // place of the old one instead of adding a second. The 7 is the length of the attribute name,
    // equals sign and opening quote.
    if (const std::size_t descr = start.find("descr=\""); descr != std::string::npos) {
      const std::size_t value = descr + 7;
      const std::size_t quote = start.find('"', value);
      if (quote == std::string::npos) return oxv::fail("XML attribute `descr` is incomplete");
      start = start.substr(0, value) + marker + start.substr(quote);
    } else {
      // A new attribute goes before the tag's closing: before "/>" when the tag ends with it,
      // otherwise before the final '>'. In <p:cNvPr id="1" name=""/>, 25 characters long, it is
      // inserted at 23.
      std::size_t place = start.rfind("/>");
      if (place == std::string::npos || place + 2 != start.size()) place = start.size() - 1;
      if (start.back() != '>') return oxv::fail("XML start tag is incomplete");
      start.insert(place, " descr=\"" + marker + "\"");
    }
    OXV_TRY_VOID(doc.replace_slide_xml(k, xml.substr(0, tag) + start + xml.substr(gt + 1)));
  }
  return {};
}

// Changes nothing and stops at the first disagreement. The record in the params and the embedded
// one must each be valid and also equal, since a valid record could still belong to another deck.
oxv::Status verify_semantic_edit_binding(const oxv::Json& params, const PptxDocument& doc,
                                         const oxv::Json& embedded_identity) {
  const Json* identity = json_member(params, "semantic_identity");
  if (!identity) return oxv::fail("semantic params have no identity");
  OXV_TRY(auto slides, validate_semantic_identity(*identity));
  OXV_TRY_VOID(validate_semantic_identity(embedded_identity));
  if (oxv::json::canonical(*identity) != oxv::json::canonical(embedded_identity))
    return oxv::fail("embedded identity does not match semantic params");
  if (doc.slides.size() != slides.size()) return oxv::fail("semantic edit identity slide count changed");
  const Json* outline = json_member(params, "outline");
  if (!outline || !outline->is_array()) return oxv::fail("semantic edit outline is unavailable");
  const Json* manifest_slides = oxv::json::pointer(params, "/slide_object_manifest/slides");
  if (!manifest_slides || !manifest_slides->is_array()) return oxv::fail("semantic edit manifest is unavailable");
  if (outline->size() != slides.size() || manifest_slides->size() != slides.size())
    return oxv::fail("semantic edit params have different slide counts");
  // The pointers lead into the local `slides` copy, which has to live until the loop below is
  // done.
  std::map<std::string, const Json*> by_part;
  for (const auto& slide : slides) by_part[slide["part"].get<std::string>()] = &slide;
  const Json* level = oxv::json::pointer(params, "/external_semantic_recovery/level");
  // At this recovery level the contract and design hashes are not compared; part, order and object
  // id checks still run for every slide.
  const bool text_only = level && *level == "text_only";
  std::set<std::string> seen;
  for (std::size_t k = 0; k < doc.slides.size(); ++k) {
    const std::string& part = doc.slides[k];
    if (!seen.insert(part).second) return oxv::fail("semantic edit document contains duplicate slide parts");
    auto known = by_part.find(part);
    if (known == by_part.end()) return oxv::fail("semantic edit document contains an unknown slide part");
    const Json& slide = *known->second;
    const std::string id = slide["slide_id"].get<std::string>();
    const Json& entry = (*manifest_slides)[k];
    // The identity entry is found by part, the other two by position. If the document now starts
    // with the part of "slide-2", the outline and the manifest must start with "slide-2" as well.
    if (string_of(json_member((*outline)[k], "slide_id")) != id || string_of(json_member(entry, "slide_id")) != id)
      return oxv::fail("semantic params do not follow the document slide order");
    const Json* objects = json_member(entry, "objects");
    if (!objects || !objects->is_array()) return oxv::fail("semantic edit manifest objects are unavailable");
    for (const auto& object : *objects) {
      // The colon belongs to the prefix: without it "slide-1" would also accept "slide-10:title".
      const Json* object_id = json_member(object, "object_id");
      if (!object_id || !object_id->is_string() || !object_id->get_ref<const std::string&>().starts_with(id + ":"))
        return oxv::fail("semantic manifest object is bound to another slide");
    }
    if (text_only) continue;
    OXV_TRY(auto contract, object_contract_sha256(entry));
    if (contract != slide["object_contract_sha256"].get<std::string>())
      return oxv::fail("semantic manifest object contract changed");
    if (const Json* ir_hash = json_member(slide, "page_ir_sha256")) {
      // The page is taken by position, which the order check above has already tied to this part.
      // A hash recorded for a page that is no longer there is an error, not a reason to skip.
      const Json* page = page_ir_page(params, k);
      if (!page) return oxv::fail("semantic PageIR page is unavailable");
      if (canonical_sha256(*page) != ir_hash->get<std::string>()) return oxv::fail("semantic PageIR design contract changed");
    }
  }
  if (seen.size() < slides.size()) return oxv::fail("semantic edit document removed a known slide part");
  return {};
}

}  // namespace pptx_gen::object_manifest
