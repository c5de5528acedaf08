// Writing an import plan into a real store: the device stamp, views before everything that
// names them, new view ids above every trace of an old view, participants made on the way,
// routes that name no view, extraction ids and the model's output names.
#include <initializer_list>
#include <nlohmann/json.hpp>

#include "../../src/portability/portability_plan.h"
#include "../fixture.h"

namespace orvel::runtime::portability {
namespace {

using nlohmann::json;

// Returns one text value, so the tests join whole tables with group_concat and compare a single
// string. NULL and no row at all both come back as "<null>"; a failed read gives the same text but
// also marks the test as failed, with the statement in the message.
std::string text(const store::Db& db, const std::string& sql) {
  auto got = db.read([&](const store::Connection& c) { return c.query_text(sql); });
  EXPECT_TRUE(got.has_value()) << sql;
  return got && *got ? **got : std::string("<null>");
}

// A store holding the account 1 of ann@example.com, then the rows the statements add.
store::Db ann_store(const orvel::testing::TempDir& dir,
                    std::initializer_list<const char*> statements) {
  auto db = testing::open_store(dir.path() / "a.db");
  testing::add_account(db, 1, "ann@example.com", "ok");
  for (const char* sql : statements) testing::exec_sql(db, sql);
  return db;
}

// Runs apply in one write transaction. Its ApiError does not fit the StoreError the callback has
// to return, so it is kept in a captured variable while a general store error makes the write
// fail.
std::expected<void, ApiError> applied(const store::Db& db, const ImportPlan& plan) {
  std::optional<ApiError> failed;
  auto done = db.write([&](store::WriteTx& tx) -> std::expected<void, store::StoreError> {
    if (auto r = apply(tx, plan); !r) {
      failed = r.error();
      return std::unexpected(store::StoreError::invalid("apply failed"));
    }
    return {};
  });
  // Looked at first, because a refused apply leaves done holding an error as well; asked the other
  // way round, a refusal would be reported as a failed write. A write that fails without a refusal
  // marks the test as failed instead.
  if (failed) return std::unexpected(*failed);
  EXPECT_TRUE(done.has_value()) << (done ? "" : done.error().display());
  return {};
}

// A route of nullopt makes a sender without a route, which is another case than a route text that
// leads to no view.
op::UpsertSenderPolicy sender(std::string value, std::optional<std::string> route) {
  op::UpsertSenderPolicy p;
  p.participant = Party{"email", std::move(value)};
  p.gate_decision = "approved";
  p.route_view = std::move(route);
  return p;
}

// No id is set, and apply then inserts a new rule; a test that means an existing rule fills in the
// id afterwards.
op::UpsertRule rule(std::string route, std::int64_t priority) {
  op::UpsertRule r;
  r.route = std::move(route);
  r.origin = "user";
  r.predicate = json::object();
  r.priority = priority;
  r.scope = "{}";
  return r;
}

op::UpsertView view(std::string name) {
  op::UpsertView v;
  v.kind = "prompt";
  v.name = std::move(name);
  v.prompt = "is it?";
  return v;
}

// The retired sent-scan years become months: times twelve, held to 0 to 600, rounded half
// away from zero; a value that is not a number is dropped uncounted.
TEST(ImportPlanSettings, RetiredYearsBecomeMonthsHeldAndRounded) {
  orvel::testing::TempDir dir;
  auto db = testing::open_store(dir.path() / "a.db");
  struct Case {
    json years;
    std::optional<std::string> months;  // none: dropped
  };
  // 0.125 years are 1.5 months, which round to 2; 60 years are 720 months, held to 600. The
  // largest magnitudes would not survive integer arithmetic: the unsigned 64-bit maximum times
  // twelve and 1e300 have to end at 600, and -1e300 at 0.
  const std::vector<Case> cases = {
      {json(60), "600"},
      {json(0.125), "2"},
      {json(-1), "0"},
      {json(2.5), "30"},
      {json("two"), std::nullopt},
      {json(1e300), "600"},
      {json(18446744073709551615U), "600"},
      {json(-1e300), "0"},
  };
  for (const auto& c : cases) {
    ImportantDoc doc;
    doc.settings = {{"global", "sync.sentScanYears", c.years, 1}};
    // Two results are nested: the outer one is the store's, the inner one the plan's own.
    // Returning the plan's refusal as a value keeps it apart from a failed read.
    auto planned = db.read([&](const store::Connection& conn) {
      return std::expected<std::expected<ImportPlan, ApiError>, store::StoreError>(
          plan(conn, doc, {ImportSection::kSettings}));
    });
    ASSERT_TRUE(planned.has_value() && planned->has_value()) << c.years.dump();
    const ImportPlan& p = **planned;
    ASSERT_EQ(p.sections.size(), 1u);
    EXPECT_EQ(p.sections[0].total, c.months ? 1u : 0u) << c.years.dump();
    if (!c.months) {
      EXPECT_TRUE(p.ops.empty()) << c.years.dump();
      continue;
    }
    ASSERT_EQ(p.ops.size(), 1u) << c.years.dump();
    // std::get_if gives a null pointer when the operation is of another type, so the type is
    // asserted before the fields are read. The retired key is planned under the new key, with the
    // months as text.
    const auto* set = std::get_if<op::UpsertSetting>(&p.ops[0]);
    ASSERT_NE(set, nullptr);
    EXPECT_EQ(set->key, "sync.sentScanMonths");
    EXPECT_EQ(set->value, c.months) << c.years.dump();
  }
}

TEST(ImportApply, WritesEveryOpAsItsPlanSays) {
  orvel::testing::TempDir dir;
  auto db = ann_store(
      dir, {
               "DELETE FROM meta WHERE key = 'device_id'",
               "INSERT INTO conversation(id, account_id, remote_id) VALUES(4, 1, 't4')",
               "INSERT INTO message(id, account_id, conversation_id, remote_id, sent_at, "
               "internal_at, is_outgoing, body_state) VALUES(10, 1, 4, 'm10', 1, 1, 0, 'stub')",
               "INSERT INTO view_def(id, kind, name, ord, visible, prompt, created_at) "
               "VALUES(50, 'prompt', 'Old', 1, 1, 'old?', 0)",
               "INSERT INTO meta(key, value) VALUES('ai.pass:1:10', 'todos,categorize')",
           });
  // No view 900 exists, but this membership still names it. A new view must not take an id that
  // old rows refer to, so numbering starts at 901 although the highest view stored here is 50.
  testing::exec_sql(db,
                    "INSERT INTO view_membership(message_id, view_id, yes, source_version) "
                    "VALUES(10, 900, 1, 1)");

  ImportPlan plan;
  // Named before the view that makes them resolvable.
  plan.ops.push_back(sender("bob@mail@b.example", "view:Later"));
  plan.ops.push_back(rule("view:Later", 1));
  // No view of this name is stored or planned. A rule without a destination is left out, so the
  // rule table ends with one row; the sender after it, whose route finds nothing either, is still
  // written, with no route.
  plan.ops.push_back(rule("view:Nope", 2));
  plan.ops.push_back(sender("nobody@", "view:"));
  plan.ops.push_back(sender("plain", std::nullopt));
  plan.ops.push_back(view("Later"));
  plan.ops.push_back(view("Second"));
  op::PutAiClassification ai;
  ai.account = 1;
  ai.message = 10;
  ai.conversation = 4;
  ai.category = "primary";
  ai.decided_by = "llm";
  ai.model = "m";
  ai.outputs = std::vector<std::string>{};
  // The id of an extraction follows from its message and kind: message 10 gives 10 * 8 + 3 = 83
  // for paper and 10 * 8 + 5 = 85 for meeting. The otp entry leaves no row.
  ai.extractions = {{std::nullopt, "paper", json{{"total", 1}}, true},
                    {std::nullopt, "meeting", json::object(), false},
                    {std::nullopt, "otp", json::object(), false}};
  plan.ops.push_back(ai);
  ASSERT_TRUE(applied(db, plan).has_value());

  EXPECT_EQ(text(db,
                 "SELECT group_concat(id || ':' || name, ' ') FROM (SELECT * FROM view_def "
                 "WHERE id >= 50 ORDER BY id)"),
            "50:Old 901:Later 902:Second");
  // The domain is what follows the last @, so an address with two of them still gets one, while an
  // address ending in @ and a text without it get none. The last part shows the device stamp: the
  // device_id row was deleted, and the rows carry "import" instead.
  EXPECT_EQ(text(db,
                 "SELECT group_concat(p.value_norm || '=' || coalesce(p.domain, '-') || '/' || "
                 "coalesce(p.registrable_domain, '-') || '/' || coalesce(s.route_view, '-') "
                 "|| '/' || s.device_id, ' ') FROM (SELECT * FROM sender_policy ORDER BY "
                 "participant_id) s JOIN participant p ON p.id = s.participant_id"),
            "bob@mail@b.example=b.example/b.example/v:901/import nobody@=-/-/-/import "
            "plain=-/-/-/import");
  EXPECT_EQ(text(db, "SELECT group_concat(route || '@' || priority, ' ') FROM rule"), "v:901@1");
  EXPECT_EQ(text(db,
                 "SELECT group_concat(id || ':' || kind, ' ') FROM (SELECT * FROM extraction "
                 "ORDER BY id)"),
            "83:paper 85:meeting");
  // An empty list of outputs takes nothing away: the two stored names are still there, written
  // back with categorize first.
  EXPECT_EQ(text(db, "SELECT value FROM meta WHERE key = 'ai.pass:1:10'"), "categorize,todos");
}

// A contact keeps the fields the import leaves out, takes the manual names into a
// provenance that did not read, and gains only the e-mail addresses no other live contact
// holds; an AI event keeps its first dismissal, loses it when no longer dismissed, and keeps
// the links the import leaves out.
TEST(ImportApply, ContactsAndAiEventsKeepWhatTheImportLeavesOut) {
  orvel::testing::TempDir dir;
  // Contact 17 is the one imported into. 18 is live and holds participant 70; 19 was merged into
  // 18 and still holds 71, which is therefore free to take. The field versions 3, 1 and 5 tell the
  // fields that get written from the one that does not.
  auto db = ann_store(
      dir,
      {
          "DELETE FROM meta WHERE key = 'device_id'",
          "INSERT INTO contact(id, name, company, source, provenance_json, device_id, "
          "updated_at) VALUES(17, 'Ann', 'Old Co', 'derived', 'not json', 'd', 0), (18, 'B', "
          "NULL, 'manual', NULL, 'd', 0), (19, 'C', NULL, 'manual', NULL, 'd', 0)",
          "UPDATE contact SET merged_into = 18 WHERE id = 19",
          "INSERT INTO participant(id, kind, value_norm) VALUES(70, 'email', "
          "'taken@x.example'), (71, 'email', 'merged@x.example')",
          "INSERT INTO contact_address(contact_id, participant_id, confirmed) VALUES(18, 70, 1), "
          "(19, 71, 1)",
          "INSERT INTO field_version(entity, entity_key, field, last_action_id, version) "
          "VALUES('contact', '17:company', 'company', 'a1', 3), ('contact', '17', 'manual', "
          "'a2', 1), ('contact', '17:name', 'name', NULL, 5)",
          "INSERT INTO calendar_ai_event(id, account_id, title, starts_at, status, event_id, "
          "match_json, created_at, updated_at, dismissed_at) VALUES(5, 1, 't', 0, 'dismissed', "
          "7, '{\"a\":1}', 0, 0, 100), (6, 1, 't', 0, 'dismissed', NULL, NULL, 0, 0, 300), (8, "
          "1, 't', 0, 'proposed', NULL, NULL, 0, 0, NULL)",
      });
  ImportPlan plan;
  op::UpsertContact c;
  c.id = 17;
  c.company = "New Co";
  // The repeated name is written once, so the provenance ends as company, name. The stored one is
  // not JSON and is replaced.
  c.manual = {"company", "name", "company"};
  // The kind is compared with its case: EMAIL is not email, so that address is skipped and not
  // even a participant is made for it.
  c.addresses = {{"EMAIL", "up@x.example"},
                 {"email", "taken@x.example"},
                 {"email", "merged@x.example"},
                 {"email", "fresh@x.example"}};
  plan.ops.push_back(c);
  struct EventCase {
    std::int64_t id;
    std::string status;
    std::int64_t dismissed_at;
  };
  // Event 5 was dismissed at 100 and stays at 100, not 200. Event 6 is confirmed, so its 300 is
  // cleared and the 400 sent along is ignored. Event 8 was not dismissed before and takes 500.
  for (const EventCase& e : {EventCase{5, "dismissed", 200}, EventCase{6, "confirmed", 400},
                             EventCase{8, "dismissed", 500}}) {
    op::UpsertAiEvent ev;
    ev.id = e.id;
    ev.account = 1;
    ev.title = "new";
    ev.status = e.status;
    ev.dismissed_at = e.dismissed_at;
    ev.updated_at = 9;
    plan.ops.push_back(ev);
  }
  ASSERT_TRUE(applied(db, plan).has_value());

  EXPECT_EQ(text(db,
                 "SELECT name || '/' || company || '/' || device_id || '/' || provenance_json "
                 "FROM contact WHERE id = 17"),
            "Ann/New Co/import/{\"manual\":[\"company\",\"name\"]}");
  // A written field loses its link to the action that last set it and its version goes up by one:
  // company from 3 to 4, the manual list from 1 to 2. The name was absent from the import, so it
  // stays at 5.
  EXPECT_EQ(text(db,
                 "SELECT group_concat(entity_key || '=' || version || ':' || "
                 "coalesce(last_action_id, '-'), ' ') FROM (SELECT * FROM field_version ORDER "
                 "BY entity_key)"),
            "17=2:- 17:company=4:- 17:name=5:-");
  // Each 11 is confirmed followed by user_confirmed: an imported address counts as confirmed by
  // the user.
  EXPECT_EQ(text(db,
                 "SELECT group_concat(p.value_norm || '=' || a.confirmed || a.user_confirmed, ' ') "
                 "FROM (SELECT * FROM contact_address WHERE contact_id = 17 ORDER BY "
                 "participant_id) a JOIN participant p ON p.id = a.participant_id"),
            "merged@x.example=11 fresh@x.example=11");
  EXPECT_EQ(text(db, "SELECT count(*) FROM participant WHERE value_norm = 'up@x.example'"), "0");
  EXPECT_EQ(text(db,
                 "SELECT group_concat(id || ':' || title || '/' || coalesce(dismissed_at, '-') || "
                 "'/' || coalesce(event_id, '-') || '/' || coalesce(match_json, '-'), ' ') FROM "
                 "(SELECT * FROM calendar_ai_event ORDER BY id)"),
            "5:new/100/7/{\"a\":1} 6:new/-/-/- 8:new/500/-/-");
}

// A journaled view effect counts for the next id as a view row does; "view:" alone names the
// custom view with the empty name, never a system view; a thread state and a manual
// classification replace what was stored, with the write's own time.
TEST(ImportApply, ViewIdsRoutesStatesAndManualClassifications) {
  orvel::testing::TempDir dir;
  // The highest view row is 31, but a journaled effect names view 950, so the next id is 951. The
  // effect with 999999 belongs to message_label, not to view_def, and must not push the number up.
  auto db = ann_store(
      dir,
      {
          "INSERT INTO conversation(id, account_id, remote_id) VALUES(4, 1, 't4')",
          "INSERT INTO message(id, account_id, conversation_id, remote_id, sent_at, "
          "internal_at, is_outgoing, body_state) VALUES(10, 1, 4, 'm10', 1, 1, 0, 'stub')",
          "INSERT INTO view_def(id, kind, name, ord, visible, prompt, created_at) "
          "VALUES(30, 'prompt', '', 1, 1, 'p', 0)",
          "INSERT INTO view_def(id, kind, key, name, ord, visible, created_at) "
          "VALUES(31, 'system', 'sys', 'Sys', 2, 1, 0)",
          "INSERT INTO action(id, seq, kind, origin, caller, account_ids_json, target_json, "
          "params_json, undo_class, status, device_id, created_at) VALUES('a1', 1, 'view', "
          "'user', 'ui', '[]', '{}', '{}', 'reversible', 'applied', 'd', 0)",
          "INSERT INTO action_effect(action_id, ord, entity, entity_key, field, after_version) "
          "VALUES('a1', 0, 'view_def', '950', 'name', 1), ('a1', 1, 'message_label', "
          "'10:999999', 'label', 1)",
          "INSERT INTO conversation_state(conversation_id, pinned_at, aside_at, device_id, "
          "updated_at) VALUES(4, 5, 6, 'd', 0)",
          "INSERT INTO classification(message_id, category, urgent, confidence, scores_json, "
          "why, decided_by, created_at) VALUES(10, 'primary', 0, 0.5, '{}', 'w', 'llm', 1)",
      });
  ImportPlan plan;
  plan.ops.push_back(sender("empty@x.example", "view:"));
  plan.ops.push_back(sender("sys@x.example", "view:Sys"));
  plan.ops.push_back(view("First"));
  plan.ops.push_back(view("Second"));
  // pinned_at stays unset, and since the row is replaced rather than merged, the stored 5 has to
  // become NULL.
  op::UpsertThreadState state;
  state.conversation = 4;
  state.aside_at = 7;
  plan.ops.push_back(state);
  plan.ops.push_back(op::SetManualClassification{10, 4, "notifications", true});
  std::optional<std::int64_t> now;
  std::optional<ApiError> failed;
  // Written out here instead of calling applied, because the time of the transaction is needed:
  // tx.now() is read inside the write and later compared with the created_at that apply stored.
  auto done = db.write([&](store::WriteTx& tx) -> std::expected<void, store::StoreError> {
    now = tx.now();
    if (auto r = apply(tx, plan); !r) {
      failed = r.error();
      return std::unexpected(store::StoreError::invalid("apply failed"));
    }
    return {};
  });
  ASSERT_FALSE(failed.has_value()) << failed->message;
  ASSERT_TRUE(done.has_value());

  EXPECT_EQ(text(db,
                 "SELECT group_concat(id || ':' || name, ' ') FROM (SELECT * FROM view_def "
                 "WHERE id > 31 ORDER BY id)"),
            "951:First 952:Second");
  EXPECT_EQ(text(db,
                 "SELECT group_concat(p.value_norm || '=' || coalesce(s.route_view, '-'), ' ') "
                 "FROM (SELECT * FROM sender_policy ORDER BY participant_id) s JOIN participant "
                 "p ON p.id = s.participant_id"),
            "empty@x.example=v:30 sys@x.example=-");
  EXPECT_EQ(text(db,
                 "SELECT coalesce(pinned_at, '-') || '/' || aside_at FROM conversation_state "
                 "WHERE conversation_id = 4"),
            "-/7");
  // The three dashes are the confidence, scores and reason of the earlier AI decision, all
  // cleared. The closing 1 is the truth value of created_at = now, so a mismatch would read 0.
  EXPECT_EQ(text(db,
                 "SELECT category || '/' || urgent || '/' || decided_by || '/' || "
                 "coalesce(confidence, '-') || coalesce(scores_json, '-') || coalesce(why, '-') "
                 "|| '/' || (created_at = " +
                     std::to_string(now.value_or(-1)) + ") FROM classification"),
            "notifications/1/user/---/1");
}

}  // namespace
}  // namespace orvel::runtime::portability

