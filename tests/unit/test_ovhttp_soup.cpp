/*
 * Runs the HTTP host inside the test process and talks to it over loopback, with client and server
 * sharing one main loop and one thread. A request reaches a recording callback, which notes what
 * it was given and writes back a canned CGI reply; the tests then compare both the record and the
 * response the client saw. These exchanges go through namespace-level variables, which the
 * fixtures reset along with the GLib print and log handlers. Further tests cover the listen
 * address, the release of connections, and static files, where a request is either answered from a
 * folder or passed on to the callback.
 */
#include "platform/http/soup/ovhttp_soup.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <glib/gstdio.h>
#include <libsoup/soup.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/http/soup/ovhttp_static.h"
#include "tests/unit/private_netns.h"

namespace {

// Fixed ports (the default 8080) stay inside this process's namespace.
const auto *const netns = ::testing::AddGlobalTestEnvironment(new PrivateNetnsEnvironment);

using Params = std::map<std::string, std::string>;

// Copies the strings out of the table, so the result stays valid after the callback returns. The
// sorted map also makes comparison independent of the hash table's order.
Params to_map(GHashTable *table) {
  Params out;
  GHashTableIter iter;
  gpointer key;
  gpointer value;
  g_hash_table_iter_init(&iter, table);
  while (g_hash_table_iter_next(&iter, &key, &value)) {
    out[static_cast<const char *>(key)] = static_cast<const char *>(value);
  }
  return out;
}

// --- the server -----------------------------------------------------------

struct Seen {
  std::string path;
  std::string method;
  // An absent query and an empty one are different: "/control.cgi" gives nullopt, while
  // "/control.cgi?" gives an empty string and an empty parameter map.
  std::optional<std::string> query;
  std::optional<Params> params;
  bool operator==(const Seen &) const = default;
};

// One entry per callback call, in order of arrival, so a test can tell a missing call from a
// repeated one.
std::vector<Seen> seen;
// Read when the callback runs, so a test must set it before it sends the request.
std::string canned_reply;
// When false, the callback leaves the stream open, and the host has to finish the response without
// that close.
bool close_output = true;

void recording_callback(const char *path, const char *method, const char *query,
                        GHashTable *params, GOutputStream *output, gpointer) {
  // The null checks keep "not given" apart from "empty"; building a std::string from a null query
  // would be undefined.
  seen.push_back({path, method, query ? std::optional<std::string>(query) : std::nullopt,
                  params ? std::optional<Params>(to_map(params)) : std::nullopt});
  g_output_stream_write_all(output, canned_reply.data(), canned_reply.size(), nullptr, nullptr,
                            nullptr);
  if (close_output) g_output_stream_close(output, nullptr, nullptr);
}

std::vector<std::string> warnings;

// The level is a bit mask that may carry flags besides the severity, hence the test with & instead
// of ==. Messages of lower severity are dropped.
void capture_warning(const char *, GLogLevelFlags level, const char *message, gpointer) {
  if (level & (G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING)) warnings.emplace_back(message);
}

// Collects what is printed through g_printerr, which includes the line that names the listening
// address and the reasons for refusing one.
std::string printed;
void capture_printerr(const char *text) { printed += text; }

struct Response {
  // Stays 0 when the exchange itself failed, which no status expected by a test matches.
  guint status = 0;
  std::string reason;
  std::string content_type;
  std::string extra;  // X-Extra, if any
  std::string body;
};

// Lives on the stack of fetch and is filled in by the completion callback; fetch does not return
// before done is set, so the pointer stays valid.
struct ReadResult {
  GBytes *body = nullptr;
  GError *error = nullptr;
  bool done = false;
};

// Sends one request and waits for the whole body. It has to use the asynchronous call: the server
// runs in this same thread's main context, so a blocking call that does not run that context would
// wait for a reply nobody could produce.
Response fetch(guint16 port, const char *method, const char *tail,
               const char *content_type = nullptr, const char *body = nullptr) {
  g_autoptr(SoupSession) session = soup_session_new();
  // Without a resolver the session ignores any proxy configured on the machine, and the request
  // goes straight to loopback.
  soup_session_set_proxy_resolver(session, nullptr);
  soup_session_set_timeout(session, 30);  // a bound against hangs, not a check of speed
  // The tail is pasted in as it is, so escapes such as %2B must already be written in it.
  g_autofree char *url = g_strdup_printf("http://127.0.0.1:%u%s", port, tail);
  g_autoptr(SoupMessage) msg = soup_message_new(method, url);
  if (body != nullptr) {
    g_autoptr(GBytes) bytes = g_bytes_new(body, strlen(body));
    soup_message_set_request_body_from_bytes(msg, content_type, bytes);
  }
  ReadResult result;
  soup_session_send_and_read_async(
      session, msg, G_PRIORITY_DEFAULT, nullptr,
      [](GObject *source, GAsyncResult *res, gpointer data) {
        auto *r = static_cast<ReadResult *>(data);
        r->body = soup_session_send_and_read_finish(SOUP_SESSION(source), res, &r->error);
        r->done = true;
      },
      &result);
  while (!result.done) g_main_context_iteration(nullptr, TRUE);
  Response out;
  // The message is streamed when the check fails, that is when error is set, so the null case does
  // not dereference it.
  EXPECT_EQ(result.error, nullptr) << result.error->message;
  if (result.error != nullptr) {
    g_error_free(result.error);
    return out;
  }
  out.status = soup_message_get_status(msg);
  out.reason = soup_message_get_reason_phrase(msg);
  SoupMessageHeaders *headers = soup_message_get_response_headers(msg);
  const char *type = soup_message_headers_get_one(headers, "Content-Type");
  const char *extra = soup_message_headers_get_one(headers, "X-Extra");
  out.content_type = type ? type : "";
  out.extra = extra ? extra : "";
  gsize size = 0;
  const auto *data = static_cast<const char *>(g_bytes_get_data(result.body, &size));
  // GLib returns a null pointer for empty data, so an empty string stands in for it.
  out.body.assign(data ? data : "", size);
  g_bytes_unref(result.body);
  return out;
}

class SoupHost : public ::testing::Test {
 protected:
  // The print and log handlers go in before the host is created, so that its start-up output is
  // captured and can explain a failed start. Port 0 lets the kernel choose a free port, which is
  // read back from the handler.
  void SetUp() override {
    g_setenv("OVHTTP_LISTEN", "127.0.0.1:0", TRUE);
    old_printerr_ = g_set_printerr_handler(capture_printerr);
    old_log_ = g_log_set_default_handler(capture_warning, nullptr);
    handler_ = ov_http_handler_new(recording_callback, nullptr);
    ASSERT_NE(handler_, nullptr) << printed;
    port_ = ov_http_handler_port(handler_);
    // These variables outlive a fixture, so leftovers from an earlier test have to go before the
    // first request.
    seen.clear();
    warnings.clear();
    close_output = true;
    canned_reply = "Content-Type: text/plain\r\nStatus: 200 OK\r\n\r\n";
  }
  // Also runs after a failed assertion in SetUp, when handler_ is null. The host is freed while
  // the capturing handlers are still installed, so its last messages do not reach the normal
  // output.
  void TearDown() override {
    ov_http_handler_free(handler_);
    g_log_set_default_handler(old_log_, nullptr);
    g_set_printerr_handler(old_printerr_);
    g_unsetenv("OVHTTP_LISTEN");
    printed.clear();
  }

