// The on-demand fetch service through the fake Google server and the real engine: messages
// settled by what is stored, fetched in chunks and stored by the apply path; the request
// checks; attachment bytes from the store, the provider or the raw message.
#include "orvel/sync/on_demand.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <asio/co_spawn.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "orvel/testing/sync_fixture.h"

namespace orvel::sync::testing {
namespace {

using contract::error::ErrorCode;
using kernel::IngestFailure;
using kernel::IngestItem;
using kernel::provider::MessageFormat;
using kernel::provider::Priority;

// Three tests store this as the content of a PDF attachment and compare the answer with it byte
// for byte, so it needs no valid PDF structure.
constexpr std::string_view kOnDemandPdf = "%PDF-1.4 tiny";

// Each test puts letters on the fake server, brings some of them into the store with sync_in, then
// asks ingest_ and compares the answer, the stored rows and the number of provider requests.
class OnDemandTest : public BodyEngineTest {
 protected:
  OnDemandTest() { ingest_ = std::make_shared<SyncIngest>(engine_); }

  // The service is made again after the rebuild because the one from the constructor was given the
  // engine of that time. Leaving out the second step would test the old batch size.
  void rebuild_with_batch(std::uint64_t batch) {
    engine::SyncSettings settings;
    settings.fetch_batch = batch;
    rebuild(settings);
    ingest_ = std::make_shared<SyncIngest>(engine_);
  }

  // This only puts the letter on the fake server. No row exists until a test synchronises the id
  // or asks for it, so helpers such as id_of and tombstone need one of those first.
  void add_letter(const std::string& id, std::vector<mail::build::OutAttachment> files = {}) {
    add_raw(id, letter_raw("About " + id, "Text of " + id, std::nullopt, std::move(files)));
  }

  // Blocks until the call is done. An outer error means the whole call failed; a problem with one
  // id is an IngestFailure among the items.
  std::expected<std::vector<IngestItem>, ApiError> ensure(
      std::vector<std::string> ids, MessageFormat form = MessageFormat::kMetadata,
      kernel::Caller caller = kernel::Caller::system(), AccountId account = kAccount) {
    return run(ingest_->ensure_messages(std::move(caller), account, std::move(ids), form,
                                        Priority::kInteractive));
  }

  std::expected<kernel::AttachmentBytes, ApiError> attachment(
      AttachmentId id, kernel::Caller caller = kernel::Caller::system()) {
    return run(ingest_->ensure_attachment(std::move(caller), id, 3));
  }

  // A missing row is recorded as a failure but does not end the test, since ASSERT cannot be used
  // in a function that returns a value. The default id then fails the comparison it is used in.
  MessageId id_of(const std::string& remote_id) {
    auto row = message(remote_id);
    EXPECT_TRUE(row.has_value()) << remote_id;
    return row ? row->id : MessageId{};
  }

  // A failed read gives an empty list after recording the failure, so a caller that indexes the
  // result relies on the row being there.
  std::vector<AttachmentRow> attachments_of(const std::string& remote_id) {
    const MessageId id = id_of(remote_id);
    auto rows = access().read([&](SyncTx& tx) { return tx.attachments(id); });
    EXPECT_TRUE(rows.has_value());
    return rows.value_or(std::vector<AttachmentRow>{});
  }

  // Marks the stored row as deleted and leaves the letter on the server. The row must exist,
  // because it is dereferenced straight away. A failing ASSERT here leaves only this helper, not
  // the test that called it.
  void tombstone(const std::string& remote_id) {
    ASSERT_TRUE(access()
                    .write([&](SyncTx& tx) -> Result<void> {
                      ORVEL_TRY(auto row, tx.message_by_remote(kAccount, remote_id));
                      row->deleted_at = 5;
                      return tx.update_message(*row);
                    })
                    .has_value());
  }

