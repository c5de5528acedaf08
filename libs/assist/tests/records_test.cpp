// The JSON forms assist stores and streams: the rules every stored-column reader shares,
// each record's own rules, and golden frames.
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "orvel/assist/inputs.h"
#include "orvel/assist/quick_add_proposal.h"
#include "orvel/assist/records.h"
#include "orvel/assist/research.h"

namespace orvel::assist {
namespace {

using contract::error::ErrorCode;
using nlohmann::json;

// The reader of a stored column as the table runs it: whether the text reads.
using Reader = bool (*)(std::string_view);

// The stored readers return results of different value types, while the table needs one function
// type. This reduces any of them to whether a value came out. Both the value and the error are
// dropped here, so the tests that look at either call the stored readers directly.
template <class R>
bool reads(const R& r) {
  return r.has_value();
}

// One row of the reader table: the text handed to the reader and whether it must read. The text is
// an owned string because many rows are joined at run time from link, nested_doc or repeated
// brackets, and a pointer or view into such a temporary would dangle. The label goes into the
// failure message only.
struct ReadCase {
  const char* what;
  Reader reader;
  std::string text;
  bool ok;
};

// Plain functions rather than lambdas, one for each stored column, so that their addresses convert
// to Reader and rows for different columns can share one vector. Each shares its name with the
// stored reader it calls, so the stored:: qualifier inside is needed: without it the call would
// find the wrapper itself.
bool commitments(std::string_view t) { return reads(stored::commitments(t)); }
bool links(std::string_view t) { return reads(stored::links(t)); }
bool pairs(std::string_view t) { return reads(stored::pairs(t)); }
bool citations(std::string_view t) { return reads(stored::citations(t)); }
bool addresses(std::string_view t) { return reads(stored::addresses(t)); }
bool document(std::string_view t) { return reads(stored::document(t)); }

// Builds a one-element links column with everything fixed but the index and the kind. Both
// arguments are spliced in as raw JSON, so a kind must bring its own quotes. That also lets a row
// spell a number in ways a parsed value could not keep apart or hold, such as 01 or 1E2.
std::string link(const std::string& idx, const std::string& kind) {
  return R"([{"idx":)" + idx + R"(,"kind":)" + kind +
         R"(,"href":"h","target":"t","host":"x","displayUrl":"d","text":"a","mismatch":false,)"
         R"("suspicious":false,"unwrapped":true}])";
}

// A stored document whose deepest object or array lies `levels` deep: blockquotes (an object
// and an array each) around a rule (one object) or a heading (its attrs one more).
std::string nested_doc(int levels) {
  // The doc object and its content array take two levels, and each blockquote adds two more, so
  // the innermost node decides between odd and even: a rule ends at an odd depth, a heading with
  // its attrs at an even one. Depths below 3 cannot be built; the loop then runs zero times and a
  // document of 3 or 4 levels comes back.
  const bool even = levels % 2 == 0;
  std::string inner = even ? R"({"type":"heading","attrs":{"level":1},"content":[]})"
                           : R"({"type":"horizontalRule"})";
  // The 3 or 4 taken off is the doc's two levels plus the inner node's one or two. For 127 the
  // loop runs (127 - 3) / 2 = 62 times, giving 2 + 124 + 1 = 127; for 128 it runs (128 - 4) / 2 =
  // 62 times around a heading, giving 2 + 124 + 2 = 128.
  for (int i = 0; i < (levels - (even ? 4 : 3)) / 2; ++i) {
    inner = R"({"type":"blockquote","content":[)" + inner + "]}";
  }
  // The doc wrapper goes on last, outside the loop, because the root has to be of type doc and its
  // two levels are already counted in the subtraction above.
  return R"({"type":"doc","content":[)" + inner + "]}";
}

// Pins what a stored text may look like before anyone uses its values. Columns already written
// must stay readable, so a row that changes its answer means stored data changes its meaning, not
// just that a test needs new text.
TEST(AssistStoredColumns, ReaderRules) {
  // Limits are tested from both sides: 127 levels read and 128 do not, in skipped values too (one
  // array, one object and 125 brackets make 127). An index ends at 4294967295 and a participant id
  // spans the signed 64-bit range. An integer must be written as one, so 0.0 and 1e2 fail while -0
  // reads. Only space, tab, carriage return and newline may surround the value. A known key given
  // twice fails, even when one spelling is escaped, while an unlisted key may repeat because it is
  // skipped.
  const std::vector<ReadCase> cases = {
      {"empty list", &commitments, "[]", true},
      {"extra key skipped", &commitments,
       R"([{"commitmentId":"c","kind":"k","text":"t","extra":{"a":[1,{"b":null}]}}])", true},
      {"missing kind", &commitments, R"([{"commitmentId":"c","text":"t"}])", false},
      {"one bad element fails all", &commitments,
       R"([{"commitmentId":"c","kind":"k","text":"t"},{"commitmentId":"c","kind":1,"text":"t"}])",
       false},
      {"not an array", &commitments, R"({"commitmentId":"c","kind":"k","text":"t"})", false},
      {"array form", &commitments, R"([["c","k","t"]])", true},
      {"array form short", &commitments, R"([["c","k"]])", false},
      {"array form long", &commitments, R"([["c","k","t","u"]])", false},
      {"trailing newline", &commitments, "[]\n", true},
      {"surrounding whitespace", &commitments, " \t\r\n[] \r\n", true},
      {"trailing text", &commitments, "[] x", false},
      {"two values", &commitments, "[][]", false},
      {"byte order mark before", &commitments, "\xEF\xBB\xBF[]", false},
      {"form feed after", &commitments, "[]\f", false},
      {"no-break space after", &commitments, "[]\u00a0", false},
      {"127 levels", &document, nested_doc(127), true},
      {"127 levels in a skipped value", &commitments,
       R"([{"commitmentId":"c","kind":"k","text":"t","x":)" + std::string(125, '[') +
           std::string(125, ']') + "}]",
       true},
      {"128 levels", &document, nested_doc(128), false},
      {"idx -1", &links, link("-1", R"("web")"), false},
      {"idx 1.5", &links, link("1.5", R"("web")"), false},
      {"idx 2^32", &links, link("4294967296", R"("web")"), false},
      {"idx max", &links, link("4294967295", R"("mailto")"), true},
      {"idx exponent", &links, link("1e2", R"("web")"), false},
      {"idx minus zero", &links, link("-0", R"("web")"), true},
      {"idx upper exponent", &links, link("1E2", R"("web")"), false},
      {"idx zero fraction", &links, link("0.0", R"("web")"), false},
      {"idx leading zero", &links, link("01", R"("web")"), false},
      {"participant below i64", &addresses,
       R"([{"address":"a@b.c","participantId":-9223372036854775809}])", false},
      {"kind case", &links, link("1", R"("Web")"), false},
      {"kind other", &links, link("1", R"("ftp")"), false},
      {"pair", &pairs, R"([{"source":"a","target":"b"}])", true},
      {"pair repeated key", &pairs, R"([{"source":"a","source":"b","target":"c"}])", false},
      {"pair target null", &pairs, R"([{"source":"a","target":null}])", false},
      {"citation no snippet", &citations, R"([{"title":"t","url":"u"}])", true},
      {"citation null snippet", &citations, R"([{"title":"t","url":"u","snippet":null}])", true},
      {"citation no url", &citations, R"([{"title":"t"}])", false},
      {"citation number title", &citations, R"([{"title":1,"url":"u"}])", false},
      {"citation extra key", &citations, R"([{"title":"t","url":"u","rank":[1,{}]}])", true},
      {"pair extra key", &pairs, R"([{"source":"a","target":"b","score":{"x":null}}])", true},
      {"address extra key", &addresses, R"([{"address":"a@b.c","kind":"to"}])", true},
      {"link extra key", &links,
       R"([{"idx":1,"kind":"web","href":"h","target":"t","host":"x","displayUrl":"d","text":"a",)"
       R"("mismatch":false,"suspicious":false,"unwrapped":true,"rel":["nofollow"]}])",
       true},
      {"link without unwrapped", &links,
       R"([{"idx":1,"kind":"web","href":"h","target":"t","host":"x","displayUrl":"d","text":"a",)"
       R"("mismatch":false,"suspicious":false}])",
       false},
      {"address only", &addresses, R"([{"address":"a@b.c"}])", true},
      {"address optional nulls", &addresses,
       R"([{"name":null,"address":"a@b.c","participantId":null}])", true},
      {"participant i64 min", &addresses,
       R"([{"address":"a@b.c","participantId":-9223372036854775808}])", true},
      {"participant beyond i64", &addresses,
       R"([{"address":"a@b.c","participantId":9223372036854775808}])", false},
      {"address null", &addresses, R"([{"address":null}])", false},
      {"unlisted key twice", &pairs, R"([{"x":1,"source":"a","x":2,"target":"b"}])", true},
      {"link flag as number", &links,
       R"([{"idx":0,"kind":"web","href":"h","target":"t","host":"x","displayUrl":"d","text":"a",)"
       R"("mismatch":0,"suspicious":false,"unwrapped":true}])",
       false},
      {"address participant text", &addresses, R"([{"address":"a@b.c","participantId":"1"}])",
       false},
      {"address without address", &addresses, R"([{"name":"A"}])", false},
      {"doc only type", &document, R"({"type":"doc"})", true},
      {"doc without type", &document, R"({"content":[]})", false},
      {"doc other type", &document, R"({"type":"paragraph","content":[]})", false},
      {"doc unknown key", &document, R"({"type":"doc","content":[],"version":2})", true},
      {"doc as array", &document, R"([{"type":"doc"}])", false},
      {"doc type twice", &document, R"({"type":"doc","type":"doc"})", false},
      {"node key twice", &document,
       R"({"type":"doc","content":[{"type":"text","text":"a","text":"b"}]})", false},
      {"node tag twice", &document,
       R"({"type":"doc","content":[{"type":"hardBreak","type":"hardBreak"}]})", false},
      {"node unknown key", &document,
       R"({"type":"doc","content":[{"type":"hardBreak","x":{"y":[1]}}]})", true},
      {"mark attrs key twice", &document,
       R"({"type":"doc","content":[{"type":"text","text":"a","marks":[{"type":"link",)"
       R"("attrs":{"href":"h","href":"i"}}]}]})",
       false},
      {"empty text", &commitments, "", false},
      {"white space only", &commitments, " \n", false},
      {"doc content null", &document, R"({"type":"doc","content":null})", false},
      {"commitment id null", &commitments, R"([{"commitmentId":null,"kind":"k","text":"t"}])",
       false},
      {"escaped key", &pairs, R"([{"\u0073ource":"a","target":"b"}])", true},
      {"escaped key repeated", &pairs, R"([{"source":"a","\u0073ource":"b","target":"c"}])", false},
      {"snippet number", &citations, R"([{"title":"t","url":"u","snippet":3}])", false},
      {"participant i64 max", &addresses,
       R"([{"address":"a@b.c","participantId":9223372036854775807}])", true},
      {"participant fraction", &addresses, R"([{"address":"a@b.c","participantId":1.0}])", false},
      {"doc type case", &document, R"({"type":"Doc"})", false},
      {"doc type null", &document, R"({"type":null})", false},
      {"vertical tab after", &commitments, "[]\v", false},
      {"line separator after", &commitments, "[]\u2028", false},
  };
  // The expectation does not stop the loop, so one run reports all rows that disagree. Label and
  // text are both printed, since several texts differ only in a digit or in a character that does
  // not show.
  for (const auto& c : cases) {
    EXPECT_EQ(c.reader(c.text), c.ok) << c.what << ": " << c.text;
  }
}

// The table above asks only whether a text reads; this test looks at what comes out: which key
// fills which member, what an absent key leaves behind, and what a failure says.
TEST(AssistStoredColumns, ValuesReadAsWritten) {
  auto list =
      stored::commitments(R"([{"text":"Friday","kind":"time","commitmentId":"c1","later":true}])");
  ASSERT_TRUE(list.has_value());
  // The input lists text, kind and commitmentId in that order, while the expected value is built
  // in member order: id, kind, text. Equality therefore shows that members are filled by key and
  // not by position, and that the extra key left no trace.
  EXPECT_EQ(*list, (std::vector<StoredCommitment>{{"c1", "time", "Friday"}}));
  auto cites = stored::citations(R"([{"title":"T","url":"https://a.example","snippet":null}])");
  ASSERT_TRUE(cites.has_value());
  // The snippet was an explicit null here, whereas the address below leaves its optional keys out.
  // Both spellings have to end as an empty optional, so later code need not tell them apart.
  EXPECT_FALSE(cites->at(0).snippet.has_value());
  auto refs = stored::addresses(R"([{"address":"ann@example.com"}])");
  ASSERT_TRUE(refs.has_value());
  EXPECT_FALSE(refs->at(0).name.has_value());
  EXPECT_FALSE(refs->at(0).participant_id.has_value());
  auto doc = stored::document(R"({"type":"doc"})");
  ASSERT_TRUE(doc.has_value());
  // A document without content reads as one with no nodes. That holds for a missing key only: the
  // table above has an explicit null content refused.
  EXPECT_TRUE(doc->content.empty());
  // A failure names what failed.
  auto missing = stored::commitments(R"([{"commitmentId":"c","text":"t"}])");
  ASSERT_FALSE(missing.has_value());
  // Only the name of the absent key is looked for, so the wording around it may change without
  // touching this test, but the key must stay in the message.
  EXPECT_NE(missing.error().message.find("kind"), std::string::npos) << missing.error().message;
  auto repeated = stored::pairs(R"([{"source":"a","source":"b","target":"c"}])");
  ASSERT_FALSE(repeated.has_value());
  EXPECT_NE(repeated.error().message.find("source"), std::string::npos);
}

// Each failure of a stored column names its rule; identifiers inside inputs name what they
// expected.
TEST(AssistStoredColumns, FailuresNameTheirRule) {
  // Each lambda asks for the error straight away without testing for a value, so a row belongs in
  // this table only if its text is certain to fail. Texts that read go in the ReaderRules table
  // instead.
  const struct {
    std::string text;
    // Returns a string by value because the result that owns the message is a temporary of the
    // lambda's return statement; a view of it would outlive its owner.
    std::string (*read)(std::string_view);
    // A fragment the message has to contain, not the whole message. It separates the kinds of
    // failure: 1.5 is an invalid type because it is no integer at all, while -1 and 4294967296 are
    // integers outside the range and so an invalid value.
    const char* mentions;
  } cases[] = {
      {"[] x", [](std::string_view t) { return stored::commitments(t).error().message; },
       "trailing characters"},
      {nested_doc(128), [](std::string_view t) { return stored::document(t).error().message; },
       "recursion limit exceeded"},
      {R"([{"source":"a","source":"b","target":"c"}])",
       [](std::string_view t) { return stored::pairs(t).error().message; }, "duplicate field"},
      {R"([{"title":"t"}])",
       [](std::string_view t) { return stored::citations(t).error().message; }, "missing field"},
      {link("1.5", R"("web")"), [](std::string_view t) { return stored::links(t).error().message; },
       "invalid type: "},
      {link("-1", R"("web")"), [](std::string_view t) { return stored::links(t).error().message; },
       "invalid value: "},
      {link("4294967296", R"("web")"),
       [](std::string_view t) { return stored::links(t).error().message; }, "invalid value: "},
      {link("1", R"("Web")"), [](std::string_view t) { return stored::links(t).error().message; },
       "unknown variant"},
      {R"({"type":"paragraph"})",
       [](std::string_view t) { return stored::document(t).error().message; }, "unknown variant"},
  };
  // The message is fetched once into a local, so the text that is searched and the text that is
  // printed on a mismatch are the same.
  for (const auto& c : cases) {
    const std::string message = c.read(c.text);
    EXPECT_NE(message.find(c.mentions), std::string::npos) << c.text << ": " << message;
  }
  // Identifiers read in four spellings: with hyphens, as 32 bare digits, in braces, and after
  // urn:uuid:, with letters of either case. A row that fails may leave the mention empty;
  // searching for an empty string succeeds in any message, so such a row pins the refusal but not
  // its wording.
  const struct {
    json value;
    bool ok;
    const char* mentions;
  } ids[] = {
      {"0190c5a4-5b7e-7c3d-9a1b-2c3d4e5f6a7b", true, ""},
      {"0190C5A45B7E7C3D9A1B2C3D4E5F6A7B", true, ""},
      {"{0190c5a4-5b7e-7c3d-9a1b-2c3d4e5f6a7b}", true, ""},
      {"urn:uuid:0190c5a4-5b7e-7c3d-9a1b-2c3d4e5f6a7b", true, ""},
      {5, false, "invalid type: integer `5`, expected a formatted UUID string"},
      {nullptr, false, "invalid type: null, expected a formatted UUID string"},
      {"0190c5a4-5b7e-7c3d-9a1b", false, "invalid group count: expected 5, found 4"},
      // Nothing else may surround the text, and each group keeps its length.
      {" 0190c5a4-5b7e-7c3d-9a1b-2c3d4e5f6a7b", false, ""},
      {"0190c5a4-5b7e-7c3d-9a1b-2c3d4e5f6a7b\u00a0", false, ""},
      {"0190c5a4-5b7e-7c3d-9a1b-2c3d4e5f6a7g", false, ""},
      {"0190c5a45-b7e-7c3d-9a1b-2c3d4e5f6a7b", false, ""},
      {"{0190c5a4-5b7e-7c3d-9a1b-2c3d4e5f6a7b", false, ""},
      {"", false, ""},
      {json::array(), false, "expected a formatted UUID string"},
      {true, false, "expected a formatted UUID string"},
  };
  // Each value goes through two routes, once as a parsed value and once as its serialized text.
  // Both must agree on whether it reads and must carry the same wording, so a change to one route
  // that leaves the other behind shows up here.
  for (const auto& c : ids) {
    auto got = contract::from_value<contract::ids::DraftId>(c.value);
    EXPECT_EQ(got.has_value(), c.ok) << c.value.dump();
    if (!got) {
      // The error may be asked for only inside this branch. If a row meant to fail is read after
      // all, the expectation before it has already reported that.
      EXPECT_NE(got.error().message.find(c.mentions), std::string::npos) << got.error().message;
    }
    auto text = contract::from_text<contract::ids::DraftId>(c.value.dump());
    EXPECT_EQ(text.has_value(), c.ok) << c.value.dump();
    if (!text) {
      EXPECT_NE(text.error().message.find(c.mentions), std::string::npos) << text.error().message;
    }
  }
  // A list fails at its first bad element.
  auto list = contract::from_value<std::vector<contract::ids::FindingId>>(
      json::parse(R"(["0190c5a4-5b7e-7c3d-9a1b-2c3d4e5f6a7b",5,"0190c5a4"])"));
  // The number 5 comes before the identifier that is too short, and the fragment looked for is the
  // one the table above expects for the number 5. A reader that skipped over the number, or that
  // returned the elements read so far, would not pass.
  ASSERT_FALSE(list.has_value());
  EXPECT_NE(list.error().message.find("a formatted UUID string"), std::string::npos)
      << list.error().message;
}

// The error record as it goes into a frame: four keys whatever the error holds, with a null for
// details that are not set, and a reader that gives back an equal error.
TEST(AssistFrames, ErrorRecordCarriesAllFourKeysAndReadsBack) {
  const contract::error::ApiError plain(ErrorCode::kCancelled, "cancelled");
  const json written = frame_error(plain);
  // The keys come out in alphabetical order because nlohmann's default object type is sorted, not
  // because the writer adds them so. Building the error from code and message alone leaves
  // retryable false and details null.
  EXPECT_EQ(written.dump(),
            R"({"code":"CANCELLED","details":null,"message":"cancelled","retryable":false})");
  auto back = read_frame_error(written);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, plain);

  // The counterpart of the plain error, with the retry flag set and details present, so that the
  // round trip covers the two members the first case leaves at their defaults.
  const auto limited = contract::error::ApiError(ErrorCode::kRateLimited, "slow down", true)
                           .with_details(contract::error::details::RetryAfter{1500});
  auto again = read_frame_error(frame_error(limited));
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, limited);

