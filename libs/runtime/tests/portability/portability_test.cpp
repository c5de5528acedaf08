// The important-data document, its export from a real encrypted database and its import
// into another: the strict reader, the rows that cannot travel, the newer side winning,
// the user's own decisions standing, and the four operations through the dispatcher.
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <limits>
#include <map>
#include <random>
#include <set>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "../../src/portability/portability.h"
#include "../../src/portability/portability_planner.h"
#include "../fixture.h"
#include "autoexport.h"
#include "orvel/runtime/portability_import.h"
#include "orvel/runtime/store_queries.h"
#include "orvel/runtime/wiring.h"
#include "orvel/store/backup.h"
#include "orvel/sync/engine.h"
#include "orvel/sync/supervisor.h"
#include "orvel/testing/child_process.h"
#include "orvel/testing/log_capture.h"

namespace orvel::runtime::portability {
namespace {

using namespace std::chrono_literals;
using contract::error::ErrorCode;
using contract::error::FieldError;
using nlohmann::json;
using ::testing::ElementsAre;
using S = ImportSection;

// The header members a document must have, as text and without the surrounding braces, in the form
// of version 1. The tests add sections to it; sections left out read as empty, so this header
// alone is already a whole document.
const char* const kHead =
    R"("format":"orvel.important","version":1,"exportedAt":5,"appVersion":"0.1.0",)"
    R"("schemaVersion":12,"accounts":[])";

// Puts the members after the header as raw text, without looking at them. That lets a test write
// what an encoder would not produce, such as a member named twice, a wrong type or a missing
// comma. An empty argument adds no comma and gives the smallest document that reads.
std::string doc_text(std::string_view members) {
  std::string out = "{" + std::string(kHead);
  if (!members.empty()) out += "," + std::string(members);
  return out + "}";
}

// Writes exactly the bytes given, NUL bytes and line ends included, since the length comes from
// the view and the stream is binary. The stream is a temporary, so it is closed at the end of the
// statement and the file is complete when the next line reads it. An existing file is replaced.
void write_file(const std::filesystem::path& path, std::string_view text) {
  std::ofstream(path, std::ios::binary)
      .write(text.data(), static_cast<std::streamsize>(text.size()));
}

// Gives the one field an error names. An error without field details, or with more than one field,
// yields an empty FieldError, so a comparison with an expected field fails with a readable message
// instead of reading details that are not there.
FieldError field_of(const ApiError& e) {
  const auto* fields =
      e.details ? std::get_if<contract::error::details::Fields>(&*e.details) : nullptr;
  return fields && fields->fields.size() == 1 ? fields->fields.front() : FieldError{};
}

// A document with every section holding a row, absent values and nulls included.
ImportantDoc full_doc() {
  ImportantDoc d;
  d.version = 2;
  d.exported_at = 1'700'000'000'000;
  d.app_version = "0.1.0";
  d.schema_version = 37;
  d.accounts = {"ann@example.com"};
  d.settings = {{"global", "reading.textSize", json(14), 10},
                {"account:ann@example.com", "ai.enabled", json(nullptr), 11}};
  // Sets a few of the optional members and leaves the others absent; the second row below has all
  // eleven of them absent. Between them the round trip sees members both with and without a value.
  ThreadStateRow ts;
  ts.account = "ann@example.com";
  ts.thread = "t1";
  ts.pinned_at = 3;
  ts.override_anchor = Party{"email", "bob@example.com"};
  ts.updated_at = 9;
  d.thread_states = {ts, {"ann@example.com", "t2", {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, 1}};
  d.senders = {
      {{"email", "bob@example.com"}, true, false, "approved", "view:Work", false, "never", 4, 5}};
  d.domains = {{"example.org", std::nullopt, true}};
  d.views = {{"prompt", std::nullopt, "Work", 3, true, "is it work?", std::nullopt, "briefcase",
              std::vector<std::string>{}}};
  d.saved_searches = {{"big", "larger:5M", std::nullopt, 1}};
  // The predicate is given with b before a, and the test looks for a before b in the text. That
  // nothing but the order changes is seen by reading the text back, where the document must
  // compare equal.
  d.rules = {{std::vector<std::string>{"ann@example.com"}, 2, json{{"b", 1}, {"a", {1.5, "x"}}},
              "primary", true, "user", 7}};
  d.knowledge.entities = {{"me", "person", "Bob", json{{"role", "cto"}}}};
  d.knowledge.items = {{"me", std::nullopt, "durable", TextPair{"person", "Bob"}, "likes tea",
                        TextPair{"ann@example.com", "m1"}, "user", "accepted", 1, std::nullopt, 2,
                        3}};
  d.style_profiles = {{"recipient", std::nullopt, Party{"email", "bob@example.com"}, "me", "en",
                       json{{"text", "short"}}, std::nullopt, json::array({"cheers"}), 4, true,
                       std::nullopt, 8}};
  d.contacts = {{"Bob",
                 std::nullopt,
                 "CTO",
                 "met in Oslo",
                 "manual",
                 {{"email", "bob@example.com"}},
                 6,
                 {"name"}}};
  d.classifications = {{"ann@example.com", "m1", "primary", true, 5}};
  d.language_feedback = {{"ann@example.com", std::nullopt, std::nullopt, "en", "grammar", "teh",
                          "the", std::nullopt, "", "accepted", std::nullopt, 3, 4, 5}};
  AiClassificationRow ai;
  ai.account = "ann@example.com";
  ai.message = "m2";
  ai.category = "notifications";
  ai.confidence = 0.1;
  ai.scores = json{{"z", 0.5}, {"a", 1}};
  ai.decided_by = "llm";
  ai.model = "m";
  ai.created_at = 9;
  // An empty list is not the same as no list: it is written as an empty array and must come back
  // as one, while a row without outputs leaves the member out of the text.
  ai.outputs = std::vector<std::string>{};
  ai.extractions = {{"paper", json(nullptr), true, 12}};
  d.ai_classifications = {ai};
  d.ai_todos = {{"ann@example.com", "m2", "pay", 5, "me", "open", std::nullopt, 6}};
  d.ai_events = {{"ann@example.com",
                  "t1",
                  {{"m2", 4}},
                  "Lunch",
                  10,
                  std::nullopt,
                  false,
                  "Café",
                  "proposed",
                  TextPair{"cal", "ev"},
                  std::nullopt,
                  std::nullopt,
                  3,
                  1,
                  2,
                  std::nullopt}};
  d.ai_translations = {{"ann@example.com", "m2", "de", json::array({json::array({"a", "b"})}), "m",
                        std::nullopt, 7}};
  // The kinds are given with send first; the text holds them sorted, archive first, and ends with
  // them because the journal is the last member of the document.
  d.journal = JournalDoc{2, 1, 9, {{"send", 1}, {"archive", 1}}};
  return d;
}

// ---- the document ---------------------------------------------------------------------------

TEST(ImportantDocument, AFullDocumentRoundTripsAndWritesCompactSortedText) {
  const ImportantDoc doc = full_doc();
  auto text = encode(doc);
  ASSERT_TRUE(text.has_value()) << text.error().message;
  auto back = parse(*text);
  ASSERT_TRUE(back.has_value()) << back.error().message;
  EXPECT_EQ(*back, doc);
  // Encoding what was read gives the same bytes again, so the text depends on the content of the
  // document and not on the order in which members were set or read.
  EXPECT_EQ(encode(*back).value(), *text);
  EXPECT_TRUE(text->starts_with(R"({"format":"orvel.important","version":2,)"));
  EXPECT_TRUE(text->ends_with(R"("byKind":{"archive":1,"send":1}}})"))
      << text->substr(text->size() - 60);
  EXPECT_NE(text->find(R"("predicate":{"a":[1.5,"x"],"b":1})"), std::string::npos);
  // Free values sort their names by bytes: "z" (0x7a) before "é" (0xc3 0xa9).
  ImportantDoc sorted;
  sorted.settings = {{"global", "k", json{{"\u00e9", 1}, {"z", 2}, {"Z", 3}}, 1}};
  EXPECT_NE(encode(sorted).value().find("\"value\":{\"Z\":3,\"z\":2,\"\u00e9\":1}"),
            std::string::npos)
      << encode(sorted).value();
  EXPECT_NE(text->find(R"("location":"Café")"), std::string::npos);
  EXPECT_NE(text->find(R"("outputs":[],"extractions":[{"kind":"paper","data":null)"),
            std::string::npos);
  EXPECT_NE(text->find(R"("updatedAt":6,"manual":["name"]})"), std::string::npos);
  // Absent values of the feedback and event rows are written as null, in table order.
  EXPECT_NE(text->find(R"({"account":"ann@example.com","message":null,"rfcMessageId":null,)"
                       R"("lang":"en","category":"grammar","original":"teh","corrected":"the",)"
                       R"("explanation":null,"context":"","verdict":"accepted","model":null,)"
                       R"("promptVersion":3,"createdAt":4,"updatedAt":5})"),
            std::string::npos);
  EXPECT_NE(text->find(R"("thread":"t1","sources":[["m2",4]],"title":"Lunch","startsAt":10,)"
                       R"("endsAt":null,"allDay":false,"location":"Café","status":"proposed",)"
                       R"("event":["cal","ev"],"match":null,"notes":null,"detailsAt":3,)"
                       R"("createdAt":1,"updatedAt":2,"dismissedAt":null})"),
            std::string::npos);
  EXPECT_EQ(text->find('\n'), std::string::npos);

  // An AI row without outputs or extractions leaves both keys out; a control character is
  // escaped in lower-case hexadecimal; a confidence that is not finite is written as null.
  ImportantDoc small;
  small.app_version = "a\x01";
  AiClassificationRow row;
  // created_at is the last member to be written when a row has neither outputs nor extractions, so
  // the search below for the closing brace right after it fails as soon as one of the two keys
  // appears.
  row.created_at = 1;
  row.confidence = std::numeric_limits<double>::infinity();
  small.ai_classifications = {row};
  auto small_text = encode(small);
  ASSERT_TRUE(small_text.has_value());
  EXPECT_NE(small_text->find(R"("appVersion":"a\u0001")"), std::string::npos);
  EXPECT_NE(small_text->find(R"("confidence":null)"), std::string::npos);
  EXPECT_NE(small_text->find(R"("createdAt":1}])"), std::string::npos) << *small_text;

  // The five short escapes, the quote and the backslash; DEL and U+2028 go out as they are.
  ImportantDoc escaped;
  // 0x1f has no short escape and comes out in its four-digit form, while 0x7f, U+2028 and the
  // accented letter stay as their own bytes. The expected text is split into two literals because
  // escapes mean nothing inside a raw one.
  escaped.app_version = "\"\\\b\t\n\f\r\x1f\x7f\u2028\u00e9";
  auto escaped_text = encode(escaped);
  ASSERT_TRUE(escaped_text.has_value());
  EXPECT_NE(escaped_text->find(R"("appVersion":"\"\\\b\t\n\f\r\u001f)"
                               "\x7f\u2028\u00e9\""),
            std::string::npos)
      << *escaped_text;
}

// The confidences of the AI rows go out in the fewest digits that read back to the same
// double, whole values keeping ".0", and read back equal.
TEST(ImportantDocument, FractionalNumbersAreWrittenInTheirShortestForm) {
  struct Case {
    double value;
    std::string text;
  };
  // The last three literals carry one digit more than needed: 17 are given, and 16 suffice to read
  // back the same double. 0.30000000000000004 needs all 17 of its digits.
  const std::vector<Case> cases = {
      {0.5, "0.5"},
      {2.0, "2.0"},
      {-0.0, "-0.0"},
      {0.30000000000000004, "0.30000000000000004"},
      {5.0283511171145743e+132, "5.028351117114574e+132"},
      {-3.4077362267111672e+16, "-3.407736226711167e+16"},
      {6.1376885610807355e-109, "6.137688561080735e-109"},
  };
  for (const auto& c : cases) {
    ImportantDoc doc;
    AiClassificationRow cls;
    cls.confidence = c.value;
    AiTodoRow todo;
    // The same number goes into two sections, so the check covers both places that write a
    // confidence: the text is looked for once and then again after the first place.
    todo.confidence = c.value;
    doc.ai_classifications = {cls};
    doc.ai_todos = {todo};
    auto text = encode(doc);
    ASSERT_TRUE(text.has_value()) << c.text;
    // The trailing comma ends the number. Without it the search for 0.5 would also accept a longer
    // text that merely begins with 0.5.
    const std::string written = "\"confidence\":" + c.text + ",";
    const auto first = text->find(written);
    EXPECT_NE(first, std::string::npos) << *text;
    if (first != std::string::npos) {
      EXPECT_NE(text->find(written, first + 1), std::string::npos) << *text;
    }
    auto back = parse(*text);
    ASSERT_TRUE(back.has_value()) << back.error().message;
    // Comparing doubles cannot tell -0.0 from 0.0, so for that case it is the text above, with its
    // sign, that carries the check.
    EXPECT_EQ(*back, doc) << c.text;
  }
}

TEST(ImportantDocument, MalformedTextsAreRefusedWithTheirMessage) {
  const std::string bad = "not a orvel export";
  const std::string damaged = "damaged orvel export";
  // A complete document with one member that is read over; the rule goes in just before the
  // closing brace, which is the last character. Its predicate opens and closes 130 arrays, more
  // than the reader takes, though the text is well formed JSON.
  std::string deep = doc_text(R"("x":1)");
  deep.insert(deep.size() - 1,
              R"(,"rules":[{"accounts":null,"priority":1,"predicate":)" + std::string(130, '[') +
                  std::string(130, ']') +
                  R"(,"route":"primary","enabled":true,"origin":"user","createdAt":1}])");
  struct Case {
    std::string text;
    ErrorCode code;
    std::string message;
  };
  // Reading goes in two steps with a message each. The head step wants well formed JSON with one
  // format and one version, so a missing comma deep inside a section fails there. What is well
  // formed but breaks a section's rules gets the second message. A version of 3, or the largest
  // 32-bit number, is an export of a newer build; 4294967296 does not fit and is no export at all.
  const std::vector<Case> cases = {
      // The head step: both members, once each, of their types; the whole text well formed.
      {R"({"format":"orvel.important"})", ErrorCode::kValidationFailed, bad},
      {R"({"version":1})", ErrorCode::kValidationFailed, bad},
      {R"({"format":"orvel.important","format":"orvel.important","version":1})",
       ErrorCode::kValidationFailed, bad},
      {R"({"format":"orvel.important","version":2.0})", ErrorCode::kValidationFailed, bad},
      {R"({"format":"orvel.important","version":-1})", ErrorCode::kValidationFailed, bad},
      {R"({"format":"orvel.important","version":4294967296})", ErrorCode::kValidationFailed, bad},
      {R"({"format":"Orvel.important","version":1})", ErrorCode::kValidationFailed, bad},
      {R"({"format":"orvel.important","version":1e0})", ErrorCode::kValidationFailed, bad},
      {R"({"format":null,"version":1})", ErrorCode::kValidationFailed, bad},
      {R"({"format":"orvel.important","version":"1"})", ErrorCode::kValidationFailed, bad},
      // A name is compared once its escapes are resolved.
      {R"({"format":"orvel.important","vers\u0069on":1,"version":1})", ErrorCode::kValidationFailed,
       bad},
      {doc_text(R"("contacts":[{"source":"manual" "addresses":[]}])"), ErrorCode::kValidationFailed,
       bad},
      {doc_text("") + "{}", ErrorCode::kValidationFailed, bad},
      {R"({"format":"orvel.important","version":3})", ErrorCode::kUnsupported,
       "export from a newer orvel: update first"},
      {R"({"format":"orvel.important","version":4294967295})", ErrorCode::kUnsupported,
       "export from a newer orvel: update first"},
      // No export writes version 0; the format is checked before the version.
      {R"({"format":"orvel.important","version":0})", ErrorCode::kValidationFailed, bad},
      {R"({"format":"orvel","version":3})", ErrorCode::kValidationFailed, bad},
      // The full read.
      {R"({"format":"orvel.important","version":1})", ErrorCode::kValidationFailed, damaged},
      {doc_text(R"("settings":null)"), ErrorCode::kValidationFailed, damaged},
      {doc_text(R"("settings":[],"settings":[])"), ErrorCode::kValidationFailed, damaged},
      {doc_text(R"("settings":[],"setting\u0073":[])"), ErrorCode::kValidationFailed, damaged},
      {doc_text(R"("knowledge":null)"), ErrorCode::kValidationFailed, damaged},
      {doc_text(R"("aiTranslations":null)"), ErrorCode::kValidationFailed, damaged},
      {doc_text(R"("journal":[])"), ErrorCode::kValidationFailed, damaged},
      {doc_text(R"("domains":[{"domain":"a","neverAi":true,"neverAi":true}])"),
       ErrorCode::kValidationFailed, damaged},
      {doc_text(R"("domains":[{"domain":"a"}])"), ErrorCode::kValidationFailed, damaged},
      {doc_text(R"("views":[["rule",null,"v",1.5,true,null,null,null,null]])"),
       ErrorCode::kValidationFailed, damaged},
      {doc_text(R"("views":[["rule",null,"v",1,true,null,null,null]])"),
       ErrorCode::kValidationFailed, damaged},
      {doc_text(R"("views":[{"kind":"rule","name":"v","ord":1,"visible":1}])"),
       ErrorCode::kValidationFailed, damaged},
      {doc_text(R"("knowledge":{"entities":[]})"), ErrorCode::kValidationFailed, damaged},
      {doc_text(R"("contacts":5)"), ErrorCode::kValidationFailed, damaged},
      {doc_text(R"("contacts":[{"source":"manual","addresses":[],"updatedAt":1,"manual":null}])"),
       ErrorCode::kValidationFailed, damaged},
      {doc_text(R"("contacts":[[null,null,null,null,"manual",[],1,null]])"),
       ErrorCode::kValidationFailed, damaged},
      {doc_text(R"("aiClassifications":[{"account":"a","message":"m","category":"c",)"
                R"("urgent":false,"decidedBy":"llm","model":"x","createdAt":1,)"
                R"("extractions":null}])"),
       ErrorCode::kValidationFailed, damaged},
      {doc_text(R"("aiEvents":[{"account":"a","sources":[["m",1,2]],"title":"t","startsAt":1,)"
                R"("allDay":false,"status":"proposed","createdAt":1,"updatedAt":1}])"),
       ErrorCode::kValidationFailed, damaged},
      {doc_text(R"("classifications":[{"account":"a","message":"m","category":"c",)"
                R"("urgent":false,"createdAt":1e3}])"),
       ErrorCode::kValidationFailed, damaged},
      {doc_text(R"("languageFeedback":[{"account":"a"}])"), ErrorCode::kValidationFailed, damaged},
      {doc_text(R"("aiTodos":[{"account":"a","message":"m","text":"t","owner":"me",)"
                R"("status":"open","createdAt":1,"owner":"me"}])"),
       ErrorCode::kValidationFailed, damaged},
      {doc_text(R"("languageFeedback":[["a",null,null,null,null,"o","c",null,"","shown",null,)"
                R"(1,1,1,null]])"),
       ErrorCode::kValidationFailed, damaged},
      {deep, ErrorCode::kValidationFailed, damaged},
      // Header members and the journal by their number types.
      {R"({"format":"orvel.important","version":1,"exportedAt":9223372036854775808,)"
       R"("appVersion":"0.1.0","schemaVersion":12,"accounts":[]})",
       ErrorCode::kValidationFailed, damaged},
      {R"({"format":"orvel.important","version":1,"exportedAt":5,"appVersion":"0.1.0",)"
       R"("schemaVersion":-1,"accounts":[]})",
       ErrorCode::kValidationFailed, damaged},
      {doc_text(R"("journal":{"actions":1,"byKind":{"send":-1}})"), ErrorCode::kValidationFailed,
       damaged},
      {doc_text(R"("journal":{"actions":1.5,"byKind":{}})"), ErrorCode::kValidationFailed, damaged},
      {doc_text(R"("journal":{"actions":1,"firstAt":1e3,"byKind":{}})"),
       ErrorCode::kValidationFailed, damaged},
      {doc_text(R"("journal":{"actions":1})"), ErrorCode::kValidationFailed, damaged},
      {doc_text(R"("senders":[{"party":{"kind":"email","value":"b","value":"c"},"vip":false,)"
                R"("blocked":true,"gateDecision":"none","neverAi":false,"updatedAt":1}])"),
       ErrorCode::kValidationFailed, damaged},
      {doc_text(R"("senders":[{"party":["email","b","x"],"vip":false,)"
                R"("blocked":true,"gateDecision":"none","neverAi":false,"updatedAt":1}])"),
       ErrorCode::kValidationFailed, damaged},
  };
  // The code is checked as well as the message, since a newer export is refused as unsupported and
  // not as invalid. The text of the case is printed on a failure, because the cases have no names.
  for (const auto& c : cases) {
    auto read = parse(c.text);
    ASSERT_FALSE(read.has_value()) << c.text;
    EXPECT_EQ(read.error().code, c.code) << c.text;
    EXPECT_EQ(read.error().message, c.message) << c.text;
  }
}

TEST(ImportantDocument, LenientPartsReadAsTheyShould) {
  // Only the header: empty sections, no journal; an unknown member twice is read over; the
  // positional form of a view; a trailing line feed.
  auto read = parse(doc_text(R"("x":{"a":[1]},"x":2,"journal":null,)"
                             R"("views":[["rule",null,"v",-3,true,null,"from:a",null,[]]],)"
                             R"("senders":[{"party":{"kind":"email","value":"b"},"vip":false,)"
                             R"("blocked":true,"gateDecision":"none","neverAi":false,)"
                             R"("updatedAt":1,"note":"x"}])") +
                    "\n");
  // One text carries several lenient forms at once: a null journal, an unknown member named twice,
  // a view given as an array and an unknown member inside a sender. The fields they could disturb
  // are then checked one by one.
  ASSERT_TRUE(read.has_value()) << read.error().message;
  EXPECT_FALSE(read->journal.has_value());
  EXPECT_TRUE(read->settings.empty());
  EXPECT_TRUE(read->knowledge.entities.empty());
  ASSERT_EQ(read->views.size(), 1u);
  EXPECT_EQ(read->views[0].ord, -3);
  // The last value of the view is an empty array, which reads as a list without accounts. A null
  // in that place would be no list, and the planner tells the two apart.
  EXPECT_EQ(read->views[0].accounts, std::vector<std::string>{});
  EXPECT_TRUE(read->senders.at(0).blocked);

  // Records whose last members default may end early in positional form, the others may not;
  // the journal and a party read in either form, with undeclared members read over.
  struct Positional {
    // members is pasted into a document by doc_text, and reads says whether the whole document is
    // then accepted. One refused row refuses the document; there is no partial result.
    std::string members;
    bool reads;
  };
  // A row may be an object or an array of its values in table order. The array may stop early only
  // where the last members have a default: a contact has eight values and may end after the
  // seventh, but six are too few, and a null in the eighth place is refused because manual takes a
  // list. Integers are held to 64 bits, so 9223372036854775808 fails while its negative reads.
  const std::vector<Positional> forms = {
      {R"("contacts":[[null,null,null,null,"manual",[],1]])", true},
      {R"("contacts":[[null,null,null,null,"manual",[]]])", false},
      {R"("contacts":[[null,null,null,null,"manual",[],1,null]])", false},
      {R"("styleProfiles":[["global",null,null,null,null,{},[1],{"a":2},0,false,null,1]])", true},
      {R"("knowledge":[null,[]])", false},
      {R"("aiClassifications":[["a","m","c",false,null,null,null,null,"llm","x",null,null,1]])",
       true},
      {R"("aiClassifications":[{"account":"a","message":"m","category":"c","urgent":false,)"
       R"("decidedBy":"llm","model":"x","createdAt":1,"outputs":null,"extractions":[]}])",
       true},
      {R"("domains":[["a",null]])", false},
      // A free JSON value takes null as a value, but may not be left out.
      {R"("settings":[{"scope":"global","key":"k","value":null,"updatedAt":1}])", true},
      {R"("settings":[{"scope":"global","key":"k","updatedAt":1}])", false},
      {R"("settings":[["global","k",null,1]])", true},
      {R"("settings":[["global","k",null]])", false},
      {R"("rules":[{"accounts":null,"priority":1,"predicate":null,"route":"primary",)"
       R"("enabled":true,"origin":"user","createdAt":1}])",
       true},
      {R"("rules":[{"accounts":null,"priority":1,"route":"primary",)"
       R"("enabled":true,"origin":"user","createdAt":1}])",
       false},
      {R"("threadStates":[{"account":"a","thread":"t","updatedAt":1}])", true},
      {R"("threadStates":[{"account":"a","thread":"t","updatedAt":null}])", false},
      {R"("savedSearches":[["s","q",null,1,null]])", false},
      {R"("savedSearches":[{"name":"s","query":"q","ord":9223372036854775808}])", false},
      {R"("savedSearches":[{"name":"s","query":"q","ord":-9223372036854775808}])", true},
      {R"("savedSearches":[{"name":"s","query":"q","accounts":["a",1],"ord":1}])", false},
      // An integer is whole digits within 64 bits: ".0", "E" and one past either end fail.
      {R"("savedSearches":[{"name":"s","query":"q","ord":-0}])", true},
      {R"("savedSearches":[{"name":"s","query":"q","ord":1.0}])", false},
      {R"("savedSearches":[{"name":"s","query":"q","ord":1E3}])", false},
      {R"("savedSearches":[{"name":"s","query":"q","ord":-9223372036854775809}])", false},
      {R"("savedSearches":[{"name":"s","query":"q","ord":18446744073709551615}])", false},
      {R"("savedSearches":[{"name":"s","query":"q","accounts":["a",null],"ord":1}])", false},
      {R"("savedSearches":[{"name":null,"query":"q","ord":1}])", false},
      {R"("domains":[{"domain":"a","neverAi":0}])", false},
      {R"("senders":[{"party":{"kind":"email","value":"b"},"vip":false,"blocked":true,)"
       R"("gateDecision":"none","neverAi":false,"updatedAt":1,"Vip":true}])",
       true},
      {R"("domains":[["a",null,true,1]])", false},
      // A member read over may hold any string; one that is read must be whole UTF-8.
      {R"("domains":[{"domain":"a","neverAi":true,"note":"\ud800"}])", true},
      {R"("domains":[{"domain":"\ud800","neverAi":true}])", false},
      // A member read over is not held to the rules of a string that is read.
      {R"("x":"\ud800","y":{"z":"\udc00x"})", true},
      // Names are compared with their case: "Settings" is not "settings" and is read over.
      {R"("Settings":null)", true},
      {R"("journal":{"actions":4294967295,"firstAt":null,"byKind":{"send":4294967295},"x":[]})",
       true},
      {R"("journal":[3,-9223372036854775808,9223372036854775807,{}])", true},
      {R"("senders":[{"party":{"kind":"email","value":"b","x":{},"x":1},"vip":false,)"
       R"("blocked":true,"gateDecision":"none","neverAi":false,"updatedAt":1}])",
       true},
  };
  for (const auto& f : forms) {
    EXPECT_EQ(parse(doc_text(f.members)).has_value(), f.reads) << f.members;
  }
}

// The seven configuration and thread-state records, read with only what they require (an
// unlisted member read over, the positional form where it differs) and written back whole:
// every member in table order, those without a value as null, free values with sorted names.
TEST(ImportantDocument, ConfigurationRowsAreWrittenWholeInTableOrder) {
  struct Case {
    std::string section;
    std::string read;
    std::string written;
  };
  // What the input leaves out comes back as null: the thread state is read from three known
  // members and written with fourteen. The sender is read from an array and written as an object,
  // so the writer's form does not depend on the form that was read.
  const std::vector<Case> cases = {
      {"settings",
       R"([{"scope":"contact:email:a:b@example.com","key":"k","value":{"\u00e9":0,"b":1,"a":null},)"
       R"("updatedAt":-1}])",
       "[{\"scope\":\"contact:email:a:b@example.com\",\"key\":\"k\",\"value\":{\"a\":null,"
       "\"b\":1,\"\u00e9\":0},\"updatedAt\":-1}]"},
      {"threadStates", R"([{"updatedAt":9,"thread":"t","account":"a","x":[1]}])",
       R"([{"account":"a","thread":"t","pinnedAt":null,"asideAt":null,"snoozedUntil":null,)"
       R"("snoozeReturnedAt":null,"trackUntil":null,"trackMessage":null,"trackStatus":null,)"
       R"("trackReturnedAt":null,"categoryOverride":null,"overrideAnchor":null,)"
       R"("urgentOverride":null,"updatedAt":9}])"},
      {"senders", R"([[{"kind":"email","value":"b"},false,true,"none",null,false,null,null,1]])",
       R"([{"party":{"kind":"email","value":"b"},"vip":false,"blocked":true,)"
       R"("gateDecision":"none","routeView":null,"neverAi":false,"imagePolicy":null,)"
       R"("decidedAt":null,"updatedAt":1}])"},
      {"domains", R"([{"neverAi":false,"domain":"example.org"}])",
       R"([{"domain":"example.org","imagePolicy":null,"neverAi":false}])"},
      {"views", R"([{"kind":"system","key":"primary","name":"Primary","ord":0,"visible":false}])",
       R"([{"kind":"system","key":"primary","name":"Primary","ord":0,"visible":false,)"
       R"("prompt":null,"rule":null,"icon":null,"accounts":null}])"},
      {"savedSearches", R"([{"name":"s","query":"q","accounts":[],"ord":2}])",
       R"([{"name":"s","query":"q","accounts":[],"ord":2}])"},
      {"rules",
       R"([{"priority":1,"predicate":[{"b":1,"a":2}],"route":"v:7","enabled":false,)"
       R"("origin":"ai","createdAt":3}])",
       R"([{"accounts":null,"priority":1,"predicate":[{"a":2,"b":1}],"route":"v:7",)"
       R"("enabled":false,"origin":"ai","createdAt":3}])"},
  };
  for (const auto& c : cases) {
    auto read = parse(doc_text("\"" + c.section + "\":" + c.read));
    ASSERT_TRUE(read.has_value()) << c.section << ": " << read.error().message;
    auto text = encode(*read);
    ASSERT_TRUE(text.has_value()) << c.section;
    // The search starts at the section's name and ends with the array's closing bracket, so a
    // member too many, too few or out of place makes it fail.
    EXPECT_NE(text->find("\"" + c.section + "\":" + c.written), std::string::npos)
        << c.section << ": " << *text;
  }
}

// The AI and language-feedback rows: each field by its own type rule, in both forms.
TEST(ImportantDocument, AiAndFeedbackRowsReadByTheirTypeRules) {
  using Fields = std::vector<std::pair<std::string, std::string>>;
  // Just the members a row cannot do without, each with a value that reads. A case then changes
  // one or a few of them, so a refusal can be put down to that change and not to the rest of the
  // row.
  const Fields feedback = {{"account", R"("a")"},     {"original", R"("o")"},
                           {"corrected", R"("c")"},   {"context", R"("")"},
                           {"verdict", R"("shown")"}, {"promptVersion", "1"},
                           {"createdAt", "1"},        {"updatedAt", "1"}};
  const Fields ai = {{"account", R"("a")"}, {"message", R"("m")"},     {"category", R"("c")"},
                     {"urgent", "false"},   {"decidedBy", R"("llm")"}, {"model", R"("x")"},
                     {"createdAt", "1"}};
  const Fields todo = {{"account", R"("a")"}, {"message", R"("m")"},   {"text", R"("t")"},
                       {"owner", R"("me")"},  {"status", R"("open")"}, {"createdAt", "1"}};
  const Fields event = {{"account", R"("a")"}, {"sources", "[]"},   {"title", R"("t")"},
                        {"startsAt", "1"},     {"allDay", "false"}, {"status", R"("proposed")"},
                        {"createdAt", "1"},    {"updatedAt", "1"}};
  // The row with `changes` laid over it: a value replaces the field's, "" leaves it out, and a
  // name it does not hold is added at the end.
  const auto row = [](const char* section, Fields fields, const Fields& changes) {
    // The row was taken by value, so changes made here do not reach the shared base rows. A member
    // named twice cannot be built this way, since the second mention replaces the first; such a
    // case is written out as text in the table.
    for (const auto& [name, value] : changes) {
      auto at = std::find_if(fields.begin(), fields.end(),
                             [&](const auto& f) { return f.first == name; });
      if (at == fields.end()) {
        // Reached for a name the base row does not hold, an optional or unknown member. The value
        // has to be real JSON text here: an empty one would be appended as a name with nothing
        // after the colon.
        fields.emplace_back(name, value);
      } else if (value.empty()) {
        fields.erase(at);
      } else {
        at->second = value;
      }
    }
    std::string out = "\"" + std::string(section) + "\":[{";
    for (const auto& [name, value] : fields) {
      // The text ends in an opening brace only before the first member, so each later one gets its
      // comma.
      if (out.back() != '{') out += ',';
      out += "\"" + name + "\":" + value;
    }
    return out + "}]";
  };
  struct Case {
    std::string members;
    bool reads;
  };
  // A confidence is a fractional number and also takes an integer above the signed 64-bit range,
  // so 18446744073709551615 reads; a time is a 64-bit integer and refuses 9223372036854775808, 1.5
  // and 1e3 alike. In a source the message and the time make exactly two values, so one or three
  // are refused.
  const std::vector<Case> cases = {
      {row("languageFeedback", feedback, {}), true},
      {row("languageFeedback", feedback, {{"context", ""}}), false},
      {row("languageFeedback", feedback, {{"message", "null"}, {"rfcMessageId", "null"}}), true},
      {R"("languageFeedback":[["a",null,null,null,null,"o","c",null,"","shown",null,1,1,1]])",
       true},
      {R"("languageFeedback":[["a",null,null,null,null,"o","c",null,"","shown",null,1,1]])", false},
      {row("aiClassifications", ai,
           {{"confidence", "1"}, {"needsReply", "null"}, {"scores", "null"}}),
       true},
      {row("aiClassifications", ai, {{"confidence", R"("0.9")"}}), false},
      {row("aiClassifications", ai, {{"urgent", "1"}}), false},
      {row("aiClassifications", ai, {{"createdAt", "1.5"}}), false},
      {row("aiClassifications", ai, {{"createdAt", "1e3"}}), false},
      {row("aiClassifications", ai, {{"outputs", R"(["todos",1])"}}), false},
      {row("aiClassifications", ai, {{"outputs", R"("todos")"}}), false},
      {row("aiClassifications", ai, {{"note", R"({"a":[1,{"b":2}]})"}, {"extractions", "[]"}}),
       true},
      {row("aiClassifications", ai, {{"why", "null"}}), true},
      {row("aiClassifications", ai, {{"extractions", R"([{"kind":"paper","trusted":true}])"}}),
       false},
      {row("aiClassifications", ai,
           {{"extractions", R"([{"kind":"paper","data":null,"trusted":"true"}])"}}),
       false},
      {R"("aiClassifications":[["a","m","c",false,null,null,null,null,"llm","x",null,null,1,[]]])",
       true},
      {R"("aiClassifications":[["a","m","c",false,null,null,null,null,"llm","x",null,null]])",
       false},
      // The array form may stop after createdAt: no outputs, no extractions.
      {R"("aiClassifications":[["a","m","c",false,null,null,null,null,"llm","x",null,null,1]])",
       true},
      {row("aiClassifications", ai, {{"confidence", "18446744073709551615"}}), true},
      {row("aiEvents", event, {{"sources", R"([["m",1,2]])"}}), false},
      {row("aiEvents", event, {{"sources", R"([["m"]])"}}), false},
      {row("aiEvents", event, {{"event", R"(["c",null])"}}), false},
      {R"("aiClassifications":[["a","m","c",false,null,null,null,null,"llm","x",null,null,1,)"
       R"(null,[["paper",null,true]]]])",
       false},
      {R"("aiClassifications":[["a","m","c",false,null,null,null,null,"llm","x",null,null,1,)"
       R"(null,[],null]])",
       false},
      {row("aiTodos", todo, {{"createdAt", "-1"}}), true},
      {R"("aiTodos":[["a","m","t",null,"me","open",null]])", false},
      {row("aiEvents", event, {{"event", "null"}, {"match", "null"}}), true},
      {row("aiEvents", event, {{"sources", ""}}), false},
      {row("aiEvents", event, {{"allDay", ""}}), false},
      {row("aiEvents", event, {{"sources", R"([["m",1.5]])"}}), false},
      {row("aiEvents", event, {{"sources", R"([["m","1"]])"}}), false},
      {row("aiEvents", event, {{"event", R"(["c"])"}}), false},
      {row("aiEvents", event, {{"event", R"(["c","e","x"])"}}), false},
      {R"("aiEvents":[["a",null,[],"t",1,null,false,null,"proposed",null,null,null,null,1,1]])",
       false},
      {R"("aiEvents":[["a",null,[],"t",1,null,false,null,"proposed",null,null,null,null,1,1,)"
       R"(null]])",
       true},
      {row("aiEvents", event, {{"sources", "null"}}), false},
      {row("aiEvents", event, {{"sources", R"([["m",-1]])"}}), true},
      {row("aiEvents", event, {{"sources", R"([["m",9223372036854775808]])"}}), false},
      {row("aiEvents", event, {{"event", "[1,2]"}}), false},
      {row("aiEvents", event, {{"match", R"("x")"}}), true},
      {row("aiEvents", event, {{"thread", "5"}}), false},
      {row("aiClassifications", ai, {{"needsReply", "1"}}), false},
      {R"("aiTodos":[{"account":"a","message":"m","text":"t","owner":"me","status":"open",)"
       R"("createdAt":1,"owner":"me"}])",
       false},
      {row("aiClassifications", ai, {{"scores", R"("x")"}, {"outputs", "[]"}}), true},
      {row("aiClassifications", ai, {{"createdAt", "9223372036854775808"}}), false},
      {row("aiClassifications", ai,
           {{"extractions", R"([["meeting",{"at":1},false,null],["paper",[],true,-5]])"}}),
       true},
      {row("aiClassifications", ai, {{"extractions", R"([["paper",null,true]])"}}), false},
      {row("languageFeedback", feedback, {{"promptVersion", "null"}}), false},
      {row("languageFeedback", feedback, {{"message", "5"}}), false},
      // Values outside the allowed sets are the plan's concern, not the reader's.
      {row("languageFeedback", feedback, {{"verdict", R"("maybe")"}}), true},
      {row("aiClassifications", ai,
           {{"decidedBy", R"("user")"},
            {"category", R"("Primary")"},
            {"outputs", R"(["later"])"},
            {"extractions", R"([{"kind":"note","data":1,"trusted":false}])"}}),
       true},
      {row("aiTodos", todo, {{"owner", R"("us")"}, {"status", R"("")"}}), true},
      {row("aiEvents", event, {{"status", R"("maybe")"}}), true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse(doc_text(c.members)).has_value(), c.reads) << c.members;
  }

  auto read =
      parse(doc_text(row("aiClassifications", ai,
                         {{"confidence", "1"},
                          {"scores", "null"},
                          {"extractions", R"([{"kind":"paper","data":null,"trusted":true}])"}})));
  ASSERT_TRUE(read.has_value()) << read.error().message;
  const auto& got = read->ai_classifications.at(0);
  // The integer 1 in the text becomes the double 1.0. A null means two things in this row: scores
  // is optional, so null is no value, but data is a required free value, so null is kept as a JSON
  // null.
  EXPECT_EQ(got.confidence, 1.0);
  EXPECT_FALSE(got.scores.has_value());
  EXPECT_FALSE(got.outputs.has_value());
  EXPECT_TRUE(got.extractions.at(0).data.is_null());
}

// The knowledge, style, contact, classification and translation rows: each field by its
// own type rule, in both forms.
TEST(ImportantDocument, PeopleAndKnowledgeRowsReadByTheirTypeRules) {
  // The text stops before the closing brace of the item, so a case can add members to it;
  // knowledge() closes the item, the list and the section. The other prefixes below stay open in
  // the same way and are closed by the cases themselves.
  const std::string item = R"({"group":"g","tier":"current","content":"c","origin":"user",)"
                           R"("status":"accepted","createdAt":1,"updatedAt":1)";
  const auto knowledge = [&](const std::string& more) {
    return R"("knowledge":{"entities":[],"items":[)" + item + more + "}]}";
  };
  const std::string style = R"("styleProfiles":[{"scope":"global","sampleCount":0,)"
                            R"("editedByUser":false,"updatedAt":1)";
  const std::string contact = R"("contacts":[{"source":"manual","updatedAt":1)";
  const std::string classification =
      R"("classifications":[{"account":"a","message":"m","category":"spam")";
  struct Case {
    std::string members;
    bool reads;
  };
  // The pairs entity and source are arrays of exactly two texts: one or three values, a number
  // among them or an object in their place are refused. Names are matched with their case, so Tier
  // beside tier is an unknown member and is read over, while a second tier is a repetition and
  // refused.
  const std::vector<Case> cases = {
      {R"("knowledge":{"entities":[],"items":[]})", true},
      {R"("knowledge":{"items":[]})", false},
      {R"("knowledge":{})", false},
      {R"("knowledge":[[],[]])", true},
      {R"("knowledge":[[]])", false},
      {R"("knowledge":[[],[],[]])", false},
      {knowledge(""), true},
      {knowledge(R"(,"entity":null,"source":null,"account":null)"), true},
      {knowledge(R"(,"entity":["person"])"), false},
      {knowledge(R"(,"entity":["person","Ann","x"])"), false},
      {knowledge(R"(,"source":["a",1])"), false},
      {knowledge(R"(,"validFrom":"1")"), false},
      {knowledge(R"(,"x":{"y":[1,{"z":null}]})"), true},
      {knowledge(R"(,"tier":"current")"), false},
      {knowledge(R"(,"Tier":"x","x":1,"x":2)"), true},
      {knowledge(R"(,"account":null,"account":null)"), false},
      {knowledge(R"(,"entity":[1,2])"), false},
      {knowledge(R"(,"validUntil":-9223372036854775809)"), false},
      {knowledge(R"(,"validUntil":1E3)"), false},
      {R"("knowledge":{"entities":[["g","person","Ann",null]],"items":[]})", true},
      {R"("knowledge":{"entities":[["g","person","Ann"]],"items":[]})", false},
      {R"("knowledge":{"entities":[{"group":"g","kind":"person","name":"Ann"}],"items":[]})",
       false},
      {style + R"(,"profile":null}])", true},
      {style + "}]", false},
      {style + R"(,"profile":{},"editedByUser":1}])", false},
      {style + R"(,"profile":{},"recipient":{"kind":"email","value":"b"}}])", true},
      {style + R"(,"profile":{},"recipient":"b"}])", false},
      {R"("styleProfiles":[["global",null,null,null,null,{},null,null,0,false,null,1]])", true},
      {R"("styleProfiles":[["global",null,null,null,null,{},null,null,0,false,null]])", false},
      {contact + R"(,"addresses":[],"manual":[]}])", true},
      {contact + "}]", false},
      {contact + R"(,"addresses":null}])", false},
      {contact + R"(,"addresses":[],"manual":null}])", false},
      {R"("contacts":[[null,null,null,null,"manual",[],1]])", true},
      {R"("contacts":[[null,null,null,null,"manual",[],1,["name"]]])", true},
      {R"("contacts":[[null,null,null,null,"manual",[]]])", false},
      {R"("contacts":[[null,null,null,null,"manual",[],1,[],2]])", false},
      {R"("knowledge":{"entities":[],"items":[],"items":[]})", false},
      {classification + R"(,"urgent":false,"createdAt":1e3}])", false},
      {classification + R"(,"urgent":false,"createdAt":1.0}])", false},
      {classification + R"(,"urgent":0,"createdAt":1}])", false},
      {classification + R"(,"urgent":false,"createdAt":-9223372036854775808}])", true},
      {classification + R"(,"urgent":"true","createdAt":1}])", false},
      {classification + R"(,"urgent":false,"createdAt":-1}])", true},
      {classification + R"(,"urgent":false,"createdAt":-0}])", true},
      {classification + R"(,"urgent":false,"createdAt":-9223372036854775809}])", false},
      {R"("classifications":[["a","m","spam",false]])", false},
      {classification + R"(,"urgent":false,"createdAt":9223372036854775807}])", true},
      {classification + R"(,"urgent":false,"createdAt":9223372036854775808}])", false},
      {classification + R"(,"urgent":false,"createdAt":1.5}])", false},
      {classification + R"(,"urgent":false,"urgent":false,"createdAt":1}])", false},
      {R"("classifications":[["a","m","spam",false,1]])", true},
      {R"("classifications":[["a","m","spam",false,1,2]])", false},
      {R"("aiTranslations":[{"account":"a","message":"m","lang":"de","pairs":null,"createdAt":1}])",
       true},
      {R"("aiTranslations":[{"account":"a","message":"m","lang":"de","createdAt":1}])", false},
      {R"("aiTranslations":[["a","m","de",[],null,null,1]])", true},
      {R"("aiTranslations":[["a","m","de",[],null,null]])", false},
      {knowledge(R"(,"source":["a","m"],"entity":["person","Ann"])"), true},
      {knowledge(R"(,"source":["a","m","x"])"), false},
      {knowledge(R"(,"entity":{"kind":"person","name":"Ann"})"), false},
      {knowledge(R"(,"content":null)"), false},
      {R"("knowledge":{"entities":[],"items":[["g",null,"current",null,"c",null,"ai","proposed",)"
       R"(null,null,1,1]]})",
       true},
      {R"("knowledge":{"entities":[],"items":[["g",null,"current",null,"c",null,"ai","proposed",)"
       R"(null,null,1]]})",
       false},
      {style + R"(,"profile":{},"recipient":null,"group":null,"builtAt":null}])", true},
      {style + R"(,"profile":{},"sourceRange":{"a":[1]},"neverPhrases":"x"}])", true},
      {style + R"(,"profile":{},"preferredLanguage":5}])", false},
      {style + R"(,"profile":{},"editedByUser":null}])", false},
      {style + R"(,"profile":{},"sampleCount":1e0}])", false},
      {contact + R"(,"addresses":[{"kind":"email","value":"a@b"}],"name":null}])", true},
      {contact + R"(,"addresses":[null]}])", false},
      {contact + R"(,"addresses":[],"name":5}])", false},
      {contact + R"(,"addresses":[],"manual":["name",1]}])", false},
      {contact + R"(,"addresses":[],"manual":"name"}])", false},
      {R"("aiTranslations":[{"account":"a","message":"m","lang":"de","pairs":[],"model":5,)"
       R"("createdAt":1}])",
       false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse(doc_text(c.members)).has_value(), c.reads) << c.members;
  }
  // "profile": null is a JSON null; "sourceRange": null is no value.
  auto read = parse(doc_text(style + R"(,"profile":null,"sourceRange":null}])"));
  ASSERT_TRUE(read.has_value()) << read.error().message;
  EXPECT_TRUE(read->style_profiles.at(0).profile.is_null());
  EXPECT_FALSE(read->style_profiles.at(0).source_range.has_value());
  // A contact with no hand-set field is written without "manual" and reads back empty.
  ImportantDoc plain;
  plain.contacts = {{std::nullopt, std::nullopt, std::nullopt, std::nullopt, "manual", {}, 1, {}}};
  auto written = encode(plain);
  ASSERT_TRUE(written.has_value());
  // The quoted name alone would also match the source, whose value is manual too, so the search
  // includes the colon and the bracket of the list.
  EXPECT_EQ(written->find("\"manual\":["), std::string::npos) << *written;
  auto back = parse(*written);
  ASSERT_TRUE(back.has_value()) << back.error().message;
  EXPECT_TRUE(back->contacts.at(0).manual.empty());
  // An empty knowledge base is written as its two empty arrays.
  auto text = encode(ImportantDoc{});
  ASSERT_TRUE(text.has_value());
  EXPECT_NE(text->find(R"("knowledge":{"entities":[],"items":[]})"), std::string::npos);
  // A document without a journal summary still ends with the member, written as null.
  EXPECT_TRUE(text->ends_with(R"("aiTranslations":[],"journal":null})")) << *text;
  EXPECT_FALSE(parse(*text).value().journal.has_value());
}

TEST(ImportantDocument, NestingCountsOnlyWhatIsReadAndOnlyFourBlanksMayFollow) {
  // The document's object, "rules", the rule and then `arrays` levels of its predicate.
  const auto nested = [](std::size_t arrays) {
    // The brackets are set by hand, so the depth is exact: three levels around the predicate and
    // then the arrays. 124 arrays make 127 levels and read; 125 make 128 and do not.
    return doc_text(R"("rules":[{"accounts":null,"priority":1,"predicate":)" +
                    std::string(arrays, '[') + std::string(arrays, ']') +
                    R"(,"route":"primary","enabled":true,"origin":"user","createdAt":1}])");
  };
  struct Case {
    std::string text;
    bool reads;
  };
  // The blanks that may follow are the four JSON knows: space, tab, carriage return and line feed.
  // A lone half of a surrogate pair cannot become UTF-8 and is refused, while the two halves
  // together make one character and read.
  const Case cases[] = {
      {nested(124), true},
      {nested(125), false},
      // A member read over may nest deeper.
      {doc_text(R"("x":)" + std::string(300, '[') + std::string(300, ']')), true},
      {doc_text("") + " \t\r\n", true},
      {doc_text("") + "\f", false},
      {doc_text("") + "\v", false},
      {doc_text("") + "\u00a0", false},
      {doc_text("") + "\u3000", false},
      // A string that is read must be whole UTF-8 once its escapes are resolved.
      {R"({"format":"orvel.important","version":1,"exportedAt":5,"appVersion":"0.1.0",)"
       R"("schemaVersion":12,"accounts":["\ud800"]})",
       false},
      {R"({"format":"orvel.important","version":1,"exportedAt":5,"appVersion":"0.1.0",)"
       R"("schemaVersion":12,"accounts":["\ud83d\ude00"]})",
       true},
  };
  for (const auto& c : cases) {
    // Some texts are hundreds of brackets long, so the last eight bytes have to do for naming the
    // case.
    EXPECT_EQ(parse(c.text).has_value(), c.reads) << c.text.substr(c.text.size() - 8);
  }
}

TEST(ImportantDocument, TheSizeLimitIsExact) {
  ImportantDoc doc;
  doc.app_version = "";
  // The size of the document around an empty version text. An x needs no escape and takes one
  // byte, so the limit minus this size gives a text of exactly the limit.
  const std::size_t base = encode(doc).value().size();
  doc.app_version.assign(kImportLimit - base, 'x');
  auto at_limit = encode(doc);
  ASSERT_TRUE(at_limit.has_value());
  EXPECT_EQ(at_limit->size(), kImportLimit);
  // One byte more, and the same document is refused: the limit itself is still allowed.
  doc.app_version.push_back('x');
  EXPECT_THAT(encode(doc), testing::RefusalIs(ErrorCode::kValidationFailed,
                                              "export larger than the import limit"));

  // A file one byte over the limit is refused before it is read.
  orvel::testing::TempDir dir;
  const auto path = dir.path() / "big.json";
  write_file(path, "{");
  // Grows the file to the limit plus one byte without writing them; the added part reads as zeros.
  // The first byte is an opening brace, so the file would be taken for an export, yet the refusal
  // is the one about the size and not one about its content.
  ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(kImportLimit + 1)), 0);
  EXPECT_THAT(load(path, std::nullopt, 0, kAppVersion),
              testing::RefusalIs(ErrorCode::kValidationFailed, "export file too large"));
}

// A document over the limit leaves a warning with its exact size; one the writer cannot put
// into text (a text that is not UTF-8) is an encoding failure, not an export.
TEST(ImportantDocument, RefusedDocumentsSayWhy) {
  ImportantDoc doc;
  doc.app_version = "";
  const std::size_t base = encode(doc).value().size();
  // Starts from the exact size again and goes one byte over, so the number in the warning is
  // known: the limit plus one.
  doc.app_version.assign(kImportLimit - base + 1, 'x');
  // Set up after the first encode, just before the refusal, so the line found is the one of the
  // document over the limit.
  orvel::testing::LogCapture logs;
  EXPECT_THAT(encode(doc), testing::RefusalIs(ErrorCode::kValidationFailed,
                                              "export larger than the import limit"));
  EXPECT_EQ(logs.line("export larger"),
            "warning orvel_runtime::portability export larger than the import limit: not written "
            "bytes=" +
                std::to_string(kImportLimit + 1));

  // Three ways of not being UTF-8: a byte that occurs in no character, a two-byte character cut
  // after its first byte, and a surrogate written as three bytes. The refusal is an internal
  // error, unlike the one for the size, which is a validation error.
  for (const char* text : {"\xff", "caf\xc3", "\xed\xa0\x80"}) {
    ImportantDoc bad;
    bad.app_version = text;
    EXPECT_THAT(encode(bad), testing::RefusalIs(ErrorCode::kInternal, "export encoding failed"))
        << text;
  }
}

// A small export file takes memory by its own size, not by the limit: it still loads when
// the process may not grow by a tenth of the limit.
TEST(ImportantDocument, ASmallExportFileLoadsWithinLittleMemory) {
  orvel::testing::TempDir dir;
  const auto path = dir.path() / "small.json";
  // Written before the cap is set, so the memory the encoder takes does not count against it.
  write_file(path, encode(ImportantDoc{}).value());
  const auto load_capped = [&] {
    long pages = 0;
    // The first number in statm is the size of the address space in pages. Times the page size it
    // gives the bytes in use, and the cap is that plus a tenth of the import limit; a reader that
    // set aside a buffer as large as the limit would go over it.
    std::ifstream("/proc/self/statm") >> pages;
    const auto used = static_cast<rlim_t>(pages) * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE));
    rlimit cap{};
    cap.rlim_cur = used + kImportLimit / 10;
    cap.rlim_max = cap.rlim_cur;
    // Exit code 2 means the cap could not be set, 1 that the load was refused and 0 that it
    // worked, so a failure tells these apart. _Exit ends the child at once, without running
    // destructors or the rest of the tests.
    if (::setrlimit(RLIMIT_AS, &cap) != 0) std::_Exit(2);
    std::_Exit(load(path, std::nullopt, 0, kAppVersion).has_value() ? 0 : 1);
  };
  // EXPECT_EXIT runs the lambda in a child process. The cap on the address space is therefore gone
  // with the child and does not reach the tests that follow.
  EXPECT_EXIT(load_capped(), ::testing::ExitedWithCode(0), "");
}

