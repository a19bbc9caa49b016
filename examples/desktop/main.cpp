// A desktop host on GTK 4: it implements the library's screen adapters with real widgets (the
// in-app pop-up as a dialog with its image and buttons, the drop-down banner as a transient
// window), runs the library's main-queue work on GTK's main loop, and talks to the development
// collector, run in-process with a scenario that holds a rich-push campaign for the user.
//
//   pulsegram_desktop                        an interactive window
//   pulsegram_desktop --self-test SHOT.png   waits for the campaign's pop-up, saves a picture
//                                            of it, presses its first button through GTK and
//                                            checks what the pop-up handler was told (exit 0)
#include <gtk/gtk.h>
#include <pulsegram/Host.h>
#include <pulsegram/Pulsegram.h>
#include <pulsegram/PushPlatform.h>
#include <pulsegram/RichPush.h>
#include <pulsegram/Screens.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "collector/Collector.h"
#include "collector/TriggerScenario.h"

namespace {

// ---------------------------------------------------------------------------------------------
// Widgets behind the library's adapters. All of them live on GTK's main thread: the library
// calls its screens from its main queue, which runs on GTK's main loop here.

// Holds a reference to a widget for as long as the library holds the view.
class GtkView final : public pulsegram::host::View {
 public:
  // g_object_ref_sink takes over a new widget's floating reference, or adds a reference to one
  // already owned, so this view always holds its own reference. That keeps the widget alive while
  // it is moved between parents or its window closes, until the destructor releases it.
  explicit GtkView(GtkWidget* widget) : widget_(GTK_WIDGET(g_object_ref_sink(widget))) {}
  ~GtkView() override { g_object_unref(widget_); }
  GtkView(const GtkView&) = delete;
  GtkView& operator=(const GtkView&) = delete;
  GtkWidget* widget() const { return widget_; }

 private:
  GtkWidget* widget_;
};

// Points at a label that its containing box owns; it takes no reference of its own.
class GtkLabelOutlet final : public pulsegram::host::Label {
 public:
  explicit GtkLabelOutlet(GtkWidget* label) : label_(label) {}
  void setText(const std::string& text) override { gtk_label_set_text(GTK_LABEL(label_), text.c_str()); }

 private:
  GtkWidget* label_;
};

// Spacings and heights become size requests and margins.
class GtkMarginTop final : public pulsegram::host::LayoutConstraint {
 public:
  explicit GtkMarginTop(GtkWidget* widget) : widget_(widget) {}
  // GTK margins are whole pixels, returned here as a double.
  double constant() const override { return gtk_widget_get_margin_top(widget_); }
  void setConstant(double constant) override {
    // The cast truncates, so a constant of 12.7 becomes a margin of 12.
    gtk_widget_set_margin_top(widget_, static_cast<int>(constant));
  }

 private:
  GtkWidget* widget_;
};

class GtkHeight final : public pulsegram::host::LayoutConstraint {
 public:
  explicit GtkHeight(GtkWidget* widget) : widget_(widget) {}
  double constant() const override {
    int height = 0;
    // GTK reports -1 for a height that was never requested.
    gtk_widget_get_size_request(widget_, nullptr, &height);
    // An unset request (-1) reads as 0, so callers never see a negative height.
    return std::max(height, 0);
  }
  void setConstant(double constant) override {
    // A width of -1 leaves the button's natural width in place and changes only its height.
    gtk_widget_set_size_request(widget_, -1, static_cast<int>(constant));
  }

