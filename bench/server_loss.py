#!/usr/bin/env python3
"""Figures of one monitor build when its server goes, hangs or refuses, against private servers
in a temporary directory. Prints figures; asserts nothing.

usage: bench/server_loss.py PROGRAM SCENARIO [pipewire|pulseaudio]
  restart   PipeWire killed while its pulse server stays, started again a second later: whether
            libpulse was loaded, the monitor's memory before and after, the line of a recorder
            after the restart
  down60    connection attempts at each socket in 60 s with PipeWire down (counted with strace)
  refuse40  the same in 40 s with both sockets bound and never listening
  hangup40  the same in 40 s with both sockets listening and hanging up on every client
  startup   the first line when PipeWire's socket refuses and its pulse server answers
  stop      from a recorder's end under a stopped (SIGSTOP) server to the empty line
AIM_FETCHED_LIBRARY=1 runs the monitor on the libpipewire that scripts/fetch_pipewire.sh unpacks.
Every process it starts it ends by its own pid.
"""
import os, re, select, shutil, signal, socket, subprocess, sys, tempfile, threading, time

program, scenario = sys.argv[1], sys.argv[2]
kind = sys.argv[3] if len(sys.argv) > 3 else "pipewire"
T = tempfile.mkdtemp(prefix="aim-measure-")
started = []


def env(extra=None):
    e = {k: v for k, v in os.environ.items()
         if not k.startswith(("XDG_", "PULSE_", "PIPEWIRE_", "DBUS_", "JACK_"))}
    e.update(XDG_RUNTIME_DIR=T, HOME=T, PULSE_SERVER="unix:" + T + "/pulse/native",
             PIPEWIRE_REMOTE=T + "/pipewire-0", DBUS_SESSION_BUS_ADDRESS="unix:path=" + T + "/bus")
    e.update(extra or {})
    return e


def spawn(args, **kw):
    log = open(os.path.join(T, os.path.basename(args[0]) + ".log"), "ab")
    p = subprocess.Popen(args, env=env(), stdin=subprocess.DEVNULL, stdout=log, stderr=log, **kw)
    started.append(p)
    return p


