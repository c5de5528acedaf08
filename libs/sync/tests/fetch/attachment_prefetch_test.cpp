// Attachments of recent inbox mail downloaded ahead: cut out of the stored raw message or
// asked of the provider on the interactive lane, by the auto-download policy, with parts that
// fail remembered until restart.
#include "orvel/sync/attachment_prefetch.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "../fixture.h"

namespace orvel::sync::testing {
namespace {

using engine::AutoDownload;

// The base64 part in with_attachment() has to decode to exactly these bytes, since the tests
// compare what was stored with this text.
constexpr const char* kPrefetchPdf = "%PDF-1.4 ahead";
// The path names m1, so a count or a failure set on this prefix leaves attachment requests for m2
// out.
constexpr const char* kAttachmentGet = "GET /gmail/v1/users/me/messages/m1/attachments/";

// The id goes into the Subject and the Message-ID, so two messages built here differ in their
// headers while their attachment is the same. The empty lines end each header block; without them
// the parser would read body text as headers.
std::string with_attachment(const std::string& id) {
  return "From: Ann <ann@example.com>\r\nTo: me@example.com\r\nSubject: Report " + id +
         "\r\nMessage-ID: <" + id +
         "@example.com>\r\nMIME-Version: 1.0\r\n"
         "Content-Type: multipart/mixed; boundary=\"b1\"\r\n\r\n"
         "--b1\r\nContent-Type: text/plain\r\n\r\nSee the report.\r\n"
         "--b1\r\nContent-Type: application/pdf\r\n"
         "Content-Disposition: attachment; filename=\"report.pdf\"\r\n"
         "Content-Transfer-Encoding: base64\r\n\r\nJVBERi0xLjQgYWhlYWQ=\r\n--b1--\r\n";
}

// Syncs one message with a PDF attachment into the store, then lets a test run single prefetch
// passes and look at the row, the blob and the requests they leave behind.
class AttachmentPrefetchTest : public MailboxEngineTest {
 protected:
  void SetUp() override { start({"INBOX"}, AutoDownload::kAlways); }

  // The message has to be in the fake mailbox before until_caught_up(), which brings it into the
  // store. The settings are built from defaults, so a call replaces the whole set and not just the
  // policy. The provider's copy of the attachment differs from the one in the raw message, which
  // lets stored_bytes() tell which source was used.
  void start(std::vector<std::string> labels, AutoDownload policy) {
    google_.mailbox([&](::orvel::testing::FakeMailbox& box) {
      box.add_message({.id = "m1",
                       .thread_id = "t1",
                       .label_ids = std::move(labels),
                       .raw = with_attachment("m1"),
                       .internal_date = kNow - kDayMs,
                       .attachments = {{.id = "att-1", .data = "from the provider"}}});
    });
    until_caught_up();
    engine::SyncSettings settings;
    settings.auto_download = policy;
    settings_->set(settings);
  }

