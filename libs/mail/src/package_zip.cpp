/*
 * Reads ZIP packages held in memory through libzip and XML text through libxml2. ZipArchive::open
 * also walks the central directory itself, and a record's position there serves as the libzip
 * index for the same entry. Names are taken from that walk, lookups go through locate, and content
 * is read through EntryFile under a byte limit. XmlReader turns libxml2 nodes into events: the
 * caller calls next, then asks for the name, text or attributes of the event it got.
 */
#include "package_zip.h"

#include <libxml/xmlreader.h>
#include <zip.h>

#include <algorithm>
#include <array>
#include <unordered_map>

#include "orvel/base/utf8.h"
#include "package_internal.h"

namespace orvel::mail::package {

// The state behind ZipArchive, owned through a unique_ptr. A moved-from archive holds none, so it
// may only be destroyed or assigned to. `records` and `names` run in parallel, and the names
// inside `records` are views into `bytes`.
struct ZipArchive::Handle {
  zip_t* archive = nullptr;
  std::span<const std::uint8_t> bytes;
  std::vector<CentralRecord> records;
  std::vector<std::string> names;  // per record, decoded from its stored bytes
  std::unordered_map<std::string, std::uint64_t> index_of;  // first record of each name
  ~Handle() {
    // Discarding closes the archive without writing anything and also releases its source.
    if (archive != nullptr) zip_discard(archive);
  }
};

namespace {

constexpr std::size_t kEocdBytes = 22;
// The record ends with a comment whose length is a 16-bit field, so it can start at most 22 +
// 65,535 bytes before the end.
constexpr std::size_t kEocdWindow = 22 + 65'535;
// The fixed part of a directory record and, below, of a local header; the name and other fields of
// variable length follow it.
constexpr std::size_t kCentralBytes = 46;
constexpr std::size_t kLocalBytes = 30;

// Repeated names and local headers are not checked here but entry by entry, so that one bad
// entry is reported as such and the rest of the package is still inspected.
zip_t* open_archive(std::span<const std::uint8_t> bytes) {
  zip_error_t error;
  zip_error_init(&error);
  // The zero tells libzip not to free the buffer: the bytes stay the caller's and must remain
  // valid while the archive is open.
  zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  zip_t* archive = nullptr;
  if (source != nullptr) {
    archive = zip_open_from_source(source, ZIP_RDONLY, &error);
    // An opened archive owns its source. When opening fails the source is still ours, and would
    // leak if it were not freed here.
    if (archive == nullptr) zip_source_free(source);
  }
  zip_error_fini(&error);
  return archive;
}

// Owns one opened entry and closes it on destruction; a copy would close it twice. Opening can
// fail, so callers check is_open before reading.
class EntryFile {
 public:
  EntryFile(zip_t* archive, zip_uint64_t index, zip_flags_t flags)
      : file_(zip_fopen_index(archive, index, flags)) {}
  EntryFile(const EntryFile&) = delete;
  EntryFile& operator=(const EntryFile&) = delete;
  ~EntryFile() {
    if (file_ != nullptr) zip_fclose(file_);
  }
  [[nodiscard]] bool is_open() const { return file_ != nullptr; }
  // Appends up to `limit` bytes; false on a read error (bad data, wrong checksum).
  bool read_into(std::string& out, std::uint64_t limit) {
    std::array<char, 65'536> buffer{};
    while (out.size() < limit) {
      // The limit applies to the whole size of `out`, including what it held before. With an empty
      // `out` and a limit of 70,000, the first request is for 65,536 bytes and, if that is filled,
      // the second for 4,464.
      const auto want =
          static_cast<zip_uint64_t>(std::min<std::uint64_t>(buffer.size(), limit - out.size()));
      const zip_int64_t got = zip_fread(file_, buffer.data(), want);
      if (got < 0) return false;
      if (got == 0) break;
      out.append(buffer.data(), static_cast<std::size_t>(got));
    }
    return true;
  }

