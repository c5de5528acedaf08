// The listing, message and identity writes of the sync steps on a real sync store: listed
// pages and the cursor's move, starred stubs, reconcile chunks, stale marks, deletions,
// failed bodies, attachment bytes, identities and Sent pages.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "../fixture.h"
#include "orvel/sync/probe.h"
#include "orvel/sync/step_tx.h"
#include "steps/listing_tx.h"

namespace orvel::sync::testing::listing_writes {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Runs the step functions with the real ingest steps, one write transaction for each call, and
// then reads the stored rows back in later transactions. The cursor ties most of them together:
// listing pages and Sent pages move it, and without one the page writes fail and leave nothing
// behind. Identity refresh and attachment bytes also work without a cursor. The fixtures seed the
// rows, wrap one step each and return its counts, so a test checks both the answer and what was
// stored. The last test looks instead at the change topics that the writes record.
constexpr Ts kSentNow = 1'700'000'000'000;

class StepListedPages : public StepTxTest {
 protected:
  // The stubs and the cursor's move share one write transaction, so a page is kept or lost as a
  // whole.
  Result<phases::IdsPageWrite> ids_page(const std::vector<MessageRef>& listed,
                                        std::optional<std::string> label,
                                        std::optional<std::string> next) {
    return write_step([&](SyncTx& tx) {
      return phases::apply_ids_page(tx, ingest_, kAccount, listed, label, next);
    });
  }
};

TEST_F(StepListedPages, IdsPagesWalkTheFourListings) {
  // A next token keeps the role and becomes the stored token. Without one the role goes up by one,
  // and from 3 to 4 the phase also turns to metadata.
  struct Case {
    std::uint32_t role;
    std::optional<std::string> next;
    std::uint32_t role_after;
    SyncPhase phase_after;
  };
  const std::vector<Case> cases = {
      {0, "p2", 0, SyncPhase::kIds},
      {0, std::nullopt, 1, SyncPhase::kIds},
      {2, std::nullopt, 3, SyncPhase::kIds},
      {3, "p9", 3, SyncPhase::kIds},
      {3, std::nullopt, 4, SyncPhase::kMetadata},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.role);
    CursorRow row = seed_cursor(SyncPhase::kIds);
    row.ids_role = c.role;
    // A token that has to disappear in each case: it gives way to the next one, or to none when
    // the listing ends.
    row.ids_page_token = "current";
    put_cursor(row);
    // An empty page without a next token still completes its listing.
    EXPECT_THAT(ids_page({}, std::nullopt, c.next),
                IsOkAndHolds(phases::IdsPageWrite{
                    .to_metadata = c.phase_after == SyncPhase::kMetadata, .created = 0}));
    EXPECT_EQ(cursor()->ids_role, c.role_after);
    EXPECT_EQ(cursor()->phase, c.phase_after);
    EXPECT_EQ(cursor()->ids_page_token, c.next);
  }
}

TEST_F(StepListedPages, ListedMessagesBecomeStubsWithTheListingsLabel) {
  seed_cursor(SyncPhase::kIds);
  seed_message("observed", BodyState::kMetadata, {"STARRED"});
  // A history id on the labels marks them as observed, so the listing's INBOX must not be added to
  // this message.
  change_message("observed", [](MessageRow& row) { row.labels_history_id = 4; });
  // Only the two messages not stored before count as listed.
  ASSERT_THAT(
      ids_page({{"new", "t1"}, {"observed", "t0"}, {"no-thread", std::nullopt}}, "INBOX", "p2"),
      IsOkAndHolds(phases::IdsPageWrite{.to_metadata = false, .created = 2}));
  EXPECT_EQ(message("new")->body_state, BodyState::kStub);
  EXPECT_THAT(labels_of("new"), ElementsAre("INBOX"));
  EXPECT_THAT(labels_of("observed"), ElementsAre("STARRED"));  // observed labels win
  EXPECT_THAT(labels_of("no-thread"), ElementsAre("INBOX"));
  // A message without a thread gets a conversation of its own and does not join that of "t1".
  EXPECT_NE(message("new")->conversation_id, message("no-thread")->conversation_id);
}

