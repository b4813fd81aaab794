// Assembly of streamed chat replies: framing of event-stream lines, text forwarding, reasoning, tool
// calls assembled by index, usage/model/finish reason, the two stream failures, and the answer-text rule.
#include "model_gateway/gateway_stream.h"

#include <gtest/gtest.h>

namespace {

using model_gateway::assemble_event_stream;
using model_gateway::extract_json_action;
using model_gateway::StreamAccumulator;
using oxv::Json;

// Feeds lines the way the attempt worker does and collects the forwarded pieces.
struct GsFeed {
  // The state is kept between calls of lines(), so a test can go on feeding the same stream and
  // then call finish().
  StreamAccumulator state;
  std::vector<std::string> forwarded;
  // Empty as long as nothing failed. The first failure is stored and ends the feeding, so later
  // lines of the call are not applied.
  std::string error;

  void lines(std::initializer_list<std::string_view> text) {
    for (auto line : text) {
      auto framed = model_gateway::frame_event_line(line);
      if (!framed) { error = framed.error(); return; }
      // Returning here leaves whatever follows the terminal event unread.
      if (framed->kind == model_gateway::FramedLine::Kind::done) { state.saw_done = true; return; }
      if (framed->kind != model_gateway::FramedLine::Kind::chunk) continue;
      // Two levels are unpacked. The outer one says whether the chunk was accepted, the inner one
      // whether it brought text to forward; an accepted chunk without text adds nothing to
      // forwarded.
      auto piece = state.apply_chunk(framed->chunk);
      if (!piece) { error = piece.error(); return; }
      if (*piece) forwarded.push_back(**piece);
    }
  }
};

TEST(GatewayStream, TextChunksAssembleIntoOneReply) {
  GsFeed feed;
  // Only the two lines with content are chunks. Blank lines, comments, other fields and an empty
  // data field are skipped, white space around a line is ignored, and the chunk behind [DONE] must
  // not arrive.
  feed.lines({R"(data: {"choices":[{"delta":{"content":"Hel"}}]})", "", ": keep-alive comment", "event: message",
              "id: 7", R"(  data:{"choices":[{"delta":{"content":"lo"}}]}  )", "data:", "data: [DONE]",
              R"(data: {"choices":[{"delta":{"content":"never"}}]})"});
  ASSERT_EQ(feed.error, "");
  EXPECT_EQ(feed.forwarded, (std::vector<std::string>{"Hel", "lo"}));
  EXPECT_EQ(feed.state.chunk_count, 2u);
  auto reply = feed.state.finish();
  ASSERT_TRUE(reply) << reply.error();
  // No chunk named a model, so the reply carries the default "oxvantis". The finish reason may
  // stay null because [DONE] already completed the stream.
  EXPECT_EQ(oxv::json::compact(*reply),
            R"({"model":"oxvantis","choices":[{"message":{"role":"assistant","content":"Hello","reasoning_content":null,)"
            R"("tool_calls":[]},"finish_reason":null}],"usage":null})");
}

TEST(GatewayStream, ReasoningModelUsageAndFinishReason) {
  GsFeed feed;
  feed.lines({R"(data: {"model":"m-1","choices":[{"delta":{"reasoning_content":"think "}}]})",
              R"(data: {"model":"m-2","choices":[{"delta":{"reasoning_content":"more","content":""}}],"usage":null})",
              R"(data: {"choices":[{"delta":{},"finish_reason":"stop"}],"usage":{"prompt_tokens":3}})",
              R"(data: {"choices":[],"usage":{"prompt_tokens":3,"completion_tokens":5}})"});
  ASSERT_EQ(feed.error, "");
  EXPECT_TRUE(feed.forwarded.empty());  // reasoning and empty content are never forwarded
  // No [DONE], but a finish reason: the stream is complete.
  auto reply = feed.state.finish();
  ASSERT_TRUE(reply) << reply.error();
  // The first model named is kept, although the second chunk names another one.
  EXPECT_EQ((*reply)["model"], "m-1");
  // Empty and not null, because the second chunk did bring a content member, if an empty one. A
  // stream without any content gives null.
  EXPECT_EQ((*reply)["choices"][0]["message"]["content"], "");
  EXPECT_EQ((*reply)["choices"][0]["message"]["reasoning_content"], "think more");
  EXPECT_EQ((*reply)["choices"][0]["finish_reason"], "stop");
  // The last usage object replaces the earlier one as a whole; numbers are not added up.
  EXPECT_EQ((*reply)["usage"], Json::parse(R"({"prompt_tokens":3,"completion_tokens":5})"));
}

TEST(GatewayStream, ToolCallsAssembleByIndex) {
  GsFeed feed;
  // An entry without a usable index goes by its position in the list. In the fourth chunk "x"
  // falls back to 0, so "plan" becomes "plan_x", and 2.5 falls back to 1, so "call_b" becomes
  // "call_bc". That chunk also carries its calls under "message" instead of "delta".
  feed.lines({
      R"(data: {"choices":[{"delta":{"tool_calls":[{"index":1,"id":"call_b","type":"function","function":{"name":"fs_read","arguments":"{\"pa"}}]}}]})",
      R"(data: {"choices":[{"delta":{"tool_calls":[{"id":"call_a","function":{"name":"plan","arguments":"{}"}}]}}]})",
      R"(data: {"choices":[{"delta":{"tool_calls":[{"index":1,"function":{"arguments":"th\":1}"}}]}}]})",
      R"(data: {"choices":[{"message":{"tool_calls":[{"index":"x","function":{"name":"_x"}}, {"index":2.5,"id":"c"}]}}]})",
      "data: [DONE]"});
  ASSERT_EQ(feed.error, "");
  auto reply = feed.state.finish();
  ASSERT_TRUE(reply);
  // The order follows the index and not the arrival: call_b came first but stands second. The type
  // of call_a was not sent and is filled in as "function".
  EXPECT_EQ(oxv::json::compact((*reply)["choices"][0]["message"]["tool_calls"]),
            R"([{"id":"call_a","type":"function","function":{"name":"plan_x","arguments":"{}"}},)"
            R"({"id":"call_bc","type":"function","function":{"name":"fs_read","arguments":"{\"path\":1}"}}])");
  EXPECT_TRUE((*reply)["choices"][0]["message"]["content"].is_null());
}

