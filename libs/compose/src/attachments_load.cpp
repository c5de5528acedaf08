// Loading files to attach, outside any transaction: paths from disk, pasted base64 bytes,
// their names and types, and staging of large ones as chunked blobs.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <filesystem>

#include "orvel/base/ascii.h"
#include "orvel/base/unicode_space.h"
#include "orvel/base/utf8.h"
#include "orvel/compose/attachments.h"
#include "orvel/mail/attachment.h"
#include "orvel/store/api_error.h"
#include "orvel/store/db.h"

namespace orvel::compose::attachments {

namespace {

// With no default branch, kSaveOnly and a value outside the enum both leave the switch and end in
// the return below it, so an unknown class is treated as save-only.
DangerClass danger_of(mail::attachment::DangerClass danger) {
  switch (danger) {
    case mail::attachment::DangerClass::kOpenable:
      return DangerClass::kOpenable;
    case mail::attachment::DangerClass::kInApp:
      return DangerClass::kInApp;
    case mail::attachment::DangerClass::kSaveOnly:
      break;
  }
  return DangerClass::kSaveOnly;
}

// Covers 0x00 to 0x1F, DEL (0x7F) and the second control block, 0x80 to 0x9F.
bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

bool restricted_name(std::string_view part) {
  // std::all_of is true for an empty range, so without this test "/pdf" or "text/" would count as
  // a valid type.
  if (part.empty()) return false;
  return std::all_of(part.begin(), part.end(), [](char c) {
    return base::ascii_is_alnum(c) ||
           std::string_view("!#$&+-.^_").find(c) != std::string_view::npos;
  });
}

// "type/subtype" made only of restricted-name characters, lower-cased; none otherwise.
std::optional<std::string> valid_mime(std::string_view text) {
  // " Image/PNG " becomes "image/png" here. A type with parameters, such as "text/plain;
  // charset=utf-8", fails below, because ';', ' ' and '=' are not allowed characters.
  std::string lower = base::ascii_lower(base::trim_unicode_space(text));
  const auto slash = lower.find('/');
  if (slash == std::string::npos) return std::nullopt;
  // The split is at the first slash. A second one falls into the subtype and is refused there, so
  // "a/b/c" gives none.
  if (!restricted_name(std::string_view(lower).substr(0, slash)) ||
      !restricted_name(std::string_view(lower).substr(slash + 1))) {
    return std::nullopt;
  }
  return lower;
}

// Last step of both load_bytes and load_path: the name is sanitised with the type in view, and one
// that leaves nothing is rejected under the name as it was before sanitising.
std::variant<LoadedFile, RejectedPath> finish(std::string name, std::string mime,
                                              std::vector<std::uint8_t> bytes) {
  std::string safe = mail::attachment::sanitize_filename(name, mime);
  if (safe.empty()) return RejectedPath{std::move(name), "bad_name"};
  return LoadedFile::make(std::move(safe), std::move(mime), std::move(bytes));
}

// Reads at most `cap` + 1 bytes of an opened regular file.
std::optional<std::vector<std::uint8_t>> read_capped(int fd, std::uint64_t expected,
                                                     std::uint64_t cap) {
  std::vector<std::uint8_t> out;
  // `expected` is only a hint for the reservation, since the file may change size while it is
  // read. The loop below goes by what read returns.
  out.reserve(static_cast<std::size_t>(std::min(expected, cap + 1)));
  std::array<std::uint8_t, 65536> chunk{};
  while (out.size() <= cap) {
    // The loop condition keeps out.size() at or below `cap`, so at least one byte is asked for. A
    // read of 0 therefore means end of file, not an empty request.
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), cap + 1 - out.size()));
    const ssize_t got = ::read(fd, chunk.data(), want);
    if (got < 0) {
      // A signal that interrupts the read is no failure: the same read is tried again.
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (got == 0) break;
    out.insert(out.end(), chunk.begin(), chunk.begin() + got);
  }
  // A result of `cap` + 1 bytes tells the caller that the file is over the limit. The rest is left
  // unread.
  return out;
}

// The path without what ends it but names no component of its own: separators and "."
// components ("a/b/./" names "b"). The root stays.
std::string_view without_trailing_dots(std::string_view path) {
  for (;;) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    // "a/b/./" loses its last slash, then the "." here, then the slash before it, and ends as
    // "a/b". A lone "." and a closing ".." are kept.
    if (path.size() < 2 || !path.ends_with("/.")) return path;
    path.remove_suffix(1);
  }
}

// Closes the descriptor on every return path of load_path. It must not be copied, because each
// copy would close the same number again.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

