// The records of the triage operations: the strict inputs (error kinds and the array form),
// the outputs as the operations write them (every key, null where a value is absent, the
// few keys left out), and the learning proposal a notice keeps as text.
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fixture.h"
#include "orvel/base/ascii.h"
#include "orvel/contract/enums.h"
#include "orvel/contract/schema.h"
#include "orvel/contract/types/extraction.h"
#include "orvel/contract/types/knowledge.h"
#include "orvel/contract/types/settings_values.h"
#include "orvel/contract/types/sync.h"
#include "orvel/contract/types/triage.h"
#include "orvel/contract/types/triage_ops.h"
#include "orvel/contract/types/view_edits.h"

namespace orvel::contract::types::triage {
namespace {

using contract::testing::expect_reads;
using contract::testing::parse;
using contract::testing::read_as;
using K = DecodeErrorKind;
using ids::AccountId;

// Writes a record through to_value and hands back plain JSON, so the output tests can compare
// whole objects. That comparison ignores the order of keys but fails on a surplus, missing or
// differing one. Tests that care about key order compare the string from to_text instead, because
// nlohmann::json keeps an object's keys sorted.
template <class T>
nlohmann::json written(const T& record) {
  auto out = to_value(record);
  // An EXPECT and not an ASSERT: the fatal macros return without a value, which does not compile
  // in a function that returns JSON.
  EXPECT_TRUE(out.has_value());
  // A failed write yields JSON null instead of reading an absent value. The caller's comparisons
  // then run on null, and the failure recorded above already marks the test as failed.
  return out.value_or(nlohmann::json());
}

// Each row gives a JSON text, the error kind expected for it (nullopt when the text must read)
// and, where the wording matters, a piece of the message. A type may come up in several groups
// here; each group adds its own rows, so a changed rule can touch more than one of them.
TEST(TriageOpInputs, ReadStrictlyWithTheirArrayForms) {
  // A record without fields reads from an empty object and from an empty array, but not from null.
  // An undeclared key is refused even when it holds null, and one or two elements are already too
  // many.
  expect_reads<wire::Empty>({
      {"{}", std::nullopt},
      {"[]", std::nullopt},
      {R"({"x":null})", K::kUnknownField, ", there are no fields"},
      {R"({"x":1})", K::kUnknownField, "unknown field `x`, there are no fields"},
      {"[1]", K::kInvalidLength},
      {"null", K::kInvalidType, "struct Empty"},
      {"[1,2]", K::kInvalidLength, "invalid length 2, expected fewer elements in array"},
      {"true", K::kInvalidType, "struct Empty"},
  });
  // An integer outside the field's range is kInvalidValue, as -1 for the unsigned limit or
  // 9223372036854775808 for a signed 64-bit id. A number written as a fraction or with an exponent
  // is kInvalidType even when it is whole, as 1e0. The array form needs all four elements: three
  // nulls are too few and five too many, although every field is optional.
  expect_reads<SortQueueInput>({
      {"{}", std::nullopt},
      {R"({"limit":4294967295,"exclude":[1,2],"archived":false})", std::nullopt},
      {R"({"limit":-1})", K::kInvalidValue},
      {R"({"exclude":["5"]})", K::kInvalidType},
      {R"({"exclude":[1,9223372036854775808]})", K::kInvalidValue},
      {R"({"accountIds":[1e0]})", K::kInvalidType},
      {"[null,null,null]", K::kInvalidLength, "struct SortQueueInput with 4 elements"},
      {"[null,null,null,null,null]", K::kInvalidLength, "fewer elements in array"},
      {R"({"limit":1.5})", K::kInvalidType},
      {R"({"archived":1})", K::kInvalidType, "a boolean"},
      {R"({"accountIds":[1],"x":1})", K::kUnknownField,
       "`limit`, `accountIds`, `exclude`, `archived`"},
  });
  // The array form may stop after the two required elements, so [5,"primary"] reads while [5] does
  // not. The refusal still names the full length of 4. An empty map as source is kInvalidValue,
  // since it names no variant, whereas {"review":{}} names one but holds something other than null
  // and is kInvalidType.
  expect_reads<SortDecideInput>({
      {R"([5,"primary"])", std::nullopt},
      {R"([5,"primary","review"])", std::nullopt},
      {"[5]", K::kInvalidLength},
      {R"([5,"v",null])", std::nullopt},
      {R"({"threadId":1,"view":"x","source":{}})", K::kInvalidValue},
      {R"({"threadId":5})", K::kMissingField, "view"},
      {R"({"view":"x"})", K::kMissingField, "threadId"},
      {R"({"threadId":5,"view":"x","source":"Review"})", K::kUnknownVariant, "move"},
      {R"([5,"v","review","n","x"])", K::kInvalidLength, "fewer elements in array"},
      {"[]", K::kInvalidLength,
       "invalid length 0, expected struct SortDecideInput with 4 elements"},
      {R"({"threadId":1,"view":"x","source":null,"note":null})", std::nullopt},
      {R"({"threadId":1,"view":"x","source":["sort"]})", K::kInvalidType, "string or map"},
      {R"({"threadId":1,"view":"x","y":1})", K::kUnknownField,
       "`threadId`, `view`, `source`, `note`"},
      {R"("x")", K::kInvalidType, "struct SortDecideInput"},
      // Read from a parsed value, an enumeration's single-key form holds null only.
      {R"({"threadId":1,"view":"x","source":{"review":null}})", std::nullopt},
      {R"({"threadId":1,"view":"x","source":{"review":{}}})", K::kInvalidType},
      {R"({"threadId":9223372036854775808,"view":"x"})", K::kInvalidValue},
  });
  // Here the array form may not end early: [1,null,null] is refused with length 3, even though the
  // missing fourth element could be null. The nested notes follow the same strict rules, so a note
  // reads as an object or as an array of exactly two strings, and an empty note is refused for
  // `view`, its first required key.
  expect_reads<LearningAcceptInput>({
      {"[1,null,null,null]", std::nullopt},
      {R"({"noticeId":1,"notes":[{"view":"primary"}]})", K::kMissingField, "text"},
      {R"({"noticeId":1,"notes":[{"view":"a","text":"b","c":1}]})", K::kUnknownField, "view"},
      {"{}", K::kMissingField, "noticeId"},
      {R"({"noticeId":1,"notes":[["a","b"]]})", std::nullopt},
      {R"({"noticeId":1,"notes":[["a"]]})", K::kInvalidLength, "struct NoteEdit with 2 elements"},
      {R"({"noticeId":1,"notes":[["a","b","c"]]})", K::kInvalidLength, "fewer elements in array"},
      {R"({"noticeId":1,"senders":[1]})", K::kInvalidType, "a string"},
      {R"({"noticeId":1,"notes":[5]})", K::kInvalidType, "struct NoteEdit"},
      {R"({"noticeId":1,"notes":[{}]})", K::kMissingField, "`view`"},
      {"[1,null,null]", K::kInvalidLength, "invalid length 3, expected struct LearningAcceptInput"},
  });
  // The filter is optional, so null reads, and it takes a word or a map with that word as its one
  // key and null as its value. "Ai" is refused because case counts. The limit stops at 4294967295,
  // so 4294967296 is out of range. Four nulls do not fill the five-element array.
  expect_reads<LearningDecidedInput>({
      {R"({"by":{"ai":null}})", std::nullopt},
      {R"({"cursor":5})", K::kInvalidType, "a string"},
      {R"({"by":"Ai"})", K::kUnknownVariant, "`all`, `ai`, `rule`"},
      {R"({"by":[]})", K::kInvalidType, "string or map"},
      {R"({"by":null})", std::nullopt},
      {R"({"by":{"ai":1}})", K::kInvalidType},
      {R"({"limit":4294967296})", K::kInvalidValue},
      {"[null,null,null,null]", K::kInvalidLength, "struct LearningDecidedInput with 5 elements"},
  });
  // Each field after the id is a patch, an object with the tag keep, set or clear. Leaving the key
  // out is allowed, but null is no patch and neither is a bare value such as true. With set, the
  // value must have the field's own type: a string for text, an integer for due. In the array form
  // the patches may be left off the end, so [7] reads, but a sixth element is too many.
  expect_reads<extraction::TodoUpdateInput>({
      {"[7]", std::nullopt},
      {R"({"todoId":7,"done":{"type":"set","value":true}})", std::nullopt},
      {R"({"todoId":7,"due":{"type":"clear"}})", std::nullopt},
      {"[7,null]", K::kInvalidType, "Patch"},
      {R"({"todoId":7,"done":null})", K::kInvalidType, "adjacently tagged enum Patch"},
      {R"({"todoId":7,"text":{"type":"set","value":5}})", K::kInvalidType, "a string"},
      {R"({"todoId":7,"todoid":8})", K::kUnknownField,
       "`todoId`, `done`, `text`, `due`, `dismissed`"},
      {R"([7,{"type":"keep"},{"type":"set","value":"t"}])", std::nullopt},
      {R"({"todoId":7,"due":{"type":"set","value":9223372036854775808}})", K::kInvalidValue},
      {"[]", K::kInvalidLength},
      {R"({"todoId":7,"done":true})", K::kInvalidType, "Patch"},
      {R"({"todoId":7,"due":{"type":"set","value":"tomorrow"}})", K::kInvalidType},
      {R"([7,{"type":"keep"},{"type":"keep"},{"type":"keep"},{"type":"keep"},1])",
       K::kInvalidLength, "fewer elements"},
  });
  // An optional enumeration takes null, and the array form holds the status first and the account
  // ids second.
  expect_reads<extraction::TodoListInput>({
      {R"(["all",[1]])", std::nullopt},
      {R"({"status":null})", std::nullopt},
  });
  // Strictness differs by level: an undeclared key beside `fields` is refused, while one inside
  // `fields` is passed over. The two integers just outside the signed range fail differently.
  // nlohmann parses 9223372036854775808 as an unsigned integer, so it is a value out of range, but
  // -9223372036854775809 fits no integer type, becomes a floating-point number and so has the
  // wrong type.
  expect_reads<PaperUpdateInput>({
      {R"({"extractionId":3,"fields":{"vendor":"A","x":1}})", std::nullopt},
      {R"({"extractionId":3,"fields":{},"x":null})", K::kUnknownField},
      {R"({"extractionId":3})", K::kMissingField, "fields"},
      {R"({"extractionId":3,"fields":{"amount":{"currency":"EUR"}}})", K::kMissingField,
       "amountMinor"},
      {R"({"extractionId":3,"fields":{"amount":[1999,"EUR",0]}})", K::kInvalidLength},
      {R"({"extractionId":3,"fields":{"amount":null,"vat":{"amountMinor":250,"currency":"EUR"}}})",
       std::nullopt},
      {R"({"extractionId":3,"fields":{"vat":2.5}})", K::kInvalidType},
      {R"({"extractionId":3,"fields":{"vat":[250,"EUR"]}})", std::nullopt},
      {R"({"extractionId":3,"fields":{"vat":[-9223372036854775808,"EUR"]}})", std::nullopt},
      {R"({"extractionId":3,"fields":{"vat":[-9223372036854775809,"EUR"]}})", K::kInvalidType},
      {R"({"extractionId":3,"fields":{"vat":[9223372036854775808,"EUR"]}})", K::kInvalidValue},
      {R"({"extractionId":3,"fields":{"vat":"EUR"}})", K::kInvalidType},
      {R"({"extractionId":3,"fields":{"amount":[5,"EUR"],"vat":{"amountMinor":5}}})",
       K::kMissingField, "currency"},
  });
  // The sample size is an unsigned 32-bit count, so -1 and 4294967296 are out of range and 2.5 has
  // the wrong type. The key `sample` is refused although it is the start of a declared name and
  // holds null.
  expect_reads<ViewPreviewInput>({
      {R"({"prompt":"x","sampleSize":-1})", K::kInvalidValue},
      {R"({"prompt":"x","sampleSize":4294967296})", K::kInvalidValue},
      {R"({"prompt":"x","sampleSize":2.5})", K::kInvalidType},
      {"{}", K::kMissingField, "prompt"},
      {R"({"prompt":"x","sample":null})", K::kUnknownField, "sampleSize"},
  });
  expect_reads<LabelForEvalInput>({
      {R"({"messageId":1,"label":"Spam"})", K::kUnknownVariant,
       "`primary`, `notifications`, `paper_trail`, `bullshit`, `spam`, `deliveries`, `other`"},
      {R"({"messageId":1})", K::kMissingField, "label"},
      {R"({"messageId":1,"label":null})", K::kInvalidType, "string or map"},
      {"{}", K::kMissingField, "messageId"},
      {R"({"messageId":1,"label":"spam","x":null})", K::kUnknownField, "urgent"},
  });
  // Every key of the digest reads is its id; an empty object asks for the latest.
  expect_reads<DigestGetInput>({
      {"{}", std::nullopt},
      {R"({"digestId":null})", std::nullopt},
      {R"({"digestId":"3"})", K::kInvalidType},
      {"[]", K::kInvalidLength, "struct DigestGetInput with 1 element"},
  });
  // The same key as in the digest input above, but required: here the empty object and a null id
  // are both refused, where the other record reads them.
  expect_reads<DigestIdInput>({
      {"{}", K::kMissingField, "digestId"},
      {R"({"digestId":null})", K::kInvalidType},
      {R"({"digestId":9223372036854775808})", K::kInvalidValue},
      {"5", K::kInvalidType, "struct DigestIdInput"},
  });
  // The array forms name their length; ids and counts refuse fractions and text.
  expect_reads<extraction::TodoUpdateInput>({
      {R"([7,{"type":"keep"}])", std::nullopt},
      {R"([7,{"type":"set","value":false},{"type":"clear"},{"type":"set","value":-5},{"type":"keep"}])",
       std::nullopt},
      {R"({"todoId":7.0})", K::kInvalidType},
      {R"({"todoId":"7"})", K::kInvalidType},
      {R"({"todoId":9223372036854775808})", K::kInvalidValue},
      {R"({"todoId":7,"due":{"type":"set","value":1.5}})", K::kInvalidType},
      {R"({"todoId":7,"done":{"type":"Set","value":true}})", K::kUnknownVariant},
      // From a parsed value the tag is the variant's name, never its position.
      {R"({"todoId":7,"done":{"type":1,"value":true}})", K::kInvalidType},
      {R"({"todoId":7,"done":{"type":0}})", K::kInvalidType},
      {"{}", K::kMissingField, "todoId"},
      {"5", K::kInvalidType, "struct TodoUpdateInput"},
      // The id must stand first; a trailing null patch is not a keep.
      {"[null]", K::kInvalidType},
      {R"([7,{"type":"keep"},null])", K::kInvalidType, "adjacently tagged enum Patch"},
      {R"({"todoId":-1,"dismissed":{"type":"set","value":true}})", std::nullopt},
      {R"({"todoId":7,"dismissed":{"type":"set","value":"yes"}})", K::kInvalidType, "a boolean"},
      {R"({"todoId":7,"dismissed":null})", K::kInvalidType, "adjacently tagged enum Patch"},
      {R"({"todoId":7,"text":{"type":"set","value":"\u3000"}})", std::nullopt},
  });
  // Both ways of writing the status are covered: the map form with null reads, and a word outside
  // the list is refused with the three words it may be. A number is no variant, not even as a
  // position.
  expect_reads<extraction::TodoListInput>({
      {R"({"status":1})", K::kInvalidType, "string or map"},
      {R"({"status":{"done":null},"accountIds":null})", std::nullopt},
      {R"({"status":"closed"})", K::kUnknownVariant, "`open`, `done`, `all`"},
  });
  // Keys are in camel case but enumeration words in snake case, so "paperTrail" is refused and
  // "paper_trail" accepted. A list holding the word is not the map form and is refused by type.
  expect_reads<LabelForEvalInput>({
      {R"({"label":"spam"})", K::kMissingField, "messageId"},
      {R"({"messageId":1,"label":["spam"]})", K::kInvalidType, "string or map"},
      {R"({"messageId":1,"label":"paperTrail"})", K::kUnknownVariant, "paper_trail"},
      {R"({"messageId":1,"label":"paper_trail","note":5})", K::kInvalidType, "a string"},
  });
  // The length error gives the number of elements found and the number the record has, with
  // "element" in the singular for one. Too many elements are reported differently, as "fewer
  // elements in array", without the record's name.
  expect_reads<DigestIdInput>({
      {"[]", K::kInvalidLength, "invalid length 0, expected struct DigestIdInput with 1 element"},
      {"[1,2]", K::kInvalidLength, "fewer elements in array"},
      {R"({"digestId":1,"x":null})", K::kUnknownField, "`digestId`"},
  });
  // Three elements fall short of four although the fourth is optional, so a client must write the
  // last null. In the object form, null for the optional `note` and `urgent` reads the same as
  // leaving them out.
  expect_reads<LabelForEvalInput>({
      {R"([1,"spam",null])", K::kInvalidLength, "struct LabelForEvalInput with 4 elements"},
      {R"([1,"spam",null,null])", std::nullopt},
      {R"({"messageId":1,"label":{"spam":null}})", std::nullopt},
      {R"({"messageId":1,"label":"spam","urgent":1})", K::kInvalidType, "a boolean"},
      {R"({"messageId":1,"label":"spam","note":null,"urgent":null})", std::nullopt},
  });
  // The greatest unsigned 32-bit number, 4294967295, still reads. 1e2 is refused although it
  // equals 100, because the exponent makes nlohmann keep it as a floating-point number.
  expect_reads<ViewPreviewInput>({
      {R"(["x"])", K::kInvalidLength, "struct ViewPreviewInput with 3 elements"},
      {R"(["x",null,4294967295])", std::nullopt},
      {R"({"prompt":null})", K::kInvalidType},
      {R"({"prompt":"x","accountIds":[1,"2"]})", K::kInvalidType},
      {R"({"prompt":"x","sampleSize":1e2})", K::kInvalidType},
  });
  // Both elements are needed in the array form, even as nulls, while the object form may leave out
  // both keys.
  expect_reads<extraction::TodoListInput>({
      {R"({"status":"Open"})", K::kUnknownVariant, "open"},
      {R"([null])", K::kInvalidLength, "struct TodoListInput with 2 elements"},
      {"{}", std::nullopt},
  });
  // The object form names the missing key, whereas the short array can only name its length.
  expect_reads<PaperUpdateInput>({
      {R"([3])", K::kInvalidLength, "struct PaperUpdateInput with 2 elements"},
      {R"({"fields":{}})", K::kMissingField, "extractionId"},
  });
  // An optional id may be null in the array form, but the element itself must be there: [null]
  // reads where [] does not.
  expect_reads<DigestGetInput>({
      {"[null]", std::nullopt},
      {R"({"digestId":1.5})", K::kInvalidType},
  });
  // An undeclared key is refused even when it holds null.
  expect_reads<PaperGetInput>({
      {"{}", K::kMissingField, "messageId"},
      {R"({"messageId":2,"extra":null})", K::kUnknownField, "messageId"},
  });
  // The restore flag may be null but not left off the end of the array.
  expect_reads<AiEventDismissInput>({
      {"[5]", K::kInvalidLength},
      {"[5,null]", std::nullopt},
  });
  // Strictness carries over into the nested scope: its undeclared key is refused, and the message
  // names the scope's keys and not those of the outer record.
  expect_reads<AiEventsInput>({
      {R"({"scope":{"accountIds":[1],"x":1}})", K::kUnknownField, "accountIds"},
  });
  // The map form must have exactly one key, so a map with both `track` and `clear` is an invalid
  // value. The day count is an unsigned 16-bit number: 65536 is one past the greatest value it can
  // hold.
  expect_reads<TrackLabelInput>({
      {R"({"messageId":4,"verdict":{"track":null}})", std::nullopt},
      {R"({"messageId":4,"verdict":{"track":1}})", K::kInvalidType},
      {R"({"messageId":4,"verdict":{"track":null,"clear":null}})", K::kInvalidValue},
      {R"({"messageId":4,"verdict":"Track"})", K::kUnknownVariant},
      {R"({"messageId":4,"verdict":"track","days":65536})", K::kInvalidValue},
      {R"({"verdict":"track"})", K::kMissingField, "messageId"},
  });
  // Mode is required and the two bounds are optional, yet the array form needs all three elements,
  // so ["update"] is refused and ["update",null,null] reads.
  expect_reads<TrackCollectInput>({
      {R"(["update",null,null])", std::nullopt},
      {R"({"mode":{"range":null}})", std::nullopt},
      {R"(["update"])", K::kInvalidLength},
      {"{}", K::kMissingField, "mode"},
  });
  // Key names are matched by case: `ruleid` is an undeclared key and is not taken for `ruleId`,
  // which the message then lists. A null rule id reads the same way as an absent one.
  expect_reads<RuleInput>({
      {R"({"kind":"sender","matcher":"a@b.org","route":"other"})", std::nullopt},
      {R"({"ruleId":null,"kind":"sender","matcher":"a@b.org","route":"other"})", std::nullopt},
      {R"({"ruleid":3,"kind":"sender","matcher":"a@b.org","route":"other"})", K::kUnknownField,
       "ruleId"},
      {R"({"kind":"sender","matcher":"a@b.org"})", K::kMissingField, "route"},
  });
  // One bad element refuses the input, with the error kind that element would have on its own.
  expect_reads<SuggestionIdsInput>({
      {R"({"suggestionIds":[1,2]})", std::nullopt},
      {R"({"suggestionIds":[2.5]})", K::kInvalidType},
      {"{}", K::kMissingField, "suggestionIds"},
  });
  // Every key of the next four records is optional, so the empty object must read. A new required
  // key in one of them would break clients that send no arguments.
  expect_reads<ReviewListInput>({{"{}", std::nullopt}});
  expect_reads<extraction::MeetingGetInput>({{"{}", std::nullopt}});
  expect_reads<TrackTeachInput>({{"{}", std::nullopt}});
  expect_reads<AiEventsInput>({{"{}", std::nullopt}});
  // A notice id is an integer, so text in the form of a UUID is refused by its type and no attempt
  // is made to decode it.
  expect_reads<NoticeIdInput>({
      {R"({"noticeId":"0190a1b2-0000-7000-8000-000000000000"})", K::kInvalidType},
  });
  // Refusals name the keys in declared order and the array forms their lengths.
  expect_reads<SortUndoInput>({
      {"{}", K::kMissingField, "decisionId"},
      {R"({"decisionId":"7"})", K::kInvalidType},
      {"[]", K::kInvalidLength, "struct SortUndoInput with 1 element"},
  });
  // One text among the account ids refuses the list, though the id after it is a good one. The
  // empty array lacks the one element the record has, while the empty object reads.
  expect_reads<NoticeListInput>({
      {"{}", std::nullopt},
      {R"({"accountIds":["1",2]})", K::kInvalidType},
      {"[]", K::kInvalidLength, "struct NoticeListInput with 1 element"},
  });
  // `until` is not a key of this record, and the message lists the four that are. Since `from`
  // holds a good value, the undeclared key is what decides the error.
  expect_reads<AiEventsInput>({
      {R"({"from":1,"until":2})", K::kUnknownField, "`from`, `to`, `scope`, `includeAll`"},
      {"[1,2,null]", K::kInvalidLength, "struct AiEventsInput with 4 elements"},
  });
  // The limit accepts the full unsigned 32-bit range and refuses the number on either side of it,
  // 4294967296 and -1, both as values out of range.
  expect_reads<TrackTeachInput>({
      {R"({"limit":4294967295})", std::nullopt},
      {R"({"limit":4294967296})", K::kInvalidValue},
      {R"({"limit":-1})", K::kInvalidValue},
      {R"(["c"])", K::kInvalidLength, "struct TrackTeachInput with 2 elements"},
  });
  // `day` is refused although the record has `days`. Without strict keys such a slip would be
  // dropped silently and the label saved with no day count.
  expect_reads<TrackLabelInput>({
      {R"({"messageId":4})", K::kMissingField, "verdict"},
      {R"({"messageId":4,"verdict":"track","day":1})", K::kUnknownField,
       "`messageId`, `verdict`, `days`, `note`"},
  });
  // With two keys the message joins them with "or"; longer lists are separated by commas.
  expect_reads<extraction::MeetingGetInput>({
      {"[1]", K::kInvalidLength, "struct MeetingGetInput with 2 elements"},
      {R"({"eventId":1,"x":1})", K::kUnknownField, "`eventId` or `threadId`"},
  });
  // Leniency reaches down to the money record inside `fields`, where `y` is passed over, but its
  // own required keys are still checked. The array form of `fields` stays strict about length: one
  // element of six is refused.
  expect_reads<PaperUpdateInput>({
      {R"({"extractionId":1,"fields":{"x":1,"amount":{"amountMinor":5,"currency":"EUR","y":2}}})",
       std::nullopt},
      {R"({"extractionId":1,"fields":{"amount":null,"vat":null}})", std::nullopt},
      {R"({"extractionId":1,"fields":{"amount":{"amountMinor":5}}})", K::kMissingField, "currency"},
      {R"({"extractionId":1,"fields":["v"]})", K::kInvalidLength,
       "struct PaperFields with 6 elements"},
  });
}

// The sorting and learning inputs: optional keys take null, texts, booleans and lists take
// their own JSON type only, and the conversation ids are signed 64-bit integers.
TEST(TriageOpInputs, SortingAndLearningInputsTakeNullForOptionalKeysAndTheirOwnTypesOnly) {
  // The array form carries both ends of the signed 64-bit range in its two id lists, and a limit
  // of 0. The type errors name the expected type as the message words it: i64, a sequence, u32.
  expect_reads<SortQueueInput>({
      {R"({"limit":null,"accountIds":null,"exclude":null,"archived":null})", std::nullopt},
      {R"([0,[9223372036854775807],[-9223372036854775808],true])", std::nullopt},
      {R"({"exclude":[1.5]})", K::kInvalidType, "expected i64"},
      {R"({"exclude":{}})", K::kInvalidType, "a sequence"},
      {R"({"limit":4294967296})", K::kInvalidValue, "expected u32"},
  });
  // A null in the source's place lets the note follow it in the array form. The required
  // `threadId` and `view` refuse null by type, which differs from the missing-field error given
  // when the key is absent.
  expect_reads<SortDecideInput>({
      {R"([5,"v",null,"n"])", std::nullopt},
      {R"({"threadId":null,"view":"x"})", K::kInvalidType, "expected i64"},
      {R"({"threadId":1,"view":null})", K::kInvalidType, "a string"},
      {R"({"threadId":1.0,"view":"x"})", K::kInvalidType, "expected i64"},
      {R"({"threadId":1,"view":"x","note":5})", K::kInvalidType, "a string"},
      {R"([5,"v",null,null,null])", K::kInvalidLength, "fewer elements in array"},
  });
  // All three optional keys take null. Inside a note, however, `text` is required, so a null there
  // is refused by type.
  expect_reads<LearningAcceptInput>({
      {R"({"noticeId":1,"notes":null,"senders":null,"definition":null})", std::nullopt},
      {R"({"noticeId":null})", K::kInvalidType, "expected i64"},
      {R"({"noticeId":1,"notes":[{"view":"a","text":null}]})", K::kInvalidType, "a string"},
      {R"({"noticeId":1,"notes":{}})", K::kInvalidType, "a sequence"},
      {R"({"noticeId":1,"definition":false})", K::kInvalidType, "a string"},
  });
  // The five nulls that fill the array read, one for each optional field. "review" is a word of
  // the decision source but not of this filter, so it is refused with the filter's own three
  // words.
  expect_reads<LearningDecidedInput>({
      {"[null,null,null,null,null]", std::nullopt},
      {R"({"ccOnly":"true"})", K::kInvalidType, "a boolean"},
      {R"({"by":5})", K::kInvalidType, "string or map"},
      {R"({"by":"review"})", K::kUnknownVariant, "`all`, `ai`, `rule`"},
      {R"({"limit":0,"cursor":null})", std::nullopt},
  });
}

// Ids and counts name their width in the error, and enumeration names match exactly.
TEST(TriageOpInputs, IdsAndCountsNameTheirWidthAndNamesMatchExactly) {
  // A text and a number out of range fail with different kinds but both name i64. The lowest
  // signed 64-bit value reads; 1e3 does not, although it equals 1000.
  expect_reads<DigestIdInput>({
      {R"({"digestId":"3"})", K::kInvalidType, "expected i64"},
      {R"({"digestId":9223372036854775808})", K::kInvalidValue, "expected i64"},
      {R"({"digestId":-9223372036854775808})", std::nullopt},
      {R"({"digestId":1e3})", K::kInvalidType, "expected i64"},
  });
  // The same checks for a 32-bit count, which reads 0. An account id in the same record still
  // reports i64, so the width comes from the field and not from the record.
  expect_reads<ViewPreviewInput>({
      {R"({"prompt":"x","sampleSize":-1})", K::kInvalidValue, "expected u32"},
      {R"({"prompt":"x","sampleSize":4294967296})", K::kInvalidValue, "expected u32"},
      {R"({"prompt":"x","sampleSize":2.5})", K::kInvalidType, "expected u32"},
      {R"({"prompt":"x","sampleSize":0})", std::nullopt},
      {R"({"prompt":"x","accountIds":[1,"2"]})", K::kInvalidType, "expected i64"},
      {R"({"prompt":5})", K::kInvalidType, "expected a string"},
  });
  // The tag may follow the value, and a patch has an array form of its own: ["set",true] or
  // ["clear",null]. Setting null does not clear the field; it is a type error, because only the
  // clear tag clears. A clear that carries a value is refused, and a set without one lacks
  // `value`.
  expect_reads<extraction::TodoUpdateInput>({
      {R"({"todoId":7,"due":{"type":"set","value":"tomorrow"}})", K::kInvalidType, "expected i64"},
      {R"({"todoId":7,"due":{"type":"set","value":-9223372036854775808}})", std::nullopt},
      {R"({"todoId":true})", K::kInvalidType, "expected i64"},
      {R"({"todoId":7,"done":{"value":true,"type":"set"}})", std::nullopt},
      {R"({"todoId":7,"done":["set",true],"due":["clear",null]})", std::nullopt},
      {R"({"todoId":7,"due":{"type":"set","value":null}})", K::kInvalidType, "expected i64"},
      {R"({"todoId":7,"text":{"type":"clear","value":"x"}})", K::kInvalidType,
       "unit variant Patch::Clear"},
      {R"({"todoId":7,"dismissed":{"type":"set"}})", K::kMissingField, "value"},
  });
  // Words are compared as they stand, with no trimming: a trailing blank or a leading no-break
  // space makes an unknown variant. A map with two keys is refused even though both are valid
  // words.
  expect_reads<LabelForEvalInput>({
      {R"({"messageId":1,"label":"spam "})", K::kUnknownVariant},
      {R"({"messageId":1,"label":"SPAM"})", K::kUnknownVariant},
      {R"({"messageId":1,"label":"\u00a0spam"})", K::kUnknownVariant},
      {R"({"messageId":1,"label":{"spam":null,"other":null}})", K::kInvalidValue},
      {R"([1,"spam"])", K::kInvalidLength,
       "invalid length 2, expected struct LabelForEvalInput with 4 elements"},
  });
  // A short array names the count it read and the record's full length.
  expect_reads<ViewPreviewInput>({
      {R"(["x",null])", K::kInvalidLength,
       "invalid length 2, expected struct ViewPreviewInput with 3 elements"},
  });
  // The count read, 1, comes first in the message and the record's full length, 2, last.
  expect_reads<PaperUpdateInput>({
      {"[3]", K::kInvalidLength,
       "invalid length 1, expected struct PaperUpdateInput with 2 elements"},
  });
  // Of the three arrays only the one with exactly one element reads; too few and too many elements
  // share the error kind but not the wording.
  expect_reads<PaperGetInput>({
      {"[]", K::kInvalidLength, "invalid length 0, expected struct PaperGetInput with 1 element"},
      {"[3]", std::nullopt},
      {"[3,4]", K::kInvalidLength, "fewer elements in array"},
  });
  // A valid first element does not help: the length is what the error reports.
  expect_reads<extraction::TodoListInput>({
      {R"(["all"])", K::kInvalidLength,
       "invalid length 1, expected struct TodoListInput with 2 elements"},
  });
}

// The notice, tracking and AI-event inputs at the edges of their integer widths and types;
// a required key is tested only after the last key, so a bad value seen first wins.
TEST(TriageOpInputs, NoticeTrackAndAiEventInputsAtTheirEdges) {
  // Two numbers above the range fail differently: 9223372036854775808 still fits an unsigned
  // 64-bit integer and is out of range for the id, while 18446744073709551616 fits no integer
  // type, is parsed as floating point and so has the wrong type. A null id is refused in both
  // forms.
  expect_reads<SortUndoInput>({
      {R"({"decisionId":9223372036854775807})", std::nullopt},
      {R"({"decisionId":-9223372036854775808})", std::nullopt},
      {R"({"decisionId":9223372036854775808})", K::kInvalidValue},
      {R"({"decisionId":18446744073709551616})", K::kInvalidType},
      {R"({"decisionId":5.0})", K::kInvalidType, "i64"},
      {R"({"decisionId":1e3})", K::kInvalidType},
      {R"({"decisionId":null})", K::kInvalidType},
      {"[null]", K::kInvalidType},
      {"[7]", std::nullopt},
  });
  // A boolean is not taken as 0 or 1.
  expect_reads<NoticeIdInput>({
      {R"({"noticeId":true})", K::kInvalidType},
      {R"({"noticeId":9223372036854775808})", K::kInvalidValue},
  });
  // Reading checks types and not sense: a range that starts at 5 and ends at 1 reads, so code that
  // uses the record must deal with it. The nested scope may use its array form inside an object,
  // and 0 does not count as false.
  expect_reads<AiEventsInput>({
      {R"({"from":null,"to":null,"scope":null,"includeAll":null})", std::nullopt},
      {R"([null,null,{"accountIds":null},false])", std::nullopt},
      {R"({"from":9223372036854775808})", K::kInvalidValue},
      {R"({"to":1.5})", K::kInvalidType},
      {R"({"scope":{"accountIds":[1,"2"]}})", K::kInvalidType},
      {R"({"scope":[[1]]})", std::nullopt},
      {R"({"includeAll":0})", K::kInvalidType},
      {R"({"from":5,"to":1})", std::nullopt},
  });
  // In the last row the bad flag is reported and not the undeclared `x`. nlohmann's object holds
  // its keys sorted, so `restore` is met first and its error ends the reading.
  expect_reads<AiEventDismissInput>({
      {R"({"aiEventId":3,"restore":"true"})", K::kInvalidType},
      {R"({"restore":true})", K::kMissingField, "aiEventId"},
      {R"({"restore":1,"x":1})", K::kInvalidType},
  });
  // A limit of 0 reads, so a caller may ask for no rows. 2.0 is refused like any other
  // floating-point number.
  expect_reads<TrackTeachInput>({
      {R"({"cursor":null,"limit":0})", std::nullopt},
      {R"({"cursor":5})", K::kInvalidType},
      {R"({"limit":2.0})", K::kInvalidType},
  });
  // {"verdict":"nope"} lacks the message id too, yet the unknown word is what gets reported. 65535
  // is the greatest day count; -1 is out of range, not of the wrong type.
  expect_reads<TrackLabelInput>({
      {R"({"messageId":4,"verdict":"not_track","days":65535,"note":null})", std::nullopt},
      {R"({"messageId":4,"verdict":"track","days":-1})", K::kInvalidValue},
      {R"({"messageId":4,"verdict":"clear","note":1})", K::kInvalidType},
      {R"({"verdict":"nope"})", K::kUnknownVariant, "`track`, `not_track`, `clear`"},
      {"{}", K::kMissingField, "messageId"},
      {R"({"messageId":"0190a1b2-0000-7000-8000-000000000000","verdict":"track"})",
       K::kInvalidType},
      {R"([4,"clear",null,null])", std::nullopt},
      {R"([4,"clear",null])", K::kInvalidLength, "struct TrackLabelInput with 4 elements"},
  });
  // The bounds are signed 64-bit integers, so a time of -1 reads. With two words the message says
  // "expected `update` or `range`" without the "one of" that longer lists have.
  expect_reads<TrackCollectInput>({
      {R"({"mode":"range","from":-1,"to":9223372036854775807})", std::nullopt},
      {R"({"mode":"Range"})", K::kUnknownVariant, "expected `update` or `range`"},
      {R"({"mode":null})", K::kInvalidType},
      {R"({"mode":"range","to":9223372036854775808})", K::kInvalidValue},
  });
  // The flag is optional, so null reads, but the text "yes" is no boolean.
  expect_reads<LearningProposeInput>({
      {R"({"force":null})", std::nullopt},
      {R"({"force":"yes"})", K::kInvalidType},
      {"[true]", std::nullopt},
  });
  // Six nulls fill the array form of `fields`, one for each paper field. An amount with only a
  // currency is refused for `amountMinor`, the key that comes first.
  expect_reads<PaperUpdateInput>({
      {R"({"extractionId":1,"fields":{"vendor":1}})", K::kInvalidType},
      {R"({"extractionId":1,"fields":[null,null,null,null,null,null]})", std::nullopt},
      {R"({"extractionId":1,"fields":{"amount":{"currency":"EUR"}}})", K::kMissingField,
       "amountMinor"},
  });
}

// Every input of the triage operations: an undeclared key is refused with the record's keys
// in declared order, and the empty object is read or refused by its first required key.
TEST(TriageOpInputs, EveryInputNamesItsKeysInOrderAndItsFirstRequiredKey) {
  // One row for each input record. A new input needs a row here, and a key that is added, renamed
  // or moved changes the expected text.
  struct Case {
    const char* name;
    // Reads a JSON value as the row's record and returns the error, if any. It is the same type
    // for every record, which lets one table and one loop cover them all.
    contract::testing::Reader read;
    // The list of keys as the message prints it: two are joined with "or", three or more with
    // commas.
    const char* keys;
    const char* first_required;  // null: the empty object reads
  };
  const Case cases[] = {
      {"ReviewListInput", read_as<ReviewListInput>, "`accountIds` or `groups`", nullptr},
      {"SuggestionIdsInput", read_as<SuggestionIdsInput>, "`suggestionIds`", "suggestionIds"},
      {"RejectManyInput", read_as<RejectManyInput>, "`suggestionIds` or `reason`", "suggestionIds"},
      {"RuleInput", read_as<RuleInput>,
       "`ruleId`, `kind`, `matcher`, `route`, `archive`, `accountIds`, `applyToPast`, `aiMayLift`",
       "kind"},
      {"RuleIdInput", read_as<RuleIdInput>, "`ruleId`", "ruleId"},
      {"HomeBriefInput", read_as<HomeBriefInput>, "`scope` or `showUpcomingTodos`", nullptr},
      {"TodoListInput", read_as<extraction::TodoListInput>, "`status` or `accountIds`", nullptr},
      {"TodoUpdateInput", read_as<extraction::TodoUpdateInput>,
       "`todoId`, `done`, `text`, `due`, `dismissed`", "todoId"},
      {"DigestGetInput", read_as<DigestGetInput>, "`digestId`", nullptr},
      {"DigestIdInput", read_as<DigestIdInput>, "`digestId`", "digestId"},
      {"PaperGetInput", read_as<PaperGetInput>, "`messageId`", "messageId"},
      {"PaperUpdateInput", read_as<PaperUpdateInput>, "`extractionId` or `fields`", "extractionId"},
      {"ViewPreviewInput", read_as<ViewPreviewInput>, "`prompt`, `accountIds`, `sampleSize`",
       "prompt"},
      {"LabelForEvalInput", read_as<LabelForEvalInput>, "`messageId`, `label`, `urgent`, `note`",
       "messageId"},
      {"RuleAddManyInput", read_as<RuleAddManyInput>,
       "`route`, `entries`, `accountIds`, `applyToPast`", "route"},
      {"RuleCandidatesInput", read_as<RuleCandidatesInput>, "`accountIds`", nullptr},
      {"AcceptAlwaysInput", read_as<AcceptAlwaysInput>, "`suggestionId`", "suggestionId"},
      {"LearningAcceptInput", read_as<LearningAcceptInput>,
       "`noticeId`, `notes`, `senders`, `definition`", "noticeId"},
      {"NoteEdit", read_as<NoteEdit>, "`view` or `text`", "view"},
      {"SortQueueInput", read_as<SortQueueInput>, "`limit`, `accountIds`, `exclude`, `archived`",
       nullptr},
      {"SortDecideInput", read_as<SortDecideInput>, "`threadId`, `view`, `source`, `note`",
       "threadId"},
      {"LearningDecidedInput", read_as<LearningDecidedInput>,
       "`accountIds`, `by`, `ccOnly`, `cursor`, `limit`", nullptr},
      {"SortUndoInput", read_as<SortUndoInput>, "`decisionId`", "decisionId"},
      {"LearningProposeInput", read_as<LearningProposeInput>, "`force`", nullptr},
      {"TodoLearningProposeInput", read_as<TodoLearningProposeInput>, "`force`", nullptr},
      {"NoticeListInput", read_as<NoticeListInput>, "`accountIds`", nullptr},
      {"NoticeIdInput", read_as<NoticeIdInput>, "`noticeId`", "noticeId"},
      {"MeetingGetInput", read_as<extraction::MeetingGetInput>, "`eventId` or `threadId`", nullptr},
      {"AiEventsInput", read_as<AiEventsInput>, "`from`, `to`, `scope`, `includeAll`", nullptr},
      {"AiEventDismissInput", read_as<AiEventDismissInput>, "`aiEventId` or `restore`",
       "aiEventId"},
      {"TrackTeachInput", read_as<TrackTeachInput>, "`cursor` or `limit`", nullptr},
      {"TrackLabelInput", read_as<TrackLabelInput>, "`messageId`, `verdict`, `days`, `note`",
       "messageId"},
      {"TrackCollectInput", read_as<TrackCollectInput>, "`mode`, `from`, `to`", "mode"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // No record declares `zz`. Where required keys are missing as well, the undeclared key must
    // still win: for RuleIdInput the object {"zz":0} also lacks `ruleId`, yet the kind is
    // kUnknownField.
    const auto undeclared = c.read(parse(R"({"zz":0})"));
    // The result holds an error, so having a value means that the read failed. Fatal here, because
    // the next lines look into that error.
    ASSERT_TRUE(undeclared.has_value());
    EXPECT_EQ(undeclared->kind, K::kUnknownField) << undeclared->message;
    // The key list closes the message, so only its end is compared and the wording before it is
    // left to other tests.
    EXPECT_TRUE(undeclared->message.ends_with(c.keys)) << undeclared->message;
    const auto empty = c.read(parse("{}"));
    // A null name marks a record whose fields are all optional; any other name must be the one the
    // missing-field error gives.
    if (c.first_required == nullptr) {
      // The text after << is evaluated only when the expectation fails, that is, when there is an
      // error to take the message from.
      EXPECT_FALSE(empty.has_value()) << empty->message;
    } else {
      ASSERT_TRUE(empty.has_value());
      EXPECT_EQ(empty->kind, K::kMissingField);
      // std::string comes first because a string literal and a char pointer cannot be joined with
      // +.
      EXPECT_EQ(empty->message, std::string("missing field `") + c.first_required + "`");
    }
  }
}

// Comparing whole objects pins the keys as well as the values: a key that is dropped, added or
// renamed fails even if nobody reads it here. Fields that a record does not set show their
// defaults.
TEST(TriageOpOutputs, RulesAndReviewWriteEveryKey) {
  RuleItem rule{.rule_id = ids::RuleId(4),
                .kind = RuleKind::kListId,
                .matcher = "news.example.org",
                .route = "bullshit",
                .source = enums::Origin::kAi,
                .created_at = wire::Ts(9)};
  // Ten keys, with the absent account list as null and no label. The flags not set above show
  // their defaults: archive and learned are false, aiMayLift is true.
  EXPECT_EQ(written(rule), parse(R"({"ruleId":4,"kind":"list_id","matcher":"news.example.org",
      "route":"bullshit","archive":false,"learned":false,"source":"ai","accountIds":null,
      "createdAt":9,"aiMayLift":true})"));
  rule.label = "Example news";
  // Setting the accounts adds no key, since `accountIds` was already written as null. The label
  // does add one, because it is left out while absent: 10 + 1 = 11.
  rule.account_ids = std::vector{AccountId(1)};
  EXPECT_EQ(written(rule).size(), 11U);
  EXPECT_EQ(written(rule)["label"], "Example news");

  // A refused entry keeps the text that was typed and names its problem; what could not be worked
  // out from it is written as null.
  EXPECT_EQ(written(RuleAddItem{.input = "x@",
                                .outcome = RuleAddOutcome::kInvalid,
                                .problem = RuleAddProblem::kNotAnAddress}),
            parse(R"({"input":"x@","outcome":"invalid","kind":null,"matcher":null,
                "previousRoute":null,"problem":"not_an_address","ruleId":null})"));
  EXPECT_EQ(written(ReviewList{.rev = wire::Rev(3), .total = 0}),
            parse(R"({"groups":[],"rev":3,"total":0})"));

  // A confidence of 0.5 has an exact binary form, so the single-precision field and the parsed
  // JSON number compare equal. A value such as 0.1 would differ between the two precisions.
  ReviewItem item{.suggestion_id = ids::SuggestionId(2),
                  .kind = SuggestionKind::kCreateSenderRule,
                  .why = "often moved",
                  .confidence = 0.5F,
                  .created_at = wire::Ts(7)};
  // Neither `detail` nor `contactMerge` is in this object: they are left out while absent, unlike
  // the other missing parts, which are written as null.
  EXPECT_EQ(written(item), parse(R"({"suggestionId":2,"kind":"create_sender_rule","thread":null,
      "proposed":null,"draftId":null,"why":"often moved","confidence":0.5,"origin":"ai",
      "createdAt":7,"approvalId":null,"accountId":null})"));
  // The detail is a tagged value: its `type` names the alternative and the proposal stands under a
  // key of its own. The rule kind is not set here and is written as sender, its default.
  item.detail = ReviewDetailRule{
      RuleProposal{.matcher = "a@b.org", .route = "other", .route_label = "Other"}};
  EXPECT_EQ(written(item)["detail"],
            parse(R"({"type":"rule","rule":{"kind":"sender","matcher":"a@b.org",
                "matcherLabel":null,"route":"other","routeLabel":"Other","archive":false,
                "replacesRoute":null,"replacesLabel":null,"accountIds":null,
                "matchingMessages":null,"matchingThreads":null,"examples":[]}})"));
  // `from` is a list and `into` a single id, so one merge can name several contacts as its source.
  // The reasons keep the order they were given in.
  item.contact_merge = ContactMergeProposal{
      {ids::ContactId(5)}, ids::ContactId(6), {MergeReason::kBothWroteToMe, MergeReason::kAi}};
  EXPECT_EQ(written(item)["contactMerge"],
            parse(R"({"from":[5],"into":6,"reasons":["both_wrote_to_me","ai"]})"));
}

TEST(TriageOpOutputs, DigestHomeAndNoticesWriteEveryKey) {
  // An absent digest is a null under its key, not an empty object, so a client can read `digest`
  // without first testing whether it is there.
  EXPECT_EQ(written(DigestOutput{}), parse(R"({"digest":null})"));
  const DigestItem mail{.message_id = ids::MessageId(1),
                        .thread_id = ids::ThreadId(2),
                        .account_id = AccountId(3),
                        .sender = {.address = "a@b.org"},
                        .subject = "Sale"};
  // The sender is written in full although only its address is set; a nested record's missing name
  // and participant are nulls as well.
  EXPECT_EQ(written(mail), parse(R"({"messageId":1,"threadId":2,"accountId":3,
      "sender":{"name":null,"address":"a@b.org","participantId":null},"subject":"Sale",
      "oneLiner":null,"unsubscribe":null})"));
  const extraction::TodoItem todo{.todo_id = ids::TodoId(8),
                                  .text = "Reply",
                                  .owner = TodoOwner::kThem,
                                  .account_id = AccountId(1),
                                  .created_at = wire::Ts(5)};
  EXPECT_EQ(written(todo), parse(R"({"todoId":8,"text":"Reply","due":null,"owner":"them",
      "done":false,"threadId":null,"messageId":null,"accountId":1,"createdAt":5})"));
  // The list records keep the order they are given; nested records write their nulls too.
  DigestItem later = mail;
  // The second item gets the lower id on purpose. If the writer sorted by message id, 0 would come
  // out before 1 and the checks on the two positions below would fail.
  later.message_id = ids::MessageId(0);
  // A build time of -1 checks that times are written as signed numbers.
  const Digest digest{.digest_id = 6, .built_at = wire::Ts(-1), .items = {mail, later}};
  const auto digest_written = written(DigestOutput{digest})["digest"];
  EXPECT_EQ(digest_written["builtAt"], -1);
  EXPECT_EQ(digest_written["seen"], false);
  ASSERT_EQ(digest_written["items"].size(), 2U);
  EXPECT_EQ(digest_written["items"][0]["messageId"], 1);
  EXPECT_EQ(digest_written["items"][1]["messageId"], 0);
  // No code is set, so the nested `otp` record shows its defaults. Its expiry is the number 0 and
  // not null, which sets it apart from the code and link fields beside it.
  const extraction::OtpItem code{.extraction_id = 2,
                                 .message_id = ids::MessageId(3),
                                 .thread_id = ids::ThreadId(4),
                                 .account_id = AccountId(5),
                                 .sender = {.address = "a@b.org"},
                                 .received_at = wire::Ts(7)};
  EXPECT_EQ(written(extraction::OtpListOutput{{code, code}}),
            parse(R"({"items":[{"extractionId":2,"messageId":3,"threadId":4,"accountId":5,
      "sender":{"name":null,"address":"a@b.org","participantId":null},
      "otp":{"code":null,"magicLinkHost":null,"magicLinkIdx":null,"trusted":false,"expiresAt":0},
      "receivedAt":7},{"extractionId":2,"messageId":3,"threadId":4,"accountId":5,
      "sender":{"name":null,"address":"a@b.org","participantId":null},
      "otp":{"code":null,"magicLinkHost":null,"magicLinkIdx":null,"trusted":false,"expiresAt":0},
      "receivedAt":7}]})"));
  // `fields` is written with its six nulls and not left out, so the shape is the same before and
  // after anything has been extracted.
  EXPECT_EQ(written(extraction::PaperInfo{.extraction_id = 1, .message_id = ids::MessageId(2)}),
            parse(R"({"extractionId":1,"messageId":2,"fields":{"vendor":null,"amount":null,
      "vat":null,"number":null,"issued":null,"due":null},"edited":false})"));
  EXPECT_EQ(written(TodosOutput{}), parse(R"({"items":[]})"));

  MeetingItem meeting{.title = "Sync", .starts_at = wire::Ts(100), .account_id = AccountId(1)};
  EXPECT_EQ(written(meeting), parse(R"({"title":"Sync","startsAt":100,"endsAt":null,
      "allDay":false,"accountId":1,"eventId":null,"threadId":null,"fromMail":false,
      "source":"calendar","organizerTz":null,"video":null,"guestCount":0,"needsAnswer":false})"));
  // The AI event id is left out while absent, so setting it takes the object from 13 keys to 14.
  // The source was already written and only changes its word.
  meeting.ai_event_id = ids::AiEventId(9);
  meeting.source = extraction::MeetingSource::kAddedFromMail;
  EXPECT_EQ(written(meeting).size(), 14U);
  EXPECT_EQ(written(meeting)["source"], "added_from_mail");

  // Three different alternatives in one list: each block starts with its own `type`, and the list
  // keeps the order given. `more` is written for the urgent block but is not a key of the
  // returning one.
  HomeBrief brief{.blocks = {HomeUrgent{{}, 5}, HomeDigest{4, "Sales", 2}, HomeBackToday{}},
                  .rev = wire::Rev(11)};
  EXPECT_EQ(written(brief), parse(R"({"blocks":[{"type":"urgent","rows":[],"more":5},
      {"type":"digest","digestId":4,"headline":"Sales","count":2},
      {"type":"backToday","rows":[]}],"emptyHeadline":null,"rev":11})"));

  const Notice notice{.notice_id = ids::NoticeId(3),
                      .kind = NoticeKind::kTodosProposal,
                      .created_at = wire::Ts(1),
                      .payload = TodosProposalPayload{{"s", "b", "a", 4, std::nullopt}}};
  EXPECT_EQ(written(NoticeListOutput{{notice}}),
            parse(R"({"items":[{"noticeId":3,"kind":"todos_proposal","status":"pending",
                "createdAt":1,"expiresAt":null,"payload":{"type":"todosProposal",
                "proposal":{"summary":"s","before":"b","after":"a","corrections":4,
                "accountIds":null}}}]})"));
}

