/*
 * Downloads attachments of recent messages ahead of use, one batch per call. prefetch_attachments
 * picks the candidates and gives them one by one to obtain, which skips a part already stored,
 * gets the bytes and writes them. The bytes come from the provider when the part has a remote id,
 * and otherwise are cut out of the raw message, which is fetched first if need be. Store access is
 * kept to short reads and writes between the awaits. Errors are sorted into those that end the
 * pass and those remembered against a single part.
 */
#include "orvel/sync/attachment_prefetch.h"

#include <charconv>
#include <set>
#include <string>
#include <utility>
#include <variant>

#include "orvel/base/expected.h"
#include "orvel/mail/mime.h"
#include "orvel/sync/engine.h"
#include "orvel/sync/ingest_steps.h"
#include "orvel/sync/listing_tx.h"
#include "orvel/sync/phase_machine.h"
#include "orvel/sync/phases.h"
#include "orvel/sync/work_select.h"

namespace orvel::sync::phases {
namespace {

// The candidates read finds the inbox label through message ingest.
const ingest::IngestSteps kPrefetchIngest;

constexpr Ts kPrefetchDayMs = 86'400'000;

// Carries kOffline, which stops_the_pass recognises, so a raw message that cannot be had ends the
// pass and does not mark the part as failed.
SyncError unreachable() {
  return SyncError::api(ApiError(ErrorCode::kOffline, std::string(kAttachmentUnreachable)));
}

// Failures after which the pass stops instead of remembering the part.
bool stops_the_pass(const SyncError& error) {
  // A needed sign-in or a lost connection would hit the next candidates too, so going on would
  // mark good parts as failed.
  if (const auto* provider = std::get_if<SyncError::Provider>(&error.value)) {
    return provider->error.is<PError::ReauthRequired>() || provider->error.is<PError::Offline>();
  }
  if (const auto* api = std::get_if<SyncError::Api>(&error.value)) {
    return api->error.code == ErrorCode::kAuthReauthRequired ||
           api->error.code == ErrorCode::kOffline;
  }
  return false;
}

// A raw fetch that could not reach the provider.
bool out_of_reach(const SyncError& error) {
  // Wider than stops_the_pass: a transient provider error counts too, and raw_message turns it
  // into the offline error.
  if (const auto* provider = std::get_if<SyncError::Provider>(&error.value)) {
    return provider->error.is<PError::Offline>() || provider->error.is<PError::Transient>();
  }
  const auto* api = std::get_if<SyncError::Api>(&error.value);
  return api && api->error.code == ErrorCode::kOffline;
}

// The whole text must be one unsigned decimal number, so an empty text, "-1" and "1.2" all give
// none, as does a value over 32 bits.
std::optional<std::uint32_t> part_number(std::string_view text) {
  std::uint32_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The stored raw message, fetched first when the message has none yet.
asio::awaitable<Result<Bytes>> raw_message(SyncEngine& engine, const MessageRow& row) {
  const auto stored_raw = [&](MessageId id) -> Result<Bytes> {
    ORVEL_TRY(auto raw, engine.access().read([&](SyncTx& tx) { return tx.raw(id); }));
    if (!raw) return std::unexpected(SyncError::not_found());
    return std::move(*raw);
  };
  // A message already held in raw form needs no provider call.
  if (row.body_state == BodyState::kRaw) co_return stored_raw(row.id);
  EngineSteps host(engine);
  std::vector<std::string> one(1, row.remote_id);
  auto fetched = co_await fetch_messages(host, row.account_id, std::move(one),
                                         Priority::kBackground, MessageFormat::kRaw);
  if (!fetched) {
    co_return std::unexpected(out_of_reach(fetched.error()) ? unreachable()
                                                            : std::move(fetched).error());
  }
  ORVEL_CO_TRY_VOID(host.apply_fetched(row.account_id, *fetched, "open"));
  // The `row` passed in dates from before the fetch, so the message is read again to see whether
  // its raw form was really stored.
  ORVEL_CO_TRY(const auto again,
               engine.access().read([&](SyncTx& tx) { return tx.message(row.id); }));
  if (!again || again->body_state != BodyState::kRaw) co_return std::unexpected(unreachable());
  co_return stored_raw(row.id);
}

// The bytes of one attachment, from the provider or out of the raw message.
asio::awaitable<Result<std::string>> attachment_bytes(SyncEngine& engine, const MessageRow& row,
                                                      const AttachmentRow& part) {
  // A part with a remote id is fetched alone, which avoids downloading the whole message for it.
  if (part.remote_attachment_id) {
    EngineSteps host(engine);
    ORVEL_CO_TRY(auto mail, host.mail(row.account_id));
    auto asking =
        mail->attachment(row.remote_id, *part.remote_attachment_id, Priority::kBackground);
    auto bytes = co_await std::move(asking);
    if (!bytes) co_return std::unexpected(SyncError::provider(std::move(bytes).error()));
    co_return std::move(*bytes);
  }
  // Without a remote id the part id must be the number by which part_bytes finds the part;
  // anything else is reported as not found before a download is made.
  const auto number = part_number(part.part_id);
  if (!number) co_return std::unexpected(SyncError::not_found());
  ORVEL_CO_TRY(const Bytes raw, co_await raw_message(engine, row));
  const std::string_view text(reinterpret_cast<const char*>(raw.data()), raw.size());
  auto cut = mail::mime::part_bytes(text, *number, mail::mime::MimeLimits{});
  if (!cut) co_return std::unexpected(SyncError::not_found());
  co_return std::move(*cut);
}

// One candidate: its bytes stored, or the reason they were not.
asio::awaitable<Result<void>> obtain(SyncEngine& engine, AccountId account,
                                     const AttachmentPart& candidate) {
  const auto& [message, part_id] = candidate;
  ORVEL_CO_TRY(const MessageRow row, engine.message_checked(message, std::nullopt));
  ORVEL_CO_TRY(const auto stored, engine.access().read([&](SyncTx& tx) {
    return tx.attachment_blob(message, part_id);
  }));
  // Bytes that are already stored count as success, so nothing is downloaded twice.
  if (stored) co_return Result<void>{};
  ORVEL_CO_TRY(const auto parts,
               engine.access().read([&](SyncTx& tx) { return read_attachments(tx, message); }));
  const auto part = std::find_if(parts.begin(), parts.end(),
                                 [&](const AttachmentRow& p) { return p.part_id == part_id; });
  if (part == parts.end()) co_return std::unexpected(SyncError::not_found());
  // Read before the download and passed on with the bytes, so the write is given the account's
  // generation from when the work began, not from when it ended.
  ORVEL_CO_TRY(const std::int64_t generation,
               engine.access().read([&](SyncTx& tx) { return read_generation(tx, account); }));
  ORVEL_CO_TRY(const std::string bytes, co_await attachment_bytes(engine, row, *part));
  const ByteView view(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  ORVEL_CO_TRY(const bool kept, engine.access().write([&](SyncTx& tx) {
    return store_attachment_blob(tx, account, message, part_id, view, generation);
  }));
  // A write that did not keep the bytes is reported as not found, which the pass remembers as a
  // failure of this part.
  if (!kept) co_return std::unexpected(SyncError::not_found());
  co_return Result<void>{};
}

}  // namespace

asio::awaitable<Result<bool>> prefetch_attachments(SyncEngine& engine, AccountId account) {
  const engine::SyncSettings settings = engine.settings(account);
  if (settings.auto_download == engine::AutoDownload::kNever) co_return false;
  // The cast comes before the multiplication, so the product is formed in the width of Ts. With 30
  // days the cutoff lies 2,592,000,000 ms before now, more than a signed 32-bit integer holds.
  const Ts cutoff = engine.now() - static_cast<Ts>(settings.raw_prefetch_days) * kPrefetchDayMs;
  // Parts that failed earlier are handed to the selection, along with the batch size.
  const std::set<AttachmentPart> failed = engine.failed_attachments();
  const engine::FixedSyncSettings policy(settings);
  ORVEL_CO_TRY(const auto candidates, engine.access().read([&](SyncTx& tx) {
    return attachment_candidates(tx, kPrefetchIngest, account, cutoff, settings.batch_size(),
                                 failed, policy);
  }));
  // Becomes true once at least one candidate succeeds. A pass with no candidates, or with only
  // remembered failures, returns false.
  bool worked = false;
  for (const AttachmentPart& candidate : candidates) {
    auto done = co_await obtain(engine, account, candidate);
    if (done) {
      worked = true;
    } else if (stops_the_pass(done.error())) {
      // Ends the pass with the error even if earlier candidates succeeded; their bytes were stored
      // in their own writes and stay.
      co_return std::unexpected(std::move(done).error());
    } else {
      // The part is remembered and the loop goes on, so one bad attachment does not hold up the
      // others.
      engine.attachment_failed(candidate.first, candidate.second);
    }
  }
  co_return worked;
}

}  // namespace orvel::sync::phases
