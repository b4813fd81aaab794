// The HTTP client against raw loopback servers: what goes on the wire, streamed bodies, byte caps,
// time-outs, cancellation, transport failures and hand-followed redirects.
#include "common/http.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "support/loopback_server.h"

namespace {

using oxv::http::ErrorKind;
using oxv::testing::http_chunk;
using oxv::testing::http_chunked_head;
using oxv::testing::http_reply;
using oxv::testing::LoopbackConnection;
using oxv::testing::LoopbackServer;
using oxv::testing::ReceivedRequest;

// Requests a server received, for assertions.
struct HtSeen {
  // Handlers run while the test thread goes on with its client call, so the list is shared between
  // threads and every access takes this lock.
  std::mutex mutex;
  std::vector<ReceivedRequest> requests;
  void add(const ReceivedRequest& r) {
    std::lock_guard lock(mutex);
    requests.push_back(r);
  }
};

TEST(Http, SendsMethodHeadersAndBody) {
  HtSeen seen;
  LoopbackServer server([&](const ReceivedRequest& req, LoopbackConnection& conn) {
    seen.add(req);
    // The mixed-case media type and the repeated X-Trace header are deliberate: the checks below
    // expect content_type() in lower case, and header("x-trace") to ignore case and give the first
    // value, "a".
    conn.write(http_reply(201, "Application/JSON; charset=utf-8", "{\"ok\":true}", {"X-Trace: a", "X-Trace: b"}));
  });
  struct Case {
    std::string method;
    std::string body;
    bool body_sent;
  } cases[] = {{"GET", "", false}, {"POST", "{\"a\":1}", true}, {"PUT", "", true}, {"DELETE", "x", true}};
  for (const auto& c : cases) {
    oxv::http::Request request;
    request.method = c.method;
    request.url = server.url("/v1/x?y=1");
    request.headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer t0k"}};
    request.body = c.body;
    auto response = oxv::http::send(request, 1024);
    ASSERT_TRUE(response) << response.error().message;
    EXPECT_EQ(response->head.status, 201);
    EXPECT_EQ(response->body, "{\"ok\":true}");
    EXPECT_EQ(response->head.content_type(), "application/json; charset=utf-8");
    EXPECT_EQ(response->head.header("x-trace"), "a");
    // Held to the end of the loop body because got refers into the vector, then released before
    // the next send, whose handler needs the same lock in add(). The handler records a request
    // before replying, so back() is this case's request once send has returned.
    std::lock_guard lock(seen.mutex);
    const auto& got = seen.requests.back();
    EXPECT_EQ(got.method, c.method);
    EXPECT_EQ(got.target, "/v1/x?y=1");
    EXPECT_EQ(got.header("Authorization"), "Bearer t0k");
    // A client that sends "Expect: 100-continue" may hold its body until an interim reply comes,
    // so the header must be absent even when there is a body.
    EXPECT_EQ(got.header("Expect"), std::nullopt);
    EXPECT_EQ(got.body, c.body_sent ? c.body : "");
  }
}

TEST(Http, StreamsPiecesAsTheyArrive) {
  // The server holds the rest of the body back until the client has seen the first piece.
  std::mutex mutex;
  std::condition_variable changed;
  bool first_seen = false;
  LoopbackServer server([&](const ReceivedRequest&, LoopbackConnection& conn) {
    conn.write(http_chunked_head(200, "text/event-stream"));
    conn.write(http_chunk("first\n"));
    std::unique_lock lock(mutex);
    // The predicate covers a notify that comes before the wait starts. The ten-second bound lets
    // the handler move on if the client never reports the first piece, instead of blocking for
    // good.
    changed.wait_for(lock, std::chrono::seconds(10), [&] { return first_seen; });
    lock.unlock();
    conn.write(http_chunk("second\n"));
    conn.write(oxv::testing::kHttpLastChunk);
  });
  oxv::http::Request request;
  request.url = server.url("/");
  int heads = 0;
  std::string body;
  auto head = oxv::http::send_streaming(
      request, [&](const oxv::http::ResponseHead& h) { ++heads; return h.status == 200; },
      [&](std::string_view piece) {
        body += piece;
        // Compares the text gathered so far, not the piece, so the signal still fires if the first
        // chunk arrives split, say as "fir" and "st\n".
        if (body == "first\n") {
          std::lock_guard lock(mutex);
          first_seen = true;
          changed.notify_all();
        }
        return true;
      });
  ASSERT_TRUE(head) << head.error().message;
  EXPECT_EQ(heads, 1);
  EXPECT_TRUE(first_seen);
  EXPECT_EQ(body, "first\nsecond\n");
  EXPECT_EQ(head->content_type(), "text/event-stream");
}

TEST(Http, ReadEndFollowsTheReadBeforeTheClientWaits) {
  // The server holds the rest of the body back until the client has marked the end of the first read.
  std::mutex mutex;
  std::condition_variable changed;
  std::string log;
  LoopbackServer server([&](const ReceivedRequest&, LoopbackConnection& conn) {
    conn.write(http_chunked_head(200, "text/event-stream"));
    conn.write(http_chunk("first\n"));
    std::unique_lock lock(mutex);
    // Waits for the bar that on_read_end appends, not for the text itself. A client that marked
    // the end of a read only once more data came would leave this waiting its full ten seconds.
    changed.wait_for(lock, std::chrono::seconds(10), [&] { return log.find('|') != std::string::npos; });
    lock.unlock();
    conn.write(http_chunk("second\n"));
    conn.write(oxv::testing::kHttpLastChunk);
  });
  oxv::http::Request request;
  request.url = server.url("/");
  // Takes the same non-recursive mutex as the body handler below, so it must run after that
  // handler has returned and never from inside it.
  request.on_read_end = [&] {
    std::lock_guard lock(mutex);
    log += '|';
    changed.notify_all();
  };
  // An empty head handler accepts the response whatever its head says.
  auto head = oxv::http::send_streaming(request, {}, [&](std::string_view piece) {
    std::lock_guard lock(mutex);
    log += piece;
    return true;
  });
  ASSERT_TRUE(head) << head.error().message;
  EXPECT_EQ(log, "first\n|second\n|");
}

TEST(Http, BodyCapAndHandlersThatStop) {
  const std::string body(1000, 'x');
  LoopbackServer server([&](const ReceivedRequest&, LoopbackConnection& conn) {
    conn.write(http_reply(200, "text/plain", body));
  });
  oxv::http::Request request;
  request.url = server.url("/");
  // The cap is inclusive: 1000 bytes pass under a cap of 1000, while a cap of 999 fails with
  // too_large. That failure still has after_head set, because the head came in before the body
  // went over.
  auto exact = oxv::http::send(request, 1000);
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->body.size(), 1000u);
  auto over = oxv::http::send(request, 999);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().kind, ErrorKind::too_large);
  EXPECT_TRUE(over.error().after_head);

  // Returning false from the head handler ends the transfer as aborted, so no body handler is
  // needed here.
  auto refused_head = oxv::http::send_streaming(request, [](const auto&) { return false; }, {});
  ASSERT_FALSE(refused_head);
  EXPECT_EQ(refused_head.error().kind, ErrorKind::aborted);
}