// Most of these records are built with only a few fields set, so the expected text also fixes the
// defaults: counts are 0, and values not yet known are null.
TEST(TriageOpOutputs, LearningSortingTrackingAndEventsWriteEveryKey) {
  EXPECT_EQ(written(LearningStatus{.threshold = 30, .forced_min = 5}),
            parse(R"({"decisionsTotal":0,"decisionsSinceLast":0,"threshold":30,
                "agreement":null,"agreementSample":0,"lastRunAt":null,"lastOutcome":null,
                "pendingNotice":null,"forcedMin":5})"));
  EXPECT_EQ(written(LearnProposeOutput{.outcome = LearnOutcome::kNoChange}),
            parse(R"({"outcome":"no_change","noticeId":null})"));
  EXPECT_EQ(written(SortDecision{.decision_id = 2}),
            parse(R"({"decisionId":2,"actionId":null,"agreed":null})"));
  // Unlike the status above, the one for to-dos has no agreement and no `forcedMin`; the
  // whole-object comparison would catch either of them appearing.
  EXPECT_EQ(written(TodoLearningStatus{.corrections_total = 4, .threshold = 10}),
            parse(R"({"correctionsTotal":4,"correctionsSinceLast":0,"threshold":10,
                "lastRunAt":null,"lastOutcome":null,"pendingNotice":null})"));
  // The notice payloads as the notice service stores them: keys in their declared order.
  const SenderProposal sender{.matcher = "a@b.org", .route = "other", .why = "w", .decisions = 3};
  // Compared as text, so the order of the keys counts: `kind` first and `existingRoute` last. A
  // test on parsed JSON could not see a change of order.
  EXPECT_EQ(to_text(sender).value_or(""),
            R"({"kind":"sender","matcher":"a@b.org","route":"other","why":"w","decisions":3,)"
            R"("existingRoute":null})");
  // The same check for the to-do proposal, here with one account set: the ids stand in the list as
  // plain numbers.
  EXPECT_EQ(
      to_text(TodosProposal{"s", "b", "a", 2, std::vector<AccountId>{AccountId(7)}}).value_or(""),
      R"({"summary":"s","before":"b","after":"a","corrections":2,"accountIds":[7]})");
  EXPECT_EQ(written(ViewDecision{.decision_id = 4, .view = "people", .at = wire::Ts(9)})["note"],
            nullptr);
  const auto sort_item = written(SortItem{.message_id = ids::MessageId(1), .current = "other"});
  EXPECT_EQ(sort_item["aiView"], nullptr);
  // The two checks go together: the first shows that `aiView` is null, and the count of four keeps
  // a further key from slipping in unnoticed.
  EXPECT_EQ(sort_item.size(), 4U);
  const auto decided = written(DecidedItem{.message_id = ids::MessageId(1), .current = "other"});
  EXPECT_EQ(decided["aiView"], nullptr);
  EXPECT_EQ(decided["confidence"], nullptr);
  EXPECT_EQ(decided["why"], nullptr);
  // An absence of alternatives is an empty list, not null, so a client can go through it without a
  // test.
  EXPECT_EQ(decided["alternatives"], nlohmann::json::array());
  // The decider and the owner's role are enumerations with defaults, so they are written as words
  // even when the record does not set them.
  EXPECT_EQ(decided["decidedBy"], "llm");
  EXPECT_EQ(decided["ownerRole"], "to");
  EXPECT_EQ(decided.size(), 10U);
  EXPECT_EQ(written(ViewPreviewOutput{3, 20, 1500}),
            parse(R"({"matched":3,"sampled":20,"costEstimateMicroUsd":1500})"));
  // The mode is written even when there are no events, so a client can tell an empty result from a
  // feature that is turned off.
  EXPECT_EQ(written(AiEventsOutput{.mode = extraction::AiEventMode::kSuggest}),
            parse(R"({"items":[],"mode":"suggest"})"));

  const auto teach = written(TrackTeachItem{
      .message_id = ids::MessageId(1), .account_id = AccountId(2), .sent_at = wire::Ts(3)});
  EXPECT_EQ(teach["ai"], nullptr);
  EXPECT_EQ(teach["label"], nullptr);
  // Zero days is a value and is written as 0, not as null; the absent note is null.
  EXPECT_EQ(written(TrackLabelRecord{.days = 0, .source = TrackLabelSource::kCompose}),
            parse(R"({"days":0,"note":null,"source":"compose","at":0})"));
  EXPECT_EQ(written(TrackLearningStatus{}),
            parse(R"({"labelsTotal":0,"labelsSince":0,"through":null,"oldestLabel":null,
                "lastRunAt":null,"lastOutcome":null,"enabledSince":null})"));
  EXPECT_EQ(written(TrackLabelOutput{.message_id = ids::MessageId(8)}),
            parse(R"({"messageId":8,"label":null})"));
  // The AI decision is null when absent, as checked above. Once it is present, all four of its
  // keys are written, with false and 0 as their defaults.
  EXPECT_EQ(written(TrackTeachItem{.ai = TrackAiDecision{.days = 0}})["ai"],
            parse(R"({"track":false,"days":0,"why":null,"applied":false})"));
  EXPECT_EQ(written(KnowledgeItemView{.knowledge_item_id = ids::KnowledgeItemId(3),
                                      .text = "t",
                                      .context_group_id = ids::ContextGroupId(2)}),
            parse(R"({"knowledgeItemId":3,"text":"t","tier":"current","subject":null,
                "subjectKind":null,"validUntil":null,"sourceMessageId":null,
                "sourceThreadId":null,"contextGroupId":2,"entityId":null})"));
  // The rules are an empty text and the label count is 0 when nothing was collected; only
  // `through` and `actionId` are null.
  EXPECT_EQ(written(TrackCollectOutput{.outcome = LearnOutcome::kNotEnough}),
            parse(R"({"outcome":"not_enough","rules":"","labels":0,"through":null,
                "actionId":null})"));
}

