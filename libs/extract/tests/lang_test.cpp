#include "orvel/extract/lang.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

namespace orvel::extract::lang {
namespace {

// A detector that answers what the test sets; the shortlisted answer only when it is listed.
class FakeDetector final : public Detector {
 public:
  std::optional<Detection> first;
  std::optional<Detection> second;
  std::optional<Detection> detect(std::string_view) const override { return first; }
  std::optional<Detection> detect_among(std::string_view,
                                        std::span<const std::string_view> langs) const override {
    if (second && std::find(langs.begin(), langs.end(), second->language) == langs.end())
      return std::nullopt;
    return second;
  }
};

FakeDetector fake(std::optional<Detection> first, std::optional<Detection> second = {}) {
  FakeDetector d;
  d.first = std::move(first);
  d.second = std::move(second);
  return d;
}

TEST(LangRulesTest, ShortTextsAreUnknown) {
  const auto d = fake(Detection{"eng", 1.0});
  EXPECT_EQ(detect_with("", d), "unknown");
  EXPECT_EQ(detect_with("Thanks!", d), "unknown");
  EXPECT_EQ(detect_with("1234567890 1234567890 12345", d), "unknown");
}

// A detected language stands only when seven letters in ten are in its writing: the share at
// and just below that line in the Latin and the Cyrillic writing and in others, with letters
// of no script of their own, marks that are no letters, and damaged bytes.
TEST(LangRulesTest, TheWritingMustHoldSevenLettersInTen) {
  const auto times = [](std::string_view piece, int n) {
    std::string out;
    while (n-- > 0) out += piece;
    return out;
  };
  struct Case {
    std::string_view name;
    std::string_view language;
    double confidence;
    std::string text;
    std::string_view want;
  };
  const Case cases[] = {
      {"all latin", "eng", 0.95, "Hello world, this is plain English text", "en"},
      {"latin at seven in ten", "eng", 0.95, times("abcdefg \u0430\u0431\u0432 ", 3), "en"},
      {"latin at six in ten", "eng", 0.95, times("abcdef \u0430\u0431\u0432\u0433 ", 3), "unknown"},
      {"cyrillic at seven in ten", "rus", 0.95,
       times("\u0430\u0431\u0432\u0433\u0434\u0435\u0436 abc ", 3), "ru"},
      {"cyrillic at six in ten", "rus", 0.95,
       times("\u0430\u0431\u0432\u0433\u0434\u0435 abcd ", 3), "unknown"},
      {"combining latin letters are no letters", "eng", 0.95, times("a\u0363b\u0364c\u0365 ", 6),
       "unknown"},
      {"modifier letters, some latin", "eng", 0.95, times("abc \u02B0\u02B1\u02BC\u02C6 ", 5),
       "en"},
      {"letters of no script count against", "eng", 0.95, times("ab \u30FC\u30FC\u3005 ", 6),
       "unknown"},
      {"cyrillic marks are no letters", "rus", 0.95,
       times("\u0430\u0431\u0432\u0483\u0485\u0486\u1DF6 ", 6), "unknown"},
      // A Serbian-only letter settles it before the detector, with seven letters in ten
      // Cyrillic; below that the detector's own answer is weighed.
      {"serbian letter at seven in ten", "mkd", 0.99,
       times("\u0458\u0430\u0431\u0432\u0433\u0434\u0435 abc ", 3), "sr"},
      {"serbian letter at six in ten", "mkd", 0.99,
       times("\u0458\u0430\u0431\u0432\u0433\u0434 abcd ", 3), "unknown"},
      {"serbian in latin", "srp", 0.95, times("ljubav casopis ", 4), "sr"},
      {"serbian split between its writings", "srp", 0.95,
       times("\u0459\u0443\u0431\u0430\u0432 abc ", 4), "unknown"},
      {"japanese beside latin", "jpn", 0.95, times("\u6771\u4EAC\u3067\u3059\u30AB\u30BF abc ", 4),
       "unknown"},
      {"greek beside latin", "ell", 0.95, times("\u03B1\u03B2\u03B3\u03B4 abc ", 5), "unknown"},
      {"damaged bytes are no letters", "eng", 0.95,
       times("abc\xFF"
             "def\xC3 \xE2\x82 ghi ",
             4),
       "en"},
      {"uncertain cyrillic", "rus", 0.5, times("\u0430\u0431\u0432\u0433\u0434\u0435\u0436 ", 4),
       "ru"},
      {"uncertain ukrainian", "rus", 0.5, times("\u0454\u0456\u0457\u0430\u0431\u0432 ", 4), "uk"},
      {"arabic", "ara", 0.95, times("\u0627\u0644\u0639\u0631\u0628\u064A\u0629 ", 4), "ar"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(detect_with(c.text, fake(Detection{std::string(c.language), c.confidence})), c.want)
        << c.name;
  }
}

TEST(LangRulesTest, SerbianCyrillicLettersDecideBeforeTheDetector) {
  EXPECT_EQ(detect_with("Поздрав, шаљем вам нови распоред за јун", fake(Detection{"mkd", 0.99})),
            "sr");
}

TEST(LangRulesTest, NoDetectionOrMixedScriptsAreUnknown) {
  EXPECT_EQ(detect_with("Some ordinary words written here", fake(std::nullopt)), "unknown");
  EXPECT_EQ(detect_with("Hello there friends Привет друзья мои", fake(Detection{"eng", 0.99})),
            "unknown");
}

TEST(LangRulesTest, EnglishStopWordsOverrideAnotherLatinGuess) {
  const std::string_view text =
      "Thanks for the update, please see the new schedule and let me know what you think";
  EXPECT_EQ(detect_with(text, fake(Detection{"nld", 0.95})), "en");
}

// The English override at its bounds: fewer than 400 letters, at least two distinct stop
// words, and stop-word occurrences times five at least the number of words.
TEST(LangRulesTest, EnglishOverrideBounds) {
  std::string pairs;
  for (int i = 0; i < 66; ++i) pairs += "the and ";  // 396 letters, every word a stop word
  struct Case {
    const char* name;
    std::string text;
    std::string code;
  };
  const std::vector<Case> cases = {
      {"399 letters", pairs + "abc", "en"},
      {"400 letters", pairs + "abcd", "nl"},
      {"one word in five", "the and zzzzz yyyyy xxxxx wwwww vvvvv uuuuu ttttt sssss", "en"},
      {"fewer than one in five", "the and zzzzz yyyyy xxxxx wwwww vvvvv uuuuu ttttt sssss rrrrr",
       "nl"},
      {"one distinct stop word", "the the zzzzz yyyyy xxxxx wwwww vvvvv", "nl"},
      {"quoted stop words", "'the' 'and' zzzzz yyyyy xxxxx wwwww vvvvv", "en"},
      {"a letter beyond ASCII", "the and zzzzz yyyyy xxxxx wwwww vvvv\u00e9", "nl"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(detect_with(c.text, fake(Detection{"nld", 0.95})), c.code) << c.name;
  }
}

// The bounds counted in letters, not bytes: twenty letters are needed, a first answer
// stands only above 0.9, and a shortlisted answer needs 0.5 below a hundred letters unless it
// is English, 0.25 from a hundred on. White space of any kind separates words in both word
// rules, and the vote lower-cases beyond ASCII.
TEST(LangRulesTest, LetterCountsAndConfidenceBounds) {
  const auto times = [](std::string_view chunk, int n) {
    std::string out;
    while (n-- > 0) out += chunk;
    return out;
  };
  struct Case {
    std::string_view name;
    std::string text;
    Detection first;
    std::optional<Detection> second;
    std::string_view want;
  };
  const std::string e19 = times("\u00e9", 19);  // nineteen letters in 38 bytes
  const Case cases[] = {
      {"19 letters", e19, {"fra", 0.95}, {}, "unknown"},
      {"20 letters", e19 + "\u00e9", {"fra", 0.95}, {}, "fr"},
      {"19 letters among digits and marks", "1 2 3 " + e19 + " !?", {"fra", 0.95}, {}, "unknown"},
      {"first answer at 0.9", times("abcde ", 5), {"fra", 0.9}, {}, "unknown"},
      {"first answer above 0.9", times("abcde ", 5), {"fra", 0.91}, {}, "fr"},
      {"99 letters, shortlist at 0.49",
       times("abc ", 33),
       {"ltz", 0.5},
       Detection{"deu", 0.49},
       "unknown"},
      {"99 letters, shortlist at 0.5",
       times("abc ", 33),
       {"ltz", 0.5},
       Detection{"deu", 0.5},
       "de"},
      {"99 letters, English shortlisted at 0.25",
       times("zqx ", 33),
       {"ltz", 0.5},
       Detection{"eng", 0.25},
       "en"},
      {"99 letters, English shortlisted at 0.24",
       times("zqx ", 33),
       {"ltz", 0.5},
       Detection{"eng", 0.24},
       "unknown"},
      {"100 letters, shortlist at 0.25",
       times("abcd ", 25),
       {"ltz", 0.5},
       Detection{"deu", 0.25},
       "de"},
      {"100 letters, shortlist at 0.24",
       times("abcd ", 25),
       {"ltz", 0.5},
       Detection{"deu", 0.24},
       "unknown"},
      {"stop words between other white space",
       "the\u00a0and\u3000zzzzz\u2028yyyyy\u0085xxxxx\twwwww\fvvvvv\u2007the",
       {"nld", 0.95},
       {},
       "en"},
      {"Spanish words between other white space",
       "el\u00a0y\u3000con\u2028zzzzz\u0085qqqqq\txxxxx\fwwwww\u2007kkkkk",
       {"spa", 0.6},
       Detection{"ita", 0.1},
       "es"},
      {"Spanish words in capitals beyond ASCII",
       "D\u00cdAS TAMBI\u00c9N AQU\u00cd zzzzz qqqqq",
       {"spa", 0.6},
       Detection{"ita", 0.1},
       "es"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(detect_with(c.text, fake(c.first, c.second)), c.want) << c.name;
  }
}

TEST(LangRulesTest, ConfidentAnswersMapToTheirCodesOrStayThreeLetters) {
  EXPECT_EQ(detect_with("Bonjour a tous, voici le programme", fake(Detection{"fra", 0.95})), "fr");
  EXPECT_EQ(detect_with("Saluton al vi cxiuj, jen la programo", fake(Detection{"epo", 0.95})),
            "epo");
}

TEST(LangRulesTest, UncertainCyrillicIsUkrainianOrRussian) {
  EXPECT_EQ(detect_with("Привіт усім, ось новий розклад занять", fake(Detection{"rus", 0.5})),
            "uk");
  EXPECT_EQ(detect_with("Привет всем, вот новое расписание занятий", fake(Detection{"bul", 0.5})),
            "ru");
}

TEST(LangRulesTest, SpanishAndPortugueseVote) {
  EXPECT_EQ(detect_with("¿Cómo estás? Mañana vamos con los niños al parque",
                        fake(Detection{"por", 0.6}, Detection{"por", 0.6})),
            "es");
  EXPECT_EQ(detect_with("Olá, você não vem amanhã? Estou em casa com a mãe",
                        fake(Detection{"spa", 0.6}, Detection{"spa", 0.6})),
            "pt");
}

// The vote at its bounds: more than two Spanish signs and twice the Portuguese ones, or at
// least three Portuguese signs and twice the Spanish ones; marks count wherever they stand.
TEST(LangRulesTest, SpanishAndPortugueseVoteBounds) {
  const std::string filler = " zzzzz qqqqq xxxxx wwwww kkkkk";
  struct Case {
    const char* name;
    std::string text;
    std::string code;
  };
  const std::vector<Case> cases = {
      {"three Spanish words", "el y con" + filler, "es"},
      {"two Spanish words", "el y" + filler, "unknown"},
      {"words in capitals", "EL Y CON" + filler, "es"},
      {"three Portuguese words", "o e com" + filler, "pt"},
      {"two Portuguese words", "o e" + filler, "unknown"},
      {"three against two", "el y con o e" + filler, "unknown"},
      {"four against two", "el y con los o e" + filler, "es"},
      {"marks inside and outside words", "\u00bfni\u00f1o y" + filler, "es"},
      {"capital marks", "S\u00c3O \u00d5 e" + filler, "pt"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(detect_with(c.text, fake(Detection{"spa", 0.6}, Detection{"ita", 0.1})), c.code)
        << c.name;
  }
}

TEST(LangRulesTest, ShortlistAnswerNeedsEnoughConfidence) {
  const std::string_view text = "Wir sehen uns morgen im Büro";
  EXPECT_EQ(detect_with(text, fake(Detection{"ltz", 0.5}, Detection{"deu", 0.6})), "de");
  EXPECT_EQ(detect_with(text, fake(Detection{"ltz", 0.5}, Detection{"deu", 0.4})), "unknown");
  EXPECT_EQ(detect_with(text, fake(Detection{"ltz", 0.5}, std::nullopt)), "unknown");
}

// A detector that ranks what it finds, counting how often it read a text.
class RankingDetector final : public Detector {
 public:
  std::vector<Detection> ranking;
  mutable int readings = 0;
  std::optional<Detection> detect(std::string_view) const override {
    ++readings;
    if (ranking.empty()) return std::nullopt;
    return ranking.front();
  }
  std::optional<Detection> detect_among(std::string_view,
                                        std::span<const std::string_view> langs) const override {
    ++readings;
    for (const auto& d : ranking) {
      if (std::find(langs.begin(), langs.end(), d.language) != langs.end()) return d;
    }
    return std::nullopt;
  }
  std::optional<std::vector<Detection>> ranked(std::string_view) const override {
    ++readings;
    return ranking;
  }
};

// One reading gives the first guess and the shortlist's answer alike: the first shortlisted
// language of the ranking, as asking for the shortlist apart would give.
TEST(LangRulesTest, ARankingAnswersFromOneReading) {
  struct Case {
    std::vector<Detection> ranking;
    std::string_view code;
  };
  const Case cases[] = {
      {{{"ltz", 0.5}, {"deu", 0.6}}, "de"},
      {{{"ltz", 0.5}, {"epo", 0.7}, {"deu", 0.6}}, "de"},  // epo is no shortlisted language
      {{{"ltz", 0.5}, {"deu", 0.4}}, "unknown"},
      {{{"ltz", 0.5}}, "unknown"},
      {{{"deu", 0.95}}, "de"},
      {{}, "unknown"},
  };
  for (const auto& c : cases) {
    RankingDetector d;
    d.ranking = c.ranking;
    EXPECT_EQ(detect_with("Wir sehen uns morgen im Büro", d), c.code) << c.ranking.size();
    EXPECT_EQ(d.readings, 1);
  }
}

struct Sentence {
  std::string_view text;
  std::string_view code;
};

TEST(LangDetectorTest, RealDetectorOnSentences) {
  const Sentence cases[] = {
      {"The quarterly report is attached and we should discuss the budget on Monday morning.",
       "en"},
      {"Der Quartalsbericht ist beigefügt und wir sollten das Budget am Montag besprechen.", "de"},
      {"Le rapport trimestriel est joint et nous devrions discuter du budget lundi matin.", "fr"},
      {"Il rapporto trimestrale è allegato e dovremmo discutere il bilancio lunedì mattina.", "it"},
      {"Квартальный отчёт во вложении, давайте обсудим бюджет в понедельник утром.", "ru"},
      {"Квартални извештај је у прилогу, хајде да разговарамо о буџету у понедељак.", "sr"},
      {"¿Podemos hablar mañana del presupuesto? El informe trimestral está adjunto.", "es"},
  };
  for (const auto& c : cases) EXPECT_EQ(detect(c.text), c.code) << c.text;
}

// Each language is measured against every script its writing uses: Japanese mixes kana and
// kanji, Chinese may carry Bopomofo, Korean may carry Hanja, Serbian is written in either
// alphabet.
TEST(LangDetectorTest, LanguagesWrittenInSeveralScriptsOrOthersThanLatin) {
  const Sentence cases[] = {
      {"来週の会議のスケジュールと資料を添付しましたので、ご確認のほどよろしくお願いいたします。",
       "ja"},
      {"東京本社の営業部長と来月の予算について話し合いました。詳しい内容は会議で説明します。",
       "ja"},
      {"다음 주 회의 자료를 첨부했습니다. 확인해 주시면 감사하겠습니다. 궁금한 점은 연락 주세요.",
       "ko"},
      {"附件是本季度的报告，请在周一上午之前审阅并告诉我您的意见，谢谢。", "zh"},
      {"附件是本季度的報告，請在週一上午之前審閱並告訴我您的意見，謝謝。", "zh"},
      {"التقرير الفصلي مرفق ويجب أن نناقش الميزانية صباح يوم الاثنين مع فريق المبيعات.", "ar"},
      {"הדוח הרבעוני מצורף ועלינו לדון בתקציב ביום שני בבוקר יחד עם צוות המכירות.", "he"},
      {"Η τριμηνιαία έκθεση επισυνάπτεται και πρέπει να συζητήσουμε τον προϋπολογισμό τη Δευτέρα.",
       "el"},
      {"Квартальний звіт додано, і нам варто обговорити бюджет у понеділок вранці.", "uk"},
      {"Тримесечният отчет е приложен и трябва да обсъдим бюджета в понеделник сутринта.", "bg"},
      {"Kvartalni izveštaj je u prilogu, hajde da razgovaramo o budžetu u ponedeljak ujutru.",
       "sr"},
      {"तिमाही रिपोर्ट संलग्न है और हमें सोमवार सुबह बजट पर चर्चा करनी चाहिए।", "hin"},
      {"รายงานประจำไตรมาสแนบมาด้วย และเราควรหารือเรื่องงบประมาณในเช้าวันจันทร์", "tha"},
  };
  for (const auto& c : cases) EXPECT_EQ(detect(c.text), c.code) << c.text;
}

// A detector that names Japanese: the kana and kanji of the text together are its script, and
// a text that is mostly Latin with a few Japanese words is still mixed.
TEST(LangRulesTest, JapaneseCountsKanaAndKanjiTogether) {
  const auto d = fake(Detection{"jpn", 0.99});
  EXPECT_EQ(detect_with("東京本社の営業部長と来月の予算について話し合いました。", d), "ja");
  EXPECT_EQ(detect_with("Meeting notes from the Tokyo office 東京本社 attached", d), "unknown");
}

}  // namespace
}  // namespace orvel::extract::lang
