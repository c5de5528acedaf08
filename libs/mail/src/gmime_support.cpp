#include "gmime_support.h"

#include <gmime/gmime.h>
#include <iconv.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <memory>
#include <mutex>

#include "orvel/base/ascii.h"
#include "orvel/base/unicode_space.h"
#include "orvel/base/utf8.h"

namespace orvel::mail::gmime {
namespace {

void ensure_init() {
  static std::once_flag once;
  std::call_once(once, [] { g_mime_init(); });
}

struct GFree {
  void operator()(char* p) const { g_free(p); }
};
// A g_malloc-ed C string; glib already owns the name GString.
using GOwnedText = std::unique_ptr<char, GFree>;

struct GUnref {
  void operator()(void* p) const { g_object_unref(p); }
};
template <class T>
using GObj = std::unique_ptr<T, GUnref>;

std::string take(char* p) {
  GOwnedText owned(p);
  return p == nullptr ? std::string() : std::string(p);
}

// Header text holds no C1 controls of its own: U+0080 to U+009F there are Windows-1252
// quotes, dashes and the euro sign, read as Latin-1 because a word was labelled so or the
// raw bytes fell back to it. They are read again as Windows-1252.
std::string windows_1252_punctuation(std::string text) {
  std::string out;
  std::size_t copied = 0;
  for (std::size_t i = 0; i + 1 < text.size(); ++i) {
    const auto lead = static_cast<unsigned char>(text[i]);
    const auto next = static_cast<unsigned char>(text[i + 1]);
    if (lead != 0xC2 || next < 0x80 || next > 0x9F) continue;
    auto converted = to_utf8(std::string_view(&text[i + 1], 1), "windows-1252");
    if (!converted || converted->starts_with("\xEF\xBF\xBD")) continue;  // undefined there
    out.append(text, copied, i - copied).append(*converted);
    copied = i + 2;
    ++i;
  }
  if (copied == 0) return text;
  out.append(text, copied, std::string::npos);
  return out;
}

Params read_params(GMimeParamList* list) {
  Params out;
  if (list == nullptr) return out;
  const int n = g_mime_param_list_length(list);
  for (int i = 0; i < n; ++i) {
    GMimeParam* param = g_mime_param_list_get_parameter_at(list, i);
    const char* name = g_mime_param_get_name(param);
    const char* value = g_mime_param_get_value(param);
    std::string key = base::ascii_lower(name ? name : "");
    const std::string_view bytes = value ? value : "";
    if (key == "boundary") {
      // Kept as written: its bytes are compared with the body's lines.
      out.emplace_back(std::move(key), base::lossy_utf8(bytes));
      continue;
    }
    // Raw 8-bit bytes in a value (a file name as old programs write it) read as the
    // unstructured header text reads them.
    const std::string text =
        base::is_valid_utf8(bytes)
            ? std::string(bytes)
            : take(g_mime_utils_decode_8bit(nullptr, bytes.data(), bytes.size()));
    out.emplace_back(std::move(key), windows_1252_punctuation(base::lossy_utf8(text)));
  }
  return out;
}

void collect(InternetAddressList* list, std::vector<Mailbox>& out, int depth) {
  const int n = internet_address_list_length(list);
  for (int i = 0; i < n; ++i) {
    InternetAddress* ia = internet_address_list_get_address(list, i);
    if (INTERNET_ADDRESS_IS_GROUP(ia)) {
      // Groups cannot nest in RFC 5322; the depth guard keeps a lenient parser honest.
      if (depth == 0) {
        collect(internet_address_group_get_members(INTERNET_ADDRESS_GROUP(ia)), out, 1);
      }
      continue;
    }
    const char* addr = internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(ia));
    const std::string address(base::trim_unicode_space(base::lossy_utf8(addr ? addr : "")));
    if (address.empty()) continue;
    const char* name = internet_address_get_name(ia);
    const std::string display(
        base::trim_unicode_space(windows_1252_punctuation(base::lossy_utf8(name ? name : ""))));
    out.push_back(
        Mailbox{address, display.empty() ? std::nullopt : std::optional<std::string>(display)});
  }
}

// A header value as the parsers below take it: a C string, its folding undone.
std::string unfolded(std::string_view raw) {
  const std::string input = c_text(raw);
  return take(g_mime_utils_header_unfold(input.c_str()));
}

bool is_token_char(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return byte > 0x20 && byte < 0x7F &&
         std::string_view("()<>@,;:\\\"/[]?=").find(c) == std::string_view::npos;
}

// Past blanks and (nested) comments from `i`.
std::size_t skip_cfws(std::string_view s, std::size_t i) {
  int depth = 0;
  while (i < s.size()) {
    const char c = s[i];
    if (depth > 0 && c == '\\') {
      i += 2;
    } else if (c == '(') {
      ++depth, ++i;
    } else if (depth > 0 && c == ')') {
      --depth, ++i;
    } else if (depth > 0 || c == ' ' || c == '\t' || c == '\r' || c == '\n') {
      ++i;
    } else {
      break;
    }
  }
  return std::min(i, s.size());
}

// The head of a Content-Type ("type/subtype") or Content-Disposition ("kind") value, and
// where its parameters begin.
struct Lead {
  bool complete = false;   // the head is all there
  bool semicolon = false;  // a ';' (or nothing) follows it, as written by the rules
  std::size_t begin = 0;   // the head's bytes
  std::size_t end = 0;
  std::size_t params_at = 0;
};

Lead read_lead(std::string_view s, bool with_subtype) {
  const auto token_end = [&](std::size_t i) {
    while (i < s.size() && is_token_char(s[i])) ++i;
    return i;
  };
  Lead lead;
  lead.begin = skip_cfws(s, 0);
  lead.end = token_end(lead.begin);
  lead.complete = lead.end > lead.begin;
  if (lead.complete && with_subtype) {
    const std::size_t slash = skip_cfws(s, lead.end);
    const std::size_t subtype =
        slash < s.size() && s[slash] == '/' ? skip_cfws(s, slash + 1) : slash;
    lead.end = token_end(subtype);
    lead.complete = subtype != slash && lead.end > subtype;
  }
  if (!lead.complete) {
    const std::size_t semicolon = s.find(';');
    lead.params_at = semicolon == std::string_view::npos ? s.size() : semicolon + 1;
    return lead;
  }
  const std::size_t next = skip_cfws(s, lead.end);
  lead.semicolon = next == s.size() || s[next] == ';';
  lead.params_at = next < s.size() && s[next] == ';' ? next + 1 : next;
  return lead;
}

// The parameters from `at` on, for a value whose head the parser could not take: a head
// that lost the ';' after it (the parameters folded onto the next line, most often), or a
// type without its subtype. The parser itself would drop them all.
Params parameters_at(const std::string& input, std::size_t at) {
  GObj<GMimeParamList> list(g_mime_param_list_parse(nullptr, input.c_str() + at));
  return read_params(list.get());
}

// The address parser turns a field's raw 8-bit bytes into UTF-8 before it decodes the encoded
// words in it, so a byte written raw inside a "Q" word would be read twice: first by the
// field's fallback charset, then as the word's charset. Written as "=XX" it is read once, in
// the word's own charset, as the unstructured reader reads the same word.
std::string escape_8bit_in_encoded_words(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t open = text.find("=?", pos);
    if (open == std::string_view::npos) break;
    // "=?charset?Q?" then the encoded text up to "?=".
    const std::size_t charset_end = text.find('?', open + 2);
    if (charset_end == std::string_view::npos || charset_end + 2 >= text.size() ||
        text[charset_end + 2] != '?' || (text[charset_end + 1] | 0x20) != 'q') {
      out.append(text.substr(pos, open + 2 - pos));
      pos = open + 2;
      continue;
    }
    const std::size_t payload = charset_end + 3;
    const std::size_t close = text.find("?=", payload);
    if (close == std::string_view::npos) break;
    out.append(text.substr(pos, payload - pos));
    for (const char c : text.substr(payload, close - payload)) {
      const auto byte = static_cast<unsigned char>(c);
      if (byte < 0x80) {
        out += c;
      } else {
        out += '=';
        out += kHex[byte >> 4];
        out += kHex[byte & 0x0F];
      }
    }
    out.append("?=");
    pos = close + 2;
  }
  out.append(text.substr(pos));
  return out;
}

