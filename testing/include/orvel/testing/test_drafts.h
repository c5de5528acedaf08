// TestDrafts: the drafts port of the outbox for tests, over the real `draft` table. A draft
// row written by `insert` is frozen by lock_for_send into a MIME blob (headers Message-ID,
// X-Orvel-Send-Id and X-Orvel-Draft-Id, then a body of the chosen size) and locked; unlock
// refuses while a live outbox row owns it; remote_cleanup_target marks it sent and names the
// provider copy recorded in its remote columns. Bodies above blob::kPutLimit are staged in
// `prepare`, outside any transaction, as the compose side does.
//
//   auto drafts = std::make_shared<TestDrafts>(db);
//   auto id = drafts->insert({.account = 1});
//   drafts->prepare(id, 100 * 1024);           // optional; a small body otherwise
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "orvel/base/expected.h"
#include "orvel/contract/ids.h"
#include "orvel/kernel/approval.h"
#include "orvel/kernel/drafts_api.h"
#include "orvel/store/api_error.h"
#include "orvel/store/blob.h"
#include "orvel/store/connection.h"
#include "orvel/store/db.h"
#include "orvel/store/write_tx.h"

namespace orvel::testing {

struct TestDraft {
  std::int64_t account = 1;
  std::string kind = "new";
  std::optional<std::int64_t> conversation;
  std::string subject = "Hello";
  std::string to_json = R"(["bob@example.com"])";
  std::optional<std::int64_t> track_days;
  std::optional<std::string> remote_draft_id;
  std::optional<std::string> remote_message_id;
};

class TestDrafts final : public kernel::DraftsApi {
 public:
  // What the next lock of a draft freezes.
  struct Frozen {
    std::string mime;
    std::string message_id;
    std::string send_id;
    std::optional<store::blob::StagedBlob> staged;
  };

  explicit TestDrafts(store::Db db) : db_(std::move(db)) {}

  contract::ids::DraftId insert(const TestDraft& d) {
    const auto id = contract::ids::DraftId::generate();
    auto done = db_.write([&](store::WriteTx& tx) -> std::expected<void, store::StoreError> {
      ORVEL_TRY(auto st, tx.conn().prepare(
                             "INSERT INTO draft(id, account_id, conversation_id, kind, subject, "
                             "to_json, cc_json, bcc_json, doc_json, doc_version, attachments_json, "
                             "origin, state, remote_state, local_rev, track_days, remote_draft_id, "
                             "remote_message_id, updated_at) VALUES(?1,?2,?3,?4,?5,?6,'[]','[]',"
                             "'{}',1,'[]','user','editing','local_only',1,?7,?8,?9,0)"));
      ORVEL_TRY_VOID(st.bind(1, id.to_string()));
      ORVEL_TRY_VOID(st.bind(2, d.account));
      ORVEL_TRY_VOID(d.conversation ? st.bind(3, *d.conversation) : st.bind_null(3));
      ORVEL_TRY_VOID(st.bind(4, d.kind));
      ORVEL_TRY_VOID(st.bind(5, d.subject));
      ORVEL_TRY_VOID(st.bind(6, d.to_json));
      ORVEL_TRY_VOID(d.track_days ? st.bind(7, *d.track_days) : st.bind_null(7));
      ORVEL_TRY_VOID(d.remote_draft_id ? st.bind(8, *d.remote_draft_id) : st.bind_null(8));
      ORVEL_TRY_VOID(d.remote_message_id ? st.bind(9, *d.remote_message_id) : st.bind_null(9));
      return st.run();
    });
    if (!done) throw std::runtime_error(done.error().display());
    return id;
  }

