/*
 * Reads from the store what a prompt is built from (accounts, identities, threads, drafts,
 * personal settings) and decides what has to stay out of it. thread_messages loads a thread oldest
 * first and marks messages as excluded instead of dropping them, so callers must check the flag;
 * email_block then turns one message into text. never_ai_addresses tests loose addresses against
 * the never-AI policies, never_ai_participant tests a stored thread, and draft_ai_allowed joins
 * the two. Apart from one constant SQL text, nothing is kept between calls. Stored JSON lists are
 * read leniently, while a draft's document must be valid.
 */
#include "orvel/assist/context.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "orvel/assist/records.h"
#include "orvel/base/unicode_case.h"
#include "orvel/base/unicode_space.h"
#include "orvel/base/utf8.h"
#include "orvel/contract/codec.h"
#include "orvel/core/classify.h"
#include "orvel/extract/otp.h"
#include "orvel/extract/quote.h"
#include "orvel/store/ai_gate.h"
#include "orvel/store/connection.h"
#include "sqlx.h"

namespace orvel::assist::context {
namespace {

using contract::types::common::AddressRef;

constexpr std::size_t kOwnerNameMax = 80;

bool contains_at(std::string_view text) { return text.find('@') != std::string_view::npos; }

// Never-AI by the address's sender policy, by its participant's domain key (registrable
// domain, else literal domain), or by the domain (or a parent of it) of the address itself.
constexpr std::string_view kNeverAiAddress = R"(
SELECT EXISTS(
  SELECT 1 FROM v_participant p JOIN v_sender_policy sp ON sp.participant_id = p.id
   WHERE p.kind = 'email' AND p.value_norm = ?1 AND sp.never_ai = 1)
 OR EXISTS(
  SELECT 1 FROM v_participant p JOIN v_domain_policy dp
    ON dp.domain = COALESCE(p.registrable_domain, p.domain)
   WHERE p.kind = 'email' AND p.value_norm = ?1 AND dp.never_ai = 1)
 OR (?2 <> '' AND EXISTS(
  SELECT 1 FROM v_domain_policy dp WHERE dp.never_ai = 1
   AND (dp.domain = ?2 OR substr(?2, -length(dp.domain) - 1) = '.' || dp.domain)))
)";

// The effective trash/spam test is the store's own condition: the published view, tested per
// message, is read whole by the engine for each statement.
const std::string& thread_messages_sql() {
  // Built once, on the first call, because the junk condition comes from the store as a string.
  // Column 9 folds the reasons to exclude a message into one flag: sender policy, domain policy,
  // an otp or magic_link extraction, or junk. Column 10 is set when reply_text and text_plain are
  // both NULL, and column 7 then holds the snippet or nothing; an empty text_plain still counts as
  // a body. thread_messages reads the columns by position, so the two must change together.
  static const std::string kText = R"(
SELECT m.id, m.from_participant, COALESCE(p.value_norm, ''), m.from_name, m.sent_at,
       m.is_outgoing, COALESCE(m.subject, ''),
       COALESCE(b.reply_text, b.text_plain, m.snippet, ''), m.lang,
       (COALESCE(sp.never_ai, 0) = 1 OR COALESCE(dp.never_ai, 0) = 1
        OR EXISTS(SELECT 1 FROM v_extraction e
                   WHERE e.message_id = m.id AND e.kind IN ('otp', 'magic_link'))
        OR )" + store::ai_gate::junk_label_sql("m") +
                                   R"(),
       (b.reply_text IS NULL AND b.text_plain IS NULL)
  FROM v_message m
  LEFT JOIN v_participant p ON p.id = m.from_participant
  LEFT JOIN v_message_body b ON b.message_id = m.id
  LEFT JOIN v_sender_policy sp ON sp.participant_id = m.from_participant
  LEFT JOIN v_domain_policy dp ON dp.domain = COALESCE(p.registrable_domain, p.domain)
 WHERE m.conversation_id = ?1 AND m.deleted_at IS NULL
   AND NOT EXISTS(SELECT 1 FROM v_message_label ml JOIN v_label l ON l.id = ml.label_id
                   WHERE ml.message_id = m.id AND l.role = 'draft')
 ORDER BY m.sent_at, m.id)";
  return kText;
}

