// The draft document: what its reader accepts and refuses, and the text its writers give.
#include <cstdint>
#include <limits>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fixture.h"
#include "orvel/contract/catalogue.h"
#include "orvel/contract/docv1.h"
#include "orvel/contract/wire.h"

namespace orvel::contract::docv1 {
namespace {

using contract::testing::expect_read;
using contract::testing::expect_round_trip;
using contract::testing::NamedReadCase;
using contract::testing::read_as;
using contract::testing::RoundTripCase;
using K = DecodeErrorKind;

// A document whose top-level block holds `node`.
std::string doc_with(const std::string& node) {
  // The node text is pasted in unparsed, so the caller answers for its JSON. One object gives a
  // one-node list: {"type":"quote"} becomes {"type":"doc","content":[{"type":"quote"}]}. Objects
  // joined by commas would give several nodes, and an empty string an empty list.
  return R"({"type":"doc","content":[)" + node + "]}";
}

// Each case pairs an input with the text the document has once it is read and written again. The
// second text is therefore the normal form: ignored keys gone, missing lists filled with [], and
// keys in the writer's order whatever order the input had.
TEST(DocReader, AcceptsAnyNodeAnywhereAndFillsEmptyLists) {
  // No rule ties a node to a place: a codeBlock may hold a paragraph and a listItem may stand at
  // the top. Values are not judged either, so "not a url" passes as a href, "red" as a colour, and
  // the second bold mark stays in the list. Some values do change form: a UUID given in capitals
  // is written in lower case, and an absent signatureId is written as null. A payload under a key
  // its variant lacks is never checked, which is why quote accepts "content":[1] and hardBreak a
  // child of type "x".
  const RoundTripCase cases[] = {
      {R"({"type":"doc"})", R"({"type":"doc","content":[]})"},
      {R"({"type":{"doc":null},"content":[]})", R"({"type":"doc","content":[]})"},
      {R"(["doc"])", R"({"type":"doc","content":[]})"},
      {R"(["doc",[["paragraph"],["text","hi",[["bold"]]]]])",
       R"({"type":"doc","content":[{"type":"paragraph","content":[]},)"
       R"({"type":"text","text":"hi","marks":[{"type":"bold"}]}]})"},
      {R"({"version":2,"type":"doc","content":[{"type":"heading","attrs":{"level":2,"x":1}},)"
       R"({"type":"text","text":"a","marks":[{"type":"link","attrs":{"href":"h","title":"t"}}]}]})",
       R"({"type":"doc","content":[{"type":"heading","attrs":{"level":2},"content":[]},)"
       R"({"type":"text","text":"a","marks":[{"type":"link","attrs":{"href":"h"}}]}]})"},
      {R"({"type":"doc","content":[{"type":"orderedList","attrs":{"start":4294967295,"x":1}},)"
       R"({"type":"signature","attrs":{"signatureId":null,"fromAddress":"","edited":true,"y":2}}]})",
       R"({"type":"doc","content":[{"type":"orderedList","attrs":{"start":4294967295},"content":[]},)"
       R"({"type":"signature","attrs":{"signatureId":null,"fromAddress":"","edited":true},"content":[]}]})"},
      {R"({"type":"doc","content":[{"type":"paragraph","id":1,"attrs":{}}]})",
       R"({"type":"doc","content":[{"type":"paragraph","content":[]}]})"},
      {R"({"type":"doc","content":[{"type":"hardBreak","content":[{"type":"x"}]}]})",
       R"({"type":"doc","content":[{"type":"hardBreak"}]})"},
      // Keys a variant does not list are ignored whatever they hold, before or after the tag.
      {R"({"type":"doc","content":[{"type":"hardBreak","attrs":5,"marks":null},)"
       R"({"content":null,"attrs":{"messageId":1,"collapsed":false},"type":"quote"},)"
       R"({"type":"text","text":"x","content":[{"type":"image"}],"attrs":[]},)"
       R"({"type":"paragraph","marks":7,"text":null}]})",
       R"({"type":"doc","content":[{"type":"hardBreak"},)"
       R"({"type":"quote","attrs":{"messageId":1,"collapsed":false}},)"
       R"({"type":"text","text":"x","marks":[]},{"type":"paragraph","content":[]}]})"},
      {R"({"type":"doc","content":[{"type":"heading","attrs":{"level":0}},)"
       R"({"type":"heading","attrs":{"level":255},"content":[{"type":"text","text":""}]}]})",
       R"({"type":"doc","content":[{"type":"heading","attrs":{"level":0},"content":[]},)"
       R"({"type":"heading","attrs":{"level":255},"content":[{"type":"text","text":"","marks":[]}]}]})"},
      {R"({"type":"doc","content":[{"type":"orderedList","attrs":null},)"
       R"({"type":"orderedList","attrs":{"start":3},"content":[{"type":"listItem"}]}]})",
       R"({"type":"doc","content":[{"type":"orderedList","attrs":null,"content":[]},)"
       R"({"type":"orderedList","attrs":{"start":3},"content":[{"type":"listItem","content":[]}]}]})"},
      {R"({"type":"doc","content":[{"type":"signature","attrs":{"fromAddress":"a@x.org","edited":false}}]})",
       R"({"type":"doc","content":[{"type":"signature","attrs":{"signatureId":null,)"
       R"("fromAddress":"a@x.org","edited":false},"content":[]}]})"},
      {R"({"type":"doc","content":[{"type":"quote","attrs":{"messageId":-42,"collapsed":true},"content":[1]}]})",
       R"({"type":"doc","content":[{"type":"quote","attrs":{"messageId":-42,"collapsed":true}}]})"},
      {R"({"type":"doc","content":[{"type":"decision","attrs":{"commitmentId":)"
       R"("0190A5B8-1C2D-7E3F-8A4B-5C6D7E8F9A0B"}}]})",
       R"({"type":"doc","content":[{"type":"decision","attrs":{"commitmentId":)"
       R"("0190a5b8-1c2d-7e3f-8a4b-5c6d7e8f9a0b"},"content":[]}]})"},
      {R"({"type":"doc","content":[{"type":"codeBlock","content":[{"type":"paragraph"}]},)"
       R"({"type":"bulletList","content":[{"type":"listItem"}]},{"type":"blockquote"},)"
       R"({"type":"horizontalRule"},{"type":"listItem"}]})",
       R"({"type":"doc","content":[{"type":"codeBlock","content":[{"type":"paragraph","content":[]}]},)"
       R"({"type":"bulletList","content":[{"type":"listItem","content":[]}]},)"
       R"({"type":"blockquote","content":[]},{"type":"horizontalRule"},)"
       R"({"type":"listItem","content":[]}]})"},
      {R"({"type":"doc","content":[{"type":"text","text":"x","marks":[{"type":"bold","attrs":{"a":1}},)"
       R"({"type":"link","attrs":{"href":"not a url"}},{"type":"color","attrs":{"color":"red"}},)"
       R"({"type":"highlight","attrs":{"color":"#ffff00"}},{"type":"bold"}]}]})",
       R"({"type":"doc","content":[{"type":"text","text":"x","marks":[{"type":"bold"},)"
       R"({"type":"link","attrs":{"href":"not a url"}},{"type":"color","attrs":{"color":"red"}},)"
       R"({"type":"highlight","attrs":{"color":"#ffff00"}},{"type":"bold"}]}]})"},
  };
  // The template argument picks the reader and writer, so the same table type can serve other
  // contract types.
  for (const auto& c : cases) expect_round_trip<DocV1>(c);
}

// One faulty node or mark, however deep, makes the whole read fail; no partial document comes back
// and no bad node is dropped. The kind tells the faults apart: kMissingField for an absent key,
// kInvalidType for the wrong JSON form, and kInvalidValue for an integer outside the field's
// range.
TEST(DocReader, RefusesTheWholeDocumentForOneBadPart) {
  // The texts made by doc_with are kept in named locals because the table below takes their
  // c_str() pointers. A temporary would be gone before the loop at the end of the test reads it.
  // Here the unknown type sits three levels down: bulletList, listItem, then image.
  const std::string deep_image = doc_with(
      R"({"type":"bulletList","content":[{"type":"listItem","content":[{"type":"image"}]}]})");
  // The level is a u8, so 255 is the highest that reads and 256 is the first to fail. The number
  // is a proper integer, hence kInvalidValue and not kInvalidType.
  const std::string heading_256 = doc_with(R"({"type":"heading","attrs":{"level":256}})");
  // 2.0 has a whole value, yet its written form makes it a float, and a float is never narrowed to
  // an integer field. The kind is therefore kInvalidType, unlike that of 256.
  const std::string heading_frac = doc_with(R"({"type":"heading","attrs":{"level":2.0}})");
  const std::string heading_text = doc_with(R"({"type":"heading","attrs":{"level":"2"}})");
  const std::string heading_bare = doc_with(R"({"type":"heading","content":[]})");
  const std::string heading_null = doc_with(R"({"type":"heading","attrs":null})");
  // A negative integer still has the right JSON form, so -1 counts as out of range for the
  // unsigned level and gives kInvalidValue.
  const std::string heading_negative = doc_with(R"({"type":"heading","attrs":{"level":-1}})");
  const std::string quote_bare = doc_with(R"({"type":"quote"})");
  const std::string text_null = doc_with(R"({"type":"text","text":null})");
  // An orderedList may have null attrs, but once attrs is an object its start is required; {} does
  // not stand for null.
  const std::string start_empty = doc_with(R"({"type":"orderedList","attrs":{}})");
  const std::string start_negative = doc_with(R"({"type":"orderedList","attrs":{"start":-1}})");
  // The error names fromAddress and not signatureId, because an absent signatureId reads as null
  // while the other two keys are required.
  const std::string sig_empty = doc_with(R"({"type":"signature","attrs":{}})");
  // With fromAddress present, the next required key to be missed is edited. Together with the case
  // above this shows that neither key has a default.
  const std::string sig_no_edited =
      doc_with(R"({"type":"signature","attrs":{"fromAddress":"a@x.org"}})");
  // signatureId may be null or absent, but a value must be a JSON number: "5" is not converted.
  const std::string sig_id_text = doc_with(
      R"({"type":"signature","attrs":{"signatureId":"5","fromAddress":"a","edited":false}})");
  const std::string sig_edited_text =
      doc_with(R"({"type":"signature","attrs":{"fromAddress":"a","edited":"false"}})");
  const std::string quote_id_text =
      doc_with(R"({"type":"quote","attrs":{"messageId":"42","collapsed":true}})");
  // Booleans are not taken from numbers, so 1 does not stand for true, just as "false" in the case
  // above does not stand for false.
  const std::string quote_collapsed_number =
      doc_with(R"({"type":"quote","attrs":{"messageId":42,"collapsed":1}})");
  // 9223372036854775808 is 2^63, one more than the largest i64. It must be refused and not wrapped
  // round to the lowest negative id.
  const std::string quote_id_big =
      doc_with(R"({"type":"quote","attrs":{"messageId":9223372036854775808,"collapsed":true}})");
  const std::string decision_bad =
      doc_with(R"({"type":"decision","attrs":{"commitmentId":"nope"}})");
  // Only the list of a text node has a default. The text itself is required, and giving marks does
  // not make up for it.
  const std::string text_missing = doc_with(R"({"type":"text","marks":[]})");
  // A default covers an absent key and not a null one: without marks this node would read with an
  // empty list, while null is refused as the wrong type.
  const std::string marks_null = doc_with(R"({"type":"text","text":"x","marks":null})");
  const std::string link_bare = doc_with(R"({"type":"text","text":"x","marks":[{"type":"link"}]})");
  // href is not a key of highlight, so it is passed over and the error that comes up is the
  // missing color. Link and highlight attrs cannot stand in for each other.
  const std::string highlight_href =
      doc_with(R"({"type":"text","text":"x","marks":[{"type":"highlight","attrs":{"href":"h"}}]})");
  const std::string unknown_mark =
      doc_with(R"({"type":"text","text":"x","marks":[{"type":"superscript"}]})");
  // A case gives a name, the reader, the input, the expected error kind and, in some, a piece of
  // the expected message; {} as the kind means that the read must succeed. In array form the
  // variant messages count the parts after the tag, so a heading has 2 (attrs, content) and a
  // quote 1, while DocV1 counts its tag as well. The numeric tags are picked to hit real
  // positions: counted from 0, 12 is text and 0 is bold, so both inputs would read if positions
  // were accepted as tags.
  const NamedReadCase cases[] = {
      {"content null", read_as<DocV1>, R"({"type":"doc","content":null})", K::kInvalidType,
       "a sequence"},
      {"no type", read_as<DocV1>, R"({"content":[]})", K::kMissingField, "`type`"},
      {"capital doc", read_as<DocV1>, R"({"type":"Doc"})", K::kUnknownVariant, "expected `doc`"},
      {"empty array", read_as<DocV1>, R"([])", K::kInvalidLength, "struct DocV1 with 2 elements"},
      {"image deep inside", read_as<DocV1>, deep_image.c_str(), K::kUnknownVariant,
       "`paragraph`, `heading`, `bulletList`, `orderedList`, `listItem`, `blockquote`, "
       "`codeBlock`, `hardBreak`, `horizontalRule`, `signature`, `quote`, `decision`, `text`"},
      {"heading 256", read_as<DocV1>, heading_256.c_str(), K::kInvalidValue, "u8"},
      {"heading fraction", read_as<DocV1>, heading_frac.c_str(), K::kInvalidType},
      {"heading text", read_as<DocV1>, heading_text.c_str(), K::kInvalidType},
      {"heading without attrs", read_as<DocV1>, heading_bare.c_str(), K::kMissingField, "`attrs`"},
      // A required key given as null is refused as if it were absent or of the wrong type.
      {"type null", read_as<DocV1>, R"({"type":null})", K::kInvalidType},
      {"heading attrs null", read_as<DocV1>, heading_null.c_str(), K::kInvalidType},
      {"heading level negative", read_as<DocV1>, heading_negative.c_str(), K::kInvalidValue},
      {"quote without attrs", read_as<DocV1>, quote_bare.c_str(), K::kMissingField, "`attrs`"},
      {"text null", read_as<DocV1>, text_null.c_str(), K::kInvalidType},
      {"list attrs empty", read_as<DocV1>, start_empty.c_str(), K::kMissingField, "`start`"},
      {"list start negative", read_as<DocV1>, start_negative.c_str(), K::kInvalidValue},
      {"signature attrs empty", read_as<DocV1>, sig_empty.c_str(), K::kMissingField,
       "`fromAddress`"},
      {"signature without edited", read_as<DocV1>, sig_no_edited.c_str(), K::kMissingField,
       "`edited`"},
      {"signature id text", read_as<DocV1>, sig_id_text.c_str(), K::kInvalidType},
      {"edited text", read_as<DocV1>, sig_edited_text.c_str(), K::kInvalidType, "a boolean"},
      {"quote id text", read_as<DocV1>, quote_id_text.c_str(), K::kInvalidType},
      {"collapsed number", read_as<DocV1>, quote_collapsed_number.c_str(), K::kInvalidType},
      {"quote id above i64", read_as<DocV1>, quote_id_big.c_str(), K::kInvalidValue},
      {"decision not uuid", read_as<DocV1>, decision_bad.c_str(), K::kInvalidUuid,
       "UUID parsing failed: "},
      {"text without text", read_as<DocV1>, text_missing.c_str(), K::kMissingField, "`text`"},
      {"marks null", read_as<DocV1>, marks_null.c_str(), K::kInvalidType},
      {"link without attrs", read_as<DocV1>, link_bare.c_str(), K::kMissingField, "`attrs`"},
      {"highlight with href only", read_as<DocV1>, highlight_href.c_str(), K::kMissingField,
       "`color`"},
      {"unknown mark", read_as<DocV1>, unknown_mark.c_str(), K::kUnknownVariant, "`highlight`"},
      {"heading array short", read_as<DocV1>, R"(["doc",[["heading"]]])", K::kInvalidLength,
       "struct variant DocNode::Heading with 2 elements"},
      {"hard break array with more", read_as<DocV1>, R"(["doc",[["hardBreak",null]]])",
       K::kInvalidLength},
      {"quote array short", read_as<DocV1>, R"(["doc",[["quote"]]])", K::kInvalidLength,
       "struct variant DocNode::Quote with 1 element"},
      {"text array short", read_as<DocV1>, R"(["doc",[["text"]]])", K::kInvalidLength,
       "struct variant DocNode::Text with 2 elements"},
      {"signature array short", read_as<DocV1>, R"(["doc",[["signature"]]])", K::kInvalidLength,
       "struct variant DocNode::Signature with 2 elements"},
      {"decision array short", read_as<DocV1>, R"(["doc",[["decision"]]])", K::kInvalidLength,
       "struct variant DocNode::Decision with 2 elements"},
      {"ordered list array short", read_as<DocV1>, R"(["doc",[["orderedList"]]])",
       K::kInvalidLength, "struct variant DocNode::OrderedList with 2 elements"},
      {"paragraph array with more", read_as<DocV1>, R"(["doc",[["paragraph",[],1]]])",
       K::kInvalidLength},
      {"link mark array short", read_as<DocV1>, R"(["doc",[["text","x",[["link"]]]]])",
       K::kInvalidLength, "struct variant Mark::Link with 1 element"},
      {"color mark array short", read_as<DocV1>, R"(["doc",[["text","x",[["color"]]]]])",
       K::kInvalidLength, "struct variant Mark::Color with 1 element"},
      {"highlight mark array short", read_as<DocV1>, R"(["doc",[["text","x",[["highlight"]]]]])",
       K::kInvalidLength, "struct variant Mark::Highlight with 1 element"},
      {"signature attrs array short", read_as<DocV1>, R"(["doc",[["signature",[null,"a@x.org"]]]])",
       K::kInvalidLength, "struct SignatureAttrs with 3 elements"},
      {"signature attrs as an array",
       read_as<DocV1>,
       R"(["doc",[["signature",[5,"a@x.org",true],[]]]])",
       {}},
      {"heading level as an array", read_as<DocV1>, R"(["doc",[["heading",[],[]]]])",
       K::kInvalidLength, "struct HeadingAttrs with 1 element"},
      {"node neither object nor array", read_as<DocV1>, R"({"type":"doc","content":["text"]})",
       K::kInvalidType, "internally tagged enum DocNode"},
      {"mark neither object nor array", read_as<DocV1>,
       R"({"type":"doc","content":[{"type":"text","text":"x","marks":[true]}]})", K::kInvalidType,
       "internally tagged enum Mark"},
      {"node without type", read_as<DocV1>, R"({"type":"doc","content":[{"content":[]}]})",
       K::kMissingField, "`type`"},
      {"signature id above i64", read_as<DocV1>,
       R"({"type":"doc","content":[{"type":"signature","attrs":{"signatureId":9223372036854775808,"fromAddress":"a","edited":false}}]})",
       K::kInvalidValue, "i64"},
      {"list start above u32", read_as<DocV1>,
       R"({"type":"doc","content":[{"type":"orderedList","attrs":{"start":4294967296}}]})",
       K::kInvalidValue, "u32"},
      {"heading level with an exponent", read_as<DocV1>,
       R"({"type":"doc","content":[{"type":"heading","attrs":{"level":1e0}}]})", K::kInvalidType},
      {"text not a string", read_as<DocV1>,
       R"({"type":"doc","content":[{"type":"text","text":1}]})", K::kInvalidType, "a string"},
      {"doc tag object with a value", read_as<DocV1>, R"({"type":{"doc":1}})", K::kInvalidType},
      // Tags are names at every depth, also where a node or mark lies in a buffered payload.
      {"nested node tag as a position", read_as<DocV1>,
       R"({"type":"doc","content":[{"type":"paragraph","content":[{"type":12,"text":"x"}]}]})",
       K::kInvalidType, "variant identifier"},
      {"nested node array tag as a position", read_as<DocV1>,
       R"(["doc",[["paragraph",[[12,"x"]]]]])", K::kInvalidType, "variant identifier"},
      {"mark tag as a position", read_as<DocV1>,
       R"({"type":"doc","content":[{"type":"text","text":"x","marks":[{"type":0}]}]})",
       K::kInvalidType, "variant identifier"},
      {"array longer than the document", read_as<DocV1>, R"(["doc",[],1])", K::kInvalidLength,
       "fewer elements in array"},
      {"root tag as a node", read_as<DocV1>, R"({"type":"doc","content":[{"type":"doc"}]})",
       K::kUnknownVariant},
      {"root tag with a space", read_as<DocV1>, R"({"type":"doc "})", K::kUnknownVariant},
      {"link href null", read_as<DocV1>,
       R"({"type":"doc","content":[{"type":"text","text":"x","marks":[{"type":"link","attrs":{"href":null}}]}]})",
       K::kInvalidType},
      {"capital mark", read_as<DocV1>,
       R"({"type":"doc","content":[{"type":"text","text":"x","marks":[{"type":"Bold"}]}]})",
       K::kUnknownVariant,
       "one of `bold`, `italic`, `underline`, `strike`, `code`, `link`, `color`, `highlight`"},
  };
  // The string locals above are still alive here, which the pointers held in the table depend on.
  for (const auto& c : cases) expect_read(c);
}

// A node whose tag follows its payload is read from buffered content: the number forms and
// widths must be those of a node read in place.
TEST(DocReader, BufferedPayloadsKeepNumberFormsAndWidths) {
  // In these inputs the payload comes before the tag, so its type is not known when the numbers
  // are met, and the buffer has to keep integer and float forms apart. The limits are tested on
  // both sides: start reads at 4294967295 and fails at 4294967296, and messageId reads at both
  // ends of i64 and fails at 2^63. The signatureId 18446744073709551615 is the largest u64; it
  // fits an unsigned buffer but must not turn into -1 as an i64. The unknown child of hardBreak
  // passes, since that variant has no content to read.
  const NamedReadCase cases[] = {
      {"level with a fraction", read_as<DocV1>,
       R"({"type":"doc","content":[{"attrs":{"level":2.0},"type":"heading"}]})", K::kInvalidType},
      {"level with an exponent", read_as<DocV1>,
       R"({"type":"doc","content":[{"attrs":{"level":1e0},"type":"heading"}]})", K::kInvalidType},
      {"level 255",
       read_as<DocV1>,
       R"({"type":"doc","content":[{"attrs":{"level":255},"type":"heading"}]})",
       {}},
      {"level -1", read_as<DocV1>,
       R"({"type":"doc","content":[{"attrs":{"level":-1},"type":"heading"}]})", K::kInvalidValue},
      {"start above u32", read_as<DocV1>,
       R"({"type":"doc","content":[{"attrs":{"start":4294967296},"type":"orderedList"}]})",
       K::kInvalidValue, "u32"},
      {"start at u32",
       read_as<DocV1>,
       R"({"type":"doc","content":[{"attrs":{"start":4294967295},"type":"orderedList"}]})",
       {}},
      {"attrs null",
       read_as<DocV1>,
       R"({"type":"doc","content":[{"attrs":null,"type":"orderedList"}]})",
       {}},
      {"message id above i64", read_as<DocV1>,
       R"({"type":"doc","content":[{"attrs":{"messageId":9223372036854775808,"collapsed":true},"type":"quote"}]})",
       K::kInvalidValue, "i64"},
      {"message id at i64",
       read_as<DocV1>,
       R"({"type":"doc","content":[{"attrs":{"messageId":9223372036854775807,"collapsed":true},"type":"quote"}]})",
       {}},
      {"message id at i64 min",
       read_as<DocV1>,
       R"({"type":"doc","content":[{"attrs":{"messageId":-9223372036854775808,"collapsed":true},"type":"quote"}]})",
       {}},
      {"message id float", read_as<DocV1>,
       R"({"type":"doc","content":[{"attrs":{"messageId":1.0,"collapsed":true},"type":"quote"}]})",
       K::kInvalidType},
      {"signature id above i64", read_as<DocV1>,
       R"({"type":"doc","content":[{"attrs":{"signatureId":18446744073709551615,"fromAddress":"a","edited":false},"type":"signature"}]})",
       K::kInvalidValue, "i64"},
      {"edited as text", read_as<DocV1>,
       R"({"type":"doc","content":[{"attrs":{"fromAddress":"a","edited":"false"},"type":"signature"}]})",
       K::kInvalidType, "a boolean"},
      {"marks null", read_as<DocV1>,
       R"({"type":"doc","content":[{"text":"x","marks":null,"type":"text"}]})", K::kInvalidType},
      {"content null", read_as<DocV1>,
       R"({"type":"doc","content":[{"content":null,"type":"paragraph"}]})", K::kInvalidType},
      {"hard break with content",
       read_as<DocV1>,
       R"({"type":"doc","content":[{"content":[{"type":"nope"}],"type":"hardBreak"}]})",
       {}},
      {"mark colour missing", read_as<DocV1>,
       R"({"type":"doc","content":[{"text":"x","marks":[{"attrs":{},"type":"color"}],"type":"text"}]})",
       K::kMissingField, "`color`"},
      {"doc content before tag", read_as<DocV1>,
       R"({"content":[{"attrs":{"level":2.0},"type":"heading"}],"type":"doc"})", K::kInvalidType},
  };
  for (const auto& c : cases) {
    // Each input goes through two entry points, first the reader named in the case and then
    // from_text. A difference between the two shows up as a failure of one half only.
    expect_read(c);
    // The stored text is read with the same answers.
    auto text = from_text<DocV1>(c.input);
    // An empty error marks a case that must read, so the two branches cover the accepted and the
    // refused inputs of one table.
    if (c.error) {
      // The assertion leaves the test at this point if a document came back, so error() on the
      // next line is reached only when there is an error to look at.
      ASSERT_FALSE(text.has_value()) << c.name;
      EXPECT_EQ(text.error().kind, *c.error) << c.name << ": " << text.error().message;
    } else {
      // The streamed message is evaluated only when the expectation fails, so error() is not
      // called on a result that holds a document.
      EXPECT_TRUE(text.has_value()) << c.name << ": " << text.error().message;
    }
  }
}

// A field patch whose value stands before its tag holds the document in buffered content;
// the document is read from there with the rules it has in place.
TEST(DocReader, APatchValueBeforeItsTagReadsTheDocumentAlike) {
  // An empty error means that the patch must read and hold the same document as a direct read. The
  // refused inputs cover number form, width, repeated keys, a mark's attrs and an unknown node, so
  // each of these rules is shown to survive the buffering of the whole value.
  const struct {
    const char* doc;
    std::optional<K> error;
  } cases[] = {
      {R"({"type":{"doc":null},"content":[{"attrs":{"messageId":-5,"collapsed":true},"type":"quote"}]})",
       std::nullopt},
      {R"(["doc",[["heading",[9],[]]]])", std::nullopt},
      {R"({"type":"doc","content":[{"type":"heading","attrs":{"level":2.0}}]})", K::kInvalidType},
      {R"(["doc",[["heading",[1e0],[]]]])", K::kInvalidType},
      {R"({"type":"doc","content":[{"attrs":{"level":256},"type":"heading"}]})", K::kInvalidValue},
      {R"({"content":[{"attrs":{"messageId":9223372036854775808,"collapsed":true},"type":"quote"}],"type":"doc"})",
       K::kInvalidValue},
      {R"({"type":"doc","content":[{"content":[],"content":[],"type":"paragraph"}]})",
       K::kDuplicateField},
      {R"({"type":"doc","content":[{"type":"text","text":"x","marks":[{"attrs":{"color":5},"type":"color"}]}]})",
       K::kInvalidType},
      {R"({"type":"doc","content":[{"type":"image"}]})", K::kUnknownVariant},
  };
  for (const auto& c : cases) {
    // The document is placed ahead of "type":"set", giving for example
    // {"value":{"type":"doc"},"type":"set"}. With the tag first the value could be read in place
    // and the buffered path would not be exercised.
    const std::string text = std::string(R"({"value":)") + c.doc + R"(,"type":"set"})";
    // Where a node inside the value also has its tag last, as the quote in the first case does,
    // the buffered value itself holds a node whose payload precedes its tag.
    auto read = from_text<wire::Patch<DocV1>>(text);
    if (c.error) {
      ASSERT_FALSE(read.has_value()) << text;
      EXPECT_EQ(read.error().kind, *c.error) << text << ": " << read.error().message;
    } else {
      ASSERT_TRUE(read.has_value()) << text << ": " << read.error().message;
      EXPECT_TRUE(read->is_set()) << text;
      // The yardstick is the same document text read without the patch around it. That way the
      // accepted cases need no hand-built document, and any value changed on the way through the
      // buffer shows up as a difference.
      EXPECT_EQ(read->value, from_text<DocV1>(c.doc).value()) << text;
    }
  }
}

TEST(DocReader, TextRefusesRepeatedKeysAndDepthBeyondTheBudget) {
  // One node repeats a payload key and the other its tag. Both copies are equal in each, so the
  // refusal rests on the key being repeated and not on the values disagreeing.
  for (const char* node : {R"({"type":"paragraph","content":[],"content":[]})",
                           R"({"type":"paragraph","type":"paragraph"})"}) {
    auto doc = from_text<DocV1>(doc_with(node));
    ASSERT_FALSE(doc.has_value()) << node;
    EXPECT_EQ(doc.error().kind, K::kDuplicateField) << doc.error().message;
  }
  // The same in the root, in a mark and in a node read from buffered content.
  for (
      const char* text :
      {R"({"type":"doc","content":[],"type":"doc"})", R"({"content":[],"type":"doc","content":[]})",
       R"({"type":"doc","content":[{"type":"text","text":"x","marks":[{"type":"bold","type":"bold"}]}]})",
       R"({"type":"doc","content":[{"content":[],"content":[],"type":"paragraph"}]})",
       R"({"type":"doc","content":[{"attrs":{"level":1,"level":2},"type":"heading"}]})"}) {
    auto doc = from_text<DocV1>(text);
    ASSERT_FALSE(doc.has_value()) << text;
    // In the second text one content key stands before the tag and one after it, so repeats must
    // be noticed across the tag. In the last, level is given as 1 and then 2 inside buffered
    // attrs; neither the first nor the last value may win.
    EXPECT_EQ(doc.error().kind, K::kDuplicateField) << text << ": " << doc.error().message;
  }
  // Read from text, a node whose tag follows its payload is buffered, to any depth.
  auto late = from_text<DocV1>(
      R"({"content":[{"content":[{"marks":[{"attrs":{"href":"h"},"type":"link"}],"text":"a",)"
      R"("type":"text"}],"attrs":{"level":2},"type":"heading"}],"type":"doc"})");
  // Root, heading, text and link all have their tags last here, so a buffered payload contains
  // further nodes and marks that have to be resolved in turn.
  ASSERT_TRUE(late.has_value()) << late.error().message;
  // The order of the input leaves no trace: type is written first at each level although it was
  // read last.
  EXPECT_EQ(to_text(*late).value_or(""),
            R"({"type":"doc","content":[{"type":"heading","attrs":{"level":2},"content":)"
            R"([{"type":"text","text":"a","marks":[{"type":"link","attrs":{"href":"h"}}]}]}]})");
  // The bad level lies under a listItem whose own tag comes late, inside a root whose tag comes
  // late too. The error must still be the range error of the innermost field and not a general
  // failure of an outer node.
  auto late_bad = from_text<DocV1>(
      R"({"content":[{"content":[{"attrs":{"level":256},"type":"heading"}],"type":"listItem"}],)"
      R"("type":"doc"})");
  ASSERT_FALSE(late_bad.has_value());
  EXPECT_EQ(late_bad.error().kind, K::kInvalidValue) << late_bad.error().message;
  // Each node level takes two nesting levels: its object and its content list.
  auto nested = [](int depth) {
    // Builds depth blockquotes, each the only child of the one before, with an empty list in the
    // innermost. nested(2), for instance, has content holding one blockquote that holds a second,
    // empty one.
    std::string open, close;
    for (int k = 0; k < depth; ++k) {
      open += R"({"type":"blockquote","content":[)";
      // Every closing piece is the same, so appending them in loop order still closes the levels
      // correctly.
      close += "]}";
    }
    return doc_with(open + close);
  };
  // Counting two levels for the root and two for each node, 50 nodes take 2 + 100 = 102 levels and
  // 70 take 2 + 140 = 142. These two lie well to either side of the limit; the next pair closes in
  // on it.
  EXPECT_TRUE(from_text<DocV1>(nested(50)).has_value());
  auto deep = from_text<DocV1>(nested(70));
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error().kind, K::kRecursionLimit);
  // 62 node levels and the root take 126 levels, 63 take the 128th.
  EXPECT_TRUE(from_text<DocV1>(nested(62)).has_value());
  // 2 + 126 = 128 levels is refused where 2 + 124 = 126 was accepted. A change to the depth
  // budget, or to how many levels a node costs, moves this edge and breaks one of the two checks.
  auto limit = from_text<DocV1>(nested(63));
  ASSERT_FALSE(limit.has_value());
  EXPECT_EQ(limit.error().kind, K::kRecursionLimit);
  // Keys, tags and names are compared as decoded text, in the root and in buffered nodes.
  auto escaped = from_text<DocV1>(
      R"({"typ\u0065":"\u0064oc","content":[{"\u0074ype":"p\u0061ragraph","c\u006fntent":)"
      R"([{"text":"\ud83d\ude00","type":"text","marks":[{"type":"b\u006fld"}]}]}]})");
  ASSERT_TRUE(escaped.has_value()) << escaped.error().message;
  EXPECT_EQ(to_text(*escaped).value_or(""),
            R"({"type":"doc","content":[{"type":"paragraph","content":[{"type":"text",)"
            "\"text\":\"\xf0\x9f\x98\x80\","
            R"("marks":[{"type":"bold"}]}]}]})");
}

// The same document has two outputs that differ in key order: doc_text writes each variant's keys
// in a fixed order with type first, while the value from to_value dumps them alphabetically. Text
// from one cannot be compared byte for byte with text from the other.
TEST(DocWriter, CompactTextAndSortedValue) {
  DocV1 doc;
  node::Text hi{"Hi", {mark::Bold{}}};
  doc.content.emplace_back(node::Paragraph{{hi}});
  EXPECT_EQ(doc_text(doc).value(),
            R"({"type":"doc","content":[{"type":"paragraph","content":[{"type":"text",)"
            R"("text":"Hi","marks":[{"type":"bold"}]}]}]})");
  // Alphabetical order puts marks before text and content before type, so the tag comes last. Text
  // of this kind is what makes a reader meet payloads ahead of their tags.
  EXPECT_EQ(to_value(doc)->dump(),
            R"({"content":[{"content":[{"marks":[{"type":"bold"}],"text":"Hi","type":"text"}],)"
            R"("type":"paragraph"}],"type":"doc"})");

  DocV1 odd;
  odd.content.emplace_back(node::Text{"a\tb\x1f/\xc3\xa9\"\\", {}});
  // An id of -1 is written as it is; the writer puts no lower bound on ids.
  odd.content.emplace_back(node::Signature{{ids::SignatureId{-1}, "a@x.org", true}, {}});
  EXPECT_EQ(doc_text(odd).value(),
            R"({"type":"doc","content":[{"type":"text","text":"a\tb\u001f/)"
            "\xc3\xa9"
            R"(\"\\","marks":[]},{"type":"signature","attrs":{"signatureId":-1,)"
            R"("fromAddress":"a@x.org","edited":true},"content":[]}]})");
  auto back = from_text<DocV1>(doc_text(odd).value());
  ASSERT_TRUE(back.has_value()) << back.error().message;
  // Equality with the starting object shows that nothing is lost on the way out and back. The next
  // line adds that a second writing gives the same bytes, so stored text does not drift as it is
  // read and saved again.
  EXPECT_EQ(*back, odd);
  EXPECT_EQ(doc_text(*back).value(), doc_text(odd).value());

