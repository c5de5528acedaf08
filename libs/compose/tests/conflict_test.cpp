// Resolving "Edited elsewhere": each choice with and without the provider's version still
// held by a conflict copy, the blob references the attachments keep, and the operation's
// scope and lease gates.
#include <string>
#include <vector>

#include "fixture.h"
#include "orvel/compose/attachments.h"
#include "orvel/store/account_filter.h"

namespace orvel::compose::testing {
namespace {

using ConflictChoice = contract::types::compose::ConflictChoice;

// Tests call conflicted() first and resolve() second. copy_ is written only by conflicted(true),
// so a test reads it after that call alone; after conflicted(false) it does not name a copy of the
// row just made.
class Conflicts : public ComposeOpsTest {
 protected:
  // Adds one in-memory file as an attachment holding one blob reference.
  static ApiResult<void> attach(store::WriteTx& tx, DraftRow& row, const std::string& text) {
    // The text is both the file's stem and its bytes: "mine" gives mine.txt with 4 bytes, "theirs"
    // gives theirs.txt with 6. The unequal lengths matter, because refs() finds a blob by its
    // size.
    auto file = attachments::LoadedFile::make(text + ".txt", "text/plain",
                                              std::vector<std::uint8_t>(text.begin(), text.end()));
    ORVEL_TRY(auto entry, attachments::add_loaded(tx, row, attachments::Staged(std::move(file))));
    (void)entry;
    return {};
  }

  // A mapped draft in conflict holding "mine"; with `copy`, a conflict copy holding the
  // provider's "theirs" as message m2.
  DraftRow conflicted(bool copy) {
    DraftRow row = new_row();
    row.subject = "Mine";
    row.doc = doc_of({"my text"});
    row.to = {AddressInput{std::nullopt, "bob@example.com"}};
    row.remote_state = RemoteState::kConflict;
    row.remote_draft_id = "r1";
    row.remote_message_id = "m1";
    // Revision 3 over a pushed revision 2 is an edit the provider has not got. The choices that
    // keep this text leave the pair at 3 and 2; use_theirs moves both to 4.
    row.local_rev = 3;
    row.pushed_rev = 2;
    // attach() adds its entry to the row in memory, so it comes before the insert that stores the
    // row. Both share one transaction: the blob's count and the entry naming it commit together.
    EXPECT_THAT(write([&](store::WriteTx& tx) -> ApiResult<void> {
                  ORVEL_TRY_VOID(attach(tx, row, "mine"));
                  return drafts::insert(tx, row, "local");
                }),
                IsOk());
    if (!copy) return row;
    advance(5);
    DraftRow theirs = new_row();
    theirs.subject = "Theirs";
    theirs.doc = doc_of({"their text"});
    theirs.to = {AddressInput{std::nullopt, "carol@example.com"}};
    theirs.state = DraftState::kConflictCopy;
    theirs.remote_state = RemoteState::kSynced;
    theirs.conflict_copy_of = row.id;
    // Both rows name provider draft r1 and differ in the message, m1 against m2. A resolution that
    // ends with m2 on the user's row has therefore taken it from the copy.
    theirs.remote_draft_id = "r1";
    theirs.remote_message_id = "m2";
    EXPECT_THAT(write([&](store::WriteTx& tx) -> ApiResult<void> {
                  ORVEL_TRY_VOID(attach(tx, theirs, "theirs"));
                  return drafts::insert(tx, theirs, "remote");
                }),
                IsOk());
    copy_ = theirs.id;
    return row;
  }

  // Adds up the counts of the blobs having the content's byte length, 4 for "mine" and 6 for
  // "theirs". Texts of equal length would be counted together, and COALESCE turns the NULL sum of
  // no rows into 0.
  std::int64_t refs(const std::string& content) {
    return count("SELECT COALESCE(SUM(refcount), 0) FROM blob WHERE size=" +
                 std::to_string(content.size()));
  }

  kernel::OpResult resolve(const DraftRow& row, const std::string& choice,
                           Caller caller = Caller::ui("main")) {
    // Goes through the operation, so the caller's scope and lease gates run before the resolution
    // itself.
    return call("draft.resolveConflict", {{"draftId", row.id.to_string()}, {"choice", choice}},
                std::move(caller));
  }

