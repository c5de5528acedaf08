// Compose operation inputs: drafts, the autosave patch, attachments, leases, conflicts and
// signatures.
#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fixture.h"
#include "orvel/contract/catalogue.h"
#include "orvel/contract/schema.h"
#include "orvel/contract/types/compose.h"
#include "orvel/contract/types/draft.h"

namespace orvel::contract::types::compose {
namespace {

using contract::testing::expect_read;
using contract::testing::NamedReadCase;
using contract::testing::read_as;
using K = DecodeErrorKind;

// The value includes its JSON quotes, so it joins neighbouring raw strings by literal
// concatenation: R"({"draftId":)" UUID R"(})" forms a complete object. The spaces around UUID are
// needed, since a name directly after a closing quote would be read as a literal suffix.
#define UUID "\"0190a5b8-1c2d-7e3f-8a4b-5c6d7e8f9a0b\""

// Reads a value that a test expects to be valid. A refusal is recorded as a failure and a default
// T is returned, so T must be default constructible and the caller carries on with an empty value.
template <class T>
T read_ok(const char* text) {
  // The text must be well-formed JSON, because parse throws on anything else. Repeated keys are
  // also merged here, so tests about them call from_text instead.
  auto read = from_value<T>(nlohmann::json::parse(text));
  EXPECT_TRUE(read.has_value()) << text << ": " << (read ? "" : read.error().message);
  return read.value_or(T{});
}

// Inputs refuse unknown keys and name the ones they accept. In object form optional keys may be
// left out, but the array form needs a value at each position: creating a draft takes eight, with
// null for what is absent, and seven fail on length. The readers check shape and width, not
// meaning, so a dataBase64 of "!!" still reads as a string.
TEST(DraftInputs, ReadAndRefuse) {
  // Each row gives a name, a reader, the JSON text, the expected error kind and optionally a part
  // of its message; empty braces mean the text must read. baseRev is an unsigned 32-bit number:
  // 4294967295 reads, while 4294967296 and -1 are invalid values and 1.0 is an invalid type. When
  // several keys are missing, the first in field order is reported, so attachment bytes with just
  // a draftId name filename, not mime.
  const NamedReadCase cases[] = {
      {"create reply", read_as<DraftCreateInput>, R"({"mode":"reply"})", {}},
      {"create without mode", read_as<DraftCreateInput>, R"({})", K::kMissingField, "`mode`"},
      {"create mode null", read_as<DraftCreateInput>, R"({"mode":null})", K::kInvalidType},
      {"create account text", read_as<DraftCreateInput>, R"({"mode":"new","accountId":"7"})",
       K::kInvalidType, "i64"},
      {"create with bcc", read_as<DraftCreateInput>, R"({"mode":"new","bcc":[]})", K::kUnknownField,
       "`accountId`, `mode`, `threadId`, `messageId`, `to`, `cc`, `subject`, `body`"},
      {"create subject number", read_as<DraftCreateInput>, R"({"mode":"new","subject":5})",
       K::kInvalidType, "a string"},
      {"create array of 8",
       read_as<DraftCreateInput>,
       R"([null,"forward",null,null,null,null,null,null])",
       {}},
      {"create array of 7", read_as<DraftCreateInput>,
       R"([null,"forward",null,null,null,null,null])", K::kInvalidLength,
       "struct DraftCreateInput with 8 elements"},
      {"create mode hyphen", read_as<DraftCreateInput>, R"({"mode":"reply-all"})",
       K::kUnknownVariant, "`new`, `reply`, `reply_all`, `forward`"},
      {"create body image", read_as<DraftCreateInput>,
       R"({"mode":"new","body":{"type":"doc","content":[{"type":"image"}]}})", K::kUnknownVariant},
      {"address name only", read_as<DraftCreateInput>, R"({"mode":"new","to":[{"name":"A"}]})",
       K::kMissingField, "`address`"},
      {"address third key", read_as<DraftCreateInput>,
       R"({"mode":"new","cc":[{"address":"a@x.org","email":"b"}]})", K::kUnknownField},
      {"update max rev",
       read_as<DraftUpdateInput>,
       R"({"draftId":)" UUID R"(,"baseRev":4294967295,"patch":{}})",
       {}},
      {"update rev above", read_as<DraftUpdateInput>,
       R"({"draftId":)" UUID R"(,"baseRev":4294967296,"patch":{}})", K::kInvalidValue},
      {"update rev negative", read_as<DraftUpdateInput>,
       R"({"draftId":)" UUID R"(,"baseRev":-1,"patch":{}})", K::kInvalidValue},
      {"update rev fraction", read_as<DraftUpdateInput>,
       R"({"draftId":)" UUID R"(,"baseRev":1.0,"patch":{}})", K::kInvalidType},
      {"send without track days",
       read_as<DraftSendInput>,
       R"({"draftId":)" UUID R"(,"rev":3})",
       {}},
      {"send track days above", read_as<DraftSendInput>,
       R"({"draftId":)" UUID R"(,"rev":3,"trackDays":65536})", K::kInvalidValue},
      {"paths empty",
       read_as<DraftAttachPathsInput>,
       R"({"draftId":)" UUID R"(,"paths":[],"dialog":true})",
       {}},
      {"paths missing", read_as<DraftAttachPathsInput>, R"({"draftId":)" UUID R"(})",
       K::kMissingField, "`paths`"},
      {"dialog text", read_as<DraftAttachPathsInput>,
       R"({"draftId":)" UUID R"(,"paths":[],"dialog":"yes"})", K::kInvalidType},
      {"attachment ids",
       read_as<DraftAttachFromMessagesInput>,
       R"({"draftId":)" UUID R"(,"attachmentIds":[1,2]})",
       {}},
      {"attachment id uuid", read_as<DraftAttachFromMessagesInput>,
       R"({"draftId":)" UUID R"(,"attachmentIds":[)" UUID R"(]})", K::kInvalidType},
      {"bytes without mime", read_as<DraftAttachBytesInput>,
       R"({"draftId":)" UUID R"(,"filename":"a","dataBase64":"!"})", K::kMissingField, "`mime`"},
      {"bytes not base64",
       read_as<DraftAttachBytesInput>,
       R"({"draftId":)" UUID R"(,"filename":"a","mime":"x/y","dataBase64":"!!"})",
       {}},
      {"list empty", read_as<DraftListInput>, R"({})", {}},
      {"list mine", read_as<DraftListInput>, R"({"filter":"mine","accountIds":[1,2]})", {}},
      {"list filter case", read_as<DraftListInput>, R"({"filter":"Mine"})", K::kUnknownVariant},
      {"draft id braces",
       read_as<DraftIdInput>,
       R"({"draftId":"{0190A5B8-1C2D-7E3F-8A4B-5C6D7E8F9A0B}"})",
       {}},
      {"draft id number", read_as<DraftIdInput>, R"({"draftId":5})", K::kInvalidType,
       "a formatted UUID string"},
      {"draft id wrong key", read_as<DraftIdInput>, R"({"id":5})", K::kUnknownField, "`draftId`"},
      {"send array without track days", read_as<DraftSendInput>, R"([)" UUID R"(,3])",
       K::kInvalidLength, "invalid length 2, expected struct DraftSendInput with 3 elements"},
      {"send array of three", read_as<DraftSendInput>, R"([)" UUID R"(,3,null])", {}},
      {"send array of four", read_as<DraftSendInput>, R"([)" UUID R"(,3,null,null])",
       K::kInvalidLength, "fewer elements in array"},
      {"list empty array", read_as<DraftListInput>, R"([])", K::kInvalidLength,
       "struct DraftListInput with 3 elements"},
      {"list array of nulls", read_as<DraftListInput>, R"([null,null,null])", {}},
      {"paths array short", read_as<DraftAttachPathsInput>, R"([)" UUID R"(,[]])",
       K::kInvalidLength, "struct DraftAttachPathsInput with 3 elements"},
      {"paths null", read_as<DraftAttachPathsInput>, R"({"draftId":)" UUID R"(,"paths":null})",
       K::kInvalidType, "a sequence"},
      {"from messages array short", read_as<DraftAttachFromMessagesInput>, R"([)" UUID R"(])",
       K::kInvalidLength, "struct DraftAttachFromMessagesInput with 2 elements"},
      {"bytes array short", read_as<DraftAttachBytesInput>, R"([)" UUID R"(,"a","x/y"])",
       K::kInvalidLength, "struct DraftAttachBytesInput with 4 elements"},
      {"bytes reports filename first", read_as<DraftAttachBytesInput>, R"({"draftId":)" UUID R"(})",
       K::kMissingField, "`filename`"},
      {"update reports draftId first", read_as<DraftUpdateInput>, R"({"patch":{}})",
       K::kMissingField, "`draftId`"},
      {"update patch null", read_as<DraftUpdateInput>,
       R"({"draftId":)" UUID R"(,"baseRev":1,"patch":null})", K::kInvalidType},
      {"update array short", read_as<DraftUpdateInput>, R"([)" UUID R"(,1])", K::kInvalidLength,
       "struct DraftUpdateInput with 3 elements"},
      {"address array of one", read_as<DraftCreateInput>, R"({"mode":"new","to":[["a@x.org"]]})",
       K::kInvalidLength, "struct AddressInput with 2 elements"},
      {"address array of two",
       read_as<DraftCreateInput>,
       R"({"mode":"new","to":[[null,"a@x.org"]]})",
       {}},
      {"create account above i64", read_as<DraftCreateInput>,
       R"({"mode":"new","accountId":9223372036854775808})", K::kInvalidValue, "i64"},
      {"create account exponent", read_as<DraftCreateInput>, R"({"mode":"new","accountId":7e0})",
       K::kInvalidType, "i64"},
      {"list account text", read_as<DraftListInput>, R"({"accountIds":[1,"2"]})", K::kInvalidType,
       "i64"},
  };
  // The row's name identifies the failing case, because this one line runs the whole table.
  for (const auto& c : cases) expect_read(c);
}

// The draft as draft.get answers it, read back whole.
TEST(DraftRecord, ReadAndRefuse) {
  // Every key of the record; each case replaces or removes some.
  const auto draft = [](const std::string& changed) {
    // The optional keys are present as null here, which lets later checks remove them and compare
    // the two results. The body and the lease appear in their smallest accepted forms.
    std::string keys = R"("draftId":)" UUID R"(,"accountId":7,"identityId":null,"from":null,)"
                       R"("to":[{"name":null,"address":"a@x.org","participantId":null}],"cc":[],)"
                       R"("bcc":[],"subject":"S","body":{"type":"doc"},"attachments":[],)"
                       R"("rev":3,"state":"editing","origin":"mcp","remoteState":"local_only",)"
                       R"("mode":"new","threadId":null,"replyToMessageId":null,)"
                       R"("signatureId":null,"trackDays":null,"untouchedByUser":true,)"
                       R"("factsChangedAt":null,"activeJobId":null,"commitments":[],)"
                       R"("conflictCopyOf":null,"lease":{"draftId":)" UUID R"(,"acquired":false},)"
                       R"("createdAt":1,"updatedAt":2)";
    // The change is appended last so that it wins over the same key in the base. It must be empty
    // or start with a comma: ,"to":[] replaces the one-recipient list given above.
    return "{" + keys + changed + "}";
  };
  // A repeated key of a parsed value keeps the last one, so a case overrides by adding.
  const std::string texts[] = {
      draft(""),
      draft(R"(,"priority":"high")"),
      draft(R"(,"trackDays":0,"state":"ai_proposed","remoteState":"conflict")"),
      draft(R"(,"from":{"name":"Me","address":"me@x.org"})"),
      draft(R"(,"to":null)"),
      draft(R"(,"to":[])"),
      draft(R"(,"bcc":"b@x.org")"),
      draft(R"(,"lease":null)"),
      draft(R"(,"accountId":"7")"),
      draft(R"(,"rev":4294967296)"),
      draft(R"(,"trackDays":65536)"),
      draft(R"(,"state":"AI_PROPOSED")"),
      draft(R"(,"state":"archived")"),
      draft(R"(,"attachments":[{"id":"a","filename":"f","mime":"x/y","size":1}])"),
      draft(
          R"(,"attachments":[{"id":"a","filename":"f","mime":"x/y","size":1,"danger":"in_app"}])"),
      draft(R"(,"commitments":null)"),
      draft(R"(,"state":{"locked":null},"origin":{"ai":null})"),
      draft(R"(,"state":{"locked":{}})"),
      draft(R"(,"state":{})"),
      draft(R"(,"mode":1)"),
      draft(
          R"(,"attachments":[{"id":"a","filename":"f","mime":"x/y","size":-1,"danger":"in_app"}])"),
      draft(R"(,"attachments":[["a","f","x/y",18446744073709551615,"save_only"]])"),
      draft(R"(,"attachments":[["a","f","x/y",1]])"),
      draft(R"(,"lease":[)" UUID R"(,null,null,true])"),
      draft(R"(,"lease":[)" UUID R"(,null,null])"),
      draft(R"(,"lease":{"draftId":)" UUID R"(,"acquired":true,"priority":1,"holder":null})"),
      draft(R"(,"commitments":[{"commitmentId":)" UUID
            R"(,"kind":"money","text":"5 EUR","resolved":false,"note":[1]}])"),
      draft(R"(,"commitments":[[)" UUID R"(,"meeting","x"]])"),
      draft(R"(,"commitments":[{"commitmentId":"c1","kind":"money","text":"x","resolved":false}])"),
      draft(R"(,"activeJobId":"job-1")"),
      draft(R"(,"rev":-1)"),
      draft(R"(,"rev":3.0)"),
      draft(R"(,"trackDays":-1)"),
      draft(R"(,"threadId":"5")"),
      draft(R"(,"factsChangedAt":-5,"conflictCopyOf":)" UUID R"()"),
      draft(R"(,"from":{"address":"me@x.org","participantId":4,"x":1})"),
      draft(R"(,"rev":4294967295,"trackDays":65535)"),
      draft(
          R"(,"attachments":[{"id":"a","filename":"f","mime":"x/y","size":1.0,"danger":"in_app"}])"),
      draft(R"(,"accountId":9223372036854775808)"),
      draft(R"(,"untouchedByUser":null)"),
      draft(R"(,"lease":{"draftId":)" UUID R"(,"acquired":true,"expiresAt":"1"})"),
  };
  // Rows refer to texts by position, so inserting a text means shifting the indexes after it, and
  // texts must outlive this table because the rows keep pointers from c_str(). Unlike the inputs,
  // the record skips unknown keys, in nested leases and commitments too. An attachment size may
  // reach 18446744073709551615, while -1 is an invalid value and 1.0 an invalid type. An
  // enumeration given as a one-key object needs null inside: {"locked":null} reads, {"locked":{}}
  // does not.
  const NamedReadCase cases[] = {
      {"whole", read_as<Draft>, texts[0].c_str(), {}},
      {"a later key", read_as<Draft>, texts[1].c_str(), {}},
      {"zero track days", read_as<Draft>, texts[2].c_str(), {}},
      {"from as typed", read_as<Draft>, texts[3].c_str(), {}},
      {"to null", read_as<Draft>, texts[4].c_str(), K::kInvalidType},
      {"to empty", read_as<Draft>, texts[5].c_str(), {}},
      {"bcc text", read_as<Draft>, texts[6].c_str(), K::kInvalidType},
      {"lease null", read_as<Draft>, texts[7].c_str(), K::kInvalidType},
      {"account text", read_as<Draft>, texts[8].c_str(), K::kInvalidType},
      {"rev above", read_as<Draft>, texts[9].c_str(), K::kInvalidValue},
      {"track days above", read_as<Draft>, texts[10].c_str(), K::kInvalidValue},
      {"state capitals", read_as<Draft>, texts[11].c_str(), K::kUnknownVariant},
      {"state unknown", read_as<Draft>, texts[12].c_str(), K::kUnknownVariant},
      {"attachment without danger", read_as<Draft>, texts[13].c_str(), K::kMissingField,
       "`danger`"},
      {"attachment in app", read_as<Draft>, texts[14].c_str(), {}},
      {"commitments null", read_as<Draft>, texts[15].c_str(), K::kInvalidType},
      {"state and origin as one-key objects", read_as<Draft>, texts[16].c_str(), {}},
      {"state one-key empty object", read_as<Draft>, texts[17].c_str(), K::kInvalidType},
      {"state empty object", read_as<Draft>, texts[18].c_str(), K::kInvalidValue},
      {"mode by position", read_as<Draft>, texts[19].c_str(), K::kInvalidType},
      {"negative size", read_as<Draft>, texts[20].c_str(), K::kInvalidValue},
      {"attachment array", read_as<Draft>, texts[21].c_str(), {}},
      {"attachment array short", read_as<Draft>, texts[22].c_str(), K::kInvalidLength},
      {"lease array", read_as<Draft>, texts[23].c_str(), {}},
      {"lease array short", read_as<Draft>, texts[24].c_str(), K::kInvalidLength},
      {"lease later key", read_as<Draft>, texts[25].c_str(), {}},
      {"commitment later key", read_as<Draft>, texts[26].c_str(), {}},
      {"commitment array short", read_as<Draft>, texts[27].c_str(), K::kInvalidLength},
      {"commitment id not a uuid", read_as<Draft>, texts[28].c_str(), K::kInvalidUuid},
      {"job id not a uuid", read_as<Draft>, texts[29].c_str(), K::kInvalidUuid},
      {"rev negative", read_as<Draft>, texts[30].c_str(), K::kInvalidValue},
      {"rev fraction", read_as<Draft>, texts[31].c_str(), K::kInvalidType},
      {"track days negative", read_as<Draft>, texts[32].c_str(), K::kInvalidValue},
      {"thread text", read_as<Draft>, texts[33].c_str(), K::kInvalidType},
      {"negative time and a copy", read_as<Draft>, texts[34].c_str(), {}},
      {"from with a later key", read_as<Draft>, texts[35].c_str(), {}},
      {"widths at their top", read_as<Draft>, texts[36].c_str(), {}},
      {"size with a fraction", read_as<Draft>, texts[37].c_str(), K::kInvalidType},
      {"account past the signed range", read_as<Draft>, texts[38].c_str(), K::kInvalidValue},
      {"required flag null", read_as<Draft>, texts[39].c_str(), K::kInvalidType},
      {"lease expiry as text", read_as<Draft>, texts[40].c_str(), K::kInvalidType},
  };
  // The table is run before the checks below, which reuse texts[0], the unchanged draft.
  for (const auto& c : cases) expect_read(c);
  // Without a lease the record does not read; absent optional keys read as none.
  auto no_lease = nlohmann::json::parse(texts[0]);
  // The lease is an object even when nobody holds one, with acquired false, so leaving the key out
  // is an error and not a way of saying none.
  no_lease.erase("lease");
  EXPECT_FALSE(from_value<Draft>(no_lease).has_value());
  // Parsed afresh, because the value above has already lost its lease.
  auto sparse = nlohmann::json::parse(texts[0]);
  // These nine keys are the optional ones, and the base text holds each of them as null.
  for (const char* key : {"from", "identityId", "threadId", "replyToMessageId", "signatureId",
                          "trackDays", "factsChangedAt", "activeJobId", "conflictCopyOf"}) {
    sparse.erase(key);
  }
  // The sparse text and the full one must give equal drafts, which shows that an absent key and a
  // null one read alike.
  EXPECT_EQ(read_ok<Draft>(sparse.dump().c_str()), read_ok<Draft>(texts[0].c_str()));
  // The array form holds all 27 values in key order, the optional ones as null.
  const auto whole = nlohmann::json::parse(texts[0]);
  // Built by hand because nlohmann::json keeps object keys sorted by name, so walking the object
  // would give alphabetical order and not the order of the fields.
  nlohmann::json positional = nlohmann::json::array();
  // This list is the positional contract of the record. Moving or inserting a field changes what
  // each later position means, and this list has to follow.
  for (const char* key : {"draftId",
                          "accountId",
                          "identityId",
                          "from",
                          "to",
                          "cc",
                          "bcc",
                          "subject",
                          "body",
                          "attachments",
                          "rev",
                          "state",
                          "origin",
                          "remoteState",
                          "mode",
                          "threadId",
                          "replyToMessageId",
                          "signatureId",
                          "trackDays",
                          "untouchedByUser",
                          "factsChangedAt",
                          "activeJobId",
                          "commitments",
                          "conflictCopyOf",
                          "lease",
                          "createdAt",
                          "updatedAt"}) {
    // at() throws when the base text lacks a listed key, so a misspelt name cannot slip in as
    // null.
    positional.push_back(whole.at(key));
  }
  // Both forms must give the same draft, not merely read without error; two neighbouring fields of
  // the same type in swapped order would show here if their values differ.
  EXPECT_EQ(read_ok<Draft>(positional.dump().c_str()), read_ok<Draft>(texts[0].c_str()));
  // Copied before the original is shortened below, so the two length checks start from the same 27
  // values.
  auto longer = positional;
  // Even a null beyond the last field counts as an element, which makes 28.
  longer.push_back(nullptr);
  // read_as gives back just the error, if there was one. A read that wrongly succeeds falls back
  // to a default DecodeError, whose kind is then compared.
  EXPECT_EQ(read_as<Draft>(longer).value_or(DecodeError{}).kind, K::kInvalidLength);
  // Removes updatedAt, leaving 26 values. The array is too short although what remains is valid.
  positional.erase(positional.end() - 1);
  EXPECT_EQ(read_as<Draft>(positional).value_or(DecodeError{}).kind, K::kInvalidLength);
  // In object form a lease needs its draft id and the acquired flag; holder and expiry may be
  // absent and then read as none.
  const auto lease = read_ok<LeaseInfo>(R"({"draftId":)" UUID R"(,"acquired":true})");
  EXPECT_FALSE(lease.holder.has_value());
  EXPECT_FALSE(lease.expires_at.has_value());
  EXPECT_TRUE(lease.acquired);
}

// A required key left out is a missing field, whatever its type; a later key is skipped
// however deep its value; widths, words and the nested records' own keys at their edges.
TEST(DraftRecord, AbsentKeysLaterKeysAndEdges) {
  // The smallest object that still reads as a draft: the nine optional keys are left out
  // altogether. It is a function so that each case gets a fresh value to change.
  const auto base = [] {
    return nlohmann::json::parse(
        R"({"draftId":)" UUID R"(,"accountId":7,"to":[],"cc":[],"bcc":[],"subject":"S",)"
        R"("body":{"type":"doc"},"attachments":[],"rev":3,"state":"editing","origin":"mcp",)"
        R"("remoteState":"local_only","mode":"new","untouchedByUser":true,"commitments":[],)"
        R"("lease":{"draftId":)" UUID R"(,"acquired":false},"createdAt":1,"updatedAt":2})");
  };
  // The base has to read on its own. Otherwise a refusal below could come from the base and not
  // from the one key that the case changes.
  ASSERT_TRUE(from_value<Draft>(base()).has_value());
  // Builds the number 1 inside 300 nested arrays. It is stored under a key the record does not
  // know, so the reader has to pass over the whole value without refusing it for its depth.
  std::string deep = "1";
  for (int i = 0; i < 300; ++i) deep = "[" + deep + "]";
  // Integers outside the parser's 64-bit types become floating-point numbers, which explains the
  // differing kinds. 18446744073709551616 fits no integer type and is an invalid type for a size.
  // 9223372036854775808 still fits an unsigned integer, so as createdAt it is an invalid value.
  // -9223372036854775809 again becomes a double and is an invalid type, while one more, the signed
  // minimum, reads.
  struct Case {
    const char* name;
    // The key to change. It need not be in the base: trackDays, priority and from are added by
    // their cases.
    const char* key;
    std::string value;  // empty: the key is removed
    // An empty optional means that the changed draft must still read.
    std::optional<K> kind;
  } cases[] = {
      {"no lease", "lease", "", K::kMissingField},
      {"no to", "to", "", K::kMissingField},
      {"no attachments", "attachments", "", K::kMissingField},
      {"no untouched", "untouchedByUser", "", K::kMissingField},
      {"size 2^64", "attachments",
       R"([{"id":"a","filename":"f","mime":"x/y","size":18446744073709551616,"danger":"in_app"}])",
       K::kInvalidType},
      {"created past i64", "createdAt", "9223372036854775808", K::kInvalidValue},
      {"created least i64", "createdAt", "-9223372036854775808", std::nullopt},
      {"updated below i64", "updatedAt", "-9223372036854775809", K::kInvalidType},
      {"track days fraction", "trackDays", "1.5", K::kInvalidType},
      {"rev text", "rev", "\"3\"", K::kInvalidType},
      {"rev exponent", "rev", "3e0", K::kInvalidType},
      {"state nbsp", "state", "\"editing\u00a0\"", K::kUnknownVariant},
      {"state two keys", "state", R"({"editing":null,"sent":null})", K::kInvalidValue},
      {"origin upper", "origin", "\"MCP\"", K::kUnknownVariant},
      {"mode reply_all", "mode", "\"reply_all\"", std::nullopt},
      {"later key deep", "priority", deep, std::nullopt},
      {"lease no acquired", "lease", R"({"draftId":)" UUID R"(})", K::kMissingField},
      {"lease no draft", "lease", R"({"acquired":true})", K::kMissingField},
      {"lease array long", "lease", R"([)" UUID R"(,null,null,true,1])", K::kInvalidLength},
      {"lease holder", "lease", R"([)" UUID R"(,"w",5,true])", std::nullopt},
      {"from array", "from", R"([null,"a@x.org",null])", std::nullopt},
      {"body null", "body", "null", K::kInvalidType},
      {"account negative", "accountId", "-1", std::nullopt},
      {"job id braces", "activeJobId", "\"{0190a5b8-1c2d-7e3f-8a4b-5c6d7e8f9a0b}\"", std::nullopt},
      {"commitment kind caps", "commitments",
       R"([{"commitmentId":)" UUID R"(,"kind":"Money","text":"x","resolved":false}])",
       K::kUnknownVariant},
      {"commitment no resolved", "commitments",
       R"([{"commitmentId":)" UUID R"(,"kind":"money","text":"x"}])", K::kMissingField},
      {"danger unknown", "attachments",
       R"([{"id":"a","filename":"f","mime":"x/y","size":1,"danger":"openable ","x":[]}])",
       K::kUnknownVariant},
      {"identity text", "identityId", "\"1\"", K::kInvalidType},
  };
  for (const auto& c : cases) {
    // Adds the case name to any failure in this round, since the checks are shared by the whole
    // table.
    SCOPED_TRACE(c.name);
    auto v = base();
    // An empty string is not JSON text, so it can stand for removal without hiding a real value. A
    // JSON null is spelled out as "null", as in the body case.
    if (c.value.empty()) {
      v.erase(c.key);
    } else {
      // Indexing inserts the key when it is absent and replaces its value otherwise, so one line
      // serves both kinds of case.
      v[c.key] = nlohmann::json::parse(c.value);
    }
    auto got = from_value<Draft>(v);
    if (!c.kind) {
      EXPECT_TRUE(got.has_value()) << (got ? "" : got.error().message);
    } else {
      // An assertion is needed because the next line reads the error, which exists only after a
      // refusal. If it fails, the remaining cases are not run.
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().kind, *c.kind) << got.error().message;
    }
  }
}

// A patch field has three states, carried by a type tag and an optional value: keep leaves the
// draft's value, set replaces it and clear removes it. An absent field reads as keep, but null is
// refused, so a caller cannot clear something by sending null. The two list fields are plain
// nullable lists and do accept null.
TEST(DraftPatch, PatchesKeepSetAndClear) {
  // The array form has ten positions: eight patches, then removeAttachments and
  // resolveCommitments. The patches must be written out even to keep, and just the last two may be
  // null. Inside a patch unknown keys are skipped, while the record around it and each address
  // refuse them. A value placed before its tag is held and then checked as usual, so
  // {"value":65536,"type":"set"} still fails the 16-bit range. Keep and clear take no value except
  // null.
  const NamedReadCase cases[] = {
      {"empty", read_as<DraftPatch>, R"({})", {}},
      {"empty array", read_as<DraftPatch>, R"([])", K::kInvalidLength,
       "struct DraftPatch with 10 elements"},
      {"array of eight patches", read_as<DraftPatch>,
       R"([{"type":"keep"},{"type":"keep"},{"type":"keep"},{"type":"keep"},{"type":"keep"},)"
       R"({"type":"keep"},{"type":"keep"},{"type":"keep"}])",
       K::kInvalidLength, "struct DraftPatch with 10 elements"},
      {"array of ten",
       read_as<DraftPatch>,
       R"([{"type":"keep"},{"type":"keep"},{"type":"keep"},{"type":"keep"},{"type":"set","value":"S"},)"
       R"({"type":"keep"},{"type":"clear"},{"type":"keep"},null,null])",
       {}},
      {"subject null", read_as<DraftPatch>, R"({"subject":null})", K::kInvalidType,
       "adjacently tagged enum Patch"},
      {"subject set null", read_as<DraftPatch>, R"({"subject":{"type":"set","value":null}})",
       K::kInvalidType, "a string"},
      {"subject set without value", read_as<DraftPatch>, R"({"subject":{"type":"set"}})",
       K::kMissingField, "`value`"},
      {"value without type", read_as<DraftPatch>, R"({"subject":{"value":"Hello"}})",
       K::kMissingField, "`type`"},
      {"clear with value", read_as<DraftPatch>, R"({"subject":{"type":"clear","value":"x"}})",
       K::kInvalidType, "unit variant Patch::Clear"},
      {"keep array short", read_as<DraftPatch>, R"({"subject":["keep"]})", K::kInvalidLength},
      {"capital set", read_as<DraftPatch>, R"({"subject":{"type":"Set","value":"x"}})",
       K::kUnknownVariant},
      {"track days max", read_as<DraftPatch>, R"({"trackDays":{"type":"set","value":65535}})", {}},
      {"track days above", read_as<DraftPatch>, R"({"trackDays":{"type":"set","value":65536}})",
       K::kInvalidValue},
      {"track days negative", read_as<DraftPatch>, R"({"trackDays":{"type":"set","value":-1}})",
       K::kInvalidValue},
      {"identity beyond i64", read_as<DraftPatch>,
       R"({"identityId":{"type":"set","value":9223372036854775808}})", K::kInvalidValue},
      {"empty array patch", read_as<DraftPatch>, R"({"subject":[]})", K::kInvalidLength,
       "adjacently tagged enum Patch"},
      {"set array short", read_as<DraftPatch>, R"({"subject":["set"]})", K::kInvalidLength,
       "adjacently tagged enum Patch"},
      {"array third element", read_as<DraftPatch>, R"({"subject":["set","x",1]})",
       K::kInvalidLength, "fewer elements in array"},
      {"array tag not text", read_as<DraftPatch>, R"({"subject":[{"set":null},"x"]})",
       K::kInvalidType, "variant identifier"},
      {"array keep with value", read_as<DraftPatch>, R"({"subject":["keep","x"]})", K::kInvalidType,
       "unit variant Patch::Keep"},
      {"array tag by index", read_as<DraftPatch>, R"({"subject":[1,"x"]})", K::kInvalidType,
       "variant identifier"},
      {"array tag names nothing", read_as<DraftPatch>, R"({"subject":["put","x"]})",
       K::kUnknownVariant, "`keep`, `set`, `clear`"},
      {"keep value not null", read_as<DraftPatch>, R"({"subject":{"value":1,"type":"keep"}})",
       K::kInvalidType, "unit variant Patch::Keep"},
      {"value before a set tag", read_as<DraftPatch>,
       R"({"trackDays":{"value":65536,"type":"set"}})", K::kInvalidValue},
      {"track days fraction", read_as<DraftPatch>, R"({"trackDays":{"type":"set","value":2.5}})",
       K::kInvalidType},
      {"address extra key", read_as<DraftPatch>,
       R"({"bcc":{"type":"set","value":[{"address":"a@x.org","x":1}]}})", K::kUnknownField},
      {"commitment not uuid", read_as<DraftPatch>, R"({"resolveCommitments":["x"]})",
       K::kInvalidUuid, "UUID parsing failed: "},
      {"unknown key", read_as<DraftPatch>, R"({"from":"x"})", K::kUnknownField,
       "`removeAttachments`, `resolveCommitments`"},
      {"array of eleven", read_as<DraftPatch>,
       R"([{"type":"keep"},{"type":"keep"},{"type":"keep"},{"type":"keep"},{"type":"keep"},)"
       R"({"type":"keep"},{"type":"keep"},{"type":"keep"},null,null,null])",
       K::kInvalidLength, "fewer elements in array"},
      {"array of nine", read_as<DraftPatch>,
       R"([{"type":"keep"},{"type":"keep"},{"type":"keep"},{"type":"keep"},{"type":"keep"},)"
       R"({"type":"keep"},{"type":"keep"},{"type":"keep"},null])",
       K::kInvalidLength, "invalid length 9, expected struct DraftPatch with 10 elements"},
      {"remove attachments null", read_as<DraftPatch>, R"({"removeAttachments":null})", {}},
      {"array with a null patch", read_as<DraftPatch>,
       R"([null,{"type":"keep"},{"type":"keep"},{"type":"keep"},{"type":"keep"},)"
       R"({"type":"keep"},{"type":"keep"},{"type":"keep"},null,null])",
       K::kInvalidType, "adjacently tagged enum Patch"},
      {"remove attachment number", read_as<DraftPatch>, R"({"removeAttachments":["a",1]})",
       K::kInvalidType, "a string"},
      {"extra key holding containers",
       read_as<DraftPatch>,
       R"({"subject":{"x":{"type":"clear","value":[1]},"type":"set","value":"x"}})",
       {}},
      {"address list set null", read_as<DraftPatch>, R"({"cc":{"type":"set","value":null}})",
       K::kInvalidType, "a sequence"},
      {"identity set as text", read_as<DraftPatch>, R"({"identityId":{"type":"set","value":"1"}})",
       K::kInvalidType},
      {"tag object of two keys", read_as<DraftPatch>,
       R"({"subject":{"type":{"set":null,"keep":null},"value":"x"}})", K::kInvalidValue},
      {"array clear", read_as<DraftPatch>, R"({"subject":["clear",null]})", {}},
  };
  // These rows go through parsed JSON, so they cannot show repeated keys. The next loop covers
  // those from text.
  for (const auto& c : cases) expect_read(c);

  // A repeated tag or value, held or read, only shows in the text.
  for (const auto* text : {R"({"subject":{"type":"set","value":"x","type":"set"}})",
                           R"({"subject":{"value":"x","value":"y","type":"set"}})",
                           R"({"subject":{"type":"keep","value":null,"value":null}})",
                           R"({"subject":{"value":"x","type":"set","value":"x"}})"}) {
    // Reading from text keeps both occurrences visible. The four texts repeat the tag, a value
    // held before the tag, a null value under keep, and a value seen once before the tag and once
    // after it.
    auto read = from_text<DraftPatch>(text);
    // The error is read on the next line, so a text that is accepted has to stop the test here.
    ASSERT_FALSE(read.has_value()) << text;
    EXPECT_EQ(read.error().kind, K::kDuplicateField) << text << " " << read.error().message;
  }

  // Mixes the accepted spellings in one record: a value before its tag, an unknown key inside a
  // patch, a tag given as a one-key object, a keep with a null value and an empty list. One patch
  // being read in an unusual form must not disturb its neighbours.
  auto patch = read_ok<DraftPatch>(
      R"({"subject":{"value":"Hello","type":"set","note":1},"signatureId":{"type":{"clear":null}},)"
      R"("body":{"type":"set","value":{"type":"doc"}},"cc":{"type":"keep","value":null},)"
      R"("removeAttachments":[]})");
  EXPECT_TRUE(patch.subject.is_set());
  // The value came before the tag, so it had to be held until "set" told the reader what to do
  // with it.
  EXPECT_EQ(patch.subject.value, "Hello");
  // The tag was {"clear":null}, which names the same variant as the plain text "clear".
  EXPECT_TRUE(patch.signature_id.is_clear());
  ASSERT_TRUE(patch.body.is_set());
  // A document with a type and no content key reads as one with an empty content list.
  EXPECT_TRUE(patch.body.value.content.empty());
  // This patch was sent as an explicit keep with a null value; the next one was not sent at all.
  // Both end up in the same state.
  EXPECT_TRUE(patch.cc.is_keep());
  EXPECT_TRUE(patch.to.is_keep());
  // An empty list that was sent stays present, while the list that was not sent stays none. The
  // optional is asserted before it is dereferenced.
  ASSERT_TRUE(patch.remove_attachments.has_value());
  EXPECT_TRUE(patch.remove_attachments->empty());
  EXPECT_FALSE(patch.resolve_commitments.has_value());

  auto addresses = read_ok<DraftPatch>(R"({"to":{"type":"set","value":[{"address":"a@x.org"}]}})");
  ASSERT_TRUE(addresses.to.is_set());
  // The size is asserted because the next line takes the first element.
  ASSERT_EQ(addresses.to.value.size(), 1U);
  // Inside a patch an address follows the same rule as elsewhere: without a name key the name is
  // none, not an empty string.
  EXPECT_FALSE(addresses.to.value[0].name.has_value());
}

TEST(DraftPatch, WritesOnlyWhatChanges) {
  DraftPatch patch;
  // Setting an empty subject is a change with a value and must not be mistaken for clearing it.
  // The expected text therefore holds a set with "" as its value.
  patch.subject = wire::Patch<std::string>::set("");
  patch.track_days = wire::Patch<std::uint16_t>::clear();
  // Patches left at keep are omitted, but the two lists are written even when there is none, as
  // null. Of the ten fields just four appear: one set, one clear and two nulls.
  EXPECT_EQ(to_text(patch).value(),
            R"({"subject":{"type":"set","value":""},"trackDays":{"type":"clear"},)"
            R"("removeAttachments":null,"resolveCommitments":null})");
  // Leaving out the kept patches loses nothing, because an absent patch reads as keep. The value
  // read back therefore equals the one that was written, field by field.
  auto back = from_text<DraftPatch>(to_text(patch).value());
  ASSERT_TRUE(back.has_value()) << back.error().message;
  EXPECT_EQ(*back, patch);
}

// Checks the smaller compose inputs for the same rules as the draft inputs: unknown keys are
// refused, identifiers are signed 64-bit integers, and the array form has a fixed length in which
// null is accepted where the key is optional.
TEST(ComposeInputs, MailtoLeasesConflictsAndSignatures) {
  // An unknown key is reported ahead of a missing one: {"x":1} for a mailto input names x although
  // url is absent too. With several keys missing the first in field order is named, so an empty
  // signature upsert reports name and not body. A choice may be a one-key object holding null; two
  // keys are an invalid value and a payload of 1 an invalid type. The minimum -9223372036854775808
  // reads as an identifier, 3.0 does not.
  const NamedReadCase cases[] = {
      {"signature list empty", read_as<SignatureListInput>, R"({})", {}},
      {"signature list account", read_as<SignatureListInput>, R"({"accountId":3})", {}},
      {"signature list account text", read_as<SignatureListInput>, R"({"accountId":"3"})",
       K::kInvalidType},
      {"signature list wrong key", read_as<SignatureListInput>, R"({"account":3})",
       K::kUnknownField, "`accountId`"},
      {"mailto url only", read_as<DraftFromMailtoInput>, R"({"url":"mailto:a@x.org"})", {}},
      {"mailto without url", read_as<DraftFromMailtoInput>, R"({"accountId":1})", K::kMissingField,
       "`url`"},
      {"mailto url number", read_as<DraftFromMailtoInput>, R"({"url":5})", K::kInvalidType},
      {"mailto array", read_as<DraftFromMailtoInput>, R"(["mailto:a@x.org",null])", {}},
      {"mailto array short", read_as<DraftFromMailtoInput>, R"(["mailto:a@x.org"])",
       K::kInvalidLength, "struct DraftFromMailtoInput with 2 elements"},
      {"mailto array long", read_as<DraftFromMailtoInput>, R"(["m",null,1])", K::kInvalidLength,
       "fewer elements in array"},
      {"lease take over null",
       read_as<LeaseAcquireInput>,
       R"({"draftId":)" UUID R"(,"takeOver":null})",
       {}},
      {"lease take over text", read_as<LeaseAcquireInput>,
       R"({"draftId":)" UUID R"(,"takeOver":"true"})", K::kInvalidType},
      {"conflict keep both",
       read_as<ResolveConflictInput>,
       R"({"draftId":)" UUID R"(,"choice":{"keep_both":null}})",
       {}},
      {"conflict unknown", read_as<ResolveConflictInput>,
       R"({"draftId":)" UUID R"(,"choice":"mine"})", K::kUnknownVariant,
       "`keep_mine`, `use_theirs`, `keep_both`"},
      {"conflict number", read_as<ResolveConflictInput>, R"({"draftId":)" UUID R"(,"choice":1})",
       K::kInvalidType, "string or map"},
      {"upsert minimal",
       read_as<SignatureUpsertInput>,
       R"({"name":"Work","body":{"type":"doc"}})",
       {}},
      {"upsert without name and body", read_as<SignatureUpsertInput>, R"({})", K::kMissingField,
       "`name`"},
      {"upsert without body", read_as<SignatureUpsertInput>, R"({"name":"W"})", K::kMissingField,
       "`body`"},
      {"upsert default number", read_as<SignatureUpsertInput>,
       R"({"name":"W","body":{"type":"doc"},"isDefault":1})", K::kInvalidType},
      {"upsert extra key", read_as<SignatureUpsertInput>,
       R"({"name":"W","body":{"type":"doc"},"html":""})", K::kUnknownField,
       "`signatureId`, `name`, `body`, `identityId`, `isDefault`"},
      {"signature id null", read_as<SignatureIdInput>, R"({"signatureId":null})", K::kInvalidType},
      {"signature id above i64", read_as<SignatureIdInput>,
       R"({"signatureId":9223372036854775808})", K::kInvalidValue},
      // Choices are exact: another case or a hyphen is another name.
      {"conflict other case", read_as<ResolveConflictInput>,
       R"({"draftId":)" UUID R"(,"choice":"Keep_Both"})", K::kUnknownVariant},
      {"conflict hyphen", read_as<ResolveConflictInput>,
       R"({"draftId":)" UUID R"(,"choice":"keep-both"})", K::kUnknownVariant},
      {"conflict map of two", read_as<ResolveConflictInput>,
       R"({"draftId":)" UUID R"(,"choice":{"keep_both":null,"keep_mine":null}})", K::kInvalidValue,
       "map with a single key"},
      // Identifiers are signed 64-bit integers only; the singular expecting text.
      {"signature list fraction", read_as<SignatureListInput>, R"({"accountId":3.0})",
       K::kInvalidType},
      {"signature list exponent", read_as<SignatureListInput>, R"({"accountId":3e0})",
       K::kInvalidType},
      {"signature list negative", read_as<SignatureListInput>, R"({"accountId":-3})", {}},
      {"signature id i64 min",
       read_as<SignatureIdInput>,
       R"({"signatureId":-9223372036854775808})",
       {}},
      {"signature id array empty", read_as<SignatureIdInput>, R"([])", K::kInvalidLength,
       "struct SignatureIdInput with 1 element"},
      {"draft id array empty", read_as<DraftIdInput>, R"([])", K::kInvalidLength,
       "struct DraftIdInput with 1 element"},
      {"signature list array long", read_as<SignatureListInput>, R"([null,null])",
       K::kInvalidLength, "fewer elements in array"},
      {"upsert array short", read_as<SignatureUpsertInput>, R"([null,"W",{"type":"doc"},null])",
       K::kInvalidLength, "struct SignatureUpsertInput with 5 elements"},
      {"upsert array", read_as<SignatureUpsertInput>, R"([null,"W",{"type":"doc"},null,null])", {}},
      {"upsert number", read_as<SignatureUpsertInput>, R"(5)", K::kInvalidType,
       "struct SignatureUpsertInput"},
      {"lease text", read_as<LeaseAcquireInput>, R"("x")", K::kInvalidType,
       "struct LeaseAcquireInput"},
      {"conflict choice missing", read_as<ResolveConflictInput>, R"({"draftId":)" UUID R"(})",
       K::kMissingField, "`choice`"},
      {"conflict choice payload", read_as<ResolveConflictInput>,
       R"({"draftId":)" UUID R"(,"choice":{"keep_both":1}})", K::kInvalidType},
      {"conflict choice null", read_as<ResolveConflictInput>,
       R"({"draftId":)" UUID R"(,"choice":null})", K::kInvalidType},
      {"conflict choice map of an unknown name", read_as<ResolveConflictInput>,
       R"({"draftId":)" UUID R"(,"choice":{"keep":null}})", K::kUnknownVariant,
       "`keep_mine`, `use_theirs`, `keep_both`"},
      // Positional null stands only for an optional key; the name's length is not the reader's.
      {"draft id array null", read_as<DraftIdInput>, R"([null])", K::kInvalidType},
      {"signature list array", read_as<SignatureListInput>, R"([3])", {}},
      {"upsert empty name",
       read_as<SignatureUpsertInput>,
       R"({"name":"","body":{"type":"doc"}})",
       {}},
      {"mailto missing url after an unknown key", read_as<DraftFromMailtoInput>, R"({"x":1})",
       K::kUnknownField, "expected `url` or `accountId`"},
      {"lease take over", read_as<LeaseAcquireInput>, R"([)" UUID R"(,true])", {}},
  };
  // The rows do not depend on one another, so new ones can be added at any place in the table.
  for (const auto& c : cases) expect_read(c);
}

TEST(ComposeSchema, InputsArePublished) {
  // Kept in a named variable because defs below refers into it; a reference into a temporary
  // document would dangle.
  const auto doc = catalogue().schema_document();
  // The document is const, so indexing cannot add a missing key. The later lookups rely on the
  // names that this loop checks.
  const auto& defs = doc["$defs"];
  for (const char* name :
       {"ReplyMode", "DraftFilter", "ConflictChoice", "DraftPatch", "DraftListInput",
        "DraftCreateInput", "DraftUpdateInput", "DraftSendInput", "SignatureUpsertInput"}) {
    EXPECT_TRUE(defs.contains(name)) << name;
  }
  // Publishes the closed form that the readers enforce, as when creating a draft with "bcc" is
  // refused.
  EXPECT_EQ(defs["DraftCreateInput"]["additionalProperties"], false);
  // Of these records only the filter and the autosave input are described.
  for (const char* name :
       {"ReplyMode", "DraftPatch", "DraftListInput", "DraftCreateInput", "DraftSendInput"}) {
    // The absence is checked too, so adding a description to one of these types changes the
    // published document and fails here.
    EXPECT_FALSE(defs[name].contains("description")) << name;
  }
  for (const char* name : {"DraftFilter", "DraftUpdateInput"}) {
    EXPECT_TRUE(defs[name].contains("description")) << name;
  }
}

// The four draft inputs are root schemas of their own, closed, with their required keys;
// the patch and the two enumerations are named definitions they refer to.
TEST(ComposeSchema, TheFourDraftInputsAreClosedRootSchemas) {
  // One row per root schema. The schemas are generated while the table is being initialised,
  // before the loop runs.
  struct Case {
    nlohmann::ordered_json schema;
    const char* title;
    // The required keys as JSON text, in the order in which the schema lists them.
    const char* required;
  };
  // The list input requires nothing, which agrees with {} being accepted by its reader. Sending
  // requires the draft id and the revision but not trackDays, which the reader likewise lets a
  // caller omit. The checks after the loop use these rows by index.
  const Case cases[] = {
      {root_schema<DraftListInput>(), "DraftListInput", "[]"},
      {root_schema<DraftCreateInput>(), "DraftCreateInput", R"(["mode"])"},
      {root_schema<DraftUpdateInput>(), "DraftUpdateInput", R"(["draftId","baseRev","patch"])"},
      {root_schema<DraftSendInput>(), "DraftSendInput", R"(["draftId","rev"])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    EXPECT_EQ(c.schema["title"], c.title);
    EXPECT_EQ(c.schema["additionalProperties"], false);
    // The fallback makes an omitted required key equal to an empty list, so the list input passes
    // whichever way the generator expresses that nothing is required.
    EXPECT_EQ(c.schema.value("required", nlohmann::ordered_json::array()),
              nlohmann::ordered_json::parse(c.required));
  }
  // Indexes 0, 1 and 2 are the list, create and update rows. Each root schema has to carry the
  // definitions it refers to, since it is used without the others.
  EXPECT_TRUE(cases[0].schema["$defs"].contains("DraftFilter"));
  EXPECT_TRUE(cases[1].schema["$defs"].contains("ReplyMode"));
  EXPECT_TRUE(cases[2].schema["$defs"].contains("DraftPatch"));
  // The names are compared as an array, so their order counts as well. It is also the order in
  // which the reader's unknown-variant message lists them.
  EXPECT_EQ(cases[1].schema["$defs"]["ReplyMode"]["enum"],
            nlohmann::ordered_json::parse(R"(["new","reply","reply_all","forward"])"));
  EXPECT_EQ(cases[0].schema["$defs"]["DraftFilter"]["enum"],
            nlohmann::ordered_json::parse(R"(["all","mine","ai","mcp"])"));
  // Row 3 is the send input.
  const auto& send = cases[3].schema["properties"];
  // The formats state the widths that the readers enforce: rev goes up to 4294967295 and trackDays
  // up to 65535, and one more is refused in the tables above.
  EXPECT_EQ(send["rev"]["format"], "uint32");
  EXPECT_EQ(send["trackDays"]["format"], "uint16");
}

#undef UUID

}  // namespace
}  // namespace orvel::contract::types::compose