TEST_F(StepListedPages, NoCursorRollsThePageBack) {
  // The missing cursor is an error and not an empty answer, which is what makes the transaction
  // drop the stub for "new".
  EXPECT_THAT(ids_page({{"new", "t1"}}, "INBOX", std::nullopt), ErrorIs(SyncError::not_found()));
  EXPECT_FALSE(message("new"));
}

TEST_F(StepListedPages, SpamPagesEndTheListing) {
  seed_cursor(SyncPhase::kSteady);
  // Answers true once the listing is done. The cursor is in the steady phase here, so the Spam
  // listing does not depend on the ids phase.
  const auto spam_page = [&](const std::vector<MessageRef>& listed,
                             std::optional<std::string> next) {
    return write_step([&](SyncTx& tx) {
      return phases::apply_spam_page(tx, ingest_, kAccount, listed, "SPAM", next);
    });
  };
  ASSERT_THAT(spam_page({{"s1", "t"}}, "p2"), IsOkAndHolds(false));
  EXPECT_EQ(cursor()->spam_listing, (SpamListingState{.done = false, .token = "p2"}));
  EXPECT_THAT(labels_of("s1"), ElementsAre("SPAM"));
  // An empty page without a next token still ends the listing, and the old token "p2" is cleared.
  ASSERT_THAT(spam_page({}, std::nullopt), IsOkAndHolds(true));
  EXPECT_EQ(cursor()->spam_listing, (SpamListingState{.done = true, .token = std::nullopt}));
}

TEST_F(StepListedPages, StarredStubsGiveEachNewThreadOnce) {
  // Reads at most 10 threads, more than this test records, so the lists below are complete.
  const auto recorded_threads = [&] {
    return read_value(
        [](SyncTx& tx) { return tx.pending_fetches(kAccount, PendingFetch::kStarredThread, 10); });
  };
  seed_message("stored", BodyState::kMetadata, {}, 0, "t-stored");
  // Four stubs are new: a, b, c and d. "t1" is given once although two messages name it,
  // "t-stored" is left out because its message was already there, and "c" has no thread to
  // complete.
  const std::vector<MessageRef> listed = {
      {"a", "t1"}, {"stored", "t-stored"}, {"b", "t1"}, {"c", std::nullopt}, {"d", "t2"}};
  EXPECT_THAT(
      write_step([&](SyncTx& tx) { return phases::stub_starred(tx, ingest_, kAccount, listed); }),
      IsOkAndHolds(phases::StarredStubs{4, {"t1", "t2"}}));
  EXPECT_EQ(message("a")->conversation_id, message("b")->conversation_id);
  // The threads to complete are recorded in the write that made their stubs.
  EXPECT_EQ(recorded_threads(), (std::vector<std::string>{"t1", "t2"}));

  // "a" is already stored, so only "e" and "f" count, and they join its conversation. Completing
  // "t1" also takes it off the recorded threads, which leaves "t2".
  const std::vector<std::string> thread = {"a", "e", "f"};
  EXPECT_THAT(write_step([&](SyncTx& tx) {
                return phases::stub_thread_messages(tx, ingest_, kAccount, "t1", thread);
              }),
              IsOkAndHolds(2u));
  EXPECT_EQ(message("e")->conversation_id, message("a")->conversation_id);
  EXPECT_EQ(recorded_threads(), (std::vector<std::string>{"t2"}));
}

// ---- reconcile chunks --------------------------------------------------------------------

class StepReconcileChunks : public StepTxTest {
 protected:
  // Entries named in no_stub are not stored as new messages. The 50 is the history id at which the
  // listed labels are observed.
  Result<phases::ListingCounts> chunk(const std::vector<phases::ListedEntry>& listed,
                                      bool labels_known, std::set<std::string> no_stub = {}) {
    return write_step([&](SyncTx& tx) {
      return phases::apply_listing_chunk(tx, ingest_, kAccount, listed, labels_known, no_stub, 50);
    });
  }
};

