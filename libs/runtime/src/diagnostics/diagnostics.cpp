/*
 * Keeps a size-limited set of diagnostics log files and packs them, with an information document,
 * into a zip, hiding addresses, links and tokens on the way. Text written to a log is made valid
 * UTF-8, redacted and then appended, with the files shifted by one index when the current one is
 * full. The export reads the same files by the same naming rule and redacts them once more.
 * Redaction starts with a cheap test for suspicious marks, so ordinary text skips the copying
 * passes.
 */
#include "orvel/runtime/diagnostics.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <fstream>
#include <iterator>
#include <optional>

#include <nlohmann/json.hpp>

#include "orvel/base/ascii.h"
#include "orvel/base/unicode_space.h"
#include "orvel/base/utf8.h"
#include "orvel/mail/zipw.h"

namespace orvel::runtime::diagnostics {
namespace {

namespace fs = std::filesystem;

// The five characters every Google OAuth 2.0 access token begins with.
constexpr std::string_view kGoogleTokenPrefix = "ya29.";
// Must stay lower case, since may_hold_secret looks for them in lowered text.
constexpr std::array<std::string_view, 2> kLinkPrefixes = {"http://", "https://"};
// Shared by the test and the redaction: a run of 39 token characters is kept, one of 40 is hidden.
constexpr std::size_t kLongToken = 40;

// With '.', '/' and '=' counted, a long file path without spaces is also one run and can be hidden
// as a token.
bool token_char(char c) {
  return base::ascii_is_alnum(c) || c == '+' || c == '-' || c == '.' || c == '/' || c == '=' ||
         c == '_';
}
bool local_char(char c) {
  return base::ascii_is_alnum(c) || c == '%' || c == '+' || c == '-' || c == '.' || c == '_';
}
bool domain_char(char c) { return base::ascii_is_alnum(c) || c == '-' || c == '.'; }

bool has_long_token(std::string_view text) {
  std::size_t run = 0;
  for (char c : text) {
    run = token_char(c) ? run + 1 : 0;
    if (run >= kLongToken) return true;
  }
  return false;
}

// The gate before all redaction passes: a text that gets false here is returned unchanged. A new
// pass therefore needs its mark in this list, in lower case, or it never sees the texts it is
// meant for.
bool may_hold_secret(std::string_view text) {
  if (text.find('@') != std::string_view::npos) return true;
  const std::string folded = base::ascii_lower(text);
  for (std::string_view marker :
       {std::string_view("%40"), std::string_view("\\u0040"), kLinkPrefixes[0], kLinkPrefixes[1],
        std::string_view("bearer"), kGoogleTokenPrefix}) {
    if (folded.find(marker) != std::string::npos) return true;
  }
  return has_long_token(text);
}

// Each pass below copies the text once, redactions in place of what they hide, and finds its
// marks by searching forward only: replacing inside the text, or searching again from each
// mark, would make a text with many marks cost its length once per mark.
std::string redact_addresses(std::string_view text, std::string_view at) {
  std::string out;
  out.reserve(text.size());
  // Where the run of local-part characters that ends the output begins.
  std::size_t local = 0;
  const auto put = [&](std::string_view chunk) {
    for (char c : chunk) {
      out.push_back(c);
      // Any character outside the local-part set moves the start past itself, so out from local
      // onward is the name that would precede the next mark.
      if (!local_char(c)) local = out.size();
    }
  };
  std::size_t i = 0;
  for (;;) {
    const std::size_t hit = base::ascii_ifind(text, at, i);
    if (hit == std::string_view::npos) {
      put(text.substr(i));
      return out;
    }
    put(text.substr(i, hit - i));
    std::size_t end = hit + at.size();
    while (end < text.size() && domain_char(text[end])) ++end;
    const std::string_view domain = text.substr(hit + at.size(), end - hit - at.size());
    if (local < out.size() && !domain.empty() && domain.find('.') != std::string_view::npos) {
      out.resize(local);
      put(kRedacted);
      i = end;
    } else {
      put(text.substr(hit, at.size()));
      i = hit + at.size();
    }
  }
}

bool link_end(std::string_view text, std::size_t i) {
  const char c = text[i];
  // Stopping at quotes keeps a link inside a JSON string from taking the closing quote with it.
  if (c == '"' || c == '\'' || c == '<' || c == '>') return true;
  const auto d = base::decode_utf8_lossy(text, i);
  // The caller steps byte by byte; a position inside a multi-byte character does not decode as
  // well formed and so does not end the link.
  return d.well_formed && base::is_unicode_space(d.cp);
}

std::string redact_links(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // The next place of each prefix at or after the search point; searched again only once the
  // search point has passed it.
  std::array<std::size_t, kLinkPrefixes.size()> next{};
  std::array<bool, kLinkPrefixes.size()> known{};
  std::size_t i = 0;
  for (;;) {
    std::size_t start = std::string_view::npos;
    for (std::size_t k = 0; k < kLinkPrefixes.size(); ++k) {
      // A prefix once found absent stays at npos and is not searched for again.
      if (!known[k] || (next[k] != std::string_view::npos && next[k] < i)) {
        next[k] = base::ascii_ifind(text, kLinkPrefixes[k], i);
        known[k] = true;
      }
      // npos is the largest value, so the minimum is the nearest link, or npos when neither prefix
      // is left.
      start = std::min(start, next[k]);
    }
    if (start == std::string_view::npos) {
      out.append(text.substr(i));
      return out;
    }
    std::size_t end = start;
    while (end < text.size() && !link_end(text, end)) ++end;
    out.append(text.substr(i, start - i));
    out.append(kRedacted);
    i = end;
  }
}

// Hides the prefix along with the token characters after it: "Bearer abc.def, x" keeps only ", x"
// behind the redaction.
std::string redact_after(std::string_view text, std::string_view prefix) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  for (;;) {
    const std::size_t hit = base::ascii_ifind(text, prefix, i);
    if (hit == std::string_view::npos) {
      out.append(text.substr(i));
      return out;
    }
    std::size_t end = hit + prefix.size();
    while (end < text.size() && token_char(text[end])) ++end;
    out.append(text.substr(i, hit - i));
    out.append(kRedacted);
    i = end;
  }
}

void redact_long_tokens(std::string& text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    if (!token_char(text[i])) {
      out.push_back(text[i++]);
      continue;
    }
    std::size_t end = i;
    while (end < text.size() && token_char(text[end])) ++end;
    if (end - i >= kLongToken) {
      out.append(kRedacted);
    } else {
      out.append(text, i, end - i);
    }
    i = end;
  }
  text = std::move(out);
}

