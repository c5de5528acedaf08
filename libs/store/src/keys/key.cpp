/*
 * Holds secrets in memory, moves them to and from disk, and builds the folder-based key store on
 * both. SecretText and DbKey wipe their bytes when they go away, and the code around them reserves
 * buffers in advance and cleanses its scratch arrays. read_secret_file(), write_atomic() and
 * remove_durable() are the only routes DirKeyStore uses for its files. A store goes from a private
 * folder through hex text to an atomic write; a load runs the same way back, with a UTF-8 check
 * before the hex is parsed.
 */
#include "orvel/store/key.h"

#include "orvel/base/ascii.h"
#include "orvel/base/expected.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <limits>
#include <utility>

#include "orvel/base/log.h"
#include "orvel/base/unicode_space.h"
#include "orvel/base/utf8.h"

namespace orvel::store {

namespace {

constexpr const char* kBadHex = "db key must be 64 hex characters";
constexpr std::string_view kKeysTarget = "orvel_store::key_store";

// Must be called before anything else that may change errno, such as close(); several paths below
// save its result first for that reason.
std::error_code last_error() { return {errno, std::generic_category()}; }

// A key file or folder must belong to this user and be closed to everyone else. One that
// others may read or write is narrowed to owner-only (and the fact logged): the key may
// already have been seen, but it is not left open any longer.
std::expected<void, StoreError> keep_private(int fd, const struct stat& st,
                                             const std::filesystem::path& path, mode_t owner_only) {
  // Ownership is tested before the mode, since only the owner or a privileged process may change
  // the mode.
  if (st.st_uid != ::geteuid())
    return std::unexpected(StoreError::key_store(path.string() + " belongs to another user"));
  // 077 covers all group and other bits: 0600 passes, while 0644 leaves 044 and is narrowed.
  if ((st.st_mode & 077) == 0) return {};
  // Works on the open descriptor, so the file that was checked is the one changed, even if the
  // path is renamed meanwhile.
  if (::fchmod(fd, owner_only) != 0)
    return std::unexpected(
        StoreError::key_store(path.string() + " is open to other users and cannot be narrowed"));
  log::warn(kKeysTarget, "key file open to other users narrowed to owner-only",
            {{"path", path.string()}});
  return {};
}

}  // namespace

// Reads a whole small file into a secret text; none when it does not exist.
std::expected<std::optional<SecretText>, StoreError> read_secret_file(
    const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    // Only a missing file counts as "none". Other failures, such as a denied open, are reported so
    // that they are not mistaken for an absent key.
    if (errno == ENOENT) return std::optional<SecretText>{};
    return std::unexpected(StoreError::io(last_error(), path.string()));
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    auto ec = last_error();
    ::close(fd);
    return std::unexpected(StoreError::io(ec, path.string()));
  }
  // Runs before the first read, so no byte is taken from a file that belongs to someone else or
  // stays open to others.
  if (auto kept = keep_private(fd, st, path, 0600); !kept) {
    ::close(fd);
    return std::unexpected(kept.error());
  }
  // Reserve once so the secret never moves to a second, unwiped buffer.
  std::size_t cap = static_cast<std::size_t>(st.st_size) + 64;
  SecretText text(cap);
  char buf[64];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      auto ec = last_error();
      OPENSSL_cleanse(buf, sizeof buf);
      ::close(fd);
      return std::unexpected(StoreError::io(ec, path.string()));
    }
    if (n == 0) break;
    // Going past the reserved room would make the string reallocate and leave an unwiped copy
    // behind, so the read is given up instead.
    if (text.size() + static_cast<std::size_t>(n) > cap) {
      OPENSSL_cleanse(buf, sizeof buf);
      ::close(fd);
      return std::unexpected(StoreError::io(path.string() + ": file grew while read"));
    }
    text.append(std::string_view(buf, static_cast<std::size_t>(n)));
  }
  OPENSSL_cleanse(buf, sizeof buf);
  ::close(fd);
  return std::optional<SecretText>(std::move(text));
}

namespace {

std::expected<void, StoreError> fsync_fd(int fd, const std::filesystem::path& what) {
  while (::fsync(fd) != 0) {
    // A signal may interrupt the flush; it is simply tried again. Every other error is final.
    if (errno != EINTR)
      return std::unexpected(StoreError::io(last_error(), "flush " + what.string()));
  }
  return {};
}

// A bare file name has an empty parent, which open() would reject; "." names the same folder.
std::filesystem::path parent_or_dot(const std::filesystem::path& path) {
  auto parent = path.parent_path();
  return parent.empty() ? std::filesystem::path(".") : parent;
}

// Creates `dir` and its missing ancestors owner-only, whatever the process umask.
// Folders that exist already keep their modes.
std::expected<void, StoreError> create_private_dirs(const std::filesystem::path& dir) {
  std::filesystem::path built;
  // `built` grows by one component per turn: for "/a/b" it is "/", "/a", then "/a/b".
  for (const auto& part : dir) {
    built /= part;
    if (::mkdir(built.c_str(), 0700) == 0) {
      // The umask may have taken bits away, never added: set the mode exactly.
      if (::chmod(built.c_str(), 0700) != 0)
        return std::unexpected(StoreError::io(last_error(), "chmod " + built.string()));
    } else if (errno != EEXIST) {
      return std::unexpected(StoreError::io(last_error(), "create " + built.string()));
    }
  }
  // EEXIST is also what mkdir() reports for a plain file of that name, so the last component is
  // checked to be a folder. stat() follows links, so a link to a folder passes.
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return std::unexpected(
        StoreError::io(std::make_error_code(std::errc::not_a_directory), "create " + dir.string()));
  return {};
}

}  // namespace

