// Common records: thread-list scopes, account scopes, typed recipients, and the row and
// batch records written to the front end.
#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "fixture.h"
#include "orvel/contract/schema.h"
#include "orvel/contract/types/common.h"

namespace orvel::contract::types::common {
namespace {

using ::orvel::contract::testing::ErrorIs;
using ::orvel::contract::testing::IsOkAndHolds;
using ::orvel::contract::testing::KindIs;

using testing::expect_reads;
using testing::expect_round_trip;
using testing::Kind;
using testing::parse;
using testing::read_ok;

// The input may order its keys differently, use the array form or carry a key its variant does not
// have. What is written back has one fixed form: the tag first, then the variant's own keys, then
// accountIds where the variant has such a list. An absent list comes back as an explicit null.
TEST(ThreadListScope, RoundTripsEveryVariantWithAccountIdsAlwaysWritten) {
  struct Case {
    const char* input;
    // The text expected back. In the second case it starts with the tag although the input ends
    // with it, so input order must not leak into the output.
    const char* text;
  };
  // Folder and contact have nowhere to hold an account list, so a given "accountIds":[9] is
  // dropped and the read still succeeds. In array form the first element is the tag and the fields
  // follow by position: ["folder",1,2] is account 1, label 2. A system view may also arrive as a
  // one-key object such as {"primary":null} and is then written as plain text.
  const Case cases[] = {
      {R"({"type":"view","view":"v:12"})", R"({"type":"view","view":"v:12","accountIds":null})"},
      {R"({"accountIds":[],"view":"all","type":"view"})",
       R"({"type":"view","view":"all","accountIds":[]})"},
      {R"({"type":"system","view":"paper_trail","accountIds":[1,2]})",
       R"({"type":"system","view":"paper_trail","accountIds":[1,2]})"},
      {R"({"type":"section","section":"tracking"})",
       R"({"type":"section","section":"tracking","accountIds":null})"},
      {R"({"type":"section","section":"drafts","accountIds":null})",
       R"({"type":"section","section":"drafts","accountIds":null})"},
      {R"({"type":"folder","accountId":3,"labelId":-4,"accountIds":[9]})",
       R"({"type":"folder","accountId":3,"labelId":-4})"},
      {R"({"type":"search","query":""})", R"({"type":"search","query":"","accountIds":null})"},
      {R"({"type":"search","query":"from:\"a\\b\"\n","accountIds":[7]})",
       R"({"type":"search","query":"from:\"a\\b\"\n","accountIds":[7]})"},
      // Characters beyond ASCII and the line separators are written unchanged.
      {"{\"type\":\"search\",\"query\":\"\u00e9\u2028\\u0001\"}",
       "{\"type\":\"search\",\"query\":\"\u00e9\u2028\\u0001\",\"accountIds\":null}"},
      {R"({"type":"contact","contactId":5,"accountIds":[1]})",
       R"({"type":"contact","contactId":5})"},
      {R"({"type":"homePriority"})", R"({"type":"homePriority","accountIds":null})"},
      {R"(["homePriority",null])", R"({"type":"homePriority","accountIds":null})"},
      {R"(["folder",1,2])", R"({"type":"folder","accountId":1,"labelId":2})"},
      {R"({"type":"system","view":{"primary":null}})",
       R"({"type":"system","view":"primary","accountIds":null})"},
  };
  for (const auto& c : cases) expect_round_trip<ThreadListScope>(c.input, c.text);
}

// An absent list reads as an empty optional, while [] reads as a present vector with no elements.
// Folding one into the other would lose a difference that the written text also keeps, as null
// against [].
TEST(ThreadListScope, KeepsNoneAndEmptyAccountListsApart) {
  auto none = read_ok<ThreadListScope>(R"({"type":"view","view":"primary"})");
  auto empty = read_ok<ThreadListScope>(R"({"type":"view","view":"primary","accountIds":[]})");
  // std::get throws on the wrong alternative, so the variant is asserted first and a mismatch ends
  // the test here with a plain failure.
  ASSERT_TRUE(std::holds_alternative<ScopeView>(none));
  ASSERT_TRUE(std::holds_alternative<ScopeView>(empty));
  EXPECT_FALSE(std::get<ScopeView>(none).account_ids.has_value());
  // This is an assertion because the next line dereferences the optional, which is undefined when
  // it holds nothing.
  ASSERT_TRUE(std::get<ScopeView>(empty).account_ids.has_value());
  EXPECT_TRUE(std::get<ScopeView>(empty).account_ids->empty());
}

