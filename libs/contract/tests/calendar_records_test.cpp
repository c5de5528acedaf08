// Calendar records: drafts, patches, repeat rules, reminders, guests, video calls, the
// calendar operation inputs, and the guest list of a stored event.
#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "fixture.h"
#include "orvel/contract/schema.h"
#include "orvel/contract/types/sync.h"

namespace orvel::contract::types::sync {
namespace {

using ::orvel::contract::testing::ErrorIs;
using ::orvel::contract::testing::IsOk;
using ::orvel::contract::testing::IsOkAndHolds;
using ::orvel::contract::testing::KindIs;

using testing::expect_reads;
using testing::expect_round_trip;
using testing::Kind;
using testing::parse;
using testing::read_ok;

// Exactly the five keys a draft cannot do without, each with a plain value. Equal start and end
// moments are accepted at this level.
constexpr const char* kMinimalDraft =
    R"({"calendarId":7,"title":"","startsAt":0,"endsAt":0,"allDay":false})";
// Holds the five required keys of a repeat rule and leaves out until, count and rule, which are
// optional.
constexpr const char* kWeekly =
    R"({"freq":"weekly","interval":1,"byDay":[],"byMonthDay":[],"unsupported":false})";

// The first text is read and the record written again must match the second one exactly, key order
// included. Optional fields without a value are written as null and not dropped.
TEST(CalendarDraft, RoundTripsWithEveryKeyWritten) {
  // Five keys go in and fifteen come out: the ten optional ones follow in declared order, each
  // null.
  expect_round_trip<CalendarEventDraft>(
      kMinimalDraft,
      R"({"calendarId":7,"title":"","startsAt":0,"endsAt":0,"allDay":false,"timeZone":null,)"
      R"("location":null,"description":null,"recurrence":null,"reminders":null,)"
      R"("conference":null,"attendees":null,"busy":null,"sendUpdates":null,"aiEventId":null})");
  // Mixes the accepted input forms to show that one form is written. The positional reminder
  // ["popup",10] becomes an object, {"external_only":null} becomes plain text, and the unlisted
  // keys "x" and "label" disappear because repeat rules and conferences tolerate extras. The end
  // moment is the largest signed 64-bit value and must survive without rounding.
  expect_round_trip<CalendarEventDraft>(
      R"({"calendarId":1,"title":"Standup","startsAt":-1,"endsAt":9223372036854775807,)"
      R"("allDay":true,"timeZone":"Europe/Berlin","location":"Room 2","description":"d",)"
      R"("recurrence":{"freq":"monthly","interval":2,"byDay":[{"weekday":"th","ordinal":2}],)"
      R"("byMonthDay":[-1,15],"until":1700000000000,"count":null,"rule":"RRULE:X","unsupported":true,"x":1},)"
      R"("reminders":[{"method":"email","minutes":30},["popup",10]],)"
      R"("conference":{"type":"url","url":"https://meet.example/a","label":1},)"
      R"("attendees":[{"email":"b@x.org","optional":null},["c@x.org","C",true]],)"
      R"("busy":false,"sendUpdates":{"external_only":null},"aiEventId":12})",
      R"({"calendarId":1,"title":"Standup","startsAt":-1,"endsAt":9223372036854775807,)"
      R"("allDay":true,"timeZone":"Europe/Berlin","location":"Room 2","description":"d",)"
      R"("recurrence":{"freq":"monthly","interval":2,"byDay":[{"weekday":"th","ordinal":2}],)"
      R"("byMonthDay":[-1,15],"until":1700000000000,"count":null,"rule":"RRULE:X","unsupported":true},)"
      R"("reminders":[{"method":"email","minutes":30},{"method":"popup","minutes":10}],)"
      R"("conference":{"type":"url","url":"https://meet.example/a"},)"
      R"("attendees":[{"email":"b@x.org","name":null,"optional":null},{"email":"c@x.org","name":"C","optional":true}],)"
      R"("busy":false,"sendUpdates":"external_only","aiEventId":12})");
}

// Null and absent read as the same thing, while an empty list is a value of its own. Code that
// turns an empty list into an absent one would change what the draft asks for.
TEST(CalendarDraft, AbsentNullAndEmptyListsMeanDifferentThings) {
  auto plain = read_ok<CalendarEventDraft>(kMinimalDraft);
  EXPECT_FALSE(plain.send_updates.has_value());  // nobody is told
  EXPECT_FALSE(plain.reminders.has_value());     // the calendar's defaults
  EXPECT_FALSE(plain.busy.has_value());
  auto with_nulls = read_ok<CalendarEventDraft>(
      R"({"calendarId":7,"title":"","startsAt":0,"endsAt":0,"allDay":false,)"
      R"("sendUpdates":null,"reminders":null,"attendees":null,"busy":null})");
  // Comparing whole records covers attendees too, which has no check of its own for the absent
  // case.
  EXPECT_EQ(with_nulls, plain);
  auto empty = read_ok<CalendarEventDraft>(
      R"({"calendarId":7,"title":"","startsAt":0,"endsAt":0,"allDay":false,)"
      R"("reminders":[],"attendees":[]})");
  // The assertion has to stop the test here, because the next line looks inside the optional.
  ASSERT_TRUE(empty.reminders.has_value());
  EXPECT_TRUE(empty.reminders->empty());  // no reminders at all
  ASSERT_TRUE(empty.attendees.has_value());
  EXPECT_TRUE(empty.attendees->empty());
}

// The draft is a closed record: a key it does not list is refused, even one that differs only in
// case, such as "TimeZone". The objects inside it follow their own rules, so an attendee is closed
// as well.
TEST(CalendarDraft, RefusesWhatTheCreateOperationMustNotAccept) {
  // Each row pairs a JSON value with the error kind expected, and std::nullopt marks one that must
  // be accepted. A whole number out of range, such as 9223372036854775808 (one above the signed
  // 64-bit maximum), is an invalid value, while 1.5 is an invalid type. The positional form needs
  // exactly 15 elements: the rows with 14 and 16 fail and the one with 15 passes.
  expect_reads<CalendarEventDraft>({
      {R"({"calendarId":7,"title":"","startsAt":0,"endsAt":0})", Kind::kMissingField},
      {R"({"calendarId":7,"title":"","startsAt":0,"endsAt":0,"allDay":null})", Kind::kInvalidType},
      {R"({"calendarId":7,"title":"","startsAt":0,"endsAt":0,"allDay":1})", Kind::kInvalidType},
      {R"({"calendarId":"7","title":"","startsAt":0,"endsAt":0,"allDay":false})",
       Kind::kInvalidType},
      {R"({"calendarId":7,"title":"","startsAt":1.5,"endsAt":0,"allDay":false})",
       Kind::kInvalidType},
      {R"({"calendarId":7,"title":"","startsAt":9223372036854775808,"endsAt":0,"allDay":false})",
       Kind::kInvalidValue},
      {R"({"calendarId":7,"title":"","startsAt":0,"endsAt":0,"allDay":false,"color":"red"})",
       Kind::kUnknownField},
      {R"({"calendarId":7,"title":"","startsAt":0,"endsAt":0,"allDay":false,"TimeZone":"UTC"})",
       Kind::kUnknownField},
      {R"({"calendarId":7,"title":"","startsAt":0,"endsAt":0,"allDay":false,"conference":{"type":"url"}})",
       Kind::kMissingField},
      {R"({"calendarId":7,"title":"","startsAt":0,"endsAt":0,"allDay":false,"conference":{"url":"x"}})",
       Kind::kMissingField},
      {R"({"calendarId":7,"title":"","startsAt":0,"endsAt":0,"allDay":false,"conference":{"type":"Meet"}})",
       Kind::kUnknownVariant},
      // A top-level operation input names the variant by text, never by position.
      {R"({"calendarId":7,"title":"","startsAt":0,"endsAt":0,"allDay":false,"conference":{"type":1,"url":"x"}})",
       Kind::kInvalidType},
      {R"({"calendarId":7,"title":"","startsAt":0,"endsAt":0,"allDay":false,"conference":["none",1]})",
       Kind::kInvalidLength},
      {R"({"calendarId":7,"title":"","startsAt":0,"endsAt":0,"allDay":false,"sendUpdates":{"none":1}})",
       Kind::kInvalidType},
      {R"({"calendarId":7,"title":"","startsAt":0,"endsAt":0,"allDay":false,"sendUpdates":{}})",
       Kind::kInvalidValue},
      {R"({"calendarId":7,"title":"","startsAt":0,"endsAt":0,"allDay":false,"sendUpdates":2})",
       Kind::kInvalidType},
      {R"({"calendarId":7,"title":"","startsAt":0,"endsAt":0,"allDay":false,"sendUpdates":"External_only"})",
       Kind::kUnknownVariant},
      {R"({"calendarId":7,"title":"","startsAt":0,"endsAt":0,"allDay":false,"sendUpdates":"externalOnly"})",
       Kind::kUnknownVariant},
      {R"({"calendarId":7,"title":"","startsAt":0,"endsAt":0,"allDay":false,"attendees":[{"name":"A"}]})",
       Kind::kMissingField},
      {R"({"calendarId":7,"title":"","startsAt":0,"endsAt":0,"allDay":false,"attendees":[{"email":"a","role":"x"}]})",
       Kind::kUnknownField},
      {R"({"calendarId":7,"title":"","startsAt":0,"endsAt":0,"allDay":false,"attendees":{"email":"a"}})",
       Kind::kInvalidType},
      {R"([7,"",0,0,false,null,null,null,null,null,null,null,null,null])", Kind::kInvalidLength},
      {R"([7,"",0,0,false,null,null,null,null,null,null,null,null,null,null,null])",
       Kind::kInvalidLength},
      {R"([7,"",0,0,false,null,null,null,null,null,null,null,null,null,null])", std::nullopt},
      {R"(null)", Kind::kInvalidType},
  });
}

// A conference is open where the draft around it is closed: each variant picks out the keys it
// knows and passes over the rest.
TEST(CalendarDraft, ConferenceVariantsIgnoreUnlistedKeys) {
  auto meet = read_ok<CalendarEventDraft>(
      R"({"calendarId":7,"title":"","startsAt":0,"endsAt":0,"allDay":false,"conference":{"type":"meet","url":"x"}})");
  // The "url" given with "meet" is gone after reading, so the value equals a bare ConferenceMeet
  // and is written back with its tag alone.
  EXPECT_EQ(meet.conference, ConferenceInput(ConferenceMeet{}));
  EXPECT_EQ(to_text(ConferenceInput(ConferenceMeet{})).value(), R"({"type":"meet"})");
  // In the array form the tag comes first and the variant's fields follow by position.
  auto url = from_value<ConferenceInput>(parse(R"(["url","x"])"));
  ASSERT_THAT(url, IsOkAndHolds(ConferenceInput(ConferenceUrl{"x"})));
  // A variant without fields needs nothing after its tag, so ["none"] passes and ["url"] does not.
  // Ignored keys are not checked for type either: "url":5 is fine under "none".
  expect_reads<ConferenceInput>({
      {R"(["url"])", Kind::kInvalidLength},
      {R"(["none"])", std::nullopt},
      {R"("meet")", Kind::kInvalidType},
      {R"({"type":"url","url":null})", Kind::kInvalidType},  // required: null is no link
      {R"({"type":"none","url":5})", std::nullopt},
  });
}

// A repeated key is only seen in the text (a parsed value keeps one of them): the tag and the
// link may not repeat, while keys a variant ignores may, whatever they hold.
TEST(CalendarDraft, ConferenceKeysRepeatedInTheText) {
  // No error means the text must be accepted; otherwise the kind must match and the message must
  // contain the given fragment.
  struct Case {
    const char* text;
    std::optional<Kind> error;
    const char* mentions;
  };
  // In the third row the two links stand on either side of the tag, so the repeat has to be
  // noticed even though the first link arrives before the variant is known.
  const Case cases[] = {
      {R"({"type":"meet","type":"url","url":"x"})", Kind::kDuplicateField, "`type`"},
      {R"({"type":"url","url":"x","url":"y"})", Kind::kDuplicateField, "`url`"},
      {R"({"url":"x","type":"url","url":"y"})", Kind::kDuplicateField, "`url`"},
      {R"({"type":"meet","url":1,"url":[2]})", std::nullopt, ""},
      {R"({"type":"url","url":"x","label":1,"label":2})", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto read = from_text<ConferenceInput>(c.text);
    if (!c.error) {
      // The streamed message is evaluated only when the expectation fails, so error() is not
      // called on a successful read.
      EXPECT_TRUE(read.has_value()) << read.error().message;
      // The remaining checks look at the error, which an accepted text does not have.
      continue;
    }
    // A failed assertion leaves the whole test, not just this case, so later rows are then not
    // tried.
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().kind, *c.error) << read.error().message;
    EXPECT_NE(read.error().message.find(c.mentions), std::string::npos) << read.error().message;
  }
}

// An action kind carries a draft in its body; there the nested union may be named by index.
struct Create {
  // The draft sits under its own key beside the "kind" tag, which is the shape that makes the
  // reader buffer the body before choosing a variant.
  CalendarEventDraft event;
  // std::variant can be compared with == only if its alternatives can.
  friend bool operator==(const Create&, const Create&) = default;
};
using CreateKind = std::variant<Create>;
// Describes the one-variant union to the contract reader: "kind" is the tag key, "eventCreate" its
// value, and the member pointer ties the "event" key to the field. The static builds the
// description once, on first use.
ORVEL_CONTRACT_TYPE(CreateKind) {
  static const TypeInfo info = UnionBuilder<CreateKind>("CreateKind", "kind")
                                   .variant<Create>("eventCreate", "EventCreate")
                                   .field("event", &Create::event)
                                   .unpublished()
                                   .build();
  return info;
}

// The same draft is read more loosely inside a buffered body than as a direct operation input. A
// conference tag given as a number and {"none":{}} for sendUpdates pass here, and both are refused
// in the direct reads.
TEST(CalendarDraft, InsideAnActionKindTheConferenceTagMayBeAnIndex) {
  // Indexes count from zero in the order meet, url, none, so "type":1 selects the link variant.
  auto kind = read_ok<CreateKind>(
      R"({"kind":"eventCreate","event":{"calendarId":7,"title":"","startsAt":0,"endsAt":0,)"
      R"("allDay":false,"conference":{"type":1,"url":"x"},"sendUpdates":{"none":{}}}})");
  // A reference into the variant, so kind has to stay alive for the checks below.
  const auto& event = std::get<Create>(kind).event;
  EXPECT_EQ(event.conference, ConferenceInput(ConferenceUrl{"x"}));
  EXPECT_EQ(event.send_updates, SendUpdates::kNone);
  // Index 3 is one past the last of the three variants and counts as a bad value, while -1 is a
  // bad type. The empty object accepted for a unit variant does not extend to an empty array:
  // {"none":[]} is refused.
  expect_reads<CreateKind>({
      // The draft stays closed inside the body, and still needs its own keys.
      {R"({"kind":"eventCreate","event":{"calendarId":7,"title":"","startsAt":0,"endsAt":0,"allDay":false,"color":1}})",
       Kind::kUnknownField},
      {R"({"kind":"eventCreate","event":{"calendarId":7,"title":"","startsAt":0,"endsAt":0}})",
       Kind::kMissingField},
      {R"({"kind":"eventCreate","event":{"calendarId":7,"title":"","startsAt":0,"endsAt":0,"allDay":false,"conference":{"type":3}}})",
       Kind::kInvalidValue},
      // Only an unsigned index names a variant; a negative one is no identifier at all.
      {R"({"kind":"eventCreate","event":{"calendarId":7,"title":"","startsAt":0,"endsAt":0,"allDay":false,"conference":{"type":-1,"url":"x"}}})",
       Kind::kInvalidType, "variant identifier"},
      {R"({"kind":"eventCreate","event":{"calendarId":7,"title":"","startsAt":0,"endsAt":0,"allDay":false,"sendUpdates":{"none":[]}}})",
       Kind::kInvalidType},
      {R"({"kind":"eventCreate","event":[7,"",0,0,false,null,null,null,null,null,null,null,null,null,null,null]})",
       Kind::kInvalidLength, "invalid length 16, expected 15 elements in sequence"},
  });
}

// An update action carries its patch in the body, where field patches are buffered too.
struct Update {
  // Patches are read from buffered content here, which changes how their array form may name its
  // variant.
  CalendarEventPatch patch;
  friend bool operator==(const Update&, const Update&) = default;
};
using UpdateKind = std::variant<Update>;
// Built like the create union above, with "eventUpdate" as the tag value and the patch under
// "patch".
ORVEL_CONTRACT_TYPE(UpdateKind) {
  static const TypeInfo info = UnionBuilder<UpdateKind>("UpdateKind", "kind")
                                   .variant<Update>("eventUpdate", "EventUpdate")
                                   .field("patch", &Update::patch)
                                   .unpublished()
                                   .build();
  return info;
}

// A field patch is one of keep, set or clear, at positions 0, 1 and 2. Only in a buffered body may
// the array form use those numbers in place of the names.
TEST(CalendarPatch, InsideAnActionKindAnArrayPatchTagMayBeAPosition) {
  // [1,"x"] reads as set with the content "x", and [2,null] as clear.
  auto kind = read_ok<UpdateKind>(
      R"({"kind":"eventUpdate","patch":{"location":[1,"x"],"reminders":[2,null]}})");
  const auto& patch = std::get<Update>(kind).patch;
  EXPECT_EQ(patch.location, wire::Patch<std::string>::set("x"));
  EXPECT_TRUE(patch.reminders.is_clear());
  // The content is checked against the variant: set takes a value, while keep and clear accept
  // null or nothing. The reader also refuses content that comes before its tag, as in
  // {"value":{},"type":"clear"}, so the order of the two keys does not change the outcome. Unknown
  // keys in the patch record are refused in a body as well.
  expect_reads<UpdateKind>({
      {R"({"kind":"eventUpdate","patch":{"location":[3,"x"]}})", Kind::kInvalidValue,
       "variant index 0 <= i < 3"},
      {R"({"kind":"eventUpdate","patch":{"location":["set","x",1]}})", Kind::kInvalidLength,
       "invalid length 3, expected 2 elements in sequence"},
      {R"({"kind":"eventUpdate","patch":{"location":["keep"]}})", Kind::kInvalidLength,
       "invalid length 1, expected adjacently tagged enum Patch"},
      // Only the array form's tag widens; the object form names its variant as text or as a
      // single-key object, in a body as everywhere else.
      {R"({"kind":"eventUpdate","patch":{"location":{"type":1,"value":"x"}}})", Kind::kInvalidType,
       "expected string or map"},
      {R"({"kind":"eventUpdate","patch":{"location":{"value":"x","type":1}}})", Kind::kInvalidType,
       "expected string or map"},
      {R"({"kind":"eventUpdate","patch":{"reminders":{"type":2}}})", Kind::kInvalidType,
       "expected string or map"},
      {R"({"kind":"eventUpdate","patch":{"location":{"type":{"set":{}},"value":"x"}}})",
       std::nullopt},
      {R"({"kind":"eventUpdate","patch":{"location":null}})", Kind::kInvalidType},
      // The content of "keep" and "clear" is null or absent, in a body too: {} is no unit here.
      {R"({"kind":"eventUpdate","patch":{"location":{"type":"keep","value":{}}}})",
       Kind::kInvalidType, "expected unit variant Patch::Keep"},
      {R"({"kind":"eventUpdate","patch":{"reminders":[2,{}]}})", Kind::kInvalidType,
       "expected unit variant Patch::Clear"},
      {R"({"kind":"eventUpdate","patch":{"location":{"value":{},"type":"clear"}}})",
       Kind::kInvalidType, "expected unit variant Patch::Clear"},
      {R"({"kind":"eventUpdate","patch":{"busy":true,"colour":1}})", Kind::kUnknownField},
      {R"({"kind":"eventUpdate","patch":["T",null,null,null,{"type":"keep"},{"type":"keep"},)"
       R"({"type":"keep"},{"type":"keep"},{"type":"keep"},{"type":"keep"},null,null,null]})",
       Kind::kInvalidLength, "invalid length 13, expected 12 elements in sequence"},
      // Short positional patches in a body count as they do in an operation input.
      {R"({"kind":"eventUpdate","patch":["T",null,null]})", Kind::kInvalidLength,
       "invalid length 3, expected struct CalendarEventPatch with 12 elements"},
      {R"({"kind":"eventUpdate","patch":["T",null,null,null,{"type":"keep"}]})",
       Kind::kInvalidLength, "invalid length 10,"},
      {R"({"kind":"eventUpdate","patch":["T",null,null,null,{"type":"keep"},{"type":"keep"},)"
       R"({"type":"keep"},{"type":"keep"},{"type":"keep"},{"type":"keep"},null]})",
       Kind::kInvalidLength, "invalid length 11,"},
      {R"({"kind":"eventUpdate","patch":["T",null,null,null,{"type":"keep"},{"type":"keep"},)"
       R"({"type":"keep"},{"type":"keep"},{"type":"keep"},{"type":"keep"},[],null]})",
       std::nullopt},
      {R"({"kind":"eventUpdate","patch":null})", Kind::kInvalidType,
       "expected struct CalendarEventPatch"},
      {R"({"kind":"eventUpdate","patch":{"startsAt":9223372036854775808}})", Kind::kInvalidValue},
  });
  // Given directly to the update operation, the same patch names its variant by text only.
  expect_reads<CalendarEventPatch>({
      {R"({"location":[1,"x"]})", Kind::kInvalidType},
      {R"({"location":["set","x"]})", std::nullopt},
  });
  // The draft's positional length holds inside a body too: sixteen elements fail and fifteen pass.
  expect_reads<CreateKind>({
      {R"({"kind":"eventCreate","event":[7,"",0,0,false,null,null,null,null,null,null,null,)"
       R"(null,null,null,null]})",
       Kind::kInvalidLength},
      {R"({"kind":"eventCreate","event":[7,"",0,0,false,null,null,null,null,null,null,null,)"
       R"(null,null,null]})",
       std::nullopt},
  });
}

TEST(CalendarPatch, WritesKeepPatchesNowhereAndOtherKeysAlways) {
  // An empty patch still writes title, startsAt, endsAt, allDay, attendees and busy.
  expect_round_trip<CalendarEventPatch>(
      R"({})",
      R"({"title":null,"startsAt":null,"endsAt":null,"allDay":null,"attendees":null,"busy":null})");
  // Clear is written out in full, since leaving it out would turn it into keep on the next read.
  expect_round_trip<CalendarEventPatch>(
      R"({"title":"T","location":{"type":"clear"}})",
      R"({"title":"T","startsAt":null,"endsAt":null,"allDay":null,"location":{"type":"clear"},"attendees":null,"busy":null})");
  // A set with an empty list and an empty attendees list both survive the round trip and are not
  // folded into clear or null.
  expect_round_trip<CalendarEventPatch>(
      R"({"timeZone":{"type":"set","value":"Europe/Berlin"},"reminders":{"type":"set","value":[]},)"
      R"("conference":{"type":"set","value":{"type":"meet"}},"recurrence":{"type":"clear"},"attendees":[]})",
      R"({"title":null,"startsAt":null,"endsAt":null,"allDay":null,)"
      R"("timeZone":{"type":"set","value":"Europe/Berlin"},"recurrence":{"type":"clear"},)"
      R"("reminders":{"type":"set","value":[]},"conference":{"type":"set","value":{"type":"meet"}},)"
      R"("attendees":[],"busy":null})");
  // Every key set: the field entry writers give the nested records in their own order.
  expect_round_trip<CalendarEventPatch>(
      R"({"busy":false,"attendees":[{"email":"a@x.org"},{"optional":true,"name":"B\u2028","email":"b@x.org"}],)"
      R"("recurrence":{"type":"set","value":{"freq":"monthly","interval":2,"byDay":[{"weekday":"fr","ordinal":-1}],)"
      R"("byMonthDay":[-1],"count":3,"unsupported":false}},"description":{"type":"set","value":"d\"\u0001"},)"
      R"("reminders":{"type":"set","value":[{"method":"email","minutes":0}]},"conference":{"type":"set","value":{"type":"url","url":"u"}},)"
      R"("title":"\u00e9","startsAt":-1,"endsAt":9223372036854775807,"allDay":true,"timeZone":{"type":"clear"}})",
      "{\"title\":\"\xC3\xA9\","
      R"("startsAt":-1,"endsAt":9223372036854775807,"allDay":true,"timeZone":{"type":"clear"},)"
      R"("description":{"type":"set","value":"d\"\u0001"},)"
      R"("recurrence":{"type":"set","value":{"freq":"monthly","interval":2,"byDay":[{"weekday":"fr","ordinal":-1}],)"
      R"("byMonthDay":[-1],"until":null,"count":3,"rule":null,"unsupported":false}},)"
      R"("reminders":{"type":"set","value":[{"method":"email","minutes":0}]},)"
      R"("conference":{"type":"set","value":{"type":"url","url":"u"}},)"
      R"("attendees":[{"email":"a@x.org","name":null,"optional":null},)"
      "{\"email\":\"b@x.org\",\"name\":\"B\xE2\x80\xA8\",\"optional\":true}],\"busy\":false}");
  // The positional form spells out all twelve fields, keeps included. Written back as an object,
  // the six keeps vanish.
  expect_round_trip<CalendarEventPatch>(
      R"(["T",null,null,null,{"type":"keep"},{"type":"keep"},{"type":"keep"},{"type":"keep"},{"type":"keep"},{"type":"keep"},null,null])",
      R"({"title":"T","startsAt":null,"endsAt":null,"allDay":null,"attendees":null,"busy":null})");
}