  std::shared_ptr<SyncIngest> ingest_;
};

// An IngestItem holds either a message id or a failure. These two helpers build the expected
// entries, and the failure carries the provider's not-found kind, so comparing items checks the
// kind of error as well as the id.
IngestItem ingested(MessageId id) { return id; }
IngestItem not_ingested(const std::string& id) { return IngestFailure{id, PError::not_found()}; }

// Six ids are asked for, two of them the same. m1 and m2 are stored, dead is stored but deleted,
// and m3 and nowhere are unknown to the store, so only the last two names can cost a request.
TEST_F(OnDemandTest, EachIdIsSettledByWhatIsStoredAndOnlyTheRestIsFetched) {
  for (const char* id : {"m1", "m2", "m3", "dead"}) add_letter(id);
  // m1 has more than the metadata asked for later and m2 has just that; both must count as
  // present.
  sync_in({"m1"}, MessageFormat::kRaw);
  sync_in({"m2", "dead"}, MessageFormat::kMetadata);
  tombstone("dead");
  // The counters are read after the set-up, whose syncs ask the provider too.
  const auto before = google_.requests().size();
  const int batches_before = google_.count("POST /batch");

  const auto items = ensure({"m1", "m2", "dead", "m3", "nowhere", "m3"});
  ASSERT_TRUE(items.has_value()) << items.error().message;
  // The answer keeps the order and the length of the request. The second m3 gets an entry of its
  // own, a not-found one, although the first m3 was stored.
  EXPECT_THAT(*items, ::testing::ElementsAre(ingested(id_of("m1")), ingested(id_of("m2")),
                                             not_ingested("dead"), ingested(id_of("m3")),
                                             not_ingested("nowhere"), not_ingested("m3")));
  EXPECT_EQ(message("m3")->body_state, BodyState::kMetadata);
  // One batch asked for m3, nowhere and m3; nothing else was fetched.
  EXPECT_EQ(google_.count("POST /batch"), batches_before + 1);
  // The fake server logs a batch and also the requests inside it: one batch plus m3, nowhere and
  // m3 makes four.
  EXPECT_EQ(google_.requests().size(), before + 4);
  EXPECT_EQ(gate_->lanes.back(), google::Priority::kInteractive);

  // Everything is settled now: asking again costs no provider call.
  const auto again = ensure({"m1", "m3", "nowhere"});
  ASSERT_TRUE(again.has_value());
  // Even nowhere, which the provider does not have, is answered the second time without a request.
  EXPECT_THAT(*again, ::testing::ElementsAre(ingested(id_of("m1")), ingested(id_of("m3")),
                                             not_ingested("nowhere")));
  EXPECT_EQ(google_.requests().size(), before + 4);
}

TEST_F(OnDemandTest, RawRequestsFetchWhatHasNoRawBodyFailedStubsIncluded) {
  for (const char* id : {"r1", "r2", "r3"}) add_letter(id);
  sync_in({"r1"}, MessageFormat::kRaw);
  sync_in({"r2", "r3"}, MessageFormat::kMetadata);
  // The failed state is written straight to the row. The letter on the server is intact, so a
  // later raw fetch can succeed.
  ASSERT_TRUE(access()
                  .write([&](SyncTx& tx) -> Result<void> {
                    ORVEL_TRY(auto row, tx.message_by_remote(kAccount, "r3"));
                    row->body_state = BodyState::kFailed;
                    return tx.update_message(*row);
                  })
                  .has_value());
  // Failed counts as present for metadata...
  const auto before = google_.requests().size();
  ASSERT_TRUE(ensure({"r3"}).has_value());
  EXPECT_EQ(google_.requests().size(), before);
  // ...and is fetched again for raw; the minimal form is raised to metadata.
  const auto items = ensure({"r1", "r2", "r3"}, MessageFormat::kRaw);
  ASSERT_TRUE(items.has_value());
  // r1 had its raw body already, r2 had headers only and r3 was marked failed; all three must end
  // in the same state.
  for (const char* id : {"r1", "r2", "r3"})
    EXPECT_EQ(message(id)->body_state, BodyState::kRaw) << id;
  // r4 was never synchronised, so the minimal ask has to fetch it and the stored state shows which
  // form was used.
  add_letter("r4");
  ASSERT_TRUE(ensure({"r4"}, MessageFormat::kMinimal).has_value());
  EXPECT_EQ(message("r4")->body_state, BodyState::kMetadata);
}

// The table pins the order of the checks by breaking two rules at once. The caller's scope comes
// first, then the number of ids, then whether the account exists.
TEST_F(OnDemandTest, RequestsAreCheckedBeforeAnyWork) {
  seed_account(2);
  struct Case {
    const char* name;
    std::size_t ids;
    kernel::Caller caller;
    AccountId account;
    ErrorCode code;
    std::string_view message;
  };
  // With account 99 unknown, 501 ids give the count error and 500 give the scope error, so the
  // limit of 500 is inclusive and is tested before the account. With a caller limited to account
  // 2, 501 ids give the scope error, so the scope is tested before the count.
  const std::vector<Case> cases = {
      {"other accounts only", 1, caller_of({AccountId(2)}), kAccount, ErrorCode::kPermissionDenied,
       kOutsideScope},
      {"unknown account", 1, kernel::Caller::system(), AccountId(99), ErrorCode::kPermissionDenied,
       kOutsideScope},
      {"501 ids", 501, kernel::Caller::system(), AccountId(99), ErrorCode::kValidationFailed,
       kTooManyIds},
      {"500 ids pass the count", 500, kernel::Caller::system(), AccountId(99),
       ErrorCode::kPermissionDenied, kOutsideScope},
      {"an empty scope is no account", 1, caller_of({}), kAccount, ErrorCode::kPermissionDenied,
       kOutsideScope},
      {"the scope before the count", 501, caller_of({AccountId(2)}), kAccount,
       ErrorCode::kPermissionDenied, kOutsideScope},
  };
  for (const auto& c : cases) {
    // The same id is repeated, so the limit applies to the entries as given, duplicates included.
    std::vector<std::string> ids(c.ids, "x");
    const auto answer = ensure(ids, MessageFormat::kMetadata, c.caller, c.account);
    ASSERT_FALSE(answer.has_value()) << c.name;
    EXPECT_EQ(answer.error().code, c.code) << c.name;
    EXPECT_EQ(answer.error().message, c.message) << c.name;
  }
  // An empty request is a success with no items, not an error.
  EXPECT_THAT(ensure({}), ::testing::Optional(::testing::IsEmpty()));
  // Nothing was synchronised in this test, so the log must be wholly empty: no case got as far as
  // the provider.
  EXPECT_TRUE(google_.requests().empty());
}

TEST_F(OnDemandTest, MissingIdsAreFetchedInChunksOfTheBatchSize) {
  rebuild_with_batch(2);
  for (const char* id : {"c1", "c2", "c3", "c4", "c5"}) add_letter(id);
  ASSERT_TRUE(ensure({"c1", "c2", "c3", "c4", "c5"}).has_value());
  // Chunks 2, 2, 1: two batches and one single get.
  EXPECT_EQ(google_.count("POST /batch"), 2);
  EXPECT_EQ(google_.count("GET /gmail/v1/users/me/messages/c5"), 1);
}

// With two ids a chunk, e1 and e2, e3 and e4, and e5 and e6 are fetched and stored in turn. The
// failure of the last pair must not undo the first two.
TEST_F(OnDemandTest, AFailingChunkEndsTheCallAndKeepsEarlierChunksStored) {
  rebuild_with_batch(2);
  for (const char* id : {"e1", "e2", "e3", "e4", "e5", "e6"}) add_letter(id);
  // The third chunk's batch keeps failing.
  hub_->on_mail = [&](int call) {
    // The hook gets the number of the mail call, one for each chunk, so the fault is set just
    // before the third request. It is repeated 100 times so that retries do not get past it.
    if (call == 3) google_.fail("POST /batch", {.status = 503}, 100);
  };
  const auto answer = ensure({"e1", "e2", "e3", "e4", "e5", "e6"});
  // The caller gets one error for the whole call and not a list with four ids and two failures;
  // what was stored shows only in the store.
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error().code, ErrorCode::kProviderUnavailable);
  EXPECT_TRUE(answer.error().retryable);
  for (const char* id : {"e1", "e2", "e3", "e4"}) EXPECT_TRUE(message(id).has_value()) << id;
  EXPECT_FALSE(message("e5").has_value());
}

// A refusal of one id inside an answered batch is that id's entry, with the provider's kind.
TEST_F(OnDemandTest, ARefusedIdInsideABatchKeepsTheProvidersErrorKind) {
  for (const char* id : {"p1", "p2"}) add_letter(id);
  google_.refuse("p2", 403);
  const auto items = ensure({"p1", "p2"});
  ASSERT_TRUE(items.has_value()) << items.error().message;
  ASSERT_EQ(items->size(), 2u);
  EXPECT_EQ((*items)[0], ingested(id_of("p1")));
  const auto* failure = std::get_if<IngestFailure>(&(*items)[1]);
  ASSERT_NE(failure, nullptr);
  EXPECT_EQ(failure->id, "p2");
  // A 403 must not be reported as not found, which would tell the caller that the message does not
  // exist.
  EXPECT_FALSE(failure->error.is<PError::NotFound>());
}

// Bytes downloaded while the account was reset are not stored, and the ask finds nothing.
TEST_F(OnDemandTest, BytesFetchedAcrossAnAccountResetAreNotStored) {
  const AttachmentId id = remote_attachment("a8", "att-8");
  // The hook below dereferences the stored cursor, so one has to be there before the ask.
  put_cursor(fresh_cursor());
  // The hook runs when the service asks the hub for the mail provider. Raising the generation
  // there puts the reset between the start of the ask and the storing of the bytes.
  hub_->on_mail = [&](int) {
    auto row = *cursor();
    ++row.reconcile_generation;
    put_cursor(row);
  };
  const auto answer = attachment(id);
  hub_->on_mail = nullptr;
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error(), ApiError(ErrorCode::kNotFound, "not found"));
  // The download did take place, so the not-found answer comes from refusing to store its bytes
  // and not from skipping the request.
  EXPECT_EQ(google_.count("GET /gmail/v1/users/me/messages/a8/attachments/att-8"), 1);
  EXPECT_FALSE(attachments_of("a8")[0].has_blob);
}

