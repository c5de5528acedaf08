// People operation inputs and the MCP attachment input.
#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "fixture.h"
#include "orvel/contract/schema.h"
#include "orvel/contract/types/mcp.h"
#include "orvel/contract/types/people.h"
#include "orvel/contract/wire.h"

namespace orvel::contract::types::people {
namespace {

using testing::expect_reads;
using testing::expect_round_trip;
using testing::Kind;
using testing::read_ok;

TEST(PeopleInputs, RoundTrip) {
  // Absent ids read as empty optionals and are written as explicit nulls, so the output is longer
  // than the input.
  expect_round_trip<ContactGetInput>(R"({})", R"({"contactId":null,"participantId":null})");
  // The array form gives the fields by position, in the order in which the object form is written.
  expect_round_trip<ContactGetInput>(R"([5,null])", R"({"contactId":5,"participantId":null})");
  // One element is enough here because the four fields after the id are patches, and a patch left
  // off the end means keep. Keep patches are also left out of the written text.
  expect_round_trip<ContactUpdateInput>(R"([5])", R"({"contactId":5})");
  expect_round_trip<ContactUpdateInput>(
      R"([5,{"type":"set","value":"Ann"}])",
      R"({"contactId":5,"displayName":{"type":"set","value":"Ann"}})");
  // The positions are contactId, displayName, company, title and notes. A patch can itself be an
  // array of tag and content, so ["clear",null] is the same as {"type":"clear"}.
  expect_round_trip<ContactUpdateInput>(
      R"([5,{"type":"keep"},{"type":"set","value":"ACME"},{"type":"keep"},["clear",null]])",
      R"({"contactId":5,"company":{"type":"set","value":"ACME"},"notes":{"type":"clear"}})");
  // Keys arrive out of order in the record and inside the company patch; the writer puts both back
  // in declaration order.
  expect_round_trip<ContactUpdateInput>(
      R"({"contactId":5,"notes":{"type":"clear"},"company":{"value":"ACME","type":"set"}})",
      R"({"contactId":5,"company":{"type":"set","value":"ACME"},"notes":{"type":"clear"}})");
  // Merge and its preview hold the same two fields in opposite order, so their array forms cannot
  // be swapped: one starts with the list, the other with the target id.
  expect_round_trip<ContactMergeInput>(R"([[2,3],1])", R"({"from":[2,3],"into":1})");
  expect_round_trip<ContactMergePreviewInput>(R"([1,[2,3]])", R"({"into":1,"from":[2,3]})");
  expect_round_trip<ContactMergeInput>(R"({"from":[],"into":1})", R"({"from":[],"into":1})");
  // A null limit and an absent accountId end up alike: both become empty optionals and are written
  // as null.
  expect_round_trip<ContactSuggestInput>(
      R"({"q":"ann","limit":null})",
      R"({"q":"ann","accountId":null,"limit":null,"accountIds":null,"fromAddress":null})");
  // The unlisted nickname inside scope is dropped, while an unlisted key of the record itself is
  // refused, as the sort row further down shows. A kind given as {"pdf":null} is written in its
  // short form "pdf".
  expect_round_trip<AttachmentListInput>(
      R"({"scope":{"type":"thread","threadId":1,"nickname":"x"},"kind":{"pdf":null}})",
      R"({"scope":{"type":"thread","threadId":1},"kind":"pdf","cursor":null,"limit":null})");
  // The reader keeps a limit of 1000 as it is; only page_size() clamps it.
  expect_round_trip<AttachmentListInput>(
      R"({"scope":["account",4],"limit":1000})",
      R"({"scope":{"type":"account","accountId":4},"kind":null,"cursor":null,"limit":1000})");
  expect_round_trip<GateListInput>(R"({})", R"({"accountIds":null,"cursor":null,"limit":null})");
  expect_round_trip<CursorInput>(R"({"cursor":"c"})", R"({"cursor":"c","limit":null})");
  expect_round_trip<ParticipantIdInput>(R"({"participantId":8})", R"({"participantId":8})");
  expect_round_trip<mcp::AttachmentGetInput>(R"({"attachmentId":8})", R"({"attachmentId":8})");
}

TEST(PeopleInputs, AbsentTextPatchesKeepEveryField) {
  auto in = read_ok<ContactUpdateInput>(R"({"contactId":5})");
  EXPECT_TRUE(in.display_name.is_keep());
  EXPECT_TRUE(in.company.is_keep());
  EXPECT_TRUE(in.title.is_keep());
  EXPECT_TRUE(in.notes.is_keep());
  // Setting an empty text is a change of its own, so it must come back as set and not turn into
  // keep or clear.
  auto set = read_ok<ContactUpdateInput>(R"({"contactId":5,"title":{"type":"set","value":""}})");
  EXPECT_EQ(set.title, wire::Patch<std::string>::set(""));
}

// No row here gives a text to find in the message, so only the kind of failure is compared. In
// expect_reads an input that reads when it should fail ends that table early through ASSERT_FALSE;
// the tables after it still run.
TEST(PeopleInputs, RefuseUnlistedKeysAndWrongKinds) {
  // Null does not stand for clear or keep: a patch must be an object or array with its tag. The
  // same lack of an id gives two kinds, a missing field for {} and a wrong length for []. In the
  // last row the length of five is right, so the nulls fail by type.
  expect_reads<ContactUpdateInput>({
      {R"({"contactId":5,"nickname":"x"})", Kind::kUnknownField},
      {R"({"contactId":"5"})", Kind::kInvalidType},
      {R"({"contactId":null})", Kind::kInvalidType},
      {R"({"contactId":5,"notes":null})", Kind::kInvalidType},
      {R"({"contactId":5,"company":null})", Kind::kInvalidType},
      {R"({"contactId":5,"notes":{"type":"set"}})", Kind::kMissingField},
      {R"({"contactId":5,"notes":{"type":"erase"}})", Kind::kUnknownVariant},
      {R"({})", Kind::kMissingField},
      // An array may leave keep patches off its end, never the id, and holds at most five.
      {R"([])", Kind::kInvalidLength},
      {R"([5,{"type":"keep"},{"type":"keep"},{"type":"keep"},{"type":"keep"},1])",
       Kind::kInvalidLength},
      {R"([5,null,null,null,null])", Kind::kInvalidType},
  });
  // The limit is an unsigned 32-bit number: 4294967295 is the last that reads. One more, or -1, is
  // still an integer and so counts as a bad value, not a wrong type.
  expect_reads<ContactSuggestInput>({
      {R"({"q":null})", Kind::kInvalidType},
      {R"({"q":"a","limit":4294967296})", Kind::kInvalidValue},
      {R"({"q":"a","limit":4294967295})", std::nullopt},
      {R"({"q":"a","limit":-1})", Kind::kInvalidValue},
      {R"({"q":"a","accountIds":[1,"2"]})", Kind::kInvalidType},
      // The array form holds all five fields, the optional ones as null.
      {R"(["a",null,null,null,null])", std::nullopt},
      {R"(["a",null,null,null])", Kind::kInvalidLength},
  });
  // The list must be present even when there is nothing in it: an empty array reads, but an absent
  // or null one does not.
  expect_reads<ContactMergeInput>({
      {R"({"into":7})", Kind::kMissingField},
      {R"({"from":[2]})", Kind::kMissingField},
      {R"({"from":null,"into":7})", Kind::kInvalidType},
  });
  // Optional ids may be left out of the object form but not off the end of the array form, unlike
  // the keep patches of ContactUpdateInput. Exactly two elements read.
  expect_reads<ContactGetInput>({
      {R"([5])", Kind::kInvalidLength},
      {R"([5,null,1])", Kind::kInvalidLength},
      {R"({"contactId":5,"email":"a@x.org"})", Kind::kUnknownField},
  });
  // The object form of kind needs exactly one key, in exact case, holding null: none or two keys
  // is a bad value, and a 1 in place of the null is a wrong type. A limit of 1e2 equals 100, but
  // the JSON parser stores it as a floating-point number, so its type is refused. The tag of scope
  // may come after its other key.
  expect_reads<AttachmentListInput>({
      {R"({"scope":{"type":"folder","threadId":1}})", Kind::kUnknownVariant},
      {R"({"scope":{"type":"thread"}})", Kind::kMissingField},
      {R"({"scope":null})", Kind::kInvalidType},
      {R"({"scope":["thread"]})", Kind::kInvalidLength},
      {R"({"scope":["thread",1,2]})", Kind::kInvalidLength},
      {R"({"scope":{"type":"thread","threadId":1},"kind":"PDF"})", Kind::kUnknownVariant},
      {R"({"scope":{"type":"thread","threadId":1},"sort":"name"})", Kind::kUnknownField},
      {R"({"scope":["thread",1],"kind":{"pdf":null,"other":null}})", Kind::kInvalidValue},
      {R"({"scope":["thread",1],"kind":{}})", Kind::kInvalidValue},
      {R"({"scope":["thread",1],"kind":{"pdf":1}})", Kind::kInvalidType},
      {R"({"scope":["thread",1],"kind":{"PDF":null}})", Kind::kUnknownVariant},
      {R"({"scope":["thread",1],"limit":-1})", Kind::kInvalidValue},
      {R"({"scope":["thread",1],"limit":4294967296})", Kind::kInvalidValue},
      {R"({"scope":["thread",1],"limit":1e2})", Kind::kInvalidType},
      {R"([["thread",1]])", Kind::kInvalidLength},
      {R"("thread")", Kind::kInvalidType},
      // A scope read from the call's value names its variant by text only, never by position.
      {R"({"scope":{"type":0,"threadId":1}})", Kind::kInvalidType},
      {R"({"scope":{"threadId":1}})", Kind::kMissingField},
      {R"({"scope":{"threadId":1,"type":"thread"}})", std::nullopt},
      {R"({"scope":{"type":"thread","threadId":"1"}})", Kind::kInvalidType},
  });
  // The positions are accountIds, cursor and limit, and all three must be there even when null.
  expect_reads<GateListInput>({
      {R"([null,null,50])", std::nullopt},
      {R"([null,null])", Kind::kInvalidLength},
      {R"({"cursor":5})", Kind::kInvalidType},
  });
  // 9223372036854775808 is 2^63, one past the signed 64-bit maximum. The parser still holds it as
  // an unsigned integer, so it fails by value and not by type. Negative ids, an empty cursor and a
  // limit of 0 all read.
  expect_reads<GateListInput>({
      {R"({"accountIds":[9223372036854775808]})", Kind::kInvalidValue},
      {R"({"accountIds":[-3],"cursor":"","limit":0})", std::nullopt},
      {R"({"limit":1e2})", Kind::kInvalidType},
      {R"({"accountIds":1})", Kind::kInvalidType},
  });
  expect_reads<ContactSuggestInput>({
      {R"({"q":"a","fromAddress":5})", Kind::kInvalidType},
      {R"({"accountId":1})", Kind::kMissingField},
      {R"({"q":"a","accountId":-1})", std::nullopt},
  });
  // 1.0 is refused as an id because it parses as a floating-point number. An unlisted key is
  // refused even when its value is null.
  expect_reads<ContactMergeInput>({
      {R"({"from":[1],"into":1.0})", Kind::kInvalidType},
      {R"({"from":[1],"into":1,"x":null})", Kind::kUnknownField},
  });
  expect_reads<CursorInput>({
      {R"([null])", Kind::kInvalidLength},
      {R"([null,null,null])", Kind::kInvalidLength},
      {R"(["c",null])", std::nullopt},
  });
  // The first row is the array order of ContactMergeInput, which must not be taken for a preview:
  // its list lands where the single id belongs.
  expect_reads<ContactMergePreviewInput>({
      {R"([[2,3],1])", Kind::kInvalidType},
      {R"([1,[2,3]])", std::nullopt},
      {R"({"into":1,"from":[]})", std::nullopt},
  });
  // These rows fix the upper edge of an id: 9223372036854775807 reads and the next number does
  // not. The sign is not checked.
  expect_reads<ParticipantIdInput>({
      {R"({"participantId":"8"})", Kind::kInvalidType},
      {R"({"participantId":-8})", std::nullopt},
      {R"({"participantId":9223372036854775808})", Kind::kInvalidValue},
      {R"({"participantId":9223372036854775807})", std::nullopt},
  });
  // A record without fields reads from {} and from [], but a lone null already counts as one
  // element too many.
  expect_reads<wire::Empty>({
      {R"({"limit":10})", Kind::kUnknownField},
      {R"([1])", Kind::kInvalidLength},
      {R"([null])", Kind::kInvalidLength},
      {R"({})", std::nullopt},
      {R"([])", std::nullopt},
      {R"({"x":1})", Kind::kUnknownField},
  });
  expect_reads<mcp::AttachmentGetInput>({
      {R"({})", Kind::kMissingField},
      {R"({"attachmentId":1,"bytes":true})", Kind::kUnknownField},
  });
}

// The edges of the value forms as an operation's input text reads them: a repeated key, a
// fraction or a number past its range, and a value that is neither an object nor an array.
TEST(PeopleInputs, InputTextRefusesRepeatsFractionsAndOtherKinds) {
  // Only success or failure is compared in this test, not the kind of failure.
  struct Case {
    const char* input;
    bool reads;
  };
  // The type to read differs from call to call, so each table passes its own small reader and this
  // generic lambda runs the rows.
  const auto check = [](auto read, const std::vector<Case>& cases) {
    for (const auto& c : cases) {
      EXPECT_EQ(read(c.input), c.reads) << c.input;
    }
  };
  // A repeated key can only be tested on text: a parsed nlohmann object holds each key once, so
  // the tables above could not show it. Here the lower edge of an id is tried as well:
  // -9223372036854775808 reads and one less does not.
  check([](const char* t) { return from_outside_text<ParticipantIdInput>(t).has_value(); },
        {
            {R"({"participantId":8,"participantId":8})", false},
            {R"({"participantId":8.5})", false},
            {R"({"participantId":8.0})", false},
            {R"({"participantId":-9223372036854775808})", true},
            {R"({"participantId":-9223372036854775809})", false},
            {R"({"participantId":true})", false},
            {"null", false},
            {"8", false},
            {R"("8")", false},
        });
  check([](const char* t) { return from_outside_text<CursorInput>(t).has_value(); },
        {
            {R"({"limit":1.5})", false},
            {R"({"limit":-1})", false},
            {R"({"limit":4294967296})", false},
            {R"([null,4294967295])", true},
            {R"({"cursor":null,"limit":null})", true},
            {R"({"cursor":["c"]})", false},
        });
  check([](const char* t) { return from_outside_text<wire::Empty>(t).has_value(); },
        {{"{}", true}, {"[]", true}, {"null", false}, {"0", false}, {R"("")", false}});
  // The array form of a patch needs exactly a tag and a content, so ["keep"] is too short and a
  // third element too many. Setting null is refused rather than read as clear, and a repeated key
  // is caught inside the patch too.
  check([](const char* t) { return from_outside_text<ContactUpdateInput>(t).has_value(); },
        {
            {R"({"contactId":5,"notes":["keep"]})", false},
            {R"({"contactId":5,"notes":["set","x","y"]})", false},
            {R"({"contactId":5,"notes":["set","x"]})", true},
            {R"({"contactId":5,"notes":{"type":"set","value":null}})", false},
            {R"({"contactId":5,"notes":{"type":"set","value":"x","type":"set"}})", false},
        });
  // A repeat is refused even when both values are equal, and one fraction in the list fails the
  // whole input.
  check([](const char* t) { return from_outside_text<ContactMergeInput>(t).has_value(); },
        {{R"({"from":[2,2.5],"into":1})", false}, {R"({"from":[2],"into":1,"into":1})", false}});
  // ["thread",1] is the array form of the scope, not of the record. The record's own array wraps
  // it and has exactly four elements: scope, kind, cursor and limit.
  check([](const char* t) { return from_outside_text<AttachmentListInput>(t).has_value(); },
        {
            {R"({"scope":["thread",1],"kind":{"pdf":null,"pdf":null}})", false},
            {R"({"scope":["thread",1],"kind":{"pdf":null}})", true},
            {R"({"scope":["thread",1],"limit":"50"})", false},
            {R"({"scope":["thread",1],"cursor":null,"cursor":"c"})", false},
            {R"(["thread",1])", false},
            {R"([["thread",1],null,null,null])", true},
            {R"([["thread",1],"pdf",null,null,null])", false},
        });
  // Two nulls read, so the reader itself does not insist that either id is given.
  check([](const char* t) { return from_outside_text<ContactGetInput>(t).has_value(); },
        {
            {R"([null,null])", true},
            {R"([])", false},
            {R"({"contactId":5,"contactId":null})", false},
            {R"({"participantId":1e0})", false},
        });
  check([](const char* t) { return from_outside_text<ContactSuggestInput>(t).has_value(); },
        {
            {R"({"q":"a","q":"b"})", false},
            {R"({"q":"\u00d6","accountIds":[]})", true},
            {R"({"q":"a","accountIds":[null]})", false},
        });
}

TEST(AttachmentKinds, FirstMatchingKindWinsByMimeTypeOrName) {
  struct Case {
    const char* mime;
    const char* name;
    AttachmentKindFilter kind;
  };
  // Many rows pair a MIME type of one kind with a name of another to pin the order of the checks.
  // A .txt name alone gives documents, yet text/calendar with a.txt gives calendar; image/png
  // beats a .pdf name. Letter case is ignored on both sides, and a bare "pdf" without a dot is no
  // extension, so it falls to other.
  const Case cases[] = {
      {"application/octet-stream", "NOTES.TXT", AttachmentKindFilter::kDocuments},
      {"image/png", "scan.pdf", AttachmentKindFilter::kImages},
      {"application/pdf", "x.docx", AttachmentKindFilter::kPdf},
      {"Application/PDF", "x", AttachmentKindFilter::kPdf},
      {"text/plain", "invite.ics", AttachmentKindFilter::kCalendar},
      {"text/calendar", "a.txt", AttachmentKindFilter::kCalendar},
      {"application/gzip", "a", AttachmentKindFilter::kArchives},
      {"application/octet-stream", "backup.tar", AttachmentKindFilter::kArchives},
      {"application/vnd.openxmlformats-officedocument.wordprocessingml.document", "a",
       AttachmentKindFilter::kDocuments},
      {"application/vnd.oasis.opendocument.text", "a", AttachmentKindFilter::kDocuments},
      {"text/plain", "a.zip", AttachmentKindFilter::kArchives},
      {"text/markdown", "README", AttachmentKindFilter::kDocuments},
      {"application/octet-stream", "slides.key", AttachmentKindFilter::kDocuments},
      // KELVIN SIGN lower-cases to an ASCII "k".
      {"application/octet-stream", "SLIDES.\u212aEY", AttachmentKindFilter::kDocuments},
      {"IMAGE/JPEG", "invite.ics", AttachmentKindFilter::kImages},
      {"application/octet-stream", "pdf", AttachmentKindFilter::kOther},
      {"", "", AttachmentKindFilter::kOther},
      {"video/mp4", "clip.mp4", AttachmentKindFilter::kOther},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.mime) + " " + c.name);
    EXPECT_EQ(attachment_kind(c.mime, c.name), c.kind);
  }
}