namespace orvel::runtime::portability {
namespace {

// The device id is read before any Op, so an import with nothing to write still fails when
// that read does.
TEST(ImportApply, AnUnreadableDeviceIdFailsEvenAnEmptyPlan) {
  orvel::testing::TempDir dir;
  auto db = testing::open_store(dir.path() / "a.db");
  // Renaming the table makes the read of the device id fail. A missing row in an existing table is
  // another matter: in the tests above that falls back to "import".
  testing::exec_sql(db, "ALTER TABLE meta RENAME TO meta_gone");
  auto failed = applied(db, ImportPlan{});
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().code, kernel::ErrorCode::kInternal);
}

// Knowledge is matched before it is added: an entity by group, kind and name, an item by
// group, tier and content; an item whose entity is nowhere is still written, without one.
TEST(ImportApply, KnowledgeUpdatesWhatMatchesAndAddsTheRest) {
  orvel::testing::TempDir dir;
  auto db = testing::open_store(dir.path() / "a.db");
  for (const char* sql : {
           "INSERT INTO context_group(id, name) VALUES(1, 'me')",
           "INSERT INTO knowledge_entity(id, context_group_id, kind, name, attributes_json) "
           "VALUES(3, 1, 'person', 'Bob', '{}')",
           "INSERT INTO knowledge_item(id, context_group_id, tier, content, origin, status, "
           "created_at, updated_at) VALUES(7, 1, 'durable', 'likes tea', 'ai', 'proposed', 1, 1)",
       }) {
    testing::exec_sql(db, sql);
  }
  ImportPlan plan;
  plan.ops.push_back(op::UpsertKnowledgeEntity{1, "person", "Bob", json{{"role", "cto"}}});
  plan.ops.push_back(op::UpsertKnowledgeEntity{1, "person", "Ann", json::object()});
  // One op is changed and pushed twice. Each push_back copies it, so origin, status and
  // valid_until carry over to the second item.
  op::UpsertKnowledgeItem item;
  item.group = 1;
  item.entity = TextPair{"person", "Bob"};
  item.tier = "durable";
  item.content = "likes tea";
  item.origin = "user";
  item.status = "accepted";
  item.valid_until = 9;
  plan.ops.push_back(item);
  item.entity = TextPair{"project", "Nowhere"};
  item.tier = "current";
  item.content = "ships in May";
  plan.ops.push_back(item);
  ASSERT_TRUE(applied(db, plan).has_value());

  EXPECT_EQ(text(db,
                 "SELECT group_concat(id || ':' || name || '=' || attributes_json, ' ') FROM "
                 "(SELECT * FROM knowledge_entity ORDER BY id)"),
            "3:Bob={\"role\":\"cto\"} 4:Ann={}");
  // Item 7 takes the new status and end of validity but keeps its origin ai, and it gains no
  // entity although the import names one that exists. Item 8 is new: it takes the origin user and
  // has no entity, because that project is not stored.
  EXPECT_EQ(text(db,
                 "SELECT group_concat(id || ':' || content || '/' || origin || '/' || status || "
                 "'/' || coalesce(valid_until, '-') || '/' || coalesce(entity_id, '-'), ' ') FROM "
                 "(SELECT * FROM knowledge_item ORDER BY id)"),
            "7:likes tea/ai/accepted/9/- 8:ships in May/user/accepted/9/-");
}

// An AI classification that does not replace fills only the empty model outputs and keeps
// the decision, and no route is given up for it; one that replaces takes every column. An
// existing rule changes only its scope, priority and switch, and is left alone when its route
// names no custom view.
TEST(ImportApply, AiClassificationsFillOrReplaceAndRulesKeepTheirMatch) {
  orvel::testing::TempDir dir;
  // Message 10 has no scores and no one-liner but an answer for needs_reply; message 11 is the
  // other way round. Each op brings all three, so the result shows for each column whether a
  // stored value was kept or a NULL filled.
  auto db = ann_store(
      dir, {
               "INSERT INTO conversation(id, account_id, remote_id) VALUES(4, 1, 't4')",
               "INSERT INTO message(id, account_id, conversation_id, remote_id, sent_at, "
               "internal_at, is_outgoing, body_state) VALUES(10, 1, 4, 'm10', 1, 1, 0, 'stub'), "
               "(11, 1, 4, 'm11', 1, 1, 0, 'stub')",
               "INSERT INTO classification(message_id, category, urgent, confidence, scores_json, "
               "why, needs_reply, decided_by, model, prompt_version, one_liner, created_at) VALUES"
               "(10, 'primary', 0, 0.5, NULL, 'w', 1, 'user', 'old', 1, NULL, 3), "
               "(11, 'primary', 0, 0.5, '{}', 'w', NULL, 'user', 'old', 1, 'kept', 3)",
               "INSERT INTO rule(id, scope_json, priority, predicate_ast_json, route, enabled, "
               "origin, created_at) VALUES(20, '{}', 1, '{\"p\":1}', 'c:primary', 1, 'user', 5), "
               "(21, '{}', 1, '{}', 'c:primary', 1, 'user', 5)",
           });
  ImportPlan plan;
  for (const std::int64_t message : {10, 11}) {
    op::PutAiClassification ai;
    ai.replace = false;
    ai.account = 1;
    ai.message = message;
    ai.conversation = 4;
    ai.category = "promotions";
    ai.urgent = true;
    ai.scores = json{{"s", 1}};
    ai.needs_reply = false;
    ai.decided_by = "llm";
    ai.model = "new";
    ai.prompt_version = 7;
    ai.one_liner = "fresh";
    ai.created_at = 9;
    plan.ops.push_back(ai);
  }
  op::PutAiClassification whole;
  whole.account = 1;
  whole.message = 11;
  whole.conversation = 4;
  whole.category = "updates";
  whole.decided_by = "llm";
  whole.model = "m2";
  whole.created_at = 12;
  op::UpsertRule moved = rule("c:updates", 8);
  moved.id = 20;
  moved.scope = "{\"a\":[1]}";
  moved.enabled = false;
  op::UpsertRule lost = rule("view:Nowhere", 9);
  lost.id = 21;
  plan.ops.push_back(moved);
  plan.ops.push_back(lost);
  ASSERT_TRUE(applied(db, plan).has_value());
  // Besides filling the empty columns, the op changes the model and prompt version from old and 1
  // to new and 7 although they were set, while the category, the decider and the created_at of 3
  // stay.
  EXPECT_EQ(text(db,
                 "SELECT category || '/' || urgent || '/' || decided_by || '/' || "
                 "coalesce(scores_json, '-') || '/' || coalesce(needs_reply, '-') || '/' || "
                 "model || '/' || prompt_version || '/' || coalesce(one_liner, '-') || '/' || "
                 "created_at FROM classification WHERE message_id = 10"),
            "primary/0/user/{\"s\":1}/1/new/7/fresh/3");
  EXPECT_EQ(text(db,
                 "SELECT scores_json || '/' || needs_reply || '/' || one_liner FROM "
                 "classification WHERE message_id = 11"),
            "{}/0/kept");

  // Applied as a plan of its own, after message 11 has been checked in its filled state: replacing
  // it in the first plan would hide what filling did. Columns the op leaves unset become NULL
  // rather than keeping the old value.
  plan.ops = {whole};
  ASSERT_TRUE(applied(db, plan).has_value());
  EXPECT_EQ(text(db,
                 "SELECT category || '/' || urgent || '/' || coalesce(confidence, '-') || '/' || "
                 "coalesce(scores_json, '-') || '/' || coalesce(why, '-') || '/' || "
                 "coalesce(needs_reply, '-') || '/' || model || '/' || "
                 "coalesce(prompt_version, '-') || '/' || coalesce(one_liner, '-') || '/' || "
                 "created_at FROM classification WHERE message_id = 11"),
            "updates/0/-/-/-/-/m2/-/-/12");
  EXPECT_EQ(text(db,
                 "SELECT group_concat(id || ':' || scope_json || '/' || priority || '/' || "
                 "enabled || '/' || route || '/' || predicate_ast_json || '/' || created_at, ' ') "
                 "FROM (SELECT * FROM rule ORDER BY id)"),
            "20:{\"a\":[1]}/8/0/c:primary/{\"p\":1}/5 21:{}/1/1/c:primary/{}/5");
}

}  // namespace
}  // namespace orvel::runtime::portability
