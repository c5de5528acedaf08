#include "orvel/extract/quote_patterns.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "orvel/extract/quote.h"
#include "orvel/testing/strings.h"

namespace orvel::extract::quote {
namespace {

struct Window {
  std::string text;  // owned: one case is built at run time
  bool splitter;
};

TEST(SplitterWindowTest, AttributionsAndSeparatorsInTheShapesOfCommonMailPrograms) {
  const Window cases[] = {
      {"", false},
      {"-----Original Message-----", true},
      {"----Ursprüngliche Nachricht----", true},
      {"Original Message", false},
      {"On Monday, Ana Petrović wrote:", false},  // no address, digit or "<"
      {"On Mon, 3 Mar 2025 at 09:12, Ana <ana@example.com> wrote:", true},
      {"On 3/3/25 9:12 AM, Ana Petrović wrote:", true},
      {"Am 03.03.2025 um 09:12 schrieb Ana Petrović <ana@example.com>:", true},
      {"Le lun. 3 mars 2025 à 09:12, Ana <ana@example.com> a écrit :", true},
      {"El lun, 3 mar 2025 a las 9:12, Ana (<ana@example.com>) escribió:", true},
      {"3 марта 2025 г., в 9:12, Анна <anna@example.ru> написал(а):", true},
      {"пн, 3 мар. 2025 г. в 09:12, Анна <anna@example.ru>:", true},
      {"ana@example.com wrote on 3 March 2025 at 09:12:", true},
      {"2025年3月3日 在 09:12，Ana 写道：", false},
      {"在 2025年3月3日 09:12，Ana 写道：", true},
      {"Sent from Samsung Mobile Ana <ana@example.com> wrote:", true},
      {"-------- Original message --------", true},
      {"Thanks, that works for me.", false},
      {std::string(390, 'x') + " <a@b.c> wrote:", false},  // over 400 bytes
      // Without a colon only dashes, an address or a digit can make a splitter.
      {"On 3 Mar 2025, Ana <ana@example.com> wrote", true},
      {"Sent from Samsung Mobile Ana <ana@example.com> wrote", true},
      {"-- Ana wrote --", true},
      {"---- Original Message", true},
      {"在 Ana 写道：", true},  // a full-width colon
      {"On Monday Ana wrote", false},
      {"Ana wrote --", false},
      // The marks read byte by byte: apart, cut short or at the very ends.
      {"- Ana wrote - -", false},
      {"--", false},
      {"在 Ana 写道\xEF\xBC", false},
      {"在 Ana 写道\xEF\xBC\x9A", true},
      {"-- Ана написал --", true},
  };
  for (const auto& c : cases) EXPECT_EQ(patterns::is_splitter_window(c.text), c.splitter) << c.text;
}

// The cap counts bytes after trailing Unicode white space goes; blanks and case inside the
// patterns are Unicode's.
TEST(SplitterWindowTest, UnicodeBlanksCaseAndTheByteCap) {
  const std::string tail = " <a@b.c> wrote:";
  const std::string at_cap = "On " + std::string(400 - 3 - tail.size(), 'x') + tail;
  const Window cases[] = {
      {at_cap + "\u3000\u00A0\u2028\n", true},
      {"On x" + at_cap.substr(3), false},  // 401 bytes
      {"-----Original\u00A0Message-----", true},
      {"----Urspr\u00FCngliche\u2007Nachricht----\u0085", true},
      {"ON MONDAY, ANA <ANA@EXAMPLE.COM> WROTE:", true},
      // "." takes a carriage return but not a line feed.
      {"-- Ana\r wrote --", true},
      {"-- Ana\n wrote --", false},
      // A year in other digits opens the gate of a bare "wrote:" (a "<" alone does not).
      {"Ana, \u0662\u0660\u0662\u0665 wrote:", true},
      {"Ana <ana> wrote:", false},
  };
  for (const auto& c : cases) EXPECT_EQ(patterns::is_splitter_window(c.text), c.splitter) << c.text;

  // A start follows any white space, and a colon may be followed by any.
  const std::string_view text =
      "Danke!\u00A0Am 03.03.2025 um 09:12 schrieb Ana <ana@example.com>:\u0085Hallo";
  EXPECT_EQ(patterns::snippet_attribution_start(text), text.find("Am 03"));
  const std::string_view ideographic = "OK\u3000On 3/3/25 9:12 AM, Ana wrote:\u2029quoted";
  EXPECT_EQ(patterns::snippet_attribution_start(ideographic), ideographic.find("On 3/3"));

  // The start may lie up to 300 bytes before the end of the "wrote:" match, not 301.
  for (const std::size_t name : {273U, 274U}) {
    const std::string far = "Intro. On 3/3/25 9:12 AM, " + std::string(name, 'x') + " wrote: hi";
    const auto expected = name == 273 ? std::optional<std::size_t>(7) : std::nullopt;
    EXPECT_EQ(patterns::snippet_attribution_start(far), expected) << name;
  }
}

TEST(SnippetPatternsTest, AttributionStartAndForwardMarker) {
  const std::string_view preview =
      "Sounds good, see you then. On Mon, Mar 3, 2025 at 9:12 AM Ana Petrović wrote: Can we "
      "meet?";
  EXPECT_EQ(patterns::snippet_attribution_start(preview), preview.find("On Mon"));
  EXPECT_EQ(patterns::snippet_attribution_start("Just a note without quotes"), std::nullopt);
  const std::string_view fwd = "FYI\n---------- Forwarded message ---------\nFrom: x";
  const auto f = patterns::snippet_forward(fwd);
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->first, "Forwarded message");
  EXPECT_EQ(fwd.substr(f->second.start, f->second.end - f->second.start),
            "---------- Forwarded message ---------");
  const std::string_view begin = "See below.\nBegin forwarded message:\n\nFrom: x";
  const auto g = patterns::snippet_forward(begin);
  ASSERT_TRUE(g.has_value());
  EXPECT_EQ(g->first, "Begin forwarded message");
  EXPECT_EQ(begin.substr(g->second.start, g->second.end - g->second.start),
            "Begin forwarded message:");
}

// A long white-space run after dashes that no label follows must not use up the matcher's work
// limit and hide the marker after it.
TEST(SnippetPatternsTest, LongWhiteSpaceAfterDashesBeforeTheMarker) {
  for (const std::string& run :
       {orvel::testing::repeated(" ", 1'000'000), orvel::testing::repeated("\u3000", 1'000'000)}) {
    const std::string original = "---" + run + "x --- Original Message\n> hi";
    EXPECT_EQ(patterns::snippet_attribution_start(original), original.rfind("---")) << run.size();
    const std::string fwd = "--" + run + "x -- Forwarded message --";
    const auto f = patterns::snippet_forward(fwd);
    ASSERT_TRUE(f.has_value()) << run.size();
    EXPECT_EQ(f->second.start, fwd.rfind("-- F"));
    EXPECT_EQ(f->first, "Forwarded message");
  }
}

TEST(SnippetReplyTest, CutsAtAttributionOrSignature) {
  EXPECT_EQ(snippet_reply("Thanks, works for me.   "), "Thanks, works for me.");
  const std::string_view with_attr =
      "Yes. On Mon, Mar 3, 2025 at 9:12 AM Ana Petrović wrote: Can we meet?";
  EXPECT_EQ(snippet_reply(with_attr), "Yes.");
  const std::string_view only_attr = "On Mon, Mar 3, 2025 at 9:12 AM Ana wrote: Can we meet?";
  EXPECT_EQ(snippet_reply(only_attr), only_attr);
  EXPECT_EQ(snippet_reply("See you soon -- Ana Petrović, Sales"), "See you soon");
  const std::string far = "Hi -- " + std::string(170, 'x');
  EXPECT_EQ(snippet_reply(far), far);
  EXPECT_EQ(snippet_reply("Thanks Ana --"), "Thanks Ana");
  // Only a space byte before the dashes opens a signature: a tab or a no-break space does not.
  for (std::string_view kept : {"Thanks\t-- Ana", "Thanks\u00a0-- Ana", "Thanks Ana\t--"}) {
    EXPECT_EQ(snippet_reply(kept), kept);
  }
}

struct Reply {
  std::string snippet;  // owned: some cases are built at run time
  std::string reply;
};

// One-line snippets as the lists hold them, with the quoted mail that mail programs of
// several languages append: each is cut where its attribution begins, and text that only
// looks like one (times, links, a name without address or digit) is kept whole.
TEST(SnippetReplyTest, AttributionsOfSeveralLanguagesCutWhereTheyBegin) {
  const std::string long_name(290, 'x');
  const Reply cases[] = {
      {"Sounds good. On Mon, Mar 3, 2025 at 9:12 AM Ana Petrović <ana@example.com> wrote: > Can "
       "we meet?",
       "Sounds good."},
      {"Sure thing. On 3/3/25 9:12 AM, Ana wrote: Can we", "Sure thing."},
      {"Passt. Am 03.03.2025 um 09:12 schrieb Ana Petrović <ana@example.com>: Hallo", "Passt."},
      {"D'accord. Le lun. 3 mars 2025 à 09:12, Ana <ana@example.com> a écrit : Bonjour",
       "D'accord."},
      {"Vale. El lun, 3 mar 2025 a las 9:12, Ana (<ana@example.com>) escribió: Hola", "Vale."},
      {"Хорошо. 3 марта 2025 г., в 9:12, Анна <anna@example.ru> написал(а): Привет", "Хорошо."},
      {"Да. пн, 3 мар. 2025 г. в 09:12, Анна <anna@example.ru>: текст", "Да."},
      {"Спасибо. В понедельник, 3 марта 2025 г. в 09:12 Анна <anna@example.ru> пишет: текст",
       "Спасибо."},
      {"Ок, спасибо. Среда, 5 марта 2025, 09:12 от Анна <anna@example.ru>: текст",
       "Ок, спасибо. Среда, 5 марта 2025, 09:12 от Анна <anna@example.ru>: текст"},
      {"Dzięki. W dniu 3.03.2025 o 09:12, Ana <ana@example.com> napisał: treść", "Dzięki."},
      {"Prima. Op 3 mrt. 2025 om 09:12 schreef Ana <ana@example.com>: tekst", "Prima."},
      {"Tack. Den 3 mars 2025 kl. 09:12 skrev Ana <ana@example.com>: text", "Tack."},
      {"Hvala vam puno! 3. mar 2025. u 09:12, Ana <ana@example.com> je napisao/la: tekst",
       "Hvala vam puno!"},
      // A first word of five letters and a stop reads as a weekday before the date.
      {"Hvala. 3. mar 2025. u 09:12, Ana <ana@example.com> je napisao/la: tekst",
       "Hvala. 3. mar 2025. u 09:12, Ana <ana@example.com> je napisao/la: tekst"},
      {"Ok. Il giorno lun 3 mar 2025 alle ore 09:12 Ana <ana@example.com> ha scritto: testo",
       "Ok."},
      {"Certo. Em seg., 3 de mar. de 2025 às 09:12, Ana <ana@example.com> escreveu: texto",
       "Certo."},
      {"Cảm ơn. Vào 09:12 Th 2, 3 thg 3, 2025 Ana <ana@example.com> đã viết: nội dung", "Cảm ơn."},
      {"Thanks! From: Ana Petrović Sent: Monday, March 3, 2025 9:12 AM To: Bob Subject: Re: plan",
       "Thanks!"},
      {"See below. -----Original Message----- From: Ana", "See below."},
      {"He wrote: fine. On Tue, Mar 4, 2025 at 10:00 AM Bob <bob@example.com> wrote: old",
       "He wrote: fine."},
      {"Fine. Bob <bob@example.com> wrote: old", "Fine. Bob <bob@example.com> wrote: old"},
      {"Kiitos. Ana <ana@example.com> kirjoitti 3.3.2025 klo 9.12: teksti",
       "Kiitos. Ana <ana@example.com> kirjoitti 3.3.2025 klo 9.12: teksti"},
      {"Yes. On Monday Ana wrote: ok", "Yes. On Monday Ana wrote: ok"},
      {"Meeting at 10:30: agenda attached.", "Meeting at 10:30: agenda attached."},
      {"See https://example.com/x for details  ", "See https://example.com/x for details"},
      {"Sure. \"Ana\" <ana@example.com> wrote: hi", "Sure. \"Ana\" <ana@example.com> wrote: hi"},
      {"Ok.\u00a0On 3/3/25 9:12 AM, Ana wrote:\u00a0hi", "Ok."},
      {"Intro. On 3/3/25 9:12 AM, " + long_name + " wrote: hi",
       "Intro. On 3/3/25 9:12 AM, " + long_name + " wrote: hi"},
      {"See you -- Ana", "See you"},
      {"Ok. On 3/3/25, Ana <ana@example.com> wrote:", "Ok."},
      {"Да. пн, 3 мар. 2025 г. в 09:12 Анна пишет", "Да."},
      {"Noted. --- Original Message --- from Ana", "Noted."},
      {"On Mon, Mar 3, 2025 at 9:12 AM Ana wrote: Can we meet?",
       "On Mon, Mar 3, 2025 at 9:12 AM Ana wrote: Can we meet?"},
  };
  for (const auto& c : cases) EXPECT_EQ(snippet_reply(c.snippet), c.reply) << c.snippet;
}

TEST(CleanLinesTest, DropsMarkersAndAttributionsEvenWhenSplitOverTwoLines) {
  EXPECT_EQ(clean_lines({"Hello", "> quoted", "On Mon, 3 Mar 2025 at 09:12, Ana",
                         "<ana@example.com> wrote:", "Bye", ""}),
            "Hello\nBye");
}

TEST(ForwardSubjectTest, OnlyALeadingForwardPrefixCounts) {
  EXPECT_TRUE(is_forward_subject("  FWD: report"));
  EXPECT_TRUE(is_forward_subject("Tr: rapport"));
  EXPECT_TRUE(is_forward_subject("Пересл.: отчёт"));
  EXPECT_FALSE(is_forward_subject("Forward planning"));
  EXPECT_FALSE(is_forward_subject("Re: Fwd: report"));
}

}  // namespace
}  // namespace orvel::extract::quote
