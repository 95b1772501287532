#include "discovery/runtime_stats_page.hpp"

#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>

#include "common/text_format.hpp"
#include "process/memory_figures.hpp"
#include "process/thread_dump.hpp"

namespace halyx {

namespace {

size_t openDescriptors() {
    size_t count = 0;
    DIR* fds = opendir("/proc/self/fd");
    if (fds == nullptr) {
        return 0;
    }
    while (dirent* entry = readdir(fds)) {
        count += entry->d_name[0] != '.' ? 1 : 0;
    }
    closedir(fds);
    return count > 0 ? count - 1 : 0;  // without the listing's own descriptor
}

// Seconds since the process started, from the system's own records.
double uptimeSeconds() {
    std::ifstream statFile("/proc/self/stat");
    std::string stat(std::istreambuf_iterator<char>(statFile), {});
    size_t close = stat.rfind(')');
    std::ifstream uptimeFile("/proc/uptime");
    double systemUptime = 0;
    uptimeFile >> systemUptime;
    if (close == std::string::npos) {
        return 0;
    }
    std::istringstream rest(stat.substr(close + 1));
    std::string field;
    for (int i = 0; i < 20 && rest >> field; ++i) {
    }
    double started =
        std::strtod(field.c_str(), nullptr) / static_cast<double>(sysconf(_SC_CLK_TCK));
    return systemUptime > started ? systemUptime - started : 0;
}

}  // namespace

std::string runtimeStatsSample() {
    MemoryFigures memory = readMemoryFigures();
    long long now = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    return strFormat(
        "{\"timeMs\": %lld, \"uptimeSeconds\": %.2f, \"threads\": %zu, \"cpuSeconds\": %.2f, "
        "\"openFiles\": %zu, \"memory\": {\"inUse\": %llu, \"reserved\": %llu, "
        "\"resident\": %llu}}\n",
        now, uptimeSeconds(), liveThreadCount(), processCpuSeconds(), openDescriptors(),
        static_cast<unsigned long long>(memory.inUse),
        static_cast<unsigned long long>(memory.reserved),
        static_cast<unsigned long long>(memory.resident));
}

std::string runtimeStatsPage() {
    return R"PAGE(<!DOCTYPE html>
<html>
<head>
<meta charset="utf-8">
<title>HALYX Proxy Runtime Statistics</title>
<style>
body { font-family: sans-serif; margin: 1em 2em; color: #222; }
canvas { border: 1px solid #bbb; display: block; margin: 0.3em 0 0.3em; }
.legend span { margin-right: 1.5em; white-space: nowrap; }
.swatch { display: inline-block; width: 0.9em; height: 0.9em; margin-right: 0.3em; vertical-align: middle; }
#status { color: #555; }
</style>
</head>
<body>
<h1>Runtime Statistics</h1>
<p id="status">Waiting for the first sample.</p>
<h2>Memory</h2>
<canvas id="memory" width="900" height="260"></canvas>
<div class="legend" id="memory-legend"></div>
<h2>Threads, descriptors and processor</h2>
<canvas id="activity" width="900" height="260"></canvas>
<div class="legend" id="activity-legend"></div>
<script>
"use strict";
(function () {
  var root = document.documentElement;
  window.addEventListener("error", function (event) {
    root.setAttribute("data-script-error", String(event.message));
  });
  var feedUrl = "feed";
  var keep = 300;
  var samples = [];
  var statusLine = document.getElementById("status");

  function bytes(n) {
    var units = ["B", "KiB", "MiB", "GiB", "TiB"];
    var i = 0;
    while (n >= 1024 && i < units.length - 1) { n /= 1024; i++; }
    return (i === 0 ? n.toFixed(0) : n.toFixed(2)) + " " + units[i];
  }
  function plain(n) { return (Math.round(n * 10) / 10).toString(); }

  function legend(id, series, latest) {
    var box = document.getElementById(id);
    box.textContent = "";
    series.forEach(function (s) {
      var item = document.createElement("span");
      var swatch = document.createElement("span");
      swatch.className = "swatch";
      swatch.style.background = s.color;
      item.appendChild(swatch);
      item.appendChild(document.createTextNode(s.label + ": " + s.format(latest[s.label])));
      box.appendChild(item);
    });
  }

  function highest(points, label) {
    var max = 0;
    points.forEach(function (p) { max = Math.max(max, p.values[label]); });
    return max;
  }

  // Draws each series as a line over the samples' times; the series share the
  // left scale unless they have their own (shown on the right). Returns the
  // points drawn.
  function plot(canvasId, series, points) {
    var canvas = document.getElementById(canvasId);
    var g = canvas.getContext("2d");
    var w = canvas.width, h = canvas.height, left = 90, right = 70, bottom = 24, top = 12;
    g.clearRect(0, 0, w, h);
    g.font = "12px sans-serif";
    g.strokeStyle = "#ccc";
    g.lineWidth = 1;
    g.beginPath(); g.moveTo(left, top); g.lineTo(left, h - bottom); g.lineTo(w - right, h - bottom);
    g.lineTo(w - right, top); g.stroke();
    if (points.length === 0) { return 0; }
    var t0 = points[0].t, t1 = points[points.length - 1].t;
    var span = Math.max(t1 - t0, 1);
    var shared = 0;
    series.forEach(function (s) { if (!s.ownScale) { shared = Math.max(shared, highest(points, s.label)); } });
    var drawn = 0;
    series.forEach(function (s) {
      var max = s.ownScale ? Math.max(highest(points, s.label), s.ownScale) : shared;
      max = max > 0 ? max : 1;
      g.strokeStyle = s.color;
      g.lineWidth = 2;
      g.beginPath();
      points.forEach(function (p, i) {
        var x = points.length === 1 ? left : left + (w - right - left) * (p.t - t0) / span;
        var y = h - bottom - (h - bottom - top) * p.values[s.label] / max;
        if (i === 0) { g.moveTo(x, y); } else { g.lineTo(x, y); }
        drawn++;
      });
      g.stroke();
      if (s.ownScale) {
        g.fillStyle = s.color;
        g.fillText(s.format(max), w - right + 4, top + 10);
        g.fillText("0", w - right + 4, h - bottom);
      }
    });
    g.fillStyle = "#444";
    g.fillText(series[0].format(shared), 4, top + 10);
    g.fillText("0", 4, h - bottom);
    g.fillText("last " + Math.round(span / 1000) + " s", left + 4, h - 6);
    return drawn;
  }

  function render() {
    var memorySeries = [
      {label: "in use", color: "#1f77b4", format: bytes},
      {label: "reserved", color: "#ff7f0e", format: bytes},
      {label: "resident", color: "#2ca02c", format: bytes}
    ];
    var activitySeries = [
      {label: "threads", color: "#d62728", format: plain},
      {label: "open files", color: "#9467bd", format: plain},
      {label: "cpu %", color: "#8c564b", format: plain, ownScale: 100}
    ];
    var memoryPoints = [], activityPoints = [];
    samples.forEach(function (s, i) {
      memoryPoints.push({t: s.timeMs, values: {"in use": s.memory.inUse, "reserved": s.memory.reserved,
                                               "resident": s.memory.resident}});
      var cpu = 0;
      if (i > 0) {
        var before = samples[i - 1];
        var elapsed = (s.timeMs - before.timeMs) / 1000;
        cpu = elapsed > 0 ? 100 * (s.cpuSeconds - before.cpuSeconds) / elapsed : 0;
      }
      activityPoints.push({t: s.timeMs, values: {"threads": s.threads, "open files": s.openFiles,
                                                 "cpu %": Math.max(cpu, 0)}});
    });
    var drawn = plot("memory", memorySeries, memoryPoints) + plot("activity", activitySeries, activityPoints);
    legend("memory-legend", memorySeries, memoryPoints[memoryPoints.length - 1].values);
    legend("activity-legend", activitySeries, activityPoints[activityPoints.length - 1].values);
    var last = samples[samples.length - 1];
    statusLine.textContent = "Up " + Math.floor(last.uptimeSeconds) + " s; " + samples.length +
      " samples, one a second.";
    root.setAttribute("data-samples", String(samples.length));
    root.setAttribute("data-plotted", String(drawn));
    root.setAttribute("data-threads", String(last.threads));
  }

  function poll() {
    fetch(feedUrl, {cache: "no-store"}).then(function (response) {
      if (!response.ok) { throw new Error("the feed answered " + response.status); }
      return response.json();
    }).then(function (sample) {
      samples.push(sample);
      if (samples.length > keep) { samples.shift(); }
      root.removeAttribute("data-feed-error");
      render();
    }).catch(function (error) {
      root.setAttribute("data-feed-error", String(error));
      statusLine.textContent = "The feed did not answer: " + error;
    }).then(function () {
      setTimeout(poll, 1000);
    });
  }
  poll();
})();
</script>
</body>
</html>
)PAGE";
}

}  // namespace halyx
