// Connection admission for an HTTP server on the default main context: its
// own non-blocking accept loop with a connection cap and a back-off when
// accepting fails (out of descriptors), a deadline per connection, a request
// line judged before the server sees it, and a refusal that answers before
// the body. Each admitted connection is handed to the server as a stream;
// its socket is watched until the stream is finalized, so that no descriptor
// outlives a connection that the server let go.
//
// libsoup alone would let any client hold a server: it has no time limit on
// a request, no cap on connections, waits for ever on some malformed
// requests, its 3.2 listener keeps every socket it accepted, and GIO's
// accept loop spins when descriptors run out. Both the daemon's HTTP host
// and the receiver's page server take their connections through here.
#pragma once

#include <gio/gio.h>

#include <string_view>

struct AdmissionLimits {
  guint head_ms = 10 * 1000;  // from accepting to the end of the request head
  gsize max_connections = 64;  // more are closed at once
  guint drain_ms = 2 * 1000;   // after a refusal, how long what the client sends is dropped
};

struct Admission;
struct AdmittedConnection;

// Hands an admitted connection to the server, which takes its own reference
// to stream; false with *error when the server cannot take it.
using AdmissionHandOff = gboolean (*)(GIOStream *stream, GSocketAddress *local,
                                      GSocketAddress *remote, gpointer data, GError **error);

// A non-blocking TCP listener bound to address (IPv4), with a backlog of
// the connection cap; NULL with *error.
GSocket *admission_listen(GSocketAddress *address, const AdmissionLimits &limits, GError **error);

// Starts accepting on listener, which the admission takes over. name
// prefixes its lines on stderr ("ovhttp: cannot accept a connection: ...").
Admission *admission_new(GSocket *listener, const AdmissionLimits &limits, const char *name,
                         AdmissionHandOff hand_off, gpointer data);
// Stops accepting and ends every connection still known; a server that holds
// some of them should be disconnected first.
void admission_free(Admission *admission);

guint16 admission_port(const Admission *admission);
gsize admission_connections(const Admission *admission);

// The handed connection whose peer is remote (what a server shows of a
// request), or NULL.
AdmittedConnection *admission_find(Admission *admission, GSocketAddress *remote);

// Replaces the connection's deadline: ms from now, or none for 0. When it
// passes, the socket is shut down, so that the server's pending read or write
// fails and it lets the stream go.
void admitted_set_deadline(AdmittedConnection *connection, guint ms);

GSocket *admitted_socket(AdmittedConnection *connection);

// For a connection taken back from the server (stream): sends reply as it
// is, ends sending, then reads and drops what the client still sends for the
// drain time before closing (closing with unread data would reset the
// connection under the reply). The admission takes stream over.
void admitted_refuse(AdmittedConnection *connection, GIOStream *stream, std::string_view reply);