// A refusal must also carry the right kind. A wrong JSON type, an integer out of range, an unknown
// name and a wrong array length are kept apart, so changing the order of checks in the reader can
// break a case even when the input is still refused.
TEST(ThreadListScope, RefusesWhatTheReaderMustNotGuess) {
  // An empty array lacks even its tag and so reports a missing field, while ["homePriority"] has
  // the tag but not the position for accountIds and reports a length; the object form may leave
  // that key out. 9223372036854775808 is one above the signed 64-bit maximum and is an invalid
  // value, whereas 1.0 is an invalid type although it equals 1.
  expect_reads<ThreadListScope>({
      {R"({"type":"folder","accountId":1})", Kind::kMissingField},
      {R"({"view":"primary"})", Kind::kMissingField},
      {R"([])", Kind::kMissingField},
      {R"(["homePriority"])", Kind::kInvalidLength},
      {R"(["contact",1,2])", Kind::kInvalidLength},
      {R"({"type":"inbox"})", Kind::kUnknownVariant},
      {R"({"type":"View","view":"primary"})", Kind::kUnknownVariant},
      // An operation input names its variant by text only, never by position.
      {R"({"type":4,"query":"x"})", Kind::kInvalidType},
      {R"({"type":"system","view":"Primary"})", Kind::kUnknownVariant},
      {R"({"type":"system","view":{"primary":1}})", Kind::kInvalidType},
      {R"({"type":"system","view":{}})", Kind::kInvalidValue},
      {R"({"type":"system","view":{"primary":null,"spam":null}})", Kind::kInvalidValue},
      {R"({"type":"section","section":"inbox"})", Kind::kUnknownVariant},
      {R"({"type":"contact","contactId":"5"})", Kind::kInvalidType},
      {R"({"type":"folder","accountId":1,"labelId":9223372036854775808})", Kind::kInvalidValue},
      {R"({"type":"folder","accountId":1.0,"labelId":2})", Kind::kInvalidType},
      {R"({"type":"view","view":"primary","accountIds":"1"})", Kind::kInvalidType},
      {R"({"type":"view","view":"primary","accountIds":[1,"2"]})", Kind::kInvalidType},
      {R"({"type":"view","view":null})", Kind::kInvalidType},
      {R"("homePriority")", Kind::kInvalidType},
      {R"(null)", Kind::kInvalidType},
  });
}

TEST(ThreadListScope, ReadsTheSameFromStoredText) {
  // A journaled selection keeps its scope as text; the tag may stand anywhere.
  auto scope = from_text<ThreadListScope>(R"({"labelId":8,"accountId":2,"type":"folder"})");
  // The tag comes last in the text, so the fields before it have to be kept until the variant is
  // known.
  ASSERT_THAT(scope,
              IsOkAndHolds(ThreadListScope(ScopeFolder{ids::AccountId{2}, ids::LabelId{8}})));
  // Both values of the repeated key reach the reader because it works on the text itself. A parsed
  // JSON object would hold one "query" and show nothing to refuse.
  auto twice = from_text<ThreadListScope>(R"({"type":"search","query":"a","query":"b"})");
  ASSERT_THAT(twice, ErrorIs(KindIs(Kind::kDuplicateField)));
}

// A union that carries a scope in its body, as a "select all in view" target does: the
// scope is then read from buffered content, where a tag may also name its variant by index.
struct Selection {
  ThreadListScope scope;
  // std::variant compares with == only if its alternatives do, and the checks below compare whole
  // Carrier values as well as scopes.
  friend bool operator==(const Selection&, const Selection&) = default;
};
using Carrier = std::variant<Selection>;
// Describes Carrier as a union with one variant, tagged by "kind" and chosen by "selection". Its
// body holds a nested scope with its own tag "type", so the two tags sit at different levels and
// cannot be confused.
ORVEL_CONTRACT_TYPE(Carrier) {
  // A function-local static is built once, on first use, and that same description is handed out
  // on later calls.
  static const TypeInfo info = UnionBuilder<Carrier>("Carrier", "kind")
                                   .variant<Selection>("selection", "Selection")
                                   .field("scope", &Selection::scope)
                                   .unpublished()
                                   .build();
  return info;
}

