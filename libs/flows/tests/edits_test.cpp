// Workflows created, changed, deleted and run by hand through the write jobs, journaled as
// flowEdit actions by the real actions service and undone through the revert writer; the
// daily timer and the run jobs written through the kernel in the same transaction.
#include "fixture.h"
#include "orvel/flows/knowledge.h"
#include "orvel/flows/notarize.h"
#include "orvel/flows/runner.h"
#include "orvel/flows/templates.h"
#include "orvel/flows/writes.h"

namespace orvel::flows {
namespace {

using testing::ApiErrorIs;
namespace tf = contract::types::flows;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::SizeIs;

// The helpers below run the write jobs directly, each call in a transaction of its own, so a test
// can look at the rows, the journal and the timers between two steps.
class FlowEdits : public testing::FlowsTest {
 protected:
  FlowEdits() {
    // These two are all the accounts there are, so "every account" means the list 1, 2 throughout
    // these tests.
    add_account(1);
    add_account(2);
  }

  // The "switched" flag of the newest journaled edit.
  std::string switched() {
    // SQLite gives a JSON boolean back as 1 or 0, so the result is "1" or "0". It is empty if
    // there is no entry or the entry has no such flag.
    return reading([](const ::orvel::store::Connection& c) {
      return c
          .query_text(
              "SELECT json_extract(params_json, '$.edit.switched') FROM action "
              "ORDER BY seq DESC LIMIT 1")
          ->value_or("");
    });
  }

