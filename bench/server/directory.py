#!/usr/bin/env python3
"""directory.py ROOT BUILD: directory serving, hlsserve against nginx (one worker, no keep-alive,
tuned for static files as its users tune it: sendfile, tcp_nopush, open_file_cache) on the same
folder, in alternating rounds. Prints one JSON object of rows (see bench/report.py) on standard
output and its progress on standard error.

Rows: server CPU time per request (the run time of every thread of each server process, in
nanoseconds from /proc/PID/task/TID/schedstat, around a fixed number of requests,
bench/server/loadgen) at 64 KiB, 1 MiB and 8 MiB; requests per second (wrk) at 64 KiB with 16
connections and at 1 MiB with 256 and 2000; the 99th percentile latency at a fixed request rate;
the resident memory that 2000 connections add; system calls per request (strace -c), and which
calls they are. Environment: BENCH_ROUNDS (default 5), WRK_SECONDS (the seconds of each of the
two wrk runs that make one figure, default 2).

The sides take turns within each round, and which side goes first alternates from round to
round, so that a change of the machine's load between two measurements weighs on both sides
alike. Each CPU figure of a round is the sum of four parts, taken in the order ours, peer, peer,
ours, ours, peer, peer, ours (or the reverse); each requests-per-second figure is the mean of two
wrk runs, and each latency figure the 99th percentile of the latencies of two loadgen runs, taken
ours, peer, peer, ours (or the reverse). So the two figures of a round come from the same stretch
of time.
"""
import json, os, re, shutil, signal, socket, subprocess, sys, tempfile, time

sys.dont_write_bytecode = True  # no cache folder beside the sources
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..'))
from scratch import scratch  # noqa: E402

ROOT, BUILD = sys.argv[1], sys.argv[2]
HLSSERVE = os.path.join(BUILD, 'bin', 'hlsserve')
LOADGEN = os.path.join(BUILD, 'bin', 'loadgen')
ROUNDS = int(os.environ.get('BENCH_ROUNDS', '5'))
WRK_SECONDS = os.environ.get('WRK_SECONDS', '2')
SIZES = {'64k': 64 << 10, '1m': 1 << 20, '8m': 8 << 20}
CPU_SLICES = 4  # turns of each side within one round of a CPU row


def log(*words):
    print('bench server:', *words, file=sys.stderr, flush=True)


def free_port():
    with socket.socket() as s:
        s.bind(('127.0.0.1', 0))
        return s.getsockname()[1]


def cpu_ns(pid):
    """The run time of every thread of `pid` so far, in nanoseconds, and the threads counted."""
    total, threads = 0, set()
    for tid in os.listdir(f'/proc/{pid}/task'):
        try:
            with open(f'/proc/{pid}/task/{tid}/schedstat') as fh:
                total += int(fh.read().split()[0])
            threads.add(tid)
        except OSError:
            pass  # the thread ended just now
    return total, threads


def cpu_of(pid, work):
    """Nanoseconds of run time that `pid` spends while `work()` runs. A thread that ends in
    between takes its time with it: such a measurement is reported."""
    before, threads_before = cpu_ns(pid)
    work()
    after, threads_after = cpu_ns(pid)
    if threads_before - threads_after:
        log(f'threads of {pid} ended during a CPU measurement; its figure is low')
    return after - before


def status_kib(pid, key):
    with open(f'/proc/{pid}/status') as fh:
        for line in fh:
            if line.startswith(key + ':'):
                return int(line.split()[1])
    return 0


def wait_for(url, proc):
    for _ in range(200):
        if proc.poll() is not None:
            break
        try:
            with socket.create_connection(('127.0.0.1', int(url.split(':')[2].split('/')[0])), 1):
                return
        except OSError:
            time.sleep(0.05)
    sys.exit(f'bench server: {url} did not come up')


def loadgen(url, *args):
    out = subprocess.run([LOADGEN, url, *map(str, args)], capture_output=True, text=True)
    result = json.loads(out.stdout)
    if result['errors']:
        log(f'loadgen saw {result["errors"]} errors on {url}')
    return result


def percentile(ordered, p):
    """The figure at rank p of `ordered` (smallest first), as loadgen picks it."""
    if not ordered:
        return 0.0
    return ordered[min(len(ordered) - 1, int(p * (len(ordered) - 1) + 0.5))]


def wrk_rps(url, connections):
    out = subprocess.run(['wrk', '-t2', f'-c{connections}', f'-d{WRK_SECONDS}s',
                          '-H', 'Connection: close', url], capture_output=True, text=True).stdout
    if re.search(r'Non-2xx|Socket errors: connect [1-9]|read [1-9]|timeout [1-9]', out):
        log(f'wrk reported errors for {url}:\n{out}')
    m = re.search(r'Requests/sec:\s*([\d.]+)', out)
    return float(m.group(1)) if m else 0.0


