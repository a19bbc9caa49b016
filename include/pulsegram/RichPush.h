#pragma once

#include <functional>
#include <memory>
#include <string>

#include "pulsegram/Export.h"
#include "pulsegram/Screens.h"

namespace pulsegram {

/// What the host hears when the user presses an action button of an in-app pop-up: the
/// pop-up's campaign id, the action's name and its value (both empty for a button that had no
/// action). Called on the thread that handles the library's screens.
using PopUpActionHandler = std::function<void(const std::string& campaignId, const std::string& actionName,
                                              const std::string& actionValue)>;

/// Decides when in-app pop-ups show and over which screen. Pop-ups come from two sources: the
/// list of active pop-ups the server holds (loaded when the host hands over a screen, and at
/// every activation in the any-screen mode; each load shows the first one this device has not
/// shown yet, and once all were shown they become eligible again), and rich-push campaigns the
/// server starts after a watched event (shown at once). Pop-ups are presented through the host's
/// screens (see Screens.h), on the main queue. Thread-safe.
class PULSEGRAM_EXPORT RichPushProtocol {
 public:
  virtual ~RichPushProtocol() = default;

  /// When false, nothing is presented (loads still run). Initially true.
  virtual bool enabled() const = 0;
  virtual void setEnabled(bool enabled) = 0;

  /// Whether pop-ups go over whatever screen is visible (and load at every activation), rather
  /// than over the screen handed over by `handle(from, ...)`.
  virtual bool handleFromVisibleViewController() const = 0;

  /// Chooses the any-screen mode (`fromAny` true, keeping `actionHandler`) or leaves it (the
  /// stored handler is then dropped). Loads nothing now: the next activation does.
  virtual void handle(bool fromAny, PopUpActionHandler actionHandler) = 0;

  /// Makes `from` the screen pop-ups go over (held weakly), keeps `actionHandler`, and loads
  /// the active pop-ups now.
  virtual void handle(std::shared_ptr<host::ViewController> from, PopUpActionHandler actionHandler) = 0;
};

/// The library's rich push controller. Hosts reach it through `shared()`.
class PULSEGRAM_EXPORT RichPush final : public RichPushProtocol {
 public:
  /// The controller the host drives: the library's own until the host installs another.
  static std::shared_ptr<RichPushProtocol> shared();
  /// Replaces `shared()` (nullptr restores the library's own). The library keeps presenting
  /// through its own controller either way.
  static void setShared(std::shared_ptr<RichPushProtocol> replacement);

  bool enabled() const override;
  void setEnabled(bool enabled) override;
  bool handleFromVisibleViewController() const override;
  void handle(bool fromAny, PopUpActionHandler actionHandler) override;
  void handle(std::shared_ptr<host::ViewController> from, PopUpActionHandler actionHandler) override;

  ~RichPush() override;
  RichPush(const RichPush&) = delete;
  RichPush& operator=(const RichPush&) = delete;

 private:
  friend class RichPushInternal;
  RichPush();
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace pulsegram