// Size and danger are taken before the moves below. Classifying after them would see an emptied
// name, type and content.
LoadedFile LoadedFile::make(std::string name, std::string mime, std::vector<std::uint8_t> bytes) {
  LoadedFile file;
  file.size = bytes.size();
  file.danger = danger_of(mail::attachment::classify_with_bytes(name, mime, bytes).danger_class);
  file.name = std::move(name);
  file.mime = std::move(mime);
  file.bytes = std::move(bytes);
  return file;
}

std::string display_name(std::string_view path) {
  // A folder's path may end in "/" or "/.": its name is the component before.
  path = without_trailing_dots(path);
  const std::filesystem::path p{std::string(path)};
  const std::string last = p.filename().string();
  // The root has no filename, and "." and ".." name no file or folder of their own, so these paths
  // give an empty name.
  if (last.empty() || last == "." || last == "..") return {};
  return base::lossy_utf8(last);
}

// Accepts the standard and the URL-safe alphabet, even mixed, and skips whitespace. Bits left over
// at the end are dropped: "TQ" holds 12 bits and gives the single byte 'M'. None means a bad
// character, data after padding, or more than `max` bytes.
std::optional<std::vector<std::uint8_t>> decode_base64(std::string_view text, std::size_t max) {
  // A rough bound taken before memory is reserved, with 3 bytes of slack. With `max` 3, 8
  // characters (6 bytes) pass and 12 (9 bytes) do not. The exact check is on the decoded size at
  // the end.
  if ((base::utf8_char_count(text) / 4) * 3 > max + 3) return std::nullopt;
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 4 * 3 + 3);
  std::uint32_t bits = 0;
  int count = 0;
  bool padded = false;
  for (char c : text) {
    if (base::ascii_is_html_space(c)) continue;
    if (c == '=') {
      padded = true;
      continue;
    }
    // Once '=' is seen, only more '=' or whitespace may follow.
    if (padded) return std::nullopt;
    std::uint32_t value = 0;
    if (c >= 'A' && c <= 'Z') {
      value = static_cast<std::uint32_t>(c - 'A');
    } else if (c >= 'a' && c <= 'z') {
      value = static_cast<std::uint32_t>(c - 'a') + 26;
    } else if (c >= '0' && c <= '9') {
      value = static_cast<std::uint32_t>(c - '0') + 52;
    } else if (c == '+' || c == '-') {
      value = 62;
    } else if (c == '/' || c == '_') {
      value = 63;
    } else {
      return std::nullopt;
    }
    // At most 6 bits are pending before this step, so 12 is the most that matter. Older bits
    // shifted off the top were already written out.
    bits = (bits << 6) | value;
    count += 6;
    if (count >= 8) {
      count -= 8;
      out.push_back(static_cast<std::uint8_t>((bits >> count) & 0xFF));
    }
  }
  if (out.size() > max) return std::nullopt;
  return out;
}

// Removes control characters and cuts the name at kMaxNameChars characters, not bytes, so a
// multi-byte character is never split. Removed characters do not count towards the limit.
std::string clean_name(std::string_view name) {
  std::string out;
  std::size_t kept = 0;
  std::size_t pos = 0;
  while (pos < name.size() && kept < kMaxNameChars) {
    auto ch = base::decode_utf8(name, pos);
    // A byte that does not decode is kept as it is and counts as one character. Stepping over it
    // by 1 keeps the loop moving.
    const std::size_t length = ch ? ch->length : 1;
    if (!ch || !is_control(ch->cp)) {
      out.append(name.substr(pos, length));
      ++kept;
    }
    pos += length;
  }
  return out;
}

