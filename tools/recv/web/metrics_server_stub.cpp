// Without libsoup (the camera's build), --metrics only says so.
#include "tools/recv/web/metrics_server.h"

class MetricsServer {};

void MetricsServerDeleter::operator()(MetricsServer *server) const { delete server; }

MetricsServerPtr metrics_server_start(const std::string &, std::function<std::string()>,
                                      std::string &, std::string &error) {
  error = "this brenmar-recv was built without the metrics (they need libsoup-3.0)";
  return nullptr;
}
