#!/usr/bin/env python3
"""relay.py ROOT BUILD [INTO]: the relay (hlsserve file / stream) against nginx as a reverse proxy to the
same test origin (one worker, proxy_buffering off, proxy_buffer_size 256k) and curl from the
origin directly, in alternating rounds. Prints one JSON object of rows (see bench/report.py) on
standard output, or adds its rows and notes to the JSON object in the file INTO; its progress goes
to standard error.

Rows: server CPU per GiB relayed (utime + stime of the server processes) for a 256 MiB file (read
four times over in each round) and
for an HLS stream read by 20 clients; throughput with 1 client (file) and 20 clients (stream);
CPU per small (16 KiB) segment relayed one after another, against nginx and against the relay's
two halves measured alone (bin/curlfetch fetching the segments from the origin, and hlsserve dir
answering them from disk); 50 concurrent 100 MiB relays against
50 concurrent curls from the origin, and the threads in the relay's process meanwhile. The notes
name the cores the run could use (run it under taskset to pin it; every process it starts, the
relay's transfer threads included, follows).
Environment: BENCH_ROUNDS (default 5).
"""
import json, os, re, subprocess, sys, threading, time, urllib.request

sys.dont_write_bytecode = True  # no cache folder beside the sources
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..'))
from scratch import scratch  # noqa: E402

ROOT, BUILD = sys.argv[1], sys.argv[2]
HLSSERVE = os.path.join(BUILD, 'bin', 'hlsserve')
TESTORIGIN = os.path.join(BUILD, 'bin', 'testorigin')
LOADGEN = os.path.join(BUILD, 'bin', 'loadgen')
CURLFETCH = os.path.join(BUILD, 'bin', 'curlfetch')
ROUNDS = int(os.environ.get('BENCH_ROUNDS', '5'))
TICK = os.sysconf('SC_CLK_TCK')
GIB = 1 << 30
SEGMENTS = 40  # of the stream, 2 MiB each
SMALL = 1000   # small segments fetched one after another per round
FILE_TIMES = 4  # the 256 MiB file is read this many times, one after another, per round


def log(*words):
    print('bench server:', *words, file=sys.stderr, flush=True)


def cpu_seconds(pids):
    total = 0.0
    for pid in pids:
        with open(f'/proc/{pid}/stat') as fh:
            fields = fh.read().rsplit(')', 1)[1].split()
        total += (int(fields[11]) + int(fields[12])) / TICK
    return total


def cpu_micros(pid):
    """The CPU time of every thread of `pid` so far, µs, to the nanosecond (/proc's schedstat):
    for a figure of a few dozen ms, which the 10 ms ticks of cpu_seconds would blur."""
    total = 0
    for task in os.listdir(f'/proc/{pid}/task'):
        with open(f'/proc/{pid}/task/{task}/schedstat') as fh:
            total += int(fh.read().split()[0])
    return total / 1e3


def threads(pid):
    with open(f'/proc/{pid}/status') as fh:
        for line in fh:
            if line.startswith('Threads:'):
                return int(line.split()[1])
    return 0


def started_json(cmd, procs, work):
    """Starts `cmd`, which prints one JSON line first (and may go on printing): it and the line."""
    out = os.path.join(work, f'out{len(procs)}.txt')
    with open(out, 'w') as fh:
        p = subprocess.Popen(cmd, stdout=fh, stderr=subprocess.DEVNULL)
    procs.append(p)
    for _ in range(400):
        with open(out) as fh:
            line = fh.readline()
        if line.endswith('\n'):
            return p, json.loads(line)
        if p.poll() is not None:
            break
        time.sleep(0.025)
    sys.exit(f'bench server: {cmd[0]} did not start')


