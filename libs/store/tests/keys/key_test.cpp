// The database key's text forms and the folder key store's files.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "../fixture.h"
#include "orvel/store/key.h"
#include "orvel/store/key_store.h"
#include "orvel/testing/expected.h"
#include "orvel/testing/log_capture.h"
#include "orvel/testing/temp_dir.h"

namespace orvel::store {
namespace {

using orvel::testing::IsOkAndHolds;

using orvel::testing::ErrorIs;
using orvel::testing::IsOk;

// One 32-byte key written in both letter cases. Tests feed in either form and expect kUpper back,
// because to_hex, the key files and the credential items all hold the upper-case text.
const std::string kLower = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
const std::string kUpper = "00112233445566778899AABBCCDDEEFF00112233445566778899AABBCCDDEEFF";

// The mask drops the file-type bits, so the result compares directly with octal constants such as
// 0600. If stat fails, the expectation reports it and the zeroed struct yields mode 0.
mode_t mode_of(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  return st.st_mode & 0777;
}

// Writes the text byte for byte, with no line end added. The temporary stream closes at the end of
// the statement, so the content is in the file before the next call reads it. The folder must
// already exist.
void write_file(const std::filesystem::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary) << text;
}

// White space around the digits is dropped before the length counts, in multi-byte UTF-8 forms as
// well as in ASCII. Comparing through to_hex shows that the case of the input leaves no trace in
// the key.
TEST(DbKey, FromHexAcceptsEitherCaseWithSpaceAround) {
  for (const std::string& text :
       {kLower, kUpper, "  " + kLower + "\n", "\t" + kUpper + "\r\n",
        "\xC2\xA0" + kLower + "\xE3\x80\x80", "\f\xE2\x80\x87" + kUpper + "\xE1\x9A\x80\v"}) {
    auto key = DbKey::from_hex(text);
    ASSERT_THAT(key, IsOk()) << text;
    EXPECT_EQ(key->to_hex().view(), kUpper);
  }
}

TEST(DbKey, FromHexRefusesWrongLengthOrDigits) {
  // The first two texts have 63 and 65 digits. The one ending in "g" and the one with a space
  // inside (32 + 1 + 31) both have 64 characters, so a length check alone would let them through.
  for (const std::string& text :
       {kLower.substr(1), kLower + "0", std::string(63, 'a') + "g", std::string(),
        kLower.substr(0, 32) + " " + kLower.substr(33),
        // Not white space, though often taken for it: zero-width space, byte-order mark,
        // Mongolian vowel separator.
        "\xE2\x80\x8B" + kLower, "\xEF\xBB\xBF" + kLower, kLower + "\xE1\xA0\x8E"}) {
    auto key = DbKey::from_hex(text);
    ASSERT_THAT(key, ErrorIs(testing::HasKind(StoreErrorKind::kInvalid))) << text;
    // The same message serves every refused text and does not quote the input, which may be nearly
    // a whole key.
    EXPECT_EQ(key.error().display(), "invalid argument: db key must be 64 hex characters");
  }
}

TEST(DbKey, PragmaStatementIsTheRawKeyForm) {
  auto key = DbKey::from_hex(kLower);
  ASSERT_TRUE(key);
  EXPECT_EQ(key->pragma_statement("key").view(), "PRAGMA key = \"x'" + kUpper + "'\";");
  EXPECT_EQ(key->pragma_statement("rekey").view(), "PRAGMA rekey = \"x'" + kUpper + "'\";");
}

TEST(DirKeyStore, StoresUpperCaseWithoutLineEndAndOwnerOnly) {
  orvel::testing::TempDir dir;
  // Neither "keys" nor "db" exists yet, so the first store has to create both levels.
  DirKeyStore keys(dir.path() / "keys" / "db", "dev");
  auto key = DbKey::from_hex(kLower);
  ASSERT_TRUE(key);
  ASSERT_TRUE(keys.store(1, *key));
  ASSERT_TRUE(keys.store(2, *key));
  // Generation 1 has the plain name; a later generation carries its number, as in "dev.g2.key".
  // Two generations can therefore lie side by side, which a rotation relies on.
  EXPECT_EQ(keys.key_path(1), dir.path() / "keys" / "db" / "dev.key");
  EXPECT_EQ(keys.key_path(2), dir.path() / "keys" / "db" / "dev.g2.key");
  EXPECT_EQ(testing::file_bytes(keys.key_path(1)), kUpper);
  EXPECT_EQ(mode_of(keys.key_path(1)), 0600u);
  EXPECT_EQ(mode_of(keys.key_path(2)), 0600u);
  EXPECT_EQ(mode_of(keys.dir()), 0700u);
  // A leftover temporary file would be a second copy of the key that remove() for this generation
  // is not asked about.
  EXPECT_FALSE(std::filesystem::exists(keys.key_path(1).string() + ".tmp"));
}

TEST(DirKeyStore, NarrowsAnOpenFolderAndLoadsLowerCaseWithLineEnd) {
  orvel::testing::TempDir dir;
  auto folder = dir.path() / "db";
  std::filesystem::create_directories(folder);
  ::chmod(folder.c_str(), 0755);
  DirKeyStore keys(folder, "dev");
  write_file(keys.key_path(1), kLower + "\n");
  auto loaded = keys.load(1);
  // The result has two layers: the outer one says whether the read worked, the inner one whether a
  // key was there. Both must be tested before the double dereference below.
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ((*loaded)->to_hex().view(), kUpper);
  ASSERT_TRUE(keys.set_active(1));
  EXPECT_EQ(mode_of(folder), 0700u);
}

// Sets the process umask for one test.
class ScopedUmask {
 public:
  // umask() installs the new mask and returns the old one, so a single call both switches and
  // saves. The mask belongs to the whole process, not to a thread.
  explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(old_); }
  // A copy would put the old mask back a second time, possibly after another test had set its own.
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;

