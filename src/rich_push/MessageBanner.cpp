/*
 * Maps the two message scenes to their identifiers and builds a banner view by asking the scene
 * factory for that scene, putting the message into its label and laying the view out.
 */
#include "rich_push/MessageBanner.h"

#include "platform/Screens.h"

namespace pulsegram {

std::string_view MessageBanner::sceneIdentifier(MessageScene type) {
  switch (type) {
    case MessageScene::detail: return platform::kDetailMessageScene;
    case MessageScene::info: return platform::kInfoMessageScene;
  }
  // Reached only for a value outside the enum; the factory then gets an empty identifier.
  return {};
}

std::shared_ptr<host::View> MessageBanner::messageView(const std::string& message, MessageScene type) {
  auto scene = platform::sceneFactory()->makeMessageScene(platform::kMessageStoryboard,
                                                          std::string(sceneIdentifier(type)));
  if (!scene) return nullptr;
  auto view = scene->view();
  if (!view) return nullptr;
  if (auto* label = scene->messageView()) label->setText(message);
  view->layoutIfNeeded();
  return view;
}

}  // namespace pulsegram