TEST(GatewayStream, Failures) {
  // The error is compared as a prefix, because the text of the JSON parser follows in the last
  // case. [DONE] alone does not make a stream valid, and text without [DONE] or a finish reason
  // counts as cut off.
  struct Case {
    std::string body;
    std::string error;
  } cases[] = {
      {"", "gateway stream contained no data chunks"},
      {": only comments\n\ndata: [DONE]\n", "gateway stream contained no data chunks"},
      {"data: {\"choices\":[{\"delta\":{\"content\":\"x\"}}]}\n", "gateway_stream_incomplete: missing terminal event"},
      {"data: {\"error\":{\"type\":\"overloaded_error\"}}\ndata: [DONE]\n",
       R"(gateway stream error: {"type":"overloaded_error"})"},
      {"data: {\"choices\":[]}\ndata: {nope\n", "gateway stream parse failed: "},
  };
  for (const auto& c : cases) {
    auto reply = assemble_event_stream(c.body);
    ASSERT_FALSE(reply) << c.body;
    EXPECT_TRUE(reply.error().starts_with(c.error)) << reply.error();
  }
  StreamAccumulator state;
  // The error is recognised before anything is stored: the chunk is not counted, and the model it
  // names is not taken over.
  EXPECT_FALSE(state.apply_chunk(Json::parse(R"({"error":"boom","model":"m"})")));
  EXPECT_EQ(state.chunk_count, 0u);
  EXPECT_FALSE(state.model);
  // Odd but valid chunks count and change nothing.
  EXPECT_EQ(state.apply_chunk(Json(5)).value(), std::nullopt);
  EXPECT_EQ(state.apply_chunk(Json::parse(R"({"choices":"x","model":7})")).value(), std::nullopt);
  // The number and the object with a wrong choices member both count, while the refused error
  // chunk above does not.
  EXPECT_EQ(state.chunk_count, 2u);
}

TEST(GatewayStream, InMemoryStreamWithCarriageReturns) {
  // Splitting at the line feed leaves a carriage return at each end; untrimmed it would turn
  // "[DONE]" into something to be parsed as JSON.
  auto reply = assemble_event_stream("data: {\"choices\":[{\"delta\":{\"content\":\"a\"}}]}\r\n\r\ndata: [DONE]\r\n");
  ASSERT_TRUE(reply);
  EXPECT_EQ((*reply)["choices"][0]["message"]["content"], "a");
}

