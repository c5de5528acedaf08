/*
 * Turns raw mail bytes into a ParsedMessage, into headers alone, or into the decoded bytes of one
 * part. The entry points refuse input above max_bytes and then have detail::read_tree build the
 * tree of parts and messages. parse runs one BodyBuilder per message, which decodes the shown
 * texts, lets CidReferences find the content ids that the HTML uses, and sorts the other parts
 * into inline images, attachments and calendars. Decoding can set marks on the tree's parts, so
 * the malformed and truncated flags are gathered after the last body is built.
 */
#include "orvel/mail/mime.h"

#include <algorithm>
#include <random>
#include <set>
#include <unordered_map>
#include <vector>

#include "mime_headers.h"
#include "mime_tree.h"
#include "orvel/base/ascii.h"
#include "orvel/base/unicode_space.h"
#include "orvel/base/url.h"
#include "orvel/base/utf8.h"

namespace orvel::mail::mime {
namespace {

using detail::BodyKind;
using detail::Part;
using detail::Tree;

bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// Copies the stretches between comments, so "a<!--b-->c" becomes "ac". A comment that is not
// closed swallows the rest of the text.
std::string without_comments(std::string_view html) {
  std::string out;
  out.reserve(html.size());
  std::size_t pos = 0;
  while (pos < html.size()) {
    const std::size_t open = html.find("<!--", pos);
    if (open == std::string_view::npos) {
      out.append(html.substr(pos));
      break;
    }
    out.append(html.substr(pos, open - pos));
    const std::size_t close = html.find("-->", open + 4);
    if (close == std::string_view::npos) break;
    pos = close + 3;
  }
  return out;
}

// Decides from the text before a "cid:" whether it stands where a resource is loaded. Blanks and
// quotes are skipped backwards first, so src="cid:x and url( 'cid:x both count.
bool is_reference_context(std::string_view before, bool srcset_seen) {
  std::size_t end = before.size();
  while (end > 0) {
    const char c = before[end - 1];
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n' && c != '"' && c != '\'') break;
    --end;
  }
  const std::string_view head = before.substr(0, end);
  for (std::string_view intro : {"src=", "srcset=", "background=", "poster=", "url("}) {
    if (ends_with(head, intro)) return true;
  }
  // A later candidate in a srcset list follows a comma, not the attribute name. A srcset= anywhere
  // earlier in the text is enough, which saves a search back for each reference.
  return end > 0 && head.back() == ',' && srcset_seen;
}

bool is_angle_bracket(char c) { return c == '<' || c == '>'; }

__extension__ using Wide = unsigned __int128;
constexpr std::uint64_t kHashPrime = (std::uint64_t{1} << 61) - 1;

// Multiplies modulo 2^61 - 1. As 2^61 leaves remainder 1, the bits above the low 61 can simply be
// added to them. With both factors below the prime the sum stays under twice the prime, so one
// subtraction is enough.
std::uint64_t mul_mod(std::uint64_t a, std::uint64_t b) {
  const Wide product = static_cast<Wide>(a) * b;
  std::uint64_t r =
      static_cast<std::uint64_t>(product & kHashPrime) + static_cast<std::uint64_t>(product >> 61);
  return r >= kHashPrime ? r - kHashPrime : r;
}

// Drawn once per process, so that no input can be built to collide on purpose; a collision
// only costs a comparison, never a wrong answer.
std::uint64_t hash_base() {
  static const std::uint64_t base = [] {
    std::uint64_t v = 0x9E3779B97F4A7C15ULL;
    try {
      std::random_device device;
      v = (std::uint64_t{device()} << 32) ^ device();
    } catch (...) {  // NOLINT(bugprone-empty-catch): the fixed value serves
    }
    // Keeps the base between 256 and kHashPrime - 257: above any byte value and below the modulus,
    // as mul_mod needs.
    return 256 + v % (kHashPrime - 512);
  }();
  return base;
}

// One step of the hash of a text read from its end: h(c + rest) = c + base * h(rest).
std::uint64_t hash_step(std::uint64_t rest, char c) {
  // The added 1 makes a NUL byte count even when the rest is empty. The product is below the prime
  // and at most 256 is added, so one subtraction reduces the sum.
  const std::uint64_t h = mul_mod(hash_base(), rest) + static_cast<unsigned char>(c) + 1;
  return h >= kHashPrime ? h - kHashPrime : h;
}

std::uint64_t hash_key(std::uint64_t hash, std::size_t length) {
  return hash ^ (static_cast<std::uint64_t>(length) * 0x9E3779B97F4A7C15ULL);
}

// Which of the content ids the message's parts carry (lower case) its HTML bodies
// reference through src, srcset, background, poster or url(); references inside comments do
// not count. A reference runs to the next blank, quote, ')' or '>', so in a long stretch
// without one every later reference is a suffix of the first: each stretch is decoded once
// and its references are matched by hashing their suffixes, which keeps the scan linear in
// the HTML whatever its shape.
class CidReferences {
 public:
  // Hashes from the last character to the first, the order in which match() grows its suffixes, or
  // the keys would not meet. Ids must be lower case and registered before scan() runs.
  void want(std::string id) {
    std::uint64_t h = 0;
    for (std::size_t i = id.size(); i-- > 0;) h = hash_step(h, id[i]);
    pending_[hash_key(h, id.size())].push_back(std::move(id));
  }

