// The native menu's rules: the embedded table as the front end's commands see it (each
// row with its accelerator, hint and both titles), the table reader, the accelerators a
// native item may carry, rebinding and the GTK form of a chord.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "menu_table.h"
#include "orvel/runtime/shortcuts.h"

namespace orvel::desktop::menu {
namespace {

// Holds one expected row of the embedded table. The fields are filled by position in `kTable`, and
// since they all have the type `const char*`, swapping two of them still compiles and shows up
// only as a failed comparison.
struct Shown {
  const char* menu;
  const char* command;
  const char* accelerator;  // "-" for none
  // Uses "-" for none too, as `thread.trackMenu` does. The hint can name another key than the
  // accelerator: `app.undo` has "CmdOrCtrl+Z" but the hint "U".
  const char* hint;
  // The full title, not the bare label. In the table the hint follows in brackets when the item
  // carries no native chord: `thread.archive` gives "Done (E)", while `thread.print` keeps its
  // CmdOrCtrl+P and gives plain "Print". `list.selectAll` has an accelerator, yet
  // `native_accelerator` drops CmdOrCtrl+A, so its title still ends in "(⌘A)".
  const char* english;
  const char* russian;
};

// The table in its order, with what each item shows.
const Shown kTable[] = {
    {"Message", "thread.archive", "-", "E", "Done (E)", "Готово (E)"},
    {"Message", "thread.moveToInbox", "-", "⇧E", "Move to Inbox (⇧E)",
     "Вернуть во «Входящие» (⇧E)"},
    {"Message", "thread.trash", "-", "#", "Delete (#)", "Удалить (#)"},
    {"Message", "thread.spam", "-", "!", "Spam (!)", "Спам (!)"},
    {"Message", "thread.pin", "-", "P", "Pin (P)", "Закрепить (P)"},
    {"Message", "thread.aside", "-", "A", "Aside (A)", "Отложить в сторону (A)"},
    {"Message", "thread.star", "-", "S", "Star (S)", "Пометить звёздочкой (S)"},
    {"Message", "thread.markRead", "-", "⇧I", "Mark as read (⇧I)", "Отметить прочитанным (⇧I)"},
    {"Message", "thread.markUnread", "-", "⇧U", "Mark as unread (⇧U)",
     "Отметить непрочитанным (⇧U)"},
    {"Message", "thread.snoozeMenu", "-", "H", "Snooze… (H)", "Отложить до… (H)"},
    {"Message", "thread.trackMenu", "-", "-", "Track reply…", "Ждать ответа…"},
    {"Message", "thread.label", "-", "L", "Label… (L)", "Метка… (L)"},
    {"Message", "thread.move", "-", "V", "Move to… (V)", "Переместить в… (V)"},
    {"Message", "thread.recategorize", "-", "⇧C", "Move to view… (⇧C)", "Перенести в вид… (⇧C)"},
    {"Message", "thread.unsubscribe", "-", "-", "Unsubscribe", "Отписаться"},
    {"Message", "thread.reply", "-", "⇧R", "Reply (⇧R)", "Ответить (⇧R)"},
    {"Message", "thread.replyAll", "-", "R", "Reply all (R)", "Ответить всем (R)"},
    {"Message", "thread.forward", "-", "F", "Forward (F)", "Переслать (F)"},
    {"Message", "thread.aiReply", "CmdOrCtrl+J", "⌘J", "AI reply", "Ответ с ИИ"},
    {"View", "thread.translate", "-", "T", "Translate (T)", "Перевести (T)"},
    {"Message", "thread.research", "-", "⇧W", "Research the web (⇧W)", "Поискать в интернете (⇧W)"},
    {"View", "thread.toggleExpand", "-", ";", "Collapse or expand all messages (;)",
     "Свернуть или развернуть все письма (;)"},
    {"View", "thread.files", "-", "-", "Files in this conversation", "Файлы в переписке"},
    {"Edit", "message.copyText", "-", "-", "Copy as plain text", "Копировать как текст"},
    {"Edit", "message.copyMarkdown", "-", "-", "Copy as Markdown", "Копировать как Markdown"},
    {"Edit", "message.copySender", "-", "-", "Copy sender address", "Копировать адрес отправителя"},
    {"Edit", "message.copySubject", "-", "-", "Copy subject", "Копировать тему"},
    {"View", "message.showOriginal", "-", "-", "Show original", "Показать оригинал"},
    {"Edit", "message.find", "CmdOrCtrl+F", "⌘F", "Find in conversation", "Найти в переписке"},
    {"Message", "sender.vip", "-", "⇧V", "Priority (⇧V)", "Приоритет (⇧V)"},
    {"Message", "sender.block", "-", "⇧B", "Block (⇧B)", "Заблокировать (⇧B)"},
    {"Message", "sender.openContact", "-", "⇧O", "Open contact card (⇧O)",
     "Открыть карточку контакта (⇧O)"},
    {"File", "thread.print", "CmdOrCtrl+P", "⌘P", "Print", "Печать"},
    {"File", "thread.notarize", "-", "-", "Notarize", "Нотариально заверить"},
    {"File", "thread.export", "-", "-", "Export to…", "Экспортировать в…"},
    {"Message", "thread.addToKnowledge", "-", "-", "Add to Knowledge Base",
     "Добавить в базу знаний"},
    {"File", "compose.new", "-", "C", "New message (C)", "Новое письмо (C)"},
    {"Message", "compose.send", "CmdOrCtrl+Enter", "⌘↵", "Send", "Отправить"},
    {"Edit", "compose.pastePlain", "CmdOrCtrl+Shift+V", "⇧⌘V", "Paste as plain text",
     "Вставить как простой текст"},
    {"Edit", "compose.pasteMarkdown", "CmdOrCtrl+Alt+Shift+V", "⌥⇧⌘V", "Paste as Markdown",
     "Вставить как Markdown"},
    {"Go", "go.home", "CmdOrCtrl+1", "⌘1", "Go to Home", "Перейти: Главная"},
    {"Go", "go.inbox", "CmdOrCtrl+2", "⌘2", "Go to Inbox", "Перейти: Входящие"},
    {"Go", "go.calendar", "CmdOrCtrl+3", "⌘3", "Go to Calendar", "Перейти в Календарь"},
    {"Go", "go.review", "CmdOrCtrl+5", "⌘5", "Go to Review", "Перейти: Ревью"},
    {"Go", "go.drafts", "CmdOrCtrl+6", "⌘6", "Go to Drafts", "Перейти: Черновики"},
    {"Go", "go.pinned", "CmdOrCtrl+7", "⌘7", "Go to Pinned", "Перейти: Закреплённые"},
    {"Go", "go.sent", "CmdOrCtrl+0", "⌘0", "Go to Sent", "Перейти: Отправленные"},
    {"Go", "go.snoozed", "CmdOrCtrl+8", "⌘8", "Go to Snoozed", "Перейти: Отложенные"},
    {"Go", "go.allMail", "-", "-", "Go to All Mail", "Перейти: Вся почта"},
    {"Go", "go.outbox", "-", "-", "Go to Outbox", "Перейти: Исходящие"},
    {"Go", "go.knowledge", "-", "-", "Go to Knowledge", "Перейти: Знания"},
    {"Go", "go.gated", "-", "-", "Go to Gated", "Перейти: На проверке"},
    {"Go", "go.files", "-", "-", "Go to Files", "Перейти: Файлы"},
    {"Go", "go.audit", "-", "-", "Go to AI audit", "Перейти: Журнал ИИ"},
    {"Go", "go.aside", "CmdOrCtrl+4", "⌘4", "Go to Aside", "Перейти: В стороне"},
    {"Go", "go.tracked", "CmdOrCtrl+9", "⌘9", "Go to Tracked", "Перейти: Отслеживаемые"},
    {"Go", "go.blocked", "-", "-", "Go to Blocked", "Перейти: Заблокированные"},
    {"Go", "go.spam", "-", "-", "Go to Spam", "Перейти: Спам"},
    {"Go", "go.settings", "CmdOrCtrl+,", "⌘,", "Go to Settings", "Перейти: Настройки"},
    {"Edit", "list.selectAll", "CmdOrCtrl+A", "⌘A", "Select all in view (⌘A)",
     "Выбрать всё в виде (⌘A)"},
    {"View", "app.palette", "CmdOrCtrl+K", "⌘K", "Command palette", "Палитра команд"},
    {"Edit", "search.focus", "-", "/", "Search (/)", "Поиск (/)"},
    {"Edit", "app.undo", "CmdOrCtrl+Z", "U", "Undo (U)", "Отменить (U)"},
    {"Help", "app.shortcuts", "-", "?", "Keyboard shortcuts (?)", "Горячие клавиши (?)"},
    {"View", "app.toggleRail", "CmdOrCtrl+\\", "⌘\\", "Toggle sidebar", "Показать/скрыть панель"},
    {"View", "app.toggleInspector", "-", "I", "Toggle inspector (I)",
     "Показать/скрыть инспектор (I)"},
    {"File", "app.syncNow", "CmdOrCtrl+Shift+R", "⇧⌘R", "Sync now", "Синхронизировать сейчас"},
    {"View", "app.toggleTheme", "-", "-", "Toggle dark mode", "Переключить тёмную тему"},
    {"View", "app.reload", "CmdOrCtrl+R", "⌘R", "Reload", "Обновить данные"},
    {"App", "app.checkUpdates", "-", "-", "Check for updates…", "Проверить обновления…"},
    {"Message", "thread.createEvent", "-", "-", "Create an event from this email",
     "Создать событие из письма"},
};

// Turns the "-" of `kTable` into the empty optional that `MenuRow` holds. An empty string would
// stay an empty string, which is a different value from none.
std::optional<std::string> none_or(const char* text) {
  // The view makes this a comparison of text; `==` between the two `const char*` values would
  // compare addresses.
  if (std::string_view(text) == "-") return std::nullopt;
  return std::string(text);
}

// Walks the embedded table and `kTable` side by side by index, so the order of the rows is checked
// along with their content. A row that is moved, added or changed in the embedded table needs the
// same edit in `kTable`.
TEST(MenuTable, EveryRowWithItsAcceleratorHintAndTitles) {
  const auto& table = rows();
  // Must be an ASSERT and come before the loop, which indexes `kTable` with positions taken from
  // `table`.
  ASSERT_EQ(table.size(), std::size(kTable));
  // The literal count also catches a row dropped from or added to both tables at once, which the
  // comparison above would let through.
  ASSERT_EQ(table.size(), 71u);
  // Checked in one direction: a menu command missing from this registry fails, but a registry
  // command without a menu row goes unnoticed here.
  const auto& commands = runtime::shortcuts::registry();
  for (std::size_t i = 0; i < table.size(); ++i) {
    const Shown& want = kTable[i];
    const MenuRow& row = table[i];
    SCOPED_TRACE(want.command);
    // Compares the whole row at once, so an empty text where none is expected fails as well.
    EXPECT_EQ(row,
              (MenuRow{want.menu, want.command, none_or(want.accelerator), none_or(want.hint)}));
    // Building the title depends on the row's accelerator as well as its label and hint, so a
    // change to `native_accelerator` can alter the titles expected here.
    EXPECT_EQ(item_title(row, false), want.english);
    EXPECT_EQ(item_title(row, true), want.russian);
    // Compares addresses, not content: `find_row` has to return the element inside the table that
    // `rows()` refers to, not a copy. It also keeps command ids unique, because with a duplicate
    // id the lookup could match only one of the two rows.
    EXPECT_EQ(find_row(want.command), &row);
    // The menu's commands are the keyboard table's commands.
    EXPECT_TRUE(commands.contains(want.command));
  }
  // Quit is a standard item with a title of its own, `Standard::kQuit`, and not a table row. That
  // is also why `rebound_accelerator` refuses "app.quit".
  EXPECT_EQ(find_row("app.quit"), nullptr);
  EXPECT_EQ(find_row(""), nullptr);
}

// A line that is not a row is dropped without stopping the read: the twelve lines below give five
// rows, in their original order.
TEST(MenuTable, TheReaderSkipsWhatIsNotARow) {
  // The first row ends in a carriage return and a line feed, and neither may end up in its hint.
  // The literal is split before the "1" because a hex escape takes in all hex digits that follow,
  // so "\x98" and "1" written together would be read as one escape.
  const std::string text =
      "# menu\tcommand\taccelerator\thint\n"
      "Go\tgo.home\tCmdOrCtrl+1\t\xe2\x8c\x98"
      "1\r\n"
      "\n"
      "Message\tthread.trackMenu\t-\t-\n"
      "Message\tthread.label\t-\t\n"  // an empty hint is none
      "Edit\tempty.chord\t\tK\n"      // an empty accelerator is an empty text, not none
      "Nowhere\tx.y\t-\t-\n"          // unknown menu
      "File\t\t-\t-\n"                // no command id
      "File\tthree.fields\t-\n"       // too few fields
      "File\tfive.fields\t-\t-\t-\n"  // too many
      "file\tlower.case\t-\t-\n"      // menu names are exact
      "Help\tapp.shortcuts\t-\t?";    // the last line needs no line feed
  // Comparing the full vector proves both that the bad lines left nothing behind and that the good
  // ones kept their order.
  EXPECT_EQ(parse_table(text), (std::vector<MenuRow>{
                                   {"Go", "go.home", "CmdOrCtrl+1",
                                    "\xe2\x8c\x98"
                                    "1"},
                                   {"Message", "thread.trackMenu", std::nullopt, std::nullopt},
                                   {"Message", "thread.label", std::nullopt, std::nullopt},
                                   {"Edit", "empty.chord", "", "K"},
                                   {"Help", "app.shortcuts", std::nullopt, "?"},
                               }));
  EXPECT_TRUE(parse_table("").empty());
}

TEST(MenuTitles, MenusStandardItemsAndLabels) {
  // "App" shows the application's name in both languages. "Tools" is not a menu, and its title is
  // empty instead of falling back to the name passed in.
  const std::vector<std::tuple<std::string, std::string, std::string>> menus = {
      {"App", "orvel", "orvel"},    {"File", "File", "Файл"},    {"Edit", "Edit", "Правка"},
      {"View", "View", "Вид"},      {"Go", "Go", "Переход"},     {"Message", "Message", "Письмо"},
      {"Window", "Window", "Окно"}, {"Help", "Help", "Справка"}, {"Tools", "", ""}};
  for (const auto& [name, english, russian] : menus) {
    EXPECT_EQ(menu_title(name, false), english) << name;
    EXPECT_EQ(menu_title(name, true), russian) << name;
  }
  // The wording differs from the `list.selectAll` command, "Select all in view", which sits in the
  // same Edit menu.
  EXPECT_EQ(standard_title(Standard::kSelectAll, false), "Select All Text");
  EXPECT_EQ(standard_title(Standard::kQuit, true), "Завершить orvel");
  // The reverse lookup takes a title without being told its language, so Russian and English
  // titles both have to lead back to their item.
  EXPECT_EQ(editing_item_of("Отменить ввод"), Standard::kUndo);
  EXPECT_EQ(editing_item_of("Paste"), Standard::kPaste);
  // Titles outside the editing items give none, even when they belong to a menu's standard items.
  EXPECT_EQ(editing_item_of("Quit orvel"), std::nullopt);

  // A small catalogue with the shapes the lookup can meet: a text, a nested object, a number, and
  // a text at the top level.
  const auto catalogue = nlohmann::json::parse(
      R"({"thread":{"archive":"Done","deep":{"x":"X"},"number":3},"top":"T"})");
  // The id is split at its dots and followed one object at a time: "thread.deep.x" goes through
  // `thread` and `deep` to "X". The walk must end on a text, so stopping at the object
  // `thread.deep`, reaching a number, going on past the text `top`, or ending on an empty part all
  // give none.
  const std::vector<std::pair<std::string, std::optional<std::string>>> labels = {
      {"thread.archive", "Done"},       {"thread.deep.x", "X"}, {"thread.deep", std::nullopt},
      {"thread.number", std::nullopt},  {"top", "T"},           {"top.more", std::nullopt},
      {"thread.missing", std::nullopt}, {"", std::nullopt},     {"thread.", std::nullopt}};
  for (const auto& [id, want] : labels) EXPECT_EQ(catalogue_label(catalogue, id), want) << id;
  // Without a label in either language the id itself shows.
  EXPECT_EQ(command_label("app.notACommand", true), "app.notACommand");
  // The label comes without the hint; `item_title` shows the same command as "Готово (E)".
  EXPECT_EQ(command_label("thread.archive", true), "Готово");
}

// Filters what a native item may bind. If an item took CmdOrCtrl+A or CmdOrCtrl+V, pressing it in
// a text field could run the menu command in place of the edit.
TEST(MenuAccelerators, NativeItemsLeaveTheEditingChordsToTheWebView) {
  // The whole chord is matched without regard to case, not a prefix: "CmdOrCtrl+AA" passes
  // although it starts like a refused one. The spelling of the modifier counts too, so "Cmd+Z"
  // passes. What passes keeps its text as given.
  const std::vector<std::pair<std::optional<std::string>, std::optional<std::string>>> cases = {
      {std::nullopt, std::nullopt},
      {"CmdOrCtrl+A", std::nullopt},
      {"cmdorctrl+z", std::nullopt},
      {"CmdOrCtrl+C", std::nullopt},
      {"CmdOrCtrl+V", std::nullopt},
      {"CMDORCTRL+X", std::nullopt},
      {"CmdOrCtrl+Shift+Z", std::nullopt},
      {"cmdorctrl+shift+z", std::nullopt},
      {"CmdOrCtrl+Shift+V", "CmdOrCtrl+Shift+V"},
      {"CmdOrCtrl+B", "CmdOrCtrl+B"},
      {"Cmd+Z", "Cmd+Z"},
      {"CmdOrCtrl+AA", "CmdOrCtrl+AA"}};
  for (const auto& [text, want] : cases) EXPECT_EQ(native_accelerator(text), want) << *text;
}

// An answer has three outcomes: a chord to bind, an empty optional that removes the binding, or an
// error naming the reason. An unknown command is refused even when the text would only remove a
// chord, as "go.nowhere" with no text shows.
TEST(MenuAccelerators, Rebinding) {
  using Answer = std::expected<std::optional<std::string>, std::string>;
  // Shared by the cases where the form is wrong: no modifier ("H"), no key after the modifiers
  // ("Shift+Cmd", "Cmd+"), an unknown modifier ("Fn+H"), or too many bytes.
  const Answer chord_refused = std::unexpected(std::string("not a modifier chord"));
  // Repeated modifiers are accepted, which lets a chord reach the limit without another fault: 5
  // bytes for "Ctrl+" and 9 times 6 for "Shift+" make 59, and "Space" brings it to 64.
  std::string modifiers = "Ctrl+";
  for (int i = 0; i < 9; ++i) modifiers += "Shift+";  // 59 bytes of modifiers
  // The length is counted after trimming. The last case is 67 bytes as passed, with one for the
  // tab and two for U+00A0, and is accepted because 64 remain.
  const std::vector<std::tuple<std::string, std::optional<std::string>, Answer>> cases = {
      {"go.home", "Cmd+Shift+H", Answer("Cmd+Shift+H")},
      {"go.home", "  ctrl+alt+9 ", Answer("ctrl+alt+9")},
      {"go.home", "H", chord_refused},
      {"go.home", "Shift", chord_refused},
      {"go.home", "Shift+Cmd", chord_refused},
      {"go.home", "Fn+H", chord_refused},
      {"go.home", "Cmd+", chord_refused},
      {"go.home", "cmdorctrl+z", Answer(std::unexpected(std::string("text-editing chord")))},
      {"go.home", std::nullopt, Answer(std::nullopt)},
      {"go.home", "   ", Answer(std::nullopt)},
      {"go.home", "", Answer(std::nullopt)},
      // Trimming is Unicode white space; only a blank of it removes the chord.
      {"go.home", "\u00a0\u3000\u2028", Answer(std::nullopt)},
      {"go.home", "\u3000Cmd+H\u0085", Answer("Cmd+H")},
      {"go.home", "Cmd\u00a0+H", chord_refused},
      {"go.home", "CmdOrCtrl+Shift+z", Answer(std::unexpected(std::string("text-editing chord")))},
      {"app.quit", "Cmd+Q", Answer(std::unexpected(std::string("not a native-menu command")))},
      {"go.nowhere", std::nullopt,
       Answer(std::unexpected(std::string("not a native-menu command")))},
      // 64 bytes pass, 65 do not, even as a valid chord.
      {"go.home", modifiers + "Space", Answer(modifiers + "Space")},
      {"go.home", modifiers + "Spaces", chord_refused},
      {"go.home", "\t" + modifiers + "Space\u00a0", Answer(modifiers + "Space")},
  };
  for (const auto& [command, text, want] : cases) {
    // Equality covers the reason text too, so rewording an error breaks these cases. An absent
    // text prints as "null", which tells it from a blank one in a failure message.
    EXPECT_EQ(rebound_accelerator(command, text), want) << command << " " << text.value_or("null");
  }
}

// Translates a chord into GTK's accelerator syntax, with modifiers in angle brackets and the key
// name after them. A chord with any part it cannot translate gives none, never a partial result.
TEST(MenuAccelerators, GtkForms) {
  // CmdOrCtrl becomes `<Control>` while Cmd becomes `<Super>`. In "Ctrl+CmdOrCtrl+K" both
  // modifiers mean Control, which is written once, and the letter is lowered: "<Control>k".
  // Punctuation takes its key name, such as "comma". F0 and F25 lie just outside the function keys
  // accepted, and a key with no modifier is refused.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"CmdOrCtrl+Shift+R", "<Control><Shift>r"},
      {"CmdOrCtrl+J", "<Control>j"},
      {"Cmd+Shift+H", "<Super><Shift>h"},
      {"CmdOrCtrl+Enter", "<Control>Return"},
      {"CmdOrCtrl+,", "<Control>comma"},
      {"CmdOrCtrl+\\", "<Control>backslash"},
      {"CmdOrCtrl+0", "<Control>0"},
      {"Ctrl+Alt+F5", "<Control><Alt>F5"},
      {"alt+space", "<Alt>space"},
      {"Ctrl+CmdOrCtrl+K", "<Control>k"},
      {"CmdOrCtrl+Alt+Shift+V", "<Control><Alt><Shift>v"},
      {"K", std::nullopt},
      {"Fn+K", std::nullopt},
      {"Ctrl+F0", std::nullopt},
      {"Ctrl+F25", std::nullopt},
      {"Ctrl+Nothing", std::nullopt},
      {"Ctrl+", std::nullopt}};
  for (const auto& [chord, want] : cases) EXPECT_EQ(gtk_accelerator(chord), want) << chord;
  // An empty last part is no key, whatever the bytes after the view.
  EXPECT_EQ(gtk_accelerator(std::string_view("Ctrl+F5").substr(0, 5)), std::nullopt);
  // The empty view still points at the "F" of "F5", so `key_name` has to check the length before
  // it reads a character.
  EXPECT_EQ(key_name(std::string_view("F5").substr(0, 0)), std::nullopt);
}

}  // namespace
}  // namespace orvel::desktop::menu
