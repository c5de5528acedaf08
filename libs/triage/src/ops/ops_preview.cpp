// view.preview: one stream job that tries a prompt over a sample of recent Inbox mail. The
// cost estimate goes first, each match and each step's progress are sent the moment they
// are known (never batched), then "done", or "failed" with the error the run ends with.
#include <map>

#include <nlohmann/json.hpp>

#include "ops/ops_bodies.h"
#include "orvel/base/unicode_space.h"
#include "orvel/base/utf8.h"
#include "orvel/contract/codec.h"
#include "orvel/kernel/llm_client.h"
#include "orvel/kernel/stream.h"
#include "orvel/store/connection.h"
#include "orvel/store/db.h"
#include "orvel/triage/preview.h"

namespace orvel::triage::ops::bodies {

namespace {

using Json = nlohmann::json;

// Numbers the frames of one run from 1, as the kernel's sequence expects.
class Frames {
 public:
  explicit Frames(kernel::FrameSender sender) : sender_(std::move(sender)) {}
  void send(Json value) { (void)sender_.send({kernel::share_json(std::move(value)), ++seq_}); }

 private:
  kernel::FrameSender sender_;
  std::uint64_t seq_ = 0;
};

Json error_json(const ApiError& e) {
  auto out = contract::to_value(e);
  if (out) return *out;
  return {{"code", contract::error::wire_name(e.code)},
          {"message", e.message},
          {"details", nullptr},
          {"retryable", e.retryable}};
}

}  // namespace

asio::awaitable<ApiResult<ct::ViewPreviewOutput>> view_preview(Call<> call,
                                                               ct::ViewPreviewInput input,
                                                               kernel::FrameSender sender,
                                                               kernel::CancelToken cancel) {
  std::optional<std::vector<std::int64_t>> requested;
  if (input.account_ids) {
    requested.emplace();
    for (const auto& a : *input.account_ids) requested->push_back(a.value());
  }
  const auto accounts = db::narrowed(call.accounts, requested);
  ORVEL_CO_TRY(const store::Db* db, kernel::frame::detail::context_db(call.ctx));
  auto llm = call.ctx.service<kernel::LlmClient>();
  if (!llm) co_return std::unexpected(std::move(llm.error()));
  const std::uint32_t size = std::clamp<std::uint32_t>(input.sample_size.value_or(20), 1, 50);

  auto sampling = kernel::frame::read<std::vector<prompt_views::Sample>>(
      *db, [accounts, size](const store::Connection& conn) {
        return prompt_views::sample(conn, accounts, size);
      });
  auto samples = co_await std::move(sampling);
  if (!samples) co_return std::unexpected(std::move(samples.error()));
  auto senders = std::make_shared<std::map<std::int64_t, contract::types::common::AddressRef>>();
  for (const auto& s : *samples) {
    auto finding = kernel::frame::read<contract::types::common::AddressRef>(
        *db, [m = s.message](const store::Connection& conn) { return db::sender_of(conn, m); });
    auto found = co_await std::move(finding);
    if (!found) co_return std::unexpected(std::move(found.error()));
    (*senders)[s.message] = std::move(*found);
  }

  Frames frames(std::move(sender));
  const auto fail = [&frames](ApiError e) -> ApiResult<ct::ViewPreviewOutput> {
    frames.send({{"type", "failed"}, {"error", error_json(e)}});
    return std::unexpected(std::move(e));
  };
  // Only the ends are trimmed: the length is the owner's text as he wrote it.
  const std::string prompt(base::trim_unicode_space(input.prompt));
  const std::size_t chars = base::utf8_char_count(prompt);
  if (chars < 1 || chars > 1000) {
    co_return fail(
        ApiError(ErrorCode::kValidationFailed, "view prompt must be 1\u20131000 characters"));
  }
  ct::ViewPreviewOutput out;
  out.sampled = static_cast<std::uint32_t>(samples->size());
  for (const auto& s : *samples) {
    out.cost_estimate_micro_usd +=
        (*llm)->estimate(prompt_views::request(prompt, s, true)).cost_micro_usd;
  }
  frames.send({{"type", "cost"}, {"estimateMicroUsd", out.cost_estimate_micro_usd}});
  for (std::size_t i = 0; i < samples->size(); ++i) {
    if (cancel.cancelled()) co_return fail(ApiError(ErrorCode::kCancelled, "cancelled"));
    const auto& s = (*samples)[i];
    auto asking = (*llm)->run(prompt_views::request(prompt, s, true), nullptr, cancel);
    auto reply = co_await std::move(asking);
    // The model layer refuses an answer outside the tool's schema as invalid output: like an
    // answer that does not read, that is no match, not a failed run.
    std::optional<prompt_views::Match> match;
    if (reply) {
      match = prompt_views::parse(reply->tool.get());
    } else if (cancel.cancelled() || !reply.error().is<kernel::LlmError::InvalidOutput>()) {
      co_return fail(cancel.cancelled() ? ApiError(ErrorCode::kCancelled, "cancelled")
                                        : kernel::to_api_error(reply.error()));
    }
    if (match && match->yes) {
      ++out.matched;
      Json item = {{"messageId", s.message},
                   {"threadId", s.conversation},
                   {"subject", s.subject},
                   {"sender", nullptr},
                   {"confidence", match->confidence}};
      if (auto it = senders->find(s.message); it != senders->end() && !it->second.address.empty()) {
        if (auto sender_json = contract::to_value(it->second)) item["sender"] = *sender_json;
      }
      frames.send({{"type", "match"}, {"item", std::move(item)}});
    }
    frames.send({{"type", "progress"}, {"done", i + 1}, {"total", samples->size()}});
  }
  frames.send({{"type", "done"}, {"matched", out.matched}, {"sampled", out.sampled}});
  co_return out;
}

}  // namespace orvel::triage::ops::bodies
