// Compose: the one service object of the drafts area, built once by the runtime and shared.
// It holds the signals the remote-draft worker polls, the kernel context once bound, and
// the row work the kernel's hooks ask of drafts (a provider draft seen by sync, a send gone
// out, an account erased).
//
//   auto compose = std::make_shared<Compose>();
//   compose->bind(ctx);                        // the first binding wins
//   compose->signals().mark(account);          // the worker refreshes that mailbox
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "orvel/compose/db.h"
#include "orvel/compose/draft_row.h"
#include "orvel/compose/drafts.h"
#include "orvel/kernel/context.h"
#include "orvel/kernel/wake.h"
#include "orvel/store/blob.h"

namespace date {
class time_zone;
}  // namespace date

namespace orvel::store {
class AccountFilter;
class WriteTx;
}  // namespace orvel::store

namespace orvel::kernel {
class FeedbackSink;
class SuggestionsApi;
}  // namespace orvel::kernel

namespace orvel::compose {

// The accounts whose drafts the remote-draft worker must look at, and its wake-up. Each part
// has its own lock, held only for one set or list operation and never with another.
class RemoteSignals {
 public:
  void mark(std::int64_t account);
  // The marked accounts, ascending; the set is left empty.
  std::vector<std::int64_t> take();
  // Marks the account again at `due`; an existing entry keeps its earlier time.
  void defer(std::int64_t account, std::int64_t due);
  // The marked accounts and the deferred ones that are due, ascending, once each.
  std::vector<std::int64_t> take_due(std::int64_t now);
  // True (and the pass time moves to now) when `period` has passed since the last pass.
  bool periodic_due(std::int64_t now, std::int64_t period);
  // Wakes the worker without marking an account; kept when the worker is not waiting.
  void wake();
  // Whether a wake-up is waiting to be seen; clears it.
  bool take_wake();
  // A draft whose check or clean-up failed waits until `until`; others go first meanwhile.
  void postpone(const std::string& draft, std::int64_t until);
  // The drafts still waiting at `now`; the entries whose time came are dropped.
  std::vector<std::string> postponed(std::int64_t now);
  kernel::WakeSignal& wake_signal() { return wake_signal_; }

 private:
  std::mutex marked_mutex_;
  std::set<std::int64_t> marked_;
  std::mutex deferred_mutex_;
  std::vector<std::pair<std::int64_t, std::int64_t>> deferred_;
  std::mutex periodic_mutex_;
  std::optional<std::int64_t> last_periodic_;  // none until the first periodic pass
  std::atomic<bool> woken_ = false;
  kernel::WakeSignal wake_signal_;
  std::mutex postponed_mutex_;
  std::map<std::string, std::int64_t> postponed_;
};

// A provider draft message that synchronisation saw.
struct DraftObservation {
  std::string remote_message_id;
  std::optional<std::string> remote_draft_id;
  std::int64_t account_id = 0;
  std::int64_t conversation_id = 0;
  bool recheck = false;
};

// What an AI job asks for when it starts a reply draft.
struct AiDraftRequest {
  std::int64_t account = 0;
  std::int64_t conversation = 0;
  std::optional<std::int64_t> message;
  std::optional<std::int64_t> identity;
  std::optional<std::string> instruction;
};

// Messages up to this size are frozen from memory; larger ones are staged as a blob first.
inline constexpr std::size_t kPreparedInMemory = 4'194'304;

// An AI text write made ready on a reader (Compose::prepare_ai_text); its form is the
// service's own.
struct PreparedAiText;

// A send rendered outside any transaction, waiting for the send lock to freeze it.
struct Prepared {
  ids::DraftId draft;
  std::uint32_t rev = 0;
  std::string message_id;
  std::string send_id;
  store::blob::Digest sha256{};
  std::int64_t size = 0;
  // The bytes (up to kPreparedInMemory), else the id of the blob staged with them.
  std::variant<std::string, std::int64_t> mime;
};

// A draft frozen for sending at one revision.
struct SendLock {
  std::string message_id;
  std::string send_id;
  std::string hash;  // SHA-256 of the MIME, lower-case hexadecimal
  std::int64_t blob_id = 0;
  std::int64_t size = 0;
  std::optional<std::string> provider_thread;
  ids::DraftId draft;
  std::int64_t account = 0;
  std::uint32_t rev = 0;
  bool push_inflight = false;
  friend bool operator==(const SendLock&, const SendLock&) = default;
};

// The provider's copy of a sent draft, to be deleted by the send pipeline.
struct CleanupTarget {
  std::int64_t account = 0;
  std::string remote_draft_id;
  std::optional<std::string> remote_message_id;
  std::uint32_t pushed_rev = 0;
  friend bool operator==(const CleanupTarget&, const CleanupTarget&) = default;
};

using contract::types::compose::ConflictChoice;
using contract::types::compose::DraftCreateInput;

class Compose {
 public:
  Compose() = default;
  explicit Compose(std::shared_ptr<kernel::FeedbackSink> feedback)
      : feedback_(std::move(feedback)) {}
  Compose(const Compose&) = delete;
  Compose& operator=(const Compose&) = delete;