namespace orvel::contract::types::compose {
namespace {

// Reads an enumeration directly from text, where white space and unfinished JSON matter as well as
// the name. A value is either the exact name or an object with that name as its one key and null
// under it.
TEST(DangerClassText, ReadsNamesAndUnitObjects) {
  struct Case {
    const char* text;
    // None means that the text must be refused; the loop does not check for which reason.
    std::optional<DangerClass> want;
  };
  // Space, tab, carriage return and newline are skipped before and inside the value. A form feed,
  // a no-break space and an ideographic space are not, so a general-purpose white-space test would
  // accept too much. The object that lacks its closing brace is refused although its key and null
  // were complete, which means the reader has to go on to the end. A number does not select a
  // value by position.
  const Case cases[] = {
      {R"({"save_only":null})", DangerClass::kSaveOnly},
      {" \t\r\n\"in_app\"", DangerClass::kInApp},
      {R"("openable")", DangerClass::kOpenable},
      {R"("Save_only")", std::nullopt},
      {R"({"save_only":1})", std::nullopt},
      {R"(2)", std::nullopt},
      {"{ \"in_app\"\t: null\n}", DangerClass::kInApp},
      {R"({"save_only":null,"in_app":null})", std::nullopt},
      {R"({"save_only":null)", std::nullopt},
      {R"({})", std::nullopt},
      // Only the four JSON white-space characters may stand before the value, and only
      // null under the one key.
      {"\f\"in_app\"", std::nullopt},
      {"\u00a0\"in_app\"", std::nullopt},
      {"\u3000\"in_app\"", std::nullopt},
      {R"({"save_only":{}})", std::nullopt},
  };
  for (const auto& c : cases) {
    auto read = from_text<DangerClass>(c.text);
    if (c.want) {
      // Asserted before the value is dereferenced; a failure prints the text and the reader's
      // message.
      ASSERT_TRUE(read.has_value()) << c.text << ": " << read.error().message;
      EXPECT_EQ(*read, *c.want) << c.text;
    } else {
      EXPECT_FALSE(read.has_value()) << c.text;
    }
  }
  // The table shows just that this text is refused. Here the message is checked as well: it
  // repeats the name as given and lists the accepted ones in declaration order.
  auto capital = from_text<DangerClass>(R"("Save_only")");
  ASSERT_FALSE(capital.has_value());
  // find returns npos when the part is absent, so the message may have more text around it, such
  // as a position.
  EXPECT_NE(capital.error().message.find(
                "unknown variant `Save_only`, expected one of `openable`, `in_app`, `save_only`"),
            std::string::npos)
      << capital.error().message;
  // A failed write turns into an empty string and shows up as a mismatch, so no separate check for
  // success is needed.
  EXPECT_EQ(to_text(DangerClass::kInApp).value_or(""), "\"in_app\"");
}

// A free JSON value written as column text (a revision's headers): keys in byte order, the
// column escapes, and each number in the shortest digits that read back as it, including
// the doubles whose quick conversion gives a digit too many.
TEST(JsonValueText, SortedKeysColumnEscapesAndShortestNumbers) {
  using nlohmann::json;
  // JSON has no spelling for NaN or the infinities, so the cases expect null in their place.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // Keys sort by byte, so "Z" (0x5A) comes before "z" (0x7A), and the two-byte é, which starts
  // with 0xC3, comes last. Control characters are escaped, by short forms where JSON has them,
  // while 0x7f, the slash and é stay as they are. Whole doubles keep ".0", so 2.0 does not turn
  // into an integer, and negative zero keeps its sign. 0.0001 stays in plain form while 1e-5 takes
  // an exponent of two digits, "1e-05".
  const std::pair<json, std::string> cases[] = {
      {json{{"subject", "x"}, {"identityId", 3}}, R"({"identityId":3,"subject":"x"})"},
      {json{{"\u00e9", 1}, {"z", 2}, {"Z", 3}}, "{\"Z\":3,\"z\":2,\"\u00e9\":1}"},
      {json{{"a", nan}, {"b", json::array({inf, -inf, 1})}}, R"({"a":null,"b":[null,null,1]})"},
      {json("\t\b\f\r\n\x1f\x01\x7f/\u00e9\"\\"),
       "\"\\t\\b\\f\\r\\n\\u001f\\u0001\x7f/\u00e9\\\"\\\\\""},
      {json(-5), "-5"},
      {json(18446744073709551615ULL), "18446744073709551615"},
      {json(nullptr), "null"},
      {json(true), "true"},
      {json(2.0), "2.0"},
      {json(-0.0), "-0.0"},
      {json(0.1), "0.1"},
      {json(1e-5), "1e-05"},
      {json(0.0001), "0.0001"},
      {json(123456789012345.0), "123456789012345.0"},
      {json(1e15), "1e+15"},
      {json(1.5e300), "1.5e+300"},
      {json(4.1752050594835e+78), "4.1752050594835e+78"},
      {json(-2.522923758208279e-228), "-2.522923758208279e-228"},
      {json(3.484060486691407e+210), "3.484060486691407e+210"},
  };
  for (const auto& [value, want] : cases) {
    // The JSON value is wrapped so that it goes through the contract's own writer; calling dump()
    // would test the library's formatting instead.
    auto text = to_text(AnyValue(value));
    ASSERT_TRUE(text.has_value()) << want;
    EXPECT_EQ(*text, want);
    // NaN and the infinities are left out because they were written as null, and asking a JSON
    // null for a double throws. Integers, text and the other values are covered by the exact
    // comparison above.
    if (value.is_number_float() && std::isfinite(value.get<double>())) {
      // Shows that the digits lose nothing: parsing them gives the same double. Since -0.0 == 0.0,
      // the sign of zero is held by the text comparison and not by this one.
      EXPECT_EQ(json::parse(*text).get<double>(), value.get<double>()) << want;
    }
  }
}

}  // namespace
}  // namespace orvel::contract::types::compose