// A single-precision number that is not finite is written as null in both forms, also where
// the key otherwise always holds a number; the rest of the record is still written.
TEST(TriageOpOutputs, NumbersThatAreNotFiniteAreWrittenAsNull) {
  // JSON has no way to write these three values, so they all take the same path to null.
  for (float odd : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                    -std::numeric_limits<float>::infinity()}) {
    SCOPED_TRACE(odd);
    // This score's confidence is not optional in the record, yet a client must still expect null
    // for it.
    const auto score = written(ViewScore{"people", odd});
    EXPECT_EQ(score, parse(R"({"view":"people","confidence":null})"));
    // The optional confidence is present here but not finite, so the null comes from the number
    // itself and not from an absent value.
    DecidedItem decided{.message_id = ids::MessageId(1), .current = "other", .confidence = odd};
    decided.alternatives = {{"people", odd}, {"other", 0.25F}};
    const auto item = written(decided);
    EXPECT_TRUE(item["confidence"].is_null());
    // Only the odd number turns into null; the score after it keeps its 0.25, and no element is
    // dropped from the list.
    EXPECT_EQ(item["alternatives"], parse(R"([{"view":"people","confidence":null},
        {"view":"other","confidence":0.25}])"));
    const ViewsProposal views{.summary = "s", .decisions = 2, .agreement = odd};
    EXPECT_TRUE(written(views)["agreement"].is_null());
    // The text form is checked on its own, since the same record must give null in both and
    // neither result proves the other.
    EXPECT_EQ(to_text(views).value_or(""),
              R"({"summary":"s","notes":[],"senders":[],"decisions":2,"agreement":null,)"
              R"("accountIds":null})");
    EXPECT_TRUE(written(LearningStatus{.agreement = odd})["agreement"].is_null());
    const ReviewItem review{.why = "w", .confidence = odd};
    EXPECT_TRUE(written(review)["confidence"].is_null());
    // Eleven keys are what a review item has when `detail` and `contactMerge` are absent, so a
    // confidence that cannot be written does not cost the record its key.
    EXPECT_EQ(written(review).size(), 11U) << "contactMerge and detail stay left out";
  }
}

