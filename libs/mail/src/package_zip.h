// The ZIP reader and XML reader under package inspection and text extraction: libzip over
// the bytes in memory, and libxml2's pull reader with network and entity loading off.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orvel/mail/package_issue.h"

namespace orvel::mail::package {

// Largest part `read_entry` delivers, whatever the budget.
inline constexpr std::uint64_t kMaxPartBytes = 16'777'216;

// The end-of-central-directory record nearest the end, within the last 22 + 65,535 bytes.
[[nodiscard]] std::optional<std::size_t> find_eocd(std::span<const std::uint8_t> bytes);

// One record of the central directory: its stored name bytes and its local header's offset.
struct CentralRecord {
  std::string_view name;
  std::uint64_t local_offset = 0;
};

struct EntryInfo {
  std::string name;  // the stored name: UTF-8, or decoded from code page 437 when it is not
  bool encrypted = false;
  std::uint64_t compressed_size = 0;
  std::uint64_t size = 0;
};

// Absent when no entry has the name; an issue when it cannot be delivered.
using EntryRead = std::expected<std::optional<std::string>, PackageIssue>;

class ZipArchive {
 public:
  // The archive held in `bytes` (which must outlive it), or nothing when it is refused.
  [[nodiscard]] static std::optional<ZipArchive> open(std::span<const std::uint8_t> bytes);

  ZipArchive(ZipArchive&&) noexcept;
  ZipArchive& operator=(ZipArchive&&) noexcept;
  ~ZipArchive();

  [[nodiscard]] std::uint64_t entry_count() const;
  // The entry opened by index (its local header read and checked) and described; nothing
  // when it cannot be opened or its name cannot be decoded.
  [[nodiscard]] std::optional<EntryInfo> entry(std::uint64_t index) const;
  // The content of the entry with exactly this stored name, within min(16 MiB, budget);
  // the budget is lowered by the bytes read.
  [[nodiscard]] EntryRead read_entry(std::string_view name, std::uint64_t& budget) const;
  // At most `limit` leading content bytes of the named entry; nothing when it cannot be
  // opened or read.
  [[nodiscard]] std::optional<std::string> read_head(std::string_view name,
                                                     std::size_t limit) const;

 private:
  struct Handle;
  explicit ZipArchive(std::unique_ptr<Handle> handle);
  // The index of the first entry whose stored name, decoded, is exactly `name`.
  [[nodiscard]] std::optional<std::uint64_t> locate(std::string_view name) const;
  std::unique_ptr<Handle> handle_;
};

// A pull reader over one XML text. Local names drop any namespace prefix.
class XmlReader {
 public:
  enum class Event : std::uint8_t {
    kStart,
    kEnd,
    kEmpty,
    kText,
    kReference,
    kInstruction,
    kOther,
    kDone,
    kError
  };

  // How far the parser's own size limits reach.
  enum class Limits : std::uint8_t {
    kOrdinary,
    // No text-node or depth cap below the input's own size: only for a text that holds no
    // document type, so that no entity can be declared to expand.
    kWholeText,
  };

  explicit XmlReader(std::string_view text, Limits limits = Limits::kOrdinary);
  XmlReader(const XmlReader&) = delete;
  XmlReader& operator=(const XmlReader&) = delete;
  ~XmlReader();

  Event next();
  // The element's local name (kStart, kEnd, kEmpty), the reference's name (kReference) or
  // the processing instruction's target (kInstruction).
  [[nodiscard]] std::string_view local_name() const;
  // The text of a kText event, or the data of a kInstruction.
  [[nodiscard]] std::string_view text() const;
  // The attributes of a kStart or kEmpty element, unescaped, by local name.
  [[nodiscard]] std::vector<std::pair<std::string, std::string>> attributes() const;

 private:
  struct Handle;
  std::unique_ptr<Handle> handle_;
};

// The local name of a qualified name: the part after its prefix and colon.
[[nodiscard]] std::string_view local_part(std::string_view qualified);

}  // namespace orvel::mail::package