// Reading text goes through a different entry point from reading a parsed value, and only there
// can repeated keys, trailing characters and broken syntax be reported.
TEST(CalendarPatch, ReadsBackFromJournalText) {
  // The journal keeps drafts and patches as compact text and reads them back from it.
  auto patch = from_text<CalendarEventPatch>(
      " {\"busy\":true,\"conference\":{\"value\":{\"type\":\"url\",\"url\":\"u\"},\"type\":\"set\"}"
      "}\n");
  // The text begins with a space and ends with a newline, and both are allowed around the value.
  ASSERT_THAT(patch, IsOk());
  EXPECT_EQ(patch->busy, true);
  // The content stands before its tag in the text, so it must be held back until "type" says what
  // to make of it.
  EXPECT_EQ(patch->conference, wire::Patch<ConferenceInput>::set(ConferenceUrl{"u"}));
  struct Case {
    const char* text;
    Kind kind;
  };
  // A repeat is refused at both depths, in the patch record and inside one field's patch. Spaces
  // after the value are fine, but a second value such as {} is trailing content.
  const Case cases[] = {
      {R"({"title":"a","title":"b"})", Kind::kDuplicateField},
      {R"({"location":{"type":"set","type":"clear"}})", Kind::kDuplicateField},
      {R"({"title":"a"} {})", Kind::kTrailingCharacters},
      {R"({"title":"a")", Kind::kSyntax},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = from_text<CalendarEventPatch>(c.text);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind, c.kind) << got.error().message;
  }
  // The two values of allDay differ, so taking either the first or the last silently would change
  // the event.
  auto draft = from_text<CalendarEventDraft>(
      R"({"calendarId":7,"title":"","startsAt":0,"endsAt":0,"allDay":false,"allDay":true})");
  ASSERT_THAT(draft, ErrorIs(KindIs(Kind::kDuplicateField)));
  // Errors from text also carry a position. The column number is left out of the check so that the
  // fragment does not depend on where exactly the reader stops.
  EXPECT_NE(draft.error().message.find(" at line 1 column "), std::string::npos)
      << draft.error().message;
}

