// The provider forms of an output schema.
#include "orvel/llm/schema.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace orvel::llm::schema {
namespace {

using nlohmann::json;

// json::parse throws on malformed text, so a typo in a table ends the test with an exception
// instead of a failed comparison. Parsed values are compared, which makes whitespace and the order
// of object keys irrelevant; the order of array elements, as in "required", still counts.
json J(std::string_view text) { return json::parse(text); }

// Runs one input through both rewrites, because they treat optional properties differently. The
// OpenAI form lists every property as required and expresses "optional" by allowing null; the
// Anthropic form leaves optional properties out of "required" and strips null from them.
TEST(SchemaRewrite, PropertiesByProvider) {
  struct Case {
    std::string name;
    std::string schema;
    // In the "dropped keywords" row "n" is optional, so it joins "required" and becomes an anyOf
    // of integer and null. A property that already allows null, such as "c" in the last row, is
    // not wrapped a second time. Repeats in "required" collapse: ["a","a","b"] plus the optional
    // "c" gives ["a","b","c"].
    std::string openai;
    // Null survives only on required properties: {"type":["string","null"]} becomes a plain string
    // when optional, but an anyOf with null when required. Names without a property, such as
    // "ghost", are dropped, while repeats stay, so ["a","a","b"] passes through as it is.
    std::string anthropic;
  };
  // Several rows fix edge cases shared by both forms. An object without "additionalProperties" is
  // closed with false and given empty properties, but one whose "additionalProperties" is a schema
  // keeps it, cleaned of "title". When "anyOf" and "oneOf" stand together, "oneOf" wins, and a
  // "oneOf" that is no list yields an empty "anyOf". For "b" in the last row, taking null out of
  // type ["null"] and enum ["x",null] leaves type [] and enum ["x"], with null as a separate
  // member.
  const Case cases[] = {
      {"optional nullable", R"({"type":"object","properties":{"a":{"type":["string","null"]}}})",
       R"({"type":"object","additionalProperties":false,"required":["a"],
           "properties":{"a":{"anyOf":[{"type":"string"},{"type":"null"}]}}})",
       R"({"type":"object","additionalProperties":false,"required":[],
           "properties":{"a":{"type":"string"}}})"},
      {"required nullable",
       R"({"type":"object","required":["a"],"properties":{"a":{"type":["string","null"]}}})",
       R"({"type":"object","additionalProperties":false,"required":["a"],
           "properties":{"a":{"anyOf":[{"type":"string"},{"type":"null"}]}}})",
       R"({"type":"object","additionalProperties":false,"required":["a"],
           "properties":{"a":{"anyOf":[{"type":"string"},{"type":"null"}]}}})"},
      {"dropped keywords",
       R"({"type":"object","title":"T","required":["a","ghost"],"properties":{
           "a":{"type":"string","maxLength":200,"format":"email"},
           "n":{"type":"integer","minimum":0}}})",
       R"({"type":"object","additionalProperties":false,"required":["a","n"],
           "properties":{"a":{"type":"string"},
                         "n":{"anyOf":[{"type":"integer"},{"type":"null"}]}}})",
       R"({"type":"object","additionalProperties":false,"required":["a"],
           "properties":{"a":{"type":"string"},"n":{"type":"integer"}}})"},
      {"object members closed or kept",
       R"({"properties":{"o":{"type":"object"},"m":{"type":"object",
           "additionalProperties":{"type":"string","title":"x"}}},"required":["m","o"]})",
       R"({"additionalProperties":false,"required":["m","o"],"properties":{
           "o":{"type":"object","additionalProperties":false,"properties":{}},
           "m":{"type":"object","additionalProperties":{"type":"string"}}}})",
       R"({"additionalProperties":false,"required":["m","o"],"properties":{
           "o":{"type":"object","additionalProperties":false,"properties":{}},
           "m":{"type":"object","additionalProperties":{"type":"string"}}}})"},
      {"oneOf becomes anyOf",
       R"({"type":"object","required":["u","v"],"properties":{
           "u":{"anyOf":[{"type":"string"}],"oneOf":[{"type":"integer"},{"type":"boolean"}]},
           "v":{"oneOf":5}}})",
       R"({"type":"object","additionalProperties":false,"required":["u","v"],"properties":{
           "u":{"anyOf":[{"type":"integer"},{"type":"boolean"}]},"v":{"anyOf":[]}}})",
       R"({"type":"object","additionalProperties":false,"required":["u","v"],"properties":{
           "u":{"anyOf":[{"type":"integer"},{"type":"boolean"}]},"v":{"anyOf":[]}}})"},
      {"items lists and true",
       R"({"type":"object","required":["l"],"additionalProperties":true,"properties":{
           "l":{"type":"array","items":[{"type":"string","minLength":1}],
                "additionalProperties":true}}})",
       R"({"type":"object","additionalProperties":false,"required":["l"],"properties":{
           "l":{"type":"array","items":[{"type":"string"}],"additionalProperties":true}}})",
       R"({"type":"object","additionalProperties":false,"required":["l"],"properties":{
           "l":{"type":"array","items":[{"type":"string"}],"additionalProperties":true}}})"},
      {"repeated required, null-only type, anyOf with one non-null member",
       R"({"type":"object","required":["a","a","b"],"properties":{"a":{"type":"string"},
           "b":{"type":["null"],"enum":["x",null]},
           "c":{"anyOf":[{"type":"string"},{"type":"null"}],"description":"d"}}})",
       R"({"type":"object","additionalProperties":false,"required":["a","b","c"],"properties":{
           "a":{"type":"string"},
           "b":{"anyOf":[{"type":[],"enum":["x"]},{"type":"null"}]},
           "c":{"anyOf":[{"type":"string","description":"d"},{"type":"null"}]}}})",
       R"({"type":"object","additionalProperties":false,"required":["a","a","b"],"properties":{
           "a":{"type":"string"},
           "b":{"anyOf":[{"type":[],"enum":["x"]},{"type":"null"}]},
           "c":{"type":"string","description":"d"}}})"},
  };
  for (const auto& c : cases) {
    const auto openai = for_openai(J(c.schema));
    // ASSERT rather than EXPECT, since reading an expected that holds an error is undefined. It
    // also leaves the test function, so later rows do not run after a failure here.
    ASSERT_TRUE(openai.has_value()) << c.name;
    EXPECT_EQ(*openai, J(c.openai)) << c.name << "\n" << openai->dump();
    const auto anthropic = for_anthropic(J(c.schema));
    ASSERT_TRUE(anthropic.has_value()) << c.name;
    EXPECT_EQ(*anthropic, J(c.anthropic)) << c.name << "\n" << anthropic->dump();
  }
}

