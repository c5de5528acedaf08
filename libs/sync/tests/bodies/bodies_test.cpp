// Bodies, raw messages, full-text rows, attachments and inline images through the sync
// store, with the blob reference counts each write leaves.
#include <functional>
#include <string>

#include "orvel/store/blob.h"
#include "orvel/testing/stored_json.h"
#include "orvel/testing/sync_fixture.h"
#include "sql/sql.h"

namespace orvel::sync::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Optional;

// Runs the sync transaction's body, raw-copy, full-text, attachment and inline-image calls on a
// stored message, then looks at the tables with SQL of its own. Calls go through write or read
// transactions, and many tests repeat a call in a read to find where it turns from a harmless
// lookup into a refused write. Raw copies, attachments and inline images share the blob table, so
// a test follows a blob's reference count: a new holder adds one, a replaced or dropped holder
// gives one back. Inline images are held by claims, a JSON list on the body row, which is why a
// body has to be stored before its images.
class SyncBodies : public SyncRowsTest {
 protected:
  // The account comes first because the message belongs to it. Each test thus starts with one
  // message that has no body, raw copy or attachment.
  void SetUp() override {
    seed_account(1);
    message_ = add_message(1, "m1");
  }
  // The text goes into the SQL literal as it is, so it must not hold a single quote. A prefix such
  // as stems: limits the match to that column; without one, a word in another column counts too.
  std::int64_t fts_matches(const std::string& query) {
    return count("SELECT count(*) FROM message_fts WHERE message_fts MATCH '" + query + "'");
  }
  // Has no WHERE clause, so it speaks for message_ just while that is the one row; tests with more
  // messages ask by id.
  std::int64_t raw_blob() { return count("SELECT raw_blob_id FROM message"); }
  std::string claims() {
    auto text = db().read([&](const store::Connection& c) {
      return c.query_text("SELECT image_blobs_json FROM message_body");
    });
    return text && *text ? **text : "<none>";
  }
  MessageId message_;
};

TEST_F(SyncBodies, BodyIsReplacedButKeepsItsClaims) {
  BodyRow body;
  body.text_plain = "hello";
  body.quote_confidence = 0.5;
  body.hidden_text_flag = true;
  body.sanitizer_version = 3;
  body.extractor_version = 4;
  // The body goes in before the image: without a body row the image would be skipped and there
  // would be no claim to keep.
  ASSERT_THAT(write([&](SyncTx& tx) -> Result<void> {
                ORVEL_TRY_VOID(tx.put_body(message_, body));
                return tx.put_inline_image(message_, "t1", "image/png", bytes_of("png"));
              }),
              IsOk());
  auto second = body;
  second.text_plain = "again";
  second.html_sanitized = "<p>again</p>";
  std::optional<BodyRow> back;
  // Starts with a value, so finding nullopt afterwards proves that the read for the unknown
  // message set it.
  std::optional<BodyRow> none = BodyRow{};
  ASSERT_THAT(write([&](SyncTx& tx) -> Result<void> {
                ORVEL_TRY_VOID(tx.put_body(message_, second));
                ORVEL_TRY(back, tx.body(message_));
                ORVEL_TRY(none, tx.body(MessageId(999)));
                return {};
              }),
              IsOk());
  EXPECT_THAT(back, Optional(second));
  EXPECT_EQ(none, std::nullopt);
  // Still one row with one claim: the second put_body replaced the texts and left the image list,
  // which BodyRow does not carry, alone.
  EXPECT_EQ(count("SELECT count(*) FROM message_body"), 1);
  EXPECT_EQ(count("SELECT json_array_length(image_blobs_json) FROM message_body"), 1);

  // Both numbers lie outside the unsigned 32-bit range, by one on either side. They have to read
  // as 0; wrapping would turn -1 into 4294967295.
  exec("UPDATE message_body SET sanitizer_version = -1, extractor_version = 4294967296");
  ASSERT_THAT(read([&](SyncTx& tx) -> Result<void> {
                ORVEL_TRY(back, tx.body(message_));
                return {};
              }),
              IsOk());
  EXPECT_EQ(back->sanitizer_version, 0u);
  EXPECT_EQ(back->extractor_version, 0u);
  EXPECT_THAT(read([&](SyncTx& tx) { return tx.put_body(message_, body); }),
              ErrorIs(SyncStoreTextIs(kWriteInReadOnly)));
}