// The three states of a field patch must stay apart, because each asks for something different
// from the stored event.
TEST(CalendarPatch, TellsKeepClearAndEmptySetApart) {
  // For a plain optional such as title, null means unchanged, the same as leaving it out. A patch
  // therefore has no way to clear a title.
  auto none = read_ok<CalendarEventPatch>(R"({"title":null})");
  EXPECT_EQ(none, CalendarEventPatch{});
  auto clear = read_ok<CalendarEventPatch>(R"({"reminders":{"type":"clear"}})");
  EXPECT_TRUE(clear.reminders.is_clear());  // back to the calendar's defaults
  auto empty = read_ok<CalendarEventPatch>(R"({"reminders":{"type":"set","value":[]}})");
  // A set patch with an empty list is still set; the emptiness belongs to its value, not to the
  // patch.
  ASSERT_TRUE(empty.reminders.is_set());
  EXPECT_TRUE(empty.reminders.value.empty());  // no reminders at all
  auto location = read_ok<CalendarEventPatch>(R"({"location":{"type":"set","value":""}})");
  // Setting a text field to an empty value is a set, not a clear.
  EXPECT_EQ(location.location, wire::Patch<std::string>::set(""));
}

// A patch lists only what an update can change. The calendar is not among those fields, and
// sendUpdates belongs to the update input around the patch.
TEST(CalendarPatch, RefusesKeysItCannotChangeAndNullPatches) {
  // Positional lengths need care. The six field patches may be left out, as they then mean keep,
  // but attendees at index 10 may not. Arrays of four or six elements are therefore both reported
  // as length 10, while three elements are reported as 3 and eleven as 11. A null at position 4,
  // where timeZone stands, is refused, since null is no patch.
  expect_reads<CalendarEventPatch>({
      {R"({"calendarId":7})", Kind::kUnknownField},
      {R"({"sendUpdates":"all"})", Kind::kUnknownField},
      {R"({"location":null})", Kind::kInvalidType},
      {R"({"location":"x"})", Kind::kInvalidType},
      {R"({"location":{"type":"set","value":"x","extra":1}})", std::nullopt},
      {R"({"timeZone":{"type":"set","value":null}})", Kind::kInvalidType, "expected a string"},
      {R"({"reminders":{"type":"set","value":null}})", Kind::kInvalidType, "expected a sequence"},
      {R"({"reminders":{"type":"set","value":{}}})", Kind::kInvalidType, "expected a sequence"},
      {R"({"startsAt":9223372036854775807})", std::nullopt},
      {R"({"startsAt":9223372036854775808})", Kind::kInvalidValue},
      {R"({"busy":"true"})", Kind::kInvalidType},
      {R"({"attendees":[{"email":"a@x.org","role":"chair"}]})", Kind::kUnknownField},
      {R"(["T",null,null,null])", Kind::kInvalidLength, "invalid length 10,"},
      {R"(["T",null,null])", Kind::kInvalidLength, "invalid length 3,"},
      {R"(["T",null,null,null,{"type":"keep"},{"type":"keep"},{"type":"keep"},{"type":"keep"},{"type":"keep"},{"type":"keep"},null])",
       Kind::kInvalidLength, "invalid length 11,"},
      {R"({"calendarId":7})", Kind::kUnknownField,
       "`title`, `startsAt`, `endsAt`, `allDay`, `timeZone`, `location`, `description`, "
       "`recurrence`, `reminders`, `conference`, `attendees`, `busy`"},
      {R"(["T",null,null,null,null,{"type":"keep"},{"type":"keep"},{"type":"keep"},{"type":"keep"},{"type":"keep"},null,null])",
       Kind::kInvalidType},
      {R"(["T",null,null,null,{"type":"keep"},{"type":"keep"},{"type":"keep"},{"type":"keep"},{"type":"keep"},{"type":"keep"},null,null,null])",
       Kind::kInvalidLength, "invalid length 13, expected fewer elements in array"},
      // Short arrays name the length below four, then the first required position missing.
      {R"([])", Kind::kInvalidLength, "invalid length 0,"},
      {R"(["T",null,null,null,{"type":"keep"},{"type":"keep"}])", Kind::kInvalidLength,
       "invalid length 10,"},
      {R"(null)", Kind::kInvalidType, "expected struct CalendarEventPatch"},
      {R"({"startsAt":1.5})", Kind::kInvalidType},
      {R"({"attendees":{}})", Kind::kInvalidType},
      {R"({"attendees":null,"busy":null})", std::nullopt},
  });
}

