// Draft patches on a real database: the gate order, the fields with their checks, the state
// rule after an edit, attachments' blob references and moves to another mailbox.
#include "fixture.h"
#include "orvel/compose/drafts.h"
#include "orvel/compose/service.h"
#include "orvel/store/account_filter.h"
#include "orvel/store/blob.h"

namespace orvel::compose {
namespace {

using contract::docv1::DocNode;
using contract::wire::Patch;
using testing::ApiErrorIs;
using testing::ComposeTest;
using testing::doc_of;
using testing::field_error;

// The default editor of the patch helper. It edits from the window "main" and carries no creator
// id, while the MCP editors below have an empty window, a creator id and false as the last value.
const Editor kUser{"main", std::nullopt, true};

class Patches : public ComposeTest {
 protected:
  // Account 1 is the mailbox the drafts here start in. Account 2 owns the foreign identity of the
  // field checks and is the target of the moves, so both must exist before a test body runs.
  Patches() {
    add_account(1);
    add_account(2);
  }

  // Loads the row first and then applies the patch in a write of its own, so a test needs to keep
  // just the draft id. On success the result is the draft's new local revision.
  ApiResult<std::uint32_t> patch(const ids::DraftId& id, const DraftPatch& p,
                                 const Editor& editor = kUser,
                                 std::optional<std::uint32_t> base = {}, bool sync_ai = false) {
    auto row = load(id);
    return write([&](store::WriteTx& tx) {
      // Without an explicit base the loaded revision is used, so the revision gate passes and a
      // test meets the other gates. A test of that gate passes its own base, such as 9 or 0.
      return drafts::apply_patch(tx, row, base.value_or(row.local_rev), p, editor, sync_ai);
    });
  }

