/*
 * Carries mail between a directory on disk and an in-memory FakeMailbox. Loading lists the message
 * files in name order, reads each header block with a small parser of its own, and derives id,
 * thread, labels and date from it, while the preview goes through GMime. Writing puts the raw
 * bytes back under names whose order and flags the loader understands. Read and starred state
 * travel in those flags; whether a message was sent is not stored but worked out again from the
 * mailbox's own address.
 */
#include "orvel/testing/maildir.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <system_error>
#include <vector>

#include <gmime/gmime.h>

#include "orvel/base/ascii.h"
#include "orvel/base/utf8.h"

namespace orvel::testing {
namespace {

namespace fs = std::filesystem;

using base::ascii_lower;
using base::ascii_trim;

// The unfolded header fields by lower-cased name (first occurrence), and where the body
// starts; none when the text has no header block.
struct Head {
  std::map<std::string, std::string> fields;
  std::size_t body = 0;
};

// `name` remembers the field that a folded line continues. The value "\n" marks a line being
// passed over: lines are split at that character, so no real field can have this name, and
// continuations gather under a key nobody looks up.
std::optional<Head> read_head(std::string_view raw) {
  Head head;
  std::string name;
  std::size_t pos = 0;
  while (pos < raw.size()) {
    std::size_t end = raw.find('\n', pos);
    if (end == std::string_view::npos) end = raw.size();
    std::string_view line = raw.substr(pos, end - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // The last line may lack its newline; the cap then keeps pos at the end of the text.
    pos = std::min(raw.size(), end + 1);
    if (line.empty()) {
      head.body = pos;
      return head.fields.empty() ? std::nullopt : std::optional<Head>(std::move(head));
    }
    if (line.front() == ' ' || line.front() == '\t') {
      // An indented line before any field has nothing to continue, so the text is taken as no
      // message at all.
      if (name.empty()) return std::nullopt;
      auto& value = head.fields[name];
      // The line break and indentation of a fold become one space: "a" continued by "  b" reads "a
      // b".
      if (!value.empty()) value += ' ';
      value += ascii_trim(line);
      continue;
    }
    // Gmail serves a message whose header block holds a line that is no field: the line is
    // passed over, and so are the continuations that would follow it.
    const auto colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) {
      name = "\n";
      continue;
    }
    name = ascii_lower(ascii_trim(line.substr(0, colon)));
    if (head.fields.contains(name)) {
      name = "\n";  // later occurrences and their continuations are not kept
      continue;
    }
    head.fields[name] = std::string(ascii_trim(line.substr(colon + 1)));
  }
  // No empty line was met, so the whole text is header and the body is empty.
  head.body = raw.size();
  return head.fields.empty() ? std::nullopt : std::optional<Head>(std::move(head));
}

std::string field(const Head& head, const std::string& name) {
  const auto it = head.fields.find(name);
  return it == head.fields.end() ? std::string() : it->second;
}

// The first "<...>" of a field, or the whole trimmed field.
std::string first_id(std::string_view text) {
  const auto open = text.find('<');
  // Without a '<' the search starts at npos and finds nothing, so the check below fails and the
  // trimmed text is used. For "<a> <b>" the result is "<a>".
  const auto close = text.find('>', open);
  if (open != std::string_view::npos && close != std::string_view::npos) {
    return std::string(text.substr(open, close - open + 1));
  }
  return std::string(ascii_trim(text));
}

// The address inside a From field, lower-cased.
std::string address_of(std::string_view from) {
  // The last brackets count, because a display name in front of the address may hold brackets too.
  const auto open = from.rfind('<');
  const auto close = from.rfind('>');
  if (open != std::string_view::npos && close != std::string_view::npos && close > open) {
    return ascii_lower(ascii_trim(from.substr(open + 1, close - open - 1)));
  }
  return ascii_lower(ascii_trim(from));
}

// For objects this code holds a reference to, such as those from the _new functions. Pointers from
// GMime's getters are borrowed and must not be wrapped, or they would be released twice.
struct GUnref {
  void operator()(void* p) const { g_object_unref(p); }
};
template <class T>
using GOwned = std::unique_ptr<T, GUnref>;

// The first text part that is no attachment, depth first; none when there is none.
GMimeTextPart* first_text_part(GMimeObject* object) {
  if (GMIME_IS_MULTIPART(object)) {
    auto* multipart = GMIME_MULTIPART(object);
    for (int i = 0; i < g_mime_multipart_get_count(multipart); ++i) {
      if (auto* found = first_text_part(g_mime_multipart_get_part(multipart, i))) return found;
    }
    return nullptr;
  }
  if (!GMIME_IS_TEXT_PART(object)) return nullptr;
  const char* disposition = g_mime_object_get_disposition(object);
  if (disposition != nullptr && base::ascii_iequals(disposition, "attachment")) return nullptr;
  GMimeContentType* type = g_mime_object_get_content_type(object);
  const char* subtype = g_mime_content_type_get_media_subtype(type);
  if (subtype == nullptr) return GMIME_TEXT_PART(object);
  // Another subtype, such as a calendar, gives none, so the caller's loop goes on to the next
  // sibling.
  return base::ascii_iequals(subtype, "plain") || base::ascii_iequals(subtype, "html")
             ? GMIME_TEXT_PART(object)
             : nullptr;
}

// The words of an HTML text: tags gone (block ends read as a space), script and style
// dropped, the common entities read.
std::string html_words(std::string_view html) {
  static constexpr std::array<std::string_view, 16> kBlocks = {
      "p",  "div",   "br",         "tr", "td", "th", "li", "ul",
      "ol", "table", "blockquote", "h1", "h2", "h3", "h4", "hr"};
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 7> kEntities = {
      {{"amp", "&"},
       {"lt", "<"},
       {"gt", ">"},
       {"quot", "\""},
       {"apos", "'"},
       {"nbsp", " "},
       {"#39", "'"}}};
  std::string out;
  std::size_t i = 0;
  while (i < html.size()) {
    const char c = html[i];
    if (c == '<') {
      // Comments are handled before tags because they may contain '>', which would end a tag too
      // early.
      if (html.substr(i, 4) == "<!--") {
        const auto close = html.find("-->", i + 4);
        i = close == std::string_view::npos ? html.size() : close + 3;
        continue;
      }
      const auto close = html.find('>', i);
      // A tag that never closes drops the rest of the text.
      if (close == std::string_view::npos) break;
      std::string_view tag = html.substr(i + 1, close - i - 1);
      const bool ending = tag.starts_with('/');
      if (ending) tag.remove_prefix(1);
      // The name stops at white space or a slash, so "br/" gives "br" and "p class=x" gives "p".
      const std::string name =
          ascii_lower(tag.substr(0, std::min(tag.size(), tag.find_first_of(" \t\r\n/"))));
      i = close + 1;
      if (!ending && (name == "script" || name == "style" || name == "head" || name == "title")) {
        // Lower-casing keeps the length, so an offset found in the copy fits the original; it
        // counts from i, hence i + end below. If the element is never closed, everything after it
        // is dropped.
        const auto end = ascii_lower(html.substr(i)).find("</" + name);
        const auto gt = end == std::string::npos ? end : html.find('>', i + end);
        i = gt == std::string_view::npos ? html.size() : gt + 1;
        continue;
      }
      // Keeps "<p>a</p><p>b</p>" from reading "ab". Doubled spaces do no harm, as snippet_of folds
      // them; inline tags add nothing, so a word partly in bold stays whole.
      if (std::find(kBlocks.begin(), kBlocks.end(), name) != kBlocks.end()) out += ' ';
      continue;
    }
    if (c == '&') {
      const auto semi = html.find(';', i);
      // The distance limit keeps a bare '&' in prose from pairing with a far-off semicolon. What
      // is not read as an entity is copied as it stands.
      if (semi != std::string_view::npos && semi - i <= 10) {
        const std::string_view name = html.substr(i + 1, semi - i - 1);
        bool read = false;
        for (const auto& [entity, text] : kEntities) {
          if (name == entity) {
            out += text;
            read = true;
            break;
          }
        }
        // "&#x41;" has the digits "41" in base 16, so 65, "A". The digits must be read to the end,
        // and zero or anything above the last Unicode code point is refused.
        if (!read && name.size() > 1 && name[0] == '#') {
          const bool hex = name[1] == 'x' || name[1] == 'X';
          char* stop = nullptr;
          const std::string digits(name.substr(hex ? 2 : 1));
          const unsigned long cp = std::strtoul(digits.c_str(), &stop, hex ? 16 : 10);
          if (!digits.empty() && *stop == '\0' && cp > 0 && cp <= 0x10FFFF) {
            base::append_utf8(out, static_cast<char32_t>(cp));
            read = true;
          }
        }
        if (read) {
          // Goes on after the semicolon without reading the output again, so "&amp;lt;" becomes
          // the text "&lt;" and not "<".
          i = semi + 1;
          continue;
        }
      }
    }
    out += c;
    ++i;
  }
  return out;
}

// The part's text in UTF-8: its transfer encoding undone, then read in its charset; bytes
// that do not read become U+FFFD.
std::string decoded_text(GMimeTextPart* part) {
  GMimeDataWrapper* content = g_mime_part_get_content(GMIME_PART(part));
  if (content == nullptr) return {};
  GOwned<GMimeStream> out(g_mime_stream_mem_new());
  g_mime_data_wrapper_write_to_stream(content, out.get());
  GByteArray* bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(out.get()));
  // Copied because the byte array belongs to the stream, which is released on return.
  std::string raw(reinterpret_cast<const char*>(bytes->data), bytes->len);
  const char* charset = g_mime_text_part_get_charset(part);
  if (charset == nullptr || base::ascii_iequals(charset, "utf-8") ||
      base::ascii_iequals(charset, "us-ascii")) {
    return base::lossy_utf8(raw);
  }
  const iconv_t cd = g_mime_iconv_open("UTF-8", charset);
  // A charset iconv does not know is no error: the bytes are read as UTF-8 with replacements, as
  // they are when the conversion gives nothing.
  if (cd == reinterpret_cast<iconv_t>(-1)) return base::lossy_utf8(raw);
  char* converted = g_mime_iconv_strndup(cd, raw.data(), raw.size());
  g_mime_iconv_close(cd);
  if (converted == nullptr) return base::lossy_utf8(raw);
  std::string text = base::lossy_utf8(converted);
  g_free(converted);
  return text;
}

// What Gmail previews of a message: the decoded text of its first text part (HTML reduced to
// its words) with white space folded, at most 120 bytes cut at a character boundary, damaged
// bytes replaced so the JSON that carries it stays valid UTF-8.
std::string snippet_of(std::string_view raw) {
  constexpr std::size_t kBytes = 120;
  static std::once_flag once;
  // GMime must be initialised before its first use; call_once keeps that to one time even when
  // several threads load mail.
  std::call_once(once, [] { g_mime_init(); });
  GOwned<GMimeStream> stream(g_mime_stream_mem_new_with_buffer(raw.data(), raw.size()));
  GOwned<GMimeParser> parser(g_mime_parser_new_with_stream(stream.get()));
  GOwned<GMimeMessage> message(g_mime_parser_construct_message(parser.get(), nullptr));
  if (!message) return {};
  GMimeObject* body = g_mime_message_get_mime_part(message.get());
  GMimeTextPart* part = body != nullptr ? first_text_part(body) : nullptr;
  if (part == nullptr) return {};
  std::string text = decoded_text(part);
  const char* subtype =
      g_mime_content_type_get_media_subtype(g_mime_object_get_content_type(GMIME_OBJECT(part)));
  if (subtype != nullptr && base::ascii_iequals(subtype, "html")) text = html_words(text);
  std::string folded;
  bool space = false;
  for (const char c : text) {
    if (std::isspace(static_cast<unsigned char>(c))) {
      // A space is only noted here and written before the next visible character, so leading and
      // trailing white space vanish.
      space = !folded.empty();
      continue;
    }
    if (space) folded += ' ';
    space = false;
    folded += c;
    // Stops a long body early, but a few bytes past the limit, so that a character of up to four
    // bytes straddling it is complete when the loop below measures it.
    if (folded.size() > kBytes + 3) break;
  }
  std::size_t cut = 0;
  while (cut < folded.size()) {
    // After 119 ASCII bytes a two-byte character would end at 121, so the cut stays at 119.
    const std::size_t next = cut + base::decode_utf8_lossy(folded, cut).length;
    if (next > kBytes) break;
    cut = next;
  }
  return folded.substr(0, cut);
}

std::optional<std::int64_t> file_time_ms(const fs::path& file) {
  std::error_code ec;
  const auto at = fs::last_write_time(file, ec);
  if (ec) return std::nullopt;
  // The file clock's epoch need not be 1970, so the time is converted to the system clock before
  // it is counted.
  const auto sys = std::chrono::file_clock::to_sys(at);
  return std::chrono::duration_cast<std::chrono::milliseconds>(sys.time_since_epoch()).count();
}

struct Found {
  fs::path path;
  std::string flags;  // Maildir info flags ("S", "FS", ...); none for a plain file
  bool maildir = false;
};

std::expected<std::vector<Found>, std::string> list(const fs::path& dir) {
  std::vector<Found> out;
  std::error_code ec;
  // Either folder makes the directory a Maildir; "tmp" is not read, since it holds deliveries
  // still under way. Any other directory is taken as a plain one, where only .eml files count.
  const bool maildir = fs::is_directory(dir / "cur", ec) || fs::is_directory(dir / "new", ec);
  const std::vector<fs::path> folders =
      maildir ? std::vector<fs::path>{dir / "cur", dir / "new"} : std::vector<fs::path>{dir};
  for (const fs::path& folder : folders) {
    if (maildir && !fs::is_directory(folder, ec)) continue;
    fs::directory_iterator it(folder, ec);
    if (ec) return std::unexpected("cannot list " + folder.string() + ": " + ec.message());
    for (const auto& entry : it) {
      if (!entry.is_regular_file(ec)) continue;
      const std::string name = entry.path().filename().string();
      if (name.starts_with('.')) continue;
      Found found{entry.path(), {}, maildir};
      if (maildir) {
        if (const auto info = name.rfind(":2,"); info != std::string::npos) {
          found.flags = name.substr(info + 3);
        }
      } else if (ascii_lower(entry.path().extension().string()) != ".eml") {
        continue;
      }
      out.push_back(std::move(found));
    }
  }
  // Directory order is unspecified, and load_maildir hands out ids and picks thread ids in this
  // order, so sorting by name makes a load repeatable.
  std::sort(out.begin(), out.end(),
            [](const Found& a, const Found& b) { return a.path.filename() < b.path.filename(); });
  return out;
}

// Zero-based as std::tm wants it, so "September" gives 8; -1 for an unknown name is what
// rfc5322_date_ms rejects.
int month_of(std::string_view name) {
  static constexpr std::array<std::string_view, 12> kMonths = {
      "jan", "feb", "mar", "apr", "may", "jun", "jul", "aug", "sep", "oct", "nov", "dec"};
  const std::string l = ascii_lower(name.substr(0, 3));
  for (std::size_t i = 0; i < kMonths.size(); ++i) {
    if (l == kMonths[i]) return static_cast<int>(i);
  }
  return -1;
}

// Minutes east of UTC of a zone: "+hhmm", "-hhmm" or an obsolete name; none when unknown.
std::optional<int> zone_minutes(std::string_view zone) {
  if (zone.size() == 5 && (zone[0] == '+' || zone[0] == '-') &&
      std::all_of(zone.begin() + 1, zone.end(), [](char c) { return std::isdigit(c); })) {
    const int hh = (zone[1] - '0') * 10 + (zone[2] - '0');
    const int mm = (zone[3] - '0') * 10 + (zone[4] - '0');
    // "-0330" gives -(3 * 60 + 30) = -210; the sign covers hours and minutes alike.
    return (zone[0] == '-' ? -1 : 1) * (hh * 60 + mm);
  }
  static const std::map<std::string, int> kNames = {
      {"ut", 0},        {"gmt", 0},       {"z", 0},         {"est", -5 * 60},
      {"edt", -4 * 60}, {"cst", -6 * 60}, {"cdt", -5 * 60}, {"mst", -7 * 60},
      {"mdt", -6 * 60}, {"pst", -8 * 60}, {"pdt", -7 * 60}};
  const auto it = kNames.find(ascii_lower(zone));
  if (it == kNames.end()) return std::nullopt;
  return it->second;
}

}  // namespace

