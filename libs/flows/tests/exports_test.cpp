// Thread exports and notarisations through the dispatcher on a real store: the package's
// layout and names, contents fetched from the fake Google server when not stored, the
// folder choice, MCP delivery to the SDK's server, the manifest's bytes, the time-stamp
// verdicts against a loopback authority and the journaled notarize action.
#include <cstdlib>
#include <limits>
#include <utility>

#include "export_fixture.h"
#include "orvel/base/civil.h"
#include "orvel/flows/export.h"
#include "orvel/kernel/op_frame.h"
#include "orvel/mail/notarize.h"
#include "orvel/store/write_tx.h"
#include "orvel/testing/fake_tsa.h"
#include "orvel/testing/log_capture.h"

namespace orvel::flows {
namespace {

using contract::ids::ThreadId;
using nlohmann::json;
using ::testing::ElementsAre;
using testing::ExportTest;
using testing::file_text;
using testing::Part;
using testing::tree;
namespace fs = std::filesystem;

// A whole second: +999 ms still names 14:08:22, while +1000 and +2000 name the next two seconds,
// which the file names below rely on.
constexpr std::int64_t kMarch5 = 1'709'647'702'000;  // 2024-03-05T14:08:22Z

// Hashes with mail::notarize's own functions, so a match shows which bytes were hashed; the hash
// algorithm itself is not what these tests pin.
std::string hex_digest(const std::string& text) {
  return mail::notarize::hex(
      mail::notarize::sha256({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}));
}

// The package's time text: UTC to the second, and the epoch for a moment past the calendar.
TEST(ExportStamp, UtcSecondsAndTheEpochOutsideTheCalendar) {
  // Milliseconds are dropped downwards, not towards zero: -1 is the last second of 1969, not the
  // epoch. The calendar's first and last milliseconds still format, and one step beyond either
  // falls back to the epoch text.
  const std::pair<std::int64_t, const char*> cases[] = {
      {kMarch5, "20240305T140822Z"},
      {kMarch5 + 999, "20240305T140822Z"},
      {-1, "19691231T235959Z"},
      {base::kLatestCalendarMs, "99991230T220000Z"},
      {base::kLatestCalendarMs + 1, "19700101T000000Z"},
      {base::kEarliestCalendarMs, "-99990102T015959Z"},
      {base::kEarliestCalendarMs - 1, "19700101T000000Z"},
      {std::numeric_limits<std::int64_t>::max(), "19700101T000000Z"},
  };
  for (const auto& [ms, want] : cases) EXPECT_EQ(exports::stamp(ms), want) << ms;
  EXPECT_EQ(exports::thread_folder(5, kMarch5), "orvel-thread-5-20240305T140822Z");
  // A number of four digits is kept whole: the padding seen in messages/001 is a least width, not
  // a limit.
  EXPECT_EQ(mail::notarize::eml_path(1234, kMarch5), "messages/1234-20240305T140822Z.eml");
}

// Shared base of the folder, tool and notarisation tests. The package of thread() has five files,
// three messages and two attachments, because the inline image gets no file of its own; the counts
// of 5 further down rest on that.
class ThreadExport : public ExportTest {
 protected:
  // Three messages; the second with two attachments named alike (one only at the provider)
  // and an inline image; the third never fetched in full.
  std::int64_t thread() {
    add_mail("m1", kMarch5, true);
    // One second after m1, so the messages have a definite order and distinct stamps. The two scan
    // names differ only in letter case, which still counts as a clash when the package names its
    // files.
    add_mail("m2", kMarch5 + 1000, true,
             {{.name = "scan.pdf", .content = "first scan"},
              {.name = "Scan.pdf", .content = "second scan", .stored = false},
              {.name = "logo.png", .mime = "image/png", .content = "png", .is_inline = true}});
    // m3 has no raw form in the store, so an export has to fetch it. The id returned is that of
    // the thread holding all three messages.
    return thread_of(add_mail("m3", kMarch5 + 2000, false));
  }
  // An absolute path, so the folder picker is not involved in tests that use it.
  json dest_folder() const { return {{"type", "folder"}, {"path", out_.path().string()}}; }
};

TEST_F(ThreadExport, PackageLayoutWithFetchedContentsAndNumberedNames) {
  const auto id = thread();
  auto out = call("thread.export", {{"threadId", id}, {"dest", dest_folder()}});
  ASSERT_TRUE(out.has_value()) << out.error().message;
  // The folder carries the moment of the export, while the files inside carry each message's own
  // date.
  const std::string folder = "orvel-thread-" + std::to_string(id) + "-" + kStamp;
  EXPECT_EQ(out->at("path"), (out_.path() / folder).string());
  const auto files = tree(out_.path() / folder);
  // Messages are numbered by their place in the thread, and attachments sit in a folder with their
  // message's number, so both scans of the second message go to attachments/002. The later of the
  // two is renamed and keeps its own spelling: Scan (1).pdf.
  const std::map<std::string, std::string> want = {
      {"messages/001-20240305T140822Z.eml", raws_["m1"]},
      {"messages/002-20240305T140823Z.eml", raws_["m2"]},
      {"attachments/002/scan.pdf", "first scan"},
      {"attachments/002/Scan (1).pdf", "second scan"},
      {"messages/003-20240305T140824Z.eml", raws_["m3"]},
  };
  // The whole tree is compared, so an extra file, such as the inline logo.png, fails here as
  // surely as a missing one.
  EXPECT_EQ(files, want);
  std::uint64_t bytes = 0;
  for (const auto& [path, content] : want) bytes += content.size();
  EXPECT_EQ(out->at("files"), 5);
  // The answer's size is the sum of the file contents alone; folder names and paths add nothing.
  EXPECT_EQ(out->at("bytes"), bytes);
  // Its metadata when synced in, then its raw form for the package.
  EXPECT_EQ(google_.count("GET /gmail/v1/users/me/messages/m3"), 2);
  // Scan.pdf was added with stored = false, so its content has to be asked for; scan.pdf comes
  // from the store.
  EXPECT_EQ(google_.count("GET /gmail/v1/users/me/messages/m2/attachments/att-1"), 1);

  // Again in the same second: a new folder beside the first, which stays as it was.
  auto again = call("thread.export", {{"threadId", id}, {"dest", dest_folder()}});
  ASSERT_TRUE(again.has_value()) << again.error().message;
  EXPECT_EQ(again->at("path"), (out_.path() / (folder + " (1)")).string());
  EXPECT_EQ(tree(out_.path() / folder), want);
  EXPECT_EQ(google_.count("GET /gmail/v1/users/me/messages/m3"), 2) << "stored by the first";
}

TEST_F(ThreadExport, RefusalsBeforeAnythingIsWritten) {
  const auto id = thread();
  const auto other = thread_of(add_mail("gone", kMarch5, true, {}, "t2"));
  // The thread's row stays but has no live message left. An export calls that not found, whereas a
  // notarisation accepts the same state and writes an empty manifest.
  exec("UPDATE message SET deleted_at = 1 WHERE remote_id = 'gone'");
  add_mail("lost", kMarch5, false, {}, "t3");
  // Set only after add_mail, because syncing a message in asks this same address for its metadata.
  // Failing it earlier would hit the setup instead of the fetch of the raw form.
  google_.fail("GET /gmail/v1/users/me/messages/lost", {.status = 404});
  const auto lost = thread_of(message("lost")->id);
  // A user's caller bound to account 2, which does not hold the thread. It gets the same answer as
  // for an unknown id, so the reply does not reveal that the thread exists.
  auto restricted = kernel::Caller::ui("main");
  restricted.accounts = std::vector{AccountId(2)};
  struct Case {
    const char* label;
    json input;
    kernel::Caller caller;
    ErrorCode code;
    std::string message;
  };
  // Cases without a path would open the picker if they got that far; they are refused earlier,
  // while the caller is checked or the package gathered. The relative and NUL paths are given, so
  // they skip the picker as well. That leaves the two blank paths, whose picker has no answer
  // prepared and so counts as cancelled.
  const Case cases[] = {
      {"unknown thread",
       {{"threadId", 999}, {"dest", {{"type", "folder"}}}},
       kernel::Caller::ui("main"),
       ErrorCode::kNotFound,
       "thread not found"},
      {"only deleted messages",
       {{"threadId", other}, {"dest", {{"type", "folder"}}}},
       kernel::Caller::ui("main"),
       ErrorCode::kNotFound,
       "thread not found"},
      {"outside the caller's accounts",
       {{"threadId", id}, {"dest", {{"type", "folder"}}}},
       restricted,
       ErrorCode::kNotFound,
       "thread not found"},
      {"raw message gone at the provider",
       {{"threadId", lost}, {"dest", {{"type", "folder"}}}},
       kernel::Caller::ui("main"),
       ErrorCode::kProviderUnavailable,
       "raw message unavailable"},
      {"relative folder",
       {{"threadId", id}, {"dest", {{"type", "folder"}, {"path", "exports"}}}},
       kernel::Caller::ui("main"),
       ErrorCode::kValidationFailed,
       "export folder must be absolute"},
      {"a folder holding a NUL",
       {{"threadId", id},
        {"dest", {{"type", "folder"}, {"path", (out_.path() / "x").string() + '\0' + "y"}}}},
       kernel::Caller::ui("main"),
       ErrorCode::kInternal,
       "cannot create export folder"},
      {"picker closed",
       {{"threadId", id}, {"dest", {{"type", "folder"}, {"path", "   "}}}},
       kernel::Caller::ui("main"),
       ErrorCode::kCancelled,
       "cancelled"},
      {"a path of other white space",
       {{"threadId", id}, {"dest", {{"type", "folder"}, {"path", "\u3000\u00a0\t"}}}},
       kernel::Caller::ui("main"),
       ErrorCode::kCancelled,
       "cancelled"},
      {"an absolute path after white space is taken as given",
       {{"threadId", id}, {"dest", {{"type", "folder"}, {"path", " " + out_.path().string()}}}},
       kernel::Caller::ui("main"),
       ErrorCode::kValidationFailed,
       "export folder must be absolute"},
      {"a workflow lacks the scope",
       {{"threadId", id}, {"dest", {{"type", "folder"}}}},
       kernel::Caller::workflow(1, {AccountId(1)}),
       ErrorCode::kInsufficientScope,
       "caller lacks the required scope"},
  };
  for (const auto& c : cases) {
    auto out = call("thread.export", c.input, c.caller);
    ASSERT_FALSE(out.has_value()) << c.label;
    EXPECT_EQ(out.error().code, c.code) << c.label << ": " << out.error().message;
    EXPECT_EQ(out.error().message, c.message) << c.label;
    // Of all these refusals only the provider's failure may pass with time, so it alone is marked
    // as worth another try.
    EXPECT_EQ(out.error().retryable, c.code == ErrorCode::kProviderUnavailable) << c.label;
  }
  // The picker was shown for each blank path, after its package was gathered.
  EXPECT_THAT(shell_->calls(), ElementsAre("pick_folder", "pick_folder"));
  // This also covers the path with a NUL: a folder named x, the part before it, would show up
  // here.
  EXPECT_TRUE(fs::is_empty(out_.path()));

  // A chosen folder is used, created when missing; without a shell there is no picker.
  shell_->answer_folder((out_.path() / "picked").string());
  auto picked = call("thread.export", {{"threadId", id}, {"dest", {{"type", "folder"}}}});
  ASSERT_TRUE(picked.has_value()) << picked.error().message;
  // Only the start is compared, since the export makes its own stamped folder below the chosen
  // one.
  EXPECT_TRUE(picked->at("path").get<std::string>().starts_with((out_.path() / "picked").string()));
  // The flows see the missing shell only after rewire(), so the two calls belong together.
  shell_.reset();
  rewire();
  EXPECT_EQ(
      call("thread.export", {{"threadId", id}, {"dest", {{"type", "folder"}}}}).error().message,
      "service not wired");
}

// The SDK's server over stdio, with the tools it offers approved.
template <class Base>
class SdkTools : public Base {
 protected:
  // Base is a template parameter, so its members must be reached through this-> or the compiler
  // would not look for them there. Base's constructor has already run, including the rewire() in
  // Notarize, so the manager is set on flows_ as the tests will use it.
  SdkTools() {
    this->flows_->set_mcp(std::make_shared<mcp_client::McpManager>(
        this->db(), nullptr, std::make_shared<mcp_client::ProtocolConnector>()));
  }
  // Adds the server, tests it and approves its tools, then hands back the id an export names as
  // its destination. Testing and approving both need the id that adding returns.
  contract::ids::McpServerId ready() {
    // EXPECT and not ASSERT, here and below: a failed ASSERT returns without a value, which does
    // not compile in a function that returns an id.
    EXPECT_TRUE(fs::exists(ORVEL_NODE_BINARY)) << "node is needed for the MCP interop tests";
    auto& mcp = *this->flows_->mcp();
    auto added = this->run_task(mcp.add(
        "SDK",
        mcp_client::McpStdio{.command = ORVEL_NODE_BINARY,
                             .args = {ORVEL_MCP_SDK_SERVER, ORVEL_MCP_SDK_DIR, "--transport",
                                      "stdio", "--dir", tools_.path().string()}},
        std::nullopt));
    EXPECT_TRUE(added.has_value());
    const auto id = added->mcp_server_id;
    EXPECT_TRUE(this->run_task(mcp.test(id)).has_value());
    // The failing tool is approved too, so that a call to it ends in the tool's own error and not
    // in a missing approval.
    EXPECT_TRUE(this->run_task(mcp.approve(id, {"structured", "fails"}, true)).has_value());
    return id;
  }
  // Reads what the server process noted in the folder passed as --dir, one line of JSON for each
  // call. Before the first call there is no file; the stream then fails to open and the result is
  // empty, which reads as nothing sent.
  std::vector<std::string> sent() const {
    std::vector<std::string> lines;
    std::ifstream in(tools_.path() / "arguments.jsonl");
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  ::orvel::testing::TempDir tools_;
};
using McpExport = SdkTools<ThreadExport>;

TEST_F(McpExport, OneFilesArrayWithTypesAndDigestsAndOnlyFromTheUser) {
  const auto id = thread();
  const auto server = ready();
  const json dest = {{"type", "mcp"}, {"serverId", server.value()}, {"tool", "structured"}};
  auto out = call("thread.export", {{"threadId", id}, {"dest", dest}});
  ASSERT_TRUE(out.has_value()) << out.error().message;
  EXPECT_TRUE(out->at("path").is_null());
  EXPECT_EQ(out->at("files"), 5);
  // Five files but one line: the whole package travels in a single tool call.
  ASSERT_EQ(sent().size(), 1u);
  const auto files = json::parse(sent()[0]).at("files");
  std::vector<std::string> paths;
  for (const auto& f : files) paths.push_back(f.at("path"));
  // The order is that of the package, each message followed by its attachments. The folder tests
  // cannot show this, as they compare a map sorted by path.
  EXPECT_THAT(paths,
              ElementsAre("messages/001-20240305T140822Z.eml", "messages/002-20240305T140823Z.eml",
                          "attachments/002/scan.pdf", "attachments/002/Scan (1).pdf",
                          "messages/003-20240305T140824Z.eml"));
  EXPECT_EQ(files[0].at("mimeType"), "message/rfc822");
  EXPECT_EQ(files[0].at("sha256"), hex_digest(raws_["m1"]));
  // Compared as a whole object, so an entry has exactly these four keys and any added one fails
  // the test.
  EXPECT_EQ(files[2], json::parse(R"({"path":"attachments/002/scan.pdf",
      "mimeType":"application/octet-stream","contentBase64":"Zmlyc3Qgc2Nhbg==",
      "sha256":")" + hex_digest("first scan") +
                                  R"("})"));
  EXPECT_TRUE(fs::is_empty(out_.path())) << "nothing is written to disk";

  // A workflow never reaches the tool; a tool's error is worth another try.
  auto workflow = run_task(exports::thread(
      *ctx_, flows_, kernel::Caller::workflow(1, {AccountId(1)}),
      ThreadExportInput{ThreadId(id), ExportToMcp{server, "structured"}}, clock_->now()));
  // exports::thread was called directly because the dispatcher stops a workflow earlier for its
  // missing scope. The refusal seen here is the flow's own check behind that one.
  ASSERT_FALSE(workflow.has_value());
  EXPECT_EQ(workflow.error().code, ErrorCode::kApprovalRequired);
  EXPECT_EQ(workflow.error().message, "external export needs the user");
  EXPECT_EQ(sent().size(), 1u);
  auto failing =
      call("thread.export",
           {{"threadId", id},
            {"dest", {{"type", "mcp"}, {"serverId", server.value()}, {"tool", "fails"}}}});
  ASSERT_FALSE(failing.has_value());
  EXPECT_EQ(failing.error().message, "external tool reported an error");
  EXPECT_TRUE(failing.error().retryable);
}

// Notarisations against a loopback authority whose anchors are known for its URL.
class Notarize : public ThreadExport {
 protected:
  // authority_ is built from tsa_dir_, so tsa_dir_ must stay declared before it: members are
  // constructed in the order of declaration, whatever this list says.
  Notarize() : authority_(tsa_dir_.path()) {
    tsa_ = std::make_shared<notarize::TsaAccess>();
    tsa_->settings.ca_file = authority_.ca_file();
    // Anchors are given for the authority's own URL and only while anchors_ is true. The lambda
    // reads the flag on each call, so a test can switch it between notarisations without wiring
    // again.
    tsa_->trust = [this](std::string_view url) -> std::optional<net::tsa::TsaTrust> {
      if (url != authority_.url() || !anchors_) return std::nullopt;
      return net::tsa::TsaTrust{authority_.signer_der(), {}, authority_.root_der()};
    };
    rewire();
    use_url(authority_.url());
  }
  // Stores the address as a JSON text, which is why it goes through dump() and gains its quotes. A
  // later call replaces the row, so a test can change authorities midway.
  void use_url(const std::string& url) {
    exec(
        "INSERT OR REPLACE INTO setting(scope, key, value_json, updated_at) VALUES "
        "('global', 'notarize.tsaUrl', '" +
        json(url).dump() + "', 0)");
  }

