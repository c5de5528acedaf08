// Action records: the kinds with their per-kind facts, targets and selections, the action
// request, and the action, audit and outbox operation records.
#include <limits>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fixture.h"
#include "orvel/contract/action_ops.h"
#include "orvel/contract/action_outputs.h"
#include "orvel/contract/actions.h"
#include "orvel/contract/catalogue.h"
#include "orvel/contract/operation.h"

namespace orvel::contract::actions {
namespace {

using contract::testing::expect_read;
using contract::testing::expect_round_trip;
using contract::testing::NamedReadCase;
using contract::testing::read_as;
using contract::testing::RoundTripCase;
using K = DecodeErrorKind;

// The canonical form, lower case with hyphens and no braces, which is how a UUID comes out when
// written. Inputs in upper case, in braces, as a urn or without hyphens stand in the tables as
// literal copies of this same value, so a digit changed here has to be changed there too.
constexpr const char* kUuid = "0190a5b8-1c2d-7e3f-8a4b-5c6d7e8f9a0b";

// Replaces each $U in its own copy of the text, since a raw string literal cannot splice in the
// constant. The search starts from the front again after each replacement and ends because kUuid
// contains no $U itself; a replacement with $U in it would loop for ever. Text without the
// placeholder comes back unchanged.
std::string with_uuid(std::string text) {
  for (auto at = text.find("$U"); at != std::string::npos; at = text.find("$U")) {
    text.replace(at, 2, kUuid);
  }
  return text;
}

// ---- kinds --------------------------------------------------------------------------------

TEST(ActionKind, MailKindsRoundTrip) {
  // Each row pairs an input with the compact text expected back. Together they show what reading
  // evens out: unknown keys such as anything or color are dropped, a kind may be an array with the
  // tag first and its values in declaration order, and a preset that was left out is written as
  // null. So ["snooze","tomorrow",600] gives preset tomorrow and until 600, and {"domain":{}}
  // comes back as the plain name domain. In a label reference the tag may be an index: [1,"Old"]
  // is the name Old.
  const RoundTripCase cases[] = {
      {R"({"kind":"archive","anything":1})", R"({"kind":"archive"})"},
      {R"({"kind":"deleteForever"})", R"({"kind":"deleteForever"})"},
      {R"(["moveToInbox"])", R"({"kind":"moveToInbox"})"},
      {R"({"kind":"snooze","until":1000})", R"({"kind":"snooze","preset":null,"until":1000})"},
      {R"(["snooze","tomorrow",600])", R"({"kind":"snooze","preset":"tomorrow","until":600})"},
      {R"({"kind":"track","days":65535})", R"({"kind":"track","days":65535})"},
      {R"({"kind":"label","add":[{"labelId":7,"type":"id"}],"remove":[[1,"Old"]]})",
       R"({"kind":"label","add":[{"type":"id","labelId":7}],"remove":[{"type":"name","name":"Old"}]})"},
      {R"({"kind":"label","add":[{"type":"name","name":"Work","color":"red"}],"remove":[]})",
       R"({"kind":"label","add":[{"type":"name","name":"Work"}],"remove":[]})"},
      {R"(["label",[{"type":"name","name":"Work"}],[]])",
       R"({"kind":"label","add":[{"type":"name","name":"Work"}],"remove":[]})"},
      {R"({"kind":"recategorize","view":"v:3"})", R"({"kind":"recategorize","view":"v:3"})"},
      {R"({"kind":"neverAi","on":true,"scope":{"domain":{}}})",
       R"({"kind":"neverAi","on":true,"scope":"domain"})"},
      {R"({"kind":"imagePolicy","scope":"sender","policy":"primary_only"})",
       R"({"kind":"imagePolicy","scope":"sender","policy":"primary_only"})"},
      {R"({"kind":"gateApprove","route":"primary"})",
       R"({"kind":"gateApprove","route":"primary"})"},
      {R"({"kind":"contactMerge","into":-4})", R"({"kind":"contactMerge","into":-4})"},
      {R"({"kind":"unsubscribe","method":"one_click"})",
       R"({"kind":"unsubscribe","method":"one_click"})"},
      {R"({"kind":"rsvp","partstat":{"declined":null}})",
       R"({"kind":"rsvp","partstat":"declined"})"},
      {R"({"kind":"rejectSuggestion","id":12})",
       R"({"kind":"rejectSuggestion","id":12,"reason":null})"},
      {R"({"kind":"otpConsume","archive":false})", R"({"kind":"otpConsume","archive":false})"},
      {R"({"kind":"accountDisconnect","address":"a@x.org"})",
       R"({"kind":"accountDisconnect","address":"a@x.org"})"},
      {R"({"kind":"todoEdit","todoId":3,"change":"due","text":"Review"})",
       R"({"kind":"todoEdit","todoId":3,"change":"due","text":"Review"})"},
  };
  for (const auto& c : cases) {
    // The helper takes the row as it stands; the lines after it read the same input through
    // from_text, so that route is held to the same expected output. The row with 65535 days sits
    // at the top of u16; 65536 is refused in RefusesBrokenKinds.
    expect_round_trip<ActionKind>(c);
    // The journal reads kinds back from their stored text, in the same forms.
    auto stored = from_text<ActionKind>(c.input);
    // ASSERT leaves the test here, which matters because the next line dereferences stored. The
    // message holds the input, since a row of this table has no name of its own.
    ASSERT_TRUE(stored.has_value()) << c.input << ": " << stored.error().message;
    EXPECT_EQ(to_text(*stored).value(), c.text);
  }
}

// These rows are pairs of std::string and not RoundTripCase rows because the $U placeholder has to
// be filled in before the text can be used.
TEST(ActionKind, CalendarDraftAndConfigurationKindsRoundTrip) {
  // The eventCancel rows pin the difference between an absent list and an empty one: guestEmails
  // null is left out when written, while [] stays. By position the list may be missing at the end,
  // so ["eventCancel",-1,2] reads as eventId -1 and guests 2. An empty patch in eventUpdate comes
  // back with its six keys as null. The draft id in braces and upper case is written in canonical
  // form, and rev 4294967295 is the largest u32. In ruleEdit the input has ruleId first, yet the
  // tag is written first.
  const std::string cases[][2] = {
      {R"({"kind":"eventRsvp","eventId":42,"partstat":"tentative","note":"x"})",
       R"({"kind":"eventRsvp","eventId":42,"partstat":"tentative"})"},
      {R"({"kind":"eventCancel","eventId":3,"guests":2})",
       R"({"kind":"eventCancel","eventId":3,"guests":2})"},
      {R"({"kind":"eventCancel","eventId":3,"guests":0,"guestEmails":null})",
       R"({"kind":"eventCancel","eventId":3,"guests":0})"},
      {R"({"kind":"eventCancel","eventId":3,"guests":1,"guestEmails":[]})",
       R"({"kind":"eventCancel","eventId":3,"guests":1,"guestEmails":[]})"},
      {R"(["eventCancel",-1,2])", R"({"kind":"eventCancel","eventId":-1,"guests":2})"},
      {R"({"kind":"eventRemove","eventId":5})", R"({"kind":"eventRemove","eventId":5})"},
      {R"({"kind":"eventAdd","threadId":5})", R"({"kind":"eventAdd","threadId":5})"},
      {R"({"kind":"eventDelete","eventId":5,"scope":"following","sendUpdates":"none"})",
       R"({"kind":"eventDelete","eventId":5,"scope":"following","sendUpdates":"none"})"},
      {R"({"kind":"eventUpdate","eventId":5,"scope":"all","patch":{},"sendUpdates":"all"})",
       R"({"kind":"eventUpdate","eventId":5,"scope":"all","patch":{"title":null,"startsAt":null,)"
       R"("endsAt":null,"allDay":null,"attendees":null,"busy":null},"sendUpdates":"all"})"},
      {R"({"kind":"send","draftId":"{0190A5B8-1C2D-7E3F-8A4B-5C6D7E8F9A0B}","rev":4294967295})",
       R"({"kind":"send","draftId":"$U","rev":4294967295})"},
      {R"({"kind":"discardDraft","draftId":"$U"})", R"({"kind":"discardDraft","draftId":"$U"})"},
      {R"({"kind":"viewEdit","edit":{"type":"delete","viewId":12}})",
       R"({"kind":"viewEdit","edit":{"type":"delete","viewId":12}})"},
      {R"({"kind":"ruleEdit","edit":{"ruleId":4,"type":"delete"}})",
       R"({"kind":"ruleEdit","edit":{"type":"delete","ruleId":4}})"},
      {R"({"kind":"knowledgeUpsert","edit":{"type":"delete","knowledgeItemId":7}})",
       R"({"kind":"knowledgeUpsert","edit":{"type":"delete","knowledgeItemId":7}})"},
      {R"({"kind":"settingsPatch","patch":{"scope":{"type":"global"},"changes":[]}})",
       R"({"kind":"settingsPatch","patch":{"scope":{"type":"global"},"changes":[]}})"},
      {R"({"kind":"notarize","threadId":9})", R"({"kind":"notarize","threadId":9})"},
      {R"({"kind":"savedSearchEdit","edit":{"type":"delete","savedSearchId":2}})",
       R"({"kind":"savedSearchEdit","edit":{"type":"delete","savedSearchId":2}})"},
      {R"({"kind":"flowEdit","edit":{"type":"delete","flowId":7}})",
       R"({"kind":"flowEdit","edit":{"type":"delete","flowId":7}})"},
      {R"({"kind":"signatureEdit","change":"edited","name":"Work"})",
       R"({"kind":"signatureEdit","change":"edited","name":"Work"})"},
  };
  for (const auto& c : cases) {
    // The case built below is given bare pointers to the characters, so both strings are held in
    // locals that outlive the call.
    const std::string input = with_uuid(c[0]);
    const std::string text = with_uuid(c[1]);
    expect_round_trip<ActionKind>({input.c_str(), text.c_str()});
  }
}

// A workflow edit inside an action kind is read from buffered content, also from a parsed
// input: a variant may be named by its index there, its parameters' too; past the last index,
// or in another case, it names none.
TEST(ActionKind, FlowEditTagsByNameOrIndex) {
  const auto read = [](const char* edit) {
    // Puts the edit text into a whole flowEdit kind and parses it to a JSON value first. What is
    // tested is therefore from_value; a syntax error in a row would throw from parse instead of
    // giving a decode error.
    return from_value<ActionKind>(
        nlohmann::json::parse(std::string(R"({"kind":"flowEdit","edit":)") + edit + "}"));
  };
  // Indexes count from 0 in declaration order: created is 0, updated 1 and delete 2, so type 1
  // reads as updated. The parameter p is tagged the same way, and its 6 is the variant list, the
  // name that the expected text below shows.
  auto by_index =
      read(R"({"type":1,"flowId":3,"name":"n","enabled":true,"accountIds":[2],"switched":false,)"
           R"("params":{"p":{"type":6,"values":["a"]}}})");
  ASSERT_TRUE(by_index.has_value()) << by_index.error().message;
  // The index is not kept: writing gives names for both tags. Keys come out in the order of
  // declaration, so params stands before accountIds although the input had it last.
  EXPECT_EQ(to_text(*by_index).value(),
            R"({"kind":"flowEdit","edit":{"type":"updated","flowId":3,"name":"n","enabled":true,)"
            R"("params":{"p":{"type":"list","values":["a"]}},"accountIds":[2],"switched":false}})");
  // One past the last index is a bad value, for 0 <= i < 3 lets 0 to 2 through, while a name that
  // fails to match exactly is an unknown variant: Updated differs in case and update lacks its
  // last letter. The last row has a valid tag and fails in the body, where flowId is given as
  // text.
  const struct {
    const char* edit;
    K kind;
    const char* message;
  } refused[] = {
      {R"({"type":3,"flowId":1})", K::kInvalidValue, "variant index 0 <= i < 3"},
      {R"({"type":"Updated","flowId":1})", K::kUnknownVariant, "`created`, `updated`, `delete`"},
      {R"({"type":"update","flowId":1})", K::kUnknownVariant, "`created`, `updated`, `delete`"},
      {R"({"type":"created","flowId":"7","name":"x"})", K::kInvalidType, ""},
  };
  for (const auto& c : refused) {
    auto got = read(c.edit);
    ASSERT_FALSE(got.has_value()) << c.edit;
    EXPECT_EQ(got.error().kind, c.kind) << c.edit << ": " << got.error().message;
    // The message is matched by a fragment and the kind by equality, so wording around the
    // fragment may change without touching the table.
    EXPECT_THAT(got.error().message, ::testing::HasSubstr(c.message)) << c.edit;
  }
}

// No expected text is listed here. The test names one field, the title, and then lets equality
// cover the rest: the kind is written, read back from text and compared with the first reading. An
// input key lost by the writer or changed by the reader would show as a difference.
TEST(ActionKind, EventCreateCarriesTheWholeDraft) {
  auto kind = from_value<ActionKind>(nlohmann::json::parse(
      R"({"kind":"eventCreate","event":{"calendarId":7,"title":"T","startsAt":0,"endsAt":1,"allDay":false}})"));
  ASSERT_TRUE(kind.has_value()) << kind.error().message;
  // Left of the scope operator the lookup considers types and namespaces, not variables, so
  // kind::EventCreate means the namespace although a local variable kind is in scope. std::get
  // throws if another alternative was read. event is a reference into kind and must not outlive
  // it.
  const auto& event = std::get<kind::EventCreate>(*kind).event;
  EXPECT_EQ(event.title, "T");
  auto again = from_text<ActionKind>(to_text(*kind).value());
  ASSERT_TRUE(again.has_value()) << again.error().message;
  EXPECT_EQ(*again, *kind);
}

// Despite the test's name the table holds accepted inputs as well: a row whose expected error is
// {} must read without one. The others name the error kind and, in many cases, a fragment of the
// message. Pairs of rows mark the two sides of a boundary, such as eventId at the i64 minimum,
// which reads, and 9223372036854775808, one above the maximum, which does not.
TEST(ActionKind, RefusesBrokenKinds) {
  // Two error kinds split the numbers. A whole number out of range is kInvalidValue: 65536 or -1
  // for the u16 days, 4294967296 for the u32 guests. A number written with a fraction or an
  // exponent is kInvalidType even when its value is whole, so 600.0 and 1e3 are refused for an
  // i64. In the array form the tag is not counted: ["archive",1] has length 1 where 0 is expected.
  // Missing keys are reported in declaration order, so send without both of its keys names
  // draftId.
  const NamedReadCase cases[] = {
      {"unknown name", read_as<ActionKind>, R"({"kind":"Archive"})", K::kUnknownVariant,
       "`deleteForever`"},
      {"null tag", read_as<ActionKind>, R"({"kind":null})", K::kInvalidType, "variant identifier"},
      {"no tag", read_as<ActionKind>, R"({})", K::kMissingField, "`kind`"},
      {"bare name", read_as<ActionKind>, R"("archive")", K::kInvalidType,
       "internally tagged enum ActionKind"},
      {"index tag", read_as<ActionKind>, R"({"kind":0})", K::kInvalidType},
      {"index tag in an array", read_as<ActionKind>, R"([0])", K::kInvalidType},
      {"empty array", read_as<ActionKind>, R"([])", K::kMissingField, "`kind`"},
      {"tag after the body", read_as<ActionKind>, R"({"days":3,"kind":"track"})", {}},

      {"unit ignores values", read_as<ActionKind>, R"({"kind":"archive","until":"x"})", {}},
      {"unit array with more", read_as<ActionKind>, R"(["archive",1])", K::kInvalidLength,
       "invalid length 1, expected 0 elements in sequence"},
      {"snooze without until", read_as<ActionKind>, R"({"kind":"snooze","preset":"tomorrow"})",
       K::kMissingField, "`until`"},
      {"until with fraction", read_as<ActionKind>, R"({"kind":"snooze","until":600.0})",
       K::kInvalidType, "i64"},
      {"snooze array too long", read_as<ActionKind>, R"(["snooze",null,600,1])", K::kInvalidLength,
       "2 elements in sequence"},
      {"days above u16", read_as<ActionKind>, R"({"kind":"track","days":65536})", K::kInvalidValue,
       "u16"},
      {"negative days", read_as<ActionKind>, R"({"kind":"track","days":-1})", K::kInvalidValue,
       "u16"},
      {"label without remove", read_as<ActionKind>, R"({"kind":"label","add":[]})",
       K::kMissingField, "`remove`"},
      {"label add null", read_as<ActionKind>, R"({"kind":"label","add":null,"remove":[]})",
       K::kInvalidType, "a sequence"},
      {"label ref without id", read_as<ActionKind>,
       R"({"kind":"label","add":[{"type":"id"}],"remove":[]})", K::kMissingField, "`labelId`"},
      {"label ref index 2", read_as<ActionKind>, R"({"kind":"label","add":[[2,"x"]],"remove":[]})",
       K::kInvalidValue, "variant index 0 <= i < 2"},
      {"camel-case policy", read_as<ActionKind>,
       R"({"kind":"imagePolicy","scope":"sender","policy":"primaryOnly"})", K::kUnknownVariant,
       "`primary_only`"},
      {"todo change unknown", read_as<ActionKind>,
       R"({"kind":"todoEdit","todoId":3,"change":"added","text":"x"})", K::kUnknownVariant,
       "`restored`"},
      {"partstat case", read_as<ActionKind>, R"({"kind":"rsvp","partstat":"Accepted"})",
       K::kUnknownVariant},
      {"partstat number", read_as<ActionKind>, R"({"kind":"rsvp","partstat":1})", K::kInvalidType,
       "string or map"},
      {"event id as text", read_as<ActionKind>, R"({"kind":"eventRemove","eventId":"42"})",
       K::kInvalidType},
      {"event id above i64", read_as<ActionKind>,
       R"({"kind":"eventRemove","eventId":9223372036854775808})", K::kInvalidValue},
      {"guests negative", read_as<ActionKind>, R"({"kind":"eventCancel","eventId":1,"guests":-1})",
       K::kInvalidValue},
      {"guests above u32", read_as<ActionKind>,
       R"({"kind":"eventCancel","eventId":1,"guests":4294967296})", K::kInvalidValue},
      {"guest emails as text", read_as<ActionKind>,
       R"({"kind":"eventCancel","eventId":1,"guests":1,"guestEmails":"a@x.org"})", K::kInvalidType},
      {"cancel without guests", read_as<ActionKind>, R"({"kind":"eventCancel","eventId":3})",
       K::kMissingField, "`guests`"},
      {"cancel array short", read_as<ActionKind>, R"(["eventCancel",3])", K::kInvalidLength,
       "struct variant ActionKind::EventCancel with 3 elements"},
      {"send array long", read_as<ActionKind>,
       R"(["send","0190a5b8-1c2d-7e3f-8a4b-5c6d7e8f9a0b",1,2])", K::kInvalidLength,
       "2 elements in sequence"},
      {"draft id number", read_as<ActionKind>, R"({"kind":"discardDraft","draftId":5})",
       K::kInvalidType, "a formatted UUID string"},
      {"draft id not a uuid", read_as<ActionKind>, R"({"kind":"discardDraft","draftId":"x"})",
       K::kInvalidUuid, "UUID parsing failed: "},
      {"update reports eventId first", read_as<ActionKind>,
       R"({"kind":"eventUpdate","patch":{},"sendUpdates":"all"})", K::kMissingField, "`eventId`"},
      {"signature without name", read_as<ActionKind>,
       R"({"kind":"signatureEdit","change":"added"})", K::kMissingField, "`name`"},
      {"rsvp with an extra key",
       read_as<ActionKind>,
       R"({"kind":"eventRsvp","eventId":1,"partstat":"accepted","note":{"a":[1]}})",
       {}},
      {"event id with fraction", read_as<ActionKind>, R"({"kind":"eventRemove","eventId":42.0})",
       K::kInvalidType, "i64"},
      {"event id null", read_as<ActionKind>, R"({"kind":"eventRemove","eventId":null})",
       K::kInvalidType, "i64"},
      {"event id negative", read_as<ActionKind>, R"({"kind":"eventRemove","eventId":-1})", {}},
      {"event id at i64 min",
       read_as<ActionKind>,
       R"({"kind":"eventRemove","eventId":-9223372036854775808})",
       {}},
      {"event id with an exponent", read_as<ActionKind>, R"({"kind":"eventRemove","eventId":1e3})",
       K::kInvalidType, "i64"},
      {"guests at u32 max",
       read_as<ActionKind>,
       R"({"kind":"eventCancel","eventId":1,"guests":4294967295})",
       {}},
      {"guests as a boolean", read_as<ActionKind>,
       R"({"kind":"eventCancel","eventId":1,"guests":true})", K::kInvalidType, "u32"},
      {"rsvp with its tag alone", read_as<ActionKind>, R"({"kind":"eventRsvp"})", K::kMissingField,
       "`eventId`"},
      {"guest email not text", read_as<ActionKind>,
       R"({"kind":"eventCancel","eventId":1,"guests":1,"guestEmails":[1]})", K::kInvalidType,
       "a string"},
      {"partstat one-key object",
       read_as<ActionKind>,
       R"({"kind":"eventRsvp","eventId":1,"partstat":{"declined":null}})",
       {}},
      {"partstat one-key empty object",
       read_as<ActionKind>,
       R"({"kind":"eventRsvp","eventId":1,"partstat":{"declined":{}}})",
       {}},
      {"partstat value under the key", read_as<ActionKind>,
       R"({"kind":"eventRsvp","eventId":1,"partstat":{"declined":1}})", K::kInvalidType, "unit"},
      {"partstat empty object", read_as<ActionKind>,
       R"({"kind":"eventRsvp","eventId":1,"partstat":{}})", K::kInvalidValue,
       "map with a single key"},
      {"partstat lists its names", read_as<ActionKind>,
       R"({"kind":"eventRsvp","eventId":1,"partstat":"maybe"})", K::kUnknownVariant,
       "`accepted`, `declined`, `tentative`"},
      {"remove array long", read_as<ActionKind>, R"(["eventRemove",1,2])", K::kInvalidLength,
       "1 element in sequence"},
      {"update array short", read_as<ActionKind>, R"(["eventUpdate",1,"all"])", K::kInvalidLength,
       "struct variant ActionKind::EventUpdate with 4 elements"},
      {"rev negative", read_as<ActionKind>,
       R"({"kind":"send","draftId":"0190a5b8-1c2d-7e3f-8a4b-5c6d7e8f9a0b","rev":-1})",
       K::kInvalidValue, "u32"},
      {"signature change moved", read_as<ActionKind>,
       R"({"kind":"signatureEdit","change":"moved","name":"x"})", K::kUnknownVariant,
       "`added`, `edited`, `removed`"},
      {"cancel array of one", read_as<ActionKind>, R"(["eventCancel",3])", K::kInvalidLength,
       "invalid length 1, expected struct variant ActionKind::EventCancel with 3 elements"},
      {"cancel array with null addresses", read_as<ActionKind>, R"(["eventCancel",3,1,null])", {}},
      {"send array of three", read_as<ActionKind>,
       R"(["send","0190a5b8-1c2d-7e3f-8a4b-5c6d7e8f9a0b",1,2])", K::kInvalidLength,
       "invalid length 3, expected 2 elements in sequence"},
      {"rsvp array short", read_as<ActionKind>, R"(["eventRsvp",1])", K::kInvalidLength,
       "struct variant ActionKind::EventRsvp with 2 elements"},
      {"add array empty", read_as<ActionKind>, R"(["eventAdd"])", K::kInvalidLength,
       "invalid length 0, expected struct variant ActionKind::EventAdd with 1 element"},
      {"delete array short", read_as<ActionKind>, R"(["eventDelete",1,"all"])", K::kInvalidLength,
       "struct variant ActionKind::EventDelete with 3 elements"},
      {"signature array short", read_as<ActionKind>, R"(["signatureEdit","added"])",
       K::kInvalidLength, "struct variant ActionKind::SignatureEdit with 2 elements"},
      {"notarize array empty", read_as<ActionKind>, R"(["notarize"])", K::kInvalidLength,
       "struct variant ActionKind::Notarize with 1 element"},
      {"send array short", read_as<ActionKind>,
       R"(["send","0190a5b8-1c2d-7e3f-8a4b-5c6d7e8f9a0b"])", K::kInvalidLength,
       "struct variant ActionKind::Send with 2 elements"},
      {"rev above u32", read_as<ActionKind>,
       R"({"kind":"send","draftId":"0190a5b8-1c2d-7e3f-8a4b-5c6d7e8f9a0b","rev":4294967296})",
       K::kInvalidValue, "u32"},
      {"rev with fraction", read_as<ActionKind>,
       R"({"kind":"send","draftId":"0190a5b8-1c2d-7e3f-8a4b-5c6d7e8f9a0b","rev":1.0})",
       K::kInvalidType, "u32"},
      {"send reports draftId first", read_as<ActionKind>, R"({"kind":"send"})", K::kMissingField,
       "`draftId`"},
      {"thread id above i64", read_as<ActionKind>,
       R"({"kind":"eventAdd","threadId":9223372036854775808})", K::kInvalidValue, "i64"},
      {"signature name null", read_as<ActionKind>,
       R"({"kind":"signatureEdit","change":"added","name":null})", K::kInvalidType, "a string"},
      {"create event null", read_as<ActionKind>, R"({"kind":"eventCreate","event":null})",
       K::kInvalidType},
      // A repeat rule and reminders inside an action kind read as they do alone.
      {"repeat rule as an array in an event",
       read_as<ActionKind>,
       R"({"kind":"eventCreate","event":{"calendarId":7,"title":"T","startsAt":0,"endsAt":1,"allDay":false,"recurrence":["weekly",1,[["mo",null]],[],null,null,null,false],"reminders":[["popup",10]]}})",
       {}},
      {"repeat rule array too long in an event", read_as<ActionKind>,
       R"({"kind":"eventCreate","event":{"calendarId":7,"title":"T","startsAt":0,"endsAt":1,"allDay":false,"recurrence":["weekly",1,[],[],null,null,null,false,1]}})",
       K::kInvalidLength, "8 elements in sequence"},
      {"repeat rule array short in an event", read_as<ActionKind>,
       R"({"kind":"eventCreate","event":{"calendarId":7,"title":"T","startsAt":0,"endsAt":1,"allDay":false,"recurrence":["weekly",1,[],[],null,null,null]}})",
       K::kInvalidLength, "struct Recurrence with 8 elements"},
      {"repeat days null in an event", read_as<ActionKind>,
       R"({"kind":"eventCreate","event":{"calendarId":7,"title":"T","startsAt":0,"endsAt":1,"allDay":false,"recurrence":{"freq":"weekly","interval":1,"byDay":null,"byMonthDay":[],"unsupported":false}}})",
       K::kInvalidType, "a sequence"},
      {"repeat rule skips unlisted keys in an event",
       read_as<ActionKind>,
       R"({"kind":"eventCreate","event":{"calendarId":7,"title":"T","startsAt":0,"endsAt":1,"allDay":false,"recurrence":{"freq":"weekly","interval":1,"byDay":[],"byMonthDay":[],"unsupported":false,"x":{"y":[1]}}}})",
       {}},
      {"repeat rule without its flag in an event", read_as<ActionKind>,
       R"({"kind":"eventCreate","event":{"calendarId":7,"title":"T","startsAt":0,"endsAt":1,"allDay":false,"recurrence":{"freq":"weekly","interval":1,"byDay":[],"byMonthDay":[]}}})",
       K::kMissingField, "unsupported"},
      {"reminder minutes negative in an event", read_as<ActionKind>,
       R"({"kind":"eventCreate","event":{"calendarId":7,"title":"T","startsAt":0,"endsAt":1,"allDay":false,"reminders":[{"method":"email","minutes":-1}]}})",
       K::kInvalidValue, "u32"},
      {"reminder method by index in an event", read_as<ActionKind>,
       R"({"kind":"eventCreate","event":{"calendarId":7,"title":"T","startsAt":0,"endsAt":1,"allDay":false,"reminders":[{"method":1,"minutes":1}]}})",
       K::kInvalidType, "string or map"},
      {"scope one-key empty object",
       read_as<ActionKind>,
       R"({"kind":"eventDelete","eventId":5,"scope":{"all":{}},"sendUpdates":"none"})",
       {}},
      {"scope by index", read_as<ActionKind>,
       R"({"kind":"eventDelete","eventId":5,"scope":2,"sendUpdates":"none"})", K::kInvalidType,
       "string or map"},
      {"settings patch missing", read_as<ActionKind>, R"({"kind":"settingsPatch"})",
       K::kMissingField, "`patch`"},
      {"label ref array without value", read_as<ActionKind>,
       R"({"kind":"label","add":[["id"]],"remove":[]})", K::kInvalidLength,
       "invalid length 0, expected struct variant LabelRef::Id with 1 element"},
      {"label ref array with two values", read_as<ActionKind>,
       R"({"kind":"label","add":[["name","a","b"]],"remove":[]})", K::kInvalidLength,
       "invalid length 2, expected 1 element in sequence"},
      {"label ref by index",
       read_as<ActionKind>,
       R"({"kind":"label","add":[],"remove":[[1,"Old"]]})",
       {}},
      {"label ref tag boolean", read_as<ActionKind>,
       R"({"kind":"label","add":[{"type":true}],"remove":[]})", K::kInvalidType,
       "variant identifier"},
      {"label ref tag unknown", read_as<ActionKind>,
       R"({"kind":"label","add":[{"type":"Id"}],"remove":[]})", K::kUnknownVariant,
       "`id` or `name`"},
      {"label ref not a record", read_as<ActionKind>, R"({"kind":"label","add":[7],"remove":[]})",
       K::kInvalidType, "internally tagged enum LabelRef"},
      {"scope one-key empty object",
       read_as<ActionKind>,
       R"({"kind":"neverAi","on":true,"scope":{"domain":{}}})",
       {}},
      {"scope with a value under its name", read_as<ActionKind>,
       R"({"kind":"neverAi","on":true,"scope":{"domain":{"a":1}}})", K::kInvalidType, "unit"},
      {"scope of two keys", read_as<ActionKind>,
       R"({"kind":"neverAi","on":true,"scope":{"domain":null,"sender":null}})", K::kInvalidValue,
       "map with a single key"},
      {"reject without reason by position",
       read_as<ActionKind>,
       R"(["rejectSuggestion",12,null])",
       {}},
      {"reject array short", read_as<ActionKind>, R"(["rejectSuggestion",12])", K::kInvalidLength,
       "struct variant ActionKind::RejectSuggestion with 2 elements"},
      {"todo edit array short", read_as<ActionKind>, R"(["todoEdit",3,"due"])", K::kInvalidLength,
       "struct variant ActionKind::TodoEdit with 3 elements"},
      {"otp archive as text", read_as<ActionKind>, R"({"kind":"otpConsume","archive":"yes"})",
       K::kInvalidType, "a boolean"},
      {"unsubscribe method unknown", read_as<ActionKind>,
       R"({"kind":"unsubscribe","method":"post"})", K::kUnknownVariant,
       "`one_click`, `mailto`, `browser`"},
      // Read from a parsed value outside an action body, only null stands under the key.
      {"partstat value one-key null", read_as<enums::PartStat>, R"({"tentative":null})", {}},
      {"partstat value one-key empty object", read_as<enums::PartStat>, R"({"tentative":{}})",
       K::kInvalidType},
      {"partstat value two keys", read_as<enums::PartStat>, R"({"tentative":null,"declined":null})",
       K::kInvalidValue},
      {"system view in snake case", read_as<enums::SystemView>, R"("paper_trail")", {}},
      {"system view in camel case", read_as<enums::SystemView>, R"("paperTrail")",
       K::kUnknownVariant, "unknown variant `paperTrail`"},
      {"policy scope as a number", read_as<enums::PolicyScope>, "1", K::kInvalidType,
       "string or map"},
      {"image policy in another case", read_as<enums::ImagePolicy>, R"("Never")",
       K::kUnknownVariant, "`always`, `primary_only`, `never`"},
  };
  // First pass, with the reader each row names. The rows for PartStat, SystemView, PolicyScope and
  // ImagePolicy bring their own reader and are covered in this pass alone.
  for (const auto& c : cases) expect_read(c);
  // A kind's body reads the same from text as from a parsed value.
  for (const auto& c : cases) {
    // Readers are plain function pointers, so comparing addresses tells which type a row reads.
    // The enum rows are passed over: read_text_as<ActionKind> would try to read a text like
    // "paper_trail" as an action kind and fail for another reason.
    if (c.read != &read_as<ActionKind>) continue;
    // A copy is changed, as the table is const. From here to the end of the loop body the name
    // from_text means this row and hides the function template of that name.
    NamedReadCase from_text = c;
    from_text.read = &contract::testing::read_text_as<ActionKind>;
    expect_read(from_text);
  }
}

// The array form with the tag alone: every struct variant names its own length.
TEST(ActionKind, EachStructVariantNamesItsLengthWhenItsArrayIsEmpty) {
  // Lengths count the values after the tag. eventRsvp needs eventId and partstat, hence 2;
  // eventUpdate needs eventId, scope, patch and sendUpdates, hence 4. A variant that gains a field
  // needs its count changed here. The singular for one element is part of the message, so the text
  // stands whole in the table and is not built from a number. eventCancel says 3 although its last
  // value, the address list, may be left out at the end of an array.
  const std::pair<const char*, const char*> variants[] = {
      {"eventRsvp", "EventRsvp with 2 elements"},
      {"eventCancel", "EventCancel with 3 elements"},
      {"eventRemove", "EventRemove with 1 element"},
      {"eventAdd", "EventAdd with 1 element"},
      {"eventCreate", "EventCreate with 1 element"},
      {"eventUpdate", "EventUpdate with 4 elements"},
      {"eventDelete", "EventDelete with 3 elements"},
      {"send", "Send with 2 elements"},
      {"discardDraft", "DiscardDraft with 1 element"},
      {"viewEdit", "ViewEdit with 1 element"},
      {"ruleEdit", "RuleEdit with 1 element"},
      {"knowledgeUpsert", "KnowledgeUpsert with 1 element"},
      {"settingsPatch", "SettingsPatch with 1 element"},
      {"notarize", "Notarize with 1 element"},
      {"savedSearchEdit", "SavedSearchEdit with 1 element"},
      {"flowEdit", "FlowEdit with 1 element"},
      {"signatureEdit", "SignatureEdit with 2 elements"},
  };
  for (const auto& [tag, expected] : variants) {
    // Builds an array with just the tag, for example ["send"], for which the message has to
    // contain: invalid length 0, expected struct variant ActionKind::Send with 2 elements.
    const std::string input = std::string("[\"") + tag + "\"]";
    const std::string mentions =
        std::string("invalid length 0, expected struct variant ActionKind::") + expected;
    // Both readers have the same function type, so the braced list is deduced as a list of
    // pointers. The text reader and the value reader have to agree on this wording, since mentions
    // is used for both.
    for (auto read : {&read_as<ActionKind>, &contract::testing::read_text_as<ActionKind>}) {
      expect_read({tag, read, input.c_str(), K::kInvalidLength, mentions.c_str()});
    }
  }
}

// Repeated keys can be tested from text alone: the JSON library keeps one entry per key in an
// object, so after parsing the repeat is gone. The rows put the repeat in different places: a
// field of the kind, its tag, the nested repeat rule and a reminder.
TEST(ActionKind, TextReaderRefusesRepeatedKeys) {
  for (
      const char* text :
      {R"({"kind":"eventRemove","eventId":1,"eventId":2})",
       R"({"kind":"eventRemove","eventId":1,"eventId":"x"})",
       R"({"kind":"archive","kind":"archive"})",
       R"({"kind":"eventCreate","event":{"calendarId":7,"title":"T","startsAt":0,"endsAt":1,"allDay":false,"recurrence":{"freq":"weekly","interval":1,"interval":2,"byDay":[],"byMonthDay":[],"unsupported":false}}})",
       R"({"kind":"eventCreate","event":{"calendarId":7,"title":"T","startsAt":0,"endsAt":1,"allDay":false,"reminders":[{"method":"popup","minutes":1,"method":"email"}]}})"}) {
    // In the second row the repeated eventId is text where a number belongs, and the error is
    // still the duplicate: the key is refused before its value is looked at. In the row with kind
    // given twice both values are the same, so the repeat alone is enough for a refusal.
    auto kind = from_text<ActionKind>(text);
    ASSERT_FALSE(kind.has_value()) << text;
    EXPECT_EQ(kind.error().kind, K::kDuplicateField) << kind.error().message;
  }
}

// ---- per-kind facts -----------------------------------------------------------------------

// The snake-case name with every underscore dropped and the next letter raised.
std::string camel(std::string_view snake) {
  std::string out;
  // raise carries over from an underscore to the next character and is cleared once that one is
  // written. gate_approve becomes gateApprove: at the underscore nothing is added, and a turns
  // into A by the distance between the two ASCII ranges. That sum is right for lower-case letters,
  // so an underscore must be followed by one and not by a digit.
  bool raise = false;
  for (char c : snake) {
    if (c == '_') {
      raise = true;
      continue;
    }
    out += raise ? static_cast<char>(c - 'a' + 'A') : c;
    raise = false;
  }
  return out;
}

// Keeps four lists in step: the variants of the ActionKind union, the tags, their names in snake
// case and the rows behind meta. The tag number is used as an index into the union, so a kind
// added in the middle has to go to the same place in each.
TEST(ActionKindTag, NamesFollowTheUnionAndDifferFromEachOther) {
  const TypeInfo& kinds = type_of<ActionKind>();
  // The count is asserted, not just expected, because the loop below indexes variants by k; with
  // kActionKindCount at the same 53 it stays inside the list. Adding a kind means changing this
  // number, the one after the loop and those in the schema tests.
  ASSERT_EQ(kinds.variants.size(), 53U);
  std::set<std::string> wires;
  for (std::size_t k = 0; k < kActionKindCount; ++k) {
    const auto tag = static_cast<ActionKindTag>(k);
    const std::string wire = wire_kind(tag);
    EXPECT_EQ(json_kind(tag), kinds.variants[k].name);
    // Ties the two spellings of a name together: wire_kind gives move_to_inbox, camel turns it
    // into moveToInbox, and that has to be the variant name in the union, the same that json_kind
    // was compared with in the line before.
    EXPECT_EQ(camel(wire), kinds.variants[k].name);
    // A row that stands out of order in the table would give another kind here, which a comparison
    // of counts would not show.
    EXPECT_EQ(meta(tag).kind, tag);
    EXPECT_TRUE(meta(tag).toast.starts_with("toast.")) << meta(tag).toast;
    wires.insert(wire);
  }
  // The set drops repeats, so a size below 53 would mean that two kinds share a snake-case name.
  EXPECT_EQ(wires.size(), 53U);
  EXPECT_EQ(wire_kind(ActionKindTag::kKnowledgeUpsert), "knowledge_upsert");
  EXPECT_EQ(wire_kind(ActionKindTag::kGateApprove), "gate_approve");
  // tag_of works from a body alone, without a name beside it. The next line shows that a tag by
  // itself is written in its snake-case form, unlike the camel-case kind key inside an action.
  EXPECT_EQ(wire_kind(tag_of(kind::DeleteForever{})), "delete_forever");
  EXPECT_EQ(to_text(ActionKindTag::kMoveToInbox).value(), R"("move_to_inbox")");
  // PublishedWithVariantsInOrder checks the same from the other side: it looks for ActionKindTag
  // among the definitions of the schema document and must not find it.
  EXPECT_FALSE(type_of<ActionKindTag>().published);
}

// Checks single rows in which the flags stand in different combinations: send goes out without
// being destructive, eventCancel is both, otpConsume settles the thread without the thread_state
// flag, and unsnooze has that flag without settling. FlagCountsAndOrganizeScope goes over the
// table as a whole.
TEST(ActionKindMeta, TableFacts) {
  struct Case {
    ActionKindTag tag;
    const char* toast;
    UndoClass undo;
    std::optional<enums::Scope> mcp;
    // The row literals are positional, so the order of these five flags decides what each true or
    // false below means; a swap of two names here would still compile.
    bool destructive, outbound, thread_state, settles, sender;
  };
  using enums::Scope;
  const Case cases[] = {
      {ActionKindTag::kSend, "toast.sending", UndoClass::kWindow, Scope::kSend, false, true, false,
       false, false},
      {ActionKindTag::kEventCancel, "toast.eventCancelling", UndoClass::kWindow, std::nullopt, true,
       true, false, false, false},
      {ActionKindTag::kLabel, "toast.labeled", UndoClass::kReversible, Scope::kOrganize, false,
       false, false, false, false},
      {ActionKindTag::kSpamBlock, "toast.spamBlocked", UndoClass::kReversible, std::nullopt, true,
       false, false, true, true},
      {ActionKindTag::kSnooze, "toast.snoozed", UndoClass::kLocalReversible, Scope::kOrganize,
       false, false, true, true, false},
      {ActionKindTag::kUnsnooze, "toast.unsnoozed", UndoClass::kLocalReversible, std::nullopt,
       false, false, true, false, false},
      {ActionKindTag::kUnsubscribe, "toast.unsubscribed", UndoClass::kNone, std::nullopt, true,
       true, false, true, false},
      {ActionKindTag::kOtpConsume, "toast.otpCopied", UndoClass::kReversible, std::nullopt, false,
       false, false, true, false},
      {ActionKindTag::kFlowEdit, "toast.workflowSaved", UndoClass::kLocalReversible, std::nullopt,
       false, false, false, false, false},
      {ActionKindTag::kDeleteForever, "toast.deletedForever", UndoClass::kNone, std::nullopt, true,
       false, false, true, false},
  };
  for (const auto& c : cases) {
    // Adds the kind's name to each failure in this round of the loop; the comparisons of plain
    // true and false below would not tell by themselves which row failed.
    SCOPED_TRACE(wire_kind(c.tag));
    const ActionKindMeta& m = meta(c.tag);
    EXPECT_EQ(m.toast, c.toast);
    EXPECT_EQ(m.undo_class, c.undo);
    EXPECT_EQ(m.mcp_scope, c.mcp);
    EXPECT_EQ(m.destructive, c.destructive);
    EXPECT_EQ(m.outbound, c.outbound);
    EXPECT_EQ(m.thread_state, c.thread_state);
    EXPECT_EQ(m.settles_thread, c.settles);
    EXPECT_EQ(m.sender_scoped, c.sender);
  }
  EXPECT_EQ(undo_class_name(UndoClass::kLocalReversible), "local_reversible");
}

// Totals over the whole table. Giving one kind a flag or taking it away moves one of these
// numbers, so such a change has to be made here as well. Which kinds carry a flag is told by the
// rows in TableFacts, for the kinds listed there.
TEST(ActionKindMeta, FlagCountsAndOrganizeScope) {
  std::size_t destructive = 0, outbound = 0, thread_state = 0, settles = 0, sender = 0;
  std::vector<std::string> organize;
  for (std::size_t k = 0; k < kActionKindCount; ++k) {
    const auto tag = static_cast<ActionKindTag>(k);
    const ActionKindMeta& m = meta(tag);
    // A bool adds as 0 or 1, so each sum is the number of kinds with the flag.
    destructive += m.destructive;
    outbound += m.outbound;
    thread_state += m.thread_state;
    settles += m.settles_thread;
    sender += m.sender_scoped;
    // A kind without a scope holds an empty optional, which compares unequal to a plain
    // enumerator, so no separate check for presence is needed.
    if (m.mcp_scope == enums::Scope::kOrganize) organize.emplace_back(json_kind(tag));
  }
  EXPECT_EQ(destructive, 11U);
  EXPECT_EQ(outbound, 8U);
  EXPECT_EQ(thread_state, 15U);
  EXPECT_EQ(settles, 17U);
  EXPECT_EQ(sender, 7U);
  // The order is that of the tags, because the loop counts up from 0; moving a kind in the union
  // changes this list too. snooze and label appear in TableFacts with the same scope.
  EXPECT_EQ(organize, (std::vector<std::string>{"archive", "markRead", "markUnread", "pin", "unpin",
                                                "snooze", "label"}));
}

// ---- targets ------------------------------------------------------------------------------

TEST(Target, FormsRoundTrip) {
  // Ids are kept as given: [1,-2,1] keeps its order, its negative id and its repeat, and both ends
  // of i64 pass. none ignores a threadIds key and writes its tag alone. A section scope without
  // accountIds comes back with that key as null. By position a selection is scope, untilRev,
  // exclude, so [["folder",1,2],7,[4]] reads as accountId 1 and labelId 2, untilRev 7 and exclude
  // [4].
  const std::string cases[][2] = {
      {R"({"type":"threads","threadIds":[]})", R"({"type":"threads","threadIds":[]})"},
      {R"({"type":"threads","threadIds":[1,-2,1],"x":true})",
       R"({"type":"threads","threadIds":[1,-2,1]})"},
      {R"(["threads",[5]])", R"({"type":"threads","threadIds":[5]})"},
      {R"({"type":"messages","messageIds":[9223372036854775807]})",
       R"({"type":"messages","messageIds":[9223372036854775807]})"},
      {R"({"type":"senders","participantIds":[-9223372036854775808]})",
       R"({"type":"senders","participantIds":[-9223372036854775808]})"},
      {R"({"type":"contacts","contactIds":[3]})", R"({"type":"contacts","contactIds":[3]})"},
      {R"({"type":"draft","draftId":"0190A5B8-1C2D-7E3F-8A4B-5C6D7E8F9A0B"})",
       R"({"type":"draft","draftId":"$U"})"},
      {R"({"type":"none","threadIds":[1]})", R"({"type":"none"})"},
      {R"(["none"])", R"({"type":"none"})"},
      {R"({"type":"selection","selection":{"scope":{"type":"section","section":"drafts"},)"
       R"("untilRev":-1,"exclude":[]}})",
       R"({"type":"selection","selection":{"scope":{"type":"section","section":"drafts",)"
       R"("accountIds":null},"untilRev":-1,"exclude":[]}})"},
      {R"({"type":"selection","selection":{"scope":{"type":"section","section":"drafts"},)"
       R"("untilRev":3,"exclude":[],"all":true}})",
       R"({"type":"selection","selection":{"scope":{"type":"section","section":"drafts",)"
       R"("accountIds":null},"untilRev":3,"exclude":[]}})"},
      {R"({"type":"selection","selection":[["folder",1,2],7,[4]]})",
       R"({"type":"selection","selection":{"scope":{"type":"folder","accountId":1,"labelId":2},)"
       R"("untilRev":7,"exclude":[4]}})"},
  };
  for (const auto& c : cases) {
    // Rows without a placeholder pass through with_uuid unchanged. The two locals keep the
    // characters alive for the pointers handed to expect_round_trip.
    const std::string input = with_uuid(c[0]);
    const std::string text = with_uuid(c[1]);
    expect_round_trip<Target>({input.c_str(), text.c_str()});
    // A stored target is read from its text and takes the same forms.
    auto stored = from_text<Target>(input);
    ASSERT_TRUE(stored.has_value()) << input << ": " << stored.error().message;
    // The text is compared in full, key order included, so it also pins that the tag comes first
    // and that an absent accountIds is written out as null.
    EXPECT_EQ(to_text(*stored).value(), text);
  }
}

// Like the table for ActionKind this one mixes refusals with inputs that read, marked by {}. After
// the two tables come checks that need from_text, since a repeated key survives in text and not in
// a parsed value.
TEST(Target, RefusesBrokenTargets) {
  // The tag of the target itself has to be a name: type 0 is refused. The tag of the scope inside
  // a selection may be an index, and 4 with a query reads as search; 7 is one past the last.
  // Variants without named fields in these rows differ as well: none takes no value in array form,
  // while homePriority expects one after its tag, so ["homePriority"] fails with length 0.
  const NamedReadCase cases[] = {
      {"not an object", read_as<Target>, R"(null)", K::kInvalidType,
       "internally tagged enum Target"},
      {"no list", read_as<Target>, R"({"type":"threads"})", K::kMissingField, "`threadIds`"},
      {"null list", read_as<Target>, R"({"type":"threads","threadIds":null})", K::kInvalidType},
      {"fraction id", read_as<Target>, R"({"type":"threads","threadIds":[1.0]})", K::kInvalidType},
      {"text id", read_as<Target>, R"({"type":"threads","threadIds":["1"]})", K::kInvalidType},
      {"id above i64", read_as<Target>, R"({"type":"threads","threadIds":[9223372036854775808]})",
       K::kInvalidValue},
      {"empty array", read_as<Target>, R"([])", K::kMissingField, "`type`"},
      {"array without payload", read_as<Target>, R"(["threads"])", K::kInvalidLength,
       "struct variant Target::Threads with 1 element"},
      {"array with two payloads", read_as<Target>, R"(["threads",[5],[6]])", K::kInvalidLength,
       "invalid length 2"},
      {"none with element", read_as<Target>, R"(["none",1])", K::kInvalidLength},
      {"none with two elements", read_as<Target>, R"(["none",1,2])", K::kInvalidLength,
       "invalid length 2"},
      {"capital tag", read_as<Target>, R"({"type":"Threads","threadIds":[]})", K::kUnknownVariant,
       "`selection`"},
      {"index tag", read_as<Target>, R"({"type":0,"threadIds":[]})", K::kInvalidType},
      {"selection without exclude", read_as<Target>,
       R"({"type":"selection","selection":{"scope":{"type":"homePriority"},"untilRev":1}})",
       K::kMissingField, "`exclude`"},
      {"selection array short", read_as<Target>,
       R"({"type":"selection","selection":[{"type":"homePriority"},1]})", K::kInvalidLength,
       "struct ViewSelection with 3 elements"},
      // The scope of a selection comes from buffered content: its tag may be an index.
      {"scope by index",
       read_as<Target>,
       R"({"type":"selection","selection":{"scope":{"type":4,"query":"x"},"untilRev":-1,)"
       R"("exclude":[]}})",
       {}},
      {"scope index past the last", read_as<Target>,
       R"({"type":"selection","selection":{"scope":{"type":7,"query":"x"},"untilRev":1,)"
       R"("exclude":[]}})",
       K::kInvalidValue, "variant index 0 <= i < 7"},
      {"scope tag unknown", read_as<Target>,
       R"({"type":"selection","selection":{"scope":{"type":"inbox"},"untilRev":1,"exclude":[]}})",
       K::kUnknownVariant,
       "`view`, `system`, `section`, `folder`, `search`, `contact`, `homePriority`"},
      {"contact scope array short", read_as<Target>,
       R"({"type":"selection","selection":{"scope":["contact"],"untilRev":1,"exclude":[]}})",
       K::kInvalidLength, "struct variant ThreadListScope::Contact with 1 element"},
      {"search scope array short", read_as<Target>,
       R"({"type":"selection","selection":{"scope":["search","x"],"untilRev":1,"exclude":[]}})",
       K::kInvalidLength, "struct variant ThreadListScope::Search with 2 elements"},
      {"home scope as its tag alone", read_as<Target>,
       R"({"type":"selection","selection":{"scope":["homePriority"],"untilRev":1,"exclude":[]}})",
       K::kInvalidLength,
       "invalid length 0, expected struct variant ThreadListScope::HomePriority with 1 element"},
      {"contact scope array long", read_as<Target>,
       R"({"type":"selection","selection":{"scope":["contact",1,2],"untilRev":1,"exclude":[]}})",
       K::kInvalidLength, "invalid length 2"},
      {"folder scope without label", read_as<Target>,
       R"({"type":"selection","selection":{"scope":{"type":"folder","accountId":1},"untilRev":1,)"
       R"("exclude":[]}})",
       K::kMissingField, "`labelId`"},
      {"system view by another case", read_as<Target>,
       R"({"type":"selection","selection":{"scope":{"type":"system","view":"Primary"},)"
       R"("untilRev":1,"exclude":[]}})",
       K::kUnknownVariant,
       "`primary`, `urgent`, `aside`, `gated`, `notifications`, `paper_trail`, `bullshit`, "
       "`spam`, `blocked`, `deliveries`, `other`"},
      {"system view as an empty object", read_as<Target>,
       R"({"type":"selection","selection":{"scope":{"type":"system","view":{}},"untilRev":1,)"
       R"("exclude":[]}})",
       K::kInvalidValue},
      {"section by its list", read_as<Target>,
       R"({"type":"selection","selection":{"scope":{"type":"section","section":"inbox"},)"
       R"("untilRev":1,"exclude":[]}})",
       K::kUnknownVariant,
       "`pinned`, `sent`, `snoozed`, `drafts`, `outbox`, `starred`, `all`, `trash`, `spam`, "
       "`tracking`"},
  };
  // Several rows turn on how the JSON library holds numbers. 18446744073709551615 still fits its
  // unsigned type, so it arrives as a whole number out of range for i64 and gives kInvalidValue;
  // 18446744073709551616 fits no integer type, arrives as floating point and gives kInvalidType.
  // The forms of a UUID matter too: braces with hyphens, a urn and bare digits read, while braces
  // around bare digits or a leading blank do not.
  const NamedReadCase more[] = {
      {"draft id number", read_as<Target>, R"({"type":"draft","draftId":5})", K::kInvalidType,
       "a formatted UUID string"},
      {"draft id not a uuid", read_as<Target>, R"({"type":"draft","draftId":"x"})", K::kInvalidUuid,
       "UUID parsing failed: "},
      {"draft id in braces",
       read_as<Target>,
       R"({"type":"draft","draftId":"{0190A5B8-1C2D-7E3F-8A4B-5C6D7E8F9A0B}"})",
       {}},
      {"draft id as urn",
       read_as<Target>,
       R"({"type":"draft","draftId":"urn:uuid:0190a5b8-1c2d-7e3f-8a4b-5c6d7e8f9a0b"})",
       {}},
      {"draft id simple",
       read_as<Target>,
       R"({"type":"draft","draftId":"0190a5b81c2d7e3f8a4b5c6d7e8f9a0b"})",
       {}},
      {"selection not a record", read_as<Target>, R"({"type":"selection","selection":null})",
       K::kInvalidType, "struct ViewSelection"},
      {"selection array long", read_as<Target>,
       R"({"type":"selection","selection":[{"type":"homePriority"},1,[],2]})", K::kInvalidLength,
       "invalid length 4"},
      // The first key absent in declaration order is the one named.
      {"selection without scope and revision", read_as<Target>,
       R"({"type":"selection","selection":{"exclude":[]}})", K::kMissingField, "`scope`"},
      {"revision as a fraction", read_as<Target>,
       R"({"type":"selection","selection":{"scope":{"type":"homePriority"},"untilRev":1.0,)"
       R"("exclude":[]}})",
       K::kInvalidType},
      {"exclude as null", read_as<Target>,
       R"({"type":"selection","selection":{"scope":{"type":"homePriority"},"untilRev":1,)"
       R"("exclude":null}})",
       K::kInvalidType},
      {"id at the lowest",
       read_as<Target>,
       R"({"type":"contacts","contactIds":[-9223372036854775808]})",
       {}},
      {"id beyond u64", read_as<Target>,
       R"({"type":"senders","participantIds":[18446744073709551616]})", K::kInvalidType},
      {"exponent id", read_as<Target>, R"({"type":"messages","messageIds":[1e2]})",
       K::kInvalidType},
      {"unknown tag names all seven", read_as<Target>, R"({"type":"thread","threadIds":[]})",
       K::kUnknownVariant,
       "one of `threads`, `messages`, `senders`, `contacts`, `draft`, `selection`, `none`"},
      {"index tag in the array form", read_as<Target>, R"([0,[5]])", K::kInvalidType},
      {"null tag", read_as<Target>, R"({"type":null})", K::kInvalidType},
      {"selection as an empty array", read_as<Target>, R"({"type":"selection","selection":[]})",
       K::kInvalidLength, "invalid length 0, expected struct ViewSelection with 3 elements"},
      {"revision above i64", read_as<Target>,
       R"({"type":"selection","selection":{"scope":{"type":"homePriority"},)"
       R"("untilRev":9223372036854775808,"exclude":[]}})",
       K::kInvalidValue},
      {"draft array without payload", read_as<Target>, R"(["draft"])", K::kInvalidLength,
       "struct variant Target::Draft with 1 element"},
      {"tag after the payload", read_as<Target>, R"({"threadIds":[1],"type":"threads"})", {}},
      {"tag key in another case", read_as<Target>, R"({"Type":"threads","threadIds":[]})",
       K::kMissingField, "`type`"},
      {"array payload not a list", read_as<Target>, R"(["threads",5])", K::kInvalidType},
      {"draft in the array form",
       read_as<Target>,
       R"(["draft","0190a5b8-1c2d-7e3f-8a4b-5c6d7e8f9a0b"])",
       {}},
      {"selection in the array form",
       read_as<Target>,
       R"(["selection",[{"type":"homePriority"},-9223372036854775808,[1,1]]])",
       {}},
      {"minus zero is an integer", read_as<Target>, R"({"type":"threads","threadIds":[-0]})", {}},
      {"revision as text", read_as<Target>,
       R"({"type":"selection","selection":{"scope":{"type":"homePriority"},"untilRev":"1",)"
       R"("exclude":[]}})",
       K::kInvalidType},
      {"braced id without hyphens", read_as<Target>,
       R"({"type":"draft","draftId":"{0190a5b81c2d7e3f8a4b5c6d7e8f9a0b}"})", K::kInvalidUuid,
       "UUID parsing failed: "},
      {"id with a blank", read_as<Target>,
       R"({"type":"draft","draftId":" 0190a5b8-1c2d-7e3f-8a4b-5c6d7e8f9a0b"})", K::kInvalidUuid,
       "UUID parsing failed: "},
      {"empty id", read_as<Target>, R"({"type":"draft","draftId":""})", K::kInvalidUuid,
       "UUID parsing failed: "},
      {"messages array without payload", read_as<Target>, R"(["messages"])", K::kInvalidLength,
       "invalid length 0, expected struct variant Target::Messages with 1 element"},
      {"senders array without payload", read_as<Target>, R"(["senders"])", K::kInvalidLength,
       "invalid length 0, expected struct variant Target::Senders with 1 element"},
      {"contacts array without payload", read_as<Target>, R"(["contacts"])", K::kInvalidLength,
       "invalid length 0, expected struct variant Target::Contacts with 1 element"},
      {"selection array without payload", read_as<Target>, R"(["selection"])", K::kInvalidLength,
       "invalid length 0, expected struct variant Target::Selection with 1 element"},
      {"id at the top of u64", read_as<Target>,
       R"({"type":"contacts","contactIds":[18446744073709551615]})", K::kInvalidValue},
      {"excluded id at the top of u64", read_as<Target>,
       R"({"type":"selection","selection":{"scope":{"type":"homePriority"},"untilRev":1,)"
       R"("exclude":[18446744073709551615]}})",
       K::kInvalidValue},
  };
  for (const auto& c : cases) expect_read(c);
  for (const auto& c : more) expect_read(c);
  // The stored-text reader gives every one of these the same answer.
  const auto same_from_text = [](const NamedReadCase& c) {
    auto stored = from_text<Target>(c.input);
    // The optional error is empty for rows that must read, so has_value has to be its opposite.
    // The comparison stops at success and error kind; the message fragments are not looked at for
    // the text reader.
    EXPECT_EQ(stored.has_value(), !c.error) << c.name;
    // Entered when both sides fail. If one alone fails, the line before has reported it already,
    // and there would be no error to read on the other side.
    if (!stored && c.error) {
      EXPECT_EQ(stored.error().kind, *c.error) << c.name << ": " << stored.error().message;
    }
  };
  for (const auto& c : cases) same_from_text(c);
  for (const auto& c : more) same_from_text(c);
  // Keys the body does not know may repeat; only the tag and the payload key may not.
  for (const char* text :
       {R"({"type":"none","x":1,"x":2})", R"({"type":"threads","threadIds":[1],"x":1,"x":[2]})"}) {
    // x comes twice, in the second text with a number and then a list, and both are skipped
    // without a look at their types.
    EXPECT_TRUE(from_text<Target>(text).has_value()) << text;
  }
  // Keys are compared as the text they spell, escapes read.
  EXPECT_TRUE(from_text<Target>(R"({"\u0074ype":"none"})").has_value());
  // The escape with code 0049 spells the letter I, so the second key is threadIds once more. A
  // comparison of the raw characters would take it for an unknown key and skip it.
  auto spelled_twice =
      from_text<Target>(R"({"type":"threads","threadIds":[1],"thread\u0049ds":[2]})");
  ASSERT_FALSE(spelled_twice.has_value());
  EXPECT_EQ(spelled_twice.error().kind, K::kDuplicateField);
  // The same rule one level down: exclude belongs to the selection, not to the target, and is
  // refused there. The message has to name the key that was repeated.
  auto exclude_twice = from_text<Target>(
      R"({"type":"selection","selection":{"scope":{"type":"homePriority"},"untilRev":1,)"
      R"("exclude":[],"exclude":[2]}})");
  ASSERT_FALSE(exclude_twice.has_value());
  EXPECT_EQ(exclude_twice.error().kind, K::kDuplicateField);
  EXPECT_NE(exclude_twice.error().message.find("`exclude`"), std::string::npos);
  // A payload key given twice is refused by the stored-text reader.
  auto repeated = from_text<Target>(R"({"type":"threads","threadIds":[1],"threadIds":[2]})");
  ASSERT_FALSE(repeated.has_value());
  EXPECT_EQ(repeated.error().kind, K::kDuplicateField);
  // The journal reads a stored selection back by the same rules.
  EXPECT_TRUE(from_text<Target>(R"({"type":"selection","selection":{"scope":{"type":4,)"
                                R"("query":"x"},"untilRev":1,"exclude":[]}})")
                  .has_value());
  // Two levels down, in the scope, query is given twice. The scope is read from buffered content,
  // and the expected duplicate shows that the repeat is still seen there; a buffer with one entry
  // per key would have let the second value replace the first.
  auto scope_twice = from_text<Target>(R"({"type":"selection","selection":{"scope":{"type":)"
                                       R"("search","query":"a","query":"b"},"untilRev":1,)"
                                       R"("exclude":[]}})");
  ASSERT_FALSE(scope_twice.has_value());
  EXPECT_EQ(scope_twice.error().kind, K::kDuplicateField);
  EXPECT_NE(scope_twice.error().message.find("`query`"), std::string::npos);
  // The tag is covered as well. The two values differ, and neither of them wins: the input as a
  // whole is refused.
  auto twice = from_text<Target>(R"({"type":"threads","type":"none"})");
  ASSERT_FALSE(twice.has_value());
  EXPECT_EQ(twice.error().kind, K::kDuplicateField);
}

// ---- the request --------------------------------------------------------------------------

TEST(ActionRequest, ReadsAndRefuses) {
  // The request itself is strict where the kinds inside it are not: origin is an unknown key and
  // refused, while the extra key within the snooze kind is skipped. The array form needs all six
  // values, with null for the optional ones, so five are too few even though the last may be null.
  // fanOut accepts null under its name but no empty object, unlike the enum names inside an action
  // body.
  const NamedReadCase cases[] = {
      {"smallest",
       read_as<ActionRequest>,
       R"({"kind":{"kind":"archive"},"target":{"type":"none"}})",
       {}},
      {"all keys",
       read_as<ActionRequest>,
       R"({"kind":{"kind":"snooze","until":600,"extra":1},"target":{"type":"threads","threadIds":[17]},)"
       R"("why":"newsletter","idempotencyKey":"k1","fanOut":{"this":null},"accountIds":[]})",
       {}},
      {"origin refused", read_as<ActionRequest>,
       R"({"kind":{"kind":"archive"},"target":{"type":"none"},"origin":"user"})", K::kUnknownField,
       "`kind`, `target`, `why`, `idempotencyKey`, `fanOut`, `accountIds`"},
      {"bare kind name", read_as<ActionRequest>, R"({"kind":"archive","target":{"type":"none"}})",
       K::kInvalidType, "internally tagged enum ActionKind"},
      {"null target", read_as<ActionRequest>, R"({"kind":{"kind":"archive"},"target":null})",
       K::kInvalidType, "internally tagged enum Target"},
      {"no target", read_as<ActionRequest>, R"({"kind":{"kind":"archive"}})", K::kMissingField,
       "`target`"},
      {"no kind", read_as<ActionRequest>, R"({"target":{"type":"none"}})", K::kMissingField,
       "`kind`"},
      {"why number", read_as<ActionRequest>,
       R"({"kind":{"kind":"archive"},"target":{"type":"none"},"why":5})", K::kInvalidType,
       "a string"},
      {"fan-out unit value", read_as<ActionRequest>,
       R"({"kind":{"kind":"archive"},"target":{"type":"none"},"fanOut":{"this":1}})",
       K::kInvalidType, "unit"},
      {"fan-out empty object value", read_as<ActionRequest>,
       R"({"kind":{"kind":"archive"},"target":{"type":"none"},"fanOut":{"this":{}}})",
       K::kInvalidType, "unit"},
      {"fan-out of two keys", read_as<ActionRequest>,
       R"({"kind":{"kind":"archive"},"target":{"type":"none"},"fanOut":{"this":null,"scope":null}})",
       K::kInvalidValue, "map with a single key"},
      {"fan-out number", read_as<ActionRequest>,
       R"({"kind":{"kind":"archive"},"target":{"type":"none"},"fanOut":2})", K::kInvalidType,
       "string or map"},
      {"fan-out case", read_as<ActionRequest>,
       R"({"kind":{"kind":"archive"},"target":{"type":"none"},"fanOut":"This"})",
       K::kUnknownVariant, "`scope`, `this`, `all_copies`"},
      {"account id with a fraction", read_as<ActionRequest>,
       R"({"kind":{"kind":"archive"},"target":{"type":"none"},"accountIds":[1,2.5]})",
       K::kInvalidType, "i64"},
      {"null optionals",
       read_as<ActionRequest>,
       R"({"kind":{"kind":"archive"},"target":{"type":"none"},"why":null,"idempotencyKey":null,)"
       R"("fanOut":null,"accountIds":null})",
       {}},
      {"idempotency key a list", read_as<ActionRequest>,
       R"({"kind":{"kind":"archive"},"target":{"type":"none"},"idempotencyKey":[]})",
       K::kInvalidType, "a string"},
      {"null kind", read_as<ActionRequest>, R"({"kind":null,"target":{"type":"none"}})",
       K::kInvalidType, "internally tagged enum ActionKind"},
      {"account ids not a list", read_as<ActionRequest>,
       R"({"kind":{"kind":"archive"},"target":{"type":"none"},"accountIds":1})", K::kInvalidType,
       "a sequence"},
      {"array of six",
       read_as<ActionRequest>,
       R"([{"kind":"markRead"},{"type":"none"},null,null,null,null])",
       {}},
      {"array of five", read_as<ActionRequest>,
       R"([{"kind":"markRead"},{"type":"none"},null,null,null])", K::kInvalidLength,
       "struct ActionRequest with 6 elements"},
      {"array of four", read_as<ActionRequest>,
       R"([{"kind":"markRead"},{"type":"none"},null,null])", K::kInvalidLength,
       "struct ActionRequest with 6 elements"},
      {"array of seven", read_as<ActionRequest>,
       R"([{"kind":"markRead"},{"type":"none"},null,null,null,null,null])", K::kInvalidLength,
       "fewer elements in array"},
      {"not a record", read_as<ActionRequest>, R"("archive")", K::kInvalidType,
       "struct ActionRequest"},
      // Of several faults, the one whose key sorts first is reported, wherever it was written.
      {"kind before why", read_as<ActionRequest>,
       R"({"why":5,"target":{"type":"none"},"kind":"archive"})", K::kInvalidType,
       "internally tagged enum ActionKind"},
      {"account ids before an unknown key", read_as<ActionRequest>,
       R"({"origin":"user","kind":{"kind":"archive"},"target":{"type":"none"},"accountIds":1})",
       K::kInvalidType, "a sequence"},
      {"unknown key before a missing target", read_as<ActionRequest>,
       R"({"kind":{"kind":"archive"},"origin":"user"})", K::kUnknownField,
       "`kind`, `target`, `why`, `idempotencyKey`, `fanOut`, `accountIds`"},
  };
  // In a parsed object the keys are sorted, which is why the last rows expect the fault at kind
  // before the one at why, and accountIds before origin. Missing keys are looked for after those
  // present have been read, so with origin given and target absent the unknown key is reported.
  for (const auto& c : cases) expect_read(c);
}

// An account list that was not given and one given as [] are different values after decoding, so
// code that reads account_ids can tell the two apart and must not treat a missing value as an
// empty list by accident.
TEST(ActionRequest, KeepsNoneAndEmptyAccountListsApart) {
  auto none = from_value<ActionRequest>(
      nlohmann::json::parse(R"({"kind":{"kind":"archive"},"target":{"type":"none"}})"));
  auto empty = from_value<ActionRequest>(nlohmann::json::parse(
      R"({"kind":{"kind":"archive"},"target":{"type":"none"},"accountIds":[],"fanOut":"all_copies"})"));
  ASSERT_TRUE(none.has_value());
  ASSERT_TRUE(empty.has_value());
  EXPECT_FALSE(none->account_ids.has_value());
  EXPECT_FALSE(none->why.has_value());
  EXPECT_FALSE(none->fan_out.has_value());
  // The optional is asserted before it is dereferenced in the next line; a list that is present
  // but holds nothing has a value and is empty at the same time.
  ASSERT_TRUE(empty->account_ids.has_value());
  EXPECT_TRUE(empty->account_ids->empty());
  // fan_out is an optional; comparing it with a plain enumerator is true when it holds that value
  // and false when it is empty, so presence is checked along with it.
  EXPECT_EQ(empty->fan_out, FanOut::kAllCopies);
  EXPECT_EQ(tag_of(none->kind), ActionKindTag::kArchive);
}

// why is given twice with two different values. The error is expected to be the general sentence
// about the schema, which does not name the key, unlike the duplicate errors of from_text in the
// Target tests.
TEST(ActionRequest, TextFromOutsideRefusesRepeatedKeys) {
  const char* text = R"({"kind":{"kind":"archive"},"target":{"type":"none"},"why":"a","why":"b"})";
  auto strict = decode_input_text<ActionRequest>(text);
  ASSERT_FALSE(strict.has_value());
  EXPECT_EQ(strict.error().message, "input does not match the operation schema");
  // The same request with why given once is accepted, which shows that the repeat was the reason
  // for the refusal.
  EXPECT_TRUE(decode_input_text<ActionRequest>(
                  R"({"kind":{"kind":"archive"},"target":{"type":"none"},"why":"a"})")
                  .has_value());
}

// ---- results, audit and outbox ------------------------------------------------------------

TEST(ActionResult, WritesEveryKey) {
  // Three members are set, and the rest show what a default result looks like: undo is written as
  // null and partial as false, so the same five keys appear here and in the filled result below.
  ActionResult result;
  result.action_id = ids::ActionId(Uuid::parse(kUuid).value());
  result.summary_key = "toast.archived";
  result.affected = 3;
  EXPECT_EQ(to_text(result).value(), with_uuid(R"({"actionId":"$U","undo":null,"partial":false,)"
                                               R"("summaryKey":"toast.archived","affected":3})"));
  // UndoOffer is filled by position: first the time at which the offer expires, then the label
  // key. Ts is a newtype, so it is written as the bare number 1000 and not as an object.
  result.undo = UndoOffer{wire::Ts{1000}, "toast.archived"};
  result.partial = true;
  // Here the JSON value is dumped, and its keys come in byte order: actionId, affected, partial.
  // to_text above keeps the order of declaration instead, with undo second, so the texts of the
  // two writers cannot be compared as strings.
  EXPECT_EQ(
      to_value(result)->dump(),
      with_uuid(R"({"actionId":"$U","affected":3,"partial":true,"summaryKey":)"
                R"("toast.archived","undo":{"expiresAt":1000,"labelKey":"toast.archived"}})"));
  // An absent changedBy is written as null and not left out, so the key is there in either case.
  EXPECT_EQ(to_text(UndoSkip{"conversation_state.snoozed_until", std::nullopt}).value(),
            R"({"field":"conversation_state.snoozed_until","changedBy":null})");
}

// Covers the inputs of the action, audit and outbox operations in one table. They are strict like
// ActionRequest: an unknown key is refused, and its error lists the known ones in the order of
// declaration.
TEST(OperationInputs, ActionAuditAndOutbox) {
  // u carries its own quotes, so it can be joined into objects and arrays as a complete JSON text
  // value. The strings from here to the table have names because the rows take c_str() pointers,
  // which have to stay valid until the loop over cases is done.
  const std::string u = std::string("\"") + kUuid + "\"";
  const std::string resend = R"({"outboxId":)" + u + R"(,"confirmDuplicateRisk":true})";
  const std::string resend_null = R"({"outboxId":)" + u + R"(,"confirmDuplicateRisk":null})";
  // By position the order is outboxId, then the resolution. The two strings below drop the last
  // value and add one too many.
  const std::string resolve_array = "[" + u + R"(,"discard"])";
  const std::string resolve_short = "[" + u + "]";
  const std::string resolve_long = "[" + u + R"(,"discard",1])";
  const std::string resolution_case = R"({"outboxId":)" + u + R"(,"resolution":"Discard"})";
  const std::string resolution_obj = R"({"outboxId":)" + u + R"(,"resolution":{"discard":null}})";
  const std::string resolution_true = R"({"outboxId":)" + u + R"(,"resolution":{"discard":true}})";
  // An enum given as an object must have a single key. Both names are valid and carry null, so the
  // number of keys is the sole fault here.
  const std::string resolution_two =
      R"({"outboxId":)" + u + R"(,"resolution":{"edit":null,"discard":null}})";
  // edit is a name that OutboxResolveInput accepts, but OutboxReviewInput has its own set,
  // send_now and cancel, and refuses it.
  const std::string decision_edit = R"({"outboxId":)" + u + R"(,"decision":"edit"})";
  const std::string action_extra = R"({"actionId":)" + u + R"(,"why":"x"})";
  const std::string resolution_empty = R"({"outboxId":)" + u + R"(,"resolution":{}})";
  const std::string resolution_number = R"({"outboxId":)" + u + R"(,"resolution":2})";
  const std::string resolution_unit = R"({"outboxId":)" + u + R"(,"resolution":{"edit":{}}})";
  const std::string resend_missing = R"({"outboxId":)" + u + "}";
  const std::string review_array = "[" + u + R"(,{"cancel":null}])";
  // The hexadecimal digits are in upper case behind the urn prefix; the row that uses this string
  // expects it to read.
  const std::string upper_urn = R"({"outboxId":"urn:uuid:0190A5B8-1C2D-7E3F-8A4B-5C6D7E8F9A0B"})";
  // The key of the object form is matched before its value is looked at.
  const std::string resolution_case_true =
      R"({"outboxId":)" + u + R"(,"resolution":{"Discard":true}})";
  const std::string resolution_null = R"({"outboxId":)" + u + R"(,"resolution":null})";
  const std::string resend_number = R"({"outboxId":)" + u + R"(,"confirmDuplicateRisk":1})";
  const std::string action_array_long = "[" + u + ",1]";
  const std::string review_missing = R"({"outboxId":)" + u + "}";
  const std::string resend_false = R"({"outboxId":)" + u + R"(,"confirmDuplicateRisk":false})";
  // discard belongs to the resolution; in the place of the decision it is an unknown variant, the
  // same as edit in the object form.
  const std::string review_array_resolution = "[" + u + R"(,"discard"])";
  const std::string resend_array_null = "[" + u + ",null]";
  const std::string decision_empty_unit = R"({"outboxId":)" + u + R"(,"decision":{"send_now":{}}})";
  // Number limits follow the field: limit is a u32, so 4294967295 reads while 4294967296 and -1
  // are kInvalidValue; since and until are i64. A number beyond 64 bits reaches the decoder as
  // floating point and becomes kInvalidType, as with -9223372036854775809. The lists of origins
  // and audit kinds accept a name or an object such as {"mcp":null} and match case. The audit list
  // may be {} with all its keys absent, yet its array form still needs six entries; two or seven
  // are refused.
  const NamedReadCase cases[] = {
      {"resend", read_as<OutboxResendInput>, resend.c_str(), {}},
      {"resend without default", read_as<OutboxResendInput>, resend_null.c_str(), K::kInvalidType,
       "a boolean"},
      {"resolve array", read_as<OutboxResolveInput>, resolve_array.c_str(), {}},
      {"resolve short", read_as<OutboxResolveInput>, resolve_short.c_str(), K::kInvalidLength,
       "struct OutboxResolveInput with 2 elements"},
      {"resolve long", read_as<OutboxResolveInput>, resolve_long.c_str(), K::kInvalidLength,
       "fewer elements in array"},
      {"resolution case", read_as<OutboxResolveInput>, resolution_case.c_str(), K::kUnknownVariant,
       "`send_again`, `edit`, `discard`"},
      {"resolution object", read_as<OutboxResolveInput>, resolution_obj.c_str(), {}},
      {"resolution object true", read_as<OutboxResolveInput>, resolution_true.c_str(),
       K::kInvalidType},
      {"resolution two keys", read_as<OutboxResolveInput>, resolution_two.c_str(), K::kInvalidValue,
       "map with a single key"},
      {"decision from resolution", read_as<OutboxReviewInput>, decision_edit.c_str(),
       K::kUnknownVariant, "`send_now` or `cancel`"},
      {"action id extra key", read_as<ActionIdInput>, action_extra.c_str(), K::kUnknownField,
       "`actionId`"},
      {"resolution empty map", read_as<OutboxResolveInput>, resolution_empty.c_str(),
       K::kInvalidValue, "map with a single key"},
      {"resolution number", read_as<OutboxResolveInput>, resolution_number.c_str(), K::kInvalidType,
       "string or map"},
      {"resolution not unit", read_as<OutboxResolveInput>, resolution_unit.c_str(), K::kInvalidType,
       "unit"},
      {"resend missing confirmation", read_as<OutboxResendInput>, resend_missing.c_str(),
       K::kMissingField, "`confirmDuplicateRisk`"},
      {"review array", read_as<OutboxReviewInput>, review_array.c_str(), {}},
      {"resolution case object", read_as<OutboxResolveInput>, resolution_case_true.c_str(),
       K::kUnknownVariant, "`Discard`"},
      {"resolution null", read_as<OutboxResolveInput>, resolution_null.c_str(), K::kInvalidType,
       "string or map"},
      {"confirmation number", read_as<OutboxResendInput>, resend_number.c_str(), K::kInvalidType,
       "a boolean"},
      {"outbox id null", read_as<OutboxIdInput>, R"({"outboxId":null})", K::kInvalidType,
       "a formatted UUID string"},
      {"outbox id as upper-case urn", read_as<OutboxIdInput>, upper_urn.c_str(), {}},
      {"action id number input", read_as<ActionIdInput>, "7", K::kInvalidType,
       "struct ActionIdInput"},
      {"outbox id number", read_as<OutboxIdInput>, R"({"outboxId":7})", K::kInvalidType,
       "a formatted UUID string"},
      {"outbox id not uuid", read_as<OutboxIdInput>, R"({"outboxId":"nope"})", K::kInvalidUuid,
       "UUID parsing failed: "},
      {"outbox input null", read_as<OutboxIdInput>, R"(null)", K::kInvalidType,
       "struct OutboxIdInput"},
      {"action id array empty", read_as<ActionIdInput>, "[]", K::kInvalidLength,
       "invalid length 0, expected struct ActionIdInput with 1 element"},
      {"action id array long", read_as<ActionIdInput>, action_array_long.c_str(), K::kInvalidLength,
       "invalid length 2, expected fewer elements in array"},
      {"outbox id braced upper case",
       read_as<OutboxIdInput>,
       R"({"outboxId":"{0190A5B8-1C2D-7E3F-8A4B-5C6D7E8F9A0B}"})",
       {}},
      {"outbox id digits only",
       read_as<OutboxIdInput>,
       R"({"outboxId":"0190a5b81c2d7e3f8a4b5c6d7e8f9a0b"})",
       {}},
      {"outbox id urn without groups", read_as<OutboxIdInput>,
       R"({"outboxId":"urn:uuid:0190a5b81c2d7e3f8a4b5c6d7e8f9a0b"})", K::kInvalidUuid,
       "UUID parsing failed: "},
      {"outbox id braces without groups", read_as<OutboxIdInput>,
       R"({"outboxId":"{0190a5b81c2d7e3f8a4b5c6d7e8f9a0b}"})", K::kInvalidUuid,
       "UUID parsing failed: "},
      {"outbox id empty", read_as<OutboxIdInput>, R"({"outboxId":""})", K::kInvalidUuid,
       "UUID parsing failed: "},
      {"decision empty object as unit", read_as<OutboxReviewInput>, decision_empty_unit.c_str(),
       K::kInvalidType, "expected unit"},
      // A value is read when its key comes, so a bad value is found before a missing key;
      // the missing keys are named in declaration order.
      {"resolve nothing", read_as<OutboxResolveInput>, "{}", K::kMissingField, "outboxId"},
      {"resolve bad value before missing id", read_as<OutboxResolveInput>,
       R"({"resolution":"Edit"})", K::kUnknownVariant, "send_again"},
      {"resend only confirmation", read_as<OutboxResendInput>, R"({"confirmDuplicateRisk":false})",
       K::kMissingField, "outboxId"},
      {"resend refused later", read_as<OutboxResendInput>, resend_false.c_str(), {}},
      {"resolve array bad id", read_as<OutboxResolveInput>, R"(["nope","discard"])",
       K::kInvalidUuid, "UUID parsing failed: "},
      {"review array bad decision", read_as<OutboxReviewInput>, review_array_resolution.c_str(),
       K::kUnknownVariant, "send_now"},
      {"resend array null confirmation", read_as<OutboxResendInput>, resend_array_null.c_str(),
       K::kInvalidType, "a boolean"},
      {"review input string", read_as<OutboxReviewInput>, R"("send_now")", K::kInvalidType,
       "struct OutboxReviewInput"},
      {"audit list empty", read_as<AuditListInput>, R"({})", {}},
      {"audit kinds",
       read_as<AuditListInput>,
       R"({"kinds":["knowledge",{"mcp":null}],"limit":50})",
       {}},
      {"audit kinds case", read_as<AuditListInput>, R"({"kinds":["Knowledge"]})",
       K::kUnknownVariant},
      {"audit kinds text", read_as<AuditListInput>, R"({"kinds":"knowledge"})", K::kInvalidType},
      {"limit max", read_as<AuditListInput>, R"({"limit":4294967295})", {}},
      {"limit above", read_as<AuditListInput>, R"({"limit":4294967296})", K::kInvalidValue},
      {"limit negative", read_as<AuditListInput>, R"({"limit":-1})", K::kInvalidValue},
      {"limit fraction", read_as<AuditListInput>, R"({"limit":10.5})", K::kInvalidType},
      {"since above", read_as<AuditListInput>, R"({"since":9223372036854775808})",
       K::kInvalidValue},
      {"audit page", read_as<AuditListInput>, R"({"limit":5,"page":2})", K::kUnknownField},
      {"audit array empty", read_as<AuditListInput>, R"([])", K::kInvalidLength,
       "struct AuditListInput with 6 elements"},
      {"audit array nulls", read_as<AuditListInput>, R"([null,null,null,null,null,null])", {}},
      {"audit array seven", read_as<AuditListInput>, R"([null,null,null,null,null,null,null])",
       K::kInvalidLength},
      {"audit get empty", read_as<AuditGetInput>, R"({})", K::kMissingField, "`entryId`"},
      {"audit get array", read_as<AuditGetInput>, R"(["x"])", {}},
      {"audit get null", read_as<AuditGetInput>, R"([null])", K::kInvalidType},
      {"journal origins",
       read_as<ActionJournalInput>,
       R"({"origins":["ai","workflow","mcp"]})",
       {}},
      {"journal origin unknown", read_as<ActionJournalInput>, R"({"origins":["assistant"]})",
       K::kUnknownVariant, "`user`, `ai`, `rule`, `workflow`, `mcp`, `system`"},
      {"journal has no until", read_as<ActionJournalInput>, R"({"until":5})", K::kUnknownField},
      {"journal cursor number", read_as<ActionJournalInput>, R"({"cursor":5})", K::kInvalidType},
      {"audit input null", read_as<AuditListInput>, "null", K::kInvalidType,
       "struct AuditListInput"},
      {"audit get input null", read_as<AuditGetInput>, "null", K::kInvalidType,
       "struct AuditGetInput"},
      {"journal input null", read_as<ActionJournalInput>, "null", K::kInvalidType,
       "struct ActionJournalInput"},
      {"audit array short", read_as<AuditListInput>, R"([null,null])", K::kInvalidLength,
       "invalid length 2, expected struct AuditListInput with 6 elements"},
      {"audit get array long", read_as<AuditGetInput>, R"(["x",1])", K::kInvalidLength,
       "invalid length 2, expected fewer elements in array"},
      {"audit get array empty", read_as<AuditGetInput>, R"([])", K::kInvalidLength,
       "struct AuditGetInput with 1 element"},
      {"journal array short", read_as<ActionJournalInput>, R"([null,null,null,null])",
       K::kInvalidLength, "invalid length 4, expected struct ActionJournalInput with 5 elements"},
      {"audit get empty id", read_as<AuditGetInput>, R"({"entryId":""})", {}},
      {"audit get id number", read_as<AuditGetInput>, R"({"entryId":5})", K::kInvalidType,
       "a string"},
      {"since below", read_as<AuditListInput>, R"({"since":-9223372036854775808})", {}},
      {"since past the signed floor", read_as<AuditListInput>, R"({"since":-9223372036854775809})",
       K::kInvalidType},
      {"until past unsigned", read_as<AuditListInput>, R"({"until":18446744073709551616})",
       K::kInvalidType},
      {"until at unsigned top", read_as<AuditListInput>, R"({"until":18446744073709551615})",
       K::kInvalidValue},
      {"since exponent", read_as<AuditListInput>, R"({"since":1e3})", K::kInvalidType},
      {"since text", read_as<AuditListInput>, R"({"since":"1"})", K::kInvalidType},
      {"since null", read_as<ActionJournalInput>, R"({"since":null,"limit":null})", {}},
      {"limit past unsigned", read_as<AuditListInput>, R"({"limit":18446744073709551616})",
       K::kInvalidType},
      {"limit at the signed floor", read_as<AuditListInput>, R"({"limit":-9223372036854775808})",
       K::kInvalidValue},
      {"limit text", read_as<AuditListInput>, R"({"limit":"10"})", K::kInvalidType},
      {"limit exponent", read_as<ActionJournalInput>, R"({"limit":1e2})", K::kInvalidType},
      {"limit boolean", read_as<ActionJournalInput>, R"({"limit":true})", K::kInvalidType},
      {"accounts", read_as<AuditListInput>, R"({"accountIds":[3,4]})", {}},
      {"account text", read_as<AuditListInput>, R"({"accountIds":["3"]})", K::kInvalidType},
      {"account null", read_as<ActionJournalInput>, R"({"accountIds":[null]})", K::kInvalidType},
      {"account above", read_as<ActionJournalInput>, R"({"accountIds":[9223372036854775808]})",
       K::kInvalidValue},
      {"accounts object", read_as<ActionJournalInput>, R"({"accountIds":{}})", K::kInvalidType,
       "a sequence"},
      {"kind with a value", read_as<AuditListInput>, R"({"kinds":[{"mcp":1}]})", K::kInvalidType},
      {"kind empty map", read_as<AuditListInput>, R"({"kinds":[{}]})", K::kInvalidValue,
       "map with a single key"},
      {"kind two keys", read_as<AuditListInput>, R"({"kinds":[{"mcp":null,"call":null}]})",
       K::kInvalidValue, "map with a single key"},
      {"kind number", read_as<AuditListInput>, R"({"kinds":[1]})", K::kInvalidType,
       "string or map"},
      {"kind unknown lists the names", read_as<AuditListInput>, R"({"kinds":["ai"]})",
       K::kUnknownVariant,
       "`classification`, `gating`, `draft`, `knowledge`, `autonomy`, `mcp`, `unsubscribe`, "
       "`call`"},
      {"journal key case", read_as<ActionJournalInput>, R"({"Limit":5})", K::kUnknownField,
       "`origins`, `accountIds`, `since`, `cursor`, `limit`"},
      {"audit key list", read_as<AuditListInput>, R"({"page":2})", K::kUnknownField,
       "`kinds`, `accountIds`, `since`, `until`, `cursor`, `limit`"},
      {"review id not uuid says why", read_as<OutboxReviewInput>,
       R"({"outboxId":"0190a5b8-1c2d-7e3f-8a4b-5c6d7e8f9a0g","decision":"cancel"})",
       K::kInvalidUuid, "UUID parsing failed: "},
      {"action id missing", read_as<ActionIdInput>, "{}", K::kMissingField, "`actionId`"},
      {"review decision missing", read_as<OutboxReviewInput>, review_missing.c_str(),
       K::kMissingField, "`decision`"},
      {"journal origin case", read_as<ActionJournalInput>, R"({"origins":["MCP"]})",
       K::kUnknownVariant, "`user`, `ai`, `rule`, `workflow`, `mcp`, `system`"},
      {"unsubscribe method camel", read_as<enums::UnsubMethod>, R"("oneClick")", K::kUnknownVariant,
       "`one_click`, `mailto`, `browser`"},
      {"part stat number", read_as<enums::PartStat>, "0", K::kInvalidType, "string or map"},
      {"system view list", read_as<enums::SystemView>, R"(["primary"])", K::kInvalidType,
       "string or map"},
  };
  // The rows do not share one type: each brings the reader for its input, and the last ones read
  // bare enum values instead of an operation input.
  for (const auto& c : cases) expect_read(c);
  // The UUID refusal goes on to say what is wrong with the text.
  const auto bad_id = from_value<OutboxReviewInput>(nlohmann::json::parse(
      R"({"outboxId":"0190a5b8-1c2d-7e3f-8a4b-5c6d7e8f9a0g","decision":"cancel"})"));
  ASSERT_FALSE(bad_id.has_value());
  // The last digit of the id is g, which is no hexadecimal digit. The row in the table checks the
  // prefix alone; a message longer than the prefix shows that a reason follows it, without fixing
  // its words.
  EXPECT_GT(bad_id.error().message.size(), std::string_view("UUID parsing failed: ").size())
      << bad_id.error().message;
  auto kinds = from_value<AuditListInput>(nlohmann::json::parse(R"({"kinds":[]})"));
  ASSERT_TRUE(kinds.has_value());
  // Two layers are checked: the result holds an input, and its optional kinds holds a list. []
  // gives a list with no entries, not an absent one, so it stays distinct from a missing kinds
  // key.
  ASSERT_TRUE(kinds->kinds.has_value());
  EXPECT_TRUE(kinds->kinds->empty());
  // What is read is handed on as given: the kinds in their order, negative times, and
  // texts untrimmed (Unicode white space included).
  const auto listed = from_value<AuditListInput>(nlohmann::json::parse(
      R"({"kinds":["knowledge",{"mcp":null}],"accountIds":[3,4],"since":-1,"limit":50,)"
      R"("cursor":"\u00a0c\u3000"})"));
  ASSERT_TRUE(listed.has_value()) << listed.error().message;
  // The designated initialisers leave out until, which therefore keeps its default, and the
  // decoded input has to match that too. They must follow the order of the members in the struct,
  // which is why cursor stands before limit although the JSON has it last. The escapes around c
  // are a no-break space and an ideographic space.
  EXPECT_EQ(*listed,
            (AuditListInput{.kinds = std::vector{AuditKind::kKnowledge, AuditKind::kMcp},
                            .account_ids = std::vector{ids::AccountId(3), ids::AccountId(4)},
                            .since = wire::Ts(-1),
                            .cursor = "\u00a0c\u3000",
                            .limit = 50U}));
  const auto nulls =
      from_value<AuditListInput>(nlohmann::json::parse("[null,null,null,null,null,null]"));
  ASSERT_TRUE(nulls.has_value());
  // Six nulls by position give the same input as one built without values; for these fields null
  // and a missing key mean the same.
  EXPECT_EQ(*nulls, AuditListInput{});
  const auto journal = from_value<ActionJournalInput>(
      nlohmann::json::parse(R"({"origins":["ai",{"workflow":null}],"cursor":""})"));
  ASSERT_TRUE(journal.has_value());
  // The plain name and the one-key object may be mixed in one list, and the order of the input is
  // kept.
  EXPECT_EQ(journal->origins, (std::vector{enums::Origin::kAi, enums::Origin::kWorkflow}));
  EXPECT_EQ(journal->cursor, "");
  // The explicit array() makes a list of one element, the array form of this input. The id is free
  // text to the decoder: the blanks around m:1 and an id made of a single em space come back
  // untouched.
  for (const char* id : {"x", " m:1 ", "\u2003"}) {
    const auto entry = from_value<AuditGetInput>(nlohmann::json::array({id}));
    ASSERT_TRUE(entry.has_value()) << id;
    EXPECT_EQ(entry->entry_id, id);
  }
}

// ---- schema -------------------------------------------------------------------------------

TEST(ActionSchema, PublishedWithVariantsInOrder) {
  // The document is a const value, and the library's const operator[] requires that the key
  // exists, so $defs has to be present for the lines below to be valid. defs refers into doc and
  // depends on it staying alive.
  const auto doc = catalogue().schema_document();
  const auto& defs = doc["$defs"];
  for (const char* name :
       {"ActionKind", "Target", "ViewSelection", "LabelRef", "FanOut", "ConfigChange", "TodoChange",
        "ActionRequest", "ActionResult", "OutboxResolveInput", "AuditListInput"}) {
    EXPECT_TRUE(defs.contains(name)) << name;
  }
  // The tag type is marked unpublished, so it must not turn up in the document although the union
  // it numbers is there.
  EXPECT_FALSE(defs.contains("ActionKindTag"));
  const auto& kinds = defs["ActionKind"]["oneOf"];
  // Asserted because front() and back() on an empty array are not valid. The first and last entry
  // then pin the ends of the variant order, archive and deleteForever.
  ASSERT_EQ(kinds.size(), 53U);
  EXPECT_EQ(kinds.front().dump().find(R"("archive")") != std::string::npos, true);
  EXPECT_NE(kinds.back().dump().find(R"("deleteForever")"), std::string::npos);
  // The schema says the same as the decoder, which refuses an unknown key in ActionRequest such as
  // origin.
  EXPECT_EQ(defs["ActionRequest"]["additionalProperties"], false);
}

// Descriptions sit on the types, on the kinds whose row states rules and on three fields;
// every other variant and field goes without one.
TEST(ActionSchema, DescriptionsStandWhereTheRulesAre) {
  const auto doc = catalogue().schema_document();
  const auto& defs = doc["$defs"];
  for (const char* name : {"ActionKind", "Target", "ViewSelection", "LabelRef", "FanOut",
                           "ConfigChange", "TodoChange", "ActionRequest"}) {
    EXPECT_TRUE(defs[name].contains("description")) << name;
  }
  // The kinds expected to carry a description. The loop compares in both directions, so a
  // description added to another kind fails the test as much as one removed from a kind in this
  // set; whoever adds or drops one has to change the set as well.
  const std::set<std::string> described = {
      "spamBlock",       "snooze",      "eventRsvp",     "eventCancel",       "eventRemove",
      "eventAdd",        "eventCreate", "eventUpdate",   "eventDelete",       "notarize",
      "savedSearchEdit", "flowEdit",    "signatureEdit", "accountDisconnect", "todoEdit",
      "deleteForever"};
  std::set<std::string> seen;
  for (const auto& variant : defs["ActionKind"]["oneOf"]) {
    // The tag is a property with a constant value, which identifies the variant. The conversion to
    // std::string throws if const is not text.
    const std::string kind = variant["properties"]["kind"]["const"];
    // insert reports false for a name that was seen before, so no kind may appear twice; the size
    // check after the loop adds that there are 53 of them.
    EXPECT_TRUE(seen.insert(kind).second) << kind;
    EXPECT_EQ(variant.contains("description"), described.contains(kind)) << kind;
    for (const auto& [field, schema] : variant["properties"].items()) {
      // The tag stands among the properties of its variant like a field. It is passed over here,
      // so whether it has a description is left open.
      if (field == "kind") continue;
      // The right-hand side is true for one field in all kinds, guestEmails of eventCancel. The
      // other two described fields are why and accountIds of the request, checked after this loop.
      EXPECT_EQ(schema.contains("description"), kind == "eventCancel" && field == "guestEmails")
          << kind << "." << field;
    }
  }
  EXPECT_EQ(seen.size(), 53U);
  for (const auto& [field, schema] : defs["ActionRequest"]["properties"].items()) {
    EXPECT_EQ(schema.contains("description"), field == "why" || field == "accountIds") << field;
  }
}

}  // namespace
}  // namespace orvel::contract::actions

