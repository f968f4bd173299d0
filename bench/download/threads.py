#!/usr/bin/env python3
"""threads.py ROOT BUILD: the most threads the download engine's process runs, in alternating
rounds of 32 HLS tasks at once and of one task. Prints one JSON object of rows (see
bench/report.py) on standard output and its progress on standard error.

Every task downloads a playlist of 40 segments of 16 KiB from a loopback test origin of its own
that waits 40 ms before the first byte of every answer, so that each task has its four files in
flight at once. The driver (bench/download/thread_bench) runs the tasks through the plus download
manager, as the downloader plugin does, and samples the threads of its process every
millisecond. The reference figures are those of the engine before its operations shared one
small executor: 157 threads for 32 tasks, 11 for one.

Environment: DOWNLOAD_BENCH_RUNS (rounds, default 3).
"""
import json, os, subprocess, sys

sys.dont_write_bytecode = True  # no cache folder beside the sources
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..'))
from scratch import scratch  # noqa: E402

ROOT, BUILD = sys.argv[1:3]
TESTORIGIN = os.path.join(BUILD, 'bin', 'testorigin')
DRIVER = os.path.join(BUILD, 'bin', 'thread_bench')
RUNS = int(os.environ.get('DOWNLOAD_BENCH_RUNS', '3'))
TASKS, SEGMENTS, SEGMENT_BYTES = 32, 40, 16 << 10
# Before: each task's operation and each task's file queue had worker threads of their own.
BEFORE_MANY, BEFORE_ONE = 157, 11


def log(*words):
    print('bench download:', *words, file=sys.stderr, flush=True)


def start_origin(folder):
    proc = subprocess.Popen([TESTORIGIN, folder, '--delay-first-byte', '40'],
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    return proc, json.loads(proc.stdout.readline())['port']


def driver(out, urls):
    line = subprocess.run([DRIVER, out, *urls], capture_output=True, text=True).stdout
    result = json.loads(line)
    if result['failedTasks']:
        sys.exit(f'bench download: tasks failed: {line}')
    return result


def main():
    base = '/dev/shm' if os.access('/dev/shm', os.W_OK) else '/tmp'
    with scratch('bench-download-threads.', base) as (work, procs):
        os.environ['TMPDIR'] = os.path.join(work, 'tmp')
        os.makedirs(os.environ['TMPDIR'])
        media = os.path.join(work, 'media')
        os.makedirs(media)
        lines = ['#EXTM3U', '#EXT-X-VERSION:3', '#EXT-X-TARGETDURATION:1',
                 '#EXT-X-PLAYLIST-TYPE:VOD']
        for i in range(SEGMENTS):
            with open(os.path.join(media, f'seg{i}.ts'), 'wb') as fh:
                fh.write(os.urandom(SEGMENT_BYTES))
            lines += ['#EXTINF:1.0,', f'seg{i}.ts']
        lines.append('#EXT-X-ENDLIST')
        with open(os.path.join(media, 'index.m3u8'), 'w') as fh:
            fh.write('\n'.join(lines) + '\n')
        urls = []
        for _ in range(TASKS):
            proc, port = start_origin(media)
            procs.append(proc)
            urls.append(f'http://127.0.0.1:{port}/index.m3u8')
        rounds = {'many': [], 'one': []}
        out = os.path.join(work, 'out')
        for r in range(RUNS):
            log(f'round {r + 1} of {RUNS}: threads of {TASKS} tasks at once')
            rounds['many'].append(driver(out, urls)['peakThreads'])
            subprocess.run(['rm', '-rf', out], check=True)
            log(f'round {r + 1} of {RUNS}: threads of one task')
            rounds['one'].append(driver(out, urls[:1])['peakThreads'])
            subprocess.run(['rm', '-rf', out], check=True)

    print(json.dumps({
        'rows': [
            {'metric': f'{TASKS} HLS tasks at once, 4 files of each in flight: threads of the '
                       f'process (peak)',
             'oursRounds': rounds['many'], 'peer': BEFORE_MANY,
             'peerName': 'before: workers of their own for each task', 'goal': 'ours <= 24'},
            {'metric': 'one HLS task: threads of the process (peak)',
             'oursRounds': rounds['one'], 'peer': BEFORE_ONE,
             'peerName': 'before: workers of their own for each task',
             'goal': f'ours <= {BEFORE_ONE}'},
        ],
        'notes': [f'Threads: {RUNS} alternating rounds of {TASKS} tasks and of one task, each task '
                  f'{SEGMENTS} segments of {SEGMENT_BYTES >> 10} KiB from a loopback origin of its '
                  f'own (40 ms to every first byte), through the plus download manager '
                  f'(bench/download/thread_bench samples its threads every millisecond).'],
    }))


main()