TEST(ThreadListScope, InsideAUnionBodyAlsoTakesVariantIndexes) {
  // Indexes count from zero in declaration order: view 0, system 1, section 2, folder 3, search 4,
  // contact 5, homePriority 6. A type of 4 is therefore a search.
  auto search = read_ok<Carrier>(R"({"kind":"selection","scope":{"type":4,"query":"x"}})");
  EXPECT_EQ(std::get<Selection>(search).scope, ThreadListScope(ScopeSearch{"x", std::nullopt}));
  // Under the one key of an enumeration value an empty object is accepted here just as null is. An
  // empty array or an object with content is refused in the table below.
  auto primary =
      read_ok<Carrier>(R"({"kind":"selection","scope":{"type":"system","view":{"primary":{}}}})");
  EXPECT_EQ(std::get<Selection>(primary).scope,
            ThreadListScope(ScopeSystem{enums::SystemView::kPrimary, std::nullopt}));
  // std::nullopt means the text must read; a third member is text looked for in the message. Index
  // 7 is past the last variant and is an invalid value, as is 18446744073709551615, but -1 is an
  // invalid type. Array lengths leave out the tag: ["view","a"] reports length 1 and
  // ["view","a",null,1] reports length 3. Inserting or reordering variants changes what an index
  // selects and the message's bound of 7.
  expect_reads<Carrier>({
      {R"({"kind":"selection","scope":{"type":7,"query":"x"}})", Kind::kInvalidValue},
      {R"({"kind":"selection","scope":{"type":-1,"query":"x"}})", Kind::kInvalidType},
      {R"({"kind":"selection","scope":{"type":"folder","accountId":1}})", Kind::kMissingField},
      {R"({"kind":"selection","scope":{"type":"view","view":"a","accountIds":[1],"x":[]}})",
       std::nullopt},
      // Only a non-negative integer names a variant; other numbers are no identifier.
      {R"({"kind":"selection","scope":{"type":4.0,"query":"x"}})", Kind::kInvalidType},
      {R"({"kind":"selection","scope":["contact",1,2]})", Kind::kInvalidLength},
      {R"({"kind":"selection","scope":{"type":"section","section":{"tracking":{}}}})",
       std::nullopt},
      {R"({"kind":"selection","scope":{"type":"system","view":{"primary":[]}}})",
       Kind::kInvalidType},
      // A union tag may be a position there, an enumeration value never.
      {R"({"kind":"selection","scope":{"type":"section","section":2}})", Kind::kInvalidType},
      {R"({"kind":"selection","scope":{"type":"system","view":1}})", Kind::kInvalidType},
      {R"({"kind":"selection","scope":{"type":"system","view":{"Primary":null}}})",
       Kind::kUnknownVariant},
      {R"({"kind":"selection","scope":{"type":"system","view":{"primary":{"a":1}}}})",
       Kind::kInvalidType},
      {R"({"kind":"selection","scope":{"type":"folder"}})", Kind::kMissingField, "`accountId`"},
      {R"({"kind":"selection","scope":{"type":true}})", Kind::kInvalidType},
      {R"({"kind":"selection","scope":{"type":null}})", Kind::kInvalidType},
      {R"({"kind":"selection","scope":{"type":"search","query":"x",)"
       R"("accountIds":[9223372036854775808]}})",
       Kind::kInvalidValue},
      {R"({"kind":"selection","scope":{"type":"contact","contactId":18446744073709551615}})",
       Kind::kInvalidValue},
      {R"({"kind":"selection","scope":[4,"x",null]})", std::nullopt},
      {R"({"kind":"selection","scope":["system","spam",null]})", std::nullopt},
      {R"({"kind":"selection","scope":["view","a",null,1]})", Kind::kInvalidLength},
      {R"({"kind":"selection","scope":[]})", Kind::kMissingField, "`type`"},
      // Too few values name the variant's length; too many, the count of its keys.
      {R"({"kind":"selection","scope":["view","a"]})", Kind::kInvalidLength,
       "invalid length 1, expected struct variant ThreadListScope::View with 2 elements"},
      {R"({"kind":"selection","scope":["folder",1]})", Kind::kInvalidLength,
       "invalid length 1, expected struct variant ThreadListScope::Folder with 2 elements"},
      {R"({"kind":"selection","scope":["system"]})", Kind::kInvalidLength,
       "invalid length 0, expected struct variant ThreadListScope::System with 2 elements"},
      {R"({"kind":"selection","scope":["view","a",null,1]})", Kind::kInvalidLength,
       "invalid length 3, expected 2 elements in sequence"},
      {R"({"kind":"selection","scope":["homePriority",null,1]})", Kind::kInvalidLength,
       "invalid length 2, expected 1 element in sequence"},
      {R"({"kind":"selection","scope":["section","all",[]]})", std::nullopt},
      {R"({"kind":"selection","scope":[6,[-1]]})", std::nullopt},
      {R"({"kind":"selection","scope":[7,"x",null]})", Kind::kInvalidValue,
       "variant index 0 <= i < 7"},
      {R"({"kind":"selection","scope":[-1,"x",null]})", Kind::kInvalidType},
      {R"({"kind":"selection","scope":{"type":18446744073709551615,"query":"x"}})",
       Kind::kInvalidValue, "variant index 0 <= i < 7"},
      {R"({"kind":"selection","scope":{"type":9223372036854775808,"query":"x"}})",
       Kind::kInvalidValue, "variant index 0 <= i < 7"},
      {R"({"kind":"selection","scope":{"type":"search","query":"x","accountIds":[1,null]}})",
       Kind::kInvalidType},
      {R"({"kind":"selection","scope":{"type":"homePriority","accountIds":{}}})",
       Kind::kInvalidType},
      {R"({"kind":"selection","scope":{"type":"search","query":5}})", Kind::kInvalidType},
      {R"({"kind":"selection","scope":"search"})", Kind::kInvalidType,
       "internally tagged enum ThreadListScope"},
      {R"({"kind":"selection","scope":{"type":"Search","query":"x"}})", Kind::kUnknownVariant,
       "`view`, `system`, `section`, `folder`, `search`, `contact`, `homePriority`"},
  });
  // The journal reads the same selection back from its text.
  auto text = to_text(search).value();
  // The scope was read from index 4 but is written with the name "search", and the missing account
  // list appears as null.
  EXPECT_EQ(text,
            R"({"kind":"selection","scope":{"type":"search","query":"x","accountIds":null}})");
  EXPECT_EQ(from_text<Carrier>(text).value(), search);
  // Stored text keeps a repeated key, which the reader refuses, the tag's as any other.
  for (const char* repeated : {R"({"kind":"selection","scope":{"type":"view","type":"view",)"
                               R"("view":"a"}})",
                               R"({"kind":"selection","scope":{"type":"view","view":"a",)"
                               R"("view":"b"}})"}) {
    // The trace names the text being read, since both rounds of the loop fail on the same line.
    SCOPED_TRACE(repeated);
    EXPECT_THAT(from_text<Carrier>(repeated), ErrorIs(KindIs(Kind::kDuplicateField)));
  }
}

