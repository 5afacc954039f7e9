// brenmar-recv without the live page (a build without libsoup-3.0, such as
// the camera's): --web says so and nothing else changes.
#include "tools/recv/web/server.h"

class RecvWeb {};

void RecvWebDeleter::operator()(RecvWeb *web) const { delete web; }

RecvWebPtr recv_web_start(const WebOptions &, WebHooks, std::string &, std::string &error) {
  error = "this brenmar-recv was built without the live page (it needs libsoup-3.0)";
  return nullptr;
}

void recv_web_take(RecvWeb &, const TimedRecord &) {}

size_t recv_web_pages(const RecvWeb &) { return 0; }
