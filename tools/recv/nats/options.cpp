/*
 * Takes the NATS command-line options from raw text to checked settings. GLib's parser writes
 * through entries_ into the string members of NatsArguments, and nats_check_options then converts
 * them into NatsOptions, for publishing or for reading but not both. An empty return means
 * success; any other text is the message for the user. The last two functions splice a JSON value
 * into a summary that is already formatted.
 */
#include "tools/recv/nats/options.h"

#include <string>

namespace {

// GLib's converter wants digits alone: an empty text, a sign, blanks or a trailing unit such as
// "10s" all fail, as does a number outside min..max.
bool whole(const char *text, guint64 min, guint64 max, guint64 &out) {
  return g_ascii_string_to_unsigned(text, 10, min, max, &out, nullptr);
}

}  // namespace

// The entries hold the addresses of this object's members, so it must stay in place until parsing
// is done. Numbers are taken as strings, so that null means "not given" and the ranges can be
// checked later with messages of their own. The all-null entry ends the table for GLib.
NatsArguments::NatsArguments() {
  entries_ = {
      {"nats", 0, 0, G_OPTION_ARG_STRING, &nats,
       "Publish every camera's records to a NATS JetStream stream (servers of one cluster)",
       "URL[,URL…]"},
      {"nats-stream", 0, 0, G_OPTION_ARG_STRING, &stream,
       "The JetStream stream, created when missing (default BRENMAR)", "NAME"},
      {"nats-subject", 0, 0, G_OPTION_ARG_STRING, &subject,
       "Subject prefix: PREFIX.<address>.<port>.<sensor> (default brenmar)", "PREFIX"},
      {"nats-replicas", 0, 0, G_OPTION_ARG_STRING, &replicas,
       "Replicas of a stream created here (default: the URLs given, at most 3)", "N"},
      {"nats-max-age", 0, 0, G_OPTION_ARG_STRING, &max_age,
       "Records older than S seconds leave a stream created here (default: kept)", "S"},
      {"nats-max-bytes", 0, 0, G_OPTION_ARG_STRING, &max_bytes,
       "Bytes a stream created here holds at most, the oldest going first (default: no limit)",
       "BYTES"},
      {"nats-backlog", 0, 0, G_OPTION_ARG_STRING, &backlog,
       "MiB held for the stream while it is away or slow; beyond, records are dropped and "
       "counted (default 64)",
       "MIB"},
      {"nats-batch", 0, 0, G_OPTION_ARG_STRING, &batch,
       "Records per message at most (default 1024)", "N"},
      {"nats-batch-ms", 0, 0, G_OPTION_ARG_STRING, &batch_ms,
       "A message is sent once its first record is MS old (default 50)", "MS"},
      {"nats-layout", 0, 0, G_OPTION_ARG_STRING, &layout,
       "Messages of precise records: packed (delta-coded, zstd, about a seventh of the bytes) or "
       "plain (37 bytes a record); compact records always go plain (default packed)",
       "plain|packed"},
      {"nats-linger", 0, 0, G_OPTION_ARG_STRING, &linger,
       "At the end, wait up to S seconds for the stream to take what is held (default 10)", "S"},
      {"nats-connect-timeout", 0, 0, G_OPTION_ARG_STRING, &connect_timeout,
       "Wait up to MS for a NATS server to answer a connection (default 5000)", "MS"},
      {"nats-api-timeout", 0, 0, G_OPTION_ARG_STRING, &api_timeout,
       "Wait up to MS for the stream to answer a request or acknowledge a message; a message "
       "not acknowledged by then is sent again (default 10000)",
       "MS"},
      {"from-nats", 0, 0, G_OPTION_ARG_STRING, &from,
       "Read one camera's records back from the stream instead of receiving (with --source)",
       "URL[,URL…]"},
      {"source", 0, 0, G_OPTION_ARG_STRING, &source,
       "With --from-nats: the camera, ADDRESS or ADDRESS:PORT", "CAMERA"},
      {"since", 0, 0, G_OPTION_ARG_STRING, &since,
       "With --from-nats: records stored from TIME on (ISO 8601 with a zone, or Unix seconds)", "TIME"},
      {"follow", 0, 0, G_OPTION_ARG_NONE, &follow,
       "With --from-nats: once caught up, go on with new records (until --count, --duration "
       "or Ctrl-C)",
       nullptr},
      {nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr},
  };
}

// GLib allocates each string it stores, and g_free accepts null for options not given. A new
// string option has to be added to this list as well, or its text leaks.
NatsArguments::~NatsArguments() {
  for (gchar *s : {nats, stream, subject, replicas, max_age, max_bytes, backlog, batch, batch_ms,
                   linger, from, source, since, connect_timeout, api_timeout, layout}) {
    g_free(s);
  }
}