  ::orvel::testing::TempDir tsa_dir_;
  ::orvel::testing::FakeTsa authority_;
  bool anchors_ = true;
};

TEST_F(Notarize, TimeStampVerdicts) {
  const auto id = thread();
  using A = ::orvel::testing::FakeTsa::Answer;
  // ok is the expected timestampOk. verified has three states: true, false, or empty when the
  // answer must not contain timestampVerified at all.
  struct Case {
    const char* label;
    A answer;
    bool anchors;
    bool reachable;
    bool ok;
    std::optional<bool> verified;
  };
  // Missing anchors and a bad stamp are different outcomes. Without anchors the stamp is kept and
  // reported as unverified; a stamp that fails a check is dropped, so ok is false and nothing is
  // said of verification.
  const Case cases[] = {
      {"granted and verified", A::kGranted, true, true, true, true},
      {"granted, no anchors known", A::kGranted, false, true, true, false},
      {"signature broken", A::kBadSignature, true, true, false, std::nullopt},
      {"signed by another authority", A::kOtherSigner, true, true, false, std::nullopt},
      {"wrong nonce", A::kWrongNonce, true, true, false, std::nullopt},
      {"wrong imprint", A::kWrongImprint, true, true, false, std::nullopt},
      {"status not granted", A::kRejected, true, true, false, std::nullopt},
      {"body over 131072 bytes", A::kOversize, true, true, false, std::nullopt},
      {"server error", A::kHttpError, true, true, false, std::nullopt},
      {"unreachable", A::kGranted, true, false, false, std::nullopt},
  };
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    authority_.answer(c.answer);
    anchors_ = c.anchors;
    // The unreachable address keeps the https scheme, because a plain http one is turned down
    // without being asked and would exercise another path.
    use_url(c.reachable ? authority_.url() : "https://127.0.0.1:1/tsr");
    // Each round gets its own parent folder. The clock stands still, so in a shared one the second
    // package would be named with (1) and the name check below would fail.
    const auto parent = out_.path() / std::to_string(round++);
    auto out = call("thread.notarize",
                    {{"threadId", id}, {"dest", {{"type", "folder"}, {"path", parent.string()}}}});
    // The notarisation succeeds in every round: a stamp that cannot be had changes the verdict,
    // not the outcome.
    ASSERT_TRUE(out.has_value()) << out.error().message;
    EXPECT_EQ(out->at("timestampOk"), c.ok);
    EXPECT_EQ(out->contains("timestampVerified"), c.verified.has_value());
    if (c.verified) {
      EXPECT_EQ(out->at("timestampVerified"), *c.verified);
    }
    EXPECT_EQ(out->at("files"), 5) << "the manifest and the stamp are not counted";
    const fs::path folder = out->at("path").get<std::string>();
    EXPECT_EQ(folder.filename().string(), "orvel-notarized-" + std::to_string(id) + "-" + kStamp);
    EXPECT_EQ(hex_digest(file_text(folder / "manifest.json")), out->at("manifestSha256"));
    EXPECT_EQ(fs::exists(folder / "manifest.tsr"), c.ok);
    // Five package files and the manifest make 6; a kept stamp makes 7.
    EXPECT_EQ(tree(folder).size(), c.ok ? 7u : 6u);
    if (c.ok) {
      // Checked with the real anchors even in the round that hid them from the flow: that stamp is
      // genuine and was only reported as unverified.
      net::tsa::TsaTrust trust{authority_.signer_der(), {}, authority_.root_der()};
      EXPECT_TRUE(net::tsa::verify(file_text(folder / "manifest.tsr"),
                                   file_text(folder / "manifest.json"), trust)
                      .has_value());
    }
  }
  EXPECT_EQ(authority_.last_content_type(), "application/timestamp-query");
  // Ten rounds with one request each, less the unreachable one, make 9, so a bad answer is not
  // followed by a second try.
  EXPECT_EQ(authority_.requests(), 9);
  // All ten are journaled, those without a stamp included.
  EXPECT_EQ(count("SELECT count(*) FROM action WHERE kind = 'notarize'"), 10);
}

TEST_F(Notarize, ManifestBytesAndTheJournaledAction) {
  const auto id = thread_of(add_mail("m1", kMarch5, true, {{.name = "a.pdf", .content = "pdf"}}));
  auto out =
      call("thread.notarize",
           {{"threadId", id}, {"dest", {{"type", "folder"}, {"path", out_.path().string()}}}});
  ASSERT_TRUE(out.has_value()) << out.error().message;
  const fs::path folder = out->at("path").get<std::string>();
  // The exact bytes matter, since the digest and the stamp are both taken over them, down to the
  // spaces and the last line break. The attachment is listed before the message here, though the
  // package itself has the message first. createdAt is the time of the notarisation, not of the
  // mail.
  const std::string want =
      "{\n"
      "  \"version\": 1,\n"
      "  \"algorithm\": \"SHA-256\",\n"
      "  \"createdAt\": \"2027-01-15T08:00:00Z\",\n"
      "  \"threadRef\": \"thread:" +
      std::to_string(id) +
      "\",\n"
      "  \"files\": [\n"
      "    { \"path\": \"attachments/001/a.pdf\", \"size\": 3, \"sha256\": \"" +
      hex_digest("pdf") +
      "\" },\n"
      "    { \"path\": \"messages/001-20240305T140822Z.eml\", \"size\": " +
      std::to_string(raws_["m1"].size()) + ", \"sha256\": \"" + hex_digest(raws_["m1"]) +
      "\" }\n"
      "  ]\n"
      "}\n";
  EXPECT_EQ(file_text(folder / "manifest.json"), want);
  EXPECT_EQ(out->at("files"), 2);

  // One journal row naming the thread, which cannot be undone.
  const std::string action = out->at("actionId");
  EXPECT_EQ(count("SELECT count(*) FROM action WHERE kind = 'notarize' AND id = '" + action + "'"),
            1);
  auto undone = run_task(
      kernel::frame::write<contract::actions::UndoResult>(db(), [&](::orvel::store::WriteTx& tx) {
        // The answer gives the action's id as text, so it is parsed back into an id before the
        // undo.
        return actions_->undo(tx, kernel::Caller::ui("main"),
                              contract::ids::ActionId(*contract::Uuid::parse(action)));
      }));
  EXPECT_FALSE(undone.has_value());

  // The effect refuses a target without the notarised thread.
  auto misapplied = run_task(
      kernel::frame::write<contract::actions::ActionResult>(db(), [&](::orvel::store::WriteTx& tx) {
        // The kind names thread id + 100 while the target holds only id. The two must agree, and a
        // mismatch is answered like an unknown thread.
        return actions_->apply(tx, kernel::Caller::ui("main"),
                               {.kind = contract::actions::kind::Notarize{ThreadId(id + 100)},
                                .target = contract::actions::target::Threads{{ThreadId(id)}}});
      }));
  ASSERT_FALSE(misapplied.has_value());
  EXPECT_EQ(misapplied.error().message, "thread not found");
}

// A thread whose messages are all deleted still exists: its manifest lists no files and is
// stamped like any other.
TEST_F(Notarize, AThreadWithoutMessagesGetsAnEmptyStampedManifest) {
  const auto id = thread_of(add_mail("gone", kMarch5, true, {}, "t2"));
  exec("UPDATE message SET deleted_at = 1 WHERE remote_id = 'gone'");
  auto out =
      call("thread.notarize",
           {{"threadId", id}, {"dest", {{"type", "folder"}, {"path", out_.path().string()}}}});
  ASSERT_TRUE(out.has_value()) << out.error().message;
  EXPECT_EQ(out->at("files"), 0);
  EXPECT_TRUE(out->at("timestampOk").get<bool>());
  const fs::path folder = out->at("path").get<std::string>();
  const std::string manifest = file_text(folder / "manifest.json");
  // Compares everything from the files key to the end: an empty list is written as [] on one line,
  // not opened and closed on two. Were the key missing, substr would throw and the test would
  // fail.
  EXPECT_EQ(manifest.substr(manifest.find("  \"files\"")), "  \"files\": []\n}\n");
  EXPECT_EQ(hex_digest(manifest), out->at("manifestSha256"));
  const auto files = tree(folder);
  ASSERT_EQ(files.size(), 2u);
  EXPECT_TRUE(files.contains("manifest.json"));
  EXPECT_TRUE(files.contains("manifest.tsr"));
  EXPECT_EQ(count("SELECT count(*) FROM action WHERE kind = 'notarize'"), 1);
}

TEST_F(Notarize, AWorkflowCannotSendOutsideAndAnHttpAuthorityIsNeverAsked) {
  const auto id = thread();
  use_url("http://127.0.0.1:1/tsr");
  auto out =
      call("thread.notarize",
           {{"threadId", id}, {"dest", {{"type", "folder"}, {"path", out_.path().string()}}}});
  ASSERT_TRUE(out.has_value()) << out.error().message;
  // An http address is no error for the caller: the folder is still written and the answer only
  // reports that there is no stamp.
  EXPECT_FALSE(out->at("timestampOk").get<bool>());
  EXPECT_FALSE(out->contains("timestampVerified"));
  // No tool server was added in this test, so the answer also shows that the caller is checked
  // before the server is looked up.
  auto workflow = run_task(notarize::notarize_with_trust(
      *ctx_, flows_, kernel::Caller::workflow(1, {AccountId(1)}),
      NotarizeInput{ThreadId(id), ExportToMcp{contract::ids::McpServerId(1), "t"}}, clock_->now(),
      *tsa_));
  ASSERT_FALSE(workflow.has_value());
  EXPECT_EQ(workflow.error().code, ErrorCode::kApprovalRequired);
  // The one row belongs to the user's notarisation above, which is journaled although it has no
  // stamp.
  EXPECT_EQ(count("SELECT count(*) FROM action WHERE kind = 'notarize'"), 1) << "nothing journaled";
}

// A workflow's notarisation to an outside tool is refused only once the package is stamped:
// the authority was asked, and nothing is journaled.
TEST_F(Notarize, AWorkflowsToolDeliveryIsRefusedAfterTheStampWasAsked) {
  const auto id = thread();
  auto workflow = run_task(notarize::notarize_with_trust(
      *ctx_, flows_, kernel::Caller::workflow(1, {AccountId(1)}),
      NotarizeInput{ThreadId(id), ExportToMcp{contract::ids::McpServerId(1), "t"}}, clock_->now(),
      *tsa_));
  ASSERT_FALSE(workflow.has_value());
  EXPECT_EQ(workflow.error().code, ErrorCode::kApprovalRequired);
  EXPECT_EQ(workflow.error().message, "external export needs the user");
  // One request although the delivery is refused: stamping comes before the check of the caller,
  // and the journal after it.
  EXPECT_EQ(authority_.requests(), 1);
  EXPECT_EQ(count("SELECT count(*) FROM action WHERE kind = 'notarize'"), 0);
}

// The authority's address that cannot be read ends the notarisation: the package is never
// stamped by an authority the owner did not choose.
TEST_F(Notarize, AnAuthorityAddressThatCannotBeReadEndsItBeforeAnyRequest) {
  const auto id = thread();
  // Reading the address's row fails; every other setting still reads.
  exec("ALTER TABLE setting RENAME TO setting_rows");
  // The view takes the table's name, so the reading SQL stays as it is. json('{') raises an error
  // only when CASE reaches the address's row, which is why other keys still read. That row comes
  // from use_url() in the fixture's constructor; without it nothing would fail. use_url() cannot
  // be called after this, as a plain view takes no inserts.
  exec(
      "CREATE VIEW setting AS SELECT scope, key, CASE WHEN key = 'notarize.tsaUrl' THEN "
      "json('{') ELSE value_json END AS value_json, updated_at FROM setting_rows");
  auto out =
      call("thread.notarize",
           {{"threadId", id}, {"dest", {{"type", "folder"}, {"path", out_.path().string()}}}});
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().code, ErrorCode::kInternal);
  EXPECT_EQ(out.error().message, "database error");
  // With the next two checks this fixes the order: the address is read before any request, any
  // file and any journal row.
  EXPECT_EQ(authority_.requests(), 0);
  EXPECT_TRUE(tree(out_.path()).empty()) << "nothing written";
  EXPECT_EQ(count("SELECT count(*) FROM action WHERE kind = 'notarize'"), 0);
}

// The journal is written last: when it fails the answer is its error, although the folder is
// already there, and no notarisation is reported.
TEST_F(Notarize, AJournalThatCannotBeWrittenFailsAfterTheFolderIsWritten) {
  const auto id = thread();
  // The trigger aborts each insert into action, so the journal step fails while all the steps
  // before it run as usual.
  exec(
      "CREATE TRIGGER no_journal BEFORE INSERT ON action BEGIN SELECT RAISE(ABORT, 'no "
      "journal'); END");
  // Created before the call, so that it is listening while the notarisation runs.
  orvel::testing::LogCapture logs;
  auto out =
      call("thread.notarize",
           {{"threadId", id}, {"dest", {{"type", "folder"}, {"path", out_.path().string()}}}});
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().code, ErrorCode::kInternal);
  EXPECT_EQ(out.error().message, "database error");
  EXPECT_EQ(authority_.requests(), 1);
  const fs::path folder = out_.path() / ("orvel-notarized-" + std::to_string(id) + "-" + kStamp);
  ASSERT_TRUE(fs::exists(folder / "manifest.json"));
  EXPECT_TRUE(fs::exists(folder / "manifest.tsr"));
  EXPECT_EQ(count("SELECT count(*) FROM action WHERE kind = 'notarize'"), 0);
  // The log line for success may be written only after the journal row, or a failed notarisation
  // would be logged as done.
  EXPECT_FALSE(logs.find("thread notarized").has_value());
}

