// Co-writing without a store: the step protocol, the session's evidence and pruning rules,
// the session table's expiry and eviction, the lookup helpers, and the format text rules.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "orvel/assist/assist.h"
#include "orvel/assist/cowrite.h"
#include "orvel/assist/format.h"
#include "orvel/base/unicode_space.h"
#include "orvel/base/utf8.h"

namespace orvel::assist::cowrite {
namespace {

using nlohmann::json;

// ---- the step protocol --------------------------------------------------------------------------

std::string outcome_name(const ParsedOutput& p) {
  // The two failure alternatives are tested first, so what reaches the last line holds a Step;
  // std::get would throw std::bad_variant_access for anything else.
  if (std::holds_alternative<Invalid>(p)) return "invalid";
  if (std::holds_alternative<BodyMissing>(p)) return "body_missing";
  // The names must stand in the order of the alternatives in Step, because index() picks from this
  // array. Reordering the variant without the array would make the tables below compare wrong
  // names.
  static constexpr std::array<const char*, 7> kNames = {
      "search_mail", "read_thread", "contact_threads", "lookup_contact",
      "ask",         "propose",     "answer"};
  return kNames[std::get<Step>(p).index()];
}

TEST(CoWriteStep, ParseOutputTable) {
  struct Case {
    const char* input;  // JSON text; "" for no tool call
    const char* expected;
  };
  // The days rows fix its range: a whole number up to 4294967295, the largest 32-bit unsigned
  // value, where null counts as not given. One more is refused, not wrapped to 0. The object form
  // refuses a blank query even with a sender beside it, while the array form further down accepts
  // the same pair.
  const std::vector<Case> cases = {
      {"", "invalid"},
      {R"({"action":"search_mail","query":"invoice"})", "search_mail"},
      {R"({"action":"search_mail","query":"  ","from":"ann"})", "invalid"},
      {R"({"action":"search_mail","query":"x","days":-3})", "invalid"},
      {R"({"action":"search_mail","query":"x","days":2.5})", "invalid"},
      {R"({"action":"search_mail","query":"x","days":5000000000})", "invalid"},
      {R"({"action":"search_mail","query":"x","days":null})", "search_mail"},
      {R"({"action":"search_mail","query":7})", "invalid"},
      {R"({"action":"read_thread","thread":" t42 "})", "read_thread"},
      {R"({"action":"read_thread","thread":"42"})", "read_thread"},
      {R"({"action":"read_thread","thread":"t0"})", "invalid"},
      {R"({"action":"read_thread","thread":"x12"})", "invalid"},
      {R"({"action":"read_thread","thread":""})", "invalid"},
      {R"({"action":"read_thread","thread":"t+42"})", "read_thread"},
      {R"({"action":"read_thread","thread":"T42"})", "invalid"},
      {R"({"action":"search_mail","query":"x","days":4294967295})", "search_mail"},
      {R"({"action":"search_mail","query":"x","days":4294967296})", "invalid"},
      {R"({"action":"contact_threads","contact":"Ann"})", "contact_threads"},
      {R"({"action":"contact_threads","contact":" "})", "invalid"},
      {R"({"action":"lookup_contact","name":"Ann"})", "lookup_contact"},
      {R"({"action":"ask","question":"Which?","options":null})", "ask"},
      {R"({"action":"ask","question":"Which?","options":"a"})", "invalid"},
      {R"({"action":"ask","question":""})", "invalid"},
      {R"({"action":"answer","text":"Yes","query":"q","other":1})", "answer"},
      {R"({"action":"propose","body_markdown":"Hi"})", "propose"},
      {R"({"action":"propose","body_markdown":"   ","subject":"S"})", "body_missing"},
      {R"({"action":"propose","body":"Hello"})", "propose"},
      {R"({"action":"propose","email":"  "})", "body_missing"},
      {R"({"action":"propose","body_markdown":"Hi","to":["a@b.c",3]})", "invalid"},
      {R"({"action":"send_mail","text":"x"})", "invalid"},
      {R"({"text":"x"})", "invalid"},
      {R"(["read_thread","t7"])", "read_thread"},
      {R"(["ask","Which?",["a","b"]])", "ask"},
      {R"(["ask","Which?",["a"],"extra"])", "invalid"},
      // The array form is decoded as written: a blank field stays and no body is borrowed.
      {R"(["search_mail","  ","bob"])", "search_mail"},
      {R"(["search_mail","  ","  "])", "invalid"},
      {R"(["search_mail","  "])", "invalid"},
      {R"(["search_mail","x",null,null])", "search_mail"},
      {R"(["propose"])", "invalid"},
      {R"(["propose",null,"S"])", "invalid"},
      {R"(["propose","  ","S"])", "body_missing"},
      {R"(["ask","Which?",null])", "invalid"},
      {R"("propose")", "invalid"},
      // Blank is blank in any Unicode white space.
      {"{\"action\":\"ask\",\"question\":\"\u3000\\u0085\u2028\"}", "invalid"},
      {"{\"action\":\"propose\",\"body_markdown\":\"\u00a0\",\"body\":\"Hi\"}", "propose"},
  };
  for (const auto& c : cases) {
    std::optional<json> value;
    // An empty input leaves the optional empty, so the parser gets a null pointer, which stands
    // for no tool call. json::parse would throw on an empty string.
    if (*c.input != '\0') value = json::parse(c.input);
    EXPECT_EQ(outcome_name(parse_output(value ? &*value : nullptr)), c.expected) << c.input;
  }
}

TEST(CoWriteStep, ParsedStepsKeepWhatTheModelWrote) {
  // A blank body does not throw the step away: BodyMissing carries the other fields, so the
  // subject and recipients are still there for a request that asks for the body alone.
  auto v =
      json::parse(R"({"action":"propose","body_markdown":"  ","subject":"Plan","to":["a@b.c"]})");
  auto parsed = parse_output(&v);
  ASSERT_TRUE(std::holds_alternative<BodyMissing>(parsed));
  EXPECT_EQ(std::get<BodyMissing>(parsed).fields.subject, "Plan");
  EXPECT_EQ(std::get<BodyMissing>(parsed).fields.to, std::vector<std::string>{"a@b.c"});

  // Seven options get through although the schema sets maxItems to 4, and the question keeps its
  // outer spaces. The parser tests blankness on the text but hands it on unchanged, so code that
  // uses a step has to do its own trimming and cutting.
  auto seven =
      json::parse(R"({"action":"ask","question":" Q ","options":["1","2","3","4","5","6","7"]})");
  auto ask = std::get<step::Ask>(std::get<Step>(parse_output(&seven)));
  EXPECT_EQ(ask.question, " Q ");
  EXPECT_EQ(ask.options.size(), 7u);

  auto days = json::parse(R"({"action":"search_mail","query":"x","from":"Ann","days":30})");
  auto search = std::get<step::SearchMail>(std::get<Step>(parse_output(&days)));
  EXPECT_EQ(search.from, "Ann");
  EXPECT_EQ(search.days, 30u);
}

// One flat object serves all the actions, so body_markdown is required in the schema even for a
// search. The parser is looser: the table above accepts a search_mail without it and an answer
// with an unknown key, which agrees with additionalProperties being absent here.
TEST(CoWriteStep, SchemaListsTheSevenActions) {
  const auto& schema = step_schema();
  EXPECT_EQ(schema["required"], json::array({"action", "body_markdown"}));
  EXPECT_EQ(schema["properties"]["action"]["enum"].size(), 7u);
  EXPECT_EQ(schema["properties"].size(), 15u);
  EXPECT_FALSE(schema.contains("additionalProperties"));
  EXPECT_EQ(schema["properties"]["options"]["maxItems"], 4);
}

TEST(CoWriteStep, UsableBody) {
  struct Case {
    std::optional<std::string> in;
    std::optional<std::string> out;
  };
  // Only the language words markdown and md are removed with the fence; python stays as the first
  // line of the body. Opening and closing marks need three backticks each, so three or five in a
  // row are plain text, while six are a fence with nothing in it and give no body. A body that is
  // a JSON object is refused too.
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt},
      {"   ", std::nullopt},
      {"```markdown\nHello there\n```", "Hello there"},
      {"```md\nHi\n```", "Hi"},
      {"```\n\n```", std::nullopt},
      {"```python\nx\n```", "python\nx"},
      {"{\"body\":\"x\"}", std::nullopt},
      {"```", "```"},
      {"  Dear Ann,\n\nYes.  ", "Dear Ann,\n\nYes."},
      // Any Unicode white space is trimmed, around the fence and inside it.
      {"\u3000```md\nHi\n```\u00a0", "Hi"},
      {"```markdown\u2028Hi\u0085```", "Hi"},
      {"\u2007{\"body\":\"x\"}", std::nullopt},
      {"``````", std::nullopt},
      {"`````", "`````"},
  };
  for (const auto& c : cases) EXPECT_EQ(usable_body(c.in), c.out) << c.in.value_or("<none>");
  auto long_body = usable_body(std::string(25'000, 'a'));
  ASSERT_TRUE(long_body);
  EXPECT_EQ(long_body->size(), 20'000u);
  // The cut counts characters, not bytes.
  std::string wide;
  // The letter takes two bytes in UTF-8, so 25,000 of them are 50,000 bytes. Cutting to 20,000
  // characters leaves 40,000 bytes; a cut by bytes would leave just 10,000 characters.
  for (int i = 0; i < 25'000; ++i) wide += "\u00e9";
  auto long_wide = usable_body(wide);
  ASSERT_TRUE(long_wide);
  EXPECT_EQ(base::utf8_char_count(*long_wide), 20'000u);
  EXPECT_EQ(long_wide->size(), 40'000u);
}

TEST(CoWriteStep, LimitAndTooLong) {
  Session s;
  // The limit is 20 turns, as 5 used leave 15 below. With 23 used the result stops at 0, where a
  // plain unsigned subtraction would wrap to a huge count.
  s.turns = 23;
  EXPECT_EQ(limit(s, "turns").turns_left, 0u);
  s.turns = 5;
  s.spent_micro_usd = 77;
  const auto out = limit(s, "budget");
  EXPECT_EQ(out.turns_left, 15u);
  EXPECT_EQ(out.text, "budget");
  EXPECT_EQ(out.kind, CoWriteTurnKind::kLimit);
  EXPECT_EQ(out.spent_micro_usd, 77u);
  // Whether a retry makes sense follows the error code: a validation failure would fail again with
  // the same text, while being offline can pass.
  const auto e = too_long(ErrorCode::kValidationFailed, "text is too long");
  EXPECT_FALSE(e.retryable);
  ASSERT_TRUE(e.details);
  EXPECT_TRUE(too_long(ErrorCode::kOffline, "x").retryable);
}

// ---- sessions -----------------------------------------------------------------------------------

Session session_of(std::int64_t account, const contract::Uuid& id) {
  Session s;
  // The account decides who may see the session: the table tests further down look it up with
  // callers limited to other accounts.
  s.account.id = account;
  s.id = id;
  return s;
}

TEST(CoWriteSession, EvidenceKeepsWithinItsBudgetAndMovesRepeats) {
  Session s;
  // After the third call the total is 30,000, not 60,000: the second "a" replaces the first,
  // leaving b with 20,000 and a with 10,000. The 30,001 characters of c then make 60,001, one over
  // the budget of 60,000, so b, now the oldest, is dropped.
  s.add_evidence({"a", std::string(30'000, 'x'), kernel::UntrustedKind::kDocument});
  s.add_evidence({"b", std::string(20'000, 'y'), kernel::UntrustedKind::kDocument});
  s.add_evidence({"a", std::string(10'000, 'z'), kernel::UntrustedKind::kDocument});
  ASSERT_EQ(s.evidence.size(), 2u);
  EXPECT_EQ(s.evidence.back().key, "a");  // moved to the end
  s.add_evidence({"c", std::string(30'001, 'w'), kernel::UntrustedKind::kDocument});
  ASSERT_EQ(s.evidence.size(), 2u);  // 20,000 + 10,000 + 30,001: the oldest goes
  EXPECT_EQ(s.evidence.front().key, "a");
  // Dropping from the front stops at the newest item, so evidence that was just added is kept even
  // when it is larger than the whole budget.
  s.add_evidence({"d", std::string(70'000, 'v'), kernel::UntrustedKind::kDocument});
  ASSERT_EQ(s.evidence.size(), 1u);  // one item over the budget stays alone
  EXPECT_EQ(s.evidence.front().key, "d");
}

TEST(CoWriteSession, EvidenceCountsCharactersAndReadsSignedMessageKeys) {
  Session s;
  std::string accents;
  // Two texts of 30,000 characters fill the budget exactly, which shows that the limit itself is
  // still allowed.
  for (int i = 0; i < 30'000; ++i) accents += "\u00E9";
  s.add_evidence({"a", accents, kernel::UntrustedKind::kDocument});
  s.add_evidence({"b", accents, kernel::UntrustedKind::kDocument});
  EXPECT_EQ(s.evidence.size(), 2u);  // 60,000 characters in 120,000 bytes
  Session keys;
  // A message key is a lower-case m and a whole number with an optional sign. A bare m, trailing
  // letters, a number too large for 64 bits and a capital M are skipped without an error, and the
  // ids come out in the order the evidence was added.
  for (const char* key : {"m+12", "m-3", "m", "m1x", "m99999999999999999999", "M5", "m7"})
    keys.add_evidence({key, "mail", kernel::UntrustedKind::kEmail});
  EXPECT_EQ(keys.named().messages, (std::vector<std::int64_t>{12, -3, 7}));
}

TEST(CoWriteSession, SourcesKeepOnePerThreadNewestFirst) {
  Session s;
  s.add_source({1, 1, "a", std::nullopt, 1});
  s.add_source({2, 1, "b", std::nullopt, 2});
  // Thread 1 comes in again with a new subject. Its old entry is replaced and it moves ahead of
  // thread 2, so a thread never shows twice.
  s.add_source({1, 1, "a2", std::nullopt, 3});
  ASSERT_EQ(s.sources.size(), 2u);
  EXPECT_EQ(s.sources[0].thread_id, 1);
  EXPECT_EQ(s.sources[0].subject, "a2");
  // One counter serves all prefixes: s1 is followed by p2, not p1. The number alone therefore
  // tells two ids of a session apart.
  EXPECT_EQ(s.next_id('s'), "s1");
  EXPECT_EQ(s.next_id('p'), "p2");
}

TEST(CoWriteSession, PruneDropsWhatIsNoLongerReadable) {
  Session s;
  s.scope_accounts = {1, 2};
  s.add_evidence({"m10", "mail", kernel::UntrustedKind::kEmail});
  s.add_evidence({"m11", "mail", kernel::UntrustedKind::kEmail});
  s.add_evidence({"s1", "search", kernel::UntrustedKind::kDocument});
  s.add_evidence({"p2", "people", kernel::UntrustedKind::kDocument});
  s.add_evidence({"x3", "not available", kernel::UntrustedKind::kDocument});
  // In refs the first list holds thread ids and the second participant ids. Evidence with a
  // message key needs no entry, because its id is read from the key itself.
  s.refs["s1"] = {{5}, {}};
  s.refs["p2"] = {{}, {9}};
  s.add_source({5, 1, "t5", std::nullopt, 0});
  s.add_source({6, 1, "t6", std::nullopt, 0});
  const auto named = s.named();
  EXPECT_EQ(named.messages, (std::vector<std::int64_t>{10, 11}));
  EXPECT_EQ(named.participants, std::vector<std::int64_t>{9});

  // Message 11, thread 6 and participant 9 are left out, so m11, the source for thread 6 and p2
  // have to go, together with the refs entry of p2. The item x3 names no message and has no refs,
  // so nothing can rule it out and it stays.
  StillReadable readable;
  readable.messages = {10};
  readable.threads = {5};
  s.prune(readable, {1, 2});
  std::vector<std::string> keys;
  for (const auto& e : s.evidence) keys.push_back(e.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"m10", "s1", "x3"}));
  EXPECT_EQ(s.refs.size(), 1u);
  ASSERT_EQ(s.sources.size(), 1u);
  EXPECT_EQ(s.sources[0].thread_id, 5);

  // A narrower scope drops every item with refs, whatever its threads.
  s.prune(readable, {1});
  keys.clear();
  for (const auto& e : s.evidence) keys.push_back(e.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"m10", "x3"}));
  // The session also takes over the new scope, so a later prune compares against account 1 alone,
  // not against the pair it started with.
  EXPECT_EQ(s.scope_accounts, std::vector<std::int64_t>{1});
}

TEST(CoWriteSession, TableExpiresAtThreeHoursAndEvictsTheOldest) {
  Assist assist(nullptr, nullptr, nullptr);
  auto& table = assist.sessions();
  const auto draft = contract::ids::DraftId::generate();
  const auto caller = kernel::Caller::ui("main");
  auto first = table.mint(draft, 1000);
  ASSERT_TRUE(first);
  EXPECT_NE(*first, *table.mint(draft, 1000));  // the counter differs
  table.insert(session_of(1, *first), 1000);
  // A successful lookup counts as use and moves the last-used time to 1000 + kIdleMs - 1. Without
  // that refresh the next lookup would prove nothing about the edge.
  EXPECT_TRUE(table.get(caller, *first, 1000 + kIdleMs - 1));  // refreshed
  // From the refreshed time this is exactly kIdleMs of idleness, and that already counts as
  // expired: a session lives while its idle time is less than kIdleMs.
  EXPECT_FALSE(table.get(caller, *first, 1000 + 2 * kIdleMs - 1));
  auto gone = table.get(caller, *first, 1000 + 2 * kIdleMs - 1);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message, "co-writing session not found");

  Assist fresh(nullptr, nullptr, nullptr);
  auto& full = fresh.sessions();
  std::vector<contract::Uuid> ids;
  std::vector<kernel::CancelToken> tokens;
  // The table holds 32 sessions, so the 33rd insert pushes out the one with the oldest use, number
  // 0. The clock values 0 to 32 are far below kIdleMs, so expiry plays no part in this.
  for (int i = 0; i < 33; ++i) {
    auto id = *full.mint(draft, i);
    ids.push_back(id);
    full.insert(session_of(1, id), i);
    // The token is copied out while the session is still in the table. The copy shares its state
    // with the session's own token, which is why the checks below can see a cancellation after the
    // session itself is gone.
    tokens.push_back(full.get(caller, id, i)->cancel);
  }
  EXPECT_EQ(full.size(), 32u);
  EXPECT_TRUE(tokens[0].cancelled());
  EXPECT_FALSE(tokens[1].cancelled());
  EXPECT_FALSE(full.get(caller, ids[0], 40));

  // A caller limited to other accounts sees nothing and cancels nothing.
  const auto limited = kernel::Caller::workflow(7, {kernel::AccountId(2)});
  // The sessions belong to account 1 and this caller may use account 2 only. The lookups with the
  // other caller that follow prove that the refused cancel neither removed the session nor touched
  // it.
  EXPECT_FALSE(full.get(limited, ids[5], 40));
  EXPECT_FALSE(full.cancel(limited, ids[5]));
  EXPECT_TRUE(full.get(caller, ids[5], 40));
  EXPECT_TRUE(full.cancel(caller, ids[5]));
  EXPECT_TRUE(tokens[5].cancelled());
  // Cancelling also takes the session out of the table, so one of the 32 places is free again.
  EXPECT_EQ(full.size(), 31u);
}

// Only cancel and eviction stop a session's turn: a slot the expiry sweep removes, or one
// replaced under the same id, keeps its token. A caller limited to no account sees nothing.
TEST(CoWriteSession, SweepAndReplacementLeaveTheTokenAndAnEmptyScopeSeesNothing) {
  Assist assist(nullptr, nullptr, nullptr);
  auto& table = assist.sessions();
  const auto draft = contract::ids::DraftId::generate();
  const auto caller = kernel::Caller::ui("main");
  // This session is last used at time 0 and never again, so at kIdleMs it is exactly old enough to
  // be swept.
  const auto idle = *table.mint(draft, 0);
  table.insert(session_of(1, idle), 0);
  const auto idle_token = table.get(caller, idle, 0)->cancel;
  const auto kept = *table.mint(draft, 0);
  table.insert(session_of(1, kept), 0);
  // The lookup does two jobs: it fetches the token of the session that is about to be replaced,
  // and it refreshes the session to kIdleMs - 1, so that the sweep one millisecond later leaves it
  // for the replacement.
  const auto old_token = table.get(caller, kept, kIdleMs - 1)->cancel;
  table.insert(session_of(1, kept), kIdleMs);  // the sweep takes `idle`; `kept` is replaced
  EXPECT_EQ(table.size(), 1u);
  EXPECT_FALSE(idle_token.cancelled());
  EXPECT_FALSE(old_token.cancelled());
  // The replacement brings its own token, which must start out uncancelled as well; a new session
  // must not inherit a stopped turn.
  EXPECT_FALSE(table.get(caller, kept, kIdleMs)->cancel.cancelled());

  // An empty account list means no account at all and must not be read as no restriction. Both
  // kinds of limited caller are tried, and the last lookup shows that their refused cancels left
  // the session in place.
  for (const auto& nobody :
       {kernel::Caller::workflow(7, {}), kernel::Caller::mcp(3, {kernel::Scope::kRead}, {})}) {
    EXPECT_FALSE(table.get(nobody, kept, kIdleMs));
    EXPECT_FALSE(table.cancel(nobody, kept));
  }
  EXPECT_TRUE(table.get(caller, kept, kIdleMs));
}

// Idle time is measured between any two clock readings, however far apart: a session last
// used long before a clock jump is expired, never taken as used in the future.
TEST(CoWriteSession, IdleTimeAcrossFarApartClocksExpires) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  struct Case {
    std::int64_t inserted;
    std::int64_t looked_up;
    bool found;
  };
  // In the first three rows the idle time does not fit a signed 64-bit number. From the smallest
  // value to the largest it is 2^64 - 1, which would wrap to -1 and look like use in the future.
  // The last row is idle for kIdleMs - 1 and shows that large clock values alone do not expire a
  // session.
  const std::vector<Case> cases = {
      {-1'000, kMax, false},
      {kMin, 0, false},
      {kMin, kMax, false},
      {kMax - kIdleMs + 1, kMax, true},
  };
  const auto draft = contract::ids::DraftId::generate();
  const auto caller = kernel::Caller::ui("main");
  for (const auto& c : cases) {
    // Each case gets its own table, so the size checked at the end counts the sessions of this
    // case only.
    Assist assist(nullptr, nullptr, nullptr);
    auto& table = assist.sessions();
    const auto id = *table.mint(draft, c.inserted);
    table.insert(session_of(1, id), c.inserted);
    EXPECT_EQ(table.get(caller, id, c.looked_up).has_value(), c.found)
        << c.inserted << " then " << c.looked_up;
    // The sweep of a later insert removes the same session.
    const auto later = *table.mint(draft, c.looked_up);
    table.insert(session_of(1, later), c.looked_up);
    // A session that was found has just been refreshed to the lookup time, so it outlives the
    // sweep and stands beside the new one, which makes 2. An expired one leaves only the new
    // session.
    EXPECT_EQ(table.size(), c.found ? 2u : 1u) << c.inserted << " then " << c.looked_up;
  }
}

// ---- lookup helpers -----------------------------------------------------------------------------

TEST(CoWriteLookupText, ThreadIdsAndAddresses) {
  // The letter t and a plus sign are optional and outer white space is ignored. The same rules
  // apply to the thread field of read_thread in the step table, which accepts "42" and "t+42" as
  // well.
  EXPECT_EQ(thread_id("t42"), 42);
  EXPECT_EQ(thread_id(" 42 "), 42);
  EXPECT_EQ(thread_id("t+42"), 42);
  EXPECT_EQ(thread_id("\u00a0t42\u3000"), 42);
  EXPECT_EQ(thread_id("t9223372036854775807"), 9223372036854775807);
  // One "t" only, and nothing between it and the number.
  for (const char* bad :
       {"t", "", "T42", "t0", "t-3", "t4x", "tt42", "t 42", "t+", "t9223372036854775808"}) {
    // Only numbers from 1 to the largest signed 64-bit value pass. The last entry is one above
    // that and is refused rather than wrapped or capped.
    EXPECT_FALSE(thread_id(bad)) << bad;
  }

  // Surrounding space and angle brackets are removed and the whole address is put in lower case,
  // so differently written copies of one address compare equal.
  EXPECT_EQ(clean_address(" <Ann@Example.COM> "), "ann@example.com");
  // An address needs exactly one @, something before it, and a domain with a dot that is at
  // neither end. Spaces and commas are refused, so a name with an address or a list of two cannot
  // pass as one address.
  for (const char* bad : {"ann@example", "ann@.example.com", "ann@example.com.", "a@b@c.d",
                          "@example.com", "ann smith@example.com", "ann,b@example.com"}) {
    EXPECT_FALSE(clean_address(bad)) << bad;
  }
  // The domain part with its @ is 6 bytes, so 250 letters make 256. The pair below stands on both
  // sides of the edge: 248 + 6 = 254 is accepted and 249 + 6 = 255 is not.
  EXPECT_FALSE(clean_address(std::string(250, 'a') + "@b.com"));
  // The limit is 254 bytes, not characters; white space beyond ASCII is trimmed.
  EXPECT_EQ(clean_address("\u3000" + std::string(248, 'a') + "@b.com\u00a0"),
            std::string(248, 'a') + "@b.com");
  EXPECT_FALSE(clean_address(std::string(249, 'a') + "@b.com"));
  std::string wide;
  for (int i = 0; i < 125; ++i) wide += "\u00e9";  // 131 characters, 256 bytes
  EXPECT_FALSE(clean_address(wide + "@b.com"));
  // Lower case goes beyond ASCII: a capital letter with an accent becomes its small form.
  EXPECT_EQ(clean_address("\u00c9" + std::string(1, '@') + "b.com"), "\u00e9@b.com");
}

TEST(CoWriteLookupText, WordsAndExpressions) {
  // Words of a single character are dropped, counted in characters: the lone sharp s takes two
  // bytes and still goes. The hyphen splits its word, and digits count as word characters.
  EXPECT_EQ(words("Ünïcode, a b ß-Straße 42 x42"),
            (std::vector<std::string>{"ünïcode", "straße", "42", "x42"}));
  // At most eight words are kept, so the ninth is left out and a long query yields a bounded
  // expression.
  EXPECT_EQ(words("one two three four five six seven eight nine").size(), 8u);
  // Runs of letters and numbers in Unicode: any other character separates, a combining mark
  // and an ill-formed byte included; each run lowers on its own (a word-final sigma).
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"ΣΑΣ\u00a0ΟΔΟΣ", {"σας", "οδος"}},
      {"x\u00b2y \u216b\u216c \u00bd", {"x\u00b2y", "\u217b\u217c"}},
      {"cafe\u0301s ab\xff"
       "cd",
       {"cafe", "ab", "cd"}},
      {"\u0130stanbul\u3000Dz\u2028\u01c5x", {"i\u0307stanbul", "dz", "\u01c6x"}},
      {"a1 b2 a1 A1", {"a1", "b2"}},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(words(text), want) << text;

  // Both letters are too short to be words and there is no sender, so nothing is left to search
  // for. The result is no expression, not an empty one.
  EXPECT_FALSE(fts_expr("a b", std::nullopt, true));
  // The last argument joins the query words with AND when true and with OR when false. Each word
  // is quoted and followed by a star for a prefix match. The sender's words are joined with AND
  // even in the looser form, so a wider search does not loosen who wrote the mail.
  EXPECT_EQ(fts_expr("Invoice March", std::nullopt, true), R"(("invoice"* AND "march"*))");
  EXPECT_EQ(fts_expr("Invoice March", std::string("Ann Lee"), false),
            R"(("invoice"* OR "march"*) AND (people : "ann"* AND people : "lee"*))");
  EXPECT_EQ(fts_expr("", std::string("ann"), true), R"((people : "ann"*))");
}

TEST(CoWriteLookupText, HitLinesAndDates) {
  Hit h{"Lunch", "Ann", "See you there", 12, 1, 1741305600000, 3};
  // Hits are joined by a line break with none at the end, and equal hits are not merged; a caller
  // that wants distinct lines has to see to it beforehand.
  EXPECT_EQ(hit_lines({h, h}),
            "t12 | 2025-03-07 | from Ann | Lunch | 3 message(s) | See you there\n"
            "t12 | 2025-03-07 | from Ann | Lunch | 3 message(s) | See you there");
  // A time outside the supported span gives an empty string rather than an error or a wrong date,
  // so callers must expect a line without a date.
  EXPECT_EQ(utc_date(253'402'207'200'000 + 100'000'000'000), "");
  EXPECT_EQ(utc_date(0), "1970-01-01");
  // The calendar's span, both ends included; years before 1 carry their sign.
  EXPECT_EQ(utc_date(253'402'207'200'000), "9999-12-30");
  EXPECT_EQ(utc_date(253'402'207'200'001), "");
  EXPECT_EQ(utc_date(-377'705'023'201'000), "-9999-01-02");
  EXPECT_EQ(utc_date(-377'705'023'201'001), "");
  // One millisecond before the start of year 0 belongs to the day before. Times below zero are
  // rounded down; rounding toward zero would land on the first day of year 0.
  EXPECT_EQ(utc_date(-62'167'219'200'001), "-0001-12-31");
}

const kernel::Untrusted* block(const Prompt& p, std::string_view id) {
  // The result points into the prompt's own list, so it is valid only while that prompt lives
  // unchanged. No match gives null, which is why the tests assert on it before they read a text.
  for (const auto& b : p.untrusted) {
    if (b.id == id) return &b;
  }
  return nullptr;
}

TEST(CoWritePrompt, AssembledBlocksAndLines) {
  Session s;
  s.account.id = 3;
  s.account.context_group_id = 9;
  s.add_evidence({"s1", "search result", kernel::UntrustedKind::kDocument});
  // The flag is true for the assistant's own messages and false for the user's. The two go
  // different ways: the user's are written into the instruction, the assistant's into an untrusted
  // block of their own.
  s.conversation = {{false, "first"}, {true, "a question"}, {false, std::string(5000, 'u')}};
  s.proposals.push_back({1, std::nullopt, {}, {}, "Body one"});
  TurnContext c;
  c.kind = "reply";  // without a thread the situation is a new message all the same
  c.subject = "  ";
  c.cc = {"cc@example.com"};
  c.text = "the editor's text";
  c.never_use = {"asap", "kindly"};
  c.style = {"short sentences"};
  c.now = 1741305600000;  // 2025-03-07, a Friday
  const auto p = assemble_prompt(s, c);
  ASSERT_EQ(p.trusted.size(), 2u);
  EXPECT_EQ(p.trusted[0], (kernel::TrustedBlock{"style", "short sentences"}));
  EXPECT_EQ(p.trusted[1].text, "Never use these phrases: asap | kindly");
  ASSERT_NE(block(p, "s1"), nullptr);
  ASSERT_NE(block(p, "assistant"), nullptr);
  EXPECT_EQ(block(p, "assistant")->text,
            "Your earlier messages to the user in this session, oldest first:\na question");
  ASSERT_NE(block(p, "p1"), nullptr);
  EXPECT_EQ(block(p, "p1")->text, "Your latest proposal (subject: -):\nBody one");
  ASSERT_NE(block(p, "draft_header"), nullptr);
  // The blank subject gets no line, but one copy recipient is enough to keep the block. The empty
  // list of main recipients is still written out, as "to" with nothing after it.
  EXPECT_EQ(block(p, "draft_header")->text,
            "The draft's subject and recipients as they are now in the editor:\n"
            "Recipients now: to ; cc cc@example.com\n");
  EXPECT_NE(block(p, "draft"), nullptr);
  EXPECT_TRUE(p.instruction.starts_with("Today: 2025-03-07 (Friday).\n"));
  // The day before 1970 checks that date and weekday both round down for a negative time. A clock
  // value beyond the calendar leaves the date out but keeps the line, so the instruction still
  // starts the same way.
  for (const auto& [now, line] : std::vector<std::pair<std::int64_t, std::string>>{
           {-1, "Today: 1969-12-31 (Wednesday).\n"},
           {std::numeric_limits<std::int64_t>::max(), "Today: .\n"},
       }) {
    auto far = c;
    far.now = now;
    EXPECT_TRUE(assemble_prompt(s, far).instruction.starts_with(line)) << now;
  }
  EXPECT_THAT(p.instruction, ::testing::HasSubstr("The user is writing a new message.\n"));
  // The 5000-character message is cut to 4000, and the assistant's question between the two is
  // absent here because it went into its block.
  EXPECT_THAT(p.instruction, ::testing::HasSubstr("Our conversation so far (my messages, oldest "
                                                  "first):\n- me: first\n- me: " +
                                                  std::string(4000, 'u') + "\n"));

  // The editor's text as the instruction: no draft block, the last message kept to 12,000.
  c.instruction_in_body = true;
  // Subject and copy recipients are emptied so that nothing is left for the header block; the flag
  // alone is not shown to remove it.
  c.subject = "";
  c.cc.clear();
  const auto q = assemble_prompt(s, c);
  EXPECT_EQ(block(q, "draft"), nullptr);
  EXPECT_EQ(block(q, "draft_header"), nullptr);
  EXPECT_THAT(q.instruction, ::testing::HasSubstr("- me: " + std::string(5000, 'u') + "\n"));

  // The arguments after the context are the step number, the lookups left and whether the last
  // output was invalid. With 0 lookups left the count gives way to the demand to finish, and the
  // call with 2, 4 and false shows the normal line.
  const auto step = build_request(s, c, 3, 0, true);
  EXPECT_THAT(step.instruction,
              ::testing::HasSubstr("No more lookups in this turn: now ask, propose or answer.\n"
                                   "Your previous output was not a valid step: call cowrite_step "
                                   "with one of its actions.\n"));
  EXPECT_EQ(step.output->tool, "cowrite_step");
  EXPECT_EQ(step.prompt_version, 2u);
  EXPECT_EQ(step.max_output, 2000u);
  EXPECT_TRUE(step.interactive);
  EXPECT_EQ(step.context_group, 9);
  EXPECT_THAT(build_request(s, c, 2, 4, false).instruction,
              ::testing::HasSubstr("Lookups left in this turn: 4. Step 2.\n"));
  // This request names no output tool, so the body comes back as plain text. The last argument
  // adds the note about an empty answer for a second try.
  const auto body = body_request(s, c, std::nullopt, {}, true);
  EXPECT_FALSE(body.output);
  EXPECT_THAT(body.instruction,
              ::testing::HasSubstr("You chose to propose the email but gave no body."));
  EXPECT_THAT(body.instruction, ::testing::HasSubstr("Your previous answer was empty"));
}

// The untrusted blocks come in their fixed order, each text cut in characters to its own
// limit; a reply's situation, the recipients of the body request, and a last message of the
// user's that is not the conversation's last all follow the context.
TEST(CoWritePrompt, BlocksInOrderCutInCharacters) {
  // The letter takes two bytes, so a limit applied to bytes would keep half as many letters and
  // fail each comparison below.
  const auto zh = [](std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += "\u0436";
    return out;
  };
  Session s;
  // With a thread set, the kind reply_all takes effect; in the test above, the kind reply without
  // a thread was treated as a new message.
  s.thread = 7;
  s.add_evidence({"m5", "the thread's message", kernel::UntrustedKind::kEmail});
  // The assistant has the last word here, so code that looked only at the last entry would miss
  // the user's message. Both texts are over their limits: 13,000 for the user and 1500 for the
  // assistant, whose block keeps 1000.
  s.conversation = {{false, zh(13'000)}, {true, zh(1500)}};
  // There are two proposals, but only the later one, p3, may appear; the expected list of ids has
  // no p2.
  s.proposals.push_back({2, "Old", {}, {}, "old body"});
  s.proposals.push_back({3, "Lunch", {}, {}, zh(9000)});
  TurnContext c;
  c.kind = "reply_all";
  c.subject = "Re: lunch";
  c.to = {"a@example.com", "b@example.com"};
  c.text = zh(9000);
  c.history = {{.text = "Hi Ann, see you. Bob", .lang = std::nullopt, .id = 41, .sent_at = 1}};
  const auto p = assemble_prompt(s, c);
  std::vector<std::string> ids;
  // Ids of earlier emails are folded to the single letter h, so the test fixes their place in the
  // order but not how they are numbered.
  for (const auto& b : p.untrusted) ids.push_back(b.id.starts_with('h') ? "h" : b.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"h", "m5", "card", "assistant", "p3", "draft_header",
                                           "draft"}));
  EXPECT_EQ(block(p, "m5")->kind, kernel::UntrustedKind::kEmail);
  EXPECT_EQ(block(p, "assistant")->text,
            "Your earlier messages to the user in this session, oldest first:\n" + zh(1000));
  EXPECT_EQ(block(p, "p3")->text, "Your latest proposal (subject: Lunch):\n" + zh(8000));
  EXPECT_EQ(block(p, "draft")->text, "The draft's text as it is now in the editor:\n" + zh(8000));
  EXPECT_EQ(block(p, "draft_header")->text,
            "The draft's subject and recipients as they are now in the editor:\n"
            "Subject now: Re: lunch\nRecipients now: to a@example.com, b@example.com\n");
  EXPECT_THAT(p.instruction, ::testing::HasSubstr("replying in an existing thread"));
  EXPECT_THAT(p.instruction, ::testing::HasSubstr("Blocks with ids h\u2026 are my own earlier"));
  // The user's 13,000 characters are cut to 4000 while the editor's text is an ordinary draft. The
  // same message keeps 12,000 once that text is the instruction, because then it is the request
  // itself.
  EXPECT_THAT(p.instruction, ::testing::HasSubstr("\n- me: " + zh(4000) + "\n"));
  EXPECT_THAT(body_request(s, c, "Lunch", {"a@example.com", "b@example.com"}, false).instruction,
              ::testing::HasSubstr("You chose to propose the email (subject: Lunch) to "
                                   "a@example.com, b@example.com but gave no body."));

  // The editor's text as the instruction: the user's last message, not the conversation's
  // last entry, is kept to 12,000 characters.
  c.instruction_in_body = true;
  EXPECT_THAT(assemble_prompt(s, c).instruction,
              ::testing::HasSubstr("\n- me: " + zh(12'000) + "\n"));
}

// A subject or draft text of white space of any kind is blank; a subject is cut to 200
// characters, not bytes, in the header and in the body request alike.
TEST(CoWritePrompt, BlankAndLongSubjectsAndTexts) {
  std::string long_subject;
  for (int i = 0; i < 250; ++i) long_subject += "\u00e9";
  // substr counts bytes, so 400 bytes are taken to get 200 letters without splitting one.
  const std::string cut = long_subject.substr(0, 400);  // 200 two-byte characters
  struct Case {
    std::string subject;
    std::string text;
    std::optional<std::string> header;  // the header block's last line; none: no block
    bool draft;
    std::string body_line;
  };
  const std::vector<Case> cases = {
      {"\u3000\u00a0", "\u2028\u0085\t", std::nullopt, false,
       "You chose to propose the email but gave no body."},
      {long_subject, "x", "Subject now: " + cut + "\n", true,
       "You chose to propose the email (subject: " + cut + ") but gave no body."},
  };
  for (const auto& c : cases) {
    Session s;
    TurnContext t;
    t.subject = c.subject;
    t.text = c.text;
    const auto p = assemble_prompt(s, t);
    const auto* header = block(p, "draft_header");
    EXPECT_EQ(header != nullptr, c.header.has_value()) << c.subject;
    if (header != nullptr && c.header) {
      EXPECT_TRUE(header->text.ends_with(*c.header)) << header->text;
    }
    EXPECT_EQ(block(p, "draft") != nullptr, c.draft) << c.text;
    // The instruction may mention the header block only when the block is really sent; otherwise
    // the model would be pointed to something it cannot find.
    EXPECT_EQ(p.instruction.find("draft_header block") != std::string::npos, c.header.has_value());
    EXPECT_THAT(body_request(s, t, c.subject, {}, false).instruction,
                ::testing::HasSubstr(c.body_line));
  }
}

TEST(CoWriteEditRequest, OutputAndTimeLimitsFollowThePassageInCharacters) {
  const auto repeat = [](std::string_view unit, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += unit;
    return out;
  };
  struct Case {
    std::string passage;
    std::uint32_t tokens;
    std::int64_t seconds;
  };
  // Every row fits two sums. Tokens are the characters plus 1000, held between 2000 and 12,000;
  // seconds are 60 plus a fiftieth of the tokens, rounded down, with a top of 240. For 7999
  // characters that is 8999 tokens and 60 + 179 = 239 seconds; for 11,001 it would be 12,001
  // tokens, held to 12,000.
  const std::vector<Case> cases = {
      {repeat("a", 500), 2000, 100},          {repeat("a", 1000), 2000, 100},
      {repeat("\u0436", 1001), 2001, 100},    {repeat("\u0436", 1500), 2500, 110},
      {repeat("\u0436", 8000), 9000, 240},    {repeat("\u0436", 7999), 8999, 239},
      {repeat("\u0436", 11'001), 12000, 240},
  };
  const EditContext context;
  for (const auto& c : cases) {
    SCOPED_TRACE(base::utf8_char_count(c.passage));
    const auto r = edit_request(context, c.passage, CoWriteEditAction::kFixGrammar, std::nullopt,
                                RetryNote::kNone);
    EXPECT_EQ(r.max_output, c.tokens);
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(r.timeout).count(), c.seconds);
    ASSERT_FALSE(r.untrusted.empty());
    // The passage is the last untrusted block and is cut to 8000 characters. The token limit still
    // follows the full length: 11,001 characters give 12,000 tokens, not the 9000 that the cut
    // text would.
    EXPECT_EQ(base::utf8_char_count(r.untrusted.back().text),
              std::min<std::size_t>(base::utf8_char_count(c.passage), 8000));
  }
}

// An answer is its trimmed text (white space in Unicode), cut to 20000 characters; anything
// else is no text.
TEST(CoWriteEditRequest, AnswersReadAsTheirTrimmedText) {
  std::string long_text;
  for (int i = 0; i < 25'000; ++i) long_text += "\u0436";
  struct Case {
    const char* name;
    std::optional<nlohmann::json> output;
    std::optional<std::size_t> chars;  // of the text read; none: no text
    std::string starts;
  };
  // Unlike the step parser, this one takes no array form: only an object with a string under text
  // is read. Text that is blank after trimming counts as no answer, so the caller can tell it from
  // a real one.
  const std::vector<Case> cases = {
      {"no output", std::nullopt, std::nullopt, ""},
      {"an array", nlohmann::json::array({"text"}), std::nullopt, ""},
      {"no text key", nlohmann::json{{"body", "x"}}, std::nullopt, ""},
      {"a number", nlohmann::json{{"text", 3}}, std::nullopt, ""},
      {"blanks only", nlohmann::json{{"text", " \u3000\u00a0\u2028\t "}}, std::nullopt, ""},
      {"Unicode blanks around", nlohmann::json{{"text", "\u3000\u0085Hi\u2007\u00a0"}}, 2, "Hi"},
      {"25000 characters", nlohmann::json{{"text", long_text}}, 20'000, "\u0436"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto read = parse_edit(c.output ? &*c.output : nullptr);
    // This has to be an ASSERT: below it, a text that was read is compared with the expected
    // count, and reading an empty optional there would be undefined.
    ASSERT_EQ(read.has_value(), c.chars.has_value());
    if (read) {
      EXPECT_EQ(base::utf8_char_count(*read), *c.chars);
      EXPECT_TRUE(read->starts_with(c.starts));
    }
  }
}

TEST(CoWritePrompt, MachineWrittenLines) {
  // Texts are compared line by line, with case ignored and runs of white space taken as one space.
  // A single matching line is enough, so the greeting above it in the next check changes nothing.
  const std::vector<std::string> ai = {"Thank you for the   invitation.\nshort line"};
  EXPECT_TRUE(machine_written_text("hello\nTHANK YOU FOR THE INVITATION.", ai));
  EXPECT_FALSE(machine_written_text("short line", ai));  // under 16 characters
  EXPECT_FALSE(machine_written_text("Thank you for the invitation.", {}));

  // Characters, not bytes, Unicode case and white space, and CRLF line ends.
  struct Line {
    std::string text;
    std::string earlier;
    bool machine;
  };
  // The string is 5 + 1 + 4 + 1 + 4 = 15 characters but 28 bytes, so a byte count would wrongly
  // take it past the minimum of 16. One more letter reaches the minimum and the line counts.
  const std::string fifteen =
      "\u00f6\u00f6\u00f6\u00f6\u00f6 \u00f6\u00f6\u00f6\u00f6 \u00f6\u00f6\u00f6\u00f6";
  for (const auto& c : std::vector<Line>{
           {"a\r\n" + fifteen + "\r\n", fifteen, false},
           {fifteen + "\u00f6", fifteen + "\u00f6", true},
           {"\u00dcBER\u00a0DIE\u3000EINLADUNG SEHR\r\n", "  \u00fcber die einladung sehr", true},
           {"\u00dcBER DIE EINLADUNG SEHR", "uber die einladung sehr", false},
       }) {
    EXPECT_EQ(machine_written_text(c.text, {c.earlier}), c.machine) << c.text;
  }
}

TEST(CoWritePrompt, SignOffNameIsCut) {
  // Only the name under the closing goes; the closing word and the greeting stay. The first name
  // alone is recognised from the full name, so the text need not repeat the signature.
  EXPECT_EQ(
      without_signoff_name("Hi Ann,\n\nSee you.\n\nBest,\nBob", "Bob Smith\nACME", "Bob Smith"),
      "Hi Ann,\n\nSee you.\n\nBest,");
  EXPECT_EQ(without_signoff_name("See you.\nBest, Bob", "Bob Smith", "Bob Smith"),
            "See you.\nBest,");
  // With no signature and no name to compare, the line of two hyphens is enough: it and everything
  // after it are cut.
  EXPECT_EQ(without_signoff_name("See you.\n--\nBob Smith\nACME", "", std::nullopt), "See you.");
  EXPECT_EQ(without_signoff_name("See you.", "Bob Smith", "Bob Smith"), "See you.");
}

// ---- format text rules --------------------------------------------------------------------------

TEST(FormatRules, SplitParts) {
  EXPECT_TRUE(format::split_parts(" \n\t ", 10).empty());
  const std::string exact(10, 'a');
  // A text exactly as long as the limit stays in one part; cutting starts one character later.
  EXPECT_EQ(format::split_parts(exact, 10), (std::vector<format::Range>{{0, 10}}));
  const std::string lines = "aaaa\nbbbb\ncccc\n";
  for (const auto& r : format::split_parts(lines, 10)) {
    EXPECT_LE(r.end - r.start, 10u);
    // Parts end before a line break, which belongs to no part. The last one ends one short of the
    // text's length, because the final line break is left out as well.
    EXPECT_TRUE(r.end == lines.size() - 1 || lines[r.end] == '\n');
  }
  // With no white space or sentence end to cut at, the text is cut hard at the limit: 6000, 6000
  // and the remaining 1000.
  const std::string block(13'000, 'x');
  const auto parts = format::split_parts(block, 6000);
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[0].end - parts[0].start, 6000u);
  EXPECT_EQ(parts[2].end - parts[2].start, 1000u);
  // A sentence ends after "!" and a closing quotation mark; not after "." before a letter.
  const auto sentences = format::split_parts("Wow!\" Next one.x here", 8);
  ASSERT_GE(sentences.size(), 2u);
  EXPECT_EQ(std::string_view("Wow!\" Next one.x here")
                .substr(sentences[0].start, sentences[0].end - sentences[0].start),
            "Wow!\"");
}

TEST(FormatRules, SameWordsTable) {
  struct Case {
    const char* text;
    const char* changed;
    bool same;
  };
  // The left text is the user's and the right one its formatted copy. Markdown marks, known tags
  // and the shape of quotation marks may differ, but words, their case and inner punctuation may
  // not. A link passes when its target repeats the label and fails when it adds an address. A
  // number is a list marker up to nine digits; with ten it is a word.
  const std::vector<Case> cases = {
      {"Plan:\nfirst item", "## Plan\n\n- first item", true},
      {"Plan: first", "Plan first", false},
      {"It ends.", "It ends", false},
      {"see ann@example.com", "see [ann@example.com](ann@example.com)", true},
      {"see docs", "see [docs](https://x.example)", false},
      {"it’s «ok»", "it's \"ok\"", true},
      {"Hello", "hello", false},
      {"one two", "> **one** _two_ <br> <p>", true},
      {"one two", "# one\n\n- two", true},
      {"bold", "<b>bold</b>", true},
      {"one two", "one </ blockquote /> two", true},
      {"one <blockquotes> two", "one <blockquotes> two", true},
      {"go https://x.example now", "go <https://x.example> now", true},
      {"mail a@b.example", "mail <a@b.example>", true},
      {"<a b@c> x", "a b@c x", false},
      {"<<b>", "<", true},
      {"<<<<<<<<<<a", "<<<<<<<<<<a", true},
      {"- a\n- b", "1. a\n2. b", true},
      {"", "  ", true},
      // Only a backslash that ends its line is dropped; one before white space stays a word.
      {"ends in a \\ ", "ends in a \\", false},
      {"a \\\t\r\nb", "a \\\nb", false},
      {"a \\\xE2\x80\xA8", "a \\", false},
      {"path C:\\ \nnext", "path C:\nnext", false},
      {"a \\ \nb", "a \\ \nb", true},
      {"123456789. x", "x", true},
      {"1234567890. x", "x", false},
      {"see site https://a.example", "see [site](<https://a.example>)", true},
      {"a\u0085b\u3000c", "a b c", true},
      {"star", "\\*star\\*", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format::same_words(c.text, c.changed), c.same) << c.text << " | " << c.changed;
  }
}

TEST(FormatRules, OutlineTable) {
  struct Case {
    const char* text;
    std::optional<std::string> outline;
  };
  // No outline means the text is not clearly a list: a title above it, a paragraph after it or too
  // many plain lines. Numbering starts from the first number and counts on, so 1 and 7 become 1
  // and 2. A marker has at most three digits, so 1000 is read as text. Characters with a meaning
  // in Markdown are escaped.
  const std::vector<Case> cases = {
      {"• one\n• two", "- one\n- two"},
      {"1. first\n7. second\n   more", "1. first\n2. second\n   more"},
      {"- parent\n\t- child", "- parent\n  - child"},
      {"Title\n- a\n- b", std::nullopt},
      {"- a\nplain\nplain", std::nullopt},
      {"- a\n- b\n\nplain paragraph", std::nullopt},
      {"- a_b [c]\n- d", "- a\\_b \\[c\\]\n- d"},
      {"10. a\n11. b\n    c", "10. a\n11. b\n    c"},
      {"1000. a\n1001. b", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(format::outline_markdown(c.text), c.outline) << c.text;
}

TEST(FormatRules, Excerpt) {
  std::string words;
  for (int i = 0; i < 30; ++i) words += "abcde ";
  const auto e = format::excerpt(words, 60);
  // Ten words and nine spaces make 59 characters; an eleventh word would pass 60, so the cut falls
  // back to the word's edge. The ellipsis is not counted, as the next line shows with 60 letters
  // and the mark after them.
  EXPECT_EQ(e, std::string("abcde abcde abcde abcde abcde abcde abcde abcde abcde abcde…"));
  EXPECT_EQ(format::excerpt(std::string(100, 'q'), 60), std::string(60, 'q') + "…");
  // A long first word is cut to the limit even when more words follow it.
  EXPECT_EQ(format::excerpt(std::string(100, 'q') + " more words", 60), std::string(60, 'q') + "…");
  EXPECT_EQ(format::excerpt("   ", 60), "");
  // White space of any kind becomes one plain space before the limit applies. That gives "abc de
  // f" with 8 characters, which is cut to the 6 of "abc de".
  EXPECT_EQ(format::excerpt("abc\u3000de\u0085f", 6), "abc de…");
  EXPECT_EQ(format::excerpt("abc de", 6), "abc de");
}

TEST(FormatRules, SeamsWordsAndListEdges) {
  // Ranges are byte offsets into the text while the limit counts characters; the helper turns the
  // ranges into strings so that the cuts can be read.
  auto texts = [](std::string_view t, std::size_t l) {
    std::vector<std::string> out;
    for (auto r : format::split_parts(t, l)) out.emplace_back(t.substr(r.start, r.end - r.start));
    return out;
  };
  // The closing mark belongs to the sentence, so the first part uses all 6 characters. In the next
  // line the full stop stands before a letter and ends nothing, and with no white space in reach
  // the word is cut hard at 6.
  EXPECT_EQ(texts("Aaaa.\u00bb Bbbb", 6), (std::vector<std::string>{"Aaaa.\u00bb", "Bbbb"}));
  EXPECT_EQ(texts("Aaaa.Bbbb cc", 6), (std::vector<std::string>{"Aaaa.B", "bbb cc"}));
  EXPECT_EQ(texts("aaa\n\nbbb", 5), (std::vector<std::string>{"aaa", "bbb"}));
  EXPECT_EQ(texts("aaa\n\u3000\nbbb", 5), (std::vector<std::string>{"aaa", "bbb"}));
  EXPECT_EQ(texts("aaaa\u00a0bbbb", 5), (std::vector<std::string>{"aaaa", "bbbb"}));
  EXPECT_EQ(texts("ab cd ef gh", 5), (std::vector<std::string>{"ab cd", "ef gh"}));
  EXPECT_EQ(texts("Hi?\u2019 Yo. Ok", 5), (std::vector<std::string>{"Hi?\u2019", "Yo.", "Ok"}));
  // A sentence ends at any white space after its mark, a line separator too.
  EXPECT_EQ(texts("Aaaa.\u2028Bbbb", 6), (std::vector<std::string>{"Aaaa.", "Bbbb"}));
  EXPECT_TRUE(format::same_words("a\n```js\nb", "a\nb"));
  EXPECT_TRUE(format::same_words("a\n   ~~~\nb", "a\nb"));
  EXPECT_TRUE(format::same_words("> - # 1. item", "item"));
  EXPECT_TRUE(format::same_words("<B>word</B>", "word"));
  EXPECT_TRUE(format::same_words("word\\", "word"));
  EXPECT_FALSE(format::same_words("<a href=x>", "a href=x"));
  EXPECT_TRUE(format::same_words("see ](x)", "see"));
  EXPECT_TRUE(format::same_words("[t](x) [u](y)", "t x u y"));
  EXPECT_TRUE(format::same_words("a\u00a0b", "a b"));
  // One colon, semicolon or comma at a line's end may be lost, as happens when the line becomes a
  // heading or a list item. Two marks may not, and the rule works one way only: a mark that the
  // copy adds is a change.
  EXPECT_TRUE(format::same_words("a;\nb,", "a\nb"));
  EXPECT_FALSE(format::same_words("a::\nb", "a\nb"));
  EXPECT_FALSE(format::same_words("a\nb", "a:\nb"));
  EXPECT_TRUE(format::same_words("\u2022 a", "a"));
  EXPECT_TRUE(format::same_words("\u00b7 a", "a"));
  struct Case {
    const char* text;
    std::optional<std::string> outline;
  };
  // A bullet ends a run of numbers, so the next number is taken as written: 5 after a bullet stays
  // 5, and 9 right after 3 becomes 4. Counting may pass three digits, from 999 to 1000, although
  // such a number would not be read as a marker. A backslash that already escapes a mark is not
  // doubled, and an empty item rules the outline out.
  const std::vector<Case> cases = {
      {"- a\n3. b\n9. c", "- a\n3. b\n4. c"},
      {"3. a\n- b\n5. c", "3. a\n- b\n5. c"},
      {"- a\n    - b\n  - c", "- a\n  - b\n  - c"},
      {"  - a\n- b", "- a\n- b"},
      {"- a\u2028- b", "- a\n- b"},
      {"- a\r- b", "- a\n- b"},
      {"- a\\b\n- c", "- a\\\\b\n- c"},
      {"- a\\*b\n- c", "- a\\*b\n- c"},
      {"1) a\n2) b", "1. a\n2. b"},
      {"- \n- a\n- b", std::nullopt},
      {"- a\u00a0\n- b", "- a\n- b"},
      {"- a\n- b\n  c", "- a\n- b\n  c"},
      {"- a\n  x\n- b\n  y\n  z", std::nullopt},
      {"- a\n- b\n\n- c", "- a\n- b\n- c"},
      {"- a\n\n  more", std::nullopt},
      {"1. a\n   - b\n2. c", "1. a\n   - b\n2. c"},
      {"999. a\n- b\n999) c\n2. d", "999. a\n- b\n999. c\n1000. d"},
  };
  for (const auto& c : cases) EXPECT_EQ(format::outline_markdown(c.text), c.outline) << c.text;
  EXPECT_EQ(format::excerpt("ab cd ef", 5), "ab cd…");
  EXPECT_EQ(format::excerpt("ab\u00a0cd", 5), "ab cd");
  EXPECT_EQ(format::excerpt("\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9", 3), "\u00e9\u00e9\u00e9…");
}

// Cutting into parts and stitching the unchanged parts back keeps every word of any text.
TEST(FormatRules, SplitAndStitchKeepEveryWord) {
  // The seed is fixed and the generator's sequence is set by the C++ standard, so a failing text
  // comes up again on every run and can be studied.
  std::mt19937 rng(7);
  const std::vector<std::string> atoms = {"word", "Wörter", "end.", "ask?",    " ",
                                          " ",    "\n",     "\n\n", "- item",  "\t",
                                          "x",    "—",      "«q»",  "done!\"", "\\"};
  for (int round = 0; round < 200; ++round) {
    std::string text;
    // The count may be 0, so an empty text with no parts is also put through the cutting and
    // stitching.
    const int n = static_cast<int>(rng() % 400);
    for (int i = 0; i < n; ++i) text += atoms[rng() % atoms.size()];
    // A passage is trimmed before it is cut, as the format action does.
    text = std::string(base::trim_unicode_space(text));
    // Limits run from 1 to 40. The smallest ones force cuts inside words, where stitching must add
    // nothing, while larger ones cut at white space, which must not be lost.
    const std::size_t limit = 1 + rng() % 40;
    const auto parts = format::split_parts(text, limit);
    std::vector<std::string> texts;
    for (const auto& p : parts) {
      EXPECT_LE(base::utf8_char_count(std::string_view(text).substr(p.start, p.end - p.start)),
                limit);
      texts.emplace_back(text.substr(p.start, p.end - p.start));
    }
    // The parts leave out the white space between them, so their texts alone would run words
    // together. That is why stitch also gets the passage and the ranges. The comparison is by
    // words, not bytes.
    EXPECT_TRUE(format::same_words(text, format::stitch(text, parts, texts))) << text;
  }
}

}  // namespace
}  // namespace orvel::assist::cowrite
