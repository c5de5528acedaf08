// The database key and the key stores. A DbKey is the 32-byte raw page key; its
// bytes, and every text that carries them in hex, are wiped when released. A KeyStore
// keeps keys by generation and remembers the active one.
//
//   orvel::store::DirKeyStore keys(dir, "dev");
//   auto gen = keys.active();
//   auto key = keys.load(*gen);  // std::optional<DbKey> on success
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "orvel/store/error.h"

namespace orvel::store {

// A text holding secret material: overwritten with zero bytes over its whole allocated
// length when released. Built with its final capacity reserved so it never reallocates.
class SecretText {
 public:
  SecretText() = default;
  explicit SecretText(std::size_t capacity) { text_.reserve(capacity); }
  SecretText(SecretText&& other) noexcept;
  SecretText& operator=(SecretText&& other) noexcept;
  SecretText(const SecretText&) = delete;
  SecretText& operator=(const SecretText&) = delete;
  ~SecretText();

  std::string_view view() const { return text_; }
  const char* c_str() const { return text_.c_str(); }
  std::size_t size() const { return text_.size(); }
  void append(std::string_view part) { text_.append(part); }
  void push_back(char c) { text_.push_back(c); }
  // Wipes the content now (also done by the destructor).
  void wipe();

 private:
  std::string text_;
};

class DbKey {
 public:
  static constexpr std::size_t kSize = 32;

  explicit DbKey(const std::array<std::uint8_t, kSize>& bytes) : bytes_(bytes) {}
  DbKey(const DbKey& other) = default;
  DbKey& operator=(const DbKey& other) = default;
  ~DbKey();

  // 32 bytes of cryptographic randomness (OpenSSL); Io when the generator fails.
  [[nodiscard]] static std::expected<DbKey, StoreError> generate();
  // 64 hex digits in either case, Unicode white space around them ignored; otherwise
  // Invalid "db key must be 64 hex characters".
  [[nodiscard]] static std::expected<DbKey, StoreError> from_hex(std::string_view text);

  // 64 upper-case hex digits.
  SecretText to_hex() const;
  // PRAGMA <name> = "x'<64 digits>'"; with name "key" (open) or "rekey" (re-encrypt).
  SecretText pragma_statement(std::string_view name) const;

  const std::array<std::uint8_t, kSize>& bytes() const { return bytes_; }
  friend bool operator==(const DbKey& a, const DbKey& b);

 private:
  std::array<std::uint8_t, kSize> bytes_;
};

// Keys by generation (the first key of a database is generation 1) and the active
// generation. Implemented over files (DirKeyStore) and over credential items
// (CredentialKeyStore).
class KeyStore {
 public:
  virtual ~KeyStore() = default;
  // The key of that generation, or none when the store has none.
  [[nodiscard]] virtual std::expected<std::optional<DbKey>, StoreError> load(
      std::uint32_t generation) = 0;
  // Stores the key of that generation, replacing an earlier one.
  [[nodiscard]] virtual std::expected<void, StoreError> store(std::uint32_t generation,
                                                              const DbKey& key) = 0;
  // Removes the key of that generation ("delete"); a missing key is no error.
  [[nodiscard]] virtual std::expected<void, StoreError> remove(std::uint32_t generation) = 0;
  [[nodiscard]] virtual std::expected<std::uint32_t, StoreError> active() = 0;
  [[nodiscard]] virtual std::expected<void, StoreError> set_active(std::uint32_t generation) = 0;
};

// Keys as files in one folder: <prefix>.key (generation 1), <prefix>.g<N>.key, and
// <prefix>.key-active (the active generation). Files are 0600; the folder and any
// ancestors the store creates are 0700 whatever the umask. A key file or folder that
// group or others may use is narrowed to owner-only (with a warning in the log) before
// it is read; one that belongs to another user is refused (KeyStore).
class DirKeyStore final : public KeyStore {
 public:
  DirKeyStore(std::filesystem::path dir, std::string prefix);

  const std::filesystem::path& dir() const { return dir_; }
  const std::string& prefix() const { return prefix_; }
  std::filesystem::path key_path(std::uint32_t generation) const;
  std::filesystem::path active_path() const;

  [[nodiscard]] std::expected<std::optional<DbKey>, StoreError> load(
      std::uint32_t generation) override;
  [[nodiscard]] std::expected<void, StoreError> store(std::uint32_t generation,
                                                      const DbKey& key) override;
  [[nodiscard]] std::expected<void, StoreError> remove(std::uint32_t generation) override;
  [[nodiscard]] std::expected<std::uint32_t, StoreError> active() override;
  [[nodiscard]] std::expected<void, StoreError> set_active(std::uint32_t generation) override;

 private:
  // The folder checked (and narrowed) for use; with `create`, made when missing.
  [[nodiscard]] std::expected<void, StoreError> ensure_private_dir(bool create) const;

  std::filesystem::path dir_;
  std::string prefix_;
};

// The generation a key-active text names: decimal digits with an optional leading "+",
// white space around them ignored, at most 4,294,967,295; else KeyStore "malformed
// key-active file".
[[nodiscard]] std::expected<std::uint32_t, StoreError> parse_active_generation(
    std::string_view text);

// Reads a whole small secret file; none when it does not exist. A file that group or
// others may use is narrowed to owner-only first; one another user owns is refused.
[[nodiscard]] std::expected<std::optional<SecretText>, StoreError> read_secret_file(
    const std::filesystem::path& path);

// Durable small-file write: <path>.tmp with mode 0600, written in full, flushed to the
// device, renamed over <path>, then the folder flushed. Missing folders are made 0700. Every
// failure is Io; <path> is never left half-written.
[[nodiscard]] std::expected<void, StoreError> write_atomic(const std::filesystem::path& path,
                                                           std::string_view bytes);
// Deletes <path> (missing is success) and flushes its folder.
[[nodiscard]] std::expected<void, StoreError> remove_durable(const std::filesystem::path& path);
// Flushes a folder's entries to the device.
[[nodiscard]] std::expected<void, StoreError> sync_dir(const std::filesystem::path& folder);

}  // namespace orvel::store
