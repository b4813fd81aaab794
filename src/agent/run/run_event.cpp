#include "agent/run/run_event.h"

#include "platform/shell.h"

namespace agent {

bool emit_to_main(platform::AppHandle* app, std::string_view event, const oxv::Json& payload) {
  if (app == nullptr || !app->has_window("main")) return false;
  return app->emit_to("main", event, payload).has_value();
}

bool try_emit_run_event(platform::AppHandle* app, const run_records::RunIdentity& identity, std::string_view event,
                        oxv::Json payload) {
  if (app == nullptr || !app->has_window("main")) return false;
  return emit_to_main(app, event, identity.stamp(std::move(payload)));
}

void emit_run_event(platform::AppHandle* app, const run_records::RunIdentity& identity, std::string_view event,
                    oxv::Json payload) {
  (void)try_emit_run_event(app, identity, event, std::move(payload));
}

}  // namespace agent
