// Outgoing MIME of a draft: quotes resolved from stored bodies, threading headers, the two
// bodies, the attachments' bytes and the checks of the mail builder.
#include "orvel/compose/mime.h"

#include <algorithm>
#include <map>

#include <nlohmann/json.hpp>

#include "orvel/base/expected.h"
#include "orvel/base/html_escape.h"
#include "orvel/base/unicode_space.h"
#include "orvel/compose/drafts.h"
#include "orvel/compose/prefill.h"
#include "orvel/html/doc_text.h"
#include "orvel/html/docv1.h"
#include "orvel/html/dom.h"
#include "orvel/html/outgoing.h"
#include "orvel/html/render.h"
#include "orvel/mail/build.h"
#include "orvel/store/blob.h"
#include "orvel/store/connection.h"
#include "sqlx.h"

namespace orvel::compose::mime {

namespace node = contract::docv1::node;
using contract::docv1::DocContent;

namespace {

constexpr std::string_view kImagePrefix = "orvel-img://localhost/";

template <class T>
ApiResult<T> mapped(std::expected<T, store::StoreError> value) {
  if (!value) return std::unexpected(db::sql(value.error()));
  return std::move(*value);
}

bool blank(const std::optional<std::string>& text) {
  return !text || base::trim_unicode_space(*text).empty();
}

// The link list of a stored body, read whole as its record; a list that does not read
// restores no link rather than the parts of entries it happens to have.
std::vector<html::links::LinkEntry> links_of(const std::optional<std::string>& text) {
  if (!text) return {};
  auto links = contract::from_text<std::vector<html::links::LinkEntry>>(*text);
  return links ? std::move(*links) : std::vector<html::links::LinkEntry>{};
}

// The stored image tokens, whole: one token that does not read leaves the quote with no
// image rather than with some of them.
std::vector<html::ImageToken> images_of(const std::optional<std::string>& text) {
  if (!text) return {};
  return html::image_tokens_from_text(*text).value_or(std::vector<html::ImageToken>{});
}

// Plain text as one div, lines joined by <br>.
std::string text_as_html(std::string_view text) {
  std::string out = "<div>";
  std::size_t start = 0;
  bool first = true;
  while (start < text.size()) {
    auto end = text.find('\n', start);
    std::string_view line = text.substr(start, end == std::string_view::npos ? end : end - start);
    // Only a carriage return right before a line feed is part of the break.
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    if (!first) out += "<br>";
    first = false;
    base::append_html_escaped(out, line, base::HtmlEscape::kAnywhere);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return out + "</div>";
}

void collect_quotes(const DocContent& nodes, std::vector<std::int64_t>& out) {
  for (const auto& n : nodes) {
    std::visit(
        [&](const auto& value) {
          using T = std::decay_t<decltype(value)>;
          if constexpr (std::is_same_v<T, node::Quote>) {
            out.push_back(value.attrs.message_id.value());
          } else if constexpr (requires { value.content; }) {
            collect_quotes(value.content, out);
          }
        },
        static_cast<const contract::docv1::DocNodeVariant&>(n));
  }
}

ApiResult<bool> live_message(const store::Connection& conn, std::int64_t id, std::int64_t account) {
  return sqlx::exists(
      conn, "SELECT 1 FROM v_message WHERE id=?1 AND account_id=?2 AND deleted_at IS NULL", id,
      account);
}

ApiError mail_refusal(mail::MailError error) {
  using mail::MailError;
  switch (error) {
    case MailError::kTooLarge:
      return drafts::invalid("input exceeds size limit", "body", "too_large");
    case MailError::kUnparseable:
      return ApiError(ErrorCode::kValidationFailed, "not a parseable message");
    case MailError::kHeaderInjection:
      return drafts::invalid("header injection refused", "headers", "invalid");
    case MailError::kInvalidHeaderName:
      return drafts::invalid("invalid header name", "headers", "invalid");
    case MailError::kInvalidAddress:
      return drafts::invalid("invalid address", "addresses", "invalid_address");
    case MailError::kInvalidMessageId:
      return drafts::invalid("invalid message id", "inReplyTo", "invalid");
    default:
      return drafts::invalid("no recipients", "to", "required");
  }
}

ApiError build_failure(mail::MailError error) {
  auto code = ErrorCode::kValidationFailed;
  if (error == mail::MailError::kSerialisation) code = ErrorCode::kInternal;
  if (error == mail::MailError::kUnsupportedPackage) code = ErrorCode::kUnsupported;
  return ApiError(code, std::string(mail::message(error)));
}

std::vector<mail::Mailbox> mailboxes(const std::vector<AddressInput>& list) {
  std::vector<mail::Mailbox> out;
  out.reserve(list.size());
  for (const auto& a : list) out.push_back({a.address, a.name});
  return out;
}

}  // namespace

std::vector<std::int64_t> quote_ids(const DocV1& doc) {
  std::vector<std::int64_t> out;
  collect_quotes(doc.content, out);
  return out;
}

ApiResult<std::optional<std::string>> quote_html(const store::Connection& conn,
                                                 std::int64_t account, std::int64_t message) {
  struct Stored {
    std::optional<std::string> html, links, images, text;
    std::uint32_t version = 0;
  };
  ORVEL_TRY(auto stored, mapped([&]() -> std::expected<std::optional<Stored>, store::StoreError> {
              ORVEL_TRY(auto st, conn.prepare_cached(
                                     "SELECT b.html_sanitized, b.links_json, b.image_tokens_json, "
                                     "b.text_plain, b.sanitizer_version FROM v_message_body b JOIN "
                                     "v_message m ON m.id = b.message_id WHERE m.id=?1 AND "
                                     "m.account_id=?2"));
              ORVEL_TRY_VOID(st.bind(1, message));
              ORVEL_TRY_VOID(st.bind(2, account));
              ORVEL_TRY(bool found, st.step());
              if (!found) return std::nullopt;
              auto opt = [&](int c) -> std::optional<std::string> {
                if (st.is_null(c)) return std::nullopt;
                return st.column_text(c);
              };
              Stored s{opt(0), opt(1), opt(2), opt(3), 0};
              if (!st.is_null(4)) {
                const auto v = st.column_int64(4);
                if (v >= 0 && v <= 0xFFFF'FFFFLL) s.version = static_cast<std::uint32_t>(v);
              }
              return s;
            }()));
  if (!stored) return std::nullopt;
  if (!blank(stored->html)) {
    const auto doc = html::dom::Document::parse_fragment(*stored->html);
    // A stored display the parser cannot read again is quoted as the text the person saw.
    if (!doc.parse_failed()) {
      const auto links = links_of(stored->links);
      const auto images = images_of(stored->images);
      html::outgoing::Restore restore(links, images, kImagePrefix);
      return html::dom::rewrite_doc(doc, restore);
    }
  }
  if (!blank(stored->text)) return text_as_html(*stored->text);
  return std::nullopt;
}

ApiResult<std::int64_t> source_account(const store::Connection& conn, const DraftRow& row,
                                       std::int64_t message, bool live_only) {
  if (message != row.reply_to_message_id && message != row.quote_ref_message_id) {
    return row.account_id;
  }
  ORVEL_TRY(
      auto found,
      sqlx::one_int(conn,
                    live_only ? "SELECT m.account_id FROM v_message m JOIN v_account a ON a.id = "
                                "m.account_id WHERE m.id=?1 AND m.deleted_at IS NULL AND "
                                "a.status<>'removing'"
                              : "SELECT m.account_id FROM v_message m JOIN v_account a ON a.id = "
                                "m.account_id WHERE m.id=?1 AND a.status<>'removing'",
                    message));
  return found.value_or(row.account_id);
}

ApiResult<std::int64_t> quote_source(const store::Connection& conn, const DraftRow& row,
                                     std::int64_t quoted) {
  ORVEL_TRY(bool here, live_message(conn, quoted, row.account_id));
  if (here) return quoted;
  if (row.quote_ref_message_id && *row.quote_ref_message_id != quoted) {
    std::vector<std::int64_t> quotes;
    collect_quotes(row.doc.content, quotes);
    if (quotes.size() == 1) {
      const auto ref = *row.quote_ref_message_id;
      ORVEL_TRY(auto account, source_account(conn, row, ref, true));
      ORVEL_TRY(bool live, live_message(conn, ref, account));
      if (live) return ref;
    }
  }
  return quoted;
}

namespace {

// The body, or a quote in it, is HTML the parser stops on: sent as its bare words it would not
// be what the person wrote, so it is not sent.
std::unexpected<ApiError> unreadable() {
  return std::unexpected(drafts::invalid(
      "the message body cannot be read as HTML: remove the quote or paste the text again", "body",
      "body_unreadable"));
}

}  // namespace

ApiResult<MimeBody> body(const store::Connection& conn, const DraftRow& row, bool strict) {
  std::vector<std::int64_t> quotes;
  collect_quotes(row.doc.content, quotes);
  std::map<std::int64_t, std::string> found;
  for (auto quoted : quotes) {
    ORVEL_TRY(auto source, quote_source(conn, row, quoted));
    ORVEL_TRY(auto account, source_account(conn, row, source, true));
    ORVEL_TRY(auto html, quote_html(conn, account, source));
    if (html) found[quoted] = std::move(*html);
  }
  const html::docv1::QuoteLookup lookup =
      [&](contract::ids::MessageId id) -> std::optional<std::string> {
    auto hit = found.find(id.value());
    if (hit == found.end()) return std::nullopt;
    return hit->second;
  };
  const DocV1 doc = row.doc;
  MimeBody out;
  if (strict) {
    auto html = html::docv1::to_outgoing_html_checked(doc, lookup);
    if (!html && std::holds_alternative<html::outgoing::Unreadable>(html.error()))
      return unreadable();
    if (!html) {
      for (auto quoted : quotes) {
        if (found.contains(quoted)) continue;
        ORVEL_TRY(auto source, quote_source(conn, row, quoted));
        ORVEL_TRY(auto account, source_account(conn, row, source, false));
        ORVEL_TRY(bool deleted,
                  sqlx::exists(conn,
                               "SELECT 1 FROM v_message WHERE id=?1 AND account_id=?2 "
                               "AND deleted_at IS NOT NULL",
                               source, account));
        if (deleted) {
          return std::unexpected(
              drafts::invalid("the quoted message was deleted in Gmail: send without the quote",
                              "body.quote", "quote_deleted"));
        }
      }
      return std::unexpected(drafts::invalid(
          "quoted message is not available offline: remove the quote or retry online", "body.quote",
          "quote_unavailable"));
    }
    out.html = std::move(*html);
  } else {
    std::string written;
    html::docv1::write_outgoing_blocks(doc.content, lookup, written);
    auto clean = html::outgoing::sanitize(written);
    if (!clean) return unreadable();
    out.html = std::move(*clean);
  }
  out.text = html::doc_text::to_plain_text(doc, lookup);
  return out;
}

ApiResult<ThreadingHeaders> threading(const store::Connection& conn, const DraftRow& row) {
  ThreadingHeaders out;
  if (!row.reply_to_message_id || row.kind == ReplyMode::kForward) return out;
  const auto replied = *row.reply_to_message_id;
  ORVEL_TRY(auto account, source_account(conn, row, replied, true));
  using Ids = std::pair<std::optional<std::string>, std::optional<std::string>>;
  ORVEL_TRY(auto ids, mapped([&]() -> std::expected<std::optional<Ids>, store::StoreError> {
              ORVEL_TRY(auto st, conn.prepare_cached("SELECT rfc_message_id, refs_json FROM "
                                                     "v_message WHERE id=?1 AND account_id=?2"));
              ORVEL_TRY_VOID(st.bind(1, replied));
              ORVEL_TRY_VOID(st.bind(2, account));
              ORVEL_TRY(bool found, st.step());
              if (!found) return std::nullopt;
              Ids value;
              if (!st.is_null(0)) value.first = st.column_text(0);
              if (!st.is_null(1)) value.second = st.column_text(1);
              return value;
            }()));
  if (!ids) return out;
  auto valid = [](const std::string& id) {
    return mail::build::validate_message_id(id).has_value();
  };
  if (ids->first) {
    auto id = db::strip_brackets(*ids->first);
    if (valid(id)) out.in_reply_to = std::move(id);
  }
  if (ids->second) {
    if (auto refs = contract::from_text<std::vector<std::string>>(*ids->second)) {
      for (const auto& ref : *refs) {
        auto id = db::strip_brackets(ref);
        if (valid(id)) out.references.push_back(std::move(id));
      }
    }
  }
  if (out.in_reply_to && std::find(out.references.begin(), out.references.end(),
                                   *out.in_reply_to) == out.references.end()) {
    out.references.push_back(*out.in_reply_to);
  }
  if (out.references.size() > kMaxReferences) {
    std::vector<std::string> cut{out.references.front()};
    cut.insert(cut.end(), out.references.end() - (kMaxReferences - 1), out.references.end());
    out.references = std::move(cut);
  }
  return out;
}

ApiResult<RenderedMime> render_in(const store::Connection& conn, const DraftRow& row,
                                  std::string_view unique,
                                  const std::optional<std::string>& send_id, std::int64_t date_ms,
                                  std::int32_t utc_offset_secs) {
  const bool send_mode = send_id.has_value();
  auto from = prefill::from_mailbox(conn, row.account_id, row.identity_id);
  if (!from) {
    if (from.error().code == ErrorCode::kNotFound) {
      return std::unexpected(drafts::invalid("draft has no From", "identityId", "required"));
    }
    return std::unexpected(std::move(from.error()));
  }
  mail::build::OutgoingMessage out;
  out.from = std::move(*from);
  if (row.identity_id) {
    ORVEL_TRY(auto reply_to,
              mapped([&]() -> std::expected<std::optional<std::string>, store::StoreError> {
                ORVEL_TRY(auto st,
                          conn.prepare_cached("SELECT reply_to FROM v_identity WHERE id=?1"));
                ORVEL_TRY_VOID(st.bind(1, *row.identity_id));
                ORVEL_TRY(bool found, st.step());
                if (!found || st.is_null(0)) return std::nullopt;
                return st.column_text(0);
              }()));
    if (reply_to && mail::build::validate_address(*reply_to)) {
      out.reply_to.push_back({*reply_to, std::nullopt});
    }
  }
  ORVEL_TRY(auto bodies, body(conn, row, send_mode));
  const std::string html = "<div dir=\"ltr\">" + bodies.html + "</div>";
  ORVEL_TRY(auto thread, threading(conn, row));
  std::uint64_t attached = 0;
  for (const auto& attachment : row.attachments) {
    if (attachment.pending()) {
      if (!send_mode) continue;
      return std::unexpected(drafts::invalid(
          "a forwarded attachment is not downloaded yet: retry, or remove it to send without it",
          "attachments", "pending"));
    }
    auto bytes = store::blob::read(conn, attachment.blob_id);
    if (!bytes) {
      return std::unexpected(
          drafts::invalid("attachment bytes are missing", "attachments", "missing"));
    }
    attached += bytes->size();
    if (attached > kMaxAttachmentBytes) {
      return std::unexpected(
          drafts::invalid("attachments exceed 25 MB", "attachments", "too_large"));
    }
    out.attachments.push_back(
        {attachment.filename, attachment.mime, std::string(bytes->begin(), bytes->end())});
  }
  out.message_id = mail::build::message_id(unique, out.from.address);
  if (send_mode) {
    out.headers.emplace_back("X-Orvel-Send-Id", *send_id);
  } else {
    out.headers.emplace_back("X-Orvel-Draft-Id", row.id.to_string());
  }
  out.to = mailboxes(row.to);
  out.cc = mailboxes(row.cc);
  out.bcc = mailboxes(row.bcc);
  out.subject = row.subject;
  out.in_reply_to = thread.in_reply_to;
  out.references = thread.references;
  out.date_ms = date_ms;
  out.utc_offset_secs = utc_offset_secs;
  out.text = bodies.text + "\n";
  out.html = html + "\n";
  auto checked = send_mode ? mail::build::validate_for_send(out) : mail::build::validate(out);
  if (!checked) return std::unexpected(mail_refusal(checked.error()));
  auto built = mail::build::build(out);
  if (!built) return std::unexpected(build_failure(built.error()));
  if (built->size() > kMaxMessageBytes) {
    return std::unexpected(drafts::invalid("message exceeds 25 MB", "body", "too_large"));
  }
  return RenderedMime{std::move(*built), std::move(out.message_id), html, std::move(bodies.text)};
}

}  // namespace orvel::compose::mime