TEST_F(StepReconcileChunks, ListedLabelsAreObservedOrMarkedStale) {
  seed_message("grows", BodyState::kMetadata, {"INBOX"});
  seed_message("shrinks", BodyState::kMetadata, {"INBOX", "STARRED"});
  seed_message("bare", BodyState::kStub);
  seed_message("gone", BodyState::kMetadata, {"INBOX"});
  change_message("gone", [](MessageRow& row) { row.deleted_at = 1; });
  // "grows" only gains a label, so the listed set is stored. "shrinks" would lose STARRED, so it
  // keeps its labels and is marked stale. The stub "bare" takes the listed label, and the deleted
  // "gone" does not gain TRASH.
  const std::vector<phases::ListedEntry> listed = {
      {"grows", "thread", {"INBOX", "STARRED"}},
      {"shrinks", "thread", {"INBOX"}},
      {"bare", "thread", {"UNREAD"}},
      {"gone", "thread", {"INBOX", "TRASH"}},
      {"new", "t-new", {"INBOX"}},
      {"trashed", "t-x", {"TRASH"}},
  };
  EXPECT_THAT(chunk(listed, true, {"trashed"}), IsOkAndHolds(phases::ListingCounts{1, 2, 1}));
  EXPECT_THAT(labels_of("grows"), ElementsAre("INBOX", "STARRED"));
  // The fence comes from the listing's history id, so a later observation older than 50 can no
  // longer replace these labels.
  EXPECT_EQ(message("grows")->labels_history_id, 50u);
  EXPECT_THAT(labels_of("shrinks"), ElementsAre("INBOX", "STARRED"));
  EXPECT_TRUE(message("shrinks")->labels_stale);
  EXPECT_THAT(labels_of("bare"), ElementsAre("UNREAD"));
  EXPECT_THAT(labels_of("gone"), ElementsAre("INBOX"));
  EXPECT_THAT(labels_of("new"), ElementsAre("INBOX"));
  // "trashed" is not stored and stands in no_stub, so listing it must not create it.
  EXPECT_FALSE(message("trashed"));

  // Marked once: a second run counts no new stale mark.
  EXPECT_THAT(chunk(listed, true, {"trashed"}), IsOkAndHolds(phases::ListingCounts{0, 2, 1}));
}

TEST_F(StepReconcileChunks, WithoutLabelsOnlyStubsAreMade) {
  seed_message("shrinks", BodyState::kMetadata, {"INBOX", "STARRED"});
  const std::vector<phases::ListedEntry> listed = {{"shrinks", "thread", {"INBOX"}},
                                                   {"new", std::nullopt, {"INBOX"}}};
  // With labels_known false the labels in the entries are ignored: "shrinks" is neither changed
  // nor marked, although its listed set is smaller, and "new" starts with no labels.
  EXPECT_THAT(chunk(listed, false), IsOkAndHolds(phases::ListingCounts{0, 1, 0}));
  EXPECT_FALSE(message("shrinks")->labels_stale);
  EXPECT_THAT(labels_of("shrinks"), ElementsAre("INBOX", "STARRED"));
  ASSERT_TRUE(message("new"));
  EXPECT_THAT(labels_of("new"), IsEmpty());
}

class StepMessageMarks : public StepTxTest {
 protected:
  // Gives the message one attachment, part "1", with no bytes yet.
  void put_pdf_part(MessageId m) {
    // The part id has to match the "1" that the tests pass to store_attachment_blob.
    AttachmentRow part;
    part.part_id = "1";
    part.filename_safe = "a.pdf";
    const std::vector<AttachmentRow> parts{part};
    ASSERT_THAT(write([&](SyncTx& tx) { return tx.put_attachments(m, parts); }), IsOk());
  }
};

TEST_F(StepMessageMarks, StaleMarksSkipDeletedAndMarkedMessages) {
  const MessageId live = seed_message("live", BodyState::kMetadata);
  const MessageId marked = seed_message("marked", BodyState::kMetadata);
  change_message("marked", [](MessageRow& row) { row.labels_stale = true; });
  const MessageId gone = seed_message("gone", BodyState::kMetadata);
  change_message("gone", [](MessageRow& row) { row.deleted_at = 1; });
  // Only "live" counts: "marked" is stale already, "gone" is deleted, and 9999 was never stored,
  // which is not an error.
  const std::vector<MessageId> ids = {live, marked, gone, MessageId(9999)};
  EXPECT_THAT(write_step([&](SyncTx& tx) { return phases::mark_labels_stale(tx, ids); }),
              IsOkAndHolds(1u));
  EXPECT_TRUE(message("live")->labels_stale);
  EXPECT_FALSE(message("gone")->labels_stale);

  // Marking takes local ids, while clearing takes the provider's ids. The unknown one is passed
  // over.
  const std::vector<std::string> reread = {"live", "marked", "unknown"};
  EXPECT_THAT(
      write_step([&](SyncTx& tx) { return phases::clear_stale_labels(tx, kAccount, reread); }),
      IsOkAndHolds(true));
  EXPECT_FALSE(message("live")->labels_stale);
  EXPECT_FALSE(message("marked")->labels_stale);
}