TEST(Http, TimeoutsCancellationAndBrokenConnections) {
  LoopbackServer server([](const ReceivedRequest& req, LoopbackConnection& conn) {
    if (req.target == "/stall-head") {
      // Twenty seconds is far beyond every limit in the table, so the client's own time-out ends
      // the exchange first.
      conn.pause_ms(20000);
      return;
    }
    conn.write(http_chunked_head(200, "text/plain"));
    conn.write(http_chunk("partial"));
    // Closing without the final zero-length chunk leaves the chunked body incomplete, which must
    // surface as a transport error and not as a normal end.
    if (req.target == "/cut") {
      conn.close();
      return;
    }
    conn.pause_ms(20000);
  });
  // An empty limit leaves the request's default in place. after_head tells whether the failure
  // came once the response head had been received: false only for the path that never sends one.
  struct Case {
    std::string path;
    std::optional<int> read_ms, total_ms;
    bool cancel_after_body;
    ErrorKind kind;
    bool after_head;
  } cases[] = {
      {"/stall-head", 300, std::nullopt, false, ErrorKind::timeout, false},
      // The stalled body's limits leave a busy machine time to deliver the head first.
      {"/stall-body", 1500, std::nullopt, false, ErrorKind::timeout, true},
      {"/stall-body", std::nullopt, 2000, false, ErrorKind::timeout, true},
      {"/stall-body", std::nullopt, std::nullopt, true, ErrorKind::cancelled, true},
      {"/cut", std::nullopt, std::nullopt, false, ErrorKind::transport, true},
  };
  for (const auto& c : cases) {
    oxv::http::Request request;
    request.url = server.url(c.path);
    if (c.read_ms) request.read_timeout = std::chrono::milliseconds(*c.read_ms);
    if (c.total_ms) request.total_timeout = std::chrono::milliseconds(*c.total_ms);
    // Fresh for each case, and declared in the loop body so that it outlives the call whose
    // callbacks refer to it. After "partial" the server goes quiet, so the client has to consult
    // cancelled even while no bytes arrive.
    std::atomic<bool> got_body{false};
    if (c.cancel_after_body) request.cancelled = [&] { return got_body.load(); };
    auto result = oxv::http::send_streaming(request, {}, [&](std::string_view) { got_body = true; return true; });
    ASSERT_FALSE(result) << c.path;
    EXPECT_EQ(result.error().kind, c.kind) << c.path << ": " << result.error().message;
    EXPECT_EQ(result.error().after_head, c.after_head) << c.path;
  }

  // Nothing listens on a stopped server's port; other schemes are never sent.
  const std::string gone = [] {
    // The URL has to be built while the server exists, as it carries its port; the server is then
    // destroyed on return, before the loop below uses the address.
    LoopbackServer temp([](const ReceivedRequest&, LoopbackConnection&) {});
    return temp.url("/");
  }();
  for (const std::string& url : {gone, std::string("ftp://127.0.0.1/x"), std::string("file:///etc/passwd")}) {
    oxv::http::Request request;
    request.url = url;
    auto result = oxv::http::send(request, 100);
    ASSERT_FALSE(result) << url;
    EXPECT_EQ(result.error().kind, ErrorKind::transport) << url;
    EXPECT_FALSE(result.error().after_head) << url;
    EXPECT_FALSE(result.error().message.empty());
  }
}

