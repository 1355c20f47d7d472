#!/usr/bin/env python3
"""Kelvod's dashboard in headless Chromium, against the Kelvod program and Ombrix
sensors on loopback.

    kelvod_dashboard_test.py KELVOD OMBRIX [--screenshot PNG]

Three sensors: "lab" (its outlet above High, and a day of history in its CSV files),
"attic" (a probe named as markup; stopped half-way: it must turn down without a reload)
and "cellar" (a silent sensor: stale, with its reason). A second Kelvod over the same
sensors asks for a bearer token: the page asks for it, refuses a wrong one, keeps a
right one for the tab and polls. What the page shows is compared with what /api/sensors
answers meanwhile. Only loopback addresses are used; the dashboard files are served
without the token (the page could not ask for it otherwise).

Exit status 0: passed, 1: failed, 77: skipped (no chromium, chromedriver or selenium, or
a Kelvod whose routes answer 501 Not Implemented).
"""
import datetime
import json
import math
import os
import secrets
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.error
import urllib.request

try:
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    from selenium.webdriver.common.by import By
except ImportError:
    webdriver = None

SKIP = 77


class Failure(Exception):
    pass


class Skipped(Exception):
    pass


def check(cond, what):
    if not cond:
        raise Failure(what)


def wait_for(pred, timeout, what, step=0.1):
    """pred's first truthy result within timeout seconds, else a failure naming what."""
    end = time.monotonic() + timeout
    while True:
        got = pred()
        if got:
            return got
        if time.monotonic() > end:
            raise Failure("timed out waiting for " + what)
        time.sleep(step)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Process:
    """A program with its standard output and error collected by threads."""

    def __init__(self, name, args):
        self.name = name
        self.out = []
        self.err = []
        self.p = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE, text=True, errors="replace")
        for stream, lines in ((self.p.stdout, self.out), (self.p.stderr, self.err)):
            threading.Thread(target=self._read, args=(stream, lines), daemon=True).start()

    @staticmethod
    def _read(stream, lines):
        for line in stream:
            lines.append(line.rstrip("\n"))

    def running(self):
        return self.p.poll() is None

    def stop(self):
        if self.running():
            self.p.send_signal(signal.SIGTERM)
            try:
                self.p.wait(5)
            except subprocess.TimeoutExpired:
                self.p.kill()
                self.p.wait()

    def tail(self, n):
        return "\n".join(f"  {self.name}: {line}" for line in (self.out + self.err)[-n:])


def start_ombrix(exe, tmp, name, extra):
    """Ombrix listening on a free loopback port: (process, port)."""
    for _ in range(5):
        port = free_port()
        p = Process("ombrix " + name, [exe, "--console", "--ini", os.path.join(tmp, name + ".ini"),
                                       "--port", str(port), "--bind", "127.0.0.1"] + extra)
        try:
            wait_for(lambda: "Waiting for clients..." in p.out or not p.running(), 20,
                     "Ombrix " + name + " to listen")
        except Failure as e:
            p.stop()
            raise Failure(f"{e}\n{p.tail(15)}") from None
        if p.running():
            return p, port
        p.stop()  # the port was taken between the choice and the start
    raise Failure("Ombrix " + name + " did not start")


# Straight to the loopback address, whatever proxy the environment names.
DIRECT = urllib.request.build_opener(urllib.request.ProxyHandler({}))


def http(url, token=None):
    """(status, parsed JSON body or the text) of a GET."""
    req = urllib.request.Request(url)
    if token:
        req.add_header("Authorization", "Bearer " + token)
    try:
        with DIRECT.open(req, timeout=3) as r:
            status, body, kind = r.status, r.read(), r.headers.get("Content-Type", "")
    except urllib.error.HTTPError as e:
        status, body, kind = e.code, e.read(), e.headers.get("Content-Type", "")
    text = body.decode("utf-8", "replace")
    return status, json.loads(text) if kind.startswith("application/json") else text


def start_kelvod(exe, tmp, name, sections, token=None):
    """Kelvod serving on a free loopback port: (process, base URL)."""
    ini = os.path.join(tmp, name + ".ini")
    head = f"[Kelvod]\nHistory={os.path.join(tmp, name + '-history')}\n"
    if token:
        head += f"AuthToken={token}\n"
    with open(os.open(ini, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600), "w") as f:
        f.write(head + sections)
    for _ in range(5):
        port = free_port()
        base = f"http://127.0.0.1:{port}"
        p = Process(name, [exe, "--config", ini, "--json", "--listen", f"127.0.0.1:{port}"])

        def answers():
            if not p.running():
                return "exited"
            try:
                return http(base + "/")[0] == 200 and "ok"
            except OSError:
                return None

        try:
            if wait_for(answers, 10, name + " to serve " + base) == "ok":
                return p, base
        except Failure as e:
            p.stop()
            raise Failure(f"{e}\n{p.tail(15)}") from None
        p.stop()  # the port was taken: try another
    raise Failure(name + " did not start serving")


