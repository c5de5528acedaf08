// Erasing one account over the real schema: what other accounts share is marked for
// recomputation and keeps its references, the account's blob references, full-text and
// vector rows go, and the sweep leaves no orphan behind. Then the compaction that follows an
// erase.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "../fixture.h"
#include "../mail_fixture.h"

#include "orvel/base/expected.h"
#include "orvel/store/blob.h"
#include "orvel/store/erase.h"
#include "orvel/store/fts.h"
#include "orvel/store/vacuum.h"
#include "orvel/store/vector_index.h"
#include "orvel/testing/expected.h"
#include "orvel/testing/log_capture.h"
#include "orvel/testing/temp_dir.h"

namespace orvel::store {
namespace erase_tests {

using orvel::testing::ErrorIs;
using orvel::testing::IsOk;
using orvel::testing::IsOkAndHolds;
using Void = std::expected<void, StoreError>;

// Two accounts: 1 (erased, group 1) and 2 (kept, group 2). Conversation 10 of account 1
// shares cluster 10 with conversation 20 of account 2; message 10 and message 22 are
// copies of logical message 1. Participants: 1 only in account 1's mail, 2 in both
// accounts' mail, 3 a recipient with a contact address, 4 a sender with a policy, 5 and 6
// known from account 1's sent counts and received archive only.
constexpr const char* kMailbox = R"sql(
INSERT INTO context_group(id, name) VALUES (1, 'one'), (2, 'two'), (3, 'knowledge'), (4, 'entity only');
INSERT INTO account(id, channel_kind, provider, address, color_hue, ord, status, granted_scopes,
  can_write, context_group_id, created_at) VALUES
  (1, 'email', 'gmail', 'one@example.com', 10, 0, 'ok', '', 1, 1, 0),
  (2, 'email', 'gmail', 'two@example.com', 20, 1, 'ok', '', 1, 2, 0);
INSERT INTO conversation(id, account_id, remote_id) VALUES
  (10, 1, 't10'), (11, 1, 't11'), (20, 2, 't20'), (21, 2, 't21'), (22, 2, 't22');
INSERT INTO participant(id, kind, value_norm) VALUES
  (1, 'email', 'p1@x'), (2, 'email', 'p2@x'), (3, 'email', 'p3@x'), (4, 'email', 'p4@x'),
  (5, 'email', 'p5@x'), (6, 'email', 'p6@x');
INSERT INTO logical_message(id, rfc_id_norm, date_minute) VALUES (1, 'shared', 0), (2, 'own', 0);
INSERT INTO message(id, account_id, conversation_id, remote_id, logical_id, from_participant,
  sent_at, internal_at, is_outgoing, body_state) VALUES
  (10, 1, 10, 'm10', 1, 1, 0, 0, 0, 'raw'),
  (11, 1, 11, 'm11', 2, 4, 0, 0, 0, 'raw'),
  (20, 2, 20, 'm20', NULL, 2, 0, 0, 0, 'raw'),
  (22, 2, 22, 'm22', 1, 2, 0, 0, 0, 'raw');
INSERT INTO message_recipient(message_id, role, ord, participant_id) VALUES
  (10, 'to', 0, 3), (11, 'to', 0, 2);
INSERT INTO sent_recipient(account_id, participant_id, count) VALUES (1, 5, 1);
INSERT INTO received_archive(account_id, remote_id, participant_id, sent_at, internal_at)
  VALUES (1, 'old', 6, 0, 0);
INSERT INTO sent_archive(account_id, remote_id, participant_id, role, from_participant, sent_at,
  internal_at, archived_at) VALUES (1, 'old-sent', 3, 'to', 4, 0, 0, 0);
INSERT INTO contact(id, source, device_id, updated_at) VALUES (1, 'manual', 'd', 0);
INSERT INTO contact_address(contact_id, participant_id, confirmed) VALUES (1, 3, 1);
INSERT INTO sender_policy(participant_id, device_id, updated_at) VALUES (4, 'd', 0);
INSERT INTO conv_index(conversation_id, account_id, cluster_id, last_message_at, in_inbox,
  unread, starred, placement, urgent, vip, pinned, tracked, has_attachments, has_otp,
  has_invite, has_draft, has_pending_intent, from_participant, message_count, badges_json, rev)
  VALUES
  (10, 1, 10, 0, 1, 0, 0, 'primary', 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, '[]', 0),
  (20, 2, 10, 0, 1, 0, 0, 'primary', 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 1, '[]', 0),
  (21, 2, 21, 0, 1, 0, 0, 'primary', 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 1, '[]', 0),
  (22, 2, 22, 0, 1, 0, 0, 'primary', 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 1, '[]', 0);
INSERT INTO digest(id, day, view_key) VALUES (1, '2026-01-01', 'bullshit'), (2, '2026-01-02', 'bullshit');
INSERT INTO digest_item(digest_id, message_id, one_liner) VALUES (1, 20, 'kept');
INSERT INTO knowledge_entity(id, context_group_id, kind, name) VALUES
  (1, 3, 'person', 'Kept'), (2, 4, 'company', 'Orphan');
INSERT INTO knowledge_item(id, context_group_id, tier, entity_id, content, origin, updated_at)
  VALUES (1, 3, 'durable', 1, 'fact', 'user', 0);
INSERT INTO embedding_record(id, account_id, context_group_id, message_id, space_id, source_version)
  VALUES (1, 1, 1, 10, 1, 1), (2, 2, 2, 20, 1, 1);
)sql";

struct Blobs {
  std::int64_t shared = 0;  // message 10's raw copy and attachment, message 20's raw copy
  std::int64_t own = 0;     // message 11's raw copy only
  std::int64_t mime = 0;    // account 1's outbox only
};

std::expected<std::int64_t, StoreError> scalar(const Connection& c, const std::string& sql) {
  ORVEL_TRY(auto v, c.query_int64(sql));
  return v.value_or(-1);
}

class EraseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto options = testing::test_options(dir_.path() / "orvel.db");
    options.vector = true;
    auto db = Db::open(std::move(options));
    ASSERT_THAT(db, IsOk());
    db_.emplace(std::move(*db));
    ASSERT_THAT(db_->write([&](WriteTx& tx) { return seed(tx); }), IsOk());
  }

  Void seed(WriteTx& tx) {
    const Connection& c = tx.conn();
    ORVEL_TRY_VOID(c.exec(kMailbox));
    std::vector<std::uint8_t> shared(1000, 1), own(300'000, 2), mime(50, 3);
    ORVEL_TRY(blobs_.shared, blob::put(tx, "eml", shared));
    ORVEL_TRY_VOID(blob::put(tx, "attachment", shared));
    ORVEL_TRY_VOID(blob::put(tx, "eml", shared));
    ORVEL_TRY(blobs_.own, blob::put(tx, "eml", own));
    ORVEL_TRY(blobs_.mime, blob::put(tx, "mime", mime));
    const std::string s = std::to_string(blobs_.shared);
    ORVEL_TRY_VOID(c.exec("UPDATE message SET raw_blob_id = " + s +
                          " WHERE id IN (10, 20);"
                          "UPDATE message SET raw_blob_id = " +
                          std::to_string(blobs_.own) +
                          " WHERE id = 11;"
                          "INSERT INTO attachment(id, message_id, part_id, filename_safe, "
                          "is_inline, danger, blob_id) VALUES (1, 10, '2', 'a.pdf', 0, 'in_app', " +
                          s +
                          ");"
                          "INSERT INTO outbox(id, draft_id, draft_rev, account_id, identity_id, "
                          "rfc_message_id, send_id, mime_blob_id, payload_hash, send_at, state, "
                          "action_id, created_at) VALUES ('o1', 'd1', 1, 1, 0, '<o1@x>', 's1', " +
                          std::to_string(blobs_.mime) + ", x'00', 0, 'holding', 'a1', 0);"));
    for (std::int64_t id : {10, 11, 20})
      ORVEL_TRY_VOID(fts::upsert(tx, id, {.subject = "hello", .body = "world"}));
    if (tx.context().vector_ready) {
      std::vector<float> v(vec::kDimensions, 0.5f);
      ORVEL_TRY_VOID(vec::upsert(c, 1, 1, v));
      ORVEL_TRY_VOID(vec::upsert(c, 2, 2, v));
    }
    return {};
  }

  std::int64_t count(const std::string& sql) {
    return db_->read([&](const Connection& c) { return scalar(c, sql); }).value_or(-2);
  }

  std::int64_t refcount(std::int64_t id) {
    return count("SELECT refcount FROM blob WHERE id = " + std::to_string(id));
  }

  orvel::testing::TempDir dir_;
  std::optional<Db> db_;
  Blobs blobs_;
};

