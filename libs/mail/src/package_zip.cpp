#include "package_zip.h"

#include <libxml/xmlreader.h>
#include <zip.h>

#include <algorithm>
#include <array>

#include "package_internal.h"

namespace orvel::mail::package {

struct ZipArchive::Handle {
  zip_t* archive = nullptr;
  std::span<const std::uint8_t> bytes;
  std::vector<CentralRecord> records;
  ~Handle() {
    if (archive != nullptr) zip_discard(archive);
  }
};

namespace {

constexpr std::size_t kEocdBytes = 22;
constexpr std::size_t kEocdWindow = 22 + 65'535;
constexpr std::size_t kCentralBytes = 46;
constexpr std::size_t kLocalBytes = 30;

// Repeated names and local headers are not checked here but entry by entry, so that one bad
// entry is reported as such and the rest of the package is still inspected.
zip_t* open_archive(std::span<const std::uint8_t> bytes) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  zip_t* archive = nullptr;
  if (source != nullptr) {
    archive = zip_open_from_source(source, ZIP_RDONLY, &error);
    if (archive == nullptr) zip_source_free(source);
  }
  zip_error_fini(&error);
  return archive;
}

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

std::optional<zip_uint64_t> locate(zip_t* archive, std::string_view name) {
  const std::string key(name);
  if (key.find('\0') != std::string::npos) return std::nullopt;
  const zip_int64_t index = zip_name_locate(archive, key.c_str(), 0);
  if (index < 0) return std::nullopt;
  return static_cast<zip_uint64_t>(index);
}

// Whether the entry's local header is where its directory record says, with the same name.
bool local_header_agrees(std::span<const std::uint8_t> bytes, const CentralRecord& record) {
  const std::uint64_t at = record.local_offset;
  if (at > bytes.size() || bytes.size() - at < kLocalBytes) return false;
  if (le32(bytes, at) != 0x04034B50) return false;
  const std::size_t name_length = le16(bytes, at + 26);
  if (name_length != record.name.size() || bytes.size() - at - kLocalBytes < name_length) {
    return false;
  }
  return as_text(bytes.subspan(at + kLocalBytes, name_length)) == record.name;
}

}  // namespace

std::optional<std::size_t> find_eocd(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < kEocdBytes) return std::nullopt;
  const std::size_t lowest = bytes.size() > kEocdWindow ? bytes.size() - kEocdWindow : 0;
  for (std::size_t at = bytes.size() - kEocdBytes;; --at) {
    if (le32(bytes, at) == 0x06054B50) return at;
    if (at == lowest) return std::nullopt;
  }
}

namespace {

// The records of the central directory in archive order, as far as they read.
std::vector<CentralRecord> central_records(std::span<const std::uint8_t> bytes) {
  std::vector<CentralRecord> out;
  const auto eocd = find_eocd(bytes);
  if (!eocd) return out;
  std::size_t at = le32(bytes, *eocd + 16);
  for (std::uint16_t i = 0, count = le16(bytes, *eocd + 10); i < count; ++i) {
    if (at > bytes.size() || bytes.size() - at < kCentralBytes || le32(bytes, at) != 0x02014B50) {
      break;
    }
    const std::size_t name_length = le16(bytes, at + 28);
    if (bytes.size() - at - kCentralBytes < name_length) break;
    out.push_back({as_text(bytes.subspan(at + kCentralBytes, name_length)), le32(bytes, at + 42)});
    at += kCentralBytes + name_length + le16(bytes, at + 30) + le16(bytes, at + 32);
  }
  return out;
}

}  // namespace

ZipArchive::ZipArchive(std::unique_ptr<Handle> handle) : handle_(std::move(handle)) {}
ZipArchive::ZipArchive(ZipArchive&&) noexcept = default;
ZipArchive& ZipArchive::operator=(ZipArchive&&) noexcept = default;
ZipArchive::~ZipArchive() = default;

std::optional<ZipArchive> ZipArchive::open(std::span<const std::uint8_t> bytes) {
  zip_t* archive = open_archive(bytes);
  if (archive == nullptr) return std::nullopt;
  auto handle = std::make_unique<Handle>();
  handle->archive = archive;
  handle->bytes = bytes;
  handle->records = central_records(bytes);
  return ZipArchive(std::move(handle));
}

std::uint64_t ZipArchive::entry_count() const {
  const zip_int64_t count = zip_get_num_entries(handle_->archive, 0);
  return count < 0 ? 0 : static_cast<std::uint64_t>(count);
}

