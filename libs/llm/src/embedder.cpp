// The embeddings path: one call reserves its estimate on the day's classify budget, sends
// the texts to the OpenAI embeddings endpoint in batches of 128, settles what the answered
// batches used and writes one ledger row. No cache, repeat guard, prompt log or "llm call"
// line: vectors are not answers anyone reads.
#include "orvel/llm/embedder.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <limits>

#include "orvel/base/log.h"
#include "orvel/llm/budget.h"
#include "orvel/llm/http_error.h"
#include "orvel/llm/service.h"
#include "provider_common.h"
#include "saturating.h"

namespace orvel::llm {
namespace {

constexpr std::string_view kEmbedLogTarget = "orvel_llm::embedder";

using nlohmann::json;

using detail::sat_add;

// Rounds up without adding to bytes first, which could overflow near the maximum: 8 gives 2 and 9
// gives 3.
std::uint64_t quarter_up(std::uint64_t bytes) { return bytes / 4 + (bytes % 4 != 0 ? 1 : 0); }

// Input tokens priced on the row, at least 1 micro-USD.
std::uint64_t embed_cost(const ModelEntry& row, std::uint64_t tokens) {
  return std::max<std::uint64_t>(1, price(row, LlmUsage{.input_tokens = tokens}));
}

// The answered batches so far: vectors, reported tokens and the length of unreported texts.
struct Progress {
  std::vector<std::vector<float>> vectors;
  std::size_t answered = 0;
  std::uint64_t reported_tokens = 0;
  std::uint64_t unreported_bytes = 0;
};

}  // namespace

namespace embedder {

// Cuts a text to the longest prefix that fits kMaxChars units, where an ASCII byte costs 1 and any
// other character 3, whatever its width. So "aé" costs 4. The cut falls between characters of
// valid UTF-8, and an empty text is sent as one space.
std::string text_sent(std::string_view text) {
  if (text.empty()) return " ";
  constexpr std::size_t kUnits = kMaxChars;
  std::size_t units = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    const std::size_t width = lead < 0x80    ? 1
                              : lead >= 0xF0 ? 4
                              : lead >= 0xE0 ? 3
                              : lead >= 0xC0 ? 2
                                             : 1;
    const std::size_t cost = lead < 0x80 ? 1 : 3;
    if (units + cost > kUnits) break;
    units += cost;
    // A lead byte near the end may promise more bytes than there are, so the step is held to the
    // end of the text.
    i = std::min(text.size(), i + width);
  }
  return std::string(text.substr(0, i));
}

std::expected<std::vector<std::vector<float>>, LlmError> parse_embeddings(std::string_view body,
                                                                          std::size_t count,
                                                                          std::uint32_t dims) {
  const json doc = detail::read_peer(body);
  if (!doc.is_object() || !doc.contains("data") || !doc["data"].is_array()) {
    return std::unexpected(LlmError::invalid_output("embedding body"));
  }
  // Vectors are placed by their reported index, so the result follows the input order even if the
  // items arrive in another one.
  std::vector<std::optional<std::vector<float>>> slots(count);
  for (const auto& item : doc["data"]) {
    if (!item.is_object() || !item.contains("index") || !item["index"].is_number_unsigned()) {
      return std::unexpected(LlmError::invalid_output("embedding index"));
    }
    if (!item.contains("embedding") || !item["embedding"].is_array()) {
      return std::unexpected(LlmError::invalid_output("embedding vector"));
    }
    const auto& numbers = item["embedding"];
    std::vector<float> vector;
    vector.reserve(numbers.size());
    for (const auto& n : numbers) {
      vector.push_back(n.is_number() ? n.get<float>() : 0.0F);
    }
    // One vector of the wrong length fails the whole body, so callers never get vectors of mixed
    // size.
    if (vector.size() != dims) return std::unexpected(LlmError::invalid_output("embedding dims"));
    const auto index = item["index"].get<std::uint64_t>();
    // Must come before the write below, which does no bounds check of its own.
    if (index >= count) return std::unexpected(LlmError::invalid_output("embedding index"));
    slots[index] = std::move(vector);
  }
  std::vector<std::vector<float>> out;
  out.reserve(count);
  for (auto& slot : slots) {
    // Also catches repeats: with count 2 and indexes 0 and 0, the second vector replaces the first
    // and slot 1 stays empty.
    if (!slot) return std::unexpected(LlmError::invalid_output("embedding missing"));
    out.push_back(std::move(*slot));
  }
  return out;
}

std::optional<std::uint64_t> parse_prompt_tokens(std::string_view body) {
  const json doc = detail::read_peer(body);
  if (!doc.is_object() || !doc.contains("usage") || !doc["usage"].is_object()) return std::nullopt;
  const auto& usage = doc["usage"];
  // total_tokens is used only if prompt_tokens is absent. With none returned, embed estimates the
  // batch from its bytes.
  const char* key = usage.contains("prompt_tokens") ? "prompt_tokens" : "total_tokens";
  if (!usage.contains(key) || !usage[key].is_number_unsigned()) return std::nullopt;
  return usage[key].get<std::uint64_t>();
}

}  // namespace embedder

