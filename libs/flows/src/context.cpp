#include "orvel/flows/context.h"

#include <array>
#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "orvel/base/ascii.h"
#include "orvel/base/unicode_space.h"
#include "orvel/contract/codec.h"
#include "orvel/contract/json_int.h"
#include "orvel/store/ai_gate.h"
#include "orvel/store/connection.h"
#include "orvel/store/settings.h"
#include "sqlx.h"
#include "stored_json.h"

namespace orvel::flows::context {
namespace {

using nlohmann::json;

// The AI tests that do not read settings: never-AI sender or domain, a one-time code or
// sign-in link, AI off for the account. Over message m and participant p; `account_ai` is
// the account's ai_enabled value. The domain row is keyed by the registrable domain, else
// the literal one (an imported participant may lack the registrable one).
std::string blocked_sql(std::string_view account_ai) {
  return "(EXISTS(SELECT 1 FROM v_sender_policy sp WHERE sp.participant_id = m.from_participant "
         "AND sp.never_ai <> 0) OR EXISTS(SELECT 1 FROM v_domain_policy dp WHERE dp.domain = "
         "COALESCE(p.registrable_domain, p.domain) AND dp.never_ai <> 0) OR EXISTS(SELECT 1 FROM "
         "v_extraction x WHERE "
         "x.message_id = m.id AND x.kind IN ('otp', 'magic_link')) OR COALESCE(" +
         std::string(account_ai) + ", 1) = 0)";
}

std::string cut_text(std::string text) {
  if (text.size() <= kTextLimit) return text;
  std::size_t end = kTextLimit;
  // Back to the first byte of the character that byte kTextLimit belongs to.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0U) == 0x80U) --end;
  text.resize(end);
  return text;
}

std::string hex(const std::vector<std::uint8_t>& bytes) {
  static constexpr std::array<char, 16> kDigits = {'0', '1', '2', '3', '4', '5', '6', '7',
                                                   '8', '9', 'a', 'b', 'c', 'd', 'e', 'f'};
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const auto b : bytes) {
    out.push_back(kDigits[b >> 4U]);
    out.push_back(kDigits[b & 0x0FU]);
  }
  return out;
}

// {"amountMinor": integer within 64 bits, "currency": text}.
std::optional<std::pair<std::int64_t, std::string>> money_of(const json& value) {
  if (!value.is_object()) return std::nullopt;
  const auto minor = value.find("amountMinor");
  const auto currency = value.find("currency");
  if (minor == value.end() || currency == value.end() || !currency->is_string()) {
    return std::nullopt;
  }
  const auto amount = contract::json_i64(*minor);
  if (!amount) return std::nullopt;
  return std::pair{*amount, currency->get<std::string>()};
}

}  // namespace

std::string email_text(const MsgCtx& msg) { return "Subject: " + msg.subject + "\n\n" + msg.text; }

json money_value(std::int64_t minor, std::string_view currency) {
  static constexpr std::array<std::string_view, 10> kNoDecimals = {
      "JPY", "KRW", "VND", "CLP", "ISK", "UGX", "XAF", "XOF", "PYG", "RWF"};
  static constexpr std::array<std::string_view, 7> kThreeDecimals = {"BHD", "KWD", "OMR", "JOD",
                                                                     "TND", "LYD", "IQD"};
  const std::string code = base::ascii_upper(currency);
  double divisor = 100.0;
  if (std::ranges::find(kNoDecimals, code) != kNoDecimals.end()) divisor = 1.0;
  if (std::ranges::find(kThreeDecimals, code) != kThreeDecimals.end()) divisor = 1000.0;
  const double value = static_cast<double>(minor) / divisor;
  if (!std::isfinite(value)) return nullptr;
  return value;
}

json paper_fields(const json& stored) {
  if (!stored.is_object()) return stored;
  const auto inner_it = stored.find("paper");
  if (inner_it == stored.end() || !inner_it->is_object()) return stored;
  const json& inner = *inner_it;
  json out = json::object();
  const auto present = [&inner](const char* key) -> const json* {
    const auto it = inner.find(key);
    return it == inner.end() || it->is_null() ? nullptr : &*it;
  };
  if (const auto* vendor = present("vendor")) {
    out["vendor"] = *vendor;
    out["counterparty"] = *vendor;
  }
  if (const auto it = inner.find("amount"); it != inner.end()) {
    if (auto money = money_of(*it)) {
      out["amountMinor"] = money->first;
      out["amount"] = money_value(money->first, money->second);
      out["currency"] = money->second;
    }
  }
  if (const auto it = inner.find("vat"); it != inner.end()) {
    if (auto money = money_of(*it)) out["vat"] = money_value(money->first, money->second);
  }
  if (const auto* number = present("number")) out["number"] = *number;
  if (const auto* issued = present("issued")) {
    out["date"] = *issued;
    out["issued"] = *issued;
  }
  if (const auto* due = present("due")) out["due"] = *due;
  return out;
}

json source_value(const MsgCtx& msg, std::string_view path) {
  if (path == "thread.id") return msg.thread_id;
  if (path == "message.id") return msg.message_id;
  if (path == "message.date") return msg.sent_at;
  if (path == "message.from") return msg.from_address ? json(*msg.from_address) : json(nullptr);
  if (path == "message.subject") return msg.subject;
  constexpr std::string_view kPaper = "paper.";
  if (!path.starts_with(kPaper)) return nullptr;
  if (!msg.paper || !msg.paper->is_object()) return nullptr;
  const json& paper = *msg.paper;
  const std::string member(path.substr(kPaper.size()));
  if (const auto it = paper.find(member); it != paper.end()) return *it;
  std::string_view fallback;
  if (member == "vendor") fallback = "counterparty";
  if (member == "counterparty") fallback = "vendor";
  if (member == "amount") fallback = "amountMinor";
  if (fallback.empty()) return nullptr;
  if (const auto it = paper.find(fallback); it != paper.end()) return *it;
  return nullptr;
}

