/*
 * Finds the run's services in a shared registry and turns each way of not finding one into an
 * error text. Four lookups go through one template and differ only in type and id; the approval
 * lookup locks the registry and resolves the broker itself, because it does not accept a snapshot
 * without a registry.
 */
#include "main/run_services.h"

#include <fmt/format.h>

#include "agent/brokers/approval.h"
#include "agent/quota.h"
#include "artifact_store/store.h"
#include "process/task_registry.h"
#include "run_records/audit.h"

namespace main_app {
namespace {

// Two outcomes count as failure: an error from the lookup is passed on as it is, and a successful
// lookup with an empty pointer gets its own text. For "service.quota" that text reads "service
// service.quota unavailable in desktop run snapshot".
template <class T>
oxv::Result<std::shared_ptr<T>> snapshot_service(const agent_records::SharedServiceRegistry& registry,
                                                 std::string_view service_id) {
  OXV_TRY(auto found, agent_records::resolve_service_or_headless<T>(registry, service_id));
  if (!found) return oxv::fail(fmt::format("service {} unavailable in desktop run snapshot", service_id));
  return found;
}

}  // namespace

oxv::Result<std::shared_ptr<process_task::ProcessTaskRegistry>> snapshot_process_tasks_service(
    const agent_records::SharedServiceRegistry& registry) {
  return snapshot_service<process_task::ProcessTaskRegistry>(registry, "service.process_tasks");
}

oxv::Result<std::shared_ptr<agent::approval::ApprovalBroker>> snapshot_approval_service(
    const agent_records::SharedServiceRegistry& registry) {
  if (!registry) return oxv::fail(std::string(agent_records::kServiceRegistryPoisoned));
  auto guard = registry->lock();
  // A lock that cannot be taken gives the same error as a missing registry. The guard then lives
  // to the end of the function, so the broker is resolved under the lock.
  if (!guard) return oxv::fail(std::string(agent_records::kServiceRegistryPoisoned));
  // This id has no "service." prefix, unlike the ids of the other lookups.
  auto found = (*guard)->resolve<agent::approval::ApprovalBroker>("approval");
  if (!found) return oxv::fail("service approval unavailable; the desktop host must compose the kernel");
  return found;
}

oxv::Result<std::shared_ptr<run_records::audit::AuditStore>> snapshot_audit_service(
    const agent_records::SharedServiceRegistry& registry) {
  return snapshot_service<run_records::audit::AuditStore>(registry, "service.audit");
}

oxv::Result<std::shared_ptr<agent::quota::QuotaStore>> snapshot_quota_service(
    const agent_records::SharedServiceRegistry& registry) {
  return snapshot_service<agent::quota::QuotaStore>(registry, "service.quota");
}

oxv::Result<std::shared_ptr<artifact_store::ArtifactStore>> snapshot_artifacts_service(
    const agent_records::SharedServiceRegistry& registry) {
  return snapshot_service<artifact_store::ArtifactStore>(registry, "service.artifacts");
}

}  // namespace main_app
