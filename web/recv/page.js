// The receiver's live page: frames over the WebSocket into a ring per sensor,
// plots redrawn once per display frame (unless paused or zoomed), statistics
// from the status messages, the camera's state as its datagrams show it,
// camera controls and recording through the receiver.
"use strict";

const SENSORS = ["gyro", "accel"];
const AXES = ["x", "y", "z"];
const COLORS = ["#d62728", "#2ca02c", "#1f77b4"];
const MAX_WINDOW_S = 60;
const RING_SECONDS = MAX_WINDOW_S + 2;
const BASE_HZ = { gyro: 8000, accel: 1000 };
// Points per series handed to the plot: min and max per bucket of samples.
const MAX_PLOT_BUCKETS = 1200;

// The per-sensor fields of the --json summary: label, unit, the factor from
// the summary's unit to the one shown, and the decimals. A field not named
// here gets a label made from its name and the summary's own unit.
const FIELDS = {
  live_rate_hz: ["rate, last second", "Hz", 1, 1],
  rate_hz: ["rate, whole run", "Hz", 1, 1],
  receive_rate_hz: ["arrival rate, whole run", "Hz", 1, 1],
  count: ["records", "count"],
  compact: ["compact records", "count"],
  precise: ["precise records", "count"],
  gaps: ["gaps", "count"],
  missing: ["missing", "records"],
  lost: ["lost", "records"],
  reordered: ["reordered", "records"],
  duplicated: ["duplicated", "records"],
  pauses: ["pauses", "count"],
  backwards: ["steps back in time", "count"],
  rate_changes: ["rate changes", "count"],
  median_period_s: ["median period", "µs", 1e6, 1],
  period_jitter_s: ["period jitter", "µs", 1e6, 1],
  arrival_jitter_s: ["arrival jitter", "µs", 1e6, 1],
  worst_correction_s: ["worst time correction", "µs", 1e6, 1],
  latency_s: ["latency min / mean / max", "µs", 1e6, 1],
  first_t: ["first sample time", "s", 1, 3],
  last_t: ["last sample time", "s", 1, 3],
};
const HIDDEN_FIELDS = new Set(["first_arrival_ns", "last_arrival_ns"]);
const SENSOR_WORDS = { gyro: "gyroscope", accel: "accelerometer" };
const COUNTERS = new Set(["gaps", "missing", "lost", "reordered", "duplicated", "backwards"]);

const $ = (id) => document.getElementById(id);
const NONE = "—";

// One ring of samples per sensor: t, x, y, z.
class Ring {
  constructor(capacity) {
    this.capacity = capacity;
    this.t = new Float64Array(capacity);
    this.v = AXES.map(() => new Float32Array(capacity));
    this.start = 0;
    this.size = 0;
  }
  clear() { this.start = 0; this.size = 0; }
  last() { return this.size ? this.t[(this.start + this.size - 1) % this.capacity] : null; }
  push(t, x, y, z) {
    const last = this.last();
    if (last !== null && t < last - 1) this.clear();  // the sender's clock started again
    let i;
    if (this.size === this.capacity) {
      i = this.start;
      this.start = (this.start + 1) % this.capacity;
    } else {
      i = (this.start + this.size) % this.capacity;
      this.size++;
    }
    this.t[i] = t; this.v[0][i] = x; this.v[1][i] = y; this.v[2][i] = z;
  }
  // Samples of the last `seconds`, as min/max pairs per bucket, for the plot.
  series(seconds) {
    const out = [[], [], [], []];
    const end = this.last();
    if (end === null) return out;
    let first = this.size - 1;
    while (first > 0 && this.t[(this.start + first - 1) % this.capacity] >= end - seconds) first--;
    const n = this.size - first;
    const per = Math.max(1, Math.ceil(n / MAX_PLOT_BUCKETS));
    for (let b = first; b < this.size; b += per) {
      const stop = Math.min(this.size, b + per);
      const i0 = (this.start + b) % this.capacity;
      if (per === 1) {
        out[0].push(this.t[i0]);
        for (let a = 0; a < 3; a++) out[a + 1].push(this.v[a][i0]);
        continue;
      }
      const lo = [Infinity, Infinity, Infinity];
      const hi = [-Infinity, -Infinity, -Infinity];
      for (let k = b; k < stop; k++) {
        const i = (this.start + k) % this.capacity;
        for (let a = 0; a < 3; a++) {
          const value = this.v[a][i];
          if (value < lo[a]) lo[a] = value;
          if (value > hi[a]) hi[a] = value;
        }
      }
      const iEnd = (this.start + stop - 1) % this.capacity;
      out[0].push(this.t[i0], this.t[iEnd]);
      for (let a = 0; a < 3; a++) out[a + 1].push(lo[a], hi[a]);
    }
    return out;
  }
}

