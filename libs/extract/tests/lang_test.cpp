#include "orvel/extract/lang.h"

#include <gtest/gtest.h>

#include <algorithm>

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

TEST(LangRulesTest, ShortlistAnswerNeedsEnoughConfidence) {
  const std::string_view text = "Wir sehen uns morgen im Büro";
  EXPECT_EQ(detect_with(text, fake(Detection{"ltz", 0.5}, Detection{"deu", 0.6})), "de");
  EXPECT_EQ(detect_with(text, fake(Detection{"ltz", 0.5}, Detection{"deu", 0.4})), "unknown");
  EXPECT_EQ(detect_with(text, fake(Detection{"ltz", 0.5}, std::nullopt)), "unknown");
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

}  // namespace
}  // namespace orvel::extract::lang
