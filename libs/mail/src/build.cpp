// The message writer: fixed header order, multipart structure and boundaries derived from
// the Message-ID, so the same record always gives the same bytes.
#include <array>
#include <cstring>
#include <span>

#include "gmime_support.h"
#include "orvel/base/ascii.h"
#include "orvel/base/base64.h"
#include "orvel/base/unicode_space.h"
#include "orvel/mail/build.h"
#include "orvel/mail/notarize.h"
#include "transfer_encoding.h"

namespace orvel::mail::build {
namespace {

constexpr std::string_view kCrlf = "\r\n";
constexpr std::size_t kFoldWidth = 78;

bool contains(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

bool in_content(const OutgoingMessage& m, std::string_view candidate) {
  if (m.text && contains(*m.text, candidate)) return true;
  if (m.html && contains(*m.html, candidate)) return true;
  if (m.calendar && contains(m.calendar->ics, candidate)) return true;
  for (const auto* files : {&m.inline_images, &m.attachments}) {
    for (const OutAttachment& file : *files) {
      if (contains(file.data, candidate)) return true;
    }
  }
  return false;
}

// SHA-256 over message id, a zero byte, the kind word and the counter (little endian);
// the first candidate that occurs in no body or attachment is taken.
std::string boundary(const OutgoingMessage& m, std::string_view kind) {
  for (std::uint32_t n = 0;; ++n) {
    std::string input = m.message_id;
    input += '\0';
    input += kind;
    for (int i = 0; i < 4; ++i) input += static_cast<char>((n >> (8 * i)) & 0xFF);
    const auto digest = notarize::sha256(
        std::span(reinterpret_cast<const std::uint8_t*>(input.data()), input.size()));
    const std::string candidate = "orvel_" + notarize::hex(std::span(digest).first(16));
    if (!in_content(m, candidate)) return candidate;
  }
}

// Display names that are only white space are left out. The builder leaves an ASCII name as
// it stands, and a reader would decode a literal "=?...?=" in it: such a name is written as
// encoded words of our own.
std::string mailbox_text(const Mailbox& mailbox) {
  Mailbox out{mailbox.address, std::nullopt};
  if (!mailbox.name || base::trim_unicode_space(*mailbox.name).empty())
    return gmime::encode_mailbox(out);
  if (mailbox.name->find("=?") != std::string::npos)
    return header_text(*mailbox.name) + " <" + gmime::encode_mailbox(out) + ">";
  out.name = mailbox.name;
  return gmime::encode_mailbox(out);
}

// Items joined by `separator`, folding onto a new line where the line would grow too long.
std::string fold_items(std::string_view name, const std::vector<std::string>& items,
                       std::string_view separator) {
  std::string out = std::string(name) + ": ";
  std::size_t line = out.size();
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) {
      out += separator;
      line += separator.size();
      if (line + 1 + items[i].size() > kFoldWidth) {
        out += "\r\n";
        line = 0;
      }
      out += ' ';
      ++line;
    }
    out += items[i];
    const std::size_t last_break = items[i].rfind('\n');
    line =
        last_break == std::string::npos ? line + items[i].size() : items[i].size() - last_break - 1;
  }
  return out;
}

void add_mailboxes(std::string& out, std::string_view name, const std::vector<Mailbox>& list) {
  if (list.empty()) return;
  std::vector<std::string> items;
  items.reserve(list.size());
  for (const Mailbox& mailbox : list) items.push_back(mailbox_text(mailbox));
  out += fold_items(name, items, ",");
  out += kCrlf;
}

// A date or offset out of range falls back to the UTC form; an instant outside the years
// 0 to 9999 has no form a Date header can hold, and the message cannot be written.
std::expected<std::string, MailError> date_text(const OutgoingMessage& m) {
  if (auto date = rfc5322_date(m.date_ms, m.utc_offset_secs)) return *date;
  if (auto utc = utc_date(m.date_ms)) return *utc;
  return std::unexpected(MailError::kSerialisation);
}

std::expected<std::string, MailError> header_block(const OutgoingMessage& m) {
  std::string out;
  out += "From: ";
  out += mailbox_text(m.from);
  out += kCrlf;
  // The builder leaves an ASCII subject as it stands, and a reader would decode a literal
  // "=?...?=" in it: such a subject is written as encoded words of our own.
  if (m.subject.find("=?") != std::string::npos) {
    out += "Subject: " + header_text(m.subject);
  } else {
    out += gmime::encode_unstructured_field("Subject", m.subject);
  }
  out += kCrlf;
  out += "Message-ID: <" + m.message_id + ">\r\n";
  const auto date = date_text(m);
  if (!date) return std::unexpected(date.error());
  out += "Date: " + *date + std::string(kCrlf);
  if (m.sender) add_mailboxes(out, "Sender", {*m.sender});
  add_mailboxes(out, "To", m.to);
  add_mailboxes(out, "Cc", m.cc);
  add_mailboxes(out, "Bcc", m.bcc);
  add_mailboxes(out, "Reply-To", m.reply_to);
  if (m.in_reply_to) out += "In-Reply-To: <" + *m.in_reply_to + ">\r\n";
  if (!m.references.empty()) {
    std::vector<std::string> ids;
    ids.reserve(m.references.size());
    for (const std::string& id : m.references) ids.push_back("<" + id + ">");
    out += fold_items("References", ids, "");
    out += kCrlf;
  }
  for (const auto& [name, value] : m.headers) {
    out += name;
    out += ": ";
    out += value;
    out += kCrlf;
  }
  out += "MIME-Version: 1.0\r\n";
  return out;
}

std::string text_part(std::string_view type, std::string_view body) {
  return "Content-Type: " + std::string(type) +
         "; charset=UTF-8\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n" +
         quoted_printable(body);
}

// 7bit when the text is ASCII in CRLF lines of at most 998 characters.
bool seven_bit_safe(std::string_view data) {
  std::size_t line = 0;
  for (std::size_t i = 0; i < data.size(); ++i) {
    const auto c = static_cast<unsigned char>(data[i]);
    if (c == 0 || c >= 0x80) return false;
    if (c == '\r') {
      if (i + 1 >= data.size() || data[i + 1] != '\n') return false;
      ++i;
      line = 0;
      continue;
    }
    if (c == '\n' || ++line > 998) return false;
  }
  return true;
}

std::string calendar_part(const OutCalendar& calendar) {
  std::string out =
      "Content-Type: text/calendar; method=" + calendar.method + "; charset=utf-8\r\n";
  if (seven_bit_safe(calendar.ics))
    return out + "Content-Transfer-Encoding: 7bit\r\n\r\n" + calendar.ics;
  return out + "Content-Transfer-Encoding: quoted-printable\r\n\r\n" +
         quoted_printable(calendar.ics);
}

// Text files go as 7bit when that keeps their bytes; everything else as base64.
std::string file_body(std::string_view content_type, std::string_view data) {
  if (base::ascii_istarts_with(content_type, "text/") && seven_bit_safe(data)) {
    return "Content-Transfer-Encoding: 7bit\r\n\r\n" + std::string(data);
  }
  return "Content-Transfer-Encoding: base64\r\n\r\n" + base::base64_lines(data);
}

std::string inline_image_part(const OutAttachment& image) {
  return "Content-Type: " + image.content_type +
         "\r\nContent-Disposition: inline\r\nContent-ID: <" + image.name + ">\r\n" +
         file_body(image.content_type, image.data);
}

std::string attachment_part(const OutAttachment& file) {
  return "Content-Type: " + file.content_type +
         "\r\nContent-Disposition: " + gmime::encode_attachment_disposition(file.name) + "\r\n" +
         file_body(file.content_type, file.data);
}

std::string multipart(const OutgoingMessage& m, std::string_view kind,
                      const std::vector<std::string>& children) {
  const std::string b = boundary(m, kind);
  std::string out =
      "Content-Type: multipart/" + std::string(kind) + "; boundary=\"" + b + "\"\r\n\r\n";
  for (const std::string& child : children) {
    out += "--" + b + "\r\n";
    out += child;
    out += kCrlf;
  }
  out += "--" + b + "--\r\n";
  return out;
}

std::string body_part(const OutgoingMessage& m) {
  std::vector<std::string> alternatives;
  if (m.text) alternatives.push_back(text_part("text/plain", *m.text));
  if (m.html) {
    std::string html = text_part("text/html", *m.html);
    if (!m.inline_images.empty()) {
      std::vector<std::string> related{std::move(html)};
      for (const OutAttachment& image : m.inline_images)
        related.push_back(inline_image_part(image));
      html = multipart(m, "related", related);
    }
    alternatives.push_back(std::move(html));
  }
  if (m.calendar) alternatives.push_back(calendar_part(*m.calendar));
  if (alternatives.empty()) alternatives.push_back(text_part("text/plain", ""));
  std::string body = alternatives.size() == 1 ? std::move(alternatives.front())
                                              : multipart(m, "alternative", alternatives);
  if (m.attachments.empty()) return body;
  std::vector<std::string> mixed{std::move(body)};
  for (const OutAttachment& file : m.attachments) mixed.push_back(attachment_part(file));
  return multipart(m, "mixed", mixed);
}

}  // namespace

std::expected<std::string, MailError> build(const OutgoingMessage& message) {
  if (auto ok = validate(message); !ok) return std::unexpected(ok.error());
  auto headers = header_block(message);
  if (!headers) return std::unexpected(headers.error());
  return *headers + body_part(message);
}

}  // namespace orvel::mail::build
