// The body of "agent_audit_events", in-process behind a stand-in plugin host (the product registers the
// audit store as "service.audit" once the plugin host exists).
#include "main/run_record_commands.h"

#include <gtest/gtest.h>

#include <map>

#include "run_records/audit.h"
#include "support/recording_app.h"
#include "support/temp_home.h"

namespace {

using oxv::Json;
using AuditPluginState = plugin_runtime::ServiceHost::PluginState;

// Drives the audit command against a host that is also its own locked view, so with_locked simply
// passes itself to the body and takes no lock. The test fills the store directly, reads the events
// back through the command, then changes the plugin state to see the same request refused.
class AuditTestPluginHost : public plugin_runtime::ServiceHost, public plugin_runtime::ServiceHost::Locked {
 public:
  oxv::Status with_locked(const std::function<oxv::Status(plugin_runtime::ServiceHost::Locked&)>& body) override { return body(*this); }
  // The store travels as a shared_ptr<void>, which carries no type check; any id but
  // "service.audit" gets null.
  std::shared_ptr<void> resolve(std::string_view id) override { return id == "service.audit" ? store : nullptr; }
  std::optional<std::string> owner_of(std::string_view) override { return "builtin.audit"; }
  std::optional<PluginState> state(std::string_view) override { return plugin_state; }
  oxv::Result<std::shared_ptr<void>> acquire_inflight(std::string_view) override {
    // The int is only a non-null token to hold; nothing here counts calls in flight.
    return std::make_shared<int>(0);
  }

  std::shared_ptr<run_records::audit::AuditStore> store;
  AuditPluginState plugin_state = AuditPluginState::kActive;
};

TEST(AgentAuditEventsCommand, ReadsTheRunThroughTheAuditService) {
  oxv::testing::TempHome home;
  oxv::testing::RecordingApp app;
  AuditTestPluginHost host;
  host.store = std::make_shared<run_records::audit::AuditStore>(home.root() / "office");
  run_records::RunIdentity id;
  id.run_id = "r1";
  // Append order matters: the second event, "run_finished", is the one expected as "r1#2".
  for (const char* kind : {"run_started", "run_finished"}) ASSERT_TRUE(host.store->append({kind, id}));

  const std::string command = "agent_audit_events";
  // The host is captured by reference, so a state set between calls is seen by the next one.
  auto call = [&](const Json& args) { return main_app::agent_audit_events(host, {app, command, args}); };
  auto events = call({{"runId", "r1"}});
  ASSERT_TRUE(events) << events.error();
  ASSERT_EQ(events->size(), 2u);
  EXPECT_EQ((*events)[1]["event_id"], "r1#2");
  EXPECT_EQ((*events)[1]["kind"], "run_finished");
  EXPECT_EQ(call({{"runId", "a/b"}}).error(), "invalid run_id");
  // The store stays in place, so the refusal below comes from the state alone.
  host.plugin_state = AuditPluginState::kDraining;
  EXPECT_EQ(call({{"runId", "r1"}}).error(), "service service.audit is draining; wait for the upgrade to finish");
}

}  // namespace
