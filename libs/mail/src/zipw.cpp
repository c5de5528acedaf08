/*
 * Builds a ZIP archive wholly in memory. write_zip deflates each file, writes a local header, name
 * and data into one Buffer, and keeps an Entry with the sizes, checksum and offset. After the loop
 * it walks those entries again to write the central directory, then the end record pointing at it.
 * The format's plain 16 and 32-bit fields are used throughout, so input that would not fit them is
 * refused with nullopt and no partial archive is returned.
 */
#include "orvel/mail/zipw.h"

#include <zlib.h>

#include <algorithm>
#include <limits>
#include <set>
#include <string_view>

#include "orvel/base/ascii.h"

namespace orvel::mail::zipw {
namespace {

constexpr std::size_t kMaxNameBytes = 65'505;
// Exclusive limit: 0xFFFFFFFF itself is refused, because ZIP readers take that value in a 32-bit
// field as a pointer to ZIP64 data.
constexpr std::uint64_t kMaxEntryBytes = 0xFFFFFFFFull;
constexpr std::uint16_t kVersion = 20;
// The high byte 3 names Unix as the host system, which tells readers to look for a file mode in
// the upper half of the external attributes.
constexpr std::uint16_t kMadeByUnix = (3 << 8) | kVersion;
constexpr std::uint16_t kDeflate = 8;
constexpr std::uint16_t kUtf8Flag = 1 << 11;
constexpr std::uint16_t kDosDate = 0x0021;  // 1980-01-01
constexpr std::uint16_t kDosTime = 0;
constexpr std::uint32_t kUnixMode = 0100600;
constexpr int kLevel = 6;

class Buffer {
 public:
  // Low byte first, as ZIP requires: u32(0x04034b50) comes out as 50 4b 03 04, the bytes "PK\3\4".
  void u16(std::uint16_t v) {
    bytes_.push_back(static_cast<std::uint8_t>(v));
    bytes_.push_back(static_cast<std::uint8_t>(v >> 8));
  }
  void u32(std::uint32_t v) {
    u16(static_cast<std::uint16_t>(v));
    u16(static_cast<std::uint16_t>(v >> 16));
  }
  void append(std::string_view s) { bytes_.insert(bytes_.end(), s.begin(), s.end()); }
  void append(const std::vector<std::uint8_t>& b) {
    bytes_.insert(bytes_.end(), b.begin(), b.end());
  }
  std::size_t size() const { return bytes_.size(); }
  std::vector<std::uint8_t> take() { return std::move(bytes_); }

 private:
  std::vector<std::uint8_t> bytes_;
};

struct Entry {
  // Points into the caller's ZipFile, so an Entry must not outlive the files argument.
  std::string_view name;
  std::uint16_t flags = 0;
  std::uint32_t crc = 0;
  std::uint32_t compressed = 0;
  std::uint32_t size = 0;
  std::uint32_t offset = 0;
};

// Raw deflate (no zlib header) at the fixed level.
std::optional<std::vector<std::uint8_t>> deflate_raw(const std::vector<std::uint8_t>& input) {
  // Zeroing the struct leaves the allocator hooks null, which makes zlib use its default ones.
  z_stream stream{};
  if (deflateInit2(&stream, kLevel, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return std::nullopt;
  }
  // The bound passes 32 bits for content close to 4 GiB, while an entry's compressed size must
  // stay below that anyway: the buffer is capped there rather than cut short by the cast.
  const uLong bound = deflateBound(&stream, static_cast<uLong>(input.size()));
  std::vector<std::uint8_t> out(
      std::min<uLong>(bound, static_cast<uLong>(std::numeric_limits<uInt>::max())));
  stream.next_in = const_cast<Bytef*>(input.data());
  stream.avail_in = static_cast<uInt>(input.size());
  stream.next_out = out.data();
  stream.avail_out = static_cast<uInt>(out.size());
  // One call with Z_FINISH has to consume all input and fit all output; any result but
  // Z_STREAM_END counts as failure.
  const int rc = deflate(&stream, Z_FINISH);
  const std::size_t written = stream.total_out;
  deflateEnd(&stream);
  if (rc != Z_STREAM_END) return std::nullopt;
  out.resize(written);
  return out;
}

// Local and central headers share this run of fields in the same order, so each caller writes only
// what comes before and after it.
void write_header_fields(Buffer& out, const Entry& e) {
  out.u16(kVersion);
  out.u16(e.flags);
  out.u16(kDeflate);
  out.u16(kDosTime);
  out.u16(kDosDate);
  out.u32(e.crc);
  out.u32(e.compressed);
  out.u32(e.size);
  out.u16(static_cast<std::uint16_t>(e.name.size()));
  out.u16(0);  // extra field length
}

}  // namespace

std::optional<std::vector<std::uint8_t>> write_zip(const std::vector<ZipFile>& files) {
  Buffer out;
  std::vector<Entry> entries;
  std::set<std::string_view> names;
  for (const ZipFile& file : files) {
    if (file.name.size() >= kMaxNameBytes || file.content.size() >= kMaxEntryBytes) {
      return std::nullopt;
    }
    // Names are compared byte for byte: a second "a.txt" fails the whole archive, while "A.txt" is
    // a different name.
    if (!names.insert(file.name).second) return std::nullopt;
    const auto data = deflate_raw(file.content);
    if (!data || data->size() >= kMaxEntryBytes || out.size() >= kMaxEntryBytes) {
      return std::nullopt;
    }
    Entry e;
    e.name = file.name;
    e.flags = base::is_ascii(file.name) ? 0 : kUtf8Flag;
    e.crc = static_cast<std::uint32_t>(
        crc32_z(0, file.content.data(), static_cast<z_size_t>(file.content.size())));
    e.compressed = static_cast<std::uint32_t>(data->size());
    e.size = static_cast<std::uint32_t>(file.content.size());
    // Taken before the signature is written. With a 5-byte name and 7 bytes of data the first
    // entry takes 30 + 5 + 7 bytes, so the second one's offset is 42.
    e.offset = static_cast<std::uint32_t>(out.size());
    out.u32(0x04034b50);
    write_header_fields(out, e);
    out.append(e.name);
    out.append(*data);
    entries.push_back(e);
  }
  // The check in the loop ran before the last entry was appended, so the size is tested again
  // before it is narrowed.
  if (out.size() >= kMaxEntryBytes || entries.size() > 0xFFFF) return std::nullopt;
  const auto directory_offset = static_cast<std::uint32_t>(out.size());
  for (const Entry& e : entries) {
    out.u32(0x02014b50);
    out.u16(kMadeByUnix);
    write_header_fields(out, e);
    out.u16(0);  // comment length
    out.u16(0);  // disk number
    out.u16(0);  // internal attributes
    // The mode is octal: 0100600 is 0x8180, a regular file its owner may read and write, and the
    // shift gives 0x81800000.
    out.u32(kUnixMode << 16);
    out.u32(e.offset);
    out.append(e.name);
  }
  if (out.size() >= kMaxEntryBytes) return std::nullopt;
  const auto directory_size = static_cast<std::uint32_t>(out.size() - directory_offset);
  out.u32(0x06054b50);
  out.u16(0);
  out.u16(0);
  out.u16(static_cast<std::uint16_t>(entries.size()));
  out.u16(static_cast<std::uint16_t>(entries.size()));
  out.u32(directory_size);
  out.u32(directory_offset);
  out.u16(0);  // comment length
  return out.take();
}

}  // namespace orvel::mail::zipw
