// The maintained navigation counts against the counts taken afresh from the thread index and
// the messages' labels, after randomised sequences of syncs, user actions and their undo,
// label intents, deletions, labels removed and made again, view edits (raw and journaled,
// undone too) and an account erase.
#include <map>
#include <random>
#include <string>
#include <tuple>
#include <variant>
#include <vector>

#include "edits_fixture.h"
#include "orvel/core/view_lists.h"
#include "orvel/query/counts.h"
#include "orvel/query/threads.h"
#include "orvel/query/view_sql.h"
#include "orvel/query/views.h"
#include "orvel/store/erase.h"
#include "orvel/store/projection.h"

namespace orvel::query::testing {
namespace {

using Shares = std::map<std::int64_t, std::pair<std::int64_t, std::int64_t>>;  // total, unread

// The totals need not be the sum of the shares. Under a unified filter, fresh_view replaces them
// with cluster counts, while the shares still count conversations: one cluster with a copy in each
// of two accounts has total 1 and two shares of 1.
struct Fresh {
  std::int64_t total = 0;
  std::int64_t unread = 0;
  Shares shares;
};

// Adds to the edits fixture a second way to compute each count, by plain SQL over the underlying
// rows, and a check that holds the maintained counts against it. The random steps only have to
// change data and record ids; check needs no knowledge of what they did.
class CountsTallyTest : public EditsTest {
 protected:
  // A fixed moment in a fixed zone, so the maintained and the fresh counts judge snoozes and time
  // rules at the same instant.
  core::search::TimeContext at() const { return {core::time::TimeZone::utc(), kNow}; }

  ApiResult<std::vector<ViewCount>> maintained(const store::AccountFilter& filter) {
    return query([&](const store::Connection& c) {
      return counts::view_counts(c, filter, std::nullopt, at(), {});
    });
  }
  ApiResult<NavCounts> nav(const store::AccountFilter& filter) {
    return query(
        [&](const store::Connection& c) { return counts::nav_counts(c, filter, at(), {}); });
  }

  // One view counted over conv_index itself: its conversations per account, and across
  // accounts its clusters, a cluster unread when a visible copy of it is.
  Fresh fresh_view(const store::AccountFilter& filter, const std::string& key,
                   const core::view::CustomViews& custom, bool unified) {
    Fresh out;
    auto condition = threads::scope_condition(
        contract::types::common::ScopeView{contract::enums::ViewKey(key), std::nullopt}, custom,
        at(), {});
    // A view without a condition is expected to count nothing: zero totals and no shares.
    if (!condition) return out;
    // The spam count takes in only this placement. The brackets keep an OR inside the view's own
    // condition from escaping the added AND.
    if (key == "spam") condition->sql = "(" + condition->sql + ") AND ci.placement = 'ai_spam'";
    const std::string where = bound_where(
        " FROM conv_index ci WHERE " + condition->sql + " AND " + filter.clause("ci.account_id"),
        *condition);
    // Packs three numbers into one, because ints_of reads a single column. Account 2 with 15
    // conversations, 4 of them unread, gives 2015004, which the loop takes apart as 2015004 /
    // 1000000 = 2, 2015 % 1000 = 15 and 2015004 % 1000 = 4. This holds while an account has fewer
    // than 1000 matching conversations. An account with none yields no row, and so no share.
    const auto rows = ints_of("SELECT ci.account_id * 1000000 + COUNT(*) * 1000 + SUM(ci.unread)" +
                              where + " GROUP BY ci.account_id");
    for (std::int64_t row : rows) {
      const std::int64_t total = row / 1000 % 1000;
      const std::int64_t unread = row % 1000;
      out.shares[row / 1000000] = {total, unread};
      out.total += total;
      out.unread += unread;
    }
    // Across accounts, copies of one conversation share a cluster and count once. The EXISTS looks
    // at each copy in the filter's accounts, not just those the view's condition matches, so a
    // read copy in the view with an unread copy elsewhere makes the cluster unread. The CASE gives
    // NULL for a read cluster, and COUNT skips NULL.
    if (unified) {
      out.total = count("SELECT COUNT(DISTINCT ci.cluster_id)" + where);
      out.unread = count(
          "SELECT COUNT(DISTINCT CASE WHEN EXISTS (SELECT 1 FROM conv_index cu WHERE "
          "cu.cluster_id = ci.cluster_id AND cu.unread = 1 AND " +
          filter.clause("cu.account_id") + ") THEN ci.cluster_id END)" + where);
    }
    return out;
  }

