// The one HTTP client of the tree, over libcurl: a request with its headers and body, the reply's head
// and body handed to the caller piece by piece as they arrive (or collected under a byte cap),
// connect/read/whole-exchange time-outs, cancellation polled while waiting, and redirects followed
// only by hand so that every hop is admitted again by the caller. Nothing here logs: headers may carry
// tokens. The model gateway client, web research, the account and cloud clients and downloads use it.
#pragma once
#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "common/url.h"

namespace oxv::http {

// A file of PEM certificates trusted for HTTPS in place of the system's roots, when set.
inline constexpr std::string_view kTlsCaFileSetting = "OXVANTIS_TLS_CA_FILE";

struct Header {
  std::string name;
  std::string value;
};

struct Request {
  std::string method = "GET";
  std::string url;
  // Sent in this order, after the client's own Host and Content-Length.
  std::vector<Header> headers;
  // Sent for every method but GET and HEAD (also when empty).
  std::string body;
  std::chrono::milliseconds connect_timeout{10000};
  // Longest pause without a byte going either way, once connected.
  std::optional<std::chrono::milliseconds> read_timeout;
  // The whole exchange, connection included.
  std::optional<std::chrono::milliseconds> total_timeout;
  // Polled at least every 50 ms while the exchange runs; true ends it with ErrorKind::cancelled.
  std::function<bool()> cancelled;
  // Called once the body pieces of one read from the connection have all gone to the body handler,
  // before the client waits for more. A handler that gathers pieces passes them on here: a fast reply
  // comes in many pieces per read, and one hand-over per read instead of one per piece spares the
  // thread waiting on the other end thousands of wake-ups, while text that arrives slowly still goes
  // on at once.
  std::function<void()> on_read_end;
  std::string user_agent = "oxvantis";
  // When set, the URL's host is reached only at these addresses (IPv4 dotted or IPv6 without brackets),
  // never through a fresh name look-up: the caller has checked exactly these, and a second look-up could
  // answer differently.
  std::vector<std::string> pinned_addresses;
};

struct ResponseHead {
  int status = 0;
  // The final response's headers in arrival order (those of interim 1xx responses are dropped).
  std::vector<Header> headers;

  // The first header of this name (ASCII case ignored).
  std::optional<std::string> header(std::string_view name) const;
  // Content-Type lower-cased, or "".
  std::string content_type() const;
};

enum class ErrorKind {
  transport,   // connecting, name resolution, TLS, a broken connection or a malformed reply
  timeout,     // connect, read or whole-exchange time-out
  cancelled,   // Request::cancelled said so
  aborted,     // a head or body handler returned false
  too_large,   // the body passed the caller's cap
  // Redirect following (send_following_redirects) only:
  redirect_refused,           // the admission hook refused a hop; message is its text
  redirect_missing_location,  // a 3xx without Location
  redirect_invalid,           // a Location that does not resolve; message is the URL parser's text
  too_many_redirects,
};

struct Error {
  ErrorKind kind = ErrorKind::transport;
  // libcurl's description for the exchange errors, else a short English text.
  std::string message;
  // Whether the reply's head had arrived: a failure after it is a failure to read the body.
  bool after_head = false;
};

using HeadHandler = std::function<bool(const ResponseHead&)>;
using BodyHandler = std::function<bool(std::string_view piece)>;

// Sends `request`; `on_head` runs once when the final head has arrived, then `on_body` with each piece
// of the body in order. Either returning false ends the exchange with ErrorKind::aborted. Redirects are
// never followed: a 3xx is an ordinary reply. Only http and https URLs are sent, and never through a
// proxy named by the environment.
Result<ResponseHead, Error> send_streaming(const Request& request, const HeadHandler& on_head,
                                           const BodyHandler& on_body);

struct Response {
  ResponseHead head;
  std::string body;
  // The URL of the last hop (send_following_redirects); the request's URL otherwise.
  std::string final_url;
};

// The whole body; more than `max_body` bytes ends with ErrorKind::too_large.
Result<Response, Error> send(const Request& request, std::size_t max_body);

struct RedirectPolicy {
  // Requests in all, the first one included.
  int max_requests = 6;
  // Called for every hop before it is sent, the first one included; an error refuses the hop.
  std::function<Status(const url::Url& hop)> admit;
};

// `send` that follows 301, 302, 303, 307 and 308 by hand: each Location is resolved against the current
// URL and admitted again. 303, and 301/302 after a POST, continue as a GET without body. Authorization,
// Proxy-Authorization and Cookie headers never go to another origin than the first request's.
Result<Response, Error> send_following_redirects(Request request, std::size_t max_body, const RedirectPolicy& policy);

}  // namespace oxv::http