const rings = { gyro: new Ring(BASE_HZ.gyro * RING_SECONDS), accel: new Ring(BASE_HZ.accel * RING_SECONDS) };
const plots = {};
let windowSeconds = 10;
let dirty = false;
let page = null;
let framesTaken = 0;
let lastStatus = null;
let config = {};
let controlSettings = [];
let socketOpen = false;
// Paused: the plots keep what they show while the rings go on filling.
// Zoomed: a time range chosen by a drag, which pauses the plots too.
let paused = false;
let zoom = null;
let pausedByZoom = false;
let shownRecordings = "";

function plotWidth(element) {
  return Math.max(200, element.clientWidth - 4);
}

function listenText() {
  const listen = config.listen || (lastStatus && lastStatus.stats.listen) || "";
  const port = listen.split(":").pop();
  if (listen.startsWith("0.0.0.0:") && config.receiver_address) {
    return `${config.receiver_address}:${port} (and every other address of this host)`;
  }
  return listen || "the receiver's port";
}

function readout(sensor, u) {
  const box = $("readout-" + sensor);
  const i = u.cursor.idx;
  if (i === null || i === undefined || u.data[0].length === 0) {
    box.textContent = "point at a plot for its values";
    delete box.dataset.t;
    return;
  }
  const unit = config.units[sensor];
  const t = u.data[0][i];
  box.textContent = `t ${t.toFixed(6)} s   ` +
    AXES.map((axis, a) => `${axis} ${u.data[a + 1][i].toFixed(3)}`).join("   ") + ` ${unit}`;
  box.dataset.t = String(t);
}

// Zooms both plots to [min, max] seconds of sensor time; null shows all they hold.
function setZoom(range) {
  zoom = range;
  for (const sensor of SENSORS) {
    const u = plots[sensor];
    const t = u.data[0];
    if (range) u.setScale("x", range);
    else if (t.length) u.setScale("x", { min: t[0], max: t[t.length - 1] });
  }
  $("reset-zoom").disabled = zoom === null;
  showPaused();
}

function onSelect(u) {
  const width = u.select.width;
  if (width < 3) return;
  const min = u.posToVal(u.select.left, "x");
  const max = u.posToVal(u.select.left + width, "x");
  u.setSelect({ left: 0, top: 0, width: 0, height: 0 }, false);
  if (!paused) pausedByZoom = true;
  paused = true;
  setZoom({ min, max });
}

function setPaused(value) {
  paused = value;
  pausedByZoom = false;
  if (!paused && zoom) setZoom(null);
  dirty = true;
  showPaused();
}

function showPaused() {
  $("pause").textContent = paused ? "Resume" : "Pause";
  $("pause").setAttribute("aria-pressed", paused ? "true" : "false");
  $("plot-mode").textContent = zoom
    ? `zoomed to ${(zoom.max - zoom.min).toFixed(3)} s, paused`
    : paused ? "paused" : "drag across a plot to zoom in time";
}

function makePlot(sensor) {
  const element = $("plot-" + sensor);
  const unit = config.units[sensor];
  return new uPlot({
    width: plotWidth(element),
    height: 260,
    scales: { x: { time: false } },
    legend: { show: false },
    cursor: {
      drag: { x: true, y: false, setScale: false },
      sync: { key: "sensor-time" },
      points: { show: false },
    },
    hooks: {
      setCursor: [(u) => readout(sensor, u)],
      setSelect: [onSelect],
    },
    axes: [
      { label: "t (s)", labelSize: 20, size: 36 },
      { label: unit, labelSize: 20, size: 56 },
    ],
    series: [{}, ...AXES.map((axis, a) => ({
      label: axis, stroke: COLORS[a], width: 1.25, points: { show: false },
    }))],
  }, [[], [], [], []], element);
}