  // The condition with its values written in, for a one-number read.
  static std::string bound_where(const std::string& where, const core::view::CompiledSql& c) {
    std::string out;
    std::size_t next = 0;
    for (char ch : where) {
      // Takes the values in order, one for each question mark. With the values 5 and it's, "a = ?
      // AND b = ?" becomes "a = 5 AND b = 'it''s'". Once the values run out, a further question
      // mark is copied as it stands.
      if (ch == '?' && next < c.params.size()) {
        // std::get_if works on a pointer to a std::variant, so the parameter is viewed as one
        // first.
        const auto& p =
            static_cast<const std::variant<std::string, std::int64_t>&>(c.params[next++]);
        if (const auto* n = std::get_if<std::int64_t>(&p)) {
          out += std::to_string(*n);
        } else if (const auto* t = std::get_if<std::string>(&p)) {
          out += "'";
          for (char t_ch : *t) out += t_ch == '\'' ? std::string("''") : std::string(1, t_ch);
          out += "'";
        }
        continue;
      }
      out += ch;
    }
    return out;
  }

  // Every visible label's folder count, read from the labels' rows themselves.
  std::vector<std::tuple<std::int64_t, std::int64_t, std::int64_t>> fresh_folders(
      const store::AccountFilter& filter) {
    std::vector<std::tuple<std::int64_t, std::int64_t, std::int64_t>> out;
    // The order matters: check compares this list with the navigation's folders as a sequence, so
    // both have to run by account and then by label id.
    const auto ids = ints_of("SELECT l.id FROM label l WHERE l.hidden = 0 AND " +
                             filter.clause("l.account_id") + " ORDER BY l.account_id, l.id");
    for (std::int64_t id : ids) {
      // DISTINCT makes a conversation with several labelled messages count once. The LEFT JOIN
      // keeps a conversation that has no conv_index row: it adds to the total but not to the
      // unread count, since its ci.unread is NULL.
      const std::string conversations =
          "FROM (SELECT DISTINCT m.conversation_id AS c FROM v_message_labels_effective e JOIN "
          "message m ON m.id = e.message_id WHERE e.label_id = " +
          std::to_string(id) + ") x LEFT JOIN conv_index ci ON ci.conversation_id = x.c";
      out.emplace_back(id, count("SELECT COUNT(*) " + conversations),
                       count("SELECT COUNT(*) " + conversations + " WHERE ci.unread = 1"));
    }
    return out;
  }

  // Reads the first column of each row. SQL that does not prepare comes back as an error carrying
  // the statement, so the failure message shows it.
  std::vector<std::int64_t> ints_of(const std::string& sql) {
    auto r = query([&](const store::Connection& c) -> ApiResult<std::vector<std::int64_t>> {
      std::vector<std::int64_t> out;
      auto st = c.prepare(sql);
      if (!st) return std::unexpected(ApiError(contract::error::ErrorCode::kInternal, sql));
      while (st->step().value_or(false)) out.push_back(st->column_int64(0));
      return out;
    });
    // An EXPECT and not an ASSERT, because gtest's ASSERT macros return void and this function
    // returns a value. After a failure the caller gets an empty list and goes on.
    EXPECT_THAT(r, IsOk());
    return r.value_or(std::vector<std::int64_t>{});
  }