  // Each record has exactly one thing wrong: a code in lower case, a details type that does not
  // exist, and a credits reason that does not exist. An unknown name inside the details fails the
  // whole record; it is not read as an error without details.
  for (
      const char* bad :
      {R"({"code":"cancelled","message":"m","details":null,"retryable":false})",
       R"({"code":"CANCELLED","message":"m","details":{"type":"later"},"retryable":false})",
       R"({"code":"LLM_CREDITS_EXHAUSTED","message":"m","details":{"type":"credits","reason":"weekly"},"retryable":false})"}) {
    EXPECT_FALSE(read_frame_error(json::parse(bad)).has_value()) << bad;
  }
  // The last refused record again with the reason changed to a known one. That it reads shows the
  // refusal above came from the reason and not from the code or the shape of the details.
  EXPECT_TRUE(
      read_frame_error(
          json::parse(
              R"({"code":"LLM_CREDITS_EXHAUSTED","message":"m","details":{"type":"credits","reason":"daily_cap"},"retryable":false})"))
          .has_value());
}

// Every code and every kind of details is written with all four keys and reads back equal;
// the fields detail writes each entry as {"field", "reason"}.
TEST(AssistFrames, EveryCodeAndDetailsKindReadsBack) {
  namespace d = contract::error::details;
  using contract::error::ApiError;
  // Walks the codes by number from 0 up to kLlmCreditsExhausted, which relies on the values being
  // contiguous and on that one being the last. A code declared after it is not reached until the
  // bound is moved.
  for (int code = 0; code <= static_cast<int>(ErrorCode::kLlmCreditsExhausted); ++code) {
    const ApiError plain(static_cast<ErrorCode>(code), "m");
    const json written = frame_error(plain);
    // The written code is compared with wire_name instead of a literal, which ties the record to
    // the same name table that other users of the code see. The literal names are pinned in other
    // tests of this group, for example CANCELLED.
    EXPECT_EQ(written.at("code"), contract::error::wire_name(plain.code));
    EXPECT_EQ(read_frame_error(written), plain) << written.dump();
  }
  // One entry for each kind of details, filled where possible with values at the edge: a negative
  // account id, the largest unsigned 64-bit delay and the largest unsigned 32-bit revision. A path
  // through a narrower or a floating type would alter such numbers, and the comparison after the
  // round trip would fail.
  const std::vector<contract::error::ErrorDetails> details = {
      d::Fields{{{"to", "empty"}}},
      d::Account{contract::ids::AccountId(-3)},
      d::RetryAfter{std::numeric_limits<std::uint64_t>::max()},
      d::Approval{contract::ids::ApprovalId(
          *contract::Uuid::parse("0190c5a4-5b7e-7c3d-9a1b-2c3d4e5f6a7b"))},
      d::Undo{{"subject", "body"}},
      d::Revision{4, std::numeric_limits<std::uint32_t>::max()},
      d::Credits{contract::error::CreditsReason::kKeyMonthlyLimit},
  };
  for (const auto& detail : details) {
    // The same code carries every kind of details in turn. Nothing ties a kind to a code in the
    // record, so the pairs need not make sense as real errors.
    const auto error = ApiError(ErrorCode::kConflict, "m", true).with_details(detail);
    const json written = frame_error(error);
    // Details are nested under their own key and not merged into the record, so the count stays at
    // four however many members a kind has.
    EXPECT_EQ(written.size(), 4U) << written.dump();
    EXPECT_EQ(read_frame_error(written), error) << written.dump();
  }
  // A round trip alone would also pass if writer and reader agreed on different key names. The
  // literal text fixes field and reason as the names that go out.
  EXPECT_EQ(frame_error(ApiError::fields({{"to", "empty"}})).at("details").dump(),
            R"({"fields":[{"field":"to","reason":"empty"}],"type":"fields"})");
}

// Exact texts of the frames sent while a proof runs. Renaming, reordering or dropping a key breaks
// the comparison, so a change here is a change to what clients receive.
TEST(AssistFrames, GoldenProofFrames) {
  ProofFinding finding;
  finding.id =
      contract::ids::FindingId(*contract::Uuid::parse("0190c5a4-5b7e-7c3d-9a1b-2c3d4e5f6a7b"));
  finding.check = ProofCheck::kRightMailbox;
  finding.block_path = {0, 2};
  finding.text_start = 3;
  finding.text_end = 9;
  finding.expected_text = "Friday";
  finding.severity = FindingSeverity::kWarning;
  // The entry lists kind, replacement and label key in member order. The replacement is left empty
  // to show that a nested record writes its null as well, just like the finding around it.
  finding.actions = {{FindingActionKind::kDismiss, std::nullopt, "proof.action.dismiss"}};
  // The text form keeps the keys in declared order with the type tag in front, unlike the sorted
  // value form checked further down. Members not set above still appear: replacement, messageKey
  // and text as null, and blocking as false.
  EXPECT_EQ(contract::to_text(ProofFrame(finding)).value(),
            R"({"type":"finding","id":"0190c5a4-5b7e-7c3d-9a1b-2c3d4e5f6a7b",)"
            R"("check":"right_mailbox","blockPath":[0,2],"textStart":3,"textEnd":9,)"
            R"("expectedText":"Friday","replacement":null,"messageKey":null,"text":null,)"
            R"("severity":"warning","blocking":false,"actions":[{"kind":"dismiss",)"
            R"("replacement":null,"labelKey":"proof.action.dismiss"}]})");
  // Tags and keys are written in camel case and the names of checks in snake case, so both styles
  // meet in this frame. A count of zero is written and not left out.
  EXPECT_EQ(
      contract::to_text(ProofFrame(proof_frame::CheckDone{ProofCheck::kOldThread, 0})).value(),
      R"({"type":"checkDone","check":"old_thread","count":0})");
  // The summary's members carry no type of their own; the tag done is added by the frame that
  // wraps it. The three values differ from each other, so a swap of revision, findings and
  // blocking would show.
  EXPECT_EQ(contract::to_text(ProofFrame(ProofRunSummary{4, 2, 1})).value(),
            R"({"type":"done","rev":4,"findings":2,"blocking":1})");
  // The value form keeps its keys sorted.
  EXPECT_EQ(contract::to_value(ProofFrame(ProofRunSummary{4, 2, 1}))->dump(),
            R"({"blocking":1,"findings":2,"rev":4,"type":"done"})");
  // The window of time is known but no event is, so the three event keys are written as null
  // rather than being left out.
  EXPECT_EQ(contract::to_text(
                PresendWarning(presend::Busy{10, 20, std::nullopt, std::nullopt, std::nullopt}))
                .value(),
            R"({"type":"busy","startsAt":10,"endsAt":20,"eventTitle":null,)"
            R"("eventStartsAt":null,"eventEndsAt":null})");
}

// JSON has no spelling for a number that is not finite, so both forms have to fall back to null;
// the finite rows show that ordinary values are not caught by that rule.
TEST(AssistFrames, AProposalConfidenceThatIsNoNumberIsWrittenAsNull) {
  // The value holds the single-precision number widened, so it prints as that double.
  struct Case {
    // The confidence is a single-precision number. The text form prints the shortest digits that
    // identify it, 0.1, while the value form widens it to a double first and prints
    // 0.10000000149011612. 0.5 is exact in both widths, so its two forms agree.
    float confidence;
    const char* text;
    const char* value;
  };
  const Case cases[] = {
      {0.5F, "0.5", "0.5"},
      {0.1F, "0.1", "0.10000000149011612"},
      {std::numeric_limits<float>::quiet_NaN(), "null", "null"},
      {std::numeric_limits<float>::infinity(), "null", "null"},
      {-std::numeric_limits<float>::infinity(), "null", "null"},
  };
  for (const auto& c : cases) {
    QuickAddProposal proposal;
    proposal.title = "Lunch";
    proposal.confidence = c.confidence;
    const auto text = contract::to_text(proposal);
    ASSERT_TRUE(text.has_value()) << c.text;
    // The comma is part of the text searched for. Without it 0.1 would also match the start of the
    // longer 0.10000000149011612. It also means the confidence cannot become the last key of the
    // text form without changing this line.
    EXPECT_NE(text->find(std::string(R"("confidence":)") + c.text + ","), std::string::npos)
        << *text;
    const auto value = contract::to_value(proposal);
    ASSERT_TRUE(value.has_value()) << c.text;
    // Looks at the serialized form, so a number and a null can be compared with one kind of
    // expectation.
    EXPECT_EQ(value->at("confidence").dump(), c.value);
  }
}

// The proposal's video and origin and the note's stage are enumerations: each value is written
// as its own name, in the declared order.
TEST(AssistFrames, ProposalAndNoteEnumerationsWriteTheirNames) {
  // Writes any of the enumerations. A value that could not be written becomes a JSON null, which
  // equals none of the expected names, so a failed write is reported as a mismatch with no
  // separate check.
  const auto name = [](const auto& value) { return contract::to_value(value).value_or(json()); };
  EXPECT_EQ(name(QuickAddVideo::kNone), "none");
  EXPECT_EQ(name(QuickAddVideo::kMeet), "meet");
  EXPECT_EQ(name(QuickAddVideo::kUrl), "url");
  EXPECT_EQ(name(QuickAddVia::kAi), "ai");
  EXPECT_EQ(name(QuickAddVia::kOffline), "offline");
  // The position in this array is the numeric value of the stage, because the loop casts the index
  // to the enumeration. A stage inserted in the middle of the declaration shifts all later rows,
  // so the name must be inserted here at the same place.
  const char* stages[] = {"proposed", "awaiting_approval", "searching", "synthesising",
                          "done",     "rejected",          "failed"};
  for (std::size_t i = 0; i < std::size(stages); ++i) {
    EXPECT_EQ(name(static_cast<ResearchStatus>(i)), stages[i]) << i;
  }
  // The same names again, now written through the record that holds them, to show that the members
  // use the enumeration's own names and not numbers.
  QuickAddProposal proposal;
  proposal.video = QuickAddVideo::kUrl;
  proposal.via = QuickAddVia::kAi;
  const auto written = contract::to_value(proposal);
  ASSERT_TRUE(written.has_value());
  EXPECT_EQ(written->at("video"), "url");
  EXPECT_EQ(written->at("via"), "ai");
}

// Absent values of a proposal and a note: null where a key is always written, no key at all
// for an unknown busy state; the value form lists the keys sorted.
TEST(AssistFrames, ProposalsAndNotesWriteEveryKeyAndNullForWhatIsAbsent) {
  // Start time, account id and history event id are negative on purpose: they are signed and must
  // come out with their sign.
  QuickAddProposal proposal;
  proposal.title = "Lunch";
  proposal.starts_at = -5;
  proposal.ends_at = 10;
  proposal.time_zone = "Europe/Oslo";
  proposal.account_id = contract::ids::AccountId(-2);
  proposal.confidence = 0.5F;
  // The attendee has a name but no address, and offers one candidate that has an address but no
  // name. Each of the two records thus shows the other's missing member as null.
  proposal.attendees = {{"Anna", std::nullopt, {{std::nullopt, "anna@a.example"}}}};
  // The busy member has not been set, so its key is missing altogether, while the other empty
  // members appear as null or as an empty list. Video and via were not set either and show their
  // defaults, none and offline.
  EXPECT_EQ(
      contract::to_value(proposal)->dump(),
      R"({"accountId":-2,"allDay":false,"attendees":[{"address":null,"candidates":)"
      R"([{"address":"anna@a.example","name":null}],"name":"Anna"}],"calendarId":null,)"
      R"("confidence":0.5,"endsAt":10,"fromHistory":[],"historyEventIds":[],"location":null,)"
      R"("notes":null,"startsAt":-5,"timeZone":"Europe/Oslo","title":"Lunch","via":"offline",)"
      R"("video":"none","videoUrl":null})");
  // False is a real answer and differs from unknown: from here on the key has to be written. A
  // writer that tested the value instead of its presence would drop it.
  proposal.busy = false;
  // Clearing the list checks that an empty one is written as an empty array, not as null and not
  // left out.
  proposal.attendees.clear();
  proposal.from_history = {QuickAddField::kDuration, QuickAddField::kTitle};
  proposal.history_event_ids = {contract::ids::EventId(-7)};
  const auto busy = contract::to_value(proposal);
  ASSERT_TRUE(busy.has_value());
  EXPECT_EQ(busy->at("busy"), json(false));
  EXPECT_EQ(busy->at("attendees"), json::array());
  // Braces around two plain strings make a JSON array. nlohmann builds an object from a brace list
  // only when each element is itself a pair that starts with a string.
  EXPECT_EQ(busy->at("fromHistory"), json({"duration", "title"}));
  EXPECT_EQ(busy->at("historyEventIds"), json({-7}));

  ResearchNote note;
  note.research_id = contract::ids::ResearchId(3);
  note.thread_id = contract::ids::ThreadId(4);
  note.status = ResearchStatus::kAwaitingApproval;
  // An empty summary is written as an empty string; it is not turned into null the way the missing
  // approval id is.
  note.summary = "";
  note.created_at = 9;
  // None of the lists has been filled, and they still appear as empty arrays, so a client can walk
  // them without first testing for the key.
  EXPECT_EQ(contract::to_value(note)->dump(),
            R"({"approvalId":null,"citations":[],"createdAt":9,"queries":[],)"
            R"("reformulated":[],"researchId":3,"status":"awaiting_approval","summary":"",)"
            R"("threadId":4})");
  // The identifier is given as 32 upper-case digits and is expected below in lower case with
  // hyphens. What is written depends on the identifier alone and not on the spelling it was read
  // from.
  note.approval_id =
      contract::ids::ApprovalId(*contract::Uuid::parse("0190C5A45B7E7C3D9A1B2C3D4E5F6A7B"));
  note.citations = {{"T", "https://a.example", std::nullopt}};
  // The note is written as part of the list a caller gets, so this covers the outer notes key as
  // well as the note inside it.
  const auto cited = contract::to_value(ResearchListOutput{{note}});
  ASSERT_TRUE(cited.has_value());
  EXPECT_EQ(cited->at("notes").at(0).at("approvalId"), "0190c5a4-5b7e-7c3d-9a1b-2c3d4e5f6a7b");
  EXPECT_EQ(cited->at("notes").at(0).at("citations").dump(),
            R"([{"snippet":null,"title":"T","url":"https://a.example"}])");
}

// Goes from stored text to frame form. Stored documents may leave keys out, and the frame puts
// them back, so the output is not the input with its keys sorted.
TEST(AssistFrames, DocumentNodesCarryEveryKeyOfTheirKind) {
  auto doc = stored::document(
      R"({"type":"doc","content":[{"type":"heading","attrs":{"level":2},"content":[)"
      R"({"type":"text","text":"Hi"}]},{"type":"horizontalRule"}]})");
  ASSERT_TRUE(doc.has_value());
  // The text node was stored without marks and is written with an empty list of them. The rule has
  // nothing but its type, and no empty content is made up for it.
  EXPECT_EQ(
      frame_document(*doc).dump(),
      R"({"content":[{"attrs":{"level":2},"content":[{"marks":[],"text":"Hi","type":"text"}],)"
      R"("type":"heading"},{"type":"horizontalRule"}],"type":"doc"})");
}

// Every node kind, each with no content, attributes left out where they may be, and a mark
// with its attributes: the frame form writes all keys of each kind.
TEST(AssistFrames, EveryNodeKindKeepsItsKeys) {
  // Covers the nodes that the test above does not; heading and horizontalRule have their keys
  // pinned there. Signature, quote and decision are given attrs here, whereas orderedList is
  // stored without any and has them filled in.
  auto doc = stored::document(
      R"({"type":"doc","content":[{"type":"paragraph"},{"type":"bulletList"},)"
      R"({"type":"orderedList"},{"type":"listItem"},{"type":"blockquote"},{"type":"codeBlock"},)"
      R"({"type":"hardBreak"},{"type":"signature","attrs":{"fromAddress":"a@b.c","edited":false}},)"
      R"({"type":"quote","attrs":{"messageId":7,"collapsed":true}},)"
      R"({"type":"decision","attrs":{"commitmentId":"0190c5a4-5b7e-7c3d-9a1b-2c3d4e5f6a7b"}},)"
      R"({"type":"text","text":"x","marks":[{"type":"link","attrs":{"href":"h"}}]}]})");
  ASSERT_TRUE(doc.has_value()) << doc.error().message;
  const json written = frame_document(*doc);
  // The keys are listed in alphabetical order because they are compared as a sequence with the
  // keys of a sorted object. The rows stand in the same order as the nodes of the document above;
  // the two are matched by index.
  const struct {
    const char* type;
    std::vector<std::string> keys;
  } kinds[] = {
      {"paragraph", {"content", "type"}},
      {"bulletList", {"content", "type"}},
      {"orderedList", {"attrs", "content", "type"}},
      {"listItem", {"content", "type"}},
      {"blockquote", {"content", "type"}},
      {"codeBlock", {"content", "type"}},
      {"hardBreak", {"type"}},
      {"signature", {"attrs", "content", "type"}},
      {"quote", {"attrs", "type"}},
      {"decision", {"attrs", "content", "type"}},
      {"text", {"marks", "text", "type"}},
  };
  // Has to stop the test on a mismatch: the loop uses one index for both lists, and with fewer
  // nodes written than expected the access by position would throw.
  ASSERT_EQ(written.at("content").size(), std::size(kinds));
  for (std::size_t i = 0; i < std::size(kinds); ++i) {
    const json& node = written.at("content").at(i);
    std::vector<std::string> keys;
    // Takes only the names of the keys. Comparing the full list catches an extra key as well as a
    // missing one.
    for (const auto& [key, value] : node.items()) keys.push_back(key);
    EXPECT_EQ(node.at("type"), kinds[i].type);
    EXPECT_EQ(keys, kinds[i].keys) << node.dump();
  }
  // The text node is the last one in the document. Its link mark had just a type and an href, and
  // nothing is added to it.
  EXPECT_EQ(written.at("content").back().at("marks").dump(),
            R"([{"attrs":{"href":"h"},"type":"link"}])");
}

TEST(AssistEnums, NamesAreExact) {
  EXPECT_EQ(contract::from_value<ProofVerdict>(json("dismissed")).value(),
            ProofVerdict::kDismissed);
  EXPECT_FALSE(contract::from_value<ProofVerdict>(json("Accepted")).has_value());
  EXPECT_EQ(check_name(ProofCheck::kUnresolvedCommitments), "unresolved_commitments");
  EXPECT_EQ(contract::from_value<ProofCheck>(json("sender_mailbox")).value(),
            ProofCheck::kSenderMailbox);
  // In the text form the tag comes first and the ids follow in declared order, participant before
  // context group.
  EXPECT_EQ(contract::to_text(StyleScope(scope::Recipient{contract::ids::ParticipantId(42),
                                                          contract::ids::ContextGroupId(3)}))
                .value(),
            R"({"type":"recipient","participantId":42,"contextGroupId":3})");
  // A scope is an object or a list led by its tag. The bare name does not read, not even for the
  // global scope, which has nothing but a name; a check, by contrast, does read from a bare
  // string.
  auto not_object = contract::from_value<StyleScope>(json("global"));
  EXPECT_FALSE(not_object.has_value());
}

// The assistant's input codecs: what reads, and which kind of failure names what.
TEST(AssistInputs, ScopesChecksAndQuickAddReadOrFailByKind) {
  using contract::DecodeErrorKind;
  // One row for any of the three input types. An empty error means the input must read; otherwise
  // the kind must match exactly and the message must contain the fragment. An empty fragment
  // leaves the wording open and still pins the kind.
  struct Case {
    const char* name;
    std::optional<contract::DecodeError> (*read)(const json&);
    const char* input;
    std::optional<DecodeErrorKind> error;
    const char* mentions;
  };
  // Makes a reader for the type its argument points to. The pointer serves to deduce T and is
  // never dereferenced, so null is fine. The unary plus turns the lambda, which captures nothing,
  // into a plain function pointer, which gives the readers of different types one common type for
  // the table.
  const auto as = []<class T>(T*) {
    return +[](const json& v) -> std::optional<contract::DecodeError> {
      auto r = contract::from_value<T>(v);
      // Success is reported as no error, so the value read is lost here. The two checks after the
      // loop look at values.
      if (r) return std::nullopt;
      return r.error();
    };
  };
  const auto scope = as(static_cast<StyleScope*>(nullptr));
  const auto check = as(static_cast<ProofCheck*>(nullptr));
  const auto quick = as(static_cast<QuickAddInput*>(nullptr));
  // The types differ in strictness: a scope skips keys it does not know, while quick add refuses
  // them. Both also read by position, and then the length must fit exactly: quick add takes three
  // elements even where the last two are null, and a scope takes its tag and then its ids. Numbers
  // with a fraction or exponent are the wrong type, even 3.0, while integers past the signed
  // 64-bit range are the wrong value. A check reads from its name or from a one-key map around
  // null.
  const Case cases[] = {
      {"global ignores other keys", scope, R"({"type":"global","accountId":3})", {}, ""},
      {"account without its id", scope, R"({"type":"account"})", DecodeErrorKind::kMissingField,
       "accountId"},
      {"account id as text", scope, R"({"type":"account","accountId":"3"})",
       DecodeErrorKind::kInvalidType, ""},
      {"account id as a fraction", scope, R"({"type":"account","accountId":3.0})",
       DecodeErrorKind::kInvalidType, ""},
      {"account id in exponent form", scope, R"({"type":"account","accountId":1e2})",
       DecodeErrorKind::kInvalidType, ""},
      {"account with an extra key", scope, R"({"type":"account","accountId":3,"x":[1]})", {}, ""},
      {"account id beyond i64", scope, R"({"type":"account","accountId":9223372036854775808})",
       DecodeErrorKind::kInvalidValue, ""},
      {"recipient without its group", scope, R"({"type":"recipient","participantId":5})",
       DecodeErrorKind::kMissingField, "contextGroupId"},
      {"recipient without both", scope, R"({"type":"recipient"})", DecodeErrorKind::kMissingField,
       "participantId"},
      {"recipient by position", scope, R"(["recipient",5,1])", {}, ""},
      {"account short by position", scope, R"(["account"])", DecodeErrorKind::kInvalidLength,
       "struct variant StyleScope::Account with 1 element"},
      {"global by position", scope, R"(["global"])", {}, ""},
      {"global by position with a payload", scope, R"(["global",1])",
       DecodeErrorKind::kInvalidLength, "0 elements"},
      {"account id null", scope, R"({"type":"account","accountId":null})",
       DecodeErrorKind::kInvalidType, ""},
      {"recipient short by position", scope, R"(["recipient",5])", DecodeErrorKind::kInvalidLength,
       "struct variant StyleScope::Recipient with 2 elements"},
      {"unknown tag", scope, R"({"type":"team"})", DecodeErrorKind::kUnknownVariant, "recipient"},
      {"tag as a number", scope, R"({"type":1})", DecodeErrorKind::kInvalidType, ""},
      {"no tag", scope, R"({"accountId":1})", DecodeErrorKind::kMissingField, "type"},
      {"scope as a number", scope, "5", DecodeErrorKind::kInvalidType,
       "internally tagged enum StyleScope"},
      {"check by name", check, R"("sender_mailbox")", {}, ""},
      {"check as a one-key map", check, R"({"sender_mailbox":null})", {}, ""},
      {"check map with a value", check, R"({"sender_mailbox":true})", DecodeErrorKind::kInvalidType,
       ""},
      {"check in another case", check, R"("Grammar")", DecodeErrorKind::kUnknownVariant,
       "sender_mailbox"},
      {"check as an empty map", check, "{}", DecodeErrorKind::kInvalidValue,
       "map with a single key"},
      {"check as a two-key map", check, R"({"grammar":null,"old_thread":null})",
       DecodeErrorKind::kInvalidValue, "map with a single key"},
      {"check as a number", check, "3", DecodeErrorKind::kInvalidType, "string or map"},
      {"check map with an empty object", check, R"({"grammar":{}})", DecodeErrorKind::kInvalidType,
       ""},
      {"check map with a number", check, R"({"grammar":1})", DecodeErrorKind::kInvalidType, ""},
      {"check unknown lists the names in order", check, R"("spelling")",
       DecodeErrorKind::kUnknownVariant,
       "`grammar`, `reasonableness`, `right_mailbox`, `missing_attachment`, `recipients`, "
       "`sensitive_data`, `old_thread`, `unresolved_commitments`, `availability`, "
       "`sender_mailbox`"},
      {"check one-key map of an unknown name", check, R"({"spelling":null})",
       DecodeErrorKind::kUnknownVariant, "sender_mailbox"},
      {"unknown tag lists the variants", scope, R"({"type":"Global"})",
       DecodeErrorKind::kUnknownVariant, "`global`, `account`, `recipient`"},
      {"positional tag as a number", scope, R"([1,3])", DecodeErrorKind::kInvalidType, ""},
      {"recipient group beyond i64", scope,
       R"({"type":"recipient","participantId":5,"contextGroupId":9223372036854775808})",
       DecodeErrorKind::kInvalidValue, ""},
      {"quick add text by position as a number", quick, R"([5,null,null])",
       DecodeErrorKind::kInvalidType, ""},
      {"quick add account beyond i64", quick, R"({"text":"x","accountId":9223372036854775808})",
       DecodeErrorKind::kInvalidValue, ""},

      {"check as a list", check, R"(["grammar"])", DecodeErrorKind::kInvalidType, "string or map"},
      {"quick add of text alone", quick, R"({"text":"lunch"})", {}, ""},
      {"quick add with an account", quick, R"({"text":"lunch","accountId":2})", {}, ""},
      {"quick add with an unknown key", quick, R"({"text":"lunch","account":2})",
       DecodeErrorKind::kUnknownField, "calendarId"},
      {"quick add by position", quick, R"(["lunch",null,4])", {}, ""},
      {"quick add with both ids null",
       quick,
       R"({"text":"","accountId":null,"calendarId":null})",
       {},
       ""},
      {"quick add calendar as a fraction", quick, R"({"text":"x","calendarId":4.0})",
       DecodeErrorKind::kInvalidType, ""},
      {"quick add text null", quick, R"({"text":null})", DecodeErrorKind::kInvalidType, ""},
      {"quick add empty by position", quick, "[]", DecodeErrorKind::kInvalidLength,
       "invalid length 0, expected struct QuickAddInput with 3 elements"},
      {"quick add two by position", quick, R"(["lunch",null])", DecodeErrorKind::kInvalidLength,
       "invalid length 2"},
      {"quick add as null", quick, "null", DecodeErrorKind::kInvalidType, "struct QuickAddInput"},
      {"quick add short by position", quick, R"(["lunch"])", DecodeErrorKind::kInvalidLength,
       "struct QuickAddInput with 3 elements"},
      {"quick add long by position", quick, R"(["lunch",null,4,5])",
       DecodeErrorKind::kInvalidLength, "fewer elements in array"},
      {"quick add without text", quick, R"({"accountId":2})", DecodeErrorKind::kMissingField,
       "text"},
      {"quick add text as a number", quick, R"({"text":5})", DecodeErrorKind::kInvalidType, ""},
      {"quick add as text", quick, R"("lunch")", DecodeErrorKind::kInvalidType,
       "struct QuickAddInput"},
  };
  for (const auto& c : cases) {
    // The inputs are all well-formed JSON, which parse would otherwise reject by throwing, so a
    // failure recorded here comes from the codec and not from the parser.
    const auto err = c.read(json::parse(c.input));
    if (!c.error) {
      // The error is dereferenced in the message only. GoogleTest evaluates what is streamed only
      // when the expectation fails, and in that case there is an error to show.
      EXPECT_FALSE(err.has_value()) << c.name << ": " << err->message;
      continue;
    }
    // The lines below dereference the error, so a row that read by mistake is reported and left
    // here, and the rows after it still run.
    if (!err) {
      ADD_FAILURE() << c.name << ": read, but should have failed";
      continue;
    }
    EXPECT_EQ(err->kind, *c.error) << c.name << ": " << err->message;
    EXPECT_NE(err->message.find(c.mentions), std::string::npos) << c.name << ": " << err->message;
  }
  // Reads a global scope that carries an account id and writes it again. The id is gone, so the
  // skipped key is neither kept nor passed on.
  EXPECT_EQ(contract::to_text(
                contract::from_value<StyleScope>(json::parse(R"({"type":"global","accountId":3})"))
                    .value())
                .value(),
            R"({"type":"global"})");
  // Fixes the order of the positional form: text, then account, then calendar. The null in the
  // middle makes the account empty, and the 4 goes to the calendar and not to the first free id.
  const auto pos = contract::from_value<QuickAddInput>(json::parse(R"(["lunch",null,4])")).value();
  EXPECT_EQ(pos.account_id, std::nullopt);
  EXPECT_EQ(pos.calendar_id, contract::ids::CalendarId(4));
}

// Frames of a running AI draft job as an attaching caller is served them: read back, then
// written again; a frame that does not read is not sent on.
TEST(DraftFrames, ReadBackAndWrittenAgain) {
  const std::string id = "0b7e4a52-6c1d-4f0e-9a55-3d2b8f1c7e90";
  const contract::error::ApiError failure(ErrorCode::kInternal, "boom");
  // The body as a client might store it, with no marks on the text node. The next string is the
  // same body as it must be written: keys sorted and the empty list of marks filled in.
  const json doc = json::parse(
      R"({"type":"doc","content":[{"type":"paragraph","content":[{"type":"text","text":"Hi"}]}]})");
  const std::string doc_written =
      R"({"content":[{"content":[{"marks":[],"text":"Hi","type":"text"}],"type":"paragraph"}],)"
      R"("type":"doc"})";
  // A frame is given as a value and not as text, so a row can hold a number such as 3.0 or
  // 4294967296 in its exact JSON type.
  struct Case {
    json frame;
    // The written form is sorted, since it is the dump of a value and not the declared order of
    // the text form.
    std::string written;  // empty: the frame does not read
  };
  // A brace list of pairs that start with a string becomes an object; json::array keeps a list a
  // list whatever it holds. A missing messageKey reads as null in the object form, but by position
  // both elements are needed. Revisions and block path steps are integers from 0 to 4294967295:
  // -1, 3.0 and 4294967296 fail. Unknown keys such as later disappear on writing, and a draft id
  // in upper case and braces comes out in its plain form.
  const std::vector<Case> cases = {
      {{{"type", "status"}, {"status", "running"}},
       R"({"messageKey":null,"status":"running","type":"status"})"},
      {{{"type", "status"}, {"status", "running"}, {"messageKey", nullptr}},
       R"({"messageKey":null,"status":"running","type":"status"})"},
      {{{"type", "status"}, {"status", "paused"}}, ""},
      {{{"type", "status"}, {"status", {{"running", json::object()}}}},
       R"({"messageKey":null,"status":"running","type":"status"})"},
      {{{"type", "status"},
        {"status", {{"running", nullptr}}},
        {"messageKey", "ai.draft.userEdited"}},
       R"({"messageKey":"ai.draft.userEdited","status":"running","type":"status"})"},
      {{{"type", "done"}, {"draftId", "{0B7E4A52-6C1D-4F0E-9A55-3D2B8F1C7E90}"}, {"rev", 0}},
       R"({"draftId":")" + id + R"(","rev":0,"type":"done"})"},
      {{{"status", "running"}}, ""},
      {{{"type", "deltas"}, {"text", "a"}, {"blockPath", {0}}}, ""},
      {{{"type", "delta"}, {"text", "Hi"}, {"blockPath", {0, 2}}},
       R"({"blockPath":[0,2],"text":"Hi","type":"delta"})"},
      {{{"type", "delta"}, {"text", "Hi"}}, ""},
      {{{"type", "delta"}, {"text", "Hi"}, {"blockPath", {-1}}}, ""},
      {{{"type", "delta"}, {"text", "Hi"}, {"blockPath", {4294967296ULL}}}, ""},
      {{{"type", "delta"}, {"text", "Hi"}, {"blockPath", {1.5}}}, ""},
      {{{"type", "done"}, {"draftId", id}, {"rev", 3}, {"later", {{"a", 1}}}},
       R"({"draftId":")" + id + R"(","rev":3,"type":"done"})"},
      {{{"type", "done"}, {"draftId", id}, {"rev", 4294967296ULL}}, ""},
      {{{"type", "done"}, {"draftId", id}, {"rev", 3.0}}, ""},
      {json::array({"status", "cancelled", nullptr}),
       R"({"messageKey":null,"status":"cancelled","type":"status"})"},
      {json::array({"status", "cancelled"}), ""},
      {{{"type", "failed"}, {"error", {{"code", "INTERNAL"}, {"message", "boom"}}}}, ""},
      {{{"type", "failed"}, {"error", frame_error(failure)}},
       R"({"error":)" + frame_error(failure).dump() + R"(,"type":"failed"})"},
      // The error's details name their variant; a position is no name.
      {{{"type", "failed"},
        {"error", json::parse(R"({"code":"RATE_LIMITED","message":"m","retryable":true,)"
                              R"("details":{"type":"retryAfter","ms":1}})")}},
       R"({"error":{"code":"RATE_LIMITED","details":{"ms":1,"type":"retryAfter"},)"
       R"("message":"m","retryable":true},"type":"failed"})"},
      {{{"type", "failed"},
        {"error", json::parse(R"({"code":"RATE_LIMITED","message":"m","retryable":true,)"
                              R"("details":{"type":2,"ms":1}})")}},
       ""},
      {json("status"), ""},
      // The body is read from the buffered payload, in the object and the positional form.
      {{{"type", "snapshot"}, {"draftId", id}, {"rev", 1}, {"body", doc}, {"status", "queued"}},
       R"({"body":)" + doc_written + R"(,"draftId":")" + id +
           R"(","rev":1,"status":"queued","type":"snapshot"})"},
      {json::array({"snapshot", id, 1, doc, {{"checkpointed", json::object()}}}),
       R"({"body":)" + doc_written + R"(,"draftId":")" + id +
           R"(","rev":1,"status":"checkpointed","type":"snapshot"})"},
      {{{"type", "done"}, {"draftId", id}, {"rev", -1}}, ""},
      {json::array({"done", id, 3, "x"}), ""},
      {json::array(), ""},
  };
  // Reads each frame and writes it again, the same path as for an attaching caller. Rows with an
  // empty written form end after the first step, because there is nothing to write.
  for (const auto& c : cases) {
    const auto read = contract::from_value<DraftFrame>(c.frame);
    if (c.written.empty()) {
      EXPECT_FALSE(read.has_value()) << c.frame.dump();
      continue;
    }
    // The value is dereferenced just below, so a frame that should read but does not ends the test
    // here instead of only being noted.
    ASSERT_TRUE(read.has_value()) << c.frame.dump() << " " << read.error().message;
    const auto again = contract::to_value(*read);
    ASSERT_TRUE(again.has_value()) << c.frame.dump();
    EXPECT_EQ(again->dump(), c.written) << c.frame.dump();
  }
  // The reader names the variant it expected.
  const std::vector<std::pair<json, std::string>> named = {
      {json::array({"status", "cancelled"}), "struct variant DraftFrame::Status"},
      {json::array({"delta", "Hi"}), "struct variant DraftFrame::Delta"},
      {json::array({"done", id}), "struct variant DraftFrame::Done"},
      {{{"type", "delta"}, {"text", "Hi"}}, "missing field `blockPath`"},
      {{{"status", "running"}}, "missing field `type`"},
      {{{"type", "deltas"}}, "expected one of `snapshot`, `delta`, `status`, `done`, `failed`"},
      {json("status"), "expected internally tagged enum DraftFrame"},
      {json::array({"snapshot"}), "struct variant DraftFrame::Snapshot with 4 elements"},
      {{{"type", "snapshot"}}, "missing field `draftId`"},
      {{{"type", "snapshot"}, {"draftId", id}, {"rev", 1}}, "missing field `body`"},
      {{{"type", "done"}, {"rev", 1}}, "missing field `draftId`"},
      {{{"type", "failed"}}, "missing field `error`"},
      {json::array(), "missing field `type`"},
      {json::array({"done", id, 3, "x"}), "expected 2 elements in sequence"},
      {{{"type", "done"}, {"draftId", id}, {"rev", -1}}, "invalid value"},
      {{{"type", "status"}, {"status", "paused"}},
       "expected one of `queued`, `running`, `checkpointed`, `done`, `failed`, `cancelled`"},
  };
  // These rows all fail, so the test stops before asking for an error that is not there. The
  // lengths in the messages leave out the tag: a done frame by position has four elements in all,
  // and the message says that two were expected.
  for (const auto& [frame, name] : named) {
    const auto read = contract::from_value<DraftFrame>(frame);
    ASSERT_FALSE(read.has_value()) << frame.dump();
    EXPECT_NE(read.error().message.find(name), std::string::npos) << read.error().message;
  }
  // One element, named in the singular.
  const auto failed = contract::from_value<DraftFrame>(json::array({"failed"}));
  ASSERT_FALSE(failed.has_value());
  // Compared in full, unlike the fragments above, because the singular is the point: one element,
  // not one elements. The length is 0 although the list holds one item, since the tag does not
  // count.
  EXPECT_EQ(failed.error().message,
            "invalid length 0, expected struct variant DraftFrame::Failed with 1 element");
}

