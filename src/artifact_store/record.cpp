/*
 * Maps artifact records to JSON and decides whether their fields are acceptable. Field tables tie
 * JSON keys to struct members, and word tables tie enum values to their names; both are function
 * statics built on first use and shared by later calls. The field rules look only at the values
 * passed in and touch no files. validate_record runs them in sequence over a whole record and
 * stops at the first failure. encode_record serialises and checks the size but not the fields, so
 * a caller that needs a valid record must run validate_record as well.
 */
#include "artifact_store/record.h"

#include "artifact_store/scope.h"
#include "common/text.h"

namespace artifact_store {

namespace {

// Spelled out as ASCII ranges because std::isalnum depends on the locale and is undefined for
// negative char values, which UTF-8 bytes can be.
bool record_is_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// Accepts capitals too; validate_media_type refuses those in a test of its own.
bool record_is_media_char(char c) {
  if (record_is_alnum(c)) return true;
  switch (c) {
    case '!': case '#': case '$': case '&': case '+': case '-': case '.': case '^': case '_': return true;
    default: return false;
  }
}

bool record_has_control_char(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Without the cast, bytes from 0x80 up would be negative where char is signed, and the test
    // below 0x20 would refuse every non-ASCII name.
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7F) return true;
    // U+0080 to U+009F are C2 80 to C2 9F in UTF-8.
    if (c == 0xC2 && i + 1 < text.size()) {
      // For example C2 85 is refused, while C2 A0 (a no-break space) passes because A0 lies above
      // 9F. A C2 at the very end has no next byte to read and passes this test.
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return true;
    }
  }
  return false;
}

}  // namespace

const oxv::EnumWords<QuarantineStatus>& enum_words(oxv::Of<QuarantineStatus>) {
  // as_str returns views of these words, so the table has to outlive its callers; being static, it
  // lasts until the program ends.
  static const oxv::EnumWords<QuarantineStatus> words{{QuarantineStatus::not_required, "not_required"},
                                                      {QuarantineStatus::pending, "pending"},
                                                      {QuarantineStatus::approved, "approved"},
                                                      {QuarantineStatus::rejected, "rejected"}};
  return words;
}

const oxv::EnumWords<ProvenanceStatus>& enum_words(oxv::Of<ProvenanceStatus>) {
  static const oxv::EnumWords<ProvenanceStatus> words{{ProvenanceStatus::unknown, "unknown"},
                                                      {ProvenanceStatus::declared, "declared"},
                                                      {ProvenanceStatus::verified, "verified"}};
  return words;
}

const oxv::EnumWords<LocationKind>& enum_words(oxv::Of<LocationKind>) {
  static const oxv::EnumWords<LocationKind> words{{LocationKind::project_relative, "project_relative"},
                                                  {LocationKind::quarantine, "quarantine"}};
  return words;
}

std::string_view as_str(QuarantineStatus status) { return enum_words(oxv::Of<QuarantineStatus>{}).word(status); }
std::string_view as_str(ProvenanceStatus status) { return enum_words(oxv::Of<ProvenanceStatus>{}).word(status); }
std::string_view as_str(LocationKind kind) { return enum_words(oxv::Of<LocationKind>{}).word(kind); }

oxv::Result<std::optional<QuarantineStatus>> quarantine_status_from_json_value(const oxv::Json& value) {
  // Null is a success holding an empty optional, so callers must test the result first and the
  // optional second. A value that is not null and does not decode is an error, not "none given".
  if (value.is_null()) return std::optional<QuarantineStatus>();
  OXV_TRY(const QuarantineStatus status, oxv::decode<QuarantineStatus>(value));
  return std::optional<QuarantineStatus>(status);
}

oxv::Result<std::optional<ProvenanceStatus>> provenance_status_from_json_value(const oxv::Json& value) {
  if (value.is_null()) return std::optional<ProvenanceStatus>();
  OXV_TRY(const ProvenanceStatus status, oxv::decode<ProvenanceStatus>(value));
  return std::optional<ProvenanceStatus>(status);
}

const oxv::Record<ArtifactLocation>& record_fields(oxv::Of<ArtifactLocation>) {
  using L = ArtifactLocation;
  static const oxv::Record<L> record("ArtifactLocation", {}, oxv::required("kind", &L::kind),
                                     oxv::required("path", &L::path));
  return record;
}

