// Validation of outgoing mail: addresses, message ids, header names and values, content
// types and ids, reserved extra headers, recipients.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "orvel/mail/build.h"
#include "orvel/testing/expected.h"

namespace orvel::mail::build {
namespace {

using ::orvel::testing::ErrorIs;
using ::orvel::testing::IsOk;

// One row of a table for check(). Writing {} as the second member gives an empty optional, so such
// a row expects success.
struct Case {
  std::string input;
  std::optional<MailError> error;  // nullopt: valid
};

// Runs one validator over a table of inputs. The checks are EXPECT, not ASSERT, so a wrong row
// does not hide the rows after it, and the input is printed because rows have no label.
template <class Fn>
void check(const std::vector<Case>& cases, Fn fn) {
  for (const Case& c : cases) {
    if (c.error) {
      EXPECT_THAT(fn(c.input), ErrorIs(*c.error)) << c.input;
    } else {
      EXPECT_THAT(fn(c.input), IsOk()) << c.input;
    }
  }
}

// Repeats a whole piece of text. std::string(n, c) repeats a single byte, so it cannot build runs
// of letters that take two bytes in UTF-8.
std::string repeat(std::string_view piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

// Two errors are told apart. Characters that could end or break a header line, such as CR, U+2028
// and U+0085, give kHeaderInjection; other faults, a tab or a no-break space among them, give
// kInvalidAddress. The injection check comes first: 300 letters and a CR break the length rule
// too, yet injection is reported.
TEST(ValidateAddress, Rules) {
  const auto bad = MailError::kInvalidAddress;
  // Several lengths apply at once. The local part may take 64 bytes and a label 63. The address as
  // written may take 254 bytes, so "a@" with a 253-byte domain is refused at 255. The domain's
  // ASCII form may take 253, which an accented domain can reach while the written address is only
  // 237 bytes. A plain domain needs a dot inside and none at its end, while one in brackets must
  // be a real IP address.
  check({{"user@example.com", {}},
         {"first.last+tag!x@example.com", {}},
         {"user\t@example.com", bad},
         {"user\r@example.com", MailError::kHeaderInjection},
         {"user@exa\u2028mple.com", MailError::kHeaderInjection},
         {std::string(64, 'a') + "@example.com", {}},
         {std::string(65, 'a') + "@example.com", bad},
         {"a@" + std::string(63, 'b') + "." + std::string(63, 'c') + "." + std::string(63, 'd') +
              "." + std::string(57, 'e') + ".com",
          bad},  // 255 bytes
         {".user@example.com", bad},
         {"user.@example.com", bad},
         {"us..er@example.com", bad},
         {"a@b@example.com", bad},
         {"us(er@example.com", bad},
         {"@example.com", bad},
         {"user@", bad},
         {"user", bad},
         {"user@пример.рф", {}},
         {"user@" + std::string(64, 'a') + ".com", bad},
         {"user@-example.com", bad},
         {"user@exa%mple.com", bad},
         {"user@my_host.example.com", {}},
         {"user@localhost", bad},
         {"user@example.com.", bad},
         {"user@[192.168.0.1]", {}},
         {"user@[IPv6:2001:db8::1]", {}},
         {"user@[ipv6:::1]", {}},
         {"user@[example.com]", bad},
         {"user@[300.1.1.1]", bad},
         // Unicode white space is refused as white space; C1 controls as injection, first.
         {"user\u00A0@example.com", bad},
         {"us\u3000er@example.com", bad},
         {"user@exam\u2007ple.com", bad},
         {"user\u0085@example.com", MailError::kHeaderInjection},
         {std::string(300, 'a') + "\r@example.com", MailError::kHeaderInjection},
         {"a@" + std::string(63, 'b') + "." + std::string(63, 'c') + "." + std::string(63, 'd') +
              "." + std::string(56, 'e') + ".com",
          {}},  // 254 bytes
         {"user@" + std::string(63, 'a') + ".com", {}},
         {"USER@EXAMPLE.COM", {}},
         {"user@\u4F8B\u3048\u3002\u30C6\u30B9\u30C8", {}},
         {"user@ab--cd.example", {}},
         {"user@[]", bad},
         {"user@[", bad},
         // Label lengths count the bytes of the ASCII form: 55 letters and a U+00FC take 63.
         {"user@" + std::string(55, 'a') + "\u00fc.example", {}},
         {"user@" + std::string(56, 'a') + "\u00fc.example", bad},
         // The local part counts bytes: 32 two-byte letters fit, 33 do not.
         {repeat("\u00fc", 32) + "@example.com", {}},
         {repeat("\u00fc", 33) + "@example.com", bad},
         // The domain's length is that of its ASCII form: written in 235 and 236 bytes, these
         // take 253 and 254 once each of the three accented labels gains "xn--" and its code.
         {"a@" + repeat(std::string(55, 'a') + "\u00e4.", 3) + std::string(61, 'z'), {}},
         {"a@" + repeat(std::string(55, 'a') + "\u00e4.", 3) + std::string(62, 'z'), bad}},
        validate_address);
}

// Ids are given without the angle brackets, which the build adds, so brackets in the input are
// refused. A second "@" is allowed here, unlike in an address, but commas, semicolons and white
// space are not. The longest id has 995 bytes: 992 letters and "@bc" pass, one letter more fails.
TEST(ValidateMessageId, Rules) {
  const auto bad = MailError::kInvalidMessageId;
  check({{"abc@example.com", {}},
         {"a@b@c", {}},
         {"", bad},
         {"abc", bad},
         {"a b@example.com", bad},
         {"a,b@example.com", bad},
         {"<a@example.com>", bad},
         {"a\n@example.com", MailError::kHeaderInjection},
         {std::string(992, 'a') + "@bc", {}},
         {std::string(993, 'a') + "@bc", bad},
         {"a\tb@example.com", bad},
         {"a\u00A0b@example.com", bad},
         {"a\u0085b@example.com", MailError::kHeaderInjection},
         {"a;b@example.com", bad}},
        validate_message_id);
}

TEST(ValidateHeaders, NamesAndValues) {
  // A name may have up to 76 characters, without a colon, space or control character. CR and LF
  // are reported as injection, while DEL is merely an invalid name.
  check({{"X-Priority", {}},
         {"", MailError::kInvalidHeaderName},
         {"X:Y", MailError::kInvalidHeaderName},
         {"X Y", MailError::kInvalidHeaderName},
         {std::string(76, 'X'), {}},
         {std::string(77, 'X'), MailError::kInvalidHeaderName},
         {"X\x7fY", MailError::kInvalidHeaderName},
         {"X\rY", MailError::kHeaderInjection},
         {"X\nY", MailError::kHeaderInjection}},
        validate_header_name);
  // Values are looser about content, as an empty one and a tab both pass, but stricter about
  // controls: DEL counts as injection here. The bytes C2 85 are U+0085 in UTF-8, so the check has
  // to look at characters and not at single bytes.
  check({{"", {}},
         {"a\tb", {}},
         {"a\nb", MailError::kHeaderInjection},
         {"a\x7f", MailError::kHeaderInjection},
         {"a\xC2\x85", MailError::kHeaderInjection}},
        validate_header_value);
}

// A message that passes validation, so the one change a case makes is the sole cause of its error.
// It sets no date and no body, neither of which validate() asks for.
OutgoingMessage valid_message() {
  OutgoingMessage m;
  m.from = Mailbox{"me@example.com", "Me"};
  m.to = {Mailbox{"you@example.org", std::nullopt}};
  m.message_id = "id.orvel@example.com";
  return m;
}

// Validation stops at the first fault, and the order of its checks is fixed. Cases with two faults
// that have different errors show which field is looked at first.
TEST(ValidateMessage, FieldsInOrder) {
  struct MessageCase {
    const char* name;
    // A plain function pointer is enough, since none of the lambdas captures anything. A case that
    // needs a capture would not compile with this type.
    void (*change)(OutgoingMessage&);
    std::optional<MailError> error;
  };
  const MessageCase cases[] = {
      {"valid", [](OutgoingMessage&) {}, {}},
      {"name with LF", [](OutgoingMessage& m) { m.from.name = "a\nb"; },
       MailError::kHeaderInjection},
      {"bad cc",
       [](OutgoingMessage& m) {
         m.cc = {{"bad", {}}};
       },
       MailError::kInvalidAddress},
      {"subject CR", [](OutgoingMessage& m) { m.subject = "a\rb"; }, MailError::kHeaderInjection},
      {"bad reference",
       [](OutgoingMessage& m) {
         // The first reference is valid, so the error shows that entries after the first are
         // checked as well.
         m.references = {"ok@x", "not an id"};
       },
       MailError::kInvalidMessageId},
      {"extra X-Priority",
       [](OutgoingMessage& m) {
         m.headers = {{"X-Priority", "1"}};
       },
       {}},
      {"extra Content-Type",
       [](OutgoingMessage& m) {
         // The build writes Content-Type itself, so a second one from the caller is refused. The
         // odd spelling shows that the comparison ignores case.
         m.headers = {{"CONTENT-type", "x"}};
       },
       MailError::kInvalidHeaderName},
      {"extra with colon",
       [](OutgoingMessage& m) {
         m.headers = {{"X:Y", "x"}};
       },
       MailError::kInvalidHeaderName},
      {"extra value LF",
       [](OutgoingMessage& m) {
         m.headers = {{"X-A", "a\nb"}};
       },
       MailError::kHeaderInjection},
      {"image/png",
       [](OutgoingMessage& m) {
         m.attachments = {{"a.png", "image/png", ""}};
       },
       {}},
      {"type with parameter",
       [](OutgoingMessage& m) {
         // A content type must be exactly type/subtype. Parameters, a second slash, an empty
         // subtype and a star are all refused, and the error is kInvalidHeaderName because content
         // types have no error of their own.
         m.attachments = {{"a.txt", "text/plain; charset=utf-8", ""}};
       },
       MailError::kInvalidHeaderName},
      {"type with a second slash",
       [](OutgoingMessage& m) {
         m.attachments = {{"a", "image/png/x", ""}};
       },
       MailError::kInvalidHeaderName},
      {"type without subtype",
       [](OutgoingMessage& m) {
         m.attachments = {{"a", "image/", ""}};
       },
       MailError::kInvalidHeaderName},
      {"type with a star",
       [](OutgoingMessage& m) {
         m.attachments = {{"a", "image/*", ""}};
       },
       MailError::kInvalidHeaderName},
      {"type with LF",
       [](OutgoingMessage& m) {
         // A line break in the type is reported as injection, ahead of the rule on its form that
         // the line break also violates.
         m.attachments = {{"a", "image/png\n", ""}};
       },
       MailError::kHeaderInjection},
      {"image type checked after its content id",
       [](OutgoingMessage& m) {
         // Both the quote in the content id and the type without a slash are faults. The error
         // belongs to the id, so that is checked first.
         m.inline_images = {{"a\"b", "image", ""}};
       },
       MailError::kInvalidMessageId},
      {"content id with a comma",
       [](OutgoingMessage& m) {
         // Content ids are looser than message ids: a comma, a semicolon and a missing "@" are
         // accepted, although spaces and quotes are not.
         m.inline_images = {{"a,b;c", "image/png", ""}};
       },
       {}},
      {"attachments before extra headers",
       [](OutgoingMessage& m) {
         // The attachment's type and the header's name are both wrong. Injection would be reported
         // if the extra headers came first.
         m.attachments = {{"a", "image", ""}};
         m.headers = {{"X\nY", "x"}};
       },
       MailError::kInvalidHeaderName},
      {"file name with LF",
       [](OutgoingMessage& m) {
         // The file name ends up in the Content-Disposition header, so a line break in it is as
         // harmful as one in a subject.
         m.attachments = {{"a\n.png", "image/png", ""}};
       },
       MailError::kHeaderInjection},
      {"content id with space",
       [](OutgoingMessage& m) {
         m.inline_images = {{"a b", "image/png", ""}};
       },
       MailError::kInvalidMessageId},
      {"content id without at-sign",
       [](OutgoingMessage& m) {
         m.inline_images = {{"logo", "image/png", ""}};
       },
       {}},
      {"method REQUEST",
       [](OutgoingMessage& m) {
         m.calendar = OutCalendar{"REQUEST", ""};
       },
       {}},
      {"method with digit",
       [](OutgoingMessage& m) {
         // The method is written unquoted into the Content-Type line. A digit is refused just like
         // a space, and with the same error.
         m.calendar = OutCalendar{"REQ1", ""};
       },
       MailError::kHeaderInjection},
      {"method with space",
       [](OutgoingMessage& m) {
         m.calendar = OutCalendar{"RE Q", ""};
       },
       MailError::kHeaderInjection},
  };
  for (const MessageCase& c : cases) {
    // A fresh message for each case keeps one change from leaking into the next.
    OutgoingMessage m = valid_message();
    c.change(m);
    if (c.error) {
      EXPECT_THAT(validate(m), ErrorIs(*c.error)) << c.name;
    } else {
      EXPECT_THAT(validate(m), IsOk()) << c.name;
    }
  }
}

// The need for a recipient belongs to validate_for_send() alone; validate() accepts a message that
// has none. A Bcc recipient is enough to send.
TEST(ValidateMessage, Recipients) {
  OutgoingMessage bcc_only = valid_message();
  bcc_only.to.clear();
  bcc_only.bcc = {Mailbox{"hidden@example.org", std::nullopt}};
  EXPECT_THAT(validate_for_send(bcc_only), IsOk());
  OutgoingMessage none = valid_message();
  none.to.clear();
  EXPECT_THAT(validate(none), IsOk());
  EXPECT_THAT(validate_for_send(none), ErrorIs(MailError::kNoRecipients));
}

// Compares the texts literally, so rewording one of these messages means changing this test too.
TEST(MailErrorText, FixedMessages) {
  EXPECT_EQ(message(MailError::kTooLarge), "input exceeds size limit");
  EXPECT_EQ(message(MailError::kSerialisation), "message serialisation failed");
  EXPECT_EQ(message(MailError::kUnsupportedPackage), "unsupported package");
}

}  // namespace
}  // namespace orvel::mail::build
