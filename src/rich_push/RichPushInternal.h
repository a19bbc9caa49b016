#pragma once

#include <pulsegram/RichPush.h>

#include <nlohmann/json.hpp>

#include "requests/FetchActiveInAppPopUp.h"

namespace pulsegram {

/// What the rich push controller does beyond its public face. Thread-safe.
class RichPushInternal {
 public:
  /// The library's own controller (whatever the host installed as `RichPush::shared()`).
  static RichPush& sharedInternal();

  /// Registers, once per process, the activation observer (a load in the any-screen mode) and
  /// the observer of rich-push campaigns from the trigger manager. Called by every configuration.
  static void configure();

  /// One load of the active pop-ups: presents the first not shown yet, or, with none, clears the
  /// shown ids. A load superseded by a newer one prints "Pre Loaded:" and does nothing else.
  static void fetchCurrentActiveInAppPopUpMessages();

  /// The same, when the host has asked for pop-ups (from the visible screen or a given one): for
  /// the moment sending becomes allowed.
  static void fetchIfHostShowsPopUps();

  /// A trigger action's user info: a "RichPushCampaign" with a usable "inAppPopUp" is presented
  /// on the main queue; anything else is ignored.
  static void handleTriggerAction(const nlohmann::json& userInfo);

  /// Presents `model` over the handed-over screen, else the visible one; drops it when disabled
  /// or when there is no screen. Call on the main queue.
  static void presentPopUpViewController(const InAppPopUpModel& model);
};

}  // namespace pulsegram