TEST_F(EraseTest, AccountRowsGoAndOrphansAreSwept) {
  ASSERT_EQ(refcount(blobs_.shared), 3);
  const bool vectors = db_->vector_ready();
  ChangeRecord seen;
  auto counts = db_->write(
      [&](WriteTx& tx) -> std::expected<std::pair<EraseCounts, EraseCounts>, StoreError> {
        ORVEL_TRY(auto rows, erase::delete_account_rows(tx, 1, tx.context().vector_ready));
        seen = tx.record();
        // The outbox's own erase step; its row still names the blob it no longer counts.
        ORVEL_TRY_VOID(tx.conn().exec("DELETE FROM outbox WHERE account_id = 1"));
        ORVEL_TRY(auto swept, erase::sweep(tx));
        return std::pair(rows, swept);
      });
  ASSERT_THAT(counts, IsOk());
  EXPECT_EQ(counts->first,
            (EraseCounts{.fts_rows = 2, .vectors = vectors ? 1u : 0u, .accounts = 1}));
  EXPECT_EQ(counts->second, (EraseCounts{.blobs = 2,
                                         .participants = 3,
                                         .logical_messages = 1,
                                         .context_groups = 2,
                                         .digests = 1,
                                         .knowledge_entities = 1}));

  // Recomputed for the other account: the shared cluster and the shared logical copy.
  EXPECT_EQ(seen.touched_conversations, (std::set<std::int64_t>{20, 22}));
  EXPECT_EQ(seen.touched_senders, (std::set<std::int64_t>{1, 3, 4, 5, 6}));
  EXPECT_EQ(seen.accounts, (std::set<std::int64_t>{1}));

  EXPECT_EQ(refcount(blobs_.shared), 1) << "account 2's reference remains";
  EXPECT_EQ(count("SELECT count(*) FROM blob"), 1);
  EXPECT_EQ(
      count("SELECT count(*) FROM blob_chunk WHERE blob_id <> " + std::to_string(blobs_.shared)),
      0);
  EXPECT_EQ(count("SELECT count(*) FROM participant WHERE id IN (2, 3, 4)"), 3);
  EXPECT_EQ(count("SELECT count(*) FROM participant"), 3);
  EXPECT_EQ(count("SELECT count(*) FROM logical_message WHERE id = 1"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM context_group"), 2);  // groups 2 and 3
  EXPECT_EQ(count("SELECT count(*) FROM context_group WHERE id IN (2, 3)"), 2);
  EXPECT_EQ(count("SELECT count(*) FROM digest WHERE id = 1"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM knowledge_entity"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM message"), 2);
  EXPECT_EQ(count("SELECT count(*) FROM message_fts WHERE message_fts MATCH 'hello'"), 1);
  if (vectors) {
    EXPECT_EQ(count("SELECT count(*) FROM embedding_vec"), 1);
  }
}

// Each reference of the kept account keeps a participant on its own; one that nothing names
// goes with the erase's sweep.
TEST_F(EraseTest, EachOtherAccountsReferenceAloneKeepsAParticipant) {
  const struct {
    std::int64_t id;
    const char* reference;  // SQL naming participant `id`, or "" for none
  } cases[] = {
      {7,
       "INSERT INTO message_recipient(message_id, role, ord, participant_id) VALUES (20, 'cc', 0, "
       "7)"},
      {8, "INSERT INTO sent_recipient(account_id, participant_id, count) VALUES (2, 8, 1)"},
      {9,
       "INSERT INTO received_archive(account_id, remote_id, participant_id, sent_at, "
       "internal_at) VALUES (2, 'r9', 9, 0, 0)"},
      {10,
       "INSERT INTO sent_archive(account_id, remote_id, participant_id, role, "
       "from_participant, sent_at, internal_at, archived_at) VALUES (2, 's10', 10, 'to', 2, "
       "0, 0, 0)"},
      {11,
       "INSERT INTO sent_archive(account_id, remote_id, participant_id, role, "
       "from_participant, sent_at, internal_at, archived_at) VALUES (2, 's11', 2, 'to', 11, "
       "0, 0, 0)"},
      {12, "UPDATE conv_index SET from_participant = 12 WHERE conversation_id = 21"},
      {13, ""},
  };
  ASSERT_THAT(db_->write([&](WriteTx& tx) -> Void {
    for (const auto& c : cases) {
      const std::string id = std::to_string(c.id);
      ORVEL_TRY_VOID(tx.conn().exec("INSERT INTO participant(id, kind, value_norm) VALUES (" + id +
                                    ", 'email', 'p" + id + "@x')"));
      if (*c.reference != '\0') ORVEL_TRY_VOID(tx.conn().exec(c.reference));
    }
    return {};
  }),
              IsOk());
  ASSERT_THAT(db_->write([](WriteTx& tx) -> Void {
    ORVEL_TRY_VOID(erase::delete_account_rows(tx, 1, false));
    ORVEL_TRY_VOID(tx.conn().exec("DELETE FROM outbox WHERE account_id = 1"));
    ORVEL_TRY_VOID(erase::sweep(tx));
    return {};
  }),
              IsOk());
  for (const auto& c : cases) {
    EXPECT_EQ(count("SELECT count(*) FROM participant WHERE id = " + std::to_string(c.id)),
              *c.reference != '\0' ? 1 : 0)
        << c.id;
  }
}

TEST_F(EraseTest, WithoutVectorsTheVectorTableIsNotTouched) {
  auto counts = db_->write([](WriteTx& tx) { return erase::delete_account_rows(tx, 1, false); });
  ASSERT_THAT(counts, IsOk());
  EXPECT_EQ(counts->vectors, 0u);
  EXPECT_EQ(counts->accounts, 1u);
  if (db_->vector_ready()) {
    EXPECT_EQ(count("SELECT count(*) FROM embedding_vec"), 2);
  }
}

TEST_F(EraseTest, AnAccountWithoutARowIsNoError) {
  auto counts = db_->write([](WriteTx& tx) { return erase::delete_account_rows(tx, 99, true); });
  EXPECT_THAT(counts, IsOkAndHolds(EraseCounts{}));
  EXPECT_EQ(refcount(blobs_.shared), 3);
  // Only the orphan sweep may find something: the entity without items and its group.
  auto swept = db_->write([](WriteTx& tx) { return erase::sweep(tx.conn()); });
  EXPECT_THAT(
      swept, IsOkAndHolds(EraseCounts{.context_groups = 1, .digests = 1, .knowledge_entities = 1}));
}

// A count already below the account's references stops at 0, so the sweep still finds it.
TEST_F(EraseTest, AReleasedCountStopsAtZero) {
  ASSERT_THAT(db_->write([&](WriteTx& tx) {
    return tx.conn().exec("UPDATE blob SET refcount = 0 WHERE id = " + std::to_string(blobs_.own));
  }),
              IsOk());
  ASSERT_THAT(db_->write([](WriteTx& tx) { return erase::delete_account_rows(tx, 1, false); }),
              IsOk());
  EXPECT_EQ(refcount(blobs_.own), 0);
  EXPECT_EQ(refcount(blobs_.shared), 1);
}

// The areas register their sweeps with their schema: each one names the count it fills,
// and they run in the owners' order, the knowledge entities last so that the context
// groups after them see the entities gone (the test above).
TEST(EraseSweepPartsTest, EachAreasSweepNamesItsCountInTheOwnersOrder) {
  std::vector<std::pair<std::string, std::uint64_t EraseCounts::*>> parts;
  for (const auto& part : erase::sweep_parts()) parts.emplace_back(part.script, part.count);
  EXPECT_THAT(parts,
              ::testing::ElementsAre(
                  ::testing::Pair("50_digests.sql", &EraseCounts::digests),
                  ::testing::Pair("70_knowledge_entities.sql", &EraseCounts::knowledge_entities)));
}

// The areas register what keeps a shared row in use, one condition per referring column:
// sync's recipients and sent counts, then the people area's archives, contacts and
// policies for participants; the knowledge rows for context groups (the tests above show
// each one keeping its row).
TEST(EraseUnusedConditionsTest, EachAreasReferencesKeepTheSharedRows) {
  const struct {
    const char* table;
    std::vector<std::string> referrers;
  } cases[] = {
      {"participant",
       {"message_recipient", "sent_recipient", "received_archive", "sent_archive", "sent_archive",
        "contact_address", "sender_policy"}},
      {"context_group", {"knowledge_entity", "knowledge_item"}},
      {"conversation", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.table);
    auto conditions = erase::unused_conditions(c.table);
    ASSERT_EQ(conditions.size(), c.referrers.size());
    for (std::size_t i = 0; i < conditions.size(); ++i) {
      // The referring table, as a whole name.
      std::string line(conditions[i]);
      std::size_t at = line.find("FROM " + c.referrers[i]);
      ASSERT_NE(at, std::string::npos) << line;
      char after = line[at + 5 + c.referrers[i].size()];
      EXPECT_TRUE(after == ' ' || after == ')') << line;
    }
  }
}

TEST_F(EraseTest, AFailureLaterInTheTransactionUndoesTheWholeErase) {
  auto r = db_->write([](WriteTx& tx) -> Void {
    ORVEL_TRY_VOID(erase::delete_account_rows(tx, 1, tx.context().vector_ready));
    ORVEL_TRY_VOID(erase::sweep(tx));
    return std::unexpected(StoreError::query("hook failed"));
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(refcount(blobs_.shared), 3);
  EXPECT_EQ(count("SELECT count(*) FROM account"), 2);
  EXPECT_EQ(count("SELECT count(*) FROM participant"), 6);
  EXPECT_EQ(count("SELECT count(*) FROM message_fts WHERE message_fts MATCH 'hello'"), 3);
}

// Row counts of every table, so two ways of deleting can be compared whole.
std::expected<std::map<std::string, std::int64_t>, StoreError> table_counts(const Connection& c) {
  std::vector<std::string> tables;
  {
    ORVEL_TRY(auto st, c.prepare("SELECT name FROM sqlite_master WHERE type = 'table' AND sql "
                                 "NOT LIKE 'CREATE VIRTUAL%' ORDER BY name"));
    for (;;) {
      ORVEL_TRY(bool row, st.step());
      if (!row) break;
      tables.push_back(st.column_text(0));
    }
  }
  std::map<std::string, std::int64_t> out;
  for (const auto& table : tables) {
    ORVEL_TRY(auto n, scalar(c, "SELECT count(*) FROM \"" + table + "\""));
    out[table] = n;
  }
  return out;
}

// The set-based deletion of dependents leaves exactly what the cascade from the parent rows
// would, and the parent rows themselves until they are deleted.
TEST_F(EraseTest, DependentsGoAsTheCascadeWouldTakeThem) {
  // A few more dependents two levels down: labels, bodies, thread state and projection.
  ASSERT_THAT(db_->write([](WriteTx& tx) {
    return tx.conn().exec(
        "INSERT INTO label(id, account_id, remote_id, name, role) VALUES (1, 1, 'L1', 'One', "
        "'user'), (2, 2, 'L2', 'Two', 'user');"
        "INSERT INTO message_label(message_id, label_id) VALUES (10, 1), (11, 1), (20, 2);"
        "INSERT INTO message_body(message_id, text_plain, sanitizer_version, extractor_version) "
        "VALUES (10, 'a', 1, 1), (11, 'b', 1, 1), (20, 'c', 1, 1), (22, 'd', 1, 1);"
        "INSERT INTO conversation_state(conversation_id, track_until, device_id, updated_at) "
        "VALUES (10, 1, 'd', 0), (20, 1, 'd', 0);");
  }),
              IsOk());
  struct Case {
    const char* table;
    const char* where;
    SqlValue bound;
    const char* remove;
  };
  const Case cases[] = {
      {"account", "id = ?1", std::int64_t{1}, "DELETE FROM account WHERE id = 1"},
      {"conversation", "account_id = ?1", std::int64_t{2},
       "DELETE FROM conversation WHERE account_id = 2"},
      {"message", "id IN (SELECT value FROM json_each(?1))", std::string("[10, 22]"),
       "DELETE FROM message WHERE id IN (10, 22)"},
  };
  using Counts = std::map<std::string, std::int64_t>;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.table);
    Counts cascaded, parents_kept, explicit_then_parents;
    // Each way in a transaction that is rolled back, so every case starts from the seed.
    bool reached = false;
    auto by_cascade = db_->write([&](WriteTx& tx) -> Void {
      ORVEL_TRY_VOID(tx.conn().exec(c.remove));
      ORVEL_TRY(cascaded, table_counts(tx.conn()));
      reached = true;
      return std::unexpected(StoreError::query("rolled back"));
    });
    ASSERT_TRUE(reached) << by_cascade.error().display();
    reached = false;
    auto by_statements = db_->write([&](WriteTx& tx) -> Void {
      ORVEL_TRY(auto before, table_counts(tx.conn()));
      ORVEL_TRY(auto deleted, erase::delete_dependents(tx.conn(), c.table, c.where, c.bound));
      EXPECT_GT(deleted, 0u);
      ORVEL_TRY(parents_kept, table_counts(tx.conn()));
      EXPECT_EQ(parents_kept[c.table], before[c.table]);
      ORVEL_TRY_VOID(tx.conn().exec(c.remove));
      ORVEL_TRY(explicit_then_parents, table_counts(tx.conn()));
      reached = true;
      return std::unexpected(StoreError::query("rolled back"));
    });
    ASSERT_TRUE(reached) << by_statements.error().display();
    EXPECT_EQ(explicit_then_parents, cascaded);
    // Before the parents go, every other table already holds what the cascade leaves.
    Counts others_kept = parents_kept, others_cascaded = cascaded;
    others_kept.erase(c.table);
    others_cascaded.erase(c.table);
    // The received tallies follow the message rows through triggers, so they change only
    // when the messages themselves go.
    others_kept.erase("received_tally");
    others_cascaded.erase("received_tally");
    EXPECT_EQ(others_kept, others_cascaded);
  }
  EXPECT_EQ(count("SELECT count(*) FROM message"), 4) << "every case was rolled back";
}

// The graph of cascading keys is kept between calls on one connection: a table added since
// is still reached, and one emptied or filled since is judged as it is now.
TEST_F(EraseTest, DependentsFollowTheSchemaAndTheRowsOfTheMoment) {
  auto dependents_of_10 = [&] {
    return db_->write([](WriteTx& tx) {
      return erase::delete_dependents(tx.conn(), "message", "id = ?1", std::int64_t{10});
    });
  };
  ASSERT_THAT(dependents_of_10(), IsOk());
  ASSERT_THAT(db_->write([](WriteTx& tx) {
    return tx.conn().exec(
        "CREATE TABLE note(id INTEGER PRIMARY KEY, message_id INTEGER NOT NULL REFERENCES "
        "message ON DELETE CASCADE);"
        "INSERT INTO note(message_id) VALUES (10), (11)");
  }),
              IsOk());
  EXPECT_THAT(dependents_of_10(), IsOkAndHolds(1u));
  EXPECT_EQ(count("SELECT count(*) FROM note"), 1);
  ASSERT_THAT(db_->write([](WriteTx& tx) {
    return tx.conn().exec("INSERT INTO note(message_id) VALUES (10)");
  }),
              IsOk());
  EXPECT_THAT(dependents_of_10(), IsOkAndHolds(1u));
  EXPECT_EQ(count("SELECT count(*) FROM note WHERE message_id = 10"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM message WHERE id = 10"), 1);
}

// ---- the compaction after an erase ----

class EraseJobTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto options = testing::test_options(dir_.path() / "orvel.db");
    // A checkpoint that a reader holds up fails after the busy wait: a short one keeps
    // that test quick.
    options.busy_timeout = std::chrono::milliseconds(100);
    auto db = Db::open(std::move(options));
    ASSERT_THAT(db, IsOk());
    db_.emplace(std::move(*db));
    ASSERT_THAT(db_->write([](WriteTx& tx) {
      return tx.conn().exec(
          "INSERT INTO context_group(id, name) VALUES (1, 'g');"
          "INSERT INTO account(id, channel_kind, provider, address, color_hue, ord, status, "
          "granted_scopes, can_write, context_group_id, created_at) VALUES "
          "(1, 'email', 'gmail', 'a@x', 0, 0, 'ok', '', 1, 1, 0),"
          "(2, 'email', 'gmail', 'b@x', 0, 1, 'removing', '', 1, 1, 0);");
    }),
                IsOk());
  }

  orvel::testing::TempDir dir_;
  std::optional<Db> db_;
};

TEST_F(EraseJobTest, ABusyCheckpointIsItsOwnOutcomeAndTheNextCompactionCompletes) {
  EXPECT_THAT(db::erase_vacuum(*db_), IsOkAndHolds(db::VacuumOutcome::kComplete));
  orvel::testing::LogCapture logs;
  {
    // A reader on its own connection, inside an older snapshot, keeps the log from
    // being truncated.
    std::promise<void> reading, done;
    std::thread reader([&] {
      (void)db_->read([&](const Connection& c) -> Void {
        ORVEL_TRY_VOID(c.query_int64("SELECT count(*) FROM account"));
        reading.set_value();
        done.get_future().wait();
        return {};
      });
    });
    reading.get_future().wait();
    ASSERT_THAT(db_->write([](WriteTx& tx) {
      tx.mark_changed();
      return tx.conn().exec("UPDATE account SET ord = ord + 1");
    }),
                IsOk());
    EXPECT_THAT(db::erase_vacuum(*db_), IsOkAndHolds(db::VacuumOutcome::kCheckpointBusy));
    done.set_value();
    reader.join();
  }
  EXPECT_EQ(logs.line("erase checkpoint busy"), "debug orvel_runtime::erase erase checkpoint busy");
  EXPECT_THAT(db::erase_vacuum(*db_), IsOkAndHolds(db::VacuumOutcome::kComplete));
  // The compacted file holds the same rows.
  EXPECT_THAT(
      db_->read([](const Connection& c) { return c.query_int64("SELECT sum(ord) FROM account"); }),
      IsOkAndHolds(std::optional<std::int64_t>(3)));
}

// Through the projection: the other account's conversation that shared a cluster with the
// erased account's copy is recomputed in the erase's own transaction and is its own cluster
// again.
TEST(EraseProjectionTest, ASharedClusterGoesBackToTheOtherAccountsConversation) {
  testing::MailDb mail;
  mail.participant(10, "alice@example.org");
  mail.conversation(1);
  mail.conversation(5, 2);
  mail.run("INSERT INTO logical_message(id, rfc_id_norm, date_minute) VALUES (1, 'x', 0)");
  mail.message(
      {.id = 1, .conversation = 5, .from = 10, .sent_at = 100, .labels = {101}, .account = 2});
  mail.message({.id = 2, .conversation = 1, .from = 10, .sent_at = 100});
  mail.touch(1, "UPDATE message SET logical_id = 1");
  ASSERT_EQ(mail.column(5, "cluster_id"), "1");
  mail.run("", [](WriteTx& tx) {
    EXPECT_THAT(erase::delete_account_rows(tx, 1, false), IsOk());
    EXPECT_THAT(erase::sweep(tx), IsOk());
  });
  EXPECT_EQ(mail.column(5, "cluster_id"), "5");
  EXPECT_EQ(mail.column(1, "cluster_id"), std::nullopt);
}

}  // namespace erase_tests
}  // namespace orvel::store