std::optional<std::int64_t> rfc5322_date_ms(std::string_view text) {
  // Comments like "(CET)" and the day name carry nothing the instant needs.
  std::string cleaned;
  // Counts nested parentheses. The closing one is tested after the copy step, while depth is still
  // above zero, so it is dropped with its comment.
  int depth = 0;
  for (const char c : text) {
    if (c == '(') ++depth;
    if (depth == 0) cleaned += (c == ',' ? ' ' : c);
    if (c == ')' && depth > 0) --depth;
  }
  std::istringstream in(cleaned);
  std::vector<std::string> words;
  for (std::string w; in >> w;) words.push_back(w);
  if (!words.empty() && !std::isdigit(static_cast<unsigned char>(words[0][0]))) {
    words.erase(words.begin());
  }
  if (words.size() < 4) return std::nullopt;
  std::tm tm{};
  try {
    tm.tm_mday = std::stoi(words[0]);
    tm.tm_mon = month_of(words[1]);
    int year = std::stoi(words[2]);
    // Two-digit years pivot at 50: 49 is 2049 and 50 is 1950.
    if (words[2].size() <= 2) year += year < 50 ? 2000 : 1900;
    tm.tm_year = year - 1900;
    int h = 0, m = 0, s = 0;
    // Hours and minutes are required; missing seconds stay 0.
    if (std::sscanf(words[3].c_str(), "%d:%d:%d", &h, &m, &s) < 2) return std::nullopt;
    tm.tm_hour = h;
    tm.tm_min = m;
    tm.tm_sec = s;
  } catch (const std::exception&) {
    return std::nullopt;
  }
  // Second 60 is allowed for leap seconds, and timegm carries it into the next minute. It also
  // carries a day past the month's end, such as 31 April to 1 May.
  if (tm.tm_mon < 0 || tm.tm_mday < 1 || tm.tm_mday > 31 || tm.tm_hour > 23 || tm.tm_min > 59 ||
      tm.tm_sec > 60) {
    return std::nullopt;
  }
  // A missing zone counts as UTC, but an unknown one rejects the whole date, since the instant
  // could be hours off.
  const std::optional<int> zone = words.size() > 4 ? zone_minutes(words[4]) : std::optional<int>(0);
  if (!zone) return std::nullopt;
  // timegm ignores the machine's own time zone. Zones east of UTC are ahead of it, so theirs is
  // subtracted: 10:52 +0200 is 08:52 UTC.
  const std::int64_t utc = static_cast<std::int64_t>(::timegm(&tm)) - std::int64_t{*zone} * 60;
  return utc * 1000;
}

