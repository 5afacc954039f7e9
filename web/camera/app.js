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

function formBody(command) {
  const body = new URLSearchParams();
  const value = (id) => document.getElementById(id).value.trim();
  const flag = (id) => (document.getElementById(id).checked ? "1" : "0");
  if (command) body.set("cmd", command);
  if (command === "start" && value("target_ip") !== "") body.set("target_ip", value("target_ip"));
  body.set("gyro_enabled", flag("gyro_enabled"));
  body.set("gyro_rate_div", value("gyro_rate_div"));
  body.set("accel_enabled", flag("accel_enabled"));
  body.set("accel_rate_div", value("accel_rate_div"));
  for (const id of ["write_interval_seconds", "wait_interval_seconds"]) {
    if (value(id) !== "") body.set(id, value(id));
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
      body: formBody(command).toString(),
    });
    showReply(response.status, response.statusText, await response.text());
  } catch (error) {
    showReply(0, "", `The camera could not be reached: ${error.message}`);
  } finally {
    buttons.forEach((b) => (b.disabled = false));
  }
}

document.getElementById("settings").addEventListener("submit", (event) => {
  event.preventDefault();
  send(event.submitter ? event.submitter.value : "");
});
