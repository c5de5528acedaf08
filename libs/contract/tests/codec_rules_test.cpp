// The reading and writing rules shared by every contract record: presence rules, closed
// inputs, array forms, unions, enumerations, patches, numbers and the error texts.
#include <cmath>
#include <limits>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "fixture.h"
#include "orvel/contract/operation.h"
#include "orvel/contract/types/settings_patch.h"

namespace orvel::contract {
namespace {

using ::orvel::contract::testing::IsOkAndHolds;

using ::orvel::contract::testing::ErrorIs;
using ::orvel::contract::testing::IsOk;
using ::orvel::contract::testing::KindIs;

using fixtures::Free;
using fixtures::LooseProbe;
using fixtures::Probe;
using fixtures::Request;
using fixtures::Widths;
using testing::outcome;
using testing::Path;

struct Case {
  std::string_view input;
  std::string_view expected;  // "ok: <text>" or the error message
};

template <class T>
void run(Path path, std::initializer_list<Case> cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.input));
    EXPECT_EQ(outcome<T>(path, c.input), c.expected);
  }
}

TEST(RecordPresence, EachRuleReadsAndWrites) {
  run<Probe>(
      Path::kValue,
      {
          {R"({"id":1})", R"(ok: {"id":1,"note":null,"flag":true})"},
          {R"({"id":1,"note":null,"tags":null})", R"(ok: {"id":1,"note":null,"flag":true})"},
          {R"({"id":1,"note":"n","tags":["a"],"flag":false,"title":{"type":"set","value":"T"}})",
           R"(ok: {"id":1,"note":"n","tags":["a"],"flag":false,"title":{"type":"set","value":"T"}})"},
          {R"({"id":1,"title":{"type":"clear"}})",
           R"(ok: {"id":1,"note":null,"flag":true,"title":{"type":"clear"}})"},
          {R"({"note":"n"})", "missing field `id`"},
          {R"({"id":null})", "invalid type: null, expected i64"},
          {R"({"id":1,"flag":null})", "invalid type: null, expected a boolean"},
          {R"({"id":1,"title":null})", "invalid type: null, expected adjacently tagged enum Patch"},
          {R"({"id":1,"extra":0})",
           "unknown field `extra`, expected one of `id`, `note`, `tags`, `flag`, `title`"},
          {R"({"id":1,"Note":"x"})",
           "unknown field `Note`, expected one of `id`, `note`, `tags`, `flag`, `title`"},
          {"5", "invalid type: integer `5`, expected struct Probe"},
          {R"("x")", "invalid type: string \"x\", expected struct Probe"},
          // Several keys in error: the first in byte order of a value is reported, and an
          // unknown key before a missing one.
          {R"({"note":3,"id":"x"})", "invalid type: string \"x\", expected i64"},
          {R"({"zz":0,"flag":1,"id":1})", "invalid type: integer `1`, expected a boolean"},
          {R"({"extra":0})",
           "unknown field `extra`, expected one of `id`, `note`, `tags`, `flag`, `title`"},
      });
  // Text is read in the order its keys stand.
  run<Probe>(Path::kText,
             {
                 {R"({"note":3,"id":"x"})",
                  "invalid type: integer `3`, expected a string at line 1 column 9"},
                 {R"({"zz":0,"id":"x"})",
                  "unknown field `zz`, expected one of `id`, `note`, `tags`, `flag`, `title` at "
                  "line 1 column 5"},
             });
}

// A patch names its variant by "type" and carries a set value under "value", in either order.
TEST(Patches, TypeAndValueInEitherOrder) {
  run<Probe>(Path::kValue,
             {
                 {R"({"id":1,"title":{"value":"T","type":"set"}})",
                  R"(ok: {"id":1,"note":null,"flag":true,"title":{"type":"set","value":"T"}})"},
                 {R"({"id":1,"title":{"type":"set"}})", "missing field `value`"},
                 {R"({"id":1,"title":{"value":"T"}})", "missing field `type`"},
                 {R"({"id":1,"title":{"type":"clear","other":[1]}})",
                  R"(ok: {"id":1,"note":null,"flag":true,"title":{"type":"clear"}})"},
                 {R"({"id":1,"title":{"type":"keep","value":null}})",
                  R"(ok: {"id":1,"note":null,"flag":true})"},
                 {R"({"id":1,"title":["set","T"]})",
                  R"(ok: {"id":1,"note":null,"flag":true,"title":{"type":"set","value":"T"}})"},
             });
  for (const char* refused :
       {R"({"id":1,"title":{"type":"keep","value":3}})",
        R"({"id":1,"title":{"type":"clear","value":"x"}})", R"({"id":1,"title":["set"]})",
        R"({"id":1,"title":["clear",null,1]})", R"({"id":1,"title":{"type":1,"value":"T"}})",
        R"({"id":1,"title":{"type":"Set","value":"T"}})"}) {
    SCOPED_TRACE(refused);
    EXPECT_FALSE(from_value<Probe>(nlohmann::json::parse(refused)).has_value());
  }
  EXPECT_THAT(from_text<Probe>(R"({"id":1,"title":{"type":"set","value":"a","value":"b"}})"),
              ErrorIs(KindIs(DecodeErrorKind::kDuplicateField)));
  EXPECT_THAT(from_text<Probe>(R"({"id":1,"title":{"type":"set","type":"set","value":"a"}})"),
              ErrorIs(KindIs(DecodeErrorKind::kDuplicateField)));
}