std::expected<LoadedMaildir, std::string> load_maildir(FakeMailbox& box, const fs::path& dir) {
  auto files = list(dir);
  if (!files) return std::unexpected(files.error());
  // Added only where missing, so loading into a mailbox that already has them makes no duplicates.
  for (const char* system : {"INBOX", "SENT", "UNREAD", "STARRED"}) {
    const bool known = std::any_of(box.labels.begin(), box.labels.end(),
                                   [&](const FakeLabel& l) { return l.id == system; });
    if (!known) box.add_label({.id = system, .name = system, .type = "system"});
  }
  const std::string owner = ascii_lower(box.email);
  // Lives for one call, so mail from a later load does not join threads of an earlier one.
  std::map<std::string, std::string> thread_of_root;  // first reference -> thread id
  LoadedMaildir loaded;
  // Counting on from the messages already held keeps a second load from starting at the same ids.
  // Skipped files use up no id.
  std::uint64_t next_id = 0x18c0000000000000ULL + box.messages.size();
  for (const Found& found : *files) {
    // A file that cannot be opened reads as empty, has no header, and so counts as skipped.
    std::ifstream in(found.path, std::ios::binary);
    std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto head = read_head(raw);
    if (!head) {
      ++loaded.skipped;
      continue;
    }
    char id[17];
    std::snprintf(id, sizeof id, "%016llx", static_cast<unsigned long long>(next_id++));
    // The first reference names the start of a conversation. A message "<a>" without references
    // falls through to its own id, and replies listing "<a>" or "<a> <b>" get the same key, so all
    // three share a thread.
    std::string root = first_id(field(*head, "references"));
    if (root.empty()) root = first_id(field(*head, "in-reply-to"));
    if (root.empty()) root = first_id(field(*head, "message-id"));
    if (root.empty()) root = id;
    // The thread takes the id of its first message in file order, which need not be the oldest by
    // date.
    auto [thread, fresh] = thread_of_root.try_emplace(root, id);
    if (fresh) ++loaded.threads;

    FakeMessage message;
    message.id = id;
    message.thread_id = thread->second;
    // Without the check for an empty owner, a message lacking a From field would count as sent in
    // a mailbox with no address.
    const bool sent = !owner.empty() && address_of(field(*head, "from")) == owner;
    message.label_ids.push_back(sent ? "SENT" : "INBOX");
    // Plain .eml files have no flags, so they arrive unread unless they were sent.
    if (!sent && found.flags.find('S') == std::string::npos) message.label_ids.push_back("UNREAD");
    if (found.flags.find('F') != std::string::npos) message.label_ids.push_back("STARRED");
    message.internal_date = rfc5322_date_ms(field(*head, "date"))
                                .or_else([&] { return file_time_ms(found.path); })
                                .value_or(0);
    // Must come before the move below, which gives the raw text away.
    message.snippet = snippet_of(raw);
    message.raw = std::move(raw);
    box.add_message(std::move(message));
    ++loaded.messages;
  }
  return loaded;
}

