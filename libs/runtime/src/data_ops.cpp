// data.backup, data.exportImportant, data.importPreview and data.import: the caller is
// checked, the file work runs on a blocking worker, the database work in one transaction.
// Also the registration of account.remove and data.cleanResync, whose bodies are the data
// lifecycle's.
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include <asio/thread_pool.hpp>

#include <cstring>
#include <memory>
#include <utility>

#include "lifecycle/lifecycle_ops.h"
#include "log_targets.h"
#include "ops_bodies.h"
#include "orvel/base/expected.h"
#include "orvel/base/log.h"
#include "orvel/base/utf8.h"
#include "orvel/contract/types/runtime_ops.h"
#include "orvel/kernel/offload.h"
#include "orvel/kernel/op_frame.h"
#include "orvel/kernel/shell_host.h"
#include "orvel/runtime/builder.h"
#include "orvel/runtime/portability_import.h"
#include "orvel/runtime/store_queries.h"
#include "orvel/store/api_error.h"
#include "orvel/store/key.h"
#include "portability/portability.h"

namespace orvel::runtime::ops::bodies {
namespace {

namespace rt = contract::types::runtime;
using kernel::ApiError;
using kernel::ApiResult;
using kernel::ErrorCode;
using kernel::frame::Call;

constexpr std::string_view kDataLog = log_target::kDataOps;

// Threads start on the first call, as the static is set up then. The pool is released from its
// owner on purpose: asio's thread_pool destructor stops and joins, and here it is not run at exit.
asio::thread_pool& data_workers() {
  // Kept for the whole process: a file task still running at exit must find it.
  static auto* pool = kernel::named_pool("orvel-data-files", 2).release();
  return *pool;
}

ApiError background_failed() { return ApiError(ErrorCode::kInternal, "background task failed"); }

// The bytes are zeroed before clear(), since clear() sets the size to 0 and would leave nothing to
// count: a 12-character passphrase has 12 bytes zeroed, then becomes empty. explicit_bzero is used
// because a plain memset before a clear may be optimized away.
void wipe(std::string& text) {
  if (!text.empty()) ::explicit_bzero(text.data(), text.size());
  text.clear();
}

// The optional stays engaged: a wiped passphrase reads as present but empty, not as absent.
void wipe(std::optional<std::string>& text) {
  if (text) wipe(*text);
}

// Export and import move every mailbox's data: a caller held to some accounts may do neither.
ApiResult<void> every_mailbox(const kernel::Caller& caller) {
  // What counts is that a list is set, not what it holds: a caller whose list happens to name
  // every account is refused too.
  if (caller.accounts) {
    return std::unexpected(
        ApiError(ErrorCode::kPermissionDenied, "export and import need access to every mailbox"));
  }
  return {};
}

// What the backup's worker hands back to the coroutine, with the path already turned into text for
// the answer.
struct WrittenFile {
  std::string path;
  std::uint64_t bytes = 0;
};

// The caller and the passphrase are judged before any service is looked for, in each of the
// four: what the answer says must not depend on how the runtime was put together.
ApiResult<std::shared_ptr<RuntimeServices>> services_once(ApiResult<void> allowed,
                                                          const Call<>& call) {
  // A refusal is passed on unchanged and the lookup is not made, so a caller who may not do this
  // gets the same answer with or without services.
  if (!allowed) return std::unexpected(std::move(allowed.error()));
  return call.ctx.service<RuntimeServices>();
}

// The passphrase travels from the input to a SecretText and on to the worker. The input lives in
// the coroutine's frame until the operation ends, so each way out before the hand-over wipes it by
// hand; a new early return here needs the same wipe.
asio::awaitable<ApiResult<rt::ExportFileOutput>> data_backup_body(Call<> call,
                                                                  rt::DataBackupInput in) {
  auto allowed = every_mailbox(call.caller);
  // Judged only for a caller who passed the first test: one held to some accounts who also sends a
  // bad passphrase is told of the missing permission.
  if (allowed) allowed = portability::check_passphrase(in.passphrase);
  auto found = services_once(std::move(allowed), call);
  if (!found) {
    wipe(in.passphrase);
    co_return std::unexpected(std::move(found.error()));
  }
  std::shared_ptr<RuntimeServices> service = std::move(*found);
  auto path =
      portability::output_path(in.path, "orvel-backup", ".orvelbackup", call.ctx.clock().now());
  if (!path) {
    wipe(in.passphrase);
    co_return std::unexpected(std::move(path.error()));
  }
  // Copied first, wiped after; the other way round the backup would be made with an empty
  // passphrase.
  store::SecretText secret(in.passphrase.size());
  secret.append(in.passphrase);
  wipe(in.passphrase);
  // The lambda owns what it uses: the service pointer keeps the database alive while the worker
  // runs. The secret sits behind a shared pointer because the lambda is not mutable, and a secret
  // captured directly would be const and could not be moved out.
  auto writing = kernel::offload(
      data_workers(),
      [service, dest = *path, secret = std::make_shared<store::SecretText>(std::move(secret))]()
          -> ApiResult<WrittenFile> {
        try {
          auto done = queries::passphrase_backup(service->db, dest, std::move(*secret));
          if (!done) return std::unexpected(store::to_api_error(done.error()));
          ::chmod(dest.c_str(), 0600);
          // A size that cannot be read does not fail the backup: it is already written, and the
          // answer reports 0 bytes.
          std::error_code ec;
          const auto size = std::filesystem::file_size(dest, ec);
          return WrittenFile{base::lossy_utf8(dest.native()),
                             ec ? 0 : static_cast<std::uint64_t>(size)};
        } catch (const std::exception&) {
          return std::unexpected(background_failed());
        }
      });
  ORVEL_CO_TRY(auto written, co_await std::move(writing));
  log::info(kDataLog, "encrypted backup written", {{"bytes", written.bytes}});
  co_return rt::ExportFileOutput{written.path, written.bytes};
}

// Three steps, each ending the operation if it fails: the target path is settled, the document is
// read and encoded inside one database read, then the file is written on a worker. The connection
// is not held during the file work, and a failed read leaves no file behind.
asio::awaitable<ApiResult<rt::ExportFileOutput>> export_important_body(
    Call<> call, rt::DataExportImportantInput in) {
  ORVEL_CO_TRY_VOID(every_mailbox(call.caller));
  ORVEL_CO_TRY(auto service, call.ctx.service<RuntimeServices>());
  // Taken once, so the file's name and the document inside it carry the same moment.
  const std::int64_t now = call.ctx.clock().now();
  ORVEL_CO_TRY(auto path, portability::output_path(in.path, "orvel-important", ".json", now));
  // Left out means true; only an explicit false drops the AI part.
  const bool include_ai = in.include_ai.value_or(true);
  auto reading = kernel::frame::read<std::string>(
      service->db, [now, include_ai](const store::Connection& conn) -> ApiResult<std::string> {
        ORVEL_TRY(auto doc,
                  portability::export_with(conn, now, portability::kAppVersion, include_ai));
        return portability::encode(doc);
      });
  ORVEL_CO_TRY(auto bytes, co_await std::move(reading));
  // Shared, not moved into the worker, because the size is read from it again after the write.
  auto shared = std::make_shared<std::string>(std::move(bytes));
  auto writing = kernel::offload(data_workers(), [shared, path]() -> ApiResult<void> {
    try {
      return portability::write_new(
          path, std::span(reinterpret_cast<const std::uint8_t*>(shared->data()), shared->size()));
    } catch (const std::exception&) {
      return std::unexpected(background_failed());
    }
  });
  ORVEL_CO_TRY_VOID(co_await std::move(writing));
  const auto size = static_cast<std::uint64_t>(shared->size());
  log::info(kDataLog, "important data exported", {{"bytes", size}});
  // The folder's name is bytes; the answer shows the path as text.
  co_return rt::ExportFileOutput{base::lossy_utf8(path.native()), size};
}

// The file loaded on a blocking worker; the passphrase is wiped once it is done with.
asio::awaitable<ApiResult<std::shared_ptr<portability::LoadedImport>>> load_import_file(
    std::string path, std::optional<std::string> passphrase, std::int64_t now) {
  auto loading = kernel::offload(
      data_workers(),
      [path, secret = std::make_shared<std::optional<std::string>>(std::move(passphrase)),
       now]() -> ApiResult<std::shared_ptr<portability::LoadedImport>> {
        // Starts out as the failure, so a throw that the empty catch below swallows still gives an
        // answer.
        ApiResult<std::shared_ptr<portability::LoadedImport>> out =
            std::unexpected(background_failed());
        try {
          auto loaded = portability::load(path, *secret, now, portability::kAppVersion);
          if (loaded) {
            out = std::make_shared<portability::LoadedImport>(std::move(*loaded));
          } else {
            out = std::unexpected(std::move(loaded.error()));
          }
        } catch (const std::exception&) {
        }
        // Success, refusal and exception all come through here, which is why the branches above
        // set the result instead of returning.
        wipe(*secret);
        return out;
      });
  co_return co_await std::move(loading);
}

asio::awaitable<ApiResult<rt::ImportPreview>> import_preview_body(Call<> call,
                                                                  rt::DataImportPreviewInput in) {
  auto service = services_once(every_mailbox(call.caller), call);
  if (!service) {
    wipe(in.passphrase);
    co_return std::unexpected(std::move(service.error()));
  }
  std::string path;
  if (in.path) {
    path = *in.path;
  } else {
    auto shell = call.ctx.service<kernel::ShellHost>();
    if (!shell) {
      wipe(in.passphrase);
      co_return std::unexpected(std::move(shell.error()));
    }
    // A failed picker passes its own error on, while an empty pick counts as cancelled. If several
    // files are picked, the first is used.
    auto picking = (*shell)->pick_files();
    auto picked = co_await std::move(picking);
    if (!picked || picked->empty()) {
      wipe(in.passphrase);
      if (!picked) co_return std::unexpected(std::move(picked.error()));
      co_return std::unexpected(ApiError(ErrorCode::kCancelled, "cancelled"));
    }
    path = picked->front();
  }
  auto loading = load_import_file(path, std::move(in.passphrase), call.ctx.clock().now());
  // An asio awaitable does not run until it is awaited, but its by-value parameters are filled at
  // the call. The loader already holds the passphrase, so wiping the input here takes nothing from
  // it.
  wipe(in.passphrase);
  ORVEL_CO_TRY(auto loaded, co_await std::move(loading));
  // Only reads the database. The loaded file is not kept for a later import: data_import_body
  // loads it again from its path and passphrase.
  auto reading = kernel::frame::read<rt::ImportPreview>(
      (*service)->db, [loaded, path](const store::Connection& conn) {
        return portability::preview(conn, path, *loaded);
      });
  co_return co_await std::move(reading);
}

asio::awaitable<ApiResult<rt::ImportReport>> data_import_body(Call<> call, rt::DataImportInput in) {
  auto found = services_once(every_mailbox(call.caller), call);
  // With no sections chosen, an allowed caller gets an empty report and the file is not opened, so
  // a wrong path or passphrase goes unnoticed.
  if (!found || in.sections.empty()) {
    wipe(in.passphrase);
    if (!found) co_return std::unexpected(std::move(found.error()));
    co_return rt::ImportReport{};
  }
  std::shared_ptr<RuntimeServices> service = std::move(*found);
  auto loading = load_import_file(in.path, std::move(in.passphrase), call.ctx.clock().now());
  wipe(in.passphrase);
  ORVEL_CO_TRY(auto loaded, co_await std::move(loading));
  // A load can succeed without yielding a document. The preview accepts that, but an import has
  // nothing to write and names the passphrase as the required field. The write below dereferences
  // the document, so this test must stay ahead of it.
  if (!loaded->document) {
    co_return std::unexpected(ApiError::fields({{"passphrase", "required"}}));
  }
  auto writing = kernel::frame::write<rt::ImportReport>(
      service->db, [loaded, sections = in.sections](store::WriteTx& tx) {
        return portability::import(tx, *loaded->document, sections);
      });
  co_return co_await std::move(writing);
}

}  // namespace

// This body and the next three take a plain Call<> and look the services up themselves, which lets
// them judge the caller first.
void data_backup(kernel::Registry& registry, kernel::OpSpec spec) {
  kernel::frame::add(registry, std::move(spec), &data_backup_body);
}
void data_export_important(kernel::Registry& registry, kernel::OpSpec spec) {
  kernel::frame::add(registry, std::move(spec), &export_important_body);
}
void data_import_preview(kernel::Registry& registry, kernel::OpSpec spec) {
  kernel::frame::add(registry, std::move(spec), &import_preview_body);
}
void data_import(kernel::Registry& registry, kernel::OpSpec spec) {
  kernel::frame::add(registry, std::move(spec), &data_import_body);
}

namespace {

// The caller is judged before the services are looked up, as for export and import.
asio::awaitable<ApiResult<rt::CleanResyncOutput>> clean_resync_body(Call<> call,
                                                                    rt::DataCleanResyncInput in) {
  ORVEL_CO_TRY_VOID(every_mailbox(call.caller));
  ORVEL_CO_TRY(auto service, call.ctx.service<RuntimeServices>());
  // Built before the call is moved into the lifecycle's body; no passphrase is involved, so the
  // early returns above need no wipe.
  lifecycle::ResyncNeeds needs{service->db, service->paths.backups_dir};
  auto cleaning = lifecycle::clean_resync(std::move(call), std::move(needs), std::move(in));
  co_return co_await std::move(cleaning);
}

}  // namespace

// The account removal and the clean resync are bodies of the data lifecycle: each gets from
// the services only the part it asks for. A removal of an account outside the caller's list
// is refused before the services are looked up.
void account_remove(kernel::Registry& registry, kernel::OpSpec spec) {
  // The member pointer tells the frame which input field names the account, so the caller's list
  // can be checked against it before the body runs.
  kernel::frame::add(
      registry, std::move(spec),
      [](kernel::frame::Call<RuntimeServices> call, rt::AccountRemoveInput in) {
        // A statement of its own: the order in which arguments are evaluated is not fixed, so
        // reading call.service in the same expression that moves the call could find it already
        // emptied.
        lifecycle::RemovalNeeds needs{call.service->db, call.service->erase};
        return lifecycle::account_remove(std::move(call), std::move(needs), std::move(in));
      },
      &rt::AccountRemoveInput::account_id);
}

// No account field is given, unlike account_remove: the input names no single account, and the
// body asks for access to every mailbox.
void data_clean_resync(kernel::Registry& registry, kernel::OpSpec spec) {
  kernel::frame::add(registry, std::move(spec), &clean_resync_body);
}

}  // namespace orvel::runtime::ops::bodies
