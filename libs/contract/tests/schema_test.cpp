// JSON Schema generation, and a walk over every catalogued type.
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "fixture.h"
#include "orvel/base/ascii.h"
#include "orvel/contract/catalogue.h"
#include "orvel/contract/error.h"
#include "orvel/contract/schema.h"

namespace orvel::contract {
namespace {

using Schema = nlohmann::ordered_json;

// Checks the JSON Schema generated from C++ type descriptions, then the catalogue that lists those
// types. Two local records, Edit and Node, are described with RecordBuilder and turned into
// schemas, which are compared with literal JSON. The Catalogue tests take their types from
// catalogue() instead: they write and read default values, walk the nested descriptions, and send
// enumeration words in the wrong case. A SchemaGenerator gathers named definitions as a side
// effect of being asked for a schema, so a test asks for a type first and looks in defs()
// afterwards.
struct Edit {
  // title and place patch the same value type and must share one definition, while tags and at
  // each need their own.
  wire::Patch<std::string> title;
  wire::Patch<std::vector<std::string>> tags;
  wire::Patch<std::string> place;
  wire::Patch<wire::Ts> at;
  // Ts is a named definition, so its nullable form is an anyOf of a reference and null. The plain
  // string in note folds null into its type list instead.
  std::optional<wire::Ts> since;
  std::optional<std::string> note;
  // The initialiser is what the schema publishes as "default":50, so a change here must be made in
  // the expected literal too.
  std::uint32_t limit = 50;
  std::vector<ids::AccountId> account_ids;
};
ORVEL_CONTRACT_TYPE(Edit) {
  // Built on the first call and returned by reference from then on, so a description can be told
  // apart by its address, as check_declaration does.
  static const TypeInfo info =
      RecordBuilder<Edit>("Edit", Strictness::kStrict)
          .field("title", &Edit::title, Presence::kPatchKeep)
          .field("tags", &Edit::tags, Presence::kPatchKeep)
          .field("place", &Edit::place, Presence::kPatchKeep)
          .field("at", &Edit::at, Presence::kPatchKeep)
          .field("since", &Edit::since, Presence::kOptional, "Only after this moment.")
          .field("note", &Edit::note, Presence::kOptional)
          .field("limit", &Edit::limit, Presence::kDefaulted)
          .field("accountIds", &Edit::account_ids, Presence::kOmitEmpty)
          .describe("An edit.")
          .build();
  return info;
}

// A recursive record refers to itself through its named definition.
struct Node {
  std::string name;
  // std::vector may be declared with an incomplete element type, which lets a Node hold Nodes by
  // value.
  std::vector<Node> children;
};
ORVEL_CONTRACT_TYPE(Node) {
  static const TypeInfo info = RecordBuilder<Node>("Node")
                                   .field("name", &Node::name)
                                   .field("children", &Node::children, Presence::kDefaulted)
                                   .build();
  return info;
}

TEST(Schema, RootRecordWithPatchesOptionalsAndDefaults) {
  Schema s = root_schema<Edit>();
  EXPECT_EQ(s["$schema"], "https://json-schema.org/draft/2020-12/schema");
  EXPECT_EQ(s["title"], "Edit");
  EXPECT_EQ(s["type"], "object");
  EXPECT_EQ(s["additionalProperties"], false);
  EXPECT_EQ(s["description"], "An edit.");
  EXPECT_FALSE(s.contains("required"));  // every key may be absent

  // p refers into s. ordered_json keeps its members in a vector, so adding a key to s could leave
  // p dangling; looking up a key that exists does not.
  const auto& p = s["properties"];
  // Declaration order is kept.
  std::vector<std::string> keys;
  // ordered_json iterates in insertion order. A plain nlohmann::json would sort the keys by name
  // and could not show this.
  for (auto it = p.begin(); it != p.end(); ++it) keys.push_back(it.key());
  EXPECT_THAT(keys, ::testing::ElementsAre("title", "tags", "place", "at", "since", "note", "limit",
                                           "accountIds"));
  // Patches of three value types: Patch, Patch2, Patch3; equal value types share one.
  EXPECT_EQ(p["title"], Schema::parse(R"({"$ref":"#/$defs/Patch"})"));
  // Numbers follow the first use: title takes Patch, tags takes Patch2, place finds the string
  // patch again, and at takes Patch3. Reordering the fields of Edit can therefore rename
  // definitions.
  EXPECT_EQ(p["tags"], Schema::parse(R"({"$ref":"#/$defs/Patch2"})"));
  EXPECT_EQ(p["place"], Schema::parse(R"({"$ref":"#/$defs/Patch"})"));
  EXPECT_EQ(p["at"], Schema::parse(R"({"$ref":"#/$defs/Patch3"})"));
  // The description passed to field() belongs to this key and not to Ts, so it sits beside the
  // anyOf.
  EXPECT_EQ(p["since"], Schema::parse(R"({"anyOf":[{"$ref":"#/$defs/Ts"},{"type":"null"}],)"
                                      R"("description":"Only after this moment."})"));
  EXPECT_EQ(p["note"], Schema::parse(R"({"type":["string","null"]})"));
  // Comparing ordered_json values also compares key order, so the literals must list their keys in
  // the order the generator writes them.
  EXPECT_EQ(p["limit"], Schema::parse(R"({"type":"integer","format":"uint32","minimum":0,)"
                                      R"("default":50})"));
  EXPECT_EQ(p["accountIds"]["type"], Schema::parse(R"(["array","null"])"));

  const auto& defs = s["$defs"];
  // Alternative 0 is the bare keep tag; alternative 1 carries the new value under "value".
  EXPECT_EQ(defs["Patch"]["oneOf"][1]["properties"]["value"],
            Schema::parse(R"({"type":"string"})"));
  EXPECT_EQ(defs["Patch"]["oneOf"][0],
            Schema::parse(R"({"type":"object","properties":{"type":{"type":"string",)"
                          R"("const":"keep"}},"required":["type"]})"));
  // Patch3 is the definition behind at, so its value is a reference to Ts and not an inline
  // integer.
  EXPECT_EQ(defs["Patch3"]["oneOf"][1]["properties"]["value"],
            Schema::parse(R"({"$ref":"#/$defs/Ts"})"));
  EXPECT_EQ(defs["Ts"]["type"], "integer");
  EXPECT_EQ(defs["Ts"]["format"], "int64");
  EXPECT_TRUE(defs["Ts"].contains("description"));
  // AccountId is reached only as the element type of accountIds, so this also shows that
  // definitions are gathered from list items.
  EXPECT_TRUE(defs["AccountId"].contains("description"));
}

TEST(Schema, NamedShapes) {
  SchemaGenerator gen;
  EXPECT_EQ(gen.subschema(type_of<wire::Empty>()), Schema::parse(R"({"$ref":"#/$defs/Empty"})"));
  EXPECT_EQ(gen.defs()["Empty"],
            Schema::parse(R"({"type":"object","additionalProperties":false,)"
                          R"("description":"The empty object of operations without payload."})"));
  // The result is dropped: the call is made for the definition it adds to gen.
  gen.subschema(type_of<enums::PolicyScope>());
  EXPECT_EQ(gen.defs()["PolicyScope"]["enum"], Schema::parse(R"(["sender","domain"])"));
  EXPECT_TRUE(gen.defs()["PolicyScope"].contains("description"));
  // UUID identifiers without a published schema stand inline.
  EXPECT_EQ(gen.subschema(type_of<ids::ApprovalId>()),
            Schema::parse(R"({"type":"string","format":"uuid"})"));
  // The boolean true is a complete JSON Schema that accepts every value.
  EXPECT_EQ(gen.subschema(type_of<AnyValue>()), Schema(true));
  gen.subschema(type_of<enums::Badge>());
  // Picked by position, so an alternative inserted before it shifts the index. The const check
  // below confirms that the right one was read.
  const auto& tracking = gen.defs()["Badge"]["oneOf"][6];
  EXPECT_EQ(tracking["required"], Schema::parse(R"(["type","until"])"));
  EXPECT_EQ(tracking["properties"]["type"]["const"], "tracking");

  Schema node = root_schema<Node>();
  // The root stands inline, yet Node must also be listed under $defs, or the reference held by its
  // children would not resolve.
  EXPECT_EQ(node["properties"]["children"]["items"], Schema::parse(R"({"$ref":"#/$defs/Node"})"));
  EXPECT_EQ(node["$defs"]["Node"]["properties"]["name"], Schema::parse(R"({"type":"string"})"));
}

TEST(Schema, SharedEnumerationsDescribeOnlyThePolicyAndViewTypes) {
  SchemaGenerator gen;
  struct Case {
    const TypeInfo& type;
    const char* name;
    bool described;
  };
  const Case cases[] = {
      {type_of<enums::ViewKey>(), "ViewKey", true},
      {type_of<enums::SystemView>(), "SystemView", true},
      {type_of<enums::PolicyScope>(), "PolicyScope", true},
      {type_of<enums::ImagePolicy>(), "ImagePolicy", true},
      {type_of<enums::PartStat>(), "PartStat", true},
      {type_of<enums::UnsubMethod>(), "UnsubMethod", true},
      {type_of<enums::Topic>(), "Topic", false},
      {type_of<enums::Scope>(), "Scope", false},
      {type_of<enums::Origin>(), "Origin", false},
      {type_of<enums::Category>(), "Category", false},
      {type_of<enums::Badge>(), "Badge", false},
      {type_of<enums::NotificationKind>(), "NotificationKind", false},
      {type_of<enums::Autonomy>(), "Autonomy", false},
      {type_of<enums::Task>(), "Task", false},
      {type_of<enums::LlmProvider>(), "LlmProvider", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(gen.subschema(c.type),
              Schema::parse(std::string(R"({"$ref":"#/$defs/)") + c.name + R"("})"));
    // Compared with the flag in both directions, so a description that turns up on a false row
    // fails as well.
    EXPECT_EQ(gen.defs()[c.name].contains("description"), c.described);
  }
  // A copy, so erasing the description leaves the generator's own definition alone.
  Schema view_key = gen.defs()["ViewKey"];
  view_key.erase("description");
  // What remains is a bare string without an enum, so the schema also lets through view keys
  // outside the SystemView words.
  EXPECT_EQ(view_key, Schema::parse(R"({"type":"string"})"));
  EXPECT_EQ(gen.defs()["SystemView"]["enum"],
            Schema::parse(R"(["primary","urgent","aside","gated","notifications","paper_trail",)"
                          R"("bullshit","spam","blocked","deliveries","other"])"));
}

TEST(Schema, OptionalEnumAndUnionFields) {
  SchemaGenerator gen;
  // inline_schema returns the body itself, so required and properties can be read directly. Types
  // the body refers to, such as ActionKind, still land in defs().
  Schema request = gen.inline_schema(type_of<fixtures::Request>());
  EXPECT_EQ(request["required"], Schema::parse(R"(["kind"])"));
  EXPECT_EQ(request["properties"]["accountIds"],
            Schema::parse(R"({"type":["array","null"],"items":{"$ref":"#/$defs/AccountId"}})"));
  const auto& kinds = gen.defs()["ActionKind"]["oneOf"];
  // ASSERT, because the lines below index into the array and an index past the end is not checked.
  ASSERT_EQ(kinds.size(), 4U);
  EXPECT_EQ(kinds[1]["properties"]["kind"]["const"], "snooze");
  EXPECT_EQ(kinds[1]["required"], Schema::parse(R"(["kind","until"])"));
  EXPECT_EQ(kinds[2]["properties"]["color"]["default"], "red");
}

// Every catalogued type: its default value survives both writers and both readers.
TEST(Catalogue, EveryTypeRoundTrips) {
  const auto& types = catalogue().types();
  // With an empty catalogue the loop would pass without testing anything.
  ASSERT_FALSE(types.empty());
  for (const TypeInfo* type : types) {
    SCOPED_TRACE(type->name);
    DynamicValue original(*type);
    std::string text;
    // The codec functions return an optional error, so an empty result means success. A failed
    // ASSERT ends the whole test, and the types after the first broken one are not tried in that
    // run.
    ASSERT_FALSE(detail::write_text(*type, original.get(), text).has_value());

    DynamicValue from_text(*type);
    auto err = detail::read_text(*type, text, from_text.get());
    ASSERT_FALSE(err.has_value()) << text << ": " << err->message;
    std::string again;
    ASSERT_FALSE(detail::write_text(*type, from_text.get(), again).has_value());
    EXPECT_EQ(again, text);

    // Plain json sorts object keys, so the last comparison with the parsed text does not depend on
    // the order in which either writer emits them.
    nlohmann::json value;
    ASSERT_FALSE(detail::write_value(*type, original.get(), value).has_value());
    DynamicValue from_value(*type);
    err = detail::read_value(*type, value, from_value.get());
    ASSERT_FALSE(err.has_value()) << value.dump() << ": " << err->message;
    std::string third;
    ASSERT_FALSE(detail::write_text(*type, from_value.get(), third).has_value());
    EXPECT_EQ(third, text);
    // The value writer and the text writer carry the same keys and values.
    EXPECT_EQ(nlohmann::json::parse(text), value);
  }
}

// Presence rules that only make sense for one member shape: an optional key holds a
// std::optional (so that none is written as null), a patch key holds a Patch.
void check_declaration(const TypeInfo& type, std::set<const TypeInfo*>& seen) {
  // A description met before is skipped. This also ends the recursion for types that contain
  // themselves: a record shaped like Node would otherwise lead to its list, back to itself, and so
  // on without end.
  if (!seen.insert(&type).second) return;
  // Used for records and for the record bodies of union variants. Those bodies are checked
  // directly and are not entered in seen themselves, though the types of their fields are.
  auto check_record = [&](const TypeInfo& rec) {
    std::set<std::string> keys;
    for (const auto& f : rec.fields) {
      SCOPED_TRACE(rec.name + "." + f.key);
      EXPECT_TRUE(keys.insert(f.key).second) << "key declared twice";
      const TypeInfo& ft = f.type();
      // Checked one way only: a std::optional may also stand under another presence.
      if (f.presence == Presence::kOptional) {
        EXPECT_EQ(ft.shape, Shape::kOptional);
      }
      // Checked both ways: a patch key needs a Patch, and a Patch may stand under no other
      // presence.
      EXPECT_EQ(f.presence == Presence::kPatchKeep, ft.shape == Shape::kPatch);
      // The field must end inside its record: 4 bytes at offset 8 end at 12, so the record needs
      // at least 12 bytes.
      EXPECT_LE(f.offset + ft.ops.byte_size, rec.ops.byte_size);
      check_declaration(ft, seen);
    }
  };
  switch (type.shape) {
    case Shape::kRecord:
      check_record(type);
      break;
    case Shape::kUnion: {
      std::set<std::string> names;
      for (const auto& v : type.variants) {
        EXPECT_TRUE(names.insert(v.name).second) << type.name << ": " << v.name;
        // A variant body of another shape has no fields to check here.
        if (v.body->shape == Shape::kRecord) {
          check_record(*v.body);
          if (type.style == UnionStyle::kInternal) {
            for (const auto& f : v.body->fields) {
              // With internal tagging the tag lies in the same object as the body's fields. A
              // field also named "kind" under the tag key "kind" would claim the same key twice.
              EXPECT_NE(f.key, type.tag_key) << type.name;
            }
          }
        }
      }
      break;
    }
    case Shape::kEnum:
      EXPECT_FALSE(type.values.empty()) << type.name;
      break;
    case Shape::kNewtype:
    case Shape::kOptional:
    case Shape::kList:
    case Shape::kMap:
    case Shape::kPatch:
      // These shapes wrap an inner type, so the walk goes on there with the same seen set.
      check_declaration(type.inner(), seen);
      break;
    default:
      break;
  }
}

TEST(Catalogue, DeclarationsAreConsistent) {
  // Shared by all catalogued types, so a nested type used by several is checked once, under the
  // trace of the first that reaches it.
  std::set<const TypeInfo*> seen;
  for (const TypeInfo* type : catalogue().types()) {
    SCOPED_TRACE(type->name);
    check_declaration(*type, seen);
  }
}

TEST(Catalogue, FindsTypesAndDefinitionNames) {
  // Compares addresses: the catalogue must hand out the very object that type_of returns.
  EXPECT_EQ(catalogue().find("ApiError"), &type_of<error::ApiError>());
  EXPECT_EQ(catalogue().find("NoSuchType"), nullptr);
  Schema doc = catalogue().schema_document();
  EXPECT_EQ(doc["$schema"], kSchemaDialect);
  // Checked one way: each definition must be known to the catalogue, but a catalogued type without
  // a definition is not reported.
  for (auto it = doc["$defs"].begin(); it != doc["$defs"].end(); ++it) {
    EXPECT_NE(catalogue().find(it.key()), nullptr) << it.key();
  }
}

// The words of the enumerations and union tags that operation inputs and their parts carry,
// published in their order. Outside callers send them: each reads only as written, so a word
// in another case is refused rather than taken for its neighbour.
TEST(Catalogue, EnumerationWordsAndUnionTagsAreExact) {
  struct Case {
    const char* type;
    std::vector<std::string> words;
  };
  const Case cases[] = {
      {"ErrorCode", {"VALIDATION_FAILED",    "NOT_FOUND",          "CONFLICT",
                     "PERMISSION_DENIED",    "INSUFFICIENT_SCOPE", "READ_ONLY_ACCOUNT",
                     "AUTH_REAUTH_REQUIRED", "RATE_LIMITED",       "OFFLINE",
                     "PROVIDER_UNAVAILABLE", "LLM_NOT_CONFIGURED", "LLM_BUDGET_EXCEEDED",
                     "LLM_REFUSED",          "LLM_INVALID_OUTPUT", "APPROVAL_REQUIRED",
                     "SEND_OUTCOME_UNKNOWN", "UNDO_UNAVAILABLE",   "CANCELLED",
                     "UNSUPPORTED",          "INTERNAL",           "LLM_CREDITS_EXHAUSTED"}},
      {"ErrorDetails",
       {"fields", "account", "retryAfter", "approval", "undo", "revision", "credits"}},
      {"CreditsReason", {"insufficient_credits", "key_monthly_limit", "daily_cap"}},
      {"DocTag", {"doc"}},
      {"DocNode",
       {"paragraph", "heading", "bulletList", "orderedList", "listItem", "blockquote", "codeBlock",
        "hardBreak", "horizontalRule", "signature", "quote", "decision", "text"}},
      {"Mark", {"bold", "italic", "underline", "strike", "code", "link", "color", "highlight"}},
      {"RuleKind", {"sender", "domain", "list_id", "query"}},
      {"TodoOwner", {"me", "them"}},
      {"SuggestedActionKind",
       {"none", "reply", "archive", "snooze", "trash", "spam", "spam_block", "unsubscribe",
        "accept_invite"}},
      {"DeliveryStatus",
       {"ordered", "shipped", "in_transit", "out_for_delivery", "ready_for_pickup", "delivered",
        "picked_up", "problem"}},
      {"RuleEdit", {"upsert", "delete"}},
      {"KnowledgeTier", {"current", "durable", "historical"}},
      {"KnowledgeEntityKind", {"person", "company", "project"}},
      {"KnowledgeVerdict", {"in", "not"}},
      {"KnowledgeSourceState", {"extracting", "done", "failed", "skipped"}},
      {"EntityRef", {"existing", "new"}},
      {"KnowledgeEdit", {"upsert", "delete", "accept", "addSource", "rate", "removeSource"}},
      {"FlowParamValue", {"text", "number", "bool", "view", "mcpTarget", "folder", "list"}},
      {"FlowEdit", {"created", "updated", "delete"}},
      {"SearchMode", {"lexical", "semantic"}},
      {"ViewDefKind", {"system", "manual", "prompt", "rule"}},
      {"ViewEdit", {"upsert", "delete", "reorder", "setVisible"}},
      {"SavedSearchEdit", {"upsert", "delete"}},
      {"RecurrenceScope", {"this", "following", "all"}},
      {"RecurrenceFreq", {"daily", "weekly", "monthly", "yearly"}},
      {"RecurrenceWeekday", {"mo", "tu", "we", "th", "fr", "sa", "su"}},
      {"ReminderMethod", {"popup", "email"}},
      {"SendUpdates", {"all", "external_only", "none"}},
      {"ConferenceInput", {"meet", "url", "none"}},
      {"ReplyMode", {"new", "reply", "reply_all", "forward"}},
      {"DraftFilter", {"all", "mine", "ai", "mcp"}},
      {"ListSection",
       {"pinned", "sent", "snoozed", "drafts", "outbox", "starred", "all", "trash", "spam",
        "tracking"}},
      {"ThreadListScope",
       {"view", "system", "section", "folder", "search", "contact", "homePriority"}},
      {"AttachmentScope", {"thread", "contact", "account"}},
      {"AttachmentKindFilter", {"images", "documents", "pdf", "calendar", "archives", "other"}},
      {"SettingsScope", {"global", "account", "contact"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    const TypeInfo* type = catalogue().find(c.type);
    ASSERT_NE(type, nullptr);
    // Any other shape would be treated as an enumeration below.
    ASSERT_TRUE(type->shape == Shape::kEnum || type->shape == Shape::kUnion);
    const bool tagged = type->shape == Shape::kUnion;
    SchemaGenerator gen;
    // The inline form puts oneOf or enum at the top level, where subschema would give a reference
    // for a named type.
    const Schema schema = gen.inline_schema(*type);
    std::vector<std::string> published;
    if (tagged) {
      for (const auto& alt : schema["oneOf"]) {
        published.push_back(alt["properties"][type->tag_key]["const"]);
      }
    } else {
      for (const auto& word : schema["enum"]) published.push_back(word);
    }
    // Whole lists are compared, so a missing, an extra and a moved word each fail.
    EXPECT_EQ(published, c.words);
    for (const auto& word : c.words) {
      SCOPED_TRACE(word);
      // The double braces build an object with one member: tag key "kind" and word "upsert" give
      // {"kind":"upsert"}. An enumeration word is sent as a bare string.
      auto as_sent = [&](const std::string& w) {
        return tagged ? nlohmann::json{{type->tag_key, w}} : nlohmann::json(w);
      };
      // A union is not read with its proper tag, because an alternative may require more than the
      // tag, as the tracking badge requires until.
      if (!tagged) {
        DynamicValue read(*type);
        EXPECT_FALSE(detail::read_value(*type, as_sent(word), read.get()).has_value());
      }
      const std::string upper = base::ascii_upper(word);
      // Guarantees a different spelling: "mcpTarget" is tried as "MCPTARGET", while "NOT_FOUND" is
      // already upper case and is tried as "not_found".
      const std::string other = upper != word ? upper : base::ascii_lower(word);
      DynamicValue refused(*type);
      auto error = detail::read_value(*type, as_sent(other), refused.get());
      // ASSERT, because the error is dereferenced on the next line.
      ASSERT_TRUE(error.has_value()) << other;
      // A union object holds nothing but the tag here, so this kind also shows that a wrong tag is
      // reported ahead of any missing field.
      EXPECT_EQ(error->kind, DecodeErrorKind::kUnknownVariant);
    }
  }
}

}  // namespace
}  // namespace orvel::contract
