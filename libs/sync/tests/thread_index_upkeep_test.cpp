// The thread index kept up through a real sync: long threads arriving in small batches,
// attachments that count and parts that do not, drafts, label changes and deletions, each
// step checked against the index and tallies rebuilt from nothing.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "fixture.h"
#include "orvel/store/projection.h"

namespace orvel::sync::testing {
namespace {

// A reply in a thread, with the part described by `part` (none: plain text only).
struct Mail {
  std::string id;
  std::string thread;
  bool mine = false;
  std::vector<std::string> labels;
  std::string part;  // "pdf", "inline-png", "signature" or ""
};

std::string raw_of(const Mail& m, int n) {
  const std::string from = m.mine ? "Me <me@example.com>" : "Ann <ann@example.com>";
  const std::string to = m.mine ? "ann@example.com" : "me@example.com";
  std::string head = "From: " + from + "\r\nTo: " + to + "\r\nSubject: Re: plan " + m.thread +
                     "\r\nMessage-ID: <" + m.id + "@example.com>\r\n";
  if (n > 0) head += "In-Reply-To: <" + m.thread + "-root@example.com>\r\n";
  const std::string text = "Reply " + std::to_string(n) + " about the plan.\r\n> quoted\r\n";
  if (m.part.empty()) return head + "Content-Type: text/plain\r\n\r\n" + text;
  std::string part;
  if (m.part == "pdf") {
    part =
        "Content-Type: application/pdf\r\nContent-Disposition: attachment; "
        "filename=\"plan.pdf\"\r\nContent-Transfer-Encoding: base64\r\n\r\n"
        "JVBERi0xLjQgYWhlYWQ=\r\n";
  } else if (m.part == "inline-png") {
    part =
        "Content-Type: image/png\r\nContent-Disposition: inline; filename=\"image001.png\"\r\n"
        "Content-ID: <img1>\r\nContent-Transfer-Encoding: base64\r\n\r\niVBORw0KGgo=\r\n";
  } else {
    part =
        "Content-Type: application/pkcs7-signature; name=\"smime.p7s\"\r\n"
        "Content-Disposition: attachment; filename=\"smime.p7s\"\r\n"
        "Content-Transfer-Encoding: base64\r\n\r\nMIIB\r\n";
  }
  return head +
         "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"b1\"\r\n\r\n"
         "--b1\r\nContent-Type: text/plain\r\n\r\n" +
         text + "--b1\r\n" + part + "--b1--\r\n";
}

class ThreadIndexUpkeepTest : public MailboxEngineTest {
 protected:
  ThreadIndexUpkeepTest() {
    engine::SyncSettings settings;
    settings.fetch_batch = 3;
    settings.list_page_size = 4;
    settings_->set(settings);
    google_.mailbox([](::orvel::testing::FakeMailbox& box) {
      for (const char* id : {"INBOX", "SENT", "DRAFT", "UNREAD", "STARRED", "TRASH"}) {
        box.add_label({.id = id, .name = id, .type = "system"});
      }
      box.add_label({.id = "Label_1", .name = "Plans"});
    });
  }

  void add(const Mail& m) {
    const int n = next_++;
    google_.mailbox([&](::orvel::testing::FakeMailbox& box) {
      box.add_message({.id = m.id,
                       .thread_id = m.thread,
                       .label_ids = m.labels,
                       .raw = raw_of(m, n),
                       .internal_date = kNow - 30 * kDayMs + n * 3'600'000});
    });
  }
  // `length` more messages of the thread, every third one the owner's, with the given parts in
  // turn.
  void thread(const std::string& name, int length, const std::vector<std::string>& parts) {
    int& begun = lengths_[name];
    for (int i = begun; i < begun + length; ++i) {
      const bool mine = i % 3 == 2;
      Mail m{name + "-" + std::to_string(i), name, mine,
             mine ? std::vector<std::string>{"SENT"} : std::vector<std::string>{"INBOX", "UNREAD"},
             parts.empty() ? "" : parts[static_cast<std::size_t>(i) % parts.size()]};
      add(m);
    }
    begun += length;
  }
  void edit(const std::function<void(::orvel::testing::FakeMailbox&)>& change) {
    google_.mailbox(change);
  }