  void scan(std::string_view html) {
    if (pending_.empty()) return;
    const std::string text = without_comments(base::ascii_lower(html));
    const std::string_view view(text);
    const std::size_t first_srcset = view.find("srcset=");
    std::size_t stop = 0;  // where the references of the current stretch end
    std::size_t end = 0;   // the same, without the angle brackets before it
    std::vector<std::size_t> starts;
    std::size_t pos = 0;
    while ((pos = view.find("cid:", pos)) != std::string_view::npos) {
      const std::string_view before = view.substr(0, pos);
      const bool srcset_seen = first_srcset != std::string_view::npos && first_srcset + 7 <= pos;
      const std::size_t start = pos + 4;
      pos = start;
      if (!is_reference_context(before, srcset_seen)) continue;
      // A start beyond stop opens a new stretch, so the starts gathered so far are matched while
      // end still belongs to them. In src=cid:a,src=cid:b followed by a blank, the starts are 8
      // and 18 and stop is 19: one stretch gives both "a,src=cid:b" and "b".
      if (stop < start) {
        match(view, starts, end);
        stop = std::min(view.find_first_of(" \t\r\n\"')>", start), view.size());
        end = stop;
        while (end > start && is_angle_bracket(view[end - 1])) --end;
      }
      std::size_t begin = start;
      while (begin < stop && is_angle_bracket(view[begin])) ++begin;
      if (begin < end) starts.push_back(begin);
    }
    match(view, starts, end);
  }

  [[nodiscard]] bool contains(const std::string& id) const { return found_.contains(id); }

 private:
  // The references starting at `starts` (ascending) and all ending at `end`: decoded and
  // made text once, then each looked up by the hash of its suffix.
  void match(std::string_view view, std::vector<std::size_t>& starts, std::size_t end) {
    if (starts.empty() || pending_.empty()) {
      starts.clear();
      return;
    }
    // The byte before each start is ':' or an angle bracket, so no escape and no UTF-8
    // sequence spans a start, and each reference decodes to a suffix of the stretch.
    std::string bytes;
    // Holds where each reference begins, first as an offset into bytes, then into decoded. Both
    // steps change lengths: %40 shrinks to one byte (4 * 16 + 0 = 64), and a malformed byte can
    // grow to the three of U+FFFD.
    std::vector<std::size_t> at(starts.size());
    std::size_t k = 0;
    for (std::size_t i = starts.front(); i < end;) {
      while (k < starts.size() && starts[k] <= i) at[k++] = bytes.size();
      if (view[i] == '%' && i + 2 < end && base::ascii_hex_value(view[i + 1]) >= 0 &&
          base::ascii_hex_value(view[i + 2]) >= 0) {
        bytes += static_cast<char>(base::ascii_hex_value(view[i + 1]) * 16 +
                                   base::ascii_hex_value(view[i + 2]));
        i += 3;
      } else {
        bytes += view[i++];
      }
    }
    std::string decoded;
    decoded.reserve(bytes.size());
    k = 0;
    for (std::size_t i = 0; i < bytes.size();) {
      while (k < at.size() && at[k] <= i) at[k++] = decoded.size();
      const base::Utf8Char c = base::decode_utf8_lossy(bytes, i);
      if (c.well_formed) {
        decoded.append(bytes, i, c.length);
      } else {
        // The ids went through clean(), which also replaces malformed UTF-8, so the reference
        // needs the same treatment to compare equal.
        base::append_utf8(decoded, 0xFFFD);
      }
      i += c.length;
    }
    std::uint64_t h = 0;
    std::size_t j = decoded.size();
    // Walks from the last reference to the first. Later references are suffixes of earlier ones,
    // so h is extended by the additional characters instead of computed anew, and j crosses
    // decoded once.
    for (std::size_t idx = at.size(); idx-- > 0 && !pending_.empty();) {
      while (j > at[idx]) h = hash_step(h, decoded[--j]);
      const std::string_view reference = std::string_view(decoded).substr(j);
      const auto it = pending_.find(hash_key(h, reference.size()));
      if (it == pending_.end()) continue;
      auto& ids = it->second;
      const auto hit = std::find(ids.begin(), ids.end(), reference);
      if (hit == ids.end()) continue;
      // A found id leaves pending_, which ends the search for it in later bodies too. Once
      // pending_ is empty, scan() returns at once.
      found_.insert(std::move(*hit));
      ids.erase(hit);
      if (ids.empty()) pending_.erase(it);
    }
    starts.clear();
  }

