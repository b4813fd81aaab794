// The desktop side of the browser tool pack: the checked launch of its MCP server (Node.js of the
// installed browser runtime running the pack's entrypoint pinned to its manifest digest, a network
// policy, a fresh bridge token, the quarantine and profile folders) and the preparation of every tool
// call's arguments (only the pack's eighteen tools, no caller-supplied "_host", uploads by artifact
// reference only, resolved by the host). Both only inspect the file system and build values; they start
// nothing.
#pragma once
#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "module_market/browser_runtime.h"

namespace mcp::browser_bridge {

struct BrowserBridgeError {
  std::string code;
  std::string message;

  BrowserBridgeError(std::string_view code_text, std::string message_text)
      : code(code_text), message(std::move(message_text)) {}
  // "{code}: {message}"
  std::string to_string() const { return code + ": " + message; }
};

template <class T>
using BridgeResult = std::expected<T, BrowserBridgeError>;

struct BrowserBridgeRequest {
  std::filesystem::path entrypoint;
  std::string entrypoint_sha256;
  std::string project_id;
  std::string host_session_id;
  std::string run_id;
  std::filesystem::path quarantine_dir;
  std::vector<std::string> allowed_origins;
  std::optional<std::filesystem::path> profile_dir;
  std::uint64_t call_timeout_ms = 30000;
  std::uint64_t shutdown_timeout_ms = 3000;
};

struct ResolvedBrowserArtifact {
  std::string identity;
  std::filesystem::path path;
};

// Turns an artifact reference into a file the host has vetted.
class BrowserArtifactResolver {
 public:
  virtual ~BrowserArtifactResolver() = default;
  virtual BridgeResult<ResolvedBrowserArtifact> resolve_for_browser_upload(const std::string& artifact_ref) const = 0;
};

struct BrowserBridgeLaunch {
  std::filesystem::path command;
  // The command's digest when the launch was prepared, and the entrypoint's as its manifest pins it:
  // the start runs and serves only those bytes.
  std::string command_sha256;
  std::filesystem::path entrypoint;
  std::string entrypoint_sha256;
  std::vector<std::string> args;
  std::filesystem::path cwd;
  std::string bridge_token;
  std::optional<std::filesystem::path> profile_dir;
  std::map<std::string, std::string> env;
  std::uint64_t call_timeout_ms = 0;
  std::uint64_t shutdown_timeout_ms = 0;

  // The arguments to send for one call of `tool`: checked, the upload resolved, the "_host" block added.
  BridgeResult<oxv::Json> prepare_tool_arguments(std::string_view tool, const oxv::Json& arguments,
                                                 const BrowserArtifactResolver* resolver,
                                                 const std::optional<std::string>& confirmation_id) const;
};

// The eighteen tools of the pack, in the pack's order.
const std::vector<std::string>& browser_tool_names();
bool is_browser_read_only_tool(std::string_view tool);

inline constexpr std::uint64_t kEntrypointLimitBytes = 16777216;
inline constexpr std::uint64_t kUploadLimitBytes = 104857600;
inline constexpr std::size_t kArgumentsLimitBytes = 65536;
inline constexpr std::size_t kMaxOrigins = 64;

// 1..160 bytes, the first an ASCII letter or digit, the others letters, digits, "-", ".", ":", "_",
// no ".."; else invalid_browser_identity "<label> is invalid".
std::expected<void, BrowserBridgeError> validate_browser_identity(std::string_view label, std::string_view value);
// The canonical path of a regular file that is not itself a link.
BridgeResult<std::filesystem::path> trusted_regular_file(const std::filesystem::path& path, std::string_view label);
// The canonical path of a directory that is not itself a link; made (mode 0700) when `create`.
BridgeResult<std::filesystem::path> trusted_directory(const std::filesystem::path& path, std::string_view label,
                                                      bool create);
struct BoundedDigest {
  std::string sha256;
  std::uint64_t size = 0;
};
BridgeResult<BoundedDigest> hash_file_bounded(const std::filesystem::path& path, std::uint64_t limit,
                                              std::string_view unreadable_code, std::string_view label);
std::expected<void, BrowserBridgeError> check_browser_arguments_size(const oxv::Json& arguments);

// The checked launch, or the first refusal.
BridgeResult<BrowserBridgeLaunch> prepare_browser_bridge_with_runtime(BrowserBridgeRequest request,
                                                                      browser_runtime::InstalledBrowserRuntime runtime);

// 64 lower-case hex characters from /dev/urandom, or a digest of time, process id and a counter when the
// device fails.
std::string new_bridge_token();

}  // namespace mcp::browser_bridge