  ids::DraftId copy_;
};

TEST_F(Conflicts, EachChoiceWithAndWithoutTheCopy) {
  struct Case {
    std::string choice;
    bool copy;
    // Expected afterwards.
    std::string error;  // empty: success
    std::string subject;
    std::string remote_state;
    std::string message_id;
    std::uint32_t local_rev;
    std::uint32_t pushed_rev;
    std::int64_t mine_refs, theirs_refs;
    std::int64_t drafts;  // rows left
  };
  // With the copy, use_theirs raises revision 3 to 4 and the pushed revision to 4 as well, since
  // the text now equals the provider's; "mine" falls to 0 references and "theirs" stays at 1
  // although the copy's row is gone. keep_mine takes m2 from the copy, then drops the copy with
  // its reference. Without a copy the two keep choices end alike, with m1 still in place.
  const std::vector<Case> cases = {
      {"keep_mine", true, "", "Mine", "dirty", "m2", 3, 2, 1, 0, 1},
      {"keep_mine", false, "", "Mine", "dirty", "m1", 3, 2, 1, 0, 1},
      {"use_theirs", true, "", "Theirs", "synced", "m2", 4, 4, 0, 1, 1},
      {"use_theirs", false, "remote version is gone", "Mine", "conflict", "m1", 3, 2, 1, 0, 1},
      {"keep_both", true, "", "Mine", "dirty", "m2", 3, 2, 1, 1, 2},
      {"keep_both", false, "", "Mine", "dirty", "m1", 3, 2, 1, 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.choice + (c.copy ? " with copy" : " without copy"));
    // The cases share one store. Deleting draft rows by SQL leaves their blobs' counts behind, so
    // these are set to 0 by hand; otherwise the next case would start above 0 and miss its
    // expected 1.
    exec("DELETE FROM draft; UPDATE blob SET refcount=0");
    const auto row = conflicted(c.copy);
    auto out = resolve(row, c.choice);
    if (c.error.empty()) {
      ASSERT_TRUE(out.has_value()) << out.error().message;
      EXPECT_EQ(out->at("subject"), c.subject);
      EXPECT_EQ(out->at("rev"), c.local_rev);
    } else {
      ASSERT_FALSE(out.has_value());
      EXPECT_EQ(out.error().code, ErrorCode::kConflict);
      EXPECT_EQ(out.error().message, c.error);
    }
    // Read after a refusal too: use_theirs without a copy must leave the text, the revisions and
    // the conflict state as conflicted() wrote them.
    const auto after = load(row.id);
    EXPECT_EQ(after.subject, c.subject);
    EXPECT_EQ(remote_state_text(after.remote_state), c.remote_state);
    EXPECT_EQ(after.remote_message_id.value_or(""), c.message_id);
    EXPECT_EQ(after.remote_draft_id.value_or(""), "r1");
    EXPECT_EQ(after.local_rev, c.local_rev);
    EXPECT_EQ(after.pushed_rev, c.pushed_rev);
    EXPECT_EQ(refs("mine"), c.mine_refs);
    EXPECT_EQ(refs("theirs"), c.theirs_refs);
    EXPECT_EQ(count("SELECT count(*) FROM draft"), c.drafts);
    if (c.choice == "use_theirs" && c.copy) {
      ASSERT_EQ(after.attachments.size(), 1u);
      EXPECT_EQ(after.attachments[0].filename, "theirs.txt");
      EXPECT_EQ(text("SELECT source FROM draft_revision WHERE draft_id='" + row.id.to_string() +
                     "' AND rev=4"),
                "remote");
    }
    if (c.choice == "keep_both" && c.copy) {
      // Only the former copy loses its provider ids: it goes up as a new provider draft.
      const auto former = load(copy_);
      EXPECT_EQ(former.state, DraftState::kEditing);
      EXPECT_EQ(former.remote_state, RemoteState::kDirty);
      EXPECT_FALSE(former.remote_draft_id || former.remote_message_id);
      // Nothing of this draft has reached the provider as a draft of its own, so its pushed
      // revision starts over at 0, while the link to the user's draft stays.
      EXPECT_EQ(former.pushed_rev, 0u);
      EXPECT_EQ(former.conflict_copy_of, row.id);
    }
  }
}

TEST_F(Conflicts, TheNewestCopyIsTakenAndTheOlderStays) {
  const auto row = conflicted(true);
  const auto older = copy_;
  advance(10);
  // Loading the older copy carries over its state and its link to the user's draft; the new id and
  // the later creation time make it a second, newer copy.
  DraftRow newer = load(older);
  newer.id = ids::DraftId::generate();
  newer.subject = "Newest";
  // The loaded entries name a blob reference that the older row holds. Stored twice, one reference
  // would have two owners.
  newer.attachments.clear();
  newer.created_at = now();
  insert(newer, "remote");
  ASSERT_TRUE(resolve(row, "use_theirs").has_value());
  EXPECT_EQ(load(row.id).subject, "Newest");
  EXPECT_EQ(load(older).state, DraftState::kConflictCopy);
}

TEST_F(Conflicts, RefusalsLeaveBothRowsAsTheyWere) {
  const auto row = conflicted(true);
  DraftRow dirty = insert([&] {
    auto r = new_row();
    r.remote_state = RemoteState::kDirty;
    return r;
  }());
  const auto with = [&](DraftState state, RemoteState remote) {
    auto r = new_row();
    r.state = state;
    r.remote_state = remote;
    return insert(r);
  };
  DraftRow locked = with(DraftState::kLocked, RemoteState::kConflict);
  DraftRow sent = with(DraftState::kSent, RemoteState::kConflict);
  DraftRow discarded = with(DraftState::kDiscarded, RemoteState::kConflict);
  // The remote state is looked at before the draft's own state.
  DraftRow sent_dirty = with(DraftState::kSent, RemoteState::kDirty);
  DraftRow elsewhere = insert([&] {
    auto r = new_row(2);
    r.remote_state = RemoteState::kConflict;
    return r;
  }());
  struct Case {
    const DraftRow* row;
    Caller caller;
    ErrorCode code;
    std::string message;
  };
  const std::vector<Case> cases = {
      {&dirty, Caller::ui("main"), ErrorCode::kConflict, "draft has no conflict"},
      {&locked, Caller::ui("main"), ErrorCode::kConflict, "draft is locked"},
      {&sent, Caller::ui("main"), ErrorCode::kConflict, "draft is locked"},
      {&discarded, Caller::ui("main"), ErrorCode::kConflict, "draft is locked"},
      {&sent_dirty, Caller::ui("main"), ErrorCode::kConflict, "draft has no conflict"},
  };
  for (const auto& c : cases) {
    auto out = resolve(*c.row, "keep_mine", c.caller);
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().code, c.code);
    EXPECT_EQ(out.error().message, c.message);
  }
  // A draft outside the caller's mailboxes cannot be told from a missing one.
  auto hidden = write([&](store::WriteTx& tx) {
    // Calls the service directly with a filter for mailbox 1, so the answer comes from the filter
    // and not from the operation's gates.
    return Compose::resolve_conflict(tx, elsewhere.id, ConflictChoice::kKeepMine,
                                     store::AccountFilter::only({1}));
  });
  EXPECT_THAT(hidden, ApiErrorIs(ErrorCode::kNotFound, "draft not found"));
  // So does the operation for a caller of mailbox 1, before it looks at another window's lease.
  exec("INSERT INTO draft_lease(draft_id, window_label, generation, lease_until) VALUES ('" +
       elsewhere.id.to_string() + "', 'compose-1', 1, " + std::to_string(now() + 10) + ")");
  // The lease just written is live and belongs to compose-1. Were it tested first, this caller
  // would hear of another window and so learn that the draft exists.
  Caller mailbox_one = Caller::ui("main");
  mailbox_one.accounts.emplace();
  mailbox_one.accounts->emplace_back(1);
  EXPECT_THAT(resolve(elsewhere, "keep_mine", mailbox_one),
              ApiErrorIs(ErrorCode::kNotFound, "draft not found"));
  EXPECT_EQ(load(elsewhere.id).remote_state, RemoteState::kConflict);
  // The row from new_row() is not inserted here, so its id names no stored draft.
  auto missing = resolve(new_row(), "keep_mine");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message, "draft not found");
  EXPECT_EQ(load(row.id).remote_state, RemoteState::kConflict);
  EXPECT_EQ(load(copy_).state, DraftState::kConflictCopy);
}

