// Builders of office documents for the package tests: ZIP packages through our writer or
// through libzip, compound files with a FAT and directory, Word file headers.
#pragma once

#include <zip.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "orvel/mail/zipw.h"

namespace orvel::mail::testing {

inline std::vector<std::uint8_t> to_bytes(std::string_view text) {
  // Copies by length, so NULs inside a view of known size are kept; a plain literal passed here
  // ends at its first NUL.
  return {text.begin(), text.end()};
}

// A package written by the system's own archive writer.
inline std::vector<std::uint8_t> zip_of(const std::vector<zipw::ZipFile>& files) {
  auto zip = zipw::write_zip(files);
  // A failed write becomes an empty archive, which inspect reports as unreadable, so a case fails
  // on its comparison and not on dereferencing an empty result.
  return zip ? *zip : std::vector<std::uint8_t>{};
}

// Names no macro, ActiveX or OLE type, so an issue reported for a docx() with additions comes from
// the additions.
inline const std::string kContentTypes =
    R"(<?xml version="1.0" encoding="UTF-8"?>)"
    R"(<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">)"
    R"(<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>)"
    R"(<Override PartName="/word/document.xml" ContentType="application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml"/>)"
    R"(</Types>)";

inline std::string relationships(std::string_view body) {
  // The body goes in unescaped, so a caller may place broken markup. An empty body gives a valid
  // part that holds no relationships.
  return std::string(
             R"(<?xml version="1.0"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)") +
         std::string(body) + "</Relationships>";
}

// A Word document body: `body` goes inside <w:body>.
inline std::string word_document(std::string_view body) {
  return std::string(
             R"(<?xml version="1.0"?><w:document xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main"><w:body>)") +
         std::string(body) + "</w:body></w:document>";
}

// The files of a clean Word document, `extra` appended.
inline std::vector<zipw::ZipFile> docx_files(
    std::string_view body = "<w:p><w:r><w:t>Hi</w:t></w:r></w:p>",
    std::vector<zipw::ZipFile> extra = {}) {
  // Tests rely on this order: they replace files[0], the content types, and files[2], the
  // document. These three entries are also the base of the expected counts, so one extra entry
  // makes 4.
  std::vector<zipw::ZipFile> files{
      {"[Content_Types].xml", to_bytes(kContentTypes)},
      {"_rels/.rels",
       to_bytes(relationships(
           R"(<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="word/document.xml"/>)"))},
      {"word/document.xml", to_bytes(word_document(body))},
  };
  for (auto& file : extra) files.push_back(std::move(file));
  return files;
}

inline std::vector<std::uint8_t> docx(std::string_view body = "<w:p><w:r><w:t>Hi</w:t></w:r></w:p>",
                                      std::vector<zipw::ZipFile> extra = {}) {
  return zip_of(docx_files(body, std::move(extra)));
}

struct LibzipEntry {
  std::string name;
  std::vector<std::uint8_t> data;
  bool stored = false;
  // Null leaves the entry unencrypted. The pointer is borrowed and must stay valid until
  // libzip_archive returns.
  const char* password = nullptr;
};

// A package written by libzip into memory, optionally with stored or encrypted entries.
inline std::vector<std::uint8_t> libzip_archive(const std::vector<LibzipEntry>& entries) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* target = zip_source_buffer_create(nullptr, 0, 0, &error);
  zip_t* archive = zip_open_from_source(target, ZIP_TRUNCATE, &error);
  // Closing the archive drops its reference to the source. This extra one keeps the written buffer
  // readable afterwards and is given back by zip_source_free at the end.
  zip_source_keep(target);
  for (const LibzipEntry& e : entries) {
    // The final 0 leaves the bytes owned by the entry. libzip reads them when zip_close writes the
    // archive, so the entries must live until then.
    zip_source_t* data = zip_source_buffer(archive, e.data.data(), e.data.size(), 0);
    const zip_int64_t index = zip_file_add(archive, e.name.c_str(), data, ZIP_FL_ENC_UTF_8);
    if (e.stored)
      zip_set_file_compression(archive, static_cast<zip_uint64_t>(index), ZIP_CM_STORE, 0);
    if (e.password != nullptr) {
      // Falls back to the traditional cipher where the libzip build cannot encrypt with AES; the
      // entry is marked as encrypted either way.
      const std::uint16_t method =
          zip_encryption_method_supported(ZIP_EM_AES_256, 1) ? ZIP_EM_AES_256 : ZIP_EM_TRAD_PKWARE;
      zip_file_set_encryption(archive, static_cast<zip_uint64_t>(index), method, e.password);
    }
  }
  zip_close(archive);
  std::vector<std::uint8_t> out;
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_source_stat(target, &st) == 0 && zip_source_open(target) == 0) {
    out.resize(st.size);
    zip_source_read(target, out.data(), out.size());
    zip_source_close(target);
  }
  zip_source_free(target);
  zip_error_fini(&error);
  return out;
}