function draw() {
  if (dirty && !paused) {
    dirty = false;
    for (const sensor of SENSORS) {
      plots[sensor].setData(rings[sensor].series(windowSeconds));
      $("empty-" + sensor).hidden = rings[sensor].size > 0;
    }
  }
  requestAnimationFrame(draw);
}

function takeFrame(buffer) {
  const view = new DataView(buffer);
  const sequence = view.getUint32(0, true);
  const counts = [view.getUint32(4, true), view.getUint32(8, true)];
  // Times come as offsets from the frame's base, so that they keep their
  // microseconds on a camera clock of any age.
  const base = view.getFloat64(16, true);
  let at = 24;
  SENSORS.forEach((sensor, s) => {
    const ring = rings[sensor];
    for (let k = 0; k < counts[s]; k++, at += 16) {
      ring.push(base + view.getFloat32(at, true), view.getFloat32(at + 4, true),
                view.getFloat32(at + 8, true), view.getFloat32(at + 12, true));
    }
  });
  framesTaken++;
  dirty = true;
  return sequence;
}

// [label, unit, factor, decimals] of a field, named or not.
function fieldOf(name) {
  if (FIELDS[name]) return FIELDS[name];
  const words = name.replace(/_(s|hz|ns)$/, "").replace(/_/g, " ");
  if (name.endsWith("_s")) return [words, "s", 1, 6];
  if (name.endsWith("_hz")) return [words, "Hz", 1, 1];
  return [words, "count"];
}

function fieldLabel(name) {
  const [label, unit] = fieldOf(name);
  return `${label} (${unit})`;
}

function formatField(name, value) {
  if (value === null || value === undefined) return NONE;
  const [, , factor, decimals] = fieldOf(name);
  const number = (v) => v === null || v === undefined ? NONE
    : factor ? (v * factor).toFixed(decimals) : Number.isInteger(v) ? String(v) : v.toPrecision(6);
  if (typeof value === "object") {
    if ("min" in value && "mean" in value && "max" in value) {
      return [value.min, value.mean, value.max].map(number).join(" / ");
    }
    return Object.entries(value).map(([k, v]) => `${k.replace(/_/g, " ")} ${number(v)}`).join(", ");
  }
  if (typeof value === "boolean") return value ? "yes" : "no";
  if (typeof value !== "number") return String(value);
  return number(value);
}

function cell(row, id, name, value) {
  const td = row.insertCell();
  td.id = id;
  td.textContent = formatField(name, value);
  td.dataset.value = value === null || value === undefined ? "" : JSON.stringify(value);
  if (COUNTERS.has(name) && typeof value === "number" && value > 0) td.className = "warn";
}

function renderSensors(stats, liveRates) {
  const body = $("sensor-table").tBodies[0];
  const fields = ["live_rate_hz"];
  for (const sensor of SENSORS) {
    for (const name of Object.keys(stats.sensors[sensor] || {})) {
      if (!HIDDEN_FIELDS.has(name) && !fields.includes(name)) fields.push(name);
    }
  }
  body.replaceChildren();
  for (const name of fields) {
    const row = body.insertRow();
    const label = row.insertCell();
    label.textContent = fieldLabel(name);
    for (const sensor of SENSORS) {
      const value = name === "live_rate_hz" ? liveRates[sensor] : (stats.sensors[sensor] || {})[name];
      cell(row, `stat-${sensor}-${name}`, name, value);
    }
  }
}

