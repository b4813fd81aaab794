/*
 * Copies the managed snapshot of a session's last known revision into a new file beside the deck,
 * once the deck on disk has moved to another revision. The entry point holds the session lock
 * while it checks the stored state, claims a name, fills the file, hashes it and adds its path to
 * the session record. Registration comes last, so a copy is listed only after its hash has
 * matched. A failure after the file was created removes it before the error is returned.
 */
#include "office_store/artifact_snapshot_copy.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "common/fs.h"
#include "common/text.h"
#include "office_store/artifact_normalize.h"
#include "office_store/artifact_ops.h"
#include "office_store/artifact_state.h"
#include "office_store/session.h"

namespace office_store {

namespace {

namespace fs = std::filesystem;

// Bounds the name search: attempt 0 has no suffix, attempts 1 to 99 add "-1" to "-99", then the
// copy is given up.
inline constexpr int kSnapshotCopyAttempts = 100;
inline constexpr std::string_view kSnapshotCopyFallbackStem = "演示文稿";

std::string snapcopy_errno_text(int error) { return std::system_category().message(error); }

// The stored state, when the deck on disk moved from `expected` to `actual`; "artifact_revision_conflict"
// for any other combination.
oxv::Result<OfficeArtifactState> snapcopy_conflicting_state(std::string_view session_id, const SessionInfo& session,
                                                            std::string_view expected, std::string_view actual) {
  // With revisions A and B, a state at A and a deck hashing to B pass for expected A and actual B.
  // A deck that has since become C, or is back at A, is a conflict, because the caller decided on
  // a situation that no longer holds.
  OXV_TRY(OfficeArtifactState state, load_persisted_artifact_state(session_id, session));
  if (state.artifact_revision != expected) return oxv::fail("artifact_revision_conflict");
  // Stays empty when the path does not resolve or the file cannot be hashed, and so equals no
  // SHA-256 digest the caller may name.
  std::string current;
  if (auto deck = resolve_artifact_output_path(session, state.output_path)) {
    if (auto digest = artifact_file_sha256(*deck)) current = std::move(*digest);
  }
  if (current != actual || current == expected) return oxv::fail("artifact_revision_conflict");
  return state;
}

// The folder the copy goes into: the existing folder of the deck, canonical.
oxv::Result<fs::path> snapcopy_destination(const std::string& output_path) {
  const fs::path parent = fs::path(output_path).parent_path();
  // A bare file name such as "deck.pptx" has an empty parent; it is refused rather than taken as
  // relative to the working directory.
  if (parent.empty()) return oxv::fail("artifact copy destination has no parent directory");
  auto canonical = oxv::fs::canonical(parent);
  if (!canonical) return oxv::fail("artifact copy destination is not accessible: " + canonical.error());
  std::error_code ec;
  if (!fs::is_directory(*canonical, ec)) return oxv::fail("artifact copy destination must be a directory");
  return std::move(*canonical);
}

// Only the last extension is dropped: "plan.v2.pptx" gives "plan.v2". A blank or non-UTF-8 stem is
// replaced by the fallback, since the name goes on into the session record and the result, and
// JSON text has to be valid UTF-8.
std::string snapcopy_base_name(const std::string& output_path) {
  const std::string stem = fs::path(output_path).stem().string();
  if (!oxv::text::is_valid_utf8(stem) || oxv::text::trim(stem).empty()) return std::string(kSnapshotCopyFallbackStem);
  return stem;
}

// A claimed file and its open descriptor. The struct closes nothing itself; snapcopy_fill takes
// the descriptor over and closes it.
struct SnapcopyTarget {
  fs::path path;
  int fd = -1;
};

// Claims the first free name "{base}-沃凡缇副本-{ms}[-n].pptx"; an existing file is never opened.
oxv::Result<SnapcopyTarget> snapcopy_create(const fs::path& folder, const std::string& base, uint64_t ms) {
  for (int attempt = 0; attempt < kSnapshotCopyAttempts; ++attempt) {
    const std::string suffix = attempt == 0 ? std::string() : fmt::format("-{}", attempt);
    fs::path path = folder / fmt::format("{}-沃凡缇副本-{}{}.pptx", base, ms, suffix);
    // O_EXCL makes the existence check and the creation one step, so two processes cannot claim
    // the same name; a symbolic link already at the name also counts as existing.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) return SnapcopyTarget{.path = std::move(path), .fd = fd};
    // Only a taken name leads to the next suffix; any other error, such as a missing permission,
    // would recur for each name and ends the search.
    if (errno == EEXIST) continue;
    return oxv::fail("create artifact copy failed: " + snapcopy_errno_text(errno));
  }
  return oxv::fail("could not allocate a unique artifact copy filename");
}

// The snapshot's bytes into the new file, synced; the file is closed in every case.
oxv::Status snapcopy_fill(const fs::path& source, int out) {
  auto in = oxv::fs::open_regular_file(source);
  if (!in) {
    ::close(out);
    return oxv::fail("open managed artifact snapshot failed: " + in.error().cause);
  }
  std::array<char, 65536> buffer{};
  std::string failure;
  while (failure.empty()) {
    const ssize_t n = ::read(*in, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      failure = "copy managed artifact snapshot failed: " + snapcopy_errno_text(errno);
      break;
    }
    if (n == 0) break;
    // write may accept fewer bytes than asked: if 40000 of 65536 go out, the next round sends the
    // remaining 25536 from offset 40000.
    for (ssize_t done = 0; done < n && failure.empty();) {
      const ssize_t w = ::write(out, buffer.data() + done, static_cast<std::size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) failure = "copy managed artifact snapshot failed: " + snapcopy_errno_text(errno);
      else done += w;
    }
  }
  ::close(*in);
  // Data is synced before the session record can mention the file. The result of close counts too,
  // since some file systems report a write error only there; the first failure is the one
  // returned.
  if (failure.empty() && ::fsync(out) != 0) failure = "sync artifact copy failed: " + snapcopy_errno_text(errno);
  if (::close(out) != 0 && failure.empty()) failure = "sync artifact copy failed: " + snapcopy_errno_text(errno);
  if (!failure.empty()) return oxv::fail(failure);
  return {};
}

// The verified canonical path of the finished copy.
oxv::Result<fs::path> snapcopy_verify(const fs::path& copy, std::string_view expected, std::string& digest) {
  // Hashes the file again from its path, so a snapshot that changed while it was being read, or a
  // damaged copy, is caught. The digest goes out through the parameter because the caller returns
  // it as the copy's revision.
  OXV_TRY(digest, artifact_file_sha256(copy));
  if (digest != expected) return oxv::fail("artifact snapshot copy hash mismatch");
  auto canonical = oxv::fs::canonical(copy);
  if (!canonical) return oxv::fail("canonicalize artifact copy failed: " + canonical.error());
  return std::move(*canonical);
}

}  // namespace

const oxv::Record<OfficeArtifactSnapshotCopy>& record_fields(oxv::Of<OfficeArtifactSnapshotCopy>) {
  using R = OfficeArtifactSnapshotCopy;
  static const oxv::Record<R> record("OfficeArtifactSnapshotCopy", {}, oxv::required("output_path", &R::output_path),
                                     oxv::required("artifact_revision", &R::artifact_revision));
  return record;
}

oxv::Result<OfficeArtifactSnapshotCopy> office_artifact_snapshot_copy(std::string_view session_id,
                                                                      std::string_view expected_revision,
                                                                      std::string_view actual_revision) {
  // Taken before the session is read and held until return: the record is read, extended and
  // written back, and a change made by another lock holder in between would be lost.
  auto stripe = session_lock(session_id);
  OXV_TRY(SessionInfo session, office_session_get(session_id));
  OXV_TRY(const OfficeArtifactState state,
          snapcopy_conflicting_state(session_id, session, expected_revision, actual_revision));
  const auto source = verified_artifact_snapshot(session_id, expected_revision);
  if (!source) return oxv::fail("artifact_snapshot_unavailable");
  OXV_TRY(const fs::path folder, snapcopy_destination(state.output_path));
  const std::string base = snapcopy_base_name(state.output_path);
  const uint64_t ms = now_ms();
  OXV_TRY(const SnapcopyTarget target, snapcopy_create(folder, base, ms));

  // From here on a failure takes the new file away again, so a failed copy leaves nothing behind.
  auto discard = [&](std::string error) -> oxv::Result<OfficeArtifactSnapshotCopy> {
    ::unlink(target.path.c_str());
    return oxv::fail(std::move(error));
  };
  // The descriptor is already closed whether the fill succeeded or not, so discard only has to
  // unlink.
  if (auto filled = snapcopy_fill(*source, target.fd); !filled) return discard(filled.error());
  std::string digest;
  auto canonical = snapcopy_verify(target.path, expected_revision, digest);
  if (!canonical) return discard(canonical.error());

  const std::string registered = canonical->string();
  // A path already listed is not added twice; in that case the record is not rewritten and its
  // update time stays.
  if (std::find(session.artifacts.begin(), session.artifacts.end(), registered) == session.artifacts.end()) {
    session.artifacts.push_back(registered);
    session.time.updated = now_ms();
    if (auto written = write_session_record(session_id, session); !written) {
      return discard(written.error());
    }
  }
  return OfficeArtifactSnapshotCopy{.output_path = registered, .artifact_revision = digest};
}

}  // namespace office_store
