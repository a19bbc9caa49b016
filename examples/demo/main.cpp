// A small host program: it runs the development collector on a loopback port, points the
// library at it, and goes through what a real application does in its first minute.
#include <pulsegram/Host.h>
#include <pulsegram/Pulsegram.h>
#include <pulsegram/PushPlatform.h>
#include <pulsegram/RichPush.h>
#include <pulsegram/Screens.h>
#include <pulsegram/UserContext.h>

#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "collector/Collector.h"
#include "collector/TriggerScenario.h"

using namespace std::chrono_literals;

namespace {

// Linux has no push service of its own: this one stands in for the host's. It hands over a
// token as soon as the library registers, and lets the user allow notifications.
class DemoPushService final : public pulsegram::host::PushPlatform {
 public:
  void registerForRemoteNotifications() override {
    const std::uint8_t token[] = {0x5e, 0x0c, 0x19, 0xa4, 0x00, 0x7f, 0xff, 0x31};
    std::cout << "  (push service: registered, handing over the device token)\n";
    pulsegram::Pulsegram::shared()->didRegisterForRemoteNotificationsWithDeviceToken(token);
  }
  void getNotificationSettings(
      std::function<void(const pulsegram::host::NotificationSettings&)> completion) override {
    completion({});  // not asked yet
  }
  void requestAuthorization(
      const pulsegram::host::AuthorizationOptions& options,
      std::function<void(bool, const std::optional<pulsegram::PlatformError>&)> completion) override {
    std::cout << "  (push service: the user is asked to allow" << (options.alert ? " alerts" : "")
              << (options.badge ? ", badges" : "") << (options.sound ? ", sounds" : "")
              << ", and allows them)\n";
    completion(true, std::nullopt);
  }
};

// Presses `button` on the pop-up the headless UI shows, once it shows one (pop-ups arrive on
// the library's main queue, after their server call).
bool press(pulsegram::host::PopUpButton button) {
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pulsegram::host::pressHeadlessPopUpButton(button)) return true;
    std::this_thread::sleep_for(20ms);
  }
  std::cout << "  (no pop-up appeared in time)\n";
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  // --stay: keep the collector and its debug view up after the demo, until Enter.
  // --ask-consent: start as an application that asks the user first; grant after a few events.
  bool stay = false;
  bool askConsent = false;
  for (int i = 1; i < argc; ++i) {
    const std::string option = argv[i];
    if (option == "--stay") {
      stay = true;
    } else if (option == "--ask-consent") {
      askConsent = true;
    } else {
      std::cerr << "usage: pulsegram_demo [--stay] [--ask-consent]\n";
      return 2;
    }
  }
  pulsegram::collector::Collector::Options options;
  options.debugView = true;
  pulsegram::collector::Collector collector(options);
  if (!collector.start()) {
    std::cerr << "Could not start the local collector.\n";
    return 1;
  }
  std::cout << "Local collector listening on " << collector.origin() << "\n";
  std::cout << "Debug view (open it in a browser): " << collector.origin() << "/\n";
  // The server watches "upgrade_viewed": it starts a survey and a rich-push campaign. One in-app
  // pop-up is active. Their images are the collector's placeholder.
  std::string scenario = R"({
    "watchList": {
      "surveyTriggerEvents": [{"eventName": "upgrade_viewed", "featureId": "survey-pricing"}],
      "richPushTriggerEvents": [{"eventName": "upgrade_viewed", "featureId": "campaign-yearly"}]
    },
    "actions": {
      "upgrade_viewed": [
        {"actionType": "Survey", "forEventName": "upgrade_viewed", "surveyId": "survey-pricing"},
        {"actionType": "RichPushCampaign", "forEventName": "upgrade_viewed", "richPushCampaignId": "campaign-yearly",
         "inAppPopUp": {"notificationId": "popup-yearly", "campaignId": "campaign-yearly",
                        "imageURL": "IMAGES/yearly.png",
                        "actions": [{"name": "Switch to yearly", "value": "plan:yearly", "index": 0}]}}
      ]
    },
    "activeInAppPopUps": [
      {"notificationId": "popup-welcome", "campaignId": "campaign-welcome",
       "imageURL": "IMAGES/welcome.png",
       "actions": [{"name": "Take the tour", "value": "open:tour", "index": 0},
                   {"name": "Later", "value": "dismiss", "index": 1}]}
    ]
  })";
  for (auto at = scenario.find("IMAGES"); at != std::string::npos; at = scenario.find("IMAGES")) {
    scenario.replace(at, 6, collector.origin() + "/images");
  }
  collector.setResponder(pulsegram::collector::TriggerScenario(nlohmann::json::parse(scenario)).responder());

  // The library's data lives in a directory of the demo's own, fresh on every run.
  auto pattern = (std::filesystem::temp_directory_path() / "pulsegram-demo-XXXXXX").string();
  std::filesystem::path dataDirectory = mkdtemp(pattern.data());
  pulsegram::host::setDataDirectory(dataDirectory);
  pulsegram::host::setBundleInfo({{"CFBundleIdentifier", "io.pulsegram.demo"},
                                  {"CFBundleName", "Pulsegram Demo"},
                                  {"CFBundleShortVersionString", "2.4.0"}});
  auto base = collector.baseUrl();
  if (!pulsegram::host::setBaseURLs({base, base, base, collector.baseUrl("sdk/v3/")})) {
    std::cerr << "The collector's address was refused.\n";
    return 1;
  }
  pulsegram::host::setPrintHandler(
      [](std::string_view line) { std::cout << "  [pulsegram] " << line << "\n"; });

  // What the server asks for after a watched event reaches the host here (surveys are the
  // host's to show).
  std::mutex actionsMutex;
  std::condition_variable actionsArrived;
  std::vector<pulsegram::host::TriggerAction> actions;
  pulsegram::host::addTriggerActionObserver([&](const pulsegram::host::TriggerAction& action) {
    std::lock_guard lock(actionsMutex);
    actions.push_back(action);
    actionsArrived.notify_all();
  });

  pulsegram::host::setPushPlatform(std::make_shared<DemoPushService>());

  // The user is asked before anything is sent: until then events are kept on this machine.
  pulsegram::host::setConsentRequired(askConsent);

  auto pulsegram = pulsegram::Pulsegram::shared();
  std::cout << "\nConfiguring for app \"demo-app\"...\n";
  pulsegram->configure("demo-app", pulsegram::OrganizationId{"dev-demo"});

  std::cout << "Logging events...\n";
  pulsegram->log("screen_view", {{"screen", "home"}, {"load_ms", 182}});
  pulsegram->log("purchase", {{"sku", "PRO-1Y"},
                              {"price", 59.99},
                              {"currency", "EUR"},
                              {"trial", false},
                              {"purchased_at", std::chrono::system_clock::now()}});
  pulsegram->log("this_event_name_is_a_little_too_long_to_keep");
  pulsegram->log("bad_value", {{"tags", pulsegram::Value::Array{"a", "b"}}});

  if (askConsent) {
    std::cout << "Consent is pending; flushing sends nothing...\n";
    (void)pulsegram::flush(1s);  // false at once: nothing may leave yet
    std::cout << "  the collector has received " << collector.requestCount() << " requests over "
              << collector.connectionCount() << " connections\n";
    std::cout << "The user agrees...\n";
    (void)pulsegram::host::grantConsent();  // false only when the choice could not be stored
    const bool sent = pulsegram::flush(15s);
    std::cout << "  " << (sent ? "sent" : "not all sent yet") << ": the collector has received "
              << collector.requestCount() << " requests, " << collector.requestCount("logEvents")
              << " of them log-events\n";
  }

  std::cout << "Signing in user-42...\n";
  pulsegram->setUserId("user-42");
  std::cout << "Describing the user...\n";
  pulsegram->set("Ada Lovelace", pulsegram::UserAttribute::name);
  pulsegram->set("ada@example.com", pulsegram::UserAttribute::emailId);
  pulsegram->set(std::chrono::sys_days{std::chrono::year{1815} / 12 / 10},
                 pulsegram::UserAttribute::dateOfBirth);
  pulsegram->set(3, "seats");
  pulsegram->set(true, "beta_tester");
  pulsegram->set(pulsegram::Value::Array{"admin"}, "roles");
  std::cout << "Asking for notification permission...\n";
  pulsegram->requestUserNotificationsPermission();
  std::cout << "Receiving two notifications (banners shown by the headless UI)...\n";
  pulsegram->handleRemoteNotification(
      {{"aps", pulsegram::Parameters{{"alert", "Your export is ready"}}}, {"notificationId", "note-1001"}},
      true);
  // An alert given as a dictionary shows no banner, but is acknowledged all the same.
  const pulsegram::Parameters digest{{"title", "Weekly digest"}, {"body", "3 new comments"}};
  pulsegram->handleRemoteNotification(
      {{"aps", pulsegram::Parameters{{"alert", digest}}}, {"notificationId", "note-1002"}}, true);
  // In-app pop-ups go over whatever screen is visible (here: the headless UI, which prints them);
  // the host hears which button the user pressed.
  pulsegram::RichPush::shared()->handle(
      true, [](const std::string& campaign, const std::string& name, const std::string& value) {
        std::cout << "  the user pressed \"" << name << "\" (" << value << ") in " << campaign << "\n";
      });
  std::cout << "Going to the background and back (active pop-ups load)...\n";
  pulsegram::host::applicationWillResignActive();
  pulsegram::host::applicationDidBecomeActive();
  press(pulsegram::host::PopUpButton::action1);

  bool flushed = pulsegram::flush(15s);

  // The watch list was fetched at configuration (events logged before it arrives start nothing).
  std::cout << "Logging a watched event...\n";
  pulsegram->log("upgrade_viewed", {{"plan", "yearly"}});
  {
    std::unique_lock lock(actionsMutex);
    if (!actionsArrived.wait_for(lock, 5s, [&] { return actions.size() >= 2; })) {
      std::cout << "  (the server's actions did not arrive in time)\n";
    }
    for (const auto& action : actions) {
      std::cout << "  the server asks for a " << action.at("actionType") << ":";
      for (const auto& [key, value] : action) {
        if (key != "actionType") std::cout << " " << key << "=" << value;
      }
      std::cout << "\n";
    }
  }
  // The campaign's pop-up shows at once; the user closes it.
  press(pulsegram::host::PopUpButton::close);
  flushed = pulsegram::flush(15s) && flushed;
  auto context = pulsegram::UserContext::shared();
  std::cout << "\nFlushed: " << (flushed ? "yes" : "no (timed out)") << "\n";
  std::cout << "User: " << context->userId().value_or("-") << " (" << context->loginMechanism().value_or("-")
            << "), signature " << context->deviceAppSignature().value_or("-") << "\n";

  auto requests = collector.requests();
  std::map<std::string, int> perEndpoint;
  for (const auto& request : requests) ++perEndpoint[request.endpoint];
  std::cout << "\nThe collector received " << requests.size() << " requests:\n";
  for (const auto& [endpoint, count] : perEndpoint) std::cout << "  " << endpoint << ": " << count << "\n";
  // Show the log-events body that carried the most events.
  const pulsegram::collector::RecordedRequest* fullest = nullptr;
  for (const auto& request : requests) {
    if (request.endpoint != "logEvents" || !request.json) continue;
    if (!fullest || request.json->value("events", nlohmann::json::array()).size() >
                        fullest->json->value("events", nlohmann::json::array()).size()) {
      fullest = &request;
    }
  }
  if (fullest) std::cout << "\nOne log-events body:\n" << fullest->json->dump(2) << "\n";
  std::cout << "\nDevice tokens received:";
  for (const auto& token : collector.deviceTokens()) std::cout << " " << token;
  std::cout << "\nNotifications acknowledged:";
  for (const auto& id : collector.acknowledgedNotificationIds()) std::cout << " " << id;
  std::cout << "\n";
  // And the last device-attributes and user-attributes bodies.
  for (const char* endpoint : {"logDeviceAttributes", "logUserAttributes"}) {
    auto sent = collector.requests(endpoint);
    if (!sent.empty() && sent.back().json) {
      std::cout << "\nThe last " << endpoint << " body:\n" << sent.back().json->dump(2) << "\n";
    }
  }
  // The library's threads end and its files close before its data directory goes.
  const bool shutDown = pulsegram::shutdown(5s);
  std::cout << "\nShut down: " << (shutDown ? "yes" : "no (something was left for a later run)") << "\n";
  std::error_code ignored;
  std::filesystem::remove_all(dataDirectory, ignored);
  if (stay) {
    std::cout << "\nThe debug view stays at " << collector.origin() << "/ until you press Enter.\n";
    std::string line;
    std::getline(std::cin, line);
  }
  return flushed ? 0 : 1;
}