SecretText::SecretText(SecretText&& other) noexcept { *this = std::move(other); }

SecretText& SecretText::operator=(SecretText&& other) noexcept {
  // Without this test a self-move would wipe the very text it should keep.
  if (this != &other) {
    wipe();
    // Swap and wipe rather than a plain move: a short string is stored inside the object, and its
    // characters could remain in the source after a move.
    text_.swap(other.text_);
    other.wipe();
  }
  return *this;
}

SecretText::~SecretText() { wipe(); }

void SecretText::wipe() {
  // Covers the capacity and not just the size, since bytes of earlier, longer text may lie beyond
  // the current end. clear() alone would only reset the length.
  if (text_.capacity() > 0) OPENSSL_cleanse(text_.data(), text_.capacity());
  text_.clear();
}

DbKey::~DbKey() { OPENSSL_cleanse(bytes_.data(), bytes_.size()); }

bool operator==(const DbKey& a, const DbKey& b) {
  // Compares in a time that does not depend on where the keys differ, unlike memcmp() or the
  // array's own ==.
  return CRYPTO_memcmp(a.bytes_.data(), b.bytes_.data(), DbKey::kSize) == 0;
}

std::expected<DbKey, StoreError> DbKey::generate() {
  std::array<std::uint8_t, kSize> bytes{};
  // RAND_bytes() reports success as exactly 1; any other result means the bytes must not be used
  // as a key.
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1)
    return std::unexpected(StoreError::io("random generator failed"));
  DbKey key(bytes);
  OPENSSL_cleanse(bytes.data(), bytes.size());
  return key;
}

std::expected<DbKey, StoreError> DbKey::from_hex(std::string_view text) {
  // Lets a key file end in a line break. White space between digits is still refused, by the
  // length or the digit test.
  text = base::trim_unicode_space(text);
  if (text.size() != 2 * kSize) return std::unexpected(StoreError::invalid(kBadHex));
  std::array<std::uint8_t, kSize> bytes{};
  for (std::size_t i = 0; i < kSize; ++i) {
    int hi = base::ascii_hex_value(text[2 * i]);
    int lo = base::ascii_hex_value(text[2 * i + 1]);
    if (hi < 0 || lo < 0) {
      OPENSSL_cleanse(bytes.data(), bytes.size());
      return std::unexpected(StoreError::invalid(kBadHex));
    }
    // Two digits make one byte: "4F" gives 4 and 15, and 4 << 4 | 15 is 0x4F.
    bytes[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  DbKey key(bytes);
  OPENSSL_cleanse(bytes.data(), bytes.size());
  return key;
}

SecretText DbKey::to_hex() const {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  // Exactly two digits per byte are reserved, so push_back() does not reallocate while the secret
  // is being built.
  SecretText out(2 * kSize);
  for (std::uint8_t b : bytes_) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0xF]);
  }
  return out;
}

SecretText DbKey::pragma_statement(std::string_view name) const {
  SecretText out(name.size() + 2 * kSize + 16);
  out.append("PRAGMA ");
  out.append(name);
  out.append(" = \"x'");
  SecretText hex = to_hex();
  out.append(hex.view());
  out.append("'\";");
  return out;
}

// ---- durable files ----

std::expected<void, StoreError> sync_dir(const std::filesystem::path& folder) {
  // A rename or unlink changes the folder, not the file, so the folder itself has to be flushed
  // for the change to outlast a power loss.
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(StoreError::io(last_error(), "open " + folder.string()));
  auto r = fsync_fd(fd, folder);
  ::close(fd);
  return r;
}