def sensor_section(name, port, extra):
    return (f"[{name}]\nServer=127.0.0.1\nPort={port}\nInterval=0.5\nTimeout=1\n"
            + "".join(f"{k}={v}\n" for k, v in extra.items()))


def write_day_history(folder, probes, curves):
    """A reading every 5 minutes over the 24 hours up to 10 minutes ago, in the UTC day
    files Kelvod keeps: the chart draws them."""
    os.makedirs(folder, exist_ok=True)
    now = datetime.datetime.now(datetime.timezone.utc)
    t = now - datetime.timedelta(hours=24)
    files = {}
    while t < now - datetime.timedelta(minutes=10):
        path = os.path.join(folder, t.strftime("%Y-%m-%d") + ".csv")
        if path not in files:
            files[path] = ["time," + ",".join(probes)]
        phase = t.timestamp() / 86400 * 2 * math.pi
        values = ",".join(f"{c(phase):.2f}" for c in curves)
        stamp = t.strftime("%Y-%m-%dT%H:%M:%S.") + f"{t.microsecond // 1000:03d}Z"
        files[path].append(stamp + "," + values)
        t += datetime.timedelta(minutes=5)
    for path, rows in files.items():
        with open(path, "w", newline="") as f:
            f.write("".join(r + "\r\n" for r in rows))


# What the page shows, per tile, read from its elements.
READ_TILES = """
return [...document.querySelectorAll('[data-sensor]')].map(t => {
  const reason = t.querySelector('.reason');
  return {
    name: t.dataset.sensor,
    badge: t.querySelector('.badge').textContent,
    reason: reason.checkVisibility() ? reason.textContent : null,
    age: t.querySelector('.age').textContent,
    probes: [...t.querySelectorAll('[data-probe]')].map(li => ({
      name: li.dataset.probe,
      value: li.querySelector('.probe-value').textContent,
      unit: li.querySelector('.probe-unit').textContent,
      state: li.querySelector('.probe-state').textContent,
    })),
  };
});
"""


def differences(api, tiles):
    """How the tiles differ from /api/sensors's answer: empty when they agree."""
    diffs = []
    names = [s["name"] for s in api["sensors"]]
    if names != [t["name"] for t in tiles]:
        return [f"sensors {names} shown as {[t['name'] for t in tiles]}"]
    for s, t in zip(api["sensors"], tiles):
        words = t["badge"].replace(",", " ").split()
        if s["state"] not in words:
            diffs.append(f"{s['name']}: state {s['state']} shown as '{t['badge']}'")
        if s["reason"] != t["reason"]:
            diffs.append(f"{s['name']}: reason {s['reason']!r} shown as {t['reason']!r}")
        if len(s["probes"]) != len(t["probes"]):
            diffs.append(f"{s['name']}: {len(s['probes'])} probes shown as {len(t['probes'])}")
        for p, q in zip(s["probes"], t["probes"]):
            marked = p["threshold"] if p["threshold"] in ("high", "low") else ""
            shown_value = None if q["value"] == "–" else float(q["value"])
            if (p["name"] != q["name"] or p["unit"] != q["unit"] or marked != q["state"]
                    or (p["value"] is None) != (shown_value is None)
                    or (p["value"] is not None and abs(p["value"] - shown_value) > 0.001)):
                diffs.append(f"{s['name']}: probe {p} shown as {q}")
            if marked and s["state"] == "up" and marked not in words:
                diffs.append(f"{s['name']}: a {marked} probe, but the state shows '{t['badge']}'")
    return diffs


def wait_tiles_match(driver, base, token, pred, timeout, what):
    """Waits until the page shows what /api/sensors answered within the last 7 s (a
    polling page is up to a poll behind) in an answer for which pred holds; that answer."""
    answers = []
    last = []

    def agree():
        status, api = http(base + "/api/sensors", token)
        check(status == 200, f"/api/sensors answered {status}")
        answers.append((time.monotonic(), api))
        answers[:] = [(t, a) for t, a in answers if t > time.monotonic() - 7 and pred(a)]
        if not answers:
            last[:] = ["Kelvod did not get there: " + json.dumps(api)]
            return None
        tiles = driver.execute_script(READ_TILES)
        diffs = [differences(a, tiles) for _, a in answers]
        last[:] = diffs[-1]  # the newest answer's, to report
        return next((a for (_, a), d in zip(answers, diffs) if not d), None)

    try:
        return wait_for(agree, timeout, what, 0.25)
    except Failure as e:
        raise Failure(f"{e}: " + "; ".join(last)) from None