 private:
  mode_t old_;
};

TEST(DirKeyStore, CreatesEveryMissingFolderOwnerOnlyWhateverTheUmask) {
  // With a mask of 0 nothing is taken away from the requested mode: a folder made with the usual
  // 0777 would really end up 0777. The 0700 expected below must therefore come from the store
  // itself. Declared before the temporary folder, the mask is also restored after that folder is
  // gone.
  ScopedUmask open_umask(0);
  orvel::testing::TempDir dir;
  DirKeyStore keys(dir.path() / "config" / "orvel" / "keys", "dev");
  ASSERT_THAT(keys.store(1, testing::test_key()), IsOk());
  ASSERT_THAT(keys.set_active(1), IsOk());
  // The intermediate folders are checked too, since creating parents with default modes and
  // narrowing just the last one would leave "config" open.
  for (const auto& folder : {dir.path() / "config", dir.path() / "config" / "orvel", keys.dir()})
    EXPECT_EQ(mode_of(folder), 0700u) << folder;
  EXPECT_EQ(mode_of(keys.key_path(1)), 0600u);
  EXPECT_EQ(mode_of(keys.active_path()), 0600u);
  // The durable write makes its missing folders owner-only as well.
  ASSERT_THAT(write_atomic(dir.path() / "state" / "deep" / "rotation.json", "{}"), IsOk());
  EXPECT_EQ(mode_of(dir.path() / "state"), 0700u);
  EXPECT_EQ(mode_of(dir.path() / "state" / "deep"), 0700u);
}

TEST(DirKeyStore, KeyFilesOpenToOthersAreNarrowedBeforeUse) {
  struct Case {
    const char* name;
    mode_t file_mode;
    mode_t dir_mode;
  };
  // The first two cases open the files and leave the folder at 0700, the third does the reverse,
  // and the last opens both. Together they show that file and folder are checked independently.
  const Case cases[] = {{"world-readable file", 0644, 0700},
                        {"group-writable file", 0620, 0700},
                        {"world-writable folder", 0600, 0777},
                        {"both open", 0666, 0755}};
  for (const auto& c : cases) {
    orvel::testing::TempDir dir;
    auto folder = dir.path() / "keys";
    std::filesystem::create_directories(folder);
    DirKeyStore keys(folder, "dev");
    // Both files are written before the modes change, so the modes under test are the ones load()
    // and active() find.
    write_file(keys.key_path(1), kLower);
    write_file(keys.active_path(), "1");
    ::chmod(keys.key_path(1).c_str(), c.file_mode);
    ::chmod(keys.active_path().c_str(), c.file_mode);
    ::chmod(folder.c_str(), c.dir_mode);
    // Capture starts after the setup, so the warning looked up below can come only from the two
    // reads.
    orvel::testing::LogCapture log;
    auto loaded = keys.load(1);
    ASSERT_TRUE(loaded && *loaded) << c.name;
    EXPECT_THAT(keys.active(), IsOkAndHolds(1u)) << c.name;
    // Reading repairs the modes on disk instead of refusing the key, so an installation with loose
    // permissions keeps working and is narrow afterwards.
    EXPECT_EQ(mode_of(keys.key_path(1)), 0600u) << c.name;
    EXPECT_EQ(mode_of(keys.active_path()), 0600u) << c.name;
    EXPECT_EQ(mode_of(folder), 0700u) << c.name;
    // The repair must not be silent: the key may have been readable by others until now, and the
    // warning is what tells the operator.
    auto warned = log.find("narrowed to owner-only");
    ASSERT_TRUE(warned) << c.name;
    EXPECT_EQ(warned->level, log::Level::kWarn);
  }
}

