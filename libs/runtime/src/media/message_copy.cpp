// Message copies as plain text or Markdown, and the message.copyAs operation.
#include "media/message_copy.h"

#include <nlohmann/json.hpp>

#include <algorithm>

#include "media/file_workers.h"
#include "ops_bodies.h"
#include "orvel/base/ascii.h"
#include "orvel/base/expected.h"
#include "orvel/base/unicode_space.h"
#include "orvel/contract/types/runtime_ops.h"
#include "orvel/contract/wire.h"
#include "orvel/html/text.h"
#include "orvel/kernel/offload.h"
#include "orvel/kernel/op_frame.h"
#include "orvel/kernel/shell_host.h"
#include "orvel/runtime/image_host.h"
#include "orvel/runtime/link_open.h"
#include "orvel/store/api_error.h"
#include "orvel/store/blob.h"
#include "orvel/store/sqlx.h"

namespace orvel::runtime::message_copy {
namespace {

using Sql = store::Sqlx<&store::to_api_error>;

// Keeps NULL apart from an empty string. copy_text relies on it: an html value that is present but
// empty still takes the HTML path.
std::optional<std::string> text_column(const store::Statement& st, int column) {
  if (st.is_null(column)) return std::nullopt;
  return st.column_text(column);
}

// Starts a forwarded or earlier message, which ends any signature above it.
bool forward_header(std::string_view line) {
  // Only ASCII letters are folded and only the start is compared, so an indented "Begin forwarded
  // message:" matches whatever follows it.
  const std::string lowered = base::ascii_lower(base::trim_unicode_space(line));
  return lowered.starts_with("---------- forwarded message") ||
         lowered.starts_with("begin forwarded message") ||
         lowered.starts_with("-----original message");
}

// "-- " (or "--" and a no-break space) with nothing but white space after it.
bool signature_separator(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  // The space after the dashes is required: "-- \r\n" is a separator, while "--", "---" and "--
  // Bob" are not.
  if (!line.starts_with("--")) return false;
  std::string_view rest = line.substr(2);
  if (rest.starts_with(' ')) {
    rest.remove_prefix(1);
  } else if (rest.starts_with("\xc2\xa0")) {
    rest.remove_prefix(2);
  } else {
    return false;
  }
  return base::trim_unicode_space(rest).empty();
}

}  // namespace

// Gives nullopt for text that cannot be read as a span list. Offsets are not checked against a
// text here; visible_text clamps them and ignores spans that are not quoted.
std::optional<std::vector<QuotedSpan>> read_spans(std::string_view json) {
  auto stored = contract::from_text<std::vector<contract::types::body::QuoteSpan>>(json);
  if (!stored) return std::nullopt;
  std::vector<QuotedSpan> out;
  out.reserve(stored->size());
  for (const auto& one : *stored) {
    out.push_back({static_cast<std::size_t>(one.span.start), static_cast<std::size_t>(one.span.end),
                   one.kind == contract::types::body::QuoteKind::kQuoted});
  }
  return out;
}

// An empty optional means no live message. A message without a body row still gives a source, with
// html and text both unset, which copy_as_body reports as a different error.
std::expected<std::optional<CopySource>, kernel::ApiError> source(const store::Connection& conn,
                                                                  std::int64_t message) {
  ORVEL_TRY(auto st, Sql::query(conn,
                                "SELECT m.account_id, b.html_sanitized, b.text_plain, "
                                "b.quote_spans_json, b.links_json, m.raw_blob_id, "
                                "b.image_tokens_json FROM v_message m "
                                "JOIN v_account a ON a.id = m.account_id "
                                "LEFT JOIN v_message_body b ON b.message_id = m.id "
                                "WHERE m.id = ?1 AND m.deleted_at IS NULL AND a.status != "
                                "'removing'",
                                message));
  ORVEL_TRY(bool row, Sql::step(st));
  if (!row) return std::optional<CopySource>();
  CopySource out;
  out.account = st.column_int64(0);
  out.html = text_column(st, 1);
  out.text = text_column(st, 2);
  out.quote_spans_json = text_column(st, 3);
  out.links_json = text_column(st, 4);
  if (!st.is_null(5)) out.raw_blob = st.column_int64(5);
  out.image_tokens_json = text_column(st, 6);
  // The names serve only to label inline images in Markdown made from HTML, so a message without
  // HTML skips this query.
  if (out.html) {
    ORVEL_TRY(auto parts, Sql::query(conn,
                                     "SELECT content_id, filename_safe FROM v_attachment WHERE "
                                     "message_id = ?1 AND content_id IS NOT NULL ORDER BY id",
                                     message));
    for (;;) {
      ORVEL_TRY(bool next, Sql::step(parts));
      if (!next) break;
      out.inline_parts.emplace_back(parts.column_text(0), parts.column_text(1));
    }
  }
  return out;
}

// Keeps or drops whole lines; the first byte of a line alone decides whether it is quoted. Take
// "Hi\n> a\n-- \nBob\n" with a quoted span from 3 to 7 and both options off. The lines start at 0,
// 3, 7 and 11: the second is quoted, the third opens the signature, the fourth belongs to it, and
// only "Hi" is left.
std::string visible_text(std::string_view text, const std::vector<QuotedSpan>& spans,
                         bool show_quoted, bool show_signature) {
  std::vector<std::pair<std::size_t, std::size_t>> quoted;
  for (const auto& span : spans) {
    if (!span.quoted) continue;
    // Stored offsets may run past the text. The end is exclusive, so an empty span matches no
    // line.
    quoted.emplace_back(std::min(span.start, text.size()), std::min(span.end, text.size()));
  }
  const auto inside = [&](std::size_t at) {
    return std::any_of(quoted.begin(), quoted.end(),
                       [at](const auto& s) { return at >= s.first && at < s.second; });
  };
  std::string kept;
  bool in_signature = false;
  std::size_t at = 0;
  while (at < text.size()) {
    const auto end = text.find('\n', at);
    const std::size_t next = end == std::string_view::npos ? text.size() : end + 1;
    const std::string_view line = text.substr(at, next - at);
    // The order of the tests matters: a "-- " line inside a quote must not open a signature. A
    // quote or a forward header also ends a signature, so text after it is kept even with
    // show_signature off.
    if (inside(at)) {
      in_signature = false;
      if (show_quoted) kept += line;
    } else if (forward_header(line)) {
      in_signature = false;
      kept += line;
    } else if (signature_separator(line)) {
      in_signature = true;
      if (show_signature) kept += line;
    } else if (!in_signature || show_signature) {
      kept += line;
    }
    at = next;
  }
  return html::text::tidy_lines(kept);
}

// Text links are off because copy_text uses these links only for Markdown made from HTML.
std::vector<LinkEntry> links_from_raw(std::string_view raw) {
  return shell_ops::links_of_raw(raw, /*text_links=*/false);
}

// Keeps the raw links that the stored list confirms; an unreadable or empty list confirms none.
// Raw link 3 with host "Example.com" stays if a stored entry 3 has "example.com" with neither flag
// set, the raw link has no mismatch itself and its target is http, https or mailto.
std::vector<LinkEntry> trusted_links(std::vector<LinkEntry> raw, std::string_view links_json) {
  const auto stored = shell_ops::read_links(links_json);
  if (!stored || stored->empty()) return {};
  std::erase_if(raw, [&](const LinkEntry& link) {
    // Any entry of the link's number may vouch for it.
    const bool vouched = std::any_of(stored->begin(), stored->end(), [&](const auto& s) {
      return s.idx == link.idx && base::ascii_iequals(s.host, link.host) && !s.mismatch &&
             !s.suspicious;
    });
    if (!vouched || link.mismatch) return true;
    return !(base::ascii_istarts_with(link.target, "http://") ||
             base::ascii_istarts_with(link.target, "https://") ||
             base::ascii_istarts_with(link.target, "mailto:"));
  });
  return raw;
}

// HTML wins when both bodies exist. Without it, markdown and raw_links have no effect and the
// stored text goes through visible_text.
std::string copy_text(const CopySource& source, const std::vector<LinkEntry>& raw_links,
                      bool markdown, bool show_quoted, bool show_signature) {
  if (!source.html) {
    if (!source.text) return {};
    std::vector<QuotedSpan> spans;
    // Unreadable spans count as none: quoted lines are then copied like others, while signatures
    // are still recognised.
    if (source.quote_spans_json) spans = read_spans(*source.quote_spans_json).value_or(spans);
    return visible_text(*source.text, spans, show_quoted, show_signature);
  }
  html::text::TextOptions options;
  options.drop_hidden = true;
  options.drop_quotes = !show_quoted;
  options.drop_signature = !show_signature;
  if (!markdown) return html::text::to_text_with(*source.html, options);

  std::vector<html::ImageToken> images;
  if (source.image_tokens_json) {
    std::vector<html::text::MessagePart> parts;
    for (const auto& [cid, name] : source.inline_parts) parts.push_back({cid, name});
    for (const auto& token :
         image_host::read_tokens(*source.image_tokens_json).value_or(decltype(images){})) {
      // A token without a result is left out, and an unreadable token list gives no images;
      // neither makes the copy fail.
      if (auto named = html::text::copy_image_source(parts, token)) {
        images.push_back(std::move(*named));
      }
    }
  }
  options.links = raw_links;
  options.images = std::move(images);
  return html::text::to_markdown(*source.html, options);
}

}  // namespace orvel::runtime::message_copy