TEST(RecordPresence, LenientRecordSkipsUnknownKeysOfAnyKind) {
  run<LooseProbe>(Path::kValue, {
                                    {R"({"id":1,"extra":{"deep":[1,[2,{"x":null}]]}})",
                                     R"(ok: {"id":1,"note":null})"},
                                    {R"({"Id":2,"id":1})", R"(ok: {"id":1,"note":null})"},
                                });
  run<LooseProbe>(Path::kText,
                  {
                      {R"({"x":[[[[[[[[]]]]]]]],"id":1})", R"(ok: {"id":1,"note":null})"},
                      // A skipped number is read over whatever its size; only its grammar
                      // counts.
                      {R"({"x":1e400,"id":1})", R"(ok: {"id":1,"note":null})"},
                      {R"({"x":[-1e999,{"y":2E+500}],"id":1})", R"(ok: {"id":1,"note":null})"},
                      {R"({"x":1e,"id":1})", "invalid number at line 1 column 7"},
                      {R"({"x":01,"id":1})", "invalid number at line 1 column 6"},
                  });
}

TEST(RecordArrayForm, PositionsDefaultsAndLengths) {
  run<Probe>(
      Path::kValue,
      {
          {R"([1,null])", R"(ok: {"id":1,"note":null,"flag":true})"},
          {R"([1,"n",["a"],false,["set","T"]])",
           R"(ok: {"id":1,"note":"n","tags":["a"],"flag":false,"title":{"type":"set","value":"T"}})"},
          {R"([1])", "invalid length 1, expected struct Probe with 5 elements"},
          {R"([])", "invalid length 0, expected struct Probe with 5 elements"},
          {R"([1,null,[],true,["keep",null],9])",
           "invalid length 6, expected fewer elements in array"},
      });
  run<Probe>(Path::kText,
             {
                 {R"([1,null,[],true,["keep",null],9])", "trailing characters at line 1 column 31"},
             });
}

TEST(Integers, WidthsSignsAndFloatingPoint) {
  run<Widths>(
      Path::kValue,
      {
          {R"({"small":65535,"tiny":255})",
           R"(ok: {"small":65535,"medium":0,"big":0,"signed32":0,"tiny":255})"},
          {R"({"small":65536})", "invalid value: integer `65536`, expected u16"},
          {R"({"small":-1})", "invalid value: integer `-1`, expected u16"},
          {R"({"medium":4294967296})", "invalid value: integer `4294967296`, expected u32"},
          {R"({"big":-5})", "invalid value: integer `-5`, expected u64"},
          {R"({"big":18446744073709551615})",
           R"(ok: {"small":0,"medium":0,"big":18446744073709551615,"signed32":0,"tiny":0})"},
          {R"({"signed32":-2147483649})", "invalid value: integer `-2147483649`, expected i32"},
          {R"({"small":2.5})", "invalid type: floating point `2.5`, expected u16"},
          {R"({"tiny":"1"})", "invalid type: string \"1\", expected u8"},
      });
  run<LooseProbe>(
      Path::kValue,
      {
          {R"({"id":1.0})", "invalid type: floating point `1.0`, expected i64"},
          {R"({"id":1e3})", "invalid type: floating point `1000.0`, expected i64"},
          {R"({"id":9223372036854775808})",
           "invalid value: integer `9223372036854775808`, expected i64"},
          {R"({"id":-9223372036854775808})", R"(ok: {"id":-9223372036854775808,"note":null})"},
          {R"({"id":true})", "invalid type: boolean `true`, expected i64"},
          {R"({"id":[1]})", "invalid type: sequence, expected i64"},
          // Shortest digits; positional within 16 digits of the point, else scientific.
          {R"({"id":1e-7})", "invalid type: floating point `1e-7`, expected i64"},
          {R"({"id":0.00012})", "invalid type: floating point `0.00012`, expected i64"},
          {R"({"id":1e15})", "invalid type: floating point `1000000000000000.0`, expected i64"},
          {R"({"id":1e16})", "invalid type: floating point `1e16`, expected i64"},
          {R"({"id":1.5e300})", "invalid type: floating point `1.5e300`, expected i64"},
          {R"({"id":18446744073709551616})",
           "invalid type: floating point `1.8446744073709552e19`, expected i64"},
          {R"({"id":-9223372036854775809})",
           "invalid type: floating point `-9.223372036854776e18`, expected i64"},
          {R"({"id":-0.0})", "invalid type: floating point `-0.0`, expected i64"},
          {R"({"id":12.5e1})", "invalid type: floating point `125.0`, expected i64"},
      });
  // "-0" is an integer without a fraction or exponent, and not below zero.
  run<Widths>(Path::kValue, {{R"({"big":-0,"small":-0})",
                              R"(ok: {"small":0,"medium":0,"big":0,"signed32":0,"tiny":0})"}});
  run<Widths>(Path::kText,
              {
                  {R"({"big":-0})", R"(ok: {"small":0,"medium":0,"big":0,"signed32":0,"tiny":0})"},
                  {R"({"big":18446744073709551616})",
                   "invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 "
                   "column 27"},
                  {R"({"big":1e400})", "number out of range at line 1 column 12"},
              });
}