 private:
  GtkWidget* widget_;
};

class GtkButtonOutlet final : public pulsegram::host::Button {
 public:
  explicit GtkButtonOutlet(GtkWidget* button) : button_(button) {}
  void setTitle(const std::string& title) override {
    gtk_button_set_label(GTK_BUTTON(button_), title.c_str());
  }
  void setHidden(bool hidden) override { gtk_widget_set_visible(button_, !hidden); }
  void setBorder(double width, const pulsegram::host::Color& color) override {
    // Color channels are scaled by 255 and truncated, alpha is printed as given. Width 2 with
    // color (1, 0, 0, 0.5) gives "button { border: 2px solid rgba(255,0,0,0.50); }".
    char css[160];
    std::snprintf(css, sizeof css, "button { border: %.0fpx solid rgba(%d,%d,%d,%.2f); }", width,
                  static_cast<int>(color.red * 255), static_cast<int>(color.green * 255),
                  static_cast<int>(color.blue * 255), color.alpha);
    // The style context keeps its own reference to the provider once it is added, so the local
    // reference is dropped right after.
    GtkCssProvider* provider = gtk_css_provider_new();
    // A length of -1 means the CSS text is read up to its terminating nul.
    gtk_css_provider_load_from_data(provider, css, -1);
    // Deprecated later in GTK 4, but the way to style one widget in the GTK 4.8 of Debian 12.
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    gtk_style_context_add_provider(gtk_widget_get_style_context(button_), GTK_STYLE_PROVIDER(provider),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    G_GNUC_END_IGNORE_DEPRECATIONS
    g_object_unref(provider);
  }
  GtkWidget* widget() const { return button_; }

 private:
  GtkWidget* button_;
};

class GtkImageOutlet final : public pulsegram::host::ImageView {
 public:
  explicit GtkImageOutlet(GtkWidget* picture) : picture_(picture) {}
  // The encoded bytes are copied into a GBytes and decoded by GDK, so the span need not outlive
  // the call.
  void setImage(std::span<const std::uint8_t> encoded) override {
    GBytes* bytes = g_bytes_new(encoded.data(), encoded.size());
    GError* error = nullptr;
    GdkTexture* texture = gdk_texture_new_from_bytes(bytes, &error);
    g_bytes_unref(bytes);
    if (texture == nullptr) {
      g_clear_error(&error);  // not an image GTK can read: the picture stays empty
      return;
    }
    // The picture keeps its own reference to the texture, which is why the local one is released
    // next.
    gtk_picture_set_paintable(GTK_PICTURE(picture_), GDK_PAINTABLE(texture));
    g_object_unref(texture);
  }

 private:
  GtkWidget* picture_;
};

// The drop-down message: a label in a box.
class GtkMessageScene final : public pulsegram::host::MessageScene {
 public:
  // The box is the scene's view and the label sits inside it. Moving the label's top margin
  // through messageTopConstraint shifts the text within the box.
  GtkMessageScene() {
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    label_ = gtk_label_new("");
    gtk_widget_set_margin_top(label_, 12);
    gtk_widget_set_margin_bottom(label_, 12);
    gtk_widget_set_margin_start(label_, 16);
    gtk_widget_set_margin_end(label_, 16);
    gtk_box_append(GTK_BOX(box), label_);
    // The GtkView sinks the box, so the scene owns it until a banner window adopts it as its
    // child.
    view_ = std::make_shared<GtkView>(box);
    labelOutlet_ = std::make_unique<GtkLabelOutlet>(label_);
    top_ = std::make_unique<GtkMarginTop>(label_);
  }
  std::shared_ptr<pulsegram::host::View> view() override { return view_; }
  pulsegram::host::Label* messageView() override { return labelOutlet_.get(); }
  pulsegram::host::LayoutConstraint* messageTopConstraint() override { return top_.get(); }
  // This scene has no separate info line, so the library gets no constraint for one.
  pulsegram::host::LayoutConstraint* infoTopConstraint() override { return nullptr; }