  // Stores the bytes as an attachment blob that starts with one reference. The attachment row
  // built around the id stands for that reference, so the helper adds none. A failed write marks
  // the test as failed and yields 0.
  std::int64_t put_blob(const std::string& bytes) {
    auto id = db().write([&](store::WriteTx& tx) {
      return store::blob::put(
          tx, "attachment",
          std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    });
    EXPECT_TRUE(id.has_value());
    return id.value_or(0);
  }
};

TEST_F(Patches, GatesRunInTheirOrder) {
  // A locked draft of another creator at another revision refuses first as locked.
  auto locked = new_row();
  locked.state = DraftState::kLocked;
  locked.origin = Origin::kMcp;
  locked.creator = "mcp:1";
  insert(locked);
  // This call breaks three gates at once: the draft is locked, it belongs to "mcp:1" and not
  // "mcp:2", and base 9 is not its revision. The message shows which gate answered, and so which
  // ran first.
  EXPECT_THAT(patch(locked.id, {}, Editor{{}, "mcp:2", false}, 9),
              ApiErrorIs(ErrorCode::kConflict, "draft is locked"));
  // Then the creator, before the revision.
  auto user_draft = insert(new_row());
  // The draft is not locked now, but it has no MCP creator and base 9 is still wrong. The refusal
  // must name the creator, so a client learns nothing about the revision of a draft it may not
  // change.
  EXPECT_THAT(
      patch(user_draft.id, {}, Editor{{}, "mcp:2", false}, 9),
      ApiErrorIs(ErrorCode::kPermissionDenied, "MCP clients may only change drafts they created"));
  // Then the revision, before the lease.
  exec("INSERT INTO draft_lease VALUES ('" + user_draft.id.to_string() + "', 'compose-9', 1, " +
       std::to_string(now() + 30'000) + ")");
  // Both remaining gates would refuse: base 0 is behind the stored revision 1, and the window
  // "compose-9" holds a lease for another 30 seconds. The revision answers first.
  EXPECT_THAT(patch(user_draft.id, {}, kUser, 0),
              ApiErrorIs(ErrorCode::kConflict, "draft changed since baseRev"));
  // With the right base just the lease is left to refuse, since the editor's window is "main" and
  // the lease belongs to "compose-9".
  EXPECT_THAT(patch(user_draft.id, {}, kUser),
              ApiErrorIs(ErrorCode::kConflict, "draft is being edited in another window"));
  // The single revision is the one from the insert. The three refused patches on this draft must
  // not leave a revision behind.
  EXPECT_EQ(count("SELECT count(*) FROM draft_revision WHERE draft_id='" +
                  user_draft.id.to_string() + "'"),
            1);
  // The creator's own MCP draft passes.
  auto own = new_row();
  own.origin = Origin::kMcp;
  own.creator = "mcp:2";
  insert(own);
  // An empty patch still counts as an edit: the revision goes from 1 to 2.
  EXPECT_THAT(patch(own.id, {}, Editor{{}, "mcp:2", false}), testing::IsOkAndHolds(2u));
  // An editor without a window is held off by any live lease, even one of "main"; a lease
  // whose end has come lets it through.
  exec("INSERT INTO draft_lease VALUES ('" + own.id.to_string() + "', 'main', 1, " +
       std::to_string(now() + 1) + ")");
  // The lease ends at now + 1, so it is live for one more tick of the test clock.
  EXPECT_THAT(patch(own.id, {}, Editor{{}, "mcp:2", false}),
              ApiErrorIs(ErrorCode::kConflict, "draft is being edited in another window"));
  // Now the clock equals the end of the lease. The end itself is outside the lease, so a
  // comparison that still counted it as live would fail the next check.
  advance(1);
  // Revision 3 follows directly on 2, because the refused attempt in between used up no number.
  EXPECT_THAT(patch(own.id, {}, Editor{{}, "mcp:2", false}), testing::IsOkAndHolds(3u));
}

TEST_F(Patches, FieldsAreCheckedAndCleaned) {
  // All cases patch this one row, one after the other. Accepted values stay in it for the later
  // checks, so the order of the cases matters for the track days read at the end.
  auto row = insert(new_row());
  struct Case {
    const char* name;
    DraftPatch patch;
    std::string message;  // empty: accepted
    std::string field;
  };
  // Builds a patch with one field set, so a refusal can come from that field alone.
  auto with = [](auto&& set) {
    DraftPatch p;
    set(p);
    return p;
  };
  const std::vector<Case> cases = {
      {"subject line feed",
       with([](DraftPatch& p) { p.subject = Patch<std::string>::set("a\nb"); }),
       "subject contains control characters", "subject"},
      {"subject line separator",
       with([](DraftPatch& p) { p.subject = Patch<std::string>::set("a\u2028b"); }),
       "subject contains control characters", "subject"},
      {"subject next line",
       with([](DraftPatch& p) { p.subject = Patch<std::string>::set("a\u0085b"); }),
       "subject contains control characters", "subject"},
      {"subject tab", with([](DraftPatch& p) { p.subject = Patch<std::string>::set("a\tb"); }), "",
       ""},
      // The test runs on the trimmed text: separators at the ends go with the trimming.
      {"subject in separators",
       with([](DraftPatch& p) { p.subject = Patch<std::string>::set("\u2029Lunch\u3000"); }), "",
       ""},
      {"address control", with([](DraftPatch& p) {
         // The hex escape takes as many hex digits as follow it. It ends here because "@" is not
         // one; a letter from a to f in that place would become part of the character.
         p.to = Patch<std::vector<AddressInput>>::set({{std::nullopt, "a\x01@x.org"}});
       }),
       "invalid recipient address", "recipients"},
      {"name control", with([](DraftPatch& p) {
         p.cc = Patch<std::vector<AddressInput>>::set({{"A\x7f", "a@x.org"}});
       }),
       "invalid recipient name", "recipients"},
      {"track 0", with([](DraftPatch& p) { p.track_days = Patch<std::uint16_t>::set(0); }),
       "trackDays must be 1..=365", "trackDays"},
      {"track 366", with([](DraftPatch& p) { p.track_days = Patch<std::uint16_t>::set(366); }),
       "trackDays must be 1..=365", "trackDays"},
      {"identity of another account", with([](DraftPatch& p) {
         p.identity_id = Patch<ids::IdentityId>::set(ids::IdentityId(20));
       }),
       "identity belongs to another account", "identityId"},
      {"track 365", with([](DraftPatch& p) { p.track_days = Patch<std::uint16_t>::set(365); }), "",
       ""},
      // Autosave keeps an address the user is still typing; only creation checks mailboxes.
      {"address being typed", with([](DraftPatch& p) {
         p.to = Patch<std::vector<AddressInput>>::set({{std::nullopt, "bo@"}});
       }),
       "", ""},
  };
  // Identity 20 exists but belongs to account 2, so the identity case is refused for its owner and
  // not for a missing row. It has to be added before the loop runs.
  add_identity(20, 2, "alias@two.org");
  for (const auto& c : cases) {
    auto out = patch(row.id, c.patch);
    if (c.message.empty()) {
      EXPECT_TRUE(out.has_value()) << c.name;
      continue;
    }
    // The assertion stops the test here, because reading the error of a successful result below
    // would not be valid.
    ASSERT_FALSE(out.has_value()) << c.name;
    EXPECT_EQ(out.error().message, c.message) << c.name;
    EXPECT_EQ(field_error(out.error()).first, c.field) << c.name;
  }
  DraftPatch cleaned;
  cleaned.subject = Patch<std::string>::set("  Lunch \n");
  cleaned.to = Patch<std::vector<AddressInput>>::set({{"  Ann ", " Ann@X.org "},
                                                      {"Other", "ann@x.ORG"},
                                                      {" ", "b@x.org"},
                                                      {std::nullopt, "\u00c9@x.org"},
                                                      {std::nullopt, "\u00e9@x.org"}});
  ASSERT_TRUE(patch(row.id, cleaned).has_value());
  auto back = load(row.id);
  EXPECT_EQ(back.subject, "Lunch");
  // Only ASCII letters fold: the two accented addresses are different recipients.
  EXPECT_EQ(back.to, (std::vector<AddressInput>{{"Ann", "Ann@X.org"},
                                                {std::nullopt, "b@x.org"},
                                                {std::nullopt, "\u00c9@x.org"},
                                                {std::nullopt, "\u00e9@x.org"}}));
  // The value comes from the accepted case with 365 in the loop above. The cleaning patch leaves
  // the field unset, and an unset field must keep what is stored.
  EXPECT_EQ(back.track_days, 365);
}

// Recipients entry by entry: trimmed of any Unicode white space, checked on what is left,
// the mailbox check only when strict, and a repeat dropped only after its own checks.
TEST(Recipients, CleanedAndCheckedEntryByEntry) {
  using List = std::vector<AddressInput>;
  const struct {
    const char* name;
    List in;
    // True asks for a complete mailbox address, as on creation. The patch path runs without it,
    // which is why "bo@" was accepted above and is refused here under the strict flag.
    bool strict;
    std::string error;  // empty: accepted as `out`
    List out;
  } cases[] = {
      {"no-break and ideographic spaces trimmed",
       {{"\u3000Ann\u00a0", "\u00a0ann@x.org\u2007"}},
       true,
       "",
       {{"Ann", "ann@x.org"}}},
      {"a name of white space alone is absent",
       {{"\u2028\u0085", "a@x.org"}},
       false,
       "",
       {{std::nullopt, "a@x.org"}}},
      {"an empty address passes when not strict",
       {{std::nullopt, " "}},
       false,
       "",
       {{std::nullopt, ""}}},
      {"an empty address fails the mailbox check",
       {{std::nullopt, " "}},
       true,
       "invalid recipient address",
       {}},
      {"a half-typed address fails the mailbox check",
       {{std::nullopt, "bo@"}},
       true,
       "invalid recipient address",
       {}},
      {"a line separator inside an address",
       {{std::nullopt, "a\u2028b@x.org"}},
       false,
       "invalid recipient address",
       {}},
      {"a next-line inside a name", {{"A\u0085B", "a@x.org"}}, false, "invalid recipient name", {}},
      {"a tab inside a name is kept", {{"A\tB", "a@x.org"}}, false, "", {{"A\tB", "a@x.org"}}},
      {"a repeat with a refused name still fails",
       {{"A", "a@x.org"}, {"B\x01", "A@X.ORG"}},
       false,
       "invalid recipient name",
       {}},
      {"dotless and dotted I are not ASCII letters",
       {{std::nullopt, "\u0130@x.org"}, {std::nullopt, "i@x.org"}, {std::nullopt, "I@x.org"}},
       false,
       "",
       {{std::nullopt, "\u0130@x.org"}, {std::nullopt, "i@x.org"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Called directly and without a database, since a patch cannot reach the strict mode.
    auto got = drafts::clean_recipients(c.in, c.strict);
    if (c.error.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().message;
      EXPECT_EQ(*got, c.out);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().code, ErrorCode::kValidationFailed);
      EXPECT_EQ(got.error().message, c.error);
      // Address and name errors share one field name, so a caller tells them apart by the message.
      EXPECT_EQ(field_error(got.error()).first, "recipients");
    }
  }
}

TEST_F(Patches, TheStateRuleFollowsWhoEdited) {
  struct Case {
    const char* name;
    Origin origin;
    DraftState state;
    RemoteState remote;
    Editor editor;
    bool sync_ai;
    DraftState want_state;
    RemoteState want_remote;
  };
  // The id matches the creator given to the MCP rows below. With another id the creator gate would
  // refuse before the state rule is reached.
  const Editor mcp{{}, "mcp:1", false};
  const std::vector<Case> cases = {
      {"user edits an AI proposal", Origin::kAi, DraftState::kAiProposed, RemoteState::kLocalOnly,
       kUser, false, DraftState::kEditing, RemoteState::kDirty},
      {"conflict stays conflict", Origin::kAi, DraftState::kAiProposed, RemoteState::kConflict,
       kUser, false, DraftState::kEditing, RemoteState::kConflict},
      {"MCP edit without AI sync", Origin::kMcp, DraftState::kEditing, RemoteState::kDirty, mcp,
       false, DraftState::kEditing, RemoteState::kLocalOnly},
      {"MCP edit with AI sync", Origin::kMcp, DraftState::kEditing, RemoteState::kLocalOnly, mcp,
       true, DraftState::kEditing, RemoteState::kDirty},
      {"conflict copy keeps its remote state", Origin::kUser, DraftState::kConflictCopy,
       RemoteState::kSynced, kUser, false, DraftState::kConflictCopy, RemoteState::kSynced},
  };
  for (const auto& c : cases) {
    auto row = new_row();
    row.origin = c.origin;
    // Rows of user and AI origin carry no creator, and the user's window may edit both.
    row.creator = c.origin == Origin::kMcp ? std::optional<std::string>("mcp:1") : std::nullopt;
    row.state = c.state;
    row.remote_state = c.remote;
    // The drafts here have no content. A blank draft without a provider copy would stay local-only
    // and hide the remote state that the table is about.
    row.remote_draft_id = "r-" + row.id.to_string();  // not blank-kept local
    insert(row);
    // The patch sets no field, so a change of state comes from the edit itself and from who made
    // it. For example, an MCP edit without AI sync takes a dirty draft back to local-only.
    ASSERT_TRUE(patch(row.id, {}, c.editor, {}, c.sync_ai).has_value()) << c.name;
    auto back = load(row.id);
    EXPECT_EQ(back.state, c.want_state) << c.name;
    EXPECT_EQ(back.remote_state, c.want_remote) << c.name;
  }
}

// A recipient alone does not make a new draft worth pushing; text in the body does. The row has no
// remote draft id, which is what sets it apart from the rows in the state test above.
TEST_F(Patches, BlankNewDraftsStayLocal) {
  auto row = insert(new_row());
  DraftPatch p;
  p.to = Patch<std::vector<AddressInput>>::set({{std::nullopt, "a@x.org"}});
  ASSERT_TRUE(patch(row.id, p).has_value());
  EXPECT_EQ(load(row.id).remote_state, RemoteState::kLocalOnly);
  DraftPatch typed;
  typed.body = Patch<DocV1>::set(doc_of({"Hi"}));
  // The recipient from the first patch is still in the row, so what changes the outcome is the
  // typed text.
  ASSERT_TRUE(patch(row.id, typed).has_value());
  EXPECT_EQ(load(row.id).remote_state, RemoteState::kDirty);
}

TEST_F(Patches, RemovingAttachmentsDropsOneReferenceOfStoredOnesOnly) {
  const auto blob = put_blob("bytes");
  auto row = new_row();
  // Attachment "a" is stored and points to the blob. Attachment "p" is still pending: its blob id
  // is 0 and it names the part to fetch, so it holds no reference that could be given back.
  row.attachments = {
      {"a", "a.txt", "text/plain", 5, DangerClass::kInApp, blob, {}, {}},
      {"p", "p.txt", "text/plain", 0, DangerClass::kInApp, 0, 7, PendingPart{"m", "1"}}};
  insert(row);
  DraftPatch p;
  // The id "nothing" matches no attachment. It is passed over without an error, and the removal of
  // "p" still takes effect.
  p.remove_attachments = std::vector<std::string>{"p", "nothing"};
  ASSERT_TRUE(patch(row.id, p).has_value());
  // The count is still 1 because "a" remains. A decrement for the pending attachment or for the
  // unknown id must not reach this blob.
  EXPECT_EQ(count("SELECT refcount FROM blob WHERE id=" + std::to_string(blob)), 1);
  p.remove_attachments = std::vector<std::string>{"a"};
  ASSERT_TRUE(patch(row.id, p).has_value());
  EXPECT_EQ(count("SELECT refcount FROM blob WHERE id=" + std::to_string(blob)), 0);
  EXPECT_TRUE(load(row.id).attachments.empty());
}

TEST_F(Patches, DeletingTheSignatureNodeRemembersTheChoice) {
  // The same on the row decoded on the writer and through Compose::update with the body
  // encoded beforehand, where the stored body is decoded only when it seems to hold one.
  auto signed_doc = doc_of({"Hi"});
  // Sets the signature block into the document: the first value is an absent signature id, then
  // the content "Bob", then the From address it was made for.
  drafts::set_signature_node(signed_doc,
                             drafts::SignatureContent{std::nullopt, doc_of({"Bob"}).content},
                             "owner1@example.com");
  for (const bool encoded : {false, true}) {
    SCOPED_TRACE(encoded ? "encoded beforehand" : "decoded on the writer");
    auto save = [&](const ids::DraftId& id, const DocV1& body) {
      DraftPatch p;
      p.body = Patch<DocV1>::set(body);
      // Takes the path that decodes the stored row on the writer. The other branch hands
      // Compose::update the text encoded before the write began.
      if (!encoded) return patch(id, p).has_value();
      auto text = drafts::encode_body(p);
      // The result has two layers: the encoding can fail, or the patch can have no body to encode.
      // Either one makes the save count as failed, and both must be ruled out before the text is
      // dereferenced.
      if (!text || !*text) return false;
      return write([&](store::WriteTx& tx) {
               return Compose::update(tx, id, load(id).local_rev, p, kUser,
                                      store::AccountFilter::all(), &**text);
             })
          .has_value();
    };
    auto row = new_row();
    row.doc = signed_doc;
    insert(row);
    // The stored body has a signature block and the new one does not, so the removal is remembered
    // in signature_cleared.
    ASSERT_TRUE(save(row.id, doc_of({"Hi"})));
    EXPECT_TRUE(load(row.id).signature_cleared);
    // Saving a body that has the block again takes the mark back, so the flag follows the latest
    // body and is not a one-way switch.
    ASSERT_TRUE(save(row.id, signed_doc));
    EXPECT_FALSE(load(row.id).signature_cleared);
    EXPECT_EQ(load(row.id).doc, signed_doc);
    // The row and its newest revision hold the same text.
    EXPECT_EQ(count("SELECT count(*) FROM draft d JOIN draft_revision r ON r.draft_id=d.id AND "
                    "r.rev=d.local_rev AND r.doc_json=d.doc_json WHERE d.id='" +
                    row.id.to_string() + "'"),
              1);
    // A body that only names the word has no signature to remove.
    auto plain = new_row();
    plain.doc = doc_of({"my signature is below"});
    insert(plain);
    ASSERT_TRUE(save(plain.id, doc_of({"Hi"})));
    EXPECT_FALSE(load(plain.id).signature_cleared);
  }
}

TEST_F(Patches, ASignatureAnswerReadBeforeTheWriteHoldsOnlyWhileNothingWasCommitted) {
  // The stored body is searched on a reader before the write; a commit in between (here a
  // body put in place by another write) makes the write look again, whichever way it went.
  auto signed_doc = doc_of({"Hi"});
  drafts::set_signature_node(signed_doc,
                             drafts::SignatureContent{std::nullopt, doc_of({"Bob"}).content},
                             "owner1@example.com");
  struct Case {
    const char* name;
    bool stored_signed;  // the body when the answer is read
    // True puts in a signed body and false a plain one. It matters just when the replacement is
    // switched on.
    bool replaced_by;    // a body put in between; absent when `replace` is false
    bool replace;
    bool cleared;  // signature_cleared after a new body without a signature
  };
  const Case cases[] = {
      {"signed, nothing in between", true, false, false, true},
      {"plain, nothing in between", false, false, false, false},
      {"signed, then made plain in between", true, false, true, false},
      {"plain, then signed in between", false, true, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto row = new_row();
    row.doc = c.stored_signed ? signed_doc : doc_of({"Hello"});
    insert(row);
    DraftPatch p;
    p.body = Patch<DocV1>::set(doc_of({"Hi"}));
    // The new body has no signature block, so whether the flag is set depends on the stored body.
    // That is the reason to search it before the write.
    ASSERT_TRUE(drafts::needs_stored_signature(p));
    auto text = drafts::encode_body(p);
    ASSERT_TRUE(text && *text);
    ASSERT_TRUE(read([&](const store::Connection& conn) {
                  return drafts::read_stored_signature(conn, row.id, **text);
                }).has_value());
    // The answer is kept inside the encoded body and travels with it into the write.
    ASSERT_EQ((*text)->stored_signature, std::optional<bool>(c.stored_signed));
    if (c.replace) {
      auto other = load(row.id);
      other.doc = c.replaced_by ? signed_doc : doc_of({"Hello"});
      // This commit makes the answer out of date. In the third case it says "signed" while the
      // stored body is now plain, so trusting it would set the flag wrongly; the fourth case is
      // the reverse and would miss a removal.
      ASSERT_TRUE(write([&](store::WriteTx& tx) { return drafts::save(tx, other); }).has_value());
    }
    ASSERT_TRUE(write([&](store::WriteTx& tx) {
                  // The revision is loaded again here, so the base fits the row after the write in
                  // between and the revision gate does not hide the signature check.
                  return Compose::update(tx, row.id, load(row.id).local_rev, p, kUser,
                                         store::AccountFilter::all(), &**text);
                }).has_value());
    EXPECT_EQ(load(row.id).signature_cleared, c.cleared);
    EXPECT_EQ(load(row.id).doc, doc_of({"Hi"}));
  }
  // A draft that is not there leaves the answer to the write.
  drafts::EncodedBody none;
  // A missing draft is no error for the search: it succeeds and leaves the answer unset, which
  // differs from an answer of false.
  ASSERT_TRUE(read([&](const store::Connection& conn) {
                return drafts::read_stored_signature(conn, ids::DraftId::generate(), none);
              }).has_value());
  EXPECT_FALSE(none.stored_signature);
}

// A stored body that does not read as a document had no signature: a new body is saved over
// it, read on the writer or searched before the write.
TEST_F(Patches, ANewBodyReplacesAStoredBodyThatDoesNotRead) {
  // The last three are JSON with a top-level signature node that the document reader refuses.
  const std::string stored[] = {
      R"({"type":"doc","content":[{"type":"signature")",
      R"({"type":"doc","content":["signature"]})",
      R"({"type":"doc","content":[["signature"]]})",
      R"({"type":"doc","content":[{"type":"signature"}]})",
      R"({"type":"doc","content":[{"type":"signature","attrs":{"fromAddress":"a@x.org",)"
      R"("edited":false}},{"type":"image"}]})",
      R"({"type":"Doc","content":[{"type":"signature","attrs":{"fromAddress":"a@x.org",)"
      R"("edited":false}}]})"};
  for (const auto& text : stored) {
    for (const bool searched : {false, true}) {
      SCOPED_TRACE(text + (searched ? " searched before" : " on the writer"));
      // A fresh draft is inserted with a readable body first, and the raw SQL then replaces the
      // text. The row type holds a decoded document and could not carry these strings.
      auto row = insert(new_row());
      exec("UPDATE draft SET doc_json='" + text + "' WHERE id='" + row.id.to_string() + "'");
      DraftPatch p;
      p.body = Patch<DocV1>::set(doc_of({"Hi"}));
      auto body = drafts::encode_body(p);
      ASSERT_TRUE(body && *body);
      if (searched) {
        ASSERT_TRUE(read([&](const store::Connection& conn) {
                      return drafts::read_stored_signature(conn, row.id, **body);
                    }).has_value());
      }
      auto done = write([&](store::WriteTx& tx) {
        // The base comes from the inserted row. The raw UPDATE leaves the revision alone, so it
        // still fits, and the test does not load the row while its body is unreadable.
        return Compose::update(tx, row.id, row.local_rev, p, kUser, store::AccountFilter::all(),
                               &**body);
      });
      ASSERT_TRUE(done.has_value()) << done.error().message;
      EXPECT_EQ(load(row.id).doc, doc_of({"Hi"}));
      // The stored texts all contain the word "signature", and some even have a node of that type.
      // None reads as a document, so there is no removal to remember.
      EXPECT_FALSE(load(row.id).signature_cleared);
    }
  }
}

// A new From chooses its signature unless the body or the signature was patched with it or
// the user edited the signature block; a new body settles the commitments it no longer marks.
TEST_F(Patches, ANewFromChoosesItsSignatureAndANewBodySettlesCommitments) {
  // The new identity is in the draft's own account, so the account gate passes and no move takes
  // place. The signature inserted next is its default, the one a change of From should pick.
  add_identity(11, 1, "alias@one.org");
  exec(
      "INSERT INTO signature(account_id, identity_id, name, doc_json, source, updated_at, "
      "is_default) VALUES (1, 11, 'alias', '{\"type\":\"doc\",\"content\":[{\"type\":"
      "\"paragraph\",\"content\":[{\"type\":\"text\",\"text\":\"Al\"}]}]}', 'local', 0, 1)");
  // The helper returns the number the query yields, which here is the row id and not a count.
  const auto alias = count("SELECT id FROM signature WHERE name='alias'");
  auto edited_doc = doc_of({"Hi"});
  drafts::set_signature_node(edited_doc,
                             drafts::SignatureContent{std::nullopt, doc_of({"Mine"}).content},
                             "owner1@example.com");
  // Marks the block as edited by the user, which is what protects it when the From changes.
  for (auto& n : edited_doc.content) {
    if (auto* sig = std::get_if<node::Signature>(&n)) sig->attrs.edited = true;
  }
  // An untouched block first and the user's edited one after it: any edited block keeps
  // the choice as it is.
  auto edited_second = doc_of({"Hi"});
  drafts::set_signature_node(edited_second,
                             drafts::SignatureContent{std::nullopt, doc_of({"Bob"}).content},
                             "owner1@example.com");
  // The edited block is appended after the untouched one, so a check that stopped at the first
  // signature node would replace the user's text.
  edited_second.content.emplace_back(
      node::Signature{{std::nullopt, "owner1@example.com", true}, doc_of({"Mine"}).content});
  const struct {
    const char* name;
    DocV1 doc;
    bool body_too;
    // Absent means that the choice stored in the row was not touched. A block can still be in the
    // body then, which is why signed_after is checked separately.
    std::optional<std::int64_t> want_signature;
    bool signed_after;
    bool doc_kept;
  } cases[] = {
      {"a plain body", doc_of({"Hi"}), false, alias, true, false},
      {"a signature block the user edited", edited_doc, false, std::nullopt, true, true},
      {"an edited block after an untouched one", edited_second, false, std::nullopt, true, true},
      {"a body patched with it", doc_of({"Hi"}), true, std::nullopt, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto row = new_row();
    row.doc = c.doc;
    insert(row);
    DraftPatch p;
    p.identity_id = Patch<ids::IdentityId>::set(ids::IdentityId(11));
    // With a body in the same patch the given body wins: no signature is chosen and no block is
    // added to "Hello".
    if (c.body_too) p.body = Patch<DocV1>::set(doc_of({"Hello"}));
    ASSERT_TRUE(patch(row.id, p).has_value());
    auto back = load(row.id);
    EXPECT_EQ(back.signature_id, c.want_signature);
    const auto* sig = drafts::signature_node(back.doc);
    EXPECT_EQ(sig != nullptr, c.signed_after);
    if (c.doc_kept) {
      EXPECT_EQ(back.doc, c.doc);
    }
  }

  const auto kept = ids::CommitmentId::generate();
  const auto dropped = ids::CommitmentId::generate();
  auto row = new_row();
  row.commitments = {{kept, CommitmentKind::kOther, "Friday", false},
                     {dropped, CommitmentKind::kDate, "soon", false}};
  insert(row);
  // The new body marks "Friday" with the id of the first commitment and mentions the second
  // nowhere. So the first stays open and the second becomes resolved, but both spans stay in the
  // list.
  DocV1 marked;
  marked.content = {DocNode(
      node::Paragraph{{DocNode(node::Decision{{kept}, {DocNode(node::Text{"Friday", {}})}})}})};
  DraftPatch body;
  body.body = Patch<DocV1>::set(marked);
  ASSERT_TRUE(patch(row.id, body).has_value());
  EXPECT_EQ(load(row.id).commitments,
            (std::vector<CommitmentSpan>{{kept, CommitmentKind::kOther, "Friday", false},
                                         {dropped, CommitmentKind::kDate, "soon", true}}));
  // A cleared body marks nothing, so the first commitment is settled too.
  body.body = Patch<DocV1>::clear();
  ASSERT_TRUE(patch(row.id, body).has_value());
  EXPECT_TRUE(load(row.id).commitments.front().resolved);
}

TEST_F(Patches, MovingAReplyFindsTheSameMessageOrLeavesTheThread) {
  exec("INSERT INTO conversation(id, account_id, remote_id) VALUES (10, 1, 't1'), (20, 2, 't2')");
  auto row = new_row();
  row.kind = ReplyMode::kReply;
  row.conversation_id = 10;
  row.reply_to_message_id = 999;  // not stored anywhere
  row.remote_draft_id = "gd1";
  row.remote_message_id = "gm1";
  row.remote_state = RemoteState::kSynced;
  insert(row);
  auto moved = load(row.id);
  auto done = write([&](store::WriteTx& tx) -> ApiResult<void> {
    // The move changes the row in memory and also writes the orphan row for the old mailbox. The
    // save belongs in the same transaction, so that the draft and the orphan are stored together
    // or not at all.
    ORVEL_TRY_VOID(drafts::move_to_account(tx, moved, 2));
    return drafts::save(tx, moved);
  });
  ASSERT_TRUE(done.has_value()) << done.error().message;
  auto back = load(row.id);
  EXPECT_EQ(back.account_id, 2);
  EXPECT_FALSE(back.conversation_id.has_value());
  // No stored message matches 999, so the reply keeps its reference but loses its conversation,
  // which belonged to the old account.
  EXPECT_EQ(back.reply_to_message_id, 999);
  // The synced state described the provider copy in the old mailbox. After the move there is no
  // copy in the new one, so the draft has to be pushed again without a remote id, and the push
  // generation goes from 0 to 1.
  EXPECT_EQ(back.remote_state, RemoteState::kDirty);
  EXPECT_FALSE(back.remote_draft_id.has_value());
  EXPECT_EQ(back.push_generation, 1);
  // The orphan row keeps "gd1" under account 1, so the provider draft left behind is still known
  // after the moved row has dropped its id.
  EXPECT_EQ(count("SELECT count(*) FROM draft WHERE remote_orphan=1 AND account_id=1 AND "
                  "remote_draft_id='gd1' AND state='discarded' AND remote_state='synced'"),
            1);
  exec("UPDATE account SET can_write=0 WHERE id=1");
  // The draft is now in account 2, so moving it back to account 1 is a real move and meets the
  // check for write access.
  auto refused = write([&](store::WriteTx& tx) { return drafts::move_to_account(tx, back, 1); });
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, "that mailbox is read-only in orvel");
  EXPECT_EQ(field_error(refused.error()).second, "read_only");
  // A mailbox being removed, or none at all, is no place to move to.
  add_account(3, true, "removing");
  // Account 3 exists but is being removed, and account 4 was never added. Both give the same error
  // as a foreign identity.
  for (const std::int64_t gone : {3, 4}) {
    auto missing =
        write([&](store::WriteTx& tx) { return drafts::move_to_account(tx, back, gone); });
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().message, "identity belongs to another account");
    EXPECT_EQ(field_error(missing.error()),
              (std::pair<std::string, std::string>{"identityId", "other_account"}));
  }
}

// The answered message found in the new mailbox (the lowest live one) carries the reply and
// its quote there; the old mailbox and conversation are told; the left provider draft gets
// an orphan row of the moved draft's kind and origin; a local-only draft stays local.
TEST_F(Patches, MovingAReplyToAMailboxThatHoldsTheMessage) {
  // Four messages share one Message-ID. Message 5 is the original in account 1. In account 2,
  // message 9 is deleted and must be skipped although its id is lowest, so 11 is chosen over 12.
  exec(
      "INSERT INTO conversation(id, account_id, remote_id) VALUES (10, 1, 't1'), (20, 2, 't2'), "
      "(21, 2, 't3');"
      "INSERT INTO participant(id, kind, value_norm) VALUES (7, 'email', 'ann@x.org');"
      "INSERT INTO message(id, account_id, conversation_id, remote_id, rfc_message_id, "
      "from_participant, subject, sent_at, internal_at, is_outgoing, body_state, deleted_at) "
      "VALUES (5, 1, 10, 'r5', '<m@x>', 7, 'S', 1000, 1000, 0, 'metadata', NULL),"
      "(9, 2, 21, 'r9', '<m@x>', 7, 'S', 1000, 1000, 0, 'metadata', 4),"
      "(11, 2, 20, 'r11', '<m@x>', 7, 'S', 1000, 1000, 0, 'metadata', NULL),"
      "(12, 2, 21, 'r12', '<m@x>', 7, 'S', 1000, 1000, 0, 'metadata', NULL)");
  auto row = new_row();
  row.kind = ReplyMode::kReply;
  row.origin = Origin::kAi;
  row.state = DraftState::kAiProposed;
  row.untouched_by_user = true;
  row.conversation_id = 10;
  row.reply_to_message_id = 5;
  row.quote_ref_message_id = 5;
  row.remote_draft_id = "gd1";
  row.remote_state = RemoteState::kLocalOnly;
  row.push_generation = 4;
  insert(row);
  auto moved = load(row.id);
  // Subscribes before the write, so the notices of the move are waiting in the queue when it is
  // read below.
  auto changes = db().subscribe();
  ASSERT_TRUE(write([&](store::WriteTx& tx) -> ApiResult<void> {
                ORVEL_TRY_VOID(drafts::move_to_account(tx, moved, 2));
                return drafts::save(tx, moved);
              }).has_value());
  auto back = load(row.id);
  EXPECT_EQ(back.account_id, 2);
  EXPECT_EQ(back.reply_to_message_id, 11);
  EXPECT_EQ(back.quote_ref_message_id, 11);
  // The conversation is that of message 11. Picking message 9 or 12 would have led to 21 instead.
  EXPECT_EQ(back.conversation_id, 20);
  EXPECT_EQ(back.remote_state, RemoteState::kLocalOnly);
  EXPECT_EQ(back.push_generation, 5);
  // A move followed by a save is not an edit: the revision stays 1, while the push generation goes
  // from 4 to 5.
  EXPECT_EQ(back.local_rev, 1u);
  std::set<std::int64_t> accounts, threads;
  // Drains the queue into sets, so the test does not depend on how many notices the accounts and
  // threads are spread over.
  while (auto next = changes.try_recv()) {
    accounts.insert((**next).accounts.begin(), (**next).accounts.end());
    threads.insert((**next).threads.begin(), (**next).threads.end());
  }
  EXPECT_TRUE(accounts.contains(1) && accounts.contains(2));
  EXPECT_TRUE(threads.contains(10) && threads.contains(20));
  // The columns are joined into one string for a single comparison. A NULL would turn the whole
  // string into NULL, hence the ifnull calls. Kind, origin and the untouched flag come from the
  // moved draft, while the push generation starts again at 0, the subject is empty and there is no
  // conversation.
  EXPECT_EQ(text("SELECT kind || '/' || origin || '/' || untouched_by_user || '/' || state || "
                 "'/' || remote_state || '/' || local_rev || '/' || pushed_rev || '/' || "
                 "push_generation || '/' || subject || '/' || ifnull(conversation_id, '-') || "
                 "'/' || ifnull(creator, '-') FROM draft WHERE remote_orphan=1 AND account_id=1 "
                 "AND remote_draft_id='gd1'"),
            "reply/ai/1/discarded/synced/1/0/0//-/-");
  // The orphan has a revision of its own to match its local revision 1.
  EXPECT_EQ(text("SELECT group_concat(r.rev || ' ' || r.source) FROM draft_revision r JOIN draft "
                 "d ON d.id=r.draft_id WHERE d.remote_orphan=1"),
            "1 local");
}

}  // namespace
}  // namespace orvel::compose
