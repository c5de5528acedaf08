// The screener: gated senders grouped and paged, approve and block as journaled actions with
// their undo and their reports to triage learning, the decided senders' history, and the
// ingest hooks that mark lookalikes at first sight and queue enrichment.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>

#include "orvel/actions/selection.h"
#include "orvel/kernel/effect_log.h"
#include "orvel/people/hooks.h"
#include "orvel/people/ingest.h"
#include "orvel/people/screener.h"
#include "orvel/testing/log_capture.h"
#include "people_fixture.h"

namespace orvel::people::testing {
namespace {

namespace kind = contract::actions::kind;
using ::testing::ElementsAre;

// Triage learning's side of the slot, as the decisions reach it.
class RecordingSink final : public kernel::FeedbackSink {
 public:
  // Each record becomes one text line, with "-" for an absent optional, such as "gate_decision
  // none->approved:paper_trail p7 a2" for participant 7 in account 2. The transaction is not used,
  // so a line stays here even if the caller's transaction later rolls back. It reports success
  // every time, so this sink cannot make a decision fail.
  std::expected<void, ApiError> record(store::WriteTx& /*tx*/,
                                       const kernel::FeedbackRecord& r) override {
    std::lock_guard hold(lock_);
    std::string line = r.kind + " " + r.from_value.value_or("-") + "->" + r.to_value.value_or("-");
    line += " p" + (r.participant_id ? std::to_string(r.participant_id->value()) : "-");
    line += " a" + (r.account_id ? std::to_string(r.account_id->value()) : "-");
    seen_.push_back(line);
    return {};
  }
  // Hands over the lines and leaves the list empty, so each expectation sees only what was
  // reported since the previous take().
  std::vector<std::string> take() {
    std::lock_guard hold(lock_);
    return std::exchange(seen_, {});
  }

 private:
  // Guards seen_; both record() and take() hold it for their whole body.
  std::mutex lock_;
  std::vector<std::string> seen_;
};

// Two accounts and an installed recording sink for every test. Conversations are held by hand:
// gated() collects ids and hold() writes the placement, so a test decides exactly which mail waits
// at the gate.
class Screener : public PeopleTest {
 protected:
  // sink_ is declared last but has a default initializer, so it already exists when this body
  // installs it.
  Screener() {
    add_account(1);
    add_account(2);
    hooks::install_feedback(sink_);
  }
  // The installed sink outlives the fixture object unless it is replaced; clearing it keeps
  // reports from a later test out of this one's sink.
  ~Screener() override { hooks::install_feedback(nullptr); }

  // A conversation from the sender, to be held by the gate once all mail is written (new
  // mail re-projects the sender's conversations); its id.
  std::int64_t gated(const std::string& from, std::int64_t account, std::int64_t at) {
    const auto m = letter(
        {.account = account, .from = from, .at = at, .thread = from + "/" + std::to_string(at)});
    const auto c = n("SELECT conversation_id FROM message WHERE id=" + std::to_string(m));
    held_.push_back(c);
    return c;
  }
  // Writes the placement straight into the index instead of going through the gate. held_ is not
  // emptied, so a second call gates the earlier conversations again as well.
  void hold() {
    for (auto c : held_) {
      exec("UPDATE conv_index SET placement='gated' WHERE conversation_id=" + std::to_string(c));
    }
  }
  std::vector<std::int64_t> held_;

  Result<gate::Page<gate::GateEntry>> list(const store::AccountFilter& f,
                                           std::optional<std::string> cursor, std::uint32_t size) {
    return look([&](const store::Connection& c) { return gate::list(c, f, cursor, size); });
  }
  Result<gate::Page<gate::GateHistoryEntry>> history(const store::AccountFilter& f,
                                                     std::optional<std::string> cursor,
                                                     std::uint32_t size) {
    return look([&](const store::Connection& c) { return gate::history(c, f, cursor, size); });
  }
  // Works for pending and history pages alike, as both entry types carry participant_id. The
  // page's order is kept, since the tests compare order and not just membership.
  static std::vector<std::int64_t> senders_of(const auto& page) {
    std::vector<std::int64_t> out;
    for (const auto& e : page.items) out.push_back(e.participant_id);
    return out;
  }
  // The route is wrapped as given, with no check here, so that bad routes reach the action and are
  // refused there.
  static kind::GateApprove approve(std::string route) {
    return kind::GateApprove{contract::enums::ViewKey(std::move(route))};
  }
  // The sender's policy row as one JSON string, which lets a test compare five columns at once.
  // SQL NULL shows as null, so a blocked sender reads ["blocked",null,1,0,<time>].
  std::string sp(std::int64_t p) {
    return text(
        "SELECT json_array(gate_decision, route_view, blocked, vip, decided_at) FROM "
        "sender_policy WHERE participant_id=" +
        std::to_string(p));
  }
  // The policy fields that an action recorded as effects, in recorded order. A failed read gives
  // an empty list, which cannot match an expectation that names fields.
  std::vector<std::string> logged(const contract::ids::ActionId& id) {
    std::vector<std::string> out;
    auto rows = db().read([&](const store::Connection& c)
                              -> std::expected<std::vector<std::string>, store::StoreError> {
      auto st = c.prepare(
          "SELECT field FROM action_effect WHERE action_id=?1 AND entity='sender_policy' "
          "ORDER BY ord");
      if (!st) return std::unexpected(st.error());
      (void)st->bind(1, std::string_view(id.to_string()));
      std::vector<std::string> fields;
      while (st->step().value_or(false)) fields.push_back(st->column_text(0));
      return fields;
    });
    return rows.value_or(out);
  }

