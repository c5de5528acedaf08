/*
 * Covers two ways of handling repeated model calls: reusing a stored answer, and refusing a call
 * that comes too often. The cache tests pin the key computed from a request, provider and model,
 * then the JSON text an answer is stored as and what reading it back accepts. The guard tests
 * follow a reservation from reserve to finish or to being dropped, and check what each outcome
 * adds to the counts. Time is passed in as plain milliseconds, so a day passes without waiting.
 */
#include "orvel/llm/cache.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <functional>
#include <limits>

#include "orvel/llm/repeat.h"

namespace orvel::llm::test {
namespace {

using nlohmann::json;

// The high four bits are written first, so a byte 0x75 becomes "75" and the string reads in the
// same order as the key's bytes.
std::string hex(const CacheKey& key) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (auto byte : key) {
    out += kDigits[byte >> 4];
    out += kDigits[byte & 0xF];
  }
  return out;
}

// Returns a fresh request on each call, so one test change cannot leak into the next. Trusted,
// untrusted, document and output parts are all filled in, because the changes below index the
// first element or dereference the output without checking.
LlmRequest sample() {
  return LlmRequest{
      .account = AccountId(1),
      .trusted = {{.label = "L", .text = "T"}},
      .untrusted = {{.id = "m1", .text = "body"}},
      .documents = {{.id = "d", .media_type = "text/plain", .bytes = "abc"}},
      .instruction = "I",
      .output = OutputSpec{std::make_shared<const json>(json::parse(R"({"b":[true],"a":1})")), "t"},
      .system = "S",
      .context_group = -5,
      .prompt_version = 2,
      .max_output = 100,
  };
}

TEST(CacheKey, IsTheDigestOfTheTaggedFieldsAndIgnoresWhatIsNotTheRequestsContent) {
  const auto key = cache::cache_key(sample(), LlmProvider::kAnthropic, "claude-x");
  // The literal pins the digest itself. The comparisons below would still hold if the hashed
  // layout changed consistently; this line would not, and such a change means that keys computed
  // earlier no longer match.
  EXPECT_EQ(hex(key), "7569161c04ee2121f804fdb443cb9107c29a80d994d9ff4db279cbaf98084339");
  // These fields say who asks, how urgently, with what approval and from which job, not what is
  // asked. Two accounts sending the same content therefore share a key unless their context groups
  // differ, as the first change below shows.
  const std::vector<std::function<void(LlmRequest&)>> same = {
      [](LlmRequest& r) { r.account = AccountId(2); },
      [](LlmRequest& r) { r.interactive = true; },
      [](LlmRequest& r) { r.web_search_approved = true; },
      [](LlmRequest& r) { r.timeout = std::chrono::seconds(1); },
      [](LlmRequest& r) {
        r.job = kernel::CurrentJob{"thread:1", {}};
      },
  };
  for (const auto& change : same) {
    auto request = sample();
    change(request);
    EXPECT_EQ(cache::cache_key(request, LlmProvider::kAnthropic, "claude-x"), key);
  }
  // Each change alters one aspect of what is asked and must give a different key on its own. A new
  // field that affects the answer belongs in this list, one that does not in the list above.
  const std::vector<std::function<void(LlmRequest&)>> differ = {
      [](LlmRequest& r) { r.context_group = 6; },
      [](LlmRequest& r) { r.prompt_version = 3; },
      [](LlmRequest& r) { r.task = Task::kTranslate; },
      [](LlmRequest& r) { r.documents[0].bytes = "abd"; },
      [](LlmRequest& r) { r.untrusted.push_back({.id = "m2", .text = "x"}); },
      [](LlmRequest& r) { r.untrusted[0].kind = UntrustedKind::kWebResult; },
      [](LlmRequest& r) {
        // The schema is held as a pointer to const JSON, so it is replaced rather than edited. The
        // tool name stays "t", which shows that the schema's content counts by itself.
        r.output->schema = std::make_shared<const json>(json{{"a", 2}});
      },
      [](LlmRequest& r) { r.output.reset(); },
      [](LlmRequest& r) { r.max_output = 101; },
      // Moving bytes between neighbouring fields changes the key: lengths are hashed too.
      [](LlmRequest& r) { r.trusted[0] = {.label = "LT", .text = ""}; },
  };
  for (std::size_t i = 0; i < differ.size(); ++i) {
    auto request = sample();
    differ[i](request);
    EXPECT_NE(cache::cache_key(request, LlmProvider::kAnthropic, "claude-x"), key) << i;
  }
  EXPECT_NE(cache::cache_key(sample(), LlmProvider::kOrvel, "claude-x"), key);
  EXPECT_NE(cache::cache_key(sample(), LlmProvider::kAnthropic, "claude-y"), key);
  // The order of untrusted parts matters.
  auto a = sample(), b = sample();
  // Both requests hold the same two parts, m1 then m2 in one and m2 then m1 in the other, so only
  // the order can make the keys differ.
  a.untrusted.push_back({.id = "m2", .text = "x"});
  b.untrusted.insert(b.untrusted.begin(), {.id = "m2", .text = "x"});
  EXPECT_NE(cache::cache_key(a, LlmProvider::kAnthropic, "m"),
            cache::cache_key(b, LlmProvider::kAnthropic, "m"));
}

TEST(CacheText, EncodesCompactlyAndDecodesLeniently) {
  LlmResponse answer{.model = "gpt",
                     .searches = {"q"},
                     .citations = {{"https://a", "A"}},
                     .text = "hi",
                     .usage = {.input_tokens = 9, .cost_micro_usd = 5},
                     .truncated = false,
                     .provider = LlmProvider::kOpenai};
  // Searches, usage and the truncated flag are not stored. That is why the decoded answer has
  // empty searches and zero usage instead of 9 tokens and a cost of 5, and a reused answer does
  // not report the first call's cost again.
  const auto text = cache::encode(answer);
  EXPECT_EQ(
      text,
      R"({"citations":[["https://a","A"]],"model":"gpt","provider":"openai","text":"hi","tool":null})");
  const auto back = cache::decode(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->model, "gpt");
  EXPECT_EQ(back->citations, answer.citations);
  EXPECT_EQ(back->text, "hi");
  EXPECT_TRUE(back->cached);
  EXPECT_EQ(back->usage, LlmUsage{});
  EXPECT_TRUE(back->searches.empty());

  // Model and provider are required, and the provider name must match exactly, so "Anthropic" with
  // a capital is refused. So are a top level that is not an object, text after the value and
  // unfinished JSON.
  for (const char* bad :
       {R"({"model":"m","provider":"Anthropic"})", R"({"model":"m"})", R"({"provider":"openai"})",
        R"([1])", R"({"model":"m","provider":"openai"} x)", "{"}) {
    EXPECT_FALSE(cache::decode(bad)) << bad;
  }
  // Optional fields of the wrong shape are dropped without losing the answer. Only the citation
  // that is a pair of strings survives, and a numeric text counts as absent. The tool value 0 is
  // kept, because only null means that there is no tool.
  const auto lenient = cache::decode(
      R"({"model":"m","provider":"openai","citations":[["u","t"],"bare",["one"]],"text":5,"tool":0}  )");
  ASSERT_TRUE(lenient);
  EXPECT_EQ(lenient->citations, (std::vector<Citation>{{"u", "t"}}));
  EXPECT_FALSE(lenient->text);
  ASSERT_TRUE(lenient->tool);
  EXPECT_EQ(*lenient->tool, json(0));
  EXPECT_FALSE(cache::decode(R"({"model":"m","provider":"openai","tool":null})")->tool);
}

// The stored text is read with the shared JSON reader: a byte-order mark is not JSON, and a
// value nested past the reader's budget is refused (a miss) rather than handed on to code
// that walks it recursively.
TEST(CacheText, StoredTextIsReadAsStrictJsonWithinTheNestingBudget) {
  // Builds a tool value of the given number of arrays, one inside the other. The object around it
  // adds one more level, so nested(100) is 101 levels deep.
  const auto nested = [](int depth) {
    return R"({"model":"m","provider":"openai","tool":)" + std::string(depth, '[') +
           std::string(depth, ']') + "}";
  };
  struct Case {
    std::string name;
    std::string text;
    bool decodes;
  };
  // JSON allows only space, tab, carriage return and line feed around a value, which is why the
  // no-break space makes the text invalid. The two depths lie far apart on purpose of the check:
  // they bracket the budget without fixing its exact value.
  const std::vector<Case> cases = {
      {"plain", R"({"model":"m","provider":"openai"})", true},
      {"byte-order mark",
       "\xEF\xBB\xBF"
       R"({"model":"m","provider":"openai"})",
       false},
      {"JSON white space around", " \t\r\n{\"model\":\"m\",\"provider\":\"openai\"}\n", true},
      {"no-break space after", "{\"model\":\"m\",\"provider\":\"openai\"}\u00a0", false},
      {"tool nested 100 deep", nested(100), true},
      {"tool nested 5000 deep", nested(5000), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cache::decode(c.text).has_value(), c.decodes) << c.name;
  }
  // Whatever an answer's tool holds comes back as it was stored.
  const json tool = {{"big", std::numeric_limits<std::uint64_t>::max()},
                     {"low", std::numeric_limits<std::int64_t>::min()},
                     {"real", 1.5},
                     {"text", "\u00e9\U0001F600"},
                     {"deep", json::parse(std::string(100, '[') + std::string(100, ']'))}};
  LlmResponse answer{.model = "m", .provider = LlmProvider::kOpenai};
  answer.tool = std::make_shared<const json>(tool);
  const auto back = cache::decode(cache::encode(answer));
  // Both the answer and its tool pointer are checked before the comparison dereferences them.
  ASSERT_TRUE(back && back->tool);
  EXPECT_EQ(*back->tool, tool);
}

// ---- repeat guard ----

constexpr std::int64_t kHour = 3'600'000;

// Only the first byte is set, so keys are distinct for n from 0 to 255; 256 would wrap round to
// the same key as 0.
CacheKey key_of(int n) {
  CacheKey key{};
  key[0] = static_cast<std::uint8_t>(n);
  return key;
}

// The two rules are told apart by the key used. Key 9 was never answered, so its refusal can only
// come from the count of four. Key 0 was answered at time 0, so under a task with a count of its
// own it is refused for the input.
TEST(RepeatGuard, JobsAreCappedAndRefusedAnInputAnsweredWithinADay) {
  RepeatGuard guard;
  const auto job = Subject::job({"thread:9", kernel::JobKind::kClassify});
  for (int i = 0; i < 4; ++i) {
    auto held = guard.reserve(Task::kClassify, job, key_of(i), 0);
    ASSERT_TRUE(held) << i;
    held->finish(true, 1, 0);
  }
  EXPECT_EQ(guard.reserve(Task::kClassify, job, key_of(9), 0).error(), (Refusal{"subject_cap", 4}));
  // A job is its key and its kind: the same key of another kind, or another key, counts apart.
  EXPECT_TRUE(guard.reserve(
      Task::kClassify, Subject::job({"thread:9", kernel::JobKind::kDraftReply}), key_of(9), 0));
  EXPECT_TRUE(guard.reserve(Task::kClassify, Subject::job({"thread:8", kernel::JobKind::kClassify}),
                            key_of(9), 0));
  // Another task of the same job has its own count; the input answered 23 hours ago is not.
  EXPECT_EQ(guard.reserve(Task::kViewPreview, job, key_of(0), 23 * kHour).error(),
            (Refusal{"same_input", 0}));
  // The input is free again at exactly 24 hours. The reservation must stay in a variable: the next
  // refusal relies on it still running, and a dropped one would leave no trace.
  auto later = guard.reserve(Task::kViewPreview, job, key_of(0), 24 * kHour);
  ASSERT_TRUE(later);
  // While it runs, the same input is refused again.
  EXPECT_EQ(guard.reserve(Task::kWorkflow, job, key_of(0), 24 * kHour).error(),
            (Refusal{"same_input", 0}));
  // Calls outside jobs never meet the input rule.
  EXPECT_TRUE(guard.reserve(Task::kViewPreview, Subject::message(3), key_of(0), 24 * kHour));
}

// The guard is declared before the reservations, so it is destroyed after them.
TEST(RepeatGuard, RunningCallsCountAndOnlyPaidOrAnsweredCallsAreRemembered) {
  RepeatGuard guard;
  const auto job = Subject::job({"draft:1", kernel::JobKind::kDraftReply});
  std::vector<RepeatGuard::Reservation> running;
  for (int i = 0; i < 3; ++i)
    running.push_back(*guard.reserve(Task::kDraftReply, job, key_of(i), 0));
  // None of the three calls has finished, yet they fill the cap of 3, so calls started at the same
  // time cannot slip past it together.
  EXPECT_EQ(guard.reserve(Task::kDraftReply, job, key_of(7), 0).error(),
            (Refusal{"subject_cap", 3}));
  running.pop_back();  // dropped: leaves no trace
  // This is key 1, which ends with no answer and nothing paid, so it adds nothing. Key 0, at the
  // front, adds two. That leaves room for one more, and key 1 itself may be tried again.
  running.back().finish(false, 0, 0);
  running.front().finish(false, 2, 0);  // a paid first attempt and a fallback count twice
  running.clear();
  auto third = guard.reserve(Task::kDraftReply, job, key_of(1), 0);
  ASSERT_TRUE(third);
  const auto fourth = guard.reserve(Task::kDraftReply, job, key_of(8), 0);
  ASSERT_FALSE(fourth);
  // Two from the paid calls plus the one still running as "third" make the 3 reported.
  EXPECT_EQ(fourth.error(), (Refusal{"subject_cap", 2 + 1}));
}

TEST(RepeatGuard, TheWindowHoldsAtTheEndsOfTheClock) {
  // A clock at either end of the range must not wrap the window and forget what it counted.
  const auto job = Subject::job({"thread:4", kernel::JobKind::kClassify});
  // Going one window back from the first value, or one window forward from the second, leaves the
  // 64-bit range.
  for (const std::int64_t now :
       {std::numeric_limits<std::int64_t>::min() + 1, std::numeric_limits<std::int64_t>::max()}) {
    RepeatGuard guard;
    // Returns the refusal, or nothing if the call was granted. A granted reservation is dropped on
    // return, so asking does not add to the count.
    auto refusal = [&](int key) {
      auto held = guard.reserve(Task::kClassify, job, key_of(key), now);
      return held ? std::optional<Refusal>() : std::optional(held.error());
    };
    guard.reserve(Task::kClassify, job, key_of(1), now)->finish(true, 1, now);
    EXPECT_EQ(refusal(1), (Refusal{"same_input", 0})) << now;
    // Keys 2, 3 and 4 join key 1 to make four finished calls. Key 9 is then new, so its refusal
    // comes from the cap and not from the input rule.
    for (int i = 2; i < 5; ++i) {
      guard.reserve(Task::kClassify, job, key_of(i), now)->finish(true, 1, now);
    }
    EXPECT_EQ(refusal(9), (Refusal{"subject_cap", 4})) << now;
  }
}

TEST(RepeatGuard, UserSideCapsDependOnTheSubjectAndTask) {
  struct Case {
    Subject subject;
    Task task;
    std::uint64_t cap;
  };
  // A draft reply may be made 200 times for a message and 400 times for an account, while the
  // other tasks tried here stop at 40 and 80. Account 0 is counted like any other subject.
  for (const auto& c : std::vector<Case>{{Subject::message(5), Task::kDraftReply, 200},
                                         {Subject::message(5), Task::kClassify, 40},
                                         {Subject::account(0), Task::kDraftReply, 400},
                                         {Subject::account(2), Task::kTranslate, 80}}) {
    // A new guard for each case keeps the counts apart, since message 5 appears twice.
    RepeatGuard guard;
    for (std::uint64_t i = 0; i < c.cap; ++i) {
      // The same key is used every time, which works because the input rule applies to jobs only.
      // What is left to refuse the call is the count.
      guard.reserve(c.task, c.subject, key_of(1), 0)->finish(true, 1, 0);
    }
    EXPECT_EQ(guard.reserve(c.task, c.subject, key_of(1), 0).error(), (Refusal{"user_cap", c.cap}))
        << c.subject.diag();
    // A day later the calls have aged out.
    EXPECT_TRUE(guard.reserve(c.task, c.subject, key_of(1), RepeatGuard::kWindowMs));
  }
  EXPECT_EQ(Subject::message(5).diag(), "msg:5");
  EXPECT_EQ(Subject::account(0).diag(), "account:0");
  // A job's text is its key alone, so two kinds of the same job read alike here although the guard
  // counts them apart.
  EXPECT_EQ(Subject::job({"thread:2", {}}).diag(), "thread:2");
}

}  // namespace
}  // namespace orvel::llm::test