TEST(ErrorTexts, FoundPartQuotesTextOnOneLine) {
  run<LooseProbe>(
      Path::kValue,
      {
          {R"({"id":"a\"b\\c"})", R"(invalid type: string "a\"b\\c", expected i64)"},
          {R"({"id":"tab\tnl\ncr\r"})", R"(invalid type: string "tab\tnl\ncr\r", expected i64)"},
          {R"({"id":"\u0000\u0001\u001f\u007f\u0085"})",
           R"(invalid type: string "\0\u{1}\u{1f}\u{7f}\u{85}", expected i64)"},
          {R"({"id":"caf\u00e9 \ud83d\ude00"})",
           "invalid type: string \"caf\u00e9 \U0001F600\", expected i64"},
          {R"({"id":{}})", "invalid type: map, expected i64"},
          {R"({"id":false})", "invalid type: boolean `false`, expected i64"},
      });
}

TEST(TextReader, PositionsDuplicatesAndTrailingText) {
  run<LooseProbe>(
      Path::kText,
      {
          {R"({"id": 1.0, "note": null})",
           "invalid type: floating point `1.0`, expected i64 at line 1 column 10"},
          {"{\n  \"id\": 1,\n  \"id\": 2\n}", "duplicate field `id` at line 3 column 6"},
          {R"({"id":1} x)", "trailing characters at line 1 column 10"},
          {"{\"id\":1}\r\n\t ", R"(ok: {"id":1,"note":null})"},
          // Only JSON's own white space may follow the value.
          {"{\"id\":1}\u2028", "trailing characters at line 1 column 9"},
          {"{\"id\":1}\f", "trailing characters at line 1 column 9"},
          {R"({"id":1)", "EOF while parsing an object at line 1 column 7"},
          {R"({"id":01})", "invalid number at line 1 column 7"},
          {R"({"id":1,})", "trailing comma at line 1 column 9"},
          {R"({"note":"\ud800"})", "unexpected end of hex escape at line 1 column 15"},
          {R"({"note":"\udc00"})", "lone leading surrogate in hex escape at line 1 column 15"},
          {R"({"note":"\u00e9\n"})", "missing field `id` at line 1 column 19"},
      });
  // Skipped values are still checked for well-formed JSON.
  run<LooseProbe>(
      Path::kText,
      {
          {R"({"x":"]}\"[{","id":1})", R"(ok: {"id":1,"note":null})"},
          {R"({"x":{"a":[1,{"b":"}"},[]],"c":{}},"id":2})", R"(ok: {"id":2,"note":null})"},
          {R"({"x":[1,],"id":1})", "trailing comma at line 1 column 9"},
          {R"({"x":{"a" 1},"id":1})", "expected `:` at line 1 column 11"},
          {R"({"x":[1 2],"id":1})", "expected `,` or `]` at line 1 column 9"},
          {R"({"x":tru,"id":1})", "expected ident at line 1 column 9"},
          {R"({"x":"a)", "EOF while parsing a string at line 1 column 7"},
          {"{\"x\":\"a\x01\"}",
           "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 8"},
          {"{\"x\":\"\xff\",\"id\":1}", "invalid unicode code point at line 1 column 8"},
          {"", "EOF while parsing a value at line 1 column 0"},
      });
  // A repeat inside a parsed value has already collapsed to the last occurrence.
  run<LooseProbe>(Path::kValue, {{R"({"id":1,"id":2})", R"(ok: {"id":2,"note":null})"}});
}

