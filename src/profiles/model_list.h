// Turns an OpenAI-style model list (ids only) into a complete, validated model catalog: which listed
// models are chat models worth offering, which one is the default, and every option's texts, protocol,
// price and tier synthesised from the id. The catalog sources call it on a fetched list.
#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "profiles/model_catalog.h"

namespace model_catalog {

// Whether the id stays in the catalog: not an image, video, audio, realtime, embedding, transcription
// or speech model, nor one of the few fixed ids that are no chat models.
bool is_listed_chat_model(std::string_view id);

// The option of one retained id at `position` among the retained ids.
OfficialModelOption model_list_option(const std::string& id, uint32_t position, std::string_view configured_default,
                                      const std::optional<std::string>& tier_override, std::string_view chosen_default);

// The validated catalog of a list; "model list contains no models" or a validation text.
oxv::Result<OfficialModelCatalog> model_list_catalog(const OpenAiModelList& list);

}  // namespace model_catalog
