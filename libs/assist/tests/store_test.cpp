// The assist tables, the database helpers and the erase of an account's assist rows, on a
// real encrypted database.
#include <openssl/sha.h>

#include <array>
#include <string>
#include <vector>

#include "assist_fixture.h"
#include "orvel/assist/ai_draft.h"
#include "orvel/assist/assist.h"
#include "orvel/assist/cowrite.h"
#include "orvel/assist/erase.h"
#include "orvel/store/settings.h"
#include "orvel/store/write_tx.h"
#include "orvel/testing/log_capture.h"

namespace orvel::assist {
namespace {

using testing::ApiErrorIs;
using testing::AssistTest;
using testing::IsOk;
using testing::Letter;

// Takes the digest straight from OpenSSL, so the expected values below do not depend on the helper
// being tested. The view's own length is hashed, so zero bytes inside it count.
db::Digest plain_sha(std::string_view bytes) {
  db::Digest out{};
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), out.data());
  return out;
}

TEST(AssistDigest, PartsAreJoinedWithOneZeroByte) {
  using namespace std::string_view_literals;
  // The sv suffix keeps all three bytes of the literal; as a plain C string it would end at the
  // zero byte and hash just "a".
  EXPECT_EQ(db::sha256({"a", "b"}), plain_sha("a\0b"sv));
  EXPECT_EQ(db::sha256({"ab"}), plain_sha("ab"));
  EXPECT_EQ(db::sha256(std::span<const std::string_view>{}), plain_sha(""));
  // Two empty parts still have a separator between them, so the hashed input is one zero byte and
  // differs from that of no parts at all.
  EXPECT_EQ(db::sha256({"", ""}), plain_sha("\0"sv));
  // Known vector: SHA-256("abc").
  const auto abc = db::sha256({"abc"});
  EXPECT_EQ(abc[0], 0xba);
  EXPECT_EQ(abc[31], 0xad);
}

// The text is the first 16 digest bytes with two of them changed: byte 6 goes from cf to 8f for
// version 8, and byte 8 from 41 to 81 so that its top two bits are 10.
TEST(AssistDigest, UuidStringIsStableVersion8Text) {
  // SHA-256("abc") = ba7816bf 8f01 cfea 4141 40de5dae2223... with version and variant set.
  EXPECT_EQ(db::uuid_string({"abc"}), "ba7816bf-8f01-8fea-8141-40de5dae2223");
  // The cases cover no parts, an empty part in the middle and bytes that are not valid UTF-8,
  // since parts are hashed as raw bytes.
  for (const auto& parts : std::vector<std::vector<std::string_view>>{
           {}, {"a"}, {"session", "42"}, {"x", "", "y"}, {"\xff\xfe"}}) {
    const auto id = db::uuid_string(parts);
    ASSERT_EQ(id.size(), 36u);
    EXPECT_EQ(id[14], '8') << id;
    // Position 19 opens the fourth group. With the top two bits fixed at 10, its hex digit can be
    // 8, 9, a or b and nothing else.
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
    EXPECT_EQ(id, db::uuid_string(parts));
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef-"), std::string::npos);
  }
  // Without the separator byte both lists would hash the same two bytes and two different keys
  // would share one id.
  EXPECT_NE(db::uuid_string({"a", "b"}), db::uuid_string({"ab"}));
}

class AssistStore : public AssistTest {};

TEST_F(AssistStore, FreshDatabaseHoldsTheAssistTablesAndIndexes) {
  // sqlite_master lists tables and indexes together, so one lookup by name serves both kinds.
  for (const char* name :
       {"translation", "style_profile", "research_note", "assist_draft", "language_feedback",
        "assist_draft_attempt", "assist_auto_draft", "assist_draft_attempt_deferred",
        "assist_auto_draft_conversation", "language_feedback_finding", "style_profile_account"}) {
    EXPECT_EQ(count(std::string("SELECT count(*) FROM sqlite_master WHERE name = '") + name + "'"),
              1)
        << name;
  }
  // The insert names no other columns, so the two checks after it read the schema's defaults.
  exec(
      "INSERT INTO assist_draft(draft_id, account_id, conversation_id, created_at, updated_at) "
      "VALUES ('d', 1, 1, 0, 0)");
  // This reads the column's value rather than a number of rows; the next check proves that the row
  // exists.
  EXPECT_EQ(count("SELECT generation FROM assist_draft"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM assist_draft WHERE commitments_json = '[]' AND "
                  "status = 'queued' AND last_rev = 0 AND used_calendar = 0"),
            1);
}

