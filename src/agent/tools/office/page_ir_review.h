// The pages of a planned deck that are drawn from Page IR elements rather than from their outline entries.
// A review edit of such a page only counts when it lands on the element the slide is drawn from, and the
// Page IR must pass the checks deck generation runs before the user is asked to approve the draft. The
// design review is the caller.
#pragma once
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"

namespace agent::tools::office {

// The error text deck generation would end with for the request's page_ir (the outline reconciliation's
// "<code>: ..." or "page_ir_invalid: <findings>"); none when it passes or the request has no page_ir.
std::optional<std::string> page_ir_generation_error(const oxv::Json& request);

// True when outline page `index` is drawn from the elements of its Page IR page.
bool drawn_from_page_ir(const oxv::Json& request, std::size_t index);

// Carries an accepted outline edit of page `index` onto its Page IR page: "title", "subtitle" and
// "bullets" (joined by line feeds) become the text of the one text element of that role ("body" for
// bullets). None when the edit landed; otherwise the reason it cannot, and the Page IR is unchanged: no
// such element, more than one, a field no element carries, or a text the element cannot hold.
std::optional<std::string> land_on_page_ir(oxv::Json& request, std::size_t index, std::string_view field,
                                           const oxv::Json& value);

}  // namespace agent::tools::office