  // Escapes: the short forms, \u00xx in lower case for the other controls, and every other
  // character (DEL and the line and paragraph separators included) as its UTF-8 bytes.
  const std::pair<std::string, std::string> texts[] = {
      {std::string("\0\x01\b\f\r\n", 6), R"(\u0000\u0001\b\f\r\n)"},
      {"\x1a\x7f", "\\u001a\x7f"},
      {"\xe2\x80\xa8\xe2\x80\xa9\xc2\x85\xf0\x9f\x98\x80",
       "\xe2\x80\xa8\xe2\x80\xa9\xc2\x85\xf0\x9f\x98\x80"},
  };
  // Each pair holds the raw text and what must stand between the quotes. The first text is built
  // with an explicit length of 6 because it begins with a NUL, where the constructor from a plain
  // char pointer would stop and give an empty string.
  for (const auto& [text, written] : texts) {
    DocV1 one;
    one.content.emplace_back(node::Text{text, {}});
    EXPECT_EQ(doc_text(one).value(), R"({"type":"doc","content":[{"type":"text","text":")" +
                                         written + R"(","marks":[]}]})");
  }

  DocV1 broken;
  // 0xc3 opens a two-byte UTF-8 sequence and needs a byte from 0x80 to 0xbf after it, but 0x28 is
  // an opening parenthesis. The text is therefore not valid UTF-8 and has no JSON form.
  broken.content.emplace_back(node::Text{"\xc3\x28", {}});
  auto failed = doc_text(broken);
  // The writer reports the bad text as an error value; no replacement character is put in and no
  // partial text is returned.
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().code, error::ErrorCode::kInternal);
  // The message is fixed and carries nothing of the document's text. The error is also not
  // retryable, since the same document would fail in the same way again.
  EXPECT_EQ(failed.error().message, "json encoding failed");
  EXPECT_FALSE(failed.error().retryable);
}

