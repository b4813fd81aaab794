#include "agent_records/deck_manifest_sidecar.h"

#include <sys/stat.h>

#include <cerrno>

#include <fmt/format.h>

#include "common/fs.h"
#include "common/text.h"

namespace agent_records::inspect_deck {

namespace {

namespace stdfs = std::filesystem;
using oxv::Json;

std::string sidecar_shown(const stdfs::path& path) { return oxv::text::to_valid_utf8(path.native()); }

// The deck's folder: its parent, "." only for a path without one (a root); a bare file name has the
// empty relative folder.
stdfs::path sidecar_folder(const stdfs::path& deck) {
  if (!deck.has_filename()) return ".";
  return deck.parent_path();
}

oxv::Result<oxv::fs::BeneathDir> open_sidecar_folder(const stdfs::path& file) {
  const stdfs::path folder = sidecar_folder(file);
  return oxv::fs::BeneathDir::open(folder.empty() ? stdfs::path(".") : folder);
}

const Json* sidecar_member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

}  // namespace

std::pair<stdfs::path, stdfs::path> deck_sidecar_paths(const stdfs::path& deck) {
  const stdfs::path folder = sidecar_folder(deck);
  const std::string stem = deck.has_filename() ? oxv::text::to_valid_utf8(deck.stem().native()) : std::string();
  return {folder / fmt::format("{}.resolved.json", stem), folder / "params.resolved.json"};
}

bool manifest_has_slides(const Json& value) {
  const Json* slides = sidecar_member(value, "slides");
  return slides != nullptr && slides->is_array() && !slides->empty();
}

oxv::Result<stdfs::path> write_deck_manifest_sidecar(const stdfs::path& sidecar, std::string_view deck_sha256,
                                                     const Json& manifest, const Json* deck_document,
                                                     const Json* base, std::string* written) {
  auto folder = open_sidecar_folder(sidecar);
  if (!folder) return oxv::fail(fmt::format("write deck manifest sidecar {}: {}", sidecar_shown(sidecar), folder.error()));
  return write_deck_manifest_sidecar(*folder, sidecar, deck_sha256, manifest, deck_document, base, written);
}

oxv::Result<stdfs::path> write_deck_manifest_sidecar(const oxv::fs::BeneathDir& folder, const stdfs::path& sidecar,
                                                     std::string_view deck_sha256, const Json& manifest,
                                                     const Json* deck_document, const Json* base,
                                                     std::string* written) {
  Json root = base != nullptr && base->is_object() ? *base : Json::object();
  root["schema"] = kDeckManifestSidecarSchema;
  root["pptx_sha256"] = std::string(deck_sha256);
  root["slide_object_manifest"] = manifest;
  if (deck_document != nullptr) root["office_deck_document"] = *deck_document;
  std::string bytes;
  try {
    bytes = oxv::json::pretty(root);
  } catch (const std::exception& e) {
    return oxv::fail(fmt::format("serialize deck manifest sidecar: {}", e.what()));
  }
  if (bytes.size() > kMaxDeckManifestSidecarBytes)
    return oxv::fail(fmt::format("deck manifest sidecar exceeds {} bytes", kMaxDeckManifestSidecarBytes));
  // Through a temporary sibling: a torn sidecar would leave the deck without its bound parameters for
  // good, and every later restore or revision would fail as unbound.
  // A link at the sidecar's name is refused rather than replaced: the deck's name was the model's choice.
  const stdfs::path name = sidecar.filename();
  oxv::fs::Beneath<void> stored = [&]() -> oxv::fs::Beneath<void> {
    if (auto st = folder.stat(name); st && S_ISLNK(st->st_mode)) return std::unexpected(oxv::fs::BeneathError{ELOOP, name, {}});
    return folder.write_atomic(name, bytes);
  }();
  if (!stored) {
    if (stored.error().link_met())
      return oxv::fail(fmt::format("路径途中遇到符号链接或被替换的目录，已拒绝（未写入任何内容）：{}", sidecar_shown(sidecar)));
    return oxv::fail(fmt::format("write deck manifest sidecar {}: {}", sidecar_shown(sidecar), stored.error().cause()));
  }
  if (written != nullptr) *written = std::move(bytes);
  return sidecar;
}

oxv::Result<stdfs::path> stamp_deck_manifest_sidecar(const stdfs::path& deck, std::string_view deck_sha256,
                                                     const Json& params, std::string* written) {
  if (!deck.has_filename())
    return oxv::fail(fmt::format("deck manifest sidecar requires a parent directory: {}", sidecar_shown(deck)));
  auto folder = open_sidecar_folder(deck);
  if (!folder) return oxv::fail(fmt::format("write deck manifest sidecar {}: {}", sidecar_shown(deck), folder.error()));
  return stamp_deck_manifest_sidecar(*folder, deck, deck_sha256, params, written);
}

oxv::Result<stdfs::path> stamp_deck_manifest_sidecar(const oxv::fs::BeneathDir& folder, const stdfs::path& deck,
                                                     std::string_view deck_sha256, const Json& params,
                                                     std::string* written) {
  if (!deck.has_filename())
    return oxv::fail(fmt::format("deck manifest sidecar requires a parent directory: {}", sidecar_shown(deck)));
  const stdfs::path parent = sidecar_folder(deck);
  const stdfs::path sidecar = deck_sidecar_paths(deck).first;
  if (sidecar.parent_path() != parent)
    return oxv::fail(fmt::format("deck manifest sidecar {} is not inside pptx parent {}", sidecar_shown(sidecar),
                                 sidecar_shown(parent)));

  auto document_of = [](const Json& source) -> const Json* {
    const Json* document = sidecar_member(source, "office_deck_document");
    return document != nullptr && document->is_object() ? document : nullptr;
  };
  const Json* manifest = sidecar_member(params, "slide_object_manifest");
  if (manifest != nullptr && manifest->is_object() && manifest_has_slides(*manifest))
    return write_deck_manifest_sidecar(folder, sidecar, deck_sha256, *manifest, document_of(params), &params, written);

  auto bytes = folder.read_file(sidecar.filename(), kMaxDeckManifestSidecarBytes);
  if (!bytes) return sidecar;
  auto stored = oxv::json::parse(*bytes);
  if (!stored) return sidecar;
  const Json* stored_manifest = sidecar_member(*stored, "slide_object_manifest");
  if (stored_manifest == nullptr || !stored_manifest->is_object() || !manifest_has_slides(*stored_manifest))
    return sidecar;
  const Json* digest = sidecar_member(*stored, "pptx_sha256");
  const bool same_deck =
      digest != nullptr && digest->is_string() && digest->get_ref<const std::string&>() == deck_sha256;
  // Copies: the writer builds on the base while the manifest and document still point into it.
  const Json manifest_copy = *stored_manifest;
  const Json* stored_document = document_of(*stored);
  const std::optional<Json> document_copy = stored_document ? std::optional<Json>(*stored_document) : std::nullopt;
  return write_deck_manifest_sidecar(folder, sidecar, deck_sha256, manifest_copy,
                                     document_copy ? &*document_copy : nullptr, same_deck ? &*stored : nullptr, written);
}

}  // namespace agent_records::inspect_deck