std::string guess_mime(std::string_view name) {
  // The length must match the number of entries. A larger one would leave empty pairs at the end,
  // and a name such as "a." with its empty extension would match one and get an empty type.
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 40> kTypes = {{
      {"7z", "application/x-7z-compressed"},
      {"avi", "video/x-msvideo"},
      {"bmp", "image/bmp"},
      {"csv", "text/csv"},
      {"doc", "application/msword"},
      {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {"eml", "message/rfc822"},
      {"gif", "image/gif"},
      {"gz", "application/gzip"},
      {"heic", "image/heic"},
      {"htm", "text/html"},
      {"html", "text/html"},
      {"ics", "text/calendar"},
      {"jpeg", "image/jpeg"},
      {"jpg", "image/jpeg"},
      {"js", "text/javascript"},
      {"json", "application/json"},
      {"key", "application/vnd.apple.keynote"},
      {"md", "text/markdown"},
      {"mov", "video/quicktime"},
      {"mp3", "audio/mpeg"},
      {"mp4", "video/mp4"},
      {"odt", "application/vnd.oasis.opendocument.text"},
      {"pdf", "application/pdf"},
      {"png", "image/png"},
      {"ppt", "application/vnd.ms-powerpoint"},
      {"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
      {"rtf", "application/rtf"},
      {"svg", "image/svg+xml"},
      {"tar", "application/x-tar"},
      {"tif", "image/tiff"},
      {"tiff", "image/tiff"},
      {"txt", "text/plain"},
      {"vcf", "text/vcard"},
      {"wav", "audio/wav"},
      {"webp", "image/webp"},
      {"xls", "application/vnd.ms-excel"},
      {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
      {"xml", "application/xml"},
      {"zip", "application/zip"},
  }};
  // Separators and "." at the end close no component: "a.pdf/." is named by "a.pdf".
  std::string_view last = without_trailing_dots(name);
  if (auto slash = last.find_last_of('/'); slash != std::string_view::npos) {
    last = last.substr(slash + 1);
  }
  const auto dot = last.rfind('.');
  // A dot in first place marks a hidden name, not an extension: ".profile" has none. ".." needs
  // its own test because its last dot is at index 1.
  if (dot == std::string_view::npos || dot == 0 || last == "..") return "application/octet-stream";
  const std::string ext = base::ascii_lower(last.substr(dot + 1));
  for (const auto& [known, type] : kTypes) {
    if (known == ext) return std::string(type);
  }
  return "application/octet-stream";
}

std::variant<LoadedFile, RejectedPath> load_bytes(std::string_view given_name,
                                                  std::string_view mime, std::string_view base64) {
  std::string name = clean_name(given_name);
  const std::size_t chars = base::utf8_char_count(base64);
  // Checked before decoding, so oversized text costs no more than the count.
  if (chars > kMaxBase64Chars) return RejectedPath{std::move(name), "too_large"};
  auto bytes = decode_base64(base64, kMaxFileBytes);
  if (!bytes) {
    // decode_base64 gives the same empty result for bad data and for too many bytes, so the length
    // picks the reason: text within the last few characters below the limit is reported as too
    // large.
    return RejectedPath{std::move(name), chars <= kMaxBase64Chars - 4 ? "bad_data" : "too_large"};
  }
  // The given type wins if it is well formed, otherwise the extension decides. `name` must still
  // be whole here, as the next line moves it away.
  std::string type = valid_mime(mime).value_or(guess_mime(name));
  return finish(std::move(name), std::move(type), std::move(*bytes));
}

std::variant<LoadedFile, RejectedPath> load_path(const std::string& path) {
  std::string name = display_name(path);
  struct stat info {};
  // stat follows symbolic links, so a link to a regular file is accepted.
  if (::stat(path.c_str(), &info) != 0) return RejectedPath{std::move(name), "not_found"};
  if (!S_ISREG(info.st_mode)) return RejectedPath{std::move(name), "not_a_file"};
  if (static_cast<std::uint64_t>(info.st_size) > kMaxFileBytes)
    return RejectedPath{std::move(name), "too_large"};
  // Opened without blocking and checked again on the descriptor: a path swapped for a FIFO
  // or a device after the check above would otherwise hold this worker.
  Fd file{::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)};
  if (file.fd < 0) return RejectedPath{std::move(name), "unreadable"};
  if (::fstat(file.fd, &info) != 0) return RejectedPath{std::move(name), "unreadable"};
  if (!S_ISREG(info.st_mode)) return RejectedPath{std::move(name), "not_a_file"};
  // The size is taken again from the open descriptor, since the path may by now lead to another
  // file than the one stat saw.
  const auto size = static_cast<std::uint64_t>(info.st_size);
  if (size > kMaxFileBytes) return RejectedPath{std::move(name), "too_large"};
  auto bytes = read_capped(file.fd, size, kMaxFileBytes);
  if (!bytes) return RejectedPath{std::move(name), "unreadable"};
  // Catches a file that grew after fstat: read_capped then returns one byte more than the limit.
  if (bytes->size() > kMaxFileBytes) return RejectedPath{std::move(name), "too_large"};
  return finish(std::move(name), guess_mime(path), std::move(*bytes));
}

// Keeps a file in memory while `budget` lasts and stores it as a blob otherwise. The caller's
// budget shrinks with each file kept: with 10 left, files of 6, 5 and 4 bytes go to memory, blob
// and memory, leaving 0. An empty file always stays in memory.
ApiResult<Staged> stage(const store::Db& db, LoadedFile file, std::uint64_t& budget) {
  if (budget >= file.bytes.size()) {
    budget -= file.bytes.size();
    return Staged(std::move(file));
  }
  auto staged = db.put_blob_chunked("attachment", file.bytes);
  if (!staged) return std::unexpected(store::to_api_error(staged.error()));
  // The bytes are not carried along, so size and danger come from what LoadedFile::make worked out
  // earlier.
  return Staged(StoredBlob{std::move(file.name), std::move(file.mime), file.size, file.danger,
                           staged->id, staged->sha256});
}

}  // namespace orvel::compose::attachments
