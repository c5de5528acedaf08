// Co-writing on a real encrypted database through the LLM service against the fake model
// server on loopback: the lookups and what they may show, the AI gate of the context reads,
// scripted turns (lookups, questions, notes, proposals and every limit), and the selection
// edit with formatting in parts.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "../assist_fixture.h"
#include "orvel/assist/assist.h"
#include "orvel/assist/cowrite.h"
#include "orvel/assist/format.h"
#include "orvel/base/unicode_space.h"
#include "orvel/base/utf8.h"
#include "orvel/kernel/stream_jobs.h"
#include "orvel/llm/service.h"
#include "orvel/store/fts.h"
#include "orvel/store/write_tx.h"
#include "orvel/testing/coroutine.h"
#include "orvel/testing/fake_llm.h"
#include "orvel/testing/llm_service.h"
#include "orvel/testing/log_capture.h"
#include "orvel/testing/temp_dir.h"

namespace orvel::assist::cowrite {
namespace {

using nlohmann::json;
using testing::ApiErrorIs;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::IsOk;
using ::testing::Not;
using Answer = orvel::testing::FakeAnswer;

// The step is dumped to text and handed over as the one chunk of the tool input, so the fake
// server sends well-formed JSON under the tool name "cowrite_step". Steps that the turn must
// refuse, such as a read_thread with the thread "x12", still go through here: they are valid JSON
// with a bad value in it.
Answer step_answer(const json& input) {
  return {.tool = "cowrite_step", .tool_input = {input.dump()}};
}
// The text goes through a JSON object before it is dumped, so newlines and quotes in long passages
// arrive escaped. An answer that breaks off in the middle cannot be built this way, which is why
// the cut-off cases below write their tool input by hand and set the stop reason "length".
Answer edit_answer(const std::string& text) {
  return {.tool = "cowrite_edit", .tool_input = {json{{"text", text}}.dump()}};
}

// Fixture with one account, one LLM service wired to a fake server, and one Assist that holds the
// co-writing sessions. The calls made through call() and the look into a live session through
// session() share that Assist, so a test can change a session's spend or turn count between calls,
// or during one, and see the next step react.
class CoWriteRun : public testing::AssistTest {
 protected:
  // The members are built in the order they are declared: the temporary directory first, then the
  // certificate written into it, then the server that presents it. Moving dir_ below tls_ or tls_
  // below model_ would use a member before it exists.
  CoWriteRun()
      : tls_(orvel::testing::make_self_signed_cert(dir_.path())),
        model_(orvel::testing::FakeLlmServer::Kind::kAnthropic, tls_) {
    // The service is given the peer made from the fake server and its certificate files, so model
    // calls reach model_ and can be counted and read back through model_.count() and
    // model_.requests().
    llm_ = orvel::testing::fake_llm_service(db(), clock_, orvel::testing::llm_peers(model_, tls_));
    assist_ = std::make_shared<Assist>(nullptr, llm_, nullptr);
    // The context replaces the empty one from the member's initialiser, since the clock, database
    // and Assist it provides are ready only now. It gets the same assist_ pointer that call()
    // passes along; a second Assist here would have its own sessions and the lookups would not see
    // them.
    ctx_ = kernel::Ctx::builder()
               .clock(clock_)
               .provide(std::make_shared<store::Db>(db()))
               .provide(assist_)
               .build();
    // Account 1 with "ai.replyOnDemand" on is the base state the tests build on. With the setting
    // off, start answers "this AI feature is off in Settings", as GateRefusesInOrder shows.
    add_account(1);
    set("ai.replyOnDemand", true);
  }

  // Runs the SQL in a write transaction of its own. The failed assertion returns from this helper
  // alone: the calling test goes on, with the failure recorded and the SQL printed.
  void exec(const std::string& sql) {
    auto r = db().write([&](store::WriteTx& tx) { return tx.conn().exec(sql); });
    ASSERT_TRUE(r.has_value()) << sql;
  }
  // The thread's placement as the projection keeps it.
  void place(std::int64_t conversation, const std::string& placement) {
    exec("UPDATE conv_index SET placement = '" + placement +
         "' WHERE conversation_id = " + std::to_string(conversation));
    // An UPDATE that matches no row still succeeds, so the value is read back. A conversation
    // without a conv_index row would otherwise leave the placement unset and let a later check
    // pass or fail for the wrong reason.
    EXPECT_EQ(reading([&](const store::Connection& c) {
                return c.query_text("SELECT placement FROM conv_index WHERE conversation_id = " +
                                    std::to_string(conversation));
              }).value(),
              placement);
  }
  // A message with its full-text row.
  triage::testing::Stored indexed(const triage::testing::Letter& letter) {
    // The message is stored first because the full-text row is keyed by the message id that mail()
    // returns.
    auto stored = mail(letter);
    auto r = db().write([&](store::WriteTx& tx) {
      // The people column holds the address and the name joined by a space, so a sender filter can
      // match either. The body falls back to the snippet when the letter has no text, which is why
      // letters with just a snippet are still found by their words.
      return store::fts::upsert(
          tx, stored.message,
          {.subject = letter.subject,
           .people = letter.from.value_or("") + " " + letter.from_name.value_or(""),
           .body = letter.text.value_or(letter.snippet)});
    });
    EXPECT_TRUE(r.has_value());
    return stored;
  }
  // With the defaults this is a local draft of the user's own in account 1, with no recipients and
  // an empty document. The kind and the conversation are separate arguments: a reply needs both,
  // since the thread comes from the conversation column and the treatment of subject and
  // recipients from the kind.
  contract::ids::DraftId put_draft(std::string kind, std::optional<std::int64_t> conversation,
                                   std::string to_json = "[]", std::string origin = "user",
                                   std::string doc = R"({"type":"doc"})") {
    const auto id = contract::ids::DraftId::generate();
    // The values are spliced into the SQL text between single quotes. The JSON passed in uses
    // double quotes and fits; a value with a single quote in it would end the literal early and
    // the statement would fail in exec.
    exec(
        "INSERT INTO draft(id, account_id, conversation_id, kind, subject, to_json, cc_json, "
        "bcc_json, doc_json, doc_version, attachments_json, origin, state, remote_state, "
        "local_rev, updated_at) VALUES ('" +
        id.to_string() + "', 1, " +
        (conversation ? std::to_string(*conversation) : std::string("NULL")) + ", '" + kind +
        "', 'Subject', '" + to_json + "', '[]', '[]', '" + doc + "', 1, '[]', '" + origin +
        "', 'editing', 'local_only', 1, 0)");
    return id;
  }

  // Opens a new call frame each time. The default caller is the same "main" UI caller that
  // session() looks sessions up with; tests pass a workflow caller when they want one limited to
  // certain accounts.
  kernel::frame::Call<Assist> call(kernel::Caller caller = kernel::Caller::ui("main")) {
    return {kernel::frame::open_call(ctx_, std::move(caller)), assist_};
  }
  // Turns a coroutine into a plain call: the task is put on io_, io_ is run until the outcome is
  // marked done, and the stored result is handed out. It suits calls whose frames don't matter;
  // run_turn below does the same while collecting frames.
  template <class T>
  T drive(asio::awaitable<T> task) {
    auto outcome = orvel::testing::spawn_on(io_, std::move(task));
    EXPECT_TRUE(orvel::testing::run_until(io_, [&] { return outcome->done; }));
    return outcome->get();
  }
  // Starts a session on the draft and returns its id. The expectation prints the refusal's
  // message, so a gate that closes unexpectedly shows its reason.
  contract::Uuid open(const contract::ids::DraftId& draft) {
    auto started = drive(start(call(), {draft}));
    EXPECT_TRUE(started.has_value()) << started.error().message;
    return started->session_id;
  }
  // Gives direct access to the session kept by Assist, not a copy, so writes to spent_micro_usd or
  // turns take effect on the next check. It takes no session lock, which lets a frame callback
  // change the spend while a turn is running. The lookup result is dereferenced unchecked: the id
  // must belong to an open session.
  Session& session(const contract::Uuid& id) {
    return assist_->sessions()
        .get(kernel::Caller::ui("main"), id, clock_->now())
        ->session->session();
  }

  // The outcome of a turn beside the frames it sent, in the order they arrived. The outcome may be
  // an error while frames are present, as when a call fails after "thinking" was announced.
  struct Ran {
    Result<CoWriteTurnOutput> out;
    std::vector<json> frames;
  };
  // One turn with its frames; `during` sees each frame as it arrives.
  Ran run_turn(const contract::Uuid& id, std::string text, bool instruction = false,
               std::function<void(const json&, const kernel::CancelToken&)> during = {}) {
    // The job and the sender share one channel: the turn writes frames through FrameSender and
    // they are read from rx here. The job's token is what the turn is given as its stream's cancel
    // token, so cancelling it from the callback is the same as the client dropping the stream.
    auto [sink, rx] = kernel::ChannelSink::make();
    auto job = std::make_shared<kernel::Job>(kernel::JobId::generate(), kernel::Principal::user(),
                                             std::nullopt, "cowrite.turn", sink);
    auto outcome = orvel::testing::spawn_on(io_, turn(call(), {id, std::move(text), instruction},
                                                      kernel::FrameSender(job), job->token()));
    std::vector<json> frames;
    // The frame is stored before the callback runs, so the callback sees frames.back(), and a
    // frame that triggers a cancel is still part of the result.
    auto take = [&] {
      for (auto& [unused, item] : rx.drain()) {
        if (const auto* f = std::get_if<kernel::StreamFrame>(&item)) {
          frames.push_back(*f->value);
          if (during) during(frames.back(), job->token());
        }
      }
    };
    // Draining sits inside the predicate so that the callback gets frames while the turn is still
    // under way. Draining after the end would give the same list, but a callback could no longer
    // cancel or change the session in the middle of a turn.
    EXPECT_TRUE(orvel::testing::run_until(io_, [&] {
      take();
      return outcome->done;
    }));
    // Picks up what was queued after the predicate last drained, so the list is whole before the
    // outcome is taken.
    take();
    return {outcome->get(), std::move(frames)};
  }

  std::vector<json> step_requests() const {
    std::vector<json> out;
    for (const auto& r : model_.requests()) out.push_back(r.json());
    return out;
  }