TEST_F(StepMessageMarks, LocalDeletionsCount) {
  const MessageId a = seed_message("a", BodyState::kStub);
  seed_message("b", BodyState::kStub);
  const std::vector<MessageId> ids = {a, MessageId(9999)};
  EXPECT_THAT(write_step([&](SyncTx& tx) { return phases::delete_local_messages(tx, ids); }),
              IsOkAndHolds(1u));
  // The row itself is gone, unlike that of a message with deleted_at set, which message() still
  // finds.
  EXPECT_FALSE(message("a"));
  EXPECT_TRUE(message("b"));
  // Deleting the same ids again succeeds and counts nothing.
  EXPECT_THAT(write_step([&](SyncTx& tx) { return phases::delete_local_messages(tx, ids); }),
              IsOkAndHolds(0u));
}

TEST_F(StepMessageMarks, FailedBodies) {
  struct Case {
    BodyState before, after;
  };
  // Stubs and messages with headers only become failed, and failed ones stay so. A raw message
  // already has its body, which a late failure must not take away.
  const std::vector<Case> cases = {{BodyState::kStub, BodyState::kFailed},
                                   {BodyState::kMetadata, BodyState::kFailed},
                                   {BodyState::kFailed, BodyState::kFailed},
                                   {BodyState::kRaw, BodyState::kRaw}};
  // The unknown id stands first, so the test also shows that the step carries on past it to the
  // stored messages.
  std::vector<MessageId> ids{MessageId(9999)};
  for (std::size_t i = 0; i < cases.size(); ++i) {
    ids.push_back(seed_message("m" + std::to_string(i), cases[i].before));
  }
  ASSERT_THAT(write_step([&](SyncTx& tx) { return phases::mark_bodies_failed(tx, ids); }),
              IsOkAndHolds(true));
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(message("m" + std::to_string(i))->body_state, cases[i].after) << i;
  }
}

TEST_F(StepMessageMarks, AttachmentBytesAreStoredOnlyForTheSameGeneration) {
  CursorRow row = seed_cursor(SyncPhase::kSteady);
  row.history_id = "5";
  // Bytes are kept only if the generation given with them still equals this one when they are
  // stored.
  row.reconcile_generation = 2;
  put_cursor(row);
  const MessageId m = seed_message("m", BodyState::kRaw);
  ASSERT_NO_FATAL_FAILURE(put_pdf_part(m));
  const auto bytes = bytes_of("%PDF-1.7");
  const auto store_blob = [&](MessageId message, std::int64_t generation) {
    return write_step([&](SyncTx& tx) {
      return phases::store_attachment_blob(tx, kAccount, message, "1", bytes, generation);
    });
  };
  // The message has a single attachment, so the query gives one value: 1 with a blob and 0
  // without.
  const auto has_blob = [&] {
    return count("SELECT blob_id IS NOT NULL FROM attachment WHERE message_id = " +
                 std::to_string(m.value())) == 1;
  };

  // An unknown message is an error. An outdated generation and a deleted message, tried below, are
  // quiet refusals that answer false.
  EXPECT_THAT(store_blob(MessageId(9999), 2), ErrorIs(SyncError::not_found()));
  // A reconcile started during the download.
  ASSERT_THAT(write_step([](SyncTx& tx) { return phases::enter_reconcile(tx, kAccount); }), IsOk());
  EXPECT_THAT(store_blob(m, 2), IsOkAndHolds(false));
  EXPECT_FALSE(has_blob());
  EXPECT_THAT(store_blob(m, 3), IsOkAndHolds(true));
  EXPECT_TRUE(has_blob());

  // The generation still matches here, so the refusal comes from the deletion alone.
  change_message("m", [](MessageRow& r) { r.deleted_at = 1; });
  EXPECT_THAT(store_blob(m, 3), IsOkAndHolds(false));
}

