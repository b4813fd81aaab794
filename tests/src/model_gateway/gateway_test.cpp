// The gateway client against the scripted loopback gateway: what goes on the wire, streaming and
// assembly, every failure text with its retry rule, the size caps, cancellation in an attempt and in a
// retry wait, the home-path scrub and restore, schema stripping, the settings clamps and the trace file.
#include "model_gateway/gateway.h"

#include <gtest/gtest.h>

#include <barrier>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <thread>

#include "common/fs.h"
#include "common/process.h"
#include "common/settings.h"
#include "support/scripted_gateway.h"
#include "support/temp_home.h"

namespace {

namespace gw = model_gateway;
namespace script = oxv::testing::gateway_script;
using oxv::Json;
using oxv::testing::ScriptedGateway;

// The default request of these tests. It holds no schema combinator and no home path, so it can
// also be compared byte for byte with what a gateway recorded, as the last test does.
const std::string kGwBody =
    R"({"model":"m","messages":[{"role":"user","content":"hi"}],"stream":true,"stream_options":{"include_usage":true}})";

// A temporary home, the client pointed at `gateway`, no waits between attempts.
struct GwEnv {
  // Members are destroyed in reverse order of declaration, so the overrides in `env` end before
  // the temporary home does. Tests that need more settings add them through the same `env` object.
  oxv::testing::TempHome home;
  oxv::settings::ScopedOverrides env;
  explicit GwEnv(const std::string& base_url) {
    env.set("OXVANTIS_GATEWAY_BASE_URL", base_url);
    // With a back-off of zero, cases that use all their attempts finish at once, and a wait that
    // is seen can only come from the gateway's Retry-After.
    env.set("OXVANTIS_AGENT_GATEWAY_RETRY_DELAY_MS", "0");
    // Unsetting is different from setting a value: the client then uses its defaults, 3 attempts
    // and 180 seconds. The expected counts of 3 in the outcome table rest on this, whatever the
    // shell that runs the tests has exported.
    env.set("OXVANTIS_AGENT_GATEWAY_MAX_ATTEMPTS", std::nullopt);
    env.set("OXVANTIS_AGENT_GATEWAY_TIMEOUT_SECS", std::nullopt);
    env.set("OXVANTIS_AGENT_GATEWAY_TRACE_PATH", std::nullopt);
    // Keeps the home-path scrub switched on, even where the surrounding environment turns it off.
    env.set("OXVANTIS_DISABLE_PATH_PRIVACY", std::nullopt);
  }
};

// Calls the client and keeps the non-empty pieces of text it forwarded.
struct GwCall {
  std::vector<std::string> deltas;
  gw::GatewayResult result;
};
// The default token has blanks around it on purpose: the header is expected to be "Bearer
// tok-123", so the client has to trim it.
GwCall gw_call(const std::string& body = kGwBody, const std::string& token = "  tok-123 ") {
  GwCall call;
  // The callback's return value decides whether the call goes on: true continues, false ends it
  // with "agent_cancelled". This helper never cancels.
  call.result = gw::post_chat_with_retries(token, body, [&](std::string_view text) {
    // The client also calls back with empty text, just to ask whether to go on. How often that
    // happens depends on timing, so those calls are left out to keep `deltas` comparable.
    if (!text.empty()) call.deltas.emplace_back(text);
    return true;
  });
  return call;
}

// The result must hold a value, so callers assert success first. Content that is not a string,
// such as null, becomes "<null>", which makes a failed comparison readable instead of throwing
// from the conversion.
std::string gw_content(const gw::GatewayResult& result) {
  const Json& content = result->response["choices"][0]["message"]["content"];
  return content.is_string() ? content.get<std::string>() : "<null>";
}

TEST(Gateway, StreamsTextAndSendsTheRequestAsGiven) {
  ScriptedGateway gateway(Json::array({script::text_stream({"Hel", "lo"}, {.model = "m-1", .usage = Json{{"total_tokens", 9}}})}));
  GwEnv env(gateway.base_url());
  // Odd spacing: a body with nothing to strip or scrub goes out byte for byte.
  const std::string body = "{ \"model\" : \"m\", \"messages\" : [ {\"role\":\"user\",\"content\":\"hi\"} ] , \"n\": 1.50 }";
  GwCall call = gw_call(body);
  ASSERT_TRUE(call.result) << call.result.error().message;
  // The pieces must arrive separately and in order, while the assembled reply below joins them
  // into "Hello".
  EXPECT_EQ(call.deltas, (std::vector<std::string>{"Hel", "lo"}));
  EXPECT_EQ(call.result->attempts, 1u);
  EXPECT_EQ(gw_content(call.result), "Hello");
  EXPECT_EQ(call.result->response["model"], "m-1");
  EXPECT_EQ(call.result->response["usage"]["total_tokens"], 9);
  EXPECT_EQ(call.result->response["choices"][0]["finish_reason"], "stop");

  auto requests = gateway.requests();
  // An assertion and not an expectation, because the lines below index the first request and would
  // read past the end of an empty list.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/v1/chat/completions");
  EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
  EXPECT_EQ(requests[0].header("Accept"), "application/json");
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer tok-123");
  // Parsing and writing the body again would drop the blanks and turn 1.50 into 1.5, so equality
  // proves that the text was passed through without being rebuilt.
  EXPECT_EQ(requests[0].body, body);
}

TEST(Gateway, OutcomesAndRetries) {
  // Placed as the second reply in many rows. A client that retries where it must not would receive
  // "fine", so the row fails on its outcome as well as on its request count.
  const Json ok = script::completion("fine");
  // The connection breaks before any text was forwarded, which leaves a retry open; the next
  // script differs only in the piece of text sent before the break.
  const Json cut_stream = Json{{"events", Json::array({Json{{"cut", true}}})}};
  const Json text_then_cut = Json{{"events", Json::array({script::content_event("a"), Json{{"cut", true}}})}};
  const Json overloaded = Json{{"data", Json{{"error", Json{{"type", "overloaded_error"}, {"message", "busy"}}}}}};
  // Chunks that the in-place chunk reader hands to the full parser: an escaped "error" key, and an error
  // member after a delta of the same chunk (nothing of that chunk is forwarded).
  const Json escaped_error = Json{{"raw", std::string(R"(data: {"\u0065rror":{"type":"overloaded_error"}})") + "\n\n"}};
  const Json error_after_delta =
      Json{{"raw", std::string(R"(data: {"choices":[{"delta":{"content":"a"}}],"error":{"type":"overloaded_error"}})") + "\n\n"}};
  Json three_deltas = script::content_event("ab");
  // The piece "ab" sent three times must reach the caller as three pieces, although one read can
  // deliver them all; the assembled content is "ababab".
  three_deltas["repeat"] = 3;  // one HTTP chunk
  // 502 is retryable, so the reply has to serve all three attempts. Of its 10000 bytes the error
  // text may keep only the first 8192.
  const Json big_error = Json{{"status", 502}, {"body", std::string(10000, 'x')}, {"times", 3}};
  // The cap is inclusive: a body of exactly the cap passes, and the next script, one byte longer,
  // fails.
  const Json padded_json = Json{{"json", script::completion("big")["json"]}, {"pad_to", gw::kMaxResponseBytes}};
  const Json too_big_json = Json{{"json", script::completion("big")["json"]}, {"pad_to", gw::kMaxResponseBytes + 1}};
  // Each filler line is 2 + 1022 + 1 = 1025 bytes, and 4096 of them make 4198400, which is 4096
  // more than 4 MiB. Lines that start with a colon are comments in an event stream and carry no
  // data, so this shows that the cap counts received bytes and not assembled text.
  const Json too_big_stream = Json{{"events", Json::array({script::content_event("x"),
                                                           Json{{"raw", ": " + std::string(1022, 'p') + "\n"}, {"repeat", 4096}},
                                                           Json{{"data", "[DONE]"}}})}};
  // A line cut by the ends of reads: the pauses let each piece arrive in a read of its own.
  const Json pause = Json{{"delay_ms", 30}};
  // The cuts fall inside a key, inside the content string, before the line end and inside the end
  // marker. The client must keep the unfinished line between reads; the content then comes out as
  // one piece, "split", not as two halves.
  const Json split_line = Json{{"events", Json::array({Json{{"raw", "data: {\"choi"}}, pause,
                                                        Json{{"raw", "ces\":[{\"delta\":{\"content\":\"sp"}}, pause,
                                                        Json{{"raw", "lit\"}}]}"}}, pause, Json{{"raw", "\n\ndata: [DO"}}, pause,
                                                        Json{{"raw", "NE]\n\n"}}})}};
  // 65 blocks of 65536 bytes are 4259840, one block more than 4 MiB, and no newline comes before
  // the cap is passed. The cap must therefore also hold while a line is still being gathered, not
  // only once it is complete.
  const Json long_line = Json{{"events", Json::array({script::content_event("x"), Json{{"raw", "data: "}}, pause,
                                                       Json{{"raw", std::string(65536, 'p')}, {"repeat", 65}},
                                                       Json{{"raw", "\n\n"}}, Json{{"data", "[DONE]"}}})}};
  // The rows come in pairs around one rule: a broken or overloaded stream is tried again only
  // while no text has been forwarded, because a second attempt would give the caller the beginning
  // twice. Reasoning content does not count as forwarded text, so the row that sends just "hm" is
  // retried. Other failures, such as a parse error, an oversized reply or a redirect, end the call
  // at the first attempt.
  struct Case {
    std::string name;
    Json replies;
    std::string outcome;  // "ok:<content>" or the error text's start
    std::uint32_t attempts;
    // Counted by the gateway, while `attempts` is what the client reports; checking both catches a
    // client that miscounts its own requests.
    std::size_t requests;
    // Empty for replies that come as a whole body, even successful ones: their content is found in
    // the result and is not passed to the callback.
    std::vector<std::string> deltas;
  } cases[] = {
      {"503 twice then 200", Json::array({script::status(503), script::status(503), ok}), "ok:fine", 3, 3, {}},
      {"401", Json::array({script::status(401, "who?"), ok}), "not_authenticated", 1, 1, {}},
      {"400 trimmed", Json::array({script::status(400, "  bad request \n"), ok}), "gateway_error 400: bad request", 1, 1, {}},
      {"429 every time", Json::array({Json{{"status", 429}, {"body", "slow"}, {"times", 3}}}), "gateway_error 429: slow", 3, 3, {}},
      {"error body capped", Json::array({big_error}), "gateway_error 502: " + std::string(8192, 'x'), 3, 3, {}},
      {"501 not retried", Json::array({script::status(501, "no"), ok}), "gateway_error 501: no", 1, 1, {}},
      {"no data chunks", Json::array({Json{{"events", Json::array({Json{{"data", "[DONE]"}}})}}, ok}),
       "gateway stream contained no data chunks", 1, 1, {}},
      {"incomplete before text", Json::array({Json{{"events", Json::array({Json{{"data", script::chunk(Json{{"reasoning_content", "hm"}})}}})}}, ok}),
       "ok:fine", 2, 2, {}},
      {"incomplete after text", Json::array({Json{{"events", Json::array({script::content_event("par")})}}, ok}),
       "gateway_stream_incomplete: missing terminal event", 1, 1, {"par"}},
      {"overloaded before text", Json::array({Json{{"events", Json::array({overloaded})}}, ok}), "ok:fine", 2, 2, {}},
      {"overloaded after text", Json::array({Json{{"events", Json::array({script::content_event("a"), overloaded})}}, ok}),
       R"(gateway stream error: {"type":"overloaded_error","message":"busy"})", 1, 1, {"a"}},
      {"deltas written together stay apart", Json::array({Json{{"events", Json::array({three_deltas, Json{{"data", "[DONE]"}}})}}}),
       "ok:ababab", 1, 1, {"ab", "ab", "ab"}},
      {"escaped error key before text", Json::array({Json{{"events", Json::array({escaped_error})}}, ok}), "ok:fine", 2, 2, {}},
      {"error after a delta in one chunk", Json::array({Json{{"events", Json::array({error_after_delta})}}, ok}),
       "ok:fine", 2, 2, {}},
      {"escaped error key after text",
       Json::array({Json{{"events", Json::array({script::content_event("a"), escaped_error})}}, ok}),
       R"(gateway stream error: {"type":"overloaded_error"})", 1, 1, {"a"}},
      {"other stream error", Json::array({Json{{"events", Json::array({Json{{"data", Json{{"error", "bad"}}}}})}}, ok}),
       R"(gateway stream error: "bad")", 1, 1, {}},
      {"stream parse failure", Json::array({Json{{"events", Json::array({Json{{"raw", "data: {nope\n\n"}}})}}, ok}),
       "gateway stream parse failed: ", 1, 1, {}},
      {"cut before text", Json::array({cut_stream, ok}), "ok:fine", 2, 2, {}},
      {"cut after text", Json::array({text_then_cut, ok}), "gateway read failed: ", 1, 1, {"a"}},
      {"whole body cut", Json::array({Json{{"json", script::completion("x")["json"]}, {"cut_after", 10}}, ok}), "ok:fine", 2, 2, {}},
      {"data: sent as JSON", Json::array({Json{{"body", "\n  data: {\"choices\":[{\"delta\":{\"content\":\"in\"}}]}\n\ndata: [DONE]\n"}}}),
       "ok:in", 1, 1, {}},
      {"data: sent as JSON, broken", Json::array({Json{{"body", "data: {\"choices\":[]}\n"}}, ok}),
       "gateway_stream_incomplete: missing terminal event", 1, 1, {}},
      {"not JSON", Json::array({Json{{"body", "<html>"}}, ok}), "gateway response parse failed: ", 1, 1, {}},
      {"exactly 4 MiB", Json::array({padded_json}), "ok:big", 1, 1, {}},
      {"4 MiB and one byte", Json::array({too_big_json, ok}), "gateway response too large", 1, 1, {}},
      {"stream over 4 MiB", Json::array({too_big_stream, ok}), "gateway response too large", 1, 1, {"x"}},
      {"lines cut between reads", Json::array({split_line}), "ok:split", 1, 1, {"split"}},
      {"one line over 4 MiB across reads", Json::array({long_line, ok}), "gateway response too large", 1, 1, {"x"}},
      {"redirect not followed", Json::array({Json{{"status", 307}, {"headers", Json{{"Location", "http://127.0.0.1:9/v1/chat/completions"}}}}, ok}),
       "gateway redirect 307 to http://127.0.0.1:9/v1/chat/completions not followed", 1, 1, {}},
      {"permanent redirect, credentials kept out",
       Json::array({Json{{"status", 308}, {"headers", Json{{"Location", "http://u:p@127.0.0.1:9/x?t=1"}}}}, ok}),
       "gateway redirect 308 to http://127.0.0.1:9/x?t=1 not followed", 1, 1, {}},
      {"redirect without Location", Json::array({Json{{"status", 307}}, ok}), "gateway redirect 307 without Location not followed", 1, 1, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every row gets its own gateway, so the request count starts at zero and no unused reply
    // leaks into the next row.
    ScriptedGateway gateway(c.replies);
    GwEnv env(gateway.base_url());
    GwCall call = gw_call();
    if (c.outcome.starts_with("ok:")) {
      ASSERT_TRUE(call.result) << call.result.error().message;
      EXPECT_EQ("ok:" + gw_content(call.result), c.outcome);
      EXPECT_EQ(call.result->attempts, c.attempts);
    } else {
      ASSERT_FALSE(call.result) << call.result->response.dump();
      EXPECT_TRUE(call.result.error().message.starts_with(c.outcome)) << call.result.error().message.substr(0, 300);
      // An expected text that ends in ": " is followed by details from the parser or the network,
      // so only its start is compared. All other error texts must match in full, which also proves
      // that the 8192-byte cut leaves nothing behind it.
      if (!c.outcome.ends_with(": ")) {
        EXPECT_EQ(call.result.error().message, c.outcome);
      }
      EXPECT_EQ(call.result.error().attempts, c.attempts);
    }
    // This also catches a retry made after the result was already decided, which the reported
    // attempts alone might not show.
    EXPECT_EQ(gateway.request_count(), c.requests);
    EXPECT_EQ(call.deltas, c.deltas);
  }
}

// The kind each failure is given where it is made, which callers decide on instead of its text: the run's
// recovery takes a cut or broken stream and a stream error asking for another try, nothing else.
TEST(Gateway, FailureKinds) {
  using Kind = gw::GatewayErrorKind;
  const Json ok = script::completion("fine");
  const Json after_text = script::content_event("a");
  // Wraps a list of events as one streamed reply. Without an end marker among the events, the
  // stream simply stops, which is how the incomplete rows are made.
  const auto stream_of = [](Json events) { return Json{{"events", std::move(events)}}; };
  const auto error_event = [](Json error) { return Json{{"data", Json{{"error", std::move(error)}}}}; };
  // The retryable failures are placed after a piece of text, because before any text the client
  // would try again, receive the `ok` reply and leave no error to classify. The status row shows
  // that a numeric "code" of 503 inside the error object is enough to make it transient, with no
  // type given.
  struct Case {
    std::string name;
    Json replies;
    Kind kind;
  } cases[] = {
      {"incomplete after text", Json::array({stream_of(Json::array({after_text})), ok}), Kind::stream_incomplete},
      {"incomplete whole body", Json::array({Json{{"body", "data: {\"choices\":[]}\n"}}, ok}), Kind::stream_incomplete},
      {"cut after text", Json::array({stream_of(Json::array({after_text, Json{{"cut", true}}})), ok}), Kind::read_failed},
      {"overloaded after text",
       Json::array({stream_of(Json::array({after_text, error_event(Json{{"type", "overloaded_error"}})})), ok}),
       Kind::transient_stream_error},
      {"status 503 in a stream error after text",
       Json::array({stream_of(Json::array({after_text, error_event(Json{{"code", 503}})})), ok}),
       Kind::transient_stream_error},
      {"permanent stream error after text",
       Json::array({stream_of(Json::array({after_text, error_event(Json{{"type", "invalid_request_error"}})})), ok}),
       Kind::other},
      // A permanent error whose message reads like a broken stream stays permanent.
      {"permanent stream error worded like a cut",
       Json::array({stream_of(Json::array({error_event(Json{{"type", "invalid_request_error"},
                                                              {"message", "gateway read failed: reset"}})}))}),
       Kind::other},
      {"error body worded like a cut", Json::array({script::status(400, "gateway_stream_incomplete: x")}), Kind::other},
      {"no data chunks", Json::array({stream_of(Json::array({Json{{"data", "[DONE]"}}})), ok}), Kind::other},
      {"not JSON", Json::array({Json{{"body", "<html>"}}, ok}), Kind::other},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedGateway gateway(c.replies);
    GwEnv env(gateway.base_url());
    GwCall call = gw_call();
    // Reading the error of a successful result is not allowed, so the test stops here if the call
    // unexpectedly succeeds, and prints the reply it got.
    ASSERT_FALSE(call.result) << call.result->response.dump();
    EXPECT_EQ(call.result.error().kind, c.kind) << call.result.error().message;
  }
}

// The reply cap a caller sets: a whole body of exactly that size passes and one byte more fails; a
// stream of exactly that size passes and one of twice it fails; the calls that set nothing keep the
// fixed cap (above).
TEST(Gateway, ReplyCapSetByTheCaller) {
  const Json padded = Json{{"json", script::completion("big")["json"]}, {"pad_to", 5000}};
  // Rebuilds the bytes of one event as they go over the wire: prefix, compact JSON and the blank
  // line that ends it. The exact-size row holds only while the scripted gateway writes its events
  // in this same form.
  const std::string event = "data: " + oxv::json::compact(script::content_event("ab")["data"]) + "\n\n";
  Json stream = Json{{"events", Json::array({script::content_event("ab")})}};
  stream["events"][0]["repeat"] = 40;
  stream["events"].push_back(Json{{"data", "[DONE]"}});
  // 40 events plus the 14 bytes of the end marker. The marker counts towards the cap as well;
  // leaving it out would make the exact-size row fail.
  const std::size_t stream_bytes = 40 * event.size() + std::string("data: [DONE]\n\n").size();
  std::string forty_ab;
  for (int i = 0; i < 40; ++i) forty_ab += "ab";
  struct Case {
    Json reply;
    std::size_t cap;
    std::string outcome;
    // Compared only when the call succeeds. The 0 in the failing stream row therefore says nothing
    // about how much text went out before the cap was reached.
    std::size_t deltas;
  } cases[] = {{padded, 5000, "ok:big", 0},
               {padded, 4999, "gateway response too large", 0},
               {stream, stream_bytes, "ok:" + forty_ab, 40},
               {stream, stream_bytes / 2, "gateway response too large", 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cap);
    // The reply is scripted twice so that a wrong retry would be answered, and then show up in the
    // request count below.
    ScriptedGateway gateway(Json::array({c.reply, c.reply}));
    GwEnv env(gateway.base_url());
    std::size_t deltas = 0;
    auto result = gw::post_chat_with_retries("tok", kGwBody, [&](std::string_view text) {
      // Adds 1 for a piece with text and 0 for an empty call.
      deltas += !text.empty();
      return true;
    }, gw::CallOptions{.max_response_bytes = c.cap});
    if (c.outcome.starts_with("ok:")) {
      ASSERT_TRUE(result) << result.error().message;
      EXPECT_EQ("ok:" + gw_content(result), c.outcome);
      EXPECT_EQ(deltas, c.deltas);
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().message, c.outcome);
      EXPECT_EQ(gateway.request_count(), 1u);
    }
  }
}

TEST(Gateway, BlankTokenAndUnreachableGateway) {
  ScriptedGateway gateway;
  GwEnv env(gateway.base_url());
  // The trace is switched on only to show that a blank token is refused before anything is
  // recorded, not just before anything is sent.
  const auto trace = env.home.tmp_dir() / "trace.jsonl";
  env.env.set("OXVANTIS_AGENT_GATEWAY_TRACE_PATH", trace.string());
  for (const std::string& token : {std::string(""), std::string(" \t\n")}) {
    GwCall call = gw_call(kGwBody, token);
    ASSERT_FALSE(call.result);
    EXPECT_EQ(call.result.error().message, "not_authenticated");
    // Zero attempts, unlike the 401 row above, which has the same error text but counts the one
    // request it made.
    EXPECT_EQ(call.result.error().attempts, 0u);
  }
  EXPECT_EQ(gateway.request_count(), 0u);
  EXPECT_FALSE(std::filesystem::exists(trace));

  std::string gone;
  {
    // This gateway lives only inside the block. Its address is kept and its port is closed again,
    // so the connection below is refused.
    ScriptedGateway stopped;
    gone = stopped.base_url();
  }
  env.env.set("OXVANTIS_GATEWAY_BASE_URL", gone);
  // Settings are read on each call, so changing them here affects the next one. A limit of 2 that
  // is used up shows that a failed connection is retried.
  env.env.set("OXVANTIS_AGENT_GATEWAY_MAX_ATTEMPTS", "2");
  GwCall call = gw_call();
  ASSERT_FALSE(call.result);
  EXPECT_TRUE(call.result.error().message.starts_with("gateway connect failed: ")) << call.result.error().message;
  EXPECT_EQ(call.result.error().attempts, 2u);
}

TEST(Gateway, CancellationDuringAnAttemptAndDuringARetryWait) {
  {
    // The stream stalls after its first piece; the caller gives up at the next poll.
    ScriptedGateway gateway(Json::array({Json{{"events", Json::array({script::content_event("a"), Json{{"delay_ms", 30000}},
                                                                      script::content_event("b")})}}}));
    GwEnv env(gateway.base_url());
    std::vector<std::string> seen;
    auto result = gw::post_chat_with_retries("tok", kGwBody, [&](std::string_view text) {
      if (!text.empty()) seen.emplace_back(text);
      // True until the first piece of text has been stored, so the very call that delivers "a"
      // already answers false. If the answer were ignored, the client would sit through the
      // 30-second stall and "b" would end up in `seen`.
      return seen.empty();
    });
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, "agent_cancelled");
    EXPECT_EQ(result.error().attempts, 1u);
    EXPECT_EQ(seen, std::vector<std::string>{"a"});
  }
  {
    // A long back-off after a 503: the caller gives up once the failed attempt is in the trace.
    ScriptedGateway gateway(Json::array({script::status(503), script::completion("late")}));
    GwEnv env(gateway.base_url());
    // Ten seconds is long enough that the caller's answer is certain to fall into the wait between
    // the two attempts.
    env.env.set("OXVANTIS_AGENT_GATEWAY_RETRY_DELAY_MS", "10000");
    const auto trace = env.home.tmp_dir() / "trace.jsonl";
    env.env.set("OXVANTIS_AGENT_GATEWAY_TRACE_PATH", trace.string());
    auto result = gw::post_chat_with_retries("tok", kGwBody, [&](std::string_view) {
      // Until the file can be read the text is missing, and the callback answers true. It cancels
      // only once the line of the failed attempt stands in the trace, so the cancellation cannot
      // hit the first request by accident.
      auto text = oxv::fs::read_file(trace);
      return !(text && text->find("\"will_retry\":true") != std::string::npos);
    });
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, "agent_cancelled");
    EXPECT_EQ(result.error().attempts, 1u);
    // The second reply, "late", was never asked for: cancelling ends the wait and does not start
    // the next attempt.
    EXPECT_EQ(gateway.request_count(), 1u);
  }
}

