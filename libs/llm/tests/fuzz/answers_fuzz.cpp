// Fuzz target for what model providers and the hosted key service answer: an event stream
// folded by each provider's accumulator into an answer, embedding answers, error bodies and the
// hosted service's replies. Whatever the bytes, reading ends with an answer or a typed error,
// and embeddings come back as many as asked, each of the asked length.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "orvel/llm/anthropic.h"
#include "orvel/llm/catalog.h"
#include "orvel/llm/embedder.h"
#include "orvel/llm/hosted.h"
#include "orvel/llm/http_error.h"
#include "orvel/llm/openai.h"
#include "orvel/llm/sse.h"
#include "orvel/testing/fuzz_target.h"

namespace fuzz_llm_answers {

namespace {

using namespace orvel::llm;

using orvel::testing::fuzz::require;

const Catalog& catalog() {
  static const Catalog kCatalog = Catalog::compiled_in();
  return kCatalog;
}

LlmRequest request(bool structured) {
  LlmRequest r;
  r.instruction = "Sort it.";
  r.max_output = 500;
  if (structured) {
    r.output = OutputSpec{std::make_shared<const nlohmann::json>(nlohmann::json::parse(
                              R"({"type":"object","required":["label"],"properties":{
                                  "label":{"type":"string","enum":["keep","drop"]}}})")),
                          "verdict"};
  }
  return r;
}

// Folds the events into `acc` until it reports the end or fails, then finishes the answer.
void fold(StreamAccumulator& acc, const std::vector<SseEvent>& events, const ModelEntry& model,
          const LlmRequest& req) {
  for (const auto& event : events) {
    const auto done = acc.on_event(event, nullptr);
    if (!done || *done) break;
  }
  (void)acc.usage();
  (void)acc.finish(model, req);
}

}  // namespace

ORVEL_FUZZ_TARGET(llm_answers)(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t flags = data[0];
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  SseDecoder decoder(kMaxEventBytes);
  if (auto events = decoder.push(bytes)) {
    const bool structured = (flags & 1) != 0;
    const LlmRequest req = request(structured);
    const std::optional<std::string> tool =
        structured ? std::optional<std::string>("verdict") : std::nullopt;
    anthropic::StreamAcc claude(std::nullopt, tool, LlmProvider::kAnthropic);
    fold(claude, *events, *catalog().find(LlmProvider::kAnthropic, "claude-haiku-5-5"), req);
    openai::Acc gpt(std::nullopt);
    fold(gpt, *events, *catalog().find(LlmProvider::kOpenai, "gpt-5-mini"), req);
    openrouter::Acc router(std::nullopt);
    fold(router, *events, *catalog().find(LlmProvider::kOpenrouter, "openai/gpt-5-mini"), req);
  }
  const std::size_t count = flags % 4;
  const std::uint32_t dims = 1 + flags / 64;
  if (auto vectors = embedder::parse_embeddings(bytes, count, dims)) {
    require(vectors->size() == count);
    for (const auto& v : *vectors) require(v.size() == dims);
  }
  (void)embedder::parse_prompt_tokens(bytes);
  const std::uint16_t status = 400 + flags % 130;
  (void)http_error(status, std::nullopt, bytes);
  (void)openrouter::http_error(status, std::nullopt, bytes);
  (void)retry_delay_ms(std::nullopt, bytes);
  (void)hosted::parse_link(bytes);
  (void)hosted::key_refused(bytes);
  (void)hosted::redeem_error(status, std::nullopt, bytes);
  const auto value = nlohmann::json::parse(bytes, nullptr, false);
  if (!value.is_discarded()) (void)hosted::account_info(value);
  return 0;
}

}  // namespace fuzz_llm_answers