  // An empty account list asks for every account. The workflow gets the template's default
  // parameters and the name "Mine", which later tests expect to find again after an undo.
  Result<FlowInfo> create(std::string_view template_id, bool enabled = true,
                          std::vector<AccountId> accounts = {},
                          kernel::Caller caller = kernel::Caller::ui("main")) {
    auto tpl = templates::get(template_id);
    EXPECT_TRUE(tpl.has_value());
    auto params = templates::effective_params(*tpl, {});
    EXPECT_TRUE(params.has_value());
    writes::CreateRequest request{.caller = std::move(caller),
                                  .tpl = *tpl,
                                  .account_ids = std::move(accounts),
                                  .name = "Mine",
                                  .params = *params,
                                  .enabled = enabled};
    return writing([&](::orvel::store::WriteTx& tx) {
      return writes::create_flow(tx, *ports_, core::time::TimeZone::utc(), request);
    });
  }
  Result<FlowInfo> update(FlowUpdateInput in) {
    return writing([&](::orvel::store::WriteTx& tx) {
      return writes::update_flow(tx, *ports_, core::time::TimeZone::utc(),
                                 writes::UpdateRequest{kernel::Caller::ui("main"), std::move(in)});
    });
  }
  // A deletion goes in as an action through the actions service, unlike creation and update, which
  // call their write jobs. The caller can be chosen because the right to delete depends on it.
  Result<void> remove(FlowId id, kernel::Caller caller = kernel::Caller::ui("main")) {
    return writing([&](::orvel::store::WriteTx& tx) -> Result<void> {
      contract::actions::ActionRequest request{
          .kind = contract::actions::kind::FlowEdit{tf::FlowEditDelete{id, "Mine"}},
          .target = contract::actions::target::None{}};
      ORVEL_TRY_VOID(actions_->apply(tx, caller, request));
      return {};
    });
  }
  // The start time matters only for runs without a key, where it tells one call from the next. The
  // optional account list stands for the limits of the caller, and no value means no limit.
  Result<std::vector<FlowRunId>> run(FlowId flow, std::vector<std::int64_t> messages,
                                     std::optional<std::string> key,
                                     std::optional<std::vector<AccountId>> caller = std::nullopt,
                                     std::int64_t started = 5) {
    writes::RunRequest request{.flow = flow,
                               .idempotency_key = std::move(key),
                               .caller_accounts = std::move(caller),
                               .started_at = started};
    for (auto m : messages) request.message_ids.emplace_back(m);
    return writing([&](::orvel::store::WriteTx& tx) {
      return writes::start_manual_runs(tx, *ports_, request);
    });
  }
  // Joins the types of the journaled edits with commas. The inner query puts the entries in
  // journal order before they are joined.
  std::string edits_journaled() {
    return reading([](const ::orvel::store::Connection& c) {
      return c
          .query_text(
              "SELECT group_concat(json_extract(params_json, '$.edit.type')) FROM "
              "(SELECT params_json FROM action ORDER BY seq)")
          ->value_or("");
    });
  }
  // An update that names only the workflow: each patch is still unset, which leaves the stored
  // field as it is. That differs from a patch set to clear.
  FlowUpdateInput edit(FlowId id) {
    FlowUpdateInput in;
    in.flow_id = id;
    return in;
  }
  static std::string daily_target(FlowId id) { return "flow:" + std::to_string(id.value()); }
};

TEST_F(FlowEdits, CreationStoresTheRowJournalsItAndArmsADailyTimer) {
  auto made = create("todo_reminders");
  ASSERT_TRUE(made.has_value()) << made.error().message;
  EXPECT_EQ(made->flow_id, FlowId(1));
  // The request named no account, and the workflow stores the accounts that existed at that time
  // as an explicit list.
  EXPECT_EQ(made->account_ids, (std::vector<AccountId>{AccountId(1), AccountId(2)}));
  EXPECT_EQ(made->created_at.value(), kNow);
  EXPECT_FALSE(made->last_run_at.has_value());
  // 09:00 UTC of the next day: it is noon now.
  EXPECT_THAT(timers("flow_daily", "flow:1"), ElementsAre(kNow + 21 * 3'600'000));
  EXPECT_EQ(edits_journaled(), "created");
  // A workflow that is not daily, or not enabled, arms nothing.
  ASSERT_TRUE(create("auto_track").has_value());
  ASSERT_TRUE(create("todo_reminders", false).has_value());
  EXPECT_THAT(timers("flow_daily", "flow:2"), IsEmpty());
  EXPECT_THAT(timers("flow_daily", "flow:3"), IsEmpty());
}

TEST_F(FlowEdits, AccountScopeIsResolvedInsideTheTransaction) {
  // The requested list is what the caller asks for, and the caller's own list is what it may use.
  // A case expects either a stored scope or an error message.
  struct Case {
    std::vector<AccountId> requested;
    std::optional<std::vector<AccountId>> caller;
    std::optional<std::vector<AccountId>> scope;  // none: refused
    std::string error;
  };
  // In the second case the list 2, 1, 2 becomes 2, 1: repeats are dropped and the order of first
  // appearance is kept, not sorted. An account outside the caller's list is refused with the same
  // message as one that does not exist, so the answer does not reveal which it is.
  const std::vector<Case> cases = {
      {{}, std::nullopt, std::vector<AccountId>{AccountId(1), AccountId(2)}, ""},
      {{AccountId(2), AccountId(1), AccountId(2)},
       std::nullopt,
       std::vector<AccountId>{AccountId(2), AccountId(1)},
       ""},
      {{AccountId(9)}, std::nullopt, std::nullopt, "account not found"},
      {{AccountId(2)}, std::vector<AccountId>{AccountId(1)}, std::nullopt, "account not found"},
      // Asking for no account means every account, which a limited caller may not all use.
      {{}, std::vector<AccountId>{AccountId(1)}, std::nullopt, "account not found"},
      {{}, std::vector<AccountId>{}, std::nullopt, "account not found"},
  };
  for (const auto& c : cases) {
    auto caller = kernel::Caller::ui("main");
    // Without a value the caller is not limited. An empty list, as in the last case, is a caller
    // that may use no account.
    caller.accounts = c.caller;
    auto made = create("auto_track", true, c.requested, caller);
    if (c.scope) {
      ASSERT_TRUE(made.has_value()) << made.error().message;
      EXPECT_EQ(made->account_ids, *c.scope);
    } else {
      ASSERT_FALSE(made.has_value());
      EXPECT_EQ(made.error().message, c.error);
    }
  }
  // Refused creations left neither a row nor a journal entry.
  EXPECT_EQ(count("SELECT count(*) FROM flow"), 2);
  // Two of the six requests succeed, so there are two rows and two journal entries.
  EXPECT_EQ(count("SELECT count(*) FROM action"), 2);
}

TEST_F(FlowEdits, UndoRoundTripsOfCreateUpdateAndDelete) {
  auto made = create("auto_track");
  ASSERT_TRUE(made.has_value());
  const auto id = made->flow_id;
  // The id is taken right after the write, because the helper returns the newest action and the
  // next write would replace it.
  const auto created = last_action();

  // Name and switch change in one update, so a single undo has to restore both.
  auto in = edit(id);
  in.name = Patch<std::string>::set("  Renamed  ");
  in.enabled = Patch<bool>::set(false);
  auto changed = update(in);
  ASSERT_TRUE(changed.has_value()) << changed.error().message;
  EXPECT_EQ(changed->name, "Renamed");
  EXPECT_FALSE(changed->enabled);
  const auto updated = last_action();
  ASSERT_TRUE(undo(updated).has_value());
  EXPECT_EQ(flow_row(id)->name, "Mine");
  EXPECT_TRUE(flow_row(id)->enabled);

  // The deletion takes the workflow's runs and their steps; undoing it brings back the row only.
  const auto m = add_message(1, "r").value();
  auto runs = run(id, {m}, "before-delete");
  ASSERT_TRUE(runs.has_value()) << runs.error().message;
  // The step is inserted by hand, since nothing here executes the run. It gives the deletion
  // something to remove below the run as well.
  exec("INSERT INTO flow_step(run_id, step_id, state, input_hash) VALUES (" +
       std::to_string((*runs)[0].value()) + ", '00', 'done', x'')");
  ASSERT_TRUE(remove(id).has_value());
  EXPECT_FALSE(flow_row(id).has_value());
  EXPECT_EQ(count("SELECT count(*) FROM flow_run"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM flow_step"), 0);
  ASSERT_TRUE(undo(last_action()).has_value());
  EXPECT_EQ(count("SELECT count(*) FROM flow_run"), 0);
  const auto back = flow_row(id);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->template_id, "auto_track");
  // The creation time comes from the journaled row, so a restored workflow keeps its original one,
  // as well as its id.
  EXPECT_EQ(back->created_at, kNow);
  EXPECT_EQ(back->params, made->params);

  // The creation can still be undone after the workflow has been edited, deleted and restored, and
  // this removes the row again.
  ASSERT_TRUE(undo(created).has_value());
  EXPECT_FALSE(flow_row(id).has_value());
}

TEST_F(FlowEdits, UndoingTheDeletionOfADailyWorkflowArmsItsTimerAgain) {
  auto made = create("todo_reminders");
  ASSERT_TRUE(made.has_value());
  const auto target = daily_target(made->flow_id);
  ASSERT_TRUE(remove(made->flow_id).has_value());
  // The timer that fires meanwhile finds no workflow and ends the chain.
  exec("DELETE FROM scheduled_job");
  // It is now 13:00, yet the timer is expected at the same moment as before, 21 hours after noon
  // and so 20 hours from now. The time is worked out as the next 09:00 and not as a fixed delay.
  clock_->advance(3'600'000);
  ASSERT_TRUE(undo(last_action()).has_value());
  EXPECT_THAT(timers("flow_daily", target), ElementsAre(kNow + 21 * 3'600'000));

  // The same for switching it off: undoing the switch arms it again.
  auto in = edit(made->flow_id);
  in.enabled = Patch<bool>::set(false);
  ASSERT_TRUE(update(in).has_value());
  // The timers are removed by hand, so the one found after the undo can only come from the undo
  // itself.
  exec("DELETE FROM scheduled_job");
  ASSERT_TRUE(undo(last_action()).has_value());
  EXPECT_THAT(timers("flow_daily", target), SizeIs(1));
}

TEST_F(FlowEdits, OnlyTheUserDeletesAWorkflow) {
  auto made = create("auto_track");
  ASSERT_TRUE(made.has_value());
  // The caller here is a workflow that may use account 1. It is refused because of what it is,
  // whatever its accounts, and the row must still be there afterwards.
  auto refused = remove(made->flow_id, kernel::Caller::workflow(7, {AccountId(1)}));
  ASSERT_FALSE(refused.has_value());
  EXPECT_THAT(refused.error(),
              ApiErrorIs(ErrorCode::kPermissionDenied, "workflows are deleted by the user only"));
  EXPECT_TRUE(flow_row(made->flow_id).has_value());
}

TEST_F(FlowEdits, NewIdsStayAboveEveryJournaledWorkflow) {
  // With neither rows nor journal entries the numbering starts at 1.
  EXPECT_EQ(reading([](const auto& c) { return flow_edit::next_id(c); }), FlowId(1));
  ASSERT_TRUE(create("auto_track").has_value());
  auto second = create("auto_track");
  ASSERT_TRUE(second.has_value());
  ASSERT_TRUE(remove(second->flow_id).has_value());
  const auto deletion = last_action();
  // Workflow 2 is gone but its deletion can still be undone: the next one is 3.
  auto third = create("auto_track");
  ASSERT_TRUE(third.has_value());
  EXPECT_EQ(third->flow_id, FlowId(3));
  // If the third workflow had been given the freed id 2, this undo would run into it. As it is,
  // both rows exist side by side.
  ASSERT_TRUE(undo(deletion).has_value());
  EXPECT_EQ(flow_row(FlowId(2))->name, "Mine");
  EXPECT_EQ(flow_row(FlowId(3))->name, "Mine");
  // Knowledge rows follow the same rule through their journal entity names.
  exec(
      "INSERT INTO action_effect(action_id, ord, entity, entity_key, field, after_version) "
      "VALUES('" +
      deletion + "', 99, 'knowledge_item', '40', 'row', 0)");
  // No knowledge item with the key 40 was ever stored. The journal entry alone moves the next id
  // to 41.
  EXPECT_EQ(reading([](const auto& c) { return db::next_id(c, JournaledTable::kKnowledgeItem); }),
            41);
  // The journal is searched by entity name, so the entry for an item does not affect the ids of
  // sources.
  EXPECT_EQ(reading([](const auto& c) { return db::next_id(c, JournaledTable::kKnowledgeSource); }),
            1);
}

TEST_F(FlowEdits, RevertWriterReadsItsKeyAndRowStrictly) {
  // A case holds the three texts handed to the revert writer: the key, the field and the row to
  // restore. Without an expected error the revert must succeed.
  struct Case {
    std::string key;
    std::string field;
    std::optional<std::string> before;
    std::optional<ApiError> error;
  };
  // The row leaves out the template version on purpose, to show the value used in its place. It is
  // also switched off, so restoring it calls for no daily timer.
  const std::string row =
      R"({"accountIds":[1],"createdAt":4,"enabled":false,"name":"Old","params":{},"templateId":"auto_track"})";
  // Both accepted cases write workflow 12: the first brings the row into being, and the last, with
  // white space around the JSON, writes over it. The number 9223372036854775808 is one more than a
  // signed 64-bit integer can hold, and it is refused and not wrapped.
  const std::vector<Case> cases = {
      {"+12", "row", row, std::nullopt},
      {"12a", "row", row, ApiError(ErrorCode::kValidationFailed, "bad workflow key")},
      {"", "row", row, ApiError(ErrorCode::kValidationFailed, "bad workflow key")},
      {"+", "row", row, ApiError(ErrorCode::kValidationFailed, "bad workflow key")},
      {"12", "name", row, ApiError(ErrorCode::kInternal, "unknown workflow journal field")},
      {"12", "row", "[1]", ApiError(ErrorCode::kInternal, "bad workflow journal row")},
      // Only ASCII digits within 64 bits, with nothing around them.
      {" 12", "row", row, ApiError(ErrorCode::kValidationFailed, "bad workflow key")},
      {"12\u00a0", "row", row, ApiError(ErrorCode::kValidationFailed, "bad workflow key")},
      {"\u0661\u0662", "row", row, ApiError(ErrorCode::kValidationFailed, "bad workflow key")},
      {"0x10", "row", row, ApiError(ErrorCode::kValidationFailed, "bad workflow key")},
      {"9223372036854775808", "row", row,
       ApiError(ErrorCode::kValidationFailed, "bad workflow key")},
      {"+-1", "row", row, ApiError(ErrorCode::kValidationFailed, "bad workflow key")},
      // The key is read before the field, the field before the row.
      {"x", "name", "[1]", ApiError(ErrorCode::kValidationFailed, "bad workflow key")},
      {"12", "name", "[1]", ApiError(ErrorCode::kInternal, "unknown workflow journal field")},
      {"12", "row", "null", ApiError(ErrorCode::kInternal, "bad workflow journal row")},
      {"12", "row", "{", ApiError(ErrorCode::kInternal, "bad workflow journal row")},
      // Text that is no JSON text is no row, whatever object it begins with: a NUL after
      // the value, a byte-order mark, nesting past the reader's budget, white space that
      // JSON does not know. JSON's own white space around the row is fine.
      {"12", "row", row + std::string(1, '\0') + "x",
       ApiError(ErrorCode::kInternal, "bad workflow journal row")},
      {"12", "row", "\xEF\xBB\xBF" + row,
       ApiError(ErrorCode::kInternal, "bad workflow journal row")},
      {"12", "row",
       R"({"name":"Deep","params":{"a":)" + std::string(200, '[') + std::string(200, ']') + "}}",
       ApiError(ErrorCode::kInternal, "bad workflow journal row")},
      {"12", "row", "\u00a0" + row, ApiError(ErrorCode::kInternal, "bad workflow journal row")},
      {"12", "row", " \t\r\n" + row + "\n", std::nullopt},
  };
  for (const auto& c : cases) {
    auto done = writing([&](::orvel::store::WriteTx& tx) {
      return flow_edit::revert(tx, *ports_, core::time::TimeZone::utc(), c.key, c.field, c.before);
    });
    if (c.error) {
      ASSERT_FALSE(done.has_value()) << c.key;
      // The whole error is compared, code and message. A bad key is the fault of the request and
      // gives a validation error, while an unknown field or a bad row gives an internal one.
      EXPECT_EQ(done.error(), *c.error) << c.key;
    } else {
      EXPECT_TRUE(done.has_value()) << c.key;
    }
  }
  // The snapshot lacked "templateVersion": the row came back with version 1.
  const auto back = flow_row(FlowId(12));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->template_version, 1u);
  EXPECT_EQ(back->name, "Old");
  EXPECT_EQ(back->account_ids, std::vector<AccountId>{AccountId(1)});
}

// Numbers of the snapshot past the signed 64-bit range are not wrapped into negative ones.
TEST_F(FlowEdits, RevertedNumbersPastTheSignedRangeFallBack) {
  // The creation time is one past the signed 64-bit maximum, and the template version is the
  // largest unsigned 64-bit value. Converted without a check they would become the minimum and -1.
  const std::string row =
      R"({"accountIds":[1],"createdAt":9223372036854775808,"enabled":false,"name":"Big",)"
      R"("params":{},"templateId":"auto_track","templateVersion":18446744073709551615})";
  auto done = writing([&](::orvel::store::WriteTx& tx) {
    return flow_edit::revert(tx, *ports_, core::time::TimeZone::utc(), "13", "row", row);
  });
  ASSERT_TRUE(done.has_value());
  const auto stored = reading([](const ::orvel::store::Connection& c) {
    return c.query_text("SELECT template_version || ':' || created_at FROM flow WHERE id = 13")
        ->value_or("");
  });
  // Both numbers take their defaults: version 1 and creation time 0. The revert as a whole still
  // succeeds.
  EXPECT_EQ(stored, "1:0");

  // Members of another kind, or missing, take their defaults.
  auto sparse = writing([&](::orvel::store::WriteTx& tx) {
    return flow_edit::revert(tx, *ports_, core::time::TimeZone::utc(), "14", "row",
                             R"({"templateId":5,"name":7,"enabled":"yes","createdAt":1.5})");
  });
  ASSERT_TRUE(sparse.has_value()) << sparse.error().message;
  // The quote function shows an empty text as '', which sets it apart from NULL. A NULL in any
  // column would turn the whole joined text into NULL and so give an empty result.
  const auto columns = reading([](const ::orvel::store::Connection& c) {
    return c
        .query_text(
            "SELECT quote(template_id) || ',' || quote(name) || ',' || params_json || ',' || "
            "scope_json || ',' || enabled || ',' || created_at FROM flow WHERE id = 14")
        ->value_or("");
  });
  // The number and the text of the wrong kind become empty or false, and 1.5 is not rounded but
  // replaced by 0. The missing parameters and accounts are stored as the JSON text null and not as
  // an SQL NULL.
  EXPECT_EQ(columns, "'','',null,null,0,0");
}

TEST_F(FlowEdits, UpdateRulesForEachField) {
  auto made = create("auto_track");
  ASSERT_TRUE(made.has_value());
  const auto id = made->flow_id;
  auto in = edit(id);
  in.enabled = Patch<bool>::set(false);
  ASSERT_TRUE(update(in).has_value());
  // Only the enabled field changed, so the edit counts as a mere switch. The next update switches
  // back on but also changes the name, and the flag is then 0.
  EXPECT_EQ(switched(), "1");
  in.enabled = Patch<bool>::set(true);
  in.name = Patch<std::string>::set("Other");
  ASSERT_TRUE(update(in).has_value());
  EXPECT_EQ(switched(), "0");
  const auto before = count("SELECT count(*) FROM action");
  ASSERT_TRUE(update(edit(id)).has_value());
  EXPECT_EQ(switched(), "0");
  // An update that sets nothing is accepted and still writes one journal entry, and it is not
  // counted as a switch.
  EXPECT_EQ(count("SELECT count(*) FROM action"), before + 1);

  // Each refusal changes a fresh update of the same workflow, so one case cannot influence the
  // next.
  struct Refusal {
    std::function<void(FlowUpdateInput&)> change;
    ErrorCode code;
    std::string message;
  };
  // The name's length is checked before trimming: 118 letters and 4 spaces make 122 characters and
  // are refused, though 118 would remain. A name made up only of white space is refused as well,
  // including white space outside ASCII.
  const std::vector<Refusal> refusals = {
      {[](auto& u) { u.name = Patch<std::string>::set(std::string(118, 'a') + "    "); },
       ErrorCode::kValidationFailed, "invalid workflow name"},
      {[](auto& u) { u.name = Patch<std::string>::set(" \t "); }, ErrorCode::kValidationFailed,
       "invalid workflow name"},
      {[](auto& u) { u.name = Patch<std::string>::set("\u3000\u00a0\u2028"); },
       ErrorCode::kValidationFailed, "invalid workflow name"},
      {[](auto& u) {
         std::string name;
         for (int i = 0; i < 121; ++i) name += "\u00d6";
         u.name = Patch<std::string>::set(name);
       },
       ErrorCode::kValidationFailed, "invalid workflow name"},
      {[](auto& u) { u.name = Patch<std::string>::clear(); }, ErrorCode::kValidationFailed,
       "invalid workflow name"},
      {[](auto& u) { u.account_ids = Patch<std::vector<AccountId>>::clear(); },
       ErrorCode::kValidationFailed, "workflow needs at least one account"},
      {[](auto& u) {
         u.params = Patch<FlowParams>::set({{"days", tf::FlowParamText{"three"}}});
       },
       ErrorCode::kValidationFailed, "validation failed"},
      {[](auto& u) { u.flow_id = FlowId(99); }, ErrorCode::kNotFound, "workflow not found"},
  };
  for (const auto& r : refusals) {
    auto u = edit(id);
    r.change(u);
    auto refused = update(u);
    ASSERT_FALSE(refused.has_value()) << r.message;
    EXPECT_THAT(refused.error(), ApiErrorIs(r.code, r.message));
  }

  // The limit counts characters: 120 two-byte letters fit; the name is kept trimmed.
  std::string letters;
  // Each of these letters takes two bytes, so 120 of them are 240 bytes. A limit counted in bytes
  // would refuse them.
  for (int i = 0; i < 120; ++i) letters += "\u00d6";
  in = edit(id);
  // The first 236 bytes are 118 letters, and with one white-space character on each side the name
  // has exactly 120 characters. It passes the limit and is stored without the two outer ones.
  in.name = Patch<std::string>::set("\u00a0" + letters.substr(0, 236) + "\u3000");
  auto long_name = update(in);
  ASSERT_TRUE(long_name.has_value()) << long_name.error().message;
  EXPECT_EQ(long_name->name, letters.substr(0, 236));
  in.name = Patch<std::string>::set(letters);
  ASSERT_TRUE(update(in).has_value());

  in = edit(id);
  in.params = Patch<FlowParams>::set({{"days", tf::FlowParamNumber{9}}});
  ASSERT_TRUE(update(in).has_value());
  // Clearing is not the same as leaving a field alone: the parameters go back to the template's
  // defaults, so the stored 9 days become 3, and a cleared switch means off.
  in.params = Patch<FlowParams>::clear();
  in.enabled = Patch<bool>::clear();
  auto reset = update(in);
  ASSERT_TRUE(reset.has_value());
  EXPECT_EQ(reset->params, (FlowParams{{"days", tf::FlowParamNumber{3}}}));
  EXPECT_FALSE(reset->enabled);

  // A template that is no longer built in fails before any field is read.
  exec("UPDATE flow SET template_id = 'gone' WHERE id = " + std::to_string(id.value()));
  auto orphan = edit(id);
  // Clearing the name would by itself be refused as an invalid name. The template error arrives
  // instead, which shows the order of the two checks.
  orphan.name = Patch<std::string>::clear();
  EXPECT_THAT(update(orphan).error(),
              ApiErrorIs(ErrorCode::kNotFound, "workflow template not found"));
}

TEST_F(FlowEdits, ManualRunsQueueOneJobPerRunAndRollBackTogether) {
  auto made = create("auto_track", true, {AccountId(1)});
  ASSERT_TRUE(made.has_value());
  const auto flow = made->flow_id;
  const auto a = add_message(1, "a").value();
  const auto b = add_message(1, "b").value();
  const auto c = add_message(1, "c").value();
  const auto other = add_message(2, "z").value();

  auto first = run(flow, {a, b}, "k");
  ASSERT_TRUE(first.has_value()) << first.error().message;
  ASSERT_THAT(*first, SizeIs(2));
  // The same key with the same messages finds the runs of the first call and returns their ids in
  // the same order. No further job is queued, so the count below stays at 2.
  auto again = run(flow, {a, b}, "k");
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, *first);
  const auto subject = "run:" + std::to_string((*first)[0].value());
  EXPECT_THAT(jobs("workflow", subject), ElementsAre(runner::kNewRunVersion));
  EXPECT_EQ(count("SELECT count(*) FROM ai_job WHERE kind = 'workflow'"), 2);

