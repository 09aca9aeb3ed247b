# A plain-HTTP OpenSearch stand-in on loopback for the server's client side (libcurl under
# Wine): it answers a bulk request with no item errors and anything else with 200, and
# appends "METHOD PATH BODY" per request to requests.log. While a file bulk.delay exists, it
# holds each bulk answer for the number of seconds written there (after logging the request).
# It binds port 0 and writes the port to a file, so there is no race for a port.
import http.server, sys, time

class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def handle_one(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        with open("requests.log", "ab") as log:
            log.write(self.command.encode() + b" " + self.path.encode() + b" " +
                      body.replace(b"\n", b" ") + b"\n")
        if self.path.startswith("/_bulk"):
            try:
                with open("bulk.delay") as f:
                    time.sleep(float(f.read()))
            except (OSError, ValueError):
                pass
        answer = b'{"took":1,"errors":false,"items":[]}' if self.path.startswith("/_bulk") \
            else b'{"result":"updated"}'
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(answer)))
        self.end_headers()
        self.wfile.write(answer)

    do_POST = do_PUT = do_GET = handle_one

    def log_message(self, *args):
        pass

server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
with open(sys.argv[1], "w") as f:
    f.write(str(server.server_address[1]))
server.serve_forever()
