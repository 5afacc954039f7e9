/*
 * Turns the command line and an optional configuration file into an Options, and refuses bad
 * values and combinations before the run starts. parse_options() builds one GLib option table from
 * fixed entries and the rows of kSinkRows, lets ConfigFileArgs supply the arguments to parse, then
 * checks the results one by one. Pointers that stay null mean "not given" and leave the default in
 * Options untouched. Checks on combinations come after the values they read are set, so their
 * order matters. Size parsing, the default thread count and the address of a URL are separate
 * helpers.
 */
#include "tools/recv/options.h"

#include "records/log_format.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <iterator>
#include <vector>

#include <glib.h>

#include "tools/recv/config_file.h"
#include "tools/recv/io/formats.h"

namespace {

// The help text of --port spells this number out; change both together.
constexpr int kDefaultPort = 5000;
// Also written as "up to 8" in the help of --threads.
constexpr size_t kDefaultThreadsMax = 8;
// The error message of --threads repeats this limit as text.
constexpr size_t kThreadsMax = 256;

// Equals the "4K" of the --record-max-bytes message, as parse_size() counts in units of 1024.
constexpr uint64_t kMinRecordBytes = 4096;

// Prints the message and hands back the exit code, so a check can end with `return
// usage_error(...)`. The text is used up before it returns, so callers may pass a string that is
// freed on their way out. where() has only this text to go by: keep the option's name in it.
int usage_error(const char *message) {
  // A setting of the configuration file is named by its file, line and key.
  const ConfigFileArgs *config = ConfigFileArgs::current();
  const std::string where = config != nullptr ? config->where(message) : "";
  g_printerr("brenmar-recv: %s%s\nTry 'brenmar-recv --help'.\n", where.c_str(), message);
  return kExitUsage;
}

// The page relays to an http:// URL with a host; "198.18.0.2:8080" is a usual slip.
bool camera_url_valid(const char *url) {
  g_autoptr(GUri) uri = g_uri_parse(url, G_URI_FLAGS_NONE, nullptr);
  return uri != nullptr && g_strcmp0(g_uri_get_scheme(uri), "http") == 0 &&
         g_uri_get_host(uri) != nullptr && *g_uri_get_host(uri) != '\0';
}

// An origin as a browser sends it: http:// or https://, a host, an optional
// port, nothing else (no path, not even "/").
bool origin_valid(const std::string &origin) {
  g_autoptr(GUri) uri = g_uri_parse(origin.c_str(), G_URI_FLAGS_NONE, nullptr);
  if (uri == nullptr) return false;
  const char *scheme = g_uri_get_scheme(uri);
  const char *host = g_uri_get_host(uri);
  if ((g_strcmp0(scheme, "http") != 0 && g_strcmp0(scheme, "https") != 0) || host == nullptr ||
      *host == '\0' || g_uri_get_userinfo(uri) != nullptr || g_uri_get_query(uri) != nullptr ||
      g_uri_get_fragment(uri) != nullptr || *g_uri_get_path(uri) != '\0') {
    return false;
  }
  // Looks at the raw text. The option's list is split at commas only, so in "A, B" the second
  // origin keeps its leading blank and is refused here.
  return origin.find_first_of(" \t") == std::string::npos;
}

// "csv, gcsv, mcap" or with a prefix "--csv, --gcsv and --mcap".
std::string format_names(const char *prefix, const char *last_joint) {
  std::string out;
  for (size_t i = 0; i < kSinkFormatCount; ++i) {
    // With three rows, the second name follows ", " and the third follows last_joint; a single row
    // gets no joint at all.
    if (i > 0) out += i + 1 == kSinkFormatCount ? last_joint : ", ";
    out += std::string(prefix) + kSinkRows[i].name;
  }
  return out;
}

}  // namespace