TEST(DirKeyStore, RefusesKeyFilesOfAnotherUser) {
  orvel::testing::TempDir dir;
  DirKeyStore keys(dir.path(), "dev");
  write_file(keys.key_path(1), kLower);
  // Giving a file away needs privileges, so an ordinary run skips here. A process that can do it
  // can normally read the file as well, so the refusal below has to come from the ownership check
  // and not from a failed open.
  if (::chown(keys.key_path(1).c_str(), 4242, 4242) != 0)
    GTEST_SKIP() << "changing a file's owner needs privileges";
  auto loaded = keys.load(1);
  ASSERT_THAT(loaded, ErrorIs(testing::HasKind(StoreErrorKind::kKeyStore)));
  EXPECT_THAT(loaded.error().display(), ::testing::HasSubstr("belongs to another user"));
}

TEST(DirKeyStore, MissingKeysAreNoneAndDeleteIsIdempotent) {
  orvel::testing::TempDir dir;
  DirKeyStore keys(dir.path(), "dev");
  // An absent generation is a success holding nothing, not an error. Callers can thus tell "no
  // such key" from "the key could not be read".
  auto loaded = keys.load(3);
  ASSERT_TRUE(loaded);
  EXPECT_FALSE(loaded->has_value());
  // Removing a key that was never stored succeeds, so a cleanup that was cut short can simply be
  // run again.
  EXPECT_TRUE(keys.remove(3));
  ASSERT_TRUE(keys.store(3, testing::test_key()));
  ASSERT_TRUE(keys.remove(3));
  EXPECT_FALSE(std::filesystem::exists(keys.key_path(3)));
}

// Two failures are kept apart. Bytes that are not valid UTF-8 are a read failure (kIo); text that
// reads well but is no key gets from_hex's kInvalid.
TEST(DirKeyStore, UnreadableKeyFiles) {
  struct Case {
    std::string content;
    StoreErrorKind kind;
  };
  // The second content is 64 bytes long (10 + 1 + 53), so its length gives no reason to refuse it;
  // the single stray byte does. The last two surround or follow a complete key, so trimming must
  // not hide the bad bytes.
  const Case cases[] = {{"not a key", StoreErrorKind::kInvalid},
                        {kLower.substr(0, 10) + "\xff" + kLower.substr(11), StoreErrorKind::kIo},
                        // Well-formed in shape only: an overlong form and a surrogate.
                        {kLower + "\xC0\xA0", StoreErrorKind::kIo},
                        {"\xED\xA0\x80" + kLower, StoreErrorKind::kIo}};
  for (const auto& c : cases) {
    orvel::testing::TempDir dir;
    DirKeyStore keys(dir.path(), "dev");
    write_file(keys.key_path(1), c.content);
    auto loaded = keys.load(1);
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().kind(), c.kind);
  }
}

