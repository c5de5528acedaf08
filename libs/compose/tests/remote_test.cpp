// The Gmail drafts mirror against the fake Gmail drafts API, one scenario per row: pushes
// and their generation fence, imports and adoption, edits and deletions made in Gmail,
// conflict copies and their resolution, the clean-up of discarded and orphaned copies,
// the purge, an incomplete listing, and queues that bad rows must not hold.
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include <functional>
#include <limits>
#include <map>
#include <string>
#include <tuple>

#include "fixture.h"
#include "orvel/compose/remote.h"
#include "orvel/compose/remote_pass.h"
#include "orvel/google/gmail.h"
#include "orvel/store/account_filter.h"
#include "orvel/sync/on_demand.h"
#include "orvel/sync/pipeline.h"
#include "orvel/testing/fake_google.h"
#include "orvel/testing/log_capture.h"
#include "orvel/testing/sync_fixture.h"

namespace orvel::compose::testing {
namespace {

using ::orvel::testing::FakeMailbox;
using ::orvel::testing::FakeMessage;

class RemoteMirror : public ComposeOpsTest {
 public:
  // The scenarios below reach the fixture through these.
  using ComposeOpsTest::call;
  using ComposeOpsTest::compose_;
  using ComposeOpsTest::tick;
  using ComposeTest::count;
  using ComposeTest::exec;
  using ComposeTest::insert;
  using ComposeTest::load;
  using ComposeTest::new_row;
  using ComposeTest::now;
  using ComposeTest::text;
  using ComposeTest::write;

  RemoteMirror() {
    sync::testing::point_at_fake(*client_, google_, tokens_, gate_);
    mirror_ = std::make_shared<sync::testing::LoopbackGmailHub>(
        std::make_shared<google::GmailProvider>(client_, true));
    hub_ = mirror_;
    exec(
        "INSERT INTO setting(key, scope, value_json, updated_at) VALUES "
        "('compose.syncDrafts', 'global', 'true', 0)");
  }

  // Runs `f` at the next provider lookup of a pass (once), as if it happened meanwhile.
  void meanwhile(std::function<void()> f) {
    mirror_->on_mail = [f = std::move(f), done = false](int) mutable {
      if (done) return;
      done = true;
      f();
    };
  }

  // A window's edit made while the pass is inside a provider call (no dispatcher there).
  void edit_now(const ids::DraftId& id, const std::string& subject) {
    DraftPatch patch;
    patch.subject = contract::wire::Patch<std::string>::set(subject);
    auto done = write([&](store::WriteTx& tx) {
      return Compose::update(tx, id, load(id).local_rev, patch, Editor{"main", std::nullopt, true},
                             store::AccountFilter::all());
    });
    ASSERT_TRUE(done.has_value()) << done.error().message;
  }

  // Runs the worker until its first pass fails (the tests make sure it does), then stops it.
  void run_worker_until_a_pass_fails(const ::orvel::testing::LogCapture& logs) {
    kernel::CancelToken shutdown;
    asio::co_spawn(io_, remote::run(context(), shutdown), asio::detached);
    while (!logs.find("compose worker pass failed") && io_.run_one() > 0) {
    }
    shutdown.cancel();
    io_.run();
    io_.restart();
  }

  // One pass at the fixture's time.
  void pass() {
    auto ran = ::orvel::testing::run(io_, remote::tick(*mirror_, now(), db(), *compose_));
    io_.restart();
    EXPECT_TRUE(ran.has_value()) << (ran ? "" : ran.error().message);
  }

