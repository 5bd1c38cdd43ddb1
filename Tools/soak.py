#!/usr/bin/env python3
"""Soak run of the plug-in inside the editor's stand-in, driven through its control server.

  Tools/soak.py [--build DIR] [--short] [--streams N] [--cycles N] [--parts log,cycles,storm,kills]
                [--bound S]

Parts, each against real receivers started here on the loopback interface:
  log     one run with a stream key, a service password file and stream URLs that carry secrets;
          afterwards no log line and no file the run wrote may hold any of the secrets.
  cycles  WHIP streams of 3 s started and stopped through the panel: resident memory after each stop
          is at most 64 MiB over that before the first stream, after the last stop at most 1.5 times
          that after the first and, from the 10th stop on, climbs by no more than 0.5 MiB a stream.
          Then streams over SRT whose receiver is killed mid-stream: the status returns to
          "NotStreaming" with exactly one "Streaming Error" alert, and after the receiver's restart
          pictures arrive again; in turn with RTMP and WHIP endpoints that refuse, answer slowly or
          vanish.
  storm   start and stop requests from 8 concurrent clients, with settings changes and watch streams
          opening and closing in between.
  kills   SIGKILLs of openio-host while settings are written; every following start reads a valid
          "Config.json" holding one of the records that were written.
After each part of a running openio-host: it did not crash, every request was answered within the
bound (--bound, 10 s), its threads and open files are back to their counts before the part, and its
resident memory grew by no more than a small allowance.

--short runs 5 WHIP streams, 10 fault cycles, 100 storm requests and 20 kills (CI); the full run 40,
100, 1000 and 500. openio-host runs with the allocator's defaults, as the editor does.
Exits with 0 when every check held, 1 when one failed, 2 when something could not be started.
"""

import argparse
import fcntl
import http.client
import json
import os
import random
import re
import secrets
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

CONTROL_PORT = 62015
PANEL_HEADERS = {"X-Tamsel-Panel": "1"}
PORT_LOCK = "/tmp/tamsel-fixed-port-62015.lock"
SETTINGS_BELOW_HOME = ".config/Tamsel/Plugins/Avid Media Composer"
PASSWORD_FILE_NAME = "StreamKeyService.password"
STATUS_TEXTS = {0: "NotStreaming", 1: "StartingUp", 2: "Streaming"}
STREAMING_ERROR = "Streaming Error"
# Resident memory may grow this much over a part (allocator pools, GStreamer's caches) and still
# count as flat. Only an ordinary build is judged: AddressSanitizer holds freed memory back in its
# quarantine (256 MiB) before it reuses it, so a sanitizer build's resident size climbs for a long
# while without a leak.
RSS_ALLOWANCE_KB = 48 * 1024
# What a stop may leave resident over the memory before the first stream: the plug-in gives back
# what a stream took, but the libraries that the first stream loaded stay, and so do the blocks
# still in use among those the encoder freed, which keep whole pages.
STREAM_STOP_ALLOWANCE_KB = 64 * 1024
SANITIZER_REPORT = re.compile(r"ERROR: (Address|Leak)Sanitizer|runtime error:|WARNING: ThreadSanitizer")


def sanitizer_options():
    """What Tools/test.sh gives the sanitizer builds' tests, for a run of such a build: the first
    report ends the run, and each openio-host looks for leaks as it exits, leaving out only the
    libraries' blocks that Tools/lsan.supp names. The AddressSanitizer build's are
    taken from where the tests take them (address_run_options in Tools/address-build.sh)."""
    script = os.path.join(os.path.dirname(os.path.abspath(__file__)), "address-build.sh")
    exported = subprocess.run(["bash", "-c", 'source "$0" && address_run_options && env -0', script],
                              check=True, capture_output=True, text=True).stdout
    names = ("ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS")
    options = {name: value for name, _, value in (item.partition("=") for item in exported.split("\0"))
               if name in names}
    options["TSAN_OPTIONS"] = "halt_on_error=1:second_deadlock_stack=1"
    return options


SANITIZER_OPTIONS = sanitizer_options()


class SetupError(Exception):
    """Something the run needs could not be started: not a finding about the plug-in."""


class Findings:
    def __init__(self):
        self.failures = []
        self.lock = threading.Lock()

    def fail(self, text):
        with self.lock:
            self.failures.append(text)
        say("FAILED: " + text)


def say(text):
    print("soak: " + text, flush=True)


def free_port(kind):
    with socket.socket(socket.AF_INET, kind) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_until(predicate, seconds, step=0.1):
    deadline = time.monotonic() + seconds
    while True:
        value = predicate()
        if value or time.monotonic() >= deadline:
            return value
        time.sleep(step)


def stop_process(process, sig=signal.SIGTERM, seconds=10):
    """Stops one process started here, by its id; returns its exit status."""
    if process is None or process.poll() is not None:
        return None if process is None else process.returncode
    process.send_signal(sig)
    try:
        return process.wait(seconds)
    except subprocess.TimeoutExpired:
        process.kill()
        return process.wait()


# --- Receivers -------------------------------------------------------------------------------------


