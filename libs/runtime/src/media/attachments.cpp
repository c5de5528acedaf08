// Attachment rows, bytes and files: the rules the attachment operations share.
#include "media/attachments.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <date/tz.h>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstdlib>
#include <fstream>

#include "orvel/base/ascii.h"
#include "orvel/base/crash_guard.h"
#include "orvel/base/expected.h"
#include "orvel/base/join.h"
#include "orvel/base/unicode_case.h"
#include "orvel/base/utf8.h"
#include "orvel/contract/codec.h"
#include "orvel/contract/types/extraction.h"
#include "orvel/core/time.h"
#include "orvel/html/render.h"
#include "orvel/kernel/mail_ingest.h"
#include "orvel/kernel/op_frame.h"
#include "orvel/mail/attachment.h"
#include "orvel/mail/ics.h"
#include "orvel/mail/mime.h"
#include "orvel/runtime/paths.h"
#include "orvel/store/api_error.h"
#include "orvel/store/blob.h"
#include "orvel/store/db.h"
#include "orvel/store/sqlx.h"
#include "settings/settings.h"

namespace orvel::runtime::attachments {
namespace {

using kernel::ErrorCode;
using Sql = store::Sqlx<&store::to_api_error>;
using Bytes = std::vector<std::uint8_t>;

// The highest number tried after a taken name. Counting from 0, both loops that use it make up to
// 10,000 attempts and then give up with EEXIST.
constexpr std::uint32_t kMaxNumbered = 9999;
// The usual limit for one path component on Linux, counted in bytes, not characters; replace_at
// works out from it how much of a name it can keep.
constexpr std::size_t kMaxNameBytes = 255;

ApiError not_found() { return ApiError(ErrorCode::kNotFound, "attachment not found"); }

// Takes the errno value as an argument, so it is read at the failing call, before a later close or
// unlink can overwrite it.
FileError os_error(int err, std::string what) {
  return FileError{std::error_code(err, std::generic_category()), std::move(what)};
}
FileError invalid_input(std::string what) {
  return FileError{std::make_error_code(std::errc::invalid_argument), std::move(what)};
}

// Writes every byte (partial and interrupted writes are repeated), then flushes the file
// to stable storage.
FileResult<void> write_all(int fd, std::span<const std::uint8_t> bytes, bool flush) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    // Continues where the last write stopped: if 6 of 10 bytes were taken, the next call starts at
    // offset 6 and asks for 4. Empty input skips the loop and succeeds, leaving an empty file.
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error(errno, "write failed"));
    }
    // A zero return sets no errno and makes no progress, so repeating it could loop forever; it is
    // reported as an I/O error instead.
    if (n == 0) return std::unexpected(os_error(EIO, "write wrote nothing"));
    done += static_cast<std::size_t>(n);
  }
  if (flush) {
    // Just an interruption is retried. Another sync error means the data may not have reached the
    // disk, so it counts as a failed write.
    while (::fsync(fd) != 0) {
      if (errno != EINTR) return std::unexpected(os_error(errno, "sync failed"));
    }
  }
  return {};
}

// A NUL byte ends a path where the system reads it: a folder holding one would be taken
// for the shorter folder before it, so it is refused before anything is made or removed.
bool holds_nul(const fs::path& path) { return path.native().find('\0') != std::string::npos; }

FileResult<void> make_folder(const fs::path& folder, bool private_copy) {
  if (holds_nul(folder)) return std::unexpected(invalid_input("could not create the folder"));
  std::error_code ec;
  // A folder that already exists is no error here, and missing parents are made too.
  fs::create_directories(folder, ec);
  if (ec) return std::unexpected(FileError{ec, "could not create the folder"});
  // Set explicitly because a new folder gets its mode from the umask and an old one may be more
  // open. The change applies to the last folder of the path, not to its parents.
  if (private_copy && ::chmod(folder.c_str(), 0700) != 0) {
    return std::unexpected(os_error(errno, "could not restrict the folder"));
  }
  return {};
}

