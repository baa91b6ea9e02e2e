#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "framework/app.hpp"

namespace framework {

enum class DialogKind { Info, Warning, Error };

struct MessageDialog {
  std::string title;
  std::string message;
  DialogKind kind = DialogKind::Info;
  std::string ok_label = "OK";
  // Absent: the dialog has the OK button only.
  std::optional<std::string> cancel_label;
  // Absent: the dialog has no parent window.
  std::optional<Window> parent;
};

// Message dialogs. The dialogs themselves live on the main thread; answers
// are delivered on a thread of the facility.
class Dialogs {
 public:
  virtual ~Dialogs() = default;
  // Shows the dialog and waits for the answer: true when OK was chosen. Meant
  // for threads other than the main one; on the main thread it runs a nested
  // loop until the dialog is answered.
  virtual bool blocking_show(MessageDialog dialog) = 0;
  // Shows the dialog and returns at once; the callback, when given, receives
  // the answer on a thread of the facility.
  virtual void show(MessageDialog dialog, std::function<void(bool ok)> on_answer) = 0;
};

// For a start that cannot go on, before any application exists: shows an
// error dialog with the title, the message and the detail, and waits until
// it is closed or until SIGTERM, SIGINT or SIGHUP arrives. Returns at once
// without a display.
void show_start_error(const MessageDialog& dialog, const std::string& detail);

// Registers the facility as std::shared_ptr<Dialogs> in the application state.
std::unique_ptr<Plugin> dialog_plugin();
std::shared_ptr<Dialogs> dialogs(const AppHandle& app);

}  // namespace framework
