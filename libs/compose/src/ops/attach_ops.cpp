// The attach operations: files dropped or picked, pasted bytes and attachments of received
// mail. Each reads the draft's attachment budget, loads and stages the files on a worker
// away from the writer, then adds them in one write transaction where every file has a
// savepoint of its own: a file whose blob cannot be stored is rolled back alone and
// reported "store_failed", and the others are still attached.
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "../sqlx.h"
#include "ops_internal.h"
#include "orvel/base/expected.h"
#include "orvel/base/saturating.h"
#include "orvel/compose/attachments.h"
#include "orvel/compose/drafts.h"
#include "orvel/contract/types/compose.h"
#include "orvel/kernel/mail_ingest.h"
#include "orvel/kernel/offload.h"
#include "orvel/kernel/shell_host.h"
#include "orvel/store/api_error.h"
#include "orvel/store/blob.h"
#include "orvel/store/connection.h"
#include "orvel/store/write_tx.h"

namespace orvel::compose::ops {
namespace {

namespace cc = contract::types::compose;
using attachments::LoadedFile;
using attachments::Staged;
using kernel::frame::read;
using kernel::frame::write;

constexpr std::uint64_t kSendLimit = 26'214'400;

struct Budget {
  bool editable = false;
  std::size_t count = 0;
  std::uint64_t total = 0;
};

// One input file: staged for the transaction, or refused while loading.
using Item = std::variant<Staged, RejectedFile>;
using Items = std::vector<Item>;

// What the call answers when its blocking task breaks off; nothing is added then.
ApiResult<Items> reader_failed() {
  return std::unexpected(ApiError(ErrorCode::kInternal, "attachment reader failed"));
}

ApiResult<Budget> attach_budget(const store::Connection& conn, const store::AccountFilter& visible,
                                const ids::DraftId& id) {
  ORVEL_TRY(auto row, drafts::load(conn, id));
  if (!row || !visible.allows(row->account_id)) return std::unexpected(draft_not_found());
  Budget out;
  out.editable = row->state == DraftState::kEditing || row->state == DraftState::kAiProposed ||
                 row->state == DraftState::kConflictCopy;
  out.count = row->attachments.size();
  for (const auto& a : row->attachments) out.total = base::sat_add(out.total, a.size);
  return out;
}

asio::awaitable<ApiResult<Budget>> read_budget(const Call& call, const store::Db& db,
                                               const ids::DraftId& id) {
  auto reading = read<Budget>(db, [visible = call.accounts, id](const store::Connection& conn) {
    return attach_budget(conn, visible, id);
  });
  ORVEL_CO_TRY(auto budget, co_await std::move(reading));
  if (!budget.editable)
    co_return std::unexpected(ApiError(ErrorCode::kConflict, "draft is locked"));
  co_return budget;
}

// Stages one loaded file against the call's running count, total and memory budget. Its
// refusals name it `shown`, else by its safe name.
Item stage_one(const store::Db& db, LoadedFile file, Budget& budget, std::uint64_t& memory,
               const std::optional<std::string>& shown = std::nullopt) {
  const auto name = shown.value_or(file.name);
  if (budget.count >= attachments::kMaxCount) return RejectedFile{name, "too_many"};
  if (base::sat_add(file.size, budget.total) > attachments::kMaxDraftBytes) {
    return RejectedFile{name, "too_large"};
  }
  const auto size = file.size;
  auto staged = attachments::stage(db, std::move(file), memory);
  if (!staged) return RejectedFile{name, "store_failed"};
  budget.count += 1;
  budget.total = base::sat_add(budget.total, size);
  return std::move(*staged);
}

std::string staged_name(const Staged& staged) {
  if (const auto* file = std::get_if<LoadedFile>(&staged)) return file->name;
  return std::get<attachments::StoredBlob>(staged).name;
}

ApiResult<void> exec(store::WriteTx& tx, const char* statement) {
  auto done = tx.conn().exec(statement);
  if (!done) return std::unexpected(db::sql(done.error()));
  return {};
}

ApiResult<AttachPathsOutput> attach_files(store::WriteTx& tx, const Call& call,
                                          const ids::DraftId& id, const Items& items) {
  ORVEL_TRY(auto found, drafts::load(tx.conn(), id));
  if (!found || !call.accounts.allows(found->account_id)) {
    return std::unexpected(draft_not_found());
  }
  DraftRow row = std::move(*found);
  if (row.state == DraftState::kLocked || row.state == DraftState::kSent ||
      row.state == DraftState::kDiscarded) {
    return std::unexpected(ApiError(ErrorCode::kConflict, "draft is locked"));
  }
  const Editor who = editor(call.caller);
  ORVEL_TRY_VOID(drafts::check_lease(tx.conn(), row, who.window, tx.now()));
  AttachPathsOutput out;
  for (const auto& item : items) {
    if (const auto* refused = std::get_if<RejectedFile>(&item)) {
      out.rejected.push_back(*refused);
      continue;
    }
    const auto& staged = std::get<Staged>(item);
    // The blob writes of one file stand or fall together: without this a failed chunk
    // would leave a blob with part of its chunks, or a reference nobody holds.
    ORVEL_TRY_VOID(exec(tx, "SAVEPOINT attach_file"));
    auto added = attachments::add_loaded(tx, row, staged);
    if (added) {
      ORVEL_TRY_VOID(exec(tx, "RELEASE attach_file"));
      out.attachments.push_back(dto(*added));
      continue;
    }
    ORVEL_TRY_VOID(exec(tx, "ROLLBACK TO attach_file"));
    ORVEL_TRY_VOID(exec(tx, "RELEASE attach_file"));
    out.rejected.push_back({staged_name(staged), added.error().code == ErrorCode::kValidationFailed
                                                     ? "too_many"
                                                     : "store_failed"});
  }
  if (!out.attachments.empty()) {
    const bool sync_ai = db::setting_bool(tx.conn(), "ai.syncAiDrafts", row.account_id, false);
    drafts::after_edit(row, who.user, sync_ai, tx.now());
    row.local_rev += 1;
    row.updated_at = tx.now();
    ORVEL_TRY_VOID(drafts::write_revision(tx, row, "local"));
    ORVEL_TRY_VOID(drafts::save(tx, row));
  }
  std::uint64_t total = 0;
  for (const auto& a : row.attachments) total = base::sat_add(total, a.size);
  out.over_limit = total > kSendLimit;
  return out;
}

asio::awaitable<ApiResult<AttachPathsOutput>> finish(const Call& call, const store::Db& db,
                                                     const ids::DraftId& id, Items items) {
  auto shared = std::make_shared<const Call>(call);
  auto prepared = std::make_shared<const Items>(std::move(items));
  auto attaching = write<AttachPathsOutput>(db, [shared, id, prepared](store::WriteTx& tx) {
    return attach_files(tx, *shared, id, *prepared);
  });
  auto attached = co_await std::move(attaching);
  if (attached) call.service->signals().wake();
  co_return attached;
}

// ---- the three operations -----------------------------------------------------------------

asio::awaitable<ApiResult<AttachPathsOutput>> attach_bytes(Call call,
                                                           cc::DraftAttachBytesInput in) {
  ORVEL_CO_TRY(const store::Db* db, db_of(call));
  auto budgeting = read_budget(call, *db, in.draft_id);
  ORVEL_CO_TRY(auto budget, co_await std::move(budgeting));
  auto preparing = kernel::offload(
      blocking_pool(),
      [db, budget, in]() mutable -> ApiResult<Items> {
        Items items;
        std::uint64_t memory = attachments::kMemoryBudget;
        std::string name = attachments::clean_name(in.filename);
        if (budget.count >= attachments::kMaxCount) {
          items.emplace_back(RejectedFile{std::move(name), "too_many"});
          return items;
        }
        auto loaded = attachments::load_bytes(in.filename, in.mime, in.data_base64);
        if (auto* refused = std::get_if<attachments::RejectedPath>(&loaded)) {
          items.emplace_back(RejectedFile{refused->name, refused->reason});
          return items;
        }
        // Pasted bytes have no path: what the call refuses carries the name as it was given.
        items.push_back(
            stage_one(*db, std::get<LoadedFile>(std::move(loaded)), budget, memory, name));
        return items;
      },
      reader_failed());
  ORVEL_CO_TRY(auto items, co_await std::move(preparing));
  auto finishing = finish(call, *db, in.draft_id, std::move(items));
  co_return co_await std::move(finishing);
}

asio::awaitable<ApiResult<AttachPathsOutput>> attach_paths(Call call,
                                                           cc::DraftAttachPathsInput in) {
  ORVEL_CO_TRY(const store::Db* db, db_of(call));
  auto budgeting = read_budget(call, *db, in.draft_id);
  ORVEL_CO_TRY(auto budget, co_await std::move(budgeting));
  std::vector<std::string> paths = std::move(in.paths);
  // Given paths win; only an empty list opens the dialog, whose choice may be empty too.
  if (paths.empty() && in.dialog.value_or(false)) {
    ORVEL_CO_TRY(auto shell, call.ctx.service<kernel::ShellHost>());
    auto picking = shell->pick_files();
    ORVEL_CO_TRY(paths, co_await std::move(picking));
  }
  auto preparing = kernel::offload(
      blocking_pool(),
      [db, budget, paths = std::move(paths)]() mutable -> ApiResult<Items> {
        Items items;
        std::uint64_t memory = attachments::kMemoryBudget;
        for (const auto& path : paths) {
          if (budget.count >= attachments::kMaxCount) {
            items.emplace_back(RejectedFile{attachments::display_name(path), "too_many"});
            continue;
          }
          auto loaded = attachments::load_path(path);
          if (auto* refused = std::get_if<attachments::RejectedPath>(&loaded)) {
            items.emplace_back(RejectedFile{refused->name, refused->reason});
            continue;
          }
          items.push_back(stage_one(*db, std::get<LoadedFile>(std::move(loaded)), budget, memory));
        }
        return items;
      },
      reader_failed());
  ORVEL_CO_TRY(auto items, co_await std::move(preparing));
  auto finishing = finish(call, *db, in.draft_id, std::move(items));
  co_return co_await std::move(finishing);
}

struct MessageAttachment {
  std::string name;
  std::optional<std::string> mime;
  std::optional<std::int64_t> blob;
  std::int64_t account = 0;
};

ApiResult<std::optional<MessageAttachment>> attachment_source(const store::Connection& conn,
                                                              std::int64_t id) {
  auto found = [&]() -> std::expected<std::optional<MessageAttachment>, store::StoreError> {
    ORVEL_TRY(
        auto st,
        conn.prepare_cached(
            "SELECT a.filename_safe, COALESCE(a.mime_sniffed, a.mime_declared), a.blob_id, "
            "m.account_id\n"
            "  FROM v_attachment a JOIN v_message m ON m.id = a.message_id WHERE a.id = ?1 AND "
            "m.deleted_at IS NULL"));
    ORVEL_TRY_VOID(st.bind(1, id));
    ORVEL_TRY(bool has, st.step());
    if (!has) return std::nullopt;
    MessageAttachment out;
    out.name = st.column_text(0);
    if (!st.is_null(1)) out.mime = st.column_text(1);
    if (!st.is_null(2)) out.blob = st.column_int64(2);
    out.account = st.column_int64(3);
    return out;
  }();
  if (!found) return std::unexpected(db::sql(found.error()));
  return std::move(*found);
}

// The bytes of one received attachment, fetched from the provider when they are not stored.
// Every problem with one file, a read that fails included, refuses only that file as
// "not_found"; the other files of the call are still attached.
asio::awaitable<ApiResult<std::variant<LoadedFile, RejectedFile>>> message_file(const Call& call,
                                                                                const store::Db& db,
                                                                                std::int64_t id) {
  using File = std::variant<LoadedFile, RejectedFile>;
  auto looking = read<std::optional<MessageAttachment>>(
      db, [id](const store::Connection& conn) { return attachment_source(conn, id); });
  auto first = co_await std::move(looking);
  if (!first || !*first || !call.accounts.allows((*first)->account))
    co_return File{RejectedFile{"", "not_found"}};
  const MessageAttachment source = **first;
  std::optional<std::int64_t> blob = source.blob;
  if (blob) {
    auto checking = read<bool>(db, [b = *blob](const store::Connection& conn) -> ApiResult<bool> {
      auto meta = store::blob::meta(conn, b);
      if (!meta) return std::unexpected(store::to_api_error(meta.error()));
      return *meta && (*meta)->complete;
    });
    auto complete = co_await std::move(checking);
    if (!complete || !*complete) blob.reset();
  }
  if (!blob) {
    auto ingest = call.ctx.get<kernel::MailIngestApi>();
    if (!ingest) co_return File{RejectedFile{source.name, "not_found"}};
    auto fetching = ingest->ensure_attachment(call.caller, contract::ids::AttachmentId(id), 0);
    auto fetched = co_await std::move(fetching);
    if (!fetched) co_return File{RejectedFile{source.name, "not_found"}};
    auto again = read<std::optional<MessageAttachment>>(
        db, [id](const store::Connection& conn) { return attachment_source(conn, id); });
    auto second = co_await std::move(again);
    if (!second || !*second || !(*second)->blob)
      co_return File{RejectedFile{source.name, "not_found"}};
    blob = (*second)->blob;
  }
  auto reading = read<std::vector<std::uint8_t>>(
      db, [b = *blob](const store::Connection& conn) -> ApiResult<std::vector<std::uint8_t>> {
        auto bytes = store::blob::read(conn, b);
        if (!bytes) return std::unexpected(store::to_api_error(bytes.error()));
        return std::move(*bytes);
      });
  auto bytes = co_await std::move(reading);
  if (!bytes) co_return File{RejectedFile{source.name, "not_found"}};
  co_return File{LoadedFile::make(source.name, source.mime.value_or("application/octet-stream"),
                                  std::move(*bytes))};
}

asio::awaitable<ApiResult<AttachPathsOutput>> attach_from_messages(
    Call call, cc::DraftAttachFromMessagesInput in) {
  ORVEL_CO_TRY(const store::Db* db, db_of(call));
  auto budgeting = read_budget(call, *db, in.draft_id);
  ORVEL_CO_TRY(auto budget, co_await std::move(budgeting));
  std::vector<std::variant<LoadedFile, RejectedFile>> files;
  for (const auto& id : in.attachment_ids) {
    auto loading = message_file(call, *db, id.value());
    ORVEL_CO_TRY(auto file, co_await std::move(loading));
    files.push_back(std::move(file));
  }
  auto preparing = kernel::offload(
      blocking_pool(),
      [db, budget, files = std::move(files)]() mutable -> ApiResult<Items> {
        Items items;
        std::uint64_t memory = attachments::kMemoryBudget;
        for (auto& file : files) {
          if (auto* refused = std::get_if<RejectedFile>(&file)) {
            items.emplace_back(std::move(*refused));
            continue;
          }
          items.push_back(stage_one(*db, std::get<LoadedFile>(std::move(file)), budget, memory));
        }
        return items;
      },
      reader_failed());
  ORVEL_CO_TRY(auto items, co_await std::move(preparing));
  auto finishing = finish(call, *db, in.draft_id, std::move(items));
  co_return co_await std::move(finishing);
}

}  // namespace

bool register_attach_operation(kernel::Registry& registry, std::string_view name) {
  if (name == "draft.attachPaths") {
    kernel::frame::add(registry, spec_of(table(), name), &attach_paths);
  } else if (name == "draft.attachBytes") {
    kernel::frame::add(registry, spec_of(table(), name), &attach_bytes);
  } else if (name == "draft.attachFromMessages") {
    kernel::frame::add(registry, spec_of(table(), name), &attach_from_messages);
  } else {
    return false;
  }
  return true;
}

}  // namespace orvel::compose::ops
