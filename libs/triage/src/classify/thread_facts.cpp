/*
 * Works out facts about a message's place in its conversation and whether the owner is named in
 * quoted text, and turns those facts into JSON. The load function reads the message, counts its
 * recipients and queries the earlier messages through one shared SQL condition. It then hands the
 * stored text and quote spans to quoted_authors, which finds attribution and header lines and lets
 * judge decide each one. A failed query ends load with its error, while an unknown message or
 * unreadable spans only leave facts unset.
 */
#include "orvel/triage/thread_facts.h"

#include <algorithm>
#include <limits>

#include <nlohmann/json.hpp>

#include "orvel/base/unicode_case.h"
#include "orvel/base/unicode_space.h"
#include "orvel/base/utf8.h"
#include "orvel/contract/codec.h"
#include "orvel/core/addressing.h"
#include "orvel/store/ai_gate.h"
#include "stmt.h"

namespace orvel::triage {

namespace {

// The cap is for one call of quoted_authors, counted over all spans together, not per span.
constexpr std::size_t kMaxAuthors = 10;

// These are compared with lines already put in lower case, so a new entry must be lower case too,
// colon included.
constexpr std::string_view kAttributionEnds[] = {
    "wrote:",      "schrieb:",     "geschrieben:", "napisao:",    "napisala:",
    "napisao je:", "napisala je:", "пишет:",       "написал:",    "написала:",
    "написал(а):", "написао:",     "написао је:",  "написала је:"};
constexpr std::string_view kHeaderAlways[] = {"от кого:", "šalje:"};
// These count only in a line of at least 7 bytes, so a bare label is not taken for a header:
// "from:" has 5 bytes and "from: a" has 7. Cyrillic letters take two bytes each, so "шаље:" alone
// already has 9.
constexpr std::string_view kHeaderLong[] = {"from:", "von:", "od:", "от:", "пошиљалац:", "шаље:"};

// The condition that selects a message's earlier messages (?1 conversation, ?2 internal_at,
// ?3 message id).
constexpr std::string_view kEarlier =
    "m.conversation_id = ?1 AND m.deleted_at IS NULL\n"
    "                   AND (m.internal_at < ?2 OR (m.internal_at = ?2 AND m.id < ?3))\n"
    "                   AND NOT EXISTS(SELECT 1 FROM v_message_label ml JOIN v_label l ON l.id = "
    "ml.label_id\n"
    "                                   WHERE ml.message_id = m.id AND l.role = 'draft')";

// Negative input becomes 0 and anything above 4294967295 stays at that value, so a count never
// wraps.
std::uint32_t clamp_u32(std::int64_t v) {
  if (v < 0) return 0;
  return static_cast<std::uint32_t>(
      std::min<std::int64_t>(v, std::numeric_limits<std::uint32_t>::max()));
}

// A dot and a colon are missing here on purpose of the callers: they can stand inside a token, so
// address_tokens strips them from its ends instead.
bool is_separator(char32_t c) {
  switch (c) {
    case U'"':
    case U'\'':
    case U'(':
    case U')':
    case U',':
    case U';':
    case U'<':
    case U'>':
    case U'[':
    case U']':
      return true;
    default:
      return base::is_unicode_space(c);
  }
}

std::vector<std::string> address_tokens(std::string_view text) {
  std::vector<std::string> out;
  auto keep = [&](std::string_view piece) {
    std::size_t b = 0;
    std::size_t e = piece.size();
    auto trim = [](char c) { return c == '.' || c == ':' || c == '`'; };
    while (b < e && trim(piece[b])) ++b;
    while (e > b && trim(piece[e - 1])) --e;
    piece = piece.substr(b, e - b);
    if (piece.empty()) return;
    const auto at = piece.find('@');
    if (at == std::string_view::npos || at == 0) return;
    const std::string_view after = piece.substr(at + 1);
    // The part after the "@" needs a dot that is not its first character: "ann@host" and
    // "ann@.com" are both dropped.
    if (after.find('.') == std::string_view::npos || after.starts_with('.')) return;
    out.push_back(base::unicode_lower(piece, base::IllFormedUtf8::kKeep));
  };
  std::size_t start = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    // Decoding whole code points lets white space outside ASCII separate tokens as well; pos must
    // move by the decoded length to stay on character starts.
    const auto ch = base::decode_utf8_lossy(text, pos);
    if (is_separator(ch.cp)) {
      keep(text.substr(start, pos - start));
      start = pos + ch.length;
    }
    pos += ch.length;
  }
  // The last piece has no separator behind it. If the text ended with one, this piece is empty and
  // is dropped.
  keep(text.substr(start));
  return out;
}

// Nested quote marks all go, so "> > Ann wrote: " becomes "Ann wrote:". A ">" at the end stays,
// since it may close an address.
std::string trim_line(std::string_view line) {
  // White space and ">" go from the start, white space from the end.
  std::size_t pos = 0;
  while (pos < line.size()) {
    const auto ch = base::decode_utf8_lossy(line, pos);
    if (ch.cp != U'>' && !base::is_unicode_space(ch.cp)) break;
    pos += ch.length;
  }
  return std::string(base::trim_unicode_space_end(line.substr(pos)));
}

bool is_attribution(std::string_view lower) {
  for (auto end : kAttributionEnds) {
    if (lower.ends_with(end)) return true;
  }
  // Covers the German word order in which the name follows the verb, as in "am montag schrieb
  // ann:", where the line ends with the name and a colon.
  return lower.ends_with(':') && lower.find(" schrieb ") != std::string_view::npos;
}

// 0: no header line; 1: a header line; 2: a header line too short to count.
int header_kind(std::string_view lower) {
  for (auto start : kHeaderAlways) {
    if (lower.starts_with(start)) return 1;
  }
  for (auto start : kHeaderLong) {
    if (lower.starts_with(start)) return lower.size() >= 7 ? 1 : 2;
  }
  return 0;
}

// Addresses outrank names. If the text holds any address, only those are compared with the
// owner's, so a namesake writing from another address is not taken for the owner; the name is
// searched for only when there is no address.
bool judge(std::string_view text, std::span<const std::string> own,
           std::optional<std::string_view> owner_name) {
  const auto tokens = address_tokens(text);
  if (!tokens.empty()) {
    return std::any_of(tokens.begin(), tokens.end(),
                       [&](const std::string& t) { return core::addressing::is_own(t, own); });
  }
  if (!owner_name) return false;
  const std::string_view name = base::trim_unicode_space(*owner_name);
  // A very short name would turn up inside other words, as "Al" does in "Alan wrote:", and a name
  // with "@" is an address rather than a name.
  if (base::utf8_char_count(name) <= 2 || name.find('@') != std::string_view::npos) return false;
  const std::string lower_text = base::unicode_lower(text, base::IllFormedUtf8::kKeep);
  return lower_text.find(base::unicode_lower(name, base::IllFormedUtf8::kKeep)) !=
         std::string::npos;
}

// In UTF-8 a continuation byte has the bits 10xxxxxx, so masking with 0xC0 gives 0x80. "é" is C3
// A9: a cut before C3 is fine, one before A9 is not.
bool char_boundary(std::string_view text, std::size_t pos) {
  return pos == 0 || pos >= text.size() || (static_cast<unsigned char>(text[pos]) & 0xC0) != 0x80;
}

}  // namespace

