// The receiver's live page (brenmar-recv --web): one page and its scripts
// over HTTP, the stream over a WebSocket, the camera controls relayed to one
// control.cgi, and recording started and stopped from the page. Everything
// runs on the receiver's main loop and nothing in it waits for a browser.
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "records/motion_record.h"
#include "tools/recv/core/datagram.h"
#include "tools/recv/core/timeline.h"
#include "tools/recv/web/status.h"

struct WebOptions {
  std::string listen;      // "ADDRESS:PORT", or "PORT" for 127.0.0.1
  std::string camera_url;  // the camera's control.cgi; empty: no controls
  std::string record_dir;  // empty: no recording from the page
  std::string datagram_listen;  // "ADDRESS:PORT" the receiver takes datagrams on
};

enum class RecordRequest { query, start, stop };

struct RecordState {
  bool available = false;  // a folder was named for it
  bool active = false;
  // Each recording format's name ("csv") and its files, comma-separated
  // (empty: none), in the order of the receiver's formats.
  std::vector<std::pair<std::string, std::string>> files;
  std::string error;  // why the last request failed
  std::vector<std::string> paths;  // the files of the recording running or just ended
};

// A camera log fetched into the recording folder: its files (full paths),
// or why not in words.
struct PageLogFetch {
  bool ok = false;
  std::vector<std::string> paths;
  std::string error;
};

// What the page needs from the receiver; each is called on the main loop.
struct WebHooks {
  std::function<std::string()> stats_json;  // the --json summary as of now
  std::function<std::array<double, kSensorCount>()> live_rates;  // over about the last second
  std::function<RecordState(RecordRequest)> record;
  // The records of the camera at address (every port), or of the plotted
  // source when address is "".
  std::function<CameraSeen(const std::string &address)> camera_seen;
  // Fetches the log uuid from logs_url into the recording folder, as --fetch
  // does, without holding up the main loop; done runs on it.
  std::function<void(const std::string &logs_url, const std::string &uuid,
                     std::function<void(const PageLogFetch &)> done)>
      fetch_log;
  std::function<std::string()> metrics;  // the Prometheus exposition as of now, for /metrics
};

class RecvWeb;
struct RecvWebDeleter {
  void operator()(RecvWeb *web) const;
};
using RecvWebPtr = std::unique_ptr<RecvWeb, RecvWebDeleter>;

// ADDRESS:PORT or PORT (then 127.0.0.1), IPv4; false with a reason.
bool web_listen_address(const std::string &text, std::string &address, int &port,
                        std::string &reason);

// Serves the page on the default main context. On success url is the page's
// address as bound; otherwise nullptr and the reason in error.
RecvWebPtr recv_web_start(const WebOptions &options, WebHooks hooks, std::string &url,
                          std::string &error);
// Takes one record into the next frame; never waits.
void recv_web_take(RecvWeb &web, const TimedRecord &record);
// The pages connected now.
size_t recv_web_pages(const RecvWeb &web);