// Collects the senders and recipients of the conversation, each participant once because UNION
// drops duplicates, and asks whether one of them is marked by sender policy or domain policy.
// Unlike thread_messages_sql, it sets no condition on deleted_at or labels. A missing policy row
// reads as 0 through COALESCE and so doesn't bar the thread.
constexpr std::string_view kThreadNeverAi = R"(
SELECT EXISTS(
  SELECT 1 FROM (
    SELECT m.from_participant AS pid FROM v_message m WHERE m.conversation_id = ?1
    UNION
    SELECT r.participant_id FROM v_message m JOIN v_message_recipient r ON r.message_id = m.id
     WHERE m.conversation_id = ?1) x
  JOIN v_participant p ON p.id = x.pid
  LEFT JOIN v_sender_policy sp ON sp.participant_id = p.id
  LEFT JOIN v_domain_policy dp ON dp.domain = COALESCE(p.registrable_domain, p.domain)
  WHERE COALESCE(sp.never_ai, 0) = 1 OR COALESCE(dp.never_ai, 0) = 1))";

// The first column of every row, as text.
Result<std::vector<std::string>> first_texts(store::Statement& st) {
  std::vector<std::string> out;
  while (true) {
    // A failing step leaves the function at once, so callers get the error and not a partial list.
    ORVEL_TRY(bool row, sqlx::step(st));
    if (!row) break;
    out.push_back(st.column_text(0));
  }
  return out;
}

// Folded as participant addresses are stored: with an ASCII-only fold a capital such as É
// would never meet its stored lower-case form, and a never-AI person's mail would reach
// the model.
std::string trimmed_lower(std::string_view text) {
  return base::unicode_lower(base::trim_unicode_space(text), base::IllFormedUtf8::kKeep);
}

}  // namespace

Result<std::optional<std::string>> owner_name(const store::Connection& conn, std::int64_t account) {
  // Tries three sources in order: the account's sender_name, an identity's name with the default
  // identity first, then display_name. Blank names become NULL or are filtered out, so COALESCE
  // moves on to the next source.
  ORVEL_TRY(auto name, sqlx::one_text(conn, R"(
SELECT COALESCE(NULLIF(TRIM(a.sender_name), ''),
                (SELECT TRIM(i.name) FROM v_identity i
                  WHERE i.account_id = a.id AND TRIM(COALESCE(i.name, '')) <> ''
                  ORDER BY i.is_default DESC, i.id LIMIT 1),
                NULLIF(TRIM(a.display_name), ''))
  FROM v_account a WHERE a.id = ?1)",
                                      account));
  // A name holding an '@' reads as an address, so callers get no owner name in that case.
  if (!name || contains_at(*name)) return std::nullopt;
  return clip(*name, kOwnerNameMax);
}

Result<std::int64_t> thread_account(const store::Connection& conn, std::int64_t thread) {
  ORVEL_TRY(auto id,
            sqlx::one_int(conn, "SELECT account_id FROM v_conversation WHERE id = ?1", thread));
  if (!id) return std::unexpected(error(ErrorCode::kNotFound, "thread not found"));
  return *id;
}

Result<Account> account(const store::Connection& conn, std::int64_t id) {
  ORVEL_TRY(auto st, sqlx::query(conn,
                                 "SELECT address, context_group_id, ai_enabled FROM v_account "
                                 "WHERE id = ?1",
                                 id));
  ORVEL_TRY(bool row, sqlx::step(st));
  if (!row) return std::unexpected(error(ErrorCode::kNotFound, "account not found"));
  // Filled by position, so the values must follow the field order of Account. An ai_enabled other
  // than 0 counts as on.
  return Account{st.column_text(0), id, st.column_int64(1), st.column_int64(2) != 0};
}

Result<std::optional<std::string>> identity_address(const store::Connection& conn,
                                                    std::int64_t identity) {
  ORVEL_TRY(auto address,
            sqlx::one_text(conn, "SELECT address FROM v_identity WHERE id = ?1", identity));
  // Lower-cased in full, as the sendable and participant addresses it is compared with (SQL
  // lower() folds ASCII only).
  if (address) *address = base::unicode_lower(*address, base::IllFormedUtf8::kKeep);
  return address;
}

Result<std::vector<std::string>> sendable_addresses(const store::Connection& conn,
                                                    std::int64_t account) {
  // The account's own address is joined to those of its identities, so an account without identity
  // rows still has an address in the list.
  ORVEL_TRY(auto st, sqlx::query(conn,
                                 "SELECT address FROM v_identity WHERE account_id = ?1 "
                                 "UNION SELECT address FROM v_account WHERE id = ?1",
                                 account));
  ORVEL_TRY(auto raw, first_texts(st));
  // Lower-cased in full, as participant addresses are stored (SQL lower() folds ASCII only);
  // spellings that differ only in case become one address.
  std::vector<std::string> out;
  for (const auto& address : raw) {
    auto lower = base::unicode_lower(address, base::IllFormedUtf8::kKeep);
    if (std::find(out.begin(), out.end(), lower) == out.end()) out.push_back(std::move(lower));
  }
  return out;
}

