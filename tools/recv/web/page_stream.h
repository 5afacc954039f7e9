// The stream through which the page server reads a connection: it passes the
// bytes through and, once the connection is a WebSocket, counts what the page
// sends toward one message. libsoup bounds each frame but gathers a message of
// continuation frames without a limit, and reads whatever has arrived before
// it looks at any of it; this stream stops handing it bytes once a message has
// grown past the limit, and the page is closed with 1009.
#pragma once

#include <libsoup/soup.h>

// A stream of connection (a GSocketConnection) for the server; closing it
// closes connection.
GIOStream *page_stream_new(GIOStream *connection);

// From now on, a message from the page on websocket whose bytes on the wire
// (frame heads included) pass max_bytes closes it with 1009. socket is the
// one that connection of page_stream_new reads.
void page_stream_watch(GSocket *socket, SoupWebsocketConnection *websocket, guint64 max_bytes);