TEST(Gateway, TextOfAReadReachesTheCallerBeforeTheStreamStalls) {
  // "b" follows "a" at once, then the stream stalls past the call's deadline: text gathered while a read
  // goes on reaches the caller when that read ends, not when more data comes.
  ScriptedGateway gateway(Json::array({Json{{"events", Json::array({script::content_event("a"), script::content_event("b"),
                                                                    Json{{"delay_ms", 60000}}, script::content_event("c")})}}}));
  GwEnv env(gateway.base_url());
  // 30 seconds is the lowest timeout the client accepts, and the stall lasts 60. If "b" were held
  // back until more data came, the deadline would end the call first and the message would not be
  // "agent_cancelled".
  env.env.set("OXVANTIS_AGENT_GATEWAY_TIMEOUT_SECS", "30");
  std::vector<std::string> seen;
  auto result = gw::post_chat_with_retries("tok", kGwBody, [&](std::string_view text) {
    if (!text.empty()) seen.emplace_back(text);
    // Gives up on the call that brings the second piece, so the test passes only if "b" arrives
    // without waiting for "c".
    return seen.size() < 2;
  });
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "agent_cancelled");
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "b"}));
}

TEST(Gateway, HomePathsAndSchemaCombinators) {
  // The path is split between two pieces, so the real home can be put back reliably only in the
  // assembled reply.
  ScriptedGateway gateway(Json::array({script::text_stream({"open /home/oxv_local_user", "/notes.md"})}));
  GwEnv env(gateway.base_url());
  // Set after `GwEnv` is built, so that this fixed home replaces the temporary one and the
  // expected texts can be written out.
  env.env.set("HOME", "/home/alice");
  // One combinator sits at the top of the parameters and three sit inside a property, so stripping
  // has to descend into nested objects. The remaining keys must keep their order.
  Json body = Json::parse(R"({"model":"m","messages":[{"role":"user","content":"read /home/alice/notes.md"}],
    "tools":[{"type":"function","function":{"name":"t","parameters":{"type":"object","anyOf":[{}],
      "properties":{"p":{"if":{},"then":{},"else":{},"type":"string"}}}}}]})");
  GwCall call = gw_call(oxv::json::compact(body));
  ASSERT_TRUE(call.result) << call.result.error().message;
  // Text is forwarded as it arrived; the finished reply has the real home back.
  EXPECT_EQ(call.deltas, (std::vector<std::string>{"open /home/oxv_local_user", "/notes.md"}));
  EXPECT_EQ(gw_content(call.result), "open /home/alice/notes.md");
  const Json sent = gateway.requests().at(0).json();
  EXPECT_EQ(sent["messages"][0]["content"], "read /home/oxv_local_user/notes.md");
  EXPECT_EQ(oxv::json::compact(sent["tools"][0]["function"]["parameters"]),
            R"({"type":"object","properties":{"p":{"type":"string"}}})");

  // Switched off: the home goes out as it is.
  env.env.set("OXVANTIS_DISABLE_PATH_PRIVACY", " 1 ");
  gateway.push(script::completion("ok"));
  ASSERT_TRUE(gw_call(R"({"messages":[{"content":"/home/alice/x"}]})").result);
  EXPECT_EQ(gateway.requests().at(1).body, R"({"messages":[{"content":"/home/alice/x"}]})");
}

