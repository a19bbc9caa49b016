/*
 * Answers the four trigger and pop-up endpoints from a JSON scenario document checked once at
 * construction. The constructor checks only the types of the top-level parts, so replyTo can read
 * them with defaults and no further checks while the lists' contents go out as written. fromFile
 * reads and parses a file, then hands it to the constructor; responder wraps a copy in a shared
 * pointer so the callable outlives this object. Any other endpoint gets nullopt, leaving the
 * answer to the collector.
 */
#include "collector/TriggerScenario.h"

#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>

namespace pulsegram::collector {
namespace {

// Starts from {"status":"SUCCESS"} and copies each field in, so {"triggerActions": []} becomes
// {"status":"SUCCESS","triggerActions":[]}; a field named "status" would replace it.
nlohmann::json successWith(nlohmann::json fields) {
  nlohmann::json body{{"status", "SUCCESS"}};
  for (auto& [key, value] : fields.items()) body[key] = std::move(value);
  return body;
}

}  // namespace

TriggerScenario::TriggerScenario(nlohmann::json document) : document_(std::move(document)) {
  if (!document_.is_object()) throw std::invalid_argument("a trigger scenario is a JSON object");
  if (document_.contains("watchList") && !document_["watchList"].is_object()) {
    throw std::invalid_argument("\"watchList\" must be an object");
  }
  if (document_.contains("actions")) {
    if (!document_["actions"].is_object()) throw std::invalid_argument("\"actions\" must be an object");
    for (const auto& [name, actions] : document_["actions"].items()) {
      if (!actions.is_array())
        throw std::invalid_argument("\"actions\" of \"" + name + "\" must be an array");
    }
  }
  // An absent part passes here; replyTo then answers with an empty array for it.
  for (const char* list : {"pendingActions", "activeInAppPopUps"}) {
    if (document_.contains(list) && !document_[list].is_array()) {
      throw std::invalid_argument("\"" + std::string(list) + "\" must be an array");
    }
  }
}

TriggerScenario TriggerScenario::fromFile(const std::filesystem::path& file) {
  std::ifstream input(file, std::ios::binary);
  if (!input) throw std::invalid_argument("can't read " + file.string());
  std::ostringstream text;
  text << input.rdbuf();
  // Parsing without exceptions yields a discarded value for bad JSON, turned into invalid_argument
  // so callers catch a single type.
  auto document = nlohmann::json::parse(text.str(), nullptr, false);
  if (document.is_discarded()) throw std::invalid_argument(file.string() + " is not JSON");
  return TriggerScenario(std::move(document));
}

std::optional<Reply> TriggerScenario::replyTo(const RecordedRequest& request) const {
  if (request.endpoint == "fetchTriggerWatchEventsList") {
    // Without "watchList" both lists come back empty, and a list missing inside it defaults to []
    // on its own.
    auto lists = document_.value("watchList", nlohmann::json::object());
    return Reply::json(successWith(
        {{"surveyTriggerEvents", lists.value("surveyTriggerEvents", nlohmann::json::array())},
         {"richPushTriggerEvents", lists.value("richPushTriggerEvents", nlohmann::json::array())}}));
  }
  if (request.endpoint == "fetchActionsForTriggerEvent") {
    // The body is parsed here, since a collector that keeps only counts parses nothing.
    auto body = nlohmann::json::parse(request.body, nullptr, false);
    auto actions = nlohmann::json::array();
    auto byName = document_.find("actions");
    if (byName != document_.end() && body.is_object() && body.contains("triggerEventName") &&
        body["triggerEventName"].is_string()) {
      actions = byName->value(body["triggerEventName"].get<std::string>(), nlohmann::json::array());
    }
    return Reply::json(successWith({{"triggerActions", std::move(actions)}}));
  }
  if (request.endpoint == "fetchPendingActions") {
    return Reply::json(
        successWith({{"triggerActions", document_.value("pendingActions", nlohmann::json::array())}}));
  }
  if (request.endpoint == "fetchActiveinAppPopUp") {
    return Reply::json(
        successWith({{"inAppPopUps", document_.value("activeInAppPopUps", nlohmann::json::array())}}));
  }
  return std::nullopt;
}

Collector::Responder TriggerScenario::responder() const {
  // The document is copied once here; every copy of the returned callable shares it.
  auto scenario = std::make_shared<const TriggerScenario>(*this);
  return [scenario](const RecordedRequest& request) { return scenario->replyTo(request); };
}

}  // namespace pulsegram::collector