// What the first bytes of a file make of it: blanks before a "{" still make an export file;
// anything else, and nothing but blanks in the first 64 bytes, is taken for a backup, which
// without a passphrase loads with no document. A path that names nothing or a folder is
// refused before anything is read.
TEST(ImportantDocument, TheFirstBytesTellAnExportFromABackup) {
  orvel::testing::TempDir dir;
  const std::string exported = encode(ImportantDoc{}).value();
  struct Case {
    const char* what;
    std::string text;
    ImportSource source;
    bool document;
  };
  // The boundary lies at the 64th byte: 63 blanks and a brace are an export file, 64 blanks are a
  // backup whatever follows them. A vertical tab and a byte order mark are not blanks here, and an
  // array is no export either, because the first other byte has to be a brace.
  const std::vector<Case> cases = {
      {"blanks before the brace", "\n \t\r  " + exported, ImportSource::kImportant, true},
      {"sixty-four blanks", std::string(64, ' ') + exported, ImportSource::kBackup, false},
      {"the brace as the sixty-fourth byte", std::string(63, ' ') + exported,
       ImportSource::kImportant, true},
      {"a vertical tab before the brace", "\v" + exported, ImportSource::kBackup, false},
      {"a byte order mark before the brace", "\xEF\xBB\xBF" + exported, ImportSource::kBackup,
       false},
      {"an empty file", "", ImportSource::kBackup, false},
      {"a JSON array", "[1]", ImportSource::kBackup, false},
  };
  for (const auto& c : cases) {
    const auto path = dir.path() / "file";
    write_file(path, c.text);
    auto loaded = load(path, std::nullopt, 0, kAppVersion);
    // A file taken for a backup without a passphrase is no error: it loads with a source and no
    // document, which lets a preview say that a passphrase is needed. The content is not judged at
    // this point, so the empty file and the JSON array load as well.
    ASSERT_TRUE(loaded.has_value()) << c.what;
    EXPECT_EQ(loaded->source, c.source) << c.what;
    EXPECT_EQ(loaded->document.has_value(), c.document) << c.what;
  }
  // A form feed is passed over in the first bytes, so the file is an export file; the JSON
  // text itself may not start with one.
  write_file(dir.path() / "fed", "\f" + exported);
  EXPECT_THAT(load(dir.path() / "fed", std::nullopt, 0, kAppVersion),
              testing::RefusalIs(ErrorCode::kValidationFailed, "not a orvel export"));
  // A missing path is not found, whereas a folder exists and is refused as the wrong kind of
  // thing. The two get different codes as well as different messages.
  EXPECT_THAT(load(dir.path() / "missing", std::nullopt, 0, kAppVersion),
              testing::RefusalIs(ErrorCode::kNotFound, "file not found"));
  EXPECT_THAT(load(dir.path(), std::nullopt, 0, kAppVersion),
              testing::RefusalIs(ErrorCode::kValidationFailed, "not a file"));
  // A regular file that opens but whose first read fails (this process's memory at 0).
  EXPECT_THAT(load("/proc/self/mem", std::nullopt, 0, kAppVersion),
              testing::RefusalIs(ErrorCode::kInternal, "file not readable"));
}