// The meeting card writes every key, its absent parts as null; an AI event leaves out only
// its notes when it has none.
TEST(TriageOpOutputs, MeetingCardsAndAiEventsWriteTheirKeys) {
  using namespace extraction;
  const MeetingDetail card{.title = "Sync", .starts_at = wire::Ts(100), .account_id = AccountId(1)};
  // The default card shows a cautious state: the role is readonly and the actions are false, or
  // null for the reply channel. The tally and the actions are written in full as nested records,
  // while the mail, place and video are null until they are set.
  EXPECT_EQ(written(card), parse(R"({"title":"Sync","startsAt":100,"endsAt":null,
      "allDay":false,"accountId":1,"eventId":null,"threadId":null,"localCity":"",
      "organizerTz":null,"organizerName":null,"recurring":false,"calendar":null,"video":null,
      "place":null,"guests":[],"guestsOmitted":false,
      "tally":{"accepted":0,"tentative":0,"declined":0,"awaiting":0},"notes":null,
      "boilerplate":null,"source":"calendar","mail":null,"role":"readonly","myStatus":null,
      "needsAnswer":false,"hint":null,"actions":{"rsvp":null,"emailGuests":false,
      "cancel":false,"remove":false,"addToCalendar":false,"replyToSender":false,"edit":false},
      "reconnect":false,"htmlLink":null,"pendingRemoval":false})"));

  // A copy of the bare card with each optional part filled in, so that each part can be compared
  // alone below. The parts leave out some of their own fields to show their nulls and defaults.
  MeetingDetail full = card;
  full.organizer_tz = TzHint{"Asia/Tokyo", "JST", "Tokyo", -540};
  full.calendar = MeetingCalendar{"Work", std::nullopt, "a@x.org", {0, 10}};
  full.video = MeetingVideo{.kind = sync::VideoKind::kZoom, .url = "u"};
  full.place = MeetingPlace{"Hall", "g", "a"};
  full.guests = {MeetingGuest{.email = "b@x.org", .status = GuestStatus::kTentative}};
  full.boilerplate = MeetingBoilerplate{.text = "dial", .kind = sync::VideoKind::kTeams};
  full.mail = MeetingMail{.thread_id = ids::ThreadId(6), .subject = "Hi", .at = wire::Ts(2)};
  full.hint = MeetingHint{.conflict_at = wire::Ts(3)};
  full.actions.rsvp = RsvpChannel::kMail;
  const auto parts = written(full);
  // The difference in minutes is signed: -540 is nine hours and keeps its sign.
  EXPECT_EQ(parts["organizerTz"],
            parse(R"({"iana":"Asia/Tokyo","short":"JST","city":"Tokyo","diffMinutes":-540})"));
  // The colour is absent and null. The reminders keep their order, and one of 0 is kept too.
  EXPECT_EQ(parts["calendar"],
            parse(R"({"name":"Work","color":null,"accountAddress":"a@x.org","reminders":[0,10]})"));
  EXPECT_EQ(parts["video"], parse(R"({"kind":"zoom","url":"u","name":null})"));
  EXPECT_EQ(parts["place"], parse(R"({"text":"Hall","googleUrl":"g","appleUrl":"a"})"));
  EXPECT_EQ(parts["guests"], parse(R"([{"name":null,"email":"b@x.org","status":"tentative",
      "organizer":false,"optional":false,"isSelf":false}])"));
  // The text is set first in the code and `kind` stands first here, but the parsed objects are
  // compared without regard to order.
  EXPECT_EQ(parts["boilerplate"], parse(R"({"kind":"teams","text":"dial"})"));
  EXPECT_EQ(parts["mail"], parse(R"({"threadId":6,"sender":null,"subject":"Hi","at":2})"));
  // The hint is free by default, and the conflict's time may be set without its title.
  EXPECT_EQ(parts["hint"], parse(R"({"free":true,"conflictTitle":null,"conflictAt":3})"));
  EXPECT_EQ(parts["actions"]["rsvp"], "mail");

  AiEvent event{.ai_event_id = ids::AiEventId(4),
                .account_id = AccountId(1),
                .title = "Call",
                .starts_at = wire::Ts(5)};
  // Without notes the event has 13 keys, and the source messages are an empty list, not null. The
  // sender, unlike the notes, stays as null when it is absent.
  const auto bare = written(event);
  EXPECT_FALSE(bare.contains("notes"));
  EXPECT_EQ(bare.size(), 13U);
  EXPECT_EQ(bare["sourceMessageIds"], nlohmann::json::array());
  EXPECT_TRUE(bare["sender"].is_null());
  event.notes = "Bring the plan";
  EXPECT_EQ(written(event)["notes"], "Bring the plan");
  // Empty notes are notes: only absent ones leave the key out.
  event.notes = "";
  EXPECT_EQ(written(event)["notes"], "");
  // The event's keys stand directly in the answer, not under `item`. at() throws for a missing
  // key, so this shows that `providerEventId` is there and holds null.
  EXPECT_EQ(written(AiEventDismissOutput{.item = event}).at("providerEventId"), nullptr);
}