TEST_F(OnDemandTest, AttachmentBytesComeFromTheRawMessageAndAreStoredOnce) {
  add_letter("a1", {{"report.pdf", "application/pdf", std::string(kOnDemandPdf)}});
  sync_in({"a1"}, MessageFormat::kRaw);
  const auto rows = attachments_of("a1");
  ASSERT_EQ(rows.size(), 1u);
  // The raw body is in the store by now. The count must stay the same over both asks below: the
  // first cuts the bytes out of that body, the second reads what the first stored.
  const auto before = google_.requests().size();

  const auto first = attachment(rows[0].id);
  ASSERT_TRUE(first.has_value()) << first.error().message;
  EXPECT_EQ(first->bytes, kOnDemandPdf);
  EXPECT_EQ(first->file_name, "report.pdf");
  EXPECT_EQ(first->mime_type, "application/pdf");
  EXPECT_EQ(first->flag, 1);
  EXPECT_EQ(first->open_verdict, 2);
  EXPECT_TRUE(attachments_of("a1")[0].has_blob);
  // The whole answer is compared, so the name, type and verdict must also be the same when the
  // bytes come from the store.
  EXPECT_EQ(attachment(rows[0].id), first);
  EXPECT_EQ(google_.requests().size(), before);
}

TEST_F(OnDemandTest, AttachmentWithoutItsRawMessageFetchesTheRawBodyFirst) {
  add_letter("a2", {{"notes.txt", "text/plain", "plain notes"}});
  // The raw sync is needed first because it creates the attachment row whose id is asked for.
  sync_in({"a2"}, MessageFormat::kRaw);
  const auto rows = attachments_of("a2");
  ASSERT_EQ(rows.size(), 1u);
  // Forget the raw body, as a message synchronised with headers only would be.
  exec("UPDATE message SET raw_blob_id = NULL, body_state = 'metadata' WHERE remote_id = 'a2'");
  const auto bytes = attachment(rows[0].id);
  ASSERT_TRUE(bytes.has_value()) << bytes.error().message;
  EXPECT_EQ(bytes->bytes, "plain notes");
  // The raw body fetched on the way to the attachment is kept, not just used for this answer.
  EXPECT_EQ(message("a2")->body_state, BodyState::kRaw);
}