asio::awaitable<std::expected<std::vector<std::vector<float>>, LlmError>> LlmService::embed(
    kernel::EmbeddingSpace space, std::vector<std::string> texts) {
  const auto self = shared_from_this();  // the call keeps the service
  const ModelEntry* row = catalog_->find(space.provider, space.model);
  if (row == nullptr || row->kind != ModelKind::kEmbedding ||
      space.provider == LlmProvider::kOllama || !has_key(space.provider) ||
      (space.provider == LlmProvider::kOrvel && !orvel_key_bound())) {
    co_return std::unexpected(LlmError::not_configured());
  }
  std::uint64_t chars = 0;
  for (const auto& text : texts) {
    // Each text counts for at most kEstimateBytes, since a long one is cut before it is sent.
    chars = sat_add(chars, std::min<std::uint64_t>(text.size(), embedder::kEstimateBytes));
  }
  // Four bytes are taken as one token, and the estimate is never 0: an empty list gives 1, and 5
  // bytes give 2.
  const std::uint64_t estimated = chars < 5 ? 1 : quarter_up(chars);
  // Refused before anything is reserved, because price would give 0 for such a row and the call
  // would count as almost free.
  if (!row->prices) co_return std::unexpected(LlmError::unavailable("model unpriced"));
  const std::uint64_t amount = embed_cost(*row, estimated);

  const LlmConfig config = this->config();
  // The estimate is reserved before the first request. From here on, failures don't return early
  // but run on to the settle and ledger steps below.
  auto reserving =
      budget::reserve(store_, config.budget, today(), std::nullopt, false, amount, false);
  auto guard = co_await std::move(reserving);
  if (!guard) co_return std::unexpected(guard.error());

  Progress progress;
  // Starts out holding success, so "failure" tests true while nothing has gone wrong and false
  // once an error is stored.
  std::expected<void, LlmError> failure;
  if (space.provider != LlmProvider::kOpenai) failure = std::unexpected(LlmError::not_configured());
  // Batches go out one after another, and the first failure stops the rest. With batches of 128,
  // 300 texts are sent as 128, 128 and 44.
  for (std::size_t start = 0; failure && start < texts.size(); start += embedder::kBatch) {
    const std::size_t end = std::min(texts.size(), start + embedder::kBatch);
    json input = json::array();
    std::uint64_t batch_bytes = 0;
    for (std::size_t i = start; i < end; ++i) {
      input.push_back(embedder::text_sent(texts[i]));
      batch_bytes = sat_add(batch_bytes, texts[i].size());
    }
    const json body = {{"dimensions", space.dims},
                       {"encoding_format", "float"},
                       {"input", std::move(input)},
                       {"model", space.model}};
    auto request = openai_->request(true, "/v1/embeddings", &body, false);
    if (!request) {
      failure = std::unexpected(request.error());
      break;
    }
    auto sending = openai_->transport()->send(std::move(*request));
    auto answer = co_await std::move(sending);
    if (!answer) {
      failure = std::unexpected(to_llm_error(answer.error()));
      break;
    }
    const bool ok = answer->status == 200;
    // A failed answer is read as far as a good one: a long error page must still map by status.
    auto reading = read_capped(*answer->body, embedder::kBodyCap);
    auto read = co_await std::move(reading);
    if (!read) {
      failure = std::unexpected(to_llm_error(read.error()));
      break;
    }
    if (!ok) {
      failure = std::unexpected(http_error(answer->status, answer->retry_after_ms, *read));
      break;
    }
    // Indexes start again at 0 in each answer, so they are checked against this batch's size, and
    // appending batch by batch keeps the order of texts.
    auto vectors = embedder::parse_embeddings(*read, end - start, space.dims);
    if (!vectors) {
      failure = std::unexpected(vectors.error());
      break;
    }
    if (const auto tokens = embedder::parse_prompt_tokens(*read)) {
      progress.reported_tokens = sat_add(progress.reported_tokens, *tokens);
    } else {
      progress.unreported_bytes = sat_add(progress.unreported_bytes, batch_bytes);
    }
    // Counted only once the vectors have parsed, so a batch with an unusable body adds nothing to
    // the charge.
    ++progress.answered;
    for (auto& v : *vectors) progress.vectors.push_back(std::move(v));
  }

  std::uint64_t tokens = 0;
  std::uint64_t charge = 0;
  // Answered batches are charged even if a later one failed. The test is needed because embed_cost
  // gives at least 1, and a call with no answered batch must settle at 0. With 100 reported tokens
  // and 10 unreported bytes, tokens is 100 + 3 = 103.
  if (progress.answered > 0) {
    tokens = sat_add(progress.reported_tokens, quarter_up(progress.unreported_bytes));
    charge = embed_cost(*row, tokens);
  }
  auto settling = guard->settle(charge);
  // A failed settle or ledger write is only logged, so it doesn't cost the caller vectors that
  // have already arrived.
  if (!co_await std::move(settling)) {
    log::warn(kEmbedLogTarget, "llm budget settle failed (embeddings)", {});
  }
  CallRecord record{.task = std::nullopt,
                    .provider = row->provider,
                    .model = row->id,
                    .input_tokens = tokens,
                    .cost_micro_usd = charge,
                    .status = failure ? CallStatus::ok() : CallStatus::failed(failure.error()),
                    .lane = Lane::kClassify,
                    .created_at = clock_->now()};
  auto writing = store_->record_call(std::move(record));
  if (!co_await std::move(writing)) {
    log::warn(kEmbedLogTarget, "llm ledger write failed (embeddings)", {});
  }
  // Vectors from earlier batches are dropped on failure: the caller gets one for every text or an
  // error. An empty list of texts succeeds with no vectors.
  if (!failure) co_return std::unexpected(failure.error());
  co_return std::move(progress.vectors);
}

}  // namespace orvel::llm
