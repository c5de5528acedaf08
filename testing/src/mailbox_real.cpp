// Real-shaped message text. Sizes follow what a personal mailbox holds: letters of a few
// hundred bytes to a few kilobytes that grow with each quoted reply, newsletters of 3 to
// 150 KB, and one message in about ten with files of 10 to 700 KB (statements and receipts
// carry theirs); about 15 KB a message in all.
#include "mailbox_real.h"

#include <iconv.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>

#include "orvel/base/html_escape.h"
#include "orvel/base/utf8.h"

namespace orvel::testing::real_shaped {
namespace {

using mail_text::header_text;
using mail_text::is_ascii;
using mail_text::Rng;

struct Language {
  // Legacy charsets some of its writers still send, the first that holds the text; "" none.
  std::array<std::string_view, 2> charsets;
  bool latin_names = true;  // writes a Serbian Cyrillic name in Latin letters
  std::string_view hello;   // followed by the first name and a comma
  std::string_view thanks;  // the closing
  std::string_view wrote;   // "On <date>, <author> wrote:" in two halves around the date
  std::string_view wrote_tail;
  std::string_view forwarded;
  std::array<std::string_view, 12> sentences;
  std::array<std::string_view, 6> headlines;
};

constexpr std::array<Language, 6> kLanguages = {{
    {{"", ""},
     true,
     "Hi",
     "Best regards,",
     "On ",
     " wrote:",
     "---------- Forwarded message ---------",
     {"Thanks for sending the figures over so quickly.",
      "I went through the draft last night and left a few comments in the margin.",
      "Could we move the review to Thursday afternoon instead?",
      "The supplier confirmed the delivery date, but the invoice still shows the old price.",
      "Let me know whether the numbers in the second table match what you have.",
      "We are still waiting for the signed contract from their legal team.",
      "I have attached the latest version; the changes are marked in yellow.",
      "The workshop went well and most people asked for a follow-up session.",
      "Please check the travel dates before I book the tickets.",
      "Our budget for the next quarter depends on the outcome of this meeting.",
      "If anything is unclear, give me a call and we can sort it out on the phone.",
      "I will be out of the office on Monday, so let us aim for Tuesday."},
     {"The week in review", "What changed this month", "Five ideas for your weekend",
      "New features you may have missed", "Your reading list", "Behind the scenes"}},
    {{"windows-1251", "ISO-8859-5"},
     false,
     "Здраво",
     "Поздрав,",
     "Дана ",
     " је написао/ла:",
     "---------- Прослеђена порука ---------",
     {"Хвала на брзом одговору и на свим прилозима.",
      "Прегледао сам нацрт уговора и оставио неколико коментара.",
      "Можемо ли да померимо састанак за четвртак поподне?",
      "Добављач је потврдио датум испоруке, али фактура још има стару цену.",
      "Јави ми да ли се бројеви у другој табели слажу са твојима.",
      "Још чекамо потписан уговор од њиховог правног тима.",
      "Шаљем последњу верзију, измене су означене жутом бојом.",
      "Радионица је прошла добро и многи су тражили наставак.",
      "Молим те провери датуме путовања пре него што купим карте.",
      "Буџет за наредни квартал зависи од исхода овог састанка.",
      "Ако нешто није јасно, позови ме па ћемо се договорити телефоном.",
      "У понедељак нисам у канцеларији, па хајде да циљамо уторак."},
     {"Преглед недеље", "Шта је ново овог месеца", "Пет идеја за викенд", "Нове могућности",
      "Ваша листа за читање", "Иза кулиса"}},
    {{"windows-1250", "ISO-8859-2"},
     true,
     "Zdravo",
     "Pozdrav,",
     "Dana ",
     " je napisao/la:",
     "---------- Prosleđena poruka ---------",
     {"Hvala na brzom odgovoru i na svim prilozima.",
      "Pregledala sam nacrt i ostavila nekoliko komentara na marginama.",
      "Možemo li da pomerimo sastanak za četvrtak popodne?",
      "Dobavljač je potvrdio datum isporuke, ali račun još ima staru cenu.",
      "Javi mi da li se brojevi u drugoj tabeli slažu sa tvojima.",
      "Još čekamo potpisan ugovor od njihovog pravnog tima.",
      "Šaljem poslednju verziju, izmene su označene žutom bojom.",
      "Radionica je prošla dobro i mnogi su tražili nastavak.",
      "Molim te proveri datume putovanja pre nego što kupim karte.",
      "Budžet za naredni kvartal zavisi od ishoda ovog sastanka.",
      "Ako nešto nije jasno, pozovi me pa ćemo se dogovoriti telefonom.",
      "U ponedeljak nisam u kancelariji, pa hajde da ciljamo utorak."},
     {"Pregled nedelje", "Šta je novo ovog meseca", "Pet ideja za vikend", "Nove mogućnosti",
      "Vaša lista za čitanje", "Iza kulisa"}},
    {{"KOI8-R", "windows-1251"},
     true,
     "Привет",
     "С уважением,",
     "",
     " пишет:",
     "---------- Пересылаемое сообщение ---------",
     {"Спасибо, что так быстро прислали цифры.",
      "Я просмотрел черновик вчера вечером и оставил несколько замечаний.",
      "Можно перенести обсуждение на четверг после обеда?",
      "Поставщик подтвердил дату поставки, но в счёте всё ещё старая цена.",
      "Сообщите, совпадают ли цифры во второй таблице с вашими.",
      "Мы всё ещё ждём подписанный договор от их юристов.",
      "Прикладываю последнюю версию, изменения выделены жёлтым.",
      "Семинар прошёл хорошо, многие просили продолжения.",
      "Пожалуйста, проверьте даты поездки, прежде чем я куплю билеты.",
      "Бюджет на следующий квартал зависит от итогов этой встречи.",
      "Если что-то непонятно, позвоните мне, и мы всё обсудим.",
      "В понедельник меня не будет в офисе, давайте нацелимся на вторник."},
     {"Итоги недели", "Что нового в этом месяце", "Пять идей на выходные", "Новые возможности",
      "Что почитать", "За кулисами"}},
    {{"ISO-8859-1", "windows-1252"},
     true,
     "Hallo",
     "Viele Grüße,",
     "Am ",
     " schrieb:",
     "---------- Weitergeleitete Nachricht ---------",
     {"Danke, dass Sie die Zahlen so schnell geschickt haben.",
      "Ich habe den Entwurf gestern Abend gelesen und einige Anmerkungen gemacht.",
      "Können wir die Besprechung auf Donnerstagnachmittag verschieben?",
      "Der Lieferant hat den Liefertermin bestätigt, aber die Rechnung zeigt noch den alten "
      "Preis.",
      "Geben Sie mir Bescheid, ob die Zahlen in der zweiten Tabelle übereinstimmen.",
      "Wir warten noch auf den unterschriebenen Vertrag ihrer Rechtsabteilung.",
      "Anbei die neueste Fassung; die Änderungen sind gelb markiert.",
      "Der Workshop lief gut, und viele wünschen sich eine Fortsetzung.",
      "Bitte prüfen Sie die Reisedaten, bevor ich die Fahrkarten buche.",
      "Unser Budget für das nächste Quartal hängt vom Ergebnis dieses Treffens ab.",
      "Wenn etwas unklar ist, rufen Sie mich an, dann klären wir es am Telefon.",
      "Am Montag bin ich nicht im Büro, also peilen wir Dienstag an."},
     {"Die Woche im Rückblick", "Was sich diesen Monat geändert hat", "Fünf Ideen fürs Wochenende",
      "Neue Funktionen", "Ihre Leseliste", "Hinter den Kulissen"}},
    {{"ISO-8859-1", "windows-1252"},
     true,
     "Hola",
     "Un saludo,",
     "El ",
     " escribió:",
     "---------- Mensaje reenviado ---------",
     {"Gracias por enviar las cifras tan rápido.",
      "Anoche revisé el borrador y dejé algunos comentarios al margen.",
      "¿Podemos mover la reunión al jueves por la tarde?",
      "El proveedor confirmó la fecha de entrega, pero la factura sigue con el precio antiguo.",
      "Avísame si los números de la segunda tabla coinciden con los tuyos.",
      "Seguimos esperando el contrato firmado de su equipo legal.",
      "Adjunto la última versión; los cambios están marcados en amarillo.",
      "El taller salió bien y muchos pidieron una segunda sesión.",
      "Por favor, revisa las fechas del viaje antes de que compre los billetes.",
      "Nuestro presupuesto del próximo trimestre depende de esta reunión.",
      "Si algo no queda claro, llámame y lo resolvemos por teléfono.",
      "El lunes no estaré en la oficina, así que apuntemos al martes."},
     {"La semana en resumen", "Qué cambió este mes", "Cinco ideas para el fin de semana",
      "Novedades", "Tu lista de lectura", "Entre bastidores"}},
}};

constexpr std::array<std::string_view, 8> kCompanies = {
    "Northwind d.o.o.", "Example Logistics GmbH", "Атлас Консалтинг", "Blue Harbor Ltd",
    "Sunčana strana",   "Iberia Partners S.L.",   "Полюс Технологии", "Meridian Labs"};
constexpr std::array<std::string_view, 6> kRoles = {"Project manager", "Account director",
                                                    "Head of finance", "Senior engineer",
                                                    "Office manager",  "Procurement lead"};
constexpr std::array<std::string_view, 12> kProducts = {
    "Desk lamp",      "USB-C cable, 2 m", "Notebook A5",   "Coffee beans 1 kg",
    "Wireless mouse", "Running shoes",    "Backpack 24 l", "Water bottle",
    "Phone case",     "Monitor stand",    "Headphones",    "Printer paper"};

std::size_t language_of(std::string_view name, std::string_view address) {
  const bool cyrillic = !name.empty() && static_cast<unsigned char>(name[0]) >= 0xD0 &&
                        static_cast<unsigned char>(name[0]) <= 0xD3;
  if (address.ends_with(".ru")) return 3;
  if (address.ends_with(".de")) return 4;
  if (address.ends_with(".es")) return 5;
  if (cyrillic) return 1;
  if (address.ends_with(".rs") || !is_ascii(name)) return 2;
  return 0;
}

double unit(Rng& rng) { return static_cast<double>(rng.next() >> 11) * 0x1.0p-53; }

// A size between `low` and `high`, evenly spread over its logarithm as file sizes are.
std::size_t size_between(Rng& rng, double low, double high) {
  return static_cast<std::size_t>(std::exp(std::log(low) + unit(rng) * std::log(high / low)));
}

std::string first_name(std::string_view name, std::string_view address) {
  if (name.empty()) return std::string(address.substr(0, address.find('@')));
  return std::string(name.substr(0, name.find(' ')));
}

// A Serbian Cyrillic name as writers of Latin-script languages spell it.
std::string in_latin(std::string_view name) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 60> kLetters = {{
      {"А", "A"},  {"Б", "B"},  {"В", "V"},  {"Г", "G"}, {"Д", "D"},  {"Ђ", "Đ"}, {"Е", "E"},
      {"Ж", "Ž"},  {"З", "Z"},  {"И", "I"},  {"Ј", "J"}, {"К", "K"},  {"Л", "L"}, {"Љ", "Lj"},
      {"М", "M"},  {"Н", "N"},  {"Њ", "Nj"}, {"О", "O"}, {"П", "P"},  {"Р", "R"}, {"С", "S"},
      {"Т", "T"},  {"Ћ", "Ć"},  {"У", "U"},  {"Ф", "F"}, {"Х", "H"},  {"Ц", "C"}, {"Ч", "Č"},
      {"Џ", "Dž"}, {"Ш", "Š"},  {"а", "a"},  {"б", "b"}, {"в", "v"},  {"г", "g"}, {"д", "d"},
      {"ђ", "đ"},  {"е", "e"},  {"ж", "ž"},  {"з", "z"}, {"и", "i"},  {"ј", "j"}, {"к", "k"},
      {"л", "l"},  {"љ", "lj"}, {"м", "m"},  {"н", "n"}, {"њ", "nj"}, {"о", "o"}, {"п", "p"},
      {"р", "r"},  {"с", "s"},  {"т", "t"},  {"ћ", "ć"}, {"у", "u"},  {"ф", "f"}, {"х", "h"},
      {"ц", "c"},  {"ч", "č"},  {"џ", "dž"}, {"ш", "š"},
  }};
  std::string out;
  for (std::size_t at = 0; at < name.size();) {
    bool done = false;
    for (const auto& [cyrillic, latin] : kLetters) {
      if (name.substr(at).starts_with(cyrillic)) {
        out += latin;
        at += cyrillic.size();
        done = true;
        break;
      }
    }
    if (!done) out += name[at++];
  }
  return out;
}

std::string escape_html(std::string_view text) {
  std::string out;
  base::append_html_escaped(out, text, base::HtmlEscape::kAnywhere);
  return out;
}

// One to four sentences: the language's own, or from its vocabulary when the mailbox has one.
std::string paragraph(Rng& rng, const Language& lang, Vocabularies* words) {
  std::string text;
  const std::size_t count = 1 + rng.below(4);
  for (std::size_t i = 0; i < count; ++i) {
    if (!text.empty()) text += ' ';
    if (words) {
      text += (*words)[static_cast<std::size_t>(&lang - kLanguages.data())].sentence(rng);
    } else {
      text += lang.sentences[rng.below(lang.sentences.size())];
    }
    if (rng.percent(20)) text += " (#" + std::to_string(1000 + rng.below(9000)) + ")";
  }
  return text;
}

std::size_t word_count(std::string_view text) {
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), ' ')) + 1;
}

