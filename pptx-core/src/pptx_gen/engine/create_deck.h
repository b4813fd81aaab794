// Deck generation: one deck request in, one PPTX file and a DeckOutput out. The run checks the request
// (acceptance page IR, contracts, charts, page counts), settles the look, paginates tables, chooses
// layouts, registers images, renders every slide, assembles the package with speaker notes and writes the
// file once, at the end. A long run is stopped only through the caller's cancel callback, polled at fixed
// stages. The office engine's ppt_create and deck editing are the callers; everything runs on the
// caller's thread and the request is never changed.
#pragma once
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "common/json.h"
#include "common/result.h"
#include "pptx_gen/engine/deck_package.h"

namespace pptx_gen::engine {

struct DeckOutput {
  std::filesystem::path path;
  std::vector<std::string> warnings;  // in the order they arose
  oxv::Json resolved_params;          // the request with the deck report keys
  uint64_t slide_count = 0;
};

oxv::Result<DeckOutput> create_deck(const oxv::Json& request, const std::filesystem::path& output);

// Fails with "ppt_render_cancelled:<stage>" when the callback answers true; the output path is then
// untouched.
oxv::Result<DeckOutput> create_deck_with_cancel(const oxv::Json& request, const std::filesystem::path& output,
                                                const CancelCallback& cancel);

// A failed deck run: its error text, and whether it stopped because the callback answered true (the text
// is then "ppt_render_cancelled:<stage>"), so a caller reports a stop without reading the text.
struct DeckFailure {
  std::string text;
  bool cancelled = false;
};

// create_deck_with_cancel, telling a stop from a failure.
std::expected<DeckOutput, DeckFailure> create_deck_until_cancelled(const oxv::Json& request,
                                                                   const std::filesystem::path& output,
                                                                   const CancelCallback& cancel);

}  // namespace pptx_gen::engine
