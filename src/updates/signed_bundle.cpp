/*
 * Fetches, checks and unpacks a signed bundle in separate steps that an installer calls in turn: a
 * small body read into memory, the manifest verified, the archive streamed to disk, the ZIP
 * extracted and the pointer file swapped. The steps share no state, so the caller itself has to
 * compare the digest from the stream with the manifest's sha256, and has to verify the manifest
 * before it uses a version or URL taken from it. Failures come back as values, and files written
 * before a failure stay on disk for the caller to remove.
 */
#include "updates/signed_bundle.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "common/crypto.h"
#include "common/text.h"
#include "common/zip.h"
#include "updates/canonical_payload.h"

namespace updates::signed_bundle {

namespace stdfs = std::filesystem;

// The dot is an accepted character, so "." and ".." have to be refused by name. "1.4.0+b7" passes,
// while "1.4/0" fails at the slash.
bool plain_version(std::string_view version) {
  if (version.empty() || version.size() > 128 || version == "." || version == "..") return false;
  for (char c : version) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '-' || c == '_' || c == '+';
    if (!ok) return false;
  }
  return true;
}

bool hex64(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!ok) return false;
  }
  return true;
}

std::string os_error(int err) { return std::system_category().message(err); }

oxv::Status write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // A write may take fewer bytes than it was given, so each pass drops what was taken and sends
    // the rest.
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return oxv::fail(os_error(errno));
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

std::string status_error(int status, std::string_view url) {
  return fmt::format("HTTP status {} for url ({})", status, url);
}

CappedBody fetch_capped(const oxv::http::Request& request, uint64_t max_bytes) {
  CappedBody out;
  auto sent = oxv::http::send_streaming(
      request,
      [&](const oxv::http::ResponseHead& head) {
        out.status = head.status;
        return head.status < 400;
      },
      [&](std::string_view piece) {
        // The piece that would pass the cap is dropped whole, so the body never holds more than
        // max_bytes: with a cap of 10 and 8 bytes held, a piece of 3 ends the fetch at 8.
        if (out.body.size() + piece.size() > max_bytes) {
          out.too_large = true;
          return false;
        }
        out.body.append(piece);
        return true;
      });
  if (!sent) out.error = std::move(sent.error());
  return out;
}

namespace {

// True when a Content-Length value is plain decimal digits naming more than `limit`.
bool signed_bundle_announces_more(std::string_view length, uint64_t limit) {
  const std::string_view text = oxv::text::trim(length);
  uint64_t announced = 0;
  // UINT64_MAX has 20 digits, so a longer text is not parsed. A text that cannot be read, or a
  // value that overflows, counts as no announcement; the running count in stream_to_file still
  // applies the cap.
  bool digits = !text.empty() && text.size() <= 20;
  for (char c : text) {
    if (c < '0' || c > '9') digits = false;
  }
  if (!digits) return false;
  bool overflow = false;
  for (char c : text) {
    const uint64_t d = static_cast<uint64_t>(c - '0');
    // Tested before the multiplication, because unsigned arithmetic would wrap to a small number
    // without notice.
    if (announced > (UINT64_MAX - d) / 10) overflow = true;
    announced = announced * 10 + d;
  }
  return !overflow && announced > limit;
}

}  // namespace

StreamedFile stream_to_file(const oxv::http::Request& request, const stdfs::path& destination,
                            const StreamLimits& limits, std::string_view prefix) {
  StreamedFile out;
  int fd = -1;
  uint64_t total = 0;
  oxv::crypto::Sha256 digest;
  auto sent = oxv::http::send_streaming(
      request,
      [&](const oxv::http::ResponseHead& head) {
        out.status = head.status;
        // A refusing status ends the exchange before the open below, so a file already at the
        // destination is not truncated for an error page.
        if (head.status >= 400) return false;
        if (limits.check_content_length) {
          if (auto length = head.header("Content-Length");
              length && signed_bundle_announces_more(*length, limits.max_bytes)) {
            out.too_large = true;
            out.fatal = fmt::format("{}-archive-too-large", prefix);
            return false;
          }
        }
        fd = ::open(destination.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0) {
          out.fatal = os_error(errno);
          return false;
        }
        return true;
      },
      [&](std::string_view piece) {
        while (!piece.empty()) {
          // chunk_bytes must be above zero: with the struct's default of 0 the chunk would be
          // empty and the piece would never get shorter.
          const std::string_view chunk = piece.substr(0, limits.chunk_bytes);
          piece.remove_prefix(chunk.size());
          // Counted before it is written, so the file never passes the cap: with a cap of 10 and
          // chunks of 4, the totals run 4, 8, 12 and the file stops at 8 bytes.
          total += chunk.size();
          if (total > limits.max_bytes) {
            out.too_large = true;
            out.fatal = fmt::format("{}-archive-too-large", prefix);
            return false;
          }
          if (auto written = write_all(fd, chunk); !written) {
            out.fatal = fmt::format("{}-archive-write: {}", prefix, written.error());
            return false;
          }
          digest.update(chunk);
        }
        return true;
      });
  // The digest stays empty on this path, so a partial file cannot be taken for a finished one. The
  // descriptor is closed here, but the file is left to the caller.
  if (out.fatal || !sent) {
    if (fd >= 0) ::close(fd);
    if (!sent) out.error = std::move(sent.error());
    return out;
  }
  if (fd < 0) return out;
  out.opened = true;
  const bool synced = ::fsync(fd) == 0;
  // Saved at once, because close may change errno.
  const int sync_error = errno;
  ::close(fd);
  if (!synced) {
    out.fatal = os_error(sync_error);
    return out;
  }
  out.digest = digest.finish_hex();
  return out;
}