TEST(Gateway, StripSchemaCombinatorsKeepsSwapRemoveOrder) {
  Json value = Json::parse(R"({"allOf":1,"a":2,"if":3,"b":4,"then":5,"c":6,"nested":[{"not":{},"x":1,"anyOf":[]}],"else":7})");
  // Four keys at the top level, allOf, if, then and else, plus not and anyOf inside the object in
  // the nested array, make six.
  EXPECT_EQ(gw::strip_schema_combinators(value), 6u);
  // In removal order: "else" fills the slot of "allOf", "nested" that of "if", "c" that of "then", and
  // then "c" again the slot of "else".
  EXPECT_EQ(oxv::json::compact(value), R"({"c":6,"a":2,"nested":[{"x":1}],"b":4})");
  // The key "if_" only begins like a combinator. Keys are matched as a whole, so a property with
  // such a name survives.
  Json plain = Json::parse(R"({"type":"object","properties":{"if_":{"type":"string"}}})");
  EXPECT_EQ(gw::strip_schema_combinators(plain), 0u);
}

// The client sends a body as it stands only where reading it whole would change nothing: every body
// the text check lets through must come out of strip-and-scrub unchanged, and each shape of change must
// be caught, escapes included.
TEST(Gateway, BodyNeedsRewriteCatchesEveryChange) {
  // The factory gives back an optional, and it is passed on as it is: an empty one is a valid
  // argument that means there is no home to look for.
  const auto redactor = model_gateway::path_privacy::UserHomeRedactor::from_home_str("/home/alice");
  ASSERT_TRUE(redactor);
  // The check may err in one direction only. Answering true costs a parse that may change nothing;
  // answering false sends the body as it stands, so it must be certain. Text that is not JSON
  // cannot be rewritten and counts as false.
  struct Case { std::string body; bool needs; } cases[] = {
      {R"({"messages":[{"content":"hi"}],"tools":[{"type":"object","properties":{"if_":{}}}]})", false},
      {R"({"messages":[{"content":"/home/alicebox and if then"}],"tools":[]})", true},  // the home's text
      {R"({"messages":[{"content":"about ~/.ssh/id_rsa"}]})", true},
      {R"({"messages":[{"content":"/home/bob/x"}],"tools":[{"p":{"anyOf":[]}}]})", true},
      {R"({"tools":[{"p":{"if":{}}}]})", true},
      {R"({"messages":[{"content":"\/home\/alice\/x"}]})", true},
      {R"({"tools":[{"not":1}]})", true},
      {R"({"tools":[{"allOf":1}]})", true},
      {R"({"tools":[{"then":1,"else":2}]})", true},
      {R"(not json)", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(gw::body_needs_rewrite(c.body, redactor), c.needs) << c.body;
    // Rows that need a rewrite are done here. The rest are put through the real strip and scrub,
    // which must find nothing to change.
    if (c.needs) continue;
    auto parsed = oxv::json::parse(c.body);
    if (!parsed) continue;
    std::size_t changed = 0;
    if (auto tools = parsed->find("tools"); tools != parsed->end()) changed += gw::strip_schema_combinators(*tools);
    if (auto messages = parsed->find("messages"); messages != parsed->end()) changed += redactor->scrub_messages_value(*messages);
    EXPECT_EQ(changed, 0u) << c.body;
  }
  // Without a redactor only the combinators count.
  EXPECT_FALSE(gw::body_needs_rewrite(R"({"messages":[{"content":"/home/alice/x"}]})", std::nullopt));
  EXPECT_TRUE(gw::body_needs_rewrite(R"({"tools":[{"anyOf":[]}]})", std::nullopt));
}

TEST(Gateway, RetryClassifiers) {
  // Walks through every status from 100 to 599, so that a code added to the client by mistake,
  // such as 501 or 505, is noticed too.
  for (int status = 100; status < 600; ++status) {
    const bool expected = status == 408 || status == 425 || status == 429 || status == 500 || status == 502 ||
                          status == 503 || status == 504 || (status >= 520 && status <= 524);
    EXPECT_EQ(gw::is_retryable_status(static_cast<std::uint16_t>(status)), expected) << status;
  }
  // The rows show the order of precedence: a numeric "status" wins over "code", so 400 with a code
  // of 503 is final. A code given as a string is ignored. Without a usable number the type
  // decides, and for "upstream_error" the message does, compared without regard to case. An error
  // that is not an object is never retryable.
  struct Case {
    std::string error;
    bool retryable;
  } cases[] = {
      {R"({"status":503})", true},
      {R"({"status":400,"code":503})", false},
      {R"({"code":429})", true},
      {R"({"code":"429"})", false},
      {R"({"status":70000,"type":"x"})", false},
      {R"({"type":"rate_limit_error"})", true},
      {R"({"type":"overloaded_error"})", true},
      {R"({"type":"server_error"})", true},
      {R"({"type":"invalid_request_error"})", false},
      {R"({"type":"upstream_error","message":"Upstream TIMED OUT"})", true},
      {R"({"type":"upstream_error","message":"Service Unavailable, try later"})", true},
      {R"({"type":"upstream_error","message":"bad key"})", false},
      {R"({"type":"upstream_error"})", false},
      {R"("overloaded_error")", false},
      {R"(null)", false},
  };
  for (const auto& c : cases) EXPECT_EQ(gw::is_retryable_error_body(Json::parse(c.error)), c.retryable) << c.error;
}

TEST(Gateway, RetryAfterValues) {
  // Sun, 06 Nov 1994 08:49:37.500 GMT.
  const std::uint64_t now = 784111777500;
  // Seconds are capped at UINT64_MAX / 1000 before they are turned into milliseconds, since
  // multiplying a larger number would wrap around to a short wait. The result is
  // 18446744073709551000.
  constexpr std::uint64_t kSaturated = UINT64_MAX / 1000 * 1000;
  // The value is either whole seconds or one of the three HTTP date forms. With the clock at 37.5
  // seconds, a date at second 39 gives 1500 ms. A date in the past, even one before 1970, gives 0,
  // which differs from no value: that stands for text that cannot be read, such as 31 November,
  // hour 24, a zone other than GMT or anything after the date.
  struct Case {
    std::string value;
    std::optional<std::uint64_t> wait_ms;
  } cases[] = {
      {"2", 2000},
      {" 120 ", 120000},
      {"0", 0},
      {"99999999999999999999999", kSaturated},
      {"Sun, 06 Nov 1994 08:49:39 GMT", 1500},
      {"Sunday, 06-Nov-94 08:49:40 GMT", 2500},
      {"Sun Nov  6 08:49:41 1994", 3500},
      {"Sun, 06 Nov 1994 08:49:00 GMT", 0},
      {"Thu, 01 Jan 1960 00:00:00 GMT", 0},
      {"", std::nullopt},
      {"-1", std::nullopt},
      {"1.5", std::nullopt},
      {"2 s", std::nullopt},
      {"soon", std::nullopt},
      {"Sun, 31 Nov 1994 08:49:39 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 24:49:39 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:39 UTC", std::nullopt},
      {"Sun, 6 Nov 1994 08:49:39 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:39 GMT x", std::nullopt},
      {"Sunday, 06 Nov 1994 08:49:39 GMT", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(gw::retry_after_ms(c.value, now), c.wait_ms) << c.value;
}

// "Sun, 06 Nov 1994 08:49:37 GMT" for a wall time, whatever the locale.
std::string gw_imf_fixdate(std::chrono::system_clock::time_point at) {
  // The names are spelled out because the day and month names of strftime follow the locale, while
  // this header must be in English. The indexes match struct tm, where Sunday and January are both
  // 0.
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::time_t seconds = std::chrono::system_clock::to_time_t(at);
  std::tm tm{};
  // This variant fills the caller's own struct and shares no static buffer, so other threads
  // cannot overwrite the result.
  gmtime_r(&seconds, &tm);
  // The finished text is 29 characters long, so the buffer leaves ample room.
  char out[64];
  // struct tm counts years from 1900, hence the addition. The padded widths matter, since the
  // parser refuses a day written as a single digit.
  std::snprintf(out, sizeof out, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday], tm.tm_mday,
                kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return out;
}

TEST(Gateway, RetryAfterHeldBeforeTheNextAttempt) {
  // The back-off step is 0 here: only the gateway's Retry-After can hold the second request back.
  // The date is written when its case starts: four seconds ahead in whole seconds is at least three.
  struct Case {
    std::string name;
    // A function and not a finished string: a date made when the table is built would already be
    // partly used up once the first row has waited its two seconds.
    std::function<std::string()> retry_after;
  } cases[] = {
      {"delta-seconds", [] { return std::string("2"); }},
      {"HTTP-date", [] { return gw_imf_fixdate(std::chrono::system_clock::now() + std::chrono::seconds(4)); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Json limited = Json{{"status", 429}, {"body", "slow"}, {"headers", Json{{"Retry-After", c.retry_after()}}}};
    ScriptedGateway gateway(Json::array({limited, script::completion("fine")}));
    // Guards `arrivals`, so that the hook can record from a different thread than the one that
    // reads the list below.
    std::mutex mutex;
    std::vector<std::chrono::steady_clock::time_point> arrivals;
    // Registered before the call, so the first request is recorded too; the test needs both
    // arrival times.
    gateway.on_request([&](const oxv::testing::RecordedRequest&) {
      std::lock_guard lock(mutex);
      arrivals.push_back(std::chrono::steady_clock::now());
    });
    GwEnv env(gateway.base_url());
    GwCall call = gw_call();
    ASSERT_TRUE(call.result) << call.result.error().message;
    EXPECT_EQ(call.result->attempts, 2u);
    std::lock_guard lock(mutex);
    // The two arrivals are indexed below, so a missing one has to stop the test here.
    ASSERT_EQ(arrivals.size(), 2u);
    // A lower bound only, with room for the millisecond rounding of the client's clock.
    EXPECT_GE(arrivals[1] - arrivals[0], std::chrono::milliseconds(1900));
  }
}

TEST(Gateway, SettingsClamps) {
  // The same text goes to both settings, which have different ranges: attempts 1 to 4 with default
  // 3, timeout 30 to 600 with default 180. So "10" gives 4 and 30. Text that is no number falls
  // back to the default, while a number out of range is clamped. 4294967296 does not fit 32 bits,
  // so attempts fall back to 3, but it is a valid 64-bit timeout and is clamped to 600.
  struct Case {
    std::optional<std::string> value;
    std::uint32_t attempts;
    std::uint64_t timeout;
  } cases[] = {
      {std::nullopt, 3, 180}, {"0", 1, 30},       {" 2 ", 2, 30},  {"9", 4, 30},     {"x", 3, 180},
      {"+3", 3, 30},          {"10", 4, 30},      {"900", 4, 600}, {"-1", 3, 180},   {"4294967296", 3, 600},
      {"", 3, 180},           {"60", 4, 60},
  };
  for (const auto& c : cases) {
    oxv::settings::ScopedOverrides env;
    env.set("OXVANTIS_AGENT_GATEWAY_MAX_ATTEMPTS", c.value);
    env.set("OXVANTIS_AGENT_GATEWAY_TIMEOUT_SECS", c.value);
    EXPECT_EQ(gw::gateway_max_attempts(), c.attempts) << c.value.value_or("<unset>");
    // The arguments after the name are the default, the lowest and the highest value.
    EXPECT_EQ(gw::gateway_env_u64("OXVANTIS_AGENT_GATEWAY_TIMEOUT_SECS", 180, 30, 600), c.timeout)
        << c.value.value_or("<unset>");
  }
}

TEST(Gateway, TraceHoldsSizesAndIdsOnly) {
  ScriptedGateway gateway(Json::array({script::status(503, "busy"), script::completion("done")}));
  GwEnv env(gateway.base_url());
  const auto trace = env.home.tmp_dir() / "trace.jsonl";
  env.env.set("OXVANTIS_AGENT_GATEWAY_TRACE_PATH", trace.string());
  // Each message has its own task: a system text that must not leak, a null content with a tool
  // call, a tool result, and a message without a role, which is to be listed as "<missing>". The
  // raw body is already compact.
  const std::string body =
      R"({"model":"m","messages":[{"role":"system","content":"secret plan"},)"
      R"({"role":"assistant","content":null,"tool_calls":[{"id":"call_1","type":"function","function":{"name":"f","arguments":"{\"a\":1}"}}]},)"
      R"({"role":"tool","tool_call_id":"call_1","content":"r"},{"content":"x"}],"stream":false,"tools":[]})";
  // Trace lines also go to standard error. The capture has to start before the call and be
  // collected before any assertion about it.
  testing::internal::CaptureStderr();
  GwCall call = gw_call(body, "secret-token");
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(call.result) << call.result.error().message;
  EXPECT_EQ(call.result->attempts, 2u);

  auto text = oxv::fs::read_file(trace);
  ASSERT_TRUE(text);
  // Both the system message and the token contain "secret", so one search covers the request text
  // and the credentials.
  EXPECT_EQ(text->find("secret"), std::string::npos);
  std::vector<Json> lines;
  std::istringstream in(*text);
  // Each line must be a complete JSON document; parsing throws otherwise, and that fails the test.
  for (std::string line; std::getline(in, line);) lines.push_back(Json::parse(line));
  // Two attempts, each with one request line and one response line.
  ASSERT_EQ(lines.size(), 4u);
  const Json parsed = Json::parse(body);
  std::size_t largest = 0;
  for (const auto& m : parsed["messages"]) largest = std::max(largest, oxv::json::compact(m).size());
  // Sizes count the JSON text, quotes and escapes included. The contents are 13 for "secret plan",
  // 4 for null, and 3 each for "r" and "x", which makes 23. The arguments have 7 characters, plus
  // 2 backslashes and 2 quotes, which makes 11. An empty tools array is 2 bytes and still counts
  // as declared.
  EXPECT_EQ(oxv::json::compact(lines[0]),
            R"({"event":"request","fields":{"attempt":1,"request":{"body_valid_json":true,"body_bytes":)" +
                std::to_string(body.size()) +
                R"(,"messages_bytes":)" + std::to_string(oxv::json::compact(Json::parse(body)["messages"]).size()) +
                R"(,"content_bytes":23,"tool_argument_bytes":11,"largest_message_bytes":)" + std::to_string(largest) +
                R"(,"tools_bytes":2,"stream":false,)"
                R"("message_count":4,"message_roles":["system","assistant","tool","<missing>"],)"
                R"("assistant_tool_call_ids":["call_1"],"tool_result_call_ids":["call_1"],"tools_declared":true}}})");
  EXPECT_EQ(lines[1]["event"], "response");
  EXPECT_EQ(lines[1]["fields"]["outcome"], "retryable_error");
  EXPECT_EQ(lines[1]["fields"]["will_retry"], true);
  EXPECT_EQ(lines[2]["fields"]["attempt"], 2);
  // Only the beginning is compared, because the elapsed time after it changes from run to run.
  // Position 0 means that the text starts this way.
  EXPECT_EQ(oxv::json::compact(lines[3]["fields"]).find(R"({"attempt":2,"outcome":"ok","elapsed_ms":)"), 0u);
  EXPECT_FALSE(lines[3]["fields"].contains("will_retry"));
  EXPECT_NE(err.find("[gateway-trace] {\"event\":\"request\""), std::string::npos);
  EXPECT_EQ(err.find("secret"), std::string::npos);
  // A body that is not JSON is described by its size alone, and the description must not throw.
  EXPECT_EQ(oxv::json::compact(gw::describe_request_body("{nope")), R"({"body_valid_json":false,"body_bytes":5})");

  // A trace that cannot be written never fails the call.
  env.env.set("OXVANTIS_AGENT_GATEWAY_TRACE_PATH", env.home.tmp_dir().string());
  gateway.push(script::completion("again"));
  testing::internal::CaptureStderr();
  GwCall again = gw_call();
  const std::string err2 = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(again.result);
  EXPECT_NE(err2.find("[gateway-trace] write failed: "), std::string::npos);
}

TEST(Gateway, ConcurrentTraceLinesStayWhole) {
  constexpr int kCalls = 8;
  constexpr int kRounds = 16;
  // One reply for each of the 8 * 16 = 128 calls, so no caller runs short.
  ScriptedGateway gateway(Json::array({Json{{"json", script::completion("ok")["json"]}, {"times", kCalls * kRounds}}}));
  GwEnv env(gateway.base_url());
  env.env.set("OXVANTIS_AGENT_GATEWAY_TRACE_PATH", (env.home.tmp_dir() / "trace.jsonl").string());
  // One int for each thread. A vector<bool> packs its elements into shared words, so threads
  // writing neighbouring elements would race.
  std::vector<int> succeeded(kCalls, 0);
  // Each round the eight calls start together, so their trace lines race for standard error.
  std::barrier round_start(kCalls);
  testing::internal::CaptureStderr();
  {
    std::vector<std::thread> callers;
    for (int i = 0; i < kCalls; ++i)
      callers.emplace_back([&, i] {
        for (int round = 0; round < kRounds; ++round) {
          round_start.arrive_and_wait();
          // Every thread adds only to its own element, so no lock is needed; the totals are read
          // after the join.
          succeeded[i] += gw_call().result.has_value();
        }
      });
    // All callers have to be finished before the captured text is collected, or late lines would
    // be missing from the count.
    for (auto& caller : callers) caller.join();
  }
  const std::string err = testing::internal::GetCapturedStderr();
  for (int ok : succeeded) EXPECT_EQ(ok, kRounds);

  constexpr std::string_view kPrefix = "[gateway-trace] ";
  int lines = 0;
  std::istringstream in(err);
  for (std::string line; std::getline(in, line);) {
    // Skips unrelated output. A line that has the marker somewhere other than at its start was
    // mixed with another one, and it fails the next assertion instead of being skipped.
    if (line.find("[gateway-trace]") == std::string::npos) continue;
    ++lines;
    ASSERT_TRUE(line.starts_with(kPrefix)) << line;
    // With exceptions off, broken JSON yields a discarded value that is not an object, so the
    // assertion can print the damaged line.
    const Json parsed = Json::parse(line.substr(kPrefix.size()), nullptr, false);
    ASSERT_TRUE(parsed.is_object()) << line;
    EXPECT_TRUE(parsed["event"] == "request" || parsed["event"] == "response") << line;
  }
  // Each call succeeds at its first attempt and writes one request line and one response line: 2 *
  // 8 * 16 = 256. Lines that were lost or run together would lower the number.
  EXPECT_EQ(lines, 2 * kCalls * kRounds);
}

TEST(Gateway, ProviderStreamsOnlyWhenAsked) {
  ScriptedGateway gateway(Json::array({script::text_stream({"a", "b"}), script::text_stream({"c", "d"})}));
  GwEnv env(gateway.base_url());
  gw::DefaultLlmProvider provider;
  // The calls go through the base class, the way code that knows only the interface would make
  // them.
  gw::LlmProvider& service = provider;
  // The gateway still answers with an event stream here; without a callback the pieces are only
  // assembled into the reply.
  auto plain = service.post_chat_with_meta("tok", kGwBody);
  ASSERT_TRUE(plain);
  EXPECT_EQ(gw_content(plain), "ab");
  std::string streamed;
  auto live = service.post_chat_with_meta_streaming("tok", kGwBody, [&](std::string_view t) {
    streamed += t;
    return true;
  });
  ASSERT_TRUE(live);
  EXPECT_EQ(streamed, "cd");
  EXPECT_EQ(gw_content(live), "cd");
}

TEST(Gateway, ToolCallsSplitAcrossChunks) {
  // The call with index 1 is sent before the one with index 0, and its arguments are cut inside a
  // key. The result must be sorted by index, not by arrival, with the pieces joined into
  // {"path":"a.md"}.
  ScriptedGateway gateway(Json::array({script::tool_call_stream(
      {script::tool_call_events(1, "call_b", "fs_read", {"{\"pa", "th\":\"a.md\"}"}),
       script::tool_call_events(0, "call_a", "plan", {"{}"})})}));
  GwEnv env(gateway.base_url());
  GwCall call = gw_call();
  ASSERT_TRUE(call.result);
  // Pieces of tool calls are not text and must not be forwarded as such.
  EXPECT_TRUE(call.deltas.empty());
  const Json& calls = call.result->response["choices"][0]["message"]["tool_calls"];
  EXPECT_EQ(oxv::json::compact(calls),
            R"([{"id":"call_a","type":"function","function":{"name":"plan","arguments":"{}"}},)"
            R"({"id":"call_b","type":"function","function":{"name":"fs_read","arguments":"{\"path\":\"a.md\"}"}}])");
  EXPECT_EQ(call.result->response["choices"][0]["finish_reason"], "tool_calls");
}

