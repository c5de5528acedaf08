// Paper-trail facts of invoices and receipts, the owner's corrections, and meeting facts.
#include <cstdio>

#include <nlohmann/json.hpp>

#include "orvel/base/ascii.h"
#include "orvel/base/unicode_space.h"
#include "orvel/contract/codec.h"
#include "orvel/store/write_tx.h"
#include "orvel/triage/extraction.h"
#include "stmt.h"

namespace orvel::triage::extraction {

namespace {

using contract::types::extraction::MeetingExtraction;
using contract::types::extraction::PaperVariant;
using contract::wire::Money;

// Both the classifier path (paper_fields) and the owner's path (validate_fields) clip with these
// limits, so a value keeps the same bounds whoever supplied it.
constexpr std::size_t kVendorChars = 120;
constexpr std::size_t kNumberChars = 64;
constexpr std::size_t kWhatChars = 140;

// Folds "missing" and "empty after shortening" into nullopt, so callers can test for a present
// fact with the optional alone.
std::optional<std::string> paper_clip(const std::optional<std::string>& text, std::size_t max) {
  if (!text) return std::nullopt;
  std::string out = db::short_text(*text, max);
  if (out.empty()) return std::nullopt;
  return out;
}

// Accepts exactly ten bytes of the form YYYY-MM-DD. The length test comes first because the fixed
// indexes below rely on it.
std::optional<core::time::CivilDate> paper_date10(std::string_view text) {
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
  int parts[3] = {0, 0, 0};
  const std::size_t starts[3] = {0, 5, 8};
  const std::size_t lens[3] = {4, 2, 2};
  for (int p = 0; p < 3; ++p) {
    for (std::size_t i = 0; i < lens[p]; ++i) {
      const char c = text[starts[p] + i];
      if (!base::ascii_is_digit(c)) return std::nullopt;
      parts[p] = parts[p] * 10 + (c - '0');
    }
  }
  // The month is range-checked here, while the day is left to is_valid. Two digits give at most
  // 99, so neither cast to uint8_t can wrap.
  if (parts[1] < 1 || parts[1] > 12) return std::nullopt;
  core::time::CivilDate d{parts[0], static_cast<std::uint8_t>(parts[1]),
                          static_cast<std::uint8_t>(parts[2])};
  if (!core::time::is_valid(d)) return std::nullopt;
  return d;
}

std::string paper_print(const core::time::CivilDate& d) {
  // Four digits, two dashes, two pairs and the terminator need 11 bytes. The callers pass dates
  // from paper_date10, whose year is at most 9999.
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", d.year, static_cast<unsigned>(d.month),
                static_cast<unsigned>(d.day));
  return buf;
}

ApiError paper_invalid(std::string message) {
  return ApiError(ErrorCode::kValidationFailed, std::move(message));
}

// Strict check for the owner's input: a missing amount stays missing, but a bad currency or a
// negative amount is an error. Zero is accepted, and the result carries the normalised code, so
// "eur" is stored as "EUR".
Result<std::optional<Money>> checked_money(const std::optional<Money>& money) {
  if (!money) return std::optional<Money>{};
  auto currency = currency_code(money->currency);
  if (!currency) return std::unexpected(paper_invalid("currency must be an ISO 4217 code"));
  if (money->amount_minor < 0) {
    return std::unexpected(paper_invalid("amount must be \u2265 0 (minor units)"));
  }
  return std::optional(Money{money->amount_minor, *currency});
}

// Blank text means "no date" and is not an error. Unlike iso_date, nothing may follow the day:
// "2024-05-01T09:30" is refused here.
Result<std::optional<std::string>> checked_date(const std::optional<std::string>& text) {
  if (!text) return std::optional<std::string>{};
  const std::string_view trimmed = base::trim_unicode_space(*text);
  if (trimmed.empty()) return std::optional<std::string>{};
  auto d = paper_date10(trimmed);
  if (!d) return std::unexpected(paper_invalid("dates must be YYYY-MM-DD"));
  return std::optional(paper_print(*d));
}

}  // namespace