std::span<const CentralRecord> ZipArchive::records() const { return handle_->records; }

std::optional<EntryInfo> ZipArchive::entry(std::uint64_t index) const {
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(handle_->archive, index, 0, &st) != 0) return std::nullopt;
  if ((st.valid & ZIP_STAT_NAME) == 0 || st.name == nullptr) return std::nullopt;
  if (index >= handle_->records.size() ||
      !local_header_agrees(handle_->bytes, handle_->records[index])) {
    return std::nullopt;
  }
  EntryInfo info;
  info.name = st.name;
  info.encrypted =
      (st.valid & ZIP_STAT_ENCRYPTION_METHOD) != 0 && st.encryption_method != ZIP_EM_NONE;
  info.compressed_size = (st.valid & ZIP_STAT_COMP_SIZE) != 0 ? st.comp_size : 0;
  info.size = (st.valid & ZIP_STAT_SIZE) != 0 ? st.size : 0;
  // Encrypted entries are opened raw: only whether they can be opened matters here.
  const EntryFile file(handle_->archive, index, info.encrypted ? ZIP_FL_ENCRYPTED : 0);
  if (!file.is_open()) return std::nullopt;
  return info;
}

EntryRead ZipArchive::read_entry(std::string_view name, std::uint64_t& budget) const {
  const auto index = locate(handle_->archive, name);
  if (!index) return std::optional<std::string>{};
  const std::uint64_t cap = std::min(kMaxPartBytes, budget);
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(handle_->archive, *index, 0, &st) != 0) {
    return std::unexpected(PackageIssue::kMalformed);
  }
  if ((st.valid & ZIP_STAT_SIZE) != 0 && st.size > cap) {
    return std::unexpected(PackageIssue::kTooLarge);
  }
  EntryFile file(handle_->archive, *index, 0);
  if (!file.is_open()) return std::unexpected(PackageIssue::kMalformed);
  std::string out;
  const bool ok = file.read_into(out, cap + 1);
  budget -= std::min<std::uint64_t>(budget, out.size());
  if (!ok) return std::unexpected(PackageIssue::kMalformed);
  if (out.size() > cap) return std::unexpected(PackageIssue::kTooLarge);
  return std::optional<std::string>(std::move(out));
}

std::optional<std::string> ZipArchive::read_head(std::string_view name, std::size_t limit) const {
  const auto index = locate(handle_->archive, name);
  if (!index) return std::nullopt;
  EntryFile file(handle_->archive, *index, 0);
  if (!file.is_open()) return std::nullopt;
  std::string out;
  if (!file.read_into(out, limit)) return std::nullopt;
  return out;
}

std::string_view local_part(std::string_view qualified) {
  const std::size_t colon = qualified.find(':');
  return colon == std::string_view::npos ? qualified : qualified.substr(colon + 1);
}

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

void ignore_xml_error(void*, xmlErrorPtr) {}

std::string_view as_view(const xmlChar* text) {
  return text == nullptr ? std::string_view{}
                         : std::string_view(reinterpret_cast<const char*>(text));
}

}  // namespace

// No DTD is loaded, no entity is substituted and nothing is fetched from the network:
// references stay references and reach the caller as their own events.
XmlReader::XmlReader(std::string_view text) : handle_(std::make_unique<Handle>()) {
  static const bool initialised = [] {
    xmlInitParser();
    return true;
  }();
  (void)initialised;
  handle_->text = std::string(text);
  const int options = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING;
  handle_->reader = xmlReaderForMemory(handle_->text.data(), static_cast<int>(handle_->text.size()),
                                       nullptr, "UTF-8", options);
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
    default:
      return Event::kOther;
  }
}

std::string_view XmlReader::local_name() const { return handle_->name; }

std::string_view XmlReader::text() const { return handle_->value; }

std::vector<std::pair<std::string, std::string>> XmlReader::attributes() const {
  std::vector<std::pair<std::string, std::string>> out;
  xmlTextReaderPtr reader = handle_->reader;
  if (reader == nullptr || xmlTextReaderMoveToFirstAttribute(reader) != 1) return out;
  do {
    out.emplace_back(local_part(as_view(xmlTextReaderConstName(reader))),
                     as_view(xmlTextReaderConstValue(reader)));
  } while (xmlTextReaderMoveToNextAttribute(reader) == 1);
  xmlTextReaderMoveToElement(reader);
  return out;
}

}  // namespace orvel::mail::package