// Lines of at most 76 bytes, broken at spaces.
std::string wrapped(std::string_view text) {
  std::string out;
  std::size_t line = 0;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find(' ', at);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view word = text.substr(at, end - at);
    if (line > 0 && line + 1 + word.size() > 76) {
      out += "\r\n";
      line = 0;
    } else if (line > 0) {
      out += ' ';
      ++line;
    }
    out += word;
    line += word.size();
    at = end + 1;
  }
  return out;
}

std::string signature_of(Rng& rng, std::string_view name, std::string_view address) {
  std::string sig = "-- \r\n" + std::string(name.empty() ? address : name) + "\r\n";
  sig += std::string(kRoles[rng.below(kRoles.size())]) + " | " +
         std::string(kCompanies[rng.below(kCompanies.size())]) + "\r\n";
  sig += "+381 11 " + std::to_string(200 + rng.below(800)) + " " +
         std::to_string(1000 + rng.below(9000)) + "\r\n";
  return sig;
}

std::string quoted(std::string_view text, std::size_t most) {
  if (text.size() > most) {
    const std::size_t cut = text.rfind("\r\n", most);
    text = text.substr(0, cut == std::string_view::npos ? most : cut);
  }
  std::string out;
  std::size_t at = 0;
  while (at <= text.size()) {
    std::size_t end = text.find("\r\n", at);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(at, end - at);
    out += line.starts_with('>') ? ">" : "> ";
    out.append(line).append("\r\n");
    at = end + 2;
  }
  return out;
}

