/*
 * Runs one HTTP exchange on the calling thread with libcurl, and builds a buffered form and a
 * redirect-following form on top of it. The streaming form drives a single transfer in short
 * steps, and between steps it looks for cancellation and silence. libcurl's callbacks share one
 * exchange record, which collects headers until they are complete, hands the head to the caller
 * before any body piece, and notes why a handler stopped the transfer. The buffered form gathers
 * those pieces under a size cap. The redirect form repeats the buffered one, rewriting its own
 * copy of the request between hops.
 */
#include "common/http.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <memory>
#include <mutex>

#include "common/clock.h"
#include "common/settings.h"
#include "common/text.h"

namespace oxv::http {
namespace {

// libcurl's global set-up is not thread-safe; it runs once and is never undone, since attempt workers
// may still be running when the process ends.
// The size of one read from the connection. libcurl's default of 16 KiB splits a fast reply (a model's
// event stream from a near gateway) into hundreds of reads, and every read is a wake-up and a hand-over
// for the caller's body handler; a large read costs nothing when less is waiting.
constexpr long kHttpReadBufferBytes = 256 * 1024;

void http_global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// State of one exchange, reached by the libcurl callbacks through their user pointer. It lives on
// send_streaming's stack and holds pointers to the caller's request and handlers, so it has to
// stay in place until the transfer is detached.
struct HttpExchange {
  const Request* request = nullptr;
  const HeadHandler* on_head = nullptr;
  const BodyHandler* on_body = nullptr;
  ResponseHead head;
  ResponseHead pending;  // headers of the response being read
  bool head_done = false;
  // Set before the body handler runs, so on_read_end also follows a piece the handler refused.
  bool body_since_read_end = false;  // body pieces went to the handler since on_read_end last ran
  std::optional<ErrorKind> stopped;  // why a handler or the client ended the exchange
  uint64_t last_activity_ms = 0;
  curl_off_t last_upload = 0;
  char errors[CURL_ERROR_SIZE] = {};
};

// Hands the head over at most once; later calls just return true. The done flag is set before the
// handler runs, so a refusal is reported as an error that came after the head. An empty handler
// accepts every head.
bool http_deliver_head(HttpExchange& ex) {
  if (ex.head_done) return true;
  ex.head_done = true;
  ex.head = std::move(ex.pending);
  if (*ex.on_head && !(*ex.on_head)(ex.head)) {
    ex.stopped = ErrorKind::aborted;
    return false;
  }
  return true;
}

// libcurl passes one header line per call, the status line and the closing blank line included.
// Returning anything but the full length makes libcurl fail the transfer, which is how a refusal
// by the head handler ends it.
size_t http_on_header(char* data, size_t size, size_t count, void* user) {
  auto& ex = *static_cast<HttpExchange*>(user);
  const size_t length = size * count;
  ex.last_activity_ms = oxv::clock::monotonic_ms();
  std::string_view line(data, length);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A new response begins (after a 100 Continue, for one): its headers replace what came before.
    ex.pending = ResponseHead{};
    auto space = line.find(' ');
    // Takes up to three characters after the first space: "HTTP/2 204" builds 2, 20, 204. Without
    // a space the status set by the fresh head stays.
    if (space != std::string_view::npos) {
      int status = 0;
      for (char c : line.substr(space + 1, 3))
        if (c >= '0' && c <= '9') status = status * 10 + (c - '0');
      ex.pending.status = status;
    }
  } else if (line.empty()) {
    // The blank line closes a head. One below 200 is interim and is not delivered; the next status
    // line discards it.
    if (ex.pending.status >= 200 && !http_deliver_head(ex)) return 0;
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    // Splits at the first colon only, so a value may hold colons itself. Repeated names stay
    // separate entries in arrival order. Lines arriving after the head was delivered, such as
    // trailers, land in the pending head and do not reach the caller.
    ex.pending.headers.push_back(
        {std::string(line.substr(0, colon)), std::string(oxv::text::trim(line.substr(colon + 1)))});
  }
  return length;
}

size_t http_on_body(char* data, size_t size, size_t count, void* user) {
  auto& ex = *static_cast<HttpExchange*>(user);
  const size_t length = size * count;
  ex.last_activity_ms = oxv::clock::monotonic_ms();
  // Guarantees the order head before body, whatever the header callback has seen so far.
  if (!http_deliver_head(ex)) return 0;
  ex.body_since_read_end = true;
  if (*ex.on_body && !(*ex.on_body)(std::string_view(data, length))) {
    // Keeps a reason recorded earlier instead of overwriting it.
    if (!ex.stopped) ex.stopped = ErrorKind::aborted;
    return 0;
  }
  return length;
}

// Counts upload progress as activity. Sending a large body triggers neither the header nor the
// body callback, so without this the read time-out would cut off a slow but moving upload. A
// non-zero return would abort the transfer.
int http_on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t ulnow) {
  auto& ex = *static_cast<HttpExchange*>(user);
  if (ulnow != ex.last_upload) {
    ex.last_upload = ulnow;
    ex.last_activity_ms = oxv::clock::monotonic_ms();
  }
  return 0;
}

