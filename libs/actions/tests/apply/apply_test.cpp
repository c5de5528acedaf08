// The apply pipeline on a real database: validation, idempotent replay, suggestions,
// approvals, empty targets, the journal row and result, registered effect functions and
// the table of which kinds apply in this build.
#include <cstdint>
#include <limits>
#include <optional>
#include <utility>

#include "../fixture.h"
#include "orvel/actions/journal.h"
#include "orvel/actions/plan.h"

namespace orvel::actions::testing {
namespace {

using contract::actions::ActionKind;
using contract::actions::ActionKindTag;
using ::testing::HasSubstr;
using Json = nlohmann::json;

template <std::size_t... I>
ActionKind kind_at(std::size_t index, std::index_sequence<I...>) {
  ActionKind out;
  ((index == I ? (out.template emplace<I>(), 0) : 0), ...);
  return out;
}
// Supplies the index sequence for all kinds, so a newly added kind is covered without a change
// here.
ActionKind kind_at(std::size_t index) {
  return kind_at(index, std::make_index_sequence<contract::actions::kActionKindCount>{});
}

// A subsystem of the test: one effect function per registry-only kind, each recording one
// field, and a revert writer that puts the field back in a table of its own.
void register_test_subsystem(kernel::EffectRegistry& registry, const store::Db& db) {
  (void)db;
  for (std::size_t i = 0; i < contract::actions::kActionKindCount; ++i) {
    const auto tag = static_cast<ActionKindTag>(i);
    // Kinds the core carries out itself get no test hook, which keeps the note table out of their
    // effects.
    if (!needs_registered_effect(tag)) continue;
    registry.add_hook(
        tag, "test",
        [](store::WriteTx& tx, const EffectCtx& ctx, const ResolvedTarget&, const ActionKind&,
           kernel::EffectLog& log) -> Result<void> {
          // Two layers come back: an error when the query fails, and an empty optional when row 1
          // is absent. The second is a valid first use and is logged as null.
          auto before = tx.conn().query_text("SELECT value FROM note WHERE id = 1");
          if (!before) return std::unexpected(ApiError(ErrorCode::kInternal, "note"));
          // The action id serves as the new value, so a test can tell from the note which action
          // wrote it.
          const std::string after = ctx.action_id.to_string();
          if (auto r = tx.conn().exec("INSERT OR REPLACE INTO note(id, value) VALUES (1, '" +
                                      after + "')");
              !r) {
            return std::unexpected(ApiError(ErrorCode::kInternal, "note"));
          }
          // Before and after are logged as JSON, so a text value old is stored with its quotes and
          // a missing row as a bare null. The revert writer below relies on this form.
          log.push(
              {"note", "1", "value", *before ? Json(**before).dump() : "null", Json(after).dump()});
          return {};
        });
  }
  registry.register_revert("note", "test",
                           [](store::WriteTx& tx, std::string_view key, std::string_view,
                              std::optional<std::string_view> before) -> Result<void> {
                             // Undoes the JSON step of the hook: "old" in quotes becomes plain
                             // old. A missing or null before value becomes an empty text, so the
                             // row is kept and not deleted.
                             const std::string value = before && *before != "null"
                                                           ? Json::parse(*before).get<std::string>()
                                                           : "";
                             auto r = tx.conn().exec("UPDATE note SET value = '" + value +
                                                     "' WHERE id = " + std::string(key));
                             if (!r) return std::unexpected(ApiError(ErrorCode::kInternal, "note"));
                             return {};
                           });
}

// Triage's side of accepting a suggestion: suggestion 7 archives the thread it names.
class TestSuggestions final : public kernel::SuggestionsApi {
 public:
  // Set by the fixture once its conversation exists; until then suggestion 7 would name thread 0.
  std::int64_t thread = 0;
  Result<kernel::SuggestedAction> resolve(store::WriteTx&,
                                          contract::ids::SuggestionId id) override {
    // Suggestion 8 resolves to accepting another suggestion, the nested case the pipeline has to
    // refuse.
    if (id.value() == 8) {
      return kernel::SuggestedAction{kind::AcceptSuggestion{}, target::None{}};
    }
    // Every id other than 7 and 8 is unknown.
    if (id.value() != 7)
      return std::unexpected(ApiError(ErrorCode::kNotFound, "suggestion not found"));
    return kernel::SuggestedAction{kind::Archive{},
                                   target::Threads{{contract::ids::ThreadId(thread)}}};
  }
};

class ApplyTest : public ActionsTest {
 protected:
  // Builds one account with one conversation. The conversation must exist before its id is handed
  // to the suggestions, and the note table before any hook runs.
  ApplyTest() {
    add_account(1);
    std::tie(message_, thread_) = mail({});
    exec("CREATE TABLE note(id INTEGER PRIMARY KEY, value TEXT)");
    register_test_subsystem(*registry_, db());
    suggestions_->thread = thread_;
    deps_.suggestions = suggestions_;
  }
  // Counts the journal rows; the tests compare it before and after to show that a refused or empty
  // action left none.
  std::int64_t actions_count() { return count("SELECT count(*) FROM action"); }