// The preview's accounts: those of the document, in its order, and the ones this database has
// no live account for, compared byte for byte, a repeated one repeated; the journal's kinds in
// byte order; a second preview finds the same.
TEST(ImportantDocument, APreviewListsTheAccountsThisDatabaseLacks) {
  orvel::testing::TempDir dir;
  auto db = testing::open_store(dir.path() / "a.db");
  testing::add_account(db, 1, "ann@example.com", "ok");
  // An account that is being removed still has its row but counts as not there: its address is
  // listed as missing further down.
  testing::add_account(db, 2, "gone@example.com", "removing");
  ImportantDoc doc;
  doc.version = 2;
  doc.exported_at = 7;
  doc.app_version = "9.9";
  // The list repeats one address and spells another in a different case. Neither is tidied: the
  // repeated one is missing twice, and the one with a capital letter is another address than the
  // account's.
  doc.accounts = {"zed@example.com", "Ann@example.com", "ann@example.com", "gone@example.com",
                  "zed@example.com"};
  doc.journal =
      JournalDoc{3, 1, 2, {{"send", 1}, {"Zap", 1}, {"archive", 1}, {"\u00e9t\u00e9", 1}}};
  const LoadedImport loaded{ImportSource::kImportant, doc};
  // The preview runs inside a read, and its refusal is passed through as a value beside the
  // store's own errors. Being a lambda it can be called twice, and the second answer has to match
  // the first.
  const auto shown = [&] {
    auto read =
        db.read([&](const store::Connection& conn)
                    -> std::expected<std::expected<ImportPreview, ApiError>, store::StoreError> {
          return preview(conn, "/x.json", loaded);
        });
    EXPECT_TRUE(read.has_value());
    return read.value();
  };
  const auto first = shown();
  ASSERT_TRUE(first.has_value()) << first.error().message;
  EXPECT_EQ(first->format_version, 2u);
  EXPECT_EQ(first->exported_at, 7);
  EXPECT_EQ(first->app_version, "9.9");
  EXPECT_FALSE(first->needs_passphrase);
  EXPECT_EQ(first->accounts, doc.accounts);
  EXPECT_THAT(first->missing_accounts, ElementsAre("zed@example.com", "Ann@example.com",
                                                   "gone@example.com", "zed@example.com"));
  ASSERT_TRUE(first->journal.has_value());
  // Byte order puts the capital Z before the small letters, and the accented e, whose first byte
  // is 0xc3, after all of them.
  std::vector<std::string> kinds;
  for (const auto& k : first->journal->by_kind) kinds.push_back(k.kind);
  EXPECT_THAT(kinds, ElementsAre("Zap", "archive", "send", "\u00e9t\u00e9"));
  // Every section is listed, the ones without a row in the document too.
  EXPECT_EQ(first->sections.size(), 15u);
  const auto second = shown();
  ASSERT_TRUE(second.has_value());
  // The two previews are compared as their answer text, which covers what a client would see.
  EXPECT_EQ(contract::to_text(*second).value(), contract::to_text(*first).value());
}

// The preview names the file by a path it can always show: bytes of the name that are not
// UTF-8 become replacement characters, with or without a document loaded.
TEST(ImportantDocument, APreviewShowsAPathThatIsNotUtf8) {
  orvel::testing::TempDir dir;
  auto db = testing::open_store(dir.path() / "a.db");
  // A backup without a passphrase has no document and an export has one, and both have to show the
  // path.
  const std::vector<LoadedImport> loads = {{ImportSource::kBackup, std::nullopt},
                                           {ImportSource::kImportant, ImportantDoc{}}};
  for (const auto& loaded : loads) {
    auto shown =
        db.read([&](const store::Connection& conn)
                    -> std::expected<std::expected<ImportPreview, ApiError>, store::StoreError> {
          return preview(conn, "/tmp/r\xE9sum\xE9.json", loaded);
        });
    ASSERT_TRUE(shown.has_value());
    ASSERT_TRUE(shown->has_value()) << shown->error().message;
    // The byte 0xE9 begins a character of three bytes, but a plain letter or a dot follows it, so
    // it stands alone and becomes one replacement character each time.
    EXPECT_EQ((*shown)->path, "/tmp/r\uFFFDsum\uFFFD.json");
    EXPECT_TRUE(contract::to_text(**shown).has_value());
  }
}

// The stamp of an export's name has a four-digit year, and a time outside about the years
// -9999 to 9999 stands at the epoch; both exports and automatic exports are named by it.
TEST(ImportantDocument, NamesAreStampedWithAFourDigitYearWithinTheDateRange) {
  struct Case {
    std::int64_t now;
    const char* stamp;
  };
  // Times are cut to the second downwards, not towards zero: -1 millisecond is the last second
  // before the epoch, and a rest of 999 milliseconds is dropped. The two ends of the range are
  // still accepted, and one millisecond beyond either gives the epoch, as do the extremes of 64
  // bits.
  const std::vector<Case> cases = {
      {0, "19700101T000000Z"},
      {-1, "19691231T235959Z"},
      {1'740'816'902'999, "20250301T081502Z"},
      {-62'040'988'800'000, "00040101T000000Z"},
      {-62'167'219'201'000, "-00011231T235959Z"},
      {-377'705'023'201'000, "-99990102T015959Z"},
      {-377'705'023'201'001, "19700101T000000Z"},
      {253'402'207'200'000, "99991230T220000Z"},
      {253'402'207'200'001, "19700101T000000Z"},
      {253'402'300'799'000, "19700101T000000Z"},
      {std::numeric_limits<std::int64_t>::max(), "19700101T000000Z"},
      {std::numeric_limits<std::int64_t>::min(), "19700101T000000Z"},
  };
  orvel::testing::TempDir dir;
  for (const auto& c : cases) {
    EXPECT_EQ(utc_stamp(c.now), c.stamp) << c.now;
    EXPECT_EQ(output_path(dir.path().native(), "orvel-backup", ".orvelbackup", c.now)->filename(),
              "orvel-backup-" + std::string(c.stamp) + ".orvelbackup")
        << c.now;
  }
  // A name that is taken gets a counter from 2 before the extension; the folder must be an
  // absolute path of a directory.
  const std::vector<std::uint8_t> bytes = {'{', '}'};
  // The base name and the counter 2 are both taken, so the next name asked for in the same second
  // carries 3.
  for (const char* taken : {"orvel-backup-19700101T000000Z.orvelbackup",
                            "orvel-backup-19700101T000000Z-2.orvelbackup"}) {
    ASSERT_TRUE(write_new(dir.path() / taken, bytes).has_value());
  }
  EXPECT_EQ(output_path(dir.path().native(), "orvel-backup", ".orvelbackup", 0)->filename(),
            "orvel-backup-19700101T000000Z-3.orvelbackup");
  // A relative path, an empty one and a regular file. All three are refused with the same field
  // error on path, without telling the reasons apart.
  for (const std::string& folder :
       {std::string("."), std::string(""),
        (dir.path() / "orvel-backup-19700101T000000Z.orvelbackup").native()}) {
    auto refused = output_path(folder, "orvel-backup", ".orvelbackup", 0);
    ASSERT_FALSE(refused.has_value()) << folder;
    EXPECT_EQ(field_of(refused.error()), (FieldError{"path", "not_found"})) << folder;
  }
  // The automatic export uses the same stamp: one millisecond past the range gives the epoch here
  // as well.
  EXPECT_EQ(autoexport::write(dir.path(), bytes, 253'402'207'200'001)->filename(),
            "orvel-important-auto-19700101T000000Z.json");
  EXPECT_EQ(autoexport::write(dir.path(), bytes, -62'040'988'800'000)->filename(),
            "orvel-important-auto-00040101T000000Z.json");
}

// Only an absolute path to a directory (through a link too) is a folder; a taken name gets
// the next counter from 2 on, whatever occupies it.
TEST(ImportantDocument, ExportNamesGoToAnExistingFolderAndNeverToATakenName) {
  orvel::testing::TempDir dir;
  const auto file = dir.path() / "plain.txt";
  write_file(file, "x");
  const auto link = dir.path() / "link";
  std::filesystem::create_directory_symlink(dir.path(), link);
  // A folder that does not exist is refused like a relative path or a file: output_path wants one
  // that is already there.
  for (const std::string& folder :
       {std::string(), std::string("relative"), file.native(), (dir.path() / "gone").native()}) {
    auto path = output_path(folder, "orvel-important", ".json", 0);
    ASSERT_FALSE(path.has_value()) << folder;
    EXPECT_EQ(field_of(path.error()), (FieldError{"path", "not_found"})) << folder;
  }
  // The link itself stays in the result; the path is not replaced by the folder it points to, so
  // the answer shows the folder as it was given.
  EXPECT_EQ(output_path(link.native(), "orvel-important", ".json", 0).value(),
            link / "orvel-important-19700101T000000Z.json");

  constexpr std::int64_t kNow = 1'740'816'902'999;
  const std::vector<std::string> names = {
      "orvel-important-20250301T081502Z.json", "orvel-important-20250301T081502Z-2.json",
      "orvel-important-20250301T081502Z-3.json", "orvel-important-20250301T081502Z-4.json"};
  // Each round occupies one more name, by a file, then a folder, then a dangling link, and asks
  // again. The next name in the list has to come back, so the counter goes 2, 3, 4 whatever stands
  // in the way.
  for (std::size_t i = 0; i + 1 < names.size(); ++i) {
    if (i == 0) {
      write_file(dir.path() / names[i], "{}");
    } else if (i == 1) {
      std::filesystem::create_directory(dir.path() / names[i]);
    } else {
      // A link to nothing occupies its name too: the file could not be created there.
      std::filesystem::create_symlink(dir.path() / "nowhere", dir.path() / names[i]);
    }
    EXPECT_EQ(output_path(dir.path().native(), "orvel-important", ".json", kNow).value(),
              dir.path() / names[i + 1]);
  }
}

// A folder so deep that a name in it is too long for the system: no name there can be told
// taken or free, so the first is chosen and the write reports that it cannot create it.
TEST(ImportantDocument, ANameTooLongForTheSystemIsTriedOnceAndRefusedByTheWrite) {
  orvel::testing::TempDir dir;
  std::string folder = dir.path().native();
  // With the slash and the name of 37 bytes a path here has 4070 + 1 + 37 = 4108 bytes, over the
  // 4096 Linux allows. The folder alone stays below that and can be created.
  constexpr std::size_t kFolderLength = 4070;  // a name of 37 bytes passes PATH_MAX
  while (folder.size() < kFolderLength) {
    const std::size_t left = kFolderLength - folder.size();
    // Each part counts its slash. Taking 200 while more than 250 are left keeps a folder name
    // below the 255 bytes a name may have and leaves at least 51 for the last round: 251 goes to
    // 200 and then 51. A rest of one byte, a slash with no name, does not come about this way.
    const std::size_t part = left > 250 ? 200 : left;  // the last one 51 to 250 bytes
    folder += "/" + std::string(part - 1, 'd');
  }
  ASSERT_EQ(folder.size(), kFolderLength);
  std::filesystem::create_directories(folder);
  auto path = output_path(folder, "orvel-important", ".json", 0);
  // Whether a name is taken cannot be found out in such a folder, and a higher counter only makes
  // the name longer. output_path therefore settles for the first one, and the refusal is left to
  // write_new.
  ASSERT_TRUE(path.has_value());
  EXPECT_EQ(path->filename(), "orvel-important-19700101T000000Z.json");
  const std::vector<std::uint8_t> bytes = {'{', '}'};
  EXPECT_THAT(write_new(*path, bytes),
              testing::RefusalIs(ErrorCode::kInternal, "cannot create export file"));
}

// The system reads a path only up to a NUL byte: a path holding one would name the file
// before it. Such paths are refused, and no file is read or written in their place.
TEST(ImportantDocument, PathsHoldingANulNameNoOtherFile) {
  orvel::testing::TempDir dir;
  // Builds a path with a NUL inside it. The C++ types carry the byte along with the length, but a
  // system call stops there, so the text before it is the file that would be touched.
  const auto nul = [](const std::filesystem::path& before, std::string_view after) {
    std::string text = before.native();
    text.push_back('\0');
    text.append(after);
    return std::filesystem::path(text);
  };
  const auto existing = dir.path() / "export.json";
  write_file(existing, encode(ImportantDoc{}).value());
  // The same file loads without the suffix, so the refusal after it is due to the NUL and not to
  // the content.
  ASSERT_TRUE(load(existing, std::nullopt, 0, kAppVersion).has_value());
  EXPECT_THAT(load(nul(existing, ".old"), std::nullopt, 0, kAppVersion),
              testing::RefusalIs(ErrorCode::kNotFound, "file not readable"));

  auto folder = output_path(nul(dir.path(), "elsewhere").native(), "orvel-important", ".json", 0);
  ASSERT_FALSE(folder.has_value());
  EXPECT_EQ(field_of(folder.error()), (FieldError{"path", "not_found"}));

  const std::vector<std::uint8_t> bytes = {'{', '}'};
  // Nothing may appear under the shorter name either, which the last check looks at: a refusal
  // that came after the file was created would not be enough.
  EXPECT_THAT(write_new(nul(dir.path() / "new.json", ".part"), bytes),
              testing::RefusalIs(ErrorCode::kInternal, "cannot create export file"));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "new.json"));
}

TEST(ImportantDocument, BackupPassphraseRule) {
  struct Case {
    std::string passphrase;
    std::string reason;  // empty: accepted
  };
  // The lower limit counts characters and the upper one bytes. Seven letters of two bytes are 14
  // bytes and still too short; eight are enough. The NUL case is built with its length, because a
  // plain literal would end at the NUL, and it is split in two so that the digits after the escape
  // do not become part of it.
  const std::vector<Case> cases = {
      {"1234567", "too_short"},
      {"12345678", ""},
      {"\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9", "too_short"},
      {"\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9", ""},
      {std::string("1234\0"
                   "567",
                   8),
       "invalid"},
      {std::string(1024, 'a'), ""},
      {std::string(1025, 'a'), "invalid"},
      // Characters of three and four bytes count once; white space counts and stays.
      {"\xf0\x9f\x94\x91\xf0\x9f\x94\x91\xf0\x9f\x94\x91\xf0\x9f\x94\x91"
       "\xf0\x9f\x94\x91\xf0\x9f\x94\x91\xf0\x9f\x94\x91",
       "too_short"},
      {"\xe3\x80\x80\xe3\x80\x80\xe3\x80\x80\xe3\x80\x80\xe3\x80\x80\xe3\x80\x80"
       "\xe3\x80\x80\xe3\x80\x80",
       ""},
      {"        ", ""},
      {" \t\f\n\r\xc2\xa0\xc2\x85", "too_short"},
      // 1,024 bytes of three-byte characters and one ASCII letter pass; one more byte does not.
      {[] {
         std::string text(1, 'a');
         // One ASCII letter and 341 characters of three bytes make 1 + 1023 = 1024 bytes, the most
         // that is allowed.
         for (int i = 0; i < 341; ++i) text += "\xe2\x80\x87";
         return text;
       }(),
       ""},
      {[] {
         std::string text(2, 'a');
         // Two letters and the same 341 characters make 1025 bytes, one too many.
         for (int i = 0; i < 341; ++i) text += "\xe2\x80\x87";
         return text;
       }(),
       "invalid"},
      // 513 characters, but 1,026 bytes: the upper limit counts bytes.
      {[] {
         std::string text;
         for (int i = 0; i < 513; ++i) text += "\xc3\xa9";
         return text;
       }(),
       "invalid"},
  };
  for (const auto& c : cases) {
    auto checked = check_passphrase(c.passphrase);
    if (c.reason.empty()) {
      // The length is printed and not the text, since several of the texts hold bytes that do not
      // show.
      EXPECT_TRUE(checked.has_value()) << c.passphrase.size();
    } else {
      ASSERT_FALSE(checked.has_value()) << c.passphrase.size();
      EXPECT_EQ(field_of(checked.error()), (FieldError{"passphrase", c.reason}));
    }
  }
}

// ---- export and import on real databases -----------------------------------------------------

// One account with a thread, two messages, a sender, a view and a rule routed to it, a
// manual and an AI classification, a contact and settings.
void seed(const store::Db& db, std::string_view address = "ann@example.com") {
  // The account comes first, and with it the context group 1 that the knowledge and style rows
  // below refer to; no statement here creates that group. The other ids are fixed as well: 10 is
  // the thread, 30 and 31 its messages, 20 the sender, 500 the view. Later tests name these
  // numbers in their own SQL.
  testing::add_account(db, 1, address, "ok");
  // Some rows are there to be left behind: the second rule has a predicate that is not JSON, one
  // setting has a key the catalogue does not know and another a bare word for a value. The counts
  // in the tests rest on what remains, so a row added or changed here shifts them.
  for (const char* sql : {
           "INSERT INTO conversation(id, account_id, remote_id) VALUES(10, 1, 't1')",
           "INSERT INTO participant(id, kind, value_norm) VALUES(20, 'email', 'bob@example.com')",
           "INSERT INTO message(id, account_id, conversation_id, remote_id, from_participant, "
           "sent_at, internal_at, is_outgoing, body_state) VALUES(30, 1, 10, 'm1', 20, 1, 1, 0, "
           "'stub'), (31, 1, 10, 'm2', 20, 2, 2, 0, 'stub')",
           "INSERT INTO conversation_state(conversation_id, pinned_at, track_message_id, "
           "override_anchor_participant, device_id, updated_at) VALUES(10, 100, 31, 20, 'd', 50)",
           "INSERT INTO view_def(id, kind, name, ord, visible, prompt, account_scope_json, "
           "created_at) VALUES(500, 'prompt', 'Work', 9, 1, 'work?', '[1]', 0)",
           "INSERT INTO sender_policy(participant_id, vip, blocked, gate_decision, route_view, "
           "never_ai, device_id, updated_at) VALUES(20, 1, 0, 'approved', 'v:500', 0, 'd', 40)",
           "INSERT INTO domain_policy(domain, image_policy, never_ai) VALUES('example.org', "
           "'never', 1)",
           "INSERT INTO rule(scope_json, priority, predicate_ast_json, route, enabled, origin, "
           "created_at) VALUES('{\"accountIds\":[1]}', 3, '{\"a\":2,\"b\":1}', 'v:500', 1, 'user', "
           "7), ('{}', 4, 'not json', 'primary', 1, 'user', 7)",
           "INSERT INTO classification(message_id, category, urgent, decided_by, created_at) "
           "VALUES(30, 'paper_trail', 0, 'user', 60)",
           "INSERT INTO classification(message_id, category, urgent, confidence, decided_by, "
           "model, created_at) VALUES(31, 'notifications', 1, 0.5, 'llm', 'mini', 61)",
           "INSERT INTO contact(id, name, source, device_id, updated_at) VALUES(40, 'Bob', "
           "'manual', 'd', 30)",
           "INSERT INTO contact_address(contact_id, participant_id, confirmed, user_confirmed) "
           "VALUES(40, 20, 1, 1)",
           "INSERT INTO todo(account_id, message_id, text, owner, status, confidence, "
           "created_at) VALUES(1, 31, 'pay the bill', 'me', 'open', 0.1, 62)",
           "INSERT INTO calendar_ai_event(id, account_id, thread_id, title, starts_at, all_day, "
           "status, created_at, updated_at) VALUES(600, 1, 10, 'Lunch', 1000, 0, 'proposed', 1, 2)",
           "INSERT INTO calendar_ai_event_source(message_id, ai_event_id, thread_id, added_at) "
           "VALUES(31, 600, 10, 3)",
           "INSERT INTO translation(message_id, lang, pairs_json, model, created_at) VALUES(31, "
           "'de', '[[\"a\",\"b\"]]', 'mini', 63)",
           "INSERT INTO extraction(id, message_id, kind, data_json, trusted) VALUES(251, 31, "
           "'paper', '{\"total\":3}', 1)",
           "INSERT INTO meta(key, value) VALUES('ai.pass:1:31', 'todos,categorize')",
           "INSERT INTO knowledge_entity(id, context_group_id, kind, name, attributes_json) "
           "VALUES(700, 1, 'person', 'Bob', '{\"role\":\"cto\"}')",
           "INSERT INTO knowledge_item(context_group_id, account_id, tier, entity_id, content, "
           "source_message_id, origin, status, created_at, updated_at) VALUES(1, 1, 'durable', "
           "700, 'Bob likes tea', 30, 'user', 'accepted', 1, 2)",
           "INSERT INTO style_profile(scope, account_id, profile_json, never_phrases_json, "
           "sample_count, edited_by_user, updated_at) VALUES('recipient:20@1', 1, "
           "'{\"text\":\"short\"}', '[\"cheers\"]', 4, 1, 5)",
           "INSERT INTO setting(scope, key, value_json, updated_at) VALUES('global', "
           "'reading.textSize', '15', 70), ('global', 'no.such.key', '1', 70), ('account:1', "
           "'ai.enabled', 'false', 70), ('global', 'layout.railExpanded', 'bare', 70)",
       }) {
    testing::exec_sql(db, sql);
  }
}

// The time and the version are constants, so two exports of an unchanged database compare equal.
// Without the AI results the document is of version 1 and its AI sections are empty.
ImportantDoc exported(const store::Db& db, bool ai = true) {
  auto doc =
      db.read([&](const store::Connection& conn)
                  -> std::expected<std::expected<ImportantDoc, ApiError>, store::StoreError> {
        return export_with(conn, 1234, kAppVersion, ai);
      });
  EXPECT_TRUE(doc.has_value());
  EXPECT_TRUE(doc->has_value()) << doc->error().message;
  return doc->value();
}

std::vector<ImportSection> every_section() {
  std::vector<ImportSection> all;
  // Walks the enumeration by its numbers from 0 to the last section, which gives 15 of them. A
  // section added after kAiTranslations would not be covered until this end is moved.
  for (int s = 0; s <= static_cast<int>(S::kAiTranslations); ++s) {
    all.push_back(static_cast<ImportSection>(s));
  }
  return all;
}

// Plans in a read, so the counts can be asked for repeatedly without changing the database. The
// sections default to all of them; a test that is about one section passes just that.
std::vector<ImportSectionCounts> planned(const store::Db& db, const ImportantDoc& doc,
                                         std::vector<ImportSection> sections = every_section()) {
  auto counts =
      db.read([&](const store::Connection& conn)
                  -> std::expected<std::expected<std::vector<ImportSectionCounts>, ApiError>,
                                   store::StoreError> { return plan_counts(conn, doc, sections); });
  EXPECT_TRUE(counts.has_value());
  EXPECT_TRUE(counts->has_value()) << counts->error().message;
  return counts->value_or(std::vector<ImportSectionCounts>{});
}