// Covers pointer escapes and which description wins. "a~1b" names the key "a/b". "t~01" names
// "t~1", which requires decoding ~1 before ~0; the reverse order would turn ~01 into ~1 and then
// into a slash, and look for "t/". A description beside a reference is added to the target, as
// "over" is, but "outer" on the anyOf gives way to the "own" that its non-null member already has.
// Definitions vanish from the result, nested ones included.
TEST(SchemaRewrite, ReferencesAreInlined) {
  const json schema = J(R"({
    "type":"object","required":["who"],
    "$defs":{"person":{"type":"object","description":"own","required":["name"],
                       "properties":{"name":{"type":"string"}},
                       "$defs":{"unused":{}}},
             "a/b":{"type":"integer"},"t~1":{"type":"boolean"}},
    "properties":{
      "who":{"anyOf":[{"$ref":"#/$defs/person"},{"type":"null"}],"description":"outer"},
      "slash":{"$ref":"#/$defs/a~1b","description":"over"},
      "tilde":{"$ref":"#/$defs/t~01"}}})");
  // The Anthropic form keeps the optional "slash" and "tilde" as bare schemas, so the inlined
  // targets show without a null wrapper around them. "who" is required and therefore keeps its
  // null member.
  const auto anthropic = for_anthropic(schema);
  ASSERT_TRUE(anthropic.has_value());
  EXPECT_EQ(*anthropic, J(R"({"type":"object","additionalProperties":false,"required":["who"],
    "properties":{
      "who":{"anyOf":[{"type":"object","description":"own","additionalProperties":false,
                       "required":["name"],"properties":{"name":{"type":"string"}}},
                      {"type":"null"}]},
      "slash":{"type":"integer","description":"over"},
      "tilde":{"type":"boolean"}}})"))
      << anthropic->dump();
}