// Handed to an outside tool, the package carries its manifest and stamp as the last two files,
// typed by their endings, and nothing is written to disk; the answer has no folder and counts
// only the messages and attachments.
using NotarizeToMcp = SdkTools<Notarize>;

TEST_F(NotarizeToMcp, TheManifestAndStampTravelWithThePackage) {
  const auto id = thread();
  const auto server = ready();
  auto out =
      call("thread.notarize",
           {{"threadId", id},
            {"dest", {{"type", "mcp"}, {"serverId", server.value()}, {"tool", "structured"}}}});
  ASSERT_TRUE(out.has_value()) << out.error().message;
  EXPECT_TRUE(out->at("path").is_null());
  EXPECT_EQ(out->at("files"), 5);
  EXPECT_EQ(out->at("timestampOk"), true);
  EXPECT_EQ(out->at("timestampVerified"), true);
  ASSERT_EQ(sent().size(), 1u);
  const auto files = json::parse(sent()[0]).at("files");
  // Seven files are sent while the answer counts 5: the manifest and its stamp are extra. The
  // manifest lists neither, as it cannot hold its own digest and the stamp is made over its
  // finished bytes.
  ASSERT_EQ(files.size(), 7u);
  EXPECT_EQ(files[5].at("path"), "manifest.json");
  EXPECT_EQ(files[5].at("mimeType"), "application/json");
  // Ties the digest in the answer to the very bytes the tool received, as there is no folder to
  // compare with.
  EXPECT_EQ(files[5].at("sha256"), out->at("manifestSha256"));
  EXPECT_EQ(files[6].at("path"), "manifest.tsr");
  EXPECT_EQ(files[6].at("mimeType"), "application/timestamp-reply");
  EXPECT_TRUE(fs::is_empty(out_.path())) << "nothing is written to disk";
  EXPECT_EQ(count("SELECT count(*) FROM action WHERE kind = 'notarize'"), 1);
}

}  // namespace
}  // namespace orvel::flows