 private:
  GtkWidget* label_;
  std::shared_ptr<GtkView> view_;
  std::unique_ptr<GtkLabelOutlet> labelOutlet_;
  std::unique_ptr<GtkMarginTop> top_;
};

// The pop-up: a dialog window with a close button, the image and two action buttons.
class GtkPopUpScene final : public pulsegram::host::PopUpScene {
 public:
  // By the time this body runs, every member below has been built in declaration order, so the
  // widgets and the outlets that wrap them already exist.
  GtkPopUpScene() {
    gtk_window_set_title(GTK_WINDOW(window_), "Pulsegram pop-up");
    gtk_window_set_default_size(GTK_WINDOW(window_), 360, 320);
    gtk_widget_set_margin_top(container_, 12);
    gtk_widget_set_margin_bottom(container_, 12);
    gtk_widget_set_margin_start(container_, 12);
    gtk_widget_set_margin_end(container_, 12);
    gtk_widget_set_halign(close_, GTK_ALIGN_END);
    gtk_widget_set_size_request(picture_, 320, 180);
    gtk_widget_set_vexpand(picture_, TRUE);
    gtk_picture_set_can_shrink(GTK_PICTURE(picture_), TRUE);
    // The order close, picture, action 1, action 2 is the order the self-test walks with
    // first-child and next-sibling calls; reordering this breaks that test.
    for (GtkWidget* child : {close_, picture_, action1_, action2_})
      gtk_box_append(GTK_BOX(container_), child);
    gtk_window_set_child(GTK_WINDOW(window_), container_);
    // Index 0 is the close button, 1 the first action and 2 the second. Each signal gets the
    // address of its own pressed_ entry, which stays put because pressed_ is a member array of
    // this scene.
    for (int which = 0; which < 3; ++which) {
      pressed_[which] = {this, which};
      g_signal_connect(which == 0   ? close_
                       : which == 1 ? action1_
                                    : action2_,
                       "clicked", G_CALLBACK(+[](GtkButton*, gpointer data) {
                         const auto* pressed = static_cast<const Pressed*>(data);
                         pressed->scene->press(pressed->which);
                       }),
                       &pressed_[which]);
    }
  }

  std::shared_ptr<pulsegram::host::View> view() override { return view_; }
  pulsegram::host::View& popUpView() override { return containerView_; }
  pulsegram::host::ImageView& popUpImageView() override { return image_; }
  pulsegram::host::Button& popUpAction1() override { return button1_; }
  pulsegram::host::Button& popUpAction2() override { return button2_; }
  pulsegram::host::LayoutConstraint& popUpAction1HeightConstraint() override { return height1_; }
  pulsegram::host::LayoutConstraint& popUpAction2HeightConstraint() override { return height2_; }
  // Until connect is called the actions are empty, and press ignores clicks.
  void connect(pulsegram::host::PopUpActions actions) override { actions_ = std::move(actions); }

 private:
  struct Pressed {
    GtkPopUpScene* scene = nullptr;
    int which = 0;
  };
  void press(int which) const {
    // The same index mapping as the signal loop above: 0 closes, 1 and 2 are the two actions.
    const auto& action = which == 0   ? actions_.closePopUp
                         : which == 1 ? actions_.onPopUpAction1
                                      : actions_.onPopUpAction2;
    // An empty std::function is skipped, so a press before connect, or on an action the library
    // left unset, does nothing.
    if (action) action();
  }

  // The widgets first: the outlets below are made from them.
  GtkWidget* window_ = gtk_window_new();
  GtkWidget* container_ = gtk_box_new(GTK_ORIENTATION_VERTICAL, 8);
  GtkWidget* close_ = gtk_button_new_with_label("Close");
  GtkWidget* picture_ = gtk_picture_new();
  GtkWidget* action1_ = gtk_button_new();
  GtkWidget* action2_ = gtk_button_new();
  // The whole dialog window is the scene's view; MainScreen presents and destroys it.
  std::shared_ptr<GtkView> view_ = std::make_shared<GtkView>(window_);
  // popUpView is the inner box, not the window, and it holds its own reference to that box.
  GtkView containerView_{container_};
  GtkImageOutlet image_{picture_};
  GtkButtonOutlet button1_{action1_};
  GtkButtonOutlet button2_{action2_};
  // Height constraints become size requests on the two action buttons; see GtkHeight.
  GtkHeight height1_{action1_};
  GtkHeight height2_{action2_};
  pulsegram::host::PopUpActions actions_;
  // Filled in by the constructor's loop, one entry per connected button.
  Pressed pressed_[3];
};

class GtkScenes final : public pulsegram::host::SceneFactory {
 public:
  // Both strings are ignored; every call builds a fresh scene with new widgets.
  std::unique_ptr<pulsegram::host::MessageScene> makeMessageScene(const std::string&,
                                                                  const std::string&) override {
    return std::make_unique<GtkMessageScene>();
  }
  std::unique_ptr<pulsegram::host::PopUpScene> makePopUpScene(const std::string&,
                                                              const std::string&) override {
    return std::make_unique<GtkPopUpScene>();
  }
};

// A banner is a small undecorated window of its own above the main window, for its duration.
class GtkBanners final : public pulsegram::host::BannerPresenter {
 public:
  explicit GtkBanners(GtkWindow* parent) : parent_(parent) {}
  void show(const pulsegram::host::BannerConfiguration& configuration,
            std::shared_ptr<pulsegram::host::View> view) override {
    // Only views made by this host can be shown; any other view is dropped without a banner.
    const auto* content = dynamic_cast<const GtkView*>(view.get());
    if (content == nullptr) return;
    GtkWidget* banner = gtk_window_new();
    gtk_window_set_decorated(GTK_WINDOW(banner), FALSE);
    gtk_window_set_transient_for(GTK_WINDOW(banner), parent_);
    // The scene's box becomes the banner window's child; the GtkView's own reference keeps the box
    // alive after the window is destroyed.
    gtk_window_set_child(GTK_WINDOW(banner), content->widget());
    gtk_window_present(GTK_WINDOW(banner));
    // With no duration configured the banner stays for three seconds.
    const auto duration = configuration.duration.value_or(std::chrono::seconds(3));
    // g_timeout_add reads its interval as milliseconds, and the callback runs once because it
    // returns G_SOURCE_REMOVE.
    g_timeout_add(
        static_cast<guint>(duration.count()),
        +[](gpointer window) {
          gtk_window_destroy(GTK_WINDOW(window));
          return G_SOURCE_REMOVE;
        },
        banner);
  }