// An account without a cursor has had no reconcile: its generation is 0.
TEST_F(StepMessageMarks, WithoutACursorTheGenerationIsZero) {
  const MessageId m = seed_message("m", BodyState::kRaw);
  ASSERT_NO_FATAL_FAILURE(put_pdf_part(m));
  const auto bytes = bytes_of("%PDF-1.7");
  // The refused generation goes first, so that it meets a part which still has no bytes.
  for (const auto& [generation, kept] : {std::pair<std::int64_t, bool>{1, false}, {0, true}}) {
    EXPECT_THAT(write_step([&](SyncTx& tx) {
                  return phases::store_attachment_blob(tx, kAccount, m, "1", bytes, generation);
                }),
                IsOkAndHolds(kept))
        << generation;
  }
  EXPECT_EQ(count("SELECT count(*) FROM attachment WHERE blob_id IS NOT NULL AND message_id = " +
                  std::to_string(m.value())),
            1);
}

// ---- identities ------------------------------------------------------------------------

kernel::provider::RemoteIdentity remote_identity(std::string address, bool is_default,
                                                 std::optional<std::string> name = {}) {
  kernel::provider::RemoteIdentity identity;
  identity.address = std::move(address);
  identity.display_name = std::move(name);
  identity.is_default = is_default;
  // Every identity built here is verified, so these tests do not show how an unverified one is
  // treated.
  identity.verified = true;
  return identity;
}

class StepIdentityRefresh : public StepTxTest {
 protected:
  // Stores the address as written, without normalising it, so that a test can plant an old
  // spelling.
  IdentityId seed_identity(const std::string& address) {
    IdentityRow row;
    row.account_id = kAccount;
    row.address = address;
    IdentityId id;
    EXPECT_THAT(write([&](SyncTx& tx) -> Result<void> {
                  ORVEL_TRY(id, tx.put_identity(row));
                  return {};
                }),
                IsOk());
    return id;
  }
  // Sets the default directly in the account row, past the step under test; an empty id clears it.
  // The row id 1 is that of kAccount.
  void set_default(std::optional<IdentityId> id) {
    exec("UPDATE account SET default_identity_id = " +
         (id ? std::to_string(id->value()) : std::string("NULL")) + " WHERE id = 1");
  }
  std::vector<IdentityRow> identities() {
    return read_value([](SyncTx& tx) { return tx.identities(kAccount); });
  }
  std::optional<IdentityId> default_identity() {
    const auto row = read_value([](SyncTx& tx) { return tx.account(kAccount); });
    return row ? row->default_identity_id : std::nullopt;
  }
  Result<bool> refresh(const std::vector<kernel::provider::RemoteIdentity>& remote) {
    return write_step(
        [&](SyncTx& tx) { return phases::refresh_identities(tx, kAccount, remote, kSentNow); });
  }
};

TEST_F(StepIdentityRefresh, AddressesMatchAfterNormalising) {
  const IdentityId stored = seed_identity("me@example.com");
  seed_cursor(SyncPhase::kSteady);
  ASSERT_THAT(refresh({remote_identity("  <Me@Example.COM> ", true, "Me")}), IsOkAndHolds(true));
  const auto rows = identities();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].id, stored);
  EXPECT_EQ(rows[0].address, "me@example.com");
  EXPECT_EQ(rows[0].name, "Me");
  EXPECT_EQ(rows[0].fetched_at, kSentNow);
  // The account had no default before, so it takes the one the provider marks.
  EXPECT_EQ(default_identity(), stored);
  EXPECT_EQ(cursor()->identities_synced_at, kSentNow);
}