TEST(SchemaRewrite, Refusals) {
  // The expected error is a kind plus a detail. Among these rows the detail is filled only for
  // kUnsupported, where it names the keyword.
  struct Case {
    std::string schema;
    SchemaError want;
  };
  // The first four references fail for different reasons: no path at all, a fragment without a
  // leading slash, another document, and a path that leads nowhere. The definition that refers to
  // itself is reported as kTooDeep, not kBadRef: each lookup succeeds, and it is the depth limit
  // that ends the expansion. An array is refused as the root even though it is accepted inside a
  // property.
  const Case cases[] = {
      {R"({"type":"object","properties":{"a":{"$ref":"#"}}})", {SchemaErrorKind::kBadRef, {}}},
      {R"({"type":"object","properties":{"a":{"$ref":"#a"}}})", {SchemaErrorKind::kBadRef, {}}},
      {R"({"type":"object","properties":{"a":{"$ref":"other.json#/x"}}})",
       {SchemaErrorKind::kBadRef, {}}},
      {R"({"type":"object","properties":{"a":{"$ref":"#/nothing"}}})",
       {SchemaErrorKind::kBadRef, {}}},
      {R"({"type":"object","$defs":{"s":{"$ref":"#/$defs/s"}},"properties":{"a":{"$ref":"#/$defs/s"}}})",
       {SchemaErrorKind::kTooDeep, {}}},
      {R"({"type":"object","properties":{"a":{"type":"string","pattern":"^x"}}})",
       {SchemaErrorKind::kUnsupported, "pattern"}},
      {R"({"type":"array","items":{"type":"string"}})", {SchemaErrorKind::kNotObjectSchema, {}}},
  };
  for (const auto& c : cases) {
    const auto got = for_openai(J(c.schema));
    ASSERT_FALSE(got.has_value()) << c.schema;
    // Compares kind and detail together, so a right kind with a wrong keyword name still fails.
    EXPECT_EQ(got.error(), c.want) << c.schema;
  }
  // A property merely named "pattern" is no use of the keyword; no "type" but "properties".
  EXPECT_TRUE(for_anthropic(J(R"({"properties":{"pattern":{"type":"string"}}})")).has_value());
}

// Nesting counts every level below the root, a leaf included: 32 pass, 33 are too deep.
TEST(SchemaRewrite, NestingLimit) {
  for (const auto& [levels, ok] : {std::pair{32, true}, std::pair{33, false}}) {
    // The string is the leaf, and each pass of the loop puts one array around it. After 32 passes
    // the outermost array is the root at depth 0 and the leaf sits at depth 32, the last one
    // accepted.
    json node = "leaf";
    // json::array is spelled out because brace initialization from a single json value may be
    // taken as a copy, in which case no level would be added.
    for (int i = 0; i < levels; ++i) node = json::array({node});
    // The value contains no reference, so depth is the only thing that can make this call fail.
    const auto got = inline_refs(node, node, 0);
    EXPECT_EQ(got.has_value(), ok) << levels;
    if (!ok) {
      // The EXPECT above lets the test go on after a mismatch, and error() must not be read from
      // an expected that holds a value.
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error(), (SchemaError{SchemaErrorKind::kTooDeep, {}})) << levels;
    }
  }
  // An empty segment names the empty key.
  const json schema = J(R"({"type":"object","$defs":{"":{"type":"string"}},
      "properties":{"a":{"$ref":"#/$defs/"}}})");
  // "#/$defs/" splits into "$defs" and an empty last segment. That segment must be looked up as a
  // key; dropping it would resolve to the whole "$defs" object instead of the string schema.
  const auto got = for_anthropic(schema);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ((*got)["properties"]["a"], J(R"({"type":"string"})"));
}

