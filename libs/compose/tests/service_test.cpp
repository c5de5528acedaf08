// The compose service: the remote-draft signals, the hook for provider drafts seen by sync,
// and the erase of an account's drafts with the blob references they hold.
#include "orvel/compose/service.h"
#include <cstdint>
#include <limits>
#include "fixture.h"
#include "orvel/store/blob.h"

namespace orvel::compose {
namespace {

using testing::ComposeTest;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(RemoteSignals, DeferKeepsTheFirstDueTimeAndTakeDueReturnsEachAccountOnce) {
  RemoteSignals signals;
  signals.defer(3, 1000);
  signals.defer(3, 5000);
  EXPECT_THAT(signals.take_due(999), IsEmpty());
  signals.mark(3);
  signals.mark(1);
  EXPECT_THAT(signals.take_due(1000), ElementsAre(1, 3));
  EXPECT_THAT(signals.take_due(10'000), IsEmpty());
  EXPECT_TRUE(signals.take_wake());
  EXPECT_FALSE(signals.take_wake());
}

TEST(RemoteSignals, ThePeriodicPassIsDueFirstThenAfterEachPeriod) {
  RemoteSignals signals;
  const std::int64_t start = 1'800'000'000'000;
  EXPECT_TRUE(signals.periodic_due(start, 60'000));
  EXPECT_FALSE(signals.periodic_due(start + 59'999, 60'000));
  EXPECT_TRUE(signals.periodic_due(start + 60'000, 60'000));
}

// The first call after start-up is due whatever the clock reads, even in the clock's first
// minute or before its epoch.
TEST(RemoteSignals, TheFirstPeriodicCallIsDueAtAnyTime) {
  for (const std::int64_t now :
       {std::int64_t{0}, std::int64_t{59'999}, std::int64_t{-5},
        std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max()}) {
    RemoteSignals signals;
    EXPECT_TRUE(signals.periodic_due(now, 60'000)) << now;
    EXPECT_FALSE(signals.periodic_due(now, 60'000)) << now;
  }
}

// A clock that jumps to its start after a pass has not waited a period: the difference
// must not wrap to "long ago".
TEST(RemoteSignals, APassAtOneEndOfTheClockIsNotDueAgainAtTheOther) {
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  struct Case {
    std::int64_t first;
    std::int64_t then;
  };
  const Case cases[] = {
      {1'800'000'000'000, kMin},
      {kMax, kMin},
      {kMax, kMin + 60'000},
  };
  for (const auto& c : cases) {
    RemoteSignals signals;
    EXPECT_TRUE(signals.periodic_due(c.first, 60'000));
    EXPECT_FALSE(signals.periodic_due(c.then, 60'000)) << c.first << " then " << c.then;
  }
}

TEST(ComposeBinding, TheFirstContextStaysUntilUnbound) {
  Compose compose;
  EXPECT_FALSE(compose.context().has_value());
  auto first = kernel::Ctx::builder().build();
  auto second = kernel::Ctx::builder().build();
  compose.bind(first);
  compose.bind(second);
  ASSERT_TRUE(compose.context().has_value());
  EXPECT_EQ(&compose.context()->bus(), &first.bus());
  compose.unbind();
  EXPECT_FALSE(compose.context().has_value());
}

class ComposeService : public ComposeTest {
 protected:
  ComposeService() {
    add_account(1);
    add_account(2);
  }

  std::int64_t put_blob(const std::string& bytes) {
    auto id = db().write([&](store::WriteTx& tx) {
      return store::blob::put(
          tx, "mime", std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    });
    EXPECT_TRUE(id.has_value());
    return id.value_or(0);
  }
  std::int64_t refs(std::int64_t blob) {
    return count("SELECT refcount FROM blob WHERE id=" + std::to_string(blob));
  }
  void outbox_row(const DraftRow& row, std::int64_t blob) {
    exec(
        "INSERT INTO outbox(id, draft_id, draft_rev, account_id, identity_id, rfc_message_id, "
        "send_id, mime_blob_id, payload_hash, send_at, state, action_id, created_at) VALUES ('" +
        ids::DraftId::generate().to_string() + "', '" + row.id.to_string() + "', 1, 1, 0, 'm-" +
        row.id.to_string() + "', 's-" + row.id.to_string() + "', " + std::to_string(blob) +
        ", x'00', 0, 'holding', 'a', 0)");
  }

  Compose compose_;
};

TEST_F(ComposeService, ErasingAnAccountReleasesEveryReferenceItsDraftsHoldOnce) {
  // Attachments, a frozen send waiting for approval (no outbox row) and a frozen send that
  // the outbox owns.
  const auto attached = put_blob("attachment");
  const auto waiting = put_blob("waiting mime");
  const auto queued = put_blob("queued mime");
  // A count already at 0 (a reference given back twice before) stays at 0.
  const auto drained = put_blob("drained");
  auto with_attachment = new_row();
  with_attachment.attachments = {{"a", "a", "text/plain", 1, DangerClass::kInApp, attached, {}, {}},
                                 {"p", "p", "text/plain", 0, DangerClass::kInApp, 0, 4, {}},
                                 {"d", "d", "text/plain", 1, DangerClass::kInApp, drained, {}, {}}};
  insert(with_attachment);
  exec("UPDATE blob SET refcount=0 WHERE id=" + std::to_string(drained));
  auto approval = new_row();
  approval.state = DraftState::kLocked;
  approval.frozen = Frozen{waiting, "m1", "s1", "h", 12};
  insert(approval);
  auto sending = new_row();
  sending.state = DraftState::kLocked;
  sending.frozen = Frozen{queued, "m2", "s2", "h", 11};
  insert(sending);
  outbox_row(sending, queued);
  auto other = insert(new_row(2));
  exec("INSERT INTO draft_lease VALUES ('" + approval.id.to_string() + "', 'main', 1, 0)");
  exec(
      "INSERT INTO signature(account_id, identity_id, name, doc_json, source, updated_at) "
      "VALUES (1, NULL, 'mine', '{}', 'local', 0), (NULL, NULL, 'global', '{}', 'local', 0)");

  ASSERT_THAT(write([&](store::WriteTx& tx) { return compose_.erase_rows(tx, 1); }),
              testing::IsOk());
  EXPECT_EQ(refs(attached), 0);
  EXPECT_EQ(refs(drained), 0);
  EXPECT_EQ(refs(waiting), 0);
  EXPECT_EQ(refs(queued), 1);  // the outbox row's to release with its own erase
  EXPECT_EQ(count("SELECT count(*) FROM draft"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM draft_revision"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM draft_lease"), 0);
  EXPECT_EQ(text("SELECT group_concat(name) FROM signature"), "global");
  EXPECT_EQ(load(other.id).account_id, 2);
}

TEST_F(ComposeService, ADraftSeenBySyncFlagsTheDraftsToCheck) {
  auto known = new_row();
  known.remote_message_id = "gm1";
  known.remote_draft_id = "gd1";
  insert(known);
  auto in_thread = new_row();
  in_thread.conversation_id = 44;
  in_thread.remote_draft_id = "gd2";
  insert(in_thread);
  // Drafts of the conversation that are not open for editing, or have no provider copy, are
  // not the conversation's drafts to check.
  std::vector<ids::DraftId> passed_over;
  for (const auto& [state, copy] :
       std::vector<std::pair<DraftState, bool>>{{DraftState::kLocked, true},
                                                {DraftState::kDiscarded, true},
                                                {DraftState::kSent, true},
                                                {DraftState::kEditing, false}}) {
    auto row = new_row();
    row.conversation_id = 44;
    row.state = state;
    if (copy) row.remote_draft_id = "gd-" + row.id.to_string();
    insert(row);
    passed_over.push_back(row.id);
  }
  auto observe = [&](DraftObservation seen) {
    return write([&](store::WriteTx& tx) { return compose_.on_draft_store(tx, seen); });
  };
  // Known message without recheck: nothing changes and nothing wakes.
  ASSERT_THAT(observe({"gm1", std::nullopt, 1, 44, false}), testing::IsOk());
  EXPECT_EQ(count("SELECT count(*) FROM draft WHERE remote_check=1"), 0);
  EXPECT_FALSE(compose_.signals().take_wake());
  // Unknown message, no provider draft id: the conversation's drafts, and the account marked.
  ASSERT_THAT(observe({"gm9", std::nullopt, 1, 44, false}), testing::IsOk());
  EXPECT_EQ(load(in_thread.id).remote_check, true);
  EXPECT_EQ(load(known.id).remote_check, false);
  for (const auto& id : passed_over) {
    EXPECT_FALSE(load(id).remote_check) << id.to_string();
  }
  EXPECT_THAT(compose_.signals().take(), ElementsAre(1));
  // Known message with recheck.
  ASSERT_THAT(observe({"gm1", std::nullopt, 1, 0, true}), testing::IsOk());
  EXPECT_TRUE(load(known.id).remote_check);
  EXPECT_TRUE(compose_.signals().take_wake());

  // A new message of a known provider draft flags that draft only, wakes, and marks nothing;
  // a provider draft id no draft carries falls back to the conversation.
  auto other_thread = new_row();
  other_thread.conversation_id = 45;
  other_thread.remote_draft_id = "gd3";
  insert(other_thread);
  exec("UPDATE draft SET remote_check=0");
  ASSERT_THAT(observe({"gm10", "gd3", 1, 44, false}), testing::IsOk());
  EXPECT_TRUE(load(other_thread.id).remote_check);
  EXPECT_FALSE(load(in_thread.id).remote_check);
  EXPECT_TRUE(compose_.signals().take_wake());
  EXPECT_THAT(compose_.signals().take(), IsEmpty());
  ASSERT_THAT(observe({"gm11", "gd-unknown", 1, 44, true}), testing::IsOk());
  EXPECT_TRUE(load(in_thread.id).remote_check);
  EXPECT_TRUE(compose_.signals().take_wake());
  EXPECT_THAT(compose_.signals().take(), IsEmpty());
}

}  // namespace
}  // namespace orvel::compose
