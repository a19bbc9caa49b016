/*
 * Tests the rich-push pop-up controller against a test collector and an image server. It covers
 * which active pop-ups are loaded and shown, how the shown-id cache fills and clears, the
 * any-screen mode, campaigns posted by the trigger manager, where a pop-up is presented, and how
 * its buttons and image behave. RichPushTest answers the pop-up endpoint from an ActivePopUps
 * record that the test changes through serve. It can hold those answers until a given number of
 * loads has arrived. Presented screens are read from the headless window. An empty sync on the
 * main queue is used to wait out work already queued there.
 */
#include <pulsegram/RichPush.h>

#include <condition_variable>

#include "collector/TriggerScenario.h"
#include "interface/RoadFixture.h"
#include "platform/DispatchQueue.h"
#include "platform/HeadlessScreens.h"
#include "platform/NotificationCenter.h"
#include "platform/Screens.h"
#include "platform/UserDefaults.h"
#include "rich_push/PopUpScreen.h"
#include "rich_push/RichPushCache.h"
#include "rich_push/RichPushInternal.h"
#include "support/HttpTestServer.h"
#include "triggers/TriggerEventManager.h"

namespace pulsegram {
namespace {

using namespace std::chrono_literals;
using testing::json;

// Only requests to this endpoint are answered from ActivePopUps; the responder returns nullopt for
// all others.
constexpr const char* kPopUps = "fetchActiveinAppPopUp";
// The body every image URL serves. It is built from a pointer and an explicit length of 27, so its
// size counts every byte given, and a loaded view's imageBytes is compared with that size.
const std::string kPng("\x89PNG\r\n\x1a\n-not-really-pixels-", 27);

// The active pop-ups the collector serves, changed by the test between loads. Shared with the
// server's threads, which may hold an answer until the test has started a given number of loads.
struct ActivePopUps {
  std::mutex mutex;  // guards the fields below
  std::condition_variable changed;
  json list = json::array();
  std::size_t holdUntil = 0;  // answer no load before this many have arrived
  // Loads counted so far. Compared with holdUntil, it keeps every held answer back until enough
  // loads have arrived.
  std::size_t arrived = 0;
};

class RichPushTest : public testing::RoadTest {
 protected:
  // The responder captures the shared record by value, so server threads keep it alive. It is
  // installed before configure runs.
  void SetUp() override {
    RoadTest::SetUp();
    collector.setResponder(
        [active = active_](const collector::RecordedRequest& request) -> std::optional<collector::Reply> {
          if (request.endpoint != kPopUps) return std::nullopt;
          std::unique_lock lock(active->mutex);
          // Each arrival wakes the waiting handlers. Once the count reaches holdUntil, every held
          // load proceeds; with holdUntil 0 the wait passes at once.
          ++active->arrived;
          active->changed.notify_all();
          // Bounded, so that a failing test can't hang the server.
          active->changed.wait_for(lock, 20s, [&] { return active->arrived >= active->holdUntil; });
          // The list is read under the lock and after the wait, so a held load answers with
          // whatever serve set last.
          return collector::Reply::json(json{{"status", "SUCCESS"}, {"inAppPopUps", active->list}});
        });
    Pulsegram::shared()->configure("app");
  }

  // Replaces the whole served list under the mutex; each pop-up gets a single action, named Go, at
  // index 0.
  void serve(std::initializer_list<const char*> ids) {
    std::lock_guard lock(active_->mutex);
    active_->list = json::array();
    for (const char* id : ids)
      active_->list.push_back(popUp(id, json::array({{{"name", "Go"}, {"value", "go"}, {"index", 0}}})));
  }

  // The campaign id is the notification id prefixed with "campaign-", and the image URL is the
  // image server's base URL followed by the id and ".png". For example, id A gives campaign-A and
  // A.png.
  json popUp(const std::string& id, json actions = json::array()) const {
    return {{"notificationId", id},
            {"campaignId", "campaign-" + id},
            {"imageURL", images_.baseURL() + id + ".png"},
            {"actions", std::move(actions)}};
  }

