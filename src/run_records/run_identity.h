// Who a run is: its own id, its session and project, the principal it acts for and its place in a
// delegation tree. The run engine stamps it into every event of the run, so the front end can tell the
// events of concurrent and nested runs apart; tool contexts carry it unchanged to the brokers, and the
// audit log stores it in every event (record_fields below).
#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include "common/json.h"
#include "common/record.h"

namespace run_records {

struct RunIdentity {
  std::string run_id;
  std::optional<std::string> session_id;
  std::optional<std::string> project_id;
  std::optional<std::string> principal_id;
  std::optional<std::string> principal_type;
  std::optional<std::string> root_run_id;
  std::optional<std::string> parent_run_id;
  std::optional<uint8_t> delegation_depth;

  // The payload with "run_id", the present optional parts and "delegation_depth" set. A key the payload
  // already has keeps its position; an absent part leaves the payload's own key alone. Payloads that
  // are not objects come back unchanged.
  oxv::Json stamp(oxv::Json payload) const;

  bool operator==(const RunIdentity&) const = default;
};
// The stored form: keys in field order, absent parts left out. Decoder texts name it "AuditIdentity",
// as the audit log's messages about a bad line always have.
const oxv::Record<RunIdentity>& record_fields(oxv::Of<RunIdentity>);

}  // namespace run_records
