#pragma once

#include <httplib.h>

#include "config.hpp"
#include "feed_hub.hpp"

namespace zentrel_backend {

// GET /, GET /commands, GET /api/notify/stream and POST /test/finish-task.
// `config` and `hub` must outlive the server.
void install_routes(httplib::Server& server, const Config& config, FeedHub& hub);

}  // namespace zentrel_backend