// Repeat rules, their days and reminders accept unlisted keys, unlike drafts, patches and
// attendees. They stay strict about their own required keys and the types of their values.
TEST(CalendarRecurrence, LenientRecordsSkipUnlistedKeysButNeedTheirOwn) {
  auto weekly = read_ok<Recurrence>(kWeekly);
  EXPECT_EQ(weekly.freq, RecurrenceFreq::kWeekly);
  EXPECT_FALSE(weekly.until.has_value());
  EXPECT_FALSE(weekly.count.has_value());
  // The positional form lists all eight fields in declared order, with null for until, count and
  // rule, and gives the same record as the keyed form.
  EXPECT_EQ(read_ok<Recurrence>(R"(["weekly",1,[],[],null,null,null,false])"), weekly);
  // The extra key is dropped on reading, and the optional ordinal of a day is written as null when
  // it was not given.
  expect_round_trip<Recurrence>(
      R"({"freq":"weekly","interval":1,"byDay":[{"weekday":"mo"}],"byMonthDay":[],"unsupported":false,"extra":[1]})",
      R"({"freq":"weekly","interval":1,"byDay":[{"weekday":"mo","ordinal":null}],"byMonthDay":[],"until":null,"count":null,"rule":null,"unsupported":false})");
  // Reminders may be given by position and are written as objects.
  expect_round_trip<EventReminder>(R"(["popup",10])", R"({"method":"popup","minutes":10})");
  // The interval is an unsigned 32-bit number: 4294967296 is one too many and -1 is out of range,
  // both invalid values, while 1.5 is an invalid type. Zero is accepted, so the reader does not
  // check that an interval makes sense. A month day is signed 32-bit, and 2147483648 is one above
  // its maximum.
  expect_reads<Recurrence>({
      {R"({"freq":"weekly","interval":1,"byDay":[],"byMonthDay":[]})", Kind::kMissingField,
       "unsupported"},
      // The first missing key in declaration order is named.
      {R"({"freq":"weekly","byMonthDay":[],"unsupported":false})", Kind::kMissingField, "interval"},
      {R"({"freq":"weekly","interval":1,"byDay":null,"byMonthDay":[],"unsupported":false})",
       Kind::kInvalidType, "a sequence"},
      {R"({"freq":"weekly","interval":4294967296,"byDay":[],"byMonthDay":[],"unsupported":false})",
       Kind::kInvalidValue},
      {R"({"freq":"weekly","interval":-1,"byDay":[],"byMonthDay":[],"unsupported":false})",
       Kind::kInvalidValue},
      {R"({"freq":"weekly","interval":1.5,"byDay":[],"byMonthDay":[],"unsupported":false})",
       Kind::kInvalidType},
      {R"({"freq":"weekly","interval":0,"byDay":[],"byMonthDay":[],"unsupported":false})",
       std::nullopt},
      {R"({"freq":"weekly","interval":1,"byDay":[],"byMonthDay":[2147483648],"unsupported":false})",
       Kind::kInvalidValue},
      {R"({"freq":"WEEKLY","interval":1,"byDay":[],"byMonthDay":[],"unsupported":false})",
       Kind::kUnknownVariant},
      {R"({"freq":"weekly","interval":1,"byDay":[],"byMonthDay":[],"unsupported":"no"})",
       Kind::kInvalidType},
      {R"(["weekly",1,[],[],null,null,null])", Kind::kInvalidLength,
       "struct Recurrence with 8 elements"},
      {R"(["weekly",1,[],[],null,null,null,false,1])", Kind::kInvalidLength,
       "fewer elements in array"},
  });
  // Weekday names are lower case and matched exactly. The ordinal is optional and may be negative,
  // and a note beside it is skipped. A bare "th" is not accepted as short for a whole day record.
  expect_reads<RecurrenceDay>({
      {R"({"weekday":"th","ordinal":2})", std::nullopt},
      {R"({"weekday":"fr"})", std::nullopt},
      {R"({"weekday":"fr","ordinal":-1,"note":"last"})", std::nullopt},
      {R"({"weekday":"th","ordinal":2147483648})", Kind::kInvalidValue},
      {R"({"weekday":"TH"})", Kind::kUnknownVariant, "mo"},
      {R"({"ordinal":1})", Kind::kMissingField, "weekday"},
      {R"("th")", Kind::kInvalidType, "struct RecurrenceDay"},
  });
  // Read from text, a known key given twice is refused by name.
  const auto twice = from_text<Recurrence>(
      R"({"freq":"weekly","interval":1,"interval":1,"byDay":[],"byMonthDay":[],"unsupported":false})");
  // Tolerance for unlisted keys does not extend to repeats of a listed one: interval appears twice
  // with the same value and is still refused.
  ASSERT_FALSE(twice.has_value());
  EXPECT_EQ(twice.error().kind, Kind::kDuplicateField);
  EXPECT_NE(twice.error().message.find("interval"), std::string::npos) << twice.error().message;
  // An enumeration may be given as text or as an object with one key holding null. A number is
  // refused, even one that would be a valid position.
  expect_reads<RecurrenceScope>({
      {R"({"all":null})", std::nullopt},
      {R"("following")", std::nullopt},
      {R"(2)", Kind::kInvalidType, "string or map"},
      {R"(null)", Kind::kInvalidType, "string or map"},
  });
  // Integer widths of the optional ends and the output-only text, and the enumeration's
  // one-key form read from a value.
  expect_reads<Recurrence>({
      {R"({"freq":"daily","interval":1,"byDay":[],"byMonthDay":[-2147483648],"until":-9223372036854775808,"count":4294967295,"rule":"RRULE:FREQ=DAILY","unsupported":true})",
       std::nullopt},
      {R"({"freq":"daily","interval":1,"byDay":[],"byMonthDay":[-2147483649],"unsupported":false})",
       Kind::kInvalidValue, "i32"},
      {R"({"freq":"daily","interval":1,"byDay":[],"byMonthDay":[],"until":9223372036854775808,"unsupported":false})",
       Kind::kInvalidValue},
      {R"({"freq":"daily","interval":1,"byDay":[],"byMonthDay":[],"until":1.5,"unsupported":false})",
       Kind::kInvalidType},
      {R"({"freq":"daily","interval":1,"byDay":[],"byMonthDay":[],"count":4294967296,"unsupported":false})",
       Kind::kInvalidValue, "u32"},
      {R"({"freq":"daily","interval":1,"byDay":[],"byMonthDay":[],"rule":5,"unsupported":false})",
       Kind::kInvalidType, "a string"},
      {R"({"freq":"daily","interval":1,"byDay":[],"byMonthDay":[],"unsupported":null})",
       Kind::kInvalidType, "a boolean"},
      {R"({"freq":"daily","interval":1,"byDay":{},"byMonthDay":[],"unsupported":false})",
       Kind::kInvalidType, "a sequence"},
      {R"({"freq":"daily","interval":1,"byDay":[{"weekday":"mo"},{"weekday":"xx"}],"byMonthDay":[],"unsupported":false})",
       Kind::kUnknownVariant, "`mo`, `tu`, `we`, `th`, `fr`, `sa`, `su`"},
      {R"({"freq":{"yearly":null},"interval":1,"byDay":[],"byMonthDay":[],"unsupported":false})",
       std::nullopt},
      {R"({"freq":0,"interval":1,"byDay":[],"byMonthDay":[],"unsupported":false})",
       Kind::kInvalidType, "string or map"},
      {R"({"freq":"hourly","interval":1,"byDay":[],"byMonthDay":[],"unsupported":false})",
       Kind::kUnknownVariant, "`daily`, `weekly`, `monthly`, `yearly`"},
      {R"({"freq":"daily","interval":"1","byDay":[],"byMonthDay":[],"unsupported":false})",
       Kind::kInvalidType},
      {R"(null)", Kind::kInvalidType, "struct Recurrence"},
  });
  // Outside an action body {"email":{}} is refused, while {"email":null} is accepted. The message
  // joins two choices with "or" and lists longer sets with commas, so adding a method would change
  // the expected text.
  expect_reads<ReminderMethod>({
      {R"({"email":null})", std::nullopt},
      {R"({"email":{}})", Kind::kInvalidType},
      {R"(["email"])", Kind::kInvalidType, "string or map"},
      {R"(true)", Kind::kInvalidType, "string or map"},
      {R"("sms")", Kind::kUnknownVariant, "`popup` or `email`"},
  });
  // Minutes are unsigned 32-bit, so 4294967295 is the largest value that passes. The record is
  // open to extra keys, but its positional form needs both elements.
  expect_reads<EventReminder>({
      {R"({"method":"email","minutes":30,"note":"x"})", std::nullopt},
      {R"(["popup"])", Kind::kInvalidLength},
      {R"({"method":"sms","minutes":30})", Kind::kUnknownVariant},
      {R"({"method":"popup","minutes":4294967295})", std::nullopt},
      {R"({"method":"popup","minutes":4294967296})", Kind::kInvalidValue, "u32"},
      {R"({"method":"popup","minutes":-1})", Kind::kInvalidValue},
  });
}