  // Every index row (all columns but the revision) and every tally, as kept.
  std::vector<std::string> kept() {
    return reading([&](const store::Connection& c) { return snapshot(c); });
  }
  // The same, with the index and tallies emptied and every conversation projected afresh in
  // a transaction that is rolled back.
  std::vector<std::string> rebuilt() {
    std::vector<std::string> out;
    auto r = db().write([&](store::WriteTx& tx) -> std::expected<void, store::StoreError> {
      const store::Connection& c = tx.conn();
      ORVEL_TRY_VOID(c.exec(
          "DELETE FROM conv_index; DELETE FROM conv_count_state; DELETE FROM conv_count; DELETE "
          "FROM label_count;"));
      ORVEL_TRY(auto ids, c.prepare("SELECT id FROM conversation ORDER BY id"));
      std::vector<std::int64_t> conversations;
      for (;;) {
        ORVEL_TRY(bool row, ids.step());
        if (!row) break;
        conversations.push_back(ids.column_int64(0));
      }
      for (std::int64_t id : conversations) {
        ORVEL_TRY_VOID(store::projection::project_one(c, id, tx.now(), store::Rev(1)));
      }
      out = snapshot(c);
      return std::unexpected(store::StoreError::query("rolled back"));
    });
    EXPECT_FALSE(r.has_value());
    return out;
  }
  void expect_index_as_rebuilt(const std::string& step) {
    SCOPED_TRACE(step);
    const auto now = kept();
    EXPECT_GT(now.size(), 10u);
    EXPECT_EQ(now, rebuilt());
  }
  // One value of the account's store, by a one-integer query.
  std::int64_t count(const std::string& sql) {
    return reading([&](const store::Connection& c) -> std::int64_t {
      auto st = c.prepare(sql);
      EXPECT_TRUE(st.has_value());
      if (!st) return -1;
      auto row = st->step();
      return row && *row ? st->column_int64(0) : -1;
    });
  }

 private:
  static std::vector<std::string> rows(const store::Connection& c, const std::string& table,
                                       const std::string& sql) {
    std::vector<std::string> out;
    auto st = c.prepare(sql);
    EXPECT_TRUE(st.has_value());
    if (!st) return out;
    for (;;) {
      auto row = st->step();
      EXPECT_TRUE(row.has_value());
      if (!row || !*row) break;
      std::string line = table;
      for (int i = 0; i < st->column_count(); ++i) {
        line += st->is_null(i) ? "|-" : "|" + st->column_text(i);
      }
      out.push_back(std::move(line));
    }
    return out;
  }
  static std::vector<std::string> snapshot(const store::Connection& c) {
    std::vector<std::string> columns =
        rows(c, "", "SELECT name FROM pragma_table_info('conv_index')");
    std::string list;
    for (const std::string& column : columns) {
      const std::string name = column.substr(1);
      if (name == "rev") continue;
      list += (list.empty() ? "" : ", ") + name;
    }
    auto out =
        rows(c, "conv_index", "SELECT " + list + " FROM conv_index ORDER BY conversation_id");
    for (const auto& [table, sql] : std::vector<std::pair<std::string, std::string>>{
             {"conv_count_state",
              "SELECT conversation_id, account_id, placement, flags, snoozed, has_outgoing, "
              "label_ids FROM conv_count_state ORDER BY conversation_id"},
             {"conv_count",
              "SELECT account_id, placement, flags, snoozed, has_outgoing, n FROM conv_count "
              "WHERE n != 0 ORDER BY 1, 2, 3, 4, 5"},
             {"label_count",
              "SELECT label_id, total, unread FROM label_count WHERE total != 0 OR unread != 0 "
              "ORDER BY label_id"}}) {
      auto more = rows(c, table, sql);
      out.insert(out.end(), more.begin(), more.end());
    }
    return out;
  }