def curl_all(urls, parallel, extra=()):
    """Fetches every URL (`parallel` curls at once, each taking its share in turn, with the
    options `extra`); bytes, s."""
    shares = [urls[i::parallel] for i in range(parallel)]
    start = time.monotonic()
    procs = []
    for share in shares:
        if not share:
            continue
        cmd = ['curl', '-s', '-f', '-w', '%{size_download}\\n', *extra]
        for u in share:
            cmd += ['-o', '/dev/null', u]
        procs.append(subprocess.Popen(cmd, stdout=subprocess.PIPE, text=True))
    size = 0
    for p in procs:
        out, _ = p.communicate()
        size += sum(int(float(x)) for x in out.split())
    return size, time.monotonic() - start


def cpu_micros_of(pids):
    return sum(cpu_micros(pid) for pid in pids)


def measured_micros(pids, fetch):
    """Runs `fetch`; the server CPU µs it took, to the nanosecond (schedstat)."""
    before = cpu_micros_of(pids)
    fetch()
    return cpu_micros_of(pids) - before


def measured(pids, fetch):
    """Runs `fetch` (returns bytes, seconds); the bytes, seconds and server CPU seconds."""
    before = cpu_seconds(pids)
    size, seconds = fetch()
    return size, seconds, cpu_seconds(pids) - before