def syscalls_per_request(pid, url, requests):
    """strace -c on the running server around `requests` requests made one after another."""
    fd, out = tempfile.mkstemp(prefix='strace-')
    os.close(fd)
    tracer = subprocess.Popen(['strace', '-f', '-c', '-o', out, '-p', str(pid)],
                              stderr=subprocess.DEVNULL)
    time.sleep(0.5)  # strace attaches to every thread
    loadgen(url, '-n', requests, '-c', 1, '-t', 1)
    time.sleep(0.2)
    tracer.send_signal(signal.SIGINT)
    tracer.wait()
    by_name = {}
    with open(out) as fh:
        for line in fh:
            parts = line.split()
            if len(parts) >= 5 and parts[0][0].isdigit() and parts[-1] != 'total':
                by_name[parts[-1]] = int(parts[3])
    os.unlink(out)
    # The calls of one request, most frequent first, for telling where two servers differ.
    each = ', '.join(f'{name} {n / requests:.1f}'
                     for name, n in sorted(by_name.items(), key=lambda kv: -kv[1])
                     if n / requests >= 0.1)
    return (round(sum(by_name.values()) / requests, 1),
            round(by_name.get('sendfile', 0) / requests, 1), each)


def main():
    with scratch('bench-directory.') as (work, procs):
        os.chmod(work, 0o755)
        segs = os.path.join(work, 'segments')
        os.makedirs(segs)
        for name, size in SIZES.items():
            with open(os.path.join(segs, f'seg-{name}.ts'), 'wb') as fh:
                fh.write(os.urandom(size))
        port = free_port()
        conf = os.path.join(work, 'nginx')
        os.makedirs(os.path.join(conf, 'logs'))
        tmp = os.path.join(conf, 'tmp')
        with open(os.path.join(conf, 'nginx.conf'), 'w') as fh:
            fh.write(f'''worker_processes 1;
worker_rlimit_nofile 16384;
daemon off;
pid {conf}/nginx.pid;
error_log {conf}/logs/error.log warn;
{"user root;" if os.getuid() == 0 else ""}
events {{ worker_connections 8192; }}
http {{
  access_log off;
  sendfile on;
  tcp_nopush on;
  open_file_cache max=1000 inactive=20s;
  open_file_cache_valid 30s;
  open_file_cache_min_uses 2;
  open_file_cache_errors on;
  keepalive_timeout 0;
  default_type application/octet-stream;
  client_body_temp_path {tmp}; proxy_temp_path {tmp}; fastcgi_temp_path {tmp};
  uwsgi_temp_path {tmp}; scgi_temp_path {tmp};
  server {{ listen 127.0.0.1:{port} backlog=4096; root {segs}; }}
}}
''')
        nginx = subprocess.Popen(['nginx', '-p', conf, '-c', os.path.join(conf, 'nginx.conf')],
                                 stderr=subprocess.DEVNULL)
        procs.append(nginx)
        peer_base = f'http://127.0.0.1:{port}'
        wait_for(peer_base + '/', nginx)
        worker = None
        for _ in range(100):
            kids = subprocess.run(['pgrep', '-P', str(nginx.pid)], capture_output=True,
                                  text=True).stdout.split()
            if kids:
                worker = int(kids[0])
                break
            time.sleep(0.05)
        ours = subprocess.Popen([HLSSERVE, 'dir', segs, os.path.join(segs, 'seg-1m.ts')],
                                stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        procs.append(ours)
        alias = json.loads(ours.stdout.readline())['alias']
        ours_base = alias.rsplit('/', 1)[0]
        sides = {'ours': (ours.pid, ours_base), 'peer': (worker, peer_base)}
        for pid, base in sides.values():  # the first answer maps code and files once
            loadgen(f'{base}/seg-1m.ts', '-n', 10, '-c', 1, '-t', 1)

        rounds = {}

        def add(key, side, value):
            rounds.setdefault(key, {'ours': [], 'peer': []})[side].append(value)

        def in_turn(r):  # the sides in the order of round r
            order = list(sides.items())
            return order if r % 2 == 0 else order[::-1]

        def in_slices(r, k):  # k turns of each side in round r: A B B A A B B A ...
            return [turn for i in range(k) for turn in (in_turn(r) if i % 2 == 0 else
                                                        in_turn(r)[::-1])]

        def add_rps(key, r, path, connections):  # two wrk runs of each side, in slices
            runs = {side: [] for side in sides}
            for side, (pid, base) in in_slices(r, 2):
                runs[side].append(wrk_rps(f'{base}/{path}', connections))
            for side in sides:
                add(key, side, sum(runs[side]) / len(runs[side]))

        # 2000 connections first, so that the high-water mark of each process is theirs.
        base_rss = {side: status_kib(pid, 'VmRSS') for side, (pid, _) in sides.items()}
        for r in range(ROUNDS):
            log(f'round {r + 1} of {ROUNDS}: 1 MiB, 2000 connections')
            add_rps('rps2000', r, 'seg-1m.ts', 2000)
        rss_growth = {side: round(max(0, status_kib(pid, 'VmHWM') - base_rss[side]) / 1024, 1)
                      for side, (pid, _) in sides.items()}

        cpu_requests = {'64k': 20000, '1m': 4000, '8m': 1000}
        for r in range(ROUNDS):
            log(f'round {r + 1} of {ROUNDS}: CPU per request')
            for name, n in cpu_requests.items():
                spent = {side: 0 for side in sides}
                part = n // CPU_SLICES
                for side, (pid, base) in in_slices(r, CPU_SLICES):
                    url = f'{base}/seg-{name}.ts'
                    spent[side] += cpu_of(pid, lambda: loadgen(url, '-n', part, '-c', 16, '-t', 2))
                for side in sides:
                    add('cpu' + name, side, spent[side] / (CPU_SLICES * part) / 1e3)
            log(f'round {r + 1} of {ROUNDS}: requests per second, latency')
            add_rps('rps64k', r, 'seg-64k.ts', 16)
            add_rps('rps256', r, 'seg-1m.ts', 256)
            # The 99th percentile of the latencies of two runs of each side, in slices.
            latencies = {side: [] for side in sides}
            for side, (pid, base) in in_slices(r, 2):
                fixed = loadgen(f'{base}/seg-1m.ts', '-n', 1500, '-c', 256, '-t', 2, '-r', 1000,
                                '-l', 1)
                latencies[side] += fixed['latenciesMs']
            for side in sides:
                add('p99', side, percentile(sorted(latencies[side]), 0.99))

        calls = {}
        if shutil.which('strace'):
            for side, (pid, base) in sides.items():
                log(f'{side}: system calls per request (strace -c)')
                for name in ('64k', '1m'):
                    calls[(side, name)] = syscalls_per_request(pid, f'{base}/seg-{name}.ts', 300)

    peer_name = 'nginx, 1 worker, sendfile, tcp_nopush, open_file_cache'
    rows = []

    def row(metric, key, goal, digits=1, peer=peer_name):
        rows.append({'metric': metric, 'oursRounds': [round(v, digits) for v in rounds[key]['ours']],
                     'peerRounds': [round(v, digits) for v in rounds[key]['peer']],
                     'peerName': peer, 'goal': goal})

    for name, label in (('64k', '64 KiB'), ('1m', '1 MiB'), ('8m', '8 MiB')):
        row(f'directory serving, {label}: server CPU time per request, µs '
            f'({cpu_requests[name]} requests, 16 connections)', 'cpu' + name, '<= 1.0')
    row('directory serving, 64 KiB, 16 connections: requests/s (wrk -t2 -c16)', 'rps64k', '>= 1.0')
    row('directory serving, 1 MiB, 256 connections: requests/s (wrk -t2 -c256)', 'rps256', '>= 1.0')
    row('directory serving, 1 MiB, 2000 connections: requests/s (wrk -t2 -c2000)', 'rps2000',
        '>= 1.0')
    row('directory serving, 1 MiB at a fixed 1000 requests/s: p99 latency, ms', 'p99', '<= 1.0',
        digits=3)
    rows.append({'metric': 'resident memory that 2000 connections add (1 MiB answers), MiB',
                 'ours': rss_growth['ours'], 'peer': 64, 'peerName': 'limit, MiB',
                 'ratio': round(rss_growth['ours'] / 64, 3), 'goal': '< 1.0'})
    for name, label in (('64k', '64 KiB'), ('1m', '1 MiB')):
        if ('ours', name) in calls:
            rows.append({'metric': f'system calls per {label} request (strace -c, one at a time)',
                         'ours': calls[('ours', name)][0], 'peer': calls[('peer', name)][0],
                         'peerName': peer_name,
                         'ratio': round(calls[('ours', name)][0] / calls[('peer', name)][0], 3)})
    notes = [f'Directory serving: {ROUNDS} rounds per row, each side in turn within a round and '
             f'in slices (ours, peer, peer, ours, or the reverse), the first side alternating; '
             f'CPU time from each thread\'s schedstat. The same folder for both servers, no '
             f'keep-alive. The 2000 connections added {rss_growth["peer"]} MiB to nginx\'s '
             f'worker.']
    if calls:
        notes.append('sendfile calls per request, 64 KiB / 1 MiB: ours '
                     f'{calls[("ours", "64k")][1]} / {calls[("ours", "1m")][1]}, nginx '
                     f'{calls[("peer", "64k")][1]} / {calls[("peer", "1m")][1]}.')
        notes.append(f'System calls of one 64 KiB request: ours {calls[("ours", "64k")][2]}; '
                     f'nginx {calls[("peer", "64k")][2]}.')
    print(json.dumps({'rows': rows, 'notes': notes}))


main()