  // These three members must stay in this order; the constructor builds each from the one before
  // it.
  orvel::testing::TempDir dir_;
  orvel::testing::TlsFiles tls_;
  orvel::testing::FakeLlmServer model_;
  std::shared_ptr<llm::LlmService> llm_;
  std::shared_ptr<Assist> assist_;
  kernel::Ctx ctx_ = kernel::Ctx::builder().build();
};

// Reduces the frames to their types for order checks. A frame without a string "type" makes this
// throw, so it fails the test instead of being passed over.
std::vector<std::string> frame_types(const std::vector<json>& frames) {
  std::vector<std::string> out;
  for (const auto& f : frames) out.push_back(f.at("type").get<std::string>());
  return out;
}

// ---- lookups ------------------------------------------------------------------------------------

TEST_F(CoWriteRun, SearchShowsOnlyReadableMail) {
  // Six letters contain the word "budget" and one of them may be shown. The other five each have a
  // reason of their own to be left out: a barred domain, a verification code in the text, the
  // trash label, the AI spam placement, and an account outside the scope {1}.
  add_account(2);
  indexed({.thread = "ok",
           .at = 10,
           .from = "ann@example.com",
           .subject = "Budget plan",
           .snippet = "the budget for spring"});
  indexed({.thread = "barred",
           .at = 20,
           .from = "secret@vault.example",
           .subject = "Budget",
           .snippet = "budget numbers"});
  indexed({.thread = "code",
           .at = 30,
           .from = "bank@example.com",
           .subject = "Budget code",
           .snippet = "Your verification code is 482913"});
  indexed({.thread = "bin",
           .at = 40,
           .labels = {"TRASH"},
           .subject = "Budget trash",
           .snippet = "budget"});
  const auto ai_spam =
      indexed({.thread = "aispam", .at = 50, .subject = "Budget offer", .snippet = "budget deal"});
  indexed(
      {.account = 2, .thread = "other", .at = 60, .subject = "Budget two", .snippet = "budget"});
  // The policy and the placement are written after the letters were stored and indexed, so the
  // search itself has to apply them; a filter used just when mail is indexed would let both
  // letters through.
  exec("INSERT INTO domain_policy(domain, never_ai) VALUES ('vault.example', 1)");
  place(ai_spam.conversation, "ai_spam");

  auto hits = reading([&](const store::Connection& c) {
    return search_local(c, {1}, "budget", std::nullopt, std::nullopt);
  });
  ASSERT_THAT(hits, IsOk());
  std::vector<std::string> subjects;
  for (const auto& h : *hits) subjects.push_back(h.subject);
  EXPECT_THAT(subjects, ElementsAre("Budget plan"));

  // Two words found together nowhere are searched again with either word.
  auto loose = reading([&](const store::Connection& c) {
    // No letter has "zebra", so the search for both words is empty and the second one with either
    // word finds "Budget plan" again. The size of 1 shows that the looser search applies the same
    // exclusions as the strict one.
    return search_local(c, {1}, "budget zebra", std::nullopt, std::nullopt);
  });
  ASSERT_THAT(loose, IsOk());
  EXPECT_EQ(loose->size(), 1u);
  // A sender filter on the people column; a day bound.
  auto from = reading([&](const store::Connection& c) {
    // "ann" matches the sender of the budget letter, but that letter was stored at 10 and the
    // bound is 11, so the result is empty. The sender alone would have found it.
    return search_local(c, {1}, "budget", std::string("ann"), 11);
  });
  ASSERT_THAT(from, IsOk());
  EXPECT_TRUE(from->empty());

  // A thread placed in AI spam is never found but can still be read by its id.
  auto read = reading(
      [&](const store::Connection& c) { return readable_thread(c, {1}, ai_spam.conversation); });
  // Two layers are checked here: the outer result says the read worked, the inner optional says
  // whether the thread may be shown. An unreadable thread is therefore an empty value and not an
  // error.
  ASSERT_THAT(read, IsOk());
  EXPECT_TRUE(read->has_value());
  // Blocked, trashed or spam threads can be neither found nor read.
  for (const std::string placement : {"blocked", "trash", "spam"}) {
    // The same thread is moved through the placements, so the placement is the one thing that
    // differs from the successful read above.
    place(ai_spam.conversation, placement);
    auto barred = reading(
        [&](const store::Connection& c) { return readable_thread(c, {1}, ai_spam.conversation); });
    ASSERT_THAT(barred, IsOk());
    EXPECT_FALSE(barred->has_value()) << placement;
  }
  // Back in an ordinary placement the thread is readable again: the refusals follow the current
  // placement and leave nothing behind. It also makes the next check clear, as only the account
  // scope is left to refuse the thread.
  place(ai_spam.conversation, "primary");
  auto again = reading(
      [&](const store::Connection& c) { return readable_thread(c, {1}, ai_spam.conversation); });
  ASSERT_THAT(again, IsOk());
  EXPECT_TRUE(again->has_value());
  // A thread of an account outside the scope is not readable.
  EXPECT_FALSE(reading([&](const store::Connection& c) {
                 return readable_thread(c, {2}, ai_spam.conversation);
               })->has_value());
}

// A hit's sender is its name trimmed of any white space, else the sender's address.
TEST_F(CoWriteRun, AHitsSenderIsItsTrimmedNameElseItsAddress) {
  // The names mix ASCII blanks with no-break, figure and ideographic spaces and a line separator.
  // A trim that knows ASCII alone would return the first name as two invisible characters instead
  // of falling back to the address.
  const struct {
    const char* name;
    const char* from;
  } cases[] = {{"\u00a0\u3000", "ann@example.com"},
               {"\u2007Ann Lee\u2028", "Ann Lee"},
               {"\t\f", "ann@example.com"},
               {" Ann ", "Ann"}};
  std::int64_t at = 10;
  for (const auto& c : cases) {
    // Each letter has its own number in the subject and that subject is the query, so "Kiwi 11"
    // finds its own letter and not the one from the round before.
    const std::string subject = "Kiwi " + std::to_string(at);
    indexed({.thread = subject,
             .at = at++,
             .from = "ann@example.com",
             .from_name = std::string(c.name),
             .subject = subject,
             .snippet = "kiwi"});
    auto hits = reading([&](const store::Connection& conn) {
      // By now the counter has moved on, so at - 1 is this letter's own time: the first letter is
      // stored at 10, the counter is 11 and the bound is 10. The hit shows that the lower bound
      // includes its own value.
      return search_local(conn, {1}, subject, std::nullopt, at - 1);
    });
    ASSERT_THAT(hits, IsOk());
    ASSERT_EQ(hits->size(), 1u) << subject;
    EXPECT_EQ((*hits)[0].from, c.from) << subject;
  }
}

TEST_F(CoWriteRun, ContactsAndKnownAddresses) {
  // Ann is known from mail she sent, Bob from mail the owner sent him. The third sender also has
  // "Ann" in the name but sits in a domain that is about to be barred from AI.
  mail({.thread = "a",
        .at = 10,
        .from = "ann@example.com",
        .from_name = "Ann Lee",
        .to = {"owner1@example.com"}});
  mail({.thread = "b",
        .at = 20,
        .outgoing = true,
        .from = "owner1@example.com",
        .to = {"bob@example.com"}});
  mail({.thread = "c", .at = 30, .from = "nobody@noai.example", .from_name = "Ann Noai"});
  exec("INSERT INTO domain_policy(domain, never_ai) VALUES ('noai.example', 1)");

  // Two stored names contain "ann" and one person comes back: "Ann Noai" is left out because of
  // the domain policy.
  auto people = reading([&](const store::Connection& c) { return participants(c, {1}, "ann"); });
  ASSERT_THAT(people, IsOk());
  ASSERT_EQ(people->size(), 1u);
  EXPECT_EQ((*people)[0].address, "ann@example.com");
  EXPECT_EQ((*people)[0].name, "Ann Lee");
  // One character is below the minimum length. The answer is an empty list and not an error, so
  // the model can go on with another step.
  auto none = reading([&](const store::Connection& c) { return participants(c, {1}, "a"); });
  EXPECT_TRUE(none->empty());
  // Names beyond ASCII match in any case, and the name kept is trimmed of any white space.
  mail({.thread = "d",
        .at = 40,
        .from = "zola@example.org",
        .from_name = "\u00a0\u00c9MILE Zola\u3000",
        .to = {"owner1@example.com"}});
  for (const std::string text : {"émile", "ÉMILE", "Émile zola"}) {
    auto found = reading([&](const store::Connection& c) { return participants(c, {1}, text); });
    ASSERT_THAT(found, IsOk());
    ASSERT_EQ(found->size(), 1u) << text;
    EXPECT_EQ((*found)[0].address, "zola@example.org");
    EXPECT_EQ((*found)[0].name, "\u00c9MILE Zola");
  }
  // The two-character minimum counts "%", "_" and backslashes, which are then removed: "%%"
  // matches every person, "Ann%" is a search for "ann".
  auto everyone = reading([&](const store::Connection& c) { return participants(c, {1}, "%%"); });
  ASSERT_THAT(everyone, IsOk());
  std::vector<std::string> addresses;
  for (const auto& p : *everyone) addresses.push_back(p.address);
  EXPECT_THAT(addresses, ::testing::UnorderedElementsAre("zola@example.org", "ann@example.com",
                                                         "bob@example.com", "owner1@example.com"));
  auto wild = reading([&](const store::Connection& c) { return participants(c, {1}, "Ann_%"); });
  ASSERT_THAT(wild, IsOk());
  ASSERT_EQ(wild->size(), 1u);
  EXPECT_EQ((*wild)[0].address, "ann@example.com");
  auto threads =
      reading([&](const store::Connection& c) { return contact_threads(c, {1}, "bob@example"); });
  ASSERT_THAT(threads, IsOk());
  EXPECT_EQ(threads->size(), 1u);
  // Either direction of mail makes an address known: Bob was only written to, Ann only wrote. The
  // barred address has mail in the store and is still not known, the same answer as for a
  // stranger.
  for (const auto& [address, known] :
       std::vector<std::pair<std::string, bool>>{{"bob@example.com", true},
                                                 {"ann@example.com", true},
                                                 {"nobody@noai.example", false},
                                                 {"stranger@example.com", false}}) {
    EXPECT_EQ(*reading([&](const store::Connection& c) { return known_address(c, {1}, address); }),
              known)
        << address;
  }
  // An account's own address is known however it and the asked address are cased, beyond
  // ASCII too, with no mail at all.
  add_account(3);
  exec("UPDATE account SET address = '\u00d6ZIL@\u0130ZMIR.EXAMPLE' WHERE id = 3");
  for (const std::string address :
       {"\u00f6zil@i\u0307zmir.example", "\u00d6zil@\u0130zmir.example"}) {
    EXPECT_TRUE(*reading([&](const store::Connection& c) {
      return known_address(c, {3}, address);
    })) << address;
  }
}

// What each lookup leaves in the session: one shared counter for the keys, its references,
// and the text the model reads back.
TEST_F(CoWriteRun, LookupsLeaveKeyedEvidenceAndReferences) {
  const auto ann = mail({.thread = "a",
                         .at = 10,
                         .from = "ann@example.com",
                         .from_name = "Ann Lee",
                         .subject = "Lunch",
                         .to = {"owner1@example.com"}});
  // A bare session outside the session store is enough, since run_lookup is called directly and
  // the interest is in what it writes into the session.
  Session session;
  const auto lookup = [&](const Step& step) {
    return drive(run_lookup(ctx_, *assist_, db(), kernel::Caller::ui("main"), session, step,
                            nullptr, {1}, kNow));
  };
  // Five lookups leave four pieces of evidence. The last one asks for thread "T42", succeeds and
  // adds nothing. In the keys the letter stands for the kind of lookup and the number comes from
  // the shared counter, giving s1, p2, c3 and p4 and not s1, p1, c1 and p2.
  ASSERT_THAT(lookup(step::SearchMail{"zebra", std::nullopt, std::nullopt}), IsOk());
  ASSERT_THAT(lookup(step::LookupContact{"Ann"}), IsOk());
  ASSERT_THAT(lookup(step::ContactThreads{"ann@example.com"}), IsOk());
  ASSERT_THAT(lookup(step::LookupContact{"a"}), IsOk());
  ASSERT_THAT(lookup(step::ReadThread{"T42"}), IsOk());
  ASSERT_EQ(session.evidence.size(), 4u);
  EXPECT_EQ(session.evidence[0].key, "s1");
  EXPECT_EQ(session.evidence[0].text, "search_mail \"zebra\": nothing found.");
  EXPECT_EQ(session.evidence[1].key, "p2");
  // The letter was stored at 10, right after the epoch, so its date reads 1970-01-01.
  EXPECT_EQ(session.evidence[1].text,
            "lookup_contact \"Ann\":\nAnn Lee <ann@example.com> | last mail 1970-01-01 | 1 "
            "message(s)");
  EXPECT_EQ(session.evidence[2].key, "c3");
  // The check stops at the last separator because the rest of the line is the letter's excerpt,
  // which this test leaves open. The thread is written as "t" followed by its conversation id.
  EXPECT_THAT(session.evidence[2].text,
              ::testing::StartsWith("contact_threads \"ann@example.com\" (newest first):\nt" +
                                    std::to_string(ann.conversation) +
                                    " | 1970-01-01 | from Ann Lee | Lunch | 1 message(s) | "));
  EXPECT_EQ(session.evidence[3].key, "p4");
  EXPECT_EQ(session.evidence[3].text, "lookup_contact \"a\": nobody found.");
  for (const auto& e : session.evidence) {
    // Results of lookups carry text written by other people, so each of the four entries is marked
    // as an untrusted document, the empty ones included.
    EXPECT_EQ(e.kind, kernel::UntrustedKind::kDocument) << e.key;
  }
  // A lookup that found nothing still gets an entry in refs: at() would throw for a missing key.
  // So each of the four evidence keys has its references, even if both lists in them are empty.
  EXPECT_TRUE(session.refs.at("s1").threads.empty());
  EXPECT_EQ(session.refs.at("p2").participants.size(), 1u);
  EXPECT_TRUE(session.refs.at("p2").threads.empty());
  EXPECT_THAT(session.refs.at("c3").threads, ElementsAre(ann.conversation));
  EXPECT_TRUE(session.refs.at("p4").participants.empty());
}

// ---- the context reads --------------------------------------------------------------------------

TEST_F(CoWriteRun, GateRefusesInOrder) {
  // The recipient's domain is the one barred further down, so the same draft serves for the whole
  // chain of refusals.
  const auto draft = put_draft("new", std::nullopt, R"([{"address":"ann@example.com"}])");
  // A caller limited to account 2 asks for a draft of account 1 and hears "draft not found", not
  // that permission is missing. The answer does not reveal that the draft exists.
  const auto other = kernel::Caller::workflow(3, {contract::ids::AccountId(2)});
  EXPECT_THAT(drive(start(call(other), {draft})).error(),
              ApiErrorIs(ErrorCode::kNotFound, "draft not found"));
  set("ai.enabled", "maybe", 1);  // not a boolean: on
  EXPECT_TRUE(drive(start(call(), {draft})).has_value());
  set("ai.enabled", false, 1);
  // Each switch is put back before the next one is turned off, so each refusal below has a single
  // cause and its message names that cause.
  EXPECT_THAT(drive(start(call(), {draft})).error(),
              ApiErrorIs(ErrorCode::kPermissionDenied, "ai is disabled for this account"));
  set("ai.enabled", true, 1);
  set("ai.replyOnDemand", false);
  EXPECT_THAT(drive(start(call(), {draft})).error(),
              ApiErrorIs(ErrorCode::kPermissionDenied, "this AI feature is off in Settings"));
  set("ai.replyOnDemand", true);
  exec("INSERT INTO domain_policy(domain, never_ai) VALUES ('example.com', 1)");
  EXPECT_THAT(
      drive(start(call(), {draft})).error(),
      ApiErrorIs(ErrorCode::kPermissionDenied, "a recipient or participant is excluded from AI"));
  set("ai.selectionActions", json{{"fixGrammar", false}});
  exec("DELETE FROM domain_policy");
  // The policy is deleted first so that the quick action's own switch is what refuses the edit. It
  // concerns the edit by its action; the other switches above were checked through start.
  EXPECT_THAT(
      drive(edit(call(), {draft, "Some text", CoWriteEditAction::kFixGrammar, {}})).error(),
      ApiErrorIs(ErrorCode::kPermissionDenied, "this quick action is switched off in Settings"));
}

// Each quick action reads its own key; anything but a boolean there leaves it on.
// The correspondent: the sender of the message replied to, else for a turn the first To
// address with a participant (trimmed and lower-cased), for an instruction on a selection
// the first To address alone; first contact only with one known, no history with them and
// no mail of the owner in the thread.
TEST_F(CoWriteRun, ContextReadsFindTheCorrespondentAndFirstContact) {
  // The letters set up four histories: Bob has written but got no answer, Carol has been written
  // to, Dan has written in a thread without the owner's mail, and in Erin's thread the owner wrote
  // first.
  const auto known = mail({.thread = "k", .at = 5, .from = "bob@example.com"});
  mail({.thread = "sent",
        .at = 6,
        .outgoing = true,
        .labels = {"SENT"},
        .from = "owner1@example.com",
        .to = {"carol@example.com"},
        .text = "See you on Monday."});
  const auto asked = mail({.thread = "q", .at = 10, .from = "dan@example.com"});
  const auto mine = mail({.thread = "m",
                          .at = 11,
                          .outgoing = true,
                          .labels = {"SENT"},
                          .from = "owner1@example.com",
                          .to = {"erin@example.com"}});
  mail({.thread = "m", .at = 12, .from = "erin@example.com"});
  (void)known;
  // The two flags differ where the reads pick different people: the turn walks the To list until
  // it finds someone with a participant, the instruction on a selection looks at the first address
  // alone.
  struct Case {
    const char* name;
    std::string to_json;
    std::optional<std::int64_t> thread;
    bool turn_first_contact;
    bool edit_first_contact;
  };
  const std::vector<Case> cases = {
      {"unknown addresses", R"([{"address":"zed@nowhere.example"}])", std::nullopt, false, false},
      {"second address known, padded and in capitals",
       R"([{"address":"zed@nowhere.example"},{"address":"\u3000BOB@Example.com\u00a0"}])",
       std::nullopt, true, false},
      {"first address known, padded and in capitals",
       R"([{"address":"\u3000BOB@Example.com\u00a0"}])", std::nullopt, true, true},
      {"written to before", R"([{"address":"carol@example.com"}])", std::nullopt, false, false},
      {"reply: the sender, whatever To holds", R"([{"address":"zed@nowhere.example"}])",
       asked.conversation, true, true},
      {"reply in a thread the owner wrote in", "[]", mine.conversation, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto draft = put_draft(c.thread ? "reply" : "new", c.thread, c.to_json);
    auto read = reading([&](const store::Connection& conn) {
      // The turn's read is given the thread, the edit's read below is not and has to reach it
      // through the draft's row. That is why the draft is stored with the conversation id in the
      // reply cases.
      return turn_read(conn, kernel::Caller::ui("main"), draft, c.thread, {}, kNow, false);
    });
    ASSERT_TRUE(read.has_value()) << read.error().message;
    EXPECT_EQ(read->context.first_contact, c.turn_first_contact);
    auto edit = reading([&](const store::Connection& conn) {
      return edit_read(conn, kernel::Caller::ui("main"), draft, CoWriteEditAction::kInstruct);
    });
    ASSERT_TRUE(edit.has_value()) << edit.error().message;
    EXPECT_EQ(edit->first_contact, c.edit_first_contact);
  }
}

TEST_F(CoWriteRun, QuickActionsAreOnUnlessTheirKeyHoldsFalse) {
  struct Case {
    const char* value;  // the setting's JSON text, or null for no setting
    bool fix_grammar;
    bool format;
  };
  // Only a JSON false under the action's own key turns it off. The string "false", the number 0
  // and null are not booleans, and an array or a bare false has no keys to look up, so in those
  // cases both actions stay on.
  const std::vector<Case> cases = {
      {nullptr, true, true},
      {R"({"fixGrammar":false})", false, true},
      {R"({"format":false,"fixGrammar":true})", true, false},
      {R"({"fixGrammar":"false","format":0})", true, true},
      {R"({"fixGrammar":null})", true, true},
      {R"([false,false])", true, true},
      {R"(false)", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value == nullptr ? "none" : c.value);
    // The setting from the round before is removed, since the case with no value needs the key to
    // be absent and would otherwise see the old one.
    exec("DELETE FROM setting WHERE key = 'ai.selectionActions'");
    if (c.value != nullptr) set("ai.selectionActions", json::parse(c.value));
    const auto on = [&](CoWriteEditAction action) {
      return reading(
          [&](const store::Connection& conn) { return selection_action_on(conn, 1, action); });
    };
    EXPECT_EQ(on(CoWriteEditAction::kFixGrammar), c.fix_grammar);
    EXPECT_EQ(on(CoWriteEditAction::kFormat), c.format);
    // The instruction on a selection has no key among these values and stays on in each case.
    EXPECT_TRUE(on(CoWriteEditAction::kInstruct));
  }
}

TEST_F(CoWriteRun, StartingAReplyShowsTheThreadAndATrashedOneNothing) {
  const auto thread = mail({.thread = "r",
                            .at = 10,
                            .from = "ann@example.com",
                            .subject = "Lunch?",
                            .text = "Lunch on Friday?"});
  // Starting a reply already reads the thread: the message becomes evidence under "m" plus its id,
  // and its subject is listed as a source, before the model is asked for anything.
  const auto id = open(put_draft("reply", thread.conversation));
  const auto& s = session(id);
  ASSERT_EQ(s.evidence.size(), 1u);
  EXPECT_EQ(s.evidence[0].key, "m" + std::to_string(thread.message));
  EXPECT_THAT(s.evidence[0].text, HasSubstr("Lunch on Friday?"));
  ASSERT_EQ(s.sources.size(), 1u);
  EXPECT_EQ(s.sources[0].subject, "Lunch?");

  const auto binned = mail({.thread = "t", .at = 10, .subject = "Old"});
  place(binned.conversation, "trash");
  auto started = drive(start(call(), {put_draft("reply", binned.conversation)}));
  ASSERT_TRUE(started.has_value());
  // The start on a trashed thread does not fail. The session keeps the thread's id, so the draft
  // is still known to be a reply, but none of the thread's text is put in front of the model.
  EXPECT_EQ(started->thread_id, binned.conversation);
  EXPECT_TRUE(session(started->session_id).evidence.empty());
  auto fresh = drive(start(call(), {put_draft("new", std::nullopt)}));
  EXPECT_FALSE(fresh->thread_id);
  // The start also reports the limits of a session: 20 turns and 400,000 millionths of a dollar,
  // which is 0.40 USD. Other tests set the spend to kBudgetMicroUsd to reach this limit.
  EXPECT_EQ(fresh->max_turns, 20u);
  EXPECT_EQ(fresh->budget_micro_usd, 400'000u);
}

TEST_F(CoWriteRun, InsertAndCancelAnswerOnlyForTheSessionsTheCallerMaySee) {
  const auto id = open(put_draft("new", std::nullopt));
  const auto outsider = kernel::Caller::workflow(7, {kernel::AccountId(2)});
  // While a turn holds the session, insert is refused before any proposal is looked for.
  auto box = assist_->sessions().get(kernel::Caller::ui("main"), id, clock_->now())->session;
  // Taking the lock by hand puts the session in the state it has while a turn runs, without
  // needing a slow model. It has to be released before the following inserts, which would
  // otherwise all report the conflict.
  ASSERT_TRUE(box->try_lock());
  EXPECT_THAT(insert(call(), {id, 1}).error(),
              ApiErrorIs(ErrorCode::kConflict, "a turn is running"));
  EXPECT_FALSE(insert(call(), {id, 1}).error().retryable);
  box->unlock();
  EXPECT_THAT(insert(call(), {id, 1}).error(),
              ApiErrorIs(ErrorCode::kNotFound, "proposal not found"));
  // The outsider gets the very message an unknown id would get, so a caller cannot tell another
  // account's session from one that does not exist.
  EXPECT_THAT(insert(call(outsider), {id, 1}).error(),
              ApiErrorIs(ErrorCode::kNotFound, "co-writing session not found"));
  // A caller limited to no account at all finds no session either.
  const auto nobody = kernel::Caller::workflow(7, {});
  EXPECT_THAT(insert(call(nobody), {id, 1}).error(),
              ApiErrorIs(ErrorCode::kNotFound, "co-writing session not found"));
  // Cancel of another account's session or of an unknown one succeeds, changes nothing and
  // tells nothing; only a session that was closed is logged.
  {
    ::orvel::testing::LogCapture logs;
    EXPECT_TRUE(cancel(call(nobody), {id}).has_value());
    EXPECT_TRUE(cancel(call(outsider), {id}).has_value());
    EXPECT_TRUE(cancel(call(), {contract::Uuid::v7()}).has_value());
    // Three cancels have reported success by now and the session is still there. The size and the
    // empty log line are what tell a cancel that did nothing from one that closed a session.
    EXPECT_EQ(assist_->sessions().size(), 1u);
    EXPECT_EQ(logs.line("co-writing session closed"), "");
    EXPECT_TRUE(cancel(call(), {id}).has_value());
    EXPECT_EQ(assist_->sessions().size(), 0u);
    EXPECT_EQ(logs.line("co-writing session closed"),
              "info orvel_assist::cowrite co-writing session closed op=cowrite.cancel");
  }
  EXPECT_THAT(insert(call(), {id, 1}).error(),
              ApiErrorIs(ErrorCode::kNotFound, "co-writing session not found"));
}

// ---- turns --------------------------------------------------------------------------------------

// A proposal's recipients carry the name the store has seen only when the address is known in
// the session's mailboxes: a participant no mail of theirs names stays unnamed.
TEST_F(CoWriteRun, AProposedRecipientIsNamedOnlyWhenKnown) {
  // The outgoing mail creates Bob's participant row, and the UPDATE then gives it a name. Zed's
  // row is inserted directly, with a name but without mail, so both names are in the store and
  // just Bob's may reach the proposal.
  mail({.thread = "x",
        .at = 5,
        .outgoing = true,
        .from = "owner1@example.com",
        .to = {"bob@example.com"}});
  exec(
      "UPDATE participant SET display_name_seen = 'Bob Brown' WHERE value_norm = "
      "'bob@example.com'");
  exec(
      "INSERT INTO participant(kind, value_norm, display_name_seen) VALUES ('email', "
      "'zed@example.com', 'Zed Zimmer')");
  model_.answer(step_answer({{"action", "propose"},
                             {"body_markdown", "Hi both."},
                             {"subject", "Plan"},
                             {"to", {"bob@example.com", "zed@example.com"}}}));
  // The draft is a new one because a reply would drop the proposed recipients, and there would be
  // nothing to compare.
  auto ran = run_turn(open(put_draft("new", std::nullopt)), "Write to Bob and Zed");
  ASSERT_TRUE(ran.out.has_value()) << ran.out.error().message;
  ASSERT_TRUE(ran.out->proposal);
  struct Expected {
    std::string address;
    bool known;
    std::optional<std::string> name;
  };
  const Expected expected[] = {{"bob@example.com", true, "Bob Brown"},
                               {"zed@example.com", false, std::nullopt}};
  ASSERT_EQ(ran.out->proposal->to.size(), std::size(expected));
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    SCOPED_TRACE(expected[i].address);
    EXPECT_EQ(ran.out->proposal->to[i].address, expected[i].address);
    EXPECT_EQ(ran.out->proposal->to[i].known, expected[i].known);
    EXPECT_EQ(ran.out->proposal->to[i].name, expected[i].name);
  }
}

TEST_F(CoWriteRun, ScriptedTurns) {
  mail({.thread = "x",
        .at = 5,
        .outgoing = true,
        .from = "owner1@example.com",
        .to = {"bob@example.com"}});
  // The expected text depends on the kind of outcome: the question, the note, the proposal's note,
  // or for a limit the word naming it. The last field is the number of model requests the turn may
  // use, retries included.
  struct Case {
    std::string name;
    std::vector<Answer> answers;
    CoWriteTurnKind kind;
    std::string text;
    std::size_t requests;
  };
  const json read_bad = {{"action", "read_thread"}, {"thread", "x12"}, {"body_markdown", ""}};
  const json search = {{"action", "search_mail"}, {"query", "budget"}, {"body_markdown", ""}};
  // The question has blanks around it and one option is blank. The turn trims the first and drops
  // the second, so four options come back as three.
  const json ask = {{"action", "ask"},
                    {"question", " Which day? "},
                    {"options", {"Mon", " ", "Tue", "Wed"}},
                    {"body_markdown", ""}};
  // One more search than a turn may run: six are carried out, and when the seventh answer is a
  // search again the turn ends with the limit "steps".
  std::vector<Answer> seven_searches(7, step_answer(search));
  // In the proposal, three recipients come down to one: the angle brackets go, the address is
  // lower-cased, the second entry is then a duplicate, and the third is no address. In "no usable
  // body" the step costs one request and two follow-up requests for the body fail, on a blank text
  // and on a JSON object, which makes three.
  const std::vector<Case> cases = {
      {"question", {step_answer(ask)}, CoWriteTurnKind::kQuestion, "Which day?", 1},
      {"note",
       {step_answer({{"action", "answer"}, {"text", "You have none."}, {"body_markdown", ""}})},
       CoWriteTurnKind::kNote,
       "You have none.",
       1},
      {"proposal",
       {step_answer({{"action", "propose"},
                     {"body_markdown", "Hi Bob,\n\nSee you."},
                     {"subject", " Plan "},
                     {"to", {"<Bob@Example.com>", "bob@example.com", "not an address"}},
                     {"note", "short"}})},
       CoWriteTurnKind::kProposal,
       "short",
       1},
      {"body retry",
       {step_answer({{"action", "propose"}, {"body_markdown", " "}, {"subject", "S"}}),
        Answer{.text = {"```markdown\nThe body.\n```"}}},
       CoWriteTurnKind::kProposal,
       "",
       2},
      {"no usable body",
       {step_answer({{"action", "propose"}, {"body_markdown", ""}, {"subject", "S"}}),
        Answer{.text = {"\u3000"}}, Answer{.text = {"{\"body\":\"x\"}"}}},
       CoWriteTurnKind::kLimit,
       "invalid",
       3},
      {"lookup limit", seven_searches, CoWriteTurnKind::kLimit, "steps", 7},
      {"invalid once",
       {step_answer(read_bad), step_answer(ask)},
       CoWriteTurnKind::kQuestion,
       "Which day?",
       2},
      {"invalid twice",
       {step_answer(read_bad), step_answer(read_bad)},
       CoWriteTurnKind::kLimit,
       "invalid",
       2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The server and its counter are shared by the cases, so requests are counted from here. The
    // exact count also shows that the queued answers were used up; one left over would be served
    // to the next case.
    const auto before = model_.count();
    for (const auto& a : c.answers) model_.answer(a);
    // Each case gets its own session, which is why the turn number is 1 and 19 turns are left in
    // each of them.
    const auto id = open(put_draft("new", std::nullopt));
    auto ran = run_turn(id, "Write to Bob about the plan");
    ASSERT_TRUE(ran.out.has_value()) << ran.out.error().message;
    EXPECT_EQ(ran.out->kind, c.kind);
    EXPECT_EQ(ran.out->text, c.text);
    EXPECT_EQ(model_.count() - before, c.requests);
    EXPECT_EQ(ran.out->turn, 1u);
    EXPECT_EQ(ran.out->turns_left, 19u);
    EXPECT_EQ(frame_types(ran.frames).front(), "thinking");
    // The last frame carries the session's spend and must agree with the returned output, so a
    // client that follows the stream and one that reads the result show the same number.
    EXPECT_EQ(ran.frames.back().at("type"), "spent");
    EXPECT_EQ(ran.frames.back().at("microUsd"), ran.out->spent_micro_usd);
    if (c.name == "question") {
      EXPECT_THAT(ran.out->options, ElementsAre("Mon", "Tue", "Wed"));
    }
    if (c.name == "proposal") {
      ASSERT_TRUE(ran.out->proposal);
      EXPECT_EQ(ran.out->proposal->proposal_id, 1u);
      EXPECT_EQ(ran.out->proposal->subject, "Plan");
      ASSERT_EQ(ran.out->proposal->to.size(), 1u);
      EXPECT_EQ(ran.out->proposal->to[0].address, "bob@example.com");
      EXPECT_TRUE(ran.out->proposal->to[0].known);
      // The conversation keeps a short line with the proposal's number and note in place of the
      // body; the body itself is fetched by number through insert. Numbers begin at 1, so 0 finds
      // nothing.
      EXPECT_EQ(session(id).conversation.back().text, "(proposal 1) short");
      auto copy = insert(call(), {id, 1});
      ASSERT_TRUE(copy.has_value());
      EXPECT_EQ(copy->body_markdown, "Hi Bob,\n\nSee you.");
      EXPECT_THAT(insert(call(), {id, 0}).error(),
                  ApiErrorIs(ErrorCode::kNotFound, "proposal not found"));
    }
    if (c.name == "body retry") {
      ASSERT_TRUE(ran.out->proposal);
      EXPECT_EQ(ran.out->proposal->body_markdown, "The body.");
    }
    if (c.name == "no usable body") {
      // The second body request says the first answer was empty; no proposal is kept.
      const auto& sent = model_.requests();
      EXPECT_THAT(sent[sent.size() - 2].body, Not(HasSubstr("Your previous answer was empty")));
      EXPECT_THAT(sent.back().body, HasSubstr("Your previous answer was empty"));
      EXPECT_TRUE(session(id).proposals.empty());
    }
    if (c.name == "lookup limit") {
      // The seventh request tells the model that lookups are used up. The model searches anyway,
      // and that search is neither run nor announced: there are six "searching" frames for seven
      // answers.
      const auto last = model_.requests().back().body;
      EXPECT_THAT(last, HasSubstr("No more lookups in this turn: now ask, propose or answer."));
      EXPECT_EQ(std::count(ran.frames.begin(), ran.frames.end(),
                           json{{"type", "searching"}, {"query", "budget"}}),
                6);
    }
    if (c.name == "invalid once") {
      EXPECT_THAT(model_.requests().back().body,
                  HasSubstr("Your previous output was not a valid step"));
    }
  }
}

TEST_F(CoWriteRun, TurnRefusalsAndBudget) {
  const auto id = open(put_draft("new", std::nullopt));
  EXPECT_THAT(run_turn(id, "  ").out.error(),
              ApiErrorIs(ErrorCode::kValidationFailed, "text is empty"));
  EXPECT_THAT(run_turn(id, std::string(4001, 'a')).out.error(),
              ApiErrorIs(ErrorCode::kValidationFailed, "text is too long"));
  // Builds 4,001 letters of two bytes each. Together with the 4,000 letters accepted further down
  // this shows that the limit counts characters: a limit in bytes would refuse both.
  std::string two_byte;
  for (int i = 0; i < 4001; ++i) two_byte += "\u00f6";
  EXPECT_THAT(run_turn(id, two_byte).out.error(),
              ApiErrorIs(ErrorCode::kValidationFailed, "text is too long"));
  EXPECT_THAT(run_turn(id, "\u3000\u00a0\u2028").out.error(),
              ApiErrorIs(ErrorCode::kValidationFailed, "text is empty"));
  // A text handed in as the body's instruction may hold 12,000 characters.
  EXPECT_THAT(run_turn(id, std::string(12'001, 'a'), true).out.error(),
              ApiErrorIs(ErrorCode::kValidationFailed, "text is too long"));
  EXPECT_THAT(run_turn(contract::Uuid::v7(), "hi").out.error(),
              ApiErrorIs(ErrorCode::kNotFound, "co-writing session not found"));

  // The next call's estimate would pass the budget: no request is sent.
  session(id).spent_micro_usd = kBudgetMicroUsd - 1;
  // Counted in characters after trimming: 4,000 two-byte letters inside wide spaces pass.
  two_byte.resize(8000);
  auto ran = run_turn(id, "\u3000" + two_byte + "\u00a0");
  ASSERT_TRUE(ran.out.has_value());
  EXPECT_EQ(ran.out->kind, CoWriteTurnKind::kLimit);
  EXPECT_EQ(ran.out->text, "budget");
  EXPECT_EQ(model_.count(), 0u);
  EXPECT_EQ(ran.out->turn, 1u);
  // The same 12,000 characters would be refused as an ordinary message; the instruction flag
  // raises the limit. Ending on the budget shows that the text got past the length check.
  auto instructed = run_turn(id, std::string(12'000, 'a'), true);
  ASSERT_TRUE(instructed.out.has_value()) << instructed.out.error().message;
  EXPECT_EQ(instructed.out->text, "budget");

  // With all 20 turns used the answer is the limit "turns", and the refused turn is not added to
  // the count. The budget was nearly used up too, so the turn limit is what gets reported here.
  session(id).turns = 20;
  auto spent = run_turn(id, "again");
  EXPECT_EQ(spent.out->text, "turns");
  EXPECT_EQ(spent.out->turns_left, 0u);
  EXPECT_EQ(session(id).turns, 20u);

  // A held session refuses the turn before its limits; its text is checked before the lock.
  auto box = assist_->sessions().get(kernel::Caller::ui("main"), id, clock_->now())->session;
  ASSERT_TRUE(box->try_lock());
  auto running = run_turn(id, "again");
  EXPECT_THAT(running.out.error(), ApiErrorIs(ErrorCode::kConflict, "a turn is running"));
  EXPECT_FALSE(running.out.error().retryable);
  EXPECT_THAT(run_turn(id, "\u2007").out.error(),
              ApiErrorIs(ErrorCode::kValidationFailed, "text is empty"));
  box->unlock();
  // Neither the conflict nor the empty text has changed the count.
  EXPECT_EQ(session(id).turns, 20u);
}

// A spend at the budget stops the turn before it counts; a call that costs more than its
// estimate brings the spend to the budget, and the next pass ends the turn before asking the
// model again.
TEST_F(CoWriteRun, TheBudgetEndsTheTurnAtItsStartOrAtTheNextPass) {
  const auto id = open(put_draft("new", std::nullopt));
  session(id).spent_micro_usd = kBudgetMicroUsd;
  auto at_start = run_turn(id, "hello");
  ASSERT_TRUE(at_start.out.has_value()) << at_start.out.error().message;
  EXPECT_EQ(at_start.out->text, "budget");
  EXPECT_EQ(session(id).turns, 0u);
  EXPECT_TRUE(at_start.frames.empty());

  session(id).spent_micro_usd = 0;
  Answer costly =
      step_answer({{"action", "search_mail"}, {"query", "budget"}, {"body_markdown", ""}});
  // The server reports a million output tokens for a small answer, so the real cost goes far
  // beyond the estimate that was checked before the call. The check before a call cannot prevent
  // this; the check at the next pass has to catch it.
  costly.output_tokens = 1'000'000;
  model_.answer(costly);
  // This answer stays in the queue. Had the turn asked the model again it would have ended with
  // the note "never" and a count of two.
  model_.answer(step_answer({{"action", "answer"}, {"text", "never"}, {"body_markdown", ""}}));
  auto next_pass = run_turn(id, "hello");
  ASSERT_TRUE(next_pass.out.has_value()) << next_pass.out.error().message;
  EXPECT_EQ(next_pass.out->kind, CoWriteTurnKind::kLimit);
  EXPECT_EQ(next_pass.out->text, "budget");
  EXPECT_EQ(next_pass.out->turn, 1u);
  EXPECT_EQ(model_.count(), 1u);
  // The spend may lie above the budget and not just at it: the real cost of the call is recorded
  // in full and not cut down to the limit.
  EXPECT_GE(next_pass.out->spent_micro_usd, kBudgetMicroUsd);
  EXPECT_EQ(std::count(next_pass.frames.begin(), next_pass.frames.end(),
                       json{{"type", "thinking"}, {"step", 1}}),
            1);
  // The lookup's frame is the last one, so the search asked for by the costly answer was still
  // carried out before the budget ended the turn.
  EXPECT_EQ(frame_types(next_pass.frames).back(), "searching");
}

TEST_F(CoWriteRun, CancellingTheSessionDuringALookupEndsTheTurn) {
  indexed({.thread = "q", .at = 10, .subject = "Budget", .snippet = "budget"});
  model_.answer(
      step_answer({{"action", "search_mail"}, {"query", "budget"}, {"body_markdown", ""}}));
  const auto id = open(put_draft("new", std::nullopt));
  // The callback closes the session as soon as the lookup is announced, while the turn still holds
  // it. The turn has to notice this after the lookup, ends as cancelled, and does not go back to
  // the model, hence the count of one.
  auto ran = run_turn(id, "Find the budget", false, [&](const json& frame, const auto&) {
    if (frame.at("type") == "searching") (void)cancel(call(), {id});
  });
  ASSERT_FALSE(ran.out.has_value());
  EXPECT_THAT(ran.out.error(), ApiErrorIs(ErrorCode::kCancelled, "cancelled"));
  EXPECT_EQ(model_.count(), 1u);
  EXPECT_EQ(assist_->sessions().size(), 0u);
}

TEST_F(CoWriteRun, CancellingTheStreamDuringAModelCallChargesItsEstimate) {
  Answer slow = step_answer({{"action", "answer"}, {"text", "late"}, {"body_markdown", ""}});
  // The pause keeps the answer on its way long enough for the cancel, which is sent on the
  // "thinking" frame, to arrive in the middle of the call.
  slow.gap = std::chrono::milliseconds(300);
  model_.answer(slow);
  const auto id = open(put_draft("new", std::nullopt));
  auto ran = run_turn(id, "hello", false, [](const json& frame, const kernel::CancelToken& stream) {
    // This cancels the stream and not the session, unlike the test above. The turn ends in the
    // same way but the session remains open for the next one.
    if (frame.at("type") == "thinking") stream.cancel();
  });
  ASSERT_FALSE(ran.out.has_value());
  EXPECT_THAT(ran.out.error(), ApiErrorIs(ErrorCode::kCancelled, "cancelled"));
  EXPECT_THAT(frame_types(ran.frames), ElementsAre("thinking", "spent"));
  // No answer was read, so the real cost is unknown and the estimate is charged in its place. The
  // "spent" frame is still sent after the cancel and carries the same amount.
  const auto charged = session(id).spent_micro_usd;
  EXPECT_GT(charged, 0u);
  EXPECT_EQ(ran.frames.back().at("microUsd"), charged);
  // The session stays usable.
  model_.answer(step_answer({{"action", "answer"}, {"text", "now"}, {"body_markdown", ""}}));
  auto next = run_turn(id, "again");
  ASSERT_TRUE(next.out.has_value()) << next.out.error().message;
  // The cancelled turn was counted, which makes this the second.
  EXPECT_EQ(next.out->turn, 2u);
}

// A failed call is charged its estimate unless the provider took nothing (a rate limit); the
// error is the converted one either way, and the turn still counted itself.
TEST_F(CoWriteRun, AFailedModelCallIsChargedUnlessTheProviderTookNothing) {
  struct Case {
    std::string name;
    Answer answer;
    ErrorCode code;
    bool charged;
  };
  const std::vector<Case> cases = {
      {"rate limited",
       {.status = 429, .error_body = R"({"type":"error"})"},
       ErrorCode::kRateLimited,
       false},
      {"refused", {.stop = "refusal"}, ErrorCode::kLlmRefused, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    model_.answer(c.answer);
    // A new session per case, so the turn count and the spend come from this one failed call.
    const auto id = open(put_draft("new", std::nullopt));
    auto ran = run_turn(id, "hello");
    ASSERT_FALSE(ran.out.has_value());
    EXPECT_EQ(ran.out.error().code, c.code);
    EXPECT_EQ(session(id).turns, 1u);
    // The "spent" frame goes with the charge: a call charged nothing leaves "thinking" as the one
    // frame, a charged one adds the new spend before the error is returned.
    EXPECT_EQ(session(id).spent_micro_usd > 0, c.charged);
    if (c.charged) {
      EXPECT_THAT(frame_types(ran.frames), ElementsAre("thinking", "spent"));
    } else {
      EXPECT_THAT(frame_types(ran.frames), ElementsAre("thinking"));
    }
  }
}

// Proposal ids run on across the turns of one session, each with its conversation entry.
TEST_F(CoWriteRun, ProposalIdsRunAcrossTurns) {
  const auto id = open(put_draft("new", std::nullopt));
  for (std::uint32_t n = 1; n <= 3; ++n) {
    SCOPED_TRACE(n);
    // The note ends in a line separator, which the trimming has to remove before the note goes
    // into the conversation entry.
    model_.answer(step_answer({{"action", "propose"},
                               {"body_markdown", "Body " + std::to_string(n)},
                               {"note", " note\u2028"}}));
    auto ran = run_turn(id, "again");
    ASSERT_TRUE(ran.out.has_value()) << ran.out.error().message;
    ASSERT_TRUE(ran.out->proposal);
    EXPECT_EQ(ran.out->proposal->proposal_id, n);
    // Each proposal uses up one turn, so after the third there are 17 left.
    EXPECT_EQ(ran.out->turns_left, 20u - n);
    EXPECT_EQ(session(id).conversation.back().text, "(proposal " + std::to_string(n) + ") note");
  }
}

// What the model wrote is trimmed and cut in characters: a question, its options, a proposal's
// subject, note and body; each recipient list keeps its first twenty distinct addresses once
// cleaned. (More than four options the schema check refuses before the turn sees them.)
TEST_F(CoWriteRun, WhatTheModelWroteIsCutToItsCaps) {
  // The letter takes two bytes, so a cut made in bytes would leave half the letters and show up in
  // the comparisons below.
  const auto letters = [](std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += "\u00f6";
    return out;
  };
  // The list has 23 entries: a0, then A0 to A21. Once lower-cased, A0 repeats a0 and is dropped,
  // which leaves 22 distinct addresses. The first twenty are a0 to a19. Counting the duplicate
  // towards the cap would end the list at a18.
  json to = json::array({"a0@example.com"});
  for (int i = 0; i < 22; ++i) to.push_back("A" + std::to_string(i) + "@Example.com");
  // The body starts with a wide space followed by 20,001 letters. Trimming comes before cutting:
  // cut first, the space would take one of the 20,000 places and one letter fewer would remain.
  model_.answer(step_answer({{"action", "propose"},
                             {"body_markdown", "\u3000" + letters(20'001)},
                             {"subject", letters(251)},
                             {"to", to},
                             {"cc", {"x@example.com", "<X@example.com>"}},
                             {"note", letters(501) + "\u00a0"}}));
  const auto id = open(put_draft("new", std::nullopt));
  auto proposed = run_turn(id, "Write to all");
  ASSERT_TRUE(proposed.out.has_value()) << proposed.out.error().message;
  ASSERT_TRUE(proposed.out->proposal);
  const auto& p = *proposed.out->proposal;
  EXPECT_EQ(p.body_markdown, letters(20'000));
  EXPECT_EQ(p.subject, letters(250));
  EXPECT_EQ(proposed.out->text, letters(500));
  ASSERT_EQ(p.to.size(), 20u);
  EXPECT_EQ(p.to.front().address, "a0@example.com");
  EXPECT_EQ(p.to.back().address, "a19@example.com");
  ASSERT_EQ(p.cc.size(), 1u);
  EXPECT_EQ(p.cc[0].address, "x@example.com");

  // The blank option is dropped and the long one cut from 121 to 120 letters. Four options is as
  // many as the schema lets through, so the blank one has to be part of the four.
  model_.answer(step_answer({{"action", "ask"},
                             {"question", letters(1001)},
                             {"options", {letters(121), "\u2007", "b", "c"}},
                             {"body_markdown", ""}}));
  auto asked = run_turn(id, "again");
  ASSERT_TRUE(asked.out.has_value()) << asked.out.error().message;
  EXPECT_EQ(asked.out->text, letters(1000));
  EXPECT_THAT(asked.out->options, ElementsAre(letters(120), "b", "c"));

  model_.answer(
      step_answer({{"action", "answer"}, {"text", letters(2001)}, {"body_markdown", ""}}));
  auto noted = run_turn(id, "again");
  ASSERT_TRUE(noted.out.has_value()) << noted.out.error().message;
  EXPECT_EQ(noted.out->text, letters(2000));
  // The conversation keeps the cut text as well, so an overlong note does not come back to the
  // model in full on the next turn.
  EXPECT_EQ(session(id).conversation.back().text, letters(2000));
}

TEST_F(CoWriteRun, AReplyProposalKeepsTheThreadsSubjectAndRecipients) {
  const auto thread = mail({.thread = "r",
                            .at = 10,
                            .from = "ann@example.com",
                            .subject = "Lunch?",
                            .text = "Lunch on Friday?"});
  // The model supplies a subject and a recipient even though the draft is a reply; the turn has to
  // leave out both.
  model_.answer(step_answer({{"action", "propose"},
                             {"body_markdown", "Friday works."},
                             {"subject", "New subject"},
                             {"to", {"zed@example.com"}}}));
  const auto id = open(put_draft("reply", thread.conversation));
  auto ran = run_turn(id, "Say yes");
  ASSERT_TRUE(ran.out.has_value()) << ran.out.error().message;
  ASSERT_TRUE(ran.out->proposal);
  // For a reply the proposal carries no subject at all and an empty recipient list, which leaves
  // the thread's own subject and people in place when the proposal is used.
  EXPECT_FALSE(ran.out->proposal->subject);
  EXPECT_TRUE(ran.out->proposal->to.empty());
  ASSERT_EQ(ran.out->sources.size(), 1u);
  // The thread's message reached the model as an email block.
  EXPECT_THAT(model_.requests()[0].body, HasSubstr("Lunch on Friday?"));
  EXPECT_THAT(model_.requests()[0].body, HasSubstr("The user is replying in an existing thread"));
}

// A forward in a thread keeps the model's recipients but not its subject: only reply kinds
// leave the recipients to the thread.
TEST_F(CoWriteRun, AForwardInAThreadKeepsItsRecipientsButNotItsSubject) {
  const auto thread = mail({.thread = "f", .at = 10, .from = "ann@example.com", .subject = "Doc"});
  model_.answer(step_answer({{"action", "propose"},
                             {"body_markdown", "See below."},
                             {"subject", "Fwd: Doc"},
                             {"to", {"zed@example.com"}},
                             {"cc", {"amy@example.com"}}}));
  auto ran = run_turn(open(put_draft("forward", thread.conversation)), "Pass it to Zed");
  ASSERT_TRUE(ran.out.has_value()) << ran.out.error().message;
  ASSERT_TRUE(ran.out->proposal);
  EXPECT_FALSE(ran.out->proposal->subject);
  ASSERT_EQ(ran.out->proposal->to.size(), 1u);
  EXPECT_EQ(ran.out->proposal->to[0].address, "zed@example.com");
  ASSERT_EQ(ran.out->proposal->cc.size(), 1u);
}

// The budget at the start is a limit at 400,000 exactly and counts no turn; every step
// request is announced with its number, and a valid step between two invalid outputs
// starts the count of invalid ones again.
TEST_F(CoWriteRun, TurnLimitsAtTheirBoundsAndNumberedSteps) {
  ::orvel::testing::LogCapture logs;
  const auto id = open(put_draft("new", std::nullopt));
  session(id).spent_micro_usd = kBudgetMicroUsd;
  auto spent = run_turn(id, "hello");
  ASSERT_TRUE(spent.out.has_value()) << spent.out.error().message;
  EXPECT_EQ(spent.out->kind, CoWriteTurnKind::kLimit);
  EXPECT_EQ(spent.out->text, "budget");
  // The turn number stays 0 here, whereas a budget reached inside the loop reports turn 1. A
  // client can thus tell that this message used up nothing.
  EXPECT_EQ(spent.out->turn, 0u);
  EXPECT_EQ(spent.out->turns_left, 20u);
  EXPECT_TRUE(spent.frames.empty());
  EXPECT_TRUE(session(id).conversation.empty());
  EXPECT_EQ(model_.count(), 0u);
  // A limit met before the loop is no turn that was done.
  EXPECT_EQ(logs.line("co-writing turn done"), "");

  const json bad = {{"action", "read_thread"}, {"thread", "x12"}, {"body_markdown", ""}};
  const json search = {{"action", "search_mail"}, {"query", "budget"}, {"body_markdown", ""}};
  const json ask = {{"action", "ask"}, {"question", "Which?"}, {"body_markdown", ""}};
  // The count of invalid outputs goes 1, back to 0 after the search, 1 again, and the question
  // then ends the turn. Two bad ones in a row would have ended it with the limit "invalid", as in
  // ScriptedTurns.
  for (const auto& a : {bad, search, bad, ask}) model_.answer(step_answer(a));
  const auto fresh = open(put_draft("new", std::nullopt));
  auto ran = run_turn(fresh, "Find it");
  ASSERT_TRUE(ran.out.has_value()) << ran.out.error().message;
  EXPECT_EQ(ran.out->kind, CoWriteTurnKind::kQuestion);
  EXPECT_EQ(model_.count(), 4u);
  std::vector<std::uint32_t> steps;
  for (const auto& f : ran.frames) {
    if (f.at("type") == "thinking") steps.push_back(f.at("step").get<std::uint32_t>());
  }
  // Steps are numbered by request, so the repeated requests after an invalid output get numbers of
  // their own.
  EXPECT_THAT(steps, ElementsAre(1u, 2u, 3u, 4u));
  // The log counts one lookup for four requests: the refused read_thread steps are not lookups
  // that ran.
  const auto done = logs.line("co-writing turn done");
  EXPECT_THAT(done, HasSubstr("op=cowrite.turn"));
  EXPECT_THAT(done, HasSubstr("kind=question"));
  EXPECT_THAT(done, HasSubstr("lookups=1"));
  EXPECT_THAT(done, HasSubstr("spent=" + std::to_string(ran.out->spent_micro_usd)));
}

// Spend that reaches the budget during a turn ends it at the next pass, before any further
// step is announced or requested.
TEST_F(CoWriteRun, SpendReachingTheBudgetMidTurnEndsItAtTheNextPass) {
  indexed({.thread = "q", .at = 10, .subject = "Budget", .snippet = "budget"});
  model_.answer(
      step_answer({{"action", "search_mail"}, {"query", "budget"}, {"body_markdown", ""}}));
  const auto id = open(put_draft("new", std::nullopt));
  auto ran = run_turn(id, "Find the budget", false, [&](const json& frame, const auto&) {
    // Sets the spend straight to the budget while the lookup is under way, so the result does not
    // depend on what a call costs.
    if (frame.at("type") == "searching") session(id).spent_micro_usd = kBudgetMicroUsd;
  });
  ASSERT_TRUE(ran.out.has_value()) << ran.out.error().message;
  EXPECT_EQ(ran.out->kind, CoWriteTurnKind::kLimit);
  EXPECT_EQ(ran.out->text, "budget");
  // The spend is exactly the budget, so nothing was charged after the callback set it. Equal to
  // the budget already counts as used up.
  EXPECT_EQ(ran.out->spent_micro_usd, kBudgetMicroUsd);
  EXPECT_EQ(ran.out->turn, 1u);
  EXPECT_EQ(model_.count(), 1u);
  EXPECT_EQ(
      std::count(ran.frames.begin(), ran.frames.end(), json{{"type", "thinking"}, {"step", 1}}), 1);
  EXPECT_EQ(frame_types(ran.frames).front(), "thinking");
  for (const auto& f : ran.frames) EXPECT_NE(f, (json{{"type", "thinking"}, {"step", 2}}));
}

// A turn whose draft is gone fails at its reads and leaves the session as it was.
TEST_F(CoWriteRun, ATurnFailingAtItsReadsLeavesTheSessionAsItWas) {
  for (const bool instruction : {false, true}) {
    SCOPED_TRACE(instruction);
    const auto draft = put_draft("new", std::nullopt);
    const auto id = open(draft);
    // The session stays open while its draft disappears, so the failure comes from the turn's own
    // reads and not from a missing session.
    exec("DELETE FROM draft WHERE id = '" + draft.to_string() + "'");
    auto ran = run_turn(id, "hello", instruction);
    ASSERT_FALSE(ran.out.has_value());
    // The count, the conversation and the frames are untouched, which means the reads come before
    // anything is recorded or announced. The same holds with the instruction flag, where the text
    // takes another path.
    EXPECT_EQ(session(id).turns, 0u);
    EXPECT_TRUE(session(id).conversation.empty());
    EXPECT_TRUE(ran.frames.empty());
  }
  EXPECT_EQ(model_.count(), 0u);
}

TEST_F(CoWriteRun, AnInstructionOverAMachineWrittenDraftIsARewrite) {
  const json note = {{"action", "answer"}, {"text", "ok"}, {"body_markdown", ""}};
  model_.answer(step_answer(note));
  // The origin "ai" marks the draft as not written by the user, and the text handed in is then
  // treated as the thing to rewrite and not as an instruction.
  const auto machine = open(put_draft("new", std::nullopt, "[]", "ai"));
  auto ran = run_turn(machine, "The draft the model wrote, rough as it is.", true);
  ASSERT_TRUE(ran.out.has_value()) << ran.out.error().message;
  // The conversation gets a fixed sentence of 131 bytes in place of the draft's text. The text
  // itself still reaches the model in the request, as the next check shows.
  EXPECT_EQ(session(machine).conversation[0].text.size(), 131u);
  EXPECT_TRUE(session(machine).conversation[0].text.starts_with("Rewrite the draft's text"));
  EXPECT_THAT(model_.requests().back().body,
              HasSubstr("The draft the model wrote, rough as it is."));

  model_.answer(step_answer(note));
  // Over the user's own draft the same flag leaves the typed text as the message, and the prompt
  // tells the model that this text is the request.
  const auto mine = open(put_draft("new", std::nullopt));
  ASSERT_TRUE(run_turn(mine, "write to Ann about lunch", true).out.has_value());
  EXPECT_EQ(session(mine).conversation[0].text, "write to Ann about lunch");
  EXPECT_THAT(model_.requests().back().body, HasSubstr("My last message is the text I typed"));
}

// Whether the editor's text is the machine's: any draft not of the user's making is; a user
// draft is when a line of 16 characters or more came from an AI or remote revision.
TEST_F(CoWriteRun, MachineWrittenTextComesFromAiAndRemoteRevisions) {
  // Stores a revision directly. The pair of draft and revision number has to differ between calls,
  // and the document goes in unchecked, which allows the unreadable one below.
  const auto revision = [this](const contract::ids::DraftId& draft, int rev, std::string source,
                               std::string doc) {
    exec(
        "INSERT INTO draft_revision(draft_id, rev, doc_json, headers_json, source, created_at) "
        "VALUES ('" +
        draft.to_string() + "', " + std::to_string(rev) + ", '" + doc + "', '{}', '" + source +
        "', 0)");
  };
  // The text is placed into the JSON as it is, without escaping, so it must not contain double
  // quotes, backslashes or line breaks.
  const auto paragraph = [](std::string text) {
    return R"({"type":"doc","content":[{"type":"paragraph","content":[{"type":"text","text":")" +
           text + R"("}]}]})";
  };
  // The database read expects its own error type on the outside, so the answer of machine_written
  // is wrapped as a value in it. This keeps "draft not found" apart from a failing read and lets
  // the test compare it.
  const auto written = [this](const contract::ids::DraftId& draft, std::string text) {
    auto r = db().read([&](const store::Connection& conn) {
      return std::expected<Result<bool>, store::StoreError>(
          cowrite::machine_written(conn, kernel::Caller::ui("main"), draft, text));
    });
    EXPECT_TRUE(r.has_value());
    return r ? *r : Result<bool>(false);
  };
  const std::string line = "Thank you for the invitation to Rome";

  // For a draft of origin "ai" the text does not matter: "anything" appears in no revision and is
  // far shorter than 16 characters.
  EXPECT_THAT(written(put_draft("new", std::nullopt, "[]", "ai"), "anything"),
              ::testing::Optional(true));
  const auto mine = put_draft("new", std::nullopt);
  // The line has 36 characters, well over the 16 needed, so the answers below turn on where the
  // revision came from. The same line in a "local" revision does not make the text the machine's,
  // the "remote" one does.
  EXPECT_THAT(written(mine, line), ::testing::Optional(false));
  revision(mine, 1, "local", paragraph(line));
  revision(mine, 2, "ai", "{");  // does not read: passed over
  EXPECT_THAT(written(mine, line), ::testing::Optional(false));
  revision(mine, 3, "remote", paragraph(line));
  // The comparison works line by line and ignores case and doubled blanks. "Hello" matches
  // nothing, but one matching line is enough.
  EXPECT_THAT(written(mine, "Hello\n  THANK you for the  invitation to Rome"),
              ::testing::Optional(true));
  EXPECT_THAT(written(contract::ids::DraftId::generate(), line).error(),
              ApiErrorIs(ErrorCode::kNotFound, "draft not found"));
}

// ---- the selection edit -------------------------------------------------------------------------

TEST_F(CoWriteRun, FixGrammarAndInstruct) {
  const auto draft = put_draft("new", std::nullopt);
  // Blanks around the model's text are removed, and so are those around the selected passage
  // before it is sent.
  model_.answer(edit_answer("  I have a question.  "));
  auto fixed =
      drive(edit(call(), {draft, "\n i has a question \n", CoWriteEditAction::kFixGrammar, {}}));
  ASSERT_TRUE(fixed.has_value()) << fixed.error().message;
  EXPECT_EQ(fixed->markdown, "I have a question.");
  EXPECT_EQ(fixed->parts, 1u);
  EXPECT_GT(fixed->spent_micro_usd, 0u);
  // The system text lets a format answer add no headings of its own.
  EXPECT_THAT(model_.requests().back().body, HasSubstr("no bold, italics, headings or links;"));

  // A blank answer is asked for once more, with a line in the second request that says what was
  // missing.
  model_.answer(edit_answer("   "));
  model_.answer(edit_answer("Please send the report by Friday."));
  auto done = drive(edit(call(), {draft, "report friday", CoWriteEditAction::kInstruct,
                                  std::string("make it polite")}));
  ASSERT_TRUE(done.has_value());
  EXPECT_EQ(done->markdown, "Please send the report by Friday.");
  EXPECT_THAT(model_.requests().back().body, HasSubstr("Your previous output had no text"));
  EXPECT_THAT(model_.requests().back().body, HasSubstr("Do this with the passage: make it polite"));

  // Two blank answers are the end: there is no third try, and the error says that no text came
  // back.
  model_.answer(edit_answer(""));
  model_.answer(edit_answer(" "));
  EXPECT_THAT(drive(edit(call(), {draft, "x", CoWriteEditAction::kFixGrammar, {}})).error(),
              ApiErrorIs(ErrorCode::kLlmInvalidOutput, "the AI returned no text"));
  // The tool input breaks off inside the string and the stop reason is "length". One answer is
  // queued and the edit fails on it, since asking again for the same passage would run into the
  // same limit.
  model_.answer({.tool = "cowrite_edit", .tool_input = {R"({"text":"cut)"}, .stop = "length"});
  EXPECT_THAT(
      drive(edit(call(), {draft, "x", CoWriteEditAction::kFixGrammar, {}})).error(),
      ApiErrorIs(ErrorCode::kLlmInvalidOutput, "the answer was cut off: the passage is too long"));

  struct Refusal {
    CoWriteEditInput input;
    std::string message;
  };
  // Each text here is one character over its limit or blank: 8,000 for a passage to correct or
  // instruct on, 120,000 for one to format, and 4,000 for the instruction, which is also checked
  // for the format action. No answers are queued, as the refusals come before the model is asked.
  const std::vector<Refusal> refusals = {
      {{draft, " \n ", CoWriteEditAction::kFixGrammar, {}}, "text is empty"},
      {{draft, std::string(8001, 'a'), CoWriteEditAction::kInstruct, std::string("x")},
       "text is too long"},
      {{draft, "x", CoWriteEditAction::kInstruct, std::string("  ")}, "instruction is empty"},
      {{draft, "x", CoWriteEditAction::kFormat, std::string(4001, 'i')}, "instruction is too long"},
      {{draft, std::string(120'001, 'a'), CoWriteEditAction::kFormat, {}}, "text is too long"},
      // The passage is checked before the instruction.
      {{draft, std::string(8001, 'a'), CoWriteEditAction::kInstruct, {}}, "text is too long"},
      {{draft, "\u3000", CoWriteEditAction::kInstruct, std::string(4001, 'i')}, "text is empty"},
  };
  for (const auto& r : refusals) {
    EXPECT_THAT(drive(edit(call(), r.input)).error(),
                ApiErrorIs(ErrorCode::kValidationFailed, r.message));
  }

  // The limits count characters of the passage trimmed of Unicode white space, not bytes.
  const auto repeat = [](std::string_view unit, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += unit;
    return out;
  };
  // The Cyrillic letter takes two bytes, so 8,000 of them are 16,000 bytes. The wide spaces
  // outside would push both inputs over the limit if they were counted before trimming.
  const std::vector<CoWriteEditInput> accepted = {
      {draft,
       "\u3000" + repeat("\u0436", 8000) + "\u00a0\u2028",
       CoWriteEditAction::kFixGrammar,
       {}},
      {draft, "x", CoWriteEditAction::kInstruct, "\u2007" + repeat("\u0436", 4000) + "\u3000"},
  };
  for (const auto& input : accepted) {
    model_.answer(edit_answer("Done."));
    auto ok = drive(edit(call(), input));
    ASSERT_TRUE(ok.has_value()) << ok.error().message;
    EXPECT_EQ(ok->markdown, "Done.");
  }
}

// With the signature added below, an instruction's answer loses a trailing sign-off name,
// unless the selected passage itself ended with one; without a signature it stays.
TEST_F(CoWriteRun, AnInstructionsSignOffNameGoesWhenTheSignatureFollows) {
  exec("UPDATE account SET sender_name = 'Owner One' WHERE id = 1");
  // The signature node is what tells the edit that a name already follows the text. Its own text
  // also begins with the sender name.
  const std::string signed_doc =
      R"({"type":"doc","content":[{"type":"paragraph"},{"type":"signature","attrs":)"
      R"({"fromAddress":"owner1@example.com","edited":false},"content":[{"type":"paragraph",)"
      R"("content":[{"type":"text","text":"Owner One, ACME"}]}]}]})";
  const auto with_signature = put_draft("new", std::nullopt, "[]", "user", signed_doc);
  const auto without = put_draft("new", std::nullopt);
  struct Case {
    const char* name;
    contract::ids::DraftId draft;
    std::string passage;
    std::string want;
  };
  const std::string answer = "See you on Monday.\n\nBest,\nOwner One";
  // Traced for the first case: the last line "Owner One" equals the account's sender name and
  // goes, the closing "Best," stays. In the second the selected passage ended with the name
  // itself, so removing it would take away something the user had written.
  const std::vector<Case> cases = {
      {"the signature follows", with_signature, "see you monday", "See you on Monday.\n\nBest,"},
      {"the passage was signed", with_signature, "see you monday\nBest, Owner One", answer},
      {"no signature", without, "see you monday", answer},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    model_.answer(edit_answer(answer));
    auto done =
        drive(edit(call(), {c.draft, c.passage, CoWriteEditAction::kInstruct, std::string("fix")}));
    ASSERT_TRUE(done.has_value()) << done.error().message;
    EXPECT_EQ(done->markdown, c.want);
  }
}

// A proposed body loses its trailing sign-off name when the draft's signature follows it;
// the body is trimmed after the cut. Without a signature the body stays as written.
TEST_F(CoWriteRun, AProposalsSignOffNameGoesWhenTheSignatureFollows) {
  exec("UPDATE account SET sender_name = 'Owner One' WHERE id = 1");
  const std::string signed_doc =
      R"({"type":"doc","content":[{"type":"paragraph"},{"type":"signature","attrs":)"
      R"({"fromAddress":"owner1@example.com","edited":false},"content":[{"type":"paragraph",)"
      R"("content":[{"type":"text","text":"Owner One, ACME"}]}]}]})";
  // The body has a wide space in front and a newline after the name, so it has to be trimmed in
  // both cases. After the cut, the line break left behind "Best," must go as well.
  const std::string body = "\u3000See you on Monday.\n\nBest,\nOwner One\n";
  const std::pair<std::string, std::string> cases[] = {
      {signed_doc, "See you on Monday.\n\nBest,"},
      {R"({"type":"doc"})", "See you on Monday.\n\nBest,\nOwner One"},
  };
  for (const auto& [doc, want] : cases) {
    SCOPED_TRACE(want);
    model_.answer(step_answer({{"action", "propose"}, {"body_markdown", body}}));
    auto ran = run_turn(open(put_draft("new", std::nullopt, "[]", "user", doc)), "Say yes");
    ASSERT_TRUE(ran.out.has_value()) << ran.out.error().message;
    ASSERT_TRUE(ran.out->proposal);
    EXPECT_EQ(ran.out->proposal->body_markdown, want);
  }
}

TEST_F(CoWriteRun, FormattingALongPassageInParts) {
  const auto draft = put_draft("new", std::nullopt);
  std::string paragraph;
  while (paragraph.size() < 5'900) paragraph += "lorem ipsum dolor sit amet ";
  // The phrase has 27 characters and is repeated 219 times, which makes 5,912 after trimming. Two
  // such paragraphs do not fit into one part of 6,000, so each becomes a part of its own.
  paragraph = std::string(base::trim_unicode_space(paragraph));
  std::string passage;
  for (int i = 0; i < 20; ++i) passage += paragraph + "\n\n";
  // Twenty paragraphs of 5,912 characters with two line breaks each give 118,280, close to the
  // 120,000 allowed for formatting and still under it.
  ASSERT_GE(base::utf8_char_count(passage), 118'000u);

  // Words changed once: that part asks again and takes the second answer.
  model_.answer(edit_answer(paragraph + " extra"));
  // Together with the changed one, 21 answers are queued for 20 parts. The paragraphs are
  // identical, so it makes no difference which part gets the changed answer: that part asks again
  // and the total is 21.
  for (int i = 0; i < 20; ++i) model_.answer(edit_answer(paragraph));
  auto out = drive(edit(call(), {draft, passage, CoWriteEditAction::kFormat, {}}));
  ASSERT_TRUE(out.has_value()) << out.error().message;
  EXPECT_EQ(out->parts, 20u);
  EXPECT_TRUE(out->unformatted.empty());
  EXPECT_EQ(model_.count(), 21u);
  EXPECT_TRUE(format::same_words(passage, out->markdown));

  // Words changed in every answer: nothing is replaced.
  for (int i = 0; i < 40; ++i) model_.answer(edit_answer("changed"));
  EXPECT_THAT(
      drive(edit(call(), {draft, passage, CoWriteEditAction::kFormat, {}})).error(),
      ApiErrorIs(ErrorCode::kLlmInvalidOutput, "format changed the words: nothing was replaced"));

  // Every part kept: a cut-off answer outranks parts that gave no text, whichever part got it.
  const std::string two = paragraph + "\n\n" + paragraph;
  // Three answers serve two parts: the cut-off one is not asked for again, while the blank one is.
  // Whichever part gets the first answer, the other uses the two blank ones.
  model_.answer({.tool = "cowrite_edit", .tool_input = {R"({"text":"cut)"}, .stop = "length"});
  model_.answer(edit_answer(" "));
  model_.answer(edit_answer(" "));
  EXPECT_THAT(
      drive(edit(call(), {draft, two, CoWriteEditAction::kFormat, {}})).error(),
      ApiErrorIs(ErrorCode::kLlmInvalidOutput, "the answer was cut off: the passage is too long"));

  // A list already laid out as its outline: changed twice, the outline layout is used.
  model_.answer(edit_answer("- a\n- c"));
  model_.answer(edit_answer("- a\n- d"));
  auto list = drive(edit(call(), {draft, "- a\n- b", CoWriteEditAction::kFormat, {}}));
  ASSERT_TRUE(list.has_value());
  EXPECT_EQ(list->markdown, "- a\n- b");
  // A bulleted list that is not laid out yet takes no model call.
  const auto calls = model_.count();
  auto bullets = drive(edit(call(), {draft, "• a\n• b", CoWriteEditAction::kFormat, {}}));
  EXPECT_EQ(bullets->markdown, "- a\n- b");
  EXPECT_EQ(model_.count(), calls);
}

// A list too long for one part is laid out whole without the model; one already laid out
// that way goes through its parts, each asked of the model.
TEST_F(CoWriteRun, ALongListIsLaidOutWholeUnlessItAlreadyIs) {
  const auto draft = put_draft("new", std::nullopt);
  const auto list = [](const std::string& marker) {
    std::string out;
    for (int i = 0; i < 250; ++i) {
      if (!out.empty()) out += "\n";
      out += marker + "item number " + std::to_string(i) + " of the list";
    }
    return out;
  };
  const std::string laid_out = list("- ");
  // Each line has 26 characters besides its number; over 250 lines, with the line breaks, that is
  // 7,389. This is more than one part holds and less than two, hence the two parts expected below.
  ASSERT_GT(base::utf8_char_count(laid_out), 6000u);
  struct Case {
    std::string passage;
    std::uint32_t parts;
    bool model_asked;
  };
  const Case cases[] = {
      {list("\u2022 "), 1, false},
      {laid_out, 2, true},
  };
  for (const auto& c : cases) {
    const auto before = model_.count();
    // The answer is worked out from the request, since the parts may reach the server in any
    // order. Cutting the list with the same function and limit as the edit gives the pieces to
    // look for.
    model_.respond([&](const json& body) -> Answer {
      // Each part comes back as it was sent: its last item names it.
      const std::string text = body.dump();
      const auto cut = format::split_parts(laid_out, 6000);
      for (const auto& r : cut) {
        const std::string part = laid_out.substr(r.start, r.end - r.start);
        // The last item is enough to recognise a part: the number is followed by " of the list",
        // so item 24 is not taken for item 249.
        const auto last = part.substr(part.rfind('\n') + 1);
        if (text.find(last) != std::string::npos) return edit_answer(part);
      }
      return edit_answer("");
    });
    auto out = drive(edit(call(), {draft, c.passage, CoWriteEditAction::kFormat, {}}));
    ASSERT_TRUE(out.has_value()) << out.error().message;
    EXPECT_EQ(out->markdown, laid_out);
    // Laid out without the model, the whole list counts as a single part, however long it is.
    EXPECT_EQ(out->parts, c.parts);
    EXPECT_EQ(model_.count() > before, c.model_asked);
  }
}

// One paragraph of the words repeated to about 5,900 bytes: parts of a long edit.
std::string long_paragraph(const std::string& words) {
  // The words used are plain ASCII, so bytes and characters are the same. "alpha beta " repeated
  // 537 times gives 5,906 after trimming: one paragraph fits into a part of 6,000 and two do not.
  std::string out;
  while (out.size() < 5'900) out += words;
  return std::string(base::trim_unicode_space(out));
}

// Parts answered each by its own text, whatever order the calls arrive in: the middle part's
// answers keep changing a word, so it alone stays as written and is listed with an excerpt;
// a model error in one part ends the whole edit with that error.
TEST_F(CoWriteRun, OnePartKeptAmongFormattedOnesAndAPartsErrorEndsTheEdit) {
  const auto draft = put_draft("new", std::nullopt);
  // Each paragraph has words of its own, so the fake server can tell from the request which part
  // it is answering.
  const std::string first = long_paragraph("alpha beta ");
  const std::string middle = long_paragraph("gamma delta ");
  const std::string last = long_paragraph("epsilon zeta ");
  const std::string passage = first + "\n\n" + middle + "\n\n" + last;
  std::atomic<bool> broken = false;  // read on the server's thread
  model_.respond([&](const json& body) -> Answer {
    const std::string text = body.dump();
    if (text.find("gamma delta") != std::string::npos) {
      if (broken) {
        return {.status = 400,
                .error_body = R"({"type":"error","error":{"type":"invalid_request_error",)"
                              R"("message":"bad"}})"};
      }
      // One added word is enough for the answer to be refused, and the second try gets the same,
      // so the part is left as it was written.
      return edit_answer(middle + " extra");
    }
    return edit_answer(text.find("alpha beta") != std::string::npos ? first : last);
  });
  auto out = drive(edit(call(), {draft, passage, CoWriteEditAction::kFormat, {}}));
  ASSERT_TRUE(out.has_value()) << out.error().message;
  EXPECT_EQ(out->parts, 3u);
  // The result equals the passage because the accepted answers repeat their parts and the refused
  // one is replaced by its own text. The line breaks between the parts survive as well.
  EXPECT_EQ(out->markdown, passage);
  EXPECT_EQ(model_.count(), 4u);  // the middle part asked twice
  ASSERT_EQ(out->unformatted.size(), 1u);
  // Parts are numbered from 1, so the middle one is 2.
  EXPECT_EQ(out->unformatted[0].part, 2u);
  EXPECT_TRUE(out->unformatted[0].excerpt.starts_with("gamma delta"));
  EXPECT_TRUE(out->unformatted[0].excerpt.ends_with("\u2026"));
  EXPECT_LE(base::utf8_char_count(out->unformatted[0].excerpt), 60u);

  broken = true;
  auto failed = drive(edit(call(), {draft, passage, CoWriteEditAction::kFormat, {}}));
  ASSERT_FALSE(failed.has_value());
  // The error is not one of those used when parts are merely kept. A failing call is reported as
  // it is, even though the other two parts had usable answers.
  EXPECT_NE(failed.error().message, "format changed the words: nothing was replaced");
  EXPECT_NE(failed.error().code, ErrorCode::kLlmInvalidOutput);
}

// When every part stays as written the edit fails, the reason chosen across the parts:
// changed words over a cut-off answer over no text, whichever part had which.
TEST_F(CoWriteRun, EveryPartKeptFailsWithTheStrongestReason) {
  const auto draft = put_draft("new", std::nullopt);
  const std::string first = long_paragraph("alpha beta ");
  const std::string second = long_paragraph("gamma delta ");
  const std::string passage = first + "\n\n" + second;
  enum class Reply { kNoText, kCut, kChanged };
  // Builds the answer for one part. The changed answer adds a word to the part's own text, so it
  // fails on the words alone and not on being blank or cut off.
  const auto reply = [&](Reply r, const std::string& own) -> Answer {
    switch (r) {
      case Reply::kNoText:
        return edit_answer(" ");
      case Reply::kCut:
        return {.tool = "cowrite_edit", .tool_input = {R"({"text":"cut)"}, .stop = "length"};
      case Reply::kChanged:
        return edit_answer(own + " extra");
    }
    return edit_answer("");
  };
  // The mixed pairs put the stronger reason once in the second part and once in the first. Taking
  // the first or the last part's reason would get one of them wrong: in the third case the cut-off
  // answer comes second, in the last the changed words come first.
  const struct {
    Reply first;
    Reply second;
    std::string message;
  } cases[] = {
      {Reply::kNoText, Reply::kNoText, "the AI returned no text"},
      {Reply::kCut, Reply::kCut, "the answer was cut off: the passage is too long"},
      {Reply::kNoText, Reply::kCut, "the answer was cut off: the passage is too long"},
      {Reply::kCut, Reply::kChanged, "format changed the words: nothing was replaced"},
      {Reply::kChanged, Reply::kNoText, "format changed the words: nothing was replaced"},
  };
  for (const auto& c : cases) {
    // The reply is chosen by the words in the request and not by the order of arrival, which also
    // gives a part that asks twice the same kind of answer both times.
    model_.respond([&](const json& body) -> Answer {
      const bool is_first = body.dump().find("alpha beta") != std::string::npos;
      return is_first ? reply(c.first, first) : reply(c.second, second);
    });
    auto out = drive(edit(call(), {draft, passage, CoWriteEditAction::kFormat, {}}));
    ASSERT_FALSE(out.has_value()) << c.message;
    EXPECT_THAT(out.error(), ApiErrorIs(ErrorCode::kLlmInvalidOutput, c.message));
  }
}

}  // namespace
}  // namespace orvel::assist::cowrite
