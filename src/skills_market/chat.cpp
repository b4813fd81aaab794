/*
 * Sends a conversation to the model gateway as one POST and turns the answer into a ChatSendResult
 * or an error text. chat_send_with_options trims the token and hands over to chat_send_signed_in,
 * which checks messages, model and effort before it opens a connection. The response head fixes
 * how much of the body may be kept, and the status is judged only after the transfer has ended.
 * Errors travel back through the outer function, which removes the token from them.
 */
#include "skills_market/chat.h"

#include <fmt/format.h>

#include "common/http.h"
#include "common/redaction.h"
#include "common/text.h"
#include "model_gateway/gateway_redirect.h"
#include "model_gateway/gateway_stream.h"
#include "profiles/switch_core.h"
#include "skills_market/office_model.h"

namespace skills_market {

// The record is built once, on the first call, and shared afterwards. Both fields are required.
const oxv::Record<ChatMessage>& record_fields(oxv::Of<ChatMessage>) {
  static const oxv::Record<ChatMessage> record("ChatMessage", {}, oxv::required("role", &ChatMessage::role),
                                               oxv::required("content", &ChatMessage::content));
  return record;
}

oxv::Json ChatSendResult::to_json() const {
  oxv::Json out = oxv::Json::object();
  out["reply"] = reply;
  out["model"] = model;
  out["content_model"] = content_model;
  if (design_planner_model) out["design_planner_model"] = *design_planner_model;
  out["prompt_tokens"] = prompt_tokens;
  out["completion_tokens"] = completion_tokens;
  return out;
}

namespace {

// Roles must match exactly, including case, and content made only of white space is refused. The
// size limit is on the sum, in bytes: two messages of 40000 bytes fail with 80000 against 65536,
// though each would fit alone.
oxv::Status chat_check_messages(const std::vector<ChatMessage>& messages) {
  if (messages.empty() || messages.size() > kMaxChatMessages) return oxv::fail("invalid_messages");
  std::size_t total = 0;
  for (const auto& message : messages) {
    if (message.role != "user" && message.role != "assistant" && message.role != "system") {
      return oxv::fail("invalid_role");
    }
    if (oxv::text::trim(message.content).empty()) return oxv::fail("empty_message");
    total += message.content.size();
  }
  if (total > kMaxChatContentBytes) return oxv::fail("message_too_long");
  return {};
}

// Token counts are extra information, so a missing usage block, a missing key or an unusable value
// yields 0 and does not fail the reply.
uint64_t chat_usage_count(const oxv::Json& response, const char* key) {
  auto usage = response.find("usage");
  if (usage == response.end() || !usage->is_object()) return 0;
  auto value = usage->find(key);
  if (value == usage->end()) return 0;
  return oxv::json::as_u64(*value).value_or(0);
}

oxv::Result<ChatSendResult> chat_send_signed_in(const std::string& token, const std::vector<ChatMessage>& messages,
                                                const std::optional<std::string>& model,
                                                const std::optional<std::string>& reasoning_effort) {
  // Everything that can be refused locally is refused first, so bad input costs no request.
  OXV_TRY_VOID(chat_check_messages(messages));
  std::string model_id;
  if (!model || oxv::text::trim(*model).empty()) {
    model_id = chat_model();
  } else {
    OXV_TRY(model_id, normalize_office_model(model));
  }
  OXV_TRY(const std::string effort, normalize_reasoning_effort(reasoning_effort));

  oxv::Json body = oxv::Json::object();
  body["model"] = model_id;
  body["messages"] = oxv::encode(messages);
  body["reasoning_effort"] = effort;
  body["stream"] = false;

  oxv::http::Request request;
  request.method = "POST";
  request.url = switch_core::gateway_base_url() + "/chat/completions";
  request.headers = {{"Content-Type", "application/json"},
                     {"Accept", "application/json"},
                     {"Authorization", "Bearer " + token}};
  request.body = oxv::json::compact(body);
  request.connect_timeout = std::chrono::seconds(10);
  request.total_timeout = std::chrono::seconds(180);

  // The body is kept only up to the cap its status allows: nothing for 401, the quoted head of an
  // error, one byte past the largest accepted reply (so an oversized one is recognised).
  int status = 0;
  // The callbacks below fill these by reference while the body streams in; they are read once
  // send_streaming has returned. cap stays 0 until the head sets it.
  std::optional<std::string> location;
  std::string received;
  std::size_t cap = 0;
  auto head = oxv::http::send_streaming(
      request,
      [&](const oxv::http::ResponseHead& h) {
        status = h.status;
        // A redirect is never followed (the request carries the token) and its body is not read.
        if (model_gateway::is_redirect_status(status)) {
          location = h.header("Location");
          return false;
        }
        // A success may keep 4194304 + 1 bytes, an error 2048.
        cap = status >= 400 ? kMaxChatErrorBodyBytes : kMaxChatResponseBytes + 1;
        return status != 401;
      },
      [&](std::string_view piece) {
        // Takes only what still fits: with 2000 of 2048 bytes held, a piece of 100 adds 48 and the
        // false result stops the transfer. received therefore never outgrows cap, and the
        // subtraction cannot wrap.
        received.append(piece.substr(0, std::min(piece.size(), cap - received.size())));
        return received.size() < cap;
      });
  if (!head) {
    const auto& error = head.error();
    // Without a head there is no status to judge, so this is reported as a connection failure.
    if (!error.after_head) return oxv::fail("gateway connect failed: " + error.message);
    // A stop of our own (a redirect, 401, a quoted error head, an oversized reply) is no failure, and
    // an error status is reported with what arrived before the body broke off.
    if (error.kind != oxv::http::ErrorKind::aborted && status < 400 && !model_gateway::is_redirect_status(status)) {
      // A success whose body broke off is an error, since partial JSON cannot be used.
      return oxv::fail("gateway read failed: " + error.message);
    }
  }
  if (model_gateway::is_redirect_status(status)) {
    return oxv::fail(model_gateway::redirect_error_text(request.url, token, status, location));
  }
  if (status == 401) return oxv::fail("not_authenticated");
  if (status >= 400) {
    // The cut at the cap can fall inside a multi-byte character, so the text is repaired before it
    // is quoted.
    return oxv::fail(fmt::format("gateway_error {}: {}", status, oxv::text::trim(oxv::text::to_valid_utf8(received))));
  }
  // A body of exactly 4194304 bytes passes; the one extra byte proves that there was more.
  if (received.size() >= kMaxChatResponseBytes + 1) return oxv::fail("gateway response too large");
  auto parsed = oxv::json::parse(received);
  if (!parsed) return oxv::fail("gateway response parse failed: " + parsed.error());
  auto reply = model_gateway::extract_json_action(*parsed);
  if (!reply) return oxv::fail("gateway response missing non-empty choices[0].message.content/reasoning_content");

  ChatSendResult result;
  result.reply = std::move(*reply);
  auto response_model = parsed->find("model");
  // The gateway may answer with a different model than the one asked for; its own statement wins,
  // and the requested id stands in when there is none.
  result.model = response_model != parsed->end() && response_model->is_string() ? response_model->get<std::string>()
                                                                                 : model_id;
  // This client makes a single pass, so both fields name the same model.
  result.content_model = result.model;
  result.prompt_tokens = chat_usage_count(*parsed, "prompt_tokens");
  result.completion_tokens = chat_usage_count(*parsed, "completion_tokens");
  return result;
}

}  // namespace

oxv::Result<ChatSendResult> chat_send_with_options(const std::string& session_token,
                                                   const std::vector<ChatMessage>& messages,
                                                   const std::optional<std::string>& model,
                                                   const std::optional<std::string>& reasoning_effort) {
  // The trimmed form goes into the Authorization header and is also the text the redactor searches
  // for, so the two have to stay the same string.
  const std::string token(oxv::text::trim(session_token));
  if (token.empty()) return oxv::fail("not_authenticated");
  auto sent = chat_send_signed_in(token, messages, model, reasoning_effort);
  // A gateway that quotes the request back ("invalid credentials: Bearer ...") must not carry the
  // session token into the command's reply or the office task that stores the error.
  if (!sent) return oxv::fail(oxv::redaction::SecretRedactor(token).redact_text(sent.error()));
  return sent;
}

oxv::Result<ChatSendResult> chat_send(const std::string& session_token, const std::vector<ChatMessage>& messages) {
  return chat_send_with_options(session_token, messages, std::nullopt, std::nullopt);
}

}  // namespace skills_market