oxv::Status verify_manifest(const ManifestFields& fields, const oxv::Json& encoded, const VerifyOptions& options) {
  const std::string_view prefix = options.prefix;
  // sha256 is not in this list because hex64 below also refuses a blank one, under its own error
  // code. Trimming serves the blank test alone; the later checks see each field as written.
  for (const std::string* field : {&fields.version, &fields.released_at, &fields.archive_url, &fields.signature}) {
    if (oxv::text::trim(*field).empty()) return oxv::fail(fmt::format("{}-manifest-fields", prefix));
  }
  if (!plain_version(fields.version)) return oxv::fail(fmt::format("{}-manifest-fields", prefix));
  if (!hex64(fields.sha256)) return oxv::fail(fmt::format("{}-manifest-sha256", prefix));
  OXV_TRY_VOID(options.trusted_url(fields.archive_url));
  // The signature covers `encoded`, not `fields`, so the caller must take both from the same
  // manifest, or the checked values would not be the signed ones.
  OXV_TRY(const std::string payload, canonical_manifest_payload_from_value(encoded));
  OXV_TRY(const std::string key, oxv::crypto::base64_decode(options.public_key_base64));
  if (key.size() != 32) return oxv::fail(fmt::format("{}-public-key-length", prefix));
  if (!oxv::crypto::ed25519_public_key_is_point(key)) return oxv::fail("Cannot decompress Edwards point");
  OXV_TRY(const std::string signature, oxv::crypto::base64_decode(fields.signature));
  if (signature.size() != 64) return oxv::fail(fmt::format("{}-signature-length", prefix));
  if (!oxv::crypto::ed25519_verify(key, payload, signature)) {
    return oxv::fail(fmt::format("{}-signature: Verification equation was not satisfied", prefix));
  }
  return {};
}

oxv::Status extract_zip(const stdfs::path& archive, const stdfs::path& destination, uint64_t max_extracted_bytes,
                        std::string_view prefix) {
  const int archive_fd = ::open(archive.c_str(), O_RDONLY | O_CLOEXEC);
  if (archive_fd < 0) return oxv::fail(os_error(errno));
  auto reader = oxv::zip::Reader::from_fd(archive_fd);
  if (!reader) return oxv::fail(fmt::format("{}-zip: {}", prefix, reader.error()));
  uint64_t declared = 0;
  std::vector<char> buffer(64 * 1024);
  for (const auto& entry : reader->entries()) {
    // The sum stops at UINT64_MAX instead of wrapping: UINT64_MAX - 5 followed by 10 would
    // otherwise come out as 4 and pass the cap.
    declared = entry.uncompressed_size > UINT64_MAX - declared ? UINT64_MAX : declared + entry.uncompressed_size;
    if (declared > max_extracted_bytes) return oxv::fail(fmt::format("{}-extracted-too-large", prefix));
    auto target = oxv::zip::safe_join(destination, entry.name);
    if (!target) return oxv::fail(fmt::format("{}-zip-path-traversal", prefix));
    std::error_code ec;
    if (entry.is_dir()) {
      stdfs::create_directories(*target, ec);
      if (ec) return oxv::fail(ec.message());
      continue;
    }
    // An archive may list a file without an entry for its folder, so the parents are made here
    // too.
    stdfs::create_directories(target->parent_path(), ec);
    if (ec) return oxv::fail(ec.message());
    auto stream = reader->open_entry(entry.index);
    if (!stream) return oxv::fail(stream.error());
    // A link entry becomes a plain file holding its target text: nothing is ever linked outside.
    const int fd = ::open(target->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) return oxv::fail(os_error(errno));
    oxv::Status copied;
    while (copied) {
      auto n = stream->read(buffer);
      if (!n) {
        copied = oxv::fail(n.error());
        break;
      }
      if (*n == 0) break;
      copied = write_all(fd, std::string_view(buffer.data(), *n));
    }
    // The mask works on the entry's mode bits: 04777 becomes 0755 and 0666 becomes 0644. fchmod
    // ignores the umask, and an entry without a mode keeps what open gave it.
    if (copied && entry.unix_mode && ::fchmod(fd, *entry.unix_mode & 0755) != 0) copied = oxv::fail(os_error(errno));
    ::close(fd);
    if (!copied) return copied;
  }
  return {};
}

oxv::Status write_pointer(const stdfs::path& root, const std::string& version, const stdfs::path& folder,
                          const ReplaceFile& replace) {
  const oxv::Json pointer{{"version", version}, {"path", oxv::text::to_valid_utf8(folder.native())}};
  const stdfs::path temporary = root / "current.json.tmp";
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return oxv::fail(os_error(errno));
  auto written = write_all(fd, oxv::json::pretty(pointer));
  // Synced before the swap, since a rename may outlive a power loss that the file's data did not.
  if (written && ::fsync(fd) != 0) written = oxv::fail(os_error(errno));
  ::close(fd);
  if (!written) return written;
  return replace(temporary, root / "current.json");
}

}  // namespace updates::signed_bundle
