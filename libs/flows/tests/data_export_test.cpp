// The data export on a real store: its table list against the schema catalogue, the rows of
// an account scope, the encoding of stored values, the stored files with their digests, and
// a child process killed while it exports, which never leaves a partial file under a final
// name nor touches a file beside its new folder.
#include <sqlite3.h>

#include <csignal>
#include <cstdlib>
#include <random>
#include <thread>

#include "export_fixture.h"
#include "orvel/flows/export.h"
#include "orvel/mail/notarize.h"
#include "orvel/testing/child_process.h"
#include "orvel/testing/stored_json.h"

namespace orvel::flows {
namespace {

using nlohmann::json;
using ::testing::ElementsAreArray;
using testing::ExportTest;
using testing::file_text;
using testing::Part;
using testing::tree;
namespace fs = std::filesystem;

// The two variables hand the child its store and its output folder, and they also mark a process
// as the child. The exporting test skips unless both are set, and the killing test skips when this
// one is set, so a child never starts children of its own.
constexpr const char* kDbVariable = "ORVEL_EXPORT_CRASH_DB";
constexpr const char* kOutVariable = "ORVEL_EXPORT_CRASH_OUT";
// The parent waits for this line in the child's output before it starts the kill delay, so process
// start and opening the store are not counted in the delay.
constexpr const char* kExportStarted = "data export churn started";

class DataExport : public ExportTest {
 protected:
  json dest() const { return {{"type", "folder"}, {"path", out_.path().string()}}; }
  // Lists the tables inside one read of the store. The read callback can only fail with a store
  // error, so the listing's own result is carried out through an optional. No value for the
  // accounts means no limit, while an empty list means no account at all.
  FileSet tables_of(const std::optional<std::vector<AccountId>>& accounts) {
    std::optional<Result<FileSet>> out;
    auto r = db().read([&](const ::orvel::store::Connection& conn)
                           -> std::expected<void, ::orvel::store::StoreError> {
      out.emplace(exports::tables(conn, accounts));
      return {};
    });
    // Three things must hold: the read succeeded, the callback ran, and the listing inside it
    // succeeded. A failure is recorded here and an empty set returned, so the caller's later
    // checks still run.
    EXPECT_TRUE(r.has_value() && out && out->has_value());
    return out && *out ? **out : FileSet{};
  }
  // Returns JSON null when the set has no file for the table, which is different from the empty
  // array of a table without rows. The scope test relies on this to tell a table that was left out
  // from one that matched nothing.
  static json rows(const FileSet& set, const std::string& table) {
    for (const auto& e : set) {
      if (e.path == "data/" + table + ".json") return json::parse(e.bytes);
    }
    return nullptr;
  }
};

TEST_F(DataExport, EveryUserTableAndEveryStoredFileWithItsDigest) {
  // The matcher below compares position by position, so this list fixes the order of the tables as
  // well as their names. A table added to the export has to be added here at the same place.
  const std::vector<std::string_view> want = {"setting",
                                              "context_group",
                                              "account",
                                              "identity",
                                              "label",
                                              "conversation",
                                              "participant",
                                              "message",
                                              "message_recipient",
                                              "message_label",
                                              "attachment",
                                              "remote_contact",
                                              "calendar",
                                              "calendar_event",
                                              "action",
                                              "action_effect",
                                              "conversation_state",
                                              "outbox",
                                              "contact",
                                              "contact_address",
                                              "sender_policy",
                                              "domain_policy",
                                              "view_def",
                                              "saved_search",
                                              "rule",
                                              "todo",
                                              "track_label",
                                              "signature",
                                              "draft",
                                              "draft_revision",
                                              "style_profile",
                                              "research_note",
                                              "language_feedback",
                                              "knowledge_entity",
                                              "knowledge_item",
                                              "knowledge_source",
                                              "mcp_server",
                                              "flow"};
  EXPECT_THAT(exports::user_tables(), ElementsAreArray(want));

  // One message covers three kinds of part: a name with a slash in it, an inline image, and a part
  // whose content is not stored. The first two must come out as files, the third only as a row.
  add_mail("m1", 1'000, true,
           {{.name = "a/b.pdf", .content = "pdf bytes"},
            {.name = "pic.png", .mime = "image/png", .content = "inline", .is_inline = true},
            {.name = "later.bin", .content = "not stored", .stored = false}});
  add_mail("m2", 2'000, false);
  const auto m3 = add_mail("m3", 3'000, true);
  // This message has a raw form, so only the deletion mark keeps its eml file out of the expected
  // list. Its row must still be exported.
  exec("UPDATE message SET deleted_at = 5 WHERE id = " + std::to_string(m3.value()));
  // A raw form still being downloaded is left out as a file, not as a row.
  const auto m4 = add_mail("m4", 4'000, false);
  // Blob 900 stays partial and is used twice: as the raw form of m4 and as the file "a2" of the
  // draft below. Neither use may produce a file.
  exec(
      "INSERT INTO blob(id, sha256, kind, size, state, created_at) VALUES "
      "(900, x'01', 'raw', 10, 'partial', 0)");
  exec("UPDATE message SET raw_blob_id = 900 WHERE id = " + std::to_string(m4.value()));
  // Text and files of an unsent draft: only complete blobs, named from "attachment".
  const auto raw_blob = count("SELECT raw_blob_id FROM message WHERE remote_id = 'm1'");
  // Of the three entries only the first gives a file: "a2" points to the partial blob and "a3"
  // names no blob. The draft id 'd/1:x' is reduced to "d1x" and the entry id "a 1" to "a1", and as
  // no filename is given the path becomes drafts/1/d1x/a1-attachment.
  exec(
      "INSERT INTO draft(id, account_id, kind, to_json, cc_json, bcc_json, doc_json, "
      "doc_version, attachments_json, origin, state, remote_state, local_rev, updated_at) VALUES "
      "('d/1:x', 1, 'new', '[]', '[]', '[]', '{}', 1, '[{\"id\":\"a 1\",\"blobId\":" +
      std::to_string(raw_blob) +
      ",\"mime\":\"text/plain\"},{\"id\":\"a2\",\"blobId\":900},{\"id\":\"a3\"}]', 'user', "
      "'editing', 'local_only', 1, 0)");

  auto out = call("data.export", {{"dest", dest()}});
  ASSERT_TRUE(out.has_value()) << out.error().message;
  const fs::path folder = out->at("path").get<std::string>();
  EXPECT_EQ(folder.filename().string(), std::string("orvel-export-") + kStamp);
  const auto files = tree(folder);
  std::vector<std::string> tables, others;
  std::uint64_t bytes = 0;
  // Splits the written tree into table files and files that come from blobs, and adds up the sizes
  // of both kinds for the comparison with the reply.
  for (const auto& [path, content] : files) {
    (path.starts_with("data/") ? tables : others).push_back(path);
    bytes += content.size();
  }
  // The equal count together with the lookup of each wanted table proves that data/ holds exactly
  // these files, with no extra one.
  EXPECT_EQ(tables.size(), want.size());
  for (const auto& table : want) {
    const auto path = "data/" + std::string(table) + ".json";
    ASSERT_TRUE(files.contains(path)) << path;
    EXPECT_TRUE(json::parse(files.at(path)).is_array()) << path;
  }
  const auto m1 = message("m1")->id.value();
  // The helper returns the single integer of a query, here a row id and not a count. The inline
  // picture was inserted right after this part, so its id is expected to be one higher.
  const auto part = count("SELECT id FROM attachment WHERE filename_safe = 'a/b.pdf'");
  // The paths stand in the order in which the tree yields them, because the comparison below
  // checks order too. The name of the first part is computed with the mail library's own
  // sanitizer, so this test does not fix the sanitizer's rules.
  const std::vector<std::string> stored = {
      "attachments/1/" + std::to_string(m1) + "/" + std::to_string(part) + "-" +
          mail::attachment::sanitize_filename("a/b.pdf", "application/pdf"),
      "attachments/1/" + std::to_string(m1) + "/" + std::to_string(part + 1) + "-pic.png",
      "drafts/1/d1x/a1-attachment",
      "eml/1/" + std::to_string(m1) + ".eml",
  };
  EXPECT_EQ(others, stored);
  // Both totals in the reply cover the table files as well as the files from blobs.
  EXPECT_EQ(out->at("files"), files.size());
  EXPECT_EQ(out->at("bytes"), bytes);
  EXPECT_EQ(files.at(stored[3]), raws_["m1"]);
  // The four rows are m1 to m4. They include the deleted m3 and also m4, whose raw form is
  // incomplete, although neither of those has an eml file.
  EXPECT_EQ(json::parse(files.at("data/message.json")).size(), 4u) << "every row, deleted too";
  const auto drafts = json::parse(files.at("data/draft.json"));
  ASSERT_EQ(drafts.size(), 1u);
  EXPECT_TRUE(drafts[0].contains("doc_version"));
  EXPECT_FALSE(drafts[0].contains("mirror_slack")) << "the record-size padding stays home";

  // Every file from a blob carries the blob's stored digest.
  for (const auto& path : others) {
    const auto& content = files.at(path);
    // The digest is taken from the bytes found on disk and then looked up among the complete
    // blobs. A truncated or altered file would match no row and give a count of 0.
    const auto digest = mail::notarize::hex(mail::notarize::sha256(
        {reinterpret_cast<const std::uint8_t*>(content.data()), content.size()}));
    EXPECT_EQ(
        count("SELECT count(*) FROM blob WHERE state = 'complete' AND sha256 = x'" + digest + "'"),
        1)
        << path;
  }
}

TEST_F(DataExport, AccountScopesValuesAndSegments) {
  seed_account(2);
  add_mail("m1", 1'000, true, {{.name = "a.pdf", .content = "x"}});
  // The four scopes are the global one, the two accounts that exist and an account 3 that was
  // never seeded. An export without an account limit must return all four, while one limited to
  // accounts 1 and 2 must drop the global row and that of account 3.
  exec(
      "INSERT INTO setting(scope, key, value_json, updated_at) VALUES "
      "('global', 'ui.theme', '\"dark\"', 0), ('account:1', 'a', '1', 0), "
      "('account:2', 'b', '2', 0), ('account:3', 'c', '3', 0)");
  // SQLite reads 9e999 as infinity, which JSON cannot express. The cast stores the bytes 77 ff 21
  // as text without checking them: "w", a byte that is never valid in UTF-8, and "!". The middle
  // byte must come out as one replacement character.
  exec(
      "INSERT INTO todo(id, account_id, text, owner, status, confidence, created_at) VALUES "
      "(1, 1, 'call', 'me', 'open', 9e999, 0), (2, 2, CAST(x'77ff21' AS TEXT), 'me', 'open', "
      "0.5, 0)");
  // The value begins with a zero byte, so the expected "hex:00ff10" shows that leading zeros are
  // kept and that a zero byte does not end the value.
  exec("UPDATE attachment SET sha256 = x'00ff10'");

  const auto all = tables_of(std::nullopt);
  EXPECT_EQ(rows(all, "setting").size(), 4u);
  EXPECT_EQ(rows(all, "todo")[0].at("confidence"), nullptr) << "infinity is not JSON";
  EXPECT_EQ(rows(all, "todo")[1].at("confidence"), 0.5);
  EXPECT_EQ(rows(all, "todo")[1].at("text"), "w\uFFFD!") << "bad UTF-8 is replaced";
  EXPECT_EQ(rows(all, "attachment")[0].at("sha256"), "hex:00ff10");
  EXPECT_EQ(rows(all, "todo")[0].begin().key(), "account_id") << "keys in byte order";
  // Each file is the array as pretty-printed with a two-space indent, "[]" for no rows.
  for (const auto& e : all) {
    const std::string text(e.bytes.begin(), e.bytes.end());
    // The parser keeps object keys sorted, so dumping its result again gives the same text only if
    // the file already had its keys in byte order, the two-space indent and no trailing newline.
    EXPECT_EQ(text, json::parse(text).dump(2)) << e.path;
  }

  const auto two = tables_of(std::vector{AccountId(1), AccountId(2)});
  std::vector<std::string> scopes;
  for (const auto& row : rows(two, "setting")) scopes.push_back(row.at("scope"));
  EXPECT_THAT(scopes, ::testing::UnorderedElementsAre("account:1", "account:2"));
  EXPECT_EQ(rows(two, "account").size(), 2u);
  // Rows tied to an account through their message or conversation follow that account.
  const auto second = tables_of(std::vector{AccountId(2)});
  for (const auto* table : {"attachment", "message", "conversation"}) {
    EXPECT_EQ(rows(all, table).size(), 1u) << table;
    EXPECT_EQ(rows(second, table), json::array()) << table;
  }

  // An engaged but empty list must not be taken for the missing value used above: it selects no
  // rows, where the missing value selects all of them.
  const auto none = tables_of(std::vector<AccountId>{});
  EXPECT_EQ(rows(none, "message"), json::array());
  EXPECT_EQ(rows(none, "todo"), json::array());
  EXPECT_EQ(rows(none, "setting"), json::array()) << "an empty scope list matches nothing";
  EXPECT_EQ(rows(none, "context_group"), json::array());
  EXPECT_EQ(rows(none, "participant"), nullptr) << "a table tied to no account is left out";
  EXPECT_EQ(rows(none, "sender_policy"), nullptr);
  // Tables tied to no account are missing from the set altogether, so it has fewer entries than
  // the full one, not merely emptier ones.
  EXPECT_LT(none.size(), all.size());

  struct Case {
    std::string id, want;
  };
  // Slashes, colons, dots and bytes outside ASCII are dropped, while letters, digits, "-" and "_"
  // stay. If nothing is left, as with "..." or an empty id, the segment is "x", so a path never
  // gets an empty part. A run of 70 letters is cut to 64.
  for (const auto& c :
       {Case{"a/b:c", "abc"}, Case{"...", "x"}, Case{"", "x"},
        Case{std::string(70, 'z'), std::string(64, 'z')}, Case{"\xC3\xA9t\xC3\xA9-1_2", "t-1_2"}}) {
    EXPECT_EQ(exports::segment(c.id), c.want) << c.id;
  }
}

// A read of a draft file's blob that fails ends the listing with the store's error; it is
// never taken for a blob that is not there yet.
TEST_F(DataExport, ADraftBlobCheckThatFailsIsAnError) {
  const auto m1 = add_mail("m1", 1'000, true);
  const auto raw_blob =
      count("SELECT raw_blob_id FROM message WHERE id = " + std::to_string(m1.value()));
  exec(
      "INSERT INTO draft(id, account_id, kind, to_json, cc_json, bcc_json, doc_json, "
      "doc_version, attachments_json, origin, state, remote_state, local_rev, updated_at) VALUES "
      "('d1', 1, 'new', '[]', '[]', '[]', '{}', 1, '[{\"id\":\"a1\",\"blobId\":" +
      std::to_string(raw_blob) + "}]', 'user', 'editing', 'local_only', 1, 0)");
  std::optional<Result<std::vector<exports::Binary>>> out;
  auto r = db().read([&](const ::orvel::store::Connection& conn)
                         -> std::expected<void, ::orvel::store::StoreError> {
    // Interrupts only the one-by-one blob check of a draft's file list.
    const auto interrupt_check = [](void* db) -> int {
      for (auto* st = sqlite3_next_stmt(static_cast<sqlite3*>(db), nullptr); st != nullptr;
           st = sqlite3_next_stmt(static_cast<sqlite3*>(db), st)) {
        const char* sql = sqlite3_sql(st);  // null while a statement is being prepared
        // Only a statement that has been stepped and not yet reset counts as busy, so an idle
        // prepared statement with the same text does not trigger the interrupt. The match is on
        // the beginning of the query's text: if that query is reworded, nothing is interrupted and
        // the test fails below.
        if (sql != nullptr && sqlite3_stmt_busy(st) &&
            std::string_view(sql).starts_with("SELECT 1 FROM v_blob WHERE")) {
          return 1;
        }
      }
      return 0;
    };
    // The handler is called about every virtual machine instruction, because a lookup of a single
    // row could finish before a larger interval had passed.
    sqlite3_progress_handler(conn.handle(), 1, interrupt_check, conn.handle());
    out.emplace(exports::binaries(conn, std::nullopt));
    // The handler belongs to the connection, so it is removed before the read ends. Otherwise it
    // could interrupt later statements on the same connection.
    sqlite3_progress_handler(conn.handle(), 0, nullptr, nullptr);
    // The read itself reports success even though the listing failed, which keeps the two results
    // apart: the listing's error is examined on its own below.
    return {};
  });
  ASSERT_TRUE(r.has_value() && out);
  ASSERT_FALSE(out->has_value()) << "the draft's file was listed or left out as if absent";
  EXPECT_EQ(out->error().code, ErrorCode::kInternal);
  EXPECT_EQ(out->error().message, "database error");
}

// The outbox's frozen messages go out by creation time, then id, named by their id reduced
// to a path segment; the files of every draft that is neither sent nor discarded go out by
// draft id, then in list order.
TEST_F(DataExport, OutboxAndDraftFilesInTheirOrder) {
  const auto m1 = add_mail("m1", 1'000, true);
  const auto blob = std::to_string(
      count("SELECT raw_blob_id FROM message WHERE id = " + std::to_string(m1.value())));
  exec(
      "INSERT INTO blob(id, sha256, kind, size, state, created_at) VALUES "
      "(900, x'01', 'raw', 10, 'partial', 0)");
  // The blob argument is put into the SQL unquoted, so that it can be a blob id or the word NULL.
  const auto outbox = [&](const std::string& id, int created, const std::string& mime) {
    exec(
        "INSERT INTO outbox(id, draft_id, draft_rev, account_id, identity_id, rfc_message_id, "
        "send_id, mime_blob_id, payload_hash, send_at, state, action_id, created_at) VALUES ('" +
        id + "', 'd', 1, 1, 1, '<" + id + "@x>', 's" + id + "', " + mime +
        ", x'00', 0, 'queued', "
        "'a', " +
        std::to_string(created) + ")");
  };
  // These two share the creation time 5, so the id decides. The stored ids are compared, not the
  // reduced ones: "/" sorts before ":", so "o/2" comes before "o:1", and the files appear as
  // o2.eml and then o1.eml.
  outbox("o/2", 5, blob);
  outbox("o:1", 5, blob);
  outbox("early", 1, blob);
  // This message and the next have the earliest creation time, so they would lead the outbox files
  // if they were listed. One has a partial blob and the other none, and both must be missing.
  outbox("partial", 0, "900");
  outbox("none", 0, "NULL");
  // Each draft lists "z" before "y", with file names in descending order too, so sorting by either
  // would show up as a wrong order.
  const auto draft = [&](const std::string& id, const std::string& state) {
    exec(
        "INSERT INTO draft(id, account_id, kind, to_json, cc_json, bcc_json, doc_json, "
        "doc_version, attachments_json, origin, state, remote_state, local_rev, updated_at) "
        "VALUES ('" +
        id + "', 1, 'new', '[]', '[]', '[]', '{}', 1, '[{\"id\":\"z\",\"blobId\":" + blob +
        ",\"filename\":\"b.txt\"},{\"id\":\"y\",\"blobId\":" + blob +
        ",\"filename\":\"a.txt\"}]', 'user', '" + state + "', 'local_only', 1, 0)");
  };
  // The drafts are inserted out of id order, and d2 and d3 have the two states whose files are
  // left out. What remains is d1, d4 and d5.
  draft("d4", "locked");
  draft("d1", "ai_proposed");
  draft("d2", "sent");
  draft("d3", "discarded");
  draft("d5", "conflict_copy");

  std::optional<Result<std::vector<exports::Binary>>> out;
  auto r = db().read([&](const ::orvel::store::Connection& conn)
                         -> std::expected<void, ::orvel::store::StoreError> {
    out.emplace(exports::binaries(conn, std::vector{AccountId(1)}));
    return {};
  });
  ASSERT_TRUE(r.has_value() && out && out->has_value());
  std::vector<std::string> paths;
  for (const auto& binary : **out) paths.push_back(binary.path);
  // The order between the groups is fixed as well: raw messages first, then the files of drafts,
  // then the outbox.
  EXPECT_THAT(paths, ::testing::ElementsAre(
                         "eml/1/" + std::to_string(m1.value()) + ".eml", "drafts/1/d1/z-b.txt",
                         "drafts/1/d1/y-a.txt", "drafts/1/d4/z-b.txt", "drafts/1/d4/y-a.txt",
                         "drafts/1/d5/z-b.txt", "drafts/1/d5/y-a.txt", "outbox/1/early.eml",
                         "outbox/1/o2.eml", "outbox/1/o1.eml"));
}

// A draft's file list that only a lenient parser takes lists no files, like any list that
// does not read.
TEST_F(DataExport, DraftFileListsThatAreNotJsonListNoFiles) {
  const auto m1 = add_mail("m1", 1'000, true);
  const auto blob = std::to_string(
      count("SELECT raw_blob_id FROM message WHERE id = " + std::to_string(m1.value())));
  exec(
      "INSERT INTO draft(id, account_id, kind, to_json, cc_json, bcc_json, doc_json, "
      "doc_version, attachments_json, origin, state, remote_state, local_rev, updated_at) "
      "VALUES ('d1', 1, 'new', '[]', '[]', '[]', '{}', 1, '[]', 'user', 'editing', "
      "'local_only', 1, 0)");
  const std::string list = R"([{"id":"z","blobId":)" + blob + R"(,"filename":"b.txt"}])";
  const auto eml = "eml/1/" + std::to_string(m1.value()) + ".eml";
  struct Case {
    std::string what, text;
    std::vector<std::string> paths;
  };
  // The unaltered list comes first as a control. Without it the other cases would also pass if
  // this draft never listed any file.
  std::vector<Case> cases = {{"the list itself", list, {eml, "drafts/1/d1/z-b.txt"}}};
  for (auto& d : orvel::testing::not_json_copies(list)) {
    // The message's eml file is still expected for each altered copy: a list that cannot be read
    // costs only the draft's own files and does not end the listing.
    cases.push_back({d.what, std::move(d.text), {eml}});
  }
  for (const auto& d : cases) {
    // The update needs no condition because the store holds a single draft.
    exec("UPDATE draft SET attachments_json = " + orvel::testing::sql_text(d.text));
    std::optional<Result<std::vector<exports::Binary>>> out;
    auto r = db().read([&](const ::orvel::store::Connection& conn)
                           -> std::expected<void, ::orvel::store::StoreError> {
      out.emplace(exports::binaries(conn, std::vector{AccountId(1)}));
      return {};
    });
    ASSERT_TRUE(r.has_value() && out && out->has_value()) << d.what;
    std::vector<std::string> paths;
    for (const auto& binary : **out) paths.push_back(binary.path);
    EXPECT_EQ(paths, d.paths) << d.what;
  }
}

TEST_F(DataExport, OnlyToAFolderAndProgressIsReported) {
  // The subscription is made before the export runs, so that its first phase is among the events
  // read below.
  auto receiver = bus_.subscribe();
  const json mcp = {{"type", "mcp"}, {"serverId", 1}, {"tool", "t"}};
  auto refused = call("data.export", {{"dest", mcp}});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code, ErrorCode::kUnsupported);
  EXPECT_EQ(refused.error().message, "data export goes to a folder");
  EXPECT_TRUE(shell_->calls().empty()) << "refused before any folder is chosen";

  add_mail("m1", 1'000, true);
  auto out = call("data.export", {{"dest", dest()}});
  ASSERT_TRUE(out.has_value()) << out.error().message;
  std::vector<std::string> phases;
  // This takes what is already queued without waiting, and skips events of other kinds. It relies
  // on the export having sent its last event before the call returned.
  while (auto event = receiver.try_recv()) {
    if (const auto* p = std::get_if<kernel::ProgressEvent>(&*event)) {
      EXPECT_EQ(p->kind, kernel::ProgressKind::kExport);
      phases.push_back(p->phase);
    }
  }
  ASSERT_FALSE(phases.empty());
  // Only the first and the last phase are fixed. The phases in between may change without breaking
  // this test.
  EXPECT_EQ(phases.front(), "tables");
  EXPECT_EQ(phases.back(), "done");
}

// ---- a child killed while it exports ---------------------------------------------------------

TEST(DataExportCrash, ChildExportsUntilKilled) {
  const char* db_path = std::getenv(kDbVariable);
  const char* out = std::getenv(kOutVariable);
  if (!db_path || !out) GTEST_SKIP() << "runs only as the child of the crash test";
  ::orvel::store::DbOptions options(db_path, sync::testing::sync_test_key());
  auto db = ::orvel::store::Db::open(std::move(options));
  ASSERT_TRUE(db.has_value()) << db.error().display();
  auto flows = std::make_shared<Flows>(*db, nullptr);
  auto ctx = kernel::Ctx::builder().build();
  asio::io_context io;
  // The flush matters: a line left in the buffer would not reach the parent, which would then give
  // up after 60 seconds.
  std::cout << kExportStarted << std::endl;
  // Exports follow each other without end, so the kill finds the child at work however long the
  // delay is. Only a failed export leaves the loop, and then the child exits by itself and the
  // parent sees an exit status it does not expect.
  for (;;) {
    auto written = orvel::testing::run(
        io, exports::data(ctx, flows, kernel::Caller::ui("main"),
                          DataExportInput{ExportToFolder{std::string(out)}}, 0));
    ASSERT_TRUE(written.has_value()) << written.error().message;
  }
}

TEST_F(DataExport, AKilledExportLeavesNoPartialFileUnderAFinalName) {
  if (std::getenv(kDbVariable)) GTEST_SKIP() << "the child does not start children";
  // Enough raw messages that the kill lands inside writing them.
  std::map<std::string, std::string> raws;
  auto filled = access().write([&](sync::SyncTx& tx) -> sync::Result<void> {
    ORVEL_TRY(auto thread, tx.conversation(kAccount, "bulk"));
    // The 150 raw messages come to about 6 MB. Each has its own subject and length, so a file
    // written under another message's name would also be noticed.
    for (int i = 0; i < 150; ++i) {
      sync::MessageRow row;
      row.account_id = kAccount;
      row.conversation_id = thread;
      row.remote_id = "bulk" + std::to_string(i);
      row.body_state = sync::BodyState::kMetadata;
      ORVEL_TRY(auto id, tx.insert_message(row));
      std::string raw = "Subject: " + std::to_string(i) + "\r\n\r\n" + std::string(40'000 + i, 'r');
      ORVEL_TRY_VOID(tx.put_raw(id, bytes_of(raw)));
      // The key is the path relative to the export folder, the same form in which the files are
      // looked up at the end. The text is moved only after it has been stored.
      raws["eml/1/" + std::to_string(id.value()) + ".eml"] = std::move(raw);
    }
    return {};
  });
  ASSERT_TRUE(filled.has_value());
  std::map<std::string, std::string> expected = raws;
  // The expected table files are computed here from the same store. Nothing may write to the store
  // after this point, or the child's files would rightly differ from them.
  for (const auto& e : tables_of(std::nullopt)) expected[e.path] = {e.bytes.begin(), e.bytes.end()};

  const fs::path parent = out_.path() / "exports";
  fs::create_directories(parent);
  const std::string sentinel = "the user's own file";
  // A plain file takes a name of the same form as an export folder, stamped with Unix time zero,
  // and the child passes 0 as its last argument. The export must leave this file as it is and put
  // its own files elsewhere.
  std::ofstream(parent / "orvel-export-19700101T000000Z", std::ios::binary) << sentinel;

  std::mt19937 rng(std::random_device{}());
  for (int round = 0; round < 5; ++round) {
    // The delay lies between 30 and 629 ms and differs from run to run. The trace below prints it,
    // as the seed itself is not recorded.
    const auto delay = std::chrono::milliseconds(30 + rng() % 600);
    SCOPED_TRACE("killed after " + std::to_string(delay.count()) + " ms");
    ::orvel::testing::ChildProcess child(
        fs::read_symlink("/proc/self/exe").string(),
        {"--gtest_filter=DataExportCrash.ChildExportsUntilKilled"},
        {{kDbVariable, path().string()}, {kOutVariable, parent.string()}},
        out_.path() / ("child" + std::to_string(round) + ".log"));
    ASSERT_TRUE(child.wait_for_output(kExportStarted, std::chrono::seconds(60))) << child.output();
    std::this_thread::sleep_for(delay);
    // The signal cannot be caught, so no destructor or cleanup code runs in the child, and what is
    // on disk is what the export had written up to that moment.
    child.signal(SIGKILL);
    // The status 128 plus the signal number shows that the child died from the kill and did not
    // end earlier because of a failed export. Waiting also makes sure it is gone before the next
    // round or the inspection.
    EXPECT_EQ(child.wait(std::chrono::seconds(60)), 128 + SIGKILL);
  }
  EXPECT_EQ(file_text(parent / "orvel-export-19700101T000000Z"), sentinel);
  int finals = 0;
  for (const auto& folder : fs::directory_iterator(parent)) {
    if (!folder.is_directory()) continue;
    for (const auto& e : fs::recursive_directory_iterator(folder.path())) {
      if (!e.is_regular_file()) continue;
      const auto name = e.path().filename().string();
      // Files still under their temporary name are what a kill may leave behind, so they are
      // passed over. Any other file counts as finished.
      if (name.starts_with(".") && name.find(".orvel-partial-") != std::string::npos) continue;
      const auto rel = fs::relative(e.path(), folder.path()).string();
      // A file that is missing is no error, since the exports were cut short. A file that is
      // present must be a known one and hold its complete bytes.
      ASSERT_TRUE(expected.contains(rel)) << rel;
      EXPECT_EQ(file_text(e.path()), expected.at(rel)) << "a final name without its bytes: " << rel;
      ++finals;
    }
  }
  // Without this check the test would pass without having compared anything if each child was
  // killed before it finished its first file.
  EXPECT_GT(finals, 0) << "the child wrote nothing before the kills";
}

}  // namespace
}  // namespace orvel::flows