// White space beyond ASCII around the brackets, repeated brackets and letters beyond ASCII
// still find the stored identity.
TEST_F(StepIdentityRefresh, NormalisingTrimsUnicodeSpaceAndLowersEveryLetter) {
  struct Case {
    const char* stored;
    const char* remote;
  };
  // The first address needs a lower-case form for a letter beyond ASCII. The second has a line
  // separator and a tab to trim before its two pairs of brackets can go.
  const Case cases[] = {
      {"örjan@example.se", "\u00a0<ÖRJAN@Example.SE>\u3000"},
      {"ann@example.com", "\u2028<<ann@example.com>>\t"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.remote);
    // Each case starts without identities. The default is cleared first, so the account never
    // names a deleted row.
    exec("UPDATE account SET default_identity_id = NULL; DELETE FROM identity");
    const IdentityId stored = seed_identity(c.stored);
    ASSERT_THAT(refresh({remote_identity(c.remote, true)}), IsOkAndHolds(true));
    const auto rows = identities();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].id, stored);
    EXPECT_EQ(rows[0].address, c.stored);
  }
}

// A row kept before addresses were normalised, beside the row that already holds the
// normalised address, is a second copy the provider does not list: it goes, and the row with
// the address as listed is the one refreshed.
TEST_F(StepIdentityRefresh, AnOldSpellingBesideTheListedAddressIsRemoved) {
  const IdentityId listed = seed_identity("ann@example.com");
  // Both spellings normalise to the same address, so two stored rows compete for one listed
  // identity. The id check below tells which of them was kept.
  seed_identity("<ANN@example.com>");
  ASSERT_THAT(refresh({remote_identity("ann@example.com", true)}), IsOkAndHolds(true));
  const auto rows = identities();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].id, listed);
  EXPECT_EQ(rows[0].address, "ann@example.com");
  EXPECT_EQ(default_identity(), listed);
}

TEST_F(StepIdentityRefresh, AVanishedDefaultIsReplacedByTheProvidersDefault) {
  struct Case {
    std::string name;
    bool provider_has_default;
  };
  for (const Case& c : {Case{"provider default", true}, Case{"no default", false}}) {
    SCOPED_TRACE(c.name);
    exec("UPDATE account SET default_identity_id = NULL; DELETE FROM identity");
    // The provider does not list this address, so the refresh removes it together with its role as
    // default.
    const IdentityId old = seed_identity("old@example.com");
    set_default(old);
    ASSERT_THAT(refresh({remote_identity("a@example.com", false),
                         remote_identity("b@example.com", c.provider_has_default)}),
                IsOkAndHolds(true));
    const auto rows = identities();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].address, "a@example.com");
    EXPECT_EQ(rows[1].address, "b@example.com");
    // When the provider marks no default the account is left without one; the first listed address
    // is not taken instead.
    EXPECT_EQ(default_identity(),
              c.provider_has_default ? std::optional<IdentityId>(rows[1].id) : std::nullopt);
  }
}

TEST_F(StepIdentityRefresh, AKeptDefaultStaysAndNoCursorIsWritten) {
  const IdentityId chosen = seed_identity("chosen@example.com");
  seed_identity("other@example.com");
  set_default(chosen);
  // The provider marks "other" as its default, but the account's own choice wins for as long as it
  // is still listed.
  ASSERT_THAT(refresh({remote_identity("other@example.com", true),
                       remote_identity("chosen@example.com", false)}),
              IsOkAndHolds(true));
  EXPECT_EQ(default_identity(), chosen);
  // No cursor was seeded. The refresh still succeeds, and it must not create one just to note the
  // time.
  EXPECT_FALSE(cursor());
}

// ---- Sent pages --------------------------------------------------------------------------

kernel::provider::RemoteMessage sent_message(std::string id, Ts internal,
                                             kernel::provider::HeaderMap headers) {
  kernel::provider::RemoteMessage message;
  message.id = std::move(id);
  message.internal_date = internal;
  message.headers = std::move(headers);
  return message;
}

