// The checks that decide, before anything is written, whether a deck request can be honoured exactly:
// acceptance page IR, page IR against the outline, the template contract, page-count bounds and the
// declared exact page count. Deck generation runs them in its own order; the office tools run them as a
// preflight. Each returns nothing when it passes, or one coded error text.
#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "common/json.h"
#include "common/result.h"
#include "pptx_gen/engine/look.h"
#include "pptx_gen/page_ir/validate.h"

namespace pptx_gen::engine {

using CheckResult = std::optional<std::string>;

// `/template/mode` is "clone" ignoring case, or `/template/clone_slides` is true.
bool is_clone_request(const oxv::Json& request);

CheckResult require_acceptance_page_ir(const oxv::Json& request);
// Compiles `page_ir` in place and checks it page by page against the outline.
CheckResult reconcile_page_ir_with_outline(oxv::Json& request);
CheckResult hydrate_template_contract(oxv::Json& request);
CheckResult check_template_contract(oxv::Json& request);
CheckResult check_page_count_bounds(const oxv::Json& request, uint64_t page_count);
std::optional<uint64_t> declared_exact_page_count(const oxv::Json& request);

// The acceptance check, then the page IR validation against the look's fonts and the template's source
// page count; an error text ("缺少 page_ir", "page_ir_template_load_failed: ...") when it cannot run.
oxv::Result<page_ir::PageIrValidation> preflight_page_ir(const oxv::Json& request, std::size_t expected_pages);

// "template_clone_load_failed: <the look's warnings joined by "; ">".
std::string template_clone_load_failed(const ResolvedDeckLook& look);

// Non-blank keys (trimmed) to string values, later repeats winning.
std::map<std::string, std::string> string_map_from_object(const oxv::Json* value);

}  // namespace pptx_gen::engine
