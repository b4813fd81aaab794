// The images-API generator of deck jobs: the account gateway's images endpoint (with the signed-in
// user's gateway token) or the public images API (with an API key). The configuration comes from the
// OXV_IMAGE_ settings; `generate` sends one generation (JSON) or edit (multipart, with a reference
// image) with retries and back-off, turns the answer into checked image bytes (inline Base64, or a
// download that is admitted and pinned to the addresses it checked), and keeps one record per remote
// attempt with what the answer said about rate limits, quotas and retry hints. Every text that leaves
// here goes through `redact_secrets`; the token is never copied, logged or recorded.
#pragma once
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/http.h"
#include "common/json.h"
#include "common/result.h"
#include "common/url_redaction.h"
#include "web_research/admission.h"

namespace visual_fetch {

inline constexpr std::uint64_t kMaxImageBytes = 12582912;  // 12 MiB
inline constexpr std::size_t kMaxAttemptRecords = 40;
inline constexpr std::size_t kMaxObservationEntries = 24;
inline constexpr std::size_t kErrorBodyLimit = 8192;
inline constexpr std::uint64_t kMaxJsonBody = 16777216;  // 16 MiB
inline constexpr std::uint64_t kMaxWaitSecs = 30;
// The public images API; its default URLs stand here as the built-in settings.
inline constexpr std::string_view kPublicImagesHost = "api.openai.com";
inline constexpr std::string_view kPublicGenerationsUrl = "https://api.openai.com/v1/images/generations";
inline constexpr std::string_view kPublicEditsUrl = "https://api.openai.com/v1/images/edits";

// ---------------------------------------------------------------------------------------------------
// Settings

// The variable trimmed; absent, not valid UTF-8 or blank: none.
std::optional<std::string> env_text(std::string_view name);
// A text setting as an unsigned decimal; unset or unparsable: the default; otherwise clamped.
std::uint64_t env_u64(std::string_view name, std::uint64_t fallback, std::uint64_t min, std::uint64_t max);
// Trimmed and lower-cased "1", "true", "yes" or "on".
bool env_flag(std::string_view name);
// Off when OXVANTIS_VISUAL_FETCH, else OXV_IMAGE_GENERATION, is exactly "0", "off" or "false".
bool generation_enabled();
// Trimmed and lower-cased; empty gives "auto".
std::string normalize_background(std::string_view background);

// ---------------------------------------------------------------------------------------------------
// Records and redaction

// The shared redactors, under the names this module's callers use.
using oxv::redaction::redact_secrets;
using oxv::redaction::redact_url;
std::optional<std::uint64_t> parse_duration_secs(std::string_view text);
std::string snake_key(std::string_view text);
bool is_sensitive_key(std::string_view text);
// Trimmed and redacted; a number when it reads as one, else the text cut to 240 characters.
oxv::Json observed_value(std::string_view text);
void add_observation(oxv::Json& map, const std::string& path, const oxv::Json& value);
// The first `max_chars` characters of `text`.
std::string cut_chars(std::string_view text, std::size_t max_chars);

// (lower-cased name, first value) of one header of an answer, when the answer has it.
std::optional<std::pair<std::string, std::string>> response_header_pair(const oxv::http::ResponseHead& head,
                                                                        std::string_view name);
// Every header of the answer as (lower-cased name, first value), in arrival order, once per name.
std::vector<std::pair<std::string, std::string>> response_headers(const oxv::http::ResponseHead& head);

struct HeaderObservation {
  oxv::Json rate_limit = oxv::Json::object();
  oxv::Json quota = oxv::Json::object();
  std::optional<oxv::Json> retry_after;  // {"raw", ["seconds"]}
  std::optional<std::uint64_t> retry_after_secs;
};
HeaderObservation observe_response_headers(const std::vector<std::pair<std::string, std::string>>& headers);

struct BodyObservation {
  oxv::Json rate_limit = oxv::Json::object();
  oxv::Json quota = oxv::Json::object();
  oxv::Json retry_after = oxv::Json::object();
  oxv::Json error = oxv::Json::object();
  std::optional<std::uint64_t> retry_key_secs;
  std::optional<std::uint64_t> text_hint_secs;
};
BodyObservation observe_response_body(const oxv::Json& body, int status);

struct AttemptRecord {
  oxv::Json record;
  std::optional<std::uint64_t> effective_retry_after;
};
AttemptRecord attempt_record(std::uint64_t attempt, std::string_view operation, int status,
                             const HeaderObservation& headers, const std::optional<oxv::Json>& body);

// The message of an error answer, or none when it gives none.
std::optional<std::string> error_message_from_body(std::string_view body);

// ---------------------------------------------------------------------------------------------------
// Images

// "png", "jpeg", "webp" or none.
std::optional<std::string> detect_image_format(std::string_view bytes);
struct CheckedImage {
  std::string bytes;
  std::string extension;
};
// At most 12 MiB, PNG, JPEG or WebP, decoding in full within the pixel caps.
oxv::Result<CheckedImage> validate_image_bytes(std::string bytes);
// Whether the bytes decode in full (the format recognised from the data).
bool image_decodes(std::string_view bytes);

// ---------------------------------------------------------------------------------------------------
// Downloads of result URLs

bool is_private_ipv4(std::uint32_t address);
bool is_private_ip(const web_research::IpAddress& address);
// The host as written: "localhost", ".localhost", ".local", ".internal" names and private addresses.
bool is_private_host(const oxv::url::Host& host);
// Rules 1 to 5 on the URL text, then the addresses the name resolves to (each judged by the private
// rules unless private downloads are allowed): the URL and the addresses to connect to.
struct AdmittedDownload {
  oxv::url::Url url;
  std::vector<std::string> addresses;
};
oxv::Result<AdmittedDownload> admit_download_url(std::string_view text, const web_research::Resolver& resolver);
oxv::Result<CheckedImage> download_image(std::string_view text, const web_research::Resolver& resolver);
oxv::Result<CheckedImage> image_from_response(const oxv::Json& body,
                                              const web_research::Resolver& resolver = web_research::system_resolver());

// ---------------------------------------------------------------------------------------------------
// The generator

struct ImageRequest {
  std::string prompt;
  std::string size;
  std::string quality;
  std::string output_format;
  std::string background;
  std::optional<std::string> reference_path;
};

using GeneratedImage = CheckedImage;

// Everything of the generator but its token and attempt log: what the job record and the cache copy.
struct ImagesApiConfig {
  std::string endpoint;
  std::string edit_endpoint;
  std::string model;
  std::string quality;
  std::string output_format;
  std::string background;
  std::string requested_background;
  std::optional<std::string> host_header;
  std::uint64_t timeout_secs = 300;
  std::uint64_t max_attempts = 3;
  std::uint64_t retry_delay_secs = 2;
  bool uses_public_api = false;

