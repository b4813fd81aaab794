// The "presentation.engine" service: a marker whose presence says the host composed the presentation
// engine; it offers nothing else. The office job resolves it by id; the plugin host registers it.
#pragma once

namespace agent_records::host_plugins {

struct PresentationEngine {};

}  // namespace agent_records::host_plugins
