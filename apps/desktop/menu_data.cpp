// The native menu's embedded data: the menu table (menu name, command id, accelerator and
// title hint, tab-separated, "-" for none) and the front end's command labels in English and
// Russian, nested by the parts of each command id.
#include <string_view>

namespace orvel::desktop::menu {

extern const std::string_view kMenuTable;
extern const std::string_view kLabelsEnglish;
extern const std::string_view kLabelsRussian;

const std::string_view kMenuTable = R"tsv(# menu	command	accelerator	hint
Message	thread.archive	-	E
Message	thread.moveToInbox	-	⇧E
Message	thread.trash	-	#
Message	thread.spam	-	!
Message	thread.pin	-	P
Message	thread.aside	-	A
Message	thread.star	-	S
Message	thread.markRead	-	⇧I
Message	thread.markUnread	-	⇧U
Message	thread.snoozeMenu	-	H
Message	thread.trackMenu	-	-
Message	thread.label	-	L
Message	thread.move	-	V
Message	thread.recategorize	-	⇧C
Message	thread.unsubscribe	-	-
Message	thread.reply	-	⇧R
Message	thread.replyAll	-	R
Message	thread.forward	-	F
Message	thread.aiReply	CmdOrCtrl+J	⌘J
View	thread.translate	-	T
Message	thread.research	-	⇧W
View	thread.toggleExpand	-	;
View	thread.files	-	-
Edit	message.copyText	-	-
Edit	message.copyMarkdown	-	-
Edit	message.copySender	-	-
Edit	message.copySubject	-	-
View	message.showOriginal	-	-
Edit	message.find	CmdOrCtrl+F	⌘F
Message	sender.vip	-	⇧V
Message	sender.block	-	⇧B
Message	sender.openContact	-	⇧O
File	thread.print	CmdOrCtrl+P	⌘P
File	thread.notarize	-	-
File	thread.export	-	-
Message	thread.addToKnowledge	-	-
File	compose.new	-	C
Message	compose.send	CmdOrCtrl+Enter	⌘↵
Edit	compose.pastePlain	CmdOrCtrl+Shift+V	⇧⌘V
Edit	compose.pasteMarkdown	CmdOrCtrl+Alt+Shift+V	⌥⇧⌘V
Go	go.home	CmdOrCtrl+1	⌘1
Go	go.inbox	CmdOrCtrl+2	⌘2
Go	go.calendar	CmdOrCtrl+3	⌘3
Go	go.review	CmdOrCtrl+5	⌘5
Go	go.drafts	CmdOrCtrl+6	⌘6
Go	go.pinned	CmdOrCtrl+7	⌘7
Go	go.sent	CmdOrCtrl+0	⌘0
Go	go.snoozed	CmdOrCtrl+8	⌘8
Go	go.allMail	-	-
Go	go.outbox	-	-
Go	go.knowledge	-	-
Go	go.gated	-	-
Go	go.files	-	-
Go	go.audit	-	-
Go	go.aside	CmdOrCtrl+4	⌘4
Go	go.tracked	CmdOrCtrl+9	⌘9
Go	go.blocked	-	-
Go	go.spam	-	-
Go	go.settings	CmdOrCtrl+,	⌘,
Edit	list.selectAll	CmdOrCtrl+A	⌘A
View	app.palette	CmdOrCtrl+K	⌘K
Edit	search.focus	-	/
Edit	app.undo	CmdOrCtrl+Z	U
Help	app.shortcuts	-	?
View	app.toggleRail	CmdOrCtrl+\	⌘\
View	app.toggleInspector	-	I
File	app.syncNow	CmdOrCtrl+Shift+R	⇧⌘R
View	app.toggleTheme	-	-
View	app.reload	CmdOrCtrl+R	⌘R
App	app.checkUpdates	-	-
Message	thread.createEvent	-	-
)tsv";

