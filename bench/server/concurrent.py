#!/usr/bin/env python3
"""concurrent.py URL FILE N: N clients connect at once, each GETs URL and compares the body with
FILE's bytes. Prints {"clients":N,"failed":F,"mismatched":M,"seconds":S}."""
import hashlib, http.client, json, sys, threading, time, urllib.parse

url, path, n = sys.argv[1], sys.argv[2], int(sys.argv[3])
with open(path, 'rb') as fh:
    want = hashlib.sha256(fh.read()).hexdigest()
parts = urllib.parse.urlsplit(url)
barrier = threading.Barrier(n)
failed = mismatched = 0
lock = threading.Lock()

def client():
    global failed, mismatched
    conn = http.client.HTTPConnection(parts.hostname, parts.port, timeout=30)
    try:
        conn.connect()           # every connection is open before any request is sent
        barrier.wait(timeout=30)
        conn.request('GET', parts.path)
        resp = conn.getresponse()
        body = resp.read()
        ok_status = resp.status == 200
        same = hashlib.sha256(body).hexdigest() == want
    except Exception:
        ok_status, same = False, True
    finally:
        conn.close()
    with lock:
        if not ok_status:
            failed += 1
        elif not same:
            mismatched += 1

start = time.monotonic()
threads = [threading.Thread(target=client) for _ in range(n)]
for t in threads:
    t.start()
for t in threads:
    t.join()
print(json.dumps({"clients": n, "failed": failed, "mismatched": mismatched,
                  "seconds": round(time.monotonic() - start, 3)}))