// Without a limit the page holds 50; a given limit is brought into 1 to 200, so 0 becomes 1 and
// 1000 becomes 200.
TEST(AttachmentKinds, ListInputClampsItsPageAndLeavesCalendarFilesOutByDefault) {
  struct Case {
    const char* input;
    std::uint32_t page_size;
  };
  const Case cases[] = {
      {R"({"scope":["thread",1]})", 50},
      {R"({"scope":["thread",1],"limit":0})", 1},
      {R"({"scope":["thread",1],"limit":200})", 200},
      {R"({"scope":["thread",1],"limit":1000})", 200},
      {R"({"scope":["thread",1],"limit":4294967295})", 200},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_ok<AttachmentListInput>(c.input).page_size(), c.page_size) << c.input;
  }
  // Without a kind the input admits the other kinds but leaves calendar files out, so they are
  // listed only when asked for by name.
  auto every = read_ok<AttachmentListInput>(R"({"scope":["thread",1]})");
  EXPECT_FALSE(every.admits(AttachmentKindFilter::kCalendar));
  EXPECT_TRUE(every.admits(AttachmentKindFilter::kPdf));
  EXPECT_TRUE(every.admits(AttachmentKindFilter::kOther));
  // A given kind replaces that default: calendar files are now admitted, and PDF files no longer
  // are.
  auto calendar = read_ok<AttachmentListInput>(R"({"scope":["thread",1],"kind":"calendar"})");
  EXPECT_TRUE(calendar.admits(AttachmentKindFilter::kCalendar));
  EXPECT_FALSE(calendar.admits(AttachmentKindFilter::kPdf));
}