// Positions name where the reader met the fault: past a scalar it read, before a container
// of the wrong kind, at the brace or bracket that ended a record or a union's buffered body.
TEST(TextReader, PositionOfEachErrorKind) {
  run<LooseProbe>(
      Path::kText,
      {
          {R"({"id":"7"})", "invalid type: string \"7\", expected i64 at line 1 column 9"},
          {R"({"id": [1]})", "invalid type: sequence, expected i64 at line 1 column 7"},
          {R"({"id": null})", "invalid type: null, expected i64 at line 1 column 11"},
          {R"({"note": "n" })", "missing field `id` at line 1 column 14"},
          {R"([])",
           "invalid length 0, expected struct LooseProbe with 2 elements at "
           "line 1 column 2"},
          {R"({"id":1,"id":2})", "duplicate field `id` at line 1 column 12"},
          {R"( 5)",
           "invalid type: integer `5`, expected struct LooseProbe at line 1 "
           "column 2"},
      });
  run<Probe>(Path::kText,
             {
                 {"{\"id\":1,\n \"nope\":1}",
                  "unknown field `nope`, expected one of `id`, `note`, `tags`, `flag`, `title` at "
                  "line 2 column 7"},
                 {R"({"id":1,"title":{"type":"sett"}})",
                  "unknown variant `sett`, expected one of `keep`, `set`, `clear` at line 1 "
                  "column 30"},
                 {R"({"id":1,"title":{"value":5,"type":"set"}})",
                  "invalid type: integer `5`, expected a string at line 1 column 39"},
             });
  run<fixtures::Color>(
      Path::kText,
      {
          {R"("blue")", "unknown variant `blue`, expected `red` or `dark_blue` at line 1 column 6"},
          {R"({"blue":null})",
           "unknown variant `blue`, expected `red` or `dark_blue` at line 1 column 7"},
      });
  run<Request>(Path::kText,
               {
                   {R"({"kind":{"kind":"snooz"}})",
                    "unknown variant `snooz`, expected one of `archive`, `snooze`, `label`, "
                    "`strict` at line 1 column 23"},
                   {R"({"kind":{"kind":"snooze"} })", "missing field `until` at line 1 column 25"},
                   {R"({"kind":{"kind":"snooze","until":1.5}})",
                    "invalid type: floating point `1.5`, expected i64 at line 1 column 37"},
                   {R"({"kind":["archive", 1]})",
                    "invalid length 1, expected 0 elements in sequence at line 1 column 22"},
                   {R"({"kind":{"until":1}})", "missing field `kind` at line 1 column 19"},
               });
}

TEST(TextReader, NestingBudgetCountsTypedLevelsOnly) {
  auto nested = [](int depth) {
    return std::string(static_cast<std::size_t>(depth), '[') +
           std::string(static_cast<std::size_t>(depth), ']');
  };
  // 127 levels of AnyValue read; the 128th level fails.
  auto ok = from_text<AnyValue>(nested(127));
  EXPECT_THAT(ok, IsOk());
  auto deep = from_text<AnyValue>(nested(128));
  ASSERT_THAT(deep, ErrorIs(KindIs(DecodeErrorKind::kRecursionLimit)));
  // The position names the bracket that opens the 128th level.
  EXPECT_EQ(deep.error().message, "recursion limit exceeded at line 1 column 128");
  // A skipped key is read over whatever its depth.
  EXPECT_THAT(from_text<LooseProbe>(R"({"skip":)" + nested(200) + R"(,"id":3})"), IsOk());
  // parse_json holds the same budget.
  EXPECT_THAT(parse_json(nested(128)), ErrorIs(KindIs(DecodeErrorKind::kRecursionLimit)));
  EXPECT_THAT(parse_json(nested(127)), IsOk());
  // A union captures its body whole, so its keys count however deep they lie; the value
  // path holds the same budget as the text path.
  auto body = [&](int depth) { return R"({"kind":{"kind":"archive","x":)" + nested(depth) + "}}"; };
  EXPECT_THAT(from_text<Request>(body(125)), IsOk());
  EXPECT_THAT(from_text<Request>(body(126)), ErrorIs(KindIs(DecodeErrorKind::kRecursionLimit)));
  EXPECT_THAT(from_value<Request>(nlohmann::json::parse(body(125))), IsOk());
  EXPECT_THAT(from_value<Request>(nlohmann::json::parse(body(126))),
              ErrorIs(::testing::Field(&DecodeError::message, "recursion limit exceeded")));
  // A lenient record read from a value passes over a deep unknown key as the text path does.
  EXPECT_THAT(
      from_value<LooseProbe>(nlohmann::json::parse(R"({"skip":)" + nested(200) + R"(,"id":3})")),
      IsOkAndHolds(::testing::Field(&LooseProbe::id, 3)));
}