 private:
  zip_file_t* file_;
};

// The upper half of code page 437; the lower half is ASCII.
constexpr std::array<char16_t, 128> kCp437High = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8, 0x00EF,
    0x00EE, 0x00EC, 0x00C4, 0x00C5, 0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9,
    0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192, 0x00E1, 0x00ED, 0x00F3, 0x00FA,
    0x00F1, 0x00D1, 0x00AA, 0x00BA, 0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556, 0x2555, 0x2563, 0x2551, 0x2557,
    0x255D, 0x255C, 0x255B, 0x2510, 0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F,
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567, 0x2568, 0x2564, 0x2565, 0x2559,
    0x2558, 0x2552, 0x2553, 0x256B, 0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580,
    0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4, 0x03A6, 0x0398, 0x03A9, 0x03B4,
    0x221E, 0x03C6, 0x03B5, 0x2229, 0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248,
    0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,
};

// A stored name as text: UTF-8 when it is, else code page 437. The reader's own names are
// not used: it takes an Info-ZIP Unicode Path field over the stored name, and a document's
// reader goes by the stored name, so a part could pass for another.
std::string decode_name(std::string_view stored) {
  // Pure ASCII is valid UTF-8 and returns here unchanged.
  if (base::is_valid_utf8(stored)) return std::string(stored);
  std::string out;
  for (const char c : stored) {
    // Plain char may be signed; without the cast a high byte would be negative, pass the test
    // below and be appended undecoded.
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x80) {
      out += c;
    } else {
      // Byte 0x81, for example, takes entry 1, U+00FC.
      base::append_utf8(out, kCp437High[b - 0x80]);
    }
  }
  return out;
}

// Whether the entry's local header is where its directory record says, with the same name.
bool local_header_agrees(std::span<const std::uint8_t> bytes, const CentralRecord& record) {
  const std::uint64_t at = record.local_offset;
  // The offset is compared first so that the subtraction cannot wrap when it lies beyond the end.
  if (at > bytes.size() || bytes.size() - at < kLocalBytes) return false;
  if (le32(bytes, at) != 0x04034B50) return false;
  const std::size_t name_length = le16(bytes, at + 26);
  if (name_length != record.name.size() || bytes.size() - at - kLocalBytes < name_length) {
    return false;
  }
  // The stored bytes are compared, not the decoded text, so the two names must be identical byte
  // for byte.
  return as_text(bytes.subspan(at + kLocalBytes, name_length)) == record.name;
}

}  // namespace

std::optional<std::size_t> find_eocd(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < kEocdBytes) return std::nullopt;
  // With 100,000 bytes the search runs down to 100,000 - 65,557 = 34,443; a shorter input is
  // searched down to 0.
  const std::size_t lowest = bytes.size() > kEocdWindow ? bytes.size() - kEocdWindow : 0;
  for (std::size_t at = bytes.size() - kEocdBytes;; --at) {
    if (le32(bytes, at) == 0x06054B50) return at;
    // The test stands before the decrement because `at` is unsigned: going below a lowest position
    // of 0 would wrap.
    if (at == lowest) return std::nullopt;
  }
}

namespace {

// The records of the central directory in archive order, as far as they read.
std::vector<CentralRecord> central_records(std::span<const std::uint8_t> bytes) {
  std::vector<CentralRecord> out;
  const auto eocd = find_eocd(bytes);
  if (!eocd) return out;
  // The end record gives the directory's offset at byte 16 and its number of entries at byte 10.
  std::size_t at = le32(bytes, *eocd + 16);
  for (std::uint16_t i = 0, count = le16(bytes, *eocd + 10); i < count; ++i) {
    // The bounds are tested before the signature is read. A bad record ends the walk, since its
    // lengths are needed to find the next one; the records before it are kept.
    if (at > bytes.size() || bytes.size() - at < kCentralBytes || le32(bytes, at) != 0x02014B50) {
      break;
    }
    const std::size_t name_length = le16(bytes, at + 28);
    if (bytes.size() - at - kCentralBytes < name_length) break;
    out.push_back({as_text(bytes.subspan(at + kCentralBytes, name_length)), le32(bytes, at + 42)});
    // The next record follows the name, the extra field and the comment. A 19-byte name with
    // neither of the others moves on by 46 + 19 = 65 bytes. Lengths that lead past the end are
    // caught by the bounds test on the next turn.
    at += kCentralBytes + name_length + le16(bytes, at + 30) + le16(bytes, at + 32);
  }
  return out;
}

}  // namespace

// These members are defined here because destroying a unique_ptr to Handle needs the complete
// type, which the header only declares.
ZipArchive::ZipArchive(std::unique_ptr<Handle> handle) : handle_(std::move(handle)) {}
ZipArchive::ZipArchive(ZipArchive&&) noexcept = default;
ZipArchive& ZipArchive::operator=(ZipArchive&&) noexcept = default;
ZipArchive::~ZipArchive() = default;

std::optional<ZipArchive> ZipArchive::open(std::span<const std::uint8_t> bytes) {
  zip_t* archive = open_archive(bytes);
  if (archive == nullptr) return std::nullopt;
  auto handle = std::make_unique<Handle>();
  // From here the handle closes the archive, whichever way the function is left.
  handle->archive = archive;
  handle->bytes = bytes;
  handle->records = central_records(bytes);
  handle->names.reserve(handle->records.size());
  for (const CentralRecord& record : handle->records) {
    std::string name = decode_name(record.name);
    // emplace leaves an existing key alone, so the first of several equal names wins: for a, b, a
    // the index of "a" stays 0. The name is copied here before it is moved into the list, whose
    // size is still this record's index.
    handle->index_of.emplace(name, handle->names.size());
    handle->names.push_back(std::move(name));
  }
  return ZipArchive(std::move(handle));
}

