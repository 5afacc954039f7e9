// Sends the settings form to control.cgi (same folder) and shows the reply.
"use strict";

// The texts of the result codes a reply body can carry ("Error: NNNN ...").
const RESULT_TEXTS = {
  2000: "Log not found", 2001: "Log entry not found", 2002: "Log format is corrupt",
  2003: "Failed to create log or log entry", 3000: "Missing UUID",
  3001: "Operation not allowed for this type of log", 3002: "Disk id is required",
  3003: "Wrong date format, expected (yyyy-mm-dd)", 4000: "Disk is not available",
  4001: "The maximum storage size was reached", 5000: "File IO error",
  6000: "Error while saving configuration", 6001: "Configuration file is corrupt",
  6002: "Error in a provided configuration parameter",
  7000: "Unexpected internal application error",
};

// The control.cgi settings, from settings.json beside the page.
const controlSettings = fetch("settings.json").then((r) => r.json()).then((list) => list.settings);

// The settings the form holds a field for: a checkbox as 1 or 0, any other
// field by its value unless it is blank; a start adds its target and disk.
async function formBody(command) {
  const body = new URLSearchParams();
  const value = (id) => document.getElementById(id).value.trim();
  if (command) body.set("cmd", command);
  if (command === "start" && value("target_ip") !== "") body.set("target_ip", value("target_ip"));
  if (command === "start" && value("disk_id") !== "") body.set("disk_id", value("disk_id"));
  for (const name of await controlSettings) {
    const field = document.getElementById(name);
    if (!field) continue;
    if (field.type === "checkbox") body.set(name, field.checked ? "1" : "0");
    else if (field.value.trim() !== "") body.set(name, field.value.trim());
  }
  return body;
}

function meaning(status, text) {
  const code = /^Error: (\d+)/.exec(text);
  if (code) return RESULT_TEXTS[code[1]] || "Unexpected error code";
  if (status === 501) return "The camera does not know this command";
  if (status === 200) return "Done";
  return "";
}

function showReply(status, statusText, text) {
  const reply = document.getElementById("reply");
  reply.hidden = false;
  reply.className = status === 200 ? "ok" : "bad";
  document.getElementById("reply-status").textContent =
    status ? `HTTP ${status} ${statusText}` : "No reply";
  document.getElementById("reply-meaning").textContent = status ? meaning(status, text) : "";
  document.getElementById("reply-body").textContent = text;
}

async function send(command) {
  const buttons = document.querySelectorAll("button");
  buttons.forEach((b) => (b.disabled = true));
  try {
    const response = await fetch("control.cgi", {
      method: "POST",
      headers: { "Content-Type": "application/x-www-form-urlencoded" },
      body: (await formBody(command)).toString(),
    });
    showReply(response.status, response.statusText, await response.text());
  } catch (error) {
    showReply(0, "", `The camera could not be reached: ${error.message}`);
  } finally {
    buttons.forEach((b) => (b.disabled = false));
  }
  refreshLogs();
}

function size(bytes) {
  if (bytes >= 1048576) return `${(bytes / 1048576).toFixed(1)} MB`;
  return `${Math.ceil(bytes / 1024)} kB`;
}

function cell(row, content) {
  const td = row.insertCell();
  if (content instanceof Node) td.append(content); else td.textContent = content;
  return td;
}

// The logs that recordings left on the camera's disks (logs.cgi, same folder).
async function refreshLogs() {
  const rows = document.getElementById("log-rows");
  let logs = [];
  try {
    const response = await fetch("logs.cgi");
    if (!response.ok) throw new Error(`HTTP ${response.status}`);
    logs = (await response.json()).logs;
  } catch (error) {
    document.getElementById("logs-empty").textContent = `The logs could not be listed: ${error.message}`;
  }
  rows.replaceChildren();
  for (const log of logs) {
    const row = rows.insertRow();
    row.dataset.uuid = log.uuid;
    cell(row, log.first.replace("T", " ").slice(0, 19));
    cell(row, log.disk);
    cell(row, String(log.gyro_records + log.accel_records));
    cell(row, size(log.bytes));
    cell(row, log.damaged_blocks > 0 ? `${log.state}, ${log.damaged_blocks} damaged` : log.state);
    const download = document.createElement("a");
    download.href = `logs.cgi?cmd=download&uuid=${encodeURIComponent(log.uuid)}`;
    download.textContent = "Download";
    download.className = "download";
    const remove = document.createElement("button");
    remove.type = "button";
    remove.className = "secondary delete";
    remove.textContent = "Delete";
    remove.disabled = log.state === "recording";
    remove.addEventListener("click", () => deleteLog(log.uuid));
    const actions = cell(row, download);
    actions.append(" ", remove);
  }
  document.getElementById("logs-empty").hidden = logs.length > 0;
}

async function deleteLog(uuid) {
  const response = await fetch(`logs.cgi?cmd=delete&uuid=${encodeURIComponent(uuid)}`);
  const text = await response.text();
  if (!response.ok) showReply(response.status, response.statusText, text);
  refreshLogs();
}

document.getElementById("settings").addEventListener("submit", (event) => {
  event.preventDefault();
  send(event.submitter ? event.submitter.value : "");
});
document.getElementById("refresh-logs").addEventListener("click", refreshLogs);
refreshLogs();
