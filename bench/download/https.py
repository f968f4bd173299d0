#!/usr/bin/env python3
"""https.py ROOT BUILD MEDIA: the download engine against an HTTPS origin that speaks HTTP/2, in
alternating rounds against curl. Prints one JSON object of rows (see bench/report.py) on standard
output and its progress on standard error.

The origin: nginx with TLS and HTTP/2 on 127.0.0.1 (one worker; a certificate authority and a
certificate made by tests/support/tls/make_certs.sh, trusted through SSL_CERT_FILE by ours and
--cacert by curl), in front of a test origin that serves the 120-segment stream of MEDIA
(download/run makes it) with 40 ms to every first byte. Its access log names each request's
connection, which counts the connections each side opened.

  1. one task (download_bench: the engine's task operation, four files at a time) against
     `curl --http2 -Z --parallel-max 4` on the same segment list: wall time;
  2. 8 tasks at once from the one host: against the floor that HTTP/1.1's 6 connections per host
     give (curl --http1.1 -Z --parallel-immediate --parallel-max 6, all 960 segments), and
     against curl with 32 transfers at once over HTTP/2 (the 8 tasks' four files each);
  3. connections opened per task (the single task's rounds).

Downloads and temporary files go to /dev/shm where there is one, for both sides alike.
Environment: DOWNLOAD_BENCH_RUNS (rounds, default 3).
"""
import json, os, resource, shutil, socket, statistics, subprocess, sys, time

sys.dont_write_bytecode = True  # no cache folder beside the sources
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..'))
from scratch import scratch  # noqa: E402

ROOT, BUILD, MEDIA = sys.argv[1:4]
TESTORIGIN = os.path.join(BUILD, 'bin', 'testorigin')
DRIVER = os.path.join(BUILD, 'bin', 'download_bench')
RUNS = int(os.environ.get('DOWNLOAD_BENCH_RUNS', '3'))


def log(*words):
    print('bench download:', *words, file=sys.stderr, flush=True)


def free_port():
    with socket.socket() as s:
        s.bind(('127.0.0.1', 0))
        return s.getsockname()[1]


def measure(cmd, env=None):
    """Wall and CPU seconds (user + system) of a command and its children."""
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    start = time.monotonic()
    rc = subprocess.call(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env)
    wall = time.monotonic() - start
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    if rc != 0:
        sys.exit(f'bench download: {cmd[0]} failed ({rc})')
    return wall, (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)


def driver(out, urls, env):
    line = subprocess.run([DRIVER, out, *urls], capture_output=True, text=True, env=env).stdout
    result = json.loads(line)
    if result['failedTasks'] or result['incompleteTasks']:
        sys.exit(f'bench download: HTTPS tasks failed: {line}')
    return result


def curl_config(path, pairs):
    with open(path, 'w') as fh:
        for url, out in pairs:
            fh.write(f'url = "{url}"\noutput = "{out}"\n')


def same_files(expected, got):
    for name in os.listdir(expected):
        if name.endswith('.ts'):
            with open(os.path.join(expected, name), 'rb') as a, open(got(name), 'rb') as b:
                if a.read() != b.read():
                    sys.exit(f'bench download: {got(name)} differs')


class AccessLog:
    """nginx's access log: the connections of the requests logged since the last look."""
    def __init__(self, path):
        self.path, self.seen = path, 0

    def connections_since(self):
        with open(self.path) as fh:
            lines = fh.read().splitlines()
        new, self.seen = lines[self.seen:], len(lines)
        return len({line.split()[0] for line in new if line.strip()}), len(new)