nlohmann::json ThreadFacts::features(const ThreadFacts& facts, std::uint8_t owner_place) {
  nlohmann::json out = nlohmann::json::object();
  static constexpr const char* kPlaces[] = {"to", "cc", "other"};
  // A place of 0, 1 or 2 gives "to", "cc" or "other"; any higher number gives JSON null.
  out["ownerRole"] = owner_place < 3 ? nlohmann::json(kPlaces[owner_place]) : nlohmann::json();
  out["toCount"] = facts.to_count;
  out["ccCount"] = facts.cc_count;
  out["threadMessages"] = facts.thread_messages;
  out["ownerMessagesInThread"] = facts.owner_messages;
  out["ownerRepliedLast"] = facts.owner_replied_last;
  out["ownerRepliedToSender"] = facts.owner_replied_to_sender;
  nlohmann::json authors = nlohmann::json::array();
  for (const auto& a : facts.quoted_authors) authors.push_back({{"isOwner", a.is_owner}});
  out["quotedAuthors"] = std::move(authors);
  return out;
}

namespace thread_facts {

// Spans are byte offsets into the text. Each attribution or header line adds one entry, also when
// it is not the owner's, and repeated authors are not merged.
std::vector<QuotedAuthor> quoted_authors(std::string_view text,
                                         std::span<const contract::types::body::QuoteSpan> spans,
                                         std::span<const std::string> own,
                                         std::optional<std::string_view> owner_name) {
  std::vector<QuotedAuthor> out;
  for (const auto& span : spans) {
    if (out.size() >= kMaxAuthors) return out;
    // Clamping in 64 bits before narrowing keeps an offset past the end from wrapping; such a span
    // just ends with the text.
    const std::size_t start = std::min<std::uint64_t>(span.span.start, text.size());
    const std::size_t end = std::min<std::uint64_t>(span.span.end, text.size());
    // A reversed span would make the length below wrap around, and a cut inside a character would
    // give broken UTF-8. Such a span is skipped and the next one is tried.
    if (end < start || !char_boundary(text, start) || !char_boundary(text, end)) continue;
    const std::string_view body = text.substr(start, end - start);
    std::vector<std::string> lines;
    std::size_t from = 0;
    for (;;) {
      const auto nl = body.find('\n', from);
      lines.push_back(trim_line(body.substr(from, nl == std::string_view::npos ? nl : nl - from)));
      if (nl == std::string_view::npos) break;
      from = nl + 1;
    }
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (out.size() >= kMaxAuthors) return out;
      const std::string lower = base::unicode_lower(lines[i], base::IllFormedUtf8::kKeep);
      if (lower.empty()) continue;
      std::string judged;
      if (is_attribution(lower)) {
        judged = lines[i];
        if (i > 0 && (address_tokens(lines[i]).empty() || lines[i - 1].ends_with('<'))) {
          judged = lines[i - 1] + " " + lines[i];
        }
      } else if (header_kind(lower) == 1) {
        judged = lines[i];
      } else {
        continue;
      }
      out.push_back({judge(judged, own, owner_name)});
    }
  }
  return out;
}