  RemoteSignals& signals() { return signals_; }
  // Keeps the first context bound; later calls change nothing. The context holds this
  // service, so a binding is a cycle: whoever binds unbinds before the context is let go.
  void bind(const kernel::Ctx& ctx);
  void unbind();
  // The bound context, or none before the first binding.
  std::optional<kernel::Ctx> context() const;
  // The system's time zone; UTC when it cannot be determined.
  static const date::time_zone* time_zone();

  // The system clock preference: 0 none, 1 a 24-hour clock forced, 2 a 12-hour one.
  void set_clock_override(std::uint8_t value) { clock_override_.store(value); }
  std::uint8_t clock_override() const { return clock_override_.load(); }
  void set_locale_24h(bool value) { locale_24h_.store(value); }
  bool locale_24h() const { return locale_24h_.load(); }
  // The notification language: 0 English, 1 Russian.
  void set_language(std::uint8_t value) { language_.store(value); }
  std::uint8_t language() const { return language_.load(); }

  // ---- creation -------------------------------------------------------------------------

  // A new draft, reply, reply to all or forward, prefilled and signed, inserted with its
  // first revision. Nothing is written when a step fails.
  [[nodiscard]] ApiResult<DraftRow> create_by(store::WriteTx& tx, Origin origin,
                                              std::optional<std::string> creator,
                                              const DraftCreateInput& input,
                                              const store::AccountFilter& accounts) const;
  // A new user draft from a mailto: link; VALIDATION_FAILED "invalid mailto URL".
  [[nodiscard]] ApiResult<DraftRow> create_from_mailto(store::WriteTx& tx, std::string_view url,
                                                       std::optional<std::int64_t> account,
                                                       const store::AccountFilter& accounts) const;

  // ---- update, discard, restore -----------------------------------------------------------

  // The patch at `base_rev`; an identity of another mailbox moves the draft there first.
  // With the patch's body encoded beforehand (drafts::encode_body) the stored body is never
  // decoded on the writer.
  [[nodiscard]] static ApiResult<DraftRow> update(store::WriteTx& tx, const ids::DraftId& id,
                                                  std::uint32_t base_rev, const DraftPatch& patch,
                                                  const Editor& editor,
                                                  const store::AccountFilter& accounts,
                                                  const drafts::EncodedBody* encoded = nullptr);
  // Marks the draft discarded and drops its lease; answers the row and its prior state.
  [[nodiscard]] static ApiResult<std::pair<DraftRow, DraftState>> discard(
      store::WriteTx& tx, const ids::DraftId& id, const store::AccountFilter& accounts);
  // The undo of a discard; false when the draft is gone or not discarded.
  [[nodiscard]] static ApiResult<bool> restore_at(store::WriteTx& tx, const ids::DraftId& id,
                                                  DraftState prior,
                                                  std::optional<std::int64_t> updated_at);

  // ---- AI drafts --------------------------------------------------------------------------

  [[nodiscard]] ApiResult<ids::DraftId> create_ai_draft(store::WriteTx& tx,
                                                        const AiDraftRequest& request) const;
  // A running job's text; CONFLICT "draft was edited by the user" once the user edited it.
  // With `ready` (take_ai_text) the row is not loaded again while it is still as read.
  [[nodiscard]] static ApiResult<std::uint32_t> checkpoint_text(
      store::WriteTx& tx, const ids::DraftId& id, std::uint32_t rev,
      contract::docv1::DocContent nodes, const PreparedAiText* ready = nullptr);
  // A rewrite the user asked for; keeps untouched_by_user as it is.
  [[nodiscard]] static ApiResult<std::uint32_t> replace_ai_text(
      store::WriteTx& tx, const ids::DraftId& id, std::uint32_t rev,
      contract::docv1::DocContent nodes, const PreparedAiText* ready = nullptr);
  // Reads the draft on `conn` (a reader, before the write) and keeps what checkpoint_text
  // (or, with `rewrite`, replace_ai_text) at `rev` with `nodes` would store, replacing one
  // kept for that draft before; nothing when the draft is gone or that write would refuse.
  [[nodiscard]] ApiResult<void> prepare_ai_text(const store::Connection& conn,
                                                const ids::DraftId& id, std::uint32_t rev,
                                                const contract::docv1::DocContent& nodes,
                                                bool rewrite);
  // The write kept for exactly that draft, revision, kind and body, taken out.
  [[nodiscard]] std::shared_ptr<const PreparedAiText> take_ai_text(
      const ids::DraftId& id, std::uint32_t rev, bool rewrite,
      const contract::docv1::DocContent& nodes);
  [[nodiscard]] static ApiResult<void> set_active_job(store::WriteTx& tx, const ids::DraftId& id,
                                                      std::optional<ids::JobId> job);
  [[nodiscard]] static ApiResult<bool> mark_facts_changed(store::WriteTx& tx,
                                                          const ids::DraftId& id);
  // A withdrawn draft's pending suggestions expire through `suggestions`, the suggestion
  // store's port, when one is given.
  [[nodiscard]] static ApiResult<bool> withdraw_ai_draft(
      store::WriteTx& tx, const ids::DraftId& id, kernel::SuggestionsApi* suggestions = nullptr);
  // The authored nodes at the head of the body give way to `nodes`; signature, quote header
  // and quote stay.
  static void replace_authored(DraftRow& row, contract::docv1::DocContent nodes);
  // How much of the AI's text the user changed: word edits over the longer word list, 0..1.
  [[nodiscard]] static float edit_ratio(std::string_view ai_text, std::string_view sent_text);

