/*
 * Turns a request and an installed runtime into a launch record, then builds the argument object
 * for calls made under that launch. The launch path runs identities and timeouts first, then file
 * checks and the entrypoint digest, then folders, origins and environment, and stops at the first
 * refusal. The token made there is stored in the launch and put into the child's environment.
 * prepare_tool_arguments later copies the same token into "_host", so a call has to be prepared
 * from the launch its server was started with. The file and hash helpers serve both paths, and
 * errors carry a stable code beside the readable text.
 */
#include "mcp/browser_bridge.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <limits>
#include <set>

#include <fmt/format.h>

#include "common/crypto.h"
#include "common/sealed_program.h"
#include "common/text.h"
#include "common/url.h"

namespace mcp::browser_bridge {

namespace {

namespace bfs = std::filesystem;

// Lets a function with any BridgeResult type, or a void one, return the same failure expression,
// since std::unexpected converts to each of them.
std::unexpected<BrowserBridgeError> bridge_fail(std::string_view code, std::string message) {
  return std::unexpected(BrowserBridgeError(code, std::move(message)));
}

// Linux paths are raw bytes and need not be UTF-8, while these strings go into JSON as well as the
// environment, so the text is made valid UTF-8 first.
std::string bridge_path_text(const bfs::path& path) { return oxv::text::to_valid_utf8(path.native()); }

std::string bridge_errno_text(int error) { return std::error_code(error, std::generic_category()).message(); }

// Atomic, so launches prepared at the same time in one process draw different values.
std::atomic<std::uint64_t> bridge_token_counter{0};

}  // namespace

// prepare_tool_arguments uses this list as its allow list, so a name missing here is refused
// before its arguments are looked at. The static is built on first use, and C++ makes that
// initialisation thread-safe.
const std::vector<std::string>& browser_tool_names() {
  static const std::vector<std::string> kNames = {
      "browser_session_create", "browser_session_close", "browser_session_status", "browser_snapshot",
      "browser_navigate",       "browser_back",          "browser_forward",        "browser_reload",
      "browser_wait",           "browser_click",         "browser_type",           "browser_select",
      "browser_scroll",         "browser_screenshot",    "browser_extract",        "browser_tabs",
      "browser_upload",         "browser_download"};
  return kNames;
}

// An exact, case-sensitive match; an unknown name counts as not read-only. A tool added to the
// list above therefore stays outside this group until it is named here too.
bool is_browser_read_only_tool(std::string_view tool) {
  return tool == "browser_session_status" || tool == "browser_snapshot" || tool == "browser_wait" ||
         tool == "browser_extract";
}

// The label goes into the error text and the value does not, so a refused value is not echoed. For
// example "run:1.2" passes, while "-run" fails on its first character, "a..b" on the double dot
// and "a/b" on the slash.
std::expected<void, BrowserBridgeError> validate_browser_identity(std::string_view label, std::string_view value) {
  const auto alnum = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  };
  // The empty test has to come before value.front(), which is undefined on an empty view. The loop
  // below can then start at index 1, because the first character has been judged here by the
  // stricter rule.
  bool ok = !value.empty() && value.size() <= 160 && alnum(value.front()) &&
            value.find("..") == std::string_view::npos;
  for (std::size_t i = 1; ok && i < value.size(); ++i) {
    const char c = value[i];
    ok = alnum(c) || c == '-' || c == '.' || c == ':' || c == '_';
  }
  if (!ok) return bridge_fail("invalid_browser_identity", fmt::format("{} is invalid", label));
  return {};
}

// The path is looked at before it is resolved: canonical() follows links, so afterwards a link
// could no longer be told from its target. The rule covers the last component; links among the
// parent folders are accepted and resolved in the returned path.
BridgeResult<bfs::path> trusted_regular_file(const bfs::path& path, std::string_view label) {
  struct stat st{};
  // lstat reports on the link itself where stat would report on its target, so a link fails the
  // S_ISREG test below.
  if (::lstat(path.c_str(), &st) != 0) {
    return bridge_fail("browser_path_unavailable", fmt::format("{} is unavailable: {}", label, bridge_errno_text(errno)));
  }
  if (!S_ISREG(st.st_mode)) {
    return bridge_fail("browser_path_untrusted", fmt::format("{} must be a non-symlink regular file", label));
  }
  std::error_code ec;
  auto canonical = bfs::canonical(path, ec);
  if (ec) {
    return bridge_fail("browser_path_unavailable", fmt::format("{} could not be canonicalized: {}", label, ec.message()));
  }
  return canonical;
}