// The whole file; none when it is not a regular file or cannot be read.
std::optional<std::string> read_file(const fs::path& path) {
  std::error_code ec;
  // Tested before opening, since opening a named pipe to read could block until a writer appears.
  if (!fs::is_regular_file(path, ec)) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (in.bad()) return std::nullopt;
  return bytes;
}

std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

}  // namespace

// The narrower redaction: tokens are hidden, while addresses and links stay readable.
std::string redact_secrets(std::string_view input) {
  if (!may_hold_secret(input)) return std::string(input);
  std::string text = redact_after(input, "bearer ");
  text = redact_after(text, kGoogleTokenPrefix);
  redact_long_tokens(text);
  return text;
}

std::string redact(std::string text) {
  if (!may_hold_secret(text)) return text;
  // The at sign is looked for as a JSON escape, as a URL escape and as itself.
  for (std::string_view at :
       {std::string_view("\\u0040"), std::string_view("%40"), std::string_view("@")}) {
    text = redact_addresses(text, at);
  }
  text = redact_links(text);
  text = redact_after(text, "bearer ");
  text = redact_after(text, kGoogleTokenPrefix);
  // Last, for long tokens that no prefix announces.
  redact_long_tokens(text);
  return text;
}

// Index 0 is the file being written; a higher index is an older file.
fs::path file_path(const fs::path& folder, std::size_t index) {
  if (index == 0) return folder / "diagnostics.log";
  return folder / ("diagnostics." + std::to_string(index) + ".log");
}

std::expected<RotatingWriter, std::error_code> RotatingWriter::with_limits(fs::path folder,
                                                                           std::uint64_t max_bytes,
                                                                           std::size_t max_files) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return std::unexpected(ec);
  // At least one file is kept, because rotate() subtracts one from the unsigned count and zero
  // would wrap around.
  RotatingWriter writer(std::move(folder), std::max<std::uint64_t>(max_bytes, kMinBytes),
                        std::max<std::size_t>(max_files, 1));
  if (auto opened = writer.open_current(); !opened) return std::unexpected(opened.error());
  return writer;
}

