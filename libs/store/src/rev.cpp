#include "orvel/store/rev.h"

#include <charconv>

#include "orvel/store/connection.h"

namespace orvel::store {

// ---- change channel ----

void detail::ChangeChannel::send(ChangeSetPtr change) {
  {
    std::lock_guard lock(mutex);
    ring.push_back(std::move(change));
    ++next_seq;
    if (ring.size() > capacity) {
      ring.pop_front();
      ++first_seq;
    }
  }
  cv.notify_all();
}

void detail::ChangeChannel::close() {
  {
    std::lock_guard lock(mutex);
    is_closed = true;
  }
  cv.notify_all();
}

ChangeReceiver::ChangeReceiver(std::shared_ptr<detail::ChangeChannel> channel)
    : channel_(std::move(channel)) {
  std::lock_guard lock(channel_->mutex);
  next_ = channel_->next_seq;
}

std::optional<ChangeSetPtr> ChangeReceiver::recv_for(std::chrono::milliseconds timeout) {
  std::unique_lock lock(channel_->mutex);
  if (!channel_->cv.wait_for(lock, timeout, [&] { return channel_->next_seq > next_; }))
    return std::nullopt;
  if (next_ < channel_->first_seq) {
    missed_ += channel_->first_seq - next_;
    next_ = channel_->first_seq;
  }
  ChangeSetPtr change = channel_->ring[static_cast<std::size_t>(next_ - channel_->first_seq)];
  ++next_;
  return change;
}

std::uint64_t ChangeReceiver::take_missed() { return std::exchange(missed_, 0); }

bool ChangeReceiver::closed() {
  std::lock_guard lock(channel_->mutex);
  return channel_->is_closed && channel_->next_seq <= next_;
}

// ---- change event ----

ChangeEvent ChangeSet::to_event() const {
  ChangeEvent event;
  event.topics.assign(topics.begin(), topics.end());
  event.thread_ids.reserve(threads.size());
  for (std::int64_t id : threads) event.thread_ids.emplace_back(id);
  event.account_ids.reserve(accounts.size());
  for (std::int64_t id : accounts) event.account_ids.emplace_back(id);
  event.rev = rev;
  event.cause = cause;
  return event;
}

// ---- revision ----

Rev rev::parse(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return 0;
  // Parse with the sign so that the most negative value is representable.
  std::string signed_text = negative ? "-" + std::string(digits) : std::string(digits);
  Rev value = 0;
  auto [end, ec] =
      std::from_chars(signed_text.data(), signed_text.data() + signed_text.size(), value);
  if (ec != std::errc{} || end != signed_text.data() + signed_text.size()) return 0;
  return value;
}

std::expected<Rev, StoreError> rev::current(const Connection& conn) {
  auto text = conn.query_text("SELECT value FROM meta WHERE key='rev'");
  if (!text) return std::unexpected(text.error());
  return *text ? parse(**text) : 0;
}

std::expected<std::int64_t, StoreError> rev::store(const Connection& conn, Rev revision) {
  auto st = conn.prepare(
      "INSERT INTO meta(key, value) VALUES('rev', ?1) ON CONFLICT(key) DO UPDATE SET value = "
      "excluded.value");
  if (!st) return std::unexpected(st.error());
  if (auto b = st->bind(1, std::to_string(revision)); !b) return std::unexpected(b.error());
  if (auto r = st->run(); !r) return std::unexpected(r.error());
  return conn.changes();
}

}  // namespace orvel::store
