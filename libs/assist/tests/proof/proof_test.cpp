// The pure pieces of proofreading: UTF-16 anchors, finding ids, failure findings, note
// cleaning, changed regions, the fingerprint and run memory, the deterministic checks over
// hand-made inputs, the sender-mailbox vote and the grammar answer's findings.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cctype>
#include <limits>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "orvel/assist/assist.h"
#include "orvel/assist/proof.h"
#include "orvel/contract/codec.h"
#include "orvel/testing/log_capture.h"

namespace orvel::assist::proof {
namespace {

using ::testing::ElementsAre;
using Sev = FindingSeverity;
using contract::types::common::AddressRef;

TextBlock block(std::string text, std::vector<std::uint32_t> path = {0}) {
  TextBlock b;
  b.text = std::move(text);
  b.path = std::move(path);
  return b;
}

AddressRef addr(std::string address, std::optional<std::string> name = std::nullopt) {
  AddressRef a;
  a.address = std::move(address);
  a.name = std::move(name);
  return a;
}

contract::docv1::DocV1 doc(const std::string& text) {
  return *stored::document(
      R"({"type":"doc","content":[{"type":"paragraph","content":[{"type":"text","text":")" + text +
      R"("}]}]})");
}

ProofInputs inputs(std::string kind = "new") {
  ProofInputs in;
  in.draft.id = contract::ids::DraftId::generate();
  in.draft.account_id = 1;
  in.draft.kind = std::move(kind);
  in.draft.subject = "Hello";
  in.account.id = 1;
  in.account.address = "me@own.example";
  in.own_addresses = {"me@own.example", "me2@own.example"};
  in.sendable_addresses = {"me@own.example", "me2@own.example"};
  in.from_address = "me@own.example";
  in.now = 1'800'000'000'000;
  return in;
}

context::ThreadMessage message(std::int64_t id, std::string from, std::vector<std::string> to,
                               std::vector<std::string> cc = {}, bool mine = false,
                               std::int64_t at = 0) {
  context::ThreadMessage m;
  m.id = id;
  m.from_address = std::move(from);
  m.to = std::move(to);
  m.cc = std::move(cc);
  m.from_me = mine;
  m.sent_at = at;
  return m;
}

std::vector<std::string> keys(const std::vector<F>& found) {
  std::vector<std::string> out;
  for (const auto& f : found) out.emplace_back(f.message_key.value_or(""));
  return out;
}
std::vector<std::string> keys(const std::vector<Candidate>& found) {
  std::vector<std::string> out;
  for (const auto& [f, doubtful] : found) {
    out.push_back(std::string(f.message_key.value_or("")) + (doubtful ? "?" : ""));
  }
  return out;
}

// ---- anchors and ids
// ------------------------------------------------------------------------------

TEST(ProofAnchors, Utf16OffsetsOverAstralAndCombiningText) {
  struct Case {
    std::string text;
    std::size_t byte;
    std::uint32_t units;
  };
  const std::vector<Case> cases = {
      {"abc", 2, 2},
      {"Grüße", 3, 3},              // ü is two bytes, one unit
      {"\xF0\x9F\x98\x80x", 4, 2},  // one emoji: four bytes, two units
      {"\xF0\x9F\x98\x80x", 5, 3},
      {"e\xCC\x81t", 3, 2},                 // e + combining acute: two units
      {"\xE4\xBD\xA0\xE5\xA5\xBD!", 6, 2},  // CJK: three bytes, one unit each
      {"a\xF0\xA0\x80\x80"
       "b",
       5, 3},  // a CJK ideograph beyond the BMP
      {"abc", 99, 3},
  };
  for (const auto& c : cases) EXPECT_EQ(utf16_offset(c.text, c.byte), c.units) << c.text;
}

TEST(ProofAnchors, AnchorsClampAndStepBackToCharacterStarts) {
  struct Case {
    std::string text;
    std::size_t start, end;
    std::uint32_t s16, e16;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"Grüße, Anna", 9, 13, 7, 11, "Anna"},
      {"Grüße, Anna", 3, 13, 2, 11, ""},  // starts inside 'ü'
      {"\xF0\x9F\x98\x80x", 4, 5, 2, 3, "x"},
      {"\xF0\x9F\x98\x80x", 2, 5, 0, 3, ""},  // starts inside the emoji
      {"ab\xC3\xBC", 1, 3, 1, 2, ""},         // ends inside the last character
      {"0123456789", 5, 100, 5, 10, "56789"},
      {"0123456789", 7, 3, 3, 3, ""},  // start after end: an empty range at the end
  };
  for (const auto& c : cases) {
    const auto f = F::at(ProofCheck::kGrammar, block(c.text), c.start, c.end, "k", Sev::kInfo);
    EXPECT_EQ(f.text_start, c.s16) << c.text;
    EXPECT_EQ(f.text_end, c.e16) << c.text;
    EXPECT_EQ(f.expected_text, c.expected) << c.text;
    ASSERT_EQ(f.actions.size(), 1U);
    EXPECT_EQ(f.actions[0].label_key, "proof.action.dismiss");
  }
}

TEST(ProofAnchors, IdsFollowPlaceAndWordingOnly) {
  const auto draft = contract::ids::DraftId::generate();
  const auto base = F::at(ProofCheck::kGrammar, block("Hello world", {1, 2}), 6, 11,
                          "proof.grammar.fix", Sev::kWarning);
  const auto id_of = [&](F f, std::uint32_t rev = 3) {
    return F::build(std::move(f), draft, rev)->id;
  };
  const auto id = id_of(base);
  EXPECT_EQ(id_of(base), id);
  auto same = base;
  same.expected_text = "other";
  same.replacement = "x";
  same.severity = Sev::kError;
  same.with(FindingActionKind::kAccept, "proof.action.accept", "x");
  EXPECT_EQ(id_of(same), id);
  std::vector<F> changed(5, base);
  changed[0].check = ProofCheck::kReasonableness;
  changed[1].text_start = 5;
  changed[2].message_key = "proof.other";
  changed[3].text = "t";
  changed[4].block_path = {1, 3};
  for (auto& f : changed) EXPECT_NE(id_of(f), id);
  EXPECT_NE(id_of(base, 4), id);
  EXPECT_NE(F::build(base, contract::ids::DraftId::generate(), 3)->id, id);
}

TEST(ProofAnchors, FailureFindingsByErrorKind) {
  using E = kernel::LlmError;
  struct Case {
    E error;
    std::string key;
    bool retry;
  };
  const std::vector<Case> cases = {
      {E{E::NotConfigured{}}, "proof.llm.unavailable", false},
      {E{E::BudgetExceeded{}}, "proof.llm.budget", true},
      {E{E::InvalidOutput{"output truncated"}}, "proof.llm.tooLong", true},
      {E{E::InvalidOutput{"Output truncated"}}, "proof.llm.failed", true},
      {E{E::Offline{}}, "proof.llm.offline", true},
      {E{E::Refused{}}, "proof.llm.failed", true},
      {E{E::Unavailable{"x"}}, "proof.llm.failed", true},
      {E{E::InvalidOutput{"output truncated."}}, "proof.llm.failed", true},
      {E{E::RateLimited{}}, "proof.llm.failed", true},
      {E{E::Cancelled{}}, "proof.llm.failed", true},
      {E{E::CreditsExhausted{}}, "proof.llm.failed", true},
  };
  for (const auto& c : cases) {
    // A failure other than "not configured" is logged with the check and the chosen key.
    ::orvel::testing::LogCapture logs;
    const auto f = llm_failed(ProofCheck::kReasonableness, c.error);
    const auto logged = logs.find("proof: ai check failed");
    ASSERT_EQ(logged.has_value(), c.retry) << c.key;
    if (logged) {
      EXPECT_EQ(logged->level, log::Level::kInfo);
      EXPECT_EQ(logged->message, "proof: ai check failed");
      EXPECT_EQ(logged->field("check"), "reasonableness");
      EXPECT_EQ(logged->field("key"), c.key);
    }
    EXPECT_EQ(f.severity, Sev::kInfo);
    EXPECT_FALSE(f.blocking);
    EXPECT_TRUE(f.block_path.empty());
    EXPECT_EQ(f.message_key.value_or(""), c.key);
    EXPECT_EQ(f.check, ProofCheck::kReasonableness);
    EXPECT_EQ(f.actions.size(), c.retry ? 2U : 1U) << c.key;
    EXPECT_EQ(f.actions.back().kind, FindingActionKind::kDismiss);
    if (c.retry) {
      EXPECT_EQ(f.actions.front().kind, FindingActionKind::kRetry);
    }
  }
}