TEST(DirKeyStore, ActiveGeneration) {
  struct Case {
    std::optional<std::string> file;        // none: no active file
    std::optional<std::uint32_t> expected;  // none: refused
    // Most refusals are a malformed generation, so the rows name a kind only where it differs.
    StoreErrorKind refused = StoreErrorKind::kKeyStore;
  };
  // A missing file means generation 1, while an empty one is malformed. White space around the
  // number and one leading plus sign are accepted. 4294967295 is the largest 32-bit value, and one
  // more is refused instead of wrapping to 0. The literal before "5" is split because a hex escape
  // would otherwise swallow the digit.
  const Case cases[] = {
      {std::nullopt, 1},
      {"2\n", 2},
      {"+3", 3},
      {" 7 ", 7},
      {"\xE2\x80\xA8"
       "5\xC2\x85",
       5},
      {"++3", std::nullopt},
      {"4294967295", 4294967295u},
      {"-1", std::nullopt},
      {"", std::nullopt},
      {"x", std::nullopt},
      {"4294967296", std::nullopt},
      {"1 2", std::nullopt},
      {"+", std::nullopt},
      // A file that does not read as text is a read failure, not a malformed generation.
      {"2\xff", std::nullopt, StoreErrorKind::kIo},
  };
  for (const auto& c : cases) {
    orvel::testing::TempDir dir;
    DirKeyStore keys(dir.path(), "dev");
    // Without a text the file is not created at all, which differs from creating it empty.
    if (c.file) write_file(keys.active_path(), *c.file);
    auto active = keys.active();
    if (c.expected) {
      ASSERT_THAT(active, IsOk()) << c.file.value_or("<none>");
      EXPECT_EQ(*active, *c.expected);
    } else {
      // Dereferencing the text is sound here: the one row without a file expects a generation and
      // takes the branch above.
      ASSERT_THAT(active, ErrorIs(testing::HasKind(c.refused))) << *c.file;
      if (c.refused == StoreErrorKind::kKeyStore) {
        EXPECT_EQ(active.error().display(), "key store: malformed key-active file");
      }
    }
  }
}

TEST(DirKeyStore, SetActiveRoundTrips) {
  orvel::testing::TempDir dir;
  DirKeyStore keys(dir.path(), "dev");
  ASSERT_TRUE(keys.set_active(5));
  // Written without a line end, although active() would accept one.
  EXPECT_EQ(testing::file_bytes(keys.active_path()), "5");
  EXPECT_EQ(mode_of(keys.active_path()), 0600u);
  auto active = keys.active();
  EXPECT_THAT(active, IsOkAndHolds(5u));
}

TEST(WriteAtomic, ReplacesAndNarrowsAStaleTemporaryFile) {
  orvel::testing::TempDir dir;
  auto target = dir.path() / "nested" / "state.json";
  std::filesystem::create_directories(target.parent_path());
  // Stands for a temporary file left by an interrupted write. Merely truncating and reusing it
  // would keep its mode 0644 and carry that over to the target when it is renamed.
  write_file(target.string() + ".tmp", "stale");
  ::chmod((target.string() + ".tmp").c_str(), 0644);
  write_file(target, "old");
  ASSERT_TRUE(write_atomic(target, "new"));
  EXPECT_EQ(testing::file_bytes(target), "new");
  EXPECT_EQ(mode_of(target), 0600u);
  ASSERT_TRUE(remove_durable(target));
  EXPECT_FALSE(std::filesystem::exists(target));
  // The target is already gone, and a second removal still succeeds.
  EXPECT_TRUE(remove_durable(target));
}

// Restores an environment variable when the test ends.
class ScopedEnv {
 public:
  // A null value unsets the variable for the scope. The old value is copied into a string first,
  // because the pointer from getenv may no longer be valid once the environment changes.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  // A variable that was not set before is unset again, not left as an empty string, since code may
  // treat the two differently.
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // Kept as a pointer, not copied, so the name must outlive the object; the string literals passed
  // here do.
  const char* name_;
  std::optional<std::string> old_;
};

TEST(OpenKeyStore, WithoutSecretServiceUsesAnOwnerOnlyFolder) {
  // With no session bus address the Secret Service cannot be reached, whatever desktop the test
  // runs on.
  ScopedEnv no_bus("DBUS_SESSION_BUS_ADDRESS", nullptr);
  orvel::testing::TempDir dir;
  auto keys = open_key_store(dir.path() / "keys", "org.orvel.test");
  // The factory returns the interface, so the cast is how the test sees which kind of store was
  // chosen.
  auto* files = dynamic_cast<DirKeyStore*>(keys.get());
  ASSERT_NE(files, nullptr);
  // The prefix decides the file names. The test over key_store_over below prepares its folder with
  // this same prefix so that its key is found.
  EXPECT_EQ(files->prefix(), "orvel");
  auto key = DbKey::generate();
  ASSERT_TRUE(key);
  ASSERT_TRUE(keys->store(1, *key));
  auto loaded = keys->load(1);
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_TRUE(**loaded == *key);
  EXPECT_EQ(mode_of(dir.path() / "keys"), 0700u);
}

