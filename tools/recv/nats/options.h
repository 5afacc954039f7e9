// The command-line options of the JetStream hand-off, as a block that
// brenmar-recv's parser adds to its own.
#pragma once

#include <glib.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tools/recv/nats/publisher.h"
#include "tools/recv/nats/reader.h"

struct NatsOptions {
  bool publish = false;  // --nats
  bool read = false;     // --from-nats
  bool follow = false;   // --from-nats: go on with new records once caught up
  int64_t linger_ms = 10000;
  NatsSettings publisher;
  NatsReadSettings reader;
};

// What the parser fills in; nats_check_options turns it into NatsOptions.
struct NatsArguments {
  NatsArguments();
  ~NatsArguments();
  NatsArguments(const NatsArguments &) = delete;
  NatsArguments &operator=(const NatsArguments &) = delete;

  // For g_option_context_add_main_entries; ends with the null entry.
  const GOptionEntry *entries() const { return entries_.data(); }

  gchar *nats = nullptr, *stream = nullptr, *subject = nullptr, *replicas = nullptr,
        *max_age = nullptr, *max_bytes = nullptr, *backlog = nullptr, *batch = nullptr,
        *batch_ms = nullptr, *linger = nullptr, *from = nullptr, *source = nullptr,
        *since = nullptr, *connect_timeout = nullptr, *api_timeout = nullptr, *layout = nullptr;
  gboolean follow = FALSE;

 private:
  std::vector<GOptionEntry> entries_;
};

// Empty with out filled, or the message for a usage error.
std::string nats_check_options(const NatsArguments &args, NatsOptions &out);
// TIME of --since: ISO 8601 with a zone (2026-12-20T18:00:00Z) or Unix
// seconds (1797789600.5); nanoseconds since 1970.
std::optional<int64_t> nats_parse_since(const char *text);
// The summary JSON with a "nats" member added (object: a JSON object).
std::string nats_add_to_summary(const std::string &summary, const std::string &object);
// The summary JSON with a member name: json added.
std::string summary_add_member(const std::string &summary, const std::string &name,
                               const std::string &json);