Result<std::vector<TrustedBlock>> personalization(const store::Connection& conn,
                                                  std::int64_t account) {
  std::vector<TrustedBlock> out;
  // Blocks come out in this order, details before instruction. A value that is blank after
  // trimming gives no block, but a value that is kept goes out untrimmed.
  for (const auto& [key, label] : {std::pair{"ai.userDetails", "user_details"},
                                   std::pair{"ai.generalInstruction", "general_instruction"}}) {
    auto value = db::setting_str(conn, key, account);
    if (!base::trim_unicode_space(value).empty()) out.push_back({std::move(value), label});
  }
  return out;
}

Result<std::vector<std::string>> recipients_by_role(const store::Connection& conn,
                                                    std::int64_t message, std::string_view role) {
  ORVEL_TRY(auto st,
            sqlx::query(conn,
                        "SELECT p.value_norm FROM v_message_recipient r JOIN v_participant p "
                        "ON p.id = r.participant_id WHERE r.message_id = ?1 AND "
                        "r.role = ?2 ORDER BY r.ord",
                        message, role));
  return first_texts(st);
}

Result<std::vector<ThreadMessage>> thread_messages(const store::Connection& conn,
                                                   std::int64_t thread) {
  std::vector<ThreadMessage> out;
  {
    // The statement lives just inside this block, so it is finished before the loop below runs its
    // own queries on the same connection, two for each message.
    ORVEL_TRY(auto st, sqlx::query(conn, thread_messages_sql(), thread));
    while (true) {
      ORVEL_TRY(bool row, sqlx::step(st));
      if (!row) break;
      ThreadMessage m;
      m.id = st.column_int64(0);
      m.from_participant = sqlx::opt_int(st, 1);
      m.from_address = st.column_text(2);
      m.from_name = sqlx::opt_text(st, 3);
      m.sent_at = st.column_int64(4);
      m.from_me = st.column_int64(5) != 0;
      m.subject = st.column_text(6);
      m.text = st.column_text(7);
      m.lang = sqlx::opt_text(st, 8);
      // A message to be kept from the model stays in the list with this flag set; a caller such as
      // thread_blocks then leaves it out.
      m.excluded = st.column_int64(9) != 0;
      m.preview_only = st.column_int64(10) != 0;
      out.push_back(std::move(m));
    }
  }
  for (auto& m : out) {
    if (m.preview_only) {
      // Extraction may not have run on a message without a body: look for a code here.
      if (otp_like(m.subject, m.text)) m.excluded = true;
      // Comes after the code test, which thus sees the preview as stored and not the shortened
      // text. Messages with a body skip this cleaning.
      m.text = clean_preview(m.text);
    }
    ORVEL_TRY(m.to, recipients_by_role(conn, m.id, "to"));
    ORVEL_TRY(m.cc, recipients_by_role(conn, m.id, "cc"));
  }
  return out;
}

std::string sender_label(const ThreadMessage& message) {
  if (message.from_name) {
    const auto name = base::trim_unicode_space(*message.from_name);
    if (!name.empty()) return std::string(name);
  }
  const auto address = base::trim_unicode_space(message.from_address);
  if (!address.empty()) return std::string(address);
  return message.from_me ? "me" : "unknown sender";
}

// The limit covers the whole block, header lines included, and the cut falls at the end, so a long
// body loses its tail first. The extra "Text:" line tells the reader of the block that the text is
// incomplete by nature, not by this cut.
std::string email_block(const ThreadMessage& message, std::size_t max_chars) {
  std::string text = "From: " + sender_label(message);
  if (message.from_me) text += " (me)";
  text += "\nDate-ms: " + std::to_string(message.sent_at);
  text += "\nSubject: " + message.subject + "\n";
  if (message.preview_only) {
    text += "Text: preview only (the first line or two; the full message was not available)\n";
  }
  text += "\n" + message.text;
  return clip(text, max_chars);
}