class SrtReceiver:
    """An SRT listener that writes what it gets to a file; pictures arriving show as the file grows."""

    def __init__(self, work, passphrase=None):
        self.work = work
        self.port = free_port(socket.SOCK_DGRAM)
        self.passphrase = passphrase
        self.process = None
        self.recording = os.path.join(work, "srt-%d.ts" % self.port)

    def url_query(self):
        return "?passphrase=" + self.passphrase if self.passphrase else ""

    def start(self):
        if os.path.exists(self.recording):
            os.unlink(self.recording)
        uri = "srt://127.0.0.1:%d?mode=listener" % self.port
        if self.passphrase:
            uri += "&passphrase=" + self.passphrase
        with open(os.path.join(self.work, "srt-receiver.log"), "ab") as log:
            self.process = subprocess.Popen(
                ["gst-launch-1.0", "-q", "srtsrc", "uri=" + uri, "!", "filesink", "location=" + self.recording],
                stdout=log, stderr=log)
        time.sleep(0.3)
        if self.process.poll() is not None:
            raise SetupError("the SRT listener did not start")

    def received_bytes(self):
        try:
            return os.path.getsize(self.recording)
        except OSError:
            return 0

    def kill(self):
        stop_process(self.process, signal.SIGKILL)
        self.process = None


class NginxRtmp:
    def __init__(self, work):
        self.port = free_port(socket.SOCK_STREAM)
        self.folder = os.path.join(work, "nginx-%d" % self.port)
        self.process = None

    def start(self):
        os.makedirs(self.folder, exist_ok=True)
        with open(os.path.join(self.folder, "nginx.conf"), "w") as conf:
            conf.write("""daemon off;
master_process off;
pid %(f)s/nginx.pid;
error_log %(f)s/error.log info;
load_module /usr/lib/nginx/modules/ngx_rtmp_module.so;
events { worker_connections 64; }
rtmp { server { listen 127.0.0.1:%(p)d; application live {
  live on; allow publish 127.0.0.1; deny publish all; deny play all; } } }
""" % {"f": self.folder, "p": self.port})
        with open(os.path.join(self.folder, "out.log"), "ab") as log:
            self.process = subprocess.Popen(
                ["nginx", "-p", self.folder, "-c", os.path.join(self.folder, "nginx.conf"),
                 "-e", os.path.join(self.folder, "error.log")], stdout=log, stderr=log)
        if not wait_until(lambda: tcp_open(self.port) or self.process.poll() is not None, 10) \
                or self.process.poll() is not None:
            raise SetupError("nginx did not start")

    def kill(self):
        stop_process(self.process, signal.SIGKILL)
        self.process = None


class WhipEndpoint:
    def __init__(self, work, program):
        self.program = program
        self.log = os.path.join(work, "whip-endpoint-%d.log" % random.randrange(1 << 30))
        self.process = None
        self.port = None

    def start(self):
        with open(self.log, "wb") as log:
            self.process = subprocess.Popen([self.program], stdout=log, stderr=subprocess.STDOUT)

        def port():
            with open(self.log) as log:
                match = re.search(r"^listening (\d+)$", log.read(), re.M)
            return int(match.group(1)) if match else None

        self.port = wait_until(lambda: port() or self.process.poll() is not None, 10)
        if not isinstance(self.port, int) or self.process.poll() is not None:
            raise SetupError("the WHIP test endpoint did not start")

    def kill(self):
        stop_process(self.process, signal.SIGKILL)
        self.process = None


class SilentServer:
    """Accepts TCP connections and never answers: an endpoint that answers too slowly."""

    def __init__(self):
        self.socket = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.socket.bind(("127.0.0.1", 0))
        self.socket.listen(16)
        self.port = self.socket.getsockname()[1]
        self.held = []
        self.running = True
        self.thread = threading.Thread(target=self._accept, daemon=True)
        self.thread.start()

    def _accept(self):
        self.socket.settimeout(0.2)
        while self.running:
            try:
                connection, _ = self.socket.accept()
                self.held.append(connection)
            except OSError:
                pass

    def close(self):
        self.running = False
        self.thread.join()
        for connection in self.held:
            connection.close()
        self.socket.close()


class VirtualDisplay:
    """An X server of the run's own, as the editor's desktop: screen capture finds its windows there."""

    def __init__(self):
        read_end, write_end = os.pipe()
        self.process = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1920x1080x24", "-nolisten", "tcp"],
            pass_fds=(write_end,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write_end)
        with os.fdopen(read_end) as numbers:
            number = numbers.readline().strip()
        if not number:
            stop_process(self.process)
            raise SetupError("Xvfb did not start")
        self.display = ":" + number

    def stop(self):
        stop_process(self.process)


def tcp_open(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=0.5):
            return True
    except OSError:
        return False


# --- The editor's stand-in and its control server --------------------------------------------------