// Quoted-printable with soft breaks before column 76; CRLF stays a line break.
std::string quoted_printable(std::string_view text) {
  std::string out;
  std::size_t column = 0;
  auto put = [&](std::string_view piece) {
    if (column + piece.size() > 75) {
      out += "=\r\n";
      column = 0;
    }
    out += piece;
    column += piece.size();
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
      if (!out.empty() && (out.back() == ' ' || out.back() == '\t')) {
        const char last = out.back();
        out.pop_back();
        out += last == ' ' ? "=20" : "=09";
      }
      out += "\r\n";
      column = 0;
      ++i;
    } else if ((byte >= 33 && byte <= 126 && byte != '=') || byte == ' ' || byte == '\t') {
      put(std::string_view(&text[i], 1));
    } else {
      char hex[4];
      std::snprintf(hex, sizeof hex, "=%02X", byte);
      put(hex);
    }
  }
  return out;
}

// The text in a legacy charset, when every character has a form there.
std::optional<std::string> recoded(std::string_view text, std::string_view charset) {
  iconv_t cd = iconv_open(std::string(charset).c_str(), "UTF-8");
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
  std::string out(text.size() * 2 + 8, '\0');
  char* in = const_cast<char*>(text.data());
  std::size_t in_left = text.size();
  char* to = out.data();
  std::size_t out_left = out.size();
  const std::size_t done = iconv(cd, &in, &in_left, &to, &out_left);
  iconv_close(cd);
  if (done == static_cast<std::size_t>(-1) || in_left != 0) return std::nullopt;
  out.resize(out.size() - out_left);
  return out;
}