namespace {

// Stored lists are read with the shared JSON reader: text that is no JSON text (a byte-order
// mark, a NUL after the value) is unreadable, as every stored column reads it.
nlohmann::json stored_json(std::string_view text) {
  auto parsed = contract::parse_json(text);
  // A failed parse becomes a JSON null, which is no array, so the callers treat an unreadable list
  // like an empty one.
  return parsed ? std::move(*parsed) : nlohmann::json();
}

std::size_t array_length(std::string_view text) {
  const auto parsed = stored_json(text);
  // The array test matters because size() also counts the members of an object: [{},{}] gives 2,
  // while {"a":1} gives 0 and not 1.
  return parsed.is_array() ? parsed.size() : 0;
}

std::vector<std::string> resolved_ids(std::string_view text) {
  std::vector<std::string> out;
  const auto parsed = stored_json(text);
  if (!parsed.is_array()) return out;
  for (const auto& entry : parsed) {
    if (!entry.is_object()) continue;
    auto resolved = entry.find("resolved");
    auto id = entry.find("commitmentId");
    // The types are checked first because get<bool>() and get<std::string>() throw on a value of
    // another type. {"resolved":true,"commitmentId":"c1"} gives c1; with "resolved":1 or a numeric
    // id the entry is skipped.
    if (resolved != entry.end() && resolved->is_boolean() && resolved->get<bool>() &&
        id != entry.end() && id->is_string()) {
      out.push_back(id->get<std::string>());
    }
  }
  return out;
}

}  // namespace

Result<std::optional<DraftRow>> draft(const store::Connection& conn,
                                      const contract::ids::DraftId& id) {
  // The columns are read by position below, so a column added in the middle of this list shifts
  // each index after it.
  ORVEL_TRY(auto st, sqlx::query(conn, R"(
SELECT account_id, identity_id, conversation_id, reply_to_message_id, kind, subject, to_json,
       cc_json, bcc_json, doc_json, local_rev, origin, state, untouched_by_user,
       attachments_json, commitments_json
  FROM v_draft WHERE id = ?1)",
                                 id.to_string()));
  ORVEL_TRY(bool row, sqlx::step(st));
  if (!row) return std::nullopt;
  DraftRow d;
  d.id = id;
  d.account_id = st.column_int64(0);
  d.identity_id = sqlx::opt_int(st, 1);
  d.conversation_id = sqlx::opt_int(st, 2);
  d.reply_to_message_id = sqlx::opt_int(st, 3);
  d.kind = st.column_text(4);
  d.subject = sqlx::opt_text(st, 5).value_or("");
  d.to = parse_addresses(st.column_text(6));
  d.cc = parse_addresses(st.column_text(7));
  d.bcc = parse_addresses(st.column_text(8));
  auto doc = stored::document(st.column_text(9));
  // The document is the one stored JSON value here whose failure ends the read. The address,
  // attachment and commitment lists fall back to what can be read of them.
  if (!doc) return std::unexpected(error(ErrorCode::kInternal, "stored json is invalid"));
  d.doc = std::move(*doc);
  const std::int64_t rev = st.column_int64(10);
  // The range is checked before the cast, which would otherwise wrap: -1 would become 4294967295
  // and 4294967297 would become 1. Values outside the range read as revision 0.
  d.local_rev = rev >= 0 && rev <= 4294967295LL ? static_cast<std::uint32_t>(rev) : 0;
  d.origin = st.column_text(11);
  d.state = st.column_text(12);
  d.untouched_by_user = st.column_int64(13) != 0;
  d.attachment_count = array_length(sqlx::opt_text(st, 14).value_or(""));
  d.resolved_commitments = resolved_ids(sqlx::opt_text(st, 15).value_or(""));
  return d;
}

std::optional<std::vector<std::int64_t>> account_limit(const kernel::Caller& caller) {
  // No list means no limit, whereas an empty list means that no account is allowed. Callers must
  // keep the two apart.
  if (!caller.accounts) return std::nullopt;
  std::vector<std::int64_t> out;
  for (const auto& a : *caller.accounts) out.push_back(a.value());
  return out;
}

Result<DraftRow> draft_for(const store::Connection& conn, const kernel::Caller& caller,
                           const contract::ids::DraftId& id) {
  ORVEL_TRY(auto row, draft(conn, id));
  // A draft in an account the caller may not use gets the same answer as a draft that doesn't
  // exist, so the caller can't learn from the error that it is there.
  const auto not_found = [] {
    return std::unexpected(error(ErrorCode::kNotFound, "draft not found"));
  };
  if (!row) return not_found();
  if (caller.accounts) {
    const auto& list = *caller.accounts;
    if (std::find(list.begin(), list.end(), contract::ids::AccountId(row->account_id)) ==
        list.end()) {
      return not_found();
    }
  }
  return std::move(*row);
}

