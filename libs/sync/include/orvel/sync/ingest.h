// ingest: one message fetched from the provider turned into stored rows (message,
// conversation, sender and recipients, label links, full-text row, and with the raw
// message its body, attachments and inline images), with the hook events through which
// other domains react to new mail. Everything runs inside the caller's write transaction
// and returns store errors unchanged, so that one failing message rolls the whole write
// back.
//
//   ORVEL_TRY(auto ctx, ingest::AccountCtx::load(tx, account));
//   ORVEL_TRY(auto outcome, ingest::apply_raw(tx, ctx, fetched, generation, "bodies:" + id,
//                                             processor));
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>

#include "orvel/kernel/provider.h"
#include "orvel/sync/body_processor.h"
#include "orvel/sync/repo.h"

namespace orvel::sync::ingest {

using kernel::provider::RemoteMessage;

}  // namespace orvel::sync::ingest
namespace orvel::sync::headers {
struct ParsedHeaders;
}  // namespace orvel::sync::headers
namespace orvel::sync::ingest {

// The full-text rows of one write, held until its other rows are written and then written
// in message id order, each once and in its final form. The index keeps what a write adds
// in memory until the write ends, unless a row comes in below the one before it or another
// statement opens a savepoint in between: each of those makes it write out what it holds
// as a segment of its own (and a row written again leaves a deleted entry behind). In a
// background step the store holds them on until the commit the step shares with others.
class TextRows {
 public:
  // Replaces a row held for the same message.
  void put(MessageId id, FtsRow row);
  // Writes every held row, lowest message id first, and holds none after.
  [[nodiscard]] Result<void> write(SyncTx& tx);
  [[nodiscard]] bool empty() const { return rows_.empty(); }
  // The text held, in bytes.
  [[nodiscard]] std::size_t bytes() const { return bytes_; }

 private:
  std::map<MessageId, FtsRow> rows_;
  std::size_t bytes_ = 0;
};

// Which messages of a raw apply take their bodies now. `wants` judges each after its header
// step, on the row as it then stands and the labels it then carries (the account's labels
// beside it for their roles); a message it passes over keeps its headers only, as a headers
// apply leaves it. `likely` is the guess made from the fetched message alone before the
// write, so that only those bodies are processed ahead. The body's event names
// `body_source`, ":" and the message id instead of the apply's own source.
struct BodyChoice {
  std::function<bool(const RemoteMessage&)> likely;
  std::function<bool(const MessageRow&, std::span<const LabelId> carried,
                     std::span<const LabelRow> account_labels)>
      wants;
  std::string body_source;
};

// What ingest needs to know about the account, once per write transaction.
struct AccountCtx {
  // Messages received before it lie beyond the account's sync depth.
  std::optional<Ts> depth_cutoff{};
  // Lower bound of the Sent history whose recipients are counted.
  std::optional<Ts> sent_cutoff{};
  AccountId account{};
  // Trimmed, without surrounding angle brackets, lower case.
  std::set<std::string> own_addresses{};
  // Whether the store holds an account besides this one. Copies link only across accounts, so
  // without another one a message has no copy to link and its copy reads are left out.
  bool other_accounts = true;
  // Index terms computed before the write, by the text they are of (subject, a line break,
  // body): a full-text row of the same text takes them instead of having the writer compute
  // them. None, or a text not in it: the store computes them in the write.
  const std::map<std::string, std::string, std::less<>>* prepared_terms = nullptr;
  // Header records parsed before the write, by provider message id, from the very messages
  // being written; a message not in it has its headers parsed in the write.
  const std::map<std::string, headers::ParsedHeaders, std::less<>>* prepared_headers = nullptr;
  // Snippets made before the write from the provider's snippet, by provider message id, from
  // the very messages being written; a message not in it has its snippet made in the write.
  const std::map<std::string, std::string, std::less<>>* prepared_snippets = nullptr;
  // SHA-256 digests of raw messages computed before the write, by the address of the very
  // text they are of (a fetched message's raw bytes): the write stores that raw copy under
  // it. A raw copy not in it is digested in the write.
  const std::map<const std::string*, Sha256>* prepared_digests = nullptr;
  // Where the write holds its full-text rows; the caller writes them before its transaction
  // ends and before anything else there deletes a full-text row. None: each is written at
  // once.
  TextRows* text_rows = nullptr;
  // With a choice, a raw apply stores the bodies it wants and the headers of the others.
  const BodyChoice* body_choice = nullptr;