class Host:
    """openio-host with the plug-in in a HOME of its own; output goes to files in the work folder."""

    def __init__(self, program, home, work, bound, preload=""):
        self.program = program
        self.home = home
        self.bound = bound
        self.preload = preload
        self.out_path = os.path.join(work, "openio-host.out")
        self.err_path = os.path.join(work, "openio-host.log")
        self.process = None

    @property
    def settings_folder(self):
        return os.path.join(self.home, SETTINGS_BELOW_HOME)

    def write_config(self, record):
        os.makedirs(self.settings_folder, mode=0o700, exist_ok=True)
        path = os.path.join(self.settings_folder, "Config.json")
        with open(os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600), "w") as f:
            json.dump(record, f)

    def start(self):
        # The allocator keeps its defaults: its settings belong to the editor, and what the
        # plug-in's memory does under them is what the run judges.
        environment = dict(SANITIZER_OPTIONS, **os.environ)
        if self.preload:
            environment["LD_PRELOAD"] = self.preload
            environment["GALLIUM_DRIVER"] = "softpipe"
        with open(self.out_path, "ab") as out, open(self.err_path, "ab") as err:
            self.process = subprocess.Popen(
                [self.program, "--home", self.home, "--format", "1080p29.97"],
                stdout=out, stderr=err, env=environment)
        if not wait_until(lambda: self.process.poll() is not None or self.try_combined() is not None, 60, 0.2) \
                or self.process.poll() is not None:
            raise SetupError("openio-host did not start: " + tail(self.err_path))

    def try_combined(self):
        try:
            return request("GET", "/get-combined", timeout=2)[1]
        except (OSError, http.client.HTTPException):
            return None

    def alive(self):
        return self.process is not None and self.process.poll() is None

    def stop(self):
        status = stop_process(self.process, signal.SIGINT, 60)
        self.process = None
        return status

    def resources(self):
        pid = self.process.pid
        values = {}
        with open("/proc/%d/status" % pid) as status:
            for line in status:
                key, _, value = line.partition(":")
                if key in ("Threads", "VmRSS"):
                    values[key] = int(value.split()[0])
        values["fds"] = len(os.listdir("/proc/%d/fd" % pid))
        return values


def request(method, path, body=None, timeout=10.0):
    """One request as the panel sends it; returns (status, parsed JSON or text)."""
    connection = http.client.HTTPConnection("127.0.0.1", CONTROL_PORT, timeout=timeout)
    try:
        headers = dict(PANEL_HEADERS)
        data = None
        if body is not None:
            data = json.dumps(body).encode()
            headers["Content-Type"] = "application/json"
        connection.request(method, path, body=data, headers=headers)
        response = connection.getresponse()
        text = response.read().decode("utf-8", "replace")
        try:
            return response.status, json.loads(text)
        except ValueError:
            return response.status, text
    finally:
        connection.close()


def tail(path, lines=5):
    try:
        with open(path, errors="replace") as f:
            return " | ".join(f.read().splitlines()[-lines:])
    except OSError:
        return ""


class Panel:
    """The panel's view of the plug-in: status and the alerts (each alert reaches one document)."""

    def __init__(self, findings, bound):
        self.findings = findings
        self.bound = bound
        self.requests = 0
        self.slowest = 0.0

    def call(self, method, path, body=None):
        started = time.monotonic()
        try:
            result = request(method, path, body, timeout=self.bound)
        except (OSError, http.client.HTTPException) as error:
            self.findings.fail("%s %s not answered within %.0f s: %s" % (method, path, self.bound, error))
            return None, None
        finally:
            self.requests += 1
            self.slowest = max(self.slowest, time.monotonic() - started)
        return result

    def status_and_alerts(self):
        status, document = self.call("GET", "/get-combined")
        alerts = []
        if isinstance(document, dict):
            alerts = [a.get("title", "") for a in document.get("alerts", [])]
            status = STATUS_TEXTS.get(document.get("streamingStatusInt"), "unknown")
        else:
            status = "unreachable"
        return status, alerts

    def wait_status(self, wanted, seconds, alerts):
        """Waits for `wanted`; alert titles seen meanwhile are added to `alerts`."""
        deadline = time.monotonic() + seconds
        while True:
            status, new = self.status_and_alerts()
            alerts.extend(new)
            if status == wanted or time.monotonic() >= deadline:
                return status
            time.sleep(0.1)

    def settle_alerts(self, alerts, seconds=1.5):
        """Collects alerts that arrive shortly after a change of status (a second one would)."""
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            alerts.extend(self.status_and_alerts()[1])
            time.sleep(0.2)


def settled_resources(host):
    """The counts once threads that wind down after a stream have gone: the same for 2 s running."""
    last, steady_since = host.resources(), time.monotonic()
    deadline = steady_since + 15
    while time.monotonic() < deadline and time.monotonic() - steady_since < 2:
        time.sleep(0.5)
        now = host.resources()
        if (now["Threads"], now["fds"]) != (last["Threads"], last["fds"]):
            steady_since = time.monotonic()
        last = now
    return last


