// Embeddings through LlmService::embed against the fake OpenAI server and a real store:
// batching, the order of the vectors, the parsing of answers, the charge and ledger row.
#include <gtest/gtest.h>

#include <cmath>

#include "orvel/llm/embedder.h"
#include "service_fixture.h"

namespace orvel::llm::test {
namespace {

using orvel::testing::FakeAnswer;

// The space used unless a test names another. Its 512 dims bind the hand-written answers below,
// which must carry 512 numbers per vector to be accepted by the service.
const kernel::EmbeddingSpace kSpace{
    .id = 1, .model = "text-embedding-3-small", .dims = 512, .provider = LlmProvider::kOpenai};

// Sends texts through the service to the fake provider, then looks at three places for the
// outcome: the requests the fake received, the call's row in llm_call, and the reserved and spent
// amounts of the day's budget.
class Embeddings : public ServiceFixture {
 protected:
  // Runs the call to its end before returning, so requests, ledger and budget can be read straight
  // afterwards.
  std::expected<std::vector<std::vector<float>>, LlmError> embed(
      std::vector<std::string> texts, kernel::EmbeddingSpace space = kSpace) {
    return run(service_->embed(std::move(space), std::move(texts)));
  }
  // Keeps just the embedding path, in the order the fake lists its requests, so sent[0] stands for
  // the first batch.
  std::vector<orvel::testing::FakeLlmRequest> embedding_requests() const {
    std::vector<orvel::testing::FakeLlmRequest> out;
    for (auto& r : openai_fake_.requests()) {
      if (r.path == "/v1/embeddings") out.push_back(r);
    }
    return out;
  }
  // SUM over no rows is NULL in SQL; COALESCE turns that into 0 so a test can compare the result
  // as a number.
  std::int64_t ledger_cost() {
    return count("SELECT COALESCE(SUM(cost_micro_usd), 0) FROM llm_call WHERE task='embedding'");
  }
};

TEST_F(Embeddings, ThreeHundredTextsGoOutInBatchesAndComeBackInTextOrder) {
  std::vector<std::string> texts;
  // Each text is different, so a vector that lands in the wrong place can be told from the right
  // one.
  for (int i = 0; i < 300; ++i) texts.push_back("text number " + std::to_string(i));
  auto vectors = embed(texts);
  ASSERT_TRUE(vectors.has_value()) << kernel::to_text(vectors.error());
  ASSERT_EQ(vectors->size(), 300u);

  const auto sent = embedding_requests();
  // 300 texts at up to 128 a batch: 128 + 128 + 44.
  ASSERT_EQ(sent.size(), 3u);
  std::vector<std::size_t> sizes;
  for (const auto& r : sent) sizes.push_back(r.json()["input"].size());
  EXPECT_EQ(sizes, (std::vector<std::size_t>{128, 128, 44}));
  // Members in ascending order of their names, the key as bearer token.
  EXPECT_TRUE(sent[0].body.starts_with(R"({"dimensions":512,"encoding_format":"float","input":[)"))
      << sent[0].body.substr(0, 80);
  EXPECT_EQ(sent[0].header("authorization"), "Bearer key-openai");
  // The third batch starts after 2 * 128 texts, so its first member is number 256.
  EXPECT_EQ(sent[2].json()["input"][0], "text number 256");

  // The fake lists each batch's vectors in reverse; the index puts each back in place.
  auto alone = embed({texts[299]});
  ASSERT_TRUE(alone.has_value());
  // Text 299 sits at index 43 of the third batch but at index 0 when sent alone. Equal vectors
  // show that batch offset and index were added up correctly; the next check rules out that the
  // fake gives every text the same vector.
  EXPECT_EQ((*vectors)[299], (*alone)[0]);
  EXPECT_NE((*vectors)[298], (*alone)[0]);

  // One ledger row for the call, charged from the reported tokens.
  EXPECT_EQ(count("SELECT COUNT(*) FROM llm_call WHERE task='embedding' AND status='ok'"), 2);
  EXPECT_GT(ledger_cost(), 0);
  // A finished call leaves nothing reserved, and what was spent must match the ledger to the
  // micro-USD.
  EXPECT_EQ(reserved("global/classify"), 0u);
  EXPECT_EQ(spent("global/classify"), static_cast<std::uint64_t>(ledger_cost()));
}

TEST_F(Embeddings, EmptyTextIsSentAsOneSpace) {
  auto vectors = embed({"", "hello"});
  ASSERT_TRUE(vectors.has_value());
  // Position 0 is still filled, so the vectors keep lining up with the caller's texts.
  EXPECT_EQ(embedding_requests()[0].json()["input"][0], " ");
  EXPECT_EQ((*vectors)[0].size(), 512u);
}

TEST_F(Embeddings, AnswerShapesAndTheirErrors) {
  const std::string v2 = "[" + std::string("0.5,") + "0.5]";
  struct Case {
    const char* name;
    std::string body;
    std::expected<std::vector<std::vector<float>>, LlmError> want;
  };
  // Each body is parsed as the answer for two texts of two dims, so the valid indexes are 0 and 1.
  // In "later index wins" the first vector [9,9] is replaced by [1,2], and the member "x", which
  // is no number, reads as 0 without failing the answer. In the last case index 1 overrides index
  // 0, which leaves text 0 without a vector.
  const std::vector<Case> cases = {
      {"indexes out of order",
       R"({"data":[{"index":1,"embedding":[3,4]},{"index":0,"embedding":[1,2]}]})",
       std::vector<std::vector<float>>{{1, 2}, {3, 4}}},
      {"later index wins",
       R"({"data":[{"index":0,"embedding":[9,9]},{"index":1,"embedding":[3,"x"]},{"index":0,"embedding":[1,2]}]})",
       std::vector<std::vector<float>>{{1, 2}, {3, 0}}},
      {"missing index", R"({"data":[{"index":0,"embedding":[1,2]}]})",
       std::unexpected(LlmError::invalid_output("embedding missing"))},
      {"short vector", R"({"data":[{"index":0,"embedding":[1]},{"index":1,"embedding":[1,2]}]})",
       std::unexpected(LlmError::invalid_output("embedding dims"))},
      {"index out of range", R"({"data":[{"index":2,"embedding":[1,2]}]})",
       std::unexpected(LlmError::invalid_output("embedding index"))},
      {"negative index", R"({"data":[{"index":-1,"embedding":[1,2]}]})",
       std::unexpected(LlmError::invalid_output("embedding index"))},
      {"vector not an array", R"({"data":[{"index":0,"embedding":"1,2"}]})",
       std::unexpected(LlmError::invalid_output("embedding vector"))},
      {"no data", R"({"object":"list"})",
       std::unexpected(LlmError::invalid_output("embedding body"))},
      {"not json", "<html>", std::unexpected(LlmError::invalid_output("embedding body"))},
      {"a repeated key: the last index", R"({"data":[{"index":0,"embedding":[1,2],"index":1}]})",
       std::unexpected(LlmError::invalid_output("embedding missing"))},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(embedder::parse_embeddings(c.body, 2, 2), c.want) << c.name;
  }
  // prompt_tokens is preferred when both counts are there; total_tokens, 9 in the case further
  // down, is used when it is missing.
  EXPECT_EQ(embedder::parse_prompt_tokens(R"({"usage":{"prompt_tokens":7,"total_tokens":9}})"), 7u);
  EXPECT_EQ(embedder::parse_prompt_tokens(R"({"usage":{"prompt_tokens":7,"prompt_tokens":1}})"),
            1u);
  EXPECT_EQ(embedder::parse_prompt_tokens(R"({"usage":{"total_tokens":9}})"), 9u);
  // A negative count is treated as no count, not as a number of tokens.
  EXPECT_EQ(embedder::parse_prompt_tokens(R"({"usage":{"prompt_tokens":-1}})"), std::nullopt);
  EXPECT_EQ(embedder::parse_prompt_tokens("{}"), std::nullopt);
}

TEST_F(Embeddings, TextsAreCutByCharactersAndByTheirTokenWeight) {
  const std::string ascii(30'000, 'a');
  // An ASCII character weighs one, so 24,000 of them fill the limit.
  EXPECT_EQ(embedder::text_sent(ascii).size(), 24'000u);
  // "Ж" is two bytes and counts three: 8,000 of them fit.
  std::string cyrillic;
  for (int i = 0; i < 20'000; ++i) cyrillic += "\xD0\x96";
  EXPECT_EQ(embedder::text_sent(cyrillic).size(), 16'000u);
  // The cut never splits a character.
  const std::string mixed = std::string(23'999, 'a') + "\xD0\x96" + "b";
  // After 23,999 letters there is room for a weight of one, and the two-byte character weighs
  // three. The cut ends there: the "b" behind it would fit but is not pulled forward.
  EXPECT_EQ(embedder::text_sent(mixed), std::string(23'999, 'a'));
}

// With no usage in the answer the tokens come from the text length. The whole length counts here,
// while the reservation made beforehand caps each text at 96,000 bytes.
TEST_F(Embeddings, AnswerWithoutUsageChargesTheLengthOfItsTexts) {
  // 4,000,000 bytes / 4 = 1,000,000 tokens at the row's input price.
  const std::string body = R"({"data":[{"index":0,"embedding":[)" + [] {
    std::string v;
    // Writes 1 followed by 511 zeros, the 512 numbers kSpace asks for; one fewer and the answer
    // would be refused before any charge by length.
    for (int i = 0; i < 512; ++i) v += i == 0 ? "1" : ",0";
    return v;
  }() + "]}]}";
  openai_fake_.answer(FakeAnswer{.raw = body});
  auto vectors = embed({std::string(4'000'000, 'a')});
  ASSERT_TRUE(vectors.has_value()) << kernel::to_text(vectors.error());
  const ModelEntry* row = catalog_->find(LlmProvider::kOpenai, "text-embedding-3-small");
  ASSERT_NE(row, nullptr);
  ASSERT_TRUE(row->prices.has_value());
  // The price is per million tokens, so exactly one million makes the charge equal to the price
  // itself. Reading it from the catalogue keeps the test valid when prices change.
  EXPECT_EQ(ledger_cost(), static_cast<std::int64_t>(row->prices->input));
  EXPECT_EQ(count("SELECT input_tokens FROM llm_call WHERE task='embedding'"), 1'000'000);
}

// The reservation estimates each text by at most 96,000 bytes, over all texts: with 1,000
// micro-USD left for classify work, one text of 4 MB (reserved as 24,000 tokens, 480) goes
// out, nine of 30,000 bytes (67,500 tokens, 1,350) do not.
TEST_F(Embeddings, TheEstimateCountsEachTextUpTo96000Bytes) {
  // 0.002 USD is 2,000 micro-USD, and the default compose share of one half leaves 1,000 for
  // classify work.
  settings({{"ai.budget.dailyUsd", 0.002}});
  struct Case {
    const char* name;
    std::vector<std::string> texts;
    bool sent;
  };
  // The nine texts hold 270,000 bytes together. A cap on the sum instead of on each text would
  // reserve 480 for them as well and let them through.
  const Case cases[] = {
      {"one long text", {std::string(4'000'000, 'a')}, true},
      {"nine texts", std::vector<std::string>(9, std::string(30'000, 'a')), false},
  };
  for (const auto& c : cases) {
    const auto before = embedding_requests().size();
    // Clears what the case before has spent, so each one starts with the full 1,000.
    exec("DELETE FROM budget_day");
    auto vectors = embed(c.texts);
    ASSERT_EQ(vectors.has_value(), c.sent) << c.name;
    if (!c.sent) {
      EXPECT_TRUE(vectors.error().is<LlmError::BudgetExceeded>()) << c.name;
    }
    // The fake keeps its earlier requests, so the difference is what counts. Nine texts fit one
    // batch, hence one request or none.
    EXPECT_EQ(embedding_requests().size() - before, c.sent ? 1u : 0u) << c.name;
  }
}

TEST_F(Embeddings, VectorsArePassedOnAsTheProviderGaveThem) {
  // Not normalised here: the vector index keeps unit vectors itself, so a vector three times
  // as long finds the same neighbours there.
  std::vector<float> three(512, 0.0F);
  // 3 and -1.5 are exact as floats, so they pass through JSON unchanged and the vectors can be
  // compared with ==.
  three[0] = 3.0F;
  three[7] = -1.5F;
  const nlohmann::json body = {{"data", {{{"index", 0}, {"embedding", three}}}},
                               {"usage", {{"prompt_tokens", 2}}}};
  openai_fake_.answer(FakeAnswer{.raw = body.dump()});
  auto vectors = embed({"hello"});
  ASSERT_TRUE(vectors.has_value());
  EXPECT_EQ((*vectors)[0], three);
}

// The answer is the provider's text: a key given twice is still JSON, and its last value
// counts for the vector and for the reported tokens alike.
TEST_F(Embeddings, AnAnswerWithAKeyGivenTwiceReadsItsLastValue) {
  // A vector of 512 numbers whose first one tells which of the repeated keys was read.
  const auto vector = [](int first) {
    std::string v = "[" + std::to_string(first);
    for (int i = 1; i < 512; ++i) v += ",0";
    return v + "]";
  };
  struct Case {
    const char* name;
    std::string body;
    float first;
    std::int64_t tokens;
  };
  // The token counts have three sources. The first case reports 3. The second has an empty usage,
  // so the 11 bytes of "a few words" count as 11 / 4, rounded up to 3. In the third the later
  // usage object replaces the earlier one as a whole, giving 7 and neither 9 nor 3.
  const Case cases[] = {
      {"the vector",
       R"({"data":[{"index":0,"embedding":)" + vector(1) + R"(,"embedding":)" + vector(2) +
           R"(}],"usage":{"prompt_tokens":3}})",
       2.0F, 3},
      {"the index",
       R"({"data":[{"index":5,"embedding":)" + vector(1) + R"(,"index":0}],"usage":{}})", 1.0F, 3},
      {"the count",
       R"({"data":[{"embedding":)" + vector(4) +
           R"(,"index":0}],"usage":{"prompt_tokens":9,"prompt_tokens":3},"usage":{"prompt_tokens":7}})",
       4.0F, 7},
  };
  for (const auto& c : cases) {
    // The token query below expects a single row, so the row of the previous case has to go first.
    exec("DELETE FROM llm_call");
    openai_fake_.answer(FakeAnswer{.raw = c.body});
    auto vectors = embed({"a few words"});
    ASSERT_TRUE(vectors.has_value()) << c.name << ": " << kernel::to_text(vectors.error());
    ASSERT_EQ(vectors->size(), 1u) << c.name;
    EXPECT_EQ((*vectors)[0][0], c.first) << c.name;
    EXPECT_EQ(count("SELECT input_tokens FROM llm_call WHERE task='embedding'"), c.tokens)
        << c.name;
  }
}

TEST_F(Embeddings, FailureInTheSecondBatchChargesTheFirstAndRecordsTheError) {
  openai_fake_.answer(FakeAnswer{});  // the first batch is computed by the fake
  // Answers are used up in the order they are queued: this one meets the second request, which
  // carries the remaining 72 texts.
  openai_fake_.answer(FakeAnswer{.status = 500, .error_body = R"({"error":{"message":"x"}})"});
  std::vector<std::string> texts(200, "some words here");
  auto vectors = embed(texts);
  // The vectors of the first batch are not handed out on their own; the caller gets all of them or
  // an error.
  ASSERT_FALSE(vectors.has_value());
  EXPECT_TRUE(vectors.error().is<LlmError::Unavailable>());
  // Two requests for two batches: the refused one is not sent again.
  EXPECT_EQ(embedding_requests().size(), 2u);
  // 128 texts of 15 bytes reported as 4 tokens each by the fake.
  EXPECT_EQ(count("SELECT input_tokens FROM llm_call WHERE task='embedding'"), 128 * 4);
  // The one row for this call carries the 512 tokens of the first batch but not the status 'ok',
  // so paid work stays visible although the call failed.
  EXPECT_EQ(count("SELECT COUNT(*) FROM llm_call WHERE task='embedding' AND status='ok'"), 0);
  // The failure path has to release the reservation too, or the unspent rest would stay blocked
  // for later calls.
  EXPECT_EQ(reserved("global/classify"), 0u);
  EXPECT_EQ(spent("global/classify"), static_cast<std::uint64_t>(ledger_cost()));
}

TEST_F(Embeddings, LongErrorBodiesStillMapByStatus) {
  // An error page well past 64 KiB: the status, not the size, decides the error.
  const std::string page = R"({"error":{"message":")" + std::string(200'000, 'x') + R"("}})";
  struct Case {
    int status;
    // A plain function pointer is enough as none of the lambdas below captures anything. The first
    // two check the kind of error alone, the third the exact text.
    bool (*want)(const LlmError&);
  };
  const Case cases[] = {
      {429, [](const LlmError& e) { return e.is<LlmError::RateLimited>(); }},
      {401, [](const LlmError& e) { return e.is<LlmError::NotConfigured>(); }},
      {529, [](const LlmError& e) { return e == LlmError::unavailable("provider overloaded"); }},
  };
  for (const auto& c : cases) {
    openai_fake_.answer(FakeAnswer{.status = c.status, .error_body = page});
    auto vectors = embed({"hello"});
    ASSERT_FALSE(vectors.has_value()) << c.status;
    EXPECT_TRUE(c.want(vectors.error())) << c.status << ": " << kernel::to_text(vectors.error());
  }
}

// The answer is read up to 64 MiB, that size included; one byte more is a reset connection
// and the failed call is still recorded.
TEST_F(Embeddings, TheAnswerIsReadUpTo64MiB) {
  std::string answer = R"({"data":[{"index":0,"embedding":[1)";
  for (int i = 1; i < 512; ++i) answer += ",0";
  answer += "]}]}";
  for (const std::size_t size : {embedder::kBodyCap, embedder::kBodyCap + 1}) {
    std::string body = answer;
    // Spaces after the closing brace leave the JSON valid, so the two bodies differ in size and in
    // nothing else.
    body.resize(size, ' ');
    openai_fake_.answer(FakeAnswer{.raw = std::move(body)});
    auto vectors = embed({"hello"});
    if (size == embedder::kBodyCap) {
      ASSERT_TRUE(vectors.has_value()) << kernel::to_text(vectors.error());
      EXPECT_EQ(vectors->size(), 1u);
    } else {
      ASSERT_FALSE(vectors.has_value());
      // The same error as for a dropped connection, so a caller can't tell an oversized answer
      // from a broken one.
      EXPECT_EQ(vectors.error(), LlmError::unavailable("connection reset"))
          << kernel::to_text(vectors.error());
    }
  }
  EXPECT_EQ(embedder::kBodyCap, 67'108'864u);
  // Both calls have a row but only the one at the exact limit is 'ok'.
  EXPECT_EQ(count("SELECT COUNT(*) FROM llm_call WHERE task='embedding' AND status='ok'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM llm_call WHERE task='embedding'"), 2);
}

TEST_F(Embeddings, NotConfiguredCasesWriteNothing) {
  // Removes the key for the rest of the test, so the second call runs without it as well.
  ASSERT_TRUE(secrets_->remove("llm:openai").has_value());
  auto no_key = embed({"hello"});
  ASSERT_FALSE(no_key.has_value());
  EXPECT_TRUE(no_key.error().is<LlmError::NotConfigured>());
  auto chat_model = embed({"hello"}, {.model = "gpt-5-mini", .dims = 512});
  EXPECT_TRUE(chat_model.error().is<LlmError::NotConfigured>());
  EXPECT_EQ(count("SELECT COUNT(*) FROM llm_call"), 0);
  // No row here means the calls ended before anything was reserved, so there is nothing to
  // release.
  EXPECT_EQ(count("SELECT COUNT(*) FROM budget_day"), 0);
  EXPECT_TRUE(embedding_requests().empty());
}

TEST_F(Embeddings, RefusedBudgetSendsNothing) {
  // Zero is a real limit that refuses every paid call; it does not mean unlimited.
  settings({{"ai.budget.dailyUsd", 0}});
  auto vectors = embed({"hello"});
  ASSERT_FALSE(vectors.has_value());
  EXPECT_TRUE(vectors.error().is<LlmError::BudgetExceeded>());
  EXPECT_TRUE(embedding_requests().empty());
  // A call refused by the budget leaves no ledger row, unlike one that fails at the provider,
  // which is recorded with its error.
  EXPECT_EQ(count("SELECT COUNT(*) FROM llm_call"), 0);
}

}  // namespace
}  // namespace orvel::llm::test