  OvHttpHandler *handler_ = nullptr;
  guint16 port_ = 0;
  GPrintFunc old_printerr_ = nullptr;
  GLogFunc old_log_ = nullptr;
};

// Query and form fields end up in one table. In "x=%2B+y&x=2" the first x wins and decodes to "+
// y", since %2B is a plus and a bare plus is a space, while the query string itself is handed over
// undecoded.
TEST_F(SoupHost, HandsEachRequestToTheCallbackOnce) {
  struct Case {
    const char *name;
    const char *method;
    const char *tail;
    const char *content_type;
    const char *body;
    Seen seen;
  };
  const char *form = SOUP_FORM_MIME_TYPE_URLENCODED;
  const Case cases[] = {
      {"query", "GET", "/local/brenmar/control.cgi?cmd=start&target_ip=198.18.0.1", nullptr,
       nullptr,
       {"/local/brenmar/control.cgi", "GET", "cmd=start&target_ip=198.18.0.1",
        Params{{"cmd", "start"}, {"target_ip", "198.18.0.1"}}}},
      {"no query", "GET", "/control.cgi", nullptr, nullptr,
       {"/control.cgi", "GET", std::nullopt, std::nullopt}},
      {"empty query", "GET", "/control.cgi?", nullptr, nullptr,
       {"/control.cgi", "GET", "", Params{}}},
      {"raw query, decoded values", "GET", "/p?x=%2B+y&x=2", nullptr, nullptr,
       {"/p", "GET", "x=%2B+y&x=2", Params{{"x", "+ y"}}}},
      {"decoded path", "GET", "/a%20b/control.cgi", nullptr, nullptr,
       {"/a b/control.cgi", "GET", std::nullopt, std::nullopt}},
      {"form body", "POST", "/control.cgi", form, "cmd=stop&gyro_enabled=%30",
       {"/control.cgi", "POST", std::nullopt, Params{{"cmd", "stop"}, {"gyro_enabled", "0"}}}},
      {"query wins over form body", "POST", "/control.cgi?cmd=start", form, "cmd=stop&a=1",
       {"/control.cgi", "POST", "cmd=start", Params{{"cmd", "start"}, {"a", "1"}}}},
      {"other body types are not decoded", "POST", "/control.cgi", "text/plain", "cmd=stop",
       {"/control.cgi", "POST", std::nullopt, std::nullopt}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    seen.clear();
    EXPECT_EQ(fetch(port_, c.method, c.tail, c.content_type, c.body).status, 200u);
    // Comparing with a list of one entry fails on wrong fields, on a missing call and on a second
    // call alike.
    EXPECT_EQ(seen, std::vector<Seen>{c.seen});
  }
}

// The Status header becomes the HTTP status line: "501" without a phrase gets the standard "Not
// Implemented", "202 Taken" keeps its own phrase, and no Status at all means 200. The reply that
// claims 1000 bytes but has 5 must arrive as those 5 bytes, since a client told 1000 would wait
// for the rest.
TEST_F(SoupHost, SendsTheCgiReplyAsTheResponse) {
  struct Case {
    const char *name;
    std::string reply;
    bool close;
    guint status;
    const char *reason;
    const char *content_type;
    const char *extra;
    const char *body;
  };
  const Case cases[] = {
      {"200", "Content-Type: text/plain\r\nStatus: 200 OK\r\n\r\n", true, 200, "OK", "text/plain",
       "", ""},
      {"501 from the body's status line", "Content-Type: text/plain\r\nStatus: 501 \r\n\r\n", true,
       501, "Not Implemented", "text/plain", "", ""},
      {"400 with body", "Content-Type: text/plain\r\nStatus: 400\r\n\r\nError: 6002 ", true, 400,
       "Bad Request", "text/plain", "", "Error: 6002 "},
      {"phrase and extra header, output left open",
       "Content-Type: text/csv\r\nX-Extra: yes\r\nStatus: 202 Taken\r\n\r\na,b\r\n", false, 202,
       "Taken", "text/csv", "yes", "a,b\r\n"},
      {"a false length does not hang", "Content-Type: a/b\r\nContent-Length: 1000\r\n\r\nshort",
       true, 200, "OK", "a/b", "", "short"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    canned_reply = c.reply;
    close_output = c.close;
    const Response r = fetch(port_, "GET", "/control.cgi");
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.reason, c.reason);
    EXPECT_EQ(r.content_type, c.content_type);
    EXPECT_EQ(r.extra, c.extra);
    EXPECT_EQ(r.body, c.body);
  }
  // SetUp emptied the list and the loop never does, so this covers all the cases above.
  EXPECT_TRUE(warnings.empty());
}

// The replies are, in turn, empty, without any header, with a status that is not a three-digit
// HTTP code, and with a header but no blank line to end the block.
TEST_F(SoupHost, ReplyThatIsNotCgiIs500WithAWarning) {
  for (const char *reply : {"", "hello", "Status: 99\r\n\r\n", "Content-Type: a\r\n"}) {
    SCOPED_TRACE(testing::PrintToString(reply));
    // Cleared on each pass, so the size check below counts the warnings of one reply.
    warnings.clear();
    canned_reply = reply;
    const Response r = fetch(port_, "GET", "/x/control.cgi?cmd=stop");
    EXPECT_EQ(r.status, 500u);
    // The 500 is the host's own answer and carries nothing over from the reply, not even a type.
    EXPECT_EQ(r.content_type, "");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_NE(warnings[0].find("reply to GET /x/control.cgi is not a CGI response"),
              std::string::npos)
        << warnings[0];
  }
  // The client's method and path are written out, not passed on raw.
  warnings.clear();
  canned_reply = "hello";
  // The path decodes to a newline and an escape character; the warning must show them as the
  // visible text \n and \x1b, which keeps the log entry on one line.
  EXPECT_EQ(fetch(port_, "GET", "/x%0Ay%1B%5B2J/control.cgi").status, 500u);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("reply to GET /x\\ny\\x1b[2J/control.cgi is not"),
            std::string::npos)
      << warnings[0];

  // The server goes on serving.
  canned_reply = "Status: 204\r\n\r\n";
  EXPECT_EQ(fetch(port_, "GET", "/control.cgi").status, 204u);
}

// Counts the entries of /proc/self/fd. The descriptor opened to read that folder is counted too,
// but it adds the same one to each result, so differences between two calls are right.
int open_descriptors() {
  int count = 0;
  GDir *dir = g_dir_open("/proc/self/fd", 0, nullptr);
  while (g_dir_read_name(dir) != nullptr) ++count;
  g_dir_close(dir);
  return count;
}

// One HTTP/1.1 request on a connection of its own, which the client closes
// once the whole reply is in; the reply's bytes.
std::string request_then_close(guint16 port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // This blocking connect does not need the main loop to run: the kernel completes the handshake
  // for a listening socket before the server accepts it.
  EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
  const std::string request = "GET /control.cgi HTTP/1.1\r\nHost: camera\r\n\r\n";
  EXPECT_EQ(send(fd, request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));
  std::string reply;
  // A bound against hangs only.
  for (int i = 0; i < 10000 && reply.find("\r\n\r\n") == std::string::npos; ++i) {
    // This must not block: the client's raw socket is not watched by the main context, so a
    // sleeping iteration might not wake when the reply arrives.
    g_main_context_iteration(nullptr, FALSE);
    char buf[4096];
    // The loop ends at the blank line after the headers, so the reply counts as complete only
    // because the fixture's canned one has no body.
    const ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) reply.append(buf, static_cast<size_t>(n));
    if (n <= 0) g_usleep(100);
  }
  close(fd);
  return reply;
}