// Covers a full round trip first, then a table of stored texts. Stored text is read more leniently
// than a request: undeclared keys are passed over, so text that holds extra keys still loads. A
// repeated key, a missing required one and trailing characters still fail.
TEST(NoticePayload, StoredTextReadsBackWhateverTheKeyOrder) {
  // The agreement of 0.75 has an exact binary form, so it survives the way through text and the
  // comparison for equality below can hold.
  const NoticePayload payload = ViewsProposalPayload{
      {.summary = "s",
       .notes = {{"primary", "", "people"}},
       .senders = {{RuleKind::kDomain, "b.org", "other", "why", 3, std::nullopt}},
       .decisions = 12,
       .agreement = 0.75F}};
  auto text = to_text(payload);
  ASSERT_TRUE(text.has_value());
  // rfind with a start position of 0 can match only at the very beginning, so this tests a prefix
  // without searching the rest. The tag must come first in what is written, although reading
  // accepts it anywhere.
  EXPECT_EQ(text->rfind(R"({"type":"viewsProposal","proposal":{"summary":"s","notes":)", 0), 0U)
      << *text;
  auto back = from_text<NoticePayload>(*text);
  ASSERT_TRUE(back.has_value()) << back.error().message;
  EXPECT_EQ(*back, payload);

  // One stored text and the error kind it must give; no kind means that it reads.
  struct Case {
    std::string text;
    std::optional<K> error;
  };
  // A complete proposal with an extra key, `x`. Each row that uses it therefore also shows that an
  // undeclared key in the proposal is ignored, and an error in such a row comes from what is put
  // around the proposal.
  const std::string proposal = R"({"summary":"s","before":"b","after":"a","corrections":1,"x":2})";
  // The first rows vary the order, the extra keys and the array form, all of which read. The tag's
  // word must match exactly: a trailing blank, snake case or a capital first letter each give an
  // unknown variant. The array form takes exactly two elements, the tag and the proposal.
  const std::vector<Case> cases = {
      {R"({"proposal":)" + proposal + R"(,"type":"todosProposal"})", std::nullopt},
      {R"({"type":"todosProposal","proposal":)" + proposal + R"(,"note":1})", std::nullopt},
      {R"(["todosProposal",)" + proposal + "]", std::nullopt},
      // Only the object's own keys count: a skipped key's value may hold "type" and
      // "proposal" of its own. The tag is compared as the text it decodes to.
      {R"({"x":{"type":"viewsProposal","proposal":1},"type":"todosProposal","proposal":)" +
           proposal + "}",
       std::nullopt},
      {R"({"type":"todos\u0050roposal","proposal":)" + proposal + "}", std::nullopt},
      {R"({"type":"todosProposal ","proposal":)" + proposal + "}", K::kUnknownVariant},
      {R"({"type":"todosProposal"})", K::kMissingField},
      {R"({"type":"todos_proposal","proposal":)" + proposal + "}", K::kUnknownVariant},
      {R"({"type":"TodosProposal","proposal":)" + proposal + "}", K::kUnknownVariant},
      // Stored text names its variant; a position names none, in either form.
      {R"({"type":1,"proposal":)" + proposal + "}", K::kInvalidType},
      {"[1," + proposal + "]", K::kInvalidType},
      {R"({"proposal":)" + proposal + "}", K::kMissingField},
      {R"({"type":"todosProposal","type":"todosProposal","proposal":)" + proposal + "}",
       K::kDuplicateField},
      {R"({"type":"todosProposal","proposal":)" + proposal + ",\"proposal\":" + proposal + "}",
       K::kDuplicateField},
      {R"(["todosProposal",)" + proposal + ",1]", K::kInvalidLength},
      {R"(["todosProposal"])", K::kInvalidLength},
      {R"({"type":"todosProposal","proposal":)" + proposal + "} x", K::kTrailingCharacters},
      {R"({"type":"viewsProposal","proposal":{"summary":"s","notes":[],"senders":[]}})",
       K::kMissingField},
      {"3", K::kInvalidType},
      // Inside the payload too a key twice fails, an unknown one is passed over.
      {R"({"type":"todosProposal","proposal":{"summary":"s","summary":"t","before":"b",)"
       R"("after":"a","corrections":1}})",
       K::kDuplicateField},
      {R"({"type":"viewsProposal","proposal":{"summary":"s","notes":[{"view":"v",)"
       R"("before":"b","after":"a","x":1}],"senders":[{"kind":"domain","matcher":"m",)"
       R"("route":"r","why":"w","decisions":1,"y":[2]}],"decisions":2}})",
       std::nullopt},
      {R"({"type":"viewsProposal","proposal":{"summary":"s","notes":[{"view":"v",)"
       R"("before":"b"}],"senders":[],"decisions":2}})",
       K::kMissingField},
      // The optional keys read absent or null alike; counts are unsigned 32-bit.
      {R"({"type":"viewsProposal","proposal":{"summary":"s","notes":[],"senders":[{"kind":)"
       R"("domain","matcher":"m","route":"r","why":"w","decisions":1,"existingRoute":null}],)"
       R"("decisions":2,"agreement":null,"accountIds":null}})",
       std::nullopt},
      {R"({"type":"viewsProposal","proposal":{"summary":"s","notes":[],"senders":[],)"
       R"("decisions":2,"agreement":"high"}})",
       K::kInvalidType},
      {R"({"type":"todosProposal","proposal":{"summary":"s","before":"b","after":"a",)"
       R"("corrections":4294967296}})",
       K::kInvalidValue},
      {R"({"type":"todosProposal","proposal":{"summary":"s","before":"b","after":"a",)"
       R"("corrections":-1}})",
       K::kInvalidValue},
  };
  // The whole table goes through the same from_text call as the round trip above, so both test one
  // reader.
  for (const auto& c : cases) {
    auto read = from_text<NoticePayload>(c.text);
    if (!c.error) {
      // The error's message is fetched only if this expectation fails, which is just when the
      // result holds an error.
      EXPECT_TRUE(read.has_value()) << c.text << ": " << read.error().message;
    } else {
      // Fatal, because the next line looks at the error, which does not exist when the text was
      // read.
      ASSERT_FALSE(read.has_value()) << c.text;
      EXPECT_EQ(read.error().kind, *c.error) << c.text << ": " << read.error().message;
    }
  }
}