// A body comes back as it was given: an empty text is not an absent one, texts keep every
// byte, a confidence every digit, and versions their whole unsigned 32-bit range.
TEST_F(SyncBodies, BodiesComeBackAsGivenAtTheirEdges) {
  std::vector<BodyRow> cases(3);
  cases[0].text_plain = "";
  // The length is given because the literal holds a nul, at which a plain conversion would stop.
  // It is 18 bytes: 3 for "nul", 1 for the nul, 7 for "inside ", then 3, 2 and 2 for the three
  // UTF-8 characters.
  cases[0].reply_text = std::string("nul\0inside \u2028\u0085\u00a0", 18);
  // The sum is 0.30000000000000004 as a double, so a column or text form that rounds to fewer
  // digits would give back a different value.
  cases[0].quote_confidence = 0.1 + 0.2;
  cases[0].sanitizer_version = 4294967295u;
  cases[0].extractor_version = 0;
  // The smallest positive double; the third case's 1e308 lies near the other end. Neither may be
  // rounded away or clamped.
  cases[1].quote_confidence = 5e-324;
  cases[1].html_sanitized = "";
  cases[1].links_json = "[]";
  cases[1].sanitizer_version = 1;
  cases[1].extractor_version = 4294967294u;
  cases[2].quote_confidence = 1e308;
  cases[2].hidden_text_flag = true;
  for (const auto& body : cases) {
    std::optional<BodyRow> back;
    // The cases share one message, so each put must also clear what the one before had set: after
    // the first case's empty text_plain, the second has to read back with none.
    ASSERT_THAT(write([&](SyncTx& tx) { return tx.put_body(message_, body); }), IsOk());
    ASSERT_THAT(read([&](SyncTx& tx) -> Result<void> {
                  ORVEL_TRY(back, tx.body(message_));
                  return {};
                }),
                IsOk());
    EXPECT_THAT(back, Optional(body));
  }
}

// A statement of a body or raw-copy write that fails is the statement failure ("sqlite"), an
// index write that fails the store's ("store error"); the write leaves nothing behind.
TEST_F(SyncBodies, FailedStatementsFailTheirCall) {
  struct Case {
    const char* name;
    // SQL that makes the call fail, and below it the SQL that takes the obstacle away again for
    // the next case.
    std::string refuse;
    std::string undo;
    std::function<Result<void>(SyncTx&)> call;
    std::string_view error;
  };
  // The trigger has the same name each time, so one DROP TRIGGER text undoes either of them.
  // RAISE(ABORT) makes the statement that fired it fail.
  const auto trigger = [](const std::string& on) {
    return "CREATE TRIGGER refuse " + on + " BEGIN SELECT RAISE(ABORT, 'no'); END";
  };
  BodyRow body;
  body.text_plain = "refused";
  const std::vector<Case> cases = {
      {"body insert", trigger("BEFORE INSERT ON message_body"), "DROP TRIGGER refuse",
       [&](SyncTx& tx) { return tx.put_body(message_, body); }, kSqlite},
      {"raw pointer", trigger("BEFORE UPDATE OF raw_blob_id ON message"), "DROP TRIGGER refuse",
       [&](SyncTx& tx) { return tx.put_raw(message_, bytes_of("refused raw")); }, kSqlite},
      {"index", "ALTER TABLE message_fts RENAME TO fts_away",
       "ALTER TABLE fts_away RENAME TO message_fts",
       [&](SyncTx& tx) {
         return tx.fts_put(message_, FtsRow{"s", "p", "b", "", ""});
       },
       kStoreError},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    exec(c.refuse);
    EXPECT_THAT(write(c.call), ErrorIs(SyncStoreTextIs(c.error)));
    // Undone before the checks, since the full-text count needs message_fts under its own name.
    exec(c.undo);
    EXPECT_EQ(count("SELECT count(*) FROM message_body"), 0);
    EXPECT_EQ(count("SELECT count(*) FROM message WHERE raw_blob_id IS NOT NULL"), 0);
    // Matters most for the raw copy: its pointer update is what gets refused, and a blob stored
    // for it in the same write must not remain.
    EXPECT_EQ(count("SELECT count(*) FROM blob"), 0);
    EXPECT_EQ(fts_matches("refused"), 0);
  }
}

TEST_F(SyncBodies, RawMessagesMoveTheirBlobReference) {
  ASSERT_THAT(write([&](SyncTx& tx) { return tx.put_raw(message_, bytes_of("first")); }), IsOk());
  auto first = raw_blob();
  EXPECT_EQ(refcount(first), 1);
  // Storing the same bytes again finds the same blob. A count of 2 here would mean a reference
  // that nothing ever gives back.
  ASSERT_THAT(write([&](SyncTx& tx) { return tx.put_raw(message_, bytes_of("first")); }), IsOk());
  EXPECT_EQ(raw_blob(), first);
  EXPECT_EQ(refcount(first), 1) << "the same bytes again keep one reference";
  ASSERT_THAT(write([&](SyncTx& tx) { return tx.put_raw(message_, bytes_of("second")); }), IsOk());
  EXPECT_NE(raw_blob(), first);
  // The pointer moved, so the old blob drops from 1 to 0 and the new one stands at 1.
  EXPECT_EQ(refcount(first), 0);
  EXPECT_EQ(refcount(raw_blob()), 1);

  std::optional<Bytes> raw;
  std::optional<Bytes> missing = Bytes{};
  ASSERT_THAT(read([&](SyncTx& tx) -> Result<void> {
                ORVEL_TRY(raw, tx.raw(message_));
                ORVEL_TRY(missing, tx.raw(MessageId(999)));
                return {};
              }),
              IsOk());
  EXPECT_THAT(raw, Optional(bytes_of("second")));
  EXPECT_EQ(missing, std::nullopt);
  // Bytes for an unknown message are refused, not stored without a holder.
  EXPECT_THAT(write([&](SyncTx& tx) { return tx.put_raw(MessageId(999), bytes_of("x")); }),
              ErrorIs(::testing::Eq(SyncError::not_found())));
  EXPECT_THAT(read([&](SyncTx& tx) { return tx.put_raw(message_, bytes_of("third")); }),
              ErrorIs(SyncStoreTextIs(kWriteInReadOnly)));
  // The message is looked up before the write is refused, so an unknown id says not found even in
  // a read transaction, while the known one above gets the read-only refusal.
  EXPECT_THAT(read([&](SyncTx& tx) { return tx.put_raw(MessageId(999), bytes_of("x")); }),
              ErrorIs(::testing::Eq(SyncError::not_found())));
  EXPECT_THAT(read([&](SyncTx& tx) { return tx.fts_put(message_, FtsRow{}); }),
              ErrorIs(SyncStoreTextIs(kWriteInReadOnly)));
}