  // What the tally tables hold, zero rows left out.
  std::vector<std::int64_t> tallies() {
    // Each combination becomes one number, with unicode() giving the code of the placement's first
    // character. Account 1, flags 3, snoozed, nothing outgoing, placement 'inbox' gives 100000000
    // + 30000 + 1000 + 0 + 105 = 100031105. Leaving out zero rows makes a combination that has
    // emptied equal to one that has no row.
    auto out = ints_of(
        "SELECT account_id * 100000000 + flags * 10000 + snoozed * 1000 + has_outgoing * 100 + "
        "unicode(placement) FROM conv_count WHERE n > 0 ORDER BY 1");
    // Sorted by the same expression as the first query, so the counts follow in the order of their
    // combinations. The list is thus combinations, then their counts, then labels, and two calls
    // can be compared whole.
    for (std::int64_t n : ints_of("SELECT n FROM conv_count WHERE n > 0 ORDER BY account_id * "
                                  "100000000 + flags * 10000 + snoozed * 1000 + has_outgoing * "
                                  "100 + unicode(placement)")) {
      out.push_back(n);
    }
    // Label 7 with 3 conversations, 1 of them unread, gives 7003001.
    for (std::int64_t v : ints_of("SELECT label_id * 1000000 + total * 1000 + unread FROM "
                                  "label_count WHERE total > 0 ORDER BY label_id")) {
      out.push_back(v);
    }
    return out;
  }

  // Overwrites the tally tables with a count from scratch. Whatever a test wants to know about the
  // maintained values has to be read before this call.
  void rebuild() {
    auto r = db().raw([](store::Writer& w) {
      return store::projection::rebuild_counts(store::writer_connection(w));
    });
    ASSERT_TRUE(r.has_value()) << r.error().display();
  }

  // Maintained counts equal fresh ones for every view and folder under several filters,
  // and equal what a rebuild from scratch would hold.
  void check(int step) {
    // The step is used for nothing but this trace, which with the seed tells where in the random
    // sequence a failure arose.
    SCOPED_TRACE("step " + std::to_string(step));
    auto custom_list =
        query([&](const store::Connection& c) { return views::custom_views(c, at()); });
    ASSERT_THAT(custom_list, IsOk());
    // Loaded anew in each check, since steps add, hide and delete views. fresh_view gets them
    // because a category view's condition depends on what the custom views claim.
    const core::view::CustomViews custom(std::move(*custom_list));
    const std::vector<store::AccountFilter> filters = {store::AccountFilter::all(),
                                                       store::AccountFilter::only({1}),
                                                       store::AccountFilter::only({2})};
    for (const auto& filter : filters) {
      SCOPED_TRACE(filter.clause("a"));
      // Decided by the accounts that exist, not by the kind of filter: the filter for all accounts
      // is unified once two accounts are there, and those for a single account are not.
      const bool unified =
          ints_of("SELECT id FROM account WHERE " + filter.clause("id")).size() > 1;
      auto counts = maintained(filter);
      ASSERT_THAT(counts, IsOk());
      for (const ViewCount& count : *counts) {
        // This view is not compared, so a pass says nothing about its count.
        if (count.view == "gated") continue;
        SCOPED_TRACE(count.view);
        const Fresh fresh = fresh_view(filter, count.view, custom, unified);
        EXPECT_EQ(count.total, fresh.total);
        EXPECT_EQ(count.unread, fresh.unread);
        // Put into a map so that the order of the accounts does not matter. Their presence does:
        // an account listed with a share of zero would differ from the fresh side, which has no
        // entry for it.
        Shares shares;
        for (const auto& share : count.per_account) {
          shares[share.account_id.value()] = {share.total, share.unread};
        }
        EXPECT_EQ(shares, fresh.shares);
      }
      auto navigation = nav(filter);
      ASSERT_THAT(navigation, IsOk());
      std::vector<std::tuple<std::int64_t, std::int64_t, std::int64_t>> folders;
      for (const auto& f : navigation->folders) {
        folders.emplace_back(f.label_id.value(), f.count.total, f.count.unread);
      }
      EXPECT_EQ(folders, fresh_folders(filter));
    }
    // Both the drift and the kept tallies have to be taken before rebuild. Afterwards the tables
    // hold the fresh count, and any error in the maintained one would be gone.
    auto drift = counted_drift();
    ASSERT_TRUE(drift.has_value()) << drift.error().display();
    EXPECT_TRUE(drift->empty()) << drift->size() << " rows differ from a fresh count";
    const auto kept = tallies();
    rebuild();
    EXPECT_EQ(kept, tallies());
  }