// One compound-file directory entry: a stream with content, or a storage.
struct CfbItem {
  // At most 31 characters: the name field is 64 bytes of UTF-16 and also holds a terminator.
  std::string name;  // ASCII; "\x01" allowed
  std::vector<std::uint8_t> data;
  bool storage = false;
};

// Little-endian and without a bounds check; bits above the low 16 are dropped, so both bytes at
// `at` must already exist.
inline void put16(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) {
  b[at] = static_cast<std::uint8_t>(v);
  b[at + 1] = static_cast<std::uint8_t>(v >> 8);
}
inline void put32(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) {
  put16(b, at, v & 0xFFFF);
  put16(b, at + 2, v >> 16);
}

// A compound file with 512-byte sectors: FAT sectors first, then the directory, then each
// stream's sectors chained in the FAT.
inline std::vector<std::uint8_t> build_cfb(const std::vector<CfbItem>& items,
                                           std::uint32_t mini_cutoff = 4096) {
  constexpr std::uint32_t kSector = 512;
  constexpr std::uint32_t kEnd = 0xFFFFFFFE;
  // A directory entry takes 128 bytes, four to a sector, and the root adds one to the items: 3
  // items fit in (3 + 4) / 4 = 1 sector, 4 items need 2.
  const auto dir_sectors = static_cast<std::uint32_t>((items.size() + 1 + 3) / 4);
  std::uint32_t data_sectors = 0;
  for (const auto& item : items)
    data_sectors += static_cast<std::uint32_t>((item.data.size() + kSector - 1) / kSector);
  // A FAT sector describes 128 sectors and the FAT must cover itself too, hence the loop. With 127
  // directory and data sectors one is enough; with 128 the total of 129 needs a second.
  std::uint32_t fat_sectors = 1;
  while (fat_sectors * 128 < fat_sectors + dir_sectors + data_sectors) ++fat_sectors;
  const std::uint32_t total = fat_sectors + dir_sectors + data_sectors;
  // The header fills the first 512 bytes, so sector n starts at (n + 1) * 512.
  std::vector<std::uint8_t> out((total + 1) * kSector, 0);
  const std::uint8_t signature[] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
  std::copy(std::begin(signature), std::end(signature), out.begin());
  put16(out, 24, 0x3E);
  put16(out, 26, 3);
  put16(out, 28, 0xFFFE);
  put16(out, 30, 9);
  put16(out, 32, 6);
  put32(out, 44, fat_sectors);
  // The same value as the field before, for another reason: that one is the number of FAT sectors,
  // this one the first directory sector, which follows them directly.
  put32(out, 48, fat_sectors);
  // Sets the size below which a reader looks for a stream in the mini stream. Every stream here is
  // placed in ordinary sectors whatever its size, so content meant to be read must reach this
  // cutoff.
  put32(out, 56, mini_cutoff);
  put32(out, 60, kEnd);
  // No further FAT sector list is chained, so the header's 109 slots must be enough: 109 * 128
  // sectors, a little under 7 MiB.
  put32(out, 68, kEnd);
  for (std::uint32_t i = 0; i < 109; ++i) put32(out, 76 + 4 * i, i < fat_sectors ? i : 0xFFFFFFFF);
  // Sector 130, for example, is entry 2 of FAT sector 1, at byte 2 * 512 + 8 = 1032.
  const auto fat = [&](std::uint32_t sector, std::uint32_t next) {
    put32(out, (1 + sector / 128) * kSector + (sector % 128) * 4, next);
  };
  // Everything is marked free before the chains are written, since a zero left in place would read
  // as a link to sector 0.
  for (std::uint32_t s = 0; s < fat_sectors * 128; ++s) fat(s, 0xFFFFFFFF);
  for (std::uint32_t s = 0; s < fat_sectors; ++s) fat(s, 0xFFFFFFFD);
  for (std::uint32_t s = 0; s < dir_sectors; ++s) {
    fat(fat_sectors + s, s + 1 < dir_sectors ? fat_sectors + s + 1 : kEnd);
  }
  const auto entry = [&](std::size_t index, std::string_view name, std::uint8_t type,
                         std::uint32_t start, std::uint32_t size) {
    const std::size_t at = (1 + fat_sectors) * kSector + index * 128;
    for (std::size_t i = 0; i < name.size(); ++i)
      put16(out, at + 2 * i, static_cast<std::uint8_t>(name[i]));
    // The length is in bytes and includes the terminator: "Root Entry" gives 22.
    put16(out, at + 64, static_cast<std::uint32_t>(2 * name.size() + 2));
    out[at + 66] = type;
    put32(out, at + 68, 0xFFFFFFFF);
    put32(out, at + 72, 0xFFFFFFFF);
    put32(out, at + 76, index == 0 && !items.empty() ? 1 : 0xFFFFFFFF);
    put32(out, at + 116, start);
    put32(out, at + 120, size);
  };
  entry(0, "Root Entry", 5, kEnd, 0);
  std::uint32_t next = fat_sectors + dir_sectors;
  for (std::size_t i = 0; i < items.size(); ++i) {
    const auto& item = items[i];
    const auto sectors = static_cast<std::uint32_t>((item.data.size() + kSector - 1) / kSector);
    // An item without data takes no sectors: it starts at the end marker and leaves `next` where
    // it is.
    entry(i + 1, item.name, item.storage ? 1 : 2, sectors ? next : kEnd,
          static_cast<std::uint32_t>(item.data.size()));
    for (std::uint32_t s = 0; s < sectors; ++s)
      fat(next + s, s + 1 < sectors ? next + s + 1 : kEnd);
    // The rest of the last sector keeps the zeros `out` was filled with.
    std::copy(item.data.begin(), item.data.end(), out.begin() + (1 + next) * kSector);
    next += sectors;
  }
  return out;
}