namespace orvel::contract::actions {
namespace {

// Left-out keys go only when the value is absent: an empty text or list is still written.
TEST(ActionOutputs, EmptyValuesStayAndOnlyAbsentOnesAreLeftOut) {
  // A default ActionInfo is filled in part, so the checks below can tell members that were set to
  // something empty, like the settings list, from members left untouched, like undoDeadline.
  ActionInfo info;
  info.action_id = ids::ActionId(Uuid::parse(kUuid).value());
  info.error_code = "";
  // acted_on has to hold a value before its member can be set in the next line; the default
  // ActedOn supplies it.
  info.acted_on = ActedOn{};
  info.acted_on->draft_subject = "";
  info.settings_before = std::vector<SettingChange>{};
  const auto written = to_value(info).value();
  EXPECT_EQ(written.at("errorCode"), "");
  EXPECT_EQ(written.at("actedOn").at("draftSubject"), "");
  EXPECT_EQ(written.at("settingsBefore"), nlohmann::json::array());
  // Absent does not mean left out here: at() throws for a missing key, so these lines pass just
  // when the key is written with null as its value.
  EXPECT_TRUE(written.at("why").is_null());
  EXPECT_TRUE(written.at("undoDeadline").is_null());
  EXPECT_TRUE(written.at("reverts").is_null());
  // kind was not set, so this is the default of the union: its first variant, archive, written as
  // an object with the tag alone. The braces hold a pair whose first part is text, which the
  // library reads as an object and not as a list.
  EXPECT_EQ(written.at("kind"), nlohmann::json({{"kind", "archive"}}));

  AuditDetail detail;
  detail.entry.target.sender = "";
  // 0 is a value like other numbers: the key has to appear with 0 and may be neither dropped nor
  // turned into null.
  detail.entry.suggestion_id = 0;
  // JSON has no NaN, so value_of gives null for it, and the key stays. Infinity goes the same way
  // a few lines below.
  detail.confidence = std::numeric_limits<double>::quiet_NaN();
  const auto audit = to_value(detail).value();
  EXPECT_EQ(audit.at("entry").at("target").at("sender"), "");
  EXPECT_EQ(audit.at("entry").at("suggestionId"), 0);
  EXPECT_TRUE(audit.at("confidence").is_null());
  EXPECT_TRUE(audit.at("call").is_null());
  detail.confidence = std::numeric_limits<double>::infinity();
  // The result of to_value is a temporary that lives to the end of the statement, which is long
  // enough for at() to look into it.
  EXPECT_TRUE(to_value(detail)->at("confidence").is_null());

  OutboxItem item;
  const auto outbox = to_value(item).value();
  EXPECT_TRUE(outbox.at("lastError").is_null());
  // Two policies in one record: lastError is written as null when absent, while failure is left
  // out altogether. at() would throw for failure, so contains is used.
  EXPECT_FALSE(outbox.contains("failure"));
  // In byte order accountId comes before actionId, as c sorts before t in the third place. The
  // search is made in the dumped text with the quotes included, so that a longer key name is not
  // taken for one of these.
  EXPECT_LT(outbox.dump().find("\"accountId\""), outbox.dump().find("\"actionId\""));
}

}  // namespace
}  // namespace orvel::contract::actions

