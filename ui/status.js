// zentrel-desktop-status-page
// Polls the shell for the backend's status and renders it, with one button
// per action the current state offers.

var LABELS = {
  retry: "Retry",
  open_logs: "Open logs",
  quit: "Quit",
};

var api = window.zentrelDesktop;
var titleEl = document.getElementById("title");
var spinnerEl = document.getElementById("spinner");
var detailEl = document.getElementById("detail");
var actionsEl = document.getElementById("actions");

function render(view) {
  var failed = view.kind === "failed";
  titleEl.textContent = view.title;
  titleEl.classList.toggle("error", failed);
  spinnerEl.hidden = failed;
  if (view.detail === null || view.detail === undefined) {
    detailEl.hidden = true;
  } else {
    detailEl.textContent = view.detail;
    detailEl.hidden = false;
  }
  actionsEl.replaceChildren();
  view.actions.forEach(function (name) {
    var button = document.createElement("button");
    button.type = "button";
    button.textContent = Object.prototype.hasOwnProperty.call(LABELS, name) ? LABELS[name] : name;
    if (name === "retry") {
      button.classList.add("primary");
    }
    button.addEventListener("click", function () {
      api.core.invoke("act", { action: name }).catch(function () {});
    });
    actionsEl.appendChild(button);
  });
}

function tick() {
  api.core
    .invoke("status")
    .then(render)
    .catch(function (error) {
      console.error("status poll failed", error);
    });
}

if (!api) {
  titleEl.textContent = "Internal error: the page API window.zentrelDesktop is missing";
  titleEl.classList.add("error");
  spinnerEl.hidden = true;
} else {
  tick();
  setInterval(tick, 500);
}
