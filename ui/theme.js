// Picks light or dark for the status page once per load: the system
// preference at once, then the backend UI's last reported theme when the
// shell knows one.
(function () {
  function os() {
    return window.matchMedia("(prefers-color-scheme: light)").matches ? "light" : "dark";
  }

  function apply(theme) {
    document.documentElement.classList.toggle("light", theme === "light");
  }

  apply(os());

  var api = window.zentrelDesktop;
  if (api && api.core) {
    try {
      api.core
        .invoke("theme_get")
        .then(function (theme) {
          apply(theme === null || theme === undefined ? os() : theme);
        })
        .catch(function () {});
    } catch (e) {
      // The system preference stays.
    }
  }
})();