TEST_F(AssistStore, SettingsFallBackToTheirDefaultsOnOtherKinds) {
  add_account(1);
  struct Case {
    nlohmann::json stored;
    std::int64_t number;
    std::string text;
  };
  // A fraction is cut toward zero, so 2.9 gives 2 and -2.9 gives -2, and a number outside the
  // 64-bit range is clamped to its nearer end. Strings, booleans, null and arrays give the default
  // 77; the string "5" is not parsed as a number.
  const std::vector<Case> cases = {
      {2.9, 2, ""},
      {-2.9, -2, ""},
      {"5", 77, "5"},
      {true, 77, ""},
      {nullptr, 77, ""},
      {1e300, INT64_MAX, ""},
      {-1e300, INT64_MIN, ""},
      {12, 12, ""},
      {nlohmann::json::array(), 77, ""},
      // Integers are taken as they are, not through a double that rounds past 2^53.
      {9007199254740993, 9007199254740993, ""},
      {-9007199254740993, -9007199254740993, ""},
      {INT64_MAX - 1, INT64_MAX - 1, ""},
      {std::uint64_t{18446744073709551615U}, INT64_MAX, ""},
  };
  for (const auto& c : cases) {
    set("assist.testKey", c.stored);
    EXPECT_EQ(reading([](const store::Connection& conn) {
                return db::setting_i64(conn, "assist.testKey", std::nullopt, 77);
              }),
              c.number)
        << c.stored.dump();
    // The text reader takes no default: anything but a stored string comes back as empty text.
    EXPECT_EQ(reading([](const store::Connection& conn) {
                return db::setting_str(conn, "assist.testKey", std::nullopt);
              }),
              c.text)
        << c.stored.dump();
  }
  // The account's own value wins over the global one; without any, the default.
  set("assist.testKey", 3, 1);
  EXPECT_EQ(reading([](const store::Connection& conn) {
              return db::setting_i64(conn, "assist.testKey", 1, 77);
            }),
            3);
  // Neither the account nor the global level holds this key, which leaves the caller's 77.
  EXPECT_EQ(reading([](const store::Connection& conn) {
              return db::setting_i64(conn, "assist.unknownKey", 1, 77);
            }),
            77);
}

class AssistEraseTest : public AssistTest {
 protected:
  // One row in every assist table for the account, its message translated.
  void fill(std::int64_t account) {
    // The thread name carries the account number, and the ids of the stored mail then link the
    // translation, note, draft and attempt rows to it.
    const auto stored = mail({.account = account, .thread = "t" + std::to_string(account)});
    const auto a = std::to_string(account);
    const auto m = std::to_string(stored.message);
    const auto c = std::to_string(stored.conversation);
    exec("INSERT INTO translation(message_id, lang, pairs_json, created_at) VALUES (" + m +
         ", 'de', '[]', 0);"
         "INSERT INTO style_profile(scope, account_id, profile_json, updated_at) VALUES "
         "('account:" +
         a + "', " + a +
         ", '{}', 0);"
         "INSERT INTO research_note(conversation_id, account_id, context_group_id, status, "
         "queries_json, created_at, updated_at) VALUES (" +
         c + ", " + a +
         ", 1, 'done', '[]', 0, 0);"
         "INSERT INTO assist_draft(draft_id, account_id, conversation_id, created_at, updated_at) "
         "VALUES ('draft-" +
         a + "', " + a + ", " + c +
         ", 0, 0);"
         "INSERT INTO assist_draft_attempt(message_id, account_id, conversation_id, outcome, "
         "prompt_version, created_at, updated_at) VALUES (" +
         m + ", " + a + ", " + c +
         ", 'drafted', 1, 0, 0);"
         "INSERT INTO assist_auto_draft(account_id, conversation_id, kind, created_at) VALUES (" +
         a + ", " + c +
         ", 'reply', 0);"
         "INSERT INTO language_feedback(account_id, draft_id, finding_id, original, corrected, "
         "verdict, prompt_version, created_at, updated_at) VALUES (" +
         a + ", 'draft-" + a + "', 'f', 'teh', 'the', 'accepted', 3, 0, 0)");
  }
  // Adds up seven counts, so a filled account gives 7 and an erased one 0. Translations are found
  // through their message's account, so this count needs the message rows to be still there. A new
  // assist table with account rows needs a term here and a row in fill.
  std::int64_t rows_of(std::int64_t account) {
    const auto a = std::to_string(account);
    return count(
        "SELECT (SELECT count(*) FROM translation WHERE message_id IN (SELECT id FROM message "
        "WHERE account_id = " +
        a + ")) + (SELECT count(*) FROM style_profile WHERE account_id = " + a +
        ") + (SELECT count(*) FROM research_note WHERE account_id = " + a +
        ") + (SELECT count(*) FROM assist_draft WHERE account_id = " + a +
        ") + (SELECT count(*) FROM assist_draft_attempt WHERE account_id = " + a +
        ") + (SELECT count(*) FROM assist_auto_draft WHERE account_id = " + a +
        ") + (SELECT count(*) FROM language_feedback WHERE account_id = " + a + ")");
  }
  AssistErase hook_;
};