// These two records refuse an unknown key, while a scope skips one: the carrier table above
// accepts "x":[] next to a view's own keys.
TEST(CommonInputs, AddressAndAccountScopesAreClosed) {
  // Key names are case-sensitive, so "Name" is unknown, not a second spelling of "name". The
  // optional name may be null or absent, but the required address may be neither.
  expect_reads<AddressInput>({
      {R"({"address":"a@example.com"})", std::nullopt},
      {R"({"address":"a@example.com","name":null})", std::nullopt},
      {R"({"name":"Ann"})", Kind::kMissingField},
      {R"({"address":"a@example.com","Name":"Ann"})", Kind::kUnknownField},
      {R"({"address":null})", Kind::kInvalidType},
  });
  // In [[1]] the outer array is the record in array form and the inner one is its account list. An
  // empty object is complete because the single key is optional.
  expect_reads<AccountScope>({
      {R"({})", std::nullopt},
      {R"({"accountIds":null})", std::nullopt},
      {R"({"accountIds":[1]})", std::nullopt},
      {R"([[1]])", std::nullopt},
      {R"({"accountIds":[1],"other":true})", Kind::kUnknownField},
  });
  // The name is written even though the input left it out, and it comes before the address.
  expect_round_trip<AddressInput>(R"({"address":"a@x.org"})",
                                  R"({"name":null,"address":"a@x.org"})");
  expect_round_trip<AccountScope>(R"({})", R"({"accountIds":null})");
}

