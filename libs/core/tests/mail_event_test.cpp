// Grounding of AI-proposed event details in their mail, the one-line cleaning, places, the
// notes text and add-to-calendar template links.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fixture.h"
#include "orvel/base/utf8.h"
#include "orvel/core/mail_event.h"

namespace {

using namespace orvel::core::mail_event;
using orvel::core::time::testing::utc_ms;
using std::nullopt;
using ::testing::ElementsAre;

// The vector is gone once the function returns, so this works only while a Source keeps no
// references into it.
Source source_of(std::initializer_list<std::string> texts) {
  const std::vector<std::string> all(texts);
  return Source(all);
}

TEST(MailEventSource, WordsPiecesAndNumbers) {
  // A word breaks where lower case meets upper case and where letters meet digits, while a run of
  // capitals such as "ABC" stays whole.
  EXPECT_THAT(word_pieces("ConfRoom12B"), ElementsAre("Conf", "Room", "12", "B"));
  EXPECT_THAT(word_pieces("ABC"), ElementsAre("ABC"));
  EXPECT_THAT(word_pieces("x2"), ElementsAre("x", "2"));

  const Source s = source_of(
      {"Meet Alexander in ConfRoom12B at M\u00e1laga", "Call +34 912 345 678 or (01) 23-45"});
  // The mail's word set holds the whole lower-cased word as well as its pieces. That is how "Room
  // 12" is borne out by "ConfRoom12B": both "room" and "12" are pieces of it.
  EXPECT_TRUE(s.words().contains("confroom12b"));
  EXPECT_TRUE(s.words().contains("room"));
  EXPECT_TRUE(s.grounded("Room 12", false));
  EXPECT_TRUE(s.grounded("Malaga", false));
  EXPECT_TRUE(s.grounded("M\u00c1LAGA", false));
  // "Spain" is not in the mail. The second argument decides whether a country name may be added
  // anyway, and the Russian name counts too. It does not rescue a text without words, such as "  ,
  // ".
  EXPECT_FALSE(s.grounded("Malaga, Spain", false));
  EXPECT_TRUE(s.grounded("Malaga, Spain", true));
  EXPECT_TRUE(s.grounded("Malaga \u0418\u0441\u043f\u0430\u043d\u0438\u044f", true));
  EXPECT_FALSE(s.grounded("  ,  ", true));

  // A name word may be the beginning of a longer mail word, as "Alex" is of "Alexander". "Al" is
  // too short for that and has to match a whole word, as it does in the last check of this group.
  // "Alexandra" differs from the mail's word in its last letters, so it is no beginning of it.
  EXPECT_TRUE(s.grounded_name("Alex"));
  EXPECT_TRUE(s.grounded_name("Alexander"));
  EXPECT_FALSE(s.grounded_name("Al"));
  EXPECT_FALSE(s.grounded_name("Alexandra"));
  EXPECT_FALSE(s.grounded_name(""));
  EXPECT_TRUE(source_of({"al is here"}).grounded_name("Al"));

  // Digits are joined across spaces and punctuation, so the first number reads 34912345678 and the
  // second 012345. A number counts when it lies anywhere within such a run, even across the mail's
  // own grouping, as "34912" does.
  EXPECT_TRUE(s.has_number("912345678"));
  EXPECT_TRUE(s.has_number("34912"));
  EXPECT_TRUE(s.has_number("012345"));
  EXPECT_FALSE(s.has_number("678012"));  // "or" ends the run
  EXPECT_FALSE(s.has_number(""));

  // Accents in the answer are borne out by a mail without them.
  EXPECT_TRUE(source_of({"Malaga centre"}).grounded("M\u00e1laga", false));
  // Folding also covers Cyrillic: the mail has the letter with two dots, the answer the plain one.
  EXPECT_TRUE(source_of({"\u0451\u043b\u043a\u0430"}).grounded("\u0435\u043b\u043a\u0430", false));
}

// Lower-casing can split a word: capital I with a dot lower-cases to i and a combining dot,
// which is no letter. The mail's own words, read the way an answer's are, still bear out the
// same text.
TEST(MailEventSource, WordsSplitByLowerCasingAreTheMailsWordsToo) {
  struct Case {
    const char* mail;
    const char* answer;
  };
  // Both sides must split alike. "İzmir" and "İZMIR" each lower-case to i, a combining dot and
  // "zmir", so the words match although the capitals differ.
  const Case cases[] = {
      {"Meet at \u0130stanbul Hotel", "\u0130stanbul Hotel"},
      {"\u0130zmir airport", "\u0130ZMIR"},
      {"Room 5, \u0130stanbul", "\u0130STANBUL"},
  };
  for (const Case& c : cases) {
    const Source mail = source_of({c.mail});
    EXPECT_TRUE(mail.grounded(c.answer, false)) << c.answer;
    // The place comes back in the answer's spelling, not in the mail's.
    EXPECT_EQ(checked_place(mail, std::string_view(c.answer), nullopt), std::string(c.answer));
  }
}

TEST(MailEventText, CleanLinePlaceLineAndRepeats) {
  // Runs of white space shrink to one space, lines that are not blank are joined with ", ", and
  // separators at either end are dropped. In the first row the blank line adds no second comma,
  // and the comma after "5" goes.
  const std::pair<const char*, const char*> clean[] = {
      {"  Hotel   Sol \r\n\n Calle Mayor 5, \n", "Hotel Sol, Calle Mayor 5"},
      {"; , a ;", "a"},
      {"| a |", "a"},
      {"a\u00a0\u00a0b", "a b"},
      {"", ""},
      {"\n\n", ""},
  };
  for (const auto& [in, out] : clean) EXPECT_EQ(clean_line(in), out) << in;
  // An opening bracket turns into a comma and a closing one into a space, after which empty parts
  // collapse.
  EXPECT_EQ(place_line("Hotel Sol (Calle Mayor 5) Madrid"), "Hotel Sol, Calle Mayor 5 Madrid");
  EXPECT_EQ(place_line("[Room 2] , , Floor 3"), "Room 2, Floor 3");
  // The third part only repeats words of the first two, so it goes. A part without words, such as
  // "-", is kept.
  EXPECT_EQ(drop_repeated_parts("Hotel Sol, Madrid, Hotel Sol Madrid"), "Hotel Sol, Madrid");
  EXPECT_EQ(drop_repeated_parts(" a , , - , a "), "a, -");
}

TEST(MailEventPlace, Checks) {
  const Source mail = source_of({"Your stay at Hotel Sol (Calle Mayor 5) Madrid is booked."});
  struct Case {
    const char* what;
    std::optional<std::string_view> place;
    std::optional<std::string_view> tidy;
    std::optional<std::string> expected;
  };
  // The tidied place wins if the mail bears it out and it keeps the plain place's number;
  // otherwise the plain place is used, with its brackets turned into commas. So 28013, which the
  // mail lacks, and a lost "5" both lead back to "Hotel Sol, Calle Mayor 5 Madrid". A country may
  // be added only beside a plain place that is itself borne out, which is why "Madrid, Spain"
  // alone yields nothing.
  const Case cases[] = {
      {"tidied place adds a country", "Hotel Sol (Calle Mayor 5) Madrid",
       "Hotel Sol, Calle Mayor 5, Madrid, Spain", "Hotel Sol, Calle Mayor 5, Madrid, Spain"},
      {"tidied place adds a postal code", "Hotel Sol (Calle Mayor 5) Madrid",
       "Hotel Sol, Calle Mayor 5, 28013 Madrid", "Hotel Sol, Calle Mayor 5 Madrid"},
      {"tidied place loses the number", "Hotel Sol (Calle Mayor 5) Madrid", "Hotel Sol, Madrid",
       "Hotel Sol, Calle Mayor 5 Madrid"},
      {"tidied place alone, borne out", nullopt, "Calle Mayor 5, Madrid", "Calle Mayor 5, Madrid"},
      {"tidied place alone, country not allowed", nullopt, "Madrid, Spain", nullopt},
      {"plain place not in the mail", "Hotel Luna", nullopt, nullopt},
      {"plain place not in the mail, tidied is", "Hotel Luna", "Hotel Sol", "Hotel Sol"},
      {"empty tidied place", "Hotel Sol", " ( ) ", "Hotel Sol"},
      {"nothing", nullopt, nullopt, nullopt},
      {"repeats dropped", "Hotel Sol, Madrid, Hotel Sol Madrid", nullopt, "Hotel Sol, Madrid"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(checked_place(mail, c.place, c.tidy), c.expected) << c.what;
  }
  std::string long_place;
  // Ten words of six characters and seventy of seven, counting the spaces, make 550, well over the
  // limit of 300.
  for (int i = 0; i < 80; ++i) long_place += "word" + std::to_string(i) + " ";
  const Source long_mail = source_of({long_place});
  const auto cut = checked_place(long_mail, long_place, nullopt);
  ASSERT_TRUE(cut.has_value());
  EXPECT_EQ(cut->size(), 300U);
  // The cut may fall inside a word. Words 0 to 43 with their spaces take 60 + 238 = 298
  // characters, so the result ends in "wo".
  EXPECT_EQ(*cut, long_place.substr(0, 300));
}

TEST(MailEventDetails, EachDetailOnItsOwn) {
  // These are two texts, not four: the last three literals join into one, so the link follows
  // "Manage: " in the same text.
  const Source mail =
      source_of({"Dental check-up with Dr. Alexander Petrov",
                 "Call +34 912 345 678. Booking ref ABX-2291. Manage: "
                 "https://book.example/m/ABX-2291?k=1 Please arrive 10 minutes early."});
  struct Case {
    const char* what;
    Answer answer;
    Details expected;
  };
  // Sets one field of an otherwise empty answer, so that a row tests a single detail.
  auto with = [](auto change) {
    Answer a;
    change(a);
    return a;
  };
  // The expected counterpart of the helper above. Whole Details are compared, so a value that ends
  // up in a wrong field fails the row as well.
  auto only = [](auto change) {
    Details d;
    change(d);
    return d;
  };
  const Case cases[] = {
      {"phone in the mail", with([](Answer& a) { a.phone = "912 345 678"; }),
       only([](Details& d) { d.phone = "912 345 678"; })},
      {"phone with its formatting", with([](Answer& a) { a.phone = " +34 (912) 345-678 "; }),
       only([](Details& d) { d.phone = "+34 (912) 345-678"; })},
      {"phone with a letter", with([](Answer& a) { a.phone = "912 345 67x"; }), Details{}},
      {"phone too short", with([](Answer& a) { a.phone = "34567"; }), Details{}},
      {"phone not in the mail", with([](Answer& a) { a.phone = "911 111 111"; }), Details{}},
      {"with, a prefix of a mail word", with([](Answer& a) { a.with = "Dr. Alex Petrov"; }),
       only([](Details& d) { d.with = "Dr. Alex Petrov"; })},
      {"with, unknown", with([](Answer& a) { a.with = "Dr. Ivan Petrov"; }), Details{}},
      {"reference", with([](Answer& a) { a.reference = "ABX-2291"; }),
       only([](Details& d) { d.reference = "ABX-2291"; })},
      {"reference with a word missing", with([](Answer& a) { a.reference = "ABX-2291 B"; }),
       Details{}},
      {"manage url as written",
       with([](Answer& a) { a.manage_url = " https://book.example/m/ABX-2291?k=1 "; }),
       only([](Details& d) { d.manage_url = "https://book.example/m/ABX-2291?k=1"; })},
      {"manage url one character off",
       with([](Answer& a) { a.manage_url = "https://book.example/m/ABX-2292?k=1"; }), Details{}},
      {"manage url without s",
       with([](Answer& a) { a.manage_url = "http://book.example/m/ABX-2291?k=1"; }), Details{}},
      {"manage url too short", with([](Answer& a) { a.manage_url = "https://"; }), Details{}},
      {"notes", with([](Answer& a) { a.notes = "Please arrive 10 minutes early"; }),
       only([](Details& d) { d.notes = "Please arrive 10 minutes early"; })},
      {"notes with an invented word",
       with([](Answer& a) { a.notes = "Please arrive 15 minutes early"; }), Details{}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(checked_details(mail, c.answer), c.expected) << c.what;
  }
}

TEST(MailEventDetails, NotesText) {
  // Without details there is no text at all, rather than an empty one.
  EXPECT_EQ(notes_text(Details{}), nullopt);
  Details phone;
  phone.phone = "912 345 678";
  EXPECT_EQ(notes_text(phone), "Phone: 912 345 678");
  // The values are positional: phone, with, reference, manage link, notes. The text puts "With"
  // before "Phone" nonetheless, and the notes come last without a label.
  const Details all{"1", "Dr. A", "R-1", "https://x.example/", "Bring ID"};
  EXPECT_EQ(
      notes_text(all),
      "With: Dr. A\nPhone: 1\nReference: R-1\nChange or cancel: https://x.example/\nBring ID");
}

TEST(MailEventLink, TemplateLinks) {
  // The link ends at ">", and "&amp;" is read as "&"; otherwise the title's parameter would be
  // named "amp;text" and be missed. The details parameter is not used.
  const std::string lunch =
      "Add it: <https://calendar.google.com/calendar/render?action=TEMPLATE&amp;text=Lunch"
      "&dates=20240105T120000Z/20240105T130000Z&location=Cafe&details=x> thanks";
  const TemplateLink expected{Ts{utc_ms(2024, 1, 5, 12)}, Ts{utc_ms(2024, 1, 5, 13)}, "Cafe",
                              "Lunch"};
  EXPECT_EQ(template_link(lunch), expected);

  // The calendar path on another host does not qualify, even with the right action.
  EXPECT_EQ(template_link("https://www.google.com/calendar/render?action=TEMPLATE&text=x"),
            nullopt);
  // Scheme and host match in any case, and the eventedit path needs no action parameter. Both "+"
  // and "%20" decode to a space.
  EXPECT_EQ(template_link("HTTPS://CALENDAR.GOOGLE.COM/calendar/r/eventedit?text=A+b%20c"),
            (TemplateLink{nullopt, nullopt, nullopt, "A b c"}));
  // Dates without a time of day give no moments, but the title is still returned. The action's
  // value matches in any case.
  EXPECT_EQ(template_link("https://calendar.google.com/calendar/render?action=template"
                          "&dates=20240105/20240106&text=Trip"),
            (TemplateLink{nullopt, nullopt, nullopt, "Trip"}));
  // An end before the start is dropped while the start is kept, and a start alone is enough for a
  // result.
  EXPECT_EQ(template_link("https://calendar.google.com/calendar/render?action=template"
                          "&dates=20240105T130000Z/20240105T120000Z"),
            (TemplateLink{Ts{utc_ms(2024, 1, 5, 13)}, nullopt, nullopt, nullopt}));
  // A first link without "?" is passed over; a later qualifying one is read.
  EXPECT_EQ(template_link("see https://calendar.google.com/calendar/u/0 and "
                          "https://calendar.google.com/calendar/event?action=TEMPLATE&location="
                          "Caf%C3%A9%FF%"),
            (TemplateLink{nullopt, nullopt, "Caf\u00e9\ufffd%", nullopt}));
  // A link that yields nothing is passed over too.
  EXPECT_EQ(template_link("https://calendar.google.com/calendar/x?action=template&text=+"),
            nullopt);
  EXPECT_EQ(template_link("no links here"), nullopt);
}

// White space is every Unicode white-space character; limits count characters, not bytes.
TEST(MailEventText, UnicodeSpaceAndCharacterLimits) {
  // Only "\n" separates lines: U+2028, U+0085 and a lone "\r" act as spaces and give no comma.
  // Separators are stripped from the ends of the whole result, not of each line, so the inner bars
  // in "a|, |b" remain.
  const std::pair<const char*, const char*> clean[] = {
      {"\u2028 a \u0085b;\u3000", "a b"},
      {"a\tb\fc\rd", "a b c d"},
      {"x,\u00a0;", "x"},
      {"a|\n|b", "a|, |b"},
      {"\u2007;\u202f", ""},
  };
  for (const auto& [in, out] : clean) EXPECT_EQ(clean_line(in), out) << in;

  const auto repeat = [](std::string_view piece, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += piece;
    return out;
  };
  // Sixty letters of two bytes each, the longest reference accepted. The mail holds this word and
  // one a letter longer, so the length is all that separates the two checks below.
  const std::string ref60 = repeat("\u0416", 60);
  const std::vector<std::string> texts = {
      "\u0412\u0441\u0442\u0440\u0435\u0447\u0430 \u0441 "
      "\u0410\u043b\u0435\u043a\u0441\u0430\u043d\u0434\u0440\u043e\u043c " +
          ref60 + " " + ref60 + "\u0416",
      "\uff19\uff11\uff12\uff13\uff14\uff15\uff16"};
  const Source mail(texts);
  // A name word of four characters (eight bytes) is borne out by a longer mail word; one
  // of three characters (six bytes) is not.
  EXPECT_TRUE(mail.grounded_name("\u0410\u043b\u0435\u043a"));
  EXPECT_FALSE(mail.grounded_name("\u0410\u043b\u0435"));
  Answer answer;
  answer.reference = ref60;
  EXPECT_EQ(checked_details(mail, answer).reference, ref60);
  answer.reference = ref60 + "\u0416";
  EXPECT_EQ(checked_details(mail, answer).reference, nullopt);
  // Full-width digits are not ASCII digits: neither a phone nor a number of the mail.
  EXPECT_FALSE(mail.has_number("912345"));
  answer = Answer{};
  // The same characters stand in the mail's second text, so the refusal comes from the kind of
  // digit and not from a missing match.
  answer.phone = "\uff19\uff11\uff12\uff13\uff14\uff15\uff16";
  EXPECT_EQ(checked_details(mail, answer).phone, nullopt);

  std::string long_place;
  // Ten words of seven characters and thirty of eight, counting the spaces, make 310 characters
  // but 510 bytes. A limit of 300 bytes would leave far fewer than 300 characters.
  for (int i = 0; i < 40; ++i) long_place += repeat("\u0443", 5) + std::to_string(i) + " ";
  const Source place_mail(std::vector<std::string>{long_place});
  const auto cut = checked_place(place_mail, long_place, nullopt);
  ASSERT_TRUE(cut.has_value());
  EXPECT_EQ(orvel::base::utf8_char_count(*cut), 300U);
}

TEST(MailEventLink, LinkEndsAtUnicodeSpaceAndNamesIgnoreCase) {
  struct Case {
    const char* text;
    std::optional<TemplateLink> expected;
  };
  // When a parameter is repeated the last one counts, even if blank: "text=A&text=+" leaves no
  // title and so no link. The closing quote after "B" is not part of the title. In the last row
  // the lower-case "z" spoils the start, and a valid end is not kept without one. In the row
  // before it, "/x" leaves the end empty although the earlier dates had one.
  const Case cases[] = {
      {"https://calendar.google.com/calendar/render?action=TEMPLATE&text=Lunch\u00a0later",
       TemplateLink{nullopt, nullopt, nullopt, "Lunch"}},
      {"https://calendar.google.com/calendar/render?action=TEMPLATE&TEXT=Lunch\u3000x",
       TemplateLink{nullopt, nullopt, nullopt, "Lunch"}},
      {"https://calendar.google.com/calendar/render?action=TEMPLATE&text=A&text=B'",
       TemplateLink{nullopt, nullopt, nullopt, "B"}},
      {"https://calendar.google.com/calendar/render?action=TEMPLATE&text=A&text=+", nullopt},
      {"https://calendar.google.com/calendar/render?action=TEMPLATE&location=%E2%80%A8Caf%C3%A9%20",
       TemplateLink{nullopt, nullopt, "Caf\u00e9", nullopt}},
      // Each moment is trimmed after decoding and ends in an upper-case "Z"; a later "dates"
      // replaces both times.
      {"https://calendar.google.com/calendar/render?action=TEMPLATE"
       "&dates=%2020240105T120000Z+/+20240105T130000Z%20",
       TemplateLink{Ts{utc_ms(2024, 1, 5, 12)}, Ts{utc_ms(2024, 1, 5, 13)}, nullopt, nullopt}},
      {"https://calendar.google.com/calendar/render?action=TEMPLATE"
       "&dates=20240105T120000Z/20240105T130000Z&dates=20240106T120000Z/x",
       TemplateLink{Ts{utc_ms(2024, 1, 6, 12)}, nullopt, nullopt, nullopt}},
      {"https://calendar.google.com/calendar/render?action=TEMPLATE"
       "&dates=20240105T120000z/20240105T130000Z",
       nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(template_link(c.text), c.expected) << c.text;
}

}  // namespace