  // Shared with the feedback hook; the test keeps its own handle to read what arrived.
  std::shared_ptr<RecordingSink> sink_ = std::make_shared<RecordingSink>();
};

// Ann's latest held mail is at 300, the same as Bo's, while Cy's is at 200. That gives one tie and
// one clear last place. Ann also has mail in both accounts, so a restricted caller must see a
// different view of her.
TEST_F(Screener, PendingSendersAreGroupedAndPaged) {
  const auto a = participant("ann@a.org");
  const auto b = participant("bo@b.org");
  const auto c = participant("cy@c.org");
  const auto a1 = gated("ann@a.org", 1, 100);
  const auto a2 = gated("ann@a.org", 2, 300);
  const auto b1 = gated("bo@b.org", 1, 300);
  gated("cy@c.org", 2, 200);
  // Never added to held_, so it stays out of Ann's thread_ids. It still counts as her third
  // message and, at 50, as her first.
  letter({.from = "ann@a.org", .at = 50, .thread = "not gated"});
  hold();

  auto all = list(store::AccountFilter::all(), std::nullopt, 50);
  ASSERT_THAT(all, IsOk());
  // Equal latest times: the higher participant id first.
  EXPECT_THAT(senders_of(*all), ElementsAre(b, a, c));
  EXPECT_EQ(all->next_cursor, std::nullopt);
  const auto& ann = all->items[1];
  // Newest conversation first: a2 at 300, then a1 at 100.
  EXPECT_THAT(ann.thread_ids, ElementsAre(a2, a1));
  EXPECT_THAT(ann.account_ids, ElementsAre(1, 2));
  EXPECT_EQ(ann.message_count, 3U);  // live mail in the caller's accounts, gated or not
  EXPECT_EQ(ann.first_seen_at, 50);
  EXPECT_EQ(ann.latest.thread_id.value(), a2);
  EXPECT_EQ(ann.sender.address, "ann@a.org");
  EXPECT_EQ(all->items[0].thread_ids, std::vector<std::int64_t>{b1});

  // One at a time: the cursor continues after the tie; a page ending on the last sender
  // carries no cursor.
  std::vector<std::int64_t> walked;
  std::optional<std::string> cursor;
  // Three senders need three pages. The bound of five turns a cursor that never ends into a failed
  // comparison instead of a hang.
  for (int i = 0; i < 5; ++i) {
    auto page = list(store::AccountFilter::all(), cursor, 1);
    ASSERT_THAT(page, IsOk());
    for (auto p : senders_of(*page)) walked.push_back(p);
    cursor = page->next_cursor;
    if (!cursor) break;
  }
  EXPECT_THAT(walked, ElementsAre(b, a, c));
  // A page filled exactly by the three senders must not promise a further one.
  EXPECT_EQ(list(store::AccountFilter::all(), std::nullopt, 3)->next_cursor, std::nullopt);
  // A cursor that cannot be parsed starts from the beginning and is not an error: a missing part,
  // a non-number, an extra part and an empty string all give the full list.
  for (const std::string bad : {"12", "x:1", "1:2:3", ""}) {
    EXPECT_THAT(senders_of(*list(store::AccountFilter::all(), bad, 50)), ElementsAre(b, a, c))
        << bad;
  }

  // A restricted caller: its accounts' conversations, counts and times only.
  auto one = list(store::AccountFilter::only({1}), std::nullopt, 50);
  ASSERT_THAT(one, IsOk());
  // With account 1 alone Ann's latest time falls to 100, so Bo at 300 leads without a tie. Cy
  // wrote only to account 2 and drops out.
  EXPECT_THAT(senders_of(*one), ElementsAre(b, a));
  EXPECT_THAT(one->items[1].thread_ids, ElementsAre(a1));
  EXPECT_THAT(one->items[1].account_ids, ElementsAre(1));
  // The held mail at 100 and the one at 50 that is not gated; the mail at 300 belongs to account
  // 2.
  EXPECT_EQ(one->items[1].message_count, 2U);

  // A gated conversation without live mail: no count, first seen at its latest time.
  exec("UPDATE message SET deleted_at=1 WHERE from_participant=" + std::to_string(c));
  auto gone = list(store::AccountFilter::only({2}), std::nullopt, 50);
  ASSERT_THAT(gone, IsOk());
  // In account 2 Ann is at 300 and Cy at 200, so Cy is last. The sender stays listed because the
  // conversation is still gated, even with its only message deleted.
  EXPECT_EQ(gone->items.back().participant_id, c);
  EXPECT_EQ(gone->items.back().message_count, 0U);
  EXPECT_EQ(gone->items.back().first_seen_at, 200);

  // The output: sorted keys, null for the last page's cursor.
  auto encoded = gate::to_json(*one);
  ASSERT_THAT(encoded, IsOk());
  const auto& out = *encoded;
  EXPECT_TRUE(out.at("nextCursor").is_null());
  EXPECT_EQ(out.at("items")[0].at("sender").at("address"), "bo@b.org");
  EXPECT_EQ(out.at("items")[0].at("accountIds"), json::array({1}));
}

// The latest times are 500 for a and e, 400 for b, c and d, and 50 for f. Each page size from 1 to
// 4 puts a page edge inside the tie at 400: with size 4, for instance, the first page holds both
// 500s and two of the 400s, and the third 400 opens the next page.
TEST_F(Screener, PagesOfAnySizeWalkTheOrderOfOnePage) {
  // Senders with several held conversations and latest times tied across page edges.
  const std::vector<std::pair<std::string, std::vector<std::int64_t>>> mail = {
      {"a@a.org", {500, 100, 90}}, {"b@b.org", {400, 300}}, {"c@c.org", {400}},
      {"d@d.org", {400, 350, 10}}, {"e@e.org", {200, 500}}, {"f@f.org", {50}},
  };
  for (const auto& [from, times] : mail) {
    for (auto at : times) gated(from, at % 2 == 0 ? 1 : 2, at);
  }
  hold();
  // The single large page is the reference; the smaller pages must add up to the same senders in
  // the same order.
  auto whole = list(store::AccountFilter::all(), std::nullopt, 50);
  ASSERT_THAT(whole, IsOk());
  ASSERT_EQ(whole->items.size(), mail.size());
  for (std::uint32_t size : {1U, 2U, 3U, 4U}) {
    std::vector<std::int64_t> walked;
    std::vector<std::vector<std::int64_t>> threads;
    std::optional<std::string> cursor;
    // Size 1 needs six pages, so ten rounds are enough and still end if the cursor does not.
    for (int i = 0; i < 10; ++i) {
      auto page = list(store::AccountFilter::all(), cursor, size);
      ASSERT_THAT(page, IsOk());
      EXPECT_LE(page->items.size(), size);
      for (const auto& e : page->items) {
        walked.push_back(e.participant_id);
        threads.push_back(e.thread_ids);
      }
      cursor = page->next_cursor;
      if (!cursor) break;
    }
    EXPECT_EQ(walked, senders_of(*whole)) << size;
    // The comparison above does not stop the test when it fails, so the index is kept within both
    // lists. Comparing threads shows that a sender's conversations arrive whole, in the same
    // order, at any page size.
    for (std::size_t i = 0; i < threads.size() && i < whole->items.size(); ++i) {
      EXPECT_EQ(threads[i], whole->items[i].thread_ids) << size;
    }
  }
}

// One hook object serves every call, so whatever it keeps between transactions is tested too. Each
// call uses a new address, because only a sender's first mail is checked.
TEST_F(Screener, FirstSightChecksSeeTheDomainsWrittenToSinceTheLastCheck) {
  PeopleIngest hook;
  // The mark of a sender at first sight; `before` runs first in the same transaction, which
  // rolls back when `fail` is set.
  const auto first_sight = [&](const std::string& from, const std::string& before, bool fail) {
    // The letter and the participant are written before the transaction below, so they survive a
    // rollback; only `before` and the hook's own writes are undone.
    const auto m = letter({.from = from, .at = 10, .thread = from});
    const auto p = participant(from);
    // Returning an error from the body is what makes the transaction roll back.
    auto ran = tx([&](store::WriteTx& t) -> Result<void> {
      if (!before.empty()) {
        if (auto done = t.conn().exec(before); !done) return std::unexpected(db::sql(done.error()));
      }
      ORVEL_TRY_VOID(
          hook.on_participant(t, {contract::ids::AccountId(1), contract::ids::ParticipantId(p),
                                  contract::ids::MessageId(m), 0}));
      if (fail) return std::unexpected(ApiError(ErrorCode::kInternal, "rolled back"));
      return {};
    });
    EXPECT_EQ(ran.has_value(), !fail) << from;
    // A sender without a policy row reads as 0, the same as one that is not marked. After a
    // rollback the result is therefore 0 whatever the hook decided.
    return n("SELECT COALESCE((SELECT lookalike FROM sender_policy WHERE participant_id=" +
             std::to_string(p) + "), 0)");
  };
  // Both correspondents exist as participants, but nothing has been sent to them yet. Existing
  // alone does not make a domain known.
  const auto shop = participant("desk@shopnow.com");
  const auto bank = participant("desk@bankly.com");
  EXPECT_EQ(first_sight("a@shopnovv.com", "", false), 0);  // nothing written to yet
  ASSERT_TRUE(write([&](sync::SyncTx& t) {
                return t.bump_sent_recipient(sync::AccountId(1), sync::ParticipantId(shop), 1);
              }).has_value());
  // shopnovv.com imitates shopnow.com with "vv" for "w", and shopnow.com now has a sent recipient.
  // The hook ran once before that was so, and must not stay with its earlier answer.
  EXPECT_EQ(first_sight("b@shopnovv.com", "", false), 1);
  // Mail written to inside a transaction that rolls back leaves no known domain behind.
  const std::string wrote_bank =
      "INSERT INTO sent_recipient(account_id, participant_id, count, first_at, last_at) "
      "VALUES(1, " +
      std::to_string(bank) + ", 5, 1, 1)";
  // The 0 here follows from the rollback alone. The next call is the real check: bankly.com must
  // not still be known once the insert that made it known is gone.
  EXPECT_EQ(first_sight("c@bankyl.com", wrote_bank, true), 0);
  EXPECT_EQ(first_sight("d@bankyl.com", "", false), 0);
  // The rollback must not cost the hook the domains that were committed earlier.
  EXPECT_EQ(first_sight("e@shopnovv.com", "", false), 1);
  // Written and kept, it counts from the next sender on.
  EXPECT_EQ(first_sight("f@bankyl.com", wrote_bank, false), 1);
  // No insert this time: the row committed by the previous call is enough.
  EXPECT_EQ(first_sight("g@bankyl.com", "", false), 1);
  // A correspondent whose domain key changes takes the known domain with it.
  exec("UPDATE participant SET registrable_domain='cartly.com' WHERE id=" + std::to_string(shop));
  // cartlly.com is one letter away from cartly.com, the new domain of the shop participant.
  EXPECT_EQ(first_sight("h@cartlly.com", "", false), 1);
  // No written-to participant has shopnow.com any more, so its near miss is no longer marked,
  // though the same domain was marked a few calls earlier.
  EXPECT_EQ(first_sight("i@shopnovv.com", "", false), 0);
  // The other correspondent did not change and still counts.
  EXPECT_EQ(first_sight("j@bankyl.com", "", false), 1);
}

// Walks one sender through approve, approve again and block, then undoes the three in reverse
// order. After each decision the policy row, the recorded fields and the report are compared.
TEST_F(Screener, ApproveAndBlockAreJournaledReportedAndUndone) {
  const auto s = participant("new@sender.org");
  // The sender's only mail is in account 2, which is the "a2" in every report below.
  const auto conv = gated("new@sender.org", 2, 100);
  // The target is a conversation, but the decision lands on the policy row of its sender.
  auto approved = apply(on_threads(approve("paper_trail"), {conv}));
  ASSERT_TRUE(approved.has_value()) << approved.error().message;
  EXPECT_EQ(sp(s), "[\"approved\",\"paper_trail\",0,0," + std::to_string(kNow) + "]");
  // Only fields whose value changed are recorded: blocked and vip were 0 and stay 0, so they are
  // missing here.
  EXPECT_THAT(logged(approved->action_id),
              ElementsAre("gate_decision", "route_view", "decided_at"));
  EXPECT_THAT(sink_->take(), ElementsAre("gate_decision none->approved:paper_trail p" +
                                         std::to_string(s) + " a2"));
  auto decided = history(store::AccountFilter::all(), std::nullopt, 50);
  ASSERT_THAT(decided, IsOk());
  ASSERT_EQ(decided->items.size(), 1U);
  EXPECT_EQ(decided->items[0].decision, GateDecision::kApproved);
  EXPECT_EQ(decided->items[0].route, "paper_trail");
  EXPECT_EQ(decided->items[0].decided_at, kNow);
  // The history entry leads back to the action that made the decision.
  EXPECT_EQ(decided->items[0].action_id, approved->action_id);

  // The same decision again logs only its time and is reported again.
  clock_->advance(10);
  auto again = apply(on_senders(approve("paper_trail"), {s}));
  ASSERT_THAT(again, IsOk());
  // Decision and route are the same as before, so after the clock moved by 10 the time is the only
  // change.
  EXPECT_THAT(logged(again->action_id), ElementsAre("decided_at"));
  EXPECT_THAT(sink_->take(), ElementsAre("gate_decision approved->approved:paper_trail p" +
                                         std::to_string(s) + " a2"));

  // Blocking a VIP clears the VIP flag and the route; approving again keeps VIP off.
  exec("UPDATE sender_policy SET vip=1 WHERE participant_id=" + std::to_string(s));
  auto blocked = apply(on_senders(kind::GateBlock{}, {s}));
  ASSERT_THAT(blocked, IsOk());
  EXPECT_EQ(sp(s), "[\"blocked\",null,1,0," + std::to_string(kNow + 10) + "]");
  // decided_at is missing because the clock has not moved since the second approval: the time was
  // already kNow + 10.
  EXPECT_THAT(logged(blocked->action_id),
              ElementsAre("gate_decision", "route_view", "blocked", "vip"));
  EXPECT_THAT(sink_->take(),
              ElementsAre("gate_decision approved->blocked p" + std::to_string(s) + " a2"));

  // Undo back to the approval, then to no decision: the sender leaves the history.
  ASSERT_THAT(undo(blocked->action_id), IsOk());
  // The VIP flag comes back because the block recorded clearing it. The time remains kNow + 10,
  // which the second approval set and the block left unchanged.
  EXPECT_EQ(sp(s), "[\"approved\",\"paper_trail\",0,1," + std::to_string(kNow + 10) + "]");
  ASSERT_THAT(undo(again->action_id), IsOk());
  ASSERT_THAT(undo(approved->action_id), IsOk());
  // The policy row remains, with its decision back to none. vip stays 1: it was set directly in
  // the table, so no action's undo takes it back.
  EXPECT_EQ(sp(s), "[\"none\",null,0,1,null]");
  EXPECT_TRUE(history(store::AccountFilter::all(), std::nullopt, 50)->items.empty());
}

TEST_F(Screener, DecisionsRefuseBadRoutesOutsidersAndEmptyTargets) {
  const auto s = participant("new@sender.org");
  letter({.from = "new@sender.org"});
  struct Case {
    std::string route;
    bool ok;
  };
  // Route names match exactly, so "Primary" is refused while "primary" passes. Existing placements
  // such as "gated" and "spam" and the custom view key "v:12" are no gate routes either.
  const std::vector<Case> cases = {
      {"primary", true},    {"notifications", true}, {"paper_trail", true}, {"bullshit", true},
      {"deliveries", true}, {"other", true},         {"urgent", false},     {"aside", false},
      {"gated", false},     {"spam", false},         {"blocked", false},    {"v:12", false},
      {"Primary", false},
  };
  for (const auto& c : cases) {
    auto r = apply(on_senders(approve(c.route), {s}));
    if (c.ok) {
      EXPECT_THAT(r, IsOk()) << c.route;
      // No WHERE is needed: this sender has the only policy row, and each accepted route replaces
      // the one before.
      EXPECT_EQ(text("SELECT route_view FROM sender_policy"), c.route);
    } else {
      EXPECT_THAT(r, ::orvel::testing::ErrorIs(ApiErrorIs(
                         ErrorCode::kValidationFailed,
                         "gate route must be primary, notifications, deliveries, paper_trail or "
                         "bullshit")))
          << c.route;
    }
  }
  // Drops the reports of the accepted routes, so that the emptiness check further down speaks only
  // for the refusals.
  sink_->take();

  // Called as the actions service calls it: the all-mailboxes rule, then the senders.
  const auto decide = [&](const kernel::Caller& caller, actions::ResolvedTarget target) {
    // Each call gets its own transaction and a fresh effect log, so no decision carries effects
    // over from an earlier one.
    return tx([&](store::WriteTx& t) {
      kernel::EffectLog log;
      actions::EffectCtx ctx{.caller = caller, .now = kNow};
      return gate::apply_block(t, ctx, target, log, &hooks::forward_feedback);
    });
  };
  actions::ResolvedTarget own;
  own.participants.emplace_back(s);
  EXPECT_THAT(
      decide(kernel::Caller::workflow(1, {contract::ids::AccountId(1)}), own),
      ::orvel::testing::ErrorIs(ApiErrorIs(ErrorCode::kPermissionDenied,
                                           "sender-scoped action needs access to all mailboxes")));
  // The UI caller passes the access rule, which leaves the empty target as the only reason to
  // refuse.
  EXPECT_THAT(
      decide(kernel::Caller::ui("main"), {}),
      ::orvel::testing::ErrorIs(ApiErrorIs(ErrorCode::kValidationFailed, "no sender to decide")));
  // Two wrong inputs at once: the route is checked first, then access, then the senders.
  const auto restricted = kernel::Caller::workflow(1, {contract::ids::AccountId(1)});
  const auto approve_as = [&](const kernel::Caller& caller, actions::ResolvedTarget target,
                              std::string route) {
    return tx([&](store::WriteTx& t) {
      kernel::EffectLog log;
      actions::EffectCtx ctx{.caller = caller, .now = kNow};
      return gate::apply_approve(t, ctx, target, route, log, &hooks::forward_feedback);
    });
  };
  // Route, access and target are all wrong here, and the route is what gets named.
  EXPECT_THAT(approve_as(restricted, {}, "spam"),
              ::orvel::testing::ErrorIs(ApiErrorIs(
                  ErrorCode::kValidationFailed,
                  "gate route must be primary, notifications, deliveries, paper_trail or "
                  "bullshit")));
  // With a good route the access error comes next, although the target is still empty.
  EXPECT_THAT(
      approve_as(restricted, {}, "primary"),
      ::orvel::testing::ErrorIs(ApiErrorIs(ErrorCode::kPermissionDenied,
                                           "sender-scoped action needs access to all mailboxes")));
  // A block has no route to check, so access comes first.
  EXPECT_THAT(decide(restricted, {}), ::orvel::testing::ErrorIs(ApiErrorIs(
                                          ErrorCode::kPermissionDenied,
                                          "sender-scoped action needs access to all mailboxes")));
  // None of the refused decisions since the last take() may have reached triage learning.
  EXPECT_TRUE(sink_->take().empty());
  // A caller listing every account passes.
  EXPECT_THAT(approve_as(kernel::Caller::workflow(
                             1, {contract::ids::AccountId(1), contract::ids::AccountId(2)}),
                         own, "primary"),
              IsOk());
  EXPECT_EQ(sink_->take().size(), 1U);
  // An account being removed needs no access.
  exec("UPDATE account SET status='removing' WHERE id=2");
  // The caller that was refused above now passes: with account 2 on its way out, account 1 is all
  // the access that is asked for.
  EXPECT_THAT(approve_as(restricted, own, "primary"), IsOk());
  EXPECT_EQ(sink_->take().size(), 1U);
  exec("UPDATE account SET status='ok' WHERE id=2");

  // Without a sink the decision stands and the loss is logged.
  hooks::install_feedback(nullptr);
  ::orvel::testing::LogCapture logs;
  // A missing sink must not turn into an error, because that would undo the sender's decision
  // along with the lost report.
  EXPECT_THAT(decide(kernel::Caller::ui("main"), own), IsOk());
  EXPECT_NE(logs.find("people: no FeedbackSink installed; gate feedback dropped"), std::nullopt);
}

// Each sender has mail in one account: a and c in account 1, b in account 2. The policy rows are
// written directly, so the times and the tie can be chosen freely.
TEST_F(Screener, HistoryPagesAndShowsOnlyWhatTheCallerKnows) {
  const auto a = participant("a@x.org");
  const auto b = participant("b@x.org");
  const auto c = participant("c@x.org");
  letter({.account = 1, .from = "a@x.org"});
  letter({.account = 2, .from = "b@x.org"});
  const auto m = letter({.account = 1, .from = "c@x.org"});
  exec("UPDATE message SET deleted_at=5 WHERE id=" + std::to_string(m));
  // The sort times come out as 30 for a, 30 for b from updated_at because its decided_at is NULL,
  // and 10 for c.
  exec(
      "INSERT INTO sender_policy(participant_id, gate_decision, decided_at, device_id, "
      "updated_at) VALUES (" +
      std::to_string(a) + ", 'approved', 30, 'd', 1), (" + std::to_string(b) +
      ", 'blocked', NULL, 'd', 30), (" + std::to_string(c) + ", 'blocked', 10, 'd', 1)");
  // The last action id of c is no UUID. History must show that entry without an action id and not
  // fail the whole page.
  exec(
      "INSERT INTO field_version(entity, entity_key, field, last_action_id, version) VALUES "
      "('sender_policy', '" +
      std::to_string(c) + "', 'decided_at', 'not-a-uuid', 1)");

  std::vector<std::int64_t> walked;
  std::optional<std::string> cursor;
  // Three entries at one per page take three rounds; the bound of five ends the walk if the cursor
  // never does.
  for (int i = 0; i < 5; ++i) {
    auto page = history(store::AccountFilter::all(), cursor, 1);
    ASSERT_THAT(page, IsOk());
    for (auto p : senders_of(*page)) walked.push_back(p);
    cursor = page->next_cursor;
    if (!cursor) break;
  }
  // decided_at, else updated_at; equal times by the higher participant first.
  EXPECT_THAT(walked, ElementsAre(b, a, c));
  auto mine = history(store::AccountFilter::only({1}), std::nullopt, 50);
  ASSERT_THAT(mine, IsOk());
  EXPECT_THAT(senders_of(*mine), ElementsAre(a, c));  // a deleted message still counts
  // Pages of one for that caller: the senders it cannot see take no place on a page, and
  // the last one it can see ends the walk without a cursor.
  auto first = history(store::AccountFilter::only({1}), std::nullopt, 1);
  ASSERT_THAT(first, IsOk());
  EXPECT_THAT(senders_of(*first), ElementsAre(a));
  // The cursor is there because c still follows for this caller.
  ASSERT_TRUE(first->next_cursor.has_value());
  auto second = history(store::AccountFilter::only({1}), first->next_cursor, 1);
  ASSERT_THAT(second, IsOk());
  EXPECT_THAT(senders_of(*second), ElementsAre(c));
  EXPECT_EQ(second->next_cursor, std::nullopt);
  // b is the only entry this caller can see, so even a full page of one has no cursor.
  auto theirs = history(store::AccountFilter::only({2}), std::nullopt, 1);
  ASSERT_THAT(theirs, IsOk());
  EXPECT_THAT(senders_of(*theirs), ElementsAre(b));
  EXPECT_EQ(theirs->next_cursor, std::nullopt);
  // The second entry is c, whose stored action id could not be read as one.
  EXPECT_EQ(mine->items[1].action_id, std::nullopt);
  const auto out = gate::to_json(*mine);
  EXPECT_EQ(out.at("items")[1].at("decision"), "blocked");
  EXPECT_TRUE(out.at("items")[1].at("route").is_null());
  EXPECT_TRUE(out.at("items")[1].at("actionId").is_null());
}

// Runs the participant hook and then the message hook for each kind of first or later mail. Every
// sender uses the same lookalike domain, so a missing mark comes from the case and not from the
// address.
TEST_F(Screener, IngestHooksMarkAtFirstSightAndQueueEnrichment) {
  // The owner writes to shopnow.com; a near miss of it is a lookalike.
  const auto known = participant("desk@shopnow.com");
  auto sent = write([&](sync::SyncTx& t) {
    return t.bump_sent_recipient(sync::AccountId(1), sync::ParticipantId(known), 1);
  });
  ASSERT_TRUE(sent.has_value());

  // One mail and what both hooks together must leave behind. The flags describe how the mail
  // arrives and what the sender did before it.
  struct Case {
    const char* what;
    std::string from;
    bool outgoing = false;
    bool with_body = true;
    bool junk = false;
    bool second = false;    // the sender already has mail
    bool cc_first = false;  // its contact came from a Cc line before it wrote
    bool marked;            // lookalike mark after the hooks
    std::int64_t jobs;      // enrichment jobs for its contact
  };
  // Where a job is expected the count is exactly 1, although two hooks run: they must not queue
  // the same contact twice.
  const std::vector<Case> cases = {
      {"first mail with its body", "a@shopnovv.com", false, true, false, false, false, true, 1},
      {"metadata only: the participant hook queues", "b@shopnovv.com", false, false, false, false,
       false, true, 1},
      {"outgoing", "c@shopnovv.com", true, true, false, false, false, true, 1},
      {"junk: marked, no job", "d@shopnovv.com", false, true, true, false, false, true, 0},
      {"second mail is not first sight", "e@shopnovv.com", false, true, false, true, false, false,
       1},
      {"first mail of a contact made from a Cc line", "g@shopnovv.com", false, true, false, false,
       true, true, 1},
  };
  // Given the job queue, unlike the bare hook at the end of the test.
  PeopleIngest hook(kernel_.jobs);
  int i = 0;
  for (const auto& c : cases) {
    // A separate thread for each case, so that a placement set for one conversation does not touch
    // another case.
    const std::string thread = "h" + std::to_string(++i);
    std::int64_t earlier = 0;
    if (c.second) {
      earlier = letter({.from = c.from, .at = 1, .thread = thread});
      const auto sender = participant(c.from);
      ASSERT_THAT(tx([&](store::WriteTx& t) {
                    return hook.on_participant(
                        t, {contract::ids::AccountId(1), contract::ids::ParticipantId(sender),
                            contract::ids::MessageId(earlier), 0});
                  }),
                  IsOk());
      // Wipes the mark and the job left by the first mail. What is found afterwards comes from the
      // second mail alone: no new mark, but one job. Results of earlier cases were already
      // checked, so clearing whole tables loses nothing.
      exec("DELETE FROM sender_policy");
      exec("DELETE FROM ai_job");
    }
    if (c.cc_first) {
      const auto copied = letter({.from = "x@elsewhere.org",
                                  .to = {{c.from, std::nullopt, sync::RecipientRole::kCc}},
                                  .at = 1,
                                  .thread = thread + "cc"});
      const auto copy = participant(c.from);
      ASSERT_THAT(tx([&](store::WriteTx& t) {
                    return hook.on_participant(
                        t, {contract::ids::AccountId(1), contract::ids::ParticipantId(copy),
                            contract::ids::MessageId(copied), 2});
                  }),
                  IsOk());
      // Confirms the setup: the Cc line alone must already have created the contact, or the case
      // would be no different from an ordinary first mail.
      ASSERT_EQ(
          n("SELECT COUNT(*) FROM contact_address WHERE participant_id=" + std::to_string(copy)),
          1);
      // Removes any job queued for the Cc line, so that the one counted below belongs to the
      // sender's own first mail.
      exec("DELETE FROM ai_job");
    }
    const auto m = letter({.from = c.from, .at = 10, .outgoing = c.outgoing, .thread = thread});
    const auto p = participant(c.from);
    const auto conv = n("SELECT conversation_id FROM message WHERE id=" + std::to_string(m));
    if (c.junk) {
      // The placement must be in the index before the hooks run, because it keeps the job from
      // being queued. The mark is still made.
      exec("UPDATE conv_index SET placement='spam' WHERE conversation_id=" + std::to_string(conv));
    }
    // Both hooks share one transaction, the participant first, and an error from either rolls back
    // the work of both.
    ASSERT_THAT(tx([&](store::WriteTx& t) -> Result<void> {
                  ORVEL_TRY_VOID(hook.on_participant(
                      t, {contract::ids::AccountId(1), contract::ids::ParticipantId(p),
                          contract::ids::MessageId(m), 0}));
                  kernel::IngestedMessage e;
                  e.from_participant = contract::ids::ParticipantId(p);
                  e.message = contract::ids::MessageId(m);
                  e.account = contract::ids::AccountId(1);
                  e.is_outgoing = c.outgoing;
                  e.with_body = c.with_body;
                  return hook.on_message(t, e);
                }),
                IsOk())
        << c.what;
    // No policy row counts as not marked, which is what the second-mail case relies on after its
    // rows were deleted.
    EXPECT_EQ(n("SELECT COALESCE((SELECT lookalike FROM sender_policy WHERE participant_id=" +
                std::to_string(p) + "), 0)"),
              c.marked ? 1 : 0)
        << c.what;
    // Counts by the contact's own subject key, "contact:" followed by its id, so jobs left over
    // from earlier cases do not disturb the number.
    EXPECT_EQ(
        n("SELECT COUNT(*) FROM ai_job WHERE kind='contact_enrich' AND subject_key='contact:' "
          "|| (SELECT contact_id FROM contact_address WHERE participant_id=" +
          std::to_string(p) + ")"),
        c.jobs)
        << c.what;
  }
  // Without a job queue everything but the job still happens.
  PeopleIngest bare;
  const auto m = letter({.from = "f@shopnovv.com", .at = 10, .thread = "bare"});
  const auto p = participant("f@shopnovv.com");
  // Clears the jobs of the cases above, so that the total for the whole table can be expected to
  // be 0.
  exec("DELETE FROM ai_job");
  ASSERT_THAT(tx([&](store::WriteTx& t) {
                return bare.on_participant(
                    t, {contract::ids::AccountId(1), contract::ids::ParticipantId(p),
                        contract::ids::MessageId(m), 0});
              }),
              IsOk());
  EXPECT_EQ(n("SELECT COUNT(*) FROM ai_job"), 0);
  // Read without a fallback to 0: the policy row itself must exist, written by a hook that has no
  // queue.
  EXPECT_EQ(n("SELECT lookalike FROM sender_policy WHERE participant_id=" + std::to_string(p)), 1);
}

}  // namespace
}  // namespace orvel::people::testing