const std::string_view kLabelsEnglish = R"json({
"thread":{"archive":"Done","moveToInbox":"Move to Inbox","trash":"Delete","spam":"Spam","pin":"Pin","aside":"Aside","star":"Star","markRead":"Mark as read","markUnread":"Mark as unread","snoozeMenu":"Snooze…","trackMenu":"Track reply…","label":"Label…","move":"Move to…","recategorize":"Move to view…","unsubscribe":"Unsubscribe","reply":"Reply","replyAll":"Reply all","forward":"Forward","aiReply":"AI reply","translate":"Translate","research":"Research the web","toggleExpand":"Collapse or expand all messages","files":"Files in this conversation","print":"Print","notarize":"Notarize","export":"Export to…","addToKnowledge":"Add to Knowledge Base","createEvent":"Create an event from this email"},
"message":{"copyText":"Copy as plain text","copyMarkdown":"Copy as Markdown","copySender":"Copy sender address","copySubject":"Copy subject","showOriginal":"Show original","find":"Find in conversation"},
"sender":{"vip":"Priority","block":"Block","openContact":"Open contact card"},
"compose":{"new":"New message","send":"Send","pastePlain":"Paste as plain text","pasteMarkdown":"Paste as Markdown"},
"go":{"home":"Go to Home","inbox":"Go to Inbox","calendar":"Go to Calendar","review":"Go to Review","drafts":"Go to Drafts","pinned":"Go to Pinned","sent":"Go to Sent","snoozed":"Go to Snoozed","allMail":"Go to All Mail","outbox":"Go to Outbox","knowledge":"Go to Knowledge","gated":"Go to Gated","files":"Go to Files","audit":"Go to AI audit","aside":"Go to Aside","tracked":"Go to Tracked","blocked":"Go to Blocked","spam":"Go to Spam","settings":"Go to Settings"},
"list":{"selectAll":"Select all in view"},
"app":{"palette":"Command palette","undo":"Undo","shortcuts":"Keyboard shortcuts","toggleRail":"Toggle sidebar","toggleInspector":"Toggle inspector","syncNow":"Sync now","toggleTheme":"Toggle dark mode","reload":"Reload","checkUpdates":"Check for updates…"},
"search":{"focus":"Search"}
})json";

const std::string_view kLabelsRussian = R"json({
"thread":{"archive":"Готово","moveToInbox":"Вернуть во «Входящие»","trash":"Удалить","spam":"Спам","pin":"Закрепить","aside":"Отложить в сторону","star":"Пометить звёздочкой","markRead":"Отметить прочитанным","markUnread":"Отметить непрочитанным","snoozeMenu":"Отложить до…","trackMenu":"Ждать ответа…","label":"Метка…","move":"Переместить в…","recategorize":"Перенести в вид…","unsubscribe":"Отписаться","reply":"Ответить","replyAll":"Ответить всем","forward":"Переслать","aiReply":"Ответ с ИИ","translate":"Перевести","research":"Поискать в интернете","toggleExpand":"Свернуть или развернуть все письма","files":"Файлы в переписке","print":"Печать","notarize":"Нотариально заверить","export":"Экспортировать в…","addToKnowledge":"Добавить в базу знаний","createEvent":"Создать событие из письма"},
"message":{"copyText":"Копировать как текст","copyMarkdown":"Копировать как Markdown","copySender":"Копировать адрес отправителя","copySubject":"Копировать тему","showOriginal":"Показать оригинал","find":"Найти в переписке"},
"sender":{"vip":"Приоритет","block":"Заблокировать","openContact":"Открыть карточку контакта"},
"compose":{"new":"Новое письмо","send":"Отправить","pastePlain":"Вставить как простой текст","pasteMarkdown":"Вставить как Markdown"},
"go":{"home":"Перейти: Главная","inbox":"Перейти: Входящие","calendar":"Перейти в Календарь","review":"Перейти: Ревью","drafts":"Перейти: Черновики","pinned":"Перейти: Закреплённые","sent":"Перейти: Отправленные","snoozed":"Перейти: Отложенные","allMail":"Перейти: Вся почта","outbox":"Перейти: Исходящие","knowledge":"Перейти: Знания","gated":"Перейти: На проверке","files":"Перейти: Файлы","audit":"Перейти: Журнал ИИ","aside":"Перейти: В стороне","tracked":"Перейти: Отслеживаемые","blocked":"Перейти: Заблокированные","spam":"Перейти: Спам","settings":"Перейти: Настройки"},
"list":{"selectAll":"Выбрать всё в виде"},
"app":{"palette":"Палитра команд","undo":"Отменить","shortcuts":"Горячие клавиши","toggleRail":"Показать/скрыть панель","toggleInspector":"Показать/скрыть инспектор","syncNow":"Синхронизировать сейчас","toggleTheme":"Переключить тёмную тему","reload":"Обновить данные","checkUpdates":"Проверить обновления…"},
"search":{"focus":"Поиск"}
})json";

}  // namespace orvel::desktop::menu