TEST_F(AssistEraseTest, ErasesOneAccountAndLeavesTheOthers) {
  add_account(1);
  add_account(2);
  fill(1);
  fill(2);
  // Checked before the erase, as a zero afterwards would prove nothing if the rows had never been
  // stored.
  ASSERT_EQ(rows_of(1), 7);
  auto done = writing(
      [&](store::WriteTx& tx) { return hook_.erase_account(tx, contract::ids::AccountId(1)); });
  ASSERT_THAT(done, IsOk());
  EXPECT_EQ(rows_of(1), 0);
  EXPECT_EQ(rows_of(2), 7);
  // An account without assist rows: nothing to do, nothing changes.
  add_account(3);
  EXPECT_THAT(writing([&](store::WriteTx& tx) {
                return hook_.erase_account(tx, contract::ids::AccountId(3));
              }),
              IsOk());
  EXPECT_EQ(rows_of(2), 7);
}

TEST_F(AssistEraseTest, TheFirstFailingStatementStopsTheRest) {
  add_account(1);
  fill(1);
  // Minus one means the count was never read, so the zero expected for translations has to come
  // from a real query.
  std::int64_t notes_left = -1;
  std::int64_t translations_left = -1;
  ::orvel::testing::LogCapture logs;
  auto failed = writing([&](store::WriteTx& tx) -> Result<void> {
    // The second statement's table is gone inside this transaction.
    EXPECT_TRUE(tx.conn().exec("DROP TABLE style_profile").has_value());
    auto erased = hook_.erase_account(tx, contract::ids::AccountId(1));
    // Both counts must be read before the lambda returns: the rollback restores the rows, and from
    // outside a partial erase would look like none.
    notes_left = tx.conn().query_int64("SELECT count(*) FROM research_note").value().value_or(-1);
    translations_left =
        tx.conn().query_int64("SELECT count(*) FROM translation").value().value_or(-1);
    // Handing the error back is what makes the write helper roll back.
    return erased;
  });
  ASSERT_FALSE(failed.has_value());
  EXPECT_THAT(failed.error(), ApiErrorIs(ErrorCode::kInternal, "database error"));
  EXPECT_FALSE(failed.error().retryable);
  // The engine's primary result code (SQLITE_ERROR for a missing table) goes to the log.
  EXPECT_EQ(logs.line("assist sql error"), "warning orvel_assist::db assist sql error code=1");
  EXPECT_EQ(translations_left, 0) << "the first statement ran";
  EXPECT_EQ(notes_left, 1) << "the later ones did not";
  // The caller rolled back: everything is still there.
  EXPECT_EQ(rows_of(1), 7);
}

}  // namespace
}  // namespace orvel::assist

