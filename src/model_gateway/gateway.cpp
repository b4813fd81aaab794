#include "model_gateway/gateway.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/clock.h"
#include "common/http.h"
#include "common/redaction.h"
#include "common/runtime.h"
#include "common/settings.h"
#include "common/text.h"
#include "common/url.h"
#include "model_gateway/gateway_redirect.h"
#include "model_gateway/path_privacy.h"
#include "profiles/switch_core.h"

namespace model_gateway {
namespace {

// The longest single wait between attempts.
constexpr std::uint64_t kMaxRetryDelayMs = 10000;

// ---- Settings ------------------------------------------------------------------------------------

// Decimal digits with an optional leading "+", within `max`.
std::optional<std::uint64_t> gw_parse_unsigned(std::string_view text, std::uint64_t max) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    if (value > (max - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::optional<std::uint64_t> gw_setting(std::string_view name, std::uint64_t max) {
  auto raw = oxv::settings::get(name);
  if (!raw) return std::nullopt;
  return gw_parse_unsigned(oxv::text::trim(*raw), max);
}

// ---- Retry-After ---------------------------------------------------------------------------------

// A left-to-right reader of the fixed shapes an HTTP-date comes in.
class DateReader {
 public:
  explicit DateReader(std::string_view text) : rest_(text) {}

  bool literal(std::string_view expected) {
    if (!rest_.starts_with(expected)) return false;
    rest_.remove_prefix(expected.size());
    return true;
  }
  // Exactly `count` decimal digits.
  std::optional<int> digits(std::size_t count) {
    if (rest_.size() < count) return std::nullopt;
    int value = 0;
    for (std::size_t i = 0; i < count; ++i) {
      if (rest_[i] < '0' || rest_[i] > '9') return std::nullopt;
      value = value * 10 + (rest_[i] - '0');
    }
    rest_.remove_prefix(count);
    return value;
  }
  // One of `names`, as its index.
  template <std::size_t N>
  std::optional<int> one_of(const std::array<std::string_view, N>& names) {
    for (std::size_t i = 0; i < N; ++i)
      if (literal(names[i])) return static_cast<int>(i);
    return std::nullopt;
  }
  bool at_end() const { return rest_.empty(); }

 private:
  std::string_view rest_;
};

constexpr std::array<std::string_view, 7> kShortDays = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
constexpr std::array<std::string_view, 7> kLongDays = {"Monday", "Tuesday", "Wednesday", "Thursday",
                                                       "Friday", "Saturday", "Sunday"};
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

struct DateFields {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
};

// "08:49:37"
bool gw_read_time(DateReader& in, DateFields& out) {
  auto h = in.digits(2);
  if (!h || !in.literal(":")) return false;
  auto m = in.digits(2);
  if (!m || !in.literal(":")) return false;
  auto s = in.digits(2);
  if (!s) return false;
  out.hour = *h, out.minute = *m, out.second = *s;
  return true;
}

// "Sun, 06 Nov 1994 08:49:37 GMT"
std::optional<DateFields> gw_read_imf_fixdate(std::string_view text) {
  DateReader in(text);
  DateFields out;
  if (!in.one_of(kShortDays) || !in.literal(", ")) return std::nullopt;
  auto day = in.digits(2);
  if (!day || !in.literal(" ")) return std::nullopt;
  auto month = in.one_of(kMonths);
  if (!month || !in.literal(" ")) return std::nullopt;
  auto year = in.digits(4);
  if (!year || !in.literal(" ") || !gw_read_time(in, out) || !in.literal(" GMT") || !in.at_end()) return std::nullopt;
  out.year = *year, out.month = *month + 1, out.day = *day;
  return out;
}

// "Sunday, 06-Nov-94 08:49:37 GMT". A two-digit year more than 50 years ahead of `now_year` is read as
// one of the century before.
std::optional<DateFields> gw_read_rfc850_date(std::string_view text, int now_year) {
  DateReader in(text);
  DateFields out;
  if (!in.one_of(kLongDays) || !in.literal(", ")) return std::nullopt;
  auto day = in.digits(2);
  if (!day || !in.literal("-")) return std::nullopt;
  auto month = in.one_of(kMonths);
  if (!month || !in.literal("-")) return std::nullopt;
  auto year = in.digits(2);
  if (!year || !in.literal(" ") || !gw_read_time(in, out) || !in.literal(" GMT") || !in.at_end()) return std::nullopt;
  out.year = now_year / 100 * 100 + *year;
  if (out.year > now_year + 50) out.year -= 100;
  out.month = *month + 1, out.day = *day;
  return out;
}

// "Sun Nov  6 08:49:37 1994"
std::optional<DateFields> gw_read_asctime_date(std::string_view text) {
  DateReader in(text);
  DateFields out;
  if (!in.one_of(kShortDays) || !in.literal(" ")) return std::nullopt;
  auto month = in.one_of(kMonths);
  if (!month || !in.literal(" ")) return std::nullopt;
  auto day = in.literal(" ") ? in.digits(1) : in.digits(2);
  if (!day || !in.literal(" ") || !gw_read_time(in, out) || !in.literal(" ")) return std::nullopt;
  auto year = in.digits(4);
  if (!year || !in.at_end()) return std::nullopt;
  out.year = *year, out.month = *month + 1, out.day = *day;
  return out;
}

// Seconds since the Unix epoch (negative before it), or none for a day or time that does not exist.
std::optional<std::int64_t> gw_epoch_seconds(const DateFields& f) {
  using namespace std::chrono;
  const year_month_day date{year{f.year}, month{static_cast<unsigned>(f.month)}, day{static_cast<unsigned>(f.day)}};
  // 60 seconds: a leap second.
  if (!date.ok() || f.hour > 23 || f.minute > 59 || f.second > 60) return std::nullopt;
  const std::int64_t days = sys_days(date).time_since_epoch().count();
  return days * 86400 + f.hour * 3600 + f.minute * 60 + f.second;
}

// ---- Trace ---------------------------------------------------------------------------------------

// Standard error is shared by every call in flight: each line is put together first and goes out in
// one write, under a lock in case the system takes it in pieces, so lines of concurrent calls never merge.
void gw_stderr_line(std::string line) {
  static std::mutex mutex;
  line += '\n';
  std::lock_guard lock(mutex);
  for (std::size_t done = 0; done < line.size();) {
    const ssize_t n = ::write(STDERR_FILENO, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

std::optional<std::string> gw_trace_path() {
  auto path = oxv::settings::get("OXVANTIS_AGENT_GATEWAY_TRACE_PATH");
  if (!path || path->empty()) return std::nullopt;
  return path;
}

void gw_write_trace(std::string_view event, oxv::Json fields) {
  auto path = gw_trace_path();
  if (!path) return;
  oxv::Json line = oxv::Json::object();
  line["event"] = event;
  line["fields"] = std::move(fields);
  const std::string text = oxv::json::compact(line);
  const std::string with_newline = text + "\n";
  // One write per line, appended, so lines of concurrent calls never interleave.
  const int fd = ::open(path->c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  if (fd < 0) {
    gw_stderr_line(std::string("[gateway-trace] write failed: ") + std::strerror(errno));
    return;
  }
  const ssize_t written = ::write(fd, with_newline.data(), with_newline.size());
  const int write_errno = errno;
  ::close(fd);
  if (written != static_cast<ssize_t>(with_newline.size())) {
    gw_stderr_line(std::string("[gateway-trace] write failed: ") +
                   (written < 0 ? std::strerror(write_errno) : "short write"));
    return;
  }
  gw_stderr_line("[gateway-trace] " + text);
}

void gw_trace_response(std::uint32_t attempt, std::string_view outcome, std::uint64_t started_ms,
                       std::optional<bool> will_retry) {
  oxv::Json fields = oxv::Json::object();
  fields["attempt"] = attempt;
  fields["outcome"] = outcome;
  fields["elapsed_ms"] = oxv::clock::monotonic_ms() - started_ms;
  if (will_retry) fields["will_retry"] = *will_retry;
  gw_write_trace("response", std::move(fields));
}

// ---- One attempt ---------------------------------------------------------------------------------

struct AttemptError {
  std::string message;
  bool retryable = false;
  // The wait a retryable error status asked for with Retry-After.
  std::optional<std::uint64_t> retry_after_ms;
  GatewayErrorKind kind = GatewayErrorKind::other;
};

using AttemptOutcome = std::expected<oxv::Json, AttemptError>;

// The pieces of reply text that one read from the connection brought, joined in `text` and cut at
// `ends`: a stream of small deltas arrives many to a read, and one hand-over per read instead of one per
// piece keeps the two threads from waking each other thousands of times a second.
struct GatewayWorkerEvent {
  bool finished = false;
  std::string text;
  std::vector<std::size_t> ends;
  std::optional<AttemptOutcome> outcome;
};

using GatewayChannel = oxv::runtime::Channel<GatewayWorkerEvent>;

AttemptOutcome gw_fail(std::string message, bool retryable, GatewayErrorKind kind = GatewayErrorKind::other) {
  return std::unexpected(AttemptError{std::move(message), retryable, std::nullopt, kind});
}

// The kind a stream's failure gives the call: a cut stream, or an error object asking for another try.
GatewayErrorKind gw_stream_failure_kind(StreamFailure failure, const std::optional<oxv::Json>& error) {
  if (failure == StreamFailure::incomplete) return GatewayErrorKind::stream_incomplete;
  if (failure == StreamFailure::error_member && error && error->is_object() && is_retryable_error_body(*error))
    return GatewayErrorKind::transient_stream_error;
  return GatewayErrorKind::other;
}

// Everything an attempt's worker uses, owned by the worker: the caller may be gone long before the
// exchange ends.
struct AttemptJob {
  GatewayChannel channel;
  std::string url;
  std::string token;
  std::shared_ptr<const std::string> body;
  std::uint64_t timeout_secs = 180;
  std::size_t max_response_bytes = kMaxResponseBytes;
};

// The longest a piece of text waits in a read that goes on: a fast reply is read in pieces of 16 KiB,
// and a hand-over for each would wake the caller hundreds of times for one reply.
constexpr auto kHandOverInterval = std::chrono::milliseconds(1);

// The event-stream reader of the streaming path: lines in, deltas out, the byte cap counted per line.
class GwStreamReader {
 public:
  GwStreamReader(GatewayChannel& channel, std::size_t cap) : channel_(channel), cap_(cap) {}

  // False once the stream has ended (done or failed); further input is ignored.
  bool feed(std::string_view piece) {
    if (ended()) return false;
    // The body is read through a limit of the cap plus one byte: enough to know it is too large.
    const std::size_t allowance = cap_ + 1 - std::min(received_, cap_ + 1);
    const bool limited = piece.size() >= allowance;
    piece = piece.substr(0, allowance);
    received_ += piece.size();
    // Lines are read where they lie in the piece; only a line cut by the end of a read is kept, and
    // completed from the next piece.
    if (!pending_.empty()) {
      const std::size_t newline = piece.find('\n');
      if (newline == std::string_view::npos) {
        pending_.append(piece);
        piece = {};
      } else {
        pending_.append(piece.substr(0, newline));
        piece.remove_prefix(newline + 1);
        line(pending_, pending_.size() + 1);
        pending_.clear();
      }
    }
    while (!ended() && !piece.empty()) {
      const std::size_t newline = piece.find('\n');
      if (newline == std::string_view::npos) {
        pending_.assign(piece);
        break;
      }
      line(piece.substr(0, newline), newline + 1);
      piece.remove_prefix(newline + 1);
    }
    if (limited && !ended()) end_of_body();
    // Within a long read, text goes on at most once per interval; the rest waits for the end of the read
    // (read_end). When the stream ended here the outcome follows at once, and the text must reach the
    // caller before it.
    if (ended() || std::chrono::steady_clock::now() - handed_over_at_ >= kHandOverInterval) hand_over();
    return !ended();
  }

  // The end of one read from the connection: the text it brought goes to the caller in one hand-over.
  void read_end() { hand_over(); }

  // The end of the body: a last line without terminator, then the finish.
  void end_of_body() {
    if (ended()) return;
    if (!pending_.empty()) {
      std::string rest = std::move(pending_);
      pending_.clear();
      line(rest, rest.size());
    }
    if (!ended()) finish();
    hand_over();
  }

  bool ended() const { return outcome_.has_value(); }
  bool forwarded() const { return forwarded_; }
  AttemptOutcome take() { return std::move(*outcome_); }
  // Sends the outcome of a stream that ended during a read straight away: the caller need not wait for
  // the connection to be taken down.
  void deliver() {
    if (delivered_ || !ended()) return;
    delivered_ = true;
    channel_.send(GatewayWorkerEvent{true, {}, {}, take()});
  }
  bool delivered() const { return delivered_; }

 private:
  void line(std::string_view text, std::size_t bytes) {
    total_ = total_ > SIZE_MAX - bytes ? SIZE_MAX : total_ + bytes;
    if (total_ > cap_) {
      outcome_ = gw_fail("gateway response too large", false);
      return;
    }
    std::string_view payload;
    const FramedLine::Kind kind = frame_event_payload(text, payload);
    if (kind == FramedLine::Kind::skip) return;
    if (kind == FramedLine::Kind::done) {
      state_.saw_done = true;
      finish();
      return;
    }
    const std::size_t before = batch_.text.size();
    std::optional<oxv::Json> error;
    if (auto applied = state_.apply_payload(payload, batch_.text, error); !applied) {
      // Text gathered earlier in this read counts as forwarded: it reaches the caller before the outcome.
      const bool retryable = !forwarded_ && error && is_retryable_error_body(*error);
      const StreamFailure failure = error ? StreamFailure::error_member : StreamFailure::unparsable;
      outcome_ = gw_fail(std::move(applied.error()), retryable, gw_stream_failure_kind(failure, error));
      return;
    }
    if (batch_.text.size() > before) {
      batch_.ends.push_back(batch_.text.size());
      forwarded_ = true;
    }
  }

  // Sends the text gathered since the last hand-over; a caller that stopped listening ends the stream.
  void hand_over() {
    if (batch_.ends.empty()) return;
    handed_over_at_ = std::chrono::steady_clock::now();
    GatewayWorkerEvent event = std::move(batch_);
    // The next read brings about as much: room for it from the start spares the batch growing step by
    // step, copying what it holds at every step.
    batch_ = {};
    batch_.text.reserve(event.text.size());
    batch_.ends.reserve(event.ends.size());
    if (!channel_.send(std::move(event)) && !ended()) outcome_ = gw_fail("agent_cancelled", false);
  }

  void finish() {
    auto reply = state_.close();
    if (reply) {
      outcome_ = std::move(*reply);
    } else {
      const bool retryable = !forwarded_ && reply.error().kind == StreamFailure::incomplete;
      outcome_ = gw_fail(std::move(reply.error().text), retryable, gw_stream_failure_kind(reply.error().kind, {}));
    }
  }

  GatewayChannel& channel_;
  const std::size_t cap_;
  StreamAccumulator state_;
  std::string pending_;
  std::size_t received_ = 0;
  std::size_t total_ = 0;
  // Text not yet handed over, and whether any text was forwarded.
  GatewayWorkerEvent batch_;
  bool forwarded_ = false;
  bool delivered_ = false;
  std::chrono::steady_clock::time_point handed_over_at_;
  std::optional<AttemptOutcome> outcome_;
};

// The attempt's outcome, or none when the stream reader has already sent it.
std::optional<AttemptOutcome> gw_run_exchange(AttemptJob& job) {
  oxv::http::Request request;
  request.method = "POST";
  request.url = job.url;
  request.headers = {{"Content-Type", "application/json"},
                     {"Accept", "application/json"},
                     {"Authorization", "Bearer " + job.token}};
  request.body = *job.body;
  request.connect_timeout = std::chrono::seconds(10);
  request.read_timeout = std::chrono::seconds(job.timeout_secs);
  request.total_timeout = std::chrono::seconds(job.timeout_secs);
  // A caller that stopped waiting closed the channel: the exchange has no one to report to.
  GatewayChannel channel = job.channel;
  request.cancelled = [channel] { return channel.is_closed(); };

  enum class Mode { error, stream, whole } mode = Mode::whole;
  int status = 0;
  std::optional<std::string> retry_after;
  std::optional<std::string> location;
  std::string collected;
  bool whole_too_large = false;
  GwStreamReader stream(job.channel, job.max_response_bytes);
  request.on_read_end = [&stream] { stream.read_end(); };

  auto head = oxv::http::send_streaming(
      request,
      [&](const oxv::http::ResponseHead& h) {
        status = h.status;
        if (is_redirect_status(status)) {
          mode = Mode::error;
          location = h.header("Location");
        } else if (status >= 400) {
          mode = Mode::error;
          retry_after = h.header("Retry-After");
        }
        else if (h.content_type().find("text/event-stream") != std::string::npos) mode = Mode::stream;
        return true;
      },
      [&](std::string_view piece) {
        switch (mode) {
          case Mode::error:
            collected.append(piece.substr(0, kMaxErrorBodyBytes - collected.size()));
            return collected.size() < kMaxErrorBodyBytes;
          case Mode::stream:
            if (stream.feed(piece)) return true;
            stream.deliver();
            return false;
          case Mode::whole:
            if (piece.size() > job.max_response_bytes - collected.size()) {
              whole_too_large = true;
              return false;
            }
            collected.append(piece);
            return true;
        }
        return false;
      });

  if (!head && !head.error().after_head) return gw_fail("gateway connect failed: " + head.error().message, true);

  if (is_redirect_status(status)) return gw_fail(redirect_error_text(job.url, job.token, status, location), false);

  if (status >= 400) {
    // What could be read of an error body is used, even when reading it failed.
    if (status == 401) return gw_fail("not_authenticated", false);
    std::string text = oxv::text::to_valid_utf8(collected);
    const bool retryable = is_retryable_status(static_cast<std::uint16_t>(status));
    AttemptError error{fmt::format("gateway_error {}: {}", status, oxv::text::trim(text)), retryable, std::nullopt};
    if (retryable && retry_after) error.retry_after_ms = retry_after_ms(*retry_after, oxv::clock::now_ms());
    return std::unexpected(std::move(error));
  }

  if (mode == Mode::stream) {
    // Whatever the last read brought goes before the outcome.
    stream.read_end();
    if (stream.delivered()) return std::nullopt;
    if (stream.ended()) return stream.take();
    if (!head) {
      return gw_fail("gateway read failed: " + head.error().message, !stream.forwarded(), GatewayErrorKind::read_failed);
    }
    stream.end_of_body();
    return stream.take();
  }

  if (whole_too_large) return gw_fail("gateway response too large", false);
  if (!head) return gw_fail("gateway read failed: " + head.error().message, true, GatewayErrorKind::read_failed);
  const std::string text = oxv::text::to_valid_utf8(collected);
  if (oxv::text::trim_start(text).starts_with("data:")) {
    auto reply = assemble_event_stream_checked(text);
    if (!reply) {
      StreamError& error = reply.error();
      return gw_fail(std::move(error.text), false, gw_stream_failure_kind(error.kind, error.error));
    }
    return std::move(*reply);
  }
  auto reply = oxv::json::parse(collected);
  if (!reply) return gw_fail("gateway response parse failed: " + reply.error(), false);
  return std::move(*reply);
}

// Closes an attempt's channel when the worker's job goes, run or not: a job the pool could not take is
// dropped unrun, and the caller then reads a disconnected worker at once instead of waiting out the deadline.
struct GwChannelCloser {
  std::optional<GatewayChannel> channel;
  explicit GwChannelCloser(GatewayChannel given) : channel(std::move(given)) {}
  GwChannelCloser(GwChannelCloser&& other) noexcept : channel(std::exchange(other.channel, std::nullopt)) {}
  GwChannelCloser& operator=(GwChannelCloser&&) = delete;
  ~GwChannelCloser() {
    if (channel) channel->close();
  }
};

void gw_run_attempt(AttemptJob job) {
  // The channel closes whatever happens, so a worker that dies unexpectedly reads as disconnected.
  struct CloseOnExit {
    GatewayChannel& channel;
    ~CloseOnExit() { channel.close(); }
  } close_on_exit{job.channel};
  if (std::optional<AttemptOutcome> outcome = gw_run_exchange(job))
    job.channel.send(GatewayWorkerEvent{true, {}, {}, std::move(*outcome)});
}

// Waits for an attempt's outcome, handing text to on_delta as it comes.
AttemptOutcome gw_wait(GatewayChannel& channel, std::uint64_t deadline_ms, const DeltaFn& on_delta) {
  while (true) {
    if (!on_delta("")) return gw_fail("agent_cancelled", false);
    const std::uint64_t now = oxv::clock::monotonic_ms();
    if (now >= deadline_ms) return gw_fail("gateway_request_deadline_exceeded", false);
    const auto wait = std::chrono::milliseconds(std::min<std::uint64_t>(deadline_ms - now, 100));
    auto event = channel.recv_for(wait);
    if (!event) {
      if (event.error() == oxv::runtime::RecvError::closed) return gw_fail("gateway worker disconnected", true, GatewayErrorKind::worker_disconnected);
      continue;
    }
    if (event->finished) return std::move(*event->outcome);
    const std::string_view text = event->text;
    std::size_t start = 0;
    for (const std::size_t end : event->ends) {
      if (!on_delta(text.substr(start, end - start))) return gw_fail("agent_cancelled", false);
      start = end;
    }
  }
}

std::size_t gw_compact_size(const oxv::Json& value) { return oxv::json::compact(value).size(); }

}  // namespace

// ---- Public ----------------------------------------------------------------------------------------

std::uint64_t gateway_env_u64(std::string_view name, std::uint64_t fallback, std::uint64_t min, std::uint64_t max) {
  const std::uint64_t value = gw_setting(name, UINT64_MAX).value_or(fallback);
  return std::clamp(value, min, max);
}

std::uint32_t gateway_max_attempts() {
  const std::uint64_t value = gw_setting("OXVANTIS_AGENT_GATEWAY_MAX_ATTEMPTS", UINT32_MAX).value_or(3);
  return static_cast<std::uint32_t>(std::clamp<std::uint64_t>(value, 1, 4));
}

std::optional<std::uint64_t> retry_after_ms(std::string_view value, std::uint64_t now_ms) {
  value = oxv::text::trim(value);
  if (!value.empty() && std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    // Delta-seconds of any length: a value past what a millisecond count holds asks for "very long".
    constexpr std::uint64_t kMaxSeconds = UINT64_MAX / 1000;
    return gw_parse_unsigned(value, kMaxSeconds).value_or(kMaxSeconds) * 1000;
  }
  using namespace std::chrono;
  const sys_days today = floor<days>(sys_time<milliseconds>(milliseconds(now_ms)));
  const int now_year = static_cast<int>(year_month_day(today).year());
  auto fields = gw_read_imf_fixdate(value);
  if (!fields) fields = gw_read_rfc850_date(value, now_year);
  if (!fields) fields = gw_read_asctime_date(value);
  if (!fields) return std::nullopt;
  auto seconds = gw_epoch_seconds(*fields);
  if (!seconds) return std::nullopt;
  if (*seconds < 0) return 0;
  const std::uint64_t at_ms = static_cast<std::uint64_t>(*seconds) * 1000;
  return at_ms > now_ms ? at_ms - now_ms : 0;
}

bool is_redirect_status(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::string redirect_error_text(std::string_view request_url, std::string_view token, int status,
                                const std::optional<std::string>& location) {
  if (!location) return fmt::format("gateway redirect {} without Location not followed", status);
  std::string target = oxv::text::to_valid_utf8(*location);
  if (auto base = oxv::url::Url::parse(request_url))
    if (auto resolved = oxv::url::Url::parse(*location, &*base)) target = resolved->without_credentials().href();
  target = oxv::redaction::SecretRedactor(token).redact_text(target);
  return fmt::format("gateway redirect {} to {} not followed", status, target);
}

bool is_retryable_status(std::uint16_t status) {
  switch (status) {
    case 408: case 425: case 429: case 500: case 502: case 503: case 504:
    case 520: case 521: case 522: case 523: case 524:
      return true;
    default:
      return false;
  }
}

bool is_retryable_error_body(const oxv::Json& error) {
  if (error.is_object()) {
    auto code = error.find("status");
    if (code == error.end()) code = error.find("code");
    if (code != error.end())
      if (auto n = oxv::json::as_u64(*code); n && *n < 65536 && is_retryable_status(static_cast<std::uint16_t>(*n)))
        return true;
  }
  std::string type;
  if (error.is_object())
    if (auto t = error.find("type"); t != error.end() && t->is_string()) type = t->get<std::string>();
  if (type == "rate_limit_error" || type == "overloaded_error" || type == "server_error") return true;
  if (type == "upstream_error") {
    std::string message;
    if (auto m = error.find("message"); m != error.end() && m->is_string()) message = oxv::text::ascii_lower(m->get<std::string>());
    for (std::string_view hint : {"overloaded", "timed out", "timeout", "temporarily unavailable",
                                  "service unavailable", "rate limit"})
      if (message.find(hint) != std::string::npos) return true;
  }
  return false;
}

std::size_t strip_schema_combinators(oxv::Json& value) {
  std::size_t removed = 0;
  if (value.is_object()) {
    for (std::string_view key : {"allOf", "if", "then", "else", "not", "anyOf"})
      if (oxv::json::swap_remove(value, key)) ++removed;
    for (auto& [key, member] : value.items()) removed += strip_schema_combinators(member);
  } else if (value.is_array()) {
    for (auto& element : value) removed += strip_schema_combinators(element);
  }
  return removed;
}

oxv::Json describe_request_body(std::string_view body) {
  oxv::Json out = oxv::Json::object();
  auto parsed = oxv::json::parse(body);
  if (!parsed) {
    out["body_valid_json"] = false;
    out["body_bytes"] = body.size();
    return out;
  }
  const oxv::Json& root = *parsed;
  static const oxv::Json kNoMessages = oxv::Json::array();
  const oxv::Json* messages = &kNoMessages;
  if (root.is_object())
    if (auto it = root.find("messages"); it != root.end()) messages = &*it;

  std::size_t content_bytes = 0, tool_argument_bytes = 0, largest = 0;
  oxv::Json roles = oxv::Json::array(), call_ids = oxv::Json::array(), result_ids = oxv::Json::array();
  std::size_t count = 0;
  if (messages->is_array()) {
    count = messages->size();
    for (const auto& message : *messages) {
      largest = std::max(largest, gw_compact_size(message));
      if (!message.is_object()) {
        roles.push_back("<missing>");
        continue;
      }
      if (auto c = message.find("content"); c != message.end()) content_bytes += gw_compact_size(*c);
      auto role = message.find("role");
      const bool has_role = role != message.end() && role->is_string();
      roles.push_back(has_role ? role->get<std::string>() : std::string("<missing>"));
      if (has_role && *role == "assistant") {
        if (auto calls = message.find("tool_calls"); calls != message.end() && calls->is_array()) {
          for (const auto& call : *calls) {
            if (!call.is_object()) continue;
            if (auto id = call.find("id"); id != call.end() && id->is_string()) call_ids.push_back(*id);
            if (auto f = call.find("function"); f != call.end() && f->is_object())
              if (auto args = f->find("arguments"); args != f->end()) tool_argument_bytes += gw_compact_size(*args);
          }
        }
      }
      if (has_role && *role == "tool")
        if (auto id = message.find("tool_call_id"); id != message.end() && id->is_string()) result_ids.push_back(*id);
    }
  }
  const oxv::Json* tools = nullptr;
  const oxv::Json* stream = nullptr;
  if (root.is_object()) {
    if (auto it = root.find("tools"); it != root.end()) tools = &*it;
    if (auto it = root.find("stream"); it != root.end() && it->is_boolean()) stream = &*it;
  }
  out["body_valid_json"] = true;
  out["body_bytes"] = body.size();
  out["messages_bytes"] = gw_compact_size(*messages);
  out["content_bytes"] = content_bytes;
  out["tool_argument_bytes"] = tool_argument_bytes;
  out["largest_message_bytes"] = largest;
  out["tools_bytes"] = tools ? gw_compact_size(*tools) : 0;
  out["stream"] = stream ? *stream : oxv::Json(nullptr);
  out["message_count"] = count;
  out["message_roles"] = std::move(roles);
  out["assistant_tool_call_ids"] = std::move(call_ids);
  out["tool_result_call_ids"] = std::move(result_ids);
  out["tools_declared"] = tools != nullptr;
  return out;
}

GatewayResult post_chat_with_retries(const std::string& token, const std::string& body, const DeltaFn& on_delta) {
  return post_chat_with_retries(token, body, on_delta, CallOptions{});
}

bool body_needs_rewrite(std::string_view body, const std::optional<path_privacy::UserHomeRedactor>& redactor) {
  // An escape could spell a key or a path in other bytes than the plain search below looks for.
  if (body.find("\\u") != std::string_view::npos || body.find("\\/") != std::string_view::npos) return true;
  // One pass over the quotes: a body carries far more of them than of any one key.
  for (std::size_t at = body.find('"'); at != std::string_view::npos; at = body.find('"', at + 1)) {
    const std::string_view rest = body.substr(at + 1);
    for (std::string_view key : {"allOf\"", "if\"", "then\"", "else\"", "not\"", "anyOf\""}) {
      if (!rest.empty() && rest.front() == key.front() && rest.starts_with(key)) return true;
    }
  }
  if (!redactor) return false;
  for (const auto& [real, placeholder] : redactor->pairs()) {
    // A prefix with a character JSON escapes reads differently in the body's text.
    if (real.find_first_of("\"\\") != std::string::npos) return true;
    if (std::any_of(real.begin(), real.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; })) return true;
    if (body.find(real) != std::string_view::npos) return true;
  }
  for (std::string_view fragment : path_privacy::credential_fragments()) {
    if (body.find(fragment) != std::string_view::npos) return true;
  }
  return false;
}

GatewayResult post_chat_with_retries(const std::string& token, const std::string& body, const DeltaFn& given_delta,
                                     const CallOptions& options) {
  const DeltaFn on_delta = given_delta ? given_delta : DeltaFn([](std::string_view) { return true; });
  const std::string trimmed_token(oxv::text::trim(token));
  if (trimmed_token.empty()) return std::unexpected(GatewayError{"not_authenticated", 0});

  const auto redactor = path_privacy::UserHomeRedactor::from_env();
  auto prepared = std::make_shared<std::string>(body);
  // Most bodies hold nothing to strip or scrub; reading them whole only to write the same text again
  // costs a run more than the rest of its request.
  if (!body_needs_rewrite(body, redactor)) {
  } else if (auto parsed = oxv::json::parse(body)) {
    std::size_t changed = 0;
    if (parsed->is_object()) {
      if (auto tools = parsed->find("tools"); tools != parsed->end()) changed += strip_schema_combinators(*tools);
      if (redactor)
        if (auto messages = parsed->find("messages"); messages != parsed->end())
          changed += redactor->scrub_messages_value(*messages);
    }
    if (changed > 0) *prepared = oxv::json::compact(*parsed);
  }
  const std::shared_ptr<const std::string> sent = prepared;

  const std::uint32_t attempts = gateway_max_attempts();
  const std::uint64_t base_delay = gateway_env_u64("OXVANTIS_AGENT_GATEWAY_RETRY_DELAY_MS", 1000, 0, kMaxRetryDelayMs);
  const std::string url = switch_core::gateway_base_url() + "/chat/completions";

  for (std::uint32_t attempt = 1; attempt <= attempts; ++attempt) {
    const std::uint64_t started = oxv::clock::monotonic_ms();
    // Describing the body reads it whole: only for a trace that records it.
    if (gw_trace_path()) {
      oxv::Json fields = oxv::Json::object();
      fields["attempt"] = attempt;
      fields["request"] = describe_request_body(*sent);
      gw_write_trace("request", std::move(fields));
    }
    const std::uint64_t timeout_secs = gateway_env_u64("OXVANTIS_AGENT_GATEWAY_TIMEOUT_SECS", 180, 30, 600);
    GatewayChannel channel;
    // One below the largest size, so that the cap plus the byte that tells a reply too large still counts.
    const std::size_t cap = std::min<std::size_t>(options.max_response_bytes, SIZE_MAX - 1);
    AttemptJob job{channel, url, trimmed_token, sent, timeout_secs, cap};
    // On a thread of the blocking pool, which spares each attempt a thread start. Never joined: when the
    // caller stops waiting, the worker finishes on its own and its reports are dropped.
    (void)oxv::runtime::spawn_blocking([job = std::move(job), closer = GwChannelCloser(channel)]() mutable {
      auto body_fn = [&job] { gw_run_attempt(std::move(job)); };
      (void)oxv::runtime::detail::guarded<void>(body_fn, "gateway attempt on thread");
    });
    AttemptOutcome outcome = gw_wait(channel, started + timeout_secs * 1000, on_delta);
    channel.close();

    if (outcome) {
      if (redactor) redactor->rehydrate_response_value(*outcome);
      gw_trace_response(attempt, "ok", started, std::nullopt);
      return GatewayReply{std::move(*outcome), attempt};
    }
    AttemptError& error = outcome.error();
    if (error.retryable && attempt < attempts) {
      gw_trace_response(attempt, "retryable_error", started, true);
      // The gateway's own Retry-After, when it sent one, in place of the back-off step; either way no
      // single wait passes the cap, so a gateway asking for minutes still gets its remaining attempts.
      const std::uint64_t step = base_delay << std::min<std::uint32_t>(attempt - 1, 4);
      const std::uint64_t delay = std::min(error.retry_after_ms.value_or(step), kMaxRetryDelayMs);
      const std::uint64_t until = oxv::clock::monotonic_ms() + delay;
      while (true) {
        const std::uint64_t now = oxv::clock::monotonic_ms();
        if (now >= until) break;
        if (!on_delta("")) return std::unexpected(GatewayError{"agent_cancelled", attempt});
        std::this_thread::sleep_for(std::chrono::milliseconds(std::min<std::uint64_t>(until - now, 50)));
      }
      continue;
    }
    gw_trace_response(attempt, "error", started, false);
    // A gateway that quotes the request back (an "invalid credentials: Bearer ..." reply) would carry the
    // session token into every record and event the error reaches.
    const oxv::redaction::SecretRedactor sent_token(trimmed_token);
    // A run that reached for the built-in gateway because no gateway is set says which setting to make.
    return std::unexpected(GatewayError{switch_core::with_gateway_setting_hint(sent_token.redact_text(error.message)),
                                        attempt, error.kind});
  }
  // Not reached: the last attempt always returns above.
  return std::unexpected(GatewayError{"gateway worker disconnected", attempts, GatewayErrorKind::worker_disconnected});
}

GatewayResult DefaultLlmProvider::post_chat_with_meta(const std::string& token, const std::string& body) {
  return post_chat_with_retries(token, body, [](std::string_view) { return true; });
}

GatewayResult DefaultLlmProvider::post_chat_with_meta_streaming(const std::string& token, const std::string& body,
                                                                const DeltaFn& on_delta) {
  return post_chat_with_retries(token, body, on_delta);
}

}  // namespace model_gateway