  // ---- sending ----------------------------------------------------------------------------

  // The checks a draft must pass before its revision `rev` is frozen for sending.
  [[nodiscard]] static ApiResult<void> check_sendable(const store::Connection& conn,
                                                      const DraftRow& row, std::uint32_t rev);
  // Freezes revision `rev`: the prepared send of that revision, else a rendering of at most
  // kPreparedInMemory bytes, stored as a blob the draft holds; the row is locked. Locking
  // the same revision again answers the same send until the outbox has taken it.
  [[nodiscard]] ApiResult<SendLock> lock_for_send(store::WriteTx& tx, const ids::DraftId& id,
                                                  std::uint32_t rev);
  // Back to editing, unless a live outbox row still owns the frozen message (logged).
  [[nodiscard]] static ApiResult<void> unlock(store::WriteTx& tx, const ids::DraftId& id);
  // Keeps a prepared send, replacing an older one of the same draft.
  void stash(Prepared prepared);
  // The prepared send of that draft and revision, taken out; one of another revision stays.
  std::optional<Prepared> take_prepared(const ids::DraftId& id, std::uint32_t rev);
  // A copy of the prepared send of that draft and revision, left in the stash.
  std::optional<Prepared> prepared_copy(const ids::DraftId& id, std::uint32_t rev);
  // Gives back a prepared send that a rolled-back lock took; a newer one of the draft stays.
  void put_back(Prepared prepared);
  // Marks the draft sent and names its provider copy, if it has one.
  [[nodiscard]] ApiResult<std::optional<CleanupTarget>> remote_cleanup_target(
      store::WriteTx& tx, const ids::DraftId& id) const;
  // The outbox sent the row's message: its draft is marked sent.
  [[nodiscard]] ApiResult<void> on_sent_store(store::WriteTx& tx,
                                              const ids::OutboxId& outbox) const;
  // A locked draft becomes sent; a sent one is answered unchanged; any other gives none. The
  // feedback of an edited AI draft is best effort: its failure is logged, never the send's.
  [[nodiscard]] ApiResult<std::optional<DraftRow>> mark_sent(store::WriteTx& tx,
                                                             const ids::DraftId& id) const;

  // Sync saw a provider draft: flags the drafts whose provider copy must be checked.
  [[nodiscard]] ApiResult<void> on_draft_store(store::WriteTx& tx, const DraftObservation& seen);
  // Erases the account's drafts (releasing their blob references) and signatures.
  [[nodiscard]] ApiResult<void> erase_rows(store::WriteTx& tx, std::int64_t account);
  // Deletes the row (its revisions and lease go with it) and records the change.
  [[nodiscard]] static ApiResult<void> delete_row(store::WriteTx& tx, const DraftRow& row);
  // Keeps the local text (the copy goes), takes the newest conflict copy's, or keeps both
  // as separate drafts; NOT_FOUND outside `accounts`, CONFLICT without a conflict.
  [[nodiscard]] static ApiResult<DraftRow> resolve_conflict(store::WriteTx& tx,
                                                            const ids::DraftId& id,
                                                            ConflictChoice choice,
                                                            const store::AccountFilter& accounts);
  // The newest conflict copy split from the draft.
  [[nodiscard]] static ApiResult<std::optional<DraftRow>> conflict_copy(store::WriteTx& tx,
                                                                        const ids::DraftId& draft);

 private:
  RemoteSignals signals_;
  mutable std::mutex ctx_mutex_;
  std::optional<kernel::Ctx> ctx_;
  std::atomic<std::uint8_t> clock_override_ = 0;
  std::atomic<bool> locale_24h_ = false;
  std::atomic<std::uint8_t> language_ = 0;
  std::shared_ptr<kernel::FeedbackSink> feedback_;
  std::mutex stash_mutex_;
  std::vector<Prepared> prepared_;
  std::vector<std::shared_ptr<const PreparedAiText>> ai_texts_;
};

}  // namespace orvel::compose