  std::unordered_map<std::uint64_t, std::vector<std::string>> pending_;
  std::set<std::string> found_;
};

// The form used for comparing, registered by want() and asked for by contains(); content_id_of
// keeps the original case for the result.
std::string normalized_cid(const Part& part) {
  return base::ascii_lower(base::strip_angle_brackets(base::trim_unicode_space(part.content_id)));
}

std::optional<std::string> content_id_of(const Part& part) {
  const std::string_view id = base::strip_angle_brackets(base::trim_unicode_space(part.content_id));
  if (id.empty()) return std::nullopt;
  return std::string(id);
}

// Builds the body of one message. The order matters: ids are registered, the HTML is scanned, and
// then the two passes ask which ids were referenced. build() moves body_ out, so an object serves
// for one call.
class BodyBuilder {
 public:
  BodyBuilder(Tree& tree, std::uint32_t message) : tree_(tree), index_(message) {}

  MessageBody build() {
    const detail::Message& message = tree_.messages[index_];
    for (const detail::BodyRef& ref : message.text_body) {
      const Part& part = tree_.parts[ref.part];
      // text_body can also list HTML parts that stand in for missing plain text; the kind test
      // leaves them out.
      if (part.kind == BodyKind::kText && detail::content_type_text(part) != "text/calendar") {
        body_.texts.push_back(detail::decoded_text(tree_, ref.part));
      }
    }
    for (const detail::BodyRef& ref : message.html_body) {
      if (tree_.parts[ref.part].kind == BodyKind::kHtml) {
        body_.htmls.push_back(detail::decoded_text(tree_, ref.part));
      }
    }
    std::set<std::string> ids;
    // Part numbers of a message run from root up to part_end, but the parts of messages nested in
    // it lie in the same range and are told apart by their message index.
    for (std::uint32_t number = message.root; number < message.part_end; ++number) {
      const Part& part = tree_.parts[number];
      if (part.message != index_) continue;
      if (std::string id = normalized_cid(part); !id.empty()) ids.insert(std::move(id));
    }
    for (std::string id : ids) referenced_.want(std::move(id));
    for (const std::string& html : body_.htmls) referenced_.scan(html);
    attachment_pass();
    remaining_pass();
    return std::move(body_);
  }

 private:
  // Takes the parts that classify_bodies listed as attachments. handled_ records even those that
  // yield no file, so remaining_pass does not look at them again.
  void attachment_pass() {
    const std::vector<std::uint32_t> attachments = tree_.messages[index_].attachments;
    for (std::uint32_t number : attachments) {
      if (!handled_.insert(number).second) continue;
      const std::string type = detail::content_type_text(tree_.parts[number]);
      if (type == "application/ics") add_calendar(number);
      if (type == "text/calendar") {
        add_calendar(number);
        // Without a name a text/calendar part is just a calendar; with one it becomes a file as
        // well, as application/ics does in either case.
        if (!tree_.parts[number].name) continue;
      }
      // A multipart can be listed here when the depth limit kept it from being split; as a
      // container it gives no file.
      if (type.starts_with("multipart/")) continue;
      add_file(number, type);
    }
  }

  void remaining_pass() {
    const detail::Message& message = tree_.messages[index_];
    std::set<std::uint32_t> listed;
    for (const auto* list : {&message.text_body, &message.html_body}) {
      for (const detail::BodyRef& ref : *list) {
        if (!ref.substitute) listed.insert(ref.part);
      }
    }
    for (std::uint32_t number = message.root; number < message.part_end; ++number) {
      const Part& part = tree_.parts[number];
      if (part.message != index_ || handled_.contains(number)) continue;
      const std::string type = detail::content_type_text(part);
      if (type == "text/calendar") {
        add_calendar(number);
      } else if (listed.contains(number) && part.kind != BodyKind::kText &&
                 part.kind != BodyKind::kHtml && part.kind != BodyKind::kMultipart) {
        add_file(number, type);
      }
    }
  }