// Lines are trimmed of Unicode white space, ASCII or not, mixed at either end and after "data:".
TEST(GatewayStream, FramingTrimsUnicodeWhiteSpace) {
  using Kind = model_gateway::FramedLine::Kind;
  // The kind depends on what is left after trimming. "data:" followed only by white space is
  // skipped like an empty one, and "data:" counts only at the start of the line, not behind
  // "event:".
  const struct {
    std::string_view line;
    Kind kind;
  } cases[] = {
      {"  data: [DONE] \t", Kind::done},
      {"\u3000 data:\u00a0\t[DONE]\u2003 \u0085", Kind::done},
      {"\u00a0data:\u00a0\u3000\u00a0", Kind::skip},
      {"\u00a0event: data:", Kind::skip},
      {"\u200bdata: [DONE]", Kind::skip},  // a zero-width space is not white space
      {"data:\u00a0{\"choices\":[]}\u2028", Kind::chunk},
  };
  for (const auto& c : cases) {
    auto framed = model_gateway::frame_event_line(c.line);
    ASSERT_TRUE(framed) << c.line;
    EXPECT_EQ(framed->kind, c.kind) << c.line;
  }
  // The letter is not white space, so the rest is no longer exactly [DONE]. It is read as JSON and
  // fails instead of ending the stream quietly.
  auto tail = model_gateway::frame_event_line("data: [DONE]\u00e9");
  ASSERT_FALSE(tail);
  EXPECT_TRUE(tail.error().starts_with("gateway stream parse failed: ")) << tail.error();

  // The last line has no line feed and must still be read, or the stream would count as
  // incomplete.
  auto reply = assemble_event_stream("\u00a0data: {\"choices\":[{\"delta\":{\"content\":\"a\"}}]}\u3000\n\u2003data:[DONE]");
  ASSERT_TRUE(reply);
  EXPECT_EQ((*reply)["choices"][0]["message"]["content"], "a");
}

// Chunks read in place must fold exactly as parsed chunks do: the same state, the same forwarded piece,
// the same error, including the shapes that send the reading back to the parser.
TEST(GatewayStream, InPlaceChunkReadingMatchesParsedChunks) {
  // Besides plain chunks the list holds repeated and escaped keys, lone surrogates, numbers beyond
  // their type such as 18446744073709551616 (one more than 64 bits hold) and 1e400, bytes that are
  // not UTF-8, and text cut off or trailing.
  const std::string_view payloads[] = {
      R"({"model":"m","choices":[{"index":0,"delta":{"content":"a\"b\\c\/\n\t\u00e9\u4e2d\ud83d\ude00"}}]})",
      R"({"choices":[{"delta":{"content":"","reasoning_content":"r"},"finish_reason":null}]})",
      R"({"choices":[{"delta":{"tool_calls":[{"index":3,"id":"c","type":"function","function":{"name":"n","arguments":"{\"a\":"}}]}}]})",
      R"({"choices":[{"delta":{"tool_calls":[{"function":{"arguments":"1}"}},7,{"index":-0},{"index":-1},{"index":1.0},{"index":18446744073709551616}]}}]})",
      R"({"choices":[{"message":{"content":"m"},"finish_reason":{"kind":"stop"}}],"usage":{"total_tokens":5,"cost":1.5e-3}})",
      R"({"choices":[{"delta":"text","message":{"content":"ignored"}}]})",
      R"({"choices":[7,{"delta":{"content":"second choice"}}]})",
      R"({"choices":[],"usage":null,"model":7})",
      R"({"choices":{"delta":{"content":"x"}}})",
      R"({"model":"a","model":"b","choices":[{"delta":{"content":"dup"}}]})",
      R"({"choices":[{"delta":{"content":"x","content":"y"}}]})",
      R"({"choi\u0063es":[{"delta":{"content":"escaped key"}}]})",
      R"({"choices":[{"delta":{"content":"\ud800"}}]})",
      R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"arguments":"\ud83d\ude00\u00e9"}}]}}]})",
      R"({"choices":[{"delta":{"content":"\udc00\ud800"}}]})",
      R"({"choices":[{"delta":{"content":"bad \x"}}]})",
      R"({"choices":[{"delta":{"content":"cut)",
      R"({"error":{"message":"overloaded"},"choices":[]})",
      R"({"choices":[{"delta":{"content":"x"}}]} trailing)",
      R"({"nested":[[[[{"a":[1,2.5,-3,true,false,null,"s"]}]]]],"choices":[{"delta":{"content":"deep"}}]})",
      R"({"n":1e400,"choices":[{"delta":{"content":"big"}}]})",
      R"([{"choices":[]}])",
      "{\"choices\":[{\"delta\":{\"content\":\"\xff\"}}]}",
      "{\"choices\":[{\"delta\":{\"content\":\"\xe4\xb8\xad\"}}]}",
      "{\"choices\":[{\"delta\":{\"content\":\"tab\there\"}}]}",
  };
  // Both accumulators live through the whole list, so a difference left by one payload can still
  // show in the final comparison.
  StreamAccumulator fast, parsed;
  for (std::string_view payload : payloads) {
    auto a = fast.apply_payload(payload);
    // Framing already parses the JSON, so a broken payload fails here and does not reach the
    // parsed accumulator. The fast one must then refuse it with the same text and keep its state
    // unchanged.
    auto chunk = model_gateway::frame_event_line(std::string("data: ") + std::string(payload));
    if (!chunk) {
      ASSERT_FALSE(a) << payload;
      EXPECT_EQ(a.error(), chunk.error()) << payload;
      continue;
    }
    auto b = parsed.apply_chunk(chunk->chunk);
    ASSERT_EQ(a.has_value(), b.has_value()) << payload;
    if (a) EXPECT_EQ(*a, *b) << payload;
    else EXPECT_EQ(a.error(), b.error()) << payload;
  }
  // No [DONE] line passes through this loop, so the terminal event is set by hand before finish()
  // is called.
  fast.saw_done = parsed.saw_done = true;
  EXPECT_EQ(fast.chunk_count, parsed.chunk_count);
  EXPECT_EQ(oxv::json::compact(fast.finish().value()), oxv::json::compact(parsed.finish().value()));

  // The same payloads as one body: both readers stop at their first failure, so equal errors show
  // that they give up for the same reason.
  std::string body;
  for (std::string_view payload : payloads) body.append("data: ").append(payload).append("\n\n");
  auto whole = assemble_event_stream(body);
  auto reference = model_gateway::assemble_event_stream_parsed(body);
  ASSERT_FALSE(reference);  // the payload with a bad escape fails the stream
  ASSERT_FALSE(whole);
  EXPECT_EQ(whole.error(), reference.error());
}

