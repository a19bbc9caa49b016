#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <pulsegram/Screens.h>

namespace pulsegram {

/// The two message scenes of the "Vx Message" storyboard.
enum class MessageScene { detail, info };

/// A message shown in a scene of the "Vx Message" storyboard, whose view other screens (the
/// drop-down banner) show. Call on the thread that shows screens.
class MessageBanner {
 public:
  /// "DetailMessageView" or "InfoMessageView".
  static std::string_view sceneIdentifier(MessageScene type);

  /// The scene's view with `message` in its label, laid out; nullptr when the scene factory has
  /// no such scene.
  static std::shared_ptr<host::View> messageView(const std::string& message, MessageScene type);
};

}  // namespace pulsegram