// Covers the operation inputs around drafts and patches. They are closed records, and they too can
// be given by key or by position.
TEST(CalendarInputs, UpdateDeleteRsvpAndRetry) {
  // The nested patch is written by its own rule, so the empty object comes back with its six plain
  // fields as null, and the unset scope and sendUpdates are null as well.
  expect_round_trip<CalendarEventUpdateInput>(
      R"({"eventId":42,"patch":{}})",
      R"({"eventId":42,"scope":null,"patch":{"title":null,"startsAt":null,"endsAt":null,"allDay":null,"attendees":null,"busy":null},"sendUpdates":null})");
  // The input gives patch before scope and the output puts scope first: keys are written in
  // declared order, not in the order received.
  expect_round_trip<CalendarEventUpdateInput>(
      R"({"eventId":42,"patch":{},"scope":"following","sendUpdates":"external_only"})",
      R"({"eventId":42,"scope":"following","patch":{"title":null,"startsAt":null,"endsAt":null,"allDay":null,"attendees":null,"busy":null},"sendUpdates":"external_only"})");
  // Both enumerations may be given as text in the positional form, and the output uses keys.
  expect_round_trip<CalendarEventDeleteInput>(
      R"([7,"all","none"])", R"({"eventId":7,"scope":"all","sendUpdates":"none"})");
  expect_round_trip<CalendarEventDeleteInput>(R"({"eventId":7,"scope":null,"sendUpdates":null})",
                                              R"({"eventId":7,"scope":null,"sendUpdates":null})");
  // An answer to an invitation needs both fields, so the positional form has two elements and
  // neither may be null.
  expect_round_trip<CalendarRsvpInput>(R"([9,"accepted"])",
                                       R"({"eventId":9,"partstat":"accepted"})");
  expect_round_trip<CalendarEventRetryInput>(R"({"jobId":3})", R"({"jobId":3})");
  expect_round_trip<MessageIdInput>(R"({"messageId":3})", R"({"messageId":3})");

  // The title takes text or null, so an object saying clear is refused there. Event ids cover the
  // full signed 64-bit range: -9223372036854775808 passes and 9223372036854775808 does not. The
  // positional form needs four elements even though scope and sendUpdates may be null.
  expect_reads<CalendarEventUpdateInput>({
      {R"({"eventId":"42","patch":{}})", Kind::kInvalidType},
      {R"({"eventId":42,"patch":null})", Kind::kInvalidType},
      {R"({"eventId":42,"patch":{"note":"x"}})", Kind::kUnknownField},
      {R"({"eventId":42,"patch":{"title":{"type":"clear"}}})", Kind::kInvalidType},
      {R"({"eventId":42,"patch":{},"scope":{"all":null}})", std::nullopt},
      {R"({"eventId":42,"patch":{},"scope":2})", Kind::kInvalidType},
      // The first missing key in declared order; unknown keys listed in declared order.
      {R"({})", Kind::kMissingField, "`eventId`"},
      {R"({"patch":{}})", Kind::kMissingField, "`eventId`"},
      {R"({"eventId":42})", Kind::kMissingField, "`patch`"},
      {R"({"eventId":42,"patch":{},"note":"x"})", Kind::kUnknownField,
       "`eventId`, `scope`, `patch`, `sendUpdates`"},
      {R"({"eventId":1.5,"patch":{}})", Kind::kInvalidType},
      {R"({"eventId":9223372036854775808,"patch":{}})", Kind::kInvalidValue},
      {R"({"eventId":-9223372036854775808,"patch":{}})", std::nullopt},
      {R"([42,null,{},null,null])", Kind::kInvalidLength,
       "invalid length 5, expected fewer elements in array"},
      {R"([42,null,{},null])", std::nullopt},
      {R"(null)", Kind::kInvalidType, "expected struct CalendarEventUpdateInput"},
  });
  // Although two of the three fields are optional by key, the array must hold all three, so [7] is
  // refused and so is an array of four.
  expect_reads<CalendarEventDeleteInput>({
      {R"([7])", Kind::kInvalidLength, "invalid length 1,"},
      {R"({"eventId":7,"patch":{}})", Kind::kUnknownField, "`eventId`, `scope`, `sendUpdates`"},
      {R"({"scope":"all"})", Kind::kMissingField, "`eventId`"},
      {R"([7,null,null,null])", Kind::kInvalidLength, "invalid length 4, expected fewer"},
  });
  // The answer is matched by exact case, so "Accepted" is unknown. The one-key form
  // {"tentative":null} works here as for the other enumerations.
  expect_reads<CalendarRsvpInput>({
      {R"({"eventId":9})", Kind::kMissingField},
      {R"({"eventId":9,"partstat":"maybe"})", Kind::kUnknownVariant,
       "`accepted`, `declined`, `tentative`"},
      {R"({"partstat":"accepted"})", Kind::kMissingField, "`eventId`"},
      {R"({"eventId":9,"partstat":{"tentative":null}})", std::nullopt},
      {R"({"eventId":9,"partstat":"Accepted"})", Kind::kUnknownVariant},
      {R"({"eventId":9,"partstat":"accepted","x":1})", Kind::kUnknownField,
       "`eventId` or `partstat`"},
      {R"({"eventId":9,"partstat":null})", Kind::kInvalidType},
  });
  // The job id is a number. Text is refused whether it holds digits or a long identifier, by key
  // as well as by position.
  expect_reads<CalendarEventRetryInput>({
      {R"({})", Kind::kMissingField},
      {R"([3,4])", Kind::kInvalidLength},
      {R"({"jobId":3,"eventId":1})", Kind::kUnknownField, "`jobId`"},
      {R"({"jobId":null})", Kind::kInvalidType},
      {R"(["3"])", Kind::kInvalidType},
      {R"(true)", Kind::kInvalidType, "expected struct CalendarEventRetryInput"},
      {R"({"jobId":"0190f5a2-7b1c-7d3e-8f00-0123456789ab"})", Kind::kInvalidType},
  });
  // A single-field input is just as closed as the larger ones.
  expect_reads<MessageIdInput>({{R"({"messageId":3,"raw":true})", Kind::kUnknownField}});
}

