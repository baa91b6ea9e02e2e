#pragma once

#include <httplib.h>

#include <atomic>

#include "backend/config.hpp"
#include "backend/feed_hub.hpp"

namespace zentrel_backend {

// GET /, GET /commands, GET /api/notify/stream and POST /test/finish-task.
// `answering` counts the requests from routing until their response is
// written; a connection that waits for its next request is not counted.
// `config`, `hub` and `answering` must outlive the server.
void install_routes(httplib::Server& server, const Config& config, FeedHub& hub,
                    std::atomic<int>& answering);

}  // namespace zentrel_backend