  void add_file(std::uint32_t number, const std::string& type) {
    // The part is decoded just to learn its size. The bytes are dropped, and the part number lets
    // part_bytes fetch them later.
    const std::uint64_t size = detail::decoded_bytes(tree_, number).size();
    const Part& part = tree_.parts[number];
    std::optional<std::string> content_id = content_id_of(part);
    // An inline image needs a content id, a reference to it from this message's HTML and an image
    // type. An image without a reference stays an attachment, even with disposition inline.
    if (content_id && referenced_.contains(normalized_cid(part)) && type.starts_with("image/")) {
      body_.inline_images.push_back(InlinePart{std::move(*content_id), type, size, number});
      return;
    }
    body_.attachments.push_back(Attachment{
        type, part.name, std::move(content_id), size, number, part.disposition == "inline",
        part.kind == BodyKind::kMessage || type == "message/rfc822"});
  }

  void add_calendar(std::uint32_t number) {
    if (std::any_of(body_.calendars.begin(), body_.calendars.end(),
                    [&](const CalendarPart& c) { return c.part == number; })) {
      return;
    }
    const Part& part = tree_.parts[number];
    CalendarPart calendar;
    calendar.part = number;
    if (const std::string* method = gmime::find_param(part.content_type.params, "method")) {
      calendar.method = base::ascii_upper(base::trim_unicode_space(*method));
    }
    // Text parts are converted from their declared charset. Other types, such as application/ics,
    // are read as UTF-8 with malformed bytes replaced, and no charset parameter is consulted.
    calendar.text = part.kind == BodyKind::kText || part.kind == BodyKind::kHtml
                        ? detail::decoded_text(tree_, number)
                        : gmime::c_text(base::lossy_utf8(detail::decoded_bytes(tree_, number)));
    body_.calendars.push_back(std::move(calendar));
  }

  Tree& tree_;
  std::uint32_t index_;
  MessageBody body_;
  CidReferences referenced_;
  std::set<std::uint32_t> handled_;
};

}  // namespace

std::expected<ParsedMessage, MailError> parse(std::string_view raw, const MimeLimits& limits) {
  return parse(raw, limits, TopHeaders::kAll);
}

std::expected<ParsedMessage, MailError> parse(std::string_view raw, const MimeLimits& limits,
                                              TopHeaders top) {
  if (raw.size() > limits.max_bytes) return std::unexpected(MailError::kTooLarge);
  auto tree = detail::read_tree(raw, limits, false);
  // Empty input and input without a single header field both end here.
  if (!tree) return std::unexpected(MailError::kUnparseable);
  ParsedMessage out;
  out.headers = top == TopHeaders::kAll
                    ? detail::extract_headers(*tree, tree->messages[0])
                    : detail::extract_sender_and_subject(*tree, tree->messages[0]);
  out.body = BodyBuilder(*tree, 0).build();
  // Message 0 is the outer one. Nested messages of any depth go into one flat list with their full
  // headers, whatever top says.
  for (std::uint32_t i = 1; i < tree->messages.size(); ++i) {
    NestedMessage nested;
    nested.headers = detail::extract_headers(*tree, tree->messages[i]);
    nested.body = BodyBuilder(*tree, i).build();
    const auto container = tree->messages[i].container;
    if (container && *container < tree->parts.size()) nested.part = container;
    out.nested.push_back(std::move(nested));
  }
  out.part_count = static_cast<std::uint32_t>(tree->parts.size());
  // Runs after the bodies are built because decoding adds marks for bad encodings and unknown
  // charsets. A limit mark is a mark too, so truncated implies malformed.
  for (const Part& part : tree->parts) {
    out.malformed = out.malformed || part.marks != 0;
    out.truncated = out.truncated || (part.marks & detail::kLimitMarks) != 0;
  }
  return out;
}

std::expected<ParsedHeaders, MailError> parse_headers(std::string_view raw,
                                                      const MimeLimits& limits) {
  if (raw.size() > limits.max_bytes) return std::unexpected(MailError::kTooLarge);
  auto tree = detail::read_tree(raw, limits, true);
  if (!tree) return std::unexpected(MailError::kUnparseable);
  return detail::extract_headers(*tree, tree->messages[0]);
}

std::optional<std::string> part_bytes(std::string_view raw, std::uint32_t part,
                                      const MimeLimits& limits) {
  if (raw.size() > limits.max_bytes) return std::nullopt;
  // The tree is built anew, so a number from parse() names the same part as long as raw and the
  // limits are the same.
  auto tree = detail::read_tree(raw, limits, false);
  if (!tree || part >= tree->parts.size()) return std::nullopt;
  return detail::decoded_bytes(*tree, part);
}

}  // namespace orvel::mail::mime