 private:
  GtkWindow* parent_;
};

// The application's one screen: it presents the library's pop-ups as modal dialogs over its
// window.
class MainScreen final : public pulsegram::host::ViewController {
 public:
  explicit MainScreen(GtkWindow* window) : window_(window) {}

  // Nothing is ever stacked on top of this screen, so the library always presents directly on it.
  std::shared_ptr<pulsegram::host::ViewController> presentedViewController() const override {
    return nullptr;
  }

  // Only screens whose view is a GtkView wrapping a GtkWindow are shown; others are ignored and
  // get no viewWillAppear.
  void present(std::shared_ptr<pulsegram::host::PresentedScreen> screen, bool animated) override {
    const auto* view = dynamic_cast<const GtkView*>(screen->view().get());
    if (view == nullptr || !GTK_IS_WINDOW(view->widget())) return;
    // viewWillAppear runs before the window is shown, so the screen can fill its outlets first.
    screen->viewWillAppear(animated);
    GtkWindow* dialog = GTK_WINDOW(view->widget());
    gtk_window_set_transient_for(dialog, window_);
    gtk_window_set_modal(dialog, TRUE);
    gtk_window_present(dialog);
    // presented_ keeps the screen alive while its dialog is up; dismiss looks it up here.
    presented_.push_back(std::move(screen));
    // Runs after gtk_window_present, so the callback receives a window that has already been asked
    // to show.
    if (onPresented) onPresented(dialog);
  }

  void dismiss(const pulsegram::host::PresentedScreen& screen, bool) override {
    // Screens are matched by address; dismissing a screen that is not in presented_ does nothing.
    auto found = std::find_if(presented_.begin(), presented_.end(),
                              [&](const auto& each) { return each.get() == &screen; });
    if (found == presented_.end()) return;
    auto kept = *found;  // the screen lives until its window is gone
    presented_.erase(found);
    // present only stores screens whose view was a GtkView window, so this cast expects that same
    // view.
    gtk_window_destroy(GTK_WINDOW(dynamic_cast<const GtkView&>(*kept->view()).widget()));
  }

  /// Told each dialog once it is presented (the self-test takes its picture).
  std::function<void(GtkWindow*)> onPresented;

 private:
  GtkWindow* window_;
  std::vector<std::shared_ptr<pulsegram::host::PresentedScreen>> presented_;
};

// The library's key window, whose root controller is the single MainScreen.
class MainWindow final : public pulsegram::host::Window {
 public:
  explicit MainWindow(std::shared_ptr<MainScreen> root) : root_(std::move(root)) {}
  std::shared_ptr<pulsegram::host::ViewController> rootViewController() const override { return root_; }

