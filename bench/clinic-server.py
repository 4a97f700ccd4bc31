# The clinic server of the video benchmarks (started by start_clinic_server, bench/lib.sh): the files
# under ROOT (the video with Range support; with --etag also an ETag and 304 to a conditional GET),
# a settings record and an empty queue; prints its port on the first line.
#   python3 bench/clinic-server.py ROOT [--etag]
import http.server, os, re, sys
root = sys.argv[1]
with_etag = "--etag" in sys.argv[2:]
settings = b'[{"token_row":"5","show_token":"1","font_size":"28","speech_rate":"0.5","adv_volume":"0","BranchName":"Main Street"}]'
class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def log_message(self, *args): pass
    def reply(self, status, body, ctype, extra=()):
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(body)))
        for k, v in extra: self.send_header(k, v)
        self.end_headers()
        if self.command != "HEAD": self.wfile.write(body)
    def do_POST(self):
        self.rfile.read(int(self.headers.get("Content-Length", "0")))
        if self.path.endswith("/API/initialize.php"): self.reply(200, settings, "application/json; charset=utf-8")
        else: self.reply(200, b"[]", "application/json; charset=utf-8")
    def do_GET(self):
        path = os.path.join(root, self.path.lstrip("/"))
        if not os.path.isfile(path): return self.reply(404, b"", "text/plain")
        data = open(path, "rb").read()
        extra = [("Accept-Ranges", "bytes")]
        if with_etag:
            st = os.stat(path)
            tag = '"%x-%x"' % (st.st_size, int(st.st_mtime))
            extra.append(("ETag", tag))
            if self.headers.get("If-None-Match") == tag: return self.reply(304, b"", "video/mp4", extra)
        m = re.match(r"bytes=(\d*)-(\d*)$", self.headers.get("Range", ""))
        if not m: return self.reply(200, data, "video/mp4", extra)
        start = int(m.group(1)) if m.group(1) else len(data) - int(m.group(2))
        end = int(m.group(2)) if m.group(1) and m.group(2) else len(data) - 1
        end = min(end, len(data) - 1)
        self.reply(206, data[start:end + 1], "video/mp4",
                   extra + [("Content-Range", f"bytes {start}-{end}/{len(data)}")])
    do_HEAD = do_GET
srv = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
srv.handle_error = lambda request, address: None  # a player that is stopped resets its connection
print(srv.server_address[1], flush=True)
srv.serve_forever()