// The Home brief and the notice list as the operations answer them: a block names its kind
// first and carries only its own keys, a meeting leaves out only a missing AI event, and
// every other missing value is written as null.
TEST(HomeBriefAndNotices, BlocksCarryOnlyTheirOwnKeys) {
  using Keys = std::vector<std::string>;
  // Collects an object's keys in the order nlohmann::json iterates them, which is sorted and not
  // the declared order. The expected lists must therefore be sorted as well.
  const auto keys = [](const nlohmann::json& object) {
    Keys out;
    for (const auto& [key, value] : object.items()) out.push_back(key);
    return out;
  };
  struct Case {
    HomeBlock block;
    Keys keys;  // sorted, as a value's object holds them
  };
  // One row for each kind of block, in the same order as the tags below. Comparing the full key
  // list shows that no block carries a key of another kind: the to-do block has `upcomingCount`,
  // for instance, but no `more`.
  const std::vector<Case> cases = {
      {HomeUrgent{{}, 2}, {"more", "rows", "type"}},
      {HomeTodos{}, {"overdue", "today", "type", "upcoming", "upcomingCount"}},
      {HomeReplies{}, {"iOwe", "theyOwe", "type"}},
      {HomeDigest{7, "Quiet day", 3}, {"count", "digestId", "headline", "type"}},
      {HomeMeetings{}, {"today", "type", "week"}},
      {HomeImportant{{}, 1}, {"more", "rows", "type"}},
      {HomeTracking{{}, 0}, {"more", "rows", "type"}},
      {HomeBackToday{}, {"rows", "type"}},
  };
  // Paired with the rows above by position, so a block that is added or moved has to change in
  // both lists.
  const char* const tags[] = {"urgent",   "todos",     "replies",  "digest",
                              "meetings", "important", "tracking", "backToday"};
  for (std::size_t k = 0; k < cases.size(); ++k) {
    const auto out = written(cases[k].block);
    // value() gives the empty string if `type` is missing, so a missing tag shows up as a failed
    // comparison and not as an exception.
    EXPECT_EQ(out.value("type", ""), tags[k]);
    EXPECT_EQ(keys(out), cases[k].keys) << tags[k];
  }
  EXPECT_EQ(written(HomeBlock{HomeDigest{7, "Quiet day", 3}}),
            parse(R"({"type":"digest","digestId":7,"headline":"Quiet day","count":3})"));

  MeetingItem meeting{.title = "Sync", .starts_at = wire::Ts(5), .account_id = AccountId(1)};
  const auto bare = written(meeting);
  // The 13 keys do not include the AI event id, which is the one part left out while absent. The
  // loop below uses at(), which throws if a key is missing, and so tells a null from an absent
  // key.
  EXPECT_EQ(bare.size(), 13U);
  EXPECT_FALSE(bare.contains("aiEventId"));
  for (const char* key : {"endsAt", "eventId", "threadId", "organizerTz", "video"}) {
    EXPECT_TRUE(bare.at(key).is_null()) << key;
  }
  EXPECT_EQ(bare.at("source"), "calendar");
  meeting.ai_event_id = ids::AiEventId(9);
  // In the Home list a meeting's video is just the word for its kind, whereas the meeting card
  // writes an object with a kind, a URL and a name.
  meeting.video = sync::VideoKind::kTeams;
  const auto full = written(meeting);
  EXPECT_EQ(full.size(), 14U);
  EXPECT_EQ(full.at("aiEventId"), 9);
  EXPECT_EQ(full.at("video"), "teams");

  const auto brief = written(HomeBrief{.blocks = {HomeBackToday{}}, .rev = wire::Rev(4)});
  EXPECT_EQ(brief, parse(R"({"blocks":[{"type":"backToday","rows":[]}],"emptyHeadline":null,)"
                         R"("rev":4})"));
  EXPECT_EQ(written(NoticeListOutput{}), parse(R"({"items":[]})"));
  const Notice notice{.notice_id = ids::NoticeId(3),
                      .kind = NoticeKind::kTodosProposal,
                      .created_at = wire::Ts(8),
                      .payload = TodosProposalPayload{{.summary = "s"}}};
  const auto one = written(notice);
  // The payload is one value under its own key, with only `proposal` and `type` inside. The status
  // is not set above and is written as pending, its default.
  EXPECT_EQ(keys(one), (Keys{"createdAt", "expiresAt", "kind", "noticeId", "payload", "status"}));
  EXPECT_TRUE(one.at("expiresAt").is_null());
  EXPECT_EQ(one.at("kind"), "todos_proposal");
  EXPECT_EQ(one.at("status"), "pending");
  EXPECT_EQ(one.at("payload").at("type"), "todosProposal");
  EXPECT_EQ(keys(one.at("payload")), (Keys{"proposal", "type"}));
}

