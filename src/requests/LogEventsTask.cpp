#include "requests/LogEventsTask.h"

#include "platform/Bundle.h"
#include "platform/Uuid.h"
#include "requests/RequestIdentity.h"

namespace pulsegram {

namespace {

std::string render(const std::vector<Event>& events) {
  std::string rendered;
  for (const auto& event : events) {
    if (!rendered.empty()) rendered += ',';
    rendered += event.renderedParams();
  }
  return rendered;
}

}  // namespace

LogEventsTask::LogEventsTask(const std::vector<Event>& events) : LogEventsTask(render(events), 0) {}

LogEventsTask LogEventsTask::fromRenderedEvents(std::string_view renderedEvents) {
  return LogEventsTask(renderedEvents, 0);
}

// The events go in as the texts they were rendered to, so a batch of a thousand is written
// once rather than built as a tree and written again.
LogEventsTask::LogEventsTask(std::string_view renderedEvents, int)
    : loggedAtTime_(platform::now()), idempotencyId_(platform::newUuidString()) {
  auto rest = nlohmann::json::object();
  rest["idempotencyId"] = idempotencyId_;
  RequestIdentity::current().putInto(rest);
  putIfPresent(rest, "appVersion", platform::Bundle::main().string("CFBundleShortVersionString"));
  // The keys before "events" and those after it, so that the text is exactly what writing the
  // whole object would give (keys in order).
  auto before = nlohmann::json::object();
  for (auto it = rest.begin(); it != rest.end() && it.key() < "events";) {
    before[it.key()] = std::move(it.value());
    it = rest.erase(it);
  }
  // Everything in them was repaired where it entered; replacing is only a last guard.
  const auto beforeText = before.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  const auto afterText = rest.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);

  body_.reserve(beforeText.size() + afterText.size() + renderedEvents.size() + 16);
  body_.assign(beforeText, 0, beforeText.size() - 1);  // without its closing brace
  if (!before.empty()) body_ += ',';
  body_ += "\"events\":[";
  body_ += renderedEvents;
  body_ += ']';
  if (!rest.empty()) body_ += ',';
  body_.append(afterText, 1);  // without its opening brace
}

const nlohmann::json& LogEventsTask::params() const {
  std::call_once(parsed_, [&] { params_ = nlohmann::json::parse(body_, nullptr, false); });
  return params_;
}

}  // namespace pulsegram