  // Builds the MIME the next lock freezes, with a body of `body_bytes` bytes.
  const Frozen& prepare(const contract::ids::DraftId& draft, std::size_t body_bytes = 64) {
    Frozen f;
    f.message_id = contract::ids::DraftId::generate().to_string() + "@orvel.test";
    f.send_id = contract::ids::DraftId::generate().to_string();
    f.mime = "From: owner1@example.com\r\nTo: bob@example.com\r\nSubject: Hello\r\nMessage-ID: <" +
             f.message_id + ">\r\nX-Orvel-Send-Id: " + f.send_id +
             "\r\nX-Orvel-Draft-Id: " + draft.to_string() +
             "\r\nMIME-Version: 1.0\r\nContent-Type: text/plain\r\n\r\n";
    for (std::size_t n = 0; n < body_bytes; n += 78) {
      f.mime.append(std::min<std::size_t>(76, body_bytes - n), 'x');
      f.mime += "\r\n";
    }
    if (f.mime.size() > store::blob::kPutLimit) {
      auto staged = db_.put_blob_chunked(
          "eml", std::span(reinterpret_cast<const std::uint8_t*>(f.mime.data()), f.mime.size()));
      if (!staged) throw std::runtime_error(staged.error().display());
      f.staged = *staged;
    }
    std::lock_guard lock(mutex_);
    return frozen_[draft.to_string()] = std::move(f);
  }

  // The frozen send the last lock of the draft answered.
  std::optional<kernel::FrozenSend> last(const contract::ids::DraftId& draft) const {
    std::lock_guard lock(mutex_);
    auto it = locked_.find(draft.to_string());
    if (it == locked_.end()) return std::nullopt;
    return it->second;
  }

  // A size to report in place of the real one (for the size limit).
  std::optional<std::int64_t> size_override;
  // Rewrites the payload hash text the lock answers (for the hash reader).
  std::function<std::string(const std::string&)> payload_hash_edit;
  // What the send preparation answers instead of success, like a draft that cannot render.
  std::optional<kernel::ApiError> prepare_error;

  std::expected<kernel::FrozenSend, kernel::ApiError> lock_for_send(
      store::WriteTx& tx, const contract::ids::DraftId& draft,
      std::uint32_t expected_rev) override {
    using kernel::ApiError;
    using kernel::ErrorCode;
    const auto& conn = tx.conn();
    ORVEL_TRY_MAP(auto st,
                  conn.prepare("SELECT account_id, state, local_rev FROM draft WHERE id=?1"),
                  store::to_api_error);
    ORVEL_TRY_VOID_MAP(st.bind(1, draft.to_string()), store::to_api_error);
    ORVEL_TRY_MAP(bool found, st.step(), store::to_api_error);
    if (!found) return std::unexpected(ApiError(ErrorCode::kNotFound, "draft not found"));
    const std::int64_t account = st.column_int64(0);
    const std::string state = st.column_text(1);
    const std::int64_t rev = st.column_int64(2);
    if (state == "locked") {
      return std::unexpected(ApiError(ErrorCode::kConflict, "draft is already queued for sending"));
    }
    if (state != "editing")
      return std::unexpected(ApiError(ErrorCode::kConflict, "draft cannot be sent"));
    if (rev != expected_rev) {
      return std::unexpected(ApiError(ErrorCode::kConflict, "draft changed since rev"));
    }
    Frozen f;
    {
      std::lock_guard lock(mutex_);
      auto it = frozen_.find(draft.to_string());
      if (it != frozen_.end()) {
        f = std::move(it->second);
        frozen_.erase(it);
      }
    }
    if (f.mime.empty()) {
      // Built here only when small: staging cannot run on the writer.
      f = build_small(draft);
    }
    const std::span bytes(reinterpret_cast<const std::uint8_t*>(f.mime.data()), f.mime.size());
    std::int64_t blob = 0;
    if (f.staged) {
      ORVEL_TRY_VOID_MAP(store::blob::claim_staged(tx, f.staged->id, f.staged->sha256),
                         store::to_api_error);
      blob = f.staged->id;
    } else {
      ORVEL_TRY_MAP(blob, store::blob::put(tx, "eml", bytes), store::to_api_error);
    }
    ORVEL_TRY_VOID_MAP(
        conn.exec("UPDATE draft SET state='locked', locked_rev=local_rev WHERE id='" +
                  draft.to_string() + "'"),
        store::to_api_error);
    kernel::FrozenSend out;
    out.account_id = account;
    out.mime_blob_id = blob;
    out.mime_size = size_override.value_or(static_cast<std::int64_t>(f.mime.size()));
    out.payload_hash = hex(kernel::approval::sha256(f.mime));
    if (payload_hash_edit) out.payload_hash = payload_hash_edit(out.payload_hash);
    out.rfc_message_id = "<" + f.message_id + ">";
    out.send_id = f.send_id;
    out.rev = static_cast<std::uint32_t>(rev);
    std::lock_guard lock(mutex_);
    locked_[draft.to_string()] = out;
    return out;
  }

