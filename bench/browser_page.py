#!/usr/bin/python3
"""Serves, on loopback only, the page that bench/real_browsers.sh loads in a browser: it waits
until the folder given holds a file "go", then records from the microphone (getUserMedia, kept
running by a MediaRecorder and an AudioContext) and reports each step back, one line each in the
folder's "reports" file. The chosen port is written to the folder's "port" file.
    browser_page.py FOLDER
"""
import http.server
import os
import sys
import urllib.parse

PAGE = b"""<!doctype html>
<meta charset="utf-8"><title>recording</title>
<script>
const report = (text) => fetch("/report?" + encodeURIComponent(text)).catch(() => {});
const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
(async () => {
  await report("loaded");
  for (;;) {
    const answer = await fetch("/go?" + Date.now()).catch(() => null);
    if (answer && answer.ok) break;
    await pause(100);
  }
  try {
    const stream = await navigator.mediaDevices.getUserMedia({ audio: true });
    window.recorder = new MediaRecorder(stream);
    window.recorder.start(1000);
    window.context = new AudioContext();
    window.context.createMediaStreamSource(stream).connect(window.context.createAnalyser());
    await report("recording " + stream.getAudioTracks().map((t) => t.label).join(","));
  } catch (error) {
    await report("failed " + error.name + ": " + error.message);
  }
})();
</script>
"""


class Handler(http.server.BaseHTTPRequestHandler):
    folder = ""

    def do_GET(self):
        url = urllib.parse.urlsplit(self.path)
        if url.path == "/go":
            self.answer(200 if os.path.exists(os.path.join(self.folder, "go")) else 404, b"")
        elif url.path == "/report":
            with open(os.path.join(self.folder, "reports"), "a", encoding="utf-8") as reports:
                reports.write(urllib.parse.unquote(url.query) + "\n")
            self.answer(204, b"")
        else:
            self.answer(200, PAGE, "text/html; charset=utf-8")

    def answer(self, status, body, kind="text/plain"):
        self.send_response(status)
        self.send_header("Content-Type", kind)
        self.send_header("Cache-Control", "no-store")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


def main():
    Handler.folder = sys.argv[1]
    server = http.server.HTTPServer(("127.0.0.1", 0), Handler)
    with open(os.path.join(Handler.folder, "port.new"), "w", encoding="utf-8") as port:
        port.write(str(server.server_address[1]))
    os.rename(os.path.join(Handler.folder, "port.new"), os.path.join(Handler.folder, "port"))
    server.serve_forever()


if __name__ == "__main__":
    main()