// A stream repeats one chunk shape; a chunk that matches the last one around its content text is read
// by its text alone. Every near miss (another text, escapes, broken strings, a changed member before or
// after the text, the shapes that must not be remembered) must fold as a parsed chunk does.
TEST(GatewayStream, RepeatedChunkShapeMatchesParsedChunks) {
  // The head ends inside the opened content string and the tail begins with its closing quote, so
  // any text placed between them is raw JSON and brings its own escapes.
  const std::string head = R"({"id":"c1","model":"m","choices":[{"index":0,"delta":{"content":")";
  const std::string tail = R"("},"finish_reason":null}]})";
  const auto shaped = [&](std::string_view text) { return head + std::string(text) + tail; };
  // The order matters, as each payload meets the shape remembered from those before it. Shapes
  // with usage, reasoning or tool calls come in pairs: the second one would go wrong if the first
  // had been remembered by its text alone. The text a","content":"b fits the head and tail and yet
  // adds a second content member.
  const std::string payloads[] = {
      shaped("first"),
      shaped("second "),
      shaped(""),
      shaped(R"(esc \"q\" \n \u00e9 \ud83d\ude00)"),
      shaped("\xe4\xb8\xad\xe6\x96\x87 and more than sixteen bytes of plain text"),
      shaped(R"(lone \ud800)"),
      shaped(R"(bad \x escape)"),
      shaped("ctrl \x01 byte"),
      shaped("bad utf-8 \xff"),
      shaped(R"(a"b)"),
      shaped(R"(a","content":"b)"),
      head + "cut",
      head + R"(x"},"finish_reason":"stop"}]})",
      head + R"(x"},"finish_reason":null}],"usage":{"total_tokens":3}})",
      head + R"(x"},"finish_reason":null}]} trailing)",
      head + R"(x"},"finish_reason":null}],"error":{"type":"overloaded_error"}})",
      shaped("after the failures"),
      R"({"choices":[{"delta":{"content":"u"}}],"usage":{"total_tokens":1}})",
      R"({"choices":[{"delta":{"content":"u"}}],"usage":{"total_tokens":2}})",
      R"({"choices":[{"delta":{"content":"r","reasoning_content":"think"}}]})",
      R"({"choices":[{"delta":{"content":"r","reasoning_content":"more"}}]})",
      R"({"choices":[{"delta":{"content":"t","tool_calls":[{"index":0,"function":{"arguments":"{"}}]}}]})",
      R"({"choices":[{"delta":{"content":"t","tool_calls":[{"index":0,"function":{"arguments":"}"}}]}}]})",
      R"({"choices":[{"delta":{"content":"n","reasoning_content":null,"tool_calls":[]}}],"usage":null})",
      R"({"choices":[{"delta":{"content":"n2","reasoning_content":null,"tool_calls":[]}}],"usage":null})",
      R"({"model":"late","choices":[{"delta":{"content":"m"}}]})",
      R"({"model":"late","choices":[{"delta":{"content":"m2"}}]})",
      R"({"choices":[{"delta":{"content":"d"},"message":{"content":"ignored"}}]})",
      R"({"choices":[{"delta":{"content":"d2"},"message":{"content":"ignored"}}]})",
  };
  StreamAccumulator fast, parsed;
  for (const std::string& payload : payloads) {
    // Names the payload in each failure below, including those whose check prints no text of its
    // own.
    SCOPED_TRACE(payload);
    auto a = fast.apply_payload(payload);
    auto chunk = model_gateway::frame_event_line("data: " + payload);
    if (!chunk) {
      ASSERT_FALSE(a);
      EXPECT_EQ(a.error(), chunk.error());
      // The parsed side is left alone after a payload that cannot be parsed, so the comparison
      // after the next good payload also shows whether the fast side kept anything of the broken
      // one.
      continue;
    }
    auto b = parsed.apply_chunk(chunk->chunk);
    ASSERT_EQ(a.has_value(), b.has_value());
    if (a) EXPECT_EQ(*a, *b);
    else EXPECT_EQ(a.error(), b.error());
    // Compared after each accepted payload and not only at the end, so a difference shows up at
    // the payload that caused it.
    EXPECT_EQ(fast.chunk_count, parsed.chunk_count);
    EXPECT_EQ(fast.content, parsed.content);
  }
  fast.saw_done = parsed.saw_done = true;
  EXPECT_EQ(oxv::json::compact(fast.finish().value()), oxv::json::compact(parsed.finish().value()));
}

