// Sending drafts on a real encrypted database with the real actions service, outbox and
// send worker over the fake Google server: the send lock and its unlock, the preparation of
// large messages outside the writer, draft.send by the front end ending in the provider's
// sent mail, and an outside caller's send held for a user approval bound to the frozen
// message.
#include <algorithm>
#include <nlohmann/json.hpp>

#include "fixture.h"
#include "orvel/actions/outbox.h"
#include "orvel/actions/send_worker.h"
#include "orvel/base/base64.h"
#include "orvel/compose/drafts_api.h"
#include "orvel/compose/hooks.h"
#include "orvel/compose/mime.h"
#include "orvel/compose/ops.h"
#include "orvel/compose/remote.h"
#include "orvel/compose/remote_pass.h"
#include "orvel/mail/build.h"
#include "orvel/store/blob.h"
#include "orvel/sync/on_demand.h"
#include "orvel/sync/pipeline.h"
#include "orvel/testing/log_capture.h"
#include "orvel/testing/sync_fixture.h"

namespace orvel::compose {
namespace {

using kernel::Caller;
using nlohmann::json;
using testing::ApiErrorIs;
using testing::IsOk;

class DraftSend : public testing::ComposeOpsTest {
 protected:
  DraftSend() {
    sync::testing::point_at_fake(*client_, google_, tokens_, gate_);
    hub_ = std::make_shared<sync::testing::LoopbackGmailHub>(
        std::make_shared<google::GmailProvider>(client_, true));
  }

  // A draft of mailbox 1 with two To, one Cc and one Bcc recipient, at revision 2.
  json sendable(Caller caller = Caller::ui("main")) {
    auto draft = created({{"mode", "new"},
                          {"accountId", 1},
                          {"subject", "Quarterly numbers"},
                          {"to", json::array({{{"address", "bo@x.org"}, {"name", "Bo"}},
                                              {{"address", "cy@x.org"}}})},
                          {"cc", json::array({{{"address", "di@x.org"}}})}},
                         caller);
    auto updated = call("draft.update",
                        {{"draftId", draft.at("draftId")},
                         {"baseRev", 1},
                         {"patch", {{"bcc", set(json::array({{{"address", "ed@x.org"}}}))}}}},
                        std::move(caller));
    EXPECT_TRUE(updated.has_value()) << updated.error().message;
    return draft;
  }

  // A sendable draft holding one forwarded attachment still pending on message 5's part 2.
  json with_pending_forward(std::int64_t source) {
    auto draft = sendable();
    auto row = load(id_of(draft));
    StoredAttachment pending;
    pending.id = "a";
    pending.filename = "a.pdf";
    pending.mime = "application/pdf";
    pending.size = 10;
    pending.pending_source = source;
    pending.pending_part = PendingPart{"r5", "2"};
    row.attachments = {pending};
    EXPECT_THAT(write([&](store::WriteTx& tx) { return drafts::save(tx, row); }), IsOk());
    return draft;
  }

  std::uint32_t rev_of(const json& draft) {
    return static_cast<std::uint32_t>(std::stoul(column(draft, "local_rev")));
  }

  kernel::OpResult send(const json& draft, Caller caller = Caller::ui("main"),
                        std::optional<std::int64_t> track_days = std::nullopt,
                        std::optional<std::uint32_t> rev = std::nullopt) {
    json input = {{"draftId", draft.at("draftId")}, {"rev", rev.value_or(rev_of(draft))}};
    if (track_days) input["trackDays"] = *track_days;
    return call("draft.send", std::move(input), std::move(caller));
  }

  // Attaches `size` bytes of text as one file.
  void attach(const json& draft, std::size_t size, Caller caller = Caller::ui("main")) {
    std::string bytes(size, 'q');
    auto attached = call("draft.attachBytes",
                         {{"draftId", draft.at("draftId")},
                          {"filename", "notes.txt"},
                          {"mime", "text/plain"},
                          {"dataBase64", base::base64url(bytes)}},
                         std::move(caller));
    ASSERT_TRUE(attached.has_value()) << attached.error().message;
  }

  // Undoes the action that an operation answered, as the front end's undo does.
  void undo(const json& applied) {
    auto undone = db().write([&](store::WriteTx& tx) -> std::expected<void, store::StoreError> {
      auto done = actions_->undo(
          tx, Caller::ui("main"),
          ids::ActionId(*contract::Uuid::parse(applied.at("actionId").get<std::string>())));
      EXPECT_TRUE(done.has_value()) << (done ? "" : done.error().message);
      return {};
    });
    ASSERT_TRUE(undone.has_value());
  }

  std::vector<std::uint8_t> blob_bytes(std::int64_t blob) {
    auto bytes = db().read([&](const store::Connection& c) { return store::blob::read(c, blob); });
    EXPECT_TRUE(bytes.has_value());
    return bytes.value_or(std::vector<std::uint8_t>{});
  }

  std::string sent_raw() {
    std::string raw;
    google_.mailbox([&](::orvel::testing::FakeMailbox& m) {
      for (const auto& [id, message] : m.messages) {
        if (std::find(message.label_ids.begin(), message.label_ids.end(), "SENT") !=
            message.label_ids.end()) {
          raw = message.raw;
        }
      }
    });
    return raw;
  }

