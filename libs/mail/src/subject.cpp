/*
 * Finds the word before the first colon of a subject line and tells whether it is a reply or
 * forward mark in one of many languages. leading_prefix cuts out the word in its original
 * spelling; the two is_ functions lowercase a word and look it up in a fixed table. One call
 * handles one prefix: "Re: Fwd: x" gives "Re".
 */
#include "orvel/mail/subject.h"

#include <algorithm>
#include <array>

#include "orvel/base/ascii.h"
#include "orvel/base/unicode_space.h"
#include "orvel/contract/text.h"

namespace orvel::mail::subject {
namespace {

// Entries must be lowercase, since only the searched word is converted. The size must match the
// list: too few entries would leave empty ones at the end, which an empty word would match.
constexpr std::array<std::string_view, 72> kReplyWords = {
    "r",        "re",      "aw",      "sv",      "va",        "ri",        "yn",        "res",
    "rsp",      "ref",     "rep",     "vá",      "rif",       "odp",       "odg",       "ynt",
    "yan",      "atb",     "ats",     "bls",     "resp",      "réf",       "rép",       "antw",
    "svar",     "vast",    "απ",      "atb.",    "ateb",      "ats.",      "رد",        "svara",
    "odpov",    "yanit",   "balas",   "vastus",  "valasz",    "yanıt",     "השב",       "отв",
    "отг",      "回复",    "回覆",    "答复",    "答覆",      "返信",      "회신",      "답장",
    "reponse",  "antwort", "vastaus", "válasz",  "odgovor",   "atbilde",   "resposta",  "réponse",
    "antwoord", "σχετ",    "پاسخ",    "відп",    "respuesta", "odpowiedz", "atsakymas", "odpowiedź",
    "תשובה",    "ответ",   "trả lời", "отговор", "பதில்",      "απάντηση",  "відповідь", "ตอบกลับ",
};

constexpr std::array<std::string_view, 65> kForwardWords = {
    "i",
    "fw",
    "rv",
    "tr",
    "wg",
    "vs",
    "vb",
    "vl",
    "ed",
    "fs",
    "pd",
    "fwd",
    "enc",
    "ilt",
    "yml",
    "trs",
    "ilet",
    "prosl",
    "i\u0307lt",
    "pārs",
    "doorst",
    "πρθ",
    "i\u0307let",
    "ymlaen",
    "pārs.",
    "пре",
    "转发",
    "转寄",
    "轉寄",
    "転送",
    "전달",
    "inoltro",
    "terusan",
    "iletilen",
    "teruskan",
    "reenviado",
    "transfert",
    "edastatud",
    "framsenda",
    "inoltrato",
    "välitetty",
    "przekazane",
    "προωθ",
    "i\u0307letilen",
    "persiųsta",
    "הועבר",
    "העברה",
    "перес",
    "encaminhado",
    "videresendt",
    "podaj dalej",
    "doorgestuurd",
    "pārsūtīts",
    "proslijeđeno",
    "továbbítás",
    "weitergeleitet",
    "vidarebefordrat",
    "chuyển tiếp",
    "переслано",
    "пересылка",
    "ส่งต่อ",
    "προωθημένο",
    "препратено",
    "إعادة توجيه",
    "முன்னனுப்பு",
};

std::string lower_word(std::string_view word) {
  const bool ascii = std::all_of(word.begin(), word.end(), [](char c) { return (c & 0x80) == 0; });
  // Short ASCII words take the simple conversion; other words go through the general one.
  if (ascii && word.size() <= 64) return base::ascii_lower(word);
  return contract::text::lower(word);
}

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& words, std::string_view word) {
  const std::string lower = lower_word(word);
  // The whole word must match, so "re" is found but "really" is not.
  return std::find(words.begin(), words.end(), lower) != words.end();
}

}  // namespace

std::optional<std::string> leading_prefix(std::string_view subject) {
  const std::string_view s = base::trim_unicode_space_start(subject);
  const std::size_t ascii_colon = s.find(':');
  const std::size_t wide_colon = s.find("\xEF\xBC\x9A");  // U+FF1A
  // npos is the largest value, so the minimum picks the earlier colon, or the one that exists.
  const std::size_t colon = std::min(ascii_colon, wide_colon);
  // The limit counts bytes, not characters; a colon at offset 40 is still accepted.
  if (colon == std::string_view::npos || colon > 40) return std::nullopt;
  std::string_view word = base::trim_unicode_space(s.substr(0, colon));
  // Drops a counter: "Re [2]: x" leaves "Re " here, and the next line removes the space. Without a
  // bracket the whole word stays.
  word = word.substr(0, word.find_first_of("[("));
  word = base::trim_unicode_space_end(word);
  if (word.empty()) return std::nullopt;
  return std::string(word);
}

bool is_reply_prefix(std::string_view word) { return listed(kReplyWords, word); }

bool is_forward_prefix(std::string_view word) { return listed(kForwardWords, word); }

}  // namespace orvel::mail::subject