// Returns the host only when it is a dotted IPv4 address. A URL that does not parse, a host name
// and an IPv6 host all give an empty string, which parse_options() uses as its test for
// --backfill.
std::string url_ipv4_address(const std::string &url) {
  g_autoptr(GUri) uri = g_uri_parse(url.c_str(), G_URI_FLAGS_NONE, nullptr);
  const char *host = uri != nullptr ? g_uri_get_host(uri) : nullptr;
  in_addr address{};
  if (host == nullptr || inet_pton(AF_INET, host, &address) != 1) return "";
  // Copied into the returned string before `uri`, which owns the host text, is released.
  return host;
}

// Returns 0 when the run may go on, or kExitUsage once the reason has been printed. Options is
// filled as the checks proceed, so after a failure it holds a mix of new values and defaults and
// should not be used. --help does not return: GLib prints the text and ends the process during the
// parse.
int parse_options(int argc, char **argv, Options &options) {
  // GLib writes through the addresses of these variables, so their types must match the entry's
  // kind: gint for ARG_INT, gboolean for ARG_NONE (a C++ bool would be too small), gchar * for
  // strings.
  gint port = kDefaultPort;
  g_autofree gchar *address = nullptr;
  // Each format's FILE, in the order of kSinkRows.
  struct SinkPaths {
    // GLib stores an allocated string in each slot, and g_autofree covers single pointers only;
    // the destructor frees them on every return path.
    std::array<gchar *, kSinkFormatCount> path{};
    ~SinkPaths() {
      for (gchar *p : path) g_free(p);
    }
  } sink_paths;
  g_autofree gchar *record_formats = nullptr;
  g_autofree gchar *frame_id = nullptr;
  g_autofree gchar *orientation = nullptr;
  g_autofree gchar *count = nullptr;
  g_autofree gchar *clock_base = nullptr;
  g_autofree gchar *duration = nullptr;
  g_autofree gchar *footer = nullptr;
  gboolean json = FALSE;
  gboolean arrival_times = FALSE;
  g_autofree gchar *web = nullptr;
  // An ARG_STRING_ARRAY collects each --camera given, where a plain string option keeps only the
  // last.
  g_auto(GStrv) cameras = nullptr;
  gboolean backfill = FALSE;
  g_autofree gchar *backfill_rate = nullptr;
  g_autofree gchar *record_dir = nullptr;
  g_autofree gchar *threads = nullptr;
  g_autofree gchar *max_sources = nullptr;
  g_autofree gchar *record_max = nullptr;
  g_autofree gchar *record_min_free = nullptr;
  g_autofree gchar *open_path = nullptr;
  g_autofree gchar *fetch_url = nullptr;
  g_autofree gchar *fetch_uuid = nullptr;
  g_autofree gchar *out_dir = nullptr;
  g_autofree gchar *fetch_timeout = nullptr;
  gboolean fetch_all = FALSE;
  g_autofree gchar *config_path = nullptr;
  g_autofree gchar *foxglove = nullptr;
  g_autofree gchar *foxglove_origin = nullptr;
  g_autofree gchar *metrics = nullptr;  // read by ConfigFileArgs, ahead of the rest
  // Built from the by_default rows, so the help follows the table when a format is added or its
  // default changes.
  std::string default_formats;
  for (const SinkRow &row : kSinkRows) {
    if (!row.by_default) continue;
    if (!default_formats.empty()) default_formats += ',';
    default_formats += row.name;
  }
  // The entry below keeps a pointer into this string, and GLib reads it while printing the help,
  // so it must live until the parse is over.
  const std::string record_formats_help =
      "What the page's recordings and --fetch write: a comma-separated list of " +
      format_names("", ", ") + " (default " + default_formats + ")";
  const GOptionEntry head[] = {
      {"config", 0, 0, G_OPTION_ARG_FILENAME, &config_path,
       "Read settings from FILE ([receiver] and [nats] keys named as the long options; the "
       "command line wins)",
       "FILE"},
      {"port", 'p', 0, G_OPTION_ARG_INT, &port, "UDP port to listen on (default 5000; 0: any free)",
       "PORT"},
      {"address", 'a', 0, G_OPTION_ARG_STRING, &address,
       "IPv4 address to listen on (default 0.0.0.0)", "ADDRESS"},
  };
  // The formats' options follow --address, one of each row of kSinkRows.
  const GOptionEntry tail[] = {
      {"orientation", 0, 0, G_OPTION_ARG_STRING, &orientation,
       "Axis orientation written to the gcsv log (default XYZ)", "AXES"},
      {"frame-id", 0, 0, G_OPTION_ARG_STRING, &frame_id,
       "The frame_id of the ROS 2 messages (MCAP, --foxglove; default brenmar_imu)", "NAME"},
      {"count", 'n', 0, G_OPTION_ARG_STRING, &count, "Stop after N motion records", "N"},
      {"duration", 'd', 0, G_OPTION_ARG_STRING, &duration, "Stop after S seconds", "S"},
      {"json", 0, 0, G_OPTION_ARG_NONE, &json, "Print the summary as one JSON object", nullptr},
      {"footer", 0, 0, G_OPTION_ARG_STRING, &footer,
       "Text shown beneath the live view (its first line only where all of it does not fit)",
       "TEXT"},
      {"arrival-times", 0, 0, G_OPTION_ARG_NONE, &arrival_times,
       "Add each datagram's CLOCK_MONOTONIC arrival time (ns) to the CSV", nullptr},
      {"clock-base", 0, 0, G_OPTION_ARG_STRING, &clock_base,
       "CLOCK_MONOTONIC ns of the sender's timestamp zero: report latency", "NS"},
      {"web", 0, 0, G_OPTION_ARG_STRING, &web,
       "Serve the live page on ADDRESS:PORT (PORT alone: 127.0.0.1)", "ADDRESS:PORT"},
      {"foxglove", 0, 0, G_OPTION_ARG_STRING, &foxglove,
       "Serve the Foxglove WebSocket protocol on ADDRESS:PORT (PORT alone: 127.0.0.1)",
       "ADDRESS:PORT"},
      {"foxglove-origin", 0, 0, G_OPTION_ARG_STRING, &foxglove_origin,
       "With --foxglove: browser origins let in too, such as https://app.foxglove.dev",
       "ORIGIN[,ORIGIN...]"},
      {"metrics", 0, 0, G_OPTION_ARG_STRING, &metrics,
       "Serve Prometheus metrics on ADDRESS:PORT/metrics (PORT alone: 127.0.0.1)",
       "ADDRESS:PORT"},
      {"camera", 0, 0, G_OPTION_ARG_STRING_ARRAY, &cameras,
       "The camera's control.cgi URL (http://HOST:PORT/local/brenmar/control.cgi): the page's "
       "controls are relayed to the first; with --backfill, each camera to fill from (again, "
       "or URL,URL)",
       "URL"},
      {"backfill", 0, 0, G_OPTION_ARG_NONE, &backfill,
       "With --nats: fill the stream's holes from each --camera's own log (precise records)",
       nullptr},
      {"backfill-rate", 0, 0, G_OPTION_ARG_STRING, &backfill_rate,
       "With --backfill: records read from a camera's log per second at most (default 20000)",
       "RECORDS/S"},
      {"record-dir", 0, 0, G_OPTION_ARG_FILENAME, &record_dir,
       "Folder for CSV and gcsv recordings started from the page", "DIR"},
      {"record-formats", 0, 0, G_OPTION_ARG_STRING, &record_formats,
       record_formats_help.c_str(), "LIST"},
      {"threads", 0, 0, G_OPTION_ARG_STRING, &threads,
       "Receive threads, each on a socket of its own (default: one per core, up to 8)", "N"},
      {"max-sources", 0, 0, G_OPTION_ARG_STRING, &max_sources,
       "Cameras kept with figures of their own (default 1024); further ones are counted",
       "N"},
      {"record-max-bytes", 0, 0, G_OPTION_ARG_STRING, &record_max,
       "A recording (all its files) ends at this size (default 4G; 0: no cap)", "SIZE"},
      {"record-min-free", 0, 0, G_OPTION_ARG_STRING, &record_min_free,
       "A recording ends when its folder has less free space (default 256M; 0: no floor)",
       "SIZE"},
      {"open", 0, 0, G_OPTION_ARG_FILENAME, &open_path,
       "Read a log downloaded from the camera instead of listening", "FILE"},
      {"fetch", 0, 0, G_OPTION_ARG_STRING, &fetch_url,
       "The camera's logs.cgi URL: list its logs, or download them (--uuid, --all)", "URL"},
      {"uuid", 0, 0, G_OPTION_ARG_STRING, &fetch_uuid, "With --fetch: the log to download",
       "UUID"},
      {"all", 0, 0, G_OPTION_ARG_NONE, &fetch_all, "With --fetch: download every log", nullptr},
      {"out", 0, 0, G_OPTION_ARG_FILENAME, &out_dir,
       "With --fetch: the folder for each log and its CSV, gcsv and JSON (default .; made "
       "when missing)",
       "DIR"},
      {"fetch-timeout", 0, 0, G_OPTION_ARG_STRING, &fetch_timeout,
       "With --fetch: each request given up after S seconds (default 30), a download after "
       "S plus its length at 256 KiB/s",
       "S"},
      {nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr},
  };
  // The null entry that ends `tail` is the end mark of the whole table: `head` must not have one,
  // and `tail` must go in last.
  std::vector<GOptionEntry> table(std::begin(head), std::end(head));
  for (const SinkRow &row : kSinkRows) {
    // The slot is chosen by sink_index(), and the checks below read it the same way, so a row's
    // place in kSinkRows need not match its slot.
    table.push_back({row.name, 0, 0, G_OPTION_ARG_FILENAME, &sink_paths.path[sink_index(row.format)],
                     row.help, "FILE"});
  }
  table.insert(table.end(), std::begin(tail), std::end(tail));
  // Taken after the last insert, as a growing vector moves its entries and would leave this
  // pointer dangling.
  const GOptionEntry *entries = table.data();
  g_autoptr(GOptionContext) context = g_option_context_new("- receive brenmar motion datagrams");
  g_option_context_set_summary(
      context,
      "Listens for the motion datagrams of brenmar (compact: 17 or 34 bytes of gyroscope\n"
      "'G' and accelerometer 'A' records; precise: 19 or 38 bytes), shows them live when\n"
      "standard output is a terminal, records them, and prints a summary when it ends\n"
      "(--count, --duration, Ctrl-C). Each record gets the best time known: exact for\n"
      "precise records, reconstructed per source from the float32 times of compact ones.\n"
      "Every camera (sending ADDRESS:PORT) has figures, and may have files, of its own.");
  g_option_context_add_main_entries(context, entries, nullptr);
  // Holds the NATS options' values; it stays in scope because nats_check_options() reads them near
  // the end.
  NatsArguments nats;
  g_option_context_add_main_entries(context, nats.entries(), nullptr);
  // Must live as long as the checks below: argc and argv are taken from it, and usage_error() asks
  // the current one where a setting came from.
  ConfigFileArgs config;
  // Runs ahead of GLib's parse and gets both option tables, as the file's keys are named after the
  // long options.
  if (std::string message; !config.load(argc, argv, entries, nats.entries(), message)) {
    g_printerr("brenmar-recv: %s\n", message.c_str());
    return kExitUsage;
  }
  argc = config.argc();
  argv = config.argv();
  g_autoptr(GError) error = nullptr;
  // Removes the options it knows from argv, leaving the program name and whatever it could not
  // place.
  if (!g_option_context_parse(context, &argc, &argv, &error)) return usage_error(error->message);
  // So `brenmar-recv foo` arrives here with argc 2 and is refused by name.
  if (argc > 1) {
    g_autofree gchar *message = g_strdup_printf("unexpected argument '%s'", argv[1]);
    return usage_error(message);
  }

  // 0 is allowed and asks for any free port.
  if (port < 0 || port > 65535) return usage_error("--port must be 0..65535");
  options.port = port;
  if (address != nullptr) {
    in_addr parsed{};
    // The parsed address only proves the text valid; it is the text that is stored.
    if (inet_pton(AF_INET, address, &parsed) != 1) {
      return usage_error("--address must be an IPv4 address such as 127.0.0.1");
    }
    options.address = address;
  }
  bool any_path = false;
  for (const SinkRow &row : kSinkRows) {
    const gchar *path = sink_paths.path[sink_index(row.format)];
    // Null means the option was not given; an empty string means it was given without a name,
    // which is an error.
    if (path == nullptr) continue;
    if (*path == '\0') {
      g_autofree gchar *message = g_strdup_printf("--%s needs a file name", row.name);
      return usage_error(message);
    }
    // A format without a maker is still in the table, so the user learns which library is needed
    // instead of reading "unknown option".
    if (row.make == nullptr) {
      g_autofree gchar *message =
          g_strdup_printf("--%s needs %s, which this build went without", row.name, row.missing);
      return usage_error(message);
    }
    options.record_path(row.format) = path;
    // Remembered for --fetch, which names its own files and refuses these options.
    any_path = true;
  }
  if (record_formats != nullptr) {
    // A given list replaces the default formats rather than adding to them: "--record-formats
    // mcap" means MCAP alone.
    options.record_formats = {};
    g_auto(GStrv) names = g_strsplit(record_formats, ",", -1);
    for (gchar **name = names; *name != nullptr; ++name) {
      // g_strstrip() trims in place and keeps the start of the string where it was, so *name below
      // is already the trimmed name.
      if (*g_strstrip(*name) == '\0') continue;  // "csv," as "csv"
      const auto format = sink_of_name(*name);
      if (!format) {
        g_autofree gchar *message = g_strdup_printf("--record-formats: '%s' is no format (%s)",
                                                    *name, format_names("", ", ").c_str());
        return usage_error(message);
      }
      if (sink_row(*format).make == nullptr) {
        g_autofree gchar *message = g_strdup_printf(
            "--record-formats: %s needs %s, which this build went without", *name,
            sink_row(*format).missing);
        return usage_error(message);
      }
      options.record_formats[sink_index(*format)] = true;
    }
    // Reached with nothing switched on when the list was empty or held only commas and blanks.
    if (std::none_of(options.record_formats.begin(), options.record_formats.end(),
                     [](bool on) { return on; })) {
      return usage_error("--record-formats needs at least one format");
    }
  }
  if (frame_id != nullptr) {
    // It goes into every message as it is: printable ASCII, no blank.
    const std::string id = frame_id;
    // Bytes of UTF-8 sequences fail in either case: where char is signed they are negative and
    // below the blank, where it is unsigned they are above 126.
    if (id.empty() || id.size() > 256 ||
        !std::all_of(id.begin(), id.end(), [](char c) { return c > ' ' && c < 127; })) {
      return usage_error("--frame-id must be 1 to 256 printable characters without blanks");
    }
    options.frame_id = id;
  }
  if (orientation != nullptr) {
    if (!valid_gcsv_orientation(orientation)) {
      return usage_error("--orientation must name x, y and z once each, such as XYZ or yXz");
    }
    options.orientation = orientation;
  }
  if (count != nullptr) {
    guint64 n = 0;
    // Unlike strtoull, this refuses a sign, blanks and trailing text, so "-1" and "10x" are errors
    // and not odd counts.
    if (!g_ascii_string_to_unsigned(count, 10, 1, G_MAXUINT64, &n, nullptr)) {
      return usage_error("--count must be a whole number of at least 1");
    }
    options.count = n;
  }
  if (duration != nullptr) {
    gchar *end = nullptr;
    // Reads a point as the decimal mark in any locale. The finite test matters for "nan", which
    // would pass both range comparisons. The upper bound is 4294967295 ms: 4294967 seconds is
    // taken, 4294968 is refused.
    const double seconds = g_ascii_strtod(duration, &end);
    // The main loop's timer counts milliseconds in 32 bits.
    if (end == duration || *end != '\0' || !std::isfinite(seconds) || seconds <= 0.0 ||
        seconds * 1000.0 > G_MAXUINT) {
      return usage_error("--duration must be a number of seconds above 0");
    }
    options.duration = seconds;
  }
  if (clock_base != nullptr) {
    gint64 base = 0;
    // Signed over the full range, so a timestamp zero before the monotonic clock's own is
    // accepted.
    if (!g_ascii_string_to_signed(clock_base, 10, G_MININT64, G_MAXINT64, &base, nullptr)) {
      return usage_error("--clock-base must be a whole number of nanoseconds");
    }
    options.clock_base_ns = base;
  }
  if (footer != nullptr) {
    options.footer = footer;
    // Ends the last line for whoever prints it, without doubling a newline already there; an empty
    // footer stays empty.
    if (!options.footer.empty() && options.footer.back() != '\n') options.footer += '\n';
  }
  options.json = json;
  options.arrival_times = arrival_times;
  if (threads != nullptr) {
    guint64 n = 0;
    if (!g_ascii_string_to_unsigned(threads, 10, 1, kThreadsMax, &n, nullptr)) {
      return usage_error("--threads must be a whole number from 1 to 256");
    }
    options.threads = n;
  }
  if (max_sources != nullptr) {
    guint64 n = 0;
    // 1 << 20 is the 1048576 in the message.
    if (!g_ascii_string_to_unsigned(max_sources, 10, 1, 1 << 20, &n, nullptr)) {
      return usage_error("--max-sources must be a whole number from 1 to 1048576");
    }
    options.max_sources = n;
  }
  if (record_max != nullptr) {
    // parse_size() writes straight into options, then the value is judged: 0 stands for no cap and
    // passes, 4095 is refused, "4K" is the smallest cap.
    if (!parse_size(record_max, options.record_max_bytes) ||
        (options.record_max_bytes != 0 && options.record_max_bytes < kMinRecordBytes)) {
      return usage_error("--record-max-bytes must be 0 or a size of at least 4K, such as 500M");
    }
  }
  // No lower limit here: any size will do as a floor, and 0 turns it off.
  if (record_min_free != nullptr && !parse_size(record_min_free, options.record_min_free)) {
    return usage_error("--record-min-free must be a size such as 1G, or 0");
  }
  if (web != nullptr) options.web.listen = web;
  if (metrics != nullptr) options.metrics_listen = metrics;
  if (foxglove != nullptr) options.foxglove.listen = foxglove;
  if (foxglove_origin != nullptr) {
    if (foxglove == nullptr) return usage_error("--foxglove-origin belongs to --foxglove");
    g_auto(GStrv) origins = g_strsplit(foxglove_origin, ",", -1);
    for (gchar **origin = origins; *origin != nullptr; ++origin) {
      // Items are neither trimmed nor skipped when empty, unlike those of --record-formats, so a
      // trailing comma is an error.
      if (!origin_valid(*origin)) {
        g_autofree gchar *message = g_strdup_printf(
            "--foxglove-origin %s is no origin: scheme, host and port only, such as "
            "https://app.foxglove.dev",
            *origin);
        return usage_error(message);
      }
      options.foxglove.origins.push_back(*origin);
    }
  }
  // `cameras` itself is null when the option was never given, hence the two tests. Repeated
  // options and comma lists end up in one vector, in the order given.
  for (gchar **item = cameras; item != nullptr && *item != nullptr; ++item) {
    g_auto(GStrv) urls = g_strsplit(*item, ",", -1);
    for (gchar **url = urls; *url != nullptr; ++url) {
      if (!camera_url_valid(*url)) {
        g_autofree gchar *message = g_strdup_printf(
            "--camera %s is no http:// URL: give the camera's control.cgi, such as "
            "http://198.18.0.2:8080/local/brenmar/control.cgi",
            *url);
        return usage_error(message);
      }
      options.cameras.push_back(*url);
    }
  }
  const bool camera = !options.cameras.empty();
  // The page talks to the first camera only. This is set even without --web, and the --from-nats
  // check further down relies on it.
  if (camera) options.web.camera_url = options.cameras.front();
  if (record_dir != nullptr) options.web.record_dir = record_dir;
  // --backfill gives --camera a use without the page, so that pair passes; --record-dir has no
  // such exception.
  if (web == nullptr && ((camera && !backfill) || record_dir != nullptr)) {
    return usage_error("--camera and --record-dir belong to the page: add --web ADDRESS:PORT");
  }
  options.backfill = backfill;
  if (backfill_rate != nullptr) {
    if (!backfill) return usage_error("--backfill-rate belongs to --backfill");
    gchar *end = nullptr;
    const double rate = g_ascii_strtod(backfill_rate, &end);
    // As with --duration, `end` catches empty and trailing text, and the finite test catches
    // "nan".
    if (end == backfill_rate || *end != '\0' || !std::isfinite(rate) || rate < 1.0 ||
        rate > 1e7) {
      return usage_error("--backfill-rate must be records per second, from 1 to 10000000");
    }
    options.backfill_rate = rate;
  }
  if (open_path != nullptr) options.open_path = open_path;
  if (fetch_url != nullptr) options.fetch_url = fetch_url;
  if (fetch_uuid != nullptr) options.fetch_uuid = fetch_uuid;
  if (out_dir != nullptr) options.out_dir = out_dir;
  options.fetch_all = fetch_all;
  if (open_path != nullptr && fetch_url != nullptr) {
    return usage_error("--open and --fetch do not go together");
  }
  // out_dir is tested as a pointer, so even "--out ." without --fetch is refused although it names
  // the default.
  if ((fetch_uuid != nullptr || fetch_all || out_dir != nullptr) && fetch_url == nullptr) {
    return usage_error("--uuid, --all and --out belong to --fetch");
  }
  if (fetch_uuid != nullptr && fetch_all) return usage_error("--uuid or --all, not both");
  if (fetch_url != nullptr && any_path) {
    // A named string, because usage_error() takes a pointer into it.
    const std::string message =
        "--fetch writes its files into --out (--record-formats says which); leave out " +
        format_names("--", " and ");
    return usage_error(message.c_str());
  }
  if ((open_path != nullptr || fetch_url != nullptr) && web != nullptr) {
    return usage_error("--web is for a live run, not with --open or --fetch");
  }
  if ((open_path != nullptr || fetch_url != nullptr) && foxglove != nullptr) {
    return usage_error("--foxglove is for a live run, not with --open or --fetch");
  }
  // Bounded at 86400 s, one day; fractions such as 0.5 are accepted.
  if (fetch_timeout != nullptr) {
    if (fetch_url == nullptr) return usage_error("--fetch-timeout belongs to --fetch");
    gchar *end = nullptr;
    const double seconds = g_ascii_strtod(fetch_timeout, &end);
    if (end == fetch_timeout || *end != '\0' || !std::isfinite(seconds) || seconds <= 0.0 ||
        seconds > 86400.0) {
      return usage_error("--fetch-timeout must be a number of seconds above 0, up to 86400");
    }
    options.fetch_timeout_s = seconds;
  }
  // The uuid names files and goes into the camera's URL: only one as the
  // camera itself takes it.
  if (uint8_t bytes[16]; fetch_uuid != nullptr &&
                         (!parse_uuid(fetch_uuid, bytes) || format_uuid(bytes) != fetch_uuid)) {
    // An upper-case uuid ends up here even if parse_uuid() reads it, because format_uuid() must
    // give back exactly the text that was typed.
    g_autofree gchar *message = g_strdup_printf(
        "--uuid %s is not a log uuid (8-4-4-4-12 lower-case hex digits)", fetch_uuid);
    return usage_error(message);
  }
  // A missing folder is made at the first log; something else by that name is refused.
  if (out_dir != nullptr && g_file_test(out_dir, G_FILE_TEST_EXISTS) &&
      !g_file_test(out_dir, G_FILE_TEST_IS_DIR)) {
    g_autofree gchar *message = g_strdup_printf("--out %s is no folder", out_dir);
    return usage_error(message);
  }
  // Stricter than --out: this folder has to exist already.
  if (record_dir != nullptr && !g_file_test(record_dir, G_FILE_TEST_IS_DIR)) {
    g_autofree gchar *message = g_strdup_printf("--record-dir %s is no folder", record_dir);
    return usage_error(message);
  }
  // Fills options.nats and returns an empty string when all is well. It must run before the checks
  // below, which read options.nats.read and options.nats.publish.
  if (const std::string message = nats_check_options(nats, options.nats); !message.empty()) {
    return usage_error(message.c_str());
  }
  // camera_url is set by any --camera, so this refuses the option with --from-nats whether or not
  // --web is given.
  if (options.nats.read && !options.web.camera_url.empty()) {
    return usage_error("--camera relays to a camera this receiver takes: not with --from-nats");
  }
  // Both ends are needed: a stream to publish into and at least one camera log to read from.
  if (backfill && (!options.nats.publish || !camera)) {
    return usage_error("--backfill fills a stream from the cameras' logs: add --nats URL and "
                       "--camera URL");
  }
  if (backfill) {
    for (const std::string &url : options.cameras) {
      if (url_ipv4_address(url).empty()) {
        g_autofree gchar *message = g_strdup_printf(
            "--camera %s: --backfill needs the camera's IPv4 address as the URL's host (the "
            "address its datagrams come from)",
            url.c_str());
        return usage_error(message);
      }
    }
  }
  return 0;
}

