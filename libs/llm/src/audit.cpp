/*
 * Turns an LLM request and its answer into the record kept for audit. call_log drives the rest: it
 * always collects the message ids, and renders the prompt and the answer only when the prompt log
 * is on. Both renderings end in the same length cap, and the functions share no state.
 */
#include "orvel/llm/audit.h"
#include "orvel/base/ascii.h"
#include "orvel/base/unicode_space.h"
#include "orvel/base/utf8.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <limits>

#include "orvel/base/saturating.h"
#include "orvel/llm/catalog.h"

namespace orvel::llm::audit {
namespace {

// Cuts after kMaxChars characters and marks the cut, counting only up to the limit. Damaged
// bytes count as one character each (as U+FFFD), so no text of them passes the cap whole.
std::string limited(std::string text) {
  const std::size_t kept = base::utf8_prefix_length(text, kMaxChars);
  if (kept == text.size()) return text;
  text.resize(kept);
  text += kCutMark;
  return text;
}

// Accepts "msg42" and "m42" as 42. The longer prefix is tested first because "msg42" also starts
// with "m" and would leave "sg42". Zero, a sign, or text that is not a valid number gives none.
std::optional<std::int64_t> message_id(std::string_view id) {
  if (id.starts_with("msg")) {
    id.remove_prefix(3);
  } else if (id.starts_with("m")) {
    id.remove_prefix(1);
  } else {
    return std::nullopt;
  }
  // Digits only: no sign.
  if (id.empty() || !base::ascii_is_digit(id.front())) return std::nullopt;
  const auto value = base::parse_decimal_i64(id);
  if (!value || *value == 0) return std::nullopt;
  return value;
}

}  // namespace

// Only untrusted parts name messages. Each id is listed once, in order of first appearance: parts
// m7, msg7 and m3 give 7 and 3.
std::vector<std::int64_t> message_ids(const LlmRequest& request) {
  std::vector<std::int64_t> out;
  for (const auto& part : request.untrusted) {
    const auto id = message_id(part.id);
    if (id && std::find(out.begin(), out.end(), *id) == out.end()) out.push_back(*id);
  }
  return out;
}

std::string render_prompt(const LlmRequest& request) {
  constexpr std::string_view kDot = " \xC2\xB7 ";
  std::string out;
  auto add = [&out](auto&&... pieces) { (out.append(pieces), ...); };
  add("[system", kDot, "task ", catalog::task_name(request.task), kDot, "prompt v",
      std::to_string(request.prompt_version), "]\n", base::trim_unicode_space_end(request.system),
      "\n");
  for (const auto& block : request.trusted) {
    add("\n[trusted", kDot, block.label, "]\n", base::trim_unicode_space_end(block.text), "\n");
  }
  for (const auto& part : request.untrusted) {
    add("\n[untrusted ", kernel::display_name(part.kind), kDot, part.id, "]\n",
        base::trim_unicode_space_end(part.text), "\n");
  }
  // Documents are listed by id, type and size; their content stays out of the log.
  for (const auto& document : request.documents) {
    add("\n[document", kDot, document.id, kDot, document.media_type, kDot,
        std::to_string(document.bytes.size()), " bytes]\n");
  }
  for (const auto& tool : request.web_search) {
    add("\n[server tool", kDot, "web search", kDot, "max ", std::to_string(tool.max_uses), "]\n");
    for (std::size_t i = 0; i < tool.queries.size(); ++i) {
      if (i > 0) out += '\n';
      out += tool.queries[i];
    }
    out += '\n';
  }
  add("\n[instruction]\n", base::trim_unicode_space_end(request.instruction), "\n");
  if (request.output) {
    add("\n[output", kDot, "tool ", request.output->tool, kDot, "max ",
        std::to_string(request.max_output), " tokens]\n");
  } else {
    add("\n[output", kDot, "text", kDot, "max ", std::to_string(request.max_output), " tokens]\n");
  }
  return limited(std::move(out));
}

std::optional<std::string> render_response(const LlmResponse& answer) {
  std::string out;
  if (answer.text) {
    out = *answer.text;
  } else if (answer.tool) {
    // The replace handler turns invalid UTF-8 into U+FFFD, where the default one would throw and
    // lose the log entry.
    out = answer.tool->dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
  } else {
    return std::nullopt;
  }
  if (answer.truncated) out += kStoppedMark;
  return limited(std::move(out));
}

// With the log off, the record has ids but no texts and no expiry. A null answer leaves only the
// response text out.
CallLog call_log(const LlmRequest& request, const LlmResponse* answer, bool prompt_log_on,
                 std::uint32_t prompt_log_days, std::int64_t now) {
  CallLog log{.message_ids = message_ids(request), .prompt_log_on = prompt_log_on};
  if (!prompt_log_on) return log;
  log.prompt_text = render_prompt(request);
  if (answer != nullptr) log.response_text = render_response(*answer);
  // Zero days count as one, so logged text always gets an expiry after `now`. Thirty days add
  // 2,592,000,000 ms; the sum saturates instead of wrapping into the past.
  const std::int64_t days = std::max<std::uint32_t>(prompt_log_days, 1);
  const std::int64_t span = days * 86'400'000;
  log.expires_at = base::sat_add(now, span);
  return log;
}

}  // namespace orvel::llm::audit