function renderStream(status) {
  const stats = status.stats;
  const body = $("stream-table").tBodies[0];
  body.replaceChildren();
  const mine = status.pages.find((p) => p.id === page) || { frames_sent: 0, frames_dropped: 0 };
  const kinds = Object.entries(stats.malformed).filter(([k]) => k !== "total")
    .map(([k, v]) => `${k.replace(/_/g, " ")} ${v}`).join(", ");
  const rows = [
    ["datagrams (count)", "datagrams", stats.datagrams],
    ["records (count)", "records", stats.records],
    ["malformed datagrams (count)", "malformed", stats.malformed.total],
    ...(stats.malformed.total > 0 ? [["malformed, by kind (count)", "malformed-kinds", kinds]] : []),
    ["dropped by the kernel (datagrams)", "kernel_drops", stats.kernel_drops],
    ["sources (address:port)", "sources", stats.sources.length ? stats.sources.map((s) => s.source).join(", ") +
      (stats.more_sources ? ` … (${stats.refused} datagrams of further sources)` : "") : null],
    // One line per camera: its records and the lost and missing ones.
    ...(stats.sources.length > 1 ? stats.sources.map((s) => [
      `camera ${s.source} (records, lost)`, `source-${s.source}`,
      SENSORS.map((n) => `${n} ${s.sensors[n].count} (${s.sensors[n].lost ?? s.sensors[n].missing} lost)`)
        .join(", ")]) : []),
    // With --backfill: per camera, where its records came from and what the stream still lacks.
    ...(stats.backfill || []).map((b) => [
      `backfill ${b.camera} (records live, backfilled, pending, unrecoverable)`, `backfill-${b.camera}`,
      SENSORS.map((n) => `${n} ${b[n].live}, ${b[n].backfilled}, ${b[n].pending}, ${b[n].unrecoverable}`)
        .join("; ") + (b.needs_precise ? "; needs the precise record format" : "") +
        (b.fill_last_s !== null ? `; gap end to fill last ${b.fill_last_s.toFixed(1)} s, max ${b.fill_max_s.toFixed(1)} s` : "")]),
    ["pages watching (count)", "pages", status.pages.length],
    ["frames sent to this page (count)", "frames_sent", mine.frames_sent],
    ["frames dropped for this page (count)", "frames_dropped", mine.frames_dropped],
  ];
  for (const [label, id, value] of rows) {
    const row = body.insertRow();
    row.insertCell().textContent = label;
    const td = row.insertCell();
    td.id = "stream-" + id;
    td.textContent = value === null || value === undefined || value === "" ? NONE : String(value);
    td.dataset.value = value === null || value === undefined ? "" : String(value);
    if ((id === "kernel_drops" || id === "malformed" || id === "frames_dropped") && value > 0) td.className = "warn";
    if (id.startsWith("backfill-")) {
      const b = stats.backfill.find((c) => `backfill-${c.camera}` === id);
      if (b.needs_precise || SENSORS.some((n) => b[n].unrecoverable > 0)) td.className = "warn";
    }
  }
  // The plots show one camera: the first whose record came.
  $("source").textContent = stats.plotted_source ||
    (stats.sources.length ? stats.sources[0].source : NONE);
  if (stats.sources.length > 1) $("source").textContent += ` (plotted; ${stats.sources.length} cameras)`;
  $("listen").textContent = stats.listen;
  $("elapsed").textContent = stats.elapsed_s === null ? NONE : stats.elapsed_s.toFixed(1) + " s";
  for (const sensor of SENSORS) {
    $("empty-" + sensor).textContent = `waiting for datagrams on ${listenText()}`;
  }
}

// The camera as its datagrams show it, in words, and the badge with it.
function renderCamera(camera) {
  const box = $("camera-state");
  box.dataset.state = camera.state;
  $("camera-headline").textContent = camera.headline;
  const causes = $("camera-causes");
  causes.replaceChildren(...camera.causes.map((text) => {
    const item = document.createElement("li");
    item.textContent = text;
    return item;
  }));
  causes.hidden = camera.causes.length === 0;
  $("camera-causes-head").hidden = camera.causes.length === 0;
  showBadge();
}

const BADGES = {
  streaming: ["live", "up"],
  already_running: ["live", "up"],
  starting: ["starting…", "wait"],
  stopped: ["stopped", "idle"],
  waiting: ["waiting for data", "idle"],
  started_silent: ["no data", "down"],
  silent: ["no data", "down"],
};