// With `create` false the folder must already exist and its mode is left alone. With `create` true
// an existing folder is accepted too, and it also gets mode 0700.
BridgeResult<bfs::path> trusted_directory(const bfs::path& path, std::string_view label, bool create) {
  constexpr std::string_view kCode = "browser_directory_unavailable";
  if (create) {
    std::error_code ec;
    // Missing parents are made as well, with the default mode; the restriction below applies to
    // the last folder. A folder that already exists is no error here.
    bfs::create_directories(path, ec);
    if (ec) return bridge_fail(kCode, fmt::format("{} could not be created: {}", label, ec.message()));
  }
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) {
    return bridge_fail(kCode, fmt::format("{} is unavailable: {}", label, bridge_errno_text(errno)));
  }
  if (!S_ISDIR(st.st_mode)) {
    return bridge_fail("browser_directory_untrusted", fmt::format("{} must be a non-symlink directory", label));
  }
  if (create) {
    // The mode is changed through a descriptor of the folder itself, opened without following a link,
    // so a link put at the path (before or after the look above) never hands its target a new mode.
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      // With O_NOFOLLOW a link at the path makes open fail with ELOOP, or with ENOTDIR when
      // O_DIRECTORY is judged first. Both mean the path is not a real folder, so they get the
      // untrusted code instead of the unavailable one.
      if (errno == ELOOP || errno == ENOTDIR) {
        return bridge_fail("browser_directory_untrusted", fmt::format("{} must be a non-symlink directory", label));
      }
      return bridge_fail(kCode, fmt::format("{} permissions could not be restricted: {}", label, bridge_errno_text(errno)));
    }
    const int changed = ::fchmod(fd, 0700);
    // Saved before close, which may overwrite errno and so spoil the message below.
    const int error = errno;
    ::close(fd);
    if (changed != 0) {
      return bridge_fail(kCode, fmt::format("{} permissions could not be restricted: {}", label, bridge_errno_text(error)));
    }
  }
  std::error_code ec;
  auto canonical = bfs::canonical(path, ec);
  if (ec) return bridge_fail(kCode, fmt::format("{} could not be canonicalized: {}", label, ec.message()));
  return canonical;
}

// Reads the file in 64 KiB pieces, so memory use does not grow with the file. The caller picks the
// code for open and read failures, while passing the limit yields browser_file_too_large whoever
// calls; prepare_tool_arguments relies on that code to give uploads their own error.
BridgeResult<BoundedDigest> hash_file_bounded(const bfs::path& path, std::uint64_t limit,
                                              std::string_view unreadable_code, std::string_view label) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return bridge_fail(unreadable_code, fmt::format("{} could not be opened: {}", label, bridge_errno_text(errno)));
  oxv::crypto::Sha256 hasher;
  std::array<char, 65536> chunk{};
  std::uint64_t total = 0;
  for (;;) {
    const ssize_t got = ::read(fd, chunk.data(), chunk.size());
    if (got < 0) {
      // A signal arrived before any data was read; nothing is lost, so the read is simply
      // repeated.
      if (errno == EINTR) continue;
      const int error = errno;
      ::close(fd);
      return bridge_fail(unreadable_code, fmt::format("{} could not be read: {}", label, bridge_errno_text(error)));
    }
    if (got == 0) break;
    const auto n = static_cast<std::uint64_t>(got);
    // The sum sticks at the largest 64-bit value instead of wrapping round to a small number that
    // would pass the limit test.
    total = total > std::numeric_limits<std::uint64_t>::max() - n ? std::numeric_limits<std::uint64_t>::max() : total + n;
    // Tested on the bytes really read, not on a size asked for beforehand, so a file that grows
    // while being read is still stopped. A file of exactly the limit passes: with 16777216 that is
    // 256 full chunks, and one more byte is refused.
    if (total > limit) {
      ::close(fd);
      return bridge_fail("browser_file_too_large", fmt::format("{} exceeds its size limit", label));
    }
    hasher.update(std::string_view(chunk.data(), static_cast<std::size_t>(got)));
  }
  ::close(fd);
  // The size is the count of the bytes that went into the digest, so the two describe the same
  // content.
  return BoundedDigest{hasher.finish_hex(), total};
}

// Measures the compact encoding in bytes, not characters or keys. Exactly 65536 bytes pass and
// 65537 are refused.
std::expected<void, BrowserBridgeError> check_browser_arguments_size(const oxv::Json& arguments) {
  std::string encoded;
  try {
    // Encoding can throw, for instance on a string that is not valid UTF-8; the catch turns this
    // into an ordinary refusal so that no exception leaves the function.
    encoded = oxv::json::compact(arguments);
  } catch (const std::exception& e) {
    return bridge_fail("invalid_browser_arguments", fmt::format("browser arguments could not be encoded: {}", e.what()));
  }
  if (encoded.size() > kArgumentsLimitBytes) {
    return bridge_fail("browser_arguments_too_large", "browser arguments exceed 65536 bytes");
  }
  return {};
}