TEST(ProofAnchors, NotesLoseControlsAndDirectionMarks) {
  EXPECT_EQ(sanitize_note("\u202E"
                          "evil\u202C note\r\n",
                          100),
            "evil note");
  EXPECT_EQ(sanitize_note("  a\tb  ", 100), "ab");
  EXPECT_EQ(sanitize_note("a\u200Fb\nc", 100), "ab\nc");
  EXPECT_EQ(sanitize_note(std::string(300, 'x'), 280), std::string(280, 'x'));
  EXPECT_EQ(sanitize_note("\xF0\x9F\x98\x80\xF0\x9F\x98\x80", 1), "\xF0\x9F\x98\x80");
  EXPECT_EQ(sanitize_note("\xC2\x85"
                          "a\u3000\u2028",
                          10),
            "a");
  EXPECT_EQ(sanitize_note("e\u0301x", 2), "e\u0301");
  EXPECT_EQ(sanitize_note("\u2066a\u2069\x7F\xC2\x9F"
                          "b\f",
                          10),
            "ab");
}

// The edges of a note: white space beyond ASCII trimmed only at the ends, line feeds among
// it; the maximum counted in characters, whatever their length in bytes.
TEST(ProofAnchors, NotesTrimUnicodeSpaceAndCountCharacters) {
  struct Case {
    std::string note;
    std::size_t max;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"\u00A0\u2007a\u00A0b\u2007\u00A0", 10, "a\u00A0b"},
      {"\n\u3000a\nb\n\u2028", 10, "a\nb"},
      {"\u00D6\u00DF\u0130\u03A3", 2, "\u00D6\u00DF"},
      {"\u00D6\u00DF\u0130\u03A3", 4, "\u00D6\u00DF\u0130\u03A3"},
      {"abc", 0, ""},
      {"\u200Ba\uFEFF", 10, "\u200Ba\uFEFF"},  // no White_Space: kept
      {"", 5, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitize_note(c.note, c.max), c.expected) << c.note;
}

// ---- changed regions
// ------------------------------------------------------------------------------

TEST(ProofRegions, RegionsCoverWholeWordsAndAnchorInsertions) {
  struct Case {
    std::string old_text, new_text;
    std::vector<std::pair<std::string, std::string>> regions;  // old part, new part
  };
  const std::vector<Case> cases = {
      {"I has a dog", "I have a dog", {{"has", "have"}}},
      {"Hello  world", "Hello world", {{"Hello  ", "Hello "}}},
      {"Thanks", "Thanks!", {{"Thanks", "Thanks!"}}},
      {"hello", "Oh, hello", {{"hello", "Oh, hello"}}},
      {"I recieve it", "I receive it", {{"recieve", "receive"}}},
      {"its fine", "it's fine", {{"its", "it's"}}},
      {"its fine", "it\u2019s fine", {{"its", "it\u2019s"}}},
      {"the dogs' toys", "the dog's toys", {{"dogs'", "dog's"}}},
      {"Their going home.", "They're going home.", {{"Their", "They're"}}},
      {"I has a dgo", "I have a dog", {{"has", "have"}, {"dgo", "dog"}}},
      {"Thanks ", "Thanks", {{"Thanks ", "Thanks"}}},
      {"Привет мир", "Привет, мир", {{"Привет", "Привет,"}}},
      {"\xF0\x9F\x98\x80 teh", "\xF0\x9F\x98\x80 the", {{"teh", "the"}}},
      {"same", "same", {}},
      // An insertion after white space is anchored to the word after it.
      {"a b", "a , b", {{"b", ", b"}}},
      {"a b", "a b c", {{"b", "b c"}}},
      {"a\u3000\u3000b", "a\u3000b", {{"a\u3000\u3000", "a\u3000"}}},
      // Every Unicode white space makes a run; a digit of any script continues a word.
      {"a\u0085\u00a0b", "a\u2028b", {{"a\u0085\u00a0", "a\u2028"}}},
      {"x\t\fy", "x y", {{"x\t\f", "x "}}},
      {"\u03a3\u0663 z", "\u03a3\u0664 z", {{"\u03a3\u0663", "\u03a3\u0664"}}},
      {"dogs\u2019 toys", "dog\u2019s toys", {{"dogs\u2019", "dog\u2019s"}}},
      // Alphabetic and Numeric are wider than letters and digits: a vowel sign and a
      // fraction continue the word they stand in.
      {"\u0915\u093f\u0924 x",
       "\u0915\u0940\u0924 x",
       {{"\u0915\u093f\u0924", "\u0915\u0940\u0924"}}},
      {"a\u00bd cup", "b\u00bd cup", {{"a\u00bd", "b\u00bd"}}},
      // An insertion after trailing white space has no word to anchor to.
      {"a ", "a b", {{"", "b"}}},
  };
  for (const auto& c : cases) {
    std::vector<std::pair<std::string, std::string>> got;
    for (const auto& r : changed_regions(c.old_text, c.new_text)) {
      got.emplace_back(c.old_text.substr(r.a0, r.a1 - r.a0), c.new_text.substr(r.b0, r.b1 - r.b0));
    }
    EXPECT_EQ(got, c.regions) << c.old_text << " -> " << c.new_text;
  }
  EXPECT_FALSE(changed_region("same", "same"));
}

// The character comparison: common ends, widened to whole words, in bytes of the texts.
TEST(ProofRegions, OneRegionFromTheCommonEnds) {
  struct Case {
    std::string old_text, new_text, old_part, new_part;
  };
  const std::vector<Case> cases = {
      {"I has a dog", "I have a dog", "has", "have"},
      {"Thanks", "Thanks!", "Thanks", "Thanks!"},
      {"aa", "aaa", "aa", "aaa"},  // the suffix never reaches into the prefix
      {"Hello  world", "Hello world", " world", "world"},
      {"\u00e7a va", "ca va", "\u00e7a", "ca"},
      {"x \u00fcber", "x uber", "\u00fcber", "uber"},
      {"a\u2014b", "a-b", "a\u2014b", "a-b"},
      {"x\u00bd\u093f y", "z\u00bd\u093f y", "x\u00bd\u093f", "z\u00bd\u093f"},
  };
  for (const auto& c : cases) {
    const auto r = changed_region(c.old_text, c.new_text);
    ASSERT_TRUE(r.has_value()) << c.old_text;
    EXPECT_EQ(c.old_text.substr(r->a0, r->a1 - r->a0), c.old_part) << c.old_text;
    EXPECT_EQ(c.new_text.substr(r->b0, r->b1 - r->b0), c.new_part) << c.old_text;
  }
}