function showBadge() {
  const link = $("link");
  link.dataset.socket = socketOpen ? "open" : "closed";
  if (!socketOpen) {
    link.textContent = "disconnected, retrying…";
    link.className = "link down";
    return;
  }
  const camera = lastStatus && lastStatus.camera;
  if (!camera) {
    link.textContent = "connected";
    link.className = "link idle";
    return;
  }
  let [text, kind] = BADGES[camera.state] || ["connected", "idle"];
  if (camera.state === "silent" && camera.silent_s !== null) {
    text = `no data for ${Math.floor(camera.silent_s)} s`;
  }
  link.textContent = text;
  link.className = "link " + kind;
}

function renderDownloads(names) {
  const key = names.join("\n");
  if (key === shownRecordings) return;
  shownRecordings = key;
  const list = $("record-downloads");
  list.replaceChildren(...names.map((name) => {
    const item = document.createElement("li");
    const link = document.createElement("a");
    link.href = "recordings/" + encodeURIComponent(name);
    link.download = name;
    link.textContent = name;
    item.append(link);
    return item;
  }));
  list.hidden = names.length === 0;
}

let lastWritten = null;

// The recording's files, a line per format: every key of the state but these
// is a format. CSV and gcsv always have their line; a format the receiver
// was not told to write (--record-formats) has none.
const RECORD_STATE_KEYS = new Set(["available", "active", "error"]);
function recordingFiles(state) {
  return Object.entries(state)
    .filter(([key, value]) => !RECORD_STATE_KEYS.has(key) &&
      (value || key === "csv" || key === "gcsv"))
    .map(([, value]) => value || NONE)
    .join("\n");
}

function anyRecordingFile(state) {
  return Object.entries(state).some(([key, value]) => !RECORD_STATE_KEYS.has(key) && value);
}

function renderRecording(state) {
  if (!state || !state.available) return;
  if (state.active) {
    $("record-files").textContent = `recording\n${recordingFiles(state)}`;
  } else if (state.error && anyRecordingFile(state)) {
    // It ended by itself (a failed write, a full folder, its size cap): say why.
    lastWritten = recordingFiles(state);
    $("record-files").textContent = `written\n${lastWritten}`;
    $("record-error").textContent = state.error;
  } else {
    $("record-files").textContent = lastWritten ? `written\n${lastWritten}` : "not recording";
  }
  $("record-start").disabled = state.active;
  $("record-stop").disabled = !state.active;
}

function takeStatus(status) {
  lastStatus = status;
  renderSensors(status.stats, status.live_rate_hz);
  renderStream(status);
  renderRecording(status.recording);
  if (status.recordings) renderDownloads(status.recordings);
  if (status.camera) renderCamera(status.camera);
}

function connect() {
  const socket = new WebSocket(`ws://${location.host}/stream`);
  socket.binaryType = "arraybuffer";
  socket.onopen = () => { socketOpen = true; showBadge(); };
  socket.onclose = () => {
    socketOpen = false;
    showBadge();
    setTimeout(connect, 1000);
  };
  socket.onmessage = (event) => {
    if (typeof event.data !== "string") {
      socket.send("ack " + takeFrame(event.data));
      return;
    }
    const message = JSON.parse(event.data);
    if (message.type === "hello") page = message.page;
    if (message.type === "status") takeStatus(message);
  };
}

function fillDividers(sensor, selected) {
  const select = $(sensor + "_rate_div");
  for (let d = 0; d < 8; d++) {
    const hz = BASE_HZ[sensor] / (1 + d);
    select.add(new Option(`${d} — ${Number.isInteger(hz) ? hz.toFixed(0) : hz.toFixed(1)} Hz`, String(d), false, d === selected));
  }
}

function showReply(reply) {
  const box = $("camera-reply");
  if (reply.error) {
    // Refused by the relay (nothing forwarded), or no reply from the camera.
    box.textContent = reply.forwarded === null ? `not sent: ${reply.error}` : `no reply: ${reply.error}`;
    box.className = "reply bad";
    return;
  }
  const text = reply.text ? `\n${reply.text}` : "";
  const cut = reply.cut ? "\n(the reply was longer; cut at 64 KiB)" : "";
  box.textContent = `HTTP ${reply.status}${reply.body ? "  " + reply.body.trim() : "  (empty body)"}${text}${cut}`;
  // A 200 says only that the camera took the request; what it does is told
  // above, from its datagrams.
  box.className = reply.status === 200 ? "reply" : "reply bad";
  box.dataset.status = String(reply.status);
}