class StepSentPages : public StepTxTest {
 protected:
  // Each test starts in the middle of a scan, with 10 messages scanned, the frontier at 50,000 and
  // a page token that the next page replaces.
  StepSentPages() {
    CursorRow row = seed_cursor(SyncPhase::kSteady);
    row.sent_scan.scanned = 10;
    row.sent_scan.frontier = 50'000;
    row.sent_page_token = "p1";
    put_cursor(row);
  }
  Result<std::uint64_t> page(const std::vector<kernel::provider::RemoteMessage>& fetched,
                             const std::vector<MessageRef>& listed, std::uint64_t items,
                             std::optional<std::string> next) {
    // The page is prepared before the transaction opens, so that work does not hold the write
    // transaction.
    const phases::SentPage prepared = phases::prepare_sent_page(fetched);
    return write_step([&](SyncTx& tx) {
      return phases::apply_sent_page(tx, kAccount, prepared, listed, items, next);
    });
  }
  // Uses a write transaction because participant also answers for an address not seen before. Such
  // an address then gives an empty count and not an error.
  std::optional<SentCount> sent_to(const std::string& address) {
    std::optional<SentCount> out;
    EXPECT_THAT(write([&](SyncTx& tx) -> Result<void> {
                  ORVEL_TRY(const auto participant, tx.participant(address, std::nullopt));
                  ORVEL_TRY(out, tx.sent_recipient(kAccount, participant));
                  return {};
                }),
                IsOk());
    return out;
  }
};