std::expected<void, StoreError> write_atomic(const std::filesystem::path& path,
                                             std::string_view bytes) {
  auto parent = parent_or_dot(path);
  if (auto made = create_private_dirs(parent); !made) return made;
  auto tmp = path;
  // The temporary file sits in the same folder as the target, so the later rename stays within one
  // file system. Until then the target keeps its former content, whichever step fails.
  tmp += ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(StoreError::io(last_error(), "create " + tmp.string()));
  auto fail = [&](const std::string& what) {
    auto err = last_error();
    ::close(fd);
    return std::unexpected(StoreError::io(err, what + " " + tmp.string()));
  };
  // The mode of a pre-existing temporary file is narrowed before any byte lands in it.
  if (::fchmod(fd, 0600) != 0) return fail("chmod");
  std::size_t done = 0;
  while (done < bytes.size()) {
    // write() may take only part of the data; `done` marks where the next call goes on.
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail("write");
    done += static_cast<std::size_t>(n);
  }
  // Flushed before the rename: otherwise a crash could leave the final name pointing at a file
  // whose content had not reached the disk.
  if (auto r = fsync_fd(fd, tmp); !r) {
    ::close(fd);
    return r;
  }
  if (::close(fd) != 0)
    return std::unexpected(StoreError::io(last_error(), "close " + tmp.string()));
  if (::rename(tmp.c_str(), path.c_str()) != 0)
    return std::unexpected(StoreError::io(last_error(), "rename " + tmp.string()));
  // If this fails, the new content is already in place under its name, but that is not yet known
  // to be durable.
  return sync_dir(parent);
}

std::expected<void, StoreError> remove_durable(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) != 0) {
    // A file that is already gone counts as removed, which lets an interrupted clean-up be
    // repeated.
    if (errno == ENOENT) return {};
    return std::unexpected(StoreError::io(last_error(), "remove " + path.string()));
  }
  return sync_dir(parent_or_dot(path));
}

// ---- DirKeyStore ----

DirKeyStore::DirKeyStore(std::filesystem::path dir, std::string prefix)
    : dir_(std::move(dir)), prefix_(std::move(prefix)) {}

// Generation 1 has no number in its name. With prefix "orvel", 1 gives "orvel.key" and 2 gives
// "orvel.g2.key".
std::filesystem::path DirKeyStore::key_path(std::uint32_t generation) const {
  if (generation == 1) return dir_ / (prefix_ + ".key");
  return dir_ / (prefix_ + ".g" + std::to_string(generation) + ".key");
}

std::filesystem::path DirKeyStore::active_path() const { return dir_ / (prefix_ + ".key-active"); }

std::expected<void, StoreError> DirKeyStore::ensure_private_dir(bool create) const {
  if (create) {
    ORVEL_TRY_VOID(create_private_dirs(dir_));
  }
  int fd = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    // When only reading, a missing folder is fine: the read that follows finds no file and reports
    // none.
    if (!create && errno == ENOENT) return {};
    return std::unexpected(StoreError::io(last_error(), dir_.string()));
  }
  struct stat st {};
  std::expected<void, StoreError> kept;
  if (::fstat(fd, &st) != 0) {
    kept = std::unexpected(StoreError::io(last_error(), dir_.string()));
  } else {
    kept = keep_private(fd, st, dir_, 0700);
  }
  ::close(fd);
  return kept;
}

std::expected<std::optional<DbKey>, StoreError> DirKeyStore::load(std::uint32_t generation) {
  ORVEL_TRY_VOID(ensure_private_dir(false));
  ORVEL_TRY(auto text, read_secret_file(key_path(generation)));
  if (!text) return std::optional<DbKey>{};
  if (!base::is_valid_utf8(text->view()))
    return std::unexpected(StoreError::io(key_path(generation).string() + ": not UTF-8"));
  ORVEL_TRY(auto key, DbKey::from_hex(text->view()));
  return std::optional<DbKey>(key);
}

std::expected<void, StoreError> DirKeyStore::store(std::uint32_t generation, const DbKey& key) {
  if (auto r = ensure_private_dir(true); !r) return r;
  SecretText hex = key.to_hex();
  return write_atomic(key_path(generation), hex.view());
}

std::expected<void, StoreError> DirKeyStore::remove(std::uint32_t generation) {
  return remove_durable(key_path(generation));
}

// Accepts white space around the number and one leading '+': "+7" with a line break gives 7. Empty
// text, "++7", "-1" and 4294967296 are errors, the last because from_chars() reports it as out of
// range.
std::expected<std::uint32_t, StoreError> parse_active_generation(std::string_view text) {
  std::string_view digits = base::trim_unicode_space(text);
  if (digits.starts_with('+')) digits.remove_prefix(1);
  std::uint32_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  bool only_digits =
      !digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos;
  if (!only_digits || ec != std::errc{} || end != digits.data() + digits.size())
    return std::unexpected(StoreError::key_store("malformed key-active file"));
  return value;
}

std::expected<std::uint32_t, StoreError> DirKeyStore::active() {
  ORVEL_TRY_VOID(ensure_private_dir(false));
  ORVEL_TRY(auto text, read_secret_file(active_path()));
  // No record means generation 1, the one whose file name carries no number.
  if (!text) return 1u;
  if (!base::is_valid_utf8(text->view()))
    return std::unexpected(StoreError::io(active_path().string() + ": not UTF-8"));
  return parse_active_generation(text->view());
}

std::expected<void, StoreError> DirKeyStore::set_active(std::uint32_t generation) {
  if (auto r = ensure_private_dir(true); !r) return r;
  return write_atomic(active_path(), std::to_string(generation));
}

}  // namespace orvel::store
