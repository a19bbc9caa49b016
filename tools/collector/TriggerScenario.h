#pragma once

#include <filesystem>
#include <optional>

#include <nlohmann/json.hpp>

#include "collector/Collector.h"

namespace pulsegram::collector {

/// What the collector answers to the trigger and active pop-up endpoints, so that a host can be
/// driven through triggers and pop-ups over real HTTP. A scenario is a JSON object, each part optional:
///
///   {
///     "watchList": {"surveyTriggerEvents": [{"eventName": "purchase", "featureId": "s-1"}],
///                   "richPushTriggerEvents": [...]},
///     "actions": {"purchase": [{"actionType": "Survey", "forEventName": "purchase",
///                               "surveyId": "s-1"}]},
///     "pendingActions": [ ...actions like those above... ],
///     "activeInAppPopUps": [{"notificationId": "n-1", "campaignId": "c-1",
///                            "imageURL": "https://example.com/p.png",
///                            "actions": [{"name": "Go", "value": "go", "index": 0}]}]
///   }
///
/// The watch-list endpoint answers {"status": "SUCCESS"} with the watch list's two lists; the
/// actions endpoint answers with the actions listed under the request's "triggerEventName"
/// (none when it has no entry); the pending-actions endpoint with "pendingActions"; the active pop-ups
/// endpoint with "activeInAppPopUps" as "inAppPopUps". The parts are sent as written, so a scenario can also
/// describe malformed lists. Immutable.
class TriggerScenario {
 public:
  /// Throws std::invalid_argument, saying what is wrong, unless `document` is an object whose
  /// "watchList" is an object, "actions" an object of arrays, "pendingActions" and "activeInAppPopUps"
  /// arrays.
  explicit TriggerScenario(nlohmann::json document);

  /// Reads a scenario file. Throws std::invalid_argument when it can't be read or parsed.
  static TriggerScenario fromFile(const std::filesystem::path& file);

  /// The answer to `request` when it is for a trigger endpoint; nullopt for any other.
  std::optional<Reply> replyTo(const RecordedRequest& request) const;

  /// A responder for `Collector::setResponder` that answers as `replyTo`.
  Collector::Responder responder() const;

 private:
  nlohmann::json document_;
};

}  // namespace pulsegram::collector