std::string new_bridge_token() {
  std::array<unsigned char, 32> bytes{};
  std::size_t filled = 0;
  const int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    // A read may return fewer bytes than asked for, so the loop goes on from `filled` until all 32
    // are there. An interrupted read is retried; end of file or another error ends the loop with
    // the buffer short.
    while (filled < bytes.size()) {
      const ssize_t got = ::read(fd, bytes.data() + filled, bytes.size() - filled);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      filled += static_cast<std::size_t>(got);
    }
    ::close(fd);
  }
  // Used only when the buffer is full; 32 bytes become 64 hex characters.
  if (filled == bytes.size()) return oxv::crypto::hex_encode(std::span<const uint8_t>(bytes.data(), bytes.size()));
  // The device failed: a digest of the time, the process and a counter still differs between launches.
  std::string material;
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto nanos = since.count() < 0
                         ? static_cast<unsigned __int128>(0)
                         : static_cast<unsigned __int128>(std::chrono::duration_cast<std::chrono::nanoseconds>(since).count());
  for (int i = 0; i < 16; ++i) material.push_back(static_cast<char>((nanos >> (8 * i)) & 0xFF));
  const auto pid = static_cast<std::uint32_t>(::getpid());
  for (int i = 0; i < 4; ++i) material.push_back(static_cast<char>((pid >> (8 * i)) & 0xFF));
  const std::uint64_t count = bridge_token_counter.fetch_add(1) + 1;
  for (int i = 0; i < 8; ++i) material.push_back(static_cast<char>((count >> (8 * i)) & 0xFF));
  return oxv::crypto::sha256_hex(material);
}

