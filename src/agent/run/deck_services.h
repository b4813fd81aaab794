// What the deck judgements of a run need from subsystems that own decks elsewhere: native in-place
// editing (is a run state native, what binds a natively edited deck), page repair (refreshing a run
// state's steps from the current document), the QA gate's text check, and the session's deck artifact
// state. Each owner implements its part and registers one instance at start-up; a part nobody provides
// answers as if the data were missing, which can keep a deck from being accepted but never accepts one.
#pragma once
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/result.h"

namespace pptx_gen {
class PptxDocument;
}

namespace agent {

class DeckServices {
 public:
  virtual ~DeckServices() = default;

  // The run state belongs to a deck edited natively in place (not a generated deck).
  virtual bool is_native(const oxv::Json& run_state) const;
  // The description of a natively edited deck: "pptx_sha256", "native_pptx_binding" {"previous_path",
  // "previous_sha256", ...}; an error when the deck is not one or cannot be read.
  virtual oxv::Result<oxv::Json> read_existing(const std::filesystem::path& deck) const;
  // Why the native editor refuses the edit operation `op` on the deck whose description `read_existing`
  // gave; none when it would attempt it (or nobody can tell).
  virtual std::optional<std::string> native_op_refusal(const oxv::Json& params, const oxv::Json& op) const;
  // Refreshes and reconciles the run state's step records from the opened deck, in memory; false when
  // no refresh was made.
  virtual bool refresh_run_state(oxv::Json& run_state, const pptx_gen::PptxDocument& document,
                                 const oxv::Json& resolved) const;
  // The 1-based pages whose text still needs fixing; none when the check cannot be made.
  virtual std::optional<std::vector<std::size_t>> pages_needing_text_fix(const pptx_gen::PptxDocument& document) const;
  // The session's deck artifact state: absent when the session has none.
  virtual oxv::Result<std::optional<oxv::Json>> artifact_state(std::string_view session_id) const;
};

// The registered instance, else one that provides nothing. Never null.
std::shared_ptr<const DeckServices> deck_services();
// Replaces the registered instance (null: none); gives back the one it replaced.
std::shared_ptr<const DeckServices> register_deck_services(std::shared_ptr<const DeckServices> services);

}  // namespace agent
