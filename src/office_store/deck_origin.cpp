#include "office_store/deck_origin.h"

#include "common/crypto.h"
#include "common/fs.h"
#include "common/json.h"
#include "common/program_seal.h"
#include "common/record.h"
#include "office_store/store.h"

namespace office_store {

namespace {

using oxv::Json;

constexpr std::string_view kOriginSchema = "oxvantis.deck_origin.v1";
constexpr std::string_view kOriginSealPurpose = "oxvantis.deck_origin.v1";
// Far beyond any record the program writes (a path, two digests, two short words, a session id).
constexpr uint64_t kOriginMaxBytes = 65536;

std::filesystem::path origin_canonical(const std::filesystem::path& deck) {
  if (auto canonical = oxv::fs::canonical(deck)) return std::move(*canonical);
  std::error_code ec;
  const std::filesystem::path absolute = std::filesystem::absolute(deck, ec);
  return (ec ? deck : absolute).lexically_normal();
}

std::string origin_sealed_text(const DeckOrigin& origin) {
  return origin.deck.string() + "\n" + origin.pptx_sha256 + "\n" + origin.qa_policy + "\n" + origin.template_mode + "\n" +
         origin.session_id.value_or(std::string());
}

std::optional<std::string> origin_text(const Json& record, std::string_view key) {
  auto it = record.find(key);
  if (it == record.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

std::filesystem::path deck_origin_path(const std::filesystem::path& deck) {
  return office_root() / "deck_origins" / (oxv::crypto::sha256_hex(origin_canonical(deck).string()) + ".json");
}

oxv::Status record_deck_origin(const DeckOrigin& origin) {
  OXV_TRY(std::filesystem::path canonical, oxv::fs::canonical(origin.deck));
  DeckOrigin stored = origin;
  stored.deck = std::move(canonical);
  Json record{{"schema", kOriginSchema},
              {"deck", stored.deck.string()},
              {"pptx_sha256", stored.pptx_sha256},
              {"qa_policy", stored.qa_policy},
              {"template_mode", stored.template_mode},
              {"session_id", stored.session_id ? Json(*stored.session_id) : Json(nullptr)},
              {"seal", oxv::program_seal::seal(kOriginSealPurpose, origin_sealed_text(stored))}};
  return write_json_value(deck_origin_path(stored.deck), record);
}

DeckOriginLookup find_deck_origin(const std::filesystem::path& deck) {
  DeckOriginLookup lookup;
  const std::filesystem::path canonical = origin_canonical(deck);
  const std::filesystem::path path = deck_origin_path(canonical);
  // Only a record that is not there at all says the program never made the deck: one that cannot be read
  // or decoded (garbled, grown past any record's size, swapped for a FIFO) is set aside like a forged one.
  auto bytes = oxv::fs::read_regular_file(path, kOriginMaxBytes);
  if (!bytes && bytes.error().kind == oxv::fs::ReadErrorKind::not_found) return lookup;
  auto decoded = bytes ? oxv::decode_text<Json>(*bytes) : oxv::Result<Json>(oxv::fail("unreadable"));
  if (!decoded) {
    lookup.distrusted = "deck origin record unreadable";
    return lookup;
  }
  const Json& record = *decoded;
  if (!record.is_object() || origin_text(record, "schema") != kOriginSchema) {
    lookup.distrusted = "deck origin record unreadable";
    return lookup;
  }
  DeckOrigin origin;
  const auto named = origin_text(record, "deck");
  const auto sha = origin_text(record, "pptx_sha256");
  const auto policy = origin_text(record, "qa_policy");
  const auto mode = origin_text(record, "template_mode");
  const auto seal = origin_text(record, "seal");
  // Another deck's record under this name (two paths whose digests collide) describes nothing here.
  if (!named || std::filesystem::path(*named) != canonical || !sha || !policy || !mode || !seal) {
    lookup.distrusted = "deck origin record unreadable";
    return lookup;
  }
  origin.deck = canonical;
  origin.pptx_sha256 = *sha;
  origin.qa_policy = *policy;
  origin.template_mode = *mode;
  if (auto session = origin_text(record, "session_id")) origin.session_id = std::move(*session);
  // Only the seal vouches for the record, wherever its file lies: any process of the user's (a command,
  // a child of the program, a server of the user's) can write a file the program reads, none can seal.
  if (!oxv::program_seal::verifies(kOriginSealPurpose, origin_sealed_text(origin), *seal)) {
    lookup.distrusted = "deck origin record's seal does not verify";
    return lookup;
  }
  lookup.origin = std::move(origin);
  return lookup;
}

bool deck_requires_acceptance(const DeckOriginLookup& lookup, const std::string& current_sha256) {
  if (!lookup.origin) return !lookup.distrusted.empty();
  if (current_sha256.empty() || lookup.origin->pptx_sha256 != current_sha256) return true;
  return lookup.origin->qa_policy == "required" || lookup.origin->template_mode == "clone";
}

}  // namespace office_store