// A section that was not planned comes back with default counts instead of stopping the test, and
// the comparison in the caller reports it.
ImportSectionCounts counts_of(const std::vector<ImportSectionCounts>& all, ImportSection s) {
  for (const auto& c : all) {
    if (c.section == s) return c;
  }
  return {};
}

// (section, total, added, updated, unchanged, unresolved)
ImportSectionCounts counted(ImportSection s, std::uint32_t total, std::uint32_t added,
                            std::uint32_t updated, std::uint32_t unchanged,
                            std::uint32_t unresolved) {
  // In the expectations of this file the last four numbers add up to the total: a row is added,
  // updated, unchanged or unresolved, and counts once.
  return {s, total, added, updated, unchanged, unresolved};
}

TEST(ImportantExport, RowsThatCannotTravelAreLeftOutAndIdsBecomePortableKeys) {
  orvel::testing::TempDir dir;
  auto db = testing::open_store(dir.path() / "a.db");
  seed(db);
  // An account being removed, with a setting of its own: both the address and the setting have to
  // stay behind.
  testing::add_account(db, 2, "gone@example.com", "removing");
  testing::exec_sql(db,
                    "INSERT INTO setting(scope, key, value_json, updated_at) VALUES("
                    "'account:2', 'ai.enabled', 'true', 1)");
  const ImportantDoc doc = exported(db);
  EXPECT_EQ(doc.accounts, std::vector<std::string>{"ann@example.com"});
  ASSERT_EQ(doc.settings.size(), 2u);  // unknown key, bare word and the removing account out
  // Settings come in the order of their stored scope and key, so the account's row stands before
  // the global one. The scope no longer carries the id 1 but the address, which another database
  // can look up.
  EXPECT_EQ(doc.settings[0].scope, "account:ann@example.com");
  EXPECT_EQ(doc.settings[1].key, "reading.textSize");
  ASSERT_EQ(doc.thread_states.size(), 1u);
  // The stored 31 is a row id of this database and means nothing elsewhere, so the remote id of
  // that message travels instead.
  EXPECT_EQ(doc.thread_states[0].track_message, "m2");
  EXPECT_EQ(doc.thread_states[0].override_anchor, (Party{"email", "bob@example.com"}));
  EXPECT_EQ(doc.senders.at(0).route_view, "view:Work");
  // Looked up by name, so the check does not depend on where in the list the view stands.
  const auto work = std::ranges::find(doc.views, std::string("Work"), &ViewRow::name);
  ASSERT_NE(work, doc.views.end());
  EXPECT_EQ(work->accounts, std::vector<std::string>{"ann@example.com"});
  ASSERT_EQ(doc.rules.size(), 1u);  // the predicate that is not JSON stays behind
  EXPECT_EQ(doc.rules[0].route, "view:Work");
  EXPECT_EQ(doc.rules[0].accounts, std::vector<std::string>{"ann@example.com"});
  // The two seeded classifications part ways by who decided: m1 was set by the user and goes to
  // classifications, m2 came from the model and goes to the AI section.
  ASSERT_EQ(doc.classifications.size(), 1u);
  EXPECT_EQ(doc.classifications[0].message, "m1");
  ASSERT_EQ(doc.ai_classifications.size(), 1u);
  EXPECT_EQ(doc.ai_classifications[0].message, "m2");
  EXPECT_EQ(doc.contacts.at(0).addresses, (std::vector<Party>{Party{"email", "bob@example.com"}}));
  EXPECT_EQ(doc.version, 2u);
  // The version follows from what was asked for, not from what the database holds: the same data
  // without the AI results is a document of version 1.
  EXPECT_EQ(exported(db, false).version, 1u);
  EXPECT_TRUE(exported(db, false).ai_classifications.empty());
  ASSERT_TRUE(doc.journal.has_value());
  // The journal summary is there even when no action was recorded: a count of 0 and no first time,
  // which is another thing than a document without a journal.
  EXPECT_EQ(doc.journal->actions, 0u);
  EXPECT_FALSE(doc.journal->first_at.has_value());
}

// The schema version travels only as a positive 32-bit number; anything else reads as 1.
TEST(ImportantExport, TheSchemaVersionIsOneUnlessPositive) {
  orvel::testing::TempDir dir;
  auto db = testing::open_store(dir.path() / "a.db");
  // SQLite keeps this version as a signed 32-bit number, so negative ones can be stored while the
  // document's field is unsigned. -2147483648 becomes 1 and 2147483647 stays as it is.
  const std::pair<const char*, std::uint32_t> cases[] = {
      {"0", 1}, {"-5", 1}, {"-2147483648", 1}, {"7", 7}, {"2147483647", 2147483647}};
  for (const auto& [stored, travels] : cases) {
    testing::exec_sql(db, std::string("PRAGMA user_version = ") + stored);
    EXPECT_EQ(exported(db).schema_version, travels) << stored;
  }
}

// Keys that travel in another form: a contact scope by its best address (the user's
// confirmation first, then any confirmation, then the lowest participant id), a route by
// the view's name only while the view exists, an account scope only when it is a list of
// whole numbers, and a style profile only while its group exists.
TEST(ImportantExport, ScopesRoutesAndAccountListsTravelByTheirPortableKeys) {
  orvel::testing::TempDir dir;
  auto db = testing::open_store(dir.path() / "a.db");
  seed(db);
  // The references written with a plus sign are numbers all the same: contact:+43 is contact 43,
  // account:+1 the seeded account and v:+500 the seeded view. Contact 44, view 999 and group 99 do
  // not exist.
  for (const char* sql : {
           "INSERT INTO participant(id, kind, value_norm) VALUES(21, 'email', 'a@example.com'), "
           "(22, 'email', 'b@example.com'), (23, 'email', 'c@example.com')",
           "INSERT INTO contact(id, name, source, device_id, updated_at) VALUES(41, 'Al', "
           "'derived', 'd', 1), (42, 'Bea', 'derived', 'd', 1), (43, 'Cy', 'derived', 'd', 1)",
           // 41: the user's confirmation wins over a lower id; 42: any confirmation wins; 43:
           // the lowest id among equals.
           "INSERT INTO contact_address(contact_id, participant_id, confirmed, user_confirmed) "
           "VALUES(41, 21, 1, 0), (41, 23, 1, 1), (42, 21, 0, 0), (42, 22, 1, 0), "
           "(43, 23, 0, 0), (43, 22, 0, 0)",
           "INSERT INTO setting(scope, key, value_json, updated_at) VALUES('contact:41', "
           "'reading.textSize', '16', 1), ('contact:42', 'reading.textSize', '17', 1), "
           "('contact:+43', 'reading.textSize', '18', 1), ('contact:44', 'reading.textSize', "
           "'19', 1), ('account:+1', 'reading.textSize', '20', 1)",
           "INSERT INTO participant(id, kind, value_norm) VALUES(24, 'email', 'd@example.com'), "
           "(25, 'email', 'e@example.com'), (26, 'email', 'f@example.com')",
           "INSERT INTO sender_policy(participant_id, vip, blocked, gate_decision, route_view, "
           "never_ai, device_id, updated_at) VALUES(24, 0, 0, 'none', 'v:+500', 0, 'd', 1), "
           "(25, 0, 0, 'none', 'v:', 0, 'd', 1), (26, 0, 0, 'none', 'v:999', 0, 'd', 1)",
           "INSERT INTO view_def(id, kind, name, ord, visible, account_scope_json, created_at) "
           "VALUES(501, 'rule', 'Empty', 20, 1, '[]', 0), (502, 'rule', 'Fraction', 21, 1, "
           "'[1.0]', 0), (503, 'rule', 'Object', 22, 1, '{\"a\":1}', 0)",
           "INSERT INTO rule(scope_json, priority, predicate_ast_json, route, enabled, origin, "
           "created_at) VALUES('{\"accountIds\":[7]}', 5, '{}', 'v:999', 1, 'user', 1), "
           "('{\"accountIds\":\"1\"}', 6, '{}', 'primary', 1, 'user', 1)",
           "INSERT INTO style_profile(scope, profile_json, sample_count, edited_by_user, "
           "updated_at) VALUES('recipient:20@99', '{}', 0, 0, 1), ('recipient:20@+1', '{}', 0, "
           "0, 1)",
       }) {
    testing::exec_sql(db, sql);
  }
  const ImportantDoc doc = exported(db);
  // In the stored order of scope and key; 44 has no address, and of the global ones only the
  // catalogue key with a JSON value travels.
  std::vector<std::pair<std::string, json>> settings;
  for (const auto& row : doc.settings) settings.emplace_back(row.scope, row.value.json());
  // The plus sign sorts before the digits, which is why account:+1 and contact:+43 stand first
  // among their kind. 16 travels under the address of participant 23, confirmed by the user, 17
  // under that of 22, the one with a confirmation, and 18 under 22 as the lower of two equal ones.
  EXPECT_THAT(settings, ElementsAre(std::pair<std::string, json>("account:ann@example.com", 20),
                                    std::pair<std::string, json>("account:ann@example.com", false),
                                    std::pair<std::string, json>("contact:email:b@example.com", 18),
                                    std::pair<std::string, json>("contact:email:c@example.com", 16),
                                    std::pair<std::string, json>("contact:email:b@example.com", 17),
                                    std::pair<std::string, json>("global", 15)));

  std::map<std::string, std::optional<std::string>> routes;
  for (const auto& row : doc.senders) routes[row.party.value] = row.route_view;
  // A route is rewritten when its number leads to a view. The bare v: and the number no view has
  // stay as they are stored.
  EXPECT_EQ(routes["d@example.com"], "view:Work");
  EXPECT_EQ(routes["e@example.com"], "v:");
  EXPECT_EQ(routes["f@example.com"], "v:999");

  std::map<std::string, std::optional<std::vector<std::string>>> views;
  for (const auto& row : doc.views) views[row.name] = row.accounts;
  // An empty list stays an empty list. 1.0 is not a whole number as it is written, and an object
  // is no list, so those two views travel without an account scope.
  EXPECT_EQ(views["Empty"], std::vector<std::string>{});
  EXPECT_EQ(views["Fraction"], std::nullopt);
  EXPECT_EQ(views["Object"], std::nullopt);

  ASSERT_EQ(doc.rules.size(), 3u);
  // Account 7 is unknown, so its id is dropped from the list, but the list itself stays and is
  // empty. Turning it into no list would make the rule one without an account scope.
  EXPECT_EQ(doc.rules[1].accounts, std::vector<std::string>{});
  EXPECT_EQ(doc.rules[1].route, "v:999");
  EXPECT_EQ(doc.rules[2].accounts, std::nullopt);

  // The profile of group 99 is gone; @+1 reads as group 1 and travels under the name of that
  // group.
  ASSERT_EQ(doc.style_profiles.size(), 2u);
  EXPECT_EQ(doc.style_profiles[1].group, "g1");
}

// Contacts travel only when the user shaped them and they keep an address; a provenance that
// does not read gives no hand-set fields. Knowledge and style rows of a group or account that
// does not travel leave out the row or only the reference.
TEST(ImportantExport, HandShapedContactsAndRowsOfMissingGroupsOrAccounts) {
  orvel::testing::TempDir dir;
  auto db = testing::open_store(dir.path() / "a.db");
  seed(db);
  testing::add_account(db, 2, "gone@example.com", "removing");
  testing::exec_sql(
      db,
      "INSERT INTO participant(id, kind, value_norm) VALUES(61, 'email', 'p1@example.com'), "
      "(62, 'email', 'p2@example.com'); "
      "INSERT INTO conversation(id, account_id, remote_id) VALUES(11, 2, 't9'); "
      "INSERT INTO message(id, account_id, conversation_id, remote_id, sent_at, internal_at, "
      "is_outgoing, body_state) VALUES(32, 2, 11, 'm9', 1, 1, 0, 'stub'); "
      "INSERT INTO contact(id, name, notes, source, provenance_json, merged_into, device_id, "
      "updated_at) VALUES"
      "(51, 'notes only', 'n', 'derived', NULL, NULL, 'd', 1),"
      "(52, 'unreadable', NULL, 'manual', '{', NULL, 'd', 1),"
      "(53, 'hand named', NULL, 'derived', '{\"manual\":[\"name\"]}', NULL, 'd', 1),"
      "(54, 'empty list', NULL, 'derived', '{\"manual\":[]}', NULL, 'd', 1),"
      "(55, 'confirmed', NULL, 'google', NULL, NULL, 'd', 1),"
      "(56, 'merged', 'n', 'manual', NULL, 40, 'd', 1),"
      "(57, 'numbers', NULL, 'ai', '{\"manual\":[1]}', NULL, 'd', 1),"
      "(58, 'quoted list', NULL, 'manual', '{\"manual\":\"[\\\"name\\\"]\"}', NULL, 'd', 1); "
      "INSERT INTO contact_address(contact_id, participant_id, confirmed, user_confirmed) "
      "VALUES(52, 61, 0, 0), (53, 61, 0, 0), (54, 61, 1, 0), (55, 62, 1, 1), (56, 61, 0, 0), "
      "(57, 62, 0, 0), (58, 62, 0, 0); "
      "INSERT INTO knowledge_entity(id, context_group_id, kind, name, attributes_json) "
      "VALUES(701, 99, 'person', 'Lost', '{}'), (702, 1, 'company', 'Acme', '{'); "
      "INSERT INTO knowledge_item(id, context_group_id, account_id, tier, entity_id, content, "
      "source_message_id, origin, status, created_at, updated_at) VALUES"
      "(801, 1, 2, 'current', 701, 'entity gone', 32, 'user', 'accepted', 1, 1),"
      "(802, 99, 1, 'current', 702, 'group gone', NULL, 'user', 'accepted', 1, 1); "
      "INSERT INTO style_profile(scope, account_id, profile_json, sample_count, "
      "edited_by_user, updated_at) VALUES('account:2', 2, '{}', 0, 0, 1), "
      "('global', 2, '{}', 0, 0, 1), ('account:1', 1, 'bare', 0, 0, 1); ");
  const ImportantDoc doc = exported(db);
  // Absent from the list are the contact with notes but no address, the one whose hand-set list is
  // empty and whose address the user did not confirm, and the merged one. The contact whose list
  // holds a number still travels, but no hand-set name can be taken from it; the same goes for the
  // list inside a string.
  std::vector<std::pair<std::string, std::vector<std::string>>> contacts;
  for (const auto& row : doc.contacts) contacts.emplace_back(row.name.value_or(""), row.manual);
  EXPECT_THAT(contacts,
              ElementsAre(std::pair<std::string, std::vector<std::string>>("Bob", {}),
                          std::pair<std::string, std::vector<std::string>>("unreadable", {}),
                          std::pair<std::string, std::vector<std::string>>("hand named", {"name"}),
                          std::pair<std::string, std::vector<std::string>>("confirmed", {}),
                          std::pair<std::string, std::vector<std::string>>("numbers", {}),
                          std::pair<std::string, std::vector<std::string>>("quoted list", {})));

  // The entity of group 99 is left out with its group. The other one has attributes that are not
  // JSON and travels with an empty object instead, so unreadable details do not cost the entity.
  ASSERT_EQ(doc.knowledge.entities.size(), 2u);
  EXPECT_EQ(doc.knowledge.entities[1].name, "Acme");
  EXPECT_EQ(doc.knowledge.entities[1].attributes.json(), json::object());
  std::vector<std::string> items;
  for (const auto& row : doc.knowledge.items) items.push_back(row.content);
  EXPECT_THAT(items, ElementsAre("Bob likes tea", "entity gone"));
  // This item belongs to group 1, which travels, so the row does too. What it points to does not:
  // an entity of a missing group, an account being removed and a message of that account. The
  // three references are dropped and the content stays.
  const auto& orphan = doc.knowledge.items.at(1);
  EXPECT_EQ(orphan.entity, std::nullopt);
  EXPECT_EQ(orphan.account, std::nullopt);
  EXPECT_EQ(orphan.source, std::nullopt);

  // The profile scoped to account 2 has no meaning without that account and is gone; the global
  // one merely mentions it and loses the mention. The profile of account 1 is left out because its
  // content is not JSON.
  std::vector<std::pair<std::string, std::optional<std::string>>> styles;
  for (const auto& row : doc.style_profiles) styles.emplace_back(row.scope, row.account);
  EXPECT_THAT(
      styles,
      ElementsAre(
          std::pair<std::string, std::optional<std::string>>("recipient", "ann@example.com"),
          std::pair<std::string, std::optional<std::string>>("global", std::nullopt)));
}

// The AI results carry only what is the model's and still stands: no classification the
// user decided or of a deleted message, no extraction without its exported classification,
// no to-do or event source of a message in another account or deleted, no thread of another
// account, no event reference without both remote ids; an empty pass list is one empty name.
TEST(ImportantExport, AiResultsLeaveOutWhatIsNotTheModelsOrIsGone) {
  orvel::testing::TempDir dir;
  auto db = testing::open_store(dir.path() / "a.db");
  seed(db);
  // The messages added below each break a rule in a way of their own: m4 was decided by the user
  // though it has a model, m5 is deleted, and o1 belongs to this second account. The new to-do
  // then points at o1, and the new event takes m5 as its source.
  testing::add_account(db, 2, "other@example.com", "ok");
  for (const char* sql : {
           "INSERT INTO conversation(id, account_id, remote_id) VALUES(11, 2, 't2')",
           "INSERT INTO message(id, account_id, conversation_id, remote_id, from_participant, "
           "sent_at, internal_at, is_outgoing, body_state) VALUES(32, 1, 10, 'm3', 20, 3, 3, 0, "
           "'stub'), (33, 1, 10, 'm4', 20, 4, 4, 0, 'stub'), (34, 1, 10, 'm5', 20, 5, 5, 0, "
           "'stub'), (40, 2, 11, 'o1', 20, 6, 6, 0, 'stub')",
           "UPDATE message SET deleted_at = 9 WHERE id = 34",
           "INSERT INTO classification(message_id, category, urgent, decided_by, model, "
           "created_at) VALUES(32, 'other', 0, 'llm', 'mini', 70), (33, 'other', 0, 'user', "
           "'mini', 71), (34, 'other', 0, 'llm', 'mini', 72)",
           "INSERT INTO meta(key, value) VALUES('ai.pass:1:32', '')",
           "INSERT INTO extraction(message_id, kind, data_json, trusted) VALUES(32, 'paper', "
           "'{}', 0), (32, 'meeting', '{}', 1), (33, 'paper', '{}', 0), (33, 'meeting', '{}', 0)",
           "INSERT INTO todo(account_id, message_id, text, owner, status, created_at) VALUES(1, "
           "40, 'not ours', 'me', 'open', 1)",
           "INSERT INTO calendar_ai_event(id, account_id, thread_id, title, starts_at, all_day, "
           "status, event_id, created_at, updated_at) VALUES(601, 1, 11, 'Elsewhere', 1, 0, "
           "'proposed', 9999, 1, 1)",
           "INSERT INTO calendar_ai_event_source(message_id, ai_event_id, thread_id, added_at) "
           "VALUES(34, 601, 10, 1)",
           "INSERT INTO translation(message_id, lang, pairs_json, created_at) VALUES(31, 'aa', "
           "'[]', 1), (31, 'zz', '{', 1)",
           // Unreadable JSON: the scores and match are absent, the extraction is left out.
           "UPDATE classification SET scores_json = '{' WHERE message_id = 32",
           "UPDATE calendar_ai_event SET match_json = '[1,' WHERE id = 601",
           "INSERT INTO extraction(message_id, kind, data_json, trusted) VALUES(31, 'meeting', "
           "'{', 0)",
       }) {
    testing::exec_sql(db, sql);
  }
  const ImportantDoc doc = exported(db);
  std::vector<std::string> classified;
  for (const auto& row : doc.ai_classifications) classified.push_back(row.message);
  EXPECT_THAT(classified, ElementsAre("m2", "m3"));
  const auto& m3 = doc.ai_classifications.at(1);
  // The stored pass list is an empty text. Splitting it at the commas gives one empty name and not
  // an empty list, and it travels that way.
  EXPECT_EQ(m3.outputs, std::vector<std::string>{""});
  std::vector<std::string> kinds;
  for (const auto& e : m3.extractions) kinds.push_back(e.kind);
  // meeting stands before paper although it was inserted after it, so the order does not come from
  // the insertion.
  EXPECT_THAT(kinds, ElementsAre("meeting", "paper"));
  EXPECT_EQ(m3.scores, std::nullopt);
  EXPECT_EQ(doc.ai_classifications.at(0).outputs,
            (std::vector<std::string>{"todos", "categorize"}));
  // Message 31 has two extractions by now, but the data of the second is not JSON, so one is left.
  ASSERT_EQ(doc.ai_classifications.at(0).extractions.size(), 1u);
  EXPECT_EQ(doc.ai_classifications.at(0).extractions[0].kind, "paper");

  ASSERT_EQ(doc.ai_todos.size(), 1u);
  EXPECT_EQ(doc.ai_todos[0].message, "m2");

  ASSERT_EQ(doc.ai_events.size(), 2u);
  // The second event itself travels, stripped of what it refers to: its thread belongs to the
  // other account, no calendar event 9999 exists, its source message is deleted and its match is
  // cut short.
  EXPECT_EQ(doc.ai_events[1].thread, std::nullopt);
  EXPECT_EQ(doc.ai_events[1].event, std::nullopt);
  EXPECT_TRUE(doc.ai_events[1].sources.empty());
  EXPECT_EQ(doc.ai_events[1].match, std::nullopt);
  EXPECT_EQ(doc.ai_events[0].thread, "t1");

  std::vector<std::string> langs;
  for (const auto& row : doc.ai_translations) langs.push_back(row.lang);
  // The translation with unreadable pairs is gone, and aa stands before de although it was
  // inserted later.
  EXPECT_THAT(langs, ElementsAre("aa", "de"));
}

// The AI sections name each row by the address the given map holds for its account, and leave
// out the rows of an account the map does not hold.
TEST(ImportantExport, AiResultsFollowTheAccountsMap) {
  orvel::testing::TempDir dir;
  auto db = testing::open_store(dir.path() / "a.db");
  seed(db);
  using Accounts = std::map<std::int64_t, std::string>;
  // Runs the reader of the AI results on its own, with a map chosen by the test. The map goes from
  // the account's id to the address to write.
  auto ai = [&](const Accounts& accounts) {
    auto got = db.read([&](const store::Connection& conn)
                           -> std::expected<std::expected<AiResults, ApiError>, store::StoreError> {
      return export_ai_results(conn, accounts);
    });
    EXPECT_TRUE(got.has_value() && got->has_value());
    return got->value_or(AiResults{});
  };
  // The map gives another address than the account row holds, which shows that the name is taken
  // from the map and not from the table.
  const AiResults named = ai({{1, "renamed@example.com"}});
  ASSERT_EQ(named.classifications.size(), 1u);
  ASSERT_EQ(named.todos.size(), 1u);
  ASSERT_EQ(named.events.size(), 1u);
  ASSERT_EQ(named.translations.size(), 1u);
  for (const auto* account : {&named.classifications[0].account, &named.todos[0].account,
                              &named.events[0].account, &named.translations[0].account}) {
    EXPECT_EQ(*account, "renamed@example.com");
  }
  // The map is not empty but holds another account, so the four lists are empty because of the
  // account of the rows.
  const AiResults none = ai({{2, "other@example.com"}});
  EXPECT_TRUE(none.classifications.empty() && none.todos.empty() && none.events.empty() &&
              none.translations.empty());
  // The export leaves an account being removed out of its map, and so out of every section.
  testing::exec_sql(db, "UPDATE account SET status = 'removing' WHERE id = 1");
  const ImportantDoc doc = exported(db);
  EXPECT_TRUE(doc.ai_classifications.empty() && doc.ai_todos.empty() && doc.ai_events.empty() &&
              doc.ai_translations.empty());
}

// A statement of the AI reader that fails ends the export with its error, whichever of the
// reader's statements it is; an export without the AI results never runs them.
TEST(ImportantExport, AFailingAiStatementFailsTheExport) {
  // Each table is read by the AI results alone among the sections, and each round has a new
  // database, since a table dropped earlier would otherwise make the later rounds fail for the
  // earlier reason.
  for (const char* table : {"extraction", "todo", "calendar_ai_event_source", "translation"}) {
    SCOPED_TRACE(table);
    orvel::testing::TempDir dir;
    auto db = testing::open_store(dir.path() / "a.db");
    seed(db);
    testing::exec_sql(db, std::string("DROP TABLE ") + table);
    auto doc =
        db.read([&](const store::Connection& conn)
                    -> std::expected<std::expected<ImportantDoc, ApiError>, store::StoreError> {
          return export_with(conn, 1234, kAppVersion, true);
        });
    // The read as a whole succeeds, and the failure is the export's own result inside it. This is
    // asserted first, as the inner result can only be looked at when the outer one is there.
    ASSERT_TRUE(doc.has_value());
    EXPECT_FALSE(doc->has_value());
    EXPECT_EQ(exported(db, false).version, 1);
  }
}

