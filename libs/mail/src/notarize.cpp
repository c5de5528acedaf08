/*
 * Builds a manifest of exported files, with the size and SHA-256 digest of each, and writes it as
 * JSON text. Data runs one way: manifest() gives the files distinct paths, hashes their content
 * and sorts the records, and to_json() prints them in the stored order. eml_path() names message
 * files and shares the UTC formatting with the manifest. Nothing is kept between calls, so the
 * same input in the same order gives the same text.
 */
#include "orvel/mail/notarize.h"
#include "orvel/base/json_string.h"

#include <date/date.h>
#include <openssl/sha.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <set>
#include <string_view>

#include "orvel/base/civil.h"
#include "orvel/mail/attachment.h"

namespace orvel::mail::notarize {
namespace {

constexpr std::int64_t kMinMs = base::kEarliestCalendarMs;
constexpr std::int64_t kMaxMs = base::kLatestCalendarMs;

std::string utc_text(std::int64_t ms, const char* format) {
  // A time outside the calendar range is written as the epoch, 1970-01-01, and no error is
  // reported.
  if (ms < kMinMs || ms > kMaxMs) ms = 0;
  // Floor sends times before 1970 to the earlier second: -1 ms becomes 23:59:59 on 1969-12-31.
  // Whole seconds also keep %S free of a fraction.
  const auto tp = std::chrono::floor<std::chrono::seconds>(
      date::sys_time<std::chrono::milliseconds>{std::chrono::milliseconds{ms}});
  return date::format(format, tp);
}

// `next` remembers, per path, the number after the last one tried: every smaller number is
// taken and stays taken, so the search goes on from there rather than from 1 each time
// (a thread of thousands of files named alike would cost the square of their number).
std::string distinct_path(const std::string& path, const std::set<std::string>& taken,
                          std::map<std::string, std::uint32_t>& next) {
  if (!taken.contains(path)) return path;
  const std::size_t slash = path.rfind('/');
  std::uint32_t& from = next.try_emplace(path, 1).first->second;
  for (std::uint32_t n = from;; ++n) {
    from = n + 1;
    // Only the part after the last slash is numbered, so folders keep their names.
    const std::string candidate =
        slash == std::string::npos
            ? attachment::numbered(path, n)
            : path.substr(0, slash) + "/" + attachment::numbered(path.substr(slash + 1), n);
    if (!taken.contains(candidate)) return candidate;
  }
}

}  // namespace

std::array<std::uint8_t, 32> sha256(std::span<const std::uint8_t> bytes) {
  std::array<std::uint8_t, 32> digest{};
  SHA256(bytes.data(), bytes.size(), digest.data());
  return digest;
}

std::string hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const std::uint8_t b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 0xF];
  }
  return out;
}

Manifest manifest(std::int64_t created_ms, std::optional<std::string> thread_ref,
                  const std::vector<ExportFile>& files) {
  Manifest out;
  out.created_at = utc_text(created_ms, "%Y-%m-%dT%H:%M:%SZ");
  out.thread_ref = std::move(thread_ref);
  std::set<std::string> taken;
  std::map<std::string, std::uint32_t> next;
  for (const ExportFile& file : files) {
    std::string path = file.path;
    // Separators are unified before the duplicate check, so "a\b.txt" and "a/b.txt" count as the
    // same path and the second gets a number.
    std::replace(path.begin(), path.end(), '\\', '/');
    path = distinct_path(path, taken, next);
    taken.insert(path);
    out.files.push_back(ManifestFile{path, file.content.size(), hex(sha256(file.content))});
  }
  // Sorting follows numbering: which of two equal paths keeps its name depends on input order
  // alone.
  std::stable_sort(out.files.begin(), out.files.end(),
                   [](const ManifestFile& a, const ManifestFile& b) { return a.path < b.path; });
  return out;
}

std::string Manifest::to_json() const {
  std::string out = "{\n  \"version\": " + std::to_string(version) +
                    ",\n  \"algorithm\": \"SHA-256\",\n  \"createdAt\": ";
  base::append_json_string(out, created_at, base::JsonShortEscapes::kLineAndTab);
  out += ",\n  \"threadRef\": ";
  if (thread_ref) {
    base::append_json_string(out, *thread_ref, base::JsonShortEscapes::kLineAndTab);
  } else {
    out += "null";
  }
  out += ",\n  \"files\": [";
  for (std::size_t i = 0; i < files.size(); ++i) {
    out += i == 0 ? "\n" : ",\n";
    out += "    { \"path\": ";
    base::append_json_string(out, files[i].path, base::JsonShortEscapes::kLineAndTab);
    out += ", \"size\": " + std::to_string(files[i].size) + ", \"sha256\": ";
    base::append_json_string(out, files[i].digest, base::JsonShortEscapes::kLineAndTab);
    out += " }";
  }
  // The closing bracket gets its own line only after entries; an empty list prints as [].
  if (!files.empty()) out += "\n  ";
  out += "]\n}\n";
  return out;
}

std::string eml_path(std::uint64_t index, std::optional<std::int64_t> date_ms) {
  std::string number = std::to_string(index);
  // Pads to three digits without cutting longer numbers: index 7 with date 0 gives
  // messages/007-19700101T000000Z.eml, and 1234 stays 1234.
  if (number.size() < 3) number.insert(0, 3 - number.size(), '0');
  std::string out = "messages/" + number;
  if (date_ms) out += "-" + utc_text(*date_ms, "%Y%m%dT%H%M%SZ");
  return out + ".eml";
}

}  // namespace orvel::mail::notarize