 private:
  std::shared_ptr<MainScreen> root_;
};

// The library's main-queue work runs on GTK's main loop.
void runOnGtkMainLoop(std::function<void()> work) {
  // The work is moved into a heap copy that the idle source owns. It runs once at default
  // priority, then the destroy notify deletes the copy. GLib's default context accepts sources
  // added from other threads.
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      +[](gpointer data) {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(work)),
      +[](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// Renders `widget` as it is on screen into a PNG file.
bool savePicture(GtkWidget* widget, const std::string& file) {
  // A widget not yet laid out has a width or height of 0, and there is nothing to render.
  const int width = gtk_widget_get_width(widget);
  const int height = gtk_widget_get_height(widget);
  if (width <= 0 || height <= 0) return false;
  GdkPaintable* paintable = gtk_widget_paintable_new(widget);
  GtkSnapshot* snapshot = gtk_snapshot_new();
  // The snapshot is taken at the widget's current size, so the PNG has the same pixel dimensions
  // as the on-screen widget.
  gdk_paintable_snapshot(paintable, snapshot, width, height);
  GskRenderNode* node = gtk_snapshot_free_to_node(snapshot);
  g_object_unref(paintable);
  if (node == nullptr) return false;
  // Rendering uses the renderer of the widget's native surface, so the widget must be inside a
  // realized window.
  GskRenderer* renderer = gtk_native_get_renderer(gtk_widget_get_native(widget));
  const graphene_rect_t bounds =
      GRAPHENE_RECT_INIT(0, 0, static_cast<float>(width), static_cast<float>(height));
  GdkTexture* texture = gsk_renderer_render_texture(renderer, node, &bounds);
  gsk_render_node_unref(node);
  // Any failed step (no node, no texture, or a failed write) makes the call return false.
  const bool saved = texture != nullptr && gdk_texture_save_to_png(texture, file.c_str());
  if (texture != nullptr) g_object_unref(texture);
  return saved;
}

// State shared by main, the activate handler and the GTK callbacks through pointers. It lives on
// main's stack for the whole of g_application_run.
struct App {
  pulsegram::collector::Collector collector;
  std::filesystem::path dataDirectory;
  std::string selfTestPicture;  // empty: interactive
  GtkWindow* window = nullptr;
  GtkWidget* status = nullptr;
  std::shared_ptr<MainScreen> screen;
  GtkWindow* popUp = nullptr;  // the self-test's pop-up, once presented
  // Counts the 100 ms polls spent waiting for the pop-up's image; capped at 100.
  int waitsForImage = 0;
  // Turns an otherwise successful run into exit status 1.
  bool failed = false;
};

// The campaign the collector holds for the user: fetched with the pending actions at
// configuration, and started again whenever the host logs "upgrade_viewed".
std::string scenario(const std::string& images) {
  // `images` is expected to end in a slash: for origin + "/images/" the imageURL becomes that
  // prefix followed by "yearly.png". The first action's name and value are exactly what the
  // self-test checks for.
  const std::string action = R"({"actionType": "RichPushCampaign", "forEventName": "upgrade_viewed",
      "richPushCampaignId": "campaign-yearly",
      "inAppPopUp": {"notificationId": "popup-yearly", "campaignId": "campaign-yearly",
                     "imageURL": ")" +
                             images + R"(yearly.png",
                     "actions": [{"name": "Switch to yearly", "value": "plan:yearly", "index": 0},
                                 {"name": "Not now", "value": "dismiss", "index": 1}]}})";
  // The same action goes under actions.upgrade_viewed, for later logs of the event, and under
  // pendingActions, for the fetch at configuration.
  return R"({"watchList": {"richPushTriggerEvents": [{"eventName": "upgrade_viewed", "featureId": "campaign-yearly"}]},
             "actions": {"upgrade_viewed": [)" +
         action + R"(]},
             "pendingActions": [)" +
         action + "]}";
}

// Builds the main window, then installs every host adapter and the pop-up handler. Only after that
// does it call configure, so the pending pop-up fetched at configuration finds the screens ready.
void onActivate(GtkApplication* application, gpointer data) {
  auto& app = *static_cast<App*>(data);
  app.window = GTK_WINDOW(gtk_application_window_new(application));
  gtk_window_set_title(app.window, "Pulsegram desktop host");
  gtk_window_set_default_size(app.window, 480, 240);
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 12);
  gtk_widget_set_margin_top(box, 24);
  gtk_widget_set_margin_start(box, 24);
  gtk_widget_set_margin_end(box, 24);
  GtkWidget* upgrade = gtk_button_new_with_label("View the upgrade offer (logs \"upgrade_viewed\")");
  GtkWidget* notify = gtk_button_new_with_label("Receive a notification");
  app.status = gtk_label_new("Waiting for the server's pop-up...");
  for (GtkWidget* child : {upgrade, notify, app.status}) gtk_box_append(GTK_BOX(box), child);
  gtk_window_set_child(app.window, box);
  g_signal_connect(upgrade, "clicked", G_CALLBACK(+[](GtkButton*, gpointer) {
                     // Logs the campaign's trigger event with one parameter; the scenario answers
                     // it with the same pop-up campaign.
                     pulsegram::Pulsegram::shared()->log("upgrade_viewed", {{"source", "desktop"}});
                   }),
                   nullptr);
  g_signal_connect(
      notify, "clicked", G_CALLBACK(+[](GtkButton*, gpointer) {
        // A hand-made remote-notification payload: an alert text under "aps" and a notificationId.
        pulsegram::Pulsegram::shared()->handleRemoteNotification(
            {{"aps", pulsegram::Parameters{{"alert", "Your export is ready"}}}, {"notificationId", "n-1"}},
            true);
      }),
      nullptr);
  gtk_window_present(app.window);

  app.screen = std::make_shared<MainScreen>(app.window);
  // Everything the library queues for its main queue now runs on GTK's thread, which the widget
  // adapters above rely on.
  pulsegram::host::setMainExecutor(runOnGtkMainLoop);
  pulsegram::host::setSceneFactory(std::make_shared<GtkScenes>());
  pulsegram::host::setBannerPresenter(std::make_shared<GtkBanners>(app.window));
  pulsegram::host::setKeyWindowProvider(
      [window = std::make_shared<MainWindow>(app.screen)] { return window; });

  // The user's choice in a pop-up reaches the host here.
  pulsegram::RichPush::shared()->handle(
      app.screen, [&app](const std::string& campaign, const std::string& name, const std::string& value) {
        // Each choice is printed and shown in the status label, in both modes.
        const auto text = "Pop-up choice: campaign=" + campaign + " action=" + name + " value=" + value;
        std::cout << text << std::endl;
        gtk_label_set_text(GTK_LABEL(app.status), text.c_str());
        // In the self-test the first action must arrive with exactly the scenario's campaign, name
        // and value; any other choice marks the run failed. Either way the application then quits.
        if (!app.selfTestPicture.empty()) {
          if (campaign != "campaign-yearly" || name != "Switch to yearly" || value != "plan:yearly")
            app.failed = true;
          g_application_quit(G_APPLICATION(gtk_window_get_application(app.window)));
        }
      });

  if (!app.selfTestPicture.empty()) {
    // Once the pop-up has been drawn: its picture, then a press of its first button, as a user's.
    app.screen->onPresented = [&app](GtkWindow* dialog) {
      // Clearing the callback means only the first presented dialog is photographed and pressed.
      app.screen->onPresented = nullptr;
      app.popUp = dialog;
      // Polls every 100 ms on GTK's main loop, passing the App it shares with main.
      g_timeout_add(
          100,
          +[](gpointer context) -> gboolean {
            auto& self = *static_cast<App*>(context);
            // The dialog's box holds the close button, the image, then the two action buttons.
            GtkWidget* close = gtk_widget_get_first_child(gtk_window_get_child(self.popUp));
            // Relies on the child order set in GtkPopUpScene's constructor.
            GtkWidget* picture = gtk_widget_get_next_sibling(close);
            GtkWidget* action1 = gtk_widget_get_next_sibling(picture);
            // The image comes from the collector a moment after the pop-up appears.
            if (gtk_picture_get_paintable(GTK_PICTURE(picture)) == nullptr && ++self.waitsForImage < 100) {
              return G_SOURCE_CONTINUE;
            }
            // A failed picture marks the run failed, but the button is still pressed so the
            // handler check also runs.
            if (!savePicture(GTK_WIDGET(self.popUp), self.selfTestPicture)) {
              std::cerr << "Could not take the pop-up's picture." << std::endl;
              self.failed = true;
            } else {
              std::cout << "Saved the pop-up's picture to " << self.selfTestPicture << std::endl;
            }
            // Activating a button emits its "clicked" signal as a user's press would. That reaches
            // press(1), the library's first action, and finally the handler above.
            gtk_widget_activate(action1);
            return G_SOURCE_REMOVE;
          },
          &app);
    };
    // Watchdog: if no pop-up choice arrives within 30 seconds, the run fails and quits instead of
    // hanging.
    g_timeout_add_seconds(
        30,
        +[](gpointer context) {
          std::cerr << "No pop-up choice within 30 seconds." << std::endl;
          auto& self = *static_cast<App*>(context);
          self.failed = true;
          g_application_quit(G_APPLICATION(gtk_window_get_application(self.window)));
          return G_SOURCE_REMOVE;
        },
        &app);
  }

  // Called last, after all adapters are installed; see the note on onActivate.
  pulsegram::Pulsegram::shared()->configure("desktop-app", pulsegram::UserId{"desktop-user"});
}

}  // namespace

int main(int argc, char** argv) {
  App app;
  // Exactly "--self-test FILE" enables the self-test; no arguments runs interactively, and
  // anything else exits with status 2.
  if (argc == 3 && std::string(argv[1]) == "--self-test") {
    app.selfTestPicture = argv[2];
  } else if (argc != 1) {
    std::cerr << "usage: pulsegram_desktop [--self-test PICTURE.png]\n";
    return 2;
  }
  // The collector must be running before its origin and base URLs can be read below.
  if (!app.collector.start()) {
    std::cerr << "Could not start the local collector.\n";
    return 1;
  }
  // The scenario's image prefix points at this collector's own /images/ path.
  app.collector.setResponder(pulsegram::collector::TriggerScenario(
                                 nlohmann::json::parse(scenario(app.collector.origin() + "/images/")))
                                 .responder());
  // mkdtemp replaces the trailing XXXXXX in place, which needs the writable buffer that
  // std::string::data gives since C++17.
  auto pattern = (std::filesystem::temp_directory_path() / "pulsegram-desktop-XXXXXX").string();
  app.dataDirectory = mkdtemp(pattern.data());
  // The library keeps its files in this fresh directory, so each run starts without stored state.
  pulsegram::host::setDataDirectory(app.dataDirectory);
  pulsegram::host::setBundleInfo({{"CFBundleIdentifier", "io.pulsegram.desktop"},
                                  {"CFBundleName", "Pulsegram Desktop"},
                                  {"CFBundleShortVersionString", "1.0.0"}});
  const auto base = app.collector.baseUrl();
  // The first three base URLs point at the collector root and the fourth at its "sdk/v3/" path; a
  // rejected set ends the program with status 1.
  if (!pulsegram::host::setBaseURLs({base, base, base, app.collector.baseUrl("sdk/v3/")})) return 1;

  // NON_UNIQUE lets each run start its own instance instead of handing off to one already running.
  GtkApplication* application = gtk_application_new("io.pulsegram.desktop", G_APPLICATION_NON_UNIQUE);
  g_signal_connect(application, "activate", G_CALLBACK(onActivate), &app);
  // Only the program name is passed on, so GApplication never sees the --self-test arguments.
  const int status = g_application_run(G_APPLICATION(application), 1, argv);
  g_object_unref(application);
  (void)pulsegram::shutdown(std::chrono::seconds(2));
  std::error_code ignored;
  // Errors are ignored here so cleanup never changes the exit status.
  std::filesystem::remove_all(app.dataDirectory, ignored);
  // A nonzero status from GTK wins; otherwise a recorded failure gives 1, and success gives 0.
  return status != 0 ? status : app.failed ? 1 : 0;
}
