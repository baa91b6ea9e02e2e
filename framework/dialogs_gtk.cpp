// Message dialogs on GTK. The dialog lives on the main thread; its answer is
// handed to a thread of the facility.

#include <glib-unix.h>

#include <csignal>
#include <future>
#include <set>
#include <thread>
#include <vector>

#include "framework/dialogs.hpp"
#include "framework/gtk_internal.hpp"

namespace framework {
namespace {

GtkMessageType message_type(DialogKind kind) {
  switch (kind) {
    case DialogKind::Info:
      return GTK_MESSAGE_INFO;
    case DialogKind::Warning:
      return GTK_MESSAGE_WARNING;
    case DialogKind::Error:
      return GTK_MESSAGE_ERROR;
  }
  // Reached only by a value outside the enumerators; leaving out a default case lets the compiler
  // warn when a new kind is not handled.
  return GTK_MESSAGE_INFO;
}

GtkWidget* build_dialog(const MessageDialog& d) {
  GtkWindow* parent = d.parent ? static_cast<GtkWindow*>(d.parent->native_handle()) : nullptr;
  // The message is passed as an argument to "%s", so a percent sign in it is shown as text and not
  // read as a format directive.
  GtkWidget* dialog =
      gtk_message_dialog_new(parent, GTK_DIALOG_DESTROY_WITH_PARENT, message_type(d.kind),
                             GTK_BUTTONS_NONE, "%s", d.message.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), d.title.c_str());
  if (d.cancel_label) {
    gtk_dialog_add_button(GTK_DIALOG(dialog), d.cancel_label->c_str(), GTK_RESPONSE_CANCEL);
  }
  gtk_dialog_add_button(GTK_DIALOG(dialog), d.ok_label.c_str(), GTK_RESPONSE_OK);
  // The Enter key chooses OK unless another button has the focus.
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
  return dialog;
}

// Dialogs on screen; main thread only.
std::set<GtkWidget*>& open_dialogs() {
  static std::set<GtkWidget*> dialogs;
  return dialogs;
}

// The answer callback on its way through the signal's user data. show() allocates it and
// on_response() takes it back and frees it.
struct Pending {
  std::function<void(bool)> on_answer;
};

void on_response(GtkDialog* dialog, gint response, gpointer data) {
  std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
  // Taken out of the set so that on_exit() does not answer this dialog a second time.
  open_dialogs().erase(GTK_WIDGET(dialog));
  gtk_widget_destroy(GTK_WIDGET(dialog));
  // Only the OK button gives true; Cancel, closing the dialog and the answer given at exit all
  // give false.
  const bool ok = response == GTK_RESPONSE_OK;
  if (pending->on_answer) {
    // The callback may block, so it gets a thread of its own and the main loop goes on. Nothing
    // joins that thread, so the callback must own whatever it uses.
    std::thread([answer = std::move(pending->on_answer), ok] { answer(ok); }).detach();
  }
}

// Holds the application weakly: the application's state owns this object, and a shared pointer
// back would keep both alive for good.
class GtkDialogs final : public Dialogs {
 public:
  explicit GtkDialogs(std::weak_ptr<detail::AppCore> app) : app_(std::move(app)) {}

  bool blocking_show(MessageDialog dialog) override {
    auto app = app_.lock();
    if (!app) {
      return false;
    }
    // Waiting on a future here would block the very loop that has to deliver the answer, so the
    // main thread runs the dialog in a nested loop instead.
    if (app->on_main()) {
      GtkWidget* widget = build_dialog(dialog);
      const bool ok = gtk_dialog_run(GTK_DIALOG(widget)) == GTK_RESPONSE_OK;
      gtk_widget_destroy(widget);
      return ok;
    }
    // A rendezvous: this thread waits until the answer is handed over; an
    // application that ends first counts as Cancel.
    auto promise = std::make_shared<std::promise<bool>>();
    auto future = promise->get_future();
    show(std::move(dialog), [promise](bool ok) { promise->set_value(ok); });
    try {
      return future.get();
    } catch (const std::future_error&) {
      return false;
    }
  }

  void show(MessageDialog dialog, std::function<void(bool ok)> on_answer) override {
    auto app = app_.lock();
    if (!app) {
      return;
    }
    // GTK calls belong on the main thread, so the dialog is only built when this runs there. It is
    // mutable because on_answer is moved out into the Pending record, which makes it good for one
    // run.
    auto open = [dialog = std::move(dialog), on_answer = std::move(on_answer)]() mutable {
      GtkWidget* widget = build_dialog(dialog);
      g_signal_connect(widget, "response", G_CALLBACK(on_response),
                       new Pending{std::move(on_answer)});
      open_dialogs().insert(widget);
      gtk_widget_show_all(widget);
    };
    AppHandle(app).run_on_main(std::move(open));
  }

 private:
  std::weak_ptr<detail::AppCore> app_;
};

class DialogPlugin final : public Plugin {
 public:
  std::string_view name() const override { return "dialog"; }
  base::Result<void> on_build(const AppHandle& app) override {
    // Stored under the interface type, since dialogs() looks it up by exactly that type.
    app.state().manage<std::shared_ptr<Dialogs>>(std::make_shared<GtkDialogs>(app.core()));
    return base::ok();
  }
  // Dialogs still open at exit are answered with Cancel, so that no thread
  // keeps waiting for an answer that cannot come.
  void on_exit(const AppHandle& /*app*/) override {
    // This is a copy because each response runs on_response() at once, which erases the dialog
    // from the original set and would upset the iteration.
    const auto still_open = open_dialogs();
    for (GtkWidget* dialog : still_open) {
      gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_DELETE_EVENT);
    }
  }
};

}  // namespace

void show_start_error(const MessageDialog& dialog, const std::string& detail) {
  // gtk_init_check reports a missing display to the caller, where gtk_init would end the program.
  if (gtk_init_check(nullptr, nullptr) == FALSE) {
    return;
  }
  GtkWidget* widget = build_dialog(dialog);
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(widget), "%s", detail.c_str());
  // A request to end the program closes the dialog, as its button does.
  std::vector<guint> sources;
  for (const int signal_number : {SIGTERM, SIGINT, SIGHUP}) {
    // GLib calls this from the main loop that gtk_dialog_run keeps turning, not from within the
    // signal itself, so it may call GTK.
    sources.push_back(g_unix_signal_add(
        signal_number,
        [](gpointer data) -> gboolean {
          gtk_dialog_response(GTK_DIALOG(data), GTK_RESPONSE_CLOSE);
          // Keeps the source in place, so its id is still valid when it is removed below.
          return G_SOURCE_CONTINUE;
        },
        widget));
  }
  gtk_widget_show_all(widget);
  (void)gtk_dialog_run(GTK_DIALOG(widget));
  // The sources hold the bare widget pointer, so they must go before the widget is destroyed.
  for (const guint source : sources) {
    g_source_remove(source);
  }
  gtk_widget_destroy(widget);
  // No main loop need follow this call, so the pending events are handled here to let the window
  // leave the screen.
  while (gtk_events_pending() != FALSE) {
    gtk_main_iteration();
  }
}

std::unique_ptr<Plugin> dialog_plugin() { return std::make_unique<DialogPlugin>(); }

std::shared_ptr<Dialogs> dialogs(const AppHandle& app) {
  // Null when the dialog plugin has not registered the facility.
  auto found = app.state().get<std::shared_ptr<Dialogs>>();
  return found ? *found : nullptr;
}

}  // namespace framework
