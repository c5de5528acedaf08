// Sender and domain policies: the sender view, visibility to restricted callers, the field
// writers, the journaled VIP, block, never-AI and image-policy actions with their undo, and
// the lookalike mark that trust decisions clear.
#include <limits>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "orvel/actions/selection.h"
#include "orvel/kernel/effect_log.h"
#include "orvel/kernel/effects.h"
#include "orvel/people/hooks.h"
#include "orvel/people/lookalike.h"
#include "orvel/people/policy.h"
#include "orvel/people/visibility.h"
#include "orvel/testing/stored_json.h"
#include "people_fixture.h"

namespace orvel::people::testing {
namespace {

namespace kind = contract::actions::kind;
using contract::enums::ImagePolicy;
using contract::enums::PolicyScope;
using ::testing::ElementsAre;

// Adds SQL probes and one-transaction writers to the people fixture. A test sets up policies
// through raw SQL, a field writer or a whole action, then reads the outcome back as text from the
// sender_policy row, the v_sender view or the action's journal. Accounts 1 and 2 exist before each
// test body runs, so cases can name them directly; a test that needs a third adds it. Expected
// column values are spelled as SQL's quote() writes them: a text keeps its single quotes and a
// null is the word NULL.
class Policy : public PeopleTest {
 protected:
  Policy() {
    add_account(1);
    add_account(2);
  }

  std::string sp(std::int64_t p, const std::string& col) {
    return text("SELECT COALESCE(quote(" + col + "), '<none>') FROM sender_policy WHERE " +
                "participant_id=" + std::to_string(p));
  }
  std::string vs(std::int64_t p, const std::string& col) {
    return text("SELECT quote(" + col +
                ") FROM v_sender WHERE participant_id=" + std::to_string(p));
  }

  // The action's policy effects in order: "field before->after" (none written as "-").
  std::vector<std::string> logged(const contract::ids::ActionId& id) {
    std::vector<std::string> out;
    auto r = db().read([&](const store::Connection& c) -> std::expected<void, store::StoreError> {
      // Only the two policy entities are selected, so effects an action logs on other entities do
      // not disturb the expected lists. Sorting by ord makes the order in which fields were
      // written part of what is tested.
      auto st = c.prepare(
          "SELECT entity_key, field, COALESCE(before_json,'-'), COALESCE(after_json,'-') "
          "FROM action_effect WHERE action_id=?1 AND entity IN ('sender_policy', "
          "'domain_policy') ORDER BY ord");
      if (!st) return std::unexpected(st.error());
      (void)st->bind(1, std::string_view(id.to_string()));
      // A failing step ends the loop just as the last row does; the callers compare the whole
      // list, so a list cut short shows up there.
      while (st->step().value_or(false)) {
        // With participant 42 and no earlier value, a VIP entry reads "42 vip -->1": the dash for
        // none, then the arrow, then the new value. Texts keep their JSON quotes.
        out.push_back(st->column_text(0) + " " + st->column_text(1) + " " + st->column_text(2) +
                      "->" + st->column_text(3));
      }
      return {};
    });
    EXPECT_TRUE(r.has_value());
    return out;
  }

  std::int64_t conversation_of(std::int64_t message) {
    return n("SELECT conversation_id FROM message WHERE id=" + std::to_string(message));
  }
  // The owner wrote to the address, as the sent-mail scan records it.
  void sent_to(const std::string& address, std::int64_t account = 1) {
    const auto p = participant(address);
    auto r = write([&](sync::SyncTx& t) {
      return t.bump_sent_recipient(sync::AccountId(account), sync::ParticipantId(p), 1000);
    });
    ASSERT_TRUE(r.has_value());
  }

