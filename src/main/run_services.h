// The services a run is assembled with, looked up in the service registry of the run's pinned plugin
// snapshot: process tasks, approvals, audit, the project quota and the artifact store. The agent-run
// command looks them up in that order and stops at the first failure.
#pragma once
#include <memory>

#include "agent_records/service_registry.h"
#include "common/result.h"

namespace process_task {
class ProcessTaskRegistry;
}
namespace agent::approval {
class ApprovalBroker;
}
namespace run_records::audit {
class AuditStore;
}
namespace artifact_store {
class ArtifactStore;
}
namespace agent::quota {
class QuotaStore;
}

namespace main_app {

// Every lookup but the approval one: "service <id> unavailable in desktop run snapshot" for a snapshot
// without a registry, "service registry poisoned", "service <id> unavailable; the desktop host must
// compose the kernel".
oxv::Result<std::shared_ptr<process_task::ProcessTaskRegistry>> snapshot_process_tasks_service(
    const agent_records::SharedServiceRegistry& registry);
// The registry is required: a missing one is as unusable as a poisoned one.
oxv::Result<std::shared_ptr<agent::approval::ApprovalBroker>> snapshot_approval_service(
    const agent_records::SharedServiceRegistry& registry);
oxv::Result<std::shared_ptr<run_records::audit::AuditStore>> snapshot_audit_service(
    const agent_records::SharedServiceRegistry& registry);
oxv::Result<std::shared_ptr<agent::quota::QuotaStore>> snapshot_quota_service(
    const agent_records::SharedServiceRegistry& registry);
oxv::Result<std::shared_ptr<artifact_store::ArtifactStore>> snapshot_artifacts_service(
    const agent_records::SharedServiceRegistry& registry);

}  // namespace main_app