TEST_F(OnDemandTest, AttachmentWithARemoteIdIsDownloadedOnTheInteractiveLane) {
  const auto bytes = attachment(remote_attachment("a3", "att-9"));
  ASSERT_TRUE(bytes.has_value()) << bytes.error().message;
  EXPECT_EQ(bytes->bytes, "remote bytes");
  EXPECT_EQ(bytes->mime_type, "application/octet-stream");
  EXPECT_EQ(google_.count("GET /gmail/v1/users/me/messages/a3/attachments/att-9"), 1);
  EXPECT_EQ(gate_->lanes.back(), google::Priority::kInteractive);
}

// Two asks at once for the same remote attachment: the second waits for the first and finds
// the bytes stored.
TEST_F(OnDemandTest, ConcurrentAsksForOneAttachmentReachTheProviderOnce) {
  // The attachment has a remote id and no stored bytes, so either ask alone would download it.
  const AttachmentId attachment_id = remote_attachment("a7", "att-7");
  // The download answers only after a while, so that the second ask arrives meanwhile.
  google_.fail("GET /gmail/v1/users/me/messages/a7/attachments/att-7",
               {.status = 200,
                .body = R"({"attachmentId":"att-7","size":12,"data":"cmVtb3RlIGJ5dGVz"})",
                .hang = std::chrono::milliseconds(300)});
  // Two threads let the asks truly overlap; on one thread a blocking download could hide a missing
  // wait.
  asio::thread_pool pool(2);
  auto ask = [&] {
    // The coroutine starts on the pool at once and the future carries its result, so calling ask
    // twice starts both before either is read.
    return asio::co_spawn(pool,
                          ingest_->ensure_attachment(kernel::Caller::system(), attachment_id, 0),
                          asio::use_future);
  };
  auto first = ask();
  auto second = ask();
  const auto a = first.get();
  const auto b = second.get();
  pool.join();
  ASSERT_TRUE(a.has_value()) << a.error().message;
  ASSERT_TRUE(b.has_value()) << b.error().message;
  EXPECT_EQ(a->bytes, "remote bytes");
  EXPECT_EQ(b->bytes, "remote bytes");
  EXPECT_EQ(google_.count("GET /gmail/v1/users/me/messages/a7/attachments/att-7"), 1);
}