  asio::awaitable<std::expected<void, kernel::ApiError>> prepare_send(
      contract::ids::DraftId draft, std::uint32_t /*rev*/) override {
    if (prepare_error) co_return std::unexpected(*prepare_error);
    prepare(draft);
    co_return std::expected<void, kernel::ApiError>{};
  }

  std::expected<void, kernel::ApiError> unlock(store::WriteTx& tx,
                                               const contract::ids::DraftId& draft) override {
    const auto& conn = tx.conn();
    ORVEL_TRY_MAP(
        auto live,
        conn.query_int64("SELECT count(*) FROM outbox WHERE draft_id='" + draft.to_string() +
                         "' AND state IN ('holding','queued','sending','unknown',"
                         "'needs_review')"),
        store::to_api_error);
    if (live && *live > 0) {
      return std::unexpected(kernel::ApiError(
          kernel::ErrorCode::kConflict, "unlock refused: a live outbox row owns the frozen draft"));
    }
    ORVEL_TRY_VOID_MAP(conn.exec("UPDATE draft SET state='editing', locked_rev=NULL WHERE id='" +
                                 draft.to_string() + "' AND state='locked'"),
                       store::to_api_error);
    return {};
  }

  std::expected<std::optional<kernel::RemoteDraftCopy>, kernel::ApiError> remote_cleanup_target(
      store::WriteTx& tx, const contract::ids::DraftId& draft) override {
    const auto& conn = tx.conn();
    ORVEL_TRY_VOID_MAP(
        conn.exec("UPDATE draft SET state='sent' WHERE id='" + draft.to_string() + "'"),
        store::to_api_error);
    ORVEL_TRY_MAP(auto st,
                  conn.prepare("SELECT remote_draft_id, remote_message_id, push_generation FROM "
                               "draft WHERE id=?1 AND remote_draft_id IS NOT NULL"),
                  store::to_api_error);
    ORVEL_TRY_VOID_MAP(st.bind(1, draft.to_string()), store::to_api_error);
    ORVEL_TRY_MAP(bool found, st.step(), store::to_api_error);
    if (!found) return std::optional<kernel::RemoteDraftCopy>{};
    kernel::RemoteDraftCopy copy;
    copy.draft_id = st.column_text(0);
    if (!st.is_null(1)) copy.message_id = st.column_text(1);
    copy.generation = static_cast<std::uint32_t>(st.column_int64(2));
    return std::optional(copy);
  }

 private:
  static std::string hex(const kernel::Digest& d) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    for (auto b : d) {
      out += kDigits[b >> 4];
      out += kDigits[b & 15];
    }
    return out;
  }

  Frozen build_small(const contract::ids::DraftId& draft) {
    prepare(draft);
    std::lock_guard lock(mutex_);
    auto f = std::move(frozen_[draft.to_string()]);
    frozen_.erase(draft.to_string());
    return f;
  }

  store::Db db_;
  mutable std::mutex mutex_;
  std::map<std::string, Frozen> frozen_;
  std::map<std::string, kernel::FrozenSend> locked_;
};

}  // namespace orvel::testing
