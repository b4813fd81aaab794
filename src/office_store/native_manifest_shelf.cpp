/*
 * Swaps the whole manifest inside native params for a light copy and back again, with the deck's
 * resolved.json sidecar as the place of the whole one. Shelving goes ahead only when the sidecar
 * already holds an equivalent manifest, and it records the hash of the exact bytes it read;
 * unshelving reads the sidecar again and compares that hash. The kept_in key is the sole mark of
 * the light state, so both directions check it before they touch the sidecar.
 */
#include "office_store/native_manifest_shelf.h"

#include <array>
#include <string_view>

#include "office_store/artifact_state.h"
#include "pptx_gen/native_edit/binding.h"
#include "pptx_gen/native_edit/project.h"

namespace office_store {

namespace {

using oxv::Json;
namespace native = pptx_gen::native_edit;

constexpr std::string_view kManifestKey = "slide_object_manifest";

// What the projection, the selection, comment anchors and the canvas read of an object; the run records,
// bounds, table cells and text hashes stay in the sidecar.
constexpr std::array<std::string_view, 11> kLightObjectKeys = {
    "object_id", "slide_id", "role",  "kind", "editable",         "edit_ops",
    "source_part", "slot_key", "label", "text", "read_only_reason"};

// The pointer aims into `params`, so assigning through it replaces the manifest in place. Null
// means that the params or the manifest are no object.
Json* shelf_manifest(Json& params) {
  if (!params.is_object()) return nullptr;
  auto it = params.find(kManifestKey);
  return it == params.end() || !it->is_object() ? nullptr : &*it;
}

}  // namespace

bool manifest_shelved(const Json& params) {
  if (!params.is_object()) return false;
  auto it = params.find(kManifestKey);
  return it != params.end() && it->is_object() && it->contains(kManifestKeptInKey);
}

std::optional<Json> manifest_kept_in(const Json& params) {
  if (!manifest_shelved(params)) return std::nullopt;
  // A const lookup cannot insert a missing key, so both keys must exist here; manifest_shelved has
  // just established that.
  return params[std::string(kManifestKey)][kManifestKeptInKey];
}

// Only members of objects inside slides[].objects are filtered: {"object_id", "text", "bounds"}
// keeps the first two. Other manifest and slide members, and entries of an unexpected type, are
// copied as they are.
Json light_manifest(const Json& manifest, const Json& kept_in) {
  Json out = Json::object();
  for (const auto& [key, value] : manifest.items()) {
    // An earlier marker is not carried over, because the caller's `kept_in` is written at the end.
    if (key == kManifestKeptInKey) continue;
    if (key != "slides" || !value.is_array()) {
      out[key] = value;
      continue;
    }
    Json slides = Json::array();
    for (const Json& slide : value) {
      if (!slide.is_object()) {
        slides.push_back(slide);
        continue;
      }
      Json light_slide = Json::object();
      for (const auto& [slide_key, member] : slide.items()) {
        if (slide_key != "objects" || !member.is_array()) {
          light_slide[slide_key] = member;
          continue;
        }
        Json objects = Json::array();
        for (const Json& object : member) {
          if (!object.is_object()) {
            objects.push_back(object);
            continue;
          }
          Json light_object = Json::object();
          for (const auto& [object_key, field] : object.items())
            for (std::string_view kept : kLightObjectKeys)
              if (object_key == kept) light_object[object_key] = field;
          objects.push_back(std::move(light_object));
        }
        light_slide[slide_key] = std::move(objects);
      }
      slides.push_back(std::move(light_slide));
    }
    out[key] = std::move(slides);
  }
  out[kManifestKeptInKey] = kept_in;
  return out;
}

void shelve_native_manifest(Json& params, const std::filesystem::path& deck_path) {
  if (!native::is_native(params) || manifest_shelved(params)) return;
  Json* manifest = shelf_manifest(params);
  if (manifest == nullptr) return;
  try {
    // Params of exactly the bound still count as fitting and stay whole.
    if (oxv::json::pretty(params).size() <= kResolvedParamsMaxBytes) return;
  } catch (const std::exception&) {
    return;  // the bound check reports the encoder's failure
  }
  const std::filesystem::path sidecar = native::sidecar_path(deck_path, "resolved.json");
  auto bytes = native::read_bounded(sidecar, native::kMaxSidecarBytes);
  if (!bytes) return;
  auto kept = oxv::json::parse(*bytes);
  if (!kept || !kept->is_object()) return;
  auto whole = kept->find(kManifestKey);
  // Only a manifest the project keeps as it stands may leave the record.
  if (whole == kept->end() || !native::json_equivalent(*whole, *manifest)) return;
  *manifest = light_manifest(
      *manifest, Json{{"path", sidecar.string()}, {"sha256", native::sha256_hex(*bytes)}, {"bytes", bytes->size()}});
}

// Params without a light manifest succeed unchanged. On success the sidecar's manifest replaces
// the light copy entirely, so changes made to the light copy are not merged; on an error `params`
// is left as it was.
oxv::Status unshelve_native_manifest(Json& params, const std::filesystem::path& deck_path) {
  Json* manifest = shelf_manifest(params);
  if (manifest == nullptr || !manifest->contains(kManifestKeptInKey)) return {};
  const Json* digest = oxv::json::pointer(*manifest, std::string("/") + kManifestKeptInKey + "/sha256");
  if (digest == nullptr || !digest->is_string()) return oxv::fail("native_pptx_binding_conflict");
  // The sidecar is looked for beside the state's own deck, never at a path the record names.
  OXV_TRY(const std::string bytes,
          native::read_bounded(native::sidecar_path(deck_path, "resolved.json"), native::kMaxSidecarBytes));
  // The digest covers raw bytes, not JSON meaning: a sidecar rewritten with other spacing is
  // refused even if its values are equal.
  if (native::sha256_hex(bytes) != digest->get_ref<const std::string&>()) return oxv::fail("native_pptx_binding_conflict");
  auto kept = oxv::json::parse(bytes);
  if (!kept || !kept->is_object()) return oxv::fail("native_pptx_binding_conflict");
  auto whole = kept->find(kManifestKey);
  if (whole == kept->end() || !whole->is_object()) return oxv::fail("native_pptx_binding_conflict");
  *manifest = std::move(*whole);
  return {};
}

}  // namespace office_store