def state_of(api, name):
    return next(s["state"] for s in api["sensors"] if s["name"] == name)


def chart_pixels(driver, sensor):
    """Per probe of the sensor's tile, the canvas pixels in that probe's colour: in all,
    and left of the middle (older than 12 hours)."""
    return driver.execute_script("""
      const tile = document.querySelector(`[data-sensor="${arguments[0]}"]`);
      const c = tile.querySelector('canvas');
      const px = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
      return [...tile.querySelectorAll('.swatch')].map(sw => {
        const [r, g, b] = getComputedStyle(sw).backgroundColor.match(/\\d+/g).map(Number);
        let all = 0, old = 0;
        for (let i = 0; i < px.length; i += 4)
          if (px[i + 3] > 200
              && Math.abs(px[i] - r) + Math.abs(px[i + 1] - g) + Math.abs(px[i + 2] - b) < 30) {
            all++;
            if ((i / 4) % c.width < c.width / 2) old++;
          }
        return {all, old};
      });""", sensor)


def browser(tmp):
    o = webdriver.ChromeOptions()
    o.binary_location = shutil.which("chromium")
    for arg in ("--headless=new", "--no-sandbox", "--disable-gpu", "--window-size=1280,1000",
                f"--user-data-dir={os.path.join(tmp, 'chromium')}", "--no-first-run",
                "--no-default-browser-check", "--disable-background-networking",
                "--disable-component-update", "--disable-sync", "--disable-default-apps",
                "--no-proxy-server", "--force-device-scale-factor=1",
                # Every name but the loopback address fails to resolve: nothing leaves.
                "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1"):
        o.add_argument(arg)
    service = Service(executable_path=shutil.which("chromedriver"),
                      log_path=os.path.join(tmp, "chromedriver.log"))
    d = webdriver.Chrome(service=service, options=o)
    d.set_page_load_timeout(10)
    d.set_script_timeout(10)
    return d