struct Part {
  std::string head;  // header lines, each ending in CRLF
  std::string body;
};

Part text_part(Rng& rng, std::string_view subtype, const std::string& utf8, const Language& lang,
               bool legacy) {
  std::string charset = "UTF-8";
  std::string bytes = utf8;
  for (const std::string_view legacy_charset : lang.charsets) {
    if (!legacy || legacy_charset.empty()) break;
    if (auto converted = recoded(utf8, legacy_charset)) {
      charset = std::string(legacy_charset);
      bytes = std::move(*converted);
      break;
    }
  }
  std::string head =
      "Content-Type: text/" + std::string(subtype) + "; charset=\"" + charset + "\"\r\n";
  const auto roll = rng.below(100);
  if (is_ascii(bytes) && roll < 50) {
    return {head + "Content-Transfer-Encoding: 7bit\r\n", bytes};
  }
  if (roll < 45 && charset == "UTF-8") {
    return {head + "Content-Transfer-Encoding: 8bit\r\n", bytes};
  }
  if (roll < 85) {
    return {head + "Content-Transfer-Encoding: quoted-printable\r\n", quoted_printable(bytes)};
  }
  return {head + "Content-Transfer-Encoding: base64\r\n", b64(bytes, true)};
}

std::string multipart(std::string_view subtype, const std::string& boundary,
                      const std::vector<Part>& parts) {
  std::string body;
  for (const auto& part : parts) {
    body.append("--").append(boundary).append("\r\n").append(part.head).append("\r\n");
    body.append(part.body);
    if (!body.ends_with("\r\n")) body += "\r\n";
  }
  body.append("--").append(boundary).append("--\r\n");
  return "Content-Type: multipart/" + std::string(subtype) + "; boundary=\"" + boundary + "\"\r\n" +
         std::string("\r\n") + body;
}

Part nested(std::string_view subtype, const std::string& boundary, const std::vector<Part>& parts) {
  const std::string whole = multipart(subtype, boundary, parts);
  const std::size_t split = whole.find("\r\n\r\n");
  return {whole.substr(0, split + 2), whole.substr(split + 4)};
}

std::uint32_t crc32_of(std::string_view bytes) {
  std::uint32_t crc = 0xFFFFFFFFu;
  for (char c : bytes) {
    crc ^= static_cast<unsigned char>(c);
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

std::string noise(Rng& rng, std::size_t size) {
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; i += 8) {
    const std::uint64_t word = rng.next();
    std::memcpy(&out[i], &word, std::min<std::size_t>(8, size - i));
  }
  return out;
}

std::string be32(std::uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
          static_cast<char>(v)};
}

// Files with the leading bytes of their kind and incompressible content, as compressed
// streams, photos and office archives are.
std::string file_bytes(Rng& rng, std::string_view mime, std::size_t size) {
  if (mime == "application/pdf") {
    std::string pdf =
        "%PDF-1.7\n%\xE2\xE3\xCF\xD3\n1 0 obj\n<< /Type /Catalog /Pages 2 0 R >>\nendobj\n";
    pdf += "3 0 obj\n<< /Length " + std::to_string(size) + " /Filter /FlateDecode >>\nstream\n";
    pdf += noise(rng, size) + "\nendstream\nendobj\ntrailer\n<< /Root 1 0 R >>\n%%EOF\n";
    return pdf;
  }
  if (mime == "image/png") {
    auto chunk = [](std::string_view type, const std::string& data) {
      const std::string typed = std::string(type) + data;
      return be32(static_cast<std::uint32_t>(data.size())) + typed + be32(crc32_of(typed));
    };
    const std::string ihdr = be32(1280) + be32(800) + std::string("\x08\x02\x00\x00\x00", 5);
    return std::string("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", ihdr) +
           chunk("IDAT", noise(rng, size)) + chunk("IEND", "");
  }
  if (mime == "image/jpeg") {
    return std::string("\xFF\xD8\xFF\xE0\x00\x10JFIF\x00\x01\x01\x00\x00\x01\x00\x01\x00\x00", 20) +
           noise(rng, size) + "\xFF\xD9";
  }
  return std::string("PK\x03\x04\x14\x00\x06\x00\x08\x00", 10) + noise(rng, size);
}

struct FileKind {
  std::string_view name;
  std::string_view mime;
  double low, high;  // bytes
};

constexpr std::array<FileKind, 7> kFileKinds = {{
    {"Izveštaj-Q3.pdf", "application/pdf", 15e3, 250e3},
    {"Уговор_v3.pdf", "application/pdf", 20e3, 200e3},
    {"IMG_4821.jpg", "image/jpeg", 60e3, 700e3},
    {"screenshot.png", "image/png", 20e3, 200e3},
    {"Budget 2027.xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet", 10e3,
     120e3},
    {"Ponuda.docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document", 10e3,
     120e3},
    {"Протокол встречи.docx",
     "application/vnd.openxmlformats-officedocument.wordprocessingml.document", 12e3, 120e3},
}};

std::string percent_encoded(std::string_view text) {
  std::string out;
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (std::isalnum(byte) || c == '.' || c == '-' || c == '_') {
      out += c;
    } else {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", byte);
      out += hex;
    }
  }
  return out;
}