async function relay(fields) {
  const box = $("camera-reply");
  box.textContent = "sending…";
  box.className = "reply";
  delete box.dataset.status;
  try {
    const response = await fetch("camera/control", {
      method: "POST",
      headers: { "Content-Type": "application/x-www-form-urlencoded" },
      body: new URLSearchParams(fields).toString(),
    });
    const type = response.headers.get("Content-Type") || "";
    if (type.startsWith("application/json")) {
      const reply = await response.json();
      showReply(reply);
      if (reply.status === 200) readCamera();
    } else {
      showReply({ status: response.status, body: await response.text(), text: null, error: null });
    }
  } catch (error) {
    showReply({ error: String(error) });
  }
}

// The target address for a start: the one typed in, else the receiver's
// own as the camera reaches it (then shown in the field); null when neither.
function startTarget() {
  const typed = $("target_ip").value.trim();
  if (typed) return typed;
  if (!config.receiver_address) return null;
  $("target_ip").value = config.receiver_address;
  return config.receiver_address;
}

function startFields() {
  const fields = { cmd: "start" };
  if ($("stream").checked) fields.target_ip = $("target_ip").value.trim();
  const disk = $("disk_id").value.trim();
  if (disk) fields.disk_id = disk;
  return Object.assign(fields, settingFields($("start-form")));
}

// The control.cgi settings (settings.json) that a form holds a field for: a
// checkbox as 1 or 0, any other field by its value unless it is blank.
function settingFields(form) {
  const fields = {};
  for (const name of controlSettings) {
    const field = form.querySelector("#" + CSS.escape(name));
    if (!field) continue;
    if (field.type === "checkbox") fields[name] = field.checked ? "1" : "0";
    else if (field.value.trim() !== "") fields[name] = field.value.trim();
  }
  return fields;
}

async function recordRequest(action) {
  $("record-error").textContent = "";
  try {
    const response = await fetch("record", {
      method: "POST",
      headers: { "Content-Type": "application/x-www-form-urlencoded" },
      body: "action=" + action,
    });
    const state = await response.json();
    if (state.error) $("record-error").textContent = state.error;
    if (action === "stop" && anyRecordingFile(state)) lastWritten = recordingFiles(state);
    renderRecording(state);
  } catch (error) {
    $("record-error").textContent = String(error);
  }
}

function notSent(text) {
  const box = $("camera-reply");
  box.textContent = "Not sent: " + text;
  box.className = "reply bad";
  delete box.dataset.status;
}

function startCamera() {
  if (!$("stream").checked) {
    if (!$("disk_id").value.trim()) {
      return notSent("a start streams to a target, records on a disk (disk id), or both.");
    }
  } else if (startTarget() === null) {
    return notSent("enter the address of this receiver as the camera reaches it " +
      "(the camera sends its datagrams to UDP port 5000 there).");
  }
  relay(startFields());
}

// What the camera holds, read from its status.cgi through the receiver: the
// form then shows the camera's settings, not the page's defaults.
function holdsText(s) {
  const lines = [];
  const target = s.statistics && s.statistics.target;
  lines.push(!s.running ? "not logging" : target ? `logging, streaming to ${target}` : "logging, recording only (no target)");
  if (s.recording) lines.push(`recording ${s.recording.uuid} (${s.recording.state})`);
  else lines.push("not recording on a disk");
  lines.push(`disk id ${s.disk_id || "none"} under ${s.storage_root}`);
  lines.push(`write interval ${s.write_interval_seconds} s, wait interval ${s.wait_interval_seconds} s`);
  if (s.statistics) {
    const t = s.statistics;
    lines.push(`${s.running ? "this" : "last"} run: ${t.gyro_records} gyro, ${t.accel_records} accel records, ` +
               `${t.datagrams_sent} datagrams, ${t.recorded_records} recorded`);
  }
  return lines.join("\n");
}

