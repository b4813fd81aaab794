// The artifact record: what the store files for one produced file (who made it, its digest and size,
// where it lies, the producer's claim of trust and its quarantine state), the registration request
// that asks for one, the field rules every record must pass and the record file's encoding. The
// artifact store (store.h), its IPC commands and the tools that register files use these.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"
#include "common/record.h"
#include "common/result.h"

namespace artifact_store {

enum class QuarantineStatus { not_required, pending, approved, rejected };
enum class ProvenanceStatus { unknown, declared, verified };
enum class LocationKind { project_relative, quarantine };

const oxv::EnumWords<QuarantineStatus>& enum_words(oxv::Of<QuarantineStatus>);
const oxv::EnumWords<ProvenanceStatus>& enum_words(oxv::Of<ProvenanceStatus>);
const oxv::EnumWords<LocationKind>& enum_words(oxv::Of<LocationKind>);

std::string_view as_str(QuarantineStatus status);
std::string_view as_str(ProvenanceStatus status);
std::string_view as_str(LocationKind kind);

// A status from an IPC argument: null means none was given; otherwise the state's name, or an object
// holding only that name with a null value. Errors are the decoder's texts.
oxv::Result<std::optional<QuarantineStatus>> quarantine_status_from_json_value(const oxv::Json& value);
oxv::Result<std::optional<ProvenanceStatus>> provenance_status_from_json_value(const oxv::Json& value);

// Where the content lies: relative to the project's working tree, or to the session's quarantine folder.
struct ArtifactLocation {
  LocationKind kind = LocationKind::project_relative;
  std::string path;
  bool operator==(const ArtifactLocation&) const = default;
};
const oxv::Record<ArtifactLocation>& record_fields(oxv::Of<ArtifactLocation>);

struct ArtifactProvenance {
  ProvenanceStatus status = ProvenanceStatus::unknown;
  std::string summary;
  bool operator==(const ArtifactProvenance&) const = default;
};
const oxv::Record<ArtifactProvenance>& record_fields(oxv::Of<ArtifactProvenance>);

inline constexpr std::string_view kArtifactSchemaVersion = "1.0.0";

struct ArtifactRecord {
  std::string schema_version{kArtifactSchemaVersion};
  std::string artifact_id;
  std::string project_id;
  std::string session_id;
  std::string run_id;
  std::string tool_id;
  std::string provider_module_id;
  std::optional<std::string> provider_digest;
  std::string sha256;
  std::string media_type;
  uint64_t size_bytes = 0;
  ArtifactLocation location;
  QuarantineStatus quarantine_status = QuarantineStatus::not_required;
  ArtifactProvenance provenance;
  uint64_t created_at_ms = 0;

  // The record file's keys, order and forms; the IPC view of a record.
  oxv::Json to_json_value() const;
  bool operator==(const ArtifactRecord&) const = default;
};
const oxv::Record<ArtifactRecord>& record_fields(oxv::Of<ArtifactRecord>);

// One registration request. The store measures the content itself; both states are the caller's
// choice and only checked against the location.
struct ArtifactRegistration {
  std::string project_id;
  std::string session_id;
  std::string run_id;
  std::string tool_id;
  std::string provider_module_id;
  std::optional<std::string> provider_digest;
  std::string media_type;
  ArtifactLocation location;
  QuarantineStatus quarantine_status = QuarantineStatus::not_required;
  ProvenanceStatus provenance_status = ProvenanceStatus::unknown;
  std::string provenance_summary;
  // The content is reached below its root without following any symbolic link (on the way or at the
  // file) and measured through the descriptor so opened: for a producer that has just written the file
  // itself and must not measure whatever a link swapped in after its write leads to. Otherwise links
  // inside the root are followed.
  bool refuse_links = false;
};

// Field rules; each returns the value to store (trimmed where the rule trims) or its one message.
oxv::Result<std::string> validate_reference_id(std::string_view field, std::string_view value);
oxv::Result<std::string> validate_provider_digest(std::string_view value);
oxv::Result<std::string> validate_media_type(std::string_view value);
oxv::Result<std::string> validate_provenance_summary(std::string_view value);
oxv::Status check_location_status(LocationKind kind, QuarantineStatus status);
oxv::Status validate_relative_path(std::string_view path);
// 64 characters of 0-9 and a-f, untrimmed.
bool is_sha256_hex(std::string_view text);

struct RecordLimits {
  uint64_t max_artifact_bytes = 0;
  uint64_t max_record_bytes = 0;
};

// Every rule a stored record must pass, and that it belongs to the expected scope.
oxv::Status validate_record(const ArtifactRecord& record, std::string_view project_id, std::string_view session_id,
                            const RecordLimits& limits);

// The record file's bytes: two-space indent, keys in order, no trailing newline; at most
// max_record_bytes ("artifact record exceeds size limit").
oxv::Result<std::string> encode_record(const ArtifactRecord& record, const RecordLimits& limits);

}  // namespace artifact_store