  // Without a key, two calls at different times start two runs per message.
  ASSERT_TRUE(run(flow, {a}, std::nullopt, std::nullopt, 10).has_value());
  ASSERT_TRUE(run(flow, {a}, std::nullopt, std::nullopt, 11).has_value());
  // Two runs come from the call with the key and one from each of the two calls without it, which
  // differ only in their start times, 10 and 11.
  EXPECT_EQ(count("SELECT count(*) FROM flow_run"), 4);

  exec("UPDATE message SET deleted_at = 1 WHERE id = " + std::to_string(c));
  // The first two messages are valid and come before the deleted one, yet nothing of them stays
  // behind: the runs and jobs belong to one transaction, and both counts remain at 4.
  auto deleted = run(flow, {a, b, c}, "late");
  EXPECT_THAT(deleted.error(), ApiErrorIs(ErrorCode::kNotFound, "message not found"));
  EXPECT_EQ(count("SELECT count(*) FROM flow_run"), 4);
  EXPECT_EQ(count("SELECT count(*) FROM ai_job WHERE kind = 'workflow'"), 4);

  // This caller has no account limit, so it may learn that the message exists and is told that it
  // lies outside the workflow's accounts.
  EXPECT_THAT(run(flow, {other}, "x").error(),
              ApiErrorIs(ErrorCode::kPermissionDenied, "message outside the workflow's accounts"));
  // A caller limited to account 1 is not told that account 2's message exists.
  EXPECT_THAT(run(flow, {other}, "x", std::vector<AccountId>{AccountId(1)}).error(),
              ApiErrorIs(ErrorCode::kNotFound, "message not found"));
  EXPECT_THAT(run(FlowId(77), {a}, "x").error(),
              ApiErrorIs(ErrorCode::kNotFound, "workflow not found"));