// Without a Secret Service the other credential items fall back to owner-only files too.
TEST(OpenCredentialStore, WithoutSecretServiceUsesOwnerOnlyFiles) {
  ScopedEnv no_bus("DBUS_SESSION_BUS_ADDRESS", nullptr);
  orvel::testing::TempDir dir;
  auto items = open_credential_store(dir.path() / "keys");
  auto* files = dynamic_cast<FileCredentialStore*>(items.get());
  ASSERT_NE(files, nullptr);
  // The item path is derived from both the service and the item name, and the missing folder is
  // created on the way.
  ASSERT_THAT(items->set_password("org.orvel.test", "llm:openai", "sk-1"), IsOk());
  EXPECT_EQ(mode_of(files->item_path("org.orvel.test", "llm:openai")), 0600u);
  EXPECT_EQ(mode_of(dir.path() / "keys"), 0700u);
}

// The keys kept as credential items: one item per generation and one for the active
// generation, read back through the same parsing as the key files.
TEST(CredentialKeyStore, KeepsEachGenerationAndTheActiveOneAsItems) {
  orvel::testing::TempDir dir;
  // The test keeps its own handle on the item store, so it can look at, and later spoil, what the
  // key store wrote.
  auto items = std::make_shared<FileCredentialStore>(dir.path() / "items");
  CredentialKeyStore keys(items, "org.orvel.test");
  EXPECT_THAT(keys.load(1), IsOkAndHolds(std::nullopt));
  // Unlike the folder store, where no active file means generation 1, a missing active item is an
  // error here. A key must be activated explicitly.
  EXPECT_THAT(keys.active(), ErrorIs(testing::HasKind(StoreErrorKind::kKeyStore)));
  auto first = DbKey::from_hex(kLower);
  ASSERT_TRUE(first);
  ASSERT_THAT(keys.store(1, *first), IsOk());
  ASSERT_THAT(keys.store(2, *first), IsOk());
  ASSERT_THAT(keys.set_active(2), IsOk());

  // As with the files, generation 1 has the bare name and later ones append their number.
  for (const char* name : {"db-key", "db-key.2"}) {
    auto stored = items->get_password("org.orvel.test", name);
    ASSERT_TRUE(stored && *stored) << name;
    EXPECT_EQ((*stored)->view(), kUpper) << name;
  }
  auto active = items->get_password("org.orvel.test", "db-key-active");
  ASSERT_TRUE(active && *active);
  EXPECT_EQ((*active)->view(), "2");
  auto loaded = keys.load(2);
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_TRUE(**loaded == *first);
  EXPECT_THAT(keys.active(), IsOkAndHolds(2u));

  struct Case {
    const char* text;
    std::optional<std::uint32_t> generation;
  };
  // Stricter than the key-active file: surrounding white space is refused, so " 3\n" fails here
  // while " 7 " is accepted there. One leading plus sign still passes, and 4294967296 is one past
  // the 32-bit range.
  const Case cases[] = {{"3", 3u},
                        {" 3\n", std::nullopt},
                        {"3\u3000", std::nullopt},
                        {"+4", 4u},
                        {"++4", std::nullopt},
                        {"2x", std::nullopt},
                        {"-1", std::nullopt},
                        {"x", std::nullopt},
                        {"4294967296", std::nullopt}};
  for (const auto& c : cases) {
    ASSERT_THAT(items->set_password("org.orvel.test", "db-key-active", c.text), IsOk());
    auto generation = keys.active();
    if (c.generation) {
      EXPECT_THAT(generation, IsOkAndHolds(*c.generation)) << c.text;
    } else {
      ASSERT_FALSE(generation) << c.text;
      EXPECT_EQ(generation.error().display(), "key store: no active key") << c.text;
    }
  }
  // Spoils a stored item behind the key store's back. The item can be read, so the failure is
  // from_hex's kInvalid and not a key store error.
  ASSERT_THAT(items->set_password("org.orvel.test", "db-key.2", "not hex"), IsOk());
  EXPECT_THAT(keys.load(2), ErrorIs(testing::HasKind(StoreErrorKind::kInvalid)));
  ASSERT_THAT(keys.remove(2), IsOk());
  EXPECT_THAT(keys.remove(2), IsOk());
  EXPECT_THAT(keys.load(2), IsOkAndHolds(std::nullopt));
}