Result<ThreadFacts> load(const store::Connection& conn, std::int64_t message,
                         std::span<const std::string> own,
                         std::optional<std::string_view> owner_name) {
  ThreadFacts facts;
  // The LEFT JOIN keeps a message without a body: its text comes back null and only the quoted
  // authors are left out.
  auto st =
      sqlx::query(conn,
                  "SELECT m.conversation_id, m.from_participant, m.internal_at, "
                  "b.text_plain, b.quote_spans_json\n"
                  "               FROM v_message m LEFT JOIN v_message_body b ON b.message_id = "
                  "m.id WHERE m.id = ?1",
                  message);
  if (!st) return std::unexpected(st.error());
  auto row = sqlx::step(*st);
  if (!row) return std::unexpected(row.error());
  if (!*row) return facts;
  const std::int64_t conversation = st->column_int64(0);
  const auto sender = sqlx::opt_int(*st, 1);
  const std::int64_t internal_at = st->column_int64(2);
  const auto text = sqlx::opt_text(*st, 3);
  const auto spans_json = sqlx::opt_text(*st, 4);

  auto recipients = store::ai_gate::recipients(conn, message);
  if (!recipients) return std::unexpected(db::sql(recipients.error()));
  facts.to_count = clamp_u32(static_cast<std::int64_t>(recipients->first.size()));
  facts.cc_count = clamp_u32(static_cast<std::int64_t>(recipients->second.size()));

  // The same condition goes into the three queries below, so they agree on what is earlier. Equal
  // times are ordered by id: of messages 7 and 9 with the same time, 7 is earlier than 9 and not
  // the reverse. Its parameters take ?1 to ?3, so extra ones start at ?4.
  const std::string earlier(kEarlier);
  {
    // SUM over no rows is NULL, hence the COALESCE. The message itself is not among the earlier
    // ones and is added: three earlier messages give a thread of 4.
    auto counts = sqlx::query(
        conn, "SELECT COUNT(*), COALESCE(SUM(m.is_outgoing), 0) FROM v_message m WHERE " + earlier,
        conversation, internal_at, message);
    if (!counts) return std::unexpected(counts.error());
    auto got = sqlx::step(*counts);
    if (!got) return std::unexpected(got.error());
    if (*got) {
      facts.thread_messages = clamp_u32(counts->column_int64(0) + 1);
      facts.owner_messages = clamp_u32(counts->column_int64(1));
    }
  }
  {
    // The sort order must follow the time and id order of the condition, or another message would
    // pass for the last one. With no earlier message the answer is false.
    auto latest = sqlx::one_int(conn,
                                "SELECT m.is_outgoing FROM v_message m WHERE " + earlier +
                                    " ORDER BY m.internal_at DESC, m.id DESC LIMIT 1",
                                conversation, internal_at, message);
    if (!latest) return std::unexpected(latest.error());
    facts.owner_replied_last = latest->value_or(0) != 0;
  }
  // Without a known sender there is nobody to have replied to. Otherwise an earlier outgoing
  // message counts if it had the sender in To or Cc.
  if (sender) {
    auto replied = sqlx::one_int(
        conn,
        "SELECT EXISTS(SELECT 1 FROM v_message m JOIN v_message_recipient r ON r.message_id = "
        "m.id\n"
        "                      WHERE " +
            earlier + " AND m.is_outgoing = 1 AND r.participant_id = ?4 AND r.role IN ('to','cc'))",
        conversation, internal_at, message, *sender);
    if (!replied) return std::unexpected(replied.error());
    facts.owner_replied_to_sender = replied->value_or(0) != 0;
  }
  if (text && spans_json) {
    // The shared reader allows JSON's own white space around the list and nothing else.
    auto spans = contract::from_text<std::vector<contract::types::body::QuoteSpan>>(*spans_json);
    // Spans that do not parse are no error: the list stays empty and the other facts are still
    // returned.
    if (spans) facts.quoted_authors = quoted_authors(*text, *spans, own, owner_name);
  }
  return facts;
}

}  // namespace thread_facts

}  // namespace orvel::triage
