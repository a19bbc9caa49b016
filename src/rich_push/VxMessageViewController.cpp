/*
 * Builds a snack-bar message view: it maps the snack-bar type to a scene identifier, asks the
 * platform's scene factory for that scene from the message storyboard, puts the text in its label
 * and lays the view out.
 */
#include "rich_push/VxMessageViewController.h"

#include "platform/Screens.h"

namespace pulsegram {

std::string_view VxMessageViewController::sceneIdentifier(VxSnackBarType type) {
  switch (type) {
    case VxSnackBarType::detail: return platform::kDetailMessageScene;
    case VxSnackBarType::info: return platform::kInfoMessageScene;
  }
  // Reached only for a value outside the enum's listed cases, which gives an empty identifier.
  return {};
}

std::shared_ptr<host::View> VxMessageViewController::messageView(const std::string& message,
                                                                 VxSnackBarType type) {
  auto scene = platform::sceneFactory()->makeMessageScene(platform::kMessageStoryboard,
                                                          std::string(sceneIdentifier(type)));
  // A null scene or view gives a null result, so callers must cope with having no view.
  if (!scene) return nullptr;
  auto view = scene->view();
  if (!view) return nullptr;
  if (auto* label = scene->messageView()) label->setText(message);
  view->layoutIfNeeded();
  return view;
}

}  // namespace pulsegram
