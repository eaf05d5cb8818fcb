#!/usr/bin/env python3
"""The plainest LMU WebUI poller, as a baseline for the server's lmu-poll thread.

    lmu_baseline.py PORT [HZ]

At HZ passes a second (default 5) it GETs /rest/watch/sessionInfo and /rest/watch/standings
over one keep-alive http.client connection to 127.0.0.1:PORT and decodes each body with
json.loads (a byte-order mark skipped, bad UTF-8 replaced), then drops the result. A failed
request closes the connection; the next pass opens a new one. Runs until it is terminated.
"""
import http.client
import json
import sys
import time

PATHS = ("/rest/watch/sessionInfo", "/rest/watch/standings")
HEADERS = {"User-Agent": "KORVELTA-Overlay/1.0", "Accept": "application/json"}


def main():
    port = int(sys.argv[1])
    hz = float(sys.argv[2]) if len(sys.argv) > 2 else 5.0
    period = 1.0 / hz
    conn = None
    while True:
        t0 = time.monotonic()
        try:
            if conn is None:
                conn = http.client.HTTPConnection("127.0.0.1", port, timeout=1.0)
            for path in PATHS:
                conn.request("GET", path, headers=HEADERS)
                body = conn.getresponse().read()
                json.loads(body.decode("utf-8-sig", "replace") or "null")
        except (OSError, http.client.HTTPException, ValueError):
            if conn is not None:
                conn.close()
            conn = None
        time.sleep(max(0.02, period - (time.monotonic() - t0)))


if __name__ == "__main__":
    main()