// Nothing on disk is touched until the identities, timeouts, files and digest have passed. The
// quarantine folder is then created before the origins are checked, so a later refusal can leave
// it behind, empty if it was new.
BridgeResult<BrowserBridgeLaunch> prepare_browser_bridge_with_runtime(BrowserBridgeRequest request,
                                                                      browser_runtime::InstalledBrowserRuntime runtime) {
  if (auto ok = validate_browser_identity("project_id", request.project_id); !ok) return std::unexpected(ok.error());
  if (auto ok = validate_browser_identity("host_session_id", request.host_session_id); !ok) return std::unexpected(ok.error());
  if (auto ok = validate_browser_identity("run_id", request.run_id); !ok) return std::unexpected(ok.error());
  // Both ends are allowed, so 100 and 120000 pass while 99 and 120001 do not. The shutdown limit
  // below works alike with a lower top.
  if (request.call_timeout_ms < 100 || request.call_timeout_ms > 120000) {
    return bridge_fail("invalid_browser_timeout", "call_timeout_ms must be between 100 and 120000");
  }
  if (request.shutdown_timeout_ms < 100 || request.shutdown_timeout_ms > 60000) {
    return bridge_fail("invalid_browser_timeout", "shutdown_timeout_ms must be between 100 and 60000");
  }
  auto command = trusted_regular_file(runtime.node_path, "Browser Runtime node");
  if (!command) return std::unexpected(command.error());
  auto entrypoint = trusted_regular_file(request.entrypoint, "Browser Tool Pack entrypoint");
  if (!entrypoint) return std::unexpected(entrypoint.error());
  const std::string& declared = request.entrypoint_sha256;
  // Upper-case hex is refused rather than converted, because the comparison below is a plain
  // string comparison against the hasher's text.
  const bool lower_hex = declared.size() == 64 && declared.find_first_not_of("0123456789abcdef") == std::string::npos;
  if (!lower_hex) return bridge_fail("invalid_browser_digest", "entrypoint_sha256 must be a lowercase SHA-256");
  auto digest = hash_file_bounded(*entrypoint, kEntrypointLimitBytes, "browser_entrypoint_unavailable",
                                  "Browser Tool Pack entrypoint");
  if (!digest) return std::unexpected(digest.error());
  if (digest->sha256 != declared) {
    return bridge_fail("browser_entrypoint_digest_mismatch", "Browser Tool Pack entrypoint SHA-256 does not match its manifest");
  }
  // The parent becomes the child's working directory, so a path without a real one cannot be used;
  // a root path counts as its own parent.
  if (!entrypoint->has_parent_path() || entrypoint->parent_path() == *entrypoint) {
    return bridge_fail("browser_entrypoint_invalid", "Browser Tool Pack entrypoint has no parent directory");
  }
  const bfs::path cwd = entrypoint->parent_path();
  auto quarantine = trusted_directory(request.quarantine_dir, "browser quarantine", true);
  if (!quarantine) return std::unexpected(quarantine.error());

  // Counts the entries as given, before duplicates are dropped: 65 copies of one origin are
  // refused.
  if (request.allowed_origins.size() > kMaxOrigins) {
    return bridge_fail("browser_network_policy_invalid", "at most 64 allowed origins are supported");
  }
  // Keeps the order in which origins first appear. Entries that differ in path alone reduce to the
  // same origin, so they take one place in the policy.
  std::vector<std::string> origins;
  for (const auto& entry : request.allowed_origins) {
    auto url = oxv::url::Url::parse(entry);
    if (!url) return bridge_fail("browser_network_policy_invalid", "allowed origin is not a valid URL");
    if ((url->scheme() != "http" && url->scheme() != "https") || !url->username().empty() || url->has_password() ||
        !url->has_host()) {
      return bridge_fail("browser_network_policy_invalid", "allowed origin must be HTTP(S) without credentials");
    }
    std::string origin = url->origin();
    if (std::find(origins.begin(), origins.end(), origin) == origins.end()) origins.push_back(std::move(origin));
  }

  BrowserBridgeLaunch launch;
  launch.bridge_token = new_bridge_token();
  oxv::Json policy = oxv::Json::object();
  // An empty request list gives an empty array here, not a missing key.
  policy["navigation_origins"] = origins;
  policy["resource_origins"] = oxv::Json::array();
  policy["blocked_origins"] = oxv::Json::array();
  policy["block_private_network"] = true;

  auto& env = launch.env;
  env["OXVANTIS_BROWSER_BRIDGE_TOKEN"] = launch.bridge_token;
  env["OXVANTIS_BROWSER_PROJECT_ID"] = request.project_id;
  env["OXVANTIS_BROWSER_HOST_SESSION_ID"] = request.host_session_id;
  env["OXVANTIS_BROWSER_RUN_ID"] = request.run_id;
  env["OXVANTIS_BROWSER_QUARANTINE_DIR"] = bridge_path_text(*quarantine);
  env["OXVANTIS_BROWSER_NETWORK_POLICY"] = oxv::json::compact(policy);
  // Optional: without it the variable stays unset. When it is given, the folder has to exist,
  // since `create` is false, and a failure refuses the whole launch.
  if (runtime.browsers_path) {
    auto browsers = trusted_directory(*runtime.browsers_path, "Browser Runtime browsers", false);
    if (!browsers) return std::unexpected(browsers.error());
    env["PLAYWRIGHT_BROWSERS_PATH"] = bridge_path_text(*browsers);
  }
  // The first candidate that is a regular file wins, so index.mjs is preferred to index.js. A
  // missing or linked one is skipped without an error, and with neither present the variable stays
  // unset.
  for (const char* candidate : {"node_modules/playwright/index.mjs", "node_modules/playwright/index.js"}) {
    const bfs::path module = runtime.root / candidate;
    struct stat st{};
    if (::lstat(module.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    std::error_code ec;
    const auto canonical = bfs::canonical(module, ec);
    if (!ec) env["OXVANTIS_PLAYWRIGHT_MODULE"] = bridge_path_text(canonical);
    break;
  }
  // Set in both the environment and the launch record, and both hold the canonical path; without a
  // requested profile neither is set.
  if (request.profile_dir) {
    auto profile = trusted_directory(*request.profile_dir, "browser profile", true);
    if (!profile) return std::unexpected(profile.error());
    env["OXVANTIS_BROWSER_PROFILE_DIR"] = bridge_path_text(*profile);
    launch.profile_dir = *profile;
  }
  // Supplies the digest recorded as command_sha256; node has no declared digest to be compared
  // with here, unlike the entrypoint.
  auto node = oxv::sealed_program::check_program(*command);
  if (!node) {
    return bridge_fail("browser_path_unavailable", fmt::format("Browser Runtime node is unavailable: {}", node.error().cause()));
  }
  launch.command = *command;
  launch.command_sha256 = node->sha256;
  launch.entrypoint = *entrypoint;
  // Equal to the digest computed from the file above, or this point would not have been reached.
  launch.entrypoint_sha256 = declared;
  launch.args = {bridge_path_text(*entrypoint), "--stdio"};
  launch.cwd = cwd;
  launch.call_timeout_ms = request.call_timeout_ms;
  launch.shutdown_timeout_ms = request.shutdown_timeout_ms;
  return launch;
}

// Works on a copy, so the caller's arguments stay as they were. The method is const and changes
// nothing in the launch, so one launch can prepare many calls.
BridgeResult<oxv::Json> BrowserBridgeLaunch::prepare_tool_arguments(std::string_view tool, const oxv::Json& arguments,
                                                                    const BrowserArtifactResolver* resolver,
                                                                    const std::optional<std::string>& confirmation_id) const {
  const auto& names = browser_tool_names();
  if (std::find(names.begin(), names.end(), tool) == names.end()) {
    return bridge_fail("browser_tool_not_allowed", "tool is not part of the Browser Tool Pack");
  }
  // A call without arguments may arrive as JSON null and is treated as an empty object; arrays,
  // strings and numbers are refused.
  oxv::Json out = arguments.is_null() ? oxv::Json::object() : arguments;
  if (!out.is_object()) return bridge_fail("invalid_browser_arguments", "browser tool arguments must be a JSON object");
  // The block is added further down by this method alone. Accepting one from the caller would let
  // it supply its own upload path or confirmation.
  if (out.contains("_host")) return bridge_fail("reserved_browser_argument", "_host is reserved for the desktop bridge");
  // Checked before any upload is resolved, so oversized input is refused without hashing a file of
  // up to 100 MiB.
  if (auto ok = check_browser_arguments_size(out); !ok) return std::unexpected(ok.error());
  oxv::Json host = oxv::Json::object();
  if (tool == "browser_upload") {
    // Refused even beside a valid artifact_ref, so a local path is never quietly ignored. The test
    // looks at top-level keys.
    for (const char* key : {"path", "file_path", "local_path", "paths", "files"}) {
      if (out.contains(key)) return bridge_fail("invalid_upload_source", "browser_upload accepts only artifact_ref");
    }
    auto ref = out.find("artifact_ref");
    if (ref == out.end() || !ref->is_string()) return bridge_fail("artifact_ref_required", "browser_upload requires artifact_ref");
    const std::string artifact_ref = ref->get<std::string>();
    if (auto ok = validate_browser_identity("artifact_ref", artifact_ref); !ok) return std::unexpected(ok.error());
    if (resolver == nullptr) return bridge_fail("artifact_resolver_unavailable", "Host artifact resolver is unavailable");
    auto resolved = resolver->resolve_for_browser_upload(artifact_ref);
    if (!resolved) return std::unexpected(resolved.error());
    // The resolver has to answer for the very reference asked about; the server is sent
    // artifact_ref, and it must name the file described next to it.
    if (resolved->identity != artifact_ref) {
      return bridge_fail("artifact_identity_mismatch", "resolved artifact identity does not match artifact_ref");
    }
    auto file = trusted_regular_file(resolved->path, "resolved upload artifact");
    if (!file) return std::unexpected(file.error());
    auto digest = hash_file_bounded(*file, kUploadLimitBytes, "artifact_unavailable", "resolved upload artifact");
    if (!digest) {
      // Replaces the general size code with one that names the artifact; other hashing errors go
      // through unchanged.
      if (digest.error().code == "browser_file_too_large") {
        return bridge_fail("artifact_too_large", "resolved upload artifact exceeds the browser upload limit");
      }
      return std::unexpected(digest.error());
    }
    oxv::Json upload = oxv::Json::object();
    // The same value the server received in OXVANTIS_BROWSER_BRIDGE_TOKEN at launch.
    upload["bridge_token"] = bridge_token;
    upload["artifact_ref"] = artifact_ref;
    upload["path"] = bridge_path_text(*file);
    upload["sha256"] = digest->sha256;
    upload["size_bytes"] = digest->size;
    host["upload"] = std::move(upload);
  }
  // Independent of the upload branch, so a confirmed upload carries both entries under "_host".
  if (confirmation_id) {
    if (auto ok = validate_browser_identity("confirmation_id", *confirmation_id); !ok) return std::unexpected(ok.error());
    oxv::Json confirmation = oxv::Json::object();
    confirmation["bridge_token"] = bridge_token;
    confirmation["confirmation_id"] = *confirmation_id;
    host["confirmation"] = std::move(confirmation);
  }
  // Left out when there is neither an upload nor a confirmation; the tool then receives just the
  // caller's arguments.
  if (!host.empty()) out["_host"] = std::move(host);
  // Measured again because "_host" adds to the size: arguments that fitted on the first check can
  // be refused here.
  if (auto ok = check_browser_arguments_size(out); !ok) return std::unexpected(ok.error());
  return out;
}

}  // namespace mcp::browser_bridge