TEST_F(SoupHost, EveryConnectionIsReleased) {
  // libsoup 3.2's own listener kept each socket it accepted, descriptor and
  // all, so a host serving for long would run out of descriptors.
  EXPECT_EQ(request_then_close(port_).rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
  // Taken after one full exchange, so that descriptors opened once on first use are already in the
  // count and do not look like a leak.
  const int before = open_descriptors();
  for (int i = 0; i < 50; ++i) {
    EXPECT_EQ(request_then_close(port_).rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
  }
  // The server sees each close in the main loop; a bound against hangs only.
  for (int i = 0; i < 5000 && open_descriptors() > before; ++i) {
    // Drains all pending events before sleeping, so several closes can be handled in one pass.
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    g_usleep(1000);
  }
  // At most, not equal: the first connection may still have been open when the starting count was
  // taken.
  EXPECT_LE(open_descriptors(), before);
}

// --- listening ------------------------------------------------------------

class Listen : public ::testing::Test {
 protected:
  // Starts no host, because each test chooses OVHTTP_LISTEN itself before creating one.
  void SetUp() override { old_printerr_ = g_set_printerr_handler(capture_printerr); }
  void TearDown() override {
    g_set_printerr_handler(old_printerr_);
    g_unsetenv("OVHTTP_LISTEN");
    printed.clear();
  }
  GPrintFunc old_printerr_ = nullptr;
};

TEST_F(Listen, RefusedAddressesSayWhy) {
  const int taken = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // The port in address is 0, so the kernel assigns a free one; getsockname reads it back. The
  // socket then listens, which makes this port certain to be in use for the first case.
  ASSERT_EQ(bind(taken, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
  ASSERT_EQ(listen(taken, 1), 0);
  ASSERT_EQ(getsockname(taken, reinterpret_cast<sockaddr *>(&address), &length), 0);
  const std::string taken_listen = "127.0.0.1:" + std::to_string(ntohs(address.sin_port));

  struct Case {
    std::string listen;
    const char *why;
  };
  const Case cases[] = {
      {taken_listen, "cannot listen on"},
      {"localhost:8080", "not a dotted IPv4 address"},
      {"::1:8080", "not a dotted IPv4 address"},
      {"127.0.0.1", "expected IPv4 ADDRESS:PORT"},
      {"127.0.0.1:", "port is not a number"},
      {"127.0.0.1:65536", "port is not a number"},
      {"127.0.0.1:-1", "port is not a number"},
      {"127.0.0.1:80x", "port is not a number"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.listen);
    // Cleared so that the reason printed for an earlier address cannot satisfy this case.
    printed.clear();
    g_setenv("OVHTTP_LISTEN", c.listen.c_str(), TRUE);
    OvHttpHandler *handler = ov_http_handler_new(recording_callback, nullptr);
    EXPECT_EQ(handler, nullptr);
    // Does nothing useful for the expected null, but if an address is wrongly accepted this
    // releases its port for the following cases.
    ov_http_handler_free(handler);
    EXPECT_NE(printed.find(c.why), std::string::npos) << printed;
  }
  close(taken);
}

TEST_F(Listen, DefaultIsLoopbackPort8080) {
  // Removes the variable instead of setting it empty, so the built-in address is what gets used.
  g_unsetenv("OVHTTP_LISTEN");
  OvHttpHandler *handler = ov_http_handler_new(recording_callback, nullptr);
  ASSERT_NE(handler, nullptr) << printed;
  EXPECT_EQ(ov_http_handler_port(handler), 8080);
  EXPECT_NE(printed.find("listening on http://127.0.0.1:8080/"), std::string::npos) << printed;
  canned_reply = "Status: 200 OK\r\n\r\n";
  EXPECT_EQ(fetch(8080, "GET", "/control.cgi").status, 200u);

  // Bound to 127.0.0.1 only: another loopback address finds no listener.
  const int probe = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in other{};
  other.sin_family = AF_INET;
  other.sin_port = htons(8080);
  inet_pton(AF_INET, "127.0.0.2", &other.sin_addr);
  EXPECT_NE(connect(probe, reinterpret_cast<sockaddr *>(&other), sizeof other), 0);
  close(probe);
  ov_http_handler_free(handler);
}

}  // namespace

// --- the package's static files ---------------------------------------------

TEST(StaticFileName, OnlyPlainNamesUnderThePrefix) {
  // An empty name means that the path is not one for a static file. The name may contain folders,
  // but it may not end in a slash or have an empty component or one starting with a dot. A space
  // or a percent sign also rules it out, and "/local/brenmarx/" shows that the prefix is matched
  // up to its slash.
  const struct {
    const char *path;
    const char *name;
  } cases[] = {
      {"/local/brenmar/index.html", "index.html"},
      {"/local/brenmar/assets/app-1.2.js", "assets/app-1.2.js"},
      {"/local/brenmar/", ""},
      {"/local/brenmar/assets/", ""},
      {"/local/brenmar/../secret", ""},
      {"/local/brenmar/./index.html", ""},
      {"/local/brenmar/.hidden", ""},
      {"/local/brenmar//index.html", ""},
      {"/local/brenmar/a b.html", ""},
      {"/local/brenmar/a%2Fb.html", ""},
      {"/local/brenmarx/index.html", ""},
      {"/local/other/index.html", ""},
      {"/index.html", ""},
  };
  for (const auto &c : cases) EXPECT_EQ(static_file_name(c.path), c.name) << c.path;
  EXPECT_STREQ(static_content_type("index.html"), "text/html; charset=utf-8");
  EXPECT_STREQ(static_content_type("app.js"), "text/javascript; charset=utf-8");
  // An extension without a type of its own falls back to plain binary data.
  EXPECT_STREQ(static_content_type("blob.bin"), "application/octet-stream");
}

// 1048576 bytes, the largest file that the static file test expects to be served.
constexpr size_t kMiB = 1 << 20;

// An html folder with plain files, links to a file and to a folder outside
// it, a file named like the endpoint, and files at and just past 1 MiB.
class HtmlTree {
 public:
  // The process id separates test processes that run at the same time, and the counter separates
  // trees within one process.
  HtmlTree() {
    root_ = std::filesystem::temp_directory_path() /
            ("brenmar-html-" + std::to_string(getpid()) + "-" + std::to_string(++count_));
    html_ = root_ / "html";
    std::filesystem::create_directories(html_ / "assets");
    std::filesystem::create_directories(root_ / "secret");
    write(html_ / "index.html", "<p>settings</p>");
    write(html_ / "assets/app.js", "let x = 1;");
    write(html_ / "control.cgi", "#!/bin/sh\necho shadowed\n");
    write(html_ / "exact.bin", std::string(kMiB, 'a'));
    write(html_ / "over.bin", std::string(kMiB + 1, 'b'));
    write(root_ / "secret/passwd", "root:x:0:0");
    // The first link has an absolute target inside the folder, the second leads to a folder
    // outside it, and the third climbs with ".." from assets but still ends at html/index.html. So
    // refusing links cannot be reduced to checking where they lead.
    std::filesystem::create_symlink(html_ / "index.html", html_ / "link.html");
    std::filesystem::create_symlink(root_ / "secret", html_ / "sub");
    std::filesystem::create_symlink("../index.html", html_ / "assets/up.html");
  }
  // remove_all deletes the links themselves and does not follow them.
  ~HtmlTree() { std::filesystem::remove_all(root_); }
  std::string html() const { return html_.string(); }

 private:
  // A separate void function, because ASSERT_TRUE returns from its caller and cannot be used in a
  // constructor. A failure leaves this function but not the constructor, which goes on with the
  // next file.
  static void write(const std::filesystem::path &path, const std::string &text) {
    ASSERT_TRUE(g_file_set_contents(path.c_str(), text.data(), static_cast<gssize>(text.size()),
                                    nullptr));
  }
  static inline int count_ = 0;
  std::filesystem::path root_;
  std::filesystem::path html_;
};

TEST(OpenBeneath, NoSymbolicLinkInAnyComponentEitherWay) {
  const HtmlTree tree;
  // The descriptor is the starting point for the names below, which are all relative to it.
  const int dir = open(tree.html().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dir, 0);
  const struct {
    const char *name;
    bool opens;
  } cases[] = {
      {"index.html", true},      {"assets/app.js", true},  {"link.html", false},
      {"sub/passwd", false},     {"assets/up.html", false}, {"missing.html", false},
      {"assets/missing", false}, {"index.html/x", false},
  };
  // Both ways of opening must give the same answer for each name. "sub/passwd" has its link in the
  // middle, "link.html" at the end, and "index.html/x" uses a plain file as a folder.
  for (const OpenBeneath how : {OpenBeneath::openat2, OpenBeneath::walk}) {
    for (const auto &c : cases) {
      SCOPED_TRACE(std::string(c.name) + (how == OpenBeneath::walk ? " (walk)" : " (openat2)"));
      const int fd = open_beneath(dir, c.name, how);
      EXPECT_EQ(fd >= 0, c.opens);
      if (fd >= 0) close(fd);
    }
  }
  close(dir);
}

class StaticFiles : public SoupHost {
 protected:
  void SetUp() override {
    // Set before the base SetUp creates the host, so the folder is known however early the host
    // reads it.
    g_setenv("OVHTTP_HTML_DIR", tree_.html().c_str(), TRUE);
    SoupHost::SetUp();
    // Has to follow the base SetUp, which sets its own reply. Status 400 keeps an answer from the
    // endpoint distinct from a served file's 200.
    canned_reply = "Content-Type: text/plain\r\nStatus: 400\r\n\r\nError: 7000 endpoint";
  }
  // The host goes first and the variable after it. The tree is a member, so its files are removed
  // later still, when the fixture is destroyed.
  void TearDown() override {
    SoupHost::TearDown();
    g_unsetenv("OVHTTP_HTML_DIR");
  }
  HtmlTree tree_;
};

// Covers the choice between folder and callback. A file of exactly 1 MiB is served, but one byte
// more sends the request to the endpoint, as do folders, links, missing names and a POST to a file
// that exists. The query plays no part in finding the file, and HEAD gets the type without the
// body.
TEST_F(StaticFiles, ExistingFilesAreServedEverythingElseReachesTheEndpoint) {
  const std::string endpoint = "Error: 7000 endpoint";
  const struct {
    const char *method;
    const char *tail;
    guint status;
    const char *type;
    std::string body;
    bool reaches_endpoint;
  } cases[] = {
      {"GET", "/local/brenmar/index.html", 200, "text/html; charset=utf-8", "<p>settings</p>",
       false},
      {"GET", "/local/brenmar/assets/app.js?v=2", 200, "text/javascript; charset=utf-8",
       "let x = 1;", false},
      {"HEAD", "/local/brenmar/index.html", 200, "text/html; charset=utf-8", "", false},
      {"GET", "/local/brenmar/exact.bin", 200, "application/octet-stream", std::string(kMiB, 'a'),
       false},
      {"GET", "/local/brenmar/over.bin", 400, "text/plain", endpoint, true},
      // A file of that name in the folder does not shadow the endpoint.
      {"GET", "/local/brenmar/control.cgi?cmd=stop", 400, "text/plain", endpoint, true},
      {"GET", "/local/brenmar/missing.html", 400, "text/plain", endpoint, true},
      {"GET", "/local/brenmar/assets", 400, "text/plain", endpoint, true},
      {"GET", "/local/brenmar/link.html", 400, "text/plain", endpoint, true},
      {"GET", "/local/brenmar/sub/passwd", 400, "text/plain", endpoint, true},
      {"GET", "/local/brenmar/assets/up.html", 400, "text/plain", endpoint, true},
      {"POST", "/local/brenmar/index.html", 400, "text/plain", endpoint, true},
      {"GET", "/index.html", 400, "text/plain", endpoint, true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.tail);
    seen.clear();
    const Response response = fetch(port_, c.method, c.tail);
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(response.content_type, c.type);
    EXPECT_EQ(response.body, c.body);
    // The count shows which side answered: a served file must leave the callback uncalled, and
    // anything else must reach it exactly once.
    EXPECT_EQ(seen.size(), c.reaches_endpoint ? 1u : 0u);
  }
}
