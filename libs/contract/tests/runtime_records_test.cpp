// The runtime's and the shell's operation records: what each reader takes and refuses (both
// forms, strict names, integer and UUID forms, one-name enumeration objects), and the
// writers against parsed golden JSON.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "orvel/contract/operation.h"
#include "orvel/contract/types/runtime_ops.h"
#include "orvel/contract/types/settings_patch.h"
#include "orvel/contract/types/shell.h"
#include "orvel/contract/wire.h"

namespace orvel::contract::types::runtime {
namespace {

using nlohmann::json;

// Reduces decode_input<T> to a yes or no by dropping both the decoded record and the error. The
// signature is the same whatever T is, so &reads<A> and &reads<B> are plain function pointers of
// one type and can sit side by side in a case table.
template <class T>
bool reads(const json& input) {
  return decode_input<T>(input).has_value();
}

// One row of a reader table. `reader` is normally a &reads<T> pointer, which lets a single table
// cover many record types. `input` is JSON source text that gets parsed only when the row runs, so
// it has to be well-formed JSON even where the reader is expected to refuse it. `what` only labels
// a failed row.
struct ReaderCase {
  const char* what;
  std::function<bool(const json&)> reader;
  const char* input;
  bool taken;
};

TEST(RuntimeInputRecords, ReadersTakeAndRefuseAsTheFormsSay) {
  const auto empty = &reads<wire::Empty>;
  // `confirmed` may be absent, null or a real boolean. The number 1 and the text "true" are
  // refused, so no value is converted to a boolean on the way in.
  const auto open_url = &reads<OpenUrlInput>;
  // `idx` is held to the unsigned 32-bit range: 4294967295 (2^32 - 1) reads, while 4294967296 and
  // -1 are refused instead of wrapping round. It is required and not nullable, but the array form
  // has three places, so [1,0] is too short and [1,0,null] reads.
  const auto open_link = &reads<OpenLinkInput>;
  // `threadId` is a signed 64-bit integer and negative values are allowed. The limit depends on
  // how the number is written as well as on its size: nlohmann parses 12.0 and 1e1 as floating
  // point, so both are refused although they are whole. 9223372036854775808 is 2^63, one past the
  // largest int64, and is refused, while -9223372036854775808 still fits.
  const auto print = &reads<PrintInput>;
  // Four spellings of a UUID read, in either letter case: hyphenated, hyphenated inside braces, 32
  // bare digits, and hyphenated after urn:uuid:. They do not combine, so braces or the urn prefix
  // around bare digits fail, as does the urn prefix before braces. Surrounding white space, a lone
  // brace, a misplaced hyphen or a digit too few also fail.
  const auto compose = &reads<OpenComposeInput>;
  const auto close = &reads<CloseComposeInput>;
  // `mode` shows the two ways to give an enumeration value: its text, or an object with that text
  // as its single name and null beneath it, as in {"pane":null}. An empty object, two names, or a
  // value such as 1 under the name are refused, and so is a bare number.
  const auto dock = &reads<DockComposeInput>;
  const auto copy_text = &reads<CopyTextInput>;
  // None of the four fields is nullable here: `showQuoted` as null and a left-out `showSignature`
  // both fail. The array form therefore takes exactly four elements, and three or five are
  // refused. Enumeration texts match by exact case, so "Text" is not "text".
  const auto copy_as = &reads<MessageCopyAsInput>;
  // This reader differs from its neighbours: its object form skips names it does not know,
  // whatever their values. A skipped name cannot fill in for a required one, so
  // {"attachmentIds":[1],"x":"choose"} still fails for want of `dest`. The array form stays
  // strict, and a third element is refused. Each id must be an integer, so 1.5 or null inside the
  // list fails the whole input.
  const auto save_all = &reads<AttachmentSaveAllInput>;
  // The scope is a tagged union. In an object, `type` picks the one field that is read, and the
  // rest are skipped even when their type is wrong, so a global scope with "accountId":"x" reads.
  // In an array, the tag comes first and the length follows from it: ["global"] has one element
  // and ["account",12] has two. The outer record and each change still refuse unknown names.
  const auto patch = &reads<SettingsPatchInput>;
  // The passphrase may be left out of the object form, but it has its own place in the array
  // between path and sections: ["/a",[]] fails and ["/a",null,[...]] reads. `sections` may be an
  // empty list but not null.
  const auto import = &reads<DataImportInput>;
  // Values in this map must be real booleans, and null is refused. That is the contrast with the
  // accelerators map, where null is a meaningful value. The map may be empty, as the row refused
  // for its extra name "x" leaves only that name to blame.
  const auto enabled = &reads<SetMenuEnabledInput>;
  // Null is allowed under a command but not for the map itself: {"a":null} reads,
  // "accelerators":null does not. A number under a command is refused.
  const auto accelerators = &reads<SetAcceleratorsInput>;
  // `pngBase64` is checked only for being a string, so "not base64!" reads; code that uses the
  // record cannot take a successful read as proof that the data decodes. `text` is the only
  // nullable field of the four: an object may omit it, but an array must hold its null as a fourth
  // element.
  const auto image = &reads<ExportImageInput>;
  // With two nullable fields and no required ones, {} reads but [] does not, since the array form
  // must still fill both places, as in [null,null].
  const auto preview = &reads<DataImportPreviewInput>;
  const auto settings_get = &reads<SettingsGetInput>;
  const ReaderCase cases[] = {
      {"empty object", empty, "{}", true},
      {"empty array", empty, "[]", true},
      {"empty null", empty, "null", false},
      {"empty with a name", empty, R"({"a":1})", false},
      {"empty with an element", empty, "[1]", false},
      {"url alone", open_url, R"({"url":"https://a.example"})", true},
      {"url confirmed null", open_url, R"({"url":"https://a.example","confirmed":null})", true},
      {"url one-element array", open_url, R"(["https://a.example"])", false},
      {"url two elements", open_url, R"(["https://a.example",null])", true},
      {"url three elements", open_url, R"(["https://a.example",null,null])", false},
      {"url as a number", open_url, R"({"url":3})", false},
      {"thread 12.0", print, R"({"threadId":12.0})", false},
      {"thread 1e1", print, R"({"threadId":1e1})", false},
      {"thread as text", print, R"({"threadId":"12"})", false},
      {"thread negative", print, R"({"threadId":-5})", true},
      {"thread beyond int64", print, R"({"threadId":9223372036854775808})", false},
      {"idx -1", open_link, R"({"messageId":1,"idx":-1})", false},
      {"idx past uint32", open_link, R"({"messageId":1,"idx":4294967296})", false},
      {"idx largest uint32", open_link, R"({"messageId":1,"idx":4294967295})", true},
      {"draft as a number", compose, R"({"draftId":12})", false},
      {"draft not a uuid", compose, R"({"draftId":"draft-12"})", false},
      {"draft hyphenated", compose, R"({"draftId":"0190a5d0-ac96-774b-bcce-b302099a8001"})", true},
      {"draft upper case", compose, R"({"draftId":"0190A5D0-AC96-774B-BCCE-B302099A8001"})", true},
      {"draft braces", compose, R"({"draftId":"{0190a5d0-ac96-774b-bcce-b302099a8001}"})", true},
      {"draft digits only", compose, R"({"draftId":"0190a5d0ac96774bbcceb302099a8001"})", true},
      {"draft urn", compose, R"({"draftId":"urn:uuid:0190a5d0-ac96-774b-bcce-b302099a8001"})",
       true},
      {"close with another name", close,
       R"({"draftId":"0190a5d0-ac96-774b-bcce-b302099a8001","x":1})", false},
      {"close as array", close, R"(["0190a5d0-ac96-774b-bcce-b302099a8001"])", true},
      {"close null draft", close, R"({"draftId":null})", false},
      {"copy text with another name", copy_text, R"({"text":"a","more":1})", false},
      {"save all with another name", save_all, R"({"attachmentIds":[1],"dest":"choose","x":[]})",
       true},
      {"format Text", copy_as,
       R"({"messageId":1,"format":"Text","showQuoted":true,"showSignature":false})", false},
      {"format markdown", copy_as,
       R"({"messageId":1,"format":"markdown","showQuoted":true,"showSignature":false})", true},
      {"format one-name object", copy_as,
       R"({"messageId":1,"format":{"markdown":null},"showQuoted":true,"showSignature":false})",
       true},
      {"copy four elements", copy_as, R"([1,"text",false,true])", true},
      {"copy three elements", copy_as, R"([1,"text",false])", false},
      {"copy five elements", copy_as, R"([1,"text",false,true,null])", false},
      {"copy quoted null", copy_as,
       R"({"messageId":1,"format":"text","showQuoted":null,"showSignature":false})", false},
      {"copy without signature flag", copy_as,
       R"({"messageId":1,"format":"text","showQuoted":true})", false},
      {"copy with another name", copy_as,
       R"({"messageId":1,"format":"text","showQuoted":true,"showSignature":true,"x":1})", false},
      {"mode one-name object", dock,
       R"({"draftId":"0190a5d0-ac96-774b-bcce-b302099a8001","mode":{"pane":null}})", true},
      {"mode one-name object with a value", dock,
       R"({"draftId":"0190a5d0-ac96-774b-bcce-b302099a8001","mode":{"pane":1}})", false},
      {"mode two names", dock,
       R"({"draftId":"0190a5d0-ac96-774b-bcce-b302099a8001","mode":{"pane":null,"window":null}})",
       false},
      {"global scope ignores a stray id", patch,
       R"({"scope":{"type":"global","accountId":3},"changes":[]})", true},
      {"account scope without its id", patch, R"({"scope":{"type":"account"},"changes":[]})",
       false},
      {"scope without type", patch, R"({"scope":{"accountId":3},"changes":[]})", false},
      {"scope array form", patch, R"({"scope":["account",12],"changes":[]})", true},
      {"change value null", patch,
       R"({"scope":{"type":"global"},"changes":[{"key":"ui.density","value":null}]})", true},
      {"change without value", patch,
       R"({"scope":{"type":"global"},"changes":[["ui.density",null]]})", true},
      {"change with another name", patch,
       R"({"scope":{"type":"global"},"changes":[{"key":"ui.density","other":1}]})", false},
      {"sections empty", import, R"({"path":"/a","sections":[]})", true},
      {"sections contacts", import, R"({"path":"/a","sections":["contacts"]})", true},
      {"sections Contacts", import, R"({"path":"/a","sections":["Contacts"]})", false},
      {"enabled one null", enabled, R"({"enabled":{"a":null}})", false},
      {"enabled the string true", enabled, R"({"enabled":{"a":"true"}})", false},
      {"enabled false", enabled, R"({"enabled":{"a":false}})", true},
      {"accelerators one null", accelerators, R"({"accelerators":{"a":null}})", true},
      {"accelerators empty", accelerators, R"({"accelerators":{}})", true},
      {"accelerators null", accelerators, R"({"accelerators":null})", false},
      {"accelerator a number", accelerators, R"({"accelerators":{"a":1}})", false},
      {"image without text", image, R"({"action":"copy","pngBase64":"AA==","fileName":"a.png"})",
       true},
      {"image without file name", image, R"({"action":"copy","pngBase64":"AA=="})", false},
      {"image file name null", image, R"({"action":"copy","pngBase64":"AA==","fileName":null})",
       false},
      {"image action Copy", image, R"({"action":"Copy","pngBase64":"","fileName":"a.png"})", false},
      {"image action share object", image,
       R"({"action":{"share":null},"pngBase64":"","fileName":"a.png"})", true},
      {"image four elements", image, R"(["save","AA==","a.png",null])", true},
      {"image three elements", image, R"(["save","AA==","a.png"])", false},
      {"image five elements", image, R"(["save","AA==","a.png",null,null])", false},
      {"image with another name", image,
       R"({"action":"copy","pngBase64":"","fileName":"a.png","extra":null})", false},
      {"image base64 kept unread", image,
       R"({"action":"save","pngBase64":"not base64!","fileName":"a.png"})", true},
      {"image base64 a number", image, R"({"action":"save","pngBase64":1,"fileName":"a.png"})",
       false},
      {"image text a number", image,
       R"({"action":"save","pngBase64":"","fileName":"a.png","text":1})", false},
      {"image text null", image,
       R"({"action":"share","pngBase64":"","fileName":"a.png","text":null})", true},
      {"image action empty object under the name", image,
       R"({"action":{"share":{}},"pngBase64":"","fileName":"a.png"})", false},
      {"image action print", image, R"({"action":"print","pngBase64":"","fileName":"a.png"})",
       false},
      {"enabled null", enabled, R"({"enabled":null})", false},
      {"enabled a list", enabled, R"({"enabled":[true]})", false},
      {"enabled with another name", enabled, R"({"enabled":{},"x":1})", false},
      {"enabled as array", enabled, R"([{"a":true}])", true},
      {"accelerators with another name", accelerators, R"({"accelerators":{},"x":1})", false},
      {"accelerators two elements", accelerators, R"([{},null])", false},
      {"close draft a number", close, R"({"draftId":12})", false},
      {"close empty", close, R"({})", false},

      {"scope global array", patch, R"({"scope":["global"],"changes":[]})", true},
      {"scope global array with more", patch, R"({"scope":["global",1],"changes":[]})", false},
      {"scope account array short", patch, R"({"scope":["account"],"changes":[]})", false},
      {"scope contact", patch, R"({"scope":{"type":"contact","contactId":40},"changes":[]})", true},
      {"scope account skips another tag's field", patch,
       R"({"scope":{"type":"account","accountId":3,"contactId":9,"x":[]},"changes":[]})", true},
      {"scope tag in other case", patch, R"({"scope":{"type":"Global"},"changes":[]})", false},
      {"scope tag not a string", patch, R"({"scope":{"type":1},"changes":[]})", false},
      {"confirmed as a number", open_url, R"({"url":"u","confirmed":1})", false},
      {"confirmed as text", open_url, R"({"url":"u","confirmed":"true"})", false},
      {"save all skips a null name", save_all,
       R"({"x":null,"attachmentIds":[],"dest":"downloads","y":{"z":1}})", true},
      {"save all still needs dest", save_all, R"({"attachmentIds":[1],"x":"choose"})", false},
      {"save all bad element", save_all, R"({"attachmentIds":[1,1.5],"dest":"choose"})", false},
      {"save all array with more", save_all, R"([[1],"choose",null])", false},
      {"mode empty object", dock, R"({"draftId":"0190a5d0-ac96-774b-bcce-b302099a8001","mode":{}})",
       false},
      {"mode a number", dock, R"({"draftId":"0190a5d0-ac96-774b-bcce-b302099a8001","mode":1})",
       false},
      {"section one-name object", import, R"({"path":"/a","sections":[{"contacts":null}]})", true},
      {"idx 1.0", open_link, R"({"messageId":1,"idx":1.0})", false},
      {"text empty", copy_text, R"({"text":""})", true},
      {"text with a NUL and white space kept", copy_text, R"({"text":" a\u0000b\u00a0"})", true},
      {"draft hyphen misplaced", compose, R"({"draftId":"0190a5d0a-c96-774b-bcce-b302099a8001"})",
       false},
      {"draft braces without hyphens", compose,
       R"({"draftId":"{0190a5d0ac96774bbcceb302099a8001}"})", false},
      {"draft urn with braces", compose,
       R"({"draftId":"urn:uuid:{0190a5d0-ac96-774b-bcce-b302099a8001}"})", false},
      {"draft one brace", compose, R"({"draftId":"{0190a5d0-ac96-774b-bcce-b302099a8001"})", false},
      {"preview with nothing", preview, "{}", true},
      {"preview empty array", preview, "[]", false},
      {"preview two nulls", preview, "[null,null]", true},
      {"settings get null account", settings_get, R"({"accountId":null})", true},
      {"thread smallest int64", print, R"({"threadId":-9223372036854775808})", true},
      {"import array without the passphrase place", import, R"(["/a",[]])", false},
      {"draft with white space around", compose,
       R"({"draftId":" 0190a5d0-ac96-774b-bcce-b302099a8001"})", false},
      {"draft one digit short", compose, R"({"draftId":"0190a5d0-ac96-774b-bcce-b302099a800"})",
       false},
      {"draft urn without hyphens", compose,
       R"({"draftId":"urn:uuid:0190a5d0ac96774bbcceb302099a8001"})", false},
      {"link two elements", open_link, "[1,0]", false},
      {"link three elements", open_link, "[1,0,null]", true},
      {"link idx null", open_link, R"({"messageId":1,"idx":null})", false},
      {"change one element", patch, R"({"scope":["global"],"changes":[["ui.density"]]})", false},
      {"account scope id null", patch,
       R"({"scope":{"type":"account","accountId":null},"changes":[]})", false},
      {"global scope skips a stray id of another type", patch,
       R"({"scope":{"type":"global","accountId":"x"},"changes":[]})", true},
      {"contact scope skips the account id", patch,
       R"({"scope":{"type":"contact","contactId":4,"accountId":[1]},"changes":[]})", true},
      {"account scope id as text", patch,
       R"({"scope":{"type":"account","accountId":"3"},"changes":[]})", false},
      {"save all null element", save_all, R"({"attachmentIds":[null],"dest":"choose"})", false},
      // Each record's own presence rules, and the kinds of its fields.
      {"remove without confirm", &reads<AccountRemoveInput>, R"({"accountId":1})", false},
      {"remove confirm null", &reads<AccountRemoveInput>, R"({"accountId":1,"confirm":null})",
       false},
      {"remove confirm a number", &reads<AccountRemoveInput>, R"({"accountId":1,"confirm":1})",
       false},
      {"clean resync as array", &reads<DataCleanResyncInput>, "[true]", true},
      {"backup without passphrase", &reads<DataBackupInput>, R"({"path":"/a"})", false},
      {"backup empty texts", &reads<DataBackupInput>, R"({"path":"","passphrase":""})", true},
      {"export ai null", &reads<DataExportImportantInput>, R"({"path":"/a","includeAi":null})",
       true},
      {"export array of one", &reads<DataExportImportantInput>, R"(["/a"])", false},
      {"import array with null passphrase", import, R"(["/a",null,["rules","ai_translations"]])",
       true},
      {"import sections null", import, R"({"path":"/a","sections":null})", false},
      {"section object of two names", import,
       R"({"path":"/a","sections":[{"contacts":null,"rules":null}]})", false},
      {"settings get empty array", settings_get, "[]", false},
      {"settings get array of null", settings_get, "[null]", true},
      {"attachment id as text", &reads<AttachmentIdInput>, R"({"attachmentId":"1"})", false},
      {"save dest in other case", &reads<AttachmentSaveInput>,
       R"({"attachmentId":1,"dest":"Choose"})", false},
      {"save with another name", &reads<AttachmentSaveInput>,
       R"({"attachmentId":1,"dest":"choose","x":1})", false},
      {"draft file id a number", &reads<DraftAttachmentInput>,
       R"({"draftId":"0190a5d0-ac96-774b-bcce-b302099a8001","attachmentId":1})", false},
      {"draft file id empty", &reads<DraftAttachmentInput>,
       R"({"draftId":"0190a5d0-ac96-774b-bcce-b302099a8001","attachmentId":""})", true},
      {"image token null", &reads<MessageImageInput>, R"({"messageId":1,"token":null})", false},
      {"meeting key as array", &reads<MeetingKeyInput>, R"([""])", true},
      {"focus empty array", &reads<FocusMainInput>, "[]", false},
      {"focus array of null", &reads<FocusMainInput>, "[null]", true},
      {"focus nothing", &reads<FocusMainInput>, "{}", true},
      {"patch as array", patch, R"([["global"],[]])", true},
      {"patch changes null", patch, R"({"scope":["global"],"changes":null})", false},
      {"change key null", patch, R"({"scope":["global"],"changes":[{"key":null}]})", false},
      {"change array of three", patch, R"({"scope":["global"],"changes":[["a",1,2]]})", false},
      {"scope account array with more", patch, R"({"scope":["account",12,null],"changes":[]})",
       false},
      {"scope as a bare tag", patch, R"({"scope":"global","changes":[]})", false},
      {"scope as a one-name object", patch, R"({"scope":{"global":null},"changes":[]})", false},
  };
  // Uses EXPECT so that one wrong row does not hide the rows after it. The label and the raw input
  // are streamed into the message because the compared values are only two booleans and would not
  // tell which row failed.
  for (const auto& c : cases) {
    EXPECT_EQ(c.reader(json::parse(c.input)), c.taken) << c.what << ": " << c.input;
  }
}

// Gives a string where an integer is needed and looks at the error itself, which the tables above
// discard. The caller gets a code and a general message, with `details` left empty, so the answer
// does not say which field was at fault.
TEST(RuntimeInputRecords, EveryRefusalIsTheOneSchemaError) {
  const auto refused = decode_input<PrintInput>(json::parse(R"({"threadId":"7"})"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code, error::ErrorCode::kValidationFailed);
  EXPECT_EQ(refused.error().message, "input does not match the operation schema");
  EXPECT_FALSE(refused.error().details.has_value());
}

// A null accelerator must survive decoding as a key with an empty optional. If the reader dropped
// such entries, a command listed without an accelerator could not be told from one that was not
// listed at all.
TEST(RuntimeInputRecords, AcceleratorsKeepACommandWithoutAccelerator) {
  auto read = decode_input<SetAcceleratorsInput>(
      json::parse(R"({"accelerators":{"a":null,"b":"Ctrl+B"}})"));
  ASSERT_TRUE(read.has_value());
  // The size is asserted first because at() throws for an absent key. It also shows that "a" was
  // kept next to "b" and that nothing else was added.
  ASSERT_EQ(read->accelerators.size(), 2u);
  EXPECT_FALSE(read->accelerators.at("a").has_value());
  EXPECT_EQ(read->accelerators.at("b"), "Ctrl+B");
}

// Encodes a record for the output tests. The check is an EXPECT because gtest's ASSERT macros
// return without a value and cannot be used in a function that returns json. On failure the caller
// gets a null json, so the optional-like result is not dereferenced and the caller's own
// comparison fails too.
json written(const auto& record) {
  auto out = encode_output(record);
  EXPECT_TRUE(out.has_value());
  return out ? *out : json();
}

TEST(RuntimeOutputRecords, WritersGiveEveryMemberInByteOrder) {
  // Comparing parsed JSON ignores key order, while comparing dump() pins the exact text. nlohmann
  // keeps object keys sorted, which is why ExportFileOutput, built with the path first, is dumped
  // with "bytes" before "path". Empty optionals are written as null and not left out.
  EXPECT_EQ(written(PickFolderOutput{}), json::parse(R"({"path":null})"));
  EXPECT_EQ(written(SystemFormats{}).dump(), R"({"dayFirst":null,"hour24":null,"region":null})");
  EXPECT_EQ(written(ExportFileOutput{"/tmp/a.zip", 10}).dump(),
            R"({"bytes":10,"path":"/tmp/a.zip"})");
  EXPECT_EQ(written(AppStatusOutput{}), json::parse(R"({"issues":[]})"));
  EXPECT_EQ(written(OpenLinkOutput{link_outcome::Opened{}}), json::parse(R"({"type":"opened"})"));
  // The chosen alternative's fields are written next to its "type" tag, not nested beneath it.
  // `reasons` is an array, and arrays compare in order, so the warnings have to come out in the
  // order they were given.
  EXPECT_EQ(written(OpenLinkOutput{link_outcome::NeedsConfirmation{
                "a.example", {LinkWarning::kIpHost, LinkWarning::kUnsupportedScheme}}}),
            json::parse(R"({"type":"needsConfirmation","host":"a.example",)"
                        R"("reasons":["ip_host","unsupported_scheme"]})"));
  // The id is new on each run, so no fixed text can be expected. The first check compares with
  // to_string() of the same id; the pattern then pins the shape separately, as lower-case hex in
  // groups of 8-4-4-4-12.
  const auto draft = ids::DraftId::generate();
  const json compose = written(OpenLinkOutput{link_outcome::Compose{draft}});
  // The extra parentheses are needed: the preprocessor does not treat braces as grouping, so the
  // commas in the initializer list would otherwise be read as further macro arguments. The list
  // becomes a JSON object because each element is a pair that starts with a string.
  EXPECT_EQ(compose, (json{{"type", "compose"}, {"draftId", draft.to_string()}}));
  EXPECT_THAT(
      compose["draftId"].get<std::string>(),
      ::testing::MatchesRegex("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}"));
  EXPECT_EQ(written(OpenLinkOutput{link_outcome::Refused{LinkWarning::kPunycode}}),
            json::parse(R"({"type":"refused","reason":"punycode"})"));
  StatusIssue issue{.key = "sync:3",
                    .kind = StatusIssueKind::kRateLimited,
                    .severity = StatusSeverity::kWarning,
                    .account_id = ids::AccountId(3),
                    .code = error::ErrorCode::kRateLimited,
                    .since = 1700,
                    .action = StatusAction::kNone};
  // Two enumerations with the same enumerator name are written differently: the issue kind as
  // "rate_limited" and the error code as "RATE_LIMITED". The account id comes out as the bare
  // number 3, not as an object around it.
  EXPECT_EQ(written(issue), json::parse(R"({"key":"sync:3","kind":"rate_limited",)"
                                        R"("severity":"warning","accountId":3,)"
                                        R"("code":"RATE_LIMITED","since":1700,"action":"none"})"));
  EXPECT_EQ(written(AppInfo{"0.1.0", BuildChannel::kDev, "ab", std::nullopt, false}),
            json::parse(R"({"version":"0.1.0","channel":"dev","contractHash":"ab","build":null,)"
                        R"("mcpSocketReady":false})"));
  BackgroundJob job{.job_key = "style:1",
                    .kind = BackgroundJobKind::kStyleBuild,
                    .account_id = std::nullopt,
                    .state = BackgroundJobState::kDone,
                    .phase = "profile",
                    .done = 3,
                    .total = 3,
                    .error = std::nullopt,
                    .updated_at = 9};
  EXPECT_EQ(written(job), json::parse(R"({"jobKey":"style:1","kind":"style_build",)"
                                      R"("accountId":null,"state":"done","phase":"profile",)"
                                      R"("done":3,"total":3,"error":null,"updatedAt":9})"));
  EXPECT_EQ(written(DefaultMailStatus{}),
            json::parse(R"({"isDefault":false,"currentHandler":null})"));
  // Sets one count and looks at its key alone, which ties the `thread_states` member to
  // "threadStates". The full set of keys is compared on a default record in a later test.
  CleanResyncOutput clean;
  clean.thread_states = 4;
  EXPECT_EQ(written(clean)["threadStates"], 4);
  SettingsSnapshot snapshot;
  // The dot is part of the key: "ui.density" stays one name in the output and does not become
  // nested objects. AnyValue carries whatever JSON the setting holds, here a string.
  snapshot.global["ui.density"] = AnyValue(json("compact"));
  // An account without values is still listed, with an empty object, and the untouched contacts
  // list is written as []. Neither turns into null or drops out.
  snapshot.accounts.push_back({ids::AccountId(2), {}});
  snapshot.catalogue_version = 7;
  EXPECT_EQ(written(snapshot), json::parse(R"({"global":{"ui.density":"compact"},)"
                                           R"("accounts":[{"accountId":2,"values":{}}],)"
                                           R"("contacts":[],"catalogueVersion":7})"));
}

// Every enumeration value is written as its own text, in declaration order.
template <class E>
std::vector<std::string> texts_of(std::size_t count) {
  std::vector<std::string> out;
  // Casts 0 to count - 1 to the enumeration, so this works only for enumerators numbered from zero
  // without gaps, and `count` must not go past the last one.
  for (std::size_t i = 0; i < count; ++i) {
    // `template` is needed because the type of written(...) depends on E, and without it the <
    // after get would be parsed as less-than. If encoding fails, written returns null and
    // get<std::string>() throws, which ends the test.
    out.push_back(written(static_cast<E>(i)).template get<std::string>());
  }
  return out;
}

// The lists pin both the text and the position of each value. An enumerator inserted in the middle
// shifts those after it and fails here, even if each text is still right.
TEST(RuntimeOutputRecords, EnumerationTextsInDeclarationOrder) {
  using V = std::vector<std::string>;
  EXPECT_EQ(texts_of<LinkWarning>(6),
            (V{"mismatch", "lookalike", "ip_host", "punycode", "unsupported_scheme", "untrusted"}));
  // The first seven issue kinds and actions; later values are appended after them.
  EXPECT_EQ(texts_of<StatusIssueKind>(7), (V{"offline", "reauth", "sync_error", "rate_limited",
                                             "budget_exceeded", "disk_low", "credits_exhausted"}));
  EXPECT_EQ(texts_of<StatusSeverity>(2), (V{"error", "warning"}));
  // "none" has position 5, not 0, so a zero-initialized StatusAction means "reconnect". Code that
  // wants no action has to set kNone explicitly.
  EXPECT_EQ(texts_of<StatusAction>(7), (V{"reconnect", "retry", "open_budget", "open_accounts",
                                          "open_storage", "none", "top_up"}));
  EXPECT_EQ(texts_of<BuildChannel>(2), (V{"dev", "release"}));
  EXPECT_EQ(texts_of<BackgroundJobKind>(9),
            (V{"sync", "backfill", "bodies", "sent_scan", "reconcile", "ai_queue", "export",
               "notarize", "style_build"}));
  EXPECT_EQ(texts_of<BackgroundJobState>(5),
            (V{"queued", "running", "done", "failed", "cancelled"}));
  EXPECT_EQ(texts_of<ImportSource>(2), (V{"important", "backup"}));
  EXPECT_EQ(texts_of<ImportSection>(15),
            (V{"settings", "thread_states", "senders", "domains", "views", "saved_searches",
               "rules", "knowledge", "style_profiles", "contacts", "classifications",
               "ai_classifications", "ai_todos", "ai_events", "ai_translations"}));
}

TEST(RuntimeOutputRecords, DataAndAttachmentRecordsKeepNullsAndSectionNames) {
  // These rows go by enumerator name, whereas texts_of goes by number. Together they catch a swap
  // in which names and positions no longer agree.
  const std::vector<std::pair<ImportSection, const char*>> sections = {
      {ImportSection::kSettings, "settings"},
      {ImportSection::kThreadStates, "thread_states"},
      {ImportSection::kSavedSearches, "saved_searches"},
      {ImportSection::kStyleProfiles, "style_profiles"},
      {ImportSection::kAiTranslations, "ai_translations"},
  };
  for (const auto& [section, text] : sections) {
    EXPECT_EQ(written(ImportSectionCounts{section, 1, 0, 0, 1, 0})["section"], text) << text;
  }
  ImportPreview preview{.path = "/tmp/x.orvel", .source = ImportSource::kBackup};
  // The first number after the section is the total, so this entry reads as 2 in total, made up of
  // 1 added and 1 updated, with nothing unchanged or unresolved.
  preview.sections.push_back({ImportSection::kRules, 2, 1, 1, 0, 0});
  // Only the path, the source and one section were set, so the rest of this text shows the
  // defaults: null for the optional members, [] for the lists, 0 for the format version and false
  // for the passphrase flag.
  EXPECT_EQ(written(preview).dump(),
            R"({"accounts":[],"appVersion":null,"exportedAt":null,"formatVersion":0,)"
            R"("journal":null,"missingAccounts":[],"needsPassphrase":false,"path":"/tmp/x.orvel",)"
            R"("sections":[{"added":1,"section":"rules","total":2,"unchanged":0,"unresolved":0,)"
            R"("updated":1}],"source":"backup"})");
  // Filling the optional turns "journal" from null into an object. Its own empty optional,
  // `lastAt`, is again written as null, and the kind and count pair becomes an object inside the
  // `byKind` list.
  preview.journal = ImportJournal{3, 5, std::nullopt, {{"archive", 3}}};
  EXPECT_EQ(written(preview)["journal"],
            json::parse(R"({"actions":3,"firstAt":5,"lastAt":null,)"
                        R"("byKind":[{"kind":"archive","count":3}]})"));
  EXPECT_EQ(written(AccountRemoveOutput{2, 1, true}),
            json::parse(R"({"pendingIntents":2,"outboxItems":1,"started":true})"));
  EXPECT_EQ(written(AttachmentSaveOutput{}), json::parse(R"({"path":null,"saved":false})"));
  EXPECT_EQ(written(AttachmentSaveAllOutput{std::nullopt, 0, 2}),
            json::parse(R"({"dir":null,"saved":0,"failed":2})"));
  EXPECT_EQ(written(CleanResyncOutput{}).dump(),
            R"({"backupPath":null,"drafts":0,"messages":0,"pendingChanges":0,"pendingSends":0,)"
            R"("started":false,"suggestions":0,"threadStates":0,"threads":0})");
}

}  // namespace
}  // namespace orvel::contract::types::runtime

namespace orvel::contract::types::runtime {
namespace {

// Counts are unsigned 64-bit on the wire (past 2^63 too) and moments signed; a text that is
// not UTF-8 fails the whole output with the operation's fixed answer.
TEST(RuntimeOutputRecords, WideCountsAndAnUnwritableText) {
  // `done` is 2^64 - 1 and `total` is 2^63, both beyond int64; passed through a signed type,
  // `done` would come out as -1. The account, phase and error are left unset and show up as null,
  // "" and null.
  BackgroundJob job{.job_key = "k",
                    .kind = BackgroundJobKind::kSync,
                    .state = BackgroundJobState::kRunning,
                    .done = 18446744073709551615ULL,
                    .total = 9223372036854775808ULL,
                    .updated_at = -5};
  // Compares text because nlohmann's == casts an unsigned number to signed when the other side is
  // signed, so -1 would count as equal to 18446744073709551615. The printed digits cannot be
  // confused in that way.
  EXPECT_EQ(written(job).dump(),
            R"({"accountId":null,"done":18446744073709551615,"error":null,"jobKey":"k",)"
            R"("kind":"sync","phase":"","state":"running","total":9223372036854775808,)"
            R"("updatedAt":-5})");
  // The byte 0xff cannot occur in UTF-8. encode_output is called directly because written() would
  // record the expected failure as a test failure. The error must come from the encoding step
  // itself, and its fixed message does not repeat the path.
  const auto out = encode_output(ExportFileOutput{"/tmp/\xff", 1});
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().code, error::ErrorCode::kInternal);
  EXPECT_EQ(out.error().message, "output encoding failed");
}

}  // namespace
}  // namespace orvel::contract::types::runtime

namespace orvel::contract::types::runtime {
namespace {
// Integers past the signed and unsigned ranges, UUID digits, scope tags by position, the
// one-name enumeration object with anything but null under it, and map values of one kind.
TEST(RuntimeInputRecords, EdgesOfTheFieldKinds) {
  // Both rows lie outside int64. 18446744073709551615 still parses as an unsigned integer but is
  // too large for the field. -9223372036854775809 fits no 64-bit integer, so nlohmann hands it
  // over as floating point and it is refused for its kind.
  const auto print = &reads<PrintInput>;
  // nlohmann parses -0 as the signed integer 0. The unsigned field takes it, so what counts is the
  // value and not the minus sign in the source.
  const auto open_link = &reads<OpenLinkInput>;
  // The nil UUID reads, so the reader accepts digits that carry no valid version. A "g" among the
  // digits is refused, and so is an object in place of the text.
  const auto compose = &reads<OpenComposeInput>;
  // Scope tags are matched by exact case in the array form too, and an empty array has no tag to
  // choose by. A change's value may be any JSON, such as [1,{"a":null}], whose inner null is left
  // alone.
  const auto patch = &reads<SettingsPatchInput>;
  // Under a one-name enumeration object only null will do: even an empty object, as in
  // {"contacts":{}}, is refused. A single section must still be wrapped in a list, so the bare
  // text "contacts" fails.
  const auto import = &reads<DataImportInput>;
  // One bad value fails the whole map: with "a" null and "b" true, the valid entry does not rescue
  // the input. An empty command name is accepted as a key.
  const auto accelerators = &reads<SetAcceleratorsInput>;
  // An enumeration has no array form, unlike a record or a scope, so ["pane"] in the mode's place
  // is refused although "pane" itself is a valid text.
  const auto dock = &reads<DockComposeInput>;
  const ReaderCase cases[] = {
      {"u64 max", print, R"({"threadId":18446744073709551615})", false},
      {"i64 min-1", print, R"({"threadId":-9223372036854775809})", false},
      {"minus zero idx", open_link, R"({"messageId":1,"idx":-0})", true},
      {"nil uuid", compose, R"({"draftId":"00000000-0000-0000-0000-000000000000"})", true},
      {"non hex", compose, R"({"draftId":"0190a5d0-ac96-774b-bcce-b302099a800g"})", false},
      {"urn upper", compose, R"({"draftId":"urn:uuid:0190A5D0-AC96-774B-BCCE-B302099A8001"})",
       true},
      {"contact array", patch, R"({"scope":["contact",40],"changes":[]})", true},
      {"Contact array", patch, R"({"scope":["Contact",40],"changes":[]})", false},
      {"empty scope array", patch, R"({"scope":[],"changes":[]})", false},
      {"account id text array", patch, R"({"scope":["account","12"],"changes":[]})", false},
      {"change two", patch, R"({"scope":["global"],"changes":[["k",null]]})", true},
      {"change any value", patch,
       R"({"scope":["global"],"changes":[{"key":"k","value":[1,{"a":null}]}]})", true},
      {"section empty object under", import, R"({"path":"/a","sections":[{"contacts":{}}]})",
       false},
      {"sections text", import, R"({"path":"/a","sections":"contacts"})", false},
      {"sections number", import, R"({"path":"/a","sections":[1]})", false},
      {"accelerator bool", accelerators, R"({"accelerators":{"a":null,"b":true}})", false},
      {"accelerator empty key", accelerators, R"({"accelerators":{"":"x"}})", true},
      {"mode array", dock, R"(["0190a5d0-ac96-774b-bcce-b302099a8001",["pane"]])", false},
      {"mode upper", dock, R"(["0190a5d0-ac96-774b-bcce-b302099a8001","Pane"])", false},
      {"uuid as object", compose, R"({"draftId":{"a":1}})", false},
      {"patch with another name", patch, R"({"scope":["global"],"changes":[],"x":1})", false},
      {"bool for string", &reads<CopyTextInput>, R"({"text":true})", false},
      {"diagnostics path null", &reads<DiagnosticsExportInput>, R"({"path":null})", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.reader(json::parse(c.input)), c.taken) << c.what << ": " << c.input;
  }
}
}  // namespace
}  // namespace orvel::contract::types::runtime