Part file_part(Rng& rng, std::string_view name, std::string_view mime, const std::string& bytes) {
  std::string head = "Content-Type: " + std::string(mime);
  if (is_ascii(name)) {
    head += "; name=\"" + std::string(name) + "\"\r\nContent-Disposition: attachment; filename=\"" +
            std::string(name) + "\"\r\n";
  } else if (rng.percent(50)) {
    const std::string word = header_text(name, false);
    head +=
        "; name=\"" + word + "\"\r\nContent-Disposition: attachment; filename=\"" + word + "\"\r\n";
  } else {
    head +=
        "\r\nContent-Disposition: attachment; filename*=UTF-8''" + percent_encoded(name) + "\r\n";
  }
  head += "Content-Transfer-Encoding: base64\r\n";
  return {head, b64(bytes, true)};
}

std::string gmail_html(std::string_view plain_text, const std::string& signature_text) {
  std::string html = "<div dir=\"ltr\">";
  std::size_t at = 0;
  while (at < plain_text.size()) {
    std::size_t end = plain_text.find("\r\n\r\n", at);
    if (end == std::string_view::npos) end = plain_text.size();
    std::string para(plain_text.substr(at, end - at));
    for (std::size_t p; (p = para.find("\r\n")) != std::string::npos;) para.replace(p, 2, " ");
    html += "<div>" + escape_html(para) + "</div><div><br></div>";
    at = end + 4;
  }
  if (!signature_text.empty()) {
    std::string sig = escape_html(signature_text);
    for (std::size_t p; (p = sig.find("\r\n")) != std::string::npos;) sig.replace(p, 2, "<br>");
    html += "<div><div dir=\"ltr\" class=\"gmail_signature\">" + sig + "</div></div>";
  }
  return html + "</div>";
}

// The parent's HTML quoted whole unless it runs past twice `most`; then its plain text, up
// to `most` bytes.
std::string quote_html(const Said& said, std::string_view intro, std::size_t most) {
  std::string inner = said.html;
  if (inner.empty() || inner.size() > 2 * most) {
    std::string text = escape_html(said.plain.substr(0, most));
    for (std::size_t p; (p = text.find("\r\n")) != std::string::npos;) text.replace(p, 2, "<br>");
    inner = "<div dir=\"ltr\">" + text + "</div>";
  }
  return "<br><div class=\"gmail_quote\"><div dir=\"ltr\" class=\"gmail_attr\">" +
         escape_html(intro) +
         "<br></div><blockquote class=\"gmail_quote\" style=\"margin:0px 0px 0px 0.8ex;"
         "border-left:1px solid rgb(204,204,204);padding-left:1ex\">" +
         inner + "</blockquote></div>";
}

std::string snippet_of(std::string_view text) {
  std::string out;
  bool space = false;
  for (char c : text) {
    if (c == '\r' || c == '\n' || c == ' ' || c == '\t') {
      space = !out.empty();
      continue;
    }
    if (space) out += ' ';
    space = false;
    out += c;
    if (out.size() >= 140) break;
  }
  // The text is well-formed, so its longest well-formed prefix ends on a character.
  out.resize(base::valid_utf8_prefix(out));
  return out;
}

struct Body {
  std::string plain;
  std::string html;  // empty: plain only
  std::vector<std::pair<std::string, std::string>> extra_headers;
  std::vector<Part> files;
  std::vector<std::string> file_bytes;
  Part related;  // an inline image of the HTML form; empty head: none
  bool legacy = false;
  std::size_t language = 0;
};

void attach(Rng& rng, Body& body, std::string_view name, std::string_view mime, std::size_t size) {
  std::string bytes = file_bytes(rng, mime, size);
  body.files.push_back(file_part(rng, name, mime, bytes));
  body.file_bytes.push_back(std::move(bytes));
}

