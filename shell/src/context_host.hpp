#pragma once

// The application context as the shell hands it to the framework. Kept apart
// from the application's headers: the page-serving records and the
// application's own answer record share a name in the framework.

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "framework/src/app_context.hpp"

namespace zentrel_desktop {

// Builds the context on a thread with an 8 MiB stack and waits for it. When
// building fails, one line goes to standard error and the process ends with
// status 101.
std::shared_ptr<framework::AppContext> create_context_on_own_thread();

struct PageResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// Answers a request for a built-in page under the local origin.
PageResponse serve_page(const framework::AppContext& context, const std::string& url);

// Nothing when the access table admits the call, else the refusal text.
base::Result<void> check_page_call(const framework::AppContext& context, const std::string& command,
                                   const std::string& window_label, const std::string& url);

}  // namespace zentrel_desktop
