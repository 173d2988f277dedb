// The browsable copy's one script: the photo page's steps (← and →, within
// the album the page was reached from), and the search over the index that
// search.js set. Text from the photos only ever goes in as text.
(function () {
  "use strict";

  // Photo pages: the steps of the album named by "#in=<id>", else the
  // stream's.
  var steps = document.querySelectorAll("nav.steps");
  if (steps.length) {
    var want = "stream";
    var m = /(?:^#|&)in=([^&]+)/.exec(location.hash);
    if (m) want = decodeURIComponent(m[1]);
    var shown = null;
    for (var i = 0; i < steps.length; i++) {
      if (steps[i].getAttribute("data-key") === want) shown = steps[i];
    }
    if (!shown) shown = steps[0];
    for (var k = 0; k < steps.length; k++) steps[k].hidden = steps[k] !== shown;
    document.addEventListener("keydown", function (e) {
      if (e.altKey || e.ctrlKey || e.metaKey || e.shiftKey) return;
      var t = e.target && e.target.tagName;
      if (t === "INPUT" || t === "TEXTAREA") return;
      var link = null;
      if (e.key === "ArrowLeft") link = shown.querySelector("a.prev");
      if (e.key === "ArrowRight") link = shown.querySelector("a.next");
      if (link) {
        e.preventDefault();
        location.href = link.href;
      }
    });
  }

  // Search: every word of the query must be in the photo's title,
  // description or tags.
  var results = document.getElementById("search-results");
  if (!results || !window.QB_SEARCH) return;
  var status = document.getElementById("search-status");
  var q = new URLSearchParams(location.search).get("q") || "";
  var box = document.querySelector(".find input");
  if (box) box.value = q;
  window.quillabySearch = function (query) {
    var words = query.toLowerCase().split(/\s+/).filter(Boolean);
    var found = [];
    if (!words.length) return found;
    var rows = window.QB_SEARCH;
    if (!window.QB_LOWER) {
      window.QB_LOWER = rows.map(function (r) { return r[2].toLowerCase(); });
    }
    var lower = window.QB_LOWER;
    for (var i = 0; i < rows.length; i++) {
      var text = lower[i], all = true;
      for (var w = 0; w < words.length; w++) {
        if (text.indexOf(words[w]) < 0) { all = false; break; }
      }
      if (all) found.push(rows[i]);
    }
    return found;
  };
  var found = window.quillabySearch(q);
  var shownMax = 500;
  found.slice(0, shownMax).forEach(function (r) {
    var li = document.createElement("li");
    var a = document.createElement("a");
    a.href = "photo/" + encodeURIComponent(r[0]) + ".html";
    if (r[3]) {
      var img = document.createElement("img");
      img.src = "thumb/" + encodeURIComponent(r[0]) + ".jpg";
      img.alt = r[1] || r[0];
      a.appendChild(img);
    } else {
      var span = document.createElement("span");
      span.className = "nothumb";
      span.textContent = r[1] || r[0];
      a.appendChild(span);
    }
    li.appendChild(a);
    results.appendChild(li);
  });
  if (q) status.textContent = found.length ? found.length + " / " + window.QB_SEARCH.length : status.getAttribute("data-none");
})();