std::optional<int64_t> nats_parse_since(const char *text) {
  // Unix seconds, the fraction digit by digit: a double would lose the nanoseconds.
  const std::string t = text;
  const size_t dot = t.find('.');
  const std::string whole_part = t.substr(0, dot);
  guint64 seconds = 0;
  // An ISO time also starts with a digit, but its dashes or letters make the conversion fail, and
  // it falls through to the date parser below. The upper bound stays one second under the limit,
  // so adding a fraction cannot overflow.
  if (!whole_part.empty() && g_ascii_isdigit(whole_part[0]) &&
      g_ascii_string_to_unsigned(whole_part.c_str(), 10, 0, G_MAXINT64 / 1000000000 - 1,
                                 &seconds, nullptr)) {
    int64_t ns = static_cast<int64_t>(seconds) * 1000000000;
    if (dot != std::string::npos) {
      const std::string fraction = t.substr(dot + 1);
      // Nine digits reach one nanosecond, so a tenth is refused rather than dropped. "1700000000."
      // with nothing after the dot is refused too.
      if (fraction.empty() || fraction.size() > 9) return std::nullopt;
      int64_t scale = 100000000;
      for (char c : fraction) {
        if (!g_ascii_isdigit(c)) return std::nullopt;
        // Each digit is worth a tenth of the one before: ".25" adds 2 * 100000000 and 5 *
        // 10000000, which is 250000000 ns.
        ns += (c - '0') * scale;
        scale /= 10;
      }
    }
    return ns;
  }
  // No default zone is passed, so a time without one gives null and is refused instead of being
  // taken as local.
  g_autoptr(GDateTime) time = g_date_time_new_from_iso8601(text, nullptr);
  if (time == nullptr) return std::nullopt;
  // GDateTime keeps microseconds, so finer digits in an ISO time are lost, unlike in the Unix
  // form.
  return g_date_time_to_unix(time) * int64_t{1000000000} +
         int64_t{g_date_time_get_microsecond(time)} * 1000;
}