// Reads digits with an optional K, M, G or T, in steps of 1024, and then an optional "B" or "iB":
// "4G" is 4 << 30, or 4294967296. On failure `bytes` keeps its old value, so a default stored
// there survives.
bool parse_size(const char *text, uint64_t &bytes) {
  // Asks for a digit first because the conversion below would accept leading blanks and a sign,
  // and turn "-1" into a huge number.
  if (text == nullptr || !g_ascii_isdigit(*text)) return false;
  gchar *end = nullptr;
  // Success does not clear errno, so an old error would otherwise look like an overflow of this
  // number.
  errno = 0;
  const guint64 n = g_ascii_strtoull(text, &end, 10);
  if (errno != 0) return false;
  unsigned shift = 0;
  if (*end != '\0') {
    const char *units = "KMGT";
    // strchr() would also match the string's end mark, but *end is known not to be one here.
    // Lower-case units work too; a bare "500B" does not, as B is no unit.
    const char *unit = std::strchr(units, g_ascii_toupper(*end));
    if (unit == nullptr) return false;
    // M is at index 1, which gives a shift of 20.
    shift = 10 * static_cast<unsigned>(unit - units + 1);
    ++end;
    // "4K", "4KB" and "4KiB" all mean 4096. This suffix is matched by case, so "4Kb" is refused.
    if (std::strcmp(end, "iB") == 0 || std::strcmp(end, "B") == 0) end += std::strlen(end);
    if (*end != '\0') return false;
  }
  // Tested before shifting, as the shift would silently drop the high bits: 16777215T still fits
  // in 64 bits, 16777216T is exactly 2^64 and is refused.
  if (shift != 0 && n > (G_MAXUINT64 >> shift)) return false;
  bytes = n << shift;
  return true;
}

// Counts the CPUs this process may run on, not those of the machine, so a run pinned to 2 of 32
// cores gets 2 threads and an unpinned one gets 8.
size_t default_threads() {
  cpu_set_t set;
  CPU_ZERO(&set);
  size_t cores = 1;
  // If the call fails, `cores` stays at 1 and one thread is used.
  if (sched_getaffinity(0, sizeof set, &set) == 0) cores = static_cast<size_t>(CPU_COUNT(&set));
  return std::clamp<size_t>(cores, 1, kDefaultThreadsMax);
}