  // A field write inside its own transaction: whether it changed, what it logged and whom
  // it touched.
  struct Written {
    bool changed = false;
    std::vector<kernel::FieldEffect> effects;
    // Participant ids in ascending order. A domain write lists the senders of that domain here,
    // not the domain itself.
    std::set<std::int64_t> touched;
  };
  // Runs one sender write with its own effect log. It returns a value, so it can only use EXPECT
  // and not ASSERT; a failed write marks the test as failed and hands back whatever was filled in
  // so far, normally the defaults.
  Written set(std::int64_t p, SField f, const json& v) {
    Written w;
    auto r = tx([&](store::WriteTx& t) -> Result<void> {
      kernel::EffectLog log;
      ORVEL_TRY(w.changed, policy::set_sender(t, p, f, v, &log));
      w.effects = log.take();
      // The record belongs to the transaction, so it is copied out while the job still runs.
      w.touched = t.record().touched_senders;
      return {};
    });
    EXPECT_THAT(r, IsOk());
    return w;
  }
  // The same for a domain row, keyed by the domain text. The domain need not have any known
  // sender: one test writes policies for example.net without creating a participant there.
  Written set_domain(const std::string& d, DField f, const json& v) {
    Written w;
    auto r = tx([&](store::WriteTx& t) -> Result<void> {
      kernel::EffectLog log;
      ORVEL_TRY(w.changed, policy::set_domain(t, d, f, v, &log));
      w.effects = log.take();
      w.touched = t.record().touched_senders;
      return {};
    });
    EXPECT_THAT(r, IsOk());
    return w;
  }
};

TEST_F(Policy, SenderViewJoinsPoliciesByTheDomainKey) {
  const auto plain = participant("ann@shop.example.com");
  const auto literal = participant("bo@intranet");
  const auto both = participant("cy@both.org");
  // Puts the participant in the state of a host with no registrable domain, so the view has only
  // the literal domain column left to join on.
  exec("UPDATE participant SET registrable_domain=NULL, domain='intranet' WHERE id=" +
       std::to_string(literal));
  exec(
      "INSERT INTO domain_policy(domain, never_ai, image_policy) VALUES "
      "('example.com', 1, 'never'), ('intranet', 1, NULL), ('both.org', 0, 'never')");
  // Both of cy's rows disagree on purpose: the domain says never_ai 0 and 'never', the sender says
  // 1 and 'always'. The view must give 1, the larger, and 'always', the sender's own.
  exec(
      "INSERT INTO sender_policy(participant_id, device_id, updated_at, image_policy, never_ai) "
      "VALUES (" +
      std::to_string(both) + ", 'd', 1, 'always', 1)");
  struct Case {
    std::int64_t p;
    std::string never_ai, image_policy, gate_decision;
  };
  const std::vector<Case> cases = {
      {plain, "1", "'never'", "'none'"},  // the registrable domain's row
      {literal, "1", "NULL", "'none'"},   // no registrable domain: the literal one
      {both, "1", "'always'", "'none'"},  // sender over domain; never_ai is the larger
  };
  for (const auto& c : cases) {
    EXPECT_EQ(vs(c.p, "never_ai"), c.never_ai) << c.p;
    EXPECT_EQ(vs(c.p, "image_policy"), c.image_policy) << c.p;
    EXPECT_EQ(vs(c.p, "gate_decision"), c.gate_decision) << c.p;
  }
  // Two layers of Optional: the outer one is the read that succeeded, the inner one the domain,
  // which a participant may lack.
  EXPECT_THAT(look([&](const store::Connection& c) { return policy::domain_of(c, literal); }),
              ::testing::Optional(::testing::Optional(std::string("intranet"))));
}

// What the mailbox knows of an address, across accounts: a merged-away contact does not name
// or confirm it, yet still links it to an address written to; deleted mail does not count,
// trimmed mail does.
TEST_F(Policy, SenderViewCountsWhatTheMailboxKnows) {
  const auto ann = participant("ann@x.org");
  const auto bo = participant("bo@x.org");
  const auto cy = participant("cy@x.org");
  const auto stranger = participant("nobody@x.org");
  auto contact = [&] {
    exec(
        "INSERT INTO contact(name, source, provenance_json, device_id, updated_at) "
        "VALUES ('C', 'derived', '{}', 'd', 1)");
    // Ids grow with each insert and nothing else adds contacts in this test, so the largest id is
    // the contact just made.
    return n("SELECT MAX(id) FROM contact");
  };
  auto link = [&](std::int64_t c, std::int64_t p, int confirmed) {
    exec("INSERT INTO contact_address(contact_id, participant_id, confirmed) VALUES (" +
         std::to_string(c) + ", " + std::to_string(p) + ", " + std::to_string(confirmed) + ")");
  };
  const auto unconfirmed = contact();
  const auto merged = contact();
  const auto live = contact();
  // The merge is set after the three inserts because it needs the surviving contact's id. The
  // unconfirmed contact has the lowest id of the three, so choosing ann's contact by id alone
  // would give the wrong one.
  exec("UPDATE contact SET merged_into=" + std::to_string(live) +
       " WHERE id=" + std::to_string(merged));
  link(unconfirmed, ann, 0);
  link(merged, ann, 1);
  link(live, ann, 1);
  // The merged contact also holds ann and cy, who were both written to. That sets bo's
  // contact_sent_to, although bo has no live contact and no sent mail of his own.
  link(merged, bo, 1);  // bo's only contact is merged away
  link(merged, cy, 1);
  // The view adds up ann's two accounts: 2 + 3 = 5 messages sent, and the later of 70 and 90 as
  // the last time.
  exec(
      "INSERT INTO sent_recipient(account_id, participant_id, first_at, last_at, count) VALUES "
      "(1, " +
      std::to_string(ann) + ", 10, 70, 2), (2, " + std::to_string(ann) + ", 20, 90, 3), (1, " +
      std::to_string(cy) + ", 5, 5, 1)");
  letter({.account = 1, .from = "ann@x.org", .at = 100});
  letter({.account = 2, .from = "ann@x.org", .at = 300, .thread = "u"});
  const auto gone = letter({.account = 1, .from = "ann@x.org", .at = 900, .thread = "v"});
  // The newest message is the deleted one, so counting it by mistake would show twice: the count
  // would be 4 instead of 3 and the last time 900 instead of 500.
  exec("UPDATE message SET deleted_at=1 WHERE id=" + std::to_string(gone));
  // For ann the archived row is the third received message, and its time 500 beats the live ones
  // at 100 and 300. For bo it is the one trace of received mail.
  exec(
      "INSERT INTO received_archive(account_id, remote_id, participant_id, sent_at, "
      "internal_at) VALUES (1, 'r1', " +
      std::to_string(ann) + ", 500, 500), (1, 'r2', " + std::to_string(bo) + ", 40, 40)");
  struct Case {
    std::int64_t p;
    const char* column;
    std::string want;  // as SQL quote() gives it
  };
  const Case cases[] = {
      {ann, "contact_id", std::to_string(live)},
      {ann, "has_contact", "1"},
      {bo, "contact_id", "NULL"},
      {bo, "has_contact", "0"},
      {bo, "contact_sent_to", "1"},  // through the merged contact's other address
      {stranger, "contact_sent_to", "0"},
      {ann, "has_sent_to", "1"},
      {ann, "sent_count", "5"},
      {ann, "last_sent_at", "90"},
      {bo, "has_sent_to", "0"},
      {bo, "sent_count", "0"},
      {bo, "last_sent_at", "NULL"},
      {ann, "received_count", "3"},
      {ann, "last_received_at", "500"},
      {bo, "received_count", "1"},
      {bo, "last_received_at", "40"},
      {stranger, "received_count", "0"},
      {stranger, "last_received_at", "NULL"},
      {stranger, "vip", "0"},
      {stranger, "gate_decision", "'none'"},
      {stranger, "route_view", "NULL"},
      {stranger, "lookalike", "0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(vs(c.p, c.column), c.want) << c.p << " " << c.column;
  }
}

TEST_F(Policy, VisibilityToRestrictedCallers) {
  // Known to account 2 alone, first through received mail and further down through mail sent to
  // it. Neither may make it visible to a caller limited to account 1.
  const auto only2 = participant("far@away.org");
  letter({.account = 2, .from = "far@away.org"});
  const auto recipient = participant("rcpt@x.org");
  letter({.account = 2, .from = "far@away.org", .to = {{"rcpt@x.org"}}});
  // The recipient also got mail from account 2. This outgoing message in account 1 is what makes
  // the address visible to a caller limited to account 1.
  letter({.account = 1, .from = "me@mine.org", .to = {{"rcpt@x.org"}}, .outgoing = true});
  const auto deleted = participant("gone@x.org");
  const auto m = letter({.account = 1, .from = "gone@x.org"});
  exec("UPDATE message SET deleted_at=5 WHERE id=" + std::to_string(m));
  const auto archived = participant("old@x.org");
  exec(
      "INSERT INTO received_archive(account_id, remote_id, participant_id, sent_at, "
      "internal_at) VALUES (1, 'r1', " +
      std::to_string(archived) + ", 1, 1)");
  const auto in_book = participant("book@x.org");
  exec(
      "INSERT INTO contact(name, source, provenance_json, device_id, updated_at) "
      "VALUES ('B', 'derived', '{}', 'd', 1)");
  // Has to follow the contact insert directly: last_insert_rowid() names the connection's latest
  // insert, and another insert in between would link the address to the wrong row. The source
  // account 1 is what ties the address to the restricted caller.
  exec(
      "INSERT INTO contact_address(contact_id, participant_id, confirmed, source_account_id) "
      "VALUES (last_insert_rowid(), " +
      std::to_string(in_book) + ", 1, 1)");
  const auto sent_to = participant("sent@x.org");
  exec("INSERT INTO sent_recipient(account_id, participant_id, count) VALUES (1, " +
       std::to_string(sent_to) + ", 1), (2, " + std::to_string(only2) + ", 1)");
  // Its one trace is the archived sent row of account 1. The cases ask for it twice, once limited
  // to account 1 and once to account 2, to show that the archive is filtered by account as well.
  const auto sent_archived = participant("sentold@x.org");
  exec(
      "INSERT INTO sent_archive(account_id, remote_id, participant_id, role, from_participant, "
      "sent_at, internal_at, archived_at) VALUES (1, 's1', " +
      std::to_string(sent_archived) + ", 'to', " + std::to_string(sent_archived) + ", 1, 1, 1)");
  struct Case {
    const char* what;
    store::AccountFilter filter;
    std::int64_t p;
    bool seen;
  };
  const auto one = store::AccountFilter::only({1});
  // The first case uses an id that no participant has: an unrestricted caller is told yes without
  // a lookup of what is known. The last case asks for a sender that account 1 does see, so a "no"
  // there can only come from the empty set, which must not be read as "no restriction".
  const std::vector<Case> cases = {
      {"all accounts, even without a row", store::AccountFilter::all(), 987654, true},
      {"wrote only to another account", one, only2, false},
      {"recipient of mail in the accounts", one, recipient, true},
      {"a deleted message still counts", one, deleted, true},
      {"archived mail", one, archived, true},
      {"sent to from the accounts", one, sent_to, true},
      {"archived sent mail", one, sent_archived, true},
      {"archived sent mail of another account", store::AccountFilter::only({2}), sent_archived,
       false},
      {"a contact address from the accounts", one, in_book, true},
      {"an empty restriction sees nobody", store::AccountFilter::only(std::set<std::int64_t>{}),
       deleted, false},
  };
  for (const auto& c : cases) {
    auto got =
        look([&](const store::Connection& conn) { return gate::visible(conn, c.filter, c.p); });
    ASSERT_THAT(got, IsOk()) << c.what;
    EXPECT_EQ(*got, c.seen) << c.what;
  }
}

TEST_F(Policy, FieldWritersChangeOnlyWhatDiffers) {
  const auto p = participant("ann@example.com");
  // The value without a row is no change, and makes no row.
  EXPECT_FALSE(set(p, SField::kVip, 0).changed);
  // A missing row already means vip 0, so writing 0 has nothing to store. Creating a row here
  // would leave a row of bare defaults behind each such write.
  EXPECT_EQ(n("SELECT COUNT(*) FROM sender_policy"), 0);
  auto first = set(p, SField::kVip, 1);
  EXPECT_TRUE(first.changed);
  // The earlier value is absent, not "0", because there was no row. With a row present the same
  // change is logged as 0 to 1.
  EXPECT_THAT(first.effects, ElementsAre(kernel::FieldEffect{"sender_policy", std::to_string(p),
                                                             "vip", std::nullopt, "1"}));
  EXPECT_THAT(first.touched, ElementsAre(p));
  // The time comes from the test's clock, so it can be compared exactly.
  EXPECT_EQ(sp(p, "updated_at"), std::to_string(kNow));
  EXPECT_NE(sp(p, "device_id"), "<none>");
  auto again = set(p, SField::kVip, 1);
  EXPECT_FALSE(again.changed);
  EXPECT_TRUE(again.effects.empty());
  EXPECT_TRUE(again.touched.empty());
  // Texts and null; an array or object is refused.
  auto route = set(p, SField::kRouteView, "primary");
  // Effects hold JSON texts, so a string is logged with its double quotes. This keeps the text
  // null apart from a missing value.
  EXPECT_THAT(route.effects,
              ElementsAre(kernel::FieldEffect{"sender_policy", std::to_string(p), "route_view",
                                              std::nullopt, "\"primary\""}));
  auto cleared = set(p, SField::kRouteView, nullptr);
  EXPECT_THAT(cleared.effects,
              ElementsAre(kernel::FieldEffect{"sender_policy", std::to_string(p), "route_view",
                                              "\"primary\"", std::nullopt}));
  // Calls the writer directly because set() expects success. It passes no effect log, which the
  // writer accepts.
  auto bad = tx([&](store::WriteTx& t) {
    return policy::set_sender(t, p, SField::kImagePolicy, json::array(), nullptr);
  });
  EXPECT_THAT(bad, Fails(ErrorCode::kInternal, "unsupported policy value"));

  // Domains: null on no row is no change; the last policy gone removes the row.
  const auto same = participant("bo@example.com");
  EXPECT_FALSE(set_domain("example.com", DField::kImagePolicy, nullptr).changed);
  auto made = set_domain("example.com", DField::kImagePolicy, "never");
  EXPECT_TRUE(made.changed);
  // The write is to the domain's row, yet both senders at example.com are touched, since the view
  // gives each of them the new policy. The set iterates in ascending order, hence min before max.
  EXPECT_THAT(made.touched, ElementsAre(std::min(p, same), std::max(p, same)));
  EXPECT_EQ(n("SELECT COUNT(*) FROM domain_policy"), 1);
  // image_policy was the one policy this row held, so setting it to null deletes the row. The
  // effect still carries the old value, which is what an undo needs to bring it back.
  auto gone = set_domain("example.com", DField::kImagePolicy, nullptr);
  EXPECT_THAT(gone.effects,
              ElementsAre(kernel::FieldEffect{"domain_policy", "example.com", "image_policy",
                                              "\"never\"", std::nullopt}));
  EXPECT_EQ(n("SELECT COUNT(*) FROM domain_policy"), 0);
}

// A domain row goes only once neither of its two policies is left; clearing one while the
// other holds keeps the row, and each step logs its own field.
TEST_F(Policy, ADomainRowStaysWhileEitherPolicyHoldsIt) {
  // The before and after values are JSON texts as the effect log holds them; rows is the number of
  // domain rows left once the step is done.
  struct Step {
    DField field;
    json value;
    std::optional<std::string> before;
    std::optional<std::string> after;
    std::int64_t rows;
  };
  // The steps build on one another and their order matters. The before text is read back from the
  // integer column while the after text is the value as given, so true is logged as "true" and
  // shows up as "1" in the last step. Setting never_ai to 0 in step three keeps the row because
  // image_policy is still 'never'; in step six image_policy is already null, so the same change
  // removes it.
  const std::vector<Step> steps = {
      {DField::kNeverAi, 1, std::nullopt, "1", 1},
      {DField::kImagePolicy, "never", std::nullopt, "\"never\"", 1},
      {DField::kNeverAi, 0, "1", "0", 1},
      {DField::kNeverAi, true, "0", "true", 1},
      {DField::kImagePolicy, nullptr, "\"never\"", std::nullopt, 1},
      {DField::kNeverAi, false, "1", "false", 0},
  };
  int i = 0;
  for (const auto& s : steps) {
    SCOPED_TRACE(i++);
    auto w = set_domain("example.net", s.field, s.value);
    EXPECT_TRUE(w.changed);
    EXPECT_THAT(w.effects,
                ElementsAre(kernel::FieldEffect{"domain_policy", "example.net",
                                                std::string(column(s.field)), s.before, s.after}));
    EXPECT_EQ(n("SELECT COUNT(*) FROM domain_policy WHERE domain = 'example.net'"), s.rows);
  }
}

// The front end hears of a policy change under the contact topic: a sender's by its id in
// decimal, a domain's by the domain text; a value that did not change is not heard of.
TEST_F(Policy, FieldWritersNoteTheContactTopicWithTheirKey) {
  const auto p = participant("cy@example.org");
  // Runs one policy write in its own transaction and returns the ids noted under the contact
  // topic. The record starts afresh with each transaction, so a second call does not see what the
  // first one noted.
  const auto ids_of = [&](auto write) {
    std::set<std::string> out;
    auto r = tx([&](store::WriteTx& t) -> Result<void> {
      ORVEL_TRY(bool changed, write(t));
      (void)changed;
      const auto& ids = t.record().ids;
      // The topic may have no entry at all when nothing was noted, so it is looked up with find;
      // the result then stays empty.
      if (auto it = ids.find(contract::enums::Topic::kContact); it != ids.end()) out = it->second;
      return {};
    });
    EXPECT_THAT(r, IsOk());
    return out;
  };
  const auto sender = [&](SField f, json v) {
    return ids_of([&, f, v](store::WriteTx& t) { return policy::set_sender(t, p, f, v, nullptr); });
  };
  const auto domain = [&](DField f, json v) {
    return ids_of([&, f, v](store::WriteTx& t) {
      return policy::set_domain(t, "example.org", f, v, nullptr);
    });
  };
  // Each value is written twice. The first write differs from what is stored and is noted, the
  // second finds the same value and notes nothing.
  EXPECT_THAT(sender(SField::kNeverAi, 1), ElementsAre(std::to_string(p)));
  EXPECT_THAT(sender(SField::kNeverAi, 1), ::testing::IsEmpty());
  EXPECT_THAT(domain(DField::kNeverAi, 1), ElementsAre("example.org"));
  EXPECT_THAT(domain(DField::kNeverAi, 1), ::testing::IsEmpty());
  // Clearing the domain's last policy removes its row and is still a change heard of.
  EXPECT_THAT(domain(DField::kNeverAi, 0), ElementsAre("example.org"));
}

// Values are stored as signed 64-bit integers: booleans as 1 and 0, floats and unsigned
// values past the signed range as 0.
TEST_F(Policy, FieldValuesAsStoredColumns) {
  const auto p = participant("ann@example.com");
  struct Case {
    json value;
    std::string stored;
  };
  // All cases write to one column in turn, and each must count as a change. 1.5 is stored as 0 and
  // the largest unsigned value is stored as 0 right after it, yet the second still reports a
  // change. The signed maximum 9223372036854775807 is kept exactly, and one more than that becomes
  // 0.
  const std::vector<Case> cases = {
      {true, "1"},
      {1.5, "0"},
      {std::numeric_limits<std::uint64_t>::max(), "0"},
      {std::numeric_limits<std::int64_t>::max(), "9223372036854775807"},
      {std::uint64_t{9223372036854775807ULL} + 1, "0"},
      {-5, "-5"},
      {nullptr, "NULL"},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(set(p, SField::kDecidedAt, c.value).changed) << c.value.dump();
    EXPECT_EQ(sp(p, "decided_at"), c.stored) << c.value.dump();
  }
}

// Stored columns read back as JSON by their storage class; a text that is not UTF-8 reads
// with replacement characters rather than failing later when the value is written out.
TEST_F(Policy, StoredColumnsReadAsJson) {
  const auto p = participant("ann@example.com");
  // The cast stores the bytes FF 61 as text without checking them. FF can't occur in UTF-8 and 61
  // is the letter a, so the column holds one bad byte followed by a good one.
  exec(
      "INSERT INTO sender_policy(participant_id, device_id, updated_at, route_view, "
      "decided_at) VALUES (" +
      std::to_string(p) + ", 'd', 1, CAST(x'ff61' AS TEXT), -7)");
  exec("INSERT INTO domain_policy(domain, image_policy) VALUES ('example.com', 'never')");
  auto sender = [&](SField f) {
    return look([&](const store::Connection& c) { return policy::sender_value(c, p, f); });
  };
  auto domain = [&](const std::string& d, DField f) {
    return look([&](const store::Connection& c) { return policy::domain_value(c, d, f); });
  };
  // The bad byte becomes U+FFFD, whose three bytes are written out here. The literal is split
  // because the letter a is a hex digit and would otherwise be taken as part of the last escape.
  EXPECT_THAT(sender(SField::kRouteView),
              ::testing::Optional(::testing::Optional(json("\xEF\xBF\xBD"
                                                           "a"))));
  EXPECT_THAT(sender(SField::kDecidedAt), ::testing::Optional(::testing::Optional(json(-7))));
  // The row exists and its column is null, so the result is a JSON null. A missing row gives an
  // empty optional instead, as the checks for other.org and for an unknown participant show.
  EXPECT_THAT(sender(SField::kImagePolicy),
              ::testing::Optional(::testing::Optional(json(nullptr))));
  // The row was inserted with an image policy alone; never_ai then reads as its default 0, not as
  // null.
  EXPECT_THAT(domain("example.com", DField::kNeverAi),
              ::testing::Optional(::testing::Optional(json(0))));
  EXPECT_THAT(domain("other.org", DField::kNeverAi), ::testing::Optional(std::optional<json>()));
  EXPECT_THAT(look([&](const store::Connection& c) {
                return policy::sender_value(c, p + 1000, SField::kVip);
              }),
              ::testing::Optional(std::optional<json>()));
}

TEST_F(Policy, ActionsLogTheirFieldsInOrderAndUndoRestoresThem) {
  struct Case {
    const char* what;
    // Written as the SET list of an UPDATE, so columns that are not named keep their defaults.
    std::string row;  // the sender's stored columns, empty for no row
    contract::actions::ActionKind kind;
    std::vector<std::string> want;  // "field before->after" with the key left out
    bool by_thread = false;         // targets the sender's conversation instead
  };
  // Fields that keep their value are not logged, which is why the lists differ so much in length.
  // VIP on a blocked sender lifts the block, approves it, routes it to primary and stamps the
  // time; on a sender without a row it logs vip alone. Blocking clears vip only where it was set.
  // Unblocking turns a "blocked" decision into "none" but leaves "approved" as it is. The starting
  // time 7 differs from the clock's, so a new stamp shows as a change.
  const std::vector<Case> cases = {
      {"vip on, no row", "", kind::Vip{true}, {"vip -->1"}},
      {"vip on, screener-blocked and blocked",
       "blocked=1, gate_decision='blocked', decided_at=7",
       kind::Vip{true},
       {"vip 0->1", "blocked 1->0", "gate_decision \"blocked\"->\"approved\"",
        "route_view -->\"primary\"", "decided_at 7->" + std::to_string(kNow)}},
      {"vip off", "vip=1", kind::Vip{false}, {"vip 1->0"}},
      {"block a vip",
       "vip=1, decided_at=7",
       kind::Block{true},
       {"blocked 0->1", "vip 1->0", "decided_at 7->" + std::to_string(kNow)}},
      {"spam and block, no row",
       "",
       kind::SpamBlock{},
       {"blocked -->1", "decided_at -->" + std::to_string(kNow)},
       true},
      {"unblock lifts a screener block",
       "blocked=1, gate_decision='blocked'",
       kind::Block{false},
       {"blocked 1->0", "gate_decision \"blocked\"->\"none\""}},
      {"unblock keeps an approval",
       "blocked=1, gate_decision='approved'",
       kind::Block{false},
       {"blocked 1->0"}},
      {"never-AI for the sender", "", kind::NeverAi{true, PolicyScope::kSender}, {"never_ai -->1"}},
      {"image policy for the sender",
       "image_policy='never'",
       kind::ImagePolicy{PolicyScope::kSender, ImagePolicy::kPrimaryOnly},
       {"image_policy \"never\"->\"primary_only\""}},
  };
  int i = 0;
  for (const auto& c : cases) {
    // A new address for each case keeps the rows and journals of earlier cases out of the way.
    const std::string address = "s" + std::to_string(++i) + "@example.org";
    const auto p = participant(address);
    if (!c.row.empty()) {
      exec("INSERT INTO sender_policy(participant_id, device_id, updated_at) VALUES (" +
           std::to_string(p) + ", 'd', 1)");
      exec("UPDATE sender_policy SET " + c.row + " WHERE participant_id=" + std::to_string(p));
    }
    // The snapshot leaves out updated_at and device_id, so the comparison after the undo covers
    // the policy values and not who wrote the row last or when.
    const std::string before = text(
        "SELECT COALESCE((SELECT json_array(vip, blocked, "
        "gate_decision, route_view, never_ai, image_policy, "
        "decided_at) FROM sender_policy WHERE participant_id=" +
        std::to_string(p) + "), 'no row')");
    // The by-thread case writes a letter from the address into a conversation of its own, so the
    // sender has to be worked out from the conversation. The other cases name the participant
    // directly.
    auto applied = apply(
        c.by_thread
            ? on_threads(c.kind, {conversation_of(letter({.from = address, .thread = address}))})
            : on_senders(c.kind, {p}));
    ASSERT_TRUE(applied.has_value()) << c.what << ": " << applied.error().message;
    std::vector<std::string> want;
    for (const auto& w : c.want) want.push_back(std::to_string(p) + " " + w);
    // Compared before the undo runs. The expected entries get the participant's id put in front,
    // since that is the key the journal uses.
    EXPECT_EQ(logged(applied->action_id), want) << c.what;
    ASSERT_THAT(undo(applied->action_id), IsOk()) << c.what;
    const std::string after = text(
        "SELECT COALESCE((SELECT json_array(vip, blocked, "
        "gate_decision, route_view, never_ai, image_policy, "
        "decided_at) FROM sender_policy WHERE participant_id=" +
        std::to_string(p) + "), 'no row')");
    // Undo leaves a row with default values where there was none.
    if (c.row.empty()) {
      // These are vip, blocked, gate_decision, route_view, never_ai, image_policy and decided_at
      // in that order, each at its default.
      EXPECT_EQ(after, "[0,0,\"none\",null,0,null,null]") << c.what;
    } else {
      EXPECT_EQ(after, before) << c.what;
    }
  }
}

TEST_F(Policy, DomainScopedActionsAndTheirRefusals) {
  const auto a = participant("a@corp.example.com");
  const auto b = participant("b@example.com");
  // Two senders of one domain: one domain entry.
  auto never = apply(on_senders(kind::NeverAi{true, PolicyScope::kDomain}, {a, b}));
  ASSERT_THAT(never, IsOk());
  // Both senders share the registrable domain example.com, so the second one finds the policy
  // already set and adds no entry. The key is the domain, without corp.
  EXPECT_THAT(logged(never->action_id), ElementsAre("example.com never_ai -->1"));
  auto images =
      apply(on_senders(kind::ImagePolicy{PolicyScope::kDomain, ImagePolicy::kNever}, {a}));
  ASSERT_THAT(images, IsOk());
  // The two actions share one domain row and are undone newest first. After the first undo the row
  // still holds never_ai; the second takes that away too, and the row goes with it.
  ASSERT_THAT(undo(images->action_id), IsOk());
  ASSERT_THAT(undo(never->action_id), IsOk());
  EXPECT_EQ(n("SELECT COUNT(*) FROM domain_policy"), 0);

  // A sender without any domain rolls back the writes made for earlier senders.
  const auto bare = participant("nodomain@x.org");
  exec("UPDATE participant SET registrable_domain=NULL, domain=NULL WHERE id=" +
       std::to_string(bare));
  // The first sender's write to example.com has already been made when the second one fails. The
  // count of 0 below shows that the whole action is one transaction.
  EXPECT_THAT(apply(on_senders(kind::NeverAi{true, PolicyScope::kDomain}, {a, bare})),
              Fails(ErrorCode::kValidationFailed, "sender has no domain"));
  EXPECT_EQ(n("SELECT COUNT(*) FROM domain_policy"), 0);

  // Policies are global: a caller that misses one live mailbox may not change them, even for
  // senders its own mailboxes hold; a removing mailbox does not count.
  add_account(3);
  const auto limited = [](std::vector<std::int64_t> ids) {
    std::vector<contract::ids::AccountId> out;
    for (auto id : ids) out.emplace_back(id);
    return kernel::Caller::workflow(1, out);
  };
  // The target names a sender directly, and its address is not tied to any mailbox. What the calls
  // below differ in is the caller's accounts alone.
  actions::ResolvedTarget own;
  own.participants.emplace_back(a);
  const auto senders = [&](const kernel::Caller& caller) {
    return look([&](const store::Connection& c) { return policy::action_senders(c, caller, own); });
  };
  // Accounts 1, 2 and 3 are live, so a caller holding 1 and 2 misses one. A caller with no
  // accounts gets the same refusal, not an empty list of senders.
  EXPECT_THAT(
      senders(limited({1, 2})),
      Fails(ErrorCode::kPermissionDenied, "sender-scoped action needs access to all mailboxes"));
  EXPECT_THAT(senders(limited({})), Fails(ErrorCode::kPermissionDenied,
                                          "sender-scoped action needs access to all mailboxes"));
  // With account 3 being removed, 1 and 2 are all the live mailboxes, and the same caller passes.
  exec("UPDATE account SET status='removing' WHERE id=3");
  EXPECT_THAT(senders(limited({1, 2})), ::testing::Optional(ElementsAre(a)));
  // The window's caller passes the access check, so an empty target reaches the next rule: an
  // action that finds no sender is an error and not a silent success.
  EXPECT_THAT(look([&](const store::Connection& c) {
                return policy::action_senders(c, kernel::Caller::ui("main"),
                                              actions::ResolvedTarget{});
              }),
              Fails(ErrorCode::kValidationFailed, "no sender to apply the policy to"));
}

TEST_F(Policy, TargetSendersAndReverts) {
  const auto ann = participant("ann@example.com");
  const auto bo = participant("bo@example.com");
  const auto m1 = letter({.from = "ann@example.com", .at = 10, .thread = "one"});
  letter({.from = "bo@example.com", .at = 20, .thread = "one"});
  letter({.from = "me@mine.org", .at = 30, .outgoing = true, .thread = "one"});
  letter({.from = "ann@example.com", .at = 10, .thread = "two"});
  const auto dead = letter({.from = "bo@example.com", .at = 10, .thread = "three"});
  // Leaves conversation "three" without a live message, so it has no sender to offer.
  exec("UPDATE message SET deleted_at=1 WHERE id=" + std::to_string(dead));
  auto conv = [&](const std::string& t) {
    return n("SELECT id FROM conversation WHERE remote_id='" + t + "'");
  };
  struct Case {
    const char* what;
    std::vector<std::int64_t> senders, threads, messages;
    std::vector<std::int64_t> want;
  };
  // In "one" the newest message, at 30, is the owner's own, so the sender is bo at 20 and not ann
  // at 10. "two" gives ann, "three" gives nobody, and the result follows the order of the threads.
  // In the last case the target also names m1, so only that message is looked at and ann is the
  // answer although bo wrote later.
  const std::vector<Case> cases = {
      {"latest incoming sender of each conversation, once",
       {},
       {conv("one"), conv("two"), conv("three")},
       {},
       {bo, ann}},
      {"own senders first", {ann}, {conv("one")}, {}, {ann, bo}},
      {"within the named messages", {}, {conv("one")}, {m1}, {ann}},
  };
  for (const auto& c : cases) {
    actions::ResolvedTarget t;
    for (auto s : c.senders) t.participants.emplace_back(s);
    for (auto s : c.threads) t.threads.emplace_back(s);
    for (auto s : c.messages) t.messages.emplace_back(s);
    EXPECT_THAT(
        look([&](const store::Connection& conn) { return policy::target_senders(conn, t); }),
        ::testing::Optional(c.want))
        << c.what;
  }

  struct Revert {
    std::string entity, key, field;
    std::optional<std::string> before;
    std::string error;  // empty: succeeds
  };
  // Keys must be a whole positive number: one leading plus is accepted, while a trailing letter,
  // "+-1", an empty key and a number past 64 bits are refused. The lookalike mark is not a field
  // that can be reverted. The order matters for the checks after the loop, as later entries
  // overwrite what earlier ones restored.
  const std::vector<Revert> reverts = {
      {"sender_policy", "+" + std::to_string(ann), "vip", "1", ""},
      {"sender_policy", std::to_string(ann), "gate_decision", std::nullopt, ""},
      {"sender_policy", std::to_string(ann) + "x", "vip", "1", "bad sender key"},
      {"sender_policy", "+-1", "vip", "1", "bad sender key"},
      {"sender_policy", "", "vip", "1", "bad sender key"},
      {"sender_policy", "99999999999999999999", "vip", "1", "bad sender key"},
      {"sender_policy", std::to_string(ann), "lookalike", "1", "unknown sender_policy field"},
      {"domain_policy", "example.com", "vip", "1", "unknown domain_policy field"},
      // A before text that does not read restores null; one that reads as a list is refused.
      {"sender_policy", std::to_string(ann), "image_policy", "\"never\"", ""},
      {"sender_policy", std::to_string(ann), "image_policy", "{", ""},
      {"sender_policy", std::to_string(ann), "route_view", "[\"primary\"]",
       "unsupported policy value"},
      {"domain_policy", "example.com", "image_policy", "\"never\"", ""},
      {"domain_policy", "example.com", "image_policy", std::nullopt, ""},
  };
  // Each revert has its own transaction, so a refused one rolls back alone and the rows restored
  // before it stay.
  for (const auto& r : reverts) {
    auto done = tx([&](store::WriteTx& t) -> Result<void> {
      std::optional<std::string_view> before;
      if (r.before) before = *r.before;
      if (r.entity == "sender_policy") return policy::revert_sender(t, r.key, r.field, before);
      return policy::revert_domain(t, r.key, r.field, before);
    });
    if (r.error.empty()) {
      EXPECT_THAT(done, IsOk()) << r.key << " " << r.field;
    } else {
      EXPECT_THAT(done, Fails(ErrorCode::kInternal, r.error)) << r.key << " " << r.field;
    }
  }
  EXPECT_EQ(sp(ann, "vip"), "1");
  // No earlier value restores the column's default here, while image_policy goes back to null. For
  // the image policy, "never" was restored first and the unreadable "{" then cleared it.
  EXPECT_EQ(sp(ann, "gate_decision"), "'none'");
  EXPECT_EQ(sp(ann, "image_policy"), "NULL");
  EXPECT_EQ(n("SELECT COUNT(*) FROM domain_policy"), 0);

  // A before text a document parser would take but that is no JSON text restores null too.
  for (const auto& d : ::orvel::testing::not_json_copies("\"always\"")) {
    SCOPED_TRACE(d.what);
    auto done = tx([&](store::WriteTx& t) -> Result<void> {
      // Sets a value first, so the NULL checked below must come from the second revert and can't
      // be left over from the previous round.
      ORVEL_TRY_VOID(policy::revert_sender(t, std::to_string(ann), "image_policy", "\"never\""));
      ORVEL_TRY_VOID(policy::revert_sender(t, std::to_string(ann), "image_policy", d.text));
      // The domain has no row at this point, and restoring null must not create one.
      return policy::revert_domain(t, "example.com", "image_policy", d.text);
    });
    EXPECT_THAT(done, IsOk());
    EXPECT_EQ(sp(ann, "image_policy"), "NULL");
    EXPECT_EQ(n("SELECT COUNT(*) FROM domain_policy"), 0);
  }
}

TEST_F(Policy, LookalikeMarksAndTrust) {
  // The owner writes to paypal-billing.com; ann is a VIP named "Ann Lee".
  sent_to("desk@paypal-billing.com");
  const auto ann = participant("ann@friends.org", "Ann Lee");
  ASSERT_TRUE(set(ann, SField::kVip, 1).changed);
  // Recomputes one sender's mark and returns whether the outcome changed, together with the
  // senders the transaction touched. Both matter: an unchanged outcome must not make the front end
  // reload the sender.
  const auto refresh = [&](std::int64_t p) {
    bool changed = false;
    std::set<std::int64_t> touched;
    auto r = tx([&](store::WriteTx& t) -> Result<void> {
      ORVEL_TRY(changed, lookalike::refresh(t, p));
      touched = t.record().touched_senders;
      return {};
    });
    EXPECT_THAT(r, IsOk());
    return std::pair{changed, touched};
  };

  // One letter away from the domain the owner writes to: the first l of billing is the digit 1.
  const auto near = participant("desk@paypal-bi1ling.com");
  EXPECT_EQ(refresh(near), (std::pair{true, std::set<std::int64_t>{near}}));
  EXPECT_EQ(sp(near, "lookalike"), "1");
  EXPECT_EQ(sp(near, "lookalike_of"), "'paypal-billing.com'");
  // The same outcome again: the time moves on, nothing else.
  clock_->advance(5);
  // A repeated check still writes the row, to move lookalike_at on, but reports no change and
  // touches nobody.
  EXPECT_EQ(refresh(near), (std::pair{false, std::set<std::int64_t>{}}));
  EXPECT_EQ(sp(near, "lookalike_at"), std::to_string(kNow + 5));

  // The display name is itself an address that differs from the real one. That earns the mark, but
  // there is no imitated domain to name, so lookalike_of stays null.
  const auto in_name = participant("x@random.net", "ceo@mine.org");
  EXPECT_TRUE(refresh(in_name).first);
  EXPECT_EQ(sp(in_name, "lookalike"), "1");
  EXPECT_EQ(sp(in_name, "lookalike_of"), "NULL");
  // Uses the VIP's name from another address. It is recognised only because ann was made a VIP
  // before this check ran.
  const auto fake_ann = participant("ann.lee@elsewhere.net", "Ann Lee");
  EXPECT_TRUE(refresh(fake_ann).first);
  EXPECT_EQ(sp(fake_ann, "lookalike"), "1");

  // Punycode alone is no imitation and makes no row; other kinds never get a mark.
  const auto puny = participant("a@xn--80ak6aa92e.com");
  EXPECT_FALSE(refresh(puny).first);
  EXPECT_EQ(sp(puny, "lookalike"), "<none>");
  // Would earn a mark twice over, by its near-miss domain and by the address in its name. The kind
  // set below is what exempts it, so the check must look at the kind first or drop the result.
  const auto group = participant("list@paypal-bi1ling.com", "ceo@mine.org");
  exec("UPDATE participant SET kind = 'list' WHERE id = " + std::to_string(group));
  EXPECT_EQ(refresh(group), (std::pair{false, std::set<std::int64_t>{}}));
  EXPECT_EQ(sp(group, "lookalike"), "<none>");

  // Trust clears the mark in the same write: VIP, approval, mail sent to it, a contact.
  const auto vip = set(near, SField::kVip, 1);
  EXPECT_EQ(sp(near, "lookalike"), "0");
  EXPECT_EQ(sp(near, "lookalike_of"), "NULL");
  EXPECT_THAT(vip.touched, ElementsAre(near));
  ASSERT_TRUE(set(in_name, SField::kGateDecision, "approved").changed);
  EXPECT_EQ(sp(in_name, "lookalike"), "0");
  // Recording sent mail leaves the stored mark alone; the refresh that follows is what clears it,
  // and that is why it reports a change.
  sent_to("ann.lee@elsewhere.net");
  EXPECT_TRUE(refresh(fake_ann).first);
  EXPECT_EQ(sp(fake_ann, "lookalike"), "0");

  // Only vip, blocked and gate_decision recompute the mark.
  const auto other = participant("desk@paypa1-billing.com");
  ASSERT_TRUE(set(other, SField::kNeverAi, 1).changed);
  EXPECT_EQ(sp(other, "lookalike"), "0");
  ASSERT_TRUE(set(other, SField::kBlocked, 1).changed);
  EXPECT_EQ(sp(other, "lookalike"), "1");
}

// The check of a new sender runs inside sync's write: sent counts whose sum passes 64 bits must
// not fail it.
TEST_F(Policy, LookalikeChecksRankDomainsWhoseSentCountsPass64Bits) {
  sent_to("desk@paypal-billing.com");
  sent_to("desk@paypal-billing.com", 2);
  // A second domain gives the ranking something to compare with.
  sent_to("desk@github-mail.com");
  // Both accounts' rows for the address get this count. Their sum is 12000000000000000000, above
  // the signed 64-bit limit of about 9.22e18, and SQLite's SUM() over integers raises an error on
  // such an overflow.
  exec(
      "UPDATE sent_recipient SET count=6000000000000000000 WHERE participant_id=(SELECT id FROM "
      "participant WHERE value_norm='desk@paypal-billing.com')");
  const auto near = participant("desk@paypal-bi1ling.com");
  auto marked = tx([&](store::WriteTx& t) { return lookalike::refresh(t, near); });
  ASSERT_THAT(marked, IsOk());
  EXPECT_TRUE(*marked);
  EXPECT_EQ(sp(near, "lookalike_of"), "'paypal-billing.com'");
  // The report is checked as well as the stored mark, since it has to rank the same domains.
  auto report = look([&](const store::Connection& conn) {
    return lookalike::report(conn, store::AccountFilter::all(), near, "desk@paypal-bi1ling.com",
                             std::nullopt);
  });
  ASSERT_THAT(report, IsOk());
}

// A restricted caller's check knows only the VIPs its accounts hold, and a VIP's name from an
// address book of another account stays hidden behind the name seen in mail.
TEST_F(Policy, LookalikeReportOfARestrictedCallerUsesOnlyWhatItsAccountsHold) {
  const auto boss = participant("boss@corp.example", "Boss Seen");
  letter({.account = 1, .from = "boss@corp.example", .at = 10});
  ASSERT_TRUE(set(boss, SField::kVip, 1).changed);
  // The contact below names this remote entry in its provenance, so its name "Big Boss" comes from
  // account 2's address book. Mail in account 1 has shown the same person as "Boss Seen".
  remote(2, "people/c1", R"({"resourceName":"people/c1"})");
  exec(
      "INSERT INTO contact(name, source, provenance_json, device_id, updated_at) VALUES "
      "('Big Boss', 'google', '{\"remote\":\"google:2:people/c1\"}', 'd', 1)");
  // Relies on the contact insert just above being the connection's latest. The source account 2
  // keeps the link out of reach for a caller limited to account 1.
  exec(
      "INSERT INTO contact_address(contact_id, participant_id, confirmed, source_account_id) "
      "VALUES (last_insert_rowid(), " +
      std::to_string(boss) + ", 1, 2)");
  const auto elsewhere = participant("kim@far.example", "Kim Far");
  letter({.account = 2, .from = "kim@far.example", .at = 10});
  ASSERT_TRUE(set(elsewhere, SField::kVip, 1).changed);
  const auto sender = participant("x@random.net");

  struct Case {
    const char* name;
    store::AccountFilter accounts;
    const char* display;
    bool name_match;
  };
  // The same sender is checked under different display names. Limited to account 1, boss still
  // counts as a VIP because his mail is there, but under the name "Boss Seen"; "Big Boss" then
  // matches nothing. Kim's mail is in account 2 alone, so her name matches for that account and
  // not for account 1.
  const Case cases[] = {
      {"the contact's name, every account", store::AccountFilter::all(), "Big Boss", true},
      {"the contact's name, hidden address book", store::AccountFilter::only({1}), "Big Boss",
       false},
      {"the seen name, hidden address book", store::AccountFilter::only({1}), "Boss Seen", true},
      {"a VIP only another account knows", store::AccountFilter::only({1}), "Kim Far", false},
      {"that VIP in its own account", store::AccountFilter::only({2}), "Kim Far", true},
  };
  for (const auto& c : cases) {
    auto report = look([&](const store::Connection& conn) {
      return lookalike::report(conn, c.accounts, sender, "x@random.net",
                               std::string_view(c.display));
    });
    ASSERT_THAT(report, IsOk()) << c.name;
    // Asks just whether a name match is among the signals, so other signals in the report do not
    // decide the case.
    const bool matched = std::any_of(
        report->signals.begin(), report->signals.end(),
        [](const auto& s) { return std::holds_alternative<mail::lookalike::NameMatch>(s); });
    EXPECT_EQ(matched, c.name_match) << c.name;
  }
}

// The domains written to are those of the mail sent now: a domain whose sent mail is gone
// (the row removed, or the account that sent it removed) no longer makes a near miss.
TEST_F(Policy, LookalikeKnownDomainsFollowSentMailThatGoes) {
  const auto refresh = [&](const std::string& address) {
    const auto p = participant(address);
    auto r = tx([&](store::WriteTx& t) { return lookalike::refresh(t, p); });
    EXPECT_THAT(r, IsOk()) << address;
    return sp(p, "lookalike_of");
  };
  sent_to("desk@paypal-billing.com", 2);
  sent_to("desk@shopnow-store.com", 2);
  sent_to("desk@shopnow-store.com", 1);
  EXPECT_EQ(refresh("a@paypal-bi1ling.com"), "'paypal-billing.com'");
  exec(
      "DELETE FROM sent_recipient WHERE participant_id = (SELECT id FROM participant WHERE "
      "value_norm = 'desk@shopnow-store.com') AND account_id = 1");
  EXPECT_EQ(refresh("b@shopn0w-store.com"), "'shopnow-store.com'");  // account 2 still writes
  // Account 2 held the last sent rows of both domains, and they go with the account. The two near
  // misses that were caught above are now ordinary senders.
  exec("DELETE FROM account WHERE id = 2");
  EXPECT_EQ(refresh("c@paypal-bi1ling.com"), "<none>");
  EXPECT_EQ(refresh("d@shopn0w-store.com"), "<none>");
}

// The check knows at most 200 VIPs, taken by participant. A restricted caller's bound counts
// only the VIPs its accounts know: those it may not see neither count nor use up the bound.
TEST_F(Policy, LookalikeVipBoundCountsOnlyTheVipsTheCallerSees) {
  const auto sender = participant("x@random.net");
  struct Case {
    const char* name;
    store::AccountFilter accounts;
    int hidden;       // VIPs only account 2 knows, first
    int visible;      // VIPs account 1 knows, next
    bool last_named;  // whether the VIP after them ("Last Vip") is still in the name list
  };
  // "Last Vip" is added after the others, so it is in the list only while fewer than 200 count
  // before it. 199 before makes it the 200th and it fits; 200 before leaves it out. With every
  // account 5 + 195 fills the bound, whereas limited to account 1 the 5 hidden ones drop out and
  // 199 leaves room.
  const Case cases[] = {
      {"every account, 199 before", store::AccountFilter::all(), 0, 199, true},
      {"every account, 200 before", store::AccountFilter::all(), 0, 200, false},
      {"every account, hidden ones count", store::AccountFilter::all(), 5, 195, false},
      {"restricted, hidden ones leave the bound", store::AccountFilter::only({1}), 5, 199, true},
      {"restricted, 200 seen before", store::AccountFilter::only({1}), 5, 200, false},
  };
  int run = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Ends the VIP state of the previous case. Its participants remain, so each case also needs
    // its own address prefix.
    exec("DELETE FROM sender_policy");
    const std::string tag = "c" + std::to_string(++run) + "v";
    // Each VIP is known to one account by the mail the owner sent it.
    const auto add = [&](const std::string& prefix, int count, int account,
                         const std::string& name) {
      // The recursive query yields its first row before it tests the limit, so a count of 0 would
      // still insert one VIP.
      if (count == 0) return;
      // Rows are inserted in the order of i, so ids ascend within a group. The name is passed as
      // an SQL expression, which lets it contain the running number.
      exec("WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < " +
           std::to_string(count) +
           ") INSERT INTO participant(kind, value_norm, domain, registrable_domain, "
           "display_name_seen) SELECT 'email', '" +
           prefix + "' || i || '@corp.example', 'corp.example', 'corp.example', " + name +
           " FROM k ORDER BY i");
      exec(
          "INSERT INTO sender_policy(participant_id, vip, device_id, updated_at) SELECT id, 1, "
          "'d', 1 FROM participant WHERE value_norm LIKE '" +
          prefix + "%'");
      exec("INSERT INTO sent_recipient(account_id, participant_id, count) SELECT " +
           std::to_string(account) + ", id, 1 FROM participant WHERE value_norm LIKE '" + prefix +
           "%'");
    };
    // The order of these calls sets the ids, and with them which VIPs reach the bound first:
    // hidden, then visible, then the named one.
    add(tag + "h", c.hidden, 2, "'Hidden ' || i");
    add(tag + "s", c.visible, 1, "'Seen ' || i");
    add(tag + "z", 1, 1, "'Last Vip'");
    auto report = look([&](const store::Connection& conn) {
      return lookalike::report(conn, c.accounts, sender, "x@random.net",
                               std::string_view("Last Vip"));
    });
    ASSERT_THAT(report, IsOk());
    const bool matched = std::any_of(
        report->signals.begin(), report->signals.end(),
        [](const auto& s) { return std::holds_alternative<mail::lookalike::NameMatch>(s); });
    EXPECT_EQ(matched, c.last_named);
  }
}

// The people library registers one hook per action kind it handles and one revert writer per
// entity it journals, all under its own name; each hook handed an action of another kind
// (the "block" hook shares its body with "spamBlock") does nothing and succeeds.
TEST_F(Policy, EachHookIsRegisteredOnceAndActsOnlyOnItsOwnKind) {
  using Tag = contract::actions::ActionKindTag;
  // A registry of its own, apart from the fixture's, so the counts and names below show this
  // library's registrations and nothing else's.
  kernel::EffectRegistry registry;
  hooks::register_effects(registry);
  const Tag tags[] = {Tag::kVip,         Tag::kBlock,       Tag::kSpamBlock, Tag::kNeverAi,
                      Tag::kImagePolicy, Tag::kGateApprove, Tag::kGateBlock, Tag::kContactMerge};
  const auto p = participant("other@example.org");
  actions::ResolvedTarget target;
  // The target names a real participant, so a hook that ignored the kind would have someone to act
  // on and would leave a row or a log entry.
  target.participants = {contract::ids::ParticipantId(p)};
  const actions::EffectCtx ctx{.caller = kernel::Caller::ui("main"), .now = kNow};
  for (const Tag tag : tags) {
    SCOPED_TRACE(static_cast<int>(tag));
    const auto hooks = registry.hooks(tag);
    ASSERT_EQ(hooks.size(), 1U);
    EXPECT_EQ(hooks[0].registrar, "orvel-people");
    kernel::EffectLog log;
    // Archive is a kind that none of the listed tags stands for, so it is foreign to each of the
    // hooks.
    EXPECT_THAT(
        tx([&](store::WriteTx& t) { return hooks[0].fn(t, ctx, target, kind::Archive{}, log); }),
        IsOk());
    EXPECT_TRUE(log.empty());
  }
  kernel::EffectLog log;
  EXPECT_THAT(tx([&](store::WriteTx& t) {
                // The block hook accepts two kinds, so it gets one more check with a kind that
                // another hook of this library handles. If it took that for a block, a log entry
                // would appear.
                return registry.hooks(Tag::kBlock)[0].fn(t, ctx, target, kind::Vip{true}, log);
              }),
              IsOk());
  EXPECT_TRUE(log.empty());
  EXPECT_EQ(n("SELECT COUNT(*) FROM sender_policy"), 0);
  EXPECT_THAT(registry.revert_entities(),
              ElementsAre("contact", "contact_address", "domain_policy", "sender_policy"));
}

}  // namespace
}  // namespace orvel::people::testing