TEST(InternalUnion, ObjectAndArrayForms) {
  run<Request>(
      Path::kValue,
      {
          {R"({"kind":{"until":5,"kind":"snooze"}})",
           R"(ok: {"kind":{"kind":"snooze","until":5,"why":null},"accountIds":null})"},
          {R"({"kind":{"kind":"archive","junk":[1]}})",
           R"(ok: {"kind":{"kind":"archive"},"accountIds":null})"},
          {R"({"kind":["archive"]})", R"(ok: {"kind":{"kind":"archive"},"accountIds":null})"},
          {R"({"kind":["archive",1]})", "invalid length 1, expected 0 elements in sequence"},
          {R"({"kind":["snooze"]})",
           "invalid length 0, expected struct variant ActionKind::Snooze with 2 elements"},
          {R"({"kind":["snooze",5,null,3]})", "invalid length 3, expected 2 elements in sequence"},
          {R"({"kind":["strict",1,2]})", "invalid length 2, expected 1 element in sequence"},
          {R"({"kind":{"until":5}})", "missing field `kind`"},
          {R"({"kind":[]})", "missing field `kind`"},
          {R"({"kind":{"kind":"Archive"}})",
           "unknown variant `Archive`, expected one of `archive`, `snooze`, `label`, `strict`"},
          {R"({"kind":{"kind":0}})", "invalid type: integer `0`, expected variant identifier"},
          {R"({"kind":"archive"})",
           "invalid type: string \"archive\", expected internally tagged enum ActionKind"},
          {R"({"kind":{"kind":"snooze","until":"x"}})", "invalid type: string \"x\", expected i64"},
          {R"({"kind":{"kind":"strict","n":1,"m":2}})", "unknown field `m`, expected `n`"},
      });
  run<Request>(Path::kText, {
                                {R"({"kind":{"kind":"archive","kind":"archive"}})",
                                 "duplicate field `kind` at line 1 column 32"},
                                {R"({"kind":{"kind":"snooze","until":1,"until":2}})",
                                 "duplicate field `until` at line 1 column 45"},
                                // The whole object is read before its tag names a variant:
                                // a second tag outranks a first one that names nothing.
                                {R"({"kind":{"kind":"snooz","kind":"archive"}})",
                                 "duplicate field `kind` at line 1 column 30"},
                                {R"({"kind":{"kind":5,"kind":"archive"}})",
                                 "duplicate field `kind` at line 1 column 24"},
                                {R"({"kind":{"kind":"label","label":{"type":"nope","type":"id"}}})",
                                 "duplicate field `type` at line 1 column 60"},
                            });
}

TEST(InternalUnion, NestedUnionInBufferedBodyTakesIndexTags) {
  run<Request>(
      Path::kValue,
      {
          {R"({"kind":{"kind":"label","label":{"type":1,"name":"Work"}}})",
           R"(ok: {"kind":{"kind":"label","label":{"type":"name","name":"Work"},"color":"red"},"accountIds":null})"},
          {R"({"kind":{"kind":"label","label":{"type":2,"name":"Work"}}})",
           "invalid value: integer `2`, expected variant index 0 <= i < 2"},
          {R"({"kind":{"kind":"label","label":{"labelId":5,"type":"id"},"color":{"dark_blue":{}}}})",
           R"(ok: {"kind":{"kind":"label","label":{"type":"id","labelId":5},"color":"dark_blue"},"accountIds":null})"},
          {R"({"kind":{"kind":"label","label":["name","W"],"note":[1,"x"]}})",
           R"(ok: {"kind":{"kind":"label","label":{"type":"name","name":"W"},"color":"red","note":{"type":"set","value":"x"}},"accountIds":null})"},
          {R"({"kind":{"kind":"label","label":["name","W"],"note":[3,"x"]}})",
           "invalid value: integer `3`, expected variant index 0 <= i < 3"},
          // A patch object names its variant like an enumeration, also inside a body.
          {R"({"kind":{"kind":"label","label":["name","W"],"note":{"value":"x","type":1}}})",
           "invalid type: integer `1`, expected string or map"},
          {R"({"kind":{"kind":"label","label":["name","W"],"note":{"type":2}}})",
           "invalid type: integer `2`, expected string or map"},
          {R"({"kind":{"kind":"label","label":["name","W"],"note":{"type":3}}})",
           "invalid type: integer `3`, expected string or map"},
          {R"({"kind":{"kind":"label","label":["name","W"],"note":{"type":-1}}})",
           "invalid type: integer `-1`, expected string or map"},
          {R"({"kind":{"kind":"label","label":["name","W"],"note":{"type":"set","value":"x"}}})",
           R"(ok: {"kind":{"kind":"label","label":{"type":"name","name":"W"},"color":"red","note":{"type":"set","value":"x"}},"accountIds":null})"},
          {R"({"kind":{"kind":"label","label":["name","W"],"note":{"type":{"clear":{}}}}})",
           R"(ok: {"kind":{"kind":"label","label":{"type":"name","name":"W"},"color":"red","note":{"type":"clear"}},"accountIds":null})"},
          {R"({"kind":["label",["id",7]]})",
           R"(ok: {"kind":{"kind":"label","label":{"type":"id","labelId":7},"color":"red"},"accountIds":null})"},
          // Only a non-negative integer names a variant by position; an enumeration never.
          {R"({"kind":{"kind":"label","label":{"type":-1,"name":"W"}}})",
           "invalid type: integer `-1`, expected variant identifier"},
          {R"({"kind":{"kind":"label","label":{"type":1.0,"name":"W"}}})",
           "invalid type: floating point `1.0`, expected variant identifier"},
          {R"({"kind":{"kind":"label","label":["name","W"],"color":1}})",
           "invalid type: integer `1`, expected string or map"},
          {R"({"kind":{"kind":"label","label":["name","W"],"color":{"dark_blue":{"x":1}}}})",
           "invalid type: map, expected unit"},
      });
}