// The triage lists read from a value: an array only, read whole or not at all.
template <class T>
void expect_list_reads(const std::string& element) {
  using L = std::vector<T>;
  // The helper runs for several types, so the element's name is put into each failure message.
  SCOPED_TRACE(element);
  // Comparing the result with an empty list also checks that the read succeeded, since a result
  // that holds an error does not equal a list.
  EXPECT_EQ(from_value<L>(nlohmann::json::array()), L{});
  // The text "[]" inside a JSON string is a string and not a list; it is not parsed a second time.
  // Null is refused as well, so an absent list and an empty one stay apart.
  for (const char* other : {"{}", R"("[]")", "null", "1"}) {
    auto r = from_value<L>(nlohmann::json::parse(other));
    ASSERT_FALSE(r.has_value()) << other;
    EXPECT_EQ(r.error().kind, K::kInvalidType) << other;
    EXPECT_TRUE(r.error().message.ends_with("expected a sequence")) << r.error().message;
  }
  // A bad element is reported by the element's own type, not the list's. For NoteEdit the whole
  // message is "invalid type: integer `5`, expected struct NoteEdit".
  EXPECT_EQ(from_value<L>(nlohmann::json::parse("[5]")).error().message,
            "invalid type: integer `5`, expected " + element);
}

// The argument must be the name the error message uses, without its namespace: SnoozePreset comes
// from another one and is still named plainly.
TEST(TriageLists, ReadFromAValueWholeOrNotAtAll) {
  expect_list_reads<settings::SnoozePreset>("struct SnoozePreset");
  expect_list_reads<NoteEdit>("struct NoteEdit");
  expect_list_reads<VerdictTodo>("struct VerdictTodo");
  expect_list_reads<VerdictCustomView>("struct VerdictCustomView");
  expect_list_reads<NoteChange>("struct NoteChange");
  expect_list_reads<SenderProposal>("struct SenderProposal");
}

TEST(MergeReasons, StoredListsReadWholeOrNotAtAll) {
  using Reasons = std::vector<MergeReason>;
  // White space may stand around the list and between its parts, and a stored reason may have the
  // map form with null, next to one written as a word.
  auto two = from_text<Reasons>(R"( [ "same_domain" , {"ai": null} ] )");
  ASSERT_TRUE(two.has_value()) << two.error().message;
  EXPECT_EQ(*two, (Reasons{MergeReason::kSameDomain, MergeReason::kAi}));
  EXPECT_EQ(from_text<Reasons>(R"(["same_domain"] x)").error().kind, K::kTrailingCharacters);
  // Case counts in stored text just as in requests: one capital letter makes an unknown word.
  EXPECT_EQ(from_text<Reasons>(R"(["Same_name"])").error().kind, K::kUnknownVariant);
  // The first reason is valid, but the 3 after it fails the list; the caller gets an error and not
  // the part that was read.
  EXPECT_EQ(from_text<Reasons>(R"(["same_name", 3])").error().kind, K::kInvalidType);
  EXPECT_EQ(from_text<Reasons>("\t[]\r\n"), Reasons{});
  // Only JSON's own white space may stand around the array.
  for (const char* text : {"\u00a0[\"ai\"]", "[\"ai\"]\f", "[\"ai\"]\u3000"}) {
    EXPECT_FALSE(from_text<Reasons>(text).has_value()) << text;
  }
  // The map form stands for one reason inside a list, so on its own it is not accepted as a list
  // of one.
  EXPECT_EQ(from_text<Reasons>(R"({"ai":null})").error().kind, K::kInvalidType);
}

// Each enumeration triage reads or writes: its words in declared order, each read only as
// written (or as the one key of a map holding null) and written back as itself; any other
// word is refused with the whole list in that order.
TEST(TriageEnumerations, WordsInDeclaredOrderAndNothingElse) {
  namespace ex = extraction;
  // Holds a type's description instead of the type itself, so enumerations of different types fit
  // into one table and one loop.
  struct Case {
    const TypeInfo& type;
    std::vector<std::string> words;
  };
  // The order of the words is part of what is tested, because the error message lists them in it.
  // Two enumerations may share words and still differ in order: PartStat has declined before
  // tentative, GuestStatus has it after. A new word has to be added at its declared place.
  const Case cases[] = {
      {type_of<TodoOwner>(), {"me", "them"}},
      {type_of<ex::TodoStatusFilter>(), {"open", "done", "all"}},
      {type_of<ReviewGroupKind>(),
       {"suggestions", "recategorize", "sender_rules", "contacts", "knowledge",
        "workflow_approvals", "mcp_sends"}},
      {type_of<DecisionSource>(), {"move", "sort", "review"}},
      {type_of<DecidedFilter>(), {"all", "ai", "rule"}},
      {type_of<TrackVerdict>(), {"track", "not_track", "clear"}},
      {type_of<TrackCollectMode>(), {"update", "range"}},
      {type_of<RuleKind>(), {"sender", "domain", "list_id", "query"}},
      {type_of<SuggestedActionKind>(),
       {"none", "reply", "archive", "snooze", "trash", "spam", "spam_block", "unsubscribe",
        "accept_invite"}},
      {type_of<DeliveryStatus>(),
       {"ordered", "shipped", "in_transit", "out_for_delivery", "ready_for_pickup", "delivered",
        "picked_up", "problem"}},
      {type_of<enums::Category>(),
       {"primary", "notifications", "paper_trail", "bullshit", "spam", "deliveries", "other"}},
      {type_of<enums::SystemView>(),
       {"primary", "urgent", "aside", "gated", "notifications", "paper_trail", "bullshit", "spam",
        "blocked", "deliveries", "other"}},
      {type_of<MergeReason>(),
       {"same_name", "same_local_part", "name_in_address", "same_domain", "same_company",
        "wrote_to_both", "both_wrote_to_me", "in_address_book", "ai"}},
      {type_of<enums::Autonomy>(), {"suggest", "apply", "silent"}},
      {type_of<enums::ImagePolicy>(), {"always", "primary_only", "never"}},
      {type_of<enums::PolicyScope>(), {"sender", "domain"}},
      {type_of<enums::UnsubMethod>(), {"one_click", "mailto", "browser"}},
      {type_of<enums::PartStat>(), {"accepted", "declined", "tentative"}},
      {type_of<enums::Origin>(), {"user", "ai", "rule", "workflow", "mcp", "system"}},
      {type_of<enums::Topic>(),
       {"thread", "message", "label", "account", "draft", "outbox", "suggestion", "view", "contact",
        "setting", "llm", "flow", "mcp", "sync", "knowledge", "approval"}},
      {type_of<enums::Scope>(), {"read", "draft", "organize", "send", "admin"}},
      {type_of<enums::NotificationKind>(),
       {"urgent", "vip", "otp", "track_reply", "track_no_reply", "snooze_return", "send_failed",
        "send_unknown", "reauth", "sync_error", "approval_requested", "todo_reminder"}},
      {type_of<enums::Task>(),
       {"classify", "draft_reply", "proof", "translate", "style_profile", "view_preview",
        "workflow", "contact_enrich", "knowledge", "research", "contract_diff", "auto_track",
        "calendar_ai"}},
      {type_of<enums::LlmProvider>(), {"anthropic", "openai", "ollama", "orvel", "openrouter"}},
      {type_of<sync::SendUpdates>(), {"all", "external_only", "none"}},
      {type_of<sync::RecurrenceFreq>(), {"daily", "weekly", "monthly", "yearly"}},
      {type_of<sync::RecurrenceScope>(), {"this", "following", "all"}},
      {type_of<sync::RecurrenceWeekday>(), {"mo", "tu", "we", "th", "fr", "sa", "su"}},
      {type_of<sync::ReminderMethod>(), {"popup", "email"}},
      {type_of<flows::KnowledgeTier>(), {"current", "durable", "historical"}},
      {type_of<flows::KnowledgeEntityKind>(), {"person", "company", "project"}},
      {type_of<flows::KnowledgeVerdict>(), {"in", "not"}},
      {type_of<flows::KnowledgeSourceState>(), {"extracting", "done", "failed", "skipped"}},
      {type_of<query::ViewDefKind>(), {"system", "manual", "prompt", "rule"}},
      {type_of<sync::VideoKind>(), {"meet", "zoom", "teams", "webex", "other"}},
      {type_of<ex::GuestStatus>(), {"accepted", "tentative", "declined", "awaiting"}},
      {type_of<ex::MeetingRole>(),
       {"guest", "organizer", "own", "proposed", "invite_only", "readonly"}},
      {type_of<ex::AiEventStatus>(), {"proposed", "linked", "confirmed", "dismissed"}},
      {type_of<ex::AiEventMode>(), {"off", "suggest", "create"}},
      {type_of<TrackLabelSource>(), {"teach", "review", "manual", "compose", "undo"}},
      {type_of<SuggestionKind>(),
       {"action", "recategorize", "create_sender_rule", "contact_merge", "knowledge", "reply",
        "workflow_approval", "mcp_send"}},
      {type_of<ex::RsvpChannel>(), {"event", "mail"}},
      {type_of<ex::MeetingSource>(), {"calendar", "invite", "proposed", "added_from_mail"}},
      {type_of<LearnOutcome>(),
       {"proposed", "no_change", "not_enough", "budget", "failed", "invalid", "off"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type.name);
    // Builds the list as the message prints it. Two words give "`me` or `them`"; three give "one
    // of `open`, `done`, `all`".
    std::string listed;
    for (std::size_t i = 0; i < c.words.size(); ++i) {
      if (i > 0) listed += c.words.size() == 2 ? " or " : ", ";
      listed += "`" + c.words[i] + "`";
    }
    if (c.words.size() > 2) listed = "one of " + listed;
    for (const auto& word : c.words) {
      SCOPED_TRACE(word);
      // Each word is read in both accepted forms. The inner braces form a pair of a string and a
      // value, which nlohmann turns into an object with one key and not into an array.
      for (const auto& given : {nlohmann::json(word), nlohmann::json{{word, nullptr}}}) {
        // A fresh value for every read, so nothing left by an earlier one can make this one look
        // right. The type is known only through its description, so the storage is made from that.
        DynamicValue read(c.type);
        // read_value returns the error and puts what it read into the storage passed to it; no
        // error means success.
        const auto error = detail::read_value(c.type, given, read.get());
        ASSERT_FALSE(error.has_value()) << error->message;
        nlohmann::json out;
        ASSERT_FALSE(detail::write_value(c.type, read.get(), out).has_value());
        // Both forms are written back as the plain word, so a value that came in as a map leaves
        // as a string.
        EXPECT_EQ(out, word);
      }
      DynamicValue one(c.type);
      // The key is a valid word, but the map form allows nothing except null beside it, so the 1
      // is refused.
      EXPECT_TRUE(detail::read_value(c.type, nlohmann::json{{word, 1}}, one.get()).has_value());
    }
    // The words are in lower case, so the upper-case form differs from all of them: "me" becomes
    // "ME", and the error must name it in just that spelling.
    const std::string shouted = base::ascii_upper(c.words.front());
    DynamicValue refused(c.type);
    const auto error = detail::read_value(c.type, nlohmann::json(shouted), refused.get());
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->message, "unknown variant `" + shouted + "`, expected " + listed);
    DynamicValue by_position(c.type);
    // 0 would be the position of the first word. Refusing it means that clients depend on the
    // words alone and not on their positions.
    EXPECT_TRUE(detail::read_value(c.type, nlohmann::json(0), by_position.get()).has_value());
    DynamicValue two(c.type);
    // The first key is a valid word with null, so it is the second key that must cause the
    // refusal.
    EXPECT_TRUE(detail::read_value(
                    c.type, nlohmann::json{{c.words.front(), nullptr}, {"x", nullptr}}, two.get())
                    .has_value());
  }
}