const oxv::Record<ArtifactProvenance>& record_fields(oxv::Of<ArtifactProvenance>) {
  using P = ArtifactProvenance;
  static const oxv::Record<P> record("ArtifactProvenance", {}, oxv::required("status", &P::status),
                                     oxv::required("summary", &P::summary));
  return record;
}

const oxv::Record<ArtifactRecord>& record_fields(oxv::Of<ArtifactRecord>) {
  using R = ArtifactRecord;
  // provider_digest is the one key that may be missing; with no value it is left out instead of
  // being written as null. A member added to ArtifactRecord stays out of the JSON until it is
  // listed here.
  static const oxv::Record<R> record(
      "ArtifactRecord", {}, oxv::required("schema_version", &R::schema_version),
      oxv::required("artifact_id", &R::artifact_id), oxv::required("project_id", &R::project_id),
      oxv::required("session_id", &R::session_id), oxv::required("run_id", &R::run_id),
      oxv::required("tool_id", &R::tool_id), oxv::required("provider_module_id", &R::provider_module_id),
      oxv::optional("provider_digest", &R::provider_digest).omit_when_absent(), oxv::required("sha256", &R::sha256),
      oxv::required("media_type", &R::media_type), oxv::required("size_bytes", &R::size_bytes),
      oxv::required("location", &R::location), oxv::required("quarantine_status", &R::quarantine_status),
      oxv::required("provenance", &R::provenance), oxv::required("created_at_ms", &R::created_at_ms));
  return record;
}

oxv::Json ArtifactRecord::to_json_value() const { return oxv::encode(*this); }

// Looser than validate_scope_id: dots and colons are allowed and the limit is 160 bytes.
// "tool:read.v2" passes, while "a..b" and "-x" fail. The value is never trimmed, so a surrounding
// space makes it invalid.
oxv::Result<std::string> validate_reference_id(std::string_view field, std::string_view value) {
  // The empty test must stay ahead of front(), which is undefined on an empty view.
  bool ok = !value.empty() && value.size() <= 160 && record_is_alnum(value.front()) &&
            value.find("..") == std::string_view::npos;
  for (std::size_t i = 0; ok && i < value.size(); ++i) {
    const char c = value[i];
    ok = record_is_alnum(c) || c == '-' || c == '.' || c == ':' || c == '_';
  }
  if (!ok) return oxv::fail("invalid " + std::string(field));
  return std::string(value);
}