TEST(Enumerations, NameOrSingleKeyMap) {
  run<fixtures::Color>(Path::kValue,
                       {
                           {R"("dark_blue")", R"(ok: "dark_blue")"},
                           {R"({"dark_blue":null})", R"(ok: "dark_blue")"},
                           {R"({"dark_blue":{}})", "invalid type: map, expected unit"},
                           {R"({"dark_blue":1})", "invalid type: integer `1`, expected unit"},
                           {R"({})", "invalid value: map, expected map with a single key"},
                           {R"({"red":null,"dark_blue":null})",
                            "invalid value: map, expected map with a single key"},
                           {"2", "invalid type: integer `2`, expected string or map"},
                           {"null", "invalid type: null, expected string or map"},
                           {R"("Red")", "unknown variant `Red`, expected `red` or `dark_blue`"},
                       });
  run<fixtures::Color>(
      Path::kText,
      {
          {R"({"red":null})", R"(ok: "red")"},
          {R"({"red":null,"red":null})",
           "invalid value: map, expected map with a single key at line 1 column 17"},
          // A second key is the fault, whatever the first one names or holds.
          {R"({"blue":null,"red":null})",
           "invalid value: map, expected map with a single key at line 1 column 18"},
          {R"({"red":[1],"x":2})",
           "invalid value: map, expected map with a single key at line 1 column 14"},
          {R"({"blue":1})",
           "unknown variant `blue`, expected `red` or `dark_blue` at line 1 column 7"},
          {R"({"red":[1]})", "invalid type: sequence, expected unit at line 1 column 7"},
          {R"({"red":1} )", "invalid type: integer `1`, expected unit at line 1 column 8"},
      });
}

TEST(ExternalAndUntaggedUnions, Forms) {
  run<fixtures::ExtValue>(
      Path::kValue,
      {
          {R"("off")", R"(ok: "off")"},
          {R"({"off":null})", R"(ok: "off")"},
          {R"({"text":{"text":"a"}})", R"(ok: {"text":{"text":"a"}})"},
          {R"({"span":[1,2]})", R"(ok: {"span":{"from":1,"to":2}})"},
          {R"("span")", "invalid type: unit variant, expected struct variant"},
          {R"({"off":1})", "invalid type: integer `1`, expected unit"},
          {R"({"off":null,"text":{"text":"a"}})",
           "invalid value: map, expected map with a single key"},
          {R"({"nope":1})", "unknown variant `nope`, expected one of `off`, `text`, `span`"},
      });
  run<fixtures::Loose>(Path::kValue,
                       {
                           {R"({"from":1,"to":2})", R"(ok: {"from":1,"to":2})"},
                           {R"({"text":"t"})", R"(ok: {"text":"t"})"},
                           {R"(7)", "data did not match any variant of untagged enum Loose"},
                       });
}