def main():
    base = '/dev/shm' if os.access('/dev/shm', os.W_OK) else '/tmp'
    with scratch('bench-download-https.', base) as (work, procs):
        tmp = os.path.join(work, 'tmp')
        os.makedirs(tmp)
        tls = os.path.join(work, 'tls')
        subprocess.run([os.path.join(ROOT, 'tests', 'support', 'tls', 'make_certs.sh'), tls],
                       check=True)
        origin = subprocess.Popen([TESTORIGIN, MEDIA, '--delay-first-byte', '40'],
                                  stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        procs.append(origin)
        upstream = json.loads(origin.stdout.readline())['port']

        ngx = os.path.join(work, 'nginx')
        os.makedirs(os.path.join(ngx, 'logs'))
        port = free_port()
        access = os.path.join(ngx, 'logs', 'access.log')
        with open(os.path.join(ngx, 'nginx.conf'), 'w') as fh:
            fh.write(f'''worker_processes 1;
daemon off;
pid {ngx}/nginx.pid;
error_log {ngx}/logs/error.log warn;
{"user root;" if os.getuid() == 0 else ""}
events {{ worker_connections 4096; }}
http {{
  log_format conn '$connection $server_protocol $status $uri';
  access_log {access} conn;
  client_body_temp_path {ngx}/tmp; proxy_temp_path {ngx}/tmp; fastcgi_temp_path {ngx}/tmp;
  uwsgi_temp_path {ngx}/tmp; scgi_temp_path {ngx}/tmp;
  upstream origin {{ server 127.0.0.1:{upstream}; keepalive 64; }}
  server {{
    listen 127.0.0.1:{port} ssl http2;
    ssl_certificate {tls}/server.pem;
    ssl_certificate_key {tls}/server.key;
    keepalive_requests 100000;
    location / {{
      proxy_pass http://origin;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
      proxy_buffering off;
      proxy_buffer_size 256k;
      proxy_buffers 4 256k;
      proxy_busy_buffers_size 256k;
    }}
  }}
}}
''')
        nginx = subprocess.Popen(['nginx', '-p', ngx, '-c', os.path.join(ngx, 'nginx.conf')],
                                 stderr=subprocess.DEVNULL)
        procs.append(nginx)
        url = f'https://127.0.0.1:{port}'
        cacert = os.path.join(tls, 'ca.pem')
        for _ in range(200):
            if subprocess.run(['curl', '-sf', '--cacert', cacert, '-o', '/dev/null',
                               url + '/index.m3u8']).returncode == 0:
                break
            time.sleep(0.05)
        else:
            sys.exit('bench download: the HTTPS origin did not come up')
        env = dict(os.environ, SSL_CERT_FILE=cacert, TMPDIR=tmp)
        segments = sorted((n for n in os.listdir(MEDIA) if n.endswith('.ts')),
                          key=lambda n: int(n[3:-3]))
        one = os.path.join(work, 'one.curl')
        curl_config(one, [(f'{url}/{n}', os.path.join(work, 'curl', n)) for n in segments])
        eight = os.path.join(work, 'eight.curl')
        curl_config(eight, [(f'{url}/{n}', os.path.join(work, 'curl', f'{t}-{n}'))
                            for t in range(8) for n in segments])
        curl = ['curl', '-sS', '-f', '--no-progress-meter', '--cacert', cacert, '-Z']
        logged = AccessLog(access)
        logged.connections_since()
        rows = {k: [] for k in ('ours1', 'curl1', 'ours8', 'floor8', 'curl32', 'conn1',
                                'conn8', 'connCurl1')}
        for r in range(RUNS):
            # Which side goes first alternates from round to round.
            order = ['ours', 'peer'] if r % 2 == 0 else ['peer', 'ours']
            for side in order:
                if side == 'ours':
                    log(f'round {r + 1} of {RUNS}: HTTPS, one task, ours')
                    out = os.path.join(work, 'ours')
                    rows['ours1'].append(driver(out, [url + '/index.m3u8'], env)['seconds'])
                    rows['conn1'].append(logged.connections_since()[0])
                    if r == 0:
                        same_files(MEDIA, lambda name: os.path.join(out, '0-plus', name[3:]))
                    shutil.rmtree(out)
                else:
                    log(f'round {r + 1} of {RUNS}: HTTPS, one task, curl --http2 four at a time')
                    os.makedirs(os.path.join(work, 'curl'))
                    rows['curl1'].append(
                        measure(curl + ['--http2', '--parallel-max', '4', '-K', one])[0])
                    rows['connCurl1'].append(logged.connections_since()[0])
                    shutil.rmtree(os.path.join(work, 'curl'))
            for side in order:
                if side == 'ours':
                    log(f'round {r + 1} of {RUNS}: HTTPS, 8 tasks, ours')
                    out = os.path.join(work, 'ours')
                    result = driver(out, [url + '/index.m3u8'] * 8, env)
                    rows['ours8'].append(result['seconds'])
                    rows['conn8'].append(logged.connections_since()[0])
                    eight_bytes = result['bytes']
                    shutil.rmtree(out)
                else:
                    log(f'round {r + 1} of {RUNS}: HTTPS, 960 segments, curl --http1.1 six at '
                        'a time')
                    os.makedirs(os.path.join(work, 'curl'))
                    rows['floor8'].append(measure(curl + ['--http1.1', '--parallel-immediate',
                                                          '--parallel-max', '6', '-K', eight])[0])
                    shutil.rmtree(os.path.join(work, 'curl'))
                    log(f'round {r + 1} of {RUNS}: HTTPS, 960 segments, curl --http2 32 at a time')
                    os.makedirs(os.path.join(work, 'curl'))
                    rows['curl32'].append(
                        measure(curl + ['--http2', '--parallel-max', '32', '-K', eight])[0])
                    logged.connections_since()
                    shutil.rmtree(os.path.join(work, 'curl'))

    r4 = lambda values: [round(v, 4) for v in values]
    conn = statistics.median(rows['conn1'])
    print(json.dumps({
        'rows': [
            {'metric': 'HTTPS (HTTP/2), 120-segment stream, 40 ms to every first byte: wall time, s',
             'oursRounds': r4(rows['ours1']), 'peerRounds': r4(rows['curl1']),
             'peerName': 'curl --http2 -Z --parallel-max 4', 'goal': '<= 1.1'},
            {'metric': 'HTTPS (HTTP/2), 8 tasks from one host: wall time, s',
             'oursRounds': r4(rows['ours8']), 'peerRounds': r4(rows['floor8']),
             'peerName': 'the HTTP/1.1 floor: curl --http1.1 -Z --parallel-immediate '
                         '--parallel-max 6, all 960 segments', 'goal': '<= 0.35'},
            {'metric': 'HTTPS (HTTP/2), 8 tasks from one host against 32 transfers at once: wall '
                       'time, s',
             'oursRounds': r4(rows['ours8']), 'peerRounds': r4(rows['curl32']),
             'peerName': 'curl --http2 -Z --parallel-max 32, all 960 segments', 'goal': '<= 1.1'},
            {'metric': 'HTTPS (HTTP/2): connections opened per task',
             'ours': conn, 'peer': 1, 'peerName': 'one connection',
             'ratio': round(conn / 1, 3), 'goal': '<= 1.0'},
        ],
        'notes': [f'HTTPS rows: nginx with TLS and HTTP/2 (one worker) in front of the test origin, '
                  f'{RUNS} alternating rounds, in {base}; connections counted from nginx\'s access '
                  f'log: one task {rows["conn1"]}, 8 tasks {rows["conn8"]}, curl --http2 for one '
                  f'task {rows["connCurl1"]}; the 8 tasks moved '
                  f'{round(eight_bytes / 2**20)} MiB.'],
    }))


main()
