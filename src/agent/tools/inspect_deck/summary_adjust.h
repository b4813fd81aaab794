// What a repair may do on each fixable page of a deck review, by the kind of deck it is: a user's own
// deck edited in place through its manifest's declared operations, a clone of a template edited only
// through its text slots, or a brand deck whose pages without a Page IR contract cannot be rebuilt. The
// review's summary and its page verdicts get the tool's own instructions for that kind.
#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"

namespace agent::tools::inspect_deck {

// Rewrites the summary's "fixable_pages" (and the analysis entries of the same pages) for the deck kind
// `document` names: `native` when its binding was upgraded to the deck as it is now. `slides` holds the
// deck's slide XML in slide order when it could be read; `deck_path` is loaded as a template for the
// text slots of a clone deck. Leaves everything alone for other decks.
void adjust_fixable_pages(oxv::Json& summary, oxv::Json& analysis, const oxv::Json& document, bool native,
                          const std::vector<std::string>* slides, std::string_view deck_path);

}  // namespace agent::tools::inspect_deck