namespace orvel::assist {
namespace {

TEST(AssistComponent, ForgettingAnAccountStopsItsWorkAndLeavesTheOthers) {
  // The jobs, sessions, waiters and proofed memory used here live in the object itself, so the
  // test runs with null dependencies.
  Assist assist(nullptr, nullptr, nullptr);
  kernel::CancelToken job1, job2;
  const auto id1 = kernel::JobId::generate();
  const auto id2 = kernel::JobId::generate();
  // The first argument of the job state is the owning account, by which the job is found when that
  // account is forgotten.
  assist.jobs().insert(id1,
                       std::make_shared<JobState>(1, contract::ids::DraftId::generate(), job1));
  assist.jobs().insert(id2,
                       std::make_shared<JobState>(2, contract::ids::DraftId::generate(), job2));
  const auto draft = contract::ids::DraftId::generate();
  std::vector<contract::Uuid> sessions;
  for (std::int64_t account : {1, 2}) {
    cowrite::Session session;
    session.account.id = account;
    session.id = *assist.sessions().mint(draft, 0);
    sessions.push_back(session.id);
    assist.sessions().insert(std::move(session), 0);
  }
  // The token is copied out now because the session is removed below. The copy shares its state
  // with the original, so it still shows the cancellation.
  const auto turn1 = assist.sessions().get(kernel::Caller::ui("main"), sessions[0], 0)->cancel;
  // Waiters are keyed by run, here 10 and 20, and carry the account as second value so that
  // forgetting an account can find them.
  auto waiting1 = assist.waiters().get(10, 1);
  auto waiting2 = assist.waiters().get(20, 2);
  assist.proofed().record("draft-1", 1, {}, {"grammar"});
  assist.proofed().record("draft-2", 2, {}, {"grammar"});

  assist.forget_account(1);

  EXPECT_TRUE(job1.cancelled());
  EXPECT_TRUE(turn1.cancelled());
  EXPECT_FALSE(job2.cancelled());
  EXPECT_EQ(assist.jobs().get(id1), nullptr);
  EXPECT_NE(assist.jobs().get(id2), nullptr);
  EXPECT_EQ(assist.sessions().size(), 1u);
  // The waiting run must be woken and not just dropped, or it would wait for a decision that can
  // no longer arrive. The reason kGone tells it apart from a real decision.
  EXPECT_TRUE(waiting1->fired.cancelled());
  EXPECT_EQ(waiting1->how(), Waiters::Wake::kGone);
  EXPECT_FALSE(waiting2->fired.cancelled());
  EXPECT_FALSE(assist.proofed().checked("draft-1", {}, "grammar"));
  EXPECT_TRUE(assist.proofed().checked("draft-2", {}, "grammar"));
  // A decision after the erase finds nobody waiting; one for a live run wakes it decided.
  EXPECT_FALSE(assist.waiters().wake(10));
  EXPECT_TRUE(assist.waiters().wake(20));
  EXPECT_EQ(waiting2->how(), Waiters::Wake::kDecided);
}

// A run's entry lives from its first wait until it is done: a second wait shares the signal,
// a wake-up while nobody waits is kept for the next wait only, and done removes the entry.
TEST(AssistComponent, WaitersKeepOneEntryPerRunUntilDone) {
  Waiters waiters;
  auto first = waiters.get(5, 1);
  // Same pointer, not just an equal value: two waits of one run must be woken by one signal.
  EXPECT_EQ(waiters.get(5, 1), first);
  EXPECT_TRUE(waiters.wake(5));
  EXPECT_EQ(waiters.size(), 1u) << "the decision leaves the entry";
  auto pending = waiters.get(5, 1);
  EXPECT_EQ(pending, first);
  EXPECT_TRUE(pending->fired.cancelled()) << "the pending wake-up is seen at once";
  // The earlier get consumed the wake-up, so this one replaces the fired signal with a fresh one.
  // Returning the old one would wake the run again with no new decision.
  auto after = waiters.get(5, 1);
  EXPECT_NE(after, first);
  EXPECT_FALSE(after->fired.cancelled()) << "and only once";
  waiters.done(5);
  EXPECT_EQ(waiters.size(), 0u);
  // After done the run is unknown, so a late decision reports that nobody was there.
  EXPECT_FALSE(waiters.wake(5));
}

TEST(AssistComponent, ProofedMemoryMatchesFingerprintAndCheck) {
  Proofed proofed;
  Proofed::Fingerprint a{};
  Proofed::Fingerprint b{};
  // One differing byte makes another fingerprint, which stands for a draft whose content has
  // changed since it was checked.
  b[0] = 1;
  proofed.record("d", 1, a, {"grammar", "sender_mailbox"});
  EXPECT_TRUE(proofed.checked("d", a, "sender_mailbox"));
  EXPECT_FALSE(proofed.checked("d", b, "sender_mailbox"));
  EXPECT_FALSE(proofed.checked("d", a, "availability"));
  EXPECT_FALSE(proofed.checked("e", a, "grammar"));
  // Together with "d" this records 601 drafts, so the bound below has an effect as long as
  // kMaxDrafts is under 600.
  for (int i = 0; i < 600; ++i) proofed.record("x" + std::to_string(i), 1, a, {"grammar"});
  EXPECT_LE(proofed.size(), Proofed::kMaxDrafts + 1);
}

}  // namespace
}  // namespace orvel::assist