// A read transaction looks large bytes up in the store's registry as a write does, and only
// then refuses: staged bytes get the read-only refusal, bytes nobody staged "not staged".
TEST_F(SyncBodies, LargeBytesInAReadTransactionAreLookedUpBeforeTheRefusal) {
  struct Case {
    const char* name;
    bool staged;
    std::string_view error;
  };
  const Case cases[] = {
      {"not staged", false, kNotStaged},
      {"staged", true, kWriteInReadOnly},
  };
  char fill = 'r';
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One byte past what a single put takes. The fill moves from r to s between the cases, so the
    // two never share a digest or a staged entry.
    const Bytes above(store::blob::kPutLimit + 1, fill++);
    if (c.staged) {
      ASSERT_THAT(store().stage_blob(above), IsOk());
    }
    EXPECT_THAT(read([&](SyncTx& tx) { return tx.put_raw(message_, above); }),
                ErrorIs(SyncStoreTextIs(c.error)));
    if (c.staged) store().unstage_blob(above);
  }
  // Neither refusal may leave a pointer behind.
  EXPECT_EQ(count("SELECT count(*) FROM message WHERE raw_blob_id IS NOT NULL"), 0);
}

// The old copy's reference goes when a new one comes, never below 0; the store makes no stems
// of its own without a stemmer, and stems given replace those of before.
TEST_F(SyncBodies, RawReferencesStayAtZeroAndStemsAreAsGiven) {
  ASSERT_THAT(write([&](SyncTx& tx) { return tx.put_raw(message_, bytes_of("one")); }), IsOk());
  const auto first = raw_blob();
  // Sets the count to 0 while the message still points at the blob. The next put gives that
  // reference back once more, and the count must stay at 0, not become -1.
  exec("UPDATE blob SET refcount = 0 WHERE id = " + std::to_string(first));
  ASSERT_THAT(write([&](SyncTx& tx) { return tx.put_raw(message_, bytes_of("two")); }), IsOk());
  EXPECT_EQ(refcount(first), 0);
  EXPECT_EQ(refcount(raw_blob()), 1);

  FtsRow row{"harvest", "ann@example.com", "apples", "", ""};
  ASSERT_THAT(write([&](SyncTx& tx) { return tx.fts_put(message_, row); }), IsOk());
  // The words stand in other columns and the stems column was given empty, so a search limited to
  // stems finds neither.
  EXPECT_EQ(fts_matches("stems:harvest OR stems:apples"), 0);
  EXPECT_EQ(fts_matches("apples"), 1);
  row.stems = "harvst";
  ASSERT_THAT(write([&](SyncTx& tx) { return tx.fts_put(message_, row); }), IsOk());
  EXPECT_EQ(fts_matches("stems:harvst"), 1);
  // Still 1 after the second put: the row was replaced, as a second one would match too.
  EXPECT_EQ(fts_matches("apples"), 1);
}

