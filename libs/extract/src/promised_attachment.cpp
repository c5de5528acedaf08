/*
 * Looks in a message text for words that promise an attachment and returns the byte range of the
 * first hit with the kind of match. A phrase settles the answer at once; otherwise single
 * attachment words are tried from left to right, and a word with a link mentioned just after it is
 * passed over. Both patterns are built on first use and shared by later calls.
 */
#include "orvel/extract/promised_attachment.h"
#include "orvel/base/unicode_case.h"
#include "orvel/base/utf8.h"

#include "pattern.h"
#include "unicode.h"

#include <string>

namespace orvel::extract::promised_attachment {
namespace {

constexpr std::size_t kLinkLookahead = 24;  // characters after an attachment word
constexpr std::string_view kLinkWords[] = {"ссылк", "линк", "http"};

// Every run of white space in the two patterns, and every word run before one, is followed by a
// letter, which the run can never match.
const Regex& promise_phrase_re() {
  // A function-local static is initialised once even when several threads arrive together, so
  // later calls pay only for the search.
  static const Regex re(possessive(
      "(?i)\\b(?:(?:please\\s+)?find\\s+attached|attached\\s+(?:is|are|please\\s+find|you\\s+will"
      "\\s+find|herewith)|i(?:'ve|\\s+have)?\\s+attached|i\\s+am\\s+attaching|i'm\\s+attaching|we"
      "(?:'ve|\\s+have)?\\s+attached|(?:see|check)\\s+(?:the\\s+)?attach(?:ed|ment)|attaching\\s+"
      "(?:the|a|my|our)|i'll\\s+attach|i\\s+will\\s+attach|in\\s+the\\s+attachment|as\\s+an\\s+"
      "attachment|enclosed\\s+(?:is|are|please\\s+find)|please\\s+see\\s+enclosed|the\\s+attached"
      "\\s+(?:file|document|pdf|invoice|contract|report|presentation|spreadsheet)|во\\s+вложении|"
      "в\\s+приложении|прикрепля(?:ю|ем)|прикрепил[аи]?|прилага(?:ю|ем)|(?:высылаю|отправляю)\\s+"
      "(?:вам\\s+|тебе\\s+)?(?:файл\\w*|документ\\w*|договор\\w*|сч[её]т\\w*|скан\\w*|фото\\w*|"
      "презентаци\\w*|отч[её]т\\w*)|см\\.?\\s+(?:во\\s+)?вложени[еи]|смотри(?:те)?\\s+(?:во\\s+)?"
      "вложени[еи]|файл\\s+(?:во\\s+)?вложени[ия]|приложил[аи]?|прикреплённ\\w*\\s+файл|"
      "прикрепленн\\w*\\s+файл|u\\s+prilogu|u\\s+atačmentu|šaljem\\s+(?:u\\s+prilogu|fajl|"
      "dokument)|saljem\\s+(?:u\\s+prilogu|fajl|dokument)|prilažem|prilazem|dostavljam\\s+u\\s+"
      "prilogu|pogledaj(?:te)?\\s+prilog|у\\s+прилогу|шаљем\\s+(?:у\\s+прилогу|фајл|документ)|"
      "прилажем|im\\s+anhang|anbei|angehängt|beigefügt|in\\s+der\\s+anlage|als\\s+anhang|ich\\s+"
      "hänge|hänge\\s+ich|ci-joint|ci\\s+joint|en\\s+pi[eè]ce\\s+jointe|je\\s+joins|vous\\s+"
      "trouverez\\s+ci-joint)"));
  return re;
}
const Regex& attachment_word_re() {
  static const Regex re(possessive(
      "(?i)\\b(?:attachment|attachments|attached|enclosed|вложени[еяи]|прикреплени[еяи]|файл\\w*|"
      "prilog\\w*|прилог\\w*|anhang|anlage|pièce\\s+jointe|высылаю)\\b"));
  return re;
}

}  // namespace

std::optional<PromisedAttachment> detect(std::string_view text) {
  if (const auto m = promise_phrase_re().find(text))
    return PromisedAttachment{m->start(), m->end(), MatchKind::kPhrase};
  // A word with a link after it does not end the search: a later word without one can still be
  // reported.
  for (const auto& m : attachment_word_re().find_all(text)) {
    const auto after = text.substr(m.end());
    // The lookahead is counted in characters and turned into a byte length, so that the cut falls
    // between characters; lower-casing is needed because kLinkWords are lower case. In "вложение
    // по ссылке" the text after the word holds "ссылк", so the word is skipped.
    const auto ahead =
        base::unicode_lower(after.substr(0, base::utf8_prefix_length(after, kLinkLookahead)),
                            base::IllFormedUtf8::kReplace);
    bool link = false;
    for (auto w : kLinkWords) link = link || ahead.find(w) != std::string::npos;
    if (!link) return PromisedAttachment{m.start(), m.end(), MatchKind::kWord};
  }
  return std::nullopt;
}

}  // namespace orvel::extract::promised_attachment