// The file made new at `path`: never through a link, never over an existing name.
std::expected<int, int> create_new(const fs::path& path, mode_t mode) {
  for (;;) {
    // O_EXCL joins the test for an existing name and the creation into one step, so two writers
    // cannot both take a name. O_CLOEXEC keeps the descriptor from programs started later. The
    // caller owns the descriptor and must close it.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd >= 0) return fd;
    if (errno != EINTR) return std::unexpected(errno);
  }
}

// A plain path component: not empty, no "." or "..", no separators of either kind.
bool plain_name(std::string_view name) {
  // Refuses "", "..", "a/b" and "a\b" but accepts "..a", since just the exact dot names have a
  // special meaning. The backslash is an ordinary character on this system and is refused all the
  // same.
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of("/\\") == std::string_view::npos && name.find('\0') == name.npos;
}

std::string json_text(const std::optional<std::string>& value) { return value.value_or(""); }

nlohmann::json address_json(const mail::Mailbox& box) {
  return {{"name", box.name ? nlohmann::json(*box.name) : nlohmann::json(nullptr)},
          {"address", box.address},
          {"participantId", nullptr}};
}

// Both the plain and the rendered result of eml_html use this, so a reader of the JSON finds the
// same keys in either case.
nlohmann::json profile_json(std::uint32_t remote, std::uint32_t trackers, bool bg, bool dark,
                            bool simple) {
  return {{"remoteImages", remote},
          {"trackersRemoved", trackers},
          {"explicitBg", bg},
          {"hasDarkCss", dark},
          {"simple", simple}};
}

// Each rendered anchor becomes an attribute nothing acts on.
std::string inert_links(std::string markup) {
  static constexpr std::string_view kHref = "href=\"#nl-";
  static constexpr std::string_view kInert = "data-inert-link=\"";
  std::string out;
  out.reserve(markup.size());
  std::size_t from = 0;
  // Only the start of the attribute is swapped and the rest is kept: href="#nl-3" becomes
  // data-inert-link="3". The search resumes behind the replaced part, so text already handled is
  // not scanned again.
  for (auto at = markup.find(kHref); at != std::string::npos; at = markup.find(kHref, from)) {
    out.append(markup, from, at - from);
    out += kInert;
    from = at + kHref.size();
  }
  out.append(markup, from, std::string::npos);
  return out;
}

