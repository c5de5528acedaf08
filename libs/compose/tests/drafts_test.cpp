// Draft rows on a real database: the limits at their boundaries, lenient reading of the
// stored texts, revisions and their pruning, and the records the operations answer.
#include <algorithm>
#include <map>
#include <string>

#include "drafts_internal.h"
#include "fixture.h"
#include "orvel/compose/drafts.h"
#include "orvel/compose/service.h"
#include "orvel/contract/types/body_facts.h"
#include "orvel/store/baseline.h"
#include "orvel/testing/log_capture.h"
#include "sqlx.h"

namespace orvel::compose {
namespace {

using testing::ApiErrorIs;
using testing::ComposeTest;
using testing::doc_of;
using ::testing::ElementsAre;
using testing::field_error;
using testing::IsOk;

// Shared ground of the database tests. The constructor adds account 1 before the test body runs,
// and the tests store their drafts through the inherited helpers. Tests that need no tables use
// plain TEST suites instead.
class DraftRows : public ComposeTest {
 protected:
  DraftRows() { add_account(1); }
};

std::vector<AddressInput> recipients(std::size_t n) {
  std::vector<AddressInput> out;
  for (std::size_t i = 0; i < n; ++i)
    out.push_back({std::nullopt, "r" + std::to_string(i) + "@x.org"});
  return out;
}

// A document whose JSON text has exactly `bytes` bytes.
DocV1 doc_of_size(std::size_t bytes) {
  // The fixed cost of the JSON is measured on a document with an empty text, then made up with the
  // letter a, which JSON writes as one byte without an escape. The size asked for must be at least
  // that fixed cost, since the unsigned subtraction would wrap below it.
  DocV1 doc = doc_of({""});
  const auto empty = contract::docv1::doc_text(doc)->size();
  return doc_of({std::string(bytes - empty, 'a')});
}

// Each limit is tried at its last accepted value and at the first refused one, so a comparison
// that is off by one fails here. A refusal must also name the right message and field and leave no
// row behind.
TEST_F(DraftRows, LimitsHoldAtTheirBoundaries) {
  // A case shapes a fresh row and says what insert should answer. An empty `refused` means the row
  // must be stored.
  struct Case {
    const char* name;
    std::function<void(DraftRow&)> shape;
    std::optional<std::pair<std::string, std::string>> refused;  // message, field
  };
  // With this letter the 998 characters take 1996 bytes, so accepting that subject shows that
  // characters are counted and not bytes.
  const std::string letter = "\xc3\xa9";  // one character, two bytes
  std::string subject998;
  for (int i = 0; i < 998; ++i) subject998 += letter;
  const std::vector<Case> cases = {
      {"500 recipients",
       [](DraftRow& r) {
         // The limit is on the sum of the lists: 300 in To and 200 in Cc make exactly 500,
         // although neither list reaches the limit alone.
         r.to = recipients(300);
         r.cc = recipients(200);
       },
       {}},
      {"501 with the extra in Bcc",
       [](DraftRow& r) {
         // To alone stands at the limit and the one Bcc address makes 501. The error still names
         // the field "to", whichever list holds the extra address.
         r.to = recipients(500);
         r.bcc = recipients(1);
       },
       std::pair{std::string("too many recipients"), std::string("to")}},
      {"998 characters", [&](DraftRow& r) { r.subject = subject998; }, {}},
      {"999 characters", [&](DraftRow& r) { r.subject = subject998 + "a"; },
       std::pair{std::string("subject too long"), std::string("subject")}},
      {"2 MiB body", [](DraftRow& r) { r.doc = doc_of_size(drafts::kMaxBodyBytes); }, {}},
      {"2 MiB and a byte", [](DraftRow& r) { r.doc = doc_of_size(drafts::kMaxBodyBytes + 1); },
       std::pair{std::string("draft body too large"), std::string("body")}},
      // The recipients are counted before the body is encoded.
      {"501 and a body that does not encode",
       [](DraftRow& r) {
         // This row breaks two rules at once, so the message tells which check ran first: an
         // encoding attempt before the count would answer with the JSON error instead.
         r.to = recipients(501);
         r.doc = doc_of({"\xff"});
       },
       std::pair{std::string("too many recipients"), std::string("to")}},
  };
  for (const auto& c : cases) {
    // A new row for each case keeps the ids apart. The accepted cases leave their rows in the
    // table, which is why the count after a refusal asks for this id alone.
    auto row = new_row();
    c.shape(row);
    auto inserted = write([&](store::WriteTx& tx) { return drafts::insert(tx, row, "local"); });
    if (!c.refused) {
      EXPECT_TRUE(inserted.has_value()) << c.name;
      continue;
    }
    ASSERT_FALSE(inserted.has_value()) << c.name;
    EXPECT_EQ(inserted.error().code, ErrorCode::kValidationFailed) << c.name;
    EXPECT_EQ(inserted.error().message, c.refused->first) << c.name;
    EXPECT_EQ(field_error(inserted.error()).first, c.refused->second) << c.name;
    EXPECT_EQ(count("SELECT count(*) FROM draft WHERE id='" + row.id.to_string() + "'"), 0);
  }
  // A body or a subject that is not UTF-8 cannot be written as JSON text (the subject goes
  // into the revision's header text): the write stops and stores nothing.
  const std::function<void(DraftRow&)> unencodable_parts[] = {
      [](DraftRow& r) { r.doc = doc_of({"\xff"}); },
      [](DraftRow& r) { r.subject = "Re: \xff"; },
  };
  // The byte 0xff occurs in no UTF-8 text, so either part makes the JSON encoder fail. This is an
  // internal error and not a validation failure, because the limits themselves are met.
  for (const auto& shape : unencodable_parts) {
    auto row = new_row();
    shape(row);
    EXPECT_THAT(write([&](store::WriteTx& tx) { return drafts::insert(tx, row, "local"); }),
                ApiErrorIs(ErrorCode::kInternal, "json encoding failed"));
    EXPECT_EQ(count("SELECT count(*) FROM draft WHERE id='" + row.id.to_string() + "'"), 0);
    // An insert also writes revision 1 of the draft, so the revision table must be as empty as the
    // draft table after the failure.
    EXPECT_EQ(
        count("SELECT count(*) FROM draft_revision WHERE draft_id='" + row.id.to_string() + "'"),
        0);
  }
  // The same order of checks holds when check_limits is called directly, outside any transaction:
  // 501 recipients are refused before the broken body matters.
  auto unencodable = new_row();
  unencodable.doc = doc_of({"\xff"});
  unencodable.to = recipients(501);
  EXPECT_THAT(drafts::check_limits(unencodable),
              ApiErrorIs(ErrorCode::kValidationFailed, "too many recipients"));
}

// The round trip compares the whole row, then pins the stored texts letter by letter, since a
// change of key order or of an enumeration's spelling would alter what the columns hold.
TEST_F(DraftRows, ARowReadsBackAsWrittenWithEveryOriginButUserAndMcpStoredAsAi) {
  auto row = new_row();
  row.to = {{"Ann", "ann@x.org"}};
  row.subject = "Hello";
  row.doc = doc_of({"Hi"});
  // kWorkflow is neither user nor MCP, so it is stored as ai. The expected row is changed to kAi
  // before the comparison for that reason alone.
  row.origin = Origin::kWorkflow;
  row.track_days = 7;
  // The first attachment has no pending values and the second has both. Its size and blobId of 0
  // must still be written, because zero is a value here and not an absence.
  row.attachments = {
      {"a1", "f.pdf", "application/pdf", 10, DangerClass::kOpenable, 5, {}, {}},
      {"a2", "g.txt", "text/plain", 0, DangerClass::kInApp, 0, 9, PendingPart{"r1", "2"}}};
  row.frozen = Frozen{4, "m@x", "s1", "abc", 12};
  insert(row);
  auto back = load(row.id);
  row.origin = Origin::kAi;
  EXPECT_EQ(back, row);
  EXPECT_EQ(count("SELECT doc_version FROM draft"), 1);
  EXPECT_EQ(count("SELECT remote_hash IS NULL FROM draft"), 1);
  // These queries need no WHERE because the table holds one row so far. They fix the stored
  // spelling as well, such as kOpenable as "openable" and kInApp as "in_app".
  EXPECT_EQ(
      text("SELECT attachments_json FROM draft"),
      R"([{"id":"a1","filename":"f.pdf","mime":"application/pdf","size":10,"danger":"openable","blobId":5},)"
      R"({"id":"a2","filename":"g.txt","mime":"text/plain","size":0,"danger":"in_app","blobId":0,"pendingSource":9,"pendingPart":{"remote":"r1","part":"2"}}])");
  EXPECT_EQ(text("SELECT frozen_json FROM draft"),
            R"({"blobId":4,"messageId":"m@x","sendId":"s1","hash":"abc","size":12})");
  EXPECT_EQ(text("SELECT to_json FROM draft"), R"([{"name":"Ann","address":"ann@x.org"}])");

  // Keys that are none: pendingSource and pendingPart are left out, the AI texts and a
  // recipient's name are written as null.
  auto bare = new_row();
  bare.to = {{std::nullopt, "a@x.org"}};
  bare.ai_meta = AiMeta{"draft text", std::nullopt};
  // Each pending key is left out on its own account: "p" has only the part and "s" only the
  // source, so a writer that treated the two as a pair would fail one of them.
  bare.attachments = {
      {"p", "p.pdf", "application/pdf", 1, DangerClass::kSaveOnly, 2, std::nullopt,
       PendingPart{"r", "1"}},
      {"s", "s.pdf", "application/pdf", 1, DangerClass::kSaveOnly, 2, 7, std::nullopt}};
  insert(bare);
  // A second draft now exists, so the queries from here on must pick this one by its id.
  const std::string where = " FROM draft WHERE id = '" + bare.id.to_string() + "'";
  EXPECT_EQ(text("SELECT to_json" + where), R"([{"name":null,"address":"a@x.org"}])");
  EXPECT_EQ(text("SELECT ai_meta_json" + where), R"({"aiText":"draft text","instruction":null})");
  EXPECT_EQ(
      text("SELECT attachments_json" + where),
      R"([{"id":"p","filename":"p.pdf","mime":"application/pdf","size":1,"danger":"save_only","blobId":2,"pendingPart":{"remote":"r","part":"1"}},)"
      R"({"id":"s","filename":"s.pdf","mime":"application/pdf","size":1,"danger":"save_only","blobId":2,"pendingSource":7}])");
}

// Columns that do not parse must not stop a row from loading: each bad value falls back by itself
// and the rest of the row is still read.
TEST_F(DraftRows, StoredTextsAreReadLeniently) {
  auto row = new_row();
  // To and the commitments start filled, so finding them empty later comes from reading the
  // damaged texts and not from how the row was made.
  row.to = {{std::nullopt, "a@x.org"}};
  row.commitments = {{ids::CommitmentId::generate(), CommitmentKind::kDate, "Monday", false}};
  insert(row);
  const std::string id = "'" + row.id.to_string() + "'";
  // One statement spoils many columns, each in its own way: text that is no JSON, JSON of the
  // wrong shape, NULL, and numbers out of range. Of the two commitments only the second is bad,
  // with the kind "weekday"; 4294967296 is one more than 32 unsigned bits hold.
  exec(
      "UPDATE draft SET to_json='not json', "
      "commitments_json='[{\"commitmentId\":\"" +
      ids::CommitmentId::generate().to_string() +
      "\",\"kind\":\"date\",\"text\":\"a\",\"resolved\":false},{\"commitmentId\":\"" +
      ids::CommitmentId::generate().to_string() +
      "\",\"kind\":\"weekday\",\"text\":\"b\",\"resolved\":false}]', doc_json='{', "
      "ai_meta_json=NULL, frozen_json='[]', local_rev=-4, track_days=70000, "
      "locked_rev=4294967296, conflict_copy_of='nope', subject=NULL, attachments_json='{}', "
      "active_job_id='' WHERE id=" +
      id);
  auto back = load(row.id);
  EXPECT_EQ(back.subject, "");
  EXPECT_TRUE(back.attachments.empty());
  EXPECT_FALSE(back.active_job_id.has_value());
  EXPECT_TRUE(back.to.empty());
  // One unreadable entry empties the whole list; the valid first commitment is not kept on its
  // own.
  EXPECT_TRUE(back.commitments.empty());
  EXPECT_TRUE(back.doc.content.empty());
  EXPECT_EQ(back.ai_meta, AiMeta{});
  EXPECT_FALSE(back.frozen.has_value());
  // Numbers fall back in different ways: the negative local_rev of -4 becomes 0, while track_days
  // of 70000 becomes absent.
  EXPECT_EQ(back.local_rev, 0u);
  EXPECT_FALSE(back.track_days.has_value());
  EXPECT_EQ(back.locked_rev, std::optional<std::uint32_t>(0));  // present, out of range
  EXPECT_FALSE(back.conflict_copy_of.has_value());
}

// A Message-ID as headers write it: white space trimmed first (Unicode), then every bracket
// at either end dropped; what lies between is kept as it is.
TEST(DbHelpers, StripBracketsTrimsThenDropsEveryOuterBracket) {
  // The two steps show in the cases. Brackets need not balance, as two in front and three behind
  // all go. Blanks inside the brackets stay, because trimming is over before the brackets are
  // dropped. Each end drops only its own kind, so ">a@x<" is unchanged, and "<>" leaves an empty
  // text.
  const std::pair<std::string, std::string> cases[] = {
      {"<a@x>", "a@x"},
      {"<<a@x>>>", "a@x"},
      {" \t<a@x>\r\n", "a@x"},
      {"\u3000<a@x>\u00a0\u2028", "a@x"},
      {"< a@x >", " a@x "},
      {"a<b>c", "a<b>c"},
      {">a@x<", ">a@x<"},
      {"<>", ""},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(db::strip_brackets(in), want) << in;
}

// The frozen message's size is an unsigned 64-bit count: a negative one does not read.
TEST(FrozenColumn, SizeIsUnsigned64Bit) {
  // The text stops right after the size key, so each check adds its own number and the closing
  // brace.
  const std::string head = R"({"blobId":4,"messageId":"m","sendId":"s","hash":"h","size":)";
  EXPECT_FALSE(contract::from_text<Frozen>(head + "-1}").has_value());
  // This is 2^64 - 1, the largest value. Writing it back must give the same digits, which a detour
  // through a signed integer or a double would not.
  auto largest = contract::from_text<Frozen>(head + "18446744073709551615}");
  ASSERT_TRUE(largest.has_value()) << largest.error().message;
  EXPECT_EQ(contract::to_text(*largest).value(), head + "18446744073709551615}");
}

// Two readers exist for the recipient columns, and the full one is the measure. read_recipients
// must give what the full reader gives, and canonical_recipients may decline a text but must not
// answer differently.
TEST(RecipientColumns, TheQuickReaderAgreesWithTheFullReaderOnEveryText) {
  // What the row writer stores is read by the quick path; any other text either reads the
  // same through it or is left to the full reader, so a list answers as before.
  const std::vector<std::vector<AddressInput>> written = {
      {},
      {{std::nullopt, "a@x.org"}},
      {{"Ann Example", "ann@x.org"}, {std::nullopt, "b@x.org"}, {"", "c@x.org"}},
      {{"Zoë \"Z\" O'Neil", "z@x.org"}, {"Tab\there", "t@x.org"}, {"Ünïcode ☃", "u@x.org"}},
  };
  // The written texts are kept so that the third list, whose names need no escapes, can be handed
  // to the quick path directly below.
  std::vector<std::string> texts;
  for (const auto& list : written) {
    auto text = contract::to_text(list);
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(drafts::detail::read_recipients(*text), list) << *text;
    texts.push_back(*text);
  }
  // Names without escapes come through the quick path itself.
  EXPECT_TRUE(drafts::detail::canonical_recipients(texts[2]).has_value()) << texts[2];
  // Texts the row writer would not produce. Some are valid JSON in another layout, with keys
  // swapped, left out, repeated or added, or with extra blanks; others are broken, cut short or
  // followed by more text. The expected result is not listed here but taken from the full reader.
  const std::vector<std::string> odd = {
      "",
      "not json",
      "[",
      "[]x",
      " []",
      "[{\"address\":\"a@x.org\"}]",
      "[{\"address\":\"a@x.org\",\"name\":\"N\"}]",
      "[{\"name\":\"N\",\"address\":\"a@x.org\"} ]",
      "[{\"name\":\"N\",\"address\":\"a@x.org\",\"extra\":1}]",
      "[{\"name\":\"N\",\"name\":\"M\",\"address\":\"a@x.org\"}]",
      "[{\"name\":1,\"address\":\"a@x.org\"}]",
      "[{\"name\":\"N\"}]",
      "[{\"address\":\"a\\u0040x.org\"}]",
      "[{\"address\":\"a\\\"b@x.org\"}]",
      "[{\"address\":\"\xff@x.org\"}]",
      "[{\"address\":\"a@x.org\"},]",
      "[{\"address\":\"a@x.org\"}][]",
      "{\"address\":\"a@x.org\"}",
      "[null]",
  };
  for (const auto& text : odd) {
    SCOPED_TRACE(text);
    auto full = contract::from_text<std::vector<AddressInput>>(text);
    // A text the full reader refuses counts as an empty list, which is how a damaged recipient
    // column loads.
    const auto expected = full ? *full : std::vector<AddressInput>{};
    EXPECT_EQ(drafts::detail::read_recipients(text), expected);
    // No answer from the quick path is fine, since the full reader then decides. An answer is held
    // to two things: the full reader must accept the text as well, and both lists must be equal.
    // Accepting "[]x" as an empty list would fail the first.
    if (auto quick = drafts::detail::canonical_recipients(text)) {
      ASSERT_TRUE(full.has_value());
      EXPECT_EQ(*quick, *full);
    }
  }
}

// An enumeration text that is not known must load as a default value and not fail the row.
TEST_F(DraftRows, EnumerationTextsOutsideTheirListsReadAsTheirDefaults) {
  // The schema's checks keep such texts out of the table; the reader is given them directly.
  auto row = insert(new_row());
  // The row reader takes its columns by position, so this list must keep the reader's order.
  // Literals stand in the places of kind, origin, state, remote_state, locked_rev and
  // signature_cleared. 5000000000 is past the 32-bit limit of 4294967295, and 7 is a flag that is
  // neither 0 nor 1.
  std::string columns =
      "id, account_id, identity_id, conversation_id, reply_to_message_id, 'memo', subject, "
      "to_json, cc_json, bcc_json, doc_json, signature_id, quote_ref_message_id, "
      "attachments_json, 'rule', ai_meta_json, commitments_json, 'archived', 'elsewhere', "
      "local_rev, pushed_rev, remote_draft_id, remote_message_id, push_generation, "
      "push_inflight, track_days, untouched_by_user, updated_at, created_at, 5000000000, "
      "conflict_copy_of, facts_changed_at, active_job_id, remote_check, edited_at, frozen_json, "
      "creator, 7, remote_orphan";
  // A statement that does not prepare, a step that fails and an empty table all come back as no
  // value, so the ASSERT below stops the test before any field is read.
  auto back = read([&](const store::Connection& c) -> std::optional<DraftRow> {
    auto st = c.prepare("SELECT " + columns + " FROM draft");
    if (!st || !st->step().value_or(false)) return std::nullopt;
    return DraftRow::from_row(*st);
  });
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->kind, ReplyMode::kNew);
  EXPECT_EQ(back->origin, Origin::kUser);
  EXPECT_EQ(back->state, DraftState::kEditing);
  EXPECT_EQ(back->remote_state, RemoteState::kLocalOnly);
  // As with a damaged stored value, a locked_rev out of range reads as present with 0 and not as
  // absent.
  EXPECT_EQ(back->locked_rev, std::optional<std::uint32_t>(0));
  EXPECT_TRUE(back->signature_cleared);
  EXPECT_EQ(back->id, row.id);
}

// The caller's condition and its parameters must agree: one too few or one too many is a
// database error, not a match against NULL.
TEST_F(DraftRows, SelectRefusesAParameterCountOtherThanTheConditions) {
  // One stored row is enough: the good case must find exactly this row, and the bad ones must fail
  // although their condition could match it.
  auto row = insert(new_row());
  struct Case {
    const char* condition;
    std::vector<SqlParam> params;
    bool ok;
  };
  // SQLite treats a parameter left unbound as NULL, so "id=?1 OR id=?2" with one value would run
  // and find the row by its first half. The last case has no parameter at all and a condition that
  // is true, so only the surplus value can make it fail.
  const Case cases[] = {
      {"id=?1", {row.id.to_string()}, true},
      {"id=?1", {}, false},
      {"id=?1 OR id=?2", {row.id.to_string()}, false},
      {"id=?1", {row.id.to_string(), std::int64_t{1}}, false},
      {"1", {std::int64_t{1}}, false},
  };
  for (const auto& c : cases) {
    ::orvel::testing::LogCapture logs;
    // The log capture is made anew for each case, so the line checked below belongs to this query
    // and not to an earlier one.
    auto got = read(
        [&](const store::Connection& conn) { return drafts::select(conn, c.condition, c.params); });
    if (c.ok) {
      ASSERT_TRUE(got.has_value()) << c.condition << ": " << got.error().message;
      EXPECT_EQ(got->size(), 1u) << c.condition;
    } else {
      EXPECT_THAT(got, ApiErrorIs(ErrorCode::kInternal, "database error"))
          << c.condition << " with " << c.params.size();
      // The engine's code for a parameter out of range.
      EXPECT_EQ(logs.line("compose sql error"),
                "warning orvel_compose::db compose sql error code=25")
          << c.condition << " with " << c.params.size();
    }
  }
}

// A save updates an existing row and does not create one. When the draft is deleted between load
// and save, the save succeeds without effect and the draft does not come back.
TEST_F(DraftRows, SavingADeletedRowWritesNothing) {
  auto row = insert(new_row());
  exec("DELETE FROM draft");
  row.subject = "changed";
  EXPECT_THAT(write([&](store::WriteTx& tx) { return drafts::save(tx, row); }), testing::IsOk());
  EXPECT_EQ(count("SELECT count(*) FROM draft"), 0);
}

// The mirror's saves size a slack column so that the record keeps its size; whatever that
// slack becomes, every other column reads back as the step left it and the body stays whole.
TEST_F(DraftRows, MirrorSavesWriteTheMirrorAloneWhateverTheSlack) {
  // A step changes the row in memory and may bring a hash for the same save. Without a hash only
  // the row is compared, so these steps state nothing about the stored hash.
  struct Step {
    const char* name;
    std::function<void(DraftRow&)> change;
    std::optional<std::string> hash;
  };
  const std::vector<Step> steps = {
      {"first push with its hash",
       [](DraftRow& r) {
         // The first hash has 56 characters. SQLite stores a text or blob length n in the record
         // header as 2n+13 or 2n+12, here 125 or 124, which still fits one header byte.
         r.remote_state = RemoteState::kPushing;
         r.push_generation = 1;
         r.push_inflight = true;
       },
       std::string(56, 'h')},
      {"settled with a new mapping",
       [](DraftRow& r) {
         r.remote_state = RemoteState::kSynced;
         r.push_inflight = false;
         r.remote_draft_id = "r-1234567890abcdef";
         r.remote_message_id = "18c2f0a1b2c3d4e5";
         r.pushed_rev = 1;
       },
       {}},
      {"a hash past one header byte",
       [](DraftRow& r) {
         // A hash of 80 gives 173 or 172, above the 127 that one header byte holds, so the header
         // itself grows. The generation of 300 also needs two bytes where 1 needed fewer, and the
         // slack has to allow for all of it.
         r.remote_state = RemoteState::kPushing;
         r.push_generation = 300;
         r.push_inflight = true;
       },
       std::string(80, 'g')},
      {"a failure postponed with no mapping",
       [](DraftRow& r) {
         // Dropping the two remote ids frees 18 and 16 bytes, while the edit time and pushed_rev
         // become wider integers. The record shrinks and grows in the same save.
         r.remote_state = RemoteState::kDirty;
         r.push_inflight = false;
         r.remote_draft_id.reset();
         r.remote_message_id.reset();
         r.edited_at = 1'800'000'123'456;
         r.remote_check = true;
         r.remote_orphan = true;
         r.pushed_rev = 70'000;
       },
       {}},
      {"a row whose slack is gone, as outside SQL leaves it",
       [this](DraftRow& r) {
         // The slack is cleared by a statement of its own before the save runs, so the save finds
         // NULL where it expects a length and has to put a new slack in place.
         exec("UPDATE draft SET mirror_slack=NULL");
         r.remote_state = RemoteState::kSynced;
         r.push_generation = 2;
       },
       std::string(3, 'x')},
  };
  auto row = new_row();
  row.to = {{"Ann", "ann@x.org"}};
  row.subject = "Mirror";
  // 300,000 letters are more than the largest SQLite page of 65,536 bytes, so the body runs over
  // several pages. The short "tail" at the end shows whether the far end of it survived a save.
  row.doc = doc_of({std::string(300'000, 'b'), "tail"});
  row.remote_state = RemoteState::kDirty;
  insert(row);
  for (const auto& step : steps) {
    // The steps build on each other: the same row is carried through all of them, so each save
    // starts from the record the previous one left.
    step.change(row);
    EXPECT_THAT(write([&](store::WriteTx& tx) { return drafts::save_mirror(tx, row, step.hash); }),
                testing::IsOk())
        << step.name;
    EXPECT_EQ(load(row.id), row) << step.name;
    if (step.hash) {
      // The hash is not compared as part of the row, so it is read by SQL. The cast makes it text
      // for the comparison, however the column stores it.
      EXPECT_EQ(text("SELECT CAST(remote_hash AS TEXT) FROM draft"), *step.hash) << step.name;
    }
    // The slack must be present and hold zero bytes alone. A text of the same length would also be
    // counted, as SQLite does not treat a text and a blob as equal.
    EXPECT_EQ(count("SELECT count(*) FROM draft WHERE mirror_slack IS NULL OR "
                    "mirror_slack<>zeroblob(length(mirror_slack))"),
              0)
        << step.name;
  }
}

// Full saves size the same slack: a small change of the record's size leaves it in place
// (no page allocated or freed), a larger one moves it; either way the row reads back whole.
TEST_F(DraftRows, SavesKeepTheRecordInPlaceWhenTheSlackTakesUpTheChange) {
  // The body is shared by all steps and far larger than a page, so that moving the record shows as
  // pages taken or given back.
  const std::string body(300'000, 'b');
  struct Step {
    const char* name;
    std::function<void(DraftRow&)> change;
    // Whether the save must leave the page counts alone. It is checked in both directions, so a
    // step marked false has to change them.
    bool in_place;
  };
  const std::vector<Step> steps = {
      {"a few letters typed",
       [&](DraftRow& r) {
         // From "tail" to "tail and more" the body grows by 9 bytes, which the slack gives up; the
         // next step takes the same 9 bytes back.
         r.doc = doc_of({body, "tail and more"});
       },
       true},
      {"a word deleted",
       [&](DraftRow& r) {
         r.doc = doc_of({body, "tail"});
       },
       true},
      {"subject, recipient and a wider revision number",
       [](DraftRow& r) {
         // Several small growths together: 8 bytes of subject, 1 of the name, and a few for the
         // two integers. Their sum is what the slack must cover, not each column by itself.
         r.subject = "Mirror, longer";
         r.to = {{"Anne", "ann@x.org"}};
         r.local_rev = 300;
         r.track_days = 30;
       },
       true},
      {"a recipient more, whose list's length takes another header byte",
       [](DraftRow& r) {
         // The recipient text grows from 39 to 73 bytes. Its length is stored as 2n+13, so 91
         // becomes 159 and passes 127, the most that one header byte holds. With a longer header
         // the record is written anew.
         r.to.push_back({std::nullopt, "b@x.org"});
       },
       false},
      {"a paragraph pasted",
       [&](DraftRow& r) {
         // 4,000 more letters are beyond what the slack takes up, so the save has to move the
         // record.
         r.doc = doc_of({body, std::string(4000, 'p')});
       },
       false},
      {"a row whose slack is gone, as outside SQL leaves it",
       [&, this](DraftRow& r) {
         // Without a slack there is nothing to take up the difference. The save rewrites the
         // record and leaves a fresh slack, which the next step then uses for its 5 added bytes.
         exec("UPDATE draft SET mirror_slack=NULL");
         r.doc = doc_of({body, "short again"});
       },
       false},
      {"typing after that",
       [&](DraftRow& r) {
         r.doc = doc_of({body, "short again, yes"});
       },
       true},
  };
  auto row = new_row();
  row.to = {{"Ann", "ann@x.org"}};
  row.subject = "Mirror";
  row.doc = doc_of({body, "tail"});
  insert(row);
  // Both numbers are needed: a new page either makes the file longer or comes from the free list,
  // and a released page joins the free list.
  auto pages = [this] {
    return std::pair(count("PRAGMA page_count"), count("PRAGMA freelist_count"));
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    step.change(row);
    // The count is taken after the change, because one step runs an UPDATE of its own and its
    // effect on the pages must not be charged to the save.
    const auto before = pages();
    ASSERT_THAT(write([&](store::WriteTx& tx) { return drafts::save(tx, row); }), testing::IsOk());
    EXPECT_EQ(load(row.id), row);
    // Comparing the two booleans makes an unexpected stay fail as well as an unexpected move.
    EXPECT_EQ(pages() == before, step.in_place);
    EXPECT_EQ(count("SELECT count(*) FROM draft WHERE mirror_slack IS NULL OR "
                    "mirror_slack<>zeroblob(length(mirror_slack))"),
              0);
  }
}

// The insert writes revision 1 and 25 patches bring the number to 26. Twenty numbers are kept, so
// 26 - 19 = 7 is the oldest left.
TEST_F(DraftRows, RevisionsKeepTheLastTwentyNumbers) {
  auto row = insert(new_row());
  EXPECT_EQ(count("SELECT count(*) FROM draft_revision"), 1);
  for (int i = 0; i < 25; ++i) {
    advance(1000);
    // The row is loaded again for each patch, because the patch is made against the stored
    // revision number and that number has just moved.
    auto stored = load(row.id);
    // The patch itself is empty. It still takes a new number and writes a revision, so the loop
    // can count on one revision in each round.
    auto rev = write([&](store::WriteTx& tx) {
      return drafts::apply_patch(tx, stored, stored.local_rev, {}, Editor{"main", {}, true}, false);
    });
    ASSERT_TRUE(rev.has_value()) << rev.error().message;
  }
  EXPECT_EQ(load(row.id).local_rev, 26u);
  EXPECT_EQ(count("SELECT min(rev) FROM draft_revision"), 7);
  EXPECT_EQ(count("SELECT max(rev) FROM draft_revision"), 26);
  EXPECT_EQ(count("SELECT count(*) FROM draft_revision WHERE source='local'"), 20);
  // The snapshot carries the same time as the row it was taken from, not a second reading of the
  // clock.
  EXPECT_EQ(count("SELECT created_at FROM draft_revision WHERE rev=26"), load(row.id).updated_at);
  // For an untouched draft all keys are still present: empty lists as [], missing ids as null and
  // the subject as an empty text.
  EXPECT_EQ(
      text("SELECT headers_json FROM draft_revision WHERE rev=26"),
      R"({"attachments":[],"bcc":[],"cc":[],"identityId":null,"signatureId":null,"subject":"","to":[]})");
}

// The headers of a revision: keys in alphabetical order, recipients in their stored order
// with the address first, the attachments by id alone.
TEST(RevisionHeaders, KeysSortedRecipientsInOrderAttachmentsById) {
  // The row is built in memory alone, as headers_json needs no database.
  DraftRow row;
  row.subject = "Gr\u00fc\u00dfe \"quoted\"";
  // z stands before a on purpose: sorting applies to the keys of the object, while the recipients
  // keep the order the user gave them. The first has no name and must be written as null, the Bcc
  // entry below has an empty name and must stay "".
  row.to = {{std::nullopt, "z@example.org"}, {"\u00c5sa", "a@example.org"}};
  row.bcc = {{"", "b@example.org"}};
  row.identity_id = 4;
  // The ids are out of order for the same reason. File name and type are filled in to show that
  // neither gets into the headers.
  row.attachments.push_back({.id = "att-2", .filename = "b.pdf", .mime = "application/pdf"});
  row.attachments.push_back({.id = "att-1", .filename = "a.txt", .mime = "text/plain"});
  EXPECT_EQ(row.headers_json().value(),
            R"({"attachments":["att-2","att-1"],"bcc":[{"address":"b@example.org","name":""}],)"
            R"("cc":[],"identityId":4,"signatureId":null,"subject":")"
            "Gr\u00fc\u00dfe \\\"quoted\\\""
            R"(","to":[{"address":"z@example.org","name":null},)"
            R"({"address":"a@example.org","name":")"
            "\u00c5sa"
            R"("}]})");
}

// An AI text write stores the body, its AI text and commitments, the number, the time and the
// remote state (a rewrite also clears the banner); every other column stays as it was, and
// the indexes follow the columns that moved.
TEST_F(DraftRows, AiTextWritesStoreTheirColumnsAndLeaveTheRest) {
  namespace node = contract::docv1::node;
  using contract::docv1::DocNode;
  // A case names the call to make, the state the draft is in, and the remote state before and
  // after the write.
  struct Case {
    const char* name;
    bool rewrite;
    DraftState state;
    RemoteState before, after;
    std::size_t text_bytes = 8;  // of the new text, whose record then has another size
  };
  // The pairs give the rule for the remote state. A checkpoint turns synced and conflict into
  // dirty but leaves a local-only draft local. A rewrite turns pushing into dirty and leaves a
  // conflict standing. The 30,000-byte case makes the new record much larger than the old one.
  const std::vector<Case> cases = {
      {"checkpoint, local only", false, DraftState::kAiProposed, RemoteState::kLocalOnly,
       RemoteState::kLocalOnly},
      {"checkpoint of a long text", false, DraftState::kAiProposed, RemoteState::kLocalOnly,
       RemoteState::kLocalOnly, 30'000},
      {"checkpoint, synced", false, DraftState::kAiProposed, RemoteState::kSynced,
       RemoteState::kDirty},
      {"checkpoint, conflict", false, DraftState::kAiProposed, RemoteState::kConflict,
       RemoteState::kDirty},
      {"rewrite, pushing", true, DraftState::kEditing, RemoteState::kPushing, RemoteState::kDirty},
      {"rewrite, conflict", true, DraftState::kEditing, RemoteState::kConflict,
       RemoteState::kConflict},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // As many columns as possible get values other than their defaults, so that one which the
    // narrow write cleared or overwrote shows up in the comparison of the whole row.
    auto row = new_row();
    row.origin = Origin::kAi;
    row.state = c.state;
    row.untouched_by_user = !c.rewrite;
    row.remote_state = c.before;
    row.identity_id = 7;
    row.conversation_id = 10;
    row.reply_to_message_id = 5;
    row.kind = ReplyMode::kReply;
    row.subject = "Re: plan";
    row.to = {{"Ann", "ann@x.org"}};
    row.cc = {{std::nullopt, "bo@x.org"}};
    // The line before the quote is its header and, like the quote, not part of the authored text.
    // The write must replace "Earlier text" alone and keep both of these.
    row.doc = doc_of({"Earlier text", "On Monday Ann wrote:"});
    row.doc.content.emplace_back(node::Quote{{ids::MessageId(5), false}});
    row.ai_meta.ai_text = "Earlier text\n";
    row.ai_meta.instruction = "be brief";
    row.commitments = {{ids::CommitmentId::generate(), CommitmentKind::kDate, "Friday", false}};
    row.remote_draft_id = "r-1";
    row.remote_message_id = "m-1";
    row.pushed_rev = 1;
    row.push_generation = 3;
    row.track_days = 7;
    row.facts_changed_at = 5;
    row.active_job_id = ids::JobId::generate();
    row.edited_at = 9;
    insert(row);
    advance(1000);
    // The new text is one paragraph and a decision whose commitment id the draft does not know
    // yet, so the write also has to extend the commitment list.
    auto nodes = doc_of({std::string(c.text_bytes, 'n')}).content;
    nodes.emplace_back(
        node::Decision{{ids::CommitmentId::generate()}, {DocNode(node::Text{"next week", {}})}});
    // Both calls name revision 1, the number the insert gave the draft, and answer with the new
    // number, 2.
    auto rev = write([&](store::WriteTx& tx) {
      return c.rewrite ? Compose::replace_ai_text(tx, row.id, 1, nodes)
                       : Compose::checkpoint_text(tx, row.id, 1, nodes);
    });
    ASSERT_THAT(rev, testing::IsOkAndHolds(2u));
    // The expected row is made from the old one with the same helpers and in dependent order: the
    // text is replaced first, then the decisions in it are tracked, then the AI text is taken from
    // the finished document.
    auto want = row;
    Compose::replace_authored(want, nodes);
    drafts::track_new_decisions(want);
    want.ai_meta.ai_text = drafts::authored_text(want.doc);
    want.local_rev = 2;
    want.updated_at = now();
    want.remote_state = c.after;
    // Only a rewrite clears the time of the changed facts; a checkpoint must leave the 5 that was
    // stored.
    if (c.rewrite) want.facts_changed_at.reset();
    EXPECT_EQ(load(row.id), want);
    // The Friday commitment stays although its text was replaced, and the new decision adds one:
    // two in all.
    EXPECT_EQ(want.commitments.size(), 2u);
  }
  // A row can read back correctly while an index still holds its old values. The integrity check
  // compares the indexes with the table, for the rows of all the cases together.
  EXPECT_EQ(text("PRAGMA integrity_check"), "ok");
  EXPECT_EQ(count("SELECT count(*) FROM draft WHERE mirror_slack IS NULL OR "
                  "mirror_slack<>zeroblob(length(mirror_slack))"),
            0);
}

// A write made ready on a reader is a help only: whatever happened to the row in between,
// the write stores (or refuses) exactly what it would have without it.
TEST_F(DraftRows, AWriteMadeReadyOnAReaderStoresWhatTheWriteAloneWould) {
  namespace node = contract::docv1::node;
  // The object keeps the prepared texts between prepare_ai_text and take_ai_text, so one instance
  // has to serve both calls.
  Compose compose;
  struct Case {
    const char* name;
    bool rewrite;
    std::string between;  // SQL run on both drafts after the preparation; ?1 is the draft
    bool other_body;      // the write brings another body than the one prepared
  };
  // The cases in between touch what a preparation relies on: the revision and state, the remote
  // state, the stored body, and the existence of the draft. The case with another body changes the
  // request and not the row.
  const std::vector<Case> cases = {
      {"nothing in between", false, "", false},
      {"the user edited", false,
       "UPDATE draft SET state='editing', untouched_by_user=0, local_rev=2 WHERE id=?1", false},
      {"the provider copy conflicts now", false,
       "UPDATE draft SET remote_state='conflict' WHERE id=?1", false},
      {"an outside change of the body", false,
       "UPDATE draft SET doc_json='{\"type\":\"doc\",\"content\":[]}' WHERE id=?1", false},
      {"another body at the write", false, "", true},
      {"the draft is gone", false, "DELETE FROM draft WHERE id=?1", false},
      {"a rewrite, nothing in between", true, "", false},
      {"a rewrite after a conflict", true, "UPDATE draft SET remote_state='conflict' WHERE id=?1",
       false},
      {"a rewrite once sent", true, "UPDATE draft SET state='sent' WHERE id=?1", false},
  };
  // Two kinds of absence are kept apart here: a failed read fails the test, while a draft that is
  // gone comes back as an empty value, which the comparison below needs.
  auto stored = [&](const ids::DraftId& id) {
    auto row = read([&](const store::Connection& c) { return drafts::load(c, id); });
    EXPECT_TRUE(row.has_value());
    return row ? *row : std::nullopt;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Called twice for each case to get two drafts alike but for their id. One goes through the
    // preparation, the other is the measure of what the write alone does.
    auto make = [&] {
      auto row = new_row();
      row.origin = Origin::kAi;
      row.state = c.rewrite ? DraftState::kEditing : DraftState::kAiProposed;
      row.untouched_by_user = !c.rewrite;
      row.conversation_id = 10;
      row.kind = ReplyMode::kReply;
      row.doc = doc_of({"Earlier text", "On Monday Ann wrote:"});
      row.doc.content.emplace_back(node::Quote{{ids::MessageId(5), false}});
      row.ai_meta.instruction = "be brief";
      return insert(row);
    };
    const auto ready = make();
    const auto plain = make();
    const auto nodes = doc_of({"The reply", "in two paragraphs"}).content;
    // The preparation runs on a read connection and so cannot store anything itself; what it made
    // waits in `compose` until it is taken.
    ASSERT_THAT(read([&](const store::Connection& conn) {
                  return compose.prepare_ai_text(conn, ready.id, 1, nodes, c.rewrite);
                }),
                IsOk());
    if (!c.between.empty()) {
      // Both drafts get the same change, otherwise the two outcomes could not be compared.
      for (const auto& id : {ready.id, plain.id}) {
        ASSERT_THAT(write([&](store::WriteTx& tx) {
                      return sqlx::run(tx.conn(), c.between, id.to_string());
                    }),
                    IsOk());
      }
    }
    advance(1000);
    // In the case with another body, both the request for the prepared text and the write use the
    // new body, so what was prepared for the first one must not be used.
    const auto body = c.other_body ? doc_of({"Another reply"}).content : nodes;
    auto write_text = [&](const ids::DraftId& id, const PreparedAiText* made) {
      return write([&](store::WriteTx& tx) {
        return c.rewrite ? Compose::replace_ai_text(tx, id, 1, body, made)
                         : Compose::checkpoint_text(tx, id, 1, body, made);
      });
    };
    const auto made = compose.take_ai_text(ready.id, 1, c.rewrite, body);
    // Only a different body makes the preparation unavailable. After a change of the row it is
    // still handed out, so the write itself has to notice that the row is no longer the one it was
    // made for.
    EXPECT_EQ(made != nullptr, !c.other_body);
    const auto got = write_text(ready.id, made.get());
    // A null preparation is the plain path, which works everything out inside the write.
    const auto want = write_text(plain.id, nullptr);
    // Success or refusal must agree before the details are compared. For a refusal that means the
    // same code and the same message, so a caller cannot tell which path was taken.
    ASSERT_EQ(got.has_value(), want.has_value());
    if (want) {
      EXPECT_EQ(*got, *want);
    } else {
      EXPECT_EQ(got.error().code, want.error().code);
      EXPECT_EQ(got.error().message, want.error().message);
    }
    auto row = stored(ready.id);
    auto other = stored(plain.id);
    ASSERT_EQ(row.has_value(), other.has_value());
    if (other) {
      // The id is the one difference the two drafts are meant to have, so it is made equal before
      // the rows are compared whole.
      other->id = ready.id;
      EXPECT_EQ(*row, *other);
    }
    // Taking removes the prepared text. A second request with the same draft, number and body
    // finds nothing.
    EXPECT_EQ(compose.take_ai_text(ready.id, 1, c.rewrite, body), nullptr) << "taken once";
  }
}

// Past twenty numbers a write takes the place of the oldest snapshot: whichever way the
// number moves, the rows left are those of deleting the too-old ones and writing the new.
TEST_F(DraftRows, RevisionsPastTwentyAreTheRowsOfDeletingTheOldAndWritingTheNew) {
  // The second draft is not written again after its insert. It is there to show that pruning one
  // draft's revisions leaves another's alone.
  auto row = insert(new_row());
  const auto other = insert(new_row());
  // What the table should hold for `row`: by number, the body and source.
  std::map<std::int64_t, std::pair<std::string, std::string>> want;
  want[1] = {*contract::docv1::doc_text(row.doc), "local"};
  // Writes a revision and carries the same step out on the map, which follows the plain rule: drop
  // the old ones, then store the new one.
  auto write_rev = [&](std::uint32_t rev, const std::string& words, const char* source) {
    row.local_rev = rev;
    row.doc = doc_of({words});
    advance(10);
    row.updated_at = now();
    ASSERT_THAT(write([&](store::WriteTx& tx) { return drafts::write_revision(tx, row, source); }),
                IsOk());
    // The model drops a number when adding the kept twenty does not get past the new one. At 27
    // that removes 7 and below, so 8 to 27 remain.
    std::erase_if(want, [&](const auto& w) { return w.first + drafts::kRevisionsKept <= rev; });
    // Assignment also covers a number that is already there: the new body and source replace the
    // old ones and the count stays the same.
    want[rev] = {*contract::docv1::doc_text(row.doc), source};
  };
  using Revisions = std::map<std::int64_t, std::pair<std::string, std::string>>;
  auto stored = [&](const ids::DraftId& id) {
    auto rows =
        db().read([&](const store::Connection& c) -> std::expected<Revisions, store::StoreError> {
          ORVEL_TRY(auto st, c.prepare("SELECT rev, doc_json, source FROM draft_revision WHERE "
                                       "draft_id=?1"));
          ORVEL_TRY_VOID(st.bind(1, id.to_string()));
          Revisions out;
          // Steps until the statement has no more rows. A database error leaves the lambda early
          // through the macros, and the check after the read then reports it.
          for (;;) {
            ORVEL_TRY(bool more, st.step());
            if (!more) return out;
            out[st.column_int64(0)] = {st.column_text(1), st.column_text(2)};
          }
        });
    EXPECT_TRUE(rows.has_value());
    return rows.value_or(Revisions{});
  };
  // Fills the table to the state where pruning has begun: at 26 the numbers 7 to 26 are left.
  for (std::uint32_t rev = 2; rev <= 26; ++rev) write_rev(rev, "step " + std::to_string(rev), "ai");
  EXPECT_EQ(stored(row.id), want);
  struct Step {
    const char* name;
    std::uint32_t rev;
    const char* source;
  };
  // The jumps leave gaps. At 32 the numbers up to 12 go, so 13 to 27 and 32 remain, 16 rows. At 60
  // all of those are too old and 60 stands alone, and at 61 there are two. A write that removed
  // just one row each time would fail here.
  for (const auto& step : std::vector<Step>{{"the next number", 27, "ai"},
                                            {"the same number again", 27, "local"},
                                            {"a jump of five", 32, "ai"},
                                            {"a jump past every snapshot", 60, "remote"},
                                            {"the next after that", 61, "ai"}}) {
    SCOPED_TRACE(step.name);
    // The body grows with the number, from 8,100 letters at 27 to 18,300 at 61, so a new snapshot
    // is not the size of the one whose place it takes.
    write_rev(step.rev, std::string(step.name) + " " + std::string(300 * step.rev, 'w'),
              step.source);
    EXPECT_EQ(stored(row.id), want);
    EXPECT_EQ(count("SELECT created_at FROM draft_revision WHERE draft_id='" + row.id.to_string() +
                    "' AND rev=" + std::to_string(step.rev)),
              row.updated_at);
  }
  EXPECT_EQ(stored(other.id).size(), 1u);
  EXPECT_EQ(text("PRAGMA integrity_check"), "ok");
}

// A body that cannot be written as JSON, or a write the database refuses, ends the call with
// its error and leaves the snapshots as they were, below and above twenty numbers.
TEST_F(DraftRows, ARevisionThatCannotBeWrittenLeavesTheOthers) {
  // Two kinds of failure at a low and a high number. The bad byte stops the write while the text
  // is made, and "elsewhere" is a source the table does not allow, so there the database refuses
  // the row.
  const struct {
    std::uint32_t rev;
    std::string text;
    std::string source;
    std::string message;
  } cases[] = {{2, "bad \xff byte", "local", "json encoding failed"},
               {2, "fine", "elsewhere", "database error"},
               {40, "bad \xff byte", "local", "json encoding failed"},
               {40, "fine", "elsewhere", "database error"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message + " at " + std::to_string(c.rev));
    auto row = insert(new_row());
    // The one existing revision is moved 21 numbers below the new one, to -19 for 2 and to 19 for
    // 40. It is then old enough that a successful write would drop it, so finding it afterwards
    // shows that the failed write removed nothing.
    const auto before = std::to_string(std::int64_t{c.rev} - 21);
    exec("UPDATE draft_revision SET rev=" + before + " WHERE draft_id='" + row.id.to_string() +
         "'");
    row.local_rev = c.rev;
    row.doc = doc_of({c.text});
    auto out = write([&](store::WriteTx& tx) { return drafts::write_revision(tx, row, c.source); });
    EXPECT_THAT(out, ApiErrorIs(ErrorCode::kInternal, c.message));
    // With one revision in the table the joined text is just its number. A second row or a missing
    // one would change the text.
    EXPECT_EQ(text("SELECT group_concat(rev) FROM draft_revision WHERE draft_id='" +
                   row.id.to_string() + "'"),
              before);
  }
}

TEST_F(DraftRows, RevisionsKeptInTheOldTableShapeSurviveItsRebuild) {
  // A file from before keeps its revisions in a table keyed by the record; the rebuild
  // carries every snapshot over, and the new table still goes with its draft.
  auto row = new_row();
  insert(row);
  const std::string id = "'" + row.id.to_string() + "'";
  // Puts the table back into its earlier form, keyed by draft and number without a rowid, and
  // fills it with two snapshots that differ in body, source and time, so that mixed-up columns
  // would be seen.
  exec(
      "DROP TABLE draft_revision; CREATE TABLE draft_revision(draft_id TEXT NOT NULL "
      "REFERENCES draft ON DELETE CASCADE, rev INTEGER NOT NULL, doc_json TEXT NOT NULL, "
      "headers_json TEXT NOT NULL, source TEXT NOT NULL CHECK(source IN ('local', 'remote', "
      "'ai')), created_at INTEGER NOT NULL, PRIMARY KEY(draft_id, rev)) STRICT, WITHOUT ROWID;"
      "INSERT INTO draft_revision VALUES (" +
      id + ", 1, '{\"a\":1}', '{}', 'remote', 5), (" + id + ", 2, '{\"a\":2}', '{}', 'local', 6)");
  const auto& chain = store::baseline::builtin_migrations();
  // The step is looked up by name in the built-in chain, so the test runs the very SQL that
  // upgrades a database and not a copy. The ASSERT keeps a renamed step from being read through
  // the end iterator.
  auto rebuild = std::find_if(chain.begin(), chain.end(),
                              [](const auto& m) { return m.name == "0049_draft_revision_rowid"; });
  ASSERT_NE(rebuild, chain.end());
  exec(rebuild->sql);
  // Number, source, body and time are joined into one text for each row, so a single comparison
  // shows that both rows came over complete and in order.
  EXPECT_EQ(text("SELECT group_concat(rev || source || doc_json || created_at, ';') FROM "
                 "(SELECT * FROM draft_revision ORDER BY rev)"),
            "1remote{\"a\":1}5;2local{\"a\":2}6");
  // The stored table definition is searched, because carrying the rows over correctly would not
  // prove that the table has its new form.
  EXPECT_EQ(count("SELECT count(*) FROM sqlite_master WHERE name='draft_revision' AND sql LIKE "
                  "'%WITHOUT ROWID%'"),
            0);
  // Writing a revision number that exists still replaces it.
  auto again = load(row.id);
  again.local_rev = 2;
  ASSERT_TRUE(write([&](store::WriteTx& tx) {
                return drafts::write_revision(tx, again, "ai");
              }).has_value());
  // Checked on both sides: number 2 now has the new source, and the total is still two, so the row
  // was replaced and not added.
  EXPECT_EQ(count("SELECT count(*) FROM draft_revision WHERE rev=2 AND source='ai'"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM draft_revision"), 2);
  // Deleting the draft has to take its revisions along, so the rebuilt table must have kept its
  // reference with the cascade.
  exec("DELETE FROM draft WHERE id=" + id);
  EXPECT_EQ(count("SELECT count(*) FROM draft_revision"), 0);
}

// The record for the interface is worked out from the row, the participants, the lease table and
// the given time. The row itself stays the same while the answer about the lease changes with the
// clock.
TEST_F(DraftRows, TheRecordShowsALeaseUntilItIsStaleAndMapsStates) {
  auto row = new_row();
  row.remote_state = RemoteState::kPushing;
  row.state = DraftState::kConflictCopy;
  // The participants are stored in lower case, while these addresses are not. The second address
  // has no participant and must stay without an id.
  row.to = {{std::nullopt, "Ann@X.org"},
            {std::nullopt, "nobody@x.org"},
            {std::nullopt, "\xc3\x96STEN@X.org"}};  // "ÖSTEN": lowered beyond ASCII
  insert(row);
  exec("INSERT INTO participant(kind, value_norm) VALUES ('email', 'ann@x.org')");
  exec("INSERT INTO participant(kind, value_norm) VALUES ('email', '\xc3\xb6sten@x.org')");
  // The lease was last renewed 30 seconds ago, which still counts as held. The later step of 31
  // seconds makes it 61, which no longer does.
  exec("INSERT INTO draft_lease VALUES ('" + row.id.to_string() + "', 'main', 1, " +
       std::to_string(now() - 30'000) + ")");
  auto dto =
      read([&](const store::Connection& c) { return drafts::to_dto(c, load(row.id), now()); });
  ASSERT_TRUE(dto.has_value()) << dto.error().message;
  EXPECT_EQ(dto->lease.draft_id, row.id);
  EXPECT_EQ(dto->lease.holder, "main");
  // The record reports somebody's lease and does not take one, so acquired is false even while a
  // holder is named.
  EXPECT_FALSE(dto->lease.acquired);
  // The outward states are coarser than the stored ones: a conflict copy shows as a conflict, and
  // a push under way shows as pending.
  EXPECT_EQ(dto->state, DraftStateOut::kConflict);
  EXPECT_EQ(dto->remote_state, RemoteStateOut::kPending);
  EXPECT_TRUE(dto->to[0].participant_id.has_value());
  EXPECT_FALSE(dto->to[1].participant_id.has_value());
  EXPECT_TRUE(dto->to[2].participant_id.has_value());
  ASSERT_TRUE(dto->from.has_value());
  EXPECT_EQ(dto->from->address, "owner1@example.com");
  advance(31'000);
  auto later =
      read([&](const store::Connection& c) { return drafts::to_dto(c, load(row.id), now()); });
  ASSERT_TRUE(later.has_value());
  // The record always carries the lease; a stale one names no holder.
  EXPECT_EQ(later->lease, (LeaseInfo{row.id, std::nullopt, std::nullopt, false}));
}

TEST_F(DraftRows, TheListItemCutsTheSnippetAndFlagsConflicts) {
  // Fifty words of five letters with 49 blanks make 299 characters, well past the limit of 140.
  // The limit is not at the end of a word either, since 23 words with their blanks take 138.
  std::string words;
  for (int i = 0; i < 50; ++i) words += (i ? " " : "") + std::string("abcde");
  auto row = new_row();
  row.doc = doc_of({words});
  row.remote_state = RemoteState::kConflict;
  insert(row);
  auto item = read([&](const store::Connection& c) { return drafts::summary(c, load(row.id)); });
  EXPECT_EQ(item.snippet.size(), 140u);
  EXPECT_TRUE(item.conflict);
  EXPECT_EQ(item.state, DraftStateOut::kEditing);
  // The item has exactly these keys (listed sorted); a draft outside any thread shows
  // threadId null.
  auto encoded = nlohmann::json::parse(contract::to_text(item).value());
  // The keys are collected from the parsed text and not from the struct, so a key that was added
  // or lost in the encoding shows up.
  std::vector<std::string> keys;
  for (const auto& [key, value] : encoded.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"accountId", "conflict", "draftId", "origin", "snippet",
                                            "state", "subject", "threadId", "to", "updatedAt"}));
  EXPECT_TRUE(encoded.at("threadId").is_null());
  // Words split at white space beyond ASCII (U+00A0, U+3000, U+2028, U+0085).
  struct Snip {
    std::string body;
    std::string snippet;
  };
  // Runs of white space become one blank and those at the ends disappear, so a body of nothing
  // else gives an empty snippet. The literals are broken up because a hex escape takes in all the
  // hex digits that follow: \xa0 directly before b would be read as one longer number.
  for (const auto& c : {Snip{" \n\t ", ""}, Snip{"\xc2\xa0\xe3\x80\x80", ""},
                        Snip{"a\xc2\xa0\xc2\xa0"
                             "b\xe3\x80\x80"
                             "c\xe2\x80\xa8"
                             "d\xc2\x85",
                             "a b c d"}}) {
    auto other = new_row();
    other.doc = doc_of({c.body});
    insert(other);
    EXPECT_EQ(read([&](const store::Connection& conn) {
                return drafts::summary(conn, load(other.id));
              }).snippet,
              c.snippet)
        << c.body;
  }
}

TEST(DraftText, AuthoredTextLeavesOutSignatureQuoteAndQuoteHeader) {
  namespace node = contract::docv1::node;
  using contract::docv1::DocNode;
  // A reply as it is usually laid out: the user's text, the header line of the quote, the quote
  // and a signature. Only the first of these is authored text.
  DocV1 doc = doc_of({"Thanks", "On Mon, Ann wrote:"});
  doc.content.emplace_back(node::Quote{{ids::MessageId(3), true}});
  doc.content.emplace_back(
      node::Signature{{std::nullopt, "a@x.org", false}, {DocNode(node::Text{"Bob", {}})}});
  EXPECT_EQ(drafts::authored_text(doc), "Thanks\n");
  DraftRow reply;
  reply.kind = ReplyMode::kReply;
  reply.doc = doc;
  // Without "Thanks" only the quote header, the quote and the signature are left, none of which
  // the user typed, so the reply counts as blank. One typed letter in front ends that.
  reply.doc.content.erase(reply.doc.content.begin());
  EXPECT_TRUE(drafts::is_blank_reply(reply));
  reply.doc.content.insert(reply.doc.content.begin(), doc_of({"x"}).content[0]);
  EXPECT_FALSE(drafts::is_blank_reply(reply));
  DraftRow fresh;
  // A recipient alone does not make a new draft worth keeping as written: without subject and text
  // it is still blank.
  fresh.to = {{std::nullopt, "a@x.org"}};
  EXPECT_TRUE(drafts::is_blank_new(fresh));
  // White space beyond ASCII is still blank: U+3000 in the subject, U+00A0 and U+2028 typed.
  fresh.subject = "\xe3\x80\x80";
  fresh.doc = doc_of({"\xc2\xa0\xe2\x80\xa8"});
  EXPECT_TRUE(drafts::is_blank_new(fresh));
  // The typed "x" gives way to a no-break space, so this shows that the reply check trims as the
  // one for new drafts does.
  reply.doc.content.front() = doc_of({"\xc2\xa0"}).content[0];
  EXPECT_TRUE(drafts::is_blank_reply(reply));
}

// The commitment list is written compact, its keys in their order, the id in lower case.
TEST(ColumnRecords, CommitmentSpansAreWrittenCompactInKeyOrder) {
  // The id is parsed from capital letters, so the lower case in the expected text must come from
  // the writer.
  const auto id = *contract::Uuid::parse("0190A5B8-1C2D-7E3F-8A4B-5C6D7E8F9A0B");
  const std::vector<CommitmentSpan> spans = {
      {ids::CommitmentId(id), CommitmentKind::kMoney, "Pay \"\u00e9\"\n", false}};
  // The inner quotes and the line break are escaped, while the accented letter is written as it
  // is. It stands outside the raw strings because these do not interpret its escape.
  const std::string want =
      std::string(R"([{"commitmentId":"0190a5b8-1c2d-7e3f-8a4b-5c6d7e8f9a0b","kind":"money",)") +
      R"("text":"Pay \")" + "\u00e9" + R"(\"\n","resolved":false}])";
  EXPECT_EQ(contract::to_text(spans).value(), want);
  EXPECT_EQ(contract::to_text(std::vector<CommitmentSpan>{}).value(), "[]");
}

// The column records of a draft and of a quoted body, read from the texts a column may hold.
TEST(ColumnRecords, PositionalFormsNullAndTrailingText) {
  // One table for several record types. A reader hides its type behind a common signature, so a
  // case needs only the text and the expected outcome.
  struct Case {
    const char* name;
    // Works the other way round from usual: no value means the text was read, and a value is the
    // message of the refusal.
    std::optional<std::string> (*read)(const std::string&);
    std::string text;
    bool reads;
    std::string message;  // part of the refusal's text, when it does not read
  };
  // The plus sign turns the lambda, which captures nothing, into a plain function pointer, the
  // type the table holds.
  auto attachments = +[](const std::string& t) -> std::optional<std::string> {
    auto r = contract::from_text<std::vector<StoredAttachment>>(t);
    if (r) return std::nullopt;
    return r.error().message;
  };
  auto attachment = +[](const std::string& t) -> std::optional<std::string> {
    auto r = contract::from_text<StoredAttachment>(t);
    if (r) return std::nullopt;
    return r.error().message;
  };
  auto ai = +[](const std::string& t) -> std::optional<std::string> {
    auto r = contract::from_text<AiMeta>(t);
    if (r) return std::nullopt;
    return r.error().message;
  };
  auto links = +[](const std::string& t) -> std::optional<std::string> {
    auto r = contract::from_text<std::vector<contract::types::body::LinkEntry>>(t);
    if (r) return std::nullopt;
    return r.error().message;
  };
  auto frozen = +[](const std::string& t) -> std::optional<std::string> {
    auto r = contract::from_text<Frozen>(t);
    if (r) return std::nullopt;
    return r.error().message;
  };
  auto spans = +[](const std::string& t) -> std::optional<std::string> {
    auto r = contract::from_text<std::vector<CommitmentSpan>>(t);
    if (r) return std::nullopt;
    return r.error().message;
  };
  // Ends before the closing bracket, so that a case can add a seventh, eighth or ninth element or
  // close the list at six.
  const std::string six = R"(["a","f.txt","text/plain",3,"openable",9)";
  // Ends before the closing brace so that a case can add a key. The idx is 4294967295, the largest
  // 32-bit value; the case one above it must be refused.
  const std::string link =
      R"({"idx":4294967295,"kind":"web","href":"h","target":"t","host":"x","displayUrl":"d","text":"x","mismatch":false,"suspicious":false,"unwrapped":false)";
  // Records also read as arrays in field order. The two pending values of an attachment may be
  // missing at the end, so six to eight elements read, while five or nine do not. Sizes must be
  // whole numbers as written: 1.0 and 1e2 are refused. An object may leave out optional keys, as
  // {} does for the AI texts, but their array needs both elements.
  const Case cases[] = {
      {"six elements", attachment, six + "]", true, ""},
      {"eight elements", attachment, six + R"(,null,null])", true, ""},
      {"seven elements", attachment, six + R"(,5])", true, ""},
      {"five elements", attachment, R"(["a","f.txt","text/plain",3,"openable"])", false,
       "invalid length 5, expected struct StoredAttachment with 8 elements"},
      {"nine elements", attachment, six + R"(,null,null,1])", false, ""},
      {"pending null", attachment,
       R"({"id":"a","filename":"f","mime":"m","size":1,"danger":"save_only","blobId":2,"pendingSource":null,"pendingPart":null})",
       true, ""},
      {"size negative", attachment,
       R"({"id":"a","filename":"f","mime":"m","size":-1,"danger":"save_only","blobId":2})", false,
       ""},
      {"size fraction", attachment,
       R"({"id":"a","filename":"f","mime":"m","size":1.0,"danger":"save_only","blobId":2})", false,
       ""},
      {"size exponent", attachment,
       R"({"id":"a","filename":"f","mime":"m","size":1e2,"danger":"save_only","blobId":2})", false,
       ""},
      {"pending part short", attachment, six + R"(,5,["r"]])", false, "PendingPart with 2"},
      {"list null", attachments, "null", false, ""},
      {"list trailing word", attachments, "[] x", false, ""},
      {"list spaced", attachments, " \n[]\t", true, ""},
      // Only JSON's own white space may surround the value.
      {"list after a form feed", attachments, "\f[]", false, ""},
      {"list before a no-break space", attachments, "[]\u00a0", false, ""},
      {"ai null and text", ai, R"([null,"write"])", true, ""},
      {"ai one element", ai, R"([null])", false, "AiMeta with 2"},
      {"ai empty object", ai, "{}", true, ""},
      {"ai null", ai, "null", false, ""},
      {"link at the top", links, "[" + link + "}]", true, ""},
      {"link extra key", links, "[" + link + R"(,"more":[1]}])", true, ""},
      {"link idx past 32 bits", links,
       R"([{"idx":4294967296,"kind":"web","href":"h","target":"t","host":"x","displayUrl":"d","text":"x","mismatch":false,"suspicious":false,"unwrapped":false}])",
       false, ""},
      {"link idx negative", links,
       R"([{"idx":-1,"kind":"web","href":"h","target":"t","host":"x","displayUrl":"d","text":"x","mismatch":false,"suspicious":false,"unwrapped":false}])",
       false, ""},
      {"link kind other", links,
       R"([{"idx":1,"kind":"ftp","href":"h","target":"t","host":"x","displayUrl":"d","text":"x","mismatch":false,"suspicious":false,"unwrapped":false}])",
       false, ""},
      {"link without unwrapped", links,
       R"([{"idx":1,"kind":"web","href":"h","target":"t","host":"x","displayUrl":"d","text":"x","mismatch":false,"suspicious":false}])",
       false, ""},
      {"link nine elements", links, R"([[1,"web","h","t","x","d","x",false,false]])", false,
       "LinkEntry with 10"},
      {"frozen four elements", frozen, R"([1,"m","s","h"])", false, "Frozen with 5"},
      {"frozen five elements", frozen, R"([1,"m","s","h",2])", true, ""},
      {"span three elements", spans, R"([["0190a5b8-1c2d-7e3f-8a4b-5c6d7e8f9a0b","money","t"]])",
       false, "CommitmentSpan with 4"},
      {"span four elements", spans,
       R"([["0190a5b8-1c2d-7e3f-8a4b-5c6d7e8f9a0b","money","t",false]])", true, ""},
      {"span bad id", spans, R"([["nope","money","t",false]])", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto refused = c.read(c.text);
    if (c.reads) {
      // The message is read only when the check fails, and a failure here means that there is one.
      EXPECT_FALSE(refused.has_value()) << *refused;
    } else {
      ASSERT_TRUE(refused.has_value());
      // An empty expected message is found in any text, so such a case asks only that the text is
      // refused.
      EXPECT_NE(refused->find(c.message), std::string::npos) << *refused;
    }
  }
}

// The writes the resync makes on drafts fail as every compose write does: the one database
// error, with the engine's code logged.
TEST_F(DraftRows, ResyncWritesFailAsTheOneDatabaseError) {
  auto row = insert(new_row());
  // The trigger aborts updates of a draft, which the engine reports as a constraint failure, code
  // 19. The row exists, so the update does reach the trigger.
  exec(
      "CREATE TRIGGER refuse_draft_update BEFORE UPDATE ON draft BEGIN SELECT RAISE(ABORT, "
      "'refused'); END");
  const std::string id = row.id.to_string();
  ::orvel::testing::LogCapture logs;
  EXPECT_THAT(
      write([&](store::WriteTx& tx) { return drafts::store_attachments_json(tx, id, "[]"); }),
      ApiErrorIs(ErrorCode::kInternal, "database error"));
  EXPECT_EQ(logs.line("compose sql error"), "warning orvel_compose::db compose sql error code=19");

  // With the lease table under another name the statement meets a missing table, which is the
  // engine's general error, code 1. The caller still gets the same answer as for the refused
  // update, and only the log tells them apart.
  exec("ALTER TABLE draft_lease RENAME TO draft_lease_gone");
  ::orvel::testing::LogCapture gone;
  EXPECT_THAT(write([](store::WriteTx& tx) { return drafts::discard_untouched_ai(tx); }),
              ApiErrorIs(ErrorCode::kInternal, "database error"));
  EXPECT_EQ(gone.line("compose sql error"), "warning orvel_compose::db compose sql error code=1");
}

}  // namespace
}  // namespace orvel::compose
