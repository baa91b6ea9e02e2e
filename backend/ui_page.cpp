/*
 * Holds the whole web UI, markup, styles and script, as one string constant. The script reads
 * window.zentrelShell to tell the desktop shell from a plain browser. In the desktop it reports
 * each theme change through invoke() and polls the update status every five seconds; in a browser
 * it does neither, while the theme toggle and the finish button still work. Failed calls end up as
 * text on the page or are dropped, so they do not stop the script.
 */
#include "backend/ui_page.hpp"

namespace zentrel_backend {

// The raw string ends at the first )html" so the page must not contain that sequence. The shell
// flag is read once, while the script runs, so it has to be set before then. A token in the page's
// own query is passed on, URL-encoded, with the finish request. The install button shows only in
// the states "available" and "failed", so a failed update can be tried again.
const char* const kUiPage = R"html(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>Zentrel</title>
<style>
  :root { color-scheme: light; --bg: #fafafa; --fg: #1d1d1f; --accent: #3b5bdb; }
  :root[data-theme="dark"] { color-scheme: dark; --bg: #1d1d1f; --fg: #f0f0f0; --accent: #91a7ff; }
  body { background: var(--bg); color: var(--fg); font: 15px/1.5 system-ui, sans-serif; margin: 2rem; }
  button { color: var(--accent); }
  section { margin: 1rem 0; }
</style>
</head>
<body>
<h1>Zentrel</h1>
<p id="shell"></p>
<section>Theme: <span id="theme"></span> <button id="toggle-theme">Toggle theme</button></section>
<section>Update: <span id="update">none</span> <button id="install" hidden>Install update</button></section>
<section>Conversation: <span id="convo">none</span></section>
<section><button id="finish">Finish a pretend task</button> <span id="finish-result"></span></section>
<script>
"use strict";
const el = (id) => document.getElementById(id);
const token = new URLSearchParams(location.search).get("token");
const withToken = (path) => token ? path + "?token=" + encodeURIComponent(token) : path;
const inDesktop = window.zentrelShell === "desktop";
el("shell").textContent = inDesktop ? "Shell: desktop" : "Shell: browser";

function invoke(command, args) {
  const api = window.zentrelDesktop;
  if (!api || !api.core) return Promise.reject(new Error("no desktop API"));
  return api.core.invoke(command, args || {});
}

let theme = matchMedia("(prefers-color-scheme: dark)").matches ? "dark" : "light";
function applyTheme() {
  document.documentElement.dataset.theme = theme;
  el("theme").textContent = theme;
  if (inDesktop) invoke("theme_set", { theme }).catch(() => {});
}
el("toggle-theme").addEventListener("click", () => {
  theme = theme === "dark" ? "light" : "dark";
  applyTheme();
});
applyTheme();

function showUpdate(status) {
  if (!status) {
    el("update").textContent = "none";
    el("install").hidden = true;
    return;
  }
  el("update").textContent = status.version ? status.state + " " + status.version : status.state;
  el("install").hidden = !(status.state === "available" || status.state === "failed");
}
function pollUpdate() {
  invoke("update_status").then(showUpdate, () => showUpdate(null));
}
el("install").addEventListener("click", () => {
  invoke("update_install").then(pollUpdate, (e) => { el("update").textContent = String(e); });
});
if (inDesktop) {
  pollUpdate();
  setInterval(pollUpdate, 5000);
}

window.zentrelOpenConvo = (id) => { el("convo").textContent = String(id); };

el("finish").addEventListener("click", () => {
  fetch(withToken("/test/finish-task"), { method: "POST" })
    .then((r) => r.ok ? r.json() : Promise.reject(new Error("HTTP " + r.status)))
    .then((event) => { el("finish-result").textContent = "finished " + event.convo; })
    .catch((e) => { el("finish-result").textContent = String(e); });
});
</script>
</body>
</html>
)html";

}  // namespace zentrel_backend
