// The program's own record of the call that made a deck: what the deck's QA gate ran under (its policy,
// its template mode) and the bytes that call saved. The delivery gates of later runs, in any session and
// after a restart, take a deck's policy from here and never from the "<stem>.resolved.json" beside the
// deck, which stays a user-visible file that any command of a run can rewrite.
//
// One file per deck, "<office root>/deck_origins/<SHA-256 of the deck's canonical path>.json", outside
// every workspace. A record vouches for the deck only by its seal (common/program_seal.h), whatever the
// place of its file: the key is made once for the application home and kept from the commands, so a
// record the program wrote before a restart still counts, and one any other process wrote or rewrote
// does not. A record whose seal does not verify (rewritten, sealed under another key - by a process whose
// key was its own, before the home had one - or not sealed) is set aside and the gates take the strict
// default policy for the deck. Nothing seals a record again from what a stored one says: only the call
// that made the deck records its origin.
#pragma once
#include <filesystem>
#include <optional>
#include <string>

#include "common/result.h"

namespace office_store {

struct DeckOrigin {
  std::filesystem::path deck;  // canonical
  std::string pptx_sha256;     // 64 lower-case hexadecimal digits of the bytes the call saved
  std::string qa_policy;       // the policy the QA gate ran under; empty when no gate ran
  std::string template_mode;   // the resolved "/template/mode"; empty when there is none
  std::optional<std::string> session_id;  // the session whose call made the deck, when there was one
};

// "<office root>/deck_origins/<sha256 of the canonical deck path>.json".
std::filesystem::path deck_origin_path(const std::filesystem::path& deck);

// Records (or replaces) the origin of the deck, which must exist. Errors: the deck's canonical path
// cannot be found, or the store's write errors.
oxv::Status record_deck_origin(const DeckOrigin& origin);

struct DeckOriginLookup {
  // The record, when there is one the deck's gates may rely on.
  std::optional<DeckOrigin> origin;
  // Why a record that exists is not relied on ("" when there is none, or it is relied on).
  std::string distrusted;
};

// The trusted origin of the deck (canonical or not), with the reason a record found is set aside.
DeckOriginLookup find_deck_origin(const std::filesystem::path& deck);

// Whether a deck's failing review must hold a run, by its origin: the deck was made under the "required"
// QA policy or cloned from a template. A deck whose record is set aside (its seal does not verify), or
// whose bytes are no longer the ones its making call saved (`current_sha256`, empty when
// unknown), gets the strict default: required. A deck the program never made (no record at all: a
// user's own file) is reviewed for the user and holds nothing.
bool deck_requires_acceptance(const DeckOriginLookup& lookup, const std::string& current_sha256);

}  // namespace office_store
