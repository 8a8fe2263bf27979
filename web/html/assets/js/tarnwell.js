// Helpers the administration pages call: confirmations, the option pickers, the folder browser
// and the live client list of a datastore.
"use strict";

// Asks before following a link that deletes something.
function checkconfirm(url) {
  if (window.confirm("Do you really want to remove it?")) window.location = url;
  return false;
}

// The users, groups and logs pages call it by this name.
function checkconfrim(url) {
  return checkconfirm(url);
}

// Moves the selected options of one list to another.
function moveOptions(fromId, toId) {
  var from = document.getElementById(fromId), to = document.getElementById(toId);
  Array.prototype.slice.call(from.selectedOptions).forEach(function (o) {
    o.selected = false;
    to.appendChild(o);
  });
  return false;
}

// Only selected options are posted: before a form goes, select every option of its lists that
// stand for a choice already made (class "chosen").
function selectChosen(form) {
  Array.prototype.forEach.call(form.querySelectorAll("select.chosen option"), function (o) {
    o.selected = true;
  });
  Array.prototype.forEach.call(form.querySelectorAll("select.pool"), function (s) {
    s.disabled = true;  // the pool of candidates is not part of the answer
  });
  return true;
}

// Copies the folder picked in the browser frame into a form field.
function useFolder(fieldId) {
  var text = document.getElementById("curPath").textContent;
  if (text) document.getElementById(fieldId).value = text;
  return false;
}

// The client list of a datastore, refreshed from /showclient.ajax, with a chart of the traffic
// that all its clients moved per interval.
var clientView = { id: null, timer: null, last: null, points: [] };

function showclient(id) {
  clientView.id = String(id);
  clientView.last = null;
  clientView.points = [];
  var panel = document.getElementById("clientpanel");
  if (panel) panel.hidden = false;
  var title = document.getElementById("clienttitle");
  if (title) {
    // The row's link carries the datastore's name; the id alone means nothing to a person.
    var link = document.querySelector("a[onclick*=\"showclient('" + clientView.id + "')\"]");
    title.textContent = "Clients of " + (link ? link.textContent : "datastore " + clientView.id);
  }
  if (clientView.timer) clearInterval(clientView.timer);
  refreshClients();
  clientView.timer = setInterval(refreshClients, 3000);
  return false;
}

function refreshClients() {
  if (clientView.id === null) return;
  var asked = clientView.id;
  fetch("/showclient.ajax?id=" + encodeURIComponent(asked), { credentials: "same-origin", cache: "no-store" })
    .then(function (r) { return r.json(); })
    .then(function (list) { if (asked === clientView.id) drawClients(list.data || []); })
    .catch(function () {});
}

function drawClients(rows) {
  var body = document.getElementById("clientrows");
  if (!body) return;
  while (body.firstChild) body.removeChild(body.firstChild);
  var total = 0;
  rows.forEach(function (row) {
    var tr = document.createElement("tr");
    for (var i = 0; i < 6; ++i) {
      var td = document.createElement("td");
      td.textContent = row[i];
      tr.appendChild(td);
    }
    total += Number(row[4]) + Number(row[5]) || 0;
    var handle = /client='?(\d+)/.exec(row[6] || "");
    var td = document.createElement("td");
    if (handle) {
      var a = document.createElement("a");
      a.href = "javascript:void(0)";
      a.textContent = "Remove";
      a.onclick = function () { return checkconfirm("delclient.html?client=" + handle[1]); };
      td.appendChild(a);
    }
    tr.appendChild(td);
    body.appendChild(tr);
  });
  if (rows.length === 0) {
    var empty = document.createElement("tr"), cell = document.createElement("td");
    cell.colSpan = 7;
    cell.className = "note";
    cell.textContent = "No client uses this datastore now.";
    empty.appendChild(cell);
    body.appendChild(empty);
  }
  var delta = clientView.last === null ? 0 : Math.max(0, total - clientView.last);
  clientView.last = total;
  clientView.points.push(delta);
  if (clientView.points.length > 60) clientView.points.shift();
  drawChart();
}

function drawChart() {
  var canvas = document.getElementById("trafficchart");
  if (!canvas || !canvas.getContext) return;
  var ratio = window.devicePixelRatio || 1;
  var w = canvas.clientWidth, h = canvas.clientHeight;
  canvas.width = w * ratio;
  canvas.height = h * ratio;
  var g = canvas.getContext("2d");
  g.scale(ratio, ratio);
  g.clearRect(0, 0, w, h);
  var pts = clientView.points, max = Math.max.apply(null, pts.concat([1]));
  g.strokeStyle = "#d9e2ec";
  g.beginPath();
  for (var y = 0; y <= 4; ++y) { g.moveTo(0, 8 + y * (h - 24) / 4); g.lineTo(w, 8 + y * (h - 24) / 4); }
  g.stroke();
  g.fillStyle = "#616e7c";
  g.font = "11px sans-serif";
  g.fillText("MiB per 3 s, peak " + max, 6, h - 4);
  if (pts.length < 2) return;
  g.strokeStyle = "#2f6fb3";
  g.lineWidth = 2;
  g.beginPath();
  pts.forEach(function (v, i) {
    var x = i * w / 59, yy = 8 + (h - 24) * (1 - v / max);
    if (i === 0) g.moveTo(x, yy); else g.lineTo(x, yy);
  });
  g.stroke();
}