def wait_for(cmd, timeout=10):
    end = time.time() + timeout
    while time.time() < end:
        if subprocess.run(cmd, env=env(), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode == 0:
            return True
        time.sleep(0.05)
    raise SystemExit("timeout: " + " ".join(cmd))


def start_pipewire():
    pw = spawn(["pipewire"])
    wait_for(["pw-cli", "info", "0"])
    wp = spawn(["wireplumber"])
    return pw, wp


def start_pulse_server():
    pp = spawn(["pipewire-pulse"])
    wait_for(["pactl", "info"])
    return pp


def load_mic():
    subprocess.run(["pactl", "load-module", "module-null-sink", "media.class=Audio/Source/Virtual",
                    "sink_name=mic"], env=env(), stdout=subprocess.DEVNULL, check=True)
    wait_for(["sh", "-c", "pactl list short sources | grep -q '\tmic\t'"])


def stop(p, sig=signal.SIGTERM):
    if p.poll() is None:
        p.send_signal(sig)
        try:
            p.wait(3)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()


class Monitor:
    def __init__(self):
        extra = {}
        if os.environ.get("AIM_FETCHED_LIBRARY"):
            where = subprocess.run([os.path.join(os.path.dirname(__file__), "..", "scripts",
                                                 "fetch_pipewire.sh"), "--where"],
                                   capture_output=True, text=True).stdout.split()
            lib = where[0] + "/usr/lib/x86_64-linux-gnu"
            extra = {"LD_LIBRARY_PATH": lib, "SPA_PLUGIN_DIR": lib + "/spa-0.2",
                     "PIPEWIRE_MODULE_DIR": lib + "/pipewire-0.3"}
        if os.environ.get("AIM_REMOTE"):
            extra["PIPEWIRE_REMOTE"] = os.environ["AIM_REMOTE"]
        self.p = subprocess.Popen([program], env=env(extra), stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                  stderr=subprocess.DEVNULL)
        started.append(self.p)
        self.buf = b""

    def line(self, timeout):
        end = time.monotonic() + timeout
        while b"\n" not in self.buf:
            left = end - time.monotonic()
            if left <= 0 or not select.select([self.p.stdout], [], [], left)[0]:
                return None
            chunk = os.read(self.p.stdout.fileno(), 65536)
            if not chunk:
                return None
            self.buf += chunk
        line, self.buf = self.buf.split(b"\n", 1)
        return line.decode()

    def wait_line(self, text, timeout):
        end = time.monotonic() + timeout
        while True:
            got = self.line(end - time.monotonic())
            if got is None or got == text:
                return got

    def memory(self):
        maps = open(f"/proc/{self.p.pid}/maps").read()
        roll = open(f"/proc/{self.p.pid}/smaps_rollup").read()
        field = lambda n: int(re.search(n + r":\s+(\d+)", roll).group(1))
        return {"libpulse": "libpulse.so" in maps,
                "private_kB": field("Private_Clean") + field("Private_Dirty"), "rss_kB": field("Rss")}

    def end(self):
        self.p.stdin.close()
        self.p.wait(5)


def recorder(app):
    p = spawn(["pw-record", "--target", "mic", "-P", "{ application.id = " + app + " }", "/dev/null"]) \
        if kind == "pipewire" else spawn(["parecord", "-d", "mic", "--property=application.id=" + app, "/dev/null"])
    return p


def strace_connects(pid, seconds):
    out = os.path.join(T, "strace.log")
    s = subprocess.Popen(["strace", "-f", "-qq", "-e", "trace=connect", "-o", out, "-p", str(pid)],
                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    started.append(s)
    time.sleep(seconds)
    s.send_signal(signal.SIGINT)
    s.wait(5)
    text = open(out).read()
    return {name: len(re.findall(r'connect\(.*' + re.escape(path) + '"', text))
            for name, path in (("pipewire", T + "/pipewire-0"), ("pulse", T + "/pulse/native"))}


try:
    if scenario in ("restart", "down60", "stop", "startup") and kind == "pipewire":
        spawn(["dbus-daemon", "--session", "--nofork", "--address=unix:path=" + T + "/bus"])
        time.sleep(0.3)
        pw, wp = start_pipewire()
        pp = start_pulse_server()
        load_mic()
    if scenario == "restart":
        m = Monitor()
        print("first line:", m.line(3))
        before = m.memory()
        pw.kill(); pw.wait()  # pipewire dies; pipewire-pulse stays (refusing)
        stop(wp)
        print("after kill:", m.line(3))
        time.sleep(1.0)  # about as long as a restart takes
        pw, wp = start_pipewire()
        stop(pp)
        pp = start_pulse_server()
        load_mic()
        r = recorder("org.example.AfterRestart")
        print("after restart:", m.wait_line('{"inputs":["org.example.AfterRestart"]}', 15))
        time.sleep(2)
        after = m.memory()
        print("before:", before)
        print("after: ", after)
        stop(r)
        m.end()
    elif scenario == "down60":
        m = Monitor()
        print("first line:", m.line(3))
        result = {}
        tracer = threading.Thread(target=lambda: result.update(strace_connects(m.p.pid, 60)))
        tracer.start()
        time.sleep(1)  # strace attached
        pw.kill(); pw.wait()
        stop(wp)
        tracer.join()
        print("connects in the 60 s from 1 s before the kill, PipeWire down:", result)
        print("memory:", m.memory())
        m.end()
    elif scenario in ("refuse40", "hangup40"):
        os.makedirs(T + "/pulse")
        socks = []
        for path in (T + "/pipewire-0", T + "/pulse/native"):
            s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            s.bind(path)  # bound, never listening: every connect is refused at once
            if scenario == "hangup40":
                s.listen(64)  # listening, and hanging up on every client at once
            socks.append(s)
        if scenario == "hangup40":
            def hang_up(s):
                while True:
                    try:
                        s.accept()[0].close()
                    except OSError:
                        return
            for s in socks:
                threading.Thread(target=hang_up, args=(s,), daemon=True).start()
        m = Monitor()
        print("first line:", m.line(3))
        print("connects in 40 s with both %s:" % ("hanging up" if scenario == "hangup40" else "refusing"), strace_connects(m.p.pid, 40))
        print("memory:", m.memory())
        m.end()
    elif scenario == "startup":
        # PipeWire's socket, as the monitor sees it, refuses; its pulse server answers.
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.bind(T + "/refusing-0")
        r = recorder("org.example.Rec")
        time.sleep(1)
        os.environ["AIM_REMOTE"] = T + "/refusing-0"
        t0 = time.monotonic()
        m = Monitor()
        first = m.line(3)
        print("first line after %.0f ms: %s" % ((time.monotonic() - t0) * 1000, first))
        time.sleep(6)
        print("memory:", m.memory())
        m.end()
    elif scenario == "stop":
        if kind == "pulseaudio":
            pa = spawn(["pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--disallow-exit",
                        "-L", "module-native-protocol-unix", "-L", "module-null-sink sink_name=spk",
                        "-L", "module-null-source source_name=mic"])
            wait_for(["sh", "-c", "pactl list short sources | grep -q '\tmic\t'"])
            server = pa
        else:
            server = pw
        r = recorder("org.example.Rec")
        m = Monitor()
        print("first lines:", m.wait_line('{"inputs":["org.example.Rec"]}', 5))
        time.sleep(1)
        server.send_signal(signal.SIGSTOP)
        time.sleep(0.2)
        r.kill(); r.wait()
        t0 = time.monotonic()
        got = m.wait_line('{"inputs":[]}', 15)
        print("empty line after the recorder's end under a stopped server: %s" %
              ("%.2f s" % (time.monotonic() - t0) if got else "none within 15 s"))
        server.send_signal(signal.SIGCONT)
        m.end()
finally:
    for p in reversed(started):
        try:
            p.send_signal(signal.SIGCONT)
        except ProcessLookupError:
            pass
        stop(p)
    shutil.rmtree(T, ignore_errors=True)