// Files already in the directory are not removed, so writing into a used one mixes old mail with
// new.
std::expected<std::size_t, std::string> write_maildir(const FakeMailbox& box, const fs::path& dir) {
  std::error_code ec;
  for (const char* folder : {"cur", "new", "tmp"}) {
    fs::create_directories(dir / folder, ec);
    if (ec) return std::unexpected("cannot make " + (dir / folder).string() + ": " + ec.message());
  }
  std::size_t written = 0;
  for (const auto& [id, message] : box.messages) {
    const auto has = [&](std::string_view label) {
      return std::find(message.label_ids.begin(), message.label_ids.end(), label) !=
             message.label_ids.end();
    };
    // Flags in ASCII order, as Maildir readers expect them.
    std::string flags;
    if (has("STARRED")) flags += 'F';
    if (!has("UNREAD")) flags += 'S';
    char seq[24];
    // Zero padding makes name order equal mailbox order, which list() relies on when the files are
    // loaded again. A starred, read message may be named "0000000000.18c0000000000000.orvel:2,FS".
    std::snprintf(seq, sizeof seq, "%010zu", written);
    const fs::path file = dir / "cur" / (std::string(seq) + "." + id + ".orvel:2," + flags);
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(message.raw.data(), static_cast<std::streamsize>(message.raw.size()));
    // Closing writes out what is still buffered, so the check after it also catches a full disk.
    out.close();
    if (!out) return std::unexpected("cannot write " + file.string());
    ++written;
  }
  return written;
}

}  // namespace orvel::testing
