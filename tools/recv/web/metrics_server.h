// --metrics ADDRESS:PORT: /metrics alone on a port of its own, for a
// Prometheus that should not reach the page. Its connections come through
// the page's front (admission, Host checks), on the main loop.
#pragma once

#include <functional>
#include <memory>
#include <string>

class MetricsServer;
struct MetricsServerDeleter {
  void operator()(MetricsServer *server) const;
};
using MetricsServerPtr = std::unique_ptr<MetricsServer, MetricsServerDeleter>;

// listen as --web takes it (ADDRESS:PORT, or PORT for 127.0.0.1). On success
// url is the address of /metrics as bound; otherwise nullptr and the reason.
MetricsServerPtr metrics_server_start(const std::string &listen,
                                      std::function<std::string()> exposition, std::string &url,
                                      std::string &error);
