// Reads MCAP files with the ecosystem's own readers and prints one JSON
// object per file (a line each) for the Python tests to assert on:
//   node mcap_check.mjs FILE...
// indexed: @mcap/core's indexed reader (summary, chunk indexes, message
// indexes, CRCs) or its error; streamed: the stream reader with CRCs, record
// by record, as far as the file goes. Every message is decoded with
// @foxglove/rosmsg2-serialization against the schema the file carries.
import { createRequire } from "node:module";
import { readFileSync } from "node:fs";

const require = createRequire(new URL("../../web/package.json", import.meta.url));
const { McapIndexedReader, McapStreamReader } = require("@mcap/core");
const { MessageReader } = require("@foxglove/rosmsg2-serialization");
const { parse } = require("@foxglove/rosmsg");
const { crc32 } = require("@foxglove/crc");
const fzstd = require("fzstd");

const decompressHandlers = {
  zstd: (data, size) => fzstd.decompress(data, new Uint8Array(Number(size))),
};

function decoderOf(schema) {
  return new MessageReader(parse(new TextDecoder().decode(schema.data), { ros2: true }));
}

// A message as a list: log time, publish time (ns, as text), the stamp and
// frame, then the values.
function row(message, decoded) {
  const h = decoded.header;
  const out = [String(message.logTime), String(message.publishTime), message.sequence,
    h.stamp.sec, h.stamp.nanosec, h.frame_id];
  if (decoded.vector) {
    const v = decoded.vector;
    out.push(v.x, v.y, v.z);
  } else {
    const w = decoded.angular_velocity, a = decoded.linear_acceleration, q = decoded.orientation;
    out.push(w.x, w.y, w.z, a.x, a.y, a.z, decoded.orientation_covariance[0],
      decoded.linear_acceleration_covariance[0], decoded.angular_velocity_covariance[0],
      [q.x, q.y, q.z, q.w]);
  }
  return out;
}

async function indexed(bytes) {
  const readable = {
    size: async () => BigInt(bytes.length),
    read: async (offset, size) => bytes.subarray(Number(offset), Number(offset + size)),
  };
  const reader = await McapIndexedReader.Initialize({ readable, decompressHandlers });
  const decoders = new Map();
  const messages = {};
  for await (const m of reader.readMessages({ validateCrcs: true })) {
    const channel = reader.channelsById.get(m.channelId);
    if (!decoders.has(channel.id)) decoders.set(channel.id, decoderOf(reader.schemasById.get(channel.schemaId)));
    (messages[channel.topic] ??= []).push(row(m, decoders.get(channel.id).readMessage(m.data)));
  }
  // The footer's summary CRC and the data section's, checked here too.
  const footerAt = bytes.length - 8 - 29;
  const summaryStart = Number(reader.footer.summaryStart);
  const summaryCrc = crc32(bytes.subarray(summaryStart, footerAt + 1 + 8 + 16));
  const dataCrc = crc32(bytes.subarray(0, Number(reader.dataEndOffset)));
  const s = reader.statistics;
  return {
    profile: reader.header.profile,
    library: reader.header.library,
    schemas: [...reader.schemasById.values()].map((x) => ({ id: x.id, name: x.name, encoding: x.encoding, data: new TextDecoder().decode(x.data) })),
    channels: [...reader.channelsById.values()].map((c) => ({ id: c.id, topic: c.topic, schema: reader.schemasById.get(c.schemaId).name, encoding: c.messageEncoding })),
    statistics: s && {
      messages: Number(s.messageCount), schemas: s.schemaCount, channels: s.channelCount,
      chunks: s.chunkCount, start: String(s.messageStartTime), end: String(s.messageEndTime),
      per_channel: Object.fromEntries([...s.channelMessageCounts].map(([k, v]) => [k, Number(v)])),
    },
    chunks: reader.chunkIndexes.length,
    compression: [...new Set(reader.chunkIndexes.map((c) => c.compression))],
    summary_offsets: [...reader.summaryOffsetsByOpcode.keys()].sort((a, b) => a - b),
    summary_crc_ok: reader.footer.summaryCrc === 0 || reader.footer.summaryCrc === summaryCrc,
    data_crc_ok: reader.dataSectionCrc === undefined || reader.dataSectionCrc === 0 || reader.dataSectionCrc === dataCrc,
    messages,
  };
}

function streamed(bytes) {
  const reader = new McapStreamReader({ decompressHandlers, validateCrcs: true });
  reader.append(bytes);
  const schemas = new Map(), channels = new Map(), decoders = new Map();
  const messages = {};
  let error = null, footer = false;
  try {
    for (let r; (r = reader.nextRecord());) {
      if (r.type === "Schema") schemas.set(r.id, r);
      else if (r.type === "Channel") channels.set(r.id, r);
      else if (r.type === "Footer") footer = true;
      else if (r.type === "Message") {
        const c = channels.get(r.channelId);
        if (!decoders.has(c.id)) decoders.set(c.id, decoderOf(schemas.get(c.schemaId)));
        (messages[c.topic] ??= []).push(row(r, decoders.get(c.id).readMessage(r.data)));
      }
    }
  } catch (e) {
    error = String(e);
  }
  return { done: reader.done(), footer, error, left: reader.bytesRemaining(), messages };
}

for (const file of process.argv.slice(2)) {
  const bytes = new Uint8Array(readFileSync(file));
  const out = { file, size: bytes.length };
  try {
    out.indexed = await indexed(bytes);
  } catch (e) {
    out.indexed_error = String(e);
  }
  out.streamed = streamed(bytes);
  process.stdout.write(JSON.stringify(out) + "\n");
}
