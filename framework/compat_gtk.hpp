#pragma once

// Every version check against GTK, WebKitGTK and GLib sits in this file; the
// rest of the framework calls these helpers instead.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#if !WEBKIT_CHECK_VERSION(2, 40, 0)
#error "WebKitGTK 2.40 or later is needed: script message replies and isolated-world handlers"
#endif
#if !GTK_CHECK_VERSION(3, 22, 0)
#error "GTK 3.22 or later is needed"
#endif

namespace framework::compat {

// Runs a script in the main frame's page world without waiting for it.
inline void evaluate_script(WebKitWebView* view, const char* script) {
  webkit_web_view_evaluate_javascript(view, script, -1, nullptr, nullptr, nullptr, nullptr,
                                      nullptr);
}

// Runs a script in the main frame's document in the named script world and
// hands its result to the callback (webkit_web_view_evaluate_javascript_finish).
inline void evaluate_in_world(WebKitWebView* view, const char* script, const char* world,
                              GAsyncReadyCallback callback, gpointer data) {
  webkit_web_view_evaluate_javascript(view, script, -1, world, nullptr, nullptr, callback, data);
}

// Whether a response decision is for the main frame's own document
// (WebKitGTK 2.40 and later; older ones cannot tell).
inline bool is_main_frame_main_resource(WebKitResponsePolicyDecision* decision) {
  return webkit_response_policy_decision_is_main_frame_main_resource(decision) != FALSE;
}

// The web process sandbox must be set before the first web process starts,
// that is right after the context exists.
inline WebKitWebContext* new_web_context(WebKitWebsiteDataManager* data) {
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
  webkit_web_context_set_sandbox_enabled(context, TRUE);
  return context;
}

// Registers the message handler in the isolated world; the handler answers
// through a WebKitScriptMessageReply.
inline void register_reply_handler(WebKitUserContentManager* manager, const char* name,
                                   const char* world) {
  webkit_user_content_manager_register_script_message_handler_with_reply(manager, name, world);
}

}  // namespace framework::compat
