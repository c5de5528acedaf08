// The signature a new draft starts with, and whether a body already shows one.
#include <algorithm>
#include <array>

#include "orvel/base/expected.h"
#include "orvel/base/unicode_case.h"
#include "orvel/base/unicode_space.h"
#include "orvel/base/utf8.h"
#include "orvel/compose/drafts.h"
#include "orvel/compose/signatures.h"
#include "sqlx.h"

namespace orvel::compose::signatures {

namespace node = contract::docv1::node;

namespace {

// The row, when it exists and may be used from the account.
ApiResult<std::optional<Chosen>> usable(const store::Connection& conn, std::int64_t id,
                                        std::int64_t account) {
  ORVEL_TRY(auto row, get(conn, id));
  // A row without an account_id serves every account. A deleted row, or one bound to another
  // account, gives none instead of an error, so choose can go on to its next source.
  if (!row || (row->account_id && *row->account_id != account)) return std::nullopt;
  return Chosen{row->id, std::move(row->doc)};
}

// A value from last_sent has signature_id set, cleared set, or both, since the query skips drafts
// with neither.
struct Remembered {
  std::optional<std::int64_t> signature_id;
  bool cleared = false;
};

// The newest sent draft of that From that had a signature or had it removed.
ApiResult<std::optional<Remembered>> last_sent(const store::Connection& conn, std::int64_t account,
                                               std::optional<std::int64_t> identity) {
  // The lambda lets the ORVEL_TRY steps leave with a StoreError, which is turned into an API error
  // in one place below.
  auto read = [&]() -> std::expected<std::optional<Remembered>, store::StoreError> {
    // "IS ?2" also matches a NULL identity_id, where "=" would match no row for a draft without an
    // identity. Drafts with the same updated_at are settled by the higher rowid.
    ORVEL_TRY(auto st, conn.prepare_cached(
                           "SELECT signature_id, signature_cleared FROM draft WHERE account_id=?1 "
                           "AND identity_id IS ?2 AND state='sent' AND (signature_id IS NOT NULL "
                           "OR signature_cleared=1) ORDER BY updated_at DESC, rowid DESC LIMIT 1"));
    ORVEL_TRY_VOID(st.bind(1, account));
    ORVEL_TRY_VOID(sqlx::bind_one(st, 2, identity));
    ORVEL_TRY(bool found, st.step());
    if (!found) return std::nullopt;
    Remembered out;
    if (!st.is_null(0)) out.signature_id = st.column_int64(0);
    out.cleared = st.column_int64(1) != 0;
    return out;
  }();
  if (!read) return std::unexpected(db::sql(read.error()));
  return *read;
}

// Lines of a text, normalised, without empty ones.
std::vector<std::string> body_lines(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  // The test is <= so that the text after the last newline is read too, even when it is empty.
  // "Hi\n\nAnn" is read from 0, 3 and 4: the middle line is empty and dropped, start then becomes
  // 8, past the size of 7, and the result is "hi", "ann".
  while (start <= text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    auto line = normalize_line(text.substr(start, end - start));
    if (!line.empty()) out.push_back(std::move(line));
    start = end + 1;
  }
  return out;
}

std::string join(const std::vector<std::string>& lines, std::size_t from = 0) {
  std::string out;
  for (std::size_t i = from; i < lines.size(); ++i) {
    if (!out.empty()) out += ' ';
    out += lines[i];
  }
  return out;
}

// The author's part: top-level nodes up to the quoted history, without block quotes.
DocV1 own_part(const DocV1& body) {
  DocV1 out;
  for (const auto& n : body.content) {
    // A quote ends the author's part, so nothing below it counts, while a block quote is only
    // stepped over and the text after it still counts.
    if (std::holds_alternative<node::Quote>(n) || drafts::is_quote_header(n)) break;
    if (std::holds_alternative<node::Blockquote>(n)) continue;
    out.content.push_back(n);
  }
  return out;
}

// A signature's lines as a body's, without its "--" separator lines.
std::vector<std::string> signature_lines(std::string_view text) {
  auto lines = body_lines(text);
  // The match is on the whole line. A separator written as "-- " is caught as well, because
  // normalize_line has dropped its trailing space.
  std::erase(lines, std::string("--"));
  return lines;
}

bool is_separator(std::string_view line) {
  return line == "--" || line == "\u2014" || line == "\u2013";
}

}  // namespace

// Runs of Unicode space become one space, the ends are trimmed and letters are lowered, so "  Best
// \t Regards " gives "best regards". Body and signature lines both pass through here, which is
// what makes them comparable.
std::string normalize_line(std::string_view line) {
  std::string collapsed;
  std::size_t pos = 0;
  bool space = false;
  while (pos < line.size()) {
    auto ch = base::decode_utf8(line, pos);
    // A byte that does not decode counts as one byte long and is copied as it stands, so pos moves
    // on in each round and the loop ends.
    const std::size_t length = ch ? ch->length : 1;
    if (ch && base::is_unicode_space(ch->cp)) {
      // A space is only noted here and written before the next visible character. That drops
      // leading space, as collapsed is still empty, and trailing space, as no character follows.
      space = !collapsed.empty();
    } else {
      if (space) collapsed += ' ';
      space = false;
      collapsed.append(line.substr(pos, length));
    }
    pos += length;
  }
  return base::unicode_lower(collapsed, base::IllFormedUtf8::kKeep);
}

bool client_footer(std::string_view line) {
  // The prefixes are in lower case, so the line must have been through normalize_line first.
  static constexpr std::array<std::string_view, 16> kPrefixes = {
      "sent from my ",
      "sent from outlook",
      "sent from mail for ",
      "sent from yahoo mail",
      "sent from the all new aol",
      "sent from proton mail",
      "sent with proton mail",
      "get outlook for ",
      "\u043e\u0442\u043f\u0440\u0430\u0432\u043b\u0435\u043d\u043e \u0441 ",
      "\u043e\u0442\u043f\u0440\u0430\u0432\u043b\u0435\u043d\u043e \u0438\u0437 ",
      "\u043f\u043e\u0441\u043b\u0430\u043d\u043e \u0441 ",
      "enviado desde mi ",
      "envoy\u00e9 de mon ",
      "inviato da ",
      "von meinem ",
      "poslato sa "};
  // The limit counts characters, not bytes, so Cyrillic lines get the same room as Latin ones. A
  // longer line that happens to open like a footer is taken as ordinary text.
  if (base::utf8_char_count(line) > 80) return false;
  return std::any_of(kPrefixes.begin(), kPrefixes.end(),
                     [&](std::string_view prefix) { return line.starts_with(prefix); });
}

// The last sent draft decides first: its signature is reused, or none is given if it was removed
// there. When that signature can no longer be used, the defaults below are tried as if nothing
// were remembered.
ApiResult<std::optional<Chosen>> choose(const store::Connection& conn, std::int64_t account,
                                        std::optional<std::int64_t> identity) {
  ORVEL_TRY(auto remembered, last_sent(conn, account, identity));
  if (remembered) {
    if (remembered->signature_id) {
      ORVEL_TRY(auto chosen, usable(conn, *remembered->signature_id, account));
      if (chosen) return chosen;
    } else if (remembered->cleared) {
      return std::nullopt;
    }
  }
  enum class Binds { kIdentity, kAccount, kNothing };
  struct Candidate {
    std::string_view text;
    Binds binds;
  };
  // The order is the rule of precedence, from the identity's own rows to the account's default to
  // the default shared by all accounts. Each text takes at most one parameter, named by binds.
  static constexpr std::array<Candidate, 4> kCandidates = {{
      {"SELECT id FROM signature WHERE identity_id=?1 AND is_default=1 ORDER BY id LIMIT 1",
       Binds::kIdentity},
      {"SELECT id FROM signature WHERE identity_id=?1 AND source='gmail' ORDER BY id LIMIT 1",
       Binds::kIdentity},
      {"SELECT id FROM signature WHERE account_id=?1 AND identity_id IS NULL AND is_default=1 "
       "ORDER BY id LIMIT 1",
       Binds::kAccount},
      {"SELECT id FROM signature WHERE account_id IS NULL AND is_default=1 ORDER BY id LIMIT 1",
       Binds::kNothing},
  }};
  for (const auto& candidate : kCandidates) {
    std::vector<SqlParam> params;
    if (candidate.binds == Binds::kIdentity) {
      if (!identity) continue;
      params.emplace_back(*identity);
    } else if (candidate.binds == Binds::kAccount) {
      params.emplace_back(account);
    }
    ORVEL_TRY(auto id, sqlx::one_int(conn, candidate.text, params));
    if (!id) continue;
    // The identity queries do not look at account_id, so the row is checked here; one that fails
    // lets the next candidate have its turn.
    ORVEL_TRY(auto chosen, usable(conn, *id, account));
    if (chosen) return chosen;
  }
  return std::nullopt;
}

ApiResult<bool> present(const store::Connection& conn, const DocV1& body, std::int64_t account) {
  if (drafts::signature_node(body) != nullptr) return true;
  const auto lines = body_lines(drafts::plain_text(own_part(body)));
  if (std::any_of(lines.begin(), lines.end(), is_separator)) return true;
  // Footers count only in the last two lines. With no lines the bound is 0 and the index is never
  // computed.
  for (std::size_t back = 1; back <= std::min<std::size_t>(2, lines.size()); ++back) {
    if (client_footer(lines[lines.size() - back])) return true;
  }
  const std::string joined = join(lines);
  const std::size_t tail_from = lines.size() > 4 ? lines.size() - 4 : 0;
  ORVEL_TRY(auto stored, list(conn, account, store::AccountFilter::all()));
  for (const auto& signature : stored) {
    const auto sig_lines = signature_lines(drafts::plain_text(signature.doc));
    // An empty signature would join to an empty string, which is found in every body, and present
    // would answer true each time.
    if (sig_lines.empty()) continue;
    // Both sides are joined with spaces, so a signature is still found when the body breaks its
    // lines elsewhere.
    if (joined.find(join(sig_lines)) != std::string::npos) return true;
    // An edited signature is still recognised by its first line alone, near the end of the body.
    // First lines under 4 characters are too likely to match by chance.
    if (!lines.empty() && base::utf8_char_count(sig_lines.front()) >= 4 &&
        std::find(lines.begin() + static_cast<std::ptrdiff_t>(tail_from), lines.end(),
                  sig_lines.front()) != lines.end()) {
      return true;
    }
  }
  return false;
}

}  // namespace orvel::compose::signatures
