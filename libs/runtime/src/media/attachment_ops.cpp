// The attachment operations and message.openImage: files handed to the system are private
// copies, judged again from their bytes, marked as downloaded; saved files never overwrite
// one that exists.
#include <nlohmann/json.hpp>

#include <algorithm>

#include "media/attachments.h"
#include "media/file_workers.h"
#include "ops_bodies.h"
#include "orvel/base/ascii.h"
#include "orvel/base/expected.h"
#include "orvel/base/log.h"
#include "orvel/base/utf8.h"
#include "orvel/compose/attachments.h"
#include "orvel/compose/drafts.h"
#include "orvel/contract/types/runtime_ops.h"
#include "orvel/contract/wire.h"
#include "orvel/kernel/offload.h"
#include "orvel/kernel/op_frame.h"
#include "orvel/kernel/shell_host.h"
#include "orvel/mail/attachment.h"
#include "orvel/runtime/image_host.h"
#include "orvel/runtime/services.h"
#include "orvel/store/api_error.h"
#include "orvel/store/blob.h"
#include "orvel/store/connection.h"

namespace orvel::runtime::ops::bodies {

// Disk writes and preview building run here, away from the threads that drive the coroutines. The
// static is set up on the first call, and the language makes concurrent first calls share that one
// pool.
asio::thread_pool& file_workers() {
  // Kept for the whole process: a write still running at exit must find it.
  static auto* pool = kernel::named_pool("orvel-file-work", 2).release();
  return *pool;
}

// Reads one blob inside a database read and turns a store error into an API error. No account is
// checked here, so the calling code must already have settled that the caller may see this blob.
asio::awaitable<kernel::ApiResult<std::vector<std::uint8_t>>> raw_bytes(const store::Db& db,
                                                                        std::int64_t blob) {
  auto reading = kernel::frame::read<std::vector<std::uint8_t>>(
      db, [blob](const store::Connection& conn) -> kernel::ApiResult<std::vector<std::uint8_t>> {
        auto bytes = store::blob::read(conn, blob);
        if (!bytes) return std::unexpected(store::to_api_error(bytes.error()));
        return std::move(*bytes);
      });
  co_return co_await std::move(reading);
}

namespace {

namespace fs = std::filesystem;
namespace rt = contract::types::runtime;
using attachments::AttachmentFileRow;
using attachments::FileResult;
using contract::wire::Empty;
using kernel::ApiError;
using kernel::ApiResult;
using kernel::ErrorCode;
using kernel::ShellHost;
using kernel::frame::Call;
using Bytes = std::vector<std::uint8_t>;

constexpr std::string_view kTarget = "orvel_runtime::attachments";
// The limit applies to the list as it was sent, before repeated ids are dropped: 101 copies of one
// id are refused.
constexpr std::size_t kMaxSaveAll = 100;
constexpr std::size_t kDraftFolderChars = 64;

// One answer for both refusals, the one from the stored class and the one from the bytes, so the
// user gets the same advice in either case.
ApiError refused_open() {
  return ApiError(ErrorCode::kUnsupported, "save it, then open it yourself");
}
ApiError write_failed() { return ApiError(ErrorCode::kInternal, "could not write the file"); }

// Name, type and content are judged together, so a harmless name does not hide content of another
// kind. The bytes must be complete here, which is why callers fetch them first and move them into
// the write afterwards.
bool save_only(const std::string& name, const std::string& mime, const Bytes& bytes) {
  return mail::attachment::classify_with_bytes(name, mime, bytes).danger_class ==
         mail::attachment::DangerClass::kSaveOnly;
}

// The path as an answer shows it. The shell gets the path's own bytes: a name that is not
// UTF-8 would, replaced, name another file than the one written.
std::string path_text(const fs::path& path) { return base::lossy_utf8(path.native()); }

using WriteWork = std::function<FileResult<fs::path>()>;

// The blocking write on the file workers; a task that throws answers `failed`.
asio::awaitable<ApiResult<FileResult<fs::path>>> on_workers(WriteWork work,
                                                            std::string_view failed) {
  // Two results are nested: the outer one fails when the task threw, the inner one when the disk
  // refused. The task keeps `failed` as a view, so it must point at text that outlives the task;
  // the callers pass string literals.
  auto running = kernel::offload(
      file_workers(), [work = std::move(work), failed]() -> ApiResult<FileResult<fs::path>> {
        try {
          return work();
        } catch (const std::exception&) {
          // The exception's own text is dropped here; the answer carries just the fixed words the
          // caller chose.
          return std::unexpected(ApiError(ErrorCode::kInternal, std::string(failed)));
        }
      });
  co_return co_await std::move(running);
}

// The parameters are taken by value and moved into the work, because the write runs on another
// thread while this coroutine is suspended.
asio::awaitable<ApiResult<fs::path>> write_private(fs::path folder, std::string name, Bytes bytes) {
  WriteWork work = [folder = std::move(folder), name = std::move(name), bytes = std::move(bytes)] {
    // The last argument asks for the owner-only form: folder mode 0700 and file mode 0600. The
    // returned path may carry a number when the name was taken, so later steps must use that path
    // and not rebuild it from the name.
    return attachments::write_unique(folder, name, bytes, true);
  };
  auto writing = on_workers(std::move(work), "open task failed");
  ORVEL_CO_TRY(auto written, co_await std::move(writing));
  if (!written) {
    // The system's reason goes to the log, while the caller gets the general text of write_failed.
    log::warn(kTarget, "private copy not written", {{"error", written.error().what}});
    co_return std::unexpected(write_failed());
  }
  co_return std::move(*written);
}

// The error_code overload keeps a failed removal from throwing. Callers are already on their way
// out with an error of their own, which this must not replace.
void remove_quietly(const fs::path& path) {
  std::error_code ignored;
  fs::remove(path, ignored);
}

// The private copy another application may open: the row inside the caller's accounts, the
// stored class, then the class of the bytes, an owner-only copy, the row checked again (a
// message deleted meanwhile leaves no copy) and the downloaded-file mark.
asio::awaitable<ApiResult<fs::path>> private_copy(kernel::Ctx ctx, kernel::Caller caller,
                                                  std::int64_t attachment) {
  ORVEL_CO_TRY(auto services, ctx.service<RuntimeServices>());
  ORVEL_CO_TRY(auto shell, ctx.service<ShellHost>());
  const store::Db& db = services->db;
  auto reading = attachments::row(db, caller, attachment);
  ORVEL_CO_TRY(auto found, co_await std::move(reading));
  // Asked before the bytes are fetched, so a file that the stored class rules out costs no
  // download.
  if (!attachments::may_open(found)) co_return std::unexpected(refused_open());
  auto fetching = attachments::fetch_bytes(ctx, db, caller, found);
  ORVEL_CO_TRY(auto bytes, co_await std::move(fetching));
  // The second judgement uses the real content and comes before anything is written, so a refused
  // file leaves no copy on disk.
  if (save_only(found.file_name, found.mime, bytes)) co_return std::unexpected(refused_open());

  // The folder is split by account and attachment: two attachments both called "scan.pdf" land in
  // different folders and do not push each other to a numbered name.
  const fs::path folder =
      services->paths.open_dir_for(found.account_id) / std::to_string(found.attachment_id);
  // The stored name becomes a path component, so it goes through the sanitizer before it is joined
  // to the folder.
  std::string name = mail::attachment::sanitize_filename(found.file_name, found.mime);
  auto writing = write_private(folder, std::move(name), std::move(bytes));
  ORVEL_CO_TRY(auto path, co_await std::move(writing));
  // The download and the write both suspended this coroutine, so the answer from the first row
  // check may be stale. The same query runs again and also misses when the account is now being
  // removed.
  auto checking = attachments::row(db, caller, attachment);
  // A failed read counts like a missing row: unless the attachment is confirmed to be still there,
  // the copy is removed.
  if (auto again = co_await std::move(checking); !again) {
    remove_quietly(path);
    co_return std::unexpected(ApiError(ErrorCode::kNotFound, "attachment not found"));
  }
  // The mark comes before the path is returned. If marking fails the macro returns the error, so
  // open_body and quick_look_body do not hand over an unmarked file.
  ORVEL_CO_TRY_VOID(shell->set_quarantine(path.native()));
  co_return path;
}

// Nearly all the work is in private_copy; the shell is given the path that came back, which has
// passed both class checks and carries the mark.
asio::awaitable<ApiResult<Empty>> open_body(Call<> call, rt::AttachmentIdInput in) {
  auto copying = private_copy(call.ctx, call.caller, in.attachment_id.value());
  ORVEL_CO_TRY(auto path, co_await std::move(copying));
  ORVEL_CO_TRY(auto shell, call.ctx.service<ShellHost>());
  ORVEL_CO_TRY_VOID(shell->open_path(path.native()));
  co_return Empty{};
}

// Takes the same road as open_body, with the same refusals, because the preview is also shown
// outside this program's own rendering. The final shell call is what differs.
asio::awaitable<ApiResult<Empty>> quick_look_body(Call<> call, rt::AttachmentIdInput in) {
  auto copying = private_copy(call.ctx, call.caller, in.attachment_id.value());
  ORVEL_CO_TRY(auto path, co_await std::move(copying));
  ORVEL_CO_TRY(auto shell, call.ctx.service<ShellHost>());
  ORVEL_CO_TRY_VOID(shell->quick_look(path.native()));
  co_return Empty{};
}

// The fallback is worked out inside the read and passed along, so downloads_dir can prefer the
// stored setting and turn to the desktop's folder when there is none.
asio::awaitable<ApiResult<fs::path>> downloads_folder(const store::Db& db) {
  auto reading = kernel::frame::read<fs::path>(db, [](const store::Connection& conn) {
    return attachments::downloads_dir(conn, attachments::default_downloads_fallback());
  });
  co_return co_await std::move(reading);
}

asio::awaitable<ApiResult<rt::AttachmentSaveOutput>> save_body(Call<RuntimeServices> call,
                                                               rt::AttachmentSaveInput in) {
  // Both services are resolved up front, so a missing one ends the operation before the user is
  // asked for a place or a file is written.
  ORVEL_CO_TRY(auto shell, call.ctx.service<ShellHost>());
  ORVEL_CO_TRY(auto saved, call.ctx.service<attachments::SavedFiles>());
  const store::Db& db = call.service->db;
  auto reading = attachments::row(db, call.caller, in.attachment_id.value());
  ORVEL_CO_TRY(auto found, co_await std::move(reading));
  std::string name = mail::attachment::sanitize_filename(found.file_name, found.mime);

  // Each branch fills in its own kind of write, and both then share the error handling, the mark
  // and the record below.
  WriteWork work;
  if (in.dest == rt::AttachmentDest::kChoose) {
    auto asking = shell->save_dialog(name);
    ORVEL_CO_TRY(auto chosen, co_await std::move(asking));
    // A cancelled dialog is not an error: the answer has no path and says false. The bytes are
    // fetched after this point, so cancelling costs no download.
    if (!chosen) co_return rt::AttachmentSaveOutput{std::nullopt, false};
    auto fetching = attachments::fetch_bytes(call.ctx, db, call.caller, found);
    ORVEL_CO_TRY(auto bytes, co_await std::move(fetching));
    // The dialog already asked the user whether to replace a file of that name.
    work = [path = fs::path(*chosen), bytes = std::move(bytes)] {
      // The exact path the user chose is written, with no numbering; replace_at swaps the file in
      // so that a failed write leaves the old one in place.
      return attachments::replace_at(path, bytes);
    };
  } else {
    auto resolving = downloads_folder(db);
    ORVEL_CO_TRY(auto folder, co_await std::move(resolving));
    auto fetching = attachments::fetch_bytes(call.ctx, db, call.caller, found);
    ORVEL_CO_TRY(auto bytes, co_await std::move(fetching));
    work = [folder = std::move(folder), name = std::move(name), bytes = std::move(bytes)] {
      // Nobody confirmed a replacement here, so a taken name leads to a numbered one. The false
      // keeps ordinary file permissions, since this file belongs to the user's own folder.
      return attachments::write_unique(folder, name, bytes, false);
    };
  }
  auto writing = on_workers(std::move(work), "save task failed");
  ORVEL_CO_TRY(auto written, co_await std::move(writing));
  if (!written) {
    log::warn(kTarget, "attachment not saved", {{"error", written.error().what}});
    co_return std::unexpected(write_failed());
  }
  // Marked before it is recorded: a file that could not be marked is reported as an error and is
  // not remembered for reveal_body.
  ORVEL_CO_TRY_VOID(shell->set_quarantine(written->native()));
  // The path actually written is stored, numbered or chosen, under the attachment id. reveal_body
  // looks it up by that id.
  saved->record(found.attachment_id, *written);
  co_return rt::AttachmentSaveOutput{path_text(*written), true};
}

asio::awaitable<ApiResult<rt::AttachmentSaveAllOutput>> save_all_body(
    Call<RuntimeServices> call, rt::AttachmentSaveAllInput in) {
  ORVEL_CO_TRY(auto shell, call.ctx.service<ShellHost>());
  ORVEL_CO_TRY(auto saved_files, call.ctx.service<attachments::SavedFiles>());
  if (in.attachment_ids.empty() || in.attachment_ids.size() > kMaxSaveAll) {
    co_return std::unexpected(ApiError(ErrorCode::kValidationFailed, "1 to 100 attachments"));
  }
  std::vector<std::int64_t> ids;
  // Keeps the first of each id in the order sent: 5, 3, 5 becomes 5, 3. Without this the repeated
  // id would be saved a second time under a numbered name. The search is linear, which the limit
  // of 100 keeps cheap.
  for (const auto& id : in.attachment_ids) {
    if (std::find(ids.begin(), ids.end(), id.value()) == ids.end()) ids.push_back(id.value());
  }
  const store::Db& db = call.service->db;
  std::uint32_t saved = 0;
  std::uint32_t failed = 0;
  std::vector<AttachmentFileRow> rows;
  // Rows are looked up before the folder question. An id that cannot be loaded, for whatever
  // reason, raises the failure count and the rest go on.
  for (std::int64_t id : ids) {
    auto reading = attachments::row(db, call.caller, id);
    auto found = co_await std::move(reading);
    if (found) {
      rows.push_back(std::move(*found));
    } else {
      ++failed;
    }
  }
  fs::path folder;
  if (in.dest == rt::AttachmentDest::kChoose) {
    auto picking = shell->pick_folder();
    ORVEL_CO_TRY(auto chosen, co_await std::move(picking));
    // Cancelling reports zero for both counts, even when some ids had already failed to load,
    // because nothing was attempted on disk.
    if (!chosen) co_return rt::AttachmentSaveAllOutput{std::nullopt, 0, 0};
    folder = *chosen;
  } else {
    auto resolving = downloads_folder(db);
    ORVEL_CO_TRY(auto resolved, co_await std::move(resolving));
    folder = std::move(resolved);
  }
  // Files are fetched and written one after another, so the bytes of a single attachment are held
  // at a time rather than those of the whole selection.
  for (const auto& found : rows) {
    auto fetching = attachments::fetch_bytes(call.ctx, db, call.caller, found);
    auto bytes = co_await std::move(fetching);
    if (!bytes) {
      ++failed;
      continue;
    }
    // The folder is copied into the work because the next round needs it again, while the bytes
    // are moved. save_into also checks the name and the place of the finished file.
    WriteWork work =
        [folder, name = mail::attachment::sanitize_filename(found.file_name, found.mime),
         bytes = std::move(*bytes)] { return attachments::save_into(folder, name, bytes); };
    auto writing = on_workers(std::move(work), "save task failed");
    ORVEL_CO_TRY(auto written, co_await std::move(writing));
    // A disk error costs this one file and the loop goes on. A task that threw, or a mark that
    // failed, ends the whole operation through the macros around this check.
    if (!written) {
      ++failed;
      continue;
    }
    ORVEL_CO_TRY_VOID(shell->set_quarantine(written->native()));
    saved_files->record(found.attachment_id, *written);
    ++saved;
  }
  // The two counts add up to the distinct ids: for 5, 3, 5 with 3 missing and 5 written, saved is
  // 1 and failed is 1.
  log::info(kTarget, "attachments saved together", {{"saved", saved}, {"failed", failed}});
  co_return rt::AttachmentSaveAllOutput{path_text(folder), saved, failed};
}

asio::awaitable<ApiResult<Empty>> reveal_body(Call<RuntimeServices> call,
                                              rt::AttachmentIdInput in) {
  ORVEL_CO_TRY(auto shell, call.ctx.service<ShellHost>());
  ORVEL_CO_TRY(auto saved, call.ctx.service<attachments::SavedFiles>());
  // The row is loaded although the remembered path is what gets shown: this is the access check,
  // so a path saved from another account or from a deleted message is not revealed.
  auto reading = attachments::row(call.service->db, call.caller, in.attachment_id.value());
  ORVEL_CO_TRY(auto found, co_await std::move(reading));
  const auto path = saved->get(found.attachment_id);
  // The file itself must be found: a link left at its place that leads nowhere is not it.
  std::error_code ec;
  // The order matters: an empty optional is caught before it is dereferenced. exists() follows
  // links, so a dangling one gives false, and a path that cannot be examined is treated as not
  // saved.
  if (!path || !fs::exists(*path, ec) || ec) {
    co_return std::unexpected(ApiError(ErrorCode::kNotFound, "attachment not saved yet"));
  }
  ORVEL_CO_TRY_VOID(shell->reveal(path->native()));
  co_return Empty{};
}

asio::awaitable<ApiResult<nlohmann::json>> preview_body(Call<RuntimeServices> call,
                                                        rt::AttachmentIdInput in) {
  const store::Db& db = call.service->db;
  auto reading = attachments::row(db, call.caller, in.attachment_id.value());
  ORVEL_CO_TRY(auto found, co_await std::move(reading));
  // attachments::preview makes the same test, but asking here first avoids a download for a file
  // that would be refused anyway.
  if (found.danger != "in_app") {
    co_return std::unexpected(ApiError(ErrorCode::kUnsupported, "no in-app preview for this type"));
  }
  auto fetching = attachments::fetch_bytes(call.ctx, db, call.caller, found);
  ORVEL_CO_TRY(auto bytes, co_await std::move(fetching));
  // These addresses are for invitations, where the user's own entry has to be found among those
  // invited; a message preview ignores them.
  auto addressing = kernel::frame::read<std::vector<std::string>>(
      db, [account = found.account_id](const store::Connection& conn) {
        return attachments::my_addresses(conn, account);
      });
  ORVEL_CO_TRY(auto mine, co_await std::move(addressing));
  // Parsing and rendering an attached message is heavy: never on the runtime's threads.
  auto building = kernel::offload(
      file_workers(),
      [found, bytes = std::move(bytes), mine = std::move(mine),
       zone = call.zone]() -> ApiResult<nlohmann::json> {
        // A parser that throws on malformed content is turned into a validation error about the
        // file, so the exception does not escape from the worker.
        try {
          return attachments::preview(found, bytes, mine, zone);
        } catch (const std::exception&) {
          return std::unexpected(ApiError(ErrorCode::kValidationFailed, "invalid message"));
        }
      });
  ORVEL_CO_TRY(auto preview, co_await std::move(building));
  co_return nlohmann::json{{"attachmentId", found.attachment_id}, {"preview", std::move(preview)}};
}

// The draft attachment id as a folder name: at most 64 of its "-", letters and digits.
std::string draft_folder_name(std::string_view id) {
  std::string out;
  for (char c : id) {
    // The limit counts kept characters, not those read: "a/b.c-1" gives "abc-1". Since slashes and
    // dots are dropped, the result can be neither a nested path nor "..". An id with nothing to
    // keep gives an empty name.
    if (out.size() >= kDraftFolderChars) break;
    if (c == '-' || base::ascii_is_alnum(c)) out.push_back(c);
  }
  return out;
}

// What one database read gathers for a draft attachment. Empty `bytes` means that the entry is
// still pending; a stored file of zero length has an engaged but empty vector, so the two must not
// be confused.
struct DraftFile {
  std::int64_t account = 0;
  compose::StoredAttachment entry;
  std::optional<Bytes> bytes;
};

ApiResult<std::optional<compose::DraftRow>> draft_for(const store::Connection& conn,
                                                      const kernel::Caller& caller,
                                                      const contract::ids::DraftId& id) {
  ORVEL_TRY(auto draft, compose::drafts::load(conn, id));
  // A draft that does not exist and one outside the caller's accounts give the same empty value,
  // so the answer does not reveal that a foreign draft exists. Store errors still come back as
  // errors.
  if (!draft || !kernel::frame::may_touch(caller, kernel::AccountId(draft->account_id))) {
    return std::optional<compose::DraftRow>();
  }
  return draft;
}

// Draft, entry and bytes are read through one connection inside a single read. The entry is copied
// into the result, because the draft it sits in ends with this function.
ApiResult<DraftFile> draft_file(const store::Connection& conn, const kernel::Caller& caller,
                                const rt::DraftAttachmentInput& in) {
  ORVEL_TRY(auto draft, draft_for(conn, caller, in.draft_id));
  if (!draft) return std::unexpected(ApiError(ErrorCode::kNotFound, "draft not found"));
  const auto entry =
      std::find_if(draft->attachments.begin(), draft->attachments.end(),
                   [&](const compose::StoredAttachment& a) { return a.id == in.attachment_id; });
  if (entry == draft->attachments.end()) {
    return std::unexpected(ApiError(ErrorCode::kNotFound, "attachment not found"));
  }
  DraftFile out{draft->account_id, *entry, std::nullopt};
  // A pending entry has no stored bytes to read. It is returned without them, and
  // quick_look_draft_body decides where to turn instead.
  if (!entry->pending()) {
    ORVEL_TRY(auto bytes, compose::attachments::bytes(conn, *entry));
    out.bytes = std::move(bytes);
  }
  return out;
}

// `file.bytes` must be engaged, as it is dereferenced without a test. `call` and `in` are
// references, so the awaiting coroutine has to keep them alive until this one ends;
// quick_look_draft_body does so by awaiting at once.
asio::awaitable<ApiResult<fs::path>> draft_copy(Call<RuntimeServices>& call,
                                                const rt::DraftAttachmentInput& in,
                                                DraftFile file) {
  ORVEL_CO_TRY(auto shell, call.ctx.service<ShellHost>());
  if (save_only(file.entry.filename, file.entry.mime, *file.bytes)) {
    co_return std::unexpected(refused_open());
  }
  // The "draft-" prefix keeps these folders apart from the purely numeric ones private_copy makes
  // under the same account folder.
  fs::path folder =
      call.service->paths.open_dir_for(file.account) / ("draft-" + in.draft_id.to_string());
  // The inner folder separates files of the same name within one draft. When the id leaves no
  // usable characters, the draft's folder itself is used.
  if (auto inner = draft_folder_name(file.entry.id); !inner.empty()) folder /= inner;
  std::string name = mail::attachment::sanitize_filename(file.entry.filename, file.entry.mime);
  auto writing = write_private(std::move(folder), std::move(name), std::move(*file.bytes));
  ORVEL_CO_TRY(auto written, co_await std::move(writing));
  auto checking = kernel::frame::read<std::optional<compose::DraftRow>>(
      call.service->db, [caller = call.caller, id = in.draft_id](const store::Connection& conn) {
        return draft_for(conn, caller, id);
      });
  auto again = co_await std::move(checking);
  // The outer result tells whether the read worked, the inner one whether the draft is still there
  // and open to this caller. Either failing removes the copy, so a draft discarded during the
  // write leaves no file.
  if (!again || !*again) {
    remove_quietly(written);
    co_return std::unexpected(ApiError(ErrorCode::kNotFound, "attachment not found"));
  }
  ORVEL_CO_TRY_VOID(shell->set_quarantine(written.native()));
  co_return written;
}

asio::awaitable<ApiResult<Empty>> quick_look_draft_body(Call<RuntimeServices> call,
                                                        rt::DraftAttachmentInput in) {
  ORVEL_CO_TRY(auto shell, call.ctx.service<ShellHost>());
  auto reading = kernel::frame::read<DraftFile>(
      call.service->db, [caller = call.caller, in](const store::Connection& conn) {
        return draft_file(conn, caller, in);
      });
  ORVEL_CO_TRY(auto file, co_await std::move(reading));
  fs::path path;
  // Three cases: bytes in the draft are copied out, a pending entry with a source goes through the
  // received attachment and all its checks, and a pending entry without one has nothing to show.
  if (file.bytes) {
    auto copying = draft_copy(call, in, std::move(file));
    ORVEL_CO_TRY(auto copied, co_await std::move(copying));
    path = std::move(copied);
  } else if (file.entry.pending_source) {
    // A forwarded file not fetched yet: the received attachment it comes from.
    auto copying = private_copy(call.ctx, call.caller, *file.entry.pending_source);
    ORVEL_CO_TRY(auto copied, co_await std::move(copying));
    path = std::move(copied);
  } else {
    co_return std::unexpected(ApiError(ErrorCode::kNotFound, "attachment not found"));
  }
  ORVEL_CO_TRY_VOID(shell->quick_look(path.native()));
  log::info(kTarget, "draft attachment previewed");
  co_return Empty{};
}

// Shared by a token that does not fit, an unknown message, a foreign account and an image without
// a source, so the answer does not tell them apart.
ApiError image_not_found() { return ApiError(ErrorCode::kNotFound, "image not found"); }

// The image's bytes: local ones from the store, remote ones from the host's cache, else
// fetched when the message's policy lets remote images load.
asio::awaitable<ApiResult<image_host::LocalImage>> image_bytes(const store::Db& db,
                                                               const RuntimeImageHost& host,
                                                               std::int64_t message,
                                                               const std::string& token,
                                                               const image_host::Lookup& found) {
  // `found.source` must be engaged; open_image_body checks that before calling.
  if (const auto* remote = std::get_if<html::RemoteImage>(&*found.source)) {
    // What the view already showed opens whatever the policy says now.
    if (auto hit = host.cached(token)) co_return std::move(*hit);
    // Reached when the cache has no copy. From here a request would go out to the image's server,
    // so the message's policy decides before the client is even looked up.
    if (!image_host::policy_allows(found)) {
      co_return std::unexpected(
          ApiError(ErrorCode::kPermissionDenied, "remote images are not loaded"));
    }
    if (!host.http()) co_return std::unexpected(kernel::Ctx::not_wired());
    auto fetching = host.http()->get_image(remote->url);
    auto fetched = co_await std::move(fetching);
    if (!fetched) {
      ApiError failed(ErrorCode::kProviderUnavailable, "image could not be fetched");
      // The fault may lie with the network or the remote server, so the answer tells the client
      // that trying again can help.
      failed.retryable = true;
      co_return std::unexpected(std::move(failed));
    }
    // A server may send no content type. The empty string then goes on to open_image_body, where
    // the type decides the file extension.
    co_return image_host::LocalImage{fetched->content_type.value_or(""), std::move(fetched->body)};
  }
  auto reading = kernel::frame::read<std::optional<image_host::LocalImage>>(
      db, [message, token, source = *found.source](const store::Connection& conn) {
        return image_host::local_bytes(conn, message, token, source);
      });
  ORVEL_CO_TRY(auto local, co_await std::move(reading));
  // The read itself worked but found no bytes, which gets its own wording, apart from "image not
  // found".
  if (!local) co_return std::unexpected(ApiError(ErrorCode::kNotFound, "image not downloaded"));
  co_return std::move(*local);
}

asio::awaitable<ApiResult<Empty>> open_image_body(Call<RuntimeServices> call,
                                                  rt::MessageImageInput in) {
  ORVEL_CO_TRY(auto shell, call.ctx.service<ShellHost>());
  ORVEL_CO_TRY(auto host, call.ctx.service<RuntimeImageHost>());
  const std::int64_t message = in.message_id.value();
  const auto named = image_host::token_message(in.token);
  // The message is named twice, in the input and in the token, and both must agree before the
  // store is asked. Otherwise a token of one message could be used under the id of another.
  if (!named || *named != message) co_return std::unexpected(image_not_found());
  const store::Db& db = call.service->db;
  auto looking = kernel::frame::read<std::optional<image_host::Lookup>>(
      db, [message, token = in.token](const store::Connection& conn) {
        return image_host::lookup(conn, message, token);
      });
  ORVEL_CO_TRY(auto found, co_await std::move(looking));
  // The empty lookup is tested first because the other two conditions read through it. The account
  // check follows, before the source is used or a fetch is made.
  if (!found || !kernel::frame::may_touch(call.caller, kernel::AccountId(found->account)) ||
      !found->source) {
    co_return std::unexpected(image_not_found());
  }
  auto getting = image_bytes(db, *host, message, in.token, *found);
  ORVEL_CO_TRY(auto image, co_await std::move(getting));

  const ApiError cannot(ErrorCode::kUnsupported, "this image cannot be opened");
  // The extension follows from the image's type, not from its address or token. A type without an
  // agreed extension is refused.
  const auto ext = image_host::open_image_ext(image.mime);
  if (!ext) co_return std::unexpected(cannot);
  Bytes bytes(image.bytes.begin(), image.bytes.end());
  // The name is made up for the judgement, "image." and the extension, so that bytes which do not
  // match their claimed type can still be caught.
  if (save_only("image." + *ext, image.mime, bytes)) co_return std::unexpected(cannot);
  const fs::path folder =
      call.service->paths.open_dir_for(found->account) / ("img-" + std::to_string(message));
  // Takes what follows the last dash: for message 42, a token ending in "-3" and the extension
  // "png", the file is "image-42-3.png". Without a dash, rfind gives npos, and adding 1 wraps to
  // 0, which keeps the whole token.
  const std::string number = in.token.substr(in.token.rfind('-') + 1);
  std::string name = "image-" + std::to_string(message) + "-" + number + "." + *ext;
  auto writing = write_private(folder, std::move(name), std::move(bytes));
  ORVEL_CO_TRY(auto path, co_await std::move(writing));
  // The order is fixed: the mark must be on the file before another program is told to open it,
  // and a failed mark stops the opening.
  ORVEL_CO_TRY_VOID(shell->set_quarantine(path.native()));
  ORVEL_CO_TRY_VOID(shell->open_path(path.native()));
  log::info(kTarget, "body image opened", {{"message", message}});
  co_return Empty{};
}

}  // namespace

// The bodies above have internal linkage, so these functions are how other files reach them: each
// ties the spec it is given to one body.
void attachment_open(kernel::Registry& registry, kernel::OpSpec spec) {
  kernel::frame::add(registry, std::move(spec), &open_body);
}
void attachment_quick_look(kernel::Registry& registry, kernel::OpSpec spec) {
  kernel::frame::add(registry, std::move(spec), &quick_look_body);
}
void attachment_quick_look_draft(kernel::Registry& registry, kernel::OpSpec spec) {
  kernel::frame::add(registry, std::move(spec), &quick_look_draft_body);
}
void attachment_save(kernel::Registry& registry, kernel::OpSpec spec) {
  kernel::frame::add(registry, std::move(spec), &save_body);
}
void attachment_save_all(kernel::Registry& registry, kernel::OpSpec spec) {
  kernel::frame::add(registry, std::move(spec), &save_all_body);
}
void attachment_reveal(kernel::Registry& registry, kernel::OpSpec spec) {
  kernel::frame::add(registry, std::move(spec), &reveal_body);
}
void attachment_preview(kernel::Registry& registry, kernel::OpSpec spec) {
  kernel::frame::add(registry, std::move(spec), &preview_body);
}
void message_open_image(kernel::Registry& registry, kernel::OpSpec spec) {
  kernel::frame::add(registry, std::move(spec), &open_image_body);
}

}  // namespace orvel::runtime::ops::bodies