GMimeFormatOptions* format_options() {
  static GMimeFormatOptions* options = [] {
    ensure_init();
    GMimeFormatOptions* o = g_mime_format_options_new();
    g_mime_format_options_set_newline_format(o, GMIME_NEWLINE_FORMAT_DOS);
    g_mime_format_options_set_param_encoding_method(o, GMIME_PARAM_ENCODING_METHOD_RFC2231);
    return o;
  }();
  return options;
}

}  // namespace

std::string c_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    if (c == '\0') {
      out += "\xEF\xBF\xBD";
    } else {
      out += c;
    }
  }
  return out;
}

std::string header_text(std::string_view raw) { return base::lossy_utf8(c_text(raw)); }

std::string decode_text(std::string_view raw) {
  ensure_init();
  const std::string input = unfolded(raw);
  std::string decoded = take(g_mime_utils_header_decode_text(nullptr, input.c_str()));
  return windows_1252_punctuation(base::lossy_utf8(decoded));
}

std::optional<std::vector<Mailbox>> parse_addresses(std::string_view raw) {
  ensure_init();
  const std::string escaped = escape_8bit_in_encoded_words(unfolded(raw));
  GObj<InternetAddressList> list(internet_address_list_parse(nullptr, escaped.c_str()));
  if (!list) return std::nullopt;
  std::vector<Mailbox> out;
  collect(list.get(), out, 0);
  return out;
}