TEST(Http, RedirectsAreFollowedOnlyByHand) {
  HtSeen other_seen;
  // Declared before the redirecting server, whose handler calls other.url(), so that it is
  // destroyed after it.
  LoopbackServer other([&](const ReceivedRequest& req, LoopbackConnection& conn) {
    other_seen.add(req);
    conn.write(http_reply(200, "text/plain", "elsewhere"));
  });
  HtSeen seen;
  LoopbackServer server([&](const ReceivedRequest& req, LoopbackConnection& conn) {
    seen.add(req);
    // "/a" answers with the relative "b?x=1", which resolves to "/b?x=1" and from there leads to
    // "/done". Paths not listed echo the method and body, showing what the last hop really
    // carried.
    if (req.target == "/loop") conn.write(http_reply(302, "", "", {"Location: /loop"}));
    else if (req.target == "/a") conn.write(http_reply(301, "", "", {"Location: b?x=1"}));
    else if (req.target == "/b?x=1") conn.write(http_reply(307, "", "", {"Location: /done"}));
    else if (req.target == "/see-other") conn.write(http_reply(303, "", "", {"Location: /done"}));
    else if (req.target == "/away") conn.write(http_reply(302, "", "", {"Location: " + other.url("/landed")}));
    else if (req.target == "/no-location") conn.write(http_reply(302, "", ""));
    else if (req.target == "/bad-location") conn.write(http_reply(302, "", "", {"Location: http://[::1/"}));
    else conn.write(http_reply(200, "text/plain", req.method + " " + req.body));
  });
  oxv::http::RedirectPolicy policy;
  std::vector<std::string> admitted;
  // Consulted for the starting URL as well as each redirect target, which is why "/forbidden" is
  // refused with one entry recorded.
  policy.admit = [&](const oxv::url::Url& hop) -> oxv::Status {
    admitted.push_back(hop.href());
    if (hop.path() == "/forbidden") return oxv::fail("hop refused");
    return {};
  };
  // hops counts calls to admit, the first URL included: "/a", "/b?x=1" and "/done" make 3, and
  // "/loop" stops after the start plus five redirects. A final body of "GET " with nothing after
  // the space means the payload was dropped.
  struct Case {
    std::string path;
    std::string method;
    std::string final_body;
    std::optional<ErrorKind> error;
    int hops;
  } cases[] = {
      {"/a", "POST", "GET ", std::nullopt, 3},  // a POST answered by 301 goes on as a GET
      {"/b?x=1", "POST", "POST payload", std::nullopt, 2},  // 307 keeps method and body
      {"/see-other", "POST", "GET ", std::nullopt, 2},
      {"/loop", "GET", "", ErrorKind::too_many_redirects, 6},
      {"/no-location", "GET", "", ErrorKind::redirect_missing_location, 1},
      {"/bad-location", "GET", "", ErrorKind::redirect_invalid, 1},
      {"/forbidden", "GET", "", ErrorKind::redirect_refused, 1},
      {"/away", "GET", "elsewhere", std::nullopt, 2},
  };
  for (const auto& c : cases) {
    admitted.clear();
    oxv::http::Request request;
    request.method = c.method;
    request.url = server.url(c.path);
    request.body = "payload";
    request.headers = {{"Authorization", "Bearer secret"}, {"Cookie", "a=b"}, {"X-Keep", "1"}};
    auto result = oxv::http::send_following_redirects(request, 1024, policy);
    EXPECT_EQ(static_cast<int>(admitted.size()), c.hops) << c.path;
    if (c.error) {
      ASSERT_FALSE(result) << c.path;
      EXPECT_EQ(result.error().kind, *c.error) << c.path << ": " << result.error().message;
      continue;
    }
    ASSERT_TRUE(result) << c.path << ": " << result.error().message;
    EXPECT_EQ(result->body, c.final_body) << c.path;
    // The reported URL is the last one admitted, after redirects, and not the one the request
    // began with.
    EXPECT_EQ(result->final_url, admitted.back());
  }
  {
    std::lock_guard lock(other_seen.mutex);
    // Only "/away" leads to this server, so exactly one request is expected; the assertion also
    // guards the indexing below. Moving to another server must drop the credentials but keep
    // ordinary headers.
    ASSERT_EQ(other_seen.requests.size(), 1u);
    EXPECT_EQ(other_seen.requests[0].header("Authorization"), std::nullopt);
    EXPECT_EQ(other_seen.requests[0].header("Cookie"), std::nullopt);
    EXPECT_EQ(other_seen.requests[0].header("X-Keep"), "1");
  }
  // The plain client never follows.
  oxv::http::Request request;
  request.url = server.url("/away");
  // A redirect status is an ordinary successful result here, handed back with its 302 for the
  // caller to act on.
  auto plain = oxv::http::send(request, 1024);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->head.status, 302);
}

}  // namespace