// Overlapping asks for messages wait for each other; each id is fetched once.
TEST_F(OnDemandTest, OverlappingMessageAsksFetchEachIdOnce) {
  for (const char* id : {"o1", "o2", "o3"}) add_letter(id);
  asio::thread_pool pool(3);
  auto ask = [&](std::vector<std::string> ids) {
    return asio::co_spawn(
        pool,
        ingest_->ensure_messages(kernel::Caller::system(), kAccount, std::move(ids),
                                 MessageFormat::kRaw, Priority::kInteractive),
        asio::use_future);
  };
  // o2 is in all three asks. The third names the first one's ids in the other order: if ids were
  // locked one by one as listed, those two could wait for each other for ever.
  auto first = ask({"o1", "o2"});
  auto second = ask({"o2", "o3"});
  auto third = ask({"o2", "o1"});
  for (auto* answer : {&first, &second, &third}) {
    const auto items = answer->get();
    ASSERT_TRUE(items.has_value()) << items.error().message;
  }
  pool.join();
  // Requests inside a batch are in the log too, so comparing the whole path counts o2 however it
  // was fetched.
  int o2_fetches = 0;
  for (const auto& r : google_.requests()) {
    if (r.path == "/gmail/v1/users/me/messages/o2") ++o2_fetches;
  }
  EXPECT_EQ(o2_fetches, 1);
  for (const char* id : {"o1", "o2", "o3"}) EXPECT_EQ(message(id)->body_state, BodyState::kRaw);
}

