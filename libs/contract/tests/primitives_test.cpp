// Identifiers, UUIDs, wire primitives, the error record, enumerations, badges, money and
// the operation edges.
#include <algorithm>
#include <cmath>
#include <limits>
#include <set>
#include <unordered_set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "fixture.h"
#include "orvel/contract/enums.h"
#include "orvel/contract/error.h"
#include "orvel/contract/ids.h"
#include "orvel/contract/json_int.h"
#include "orvel/contract/operation.h"
#include "orvel/contract/types/common.h"
#include "orvel/contract/wire.h"

namespace orvel::contract {
namespace {

using ::orvel::contract::testing::ErrorIs;
using ::orvel::contract::testing::IsOk;
using ::orvel::contract::testing::KindIs;

using nlohmann::json;

// Goes through to_value, so the text shows object keys in sorted order, because nlohmann::json
// keeps an object in an ordered map. to_text writes declaration order instead, and an expected
// string copied from one writer to the other can fail although the data is equal.
template <class T>
std::string value_text(const T& v) {
  // A failed conversion makes value() fail at once here, so a test using this helper never
  // compares against an empty text.
  return to_value(v).value().dump();
}

// T cannot be deduced from the argument, so callers name it. Success gives "ok", which matches no
// expected error message, so an input that is accepted by mistake shows up as a plain text
// mismatch.
template <class T>
std::string read_error(std::string_view text) {
  // json::parse throws on malformed JSON, so the text must be well formed. It also keeps a single
  // entry for a repeated key, which is why duplicate key checks go through from_text instead.
  auto r = from_value<T>(json::parse(text));
  return r ? "ok" : r.error().message;
}

TEST(Identifiers, JsonFormAndDisplay) {
  // Numeric identifiers travel as a bare JSON number, without quotes or a wrapping object.
  ids::AccountId account{42};
  EXPECT_EQ(value_text(account), "42");
  EXPECT_EQ(account.to_string(), "42");
  EXPECT_EQ(from_value<ids::AccountId>(json(42))->value(), 42);
  // No conversion between JSON types takes place: the digits in quotes stay a string and are
  // refused.
  EXPECT_EQ(read_error<ids::AccountId>(R"("42")"), "invalid type: string \"42\", expected i64");
  // The parser stores 1.0 as floating point, and the reader decides by that stored type, so a
  // number without a fraction is still refused.
  EXPECT_EQ(read_error<ids::AccountId>("1.0"), "invalid type: floating point `1.0`, expected i64");

  auto draft = ids::DraftId::generate();
  const std::string text = to_value(draft)->get<std::string>();
  // 36 characters are 32 hexadecimal digits and 4 hyphens.
  EXPECT_EQ(text.size(), 36U);
  EXPECT_EQ(text, draft.to_string());
  EXPECT_EQ(draft.value().version(), 7);
  // Index 19 is the first digit of the fourth group: 8 + 1 + 4 + 1 + 4 + 1 characters come before
  // it. The RFC variant fixes its top two bits to 10, which leaves 8, 9, a or b.
  EXPECT_EQ(text[19] == '8' || text[19] == '9' || text[19] == 'a' || text[19] == 'b', true);
  EXPECT_EQ(from_value<ids::DraftId>(json(text)).value(), draft);
  EXPECT_EQ(read_error<ids::DraftId>("5"),
            "invalid type: integer `5`, expected a formatted UUID string");

  // Needs both the hash and equality of the identifier type: the two equal identifiers collapse
  // into one entry, so three values leave two.
  std::unordered_set<ids::ThreadId> set{ids::ThreadId{1}, ids::ThreadId{1}, ids::ThreadId{2}};
  EXPECT_EQ(set.size(), 2U);
  EXPECT_LT(ids::ThreadId{1}, ids::ThreadId{2});
}

// Compares texts rather than numbers. This works because the time prefix has a fixed width and
// lower-case hexadecimal digits, so string order is the same as numeric order.
TEST(Identifiers, Version7IdsAreUniqueAndTimeOrdered) {
  std::set<std::string> seen;
  std::string previous_time;
  for (int k = 0; k < 200; ++k) {
    const std::string id = ids::ActionId::generate().to_string();
    // insert reports false in second when the text is already in the set, so a repeated identifier
    // fails at the iteration that made it.
    EXPECT_TRUE(seen.insert(id).second);
    // 13 characters are 8 digits, a hyphen and 4 digits: 12 digits of 4 bits give the 48 bits.
    const std::string time = id.substr(0, 13);  // 48-bit millisecond clock
    // Equality is allowed because several identifiers can be made within one millisecond. The
    // digits after the prefix are left out, so no order is claimed among identifiers of the same
    // millisecond.
    EXPECT_GE(time, previous_time);
    previous_time = time;
  }
}

// Accepted spellings end in one canonical text, and refused ones must give the exact message.
// Without hyphens a wrong size is reported as a length; with hyphens, braces or the URN prefix the
// groups are checked instead.
TEST(Uuid, AcceptedFormsAndFailures) {
  const std::string canonical = "67e55044-10b1-426f-9247-bb680e5fe0c8";
  struct Case {
    std::string input;
    std::string expected;  // canonical text or the error message
  };
  // Character positions in the messages count from 1, in bytes: the bad g is the last of 36
  // characters and is reported at 36. The accented letter follows 24 characters of groups and
  // hyphens and 10 more digits, so it is at 35, although it takes two bytes. Groups count from 0,
  // and the first wrong one is named: in 67e5504-410b1-... group 0 has 7 digits and group 1 has 5,
  // and group 0 is reported.
  const Case cases[] = {
      {"67e55044-10b1-426f-9247-bb680e5fe0c8", canonical},
      {"67E55044-10B1-426F-9247-BB680E5FE0C8", canonical},
      {"67e5504410b1426f9247bb680e5fe0c8", canonical},
      {"{67e55044-10b1-426f-9247-bb680e5fe0c8}", canonical},
      {"urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8", canonical},
      {"abc", "UUID parsing failed: invalid length: found 3"},
      {"67e55044-10b1-426f-9247", "UUID parsing failed: invalid group count: expected 5, found 4"},
      {"67e5504-410b1-426f-9247-bb680e5fe0c8",
       "UUID parsing failed: invalid group length in group 0: expected 8, found 7"},
      {"67e55044-10b1-426f-9247-bb680e5fe0cg",
       "UUID parsing failed: invalid character: found `g` at 36"},
      {"", "UUID parsing failed: invalid length: found 0"},
      // Braces and the URN prefix wrap only the hyphenated form.
      {"{67e5504410b1426f9247bb680e5fe0c8}",
       "UUID parsing failed: invalid group count: expected 5, found 1"},
      {"urn:uuid:67e5504410b1426f9247bb680e5fe0c8",
       "UUID parsing failed: invalid group count: expected 5, found 1"},
      {"{}", "UUID parsing failed: invalid group count: expected 5, found 1"},
      {"URN:UUID:67e55044-10b1-426f-9247-bb680e5fe0c8",
       "UUID parsing failed: invalid character: found `U` at 1"},
      {"{67e55044-10b1-426f-9247-bb680e5fe0c}",
       "UUID parsing failed: invalid group length in group 4: expected 12, found 11"},
      {"67e55044-10b1-426f-9247-bb680e5fe0é",
       "UUID parsing failed: invalid character: found `é` at 35"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto r = Uuid::parse(c.input);
    // Comparing the written text, not the input, proves that capitals, braces and the prefix are
    // gone after parsing.
    if (r) {
      EXPECT_EQ(r->to_string(), c.expected);
    } else {
      EXPECT_EQ(r.error().kind, DecodeErrorKind::kInvalidUuid);
      EXPECT_EQ(r.error().message, c.expected);
    }
  }
}

// One patch over text and one over a 16-bit number, so the cases can test the patch form itself
// and also the range check of the value inside it.
struct Patched {
  wire::Patch<std::string> subject;
  wire::Patch<std::uint16_t> track_days;
};
// Describes Patched to the readers and writers. kPatchKeep makes an absent key read as keep and
// makes keep disappear when written, so {} reads and writes back as {}. The wire key trackDays is
// given by hand and differs from the member name.
ORVEL_CONTRACT_TYPE(Patched) {
  // Built on the first call and kept for the life of the program, so the returned reference stays
  // valid.
  static const TypeInfo info = RecordBuilder<Patched>("Patched", Strictness::kStrict)
                                   .field("subject", &Patched::subject, Presence::kPatchKeep)
                                   .field("trackDays", &Patched::track_days, Presence::kPatchKeep)
                                   .build();
  return info;
}

// A patch has two accepted shapes: an object with type and value, and an array of exactly two
// elements in that order. Accepted input is written back in the object shape, which shows that the
// shape read does not survive.
TEST(Patch, ReadingFormsFromAValue) {
  struct Case {
    std::string_view input;
    std::string_view expected;  // text of the read record, or the error
  };
  // keep and clear carry no data, so their value may be absent or null, but 5 is refused. set
  // needs a value of the inner type: "" is accepted, null is not. In the object shape the tag may
  // also be {"set":null}, an object with one key and a null inside; the array shape takes the tag
  // as a string only. For trackDays 65535 is the largest value that fits 16 bits, so 65536 and -1
  // are refused for range and 2.5 for its type.
  const Case cases[] = {
      {R"({})", "{}"},
      {R"({"subject":{"type":"keep"}})", "{}"},
      {R"({"subject":{"type":"keep","value":null}})", "{}"},
      {R"({"subject":["keep",null]})", "{}"},
      {R"({"subject":{"value":null,"type":"clear"}})", R"({"subject":{"type":"clear"}})"},
      {R"({"subject":{"value":"Hello","type":"set"}})",
       R"({"subject":{"type":"set","value":"Hello"}})"},
      {R"({"subject":{"type":"set","value":"x","note":1}})",
       R"({"subject":{"type":"set","value":"x"}})"},
      {R"({"subject":{"type":{"set":null},"value":"x"}})",
       R"({"subject":{"type":"set","value":"x"}})"},
      {R"({"subject":["set",""]})", R"({"subject":{"type":"set","value":""}})"},
      {R"({"trackDays":{"type":"set","value":65535}})",
       R"({"trackDays":{"type":"set","value":65535}})"},
      {R"({"subject":["keep"]})", "invalid length 1, expected adjacently tagged enum Patch"},
      {R"({"subject":[]})", "invalid length 0, expected adjacently tagged enum Patch"},
      {R"({"subject":["set","x",1]})", "invalid length 3, expected fewer elements in array"},
      {R"({"subject":[1,"x"]})", "invalid type: integer `1`, expected variant identifier"},
      {R"({"subject":null})", "invalid type: null, expected adjacently tagged enum Patch"},
      {R"({"subject":"x"})", "invalid type: string \"x\", expected adjacently tagged enum Patch"},
      {R"({"subject":{"type":"set"}})", "missing field `value`"},
      {R"({"subject":{"value":"x"}})", "missing field `type`"},
      {R"({"subject":{}})", "missing field `type`"},
      {R"({"subject":{"type":"clear","value":5}})",
       "invalid type: integer `5`, expected unit variant Patch::Clear"},
      {R"({"subject":{"type":"keep","value":3}})",
       "invalid type: integer `3`, expected unit variant Patch::Keep"},
      {R"({"subject":{"type":"Set","value":"x"}})",
       "unknown variant `Set`, expected one of `keep`, `set`, `clear`"},
      {R"({"subject":{"type":1,"value":"x"}})",
       "invalid type: integer `1`, expected string or map"},
      {R"({"subject":{"type":{"set":1},"value":"x"}})", "invalid type: integer `1`, expected unit"},
      {R"({"subject":{"type":"set","value":null}})", "invalid type: null, expected a string"},
      // A tag object holds exactly one key; a tag of another kind is refused.
      {R"({"subject":{"type":{},"value":"x"}})",
       "invalid value: map, expected map with a single key"},
      {R"({"subject":{"type":{"set":null,"keep":null},"value":"x"}})",
       "invalid value: map, expected map with a single key"},
      {R"({"subject":{"type":{"Set":null},"value":"x"}})",
       "unknown variant `Set`, expected one of `keep`, `set`, `clear`"},
      {R"({"subject":{"type":{"set":{}},"value":"x"}})", "invalid type: map, expected unit"},
      {R"({"subject":{"type":["set"],"value":"x"}})",
       "invalid type: sequence, expected string or map"},
      // A value held before its tag is read by the reader the tag selects.
      {R"({"subject":{"value":5,"type":"keep"}})",
       "invalid type: integer `5`, expected unit variant Patch::Keep"},
      {R"({"subject":{"value":"x","type":"sett"}})",
       "unknown variant `sett`, expected one of `keep`, `set`, `clear`"},
      {R"({"subject":["sett","x"]})",
       "unknown variant `sett`, expected one of `keep`, `set`, `clear`"},
      {R"({"subject":[{"set":null},"x"]})", "invalid type: map, expected variant identifier"},
      {R"({"subject":["clear",5]})",
       "invalid type: integer `5`, expected unit variant Patch::Clear"},
      {R"({"trackDays":{"type":"set","value":65536}})",
       "invalid value: integer `65536`, expected u16"},
      {R"({"trackDays":{"type":"set","value":-1}})", "invalid value: integer `-1`, expected u16"},
      {R"({"trackDays":{"type":"set","value":2.5}})",
       "invalid type: floating point `2.5`, expected u16"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.input));
    auto r = from_value<Patched>(json::parse(c.input));
    // One string serves both outcomes, so an input that changes from accepted to refused prints
    // its error message next to the text that was expected.
    EXPECT_EQ(r ? to_text(*r).value() : r.error().message, c.expected);
  }
}

// Reads the text directly, since a parsed json value has already dropped the repeated key and
// could not show the error.
TEST(Patch, RepeatedKeysInText) {
  // The repeated tag is refused even though both copies say set.
  EXPECT_EQ(
      from_text<Patched>(R"({"subject":{"type":"set","type":"set","value":"x"}})").error().kind,
      DecodeErrorKind::kDuplicateField);
  // The column is that of the closing quote of the second key. The text before it takes 24
  // characters, and "value" with its quotes covers columns 25 to 31. The error comes before the
  // tag has been seen, so the check does not depend on which variant is being read.
  EXPECT_EQ(
      from_text<Patched>(R"({"subject":{"value":"x","value":"y","type":"set"}})").error().message,
      "duplicate field `value` at line 1 column 31");
  // Here the tag comes first, so the value is already read when the second one arrives, and it
  // must not be overwritten.
  EXPECT_EQ(
      from_text<Patched>(R"({"subject":{"type":"set","value":"x","value":"y"}})").error().kind,
      DecodeErrorKind::kDuplicateField);
}

TEST(Patch, WritersOmitKeepAndValueOfUnitVariants) {
  // A default patch is keep, so a record that nobody filled in asks for no change and writes no
  // keys.
  Patched p;
  EXPECT_EQ(to_text(p).value(), "{}");
  // A patch written by itself has no enclosing key to leave out, so keep appears as a tagged
  // object. It is the record field that omits it, not the patch writer.
  EXPECT_EQ(to_text(wire::Patch<std::string>::keep()).value(), R"({"type":"keep"})");
  EXPECT_EQ(to_text(wire::Patch<std::string>::clear()).value(), R"({"type":"clear"})");
  EXPECT_EQ(to_text(wire::Patch<std::string>::set("Berlin")).value(),
            R"({"type":"set","value":"Berlin"})");
  // Both writers agree here only because type comes before value in the alphabet as well as in the
  // declaration.
  EXPECT_EQ(value_text(wire::Patch<std::string>::set("Berlin")),
            R"({"type":"set","value":"Berlin"})");
}

TEST(WirePrimitives, PageEmptyTsMoney) {
  // An absent cursor is written as an explicit null, so the nextCursor key is present on a last
  // page too. This differs from a patch field, whose key disappears.
  wire::Page<ids::ThreadId> page{{ids::ThreadId{1}, ids::ThreadId{2}}, std::nullopt, wire::Rev{9}};
  EXPECT_EQ(to_text(page).value(), R"({"items":[1,2],"nextCursor":null,"rev":9})");
  page.next_cursor = "c1";
  EXPECT_EQ(value_text(page), R"({"items":[1,2],"nextCursor":"c1","rev":9})");

  EXPECT_THAT(from_value<wire::Empty>(json::object()), IsOk());
  // Empty refuses unknown keys, whereas Money below drops them. Extra keys are therefore a matter
  // of the type being read, not a general rule of the reader.
  EXPECT_EQ(read_error<wire::Empty>(R"({"x":1})"), "unknown field `x`, there are no fields");
  EXPECT_EQ(value_text(wire::Empty{}), "{}");

  EXPECT_EQ(value_text(wire::Ts{1700000000000}), "1700000000000");
  // Time stamps compare by their number, and on the wire they are that bare number.
  EXPECT_LT(wire::Ts{1}, wire::Ts{2});

  struct Case {
    std::string_view input;
    std::string_view expected;
  };
  // The positional form follows declaration order, so [250,"EUR"] reads and ["EUR",250] fails at
  // its first element. Amounts must be stored as integers: 2e3 equals 2000 but parses as floating
  // point and is refused like 19.99. 9223372036854775808 is one above the signed 64-bit maximum.
  // Negative amounts and an empty currency are accepted, so this type checks the shape and range
  // and not the meaning. With both keys missing, the first declared one is named.
  const Case money[] = {
      {R"({"amountMinor":1999,"currency":"EUR","note":"x"})",
       R"({"amountMinor":1999,"currency":"EUR"})"},
      {R"([250,"EUR"])", R"({"amountMinor":250,"currency":"EUR"})"},
      {R"(["EUR",250])", "invalid type: string \"EUR\", expected i64"},
      {R"({"amountMinor":19.99,"currency":"EUR"})",
       "invalid type: floating point `19.99`, expected i64"},
      {R"({"currency":"EUR"})", "missing field `amountMinor`"},
      {R"({})", "missing field `amountMinor`"},
      {R"({"amountMinor":-5,"currency":""})", R"({"amountMinor":-5,"currency":""})"},
      {R"({"amountMinor":9223372036854775808,"currency":"EUR"})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"amountMinor":2e3,"currency":"EUR"})",
       "invalid type: floating point `2000.0`, expected i64"},
      {R"([1999])", "invalid length 1, expected struct Money with 2 elements"},
      {R"([1999,"EUR",0])", "invalid length 3, expected fewer elements in array"},
  };
  for (const auto& c : money) {
    SCOPED_TRACE(std::string(c.input));
    auto r = from_value<wire::Money>(json::parse(c.input));
    EXPECT_EQ(r ? to_text(*r).value() : r.error().message, c.expected);
  }
}

// A number that is not finite is written as null, in both written forms, and null reads
// back as not a number.
TEST(WirePrimitives, FiniteOrNullWritesNullForNoNumber) {
  // written is also the source of the null check below, so a value that has no JSON number is
  // marked by the text "null" alone.
  struct Case {
    float value;
    std::string_view written;
  };
  // The finite samples are exact in binary, so their text is short and free of rounding digits.
  // -1.0 keeps its decimal point, which marks it as floating point when read again.
  const Case cases[] = {
      {0.25F, "0.25"},
      {-1.0F, "-1.0"},
      {std::numeric_limits<float>::quiet_NaN(), "null"},
      {std::numeric_limits<float>::infinity(), "null"},
      {-std::numeric_limits<float>::infinity(), "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.written));
    const wire::FiniteOrNull n = c.value;
    EXPECT_THAT(to_text(n), ::testing::Optional(std::string(c.written)));
    // Stops the test before the arrow below is used on a failed result.
    ASSERT_THAT(to_value(n), IsOk());
    EXPECT_EQ(to_value(n)->is_null(), c.written == "null");
  }
  // Writing loses which non-finite value it was: infinity is written as null and null reads as not
  // a number, so an infinity does not survive a round trip.
  auto read = from_value<wire::FiniteOrNull>(json(nullptr));
  ASSERT_THAT(read, IsOk());
  // isnan is needed because not a number compares unequal even to itself, so EXPECT_EQ would fail
  // on the right result.
  EXPECT_TRUE(std::isnan(static_cast<float>(*read)));
  EXPECT_EQ(static_cast<float>(from_value<wire::FiniteOrNull>(json(0.5)).value()), 0.5F);
}

TEST(ApiErrorModel, HelpersAndWrittenForm) {
  // fields sets the code and the message itself. An empty list still gives a details object with
  // an empty array, not null details.
  auto e = error::ApiError::fields({});
  EXPECT_EQ(value_text(e), R"({"code":"VALIDATION_FAILED","details":{"fields":[],"type":"fields"},)"
                           R"("message":"validation failed","retryable":false})");
  // with_details replaces the details and leaves the code and message alone: the result is still
  // VALIDATION_FAILED, but the list with "subject" is gone.
  auto retried = error::ApiError::fields({{"subject", "too long"}})
                     .with_details(error::details::RetryAfter{5000});
  EXPECT_EQ(retried.code, error::ErrorCode::kValidationFailed);
  // Declaration order: code, message, details, retryable, with the tag first inside details. The
  // same kind of error above, printed through value_text, has details before message.
  EXPECT_EQ(to_text(retried).value(),
            R"({"code":"VALIDATION_FAILED","message":"validation failed",)"
            R"("details":{"type":"retryAfter","ms":5000},"retryable":false})");

  // With only a code and a message, details are written as null and retryable is false.
  error::ApiError plain{error::ErrorCode::kNotFound, "draft not found"};
  EXPECT_EQ(to_text(plain).value(),
            R"({"code":"NOT_FOUND","message":"draft not found","details":null,"retryable":false})");
  // Details can be written alone; the tag comes from the type held, and its fields stand beside
  // the tag in the same object.
  EXPECT_EQ(to_text(error::ErrorDetails{error::details::Revision{3, 5}}).value(),
            R"({"type":"revision","expected":3,"actual":5})");
  EXPECT_EQ(to_text(error::ErrorDetails{error::details::Credits{error::CreditsReason::kDailyCap}})
                .value(),
            R"({"type":"credits","reason":"daily_cap"})");
  EXPECT_EQ(std::string(error::wire_name(error::ErrorCode::kLlmRefused)), "LLM_REFUSED");
  EXPECT_EQ(std::string(error::wire_name(error::ErrorCode::kCancelled)), "CANCELLED");
  // The camel form treats an acronym like any other word: LLM_BUDGET_EXCEEDED becomes
  // LlmBudgetExceeded, with only the first letter of each part in capitals.
  EXPECT_EQ(error::camel_name(error::ErrorCode::kLlmBudgetExceeded), "LlmBudgetExceeded");
  EXPECT_EQ(error::camel_name(error::ErrorCode::kRateLimited), "RateLimited");
  EXPECT_EQ(error::camel_name(error::ErrorCode::kCancelled), "Cancelled");
}

// Every code by its position, and every kind of details as both writers give it.
TEST(ApiErrorModel, EveryCodeAndDetailWritten) {
  // The position in this array must equal the numeric value of the enumerator. A code inserted in
  // the middle of the enumeration shifts those behind it and fails here, so this list has to
  // change in the same place; LLM_CREDITS_EXHAUSTED stands last, after INTERNAL.
  constexpr const char* kCodes[] = {
      "VALIDATION_FAILED",    "NOT_FOUND",          "CONFLICT",
      "PERMISSION_DENIED",    "INSUFFICIENT_SCOPE", "READ_ONLY_ACCOUNT",
      "AUTH_REAUTH_REQUIRED", "RATE_LIMITED",       "OFFLINE",
      "PROVIDER_UNAVAILABLE", "LLM_NOT_CONFIGURED", "LLM_BUDGET_EXCEEDED",
      "LLM_REFUSED",          "LLM_INVALID_OUTPUT", "APPROVAL_REQUIRED",
      "SEND_OUTCOME_UNKNOWN", "UNDO_UNAVAILABLE",   "CANCELLED",
      "UNSUPPORTED",          "INTERNAL",           "LLM_CREDITS_EXHAUSTED"};
  for (std::size_t i = 0; i < std::size(kCodes); ++i) {
    const error::ApiError e{static_cast<error::ErrorCode>(i), "m"};
    // value_or turns a failed write into an empty text, so the comparison fails and the loop goes
    // on to the next code.
    EXPECT_EQ(to_text(e).value_or(""), std::string(R"({"code":")") + kCodes[i] +
                                           R"(","message":"m","details":null,"retryable":false})");
  }
  // Given in capitals on purpose: the expected texts below are in lower case, which shows that the
  // parsed value is written and not the original spelling.
  const auto approval =
      from_value<ids::ApprovalId>(json("0190A5B8-1C2D-7E3F-8A4B-5C6D7E8F9A0B")).value();
  // Two texts for one value, because the two writers order keys differently. A new kind of details
  // needs both.
  struct Case {
    error::ErrorDetails details;
    const char* text;   // declaration order
    const char* value;  // printed from the value: sorted keys
  };
  // The numbers sit at the edges of their types: 18446744073709551615 is the unsigned 64-bit
  // maximum and 4294967295 the unsigned 32-bit one, and neither may turn negative or become
  // floating point. In the first case the quote is escaped while U+2028 passes through unescaped.
  // An empty undo list is written as [], not left out.
  const Case cases[] = {
      {error::details::Fields{{{"a\"b", "\u2028"}}},
       "{\"type\":\"fields\",\"fields\":[{\"field\":\"a\\\"b\",\"reason\":\"\u2028\"}]}",
       "{\"fields\":[{\"field\":\"a\\\"b\",\"reason\":\"\u2028\"}],\"type\":\"fields\"}"},
      {error::details::Account{ids::AccountId(-3)}, R"({"type":"account","accountId":-3})",
       R"({"accountId":-3,"type":"account"})"},
      {error::details::RetryAfter{18446744073709551615ULL},
       R"({"type":"retryAfter","ms":18446744073709551615})",
       R"({"ms":18446744073709551615,"type":"retryAfter"})"},
      {error::details::Approval{approval},
       R"({"type":"approval","approvalId":"0190a5b8-1c2d-7e3f-8a4b-5c6d7e8f9a0b"})",
       R"({"approvalId":"0190a5b8-1c2d-7e3f-8a4b-5c6d7e8f9a0b","type":"approval"})"},
      {error::details::Undo{{}}, R"({"type":"undo","changedFields":[]})",
       R"({"changedFields":[],"type":"undo"})"},
      {error::details::Revision{4294967295U, 0},
       R"({"type":"revision","expected":4294967295,"actual":0})",
       R"({"actual":0,"expected":4294967295,"type":"revision"})"},
      {error::details::Credits{error::CreditsReason::kInsufficientCredits},
       R"({"type":"credits","reason":"insufficient_credits"})",
       R"({"reason":"insufficient_credits","type":"credits"})"},
      {error::details::Credits{error::CreditsReason::kKeyMonthlyLimit},
       R"({"type":"credits","reason":"key_monthly_limit"})",
       R"({"reason":"key_monthly_limit","type":"credits"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(to_text(c.details).value_or(""), c.text);
    EXPECT_EQ(value_text(c.details), c.value);
  }
}

// Reads from a parsed value. The buffered reader tested further down accepts slightly different
// forms and words some errors differently, so a change to one reader has to be checked against
// both tables.
TEST(ApiErrorModel, ReadingDetails) {
  struct Case {
    std::string_view input;
    std::string_view expected;
  };
  // details may be absent and then reads as null, while code, message and retryable are required
  // and are reported missing in declaration order. Unknown keys are dropped at the top level,
  // inside details and inside a field entry. In a positional form the tag is not counted: ["undo"]
  // has length 0 for a variant with 1 element. Names match exactly, so RetryAfter and offline are
  // unknown. The listed alternatives follow declaration order and are part of the message, so a
  // new code or kind changes these texts.
  const Case cases[] = {
      {R"({"code":"RATE_LIMITED","message":"m","retryable":true})",
       R"({"code":"RATE_LIMITED","message":"m","details":null,"retryable":true})"},
      {R"({"code":"RATE_LIMITED","message":"m","details":null,"retryable":true,"extra":[1]})",
       R"({"code":"RATE_LIMITED","message":"m","details":null,"retryable":true})"},
      {R"({"code":"RATE_LIMITED","message":"m"})", "missing field `retryable`"},
      {R"(["OFFLINE","m",{"type":"retryAfter","ms":1500,"x":1},true])",
       R"({"code":"OFFLINE","message":"m","details":{"type":"retryAfter","ms":1500},"retryable":true})"},
      {R"({"code":"X","message":"m","retryable":true})",
       "unknown variant `X`, expected one of `VALIDATION_FAILED`, `NOT_FOUND`, `CONFLICT`, "
       "`PERMISSION_DENIED`, `INSUFFICIENT_SCOPE`, `READ_ONLY_ACCOUNT`, "
       "`AUTH_REAUTH_REQUIRED`, `RATE_LIMITED`, `OFFLINE`, `PROVIDER_UNAVAILABLE`, "
       "`LLM_NOT_CONFIGURED`, `LLM_BUDGET_EXCEEDED`, `LLM_REFUSED`, `LLM_INVALID_OUTPUT`, "
       "`APPROVAL_REQUIRED`, `SEND_OUTCOME_UNKNOWN`, `UNDO_UNAVAILABLE`, `CANCELLED`, "
       "`UNSUPPORTED`, `INTERNAL`, `LLM_CREDITS_EXHAUSTED`"},
      {R"({"code":"OFFLINE","message":"m","retryable":true,"details":{"type":"retryAfter","ms":-1}})",
       "invalid value: integer `-1`, expected u64"},
      {R"({"code":"OFFLINE","message":"m","retryable":true,"details":{"type":"retryAfter"}})",
       "missing field `ms`"},
      {R"({"code":"OFFLINE","message":"m","retryable":true,"details":{"type":"account","accountId":"7"}})",
       "invalid type: string \"7\", expected i64"},
      {R"({"code":"OFFLINE","message":"m","retryable":true,"details":{"type":"revision","expected":4294967296,"actual":3}})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"code":"OFFLINE","message":"m","retryable":true,"details":{"type":"revision"}})",
       "missing field `expected`"},
      {R"({"code":"OFFLINE","message":"m","retryable":true,"details":{"type":"credits","reason":{"daily_cap":null}}})",
       R"({"code":"OFFLINE","message":"m","details":{"type":"credits","reason":"daily_cap"},"retryable":true})"},
      {R"({"code":"OFFLINE","message":"m","retryable":true,"details":{"type":"credits","reason":"x"}})",
       "unknown variant `x`, expected one of `insufficient_credits`, `key_monthly_limit`, "
       "`daily_cap`"},
      {R"({"code":"OFFLINE","message":"m","retryable":true,"details":["undo",["a","b"]]})",
       R"({"code":"OFFLINE","message":"m","details":{"type":"undo","changedFields":["a","b"]},"retryable":true})"},
      {R"({"code":"OFFLINE","message":"m","retryable":true,"details":["undo"]})",
       "invalid length 0, expected struct variant ErrorDetails::Undo with 1 element"},
      {R"({"code":"OFFLINE","message":"m","retryable":true,"details":{"type":"fields","fields":[["f","r"]]}})",
       R"({"code":"OFFLINE","message":"m","details":{"type":"fields","fields":[{"field":"f","reason":"r"}]},"retryable":true})"},
      {R"({"code":"OFFLINE","message":"m","retryable":true,"details":{"type":"fields","fields":[["f"]]}})",
       "invalid length 1, expected struct FieldError with 2 elements"},
      {R"({"code":"OFFLINE","message":"m","retryable":true,"details":{"type":"approval","approvalId":"67E55044-10B1-426F-9247-BB680E5FE0C8"}})",
       R"({"code":"OFFLINE","message":"m","details":{"type":"approval","approvalId":"67e55044-10b1-426f-9247-bb680e5fe0c8"},"retryable":true})"},
      {R"({"retryable":true})", "missing field `code`"},
      {R"({"retryable":true,"code":"OFFLINE"})", "missing field `message`"},
      {R"(["OFFLINE","m",null])", "invalid length 3, expected struct ApiError with 4 elements"},
      {R"({"code":"OFFLINE","message":1,"retryable":true})",
       "invalid type: integer `1`, expected a string"},
      {R"({"code":"OFFLINE","message":"m","retryable":"true"})",
       "invalid type: string \"true\", expected a boolean"},
      {R"({"code":"OFFLINE","message":"","retryable":false,"details":{"type":"revision","expected":2}})",
       "missing field `actual`"},
      {R"({"code":"OFFLINE","message":"m","retryable":true,"details":{"type":"fields","fields":[{"field":"f","reason":"r","x":1}]}})",
       R"({"code":"OFFLINE","message":"m","details":{"type":"fields","fields":[{"field":"f","reason":"r"}]},"retryable":true})"},
      {R"({"code":"OFFLINE","message":"m","retryable":true,"details":{"type":"undo","changedFields":[]}})",
       R"({"code":"OFFLINE","message":"m","details":{"type":"undo","changedFields":[]},"retryable":true})"},
      {R"({"code":"OFFLINE","message":"m","retryable":true,"details":{"type":"approval","approvalId":7}})",
       "invalid type: integer `7`, expected a formatted UUID string"},
      {R"({"code":"OFFLINE","message":"m","retryable":true,"details":{"type":"nope"}})",
       "unknown variant `nope`, expected one of `fields`, `account`, `retryAfter`, `approval`, "
       "`undo`, `revision`, `credits`"},
      {R"({"code":"OFFLINE","message":"m","retryable":true,"details":{"type":"RetryAfter","ms":1}})",
       "unknown variant `RetryAfter`, expected one of `fields`, `account`, `retryAfter`, "
       "`approval`, `undo`, `revision`, `credits`"},
      {R"({"code":"offline","message":"m","retryable":true})",
       "unknown variant `offline`, expected one of `VALIDATION_FAILED`, `NOT_FOUND`, `CONFLICT`, "
       "`PERMISSION_DENIED`, `INSUFFICIENT_SCOPE`, `READ_ONLY_ACCOUNT`, "
       "`AUTH_REAUTH_REQUIRED`, `RATE_LIMITED`, `OFFLINE`, `PROVIDER_UNAVAILABLE`, "
       "`LLM_NOT_CONFIGURED`, `LLM_BUDGET_EXCEEDED`, `LLM_REFUSED`, `LLM_INVALID_OUTPUT`, "
       "`APPROVAL_REQUIRED`, `SEND_OUTCOME_UNKNOWN`, `UNDO_UNAVAILABLE`, `CANCELLED`, "
       "`UNSUPPORTED`, `INTERNAL`, `LLM_CREDITS_EXHAUSTED`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.input));
    auto r = from_value<error::ApiError>(json::parse(c.input));
    // Writing the error back normalises it: positional input returns as objects and UUID capitals
    // become small.
    EXPECT_EQ(r ? to_text(*r).value() : r.error().message, c.expected);
  }
}

// An error carried inside a union body is read from buffered content, where enumeration
// names may also come as {"NAME": {}}.
struct Failed {
  // This member makes the error a nested body, so it is read by the buffered reader and not
  // directly from the text.
  error::ApiError error;
};
// Carries no data; it gives the union a second variant, so the tag really has to choose.
struct Done {};
using Frame = std::variant<Done, Failed>;

}  // namespace
// The unnamed namespace is closed above because a specialization has to be declared in a namespace
// that encloses the primary template. Frame stays visible here, since names of an unnamed
// namespace can be used in the one around it.
template <>
struct TypeOf<Frame> {
  static const TypeInfo& get() {
    // The calls are order dependent: field belongs to the variant named just before it, so the
    // error field must follow Failed. The first string of a variant is its tag on the wire, as in
    // "type":"failed".
    static const TypeInfo info = UnionBuilder<Frame>("Frame")
                                     .variant<Done>("done", "Done")
                                     .variant<Failed>("failed", "Failed")
                                     .field("error", &Failed::error)
                                     .build();
    return info;
  }
};
namespace {

TEST(ApiErrorModel, ReadFromBufferedFrame) {
  // The error key comes before type, so its content has to be held until the tag says which
  // variant it belongs to. That buffered content accepts {"RATE_LIMITED":{}} and {"daily_cap":{}},
  // with an empty object where the other reader wants null.
  auto frame = from_text<Frame>(
      R"({"error":{"code":{"RATE_LIMITED":{}},"message":"m","retryable":true,)"
      R"("details":{"type":"credits","reason":{"daily_cap":{}}}},"type":"failed"})");
  // Must be fatal, because the next line dereferences the result.
  ASSERT_THAT(frame, IsOk());
  // std::get throws if another variant was chosen, so a wrong tag lookup also fails the test.
  const auto& e = std::get<Failed>(*frame).error;
  EXPECT_EQ(e.code, error::ErrorCode::kRateLimited);
  EXPECT_EQ(e.details,
            error::ErrorDetails{error::details::Credits{error::CreditsReason::kDailyCap}});
  // The same forms are refused in an operation input read from a parsed value.
  EXPECT_EQ(
      read_error<error::ApiError>(R"({"code":{"RATE_LIMITED":{}},"message":"m","retryable":true})"),
      "invalid type: map, expected unit");
  auto missing = from_text<Frame>(R"({"type":"failed","error":{"code":"OFFLINE","message":"m"}})");
  ASSERT_THAT(missing, ErrorIs(KindIs(DecodeErrorKind::kMissingField)));
  // Only the start is compared, since an error read from text can carry a position behind the
  // message, as the duplicate field case of Patch shows.
  EXPECT_THAT(missing.error().message, ::testing::StartsWith("missing field `retryable`"));
}

// The error body itself in the buffered reader: positional form, null details, the
// enumeration forms of the code, and the order of missing keys.
TEST(ApiErrorModel, BufferedErrorBody) {
  struct Case {
    std::string_view error;
    // Successful results are compared as a prefix as well, so the complete text belongs here. An
    // empty string would match anything.
    std::string_view expected;  // the error read back as text, or an error message prefix
  };
  // A short array names the type, "struct ApiError with 4 elements", while a long one gives only
  // "4 elements in sequence"; the reader of parsed values says "fewer elements in array" for
  // excess elements in other types. Repeated keys are still seen here and refused, which a parsed
  // value could not report. retryable takes neither 1 nor null: there is no conversion to a
  // boolean.
  const Case cases[] = {
      {R"(["OFFLINE","m",null,true])",
       R"({"code":"OFFLINE","message":"m","details":null,"retryable":true})"},
      {R"(["OFFLINE","m",["retryAfter",5],false])",
       R"({"code":"OFFLINE","message":"m","details":{"type":"retryAfter","ms":5},"retryable":false})"},
      {R"({"code":"OFFLINE","message":"m","details":null,"retryable":true})",
       R"({"code":"OFFLINE","message":"m","details":null,"retryable":true})"},
      {R"({"code":{"OFFLINE":null},"message":"","retryable":false,"x":{"y":[1]}})",
       R"({"code":"OFFLINE","message":"","details":null,"retryable":false})"},
      {R"(["OFFLINE","m",null])", "invalid length 3, expected struct ApiError with 4 elements"},
      {R"(["OFFLINE","m",null,true,1])", "invalid length 5, expected 4 elements in sequence"},
      {R"(7)", "invalid type: integer `7`, expected struct ApiError"},
      {R"({"code":{"OFFLINE":null,"CONFLICT":null},"message":"m","retryable":true})",
       "invalid value: map, expected map with a single key"},
      {R"({"code":{"OFFLINE":1},"message":"m","retryable":true})", "invalid type"},
      {R"({"code":"Offline","message":"m","retryable":true})", "unknown variant `Offline`"},
      {R"({"code":"OFFLINE","code":"OFFLINE","message":"m","retryable":true})",
       "duplicate field `code`"},
      {R"({"retryable":true})", "missing field `code`"},
      {R"({"code":"OFFLINE","retryable":true})", "missing field `message`"},
      {R"({})", "missing field `code`"},
      {R"({"code":"OFFLINE","message":null,"retryable":true})",
       "invalid type: null, expected a string"},
      {R"({"code":"OFFLINE","message":"m","retryable":1})",
       "invalid type: integer `1`, expected a boolean"},
      {R"({"code":"OFFLINE","message":"m","retryable":null})",
       "invalid type: null, expected a boolean"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.error));
    // Puts the body into a failed frame, so it goes through the union and does not reach the error
    // reader directly. The body is pasted in unescaped and must be valid JSON by itself.
    auto frame =
        from_text<Frame>(std::string(R"({"type":"failed","error":)") + std::string(c.error) + "}");
    // The error is taken out of the frame before writing, so the expected texts do not repeat the
    // frame around it.
    std::string got =
        frame ? to_text(std::get<Failed>(*frame).error).value() : frame.error().message;
    EXPECT_THAT(got, ::testing::StartsWith(std::string(c.expected)));
  }
}

// Width and type checks hold in the buffered reader too, where numbers arrive as
// buffered content rather than a parsed value.
TEST(ApiErrorModel, BufferedDetailWidths) {
  struct Case {
    std::string_view details;
    // The empty string is a marker for success and is tested separately below, because as a prefix
    // it would match every message.
    std::string_view expected;  // error message prefix, or "" when it reads
  };
  // Pairs of values sit on both sides of a limit: 9223372036854775807 reads as an account and
  // 9223372036854775808 does not, and 4294967295 reads as a revision and 4294967296 does not. 1e3
  // and 3.0 are floating point and refused despite having no fraction. Lengths leave the tag out:
  // ["revision",1,2,3] reports 3 where 2 are expected. An empty array has no tag at all and
  // reports type as missing, whereas ["undo"] has a tag and lacks its field.
  const Case cases[] = {
      {R"({"type":"retryAfter","ms":18446744073709551615})", ""},
      {R"({"type":"retryAfter","ms":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"type":"retryAfter","ms":1.5})", "invalid type: floating point `1.5`, expected u64"},
      {R"({"type":"retryAfter","ms":1e3})", "invalid type: floating point `1000.0`, expected u64"},
      {R"({"type":"account","accountId":9223372036854775807})", ""},
      {R"({"type":"account","accountId":-9223372036854775808})", ""},
      {R"({"type":"account","accountId":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"type":"revision","expected":4294967295,"actual":0})", ""},
      {R"({"type":"revision","expected":-1,"actual":0})",
       "invalid value: integer `-1`, expected u32"},
      {R"({"type":"revision","expected":4294967296,"actual":3})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"type":"revision","actual":3})", "missing field `expected`"},
      {R"({"type":"revision"})", "missing field `expected`"},
      {R"({"type":"retryAfter","ms":1,"ms":2})", "duplicate field `ms`"},
      {R"({"type":"undo","changedFields":"a"})", "invalid type: string \"a\", expected a sequence"},
      {R"(["undo"])",
       "invalid length 0, expected struct variant ErrorDetails::Undo with 1 element"},
      {R"({"type":"credits","reason":"x"})",
       "unknown variant `x`, expected one of `insufficient_credits`, `key_monthly_limit`, "
       "`daily_cap`"},
      {R"(["revision",1,2])", ""},
      {R"(["revision",1])",
       "invalid length 1, expected struct variant ErrorDetails::Revision with 2 elements"},
      {R"(["revision",1,2,3])", "invalid length 3, expected 2 elements in sequence"},
      {R"({"ms":1})", "missing field `type`"},
      {R"([])", "missing field `type`"},
      {R"({"type":"retryAfter","type":"retryAfter","ms":1})", "duplicate field `type`"},
      {R"(5)", "invalid type: integer `5`, expected internally tagged enum ErrorDetails"},
      {R"({"type":2,"ms":1})", "invalid type: integer `2`, expected variant identifier"},
      {R"([2,1])", "invalid type: integer `2`, expected variant identifier"},
      {R"({"type":"fields","fields":"x"})", "invalid type: string \"x\", expected a sequence"},
      {R"({"type":"fields","fields":[3]})",
       "invalid type: integer `3`, expected struct FieldError"},
      {R"({"type":"fields","fields":[{"field":"f"}]})", "missing field `reason`"},
      {R"({"type":"fields","fields":[{"reason":"r"}]})", "missing field `field`"},
      {R"({"type":"fields","fields":[["f","r","x"]]})",
       "invalid length 3, expected 2 elements in sequence"},
      {R"({"type":"fields","fields":[{"field":"f","reason":"r","field":"g"}]})",
       "duplicate field `field`"},
      {R"({"type":"approval","approvalId":"{67e55044-10b1-426f-9247-bb680e5fe0c8}"})", ""},
      {R"({"type":"approval","approvalId":"67e55044"})", "UUID parsing failed: "},
      {R"({"type":"credits","reason":{"daily_cap":null}})", ""},
      {R"({"type":"credits","reason":{"daily_cap":{"x":1}}})", "invalid type"},
      {R"({"type":"credits","reason":{"daily_cap":null,"key_monthly_limit":null}})",
       "invalid value: map, expected map with a single key"},
      {R"({"type":"credits","reason":"Daily_cap"})", "unknown variant `Daily_cap`"},
      {R"({"type":"undo","changedFields":["a",1]})",
       "invalid type: integer `1`, expected a string"},
      {R"({"type":"revision","expected":3.0,"actual":3})",
       "invalid type: floating point `3.0`, expected u32"},
      {R"({"type":"account","accountId":"7"})", "invalid type: string \"7\", expected i64"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.details));
    // Two closing braces end the text, one for the error and one for the frame. The other error
    // fields are fixed and valid, so a failure can only come from the details.
    auto frame = from_text<Frame>(
        std::string(R"({"type":"failed","error":{"code":"OFFLINE","message":"","retryable":false,)"
                    R"("details":)") +
        std::string(c.details) + "}}");
    if (c.expected.empty()) {
      EXPECT_THAT(frame, IsOk());
    } else {
      // error() may be read only on a failed result, so an input that is accepted by mistake must
      // stop the test here.
      ASSERT_FALSE(frame.has_value());
      EXPECT_THAT(frame.error().message, ::testing::StartsWith(std::string(c.expected)));
    }
  }
}

TEST(Enumerations, ViewKeysOrderAndErrors) {
  using enums::SystemView;
  using enums::ViewKey;
  EXPECT_EQ(ViewKey("paper_trail").as_system(), SystemView::kPaperTrail);
  // Near misses of built-in keys: a capital, a space for the underscore, a leading space, an empty
  // key and a custom one. They give no value and no error, so callers have to handle the empty
  // result.
  for (const char* key : {"Paper_trail", "paper trail", "v:7", "", " primary"}) {
    EXPECT_EQ(ViewKey(key).as_system(), std::nullopt) << key;
  }
  // Byte for byte: a key that only looks like a built-in one (a NUL or other white space at
  // its end, capitals, an invisible character in front) names none.
  for (const std::string& key :
       {std::string("primary\0", 8), std::string("spam\u00a0"), std::string("spam\u3000"),
        std::string("URGENT"), std::string("\u200bother"), std::string("primary\n")}) {
    // The first key is built with an explicit length of 8, seven letters and the NUL. Without the
    // length the string would end at the NUL and be plain "primary", which does not test anything.
    EXPECT_EQ(ViewKey(key).as_system(), std::nullopt) << key;
  }
  // A key that names no built-in view is still a valid ViewKey and keeps its text through reading
  // and writing.
  EXPECT_EQ(to_text(from_value<ViewKey>(json("v:12")).value()).value(), R"("v:12")");

  EXPECT_EQ(from_value<enums::Origin>(json("mcp")).value(), enums::Origin::kMcp);
  EXPECT_EQ(read_error<enums::Scope>(R"("write")"),
            "unknown variant `write`, expected one of `read`, `draft`, `organize`, `send`, "
            "`admin`");
  // A parsed value allows null behind the name but not an empty object; the buffered reader
  // accepts both.
  EXPECT_EQ(read_error<enums::ImagePolicy>(R"({"never":{}})"), "invalid type: map, expected unit");
  EXPECT_EQ(from_value<enums::ImagePolicy>(json::parse(R"({"never":null})")).value(),
            enums::ImagePolicy::kNever);

  std::vector<enums::Topic> topics{enums::Topic::kSync, enums::Topic::kThread,
                                   enums::Topic::kApproval};
  // Orders by enumerator and not by name: the result is thread, sync, approval, while the alphabet
  // would put approval first.
  std::sort(topics.begin(), topics.end());
  EXPECT_EQ(to_text(topics).value(), R"(["thread","sync","approval"])");
  EXPECT_EQ(enums::wire_name(enums::Task::kCalendarAi), "calendar_ai");

  // Badges sort by variant in declaration order, then by their data, and hash by both.
  std::vector<enums::Badge> badges{enums::badge::Lang{"de"}, enums::badge::NoReply{3},
                                   enums::badge::Urgent{}, enums::badge::NoReply{1}};
  // The two noReply badges share a variant, so days decides and 1 comes before 3. lang ends up
  // last although its name sorts before noReply.
  std::sort(badges.begin(), badges.end());
  EXPECT_EQ(to_text(badges).value(),
            R"([{"type":"urgent"},{"type":"noReply","days":1},{"type":"noReply","days":3},)"
            R"({"type":"lang","lang":"de"}])");
  // The hash must agree with equality: NoReply{1} twice is one entry, NoReply{2} differs by its
  // data and Pinned by its variant, which makes 3.
  std::unordered_set<enums::Badge> distinct{enums::badge::NoReply{1}, enums::badge::NoReply{1},
                                            enums::badge::NoReply{2}, enums::badge::Pinned{}};
  EXPECT_EQ(distinct.size(), 3U);
  std::unordered_set<enums::ViewKey> keys{enums::ViewKey("v:1"), enums::ViewKey("v:1")};
  EXPECT_EQ(keys.size(), 1U);
}

// Reads text directly, so repeated keys are visible, and checks that unknown keys and optional
// data do not stop a list from being read.
TEST(Badges, StoredListReads) {
  using V = std::vector<enums::Badge>;
  struct Case {
    std::string_view input;
    std::string_view expected;
  };
  // tracking requires until, while sentAt may be missing, null or left off the end of the array;
  // without a value it is not written. Thus ["tracking",10] reads, ["tracking"] has length 0 and
  // fails, and ["tracking",10,4,5] has length 3 and fails. A repeated unknown key such as score is
  // ignored, but a repeated until or type is refused. One bad badge fails the whole list: an
  // urgent badge followed by a lang without its field gives only the error. A bare "urgent" is
  // refused, because a badge must be an object or an array.
  const Case cases[] = {
      {R"([{"type":"urgent","score":5}])", R"([{"type":"urgent"}])"},
      {R"([{"type":"tracking","until":10}])", R"([{"type":"tracking","until":10}])"},
      {R"([["tracking",10]])", R"([{"type":"tracking","until":10}])"},
      {R"([["tracking",10,4]])", R"([{"type":"tracking","until":10,"sentAt":4}])"},
      {R"([["tracking"]])",
       "invalid length 0, expected struct variant Badge::Tracking with 2 elements"},
      {R"([["noReply"]])",
       "invalid length 0, expected struct variant Badge::NoReply with 1 element"},
      {R"([["lang","de"]])", R"([{"type":"lang","lang":"de"}])"},
      {R"([{"type":"tracking","until":10,"sentAt":null}])", R"([{"type":"tracking","until":10}])"},
      {R"([{"sentAt":3,"type":"tracking","until":10}])",
       R"([{"type":"tracking","until":10,"sentAt":3}])"},
      {R"([{"type":"noReply","days":2,"why":"x"}])", R"([{"type":"noReply","days":2}])"},
      {R"([{"type":"snoozedUntil","until":7},{"type":"pinned"}])",
       R"([{"type":"snoozedUntil","until":7},{"type":"pinned"}])"},
      {R"([{"type":"tracking","sentAt":10}])", "missing field `until`"},
      {R"([{"type":"noReply","days":-1}])", "invalid value: integer `-1`, expected u32"},
      {R"([{"type":"snoozed"}])",
       "unknown variant `snoozed`, expected one of `urgent`, `vip`, `invite`, "
       "`backFromSnooze`, `noReply`, `pinned`, `tracking`, `queued`, `unknownSend`, "
       "`newSender`, `lookalike`, `authFail`, `draft`, `lang`, `aside`, `snoozedUntil`, "
       "`gated`, `aiDraft`"},
      {R"([{"type":"snoozedUntil"}])", "missing field `until`"},
      {R"([{"type":"lang"}])", "missing field `lang`"},
      {R"([{"type":"lang","lang":null}])", "invalid type: null, expected a string"},
      {R"([{"type":"urgent"},{"type":"lang"}])", "missing field `lang`"},
      {R"([{"type":"snoozedUntil","until":5,"until":6}])", "duplicate field `until`"},
      {R"([{"type":"pinned","type":"pinned"}])", "duplicate field `type`"},
      {R"([{"type":"noReply","days":4294967295}])", R"([{"type":"noReply","days":4294967295}])"},
      {R"([{"type":"noReply","days":4294967296}])",
       "invalid value: integer `4294967296`, expected u32"},
      {R"([{"type":"tracking","until":1.5}])", "invalid type: floating point `1.5`, expected i64"},
      {R"([["tracking",10,4,5]])", "invalid length 3, expected 2 elements in sequence"},
      {R"([["urgent",1]])", "invalid length 1, expected 0 elements in sequence"},
      {R"([])", R"([])"},
      {R"([{"type":"urgent","score":1,"score":2}])", R"([{"type":"urgent"}])"},
      {R"([{"type":0}])", "invalid type: integer `0`, expected variant identifier"},
      {R"([{"type":"noReply","days":1.0}])", "invalid type: floating point `1.0`, expected u32"},
      {R"([{"type":"tracking","until":10,"sentAt":"x"}])",
       "invalid type: string \"x\", expected i64"},
      {R"(["urgent"])", "invalid type: string \"urgent\", expected internally tagged enum Badge"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.input));
    auto r = from_text<V>(c.input);
    std::string got = r ? to_text(*r).value() : r.error().message;
    // Drops the position so the table need not hold columns. If the message has none, find returns
    // npos and substr keeps the whole text.
    if (!r) got = got.substr(0, got.find(" at line "));
    EXPECT_EQ(got, c.expected);
  }
  // Through a value the keys are sorted, so days stands before type, the reverse of the text form
  // above.
  EXPECT_EQ(value_text(enums::Badge{enums::badge::NoReply{3}}), R"({"days":3,"type":"noReply"})");
}

TEST(OperationEdges, FixedErrors) {
  // Operation edges replace the decoder's own message with a fixed one. The same input gives
  // "unknown field `x`, there are no fields" when read directly, but here the caller learns only
  // that the schema did not match, and details stay null.
  auto bad = decode_input<wire::Empty>(json::parse(R"({"x":1})"));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(to_text(bad.error()).value(),
            R"({"code":"VALIDATION_FAILED","message":"input does not match the operation schema",)"
            R"("details":null,"retryable":false})");
  // A wrong JSON type gives the same code as an unknown key, so callers cannot tell the two apart
  // by code.
  EXPECT_THAT(
      decode_input<wire::Empty>(json(5)),
      ErrorIs(::testing::Field(&error::ApiError::code, error::ErrorCode::kValidationFailed)));
  EXPECT_THAT(decode_input<wire::Empty>(json::object()), IsOk());

  // Input text from outside the process is read strictly: parsing it into a value first
  // would keep the last of two equal keys.
  EXPECT_TRUE(decode_input_text<wire::Ts>("7").has_value());
  const std::string twice = R"({"address":"a@x.org","address":"b@x.org"})";
  // The repeated address is refused in text form, with the same fixed message as other schema
  // failures.
  EXPECT_EQ(decode_input_text<types::common::AddressInput>(twice).error().message,
            "input does not match the operation schema");
  // The same text is accepted once it has been parsed, because only one address is left in the
  // value. Outside input therefore has to use the text entry point.
  EXPECT_TRUE(decode_input<types::common::AddressInput>(parse_json(twice).value()));

  // Not valid UTF-8: the byte C3 opens a two-byte sequence, but 28 is an opening parenthesis and
  // no continuation byte. This makes the encoding itself fail.
  error::ApiError out{error::ErrorCode::kInternal, std::string("\xc3\x28")};
  auto encoded = encode_output(out);
  ASSERT_FALSE(encoded.has_value());
  EXPECT_EQ(encoded.error().code, error::ErrorCode::kInternal);
  // The input error also has the code kInternal, so the message is what proves that this is the
  // encoding failure and not the original error passed through.
  EXPECT_EQ(encoded.error().message, "output encoding failed");
  EXPECT_EQ(encode_output(wire::Ts{5}).value(), json(5));
  // Output that cannot be decoded gets its own fixed text, different from the one for input.
  EXPECT_EQ(decode_output<wire::Ts>(json("x")).error().message, "output decoding failed");
}

// Stored numbers read as signed 64-bit integers: past the range, fractions and other types
// read as none; the whole reading also takes a double without a fraction.
TEST(JsonInt, SignedAndWholeReadings) {
  // Two expectations for one number: i64 for the strict reading and whole for the one that also
  // takes a double. They differ only where a double has no fraction and fits the range.
  struct Case {
    const char* text;
    std::optional<std::int64_t> i64;
    std::optional<std::int64_t> whole;
  };
  // 9223372036854775808 and 18446744073709551615 parse as unsigned integers and must not wrap to
  // negative numbers. 3.0 separates the readings: none for the strict one, 3 for the whole one.
  // 9.223372036854775808e18 is exactly 2 to the power 63 as a double, one past the maximum, so the
  // upper range check has to exclude the limit itself; converting such a double to a signed 64-bit
  // integer is undefined. Strings and booleans are not converted: "7" is not 7 and true is not 1.
  const Case cases[] = {
      {"5", 5, 5},
      {"-9223372036854775808", std::numeric_limits<std::int64_t>::min(),
       std::numeric_limits<std::int64_t>::min()},
      {"9223372036854775807", std::numeric_limits<std::int64_t>::max(),
       std::numeric_limits<std::int64_t>::max()},
      {"9223372036854775808", std::nullopt, std::nullopt},
      {"18446744073709551615", std::nullopt, std::nullopt},
      {"3.0", std::nullopt, 3},
      {"-2.0", std::nullopt, -2},
      {"2.5", std::nullopt, std::nullopt},
      {"1e300", std::nullopt, std::nullopt},
      {"9.223372036854775808e18", std::nullopt, std::nullopt},
      {"\"7\"", std::nullopt, std::nullopt},
      {"null", std::nullopt, std::nullopt},
      {"true", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    // Parsing from text lets the library choose signed, unsigned or floating point storage, and
    // that choice is what the two functions have to tell apart.
    const auto value = nlohmann::json::parse(c.text);
    EXPECT_EQ(json_i64(value), c.i64) << c.text;
    EXPECT_EQ(json_whole_i64(value), c.whole) << c.text;
  }
}

}  // namespace
}  // namespace orvel::contract
