// Kelvod's dashboard: a tile per sensor from /api/sensors, each with a chart of its last
// 24 hours from its history, kept live by /events, or by polling /api/sensors where the
// stream cannot be had (no EventSource, a token to send, a server without it).
// Every text from the server goes into the page as textContent.
"use strict";
(() => {
  const POLL_MS = 5000;
  const DAY_MS = 24 * 3600 * 1000;
  const TOKEN_KEY = "kelvod-token";
  const COLOURS = [
    "#0b5cad",
    "#c2410c",
    "#15803d",
    "#7e22ce",
    "#a16207",
    "#0e7490",
    "#be123c",
    "#4d7c0f",
  ];
  const AUTH = new Error("token needed");

  const tiles = document.getElementById("tiles");
  const status = document.getElementById("status");
  const login = document.getElementById("login");
  const sensors = new Map(); // name -> {data, tile parts, chart rows}
  const dirty = new Set();
  let skewMs = 0; // the server's clock minus ours
  let etag = "";
  let source = null;
  let streamFailed = false;
  let pollTimer = 0;
  let resyncTimer = 0;

  const now = () => Date.now() + skewMs;
  const token = () => sessionStorage.getItem(TOKEN_KEY) || "";
  const canStream = () => window.EventSource && !token() && !streamFailed;
  const POLLING = "Updated every " + POLL_MS / 1000 + " s";

  // Leaves an unchanged text alone, so that a live region does not repeat itself.
  function setText(e, text) {
    if (e.textContent !== text) e.textContent = text;
  }

  function el(tag, cls, text) {
    const e = document.createElement(tag);
    if (cls) e.className = cls;
    if (text !== undefined) e.textContent = text;
    return e;
  }

  async function get(url, headers = {}) {
    if (token()) headers.Authorization = "Bearer " + token();
    const r = await fetch(url, { headers, cache: "no-store" });
    if (r.status === 401) {
      askToken(token() !== "");
      throw AUTH;
    }
    return r;
  }

  function askToken(refused) {
    sessionStorage.removeItem(TOKEN_KEY);
    stopLive();
    document.getElementById("login-error").textContent = refused ? "That token was refused." : "";
    login.hidden = false;
    status.textContent = "Token needed";
    document.getElementById("token").focus();
  }

  login.addEventListener("submit", (e) => {
    e.preventDefault();
    const field = document.getElementById("token");
    const value = field.value.trim();
    field.value = "";
    // A header carries printable ASCII only; fetch would refuse anything else each time.
    if (!/^[\x20-\x7e]+$/.test(value)) return askToken(true);
    sessionStorage.setItem(TOKEN_KEY, value);
    login.hidden = true;
    etag = "";
    start();
  });

  // One GET /api/sensors; true when Kelvod answered.
  async function refresh() {
    try {
      const r = await get("/api/sensors", etag ? { "If-None-Match": etag } : {});
      if (r.status !== 304) {
        if (!r.ok) throw new Error("HTTP " + r.status);
        const body = await r.json();
        etag = r.headers.get("ETag") || "";
        apply(body);
      }
      return true;
    } catch (e) {
      if (e !== AUTH) status.textContent = "Kelvod is not answering (" + e.message + "); retrying";
      return false;
    }
  }

  function apply(body) {
    skewMs = Date.parse(body.time) - Date.now() || 0;
    const names = body.sensors.map((s) => s.name);
    if (names.join("\n") !== [...sensors.keys()].join("\n")) {
      for (const name of [...sensors.keys()]) if (!names.includes(name)) sensors.delete(name);
      for (const name of names) if (!sensors.has(name)) sensors.set(name, makeTile(name));
      tiles.replaceChildren(...names.map((n) => sensors.get(n).tile));
    }
    for (const data of body.sensors) {
      const s = sensors.get(data.name);
      // Polling sees only the last reading of each poll; it goes on the chart too.
      if (s.data && data.last_reading && data.last_reading !== s.data.last_reading)
        addReading(
          s,
          data.last_reading,
          Object.fromEntries(data.probes.map((p) => [p.name, p.value])),
        );
      s.data = data;
      if (!s.asked) loadHistory(s);
      render(s);
    }
  }

  function makeTile(name) {
    const s = { rows: [], probes: [], pending: [], loaded: false, asked: false };
    s.tile = el("article", "tile");
    s.tile.dataset.sensor = name;
    const head = el("header", "tile-head");
    s.badge = el("span", "badge");
    s.badge.setAttribute("aria-live", "polite");
    head.append(el("h2", "", name), s.badge);
    s.reason = el("p", "reason");
    s.list = el("ul", "probes");
    s.age = el("p", "age");
    s.canvas = el("canvas", "chart");
    s.canvas.setAttribute("role", "img");
    s.canvas.setAttribute("aria-label", "Readings of " + name + " over the last 24 hours");
    s.meta = el("p", "meta");
    s.tile.append(head, s.reason, s.list, s.age, s.canvas, s.meta);
    return s;
  }

  // "up" with its probes' thresholds folded in: high before low before normal.
  function shownState(d) {
    if (d.state !== "up") return d.state;
    const t = d.probes.map((p) => p.threshold);
    return t.includes("high") ? "high" : t.includes("low") ? "low" : "normal";
  }

  function colourOf(s, probe) {
    let i = s.probes.indexOf(probe);
    if (i < 0) i = s.probes.push(probe) - 1;
    return COLOURS[i % COLOURS.length];
  }

  function render(s) {
    const d = s.data;
    const shown = shownState(d);
    s.tile.dataset.state = shown;
    setText(s.badge, shown === "normal" ? "up" : d.state === "up" ? "up, " + shown : d.state);
    setText(s.reason, d.reason || "");
    s.reason.hidden = !d.reason;
    s.list.replaceChildren(
      ...d.probes.map((p) => {
        const li = el("li", "probe");
        li.dataset.probe = p.name;
        li.dataset.threshold = p.threshold || "none";
        const sw = el("span", "swatch");
        sw.style.background = colourOf(s, p.name);
        li.append(sw, el("span", "probe-name", p.name));
        li.append(
          el("span", "probe-value", typeof p.value === "number" ? p.value.toFixed(2) : "–"),
        );
        li.append(el("span", "probe-unit", p.unit || ""));
        li.append(
          el(
            "span",
            "probe-state",
            p.threshold === "high" || p.threshold === "low" ? p.threshold : "",
          ),
        );
        return li;
      }),
    );
    const where = d.server + ":" + d.port + ", every " + d.interval + " s";
    s.meta.textContent =
      where + (d.high != null ? ", high " + d.high : "") + (d.low != null ? ", low " + d.low : "");
    showAge(s);
    dirty.add(s);
    requestAnimationFrame(drawDirty);
  }

  function duration(sec) {
    sec = Math.max(0, Math.floor(sec));
    if (sec < 60) return sec + " s";
    if (sec < 3600) return Math.floor(sec / 60) + " min " + (sec % 60) + " s";
    if (sec < 86400) return Math.floor(sec / 3600) + " h " + Math.floor((sec % 3600) / 60) + " min";
    return Math.floor(sec / 86400) + " d " + Math.floor((sec % 86400) / 3600) + " h";
  }

  function showAge(s) {
    const d = s.data;
    const t = Date.parse(d.last_reading);
    let text = isNaN(t)
      ? "No reading yet"
      : "Last reading " + duration((now() - t) / 1000) + " ago";
    const since = Date.parse(d.since);
    if (d.state !== "up" && !isNaN(since))
      text += "; " + d.state + " for " + duration((now() - since) / 1000);
    s.age.textContent = text;
  }

  async function loadHistory(s) {
    s.asked = true;
    try {
      const r = await get("/api/sensors/" + encodeURIComponent(s.data.name) + "/history");
      if (!r.ok) throw new Error("HTTP " + r.status);
      const h = await r.json();
      for (const p of h.probes) colourOf(s, p);
      s.rows = h.rows.map((row) => [
        Date.parse(row[0]),
        Object.fromEntries(h.probes.map((p, i) => [p, row[i + 1]])),
      ]);
    } catch (e) {
      if (e === AUTH) return void (s.asked = false);
      // Without a history the chart keeps what it has and goes on from now.
    }
    s.loaded = true;
    const last = s.rows.length ? s.rows[s.rows.length - 1][0] : -Infinity;
    for (const [t, values] of s.pending) if (t > last) s.rows.push([t, values]);
    s.pending = [];
    dirty.add(s);
    requestAnimationFrame(drawDirty);
  }

  // A reading (time as ISO text, values by probe name) goes on the chart.
  function addReading(s, time, values) {
    const row = [Date.parse(time), values];
    if (!s.loaded) return void s.pending.push(row);
    s.rows.push(row);
    if (s.rows[0][0] < now() - DAY_MS) s.rows = s.rows.filter((r) => r[0] >= now() - DAY_MS);
    dirty.add(s);
  }

  function onEvent(kind, text) {
    let ev;
    try {
      ev = JSON.parse(text);
    } catch {
      return;
    }
    const s = sensors.get(ev.sensor);
    if (!s || !s.data) return resyncSoon(); // a sensor added by a reload
    const d = s.data;
    if (kind === "reading") {
      d.last_reading = ev.time;
      const known = new Map(d.probes.map((p) => [p.name, p]));
      d.probes = Object.entries(ev.values).map(([name, value]) => ({
        ...(known.get(name) || { name, unit: "°C", threshold: null }),
        value,
      }));
      addReading(s, ev.time, ev.values);
    } else if (kind === "state") {
      d.state = ev.state;
      d.reason = ev.reason || null;
      d.since = ev.time;
    } else if (kind === "threshold") {
      const p = d.probes.find((x) => x.name === ev.probe);
      if (p) p.threshold = ev.state;
    }
    render(s);
  }

  function resyncSoon() {
    clearTimeout(resyncTimer);
    resyncTimer = setTimeout(refresh, 300);
  }

  function connect() {
    if (!canStream()) {
      status.textContent = POLLING;
      return startPolling();
    }
    let opened = false;
    source = new EventSource("/events");
    source.onopen = () => {
      stopPolling();
      status.textContent = "Live";
      if (opened) {
        // What happened while the stream was away: the states, and each chart anew.
        sensors.forEach((x) => (x.asked = x.loaded = false));
        etag = "";
      }
      // Also on the first opening: a change between the page's first answer and the
      // stream's start came in neither (an unchanged state answers 304).
      refresh();
      opened = true;
    };
    source.onerror = () => {
      if (source && source.readyState === EventSource.CLOSED) {
        source = null;
        streamFailed = true;
      }
      startPolling();
    };
    for (const kind of ["reading", "state", "threshold"])
      source.addEventListener(kind, (e) => onEvent(kind, e.data));
  }

  function startPolling() {
    if (!pollTimer) pollTimer = setInterval(poll, POLL_MS);
  }
  function stopPolling() {
    clearInterval(pollTimer);
    pollTimer = 0;
  }
  function stopLive() {
    stopPolling();
    if (source) source.close();
    source = null;
  }
  async function poll() {
    if (!(await refresh())) return;
    if (!source && canStream()) connect();
    else status.textContent = POLLING;
  }

  async function start() {
    if (await refresh()) connect();
    else if (login.hidden) startPolling();
  }

  // --- the chart: a line per probe over the last 24 hours, gaps where readings stopped ---

  function drawDirty() {
    for (const s of dirty) draw(s);
    dirty.clear();
  }

  function niceStep(span) {
    const p = Math.pow(10, Math.floor(Math.log10(span)));
    return [1, 2, 5, 10].map((m) => m * p).find((x) => span / x <= 4);
  }

  function draw(s) {
    const c = s.canvas;
    const dpr = window.devicePixelRatio || 1;
    const w = c.clientWidth;
    const h = c.clientHeight;
    if (!w || !h) return;
    if (c.width !== Math.round(w * dpr) || c.height !== Math.round(h * dpr)) {
      c.width = Math.round(w * dpr);
      c.height = Math.round(h * dpr);
    }
    const g = c.getContext("2d");
    g.setTransform(dpr, 0, 0, dpr, 0, 0);
    g.clearRect(0, 0, w, h);
    const to = now();
    const from = to - DAY_MS;
    const rows = s.rows.filter((r) => r[0] >= from);
    let lo = Infinity;
    let hi = -Infinity;
    for (const [, values] of rows)
      for (const v of Object.values(values))
        if (typeof v === "number") {
          lo = Math.min(lo, v);
          hi = Math.max(hi, v);
        }
    if (lo > hi) {
      g.font = "13px system-ui, sans-serif";
      g.fillStyle = "#4b5563";
      g.textAlign = "center";
      g.fillText("No readings in the last 24 hours", w / 2, h / 2);
      return;
    }
    if (hi - lo < 1) {
      const mid = (lo + hi) / 2; // a degree at least, about the readings
      lo = mid - 0.5;
      hi = mid + 0.5;
    }
    const step = niceStep(hi - lo);
    lo = Math.floor(lo / step) * step;
    hi = Math.ceil(hi / step) * step;
    const [L, R, T, B] = [44, 8, 8, 20]; // the margins: left, right, top, bottom
    const x = (t) => L + ((t - from) / DAY_MS) * (w - L - R);
    const y = (v) => T + ((hi - v) / (hi - lo)) * (h - T - B);

    g.font = "11px system-ui, sans-serif";
    g.fillStyle = "#3d4450";
    g.strokeStyle = "#d5d9df";
    g.lineWidth = 1;
    g.textAlign = "right";
    g.textBaseline = "middle";
    const decimals = step < 1 ? 1 : 0;
    for (let v = lo; v <= hi + step / 2; v += step) {
      g.beginPath();
      g.moveTo(L, Math.round(y(v)) + 0.5);
      g.lineTo(w - R, Math.round(y(v)) + 0.5);
      g.stroke();
      g.fillText(v.toFixed(decimals) + "°", L - 4, y(v));
    }
    g.textAlign = "center";
    g.textBaseline = "top";
    const tick = new Date(from);
    tick.setMinutes(0, 0, 0);
    tick.setHours(Math.ceil((tick.getHours() + 1) / 6) * 6);
    for (let t = tick.getTime(); t < to; t += 6 * 3600 * 1000) {
      const hh = new Date(t).toLocaleTimeString([], { hour: "2-digit", minute: "2-digit" });
      g.fillText(hh, x(t), h - B + 4);
      g.beginPath();
      g.moveTo(Math.round(x(t)) + 0.5, T);
      g.lineTo(Math.round(x(t)) + 0.5, h - B);
      g.stroke();
    }

    // A line breaks where readings stopped for longer than a few polls.
    const gap = ((s.data ? s.data.interval : 10) * 3 + 5) * 1000;
    g.lineWidth = 2;
    g.lineJoin = g.lineCap = "round";
    for (const probe of s.probes) {
      g.strokeStyle = g.fillStyle = colourOf(s, probe);
      g.beginPath();
      let prev = null; // [time, value] of the run's last point
      let run = 0;
      const end = () => {
        if (run === 1) g.fillRect(x(prev[0]) - 1.5, y(prev[1]) - 1.5, 3, 3);
        run = 0;
      };
      for (const [t, values] of rows) {
        const v = values[probe];
        if (typeof v !== "number") {
          end();
          continue;
        }
        if (run && t - prev[0] > gap) end();
        if (run++) g.lineTo(x(t), y(v));
        else g.moveTo(x(t), y(v));
        prev = [t, v];
      }
      end();
      g.stroke();
      if (prev) {
        // The latest reading as a dot: minutes of readings are hardly a line on a day's axis.
        g.beginPath();
        g.arc(x(prev[0]), y(prev[1]), 3, 0, 2 * Math.PI);
        g.fill();
      }
    }
  }

  setInterval(() => sensors.forEach((s) => s.data && showAge(s)), 1000);
  // The stream tells of no removed sensor: a look now and then while it is live.
  setInterval(() => source && source.readyState === EventSource.OPEN && refresh(), 30000);
  window.addEventListener("resize", () => {
    sensors.forEach((s) => dirty.add(s));
    requestAnimationFrame(drawDirty);
  });
  start();
})();