std::optional<std::string> currency_code(std::string_view text) {
  // ASCII upper-casing only: a code is three ASCII letters, and a dotless i, a long s or a
  // ligature whose Unicode upper case happens to be ASCII is not written as one.
  const std::string up = base::ascii_upper(base::trim_unicode_space(text));
  // The length is in bytes, so a single three-byte character gets past this test. The loop then
  // rejects it, because none of its bytes lies between A and Z.
  if (up.size() != 3) return std::nullopt;
  for (char c : up) {
    if (c < 'A' || c > 'Z') return std::nullopt;
  }
  return up;
}

// Lenient reading for classifier output: a timestamp such as "2024-05-01T09:30" yields
// "2024-05-01". Leading spaces are not trimmed, so they shift the dashes and the result is
// nullopt.
std::optional<std::string> iso_date(std::string_view text) {
  if (text.size() < 10) return std::nullopt;
  // A byte of the form 10xxxxxx continues a UTF-8 character, so cutting after ten bytes would
  // split that character.
  if (text.size() > 10 && (static_cast<unsigned char>(text[10]) & 0xC0) == 0x80) {
    return std::nullopt;
  }
  auto d = paper_date10(text.substr(0, 10));
  if (!d) return std::nullopt;
  return paper_print(*d);
}

// Lenient counterpart of validate_fields: each unusable value is dropped on its own and the others
// survive, because classifier output has no user to send an error back to.
PaperFields paper_fields(const contract::types::triage::VerdictPaper& paper) {
  PaperFields out;
  out.vendor = paper_clip(paper.vendor, kVendorChars);
  const auto currency = paper.currency ? currency_code(*paper.currency) : std::nullopt;
  // One currency serves both sums, so without a valid code the amount and the VAT are both
  // dropped. With "eur" and 1999 the amount becomes 1999 minor units of EUR.
  if (currency && paper.amount_minor && *paper.amount_minor >= 0) {
    out.amount = Money{*paper.amount_minor, *currency};
  }
  if (currency && paper.vat_minor && *paper.vat_minor >= 0) {
    out.vat = Money{*paper.vat_minor, *currency};
  }
  out.number = paper_clip(paper.number, kNumberChars);
  if (paper.issued) out.issued = iso_date(*paper.issued);
  if (paper.due) out.due = iso_date(*paper.due);
  return out;
}

// The first bad field ends the check with its error, so the caller gets either a fully normalised
// set or nothing. Overlong vendor and number texts are shortened, not refused.
Result<PaperFields> validate_fields(const PaperFields& fields) {
  PaperFields out;
  out.vendor = paper_clip(fields.vendor, kVendorChars);
  ORVEL_TRY(out.amount, checked_money(fields.amount));
  ORVEL_TRY(out.vat, checked_money(fields.vat));
  out.number = paper_clip(fields.number, kNumberChars);
  ORVEL_TRY(out.issued, checked_date(fields.issued));
  ORVEL_TRY(out.due, checked_date(fields.due));
  return out;
}

// Stores the classifier's facts unless the owner has corrected them. Success is also returned when
// nothing was written, so callers cannot tell the cases apart by the result.
Result<void> write_paper(store::WriteTx& tx, std::int64_t message,
                         const contract::types::triage::VerdictPaper& paper, bool is_trusted) {
  PaperFields fields = paper_fields(paper);
  // VAT is not among the tested fields, so a verdict holding just a VAT sum writes no row.
  if (!fields.vendor && !fields.amount && !fields.number && !fields.issued && !fields.due) {
    return {};
  }
  // This must run before the upsert: a new verdict for the same message would otherwise replace
  // the owner's corrections.
  ORVEL_TRY(auto stored, sqlx::one_text(tx.conn(),
                                        "SELECT data_json FROM extraction WHERE message_id=?1 AND "
                                        "kind='paper'",
                                        message));
  if (stored) {
    // Unparseable stored data becomes a JSON null, fails the object test and is overwritten like
    // an unedited row.
    const auto value = contract::parse_json(*stored).value_or(nlohmann::json());
    if (value.is_object()) {
      // The flag is the one update_paper adds. Its type is tested before get<bool>, which throws
      // on a value of another type.
      auto edited = value.find("edited");
      if (edited != value.end() && edited->is_boolean() && edited->get<bool>()) return {};
    }
  }
  ORVEL_TRY_VOID(upsert(tx, message, Kind::kPaper, PaperVariant{std::move(fields)}, nullptr,
                        is_trusted, std::nullopt));
  return {};
}