ContentType parse_content_type(std::string_view raw) {
  ensure_init();
  const std::string input = unfolded(raw);
  const Lead lead = read_lead(input, true);
  ContentType out;
  if (!lead.complete) {
    // No type and subtype to read the body by (the parser would say application/octet-stream
    // and drop the rest); the parameters after it, a charset above all, still read.
    out.params = parameters_at(input, lead.params_at);
    return out;
  }
  GObj<GMimeContentType> parsed(g_mime_content_type_parse(nullptr, input.c_str()));
  if (!parsed) return out;
  const char* type = g_mime_content_type_get_media_type(parsed.get());
  const char* subtype = g_mime_content_type_get_media_subtype(parsed.get());
  out.type = base::ascii_lower(type ? type : "");
  out.subtype = base::ascii_lower(subtype ? subtype : "");
  out.params = lead.semicolon ? read_params(g_mime_content_type_get_parameters(parsed.get()))
                              : parameters_at(input, lead.params_at);
  return out;
}

Disposition parse_disposition(std::string_view raw) {
  ensure_init();
  const std::string input = unfolded(raw);
  const Lead lead = read_lead(input, false);
  Disposition out;
  if (lead.complete && !lead.semicolon) {
    out.kind = base::ascii_lower(std::string_view(input).substr(lead.begin, lead.end - lead.begin));
    out.params = parameters_at(input, lead.params_at);
    return out;
  }
  GObj<GMimeContentDisposition> parsed(g_mime_content_disposition_parse(nullptr, input.c_str()));
  if (!parsed) return out;
  const char* kind = g_mime_content_disposition_get_disposition(parsed.get());
  out.kind = base::ascii_lower(base::trim_unicode_space(kind ? kind : ""));
  out.params = read_params(g_mime_content_disposition_get_parameters(parsed.get()));
  return out;
}

const std::string* find_param(const Params& params, std::string_view name) {
  for (const auto& [key, value] : params) {
    if (key == name) return &value;
  }
  return nullptr;
}