TEST(FreeValues, AnyMapAndFloats) {
  run<Free>(
      Path::kText,
      {
          {R"({"value":{"b":[1,-2,2.5,"x",null,true]},"counts":{"z":1,"a":2},"ratio":1,"score":0.8})",
           R"(ok: {"value":{"b":[1,-2,2.5,"x",null,true]},"counts":{"a":2,"z":1},"ratio":1.0,"score":0.8})"},
          {R"({"ratio":"x"})", "invalid type: string \"x\", expected f64 at line 1 column 12"},
          // A number too small for a double is zero (keeping its sign); only a number too
          // large for one is refused.
          {R"({"ratio":1e-400,"score":-2.4703282292062327e-324})",
           R"(ok: {"value":null,"counts":{},"ratio":0.0,"score":-0.0})"},
          {R"({"value":[0.00001e-99999]})",
           R"(ok: {"value":[0.0],"counts":{},"ratio":0.0,"score":0.0})"},
          {R"({"ratio":1e309})", "number out of range at line 1 column 14"},
          {R"({"ratio":-1000000000000000000000e-5000000000000000000000000})",
           R"(ok: {"value":null,"counts":{},"ratio":-0.0,"score":0.0})"},
          {R"({"ratio":0.000001e400})", "number out of range at line 1 column 21"},
      });
  auto tiny = parse_json("[1e-400,-1e-999]");
  ASSERT_THAT(tiny, IsOk());
  EXPECT_EQ(tiny->dump(), "[0.0,-0.0]");
  // Stored text and provider answers keep the last of a key repeated inside a free value or
  // a map; text from outside the process names each key once, at any depth.
  struct Repeat {
    std::string_view input;
    std::string_view kept;     // what from_text reads
    std::string_view refused;  // from_outside_text's error
  };
  const Repeat repeats[] = {
      {R"({"value":{"a":1,"a":2}})", R"({"value":{"a":2},"counts":{},"ratio":0.0,"score":0.0})",
       "duplicate field `a` at line 1 column 19"},
      {R"({"value":[{"x":{"b":[{"a":1,"a":2}]}}]})",
       R"({"value":[{"x":{"b":[{"a":2}]}}],"counts":{},"ratio":0.0,"score":0.0})",
       "duplicate field `a` at line 1 column 31"},
      {R"({"counts":{"a":1,"a":2}})", R"({"value":null,"counts":{"a":2},"ratio":0.0,"score":0.0})",
       "duplicate field `a` at line 1 column 20"},
  };
  for (const auto& r : repeats) {
    SCOPED_TRACE(std::string(r.input));
    auto kept = from_text<Free>(r.input);
    ASSERT_THAT(kept, IsOk());
    EXPECT_EQ(to_text(*kept).value(), r.kept);
    auto refused = from_outside_text<Free>(r.input);
    ASSERT_THAT(refused, ErrorIs(KindIs(DecodeErrorKind::kDuplicateField)));
    EXPECT_EQ(refused.error().message, r.refused);
  }
  // An operation's input from outside reads this way: a repeat inside a free value fails it.
  auto input = decode_input_text<Free>(R"({"value":{"a":1,"a":2}})");
  ASSERT_FALSE(input.has_value());
  EXPECT_EQ(input.error().message, "input does not match the operation schema");
  // A union's body is buffered before it is read; a repeat inside it is refused the same way.
  EXPECT_THAT(from_text<Request>(R"({"kind":{"kind":"archive","x":{"a":1,"a":2}}})"), IsOk());
  EXPECT_THAT(from_outside_text<Request>(R"({"kind":{"kind":"archive","x":{"a":1,"a":2}}})"),
              ErrorIs(KindIs(DecodeErrorKind::kDuplicateField)));
  // Keys that a lenient record or a patch skips are named once too, and so is every key
  // inside what they skip.
  for (const char* skipped : {R"({"id":1,"x":{"a":1,"a":2}})", R"({"id":1,"x":1,"x":2})",
                              R"({"id":1,"x":[{"b":{"a":1,"a":2}}]})"}) {
    SCOPED_TRACE(skipped);
    EXPECT_THAT(from_text<LooseProbe>(skipped), IsOk());
    EXPECT_THAT(from_outside_text<LooseProbe>(skipped),
                ErrorIs(KindIs(DecodeErrorKind::kDuplicateField)));
  }
  const char* patch_extra = R"({"id":1,"title":{"type":"keep","n":1,"n":2}})";
  EXPECT_THAT(from_text<Probe>(patch_extra), IsOk());
  EXPECT_THAT(from_outside_text<Probe>(patch_extra),
              ErrorIs(KindIs(DecodeErrorKind::kDuplicateField)));
  Free f;
  f.score = 0.8F;
  auto value = to_value(f);
  ASSERT_THAT(value, IsOk());
  // The value holds the single-precision number as the double of the same value.
  EXPECT_EQ(value->dump(), R"({"counts":{},"ratio":0.0,"score":0.800000011920929,"value":null})");
  EXPECT_EQ(to_text(f).value(), R"({"value":null,"counts":{},"ratio":0.0,"score":0.8})");
  // A number JSON cannot hold is written as null, in a required field as in an optional one,
  // and the rest of the record is still written.
  f.ratio = std::numeric_limits<double>::quiet_NaN();
  f.score = -std::numeric_limits<float>::infinity();
  EXPECT_EQ(to_value(f).value().dump(), R"({"counts":{},"ratio":null,"score":null,"value":null})");
  EXPECT_EQ(to_text(f).value(), R"({"value":null,"counts":{},"ratio":null,"score":null})");
}