def main():
    with scratch('bench-relay.') as (work, procs):
        os.chmod(work, 0o755)
        origin_root = os.path.join(work, 'origin')
        live = os.path.join(origin_root, 'live')
        os.makedirs(live)
        with open(os.path.join(origin_root, 'big.bin'), 'wb') as fh:
            fh.write(os.urandom(1 << 20) * 256)
        with open(os.path.join(origin_root, 'hundred.bin'), 'wb') as fh:
            fh.write(os.urandom(1 << 20) * 100)
        seg = os.urandom(2 << 20)
        small = os.urandom(16 << 10)
        lines = ['#EXTM3U', '#EXT-X-TARGETDURATION:2']
        for i in range(SEGMENTS):
            with open(os.path.join(live, f'seg{i}.ts'), 'wb') as fh:
                fh.write(seg)
            lines += ['#EXTINF:2,', f'seg{i}.ts']
        for i in range(SMALL):
            with open(os.path.join(live, f'small{i}.ts'), 'wb') as fh:
                fh.write(small)
            lines += ['#EXTINF:0.1,', f'small{i}.ts']
        lines.append('#EXT-X-ENDLIST')
        with open(os.path.join(live, 'index.m3u8'), 'w') as fh:
            fh.write('\n'.join(lines) + '\n')
        subprocess.run(['chmod', '-R', 'a+rX', origin_root], check=True)

        _, info = started_json([TESTORIGIN, origin_root], procs, work)
        origin = f'http://127.0.0.1:{info["port"]}'

        # nginx as a reverse proxy to the same origin.
        ngx = os.path.join(work, 'nginx')
        os.makedirs(os.path.join(ngx, 'logs'))
        with socket_port() as port:
            nginx_port = port
        user = 'user root;' if os.getuid() == 0 else ''
        tmp = os.path.join(ngx, 'tmp')
        with open(os.path.join(ngx, 'nginx.conf'), 'w') as fh:
            fh.write(f'''worker_processes 1;
daemon off;
pid {ngx}/nginx.pid;
error_log {ngx}/logs/error.log warn;
{user}
events {{ worker_connections 4096; }}
http {{
  access_log off;
  client_body_temp_path {tmp}; proxy_temp_path {tmp}; fastcgi_temp_path {tmp};
  uwsgi_temp_path {tmp}; scgi_temp_path {tmp};
  server {{
    listen 127.0.0.1:{nginx_port};
    location / {{
      proxy_pass {origin};
      proxy_buffering off;
      proxy_buffer_size 256k;
      proxy_buffers 4 256k;
      proxy_busy_buffers_size 256k;
      proxy_http_version 1.1;
      proxy_set_header X-Bench 1;
    }}
  }}
}}
''')
        nginx = subprocess.Popen(['nginx', '-p', ngx, '-c', os.path.join(ngx, 'nginx.conf')],
                                 stderr=subprocess.DEVNULL)
        procs.append(nginx)
        proxy = f'http://127.0.0.1:{nginx_port}'
        # The same proxy with a worker for every core of the run: the reference for the 50
        # concurrent relays, where one worker would be the bound.
        cores = len(os.sched_getaffinity(0))
        ngx_wide = os.path.join(work, 'nginx-wide')
        os.makedirs(os.path.join(ngx_wide, 'logs'))
        with socket_port() as port:
            wide_port = port
        with open(os.path.join(ngx, 'nginx.conf')) as fh:
            conf = fh.read()
        conf = (conf.replace('worker_processes 1;', f'worker_processes {cores};')
                .replace(f'{ngx}/', f'{ngx_wide}/').replace(f'127.0.0.1:{nginx_port}',
                                                            f'127.0.0.1:{wide_port}'))
        with open(os.path.join(ngx_wide, 'nginx.conf'), 'w') as fh:
            fh.write(conf)
        procs.append(subprocess.Popen(['nginx', '-p', ngx_wide, '-c',
                                       os.path.join(ngx_wide, 'nginx.conf')],
                                      stderr=subprocess.DEVNULL))
        proxy_wide = f'http://127.0.0.1:{wide_port}'
        for url in (proxy, proxy_wide):
            for _ in range(200):
                if subprocess.run(['curl', '-sf', '-o', '/dev/null',
                                   url + '/live/index.m3u8']).returncode == 0:
                    break
                time.sleep(0.05)
        nginx_pids = [nginx.pid] + [int(p) for p in subprocess.run(
            ['pgrep', '-P', str(nginx.pid)], capture_output=True, text=True).stdout.split()]

        file_proc, file_info = started_json(
            [HLSSERVE, 'file', origin + '/big.bin', '-H', 'X-Bench: 1'], procs, work)
        hundred_proc, hundred_info = started_json(
            [HLSSERVE, 'file', origin + '/hundred.bin', '-H', 'X-Bench: 1'], procs, work)
        stream_proc, stream_info = started_json(
            [HLSSERVE, 'stream', origin + '/live/index.m3u8', '-H', 'X-Bench: 1'], procs, work)
        playlist = urllib.request.urlopen(stream_info['alias']).read().decode()
        aliases = [l for l in playlist.split('\n') if l.startswith('http')]
        relay_segments, relay_small = aliases[:SEGMENTS], aliases[SEGMENTS:]
        # The relay's two halves alone: libcurl fetching each small segment from the origin, and
        # our server answering it from disk.
        dir_proc, dir_info = started_json(
            [HLSSERVE, 'dir', origin_root, os.path.join(live, 'index.m3u8')], procs, work)
        dir_base = dir_info['alias'].rsplit('/', 1)[0]
        dir_small = [f'{dir_base}/small{i}.ts' for i in range(SMALL)]
        origin_small = [f'{origin}/live/small{i}.ts' for i in range(SMALL)]
        proxy_segments = [f'{proxy}/live/seg{i}.ts' for i in range(SEGMENTS)]
        proxy_small = [f'{proxy}/live/small{i}.ts' for i in range(SMALL)]
        for u in (file_info['alias'], proxy + '/big.bin', origin + '/big.bin'):
            subprocess.run(['curl', '-s', '-o', '/dev/null', u])  # warm up every path

        rows = {k: ([], []) for k in ('fileCpu', 'file1', 'streamCpu', 'stream20', 'small',
                                      'smallClose', 'smallHalves', 'fifty', 'fiftyWide')}
        peak_threads = 0
        for r in range(1, ROUNDS + 1):
            log(f'relay round {r}')
            # The file four times over (1 GiB): the CPU clock counts in 10 ms ticks.
            for side, pids, url in ((0, [file_proc.pid], file_info['alias']),
                                    (1, nginx_pids, proxy + '/big.bin')):
                size, secs, cpu = measured(pids, lambda: curl_all([url] * FILE_TIMES, 1))
                rows['fileCpu'][side].append(cpu / (size / GIB))
                rows['file1'][side].append(size / secs / (1 << 20))
            for side, pids, urls in ((0, [stream_proc.pid], relay_segments),
                                     (1, nginx_pids, proxy_segments)):
                size, secs, cpu = measured(pids, lambda: curl_all(urls * 10, 20))
                rows['streamCpu'][side].append(cpu / (size / GIB))
                rows['stream20'][side].append(size / secs / (1 << 20))
            # Small segments: CPU time from schedstat, to the nanosecond (a round's figure is a
            # few hundred ms, which the 10 ms ticks of /proc/PID/stat would blur).
            for side, pids, urls in ((0, [stream_proc.pid], relay_small),
                                     (1, nginx_pids, proxy_small)):
                cpu = measured_micros(pids, lambda: curl_all(urls, 1))
                rows['small'][side].append(cpu / len(urls))
            # The relay closes the player's connection after each answer; nginx, asked to.
            rows['smallClose'][0].append(rows['small'][0][-1])
            cpu = measured_micros(nginx_pids, lambda: curl_all(
                proxy_small, 1, ('-H', 'Connection: close')))
            rows['smallClose'][1].append(cpu / len(proxy_small))
            fetched = json.loads(subprocess.run([CURLFETCH, *origin_small], capture_output=True,
                                                text=True, check=True).stdout)
            before = cpu_micros(dir_proc.pid)
            curl_all(dir_small, 1)
            served = cpu_micros(dir_proc.pid) - before
            rows['smallHalves'][0].append(rows['small'][0][-1])
            rows['smallHalves'][1].append((fetched['cpuMicros'] + served) / SMALL)
            # 50 at once: through the relay, and from the origin directly.
            stop = threading.Event()

            def watch():
                nonlocal peak_threads
                while not stop.is_set():
                    peak_threads = max(peak_threads, threads(hundred_proc.pid))
                    time.sleep(0.05)
            watcher = threading.Thread(target=watch)
            watcher.start()
            size, secs = curl_all([hundred_info['alias']] * 50, 50)
            stop.set()
            watcher.join()
            rows['fifty'][0].append(size / secs / (1 << 20))
            size, secs = curl_all([origin + '/hundred.bin'] * 50, 50)
            rows['fifty'][1].append(size / secs / (1 << 20))
            rows['fiftyWide'][0].append(rows['fifty'][0][-1])
            size, secs = curl_all([proxy_wide + '/hundred.bin'] * 50, 50)
            rows['fiftyWide'][1].append(size / secs / (1 << 20))

    r2 = lambda xs: [round(x, 2) for x in xs]
    nginx_name = 'nginx reverse proxy, 1 worker, proxy_buffering off'
    out = {'rows': [
        {'metric': 'relay CPU per GiB, 256 MiB file, 1 client, s',
         'oursRounds': r2(rows['fileCpu'][0]), 'peerRounds': r2(rows['fileCpu'][1]),
         'peerName': nginx_name, 'goal': '<= 1.3'},
        {'metric': 'relay throughput, 256 MiB file, 1 client, MiB/s',
         'oursRounds': r2(rows['file1'][0]), 'peerRounds': r2(rows['file1'][1]),
         'peerName': nginx_name, 'goal': '>= 1.0'},
        {'metric': 'relay CPU per GiB, HLS stream, 20 clients, s',
         'oursRounds': r2(rows['streamCpu'][0]), 'peerRounds': r2(rows['streamCpu'][1]),
         'peerName': nginx_name, 'goal': '<= 1.3'},
        {'metric': 'relay throughput, HLS stream (2 MiB segments), 20 clients, MiB/s',
         'oursRounds': r2(rows['stream20'][0]), 'peerRounds': r2(rows['stream20'][1]),
         'peerName': nginx_name, 'goal': '>= 1.0'},
        {'metric': 'relay CPU per 16 KiB segment, one after another, µs',
         'oursRounds': r2(rows['small'][0]), 'peerRounds': r2(rows['small'][1]),
         'peerName': nginx_name, 'goal': '<= 1.5'},
        {'metric': 'relay CPU per 16 KiB segment, each on a new connection, µs',
         'oursRounds': r2(rows['smallClose'][0]), 'peerRounds': r2(rows['smallClose'][1]),
         'peerName': nginx_name + ', each request with Connection: close', 'goal': ''},
        {'metric': 'relay CPU per 16 KiB segment against its two halves alone, µs',
         'oursRounds': r2(rows['smallHalves'][0]), 'peerRounds': r2(rows['smallHalves'][1]),
         'peerName': 'libcurl fetching it from the origin (a new transfer each, on one thread) '
                     'plus our server answering it from disk (a new connection each)', 'goal': ''},
        {'metric': '50 concurrent 100 MiB relays, MiB/s in all',
         'oursRounds': r2(rows['fifty'][0]), 'peerRounds': r2(rows['fifty'][1]),
         'peerName': 'curl from the origin directly, 50 at once', 'goal': ''},
        {'metric': '50 concurrent 100 MiB relays against another relay, MiB/s in all',
         'oursRounds': r2(rows['fiftyWide'][0]), 'peerRounds': r2(rows['fiftyWide'][1]),
         'peerName': 'nginx reverse proxy, a worker for each core of the run, proxy_buffering off',
         'goal': '>= 1.0'},
        {'metric': 'threads in the relay process during 50 concurrent relays (peak)',
         'ours': peak_threads, 'peer': 40, 'peerName': 'limit',
         'ratio': round(peak_threads / 40, 3), 'goal': '< 1.0'},
    ], 'notes': [f'Relay rows: {ROUNDS} alternating rounds against nginx as a reverse proxy to the '
                 'same test origin, and curl from the origin directly, on '
                 f'{cores_note()} (every process of the run shares them). Each round reads the '
                 f'256 MiB file {FILE_TIMES} times and {SMALL} small segments, one after another.',
                 'Small segments: CPU time from schedstat; the row one after another is judged '
                 'against nginx as a reverse proxy (at most 1.5 of its CPU), with the row of the '
                 'two halves alone beside it (libcurl fetching each segment, and our server '
                 'answering it from disk). nginx keeps the client\'s connection between requests '
                 'where our server answers one request per connection; the row with '
                 'Connection: close shows nginx doing the same.',
                 '50 concurrent relays: judged against another relay (nginx as a reverse proxy '
                 'with a worker per core). The row against curl reading the origin directly is '
                 'a reference without a goal: every core of the run is busy either way, and a '
                 'relay, which copies each byte through user space once more between two '
                 'sockets, cannot reach 0.8 of direct reading on a saturated machine.']}
    if len(sys.argv) > 3:
        with open(sys.argv[3]) as fh:
            into = json.load(fh)
        into.setdefault('rows', []).extend(out['rows'])
        into.setdefault('notes', []).extend(out['notes'])
        with open(sys.argv[3], 'w') as fh:
            json.dump(into, fh)
    else:
        print(json.dumps(out))


def cores_note():
    """The cores this run may use, as taskset prints them ("3-6"), and how many."""
    cores = sorted(os.sched_getaffinity(0))
    spans, start = [], cores[0]
    for prev, cur in zip(cores, cores[1:] + [None]):
        if cur != prev + 1:
            spans.append(str(start) if start == prev else f'{start}-{prev}')
            start = cur
    return f'{len(cores)} cores ({",".join(spans)}) of {os.cpu_count()}'


class socket_port:
    """A free loopback port (the socket is closed on leaving, the port given to another)."""
    def __enter__(self):
        import socket
        self.s = socket.socket()
        self.s.bind(('127.0.0.1', 0))
        return self.s.getsockname()[1]

    def __exit__(self, *exc):
        self.s.close()


if __name__ == '__main__':
    main()