namespace orvel::runtime::ops::bodies {
namespace {

namespace rt = contract::types::runtime;
using contract::wire::Empty;
using kernel::ApiError;
using kernel::ApiResult;
using kernel::ErrorCode;
using kernel::frame::Call;

// Equals 1024 times 1024 and is compared with the size in bytes, not characters; a text of exactly
// this size passes.
constexpr std::size_t kMaxClipboardBytes = 1'048'576;

asio::awaitable<ApiResult<Empty>> copy_as_body(Call<> call, rt::MessageCopyAsInput in) {
  ORVEL_CO_TRY(const store::Db* db, kernel::frame::detail::context_db(call.ctx));
  const std::int64_t message = in.message_id.value();
  auto reading = kernel::frame::read<std::optional<message_copy::CopySource>>(
      *db,
      [message](const store::Connection& conn) { return message_copy::source(conn, message); });
  ORVEL_CO_TRY(auto source, co_await std::move(reading));
  if (!source || !kernel::frame::may_touch(call.caller, kernel::AccountId(source->account))) {
    co_return std::unexpected(ApiError(ErrorCode::kNotFound, "message not found"));
  }
  if (!source->html && !source->text) {
    co_return std::unexpected(ApiError(ErrorCode::kNotFound, "message body not cached"));
  }
  const bool markdown = in.format == rt::CopyFormat::kMarkdown;
  std::vector<message_copy::LinkEntry> links;
  // Only Markdown from HTML needs link targets. Without a raw blob the copy goes on with an empty
  // link list, but a blob that cannot be read fails the whole operation.
  if (markdown && source->html && source->raw_blob) {
    auto raw_reading = raw_bytes(*db, *source->raw_blob);
    ORVEL_CO_TRY(auto raw, co_await std::move(raw_reading));
    using Links = ApiResult<std::vector<message_copy::LinkEntry>>;
    auto finding = kernel::offload(
        file_workers(), [raw = std::move(raw), map = source->links_json.value_or("")]() -> Links {
          try {
            return message_copy::trusted_links(
                message_copy::links_from_raw(
                    std::string_view(reinterpret_cast<const char*>(raw.data()), raw.size())),
                map);
          } catch (const std::exception&) {
            return std::unexpected(ApiError(ErrorCode::kInternal, "link lookup failed"));
          }
        });
    ORVEL_CO_TRY(auto found, co_await std::move(finding));
    links = std::move(found);
  }
  // Conversion runs on a file worker. source and links are moved into the job, so they must not be
  // used after this point.
  auto converting = kernel::offload(
      file_workers(),
      [source = std::move(*source), links = std::move(links), markdown, quoted = in.show_quoted,
       signature = in.show_signature]() -> ApiResult<std::string> {
        try {
          return message_copy::copy_text(source, links, markdown, quoted, signature);
        } catch (const std::exception&) {
          return std::unexpected(ApiError(ErrorCode::kInternal, "copy failed"));
        }
      });
  ORVEL_CO_TRY(auto text, co_await std::move(converting));
  // Both checks come before the shell call, so a blank or oversized result leaves the clipboard as
  // it was.
  if (base::trim_unicode_space(text).empty()) {
    co_return std::unexpected(ApiError(ErrorCode::kNotFound, "nothing to copy"));
  }
  if (text.size() > kMaxClipboardBytes) {
    co_return std::unexpected(ApiError(ErrorCode::kValidationFailed, "text too long to copy"));
  }
  ORVEL_CO_TRY(auto shell, call.ctx.service<kernel::ShellHost>());
  ORVEL_CO_TRY_VOID(shell->copy_text(text));
  co_return Empty{};
}

}  // namespace

void message_copy_as(kernel::Registry& registry, kernel::OpSpec spec) {
  kernel::frame::add(registry, std::move(spec), &copy_as_body);
}

}  // namespace orvel::runtime::ops::bodies