TEST(ImportantImport, AFreshDatabasePlansAddsAndThenFindsEverythingUnchanged) {
  orvel::testing::TempDir dir;
  auto source = testing::open_store(dir.path() / "a.db");
  seed(source);
  const ImportantDoc doc = exported(source);
  auto target = testing::open_store(dir.path() / "b.db", 9);
  // The same mailbox under another id: account 5 here is account 1 in the source. The thread and
  // the messages likewise have the same remote ids but other row ids, 35 and 36 for 30 and 31.
  // What the import writes has to use the numbers of this side.
  testing::add_account(target, 5, "ann@example.com", "ok");
  testing::exec_sql(target,
                    "INSERT INTO conversation(id, account_id, remote_id) VALUES(15, 5, 't1')");
  testing::exec_sql(target,
                    "INSERT INTO message(id, account_id, conversation_id, remote_id, sent_at, "
                    "internal_at, is_outgoing, body_state) VALUES(35, 5, 15, 'm1', 1, 1, 0, "
                    "'stub'), (36, 5, 15, 'm2', 2, 2, 0, 'stub')");
  // Fields an earlier action wrote: once imported, undoing that action leaves them alone.
  testing::exec_sql(target,
                    "INSERT INTO field_version(entity, entity_key, field, last_action_id, version) "
                    "VALUES('setting', 'global|reading.textSize', 'value', 'act-1', 3), "
                    "('domain_policy', 'example.org', 'never_ai', 'act-2', 1), "
                    "('setting', 'global|other.key', 'value', 'act-3', 1)");
  // Planned before the import, so the counts show what a preview would say about a database that
  // has the mail but not yet the user's data.
  const auto before = planned(target, doc);
  EXPECT_EQ(counts_of(before, S::kSettings), counted(S::kSettings, 2, 2, 0, 0, 0));
  EXPECT_EQ(counts_of(before, S::kThreadStates), counted(S::kThreadStates, 1, 1, 0, 0, 0));
  EXPECT_EQ(counts_of(before, S::kSenders), counted(S::kSenders, 1, 1, 0, 0, 0));
  EXPECT_EQ(counts_of(before, S::kRules), counted(S::kRules, 1, 1, 0, 0, 0));
  EXPECT_EQ(counts_of(before, S::kClassifications), counted(S::kClassifications, 1, 1, 0, 0, 0));
  EXPECT_EQ(counts_of(before, S::kAiClassifications),
            counted(S::kAiClassifications, 1, 1, 0, 0, 0));
  // For these sections the test checks that nothing but additions is planned. The total has to be
  // above zero too, or a section that lost its rows would pass with 0 of 0.
  for (const ImportSection s : {S::kKnowledge, S::kAiTodos, S::kAiEvents, S::kAiTranslations}) {
    const auto c = counts_of(before, s);
    EXPECT_EQ(c.added, c.total) << static_cast<int>(s);
    EXPECT_GT(c.total, 0u) << static_cast<int>(s);
  }

  // The whole import happens in one write. A refused import is turned into a store error, so that
  // the write fails instead of committing what was done so far.
  auto imported =
      target.write([&](store::WriteTx& tx) -> std::expected<ImportReport, store::StoreError> {
        auto report = import(tx, doc, every_section());
        if (!report) return std::unexpected(store::StoreError::invalid("import failed"));
        return std::move(*report);
      });
  ASSERT_TRUE(imported.has_value()) << imported.error().display();
  EXPECT_EQ(imported->sections.size(), 15u);
  // A repeated plan finds nothing to add or update: what the import wrote compares equal to the
  // document it came from.
  for (const auto& c : planned(target, doc)) {
    EXPECT_EQ(c.added + c.updated, 0u) << static_cast<int>(c.section);
  }
  // Fields the import wrote lose the action that last set them and go up one version, 3 to 4 and 1
  // to 2. The key the document does not mention keeps its action act-3 and its version 1.
  auto released = target.read([](const store::Connection& c) {
    return c.query_text(
        "SELECT group_concat(entity_key || '=' || coalesce(last_action_id, '-') || '/' || "
        "version, ' ') FROM (SELECT * FROM field_version ORDER BY entity, entity_key)");
  });
  // Five counts run together and then the stored pass list, so the answer begins with five ones.
  // The extraction is looked up by the id it must have, 36 * 8 + 3 = 291, which follows from the
  // receiving message and not from the 251 of the source.
  auto landed = target.read([](const store::Connection& c) {
    return c.query_text(
        "SELECT (SELECT count(*) FROM todo) || (SELECT count(*) FROM calendar_ai_event_source) || "
        "(SELECT count(*) FROM translation) || (SELECT count(*) FROM knowledge_item WHERE "
        "entity_id IS NOT NULL) || (SELECT count(*) FROM extraction WHERE id = 36 * 8 + 3) || "
        "(SELECT value FROM meta WHERE key = 'ai.pass:5:36')");
  });
  EXPECT_EQ(landed.value(), "11111categorize,todos");
  EXPECT_EQ(released.value(),
            "example.org=-/2 global|other.key=act-3/1 global|reading.textSize=-/4");
  // The sender and the rule follow the view into its new id; the thread state is stamped
  // with the receiving device and keeps its tracked message by provider id.
  auto view = target.read([](const store::Connection& c) {
    return c.query_text("SELECT id FROM view_def WHERE name = 'Work'");
  });
  ASSERT_TRUE(view.has_value() && view->has_value());
  auto route = target.read([](const store::Connection& c) {
    return c.query_text("SELECT route_view FROM sender_policy");
  });
  EXPECT_EQ(route.value(), "v:" + **view);
  auto track = target.read([](const store::Connection& c) {
    return c.query_text("SELECT track_message_id || '/' || device_id FROM conversation_state");
  });
  ASSERT_TRUE(track.has_value() && track->has_value());
  // Only the message number is fixed, 36 for the remote id m2; the device part belongs to the
  // receiving database and is not compared.
  EXPECT_TRUE(track->value().starts_with("36/")) << **track;
}

// The report holds the chosen sections once each, in section order, whatever order they were
// chosen in; an import of no section writes nothing and reports none. Each import logs how
// many changes it planned and how many sections it counted.
TEST(ImportantImport, TheReportFollowsTheSectionOrderAndTheLogCountsTheImport) {
  orvel::testing::TempDir dir;
  auto source = testing::open_store(dir.path() / "a.db");
  seed(source);
  const ImportantDoc doc = exported(source);
  auto target = testing::open_store(dir.path() / "b.db", 9);
  testing::add_account(target, 5, "ann@example.com", "ok");
  // Imports the given sections and returns the ones the report names, in its order. A failed
  // import is noted as a test failure and then gives an empty list.
  const auto run = [&](std::vector<ImportSection> sections) {
    auto imported =
        target.write([&](store::WriteTx& tx) -> std::expected<ImportReport, store::StoreError> {
          auto report = import(tx, doc, sections);
          EXPECT_TRUE(report.has_value()) << report.error().message;
          if (!report) return std::unexpected(store::StoreError::invalid("import failed"));
          return std::move(*report);
        });
    EXPECT_TRUE(imported.has_value()) << imported.error().display();
    std::vector<ImportSection> reported;
    for (const auto& c : imported.value_or(ImportReport{}).sections) reported.push_back(c.section);
    return reported;
  };
  // The revision of the store before the empty import. It has to be unchanged after it, which
  // shows that no change was committed.
  const auto rev = target.current_rev();
  {
    orvel::testing::LogCapture logs;
    EXPECT_THAT(run({}), ::testing::IsEmpty());
    EXPECT_EQ(logs.line("data imported"),
              "info orvel_runtime::portability data imported ops=0 sections=0");
  }
  EXPECT_EQ(target.current_rev(), rev);
  // Counts the operations by a plan of its own, before the import is run: afterwards the same plan
  // would find nothing left to do. That number is then expected in the log line.
  auto ops = target.read([&](const store::Connection& conn) {
    return std::expected<std::size_t, store::StoreError>(
        plan(conn, doc, {S::kSettings, S::kThreadStates}).value().ops.size());
  });
  ASSERT_TRUE(ops.has_value());
  ASSERT_GT(*ops, 0u);
  // A second capture, as the one for the empty import ended with its block; the line found is that
  // of the import to come.
  orvel::testing::LogCapture logs;
  EXPECT_THAT(run({S::kThreadStates, S::kSettings, S::kThreadStates}),
              ElementsAre(S::kSettings, S::kThreadStates));
  EXPECT_EQ(logs.line("data imported"), "info orvel_runtime::portability data imported ops=" +
                                            std::to_string(*ops) + " sections=2");
}

TEST(ImportantImport, ABackupAndAnExportOfOneDatabasePlanAlikeAiRowsIncluded) {
  orvel::testing::TempDir dir;
  auto source = testing::open_store(dir.path() / "a.db");
  seed(source);
  const ImportantDoc from_export = exported(source);
  const auto copy = dir.path() / "a.orvelbackup";
  auto written = source.read([&](const store::Connection& conn) {
    return store::backup::backup_with_passphrase(conn, copy, "correct horse");
  });
  ASSERT_TRUE(written.has_value()) << written.error().display();
  // Time and version are the ones exported() uses, because the document read from a copy takes
  // both from the caller. With the same values the two documents can be compared whole.
  auto from_backup = load_backup(copy, "correct horse", 1234, kAppVersion);
  ASSERT_TRUE(from_backup.has_value()) << from_backup.error().message;
  EXPECT_EQ(*from_backup, from_export);

  // Planned into another database holding the same mailbox, both add the same AI rows.
  auto target = testing::open_store(dir.path() / "b.db", 9);
  // A plan into the source itself would find the rows unchanged. The target has the mail under
  // other ids and no AI results yet, so these rows count as added.
  testing::add_account(target, 5, "ann@example.com", "ok");
  testing::exec_sql(target,
                    "INSERT INTO conversation(id, account_id, remote_id) VALUES(15, 5, 't1')");
  testing::exec_sql(target,
                    "INSERT INTO message(id, account_id, conversation_id, remote_id, sent_at, "
                    "internal_at, is_outgoing, body_state) VALUES(35, 5, 15, 'm1', 1, 1, 0, "
                    "'stub'), (36, 5, 15, 'm2', 2, 2, 0, 'stub')");
  const auto by_export = planned(target, from_export);
  EXPECT_EQ(planned(target, *from_backup), by_export);
  for (const auto section :
       {S::kAiClassifications, S::kAiTodos, S::kAiEvents, S::kAiTranslations}) {
    EXPECT_EQ(counts_of(by_export, section).added, 1u) << static_cast<int>(section);
  }
}

TEST(ImportantImport, TheNewerSideWinsAndTheUsersDecisionsStand) {
  orvel::testing::TempDir dir;
  auto db = testing::open_store(dir.path() / "a.db");
  seed(db);
  ImportantDoc doc = exported(db);
  // As exported, nothing differs.
  for (const auto& c : planned(db, doc)) {
    // The starting point of the table: exported and planned into its own database, nothing
    // differs. Each case then changes the document, and its counts can be put down to that change.
    EXPECT_EQ(c.added + c.updated, 0u) << static_cast<int>(c.section);
  }
  struct Case {
    const char* what;
    // Works on a copy of the exported document. Planning runs in a read, so one database serves
    // the whole table without a case seeing another.
    std::function<void(ImportantDoc&)> change;
    ImportSection section;
    ImportSectionCounts want;
  };
  // The times to compare with are the seeded ones: 70 for the setting, 50 for the thread state, 40
  // for the sender, 61 for the AI classification and 30 for the contact. An equal time keeps the
  // local row, one more lets the document win. A domain row carries no time and takes the
  // document's value, and the user's own classification stands against an AI row as late as 999.
  const std::vector<Case> cases = {
      {"setting differs at the same time", [](ImportantDoc& d) { d.settings[1].value = json(16); },
       S::kSettings, counted(S::kSettings, 2, 0, 0, 2, 0)},
      {"setting differs a millisecond later",
       [](ImportantDoc& d) {
         // settings[1] is the global text size; the account's row sorts before it.
         d.settings[1].value = json(16);
         d.settings[1].updated_at = 71;
       },
       S::kSettings, counted(S::kSettings, 2, 0, 1, 1, 0)},
      {"setting the catalogue refuses",
       [](ImportantDoc& d) {
         d.settings[1].value = json("huge");
         d.settings[1].updated_at = 71;
       },
       S::kSettings, counted(S::kSettings, 2, 0, 0, 1, 1)},
      {"retired years carried into months",
       [](ImportantDoc& d) {
         // Sixty years become 600 months under the new key, which this database does not have yet,
         // so the row counts as added.
         d.settings.push_back({"global", "sync.sentScanYears", json(60), 1});
       },
       S::kSettings, counted(S::kSettings, 3, 1, 0, 2, 0)},
      {"thread state older than the local one",
       [](ImportantDoc& d) { d.thread_states[0].pinned_at = 1; }, S::kThreadStates,
       counted(S::kThreadStates, 1, 0, 0, 1, 0)},
      {"thread state newer",
       [](ImportantDoc& d) {
         d.thread_states[0].pinned_at = 1;
         d.thread_states[0].updated_at = 51;
       },
       S::kThreadStates, counted(S::kThreadStates, 1, 0, 1, 0, 0)},
      {"sender differing only in decidedAt",
       [](ImportantDoc& d) {
         d.senders[0].decided_at = 5;
         d.senders[0].updated_at = 99;
       },
       S::kSenders, counted(S::kSenders, 1, 0, 0, 1, 0)},
      {"domain differs whatever the time", [](ImportantDoc& d) { d.domains[0].never_ai = false; },
       S::kDomains, counted(S::kDomains, 1, 0, 1, 0, 0)},
      {"rule with another priority", [](ImportantDoc& d) { d.rules[0].priority = 9; }, S::kRules,
       counted(S::kRules, 1, 0, 1, 0, 0)},
      {"rule routed to a view nobody has", [](ImportantDoc& d) { d.rules[0].route = "view:Nope"; },
       S::kRules, counted(S::kRules, 1, 0, 0, 0, 1)},
      {"AI classification over the user's own",
       [](ImportantDoc& d) {
         auto row = d.ai_classifications[0];
         // The row is copied from m2 and moved to m1, which the user classified. Both rows of the
         // section end unchanged: one is equal, the other is not allowed to win.
         row.message = "m1";
         row.created_at = 999;
         d.ai_classifications.push_back(row);
       },
       S::kAiClassifications, counted(S::kAiClassifications, 2, 0, 0, 2, 0)},
      {"AI classification newer and different",
       [](ImportantDoc& d) {
         d.ai_classifications[0].one_liner = "new";
         d.ai_classifications[0].created_at = 62;
       },
       S::kAiClassifications, counted(S::kAiClassifications, 1, 0, 1, 0, 0)},
      {"manual classification over an AI one",
       [](ImportantDoc& d) {
         d.classifications.push_back({"ann@example.com", "m2", "notifications", true, 1});
       },
       S::kClassifications, counted(S::kClassifications, 2, 0, 1, 1, 0)},
      {"contact without addresses", [](ImportantDoc& d) { d.contacts[0].addresses.clear(); },
       S::kContacts, counted(S::kContacts, 1, 0, 0, 0, 1)},
      {"contact renamed but older, every address confirmed",
       [](ImportantDoc& d) { d.contacts[0].name = "Robert"; }, S::kContacts,
       counted(S::kContacts, 1, 0, 0, 1, 0)},
      {"contact renamed and newer, every address confirmed",
       [](ImportantDoc& d) {
         // The one address of the contact is already confirmed by the user here, so the time
         // decides. With an address still unconfirmed the contact would count as updated even when
         // the local row is the newer one.
         d.contacts[0].name = "Robert";
         d.contacts[0].updated_at += 1;
       },
       S::kContacts, counted(S::kContacts, 1, 0, 1, 0, 0)},
      {"contact the same, every address confirmed, newer",
       [](ImportantDoc& d) { d.contacts[0].updated_at += 1; }, S::kContacts,
       counted(S::kContacts, 1, 0, 0, 1, 0)},
      {"thread of an account this database lacks",
       [](ImportantDoc& d) { d.thread_states[0].account = "zed@example.com"; }, S::kThreadStates,
       counted(S::kThreadStates, 1, 0, 0, 0, 1)},
  };
  for (const auto& c : cases) {
    ImportantDoc changed = doc;
    c.change(changed);
    EXPECT_EQ(counts_of(planned(db, changed, {c.section}), c.section), c.want) << c.what;
  }
  // Sections come back in section order, once each.
  const auto order = planned(db, doc, {S::kRules, S::kSettings, S::kRules});
  ASSERT_EQ(order.size(), 2u);
  EXPECT_EQ(order[0].section, S::kSettings);
  EXPECT_TRUE(planned(db, doc, {}).empty());
}

// A change to the seeded database and to its own export, and the counts the plan of one
// section then gives.
struct LocalCase {
  const char* what;
  const char* local;  // SQL run on the database before planning, or empty
  std::function<void(ImportantDoc&)> change;
  ImportSection section;
  ImportSectionCounts want;
};

// Builds a new database for each case, because the local SQL changes it. The document is exported
// before that SQL runs, so it still shows the seeded state and the database is the side that moved
// on. An empty local statement is skipped.
void expect_plans(const std::vector<LocalCase>& cases) {
  for (const auto& c : cases) {
    orvel::testing::TempDir dir;
    auto db = testing::open_store(dir.path() / "a.db");
    seed(db);
    ImportantDoc doc = exported(db);
    c.change(doc);
    if (*c.local != '\0') testing::exec_sql(db, c.local);
    EXPECT_EQ(counts_of(planned(db, doc, {c.section}), c.section), c.want) << c.what;
  }
}

TEST(ImportantImport, LocalDecisionsAndTheDefaultKnowledgeGroupShapeThePlan) {
  // The seeded to-do is open with a confidence; the seeded event is a proposal from m2; Bob
  // is an entity of the account's group, the one group there is.
  using Case = LocalCase;
  const auto new_owner = [](ImportantDoc& d) { d.ai_todos[0].owner = "them"; };
  // 9 is later than the 2 the seeded event was updated at, so by time alone the document would
  // win; whether the local event stands is then up to its status.
  const auto retitled_later = [](ImportantDoc& d) {
    d.ai_events[0].title = "Dinner";
    d.ai_events[0].updated_at = 9;
  };
  // The group name exists nowhere here. The changed role makes the outcome visible: where the
  // fallback group holds that entity it is updated, where it does not the entity is added.
  const auto other_group = [](ImportantDoc& d) {
    d.knowledge.entities[0].group = "Nowhere";
    d.knowledge.entities[0].attributes = json{{"role", "ceo"}};
  };
  // An open to-do with a confidence takes the document's version; without a confidence, or once
  // closed, it stands. A dismissed event keeps its fields against a later proposal but yields to a
  // later row that is dismissed as well. For translations and AI classifications both a difference
  // that counts and a later time are needed, except that a classification without a model is
  // filled or replaced whatever the time.
  const std::vector<Case> cases = {
      {"open to-do with a confidence takes the document's", "", new_owner, S::kAiTodos,
       counted(S::kAiTodos, 1, 0, 1, 0, 0)},
      {"to-do without a confidence stands", "UPDATE todo SET confidence = NULL", new_owner,
       S::kAiTodos, counted(S::kAiTodos, 1, 0, 0, 1, 0)},
      {"closed to-do stands", "UPDATE todo SET status = 'done'", new_owner, S::kAiTodos,
       counted(S::kAiTodos, 1, 0, 0, 1, 0)},
      // A to-do is matched by its exact text: one letter in another case is another to-do.
      {"to-dos of one message matched each by its own text", "",
       [](ImportantDoc& d) {
         auto other = d.ai_todos[0];
         other.text = "Pay the bill";
         d.ai_todos.push_back(other);
       },
       S::kAiTodos, counted(S::kAiTodos, 2, 1, 0, 1, 0)},
      {"a whole stored confidence equals the same number read", "UPDATE todo SET confidence = 1",
       [](ImportantDoc& d) { d.ai_todos[0].confidence = 1.0; }, S::kAiTodos,
       counted(S::kAiTodos, 1, 0, 0, 1, 0)},
      {"event proposal updated later", "", retitled_later, S::kAiEvents,
       counted(S::kAiEvents, 1, 0, 1, 0, 0)},
      {"event proposal at the same time", "",
       [](ImportantDoc& d) { d.ai_events[0].title = "Dinner"; }, S::kAiEvents,
       counted(S::kAiEvents, 1, 0, 0, 1, 0)},
      {"dismissed event stands", "UPDATE calendar_ai_event SET status = 'dismissed'",
       retitled_later, S::kAiEvents, counted(S::kAiEvents, 1, 0, 0, 1, 0)},
      {"dismissed event dismissed again, later and otherwise",
       "UPDATE calendar_ai_event SET status = 'dismissed'",
       [&](ImportantDoc& d) {
         retitled_later(d);
         d.ai_events[0].status = "dismissed";
       },
       S::kAiEvents, counted(S::kAiEvents, 1, 0, 1, 0, 0)},
      {"event whose only source is missing, in a thread this database has", "",
       [](ImportantDoc& d) {
         // m9 is no message of this database, but the thread of the event is there, and that is
         // enough to place it. The new title keeps it from matching the seeded event, so it is
         // added.
         d.ai_events[0].sources = {{"m9", 4}};
         d.ai_events[0].title = "Dinner";
       },
       S::kAiEvents, counted(S::kAiEvents, 1, 1, 0, 0, 0)},
      {"dismissed event still gains a new source",
       "UPDATE calendar_ai_event SET status = 'dismissed'",
       [](ImportantDoc& d) {
         // The source list now holds m2, which is linked already, and m1, which is not. The new
         // link alone counts as an update, even for an event that otherwise stands.
         d.ai_events[0].sources.push_back({"m1", 4});
       },
       S::kAiEvents, counted(S::kAiEvents, 1, 0, 1, 0, 0)},
      // A contact goes to the local contact named as its sender last wrote, trimmed and in
      // any case beyond ASCII: here the older one, which the document's contact then updates.
      {"contact named as the sender wrote",
       "UPDATE message SET from_name = '\u00a0\u00c9MILE\u3000' WHERE id = 31; "
       "INSERT INTO contact(id, name, source, device_id, updated_at) VALUES(41, '\u00e9mile', "
       "'manual', 'd', 10); INSERT INTO contact_address(contact_id, participant_id, confirmed, "
       "user_confirmed) VALUES(41, 20, 1, 1)",
       [](ImportantDoc&) {}, S::kContacts, counted(S::kContacts, 1, 0, 1, 0, 0)},
      // A rule's or the gate's classification takes the AI details only while it has no model.
      {"rule classification without a model",
       "UPDATE classification SET decided_by = 'rule', "
       "model = NULL WHERE message_id = 31",
       [](ImportantDoc&) {}, S::kAiClassifications, counted(S::kAiClassifications, 1, 0, 1, 0, 0)},
      {"gate classification with a model stands",
       "UPDATE classification SET decided_by = 'gate' WHERE message_id = 31",
       [](ImportantDoc& d) { d.ai_classifications[0].created_at = 999; }, S::kAiClassifications,
       counted(S::kAiClassifications, 1, 0, 0, 1, 0)},
      {"AI classification without a model is replaced however old the row",
       "UPDATE classification SET model = NULL WHERE message_id = 31",
       [](ImportantDoc& d) { d.ai_classifications[0].created_at = 1; }, S::kAiClassifications,
       counted(S::kAiClassifications, 1, 0, 1, 0, 0)},
      {"AI classification differing only in scores", "",
       [](ImportantDoc& d) {
         // Scores are not part of the comparison: with a time of 999 and nothing else different
         // the row stays unchanged.
         d.ai_classifications[0].scores = json{{"q", 1}};
         d.ai_classifications[0].created_at = 999;
       },
       S::kAiClassifications, counted(S::kAiClassifications, 1, 0, 0, 1, 0)},
      {"AI classification different but older", "",
       [](ImportantDoc& d) {
         // 60 lies before the seeded 61, so the different one-liner belongs to the older row and
         // loses.
         d.ai_classifications[0].one_liner = "new";
         d.ai_classifications[0].created_at = 60;
       },
       S::kAiClassifications, counted(S::kAiClassifications, 1, 0, 0, 1, 0)},
      // Translations: the pairs alone are compared, and only a later row replaces them.
      {"translation with the same pairs, another model, later", "",
       [](ImportantDoc& d) {
         d.ai_translations[0].model = "other";
         d.ai_translations[0].created_at = 999;
       },
       S::kAiTranslations, counted(S::kAiTranslations, 1, 0, 0, 1, 0)},
      {"translation with other pairs at the same time", "",
       [](ImportantDoc& d) { d.ai_translations[0].pairs = json::array({"x"}); }, S::kAiTranslations,
       counted(S::kAiTranslations, 1, 0, 0, 1, 0)},
      {"translation with other pairs later", "",
       [](ImportantDoc& d) {
         d.ai_translations[0].pairs = json::array({"x"});
         d.ai_translations[0].created_at = 64;
       },
       S::kAiTranslations, counted(S::kAiTranslations, 1, 0, 1, 0, 0)},
      // A source already linked finds its event even under another title and start.
      {"event found by its second source", "",
       [](ImportantDoc& d) {
         // m1 has no event yet and m2 leads to the seeded one, so the match is made by the second
         // source although title and start differ. It counts as updated for the new link to m1,
         // even though the update times are equal.
         d.ai_events[0].sources = {{"m1", 4}, {"m2", 4}};
         d.ai_events[0].title = "Dinner";
         d.ai_events[0].starts_at = 5;
       },
       S::kAiEvents, counted(S::kAiEvents, 1, 0, 1, 0, 0)},
      {"event without a source or thread here", "",
       [](ImportantDoc& d) {
         // With an unknown source and no thread there is nothing in this database the event could
         // hang on.
         d.ai_events[0].sources = {{"m9", 4}};
         d.ai_events[0].thread = std::nullopt;
       },
       S::kAiEvents, counted(S::kAiEvents, 1, 0, 0, 0, 1)},
      // An entity of a group this database lacks lands in the group of the smallest id.
      {"unknown group falls back to the only group", "", other_group, S::kKnowledge,
       counted(S::kKnowledge, 2, 0, 1, 1, 0)},
      {"unknown group falls back to the smallest id",
       "INSERT INTO context_group(id, name) VALUES(0, 'early')", other_group, S::kKnowledge,
       counted(S::kKnowledge, 2, 1, 0, 1, 0)},
  };
  expect_plans(cases);
}

// An event without a thread finds a stored one without a thread by title and start; a source
// already linked to another event leads to that one, and neither source is then new.
TEST(ImportantImport, AiEventsMatchAcrossAbsentThreadsAndOtherEventsLinks) {
  using Case = LocalCase;
  const auto threadless = [](ImportantDoc& d) { d.ai_events[0].thread = std::nullopt; };
  // In the first case title and start find the event, and the link to m2, deleted here, is new
  // again, which makes it an update. In the second the stored event has a thread and the
  // document's has none, so they are two events. In the third m1 leads to event 601, and m2 counts
  // as linked although it belongs to 600.
  const std::vector<Case> cases = {
      {"no thread on either side",
       "UPDATE calendar_ai_event SET thread_id = NULL; "
       "DELETE FROM calendar_ai_event_source",
       threadless, S::kAiEvents, counted(S::kAiEvents, 1, 0, 1, 0, 0)},
      {"a thread here, none in the document", "DELETE FROM calendar_ai_event_source", threadless,
       S::kAiEvents, counted(S::kAiEvents, 1, 1, 0, 0, 0)},
      {"the first linked source names another event",
       "INSERT INTO calendar_ai_event(id, account_id, thread_id, title, starts_at, all_day, "
       "status, created_at, updated_at) VALUES(601, 1, 10, 'Tea', 5000, 0, 'proposed', 1, 2); "
       "INSERT INTO calendar_ai_event_source(message_id, ai_event_id, thread_id, added_at) "
       "VALUES(30, 601, 10, 3)",
       [](ImportantDoc& d) {
         d.ai_events[0].sources = {{"m1", 4}, {"m2", 4}};
       },
       S::kAiEvents, counted(S::kAiEvents, 1, 0, 0, 1, 0)},
  };
  expect_plans(cases);
}

