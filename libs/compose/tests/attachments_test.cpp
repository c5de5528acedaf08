// Draft attachments: base64 decoding, names and types, files from disk (a symlink, a
// directory, a FIFO swapped in, a file growing while read), and blob references after add,
// copy from a forwarded message and release.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "fixture.h"
#include "orvel/compose/attachments.h"
#include "orvel/store/blob.h"
#include "orvel/testing/temp_dir.h"

namespace orvel::compose {
namespace {

using testing::ComposeTest;

// Copies the decoded bytes unchanged into a string, so a result can be compared with a literal
// holding bytes such as 0xfb that are not text.
std::string bytes_text(const std::vector<std::uint8_t>& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

// Only tab, line feed, form feed, carriage return and space are skipped between characters.
TEST(Base64, BothAlphabetsLineBreaksAndOptionalPadding) {
  struct Case {
    std::string text;
    // No value means the input must be refused; an empty string means it decodes to zero bytes.
    // The row for "" depends on that difference.
    std::optional<std::string> decoded;
  };
  // "-_-_" and "+/+/" both spell the values 62, 63, 62, 63, whose 24 bits are fb ff bf, so the two
  // alphabets must agree. "QQ==QQ" is refused because characters follow the padding. The vertical
  // tab, U+00A0 and U+3000 rows hold otherwise good text, so a decoder that skipped whatever
  // counts as a space somewhere would fail here.
  const std::vector<Case> cases = {
      {"aGVsbG8=", "hello"},
      {"aGVs\r\nbG8", "hello"},
      {"-_-_", "\xfb\xff\xbf"},
      {"+/+/", "\xfb\xff\xbf"},
      {"QQ==QQ", std::nullopt},
      {"QQ=*", std::nullopt},
      {"a$", std::nullopt},
      {"", ""},
      {"aGVs\f bG8\t", "hello"},
      {"aGVs\vbG8", std::nullopt},
      {"aGVs\u00a0bG8", std::nullopt},
      {"aGVs\u3000bG8", std::nullopt},
  };
  for (const auto& c : cases) {
    auto out = attachments::decode_base64(c.text, 100);
    if (!c.decoded) {
      EXPECT_FALSE(out.has_value()) << c.text;
    } else {
      ASSERT_TRUE(out.has_value()) << c.text;
      EXPECT_EQ(bytes_text(*out), *c.decoded) << c.text;
    }
  }
  // The text is valid but decodes to five bytes, one more than the limit of 4 given here, so the
  // result is no value rather than a shortened one.
  EXPECT_FALSE(attachments::decode_base64("aGVsbG8=", 4).has_value());
}

TEST(LoadBytes, LimitsNamesAndTypes) {
  EXPECT_EQ(std::get<attachments::RejectedPath>(
                attachments::load_bytes("a.txt", "text/plain", std::string(34'952'540, 'A'))),
            (attachments::RejectedPath{"a.txt", "too_large"}));
  // A star is not base64, so this text is bad at whatever length. At 34,952,535 characters the
  // reason is bad_data, and one character more gives too_large, which shows that the length is
  // judged before the content.
  EXPECT_EQ(std::get<attachments::RejectedPath>(
                attachments::load_bytes("a.txt", "text/plain", std::string(34'952'535, '*'))),
            (attachments::RejectedPath{"a.txt", "bad_data"}));
  EXPECT_EQ(std::get<attachments::RejectedPath>(
                attachments::load_bytes("a.txt", "text/plain", std::string(34'952'536, '*'))),
            (attachments::RejectedPath{"a.txt", "too_large"}));
  // The limits count characters: 34,952,535 of them are bad data however many bytes they take.
  EXPECT_EQ(std::get<attachments::RejectedPath>(attachments::load_bytes(
                "a.txt", "text/plain", "\xc3\xa9" + std::string(34'952'534, 'A'))),
            (attachments::RejectedPath{"a.txt", "bad_data"}));
  // The declared type carries a parameter, so it is not taken as it stands and the name's
  // extension decides instead: .pdf gives application/pdf although text/plain was declared.
  auto loaded =
      attachments::load_bytes("report\t2024\n.pdf", "text/plain; charset=utf-8", "JVBERi0=");
  ASSERT_TRUE(std::holds_alternative<attachments::LoadedFile>(loaded));
  EXPECT_EQ(std::get<attachments::LoadedFile>(loaded).mime, "application/pdf");
  // Spaces around a declared type are trimmed and its letters lowered before it is stored.
  EXPECT_EQ(
      std::get<attachments::LoadedFile>(attachments::load_bytes("n.txt", " Text/Plain ", "YQ=="))
          .mime,
      "text/plain");
  // 0x7f, U+0085 and U+009F are control characters and go. The neighbours stay: "~" just below
  // 0x7f, U+00A0 just above the upper control range, and U+2028, a line separator that is not a
  // control character.
  EXPECT_EQ(attachments::clean_name("~\x7f\xc2\x85\xc2\x9f\xc2\xa0\xe2\x80\xa8"),
            "~\xc2\xa0\xe2\x80\xa8");
  std::string wide;
  for (int i = 0; i < 300; ++i) wide += "\xe2\x82\xac";
  // The euro sign takes three bytes, so 255 characters kept out of 300 make 765 bytes. A cut
  // counted in bytes would give 255 and could split a character.
  EXPECT_EQ(attachments::clean_name(wide).size(), 765u);
  EXPECT_EQ(attachments::guess_mime("README"), "application/octet-stream");
  // Each type is malformed in its own way: no slash, nothing before it, nothing after it, a space
  // inside, a second slash. None is an error for the caller; the type falls back to the one for
  // the .pdf extension.
  for (const char* type : {"text", "/plain", "text/", "text/pl ain", "text/plain/x"}) {
    EXPECT_EQ(
        std::get<attachments::LoadedFile>(attachments::load_bytes("report.pdf", type, "YQ==")).mime,
        "application/pdf")
        << type;
  }
  // The trimming here covers U+3000 and U+00A0, which the base64 decoder refuses between
  // characters. The name ends in .txt, so image/png can only have come from the declared type.
  EXPECT_EQ(std::get<attachments::LoadedFile>(
                attachments::load_bytes("n.txt", "\u3000Image/PNG\u00a0", "YQ=="))
                .mime,
            "image/png");
}

// A pasted file's name drops its control characters before the cut at 255 characters, so
// dropped ones leave room for later ones; a name of control characters only is empty, and
// every rejection of the call carries that empty name.
TEST(LoadBytes, ControlCharactersAreDroppedBeforeTheCut) {
  std::string mixed;
  std::string kept;
  for (int i = 0; i < 300; ++i) {
    // Ten positions, 3, 13 and so on to 93, hold a control character; i % 32 keeps each below 32,
    // and none of them is zero. That leaves 290 printable characters, more than the limit, so the
    // cut still applies after the dropping.
    const bool control = i < 100 && i % 10 == 3;
    const std::string piece = control ? std::string(1, static_cast<char>(i % 32))
                                      : std::string(1, static_cast<char>('a' + i % 26));
    mixed += piece;
    // Builds the expected name: the first 255 printable characters, reaching to position 264 of
    // the input. Cutting first and dropping afterwards would leave only 245.
    if (!control && kept.size() < attachments::kMaxNameChars) kept += piece;
  }
  // Guards the expected value itself, so that a change of kMaxNameChars shows up here and not as a
  // puzzling mismatch below.
  ASSERT_EQ(kept.size(), 255u);
  const std::pair<std::string, std::string> cases[] = {
      {std::string(300, 'x'), std::string(255, 'x')},
      {mixed, kept},
      {"\t\n\r\x01\x7f\xc2\x80\xc2\x9f", ""},
      {"", ""},
  };
  for (const auto& [given, name] : cases) {
    EXPECT_EQ(attachments::clean_name(given), name) << given.size();
  }
  // One text fails on its content and the other on its length, so both rejection reasons are seen
  // to carry the cleaned name, which is empty here.
  for (const auto& [text, reason] : std::vector<std::pair<std::string, std::string>>{
           {"*", "bad_data"}, {std::string(34'952'540, 'A'), "too_large"}}) {
    EXPECT_EQ(std::get<attachments::RejectedPath>(
                  attachments::load_bytes("\t\x1f\xc2\x85", "text/plain", text)),
              (attachments::RejectedPath{"", reason}));
  }
}

// The type comes from the extension of the name's last path component, as a path's components
// are read: separators and "." components at the end close no component of their own.
TEST(GuessMime, TheExtensionOfTheLastComponent) {
  // A dot that starts the component opens no extension, so ".pdf" has none, and neither has "..",
  // which stays the last component of "a.pdf/..". Only the last component counts: "a.txt/report"
  // does not borrow .txt from its folder. The extension is matched without regard to case.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"report.pdf", "application/pdf"},        {"a/b/report.PDF", "application/pdf"},
      {"report.pdf/", "application/pdf"},       {"a/report.pdf//", "application/pdf"},
      {"report.pdf/.", "application/pdf"},      {"a/report.pdf/././/", "application/pdf"},
      {"a.pdf/..", "application/octet-stream"}, {"a.txt/report", "application/octet-stream"},
      {".pdf", "application/octet-stream"},     {"a/.pdf/", "application/octet-stream"},
      {"..", "application/octet-stream"},       {"/", "application/octet-stream"},
      {"", "application/octet-stream"},
  };
  for (const auto& [name, type] : cases) EXPECT_EQ(attachments::guess_mime(name), type) << name;
  // A pasted file's name keeps its trailing separator until it is made safe; its type does not
  // depend on it.
  EXPECT_EQ(
      std::get<attachments::LoadedFile>(attachments::load_bytes("report.pdf/", "text", "YQ=="))
          .mime,
      "application/pdf");
}

// As a path's components are read: separators and "." components at the end name none.
TEST(DisplayName, TheLastOrdinaryComponentOfThePath) {
  // A path that ends in ".." or has no ordinary component gives an empty name, not the folder
  // before it. The byte 0xff is not valid UTF-8 and comes out as U+FFFD, so the name is valid text
  // even when the path on disk is not.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"/a/x/report.pdf", "report.pdf"},
      {"report.pdf", "report.pdf"},
      {"/a/x/folder/", "folder"},
      {"/a/x/folder//", "folder"},
      {"/a/x/folder/.", "folder"},
      {"/a/x/report.pdf/./", "report.pdf"},
      {"/.", ""},
      {"./", ""},
      {"/", ""},
      {"", ""},
      {"/a/x/..", ""},
      {"/a/x/../", ""},
      {".", ""},
      {"/a/\xff.txt", "\xef\xbf\xbd.txt"},
  };
  for (const auto& [path, name] : cases) EXPECT_EQ(attachments::display_name(path), name) << path;
}

class LoadPath : public ::testing::Test {
 protected:
  std::string write_file(const std::string& name, std::size_t size) {
    auto path = dir_.path() / name;
    // The stream is a temporary, closed at the end of this statement, so the contents are written
    // out before a caller opens the returned path.
    std::ofstream(path, std::ios::binary) << std::string(size, 'x');
    return path.string();
  }
  ::orvel::testing::TempDir dir_;
};

TEST_F(LoadPath, RegularFilesSymlinksDirectoriesAndFifos) {
  const auto file = write_file("notes.txt", 10);
  const auto link = (dir_.path() / "link.txt").string();
  std::filesystem::create_symlink(file, link);
  const auto fifo = (dir_.path() / "pipe.txt").string();
  // Nothing opens this FIFO for writing, so a plain blocking open for reading would hang the test
  // instead of failing it.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto through_link = attachments::load_path(link);
  ASSERT_TRUE(std::holds_alternative<attachments::LoadedFile>(through_link));
  // The size is that of the file the link points to, while the name is the link's own, the one the
  // user picked.
  EXPECT_EQ(std::get<attachments::LoadedFile>(through_link).size, 10u);
  EXPECT_EQ(std::get<attachments::LoadedFile>(through_link).name, "link.txt");
  // A FIFO in place of a file is refused at once instead of blocking the reader.
  EXPECT_EQ(std::get<attachments::RejectedPath>(attachments::load_path(fifo)),
            (attachments::RejectedPath{"pipe.txt", "not_a_file"}));
  // The folder itself exists and could be opened, so it must be refused for what it is, with the
  // same reason as a FIFO.
  EXPECT_EQ(
      std::get<attachments::RejectedPath>(attachments::load_path(dir_.path().string())).reason,
      "not_a_file");
  // A socket cannot even be opened: what it is, read from its metadata, decides first.
  const auto socket_path = (dir_.path() / "sock.txt").string();
  const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The strict comparison leaves room for the closing zero byte, which the zeroed address above
  // already supplies after the copied path.
  ASSERT_LT(socket_path.size(), sizeof address.sun_path);
  std::copy(socket_path.begin(), socket_path.end(), address.sun_path);
  // Binding is what creates the socket's entry on disk, so load_path has something to find;
  // without it the answer would be not_found.
  ASSERT_EQ(::bind(sock, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  EXPECT_EQ(std::get<attachments::RejectedPath>(attachments::load_path(socket_path)),
            (attachments::RejectedPath{"sock.txt", "not_a_file"}));
  ::close(sock);
  // A folder dropped with its trailing slash is refused under its own name.
  std::filesystem::create_directory(dir_.path() / "folder");
  EXPECT_EQ(std::get<attachments::RejectedPath>(
                attachments::load_path((dir_.path() / "folder").string() + "/")),
            (attachments::RejectedPath{"folder", "not_a_file"}));
  EXPECT_EQ(std::get<attachments::RejectedPath>(
                attachments::load_path((dir_.path() / "missing.txt").string())),
            (attachments::RejectedPath{"missing.txt", "not_found"}));
  // The limit is inclusive: a file of exactly kMaxFileBytes loads, and one more byte is refused as
  // too_large.
  EXPECT_TRUE(std::holds_alternative<attachments::LoadedFile>(
      attachments::load_path(write_file("max.bin", attachments::kMaxFileBytes))));
  EXPECT_EQ(std::get<attachments::RejectedPath>(
                attachments::load_path(write_file("over.bin", attachments::kMaxFileBytes + 1)))
                .reason,
            "too_large");
}

class DraftAttachments : public ComposeTest {
 protected:
  // Account 1 and conversation 10 are the parents that the message rows inserted by the tests
  // below refer to.
  DraftAttachments() {
    add_account(1);
    exec("INSERT INTO conversation(id, account_id, remote_id) VALUES (10, 1, 't1')");
  }
  // Reads the count straight from the blob table, so the tests check what was stored and not what
  // the attachment code reports.
  std::int64_t refs(std::int64_t blob) {
    return count("SELECT refcount FROM blob WHERE id=" + std::to_string(blob));
  }
  attachments::LoadedFile file(const std::string& name, const std::string& content) {
    return attachments::LoadedFile::make(name, "text/plain",
                                         std::vector<std::uint8_t>(content.begin(), content.end()));
  }
};

TEST_F(DraftAttachments, AddingNumbersNamesAndTakesOneReferenceEach) {
  auto row = insert(new_row());
  // "hello" needs 5 of these 6 bytes and stays in memory. "a larger file" needs 13, which is over
  // the budget whatever the first one used, so it has to come back as a StoredBlob.
  std::uint64_t budget = 6;  // the first file fits, the second is staged as a blob
  auto small = attachments::stage(db(), file("a.txt", "hello"), budget);
  auto large = attachments::stage(db(), file("a.txt", "a larger file"), budget);
  ASSERT_TRUE(small && large);
  EXPECT_TRUE(std::holds_alternative<attachments::LoadedFile>(*small));
  ASSERT_TRUE(std::holds_alternative<attachments::StoredBlob>(*large));
  // Same bytes as the first file, under a name that differs only in case. It tests two rules at
  // once: contents are shared by blob, and names are compared by exact case.
  auto same = attachments::stage(db(), file("A.txt", "hello"), budget);
  ASSERT_TRUE(same.has_value());
  // The three adds and the save share one transaction. An error in any step returns at once
  // through the macros, so the test sees that error instead of a partial list.
  auto added = write([&](store::WriteTx& tx) -> ApiResult<std::vector<StoredAttachment>> {
    std::vector<StoredAttachment> out;
    for (const auto* staged : {&*small, &*large, &*same}) {
      ORVEL_TRY(auto entry, attachments::add_loaded(tx, row, *staged));
      out.push_back(entry);
    }
    // add_loaded changes the row in memory; saving it lets the load further down find the
    // attachments that are to be released.
    ORVEL_TRY_VOID(drafts::save(tx, row));
    return out;
  });
  ASSERT_TRUE(added.has_value()) << added.error().message;
  EXPECT_EQ((*added)[0].filename, "a.txt");
  // The second "a.txt" gets its number before the extension. "A.txt" keeps its name, since it does
  // not clash with "a.txt".
  EXPECT_EQ((*added)[1].filename, "a (2).txt");
  EXPECT_EQ((*added)[2].filename, "A.txt");
  EXPECT_EQ((*added)[2].id, "a3");
  EXPECT_EQ(refs((*added)[0].blob_id), 2);  // identical content is one blob
  EXPECT_EQ(refs((*added)[1].blob_id), 1);
  // The SQL comparison yields 1 or 0, which lets the integer helper check a text column: adding
  // the staged blob has left it complete.
  EXPECT_EQ(
      count("SELECT state='complete' FROM blob WHERE id=" + std::to_string((*added)[1].blob_id)),
      1);

  auto stored = load(row.id);
  // Releasing gives back one reference per entry, so the shared blob goes from 2 to 0 through its
  // two entries and the other from 1 to 0.
  ASSERT_THAT(write([&](store::WriteTx& tx) { return attachments::release_all(tx, stored); }),
              testing::IsOk());
  EXPECT_EQ(refs((*added)[0].blob_id), 0);
  EXPECT_EQ(refs((*added)[1].blob_id), 0);
  // A second release with the same row succeeds and leaves the counts at 0, so repeating it does
  // not take references twice.
  ASSERT_THAT(write([&](store::WriteTx& tx) { return attachments::release_all(tx, stored); }),
              testing::IsOk());
  EXPECT_EQ(refs((*added)[1].blob_id), 0);
}

TEST_F(DraftAttachments, TheHundredthFitsAndIdsFollowTheLargest) {
  auto row = new_row();
  // Fills the row to one below the limit of 100. Ids starting with "b" do not count toward the
  // next number, so the two ids set afterwards decide it alone.
  for (int i = 0; i < 99; ++i) {
    row.attachments.push_back({"b" + std::to_string(i),
                               "f" + std::to_string(i),
                               "text/plain",
                               0,
                               DangerClass::kInApp,
                               0,
                               1,
                               {}});
  }
  row.attachments[0].id = "a7";
  // A minus sign makes this no unsigned number, so it is passed over and "a7" gives "a8".
  row.attachments[1].id = "a-1";
  EXPECT_EQ(attachments::next_id(row), "a8");
  std::uint64_t budget = attachments::kMemoryBudget;
  auto staged = attachments::stage(db(), file("x.txt", "x"), budget);
  auto added = write([&](store::WriteTx& tx) { return attachments::add_loaded(tx, row, *staged); });
  ASSERT_TRUE(added.has_value());
  // The add before this one put the hundredth entry into the row, without any save, so the same
  // staged file is now one too many and the call fails validation.
  auto refused =
      write([&](store::WriteTx& tx) { return attachments::add_loaded(tx, row, *staged); });
  EXPECT_THAT(refused, testing::ApiErrorIs(ErrorCode::kValidationFailed, "too many attachments"));
}

// Only "a" and an unsigned 32-bit decimal count toward the next id; a rejection of pasted
// bytes carries the given name without its control characters.
TEST_F(DraftAttachments, IdsCountOnlyUnsignedNumbersAfterTheLetter) {
  // A leading plus and leading zeros are accepted: "a+5" counts as 5 and "a007" as 7. 4294967295
  // is the largest 32-bit value and still counts, and the next id goes past it without wrapping to
  // 0. 4294967296 no longer counts, so beside "a2" the next is "a3". An id that does not count is
  // skipped without an error.
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{}, "a1"},
      {{"a+5"}, "a6"},
      {{"a007", "a3"}, "a8"},
      {{"a4294967295"}, "a4294967296"},
      {{"a4294967296", "a2"}, "a3"},
      {{"a++5", "a 5", "a5x", "A9", "a"}, "a1"},
  };
  for (const auto& [ids, next] : cases) {
    auto row = new_row();
    for (const auto& id : ids) {
      row.attachments.push_back({id, id, "text/plain", 0, DangerClass::kInApp, 0, 1, {}});
    }
    EXPECT_EQ(attachments::next_id(row), next) << ::testing::PrintToString(ids);
  }
  // The star is not base64, which forces the rejection whose name is checked here.
  EXPECT_EQ(std::get<attachments::RejectedPath>(
                attachments::load_bytes("a\tb\x7f.txt", "text/plain", "*"))
                .name,
            "ab.txt");
}

TEST_F(DraftAttachments, AForwardCopiesStoredAttachmentsAndLeavesTheOthersPending) {
  auto blob = put_attachment_blob("stored bytes");
  ASSERT_TRUE(blob.has_value());
  exec(
      "INSERT INTO message(id, account_id, conversation_id, remote_id, sent_at, internal_at, "
      "is_outgoing, body_state) VALUES (5, 1, 10, 'r5', 0, 0, 0, 'metadata')");
  // The four rows cover the cases of a copy: one with its blob, one with neither type, size nor
  // blob, one inline image, and one with a type and size but no blob.
  exec(
      "INSERT INTO attachment(id, message_id, part_id, filename_safe, mime_declared, size, "
      "is_inline, danger, blob_id) VALUES "
      "(1, 5, '1', 'one.pdf', 'application/pdf', 12, 0, 'openable', " +
      std::to_string(*blob) +
      "),"
      "(2, 5, '2', 'two.pdf', NULL, NULL, 0, 'save_only', NULL),"
      "(3, 5, '3', 'logo.png', 'image/png', 3, 1, 'in_app', NULL),"
      "(4, 5, '4', 'three.txt', 'text/plain', 7, 0, 'in_app', NULL)");
  auto row = insert(new_row());
  auto copied = write([&](store::WriteTx& tx) -> ApiResult<std::size_t> {
    ORVEL_TRY(auto pending, attachments::copy_from_message(tx, row, 5));
    ORVEL_TRY_VOID(drafts::save(tx, row));
    return pending;
  });
  // Two entries wait for their bytes: two.pdf and three.txt. The inline logo has no blob either
  // but is not counted, as it is not copied at all.
  EXPECT_THAT(copied, testing::IsOkAndHolds(2u));
  auto back = load(row.id);
  ASSERT_EQ(back.attachments.size(), 3u);
  EXPECT_EQ(back.attachments[0].blob_id, *blob);
  // A missing declared type becomes the general binary type, while the danger class is carried
  // over from the row.
  EXPECT_EQ(back.attachments[1].mime, "application/octet-stream");
  EXPECT_EQ(back.attachments[1].danger, DangerClass::kSaveOnly);
  // A pending entry remembers the id of the attachment row it came from, which is how its bytes
  // are found once they are downloaded.
  EXPECT_EQ(back.attachments[1].pending_source, 2);
  EXPECT_EQ(back.attachments[2].size, 7u);
  EXPECT_EQ(refs(*blob), 2);

  // The second attachment is downloaded later; resolving takes its reference.
  exec("UPDATE attachment SET blob_id=" + std::to_string(*blob) + " WHERE id=2");
  // Works on the loaded row in place. Only the second attachment has gained a blob, so one entry
  // is resolved and three.txt goes on waiting.
  auto resolved = write([&](store::WriteTx& tx) { return attachments::resolve_pending(tx, back); });
  EXPECT_THAT(resolved, testing::IsOkAndHolds(1u));
  // The row never had a size; the 12 is the length of "stored bytes", taken from the blob.
  EXPECT_EQ(back.attachments[1].size, 12u);
  EXPECT_FALSE(back.attachments[1].pending());
  EXPECT_EQ(refs(*blob), 3);

  // A blob still partial leaves its entry pending; a negative size gives way to the blob's.
  const std::string partial_bytes = "not claimed yet";
  // Stored but not added to a draft, so the blob stays partial. Its 15 bytes match the size given
  // to p.bin below.
  auto partial = db().put_blob_chunked(
      "attachment",
      std::span(reinterpret_cast<const std::uint8_t*>(partial_bytes.data()), partial_bytes.size()));
  ASSERT_TRUE(partial.has_value());
  exec(
      "INSERT INTO attachment(id, message_id, part_id, filename_safe, mime_declared, size, "
      "is_inline, danger, blob_id) VALUES "
      "(5, 5, '5', 'p.bin', 'application/octet-stream', 15, 0, 'save_only', " +
      std::to_string(partial->id) +
      "), (6, 5, '6', 'neg.pdf', 'application/pdf', -1, 0, "
      "'openable', " +
      std::to_string(*blob) + ")");
  // By now rows 1, 2 and 6 have a complete blob, row 4 has none and row 5 has a partial one. A
  // fresh copy therefore gives five entries, two of them pending, with the inline row 3 left out
  // again.
  auto other = insert(new_row());
  EXPECT_THAT(
      write([&](store::WriteTx& tx) { return attachments::copy_from_message(tx, other, 5); }),
      testing::IsOkAndHolds(2u));
  ASSERT_EQ(other.attachments.size(), 5u);
  EXPECT_EQ(other.attachments[3].pending_source, 5);
  EXPECT_EQ(other.attachments[3].size, 15u);
  EXPECT_EQ(other.attachments[4].blob_id, *blob);
  // Minus one cannot be a size, so the blob's 12 bytes stand in for it.
  EXPECT_EQ(other.attachments[4].size, 12u);
  EXPECT_EQ(other.attachments[4].id, "a5");
}

TEST_F(DraftAttachments, RebindingListsEachMissingMessageOnce) {
  auto row = new_row();
  // Neither 77 nor 78 is an attachment row, and no message is called "gone". Both entries fail on
  // the same message, which must be listed once so that it is not asked for twice.
  row.attachments = {
      {"a1", "x", "text/plain", 0, DangerClass::kInApp, 0, 77, PendingPart{"gone", "1"}},
      {"a2", "y", "text/plain", 0, DangerClass::kInApp, 0, 78, PendingPart{"gone", "2"}}};
  auto out = write([&](store::WriteTx& tx) { return attachments::rebind_pending(tx, row); });
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->rebound, 0u);
  EXPECT_EQ(out->missing, std::vector<std::string>{"gone"});
}

