// Stand-ins for the desktop in headless tests: a shell that records every call it gets and
// answers as told, and a notifier that keeps the notifications handed to it. Both are
// safe from any thread.
//
//   auto shell = std::make_shared<RecordingShell>();
//   shell->answer_folder("/tmp/chosen");
//   shell->fail("print", kernel::ApiError(kernel::ErrorCode::kInternal, "printer jammed"));
//   ... run operations ...
//   EXPECT_THAT(shell->calls(), ElementsAre("copy_text hello"));
#pragma once

#include <expected>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orvel/kernel/notifier.h"
#include "orvel/kernel/shell_host.h"

namespace orvel::testing {

// Stands in for the desktop and for the notification service, so a test can script answers first
// and inspect what was asked afterwards. Shell methods go through `note`, which logs the call and
// looks up a scripted failure; methods that return data then lock again and hand out the stored
// answer. The notifier likewise keeps what it is given before deciding whether to refuse. In both
// classes one mutex guards the log and the scripted state, and readers get copies, so a test may
// look while other threads still add entries.
class RecordingShell final : public kernel::ShellHost {
 public:
  using Void = std::expected<void, kernel::ApiError>;

  // Each call is recorded as "<slot>" or "<slot> <argument>".
  std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  // The slot answers this error from now on.
  void fail(std::string slot, kernel::ApiError error) {
    // `slot` must equal the method's name exactly, as in "print"; another spelling matches nothing
    // and has no effect. A second error for the same slot replaces the first.
    std::lock_guard lock(mutex_);
    failures_.insert_or_assign(std::move(slot), std::move(error));
  }
  // Passing nullopt makes `pick_folder` succeed without a path, which differs from failing the
  // slot through `fail`.
  void answer_folder(std::optional<std::string> path) {
    std::lock_guard lock(mutex_);
    folder_ = std::move(path);
  }
  void answer_save_path(std::optional<std::string> path) {
    std::lock_guard lock(mutex_);
    save_path_ = std::move(path);
  }
  void answer_files(std::vector<std::string> paths) {
    std::lock_guard lock(mutex_);
    files_ = std::move(paths);
  }
  void answer_mail_status(kernel::DefaultMailStatus status) {
    std::lock_guard lock(mutex_);
    mail_status_ = std::move(status);
  }
  // set_default_mail makes this application the handler under this identifier.
  void own_handler(std::string identifier) {
    std::lock_guard lock(mutex_);
    own_handler_ = std::move(identifier);
  }

  Void open_url(std::string_view url) override { return note("open_url", url); }
  Void open_path(std::string_view path) override { return note("open_path", path); }
  Void reveal(std::string_view path) override { return note("reveal", path); }
  Void quick_look(std::string_view path) override { return note("quick_look", path); }
  // `name` is taken by value, so the coroutine frame owns the text for as long as it runs.
  kernel::ShellAnswer<std::optional<std::string>> save_dialog(std::string name) override {
    if (auto refused = note("save_dialog", name); !refused)
      co_return std::unexpected(refused.error());
    // Taken only after `note` has returned: `note` locks the same non-recursive mutex, so holding
    // it across that call would deadlock.
    std::lock_guard lock(mutex_);
    co_return save_path_;
  }
  kernel::ShellAnswer<std::optional<std::string>> pick_folder() override {
    if (auto refused = note("pick_folder", {}); !refused)
      co_return std::unexpected(refused.error());
    std::lock_guard lock(mutex_);
    co_return folder_;
  }
  kernel::ShellAnswer<std::vector<std::string>> pick_files() override {
    if (auto refused = note("pick_files", {}); !refused) co_return std::unexpected(refused.error());
    std::lock_guard lock(mutex_);
    co_return files_;
  }
  Void copy_text(std::string_view text) override { return note("copy_text", text); }
  Void set_quarantine(std::string_view path) override { return note("set_quarantine", path); }
  Void print(kernel::ThreadId thread) override {
    return note("print", std::to_string(thread.value()));
  }
  Void open_compose(contract::ids::DraftId draft) override {
    return note("open_compose", draft.to_string());
  }
  Void dock_compose(contract::ids::DraftId draft, kernel::ComposeMode mode) override {
    return note("dock_compose", draft.to_string() + " " + std::to_string(static_cast<int>(mode)));
  }
  // No route and an empty route both leave the bare entry "focus_main"; the log cannot tell them
  // apart.
  Void focus_main(std::optional<std::string> route) override {
    return note("focus_main", route.value_or(""));
  }
  // A count of zero is still logged with its argument, as "set_badge 0", because the text "0" is
  // not empty.
  Void set_badge(std::uint32_t count) override { return note("set_badge", std::to_string(count)); }
  std::expected<kernel::DefaultMailStatus, kernel::ApiError> default_mail_status() override {
    if (auto refused = note("default_mail_status", {}); !refused) {
      return std::unexpected(refused.error());
    }
    std::lock_guard lock(mutex_);
    return mail_status_;
  }
  kernel::ShellAnswer<kernel::DefaultMailStatus> set_default_mail() override {
    if (auto refused = note("set_default_mail", {}); !refused) {
      co_return std::unexpected(refused.error());
    }
    std::lock_guard lock(mutex_);
    // The change is stored, so a later `default_mail_status` reports it too. Without `own_handler`
    // the status stays as scripted, and a refused call never gets this far.
    if (own_handler_) mail_status_ = {.is_default = true, .current_handler = own_handler_};
    co_return mail_status_;
  }