Result<bool> never_ai_addresses(const store::Connection& conn,
                                const std::vector<std::string>& addresses) {
  for (const auto& raw : addresses) {
    // Folding comes before the query because value_norm is compared exactly. Entries that are
    // blank after trimming are skipped and bar nothing.
    const std::string address = trimmed_lower(raw);
    if (address.empty()) continue;
    // Searches from the right, so a quoted local part with its own '@' still gives the true
    // domain: "a@b"@example.org yields example.org.
    const auto at_sign = address.rfind('@');
    const std::string domain = at_sign == std::string::npos ? "" : address.substr(at_sign + 1);
    // The query also covers parent domains. With a policy on example.com (11 characters), the last
    // 12 characters of mail.example.com are ".example.com", which matches; those of badexample.com
    // are "dexample.com", which doesn't, because the dot is part of the comparison.
    ORVEL_TRY(auto barred, sqlx::one_int(conn, kNeverAiAddress, address, domain));
    if (barred.value_or(0) != 0) return true;
  }
  return false;
}

Result<bool> never_ai_participant(const store::Connection& conn, std::int64_t thread) {
  // One marked participant bars the whole thread, not just that person's messages.
  ORVEL_TRY(auto barred, sqlx::one_int(conn, kThreadNeverAi, thread));
  return barred.value_or(0) != 0;
}

Result<bool> draft_ai_allowed(const store::Connection& conn, const DraftRow& draft) {
  std::vector<std::string> addresses;
  // Bcc recipients are tested as well, since a hidden recipient's policy counts as much as a
  // visible one's.
  for (const auto* list : {&draft.to, &draft.cc, &draft.bcc}) {
    for (const auto& ref : *list) addresses.push_back(ref.address);
  }
  ORVEL_TRY(bool barred, never_ai_addresses(conn, addresses));
  if (barred) return false;
  // A reply is also barred by people who are in its thread but not among the draft's recipients. A
  // draft without a conversation rests on the address test alone.
  if (draft.conversation_id) {
    ORVEL_TRY(bool thread_barred, never_ai_participant(conn, *draft.conversation_id));
    if (thread_barred) return false;
  }
  return true;
}

std::vector<AddressRef> parse_addresses(std::string_view json) {
  if (auto strict = stored::addresses(json)) return std::move(*strict);
  std::vector<AddressRef> out;
  const auto parsed = stored_json(json);
  if (!parsed.is_array()) return out;
  for (const auto& entry : parsed) {
    if (entry.is_string()) {
      out.push_back({std::nullopt, entry.get<std::string>(), std::nullopt});
      continue;
    }
    if (!entry.is_object()) continue;
    auto address = entry.find("address");
    // "email" is tried when "address" is missing and also when it is there but isn't a string.
    if (address == entry.end() || !address->is_string()) address = entry.find("email");
    if (address == entry.end() || !address->is_string()) continue;
    AddressRef ref{std::nullopt, address->get<std::string>(), std::nullopt};
    if (auto name = entry.find("name"); name != entry.end() && name->is_string()) {
      ref.name = name->get<std::string>();
    }
    out.push_back(std::move(ref));
  }
  return out;
}

std::string clip(std::string_view text, std::size_t max) {
  // The cut length comes from the UTF-8 helper, not from max directly, so that a character of
  // several bytes isn't split.
  return std::string(text.substr(0, base::utf8_prefix_length(text, max)));
}

std::string clean_preview(std::string_view text) {
  std::string cleaned;
  cleaned.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto c = base::decode_utf8_lossy(text, i);
    // The listed code points are left out of the preview altogether, and the no-break space 0x00A0
    // becomes a plain space.
    switch (c.cp) {
      case 0x2800:
      case 0x3164:
      case 0xFFA0:
      case 0x115F:
      case 0x1160:
      case 0x034F:
      case 0x180E:
        break;
      case 0x00A0:
        cleaned += ' ';
        break;
      default:
        // Copies the source bytes instead of encoding the decoded value again, so this loop
        // doesn't replace ill-formed bytes.
        cleaned.append(text.substr(i, c.length));
    }
    // The breaks above leave just the switch, so a dropped character is stepped over here too;
    // without this step the loop would not end.
    i += c.length;
  }
  // Named because the trimmed view on the next line points into it. The reply is cut out after the
  // cleaning, and trimmed once more because the cut can leave space at its end.
  const std::string collapsed = core::classify::sanitize_text(cleaned);
  const auto own = extract::quote::snippet_reply(base::trim_unicode_space(collapsed));
  return std::string(base::trim_unicode_space(own));
}

bool otp_like(std::string_view subject, std::string_view text) {
  const auto analysis = extract::otp::analyse({subject, text, {}});
  // Wider than a search for a code: a sign-in mail counts even when no code was found in it.
  return analysis.code.has_value() || extract::otp::is_sign_in_mail(subject, text);
}

}  // namespace orvel::assist::context
