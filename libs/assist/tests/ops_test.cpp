// The assist operation table and handler frame: the registered specs as the kernel applies
// them, the strict input readers, and the answers of operations whose bodies have not joined.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "orvel/assist/assist.h"
#include "orvel/assist/frames.h"
#include "orvel/assist/inputs.h"
#include "orvel/assist/ops.h"
#include "orvel/kernel/catalogue.h"
#include "orvel/kernel/clock.h"
#include "orvel/kernel/dispatcher.h"
#include "orvel/kernel/op_frame.h"
#include "orvel/kernel/registry.h"
#include "orvel/testing/coroutine.h"

namespace orvel::assist {
namespace {

using contract::enums::Topic;
using nlohmann::json;
namespace bits = kernel::caller_bits;

// One row of the table that SpecsMatchTheOperationTable compares with the registry. The rows are
// filled by position, so a field added or moved here has to be moved in each row too; swapping
// reads and writes would still compile, since both are vectors of Topic. Both are compared as
// whole sequences, which makes the order of topics part of the expectation: {kThread, kDraft} does
// not equal {kDraft, kThread}.
struct Expected {
  std::string name;
  std::vector<Topic> reads;
  std::vector<Topic> writes;
  // A set of caller_bits compared for equality, so a caller kind too many fails the row just as a
  // missing one does.
  std::uint8_t callers;
  kernel::Scope scope;
  kernel::OpKind kind;
  // True for style.build and style.update alone. WindowsAndCallersTable holds the same pair by
  // name, so a change here needs the same change there.
  bool main_only;
};

constexpr std::uint8_t kUi = bits::kUi;
// Three rows carry this mask: research.get, ai.draft.start and research.run. They are the names
// WindowsAndCallersTable expects a workflow caller to reach. The mask has no bit for outside
// clients, which fits the refusal of the mcp caller in that test.
constexpr std::uint8_t kAll = bits::kUi | bits::kWorkflow | bits::kSystem;
using S = kernel::Scope;
using K = kernel::OpKind;

// The operations' own table, in the order of the static records.
const std::vector<Expected>& expected() {
  // Built on the first call and kept until the program ends, so the returned reference stays good
  // for every caller. The rows are looked up by name, so their order has no effect on the result;
  // RegistrationOrderIsFixed is where order counts.
  static const std::vector<Expected> rows = {
      {"style.build",
       {Topic::kMessage},
       {Topic::kLlm, Topic::kSetting},
       kUi,
       S::kAdmin,
       K::kCommand,
       true},
      {"ai.job.cancel", {}, {Topic::kDraft}, kUi, S::kDraft, K::kCommand, false},
      {"cowrite.edit", {Topic::kDraft}, {Topic::kLlm}, kUi, S::kDraft, K::kCommand, false},
      {"research.get", {Topic::kThread}, {}, kAll, S::kRead, K::kQuery, false},
      {"style.update", {}, {Topic::kSetting}, kUi, S::kAdmin, K::kCommand, true},
      {"ai.draft.start",
       {Topic::kThread},
       {Topic::kDraft, Topic::kLlm},
       kAll,
       S::kDraft,
       K::kCommand,
       false},
      {"cowrite.start", {Topic::kDraft, Topic::kThread}, {}, kUi, S::kDraft, K::kCommand, false},
      {"proof.presend",
       {Topic::kDraft, Topic::kMessage},
       {Topic::kLlm},
       kUi,
       S::kDraft,
       K::kCommand,
       false},
      {"cowrite.cancel", {}, {}, kUi, S::kDraft, K::kCommand, false},
      {"cowrite.insert", {Topic::kDraft}, {}, kUi, S::kDraft, K::kCommand, false},
      {"proof.feedback", {Topic::kDraft}, {Topic::kDraft}, kUi, S::kDraft, K::kCommand, false},
      {"ai.draft.refresh",
       {Topic::kThread, Topic::kDraft},
       {Topic::kDraft, Topic::kLlm},
       kUi,
       S::kDraft,
       K::kCommand,
       false},
      {"draft.translate", {Topic::kDraft}, {Topic::kLlm}, kUi, S::kDraft, K::kCommand, false},
      {"calendar.quickAdd",
       {Topic::kAccount, Topic::kContact},
       {Topic::kLlm},
       kUi,
       S::kRead,
       K::kCommand,
       false},
      {"message.translate", {Topic::kMessage}, {Topic::kLlm}, kUi, S::kRead, K::kCommand, false},
      {"calendar.eventFromMail",
       {Topic::kMessage, Topic::kAccount, Topic::kContact},
       {Topic::kLlm},
       kUi,
       S::kRead,
       K::kCommand,
       false},
      {"style.get", {Topic::kSetting}, {}, kUi, S::kRead, K::kQuery, false},
      {"ai.job.attach", {Topic::kDraft}, {}, kUi, S::kDraft, K::kStream, false},
      {"cowrite.turn",
       {Topic::kDraft, Topic::kThread, Topic::kMessage, Topic::kContact},
       {Topic::kLlm},
       kUi,
       S::kDraft,
       K::kStream,
       false},
      {"research.run",
       {Topic::kThread},
       {Topic::kLlm, Topic::kApproval},
       kAll,
       S::kRead,
       K::kStream,
       false},
      {"proof.run", {Topic::kDraft}, {Topic::kLlm}, kUi, S::kDraft, K::kStream, false},
  };
  return rows;
}

// Runs operations by calling their registered handlers directly. No dispatcher stands in between,
// so what these tests see is input reading and the handler's own answer, while admission of
// windows and callers is tested apart in AssistAdmission.
class AssistOps : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture object for each test, so each one starts from a freshly filled
  // registry and none sees another's changes.
  AssistOps() { ops::register_operations(registry_); }