  std::int64_t message_ = 0;
  std::int64_t thread_ = 0;
  std::shared_ptr<TestSuggestions> suggestions_ = std::make_shared<TestSuggestions>();
};

TEST_F(ApplyTest, WhyIsCountedInCharacters) {
  auto with_why = [&](std::string why) {
    auto r = on_threads(kind::MarkRead{}, {thread_});
    r.why = std::move(why);
    return apply(r);
  };
  std::string ok;
  // Each é takes two bytes in UTF-8, so 140 of them are 280 bytes. A limit counted in bytes would
  // refuse this text, while one more letter makes 141 characters and must fail.
  for (int i = 0; i < 140; ++i) ok += "é";
  EXPECT_THAT(with_why(ok), IsOk());
  EXPECT_THAT(with_why(ok + "e"),
              ::orvel::testing::ErrorIs(
                  ApiErrorIs(ErrorCode::kValidationFailed, "why must be at most 140 characters")));
}

// Sends one request under the key k1 and then varies one thing at a time: the labels, the target,
// the wording, the caller and finally the clock.
TEST_F(ApplyTest, ReplayAnswersTheFirstActionAndRefusesAnotherRequest) {
  auto [other_message, other_thread] = mail({.thread = "u"});
  (void)other_message;
  const contract::actions::LabelRef work = contract::actions::label_ref::Name{"Work"};
  add_label(1, "Work");
  auto first_request = on_threads(kind::Label{{work}, {}}, {thread_});
  first_request.idempotency_key = "k1";
  auto first = apply(first_request);
  ASSERT_THAT(first, IsOk());
  EXPECT_EQ(first->affected, 1u);
  // Taken after the first apply, so any further row would come from a replay.
  const auto rows = actions_count();
  const auto intents = count("SELECT count(*) FROM label_intent");

  auto again = apply(first_request);
  ASSERT_THAT(again, IsOk());
  EXPECT_EQ(again->action_id, first->action_id);
  // The replay names the first action but counts nothing as affected, since this call changed
  // nothing.
  EXPECT_EQ(again->affected, 0u);
  EXPECT_EQ(again->undo, first->undo);
  EXPECT_EQ(actions_count(), rows);
  EXPECT_EQ(count("SELECT count(*) FROM label_intent"), intents);

  const auto conflict = ::orvel::testing::ErrorIs(
      ApiErrorIs(ErrorCode::kConflict, "idempotency key already used for a different request"));
  auto other_labels = first_request;
  // Removes the label instead of adding it: the same kind and key, yet a different request.
  other_labels.kind = kind::Label{{}, {work}};
  EXPECT_THAT(apply(other_labels), conflict);
  // The same key and kind on another conversation did nothing there: refused, not answered.
  auto other_target = first_request;
  other_target.target = target::Threads{{contract::ids::ThreadId(other_thread)}};
  EXPECT_THAT(apply(other_target), conflict);
  EXPECT_EQ(count("SELECT count(*) FROM label_intent i JOIN message m ON m.id = i.message_id "
                  "WHERE m.conversation_id = " +
                  std::to_string(other_thread)),
            0);
  // The caller's words change nothing that is done.
  auto reworded = first_request;
  reworded.why = "because";
  EXPECT_THAT(apply(reworded), IsOk());
  // A caller limited to other accounts does not learn of the action.
  auto limited = kernel::Caller::ui("main");
  // The conversation belongs to account 1. This caller gets the same conflict as a mismatched
  // request, so the answer does not tell that the action exists.
  limited.accounts = std::vector<contract::ids::AccountId>{contract::ids::AccountId(2)};
  EXPECT_THAT(apply(first_request, limited), conflict);

  // The replay offers undo only before the stored deadline, not at it.
  ASSERT_TRUE(first->undo.has_value());
  // One millisecond before the deadline the undo is still offered, and it is the first one, not a
  // renewed one.
  clock_->set(first->undo->expires_at.value() - 1);
  auto before_deadline = apply(first_request);
  ASSERT_THAT(before_deadline, IsOk());
  EXPECT_EQ(before_deadline->undo, first->undo);
  // Exactly at the deadline the replay still succeeds with the same action and summary, only
  // without undo.
  clock_->set(first->undo->expires_at.value());
  auto at_deadline = apply(first_request);
  ASSERT_THAT(at_deadline, IsOk());
  EXPECT_EQ(at_deadline->action_id, first->action_id);
  EXPECT_FALSE(at_deadline->undo.has_value());
  EXPECT_FALSE(at_deadline->partial);
  EXPECT_EQ(at_deadline->summary_key, "toast.labeled");
}

// A preset resolves against the clock, so its moment moves between two sendings of one request.
// Comparing the times would turn an honest replay into a conflict.
TEST_F(ApplyTest, ReplayOfASnoozeComparesOnlyItsPreset) {
  auto request =
      on_threads(kind::Snooze{std::string("tomorrow"), contract::wire::Ts(0)}, {thread_});
  request.idempotency_key = "snooze-1";
  auto first = apply(request);
  // The request asked for time 0, so a moment after kNow can only come from the preset.
  ASSERT_THAT(first, IsOk());
  EXPECT_GT(state(thread_, states::Col::kSnoozedUntil).get<std::int64_t>(), kNow)
      << "the preset resolved the time";
  // Moves the clock on by one hour, and the next request also carries another time, 123 instead of
  // 0. Only the preset name stays the same.
  clock_->advance(3'600'000);
  request.kind = kind::Snooze{std::string("tomorrow"), contract::wire::Ts(123)};
  auto again = apply(request);
  ASSERT_THAT(again, IsOk());
  EXPECT_EQ(again->action_id, first->action_id);
  // Another preset under the used key is a different request and is refused.
  request.kind = kind::Snooze{std::string("next_week"), contract::wire::Ts(123)};
  EXPECT_THAT(apply(request),
              ::orvel::testing::ErrorIs(::testing::Field(&ApiError::code, ErrorCode::kConflict)));
}

// A snooze naming a preset takes its moment from the user's list when that is a non-empty
// list of presets, else from the built-in ones; an id the list lacks, or a rule that does
// not resolve, keeps the time the request gave. The journal keeps the resolved snooze.
TEST_F(ApplyTest, SnoozePresetsComeFromTheStoredListOrTheBuiltInOnes) {
  // The request's own time is three days ahead and the user's preset 30 minutes ahead, so the
  // result shows which source was used.
  const std::int64_t asked = kNow + 3 * 86'400'000;
  const std::int64_t soon = kNow + 30 * 60'000;
  const std::string soon_preset =
      R"({"id":"soon","labelKey":"k.soon","rule":{"type":"afterMinutes","minutes":30}})";
  // Zero minutes is a rule that does not resolve, although the entry is otherwise well formed.
  const std::string never_preset =
      R"({"id":"soon","labelKey":"k.soon","rule":{"type":"afterMinutes","minutes":0}})";
  struct Case {
    const char* stored;  // the global "snooze.presets"; null: no row
    std::string stored_json;
    std::string preset;
    bool built_in_time;  // the built-in preset's moment, else `want`
    std::int64_t want;
  };
  // One bad element spoils the whole list: with a stray 1 in it, the built-in presets apply. Then
  // soon is unknown and the requested time stays, while tomorrow resolves. A well-formed list
  // replaces the built-in ones entirely, so there tomorrow is unknown.
  const Case cases[] = {
      {"the user's preset", "[" + soon_preset + "]", "soon", false, soon},
      {"a built-in id the user's list lacks", "[" + soon_preset + "]", "tomorrow", false, asked},
      {"an empty list", "[]", "tomorrow", true, 0},
      {"a list with an element that is no preset", "[" + soon_preset + ",1]", "soon", false, asked},
      {"the same list, a built-in id", "[" + soon_preset + ",1]", "tomorrow", true, 0},
      {"a rule that does not resolve", "[" + never_preset + "]", "soon", false, asked},
      {"not a list", "{}", "tomorrow", true, 0},
      {"no row", "", "tomorrow", true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    // Clears the snooze and the setting of the case before, which would otherwise carry over on
    // the shared conversation.
    exec("DELETE FROM conversation_state; DELETE FROM setting WHERE key = 'snooze.presets'");
    if (!c.stored_json.empty()) {
      exec(
          "INSERT INTO setting(scope, key, value_json, updated_at) VALUES ('global', "
          "'snooze.presets', '" +
          c.stored_json + "', 1)");
    }
    auto applied = apply(on_threads(kind::Snooze{c.preset, contract::wire::Ts(asked)}, {thread_}));
    ASSERT_THAT(applied, IsOk());
    const auto until = state(thread_, states::Col::kSnoozedUntil).get<std::int64_t>();
    if (c.built_in_time) {
      // The built-in moment is not worked out here; it is enough that it lies ahead and is not the
      // requested time.
      EXPECT_GT(until, kNow);
      EXPECT_NE(until, asked);
    } else {
      EXPECT_EQ(until, c.want);
    }
    // The journal must hold the resolved moment that the state holds, even where the request asked
    // for another.
    EXPECT_EQ(count("SELECT json_extract(params_json, '$.until') FROM action WHERE id = '" +
                    applied->action_id.to_string() + "'"),
              until);
  }
}

// Each case breaks one rule and names the code and the message, so a refusal by a different check
// fails the test.
TEST_F(ApplyTest, RefusalsInPipelineOrder) {
  const contract::actions::LabelRef a = contract::actions::label_ref::Name{"A"};
  kernel::ApplyOptions approved;
  // Marks the call as coming from an approval, which is not enough for a response that only the
  // user may send.
  approved.approval = contract::ids::ApprovalId::generate();
  auto stranger = kernel::Caller::ui("main");
  // The fixture's conversation is in account 1, so a caller limited to account 9 reaches none of
  // the targets.
  stranger.accounts = std::vector<contract::ids::AccountId>{contract::ids::AccountId(9)};
  struct Case {
    std::string name;
    ActionRequest request;
    kernel::Caller caller;
    kernel::ApplyOptions options;
    ErrorCode code;
    std::string message;
  } cases[] = {
      {"clash",
       on_threads(kind::Label{{a}, {a}}, {thread_}),
       kernel::Caller::ui("main"),
       {},
       ErrorCode::kValidationFailed,
       "a label cannot be added and removed by the same action"},
      {"approval", on_threads(kind::Rsvp{}, {thread_}), kernel::Caller::ui("main"), approved,
       ErrorCode::kPermissionDenied, "only the user can send this response"},
      {"outside",
       on_threads(kind::Archive{}, {thread_}),
       stranger,
       {},
       ErrorCode::kPermissionDenied,
       "targets outside the caller's accounts"},
      {"nothing",
       ActionRequest{kind::Archive{}, target::None{}},
       kernel::Caller::ui("main"),
       {},
       ErrorCode::kValidationFailed,
       "action needs conversations or messages"},
      {"messages that do not exist",
       ActionRequest{kind::Archive{}, target::Messages{{contract::ids::MessageId(99'999)}}},
       kernel::Caller::ui("main"),
       {},
       ErrorCode::kValidationFailed,
       "action needs conversations or messages"},
      {"snooze now",
       on_threads(kind::Snooze{std::nullopt, contract::wire::Ts(kNow)}, {thread_}),
       kernel::Caller::ui("main"),
       {},
       ErrorCode::kValidationFailed,
       "snooze time must be in the future"},
      {"track 0",
       on_threads(kind::Track{0}, {thread_}),
       kernel::Caller::ui("main"),
       {},
       ErrorCode::kValidationFailed,
       "track needs at least one day"},
      {"nested",
       ActionRequest{kind::AcceptSuggestion{contract::ids::SuggestionId(8)}, target::None{}},
       kernel::Caller::ui("main"),
       {},
       ErrorCode::kValidationFailed,
       "suggestion cannot accept a suggestion"},
  };
  for (const auto& c : cases) {
    EXPECT_THAT(apply(c.request, c.caller, c.options),
                ::orvel::testing::ErrorIs(ApiErrorIs(c.code, c.message)))
        << c.name;
  }
  // Checked once after all the cases: no refusal may leave a journal row or a queued job behind.
  EXPECT_EQ(actions_count(), 0);
  EXPECT_EQ(count("SELECT count(*) FROM scheduled_job"), 0);
  auto unwired_deps = deps_;
  // Suggestion 7 is valid, so the missing port is the only thing that can make this call fail.
  unwired_deps.suggestions = nullptr;
  Actions unwired(unwired_deps);
  EXPECT_THAT(write_job(db(),
                        [&](store::WriteTx& tx) {
                          return unwired.apply(
                              tx, kernel::Caller::ui("main"),
                              ActionRequest{kind::AcceptSuggestion{contract::ids::SuggestionId(7)},
                                            target::None{}});
                        }),
              ::orvel::testing::ErrorIs(ApiErrorIs(ErrorCode::kInternal, "suggestions not wired")));
}

// Which kinds apply in this build: every kind whose work is local or comes from registered
// effect functions (a send once its drafts port is wired); the kinds whose remote or calendar
// half is not built yet fail INTERNAL "not wired" and leave nothing behind.
TEST_F(ApplyTest, EveryKindEitherAppliesOrIsNotWiredYet) {
  // All kinds run in tag order on the same conversation with no reset between them, so each one
  // meets the state left by those before it.
  for (std::size_t i = 0; i < contract::actions::kActionKindCount; ++i) {
    const auto tag = static_cast<ActionKindTag>(i);
    ActionKind k = kind_at(i);
    // Default values would be refused for reasons this test is not about: a snooze needs a future
    // time and a track at least one day. The other fields are filled with values that can be
    // applied.
    if (auto* s = std::get_if<kind::Snooze>(&k)) s->until = contract::wire::Ts(kNow + 86'400'000);
    if (auto* t = std::get_if<kind::Track>(&k)) t->days = 3;
    if (auto* r = std::get_if<kind::Recategorize>(&k)) r->view = contract::enums::ViewKey("other");
    if (auto* a = std::get_if<kind::AcceptSuggestion>(&k)) a->id = contract::ids::SuggestionId(7);
    ActionRequest request{std::move(k), target::None{}};
    // Only kinds whose core plan works on conversations get the thread as target; kinds without a
    // core plan keep an empty target.
    const bool needs_threads =
        plan::core_plan(request.kind) && plan::needs_conversations(*plan::core_plan(request.kind));
    if (needs_threads) request.target = target::Threads{{contract::ids::ThreadId(thread_)}};
    // Read anew for each kind, because kinds that applied earlier have added rows of their own.
    const auto before = actions_count();
    auto applied = apply(request);
    const std::string name(contract::actions::json_kind(tag));
    if (tag == ActionKindTag::kSend) {
      // A send freezes its draft through the drafts port, which this fixture leaves out.
      EXPECT_THAT(applied,
                  ::orvel::testing::ErrorIs(ApiErrorIs(ErrorCode::kInternal, "drafts not wired")));
      EXPECT_EQ(actions_count(), before) << name;
    } else if (tag == ActionKindTag::kUnsubscribe || tag == ActionKindTag::kRsvp ||
               tag == ActionKindTag::kDeleteForever) {
      // Applied as far as planning goes: the fixture's thread has no list header, no
      // invitation and nothing in Spam, so nothing is queued and nothing journaled.
      const std::string why = tag == ActionKindTag::kUnsubscribe
                                  ? "no unsubscribe link for this conversation"
                              : tag == ActionKindTag::kRsvp ? "no invitation in this conversation"
                                                            : "nothing in Gmail Spam to delete";
      EXPECT_THAT(applied, ::orvel::testing::ErrorIs(ApiErrorIs(ErrorCode::kValidationFailed, why)))
          << name;
      EXPECT_EQ(actions_count(), before) << name;
    } else if (plan::core_plan(request.kind) &&
               std::holds_alternative<plan::Calendar>(*plan::core_plan(request.kind))) {
      // Planned as far as the checks go: the fixture has no calendars, events or meetings.
      EXPECT_THAT(applied, ::orvel::testing::ErrorIs(
                               ::testing::Field(&ApiError::code, ErrorCode::kNotFound)))
          << name;
      EXPECT_EQ(actions_count(), before) << name;
    } else {
      EXPECT_THAT(applied, IsOk()) << name;
    }
  }
}

// Follows one archive through the answer, the journal row, its effects and the label intent.
TEST_F(ApplyTest, JournalRowAndResultOfAnArchive) {
  auto result = apply(on_threads(kind::Archive{}, {thread_}), kernel::Caller::ui("main"));
  ASSERT_THAT(result, IsOk());
  EXPECT_EQ(result->summary_key, "toast.archived");
  ASSERT_TRUE(result->undo.has_value());
  // The undo window is 2,592,000,000 milliseconds, which is 30 days of 86,400,000.
  EXPECT_EQ(result->undo->expires_at.value(), kNow + 2'592'000'000);
  EXPECT_EQ(result->undo->label_key, "toast.archived");
  EXPECT_FALSE(result->partial);
  const std::string where = " FROM action WHERE id = '" + result->action_id.to_string() + "'";
  // Reads one column of the action's row as text. A failed query, a missing row and a null all
  // show as a dash, so such a column fails its comparison visibly.
  auto text = [&](const std::string& column) {
    auto v = db().read(
        [&](const store::Connection& c) { return c.query_text("SELECT " + column + where); });
    return v && *v ? **v : std::string("-");
  };
  EXPECT_EQ(text("kind"), "archive");
  EXPECT_EQ(text("origin"), "user");
  EXPECT_EQ(text("caller"), "ui:main");
  EXPECT_EQ(text("account_ids_json"), "[1]");
  EXPECT_EQ(text("undo_class"), "reversible");
  EXPECT_EQ(text("status"), "applied");
  // The expected value is itself read by a subquery put in place of a column name, so the check
  // holds whether or not the database has a device id.
  EXPECT_EQ(text("device_id"),
            text("(SELECT COALESCE((SELECT value FROM meta WHERE key = 'device_id'), 'local'))"));
  // The conversation has one message and an archive changes one label on it, hence a single
  // effect.
  EXPECT_EQ(count("SELECT count(*) FROM action_effect WHERE entity = 'message_label' AND "
                  "action_id = '" +
                  result->action_id.to_string() + "'"),
            1);
  EXPECT_EQ(wish(message_, "INBOX"), 0);
  // The comparison is done in SQL and yields 1 when the last writer of the field is this action.
  EXPECT_EQ(count("SELECT last_action_id = '" + result->action_id.to_string() +
                  "' FROM field_version WHERE entity = 'message_label'"),
            1);
}

// At the end of time the undo window stops at the last moment instead of wrapping into the
// past, where the action could never be undone.
TEST_F(ApplyTest, TheUndoWindowAtTheEndOfTimeStopsThere) {
  constexpr std::int64_t kLast = std::numeric_limits<std::int64_t>::max();
  // One second is left before the largest value, so adding the 30-day window would overflow. The
  // deadline is expected to stop at the maximum.
  clock_->set(kLast - 1000);
  auto result = apply(on_threads(kind::Archive{}, {thread_}), kernel::Caller::ui("main"));
  ASSERT_THAT(result, IsOk());
  ASSERT_TRUE(result->undo.has_value());
  EXPECT_EQ(result->undo->expires_at.value(), kLast);
}

TEST_F(ApplyTest, OriginsAndCallerTexts) {
  kernel::ApplyOptions ai;
  ai.origin = contract::enums::Origin::kAi;
  struct Case {
    kernel::Caller caller;
    kernel::ApplyOptions options;
    std::string origin;
    std::string text;
  } cases[] = {
      {kernel::Caller::system(), ai, "ai", "system"},
      {kernel::Caller::system(), {}, "system", "system"},
      {kernel::Caller::ui("main"), ai, "user", "ui:main"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(journal::to_text(origin_of(c.caller, c.options)), c.origin);
    EXPECT_EQ(caller_text(c.caller), c.text);
  }
  kernel::Caller nameless = kernel::Caller::ui("x");
  // A window caller without a window name still gets a text, with a question mark in place of the
  // name.
  nameless.window.reset();
  EXPECT_EQ(caller_text(nameless), "ui:?");
}

// The first pin makes a row and the second finds the conversation pinned. The repeat succeeds but
// offers no undo, as there is nothing to take back.
TEST_F(ApplyTest, StateActionThatChangesNothingLeavesNoRow) {
  ASSERT_THAT(apply(on_threads(kind::Pin{}, {thread_})), IsOk());
  const auto rows = actions_count();
  auto again = apply(on_threads(kind::Pin{}, {thread_}));
  ASSERT_THAT(again, IsOk());
  EXPECT_EQ(again->affected, 0u);
  EXPECT_FALSE(again->undo.has_value());
  EXPECT_EQ(actions_count(), rows);
}

// A state change with nothing to change is no write at all: its commit logs no page.
TEST_F(ApplyTest, StateActionThatChangesNothingWritesNoPage) {
  struct Case {
    const char* name;
    std::optional<ActionKind> before;  // applied first, so that the action finds it done
    ActionKind kind;
  };
  // Pin and aside need a first apply to become empty changes. The reversing kinds are empty on a
  // fresh conversation, so their before is left out.
  const Case cases[] = {
      {"pin a pinned thread", kind::Pin{}, kind::Pin{}},
      {"unpin", std::nullopt, kind::Unpin{}},
      {"aside an aside thread", kind::Aside{}, kind::Aside{}},
      {"unaside", std::nullopt, kind::Unaside{}},
      {"unsnooze", std::nullopt, kind::Unsnooze{}},
      {"untrack", std::nullopt, kind::Untrack{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case has a conversation of its own, so a pin from one cannot affect the next.
    auto [message, thread] = mail({.thread = c.name});
    if (c.before) {
      ASSERT_THAT(apply(on_threads(*c.before, {thread})), IsOk());
    }
    const auto rows = actions_count();
    // Read after the set-up has been written, so the difference covers the repeated action alone.
    const std::uint64_t frames = db().log_frames_written();
    auto again = apply(on_threads(c.kind, {thread}));
    ASSERT_THAT(again, IsOk());
    EXPECT_EQ(again->affected, 0u);
    EXPECT_FALSE(again->undo.has_value());
    EXPECT_EQ(actions_count(), rows);
    // A transaction that rewrote equal values would pass the row count but add frames here.
    EXPECT_EQ(db().log_frames_written(), frames);
  }
}

// Both hooks append to ran, which they hold by reference, so it has to outlive the apply call.
TEST_F(ApplyTest, AcceptedSuggestionRunsTheSuggestedKindAndBothKindsHooks) {
  std::vector<std::string> ran;
  for (auto tag : {ActionKindTag::kArchive, ActionKindTag::kAcceptSuggestion}) {
    registry_->add_hook(
        tag, "test",
        [&ran](store::WriteTx&, const EffectCtx&, const ResolvedTarget& t, const ActionKind& k,
               kernel::EffectLog&) -> Result<void> {
          // Records the kind each hook was given and how many conversations it saw.
          ran.push_back(std::string(contract::actions::json_kind(contract::actions::tag_of(k))) +
                        ":" + std::to_string(t.threads.size()));
          return {};
        });
  }
  auto result =
      apply(ActionRequest{kind::AcceptSuggestion{contract::ids::SuggestionId(7)}, target::None{}});
  ASSERT_THAT(result, IsOk());
  EXPECT_EQ(result->summary_key, "toast.archived");
  // The suggested kind's hook runs first. Both see one conversation although the request named
  // none, because the target comes from the suggestion.
  EXPECT_THAT(ran, ::testing::ElementsAre("archive:1", "acceptSuggestion:1"));
  EXPECT_EQ(wish(message_, "INBOX"), 0);
  // The journal keeps the accepting kind and the suggestion's id, while the summary above speaks
  // of the archive. The stored name has an underscore, unlike the JSON name in ran.
  EXPECT_EQ(count("SELECT suggestion_id FROM action WHERE kind = 'accept_suggestion'"), 7);
}

// A subsystem's effect and revert writer, registered through the kernel's registry, applied
// and undone end to end.
TEST_F(ApplyTest, RegisteredEffectIsJournaledAndUndone) {
  // The earlier value gives the hook something other than null to log, so undo has a real text to
  // restore.
  exec("INSERT INTO note(id, value) VALUES (1, 'old')");
  auto applied = apply(ActionRequest{kind::ViewEdit{}, target::None{}});
  ASSERT_THAT(applied, IsOk());
  EXPECT_EQ(applied->summary_key, "toast.viewSaved");
  auto note = [&] {
    auto v = db().read(
        [](const store::Connection& c) { return c.query_text("SELECT value FROM note"); });
    return v && *v ? **v : std::string("-");
  };
  // The hook writes the action's id, so this proves that it ran inside this very action.
  EXPECT_EQ(note(), applied->action_id.to_string());
  auto undone = undo(applied->action_id);
  ASSERT_THAT(undone, IsOk());
  EXPECT_EQ(undone->status, "undone");
  // Shows the whole way back: the logged before value was handed to the registered revert writer
  // and written to the row.
  EXPECT_EQ(note(), "old");

  // Without a registered function a registry-only kind cannot apply.
  kernel::EffectRegistry empty;
  auto bare = deps_;
  // The other dependencies stay as they were, so the empty registry alone explains the refusal.
  bare.effects = std::make_shared<kernel::EffectRegistry>();
  Actions without(bare);
  EXPECT_THAT(write_job(db(),
                        [&](store::WriteTx& tx) {
                          return without.apply(tx, kernel::Caller::ui("main"),
                                               ActionRequest{kind::Vip{true}, target::None{}});
                        }),
              ::orvel::testing::ErrorIs(
                  ApiErrorIs(ErrorCode::kInternal, "no effect registered for this action kind")));
}

}  // namespace
}  // namespace orvel::actions::testing
