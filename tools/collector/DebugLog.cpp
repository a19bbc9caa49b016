/*
 * Records each request and its reply as a numbered JSON entry and serves those entries to readers
 * that poll by number or wait for news. Each entry's text is written once: append builds it
 * outside the lock, then under mutex_ gives it the next number, marks duplicates through
 * firstByKey_ and trims the deque to kMaxEntries. textsSince finds entries by binary search, since
 * numbers rise along the deque; since and sinceText turn those texts into a JSON object or join
 * them as text. waitForNewer, pause, clear and stop share changed_, and stopped_ starts true, so
 * every wait ends at once until start is called.
 */
#include "collector/DebugLog.h"

#include "collector/Collector.h"

#include <algorithm>

namespace pulsegram::collector {
namespace {

// The return after the switch covers a value outside the three listed kinds.
const char* connectionName(Reply::Connection connection) {
  switch (connection) {
    case Reply::Connection::answer: return "answer";
    case Reply::Connection::drop: return "drop";
    case Reply::Connection::truncate: return "truncate";
  }
  return "answer";
}

}  // namespace

void DebugLog::append(const RecordedRequest& request, const Reply& reply) {
  nlohmann::json entry{
      {"time",
       std::chrono::duration_cast<std::chrono::milliseconds>(request.receivedAt.time_since_epoch()).count()},
      {"method", request.method},
      {"path", request.path},
      {"endpoint", request.endpoint},
      {"answer",
       {{"connection", connectionName(reply.connection)},
        {"status", reply.status},
        {"delayMs", reply.delay.count()}}},
      {"size", request.body.size()},
  };
  // Stays empty unless the body is a JSON object with a string "idempotencyId"; an empty key means
  // the entry takes no part in duplicate tracking.
  std::string duplicateKey;
  // A body over kMaxBodyBytes is never parsed: it goes the non-JSON way and keeps only its first
  // kMaxBodyBytes bytes, flagged bodyCut; a 70,000-byte body keeps 65,536.
  const bool cut = request.body.size() > kMaxBodyBytes;
  auto body = cut ? nlohmann::json(nlohmann::json::value_t::discarded)
                  : nlohmann::json::parse(request.body, nullptr, false);
  if (!body.is_discarded()) {
    if (body.is_object() && body.contains("idempotencyId") && body["idempotencyId"].is_string()) {
      const auto id = body["idempotencyId"].get<std::string>();
      entry["idempotencyId"] = id;
      // The newline keeps endpoint and id apart in one key, so the same id sent to two endpoints
      // counts as two different requests.
      duplicateKey = request.endpoint + "\n" + id;
    }
    entry["body"] = std::move(body);
  } else if (!request.body.empty()) {
    // Shown as text; bytes that aren't UTF-8 are replaced when the entry is written out.
    entry["bodyText"] = request.body.substr(0, kMaxBodyBytes);
    if (cut) entry["bodyCut"] = true;
  }

  {
    std::lock_guard lock(mutex_);
    // Numbers start at 1 and are given out under the lock, so they rise along the deque, which the
    // binary search in textsSince needs.
    const auto seq = ++latest_;
    entry["seq"] = seq;
    if (!duplicateKey.empty()) {
      // emplace keeps the first number for a key: if entries 5 and 9 share a key, entry 9 gets
      // "duplicateOf": 5.
      const auto [first, isNew] = firstByKey_.emplace(duplicateKey, seq);
      if (!isNew) entry["duplicateOf"] = first->second;
    }
    entries_.push_back({seq,
                        std::make_shared<const std::string>(
                            entry.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)),
                        std::move(duplicateKey)});
    if (entries_.size() > kMaxEntries) {
      const auto& oldest = entries_.front();
      // The key is erased only while it still maps to this entry's number, so a key whose first
      // entry is gone is forgotten and its next request counts as new.
      if (auto found = firstByKey_.find(oldest.duplicateKey);
          found != firstByKey_.end() && found->second == oldest.seq) {
        firstByKey_.erase(found);
      }
      entries_.pop_front();
    }
  }
  // Notified after the lock is released, so woken waiters don't block on it straight away.
  changed_.notify_all();
}

std::vector<DebugLog::Text> DebugLog::textsSince(std::uint64_t since, std::size_t limit,
                                                 std::uint64_t& latest) const {
  std::vector<Text> texts;
  std::lock_guard lock(mutex_);
  // Read under the same lock as the entries; when `limit` cuts the list short, latest is above the
  // last number returned, so the caller knows to ask again.
  latest = latest_;
  // Numbers only grow along the deque.
  auto it = std::upper_bound(entries_.begin(), entries_.end(), since,
                             [](std::uint64_t seq, const Entry& entry) { return seq < entry.seq; });
  // Copies only the shared pointers, not the texts.
  for (; it != entries_.end() && texts.size() < limit; ++it) texts.push_back(it->text);
  return texts;
}

nlohmann::json DebugLog::since(std::uint64_t since, std::size_t limit) const {
  std::uint64_t latest = 0;
  auto requests = nlohmann::json::array();
  for (const auto& text : textsSince(since, limit, latest)) requests.push_back(nlohmann::json::parse(*text));
  return {{"latest", latest}, {"requests", std::move(requests)}};
}

std::string DebugLog::sinceText(std::uint64_t since, std::size_t limit, Form form) const {
  std::uint64_t latest = 0;
  const auto texts = textsSince(since, limit, latest);
  // 40 bytes for the wrapper and the number, plus one separator byte per entry.
  std::size_t size = 40;
  for (const auto& text : texts) size += text->size() + 1;
  std::string answer;
  answer.reserve(size);
  if (form == Form::lines) {
    answer += "{\"latest\":" + std::to_string(latest) + "}\n";
    for (const auto& text : texts) answer.append(*text).push_back('\n');
    return answer;
  }
  // Keys in the order writing the object out would give them.
  answer += "{\"latest\":" + std::to_string(latest) + ",\"requests\":[";
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) answer += ',';
    answer += *texts[i];
  }
  answer += "]}";
  return answer;
}

std::uint64_t DebugLog::latest() const {
  std::lock_guard lock(mutex_);
  return latest_;
}

std::optional<std::uint64_t> DebugLog::waitForNewer(std::uint64_t seen,
                                                    std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  const auto clears = clears_;
  // The clears_ snapshot lets a clear wake waiters although latest_ did not grow; on timeout
  // latest_ is returned anyway, equal to `seen` when nothing arrived.
  changed_.wait_for(lock, timeout, [&] { return stopped_ || latest_ > seen || clears_ != clears; });
  if (stopped_) return std::nullopt;
  return latest_;
}

bool DebugLog::pause(std::chrono::milliseconds duration) const {
  std::unique_lock lock(mutex_);
  // wait_for returns true only when stopped_ became true, so the negation is true when the whole
  // duration passed.
  return !changed_.wait_for(lock, duration, [&] { return stopped_; });
}

void DebugLog::clear() {
  {
    std::lock_guard lock(mutex_);
    entries_.clear();
    firstByKey_.clear();
    // Numbers are not reset, so a reader's `since` stays meaningful; the counter tells waiters a
    // clear happened.
    ++clears_;
  }
  changed_.notify_all();
}

void DebugLog::start() {
  std::lock_guard lock(mutex_);
  stopped_ = false;
}

void DebugLog::stop() {
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
  }
  changed_.notify_all();
}

}  // namespace pulsegram::collector