TEST(ProofRegions, LongLinesFallBackToOneWidenedRegion) {
  // 501 tokens a side (words and spaces) make more than 250,000 cells.
  std::string old_text;
  for (int i = 0; i < 250; ++i) old_text += "word ";
  old_text += "x";
  std::string new_text = old_text;
  new_text.replace(10, 4, "wird");  // the third word
  new_text.replace(new_text.size() - 11, 4, "wurd");
  const auto regions = changed_regions(old_text, new_text);
  ASSERT_EQ(regions.size(), 1U);
  const auto& r = regions[0];
  EXPECT_EQ(old_text.substr(r.a0, r.a1 - r.a0), old_text.substr(10, old_text.size() - 7 - 10));
  EXPECT_EQ(r.a0, 10U);
  EXPECT_EQ(new_text.substr(r.b0, r.b1 - r.b0), new_text.substr(10, new_text.size() - 7 - 10));
  // Just under the limit the token diff still finds both words.
  std::string small_old;
  for (int i = 0; i < 200; ++i) small_old += "word ";
  std::string small_new = small_old;
  small_new.replace(10, 4, "wird");
  small_new.replace(small_new.size() - 10, 4, "wurd");
  EXPECT_EQ(changed_regions(small_old, small_new).size(), 2U);
  // 500 tokens a side are exactly 250,000 cells, still diffed; one token more on the new
  // side passes the limit.
  std::string edge_old;
  for (int i = 0; i < 250; ++i) edge_old += "word ";
  std::string edge_new = edge_old;
  edge_new.replace(10, 4, "wird");
  edge_new.replace(edge_new.size() - 10, 4, "wurd");
  EXPECT_EQ(changed_regions(edge_old, edge_new).size(), 2U);
  EXPECT_EQ(changed_regions(edge_old, edge_new + "x").size(), 1U);
}

// ---- fingerprint and memory
// -------------------------------------------------------------------------

TEST(ProofMemory, FingerprintFollowsAccountIdentityRecipientsAndBody) {
  auto base = inputs().draft;
  base.to = {addr("a@x.example"), addr("b@x.example")};
  base.doc = doc("Hello");
  const auto print = fingerprint(base);
  auto moved = base;
  moved.to = {addr("b@x.example")};
  moved.cc = {addr("a@x.example", "Ann")};
  moved.subject = "Other subject";
  moved.attachment_count = 2;
  moved.conversation_id = 9;
  EXPECT_EQ(fingerprint(moved), print);
  std::vector<context::DraftRow> changed(4, base);
  changed[0].account_id = 2;
  changed[1].identity_id = 5;
  changed[2].bcc = {addr("c@x.example")};
  changed[3].doc = doc("Hellp");
  for (const auto& d : changed) EXPECT_NE(fingerprint(d), print);
}

// The recipients enter as one piece joined with ","; an empty address still takes its place,
// so lists that differ only by empty entries do not share a fingerprint.
TEST(ProofMemory, FingerprintJoinsEveryRecipientAddress) {
  struct Case {
    std::vector<std::string> a, b;
  };
  const std::vector<Case> cases = {
      {{"", "a@x.example"}, {"a@x.example"}},
      {{"", ""}, {}},
      {{"", "", "a@x.example"}, {"", "a@x.example"}},
  };
  for (const auto& c : cases) {
    auto one = inputs().draft;
    auto two = one;
    for (const auto& a : c.a) one.to.push_back(addr(a));
    for (const auto& b : c.b) two.cc.push_back(addr(b));
    EXPECT_NE(fingerprint(one), fingerprint(two)) << c.a.size() << " vs " << c.b.size();
  }
}

TEST(ProofMemory, RecordKeepsChecksUntilTheContentChanges) {
  Proofed proofed;
  Fingerprint a{};
  Fingerprint b{};
  b[0] = 1;
  proofed.record("d", 1, a, {"grammar", "availability"});
  proofed.record("d", 1, a, {"grammar"});
  EXPECT_TRUE(proofed.checked("d", a, "availability"));
  EXPECT_FALSE(proofed.checked("d", b, "availability"));
  proofed.record("d", 1, b, {"sender_mailbox"});
  EXPECT_FALSE(proofed.checked("d", b, "availability"));
  EXPECT_TRUE(proofed.checked("d", b, "sender_mailbox"));
  for (int i = 1; i < 512; ++i) proofed.record("x" + std::to_string(i), 1, a, {"grammar"});
  EXPECT_EQ(proofed.size(), 512U);
  EXPECT_TRUE(proofed.checked("d", b, "sender_mailbox"));
  // The 513th draft still finds 512 entries; the record after it finds 513 and starts the
  // table afresh, also when its draft is one of them.
  proofed.record("new", 1, a, {"grammar"});
  EXPECT_EQ(proofed.size(), 513U);
  EXPECT_TRUE(proofed.checked("d", b, "sender_mailbox"));
  proofed.record("x1", 1, a, {"grammar"});
  EXPECT_EQ(proofed.size(), 1U);
  EXPECT_FALSE(proofed.checked("d", b, "sender_mailbox"));
  EXPECT_TRUE(proofed.checked("x1", a, "grammar"));
}

TEST(ProofMemory, ChecksFromTheSetting) {
  using nlohmann::json;
  const auto all = std::vector<ProofCheck>(kAllChecks.begin(), kAllChecks.end());
  EXPECT_EQ(checks_from_setting(json()), all);
  EXPECT_EQ(checks_from_setting(json::array({"grammar"})), all);
  EXPECT_EQ(checks_from_setting(json{{"grammar", "no"}}), all);
  EXPECT_EQ(checks_from_setting(json{{"grammar", 0}}), all);
  auto without = checks_from_setting(json{{"grammar", false}, {"availability", false}});
  EXPECT_EQ(without.size(), 8U);
  EXPECT_EQ(without.front(), ProofCheck::kReasonableness);
}

TEST(ProofMemory, ReviewModes) {
  auto in = inputs("reply");
  in.draft.reply_to_message_id = 99;
  in.thread = {message(1, "me@own.example", {"a@x.example"}, {}, true)};
  EXPECT_EQ(in.review_mode(), ReviewMode::kReplyWithheld);
  in.thread.push_back(message(2, "a@x.example", {"me@own.example"}));
  EXPECT_EQ(in.review_mode(), ReviewMode::kReply);
  in.thread.back().excluded = true;
  EXPECT_EQ(in.review_mode(), ReviewMode::kReplyWithheld);
  in.draft.kind = "forward";
  EXPECT_EQ(in.review_mode(), ReviewMode::kForward);
  in.draft.kind = "new";
  EXPECT_EQ(in.review_mode(), ReviewMode::kNew);
}

// ---- recipients and mailbox
// ------------------------------------------------------------------------------

TEST(ProofRecipients, RecipientChangesAgainstTheThread) {
  struct Case {
    std::string kind;
    std::vector<AddressRef> to;
    std::vector<std::string> expected;  // key=text
  };
  // Ann wrote to the owner with Bob in Cc; no-reply is the other sender.
  const std::vector<Case> cases = {
      {"new", {}, {"proof.recipients.none="}},
      {"reply",
       {addr("ann@x.example"), addr("carol@y.example")},
       {"proof.recipients.added=carol@y.example"}},
      {"reply", {addr("ann@x.example"), addr("me2@own.example")}, {}},
      {"reply", {addr("ann@x.example")}, {}},
      {"reply_all", {addr("ann@x.example")}, {"proof.recipients.removed=bob@x.example"}},
      {"reply_all",
       {addr("ann@x.example"), addr("bob@x.example"), addr("z@b.example.net"),
        addr("y@a.example.net")},
       {"proof.recipients.added=y@a.example.net", "proof.recipients.added=z@b.example.net",
        "proof.recipients.replyAllExternal=a.example.net, b.example.net"}},
      {"forward", {addr("dan@z.example")}, {}},
  };
  for (const auto& c : cases) {
    auto in = inputs(c.kind);
    in.draft.to = c.to;
    in.thread = {message(1, "ann@x.example", {"me@own.example"}, {"bob@x.example"})};
    std::vector<std::string> got;
    for (const auto& f : check_recipients(in)) {
      got.push_back(std::string(*f.message_key) + "=" + f.text.value_or(""));
      EXPECT_EQ(f.actions.front().kind, FindingActionKind::kEditRecipients);
    }
    EXPECT_EQ(got, c.expected) << c.kind;
  }
  auto blank = inputs("new");
  for (const char* subject : {"  ", "\u3000\u00a0\t"}) {
    blank.draft.subject = subject;
    EXPECT_THAT(keys(check_recipients(blank)),
                ElementsAre("proof.recipients.none", "proof.recipients.noSubject"));
  }
  // A no-reply sender of the answered message is not missed.
  auto noreply = inputs("reply_all");
  noreply.draft.to = {addr("bob@x.example")};
  noreply.thread = {message(1, "no-reply@x.example", {"me@own.example"}, {"bob@x.example"})};
  EXPECT_TRUE(check_recipients(noreply).empty());
}