  // Only counts and compares, on a read connection. Writing the result is a separate step,
  // apply_count_drift, so a test can let a change come in between.
  std::expected<store::projection::CountDrift, store::StoreError> counted_drift() {
    return db().read([](const store::Connection& c) { return store::projection::count_drift(c); });
  }

  // A user action on one conversation through the real actions service; its id is kept
  // for a later undo when it applied.
  void act_on(ThreadId conversation, std::size_t which) {
    namespace kind = contract::actions::kind;
    const std::int64_t account = count("SELECT account_id FROM conversation WHERE id = " +
                                       std::to_string(conversation.value()));
    // Each account has its own Label_work row, so the label is looked up in the conversation's
    // account.
    const std::int64_t work =
        count("SELECT id FROM label WHERE account_id = " + std::to_string(account) +
              " AND remote_id = 'Label_work'");
    const contract::actions::LabelRef label =
        contract::actions::label_ref::Id{contract::ids::LabelId(work)};
    const std::vector<contract::actions::ActionKind> kinds = {
        kind::Archive{},
        kind::MoveToInbox{},
        kind::Trash{},
        kind::Untrash{},
        kind::Spam{},
        kind::NotSpam{},
        kind::MarkRead{},
        kind::MarkUnread{},
        kind::Star{},
        kind::Unstar{},
        kind::Pin{},
        kind::Unpin{},
        kind::Snooze{std::nullopt, contract::wire::Ts(kNow + 3'600'000)},
        kind::Unsnooze{},
        kind::Label{{label}, {}},
        kind::Label{{}, {label}},
        kind::Recategorize{contract::enums::ViewKey("other")},
    };
    contract::actions::ActionRequest request;
    // There are 17 kinds, so a draw of 20 gives index 3, Untrash. The draws from 0 to 63 reach
    // each of them, the first 13 four times and the last 4 three times.
    request.kind = kinds[which % kinds.size()];
    request.target = contract::actions::target::Threads{{contract::ids::ThreadId(conversation)}};
    auto done = in_tx([&](store::WriteTx& tx) {
      return actions_->apply(tx, kernel::Caller::ui("main"), request);
    });
    // An action that is refused does not fail the test, as a random one may not fit the
    // conversation's state.
    if (done) journaled_.push_back(done->action_id);
  }