  // A user draft of mailbox 1 written in a window, left alone for the push debounce.
  ids::DraftId edited(const std::string& subject = "Plans", std::int64_t account = 1) {
    auto draft = created({{"mode", "new"},
                          {"accountId", account},
                          {"subject", subject},
                          {"to", json::array({{{"address", "bo@x.org"}}})},
                          {"body", paragraph_body("Let us meet.")}});
    tick(3'000);
    return id_of(draft);
  }

  void edit(const ids::DraftId& id, const std::string& subject) {
    auto out = call("draft.update", {{"draftId", id.to_string()},
                                     {"baseRev", load(id).local_rev},
                                     {"patch", {{"subject", set(subject)}}}});
    ASSERT_TRUE(out.has_value()) << out.error().message;
  }

  // The draft's row discarded at the fixture's time.
  void discard_now(const ids::DraftId& id) {
    exec("UPDATE draft SET state='discarded', updated_at=" + std::to_string(now()) + " WHERE id='" +
         id.to_string() + "'");
  }

  // How many calls with this method Gmail had for one of its drafts.
  int draft_calls(const std::string& method, const std::string& remote) {
    int n = 0;
    for (const auto& r : google_.requests()) {
      n += r.method == method && r.path == "/gmail/v1/users/me/drafts/" + remote;
    }
    return n;
  }

  // Gmail's drafts: draft id -> raw message.
  std::map<std::string, std::string> gmail() {
    return google_.read_mailbox<std::map<std::string, std::string>>([](const FakeMailbox& m) {
      std::map<std::string, std::string> out;
      for (const auto& [draft, message] : m.drafts) out[draft] = m.messages.at(message).raw;
      return out;
    });
  }

  // A draft written (or rewritten) in Gmail's own client; answers its message id.
  std::string gmail_put(const std::string& draft, const std::string& subject,
                        const std::vector<std::pair<std::string, std::string>>& extra = {}) {
    std::string id;
    google_.mailbox([&](FakeMailbox& m) {
      if (m.drafts.count(draft)) m.delete_message(m.drafts[draft]);
      std::vector<std::pair<std::string, std::string>> headers = {
          {"From", "owner1@example.com"}, {"To", "cy@x.org"}, {"Subject", subject}};
      headers.insert(headers.end(), extra.begin(), extra.end());
      auto& msg = m.add_message(FakeMessage{.id = "gm-" + std::to_string(++made_),
                                            .thread_id = "t-" + draft,
                                            .label_ids = {"DRAFT"},
                                            .raw = FakeMailbox::make_raw(headers, "From Gmail")});
      m.drafts[draft] = msg.id;
      id = msg.id;
    });
    return id;
  }

  void gmail_remove(const std::string& draft) {
    google_.mailbox([&](FakeMailbox& m) {
      m.delete_message(m.drafts[draft]);
      m.drafts.erase(draft);
    });
  }

  // Moves the draft's row as a write job would (used while a push is out).
  void with_row(const ids::DraftId& id, const std::function<void(store::WriteTx&, DraftRow&)>& f) {
    auto done = write([&](store::WriteTx& tx) -> ApiResult<void> {
      ORVEL_TRY(auto row, drafts::load(tx.conn(), id));
      f(tx, *row);
      return drafts::save(tx, *row);
    });
    ASSERT_TRUE(done.has_value()) << done.error().message;
  }

  ::orvel::testing::FakeGoogle google_;
  std::shared_ptr<sync::testing::FetchTokens> tokens_ =
      std::make_shared<sync::testing::FetchTokens>();
  std::shared_ptr<sync::testing::FetchGate> gate_ = std::make_shared<sync::testing::FetchGate>();
  std::shared_ptr<google::GoogleClient> client_ = std::make_shared<google::GoogleClient>();
  std::shared_ptr<sync::testing::LoopbackGmailHub> mirror_;
  int made_ = 0;
};

struct Scenario {
  std::string name;
  std::function<void(RemoteMirror&)> run;
};

std::string header_line(const ids::DraftId& id) { return "X-Orvel-Draft-Id: " + id.to_string(); }

const std::vector<Scenario>& scenarios() {
  static const std::vector<Scenario> all = {
      {"PushOfANewDraftAndOfAnEdit",
       [](RemoteMirror& t) {
         auto id = t.edited();
         t.pass();
         auto row = t.load(id);
         ASSERT_EQ(t.gmail().size(), 1u);
         EXPECT_EQ(row.remote_state, RemoteState::kSynced);
         ASSERT_TRUE(row.remote_draft_id);
         EXPECT_EQ(row.pushed_rev, row.local_rev);
         EXPECT_THAT(t.gmail()[*row.remote_draft_id], ::testing::HasSubstr(header_line(id)));
         t.edit(id, "Plans, take two");
         t.pass();  // edited just now: the debounce holds it back
         EXPECT_EQ(t.load(id).remote_state, RemoteState::kDirty);
         t.tick(3'000);
         t.pass();
         auto after = t.load(id);
         EXPECT_EQ(after.remote_state, RemoteState::kSynced);
         EXPECT_EQ(after.remote_draft_id, row.remote_draft_id);  // the same Gmail draft
         ASSERT_EQ(t.gmail().size(), 1u);
         EXPECT_THAT(t.gmail().begin()->second, ::testing::HasSubstr("Plans, take two"));
         // The start and the settlement of a push leave the stored body alone.
         EXPECT_THAT(drafts::plain_text(after.doc), ::testing::HasSubstr("Let us meet."));
         EXPECT_EQ(after.doc, row.doc);
       }},
      {"APushOvertakenByAnEditStaysDirtyAndGoesAgain",
       [](RemoteMirror& t) {
         auto id = t.edited();
         const auto pushed_rev = t.load(id).local_rev;
         t.meanwhile([&t, id] { t.edit_now(id, "Changed during the push"); });
         t.pass();
         auto row = t.load(id);
         EXPECT_EQ(row.remote_state, RemoteState::kDirty);
         EXPECT_EQ(row.pushed_rev, pushed_rev);
         EXPECT_FALSE(row.push_inflight);
         t.tick(3'000);
         t.pass();
         EXPECT_EQ(t.load(id).remote_state, RemoteState::kSynced);
         ASSERT_EQ(t.gmail().size(), 1u);
         EXPECT_THAT(t.gmail().begin()->second, ::testing::HasSubstr("Changed during the push"));
       }},
      {"APushOvertakenByAMoveLeavesNoCopyInTheOldMailbox",
       [](RemoteMirror& t) {
         auto id = t.edited();
         t.meanwhile([&t, id] {
           t.with_row(id, [](store::WriteTx& tx, DraftRow& row) {
             ASSERT_TRUE(drafts::move_to_account(tx, row, 2).has_value());
           });
         });
         t.pass();
         // The push's Gmail draft was left to mailbox 1 as an orphan, which the same pass's
         // clean-up deleted; the moved draft took none of its ids.
         EXPECT_TRUE(t.gmail().empty());
         EXPECT_FALSE(t.load(id).remote_draft_id);
         EXPECT_EQ(t.count("SELECT count(*) FROM draft WHERE account_id=1 AND "
                           "(remote_draft_id IS NOT NULL OR remote_orphan=1)"),
                   0);
         t.pass();
         auto moved = t.load(id);
         EXPECT_EQ(moved.account_id, 2);
         ASSERT_TRUE(moved.remote_draft_id);
         ASSERT_EQ(t.gmail().size(), 1u);  // only the moved draft's own copy
         EXPECT_EQ(t.gmail().begin()->first, *moved.remote_draft_id);
       }},
      {"ImportOfADraftMadeInGmailAndAdoptionByHeader",
       [](RemoteMirror& t) {
         auto local = t.edited();
         t.exec("UPDATE setting SET value_json='false'");  // nothing pushed in this scenario
         t.gmail_put("g-new", "Written in Gmail");
         t.gmail_put("g-mine", "Mine, seen unmapped", {{"X-Orvel-Draft-Id", local.to_string()}});
         t.compose_->signals().mark(1);
         t.pass();
         EXPECT_EQ(t.load(local).remote_draft_id, "g-mine");
         EXPECT_EQ(t.count("SELECT count(*) FROM draft"), 2);
         auto imported = t.text("SELECT id FROM draft WHERE remote_draft_id='g-new'");
         auto row = t.load(ids::DraftId(*contract::Uuid::parse(imported)));
         EXPECT_EQ(row.subject, "Written in Gmail");
         EXPECT_EQ(row.remote_state, RemoteState::kSynced);
         EXPECT_EQ(row.origin, Origin::kUser);
         ASSERT_EQ(row.to.size(), 1u);
         EXPECT_EQ(row.to[0].address, "cy@x.org");
         t.compose_->signals().mark(1);
         t.pass();  // a second refresh imports nothing again
         EXPECT_EQ(t.count("SELECT count(*) FROM draft"), 2);
       }},
      {"ARemoteEditOfACleanDraftIsApplied",
       [](RemoteMirror& t) {
         auto id = t.edited();
         t.pass();
         auto row = t.load(id);
         t.gmail_put(*row.remote_draft_id, "Edited in Gmail");
         t.compose_->signals().mark(1);
         t.pass();
         auto after = t.load(id);
         EXPECT_EQ(after.subject, "Edited in Gmail");
         EXPECT_EQ(after.local_rev, row.local_rev + 1);
         EXPECT_EQ(after.pushed_rev, after.local_rev);
         EXPECT_EQ(after.remote_state, RemoteState::kSynced);
         EXPECT_EQ(t.count("SELECT count(*) FROM draft"), 1);
       }},
      {"AGmailCopyKnownByItsMessageIdIsLinkedNotImported",
       [](RemoteMirror& t) {
         auto local = t.edited();
         t.exec("UPDATE setting SET value_json='false'");  // nothing pushed in this scenario
         const auto message = t.gmail_put("g-copy", "Copy without the header");
         t.exec("UPDATE draft SET remote_message_id='" + message + "' WHERE id='" +
                local.to_string() + "'");
         t.compose_->signals().mark(1);
         t.pass();
         EXPECT_EQ(t.load(local).remote_draft_id, "g-copy");
         EXPECT_EQ(t.count("SELECT count(*) FROM draft"), 1);
       }},
      {"AGmailEditOfALockedDraftIsNotTaken",
       [](RemoteMirror& t) {
         auto id = t.edited();
         t.pass();
         auto row = t.load(id);
         t.exec("UPDATE draft SET state='locked' WHERE id='" + id.to_string() + "'");
         t.gmail_put(*row.remote_draft_id, "Edited in Gmail");
         t.compose_->signals().mark(1);
         t.pass();
         auto after = t.load(id);
         EXPECT_EQ(after.state, DraftState::kLocked);
         EXPECT_EQ(after.subject, row.subject);
         EXPECT_EQ(after.remote_message_id, row.remote_message_id);
         EXPECT_EQ(t.count("SELECT count(*) FROM draft"), 1);
       }},
      {"ARemoteEditOfADirtyDraftMakesAConflictCopyResolvedByKeepingMine",
       [](RemoteMirror& t) {
         auto id = t.edited();
         t.pass();
         t.edit(id, "Local words");
         t.gmail_put(*t.load(id).remote_draft_id, "Gmail words");
         t.compose_->signals().mark(1);
         t.pass();
         auto row = t.load(id);
         EXPECT_EQ(row.remote_state, RemoteState::kConflict);
         EXPECT_EQ(row.subject, "Local words");
         EXPECT_EQ(t.text("SELECT subject FROM draft WHERE state='conflict_copy'"), "Gmail words");
         // The conflict is not pushed over Gmail's version until the user chose.
         t.tick(3'000);
         t.pass();
         EXPECT_THAT(t.gmail().begin()->second, ::testing::HasSubstr("Gmail words"));
         ASSERT_TRUE(
             t.call("draft.resolveConflict", {{"draftId", id.to_string()}, {"choice", "keep_mine"}})
                 .has_value());
         t.pass();
         ASSERT_EQ(t.gmail().size(), 1u);
         EXPECT_THAT(t.gmail().begin()->second, ::testing::HasSubstr("Local words"));
         EXPECT_EQ(t.load(id).remote_state, RemoteState::kSynced);
       }},
      {"AGmailVersionThatChangedDuringThePushIsNotOverwritten",
       [](RemoteMirror& t) {
         auto id = t.edited();
         t.pass();
         t.edit(id, "Local again");
         t.tick(3'000);
         // Gmail's copy changes after the refresh of this pass looked (no mark): the push
         // finds another message id and settles with Gmail's version.
         t.gmail_put(*t.load(id).remote_draft_id, "Changed in Gmail");
         t.pass();
         EXPECT_EQ(t.load(id).remote_state, RemoteState::kConflict);
         EXPECT_THAT(t.gmail().begin()->second, ::testing::HasSubstr("Changed in Gmail"));
         EXPECT_EQ(t.count("SELECT count(*) FROM draft WHERE state='conflict_copy'"), 1);
       }},
      {"AnUploadCutOffBeforeItsSettlementIsKnownAsOursAfterARestart",
       [](RemoteMirror& t) {
         auto id = t.edited();
         t.pass();
         const auto remote = *t.load(id).remote_draft_id;
         t.edit(id, "Second");
         t.tick(3'000);
         auto job = t.write([&](store::WriteTx& tx) { return remote::begin_push(tx, id); });
         ASSERT_TRUE(job.has_value() && job->has_value());
         // Gmail stores the upload; the process dies before the settlement.
         t.google_.mailbox([&](FakeMailbox& m) {
           m.delete_message(m.drafts[remote]);
           auto& msg = m.add_message(FakeMessage{
               .id = "uploaded", .thread_id = "t", .label_ids = {"DRAFT"}, .raw = (*job)->message});
           m.drafts[remote] = msg.id;
         });
         ASSERT_TRUE(t.write([&](store::WriteTx& tx) { return remote::recover(tx); }).has_value());
         t.edit(id, "Third");
         t.tick(3'000);
         t.compose_->signals().mark(1);
         t.pass();
         EXPECT_EQ(t.count("SELECT count(*) FROM draft WHERE state='conflict_copy'"), 0);
         auto row = t.load(id);
         EXPECT_EQ(row.remote_state, RemoteState::kSynced);
         ASSERT_EQ(t.gmail().size(), 1u);
         EXPECT_THAT(t.gmail().begin()->second, ::testing::HasSubstr("Subject: Third"));
       }},
      {"ARemoteDeletionDiscardsACleanDraftAndKeepsUnpushedWork",
       [](RemoteMirror& t) {
         auto clean = t.edited("Clean");
         auto busy = t.edited("Busy");
         t.pass();
         t.edit(busy, "Busy, unpushed");
         for (const auto& [draft, raw] : t.gmail()) t.gmail_remove(draft);
         t.compose_->signals().mark(1);
         t.pass();
         EXPECT_EQ(t.load(clean).state, DraftState::kDiscarded);
         EXPECT_FALSE(t.load(clean).remote_draft_id);
         auto kept = t.load(busy);
         EXPECT_EQ(kept.state, DraftState::kEditing);
         EXPECT_EQ(kept.remote_state, RemoteState::kLocalOnly);
         EXPECT_FALSE(kept.remote_draft_id);
       }},
      {"AnIncompleteListingDeletesNothing",
       [](RemoteMirror& t) {
         auto id = t.edited();
         t.pass();
         t.google_.mailbox([](FakeMailbox& m) { m.drafts_repeat_token = "again"; });
         for (const auto& [draft, raw] : t.gmail()) t.gmail_remove(draft);
         t.compose_->signals().mark(1);
         t.pass();
         EXPECT_EQ(t.load(id).state, DraftState::kEditing);
         EXPECT_TRUE(t.load(id).remote_draft_id);
       }},
      {"TheOrphanOfASendDuringAPushIsDeleted",
       [](RemoteMirror& t) {
         auto id = t.edited();
         t.meanwhile([&t, id] {
           t.exec("UPDATE draft SET state='sent' WHERE id='" + id.to_string() + "'");
         });
         t.pass();  // settled as an orphan and deleted by the same pass's clean-up
         EXPECT_TRUE(t.gmail().empty());
         EXPECT_EQ(t.load(id).state, DraftState::kSent);
         EXPECT_FALSE(t.load(id).remote_draft_id);
         EXPECT_FALSE(t.load(id).remote_orphan);
       }},
      {"ADiscardedDraftLosesItsGmailCopyAfterTenSeconds",
       [](RemoteMirror& t) {
         auto id = t.edited();
         t.pass();
         t.discard_now(id);
         t.tick(5'000);
         t.pass();
         EXPECT_EQ(t.gmail().size(), 1u);
         t.tick(5'000);
         t.pass();
         EXPECT_TRUE(t.gmail().empty());
         EXPECT_FALSE(t.load(id).remote_draft_id);
       }},
      {"ADiscardedDraftsCopyEditedInGmailIsKeptAsADraftOfItsOwn",
       [](RemoteMirror& t) {
         auto id = t.edited();
         t.pass();
         const auto remote = *t.load(id).remote_draft_id;
         t.discard_now(id);
         t.gmail_put(remote, "Edited after the discard");
         t.tick(10'000);
         t.pass();
         EXPECT_EQ(t.gmail().count(remote), 1u);
         EXPECT_FALSE(t.load(id).remote_draft_id);
         EXPECT_EQ(t.count("SELECT count(*) FROM draft WHERE remote_draft_id='" + remote + "'"), 1);
       }},
      {"AGmailCopyAlreadyGoneCountsAsDeleted",
       [](RemoteMirror& t) {
         auto id = t.edited();
         t.pass();
         t.discard_now(id);
         t.gmail_remove(*t.load(id).remote_draft_id);
         t.tick(10'000);
         t.pass();
         EXPECT_FALSE(t.load(id).remote_draft_id);
         EXPECT_FALSE(t.load(id).remote_message_id);
       }},
      {"ACleanUpDeletionAnsweringNotFoundIsDoneAndAnotherFailureKeepsTheMapping",
       [](RemoteMirror& t) {
         auto id = t.edited();
         t.pass();
         const auto remote = *t.load(id).remote_draft_id;
         t.discard_now(id);
         t.tick(10'000);
         const std::string deletion = "DELETE /gmail/v1/users/me/drafts/" + remote;
         t.google_.fail(deletion, {.status = 400}, 1);
         t.pass();
         EXPECT_EQ(t.load(id).remote_draft_id, remote);
         EXPECT_EQ(t.gmail().count(remote), 1u);
         t.tick(remote::kDraftRetryMs);
         t.google_.fail(deletion, {.status = 404}, 1);
         t.pass();
         EXPECT_EQ(t.gmail().count(remote), 1u);  // the answer, not the copy, was "gone"
         EXPECT_FALSE(t.load(id).remote_draft_id);
         EXPECT_FALSE(t.load(id).remote_message_id);
       }},
      {"DiscardedDraftsGmailNeverHadArePurgedAfterThirtyDays",
       [](RemoteMirror& t) {
         t.exec("UPDATE setting SET value_json='false'");
         auto old = t.edited("Old");
         auto recent = t.edited("Recent");
         t.exec("UPDATE draft SET state='discarded', updated_at=" + std::to_string(t.now()) +
                " WHERE id='" + old.to_string() + "'");
         t.tick(2'592'000'000 - 1);
         t.exec("UPDATE draft SET state='discarded', updated_at=" + std::to_string(t.now()) +
                " WHERE id='" + recent.to_string() + "'");
         t.tick(1);
         t.pass();
         EXPECT_EQ(t.count("SELECT count(*) FROM draft WHERE id='" + old.to_string() + "'"), 0);
         EXPECT_EQ(t.count("SELECT count(*) FROM draft WHERE id='" + recent.to_string() + "'"), 1);
       }},
      {"ADraftIsPushedOnlyOnceThreeSecondsPassedWithoutAnEdit",
       [](RemoteMirror& t) {
         auto id = t.edited();
         t.edit(id, "Plans, later");
         t.tick(2'999);
         t.pass();
         EXPECT_TRUE(t.gmail().empty());
         t.tick(1);
         t.pass();
         EXPECT_EQ(t.gmail().size(), 1u);
       }},
      {"APushInFlightHoldsTheDraftBackWhileOneLeftPushingGoesAgain",
       [](RemoteMirror& t) {
         auto id = t.edited();
         const std::string where = " WHERE id='" + id.to_string() + "'";
         for (const char* state : {"dirty", "pushing"}) {
           t.exec(std::string("UPDATE draft SET push_inflight=1, remote_state='") + state + "'" +
                  where);
           t.pass();
           EXPECT_TRUE(t.gmail().empty()) << state;
         }
         t.exec("UPDATE draft SET push_inflight=0" + where);
         t.pass();
         EXPECT_EQ(t.gmail().size(), 1u);
         EXPECT_EQ(t.load(id).remote_state, RemoteState::kSynced);
       }},
      {"TwentyOneDirtyDraftsGoOutTwentyOldestFirstThenTheLast",
       [](RemoteMirror& t) {
         std::vector<ids::DraftId> drafts;
         for (int i = 0; i < 21; ++i) drafts.push_back(t.edited("Plan " + std::to_string(i)));
         t.pass();
         EXPECT_EQ(t.gmail().size(), 20u);
         EXPECT_EQ(t.load(drafts.back()).remote_state, RemoteState::kDirty);
         EXPECT_EQ(t.load(drafts.front()).remote_state, RemoteState::kSynced);
         t.pass();
         EXPECT_EQ(t.gmail().size(), 21u);
         EXPECT_EQ(t.load(drafts.back()).remote_state, RemoteState::kSynced);
       }},
      {"AFlaggedDraftKnownOnlyByItsMessageIdIsClearedAndLinkedByTheRefresh",
       [](RemoteMirror& t) {
         auto local = t.edited();
         t.exec("UPDATE setting SET value_json='false'");  // nothing pushed in this scenario
         t.pass();                                         // takes the marks of the creation
         const auto message = t.gmail_put("g-copy", "Copy without the header");
         t.exec("UPDATE draft SET remote_check=1, remote_message_id='" + message + "' WHERE id='" +
                local.to_string() + "'");
         t.pass();  // no account marked: only the check phase refreshes the mailbox
         EXPECT_FALSE(t.load(local).remote_check);
         EXPECT_EQ(t.load(local).remote_draft_id, "g-copy");
       }},
      {"TwentyFiveFlaggedDraftsAreCheckedTwentyAPassAndALockedOneNever",
       [](RemoteMirror& t) {
         t.exec("UPDATE setting SET value_json='false'");  // nothing pushed in this scenario
         t.pass();                                         // takes the marks made so far
         auto fetched = [&t](const std::string& remote) { return t.draft_calls("GET", remote); };
         for (int i = 0; i < 25; ++i) {
           auto row = t.new_row(1);
           row.remote_draft_id = "flag-" + std::to_string(i);
           row.remote_check = true;
           t.insert(row);
         }
         auto locked = t.new_row(1);
         locked.state = DraftState::kLocked;
         locked.remote_draft_id = "flag-locked";
         locked.remote_check = true;
         t.insert(locked);
         t.pass();
         int checked = 0;
         for (int i = 0; i < 25; ++i) checked += fetched("flag-" + std::to_string(i));
         EXPECT_EQ(checked, 20);
         t.pass();
         checked = 0;
         for (int i = 0; i < 25; ++i) checked += fetched("flag-" + std::to_string(i));
         EXPECT_EQ(checked, 25);
         EXPECT_EQ(fetched("flag-locked"), 0);
         EXPECT_TRUE(t.load(locked.id).remote_check);
       }},
      {"TheDiscardGraceEndsAtTenSecondsExactlyAndAnOrphanGoesAtOnce",
       [](RemoteMirror& t) {
         t.pass();  // takes the marks made so far
         auto deleted = [&t](const std::string& remote) { return t.draft_calls("DELETE", remote); };
         const std::vector<std::tuple<std::string, std::int64_t, bool, int>> cases = {
             {"grace-over", 10'000, false, 1},
             {"grace-left", 9'999, false, 0},
             {"grace-left-orphan", 9'999, true, 1},
         };
         for (const auto& [remote, age, orphan, deletions] : cases) {
           auto row = t.new_row(1);
           row.state = DraftState::kDiscarded;
           row.remote_draft_id = remote;
           row.remote_orphan = orphan;
           row.updated_at = t.now() - age;
           t.insert(row);
         }
         t.pass();
         for (const auto& [remote, age, orphan, deletions] : cases) {
           EXPECT_EQ(deleted(remote), deletions) << remote;
         }
       }},
      {"AFlaggedDraftWithAPushOutKeepsItsFlagForALaterPass",
       [](RemoteMirror& t) {
         auto id = t.edited();
         t.pass();
         ASSERT_EQ(t.load(id).remote_state, RemoteState::kSynced);
         t.exec("UPDATE draft SET remote_check=1, push_inflight=1 WHERE id='" + id.to_string() +
                "'");
         t.pass();
         EXPECT_TRUE(t.load(id).remote_check);
         t.exec("UPDATE draft SET push_inflight=0 WHERE id='" + id.to_string() + "'");
         t.pass();
         EXPECT_FALSE(t.load(id).remote_check);
       }},
      {"AMailboxWhoseRefreshFailedWaitsThirtySecondsUnlessMarked",
       [](RemoteMirror& t) {
         t.pass();  // takes the marks made so far
         t.google_.fail("GET /gmail/v1/users/me/drafts", {.status = 400}, 1);
         t.compose_->signals().mark(1);
         t.pass();
         t.gmail_put("g-new", "Made in Gmail");
         const std::string imported = "SELECT count(*) FROM draft WHERE remote_draft_id='g-new'";
         t.tick(29'999);
         t.pass();
         EXPECT_EQ(t.count(imported), 0);
         t.tick(1);
         t.pass();
         EXPECT_EQ(t.count(imported), 1);
         // A mark brings the mailbox back at once.
         t.google_.fail("GET /gmail/v1/users/me/drafts", {.status = 400}, 1);
         t.compose_->signals().mark(1);
         t.pass();
         t.gmail_put("g-next", "Made in Gmail too");
         t.compose_->signals().mark(1);
         t.pass();
         EXPECT_EQ(t.count("SELECT count(*) FROM draft WHERE remote_draft_id='g-next'"), 1);
       }},
      {"ReadOnlyMailboxesAndFailingChecksDoNotHoldTheQueues",
       [](RemoteMirror& t) {
         // Twenty discarded, mirrored drafts of a mailbox that became read-only, older than
         // the one of a writable mailbox.
         for (int i = 0; i < 20; ++i) {
           auto row = t.new_row(2);
           row.state = DraftState::kDiscarded;
           row.remote_draft_id = "ro-" + std::to_string(i);
           row.remote_check = true;
           row.updated_at = t.now() - 60'000;
           t.insert(row);
         }
         t.exec("UPDATE account SET can_write=0 WHERE id=2");
         t.mirror_->read_only.insert(2);
         t.mirror_->unreachable.insert(2);
         auto id = t.edited();
         t.pass();
         const auto remote = *t.load(id).remote_draft_id;
         t.exec("UPDATE draft SET state='discarded', remote_check=1, updated_at=" +
                std::to_string(t.now()) + " WHERE id='" + id.to_string() + "'");
         t.tick(10'000);
         t.pass();
         t.pass();
         EXPECT_EQ(t.gmail().count(remote), 0u);
         EXPECT_FALSE(t.load(id).remote_draft_id);
         EXPECT_FALSE(t.load(id).remote_check);
       }},
  };
  return all;
}

class RemoteScenario : public RemoteMirror, public ::testing::WithParamInterface<Scenario> {};

TEST_P(RemoteScenario, Runs) { GetParam().run(*this); }

INSTANTIATE_TEST_SUITE_P(Mirror, RemoteScenario, ::testing::ValuesIn(scenarios()),
                         [](const auto& info) { return info.param.name; });

// The refresh counts the drafts it changed: a Gmail deletion, edit and new draft each count
// one; a re-link, an adoption by the header and an unchanged draft count nothing, and only
// changed drafts are fetched. A draft whose push is out is never taken for deleted.
TEST_F(RemoteMirror, TheRefreshCountsDeletionsEditsAndImportsOnly) {
  auto refresh = [&] {
    auto ran = ::orvel::testing::run(io_, remote::refresh_mapping(*mirror_, 1, db()));
    io_.restart();
    return ran;
  };
  auto gone = edited("Deleted in Gmail");
  auto changed = edited("Edited in Gmail");
  auto same = edited("Left alone");
  auto flying = edited("Push out");
  pass();
  exec("UPDATE setting SET value_json='false'");  // nothing pushed from here on
  auto linked = edited("Known by its message id");
  auto adopted = edited("Named by its header");
  gmail_remove(*load(gone).remote_draft_id);
  gmail_remove(*load(flying).remote_draft_id);
  exec("UPDATE draft SET push_inflight=1 WHERE id='" + flying.to_string() + "'");
  gmail_put(*load(changed).remote_draft_id, "Edited there");
  const auto message = gmail_put("g-link", "Copy without the header");
  exec("UPDATE draft SET remote_message_id='" + message + "' WHERE id='" + linked.to_string() +
       "'");
  gmail_put("g-adopt", "Mine, seen unmapped", {{"X-Orvel-Draft-Id", adopted.to_string()}});
  gmail_put("g-new", "Written in Gmail");
  const auto same_remote = *load(same).remote_draft_id;
  const auto fetched_before = google_.count("GET /gmail/v1/users/me/drafts/" + same_remote);

  auto first = refresh();
  ASSERT_TRUE(first.has_value()) << first.error().message;
  EXPECT_EQ(*first, 3u) << "the deletion, the edit and the import";
  EXPECT_EQ(load(gone).state, DraftState::kDiscarded);
  EXPECT_EQ(load(changed).subject, "Edited there");
  EXPECT_EQ(load(linked).remote_draft_id, "g-link");
  EXPECT_EQ(load(adopted).remote_draft_id, "g-adopt");
  EXPECT_EQ(load(flying).state, DraftState::kEditing);
  EXPECT_TRUE(load(flying).remote_draft_id);
  EXPECT_EQ(google_.count("GET /gmail/v1/users/me/drafts/" + same_remote), fetched_before);
  EXPECT_EQ(count("SELECT count(*) FROM draft WHERE remote_draft_id='g-new'"), 1);

  auto second = refresh();
  ASSERT_TRUE(second.has_value()) << second.error().message;
  EXPECT_EQ(*second, 0u);
}

// A listing that names a Gmail draft twice (a repeated page) imports it once: the second
// entry finds the draft the first one made.
TEST_F(RemoteMirror, ADraftListedTwiceIsImportedOnce) {
  google_.mailbox([](FakeMailbox& m) { m.drafts_repeat_token = "again"; });
  gmail_put("g-twice", "Written in Gmail");
  auto ran = ::orvel::testing::run(io_, remote::refresh_mapping(*mirror_, 1, db()));
  io_.restart();
  ASSERT_TRUE(ran.has_value()) << ran.error().message;
  EXPECT_EQ(*ran, 1u);
  EXPECT_EQ(count("SELECT count(*) FROM draft WHERE remote_draft_id='g-twice'"), 1);
}

// A Gmail copy edited elsewhere is fetched only for a free editing, AI-proposed or sent
// draft; one missing from a whole listing is taken for deleted only for a free editing or
// AI-proposed draft. The rest are left as they are.
TEST_F(RemoteMirror, TheRefreshFetchesAndDeletesOnlyByStateAndPush) {
  struct Case {
    const char* name;
    DraftState state;
    bool inflight;
    bool fetched;  // when its Gmail copy was edited
    bool deleted;  // when its Gmail copy is gone
  };
  const std::vector<Case> cases = {
      {"editing", DraftState::kEditing, false, true, true},
      {"ai proposed", DraftState::kAiProposed, false, true, true},
      {"sent", DraftState::kSent, false, true, false},
      {"locked", DraftState::kLocked, false, false, false},
      {"discarded", DraftState::kDiscarded, false, false, false},
      {"conflict copy", DraftState::kConflictCopy, false, false, false},
      {"editing, push out", DraftState::kEditing, true, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    exec("DELETE FROM draft");
    const std::string edited_id = std::string("g-edited-") + c.name;
    const std::string gone_id = std::string("g-gone-") + c.name;
    gmail_put(edited_id, "Edited there");
    ids::DraftId gone_row;
    for (const auto& remote : {edited_id, gone_id}) {
      auto row = new_row();
      row.state = c.state;
      row.push_inflight = c.inflight;
      row.remote_draft_id = remote;
      row.remote_message_id = "m-old";
      row.remote_state = RemoteState::kSynced;
      row.pushed_rev = row.local_rev;
      const auto id = insert(row).id;
      if (remote == gone_id) gone_row = id;
    }
    const auto fetches = google_.count("GET /gmail/v1/users/me/drafts/" + edited_id);
    auto ran = ::orvel::testing::run(io_, remote::refresh_mapping(*mirror_, 1, db()));
    io_.restart();
    ASSERT_TRUE(ran.has_value()) << ran.error().message;
    EXPECT_EQ(google_.count("GET /gmail/v1/users/me/drafts/" + edited_id) > fetches, c.fetched);
    EXPECT_EQ(load(gone_row).state != c.state, c.deleted);
    gmail_remove(edited_id);
  }
}

// The listing makes at most 50 calls: Gmail drafts on a 51st page are not read, and a
// listing cut off there deletes nothing, while one whose 50th page is its last does.
TEST_F(RemoteMirror, TheListingStopsAfterFiftyCallsAndOnlyAWholeOneDeletes) {
  struct Case {
    int drafts;  // one a page
    bool gone_deleted;
  };
  for (const Case c : {Case{49, true}, Case{50, true}, Case{51, false}}) {
    SCOPED_TRACE(c.drafts);
    exec("DELETE FROM draft");
    google_.mailbox([](FakeMailbox& m) {
      for (const auto& [draft, message] : m.drafts) m.delete_message(message);
      m.drafts.clear();
      m.drafts_page_size = 1;
    });
    // Every listed draft mirrors a local one unchanged, so nothing is fetched.
    for (int i = 0; i < c.drafts; ++i) {
      char name[16];
      std::snprintf(name, sizeof name, "g-%03d", i);
      auto row = new_row();
      row.remote_draft_id = name;
      row.remote_message_id = gmail_put(name, "Listed");
      row.remote_state = RemoteState::kSynced;
      row.pushed_rev = row.local_rev;
      insert(row);
    }
    auto gone = new_row();
    gone.remote_draft_id = "g-gone";
    gone.remote_message_id = "m-gone";
    gone.remote_state = RemoteState::kSynced;
    gone.pushed_rev = gone.local_rev;
    const auto gone_id = insert(gone).id;
    auto listings = [&] {
      int n = 0;
      for (const auto& r : google_.requests()) {
        n += r.method == "GET" && r.path == "/gmail/v1/users/me/drafts";
      }
      return n;
    };
    const int before = listings();
    auto ran = ::orvel::testing::run(io_, remote::refresh_mapping(*mirror_, 1, db()));
    io_.restart();
    ASSERT_TRUE(ran.has_value()) << ran.error().message;
    EXPECT_EQ(listings() - before, std::min(c.drafts, 50));
    EXPECT_EQ(google_.count("GET /gmail/v1/users/me/drafts/"), 0);
    EXPECT_EQ(load(gone_id).state == DraftState::kDiscarded, c.gone_deleted);
    EXPECT_EQ(*ran, c.gone_deleted ? 1u : 0u);
  }
}

TEST_F(RemoteMirror, RecoveryResetsInterruptedPushes) {
  auto id = edited();
  auto job = write([&](store::WriteTx& tx) { return remote::begin_push(tx, id); });
  ASSERT_TRUE(job.has_value() && job->has_value());
  auto second = write([&](store::WriteTx& tx) { return remote::begin_push(tx, id); });
  ASSERT_TRUE(second.has_value());
  EXPECT_FALSE(second->has_value());  // one push of a draft at a time
  exec("UPDATE draft SET push_inflight=1, remote_state='synced' WHERE id<>'" + id.to_string() +
       "'");
  EXPECT_EQ(write([&](store::WriteTx& tx) { return remote::recover(tx); }),
            ApiResult<std::int64_t>(1));
  auto row = load(id);
  EXPECT_EQ(row.remote_state, RemoteState::kDirty);
  EXPECT_FALSE(row.push_inflight);
  // The late settlement of the interrupted push is fenced off by the next push.
  pass();
  auto late = write([&](store::WriteTx& tx) {
    return remote::complete_push(tx, **job, remote::outcome::Pushed{"stale", "stale-msg"});
  });
  EXPECT_EQ(late, ApiResult<remote::Completion>(remote::Completion::kSuperseded));
  EXPECT_NE(load(id).remote_draft_id, "stale");
  EXPECT_EQ(gmail().size(), 1u);
}

// The recipient check reads each address trimmed, and so does the push it lets through: a
// stored address with Unicode blanks around it reaches Gmail as the bare address.
TEST_F(RemoteMirror, AnAddressWithBlanksAroundItIsPushedTrimmed) {
  auto id = edited();
  with_row(id, [](store::WriteTx&, DraftRow& row) {
    row.to = {{std::nullopt, "\u2003bo@x.org\u00a0"}};
    row.cc = {{std::nullopt, "\tcy@x.org\u3000"}};
    row.bcc = {{std::nullopt, "\u2028di@x.org\u0085"}};
  });
  auto job = write([&](store::WriteTx& tx) { return remote::begin_push(tx, id); });
  ASSERT_TRUE(job.has_value()) << job.error().message;
  ASSERT_TRUE(job->has_value());
  EXPECT_THAT((*job)->message, ::testing::HasSubstr("To: bo@x.org\r\n"));
  EXPECT_THAT((*job)->message, ::testing::HasSubstr("Cc: cy@x.org\r\n"));
  EXPECT_THAT((*job)->message, ::testing::HasSubstr("Bcc: di@x.org\r\n"));
}

TEST_F(RemoteMirror, ProviderFailuresOfAPush) {
  struct Case {
    kernel::PError error;
    RemoteState state;
  };
  const std::vector<Case> cases = {
      {kernel::PError::insufficient_scope(), RemoteState::kLocalOnly},
      {kernel::PError::permanent("bad"), RemoteState::kLocalOnly},
      {kernel::PError::offline(), RemoteState::kDirty},
  };
  // A failure answered near the end of time waits until the last moment, not a moment long
  // past.
  constexpr std::int64_t kLast = std::numeric_limits<std::int64_t>::max();
  const std::int64_t start = now();
  for (const bool late : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(late ? "near the end of time" : "now");
      now_to(start);
      auto id = edited();
      auto job = write([&](store::WriteTx& tx) { return remote::begin_push(tx, id); });
      ASSERT_TRUE(job.has_value() && job->has_value());
      if (late) now_to(kLast - 1000);
      auto done = write([&](store::WriteTx& tx) {
        return remote::complete_push(tx, **job, remote::outcome::ProviderFailed{c.error});
      });
      EXPECT_EQ(done, ApiResult<remote::Completion>(remote::Completion::kSettled));
      auto row = load(id);
      EXPECT_EQ(row.remote_state, c.state);
      EXPECT_EQ(row.edited_at, late ? kLast : now() + remote::kPushRetryMs);
      EXPECT_FALSE(row.push_inflight);
    }
  }
}

// A postponed push only ever moves the draft's edit time forward: an older or equal time
// leaves the stored one, so a late postponement cannot bring a debounced push forward.
TEST_F(RemoteMirror, APostponedPushOnlyMovesTheEditTimeForward) {
  struct Case {
    const char* name;
    std::optional<std::int64_t> stored;
    std::int64_t until;
    std::optional<std::int64_t> want;
  };
  const Case cases[] = {
      {"none yet", std::nullopt, 500, 500},       {"older", 1'000, 999, 1'000},
      {"the same", 1'000, 1'000, 1'000},          {"newer", 1'000, 1'001, 1'001},
      {"far ahead", 1'000, INT64_MAX, INT64_MAX},
  };
  const auto id = edited();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    exec("UPDATE draft SET edited_at=" + (c.stored ? std::to_string(*c.stored) : "NULL") +
         " WHERE id='" + id.to_string() + "'");
    auto ran = ::orvel::testing::run(io_, remote::postpone_push(db(), id, c.until));
    ASSERT_TRUE(ran.has_value()) << ran.error().message;
    EXPECT_EQ(load(id).edited_at, c.want);
  }
}

// A settlement by outcome and by what became of the draft while the provider call ran: the
// fence held, a newer push owns it, or the draft is gone.
TEST_F(RemoteMirror, SettlementsByOutcomeAndWhatTheDraftBecameMeanwhile) {
  using remote::Completion;
  namespace outcome = remote::outcome;
  const remote::PushOutcome pushed = outcome::Pushed{"r-new", "m-new"};
  const remote::PushOutcome changed = outcome::RemoteChanged{kernel::provider::RemoteDraft{}};
  const remote::PushOutcome offline = outcome::ProviderFailed{kernel::PError::offline()};
  struct Case {
    const char* name;
    const char* meanwhile;  // SQL on the draft's row, "{}" its id; empty for none
    remote::PushOutcome outcome;
    Completion completion;
    RemoteState remote_state;
    bool remote_check;
    bool remote_orphan;
    std::optional<std::string> remote_draft_id;
    bool pushed_rev_set;  // pushed_rev is the job's revision (else it stays 0)
    bool inflight;
    bool retry_later;  // edited_at moved to now + the retry time
  };
  const std::vector<Case> cases = {
      {"pushed", "", pushed, Completion::kSettled, RemoteState::kSynced, false, false, "r-new",
       true, false, false},
      {"pushed, edited meanwhile", "UPDATE draft SET local_rev=local_rev+1 WHERE id='{}'", pushed,
       Completion::kSettled, RemoteState::kDirty, false, false, "r-new", true, false, false},
      {"pushed, sent meanwhile", "UPDATE draft SET state='sent' WHERE id='{}'", pushed,
       Completion::kSettled, RemoteState::kSynced, false, true, "r-new", true, false, false},
      {"pushed, locked and edited meanwhile",
       "UPDATE draft SET state='locked', local_rev=local_rev+1 WHERE id='{}'", pushed,
       Completion::kSettled, RemoteState::kSynced, false, false, "r-new", true, false, false},
      {"pushed, discarded with a state of its own",
       "UPDATE draft SET state='discarded', remote_state='dirty' WHERE id='{}'", pushed,
       Completion::kSettled, RemoteState::kDirty, false, false, "r-new", true, false, false},
      {"changed in Gmail, sent meanwhile", "UPDATE draft SET state='sent' WHERE id='{}'", changed,
       Completion::kSettled, RemoteState::kSynced, true, false, std::nullopt, false, false, false},
      {"offline, locked meanwhile", "UPDATE draft SET state='locked' WHERE id='{}'", offline,
       Completion::kSettled, RemoteState::kPushing, false, false, std::nullopt, false, false, true},
      {"pushed after the fence moved, sent meanwhile",
       "UPDATE draft SET push_generation=push_generation+1, state='sent' WHERE id='{}'", pushed,
       Completion::kSuperseded, RemoteState::kPushing, false, true, "r-new", true, true, false},
      {"pushed after the fence moved, mapped meanwhile",
       "UPDATE draft SET push_generation=push_generation+1, remote_draft_id='r-old', "
       "remote_message_id='m-old' WHERE id='{}'",
       pushed, Completion::kSuperseded, RemoteState::kPushing, false, false, "r-old", false, true,
       false},
      {"failed after the fence moved",
       "UPDATE draft SET push_generation=push_generation+1, push_inflight=0, remote_state='dirty' "
       "WHERE id='{}'",
       offline, Completion::kSuperseded, RemoteState::kDirty, false, false, std::nullopt, false,
       false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto id = edited();
    auto job = write([&](store::WriteTx& tx) { return remote::begin_push(tx, id); });
    ASSERT_TRUE(job.has_value() && job->has_value());
    const auto edited_at = load(id).edited_at;
    std::string sql = c.meanwhile;
    if (auto at = sql.find("{}"); at != std::string::npos) {
      sql.replace(at, 2, id.to_string());
      exec(sql);
    }
    tick(1'000);
    auto done =
        write([&](store::WriteTx& tx) { return remote::complete_push(tx, **job, c.outcome); });
    EXPECT_EQ(done, ApiResult<Completion>(c.completion));
    auto row = load(id);
    EXPECT_EQ(row.remote_state, c.remote_state);
    EXPECT_EQ(row.remote_check, c.remote_check);
    EXPECT_EQ(row.remote_orphan, c.remote_orphan);
    EXPECT_EQ(row.remote_draft_id, c.remote_draft_id);
    EXPECT_EQ(row.pushed_rev, c.pushed_rev_set ? (*job)->local_rev : 0u);
    EXPECT_EQ(row.push_inflight, c.inflight);
    EXPECT_EQ(row.edited_at, c.retry_later
                                 ? std::optional<std::int64_t>(now() + remote::kPushRetryMs)
                                 : edited_at);
  }
  // A draft moved to another mailbox while its push ran: a provider draft made in the old
  // one is left there as an orphan row to delete; any other outcome is dropped. The moved
  // draft itself is not touched.
  for (const auto* outcome : {&pushed, &offline, &changed}) {
    const bool made = outcome == &pushed;
    SCOPED_TRACE(made ? "pushed" : "not pushed");
    auto id = edited();
    auto job = write([&](store::WriteTx& tx) { return remote::begin_push(tx, id); });
    ASSERT_TRUE(job.has_value() && job->has_value());
    exec("UPDATE draft SET account_id=2 WHERE id='" + id.to_string() + "'");
    const auto before = load(id);
    const auto orphans_before = count("SELECT COUNT(*) FROM draft WHERE remote_orphan=1");
    EXPECT_EQ(write([&](store::WriteTx& tx) { return remote::complete_push(tx, **job, *outcome); }),
              ApiResult<Completion>(Completion::kSuperseded));
    const auto after = load(id);
    EXPECT_EQ(after.remote_state, before.remote_state);
    EXPECT_EQ(after.push_inflight, before.push_inflight);
    EXPECT_EQ(after.remote_draft_id, before.remote_draft_id);
    EXPECT_EQ(after.edited_at, before.edited_at);
    EXPECT_EQ(count("SELECT COUNT(*) FROM draft WHERE remote_orphan=1"),
              orphans_before + (made ? 1 : 0));
    if (made) {
      EXPECT_EQ(count("SELECT COUNT(*) FROM draft WHERE remote_orphan=1 AND account_id=1 AND "
                      "remote_draft_id='r-new' AND remote_message_id='m-new' AND "
                      "state='discarded'"),
                1);
    }
    exec("UPDATE draft SET remote_orphan=0 WHERE remote_orphan=1");
  }
  // A draft deleted while its push ran settles as gone.
  auto id = edited();
  auto job = write([&](store::WriteTx& tx) { return remote::begin_push(tx, id); });
  ASSERT_TRUE(job.has_value() && job->has_value());
  exec("DELETE FROM draft WHERE id='" + id.to_string() + "'");
  EXPECT_EQ(write([&](store::WriteTx& tx) { return remote::complete_push(tx, **job, pushed); }),
            ApiResult<Completion>(Completion::kGone));
}

// At the clock's first moments a pass's waits reach back to the clock's start instead of
// wrapping to its far end: a draft just edited is not pushed before its debounce, a draft
// just discarded keeps its Gmail copy for the grace time, and one Gmail never had is not
// purged before its thirty days.
TEST_F(RemoteMirror, AtTheClocksStartAPassWaitsAsLongAsEver) {
  constexpr std::int64_t kFirst = std::numeric_limits<std::int64_t>::min();
  now_to(kFirst + 1000);
  tick(0);
  auto just_edited = new_row(1);
  just_edited.remote_state = RemoteState::kDirty;
  just_edited.edited_at = now();
  insert(just_edited);
  auto just_discarded = new_row(1);
  just_discarded.state = DraftState::kDiscarded;
  just_discarded.remote_draft_id = "r-discarded";
  insert(just_discarded);
  auto never_mirrored = new_row(1);
  never_mirrored.state = DraftState::kDiscarded;
  insert(never_mirrored);
  tick(1);
  pass();
  EXPECT_EQ(load(just_edited.id).edited_at, just_edited.edited_at);
  EXPECT_TRUE(gmail().empty());
  EXPECT_EQ(load(just_discarded.id).remote_draft_id, std::optional<std::string>("r-discarded"));
  EXPECT_EQ(count("SELECT count(*) FROM draft WHERE id='" + never_mirrored.id.to_string() + "'"),
            1);
}

// A draft that quotes a message not stored here waits for sync to bring it, five minutes
// from the pass; near the end of time it waits until the last moment, not a moment long
// past, which would look for the quote again on every pass.
TEST_F(RemoteMirror, AQuoteNotStoredHereHoldsThePushBackUntilItComes) {
  constexpr std::int64_t kLast = std::numeric_limits<std::int64_t>::max();
  auto store = std::make_shared<sync::SqlStore>(db());
  auto engine = sync::engine::SyncEngine::builder(store, hub_, clock_)
                    .body_processor(std::make_shared<sync::PipelineBodyProcessor>())
                    .build();
  ingest_ = std::make_shared<sync::SyncIngest>(engine);
  compose_->bind(context());
  const std::int64_t start = now();
  for (const bool late : {false, true}) {
    SCOPED_TRACE(late ? "near the end of time" : "now");
    now_to(start);
    tick(0);
    const auto id = id_of(created({{"mode", "reply"}, {"messageId", 5}}));
    // As a reply the owner has typed into is: due for Gmail.
    with_row(id, [&](store::WriteTx&, DraftRow& row) {
      row.remote_state = RemoteState::kDirty;
      row.edited_at = now();
    });
    // Gone here, with no body kept: nothing can fetch it again.
    exec("UPDATE message SET deleted_at = 1 WHERE id = 5");
    tick(late ? kLast - 1000 - now() : 3'000);
    pass();
    EXPECT_EQ(load(id).edited_at, late ? kLast : now() + remote::kQuoteWaitMs);
    EXPECT_TRUE(gmail().empty());
    exec("UPDATE message SET deleted_at = NULL WHERE id = 5");
  }
  compose_->unbind();
}

// A push that cannot start near the end of time (its message has no date there) waits until
// the last moment instead of a moment long past, which would retry it on every pass.
TEST_F(RemoteMirror, APushThatCannotStartNearTheEndOfTimeWaitsUntilTheLastMoment) {
  constexpr std::int64_t kLast = std::numeric_limits<std::int64_t>::max();
  auto id = edited();
  tick(kLast - 1000 - now());
  pass();
  EXPECT_EQ(load(id).edited_at, kLast);
  EXPECT_TRUE(gmail().empty());
}

// A mailbox whose drafts could not be read, and a draft whose check failed, near the end of
// time are looked at again at the last moment, not at a moment long past, which would read
// them again on every pass.
TEST_F(RemoteMirror, AFailedRefreshNearTheEndOfTimeWaitsUntilTheLastMoment) {
  constexpr std::int64_t kLast = std::numeric_limits<std::int64_t>::max();
  auto id = edited();
  auto gone = edited("Discarded later");
  pass();
  const auto remote = load(id).remote_draft_id;
  const auto gone_remote = load(gone).remote_draft_id;
  ASSERT_TRUE(remote.has_value() && gone_remote.has_value());
  tick(kLast - 1000 - now());
  google_.fail("GET /gmail/v1/users/me/drafts", {.status = 400}, 10);
  compose_->signals().mark(1);
  pass();
  EXPECT_TRUE(compose_->signals().take_due(now()).empty()) << "the mailbox waits";
  exec("UPDATE draft SET remote_check=1 WHERE id='" + id.to_string() + "'");
  google_.fail("GET /gmail/v1/users/me/drafts/" + *remote, {.status = 400}, 10);
  pass();
  EXPECT_THAT(compose_->signals().postponed(now()), ::testing::ElementsAre(id.to_string()))
      << "the checked draft waits";
  exec("UPDATE draft SET state='discarded', updated_at=0 WHERE id='" + gone.to_string() + "'");
  google_.fail("GET /gmail/v1/users/me/drafts/" + *gone_remote, {.status = 400}, 10);
  pass();
  EXPECT_THAT(compose_->signals().postponed(now()),
              ::testing::UnorderedElementsAre(id.to_string(), gone.to_string()))
      << "the discarded draft waits";
}

TEST_F(RemoteMirror, ReadingGmailDraftsBack) {
  const std::string id = ids::DraftId::generate().to_string();
  const std::string raw =
      "From: owner1@example.com\r\nTo: \"Line\r\n Break\" <ok@x.org>\r\n"
      "Bcc: not an address\r\nSubject:  Spaced  \r\nx-orvel-DRAFT-id:   " +
      id + "  \r\nIn-Reply-To: <orig@x.org>\r\n\r\na\r\n\r\nb\r\n";
  auto parsed = remote::parse_remote(raw);
  ASSERT_TRUE(parsed.has_value()) << parsed.error().message;
  const auto& c = parsed->content;
  EXPECT_EQ(c.draft_header, id);
  EXPECT_EQ(c.subject, "Spaced");
  EXPECT_TRUE(c.bcc.empty());
  ASSERT_EQ(c.to.size(), 1u);
  EXPECT_EQ(c.to[0].address, "ok@x.org");
  ASSERT_EQ(c.body.content.size(), 3u);  // a, an empty paragraph, b
  EXPECT_EQ(drafts::plain_text(c.body), drafts::plain_text(doc_of({"a", "", "b"})));
  const auto* empty = std::get_if<contract::docv1::node::Paragraph>(&c.body.content[1]);
  ASSERT_NE(empty, nullptr);
  EXPECT_TRUE(empty->content.empty());
  EXPECT_EQ(c.from, "owner1@example.com");
  // A folded header value is not recognised.
  auto folded = remote::parse_remote("Subject: x\r\nX-Orvel-Draft-Id:\r\n " + id + "\r\n\r\nb\r\n");
  ASSERT_TRUE(folded.has_value());
  EXPECT_EQ(folded->content.draft_header, "");
  // White space around the subject and the header value is Unicode white space.
  auto wide = remote::parse_remote(
      "Subject: =?UTF-8?Q?=E2=80=83Wide=C2=A0?=\r\nX-Orvel-Draft-Id: \xC2\xA0" + id +
      "\xE2\x80\x83\r\n\r\nb\r\n");
  ASSERT_TRUE(wide.has_value());
  EXPECT_EQ(wide->content.subject, "Wide");
  EXPECT_EQ(wide->content.draft_header, id);
  // Bytes that hold no message are refused with the reader's words; an empty raw form is
  // empty content under the provider's ids.
  for (const std::string bad : {"\x01\x02", "\r\n\r\n"}) {
    kernel::provider::RemoteDraft unreadable{"g-bad", "m-bad", std::nullopt,
                                             std::make_shared<const std::string>(bad)};
    auto refused = remote::prepare_remote(&db(), unreadable);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().code, ErrorCode::kValidationFailed);
    EXPECT_EQ(refused.error().message, "not a parseable message");
    EXPECT_FALSE(refused.error().retryable);
  }
  auto blank = remote::prepare_remote(
      &db(), {"g-blank", "m-blank", std::nullopt, std::make_shared<const std::string>()});
  ASSERT_TRUE(blank.has_value());
  EXPECT_EQ(blank->remote_draft_id, "g-blank");
  EXPECT_EQ(blank->remote_message_id, "m-blank");
  EXPECT_TRUE(blank->subject.empty());
  EXPECT_TRUE(blank->body.content.empty());
  EXPECT_FALSE(blank->draft_header);
  // A reply whose stored Message-ID differs only by its angle brackets links as a reply.
  kernel::provider::RemoteDraft draft{"g1", "m1", std::nullopt,
                                      std::make_shared<const std::string>(raw)};
  auto prepared = remote::prepare_remote(&db(), draft);
  ASSERT_TRUE(prepared.has_value());
  auto made =
      write([&](store::WriteTx& tx) { return remote::import_remote(tx, 1, *prepared, false); });
  ASSERT_TRUE(made.has_value() && made->has_value());
  auto row = load(**made);
  EXPECT_EQ(row.kind, ReplyMode::kReply);
  EXPECT_EQ(row.reply_to_message_id, 5);
  // An account being removed imports nothing.
  exec("UPDATE account SET status='removing' WHERE id=2");
  auto none =
      write([&](store::WriteTx& tx) { return remote::import_remote(tx, 2, *prepared, false); });
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
}

}  // namespace
}  // namespace orvel::compose::testing

namespace orvel::compose::testing {
namespace {

// A recipient's name stays only without control characters other than TAB; attachment parts
// are taken up to 25 MiB each, and without a store only up to the 4 MiB kept in memory.
TEST_F(RemoteMirror, ReadingGmailDraftsBackKeepsCleanNamesAndPartsUpTo25MiB) {
  struct Name {
    std::string written;  // the display name as the header carries it
    std::optional<std::string> kept;
  };
  // (C1 controls never get this far: the header reader takes them as Windows-1252.)
  const std::vector<Name> names = {
      {"=?UTF-8?Q?Ann=0ABee?=", std::nullopt},
      {"=?UTF-8?Q?Ann=0DBee?=", std::nullopt},
      {"=?UTF-8?Q?Ann=09Bee?=", "Ann\tBee"},
      {"=?UTF-8?Q?Ann=7FBee?=", std::nullopt},
      {"=?UTF-8?Q?Ann=E2=80=A8Bee?=", std::nullopt},
      {"=?UTF-8?Q?Ann=E2=80=A9Bee?=", std::nullopt},
      {"=?UTF-8?Q?Ann=C2=A0Bee?=", "Ann\u00a0Bee"},
      {"=?UTF-8?Q?Ann=E3=80=80Bee?=", "Ann\u3000Bee"},
  };
  for (const auto& n : names) {
    auto parsed =
        remote::parse_remote("To: " + n.written + " <ann@x.org>\r\nSubject: s\r\n\r\nb\r\n");
    ASSERT_TRUE(parsed.has_value()) << n.written;
    ASSERT_EQ(parsed->content.to.size(), 1u) << n.written;
    EXPECT_EQ(parsed->content.to[0].address, "ann@x.org") << n.written;
    EXPECT_EQ(parsed->content.to[0].name, n.kept) << n.written;
  }

  auto message = [](const std::vector<std::size_t>& sizes) {
    std::string raw =
        "From: owner1@example.com\r\nSubject: files\r\nMIME-Version: 1.0\r\n"
        "Content-Type: multipart/mixed; boundary=\"b\"\r\n\r\n--b\r\n"
        "Content-Type: text/plain\r\n\r\nsee files\r\n";
    int n = 0;
    for (std::size_t size : sizes) {
      raw +=
          "--b\r\nContent-Type: application/octet-stream\r\nContent-Disposition: "
          "attachment; filename=\"f" +
          std::to_string(++n) + ".bin\"\r\nContent-Transfer-Encoding: binary\r\n\r\n" +
          std::string(size, 'a') + "\r\n";
    }
    return raw + "--b--\r\n";
  };
  auto big = remote::parse_remote(message({26'214'400, 26'214'401}));
  ASSERT_TRUE(big.has_value()) << big.error().message;
  ASSERT_EQ(big->parts.size(), 1u);
  EXPECT_EQ(big->parts[0].bytes.size(), 26'214'400u);
  EXPECT_EQ(big->content.not_imported, 1u);

  const std::string raw = message({4'194'304, 5 * 1'048'576});
  const kernel::provider::RemoteDraft draft{"g-files", "m-files", std::nullopt,
                                            std::make_shared<const std::string>(raw)};
  {
    ::orvel::testing::LogCapture logs;
    auto settling = remote::prepare_remote(nullptr, draft);
    ASSERT_TRUE(settling.has_value()) << settling.error().message;
    ASSERT_EQ(settling->attachments.size(), 1u);
    EXPECT_EQ(std::get<attachments::LoadedFile>(settling->attachments[0]).bytes.size(), 4'194'304u);
    EXPECT_EQ(settling->not_imported, 1u);
    auto warned = logs.find("remote draft: attachment parts not imported");
    ASSERT_TRUE(warned.has_value());
  }
  auto staged = remote::prepare_remote(&db(), draft);
  ASSERT_TRUE(staged.has_value()) << staged.error().message;
  ASSERT_EQ(staged->attachments.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<attachments::LoadedFile>(staged->attachments[0]));
  EXPECT_TRUE(std::holds_alternative<attachments::StoredBlob>(staged->attachments[1]));
  EXPECT_EQ(staged->not_imported, 0u);
}

TEST_F(RemoteMirror, AnImportedDraftIsSignedWhenAWindowFirstOpensIt) {
  exec(
      "INSERT INTO signature(account_id, identity_id, name, doc_json, source, updated_at, "
      "is_default) VALUES (1, NULL, 'mine', '{\"type\":\"doc\",\"content\":[{\"type\":"
      "\"paragraph\",\"content\":[{\"type\":\"text\",\"text\":\"-- Owner\"}]}]}', 'local', 0, 1)");
  // Written here once (the header names a draft), then found unmapped: signed as it was.
  const std::string quoted = "Hi\r\n\r\nOn Monday Ann wrote:\r\n> old words\r\n";
  auto import = [&](const std::string& raw) {
    kernel::provider::RemoteDraft draft{"g-" + std::to_string(++made_), "m", std::nullopt,
                                        std::make_shared<const std::string>(raw)};
    auto prepared = remote::prepare_remote(&db(), draft);
    EXPECT_TRUE(prepared.has_value());
    auto made =
        write([&](store::WriteTx& tx) { return remote::import_remote(tx, 1, *prepared, false); });
    EXPECT_TRUE(made.has_value() && made->has_value());
    return **made;
  };
  auto id = import("From: owner1@example.com\r\nSubject: Re: old\r\n\r\n" + quoted);
  // Imported from another client: the signature is already in place above the quote.
  auto row = load(id);
  ASSERT_EQ(row.doc.content.size(), 5u);
  EXPECT_TRUE(std::holds_alternative<contract::docv1::node::Signature>(row.doc.content[2]));
  EXPECT_EQ(row.local_rev, 1u);

  // Written here (header present) and so imported unsigned: the first open signs it.
  auto unsigned_id = import(
      "From: owner1@example.com\r\nX-Orvel-Draft-Id: " + ids::DraftId::generate().to_string() +
      "\r\nSubject: Re: old\r\n\r\n" + quoted);
  EXPECT_EQ(load(unsigned_id).doc.content.size(), 4u);
  EXPECT_TRUE(load(unsigned_id).signature_cleared);
  auto open = call("draft.lease.acquire", {{"draftId", unsigned_id.to_string()}});
  ASSERT_TRUE(open.has_value()) << open.error().message;
  // signature_cleared: the user's choice of no signature is kept.
  EXPECT_EQ(load(unsigned_id).doc.content.size(), 4u);

  exec("UPDATE draft SET signature_cleared=0 WHERE id='" + unsigned_id.to_string() + "'");
  ASSERT_TRUE(call("draft.lease.release", {{"draftId", unsigned_id.to_string()}}).has_value());
  // Signing that cannot be saved fails the open, and the lease goes with it.
  exec("CREATE TRIGGER refuse_sign BEFORE UPDATE ON draft BEGIN SELECT RAISE(ABORT, 'no'); END");
  EXPECT_THAT(call("draft.lease.acquire", {{"draftId", unsigned_id.to_string()}}),
              ApiErrorIs(ErrorCode::kInternal, "database error"));
  EXPECT_EQ(count("SELECT count(*) FROM draft_lease"), 0);
  EXPECT_EQ(load(unsigned_id).local_rev, 1u);
  exec("DROP TRIGGER refuse_sign");
  ASSERT_TRUE(call("draft.lease.acquire", {{"draftId", unsigned_id.to_string()}}).has_value());
  auto signed_row = load(unsigned_id);
  ASSERT_EQ(signed_row.doc.content.size(), 5u);
  EXPECT_TRUE(std::holds_alternative<contract::docv1::node::Signature>(signed_row.doc.content[2]));
  EXPECT_EQ(signed_row.local_rev, 2u);
  EXPECT_EQ(signed_row.pushed_rev, 2u);
  EXPECT_EQ(signed_row.remote_state, RemoteState::kSynced);
  // Its latest revision is local now: opening it again adds nothing.
  ASSERT_TRUE(call("draft.lease.release", {{"draftId", unsigned_id.to_string()}}).has_value());
  ASSERT_TRUE(call("draft.lease.acquire", {{"draftId", unsigned_id.to_string()}}).has_value());
  EXPECT_EQ(load(unsigned_id).local_rev, 2u);
}

}  // namespace
}  // namespace orvel::compose::testing

namespace orvel::compose::testing {
namespace {

// What the compose worker logs when it cannot start, and when one of its passes fails: the
// first ends it, the second only waits for the next pass.
TEST_F(RemoteMirror, WorkerLogsAMissingServiceAndAFailedPass) {
  {
    hub_ = nullptr;
    ::orvel::testing::LogCapture logs;
    kernel::CancelToken shutdown;
    ::orvel::testing::run(io_, remote::run(context(), shutdown));
    io_.restart();
    std::vector<std::string> lines;
    for (const auto& r : logs.records()) {
      if (r.target == "orvel_compose::remote") lines.push_back(logs.line(r.message));
    }
    EXPECT_EQ(lines, std::vector<std::string>{
                         "warning orvel_compose::remote compose worker not started: services "
                         "missing"});
  }
  hub_ = mirror_;
  // A pass that cannot read the drafts' leases fails at its first step.
  exec("DROP TABLE draft_lease");
  ::orvel::testing::LogCapture logs;
  run_worker_until_a_pass_fails(logs);
  const auto failed = logs.find("compose worker pass failed");
  ASSERT_TRUE(failed.has_value());
  EXPECT_EQ(failed->level, log::Level::kInfo);
  EXPECT_EQ(failed->target, "orvel_compose::remote");
  EXPECT_EQ(failed->field("code"), "INTERNAL");
}

// Whether a draft may be pushed cannot be read (the mailbox view fails on the reader
// connections only): each draft's push step fails on its own, is logged as such and waits for
// its retry time, and the pass goes on.
TEST_F(RemoteMirror, APushStepWhoseFirstReadFailsIsLoggedAndThePassGoesOn) {
  const auto first = edited("First");
  const auto second = edited("Second");
  ASSERT_TRUE(break_reader_view("v_account", "account"));
  ::orvel::testing::LogCapture logs;
  pass();
  std::vector<std::string> lines;
  for (const auto& r : logs.records()) {
    if (r.target == "orvel_compose::remote") lines.push_back(logs.line(r.message));
  }
  EXPECT_EQ(lines, std::vector<std::string>(
                       2, "info orvel_compose::remote draft push step failed code=INTERNAL"));
  for (const auto& id : {first, second}) {
    EXPECT_EQ(load(id).edited_at, now() + remote::kPushStepRetryMs);
  }
  EXPECT_TRUE(gmail().empty());
}

// At its start the worker marks every mailbox for a mapping refresh except one being erased.
// The first pass stops before it takes the marks (it cannot read the leases), so they are
// still there to read.
TEST_F(RemoteMirror, WorkerStartMarksEveryAccountButOneBeingRemoved) {
  add_account(3, true, "removing");
  (void)compose_->signals().take();
  exec("DROP TABLE draft_lease");
  ::orvel::testing::LogCapture logs;
  run_worker_until_a_pass_fails(logs);
  ASSERT_TRUE(logs.find("compose worker pass failed").has_value());
  EXPECT_EQ(compose_->signals().take(), (std::vector<std::int64_t>{1, 2}));
}

// A recovery that cannot run is logged and the loop still starts its passes.
TEST_F(RemoteMirror, WorkerStartsItsPassesAfterAFailedRecovery) {
  exec("ALTER TABLE draft RENAME TO draft_gone");
  ::orvel::testing::LogCapture logs;
  run_worker_until_a_pass_fails(logs);
  exec("ALTER TABLE draft_gone RENAME TO draft");
  std::vector<std::string> lines;
  for (const auto& r : logs.records()) {
    if (r.target == "orvel_compose::remote") lines.push_back(logs.line(r.message));
  }
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0], "warning orvel_compose::remote compose recovery failed code=INTERNAL");
  EXPECT_EQ(lines.back(), "info orvel_compose::remote compose worker pass failed code=INTERNAL");
}

}  // namespace
}  // namespace orvel::compose::testing

namespace orvel::compose::testing {
namespace {

// A provider edit is applied only to a draft no window holds (a lease ending at the writer's
// time holds nothing), without unpushed work and without a standing conflict; otherwise it
// waits in the draft's one conflict copy, which a second edit refreshes.
TEST_F(RemoteMirror, AProviderEditIsAppliedOnlyToAFreeCleanDraft) {
  struct Case {
    std::string name;
    std::optional<std::int64_t> lease_left;  // lease_until minus the writer's time
    std::uint32_t pushed_rev;                // local_rev is 2
    RemoteState remote_state;
    DraftState state;
    std::string date;  // the provider message's Date header
    bool copied;
  };
  constexpr std::int64_t kJan2026 = 1'767'225'600'000;
  const std::string past = "Thu, 01 Jan 2026 00:00:00 +0000";
  const std::string future = "Fri, 01 Jan 2100 00:00:00 +0000";
  const std::vector<Case> cases = {
      {"clean", std::nullopt, 2, RemoteState::kSynced, DraftState::kEditing, past, false},
      {"dated later than now", std::nullopt, 2, RemoteState::kSynced, DraftState::kEditing, future,
       false},
      {"lease live", 1, 2, RemoteState::kSynced, DraftState::kEditing, past, true},
      {"lease ends now", 0, 2, RemoteState::kSynced, DraftState::kEditing, past, false},
      {"unpushed", std::nullopt, 1, RemoteState::kDirty, DraftState::kEditing, past, true},
      {"conflict", std::nullopt, 2, RemoteState::kConflict, DraftState::kEditing, past, true},
      {"ai proposed", std::nullopt, 2, RemoteState::kSynced, DraftState::kAiProposed, past, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto row = new_row();
    row.subject = "Local";
    row.local_rev = 2;
    row.pushed_rev = c.pushed_rev;
    row.remote_state = c.remote_state;
    row.state = c.state;
    row.untouched_by_user = true;
    row.remote_draft_id = "g-" + c.name;
    row.remote_message_id = "m-old";
    row.remote_check = true;
    insert(row);
    if (c.lease_left) {
      exec("INSERT INTO draft_lease(draft_id, window_label, generation, lease_until) VALUES ('" +
           row.id.to_string() + "', 'compose-1', 1, " + std::to_string(now() + *c.lease_left) +
           ")");
    }
    const std::string raw =
        "From: OWNER1@Example.com\r\nDate: " + c.date + "\r\nSubject: From Gmail\r\n\r\nwords\r\n";
    kernel::provider::RemoteDraft draft{*row.remote_draft_id, "m-new", std::nullopt,
                                        std::make_shared<const std::string>(raw)};
    auto prepared = remote::prepare_remote(nullptr, draft);
    ASSERT_TRUE(prepared.has_value()) << prepared.error().message;
    auto apply = [&] {
      auto done = write([&](store::WriteTx& tx) -> ApiResult<void> {
        ORVEL_TRY(auto loaded, drafts::load(tx.conn(), row.id));
        return remote::apply_remote_edit(tx, *loaded, *prepared);
      });
      ASSERT_TRUE(done.has_value()) << done.error().message;
    };
    apply();
    const auto after = load(row.id);
    const std::string copies =
        "SELECT count(*) FROM draft WHERE conflict_copy_of='" + row.id.to_string() + "'";
    if (c.copied) {
      EXPECT_EQ(after.subject, "Local");
      EXPECT_EQ(after.remote_state, RemoteState::kConflict);
      EXPECT_FALSE(after.remote_check);
      EXPECT_EQ(after.local_rev, 2u);
      ASSERT_EQ(count(copies), 1);
      const auto copy_id = ids::DraftId(*contract::Uuid::parse(
          text("SELECT id FROM draft WHERE conflict_copy_of='" + row.id.to_string() + "'")));
      const auto copy = load(copy_id);
      EXPECT_EQ(copy.subject, "From Gmail");
      EXPECT_EQ(copy.state, DraftState::kConflictCopy);
      EXPECT_EQ(copy.identity_id, 11);
      EXPECT_EQ(copy.local_rev, 1u);
      EXPECT_EQ(copy.pushed_rev, 0u);
      EXPECT_EQ(copy.untouched_by_user, true);
      apply();
      EXPECT_EQ(count(copies), 1);
      EXPECT_EQ(load(copy_id).local_rev, 2u);
      EXPECT_EQ(load(copy_id).pushed_rev, 2u);
    } else {
      EXPECT_EQ(count(copies), 0);
      EXPECT_EQ(after.subject, "From Gmail");
      EXPECT_EQ(after.local_rev, 3u);
      EXPECT_EQ(after.pushed_rev, 3u);
      EXPECT_EQ(after.remote_message_id, "m-new");
      EXPECT_EQ(after.remote_state, RemoteState::kSynced);
      EXPECT_FALSE(after.remote_check);
      EXPECT_EQ(after.state, DraftState::kEditing);
      EXPECT_EQ(after.identity_id, 11);  // the From address compared without ASCII case
      EXPECT_EQ(after.updated_at, c.date == past ? kJan2026 : now());
      EXPECT_EQ(after.untouched_by_user, c.state != DraftState::kAiProposed);
    }
  }
}

// A provider deletion keeps a draft holding changes the provider never had; a clean editing
// draft is discarded and each of its attachment blobs loses one reference, never below 0.
TEST_F(RemoteMirror, AProviderDeletionKeepsUnpushedWorkAndReleasesBlobsOfTheRest) {
  struct Case {
    std::string name;
    std::uint32_t pushed_rev;  // local_rev is 2
    RemoteState remote_state;
    DraftState state;
    DraftState state_after;
    RemoteState remote_state_after;
    std::uint32_t pushed_rev_after;
    bool released;
  };
  const std::vector<Case> cases = {
      {"unpushed", 1, RemoteState::kDirty, DraftState::kEditing, DraftState::kEditing,
       RemoteState::kLocalOnly, 0, false},
      {"conflict", 2, RemoteState::kConflict, DraftState::kEditing, DraftState::kEditing,
       RemoteState::kLocalOnly, 0, false},
      {"clean", 2, RemoteState::kSynced, DraftState::kEditing, DraftState::kDiscarded,
       RemoteState::kSynced, 0, true},
      {"sent", 2, RemoteState::kSynced, DraftState::kSent, DraftState::kSent, RemoteState::kSynced,
       2, false},
  };
  int made = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto row = new_row();
    row.local_rev = 2;
    row.pushed_rev = c.pushed_rev;
    row.remote_state = c.remote_state;
    row.state = c.state;
    row.remote_draft_id = "g-" + c.name;
    row.remote_message_id = "m-" + c.name;
    row.remote_check = true;
    insert(row);
    std::vector<std::int64_t> blobs;
    auto attached = write([&](store::WriteTx& tx) -> ApiResult<void> {
      ORVEL_TRY(auto loaded, drafts::load(tx.conn(), row.id));
      for (int i = 0; i < 2; ++i) {
        const std::string bytes = "file " + std::to_string(++made);
        ORVEL_TRY(auto entry, attachments::add_loaded(
                                  tx, *loaded,
                                  attachments::LoadedFile::make(
                                      "f.txt", "text/plain",
                                      std::vector<std::uint8_t>(bytes.begin(), bytes.end()))));
        blobs.push_back(entry.blob_id);
      }
      return drafts::save(tx, *loaded);
    });
    ASSERT_TRUE(attached.has_value()) << attached.error().message;
    ASSERT_EQ(blobs.size(), 2u);
    exec("UPDATE blob SET refcount=1 WHERE id=" + std::to_string(blobs[0]));
    exec("UPDATE blob SET refcount=0 WHERE id=" + std::to_string(blobs[1]));
    auto done = write([&](store::WriteTx& tx) -> ApiResult<void> {
      ORVEL_TRY(auto loaded, drafts::load(tx.conn(), row.id));
      return remote::apply_remote_delete(tx, *loaded);
    });
    ASSERT_TRUE(done.has_value()) << done.error().message;
    const auto after = load(row.id);
    EXPECT_FALSE(after.remote_draft_id);
    EXPECT_FALSE(after.remote_message_id);
    EXPECT_FALSE(after.remote_check);
    EXPECT_EQ(after.state, c.state_after);
    EXPECT_EQ(after.remote_state, c.remote_state_after);
    EXPECT_EQ(after.pushed_rev, c.pushed_rev_after);
    EXPECT_EQ(after.attachments.size(), c.released ? 0u : 2u);
    EXPECT_EQ(count("SELECT refcount FROM blob WHERE id=" + std::to_string(blobs[0])),
              c.released ? 0 : 1);
    EXPECT_EQ(count("SELECT refcount FROM blob WHERE id=" + std::to_string(blobs[1])), 0);
  }
}

// Adoption takes only a draft of the same account named by the header; a header naming a
// missing draft or one of another account is ignored and the provider draft is imported.
// Without a header the account's signature goes above the quoted part, or at the end.
TEST_F(RemoteMirror, ImportAdoptsByHeaderAndSignsAboveTheQuote) {
  exec(
      "INSERT INTO signature(account_id, identity_id, name, doc_json, source, updated_at, "
      "is_default) VALUES (1, NULL, 'mine', '{\"type\":\"doc\",\"content\":[{\"type\":"
      "\"paragraph\",\"content\":[{\"type\":\"text\",\"text\":\"-- Owner\"}]}]}', 'local', 0, 1)");
  auto mine = new_row(1);
  insert(mine);
  auto mapped = new_row(1);
  mapped.remote_draft_id = "g-kept";
  mapped.remote_message_id = "m-kept";
  insert(mapped);
  auto theirs = new_row(2);
  insert(theirs);
  struct Case {
    std::string name;
    std::optional<std::string> header;
    std::string html;
    bool imported;
    std::optional<std::size_t> signature_at;  // index of the signature node, when one is added
  };
  const std::vector<Case> cases = {
      {"adopted", mine.id.to_string(), "<p>x</p>", false, std::nullopt},
      {"already mapped", mapped.id.to_string(), "<p>x</p>", false, std::nullopt},
      {"other account", theirs.id.to_string(), "<p>x</p>", true, std::nullopt},
      {"missing draft", ids::DraftId::generate().to_string(), "<p>x</p>", true, std::nullopt},
      {"not a uuid", "draft-7", "<p>x</p>", true, std::nullopt},
      {"quote with empty paragraphs after it", std::nullopt,
       "<p>Hi</p><blockquote><p>old</p></blockquote><p></p>", true, 1},
      {"quote with words after it", std::nullopt,
       "<p>Hi</p><blockquote><p>old</p></blockquote><p>more</p>", true, 3},
      {"forwarded", std::nullopt, "<p>Hi</p><p>---------- Forwarded message</p><p>x</p>", true, 1},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string raw = "From: owner1@example.com\r\nSubject: s\r\n";
    if (c.header) raw += "X-Orvel-Draft-Id: " + *c.header + "\r\n";
    raw += "Content-Type: text/html\r\n\r\n" + c.html + "\r\n";
    const std::string remote_id = "g-import-" + std::to_string(++n);
    kernel::provider::RemoteDraft draft{remote_id, "m-" + remote_id, std::nullopt,
                                        std::make_shared<const std::string>(raw)};
    auto prepared = remote::prepare_remote(&db(), draft);
    ASSERT_TRUE(prepared.has_value()) << prepared.error().message;
    auto made =
        write([&](store::WriteTx& tx) { return remote::import_remote(tx, 1, *prepared, true); });
    ASSERT_TRUE(made.has_value()) << made.error().message;
    EXPECT_EQ(made->has_value(), c.imported);
    if (!made->has_value()) {
      continue;
    }
    const auto row = load(**made);
    EXPECT_EQ(row.remote_draft_id, remote_id);
    std::optional<std::size_t> at;
    for (std::size_t i = 0; i < row.doc.content.size(); ++i) {
      if (std::holds_alternative<contract::docv1::node::Signature>(row.doc.content[i])) at = i;
    }
    EXPECT_EQ(at, c.signature_at);
  }
  EXPECT_EQ(load(mine.id).remote_draft_id, "g-import-1");
  EXPECT_EQ(load(mine.id).remote_message_id, "m-g-import-1");
  EXPECT_EQ(load(mapped.id).remote_draft_id, "g-kept");
  EXPECT_FALSE(load(theirs.id).remote_draft_id);
}

// A plain body: every line a paragraph of its text, a line ending at a line feed, the
// carriage return before that line feed dropped, and no paragraph after a final line feed.
TEST(RemotePlainBody, EveryLineIsOneParagraph) {
  struct Case {
    std::string body;
    std::vector<std::string> paragraphs;
  };
  const std::vector<Case> cases = {
      {"a\n\nb\n", {"a", "", "b"}},
      {"a\r\n\r\nb", {"a", "", "b"}},
      {"a\r\r\n", {"a\r"}},
      {"a\rb\n", {"a\rb"}},
      {"a\r", {"a\r"}},
      {"\r\n", {""}},
  };
  for (const auto& c : cases) {
    auto parsed = remote::parse_remote("Subject: s\r\n\r\n" + c.body);
    ASSERT_TRUE(parsed.has_value()) << c.body;
    std::vector<std::string> got;
    for (const auto& n : parsed->content.body.content) {
      const auto* p = std::get_if<contract::docv1::node::Paragraph>(&n);
      ASSERT_NE(p, nullptr) << c.body;
      ASSERT_LE(p->content.size(), 1u) << c.body;
      const auto* t =
          p->content.empty() ? nullptr : std::get_if<contract::docv1::node::Text>(&p->content[0]);
      got.push_back(t != nullptr ? t->text : "");
    }
    EXPECT_EQ(got, c.paragraphs) << c.body;
  }
}

// The draft header is read from the raw header block alone: it ends at the first CR LF CR LF,
// else at the first LF LF; without either there is no header, and the body never counts.
TEST(RemoteDraftHeader, ComesFromTheHeaderBlockOnly) {
  struct Case {
    const char* name;
    std::string raw;
    std::optional<std::string> header;
  };
  const std::vector<Case> cases = {
      {"line feeds only", "Subject: s\nX-Orvel-Draft-Id: d-1\n\nb\n", "d-1"},
      {"in the body only", "Subject: s\r\n\r\nX-Orvel-Draft-Id: d-2\r\n", std::nullopt},
      {"the first of two", "X-Orvel-Draft-Id: d-3\r\nX-Orvel-Draft-Id: d-4\r\n\r\nb", "d-3"},
      {"a blank before the colon", "X-Orvel-Draft-Id : d-5\r\n\r\nb", std::nullopt},
      {"a tab after the colon", "X-ORVEL-DRAFT-ID:\td-6\t\r\n\r\nb", "d-6"},
  };
  for (const auto& c : cases) {
    auto parsed = remote::parse_remote(c.raw);
    ASSERT_TRUE(parsed.has_value()) << c.name;
    EXPECT_EQ(parsed->content.draft_header, c.header) << c.name;
  }
}

}  // namespace
}  // namespace orvel::compose::testing

namespace orvel::compose::testing {
namespace {

// A provider draft taken over gets the mapping of a pushed first revision: its thread's
// conversation, kind new when the answered message is not stored, revision 1 from "remote".
// A conflict copy takes the draft's kind and links and is stamped now; a sent draft split
// off keeps its remote state, an editing one follows the sync rule, and the provider draft
// becomes a draft of its own even though its header names the draft split off.
TEST_F(RemoteMirror, ImportedConflictAndSplitOffDraftsCarryTheirMapping) {
  constexpr std::int64_t kJan2026 = 1'767'225'600'000;
  const auto prepared_of = [&](const std::string& remote, const std::string& extra) {
    const std::string raw =
        "From: owner1@example.com\r\nDate: Thu, 01 Jan 2026 00:00:00 +0000\r\n" + extra +
        "In-Reply-To: <unknown@x.org>\r\nSubject: From Gmail\r\n\r\nwords\r\n";
    kernel::provider::RemoteDraft draft{remote, "m-" + remote, std::string("t1"),
                                        std::make_shared<const std::string>(raw)};
    auto prepared = remote::prepare_remote(&db(), draft);
    EXPECT_TRUE(prepared.has_value());
    return prepared.value_or(remote::PreparedRemote{});
  };
  const auto source_of = [&](const ids::DraftId& id, int rev) {
    return text("SELECT source FROM draft_revision WHERE draft_id='" + id.to_string() +
                "' AND rev=" + std::to_string(rev));
  };

  auto imported = write([&](store::WriteTx& tx) {
    return remote::import_remote(tx, 1, prepared_of("g-new", ""), false);
  });
  ASSERT_TRUE(imported.has_value() && imported->has_value());
  const auto made = load(**imported);
  EXPECT_EQ(made.kind, ReplyMode::kNew);
  EXPECT_EQ(made.conversation_id, 10);
  EXPECT_FALSE(made.reply_to_message_id);
  EXPECT_EQ(made.origin, Origin::kUser);
  EXPECT_EQ(made.state, DraftState::kEditing);
  EXPECT_EQ(made.remote_state, RemoteState::kSynced);
  EXPECT_EQ(made.remote_draft_id, "g-new");
  EXPECT_EQ(made.remote_message_id, "m-g-new");
  EXPECT_EQ(made.local_rev, 1u);
  EXPECT_EQ(made.pushed_rev, 1u);
  EXPECT_FALSE(made.untouched_by_user);
  EXPECT_EQ(made.identity_id, 11);
  EXPECT_EQ(made.created_at, now());
  EXPECT_EQ(made.updated_at, kJan2026);
  EXPECT_EQ(source_of(made.id, 1), "remote");

  auto held = new_row();
  held.kind = ReplyMode::kReply;
  held.conversation_id = 10;
  held.reply_to_message_id = 5;
  held.local_rev = 2;
  held.pushed_rev = 1;
  held.remote_state = RemoteState::kDirty;
  held.remote_draft_id = "g-held";
  held.remote_message_id = "m-old";
  held.created_at = 1;
  held.updated_at = 1;
  insert(held);
  auto copied = write([&](store::WriteTx& tx) -> ApiResult<ids::DraftId> {
    ORVEL_TRY(auto row, drafts::load(tx.conn(), held.id));
    return remote::import_conflict(tx, *row, prepared_of("g-held", ""));
  });
  ASSERT_TRUE(copied.has_value()) << copied.error().message;
  const auto copy = load(*copied);
  EXPECT_EQ(copy.kind, ReplyMode::kReply);
  EXPECT_EQ(copy.conversation_id, 10);
  EXPECT_EQ(copy.reply_to_message_id, 5);
  EXPECT_EQ(copy.origin, Origin::kUser);
  EXPECT_EQ(copy.conflict_copy_of, held.id);
  EXPECT_EQ(copy.remote_draft_id, "g-held");
  EXPECT_EQ(copy.remote_message_id, "m-g-held");
  EXPECT_EQ(copy.remote_state, RemoteState::kSynced);
  EXPECT_EQ(copy.created_at, now());
  EXPECT_EQ(copy.updated_at, now());
  EXPECT_EQ(source_of(copy.id, 1), "remote");
  EXPECT_EQ(load(held.id).updated_at, now());

  struct Split {
    std::string name;
    DraftState state;
    bool sync_setting;
    RemoteState after;
  };
  const std::vector<Split> splits = {
      {"sent", DraftState::kSent, true, RemoteState::kSynced},
      {"editing, syncing", DraftState::kEditing, true, RemoteState::kDirty},
      {"editing, not syncing", DraftState::kEditing, false, RemoteState::kLocalOnly},
      {"conflict copy", DraftState::kConflictCopy, true, RemoteState::kDirty},
  };
  for (const auto& s : splits) {
    SCOPED_TRACE(s.name);
    exec(std::string("UPDATE setting SET value_json='") + (s.sync_setting ? "true" : "false") +
         "' WHERE key='compose.syncDrafts'");
    auto row = new_row();
    row.state = s.state;
    row.remote_state = RemoteState::kSynced;
    row.pushed_rev = 1;
    row.remote_draft_id = "g-split-" + s.name;
    row.remote_message_id = "m-split";
    row.remote_orphan = true;
    insert(row);
    auto split = write([&](store::WriteTx& tx) -> ApiResult<std::optional<ids::DraftId>> {
      ORVEL_TRY(auto loaded, drafts::load(tx.conn(), row.id));
      return remote::split_off_remote(
          tx, *loaded,
          prepared_of("g-split-" + s.name, "X-Orvel-Draft-Id: " + row.id.to_string() + "\r\n"));
    });
    ASSERT_TRUE(split.has_value()) << split.error().message;
    const auto after = load(row.id);
    EXPECT_FALSE(after.remote_draft_id);
    EXPECT_FALSE(after.remote_message_id);
    EXPECT_FALSE(after.remote_orphan);
    EXPECT_EQ(after.pushed_rev, 0u);
    EXPECT_EQ(after.state, s.state);
    EXPECT_EQ(after.remote_state, s.after);
    ASSERT_TRUE(split->has_value());
    EXPECT_NE(**split, row.id);
    EXPECT_EQ(load(**split).remote_draft_id, "g-split-" + s.name);
  }
}

}  // namespace
}  // namespace orvel::compose::testing
