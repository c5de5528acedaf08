// A triage test with the real actions service over triage's registered effects, and the
// helpers to classify, suggest, apply, undo and read rows back.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "fixture.h"
#include "orvel/actions/actions.h"
#include "orvel/kernel/effects.h"
#include "orvel/triage/effects.h"
#include "orvel/triage/feedback.h"
#include "orvel/triage/suggestions.h"

namespace orvel::triage::testing {

namespace act = contract::actions;

// Runs real actions against the fixture's database. The constructor fills registry_ with triage's
// effects and hands that same registry to actions_, so what a test applies or undoes shows up in
// the rows that the text helpers at the end read back.
class EffectsTest : public TriageTest {
 protected:
  EffectsTest() {
    add_account(1);
    add_account(2);
    // The model's views count only while AI sorting is on.
    set("ai.categorize", true);
    // The setting is not enough by itself: each account row has its own ai_enabled column, and a
    // cleared one turns AI off for that account.
    exec("UPDATE account SET ai_enabled = 1");
    registry_ = std::make_shared<kernel::EffectRegistry>();
    effects::register_effects(*registry_);
    actions_ = std::make_shared<actions::Actions>(
        actions::ActionsDeps{.effects = registry_,
                             .timers = kernel_.due,
                             .clock = clock_,
                             .suggestions = std::make_shared<TriageSuggestions>(),
                             .feedback = std::make_shared<TriageFeedback>()});
  }

  // Classifies the message and re-projects its conversation.
  void place(const Stored& s, const std::string& category, const std::string& by,
             bool urgent = false, std::optional<std::string> why = std::nullopt,
             std::optional<std::string> one_liner = std::nullopt) {
    auto r = writing([&](store::WriteTx& tx) -> Result<void> {
      auto st = tx.conn().prepare(
          "INSERT OR REPLACE INTO classification(message_id, category, urgent, decided_by, why, "
          "one_liner, created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, 5)");
      if (!st) return std::unexpected(db::sql(st.error()));
      (void)st->bind(1, s.message);
      (void)st->bind(2, category);
      (void)st->bind(3, urgent ? 1 : 0);
      (void)st->bind(4, by);
      // An unbound parameter is NULL in SQLite, so a reason or one-liner that was not given is
      // stored as NULL and not as an empty string.
      if (why) (void)st->bind(5, *why);
      if (one_liner) (void)st->bind(6, *one_liner);
      if (auto ok = st->run(); !ok) return std::unexpected(db::sql(ok.error()));
      // Marks the conversation as changed in the same transaction; without it the classification
      // row would be new while the conversation's projected view stayed as it was.
      tx.touch_conversation(s.conversation);
      return {};
    });
    // ASSERT_THAT returns from this helper alone, which is why it returns void; the calling test
    // carries on after a failure here.
    ASSERT_THAT(r, IsOk());
  }

  // Returns the new suggestion's id, or 0 when the write fails, so a test can compare against 0
  // before it uses the id.
  std::int64_t suggest(const Stored& s, act::ActionKind action, SuggestionKind kind) {
    SuggestionProposal p;
    p.action = std::move(action);
    p.why = "because";
    p.target = act::target::Threads{{contract::ids::ThreadId(s.conversation)}};
    p.account_id = 1;
    p.confidence = 0.8F;
    p.kind = kind;
    return writing([&](store::WriteTx& tx) { return TriageSuggestions().propose(tx, p); })
        .value_or(0);
  }

  Result<act::ActionResult> apply(act::ActionKind kind, act::Target target,
                                  kernel::ApplyOptions options = {},
                                  kernel::Caller caller = kernel::Caller::ui("main")) {
    act::ActionRequest request;
    request.kind = std::move(kind);
    request.target = std::move(target);
    return writing(
        [&](store::WriteTx& tx) { return actions_->apply_with(tx, caller, request, options); });
  }
  Result<act::ActionResult> move(std::vector<Stored> to_move, std::string view,
                                 kernel::ApplyOptions options = {},
                                 kernel::Caller caller = kernel::Caller::ui("main")) {
    act::target::Threads threads;
    // The target lists conversations, not messages, so moving one message moves its whole
    // conversation.
    for (const auto& s : to_move) threads.thread_ids.emplace_back(s.conversation);
    return apply(act::kind::Recategorize{contract::enums::ViewKey(std::move(view))},
                 std::move(threads), options, std::move(caller));
  }
  Result<void> undo(const act::ActionResult& done) {
    return writing([&](store::WriteTx& tx) -> Result<void> {
      // The service finds what to reverse by the action id alone, so the result of the earlier
      // apply must be kept until here.
      ORVEL_TRY_VOID(actions_->undo(tx, kernel::Caller::ui("main"), done.action_id));
      return {};
    });
  }

  // Collects the first column of each row as text. A statement that does not prepare gives an
  // empty list, the same as a query without rows.
  std::vector<std::string> texts(const std::string& sql) {
    std::vector<std::string> out;
    reading([&](const store::Connection& c) {
      auto st = c.prepare(sql);
      while (st && st->step().value_or(false)) out.push_back(st->column_text(0));
      return 0;
    });
    return out;
  }
  std::string status(std::int64_t suggestion) {
    auto got = texts("SELECT status FROM suggestion WHERE id = " + std::to_string(suggestion));
    return got.empty() ? "gone" : got.front();
  }
  std::vector<std::string> decisions() {
    return texts(
        "SELECT conversation_id || ':' || source || ':' || COALESCE(before_view, '-') || '>' || "
        "user_view || ':' || COALESCE(ai_view, '-') FROM view_decision ORDER BY id");
  }
  // Gives one line per incoming message, such as "Lunch=primary/llm/5" after place, which stores 5
  // as the creation time. Joining NULL with || yields NULL, so a message without a classification
  // row falls through to "none".
  std::vector<std::string> routes() {
    return texts(
        "SELECT m.subject || '=' || COALESCE(c.category || '/' || c.decided_by || '/' || "
        "c.created_at, 'none') FROM message m LEFT JOIN classification c ON c.message_id = m.id "
        "WHERE m.is_outgoing = 0 ORDER BY m.id");
  }

  std::shared_ptr<kernel::EffectRegistry> registry_;
  std::shared_ptr<actions::Actions> actions_;
};

}  // namespace orvel::triage::testing