Body person_letter(Rng& rng, const Letter& letter) {
  Body body;
  body.language = language_of(letter.from_name, letter.from_address);
  const Language& lang = kLanguages[body.language];
  // Old clients still send fresh letters in their language's legacy charset.
  body.legacy = !letter.quoting && !letter.forward && rng.percent(15);
  std::string hello = first_name(letter.to_name, "");
  if (lang.latin_names) hello = in_latin(hello);
  std::string text = std::string(lang.hello) + " " + hello + ",\r\n\r\n";
  if (letter.forward) {
    text += wrapped(paragraph(rng, lang, letter.words).substr(0, 80)) + "\r\n\r\n";
  }
  if (letter.words && !letter.forward) {
    // A letter of a real vocabulary runs to hundreds of words, now and then more than a
    // thousand; a reply is shorter.
    const std::size_t words =
        letter.quoting ? size_between(rng, 30, 500) : size_between(rng, 80, 1200);
    for (std::size_t said = 0; said < words;) {
      const std::string para = paragraph(rng, lang, letter.words);
      said += word_count(para);
      text += wrapped(para) + "\r\n\r\n";
    }
  }
  const std::size_t paragraphs =
      letter.forward || letter.words ? 0 : 1 + rng.below(rng.percent(70) ? 2 : 5);
  for (std::size_t i = 0; i < paragraphs; ++i) {
    text += wrapped(paragraph(rng, lang, letter.words)) + "\r\n\r\n";
  }
  text += std::string(lang.thanks) + "\r\n" + first_name(letter.from_name, letter.from_address) +
          "\r\n";
  std::string signature;
  if (!body.legacy && rng.percent(60)) {
    signature = signature_of(rng, letter.from_name, letter.from_address);
  }
  std::string plain = text + (signature.empty() ? "" : "\r\n" + signature);
  const bool html = rng.percent(55);
  std::string html_text = html ? gmail_html(text, signature) : std::string();
  if (letter.forward) {
    // A forwarded earlier letter from a third person, whole.
    const Language& other = kLanguages[rng.below(kLanguages.size())];
    std::string inner = std::string(other.hello) + ",\r\n\r\n";
    for (std::size_t i = 0, n = 1 + rng.below(4); i < n; ++i)
      inner += wrapped(paragraph(rng, other, letter.words)) + "\r\n\r\n";
    const std::string head = std::string(lang.forwarded) +
                             "\r\nFrom: " + std::string(kCompanies[rng.below(kCompanies.size())]) +
                             " <office@partner.example.com>\r\nDate: " + letter.date +
                             "\r\nSubject: " + letter.subject + "\r\n\r\n";
    plain += "\r\n" + head + inner;
    if (html)
      html_text +=
          "<br><div class=\"gmail_quote\">" + escape_html(head) + escape_html(inner) + "</div>";
  } else if (letter.quoting) {
    const Said& parent = *letter.quoting;
    const std::string intro =
        std::string(lang.wrote) + parent.date + ", " + parent.author + std::string(lang.wrote_tail);
    // Long letters quote less of a chain, so that a thread's messages stay of real size.
    const std::size_t most = letter.words ? 4'000 : 24'000;
    plain += "\r\n" + intro + "\r\n" + quoted(parent.plain, most);
    if (html) html_text += quote_html(parent, intro, most);
  }
  body.plain = std::move(plain);
  body.html = std::move(html_text);
  if (html && rng.percent(10)) {
    const std::string logo = file_bytes(rng, "image/png", size_between(rng, 3e3, 20e3));
    body.html +=
        "<img src=\"cid:logo-" + letter.id + "\" width=\"120\" height=\"40\" alt=\"logo\">";
    body.related = {"Content-Type: image/png; name=\"logo.png\"\r\nContent-ID: <logo-" + letter.id +
                        ">\r\nContent-Disposition: inline; filename=\"logo.png\"\r\n"
                        "Content-Transfer-Encoding: base64\r\n",
                    b64(logo, true)};
  }
  if (rng.below(1000) < (letter.forward ? 200u : 35u)) {
    for (std::size_t i = 0, n = 1 + (rng.percent(25) ? 1 + rng.below(2) : 0); i < n; ++i) {
      const FileKind& kind = kFileKinds[rng.below(kFileKinds.size())];
      attach(rng, body, kind.name, kind.mime, size_between(rng, kind.low, kind.high));
    }
  }
  return body;
}

// The part of the parent's plain text a reply quotes: its first lines, as many as hold no
// more than `most` words together.
std::string_view quoted_part(std::string_view text, std::size_t most) {
  std::size_t words = 0;
  std::size_t end = 0;
  for (std::size_t at = 0; at < text.size();) {
    std::size_t stop = text.find("\r\n", at);
    stop = stop == std::string_view::npos ? text.size() : stop + 2;
    const std::size_t more = mail_text::words_in(text.substr(at, stop - at));
    if (words + more > most) break;
    words += more;
    end = stop;
    at = stop;
  }
  return text.substr(0, end);
}

Body person_mail(Rng& rng, const Letter& letter) {
  using mail_text::words_in;
  Body body;
  body.language = language_of(letter.from_name, letter.from_address);
  const Language& lang = kLanguages[body.language];
  std::string hello = first_name(letter.to_name, "");
  if (lang.latin_names) hello = in_latin(hello);
  const std::string greeting = std::string(lang.hello) + " " + hello + ",\r\n\r\n";
  const std::string closing = "\r\n\r\n" + std::string(lang.thanks) + "\r\n" +
                              first_name(letter.from_name, letter.from_address) + "\r\n";
  const std::string signature =
      rng.percent(60) ? signature_of(rng, letter.from_name, letter.from_address) : std::string();
  std::size_t left =
      letter.body_words -
      std::min(letter.body_words, words_in(greeting) + words_in(closing) + words_in(signature));
  std::string intro;
  std::string_view quote;
  if (letter.quoting) {
    const Said& parent = *letter.quoting;
    intro =
        std::string(lang.wrote) + parent.date + ", " + parent.author + std::string(lang.wrote_tail);
    left -= std::min(left, words_in(intro));
    // At most half of the body quotes: the rest is the writer's own.
    quote = quoted_part(parent.plain, left / 2);
    left -= words_in(quote);
  }
  std::string own;
  const std::string text = letter.vocabulary->exact_text(rng, std::max<std::size_t>(left, 1));
  for (std::size_t at = 0; at < text.size();) {
    std::size_t end = text.find("\r\n\r\n", at);
    if (end == std::string::npos) end = text.size();
    if (!own.empty()) own += "\r\n\r\n";
    own += wrapped(std::string_view(text).substr(at, end - at));
    at = end + 4;
  }
  const std::string letter_text = greeting + own + closing;
  body.plain = letter_text + (signature.empty() ? "" : "\r\n" + signature);
  if (letter.html) body.html = gmail_html(letter_text, signature);
  if (letter.quoting) {
    body.plain += "\r\n" + intro + "\r\n" + (quote.empty() ? "" : quoted(quote, quote.size()));
    // The HTML form quotes what the plain one does.
    if (letter.html) body.html += quote_html({std::string(quote)}, intro, quote.size());
  }
  if (letter.files) {
    for (std::size_t i = 0, n = 1 + (rng.percent(25) ? 1 + rng.below(2) : 0); i < n; ++i) {
      const FileKind& kind = kFileKinds[rng.below(kFileKinds.size())];
      attach(rng, body, kind.name, kind.mime, size_between(rng, kind.low, kind.high));
    }
  }
  return body;
}