// The schema a client reads names the review item's kind as the suggestion kind it is, the
// name the stored suggestions and the review queue share.
TEST(TriageEnumerations, TheReviewItemKindIsTheSuggestionKind) {
  const auto review = root_schema<ReviewItem>();
  // The kind has to be a bare reference. If the words were written out in place, a client would
  // get a second, nameless type for the same thing.
  EXPECT_EQ(review["properties"]["kind"],
            nlohmann::ordered_json::parse(R"({"$ref":"#/$defs/SuggestionKind"})"));
  // The reference above resolves only if the schema holds a definition of that name.
  EXPECT_TRUE(review["$defs"].contains("SuggestionKind"));
}

// The review, rule and Home inputs: which arrays may end early, how ids and the nested scope
// read, and that null never stands in for a required value or an undeclared key.
TEST(TriageOpInputs, ReviewRuleAndHomeInputsAtTheirEdges) {
  // The scope has one optional field, so {} and [null] both read, but [] does not. In the id list
  // even a whole number written as 1.0 or 1e3 is refused, and one bad id refuses the list.
  expect_reads<common::AccountScope>({
      {"{}", std::nullopt},
      {R"({"accountIds":null})", std::nullopt},
      {R"({"accountIds":[9223372036854775807]})", std::nullopt},
      {R"({"accountIds":["1"]})", K::kInvalidType, "i64"},
      {R"({"accountIds":[1,"2"]})", K::kInvalidType},
      {R"({"accountIds":[9223372036854775808]})", K::kInvalidValue, "i64"},
      {R"({"accountIds":[1.0]})", K::kInvalidType},
      {R"({"accountIds":[1e3]})", K::kInvalidType},
      {R"({"accountIds":[null]})", K::kInvalidType},
      {R"({"accountIds":1})", K::kInvalidType, "a sequence"},
      {R"({"accountIds":null,"x":null})", K::kUnknownField, "expected `accountIds`"},
      {"[]", K::kInvalidLength, "invalid length 0, expected struct AccountScope with 1 element"},
      {"[null]", std::nullopt},
      {"[[1],null]", K::kInvalidLength, "fewer elements in array"},
      {R"("x")", K::kInvalidType, "struct AccountScope"},
  });
  // "mcp_sends" is the name of a group, while "mcp_send" is a suggestion kind and no group, so it
  // is refused. An empty list of groups reads and is distinct from null.
  expect_reads<ReviewListInput>({
      {R"({"groups":["mcp_sends","suggestions"]})", std::nullopt},
      {R"({"groups":[{"knowledge":null}]})", std::nullopt},
      {R"({"groups":["mcp_send"]})", K::kUnknownVariant,
       "`suggestions`, `recategorize`, `sender_rules`, `contacts`, `knowledge`, "
       "`workflow_approvals`, `mcp_sends`"},
      {R"({"groups":["Suggestions"]})", K::kUnknownVariant},
      {R"({"groups":[null]})", K::kInvalidType, "string or map"},
      {R"({"groups":["suggestions",5]})", K::kInvalidType, "string or map"},
      {R"({"groups":[]})", std::nullopt},
      {"[null]", K::kInvalidLength,
       "invalid length 1, expected struct ReviewListInput with 2 elements"},
      {"[null,null]", std::nullopt},
      {"[null,null,null]", K::kInvalidLength, "fewer elements in array"},
  });
  // The ids may be an empty list but not null, since the key is required. In the array form the
  // list is itself the one element, hence the double brackets in [[3]].
  expect_reads<SuggestionIdsInput>({
      {R"({"suggestionIds":[]})", std::nullopt},
      {R"({"suggestionIds":null})", K::kInvalidType},
      {R"({"suggestionIds":["1"]})", K::kInvalidType},
      {R"({"suggestionIds":[1],"x":null})", K::kUnknownField, "expected `suggestionIds`"},
      {"[]", K::kInvalidLength, "struct SuggestionIdsInput with 1 element"},
      {"[[3]]", std::nullopt},
  });
  // The reason may be null but must have its place in the array: [[1]] is one element short, and
  // [[1],"x"] reads.
  expect_reads<RejectManyInput>({
      {R"({"suggestionIds":[1],"reason":null})", std::nullopt},
      {R"({"reason":"no"})", K::kMissingField, "suggestionIds"},
      {R"({"suggestionIds":[1],"reason":5})", K::kInvalidType, "a string"},
      {"[[1]]", K::kInvalidLength, "struct RejectManyInput with 2 elements"},
      {R"([[1],"x"])", std::nullopt},
  });
  // The whole signed 64-bit range is accepted for an id, negative numbers included, so reading
  // does not show that a suggestion with that id exists.
  expect_reads<AcceptAlwaysInput>({
      {R"({"suggestionId":"4"})", K::kInvalidType, "i64"},
      {R"({"suggestionId":null})", K::kInvalidType},
      {R"({"suggestionId":-9223372036854775808})", std::nullopt},
      {R"({"suggestionId":9223372036854775808})", K::kInvalidValue},
      {"[4]", std::nullopt},
      {"[4,5]", K::kInvalidLength, "fewer elements in array"},
      {"4", K::kInvalidType, "struct AcceptAlwaysInput"},
  });
  // A text, a fraction and an empty array are all refused: an id is not converted from another
  // type and has no default.
  expect_reads<RuleIdInput>({
      {R"({"ruleId":"3"})", K::kInvalidType, "i64"},
      {R"({"ruleId":3.5})", K::kInvalidType},
      {"[]", K::kInvalidLength, "struct RuleIdInput with 1 element"},
  });
  // The array form may end after six, seven or eight elements, since only the last two,
  // `applyToPast` and `aiMayLift`, may be left off. Five are too few, although the sixth could be
  // null. The objects that lack required keys name the first one missing in declared order: `kind`
  // before `matcher`.
  expect_reads<RuleInput>({
      {R"({"route":"other"})", K::kMissingField, "kind"},
      {R"({"kind":"sender","route":"other"})", K::kMissingField, "matcher"},
      {R"({"kind":"Sender","matcher":"a","route":"o"})", K::kUnknownVariant,
       "`sender`, `domain`, `list_id`, `query`"},
      {R"({"kind":{"domain":null},"matcher":"b.org","route":"o"})", std::nullopt},
      {R"({"kind":5,"matcher":"a","route":"o"})", K::kInvalidType, "string or map"},
      {R"({"kind":null,"matcher":"a","route":"o"})", K::kInvalidType},
      {R"({"kind":"sender","matcher":null,"route":"o"})", K::kInvalidType},
      {R"({"kind":"sender","matcher":"a","route":"o","archive":1})", K::kInvalidType, "a boolean"},
      {R"({"kind":"sender","matcher":"a","route":"o","applyToPast":null,"aiMayLift":null})",
       std::nullopt},
      {R"({"kind":"sender","matcher":"a","route":"o","ruleId":"3"})", K::kInvalidType},
      {R"({"kind":"sender","matcher":"a","route":"o","x":null})", K::kUnknownField,
       "`ruleId`, `kind`, `matcher`, `route`, `archive`, `accountIds`, `applyToPast`, `aiMayLift`"},
      // A bad value is reported before a required key found missing at the end.
      {R"({"kind":"sender","archive":"yes"})", K::kInvalidType},
      {R"([null,"sender","a","o",null,null])", std::nullopt},
      {R"([null,"sender","a","o",null,null,true])", std::nullopt},
      {R"([null,"sender","a","o",null,null,true,false])", std::nullopt},
      {R"([null,"sender","a","o",null])", K::kInvalidLength,
       "invalid length 5, expected struct RuleInput with 8 elements"},
      {R"([null,"sender","a","o",null,null,null,null,null])", K::kInvalidLength,
       "invalid length 9, expected fewer elements in array"},
      {R"(["3","sender","a","o",null,null])", K::kInvalidType},
      {"true", K::kInvalidType, "struct RuleInput"},
  });
  // Only the last element, `applyToPast`, may be left off, so three elements read and two do not:
  // the account list must have its place, even as null. An empty list of entries reads, so code
  // that uses it must accept having nothing to add.
  expect_reads<RuleAddManyInput>({
      {R"({"entries":["a@b.org"]})", K::kMissingField, "route"},
      {R"({"route":"other"})", K::kMissingField, "entries"},
      {R"({"route":"other","entries":[]})", std::nullopt},
      {R"({"route":"other","entries":[null]})", K::kInvalidType, "a string"},
      {R"({"route":"other","entries":["a",1]})", K::kInvalidType, "a string"},
      {R"({"route":"other","entries":"a"})", K::kInvalidType, "a sequence"},
      {R"({"route":"other","entries":[],"applyToPast":null})", std::nullopt},
      {R"({"route":"other","entries":[],"applyToPast":"true"})", K::kInvalidType, "a boolean"},
      {R"(["other",["a"],null])", std::nullopt},
      {R"(["other",["a"],null,false])", std::nullopt},
      {R"(["other",["a"]])", K::kInvalidLength,
       "invalid length 2, expected struct RuleAddManyInput with 4 elements"},
      {R"(["other",["a"],null,false,null])", K::kInvalidLength, "fewer elements in array"},
  });
  // Null is not accepted in place of the record itself, although its one key is optional.
  expect_reads<RuleCandidatesInput>({
      {R"({"accountIds":[]})", std::nullopt},
      {R"({"accountIds":[true]})", K::kInvalidType},
      {"[]", K::kInvalidLength, "struct RuleCandidatesInput with 1 element"},
      {"null", K::kInvalidType, "struct RuleCandidatesInput"},
  });
  // The scope may be null, {} or [[1]], but not [], because its array form needs its one element.
  // An undeclared key inside it is reported with the scope's key, and one outside with the keys of
  // the outer record.
  expect_reads<HomeBriefInput>({
      {R"({"scope":null})", std::nullopt},
      {R"({"scope":{}})", std::nullopt},
      {R"({"scope":[[1]]})", std::nullopt},
      {R"({"scope":{"x":null}})", K::kUnknownField, "unknown field `x`, expected `accountIds`"},
      {R"({"scope":5})", K::kInvalidType, "struct AccountScope"},
      {R"({"scope":"all"})", K::kInvalidType, "struct AccountScope"},
      {R"({"scope":[]})", K::kInvalidLength, "struct AccountScope with 1 element"},
      {R"({"scope":{"accountIds":["1"]}})", K::kInvalidType},
      {R"({"showUpcomingTodos":0})", K::kInvalidType, "a boolean"},
      {R"({"scope":null,"x":null})", K::kUnknownField, "`scope` or `showUpcomingTodos`"},
      {"[null]", K::kInvalidLength, "struct HomeBriefInput with 2 elements"},
      {"[null,true]", std::nullopt},
  });
  // An empty list is a narrowing to no account, not the absence of one.
  const auto empty = from_value<common::AccountScope>(parse(R"({"accountIds":[]})"));
  // Fatal checks, as the lines after them look into the result and then into the optional list
  // inside it.
  ASSERT_TRUE(empty.has_value());
  ASSERT_TRUE(empty->account_ids.has_value());
  EXPECT_TRUE(empty->account_ids->empty());
  const auto none = from_value<common::AccountScope>(parse(R"({"accountIds":null})"));
  ASSERT_TRUE(none.has_value());
  // Null leaves the list unset. Code that narrows by account has to test for this before it looks
  // at the ids, or it would treat "all accounts" and "no account" alike.
  EXPECT_FALSE(none->account_ids.has_value());
  const auto six = from_value<RuleInput>(parse(R"([null,"domain","b.org","other",null,null])"));
  ASSERT_TRUE(six.has_value());
  EXPECT_EQ(six->kind, RuleKind::kDomain);
  // Elements left off the end are read as unset and not as false, so a caller can still tell that
  // the client did not decide.
  EXPECT_FALSE(six->apply_to_past.has_value());
  EXPECT_FALSE(six->ai_may_lift.has_value());
  const auto seven = from_value<RuleInput>(parse(R"([null,"sender","a","other",null,null,false])"));
  ASSERT_TRUE(seven.has_value());
  // Comparing an optional with false holds only if it is set and false; an unset one would fail.
  // This shows that the seventh element lands in `applyToPast` and not in `aiMayLift`, which stays
  // unset.
  EXPECT_EQ(seven->apply_to_past, false);
  EXPECT_FALSE(seven->ai_may_lift.has_value());
}

}  // namespace
}  // namespace orvel::contract::types::triage