  // "openai" or "gateway".
  std::string provider() const { return uses_public_api ? "openai" : "gateway"; }
};

// A mutex-guarded list of at most 40 attempt records.
class ImageAttemptLog {
 public:
  void record(oxv::Json entry);
  std::vector<oxv::Json> copy() const;

 private:
  mutable std::mutex mutex_;
  std::vector<oxv::Json> records_;
};

class ImageGenerator {
 public:
  virtual ~ImageGenerator() = default;
  virtual oxv::Result<GeneratedImage> generate(const ImageRequest& request) = 0;
};

// The wait before the attempt after `attempt` (1-based): the capped exponential back-off, raised to
// the retry-after (itself capped at 30 s) when one was given.
std::uint64_t retry_wait_secs(std::uint64_t retry_delay_secs, std::uint64_t attempt,
                              std::optional<std::uint64_t> retry_after);
// The JSON body of a generation.
std::string generation_body(const ImagesApiConfig& config, const ImageRequest& request);
// "oxvantis-" and the SHA-256 over prompt, reference path and the image's byte count (u64 LE).
std::string edit_boundary(std::string_view prompt, std::string_view reference_path, std::uint64_t image_size);
std::string edit_body(const ImagesApiConfig& config, const ImageRequest& request, std::string_view boundary,
                      std::string_view image, std::string_view extension);

class ImagesApiGenerator final : public ImageGenerator {
 public:
  // The configuration from the environment; `session_token` is the signed-in account's gateway token.
  static ImagesApiGenerator from_environment(std::string_view session_token);

  const ImagesApiConfig& config() const { return config_; }
  bool has_token() const { return !token_.empty(); }
  oxv::Result<GeneratedImage> generate(const ImageRequest& request) override;
  // A copy of the attempt records, taken under the log's lock.
  std::vector<oxv::Json> attempt_records() const { return log_->copy(); }

  // For tests: where result URLs are resolved.
  void set_resolver(const web_research::Resolver* resolver) { resolver_ = resolver; }

 private:
  ImagesApiConfig config_;
  std::string token_;
  std::unique_ptr<ImageAttemptLog> log_ = std::make_unique<ImageAttemptLog>();
  const web_research::Resolver* resolver_ = nullptr;
};

}  // namespace visual_fetch
