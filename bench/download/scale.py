#!/usr/bin/env python3
"""scale.py ROOT BUILD MEDIA: the download engine where a task is long or tasks share a host, in
alternating rounds against curl. Prints one JSON object of rows (see bench/report.py) on standard
output and its progress on standard error.

  1. one task of 40,000 one-KiB segments from a loopback test origin without delays: wall time
     and CPU time (user + system) of ours (download_bench: the engine's task operation, four
     files at a time) against curl fetching the same list four at a time;
  2. 8 tasks at once from one host: the 120-segment stream of MEDIA (download/run makes it) from
     one origin with 40 ms to every first byte, eight times over; every task may have four files
     in flight, and the one URL session opens at most 6 connections to a host. Against the floor
     those 6 connections give: curl fetching all 8 x 120 segments six at a time.

Downloads and temporary files go to /dev/shm where there is one, for both sides alike.
Environment: DOWNLOAD_BENCH_RUNS (rounds, default 3).
"""
import json, os, resource, shutil, subprocess, sys, time

sys.dont_write_bytecode = True  # no cache folder beside the sources
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..'))
from scratch import scratch  # noqa: E402

ROOT, BUILD, MEDIA = sys.argv[1:4]
TESTORIGIN = os.path.join(BUILD, 'bin', 'testorigin')
DRIVER = os.path.join(BUILD, 'bin', 'download_bench')
RUNS = int(os.environ.get('DOWNLOAD_BENCH_RUNS', '3'))
SEGMENTS = 40000


def log(*words):
    print('bench download:', *words, file=sys.stderr, flush=True)


def measure(cmd):
    """Wall and CPU seconds (user + system) of a command and its children."""
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    start = time.monotonic()
    rc = subprocess.call(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wall = time.monotonic() - start
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    if rc != 0:
        sys.exit(f'bench download: {cmd[0]} failed ({rc})')
    return wall, (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)


def driver(out, *urls):
    line = subprocess.run([DRIVER, out, *urls], capture_output=True, text=True).stdout
    result = json.loads(line)
    if result['failedTasks'] or result['incompleteTasks']:
        sys.exit(f'bench download: tasks failed: {line}')
    return result


def start_origin(folder, *options):
    proc = subprocess.Popen([TESTORIGIN, folder, *options], stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL, text=True)
    return proc, json.loads(proc.stdout.readline())['port']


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


def main():
    base = '/dev/shm' if os.access('/dev/shm', os.W_OK) else '/tmp'
    with scratch('bench-download-scale.', base) as (work, procs):
        os.environ['TMPDIR'] = os.path.join(work, 'tmp')
        os.makedirs(os.environ['TMPDIR'])
        # ---- 40,000 one-KiB segments ----
        many = os.path.join(work, 'many')
        os.makedirs(many)
        lines = ['#EXTM3U', '#EXT-X-VERSION:3', '#EXT-X-TARGETDURATION:1',
                 '#EXT-X-PLAYLIST-TYPE:VOD']
        for i in range(SEGMENTS):
            with open(os.path.join(many, f'seg{i}.ts'), 'wb') as fh:
                fh.write(os.urandom(1024))
            lines += ['#EXTINF:1.0,', f'seg{i}.ts']
        lines.append('#EXT-X-ENDLIST')
        with open(os.path.join(many, 'index.m3u8'), 'w') as fh:
            fh.write('\n'.join(lines) + '\n')
        proc, port = start_origin(many)
        procs.append(proc)
        origin = f'http://127.0.0.1:{port}'
        config = os.path.join(work, 'many.curl')
        curl_config(config, [(f'{origin}/seg{i}.ts', os.path.join(work, 'curl', f'{i}.ts'))
                             for i in range(SEGMENTS)])
        curl = ['curl', '-sS', '-f', '--no-progress-meter', '-Z', '--parallel-immediate',
                '--parallel-max']
        long_rounds = {'oursWall': [], 'oursCpu': [], 'curlWall': [], 'curlCpu': []}
        for r in range(RUNS):
            log(f'round {r + 1} of {RUNS}: 40,000 segments, ours')
            out = os.path.join(work, 'ours')
            result = driver(out, f'{origin}/index.m3u8')
            long_rounds['oursWall'].append(result['seconds'])
            long_rounds['oursCpu'].append(result['cpuSeconds'])
            if r == 0:
                same_files(many, lambda name: os.path.join(out + '/0-plus', name[3:]))
            shutil.rmtree(out)
            log(f'round {r + 1} of {RUNS}: 40,000 segments, curl four at a time')
            os.makedirs(os.path.join(work, 'curl'))
            wall, cpu = measure(curl + ['4', '-K', config])
            long_rounds['curlWall'].append(wall)
            long_rounds['curlCpu'].append(cpu)
            shutil.rmtree(os.path.join(work, 'curl'))
        proc.terminate()

        # ---- 8 tasks from one host ----
        proc, port = start_origin(MEDIA, '--delay-first-byte', '40')
        procs.append(proc)
        origin = f'http://127.0.0.1:{port}'
        segments = sorted(n for n in os.listdir(MEDIA) if n.endswith('.ts'))
        config = os.path.join(work, 'eight.curl')
        curl_config(config, [(f'{origin}/{name}', os.path.join(work, 'curl', f'{t}-{name}'))
                             for t in range(8) for name in segments])
        eight_rounds = {'ours': [], 'floor': []}
        for r in range(RUNS):
            log(f'round {r + 1} of {RUNS}: 8 tasks from one host, ours')
            out = os.path.join(work, 'eight')
            result = driver(out, *[f'{origin}/index.m3u8'] * 8)
            eight_rounds['ours'].append(result['seconds'])
            eight_bytes = result['bytes']
            if r == 0:
                same_files(MEDIA, lambda name: os.path.join(out, '7-plus', name[3:]))
            shutil.rmtree(out)
            log(f'round {r + 1} of {RUNS}: 8 x 120 segments, curl six at a time')
            os.makedirs(os.path.join(work, 'curl'))
            wall, _ = measure(curl + ['6', '-K', config])
            eight_rounds['floor'].append(wall)
            shutil.rmtree(os.path.join(work, 'curl'))

    r4 = lambda values: [round(v, 4) for v in values]
    print(json.dumps({
        'rows': [
            {'metric': '40,000 one-KiB segments, one task: wall time, s',
             'oursRounds': r4(long_rounds['oursWall']), 'peerRounds': r4(long_rounds['curlWall']),
             'peerName': 'curl -Z --parallel-immediate --parallel-max 4', 'goal': '<= 1.1'},
            {'metric': '40,000 one-KiB segments, one task: CPU time (user + system), s',
             'oursRounds': r4(long_rounds['oursCpu']), 'peerRounds': r4(long_rounds['curlCpu']),
             'peerName': 'curl -Z --parallel-immediate --parallel-max 4', 'goal': '<= 1.2'},
            {'metric': '8 tasks from one host (40 ms delay), 6 connections per host: wall time, s',
             'oursRounds': r4(eight_rounds['ours']), 'peerRounds': r4(eight_rounds['floor']),
             'peerName': 'the floor: curl -Z --parallel-immediate --parallel-max 6, all 960 segments',
             'goal': '<= 1.1'},
        ],
        'notes': [f'Long task and one host: {RUNS} alternating rounds each, in {base}; the 8 tasks '
                  f'from one host moved {round(eight_bytes / 2**20)} MiB.'],
    }))


main()