// Saves the owner's version over the stored one. The input is validated before the lookup, so bad
// fields report a validation error even when the id does not exist.
Result<PaperInfo> update_paper(store::WriteTx& tx, const store::AccountFilter& accounts,
                               std::int64_t extraction_id, const PaperFields& fields) {
  ORVEL_TRY(auto cleaned, validate_fields(fields));
  // The account clause is part of the lookup, so a row of an account outside the filter gives the
  // same "not found" as a missing row.
  ORVEL_TRY(auto st,
            sqlx::bound(tx.conn(),
                        "SELECT x.message_id, x.trusted FROM extraction x JOIN v_message m "
                        "ON m.id=x.message_id WHERE x.id=?1 AND x.kind='paper' AND " +
                            accounts.clause("m.account_id"),
                        sqlx::Cache::kFresh, extraction_id));
  ORVEL_TRY(bool row, sqlx::step(st));
  if (!row) return std::unexpected(ApiError(ErrorCode::kNotFound, "paper-trail fields not found"));
  const std::int64_t message = st.column_int64(0);
  // The trust flag is carried over from the existing row, since editing the fields says nothing
  // new about the message itself.
  const bool is_trusted = st.column_int64(1) != 0;
  // "edited" makes write_paper leave this row alone from now on. The fields are copied here
  // because the return value still needs them.
  ORVEL_TRY(auto id, upsert(tx, message, Kind::kPaper, PaperVariant{cleaned},
                            nlohmann::json{{"edited", true}}, is_trusted, std::nullopt));
  tx.changed_id(contract::enums::Topic::kMessage, std::to_string(message));
  return PaperInfo{id, contract::ids::MessageId(message), std::move(cleaned), true};
}

// A row that cannot be parsed, or that does not hold the paper variant, is reported as "not found"
// just like a missing one. Database errors are passed on as they are.
Result<PaperInfo> get_paper(const store::Connection& conn, const store::AccountFilter& accounts,
                            std::int64_t message) {
  ORVEL_TRY(auto st, sqlx::bound(conn,
                                 "SELECT x.id, x.message_id, x.data_json FROM extraction x JOIN "
                                 "v_message m ON m.id=x.message_id WHERE x.message_id=?1 AND "
                                 "x.kind='paper' AND " +
                                     accounts.clause("m.account_id"),
                                 sqlx::Cache::kFresh, message));
  ORVEL_TRY(bool row, sqlx::step(st));
  const ApiError none(ErrorCode::kNotFound, "no paper-trail fields");
  if (!row) return std::unexpected(none);
  const auto parsed = contract::parse_json(st.column_text(2));
  if (!parsed) return std::unexpected(none);
  const auto& value = *parsed;
  auto read = contract::from_value<Extraction>(value);
  if (!read) return std::unexpected(none);
  const auto* paper = std::get_if<PaperVariant>(&*read);
  if (paper == nullptr) return std::unexpected(none);
  bool edited = false;
  // Rows written by the classifier have no such flag and read as not edited.
  if (auto it = value.find("edited"); value.is_object() && it != value.end() && it->is_boolean()) {
    edited = it->get<bool>();
  }
  return PaperInfo{st.column_int64(0), contract::ids::MessageId(st.column_int64(1)), paper->paper,
                   edited};
}

// Stores a meeting when at least a time or a subject is usable. With neither, it returns before
// the upsert, so a row from an earlier verdict stays as it was.
Result<void> write_meeting(store::WriteTx& tx, std::int64_t message,
                           const contract::types::triage::VerdictMeeting& meeting,
                           const core::time::TimeZone& zone) {
  std::optional<std::int64_t> when;
  // The zone is needed to turn the verdict's text into an instant.
  if (meeting.when) when = parse_when(*meeting.when, zone);
  auto what = paper_clip(meeting.what, kWhatChars);
  if (!when && !what) return {};
  ORVEL_TRY_VOID(upsert(tx, message, Kind::kMeeting,
                        contract::types::extraction::MeetingVariant{MeetingExtraction{when, what}},
                        nullptr, false, std::nullopt));
  return {};
}

}  // namespace orvel::triage::extraction