// Refusals name what they miss or meet: the first missing key in declared order, the known
// keys and variants, the count of a short positional form.
TEST(CalendarInputs, RefusalsNameTheKeyOrTheVariants) {
  // Short drafts report their real length, 12 or 11. This differs from patches, where a short
  // array can be reported as length 10, because a draft has no field patches that may be left out
  // of the array.
  expect_reads<CalendarEventDraft>({
      {R"({"startsAt":0,"endsAt":0,"allDay":false})", Kind::kMissingField, "`calendarId`"},
      {R"({"calendarId":7,"title":"","startsAt":0,"endsAt":0})", Kind::kMissingField, "`allDay`"},
      {R"({"calendarId":7,"title":"","startsAt":0,"endsAt":0,"allDay":false,"sendUpdates":"externalOnly"})",
       Kind::kUnknownVariant, "`all`, `external_only`, `none`"},
      {R"([7,"",0,0,false,null,null,null,null,null,null,null])", Kind::kInvalidLength,
       "invalid length 12,"},
      {R"([7,"",0,0,false,null,null,null,null,null,null])", Kind::kInvalidLength,
       "invalid length 11,"},
  });
  // The count for a variant leaves out the tag: ["url"] is reported as length 0 against one
  // expected element. An empty array fails earlier, because there is no tag at all.
  expect_reads<ConferenceInput>({
      {R"({"type":"url"})", Kind::kMissingField, "`url`"},
      {R"({"type":"none","url":"x"})", std::nullopt},
      {R"({"type":"zoom"})", Kind::kUnknownVariant, "`meet`, `url`, `none`"},
      {R"(["url"])", Kind::kInvalidLength,
       "invalid length 0, expected struct variant ConferenceInput::Url with 1 element"},
      {R"(["url","x","y"])", Kind::kInvalidLength},
      {R"([])", Kind::kMissingField, "`type`"},
  });
  // A unit variant named by a map takes null there; an empty object only from buffered content.
  expect_reads<SendUpdates>({
      {R"({"none":{}})", Kind::kInvalidType},
      {R"({"all":null,"none":null})", Kind::kInvalidValue, "map with a single key"},
  });
  // As a direct input, an array that is too long is answered with "fewer elements in array".
  // Inside an action body the same mistake names the 15 elements expected, so the two messages
  // have to be kept apart.
  expect_reads<CalendarEventDraft>({
      {R"([7,"",0,0,false,null,null,null,null,null,null,null,null,null,null,null])",
       Kind::kInvalidLength, "invalid length 16, expected fewer elements in array"},
  });
  // Only the email is required by key, but the positional form still needs all three elements.
  expect_reads<EventAttendeeInput>({
      {R"({"email":"a@x.org","role":"x"})", Kind::kUnknownField, "`email`, `name`, `optional`"},
      {R"(["a@x.org"])", Kind::kInvalidLength, "invalid length 1,"},
      {R"({"name":"A"})", Kind::kMissingField, "`email`"},
  });
  // An optional key still needs its element in a positional form.
  expect_reads<RecurrenceDay>({{R"(["mo"])", Kind::kInvalidLength, "invalid length 1,"}});
  expect_reads<EventReminder>({{R"({"method":"popup"})", Kind::kMissingField, "`minutes`"}});
  // The scope names are exact, so "These" is answered with the full list of choices in declared
  // order.
  expect_reads<CalendarEventDeleteInput>({
      {R"({"eventId":7,"scope":"this","sendUpdates":"all"})", std::nullopt},
      {R"({"eventId":7,"scope":"These"})", Kind::kUnknownVariant, "`this`, `following`, `all`"},
  });
}

// A short or wrong positional form names the record it expected, in the count's own number.
TEST(CalendarInputs, RefusalsNameTheExpectedRecord) {
  // The element count in these messages is the record's number of fields. Adding a field to one of
  // the records changes the number expected here.
  expect_reads<CalendarEventDraft>({{R"([7,"",0,0,false])", Kind::kInvalidLength,
                                     "struct CalendarEventDraft with 15 elements"}});
  expect_reads<CalendarEventPatch>(
      {{R"([])", Kind::kInvalidLength, "struct CalendarEventPatch with 12 elements"}});
  expect_reads<EventAttendeeInput>(
      {{R"([])", Kind::kInvalidLength, "struct EventAttendeeInput with 3 elements"}});
  expect_reads<EventReminder>(
      {{R"(["popup"])", Kind::kInvalidLength, "struct EventReminder with 2 elements"}});
  expect_reads<RecurrenceDay>(
      {{R"([])", Kind::kInvalidLength, "struct RecurrenceDay with 2 elements"}});
  // A conference is a union, not a record, so its message speaks of a tagged enum and gives no
  // element count.
  expect_reads<ConferenceInput>(
      {{R"(5)", Kind::kInvalidType, "internally tagged enum ConferenceInput"}});
  expect_reads<CalendarEventUpdateInput>(
      {{R"([42])", Kind::kInvalidLength, "struct CalendarEventUpdateInput with 4 elements"}});
  expect_reads<CalendarEventDeleteInput>(
      {{R"([])", Kind::kInvalidLength, "struct CalendarEventDeleteInput with 3 elements"}});
  expect_reads<CalendarRsvpInput>(
      {{R"([9])", Kind::kInvalidLength, "struct CalendarRsvpInput with 2 elements"}});
  // With one field the message uses the singular "element".
  expect_reads<CalendarEventRetryInput>(
      {{R"([])", Kind::kInvalidLength, "struct CalendarEventRetryInput with 1 element"}});
  expect_reads<EventReminder>({{R"({"method":"popup","minutes":-1})", Kind::kInvalidValue},
                               {R"({"method":"popup","minutes":4294967296})", Kind::kInvalidValue},
                               {R"({"method":"popup","minutes":4294967295})", std::nullopt}});
}

// The list leaves out the user and resources, trims and lower-cases addresses, removes repeats and
// sorts the result. The organizer counts as a guest unless the organizer is the user.
TEST(CalendarGuests, ListsNotifiableGuestsOnceInLowerCase) {
  // The attendees are kept as JSON text because the function takes the stored value itself, not a
  // typed record, and has to cope with whatever shape it finds.
  struct Case {
    const char* attendees;
    std::optional<std::string> organizer;
    bool organizer_is_self;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {R"([{"email":"me@x.org","self":true},{"email":"room@x.org","resource":true},
           {"email":"Bob@X.org"},{"email":"bob@x.org"}])",
       std::nullopt,
       false,
       {"bob@x.org"}},
      {R"([{"email":"ORG@x.org"},{"email":"c@x.org"}])", "org@x.org", true, {"c@x.org"}},
      {R"([{"email":"ORG@x.org"},{"email":"c@x.org"}])",
       "org@x.org",
       false,
       {"c@x.org", "org@x.org"}},
      {R"([{"email":"d@x.org","organizer":true},{"email":"e@x.org","organizer":"yes"}])",
       std::nullopt,
       true,
       {"e@x.org"}},
      {R"([{"email":"d@x.org","organizer":true}])", std::nullopt, false, {"d@x.org"}},
      {R"([{"email":5},{},"f@x.org",{"email":""},{"email":"Ä@X.ORG","self":"true"}])",
       std::nullopt,
       false,
       {"ä@x.org"}},
      {R"({"email":"a@x.org"})", std::nullopt, false, {}},
      {"[{\"email\":\"\u00a0 Bob@X.org\u3000\"},{\"email\":\" \\t \"},{\"email\":\"bob@x.org\"}]",
       std::nullopt,
       false,
       {"bob@x.org"}},
      {R"([{"email":"z@x.org"},{"email":"a@x.org"}])", std::nullopt, false, {"a@x.org", "z@x.org"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.attendees);
    // The expected lists are compared in order, so the result must be sorted and not merely hold
    // the right addresses.
    EXPECT_EQ(guest_addresses(parse(c.attendees), c.organizer, c.organizer_is_self), c.expected);
  }
}