TEST(CommonOutputs, WriteEveryKeyWithNullForNone) {
  AddressRef ref{std::nullopt, "a@x.org", ids::ParticipantId{4}};
  EXPECT_EQ(to_text(ref).value(), R"({"name":null,"address":"a@x.org","participantId":4})");

  ItemOutcome ok{"17", true, std::nullopt, std::nullopt};
  EXPECT_EQ(to_text(ok).value(), R"({"id":"17","ok":true,"actionId":null,"error":null})");
  // The error is built from a code and a message alone, yet its written form also has details as
  // null and retryable as false.
  ItemOutcome failed{"18", false, std::nullopt,
                     error::ApiError(error::ErrorCode::kNotFound, "suggestion not found")};
  // This compares parsed values, not text, so the line break and indentation inside the literal do
  // not matter.
  EXPECT_EQ(to_value(failed).value(),
            parse(R"({"id":"18","ok":false,"actionId":null,"error":{"code":"NOT_FOUND",
                     "message":"suggestion not found","details":null,"retryable":false}})"));

  // Enumerators are written by their wire names, kOneClick as "one_click", and the order of the
  // vector is kept.
  UnsubscribeRoutes routes{
      {enums::UnsubMethod::kOneClick, enums::UnsubMethod::kBrowser}, "example.com", std::nullopt};
  EXPECT_EQ(to_text(routes).value(),
            R"({"methods":["one_click","browser"],"host":"example.com","listId":null})");
}

TEST(CommonSchemas, ScopeIsOneObjectPerVariantWithConstantTags) {
  SchemaGenerator address_gen;
  auto address = address_gen.inline_schema(type_of<AddressInput>());
  // The description is checked for being present and then erased, so that the exact comparison
  // below does not depend on its wording.
  EXPECT_FALSE(address.value("description", std::string()).empty());
  address.erase("description");
  // ordered_json compares objects as sequences, so key order is part of this check. The nullable
  // name is not in the required list, and the closed record shows as additionalProperties false.
  EXPECT_EQ(address, nlohmann::ordered_json::parse(
                         R"({"type":"object","properties":{"name":{"type":["string","null"]},)"
                         R"("address":{"type":"string"}},"required":["address"],)"
                         R"("additionalProperties":false})"));

  auto schema = root_schema<AccountScope>();
  EXPECT_EQ(schema["additionalProperties"], false);
  EXPECT_EQ(schema["title"], "AccountScope");
  EXPECT_FALSE(schema.value("description", std::string()).empty());

  // The generator returns a reference for a named type and keeps the definition itself in defs(),
  // so subschema has to run before the definition is looked up.
  SchemaGenerator gen;
  auto ref = gen.subschema(type_of<ThreadListScope>());
  EXPECT_EQ(ref, nlohmann::ordered_json::parse(R"({"$ref":"#/$defs/ThreadListScope"})"));
  const auto& def = gen.defs()["ThreadListScope"];
  // Asserted because the lines below index into oneOf through a const reference, where a missing
  // key is undefined behaviour.
  ASSERT_TRUE(def.contains("oneOf"));
  ASSERT_EQ(def["oneOf"].size(), 7u);
  // The order matches the variant indexes used above: tags[4] is "search", just as a type of 4
  // reads as a search.
  const char* tags[] = {"view", "system", "section", "folder", "search", "contact", "homePriority"};
  for (std::size_t i = 0; i < 7; ++i) {
    const auto& branch = def["oneOf"][i];
    EXPECT_EQ(branch["properties"]["type"]["const"], tags[i]);
    // The tag stands first among the required keys of each branch.
    EXPECT_EQ(branch["required"][0], "type");
  }
  // The folder variant takes no account narrowing; the others may be narrowed or not.
  EXPECT_FALSE(def["oneOf"][3]["properties"].contains("accountIds"));
  // accountIds is not required of a caller, although the writer puts it out as null when there is
  // none.
  EXPECT_EQ(def["oneOf"][0]["required"], nlohmann::ordered_json::parse(R"(["type","view"])"));
  EXPECT_FALSE(def["oneOf"][6].value("description", std::string()).empty());
  EXPECT_FALSE(def.value("description", std::string()).empty());
}

}  // namespace
}  // namespace orvel::contract::types::common