  // Both cut-offs absent; the caller sets them. NotFound without the account.
  [[nodiscard]] static Result<AccountCtx> load(SyncTx& tx, AccountId account);
  // An old message written by a background step (the source's part before ":").
  [[nodiscard]] bool old_background(Ts internal_at, std::string_view source) const;
  // Whether the message's arrival is no news to anyone; the same rule.
  [[nodiscard]] bool no_arrival(Ts internal_at, std::string_view source) const;
  // The prepared index terms of this subject and body; empty when none were prepared.
  [[nodiscard]] std::string_view terms_of(std::string_view subject, std::string_view body) const;
  // The prepared digest of this raw text; none when it was not prepared.
  [[nodiscard]] const Sha256* digest_of(const std::string& raw) const;
};

// The steps whose applies are background work rather than the user's or new arrivals, by
// the source name they pass: "auth", "drain", "bodies", "labels", "backfill", "reconcile".
enum class BackgroundSource : std::uint8_t {
  kAuth,
  kDrain,
  kBodies,
  kLabels,
  kBackfill,
  kReconcile
};
// The background source an apply's source text names before its first ':' (the whole text
// without one); none for any other source.
[[nodiscard]] std::optional<BackgroundSource> background_source(std::string_view source);
[[nodiscard]] bool is_background_source(std::string_view source);
// The bulk sources (drain, bodies, backfill, reconcile), whose writes yield to interactive ones.
[[nodiscard]] bool is_bulk_source(std::string_view source);
// How long one slice of bulk work applies messages before the next one goes on. The slice's
// end re-projects the conversations it touched, which takes about as long again, so a slice
// holds the writer about twice this: short enough that a user's write or an outside client's
// journal row waiting behind it stays within a short wait, since the writer commits after the
// slice running when one waits. Otherwise consecutive slices share a commit, which rewrites
// the index pages their messages share once. At 12 ms a user's commit behind a slice still
// ends within about 30 ms at the 99th percentile; at 16 ms that reaches 35 ms and the longest
// holds pass 50 ms.
inline constexpr std::chrono::milliseconds kBulkWriteSlice{12};
// A slice also ends once it holds about this much full-text: its rows are indexed after the
// slice's time is up, so that the index takes them in one piece, and a long body costs more
// to index than to apply. Mail of a real vocabulary ends its slices on text, not on time. With
// the rows' tokens made before the write, a slice of this size holds the writer about a
// millisecond longer than one of 96 KiB, in three quarters as many commits, so that the index
// pages they all touch are written again less often (about 6 % fewer pages logged a message);
// at 192 KiB the holds above 50 ms grow several times.
inline constexpr std::size_t kBulkSliceText = 131'072;

// The outcome of applying a fetched message: the message written, or skipped (an older
// reconcile generation, or a message deleted at the provider).
struct Applied {
  std::optional<MessageId> message{};

  [[nodiscard]] static Applied written(MessageId id) { return {id}; }
  [[nodiscard]] static Applied skipped() { return {}; }
  [[nodiscard]] bool is_skipped() const { return !message; }
  friend bool operator==(const Applied&, const Applied&) = default;
};

// A message row and whether it was created by the call.
struct StubRow {
  MessageRow row;
  bool created = false;
  friend bool operator==(const StubRow&, const StubRow&) = default;
};

// The stored message of the provider id, or a new placeholder in the thread's conversation
// ("t:" + the remote id without a thread id).
[[nodiscard]] Result<StubRow> ensure_stub(SyncTx& tx, AccountId account, std::string_view remote_id,
                                          std::optional<std::string_view> thread_id);

// Headers, labels and recipients of a fetched message. The first time (a stub) is the
// message's arrival: participants, replies, Sent counts and the Message event.
[[nodiscard]] Result<Applied> apply_metadata(SyncTx& tx, const AccountCtx& ctx,
                                             const RemoteMessage& message, std::int64_t generation,
                                             std::string_view source);

// The metadata step, then the raw message and its processed body, once per message. Both
// steps fill one row: it is written once, in its final form, and its full-text row once.
[[nodiscard]] Result<Applied> apply_raw(SyncTx& tx, const AccountCtx& ctx,
                                        const RemoteMessage& message, std::int64_t generation,
                                        std::string_view source, const BodyProcessor& processor);

// Processes the stored raw message again; false when there is none to process. When
// `read_before` holds the very bytes stored now, that buffer is the one processed, so a body
// prepared for it before the transaction is taken; other bytes are ignored.
[[nodiscard]] Result<bool> rerender_cached(
    SyncTx& tx, MessageId id, const BodyProcessor& processor,
    std::optional<std::string_view> read_before = std::nullopt);

// Marks a message deleted at the provider; its label links stay. Updates `row`.
[[nodiscard]] Result<void> tombstone(SyncTx& tx, MessageRow& row,
                                     std::optional<std::uint64_t> deleted_history_id,
                                     Ts deleted_at);

// Builds and stores the message's full-text row.
[[nodiscard]] Result<void> text_index(SyncTx& tx, const MessageRow& row, std::string_view body,
                                      std::string_view stems,
                                      std::span<const AttachmentRow> attachments);

// Processes the raw message and stores its body and inline images; sets the row's
// language, snippet and body hash (the caller stores the row).
[[nodiscard]] Result<ProcessedBody> store_body(SyncTx& tx, MessageRow& row, std::string_view raw,
                                               const BodyProcessor& processor);

// Whether the Sent scan already counted, or will never count, a message sent at `t`.
[[nodiscard]] bool sent_scan_covers(Ts t, const std::optional<CursorRow>& cursor,
                                    std::optional<Ts> sent_cutoff);

// An automatic message: Auto-Submitted other than "no", or a bulk Precedence.
[[nodiscard]] bool is_automated(const MessageRow& row);

}  // namespace orvel::sync::ingest