TEST_F(StepSentPages, RecipientsAreCountedAtTheMessageDate) {
  // Recipients in To, Cc and Bcc count; the sender and the Reply-To address do not. The Date
  // header of "s1" is 1,700,000,000 seconds after the epoch.
  const std::vector<kernel::provider::RemoteMessage> fetched = {
      sent_message("s1", 40'000,
                   {{"date", {"Tue, 14 Nov 2023 22:13:20 +0000"}},
                    {"from", {"Me <me@example.com>"}},
                    {"to", {"Ann <ann@example.com>, bob@example.com"}},
                    {"cc", {"carl@example.com"}},
                    {"bcc", {"dora@example.com"}},
                    {"reply-to", {"eve@example.com"}}}),
      sent_message("s2", 45'000, {{"to", {"ann@example.com"}}}),
  };
  // The answer is the running total: 10 already scanned plus the 2 items of this page.
  ASSERT_THAT(page(fetched, {{"s1", "t"}, {"s2", "t"}}, 2, "p2"), IsOkAndHolds(12u));
  const auto ann = sent_to("ann@example.com");
  ASSERT_TRUE(ann);
  // The messages arrive with the newer date first, so the first and last times have to be the
  // smallest and largest, not the order of arrival.
  EXPECT_EQ(ann->count, 2);
  EXPECT_EQ(ann->first_at, 45'000);            // no Date header: the internal time
  EXPECT_EQ(ann->last_at, 1'700'000'000'000);  // the Date header
  for (const char* address : {"bob@example.com", "carl@example.com", "dora@example.com"}) {
    ASSERT_TRUE(sent_to(address)) << address;
    EXPECT_EQ(sent_to(address)->count, 1) << address;
  }
  EXPECT_FALSE(sent_to("me@example.com"));
  EXPECT_FALSE(sent_to("eve@example.com"));
  // The frontier follows the internal times, not the Date header: the smallest of 50,000, 40,000
  // and 45,000.
  EXPECT_EQ(cursor()->sent_scan.frontier, 40'000);
  EXPECT_EQ(cursor()->sent_page_token, "p2");
  EXPECT_FALSE(cursor()->sent_scan_complete);
}

TEST_F(StepSentPages, TheFrontierOnlyMovesBackToKnownTimes) {
  seed_message("stored-old", BodyState::kMetadata, {}, 30'000);
  // A stub with internal time 0 has no known time. Taking the 0 at face value would pull the
  // frontier to the start of time.
  seed_message("stub", BodyState::kStub, {}, 0);
  struct Case {
    std::string name;
    std::vector<kernel::provider::RemoteMessage> fetched;
    std::vector<MessageRef> listed;
    Ts frontier;
  };
  // The cases share one cursor, so the order matters: the three that must leave 50,000 alone come
  // before the one that moves it. The last page was not fetched, and its time comes from the
  // stored message.
  const std::vector<Case> cases = {
      {"nothing known", {}, {{"unknown", "t"}, {"stub", "t"}}, 50'000},
      {"newer than the frontier", {sent_message("n", 60'000, {})}, {{"n", "t"}}, 50'000},
      {"unknown time", {sent_message("z", 0, {})}, {{"z", "t"}}, 50'000},
      {"stored older message", {}, {{"stored-old", "t"}}, 30'000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_THAT(page(c.fetched, c.listed, c.listed.size(), "p2"), IsOk());
    EXPECT_EQ(cursor()->sent_scan.frontier, c.frontier);
  }
}

TEST_F(StepSentPages, TheLastPageCompletesTheScan) {
  CursorRow row = *cursor();
  // Adding the 5 items would wrap round to 3, so the total must stop at the largest value. The
  // listed messages are empty here, which shows that the count comes from the item number.
  row.sent_scan.scanned = std::numeric_limits<std::uint64_t>::max() - 1;
  put_cursor(row);
  ASSERT_THAT(page({}, {}, 5, std::nullopt),
              IsOkAndHolds(std::numeric_limits<std::uint64_t>::max()));
  // A page without a next token completes the scan, even when it lists nothing.
  EXPECT_TRUE(cursor()->sent_scan_complete);
  EXPECT_EQ(cursor()->sent_page_token, std::nullopt);
}

TEST_F(StepSentPages, NoCursorCountsNothing) {
  // Takes away the cursor that the constructor stored.
  exec("DELETE FROM sync_cursor");
  EXPECT_THAT(
      page({sent_message("s", 1, {{"to", {"ann@example.com"}}})}, {{"s", "t"}}, 1, std::nullopt),
      ErrorIs(SyncError::not_found()));
  // The recipient would have counted on a stored page; the failed write has to leave no count
  // behind.
  EXPECT_FALSE(sent_to("ann@example.com"));
}

// ---- change notices ----------------------------------------------------------------------

class StepChangeNotices : public StepTxTest {
 protected:
  // The topics a transaction recorded through the engine's probe.
  std::vector<Topic> topics_of(const std::function<Result<void>(SyncTx&)>& step) {
    std::vector<Topic> topics;
    std::vector<AccountId> accounts;
    EXPECT_THAT(write([&](SyncTx& tx) {
                  // The step works through the probe as if it were the transaction. The probe
                  // needs both lists, but only the topics are returned.
                  engine::Probe probe(tx, topics, accounts);
                  return step(probe);
                }),
                IsOk());
    return topics;
  }
};

TEST_F(StepChangeNotices, WritesRecordTheirTopics) {
  seed_cursor(SyncPhase::kSteady);
  const MessageId doomed = seed_message("doomed", BodyState::kStub);
  // These lists live outside the table because two of its steps capture them by reference and run
  // later.
  const std::vector<MessageId> deleting{doomed};
  const std::vector<MessageId> nothing{MessageId(9999)};
  struct Case {
    std::string name;
    std::function<Result<void>(SyncTx&)> step;
    std::vector<Topic> expected;
  };
  // The steps run in this order on one store. An identity refresh with no addresses and a Sent
  // page without recipients still record their topic, while a deletion that finds no message
  // records none.
  const std::vector<Case> cases = {
      {"identities",
       [](SyncTx& tx) { return done(phases::refresh_identities(tx, kAccount, {}, kSentNow)); },
       {Topic::kAccount}},
      {"sent scan stop",
       [](SyncTx& tx) { return done(phases::set_sent_scan_stopped(tx, kAccount, true, 1)); },
       {Topic::kSync}},
      {"sent page",
       [](SyncTx& tx) {
         return done(phases::apply_sent_page(tx, kAccount, {}, {}, 0, std::nullopt));
       },
       {Topic::kContact}},
      {"deletion",
       [&](SyncTx& tx) { return done(phases::delete_local_messages(tx, deleting)); },
       {Topic::kMessage}},
      {"no deletion",
       [&](SyncTx& tx) { return done(phases::delete_local_messages(tx, nothing)); },
       {}},
  };
  for (const Case& c : cases) {
    const auto topics = topics_of(c.step);
    // Compared as sets, so a topic recorded twice or in another order passes, but an extra or
    // absent topic does not.
    const std::set<Topic> distinct(topics.begin(), topics.end());
    EXPECT_EQ(distinct, std::set<Topic>(c.expected.begin(), c.expected.end())) << c.name;
  }
}

}  // namespace
}  // namespace orvel::sync::testing::listing_writes
