// "office_deck_preview": renders a PPTX page by page for the front end's preview, through the host's
// "deck.renderer" service, into a folder per deck revision under the per-user private temporary folder.
// A renderer that cannot run or fails is a value reply with a failure status; every other failure is an
// error reply. Every slide is a page of the preview, and each page's meta says whether its slide is
// hidden (skipped in the slide show).
#pragma once
#include <map>
#include <memory>
#include <string>

#include "main/dispatch.h"
#include "plugin_runtime/plugin_services.h"

namespace main_app {

using DeckPreviewHost = std::function<oxv::Result<std::shared_ptr<plugin_runtime::ServiceHost>>(const CommandCall&)>;

void add_deck_preview_command(std::map<std::string, CommandBody, std::less<>>& bodies, DeckPreviewHost host_of);

oxv::Result<oxv::Json> office_deck_preview(plugin_runtime::ServiceHost& host, const CommandCall& call);

}  // namespace main_app