// An operation's refused input gets the one error and nothing of the reader's own account of
// it (the field, the rule, a place in the text), whichever way the input arrives.
TEST(OperationInputs, ARefusalSaysOnlyThatTheInputDoesNotMatch) {
  using types::runtime::SettingsPatchInput;
  const char* const inputs[] = {
      R"({"scope": {"type": "global"}, "changes": [{"key": "a", "value": 1}, {"value": 2}]})",
      R"({"scope": {"type": "global"}, "changes": [{"key": 5}]})",
      R"({"scope": {"type": "everywhere"}, "changes": []})",
      R"({"changes": []})",
      R"({"scope": {"type": "global"}, "changes": [], "colour": "red"})",
      R"([1, 2])",
  };
  const std::string refusal =
      R"({"code":"VALIDATION_FAILED","message":"input does not match the operation schema",)"
      R"("details":null,"retryable":false})";
  for (const char* input : inputs) {
    SCOPED_TRACE(input);
    const auto by_value = decode_input<SettingsPatchInput>(nlohmann::json::parse(input));
    const auto by_text = decode_input_text<SettingsPatchInput>(input);
    ASSERT_FALSE(by_value.has_value());
    ASSERT_FALSE(by_text.has_value());
    EXPECT_EQ(to_text(by_value.error()).value(), refusal);
    EXPECT_EQ(to_text(by_text.error()).value(), refusal);
  }
}

TEST(Writers, ValueSortsKeysTextKeepsDeclarationOrder) {
  Request r;
  r.kind = fixtures::act::Label{fixtures::ref::Id{ids::LabelId{5}}, fixtures::Color::kRed,
                                wire::Patch<std::string>::keep()};
  EXPECT_EQ(
      to_text(r).value(),
      R"({"kind":{"kind":"label","label":{"type":"id","labelId":5},"color":"red"},"accountIds":null})");
  EXPECT_EQ(
      to_value(r)->dump(),
      R"({"accountIds":null,"kind":{"color":"red","kind":"label","label":{"labelId":5,"type":"id"}}})");
}

// Floats as each writer gives them: shortest single-precision digits in text, the exact double
// in a value, null for what is not finite; characters beyond the control range unescaped.
TEST(Writers, FloatsAndCharactersAsWritten) {
  struct Case {
    float score;
    double ratio;
    const char* text;   // the text writer's
    const char* value;  // the value writer's, printed
  };
  const float inf = std::numeric_limits<float>::infinity();
  const Case cases[] = {
      {0.8F, 1.0, R"("ratio":1.0,"score":0.8})", R"("ratio":1.0,"score":0.800000011920929)"},
      {1.0F, 0.0, R"("ratio":0.0,"score":1.0})", R"("ratio":0.0,"score":1.0)"},
      {std::nanf(""), -inf, R"("ratio":null,"score":null})", R"("ratio":null,"score":null)"},
      {inf, std::nan(""), R"("ratio":null,"score":null})", R"("ratio":null,"score":null)"},
      {1e-45F, 0.1, R"("ratio":0.1,"score":1e-45})",
       R"("ratio":0.1,"score":1.401298464324817e-45)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    fixtures::Free f;
    f.score = c.score;
    f.ratio = c.ratio;
    EXPECT_EQ(to_text(f).value_or(""), std::string(R"({"value":null,"counts":{},)") + c.text);
    EXPECT_EQ(to_value(f).value_or(nullptr).dump(),
              std::string(R"({"counts":{},)") + c.value + R"(,"value":null})");
  }
  LooseProbe p;
  p.note = "  😀";
  EXPECT_EQ(to_text(p).value(), "{\"id\":0,\"note\":\"  😀\"}");
}

TEST(Writers, EscapingAndInvalidText) {
  LooseProbe p;
  p.note = std::string("q\"b\\\b\f\n\r\t\x01\x1f/é");
  EXPECT_EQ(to_text(p).value(), R"({"id":0,"note":"q\"b\\\b\f\n\r\t\u0001\u001f/é"})");
  EXPECT_EQ(from_text<LooseProbe>(to_text(p).value())->note, p.note);
  p.note = std::string("\xff");
  const auto not_utf8 = ::testing::Field(&EncodeError::message, "text is not valid UTF-8");
  EXPECT_THAT(to_text(p), ErrorIs(not_utf8));
  EXPECT_THAT(to_value(p), ErrorIs(not_utf8));
}

}  // namespace
}  // namespace orvel::contract