  int next_ = 0;
  std::map<std::string, int> lengths_;
};

TEST_F(ThreadIndexUpkeepTest, IndexKeptThroughBatchesMatchesARebuild) {
  thread("long", 14, {"", "pdf", "", "inline-png", "signature"});
  thread("files", 6, {"signature", "inline-png"});
  thread("short", 2, {});
  add({"solo-1", "solo", false, {"INBOX", "UNREAD", "Label_1"}, "pdf"});
  add({"draft-0", "drafted", false, {"INBOX"}, ""});
  add({"draft-1", "drafted", true, {"DRAFT"}, ""});
  until_caught_up();
  expect_index_as_rebuilt("first sync");

  // More replies to the long threads, a new thread, and label changes on stored mail.
  thread("long", 5, {"pdf", ""});
  thread("files", 3, {"", "pdf"});
  thread("late", 4, {"inline-png"});
  edit([](auto& box) {
    box.change_labels("long-0", {"STARRED", "Label_1"}, {"UNREAD"});
    box.change_labels("files-1", {}, {"INBOX", "UNREAD"});
    box.change_labels("short-0", {"TRASH"}, {"INBOX"});
    box.change_labels("draft-0", {}, {"UNREAD"});
  });
  until_caught_up();
  expect_index_as_rebuilt("replies and label changes");

  // Deletions: the newest reply of a long thread, the only attachment of a thread that had
  // one, a whole thread and the draft.
  edit([](auto& box) {
    box.delete_message("long-18");
    box.delete_message("files-7");
    box.delete_message("short-0");
    box.delete_message("short-1");
    box.delete_message("draft-1");
    box.change_labels("long-3", {}, {"INBOX", "UNREAD"});
  });
  until_caught_up();
  expect_index_as_rebuilt("deletions");
}

// The listing pages store each message as a stub first and the fetches complete them
// batch by batch, so conversations go from listed only, through part listed and part
// fetched, to whole: after every pass the index and tallies equal a rebuild.
TEST_F(ThreadIndexUpkeepTest, ListedThenFetchedConversationsMatchARebuildAtEveryPass) {
  thread("long", 9, {"", "pdf", "inline-png"});
  for (const char* name : {"short", "brief", "quick", "terse", "curt"}) thread(name, 2, {});
  add({"solo-1", "solo", false, {"INBOX", "UNREAD", "Label_1"}, "pdf"});
  add({"starred-1", "starred", false, {"INBOX", "STARRED"}, ""});
  add({"gone-1", "gone", false, {"TRASH"}, ""});
  add({"draft-0", "drafted", false, {"INBOX"}, ""});
  add({"draft-1", "drafted", true, {"DRAFT"}, ""});
  const std::string stubs = "SELECT COUNT(*) FROM message WHERE body_state = 'stub'";
  const std::string fetched = "SELECT COUNT(*) FROM message WHERE body_state != 'stub'";
  std::int64_t most_stubs = 0;
  bool mixed = false;        // a conversation held stubs and fetched messages at once
  bool listed_only = false;  // checked while every message was a stub
  for (int n = 0; n < 200; ++n) {
    auto caught_up = pass();
    ASSERT_TRUE(caught_up.has_value()) << to_text(caught_up.error());
    const std::int64_t listed = count(stubs);
    most_stubs = std::max(most_stubs, listed);
    mixed = mixed || count(
                         "SELECT COUNT(*) FROM conversation c WHERE EXISTS (SELECT 1 FROM "
                         "message WHERE conversation_id = c.id AND body_state = 'stub') AND "
                         "EXISTS (SELECT 1 FROM message WHERE conversation_id = c.id AND "
                         "body_state != 'stub')") > 0;
    const bool indexed = count("SELECT COUNT(*) FROM conv_index") >= 6;
    if (indexed) {
      expect_index_as_rebuilt("pass " + std::to_string(n) + ", " + std::to_string(listed) +
                              " stubs");
    }
    if (indexed && listed == count("SELECT COUNT(*) FROM message")) {
      // Listed only: each row is shown as a stub.
      EXPECT_EQ(count("SELECT COUNT(*) FROM conv_index WHERE last_message_at > 0"), 0);
      listed_only = true;
    }
    if (*caught_up) break;
  }
  EXPECT_GE(most_stubs, 12);
  EXPECT_TRUE(mixed);
  EXPECT_TRUE(listed_only);
  EXPECT_EQ(count(stubs), 0);
  EXPECT_EQ(count(fetched), count("SELECT COUNT(*) FROM message"));
  expect_index_as_rebuilt("caught up");
}

}  // namespace
}  // namespace orvel::sync::testing
