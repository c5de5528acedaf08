// The on-demand fetch service. Every store access is its own short transaction and every
// provider call is awaited outside any transaction; what was fetched is stored through the
// engine's apply path before the call answers, so asking again costs one read.
#include "orvel/sync/on_demand.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <utility>

#include "bodies/pipeline_parts.h"
#include "on_demand_flights.h"
#include "orvel/base/expected.h"
#include "orvel/mail/attachment.h"
#include "orvel/mail/mime.h"
#include "orvel/sync/batch_fetch.h"
#include "orvel/sync/engine_steps.h"
#include "orvel/sync/phases.h"
#include "steps/listing_tx.h"

namespace orvel::sync {
namespace on_demand_detail {

// The requested entries already settled by the store, and the ids still to fetch.
struct Lookup {
  std::vector<std::optional<kernel::IngestItem>> entries;
  std::vector<std::string> fetch;
};

}  // namespace on_demand_detail

namespace {

using on_demand_detail::Lookup;

using contract::error::ErrorCode;
using kernel::IngestFailure;
using kernel::IngestItem;
using kernel::provider::MessageFormat;
using kernel::provider::Priority;

using Items = std::vector<IngestItem>;
using ItemsAnswer = std::expected<Items, ApiError>;
using BytesAnswer = std::expected<kernel::AttachmentBytes, ApiError>;

ApiError outside_scope() { return {ErrorCode::kPermissionDenied, std::string(kOutsideScope)}; }
ApiError attachment_not_found() { return {ErrorCode::kNotFound, std::string(kAttachmentNotFound)}; }

// The turn key of one thing fetched for one engine.
std::string flight_key(const engine::SyncEngine& engine, std::string_view kind,
                       std::string_view id) {
  return std::string(kind) + ":" + std::to_string(reinterpret_cast<std::uintptr_t>(&engine)) + ":" +
         std::string(id);
}

std::vector<std::string> message_keys(const engine::SyncEngine& engine, AccountId account,
                                      const std::vector<std::string>& ids) {
  std::vector<std::string> keys;
  keys.reserve(ids.size());
  const std::string prefix = std::to_string(account.value()) + ":";
  for (const auto& id : ids) keys.push_back(flight_key(engine, "msg", prefix + id));
  return keys;
}

ApiError cancelled() { return api_error_of(SyncError::cancelled()); }

bool in_scope(const kernel::Caller& caller, AccountId account) {
  return !caller.accounts || std::ranges::find(*caller.accounts, account) != caller.accounts->end();
}

IngestItem failed(std::string id, PError error = PError::not_found()) {
  return IngestFailure{std::move(id), std::move(error)};
}

bool present(const MessageRow& row, MessageFormat working) {
  if (working == MessageFormat::kRaw) return row.body_state == BodyState::kRaw;
  return row.body_state != BodyState::kStub;
}

Result<Lookup> look_up(SyncTx& tx, AccountId account, const std::vector<std::string>& ids,
                       MessageFormat working) {
  Lookup out;
  out.entries.resize(ids.size());
  for (std::size_t i = 0; i < ids.size(); ++i) {
    ORVEL_TRY(auto row, tx.message_by_remote(account, ids[i]));
    if (row && row->deleted_at) {
      out.entries[i] = failed(ids[i]);
    } else if (row && present(*row, working)) {
      out.entries[i] = row->id;
    } else {
      out.fetch.push_back(ids[i]);
    }
  }
  return out;
}

// The outcomes of one applied chunk, each at the first request position of its id.
void settle_chunk(const std::vector<std::string>& ids, const phases::Fetched& batch,
                  const engine::FetchApplied& applied,
                  std::vector<std::optional<IngestItem>>& entries) {
  for (const auto& [remote_id, outcome] : applied) {
    const auto at = std::ranges::find(ids, remote_id);
    if (at == ids.end()) continue;
    const auto position = static_cast<std::size_t>(at - ids.begin());
    if (outcome.message) {
      entries[position] = *outcome.message;
      continue;
    }
    PError error = PError::not_found();
    for (const auto& item : batch.items) {
      const auto* failure = std::get_if<kernel::provider::FetchFailure>(&item);
      if (failure && failure->id == remote_id) {
        error = failure->error;
        break;
      }
    }
    entries[position] = failed(remote_id, std::move(error));
  }
}

Items finish(const std::vector<std::string>& ids, std::vector<std::optional<IngestItem>> entries) {
  Items out;
  out.reserve(ids.size());
  for (std::size_t i = 0; i < ids.size(); ++i) {
    std::optional<IngestItem>& entry = entries[i];
    out.push_back(entry ? std::move(*entry) : failed(ids[i]));
  }
  return out;
}

std::vector<std::string> chunk_of(const std::vector<std::string>& ids, std::size_t from,
                                  std::size_t size) {
  const std::size_t end = std::min(ids.size(), from + size);
  return {ids.begin() + static_cast<std::ptrdiff_t>(from),
          ids.begin() + static_cast<std::ptrdiff_t>(end)};
}

// Offline, a transient provider failure, or an OFFLINE error carried as is.
bool unreachable(const SyncError& error) {
  if (const auto* provider = std::get_if<SyncError::Provider>(&error.value)) {
    return provider->error.is<PError::Offline>() || provider->error.is<PError::Transient>();
  }
  const auto* api = std::get_if<SyncError::Api>(&error.value);
  return api != nullptr && api->error.code == ErrorCode::kOffline;
}

// A decimal part number, an optional leading "+" allowed.
std::optional<std::uint32_t> part_number(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  std::uint32_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::string_view text_of(const Bytes& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

kernel::AttachmentBytes attachment_bytes(const AttachmentRow& row, std::string bytes) {
  kernel::AttachmentBytes out;
  out.file_name = row.filename_safe;
  out.mime_type = row.mime_declared.value_or("application/octet-stream");
  out.bytes = std::move(bytes);
  out.flag = 1;
  out.is_inline = row.is_inline;
  out.danger = static_cast<std::uint8_t>(row.danger);
  const bool openable_after_check =
      row.danger == DangerClass::kSaveOnly &&
      mail::attachment::classify_danger(row.filename_safe, row.mime_declared.value_or(""),
                                        std::nullopt)
          .needs_inspection;
  out.open_verdict = openable_after_check ? 1 : 2;
  return out;
}

}  // namespace

asio::awaitable<ItemsAnswer> SyncIngest::ensure_messages(kernel::Caller caller, AccountId account,
                                                         std::vector<std::string> ids,
                                                         MessageFormat form, Priority lane) {
  co_return co_await ensure(caller, account, std::move(ids), form, lane, "ingest");
}

asio::awaitable<ItemsAnswer> SyncIngest::ensure_hydrated(kernel::Caller caller, AccountId account,
                                                         std::vector<std::string> ids,
                                                         MessageFormat form, Priority lane) {
  co_return co_await ensure(caller, account, std::move(ids), form, lane, "hydrate");
}

asio::awaitable<ItemsAnswer> SyncIngest::ensure(const kernel::Caller& caller, AccountId account,
                                                std::vector<std::string> ids, MessageFormat form,
                                                Priority lane, std::string_view source) {
  if (!in_scope(caller, account)) co_return std::unexpected(outside_scope());
  if (ids.size() > kMaxEnsureIds) {
    co_return std::unexpected(ApiError(ErrorCode::kValidationFailed, std::string(kTooManyIds)));
  }
  engine::SyncEngine& engine = *engine_;
  auto account_row = engine.access().read([&](SyncTx& tx) { return tx.account(account); });
  if (!account_row) co_return std::unexpected(api_error_of(account_row.error()));
  if (!*account_row) co_return std::unexpected(outside_scope());

  const MessageFormat working = form == MessageFormat::kMinimal ? MessageFormat::kMetadata : form;
  // Asks that overlap this one wait for it, and then find its messages stored.
  auto turns = co_await on_demand_detail::take_turns(message_keys(engine, account, ids));
  if (!turns) co_return std::unexpected(cancelled());
  auto lookup =
      engine.access().read([&](SyncTx& tx) { return look_up(tx, account, ids, working); });
  if (!lookup) co_return std::unexpected(api_error_of(lookup.error()));

  const std::size_t batch_size = engine.settings(account).batch_size();
  phases::EngineSteps steps(engine);
  for (std::size_t from = 0; from < lookup->fetch.size(); from += batch_size) {
    auto fetched = co_await phases::fetch_messages(
        steps, account, chunk_of(lookup->fetch, from, batch_size), lane, working);
    if (!fetched) co_return std::unexpected(api_error_of(fetched.error()));
    auto applied =
        engine.apply_fetched(account, fetched->items, fetched->generation, fetched->format, source);
    if (!applied) co_return std::unexpected(api_error_of(applied.error()));
    settle_chunk(ids, *fetched, *applied, lookup->entries);
  }
  co_return finish(ids, std::move(lookup->entries));
}

asio::awaitable<BytesAnswer> SyncIngest::ensure_attachment(kernel::Caller caller,
                                                           AttachmentId attachment,
                                                           std::uint8_t /*priority*/) {
  engine::SyncEngine& engine = *engine_;
  auto found = engine.access().read([&](SyncTx& tx) { return tx.attachment_by_id(attachment); });
  if (!found) co_return std::unexpected(api_error_of(found.error()));
  const auto& named_in = *found;
  if (!named_in) co_return std::unexpected(attachment_not_found());
  const AttachmentRow named = named_in->first;
  const MessageId message_id = named_in->second;
  auto message = engine.access().read([&](SyncTx& tx) { return tx.message(message_id); });
  if (!message) co_return std::unexpected(api_error_of(message.error()));
  std::optional<MessageRow>& owner_row = *message;
  if (!owner_row) co_return std::unexpected(attachment_not_found());
  const MessageRow owner = std::move(*owner_row);
  if (!in_scope(caller, owner.account_id)) co_return std::unexpected(outside_scope());
  if (owner.deleted_at) co_return std::unexpected(attachment_not_found());
  if (auto checked = engine.message_checked(message_id, caller.accounts); !checked) {
    co_return std::unexpected(api_error_of(checked.error()));
  }

  const std::string& part_id = named.part_id;
  auto turn = co_await on_demand_detail::take_turns(
      std::vector<std::string>(1, flight_key(engine, "att", std::to_string(attachment.value()))));
  if (!turn) co_return std::unexpected(cancelled());
  auto blob =
      engine.access().read([&](SyncTx& tx) { return tx.attachment_blob(message_id, part_id); });
  if (!blob) co_return std::unexpected(api_error_of(blob.error()));
  if (const auto& stored = *blob) co_return attachment_bytes(named, std::string(text_of(*stored)));

  auto bytes = co_await lazy::fetch_attachment(engine, owner, part_id, Priority::kInteractive);
  if (!bytes) co_return std::unexpected(api_error_of(bytes.error()));
  co_return attachment_bytes(named, std::move(*bytes));
}

namespace lazy {

asio::awaitable<Result<bool>> ensure_raw(engine::SyncEngine& engine, const MessageRow& row,
                                         Priority lane) {
  if (row.body_state == BodyState::kRaw) co_return true;
  const MessageId id = row.id;
  // A user's fetch never waits in line behind a background one for the same message.
  const std::string_view kind = lane == Priority::kInteractive ? "raw" : "raw-ahead";
  auto turn = co_await on_demand_detail::take_turns(
      std::vector<std::string>(1, flight_key(engine, kind, std::to_string(id.value()))));
  if (!turn) co_return std::unexpected(SyncError::cancelled());
  // An ask before this one may have stored the body meanwhile.
  auto current = engine.access().read([&](SyncTx& tx) { return tx.message(id); });
  if (!current) co_return std::unexpected(std::move(current).error());
  if (*current && (*current)->body_state == BodyState::kRaw && !(*current)->deleted_at) {
    co_return true;
  }
  phases::EngineSteps steps(engine);
  auto fetched = co_await phases::fetch_messages(
      steps, row.account_id, std::vector<std::string>(1, row.remote_id), lane, MessageFormat::kRaw);
  if (!fetched) {
    if (unreachable(fetched.error())) co_return false;
    co_return std::unexpected(std::move(fetched).error());
  }
  auto applied = engine.apply_fetched(row.account_id, fetched->items, fetched->generation,
                                      fetched->format, "open");
  if (!applied) co_return std::unexpected(std::move(applied).error());
  auto again = engine.access().read([&](SyncTx& tx) { return tx.message(id); });
  if (!again) co_return std::unexpected(std::move(again).error());
  co_return *again && (*again)->body_state == BodyState::kRaw && !(*again)->deleted_at;
}

asio::awaitable<Result<std::string>> fetch_attachment(engine::SyncEngine& engine,
                                                      const MessageRow& owner,
                                                      const std::string& part_id, Priority lane) {
  const MessageId message_id = owner.id;
  const AccountId account = owner.account_id;
  ORVEL_CO_TRY(const auto rows,
               engine.access().read([&](SyncTx& tx) { return tx.attachments(message_id); }));
  const auto same_part = std::ranges::find(rows, part_id, &AttachmentRow::part_id);
  if (same_part == rows.end()) co_return std::unexpected(SyncError::not_found());
  const AttachmentRow& part = *same_part;
  // Bytes fetched before an account reset must not be stored after it.
  ORVEL_CO_TRY(const std::int64_t generation, engine.access().read([&](SyncTx& tx) {
    return phases::read_generation(tx, account);
  }));

  std::string bytes;
  if (part.remote_attachment_id) {
    auto mail = engine.hub().mail(account.value());
    if (!mail) co_return std::unexpected(SyncError::api(std::move(mail).error()));
    auto asking = (*mail)->attachment(owner.remote_id, *part.remote_attachment_id, lane);
    auto downloaded = co_await std::move(asking);
    if (!downloaded) co_return std::unexpected(SyncError::provider(std::move(downloaded).error()));
    bytes = std::move(*downloaded);
  } else {
    const auto number = part_number(part_id);
    if (!number) co_return std::unexpected(SyncError::not_found());
    ORVEL_CO_TRY(const bool raw_ready, co_await ensure_raw(engine, owner, lane));
    if (!raw_ready) {
      co_return std::unexpected(
          SyncError::api(ApiError(ErrorCode::kOffline, std::string(kAttachmentUnreachable), true)));
    }
    ORVEL_CO_TRY(const auto raw,
                 engine.access().read([&](SyncTx& tx) { return tx.raw(message_id); }));
    if (!raw) co_return std::unexpected(SyncError::not_found());
    auto decoded = mail::mime::part_bytes(text_of(*raw), *number, pipeline::kMimeLimits);
    if (!decoded) co_return std::unexpected(SyncError::not_found());
    bytes = std::move(*decoded);
  }

  const ByteView view{reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()};
  const std::array<ByteView, 1> blobs{view};
  ORVEL_CO_TRY(const bool kept, engine.access().write_with_blobs(blobs, [&](SyncTx& tx) {
    return phases::store_attachment_blob(tx, account, message_id, part_id, view, generation);
  }));
  if (!kept) co_return std::unexpected(SyncError::not_found());
  co_return bytes;
}

}  // namespace lazy
}  // namespace orvel::sync