std::string news_story(Rng& rng, const Language& lang, Vocabularies* words, const std::string& id,
                       std::size_t n) {
  const std::string tag = id + "-" + std::to_string(n);
  std::string story =
      "<tr><td class=\"story\" style=\"padding:16px 24px;font-family:Helvetica,Arial,sans-serif;"
      "font-size:15px;line-height:22px;color:#333333;background-color:#ffffff\">";
  if (rng.percent(60)) {
    story +=
        "<a href=\"https://click.news.example.com/ls/click?upn=" + tag +
        "&amp;u=https%3A%2F%2Fnews.example.com%2Fstory%2F" + std::to_string(n) +
        "\" target=\"_blank\" style=\"color:#1a73e8;text-decoration:none\"><img src=\"https://img."
        "news.example.com/" +
        tag +
        ".jpg\" width=\"552\" height=\"276\" alt=\"\" style=\"display:block;border:0;"
        "max-width:100%\"></a>";
  }
  story += "<h2 style=\"margin:12px 0 8px;font-size:20px;font-weight:bold\">" +
           escape_html(lang.headlines[rng.below(lang.headlines.size())]) + "</h2>";
  for (std::size_t i = 0, count = 1 + rng.below(3); i < count; ++i) {
    story += "<p style=\"margin:0 0 12px\">" + escape_html(paragraph(rng, lang, words)) + "</p>";
  }
  story +=
      "<table role=\"presentation\" cellpadding=\"0\" cellspacing=\"0\" border=\"0\"><tr><td "
      "bgcolor=\"#1a73e8\" style=\"border-radius:4px\"><a href=\"https://click.news.example."
      "com/ls/click?upn=b" +
      tag +
      "\" style=\"display:inline-block;padding:10px 18px;color:#ffffff;font-weight:bold;"
      "text-decoration:none\">&rarr;</a></td></tr></table></td></tr>";
  return story;
}

Body newsletter(Rng& rng, const Letter& letter) {
  Body body;
  body.language = rng.below(kLanguages.size());
  const Language& lang = kLanguages[body.language];
  // Most newsletters hold a handful of stories; a few run to a hundred.
  const std::size_t stories = size_between(rng, 2, 100);
  std::string html =
      "<!DOCTYPE html><html><head><meta http-equiv=\"Content-Type\" content=\"text/html; "
      "charset=utf-8\"><meta name=\"viewport\" content=\"width=device-width\"><style "
      "type=\"text/css\">body{margin:0;padding:0}table{border-collapse:collapse}"
      "@media only screen and (max-width:600px){.story{padding:8px!important}"
      ".wrap{width:100%!important}}@media (prefers-color-scheme:dark){.story{background-color:"
      "#202124!important;color:#e8eaed!important}}</style></head><body style=\"margin:0;padding:0;"
      "background:#f4f4f4\"><div style=\"display:none;max-height:0;overflow:hidden\">" +
      escape_html(paragraph(rng, lang, letter.words)) +
      "</div><center><table class=\"wrap\" width=\"600\" align=\"center\" cellpadding=\"0\" "
      "cellspacing=\"0\" style=\"width:600px\">";
  std::string text;
  for (std::size_t i = 0; i < stories; ++i) {
    html += news_story(rng, lang, letter.words, letter.id, i);
    text += std::string(lang.headlines[i % lang.headlines.size()]) +
            "\r\nhttps://click.news.example.com/ls/click?upn=" + letter.id + "-" +
            std::to_string(i) + "\r\n\r\n";
  }
  html +=
      "<tr><td style=\"padding:24px;font-size:12px;color:#888888\"><a href=\"https://news."
      "example.com/unsubscribe?u=" +
      letter.id +
      "\">Unsubscribe</a><img src=\"https://open.news.example.com/wf/open?upn=" + letter.id +
      "\" width=\"1\" height=\"1\" alt=\"\"></td></tr></table></center></body></html>";
  body.plain = std::move(text);
  body.html = std::move(html);
  body.extra_headers = {
      {"List-Unsubscribe", "<mailto:unsubscribe@news.example.com?subject=" + letter.id +
                               ">, <https://news.example.com/unsubscribe?u=" + letter.id + ">"},
      {"List-Unsubscribe-Post", "List-Unsubscribe=One-Click"},
      {"List-Id", "Weekly <weekly.news.example.com>"},
      {"Precedence", "bulk"}};
  return body;
}

Body notification(Rng& rng, const Letter& letter) {
  Body body;
  const Language& lang = kLanguages[0];
  const std::string number = std::to_string(100 + rng.below(9000));
  body.plain = wrapped(paragraph(rng, lang, letter.words)) + "\r\n\r\n" +
               quoted(wrapped(paragraph(rng, lang, letter.words)), 2000) +
               "\r\n-- \r\nReply to this email directly or view it on the site:\r\n"
               "https://code.example.dev/org/project/pull/" +
               number + "#issuecomment-" + letter.id + "\r\n";
  body.html =
      "<p></p><p dir=\"auto\">" + escape_html(paragraph(rng, lang, letter.words)) +
      "</p><blockquote><p dir=\"auto\">" + escape_html(paragraph(rng, lang, letter.words)) +
      "</p></blockquote><p style=\"font-size:small;-webkit-text-size-adjust:none;color:#666;\">"
      "&mdash;<br>Reply to this email directly, <a "
      "href=\"https://code.example.dev/org/project/pull/" +
      number + "\">view it</a>, or <a href=\"https://code.example.dev/notifications/unsubscribe/" +
      letter.id + "\">unsubscribe</a>.<img src=\"https://code.example.dev/notifications/beacon/" +
      letter.id + ".gif\" height=\"1\" width=\"1\" alt=\"\"></p>";
  body.extra_headers = {{"List-Id", "org/project <project.org.code.example.dev>"},
                        {"Precedence", "list"}};
  return body;
}