// What the AI sections' operations carry: a dismissed event keeps its own fields and gains
// only the new source, a rule's classification is filled in without being replaced, an open
// to-do is updated in place, and a calendar event is linked only where this database has it.
TEST(ImportantImport, TheAiOperationsCarryTheSideThatWins) {
  orvel::testing::TempDir dir;
  auto db = testing::open_store(dir.path() / "a.db");
  seed(db);
  ImportantDoc doc = exported(db);
  // Run after the export, so the document still holds the proposal and the model's classification
  // while the database has moved on. The calendar rows give the pair of remote ids something to be
  // found by.
  testing::exec_sql(db,
                    "UPDATE calendar_ai_event SET status = 'dismissed', dismissed_at = 5; "
                    "UPDATE classification SET decided_by = 'rule', model = NULL WHERE "
                    "message_id = 31; "
                    "INSERT INTO calendar(id, account_id, remote_id) VALUES(70, 1, 'cal'); "
                    "INSERT INTO calendar_event(id, calendar_id, remote_id, title, starts_at, "
                    "all_day) VALUES(80, 70, 'ev', 'Lunch', 1000, 0)");
  // A reference into the document: the loop at the end changes the same event again before
  // planning anew. The title, status and time set here would win against a proposal but not
  // against the dismissal.
  auto& event = doc.ai_events[0];
  event.title = "Dinner";
  event.status = "proposed";
  event.updated_at = 9;
  event.dismissed_at = std::nullopt;
  event.sources.push_back({"m1", 4});
  event.event = TextPair{"cal", "ev"};
  doc.ai_todos[0].owner = "them";
  // Returns the operations themselves, since the counts would not show which side's values they
  // carry. A failed plan gives an empty list, and the size check that follows then ends the test.
  const auto planned_ops = [&](const ImportantDoc& d) {
    auto p = db.read([&](const store::Connection& conn) {
      return std::expected<std::expected<ImportPlan, ApiError>, store::StoreError>(
          plan(conn, d, {S::kAiClassifications, S::kAiTodos, S::kAiEvents}));
    });
    EXPECT_TRUE(p.has_value() && p->has_value());
    return p.has_value() && p->has_value() ? (*p)->ops : std::vector<Op>{};
  };
  const auto ops = planned_ops(doc);
  ASSERT_EQ(ops.size(), 3u);
  const auto* ai = std::get_if<op::PutAiClassification>(&ops[0]);
  ASSERT_NE(ai, nullptr);
  // The rule's decision stays: replace is off, and the operation brings the details the stored row
  // is lacking, such as the model.
  EXPECT_FALSE(ai->replace);
  EXPECT_EQ(ai->model, "mini");
  const auto* todo = std::get_if<op::UpsertTodo>(&ops[1]);
  ASSERT_NE(todo, nullptr);
  EXPECT_TRUE(todo->id.has_value());
  const auto* ev = std::get_if<op::UpsertAiEvent>(&ops[2]);
  ASSERT_NE(ev, nullptr);
  EXPECT_EQ(ev->id, 600);
  // Title, status and time are those of the local row, not Dinner, proposed and 9. What the
  // document adds is the link to the calendar event 80 and the source m1.
  EXPECT_EQ(ev->title, "Lunch");
  EXPECT_EQ(ev->status, "dismissed");
  EXPECT_EQ(ev->updated_at, 2);
  EXPECT_EQ(ev->dismissed_at, std::nullopt);  // the row's, like its link
  EXPECT_EQ(ev->calendar_event, 80);
  // m2 is linked already and is not sent again. 30 and 10 are the rows of m1 and its thread in
  // this database, and 4 is the time the document gives.
  ASSERT_EQ(ev->sources.size(), 1u);
  EXPECT_EQ(ev->sources[0].message, 30);
  EXPECT_EQ(ev->sources[0].conversation, 10);
  EXPECT_EQ(ev->sources[0].added_at, 4);

  // A calendar event of another calendar, or one this database lacks, is no link.
  for (const TextPair& missing : {TextPair{"cal", "gone"}, TextPair{"other", "ev"}}) {
    // The calendar and the event both have to match: a known calendar with an unknown event leads
    // nowhere, and neither does a known event id under another calendar. The operation is still
    // planned, just without the link.
    event.event = missing;
    const auto again = planned_ops(doc);
    ASSERT_EQ(again.size(), 3u);
    const auto* unlinked = std::get_if<op::UpsertAiEvent>(&again[2]);
    ASSERT_NE(unlinked, nullptr);
    EXPECT_EQ(unlinked->calendar_event, std::nullopt) << missing.first << " " << missing.second;
  }
}

// Each section's row finds its local twin by that section's own key, and only the fields
// the section compares decide between unchanged and updated.
TEST(ImportantImport, SectionRowsMatchTheirLocalTwinsByTheirOwnKeys) {
  using Case = LocalCase;
  // These helpers return lambdas that hold their rows by value. The lambdas are kept in the table
  // and run later, when the arguments of the helper are gone; a capture by reference would dangle.
  const auto settings = [](std::vector<SettingRow> rows) {
    return [rows](ImportantDoc& d) { d.settings = rows; };
  };
  const auto views = [](std::vector<ViewRow> rows) {
    return [rows](ImportantDoc& d) { d.views = rows; };
  };
  const auto rule_accounts = [](std::vector<std::string> accounts) {
    return [accounts](ImportantDoc& d) { d.rules[0].accounts = accounts; };
  };
  // Its key exists here under another name. System views are matched by key, and a different name
  // is no change, so the row ends unchanged.
  const ViewRow main{"system", "primary", "Main", 1, true, {}, {}, {}, {}};
  // Some cases put two rows with one key into the document to show both outcomes at once. For the
  // account-only key the colour is refused in the global scope while the null is planned. For the
  // stored bare word a row stamped 71 replaces it, and one stamped 70, the same time, does not.
  const std::vector<Case> cases = {
      {"an account-only key in global scope is planned only as null", "",
       settings({{"global", "account.color", json("blue"), 1},
                 {"global", "account.color", json(nullptr), 1}}),
       S::kSettings, counted(S::kSettings, 2, 1, 0, 0, 1)},
      {"a contact scope maps, but no key allows it", "",
       settings({{"contact:email:bob@example.com", "reading.textSize", json(14), 99}}),
       S::kSettings, counted(S::kSettings, 1, 0, 0, 0, 1)},
      {"a stored text that does not read differs from any value", "",
       settings({{"global", "layout.railExpanded", json(true), 71},
                 {"global", "layout.railExpanded", json(true), 70}}),
       S::kSettings, counted(S::kSettings, 2, 0, 1, 1, 0)},
      {"a thread state equal in every field stands however new", "",
       [](ImportantDoc& d) { d.thread_states[0].updated_at = 99; }, S::kThreadStates,
       counted(S::kThreadStates, 1, 0, 0, 1, 0)},
      {"a tracked message deleted here is no track message",
       "UPDATE message SET deleted_at = 1 WHERE id = 31",
       [](ImportantDoc& d) { d.thread_states[0].updated_at = 51; }, S::kThreadStates,
       counted(S::kThreadStates, 1, 0, 1, 0, 0)},
      {"a new email sender is added, a new sender of another kind is not", "",
       [](ImportantDoc& d) {
         // Both senders are new and carry the same decision; they differ in the kind of party. A
         // new participant is planned for an email address and not for a phone number, so the
         // second stays unresolved.
         SenderRow email;
         email.party = {"email", "new@example.com"};
         email.gate_decision = "approved";
         SenderRow phone = email;
         phone.party = {"phone", "+4712345678"};
         d.senders = {email, phone};
       },
       S::kSenders, counted(S::kSenders, 2, 1, 0, 0, 1)},
      {"a system view under another name", "", views({main}), S::kViews,
       counted(S::kViews, 1, 0, 0, 1, 0)},
      {"a system view without a key or with a key this database lacks", "",
       views({{"system", {}, "Main", 1, true, {}, {}, {}, {}},
              {"system", "nope", "Main", 1, true, {}, {}, {}, {}}}),
       S::kViews, counted(S::kViews, 2, 0, 0, 0, 2)},
      {"a view named like a local view of another kind", "",
       views({{"rule", {}, "Work", 9, true, "work?", {}, {}, {}}}), S::kViews,
       counted(S::kViews, 1, 1, 0, 0, 0)},
      {"a saved search matches by name and query, never by scope",
       "INSERT INTO saved_search(name, query, account_scope_json, ord) VALUES('big', "
       "'larger:5M', '[1]', 4)",
       [](ImportantDoc& d) {
         // The stored search has an account scope and the position 4, the document's has no scope
         // and the position 1, and still the first is unchanged. The second differs in its query
         // and is another search.
         d.saved_searches = {{"big", "larger:5M", std::nullopt, 1},
                             {"big", "larger:6M", std::nullopt, 1}};
       },
       S::kSavedSearches, counted(S::kSavedSearches, 2, 1, 0, 1, 0)},
      {"a rule for no accounts", "", rule_accounts({}), S::kRules,
       counted(S::kRules, 1, 0, 1, 0, 0)},
      {"a rule whose accounts are all elsewhere", "", rule_accounts({"zed@example.com"}), S::kRules,
       counted(S::kRules, 1, 0, 0, 0, 1)},
      {"a rule keeps the accounts it has here", "",
       rule_accounts({"zed@example.com", "ann@example.com"}), S::kRules,
       counted(S::kRules, 1, 0, 0, 1, 0)},
  };
  expect_plans(cases);

  // A route to a view the same import brings keeps its "view:" text, also when the views
  // section itself cannot place that view.
  orvel::testing::TempDir dir;
  auto db = testing::open_store(dir.path() / "a.db");
  seed(db);
  ImportantDoc doc = exported(db);
  // The unresolved views are compared with this first count, so the check holds whatever the
  // database's own views give.
  const auto views_before = counts_of(planned(db, doc, {S::kViews}), S::kViews);
  // The view is limited to an account this database lacks, so the views section cannot place it.
  // The rule and the sender that name it still resolve, because its name is in the document and
  // its section was chosen.
  doc.views.push_back({"prompt",
                       {},
                       "Later",
                       1,
                       true,
                       "later?",
                       {},
                       {},
                       std::vector<std::string>{"zed@example.com"}});
  doc.rules[0].route = "view:Later";
  doc.senders[0].route_view = "view:Later";
  doc.senders[0].updated_at = 41;
  const auto all = planned(db, doc, {S::kViews, S::kSenders, S::kRules});
  EXPECT_EQ(counts_of(all, S::kViews).unresolved, views_before.unresolved + 1);
  // The route is part of what identifies a rule, so a rule with another route is an added one and
  // not a change of the seeded one. The sender is identified by its party and is updated, 41 being
  // later than 40.
  EXPECT_EQ(counts_of(all, S::kRules), counted(S::kRules, 1, 1, 0, 0, 0));
  EXPECT_EQ(counts_of(all, S::kSenders), counted(S::kSenders, 1, 0, 1, 0, 0));
  // Without the views section the route has nothing to name.
  EXPECT_EQ(counts_of(planned(db, doc, {S::kRules}), S::kRules), counted(S::kRules, 1, 0, 0, 0, 1));
}

// The resolver's lookups by the document's keys: a contact shared by every party wins over
// each party's best, else the first party that has one; routes and account lists map by
// exact text, never to a system view or an account being removed.
TEST(ImportResolver, KeysMapToThisDatabasesRows) {
  orvel::testing::TempDir dir;
  auto db = testing::open_store(dir.path() / "orvel.db");
  testing::add_account(db, 1, "ann@example.com", "ok");
  testing::add_account(db, 2, "gone@example.com", "removing");
  // Contact 42 holds the addresses of both a and b without a confirmation, while 40 and 41 each
  // hold one of them confirmed. The message live exists once per account, the one called gone is
  // marked deleted, and the second account is being removed.
  testing::exec_sql(
      db,
      "INSERT INTO participant(id, kind, value_norm) VALUES(20, 'email', 'a@x.org'), "
      "(21, 'email', 'b@x.org'), (22, 'email', 'c@x.org');"
      "INSERT INTO contact(id, name, source, device_id, updated_at) VALUES(40, 'A', 'manual', "
      "'d', 1), (41, 'B', 'manual', 'd', 1), (42, 'S', 'google', 'd', 1), (43, 'C', 'google', "
      "'d', 1);"
      "INSERT INTO contact_address(contact_id, participant_id, confirmed, user_confirmed) "
      "VALUES(40, 20, 1, 1), (41, 21, 1, 1), (42, 20, 0, 0), (42, 21, 0, 0), (43, 22, 0, 0);"
      "INSERT INTO view_def(id, kind, name, ord, visible, prompt, created_at) VALUES(500, "
      "'system', 'Sys', 1, 1, '', 0), (501, 'prompt', '', 2, 1, 'x', 0);"
      "INSERT INTO context_group(id, name) VALUES(7, 'g1'), (9, 'g1');"
      "INSERT INTO conversation(id, account_id, remote_id) VALUES(60, 1, 't'), (61, 2, 't');"
      "INSERT INTO message(id, account_id, conversation_id, remote_id, sent_at, internal_at, "
      "is_outgoing, body_state, deleted_at) VALUES(70, 1, 60, 'live', 1, 1, 0, 'stub', NULL), "
      "(71, 1, 60, 'gone', 1, 1, 0, 'stub', 5), (72, 2, 61, 'live', 1, 1, 0, 'stub', NULL);");
  auto checked =
      db.read([&](const store::Connection& conn) -> std::expected<int, store::StoreError> {
        planning::Resolver r(conn);
        // build() loads the maps that the lookups and the checks below use, so it has to succeed
        // before anything is asked.
        EXPECT_TRUE(r.build().has_value());
        // Folds an error and no match into -1, which is no id in this database.
        const auto contact = [&](std::vector<Party> parties) -> std::int64_t {
          auto found = r.contact(parties);
          return found && *found ? **found : -1;
        };
        const Party a{"email", "a@x.org"};
        const Party b{"email", "b@x.org"};
        const Party c{"email", "c@x.org"};
        // Both addresses lead to 42 together, and that beats the confirmed contact each of them
        // has alone. The first and third share nothing, so the first party decides and gives 40.
        // An address nobody has is passed over, which gives 41, and no parties give no contact.
        EXPECT_EQ(contact({a, b}), 42);
        EXPECT_EQ(contact({a, c}), 40);
        EXPECT_EQ(contact({{"email", "zz@x.org"}, b}), 41);
        EXPECT_EQ(contact({}), -1);
        const auto route = [&](const std::string& text) -> std::string {
          auto routed = r.route(text);
          if (!routed) return "error";
          return *routed ? **routed : "unresolved";
        };
        // A route cannot name a system view, so Sys finds nothing, while view: with nothing after
        // it names the custom view of the empty name. Texts without the exact prefix, such as
        // View:x with its capital, pass through as they are.
        EXPECT_EQ(route("view:Sys"), "unresolved");
        EXPECT_EQ(route("view:"), "v:501");
        EXPECT_EQ(route(""), "");
        EXPECT_EQ(route("View:x"), "View:x");
        // Holds the names of views the same import brings. A route to such a view keeps its text,
        // as the view has no number at planning time.
        r.doc_views.insert("Sys");
        EXPECT_EQ(route("view:Sys"), "view:Sys");
        using List = std::vector<std::string>;
        const auto scope = [&](std::optional<List> list) -> std::string {
          auto mapped = r.account_scope(list);
          if (!mapped) return "unresolved";
          return *mapped ? **mapped : "absent";
        };
        EXPECT_EQ(scope(std::nullopt), "absent");
        EXPECT_EQ(scope(List{}), "[]");
        // The unknown x is dropped, and the known address becomes 1 each time it is named, so a
        // repetition stays. When no address is known the list is refused as a whole: an empty list
        // would say something else, namely a scope of no accounts.
        EXPECT_EQ(scope(List{"x", "ann@example.com", "ann@example.com"}), "[1,1]");
        EXPECT_EQ(scope(List{"gone@example.com"}), "unresolved");
        EXPECT_EQ(scope(List{"Ann@example.com"}), "unresolved");
        // Three groups carry this name, the account's own group 1 and the two inserted ones; the
        // name leads to the highest id and the default to the lowest.
        EXPECT_EQ(r.groups["g1"], 9);
        EXPECT_EQ(r.default_group, std::optional<std::int64_t>(1));
        auto conversation = r.conversation("gone@example.com", "t");
        EXPECT_TRUE(conversation && !*conversation);
        EXPECT_EQ(r.conversation("ann@example.com", "t").value(), std::optional<std::int64_t>(60));
        // Returns the message and its thread as one text, with separate words for an error and for
        // no match, since a deleted message has to be the second and not the first.
        const auto message = [&](const std::string& address, const std::string& remote) {
          auto found = r.message(address, remote);
          if (!found) return std::string("error");
          if (!*found) return std::string("none");
          return std::to_string((*found)->first) + "/" + std::to_string((*found)->second);
        };
        EXPECT_EQ(message("ann@example.com", "live"), "70/60");
        EXPECT_EQ(message("ann@example.com", "gone"), "none");
        EXPECT_EQ(message("gone@example.com", "live"), "none");
        return 0;
      });
  EXPECT_TRUE(checked.has_value());
}

// Groups that share a name map it to the highest id, below zero too: a name never maps to
// an id no group of this database has.
TEST(ImportResolver, AGroupNameMapsToItsHighestId) {
  struct Case {
    const char* groups;  // rows of context_group besides the default one
    const char* name;
    std::int64_t expected;
  };
  // With ids below zero a maximum that starts at 0 would name a group that does not exist. Of -5
  // and -2 the higher one is -2.
  const Case cases[] = {
      {"(7, 'g'), (9, 'g')", "g", 9},
      {"(-5, 'g')", "g", -5},
      {"(-5, 'g'), (-2, 'g')", "g", -2},
      {"(-5, 'g'), (3, 'g')", "g", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.groups);
    orvel::testing::TempDir dir;
    auto db = testing::open_store(dir.path() / "orvel.db");
    testing::exec_sql(db, std::string("INSERT INTO context_group(id, name) VALUES") + c.groups);
    auto mapped = db.read(
        [&](const store::Connection& conn) -> std::expected<std::int64_t, store::StoreError> {
          planning::Resolver r(conn);
          EXPECT_TRUE(r.build().has_value());
          auto it = r.groups.find(c.name);
          // -1000 marks a name that was not found; no case uses that id.
          return it == r.groups.end() ? std::int64_t{-1000} : it->second;
        });
    ASSERT_TRUE(mapped.has_value());
    EXPECT_EQ(*mapped, c.expected);
  }
}

// A database without groups has no default group, one whose only account is being removed
// maps no address; a store failure while the resolver is built fails even a plan of no
// sections, and one in the last section planned fails the whole plan.
TEST(ImportResolver, AnEmptyMapIsNoErrorAndAStoreFailureEndsThePlan) {
  orvel::testing::TempDir dir;
  auto db = testing::open_store(dir.path() / "orvel.db");
  // The one account is being removed, so no address maps, but its context group is still there and
  // stays the default. Having nothing to map is a normal result and not an error.
  testing::add_account(db, 1, "ann@example.com", "removing");
  auto empty = db.read([&](const store::Connection& conn) -> std::expected<int, store::StoreError> {
    planning::Resolver r(conn);
    EXPECT_TRUE(r.build().has_value());
    EXPECT_TRUE(r.accounts.empty());
    EXPECT_EQ(r.default_group, std::optional<std::int64_t>(1));
    return 0;
  });
  ASSERT_TRUE(empty.has_value());
  testing::exec_sql(db, "DELETE FROM account; DELETE FROM context_group");
  auto none = db.read([&](const store::Connection& conn) -> std::expected<int, store::StoreError> {
    planning::Resolver r(conn);
    EXPECT_TRUE(r.build().has_value());
    EXPECT_EQ(r.default_group, std::nullopt);
    EXPECT_TRUE(r.groups.empty());
    return 0;
  });
  ASSERT_TRUE(none.has_value());

  ImportantDoc doc;
  doc.domains.push_back(DomainRow{});
  doc.domains[0].domain = "example.org";
  struct Case {
    const char* shadow;  // a table of the same name that the plan's statements cannot read
    std::vector<ImportSection> sections;
  };
  // The first case plans no section, so its failure comes from building the resolver. In the last,
  // the settings come before the domains, and the failure of the later section fails the plan as a
  // whole.
  const std::vector<Case> cases = {
      {"context_group", {}},
      {"account", {S::kDomains}},
      {"domain_policy", {S::kSettings, S::kDomains}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shadow);
    // Unset until the plan has run. The comparison with a set true below also catches a write that
    // did not get as far as planning.
    std::optional<bool> failed;
    auto rolled_back = db.write([&](store::WriteTx& tx) -> std::expected<int, store::StoreError> {
      // SQLite looks up an unqualified name among the temporary tables first. A temporary table
      // with one unknown column therefore hides the real one, and a statement that asks it for the
      // real columns fails.
      auto made = tx.conn().exec("CREATE TEMP TABLE " + std::string(c.shadow) + "(unused)");
      EXPECT_TRUE(made.has_value());
      failed = !plan_counts(tx.conn(), doc, c.sections).has_value();
      // The callback ends with an error, so the write is rolled back and the temporary table goes
      // with it. That the write reports failure is expected; what the plan did is in failed.
      return std::unexpected(store::StoreError::invalid("undo the shadow table"));
    });
    EXPECT_FALSE(rolled_back.has_value());
    EXPECT_EQ(failed, std::optional<bool>(true));
  }
}

// A store failure in any statement of the AI sections fails the whole plan: the stored
// classification, to-do, event source, event, linked calendar event and translation.
TEST(ImportResolver, AStoreFailureInAnAiSectionEndsThePlan) {
  orvel::testing::TempDir dir;
  auto db = testing::open_store(dir.path() / "orvel.db");
  seed(db);
  ImportantDoc doc = exported(db);
  // The seeded event has no link to a calendar, so the document gets one to make the plan ask
  // calendar_event. The pair need not exist here: the statement fails before it could find
  // anything.
  doc.ai_events[0].event = TextPair{"c1", "e1"};
  struct Case {
    const char* shadow;  // a table of the same name that the plan's statements cannot read
    ImportSection section;
  };
  const std::vector<Case> cases = {
      {"classification", S::kAiClassifications},  {"todo", S::kAiTodos},
      {"calendar_ai_event_source", S::kAiEvents}, {"calendar_ai_event", S::kAiEvents},
      {"calendar_event", S::kAiEvents},           {"translation", S::kAiTranslations},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shadow);
    std::optional<bool> failed;
    auto rolled_back = db.write([&](store::WriteTx& tx) -> std::expected<int, store::StoreError> {
      auto made = tx.conn().exec("CREATE TEMP TABLE " + std::string(c.shadow) + "(unused)");
      EXPECT_TRUE(made.has_value());
      // One section is planned at a time, so the failure belongs to that section's use of the
      // hidden table.
      failed = !plan_counts(tx.conn(), doc, {c.section}).has_value();
      return std::unexpected(store::StoreError::invalid("undo the shadow table"));
    });
    EXPECT_FALSE(rolled_back.has_value());
    EXPECT_EQ(failed, std::optional<bool>(true));
  }
}

// A contact whose name is the participant's latest sender name ranks first; the name is
// trimmed and lower-cased in Unicode and read only within the context group of the
// participant's newest message. Contact 41 wins on its later update time otherwise.
TEST(ImportResolver, TheLatestSenderNameRanksAContactFirst) {
  struct Case {
    const char* messages;  // extra rows after the older named one in account 1
    std::int64_t expected;
  };
  // A newer message in the other account moves the lookup to that account's group, where no name
  // is found; the same message marked deleted does not count. A newer blank name in the same
  // account is passed over for the older one, and a newer real name takes its place.
  const Case cases[] = {
      {"", 40},
      {", (32, 2, 11, 'n1', 20, 9, '\u2007', NULL)", 41},
      {", (32, 2, 11, 'n1', 20, 9, '\u2007', 1)", 40},
      {", (32, 1, 10, 'n1', 20, 9, '', NULL)", 40},
      {", (32, 1, 10, 'n1', 20, 9, 'Other', NULL)", 41},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.messages);
    orvel::testing::TempDir dir;
    auto db = testing::open_store(dir.path() / "orvel.db");
    testing::add_account(db, 1, "ann@example.com", "ok");
    testing::add_account(db, 2, "bea@example.com", "ok");
    // Each row of the VALUES list holds eight columns, and the SELECT adds the same internal_at,
    // is_outgoing and body_state to it. This way a case supplies just the text of one more row.
    testing::exec_sql(
        db,
        "INSERT INTO participant(id, kind, value_norm) VALUES(20, 'email', 'o@x.org');"
        "INSERT INTO conversation(id, account_id, remote_id) VALUES(10, 1, 't1'), (11, 2, 't2');"
        "INSERT INTO contact(id, name, source, device_id, updated_at) VALUES(40, 'ÖLAF', "
        "'google', 'd', 1), (41, 'Someone', 'google', 'd', 2);"
        "INSERT INTO contact_address(contact_id, participant_id, confirmed, user_confirmed) "
        "VALUES(40, 20, 0, 0), (41, 20, 0, 0);"
        "INSERT INTO message(id, account_id, conversation_id, remote_id, from_participant, "
        "sent_at, from_name, deleted_at, internal_at, is_outgoing, body_state) SELECT * , 1, 0, "
        "'stub' FROM (VALUES(31, 1, 10, 'm1', 20, 5, '\u00A0ölaf\u3000', NULL)" +
            std::string(c.messages) + ")");
    auto found = db.read(
        [&](const store::Connection& conn) -> std::expected<std::int64_t, store::StoreError> {
          planning::Resolver r(conn);
          EXPECT_TRUE(r.build().has_value());
          auto id = r.contact({Party{"email", "o@x.org"}});
          return id && *id ? **id : -1;
        });
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(*found, c.expected);
  }
}