def check_resources(host, before, part, findings, figures, judge_memory):
    """Threads and files back to their counts (given time to wind down), memory flat."""
    def settled():
        now = host.resources()
        return now if now["Threads"] <= before["Threads"] and now["fds"] <= before["fds"] else None

    after = wait_until(settled, 15, 0.5) or host.resources()
    figures.append("%s: threads %d -> %d, fds %d -> %d, RSS %d -> %d MiB%s" % (
        part, before["Threads"], after["Threads"], before["fds"], after["fds"],
        before["VmRSS"] // 1024, after["VmRSS"] // 1024, "" if judge_memory else " (not judged: sanitizer build)"))
    if after["Threads"] > before["Threads"]:
        findings.fail("%s: %d threads after, %d before" % (part, after["Threads"], before["Threads"]))
    if after["fds"] > before["fds"]:
        findings.fail("%s: %d open files after, %d before" % (part, after["fds"], before["fds"]))
    if judge_memory and after["VmRSS"] - before["VmRSS"] > RSS_ALLOWANCE_KB:
        findings.fail("%s: resident memory grew from %d to %d KiB" % (part, before["VmRSS"], after["VmRSS"]))


def judge_stream_memory(before, rss, findings, figures, judge_memory):
    """Resident memory after each of a run of streams: at most STREAM_STOP_ALLOWANCE_KB over `before`,
    the memory before the first stream; the last at most 1.5 times the first, and from the 10th on no
    climb above 0.5 MiB a stream (judged with 20 streams or more)."""
    marks = [n for n in (1, 5, 10, 20, 30, 40) if n < len(rss)] + [len(rss)]
    highest = max(range(len(rss)), key=lambda i: rss[i])
    figures.append("cycles: RSS before the first WHIP stream %.1f MiB, after stream %s MiB; highest after "
                   "stream %d, %+.1f MiB%s" % (
                       before / 1024, ", ".join("%d: %.1f" % (n, rss[n - 1] / 1024) for n in marks),
                       highest + 1, (rss[highest] - before) / 1024,
                       "" if judge_memory else " (not judged: sanitizer build)"))
    if not judge_memory:
        return
    if rss[highest] - before > STREAM_STOP_ALLOWANCE_KB:
        findings.fail("cycles: resident memory after WHIP stream %d %d KiB, more than %d MiB over the %d KiB "
                      "before the first" % (highest + 1, rss[highest], STREAM_STOP_ALLOWANCE_KB // 1024, before))
    if rss[-1] > 1.5 * rss[0]:
        findings.fail("cycles: resident memory after %d WHIP streams %d KiB, above 1.5 times the %d KiB after "
                      "the first" % (len(rss), rss[-1], rss[0]))
    if len(rss) >= 20:
        climb = (rss[-1] - rss[9]) / (len(rss) - 10)
        figures.append("cycles: from WHIP stream 10 on, %+.2f MiB a stream" % (climb / 1024))
        if climb > 512:
            findings.fail("cycles: resident memory climbed by %.2f MiB a WHIP stream from the 10th to the %dth" % (
                climb / 1024, len(rss)))


def cmake_setting(build, name):
    """A setting of the build folder's CMake cache ("" when unset)."""
    try:
        with open(os.path.join(build, "CMakeCache.txt")) as cache:
            for line in cache:
                key, _, value = line.rstrip("\n").partition("=")
                if key.split(":")[0] == name:
                    return value
    except OSError:
        pass
    return ""


# --- Parts -----------------------------------------------------------------------------------------


class Run:
    def __init__(self, args, work):
        self.args = args
        self.work = work
        self.bound = args.bound
        self.findings = Findings()
        self.figures = []
        self.host_program = os.path.join(args.build, "Tools/OpenIOHost/openio-host")
        self.endpoint_program = os.path.join(args.build, "Tests/tamsel-whip-test-endpoint")
        for program in (self.host_program, self.endpoint_program):
            if not os.access(program, os.X_OK):
                raise SetupError("%s is missing: build the project first" % program)
        self.sanitized = bool(cmake_setting(args.build, "TAMSEL_SANITIZE"))
        # The AddressSanitizer build names the software GL driver, which its tests that draw keep
        # loaded until they exit (cmake/TamselTesting.cmake): the video monitors draw with it, and
        # once unloaded its own blocks would be reported as leaks that name no library. As there,
        # it interprets its shaders: a compiled one would stall the sanitizer's full stack walks.
        self.gl_driver = cmake_setting(args.build, "TAMSEL_SOFTWARE_GL_DRIVER")

    def new_host(self, name, record):
        folder = os.path.join(self.work, name)
        home = os.path.join(folder, "home")
        os.makedirs(home, mode=0o700)
        host = Host(self.host_program, home, folder, self.bound, self.gl_driver)
        host.write_config(record)
        return host

    def expect_exit(self, host, part):
        if not host.alive():
            self.findings.fail("%s: openio-host ended on its own (%s): %s" % (
                part, host.process.returncode, tail(host.err_path)))
        else:
            status = host.stop()
            if status != 0:
                self.findings.fail("%s: openio-host ended with status %s: %s" % (part, status, tail(host.err_path)))
        self.expect_no_sanitizer_report(host.err_path, part)

    def expect_no_sanitizer_report(self, err_path, part):
        try:
            with open(err_path, errors="replace") as log:
                reports = [line.strip() for line in log if SANITIZER_REPORT.search(line)]
        except OSError:
            return
        if reports:
            self.findings.fail("%s: sanitizer reports: %s" % (part, reports[:3]))

    def sanitizer_reports_of_interrupted_parts(self):
        """A part cut short by a start that failed did not reach expect_exit: its openio-host may
        have ended on a sanitizer report, which is a finding, not a set-up failure."""
        for part in sorted(os.listdir(self.work)):
            self.expect_no_sanitizer_report(os.path.join(self.work, part, "openio-host.log"), part)

    # -- log -------------------------------------------------------------------------------------

    def part_log(self):
        say("log: stream key, service password and stream URLs with secrets")
        token = lambda: secrets.token_hex(12)
        key, password = "soakkey" + token(), "soakpass" + token()
        srt_id, srt_pass = "soakid" + token(), "soakphrase" + token()
        rtmp_name = "soakrtmp" + token()
        whip_path, whip_token = "soakwhip" + token(), "soaktoken" + token()
        started = time.time()
        host = self.new_host("log", {"streamKey": key, "streamingMode": "sendro"})
        password_path = os.path.join(host.settings_folder, PASSWORD_FILE_NAME)
        with open(os.open(password_path, os.O_WRONLY | os.O_CREAT, 0o600), "w") as f:
            f.write(password + "\n")
        srt = SrtReceiver(self.work, passphrase=srt_pass)
        nginx = NginxRtmp(self.work)
        whip = WhipEndpoint(self.work, self.endpoint_program)
        srt.start()
        nginx.start()
        whip.start()
        host.start()
        panel = Panel(self.findings, self.bound)
        try:
            # The key is looked up at the stream-key service, which refuses or cannot be reached here.
            alerts = []
            panel.call("POST", "/start-streaming")
            time.sleep(0.5)
            panel.wait_status("NotStreaming", 30, alerts)
            urls = [
                "srt://localhost:%d?streamid=%s&passphrase=%s" % (srt.port, srt_id, srt_pass),
                "rtmp://localhost:%d/live/%s" % (nginx.port, rtmp_name),
                "http://localhost:%d/whip/%s?token=%s" % (whip.port, whip_path, whip_token),
            ]
            for url in urls:
                alerts = []
                panel.call("POST", "/set-config", {"streamKey": url})
                panel.call("POST", "/start-streaming")
                status = panel.wait_status("Streaming", 20, alerts)
                if status != "Streaming":
                    self.findings.fail("log: %s did not stream (%s, alerts %s)" % (url.split(":")[0], status, alerts))
                time.sleep(1.5)
                panel.call("POST", "/stop-streaming")
                panel.wait_status("NotStreaming", 20, alerts)
            self.expect_exit(host, "log")
        finally:
            host.stop()
            srt.kill()
            nginx.kill()
            whip.kill()
        secret_values = [key, password, srt_id, srt_pass, rtmp_name, whip_path, whip_token]
        # The settings file holds the key as the user's setting and the password file the password;
        # both must be the user's alone. Everything else the run wrote must hold none of them.
        for path, mode in ((host.settings_folder, 0o700), (os.path.join(host.settings_folder, "Config.json"), 0o600),
                           (password_path, 0o600)):
            actual = os.stat(path).st_mode & 0o777
            if actual != mode:
                self.findings.fail("log: %s has mode %o, not %o" % (path, actual, mode))
        kept = {os.path.join(host.settings_folder, "Config.json"), password_path}
        searched = [host.out_path, host.err_path]
        for folder, _, files in os.walk(host.home):
            searched += [os.path.join(folder, name) for name in files if os.path.join(folder, name) not in kept]
        # Files the plug-in may have written outside its HOME.
        for folder in {tempfile.gettempdir(), "/dev/shm"}:
            for folder_path, folders, files in os.walk(folder):
                folders[:] = [f for f in folders if os.path.join(folder_path, f) != self.work]
                for name in files:
                    path = os.path.join(folder_path, name)
                    try:
                        if os.path.isfile(path) and os.path.getmtime(path) >= started and \
                                os.path.getsize(path) < (64 << 20):
                            searched.append(path)
                    except OSError:
                        pass
        lines = 0
        for path in searched:
            try:
                with open(path, "rb") as f:
                    data = f.read()
            except OSError:
                continue
            if path in (host.out_path, host.err_path):
                lines += data.count(b"\n")
            for value in secret_values:
                if value.encode() in data:
                    self.findings.fail("log: %s holds a secret (%s…)" % (path, value[:8]))
        self.figures.append("log: %d log lines and %d files searched for %d secrets" % (
            lines, len(searched), len(secret_values)))

    # -- cycles ----------------------------------------------------------------------------------

    def srt_cycle(self, panel, srt, index):
        """Streams to the SRT listener, checks pictures arrive, kills it and waits for the alert."""
        alerts = []
        srt.start()
        panel.call("POST", "/start-streaming")
        status = panel.wait_status("Streaming", 20, alerts)
        if status != "Streaming":
            self.findings.fail("cycle %d: SRT did not stream (%s, alerts %s)" % (index, status, alerts))
            panel.call("POST", "/stop-streaming")
            panel.wait_status("NotStreaming", self.bound, alerts)
            srt.kill()
            return False
        if not wait_until(lambda: srt.received_bytes() > 100000, 15):
            self.findings.fail("cycle %d: no pictures reached the SRT listener (%d bytes, status %s)" % (
                index, srt.received_bytes(), panel.status_and_alerts()[0]))
        srt.kill()
        killed = time.monotonic()
        status = panel.wait_status("NotStreaming", 30, alerts)
        took = time.monotonic() - killed
        panel.settle_alerts(alerts)
        errors = alerts.count(STREAMING_ERROR)
        if status != "NotStreaming" or errors != 1:
            self.findings.fail("cycle %d: after the SRT listener died: %s after %.1f s, alerts %s" % (
                index, status, took, alerts))
            if status != "NotStreaming":
                panel.call("POST", "/stop-streaming")
                panel.wait_status("NotStreaming", self.bound, [])
            return False
        self.srt_stop_seconds.append(took)
        return True

    def fault_case(self, panel, case, index):
        """A stream to an RTMP or WHIP endpoint that refuses, answers slowly or vanishes."""
        protocol, fault = case.split("-")
        alerts = []
        receiver = None
        if fault == "refuse":
            port = free_port(socket.SOCK_STREAM)  # nobody listens there
        elif fault == "slow":
            receiver = SilentServer()
            port = receiver.port
        elif protocol == "rtmp":
            receiver = NginxRtmp(self.work)
            receiver.start()
            port = receiver.port
        else:
            receiver = WhipEndpoint(self.work, self.endpoint_program)
            receiver.start()
            port = receiver.port
        url = "rtmp://localhost:%d/live/soak" % port if protocol == "rtmp" else "http://localhost:%d/whip/soak" % port
        panel.call("POST", "/set-config", {"streamKey": url})
        try:
            started = time.monotonic()
            panel.call("POST", "/start-streaming")
            if fault == "vanish":
                status = panel.wait_status("Streaming", 20, alerts)
                if status != "Streaming":
                    self.findings.fail("cycle %d %s: did not stream (%s, alerts %s)" % (index, case, status, alerts))
                time.sleep(1)
                receiver.kill()
                started = time.monotonic()
            else:
                time.sleep(0.3)
            # A peer that never answers is given up after the streamer's time-out; a user waits no
            # longer than that.
            status = panel.wait_status("NotStreaming", 60, alerts)
            took = time.monotonic() - started
            panel.settle_alerts(alerts)
            errors = alerts.count(STREAMING_ERROR)
            if status != "NotStreaming" or errors != 1:
                self.findings.fail("cycle %d %s: %s after %.1f s, alerts %s" % (index, case, status, took, alerts))
                if status != "NotStreaming":
                    panel.call("POST", "/stop-streaming")
                    panel.wait_status("NotStreaming", self.bound, [])
            else:
                self.fault_seconds.setdefault(case, []).append(took)
        finally:
            if isinstance(receiver, SilentServer):
                receiver.close()
            elif receiver is not None:
                receiver.kill()

    def whip_streams(self, panel, host, streams):
        """Streams of 3 s to a WHIP endpoint, started and stopped as a user does; returns the resident
        memory before the first and after each stop, read once the stream's threads have wound down."""
        say("cycles: %d WHIP streams of 3 s started and stopped through the panel" % streams)
        endpoint = WhipEndpoint(self.work, self.endpoint_program)
        endpoint.start()
        rss = []
        try:
            panel.call("POST", "/set-config", {"streamKey": "http://localhost:%d/whip/soak" % endpoint.port})
            before = settled_resources(host)["VmRSS"]
            for index in range(1, streams + 1):
                alerts = []
                panel.call("POST", "/start-streaming")
                status = panel.wait_status("Streaming", 20, alerts)
                if status == "Streaming":
                    time.sleep(3)
                panel.call("POST", "/stop-streaming")
                stopped = panel.wait_status("NotStreaming", self.bound, alerts)
                if status != "Streaming" or stopped != "NotStreaming" or STREAMING_ERROR in alerts:
                    self.findings.fail("WHIP stream %d: %s, then %s after the stop, alerts %s" % (
                        index, status, stopped, alerts))
                if not host.alive():
                    break
                rss.append(settled_resources(host)["VmRSS"])
                if index % 10 == 0:
                    say("cycles: WHIP stream %d of %d, RSS %d MiB" % (index, streams, rss[-1] // 1024))
        finally:
            endpoint.kill()
        return before, rss

    def part_cycles(self, streams, cycles):
        srt = SrtReceiver(self.work)
        url = "srt://localhost:%d" % srt.port
        host = self.new_host("cycles", {"streamKey": url, "streamingMode": "sendro"})
        host.start()
        panel = Panel(self.findings, self.bound)
        before, rss = self.whip_streams(panel, host, streams)
        if rss:
            judge_stream_memory(before, rss, self.findings, self.figures, not self.sanitized)
        panel.call("POST", "/set-config", {"streamKey": url})
        say("cycles: %d of an SRT listener killed mid-stream, each with an RTMP or WHIP fault" % cycles)
        self.srt_stop_seconds, self.fault_seconds = [], {}
        cases = ["rtmp-refuse", "whip-refuse", "rtmp-slow", "whip-slow", "rtmp-vanish", "whip-vanish"]
        passed = 0
        try:
            # One stream of each kind first, so that the one-time set-up of the plug-in and of the
            # libraries under it (GStreamer's clock, GLib's settings worker, TLS) counts in the baseline.
            self.srt_cycle(panel, srt, 0)
            for case in cases:
                self.fault_case(panel, case, 0)
            self.fault_seconds = {}
            panel.call("POST", "/set-config", {"streamKey": url})
            before = settled_resources(host)
            for index in range(1, cycles + 1):
                failures = len(self.findings.failures)
                panel.call("POST", "/set-config", {"streamKey": url})
                self.srt_cycle(panel, srt, index)
                self.fault_case(panel, cases[(index - 1) % len(cases)], index)
                passed += len(self.findings.failures) == failures
                if not host.alive():
                    break
                if index % 10 == 0:
                    now = host.resources()
                    say("cycles: %d of %d (threads %d, fds %d, RSS %d MiB)" % (
                        index, cycles, now["Threads"], now["fds"], now["VmRSS"] // 1024))
            # The receiver's restart after the last kill: pictures arrive again.
            panel.call("POST", "/set-config", {"streamKey": url})
            self.srt_cycle(panel, srt, cycles + 1)
            if host.alive():
                check_resources(host, before, "cycles", self.findings, self.figures, not self.sanitized)
            self.figures.append("cycles: %d of %d passed; %d requests, slowest answer %.2f s" % (
                passed, cycles, panel.requests, panel.slowest))
            if self.srt_stop_seconds:
                self.figures.append("cycles: SRT listener killed -> NotStreaming in %.1f-%.1f s" % (
                    min(self.srt_stop_seconds), max(self.srt_stop_seconds)))
            for case, seconds in sorted(self.fault_seconds.items()):
                self.figures.append("cycles: %s -> NotStreaming in %.1f-%.1f s (%d times)" % (
                    case, min(seconds), max(seconds), len(seconds)))
            self.expect_exit(host, "cycles")
        finally:
            host.stop()
            srt.kill()

    # -- storm -----------------------------------------------------------------------------------

    def watch_once(self):
        """Opens a watch stream and goes away once its header came (documents follow changes only)."""
        connection = http.client.HTTPConnection("127.0.0.1", CONTROL_PORT, timeout=self.bound)
        try:
            connection.request("GET", "/watch-combined", headers=PANEL_HEADERS)
            return connection.getresponse().status
        finally:
            connection.close()

    def part_storm(self, total):
        say("storm: %d requests from 8 clients" % total)
        srt = SrtReceiver(self.work)
        host = self.new_host("storm", {"streamKey": "srt://localhost:%d" % srt.port, "streamingMode": "sendro"})
        srt.start()
        host.start()
        panel = Panel(self.findings, self.bound)
        try:
            panel.call("POST", "/start-streaming")
            panel.wait_status("Streaming", 20, [])
            panel.call("POST", "/stop-streaming")
            panel.wait_status("NotStreaming", 20, [])
            before = settled_resources(host)
            counter = iter(range(total))
            counter_lock = threading.Lock()
            answered, slowest, refused = [0], [0.0], []

            def client(seed):
                rng = random.Random(seed)
                while True:
                    with counter_lock:
                        if next(counter, None) is None:
                            return
                    action = rng.choices(["start", "stop", "config", "get", "watch"], [25, 25, 20, 15, 15])[0]
                    started = time.monotonic()
                    try:
                        if action == "watch":
                            status = self.watch_once()
                        elif action == "config":
                            status = request("POST", "/set-config", {
                                "videoBitrate": rng.randrange(500, 8000), "volume": rng.randrange(0, 101),
                                "audioBitrate": rng.choice([160, 192, 256, 320])}, self.bound)[0]
                        elif action == "get":
                            status = request("GET", "/get-combined", timeout=self.bound)[0]
                        else:
                            status = request("POST", "/%s-streaming" % action, timeout=self.bound)[0]
                    except (OSError, http.client.HTTPException) as error:
                        self.findings.fail("storm: %s not answered within %.0f s: %s" % (action, self.bound, error))
                        continue
                    took = time.monotonic() - started
                    with counter_lock:
                        answered[0] += 1
                        slowest[0] = max(slowest[0], took)
                        if status != 200:
                            refused.append((action, status))

            clients = [threading.Thread(target=client, args=(seed,)) for seed in range(8)]
            started = time.monotonic()
            for thread in clients:
                thread.start()
            for thread in clients:
                thread.join()
            took = time.monotonic() - started
            if refused:
                self.findings.fail("storm: refused requests %s" % refused[:5])
            panel.call("POST", "/stop-streaming")
            if panel.wait_status("NotStreaming", 30, []) != "NotStreaming":
                self.findings.fail("storm: the last stop request did not end streaming")
            if host.alive():
                check_resources(host, before, "storm", self.findings, self.figures, not self.sanitized)
            self.figures.append("storm: %d of %d requests answered in %.1f s, slowest %.2f s" % (
                answered[0], total, took, slowest[0]))
            self.expect_exit(host, "storm")
        finally:
            host.stop()
            srt.kill()

    # -- kills -----------------------------------------------------------------------------------

    def part_kills(self, kills):
        say("kills: %d SIGKILLs of openio-host during settings writes" % kills)
        rng = random.Random(kills)
        host = self.new_host("kills", {"videoBitrate": 2000, "streamingMode": "sendro"})
        config_path = os.path.join(host.settings_folder, "Config.json")
        # Values within the setting's range (1200 to 8000 kbit/s), so that none is repaired. A fast
        # machine writes a few hundred records before one kill, so each kill starts far enough
        # below the top, and the writer never goes past it.
        highest, restart_above = 8000, 6000
        on_disk = 2000
        last_or_before = 0
        next_value = 2001
        starts = []
        for kill in range(kills):
            started = time.monotonic()
            host.start()
            starts.append(time.monotonic() - started)
            served = request("GET", "/get-combined", timeout=self.bound)[1]
            served_value = served.get("config", served).get("videoBitrate") if isinstance(served, dict) else None
            if served_value != on_disk:
                self.findings.fail("kill %d: the start read videoBitrate %s, the file held %s" % (
                    kill, served_value, on_disk))
            acknowledged, in_flight = [], []
            stop = threading.Event()

            def writer(first):
                value = first
                while not stop.is_set() and value <= highest:
                    in_flight.append(value)
                    padding = "x" * rng.randrange(0, 400)
                    try:
                        status = request("POST", "/set-config", {
                            "videoBitrate": value, "streamKey": "srt://localhost:9?streamid=" + padding},
                            timeout=self.bound)[0]
                    except (OSError, http.client.HTTPException):
                        return
                    if status == 200:
                        acknowledged.append(value)
                    value += 1

            thread = threading.Thread(target=writer, args=(next_value,))
            thread.start()
            time.sleep(rng.uniform(0.05, 1.0))
            host.process.kill()
            host.process.wait()
            stop.set()
            thread.join()
            host.process = None
            next_value = (in_flight[-1] + 1) if in_flight else next_value
            if next_value > restart_above:
                next_value = 2001
            try:
                with open(config_path) as f:
                    record = json.load(f)
                value = record["videoBitrate"]
            except (OSError, ValueError, KeyError) as error:
                self.findings.fail("kill %d: Config.json is not a valid record: %s" % (kill, error))
                break
            # The file holds the last record whose write was acknowledged, or one written after it
            # whose answer the kill cut off, or (when the kill came before that write's rename) the one
            # before.
            newest = acknowledged[-1] if acknowledged else on_disk
            allowed = {newest} | {v for v in in_flight if v > newest}
            allowed.add(acknowledged[-2] if len(acknowledged) > 1 else on_disk)
            if value not in allowed:
                self.findings.fail("kill %d: Config.json holds videoBitrate %s; acknowledged %s, in flight %s" % (
                    kill, value, acknowledged[-3:], in_flight[-2:]))
            else:
                last_or_before += 1
            on_disk = value
            leftovers = [n for n in os.listdir(host.settings_folder) if n.startswith("Config.json.tmp-")]
            if len(leftovers) > 1:
                self.findings.fail("kill %d: temporary files pile up: %s" % (kill, leftovers))
            if (kill + 1) % 50 == 0:
                say("kills: %d of %d" % (kill + 1, kills))
        host.start()
        served = request("GET", "/get-combined", timeout=self.bound)[1]
        served_value = served.get("config", served).get("videoBitrate") if isinstance(served, dict) else None
        if served_value != on_disk:
            self.findings.fail("kills: the last start read videoBitrate %s, the file held %s" % (served_value, on_disk))
        self.expect_exit(host, "kills")
        self.figures.append("kills: %d of %d survived with a valid Config.json; starts took %.1f-%.1f s" % (
            last_or_before, kills, min(starts), max(starts)))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--build", default=os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "build"))
    parser.add_argument("--short", action="store_true", help="5 WHIP streams, 10 cycles, 100 requests, 20 kills")
    parser.add_argument("--streams", type=int, help="WHIP streams of the cycles part (40; 5 with --short)")
    parser.add_argument("--cycles", type=int, help="fault cycles of the cycles part (100; 10 with --short)")
    parser.add_argument("--parts", default="log,cycles,storm,kills")
    parser.add_argument("--bound", type=float, default=10.0, help="seconds within which every request is answered")
    parser.add_argument("--keep", action="store_true", help="keep the work folder with its logs")
    args = parser.parse_args()
    streams, cycles, requests, kills = (5, 10, 100, 20) if args.short else (40, 100, 1000, 500)
    streams = streams if args.streams is None else args.streams
    cycles = cycles if args.cycles is None else args.cycles
    parts = args.parts.split(",")
    unknown = set(parts) - {"log", "cycles", "storm", "kills"}
    if unknown:
        parser.error("unknown parts: " + ",".join(sorted(unknown)))

    # Tests that bind the control server's port take the same lock.
    lock = open(PORT_LOCK, "a")
    fcntl.flock(lock, fcntl.LOCK_EX)
    if not wait_until(lambda: not tcp_open(CONTROL_PORT), 15, 0.5):
        say("port %d is in use by another program" % CONTROL_PORT)
        return 2
    work = tempfile.mkdtemp(prefix="tamsel-soak-")
    started = time.monotonic()
    display = None
    try:
        display = VirtualDisplay()
        os.environ["DISPLAY"] = display.display
        run = Run(args, work)
        for part in parts:
            if part == "log":
                run.part_log()
            elif part == "cycles":
                run.part_cycles(streams, cycles)
            elif part == "storm":
                run.part_storm(requests)
            else:
                run.part_kills(kills)
    except SetupError as error:
        say("could not run: %s (logs in %s)" % (error, work))
        if not locals().get("run"):
            return 2
        run.sanitizer_reports_of_interrupted_parts()
        if not run.findings.failures:
            return 2
        say("%d checks failed" % len(run.findings.failures))
        return 1
    finally:
        if display:
            display.stop()
        if not args.keep and not (locals().get("run") and run.findings.failures):
            shutil.rmtree(work, ignore_errors=True)
    for figure in run.figures:
        say(figure)
    say("%.0f s in all" % (time.monotonic() - started))
    if run.findings.failures:
        say("%d checks failed; the logs are in %s" % (len(run.findings.failures), work))
        return 1
    say("every check held")
    return 0


if __name__ == "__main__":
    sys.exit(main())