namespace orvel::people::testing {
namespace {

// Blocking a sender reaches the mailboxes too: each writable Gmail mailbox that allows it gets
// a filter for the address, and undoing the block takes the wish back.
TEST_F(Policy, BlockingASenderQueuesItsGmailFilters) {
  // There is no WHERE, so both accounts get the scope that managing filters needs, and the
  // expected number of jobs is 2.
  exec("UPDATE account SET granted_scopes='https://www.googleapis.com/auth/gmail.settings.basic'");
  const auto p = participant("pest@spam.example");
  auto blocked = apply(on_senders(kind::Block{true}, {p}));
  ASSERT_THAT(blocked, IsOk());
  EXPECT_EQ(n("SELECT COUNT(*) FROM remote_job WHERE kind='gmail_filter_create' AND "
              "json_extract(payload_json, '$.from')='pest@spam.example'"),
            2);
  ASSERT_THAT(undo(blocked->action_id), IsOk());
  EXPECT_EQ(sp(p, "blocked"), "0");
  // Counts pending jobs alone, so it holds whether the undo deletes the waiting jobs or moves them
  // to another state.
  EXPECT_EQ(n("SELECT COUNT(*) FROM remote_job WHERE kind='gmail_filter_create' AND "
              "state='pending'"),
            0);
}

}  // namespace
}  // namespace orvel::people::testing