function fillFromCamera(s) {
  if (s.target_ip) $("target_ip").value = s.target_ip;
  $("disk_id").value = s.disk_id || "";
  for (const sensor of SENSORS) {
    if (typeof s[sensor + "_enabled"] === "boolean") $(sensor + "_enabled").checked = s[sensor + "_enabled"];
    const select = $(sensor + "_rate_div");
    const div = String(s[sensor + "_rate_div"]);
    if ([...select.options].some((o) => o.value === div)) select.value = div;
  }
  if (s.record_format === "compact" || s.record_format === "precise") $("record_format").value = s.record_format;
  for (const name of ["write_interval_seconds", "wait_interval_seconds"]) {
    if (Number.isInteger(s[name])) $(name).value = String(s[name]);
  }
}

async function readCamera() {
  const box = $("camera-holds");
  if (!config.status) return;
  box.textContent = "asking the camera…";
  box.className = "reply";
  try {
    const reply = await (await fetch("camera/status")).json();
    if (reply.error) throw new Error(`the camera did not answer: ${reply.error}`);
    if (reply.status !== 200) {
      throw new Error(`the camera has no status.cgi: HTTP ${reply.status} ${reply.body.trim()}` +
                      (reply.text ? ` (${reply.text})` : ""));
    }
    if (reply.cut) throw new Error("the camera's status is longer than 64 KiB; not shown");
    const held = JSON.parse(reply.body);
    fillFromCamera(held);
    box.textContent = holdsText(held);
    box.dataset.running = String(Boolean(held.running));
  } catch (error) {
    box.textContent = String(error.message || error);
    box.className = "reply bad";
  }
}

// The camera's logs, listed through the receiver; a log is fetched into the
// recording folder (gcsv, CSV, summary, the log itself) and then offered with
// the recordings.
function logsMessage(text, bad) {
  $("logs-error").textContent = bad ? text : "";
  if (!bad) $("logs-status").textContent = text;
}

const LOG_COLUMNS = ["uuid", "first", "last", "entries", "bytes", "state", ""];

function logCell(row, text) {
  const td = document.createElement("td");
  td.textContent = text;
  td.dataset.label = LOG_COLUMNS[row.cells.length] || "";
  row.append(td);
  return td;
}

// 2027-01-04T13:19:07.150000Z as "2027-01-04 13:19:07.150Z": it wraps at the blank.
function logTime(iso) {
  const m = /^(\d{4}-\d\d-\d\d)T(\d\d:\d\d:\d\d)(\.\d{3})?\d*Z$/.exec(iso || "");
  return m ? `${m[1]} ${m[2]}${m[3] || ""}Z` : String(iso);
}

function renderLogs(logs) {
  const body = $("logs-table").tBodies[0];
  body.replaceChildren(...logs.map((log) => {
    const row = document.createElement("tr");
    row.dataset.uuid = log.uuid;
    logCell(row, log.uuid).className = "uuid";
    logCell(row, logTime(log.first)).className = "time";
    logCell(row, logTime(log.last)).className = "time";
    logCell(row, String(log.entries));
    logCell(row, String(log.bytes));
    logCell(row, log.state);
    const actions = logCell(row, "");
    actions.className = "actions";
    for (const [label, action] of [["download", "download"], ["convert to gcsv", "convert"]]) {
      const button = document.createElement("button");
      button.type = "button";
      button.textContent = label;
      button.dataset.action = action;
      button.addEventListener("click", () => fetchLog(log.uuid, action));
      actions.append(button);
    }
    return row;
  }));
}

async function listLogs() {
  logsMessage("", true);
  $("logs-status").textContent = "asking the camera…";
  try {
    const reply = await (await fetch("camera/logs")).json();
    if (reply.error) return logsMessage(`the camera did not answer: ${reply.error}`, true);
    if (reply.status !== 200) {
      return logsMessage(`the camera refused the list: HTTP ${reply.status} ${reply.body.trim()}` +
                         (reply.text ? ` (${reply.text})` : ""), true);
    }
    if (reply.cut) return logsMessage("the list is longer than 1 MiB; it was cut and cannot be shown", true);
    const logs = JSON.parse(reply.body).logs || [];
    renderLogs(logs);
    $("logs-status").textContent = logs.length === 0 ? "the camera holds no logs" : `${logs.length} log(s)`;
  } catch (error) {
    logsMessage(String(error), true);
  }
}