// Items that cannot be read, written or removed: each failure is the key store's error
// "keychain", whatever the item store said, and never reads as an absent key.
TEST(CredentialKeyStore, EveryItemFailureIsTheKeychainError) {
  orvel::testing::TempDir dir;
  auto items = std::make_shared<FileCredentialStore>(dir.path() / "items");
  for (const char* name : {"db-key", "db-key-active"}) {
    // A folder that is not empty sits where the item's file belongs. It cannot be read as a file,
    // replaced by one or deleted as one, so a single setup makes all the operations fail.
    std::filesystem::create_directories(items->item_path("org.orvel.test", name) / "held");
  }
  CredentialKeyStore keys(items, "org.orvel.test");
  auto key = DbKey::from_hex(kLower);
  ASSERT_TRUE(key);
  // Generic because the results hold different value types. An unexpected success becomes the text
  // "success", which shows up plainly in the failed comparison.
  const auto keychain = [](const auto& result) {
    return result ? std::string("success") : result.error().display();
  };
  EXPECT_EQ(keychain(keys.load(1)), "key store: keychain");
  EXPECT_EQ(keychain(keys.store(1, *key)), "key store: keychain");
  EXPECT_EQ(keychain(keys.remove(1)), "key store: keychain");
  EXPECT_EQ(keychain(keys.active()), "key store: keychain");
  EXPECT_EQ(keychain(keys.set_active(1)), "key store: keychain");
}

// Keys made while no Secret Service answered stay readable once one does; the Secret
// Service's items stand in for it here (their own store is a real credential store).
TEST(OpenKeyStore, TheFolderStaysInUseWhileItHoldsTheOnlyActiveKey) {
  struct Case {
    const char* name;
    bool items;       // a Secret Service answers
    bool folder_key;  // the folder holds the active key
    bool items_key;   // the Secret Service holds an active key
    bool chose_folder;
  };
  // The folder wins when there is no Secret Service or when it alone holds an active key. With no
  // key anywhere, or keys in both, the items win.
  const Case cases[] = {
      {"no Secret Service", false, false, false, true},
      {"keys made before the Secret Service answered", true, true, false, true},
      {"a first start with a Secret Service", true, false, false, false},
      {"keys in both", true, true, true, false},
  };
  auto key = DbKey::from_hex(kLower);
  ASSERT_TRUE(key);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    orvel::testing::TempDir dir;
    if (c.folder_key) {
      DirKeyStore folder(dir.path() / "keys", "orvel");
      // Storing is enough: with no key-active file the folder reports generation 1 as active.
      ASSERT_THAT(folder.store(1, *key), IsOk());
    }
    std::shared_ptr<CredentialStore> items;
    // A null pointer stands for a Secret Service that does not answer. A row with items_key must
    // therefore set items too, because the store built below works on it.
    if (c.items) items = std::make_shared<FileCredentialStore>(dir.path() / "items");
    if (c.items_key) {
      CredentialKeyStore held(items, "org.orvel.test");
      ASSERT_THAT(held.store(1, *key), IsOk());
      // The items need this extra call, as a stored key without an active item does not count as
      // active.
      ASSERT_THAT(held.set_active(1), IsOk());
    }
    auto keys = key_store_over(items, dir.path() / "keys", "org.orvel.test");
    EXPECT_EQ(dynamic_cast<DirKeyStore*>(keys.get()) != nullptr, c.chose_folder);
    // Whichever store was picked must hand back the existing key. In the first-start case there is
    // none to load.
    if (c.folder_key || c.items_key) {
      auto generation = keys->active();
      ASSERT_TRUE(generation);
      auto loaded = keys->load(*generation);
      ASSERT_TRUE(loaded && *loaded);
      EXPECT_TRUE(**loaded == *key);
    }
  }
}

TEST(OpenKeyStore, DefaultFolderIsUnderTheConfigHome) {
  ScopedEnv config("XDG_CONFIG_HOME", "/home/someone/.cfg");
  EXPECT_EQ(default_key_dir(), std::filesystem::path("/home/someone/.cfg/orvel/keys"));
  // A relative path is ignored and the folder falls back to ".config" under HOME. This guard saves
  // the value set by the one above; destruction in reverse order restores that first and the
  // original last.
  ScopedEnv relative("XDG_CONFIG_HOME", "relative/path");
  ScopedEnv home("HOME", "/home/someone");
  EXPECT_EQ(default_key_dir(), std::filesystem::path("/home/someone/.config/orvel/keys"));
}

}  // namespace
}  // namespace orvel::store