// Stops at the first problem, checking combinations of options before their values. On an error
// out may already be partly filled, so callers must look at the returned text before using it.
std::string nats_check_options(const NatsArguments &a, NatsOptions &out) {
  if (a.nats != nullptr && a.from != nullptr) {
    return "--nats publishes what this receiver takes, --from-nats reads instead: not both";
  }
  // These tests ask whether an option was given at all, so even a value equal to the default is
  // refused without the option it belongs to.
  if (a.from == nullptr && (a.source != nullptr || a.since != nullptr || a.follow)) {
    return "--source, --since and --follow belong to --from-nats URL";
  }
  if (a.nats == nullptr && (a.replicas != nullptr || a.max_age != nullptr ||
                            a.max_bytes != nullptr || a.backlog != nullptr ||
                            a.batch != nullptr || a.batch_ms != nullptr || a.linger != nullptr ||
                            a.layout != nullptr)) {
    return "--nats-replicas, -max-age, -max-bytes, -backlog, -batch, -batch-ms, -layout and "
           "-linger belong to --nats URL";
  }
  if (a.nats == nullptr && a.from == nullptr &&
      (a.connect_timeout != nullptr || a.api_timeout != nullptr)) {
    return "--nats-connect-timeout and --nats-api-timeout belong to --nats or --from-nats";
  }
  // Starts from the publisher's present values, which therefore reach the reader too when no
  // timeout is given.
  int64_t connect_timeout_ms = out.publisher.connect_timeout_ms;
  int64_t api_timeout_ms = out.publisher.api_timeout_ms;
  guint64 ms = 0;
  if (a.connect_timeout != nullptr) {
    if (!whole(a.connect_timeout, 100, 600000, ms)) {
      return "--nats-connect-timeout must be 100 to 600000 ms";
    }
    connect_timeout_ms = static_cast<int64_t>(ms);
  }
  if (a.api_timeout != nullptr) {
    if (!whole(a.api_timeout, 100, 600000, ms)) return "--nats-api-timeout must be 100 to 600000 ms";
    api_timeout_ms = static_cast<int64_t>(ms);
  }
  out.publisher.connect_timeout_ms = out.reader.connect_timeout_ms = connect_timeout_ms;
  out.publisher.api_timeout_ms = out.reader.api_timeout_ms = api_timeout_ms;
  std::string stream = kNatsDefaultStream;
  if (a.stream != nullptr) {
    stream = a.stream;
    // Blanks, dots, wildcards and slashes are refused here, before the name is used for a stream.
    if (stream.empty() || stream.find_first_of(" \t.*>/\\") != std::string::npos) {
      return "--nats-stream must be a name without blanks, '.', '*', '>' or slashes";
    }
  }
  std::string prefix = kNatsDefaultPrefix;
  if (a.subject != nullptr) {
    prefix = a.subject;
    // A prefix may have several tokens, such as "site.brenmar", but none may be empty: a dot at
    // either end or two in a row is refused, as are wildcards, which do not belong in a subject
    // one publishes to.
    if (prefix.empty() || prefix.front() == '.' || prefix.back() == '.' ||
        prefix.find("..") != std::string::npos ||
        prefix.find_first_of(" \t*>") != std::string::npos) {
      return "--nats-subject must be subject tokens without blanks or wildcards, such as brenmar";
    }
  }
  if (a.nats != nullptr) {
    NatsSettings &s = out.publisher;
    s.urls = nats_split_urls(a.nats);
    if (s.urls.empty()) return "--nats needs URL[,URL…], such as nats://127.0.0.1:4222";
    s.stream = stream;
    s.prefix = prefix;
    guint64 n = 0;
    if (a.replicas != nullptr) {
      if (!whole(a.replicas, 1, 5, n)) return "--nats-replicas must be 1 to 5";
      s.replicas = static_cast<int>(n);
    }
    if (a.max_age != nullptr) {
      // The upper bound lets the seconds be multiplied into nanoseconds within 64 signed bits.
      if (!whole(a.max_age, 1, G_MAXINT64 / 1000000000, n)) {
        return "--nats-max-age must be a whole number of seconds of at least 1";
      }
      s.max_age_s = static_cast<int64_t>(n);
    }
    if (a.max_bytes != nullptr) {
      if (!whole(a.max_bytes, 1, G_MAXINT64, n)) return "--nats-max-bytes must be at least 1";
      s.max_bytes = static_cast<int64_t>(n);
    }
    if (a.backlog != nullptr) {
      if (!whole(a.backlog, 1, 1 << 20, n)) return "--nats-backlog must be 1 to 1048576 MiB";
      // MiB to bytes: 64 becomes 67108864, and the largest value allowed, 1048576, becomes 2^40.
      s.backlog_bytes = static_cast<size_t>(n) << 20;
    }
    if (a.batch != nullptr) {
      // A message stays under the 1 MiB a NATS server takes by default.
      if (!whole(a.batch, 1, kNatsMaxBatchRecords, n)) return "--nats-batch must be 1 to 16384";
      s.batch_records = n;
    }
    if (a.batch_ms != nullptr) {
      if (!whole(a.batch_ms, 1, 60000, n)) return "--nats-batch-ms must be 1 to 60000";
      // Milliseconds to nanoseconds, the unit the batcher compares ages in: 50 becomes 50000000.
      s.batch_age_ns = static_cast<int64_t>(n) * 1000000;
    }
    if (a.layout != nullptr) {
      const std::string layout = a.layout;
      if (layout == "plain") {
        s.layout = NatsLayout::plain;
      } else if (layout == "packed") {
        // Asked here so that a build without zstd refuses the option at the start. Without the
        // option, s.layout keeps the value it came with.
        if (!nats_packed_available()) return "--nats-layout packed needs a build with zstd";
        s.layout = NatsLayout::packed;
      } else {
        return "--nats-layout must be plain or packed";
      }
    }
    if (a.linger != nullptr) {
      // Zero is allowed here, unlike for the other numbers, and means no wait at the end.
      if (!whole(a.linger, 0, 3600, n)) return "--nats-linger must be 0 to 3600 seconds";
      out.linger_ms = static_cast<int64_t>(n) * 1000;
    }
    // Set last, so publish is not switched on by a call that rejected one of the publishing
    // options.
    out.publish = true;
  }
  if (a.from != nullptr) {
    NatsReadSettings &r = out.reader;
    r.urls = nats_split_urls(a.from);
    if (r.urls.empty()) return "--from-nats needs URL[,URL…], such as nats://127.0.0.1:4222";
    if (a.source == nullptr) return "--from-nats needs --source CAMERA (ADDRESS or ADDRESS:PORT)";
    // Uses the same test that builds subjects, so a camera accepted here has a usable filter. A
    // bare address is fine and covers all its ports.
    if (nats_camera_token(a.source).empty()) {
      return "--source must be a camera's IPv4 ADDRESS or ADDRESS:PORT";
    }
    r.camera = a.source;
    r.stream = stream;
    r.prefix = prefix;
    if (a.since != nullptr) {
      r.since_unix_ns = nats_parse_since(a.since);
      // An empty result here means the text was unreadable; a missing --since skips this block and
      // leaves the start time as it was.
      if (!r.since_unix_ns) {
        return "--since must be an ISO 8601 time with a zone (2026-12-20T18:00:00Z) or Unix "
               "seconds";
      }
    }
    out.follow = a.follow;
    out.read = true;
  }
  return "";
}

std::string nats_add_to_summary(const std::string &summary, const std::string &object) {
  return summary_add_member(summary, "nats", object);
}

// Inserts before the last closing brace: {"a":1} with the name nats and the value {} becomes
// {"a":1,"nats":{}}. The comma is written in any case, so the summary must already have a member,
// and name and json go in unescaped, so both must be valid JSON text. A summary without a brace
// comes back unchanged.
std::string summary_add_member(const std::string &summary, const std::string &name,
                               const std::string &json) {
  const size_t end = summary.rfind('}');
  if (end == std::string::npos) return summary;
  return summary.substr(0, end) + ",\"" + name + "\":" + json + summary.substr(end);
}