RotatingWriter::RotatingWriter(RotatingWriter&& other) noexcept
    : folder_(std::move(other.folder_)),
      max_bytes_(other.max_bytes_),
      max_files_(other.max_files_),
      fd_(std::exchange(other.fd_, -1)),
      written_(other.written_) {}

RotatingWriter& RotatingWriter::operator=(RotatingWriter&& other) noexcept {
  // Without this test a self-assignment would close the descriptor and then keep -1.
  if (this != &other) {
    close();
    folder_ = std::move(other.folder_);
    max_bytes_ = other.max_bytes_;
    max_files_ = other.max_files_;
    fd_ = std::exchange(other.fd_, -1);
    written_ = other.written_;
  }
  return *this;
}

RotatingWriter::~RotatingWriter() { close(); }

void RotatingWriter::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::expected<void, std::error_code> RotatingWriter::open_current() {
  // The old descriptor goes first, so after a failed open fd_ is -1 and the next write tries
  // again.
  close();
  const auto path = file_path(folder_, 0);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(std::error_code(errno, std::generic_category()));
  fd_ = fd;
  struct stat st {};
  // Bytes left by an earlier run count toward the limit.
  written_ = ::fstat(fd, &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  return {};
}

std::expected<void, std::error_code> RotatingWriter::rotate() {
  close();
  std::error_code ec;
  if (max_files_ == 1) {
    // Opening appends, so the single file has to be removed to start empty.
    fs::remove(file_path(folder_, 0), ec);
    return open_current();
  }
  fs::remove(file_path(folder_, max_files_ - 1), ec);
  // Goes from the oldest down, so no rename lands on a file still to be moved. With three files,
  // index 2 is removed, 1 becomes 2, 0 becomes 1, and a new file opens at 0.
  for (std::size_t i = max_files_ - 1; i >= 1; --i) {
    const auto from = file_path(folder_, i - 1);
    if (!fs::exists(from, ec)) continue;
    fs::rename(from, file_path(folder_, i), ec);
    if (ec) return std::unexpected(ec);
  }
  return open_current();
}

// Each call is redacted by itself, so a secret has to arrive whole in one call. The result is the
// length of the input, not of the redacted text that reaches the file.
std::expected<std::size_t, std::error_code> RotatingWriter::write(std::string_view bytes) {
  const std::string text = redact(base::lossy_utf8(bytes));
  // An empty file takes a text of any size, since rotating could not make more room. A text that
  // fills the file exactly to max_bytes_ still fits.
  if (written_ > 0 && written_ + text.size() > max_bytes_) {
    if (auto rotated = rotate(); !rotated) return std::unexpected(rotated.error());
  }
  if (fd_ < 0) {
    if (auto opened = open_current(); !opened) return std::unexpected(opened.error());
  }
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd_, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(std::error_code(errno, std::generic_category()));
    if (n == 0) return std::unexpected(std::make_error_code(std::errc::io_error));
    // A write may take only part of the text; the loop goes on with the rest.
    done += static_cast<std::size_t>(n);
  }
  written_ += text.size();
  return bytes.size();
}

}  // namespace orvel::runtime::diagnostics

namespace orvel::runtime::diagnostics {

std::expected<std::vector<std::uint8_t>, contract::error::ApiError> export_zip(
    const fs::path& folder, const nlohmann::json& info) {
  using contract::error::ApiError;
  using contract::error::ErrorCode;
  std::string info_text;
  try {
    // dump throws on a string that is not valid UTF-8, which becomes an error result here.
    info_text = info.dump(2);
  } catch (const nlohmann::json::exception&) {
    return std::unexpected(ApiError(ErrorCode::kInternal, "info encoding"));
  }
  std::vector<mail::zipw::ZipFile> files;
  files.push_back({"info.json", bytes_of(redact(std::move(info_text)))});
  for (std::size_t index = 0; index < kExportedFiles; ++index) {
    const fs::path path = file_path(folder, index);
    auto content = read_file(path);
    // An index without a readable file is skipped, so a young log set still exports, if need be
    // with info.json alone.
    if (!content) continue;
    files.push_back(
        {"logs/" + path.filename().string(), bytes_of(redact(base::lossy_utf8(*content)))});
  }
  auto zip = mail::zipw::write_zip(files);
  if (!zip) return std::unexpected(ApiError(ErrorCode::kInternal, "diagnostics zip failed"));
  return std::move(*zip);
}

}  // namespace orvel::runtime::diagnostics
