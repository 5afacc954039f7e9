// A Foxglove WebSocket client on @foxglove/ws-protocol for the end-to-end
// tests: it subscribes to every channel advertised, decodes each message with
// @foxglove/rosmsg2-serialization, and prints one JSON line per event on
// standard output. On SIGTERM it writes what it received to --out and ends.
//
//   NODE_PATH=web/node_modules node tests/e2e/foxglove_client.js \
//     --url ws://127.0.0.1:8765/ --out got.json [--origin O] [--host H] [--stall]
//
// --stall stops reading from the socket once subscribed: a client that cannot
// keep up. --count-only counts the messages and decodes none (--out: {count}).
"use strict";
const fs = require("fs");
const WebSocket = require("ws");
const { FoxgloveClient } = require("@foxglove/ws-protocol");
const { parse } = require("@foxglove/rosmsg");
const { MessageReader } = require("@foxglove/rosmsg2-serialization");

const args = { url: null, out: null, origin: null, host: null, stall: false, count: false };
for (let i = 2; i < process.argv.length; ++i) {
  const name = process.argv[i].replace(/^--/, "");
  if (name === "stall") args.stall = true;
  else if (name === "count-only") args.count = true;
  else args[name] = process.argv[++i];
}

const print = (event) => process.stdout.write(JSON.stringify(event) + "\n");
const messages = [];
const statuses = [];
const channels = new Map(); // subscription id -> { topic, schemaName, reader }

const options = {};
if (args.origin) options.origin = args.origin;
if (args.host) options.headers = { Host: args.host };
const ws = new WebSocket(args.url, [FoxgloveClient.SUPPORTED_SUBPROTOCOL], options);
ws.on("unexpected-response", (_request, response) => {
  print({ event: "refused", status: response.statusCode });
  process.exit(0);
});
ws.on("upgrade", (response) => {
  print({ event: "upgrade", protocol: response.headers["sec-websocket-protocol"] ?? null });
});
const client = new FoxgloveClient({ ws });

client.on("serverInfo", (info) => print({ event: "serverInfo", info }));
client.on("status", (status) => {
  statuses.push(status);
  print({ event: "status", status });
});
client.on("advertise", (advertised) => {
  const topics = [];
  for (const channel of advertised) {
    const definitions = parse(channel.schema, { ros2: true });
    const id = client.subscribe(channel.id);
    channels.set(id, {
      topic: channel.topic,
      schemaName: channel.schemaName,
      reader: new MessageReader(definitions),
    });
    topics.push({
      id: channel.id, topic: channel.topic, encoding: channel.encoding,
      schemaName: channel.schemaName, schemaEncoding: channel.schemaEncoding,
    });
  }
  print({ event: "subscribed", channels: topics });
  if (args.stall) ws.pause();
});

const stamp = (s) => [s.sec, s.nanosec];
let countOnly = 0;
client.on("message", ({ subscriptionId, timestamp, data }) => {
  if (args.count) {
    ++countOnly;
    return;
  }
  const channel = channels.get(subscriptionId);
  if (channel === undefined) {
    print({ event: "unknown-subscription", subscriptionId });
    return;
  }
  const m = channel.reader.readMessage(data);
  const got = {
    topic: channel.topic,
    receive_ns: timestamp.toString(),
    stamp: stamp(m.header.stamp),
    frame_id: m.header.frame_id,
    trailing: channel.reader.lastReadHadTrailingBytes(),
  };
  if (channel.schemaName === "sensor_msgs/msg/Imu") {
    const v = (x) => [x.x, x.y, x.z];
    got.angular_velocity = v(m.angular_velocity);
    got.linear_acceleration = v(m.linear_acceleration);
    got.orientation_covariance0 = m.orientation_covariance[0];
    got.linear_acceleration_covariance0 = m.linear_acceleration_covariance[0];
  } else {
    got.vector = [m.vector.x, m.vector.y, m.vector.z];
  }
  messages.push(got);
});
client.on("close", (event) => print({ event: "close", code: event.code, reason: event.reason }));
client.on("error", (error) => print({ event: "error", message: String(error) }));

// How many so far, whenever that changed: the test waits for the count to settle.
let counted = 0;
setInterval(() => {
  const now = args.count ? countOnly : messages.length;
  if (now === counted) return;
  counted = now;
  print({ event: "count", messages: counted });
}, 100);

process.on("SIGTERM", () => {
  fs.writeFileSync(args.out, JSON.stringify(
    args.count ? { count: countOnly, statuses } : { messages, statuses }));
  process.exit(0);
});