TEST(ProofRecipients, GreetingNamesAgainstRecipients) {
  struct Case {
    std::string text;
    AddressRef to;
    std::optional<std::string> flagged;  // the greeting name flagged, if any
  };
  const std::vector<Case> cases = {
      {"Dear all,", addr("x@y.example", "Mary Major"), std::nullopt},
      {"Hi there", addr("x@y.example", "Mary Major"), std::nullopt},
      {"Hallo, Anna", addr("x@y.example", "Bea"), "Anna"},
      {"Hi Alexander", addr("x@y.example", "Alex Smith"), std::nullopt},
      {"Hi Kate", addr("x@y.example", "Katarina"), std::nullopt},
      {"Hi Al", addr("x@y.example", "Alexander"), "Al"},
      {"Hi Bo", addr("x@y.example", "Bob Brown"), "Bo"},
      {"Здраво Марко", addr("x@y.example", "Marko Petrović"), std::nullopt},
      {"Hi Mary", addr("jsmith@y.example", "John Smith"), "Mary"},
      {"Hi Jürgen", addr("juergen@y.example"), "Jürgen"},
      {"Hi Jsmith", addr("jsmith@y.example"), std::nullopt},
      // The greeting is found in any case; the name keys are fully lower-cased.
      {"HALLO, ANNA", addr("x@y.example", "Anna"), std::nullopt},
      {"HI MARY", addr("jsmith@y.example", "John Smith"), "MARY"},
      {"ЗДРАВО МАРКО", addr("x@y.example", "Marko Petrović"), std::nullopt},
      // Address runs are kept when longer than one byte: "é" is two, "e" one.
      {"Hi Éva", addr("é.smith@y.example"), std::nullopt},
      {"Hi Eva", addr("e.smith@y.example"), "Eva"},
      {"Привет, Анна", addr("x@y.example", "Anna Berg"), std::nullopt},
      // Name words are not filtered by length: "o" of the name opens "o'brien".
      {"Hi O'Brien", addr("x@y.example", "Pat O'Brien"), std::nullopt},
  };
  for (const auto& c : cases) {
    auto in = inputs();
    in.draft.to = {c.to};
    const std::vector<TextBlock> blocks = {block(c.text), block("Body text.", {1})};
    std::optional<std::string> flagged;
    for (const auto& [f, doubtful] : check_right_mailbox(in, blocks)) {
      if (f.message_key != "proof.mailbox.greeting") continue;
      EXPECT_TRUE(doubtful);
      flagged = f.expected_text;
    }
    EXPECT_EQ(flagged, c.flagged) << c.text;
  }
}

TEST(ProofRecipients, FromAddressAndOtherDomains) {
  auto reply = inputs("reply");
  reply.draft.to = {addr("ann@x.example", "Ann")};
  reply.thread = {message(1, "ann@x.example", {"me2@own.example"})};
  auto found = check_right_mailbox(reply, {block("Thanks Ann.")});
  ASSERT_THAT(keys(found), ElementsAre("proof.mailbox.from"));
  EXPECT_EQ(found[0].first.text, "me2@own.example");
  EXPECT_EQ(found[0].first.actions[0].replacement, "me2@own.example");
  reply.from_address = "me2@own.example";
  EXPECT_TRUE(check_right_mailbox(reply, {block("Thanks Ann.")}).empty());

  struct Case {
    std::string text;
    std::string recipient;
    std::vector<std::string> flagged;
  };
  const std::vector<Case> cases = {
      {"Write to sales@example.com.", "a@example.com", {}},
      {"Write to sales@example.com.", "a@example.org", {"sales@example.com"}},
      {"Ask sales@mail.example.com", "a@example.com", {}},
      {"Ping me at x@gmail.com", "a@example.org", {}},
      {"See www.rival.example and x@host and y@a.b", "a@example.org", {"www.rival.example"}},
      // Domains compare in lower case; only a lower-case "www." opens a host.
      {"Write to SALES@EXAMPLE.COM", "a@example.com", {}},
      {"See WWW.rival.example", "a@example.org", {}},
  };
  for (const auto& c : cases) {
    auto in = inputs();
    in.draft.to = {addr(c.recipient)};
    std::vector<std::string> got;
    for (const auto& [f, doubtful] : check_right_mailbox(in, {block(c.text)})) {
      EXPECT_TRUE(doubtful);
      got.push_back(f.expected_text);
    }
    EXPECT_EQ(got, c.flagged) << c.text;
  }
}

// ---- content
// ---------------------------------------------------------------------------------------------

TEST(ProofContent, PromisedAttachments) {
  auto quoted = block("Please find attached the invoice", {1});
  quoted.in_blockquote = true;
  auto signed_off = block("Please find attached the invoice", {2});
  signed_off.in_signature = true;
  auto in = inputs();
  EXPECT_THAT(keys(check_attachment(in, {block("Please find attached the invoice")})),
              ElementsAre("proof.attachment.missing"));
  EXPECT_TRUE(check_attachment(in, {quoted, signed_off}).empty());
  EXPECT_THAT(keys(check_attachment(in, {block("see enclosed file"), block("x", {1}),
                                         block("Please find attached it", {2})})),
              ElementsAre("proof.attachment.missing"));
  EXPECT_THAT(
      keys(check_attachment(in, {block("see enclosed file"), block("see enclosed file", {1})})),
      ElementsAre("proof.attachment.missing?", "proof.attachment.missing?"));
  in.draft.attachment_count = 1;
  EXPECT_TRUE(check_attachment(in, {block("Please find attached the invoice")}).empty());
}

TEST(ProofContent, OldThreadsCountWholeDays) {
  constexpr std::int64_t kDay = 86'400'000;
  constexpr std::int64_t kHour = 3'600'000;
  struct Case {
    std::string kind;
    std::int64_t age;
    bool mine;
    std::optional<std::string> text;
  };
  const std::vector<Case> cases = {
      {"reply", 90 * kDay + kHour, false, "90"},
      {"reply", 90 * kDay - kHour, false, std::nullopt},
      {"reply", 200 * kDay, true, std::nullopt},
      {"forward", 200 * kDay, false, std::nullopt},
  };
  for (const auto& c : cases) {
    auto in = inputs(c.kind);
    in.thread = {message(1, "a@x.example", {"me@own.example"}, {}, c.mine, in.now - c.age)};
    const auto found = check_old_thread(in);
    if (c.text) {
      ASSERT_EQ(found.size(), 1U);
      EXPECT_EQ(found[0].text, c.text);
    } else {
      EXPECT_TRUE(found.empty()) << c.age;
    }
  }
  // The newest incoming message counts, however recent the owner's own; an age below zero
  // drops its remainder toward zero and keeps its sign.
  {
    auto in = inputs("reply_all");
    in.thread = {message(1, "a@x.example", {"me@own.example"}, {}, false, in.now - 91 * kDay),
                 message(2, "me@own.example", {"a@x.example"}, {}, true, in.now)};
    const auto found = check_old_thread(in);
    ASSERT_EQ(found.size(), 1U);
    EXPECT_EQ(found[0].text, "91");
    in.thread = {message(1, "a@x.example", {"me@own.example"}, {}, false, in.now + kDay + kHour)};
    in.old_thread_days = -1;
    const auto ahead = check_old_thread(in);
    ASSERT_EQ(ahead.size(), 1U);
    EXPECT_EQ(ahead[0].text, "-1");
    in.old_thread_days = 0;
    EXPECT_TRUE(check_old_thread(in).empty());
  }
  // Sent times at the ends of the 64-bit range: the age is counted in full, not wrapped.
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  auto in = inputs("reply");
  __extension__ using Wide = __int128;
  const auto whole_days = [&](std::int64_t sent) {
    return std::to_string(static_cast<std::int64_t>((Wide{in.now} - sent) / kDay));
  };
  in.thread = {message(1, "a@x.example", {"me@own.example"}, {}, false, kMin)};
  auto found = check_old_thread(in);
  ASSERT_EQ(found.size(), 1U);
  EXPECT_EQ(found[0].text, whole_days(kMin));
  in.now = kMin + kDay;
  in.old_thread_days = std::numeric_limits<std::int64_t>::min();
  in.thread = {message(1, "a@x.example", {"me@own.example"}, {}, false, kMax)};
  found = check_old_thread(in);
  ASSERT_EQ(found.size(), 1U);
  EXPECT_EQ(found[0].text, whole_days(kMax));
}