// A read that fails must not count as nothing stored: that would let the mail of an account
// whose AI is off through.
Result<std::optional<bool>> ai_enabled_json(const ::orvel::store::Connection& conn,
                                            std::string_view scope) {
  const auto value = ::orvel::store::settings::read(conn, scope, "ai.enabled");
  if (!value) return std::unexpected(db::sql(value.error()));
  if (!*value || !(*value)->is_boolean()) return std::optional<bool>{};
  return std::optional<bool>((*value)->get<bool>());
}

std::string context_mail_ok_sql() {
  return "(NOT " +
         blocked_sql("(SELECT ca.ai_enabled FROM v_account ca WHERE ca.id = m.account_id)") +
         " AND " + ::orvel::store::ai_gate::not_junk_sql("m") + ")";
}

Result<std::vector<AttachmentRef>> attachments(const ::orvel::store::Connection& conn,
                                               std::int64_t message_id) {
  ORVEL_TRY(auto st,
            sqlx::query(conn,
                        "SELECT id, filename_safe, COALESCE(mime_sniffed, mime_declared, "
                        "'application/octet-stream'), MAX(COALESCE(size, 0), 0), blob_id, sha256, "
                        "is_inline FROM v_attachment WHERE message_id=?1 ORDER BY id",
                        message_id));
  std::vector<AttachmentRef> out;
  for (;;) {
    ORVEL_TRY(bool row, sqlx::step(st));
    if (!row) return out;
    AttachmentRef ref;
    ref.id = st.column_int64(0);
    ref.filename = st.column_text(1);
    ref.mime = st.column_text(2);
    ref.size = st.column_int64(3);
    ref.blob_id = sqlx::opt_int(st, 4);
    if (!st.is_null(5)) ref.sha256 = hex(st.column_blob(5));
    ref.inline_part = st.column_int64(6) != 0;
    out.push_back(std::move(ref));
  }
}

Result<std::optional<MsgCtx>> load(const ::orvel::store::Connection& conn,
                                   std::int64_t message_id) {
  const std::string sql =
      "SELECT m.id, m.conversation_id, m.account_id, a.context_group_id, m.from_participant, "
      "p.value_norm, COALESCE(m.subject, ''), m.sent_at, m.is_outgoing, b.reply_text, "
      "b.text_plain, COALESCE(m.snippet, ''), c.category, " +
      blocked_sql("a.ai_enabled") +
      ", m.body_state IN ('raw', 'failed') FROM v_message m JOIN v_account a ON a.id = "
      "m.account_id LEFT JOIN v_participant p ON p.id = m.from_participant LEFT JOIN "
      "v_message_body b ON b.message_id = m.id LEFT JOIN v_classification c ON c.message_id = m.id "
      "WHERE m.id = ?1 AND m.deleted_at IS NULL";
  ORVEL_TRY(auto st, sqlx::query(conn, sql, message_id));
  ORVEL_TRY(bool found, sqlx::step(st));
  if (!found) return std::optional<MsgCtx>{};
  MsgCtx msg;
  msg.message_id = st.column_int64(0);
  msg.thread_id = st.column_int64(1);
  msg.account_id = st.column_int64(2);
  msg.context_group_id = st.column_int64(3);
  msg.from_participant = sqlx::opt_int(st, 4);
  msg.from_address = sqlx::opt_text(st, 5);
  msg.subject = st.column_text(6);
  msg.sent_at = st.column_int64(7);
  msg.outgoing = st.column_int64(8) != 0;
  const auto reply = sqlx::opt_text(st, 9);
  const auto plain = sqlx::opt_text(st, 10);
  if (reply && !base::trim_unicode_space(*reply).empty()) {
    msg.text = *reply;
  } else if (plain) {
    msg.text = *plain;
  } else {
    msg.text = st.column_text(11);
  }
  msg.text = cut_text(std::move(msg.text));
  msg.category = sqlx::opt_text(st, 12);
  msg.ai_blocked = st.column_int64(13) != 0;
  msg.body_final = st.column_int64(14) != 0;
  st.reset();

  ORVEL_TRY(auto paper, sqlx::one_text(conn,
                                       "SELECT data_json FROM v_extraction WHERE message_id=?1 AND "
                                       "kind='paper'",
                                       message_id));
  if (paper) {
    auto parsed = parse_or_discarded(*paper);
    if (!parsed.is_discarded()) {
      msg.paper = std::make_shared<const json>(paper_fields(parsed));
    }
  }
  if (!msg.ai_blocked) {
    ORVEL_TRY(auto own, ai_enabled_json(conn, "account:" + std::to_string(msg.account_id)));
    if (!own) {
      ORVEL_TRY(own, ai_enabled_json(conn, "global"));
    }
    msg.ai_blocked = own.has_value() && !*own;
  }
  ORVEL_TRY(msg.attachments, attachments(conn, message_id));
  return std::optional<MsgCtx>(std::move(msg));
}

}  // namespace orvel::flows::context