// Three kinds of failure must differ: a known row whose bytes cannot be found, an attachment that
// is unknown or deleted, and a caller without access to the account.
TEST_F(OnDemandTest, AttachmentFailuresAreToldApart) {
  add_letter("a4", {{"report.pdf", "application/pdf", std::string(kOnDemandPdf)}});
  sync_in({"a4"}, MessageFormat::kRaw);
  const AttachmentRow original = attachments_of("a4")[0];
  const MessageId id = id_of("a4");
  // Rows whose part ids read as the same part, or not at all (past 32 bits it must not wrap
  // round to the same part).
  std::vector<AttachmentRow> rows;
  // Adds 2^32 to the part id. An id of 2, say, becomes 4294967298, which cut to 32 bits would be 2
  // again and would wrongly find the PDF.
  const std::string wrapped = std::to_string(std::stoull(original.part_id) + 4'294'967'296ULL);
  // The order matters below: only the first form, with a plus sign, still reads as the original
  // part.
  for (const std::string& part :
       {"+" + original.part_id, "x" + original.part_id, std::string(), wrapped}) {
    AttachmentRow row = original;
    row.part_id = part;
    rows.push_back(row);
  }
  ASSERT_TRUE(access().write([&](SyncTx& tx) { return tx.put_attachments(id, rows); }).has_value());
  const auto stored_rows = attachments_of("a4");
  // Four and not five: put_attachments replaced the row that the sync had made.
  ASSERT_EQ(stored_rows.size(), 4u);
  // The default value turns a failed answer into empty bytes, so the comparison fails instead of
  // the dereference.
  EXPECT_EQ(attachment(stored_rows[0].id).value_or(kernel::AttachmentBytes{}).bytes, kOnDemandPdf);
  for (std::size_t i = 1; i < 4; ++i) {
    const auto failed = attachment(stored_rows[i].id);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error(), ApiError(ErrorCode::kNotFound, "not found"))
        << stored_rows[i].part_id;
  }
  EXPECT_EQ(attachment(AttachmentId(9999)).error(),
            ApiError(ErrorCode::kNotFound, std::string(kAttachmentNotFound)));
  seed_account(2);
  // This row's bytes were stored by the ask above, yet the scope still decides first.
  EXPECT_EQ(attachment(stored_rows[0].id, caller_of({AccountId(2)})).error().code,
            ErrorCode::kPermissionDenied);
  tombstone("a4");
  EXPECT_EQ(attachment(stored_rows[1].id).error().message, kAttachmentNotFound);
  EXPECT_EQ(attachment(stored_rows[1].id, caller_of({AccountId(2)})).error().code,
            ErrorCode::kPermissionDenied)
      << "the scope is checked before the tombstone";
}