 private:
  // Logging comes before the failure lookup, so a refused call appears in `calls()` as well. Both
  // happen under one lock, which keeps entries whole and in the order the calls took it.
  Void note(std::string_view slot, std::string_view argument) {
    std::lock_guard lock(mutex_);
    std::string entry(slot);
    if (!argument.empty()) entry.append(" ").append(argument);
    calls_.push_back(std::move(entry));
    if (auto found = failures_.find(std::string(slot)); found != failures_.end()) {
      // The error is copied and stays in the map, so the slot keeps failing on later calls.
      return std::unexpected(found->second);
    }
    return {};
  }

  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
  std::map<std::string, kernel::ApiError> failures_;
  std::optional<std::string> folder_;
  std::optional<std::string> save_path_;
  std::vector<std::string> files_;
  kernel::DefaultMailStatus mail_status_;
  // Unset means `set_default_mail` changes nothing; an empty identifier still counts as set.
  std::optional<std::string> own_handler_;
};

// Keeps notifications in arrival order and lets a test play the user's click through the
// registered handler.
class RecordingNotifier final : public kernel::Notifier {
 public:
  std::expected<void, kernel::ApiError> notify(const kernel::Notification& notification) override {
    std::lock_guard lock(mutex_);
    shown_.push_back(notification);
    // With no title set, the refusal covers all notifications; otherwise the title must match
    // exactly. With "Sync failed" set, "Sync failed again" is accepted.
    if (refusal_ && (!refused_title_ || notification.title == *refused_title_)) {
      return std::unexpected(*refusal_);
    }
    return {};
  }
  // Every later notification (only those titled `title` when given) is kept and then
  // refused with this error.
  void refuse(kernel::ApiError error, std::optional<std::string> title = std::nullopt) {
    std::lock_guard lock(mutex_);
    // Error and title are replaced together, so one refusal rule holds at a time: a second call
    // drops the first title.
    refusal_ = std::move(error);
    refused_title_ = std::move(title);
  }
  // From now on notifications are shown again.
  void accept() {
    std::lock_guard lock(mutex_);
    // Notifications already kept, refused ones included, stay in the list.
    refusal_.reset();
    refused_title_.reset();
  }
  std::vector<kernel::Notification> shown() const {
    std::lock_guard lock(mutex_);
    return shown_;
  }
  // The notifications kept since the last take, forgotten here.
  std::vector<kernel::Notification> take() {
    std::lock_guard lock(mutex_);
    // Reading and emptying happen under one lock, so a notification arriving meanwhile lands
    // either in this result or in the next one.
    return std::exchange(shown_, {});
  }
  void on_action(kernel::NotificationActionHandler handler) override {
    std::lock_guard lock(mutex_);
    // One handler is held at a time; registering another replaces it.
    handler_ = std::move(handler);
  }
  // The user clicks the notification `key` (or its button `action`); false when no handler
  // was registered.
  bool act(const std::string& key, const std::string& action) const {
    kernel::NotificationActionHandler handler;
    {
      std::lock_guard lock(mutex_);
      // Copied out so that the handler runs without the lock and may itself call `notify` or
      // `shown` without deadlocking. If the handler is replaced meanwhile, this click still goes
      // to the copied one.
      handler = handler_;
    }
    if (!handler) return false;
    handler(key, action);
    return true;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<kernel::Notification> shown_;
  std::optional<kernel::ApiError> refusal_;
  std::optional<std::string> refused_title_;
  kernel::NotificationActionHandler handler_;
};

}  // namespace orvel::testing