// Every node and mark writes all of its keys in their fixed order; none is left out for
// being absent or empty, and the sorted value form carries the same keys.
TEST(DocWriter, EveryKeyInOrderForEachNodeAndMark) {
  // Given in lower case, which is also how ids are written, so the same spelling can be expected
  // in the decision case below.
  const auto commitment =
      ids::CommitmentId(Uuid::parse("0190a1b2-c3d4-7e5f-8a6b-7c8d9e0f1a2b").value());
  // written is the text of the node alone; the loop adds the document around it.
  struct Case {
    const char* name;
    DocNode node;
    std::string written;
  };
  // Absent and empty values stay visible in the output: an orderedList without attrs writes
  // "attrs":null, a signature without an id writes "signatureId":null, and empty lists write []. A
  // key is missing only where the variant does not have it, as with content on hardBreak,
  // horizontalRule and quote. The number cases sit at the ends of their ranges: levels 0 and 255,
  // start 4294967295, and the lowest i64 as messageId.
  const Case cases[] = {
      {"empty paragraph", node::Paragraph{}, R"({"type":"paragraph","content":[]})"},
      {"heading 0", node::Heading{{0}, {}},
       R"({"type":"heading","attrs":{"level":0},"content":[]})"},
      {"heading 255", node::Heading{{255}, {}},
       R"({"type":"heading","attrs":{"level":255},"content":[]})"},
      {"bullet list", node::BulletList{}, R"({"type":"bulletList","content":[]})"},
      {"ordered list without attrs", node::OrderedList{std::nullopt, {node::ListItem{}}},
       R"({"type":"orderedList","attrs":null,"content":[{"type":"listItem","content":[]}]})"},
      {"ordered list from 3", node::OrderedList{OrderedListAttrs{3}, {}},
       R"({"type":"orderedList","attrs":{"start":3},"content":[]})"},
      {"ordered list from u32 max", node::OrderedList{OrderedListAttrs{4294967295u}, {}},
       R"({"type":"orderedList","attrs":{"start":4294967295},"content":[]})"},
      {"blockquote", node::Blockquote{}, R"({"type":"blockquote","content":[]})"},
      {"code block", node::CodeBlock{}, R"({"type":"codeBlock","content":[]})"},
      {"hard break", node::HardBreak{}, R"({"type":"hardBreak"})"},
      {"horizontal rule", node::HorizontalRule{}, R"({"type":"horizontalRule"})"},
      {"signature without id", node::Signature{{std::nullopt, "a@x.org", false}, {}},
       R"({"type":"signature","attrs":{"signatureId":null,"fromAddress":"a@x.org",)"
       R"("edited":false},"content":[]})"},
      {"quote", node::Quote{{ids::MessageId{42}, true}},
       R"({"type":"quote","attrs":{"messageId":42,"collapsed":true}})"},
      {"quote of the lowest id",
       node::Quote{{ids::MessageId{std::numeric_limits<std::int64_t>::min()}, false}},
       R"({"type":"quote","attrs":{"messageId":-9223372036854775808,"collapsed":false}})"},
      {"decision", node::Decision{{commitment}, {}},
       R"({"type":"decision","attrs":{"commitmentId":"0190a1b2-c3d4-7e5f-8a6b-7c8d9e0f1a2b"},)"
       R"("content":[]})"},
      {"text with every mark",
       node::Text{"t",
                  {mark::Bold{}, mark::Italic{}, mark::Underline{}, mark::Strike{}, mark::Code{},
                   mark::Link{{"https://x.org/a?b=1"}}, mark::Color{{"#112233"}},
                   mark::Highlight{{"#ffee00"}}}},
       R"({"type":"text","text":"t","marks":[{"type":"bold"},{"type":"italic"},)"
       R"({"type":"underline"},{"type":"strike"},{"type":"code"},)"
       R"({"type":"link","attrs":{"href":"https://x.org/a?b=1"}},)"
       R"({"type":"color","attrs":{"color":"#112233"}},)"
       R"({"type":"highlight","attrs":{"color":"#ffee00"}}]})"},
  };
  for (const auto& c : cases) {
    // Adds the case name to any failure in this pass of the loop, which the expectations below do
    // not name themselves.
    SCOPED_TRACE(c.name);
    DocV1 doc;
    doc.content.push_back(c.node);
    const std::string text = doc_text(doc).value();
    // A comparison of the exact text, so it fixes key order and the absence of spaces as well as
    // the values.
    EXPECT_EQ(text, R"({"type":"doc","content":[)" + c.written + "]}");
    auto value = to_value(doc);
    ASSERT_TRUE(value.has_value());
    // JSON objects compare without regard to key order, so this checks that both outputs hold the
    // same keys and values; their order was settled by the text comparison above.
    EXPECT_EQ(*value, nlohmann::json::parse(text));
    auto back = from_text<DocV1>(text);
    ASSERT_TRUE(back.has_value()) << back.error().message;
    // Comparing whole documents catches a field that is written but not read back, or read into
    // the wrong place, such as attrs that return as absent.
    EXPECT_EQ(*back, doc);
  }
  // Even a document with no nodes writes its content key, which matches the reader filling in []
  // for {"type":"doc"}.
  EXPECT_EQ(doc_text(DocV1{}).value(), R"({"type":"doc","content":[]})");
}

// Pins the published schema to what the reader and writer do: the same variants in the same order,
// and the same lists that may be left out. It also fixes which entries carry descriptions, so
// adding or losing one fails here.
TEST(DocSchema, ListsVariantsAndEmptyDefaults) {
  const auto doc = catalogue().schema_document();
  const auto& defs = doc["$defs"];
  // These must be asserted before any lookup below: defs is const, and indexing a const JSON
  // object by a key it lacks is undefined behaviour, not a null result.
  ASSERT_TRUE(defs.contains("DocV1"));
  ASSERT_TRUE(defs.contains("DocNode"));
  ASSERT_TRUE(defs.contains("Mark"));
  EXPECT_EQ(defs["DocNode"]["oneOf"].size(), 13U);
  EXPECT_EQ(defs["Mark"]["oneOf"].size(), 8U);
  EXPECT_EQ(defs["DocTag"]["enum"], nlohmann::json::array({"doc"}));
  // An empty default tells users of the schema that content may be left out, in agreement with the
  // reader, which accepts {"type":"doc"}.
  EXPECT_EQ(defs["DocV1"]["properties"]["content"]["default"], nlohmann::json::array());

  // Only these types, the heading level and four node variants carry descriptions.
  for (const char* name : {"DocV1", "DocTag", "DocNode", "ColorAttrs"}) {
    EXPECT_TRUE(defs[name].contains("description")) << name;
  }
  for (const char* name : {"Mark", "HeadingAttrs", "OrderedListAttrs", "SignatureAttrs",
                           "QuoteAttrs", "DecisionAttrs", "LinkAttrs"}) {
    EXPECT_FALSE(defs[name].contains("description")) << name;
  }
  EXPECT_TRUE(defs["HeadingAttrs"]["properties"]["level"].contains("description"));
  // No other key carries one, of a record or of a variant.
  const auto undescribed_keys = [](const nlohmann::json& schema, const std::string& where) {
    // Falls back to an empty object, so a schema without properties has nothing to check. The
    // result is held in a named local because items() refers to the object it is called on, which
    // must outlive the loop.
    const nlohmann::json properties = schema.value("properties", nlohmann::json::object());
    for (const auto& [key, property] : properties.items()) {
      // The level of a heading is the single described key, already checked above, so it is
      // skipped here by both record name and key.
      if (where == "HeadingAttrs" && key == "level") continue;
      EXPECT_FALSE(property.contains("description")) << where << "." << key;
    }
  };
  for (const char* name : {"DocV1", "HeadingAttrs", "OrderedListAttrs", "SignatureAttrs",
                           "QuoteAttrs", "DecisionAttrs", "LinkAttrs", "ColorAttrs"}) {
    undescribed_keys(defs[name], name);
  }
  for (const char* name : {"DocNode", "Mark"}) {
    // The name passed is that of the union, not of the variant, so the HeadingAttrs exception
    // cannot apply: no key of any variant may be described, level included if it were ever moved
    // there.
    for (const auto& variant : defs[name]["oneOf"]) undescribed_keys(variant, name);
  }
  for (const auto& variant : defs["DocNode"]["oneOf"]) {
    const std::string tag = variant["properties"]["type"]["const"];
    const bool described =
        tag == "codeBlock" || tag == "signature" || tag == "quote" || tag == "decision";
    // Compares two booleans, so it fails both when one of the four variants loses its description
    // and when another variant gains one.
    EXPECT_EQ(variant.contains("description"), described) << tag;
  }
  for (const auto& variant : defs["Mark"]["oneOf"]) {
    EXPECT_FALSE(variant.contains("description")) << variant.dump();
  }

  // Variants in declaration order, each list key defaulting to an empty list.
  const std::vector<std::string> nodes = {
      "paragraph",  "heading",   "bulletList", "orderedList",    "listItem",
      "blockquote", "codeBlock", "hardBreak",  "horizontalRule", "signature",
      "quote",      "decision",  "text"};
  // Both lists give the tags as they appear in the JSON. The order is the same as in the reader's
  // messages for an unknown node or mark, so a new or moved variant needs changes here and in
  // those expectations.
  const std::vector<std::string> marks = {"bold", "italic", "underline", "strike",
                                          "code", "link",   "color",     "highlight"};
  // Counts the list keys that were found. Without it, a variant that lost its content key would be
  // passed over by the continue below and no check would notice.
  int lists = 0;
  for (const auto& [name, order] : {std::pair{"DocNode", nodes}, std::pair{"Mark", marks}}) {
    std::vector<std::string> tags;
    for (const auto& variant : defs[name]["oneOf"]) {
      // The tag is stored before its lists are checked, so that tags.back() in the failure message
      // names the variant at hand.
      tags.push_back(variant["properties"]["type"]["const"]);
      for (const char* list : {"content", "marks"}) {
        if (!variant["properties"].contains(list)) continue;
        ++lists;
        EXPECT_EQ(variant["properties"][list]["default"], nlohmann::json::array())
            << tags.back() << " " << list;
      }
    }
    // Comparing whole vectors checks number and order together, so an extra, missing or moved
    // variant fails even if each one is right by itself.
    EXPECT_EQ(tags, order) << name;
  }
  // The nine are paragraph, heading, bulletList, orderedList, listItem, blockquote, codeBlock,
  // signature and decision. Adding a variant with a list raises this number.
  EXPECT_EQ(lists, 10);  // nine content lists and the marks of text
}

}  // namespace
}  // namespace orvel::contract::docv1