// A raw fetch that leaves the body unstored (the provider refusing or failing the one id)
// makes an uncached attachment unavailable; a fetch that cannot start is the answer itself.
TEST_F(OnDemandTest, UnreachableProviderLeavesAnUncachedAttachmentUnavailable) {
  struct Case {
    int status;  // of the message's get; 0: the hub has no provider for the account
    ApiError error;
  };
  const std::vector<Case> cases = {
      {503, ApiError(ErrorCode::kOffline, std::string(kAttachmentUnreachable), true)},
      {429, ApiError(ErrorCode::kOffline, std::string(kAttachmentUnreachable), true)},
      {0, ApiError(ErrorCode::kProviderUnavailable, "provider unavailable")},
  };
  for (const auto& c : cases) {
    // Each case has its own message, so nothing stored for one can answer the next.
    const std::string id = "a5-" + std::to_string(c.status);
    add_letter(id, {{"report.pdf", "application/pdf", std::string(kOnDemandPdf)}});
    sync_in({id}, MessageFormat::kRaw);
    const auto row = attachments_of(id)[0];
    // The attachment row stays while the raw body is forgotten, so the bytes can only come from
    // the provider.
    exec("UPDATE message SET raw_blob_id = NULL, body_state = 'metadata' WHERE remote_id = '" + id +
         "'");
    const std::string get = "GET /gmail/v1/users/me/messages/" + id;
    // The fault is set after sync_in, which needs the same request to succeed.
    if (c.status != 0) google_.fail(get, {.status = c.status}, 100);
    if (c.status == 0) hub_->unreachable.insert(kAccount.value());
    const auto answer = attachment(row.id);
    // Both faults are lifted before the ASSERT, so the next case can synchronise its message.
    google_.clear_faults(get);
    hub_->unreachable.clear();
    ASSERT_FALSE(answer.has_value()) << c.status;
    EXPECT_EQ(answer.error(), c.error) << c.status;
  }
}

TEST_F(OnDemandTest, OpenVerdictAllowsSaveOnlyDocumentsAfterInspection) {
  add_letter("a6");
  sync_in({"a6"}, MessageFormat::kRaw);
  const MessageId id = id_of("a6");
  struct Case {
    const char* name;
    const char* mime;
    DangerClass danger;
    std::uint8_t verdict;
  };
  // Both save-only rows are asked for, but only the word-processor document gets verdict 1; the
  // program keeps 2, as does the openable PDF.
  const std::vector<Case> cases = {
      {"report.docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document",
       DangerClass::kSaveOnly, 1},
      {"setup.exe", "application/octet-stream", DangerClass::kSaveOnly, 2},
      {"report.pdf", "application/pdf", DangerClass::kOpenable, 2},
  };
  std::vector<AttachmentRow> rows;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    AttachmentRow row;
    // The letter itself has no such parts. The ids 10, 11 and 12 only join each row to the blob
    // stored for it.
    row.part_id = std::to_string(10 + i);
    row.filename_safe = cases[i].name;
    row.mime_declared = cases[i].mime;
    row.danger = cases[i].danger;
    rows.push_back(row);
  }
  const std::string bytes = "content";
  // The view borrows the string's memory, so bytes must live until the write is done.
  const ByteView view{reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()};
  ASSERT_TRUE(access()
                  .write([&](SyncTx& tx) -> Result<void> {
                    // The rows go in before their blobs, because a blob is put by message and part
                    // id on a row that is there.
                    ORVEL_TRY_VOID(tx.put_attachments(id, rows));
                    for (const auto& row : rows) {
                      ORVEL_TRY_VOID(tx.put_attachment_blob(id, row.part_id, view));
                    }
                    return {};
                  })
                  .has_value());
  const auto stored_rows = attachments_of("a6");
  ASSERT_EQ(stored_rows.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto answer = attachment(stored_rows[i].id);
    ASSERT_TRUE(answer.has_value()) << cases[i].name;
    EXPECT_EQ(answer->open_verdict, cases[i].verdict) << cases[i].name;
    EXPECT_EQ(answer->danger, static_cast<std::uint8_t>(cases[i].danger)) << cases[i].name;
  }
}

}  // namespace
}  // namespace orvel::sync::testing