std::optional<std::string> to_utf8(std::string_view bytes, std::string_view charset) {
  ensure_init();
  std::string name = c_text(base::trim_unicode_space(charset));
  // Text labelled Latin-1 is, as most programs write it, Windows-1252: its bytes 0x80 to 0x9F
  // are quotes, dashes and the euro sign, never the invisible C1 controls Latin-1 makes them.
  static constexpr std::array<std::string_view, 5> kLatin1 = {"iso-8859-1", "latin1", "l1", "cp819",
                                                              "ibm819"};
  const std::string canonical = base::ascii_lower(g_mime_charset_canon_name(name.c_str()));
  if (std::find(kLatin1.begin(), kLatin1.end(), canonical) != kLatin1.end()) {
    name = "windows-1252";
  }
  const char* iconv_name = g_mime_charset_iconv_name(name.c_str());
  if (iconv_name == nullptr) return std::nullopt;
  iconv_t cd = g_mime_iconv_open("UTF-8", iconv_name);
  // iconv reports failure as (iconv_t)-1, an integer made a pointer by its own API.
  // NOLINTNEXTLINE(performance-no-int-to-ptr)
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
  // Converted with its length kept: a NUL the charset makes (UTF-16's U+0000) must not end
  // the text, as a C string result would. A sequence the charset cannot read is U+FFFD.
  std::string out;
  out.reserve(bytes.size());
  std::array<char, 4096> chunk{};
  char* in = const_cast<char*>(bytes.data());  // iconv's own signature; it does not write
  std::size_t in_left = bytes.size();
  bool done = false;
  while (!done) {
    char* to = chunk.data();
    std::size_t to_left = chunk.size();
    const bool flushing = in_left == 0;  // the state's last bytes, once the input is read
    const std::size_t result = flushing ? ::iconv(cd, nullptr, nullptr, &to, &to_left)
                                        : ::iconv(cd, &in, &in_left, &to, &to_left);
    const int error = errno;
    out.append(chunk.data(), chunk.size() - to_left);
    if (result != static_cast<std::size_t>(-1)) {
      done = flushing && to_left == chunk.size();
      continue;
    }
    if (error == E2BIG) continue;
    if (flushing) break;
    out += "\xEF\xBF\xBD";
    if (error == EILSEQ && in_left > 0) {
      ++in;
      --in_left;
    } else {
      in_left = 0;  // a sequence cut short at the end, or a failure the charset gives no place
    }
  }
  g_mime_iconv_close(cd);
  return base::lossy_utf8(out);
}

std::string uudecode(std::string_view lines) {
  ensure_init();
  // Every four characters make at most three bytes, so the input's length bounds the output.
  std::string out(lines.size() + 4, '\0');
  int state = GMIME_UUDECODE_STATE_BEGIN;
  guint32 save = 0;
  const std::size_t n = g_mime_encoding_uudecode_step(
      reinterpret_cast<const unsigned char*>(lines.data()), lines.size(),
      reinterpret_cast<unsigned char*>(out.data()), &state, &save);
  out.resize(std::min(n, out.size()));
  return out;
}

std::string crlf(std::string_view in) {
  std::string out;
  out.reserve(in.size() + in.size() / 32);
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '\n' && (i == 0 || in[i - 1] != '\r')) out += '\r';
    out += in[i];
  }
  return out;
}

std::string encode_mailbox(const Mailbox& mailbox) {
  GMimeFormatOptions* options = format_options();
  const std::string address = c_text(mailbox.address);
  const std::string name = c_text(mailbox.name.value_or(""));
  GObj<InternetAddress> ia(
      internet_address_mailbox_new(name.empty() ? nullptr : name.c_str(), address.c_str()));
  return crlf(take(internet_address_to_string(ia.get(), options, TRUE)));
}

std::string encode_unstructured_field(std::string_view name, std::string_view value) {
  GMimeFormatOptions* options = format_options();
  const std::string input = c_text(value);
  GOwnedText encoded(g_mime_utils_header_encode_text(options, input.c_str(), "utf-8"));
  const std::string line = std::string(name) + ": " + (encoded ? encoded.get() : "");
  std::string folded =
      crlf(take(g_mime_utils_unstructured_header_fold(nullptr, options, line.c_str())));
  while (!folded.empty() && (folded.back() == '\n' || folded.back() == '\r')) folded.pop_back();
  return folded;
}

std::string encode_attachment_disposition(std::string_view filename) {
  // The builder writes an empty value bare ("filename="), which is no token nor quoted
  // string, and readers then lose the parameter.
  if (filename.empty()) return "attachment; filename=\"\"";
  GMimeFormatOptions* options = format_options();
  GObj<GMimeContentDisposition> disposition(g_mime_content_disposition_new());
  g_mime_content_disposition_set_disposition(disposition.get(), "attachment");
  const std::string name = c_text(filename);
  g_mime_content_disposition_set_parameter(disposition.get(), "filename", name.c_str());
  std::string encoded = crlf(take(g_mime_content_disposition_encode(disposition.get(), options)));
  while (!encoded.empty() && (encoded.back() == '\n' || encoded.back() == '\r')) encoded.pop_back();
  const std::size_t start = encoded.find_first_not_of(" \t");
  return start == std::string::npos ? std::string() : encoded.substr(start);
}

}  // namespace orvel::mail::gmime