// Pending sources are checked and looked up again in the mailbox of the forwarded message:
// a live source stays, a gone or deleted one moves to the live row of the same message
// and part, and an entry without a pending part or without a pending source is left alone
// (neither bound again nor listed).
TEST_F(DraftAttachments, RebindingWorksInTheForwardedMessagesMailbox) {
  add_account(2);
  // Messages 6 and 8 share the remote id r6 in different accounts, and part 3 exists only under
  // message 8. A lookup by remote id that ignored the account could therefore bind to the wrong
  // mailbox. Message 7 carries a deletion time, which makes its attachment 70 a source that exists
  // but no longer counts.
  exec(
      "INSERT INTO conversation(id, account_id, remote_id) VALUES (20, 2, 't2');"
      "INSERT INTO participant(id, kind, value_norm) VALUES (7, 'email', 'ann@x.org');"
      "INSERT INTO message(id, account_id, conversation_id, remote_id, rfc_message_id, "
      "from_participant, subject, sent_at, internal_at, is_outgoing, body_state, deleted_at) "
      "VALUES (6, 2, 20, 'r6', 'b@x.org', 7, 'Fwd', 1000, 1000, 0, 'metadata', NULL),"
      "(7, 2, 20, 'r7', 'c@x.org', 7, 'Old', 1000, 1000, 0, 'metadata', 5),"
      "(8, 1, 10, 'r6', 'a@x.org', 7, 'Same id, first mailbox', 1000, 1000, 0, 'metadata', NULL);"
      "INSERT INTO attachment(id, message_id, part_id, filename_safe, mime_declared, size, "
      "is_inline, danger) VALUES (60, 6, '1', 'a.pdf', 'application/pdf', 1, 0, 'openable'),"
      "(62, 6, '2', 'b.pdf', 'application/pdf', 1, 0, 'openable'),"
      "(70, 7, '1', 'c.pdf', 'application/pdf', 1, 0, 'openable'),"
      "(80, 8, '3', 'd.pdf', 'application/pdf', 1, 0, 'openable')");
  struct Case {
    const char* what;
    std::optional<std::int64_t> source;
    std::optional<PendingPart> part;
    // The source expected after the call. Where it equals the given source, the entry must come
    // through unchanged.
    std::optional<std::int64_t> bound;
  };
  // Source 80 is a live row, but in account 1, so it is treated like a missing one and part 2 of
  // r6 leads to 62. The entry for part 3 finds nothing in account 2 and keeps 99, so a failed
  // lookup does not erase the old source.
  const std::vector<Case> cases = {
      {"live source", 60, PendingPart{"r6", "1"}, 60},
      {"source gone", 99, PendingPart{"r6", "2"}, 62},
      {"source of a deleted message", 70, PendingPart{"r6", "1"}, 60},
      {"source in the draft's own mailbox", 80, PendingPart{"r6", "2"}, 62},
      {"no pending part", 99, std::nullopt, 99},
      {"part only in the draft's own mailbox", 99, PendingPart{"r6", "3"}, 99},
      {"a pending part without a source", std::nullopt, PendingPart{"gone", "1"}, std::nullopt},
  };
  auto row = new_row();
  // Message 6 belongs to account 2, and this reference is what moves the lookups there, away from
  // the account of the draft.
  row.quote_ref_message_id = 6;
  for (const auto& c : cases) {
    StoredAttachment entry;
    entry.id = "a" + std::to_string(row.attachments.size() + 1);
    entry.filename = c.what;
    entry.mime = "application/pdf";
    entry.pending_source = c.source;
    entry.pending_part = c.part;
    row.attachments.push_back(std::move(entry));
  }
  auto out = write([&](store::WriteTx& tx) { return attachments::rebind_pending(tx, row); });
  ASSERT_TRUE(out.has_value());
  // The three are the gone source, the one of a deleted message and the one in the other mailbox.
  // The live source is not counted, since nothing about it changed.
  EXPECT_EQ(out->rebound, 3u);
  // "gone" is absent because its entry has no source to replace. r6 is listed although the message
  // is stored, since the wanted part is not.
  EXPECT_EQ(out->missing, std::vector<std::string>{"r6"}) << "part 3 is not stored in it";
  // Entries were added in the order of the cases, and rebinding must keep that order, so one index
  // serves both lists.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(row.attachments[i].pending_source, cases[i].bound) << cases[i].what;
  }
}

}  // namespace
}  // namespace orvel::compose