  // The messages mailed in this round. Those marked deleted stay in the list, so later steps can
  // relabel them or bring them back.
  std::vector<MessageId> messages_;
  // Actions and view edits that can still be undone, in one list, so an undo may hit either sort
  // and in any order.
  std::vector<contract::ids::ActionId> journaled_;
};

// Runs 120 random steps for each of three seeds. Checks fall at random points between the changes,
// so a count that goes wrong shows near the step that broke it, and one more closes each round
// before the accounts are erased.
TEST_F(CountsTallyTest, MaintainedCountsEqualCountsTakenAfreshAfterRandomChanges) {
  const std::vector<std::string> system = {"INBOX", "UNREAD", "STARRED", "SENT", "TRASH", "SPAM"};
  for (unsigned seed : {1u, 2u, 3u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    // A fresh mailbox each round: the previous one is erased account by account.
    std::mt19937 rng(seed);
    // The standard fixes the output of mt19937, and a plain remainder keeps the draws the same on
    // each platform, which the standard distributions do not promise. n must not be 0, so callers
    // make sure the list they pick from is not empty.
    auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
    for (std::int64_t account : {1, 2}) {
      // An account that is still there is not added a second time.
      if (ints_of("SELECT id FROM account WHERE id = " + std::to_string(account)).empty()) {
        add_account(account);
        add_label(account, "Label_work");
      }
    }
    for (int step = 0; step < 120; ++step) {
      // Draws 0 to 12. Mail takes three of the thirteen values, so there is plenty of data for the
      // others to change; 12 has no branch of its own and falls through to the check at the end.
      const std::size_t action = pick(13);
      // Until there is a message, each step mails one, because the branches that follow pick from
      // messages_ and a pick from an empty list would divide by zero.
      if (action <= 2 || messages_.empty()) {
        // A synced message, sometimes a copy of one in the other account.
        Mail m;
        m.account = 1 + static_cast<std::int64_t>(pick(2));
        // Twelve names for both accounts, so threads gather several messages and the same name
        // turns up on either side.
        m.thread = "t" + std::to_string(pick(12));
        m.at = 1000 + step;
        m.from = "p" + std::to_string(pick(4)) + "@example.org";
        m.unread = pick(2) == 0;
        m.outgoing = pick(6) == 0;
        m.inbox = pick(5) != 0;
        if (pick(4) == 0) m.extra_labels = {"Label_work"};
        // Just six values, so separate messages often draw the same one.
        if (pick(5) == 0) m.logical = static_cast<std::int64_t>(pick(6));
        messages_.push_back(mail(m).first);
      } else if (action == 3) {
        // The provider's labels of a message change.
        const MessageId id = messages_[pick(messages_.size())];
        std::string labels;
        // Each system label is taken one time in three, whatever the message had, so unlikely
        // mixtures such as TRASH with INBOX come up as well. Two hits give a list like
        // 'INBOX','SENT', already quoted for the IN below.
        for (const auto& remote : system) {
          if (pick(3) == 0) labels += (labels.empty() ? "'" : ",'") + remote + "'";
        }
        if (pick(3) == 0) labels += std::string(labels.empty() ? "" : ",") + "'Label_work'";
        const std::string m = std::to_string(id.value());
        // Replaces the whole set: the old labels go, then the drawn ones are inserted. The join on
        // account_id is needed because both accounts have labels with these remote ids, and the
        // message may only get those of its own account.
        exec_touching("DELETE FROM message_label WHERE message_id = " + m +
                          "; INSERT INTO "
                          "message_label(message_id, label_id) SELECT " +
                          m +
                          ", l.id FROM "
                          "label l JOIN message x ON x.account_id = l.account_id AND x.id = " +
                          m + " WHERE l.remote_id IN (" + (labels.empty() ? "''" : labels) + ")",
                      count("SELECT conversation_id FROM message WHERE id = " + m));
      } else if (action == 4) {
        // A label intent of a user action, pending or failed.
        const MessageId id = messages_[pick(messages_.size())];
        const std::string m = std::to_string(id.value());
        const char* remote = pick(2) == 0 ? "UNREAD" : "Label_work";
        // The join picks the label from the message's own account. One draw in three is failed and
        // the rest are pending, so both states meet each of the two labels and each desired value.
        exec_touching(
            "INSERT OR REPLACE INTO label_intent(message_id, label_id, desired, "
            "action_id, version, state, next_at) SELECT " +
                m + ", l.id, " + std::to_string(pick(2)) + ", 'a', 1, '" +
                (pick(3) == 0 ? "failed" : "pending") +
                "', 0 FROM label l JOIN message x ON x.account_id = l.account_id AND "
                "x.id = " +
                m + " WHERE l.remote_id = '" + remote + "'",
            count("SELECT conversation_id FROM message WHERE id = " + m));
      } else if (action == 5) {
        // A message deleted, or brought back.
        const MessageId id = messages_[pick(messages_.size())];
        const std::string m = std::to_string(id.value());
        // The message may already be in the drawn state, so updates that change nothing are
        // covered too.
        exec_touching(std::string("UPDATE message SET deleted_at = ") +
                          (pick(2) == 0 ? "NULL" : "5") + " WHERE id = " + m,
                      count("SELECT conversation_id FROM message WHERE id = " + m));
      } else if (action == 6) {
        // Local state: pinned, snoozed, or moved by hand to a category.
        const MessageId id = messages_[pick(messages_.size())];
        const std::int64_t conversation =
            count("SELECT conversation_id FROM message WHERE id = " + std::to_string(id.value()));
        const std::size_t kind = pick(3);
        if (kind == 2) {
          move_to(ThreadId(conversation), pick(2) == 0 ? "other" : "notifications");
        } else {
          // Both columns are written each time, on insert and on conflict alike. A pin therefore
          // clears an earlier snooze, and a snooze, set later than kNow, clears an earlier pin.
          exec_touching(
              "INSERT INTO conversation_state(conversation_id, pinned_at, "
              "snoozed_until, device_id, updated_at) VALUES (" +
                  std::to_string(conversation) + ", " + (kind == 0 ? "10" : "NULL") + ", " +
                  (kind == 1 ? std::to_string(kNow + 100000) : "NULL") +
                  ", 'd', 1) ON CONFLICT(conversation_id) DO UPDATE SET pinned_at = "
                  "excluded.pinned_at, snoozed_until = excluded.snoozed_until",
              conversation);
        }
      } else if (action == 7) {
        // A custom view added or hidden: the category views lose what it claims.
        const std::string rules[] = {"is:starred", "from:p1@example.org", "is:unread"};
        // Three fixed ids, 100 to 102, so a later draw often replaces a view with another rule or
        // visibility. The journaled edits below keep to ids under 100 and never touch these rows.
        // No conversation's own rows change here, hence the plain exec.
        exec(
            "INSERT OR REPLACE INTO view_def(id, kind, name, ord, visible, rule, "
            "activated_at, created_at) VALUES (" +
            std::to_string(100 + pick(3)) + ", 'rule', 'v', 50, " + std::to_string(pick(2)) +
            ", '" + rules[pick(3)] + "', 1, 1)");
      } else if (action == 9) {
        // A user action on a conversation, journaled with its field versions.
        const MessageId id = messages_[pick(messages_.size())];
        act_on(ThreadId(count("SELECT conversation_id FROM message WHERE id = " +
                              std::to_string(id.value()))),
               pick(64));
      } else if (action == 10 && !journaled_.empty()) {
        // An earlier action undone: only the fields it still owns go back.
        const std::size_t at = pick(journaled_.size());
        (void)undo(journaled_[at]);
        journaled_.erase(journaled_.begin() + static_cast<std::ptrdiff_t>(at));
      } else if (action == 11) {
        // A journaled view edit: a rule view made, hidden or shown, or deleted.
        const std::string rules[] = {"is:starred", "from:p2@example.org", "label:Label_work"};
        const auto views = ints_of("SELECT id FROM view_def WHERE kind = 'rule' AND id < 100");
        const std::size_t edit = pick(3);
        // Starts as an error because the type needs some value; each branch below assigns the real
        // result.
        ApiResult<contract::actions::ActionResult> done =
            std::unexpected(ApiError(contract::error::ErrorCode::kNotFound, "no view"));
        // With no rule view to work on, each edit becomes an insert, which also keeps the picks
        // below from an empty list.
        if (edit == 0 || views.empty()) {
          contract::types::query::ViewDefInput view;
          view.kind = contract::types::query::ViewDefKind::kRule;
          view.name = "r" + std::to_string(step);
          view.rule = rules[pick(3)];
          done = edit_view(contract::types::query::ViewEditUpsert{std::move(view)});
        } else if (edit == 1) {
          done = edit_view(contract::types::query::ViewEditSetVisible{
              contract::ids::ViewId(views[pick(views.size())]), pick(2) == 0});
        } else {
          done = edit_view(contract::types::query::ViewEditDelete{
              contract::ids::ViewId(views[pick(views.size())]), std::nullopt});
        }
        // Deletes and hidden views are kept as well, so a later undo can bring back a view and
        // with it what it claims.
        if (done) journaled_.push_back(done->action_id);
      } else if (action == 8) {
        // A user label removed at the provider and made again; its id may come back.
        const std::string account = std::to_string(1 + pick(2));
        const std::int64_t label = count("SELECT id FROM label WHERE account_id = " + account +
                                         " AND remote_id = 'Label_work'");
        // The intents go first. The label made below may get the same id, and an intent left
        // behind would then apply to it.
        exec("DELETE FROM label_intent WHERE label_id = " + std::to_string(label));
        auto removed = write([&](sync::SyncTx& tx) { return tx.delete_label(LabelId(label)); });
        ASSERT_TRUE(removed.has_value()) << sync::to_text(removed.error());
        // Made again at once, because other steps and act_on look this label up by its remote id.
        add_label(std::stoll(account), "Label_work");
      } else {
        // Reached by draw 12, and by draw 10 while there is nothing to undo.
        check(step);
      }
    }
    // The steps end at 119, so 1000 in a trace marks this closing check.
    check(1000);
    // Erasing the accounts leaves nothing counted.
    for (std::int64_t account : {1, 2}) {
      auto erased = db().write([&](store::WriteTx& tx) {
        return store::erase::delete_account_rows(tx, account, false);
      });
      ASSERT_TRUE(erased.has_value()) << erased.error().display();
    }
    // The ids belong to rows just erased; the next round has to start from its own mail.
    messages_.clear();
    journaled_.clear();
    // Rows with a count of zero are accepted in conv_count, so their sum is tested, and COALESCE
    // covers a table without rows, where SUM is NULL. The other two tables must have no rows at
    // all.
    EXPECT_EQ(count("SELECT COALESCE(SUM(n), 0) FROM conv_count"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM label_count"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM conv_count_state"), 0);
  }
}

TEST_F(CountsTallyTest, ARecountWritesOnlyWhatDiffersAndNothingOnceAChangeCameBetween) {
  add_account(1);
  add_account(2);
  const LabelId work = add_label(1, "Label_work");
  for (int i = 0; i < 12; ++i) {
    Mail m;
    // Even numbers go to account 1 and odd ones to account 2. A thread name comes back after 7
    // messages, which flips the parity, so t0 gets message 0 in account 1 and message 7 in account
    // 2, and no account sees a name twice.
    m.account = 1 + i % 2;
    m.thread = "t" + std::to_string(i % 7);
    m.at = 1000 + i;
    m.unread = i % 3 == 0;
    // Holds for messages 0, 4 and 8, so the label's count has something to be wrong about later.
    if (m.account == 1 && i % 4 == 0) m.extra_labels = {"Label_work"};
    messages_.push_back(mail(m).first);
  }
  auto clean = counted_drift();
  ASSERT_TRUE(clean.has_value()) << clean.error().display();
  EXPECT_TRUE(clean->empty());
  const auto kept = tallies();
  // Nothing to write: no new revision either.
  const std::int64_t quiet = count("SELECT CAST(value AS INTEGER) FROM meta WHERE key = 'rev'");
  auto same = db().write(
      [&](store::WriteTx& tx) { return store::projection::apply_count_drift(tx, *clean); });
  // The value true says that the drift was still current, not that a row was written; the
  // unchanged revision below shows that none was.
  ASSERT_TRUE(same.has_value() && *same);
  EXPECT_EQ(count("SELECT CAST(value AS INTEGER) FROM meta WHERE key = 'rev'"), quiet);
  EXPECT_EQ(tallies(), kept);

  // Tallies gone wrong every way: a count off, a combination missing and one extra, a
  // conversation's state changed, one missing, one left for a conversation that has no row,
  // a label's count off.
  exec(
      "UPDATE conv_count SET n = n + 3 WHERE account_id = 1 AND flags = (SELECT MIN(flags) FROM "
      "conv_count WHERE account_id = 1)");
  exec("DELETE FROM conv_count WHERE account_id = 2");
  // No mail produces this placement, so the row can be looked for by name to tell whether a repair
  // has run.
  exec(
      "INSERT INTO conv_count(account_id, placement, flags, snoozed, has_outgoing, n) VALUES "
      "(1, 'zzz', 0, 0, 0, 4)");
  // Flips one bit without an XOR operator, which SQLite lacks: flags 5 gives 7 - 0 = 7, and flags
  // 7 gives 7 - 2 = 5. The row thus differs whatever it held before.
  exec(
      "UPDATE conv_count_state SET flags = (flags | 2) - (flags & 2), label_ids = '' WHERE "
      "conversation_id = "
      "(SELECT MIN(conversation_id) FROM conv_count_state)");
  // This has to run before conversation 9999 gets its state row, or MAX would pick that one. The
  // lowest and the highest id are different rows, so one state is altered and another is missing.
  exec(
      "DELETE FROM conv_count_state WHERE conversation_id = (SELECT MAX(conversation_id) FROM "
      "conv_count_state)");
  exec("INSERT INTO conversation(id, account_id, remote_id) VALUES (9999, 1, 'none')");
  exec(
      "INSERT INTO conv_count_state(conversation_id, account_id, placement, flags, snoozed, "
      "has_outgoing, label_ids) VALUES (9999, 1, 'inbox', 1, 0, 0, '')");
  exec("UPDATE label_count SET total = total + 1 WHERE label_id = " + std::to_string(work.value()));
  // Makes sure the damage can be seen at all; otherwise the repair below would prove nothing.
  ASSERT_NE(tallies(), kept);

  auto drift = counted_drift();
  ASSERT_TRUE(drift.has_value()) << drift.error().display();
  // The two are the altered state and the missing one. The row for 9999 has nothing to be
  // corrected to, so it is listed among the stale ones.
  EXPECT_EQ(drift->states.size(), 2u);
  EXPECT_EQ(drift->stale_states, (std::vector<std::int64_t>{9999}));

  // A change committed after the count: the drift is not written.
  messages_.push_back(mail({.account = 2, .thread = "late", .at = 5000}).first);
  auto late = db().write(
      [&](store::WriteTx& tx) { return store::projection::apply_count_drift(tx, *drift); });
  ASSERT_TRUE(late.has_value()) << late.error().display();
  // Being out of date is a successful call with the value false, not an error, so a caller has to
  // look at both. The 'zzz' row still being there shows that no part of the drift was written.
  EXPECT_FALSE(*late);
  EXPECT_EQ(count("SELECT COUNT(*) FROM conv_count WHERE placement = 'zzz'"), 1);

  // Counted again, it is written, with a new revision for cached counts.
  drift = counted_drift();
  ASSERT_TRUE(drift.has_value());
  // Read after the late mail, so the difference tested below comes from the repair alone: one new
  // revision for all the rows it wrote.
  const std::int64_t rev = count("SELECT CAST(value AS INTEGER) FROM meta WHERE key = 'rev'");
  auto written = db().write(
      [&](store::WriteTx& tx) { return store::projection::apply_count_drift(tx, *drift); });
  ASSERT_TRUE(written.has_value()) << written.error().display();
  EXPECT_TRUE(*written);
  EXPECT_EQ(count("SELECT CAST(value AS INTEGER) FROM meta WHERE key = 'rev'"), rev + 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM conv_count WHERE placement = 'zzz'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM conv_count_state WHERE conversation_id = 9999"), 0);
  // The full comparison, since the lines above look at only two of the damaged rows.
  check(0);
}

}  // namespace
}  // namespace orvel::query::testing
