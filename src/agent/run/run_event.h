// The one way a run's events reach the front end: the payload is stamped with the run's identity, so
// that events of concurrent and nested runs can be told apart, and goes to the main window only. The run
// loop, its hooks, the brokers and the run engine's own tools all emit through here.
#pragma once
#include <string_view>

#include "run_records/run_identity.h"
#include "common/json.h"

namespace platform {
class AppHandle;
}

namespace agent {

// Dropped when there is no application handle or no main window; a failed emission is ignored.
void emit_run_event(platform::AppHandle* app, const run_records::RunIdentity& identity, std::string_view event,
                    oxv::Json payload);

// The same, telling whether the event went out (for callers to whom a card nobody sees is a failure).
bool try_emit_run_event(platform::AppHandle* app, const run_records::RunIdentity& identity, std::string_view event,
                        oxv::Json payload);

// Unstamped, to the main window; whether it went out.
bool emit_to_main(platform::AppHandle* app, std::string_view event, const oxv::Json& payload);

}  // namespace agent