// This is libzip's count and may exceed the number of records walked; entry() gives nothing for an
// index beyond those.
std::uint64_t ZipArchive::entry_count() const {
  const zip_int64_t count = zip_get_num_entries(handle_->archive, 0);
  return count < 0 ? 0 : static_cast<std::uint64_t>(count);
}

std::optional<EntryInfo> ZipArchive::entry(std::uint64_t index) const {
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(handle_->archive, index, 0, &st) != 0) return std::nullopt;
  if (index >= handle_->records.size() ||
      !local_header_agrees(handle_->bytes, handle_->records[index])) {
    return std::nullopt;
  }
  EntryInfo info;
  info.name = handle_->names[index];
  // libzip marks in `valid` which fields it filled in. An unknown size is reported as 0, so 0 does
  // not prove that an entry is empty.
  info.encrypted =
      (st.valid & ZIP_STAT_ENCRYPTION_METHOD) != 0 && st.encryption_method != ZIP_EM_NONE;
  info.compressed_size = (st.valid & ZIP_STAT_COMP_SIZE) != 0 ? st.comp_size : 0;
  info.size = (st.valid & ZIP_STAT_SIZE) != 0 ? st.size : 0;
  // Encrypted entries are opened raw: only whether they can be opened matters here.
  const EntryFile file(handle_->archive, index, info.encrypted ? ZIP_FL_ENCRYPTED : 0);
  // The entry is opened as a trial and closed again; none of its content is read here.
  if (!file.is_open()) return std::nullopt;
  return info;
}

// The comparison is exact, including case. The result can be passed to libzip as an entry index.
std::optional<std::uint64_t> ZipArchive::locate(std::string_view name) const {
  const auto found = handle_->index_of.find(std::string(name));
  if (found == handle_->index_of.end()) return std::nullopt;
  return found->second;
}

EntryRead ZipArchive::read_entry(std::string_view name, std::uint64_t& budget) const {
  const auto index = locate(name);
  // An absent entry is a success with an empty optional, so the caller decides whether it matters.
  if (!index) return std::optional<std::string>{};
  const std::uint64_t cap = std::min(kMaxPartBytes, budget);
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(handle_->archive, *index, 0, &st) != 0) {
    return std::unexpected(PackageIssue::kMalformed);
  }
  // A stated size that is too large is refused before anything is decompressed. The stated size
  // may be wrong, so the bytes actually read are checked again below.
  if ((st.valid & ZIP_STAT_SIZE) != 0 && st.size > cap) {
    return std::unexpected(PackageIssue::kTooLarge);
  }
  EntryFile file(handle_->archive, *index, 0);
  if (!file.is_open()) return std::unexpected(PackageIssue::kMalformed);
  std::string out;
  // One byte beyond the cap separates a part that fits exactly from one that is too long. With a
  // cap of 1,000, reading 1,000 bytes is accepted and 1,001 gives kTooLarge.
  const bool ok = file.read_into(out, cap + 1);
  // The budget pays for the bytes read even if the read then fails. The minimum prevents wrapping:
  // with 1,000 left and 1,001 read, it drops to 0.
  budget -= std::min<std::uint64_t>(budget, out.size());
  if (!ok) return std::unexpected(PackageIssue::kMalformed);
  if (out.size() > cap) return std::unexpected(PackageIssue::kTooLarge);
  return std::optional<std::string>(std::move(out));
}

// Works apart from the budget and kMaxPartBytes; `limit` is the sole bound. An entry shorter than
// the limit is returned whole.
std::optional<std::string> ZipArchive::read_head(std::string_view name, std::size_t limit) const {
  const auto index = locate(name);
  if (!index) return std::nullopt;
  EntryFile file(handle_->archive, *index, 0);
  if (!file.is_open()) return std::nullopt;
  std::string out;
  if (!file.read_into(out, limit)) return std::nullopt;
  return out;
}

// "w:document" gives "document"; a name without a colon is returned unchanged.
std::string_view local_part(std::string_view qualified) {
  const std::size_t colon = qualified.find(':');
  return colon == std::string_view::npos ? qualified : qualified.substr(colon + 1);
}

// Keeps the text alive for as long as the parser reads from it; the destructor body frees the
// reader before the members go. `name` and `value` are copies of the current node's strings, so
// views of them last until next() overwrites them.
struct XmlReader::Handle {
  std::string text;
  xmlTextReaderPtr reader = nullptr;
  std::string name;
  std::string value;
  ~Handle() {
    if (reader != nullptr) xmlFreeTextReader(reader);
  }
};