ApiResult<nlohmann::json> invite_preview(std::span<const std::uint8_t> bytes,
                                         const std::vector<std::string>& mine,
                                         const date::time_zone* zone) {
  // Bytes that are not valid UTF-8 are replaced rather than refused, so a calendar in an older
  // encoding can still be read, with damaged characters.
  const std::string text =
      base::lossy_utf8(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  auto calendar = mail::ics::parse(text);
  if (!calendar) return std::unexpected(ApiError(ErrorCode::kValidationFailed, "invalid calendar"));
  if (calendar->events.empty()) {
    return std::unexpected(ApiError(ErrorCode::kValidationFailed, "calendar has no event"));
  }
  // An event with a recurrence id changes one date of a series; the one without it describes the
  // series itself and is preferred. If the file holds nothing but such changes, the first event
  // stands. The emptiness test above makes front() valid.
  const mail::ics::Event* event = &calendar->events.front();
  for (const auto& candidate : calendar->events) {
    if (!candidate.recurrence_id) {
      event = &candidate;
      break;
    }
  }
  // A zone name that is not known gives null rather than an error, and the extraction also
  // receives a fallback zone.
  const mail::ics::ZoneLookup lookup = [](std::string_view name) -> const date::time_zone* {
    auto found = core::time::TimeZone::named(name);
    return found ? found->zone() : nullptr;
  };
  // A call without a zone uses UTC. The fallback is passed by reference below, so it must not be
  // null.
  const date::time_zone* fallback = zone ? zone : date::locate_zone("UTC");
  const auto facts = mail::ics::invite_extraction(*calendar, *event, mine, lookup, *fallback);
  contract::types::extraction::InviteExtraction out;
  if (facts.event_id) out.event_id = facts.event_id->value();
  out.title = facts.title;
  out.starts_at = facts.starts_at;
  out.ends_at = facts.ends_at;
  out.all_day = facts.all_day;
  out.location = facts.location;
  out.organizer = facts.organizer;
  out.my_status = facts.my_status;
  out.rsvp_possible = facts.rsvp_possible;
  // Encoded through the contract type instead of by hand, so the JSON has the fields clients
  // expect from an invitation.
  auto invite = contract::to_value(out);
  if (!invite) return std::unexpected(ApiError(ErrorCode::kInternal, "output encoding failed"));
  return nlohmann::json{{"type", "invite"}, {"invite", std::move(*invite)}};
}

ApiResult<nlohmann::json> eml_preview(const AttachmentFileRow& row,
                                      std::span<const std::uint8_t> bytes) {
  const std::string_view raw(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  auto parsed = mail::mime::parse(raw, mail::mime::MimeLimits{67'108'864, 32, 2'000, 3});
  if (!parsed) return std::unexpected(ApiError(ErrorCode::kValidationFailed, "invalid message"));
  std::optional<std::string> text;
  // Several text parts are joined with a blank line between them. An empty result stays unset, so
  // the view carries null and not an empty string.
  if (auto joined = base::join(parsed->body.texts, "\n\n"); !joined.empty())
    text = std::move(joined);

  // Runs before the view is built, because the view takes both the markup and the profile from it.
  // `text` is passed as a reference and can still be used afterwards.
  auto rendered = eml_html(*parsed, row, text);
  // The view has the shape of a message body but belongs to no stored message: "messageId" is that
  // of the message holding the attachment. Images are reported as not allowed, and the list of
  // links is empty, in line with the anchors that inert_links disabled.
  nlohmann::json view = {
      {"messageId", row.message_id},
      {"html", rendered.html ? nlohmann::json(std::move(*rendered.html)) : nlohmann::json(nullptr)},
      {"text", text ? nlohmann::json(*text) : nlohmann::json(nullptr)},
      {"profile", std::move(rendered.profile)},
      {"links", nlohmann::json::array()},
      {"hiddenTextRemoved", false},
      {"imagesAllowed", false},
      {"sanitizerVersion", 0},
      {"lang", nullptr},
      {"unavailable", false}};
  const auto& headers = parsed->headers;
  nlohmann::json to = nlohmann::json::array();
  for (const auto& box : headers.to) to.push_back(address_json(box));
  return nlohmann::json{
      {"type", "eml"},
      {"subject", json_text(headers.subject)},
      {"from", headers.from.empty() ? nlohmann::json(nullptr) : address_json(headers.from.front())},
      {"to", std::move(to)},
      {"date", headers.date_ms ? nlohmann::json(*headers.date_ms) : nlohmann::json(nullptr)},
      {"body", std::move(view)}};
}

bool ends_with_ci(std::string_view text, std::string_view suffix) {
  // The size test must come first: for a text shorter than the suffix, the unsigned subtraction
  // would wrap and substr would throw. "INVITE.ICS" matches ".ics".
  return text.size() >= suffix.size() &&
         base::ascii_iequals(text.substr(text.size() - suffix.size()), suffix);
}

}  // namespace

EmlHtml eml_html(const mail::mime::ParsedMessage& message, const AttachmentFileRow& row,
                 const std::optional<std::string>& text) {
  // The result for a message without HTML: no markup and a profile of a simple body. The later
  // lines overwrite both fields once something has been rendered.
  EmlHtml out{.html = std::nullopt, .profile = profile_json(0, 0, false, false, true)};
  if (message.body.htmls.empty()) return out;
  const std::string source = base::join(message.body.htmls, "\n");
  // The prefix and the attachment id form the key of this render: attachment 42 gives "eml42".
  const std::string key = "eml" + std::to_string(row.attachment_id);
  html::RenderInput input{.html = source, .key = key, .text = std::nullopt};
  if (text) input.text = *text;
  namespace guard = base::crash_guard;
  // Computed from the HTML itself, so the same content is recognised again when it arrives as
  // another attachment.
  const std::uint64_t guard_key = guard::key_of(source);
  // Named on purpose: the scope has to last until the render below is finished, and a temporary
  // would end on this line.
  const guard::Scope hold(guard::Step::kRender, guard_key, key);
  // HTML that ended an earlier run's render is shown by the fallback alone.
  const html::RenderedBody body =
      guard::barred(guard::Step::kRender, guard_key)
          ? html::render::text_fallback(input, html::RenderLimit::kRenderPanicked)
          : html::render::render(input, html::RenderOptions{});
  out.html = inert_links(body.html);
  out.profile = profile_json(body.remote_images, body.trackers_removed, body.explicit_bg,
                             body.has_dark_css, body.simple);
  return out;
}

ApiResult<std::optional<AttachmentFileRow>> load_row(const store::Connection& conn,
                                                     std::int64_t attachment) {
  // A deleted message or an account being removed counts as no row at all, which is what the
  // second check in private_copy relies on. The detected type wins over the declared one, and with
  // neither the type is an empty string, not null.
  ORVEL_TRY(auto st,
            Sql::query(conn,
                       "SELECT a.message_id, m.account_id, a.filename_safe, "
                       "COALESCE(a.mime_sniffed, a.mime_declared, ''), a.danger, a.blob_id "
                       "FROM v_attachment a JOIN v_message m ON m.id = a.message_id "
                       "JOIN v_account ac ON ac.id = m.account_id "
                       "WHERE a.id = ?1 AND m.deleted_at IS NULL AND ac.status != 'removing'",
                       attachment));
  ORVEL_TRY(bool found, Sql::step(st));
  if (!found) return std::optional<AttachmentFileRow>();
  AttachmentFileRow out;
  out.attachment_id = attachment;
  out.message_id = st.column_int64(0);
  out.account_id = st.column_int64(1);
  out.file_name = st.column_text(2);
  out.mime = st.column_text(3);
  out.danger = st.column_text(4);
  // A null column means the content has not been downloaded yet; fetch_bytes takes the empty
  // blob_id as the sign to ask for it.
  if (!st.is_null(5)) out.blob_id = st.column_int64(5);
  return out;
}

asio::awaitable<ApiResult<AttachmentFileRow>> row(const store::Db& db, kernel::Caller caller,
                                                  std::int64_t attachment) {
  auto reading = kernel::frame::read<std::optional<AttachmentFileRow>>(
      db, [attachment](const store::Connection& conn) { return load_row(conn, attachment); });
  ORVEL_CO_TRY(auto found, co_await std::move(reading));
  // A missing row and a row of a foreign account get the same answer, so ids cannot be used to
  // find out what exists elsewhere. Operations that start from an attachment id come through here
  // for their access check.
  if (!found || !kernel::frame::may_touch(caller, kernel::AccountId(found->account_id))) {
    co_return std::unexpected(not_found());
  }
  co_return std::move(*found);
}

// `row` is a copy of its own: the blob id found after a download is filled in here, and the
// caller's row keeps its old value.
asio::awaitable<ApiResult<Bytes>> fetch_bytes(kernel::Ctx ctx, const store::Db& db,
                                              kernel::Caller caller, AttachmentFileRow row) {
  if (!row.blob_id) {
    auto ingest = ctx.get<kernel::MailIngestApi>();
    // Without the mail service nothing can be downloaded, but this may pass, so the error is
    // marked as worth repeating.
    if (!ingest) {
      ApiError offline(ErrorCode::kOffline, "attachment not downloaded");
      offline.retryable = true;
      co_return std::unexpected(std::move(offline));
    }
    auto ensuring = ingest->ensure_attachment(
        caller, contract::ids::AttachmentId(row.attachment_id), std::uint8_t{0});
    ORVEL_CO_TRY_VOID(co_await std::move(ensuring));
    // The download's result is not used for the blob id; the row is read again instead. The
    // message may have been deleted during the wait, so both a missing row and a missing blob end
    // in "not available".
    auto reloading = kernel::frame::read<std::optional<AttachmentFileRow>>(
        db, [id = row.attachment_id](const store::Connection& conn) { return load_row(conn, id); });
    ORVEL_CO_TRY(auto again, co_await std::move(reloading));
    if (!again || !again->blob_id) {
      co_return std::unexpected(ApiError(ErrorCode::kNotFound, "attachment not available"));
    }
    row.blob_id = again->blob_id;
  }
  auto reading = kernel::frame::read<Bytes>(
      db, [blob = *row.blob_id](const store::Connection& conn) -> ApiResult<Bytes> {
        auto bytes = store::blob::read(conn, blob);
        if (!bytes) return std::unexpected(store::to_api_error(bytes.error()));
        return std::move(*bytes);
      });
  co_return co_await std::move(reading);
}

// A first decision from stored facts, without the content. A yes is not final: private_copy
// fetches the bytes and can still refuse.
bool may_open(const AttachmentFileRow& row) {
  if (row.danger == "in_app" || row.danger == "openable") return true;
  // A danger value not known here is refused, so a new one must be added on purpose before its
  // files can be opened.
  if (row.danger != "save_only") return false;
  using mail::attachment::FileKind;
  // A stored "save_only" is judged again from name and type, with no content given, because some
  // kinds may be openable once their bytes have been looked at.
  const auto verdict = mail::attachment::classify_danger(row.file_name, row.mime, std::nullopt);
  // Only an office document that still awaits its package check opens; one whose name and
  // declared type disagree stays save-only.
  if (verdict.needs_inspection) return true;
  // Beyond the office case, text and media files that this second look finds openable are let
  // through; another kind stays closed even when the class says openable.
  return verdict.danger_class == mail::attachment::DangerClass::kOpenable &&
         (verdict.kind == FileKind::kText || verdict.kind == FileKind::kMedia);
}

std::optional<fs::path> xdg_download_dir(const std::optional<std::string>& home,
                                         const std::optional<std::string>& config_home) {
  fs::path config;
  // A relative XDG_CONFIG_HOME is ignored as if it were unset, and ".config" under the home folder
  // is used.
  if (config_home && !config_home->empty() && config_home->front() == '/') {
    config = *config_home;
  } else if (home && !home->empty()) {
    config = fs::path(*home) / ".config";
  } else {
    return std::nullopt;
  }
  std::ifstream in(config / "user-dirs.dirs");
  std::string line;
  // A file that is missing or cannot be opened yields no lines, so the function ends with no
  // folder. The first line with the key decides, and commented lines do not match because they
  // begin with "#".
  while (std::getline(in, line)) {
    const std::string_view text = base::ascii_trim(line);
    static constexpr std::string_view kKey = "XDG_DOWNLOAD_DIR=";
    if (!text.starts_with(kKey)) continue;
    std::string_view value = text.substr(kKey.size());
    // Quotes are removed as a pair. The size test keeps a lone quote from being taken for both
    // ends.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
      value = value.substr(1, value.size() - 2);
    }
    std::string path;
    // Shell syntax is not evaluated beyond this one prefix: with the home folder /home/u,
    // "$HOME/Files" becomes "/home/u/Files". Without a home folder the value has no meaning.
    if (value.starts_with("$HOME")) {
      if (!home || home->empty()) return std::nullopt;
      path = *home + std::string(value.substr(5));
    } else {
      path = std::string(value);
    }
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    // A value that names the home folder itself means the user has no downloads folder.
    if (path.empty() || path.front() != '/' || (home && fs::path(path) == fs::path(*home))) {
      // Ends the search instead of trying later lines. This also covers relative and empty values,
      // and "$HOME/", whose trailing slash was removed above.
      return std::nullopt;
    }
    return fs::path(path);
  }
  return std::nullopt;
}

std::optional<fs::path> default_downloads_fallback() {
  const auto env = [](const char* name) -> std::optional<std::string> {
    // The value is copied into a string at once, because the returned pointer belongs to the
    // environment and a later change could invalidate it.
    const char* value = std::getenv(name);  // NOLINT(concurrency-mt-unsafe)
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  };
  return xdg_download_dir(env("HOME"), env("XDG_CONFIG_HOME"));
}

ApiResult<fs::path> downloads_dir(const store::Connection& conn,
                                  const std::optional<fs::path>& fallback) {
  auto stored = settings::read_raw(conn, "global", "general.downloadsDir");
  // A failed read is reported, not treated as an unset value: otherwise files could quietly go to
  // a folder the user did not choose.
  if (!stored) return std::unexpected(store::to_api_error(stored.error()));
  if (*stored && (*stored)->is_string()) {
    const auto text = (*stored)->get<std::string>();
    // A relative path would depend on the process's working directory, so it is passed over like
    // an empty one and the next choice applies: the fallback, then Downloads under the home
    // folder, then /tmp.
    if (!text.empty() && text.front() == '/') return fs::path(text);
  }
  if (fallback) return *fallback;
  const char* home = std::getenv("HOME");  // NOLINT(concurrency-mt-unsafe)
  if (home != nullptr && *home != '\0') return fs::path(home) / "Downloads";
  return fs::path("/tmp");
}

FileResult<fs::path> write_unique(const fs::path& folder, std::string_view name,
                                  std::span<const std::uint8_t> bytes, bool private_copy) {
  ORVEL_TRY_VOID(make_folder(folder, private_copy));
  // The umask still narrows these modes: 0666 with a umask of 022 gives 0644. The private mode has
  // no bits for group or others to begin with.
  const mode_t mode = private_copy ? 0600 : 0666;
  // Tries the name itself first and then its numbered forms. Trying to create the file is the test
  // whether the name is free, so no other program can slip in between test and creation.
  for (std::uint32_t n = 0; n <= kMaxNumbered; ++n) {
    const fs::path path =
        folder / (n == 0 ? std::string(name) : mail::attachment::numbered(name, n));
    auto fd = create_new(path, mode);
    if (!fd) {
      // A symbolic link planted at the name fails the same way as a file: taken.
      if (fd.error() == EEXIST || fd.error() == ELOOP) continue;
      // Errors such as a full disk or missing permission would repeat for the next number as well,
      // so the loop ends here.
      return std::unexpected(os_error(fd.error(), "could not create the file"));
    }
    // Flushed before the path is returned, so success means that the content was synced. The
    // result holds its own error code, which the close that follows cannot disturb.
    auto written = write_all(*fd, bytes, true);
    ::close(*fd);
    if (!written) return std::unexpected(std::move(written.error()));
    return path;
  }
  return std::unexpected(os_error(EEXIST, "no free file name"));
}

FileResult<fs::path> save_into(const fs::path& folder, std::string_view name,
                               std::span<const std::uint8_t> bytes) {
  // Checked before the folder is made, so a refused name leaves no trace on disk. write_unique
  // joins the name as it stands, and a slash or ".." in it could lead out of the folder.
  if (!plain_name(name)) return std::unexpected(invalid_input("not a plain file name"));
  ORVEL_TRY(auto path, write_unique(folder, name, bytes, false));
  // A check after the fact that the file lies directly in the folder asked for, also when a
  // numbered name was used. If not, the new file is removed and the save fails.
  if (!path.has_parent_path() || named_components(path.parent_path()) != named_components(folder)) {
    std::error_code ignored;
    fs::remove(path, ignored);
    return std::unexpected(invalid_input("outside the folder"));
  }
  return path;
}

FileResult<fs::path> replace_at(const fs::path& path, std::span<const std::uint8_t> bytes) {
  // The temporary file is made in the target's own folder, because rename works within one file
  // system; from elsewhere it could fail.
  const fs::path folder = path.parent_path();
  // The name written beside it must fit the folder too, also when the chosen name already
  // takes all its bytes: cut there, never inside a character.
  std::string name = path.filename().string();
  // Works out to 245 bytes: 255 less 1 for the leading dot and 9 for the longest ending,
  // ".part9999".
  constexpr std::size_t kRoom =
      kMaxNameBytes - std::string_view(".").size() - std::string_view(".part9999").size();
  if (name.size() > kRoom) {
    // Steps back over UTF-8 continuation bytes: if a two-byte character starts at 244, byte 245 is
    // its second half, so the cut moves to 244 and the whole character is dropped.
    std::size_t cut = kRoom;
    while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
    name.resize(cut);
  }
  const std::string stem = "." + name + ".part";
  // For "a.pdf" the first attempt is ".a.pdf.part0". A leftover or a parallel save holding that
  // name moves this one to the next number.
  for (std::uint32_t n = 0; n <= kMaxNumbered; ++n) {
    const fs::path temp = folder / (stem + std::to_string(n));
    auto fd = create_new(temp, 0666);
    if (!fd) {
      if (fd.error() == EEXIST || fd.error() == ELOOP) continue;
      return std::unexpected(os_error(fd.error(), "could not create the file"));
    }
    auto written = write_all(*fd, bytes, false);
    ::close(*fd);
    // Rename puts the finished file in place in one step, so a reader sees the old content or the
    // new, not a half-written mix. A link at the target is itself replaced, not followed. After a
    // failed write this is skipped.
    if (written && ::rename(temp.c_str(), path.c_str()) != 0) {
      written = std::unexpected(os_error(errno, "could not replace the file"));
    }
    // Covers a failed write and a failed rename alike: the temporary file goes, and whatever stood
    // at the target is untouched.
    if (!written) {
      ::unlink(temp.c_str());
      return std::unexpected(std::move(written.error()));
    }
    return path;
  }
  return std::unexpected(os_error(EEXIST, "no free file name"));
}

FileResult<void> clear_open_copies(const fs::path& folder) {
  // make_folder makes the same test, but it runs after the removal, which would by then have
  // emptied the wrong folder.
  if (holds_nul(folder)) return std::unexpected(invalid_input("could not empty the folder"));
  std::error_code ec;
  fs::remove_all(folder, ec);
  // A folder that is already gone is the wanted state, not a failure.
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return std::unexpected(FileError{ec, "could not empty the folder"});
  }
  // Made again right away with owner-only access, so the next private copy finds a folder that is
  // empty and restricted.
  return make_folder(folder, true);
}

ApiResult<std::vector<std::string>> my_addresses(const store::Connection& conn,
                                                 std::int64_t account) {
  // UNION, unlike UNION ALL, drops repeated rows, so an identity with the account's own address
  // appears once.
  ORVEL_TRY(auto st, Sql::query(conn,
                                "SELECT address FROM v_account WHERE id = ?1 "
                                "UNION SELECT address FROM v_identity WHERE account_id = ?1",
                                account));
  std::vector<std::string> out;
  for (;;) {
    ORVEL_TRY(bool row, Sql::step(st));
    if (!row) break;
    // Lowercased here so that comparisons need not depend on how an address was typed. Bytes that
    // are not valid UTF-8 are kept rather than replaced.
    out.push_back(base::unicode_lower(st.column_text(0), base::IllFormedUtf8::kKeep));
  }
  return out;
}

void SavedFiles::record(std::int64_t attachment, fs::path path) {
  std::lock_guard lock(mutex_);
  // Saving the same attachment again replaces the earlier path, so the latest copy is the one
  // revealed.
  paths_.insert_or_assign(attachment, std::move(path));
}

std::optional<fs::path> SavedFiles::get(std::int64_t attachment) const {
  std::lock_guard lock(mutex_);
  auto found = paths_.find(attachment);
  if (found == paths_.end()) return std::nullopt;
  // Returns a copy, made while the lock is held; a reference into the map could change under the
  // caller once another save is recorded.
  return found->second;
}

ApiResult<nlohmann::json> preview(const AttachmentFileRow& row, std::span<const std::uint8_t> bytes,
                                  const std::vector<std::string>& my_addresses,
                                  const date::time_zone* zone) {
  const ApiError unsupported(ErrorCode::kUnsupported, "no in-app preview for this type");
  // Repeated here, although preview_body has asked already, so the rule also holds for another
  // caller.
  if (row.danger != "in_app") return std::unexpected(unsupported);
  // Type or extension is enough, since senders often give just one of them correctly. Calendars
  // are tried first, so "x.ics" declared as message/rfc822 is read as an invitation.
  if (base::ascii_iequals(row.mime, "text/calendar") || ends_with_ci(row.file_name, ".ics")) {
    return invite_preview(bytes, my_addresses, zone);
  }
  if (base::ascii_iequals(row.mime, "message/rfc822") || ends_with_ci(row.file_name, ".eml")) {
    return eml_preview(row, bytes);
  }
  // A row may be marked for in-app display and still be neither of the two kinds handled here; it
  // gets the same answer as an unmarked one.
  return std::unexpected(unsupported);
}

}  // namespace orvel::runtime::attachments