namespace orvel::contract::actions {
namespace {
// Calendar, draft and configuration bodies at their edges: array lengths counted without the
// tag, the first failing value before a missing key, keys exact and case-sensitive, and a key
// given twice refused before its value is read.
TEST(ActionKind, CalendarAndConfigurationBodiesAtTheirEdges) {
  // A key spelled in another case, EventId, is unknown and skipped, so the error is the missing
  // eventId. Present values are read before missing keys are looked for: send with rev -1 and no
  // draftId reports the bad rev. Index tags count per union: ruleEdit accepts 1 and refuses 2,
  // flowEdit refuses 3. For an i64 field the largest u64 is a whole number out of range,
  // kInvalidValue, while one below the i64 minimum is no integer to the library and gives
  // kInvalidType.
  const NamedReadCase cases[] = {
      {"cancel array of four", read_as<ActionKind>, R"(["eventCancel",3,1,[],5])",
       K::kInvalidLength, "invalid length 4, expected 3 elements in sequence"},
      {"change with a list under its name", read_as<ActionKind>,
       R"({"kind":"signatureEdit","change":{"added":[]},"name":"x"})", K::kInvalidType, "unit"},
      {"key in another case is skipped", read_as<ActionKind>,
       R"({"kind":"eventRemove","EventId":1})", K::kMissingField, "`eventId`"},
      {"guest email null", read_as<ActionKind>,
       R"({"kind":"eventCancel","eventId":1,"guests":1,"guestEmails":[null]})", K::kInvalidType,
       "a string"},
      {"cancel array with addresses", read_as<ActionKind>, R"(["eventCancel",3,1,["a@x"]])", {}},
      {"signature array of three", read_as<ActionKind>, R"(["signatureEdit","added","x","y"])",
       K::kInvalidLength, "invalid length 3, expected 2 elements in sequence"},
      {"guests with a fraction", read_as<ActionKind>,
       R"({"kind":"eventCancel","eventId":1,"guests":1.5})", K::kInvalidType, "u32"},
      {"guests null", read_as<ActionKind>, R"({"kind":"eventCancel","eventId":1,"guests":null})",
       K::kInvalidType, "u32"},
      {"partstat with a trailing space", read_as<ActionKind>,
       R"({"kind":"eventRsvp","eventId":1,"partstat":"accepted "})", K::kUnknownVariant,
       "`accepted`, `declined`, `tentative`"},
      {"update reports patch before sendUpdates", read_as<ActionKind>,
       R"({"kind":"eventUpdate","eventId":1,"scope":"all"})", K::kMissingField, "`patch`"},
      {"a bad value before a missing key", read_as<ActionKind>,
       R"({"kind":"eventUpdate","eventId":"x"})", K::kInvalidType, "i64"},
      {"a bad value before the missing draftId", read_as<ActionKind>, R"({"kind":"send","rev":-1})",
       K::kInvalidValue, "u32"},
      {"partstat one-key object with another key", read_as<ActionKind>,
       R"({"kind":"eventRsvp","eventId":1,"partstat":{"declined":null,"x":null}})",
       K::kInvalidValue, "map with a single key"},
      {"change as an array", read_as<ActionKind>,
       R"({"kind":"signatureEdit","change":["added"],"name":"x"})", K::kInvalidType,
       "string or map"},
      {"draft id number by position", read_as<ActionKind>, R"(["discardDraft",5])", K::kInvalidType,
       "a formatted UUID string"},
      {"cancel array of four with null addresses", read_as<ActionKind>,
       R"(["eventCancel",3,1,null,5])", K::kInvalidLength, "3 elements in sequence"},
      {"guest emails as an object", read_as<ActionKind>,
       R"({"kind":"eventCancel","eventId":1,"guests":1,"guestEmails":{}})", K::kInvalidType,
       "a sequence"},
      {"partstat one-key object in another case", read_as<ActionKind>,
       R"({"kind":"eventRsvp","eventId":1,"partstat":{"Declined":null}})", K::kUnknownVariant,
       "`accepted`, `declined`, `tentative`"},
      {"event id below i64", read_as<ActionKind>,
       R"({"kind":"eventRsvp","eventId":-9223372036854775809,"partstat":"accepted"})",
       K::kInvalidType, "i64"},
      {"rule edit tagged by index",
       read_as<ActionKind>,
       R"({"kind":"ruleEdit","edit":{"type":1,"ruleId":4}})",
       {}},
      {"rule edit index past its variants", read_as<ActionKind>,
       R"({"kind":"ruleEdit","edit":{"type":2,"ruleId":4}})", K::kInvalidValue,
       "variant index 0 <= i < 2"},
      {"flow edit index past its variants", read_as<ActionKind>,
       R"({"kind":"flowEdit","edit":{"type":3,"flowId":7}})", K::kInvalidValue,
       "variant index 0 <= i < 3"},
      {"saved search edit tagged by index in an array",
       read_as<ActionKind>,
       R"(["savedSearchEdit",[1,2]])",
       {}},
      {"saved search edit tag in another case", read_as<ActionKind>,
       R"({"kind":"savedSearchEdit","edit":{"type":"Delete","savedSearchId":2}})",
       K::kUnknownVariant, "`upsert` or `delete`"},
      {"guests minus zero",
       read_as<ActionKind>,
       R"({"kind":"eventCancel","eventId":-0,"guests":-0})",
       {}},
      {"event id at u64 max", read_as<ActionKind>,
       R"({"kind":"eventRsvp","eventId":18446744073709551615,"partstat":"accepted"})",
       K::kInvalidValue, "i64"},
  };
  for (const auto& c : cases) expect_read(c);
  // The second pass swaps in the text reader. It needs no filter, unlike the one in
  // RefusesBrokenKinds, as each row here reads an ActionKind; a row for another type would need
  // one.
  for (const auto& c : cases) {
    NamedReadCase from_text = c;
    from_text.read = &contract::testing::read_text_as<ActionKind>;
    expect_read(from_text);
  }
  // In the first text null comes before [], which shows that a null still counts as the first use
  // of the key. In the other two the second value is wrong by itself, moved for a change and x for
  // an id, and the duplicate is what gets reported.
  for (const char* text :
       {R"({"kind":"eventCancel","eventId":1,"guests":1,"guestEmails":null,"guestEmails":[]})",
        R"({"kind":"signatureEdit","change":"added","change":"moved","name":"x"})",
        R"({"kind":"eventRsvp","eventId":1,"partstat":"accepted","eventId":"x"})"}) {
    auto kind = from_text<ActionKind>(text);
    ASSERT_FALSE(kind.has_value()) << text;
    EXPECT_EQ(kind.error().kind, K::kDuplicateField) << kind.error().message;
  }
}
}  // namespace
}  // namespace orvel::contract::actions
