#pragma once

namespace zentrel_backend {

// The backend's own web UI, served at GET /.
extern const char* const kUiPage;

}  // namespace zentrel_backend
