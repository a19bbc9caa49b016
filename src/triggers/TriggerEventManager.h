#pragma once

#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "requests/TriggerServerCalls.h"

namespace pulsegram {

/// Turns logged events into the server's actions. It keeps the server's watch lists (which
/// event names start a survey, which a rich-push campaign), checks every logged name against
/// them, asks the server which actions a matching event starts, and posts each on the default
/// notification centre as "BR-Trigger-OnEvent" (sender: the host-facing entry object; user info:
/// the action's dictionary), at most one survey and then one campaign per answer. It also
/// fetches the actions pending for the user at configuration and at each activation.
///
/// Thread-safe. `handle` sits on the host's `log` path: it reads an immutable snapshot of the
/// lists, swapped whole when an answer arrives, and takes no lock and allocates nothing unless
/// the name is watched. Everything else is rare and takes a mutex. Answers are handled and
/// notifications posted on the transport's background queue.
class TriggerEventManager {
 public:
  static constexpr const char* triggerEventNotificationName = "BR-Trigger-OnEvent";

  /// The process's manager (never destroyed).
  static TriggerEventManager& shared();

  /// Where the trigger notification says it comes from: the entry object the host sees, asked
  /// at each post. Set once by the entry object.
  static void setNotificationSender(std::function<const void*()> sender);

  /// Keeps the app and user id (clearing the lists when the app id changes), fetches the lists
  /// and the pending actions, and registers the activation observer once per process.
  void configureWith(const std::string& appId, const std::string& userId);

  /// The user the calls are made for, from now on (the lists stay until the next answer).
  void setUserId(const std::string& userId);

  /// Asks for the watch lists; a good answer replaces both, anything else keeps them.
  void fetchTriggerEventsFromServer();

  /// Asks for the user's pending actions, unless such a request is still on its way.
  void fetchPendingActions();

  /// Checks a logged event's name against the lists and, when watched, asks for its actions.
  void handle(std::string_view eventName);

  /// The current lists (empty before the first good answer). For diagnostics and tests.
  std::vector<TriggerEvent> surveyTriggerEvents() const;
  std::vector<TriggerEvent> richPushTriggerEvents() const;

  TriggerEventManager(const TriggerEventManager&) = delete;
  TriggerEventManager& operator=(const TriggerEventManager&) = delete;

 private:
  struct WatchLists {
    std::vector<TriggerEvent> survey;
    std::vector<TriggerEvent> richPush;
  };
  struct Ids {
    std::string appId;
    std::string userId;
  };

  TriggerEventManager() = default;

  std::optional<Ids> ids() const;
  void addAppDidBecomeActiveObserver();
  void triggerActions(const std::vector<TriggerAction>& actions) const;
  static bool shouldHandle(const WatchLists& lists, std::string_view eventName);
  static std::optional<std::vector<std::string>> featureIds(const std::vector<TriggerEvent>& list,
                                                            std::string_view eventName);

  // The lists are immutable snapshots, replaced whole, in two slots: readers count themselves
  // into the current one; the writer fills the other once its readers have left, then makes it
  // current. So the log path takes no lock and allocates nothing.
  struct Slot {
    std::atomic<unsigned> readers{0};
    std::shared_ptr<const WatchLists> lists;  // null: no lists (yet)
  };
  // A reader's stay in the current slot.
  class Reading {
   public:
    explicit Reading(const TriggerEventManager& manager);
    ~Reading() { slot_->readers.fetch_sub(1); }
    Reading(const Reading&) = delete;
    Reading& operator=(const Reading&) = delete;
    const WatchLists* lists() const { return slot_->lists.get(); }

   private:
    Slot* slot_;
  };
  // Replaces the lists (null: none). Only under mutex_, so there is one writer at a time.
  void publish(std::shared_ptr<const WatchLists> lists);

  mutable std::array<Slot, 2> slots_;
  std::atomic<std::size_t> current_{0};

  mutable std::mutex mutex_;  // guards the fields below
  std::optional<std::string> appId_;
  std::optional<std::string> userId_;
  bool isObserverConfigured_ = false;
  bool isFetchingPendingActions_ = false;  // from a pending-actions fetch's start to its end
};

}  // namespace pulsegram