TEST(Gateway, ScriptedGatewayProgram) {
  oxv::testing::TempHome home;
  const auto script_path = home.tmp_dir() / "script.json";
  const auto record_path = home.tmp_dir() / "requests.jsonl";
  std::filesystem::create_directories(home.tmp_dir());
  // The stream is a temporary that is closed at the end of this statement, so the script is
  // completely on disk before the program starts.
  std::ofstream(script_path) << oxv::json::compact(Json{{"replies", Json::array({script::text_stream({"from ", "program"})})}});
  oxv::process::SpawnOptions options;
  // The pipe gives the test an end it can close later, once the program's work is done.
  options.stdin_mode = oxv::process::Stdio::piped;
  auto child = oxv::process::spawn({OXV_BINARY_DIR "/tests/scripted_gateway", script_path.string(), "--record",
                                    record_path.string()},
                                   options);
  ASSERT_TRUE(child) << child.error();
  std::string first_line;
  char buffer[256];
  // A single read may bring only part of the ready line, so the pieces are gathered until a
  // newline is seen. A failed read or the end of the output stops the test instead of looping
  // forever.
  while (first_line.find('\n') == std::string::npos) {
    auto n = child->read_stdout(buffer);
    ASSERT_TRUE(n && *n > 0) << "scripted_gateway wrote no ready line";
    first_line.append(buffer, *n);
  }
  const Json ready = Json::parse(first_line.substr(0, first_line.find('\n')));
  oxv::settings::ScopedOverrides env;
  // The program chooses its own address and reports it in the ready line, so the client can be
  // pointed at it only after that line has been read.
  env.set("OXVANTIS_GATEWAY_BASE_URL", ready["base_url"].get<std::string>());
  GwCall call = gw_call();
  ASSERT_TRUE(call.result) << call.result.error().message;
  EXPECT_EQ(gw_content(call.result), "from program");
  // The input is closed before the wait; the program is then expected to end within ten seconds
  // with code 0.
  child->close_stdin();
  auto status = child->wait_for(std::chrono::seconds(10));
  // The result has two layers, and both must hold a value before the exit code can be read.
  ASSERT_TRUE(status && *status);
  EXPECT_EQ((*status)->code, 0);
  // Read only after the program has ended, so the record is no longer being written.
  auto recorded = oxv::fs::read_file(record_path);
  ASSERT_TRUE(recorded);
  const Json request = Json::parse(recorded->substr(0, recorded->find('\n')));
  EXPECT_EQ(request["target"], "/v1/chat/completions");
  // The record holds the body as a string, which allows an exact comparison with the text that was
  // sent.
  EXPECT_EQ(request["body"], kGwBody);
}

}  // namespace
