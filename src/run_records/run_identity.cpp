#include "run_records/run_identity.h"

namespace run_records {

const oxv::Record<RunIdentity>& record_fields(oxv::Of<RunIdentity>) {
  using I = RunIdentity;
  static const oxv::Record<I> record(
      "AuditIdentity", {}, oxv::required("run_id", &I::run_id),
      oxv::optional("session_id", &I::session_id).omit_when_absent(),
      oxv::optional("project_id", &I::project_id).omit_when_absent(),
      oxv::optional("principal_id", &I::principal_id).omit_when_absent(),
      oxv::optional("principal_type", &I::principal_type).omit_when_absent(),
      oxv::optional("root_run_id", &I::root_run_id).omit_when_absent(),
      oxv::optional("parent_run_id", &I::parent_run_id).omit_when_absent(),
      oxv::optional("delegation_depth", &I::delegation_depth).omit_when_absent());
  return record;
}

// The stored form's members set one by one: a key the payload has keeps its slot, and the parts the
// stored form leaves out leave the payload's own keys alone.
oxv::Json RunIdentity::stamp(oxv::Json payload) const {
  if (!payload.is_object()) return payload;
  oxv::Json stored = oxv::encode(*this);
  for (auto& [key, value] : stored.items()) payload[key] = std::move(value);
  return payload;
}

}  // namespace run_records
