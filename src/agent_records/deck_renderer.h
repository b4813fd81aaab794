// The "deck.renderer" service: the tools the host lets deck renders use (the built-in candidates unless
// the host that composes it says otherwise). The preview command and the deck review tool resolve it by
// id; the plugin host registers it.
#pragma once

#include "deck_render/render.h"

namespace agent_records::host_plugins {

struct DeckRenderer {
  deck_render::RenderTools tools;
};

}  // namespace agent_records::host_plugins