TEST(PeopleSchemas, McpToolInputsAreClosedRootSchemas) {
  auto get = root_schema<ContactGetInput>();
  EXPECT_EQ(get["title"], "ContactGetInput");
  EXPECT_EQ(get["additionalProperties"], false);
  // Passes when "required" is absent as well as when it is an empty list. The contains test must
  // come first, since operator[] on a non-const JSON object would insert the missing key.
  EXPECT_FALSE(get.contains("required") && !get["required"].empty());
  EXPECT_EQ(
      get["properties"]["contactId"],
      nlohmann::ordered_json::parse(R"({"anyOf":[{"$ref":"#/$defs/ContactId"},{"type":"null"}]})"));

  auto list = root_schema<AttachmentListInput>();
  // Only scope is required in the schema, which describes the object form; the array form still
  // needs a place for each field.
  EXPECT_EQ(list["required"], nlohmann::ordered_json::parse(R"(["scope"])"));
  // Stops the test if the definition is missing; otherwise the lookups below would insert nulls
  // and fail with a less clear message.
  ASSERT_TRUE(list["$defs"].contains("AttachmentScope"));
  EXPECT_EQ(list["$defs"]["AttachmentScope"]["oneOf"].size(), 3u);
  // JSON arrays compare in order, so this pins the order of the names too. It is not the order of
  // matching: documents stands before pdf here, yet application/pdf with a .docx name counts as
  // pdf.
  EXPECT_EQ(list["$defs"]["AttachmentKindFilter"]["enum"],
            nlohmann::ordered_json::parse(
                R"(["images","documents","pdf","calendar","archives","other"])"));

  auto attachment = root_schema<mcp::AttachmentGetInput>();
  // The title is the bare record name, without the mcp namespace.
  EXPECT_EQ(attachment["title"], "AttachmentGetInput");
  EXPECT_EQ(attachment["required"], nlohmann::ordered_json::parse(R"(["attachmentId"])"));
}

}  // namespace
}  // namespace orvel::contract::types::people