// The error of a failed frame is read from the frame's buffered payload, which takes a code
// or reason named by a single-key object around {} as well as null; every other rule of the
// error record holds there as on its own.
TEST(AssistFrames, TheErrorOfAFailedFrameReadsFromTheBufferedPayload) {
  // One row serves both outcomes, and the reader decides which way it is checked. If the frame
  // reads, the outcome is the whole record as written again; if it does not, the outcome is a part
  // of the message.
  struct Case {
    const char* error;
    std::string_view outcome;  // the error as written again, or a part of the refusal
  };
  // The record and its parts also read by position: the error as code, message, details,
  // retryable; a revision as expected, then actual; a field error as field, then reason. Details
  // may be left out and are then written as null, but retryable is required. The largest unsigned
  // 64-bit delay passes through unchanged, while 1e3 is refused as a floating point number and
  // shown as 1000.0. Names that are not known are answered with the list of those that are.
  const Case cases[] = {
      {R"({"code":"RATE_LIMITED","message":"x","retryable":true,"later":[1]})",
       R"({"code":"RATE_LIMITED","details":null,"message":"x","retryable":true})"},
      {R"({"code":{"RATE_LIMITED":{}},"message":"x","retryable":true})",
       R"({"code":"RATE_LIMITED","details":null,"message":"x","retryable":true})"},
      {R"({"code":7,"message":"x","retryable":true})", "expected string or map"},
      {R"({"code":"RATE_LIMITED","message":"x"})", "missing field `retryable`"},
      {R"({"message":"x"})", "missing field `code`"},
      {R"(["RATE_LIMITED","x",null,true])",
       R"({"code":"RATE_LIMITED","details":null,"message":"x","retryable":true})"},
      {R"(["RATE_LIMITED","x",null])",
       "invalid length 3, expected struct ApiError with 4 elements"},
      {R"(["RATE_LIMITED","x",null,true,1])", "invalid length 5, expected 4 elements in sequence"},
      {R"({"code":"C","message":"x","details":{"type":"retryAfter","ms":18446744073709551615,"x":1},"retryable":true})",
       "unknown variant `C`"},
      {R"({"code":"CONFLICT","message":"x","details":{"type":"retryAfter","ms":18446744073709551615,"x":1},"retryable":true})",
       R"({"code":"CONFLICT","details":{"ms":18446744073709551615,"type":"retryAfter"},"message":"x","retryable":true})"},
      {R"({"code":"CONFLICT","message":"x","details":{"type":"retryAfter","ms":-1},"retryable":true})",
       "invalid value: integer `-1`, expected u64"},
      {R"({"code":"CONFLICT","message":"x","details":{"type":"retryAfter","ms":1e3},"retryable":true})",
       "invalid type: floating point `1000.0`, expected u64"},
      {R"({"code":"CONFLICT","message":"x","details":{"type":"account","accountId":"7"},"retryable":true})",
       "invalid type: string \"7\", expected i64"},
      {R"({"code":"CONFLICT","message":"x","details":{"type":"account","accountId":9223372036854775808},"retryable":true})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"code":"CONFLICT","message":"x","details":{"type":"revision","expected":4294967296,"actual":3},"retryable":true})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"code":"CONFLICT","message":"x","details":{"type":"revision"},"retryable":true})",
       "missing field `expected`"},
      {R"({"code":"CONFLICT","message":"x","details":["revision",3,3],"retryable":true})",
       R"({"code":"CONFLICT","details":{"actual":3,"expected":3,"type":"revision"},"message":"x","retryable":true})"},
      {R"({"code":"CONFLICT","message":"x","details":{"type":"credits","reason":{"daily_cap":{}}},"retryable":true})",
       R"({"code":"CONFLICT","details":{"reason":"daily_cap","type":"credits"},"message":"x","retryable":true})"},
      {R"({"code":"CONFLICT","message":"x","details":{"type":"credits","reason":"weekly"},"retryable":true})",
       "expected one of `insufficient_credits`, `key_monthly_limit`, `daily_cap`"},
      {R"({"code":"CONFLICT","message":"x","details":["undo",["a","b"]],"retryable":true})",
       R"({"code":"CONFLICT","details":{"changedFields":["a","b"],"type":"undo"},"message":"x","retryable":true})"},
      {R"({"code":"CONFLICT","message":"x","details":["undo"],"retryable":true})",
       "invalid length 0, expected struct variant ErrorDetails::Undo with 1 element"},
      {R"({"code":"CONFLICT","message":"x","details":{"type":"fields","fields":[["f","r"],{"field":"g","reason":"s","x":1}]},"retryable":true})",
       R"({"code":"CONFLICT","details":{"fields":[{"field":"f","reason":"r"},{"field":"g","reason":"s"}],"type":"fields"},"message":"x","retryable":true})"},
      {R"({"code":"CONFLICT","message":"x","details":{"type":"fields","fields":[["f"]]},"retryable":true})",
       "invalid length 1, expected struct FieldError with 2 elements"},
      {R"({"code":"CONFLICT","message":"x","details":{"type":"approval","approvalId":"0190C5A4-5B7E-7C3D-9A1B-2C3D4E5F6A7B"},"retryable":true})",
       R"({"code":"CONFLICT","details":{"approvalId":"0190c5a4-5b7e-7c3d-9a1b-2c3d4e5f6a7b","type":"approval"},"message":"x","retryable":true})"},
      {R"({"code":"CONFLICT","message":"x","details":{"type":"later"},"retryable":true})",
       "expected one of `fields`, `account`, `retryAfter`, `approval`, `undo`, `revision`, "
       "`credits`"},
  };
  for (const auto& c : cases) {
    // Adds the input to the report of any failure further down in this round of the loop, so the
    // expectations below need not each print it.
    SCOPED_TRACE(c.error);
    // The error is wrapped in a frame on purpose. Calling read_frame_error on it would take the
    // other route, the one for a record on its own, which is tested further up.
    const json frame = {{"type", "failed"}, {"error", json::parse(c.error)}};
    const auto read = contract::from_value<DraftFrame>(frame);
    // A row whose record should have read but did not fails here too: its outcome is then a full
    // JSON record, which does not occur in the message. The reverse fails at the last comparison,
    // where a fragment of a message is no record.
    if (!read) {
      EXPECT_NE(read.error().message.find(c.outcome), std::string::npos) << read.error().message;
      continue;
    }
    const auto* failed = std::get_if<draft_frame::Failed>(&*read);
    // The pointer is null when the frame was read as some other variant, so the test has to stop
    // before the next line uses it.
    ASSERT_NE(failed, nullptr);
    // Written with the same function that makes the record for a new error, so an error that was
    // read from a frame and one made on the spot have the same form.
    EXPECT_EQ(frame_error(failed->error).dump(), c.outcome);
  }
}

}  // namespace
}  // namespace orvel::assist
