// Sending a message once, with its outcome classified for the outbox, and the Calls that
// carry whole messages (inline JSON or multipart upload).
#include <nlohmann/json.hpp>

#include "orvel/base/log.h"
#include "orvel/base/unicode_case.h"
#include "orvel/contract/codec.h"
#include "orvel/google/errors.h"
#include "orvel/google/gmail.h"
#include "orvel/google/wire.h"

namespace orvel::google {
namespace gmail {
namespace {

// Sends a message and reduces whatever happens to one of four outcomes: accepted, rejected, rate
// limited or ambiguous. send builds the request with raw_call, send_once carries it through the
// gate, the token source and the transport, and classify_send judges the result. The outcome
// separates a message that surely did not leave from one that may have, since repeating the latter
// could deliver it twice. For the same reason send_once repeats a request only after a 401, an
// answer that refuses it.
kp::SendOutcome rejected(std::string_view reason) {
  return {kp::SendOutcome::Rejected{std::string(reason)}};
}
// Used when the message surely did not leave. It is expressed as a rate limit of 30 seconds, so
// the caller sees an outcome that permits another try.
kp::SendOutcome not_sent() { return {kp::SendOutcome::RateLimited{30'000}}; }
kp::SendOutcome ambiguous() { return {kp::SendOutcome::Ambiguous{}}; }

// Indexed by the position of the active alternative, so the labels must keep the order of the
// variant: Accepted, Rejected, RateLimited, Ambiguous.
std::string_view label_of(const kp::SendOutcome& outcome) {
  static constexpr std::string_view kLabels[] = {"accepted", "rejected", "rate_limited",
                                                 "ambiguous"};
  return kLabels[outcome.value.index()];
}

}  // namespace

// Maps a refusal to a small fixed set of reasons. The text of the answer matters only for status
// 400; the other cases depend on the status alone. send compares the result with "thread not
// found", so that wording must stay the same in both places.
std::string_view reject_reason(std::uint16_t status, std::string_view body) {
  std::string text;
  // Google's answer, not an input of ours: a repeated key keeps its last value, so a key
  // repeated anywhere in the answer does not hide the error's text.
  auto read = contract::parse_json(body);
  // A body that is not JSON becomes a null value and leaves text empty, so a 400 without readable
  // details ends as "invalid message".
  const nlohmann::json value = read ? std::move(*read) : nlohmann::json();
  if (value.is_object() && value.contains("error") && value["error"].is_object()) {
    const auto& error = value["error"];
    if (error.contains("message") && error["message"].is_string()) {
      text =
          base::unicode_lower(error["message"].get<std::string>(), base::IllFormedUtf8::kReplace);
    }
    if (error.contains("errors") && error["errors"].is_array()) {
      for (const auto& e : error["errors"]) {
        if (e.is_object() && e.contains("message") && e["message"].is_string()) {
          text += ' ';
          text +=
              base::unicode_lower(e["message"].get<std::string>(), base::IllFormedUtf8::kReplace);
        }
      }
    }
  }
  auto has = [&](std::string_view needle) { return text.find(needle) != std::string::npos; };
  switch (status) {
    case 400:
      // The needles are lower case because text was lowered above. The order sets the priority: a
      // text that mentions both a thread and a recipient gives "thread not found".
      if (has("too large") || has("size limit")) return "message too large";
      if (has("thread")) return "thread not found";
      if (has("recipient") || has("address")) return "invalid recipient";
      // These texts contain neither "recipient" nor "address". "Invalid To header" is lowered to
      // "invalid to header", passes the tests above and is caught here.
      if (has("invalid to header") || has("invalid cc header") || has("invalid bcc header")) {
        return "invalid recipient";
      }
      return "invalid message";
    case 403:
      return "not allowed";
    case 404:
      return "thread not found";
    case 413:
      return "message too large";
    default:
      return "refused by provider";
  }
}

// The order of the tests carries meaning. Failures without an answer come first, then success,
// then rate limits, then statuses that leave the result open, and only what remains counts as a
// rejection.
kp::SendOutcome classify_send(const std::expected<HttpResponse, SendFailure>& result) {
  if (!result) {
    const SendFailure& f = result.error();
    switch (f.kind) {
      case SendFailure::Kind::kOffline:
      case SendFailure::Kind::kQuota:
        return not_sent();
      case SendFailure::Kind::kToken:
        return f.token_error == TokenError::kReauth ? rejected("re-authentication required")
                                                    : not_sent();
      default:
        // The transport reports whether the request may have reached the server. If so, the
        // outcome must be ambiguous, as a repeat could send the mail twice.
        return f.may_have_been_sent ? ambiguous() : not_sent();
    }
  }
  const HttpResponse& answer = *result;
  if (answer.status >= 200 && answer.status <= 299) {
    auto sent = client::parse_json<wire::Sent>(answer.body);
    // The status says the message was taken but the id cannot be read. Reporting a failure here
    // would invite a second send.
    if (!sent) return ambiguous();
    std::optional<std::string> thread;
    if (auto& id = sent->thread_id; id && !id->empty()) thread = std::move(id);
    return {kp::SendOutcome::Accepted{std::move(sent->id), std::move(thread)}};
  }
  const PError error = errors::map_response(answer, ErrorContext::kPlain);
  // Comes before the 5xx test, so an answer mapped to a rate limit keeps its own delay whatever
  // its status.
  if (const auto* limited = std::get_if<PError::RateLimited>(&error.value)) {
    return {kp::SendOutcome::RateLimited{limited->retry_after_ms}};
  }
  // A server error or a timeout can follow after the message was already processed, so neither
  // proves that it was not sent.
  if (answer.status >= 500 || answer.status == 408) return ambiguous();
  if (error.is<PError::InsufficientScope>()) return rejected("insufficient scope");
  if (error.is<PError::ReauthRequired>()) return rejected("re-authentication required");
  // Reached by statuses outside both success and refusal, such as 302, which say nothing certain
  // about the message.
  if (answer.status < 400) return ambiguous();
  return rejected(reject_reason(answer.status, answer.body));
}

}  // namespace gmail

// Picks the form by size: up to kSimpleUploadLimit the message travels base64url-encoded inside
// the JSON, above it as a raw part next to the JSON. value_json must be valid JSON, since parse
// throws otherwise.
Call GmailProvider::raw_call(ApiMethod method, MessageFormat format, HttpVerb verb,
                             std::string_view path, std::string_view raw,
                             std::string_view value_json, bool wrap_in_message) {
  auto value = nlohmann::json::parse(value_json);
  Call call;
  if (raw.size() <= gmail::kSimpleUploadLimit) {
    std::string encoded = wire::b64url_encode(raw);
    if (wrap_in_message) {
      // Creates the inner object only when it is absent, so fields the caller already put under
      // "message" survive.
      if (!value.contains("message") || !value["message"].is_object()) {
        value["message"] = nlohmann::json::object();
      }
      value["message"]["raw"] = std::move(encoded);
    } else {
      value["raw"] = std::move(encoded);
    }
    call = Call::make(verb, url(path), method, Priority::kInteractive);
    call.json(value);
  } else {
    // The boundary must not occur in the message, or the receiver would end the part too early.
    // Each new try takes the next counter value, so the search moves on.
    std::string boundary = next_boundary("orvel_upload");
    while (raw.find(boundary) != std::string_view::npos) boundary = next_boundary("orvel_upload");
    std::string body;
    body.reserve(raw.size() + 512);
    body += "--" + boundary + "\r\nContent-Type: application/json; charset=UTF-8\r\n\r\n";
    body += value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    body += "\r\n--" + boundary + "\r\nContent-Type: message/rfc822\r\n\r\n";
    body += raw;
    body += "\r\n--" + boundary + "--\r\n";
    // The upload endpoint has its own path prefix. The parameter is joined with "&" when path
    // already has a query and with "?" otherwise.
    std::string target =
        client_->endpoints.gmail + "/upload/gmail/v1/users/me/" + std::string(path) +
        (path.find('?') != std::string_view::npos ? "&" : "?") + "uploadType=multipart";
    call = Call::make(verb, std::move(target), method, Priority::kInteractive);
    call.set_body("multipart/related; boundary=" + boundary, std::move(body));
  }
  // Set after the branches because each of them assigns a whole new Call, which would discard an
  // earlier value.
  call.format = format;
  return call;
}

// Makes at most two requests. Any answer that is not a 401 is returned as it is, error statuses
// included, and so is a second 401; classify_send interprets them.
asio::awaitable<std::expected<HttpResponse, gmail::SendFailure>> GmailProvider::send_once(
    Call call) {
  using gmail::SendFailure;
  const GoogleClient& c = *client_;
  std::expected<HttpResponse, TransportFailure> answer;
  // The first try takes its permit before the token; the one resend after a 401 forces
  // a new token first.
  for (int round = 0; round < 2; ++round) {
    Permit held;
    if (round == 0) {
      auto permit = co_await c.gate->acquire(call.priority, call.method, call.format, call.costs());
      if (!permit) co_return std::unexpected(SendFailure{SendFailure::Kind::kQuota, false});
      held = std::move(*permit);
    }
    auto token = co_await c.tokens->token(round == 1);
    if (!token) {
      co_return std::unexpected(SendFailure{SendFailure::Kind::kToken, false, token.error()});
    }
    // In this round the token comes first, so a failed refresh returns before a permit is taken.
    if (round == 1) {
      auto permit = co_await c.gate->acquire(call.priority, call.method, call.format, call.costs());
      if (!permit) co_return std::unexpected(SendFailure{SendFailure::Kind::kQuota, false});
      held = std::move(*permit);
    }
    answer = co_await c.transport->send(c.build(call, *token));
    // Gives the permit back as soon as the transport is done, before the result is examined.
    held.reset();
    if (!answer) {
      // The kind is carried over by number, so the two enumerations must agree in their values.
      co_return std::unexpected(SendFailure{static_cast<SendFailure::Kind>(answer.error().kind),
                                            answer.error().may_have_been_sent});
    }
    if (answer->status != 401) break;
  }
  co_return std::move(*answer);
}

// Never reports through an error channel: each ending, a read-only account included, is a
// SendOutcome.
asio::awaitable<kp::SendOutcome> GmailProvider::send(std::string raw,
                                                     std::optional<std::string> thread_id) {
  if (!writable_) co_return kp::SendOutcome{kp::SendOutcome::Rejected{"read-only account"}};
  nlohmann::json value = nlohmann::json::object();
  if (thread_id) value["threadId"] = *thread_id;
  Call call = raw_call(ApiMethod::kMessagesSend, MessageFormat::kMinimal, HttpVerb::kPost,
                       "messages/send", raw,
                       // A thread id from outside may not be UTF-8; a send never throws.
                       value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), false);
  call.timeout_ms = client_->send_timeout_ms;
  auto result = co_await send_once(std::move(call));
  kp::SendOutcome outcome = gmail::classify_send(result);
  auto* rejected = std::get_if<kp::SendOutcome::Rejected>(&outcome.value);
  // Without a thread id in the request, a missing thread cannot be the cause. A 404 then turns
  // from "thread not found" into "refused by provider".
  if (rejected && rejected->reason == "thread not found" && !thread_id) {
    rejected->reason = "refused by provider";
  }
  log::info("orvel_google::gmail", "gmail send outcome",
            {{"endpoint", "messages.send"},
             {"outcome", gmail::label_of(outcome)},
             {"status", result ? result->status : 0},
             {"reason", rejected ? std::string_view(rejected->reason) : std::string_view()},
             {"thread", thread_id.has_value()}});
  // Applies to each rate-limited outcome, including the 30 seconds from not_sent, so the client's
  // other calls through this gate are held back too.
  if (const auto* limited = std::get_if<kp::SendOutcome::RateLimited>(&outcome.value)) {
    client_->gate->freeze(limited->retry_after_ms);
  }
  co_return outcome;
}

}  // namespace orvel::google