struct HttpEasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct HttpMultiDeleter {
  void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};
struct HttpListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

Error http_error(ErrorKind kind, std::string message, bool after_head) { return Error{kind, std::move(message), after_head}; }

}  // namespace

// The first entry with that name wins, whatever its letter case; nothing is returned when the
// header is absent.
std::optional<std::string> ResponseHead::header(std::string_view name) const {
  for (const auto& h : headers)
    if (oxv::text::equal_ignoring_ascii_case(h.name, name)) return h.value;
  return std::nullopt;
}

// Lowers the whole value, parameters included: "Text/HTML; Charset=UTF-8" becomes "text/html;
// charset=utf-8". A missing header gives an empty string.
std::string ResponseHead::content_type() const { return oxv::text::ascii_lower(header("Content-Type").value_or("")); }

// Both handlers run inside this call. A status such as 404 or 302 is a successful result here;
// errors mean that the exchange itself failed, was stopped or ran out of time.
Result<ResponseHead, Error> send_streaming(const Request& request, const HeadHandler& on_head, const BodyHandler& on_body) {
  http_global_init();
  std::unique_ptr<CURL, HttpEasyDeleter> easy(curl_easy_init());
  std::unique_ptr<CURLM, HttpMultiDeleter> multi(curl_multi_init());
  if (!easy || !multi) return std::unexpected(http_error(ErrorKind::transport, "http client unavailable", false));

  HttpExchange ex;
  ex.request = &request;
  ex.on_head = &on_head;
  ex.on_body = &on_body;

  std::unique_ptr<curl_slist, HttpListDeleter> headers;
  const auto add_header = [&](const std::string& line) {
    curl_slist* next = curl_slist_append(headers.get(), line.c_str());
    // Append returns the head of the list, usually the pointer already owned. Ownership is
    // released first, since resetting to the same pointer would free the list just extended. A
    // null return leaves the earlier list as it was.
    if (next) {
      (void)headers.release();
      headers.reset(next);
    }
  };
  for (const auto& h : request.headers) add_header(h.name + ": " + h.value);
  // No "Expect: 100-continue" round trip before large bodies.
  add_header("Expect:");

  // Pinned addresses become resolve entries for the URL's host and port, so libcurl never asks the
  // resolver for that name.
  std::unique_ptr<curl_slist, HttpListDeleter> resolve;
  if (!request.pinned_addresses.empty()) {
    auto target = url::Url::parse(request.url);
    if (target && target->host().kind == url::HostKind::domain && target->port_or_default()) {
      std::string addresses;
      for (const auto& address : request.pinned_addresses) {
        if (!addresses.empty()) addresses += ',';
        // IPv6 addresses go in brackets because colons separate the fields of a resolve entry.
        addresses += address.find(':') != std::string::npos ? "[" + address + "]" : address;
      }
      std::string host = target->host().text;
      std::vector<std::string> names{host};
      while (!host.empty() && host.back() == '.') host.pop_back();
      // A host written with a trailing dot is pinned under both spellings, so the pin holds
      // whichever one libcurl looks up.
      if (host != names.front()) names.push_back(host);
      for (const auto& name : names) {
        const std::string entry = fmt::format("{}:{}:{}", name, *target->port_or_default(), addresses);
        curl_slist* next = curl_slist_append(resolve.get(), entry.c_str());
        if (next) {
          (void)resolve.release();
          resolve.reset(next);
        }
      }
    }
  }

  CURL* e = easy.get();
  curl_easy_setopt(e, CURLOPT_URL, request.url.c_str());
  // An empty proxy switches off the proxy variables of the environment.
  curl_easy_setopt(e, CURLOPT_PROXY, "");
  if (resolve) curl_easy_setopt(e, CURLOPT_RESOLVE, resolve.get());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  // PEM roots trusted in place of the system's: a private update mirror, or a test's own certificate.
  const auto ca_file = oxv::settings::get_trimmed(kTlsCaFileSetting);
  if (ca_file) {
    curl_easy_setopt(e, CURLOPT_CAINFO, ca_file->c_str());
    // Clears the default certificate directory, whose roots would otherwise be accepted beside the
    // file's.
    curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
  }
  // A redirect comes back as an ordinary response, which lets send_following_redirects put each
  // new URL to its policy before anything is sent there.
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  // Keeps libcurl from using signals for its time-outs, which would disturb a program with several
  // threads.
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(e, CURLOPT_USERAGENT, request.user_agent.c_str());
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, ex.errors);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, http_on_header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &ex);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, http_on_body);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &ex);
  curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, http_on_progress);
  curl_easy_setopt(e, CURLOPT_XFERINFODATA, &ex);
  // Progress callbacks are off by default; without this line http_on_progress would not run.
  curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(e, CURLOPT_BUFFERSIZE, kHttpReadBufferBytes);
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connect_timeout.count()));
  if (request.total_timeout) curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(request.total_timeout->count()));

  const std::string method = oxv::text::ascii_upper(request.method);
  if (method == "GET") {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else if (method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else {
    // libcurl reads the body from the caller's memory without copying it, so the request must stay
    // unchanged during the call. The explicit size lets the body contain zero bytes.
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, request.body.data());
    // PUT, DELETE and the like are sent as a POST with the method word replaced, so they carry the
    // body too.
    if (method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
  }

  curl_multi_add_handle(multi.get(), e);
  // No callback has run yet; left at zero, the first idle check after connecting would see an
  // enormous silence.
  ex.last_activity_ms = oxv::clock::monotonic_ms();
  int running = 1;
  std::optional<Error> local_error;
  while (running) {
    if (curl_multi_perform(multi.get(), &running) != CURLM_OK) {
      local_error = http_error(ErrorKind::transport, "http client failed", ex.head_done);
      break;
    }
    // One step may deliver many body pieces; the caller gets a single call after them. It stands
    // before the check for the end, so the last batch is announced too.
    if (ex.body_since_read_end && request.on_read_end) {
      ex.body_since_read_end = false;
      request.on_read_end();
    }
    if (!running) break;
    if (request.cancelled && request.cancelled()) {
      local_error = http_error(ErrorKind::cancelled, "request cancelled", ex.head_done);
      break;
    }
    if (request.read_timeout) {
      // Before the connection stands, only the connect time-out applies.
      curl_off_t connected = 0;
      curl_easy_getinfo(e, CURLINFO_CONNECT_TIME_T, &connected);
      // The limit itself is still allowed: with 30000 ms and the last activity at 1000, a look at
      // 31000 goes on and one at 31001 gives up.
      const uint64_t idle = oxv::clock::monotonic_ms() - ex.last_activity_ms;
      if (connected > 0 && idle > static_cast<uint64_t>(request.read_timeout->count())) {
        local_error = http_error(ErrorKind::timeout, fmt::format("read timed out after {} ms", request.read_timeout->count()), ex.head_done);
        break;
      }
    }
    // Wakes on socket activity or after 50 ms at the latest, which bounds how long a cancellation
    // or an expired read time-out waits to be noticed while the connection is quiet.
    curl_multi_poll(multi.get(), nullptr, 0, 50, nullptr);
  }

  CURLcode code = CURLE_OK;
  if (!local_error) {
    int left = 0;
    // The step function reports only failures of the multi handle; how the transfer itself ended
    // comes through this queue.
    while (CURLMsg* message = curl_multi_info_read(multi.get(), &left))
      if (message->msg == CURLMSG_DONE && message->easy_handle == e) code = message->data.result;
  }
  // Reached on every way out of the loop, because the easy handle must be detached before the
  // owners clean both handles up.
  curl_multi_remove_handle(multi.get(), e);
  if (local_error) return std::unexpected(std::move(*local_error));

  if (code != CURLE_OK) {
    // A refusing callback shows up in libcurl as a mere write error, so the recorded reason takes
    // precedence over its code and text.
    if (ex.stopped) {
      std::string text = *ex.stopped == ErrorKind::too_large ? "response body too large" : "request aborted";
      return std::unexpected(http_error(*ex.stopped, std::move(text), ex.head_done));
    }
    std::string text = ex.errors[0] ? std::string(ex.errors) : std::string(curl_easy_strerror(code));
    const ErrorKind kind = code == CURLE_OPERATION_TIMEDOUT ? ErrorKind::timeout : ErrorKind::transport;
    return std::unexpected(http_error(kind, std::move(text), ex.head_done));
  }
  // A reply without a body: the head is complete once the exchange is.
  if (!ex.head_done) {
    if (ex.pending.status == 0) return std::unexpected(http_error(ErrorKind::transport, "empty reply from server", false));
    if (!http_deliver_head(ex)) return std::unexpected(http_error(ErrorKind::aborted, "request aborted", true));
  }
  return ex.head;
}

Result<Response, Error> send(const Request& request, std::size_t max_body) {
  Response response;
  response.final_url = request.url;
  bool too_large = false;
  auto head = send_streaming(request, {}, [&](std::string_view piece) {
    // The body never exceeds the cap, so the subtraction cannot wrap as a sum might. With a cap of
    // 10 and 8 bytes held, a piece of 2 fits and a piece of 3 is refused whole.
    if (piece.size() > max_body - response.body.size()) {
      too_large = true;
      return false;
    }
    response.body.append(piece);
    return true;
  });
  if (!head) {
    // send_streaming reports any refusing handler as aborted; the local flag tells the size cap
    // apart from that.
    if (too_large) return std::unexpected(Error{ErrorKind::too_large, "response body too large", true});
    return std::unexpected(std::move(head).error());
  }
  response.head = std::move(*head);
  return response;
}

Result<Response, Error> send_following_redirects(Request request, std::size_t max_body, const RedirectPolicy& policy) {
  auto current = url::Url::parse(request.url);
  if (!current) return std::unexpected(Error{ErrorKind::redirect_invalid, current.error(), false});
  const url::Url first = *current;
  // Counts requests, not redirects: with a limit of 3, a redirect in the third reply ends in
  // too_many_redirects, and a limit of 0 sends nothing.
  for (int hop = 0; hop < policy.max_requests; ++hop) {
    if (policy.admit)
      if (auto admitted = policy.admit(*current); !admitted)
        return std::unexpected(Error{ErrorKind::redirect_refused, admitted.error(), false});
    request.url = current->href();
    // The size cap applies to each reply separately, redirect replies included.
    OXV_TRY(Response response, send(request, max_body));
    response.final_url = request.url;
    const int status = response.head.status;
    if (status != 301 && status != 302 && status != 303 && status != 307 && status != 308) return response;

    auto location = response.head.header("Location");
    if (!location) return std::unexpected(Error{ErrorKind::redirect_missing_location, "redirect without Location", true});
    // The current URL serves as the base, so a relative Location such as "/login" stays on the
    // host that sent it.
    auto next = url::Url::parse(*location, &*current);
    if (!next) return std::unexpected(Error{ErrorKind::redirect_invalid, next.error(), true});
    const std::string method = oxv::text::ascii_upper(request.method);
    // A 303 turns every method but HEAD into GET, while 301 and 302 do so for POST only. A PUT
    // answered with 302, and any request answered with 307 or 308, is repeated with its method and
    // body.
    if (status == 303 || ((status == 301 || status == 302) && method == "POST")) {
      if (method != "HEAD") request.method = "GET";
      request.body.clear();
      std::erase_if(request.headers, [](const Header& h) {
        return oxv::text::equal_ignoring_ascii_case(h.name, "Content-Type") ||
               oxv::text::equal_ignoring_ascii_case(h.name, "Content-Length");
      });
    }
    // Credentials meant for the first origin must not follow the reply elsewhere.
    if (!url::same_origin(first, *next)) {
      // The comparison is with the first origin, not the previous hop. Headers erased here are
      // gone from the working request, so a chain that leaves the first origin and returns to it
      // does not get them back.
      std::erase_if(request.headers, [](const Header& h) {
        return oxv::text::equal_ignoring_ascii_case(h.name, "Authorization") ||
               oxv::text::equal_ignoring_ascii_case(h.name, "Proxy-Authorization") ||
               oxv::text::equal_ignoring_ascii_case(h.name, "Cookie");
      });
    }
    current = std::move(next);
  }
  return std::unexpected(Error{ErrorKind::too_many_redirects, "too many redirects", true});
}

}  // namespace oxv::http