// Knowledge items, style profiles and contacts match the local rows by their own keys, and a
// key this database cannot map leaves the row unresolved, never an error. Seeded: the entity
// Bob with one item about him, a style profile for Bob's address in group g1, and the
// contact Bob whose one address the user confirmed.
TEST(ImportantImport, KnowledgeStyleAndContactRowsMatchByTheirOwnKeys) {
  // Copies the seeded item, so group, tier and the rest stay valid and the case is about content
  // and entity alone. The copy is made before push_back, which may move the list in memory.
  const auto item = [](ImportantDoc& d, const char* content, TextPair entity) {
    KnowledgeItemRow row = d.knowledge.items.at(0);
    row.content = content;
    row.entity = std::move(entity);
    d.knowledge.items.push_back(std::move(row));
  };
  const auto style = [](std::string scope, std::optional<std::string> account,
                        std::optional<std::string> group) {
    // Captures by value, as the lambda runs after the arguments of the helper are gone.
    return [=](ImportantDoc& d) {
      d.style_profiles.at(0).scope = scope;
      d.style_profiles.at(0).account = account;
      d.style_profiles.at(0).group = group;
    };
  };
  // The counts include the seeded rows: one entity and one item for knowledge, one row each for
  // the profile, the contact and the sender. An item is found by group, tier and content, so a new
  // content makes a new item. Its status counts as a change, its origin does not, and a change
  // needs a later time than the seeded 2.
  const std::vector<LocalCase> cases = {
      {"an item about an entity the same import adds", "",
       [&](ImportantDoc& d) {
         // The entity comes with the same document, so the item can refer to it before it has an
         // id, and both count as added.
         d.knowledge.entities.push_back({"g1", "project", "Apollo", json::object()});
         item(d, "Apollo ships in May", {"project", "Apollo"});
       },
       S::kKnowledge, counted(S::kKnowledge, 4, 2, 0, 2, 0)},
      {"an item about an entity nobody has", "",
       [&](ImportantDoc& d) {
         item(d, "Zeus is late", {"project", "Zeus"});
       },
       S::kKnowledge, counted(S::kKnowledge, 3, 0, 0, 2, 1)},
      {"an item the same but newer and of another origin", "",
       [](ImportantDoc& d) {
         d.knowledge.items[0].updated_at = 99;
         d.knowledge.items[0].origin = "ai";
       },
       S::kKnowledge, counted(S::kKnowledge, 2, 0, 0, 2, 0)},
      {"an item of another status at the local time", "",
       [](ImportantDoc& d) { d.knowledge.items[0].status = "proposed"; }, S::kKnowledge,
       counted(S::kKnowledge, 2, 0, 0, 2, 0)},
      {"an item of another status a millisecond later", "",
       [](ImportantDoc& d) {
         d.knowledge.items[0].status = "proposed";
         d.knowledge.items[0].updated_at = 3;
       },
       S::kKnowledge, counted(S::kKnowledge, 2, 0, 1, 1, 0)},
      {"an item whose source message is marked deleted", "UPDATE message SET deleted_at = 5",
       [](ImportantDoc& d) { d.knowledge.items[0].content = "Bob likes coffee"; }, S::kKnowledge,
       counted(S::kKnowledge, 2, 1, 0, 1, 0)},
      {"an item of an account this database lacks, its source found", "",
       [](ImportantDoc& d) {
         // The source message is found and the account is not. The missing account decides: the
         // row is unresolved rather than added without one.
         d.knowledge.items[0].account = "zed@example.com";
         d.knowledge.items[0].content = "Bob likes coffee";
       },
       S::kKnowledge, counted(S::kKnowledge, 2, 0, 0, 1, 1)},
      {"an item about an entity the document adds to another group",
       "INSERT INTO context_group(id, name) VALUES(2, 'g2')",
       [&](ImportantDoc& d) {
         // The entity goes to the group g2, while the item, copied from the seeded one, belongs to
         // the group of the account. An entity is looked up within the item's group, so this one
         // does not help.
         d.knowledge.entities.push_back({"g2", "project", "Apollo", json::object()});
         item(d, "Apollo ships in May", {"project", "Apollo"});
       },
       S::kKnowledge, counted(S::kKnowledge, 4, 1, 0, 2, 1)},
      {"an entity whose stored attributes do not read",
       "UPDATE knowledge_entity SET attributes_json = 'not json'",
       [](ImportantDoc& d) { d.knowledge.entities[0].attributes = json::object(); }, S::kKnowledge,
       counted(S::kKnowledge, 2, 0, 1, 1, 0)},
      {"a scope spelt in another case", "", style("Global", std::nullopt, std::nullopt),
       S::kStyleProfiles, counted(S::kStyleProfiles, 1, 0, 0, 0, 1)},
      {"a global profile of an account this database lacks", "",
       style("global", "zed@example.com", std::nullopt), S::kStyleProfiles,
       counted(S::kStyleProfiles, 1, 0, 0, 0, 1)},
      {"a recipient profile of a group this database lacks", "",
       style("recipient", "ann@example.com", "Nowhere"), S::kStyleProfiles,
       counted(S::kStyleProfiles, 1, 0, 0, 0, 1)},
      {"never phrases unset on both sides", "UPDATE style_profile SET never_phrases_json = NULL",
       [](ImportantDoc& d) {
         // The stored never phrases are NULL by then and the document has none, so both sides are
         // without a value. That counts as equal, and the later time changes nothing.
         d.style_profiles[0].never_phrases.reset();
         d.style_profiles[0].updated_at = 99;
       },
       S::kStyleProfiles, counted(S::kStyleProfiles, 1, 0, 0, 1, 0)},
      {"a new contact with only a phone", "",
       [](ImportantDoc& d) {
         // Renamed and without the shared address, the contact matches no local one and would be
         // new. A phone number alone is not enough to create it; the next case adds an email
         // address and is counted as added.
         d.contacts[0].name = "Nobody";
         d.contacts[0].addresses = {{"phone", "+15550100"}};
       },
       S::kContacts, counted(S::kContacts, 1, 0, 0, 0, 1)},
      {"a new contact with an e-mail address among others", "",
       [](ImportantDoc& d) {
         d.contacts[0].name = "Nobody";
         d.contacts[0].addresses = {{"phone", "+15550100"}, {"email", "nobody@example.com"}};
       },
       S::kContacts, counted(S::kContacts, 1, 1, 0, 0, 0)},
      {"the same contact whose address the user has not confirmed",
       "UPDATE contact_address SET user_confirmed = 0", [](ImportantDoc&) {}, S::kContacts,
       counted(S::kContacts, 1, 0, 1, 0, 0)},
      {"a route to a view that is only a system view here",
       "UPDATE view_def SET kind = 'system', key = 'work' WHERE id = 500", [](ImportantDoc&) {},
       S::kSenders, counted(S::kSenders, 1, 0, 0, 0, 1)},
      {"a route to the custom view of the empty name",
       "UPDATE view_def SET name = '' WHERE id = 500",
       [](ImportantDoc& d) { d.senders[0].route_view = "view:"; }, S::kSenders,
       counted(S::kSenders, 1, 0, 0, 1, 0)},
      {"a renamed contact with an address unconfirmed, newer here",
       "UPDATE contact_address SET user_confirmed = 0; UPDATE contact SET updated_at = 999",
       [](ImportantDoc& d) { d.contacts[0].name = "Robert"; }, S::kContacts,
       counted(S::kContacts, 1, 0, 1, 0, 0)},
      {"a manual classification of a message marked deleted",
       "UPDATE message SET deleted_at = 5 WHERE id = 30", [](ImportantDoc&) {}, S::kClassifications,
       counted(S::kClassifications, 1, 0, 0, 0, 1)},
      {"a contact whose stored provenance does not read",
       "UPDATE contact SET source = 'ai', provenance_json = 'not json'", [](ImportantDoc&) {},
       S::kContacts, counted(S::kContacts, 1, 0, 0, 1, 0)},
  };
  expect_plans(cases);

  // A database without any context group maps no knowledge row at all.
  orvel::testing::TempDir dir;
  auto source = testing::open_store(dir.path() / "a.db");
  seed(source);
  // This store has no account and so no context group. Without a group there is not even a default
  // to fall back on, and the entity and the item both stay unresolved.
  auto empty = testing::open_store(dir.path() / "b.db", 9);
  EXPECT_EQ(counts_of(planned(empty, exported(source), {S::kKnowledge}), S::kKnowledge),
            counted(S::kKnowledge, 2, 0, 0, 0, 2));
}

// ---- the operations ---------------------------------------------------------------------------

struct PortabilityRuntime {
  // Members are destroyed in reverse order: the runtime goes before the pool whose threads it runs
  // on, and both go before the folder that holds the database. Reordering them would leave the
  // runtime with a pool or a folder that is gone.
  testing::TempHome home;
  asio::thread_pool pool{2};
  std::optional<Runtime> runtime;

  // `data_dir` names the data folder inside the home; none keeps the default.
  explicit PortabilityRuntime(std::optional<std::string> data_dir = std::nullopt) {
    // The variable has to be set before the runtime is built, because that is when the folders are
    // resolved.
    if (data_dir) ::setenv("ORVEL_DATA_DIR", (home.path() / *data_dir).c_str(), 1);
    auto built = testing::home_builder().build(pool.get_executor());
    EXPECT_TRUE(built.has_value()) << built.error().display();
    // The optional stays empty when the build failed; the tests therefore assert it before they
    // use it.
    if (built) runtime.emplace(std::move(*built));
  }
  ~PortabilityRuntime() {
    // Shut down while the pool still has its threads, so that work under way can end within the
    // two seconds given.
    if (runtime) runtime->shutdown(2s);
  }
  // Calls an operation through the dispatcher, as a client's call would go, and blocks on the
  // future until the answer is there. The coroutine runs on the pool's threads, so the waiting
  // test thread does not hold it up.
  kernel::OpResult op(std::string name, json input,
                      kernel::Caller caller = kernel::Caller::ui("main")) {
    auto calling = runtime->dispatcher().call(std::move(name), std::move(caller), std::move(input));
    return asio::co_spawn(pool, std::move(calling), asio::use_future).get();
  }
  const store::Db& db() const { return runtime->db(); }
  // A failed read, no row and NULL all give nullopt, which does not equal an expected text, so the
  // comparison fails.
  std::optional<std::string> text(const std::string& sql) const {
    auto v = db().read([&](const store::Connection& c) { return c.query_text(sql); });
    return v ? *v : std::nullopt;
  }
};

// A folder name is bytes: a confirmed clean resync under a data folder whose name is not UTF-8
// reports the backup it wrote, its path shown as text, instead of failing an answer whose
// work is done.
TEST(DataOperations, ACleanResyncShowsABackupPathThatIsNotUtf8) {
  PortabilityRuntime rt("data-\xff");
  ASSERT_TRUE(rt.runtime);
  auto done = rt.op("data.cleanResync", {{"confirm", true}});
  ASSERT_TRUE(done.has_value()) << done.error().message;
  EXPECT_EQ((*done)["started"], true);
  const std::string shown = (*done)["backupPath"].get<std::string>();
  // The byte 0xff is part of no UTF-8 character, so the answer shows the replacement character in
  // its place. The real folder is opened by its bytes below, not by the text shown.
  EXPECT_NE(shown.find("/data-\uFFFD/backups/"), std::string::npos) << shown;
  std::size_t written = 0;
  for (const auto& entry :
       std::filesystem::directory_iterator(rt.home.path() / "data-\xff" / "backups")) {
    written += entry.is_regular_file() ? 1 : 0;
  }
  EXPECT_EQ(written, 1u);
}

// A backup that cannot be written skips the clean: the operation answers with the failure
// and nothing is parked or deleted.
TEST(DataOperations, ACleanResyncWhoseBackupFailsClearsNothing) {
  PortabilityRuntime rt("data");
  ASSERT_TRUE(rt.runtime);
  seed(rt.db());
  const auto backups = rt.home.path() / "data" / "backups";
  // A regular file takes the place of the backups folder, so no backup can be written below it.
  // This works whatever rights the user running the test has.
  std::filesystem::remove_all(backups);
  write_file(backups, "not a folder");
  auto done = rt.op("data.cleanResync", {{"confirm", true}});
  ASSERT_FALSE(done.has_value());
  EXPECT_NE(done.error().code, ErrorCode::kConflict) << done.error().message;
  // The two seeded messages and classifications are still there, and no key beginning with resync.
  // is in meta, so nothing of the clean was started and kept.
  EXPECT_EQ(rt.text("SELECT count(*) FROM message"), "2");
  EXPECT_EQ(rt.text("SELECT count(*) FROM meta WHERE key LIKE 'resync.%'"), "0");
  EXPECT_EQ(rt.text("SELECT count(*) FROM classification"), "2");
}

// A clean that fails after the backup answers with its error and says so in the log, and
// synchronisation is still started again: here no loop ran before, so a loop after the
// call is the restart's.
TEST(DataOperations, ACleanResyncWhoseCleanFailsStillRestartsSync) {
  testing::TempHome home;
  asio::thread_pool pool(2);
  auto builder = testing::home_builder();
  builder.mcp_listener = false;
  builder.start_accounts = false;
  auto runtime = std::move(builder).build(pool.get_executor());
  ASSERT_TRUE(runtime.has_value()) << runtime.error().display();
  testing::add_account(runtime->db(), 1, "ann@example.com", "ok");
  // The cursor gives the clean something to delete, and the trigger refuses that deletion inside
  // the database. Making the backup deletes nothing from this table, so the failure falls in the
  // clean itself.
  testing::exec_sql(runtime->db(),
                    "INSERT INTO sync_cursor(account_id, phase, engine_version) "
                    "VALUES (1, 'steady', 1);"
                    "CREATE TRIGGER refuse_clean BEFORE DELETE ON sync_cursor "
                    "BEGIN SELECT RAISE(ABORT, 'clean refused'); END");
  auto engine = runtime->ctx().get<sync::engine::SyncEngine>();
  ASSERT_TRUE(engine);
  ASSERT_TRUE(engine->supervisor().running().empty());
  orvel::testing::LogCapture logs;
  auto done =
      asio::co_spawn(pool,
                     runtime->dispatcher().call("data.cleanResync", kernel::Caller::ui("main"),
                                                {{"confirm", true}}),
                     asio::use_future)
          .get();
  ASSERT_FALSE(done.has_value());
  // The warning says that nothing was cleared; the count at the end bears that out, with the
  // cursor row still in place.
  const auto warned = logs.find("clean and resync failed; nothing was cleared");
  ASSERT_TRUE(warned.has_value());
  EXPECT_EQ(warned->field("code"), contract::error::camel_name(done.error().code));
  // The operation's own lines are the data operations', as its export and backup lines are.
  EXPECT_EQ(warned->target, "orvel_runtime::data_ops");
  EXPECT_EQ(engine->supervisor().running(), std::vector<sync::AccountId>{sync::AccountId(1)});
  EXPECT_EQ(runtime->db()
                .read([](const store::Connection& c) {
                  return c.query_int64("SELECT count(*) FROM sync_cursor");
                })
                .value_or(std::nullopt),
            1);
  // Called by hand, because this test builds its runtime without PortabilityRuntime, whose
  // destructor would do it.
  runtime->shutdown(2s);
}

// A folder name is bytes: a backup or an export written into a folder whose name is not
// UTF-8 answers with the new file's path shown as text, not with a failure once it is written.
TEST(DataOperations, WrittenFilesShowAPathThatIsNotUtf8) {
  PortabilityRuntime rt;
  ASSERT_TRUE(rt.runtime);
  const orvel::testing::TempDir out;
  const std::filesystem::path folder = out.path() / "out-\xff";
  std::filesystem::create_directory(folder);
  // Three operations that each write a file and answer with its path, into one folder. The files
  // are counted at the end, so an answer that came without a file would show.
  for (const auto& [name, input] : std::vector<std::pair<std::string, json>>{
           {"data.exportImportant", {{"path", folder.native()}}},
           {"data.backup", {{"path", folder.native()}, {"passphrase", "correct horse"}}},
           {"app.exportDiagnostics", {{"path", folder.native()}}}}) {
    auto written = rt.op(name, input);
    ASSERT_TRUE(written.has_value()) << name << ": " << written.error().message;
    const std::string shown = (*written)["path"].get<std::string>();
    // The folder and the start of the file name are looked for together, so the replacement
    // character has to stand exactly where the odd byte is.
    EXPECT_NE(shown.find("/out-\uFFFD/orvel-"), std::string::npos) << shown;
  }
  std::size_t files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    files += entry.is_regular_file() ? 1 : 0;
  }
  EXPECT_EQ(files, 3u);
}

