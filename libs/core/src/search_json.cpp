// JSON forms of chips and parse errors, as the front end receives them: each record is
// declared once for the contract's codec engine, which writes its keys in declaration order.
#include <nlohmann/json.hpp>

#include "orvel/contract/codec.h"
#include "orvel/core/search.h"

namespace orvel::core::search {

using contract::Presence;
using contract::RecordBuilder;
using contract::TypeInfo;

ORVEL_CONTRACT_TYPE(SearchChip) {
  static const TypeInfo info = RecordBuilder<SearchChip>("SearchChip")
                                   .field("op", &SearchChip::op, Presence::kOptional)
                                   .field("value", &SearchChip::value)
                                   .field("negated", &SearchChip::negated)
                                   .field("start", &SearchChip::start)
                                   .field("end", &SearchChip::end)
                                   .unpublished()
                                   .build();
  return info;
}

ORVEL_CONTRACT_TYPE(SearchParseError) {
  static const TypeInfo info = RecordBuilder<SearchParseError>("SearchParseError")
                                   .field("start", &SearchParseError::start)
                                   .field("end", &SearchParseError::end)
                                   .field("reason", &SearchParseError::reason)
                                   .unpublished()
                                   .build();
  return info;
}

// Only the chips and errors of a parse travel; the condition tree stays in C++.
ORVEL_CONTRACT_TYPE(ParseResult) {
  static const TypeInfo info = RecordBuilder<ParseResult>("ParseResult")
                                   .field("chips", &ParseResult::chips)
                                   .field("errors", &ParseResult::errors)
                                   .unpublished()
                                   .build();
  return info;
}

namespace {

// The writer refuses only text that is not UTF-8. The parser never yields such text (bad
// bytes read as U+FFFD); a record built by hand with broken text is written as null.
template <typename Record>
std::string text_of(const Record& record) {
  auto text = contract::to_text(record);
  return text ? *text : "null";
}

template <typename Record>
nlohmann::json value_of(const Record& record) {
  auto value = contract::to_value(record);
  return value ? *value : nlohmann::json(nullptr);
}

}  // namespace

void to_json(nlohmann::json& out, const SearchChip& chip) { out = value_of(chip); }

void to_json(nlohmann::json& out, const SearchParseError& error) { out = value_of(error); }

void to_json(nlohmann::ordered_json& out, const SearchChip& chip) {
  out = nlohmann::ordered_json::parse(text_of(chip));
}

void to_json(nlohmann::ordered_json& out, const SearchParseError& error) {
  out = nlohmann::ordered_json::parse(text_of(error));
}

std::string chips_and_errors_json_text(const ParseResult& result) { return text_of(result); }

}  // namespace orvel::core::search