TEST(ProofContent, OpenDecisionsBlock) {
  const auto open = contract::ids::CommitmentId::generate();
  const auto done = contract::ids::CommitmentId::generate();
  const auto bare = contract::ids::CommitmentId::generate();
  auto b = block("We meet on Monday and pay 100.");
  b.marked = {{open, 11, 17}, {done, 22, 30}, {bare, 0, 2}};
  auto in = inputs();
  in.draft.resolved_commitments = {done.to_string()};
  in.stored_commitments = {{open.to_string(), "date", "Monday"}};
  const auto found = check_commitments(in, {b});
  ASSERT_EQ(found.size(), 2U);
  EXPECT_EQ(found[0].expected_text, "Monday");
  EXPECT_EQ(found[0].text, "date");
  EXPECT_TRUE(found[0].blocking);
  EXPECT_EQ(found[0].severity, Sev::kError);
  EXPECT_EQ(found[1].text, std::nullopt);
  // Ids stored in upper case are the same ids.
  const auto upper = [](std::string id) {
    for (auto& ch : id) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    return id;
  };
  in.draft.resolved_commitments = {upper(done.to_string())};
  in.stored_commitments = {{upper(open.to_string()), "money", "Monday"}};
  const auto again = check_commitments(in, {b});
  ASSERT_EQ(again.size(), 2U);
  EXPECT_EQ(again[0].text, "money");
}

TEST(ProofContent, SensitiveDataOnlyToOutsiders) {
  const std::vector<TextBlock> blocks = {
      block("IBAN DE89370400440532013000 please"),
      block("-----BEGIN RSA PRIVATE KEY-----\nMIIEpAIBAAKCAQEA\n-----END RSA PRIVATE KEY-----",
            {1})};
  auto in = inputs();
  in.draft.to = {addr("colleague@own.example")};
  EXPECT_TRUE(check_sensitive(in, blocks).empty());
  // Own addresses and domains compare with ASCII letters lower-cased.
  in.draft.to = {addr("ME@Own.Example"), addr("colleague@OWN.EXAMPLE")};
  EXPECT_TRUE(check_sensitive(in, blocks).empty());
  in.draft.bcc = {addr("someone@outside.example")};
  const auto found = check_sensitive(in, blocks);
  ASSERT_THAT(keys(found), ElementsAre("proof.sensitive.iban", "proof.sensitive.privateKey"));
  EXPECT_EQ(found[1].severity, Sev::kError);
  EXPECT_FALSE(found[1].blocking);
}

// Each content check passes over its own kinds of block: a quoted block still holds data
// sent outside and decisions, a quote's header line still promises attachments.
TEST(ProofContent, EachCheckSkipsOnlyItsKindsOfBlock) {
  enum Flag { kPlain, kSignature, kQuoted, kQuoteHeader };
  struct Case {
    Flag flag;
    bool attachment;
    bool sensitive;
    bool commitment;
    bool availability;
  };
  const std::vector<Case> cases = {
      {kPlain, true, true, true, true},
      {kSignature, false, false, true, false},
      {kQuoted, false, true, true, false},
      {kQuoteHeader, true, true, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.flag));
    auto b = block("Please find attached IBAN DE89370400440532013000, tomorrow at 15:00");
    b.marked = {{contract::ids::CommitmentId::generate(), 0, 6}};
    b.in_signature = c.flag == kSignature;
    b.in_blockquote = c.flag == kQuoted;
    b.quote_header = c.flag == kQuoteHeader;
    auto in = inputs();
    in.draft.to = {addr("someone@outside.example")};
    EXPECT_EQ(check_attachment(in, {b}).size(), c.attachment ? 1U : 0U);
    EXPECT_EQ(check_sensitive(in, {b}).size(), c.sensitive ? 1U : 0U);
    EXPECT_EQ(check_commitments(in, {b}).size(), c.commitment ? 1U : 0U);
    EXPECT_EQ(keys(check_availability(in, {b})),
              c.availability ? std::vector<std::string>{"proof.availability.stale"}
                             : std::vector<std::string>{});
  }
}

