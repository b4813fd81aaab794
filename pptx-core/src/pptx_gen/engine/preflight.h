// The checks that decide, before anything is written, whether a deck request can be honoured exactly:
// acceptance page IR, page IR against the outline, the template contract, page-count bounds and the
// declared exact page count. Deck generation runs them in its own order; the office tools run them as a
// preflight. Each returns nothing when it passes, or one coded error text.
#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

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
// Derives the template contract and writes it as `template_contract`; a declared contract must equal it
// (a declared page limit above the derived one is lowered first).
CheckResult hydrate_template_contract(oxv::Json& request);
// The contract validation report when the request declares `template_contract`.
std::optional<oxv::Json> template_contract_review(const oxv::Json& request);
// Stores the review as `template_contract_report`, or fails with its errors.
CheckResult check_template_contract(oxv::Json& request);
// The same refusal without storing the review.
CheckResult refuse_template_contract(const oxv::Json& request);
// The loaded template's profile, the contract and the clone plan, written into the request.
CheckResult apply_clone_profile_and_plan(oxv::Json& request, const tmpl::TemplateBundle& bundle);
// Every outline page of a clone request can really be filled from its source page.
CheckResult check_clone_pages(const oxv::Json& request, const std::vector<oxv::Json>& outline,
                              const tmpl::TemplateBundle& bundle, const TemplateOptions& options);
// The clone checks of generation on a copy of the request; the caller's request is not changed.
CheckResult preflight_clone_params(const oxv::Json& request);
// Writes the template profile, contract and clone plan of a clone request into it.
CheckResult hydrate_clone_params(oxv::Json& request);
// The outline page's `template_body` as clone body paragraphs; none when absent.
oxv::Result<std::vector<std::string>> template_body_of(const oxv::Json& page);
CheckResult check_page_count_bounds(const oxv::Json& request, uint64_t page_count);
std::optional<uint64_t> declared_exact_page_count(const oxv::Json& request);

// The acceptance check, then the page IR validation against the look's fonts and the template's source
// page count, then the pictures; an error text ("缺少 page_ir", "page_ir_template_load_failed: ...") when it cannot run.
oxv::Result<page_ir::PageIrValidation> preflight_page_ir(const oxv::Json& request, std::size_t expected_pages);

// The face pairs (Latin, East Asian) the request's page IR texts are drawn with: each text's own faces,
// else the deck theme's for its role, as validation and the text writer take them. In first-seen order.
std::vector<std::pair<std::string, std::string>> page_ir_text_faces(const oxv::Json& request);

// Every page IR picture that deck generation would refuse (`register_page_ir_image`), as the error
// "page_ir_image_unavailable" of its page; part of `preflight_page_ir`.
void check_page_ir_images(const oxv::Json& document, page_ir::PageIrValidation& findings);

// "template_clone_load_failed: <the look's warnings joined by "; ">".
std::string template_clone_load_failed(const ResolvedDeckLook& look);

// Non-blank keys (trimmed) to string values, later repeats winning.
std::map<std::string, std::string> string_map_from_object(const oxv::Json* value);

}  // namespace pptx_gen::engine