  ::orvel::testing::FakeGoogle google_;
  std::shared_ptr<sync::testing::FetchTokens> tokens_ =
      std::make_shared<sync::testing::FetchTokens>();
  std::shared_ptr<sync::testing::FetchGate> gate_ = std::make_shared<sync::testing::FetchGate>();
  std::shared_ptr<google::GoogleClient> client_ = std::make_shared<google::GoogleClient>();
};

// ---- draft.send by the front end ------------------------------------------------------------

TEST_F(DraftSend, AFrontEndSendEndsInTheProvidersSentMail) {
  const auto draft = sendable();
  auto sent = send(draft, Caller::ui("main"), 3);
  ASSERT_TRUE(sent.has_value()) << sent.error().message;
  const auto outbox = sent->at("outboxId").get<std::string>();
  EXPECT_EQ(text("SELECT action_id FROM outbox WHERE id='" + outbox + "'"),
            sent->at("actionId").get<std::string>());
  EXPECT_EQ(sent->at("sendAt").get<std::int64_t>(),
            count("SELECT send_at FROM outbox WHERE id='" + outbox + "'"));
  EXPECT_EQ(sent->at("sendAt").get<std::int64_t>(), now() + 10'000);
  EXPECT_FALSE(sent->at("undo").is_null());
  EXPECT_EQ(column(draft, "state"), "locked");
  EXPECT_EQ(column(draft, "track_days"), "3");
  EXPECT_EQ(count("SELECT track_days FROM outbox WHERE id='" + outbox + "'"), 3);
  EXPECT_EQ(
      text("SELECT kind FROM action WHERE id='" + sent->at("actionId").get<std::string>() + "'"),
      "send");
  const auto send_id = text("SELECT send_id FROM outbox WHERE id='" + outbox + "'");

  tick(10'000);
  auto dispatched = ::orvel::testing::run(
      io_, actions::outbox::dispatch(context(), ids::OutboxId(*contract::Uuid::parse(outbox))));
  io_.restart();
  ASSERT_THAT(dispatched, IsOk());
  EXPECT_EQ(text("SELECT state FROM outbox WHERE id='" + outbox + "'"), "sent");
  EXPECT_EQ(column(draft, "state"), "sent");
  const auto raw = sent_raw();
  EXPECT_NE(raw.find("X-Orvel-Send-Id: " + send_id), std::string::npos) << raw;
  EXPECT_NE(raw.find("Subject: Quarterly numbers"), std::string::npos);
  EXPECT_NE(raw.find("bo@x.org"), std::string::npos);
  EXPECT_EQ(raw.find("X-Orvel-Draft-Id"), std::string::npos);
  // The frozen message went with the outbox row: no reference is left behind.
  EXPECT_EQ(count("SELECT count(*) FROM blob WHERE kind='mime' AND refcount>0"), 0);
}

// An attachment holds one reference on its blob for as long as its draft row lasts: a discard
// keeps it for the undo, a sent draft keeps it with its row; the purge of a discarded draft
// and the erase of its mailbox give it back.
TEST_F(DraftSend, AnAttachmentsBlobIsHeldAsLongAsItsDraftRow) {
  const auto discarded = sendable();
  const auto sent_draft = sendable();
  attach(discarded, 40);
  attach(sent_draft, 40);
  const auto blob = count("SELECT id FROM blob WHERE kind='attachment'");
  const auto refs = [&] {
    return count("SELECT refcount FROM blob WHERE id=" + std::to_string(blob));
  };
  ASSERT_EQ(refs(), 2);

  auto deleted = call("draft.delete", {{"draftId", discarded.at("draftId")}});
  ASSERT_TRUE(deleted.has_value()) << deleted.error().message;
  EXPECT_EQ(column(discarded, "state"), "discarded");
  EXPECT_EQ(refs(), 2) << "kept for the undo";
  undo(*deleted);
  EXPECT_EQ(column(discarded, "state"), "editing");
  EXPECT_EQ(refs(), 2);
  ASSERT_TRUE(call("draft.delete", {{"draftId", discarded.at("draftId")}}).has_value());

  auto sent = send(sent_draft);
  ASSERT_TRUE(sent.has_value()) << sent.error().message;
  tick(10'000);
  auto dispatched = ::orvel::testing::run(
      io_, actions::outbox::dispatch(context(), ids::OutboxId(*contract::Uuid::parse(
                                                    sent->at("outboxId").get<std::string>()))));
  io_.restart();
  ASSERT_THAT(dispatched, IsOk());
  EXPECT_EQ(column(sent_draft, "state"), "sent");
  EXPECT_EQ(refs(), 2) << "the sent draft still lists the attachment";

  // Thirty days on, the remote draft pass purges the discarded draft.
  tick(2'592'000'000);
  auto passed = ::orvel::testing::run(io_, remote::tick(*hub_, now(), db(), *compose_));
  io_.restart();
  ASSERT_THAT(passed, IsOk());
  EXPECT_EQ(count("SELECT count(*) FROM draft WHERE id='" +
                  discarded.at("draftId").get<std::string>() + "'"),
            0);
  EXPECT_EQ(refs(), 1);

  ASSERT_THAT(write([&](store::WriteTx& tx) { return compose_->erase_rows(tx, 1); }), IsOk());
  EXPECT_EQ(refs(), 0);
}

// Undo during the undo-send window cancels the outbox row and hands the draft back for
// editing; its frozen message is released once, by the outbox row that owned it.
TEST_F(DraftSend, UndoingASendHandsTheDraftBack) {
  const auto draft = sendable();
  auto sent = send(draft);
  ASSERT_TRUE(sent.has_value()) << sent.error().message;
  const auto blob = json::parse(column(draft, "frozen_json")).at("blobId").get<std::int64_t>();
  EXPECT_EQ(count("SELECT refcount FROM blob WHERE id=" + std::to_string(blob)), 1);
  tick(3'000);
  undo(*sent);
  EXPECT_EQ(text("SELECT state FROM outbox"), "cancelled");
  EXPECT_EQ(column(draft, "state"), "editing");
  EXPECT_EQ(column(draft, "ifnull(frozen_json, 'none')"), "none");
  EXPECT_EQ(count("SELECT refcount FROM blob WHERE id=" + std::to_string(blob)), 0);
  // The same revision can be sent again.
  EXPECT_TRUE(send(draft).has_value());
}

// Send & archive: the archive of the answered conversation is applied under the send's key;
// undoing the send within its window takes the archive back too.
TEST_F(DraftSend, SendAndArchiveIsTakenBackWithTheSend) {
  exec(
      "INSERT INTO message_body(message_id, text_plain, sanitizer_version, extractor_version) "
      "VALUES (5, 'Shall we meet at noon?', 1, 1)");
  const auto reply = created({{"mode", "reply"}, {"messageId", 5}});
  auto sent = send(reply);
  ASSERT_TRUE(sent.has_value()) << sent.error().message;
  const auto send_action = sent->at("actionId").get<std::string>();
  std::string archive_action;
  auto archived = db().write([&](store::WriteTx& tx) -> std::expected<void, store::StoreError> {
    contract::actions::ActionRequest request;
    request.kind = contract::actions::kind::Archive{};
    contract::actions::target::Threads threads;
    threads.thread_ids.emplace_back(10);
    request.target = std::move(threads);
    request.idempotency_key = "send-archive:" + send_action;
    auto done = actions_->apply(tx, Caller::ui("main"), request);
    EXPECT_TRUE(done.has_value()) << (done ? "" : done.error().message);
    if (done) archive_action = done->action_id.to_string();
    return {};
  });
  ASSERT_TRUE(archived.has_value());
  ASSERT_FALSE(archive_action.empty());
  EXPECT_EQ(text("SELECT status FROM action WHERE id='" + archive_action + "'"), "applied");
  tick(3'000);
  auto undone = db().write([&](store::WriteTx& tx) -> std::expected<void, store::StoreError> {
    auto done =
        actions_->undo(tx, Caller::ui("main"), ids::ActionId(*contract::Uuid::parse(send_action)));
    EXPECT_TRUE(done.has_value()) << (done ? "" : done.error().message);
    return {};
  });
  ASSERT_TRUE(undone.has_value());
  EXPECT_EQ(column(reply, "state"), "editing");
  EXPECT_EQ(text("SELECT status FROM action WHERE id='" + archive_action + "'"), "undone");
}

TEST_F(DraftSend, RefusalsWriteNothing) {
  const auto draft = sendable();
  const auto rev = rev_of(draft);
  struct Case {
    const char* name;
    std::optional<std::int64_t> track_days;
    std::uint32_t rev;
    ErrorCode code;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"no track days below 1", 0, rev, ErrorCode::kValidationFailed, "trackDays must be 1..=365"},
      {"no track days above 365", 366, rev, ErrorCode::kValidationFailed,
       "trackDays must be 1..=365"},
      {"an older revision", std::nullopt, rev - 1, ErrorCode::kConflict, "draft changed since rev"},
      {"a revision not yet saved", std::nullopt, rev + 1, ErrorCode::kConflict,
       "draft changed since rev"},
      // The preparation checks the revision before the days are looked at.
      {"an older revision with track days 0", 0, rev - 1, ErrorCode::kConflict,
       "draft changed since rev"},
      // Past the unsigned 16 bits of the field, the input itself does not decode.
      {"track days of 65536", 65'536, rev, ErrorCode::kValidationFailed,
       "input does not match the operation schema"},
      {"negative track days", -1, rev, ErrorCode::kValidationFailed,
       "input does not match the operation schema"},
  };
  for (const auto& c : cases) {
    auto out = send(draft, Caller::ui("main"), c.track_days, c.rev);
    ASSERT_FALSE(out.has_value()) << c.name;
    EXPECT_EQ(out.error().code, c.code) << c.name;
    EXPECT_EQ(out.error().message, c.message) << c.name;
    if (c.message == "trackDays must be 1..=365") {
      EXPECT_EQ(testing::field_error(out.error()),
                (std::pair<std::string, std::string>{"trackDays", "out_of_range"}));
    }
    EXPECT_EQ(column(draft, "state"), "editing") << c.name;
    EXPECT_EQ(column(draft, "ifnull(track_days, 'none')"), "none") << c.name;
    EXPECT_EQ(count("SELECT count(*) FROM outbox"), 0) << c.name;
    EXPECT_EQ(count("SELECT count(*) FROM action"), 0) << c.name;
  }
  // The two ends of the range are kept.
  ASSERT_TRUE(send(draft, Caller::ui("main"), 365).has_value());
  EXPECT_EQ(column(draft, "track_days"), "365");
  EXPECT_THAT(send(draft), ApiErrorIs(ErrorCode::kConflict, "draft is not editable"));
  const auto other = sendable();
  ASSERT_TRUE(send(other, Caller::ui("main"), 1).has_value());
  EXPECT_EQ(column(other, "track_days"), "1");
}

// Without trackDays the draft's own days stay, for the user's send and an outside one.
TEST_F(DraftSend, OmittedTrackDaysKeepTheDraftsOwn) {
  struct Case {
    const char* name;
    json draft;
    Caller caller;
  };
  const std::vector<Case> cases = {
      {"front end", sendable(), Caller::ui("main")},
      {"outside client", sendable(testing::mcp(5)), testing::mcp(5)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    exec("UPDATE draft SET track_days=12 WHERE id='" + c.draft.at("draftId").get<std::string>() +
         "'");
    (void)send(c.draft, c.caller);
    EXPECT_EQ(column(c.draft, "state"), "locked");
    EXPECT_EQ(column(c.draft, "track_days"), "12");
  }
  EXPECT_EQ(count("SELECT track_days FROM outbox"), 12);
}

// A draft past editing is not rendered again, at its own revision or any other.
TEST_F(DraftSend, ADraftPastEditingIsNotEditable) {
  for (const char* state : {"sent", "discarded", "conflict_copy"}) {
    SCOPED_TRACE(state);
    const auto draft = sendable();
    const auto rev = rev_of(draft);
    exec(std::string("UPDATE draft SET state='") + state + "' WHERE id='" +
         draft.at("draftId").get<std::string>() + "'");
    EXPECT_THAT(send(draft, Caller::ui("main"), std::nullopt, rev),
                ApiErrorIs(ErrorCode::kConflict, "draft is not editable"));
    EXPECT_EQ(rev_of(draft), rev);
  }
  EXPECT_EQ(count("SELECT count(*) FROM outbox"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM action"), 0);
}

// ---- draft.send by an outside caller --------------------------------------------------------

TEST_F(DraftSend, AnOutsideSendLocksTheDraftAndWaitsForTheUsersApproval) {
  const auto users = sendable();
  const auto own = sendable(testing::mcp(5));
  const auto others = sendable(testing::mcp(6));
  struct Refusal {
    const char* name;
    json draft;
    Caller caller;
    ErrorCode code;
    std::string message;
  };
  const std::vector<Refusal> refusals = {
      {"the user's draft", users, testing::mcp(5), ErrorCode::kPermissionDenied,
       "MCP clients may only change drafts they created"},
      {"another client's draft", others, testing::mcp(5), ErrorCode::kPermissionDenied,
       "MCP clients may only change drafts they created"},
      {"a mailbox outside its scope", own, testing::mcp(5, {kernel::AccountId(2)}),
       ErrorCode::kNotFound, "draft not found"},
  };
  for (const auto& r : refusals) {
    const auto before = column(r.draft, "state");
    EXPECT_THAT(send(r.draft, r.caller), ApiErrorIs(r.code, r.message)) << r.name;
    EXPECT_EQ(column(r.draft, "state"), before) << r.name;
    EXPECT_EQ(column(r.draft, "ifnull(frozen_json, 'none')"), "none") << r.name;
  }
  EXPECT_EQ(count("SELECT count(*) FROM approval"), 0);

  auto asked = send(own, testing::mcp(5), 7);
  ASSERT_FALSE(asked.has_value());
  EXPECT_EQ(asked.error().code, ErrorCode::kApprovalRequired);
  EXPECT_EQ(asked.error().message, "user approval required");
  // The answer names the pending approval the user is asked about.
  EXPECT_EQ(asked.error().details,
            contract::error::ErrorDetails{contract::error::details::Approval{
                ids::ApprovalId(*contract::Uuid::parse(text("SELECT id FROM approval")))}});
  EXPECT_EQ(column(own, "state"), "locked");
  EXPECT_EQ(column(own, "track_days"), "7");
  EXPECT_EQ(count("SELECT count(*) FROM outbox"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM approval WHERE state='pending' AND kind='mcp_send'"), 1);
  EXPECT_EQ(count("SELECT expires_at FROM approval"), now() + 86'400'000);
  // Bound to exactly the frozen bytes.
  const auto frozen = json::parse(column(own, "frozen_json"));
  const auto bytes = blob_bytes(frozen.at("blobId").get<std::int64_t>());
  EXPECT_EQ(text("SELECT hex(payload_hash) FROM approval"), [&] {
    auto hex = frozen.at("hash").get<std::string>();
    std::transform(hex.begin(), hex.end(), hex.begin(), ::toupper);
    return hex;
  }());
  EXPECT_EQ(frozen.at("hash").get<std::string>(),
            text("SELECT lower(hex(sha256)) FROM blob WHERE id=" +
                 std::to_string(frozen.at("blobId").get<std::int64_t>())));
  EXPECT_EQ(static_cast<std::int64_t>(bytes.size()), frozen.at("size").get<std::int64_t>());
  // Every recipient is shown, To first.
  const auto summary = json::parse(text("SELECT summary_json FROM approval"));
  std::vector<std::string> shown;
  for (const auto& a : summary.at("to")) shown.push_back(a.at("address").get<std::string>());
  EXPECT_EQ(shown, (std::vector<std::string>{"bo@x.org", "cy@x.org", "di@x.org", "ed@x.org"}));
  EXPECT_EQ(summary.at("subject"), "Quarterly numbers");
  EXPECT_EQ(summary.at("to").at(0),
            (json{{"address", "bo@x.org"}, {"name", "Bo"}, {"participantId", nullptr}}));
  EXPECT_EQ(summary.at("draftId"), own.at("draftId"));
  EXPECT_EQ(summary.at("rev"), rev_of(own));
  EXPECT_EQ(summary.at("accountId"), 1);
  EXPECT_EQ(count("SELECT account_id FROM approval"), 1);
  // Asking again for the same revision finds the draft already frozen.
  EXPECT_THAT(send(own, testing::mcp(5)),
              ApiErrorIs(ErrorCode::kConflict, "draft is not editable"));
}

// An outside send refused after the draft was found leaves neither track days, nor a lock,
// nor an approval; the system, which has no creator, may ask to send any draft.
TEST_F(DraftSend, AnOutsideSendRefusedWritesNothingAndTheSystemMayAskForAnyDraft) {
  const auto own = sendable(testing::mcp(5));
  for (const std::int64_t days : {0, 366}) {
    EXPECT_THAT(send(own, testing::mcp(5), days),
                ApiErrorIs(ErrorCode::kValidationFailed, "trackDays must be 1..=365"))
        << days;
  }
  EXPECT_THAT(send(own, testing::mcp(5), std::nullopt, rev_of(own) - 1),
              ApiErrorIs(ErrorCode::kConflict, "draft changed since rev"));
  EXPECT_EQ(column(own, "state"), "ai_proposed");
  EXPECT_EQ(column(own, "ifnull(track_days, 'none')"), "none");
  EXPECT_EQ(column(own, "ifnull(frozen_json, 'none')"), "none");
  EXPECT_EQ(count("SELECT count(*) FROM approval"), 0);

  auto untitled = created(
      {{"mode", "new"}, {"accountId", 2}, {"to", json::array({{{"address", "bo@x.org"}}})}});
  EXPECT_THAT(send(untitled, Caller::system(), 365),
              ApiErrorIs(ErrorCode::kApprovalRequired, "user approval required"));
  EXPECT_EQ(column(untitled, "state"), "locked");
  EXPECT_EQ(column(untitled, "track_days"), "365");
  EXPECT_EQ(count("SELECT count(*) FROM approval WHERE state='pending' AND kind='mcp_send'"), 1);
  EXPECT_EQ(count("SELECT account_id FROM approval"), 2);
  const auto summary = json::parse(text("SELECT summary_json FROM approval"));
  EXPECT_EQ(summary.at("subject"), "");
  EXPECT_EQ(
      summary.at("to"),
      json::array({{{"address", "bo@x.org"}, {"name", nullptr}, {"participantId", nullptr}}}));
  EXPECT_EQ(count("SELECT count(*) FROM outbox"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM action"), 0);
}

// The preparation binds a forward's pending attachment to the stored row again, but only
// once the caller has been found to be allowed to send the draft.
TEST_F(DraftSend, PendingForwardsAreBoundAgainOnlyForACallerThatMaySendTheDraft) {
  exec(
      "INSERT INTO attachment(id, message_id, part_id, filename_safe, mime_declared, size, "
      "is_inline, danger) VALUES (100, 5, '2', 'a.pdf', 'application/pdf', 10, 0, 'openable')");
  const auto draft = with_pending_forward(99);  // a row sync has since replaced
  auto source = [&] {
    return json::parse(column(draft, "attachments_json"))[0].value("pendingSource", json()).dump();
  };
  const auto kept = [&] {
    return column(draft, "local_rev") + " " + column(draft, "updated_at") + " " +
           column(draft, "remote_state");
  };
  const auto before = kept();
  EXPECT_THAT(
      send(draft, testing::mcp(5)),
      ApiErrorIs(ErrorCode::kPermissionDenied, "MCP clients may only change drafts they created"));
  EXPECT_EQ(source(), "99");
  EXPECT_THAT(send(draft), ApiErrorIs(ErrorCode::kValidationFailed,
                                      "a forwarded attachment is not downloaded yet: retry, or "
                                      "remove it to send without it"));
  EXPECT_EQ(source(), "100");
  EXPECT_EQ(column(draft, "state"), "editing");
  EXPECT_EQ(kept(), before) << "binding again is no edit";
}

// A draft that is locked, sent or discarded keeps its pending sources: the preparation binds
// nothing again in it.
TEST_F(DraftSend, PendingForwardsOfAFrozenDraftAreLeftAsTheyAre) {
  exec(
      "INSERT INTO attachment(id, message_id, part_id, filename_safe, mime_declared, size, "
      "is_inline, danger) VALUES (100, 5, '2', 'a.pdf', 'application/pdf', 10, 0, 'openable')");
  for (const char* state : {"locked", "sent", "discarded", "editing"}) {
    SCOPED_TRACE(state);
    const auto draft = with_pending_forward(99);  // a row sync has since replaced
    exec(std::string("UPDATE draft SET state='") + state + "' WHERE id='" +
         id_of(draft).to_string() + "'");
    const kernel::frame::CallBase base{context(), Caller::ui("main"), now(), nullptr,
                                       store::AccountFilter::all()};
    ::orvel::testing::run(io_, ops::ensure_pending_attachments(base, id_of(draft)));
    io_.restart();
    EXPECT_EQ(json::parse(column(draft, "attachments_json"))[0].value("pendingSource", json()),
              std::string(state) == "editing" ? 100 : 99);
  }
}

// Before the message is rendered a forward's attachment that has been downloaded since
// becomes a normal one, and a draft the provider held in step is due to be pushed again; one
// still not downloaded leaves the draft as it was.
TEST_F(DraftSend, APendingForwardDownloadedSinceIsResolvedAndPushedAgain) {
  auto blob = put_attachment_blob("0123456789");
  ASSERT_TRUE(blob.has_value());
  exec(
      "INSERT INTO attachment(id, message_id, part_id, filename_safe, mime_declared, size, "
      "is_inline, danger) VALUES (100, 5, '2', 'a.pdf', 'application/pdf', 10, 0, 'openable')");
  struct Case {
    const char* name;
    bool downloaded;
    const char* remote_state;
    bool pending;
  };
  const Case cases[] = {
      {"not downloaded", false, "synced", true},
      {"downloaded", true, "dirty", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    exec("UPDATE attachment SET blob_id=" + (c.downloaded ? std::to_string(*blob) : "NULL") +
         " WHERE id=100");
    const auto draft = with_pending_forward(100);
    exec("UPDATE draft SET remote_state='synced' WHERE id='" + id_of(draft).to_string() + "'");
    const auto rev = column(draft, "local_rev");
    const kernel::frame::CallBase base{context(), Caller::ui("main"), now(), nullptr,
                                       store::AccountFilter::all()};
    ::orvel::testing::run(io_, ops::ensure_pending_attachments(base, id_of(draft)));
    io_.restart();
    EXPECT_EQ(column(draft, "remote_state"), c.remote_state);
    EXPECT_EQ(json::parse(column(draft, "attachments_json"))[0].contains("pendingSource"),
              c.pending);
    if (!c.downloaded) {
      EXPECT_EQ(column(draft, "local_rev"), rev);
    }
  }
}

// A reply quotes a message whose body was never fetched: the preparation has synchronisation
// fetch it through the fake server before rendering; with no way to fetch it the send stops.
TEST_F(DraftSend, AQuotedBodyIsFetchedBeforeTheMessageIsRendered) {
  google_.mailbox([](::orvel::testing::FakeMailbox& m) {
    m.add_message(
        {.id = "r5",
         .thread_id = "t1",
         .label_ids = {"INBOX"},
         .raw = sync::testing::letter_raw("Lunch", "Shall we meet at noon?", std::nullopt),
         .internal_date = 1'000});
  });
  const auto reply = created({{"mode", "reply"}, {"messageId", 5}});
  EXPECT_THAT(send(reply), ApiErrorIs(ErrorCode::kValidationFailed,
                                      "quoted message is not available offline: remove the "
                                      "quote or retry online"));
  EXPECT_EQ(count("SELECT count(*) FROM message_body WHERE message_id=5"), 0);

  auto store = std::make_shared<sync::SqlStore>(db());
  auto engine = sync::engine::SyncEngine::builder(store, hub_, clock_)
                    .body_processor(std::make_shared<sync::PipelineBodyProcessor>())
                    .build();
  ingest_ = std::make_shared<sync::SyncIngest>(engine);
  auto sent = send(reply);
  ASSERT_TRUE(sent.has_value()) << sent.error().message;
  EXPECT_EQ(count("SELECT count(*) FROM message_body WHERE message_id=5"), 1);
  const auto frozen = json::parse(column(reply, "frozen_json"));
  const auto bytes = blob_bytes(frozen.at("blobId").get<std::int64_t>());
  const std::string raw(bytes.begin(), bytes.end());
  EXPECT_NE(raw.find("Shall we meet at noon?"), std::string::npos);
  EXPECT_NE(raw.find("In-Reply-To: <m-"), std::string::npos) << raw.substr(0, 800);
}

// An attachment of received mail whose bytes were never downloaded is fetched through the
// fake server and then attached; one whose fetch fails is refused under its file name.
TEST_F(DraftSend, AReceivedAttachmentIsFetchedBeforeItIsAttached) {
  google_.mailbox([](::orvel::testing::FakeMailbox& m) {
    m.add_message({.id = "r5",
                   .thread_id = "t1",
                   .label_ids = {"INBOX"},
                   .raw = sync::testing::letter_raw("Lunch", "See the menu", std::nullopt),
                   .internal_date = 1'000,
                   .attachments = {{.id = "att-menu", .data = "menu bytes"},
                                   {.id = "att-map", .data = "map bytes"}}});
  });
  exec(
      "INSERT INTO attachment(id, message_id, part_id, remote_attachment_id, filename_safe, "
      "mime_declared, size, is_inline, danger) VALUES (100, 5, '2', 'att-menu', 'menu.pdf', "
      "'application/pdf', 10, 0, 'openable'), (101, 5, '3', 'att-map', 'map.png', NULL, 9, 0, "
      "'openable')");
  auto store = std::make_shared<sync::SqlStore>(db());
  auto engine = sync::engine::SyncEngine::builder(store, hub_, clock_)
                    .body_processor(std::make_shared<sync::PipelineBodyProcessor>())
                    .build();
  ingest_ = std::make_shared<sync::SyncIngest>(engine);
  google_.fail("GET /gmail/v1/users/me/messages/r5/attachments/att-map",
               {.status = 404, .body = R"({"error":{"code":404,"message":"Not Found"}})"}, 100);
  const auto draft = created({{"mode", "new"}, {"accountId", 1}, {"subject", "S"}});
  auto out = call("draft.attachFromMessages",
                  {{"draftId", draft.at("draftId")}, {"attachmentIds", {100, 101}}});
  ASSERT_TRUE(out.has_value()) << out.error().message;
  ASSERT_EQ(out->at("attachments").size(), 1u) << out->dump();
  EXPECT_EQ(out->at("attachments")[0].at("filename"), "menu.pdf");
  EXPECT_EQ(out->at("attachments")[0].at("size"), 10);
  ASSERT_EQ(out->at("rejected").size(), 1u) << out->dump();
  EXPECT_EQ(out->at("rejected")[0], (json{{"name", "map.png"}, {"reason", "not_found"}}));
  const auto stored = json::parse(column(draft, "attachments_json"));
  ASSERT_EQ(stored.size(), 1u);
  const auto bytes = blob_bytes(stored[0].at("blobId").get<std::int64_t>());
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "menu bytes");
}

// What the lookup rules out is refused before any request, a mail ingest service being
// there to fetch: an attachment of a deleted message, and one of a mailbox outside the
// caller's scope.
TEST_F(DraftSend, AReceivedAttachmentTheLookupRulesOutIsNeverFetched) {
  google_.mailbox([](::orvel::testing::FakeMailbox& m) {
    m.add_message({.id = "r6",
                   .thread_id = "t2",
                   .label_ids = {"INBOX"},
                   .raw = sync::testing::letter_raw("Other", "Elsewhere", std::nullopt),
                   .internal_date = 1'000,
                   .attachments = {{.id = "att-other", .data = "other bytes"}}});
    m.add_message({.id = "r7",
                   .thread_id = "t1",
                   .label_ids = {"INBOX"},
                   .raw = sync::testing::letter_raw("Gone", "Deleted", std::nullopt),
                   .internal_date = 1'000,
                   .attachments = {{.id = "att-gone", .data = "gone bytes"}}});
  });
  exec(
      "INSERT INTO message(id, account_id, conversation_id, remote_id, sent_at, internal_at, "
      "is_outgoing, body_state, deleted_at) VALUES (7, 1, 10, 'r7', 0, 0, 0, 'metadata', 5)");
  exec(
      "INSERT INTO attachment(id, message_id, part_id, remote_attachment_id, filename_safe, "
      "mime_declared, size, is_inline, danger, blob_id) VALUES "
      "(101, 7, '2', 'att-gone', 'gone.pdf', NULL, 10, 0, 'openable', NULL),"
      "(102, 6, '2', 'att-other', 'other.pdf', NULL, 11, 0, 'openable', NULL)");
  auto store = std::make_shared<sync::SqlStore>(db());
  auto engine = sync::engine::SyncEngine::builder(store, hub_, clock_)
                    .body_processor(std::make_shared<sync::PipelineBodyProcessor>())
                    .build();
  ingest_ = std::make_shared<sync::SyncIngest>(engine);
  Caller scoped = Caller::ui("main");
  scoped.accounts = std::vector{kernel::AccountId(1)};
  const auto draft = created({{"mode", "new"}, {"accountId", 1}, {"subject", "S"}});
  auto out = call("draft.attachFromMessages",
                  {{"draftId", draft.at("draftId")}, {"attachmentIds", {101, 102}}}, scoped);
  ASSERT_TRUE(out.has_value()) << out.error().message;
  EXPECT_TRUE(out->at("attachments").empty()) << out->dump();
  EXPECT_EQ(out->at("rejected"), (json{{{"name", ""}, {"reason", "not_found"}},
                                       {{"name", ""}, {"reason", "not_found"}}}));
  EXPECT_EQ(google_.count("GET /gmail/v1/users/me/messages/r7"), 0);
  EXPECT_EQ(google_.count("GET /gmail/v1/users/me/messages/r6"), 0);
}

// A forward's source message is no longer stored at all (a clean resynchronisation replaced
// the mail): the preparation has synchronisation fetch it through the fake server, binds the
// pending attachment to the row stored for it in between, downloads it and sends the file.
TEST_F(DraftSend, AForwardWhoseMessageIsGoneIsFetchedBoundAgainAndSent) {
  google_.mailbox([](::orvel::testing::FakeMailbox& m) {
    m.add_message(
        {.id = "r9",
         .thread_id = "t9",
         .label_ids = {"INBOX"},
         .raw = sync::testing::letter_raw(
             "Menu", "See the menu", std::nullopt,
             {{.name = "menu.pdf", .content_type = "application/pdf", .data = "menu bytes"}}),
         .internal_date = 1'000});
  });
  auto store = std::make_shared<sync::SqlStore>(db());
  auto engine = sync::engine::SyncEngine::builder(store, hub_, clock_)
                    .body_processor(std::make_shared<sync::PipelineBodyProcessor>())
                    .build();
  ingest_ = std::make_shared<sync::SyncIngest>(engine);
  auto draft = sendable();
  auto row = load(id_of(draft));
  StoredAttachment pending;
  pending.id = "a";
  pending.filename = "menu.pdf";
  pending.mime = "application/pdf";
  pending.pending_source = 99;  // the row the clean resynchronisation deleted
  pending.pending_part = PendingPart{"r9", "2"};
  row.attachments = {pending};
  ASSERT_THAT(write([&](store::WriteTx& tx) { return drafts::save(tx, row); }), IsOk());
  draft = json{{"draftId", draft.at("draftId")}};

  ::orvel::testing::LogCapture logs;
  auto sent = send(draft);
  std::string logged;
  for (const auto& r : logs.records()) logged += r.message + "\n";
  ASSERT_TRUE(sent.has_value()) << sent.error().message << "\n" << logged;
  EXPECT_EQ(count("SELECT count(*) FROM message WHERE remote_id='r9'"), 1);
  const auto frozen = json::parse(column(draft, "frozen_json"));
  const auto bytes = blob_bytes(frozen.at("blobId").get<std::int64_t>());
  const std::string raw(bytes.begin(), bytes.end());
  EXPECT_NE(raw.find("menu.pdf"), std::string::npos) << raw.substr(0, 2000);
  EXPECT_NE(raw.find(base::base64(std::string_view("menu bytes"))), std::string::npos);
}
// A received attachment whose blob holds only part of its chunks counts as not downloaded:
// it is fetched again and the draft gets the whole file.
TEST_F(DraftSend, AReceivedAttachmentStoredInPartIsFetchedAgain) {
  google_.mailbox([](::orvel::testing::FakeMailbox& m) {
    m.add_message({.id = "r5",
                   .thread_id = "t1",
                   .label_ids = {"INBOX"},
                   .raw = sync::testing::letter_raw("Lunch", "See the menu", std::nullopt),
                   .internal_date = 1'000,
                   .attachments = {{.id = "att-menu", .data = "menu bytes"}}});
  });
  auto partial = put_attachment_blob("menu");
  ASSERT_TRUE(partial.has_value());
  exec("UPDATE blob SET state = 'partial' WHERE id = " + std::to_string(*partial));
  exec(
      "INSERT INTO attachment(id, message_id, part_id, remote_attachment_id, filename_safe, "
      "mime_declared, size, is_inline, danger, blob_id) VALUES (100, 5, '2', 'att-menu', "
      "'menu.pdf', 'application/pdf', 10, 0, 'openable', " +
      std::to_string(*partial) + ")");
  auto store = std::make_shared<sync::SqlStore>(db());
  auto engine = sync::engine::SyncEngine::builder(store, hub_, clock_)
                    .body_processor(std::make_shared<sync::PipelineBodyProcessor>())
                    .build();
  ingest_ = std::make_shared<sync::SyncIngest>(engine);
  const auto draft = created({{"mode", "new"}, {"accountId", 1}, {"subject", "S"}});
  auto out = call("draft.attachFromMessages",
                  {{"draftId", draft.at("draftId")}, {"attachmentIds", {100}}});
  ASSERT_TRUE(out.has_value()) << out.error().message;
  ASSERT_EQ(out->at("attachments").size(), 1u) << out->dump();
  const auto stored = json::parse(column(draft, "attachments_json"));
  ASSERT_EQ(stored.size(), 1u);
  const auto bytes = blob_bytes(stored[0].at("blobId").get<std::int64_t>());
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "menu bytes");
}

// Gmail answers the quoted message's fetch with "rate limited" once: the preparation waits
// (at most 3 s) and asks again, and the send goes out with the quote.
TEST_F(DraftSend, ARateLimitedQuoteFetchIsAskedAgain) {
  google_.mailbox([](::orvel::testing::FakeMailbox& m) {
    m.add_message(
        {.id = "r5",
         .thread_id = "t1",
         .label_ids = {"INBOX"},
         .raw = sync::testing::letter_raw("Lunch", "Shall we meet at noon?", std::nullopt),
         .internal_date = 1'000});
  });
  auto fetches = [&] {
    int n = 0;
    for (const auto& r : google_.requests()) n += r.path.find("messages/r5") != std::string::npos;
    return n;
  };
  auto store = std::make_shared<sync::SqlStore>(db());
  auto engine = sync::engine::SyncEngine::builder(store, hub_, clock_)
                    .body_processor(std::make_shared<sync::PipelineBodyProcessor>())
                    .build();
  ingest_ = std::make_shared<sync::SyncIngest>(engine);
  const auto reply = created({{"mode", "reply"}, {"messageId", 5}});
  // The client hands every rate limit back at once, so the preparation's own retry runs.
  client_->max_retry_after_ms = 0;
  const auto rate_limit = [&](int times) {
    google_.fail("GET /gmail/v1/users/me/messages/r5",
                 {.status = 429,
                  .body = R"({"error":{"code":429,"message":"Too many requests"}})",
                  .headers = {{"Retry-After", "1"}}},
                 times);
  };
  const auto not_fetched = [](const std::vector<log::Record>& records) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& r : records) {
      if (r.message == "compose: some quoted message bodies were not fetched") {
        out.emplace_back(r.field("failed").value_or("-"), r.field("rate_limited").value_or("-"));
      }
    }
    return out;
  };
  {
    // Refused on both attempts: the second refusal counts as failed and no third is made.
    rate_limit(3);
    ::orvel::testing::LogCapture logs;
    EXPECT_THAT(send(reply), ApiErrorIs(ErrorCode::kValidationFailed,
                                        "quoted message is not available offline: remove the "
                                        "quote or retry online"));
    EXPECT_THAT(not_fetched(logs.records()),
                ::testing::ElementsAre(std::pair<std::string, std::string>{"0", "1"},
                                       std::pair<std::string, std::string>{"1", "0"}));
    google_.clear_faults("GET /gmail/v1/users/me/messages/r5");
  }
  rate_limit(1);
  ::orvel::testing::LogCapture logs;
  auto sent = send(reply);
  ASSERT_TRUE(sent.has_value()) << sent.error().message;
  EXPECT_GE(fetches(), 2);  // the refused fetch and the one that answered
  const auto records = logs.records();
  EXPECT_EQ(std::count_if(records.begin(), records.end(),
                          [](const log::Record& r) {
                            return r.message ==
                                   "compose: some quoted message bodies were not fetched";
                          }),
            1);
  const auto retried = logs.find("compose: some quoted message bodies were not fetched");
  ASSERT_TRUE(retried.has_value());
  EXPECT_EQ(retried->field("failed"), "0");
  EXPECT_EQ(retried->field("rate_limited"), "1");
  EXPECT_EQ(count("SELECT count(*) FROM message_body WHERE message_id=5"), 1);
  const auto frozen = json::parse(column(reply, "frozen_json"));
  const auto bytes = blob_bytes(frozen.at("blobId").get<std::int64_t>());
  EXPECT_NE(std::string(bytes.begin(), bytes.end()).find("Shall we meet at noon?"),
            std::string::npos);
}

// A forward first has the source's unstored attachments fetched through synchronisation; one
// that Gmail no longer has is counted in the log and the draft is made all the same, that
// one pending. An inline part is never fetched, nor anything for a caller who may not see the
// forwarded message's mailbox.
TEST_F(DraftSend, AForwardFetchesItsAttachmentsFirstAndGoesOnPastAFailedOne) {
  exec(
      "INSERT INTO attachment(id, message_id, part_id, filename_safe, mime_declared, size, "
      "is_inline, danger, remote_attachment_id) VALUES "
      "(101, 5, '2', 'a.pdf', 'application/pdf', 3, 0, 'openable', 'g1'),"
      "(102, 5, '3', 'b.pdf', 'application/pdf', 3, 0, 'openable', 'g2'),"
      "(103, 5, '4', 'c.pdf', 'application/pdf', 3, 0, 'openable', 'gone'),"
      "(104, 5, '5', 'd.png', 'image/png', 3, 1, 'openable', 'g3')");
  google_.mailbox([](::orvel::testing::FakeMailbox& m) {
    m.add_message(
        {.id = "r5",
         .thread_id = "t1",
         .label_ids = {"INBOX"},
         .raw = sync::testing::letter_raw("Lunch", "Shall we meet at noon?", std::nullopt),
         .internal_date = 1'000,
         .attachments = {{.id = "g1", .data = "one"},
                         {.id = "g2", .data = "two"},
                         {.id = "g3", .data = "three"}}});
  });
  auto store = std::make_shared<sync::SqlStore>(db());
  auto engine = sync::engine::SyncEngine::builder(store, hub_, clock_)
                    .body_processor(std::make_shared<sync::PipelineBodyProcessor>())
                    .build();
  ingest_ = std::make_shared<sync::SyncIngest>(engine);
  (void)call("draft.create", {{"mode", "forward"}, {"messageId", 5}},
             testing::mcp(4, {kernel::AccountId(2)}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM attachment WHERE message_id=5 AND blob_id IS NOT NULL"), 0);
  ::orvel::testing::LogCapture logs;
  const auto draft = created({{"mode", "forward"}, {"messageId", 5}});
  ASSERT_TRUE(draft.is_object());
  const auto failed = logs.find("forward: some attachments could not be fetched");
  ASSERT_TRUE(failed.has_value());
  EXPECT_EQ(failed->field("failed"), "1");
  EXPECT_EQ(count("SELECT COUNT(*) FROM attachment WHERE message_id=5 AND blob_id IS NOT NULL"), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM attachment WHERE id=104 AND blob_id IS NULL"), 1);
  const auto kept = json::parse(column(draft, "attachments_json"));
  ASSERT_EQ(kept.size(), 3u);
  std::size_t pending = 0;
  for (const auto& a : kept) pending += a.contains("pendingSource") ? 1 : 0;
  EXPECT_EQ(pending, 1u);
}

// A forward named by its conversation alone fetches the attachments of the conversation's
// latest message, the one it forwards.
TEST_F(DraftSend, AForwardOfAConversationFetchesItsLatestMessagesAttachments) {
  exec(
      "INSERT INTO attachment(id, message_id, part_id, filename_safe, mime_declared, size, "
      "is_inline, danger, remote_attachment_id) VALUES "
      "(101, 5, '2', 'a.pdf', 'application/pdf', 3, 0, 'openable', 'g1')");
  google_.mailbox([](::orvel::testing::FakeMailbox& m) {
    m.add_message({.id = "r5",
                   .thread_id = "t1",
                   .label_ids = {"INBOX"},
                   .raw = sync::testing::letter_raw("Lunch", "Noon?", std::nullopt),
                   .internal_date = 1'000,
                   .attachments = {{.id = "g1", .data = "one"}}});
  });
  auto store = std::make_shared<sync::SqlStore>(db());
  auto engine = sync::engine::SyncEngine::builder(store, hub_, clock_)
                    .body_processor(std::make_shared<sync::PipelineBodyProcessor>())
                    .build();
  ingest_ = std::make_shared<sync::SyncIngest>(engine);
  const auto draft = created({{"mode", "forward"}, {"threadId", 10}});
  ASSERT_TRUE(draft.is_object());
  EXPECT_EQ(count("SELECT COUNT(*) FROM attachment WHERE id=101 AND blob_id IS NOT NULL"), 1);
  const auto kept = json::parse(column(draft, "attachments_json"));
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_FALSE(kept[0].contains("pendingSource"));
}

// The listing of a forward's attachments to fetch fails on the reader connections only (the
// writer's copy of the view stays sound): the creation fails with that database error and
// makes no draft.
TEST_F(DraftSend, AForwardWhoseAttachmentListingFailsIsNotCreated) {
  exec(
      "INSERT INTO attachment(id, message_id, part_id, filename_safe, mime_declared, size, "
      "is_inline, danger, remote_attachment_id) VALUES "
      "(101, 5, '2', 'a.pdf', 'application/pdf', 3, 0, 'openable', 'g1')");
  auto store = std::make_shared<sync::SqlStore>(db());
  auto engine = sync::engine::SyncEngine::builder(store, hub_, clock_)
                    .body_processor(std::make_shared<sync::PipelineBodyProcessor>())
                    .build();
  ingest_ = std::make_shared<sync::SyncIngest>(engine);
  ASSERT_TRUE(break_reader_view("v_attachment", "attachment"));
  auto out = call("draft.create", {{"mode", "forward"}, {"messageId", 5}});
  EXPECT_THAT(out, ApiErrorIs(ErrorCode::kInternal, "database error"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM draft"), 0);
}

// A reply of mailbox 1 quotes message 6 of mailbox 2. The quote is looked for in the quoted
// message's own mailbox, deleted or not: only a quote with no stored body and no live row
// there counts as not stored locally.
TEST_F(DraftSend, AQuoteIsLookedForInTheQuotedMessagesMailboxDeletedOrNot) {
  struct Case {
    const char* name;
    bool deleted;
    bool body;
    std::size_t not_stored;
  };
  const Case cases[] = {
      {"live with a body", false, true, 0},
      {"deleted with a body", true, true, 0},
      {"deleted without a body", true, false, 1},
  };
  auto store = std::make_shared<sync::SqlStore>(db());
  auto engine = sync::engine::SyncEngine::builder(store, hub_, clock_)
                    .body_processor(std::make_shared<sync::PipelineBodyProcessor>())
                    .build();
  ingest_ = std::make_shared<sync::SyncIngest>(engine);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    exec(
        std::string("DELETE FROM message_body WHERE message_id=6; UPDATE message SET deleted_at=") +
        (c.deleted ? "1" : "NULL") + " WHERE id=6");
    if (c.body) {
      exec(
          "INSERT INTO message_body(message_id, text_plain, sanitizer_version, "
          "extractor_version) VALUES (6, 'Somewhere else', 1, 1)");
    }
    auto row = new_row(1);
    row.kind = ReplyMode::kReply;
    row.reply_to_message_id = 6;
    row.quote_ref_message_id = 6;
    row.doc.content.emplace_back(
        contract::docv1::node::Quote{{contract::ids::MessageId(6), false}});
    row = insert(std::move(row));
    const kernel::frame::CallBase base{context(), Caller::system(), now(), nullptr,
                                       store::AccountFilter::all()};
    const auto not_stored = ::orvel::testing::run(io_, ops::ensure_quoted_bodies(base, row.id));
    io_.restart();
    EXPECT_EQ(not_stored, c.not_stored);
  }
}

// A reply of mailbox 1 to message 6 of mailbox 2 that also quotes message 5 of mailbox 1, no
// body stored for either: one fetch asks only the mailbox of the first quote met, and a caller
// whose accounts leave out the draft's mailbox has nothing fetched.
TEST_F(DraftSend, QuotedBodiesAreFetchedFromTheFirstMailboxMetOnly) {
  struct Case {
    const char* name;
    std::vector<std::int64_t> quotes;
    store::AccountFilter accounts;
    int r5, r6;
  };
  const Case cases[] = {
      {"mailbox 2 first", {6, 5}, store::AccountFilter::all(), 0, 1},
      {"mailbox 1 first", {5, 6}, store::AccountFilter::all(), 1, 0},
      {"draft outside the caller's accounts", {5, 6}, store::AccountFilter::only({2}), 0, 0},
  };
  auto store = std::make_shared<sync::SqlStore>(db());
  auto engine = sync::engine::SyncEngine::builder(store, hub_, clock_)
                    .body_processor(std::make_shared<sync::PipelineBodyProcessor>())
                    .build();
  ingest_ = std::make_shared<sync::SyncIngest>(engine);
  auto fetches = [&](const std::string& remote) {
    int n = 0;
    for (const auto& r : google_.requests()) n += r.path == "/gmail/v1/users/me/messages/" + remote;
    return n;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts with both messages live and without a body, whatever a fetch did.
    exec(
        "DELETE FROM message_body WHERE message_id IN (5, 6); UPDATE message SET deleted_at=NULL "
        "WHERE id IN (5, 6)");
    const int r5 = fetches("r5"), r6 = fetches("r6");
    auto row = new_row(1);
    row.kind = ReplyMode::kReply;
    row.reply_to_message_id = 6;
    for (auto quoted : c.quotes) {
      row.doc.content.emplace_back(
          contract::docv1::node::Quote{{contract::ids::MessageId(quoted), false}});
    }
    row = insert(std::move(row));
    const kernel::frame::CallBase base{context(), Caller::system(), now(), nullptr, c.accounts};
    const auto not_stored = ::orvel::testing::run(io_, ops::ensure_quoted_bodies(base, row.id));
    io_.restart();
    EXPECT_EQ(not_stored, 0u);
    EXPECT_EQ(fetches("r5") - r5, c.r5);
    EXPECT_EQ(fetches("r6") - r6, c.r6);
  }
}

// What the quote step logs when a quoted message has no row at all, and when the ingest
// refuses the whole fetch (message 6 is in mailbox 2, outside a caller limited to mailbox 1);
// neither fails the step, and only the quote with no row is counted.
TEST_F(DraftSend, QuoteFetchProblemsAreOnlyLogged) {
  struct Case {
    const char* name;
    std::int64_t quoted;
    std::size_t not_stored;
    const char* message;
    std::vector<std::pair<const char*, std::string>> fields;
  };
  const Case cases[] = {
      {"no message row", 999, 1, "compose: quoted message not stored locally", {{"count", "1"}}},
      {"the fetch refused",
       6,
       0,
       "compose: quoted message bodies could not be fetched",
       {{"count", "1"}, {"code", "PERMISSION_DENIED"}}},
  };
  auto store = std::make_shared<sync::SqlStore>(db());
  auto engine = sync::engine::SyncEngine::builder(store, hub_, clock_)
                    .body_processor(std::make_shared<sync::PipelineBodyProcessor>())
                    .build();
  ingest_ = std::make_shared<sync::SyncIngest>(engine);
  exec("DELETE FROM message_body WHERE message_id=6");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto row = new_row(1);
    row.kind = ReplyMode::kReply;
    row.reply_to_message_id = 6;
    row.doc.content.emplace_back(
        contract::docv1::node::Quote{{contract::ids::MessageId(c.quoted), false}});
    row = insert(std::move(row));
    const kernel::frame::CallBase base{context(), testing::mcp(5, {kernel::AccountId(1)}), now(),
                                       nullptr, store::AccountFilter::only({1})};
    ::orvel::testing::LogCapture logs;
    const auto not_stored = ::orvel::testing::run(io_, ops::ensure_quoted_bodies(base, row.id));
    io_.restart();
    EXPECT_EQ(not_stored, c.not_stored);
    const auto logged = logs.find(c.message);
    ASSERT_TRUE(logged.has_value());
    for (const auto& [field, value] : c.fields) EXPECT_EQ(logged->field(field), value) << field;
  }
}

// An outside caller's send is prepared before the approval gate is looked for: a draft that is
// not there answers "draft not found" even where no gate is wired.
TEST_F(DraftSend, AnOutsideSendIsPreparedBeforeTheApprovalGateIsLookedFor) {
  auto builder = kernel::Ctx::builder();
  builder.clock(clock_);
  builder.bus(bus_);
  builder.provide<store::Db>(std::make_shared<store::Db>(db()));
  builder.provide<Compose>(compose_);
  builder.provide<kernel::ActionsApi>(actions_);
  kernel::Registry registry;
  ops::register_operations(registry);
  kernel::Dispatcher dispatcher(std::move(registry), builder.build(), io_.get_executor());
  const json input = {{"draftId", ids::DraftId::generate().to_string()}, {"rev", 1}};
  auto out = ::orvel::testing::run(io_, dispatcher.call("draft.send", Caller::system(), input));
  io_.restart();
  EXPECT_THAT(out, ApiErrorIs(ErrorCode::kNotFound, "draft not found"));
}

// ---- the send lock --------------------------------------------------------------------------

class SendLock : public DraftSend {
 protected:
  ApiResult<compose::SendLock> lock(const json& draft, std::optional<std::uint32_t> rev = {}) {
    const auto id = id_of(draft);
    const auto at = rev.value_or(rev_of(draft));
    return write([&](store::WriteTx& tx) { return compose_->lock_for_send(tx, id, at); });
  }
  ApiResult<void> unlock(const json& draft) {
    const auto id = id_of(draft);
    return write([&](store::WriteTx& tx) { return Compose::unlock(tx, id); });
  }
  std::int64_t refs(std::int64_t blob) {
    return count("SELECT refcount FROM blob WHERE id=" + std::to_string(blob));
  }
  // name_blob false: the row names the frozen Message-ID only.
  void outbox_row(const compose::SendLock& l, const std::string& state, bool name_blob = true) {
    exec(
        "INSERT INTO outbox(id, draft_id, draft_rev, account_id, identity_id, rfc_message_id, "
        "send_id, mime_blob_id, payload_hash, send_at, state, action_id, created_at) VALUES ('" +
        ids::OutboxId::generate().to_string() + "', '" + l.draft.to_string() + "', 1, 1, 0, '" +
        l.message_id + "', '" + l.send_id + "', " +
        (name_blob ? std::to_string(l.blob_id) : std::string("NULL")) + ", x'00', 0, '" + state +
        "', 'a', 0)");
  }
};

TEST_F(SendLock, FreezesOneRevisionAndAnswersItAgainUntilTheOutboxHasIt) {
  const auto draft = sendable();
  const auto rev_before = column(draft, "local_rev");
  auto first = lock(draft);
  ASSERT_TRUE(first.has_value()) << first.error().message;
  EXPECT_EQ(column(draft, "state"), "locked");
  EXPECT_EQ(column(draft, "local_rev"), rev_before);
  EXPECT_EQ(std::to_string(first->rev), rev_before);
  EXPECT_EQ(refs(first->blob_id), 1);
  EXPECT_EQ(text("SELECT kind FROM blob WHERE id=" + std::to_string(first->blob_id)), "mime");
  EXPECT_FALSE(first->provider_thread.has_value());  // a new message starts its own thread
  const auto bytes = blob_bytes(first->blob_id);
  const std::string raw(bytes.begin(), bytes.end());
  EXPECT_EQ(first->size, static_cast<std::int64_t>(raw.size()));
  EXPECT_NE(raw.find("X-Orvel-Send-Id: " + first->send_id), std::string::npos);
  EXPECT_NE(raw.find(first->message_id), std::string::npos);
  EXPECT_EQ(raw.find("X-Orvel-Draft-Id"), std::string::npos);

  auto again = lock(draft);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, *first);
  EXPECT_EQ(refs(first->blob_id), 1);
  outbox_row(*first, "holding");
  EXPECT_THAT(lock(draft), ApiErrorIs(ErrorCode::kConflict, "draft is already queued for sending"));
  EXPECT_THAT(lock(draft, first->rev + 1),
              ApiErrorIs(ErrorCode::kConflict, "draft is not editable"));
}

TEST_F(SendLock, UnlockHandsTheFrozenMessageBackOnlyWhenNoOutboxRowOwnsIt) {
  struct Case {
    const char* name;
    std::optional<std::string> outbox_state;  // none: no outbox row
    std::string state_after;
    std::int64_t refs_after;
    bool name_blob = true;
    bool push_inflight = false;
  };
  const std::vector<Case> cases = {
      {"no outbox row", std::nullopt, "editing", 0},
      {"a holding row owns it", "holding", "locked", 1},
      {"a queued row owns it", "queued", "locked", 1},
      {"a sending row owns it", "sending", "locked", 1},
      {"a row of unknown outcome owns it", "unknown", "locked", 1},
      {"a row waiting for review owns it", "needs_review", "locked", 1},
      {"a cancelled row still names the blob", "cancelled", "editing", 1},
      {"a sent row still names the blob", "sent", "editing", 1},
      {"a failed row still names the blob", "failed", "editing", 1},
      {"a live row naming the Message-ID only", "queued", "locked", 1, false},
      {"a finished row naming the Message-ID only", "sent", "editing", 0, false},
      {"a push in flight stays pushing", std::nullopt, "editing", 0, true, true},
  };
  for (const auto& c : cases) {
    const auto draft = sendable();
    exec("UPDATE draft SET remote_state='pushing', push_inflight=" +
         std::string(c.push_inflight ? "1" : "0") + " WHERE id='" +
         draft.at("draftId").get<std::string>() + "'");
    auto locked = lock(draft);
    ASSERT_TRUE(locked.has_value()) << c.name;
    if (c.outbox_state) outbox_row(*locked, *c.outbox_state, c.name_blob);
    EXPECT_THAT(unlock(draft), IsOk()) << c.name;
    EXPECT_EQ(column(draft, "state"), c.state_after) << c.name;
    EXPECT_EQ(refs(locked->blob_id), c.refs_after) << c.name;
    if (c.state_after == "editing") {
      EXPECT_EQ(column(draft, "ifnull(frozen_json, 'none')"), "none") << c.name;
      EXPECT_EQ(column(draft, "ifnull(locked_rev, 'none')"), "none") << c.name;
      EXPECT_EQ(column(draft, "remote_state"), c.push_inflight ? "pushing" : "dirty") << c.name;
    }
  }
  // Nothing to do for an editing draft or one that is gone.
  const auto editing = sendable();
  EXPECT_THAT(unlock(editing), IsOk());
  EXPECT_EQ(column(editing, "state"), "editing");
  EXPECT_THAT(
      write([](store::WriteTx& tx) { return Compose::unlock(tx, ids::DraftId::generate()); }),
      IsOk());
}

TEST_F(SendLock, APreparedSendIsTakenOnlyByItsRevision) {
  const auto draft = sendable();
  const auto id = id_of(draft);
  const auto rev = rev_of(draft);
  auto prepared = [&](std::uint32_t at, std::string mime) {
    Prepared p;
    p.draft = id;
    p.rev = at;
    p.message_id = "m" + std::to_string(at) + "@orvel.test";
    p.send_id = "s" + std::to_string(at);
    p.sha256 =
        db::sha256(std::span(reinterpret_cast<const std::uint8_t*>(mime.data()), mime.size()));
    p.size = static_cast<std::int64_t>(mime.size());
    p.mime = std::move(mime);
    return p;
  };
  compose_->stash(prepared(rev - 1, "older"));
  auto locked = lock(draft);
  ASSERT_TRUE(locked.has_value());
  EXPECT_NE(locked->send_id, "s" + std::to_string(rev - 1));      // rendered in the lock
  EXPECT_TRUE(compose_->take_prepared(id, rev - 1).has_value());  // the older one stayed
  ASSERT_THAT(unlock(draft), IsOk());

  // A newer preparation of the same draft replaces the older one; the lock freezes its bytes.
  compose_->stash(prepared(rev - 1, "older"));
  compose_->stash(prepared(rev, "prepared bytes"));
  EXPECT_FALSE(compose_->take_prepared(id, rev - 1).has_value());
  locked = lock(draft);
  ASSERT_TRUE(locked.has_value());
  EXPECT_EQ(locked->send_id, "s" + std::to_string(rev));
  EXPECT_EQ(locked->message_id, "m" + std::to_string(rev) + "@orvel.test");
  const auto bytes = blob_bytes(locked->blob_id);
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "prepared bytes");
  EXPECT_FALSE(compose_->take_prepared(id, rev).has_value());
}

// Rendered messages above 4 MiB never reach the writer: the lock refuses to render them, and
// the preparation stages them as a blob the lock adopts by digest and chunk count.
TEST_F(SendLock, LargeMessagesArePreparedBeforeTheLock) {
  const auto draft = sendable();
  attach(draft, 3'300'000);  // about 4.4 MiB once encoded
  EXPECT_THAT(lock(draft),
              ApiErrorIs(ErrorCode::kConflict,
                         "large message: send it through draft.send (prepared outside the "
                         "transaction)"));
  EXPECT_EQ(column(draft, "state"), "editing");
  auto sent = send(draft);
  ASSERT_TRUE(sent.has_value()) << sent.error().message;
  const auto frozen = json::parse(column(draft, "frozen_json"));
  const auto blob = frozen.at("blobId").get<std::int64_t>();
  EXPECT_GT(frozen.at("size").get<std::int64_t>(), 4'194'304);
  EXPECT_EQ(text("SELECT state FROM blob WHERE id=" + std::to_string(blob)), "complete");
  EXPECT_EQ(refs(blob), 1);
  EXPECT_EQ(static_cast<std::int64_t>(blob_bytes(blob).size()),
            frozen.at("size").get<std::int64_t>());
}

// A store that refuses the staged chunks answers with its own error, not with the text kept
// for a staging worker that broke off; nothing is journaled and the draft stays editable.
TEST_F(SendLock, AStagingStoreErrorIsTheSendsAnswer) {
  const auto draft = sendable();
  attach(draft, 3'300'000);  // about 4.4 MiB once encoded
  exec(
      "CREATE TRIGGER refuse_chunks BEFORE INSERT ON blob_chunk "
      "BEGIN SELECT RAISE(ABORT, 'no room'); END");
  EXPECT_THAT(send(draft), ApiErrorIs(ErrorCode::kConflict, "store constraint violated"));
  EXPECT_EQ(column(draft, "state"), "editing");
  EXPECT_EQ(count("SELECT COUNT(*) FROM action"), 0);
}

// A send refused after the lock took the prepared message (here the mailbox turned read-only)
// rolls back and leaves that message prepared: a later lock of the revision adopts it, kept
// in memory or staged as a blob alike.
TEST_F(SendLock, AFailedSendLeavesItsPreparedMessage) {
  struct Case {
    const char* name;
    std::size_t attached;
    bool staged;
  };
  const Case cases[] = {
      {"kept in memory", 10, false},
      {"staged as a blob", 3'300'000, true},  // about 4.4 MiB once encoded
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto draft = sendable();
    attach(draft, c.attached);
    exec("UPDATE account SET can_write=0 WHERE id=1");
    EXPECT_THAT(send(draft), ApiErrorIs(ErrorCode::kReadOnlyAccount, "account is read-only"));
    exec("UPDATE account SET can_write=1 WHERE id=1");
    EXPECT_EQ(column(draft, "state"), "editing");
    auto kept = compose_->take_prepared(id_of(draft), rev_of(draft));
    ASSERT_TRUE(kept.has_value());
    EXPECT_EQ(std::holds_alternative<std::int64_t>(kept->mime), c.staged);
    const auto send_id = kept->send_id;
    compose_->stash(std::move(*kept));
    auto locked = lock(draft);
    ASSERT_TRUE(locked.has_value()) << locked.error().message;
    EXPECT_EQ(locked->send_id, send_id);
    EXPECT_EQ(static_cast<std::int64_t>(blob_bytes(locked->blob_id).size()), locked->size);
  }
}

// The in-memory limit at its boundary: an attachment sized to bring the rendering near
// 4 MiB, then a subject long enough to make it exactly as long as wanted.
TEST_F(SendLock, TheLockRendersUpToFourMebibytes) {
  constexpr std::int64_t kLimit = 4'194'304;
  auto rendered_size = [&](const ids::DraftId& id, std::size_t subject) -> std::int64_t {
    exec("UPDATE draft SET subject='" + std::string(subject, 's') + "' WHERE id='" +
         id.to_string() + "'");
    auto size = read([&](const store::Connection& conn) -> ApiResult<std::int64_t> {
      ORVEL_TRY(auto row, drafts::load(conn, id));
      ORVEL_TRY(auto mime, mime::render_in(conn, *row, contract::Uuid::v7().to_string(),
                                           contract::Uuid::v7().to_string(), now(),
                                           mail::build::system_offset_secs(now())));
      return static_cast<std::int64_t>(mime.raw.size());
    });
    EXPECT_TRUE(size.has_value());
    return size.value_or(0);
  };
  auto with_attachment = [&](std::size_t bytes) {
    auto draft = sendable();
    attach(draft, bytes);
    return id_of(draft);
  };
  // Two sizes give the encoding's slope; the third lands a few hundred bytes short.
  const std::size_t first = 3'000'000;
  const std::size_t second = 3'030'000;
  const auto a = rendered_size(with_attachment(first), 1);
  const auto b = rendered_size(with_attachment(second), 1);
  const double slope = static_cast<double>(b - a) / static_cast<double>(second - first);
  const auto bytes =
      first + static_cast<std::size_t>(static_cast<double>(kLimit - 400 - a) / slope);
  const auto id = with_attachment(bytes);
  std::size_t subject = 1;
  for (int step = 0; step < 20; ++step) {
    const auto size = rendered_size(id, subject);
    if (size == kLimit) break;
    subject = static_cast<std::size_t>(
        std::max<std::int64_t>(1, static_cast<std::int64_t>(subject) + (kLimit - size)));
  }
  ASSERT_EQ(rendered_size(id, subject), kLimit);
  ASSERT_EQ(rendered_size(id, subject + 1), kLimit + 1);
  const json draft = {{"draftId", id.to_string()}};
  EXPECT_THAT(lock(draft), ApiErrorIs(ErrorCode::kConflict,
                                      "large message: send it through draft.send (prepared "
                                      "outside the transaction)"));
  rendered_size(id, subject);
  auto locked = lock(draft);
  ASSERT_TRUE(locked.has_value()) << locked.error().message;
  EXPECT_EQ(locked->size, kLimit);
}

// ---- sent marks and the drafts port ---------------------------------------------------------

TEST_F(SendLock, SentMarksAndTheProviderCopyToRemove) {
  const auto mirrored = sendable();
  const auto local = sendable();
  exec("UPDATE draft SET remote_draft_id='r9', remote_message_id='m9', pushed_rev=2 WHERE id='" +
       mirrored.at("draftId").get<std::string>() + "'");
  ASSERT_TRUE(lock(mirrored).has_value());
  ASSERT_TRUE(lock(local).has_value());
  ComposeDrafts port(compose_);
  auto copy =
      write([&](store::WriteTx& tx) { return port.remote_cleanup_target(tx, id_of(mirrored)); });
  ASSERT_TRUE(copy.has_value() && copy->has_value());
  EXPECT_EQ(**copy, (kernel::RemoteDraftCopy{"r9", "m9", 2}));
  EXPECT_EQ(column(mirrored, "state"), "sent");
  auto none =
      write([&](store::WriteTx& tx) { return port.remote_cleanup_target(tx, id_of(local)); });
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
  EXPECT_EQ(column(local, "state"), "sent");

  // The outcome hook finds the draft through the outbox row.
  const auto hooked = sendable();
  auto locked = lock(hooked);
  ASSERT_TRUE(locked.has_value());
  outbox_row(*locked, "sent");
  const auto outbox = text("SELECT id FROM outbox WHERE draft_id='" +
                           hooked.at("draftId").get<std::string>() + "'");
  ComposeHooks hooks(compose_);
  auto on_sent = [&](const std::string& outbox_id) {
    return write([&](store::WriteTx& tx) {
      return hooks.on_sent(tx, ids::OutboxId(*contract::Uuid::parse(outbox_id)), std::nullopt);
    });
  };
  EXPECT_THAT(on_sent(outbox), IsOk());
  EXPECT_EQ(column(hooked, "state"), "sent");
  EXPECT_THAT(on_sent(ids::OutboxId::generate().to_string()), IsOk());
  exec("UPDATE outbox SET draft_id='not a uuid' WHERE id='" + outbox + "'");
  EXPECT_THAT(on_sent(outbox), ApiErrorIs(ErrorCode::kInternal, "bad uuid in database"));
}

TEST_F(SendLock, ThePortPreparesWithTheBoundContextOnly) {
  const auto draft = sendable();
  const auto id = id_of(draft);
  const auto rev = rev_of(draft);
  ComposeDrafts port(compose_);
  {
    ::orvel::testing::LogCapture logs;
    EXPECT_THAT(::orvel::testing::run(io_, port.prepare_send(id, rev)), IsOk());
    io_.restart();
    EXPECT_TRUE(logs.find("prepare_send: compose not bound to the runtime context").has_value());
    EXPECT_FALSE(compose_->take_prepared(id, rev).has_value());
  }
  compose_->bind(context());
  EXPECT_THAT(::orvel::testing::run(io_, port.prepare_send(id, rev)), IsOk());
  io_.restart();
  auto prepared = compose_->take_prepared(id, rev);
  ASSERT_TRUE(prepared.has_value());
  compose_->stash(std::move(*prepared));
  auto locked = lock(draft);
  ASSERT_TRUE(locked.has_value());
  // Frozen at this revision already: nothing more to prepare; another revision is refused.
  EXPECT_THAT(::orvel::testing::run(io_, port.prepare_send(id, rev)), IsOk());
  io_.restart();
  EXPECT_FALSE(compose_->take_prepared(id, rev).has_value());
  EXPECT_THAT(::orvel::testing::run(io_, port.prepare_send(id, rev + 1)),
              ApiErrorIs(ErrorCode::kConflict, "draft is not editable"));
  io_.restart();
  compose_->unbind();
}

// ---- the mirror's rule and the provider thread ----------------------------------------------

TEST_F(SendLock, TheSyncRuleAndTheThreadOfADraft) {
  auto row = new_row();
  row.to = {{std::nullopt, "bo@x.org"}};
  row.remote_state = RemoteState::kDirty;
  struct Case {
    const char* name;
    Origin origin;
    bool untouched;
    std::optional<std::string> remote;
    const char* setting;  // set to true first, or none
    bool may_sync;
  };
  const std::vector<Case> cases = {
      {"a user draft by default", Origin::kUser, true, std::nullopt, nullptr, false},
      {"a user draft with drafts mirrored", Origin::kUser, true, std::nullopt, "compose.syncDrafts",
       true},
      {"a mirrored user draft stays mirrored", Origin::kUser, false, "r1", nullptr, true},
      {"an untouched AI draft by default", Origin::kAi, true, "r1", nullptr, false},
      {"an untouched AI draft with AI drafts mirrored", Origin::kAi, true, std::nullopt,
       "ai.syncAiDrafts", true},
      {"an edited AI draft follows the user's rule", Origin::kAi, false, std::nullopt,
       "compose.syncDrafts", true},
  };
  for (const auto& c : cases) {
    exec("DELETE FROM setting");
    if (c.setting != nullptr) {
      exec(std::string("INSERT INTO setting(key, scope, value_json, updated_at) VALUES ('") +
           c.setting + "', 'global', 'true', 0)");
    }
    row.origin = c.origin;
    row.untouched_by_user = c.untouched;
    row.remote_draft_id = c.remote;
    EXPECT_EQ(read([&](const store::Connection& conn) { return remote::may_sync(conn, row); }),
              c.may_sync)
        << c.name;
    EXPECT_EQ(read([&](const store::Connection& conn) { return remote::pushable(conn, row); }),
              ApiResult<bool>(c.may_sync))
        << c.name;
  }
  // Only the JSON value true turns a rule on, and the account's own value wins over the
  // global one; an untouched AI draft follows its own setting whatever the user's says.
  struct Stored {
    const char* name;
    Origin origin;
    std::vector<std::tuple<const char*, const char*, const char*>> rows;  // key, scope, value
    bool may_sync;
  };
  const std::string own = "account:" + std::to_string(row.account_id);
  const std::vector<Stored> stored = {
      {"the number 1", Origin::kUser, {{"compose.syncDrafts", "global", "1"}}, false},
      {"the text true", Origin::kUser, {{"compose.syncDrafts", "global", "\"true\""}}, false},
      {"null", Origin::kUser, {{"compose.syncDrafts", "global", "null"}}, false},
      {"the account's false over a global true",
       Origin::kUser,
       {{"compose.syncDrafts", "global", "true"}, {"compose.syncDrafts", own.c_str(), "false"}},
       false},
      {"the account's true over a global false",
       Origin::kUser,
       {{"compose.syncDrafts", "global", "false"}, {"compose.syncDrafts", own.c_str(), "true"}},
       true},
      {"an untouched AI draft with only user drafts mirrored",
       Origin::kAi,
       {{"compose.syncDrafts", "global", "true"}},
       false},
  };
  for (const auto& c : stored) {
    exec("DELETE FROM setting");
    for (const auto& [key, scope, value] : c.rows) {
      exec(std::string("INSERT INTO setting(key, scope, value_json, updated_at) VALUES ('") + key +
           "', '" + scope + "', '" + value + "', 0)");
    }
    auto draft = row;
    draft.origin = c.origin;
    draft.untouched_by_user = true;
    draft.remote_draft_id.reset();
    EXPECT_EQ(read([&](const store::Connection& conn) { return remote::may_sync(conn, draft); }),
              c.may_sync)
        << c.name;
  }
  exec("DELETE FROM setting");
  exec(
      "INSERT INTO setting(key, scope, value_json, updated_at) VALUES ('compose.syncDrafts', "
      "'global', 'true', 0)");
  // An address with white space around it, beyond ASCII too, is pushed as the address it is.
  auto spaced = row;
  spaced.to = {{std::nullopt, "\u2003bo@example.org\u00a0"}};
  EXPECT_EQ(read([&](const store::Connection& conn) { return remote::pushable(conn, spaced); }),
            ApiResult<bool>(true));
  auto bad = row;
  bad.to = {{std::nullopt, " not an address "}};
  EXPECT_EQ(read([&](const store::Connection& conn) { return remote::pushable(conn, bad); }),
            ApiResult<bool>(false));

  auto reply = new_row();
  reply.kind = ReplyMode::kReply;
  reply.conversation_id = 10;
  auto elsewhere = reply;
  elsewhere.conversation_id = 20;  // a thread of the other mailbox
  auto fresh = reply;
  fresh.kind = ReplyMode::kNew;
  using Thread = ApiResult<std::optional<std::string>>;
  auto thread = [&](const DraftRow& r) {
    return read([&](const store::Connection& conn) { return remote::gmail_thread(conn, r); });
  };
  EXPECT_EQ(thread(reply), Thread(std::optional<std::string>("t1")));
  EXPECT_EQ(thread(elsewhere), Thread(std::optional<std::string>()));
  EXPECT_EQ(thread(fresh), Thread(std::optional<std::string>()));
}

}  // namespace
}  // namespace orvel::compose