// A blob reference that cannot be given back is a database error of the resolution like any
// other, whatever the store made of it; both rows stay as they were.
TEST_F(Conflicts, AFailedBlobReleaseIsADatabaseError) {
  // These two choices each give a reference back: keep_mine that of "theirs", use_theirs that of
  // "mine". keep_both leaves both counts at 1 and has nothing to release.
  for (const std::string choice : {"keep_mine", "use_theirs"}) {
    SCOPED_TRACE(choice);
    exec("DELETE FROM draft; UPDATE blob SET refcount=0");
    const auto row = conflicted(true);
    // Created after the rows are in and dropped before the next pass, because the trigger would
    // also abort that pass's own reset of the counts.
    exec(
        "CREATE TRIGGER refuse_release BEFORE UPDATE OF refcount ON blob "
        "BEGIN SELECT RAISE(ABORT, 'no release'); END");
    EXPECT_THAT(resolve(row, choice), ApiErrorIs(ErrorCode::kInternal, "database error"));
    exec("DROP TRIGGER refuse_release");
    EXPECT_EQ(load(row.id).remote_state, RemoteState::kConflict);
    EXPECT_EQ(load(copy_).state, DraftState::kConflictCopy);
    EXPECT_EQ(refs("mine"), 1);
    EXPECT_EQ(refs("theirs"), 1);
  }
}