TEST(DataOperations, ExportBackupPreviewAndImportThroughTheDispatcher) {
  PortabilityRuntime rt;
  ASSERT_TRUE(rt.runtime);
  seed(rt.db());
  const orvel::testing::TempDir out;
  const std::string folder = out.path().string();

  auto written = rt.op("data.exportImportant", {{"path", folder}});
  ASSERT_TRUE(written.has_value()) << written.error().message;
  const std::filesystem::path file = (*written)["path"].get<std::string>();
  EXPECT_TRUE(file.filename().string().starts_with("orvel-important-"));
  EXPECT_EQ((*written)["bytes"], std::filesystem::file_size(file));
  struct stat info {};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  // The file holds the user's data, so the owner alone may read or write it, as with the backup
  // further down.
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  // Seven characters, one too few. The refusal is a validation error with a general message; which
  // field it concerns and why stands in its details.
  EXPECT_THAT(rt.op("data.backup", {{"path", folder}, {"passphrase", "1234567"}}),
              testing::RefusalIs(ErrorCode::kValidationFailed, "validation failed"));
  auto backup = rt.op("data.backup", {{"path", folder}, {"passphrase", "correct horse"}});
  ASSERT_TRUE(backup.has_value()) << backup.error().message;
  const std::string backup_path = (*backup)["path"].get<std::string>();
  EXPECT_TRUE(backup_path.ends_with(".orvelbackup"));
  ASSERT_EQ(::stat(backup_path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  // The export and the backup of the same database plan alike.
  auto from_file = rt.op("data.importPreview", {{"path", file.string()}});
  ASSERT_TRUE(from_file.has_value()) << from_file.error().message;
  EXPECT_EQ((*from_file)["source"], "important");
  EXPECT_EQ((*from_file)["sections"].size(), 15u);
  EXPECT_EQ((*from_file)["missingAccounts"], json::array());
  auto from_backup =
      rt.op("data.importPreview", {{"path", backup_path}, {"passphrase", "correct horse"}});
  ASSERT_TRUE(from_backup.has_value()) << from_backup.error().message;
  EXPECT_EQ((*from_backup)["source"], "backup");
  // The same data through two readers, one for JSON and one for an encrypted copy of the database:
  // the counts per section have to be the same.
  EXPECT_EQ((*from_backup)["sections"], (*from_file)["sections"]);
  // Without a passphrase the preview still answers and says that one is needed. Importing from the
  // same file without one is refused further down, with the field error required.
  auto locked = rt.op("data.importPreview", {{"path", backup_path}});
  ASSERT_TRUE(locked.has_value());
  EXPECT_EQ((*locked)["needsPassphrase"], true);
  auto wrong = rt.op("data.importPreview", {{"path", backup_path}, {"passphrase", "wrong horse"}});
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(field_of(wrong.error()), (FieldError{"passphrase", "mismatch"}));
  auto no_key = rt.op("data.import", {{"path", backup_path}, {"sections", {"settings"}}});
  ASSERT_FALSE(no_key.has_value());
  EXPECT_EQ(field_of(no_key.error()), (FieldError{"passphrase", "required"}));
  // The file does not exist, yet the call succeeds: with no section chosen there is nothing to
  // import, and the path does not matter.
  EXPECT_THAT(rt.op("data.import", {{"path", "/nowhere.json"}, {"sections", json::array()}}),
              orvel::testing::IsOkAndHolds(json{{"sections", json::array()}}));

  // Callers held to some accounts may do none of it; a dialog answered with nothing cancels.
  auto limited = kernel::Caller::ui("main");
  // The caller may use account 1, the only account there is, and is refused all the same. What
  // counts is that its access is limited at all, not whether the limit leaves something out today.
  limited.accounts = std::vector<kernel::AccountId>{kernel::AccountId(1)};
  for (const auto& [name, input] : std::vector<std::pair<std::string, json>>{
           {"data.exportImportant", {{"path", folder}}},
           {"data.backup", {{"path", folder}, {"passphrase", "correct horse"}}},
           {"data.importPreview", {{"path", file.string()}}},
           {"data.import", {{"path", file.string()}, {"sections", {"settings"}}}}}) {
    EXPECT_THAT(rt.op(name, input, limited),
                testing::RefusalIs(ErrorCode::kPermissionDenied,
                                   "export and import need access to every mailbox"))
        << name;
  }
  EXPECT_THAT(rt.op("data.importPreview", json::object()),
              testing::RefusalIs(ErrorCode::kCancelled, "cancelled"));
}

// The AI sections travel unless the caller says false; absent and null count as true.
TEST(DataOperations, AnExportLeavesTheAiSectionsOutOnlyWhenAskedTo) {
  PortabilityRuntime rt;
  ASSERT_TRUE(rt.runtime);
  seed(rt.db());
  // Findings of a sent message and of one whose message row is gone.
  testing::exec_sql(rt.db(),
                    "INSERT INTO language_feedback(account_id, draft_id, finding_id, message_id, "
                    "original, corrected, verdict, prompt_version, created_at, updated_at) "
                    "VALUES(1, 'd', 'f1', 31, 'teh', 'the', 'ignored', 2, 5, 6), (1, 'd', 'f2', "
                    "999, 'a', 'b', 'accepted', 2, 7, 8)");
  const orvel::testing::TempDir out;
  struct Case {
    json input;
    bool ai;
  };
  const std::vector<Case> cases = {
      {{{"path", out.path().string()}}, true},
      {{{"path", out.path().string()}, {"includeAi", nullptr}}, true},
      {{{"path", out.path().string()}, {"includeAi", true}}, true},
      {{{"path", out.path().string()}, {"includeAi", false}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input.dump());
    // All four cases write into one folder and may fall into the same second; a taken name gets a
    // counter, so they do not collide.
    auto written = rt.op("data.exportImportant", c.input);
    ASSERT_TRUE(written.has_value()) << written.error().message;
    std::ifstream in((*written)["path"].get<std::string>(), std::ios::binary);
    const auto doc = json::parse(in);
    EXPECT_EQ(doc["version"], c.ai ? 2 : 1);
    for (const char* section : {"aiClassifications", "aiTodos", "aiEvents", "aiTranslations"}) {
      ASSERT_TRUE(doc.contains(section)) << section;
      EXPECT_TRUE(doc[section].is_array()) << section;
      // The section stays in the document either way; without the AI results it is an empty array,
      // not an absent member.
      EXPECT_EQ(doc[section].empty(), !c.ai) << section;
    }
    EXPECT_FALSE(doc["classifications"].empty());
    // Language feedback travels either way.
    ASSERT_TRUE(doc.contains("languageFeedback"));
    // The first finding names message 31, which travels as m2. Message 999 has no row, so its
    // finding keeps the texts and loses the reference. No context was given for either, and it
    // travels as an empty text.
    ASSERT_EQ(doc["languageFeedback"].size(), 2u);
    EXPECT_EQ(doc["languageFeedback"][0]["message"], "m2");
    EXPECT_TRUE(doc["languageFeedback"][1]["message"].is_null());
    EXPECT_EQ(doc["languageFeedback"][1]["context"], "");
  }
}

TEST(DataOperations, BackupPassphrasesAreJudgedBeforeAnythingIsWritten) {
  PortabilityRuntime rt;
  ASSERT_TRUE(rt.runtime);
  seed(rt.db());
  const orvel::testing::TempDir out;
  const std::string folder = out.path().string();
  struct Case {
    std::string passphrase;
    std::string reason;
  };
  // The passphrase arrives as JSON text, so the NUL comes through the decoder.
  const std::vector<Case> refused = {
      {"1234567", "too_short"},
      // Seven letters in fourteen bytes are still seven characters.
      {"\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9", "too_short"},
      {std::string("1234\0"
                   "567",
                   8),
       "invalid"},
      {std::string(1025, 'a'), "invalid"},
  };
  for (const auto& c : refused) {
    auto made = rt.op("data.backup", {{"path", folder}, {"passphrase", c.passphrase}});
    ASSERT_FALSE(made.has_value()) << c.passphrase.size();
    EXPECT_EQ(field_of(made.error()), (FieldError{"passphrase", c.reason})) << c.passphrase.size();
  }
  // Checked after the four refusals: a passphrase found bad only once the copy had been made would
  // have left a file here.
  EXPECT_TRUE(std::filesystem::is_empty(out.path()));
  // The passphrase is judged before the folder: with both wrong, the passphrase is named.
  for (const auto& [passphrase, field] : std::vector<std::pair<std::string, FieldError>>{
           {"1234567", {"passphrase", "too_short"}}, {"12345678", {"path", "not_found"}}}) {
    // The folder is relative and so wrong in both rounds. The short passphrase is named first;
    // once it is long enough, the folder is the one named.
    auto made = rt.op("data.backup", {{"path", "relative"}, {"passphrase", passphrase}});
    ASSERT_FALSE(made.has_value()) << passphrase;
    EXPECT_EQ(field_of(made.error()), field) << passphrase;
  }
  // Eight characters are enough, whatever their bytes.
  EXPECT_TRUE(rt.op("data.backup", {{"path", folder},
                                    {"passphrase",
                                     "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9"
                                     "\u4e2d"}})
                  .has_value());

  // The longest passphrase allowed keys the copy whole: it opens with all 1,024 bytes only.
  const std::string longest(1024, 'b');
  auto made = rt.op("data.backup", {{"path", folder}, {"passphrase", longest}});
  ASSERT_TRUE(made.has_value()) << made.error().message;
  const std::string path = (*made)["path"].get<std::string>();
  auto opened = rt.op("data.importPreview", {{"path", path}, {"passphrase", longest}});
  ASSERT_TRUE(opened.has_value()) << opened.error().message;
  EXPECT_EQ((*opened)["source"], "backup");
  // One byte short. If the passphrase were cut somewhere on its way to the key, the shorter one
  // would open the copy as well; it has to be a mismatch.
  auto shorter =
      rt.op("data.importPreview", {{"path", path}, {"passphrase", std::string(1023, 'b')}});
  ASSERT_FALSE(shorter.has_value());
  EXPECT_EQ(field_of(shorter.error()), (FieldError{"passphrase", "mismatch"}));
}

TEST(DataOperations, AnImportFailingHalfwayLeavesNothingBehind) {
  PortabilityRuntime rt;
  ASSERT_TRUE(rt.runtime);
  seed(rt.db());
  const orvel::testing::TempDir out;
  ImportantDoc doc = exported(rt.db());
  // Makes the setting differ from the local one and later than it, so it is planned and written.
  // The domain has a name this database lacks, so writing it inserts a row, which is what the
  // trigger waits for.
  doc.settings[1].value = json(18);
  doc.settings[1].updated_at = 999;
  doc.domains[0].domain = "fails.example";
  const auto path = out.path() / "doc.json";
  write_file(path, encode(doc).value());
  // The settings are written before the domains; the domain write is refused by the engine.
  testing::exec_sql(rt.db(),
                    "CREATE TRIGGER refuse_domain BEFORE INSERT ON domain_policy WHEN "
                    "NEW.domain = 'fails.example' BEGIN SELECT RAISE(ABORT, 'refused'); END");
  auto failed =
      rt.op("data.import", {{"path", path.string()}, {"sections", {"settings", "domains"}}});
  ASSERT_FALSE(failed.has_value());
  // The setting was written before the domain failed and is back at its old value: the import is
  // one transaction, and an error in a later section undoes the earlier ones.
  EXPECT_EQ(rt.text("SELECT value_json FROM setting WHERE scope = 'global' AND key = "
                    "'reading.textSize'"),
            "15");
  // With the trigger gone the same file imports, so the first failure was due to the trigger and
  // left nothing that stands in the way of another attempt.
  testing::exec_sql(rt.db(), "DROP TRIGGER refuse_domain");
  auto done =
      rt.op("data.import", {{"path", path.string()}, {"sections", {"settings", "domains"}}});
  ASSERT_TRUE(done.has_value()) << done.error().message;
  EXPECT_EQ(rt.text("SELECT value_json FROM setting WHERE scope = 'global' AND key = "
                    "'reading.textSize'"),
            "18");
  // Two rows: the seeded domain, which the changed document no longer mentions, and the imported
  // one. A row the document lacks is not deleted.
  EXPECT_EQ(rt.text("SELECT count(*) FROM domain_policy"), "2");
}

// An imported setting is stored as the settings writer stores it: a double in its shortest
// digits (the JSON library's own text has a digit too many for a few), so a later patch with
// the same value changes nothing.
TEST(DataOperations, AnImportedDoubleSettingKeepsItsShortestDigits) {
  PortabilityRuntime rt;
  ASSERT_TRUE(rt.runtime);
  seed(rt.db());
  const orvel::testing::TempDir out;
  ImportantDoc doc = exported(rt.db());
  // The seeded rows do not set this key, so the row is an addition and the text stored for it
  // comes from the import.
  doc.settings.push_back({"global", "ai.budget.dailyUsd", json(0.848498692458796), 999});
  const auto path = out.path() / "doc.json";
  write_file(path, encode(doc).value());
  auto done = rt.op("data.import", {{"path", path.string()}, {"sections", {"settings"}}});
  ASSERT_TRUE(done.has_value()) << done.error().message;
  // Compared as text, not as a number: a longer text could read back to the same double and would
  // still differ from what a later write of the value produces.
  EXPECT_EQ(rt.text("SELECT value_json FROM setting WHERE scope = 'global' AND key = "
                    "'ai.budget.dailyUsd'"),
            "0.848498692458796");
}

TEST(ImportantImport, BackupsThisBuildCannotReadAreRefusedByTheirSchemaState) {
  struct Case {
    const char* change;
    ErrorCode code;
    std::string message;
  };
  // Each statement runs on the database before the copy is made, so the copy carries the changed
  // state and the load meets it there.
  const std::vector<Case> cases = {
      {"PRAGMA user_version = 9999", ErrorCode::kUnsupported,
       "backup from a newer orvel: update first"},
      {"PRAGMA user_version = 9", ErrorCode::kUnsupported,
       "backup from orvel before 0.7.6: open it in 0.7.6 first"},
      {"DELETE FROM meta WHERE key = 'schema_hash'", ErrorCode::kValidationFailed,
       "not a orvel backup"},
  };
  int n = 0;
  for (const auto& c : cases) {
    orvel::testing::TempDir dir;
    auto db = testing::open_store(dir.path() / "a.db");
    testing::exec_sql(db, c.change);
    const auto copy = dir.path() / ("copy" + std::to_string(++n) + ".orvelbackup");
    // The secret is filled anew in each round, since it is moved into the call that makes the
    // copy.
    store::SecretText secret;
    secret.append("correct horse");
    ASSERT_TRUE(queries::passphrase_backup(db, copy, std::move(secret)).has_value());
    EXPECT_THAT(load(copy, std::string("correct horse"), 1, kAppVersion),
                testing::RefusalIs(c.code, c.message))
        << c.change;
  }
}

// The copy's schema state at its edges, a file that is no database, and a passphrase
// shorter than a new backup may take, which still opens a copy keyed with it.
TEST(ImportantImport, BackupStatesAtTheirEdgesAndFilesThatAreNoDatabase) {
  struct Case {
    std::string change;
    std::string passphrase;
    std::optional<std::string> message;  // none: the copy reads
  };
  // Taken from the migrations built in, so the edges of the table move along when a migration is
  // added.
  const auto latest = store::baseline::latest_version(store::baseline::builtin_migrations());
  const auto version = [](std::uint32_t v) { return "PRAGMA user_version = " + std::to_string(v); };
  // The versions tried are one above the newest, the newest itself, the oldest that is still read
  // and one below it; a negative one counts as older too. The last case opens a copy with a
  // passphrase of three characters: the length rule is for making a backup through the operation,
  // not for opening one.
  const std::vector<Case> cases = {
      {version(latest + 1), "correct horse", "backup from a newer orvel: update first"},
      {version(latest), "correct horse", std::nullopt},
      // An older copy is read in its own schema, not migrated.
      {version(store::baseline::kBaselineVersion), "correct horse", std::nullopt},
      {version(store::baseline::kBaselineVersion - 1), "correct horse",
       "backup from orvel before 0.7.6: open it in 0.7.6 first"},
      {"DROP TABLE meta", "correct horse", "not a orvel backup"},
      {"UPDATE meta SET value = 'other' WHERE key = 'schema_hash'", "correct horse",
       "not a orvel backup"},
      // The hash is asked before the version: a foreign copy is no backup at any version.
      {"UPDATE meta SET value = 'other' WHERE key = 'schema_hash'; " + version(latest + 1),
       "correct horse", "not a orvel backup"},
      {"PRAGMA user_version = -1", "correct horse",
       "backup from orvel before 0.7.6: open it in 0.7.6 first"},
      {"SELECT 1", "abc", std::nullopt},
  };
  int n = 0;
  for (const auto& c : cases) {
    orvel::testing::TempDir dir;
    auto db = testing::open_store(dir.path() / "a.db");
    testing::exec_sql(db, c.change);
    const auto copy = dir.path() / ("copy" + std::to_string(++n) + ".orvelbackup");
    store::SecretText secret;
    secret.append(c.passphrase);
    ASSERT_TRUE(queries::passphrase_backup(db, copy, std::move(secret)).has_value()) << c.change;
    auto loaded = load(copy, c.passphrase, 1, kAppVersion);
    if (c.message) {
      ASSERT_FALSE(loaded.has_value()) << c.change;
      EXPECT_EQ(loaded.error().message, *c.message) << c.change;
    } else {
      ASSERT_TRUE(loaded.has_value()) << c.change << ": " << loaded.error().message;
      EXPECT_EQ(loaded->source, ImportSource::kBackup);
      ASSERT_TRUE(loaded->document.has_value());
      // The time and the version are the caller's; the schema version is the copy's.
      EXPECT_EQ(loaded->document->exported_at, 1);
      EXPECT_EQ(loaded->document->app_version, kAppVersion);
      // The copy is opened a second time, directly, to read its version. Comparing with the file
      // rather than with a constant holds for an older copy too, which must not be reported with
      // the newest version.
      auto copied = store::backup::open_with_passphrase(copy, c.passphrase);
      ASSERT_TRUE(copied.has_value());
      EXPECT_EQ(std::optional<std::int64_t>(loaded->document->schema_version),
                copied->query_int64("PRAGMA user_version").value_or(std::nullopt))
          << c.change;
    }
  }
  orvel::testing::TempDir dir;
  const auto text = dir.path() / "notes.txt";
  // The text begins with blanks and then a letter, so it is taken for a backup. With a passphrase
  // it cannot be opened, which looks the same as a wrong one; without a passphrase it loads with
  // no document.
  write_file(text, "  plain text, no JSON and no database");
  auto plain = load(text, std::string("correct horse"), 1, kAppVersion);
  ASSERT_FALSE(plain.has_value());
  EXPECT_EQ(field_of(plain.error()), (FieldError{"passphrase", "mismatch"}));
  auto locked = load(text, std::nullopt, 1, kAppVersion);
  ASSERT_TRUE(locked.has_value());
  EXPECT_FALSE(locked->document.has_value());
}

// Whatever a load of a copy answers, the copy stays as it was (an older one is not migrated,
// nothing is written beside it) and its connection is closed: no descriptor stays open.
TEST(ImportantImport, ALoadOfACopyLeavesItAsItWasAndHoldsNothingOpen) {
  struct Case {
    std::string change;
    std::string passphrase;
    std::optional<std::string> message;  // none: the copy reads
  };
  const auto latest = store::baseline::latest_version(store::baseline::builtin_migrations());
  const std::string older =
      "PRAGMA user_version = " + std::to_string(store::baseline::kBaselineVersion);
  const std::vector<Case> cases = {
      {"SELECT 1", "correct horse", std::nullopt},
      {older, "correct horse", std::nullopt},
      {"PRAGMA user_version = " + std::to_string(latest + 1), "correct horse",
       "backup from a newer orvel: update first"},
      {"DROP TABLE meta", "correct horse", "not a orvel backup"},
      {"SELECT 1", "wrong horse", "validation failed"},  // the field error of the passphrase
      // An older copy that cannot answer this build's queries ends the load with that error.
      {older + "; DROP TABLE style_profile", "correct horse", "store error"},
  };
  // Listing the folder opens a descriptor itself. It does so on each call, so both numbers include
  // it and the comparison still holds.
  const auto open_descriptors = [] {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
      ++n;
    return n;
  };
  const auto bytes_of = [](const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  };
  // The names catch files that a database connection may leave beside the copy, which comparing
  // the bytes of the copy would not show.
  const auto names_in = [](const std::filesystem::path& dir) {
    std::set<std::string> out;
    for (const auto& entry : std::filesystem::directory_iterator(dir))
      out.insert(entry.path().filename().string());
    return out;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.change + " / " + c.passphrase);
    orvel::testing::TempDir dir;
    // The copy has a folder of its own, away from a.db, so the list of names holds nothing but
    // what belongs to the copy.
    const auto copy = dir.path() / "copies" / "copy.orvelbackup";
    std::filesystem::create_directories(copy.parent_path());
    {
      // The store is closed at the end of the block, before the descriptors are counted. Left
      // open, it could open or close files while the load runs and blur the count.
      auto db = testing::open_store(dir.path() / "a.db");
      testing::exec_sql(db, c.change);
      store::SecretText secret;
      secret.append("correct horse");
      ASSERT_TRUE(queries::passphrase_backup(db, copy, std::move(secret)).has_value());
    }
    const std::string before = bytes_of(copy);
    const auto names = names_in(copy.parent_path());
    const std::size_t descriptors = open_descriptors();
    auto loaded = load(copy, c.passphrase, 1, kAppVersion);
    // Checked before looking at the outcome, so it covers refused loads as well as the ones that
    // succeed.
    EXPECT_EQ(open_descriptors(), descriptors);
    if (c.message) {
      ASSERT_FALSE(loaded.has_value());
      EXPECT_EQ(loaded.error().message, *c.message);
    } else {
      ASSERT_TRUE(loaded.has_value()) << loaded.error().message;
      EXPECT_TRUE(loaded->document.has_value());
    }
    EXPECT_EQ(bytes_of(copy), before);
    EXPECT_EQ(names_in(copy.parent_path()), names);
  }
}

// A database that is not encrypted is no copy of that passphrase either: "mismatch", as for a
// file that is no database at all.
TEST(ImportantImport, AnUnencryptedDatabaseIsAPassphraseMismatch) {
  // A plain two-page database (512-byte pages) holding one empty table "meta".
  const auto unhex = [](std::string_view hex) {
    // Turns pairs of hexadecimal digits into bytes; a single digit left at the end would be
    // dropped.
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
      out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    }
    return out;
  };
  std::string image(1024, '\0');
  const std::string page_one = unhex(
      "53514c69746520666f726d6174203300020001010040202000000001000000020000000000000000"
      "00000001000000040000000000000000000000010000000000000000000000000000000000000000"
      "00000000000000000000000000000001002e63010d0000000101cd0001cd");
  const std::string master_row = unhex(
      "31010617151501477461626c656d6574616d65746102435245415445205441424c45206d65746128"
      "6b65792c2076616c7565290d0000000002");
  // Each replace puts in as many bytes as it takes out, so the image keeps its 1024 bytes and what
  // is not written stays zero.
  image.replace(0, page_one.size(), page_one);
  image.replace(461, master_row.size(), master_row);
  orvel::testing::TempDir dir;
  const auto path = dir.path() / "plain.db";
  write_file(path, image);
  auto loaded = load(path, std::string("correct horse"), 1, kAppVersion);
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(field_of(loaded.error()), (FieldError{"passphrase", "mismatch"}));
}

// ---- a crash in the middle of an import --------------------------------------------------------

constexpr int kCrashThreads = 4000;
// Tells the child where the database is. Without it the child's test skips itself, so a normal run
// of the binary passes over it.
constexpr const char* kCrashEnv = "ORVEL_PORTABILITY_CRASH_DB";

// Run by the parent below in a child process of this binary: imports the thread states
// of the document beside the database, and is killed at some point of it.
TEST(PortabilityCrashChild, ImportsUntilKilled) {
  const char* path = std::getenv(kCrashEnv);
  if (path == nullptr) GTEST_SKIP() << "run by ImportantImport.ACrashMidImportLeavesAllOrNothing";
  auto db = testing::open_store(path);
  // The document lies beside the database under the same name with .json added, where the parent
  // wrote it before starting the child.
  std::ifstream in(std::string(path) + ".json", std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto doc = parse(text);
  ASSERT_TRUE(doc.has_value());
  // One write covers thread states and settings. A kill before the commit has to leave neither,
  // and the parent checks for exactly that.
  auto done = db.write([&](store::WriteTx& tx) -> std::expected<bool, store::StoreError> {
    if (!import(tx, *doc, {S::kThreadStates, S::kSettings})) {
      return std::unexpected(store::StoreError::invalid("import failed"));
    }
    return true;
  });
  ASSERT_TRUE(done.has_value());
}

TEST(ImportantImport, ACrashMidImportLeavesAllOrNothing) {
  orvel::testing::TempDir dir;
  const auto path = dir.path() / "crash.db";
  {
    // The store is closed at the end of this block, before the child opens the same file. The
    // recursive query makes one thread for each state in the document, so that the states have
    // threads to land on.
    auto db = testing::open_store(path);
    testing::add_account(db, 1, "ann@example.com", "ok");
    testing::exec_sql(db,
                      "WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < " +
                          std::to_string(kCrashThreads) +
                          ") INSERT INTO conversation(id, account_id, remote_id) SELECT i, 1, "
                          "'t' || i FROM k");
  }
  ImportantDoc doc;
  doc.accounts = {"ann@example.com"};
  // Each row names a thread of its own and adds one state; their number is what gives the kill
  // time to land during the import.
  for (int i = 1; i <= kCrashThreads; ++i) {
    ThreadStateRow row;
    row.account = "ann@example.com";
    row.thread = "t" + std::to_string(i);
    row.pinned_at = i;
    row.updated_at = 1;
    doc.thread_states.push_back(std::move(row));
  }
  doc.settings = {{"global", "reading.textSize", json(16), 1}};
  write_file(path.string() + ".json", encode(doc).value());

  // The seed is fixed, so the waiting times are the same in each run; where the kill lands still
  // depends on the machine.
  std::mt19937 random(20261219);
  bool some_landed = false;
  // Ends once an import has landed: from then on the database holds the rows, and a further round
  // could not show an import cut short. If none lands in six rounds, each round has still checked
  // the empty state.
  for (int round = 0; round < 6 && !some_landed; ++round) {
    orvel::testing::ChildProcess child(orvel::testing::self_binary(),
                                       {"--gtest_filter=PortabilityCrashChild.*"},
                                       {{kCrashEnv, path.string()}}, dir.path() / "child.log");
    ASSERT_TRUE(child.started());
    // Between 100 and 999 milliseconds, as the remainder is at most 899.
    std::this_thread::sleep_for(std::chrono::milliseconds(100 + random() % 900));
    // SIGKILL cannot be caught, so the child gets no chance to finish or undo anything. What the
    // parent reads is what the next opening of the file makes of it.
    child.signal(SIGKILL);
    child.wait(std::chrono::seconds(60));
    auto db = testing::open_store(path);
    auto states = db.read([](const store::Connection& c) {
      return c.query_text("SELECT count(*) FROM conversation_state");
    });
    auto setting = db.read([](const store::Connection& c) {
      return c.query_text("SELECT count(*) FROM setting WHERE key = 'reading.textSize'");
    });
    ASSERT_TRUE(states.has_value() && setting.has_value());
    const std::string n = states->value_or("?");
    EXPECT_TRUE(n == "0" || n == std::to_string(kCrashThreads)) << "round " << round << ": " << n;
    // The setting belongs to the same transaction, so it has to be there exactly when the states
    // are.
    EXPECT_EQ(**setting, n == "0" ? "0" : "1") << "round " << round;
    some_landed = n != "0";
  }
}

// ---- the automatic export ------------------------------------------------------------------

constexpr std::int64_t kStamp = 1'740'816'902'000;  // 20250301T081502Z
constexpr std::int64_t kHour = 3'600'000;

TEST(AutomaticExport, NamesDueChecksAndTheSevenKept) {
  struct Name {
    const char* name;
    std::optional<std::int64_t> at;
  };
  // A name is accepted only when it reads as a real moment: a leap day is right in a leap year,
  // but a year divisible by 100 and not by 400 has none. A counter has to be digits and at least
  // one of them, without a sign, and it does not change the time.
  const std::vector<Name> names = {
      {"orvel-important-auto-20250301T081502Z.json", kStamp},
      {"orvel-important-auto-20250301T081502Z-12.json", kStamp},
      {"orvel-important-auto-20250301T081502Z-.json", std::nullopt},
      {"orvel-important-auto-20250301T081502Z-1a.json", std::nullopt},
      {"orvel-important-auto-20251301T081502Z.json", std::nullopt},
      {"orvel-important-auto-20250230T081502Z.json", std::nullopt},
      {"orvel-important-auto-20240229T000000Z.json", 1'709'164'800'000},
      {"orvel-important-auto-20000229T000000Z.json", 951'782'400'000},
      {"orvel-important-auto-21000229T000000Z.json", std::nullopt},
      {"orvel-important-auto-20250301T240000Z.json", std::nullopt},
      {"orvel-important-auto-20250301T081502Z-+2.json", std::nullopt},
      {"orvel-important-auto-20250301T081502z.json", std::nullopt},
      {"orvel-important-auto-.json", std::nullopt},
      {"orvel-important-20250301T081502Z.json", std::nullopt},
  };
  for (const auto& n : names) EXPECT_EQ(autoexport::parse_name(n.name), n.at) << n.name;

  orvel::testing::TempDir dir;
  const auto folder = dir.path() / "auto-exports";
  const std::vector<std::uint8_t> bytes = {'{', '}'};
  EXPECT_TRUE(autoexport::due(folder, kStamp));  // missing folder
  // The folder does not exist at this point and is made on the way. A second export in the same
  // second takes the counter 2 and does not overwrite the first.
  auto first = autoexport::write(folder, bytes, kStamp);
  ASSERT_TRUE(first.has_value()) << first.error().message;
  EXPECT_EQ(first->filename(), "orvel-important-auto-20250301T081502Z.json");
  EXPECT_EQ(autoexport::write(folder, bytes, kStamp)->filename(),
            "orvel-important-auto-20250301T081502Z-2.json");
  struct Due {
    std::int64_t now;
    bool due;
  };
  // The interval is 24 hours: a minute earlier nothing is due, at the full 24 hours it is. A copy
  // stamped half an hour ahead is taken as fresh.
  for (const auto& d : std::vector<Due>{{kStamp + 24 * kHour - 60'000, false},
                                        {kStamp + 24 * kHour, true},
                                        {kStamp - kHour / 2, false}}) {
    EXPECT_EQ(autoexport::due(folder, d.now), d.due) << d.now - kStamp;
  }
  // A newest copy stamped more than an hour ahead means the clock went back: the export is
  // due, even beside a fresh copy stamped before now; half an hour ahead it is not.
  orvel::testing::TempDir other;
  // Three copies are added one after another, and the question is put for the same time after
  // each. One hour ahead to the millisecond is still tolerated; one second more is not.
  ASSERT_TRUE(autoexport::write(other.path(), bytes, kStamp - kHour).has_value());
  EXPECT_FALSE(autoexport::due(other.path(), kStamp));
  ASSERT_TRUE(autoexport::write(other.path(), bytes, kStamp + kHour).has_value());
  EXPECT_FALSE(autoexport::due(other.path(), kStamp));
  ASSERT_TRUE(autoexport::write(other.path(), bytes, kStamp + kHour + 1000).has_value());
  EXPECT_TRUE(autoexport::due(other.path(), kStamp));
  // A copy stamped in the year 4 read by a clock at either end of 64 bits is old: the
  // distance stops at the end rather than wrapping to "just written".
  orvel::testing::TempDir early;
  ASSERT_TRUE(autoexport::write(early.path(), bytes, -62'040'988'800'000).has_value());
  // The distance from a stamp far below zero to the largest 64-bit number does not fit into 64
  // bits. Wrapped around it would come out negative; held at the end it stays larger than a day.
  // For the lowest number the copy lies far ahead of the clock, which makes an export due as well.
  for (const auto& d : std::vector<Due>{{std::numeric_limits<std::int64_t>::max(), true},
                                        {std::numeric_limits<std::int64_t>::max() - kHour, true},
                                        {std::numeric_limits<std::int64_t>::min(), true}}) {
    EXPECT_EQ(autoexport::due(early.path(), d.now), d.due) << d.now;
  }

  write_file(folder / "notes.txt", "mine");
  // Neither file has the name of an automatic export: this one looks like it but has a dash with
  // no counter. Pruning must leave both alone, however many copies there are.
  write_file(folder / "orvel-important-auto-20250301T081502Z-.json", "not ours");
  // With the two copies from before, these eight make ten. Seven may stay, so both copies of the
  // first moment and that of day 1 go, and days 2 to 8 remain, listed newest first.
  for (int day = 1; day <= 8; ++day) {
    ASSERT_TRUE(autoexport::write(folder, bytes, kStamp + day * 24 * kHour).has_value());
  }
  const auto kept = autoexport::list(folder);
  ASSERT_EQ(kept.size(), 7u);
  EXPECT_EQ(kept.front().first, kStamp + 8 * 24 * kHour);
  EXPECT_EQ(kept.back().first, kStamp + 2 * 24 * kHour);
  EXPECT_TRUE(std::filesystem::exists(folder / "notes.txt"));
  EXPECT_TRUE(std::filesystem::exists(folder / "orvel-important-auto-20250301T081502Z-.json"));
  // Within one second the greater path counts as the newer: the base name, then "-8" down to
  // "-3"; "-2" is the one pruned.
  orvel::testing::TempDir same;
  for (int n = 1; n <= 8; ++n)
    ASSERT_TRUE(autoexport::write(same.path(), bytes, kStamp).has_value());
  std::vector<std::string> names_kept;
  for (const auto& [at, path] : autoexport::list(same.path())) {
    EXPECT_EQ(at, kStamp);
    // Cuts off the 21 bytes of the prefix and 15 of the stamp and leaves the part from the Z on.
    // The base name counts as the newest because the dot sorts after the dash.
    names_kept.push_back(path.filename().string().substr(36));
  }
  EXPECT_EQ(names_kept, (std::vector<std::string>{"Z.json", "Z-8.json", "Z-7.json", "Z-6.json",
                                                  "Z-5.json", "Z-4.json", "Z-3.json"}));
  struct stat info {};
  ASSERT_EQ(::stat(kept.front().second.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(folder.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
}

// A clock that raises the shutdown signal the moment the task reads the time, that is
// just as a check begins.
class StoppingClock final : public kernel::Clock {
 public:
  // Holds a copy of the token. Copies share one signal, so cancelling this one reaches the task
  // that was given another copy.
  StoppingClock(kernel::CancelToken stop, std::int64_t at) : stop_(std::move(stop)), at_(at) {}
  // Returns a fixed time after raising the signal. The stamp of the export is thus known, and the
  // shutdown falls between the start of the check and its write.
  kernel::TimeMs now() const override {
    stop_.cancel();
    return at_;
  }
  const date::time_zone* tz() const override { return nullptr; }

 private:
  kernel::CancelToken stop_;
  std::int64_t at_;
};

// A shutdown that comes once a check has begun is seen at the next wait: the export under
// way is still written.
TEST(AutomaticExport, ACheckThatBeganRunsToItsEnd) {
  asio::io_context io;
  testing::TempDb db;
  orvel::testing::TempDir dir;
  const auto folder = dir.path() / "auto-exports";
  kernel::CancelToken stop;
  // The first check comes at once and the next after an hour. Within the test only the shutdown
  // can end the task, so a finished task shows that the signal was seen at that wait.
  auto task = autoexport::spawn(io.get_executor(), db.db(), folder,
                                std::make_shared<StoppingClock>(stop, kStamp), stop,
                                {.first = 0ms, .every = 3600s});
  ASSERT_TRUE(orvel::testing::run_until(io, [&] { return task.finished(); }));
  const auto written = autoexport::list(folder);
  // One file, stamped with the clock's fixed time: the check ran to its end in spite of the
  // signal.
  ASSERT_EQ(written.size(), 1u);
  EXPECT_EQ(written.front().first, kStamp);
}

// A folder that cannot be made ends the cycle with one warning and leaves nothing behind; a
// written export logs its size.
TEST(AutomaticExport, AFailedWriteIsLoggedOnceAndAWrittenOneItsBytes) {
  orvel::testing::TempDir dir;
  write_file(dir.path() / "blocked", "a file, not a folder");
  const std::vector<std::uint8_t> bytes = {'{', '}'};
  orvel::testing::LogCapture logs;
  // The parent is a regular file, so the folder for the export cannot be made. The error comes
  // back to the caller and is not marked as worth retrying.
  const auto refused = autoexport::write(dir.path() / "blocked" / "auto-exports", bytes, kStamp);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code, ErrorCode::kInternal);
  EXPECT_EQ(refused.error().message, "automatic export failed");
  EXPECT_FALSE(refused.error().retryable);
  ASSERT_TRUE(autoexport::write(dir.path() / "auto-exports", bytes, kStamp).has_value());
  EXPECT_EQ(logs.line("automatic important-data export written"),
            "info orvel_runtime::autoexport automatic important-data export written bytes=2");

  asio::io_context io;
  testing::TempDb db;
  kernel::CancelToken stop;
  // The same failure through the task: the check fails, and the task then ends because the clock
  // has raised the signal. The warning carries the code of the error and not the path.
  auto task = autoexport::spawn(io.get_executor(), db.db(), dir.path() / "blocked" / "inner",
                                std::make_shared<StoppingClock>(stop, kStamp), stop,
                                {.first = 0ms, .every = 3600s});
  ASSERT_TRUE(orvel::testing::run_until(io, [&] { return task.finished(); }));
  EXPECT_EQ(logs.line("automatic important-data export failed"),
            "warning orvel_runtime::autoexport automatic important-data export failed "
            "code=Internal");
  // The two entries are the blocking file and the folder of the export that worked, so the failed
  // attempts left no file or folder behind.
  std::size_t entries = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    (void)entry;
    ++entries;
  }
  EXPECT_EQ(entries, 2u);
}

}  // namespace
}  // namespace orvel::runtime::portability