TEST(ProofContent, TimesAgainstBusyTimeAndItsFreshness) {
  // Monday 2027-03-15 10:00 UTC; the owner is at UTC.
  constexpr std::int64_t kNow = 1'805'104'800'000;
  constexpr std::int64_t kHour = 3'600'000;
  const std::int64_t tomorrow15 = kNow + 29 * kHour;  // Tuesday 15:00
  struct Case {
    std::vector<availability::Busy> busy;
    std::optional<std::int64_t> synced_ago;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {{{tomorrow15 + kHour, tomorrow15 + 2 * kHour}}, 0, {}},  // touching ends
      {{{tomorrow15 + kHour / 2, tomorrow15 + 3 * kHour / 4}}, 0, {"proof.availability.busy"}},
      {{}, 2 * kHour, {"proof.availability.stale"}},
      {{}, 59 * 60'000, {}},
      {{}, kHour, {}},  // one hour is still fresh
      {{}, kHour + 1, {"proof.availability.stale"}},
      {{}, -kHour, {}},  // a synchronisation after now counts as fresh
      {{}, std::nullopt, {"proof.availability.stale"}},
  };
  for (const auto& c : cases) {
    auto in = inputs();
    in.now = kNow;
    in.busy.busy = c.busy;
    if (c.synced_ago) in.busy.synced_at = kNow - *c.synced_ago;
    EXPECT_EQ(keys(check_availability(in, {block("Can we talk tomorrow at 15:00?")})), c.expected);
  }
  // A synchronisation at the start of time is long past, not a wrapped difference.
  {
    auto in = inputs();
    in.now = kNow;
    in.busy.synced_at = std::numeric_limits<std::int64_t>::min();
    EXPECT_THAT(keys(check_availability(in, {block("Can we talk tomorrow at 15:00?")})),
                ElementsAre("proof.availability.stale"));
  }
  auto in = inputs();
  in.now = kNow;
  in.busy.synced_at = kNow;
  const auto weekday = check_availability(in, {block("Friday 16 March works")});
  ASSERT_THAT(keys(weekday), ElementsAre("proof.availability.weekday"));
  EXPECT_EQ(weekday[0].text, "tue");
  // Pre-send conflicts: future claims only, each interval once.
  in.draft.doc = *stored::document(
      R"({"type":"doc","content":[{"type":"paragraph","content":[{"type":"text","text":"tomorrow at 15:00"}]},)"
      R"({"type":"paragraph","content":[{"type":"text","text":"or tomorrow 15:00 then"}]},)"
      R"({"type":"paragraph","content":[{"type":"text","text":"today at 9:00"}]}]})");
  in.busy.busy = {{kNow - 2 * kHour, kNow + 48 * kHour}};
  EXPECT_THAT(busy_conflicts(in), ElementsAre(std::pair{tomorrow15, tomorrow15 + kHour}));
  in.busy.busy.clear();
  EXPECT_TRUE(busy_conflicts(in).empty());
}

// What each content finding carries besides its key: the check, the severity, whether it
// blocks and its actions in order (dismiss last).
TEST(ProofContent, EachContentFindingCarriesItsCheckSeverityAndActions) {
  // Monday 2027-03-15 10:00 UTC.
  constexpr std::int64_t kNow = 1'805'104'800'000;
  constexpr std::int64_t kHour = 3'600'000;
  const auto actions = [](const F& f) {
    std::string out;
    for (const auto& a : f.actions) {
      if (!out.empty()) out += ",";
      out += a.label_key + (a.replacement ? "=" + *a.replacement : "");
    }
    return out;
  };
  auto in = inputs("reply");
  in.now = kNow;
  in.draft.to = {addr("someone@outside.example")};
  in.thread = {message(1, "a@x.example", {"me@own.example"}, {}, false, kNow - 100 * 24 * kHour)};
  in.busy.busy = {{kNow + 29 * kHour, kNow + 30 * kHour}};
  auto decision = block("We pay 100.");
  decision.marked = {{contract::ids::CommitmentId::generate(), 7, 10}};
  struct Case {
    const char* what;
    std::vector<F> found;
    ProofCheck check;
    Sev severity;
    bool blocking;
    std::string actions;
  };
  std::vector<F> attachment;
  for (auto& [f, doubtful] : check_attachment(in, {block("Please find attached the invoice")})) {
    attachment.push_back(f);
  }
  const std::vector<Case> cases = {
      {"attachment", attachment, ProofCheck::kMissingAttachment, Sev::kWarning, false,
       "proof.action.attach,proof.action.dismiss"},
      {"old thread", check_old_thread(in), ProofCheck::kOldThread, Sev::kWarning, false,
       "proof.action.dismiss"},
      {"decision", check_commitments(in, {decision}), ProofCheck::kUnresolvedCommitments,
       Sev::kError, true, "proof.action.dismiss"},
      {"iban", check_sensitive(in, {block("IBAN DE89370400440532013000 please")}),
       ProofCheck::kSensitiveData, Sev::kWarning, false, "proof.action.dismiss"},
      {"busy", check_availability(in, {block("Can we talk tomorrow at 15:00?")}),
       ProofCheck::kAvailability, Sev::kWarning, false,
       "proof.action.openCalendar,proof.action.dismiss"},
      {"stale", check_availability(in, {block("Can we talk tomorrow at 17:00?")}),
       ProofCheck::kAvailability, Sev::kInfo, false, "proof.action.dismiss"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(c.found.size(), 1U);
    EXPECT_EQ(c.found[0].check, c.check);
    EXPECT_EQ(c.found[0].severity, c.severity);
    EXPECT_EQ(c.found[0].blocking, c.blocking);
    EXPECT_EQ(actions(c.found[0]), c.actions);
  }
}

// ---- sender mailbox
// ----------------------------------------------------------------------------------------

TEST(ProofSender, MajorityNeedsAClearLead) {
  const std::vector<sender_mailbox::Mailbox> boxes = {
      {"me@work.example", {"me@work.example", "alias@work.example"}, "work", 1, true},
      {"me@home.example", {"me@home.example"}, "", 2, true},
  };
  using H = std::vector<std::pair<std::string, std::uint32_t>>;
  struct Case {
    std::int64_t current;
    H history;
    std::optional<std::pair<std::int64_t, std::string>> winner;
  };
  const std::vector<Case> cases = {
      {2, {{"me@work.example", 5}, {"me@home.example", 2}}, std::pair{1, "me@work.example"}},
      {2, {{"me@work.example", 5}, {"me@home.example", 3}}, std::nullopt},
      {2, {{"me@work.example", 4}, {"me@home.example", 4}}, std::nullopt},
      {2, {{"Alias@Work.example", 3}, {"me@work.example", 1}}, std::pair{1, "alias@work.example"}},
      {1, {{"me@work.example", 3}}, std::nullopt},
      {2, {{"stranger@else.example", 9}}, std::nullopt},
      // Totals past 32 bits do not wrap: two full counts of one account beat one of another.
      {2,
       {{"me@work.example", 4'294'967'295U},
        {"alias@work.example", 4'294'967'295U},
        {"me@home.example", 4'294'967'295U}},
       std::pair{1, "me@work.example"}},
      {2, {{"me@work.example", 0}}, std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(sender_mailbox::majority(c.current, boxes, c.history), c.winner);
}

TEST(ProofSender, ContentAnswerNamesAnotherDescribedMailbox) {
  sender_mailbox::SenderMailboxes facts;
  facts.account = 1;
  facts.mailboxes = {{"me@home.example", {}, "", 1, true},
                     {"me@work.example", {}, "clients and invoices", 3, true},
                     {"me@club.example", {}, "", 4, true}};
  using nlohmann::json;
  struct Case {
    json answer;
    std::optional<std::int64_t> account;
  };
  const std::vector<Case> cases = {
      {{{"mailbox", "a3"}, {"confident", false}}, std::nullopt},
      {{{"mailbox", " a3 "}, {"confident", true}}, 3},
      {{{"mailbox", "\u00a0a3\u3000"}, {"confident", true}}, 3},
      {{{"mailbox", "keep"}, {"confident", true}}, std::nullopt},
      {{{"mailbox", "a4"}, {"confident", true}}, std::nullopt},  // no purpose
      {{{"mailbox", 3}, {"confident", true}}, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto verdict = sender_mailbox::content_answer(facts, &c.answer);
    EXPECT_EQ(verdict ? std::optional(verdict->account) : std::nullopt, c.account) << c.answer;
  }
  EXPECT_TRUE(sender_mailbox::needs_content(facts));
  context::DraftRow draft;
  draft.subject = " Invoice ";
  draft.doc = doc(std::string(9000, 'x'));
  const auto request =
      sender_mailbox::content_request(facts, draft, {"me@home.example", 1, 7, true});
  ASSERT_TRUE(request);
  EXPECT_EQ(request->untrusted.at(0).text.size(), 8000U);
  EXPECT_TRUE(request->untrusted[0].text.starts_with("Subject: Invoice\n\nxxx"));
  EXPECT_EQ(request->trusted.at(0).text,
            "The user's mailboxes and what each is for:\nid=a1 (me@home.example) [current From]: "
            "(no description)\nid=a3 (me@work.example): clients and invoices");
  EXPECT_EQ(request->output->schema->at("properties").at("mailbox").at("enum"),
            json::array({"a1", "a3", "keep"}));
  facts.by_domain = {{"me@work.example", 1}};
  EXPECT_FALSE(sender_mailbox::needs_content(facts));
}

// ---- grammar answers
// -----------------------------------------------------------------------------------------

TEST(ProofGrammar, AnswerLinesBecomeFindingsWithDetails) {
  const std::vector<TextBlock> blocks = {block("Hi Ann,"), block(""), block("Their going home.")};
  EXPECT_EQ(numbered(blocks), "[0] Hi Ann,\n[2] Their going home.");
  const auto answer = nlohmann::json::parse(R"({"blocks":[{"index":2,
      "corrected":"They're going home.","lang":"EN-us","fixes":[{"from":"Their","to":"They're",
      "category":"Word Choice","why":"contraction\u202E needed"}]}]})");
  const auto read = read_grammar(&answer);
  ASSERT_TRUE(read);
  const auto found = grammar_findings(*read, blocks, "model-x");
  ASSERT_EQ(found.size(), 1U);
  const auto& f = found[0];
  EXPECT_EQ(f.expected_text, "Their");
  EXPECT_EQ(f.replacement, "They're");
  EXPECT_EQ(f.block_path, blocks[2].path);
  ASSERT_EQ(f.actions.size(), 3U);
  EXPECT_EQ(f.actions[0].replacement, "They're");
  EXPECT_EQ(f.actions[1].kind, FindingActionKind::kAcceptAll);
  ASSERT_TRUE(f.feedback);
  EXPECT_EQ(f.feedback->lang, "en");
  EXPECT_EQ(f.feedback->category, "word_choice");
  EXPECT_EQ(f.feedback->explanation, "contraction needed");
  EXPECT_EQ(f.feedback->model, "model-x");
  EXPECT_EQ(f.feedback->context, "Their going home.");
}

TEST(ProofGrammar, UnreadableAnswersAndBlankLines) {
  for (const char* bad : {R"([])", R"({"blocks":{}})", R"({"blocks":[{"corrected":"x"}]})",
                          R"({"blocks":[{"index":"1","corrected":"x"}]})",
                          R"({"blocks":[{"index":1,"fixes":[{"from":1}]}]})"}) {
    const auto value = nlohmann::json::parse(bad);
    EXPECT_FALSE(read_grammar(&value)) << bad;
  }
  EXPECT_FALSE(read_grammar(nullptr));
  const std::vector<TextBlock> blocks = {block("I saw teh cat"), block("teh teh", {1})};
  const auto value = nlohmann::json::parse(
      R"({"blocks":[{"index":0,"corrected":"","fixes":[{"from":"teh","to":"the"}]},
                    {"index":1,"corrected":" ","fixes":[{"from":"teh","to":"the"}]},
                    {"index":99,"corrected":"x"}]})");
  auto read = read_grammar(&value);
  ASSERT_TRUE(read);
  rebuild_blank_lines(*read, blocks);
  EXPECT_EQ(read->blocks[0].corrected, "I saw the cat");
  EXPECT_TRUE(usable(read->blocks[0], blocks));
  EXPECT_FALSE(usable(read->blocks[1], blocks));
  EXPECT_FALSE(usable(read->blocks[2], blocks));
  EXPECT_EQ(grammar_lang(std::string("eng")), std::nullopt);
  EXPECT_EQ(grammar_lang(std::string("e1")), std::nullopt);
  EXPECT_EQ(grammar_category("style"), "other");
  EXPECT_EQ(grammar_category(" "), std::nullopt);
}

// Lines keep their block position; blocks blank in Unicode white space and signature blocks
// are not sent. Every usable answer line gives its own findings, also two for one index; a
// line returned unchanged, one on the signature and one past the draft give none.
TEST(ProofGrammar, LinesSkipBlankAndSignatureBlocksAndEachUsableLineCounts) {
  TextBlock signed_off = block("Best, Ann", {6});
  signed_off.in_signature = true;
  const std::vector<TextBlock> blocks = {
      block("Their going home.", {0}),
      block("\u2028\u0085", {1}),
      block("\u3000\t\f", {2}),
      block("\u00a0\u2007", {3}),
      block("teh cat ", {4}),
      block("Fine.", {5}),
      signed_off,
  };
  EXPECT_EQ(numbered(blocks), "[0] Their going home.\n[4] teh cat \n[5] Fine.");
  EXPECT_EQ(numbered({signed_off, block("\u3000")}), "");

  auto line = [](std::int64_t index, std::string corrected) {
    return GrammarBlock{index, std::move(corrected), std::nullopt, {}};
  };
  GrammarOut answer;
  answer.blocks = {line(0, "They're going home."),
                   line(0, "There going home."),
                   line(5, "Fine."),
                   line(6, "Best, Anna"),
                   line(7, "x"),
                   line(4, "the cat")};
  const auto found = grammar_findings(answer, blocks, "m");
  std::vector<std::pair<std::string, std::string>> seen;
  for (const auto& f : found) {
    seen.emplace_back(f.expected_text, f.replacement.value_or("?"));
  }
  // The cleaned corrected line is trimmed, so the line's trailing space goes with its word.
  EXPECT_THAT(seen, ElementsAre(std::pair<std::string, std::string>{"Their", "They're"},
                                std::pair<std::string, std::string>{"Their", "There"},
                                std::pair<std::string, std::string>{"teh", "the"},
                                std::pair<std::string, std::string>{"cat ", "cat"}));
}

// A blank answer line is rebuilt from its fixes over the line as written: each fix whose
// wrong text occurs exactly once (counted without overlaps) in the text so far replaces it.
TEST(ProofGrammar, BlankLinesRebuiltFromFixesThatOccurOnce) {
  struct Case {
    const char* what;
    std::string line;
    std::vector<GrammarFix> fixes;
    std::string corrected;  // "" when the line stays blank
  };
  const std::vector<Case> cases = {
      {"occurrences do not overlap", "aaa b", {{"aa", "c", "", ""}}, "ca b"},
      {"a later fix reads the text so far",
       "teh cat",
       {{"teh", "the", "", ""}, {"the cat", "the dog", "", ""}},
       "the dog"},
      {"the same text on both sides is passed over", "teh cat", {{"teh", "teh", "", ""}}, ""},
      {"a blank wrong text is passed over", "a\u00a0b", {{"\u00a0", "x", "", ""}}, ""},
      {"only white space changed at the ends",
       "teh ",
       {{" ", "", "", ""}, {"teh", "teh\u3000", "", ""}},
       ""},
      {"one fix applies, one occurs twice",
       "teh teh cat",
       {{"teh", "the", "", ""}, {"cat", "dog", "", ""}},
       "teh teh dog"},
  };
  for (const auto& c : cases) {
    const std::vector<TextBlock> blocks = {block(c.line)};
    GrammarOut answer;
    answer.blocks.push_back({0, "", std::nullopt, c.fixes});
    rebuild_blank_lines(answer, blocks);
    EXPECT_EQ(answer.blocks[0].corrected, c.corrected) << c.what;
  }
}

TEST(ProofGrammar, LanguageCategoryAndContextReadTheirTexts) {
  const std::pair<std::optional<std::string>, std::optional<std::string>> langs[] = {
      {"\u00a0EN-us\u3000", "en"},  {"de_AT", "de"},       {"Fr", "fr"},
      {"", std::nullopt},           {"-en", std::nullopt}, {"\u00e9s", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const auto& [tag, code] : langs) EXPECT_EQ(grammar_lang(tag), code) << tag.value_or("-");
  const std::pair<std::string, std::optional<std::string>> categories[] = {
      {"Word Order", "word_order"},
      {"\u3000word-choice\u00a0", "word_choice"},
      {"CAPITALIZATION", "capitalization"},
      {"word  order", "other"},
      {"", std::nullopt},
  };
  for (const auto& [text, category] : categories) {
    EXPECT_EQ(grammar_category(text), category) << text;
  }
  // Sixty characters either side, counted as characters rather than bytes.
  std::string before;
  for (int i = 0; i < 61; ++i) before += i == 0 ? "x" : "\u0436";
  std::string after;
  for (int i = 0; i < 61; ++i) after += i == 60 ? "y" : "\u00e9";
  const std::string text = before + "teh" + after;
  EXPECT_EQ(grammar_context(text, before.size(), before.size() + 3),
            before.substr(1) + "teh" + after.substr(0, after.size() - 1));
}

TEST(ProofReview, CommentsAnchorAtTheirQuote) {
  auto sig = block("Best, Me", {2});
  sig.in_signature = true;
  const std::vector<TextBlock> blocks = {block("See you Monday, or Monday"), block("x", {1}), sig};
  const auto value = nlohmann::json::parse(R"({"comments":[
      {"index":0,"quote":"Monday","note":"Which Monday?","severity":"warning"},
      {"index":2,"note":"on the signature"},
      {"index":1,"quote":"absent","note":"whole block"},
      {"index":0,"note":"a fourth is never read"}]})");
  const auto found = reason_findings(&value, blocks);
  ASSERT_TRUE(found);
  ASSERT_EQ(found->size(), 2U);
  EXPECT_EQ((*found)[0].text_start, 8U);
  EXPECT_EQ((*found)[0].severity, Sev::kWarning);
  EXPECT_EQ((*found)[0].text, "Which Monday?");
  EXPECT_EQ((*found)[1].expected_text, "x");
  EXPECT_EQ((*found)[1].severity, Sev::kInfo);
  const auto bad = nlohmann::json::parse(R"({"comments":[{"index":-1,"note":"x"}]})");
  EXPECT_FALSE(reason_findings(&bad, blocks));
}

// One comment at a time: where it anchors, how severe it is and what its note says, or
// whether it is dropped or spoils the answer.
TEST(ProofReview, EachCommentAnchorsOrIsDroppedOrSpoilsTheAnswer) {
  const std::vector<TextBlock> blocks = {block("Meet at noon, not at noon. \u00c9t\u00e9"),
                                         block("Second")};
  std::string long_note;
  for (int i = 0; i < 281; ++i) long_note += "\u00e9";
  struct Case {
    std::string name;
    nlohmann::json comment;
    bool readable = true;
    bool kept = true;
    std::uint32_t start = 0, end = 0;
    Sev severity = Sev::kInfo;
    std::string text;
  };
  const std::uint32_t whole = 30;  // UTF-16 units
  const std::vector<Case> cases = {
      {"second occurrence ignored",
       {{"index", 0}, {"quote", "noon"}, {"note", "n"}},
       true,
       true,
       8,
       12,
       Sev::kInfo,
       "n"},
      {"quote in another case",
       {{"index", 0}, {"quote", "NOON"}, {"note", "n"}},
       true,
       true,
       0,
       whole,
       Sev::kInfo,
       "n"},
      {"non-ASCII quote",
       {{"index", 0}, {"quote", "\u00e9"}, {"note", "n"}},
       true,
       true,
       whole - 1,
       whole,
       Sev::kInfo,
       "n"},
      {"severity info",
       {{"index", 0}, {"note", "n"}, {"severity", "info"}},
       true,
       true,
       0,
       whole,
       Sev::kInfo,
       "n"},
      {"another severity",
       {{"index", 0}, {"note", "n"}, {"severity", "critical"}},
       true,
       true,
       0,
       whole,
       Sev::kInfo,
       "n"},
      {"severity in capitals",
       {{"index", 0}, {"note", "n"}, {"severity", "WARNING"}},
       true,
       true,
       0,
       whole,
       Sev::kInfo,
       "n"},
      {"note cut to 280 characters",
       {{"index", 1}, {"note", " " + long_note + " "}},
       true,
       true,
       0,
       6,
       Sev::kInfo,
       long_note.substr(0, 560)},
      {"index at the block count", {{"index", 2}, {"note", "n"}}, true, false},
      {"index past 2^63", {{"index", 9223372036854775808ULL}, {"note", "n"}}, true, false},
      {"no note", {{"index", 0}}, false},
      {"a note of another type", {{"index", 0}, {"note", 3}}, false},
      {"no index", {{"note", "n"}}, false},
      {"a fraction", {{"index", 0.5}, {"note", "n"}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const nlohmann::json answer = {{"comments", nlohmann::json::array({c.comment})}};
    const auto found = reason_findings(&answer, blocks);
    ASSERT_EQ(found.has_value(), c.readable);
    if (!c.readable) continue;
    ASSERT_EQ(found->size(), c.kept ? 1U : 0U);
    if (!c.kept) continue;
    const auto& f = found->front();
    EXPECT_EQ(f.check, ProofCheck::kReasonableness);
    EXPECT_EQ(f.text_start, c.start);
    EXPECT_EQ(f.text_end, c.end);
    EXPECT_EQ(f.severity, c.severity);
    EXPECT_EQ(f.text, c.text);
    EXPECT_EQ(f.message_key, std::nullopt);
    ASSERT_EQ(f.actions.size(), 1U);
    EXPECT_EQ(f.actions[0].kind, FindingActionKind::kDismiss);
  }
  // No comments at all: no finding, and a readable answer.
  for (const char* text : {R"({})", R"({"comments":[]})"}) {
    const auto answer = nlohmann::json::parse(text);
    EXPECT_THAT(reason_findings(&answer, blocks), ::testing::Optional(::testing::IsEmpty()))
        << text;
  }
}

// The answered message goes out cut to its first 24,000 characters, not bytes.
TEST(ProofReview, TheAnsweredMessageIsCutToItsFirstCharacters) {
  auto in = inputs("reply");
  auto answered = message(7, "ann@x.example", {"me@own.example"});
  for (int i = 0; i < 24'001; ++i) answered.text += "\u00e9";
  in.thread = {answered, message(8, "me@own.example", {"ann@x.example"}, {}, true)};
  const auto request = reason_request(in, {block("Fine.")});
  ASSERT_TRUE(request);
  ASSERT_EQ(request->untrusted.size(), 2U);
  EXPECT_EQ(request->untrusted[0].id, "m7");
  EXPECT_EQ(request->untrusted[0].text, answered.text.substr(0, 48'000));
  EXPECT_EQ(request->untrusted[1].id, "draft");
  EXPECT_EQ(request->max_output, 4096U);
  EXPECT_EQ(request->prompt_version, 2U);
  ASSERT_TRUE(request->output);
  EXPECT_EQ(request->output->tool, "review");
}

TEST(ProofReview, RequestSaysWhatKindOfDraftAndWhichDay) {
  auto in = inputs("reply");
  in.now = 1'797'377'400'000;  // 2026-12-15 23:30 UTC
  in.utc_offset_minutes = 120;
  auto answered = message(42, "ann@x.example", {"me@own.example"});
  answered.text = "When do we meet?";
  in.thread = {answered};
  const std::vector<TextBlock> blocks = {block("Tomorrow.")};
  auto request = reason_request(in, blocks);
  ASSERT_TRUE(request);
  ASSERT_EQ(request->untrusted.size(), 2U);
  EXPECT_EQ(request->untrusted[0].id, "m42");
  EXPECT_EQ(request->instruction,
            "The draft (id=draft) is a REPLY to the message id=m42. Check the draft against that "
            "message. Today is 2026-12-16 (Wednesday); a date or weekday in the draft that does "
            "not fit is worth a note.");
  in.thread[0].excluded = true;
  in.guidance = {{"style", "Be brief."}};
  request = reason_request(in, blocks);
  ASSERT_EQ(request->untrusted.size(), 1U);
  EXPECT_TRUE(request->instruction.starts_with("The draft (id=draft) is a REPLY, but"));
  EXPECT_TRUE(request->instruction.ends_with("judge tone only against it."));
  EXPECT_EQ(request->trusted.size(), 1U);
  auto sig = block("x");
  sig.in_signature = true;
  EXPECT_FALSE(reason_request(in, {sig}));
}

// The local day is the floor of the local moment, before 1970 too, and its weekday follows.
TEST(ProofReview, TheLocalDayAndItsWeekday) {
  const std::vector<TextBlock> blocks = {block("Tomorrow.")};
  struct Day {
    std::int64_t now;
    std::int32_t offset;
    std::string date;
  };
  for (const auto& c : std::vector<Day>{
           {0, 0, "1970-01-01 (Thursday)"},
           {-1, 0, "1969-12-31 (Wednesday)"},
           {0, -1, "1969-12-31 (Wednesday)"},
           {86'400'000 - 60'000, 1, "1970-01-02 (Friday)"},
           {-62'135'596'800'000, 0, "0001-01-01 (Monday)"},
       }) {
    auto in = inputs("new");
    in.now = c.now;
    in.utc_offset_minutes = c.offset;
    auto request = reason_request(in, blocks);
    ASSERT_TRUE(request);
    EXPECT_THAT(request->instruction, ::testing::HasSubstr(" Today is " + c.date + "; a date"))
        << c.now << " " << c.offset;
  }
}

// A moment outside the calendar's range names no day: the date is left empty, where the sum
// of the moment and the offset would wrap round to a year long past.
TEST(ProofReview, ADayOutsideTheCalendarsRangeIsLeftEmpty) {
  const std::vector<TextBlock> blocks = {block("Tomorrow.")};
  for (const std::int64_t now : {std::numeric_limits<std::int64_t>::max() - 1000,
                                 std::numeric_limits<std::int64_t>::min() + 1000}) {
    auto in = inputs("new");
    in.now = now;
    in.utc_offset_minutes = now > 0 ? 120 : -120;
    auto request = reason_request(in, blocks);
    ASSERT_TRUE(request);
    EXPECT_THAT(request->instruction,
                ::testing::HasSubstr(" Today is ; a date or weekday in the draft"));
  }
}

}  // namespace
}  // namespace orvel::assist::proof