bool is_sha256_hex(std::string_view text) {
  if (text.size() != 64) return false;
  for (const char c : text) {
    // Capitals A to F are refused, so a digest has just one accepted spelling and can be compared
    // as plain text.
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Store the returned text, not the argument: whitespace around the 64 digits is accepted here and
// removed only in the result.
oxv::Result<std::string> validate_provider_digest(std::string_view value) {
  const std::string_view trimmed = oxv::text::trim(value);
  if (!is_sha256_hex(trimmed)) return oxv::fail("invalid provider_digest");
  return std::string(trimmed);
}

// Takes a bare lower-case type/subtype pair without parameters: "image/svg+xml" passes, while
// "text/plain; charset=utf-8" fails at the semicolon and "Text/plain" at the capital. Capitals are
// refused, not converted.
oxv::Result<std::string> validate_media_type(std::string_view value) {
  const std::string_view trimmed = oxv::text::trim(value);
  const auto bad = [] { return oxv::fail("invalid media_type"); };
  if (trimmed.empty() || trimmed.size() > 255) return bad();
  const std::size_t slash = trimmed.find('/');
  // Exactly one slash may occur. For "text/" the second search starts at the end and finds
  // nothing, so the empty subtype is caught further down.
  if (slash == std::string_view::npos || trimmed.find('/', slash + 1) != std::string_view::npos) return bad();
  const std::string_view type = trimmed.substr(0, slash);
  const std::string_view subtype = trimmed.substr(slash + 1);
  if (type.empty() || subtype.empty()) return bad();
  for (const std::string_view part : {type, subtype}) {
    for (const char c : part) {
      if (!record_is_media_char(c) || (c >= 'A' && c <= 'Z')) return bad();
    }
  }
  return std::string(trimmed);
}

oxv::Result<std::string> validate_provenance_summary(std::string_view value) {
  const std::string_view trimmed = oxv::text::trim(value);
  // Length is counted in bytes after trimming, so 8192 bytes of multi-byte text hold fewer
  // characters. Line breaks inside the summary are kept; of the control characters only NUL is
  // refused here.
  if (trimmed.empty() || trimmed.size() > 8192 || trimmed.find('\0') != std::string_view::npos) {
    return oxv::fail("invalid artifact provenance summary");
  }
  return std::string(trimmed);
}

oxv::Status check_location_status(LocationKind kind, QuarantineStatus status) {
  // Content in the project tree must be not_required or approved; content in quarantine may be
  // pending, approved or rejected. Only approved fits both places, so moving a pending file into
  // the project means changing its status along with its location.
  const bool ok = kind == LocationKind::project_relative
                      ? (status == QuarantineStatus::not_required || status == QuarantineStatus::approved)
                      : status != QuarantineStatus::not_required;
  if (!ok) return oxv::fail("quarantine_status does not match artifact location");
  return {};
}

// A test of the text alone: it neither looks at the disk nor resolves links, so a passing path may
// still name nothing or lead through a link.
oxv::Status validate_relative_path(std::string_view path) {
  const auto bad = [] { return oxv::fail("invalid artifact relative path"); };
  if (path.empty() || path.size() > 4096) return bad();
  // Outer whitespace is refused, not trimmed, since this function returns no corrected path and a
  // trimmed one would name a different file.
  if (oxv::text::trim(path).size() != path.size()) return bad();
  if (path.front() == '/' || path.back() == '/') return bad();
  // Backslash and colon are legal in POSIX file names but fail here, so a file called "a:b" needs
  // another name before it can be recorded.
  if (path.find("//") != std::string_view::npos || path.find('\\') != std::string_view::npos ||
      path.find(':') != std::string_view::npos || record_has_control_char(path)) {
    return bad();
  }
  std::size_t start = 0;
  // For "a/../b" the segments are "a" and then "..", which fails. For "a/b", of size 3, start goes
  // 0, 2, 4 and the loop ends. Whole segments are compared, so names such as "a..b" or "..." pass.
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view segment = path.substr(start, end - start);
    if (segment == "." || segment == "..") return bad();
    start = end + 1;
  }
  return {};
}

// Leaves the record untouched and drops the text the field rules return, so trimming has to happen
// when the record is built. The order of checks decides which message a record with several faults
// gets.
oxv::Status validate_record(const ArtifactRecord& record, std::string_view project_id, std::string_view session_id,
                            const RecordLimits& limits) {
  if (record.schema_version != kArtifactSchemaVersion) return oxv::fail("unsupported artifact schema_version");
  OXV_TRY_VOID(validate_scope_id("artifact_id", record.artifact_id));
  OXV_TRY_VOID(validate_scope_id("project_id", record.project_id));
  OXV_TRY_VOID(validate_scope_id("session_id", record.session_id));
  // Both ids must match what the caller expects, so a well-formed record copied in from another
  // session still fails.
  if (record.project_id != project_id || record.session_id != session_id) {
    return oxv::fail("artifact record belongs to a different project or session");
  }
  OXV_TRY_VOID(validate_reference_id("run_id", record.run_id));
  OXV_TRY_VOID(validate_reference_id("tool_id", record.tool_id));
  OXV_TRY_VOID(validate_reference_id("provider_module_id", record.provider_module_id));
  // A missing digest is fine, but one that is present must be valid; an empty string counts as
  // present and fails.
  if (record.provider_digest) OXV_TRY_VOID(validate_provider_digest(*record.provider_digest));
  if (!is_sha256_hex(record.sha256)) return oxv::fail("invalid artifact sha256");
  OXV_TRY_VOID(validate_media_type(record.media_type));
  // A size equal to the limit passes, and so does zero.
  if (record.size_bytes > limits.max_artifact_bytes) return oxv::fail("artifact size exceeds store limit");
  OXV_TRY_VOID(validate_provenance_summary(record.provenance.summary));
  OXV_TRY_VOID(check_location_status(record.location.kind, record.quarantine_status));
  OXV_TRY_VOID(validate_relative_path(record.location.path));
  return {};
}

oxv::Result<std::string> encode_record(const ArtifactRecord& record, const RecordLimits& limits) {
  std::string bytes = oxv::json::pretty(record.to_json_value());
  // Counts the finished text, indentation included, and allows exactly max_record_bytes.
  if (bytes.size() > limits.max_record_bytes) return oxv::fail("artifact record exceeds size limit");
  return bytes;
}

}  // namespace artifact_store
