// Pieces shared by the installers of signed bundles (a runtime or pack fetched as a ZIP archive named by a
// signed manifest). Each installer passes its own error-code prefix (e.g. "browser-runtime"), so every
// text reads "<prefix>-manifest-fields", "<prefix>-zip-path-traversal" and so on.
#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/http.h"
#include "common/json.h"
#include "common/result.h"

namespace updates::signed_bundle {

// One plain name usable as a folder: 1 to 128 of [A-Za-z0-9._+-], not "." or "..". A version names the
// installed folder and the temporary files beside it, so anything else ("..", "a/b") would write, and
// first delete, outside the install root.
bool plain_version(std::string_view version);

// Exactly 64 hexadecimal digits, either case.
bool hex64(std::string_view text);

// The text of an operating-system error number.
std::string os_error(int err);

// All of `bytes` written to `fd`, retrying after EINTR.
oxv::Status write_all(int fd, std::string_view bytes);

// "HTTP status S for url (U)".
std::string status_error(int status, std::string_view url);

// How one capped fetch ended. `error` is set when the exchange failed: a status of 400 or more (then
// `status` holds it), a transport failure, or the body passing the cap (then `too_large` is set too).
struct CappedBody {
  std::string body;
  bool too_large = false;
  int status = 0;
  std::optional<oxv::http::Error> error;
};

// The body of `request`, at most `max_bytes` of it.
CappedBody fetch_capped(const oxv::http::Request& request, uint64_t max_bytes);

struct StreamLimits {
  uint64_t max_bytes = 0;           // "<prefix>-archive-too-large" past this
  size_t chunk_bytes = 0;           // written and hashed at a time
  bool check_content_length = false;  // refuse at once when Content-Length announces more than max_bytes
};

// How streaming one URL into a file ended. `fatal` ends the whole download (the file could not be
// created or written, the size cap, a failed sync); `too_large` marks the cap among them. `error` is set
// when the exchange itself failed (`status` holds a refusing status of 400 or more). `opened` tells
// that a response head came and the file was created; `digest` is then the lower-case hex SHA-256 of
// what was written, synced and closed. A failure after the file was created leaves it on disk.
struct StreamedFile {
  std::string digest;
  std::optional<std::string> fatal;
  bool too_large = false;
  int status = 0;
  std::optional<oxv::http::Error> error;
  bool opened = false;
};

// The body of `request` streamed into `destination`, hashed on the way; fatal texts use `prefix`
// ("-archive-too-large", "-archive-write: ...").
StreamedFile stream_to_file(const oxv::http::Request& request, const std::filesystem::path& destination,
                            const StreamLimits& limits, std::string_view prefix);

// The members of a signed manifest that are checked.
struct ManifestFields {
  const std::string& version;
  const std::string& released_at;
  const std::string& archive_url;
  const std::string& sha256;
  const std::string& signature;
};

struct VerifyOptions {
  std::string_view prefix;             // error-code prefix
  std::string_view public_key_base64;  // Ed25519 key the manifest is signed with
  // Accepts or refuses the archive URL with the installer's own error text.
  std::function<oxv::Status(std::string_view url)> trusted_url;
};

// Checks a signed manifest: non-blank fields ("-manifest-fields"), a plain version ("-manifest-fields"),
// a 64-hex sha256 ("-manifest-sha256"), a trusted archive URL, then the Ed25519 signature over the
// canonical payload of `encoded` (the whole manifest as JSON): "-public-key-length", "Cannot decompress
// Edwards point", "-signature-length", "-signature: Verification equation was not satisfied".
oxv::Status verify_manifest(const ManifestFields& fields, const oxv::Json& encoded, const VerifyOptions& options);

// Extracts the ZIP at `archive` into `destination`: entry names confined to it ("-zip-path-traversal"),
// the declared sizes together capped at `max_extracted_bytes` ("-extracted-too-large"), a link entry
// written as a plain file holding its target text (opened with O_NOFOLLOW, so nothing is ever linked or
// written through a link), and permission bits limited to 0755: no set-id or sticky bits and nothing
// writable by others on what is later run. A failed permission change fails the extraction.
oxv::Status extract_zip(const std::filesystem::path& archive, const std::filesystem::path& destination,
                        uint64_t max_extracted_bytes, std::string_view prefix);

// Moves the written temporary pointer file over the real one, with the installer's own error text.
using ReplaceFile = std::function<oxv::Status(const std::filesystem::path& temporary,
                                              const std::filesystem::path& target)>;

// {"version", "path"} pretty-printed into root/"current.json.tmp" and synced, then `replace` moves it
// over root/"current.json", so a reader sees the old pointer or the new one.
oxv::Status write_pointer(const std::filesystem::path& root, const std::string& version,
                          const std::filesystem::path& folder, const ReplaceFile& replace);

}  // namespace updates::signed_bundle