  const auto stored = reading([&](const auto& conn) { return store::run(conn, (*first)[1]); });
  ASSERT_TRUE(stored.has_value() && stored->has_value());
  // The second run belongs to the second message. Its trigger key joins the word manual, the
  // caller's key and the message id, so one key covers several messages without mixing up their
  // runs.
  EXPECT_EQ((*stored)->trigger_key, "manual:k:" + std::to_string(b));
  EXPECT_EQ((*stored)->account_ids, std::vector<AccountId>{AccountId(1)});
  // The creation time is the clock's and not the start time of 5 given in the request.
  EXPECT_EQ((*stored)->created_at, kNow);

  // A message given twice in one call finds its own run the second time and queues once.
  auto twice = run(flow, {a, a}, "twice");
  ASSERT_TRUE(twice.has_value());
  // The result has one entry for each message in the request, repeats included, so a caller can
  // match runs to messages by position.
  ASSERT_THAT(*twice, SizeIs(2));
  EXPECT_EQ((*twice)[0], (*twice)[1]);
  EXPECT_THAT(jobs("workflow", "run:" + std::to_string((*twice)[0].value())),
              ElementsAre(runner::kNewRunVersion));
}

// The checks run in the order of the fields (name, parameters, accounts), and `switched` holds
// only when the account list is the stored one in the same order.
TEST_F(FlowEdits, UpdateChecksInFieldOrderAndSwitchedComparesTheStoredAccountOrder) {
  auto made = create("auto_track");
  ASSERT_TRUE(made.has_value());
  const auto id = made->flow_id;
  using Accounts = std::vector<AccountId>;
  auto in = edit(id);
  // Both the name and the accounts are invalid here, and the name's error is the one returned. The
  // next update does the same for parameters and accounts.
  in.name = Patch<std::string>::set(" ");
  in.account_ids = Patch<Accounts>::clear();
  EXPECT_THAT(update(in).error(),
              ApiErrorIs(ErrorCode::kValidationFailed, "invalid workflow name"));
  in = edit(id);
  in.params = Patch<FlowParams>::set({{"days", tf::FlowParamText{"three"}}});
  in.account_ids = Patch<Accounts>::set({AccountId(9)});
  EXPECT_THAT(update(in).error(), ApiErrorIs(ErrorCode::kValidationFailed, "validation failed"));

  in = edit(id);
  in.enabled = Patch<bool>::set(false);
  // The stored list is 1, 2. The same accounts in the other order count as a change of scope, so
  // the edit is not a mere switch.
  in.account_ids = Patch<Accounts>::set({AccountId(2), AccountId(1)});
  ASSERT_TRUE(update(in).has_value());
  EXPECT_EQ(switched(), "0");
  // The same list once repeats are dropped, and the same name once trimmed: only a switch.
  in = edit(id);
  in.enabled = Patch<bool>::set(true);
  // The list now stored is 2, 1, and the comparison uses the cleaned values: 2, 1, 2 is reduced to
  // it and the name is trimmed to "Mine", so only the switch differs.
  in.account_ids = Patch<Accounts>::set({AccountId(2), AccountId(1), AccountId(2)});
  in.name = Patch<std::string>::set(" Mine\u3000");
  ASSERT_TRUE(update(in).has_value());
  EXPECT_EQ(switched(), "1");
  // An empty list set means every account.
  in = edit(id);
  // A list set to empty is accepted, whereas a cleared list is refused. The result also loses the
  // order 2, 1 given before and is back to 1, 2.
  in.account_ids = Patch<Accounts>::set({});
  auto every = update(in);
  ASSERT_TRUE(every.has_value());
  EXPECT_EQ(every->account_ids, (Accounts{AccountId(1), AccountId(2)}));
}

// The library's three journaled kinds hook in under one registrar name, "flows".
TEST(FlowEffects, EveryKindIsHookedUnderTheFlowsRegistrar) {
  kernel::EffectRegistry registry;
  flow_edit::register_effects(registry, std::make_shared<ports::LateFlowPorts>(),
                              std::make_shared<kernel::ManualClock>(0));
  knowledge::register_effects(registry);
  notarize::register_effects(registry);
  using Tag = contract::actions::ActionKindTag;
  // Each kind must have exactly one hook. A second registration for a kind, or one under another
  // name, fails the match below.
  for (const Tag kind : {Tag::kFlowEdit, Tag::kKnowledgeUpsert, Tag::kNotarize}) {
    std::vector<std::string> registrars;
    for (const auto& hook : registry.hooks(kind)) registrars.push_back(hook.registrar);
    EXPECT_THAT(registrars, ElementsAre("flows")) << static_cast<int>(kind);
  }
}

}  // namespace
}  // namespace orvel::flows