TEST_F(Conflicts, ALiveLeaseOfAnotherWindowBlocksUntilItsEnd) {
  const auto row = conflicted(false);
  exec("INSERT INTO draft_lease(draft_id, window_label, generation, lease_until) VALUES ('" +
       row.id.to_string() + "', 'compose-1', 1, " + std::to_string(now() + 10) + ")");
  auto from_main = resolve(row, "keep_mine", Caller::ui("main"));
  ASSERT_FALSE(from_main.has_value());
  EXPECT_EQ(from_main.error().message, "draft is being edited in another window");
  // A caller without a window of its own is held off by the lease as well.
  auto from_system = resolve(row, "keep_mine", Caller::system());
  ASSERT_FALSE(from_system.has_value());
  EXPECT_EQ(load(row.id).remote_state, RemoteState::kConflict);
  // The lease is tested before the draft's own state: one without a conflict is refused
  // for the lease alone.
  DraftRow dirty = insert([&] {
    auto r = new_row();
    r.remote_state = RemoteState::kDirty;
    return r;
  }());
  exec("INSERT INTO draft_lease(draft_id, window_label, generation, lease_until) VALUES ('" +
       dirty.id.to_string() + "', 'compose-2', 1, " + std::to_string(now() + 10) + ")");
  EXPECT_THAT(resolve(dirty, "keep_mine", Caller::ui("main")),
              ApiErrorIs(ErrorCode::kConflict, "draft is being edited in another window"));
  // The lease ends at the writer's time exactly: it no longer blocks.
  tick(10);
  // The clock now equals lease_until. The editing gate adds no grace time, so other windows get in
  // from this moment.
  EXPECT_TRUE(resolve(row, "keep_mine", Caller::ui("main")).has_value());
  // With its lease over as well, the same call reaches the draft's own state and is refused for
  // that instead.
  EXPECT_THAT(resolve(dirty, "keep_mine", Caller::ui("main")),
              ApiErrorIs(ErrorCode::kConflict, "draft has no conflict"));
}

TEST_F(Conflicts, TheHoldingWindowResolves) {
  const auto row = conflicted(true);
  exec("INSERT INTO draft_lease(draft_id, window_label, generation, lease_until) VALUES ('" +
       row.id.to_string() + "', 'compose-1', 1, " + std::to_string(now() + 10) + ")");
  // A lease held by the calling window is no obstacle and needs no release before the resolution.
  EXPECT_TRUE(resolve(row, "use_theirs", Caller::ui("compose-1")).has_value());
}

}  // namespace
}  // namespace orvel::compose::testing