Body receipt(Rng& rng, const Letter& letter) {
  Body body;
  const Language& lang = kLanguages[rng.below(kLanguages.size())];
  std::string rows;
  unsigned total = 0;
  for (std::size_t i = 0, count = 1 + rng.below(8); i < count; ++i) {
    const unsigned cents = 199 + static_cast<unsigned>(rng.below(20000));
    total += cents;
    rows += "<tr><td style=\"padding:8px;border-bottom:1px solid #eeeeee;font-family:Arial\">" +
            std::string(kProducts[rng.below(kProducts.size())]) +
            "</td><td align=\"right\" style=\"padding:8px;border-bottom:1px solid #eeeeee\">" +
            std::to_string(cents / 100) + "." + std::to_string(cents % 100 / 10) +
            std::to_string(cents % 10) + " &euro;</td></tr>";
  }
  body.html =
      "<html><body style=\"font-family:Arial,sans-serif\"><table width=\"100%\" "
      "style=\"max-width:640px;margin:0 auto\"><tr><td><h1 style=\"font-size:22px\">" +
      escape_html(lang.headlines[0]) + "</h1><p>" +
      escape_html(paragraph(rng, lang, letter.words)) +
      "</p><table width=\"100%\" cellpadding=\"0\" cellspacing=\"0\">" + rows +
      "<tr><td style=\"padding:8px;font-weight:bold\">Total</td><td align=\"right\" "
      "style=\"padding:8px;font-weight:bold\">" +
      std::to_string(total / 100) +
      " &euro;</td></tr></table><p style=\"color:#999;"
      "font-size:11px\">Order " +
      letter.id + "</p></td></tr></table></body></html>";
  if (rng.percent(30))
    attach(rng, body, "Račun-" + letter.id.substr(10) + ".pdf", "application/pdf",
           size_between(rng, 30e3, 120e3));
  return body;
}

}  // namespace

Vocabularies vocabularies(std::uint64_t seed) {
  Vocabularies out;
  for (std::size_t k = 0; k < kLanguages.size(); ++k) {
    // Serbian in Cyrillic and Russian.
    const bool cyrillic = k == 1 || k == 3;
    out.emplace_back(seed * 16 + k, cyrillic ? words::Script::kCyrillic : words::Script::kLatin);
  }
  return out;
}

Sender sender_of(std::string_view address) {
  if (address.starts_with("news@")) return Sender::kNewsletter;
  if (address.starts_with("notifications@")) return Sender::kNotification;
  if (address.starts_with("noreply@")) return Sender::kShop;
  if (address.starts_with("statements@")) return Sender::kBank;
  if (address.starts_with("alerts@")) return Sender::kAlert;
  return Sender::kPerson;
}

Written write(Rng& rng, const Letter& letter) {
  Body body;
  switch (letter.body_words > 0 ? Sender::kPerson : letter.sender) {
    case Sender::kPerson:
      body = letter.body_words > 0 ? person_mail(rng, letter) : person_letter(rng, letter);
      break;
    case Sender::kNewsletter:
      body = newsletter(rng, letter);
      break;
    case Sender::kNotification:
      body = notification(rng, letter);
      break;
    case Sender::kShop:
      body = receipt(rng, letter);
      break;
    case Sender::kBank:
      body.language = rng.below(kLanguages.size());
      body.plain = wrapped(paragraph(rng, kLanguages[body.language], letter.words)) + "\r\n";
      attach(rng, body, "Izvod-" + letter.id.substr(10) + ".pdf", "application/pdf",
             size_between(rng, 30e3, 120e3));
      break;
    case Sender::kAlert:
      body.plain = "Sign-in from a new device at " + letter.date +
                   ".\r\nIf this was you, there is "
                   "nothing to do.\r\n";
      break;
  }
  const Language& lang = kLanguages[body.language];
  const std::string boundary = "b-" + letter.id;
  std::vector<Part> alternatives;
  if (!body.plain.empty())
    alternatives.push_back(text_part(rng, "plain", body.plain, lang, body.legacy));
  if (!body.html.empty()) {
    Part html = text_part(rng, "html", body.html, lang, body.legacy);
    if (!body.related.head.empty()) html = nested("related", boundary + "-r", {html, body.related});
    alternatives.push_back(std::move(html));
  }
  Part content = alternatives.size() == 1 ? alternatives.front()
                                          : nested("alternative", boundary + "-a", alternatives);
  std::string raw;
  for (const auto& [k, v] : letter.headers) raw.append(k).append(": ").append(v).append("\r\n");
  for (const auto& [k, v] : body.extra_headers) raw.append(k).append(": ").append(v).append("\r\n");
  raw += "MIME-Version: 1.0\r\n";
  if (body.files.empty()) {
    raw += content.head + "\r\n" + content.body;
  } else {
    std::vector<Part> parts = {std::move(content)};
    parts.insert(parts.end(), body.files.begin(), body.files.end());
    raw += multipart("mixed", boundary, parts);
  }
  Written out;
  out.raw = std::move(raw);
  out.snippet = snippet_of(body.plain.empty() ? letter.subject : body.plain);
  out.files = std::move(body.file_bytes);
  out.said = {std::move(body.plain), std::move(body.html),
              std::string(letter.from_name.empty() ? letter.from_address : letter.from_name),
              letter.date};
  return out;
}

}  // namespace orvel::testing::real_shaped