const sleep = (ms) => new Promise((done) => setTimeout(done, ms));

async function fetchLog(uuid, action) {
  logsMessage("", true);
  if (!config.record_dir) {
    return logsMessage("fetching a log needs a folder: start the receiver with --record-dir DIR", true);
  }
  logsMessage(`fetching ${uuid} from the camera…`, false);
  try {
    let reply = await (await fetch("camera/logs/fetch", {
      method: "POST",
      headers: { "Content-Type": "application/x-www-form-urlencoded" },
      body: new URLSearchParams({ uuid }).toString(),
    })).json();
    while (!reply.ok && !reply.error) {
      await sleep(200);
      reply = await (await fetch("camera/logs/fetch")).json();
      if (reply.uuid !== uuid) return logsMessage("another fetch took its place", true);
    }
    if (!reply.ok) {
      $("logs-status").textContent = `${uuid}: not fetched`;
      return logsMessage(`${uuid}: ${reply.error}`, true);
    }
    const wanted = action === "download" ? ".blog" : ".gcsv";
    const name = reply.files.find((file) => file.endsWith(wanted));
    logsMessage(`${uuid}: written ${reply.files.join(", ")}; offered under Recording`, false);
    if (action === "download" && name) {
      const link = document.createElement("a");
      link.href = "recordings/" + encodeURIComponent(name);
      link.download = name;
      link.click();
    }
  } catch (error) {
    logsMessage(String(error), true);
  }
}

async function setUp() {
  config = await (await fetch("config.json")).json();
  if (config.camera) {
    controlSettings = (await (await fetch("settings.json")).json()).settings;
    $("camera-card").hidden = false;
    $("camera-url").textContent = "via " + config.camera;
    fillDividers("gyro", 1);
    fillDividers("accel", 0);
    if (config.receiver_address) {
      $("target_ip").placeholder = config.receiver_address;
      if (!$("target_ip").value) $("target_ip").value = config.receiver_address;
    }
    $("start-form").addEventListener("submit", (event) => { event.preventDefault(); startCamera(); });
    $("camera-stop").addEventListener("click", () => relay({ cmd: "stop" }));
    $("camera-read").addEventListener("click", readCamera);
    $("stream").addEventListener("change", () => { $("target_ip").disabled = !$("stream").checked; });
    $("interval-form").addEventListener("submit", (event) => {
      event.preventDefault();
      relay(settingFields($("interval-form")));
    });
  }
  if (config.camera) readCamera();
  if (config.logs) {
    $("logs-card").hidden = false;
    $("logs-refresh").addEventListener("click", listLogs);
    listLogs();
  }
  if (config.record_dir) {
    $("record-card").hidden = false;
    $("record-start").addEventListener("click", () => recordRequest("start"));
    $("record-stop").addEventListener("click", () => recordRequest("stop"));
    renderRecording({ available: true, active: false });
  }
  $("window").addEventListener("change", () => {
    const value = Number($("window").value);
    windowSeconds = Math.min(MAX_WINDOW_S, Math.max(1, Number.isFinite(value) ? value : 10));
    $("window").value = String(windowSeconds);
    dirty = true;
  });
  $("pause").addEventListener("click", () => setPaused(!paused));
  $("reset-zoom").addEventListener("click", () => {
    const resume = pausedByZoom;
    setZoom(null);
    if (resume) setPaused(false);
  });
  for (const sensor of SENSORS) {
    plots[sensor] = makePlot(sensor);
    $("empty-" + sensor).textContent = `waiting for datagrams on ${listenText()}`;
  }
  showPaused();
  new ResizeObserver(() => {
    for (const sensor of SENSORS) {
      plots[sensor].setSize({ width: plotWidth($("plot-" + sensor)), height: 260 });
    }
  }).observe(document.querySelector(".plots"));
  connect();
  requestAnimationFrame(draw);
}

setUp();