// The published schema has to agree with what the readers accept: closed records forbid additional
// properties, open ones say nothing about them, and only keys that cannot be left out are
// required.
TEST(CalendarSchemas, OptionalMomentsAndPatchesFollowTheSharedShapes) {
  auto update = root_schema<CalendarEventUpdateInput>();
  EXPECT_EQ(update["title"], "CalendarEventUpdateInput");
  EXPECT_EQ(update["additionalProperties"], false);
  // Scope and sendUpdates may be left out of an update, so they are not listed. The patch is
  // required even when it changes nothing.
  EXPECT_EQ(update["required"], nlohmann::ordered_json::parse(R"(["eventId","patch"])"));
  // Nested types are described once here and referred to by name from the properties that use
  // them.
  const auto& defs = update["$defs"];
  const auto& patch = defs["CalendarEventPatch"];
  EXPECT_EQ(patch["additionalProperties"], false);
  // The key is looked up first because patch is a const reference, and operator[] on a const JSON
  // object needs the key to exist. A missing list and an empty one both count as nothing required.
  EXPECT_FALSE(patch.contains("required") && !patch["required"].empty());
  // An optional moment refers to Ts and admits null.
  EXPECT_EQ(patch["properties"]["startsAt"],
            nlohmann::ordered_json::parse(R"({"anyOf":[{"$ref":"#/$defs/Ts"},{"type":"null"}]})"));
  // Patches of four field types: Patch, Patch2, Patch3, Patch4, none with a default.
  EXPECT_EQ(patch["properties"]["timeZone"]["$ref"], "#/$defs/Patch");
  // Time zone and location are both text, so they share one definition. Description is text too,
  // which leaves recurrence, reminders and conference for the other three.
  EXPECT_EQ(patch["properties"]["location"]["$ref"], "#/$defs/Patch");
  EXPECT_TRUE(defs.contains("Patch2"));
  EXPECT_TRUE(defs.contains("Patch3"));
  EXPECT_TRUE(defs.contains("Patch4"));
  // A fifth definition would mean that one of the text fields had received a separate copy, or
  // that a new kind of patched field was added.
  EXPECT_FALSE(defs.contains("Patch5"));
  // Leaving the field out means keep, yet the schema does not publish that as a default.
  EXPECT_FALSE(patch["properties"]["timeZone"].contains("default"));
  // An absent description falls back to an empty string, so this one check covers both a missing
  // and a blank text.
  EXPECT_FALSE(patch["properties"]["recurrence"].value("description", std::string()).empty());

  const auto& recurrence = defs["Recurrence"];
  // Repeat rules skip unlisted keys when read, so the schema must not forbid them.
  EXPECT_FALSE(recurrence.contains("additionalProperties"));
  // These are the same five keys as in kWeekly. The optional until, count and rule are absent from
  // the list.
  EXPECT_EQ(
      recurrence["required"],
      nlohmann::ordered_json::parse(R"(["freq","interval","byDay","byMonthDay","unsupported"])"));
  // The reference to the moment type comes first in the choice and the null alternative after it.
  EXPECT_EQ(recurrence["properties"]["until"]["anyOf"][0]["$ref"], "#/$defs/Ts");
  EXPECT_FALSE(recurrence["properties"]["until"].value("description", std::string()).empty());
  EXPECT_FALSE(recurrence["properties"]["freq"].contains("description"));
  // The weekday order is part of the comparison, starting from Monday.
  EXPECT_EQ(defs["RecurrenceWeekday"]["enum"],
            nlohmann::ordered_json::parse(R"(["mo","tu","we","th","fr","sa","su"])"));

  // Taken as a copy, so that erasing the description below leaves the update schema as it was.
  auto conference = defs["ConferenceInput"];
  EXPECT_FALSE(conference.value("description", std::string()).empty());
  // The wording may change freely once it is known to exist; only the structure is compared with
  // the exact text.
  conference.erase("description");
  // Each variant fixes its tag with a constant and lists its own required keys. None of them
  // forbids additional properties, which matches a reader that skips what a variant does not use.
  EXPECT_EQ(conference, nlohmann::ordered_json::parse(R"({"oneOf":[
      {"type":"object","properties":{"type":{"type":"string","const":"meet"}},"required":["type"]},
      {"type":"object","properties":{"type":{"type":"string","const":"url"},"url":{"type":"string"}},
       "required":["type","url"]},
      {"type":"object","properties":{"type":{"type":"string","const":"none"}},"required":["type"]}]})"));

  auto draft = root_schema<CalendarEventDraft>();
  // The five required keys match kMinimalDraft, so a key made required here would also break the
  // tests built on that text.
  EXPECT_EQ(draft["required"], nlohmann::ordered_json::parse(
                                   R"(["calendarId","title","startsAt","endsAt","allDay"])"));
  // A sample of optional keys whose descriptions must exist. The wording itself is not fixed.
  for (const char* key : {"timeZone", "reminders", "busy", "aiEventId"}) {
    EXPECT_FALSE(draft["properties"][key].value("description", std::string()).empty()) << key;
  }
  EXPECT_FALSE(draft.value("description", std::string()).empty());
}

// An event is output for display, so the whole text is compared: an unset field normally appears
// as null, and two marked fields are left out until they have a value.
TEST(CalendarEventRecord, WritesEveryFieldInOrderAndLeavesOutOnlyTheMarkedOnes) {
  // Fields not assigned below show their defaults in the expected text, among them busy as true,
  // origin as "provider" and empty lists for the source messages.
  CalendarEvent event;
  event.key = "r5-100";
  event.account_id = ids::AccountId(1);
  event.title = "Standup";
  event.starts_at = wire::Ts(100);
  event.ends_at = wire::Ts(200);
  // Naming just two members leaves the others at their defaults, which appear as false flags and
  // null ids in the written attendee.
  event.attendees.push_back({.email = "ann@example.com", .status = AttendeeStatus::kAwaiting});
  event.kind = CalendarEventKind::kFocusTime;
  event.conference = EventConference{"https://meet.google.com/a", VideoKind::kMeet, std::nullopt};
  // Neither saveError nor conferenceStatus is present here, although other unset fields are
  // written as null. The enumeration kFocusTime appears as "focus_time".
  EXPECT_EQ(to_text(event).value(),
            R"({"key":"r5-100","eventId":null,"aiEventId":null,"calendarId":null,"accountId":1,)"
            R"("color":null,"title":"Standup","startsAt":100,"endsAt":200,"allDay":false,)"
            R"("timeZone":null,"location":null,"description":null,)"
            R"("conference":{"url":"https://meet.google.com/a","kind":"meet","name":null},)"
            R"("recurring":false,"recurrence":null,"reminders":null,"organizer":null,)"
            R"("attendees":[{"email":"ann@example.com","name":null,"status":"awaiting",)"
            R"("organizer":false,"optional":false,"isSelf":false,"resource":false,)"
            R"("contactId":null,"participantId":null}],"attendeesOmitted":false,)"
            R"("myResponse":null,"needsAnswer":false,"kind":"focus_time","busy":true,)"
            R"("tentative":false,"origin":"provider","sourceMessageIds":[],)"
            R"("sourceThreadId":null,"htmlLink":null,"editable":false,"pending":false})");
  // From here on the same event gets values for the two marked fields, to show that they then
  // appear.
  event.save_error = "rateLimited";
  event.conference_status = ConferenceStatus::kFailed;
  event.origin = EventOrigin::kAi;
  event.my_response = AttendeeStatus::kDeclined;
  const auto text = to_text(event).value();
  // The two keys close the object in this order, after "pending", so nothing may be written behind
  // them.
  EXPECT_TRUE(text.ends_with(R"("saveError":"rateLimited","conferenceStatus":"failed"})")) << text;
  EXPECT_NE(text.find(R"("myResponse":"declined")"), std::string::npos);
  EXPECT_NE(text.find(R"("origin":"ai")"), std::string::npos);
}

// None of the three ids is required and more than one may be given, so the reader leaves it to its
// caller to decide what an empty or doubled request means.
TEST(CalendarEventRecord, GetInputTakesOnlyItsThreeIds) {
  // A row with no error kind must be accepted, the same as one with std::nullopt.
  expect_reads<CalendarEventGetInput>({
      {R"({})"},
      {R"({"eventId":5,"jobId":9})"},
      {R"({"aiEventId":3})"},
      {R"({"eventId":5,"extra":1})", Kind::kUnknownField},
      {R"({"eventId":"5"})", Kind::kInvalidType},
  });
  // A search hit is a shorter record than a full event. Its unset ids, color and location are
  // written as null, and its moments default to 0.
  EXPECT_EQ(to_text(EventSearchHit{.key = "a3",
                                   .ai_event_id = ids::AiEventId(3),
                                   .account_id = ids::AccountId(1),
                                   .title = "T"})
                .value(),
            R"({"key":"a3","eventId":null,"aiEventId":3,"accountId":1,"calendarId":null,)"
            R"("color":null,"title":"T","startsAt":0,"endsAt":0,"allDay":false,"location":null,)"
            R"("recurring":false})");
}

// Inside an action body the enumerations of a repeat rule and a reminder are still named,
// never numbered, although the buffered identifier step would take an index.
TEST(CalendarRecurrence, InsideAnActionKindEnumerationsAreNamesAndRecordsKeepTheirShape) {
  // Wraps one draft key and its raw JSON value in a complete create action. The value is pasted in
  // unescaped, so it has to be valid JSON by itself.
  auto with = [](const char* key, const char* value) {
    return std::string(
               R"({"kind":"eventCreate","event":{"calendarId":7,"title":"","startsAt":0,)") +
           R"("endsAt":0,"allDay":false,")" + key + R"(":)" + value + "}}";
  };
  // Builds a weekly rule around the given days. The rest is added just before the closing brace
  // and so must begin with its own comma: rule("[]", R"(,"count":-1)") ends in
  // "unsupported":false,"count":-1}. The temporary string behind c_str() lives until with has
  // returned its own copy.
  auto rule = [&](const char* by_day, const char* rest) {
    return with("recurrence", (std::string(R"({"freq":"weekly","interval":1,"byDay":)") + by_day +
                               R"(,"byMonthDay":[],"unsupported":false)" + rest + "}")
                                  .c_str());
  };
  // Numbers are refused for freq, weekday and method, although a conference tag in the same body
  // may be one. The empty object is accepted after a name, so {"weekly":{}} passes. A wrong
  // positional length is worded by direction: seven elements give the length found, and nine give
  // the 8 expected.
  expect_reads<CreateKind>({
      {with("recurrence",
            R"({"freq":1,"interval":1,"byDay":[],"byMonthDay":[],"unsupported":false})"),
       Kind::kInvalidType, "string or map"},
      {with(
           "recurrence",
           R"({"freq":{"weekly":{}},"interval":1,"byDay":[],"byMonthDay":[],"unsupported":false})"),
       std::nullopt},
      {rule(R"([{"weekday":0}])", ""), Kind::kInvalidType, "string or map"},
      {rule(R"([{"weekday":{"th":{}},"ordinal":null}])", ""), std::nullopt},
      {rule(R"([["th"]])", ""), Kind::kInvalidLength, "invalid length 1"},
      {rule("{}", ""), Kind::kInvalidType, "a sequence"},
      {with("recurrence",
            R"({"freq":"weekly","interval":1,"byDay":[],"byMonthDay":[],"unsupported":null})"),
       Kind::kInvalidType, "a boolean"},
      {rule("[]", R"(,"until":9223372036854775808)"), Kind::kInvalidValue},
      {rule("[]", R"(,"count":-1)"), Kind::kInvalidValue, "u32"},
      {rule("[]", R"(,"count":1.0)"), Kind::kInvalidType},
      {rule("[]", R"(,"rule":"RRULE:FREQ=WEEKLY")"), std::nullopt},
      {with("recurrence", R"(["weekly",1,[],[],null,null,null])"), Kind::kInvalidLength,
       "invalid length 7"},
      {with("recurrence", R"(["weekly",1,[],[],null,null,null,false,1])"), Kind::kInvalidLength,
       "8 elements in sequence"},
      {with("recurrence", "7"), Kind::kInvalidType, "struct Recurrence"},
      {with("reminders", R"([{"method":{"email":{}},"minutes":4294967295}])"), std::nullopt},
      {with("reminders", R"([{"method":1,"minutes":1}])"), Kind::kInvalidType, "string or map"},
      {with("reminders", R"([["popup"]])"), Kind::kInvalidLength, "invalid length 1"},
      {with("reminders", R"([["popup",1,2]])"), Kind::kInvalidLength, "2 elements in sequence"},
      {with("reminders", R"([{"method":"popup","minutes":4294967296}])"), Kind::kInvalidValue,
       "u32"},
      {with("reminders", "{}"), Kind::kInvalidType, "a sequence"},
  });
}

// Read from text and inside an action body alike: a repeated key the record does not know
// is skipped like any other, a repeated known key is refused even when its first value was
// null, and a number written with an exponent or a fraction is no integer.
TEST(CalendarRecurrence, RepeatedKeysAndNumberFormsOnBothTextPaths) {
  // One table serves both paths, so each row holds just the rule, and the loop builds the
  // surrounding action itself.
  struct Case {
    const char* rule;
    std::optional<Kind> error;
    const char* mentions = "";
  };
  // The second row repeats until after a null, so the reader has to remember that the key was seen
  // and not merely whether it has a value. In the number rows 1e0, 1E1 and -1.0 are all whole in
  // value, yet their written form makes them an invalid type.
  const Case cases[] = {
      {R"({"freq":"weekly","x":1,"x":[{"y":2}],"interval":1,"byDay":[],"byMonthDay":[],"unsupported":false})",
       std::nullopt},
      {R"({"freq":"weekly","interval":1,"byDay":[],"byMonthDay":[],"until":null,"until":5,"unsupported":false})",
       Kind::kDuplicateField, "until"},
      {R"({"freq":"weekly","interval":1,"byDay":[],"byMonthDay":[],"unsupported":false,"unsupported":false})",
       Kind::kDuplicateField, "unsupported"},
      {R"({"freq":"weekly","interval":1e0,"byDay":[],"byMonthDay":[],"unsupported":false})",
       Kind::kInvalidType},
      {R"({"freq":"weekly","interval":1,"byDay":[],"byMonthDay":[1E1],"unsupported":false})",
       Kind::kInvalidType},
      {R"({"freq":"weekly","interval":1,"byDay":[{"weekday":"mo","ordinal":-1.0}],"byMonthDay":[],"unsupported":false})",
       Kind::kInvalidType},
      {R"(["weekly",1,[["mo",null],["th",2]],[-1,15],null,null,null,false])", std::nullopt},
      {R"(["weekly",1,[],[],null,null,null,null])", Kind::kInvalidType, "a boolean"},
      {R"({"freq":"weekly","interval":1,"byDay":[null],"byMonthDay":[],"unsupported":false})",
       Kind::kInvalidType, "struct RecurrenceDay"},
      {R"({"freq":"weekly","interval":1,"byDay":[],"byMonthDay":[null],"unsupported":false})",
       Kind::kInvalidType, "i32"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rule);
    // The first read takes the rule alone and the second finds it in a buffered action body. Both
    // must give the same verdict, so a change to one path that misses the other shows up here.
    const auto direct = from_text<Recurrence>(c.rule);
    const auto inside = from_text<CreateKind>(
        std::string(R"({"kind":"eventCreate","event":{"calendarId":7,"title":"","startsAt":0,)") +
        R"("endsAt":0,"allDay":false,"recurrence":)" + c.rule + "}}");
    if (!c.error) {
      EXPECT_TRUE(direct.has_value()) << direct.error().message;
      EXPECT_TRUE(inside.has_value()) << inside.error().message;
      continue;
    }
    // Both results are asserted before either error is looked at, as error() is meaningful only
    // after a failed read.
    ASSERT_FALSE(direct.has_value());
    ASSERT_FALSE(inside.has_value());
    // The kinds must agree exactly, whereas the messages need only share a fragment, which leaves
    // room for the two paths to word the rest differently.
    EXPECT_EQ(direct.error().kind, *c.error) << direct.error().message;
    EXPECT_EQ(inside.error().kind, *c.error) << inside.error().message;
    EXPECT_NE(direct.error().message.find(c.mentions), std::string::npos) << direct.error().message;
    EXPECT_NE(inside.error().message.find(c.mentions), std::string::npos) << inside.error().message;
  }
  // Index 6 is the accepted positional rule in the table above. A row inserted before it shifts
  // the index, and this block would then read another text.
  const auto positional = from_text<Recurrence>(cases[6].rule);
  ASSERT_TRUE(positional.has_value());
  // Days may be positional inside a positional rule: ["mo",null] gives a day without an ordinal
  // and ["th",2] one with the ordinal 2.
  EXPECT_EQ(positional->by_day, (std::vector<RecurrenceDay>{{RecurrenceWeekday::kMo, std::nullopt},
                                                            {RecurrenceWeekday::kTh, 2}}));
  // Month days keep their order and sign, so -1 stays ahead of 15.
  EXPECT_EQ(positional->by_month_day, (std::vector<std::int32_t>{-1, 15}));
}

}  // namespace
}  // namespace orvel::contract::types::sync