TEST(GatewayStream, ExtractJsonAction) {
  // Builds the smallest response with the two members that matter here; null stands for a member
  // without text.
  auto reply = [](Json content, Json reasoning) {
    return Json{{"choices", Json::array({Json{{"message", Json{{"content", content}, {"reasoning_content", reasoning}}}}})}};
  };
  // The blanks and the code fence around the action are part of the expected answer: the text is
  // returned as it came, and the fence is removed only for judging it.
  const std::string fenced = "  ```json\n{\"action\":\"fs_read\",\"params\":{\"path\":\"a\"}}\n```  ";
  // Content with visible text wins and keeps its blanks. Blank or null content falls back to the
  // reasoning, which counts only as an action with a name that is not blank. params may be
  // missing, but a string there is refused.
  struct Case {
    Json response;
    std::optional<std::string> answer;
  } cases[] = {
      {reply(" hi ", nullptr), " hi "},
      {reply("  ", fenced), fenced},
      {reply(nullptr, "{\"action\":\"x\"}"), "{\"action\":\"x\"}"},
      {reply(nullptr, "```JSON{\"action\":\"x\",\"params\":null}```"), std::nullopt},
      {reply(nullptr, "{\"action\":\"x\",\"params\":\"p\"}"), std::nullopt},
      {reply(nullptr, "{\"action\":\"  \"}"), std::nullopt},
      {reply(nullptr, "just thinking"), std::nullopt},
      {reply(nullptr, nullptr), std::nullopt},
      {Json{{"choices", Json::array()}}, std::nullopt},
      {Json::parse(R"({"choices":[{"text":"x"}]})"), std::nullopt},
      {Json("not an object"), std::nullopt},
  };
  // The last rows have no choice, no message or no object at all; they must give no answer instead
  // of an exception.
  for (const auto& c : cases) EXPECT_EQ(extract_json_action(c.response), c.answer) << c.response.dump();
}

}  // namespace