def run(kelvod_exe, ombrix_exe, screenshot, tmp, procs):
    lab, lab_port = start_ombrix(ombrix_exe, tmp, "lab", [])
    attic, attic_port = start_ombrix(ombrix_exe, tmp, "attic",
                                     ["--probes", "2", "--temperature", "21.5"])
    cellar, cellar_port = start_ombrix(ombrix_exe, tmp, "cellar", ["--fault", "silent"])
    procs += [lab, attic, cellar]
    sections = (sensor_section("lab", lab_port,
                               {"Name1": "inlet", "Name2": "outlet", "Name3": "board", "High": 30})
                + sensor_section("attic", attic_port,
                                 {"Name1": "air", "Name2": "<b>roof</b>", "Low": 5})
                + sensor_section("cellar", cellar_port, {}))
    write_day_history(os.path.join(tmp, "kelvod-history", "lab"), ["inlet", "outlet", "board"],
                      [lambda a: 16 + 1.5 * math.sin(a), lambda a: 29 + 3 * math.sin(a + 1),
                       lambda a: 21 + math.cos(a)])
    kelvod, base = start_kelvod(kelvod_exe, tmp, "kelvod", sections)
    procs.append(kelvod)
    if http(base + "/api/sensors")[0] == 501:
        raise Skipped("Kelvod's /api/sensors answers 501: its routes are not built yet")
    token = secrets.token_urlsafe(18)
    guarded, guarded_base = start_kelvod(kelvod_exe, tmp, "guarded", sections, token)
    procs.append(guarded)

    driver = browser(tmp)
    procs.append(driver)
    driver.get(base + "/")
    driver.execute_script("window.notReloaded = true")
    all_known = lambda api: (state_of(api, "lab") == "up" and state_of(api, "attic") == "up"
                             and state_of(api, "cellar") == "stale")
    wait_tiles_match(driver, base, None, all_known, 10,
                     "the tiles to show lab and attic up, cellar stale")

    # The probe named "<b>roof</b>" was compared as text; it must not be markup either.
    check(driver.execute_script("return document.querySelector('#tiles b') === null"),
          "a probe name from the server became markup")

    def lab_drawn():
        p = chart_pixels(driver, "lab")
        return p if all(x["all"] > 20 for x in p) else None

    pixels = wait_for(lab_drawn, 5, "lab's chart to draw each probe")
    check(all(x["old"] > 20 for x in pixels), f"lab's day of history is not on its chart: {pixels}")
    wait_for(lambda: sum(x["all"] for x in chart_pixels(driver, "attic")) > 0, 5,
             "attic's chart to draw its live readings")

    # The page with a token: asked for, a wrong one refused, a right one kept for the tab.
    check(http(guarded_base + "/api/sensors")[0] == 401,
          "the guarded Kelvod answers without its token")
    driver.switch_to.new_window("tab")
    driver.get(guarded_base + "/")

    def give_token(value):
        wait_for(lambda: driver.find_element(By.ID, "login").is_displayed(), 5, "the token form")
        field = driver.find_element(By.ID, "token")
        field.send_keys(value)
        field.submit()

    give_token("not-" + token)
    login_error = "return document.getElementById('login-error').textContent"
    wait_for(lambda: "refused" in driver.execute_script(login_error), 5,
             "the wrong token to be refused")
    give_token(token)
    wait_tiles_match(driver, guarded_base, token, all_known, 10, "the tiles behind the token")
    driver.refresh()
    wait_tiles_match(driver, guarded_base, token, all_known, 10,
                     "the tiles after a reload, token kept")
    check(not driver.execute_script("return document.getElementById('login').checkVisibility()"),
          "the token was asked for again after a reload")
    guarded_tab = driver.current_window_handle
    driver.switch_to.window(driver.window_handles[0])

    # A sensor that stops: down in both pages, by the stream and by polling.
    attic.stop()
    is_down = lambda api: state_of(api, "attic") == "down"
    wait_tiles_match(driver, base, None, is_down, 10, "attic's tile to show down")
    check(driver.execute_script("return window.notReloaded === true"), "the page was reloaded")

    def attic_age():
        return next(t["age"] for t in driver.execute_script(READ_TILES) if t["name"] == "attic")

    first = attic_age()
    check("ago" in first, f"attic's tile shows no age: {first!r}")
    wait_for(lambda: attic_age() != first, 3, f"attic's age to count on from {first!r}")
    if screenshot:
        os.makedirs(os.path.dirname(os.path.abspath(screenshot)), exist_ok=True)
        check(driver.find_element(By.TAG_NAME, "body").screenshot(screenshot), "no screenshot")
    driver.switch_to.window(guarded_tab)
    wait_tiles_match(driver, guarded_base, token, is_down, 10,
                     "attic's tile to show down by polling")
    driver.switch_to.window(driver.window_handles[0])

    # At a phone's width on a 2x screen: nothing wider than the screen, charts sharp.
    driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride",
                           {"width": 390, "height": 844, "deviceScaleFactor": 2, "mobile": True})
    fits = ("return document.documentElement.scrollWidth <= innerWidth"
            " && [...document.querySelectorAll('canvas')]"
            ".every(c => c.width === Math.round(c.clientWidth * 2))")
    wait_for(lambda: driver.execute_script(fits), 5,
        "the page to fit 390 px with its charts at two device pixels per pixel")


def overtime(*_):
    raise Failure("the test took over 45 s")


def main():
    args = sys.argv[1:]
    screenshot = None
    if "--screenshot" in args:
        i = args.index("--screenshot")
        screenshot = args[i + 1]
        del args[i:i + 2]
    if len(args) != 2:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    missing = [n for n in ("chromium", "chromedriver") if not shutil.which(n)]
    if webdriver is None:
        missing.append("python3-selenium")
    if missing:
        print("SKIP: no " + ", ".join(missing))
        return SKIP

    for name in [n for n in os.environ if n.lower().endswith("_proxy")]:
        del os.environ[name]  # selenium's requests to chromedriver go direct too
    tmp = tempfile.mkdtemp(prefix="kelvod_dashboard_")
    procs = []
    signal.signal(signal.SIGALRM, overtime)
    signal.alarm(45)
    try:
        run(args[0], args[1], screenshot, tmp, procs)
        print("kelvod_dashboard_test: passed")
        return 0
    except Skipped as e:
        print("SKIP:", e)
        return SKIP
    except Failure as e:
        print("FAILED:", e)
        for p in procs:
            if isinstance(p, Process):
                print(p.tail(5 if p.name.startswith("ombrix") else 15))
        return 1
    finally:
        signal.alarm(0)
        for p in reversed(procs):
            p.quit() if not isinstance(p, Process) else p.stop()
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