  // Runs one pass. The result is true when at least one part was stored, false when none was, and
  // an error when the pass was stopped.
  Result<bool> prefetch() { return run_step(phases::prefetch_attachments(*engine_, kAccount)); }
  // Reads through message("m1") unchecked, so start() must have synced the message first.
  MessageId m1() { return message("m1")->id; }
  // The attachment's row; none before the raw message was read.
  std::optional<AttachmentRow> file_part() {
    const MessageId id = m1();
    auto rows = access().read([&](SyncTx& tx) { return tx.attachments(id); });
    EXPECT_TRUE(rows.has_value());
    for (const AttachmentRow& row : rows.value_or(std::vector<AttachmentRow>{})) {
      // Picks the PDF by name, so other rows of the message, such as the odd.bin one a test adds,
      // are passed over.
      if (row.filename_safe == "report.pdf") return row;
    }
    return std::nullopt;
  }
  // Empty when the row is absent, when the row has no blob yet, or when the read failed; the
  // failed read is also reported as a test failure.
  std::optional<std::string> stored_bytes() {
    const MessageId id = m1();
    const auto row = file_part();
    if (!row) return std::nullopt;
    const std::string part = row->part_id;
    auto blob = access().read([&](SyncTx& tx) { return tx.attachment_blob(id, part); });
    EXPECT_TRUE(blob.has_value());
    // Two layers are checked: the outer one is the read itself, the inner one is whether a blob
    // exists.
    if (!blob || !*blob) return std::nullopt;
    return std::string((*blob)->begin(), (*blob)->end());
  }
  // The part is served by the provider's attachment endpoint under `remote_id`.
  void served_as(const std::string& remote_id) {
    auto part = file_part();
    ASSERT_TRUE(part.has_value());
    AttachmentRow row = *part;
    row.remote_attachment_id = remote_id;
    const MessageId id = m1();
    ASSERT_THAT(access().write([&](SyncTx& tx) {
      return tx.put_attachments(id, std::span<const AttachmentRow>(&row, 1));
    }),
                IsOk());
  }
};

TEST_F(AttachmentPrefetchTest, PartIsCutFromTheStoredRawWithoutAsking) {
  // The case rests on the raw message being stored already; otherwise there would be nothing local
  // to cut the part from.
  ASSERT_EQ(message("m1")->body_state, BodyState::kRaw);
  // Syncing made requests of its own, so the count is compared with this starting value and not
  // with zero.
  const auto asked = google_.requests().size();
  EXPECT_THAT(prefetch(), IsOkAndHolds(true));
  EXPECT_EQ(stored_bytes(), kPrefetchPdf);
  EXPECT_EQ(google_.requests().size(), asked);
  // The part now has its blob, so a second pass finds nothing to do.
  EXPECT_THAT(prefetch(), IsOkAndHolds(false));
}

TEST_F(AttachmentPrefetchTest, ProviderPartIsFetchedOnTheInteractiveLane) {
  served_as("att-1");
  // Drops the lanes recorded while syncing, so that only the prefetch's own requests are judged.
  gate_->lanes.clear();
  EXPECT_THAT(prefetch(), IsOkAndHolds(true));
  EXPECT_EQ(stored_bytes(), "from the provider");
  EXPECT_EQ(google_.count(kAttachmentGet), 1);
  EXPECT_THAT(gate_->lanes, ::testing::Each(google::Priority::kInteractive));
  // Each() also matches an empty list, so this shows that a request really went through the gate.
  EXPECT_FALSE(gate_->lanes.empty());
}

TEST_F(AttachmentPrefetchTest, FailedPartIsRememberedAndNotAskedAgain) {
  // The fake mailbox holds only att-1, so this id is refused. That is no error of the pass: it
  // returns false and remembers the part.
  served_as("att-gone");
  EXPECT_THAT(prefetch(), IsOkAndHolds(false));
  EXPECT_EQ(google_.count(kAttachmentGet), 1);
  EXPECT_EQ(engine_->failed_attachments().size(), 1u);
  EXPECT_THAT(prefetch(), IsOkAndHolds(false));
  EXPECT_EQ(google_.count(kAttachmentGet), 1);
  EXPECT_EQ(stored_bytes(), std::nullopt);
}

// Mail received at the window's start is still inside it.
TEST_F(AttachmentPrefetchTest, TheWindowStartIsInside) {
  // The window is 30 days long. At start - 1 the message is too old and is passed over without
  // being remembered as failed, which is why the same part can still be stored once the time is
  // moved to start.
  const Ts start = engine_->now() - 30 * kDayMs;
  const std::string set_time = "UPDATE message SET internal_at = ";
  exec(set_time + std::to_string(start - 1) + " WHERE remote_id = 'm1'");
  EXPECT_THAT(prefetch(), IsOkAndHolds(false));
  exec(set_time + std::to_string(start) + " WHERE remote_id = 'm1'");
  EXPECT_THAT(prefetch(), IsOkAndHolds(true));
  EXPECT_EQ(stored_bytes(), kPrefetchPdf);
}

TEST_F(AttachmentPrefetchTest, SignInLossStopsThePassAndKeepsThePartOffered) {
  served_as("att-1");
  // Ten refusals outlast the token refresh and the retry after it, so the 401 reaches the pass as
  // an error.
  google_.fail(kAttachmentGet, {.status = 401}, 10);
  auto stopped = prefetch();
  ASSERT_FALSE(stopped.has_value());
  EXPECT_TRUE(engine_->failed_attachments().empty());
}

// A part that names no provider attachment and no part of the raw message cannot be had: it is
// remembered as failed, and the message's other part is still fetched in the same pass.
TEST_F(AttachmentPrefetchTest, PartNotInTheRawIsRememberedAndTheNextIsTried) {
  auto part = file_part();
  ASSERT_TRUE(part.has_value());
  AttachmentRow odd = *part;
  // The copy would otherwise carry the id of the PDF's own row.
  odd.id = AttachmentId(0);
  odd.part_id = "1.2";
  odd.filename_safe = "odd.bin";
  std::vector<AttachmentRow> rows{odd, *part};
  const MessageId id = m1();
  ASSERT_THAT(access().write([&](SyncTx& tx) { return tx.put_attachments(id, rows); }), IsOk());
  const auto asked = google_.requests().size();
  EXPECT_THAT(prefetch(), IsOkAndHolds(true));
  EXPECT_EQ(stored_bytes(), kPrefetchPdf);
  // Neither row names a provider attachment, so both outcomes are reached without a request.
  EXPECT_EQ(google_.requests().size(), asked);
  EXPECT_EQ(engine_->failed_attachments(), (std::set<phases::AttachmentPart>{{id, "1.2"}}));
  EXPECT_THAT(prefetch(), IsOkAndHolds(false));
}

// Two inbox messages with an attachment each.
class AttachmentPassTest : public AttachmentPrefetchTest {
 protected:
  // m2 is added before start(), so the one sync there brings in both messages. The fake has no
  // separate attachment for m2; its part can only come from the raw message.
  void SetUp() override {
    google_.mailbox([&](::orvel::testing::FakeMailbox& box) {
      box.add_message({.id = "m2",
                       .thread_id = "t2",
                       .label_ids = {"INBOX"},
                       .raw = with_attachment("m2"),
                       .internal_date = kNow - 2 * kDayMs});
    });
    start({"INBOX"}, AutoDownload::kAlways);
  }
};

// Every attachment of the messages looked at is tried in the pass, however small the batch.
TEST_F(AttachmentPassTest, EveryCandidateOfThePassIsTried) {
  // Starts from the settings in force, so the policy set by start() is kept and only the batch
  // size changes.
  engine::SyncSettings settings = settings_->settings(kAccount);
  settings.fetch_batch = 1;
  settings_->set(settings);
  EXPECT_THAT(prefetch(), IsOkAndHolds(true));
  const MessageId second = message("m2")->id;
  auto parts = access().read([&](SyncTx& tx) { return tx.attachments(second); });
  ASSERT_THAT(parts, IsOk());
  EXPECT_THAT(*parts, ::testing::Contains(::testing::Field(&AttachmentRow::has_blob, true)));
  EXPECT_EQ(stored_bytes(), kPrefetchPdf);
  // False here means that the first pass left no candidate behind, although its batch size was 1
  // and there were two parts.
  EXPECT_THAT(prefetch(), IsOkAndHolds(false));
}

// A part the provider refuses for good is remembered; the pass goes on to the next message's part.
TEST_F(AttachmentPassTest, RefusedPartIsRememberedAndTheNextMessageIsTried) {
  // Only the part of m1 is sent to the provider; that of m2 is still cut from its raw message,
  // which makes the pass return true.
  served_as("att-gone");
  const MessageId first = m1();
  const MessageId second = message("m2")->id;
  EXPECT_THAT(prefetch(), IsOkAndHolds(true));
  EXPECT_EQ(google_.count(kAttachmentGet), 1);
  ASSERT_EQ(engine_->failed_attachments().size(), 1u);
  EXPECT_EQ(engine_->failed_attachments().begin()->first, first);
  auto parts = access().read([&](SyncTx& tx) { return tx.attachments(second); });
  ASSERT_THAT(parts, IsOk());
  EXPECT_TRUE(
      std::any_of(parts->begin(), parts->end(), [](const AttachmentRow& r) { return r.has_blob; }));
}

// A sign-in loss at a later part ends the pass: what an earlier part stored stays, and the
// part that met it is not remembered, so the next pass offers it again.
TEST_F(AttachmentPassTest, ALaterSignInLossKeepsWhatWasStored) {
  // The 401 is put on m2 because m1 is tried first: its bytes must already be stored when the pass
  // ends.
  const MessageId second = message("m2")->id;
  auto parts = access().read([&](SyncTx& tx) { return tx.attachments(second); });
  ASSERT_THAT(parts, IsOk());
  std::vector<AttachmentRow> served;
  for (AttachmentRow row : *parts) {
    if (row.filename_safe != "report.pdf") continue;
    row.remote_attachment_id = "att-2";
    served.push_back(row);
  }
  // With no row to write, m2 would be cut from its raw message and the 401 would never be met.
  ASSERT_EQ(served.size(), 1u);
  ASSERT_THAT(access().write([&](SyncTx& tx) { return tx.put_attachments(second, served); }),
              IsOk());
  google_.fail("GET /gmail/v1/users/me/messages/m2/attachments/", {.status = 401}, 10);
  EXPECT_FALSE(prefetch().has_value());
  EXPECT_EQ(stored_bytes(), kPrefetchPdf);
  EXPECT_TRUE(engine_->failed_attachments().empty());
}

// One row of the policy table. The name becomes part of the test's name, so it must be unique and
// made of letters, digits and underscores.
struct PolicyCase {
  const char* name;
  AutoDownload policy;
  std::vector<std::string> labels;
  bool downloads;
};

class AttachmentPolicyTest : public AttachmentPrefetchTest,
                             public ::testing::WithParamInterface<PolicyCase> {
 protected:
  // Replaces the base SetUp() and does not call it, so m1 is added once, with the labels of the
  // case.
  void SetUp() override { start(GetParam().labels, GetParam().policy); }
};

TEST_P(AttachmentPolicyTest, PolicyDecidesWhichInboxMailIsDownloaded) {
  EXPECT_THAT(prefetch(), IsOkAndHolds(GetParam().downloads));
  EXPECT_EQ(stored_bytes().has_value(), GetParam().downloads);
}

// The promotions label is turned down under kPrimaryOnly and accepted under kAlways. The last case
// has no INBOX label, and even kAlways downloads nothing for it.
INSTANTIATE_TEST_SUITE_P(
    Policies, AttachmentPolicyTest,
    ::testing::Values(PolicyCase{"never", AutoDownload::kNever, {"INBOX"}, false},
                      PolicyCase{"primary_only_promotions",
                                 AutoDownload::kPrimaryOnly,
                                 {"INBOX", "CATEGORY_PROMOTIONS"},
                                 false},
                      PolicyCase{"primary_only_personal",
                                 AutoDownload::kPrimaryOnly,
                                 {"INBOX", "CATEGORY_PERSONAL"},
                                 true},
                      PolicyCase{"always_promotions",
                                 AutoDownload::kAlways,
                                 {"INBOX", "CATEGORY_PROMOTIONS"},
                                 true},
                      PolicyCase{"always_archived", AutoDownload::kAlways, {"Label_1"}, false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace orvel::sync::testing