// References and keywords of an unexpected kind, and what still passes the root check.
TEST(SchemaRewrite, UnusualReferencesKeywordsAndProperties) {
  struct Case {
    std::string name;
    std::string schema;
    std::string anthropic;  // empty: refused with `refusal`
    // Read only for rows whose anthropic text is empty. The default serves the array index row;
    // the rows with a nested pattern name kUnsupported themselves.
    SchemaErrorKind refusal = SchemaErrorKind::kBadRef;
  };
  // References are resolved against the input document: "#/properties/p/$defs/x" is found although
  // "p" loses its "$defs" in the output. A target of true has no members to merge into, so the
  // referrer's description is lost. "#/allOf/0" is a bad reference even though that array has an
  // element 0. Names in "required" are checked only against an object of properties, so "x" stays
  // when "properties" is 5. Under "patternProperties" a key called "pattern" is a name, but a text
  // "pattern" inside the schema below such a key counts as the keyword.
  const Case cases[] = {
      {"a $ref that is no text stays",
       R"({"type":"object","required":["a"],"properties":{"a":{"$ref":5,"type":"string"}}})",
       R"({"type":"object","additionalProperties":false,"required":["a"],
           "properties":{"a":{"$ref":5,"type":"string"}}})"},
      {"a target that is no object drops the referrer's other members",
       R"({"type":"object","$defs":{"t":true},"required":["a"],
           "properties":{"a":{"$ref":"#/$defs/t","description":"x"}}})",
       R"({"type":"object","additionalProperties":false,"required":["a"],"properties":{"a":true}})"},
      {"a reference into a property's own definitions",
       R"({"type":"object","required":["p"],"properties":{"p":{"type":"object",
           "$defs":{"x":{"type":"string"}},"properties":{"q":{"$ref":"#/properties/p/$defs/x"}}}}})",
       R"({"type":"object","additionalProperties":false,"required":["p"],"properties":{
           "p":{"type":"object","additionalProperties":false,"required":[],
                "properties":{"q":{"type":"string"}}}}})"},
      {"segments never index arrays",
       R"({"type":"object","allOf":[{"type":"string"}],"properties":{"a":{"$ref":"#/allOf/0"}}})",
       ""},
      {"an anyOf of nulls only is left empty",
       R"({"type":"object","required":["a"],"properties":{"a":{"anyOf":[{"type":"null"}],
           "description":"d"}}})",
       R"({"type":"object","additionalProperties":false,"required":["a"],"properties":{
           "a":{"anyOf":[{"anyOf":[],"description":"d"},{"type":"null"}]}}})"},
      {"oneOf with one schema beside null lends it the other members",
       R"({"type":"object","properties":{"a":{"oneOf":[{"type":"null"},{"type":"integer"}],
           "title":"t","description":"d"}}})",
       R"({"type":"object","additionalProperties":false,"required":[],"properties":{
           "a":{"type":"integer","description":"d"}}})"},
      {"properties that are no object close the object",
       R"({"type":"object","required":["x"],"properties":5})",
       R"({"type":"object","required":["x"],"additionalProperties":false,"properties":{}})"},
      {"a pattern that is no text is no use of the keyword",
       R"({"type":"object","required":["a"],"properties":{"a":{"type":"string","pattern":5}}})",
       R"({"type":"object","additionalProperties":false,"required":["a"],
           "properties":{"a":{"type":"string"}}})"},
      {"a pattern property named pattern is no use either",
       R"({"type":"object","patternProperties":{"pattern":"x"}})",
       R"({"type":"object","patternProperties":{"pattern":"x"},
           "additionalProperties":false,"properties":{}})"},
      {"a pattern under items", R"({"type":"object","properties":{"l":{"type":"array",
           "items":{"type":"string","pattern":"x"}}}})",
       "", SchemaErrorKind::kUnsupported},
      {"a pattern under a pattern property",
       R"({"type":"object","patternProperties":{"^a":{"type":"string","pattern":"b"}}})", "",
       SchemaErrorKind::kUnsupported},
  };
  for (const auto& c : cases) {
    const auto got = for_anthropic(J(c.schema));
    if (c.anthropic.empty()) {
      ASSERT_FALSE(got.has_value()) << c.name;
      // Only the kind is compared here, so the detail of a kUnsupported error is left unchecked.
      EXPECT_EQ(got.error().kind, c.refusal) << c.name;
    } else {
      ASSERT_TRUE(got.has_value()) << c.name;
      EXPECT_EQ(*got, J(c.anthropic)) << c.name << "\n" << got->dump();
    }
  }
}

// Byte order puts capitals first: B is 0x42, a is 0x61 and b is 0x62. The input lists b, B, a and
// requires only "a", so neither the order of the document nor that of its "required" list could
// give the expected result.
TEST(SchemaRewrite, OpenAiListsEveryPropertyInByteOrder) {
  const auto openai = for_openai(J(R"({"type":"object","properties":{
      "b":{"type":"string"},"B":{"type":"string"},"a":{"type":"string"}},"required":["a"]})"));
  ASSERT_TRUE(openai.has_value());
  // Array comparison respects order, so this checks the sequence as well as the set of names.
  EXPECT_EQ((*openai)["required"], J(R"(["B","a","b"])"));
}

TEST(SchemaRewrite, InputIsLeftUnchanged) {
  // This input is one that for_openai has to change: the type list becomes an anyOf, and
  // "required" and "additionalProperties" are added. A schema already in its final form would
  // prove nothing here.
  const json schema = J(R"({"type":"object","properties":{"a":{"type":["string","null"]}}})");
  // Copying a json value copies the whole tree, so a change made to the original would not reach
  // this one.
  const json copy = schema;
  (void)for_openai(schema);
  EXPECT_EQ(schema, copy);
}

}  // namespace
}  // namespace orvel::llm::schema
