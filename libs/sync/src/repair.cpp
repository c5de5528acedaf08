// The one-time repairs of stored messages and the runner they share: each page is one
// write of its own, so the writer is never held for a whole pass, and the marker is set
// only by the page that reaches the end.
#include "orvel/sync/repair.h"
#include "orvel/store/meta.h"

#include <functional>
#include <string>
#include <utility>

#include "ingest/headers.h"
#include "orvel/base/expected.h"
#include "orvel/base/log.h"
#include "orvel/base/utf8.h"
#include "orvel/extract/quote.h"
#include "orvel/extract/quote_text.h"
#include "orvel/extract/stem.h"
#include "orvel/html/text.h"
#include "orvel/kernel/provider_text.h"
#include "orvel/store/db.h"
#include "orvel/store/write_tx.h"
#include "orvel/sync/body_processor.h"
#include "orvel/sync/ingest.h"
#include "orvel/sync/sql_store.h"
#include "orvel/sync/sql_tx.h"
#include "sql/sql_common.h"
#include "sql/store_inner.h"

namespace orvel::sync {

namespace {

// What one page hands to the loop: where the next page starts, whether the pass is over, and how
// many messages were changed rather than merely looked at.
struct PageOutcome {
  std::int64_t last_id = 0;
  bool done = false;
  std::uint64_t changed = 0;
};

// A pass's query must take the last id seen as ?1 and the page size as ?2, and select the id
// first, in rising order. The remaining columns are read as optional text.
Result<std::vector<RepairCandidate>> read_page(const store::Connection& conn,
                                               const RepairPass& pass, std::int64_t after) {
  ORVEL_TRY(auto st, prepare(conn, pass.page_query));
  ORVEL_TRY_VOID(bind_all(st, after, kRepairPage));
  std::vector<RepairCandidate> page;
  while (true) {
    ORVEL_TRY(bool row, step(st));
    if (!row) break;
    RepairCandidate candidate;
    candidate.id = st.column_int64(0);
    // Starts at 1 because column 0 is the id, so the query's second column is columns[0] in the
    // candidate.
    for (int c = 1; c < st.column_count(); ++c) candidate.columns.push_back(opt_text(st, c));
    page.push_back(std::move(candidate));
  }
  return page;
}

Result<PageOutcome> run_page(store::WriteTx& wtx, const RepairPass& pass, std::int64_t after) {
  // The starting value describes a pass with nothing left to do, which is what an already marked
  // pass returns.
  PageOutcome out{after, true, 0};
  ORVEL_TRY_MAP(bool marked, store::meta::has(wtx.conn(), pass.meta_key), sql_error);
  if (marked) return out;
  ORVEL_TRY(auto page, read_page(wtx.conn(), pass, after));
  SqlTx tx = SqlTx::writer(wtx);
  for (const auto& candidate : page) {
    ORVEL_TRY(bool changed, pass.repair(tx, candidate));
    if (changed) ++out.changed;
    // Moves on for unchanged messages too; otherwise a page without changes would be read again
    // forever.
    out.last_id = candidate.id;
  }
  // Only a page that is not full proves the end. When the last rows fill a page exactly, one more
  // page is read, comes back empty and sets the marker.
  out.done = static_cast<std::int64_t>(page.size()) < kRepairPage;
  if (out.done) {
    ORVEL_TRY_VOID_MAP(store::meta::mark(wtx.conn(), pass.meta_key), sql_error);
  }
  return out;
}

}  // namespace

// After a failure the marker is unset and a new run begins again at id 0, so a pass must cope with
// messages it has already repaired.
Result<std::uint64_t> SqlStore::repair(const RepairPass& pass) {
  // Starting a write from the writer's own thread would be a nested write, so it is refused before
  // anything is read.
  if (store::db::on_writer_thread()) return std::unexpected(SyncError::store(kReentrantWrite));
  std::uint64_t total = 0;
  std::int64_t after = 0;
  while (true) {
    // The write callback can only return a StoreError, so the real SyncError is carried out
    // through this variable.
    std::optional<SyncError> failure;
    PageOutcome page;
    auto done =
        inner_->db.write([&](store::WriteTx& wtx) -> std::expected<void, store::StoreError> {
          auto r = run_page(wtx, pass, after);
          if (!r) {
            failure = std::move(r.error());
            return std::unexpected(store::StoreError::invalid("repair page failed"));
          }
          page = *r;
          return {};
        });
    // Has to come before the check of done, or the caller would get the general page error in
    // place of the actual cause.
    if (failure) return std::unexpected(*failure);
    if (!done) return std::unexpected(SyncError::from(done.error()));
    total += page.changed;
    if (page.done) return total;
    after = page.last_id;
  }
}

// ---- the passes ---------------------------------------------------------------------------

namespace repair {
namespace {

constexpr std::string_view kRepairTarget = "orvel_sync::repair";
constexpr std::size_t kPreviewChars = 200;

extract::SplitContext split_context_of(const pipeline::QuoteContext& ctx) {
  extract::SplitContext out;
  if (ctx.sender_name) out.sender_name = *ctx.sender_name;
  if (ctx.sender_address) out.sender_address = *ctx.sender_address;
  out.is_forward = ctx.forward_subject;
  return out;
}

std::optional<std::string_view> view_of(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return std::string_view(*text);
}

// The context of the quote and preview rules, from what the row keeps of its sender.
Result<pipeline::QuoteContext> context_of(SyncTx& tx, const MessageRow& row) {
  pipeline::QuoteContext ctx;
  ctx.sender_name = row.from_name;
  // Without a stored participant the address stays empty, and the quote rules work with the name
  // alone.
  if (row.from_participant) {
    ORVEL_TRY(ctx.sender_address, tx.participant_value(*row.from_participant));
  }
  ctx.forward_subject = extract::quote::is_forward_subject(row.subject.value_or(""));
  return ctx;
}

// Decodes encoded words in place; whether the text changed.
bool decode_in_place(std::string& text) {
  // An encoded word begins with these two characters, so most text is settled without decoding.
  if (text.find("=?") == std::string::npos) return false;
  std::string decoded = headers::decode_words(text);
  if (decoded == text) return false;
  text = std::move(decoded);
  return true;
}

bool decode_in_place(std::optional<std::string>& text) { return text && decode_in_place(*text); }

Result<bool> decode_recipients(SyncTx& tx, MessageId id) {
  ORVEL_TRY(auto recipients, tx.recipients(id));
  bool changed = false;
  // The |= operator does not short-circuit, so the names after the first changed one are decoded
  // as well.
  for (RecipientRow& recipient : recipients) changed |= decode_in_place(recipient.name);
  // Hands back the full list, with unchanged recipients included, not just the decoded ones.
  if (changed) ORVEL_TRY_VOID(tx.set_recipients(id, recipients));
  return changed;
}

// The full-text row again: from the body text when there is one, else from the snippet.
Result<void> reindex(SyncTx& tx, const MessageRow& row, const std::optional<BodyRow>& body) {
  std::string text;
  std::string stems;
  if (body && body->text_plain) {
    const std::string_view analysis = pipeline::clip_for_analysis(*body->text_plain);
    // Stems depend on the row's language, so a caller that changes the language must set it on the
    // row first. Without a language, or without body text, the stems stay empty.
    if (row.lang) stems = extract::stem::stems_column(analysis, *row.lang);
    text = body::normalise_text(analysis);
  } else {
    text = body::normalise_text(row.snippet.value_or(""));
  }
  ORVEL_TRY(const auto attachments, tx.attachments(row.id));
  return ingest::text_index(tx, row, text, stems, attachments);
}

void announce(SyncTx& tx, const MessageRow& row) {
  tx.touch_conversation(row.conversation_id);
  tx.changed(Topic::kMessage, row.account_id);
}

// The snippet passed through the snippet rule once more.
Result<bool> resnippet(SyncTx& tx, MessageId id) {
  ORVEL_TRY(auto row, tx.message(id));
  if (!row || !row->snippet) return false;
  // The stored snippet was already cut to length, so it is cleaned here without a limit.
  std::string cleaned = html::text::snippet(*row->snippet, html::text::kNoLimit);
  if (cleaned == *row->snippet) return false;
  // A snippet with nothing left after cleaning is stored as null, not as an empty string.
  row->snippet = cleaned.empty() ? std::nullopt : std::optional<std::string>(std::move(cleaned));
  ORVEL_TRY_VOID(tx.update_message(*row));
  announce(tx, *row);
  return true;
}

// Reads the query's second column, which such a pass selects as '1' or '0'. A null counts as not
// set.
bool flag_set(const RepairCandidate& c) { return !c.columns.empty() && c.columns[0] == "1"; }

Result<std::uint64_t> run_pass(SqlStore& store, std::string_view key, std::string query,
                               std::function<Result<bool>(SyncTx&, const RepairCandidate&)> repair,
                               std::string_view done_message) {
  RepairPass pass{std::string(key), std::move(query), std::move(repair)};
  ORVEL_TRY(const std::uint64_t changed, store.repair(pass));
  if (changed > 0) log::info(kRepairTarget, done_message, {{"messages", changed}});
  return changed;
}

// Expects the message view under the alias m, and uses ?1 for the id that the previous page ended
// on.
constexpr std::string_view kLiveAbove = "m.id > ?1 AND m.deleted_at IS NULL";
// The cast makes SQLite search bytes instead of text, so the NUL is found wherever it stands. For
// a null reply the test is null, neither true nor false.
constexpr std::string_view kNoNul = "instr(CAST(b.reply_text AS BLOB), x'00') = 0";
constexpr std::size_t kShortReplyChars = 2000;

}  // namespace

// No value means the rules found no preview, while an empty string means one was found but nothing
// of it was left. The message repair treats the two differently.
std::optional<std::string> preview_from_text(std::string_view text,
                                             const pipeline::QuoteContext& ctx) {
  auto preview = extract::quote::list_preview(text, split_context_of(ctx));
  if (!preview) return std::nullopt;
  return html::text::snippet(*preview, kPreviewChars);
}

// The sender's own words from the HTML come first, and the plain text is used only when they give
// no preview.
std::optional<std::string> preview_from_body(std::string_view text,
                                             std::optional<std::string_view> html,
                                             const pipeline::QuoteContext& ctx,
                                             std::string_view subject) {
  // The context carries what the rules need of the subject (whether it is a forward).
  (void)subject;
  std::optional<std::string> own_words;
  if (html) own_words = html::text::own_words_text(*html);
  if (auto own = pipeline::preview_snippet(own_words, ctx)) return own;
  return preview_from_text(text, ctx);
}

// The decision gets both the sender's own part and the full text. The own part is worked out from
// the HTML words, when there is HTML, and from the text with its quotes split off.
std::optional<std::string> lang_from_body(std::string_view text,
                                          std::optional<std::string_view> html,
                                          const pipeline::QuoteContext& ctx) {
  const auto split = extract::quote::text::split_text(text, split_context_of(ctx));
  std::optional<std::string> own_words;
  if (html) own_words = html::text::own_words_text(*html);
  const std::string own =
      pipeline::own_text(text, own_words, extract::quote::body_text(split, text));
  return pipeline::body_language(own, text);
}

// Repairs headers first, then the snippet, and writes once at the end if something changed. The
// order counts, because the preview rules use the decoded subject and sender name. A missing or
// deleted message is reported as unchanged.
Result<bool> repair_message(SyncTx& tx, MessageId id) {
  ORVEL_TRY(auto found, tx.message(id));
  if (!found || found->deleted_at) return false;
  MessageRow row = std::move(*found);

  bool indexed_text_changed = false;
  // The conversation keeps its own normalised subject, so it has to be rewritten along with the
  // message's.
  if (row.subject && decode_in_place(*row.subject)) {
    ORVEL_TRY_VOID(
        tx.set_conversation_subject(row.conversation_id, headers::norm_subject(*row.subject)));
    indexed_text_changed = true;
  }
  indexed_text_changed |= decode_in_place(row.from_name);
  ORVEL_TRY(const bool names, decode_recipients(tx, id));
  indexed_text_changed |= names;

  std::optional<BodyRow> body;
  std::optional<std::string> preview;
  if (row.body_state == BodyState::kRaw) {
    ORVEL_TRY(body, tx.body(id));
    if (body && body->text_plain) {
      ORVEL_TRY(const auto ctx, context_of(tx, row));
      preview = preview_from_body(*body->text_plain, view_of(body->html_sanitized), ctx,
                                  row.subject.value_or(""));
    }
  }
  bool snippet_changed = false;
  if (preview) {
    // An empty preview clears the snippet, and that is a change only if there was one.
    if (preview->empty()) {
      snippet_changed = row.snippet.has_value();
      row.snippet.reset();
    } else if (preview != row.snippet) {
      row.snippet = std::move(preview);
      snippet_changed = true;
    }
  } else if (row.snippet) {
    // Reached when no preview could be derived, for instance for a message whose body is not raw.
    // The old snippet is kept, with its HTML entities decoded.
    std::string decoded = kernel::provider::decode_html_entities(*row.snippet);
    if (decoded != *row.snippet) {
      row.snippet = std::move(decoded);
      snippet_changed = true;
    }
  }
  if (!indexed_text_changed && !snippet_changed) return false;

  ORVEL_TRY_VOID(tx.update_message(row));
  // A message read without its body (not raw) is indexed again on a new snippet. Should it
  // hold body text after all, the index is built from that text, which is what it holds for
  // such a message, so the extra write changes nothing a search finds.
  const bool has_text = body && body->text_plain;
  // New header text means a new index row in any case. A new snippet matters only without body
  // text, since the index is otherwise built from the body and does not hold the snippet.
  if (indexed_text_changed || (snippet_changed && !has_text)) {
    // The body was loaded above only for raw messages, and the index must use body text if there
    // is some.
    if (!body) {
      ORVEL_TRY(body, tx.body(id));
    }
    ORVEL_TRY_VOID(reindex(tx, row, body));
  }
  announce(tx, row);
  return true;
}

// Works only on a raw message with plain text, since the language is decided from that text. Other
// messages are left as they are.
Result<bool> repair_lang(SyncTx& tx, MessageId id) {
  ORVEL_TRY(auto found, tx.message(id));
  if (!found || found->deleted_at || found->body_state != BodyState::kRaw) return false;
  MessageRow row = std::move(*found);
  ORVEL_TRY(const auto body, tx.body(id));
  if (!body || !body->text_plain) return false;
  ORVEL_TRY(const auto ctx, context_of(tx, row));
  std::optional<std::string> lang =
      lang_from_body(*body->text_plain, view_of(body->html_sanitized), ctx);
  if (lang == row.lang) return false;
  // Must be set before the index is rebuilt, because the stems are made for the language on the
  // row.
  row.lang = std::move(lang);
  ORVEL_TRY_VOID(tx.update_message(row));
  ORVEL_TRY_VOID(reindex(tx, row, body));
  announce(tx, row);
  return true;
}

Result<std::uint64_t> repair_previews(SqlStore& store) {
  return run_pass(
      store, kPreviewsKey,
      "SELECT m.id FROM v_message m WHERE " + std::string(kLiveAbove) + " ORDER BY m.id LIMIT ?2",
      [](SyncTx& tx, const RepairCandidate& c) { return repair_message(tx, MessageId(c.id)); },
      "stored previews and headers repaired");
}

// The query returns a flag and, only for a reply holding a NUL, the reply itself. A reply of 1999
// characters without a NUL gives '1' and no text; one of 2000 gives '0' and is skipped. A null
// reply gives '0' and no text, so it is skipped too.
Result<std::uint64_t> repair_short_langs(SqlStore& store) {
  return run_pass(
      store, kShortLangsKey,
      // SQLite's length() stops counting at a NUL, so a reply holding one comes back whole
      // and is counted here instead.
      "SELECT m.id, CASE WHEN b.reply_text IS NOT NULL AND " + std::string(kNoNul) +
          " AND length(b.reply_text) < " + std::to_string(kShortReplyChars) +
          " THEN '1' ELSE '0' END, CASE WHEN NOT " + std::string(kNoNul) +
          " THEN b.reply_text END FROM v_message m LEFT JOIN message_body b ON b.message_id = "
          "m.id WHERE " +
          std::string(kLiveAbove) +
          " AND m.body_state = 'raw' AND m.lang IS NOT NULL ORDER BY m.id LIMIT ?2",
      [](SyncTx& tx, const RepairCandidate& c) -> Result<bool> {
        // Either SQLite has counted the reply as short, or the reply came back whole and its
        // characters are counted here against the same limit.
        const bool short_reply =
            flag_set(c) || (c.columns.size() > 1 && c.columns[1] &&
                            base::utf8_char_count(*c.columns[1]) < kShortReplyChars);
        if (!short_reply) return false;
        return repair_lang(tx, MessageId(c.id));
      },
      "short message languages re-decided");
}

// The filter is deliberately wide: a snippet that merely mentions #1 is picked as well, and is not
// written if the snippet rule leaves it the same.
Result<std::uint64_t> repair_preview_markup(SqlStore& store) {
  return run_pass(
      store, kPreviewMarkupKey,
      "SELECT m.id FROM v_message m WHERE " + std::string(kLiveAbove) +
          " AND m.snippet IS NOT NULL AND (instr(m.snippet, '[image:') > 0 OR "
          "instr(m.snippet, '#') > 0) ORDER BY m.id LIMIT ?2",
      [](SyncTx& tx, const RepairCandidate& c) { return resnippet(tx, MessageId(c.id)); },
      "stored preview markup cleaned");
}

Result<std::uint64_t> repair_forward_previews(SqlStore& store) {
  return run_pass(
      store, kForwardPreviewsKey,
      "SELECT m.id, m.subject FROM v_message m WHERE " + std::string(kLiveAbove) +
          " AND m.body_state = 'raw' ORDER BY m.id LIMIT ?2",
      [](SyncTx& tx, const RepairCandidate& c) -> Result<bool> {
        // A null subject is treated as empty text.
        const std::string subject = c.columns.empty() ? "" : c.columns[0].value_or("");
        // The forward rule is C++ code that SQL cannot apply, so the query returns all live raw
        // messages and the rest are dropped here, uncounted.
        if (!extract::quote::is_forward_subject(subject)) return false;
        return repair_message(tx, MessageId(c.id));
      },
      "forward previews re-derived");
}

// The search for the signature mark runs in SQLite, so the HTML itself is not loaded for the test.
// A message without a body row gives a null search result, hence '0', and is skipped.
Result<std::uint64_t> repair_signature_previews(SqlStore& store) {
  return run_pass(
      store, kSignaturePreviewsKey,
      "SELECT m.id, CASE WHEN instr(b.html_sanitized, 'data-signature') > 0 THEN '1' ELSE '0' "
      "END FROM v_message m LEFT JOIN message_body b ON b.message_id = m.id WHERE " +
          std::string(kLiveAbove) + " AND m.body_state = 'raw' ORDER BY m.id LIMIT ?2",
      [](SyncTx& tx, const RepairCandidate& c) -> Result<bool> {
        if (!flag_set(c)) return false;
        return repair_message(tx, MessageId(c.id));
      },
      "signature previews re-derived");
}

}  // namespace repair

}  // namespace orvel::sync
