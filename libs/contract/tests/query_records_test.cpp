// Query operation inputs and the thread row.
#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "fixture.h"
#include "orvel/contract/schema.h"
#include "orvel/contract/types/query.h"

namespace orvel::contract::types::query {
namespace {

using ::orvel::contract::testing::IsOkAndHolds;

using testing::expect_reads;
using testing::expect_round_trip;
using testing::Kind;
using testing::parse;
using testing::read_ok;

// The first text is what gets read and the second is the exact text written back, so each pair
// pins key order as well as values. An optional key missing from the input comes back as an
// explicit null, here mode, accountIds, cursor and limit.
TEST(QueryInputs, RoundTripWithAbsentOptionalsWrittenAsNull) {
  expect_round_trip<SearchQueryInput>(
      R"({"query":"from:ann"})",
      R"({"query":"from:ann","mode":null,"accountIds":null,"cursor":null,"limit":null})");
  // The single-key object form of an enumeration reads the same as its plain name, and only the
  // plain name is written. An empty accountIds list stays [] and doesn't collapse into null.
  // 4294967295 is 2^32 - 1, the largest limit that reads.
  expect_round_trip<SearchQueryInput>(
      R"({"query":"","mode":{"semantic":null},"accountIds":[],"cursor":"c1","limit":4294967295})",
      R"({"query":"","mode":"semantic","accountIds":[],"cursor":"c1","limit":4294967295})");
  // Filling in null also happens inside the nested scope, which gains its own accountIds. A limit
  // of 0 is kept as a value and isn't treated as absent.
  expect_round_trip<ThreadListInput>(
      R"({"scope":{"type":"system","view":"urgent"},"limit":0})",
      R"({"scope":{"type":"system","view":"urgent","accountIds":null},"cursor":null,"limit":0})");
  // View names travel as plain strings: "nonsense" is neither refused nor dropped at this level.
  expect_round_trip<ViewCountsInput>(R"({"views":["primary","v:3","nonsense"]})",
                                     R"({"views":["primary","v:3","nonsense"],"accountIds":null})");
  expect_round_trip<ViewActivateInput>(R"({"viewId":3,"applyToPast":false})",
                                       R"({"viewId":3,"applyToPast":false})");
  // An input may also arrive as an array whose elements follow field order, here q, limit, scope.
  // It is still written back as an object.
  expect_round_trip<SearchSuggestInput>(R"(["a",null,null])",
                                        R"({"q":"a","limit":null,"scope":null})");
  expect_round_trip<SearchSuggestInput>(R"({"q":"x","scope":{"accountIds":null}})",
                                        R"({"q":"x","limit":null,"scope":{"accountIds":null}})");
  // Output follows the type's own key order and not the order of the input, so the absent query
  // lands between list and accountId.
  expect_round_trip<ListRemoteInput>(
      R"({"list":"pinned","accountId":5})",
      R"({"list":"pinned","query":null,"accountId":5,"pageToken":null})");
  expect_round_trip<SearchRemoteInput>(R"({"query":"q","accountId":1,"pageToken":"p"})",
                                       R"({"query":"q","accountId":1,"pageToken":"p"})");
  expect_round_trip<CalendarEventsInput>(
      R"({"from":-5,"to":1,"includeAi":null})",
      R"({"from":-5,"to":1,"calendarIds":null,"accountIds":null,"includeAi":null})");
  expect_round_trip<ThreadGetManyInput>(R"({"threadIds":[]})", R"({"threadIds":[]})");
  // The id list must keep its sequence, since 3, 1, 2 would lose its meaning if the reader or
  // writer sorted it.
  expect_round_trip<ViewReorderInput>(R"({"viewIds":[3,1,2]})", R"({"viewIds":[3,1,2]})");
  // The array form works for a one-field input too: the single element becomes threadId.
  expect_round_trip<ThreadIdInput>(R"([17])", R"({"threadId":17})");
  expect_round_trip<ViewIdInput>(R"({"viewId":-1})", R"({"viewId":-1})");
  expect_round_trip<SavedSearchIdInput>(R"({"savedSearchId":2})", R"({"savedSearchId":2})");
  expect_round_trip<SearchParseInput>(R"({"query":"a"})", R"({"query":"a"})");
}

// An explicit null and a missing key must both leave the field without a value. The reader puts no
// default in the struct, so code that consumes it sees nullopt and not a filled-in mode, account
// list or limit.
TEST(QueryInputs, OnlyQueryMeansLexicalOverEveryAccountFromTheFirstPage) {
  auto in = read_ok<SearchQueryInput>(R"({"query":"invoice","mode":null})");
  EXPECT_EQ(in.query, "invoice");
  EXPECT_FALSE(in.mode.has_value());
  EXPECT_FALSE(in.account_ids.has_value());
  EXPECT_FALSE(in.cursor.has_value());
  EXPECT_FALSE(in.limit.has_value());
}

// Each row pairs a JSON text with the error kind it must give, and std::nullopt marks a text that
// must read. The kinds are part of the expectation, so a refusal for a different reason fails as
// well.
TEST(QueryInputs, RefuseUnlistedKeysWrongKindsAndMissingKeys) {
  // A whole number outside the range gives kInvalidValue, as with -1 and 4294967296 (2^32), while
  // a fraction such as 1.5 gives kInvalidType. Enumeration names are matched with case, so
  // "Lexical" is an unknown variant.
  expect_reads<SearchQueryInput>({
      {R"({"query":"a","q":"a"})", Kind::kUnknownField},
      {R"({"mode":"lexical"})", Kind::kMissingField},
      {R"({"query":"a","mode":"all"})", Kind::kUnknownVariant},
      {R"({"query":"a","mode":"Lexical"})", Kind::kUnknownVariant},
      {R"({"query":"a","mode":1})", Kind::kInvalidType},
      {R"({"query":"a","limit":-1})", Kind::kInvalidValue},
      {R"({"query":"a","limit":4294967296})", Kind::kInvalidValue},
      {R"({"query":"a","limit":1.5})", Kind::kInvalidType},
      {R"({"query":null})", Kind::kInvalidType},
  });
  expect_reads<SearchParseInput>({{R"({"query":"a","extra":1})", Kind::kUnknownField}});
  // Both lists are optional here, so null and a missing key read alike. Elements are checked for
  // type only: the number 1 is refused but an unknown view name passes.
  expect_reads<ViewCountsInput>({
      {R"({"views":null})", std::nullopt},
      {R"({})", std::nullopt},
      {R"({"views":[1]})", Kind::kInvalidType},
      {R"({"views":["no such view"],"accountIds":[]})", std::nullopt},
      {R"({"accountIds":["1"]})", Kind::kInvalidType},
  });
  // Leaving out a required field gives a different kind in each form: {"viewId":3} is a missing
  // field, while [3] is an array of the wrong length. The flag must be a real boolean, so null and
  // "true" are both refused.
  expect_reads<ViewActivateInput>({
      {R"({"viewId":3})", Kind::kMissingField},
      {R"({"viewId":3,"applyToPast":null})", Kind::kInvalidType},
      {R"({"viewId":3,"applyToPast":"true"})", Kind::kInvalidType},
      {R"({"viewId":3,"applyToPast":false})", std::nullopt},
      {R"([3,false])", std::nullopt},
      {R"([3,null])", Kind::kInvalidType},
      {R"([3])", Kind::kInvalidLength},
  });
  // Ids are signed 64-bit integers. 9223372036854775808 is 2^63, one past the maximum, and fails
  // on value, while -2^63 is the lowest that reads. 17.0 is refused by type even though it is
  // numerically whole.
  expect_reads<ThreadIdInput>({
      {R"({"threadId":"17"})", Kind::kInvalidType},
      {R"({"threadId":17.0})", Kind::kInvalidType},
      {R"({"threadId":9223372036854775808})", Kind::kInvalidValue},
      {R"({"threadId":-9223372036854775808})", std::nullopt},
      {R"("17")", Kind::kInvalidType},
  });
  // The object form may leave out limit and scope, but the array form must hold exactly three
  // elements, with null standing in for an absent one. A scope of [1] has the right length for the
  // one-field account scope, then fails because its element is neither a list nor null.
  expect_reads<SearchSuggestInput>({
      {R"({"q":"x","limit":-1})", Kind::kInvalidValue},
      {R"({"q":"x","limit":4294967296})", Kind::kInvalidValue},
      // The nested account scope refuses unlisted keys too.
      {R"({"q":"x","scope":{"accountIds":[1],"other":true}})", Kind::kUnknownField},
      {R"({"q":"x","scope":{"accountIds":null}})", std::nullopt},
      {R"({"q":"x","scope":null})", std::nullopt},
      {R"({"q":"x","scope":[1]})", Kind::kInvalidType},
      {R"(["a",null,null])", std::nullopt},
      {R"(["a",null])", Kind::kInvalidLength},
      {R"(["a",null,null,null])", Kind::kInvalidLength},
  });
  // An enumeration object must have exactly one key. With both "all" and "pinned" present it fails
  // on value, although each is tried with a null payload.
  expect_reads<ListRemoteInput>({
      {R"({"list":"pinned","accountId":5})", std::nullopt},
      {R"({"list":"pinned","accountId":5,"query":null,"pageToken":null})", std::nullopt},
      {R"({"list":"pinned","accountId":null})", Kind::kInvalidType},
      {R"({"accountId":5})", Kind::kMissingField},
      {R"({"list":1,"accountId":5})", Kind::kInvalidType},
      {R"({"list":{"all":null,"pinned":null},"accountId":5})", Kind::kInvalidValue},
  });
  // No number is accepted in place of a boolean, so includeAi refuses 0 but takes null.
  expect_reads<CalendarEventsInput>({
      {R"({"from":0,"to":1,"includeAi":null})", std::nullopt},
      {R"({"from":0,"to":1,"includeAi":0})", Kind::kInvalidType},
      {R"({"from":0})", Kind::kMissingField},
      {R"({"from":0,"to":"1"})", Kind::kInvalidType},
      {R"({"from":0,"to":1,"calendarIds":[1.5]})", Kind::kInvalidType},
  });
  expect_reads<ThreadGetManyInput>({{R"({})", Kind::kMissingField},
                                    {R"({"threadIds":[]})", std::nullopt},
                                    {R"({"threadIds":[1,"2"]})", Kind::kInvalidType}});
  expect_reads<SearchRemoteInput>(
      {{R"({"query":"a","accountId":5})", std::nullopt},
       {R"({"query":"a"})", Kind::kMissingField},
       {R"({"query":"a","accountId":5,"pageToken":7})", Kind::kInvalidType}});
  expect_reads<SavedSearchIdInput>({{R"({"savedSearchId":2,"name":"x"})", Kind::kUnknownField}});
  // A required list doesn't accept null, unlike the optional views list above.
  expect_reads<ViewReorderInput>({{R"({"viewIds":null})", Kind::kInvalidType}});
  // The whole input of nav.counts, and of the listing operations without one.
  expect_reads<common::AccountScope>({
      {R"({})", std::nullopt},
      {R"({"accountIds":null})", std::nullopt},
      {R"({"accountIds":[1],"x":1})", Kind::kUnknownField},
      {R"([null])", std::nullopt},
      {R"([])", Kind::kInvalidLength},
  });
  // An input without fields still has to be a container: {} and [] read, but a bare null doesn't.
  // Any key or element in it is refused.
  expect_reads<wire::Empty>({
      {R"({})", std::nullopt},
      {R"({"x":null})", Kind::kUnknownField},
      {R"([])", std::nullopt},
      {R"([null])", Kind::kInvalidLength},
      {R"(null)", Kind::kInvalidType},
  });
  // scope is the one key the listing can't do without, so a cursor alone gives a missing field.
  expect_reads<ThreadListInput>({
      {R"({"scope":{"type":"section","section":"sent"},"page":2})", Kind::kUnknownField},
      {R"({"cursor":"c"})", Kind::kMissingField},
      {R"({"scope":{"type":"section","section":"sent"},"x":null})", Kind::kUnknownField},
  });
  // An unlisted key is refused even when its value is null.
  expect_reads<SearchQueryInput>({{R"({"query":"a","q":null})", Kind::kUnknownField}});
  expect_reads<ThreadIdInput>({{R"({"threadId":1,"extra":null})", Kind::kUnknownField}});
}

TEST(QueryEnumerations, ReadByNameOrSingleKeyObjectOnly) {
  // In the object form the payload must be null, so true is a type error. Enumerators can't be
  // given by number, which keeps their numeric order out of the wire format.
  expect_reads<ViewDefKind>({
      {R"("rule")", std::nullopt},
      {R"({"rule":null})", std::nullopt},
      {R"({"rule":true})", Kind::kInvalidType},
      {R"({"rule":null,"prompt":null})", Kind::kInvalidValue},
      {R"(3)", Kind::kInvalidType},
  });
  // An object with no key fails on value, just as one with two keys does.
  expect_reads<RemoteList>({{R"(1)", Kind::kInvalidType},
                            {R"("search")", std::nullopt},
                            {R"({})", Kind::kInvalidValue},
                            {R"(null)", Kind::kInvalidType},
                            {R"(["all"])", Kind::kInvalidType},
                            {R"({"Pinned":null})", Kind::kUnknownVariant}});
  // Names are compared without trimming, so "lexical" followed by a no-break space is unknown.
  // That row is an ordinary literal because a raw string would not turn the escape into the
  // character in the C++ source. An empty object as payload is refused too, since only null will
  // do.
  expect_reads<SearchMode>({{R"("all")", Kind::kUnknownVariant},
                            {R"("semantic")", std::nullopt},
                            {R"(false)", Kind::kInvalidType},
                            {"\"lexical\u00a0\"", Kind::kUnknownVariant},
                            {R"({"lexical":{}})", Kind::kInvalidType}});
  // Stored text follows the same rules as a parsed value.
  EXPECT_THAT(from_text<ViewDefKind>(R"({"rule":null})"), IsOkAndHolds(ViewDefKind::kRule));
  for (const char* refused : {R"({"rule":{}})", R"({"rule":null,"prompt":null})", R"("Rule")"}) {
    SCOPED_TRACE(refused);
    EXPECT_FALSE(from_text<ViewDefKind>(refused).has_value());
  }
}

// Leaves draft_id, one_liner, cluster_id, archived, stub and ai_chip unset. The key counts below
// start from that state, so setting archived or stub here would shift them.
ThreadRow sample_row() {
  ThreadRow row;
  row.thread_id = ids::ThreadId{7};
  row.account_ids = {ids::AccountId{1}};
  row.subject = "Lunch";
  row.snippet = "Shall we";
  row.participants = {common::AddressRef{"Ann", "ann@x.org", ids::ParticipantId{3}}};
  row.message_count = 2;
  row.last_message_at = wire::Ts{1700000000000};
  row.placement = ThreadRowPlacement::kSnoozed;
  row.label_ids = {ids::LabelId{11}};
  row.rev = wire::Rev{42};
  return row;
}

// Absent fields are written in two ways. aiChip, draftId, oneLiner and clusterId stay as null
// keys, while archived and stub disappear, which gives 20 keys for the sample row, 21 with
// archived and 22 with stub as well.
TEST(ThreadRowWriter, LeavesOutArchivedStubAndSnoozeUntilOnlyWhenAbsent) {
  ThreadRow row = sample_row();
  auto value = to_value(row).value();
  EXPECT_EQ(value.size(), 20u);
  EXPECT_TRUE(value["aiChip"].is_null());
  EXPECT_TRUE(value["draftId"].is_null());
  EXPECT_TRUE(value["oneLiner"].is_null());
  EXPECT_TRUE(value["clusterId"].is_null());
  EXPECT_EQ(value["placement"], "snoozed");

  row.archived = true;
  EXPECT_EQ(to_value(row).value().size(), 21u);
  // Presence decides whether the key is written, not truth: a stub of false still adds a key.
  row.stub = false;
  value = to_value(row).value();
  EXPECT_EQ(value.size(), 22u);
  EXPECT_EQ(value["stub"], false);

  // Printed from the value, keys stand in byte order.
  EXPECT_EQ(value.begin().key(), "accountIds");

  // The missing draft id must print as null while the snooze time prints as a number, so one chip
  // covers both an absent and a present optional.
  row.ai_chip = AiChip{ids::SuggestionId{5}, AiChipKind::kSnooze, "quiet sender", std::nullopt,
                       wire::Ts{1700000600000}};
  // Each badge is written as an object tagged by type. One without data has only the tag, and
  // NoReply{3} adds days.
  row.badges = {enums::badge::Urgent{}, enums::badge::NoReply{3}};
  // The substrings below match only because to_text keeps field order and adds no spaces. The
  // value from to_value sorts its keys, so printing that would put draftId first in the chip.
  auto text = to_text(row).value();
  EXPECT_NE(
      text.find(
          R"("aiChip":{"suggestionId":5,"kind":"snooze","why":"quiet sender","draftId":null,"snoozeUntil":1700000600000})"),
      std::string::npos)
      << text;
  EXPECT_NE(text.find(R"("badges":[{"type":"urgent"},{"type":"noReply","days":3}])"),
            std::string::npos)
      << text;
  // The omission rule holds inside the nested chip too: with no time set the key itself goes, not
  // just its value.
  row.ai_chip->snooze_until.reset();
  EXPECT_FALSE(to_value(row).value()["aiChip"].contains("snoozeUntil"));
}

TEST(ThreadRowWriter, RoundTripsThroughItsOwnReader) {
  // Fills fields the sample leaves empty, but keeps stub and the chip's snooze time unset. The
  // reader must therefore accept both null keys and keys left out, and the comparison with the
  // original row shows that neither turns into a value.
  ThreadRow row = sample_row();
  row.draft_id = ids::DraftId(Uuid::parse("0190f5a2-7b1c-7d3e-8f00-0123456789ab").value());
  row.one_liner = "Lunch on Friday";
  row.cluster_id = ids::ThreadId{6};
  row.archived = true;
  row.ai_chip =
      AiChip{std::nullopt, AiChipKind::kAcceptInvite, "invite", std::nullopt, std::nullopt};
  auto text = to_text(row).value();
  // rfind with position 0 can match only at the start, so this is a prefix check. It fixes
  // threadId as the first key, in field order and not byte order.
  EXPECT_EQ(text.rfind(R"({"threadId":7,"clusterId":6,"accountIds":[1],"subject":"Lunch")", 0), 0u)
      << text;
  auto back = from_text<ThreadRow>(text);
  ASSERT_THAT(back, IsOkAndHolds(row));
}

TEST(ThreadRowWriter, EveryPlacementWordRoundTrips) {
  // The array index is cast to the enumerator, so the words must stand in enumerator order
  // starting at 0: "snoozed" at index 8 has to match kSnoozed. Inserting or reordering an
  // enumerator means changing this list in the same place, and one appended at the end isn't
  // checked until its word is added.
  const char* words[] = {"primary", "notifications", "paper_trail", "bullshit",   "ai_spam",
                         "aside",   "gated",         "blocked",     "snoozed",    "none",
                         "trash",   "spam",          "out",         "deliveries", "other"};
  for (std::size_t i = 0; i < std::size(words); ++i) {
    auto placement = static_cast<ThreadRowPlacement>(i);
    EXPECT_EQ(to_value(placement).value(), words[i]);
    EXPECT_EQ(from_value<ThreadRowPlacement>(nlohmann::json(words[i])).value(), placement);
  }
}

// The row chip has its own ten kinds (two more than the triage suggestion's), written by name.
TEST(ThreadRowWriter, EveryAiChipKindWritesItsName) {
  // Position matters here as well, because index 2 must be kSnooze and index 7 kAcceptInvite.
  const char* words[] = {"reply",      "archive",     "snooze",        "trash",        "spam",
                         "spam_block", "unsubscribe", "accept_invite", "recategorize", "draft"};
  for (std::size_t i = 0; i < std::size(words); ++i) {
    // With all three optionals empty the expected text is complete: suggestionId and draftId
    // appear as null, and snoozeUntil doesn't appear.
    const AiChip chip{std::nullopt, static_cast<AiChipKind>(i), "w", std::nullopt, std::nullopt};
    EXPECT_EQ(to_text(chip).value(), std::string(R"({"suggestionId":null,"kind":")") + words[i] +
                                         R"(","why":"w","draftId":null})");
  }
}

// The schema has to agree with what the reader accepts: additionalProperties is false because
// unlisted keys are refused, and only query is required because the other fields may be left out.
TEST(QuerySchemas, McpToolInputsAreClosedRootSchemas) {
  auto search = root_schema<SearchQueryInput>();
  EXPECT_EQ(search["$schema"], kSchemaDialect);
  EXPECT_EQ(search["title"], "SearchQueryInput");
  EXPECT_EQ(search["additionalProperties"], false);
  EXPECT_EQ(search["required"], nlohmann::ordered_json::parse(R"(["query"])"));
  // value() with a default returns an empty string when the key is missing, so a lost description
  // fails the expectation instead of throwing.
  EXPECT_FALSE(search["properties"]["mode"].value("description", std::string()).empty());
  // An optional field allows null in its type, which matches the reader taking null for absent.
  EXPECT_EQ(search["properties"]["limit"]["type"],
            nlohmann::ordered_json::parse(R"(["integer","null"])"));

  // Named types are referenced, not written inline, so $defs must carry the scope type along with
  // the other named types this schema needs. A missing entry would leave a reference that can't be
  // resolved.
  auto list = root_schema<ThreadListInput>();
  EXPECT_EQ(list["properties"]["scope"],
            nlohmann::ordered_json::parse(R"({"$ref":"#/$defs/ThreadListScope"})"));
  EXPECT_TRUE(list["$defs"].contains("ThreadListScope"));
  EXPECT_TRUE(list["$defs"].contains("ViewKey"));
  EXPECT_TRUE(list["$defs"].contains("SystemView"));
  EXPECT_TRUE(list["$defs"].contains("ListSection"));

  // The edits describe themselves and the display-only name of their "delete" variants.
  auto views = root_schema<ViewEdit>();
  auto searches = root_schema<SavedSearchEdit>();
  // The delete variant is looked up by position, so it must stay second in oneOf for both edits.
  for (const auto* edit : {&views, &searches}) {
    EXPECT_FALSE(edit->value("description", std::string()).empty());
    const auto& remove = (*edit)["oneOf"][1];
    EXPECT_EQ(remove["properties"]["type"]["const"], "delete");
    EXPECT_FALSE(remove["properties"]["name"].value("description", std::string()).empty());
    EXPECT_EQ(remove["required"].size(), 2u) << remove;
  }

  // Even a bare id is a named type in the schema and is reached through a reference.
  auto thread = root_schema<ThreadIdInput>();
  EXPECT_EQ(thread["properties"]["threadId"],
            nlohmann::ordered_json::parse(R"({"$ref":"#/$defs/ThreadId"})"));
  EXPECT_EQ(thread["required"], nlohmann::ordered_json::parse(R"(["threadId"])"));
}

}  // namespace
}  // namespace orvel::contract::types::query