  // The model a pop-up's JSON describes (the test fails when it describes none).
  static InAppPopUpModel modelOf(const json& description) {
    // On failure the test is marked failed and an empty model is returned, so the caller can still
    // go on.
    auto model = InAppPopUpModel::from(description);
    EXPECT_TRUE(model) << description.dump();
    return model.value_or(InAppPopUpModel{});
  }

  static std::shared_ptr<host::ViewController> root() { return platform::keyWindow()->rootViewController(); }

  // The notification ids of the pop-ups the headless window presents, bottom to top.
  static std::vector<std::string> presentedIds() {
    std::vector<std::string> ids;
    for (const auto& screen : platform::headlessPresentedScreens()) {
      // A reference dynamic_cast throws std::bad_cast if a presented screen is not a PopUpScreen.
      ids.push_back(dynamic_cast<const PopUpScreen&>(*screen).model().notificationId);
    }
    return ids;
  }

  static bool waitForPresented(std::size_t count) {
    // Waits for at least count screens, not exactly count.
    return testing::waitUntil([&] { return platform::headlessPresentedScreens().size() >= count; });
  }

  // Shared with the responder closure installed in SetUp.
  std::shared_ptr<ActivePopUps> active_ = std::make_shared<ActivePopUps>();
  // Image server answering every request with kPng as a 200 image/png reply.
  testing::HttpTestServer images_{testing::HttpTestServer::reply(200, kPng, "image/png")};
};

// A shown, B presented; nothing new clears the cache; then A again. Each shown pop-up is
// acknowledged, its image loaded.
TEST_F(RichPushTest, ShowsEachActivePopUpOnceThenStartsOver) {
  // A is marked shown beforehand, so the first load presents only B and records B as shown.
  serve({"A", "B"});
  RichPushCache::shared().add("A");
  RichPush::shared()->handle(root(), nullptr);
  ASSERT_TRUE(waitForPresented(1));
  EXPECT_EQ(presentedIds(), std::vector<std::string>{"B"});
  EXPECT_TRUE(RichPushCache::shared().isShownNotificaitonId("B"));

  // Every active id is now shown, so this load presents nothing. It empties the cache and removes
  // its stored value.
  RichPush::shared()->handle(root(), nullptr);
  ASSERT_TRUE(testing::waitUntil([] { return !RichPushCache::shared().isShownNotificaitonId("A"); }));
  EXPECT_FALSE(RichPushCache::shared().isShownNotificaitonId("B"));
  EXPECT_EQ(platform::UserDefaults::standard().value(RichPushCache::userDefaultsKey), std::nullopt);

  // With the cache empty, A is shown again, on top of B.
  RichPush::shared()->handle(root(), nullptr);
  ASSERT_TRUE(waitForPresented(2));
  EXPECT_EQ(presentedIds(), (std::vector<std::string>{"B", "A"}));
  ASSERT_TRUE(flush(20s));
  // One acknowledgement for each presented pop-up: B and A.
  EXPECT_EQ(collector.acknowledgedNotificationIds().size(), 2u);
  // The top screen is A's. Its view must end up holding every byte the image server sent.
  const auto* shown =
      dynamic_cast<const platform::HeadlessPopUpView*>(platform::headlessPresentedScreens()[1]->view().get());
  ASSERT_NE(shown, nullptr);
  EXPECT_TRUE(testing::waitUntil([&] { return shown->state().imageBytes == kPng.size(); }));
}

TEST_F(RichPushTest, OfTwoLoadsBackToBackOnlyTheSecondShows) {
  // holdUntil 2 keeps the first load's answer back until the second load arrives, so the two
  // answers come back to back.
  serve({"A"});
  {
    std::lock_guard lock(active_->mutex);
    active_->holdUntil = 2;
  }
  RichPush::shared()->handle(root(), nullptr);
  RichPush::shared()->handle(root(), nullptr);
  ASSERT_TRUE(waitForPresented(1));
  // Waits for exactly one "Pre Loaded" line, then drains the main queue so that a late
  // presentation from the other load would already appear.
  ASSERT_TRUE(testing::waitUntil([&] { return countLines(printed, "Pre Loaded:") == 1; }));
  platform::DispatchQueue::main()->sync([] {});
  EXPECT_EQ(presentedIds(), std::vector<std::string>{"A"});
}

// Disabled: nothing is presented nor marked shown, and a load with nothing new still clears.
TEST_F(RichPushTest, DisabledPresentsNothingButStillClearsTheCache) {
  // Counts the pop-up screens made, which a disabled controller makes and then drops.
  struct Counting : host::SceneFactory {
    explicit Counting(std::shared_ptr<host::SceneFactory> wrapped) : inner(std::move(wrapped)) {}
    std::unique_ptr<host::MessageScene> makeMessageScene(const std::string& s,
                                                         const std::string& i) override {
      return inner->makeMessageScene(s, i);
    }
    std::unique_ptr<host::PopUpScene> makePopUpScene(const std::string& s, const std::string& i) override {
      // Only pop-up scenes are counted; message scenes pass straight through to the wrapped
      // factory.
      ++made;
      return inner->makePopUpScene(s, i);
    }
    std::shared_ptr<host::SceneFactory> inner;
    std::atomic<int> made{0};
  };
  // Wraps the current factory, so the scenes made are still real headless ones.
  auto counting = std::make_shared<Counting>(platform::sceneFactory());
  host::setSceneFactory(counting);
  // Disabled before the load, so the pop-up screen made for B is dropped instead of presented.
  RichPush::shared()->setEnabled(false);
  RichPushCache::shared().add("A");
  serve({"A", "B"});
  RichPush::shared()->handle(root(), nullptr);
  // One screen made shows that B was picked and built. The main-queue sync lets the drop finish
  // before B is checked as not marked shown.
  ASSERT_TRUE(testing::waitUntil([&] { return counting->made == 1; }));
  platform::DispatchQueue::main()->sync([] {});
  EXPECT_FALSE(RichPushCache::shared().isShownNotificaitonId("B"));
  // Serving only the cached A leaves nothing new, so the cache clears even while the controller is
  // disabled.
  serve({"A"});
  RichPush::shared()->handle(root(), nullptr);
  ASSERT_TRUE(testing::waitUntil([] { return !RichPushCache::shared().isShownNotificaitonId("A"); }));
  EXPECT_TRUE(presentedIds().empty());
  // Restores the shared controller and scene factory for later tests.
  RichPush::shared()->setEnabled(true);
  host::setSceneFactory(nullptr);
}

// The any-screen mode loads at every activation and presents over the visible screen.
TEST_F(RichPushTest, AnyScreenModeLoadsAtEachActivation) {
  serve({"A"});
  int handled = 0;
  // handle with true switches to the any-screen mode without loading; the load comes from the
  // activation below.
  RichPush::shared()->handle(true,
                             [&](const std::string&, const std::string&, const std::string&) { ++handled; });
  EXPECT_TRUE(RichPush::shared()->handleFromVisibleViewController());
  // No request yet: entering the mode loads nothing by itself.
  EXPECT_EQ(collector.requestCount(kPopUps), 0u);
  host::applicationDidBecomeActive();
  ASSERT_TRUE(waitForPresented(1));
  platform::DispatchQueue::main()->sync(
      [] { EXPECT_TRUE(host::pressHeadlessPopUpButton(host::PopUpButton::action1)); });
  EXPECT_EQ(handled, 1);

  // Leaving the mode drops the handler and the loads at activation.
  RichPush::shared()->handle(false,
                             [&](const std::string&, const std::string&, const std::string&) { ++handled; });
  // After leaving the mode, the activation loads nothing. Pressing a button on a pop-up presented
  // directly does not call the handler passed with false, so handled stays 1.
  EXPECT_FALSE(RichPush::shared()->handleFromVisibleViewController());
  host::applicationDidBecomeActive();
  const auto model = modelOf(popUp("B", json::array({{{"name", "Go"}, {"value", "go"}, {"index", 0}}})));
  platform::DispatchQueue::main()->sync([&] {
    RichPushInternal::presentPopUpViewController(model);
    EXPECT_TRUE(host::pressHeadlessPopUpButton(host::PopUpButton::action1));
  });
  EXPECT_EQ(handled, 1);
  ASSERT_TRUE(flush(20s));
  // Only the activation made while in the mode produced a load.
  EXPECT_EQ(collector.requestCount(kPopUps), 1u);
}

// Only rich-push campaigns the trigger manager posts as the entry object are shown, at once,
// whatever the cache says.
TEST_F(RichPushTest, TriggeredCampaignsShowOnlyFromTheEntryObject) {
  auto& center = platform::NotificationCenter::defaultCenter();
  // The entry object is the shared Pulsegram instance; the post from &other below is not acted on.
  const auto* entry = Pulsegram::shared().get();
  const auto action = [&](const char* type, const std::string& id) {
    return json{{"actionType", type},
                {"forEventName", "purchase"},
                {"richPushCampaignId", "c"},
                {"inAppPopUp", popUp(id).dump()}};
  };
  // T is already marked shown, yet it is still presented, because triggered campaigns ignore the
  // cache.
  RichPushCache::shared().add("T");
  // Survey actions are not shown even from the entry object.
  center.post(TriggerEventManager::triggerEventNotificationName, entry, action("Survey", "survey"));
  int other = 0;
  // Right action type, wrong sender.
  center.post(TriggerEventManager::triggerEventNotificationName, &other, action("RichPushCampaign", "other"));
  // Entry sender, but the campaign id is removed.
  auto noCampaignId = action("RichPushCampaign", "no-id");
  noCampaignId.erase("richPushCampaignId");
  center.post(TriggerEventManager::triggerEventNotificationName, entry, noCampaignId);
  // No forEventName, and an inAppPopUp text that is not valid JSON; this post must not show
  // anything.
  center.post(TriggerEventManager::triggerEventNotificationName, entry,
              json{{"actionType", "RichPushCampaign"}, {"richPushCampaignId", "c"}, {"inAppPopUp", "{"}});
  center.post(TriggerEventManager::triggerEventNotificationName, entry, action("RichPushCampaign", "T"));
  ASSERT_TRUE(waitForPresented(1));
  // Drains the main queue, so any wrongly accepted post would have been presented before the
  // check.
  platform::DispatchQueue::main()->sync([] {});
  EXPECT_EQ(presentedIds(), std::vector<std::string>{"T"});
}

// Without a handed-over screen the pop-up goes over the visible one; without any, it is dropped.
TEST_F(RichPushTest, PresentsOverTheVisibleScreenOrNowhere) {
  // Records what is presented on it and reports a fixed presented controller, so the presenter's
  // walk down the chain can be steered.
  struct Screen : host::ViewController {
    std::shared_ptr<host::ViewController> presentedViewController() const override { return presented; }
    void present(std::shared_ptr<host::PresentedScreen> screen, bool) override {
      shown.push_back(std::move(screen));
    }
    void dismiss(const host::PresentedScreen&, bool) override {}
    std::shared_ptr<host::ViewController> presented;
    std::vector<std::shared_ptr<host::PresentedScreen>> shown;
  };
  // A navigation controller whose visible screen is top and which presents nothing itself.
  struct Navigation : host::NavigationController {
    std::shared_ptr<host::ViewController> presentedViewController() const override { return nullptr; }
    void present(std::shared_ptr<host::PresentedScreen>, bool) override {}
    void dismiss(const host::PresentedScreen&, bool) override {}
    std::shared_ptr<host::ViewController> visibleViewController() const override { return top; }
    std::shared_ptr<host::ViewController> top;
  };
  struct Window : host::Window {
    std::shared_ptr<host::ViewController> rootViewController() const override { return root; }
    std::shared_ptr<host::ViewController> root;
  };
  // The chain is window root base, which presents navigation, whose visible screen is top. The
  // pop-up should land on top and not on base.
  auto top = std::make_shared<Screen>();
  auto navigation = std::make_shared<Navigation>();
  navigation->top = top;
  auto base = std::make_shared<Screen>();
  base->presented = navigation;
  auto window = std::make_shared<Window>();
  window->root = base;
  host::setKeyWindowProvider([window] { return window; });

  const auto model = modelOf(popUp("V"));
  platform::DispatchQueue::main()->sync([&] { RichPushInternal::presentPopUpViewController(model); });
  EXPECT_EQ(top->shown.size(), 1u);
  EXPECT_TRUE(base->shown.empty());

  // With no root there is no screen to present on, so top receives nothing more.
  window->root = nullptr;
  platform::DispatchQueue::main()->sync([&] { RichPushInternal::presentPopUpViewController(model); });
  // Resets the key window provider for later tests.
  host::setKeyWindowProvider(nullptr);
  EXPECT_EQ(top->shown.size(), 1u);
}

// The buttons follow the actions: visibility and heights by their count, titles and handler
// values by their index.
TEST_F(RichPushTest, ButtonsFollowTheActions) {
  // Row cases: with no actions, both buttons show placeholders and pressing does nothing. An
  // action at index 0 fills the first button. An action at index 1 fills the second button; the
  // first shows a placeholder, and pressing it calls the handler with empty name and value. Two
  // actions both at index 0 fill only the first button.
  struct Row {
    const char* name;
    json actions;
    platform::HeadlessPopUpView::ButtonState first;
    platform::HeadlessPopUpView::ButtonState second;
    std::optional<std::array<std::string, 2>> pressedFirst;  // the handler's name and value; none: hidden
  };
  using Pressed = std::array<std::string, 2>;
  // Each action's value is its name plus "-value", e.g. Buy gives Buy-value.
  const auto action = [](const char* name, int index) {
    return json{{"name", name}, {"value", std::string(name) + "-value"}, {"index", index}};
  };
  const auto gray = host::Color::lightGray();
  const std::vector<Row> rows{
      {"none", json::array(), {"Empty1", true, 1, gray, 0}, {"Empty2", true, 1, gray, 0}, std::nullopt},
      {"oneAt0",
       json::array({action("Buy", 0)}),
       {"Buy", false, 1, gray, 35},
       {"Empty2", true, 1, gray, 0},
       Pressed{"Buy", "Buy-value"}},
      {"oneAt1",
       json::array({action("Later", 1)}),
       {"Empty1", false, 1, gray, 35},
       {"Later", true, 1, gray, 0},
       Pressed{"", ""}},
      {"twoAt0",
       json::array({action("First", 0), action("Second", 0)}),
       {"First", false, 1, gray, 35},
       {"Empty2", false, 1, gray, 35},
       Pressed{"First", "First-value"}},
  };
  for (const auto& row : rows) {
    std::vector<std::array<std::string, 3>> handled;
    // The handler is set again for each row, so handled collects only this row's calls.
    RichPush::shared()->handle(
        root(), [&](const std::string& campaign, const std::string& name, const std::string& value) {
          handled.push_back({campaign, name, value});
        });
    const auto model = modelOf(popUp(row.name, row.actions));
    platform::DispatchQueue::main()->sync([&] { RichPushInternal::presentPopUpViewController(model); });
    auto screens = platform::headlessPresentedScreens();
    ASSERT_EQ(screens.size(), 1u) << row.name;
    const auto view = std::dynamic_pointer_cast<platform::HeadlessPopUpView>(screens[0]->view());
    ASSERT_TRUE(view) << row.name;
    const auto state = view->state();
    for (const auto& [shown, expected] :
         {std::pair{state.action1, row.first}, std::pair{state.action2, row.second}}) {
      EXPECT_EQ(shown.title, expected.title) << row.name;
      EXPECT_EQ(shown.hidden, expected.hidden) << row.name;
      EXPECT_EQ(shown.height, expected.height) << row.name;
      EXPECT_EQ(shown.borderWidth, expected.borderWidth) << row.name;
      EXPECT_EQ(shown.borderColor, expected.borderColor) << row.name;
    }
    // Each presentation must update the constraints exactly once.
    EXPECT_EQ(state.constraintUpdates, 1) << row.name;

    bool pressed = false;
    platform::DispatchQueue::main()->sync(
        [&] { pressed = host::pressHeadlessPopUpButton(host::PopUpButton::action1); });
    EXPECT_EQ(pressed, row.pressedFirst.has_value()) << row.name;
    // With nothing pressed, the pop-up is closed so the next row starts with an empty window.
    if (!row.pressedFirst) {
      EXPECT_TRUE(handled.empty()) << row.name;
      platform::DispatchQueue::main()->sync(
          [] { (void)host::pressHeadlessPopUpButton(host::PopUpButton::close); });
      continue;
    }
    // A press that reaches the handler also dismisses the pop-up.
    EXPECT_TRUE(platform::headlessPresentedScreens().empty()) << row.name;
    ASSERT_EQ(handled.size(), 1u) << row.name;
    // The handler gets the campaign id that popUp derives, then the button's name and value.
    EXPECT_EQ(handled[0], (std::array<std::string, 3>{"campaign-" + std::string(row.name),
                                                      (*row.pressedFirst)[0], (*row.pressedFirst)[1]}))
        << row.name;
  }
}

TEST_F(RichPushTest, CloseNeverCallsTheHandlerAndReappearingAcknowledgesAgain) {
  int handled = 0;
  RichPush::shared()->handle(root(),
                             [&](const std::string&, const std::string&, const std::string&) { ++handled; });
  const auto first = modelOf(popUp("under", json::array({{{"name", "Go"}, {"value", "go"}, {"index", 0}}})));
  const auto second = modelOf(popUp("over"));
  // Both presents and all three closes run in one main-queue block; the third close finds no
  // pop-up and returns false.
  platform::DispatchQueue::main()->sync([&] {
    RichPushInternal::presentPopUpViewController(first);
    RichPushInternal::presentPopUpViewController(second);
    // Closing the top one uncovers the first, which appears (and is acknowledged) again.
    EXPECT_TRUE(host::pressHeadlessPopUpButton(host::PopUpButton::close));
    EXPECT_TRUE(host::pressHeadlessPopUpButton(host::PopUpButton::close));
    EXPECT_FALSE(host::pressHeadlessPopUpButton(host::PopUpButton::close));
  });
  // Closing never calls the handler, even on "under", which has an action.
  EXPECT_EQ(handled, 0);
  ASSERT_TRUE(flush(20s));
  auto ids = collector.acknowledgedNotificationIds();
  std::sort(ids.begin(), ids.end());
  // "under" is acknowledged twice: when first presented and again when uncovered. The ids are
  // sorted because their order is not checked.
  EXPECT_EQ(ids, (std::vector<std::string>{"over", "under", "under"}));
}

TEST_F(RichPushTest, AnImageThatFailsLeavesTheViewEmptyAndIsLogged) {
  testing::CapturedRemoteLog remoteLog;
  // The image server now answers with HTML instead of an image, so loading the image fails.
  images_.setHandler(testing::HttpTestServer::reply(200, "<html></html>", "text/html"));
  const auto model = modelOf(popUp("I"));
  platform::DispatchQueue::main()->sync([&] { RichPushInternal::presentPopUpViewController(model); });
  EXPECT_TRUE(testing::waitUntil([&] { return remoteLog.contains("Could not load the pop-up image"); }));
  // Lets the main queue settle after the log line, so the view state read below is final.
  platform::DispatchQueue::main()->sync([] {});
  const auto* view =
      dynamic_cast<const platform::HeadlessPopUpView*>(platform::headlessPresentedScreens()[0]->view().get());
  EXPECT_EQ(view->state().imageBytes, 0u);
}

// A campaign among the actions pending for the user shows at the first configuration: the
// controller listens before the first fetch can answer.
using PendingCampaignTest = testing::RoadTest;

TEST_F(PendingCampaignTest, ACampaignPendingAtTheFirstConfigurationIsPresented) {
  // The image is served by the collector itself, under its images path.
  const json popUp{{"notificationId", "pending-1"},
                   {"campaignId", "c-1"},
                   {"imageURL", collector.origin() + collector::kImagesPath + "p.png"},
                   {"actions", json::array()}};
  // The scenario serves one pending rich-push action whose inAppPopUp is an object. Configuring
  // must present it without any trigger event being posted.
  collector.setResponder(collector::TriggerScenario(json{{"pendingActions",
                                                          {{{"actionType", "RichPushCampaign"},
                                                            {"forEventName", "earlier"},
                                                            {"richPushCampaignId", "c-1"},
                                                            {"inAppPopUp", popUp}}}}})
                             .responder());
  Pulsegram::shared()->configure("app");
  ASSERT_TRUE(testing::waitUntil([] { return !platform::headlessPresentedScreens().empty(); }));
  EXPECT_EQ(dynamic_cast<const PopUpScreen&>(*platform::headlessPresentedScreens()[0]).model().notificationId,
            "pending-1");
}

// The shown ids survive a restart; a stored value that is not a JSON array of text reads as none.
struct StoredRow {
  const char* name;
  platform::DefaultsValue stored;
  // The ids expected to read as shown after the stored value is loaded.
  std::vector<std::string> shown;
};

class StoredCacheTest : public testing::RoadTest, public ::testing::WithParamInterface<StoredRow> {};

// Writes the stored value, then checks what the cache reads from it. Listed ids read as shown, and
// the number 7 is not read as the text "7". Adding one id rewrites the store as a JSON array of
// the readable ids plus the new one; e.g. the Ids row gives 2 + 1 = 3 entries.
TEST_P(StoredCacheTest, ReadsTheStoredIds) {
  const auto& row = GetParam();
  platform::UserDefaults::standard().set(row.stored, RichPushCache::userDefaultsKey);
  for (const auto& id : row.shown) EXPECT_TRUE(RichPushCache::shared().isShownNotificaitonId(id)) << id;
  EXPECT_FALSE(RichPushCache::shared().isShownNotificaitonId("7"));
  RichPushCache::shared().add("new");
  auto stored = json::parse(*platform::UserDefaults::standard().string(RichPushCache::userDefaultsKey));
  EXPECT_EQ(stored.size(), row.shown.size() + 1);
}

// Row names become the parameter names in the test output.
INSTANTIATE_TEST_SUITE_P(
    Rows, StoredCacheTest,
    ::testing::Values(StoredRow{"Ids", platform::DefaultsValue(R"(["a","b",7,null])"), {"a", "b"}},
                      StoredRow{"NotJson", platform::DefaultsValue("[a"), {}},
                      StoredRow{"NotAnArray", platform::DefaultsValue(R"({"a":1})"), {}},
                      StoredRow{"NotText", platform::DefaultsValue(42.0), {}}),
    [](const auto& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace pulsegram
