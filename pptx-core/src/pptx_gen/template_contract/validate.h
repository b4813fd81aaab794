// Checks a deck request against the template contract before a deck is generated from a template: the
// supplied contract must equal the one derived again from the real file and the same request, every
// outline page must keep to the source pages it names, and every writing prompt of a kept page must be
// answered with content that really stands in the deck. The preflight's contract review calls it.
#pragma once
#include <string>

#include "common/json.h"
#include "pptx_gen/template_contract/derive.h"

namespace pptx_gen::template_contract {

// The report "oxvantis.template_contract_validation.v1"; never fails: every finding is an error record.
oxv::Json validate(const std::string& path, const oxv::Json& supplied, const oxv::Json& request);
oxv::Json validate_with_probe(const std::string& path, const oxv::Json& supplied, const oxv::Json& request,
                              const ProbeFn& probe);

}  // namespace pptx_gen::template_contract