// A blob that is missing or incomplete reads as no raw copy; one whose bytes no longer match
// their digest is damage and fails the read.
TEST_F(SyncBodies, RawCopiesOfMissingOrDamagedBlobs) {
  struct Case {
    std::string name;
    std::string damage;
    bool absent;
  };
  const std::vector<Case> cases = {
      {"incomplete", "UPDATE blob SET state = 'partial' WHERE id = ", true},
      {"other bytes", "UPDATE blob_chunk SET bytes = X'00' WHERE blob_id = ", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The case's name is part of the bytes, so each round gets a fresh blob and the first round's
    // damage does not reach the second.
    ASSERT_THAT(write([&](SyncTx& tx) { return tx.put_raw(message_, bytes_of("raw " + c.name)); }),
                IsOk());
    exec(c.damage + std::to_string(raw_blob()));
    // Holds an empty value at first, so the nullopt expected below has to come from the read.
    std::optional<Bytes> raw = Bytes{};
    auto r = read([&](SyncTx& tx) -> Result<void> {
      ORVEL_TRY(raw, tx.raw(message_));
      return {};
    });
    // A partial blob is treated as a copy that has not arrived, so the read succeeds with nothing.
    // Complete but altered bytes must not be handed out, nor passed off as absent.
    if (c.absent) {
      ASSERT_THAT(r, IsOk());
      EXPECT_EQ(raw, std::nullopt);
    } else {
      EXPECT_THAT(r, ErrorIs(SyncStoreTextIs(kStoreError)));
    }
  }
}

TEST_F(SyncBodies, RawMessagesAboveTheLimitMustBeStaged) {
  // The limit is inclusive: kPutLimit bytes go in directly, one more has to be staged beforehand.
  Bytes at_limit(store::blob::kPutLimit, 'a');
  Bytes above(store::blob::kPutLimit + 1, 'b');
  ASSERT_THAT(write([&](SyncTx& tx) { return tx.put_raw(message_, at_limit); }), IsOk());
  EXPECT_THAT(write([&](SyncTx& tx) { return tx.put_raw(message_, above); }),
              ErrorIs(SyncStoreTextIs(kNotStaged)));
  // The same call that was just refused succeeds once the store knows the bytes.
  ASSERT_THAT(store().stage_blob(above), IsOk());
  ASSERT_THAT(write([&](SyncTx& tx) { return tx.put_raw(message_, above); }), IsOk());
  std::optional<Bytes> raw;
  ASSERT_THAT(read([&](SyncTx& tx) -> Result<void> {
                ORVEL_TRY(raw, tx.raw(message_));
                return {};
              }),
              IsOk());
  EXPECT_EQ(raw, above);
}

// Bytes whose digest came with them are stored as any others: the same blob (one more
// reference), which reads back whole and checked, on each way into the blob store.
TEST_F(SyncBodies, ARawCopyOfAKnownDigestIsTheBlobOfItsBytes) {
  struct Case {
    std::string name;
    Bytes bytes;
    bool staged = false;
  };
  const std::vector<Case> cases = {
      {"small", bytes_of("raw of a known digest"), false},
      {"at the one-write limit", Bytes(store::blob::kPutLimit, 'k'), false},
      {"staged above it", Bytes(store::blob::kPutLimit + 1, 's'), true},
  };
  int n = 0;
  for (const Case& c : cases) {
    // Two messages a case, one stored the plain way and one with its digest. The counter moves on
    // at the second name, so a pair shares its number.
    const MessageId plain = add_message(1, "plain" + std::to_string(n));
    const MessageId known = add_message(1, "known" + std::to_string(n++));
    if (c.staged) {
      ASSERT_THAT(store().stage_blob(c.bytes), IsOk()) << c.name;
    }
    const Sha256 digest = store::blob::digest_of(c.bytes);
    ASSERT_THAT(write([&](SyncTx& tx) -> Result<void> {
                  // The plain copy goes first and makes the blob; the digested one then has to
                  // find it by the digest handed in.
                  ORVEL_TRY_VOID(tx.put_raw(plain, c.bytes));
                  return tx.put_raw_digested(known, c.bytes, digest);
                }),
                IsOk())
        << c.name;
    const auto blob_of = [&](MessageId id) {
      return count("SELECT raw_blob_id FROM message WHERE id = " + std::to_string(id.value()));
    };
    EXPECT_EQ(blob_of(known), blob_of(plain)) << c.name;
    // One reference for each of the two messages. A blob made twice would show different ids, a
    // forgotten reference would show 1.
    EXPECT_EQ(refcount(blob_of(known)), 2) << c.name;
    std::optional<Bytes> back;
    ASSERT_THAT(read([&](SyncTx& tx) -> Result<void> {
                  ORVEL_TRY(back, tx.raw(known));
                  return {};
                }),
                IsOk())
        << c.name;
    EXPECT_THAT(back, Optional(c.bytes)) << c.name;
    if (c.staged) store().unstage_blob(c.bytes);
  }
}

// A row read in the write answers whether it has a raw copy already, so the copy is stored
// without reading that again: an old copy's reference still goes, and a row deleted after
// the read is still not found.
TEST_F(SyncBodies, ARawCopyGoesOnTheRowAsTheWriteReadIt) {
  ASSERT_THAT(write([&](SyncTx& tx) { return tx.put_raw(message_, bytes_of("old copy")); }),
              IsOk());
  // Taken before the other messages are added, while the table holds a single row.
  const std::int64_t old_copy = raw_blob();
  const MessageId doomed = add_message(1, "doomed");  // not the largest id: no anchor keeps it
  const MessageId bare = add_message(1, "bare");
  // Reads the row and stores the copy in the same write, the order in which the earlier answer can
  // be reused. With delete_first the row goes in between, so that answer is out of date by the
  // time of the put.
  const auto read_then_put = [&](MessageId id, bool delete_first) {
    return write([&](SyncTx& tx) -> Result<void> {
      ORVEL_TRY(auto row, tx.message(id));
      // A different error from the one the test waits for, so a row missing at the read cannot
      // pass for the not found that put_raw should give.
      if (!row) return std::unexpected(SyncError::internal("no row"));
      if (delete_first) {
        const std::vector<MessageId> ids = {id};
        ORVEL_TRY_VOID(tx.delete_messages(ids));
      }
      return tx.put_raw(id, bytes_of("new copy"));
    });
  };
  ASSERT_THAT(read_then_put(message_, false), IsOk());
  EXPECT_EQ(refcount(old_copy), 0) << "the copy it had is released";
  ASSERT_THAT(read_then_put(bare, false), IsOk());
  const std::int64_t copy =
      count("SELECT raw_blob_id FROM message WHERE id = " + std::to_string(bare.value()));
  EXPECT_EQ(refcount(copy), 2) << "both rows hold the new copy";
  EXPECT_THAT(read_then_put(doomed, true), ErrorIs(::testing::Eq(SyncError::not_found())));
  // Still message_ and bare: a third reference would belong to a message that is not there.
  EXPECT_EQ(refcount(copy), 2) << "the failed write took no reference";
}

TEST_F(SyncBodies, FullTextRowsAreReplacedAndDeleted) {
  FtsRow row{"quarterly report", "ann@example.com Ann", "numbers inside", "", "report.pdf"};
  // Both puts share one transaction, so the second has to replace a row that is not yet committed.
  ASSERT_THAT(write([&](SyncTx& tx) -> Result<void> {
                ORVEL_TRY_VOID(tx.fts_put(message_, row));
                row.subject = "weekly";
                return tx.fts_put(message_, row);
              }),
              IsOk());
  EXPECT_EQ(fts_matches("weekly"), 1);
  EXPECT_EQ(fts_matches("quarterly"), 0);
  // The file name is split into words, so "report" alone finds "report.pdf" in its column.
  EXPECT_EQ(fts_matches("attachments:report"), 1);
  EXPECT_THAT(read([&](SyncTx& tx) { return tx.fts_delete(message_); }),
              ErrorIs(SyncStoreTextIs(kWriteInReadOnly)));
  // The second delete finds no row and must still succeed, so callers need not check first.
  ASSERT_THAT(write([&](SyncTx& tx) -> Result<void> {
                ORVEL_TRY_VOID(tx.fts_delete(message_));
                return tx.fts_delete(message_);
              }),
              IsOk());
  EXPECT_EQ(fts_matches("weekly"), 0);
}

TEST_F(SyncBodies, AttachmentsFollowTheListAndKeepFetchedBytes) {
  AttachmentRow pdf;
  pdf.part_id = "1";
  pdf.filename_safe = "a.pdf";
  pdf.mime_declared = "application/pdf";
  pdf.danger = DangerClass::kInApp;
  AttachmentRow img;
  img.part_id = "2";
  img.filename_safe = "i.png";
  img.is_inline = true;
  img.content_id = "cid1";
  std::vector<AttachmentRow> both = {pdf, img};
  // The list goes in first, because bytes can be stored just for a part that has a row. Giving the
  // same bytes twice must leave one reference.
  ASSERT_THAT(write([&](SyncTx& tx) -> Result<void> {
                ORVEL_TRY_VOID(tx.put_attachments(message_, both));
                ORVEL_TRY_VOID(tx.put_attachment_blob(message_, "1", bytes_of("pdf bytes")));
                return tx.put_attachment_blob(message_, "1", bytes_of("pdf bytes"));
              }),
              IsOk());
  auto blob = count("SELECT blob_id FROM attachment WHERE part_id = '1'");
  EXPECT_EQ(refcount(blob), 1);
  // The digest is kept as its 32 raw bytes, not as 64 hex digits.
  EXPECT_EQ(count("SELECT length(sha256) FROM attachment WHERE part_id = '1'"), 32);

  // Listed again with a new file name: same id, bytes kept.
  both[0].filename_safe = "renamed.pdf";
  std::vector<AttachmentRow> rows;
  std::optional<std::pair<AttachmentRow, MessageId>> by_id;
  std::optional<Bytes> bytes;
  std::optional<Bytes> unfetched = Bytes{};
  ASSERT_THAT(write([&](SyncTx& tx) -> Result<void> {
                // Read before the list is put again, so rows[0].id is the old id; finding the
                // renamed row under it shows that the row was updated in place.
                ORVEL_TRY(rows, tx.attachments(message_));
                ORVEL_TRY_VOID(tx.put_attachments(message_, both));
                ORVEL_TRY(by_id, tx.attachment_by_id(rows[0].id));
                ORVEL_TRY(bytes, tx.attachment_blob(message_, "1"));
                // Part 2 is listed but its bytes were never stored, which reads as absent and not
                // as an error.
                ORVEL_TRY(unfetched, tx.attachment_blob(message_, "2"));
                return {};
              }),
              IsOk());
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_TRUE(rows[0].has_blob);
  EXPECT_EQ(rows[0].danger, DangerClass::kInApp);
  ASSERT_TRUE(by_id.has_value());
  EXPECT_EQ(by_id->first.id, rows[0].id);
  EXPECT_EQ(by_id->first.filename_safe, "renamed.pdf");
  EXPECT_EQ(by_id->second, message_);
  EXPECT_THAT(bytes, Optional(bytes_of("pdf bytes")));
  EXPECT_EQ(unfetched, std::nullopt);

  // Any list that is not empty is written, so a read refuses it even unchanged; a part listed
  // twice ends as the last one given and keeps its bytes.
  EXPECT_THAT(read([&](SyncTx& tx) { return tx.put_attachments(message_, both); }),
              ErrorIs(SyncStoreTextIs(kWriteInReadOnly)));
  std::vector<AttachmentRow> twice = {both[0], both[0]};
  twice[1].filename_safe = "last.pdf";
  ASSERT_THAT(write([&](SyncTx& tx) { return tx.put_attachments(message_, twice); }), IsOk());
  EXPECT_EQ(count("SELECT count(*) FROM attachment"), 1);
  // The id is part of the condition: the row has to be the original one under the last name, not a
  // new one in its place.
  EXPECT_EQ(count("SELECT count(*) FROM attachment WHERE filename_safe = 'last.pdf' AND id = " +
                  std::to_string(rows[0].id.value())),
            1);
  EXPECT_EQ(refcount(blob), 1);

  // The same list in a read changes nothing; dropping a part is a write.
  EXPECT_THAT(read([&](SyncTx& tx) { return tx.put_attachments(message_, {}); }),
              ErrorIs(SyncStoreTextIs(kWriteInReadOnly)));
  // An empty list drops the parts that were there, and with part 1 goes the one reference to its
  // bytes, from 1 to 0.
  ASSERT_THAT(write([&](SyncTx& tx) { return tx.put_attachments(message_, {}); }), IsOk());
  EXPECT_EQ(count("SELECT count(*) FROM attachment"), 0);
  EXPECT_EQ(refcount(blob), 0);
  // With no part left there is nothing to drop, so the same call that a read refused above now
  // passes.
  EXPECT_THAT(read([&](SyncTx& tx) { return tx.put_attachments(message_, {}); }), IsOk());
  EXPECT_THAT(
      write([&](SyncTx& tx) { return tx.put_attachment_blob(message_, "9", bytes_of("x")); }),
      ErrorIs(::testing::Eq(SyncError::not_found())));
}

TEST_F(SyncBodies, FileRuleLeavesOutSignaturesAndInlineImages) {
  struct Case {
    const char* mime;  // nullptr: none declared
    const char* name;
    bool is_inline;
    bool file;
  };
  // A signature is known by its type, or by a .p7s name in either case when the type is missing or
  // generic; a.p7s declared as a PDF stays a file. An inline part is left out just when its type
  // begins with lower-case image/, so "Image/PNG" and an undeclared type still count as files.
  const Case cases[] = {
      {"application/pkcs7-signature", "smime.p7s", false, false},
      {"application/x-pkcs7-signature", "x", false, false},
      {"application/octet-stream", "SMIME.P7S", false, false},
      {nullptr, "sig.p7s", false, false},
      {"image/png", "i.png", true, false},
      {"image/png", "i.png", false, true},
      {"Image/PNG", "i.png", true, true},
      {nullptr, "i.png", true, true},
      {"application/pdf", "a.p7s", false, true},
  };
  for (const auto& c : cases) {
    AttachmentRow row;
    // A null leaves the type unset, which is not the same as an empty one.
    if (c.mime) row.mime_declared = c.mime;
    row.filename_safe = c.name;
    row.is_inline = c.is_inline;
    EXPECT_EQ(row.is_file(), c.file) << (c.mime ? c.mime : "-") << " " << c.name;
  }
}

TEST_F(SyncBodies, InlineImagesAreClaimedOncePerToken) {
  // 4 × 1024 × 1024 bytes, the largest image that is kept; t3 below is one byte longer and is
  // skipped.
  Bytes at_limit(4'194'304, 'i');
  ASSERT_THAT(
      write([&](SyncTx& tx) -> Result<void> {
        // No body row yet: nothing is stored.
        ORVEL_TRY_VOID(tx.put_inline_image(message_, "t0", "image/png", bytes_of("x")));
        ORVEL_TRY_VOID(tx.put_body(message_, BodyRow{}));
        ORVEL_TRY_VOID(tx.put_inline_image(message_, "t1", "image/png", bytes_of("png")));
        // The token is already claimed, so this adds neither a claim nor a reference; the count
        // for t1 stays at 1.
        ORVEL_TRY_VOID(tx.put_inline_image(message_, "t1", "image/png", bytes_of("png")));
        // Skipped images are not errors: empty and oversized ones answer success, so the calls
        // after them still run.
        ORVEL_TRY_VOID(tx.put_inline_image(message_, "t2", "image/gif", Bytes{}));
        ORVEL_TRY_VOID(tx.put_inline_image(message_, "t3", "image/gif", Bytes(4'194'305, 'x')));
        return tx.put_inline_image(message_, "t4", "image/jpeg", at_limit);
      }),
      IsOk());
  auto t1 = count("SELECT id FROM blob WHERE kind = 'img:t1|image/png'");
  EXPECT_EQ(refcount(t1), 1);
  // Of the tokens t0 to t4, two are kept: t0 came before the body, t2 was empty and t3 too large.
  EXPECT_EQ(count("SELECT count(*) FROM blob WHERE kind LIKE 'img:%'"), 2);
  // Claims stand in the order they were made, each naming its token, type and blob id. The text is
  // compared whole, so a change in key order or spacing fails here.
  EXPECT_EQ(claims(), R"([{"token":"t1","mime":"image/png","blob":)" + std::to_string(t1) +
                          R"(},{"token":"t4","mime":"image/jpeg","blob":)" +
                          std::to_string(count("SELECT id FROM blob WHERE kind LIKE 'img:t4%'")) +
                          "}]");

  // Looks the claim up by token on a plain connection: a hit gives the type and blob id, an
  // unknown token gives no value and no error.
  auto found = db().read([&](const store::Connection& c) {
    auto hit = sql::image_blob(c, message_, "t1");
    auto miss = sql::image_blob(c, message_, "nope");
    EXPECT_TRUE(hit.has_value() && miss.has_value());
    EXPECT_EQ(*miss, std::nullopt);
    return std::expected<std::optional<std::pair<std::string, std::int64_t>>, store::StoreError>(
        *hit);
  });
  ASSERT_TRUE(found.has_value());
  EXPECT_THAT(*found, Optional(std::pair<std::string, std::int64_t>("image/png", t1)));

  // Two claims are held, so releasing them is a write and a read transaction has to refuse it.
  EXPECT_THAT(read([&](SyncTx& tx) { return tx.release_inline_images(message_); }),
              ErrorIs(SyncStoreTextIs(kWriteInReadOnly)));
  ASSERT_THAT(write([&](SyncTx& tx) { return tx.release_inline_images(message_); }), IsOk());
  EXPECT_EQ(claims(), "[]");
  EXPECT_EQ(refcount(t1), 0);
  EXPECT_THAT(read([&](SyncTx& tx) { return tx.release_inline_images(message_); }), IsOk())
      << "nothing to release is no write";
}

// In a read transaction each operation answers as it would in a write until it has something
// to write: a missing part is not found, an image it skips is no write, one it keeps is.
TEST_F(SyncBodies, ReadTransactionsRefuseOnlyWhatWouldBeWritten) {
  AttachmentRow pdf;
  pdf.part_id = "1";
  pdf.filename_safe = "a.pdf";
  const std::vector<AttachmentRow> rows = {pdf};
  const MessageId bare = add_message(1, "m2");  // no body row
  // Gives message_ a listed part without bytes, a body and one claimed image, so that each case
  // below differs from a real write in one respect.
  ASSERT_THAT(write([&](SyncTx& tx) -> Result<void> {
                ORVEL_TRY_VOID(tx.put_attachments(message_, rows));
                ORVEL_TRY_VOID(tx.put_body(message_, BodyRow{}));
                return tx.put_inline_image(message_, "t1", "image/png", bytes_of("png"));
              }),
              IsOk());
  struct Case {
    const char* what;
    std::function<Result<void>(SyncTx&)> call;
    // No value means that the call has to succeed in a read transaction.
    std::optional<SyncError> error;
  };
  // The claimed token is tried with other bytes on purpose: the token decides, so the image is
  // skipped without a look at its content. The same bytes under t2 are new and need a write.
  const std::vector<Case> cases = {
      {"bytes of a part with no row",
       [&](SyncTx& tx) { return tx.put_attachment_blob(message_, "9", bytes_of("x")); },
       SyncError::not_found()},
      {"bytes of a listed part",
       [&](SyncTx& tx) { return tx.put_attachment_blob(message_, "1", bytes_of("x")); },
       SyncError::store(kWriteInReadOnly)},
      {"an image of a token already claimed",
       [&](SyncTx& tx) { return tx.put_inline_image(message_, "t1", "image/png", bytes_of("y")); },
       std::nullopt},
      {"an empty image",
       [&](SyncTx& tx) { return tx.put_inline_image(message_, "t2", "image/png", {}); },
       std::nullopt},
      {"an image of a message without a body",
       [&](SyncTx& tx) { return tx.put_inline_image(bare, "t2", "image/png", bytes_of("y")); },
       std::nullopt},
      {"a new image",
       [&](SyncTx& tx) { return tx.put_inline_image(message_, "t2", "image/png", bytes_of("y")); },
       SyncError::store(kWriteInReadOnly)},
      {"releasing the images of a message without a body",
       [&](SyncTx& tx) { return tx.release_inline_images(bare); }, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto result = read(c.call);
    if (c.error) {
      EXPECT_THAT(result, ErrorIs(::testing::Eq(*c.error)));
    } else {
      EXPECT_THAT(result, IsOk());
    }
  }
  // The one image is t1 from the setup; neither a skipped nor a refused call stored another.
  EXPECT_EQ(count("SELECT count(*) FROM blob WHERE kind LIKE 'img:%'"), 1);
}

// A blob reference that cannot be given back fails the call as a store error, whatever the
// database said, and the write is not committed.
TEST_F(SyncBodies, AFailedBlobReleaseIsAStoreError) {
  AttachmentRow pdf;
  pdf.part_id = "1";
  pdf.filename_safe = "a.pdf";
  const std::vector<AttachmentRow> rows = {pdf};
  // Leaves two references to give back, one held by the attachment and one by the inline image,
  // for the two calls that fail below.
  ASSERT_THAT(write([&](SyncTx& tx) -> Result<void> {
                ORVEL_TRY_VOID(tx.put_attachments(message_, rows));
                ORVEL_TRY_VOID(tx.put_attachment_blob(message_, "1", bytes_of("pdf")));
                ORVEL_TRY_VOID(tx.put_body(message_, BodyRow{}));
                return tx.put_inline_image(message_, "t1", "image/png", bytes_of("png"));
              }),
              IsOk());
  // Refuses just the updates that lower a count, so taking references would still work and the
  // failure falls on the release.
  exec(
      "CREATE TRIGGER keep_refs BEFORE UPDATE OF refcount ON blob WHEN NEW.refcount < "
      "OLD.refcount BEGIN SELECT RAISE(ABORT, 'refused'); END");
  EXPECT_THAT(write([&](SyncTx& tx) { return tx.put_attachments(message_, {}); }),
              ErrorIs(SyncStoreTextIs(kStoreError)));
  EXPECT_THAT(write([&](SyncTx& tx) { return tx.release_inline_images(message_); }),
              ErrorIs(SyncStoreTextIs(kStoreError)));
  // Part and claim are both still there, so neither write removed a holder while its blob kept the
  // reference.
  EXPECT_EQ(count("SELECT count(*) FROM attachment"), 1);
  EXPECT_EQ(count("SELECT json_array_length(image_blobs_json) FROM message_body"), 1);
}

// A claims text that does not read counts as no claims: nothing to find or to release, and
// the next image is claimed as the first.
TEST_F(SyncBodies, UnreadableClaimsCountAsNone) {
  // The claims are a column of the body row, so without this the updates below would change
  // nothing.
  ASSERT_THAT(write([&](SyncTx& tx) { return tx.put_body(message_, BodyRow{}); }), IsOk());
  // The first is broken JSON. The others parse, but name no usable blob: one has no id, one a
  // fraction, and one 2^64 - 1, which is past a signed 64-bit row id.
  const std::string unreadable[] = {
      "{", R"([{"token":"t1","mime":"image/png"}])",
      R"([{"token":"t1","mime":"image/png","blob":1.5}])",
      R"([{"token":"t1","mime":"image/png","blob":18446744073709551615}])"};
  std::vector<std::string> texts(std::begin(unreadable), std::end(unreadable));
  // Adds damaged copies of a claim that would otherwise read well, so it is the damage and not the
  // content that makes them count as none.
  for (auto& damaged :
       orvel::testing::not_json_copies(R"([{"token":"t1","mime":"image/png","blob":1}])")) {
    texts.push_back(std::move(damaged.text));
  }
  for (const auto& text : texts) {
    SCOPED_TRACE(text);
    exec("UPDATE message_body SET image_blobs_json = " + orvel::testing::sql_text(text));
    // The lookup itself must succeed; bad text gives an empty answer, not a store error.
    auto found = db().read([&](const store::Connection& c) {
      auto hit = sql::image_blob(c, message_, "t1");
      EXPECT_TRUE(hit.has_value());
      return std::expected<bool, store::StoreError>(hit && hit->has_value());
    });
    EXPECT_THAT(found, ::testing::Optional(false)) << "no claim is found";
    // Runs in a read transaction on purpose: success there shows that the release found nothing to
    // write.
    EXPECT_THAT(read([&](SyncTx& tx) { return tx.release_inline_images(message_); }), IsOk());
    // The unreadable text is left as it was, not tidied into an empty list.
    EXPECT_EQ(claims(), text);
  }
  // The last bad text is still in the column. The new claim replaces it with a list of one, so
  // nothing from the old text is carried over.
  ASSERT_THAT(write([&](SyncTx& tx) {
                return tx.put_inline_image(message_, "t1", "image/png", bytes_of("png"));
              }),
              IsOk());
  const auto blob = count("SELECT id FROM blob WHERE kind = 'img:t1|image/png'");
  EXPECT_EQ(claims(), R"([{"token":"t1","mime":"image/png","blob":)" + std::to_string(blob) + "}]");
}

}  // namespace
}  // namespace orvel::sync::testing