// A "WordDocument" stream of 4096 bytes whose header names the table stream and the
// associated-strings table at `assoc_offset` with `assoc_length` bytes.
inline std::vector<std::uint8_t> word_stream(bool encrypted, bool table1,
                                             std::uint32_t assoc_offset,
                                             std::uint32_t assoc_length) {
  std::vector<std::uint8_t> w(4096, 0);
  put16(w, 0, 0xA5EC);
  // Bit 0 marks encryption; bit 1 chooses the table stream, 1Table when set and 0Table when clear,
  // and must agree with the stream the caller adds.
  w[11] = static_cast<std::uint8_t>((encrypted ? 1 : 0) | (table1 ? 2 : 0));
  // These counts let a reader step to the offset pairs: 14 words from 34 end at 62, 22 double
  // words from 64 end at 152, and the pairs begin at 154.
  put16(w, 32, 14);
  put16(w, 62, 22);
  put16(w, 152, 93);
  // Pair 32 of the eight-byte offset and length pairs: the offset is at 410, the length at 414.
  put32(w, 154 + 8 * 32, assoc_offset);
  put32(w, 154 + 8 * 32 + 4, assoc_length);
  return w;
}

// An associated-strings table in UTF-16 form whose entry 1 is the template path; padded
// to `pad` bytes.
inline std::vector<std::uint8_t> assoc_table(std::string_view path, std::uint16_t count,
                                             std::size_t pad = 4096) {
  // Six header bytes, the length of the empty entry 0, the length of entry 1, then two bytes per
  // character.
  std::vector<std::uint8_t> t(6 + 2 + 2 + 2 * path.size(), 0);
  put16(t, 0, 0xFFFF);
  // Two entries are always written; a smaller count declares fewer of them without changing the
  // bytes.
  put16(t, 2, count);
  put16(t, 4, 0);
  put16(t, 6, 0);
  put16(t, 8, static_cast<std::uint32_t>(path.size()));
  for (std::size_t i = 0; i < path.size(); ++i)
    put16(t, 10 + 2 * i, static_cast<std::uint8_t>(path[i]));
  const std::size_t used = t.size();
  // Pads but never cuts. The default reaches build_cfb's default cutoff, so the table is read as
  // an ordinary stream.
  t.resize(std::max(pad, used), 0);
  return t;
}

}  // namespace orvel::mail::testing