  // Gives a handler just a fixed clock and, if asked, an Assist whose three dependencies are null.
  // An operation that needs one of them therefore ends in "service not wired", and that answer is
  // how InputsAreReadStrictly recognises that the input itself was accepted. With with_assist
  // false the component is absent altogether.
  kernel::Ctx context(bool with_assist) {
    auto builder = kernel::Ctx::builder();
    builder.clock(std::make_shared<kernel::ManualClock>(1'000));
    if (with_assist) builder.provide(std::make_shared<Assist>(nullptr, nullptr, nullptr));
    return builder.build();
  }

  // Looks the operation up, picks the stream or the plain form of its handler and runs the
  // coroutine to its final result. The input is taken by value because it is moved into the
  // handler.
  kernel::OpResult call(const std::string& name, json input, bool with_assist = true) {
    const auto* entry = registry_.find(name);
    // An ASSERT macro returns without a value and so cannot be used in a function that returns
    // OpResult. The failure is recorded with EXPECT, and the explicit null check below leaves
    // before entry is dereferenced.
    EXPECT_NE(entry, nullptr) << name;
    if (entry == nullptr) return std::unexpected(ApiError());
    // A named local, so the context lives until run has returned and the coroutine has finished
    // with it.
    auto ctx = context(with_assist);
    if (entry->handler.is_stream()) {
      // Alternative 1 of the variant is the stream form, alternative 0 the plain one. std::get
      // throws on the wrong alternative, so the is_stream test has to come first. A stream handler
      // takes two arguments more, a frame sender and a cancel token; both are defaulted here
      // because the callers look at the final result alone.
      const auto& fn = *std::get<1>(entry->handler.fn);
      return orvel::testing::run(
          fn(ctx, kernel::Caller::ui("main"), std::move(input), {}, kernel::CancelToken()));
    }
    const auto& fn = *std::get<0>(entry->handler.fn);
    return orvel::testing::run(fn(ctx, kernel::Caller::ui("main"), std::move(input)));
  }

  kernel::Registry registry_;
};

TEST_F(AssistOps, SpecsMatchTheOperationTable) {
  // The loop below proves that each of the 21 rows has an entry; this count proves that the
  // registry has no entry beyond them. An operation added to the registry needs a new row, a new
  // count and a place in RegistrationOrderIsFixed.
  ASSERT_EQ(registry_.size(), 21u);
  for (const auto& want : expected()) {
    const auto* entry = registry_.find(want.name);
    // Has to be an ASSERT, because the next line dereferences entry.
    ASSERT_NE(entry, nullptr) << want.name;
    const auto& spec = entry->spec;
    EXPECT_EQ(spec.reads, want.reads) << want.name;
    EXPECT_EQ(spec.writes, want.writes) << want.name;
    EXPECT_EQ(spec.callers, want.callers) << want.name;
    EXPECT_EQ(spec.scope, want.scope) << want.name;
    EXPECT_EQ(spec.kind, want.kind) << want.name;
    EXPECT_EQ(spec.main_only, want.main_only) << want.name;
    EXPECT_EQ(spec.owner, "WP-16");
    EXPECT_FALSE(spec.mcp.has_value()) << want.name;
    EXPECT_TRUE(spec.account_check) << want.name;
    EXPECT_FALSE(spec.outbound) << want.name;
    // Whether an operation streams is stated in several places that have to agree: the kind, the
    // streaming flag, the form of handler that was registered and byte 6 of the packed spec. The
    // last three are checked against the kind of the row.
    const bool stream = want.kind == K::kStream;
    EXPECT_EQ(spec.streaming, stream) << want.name;
    EXPECT_EQ(entry->handler.is_stream(), stream) << want.name;
    // Bytes 4, 5 and 7 are the same for all rows, and byte 6 follows the kind. Bytes 4 to 7 are
    // thus 1, 0, 1, 0 for proof.run, a stream, and 1, 0, 0, 0 for style.get, a query.
    const auto packed = spec.packed();
    EXPECT_EQ(packed[4], 1) << want.name;
    EXPECT_EQ(packed[5], 0) << want.name;
    EXPECT_EQ(packed[6], stream ? 1 : 0) << want.name;
    EXPECT_EQ(packed[7], 0) << want.name;
    // Makes sure that indexes 0 and 1 exist before they are read. The two checks after it demand
    // exactly one leading space, so both "Get" and two spaces before "Get" would fail.
    ASSERT_GE(spec.description.size(), 2u);
    EXPECT_EQ(spec.description[0], ' ') << want.name;
    EXPECT_NE(spec.description[1], ' ') << want.name;
  }
  // Both names are rows of expected(), and a missing one would have ended the test in the loop, so
  // find cannot return null here.
  EXPECT_EQ(registry_.find("style.get")->spec.description, " Get a style profile.");
  EXPECT_EQ(registry_.find("research.run")->spec.description,
            " Web research in four stages; queries need explicit approval of their exact bytes "
            "(never autonomous).");
}

// The registry's texts, byte for byte, as front ends and tool listings show them.
TEST_F(AssistOps, DescriptionsAreTheRegistryTexts) {
  // The leading space belongs to each text and is compared with it, as are the capitals:
  // cowrite.edit begins in lower case while the others do not.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"style.get", " Get a style profile."},
      {"style.update", " Edit a style profile and its never-use phrases."},
      {"cowrite.start",
       " \"Write with AI\": open a co-writing session for a draft (in memory, per composer; "
       "nothing stored)."},
      {"cowrite.cancel",
       " Close a session (panel closed, composer gone); a running turn is cancelled."},
      {"cowrite.edit",
       " an AI action on a selected text (fix grammar, format, an instruction): one model "
       "call, returns the replacement Markdown; nothing is stored, sent or looked up; the text "
       "is data."},
  };
  for (const auto& [name, text] : cases) {
    const auto* entry = registry_.find(name);
    ASSERT_NE(entry, nullptr) << name;
    EXPECT_EQ(entry->spec.description, text) << name;
  }
}

// Reads ops::table() itself, because lookups by name, as in the tests above, would pass with the
// rows in any order. An operation added in the middle fails here even if its spec is right.
TEST_F(AssistOps, RegistrationOrderIsFixed) {
  const std::vector<std::string> order = {
      "proof.run",       "proof.feedback", "proof.presend",     "calendar.quickAdd",
      "draft.translate", "ai.draft.start", "ai.draft.refresh",  "ai.job.attach",
      "ai.job.cancel",   "style.build",    "style.get",         "style.update",
      "cowrite.start",   "cowrite.turn",   "cowrite.insert",    "cowrite.edit",
      "cowrite.cancel",  "research.run",   "message.translate", "calendar.eventFromMail",
      "research.get"};
  std::vector<std::string> names;
  for (const auto& row : ops::table()) names.emplace_back(row.name);
  EXPECT_EQ(names, order);
}

// Stands for every kind of id in the cases: session, draft, job and finding. No record exists
// behind it, so a valid cowrite.insert ends in "not found". The cases also derive its other
// accepted spellings: without hyphens, in braces and with the urn:uuid: prefix.
constexpr const char* kUuid = "0190c5a4-5b7e-7c3d-9a1b-2c3d4e5f6a7b";

struct InputCase {
  std::string op;
  json input;
  // Says whether the reader accepts the input, not whether the operation succeeds. Most valid
  // cases still end in an error, "service not wired".
  bool valid;
};

// The cases sit on the edges of the number ranges. Revisions and proposal ids are unsigned 32-bit:
// 4294967295 is read, 4294967296 refused. fromSeq is unsigned 64-bit. The threadId of
// ai.draft.start takes the whole signed 64-bit range, while that of the research operations starts
// at 0. A number written as floating point is refused even when whole, such as 4.0 or 1e3. Null
// stands for an absent optional field, but not for a patch of style.update.
std::vector<InputCase> input_cases() {
  // nlohmann's braced lists become an object when every item is a pair that starts with a string,
  // and an array otherwise. This one is {"type": "account", "accountId": 3}, while {{0, 1}, {2}}
  // in the cases below is [[0, 1], [2]]. Empty braces would give null, which is why empty inputs
  // are spelled json::object() and json::array().
  const json scope = {{"type", "account"}, {"accountId", 3}};
  return {
      // Extra key, missing key, wrong kinds.
      {"cowrite.cancel", {{"sessionId", kUuid}}, true},
      {"cowrite.cancel", {{"sessionId", kUuid}, {"extra", 1}}, false},
      {"cowrite.cancel", json::object(), false},
      {"cowrite.cancel", {{"sessionId", 7}}, false},
      {"cowrite.cancel", {{"sessionId", "not-a-uuid"}}, false},
      {"cowrite.cancel", {{"sessionId", "0190c5a45b7e7c3d9a1b2c3d4e5f6a7b"}}, true},
      {"cowrite.cancel", {{"sessionId", std::string("{") + kUuid + "}"}}, true},
      {"cowrite.cancel", {{"sessionId", std::string("urn:uuid:") + kUuid}}, true},
      // The array form: every field in order, optional ones as null.
      {"cowrite.turn", json::array({kUuid, "hello", nullptr}), true},
      {"cowrite.turn", json::array({kUuid, "hello"}), false},
      {"cowrite.turn", json::array({kUuid, "hello", true, 1}), false},
      {"cowrite.turn", {{"sessionId", kUuid}, {"text", "hi"}, {"instruction", "yes"}}, false},
      {"cowrite.turn", {{"sessionId", kUuid}, {"text", "hi"}}, true},
      {"cowrite.insert", {{"sessionId", kUuid}, {"proposalId", 2}}, true},
      {"cowrite.insert", {{"sessionId", kUuid}, {"proposalId", "2"}}, false},
      {"cowrite.insert", {{"sessionId", kUuid}, {"proposalId", 4294967296LL}}, false},
      {"ai.draft.refresh", {{"draftId", kUuid}, {"baseRev", -1}}, false},
      {"ai.draft.refresh", {{"draftId", kUuid}, {"baseRev", 1.5}}, false},
      {"ai.draft.refresh", {{"draftId", kUuid}, {"baseRev", 4}}, true},
      {"ai.draft.refresh", {{"draftId", kUuid}, {"baseRev", 4294967295LL}}, true},
      {"ai.draft.refresh", {{"draftId", kUuid}, {"baseRev", 4294967296LL}}, false},
      {"ai.draft.refresh", {{"draftId", kUuid}}, false},
      {"research.get", json::object(), true},
      {"research.get", {{"threadId", nullptr}, {"researchId", 4}}, true},
      {"research.get", {{"researchId", 0}, {"threadId", 0}}, true},
      // Research and thread ids are never negative: such an input does not fit the record.
      {"research.get", {{"researchId", -1}}, false},
      {"research.get", {{"threadId", -5}}, false},
      {"research.get", {{"researchId", 4}, {"threadId", -1}}, false},
      {"research.run", json::object(), false},
      {"research.run", "text", false},
      {"research.run", 5, false},
      {"research.run", {{"threadId", 0}}, true},
      {"research.run", {{"threadId", -1}}, false},
      {"research.run", {{"threadId", -9223372036854775807LL - 1}}, false},
      {"proof.feedback",
       {{"draftId", kUuid}, {"findingIds", {kUuid}}, {"verdict", "dismissed"}},
       true},
      {"proof.feedback",
       {{"draftId", kUuid}, {"findingIds", {kUuid}}, {"verdict", "ignored"}},
       false},
      {"proof.feedback",
       {{"draftId", kUuid}, {"findingIds", {kUuid}}, {"verdict", "Accepted"}},
       false},
      {"proof.feedback",
       {{"draftId", kUuid}, {"findingIds", {kUuid, 3}}, {"verdict", "accepted"}},
       false},
      {"proof.run",
       {{"draftId", kUuid}, {"rev", 1}, {"checks", {"grammar", "availability"}}},
       true},
      {"proof.run", {{"draftId", kUuid}, {"rev", 1}, {"checks", {"Grammar"}}}, false},
      {"proof.run", {{"draftId", kUuid}, {"rev", 1}, {"blocks", {{0, 1}, {2}}}}, true},
      {"proof.run", {{"draftId", kUuid}, {"rev", 1}, {"blocks", {{-1}}}}, false},
      {"style.get", {{"scope", {{"type", "global"}}}}, true},
      {"style.get", {{"scope", json::array({"account", 3})}}, true},
      {"style.get", {{"scope", "global"}}, false},
      {"style.get", {{"scope", {{"type", "team"}}}}, false},
      {"style.get",
       {{"scope", {{"type", "recipient"}, {"participantId", 4}, {"contextGroupId", 1}}}},
       true},
      {"style.update", {{"scope", scope}}, true},
      {"style.update", {{"scope", scope}, {"text", nullptr}}, false},
      {"style.update",
       {{"scope", scope},
        {"neverPhrases", {{"type", "set"}, {"value", {"Cheers"}}}},
        {"preferredLanguage", {{"type", "clear"}}}},
       true},
      {"style.build", {{"scope", scope}, {"from", 1}, {"to", 2}}, true},
      {"style.build", {{"scope", scope}, {"from", 1}}, false},
      // Times are signed 64-bit integers: before 1970 is a time, past the range is none.
      {"style.build", {{"scope", scope}, {"from", -5}, {"to", 2}}, true},
      {"style.build", {{"scope", scope}, {"from", 1}, {"to", 9223372036854775808ULL}}, false},
      {"research.get", nullptr, false},
      {"research.get", true, false},
      {"research.get", json::array({nullptr, nullptr}), true},
      {"research.get", json::array({nullptr, nullptr, nullptr}), false},
      {"cowrite.insert", {{"sessionId", kUuid}, {"proposalId", 4294967295LL}}, true},
      {"proof.run", {{"draftId", kUuid}, {"rev", 1}, {"blocks", {{4294967296LL}}}}, false},
      {"cowrite.edit", {{"draftId", kUuid}, {"text", "t"}, {"action", "format"}}, true},
      {"cowrite.edit", {{"draftId", kUuid}, {"text", "t"}, {"action", "rewrite"}}, false},
      {"ai.draft.start", {{"threadId", 4}, {"instruction", "short"}}, true},
      {"ai.draft.start", {{"threadId", 9223372036854775807LL}}, true},
      {"ai.draft.start", {{"threadId", 9.3e18}}, false},
      {"ai.draft.start", {{"threadId", -9223372036854775807LL - 1}, {"messageId", -1}}, true},
      {"ai.draft.start", {{"threadId", "4"}}, false},
      {"ai.draft.start", {{"messageId", 4}}, false},
      {"calendar.quickAdd", {{"text", "lunch"}, {"accountId", 1}, {"calendarId", nullptr}}, true},
      {"message.translate", {{"messageId", 1}, {"lang", "de"}}, true},
      {"calendar.eventFromMail", {{"messageId", 1}}, true},
      {"draft.translate", {{"draftId", kUuid}, {"rev", 2}, {"lang", "fr"}}, true},
      {"proof.presend", {{"draftId", kUuid}}, false},
      {"ai.job.attach", {{"jobId", kUuid}, {"fromSeq", 18446744073709551615ULL}}, true},
      {"ai.job.attach", {{"jobId", kUuid}, {"fromSeq", -1}}, false},
      {"ai.job.attach", {{"jobId", kUuid}, {"fromSeq", nullptr}}, true},
      {"ai.job.attach", {{"jobId", kUuid}, {"fromSeq", 1.5}}, false},
      {"ai.job.attach", {{"jobId", kUuid}, {"seq", 1}}, false},
      {"ai.job.attach", {{"fromSeq", 1}}, false},
      {"ai.job.attach", json::array({kUuid, 3}), true},
      {"ai.job.attach", json::array({kUuid, nullptr}), true},
      {"ai.job.cancel", {{"jobId", kUuid}}, true},
      {"cowrite.start", {{"draftId", kUuid}}, true},
      {"ai.draft.start", {{"threadId", 4.0}}, false},
      {"proof.presend", {{"draftId", kUuid}, {"rev", 2.0}}, false},
      {"ai.job.attach", {{"jobId", kUuid}, {"fromSeq", 1e3}}, false},
      {"style.get", {{"scope", json::array({"account"})}}, false},
      {"style.get", {{"scope", json::array({"global"})}}, true},
      {"style.get", {{"scope", json::array({"account", 3, 4})}}, false},
      // A scope's keys beyond its variant's are ignored.
      {"style.get", {{"scope", {{"type", "account"}, {"accountId", 3}, {"x", 1}}}}, true},
      {"style.get", {{"scope", {{"type", "global"}, {"accountId", 3}}}}, true},
      {"style.get", {{"scope", {{"type", "account"}}}}, false},
      {"style.update", {{"scope", scope}, {"text", {{"type", "keep"}}}}, true},
      {"style.update", {{"scope", scope}, {"text", {{"type", "set"}}}}, false},
      {"proof.feedback",
       {{"draftId", kUuid}, {"findingIds", json::array()}, {"verdict", "accepted"}},
       true},
      {"research.get", json::array({4}), false},
      {"message.translate", {{"messageId", 1}, {"lang", "de"}, {"sourceLang", nullptr}}, true},
      {"cowrite.edit",
       {{"draftId", kUuid}, {"text", "t"}, {"action", "instruct"}, {"instruction", nullptr}},
       true},
      {"proof.run",
       {{"draftId", kUuid}, {"rev", 1}, {"checks", {"sender_mailbox", "unresolved_commitments"}}},
       true},
      {"proof.run", {{"draftId", kUuid}, {"rev", 1}, {"blocks", {1}}}, false},
      // The array form holds a patch as its object: null is no patch.
      {"style.update",
       json::array({scope, {{"type", "keep"}}, {{"type", "clear"}}, {{"type", "keep"}}}), true},
      {"style.update", json::array({scope, nullptr, nullptr, nullptr}), false},
      {"style.update", json::array({scope}), false},
      {"style.get", {{"scope", json::array({"recipient", 4, 1})}}, true},
      {"style.get", {{"scope", json::array({"recipient", 4})}}, false},
      // Past either 64-bit range, and a text where a string is wanted.
      {"ai.job.attach",
       {{"jobId", kUuid}, {"fromSeq", json::parse("18446744073709551616")}},
       false},
      {"ai.draft.start", {{"threadId", 9223372036854775808ULL}}, false},
      {"cowrite.turn", {{"sessionId", kUuid}, {"text", 5}}, false},
      {"cowrite.turn", {{"sessionId", kUuid}, {"text", "hi"}, {"instruction", nullptr}}, true},
      {"proof.feedback",
       {{"draftId", kUuid}, {"findingIds", {"0190c5a4-5b7e"}}, {"verdict", "accepted"}},
       false},
      {"proof.presend", {{"draftId", kUuid}, {"rev", 4294967296LL}}, false},
  };
}

// Each case ends in one of four ways: {} for a valid cowrite.cancel, kNotFound for a valid
// cowrite.insert, kInternal for any other valid input and kValidationFailed for an invalid one.
// For ai.draft.refresh, baseRev 4294967295 gives "service not wired" and 4294967296 gives the
// schema error, so the two codes show on which side of the reader the call stopped.
TEST_F(AssistOps, InputsAreReadStrictly) {
  for (const auto& c : input_cases()) {
    auto out = call(c.op, c.input);
    // Closing a session needs nothing but the component: an unknown one closes as {}.
    if (c.valid && c.op == "cowrite.cancel") {
      ASSERT_TRUE(out.has_value()) << c.input.dump();
      EXPECT_EQ(*out, json::object());
      // Leaves the loop body early because the checks further down require an error, and this case
      // has none.
      continue;
    }
    // Inserting a proposal reaches the session table, which knows no such session.
    if (c.valid && c.op == "cowrite.insert") {
      ASSERT_FALSE(out.has_value());
      EXPECT_EQ(out.error().code, ErrorCode::kNotFound);
      EXPECT_EQ(out.error().message, "co-writing session not found");
      continue;
    }
    // Invalid inputs of cowrite.cancel and cowrite.insert come down here as well, since the two
    // branches above take just their valid ones.
    ASSERT_FALSE(out.has_value()) << c.op << " " << c.input.dump();
    const auto& e = out.error();
    EXPECT_FALSE(e.retryable);
    // Neither error carries details, so a refusal does not say which field was wrong.
    EXPECT_FALSE(e.details.has_value()) << c.op << " " << c.input.dump();
    if (c.valid) {
      EXPECT_EQ(e.code, ErrorCode::kInternal) << c.op << " " << c.input.dump();
      EXPECT_EQ(e.message, "service not wired");
    } else {
      EXPECT_EQ(e.code, ErrorCode::kValidationFailed) << c.op << " " << c.input.dump();
      EXPECT_EQ(e.message, "input does not match the operation schema");
    }
  }
}

TEST_F(AssistOps, WithoutTheComponentEveryOperationIsNotWiredAfterItsInputIsRead) {
  // One operation of each kind: a query, a command and a stream. With the component present
  // cowrite.cancel succeeds on this same input, so its failure here comes from the missing Assist
  // alone.
  const std::map<std::string, json> valid = {
      {"research.get", json::object()},
      {"cowrite.cancel", {{"sessionId", kUuid}}},
      {"proof.run", {{"draftId", kUuid}, {"rev", 0}}},
  };
  for (const auto& [op, input] : valid) {
    auto out = call(op, input, /*with_assist=*/false);
    ASSERT_FALSE(out.has_value()) << op;
    EXPECT_EQ(out.error().code, ErrorCode::kInternal);
    EXPECT_EQ(out.error().message, "service not wired");
    // A bad input is refused before the missing service is noticed.
    auto bad = call(op, json::array({1, 2, 3, 4, 5}), /*with_assist=*/false);
    // The array [1, 2, 3, 4, 5] fits none of the three: research.get takes two elements, and the
    // other two need a UUID, which no element is. Getting kValidationFailed rather than kInternal
    // proves that reading comes before the lookup of the component.
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().code, ErrorCode::kValidationFailed) << op;
  }
}

// Which windows and callers the kernel admits to the assist operations: a compose window
// all but the two main-window style edits, a print window only the two read queries, the
// meeting window none; outside clients none; workflows only the three that name them.
TEST(AssistAdmission, WindowsAndCallersTable) {
  // Declared before the dispatcher, which takes its executor, so that it is destroyed after it. It
  // is never run in this test, as entry answers at once.
  asio::io_context io;
  kernel::Registry registry;
  ops::register_operations(registry);
  // The registry is moved from here, so it has to be filled before this line, and the loop below
  // takes its names from ops::table() instead. The empty context is enough because no handler
  // runs.
  kernel::Dispatcher dispatcher(std::move(registry), kernel::Ctx::builder().build(),
                                io.get_executor());
  const std::set<std::string> main_only = {"style.build", "style.update"};
  // These are the two operations of kind kQuery in expected().
  const std::set<std::string> print = {"research.get", "style.get"};
  const std::set<std::string> workflow = {"research.get", "ai.draft.start", "research.run"};
  // Tells whether entry lets the caller through, and records a failure if a refusal has any code
  // but kPermissionDenied. The input is an empty object for every operation, although
  // cowrite.cancel and others would refuse it: admission does not read the input against the
  // operation's schema.
  const auto admitted = [&](const std::string& op, const kernel::Caller& caller) {
    auto found = dispatcher.entry(op, caller, json::object());
    if (!found) {
      EXPECT_EQ(found.error().code, ErrorCode::kPermissionDenied) << op;
    }
    return found.has_value();
  };
  for (const auto& row : ops::table()) {
    const std::string op(row.name);
    // Adds the operation's name to each failure in this round of the loop, which the checks below
    // do not print themselves.
    SCOPED_TRACE(op);
    EXPECT_TRUE(admitted(op, kernel::Caller::ui("main")));
    EXPECT_EQ(admitted(op, kernel::Caller::ui("compose-1")), !main_only.contains(op));
    EXPECT_EQ(admitted(op, kernel::Caller::ui("print")), print.contains(op));
    EXPECT_FALSE(admitted(op, kernel::Caller::ui("meeting")));
    // The caller holds kRead, kDraft and kAdmin, which are all the scopes the assist operations
    // use. The refusal therefore cannot come from a missing scope.
    EXPECT_FALSE(admitted(op, kernel::Caller::mcp(3,
                                                  std::vector<kernel::Scope>{kernel::Scope::kRead,
                                                                             kernel::Scope::kDraft,
                                                                             kernel::Scope::kAdmin},
                                                  {})));
    EXPECT_EQ(admitted(op, kernel::Caller::workflow(1, {})), workflow.contains(op));
  }
  // A caller limited to some accounts has every account id of its input checked first.
  auto limited = kernel::Caller::ui("main");
  // From here on the account list decides. The lambda above does not fit these checks: it sends no
  // accountId and expects kPermissionDenied, whereas an account outside the list is answered with
  // kNotFound. With the list {1}, accountId 1 passes and accountId 2 gives "account not found".
  limited.accounts = std::vector<kernel::AccountId>{kernel::AccountId(1)};
  EXPECT_TRUE(dispatcher.entry("calendar.quickAdd", limited, {{"text", "x"}, {"accountId", 1}}));
  const auto other =
      dispatcher.entry("calendar.quickAdd", limited, {{"text", "x"}, {"accountId", 2}});
  ASSERT_FALSE(other.has_value());
  EXPECT_EQ(other.error().code, ErrorCode::kNotFound);
  EXPECT_EQ(other.error().message, "account not found");
}

// Runs a small handler of its own through a real dispatcher and channel, so the numbers are
// checked both inside the handler, by last_seq, and at the receiving end.
TEST(AssistFrameEmitter, FramesAreNumberedFromOneInOrderAndBadOnesUseNoNumber) {
  asio::io_context io;
  kernel::Registry registry;
  // The handler is registered under the catalogue's own spec of proof.run, so the dispatcher
  // treats it as that stream. Call<> names no component, which is why the empty context below is
  // enough.
  kernel::frame::add(
      registry, *kernel::catalogue::spec("proof.run"),
      [](kernel::frame::Call<>, ProofRunInput in, kernel::FrameSender frames,
         kernel::CancelToken) -> asio::awaitable<kernel::ApiResult<ProofRunSummary>> {
        // The emitter takes over the sender, so frames must not be used after this line;
        // everything goes out through emit, which gives the numbers.
        FrameEmitter emitter(std::move(frames));
        emitter.emit(ProofFrame(proof_frame::CheckDone{ProofCheck::kGrammar, 0}));
        ProofFinding broken;
        // The byte 0xff never occurs in valid UTF-8, so this text cannot be written as JSON. The
        // space after it also ends the hex escape.
        broken.expected_text = "not \xff text";
        emitter.emit(ProofFrame(broken));
        emitter.emit(ProofFrame(ProofRunSummary{in.rev, 0, 0}));
        // Three calls to emit but two numbers: checkDone takes 1, the broken finding takes none,
        // and the summary takes 2. Had the broken one used a number, the receiver would see a gap
        // between 1 and 3.
        EXPECT_EQ(emitter.last_seq(), 2u);
        co_return ProofRunSummary{in.rev, 0, 0};
      });
  kernel::Dispatcher dispatcher(std::move(registry), kernel::Ctx::builder().build(),
                                io.get_executor());
  auto [sink, rx] = kernel::ChannelSink::make();
  auto id = dispatcher.start_stream(kernel::Caller::ui("main"), "proof.run",
                                    {{"draftId", kUuid}, {"rev", 7}}, sink);
  ASSERT_TRUE(id.has_value());
  // Drives the job on this thread until no work is left, so the frames are all in the channel
  // before it is drained.
  io.run();
  std::vector<std::uint64_t> seqs;
  std::vector<std::string> types;
  for (const auto& [job, item] : rx.drain()) {
    // The channel can carry items other than frames; get_if gives null for those and they are
    // skipped, so they do not count in the sequence.
    if (const auto* frame = std::get_if<kernel::StreamFrame>(&item)) {
      seqs.push_back(frame->seq);
      types.push_back(frame->value->at("type").get<std::string>());
    }
  }
  // Compared as whole vectors, so a gap, a repeated number, a wrong order or a frame for the
  // broken finding would each fail.
  EXPECT_EQ(seqs, (std::vector<std::uint64_t>{1, 2}));
  EXPECT_EQ(types, (std::vector<std::string>{"checkDone", "done"}));
}

}  // namespace
}  // namespace orvel::assist