namespace {

// Keeps libxml2 from printing errors; a failed parse still shows as a negative status in next().
void ignore_xml_error(void*, xmlErrorPtr) {}

// libxml2 gives null for a node without a name or value, and a string_view must not be built from
// null.
std::string_view as_view(const xmlChar* text) {
  return text == nullptr ? std::string_view{}
                         : std::string_view(reinterpret_cast<const char*>(text));
}

}  // namespace

// No DTD is loaded, no entity is substituted and nothing is fetched from the network:
// references stay references and reach the caller as their own events.
XmlReader::XmlReader(std::string_view text, Limits limits) : handle_(std::make_unique<Handle>()) {
  // A function-local static runs the parser's global set-up once, even when several threads create
  // their first reader together.
  static const bool initialised = [] {
    xmlInitParser();
    return true;
  }();
  (void)initialised;
  handle_->text = std::string(text);
  // The text was decoded as UTF-8 already: an encoding the declaration names would decode
  // its characters a second time.
  const int options = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING |
                      XML_PARSE_IGNORE_ENC | (limits == Limits::kWholeText ? XML_PARSE_HUGE : 0);
  handle_->reader = xmlReaderForMemory(handle_->text.data(), static_cast<int>(handle_->text.size()),
                                       nullptr, "UTF-8", options);
  // If the reader could not be created it stays null, and next() answers kError.
  if (handle_->reader != nullptr) {
    xmlTextReaderSetStructuredErrorHandler(handle_->reader, ignore_xml_error, nullptr);
  }
}

XmlReader::~XmlReader() = default;

XmlReader::Event XmlReader::next() {
  xmlTextReaderPtr reader = handle_->reader;
  if (reader == nullptr) return Event::kError;
  const int status = xmlTextReaderRead(reader);
  if (status < 0) return Event::kError;
  if (status == 0) return Event::kDone;
  switch (xmlTextReaderNodeType(reader)) {
    case XML_READER_TYPE_ELEMENT:
      handle_->name = local_part(as_view(xmlTextReaderConstName(reader)));
      // libxml2 sends no end node for a self-closed element, so kEmpty stands for both start and
      // end. A caller that tracks depth must not wait for a kEnd.
      return xmlTextReaderIsEmptyElement(reader) == 1 ? Event::kEmpty : Event::kStart;
    case XML_READER_TYPE_END_ELEMENT:
      handle_->name = local_part(as_view(xmlTextReaderConstName(reader)));
      return Event::kEnd;
    case XML_READER_TYPE_TEXT:
    case XML_READER_TYPE_WHITESPACE:
    case XML_READER_TYPE_SIGNIFICANT_WHITESPACE:
      handle_->value = as_view(xmlTextReaderConstValue(reader));
      return Event::kText;
    case XML_READER_TYPE_DOCUMENT_TYPE:
      // Office parts never carry a document type; one that does could declare entities
      // built to expand without bound, so it is refused before any is used.
      return Event::kError;
    case XML_READER_TYPE_ENTITY_REFERENCE:
      handle_->name = as_view(xmlTextReaderConstName(reader));
      return Event::kReference;
    case XML_READER_TYPE_PROCESSING_INSTRUCTION:
      handle_->name = as_view(xmlTextReaderConstName(reader));
      handle_->value = as_view(xmlTextReaderConstValue(reader));
      return Event::kInstruction;
    // Comments, for example, end up here. The name and text still hold values from an earlier
    // event, so they mean nothing for kOther.
    default:
      return Event::kOther;
  }
}

std::string_view XmlReader::local_name() const { return handle_->name; }

std::string_view XmlReader::text() const { return handle_->value; }

// Returns copies, which stay valid after next(). Namespace declarations are listed as well, so
// "xmlns:r" appears under the name "r", and attributes that differ only in prefix appear under the
// same name.
std::vector<std::pair<std::string, std::string>> XmlReader::attributes() const {
  std::vector<std::pair<std::string, std::string>> out;
  xmlTextReaderPtr reader = handle_->reader;
  if (reader == nullptr || xmlTextReaderMoveToFirstAttribute(reader) != 1) return out;
  do {
    out.emplace_back(local_part(as_view(xmlTextReaderConstName(reader))),
                     as_view(xmlTextReaderConstValue(reader)));
  } while (xmlTextReaderMoveToNextAttribute(reader) == 1);
  // The loop leaves the cursor on an attribute; it goes back to the element so that later calls
  // see the element again.
  xmlTextReaderMoveToElement(reader);
  return out;
}

}  // namespace orvel::mail::package
