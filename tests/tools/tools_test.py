#!/usr/bin/env python3
"""The tools a newcomer runs by hand, seen from outside: bad arguments are named and end the run
with a non-zero status (no abort, nothing left running); --help says what the tool takes;
hlsserve finds FILE under ROOT and ends with its input or its parent; testorigin logs requests.

VN_SOURCE_DIR and VN_BUILD_DIR name the source and build folders.
"""
import json, os, re, signal, subprocess, sys, tempfile, time, unittest, urllib.request

SOURCE = os.environ.get('VN_SOURCE_DIR', os.path.join(os.path.dirname(__file__), '..', '..'))
BUILD = os.environ.get('VN_BUILD_DIR', os.path.join(SOURCE, 'build'))
BIN = os.path.join(BUILD, 'bin')
TIMEOUT = 60  # per command; a sanitized vidhost takes a few seconds to load the plugins


def tool(name):
    return os.path.join(BIN, name)


def run(argv, **kw):
    """Runs argv in a session of its own; returns (status, stdout, stderr, leftovers), where
    leftovers are the processes of that session still alive after the command ended (killed)."""
    p = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE, text=True, start_new_session=True, **kw)
    try:
        out, err = p.communicate(timeout=TIMEOUT)
    except subprocess.TimeoutExpired:
        os.killpg(p.pid, signal.SIGKILL)
        out, err = p.communicate()
        return None, out, err, ['the command itself, still running after %d s' % TIMEOUT]
    leftovers = []
    try:
        os.killpg(p.pid, 0)
        leftovers = ['processes of session %d' % p.pid]
        os.killpg(p.pid, signal.SIGKILL)
    except ProcessLookupError:
        pass
    return p.returncode, out, err, leftovers


def wait_until(condition, seconds=20):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if condition():
            return True
        time.sleep(0.02)
    return condition()


def stop(p):
    """Kills `p` when it still runs, reaps it and closes its pipes."""
    if p.poll() is None:
        p.kill()
    p.wait()
    for f in (p.stdin, p.stdout, p.stderr):
        if f:
            f.close()


def alive(pid):
    """True while `pid` runs (a zombie waiting for its reaper has ended)."""
    try:
        with open(f'/proc/{pid}/stat') as fh:
            return fh.read().rsplit(')', 1)[1].split()[0] != 'Z'
    except FileNotFoundError:
        return False


class Scratch(unittest.TestCase):
    def setUp(self):
        self._dir = tempfile.TemporaryDirectory(prefix='tools-test-')
        self.dir = self._dir.name
        self.root = os.path.join(self.dir, 'dl')
        os.makedirs(os.path.join(self.root, 's-plus'))
        with open(os.path.join(self.root, 's.m3u8'), 'w') as fh:
            fh.write('#EXTM3U\n')
        with open(os.path.join(self.dir, 'outside.m3u8'), 'w') as fh:
            fh.write('#EXTM3U\n')
        self.empty = os.path.join(self.dir, 'no-plugins')
        os.makedirs(self.empty)

    def tearDown(self):
        self._dir.cleanup()


class BadArguments(Scratch):
    def cases(self):
        """(argv, status, words the message must contain) for each tool."""
        root, d = self.root, self.dir
        dev = os.path.join(SOURCE, 'dev')
        return [
            ([dev, 'fuzz', 'abc'], 2, ['SECONDS', 'time for each target', "'abc'"]),
            ([dev, 'fuzz', '0'], 2, ['SECONDS', 'positive']),
            ([dev, 'fuzz', '1.5'], 2, ['SECONDS', "'1.5'"]),
            ([dev, 'fuzz', '5', 'x'], 2, ['JOBS', "'x'"]),
            ([dev, 'fuzz', '5', '1', '9'], 2, ['at most SECONDS and JOBS']),
            ([dev, 'bench', 'nosuch'], 2, ["'nosuch'", 'download', 'player', 'server']),
            ([dev, 'test', 'nosuch'], 2, ["unknown suite 'nosuch'"]),
            ([dev, 'build', 'extra'], 2, ['takes no arguments']),
            ([dev, 'nosuch'], 2, ["unknown command 'nosuch'"]),
            ([dev], 2, ['command is missing']),
            ([tool('scramble')], 2, ['command is missing']),
            ([tool('scramble'), 'frob'], 2, ['unknown command "frob"']),
            ([tool('scramble'), 'decode'], 2, ['decode needs at least one HEX']),
            ([tool('scramble'), 'encode'], 2, ['encode needs at least one TEXT']),
            ([tool('scramble'), 'decode', 'zz'], 2, ['"zz"', 'Invalid string length']),
            ([tool('scramble'), 'decode', 'abc'], 2, ['"abc"', 'Invalid string length']),
            ([tool('scramble'), 'decode', '41g2'], 2, ['"41g2"', 'Invalid string hex']),
            ([tool('scramble'), 'decode', '0011'], 2, ['Invalid string parameters']),
            ([tool('scramble'), 'decode', '010136'], 2, ['Invalid string UTF-8']),
            ([tool('scramble'), 'decode', '0101', 'zz'], 2, ['"zz"']),  # nothing printed
            ([tool('hlsserve')], 2, ['mode is missing']),
            ([tool('hlsserve'), 'frob', 'x'], 2, ['unknown mode "frob"']),
            ([tool('hlsserve'), 'dir', root], 2, ['dir needs ROOT and FILE']),
            ([tool('hlsserve'), 'dir', d + '/nope', 's.m3u8'], 2, ['ROOT', '/nope does not exist']),
            ([tool('hlsserve'), 'dir', root + '/s.m3u8', 's.m3u8'], 2, ['is not a folder']),
            ([tool('hlsserve'), 'dir', root, 'gone.m3u8'], 2, ['FILE', 'gone.m3u8 does not exist']),
            ([tool('hlsserve'), 'dir', root, '../outside.m3u8'], 2, ['outside ROOT']),
            ([tool('hlsserve'), 'dir', root, d + '/outside.m3u8'], 2, ['outside ROOT']),
            ([tool('hlsserve'), 'dir', root, 's-plus'], 2, ['is a folder, not a file']),
            ([tool('hlsserve'), 'dir', root, 's.m3u8', 'more'], 2, ['unexpected argument "more"']),
            ([tool('hlsserve'), 'stream', 'notaurl'], 2, ['"notaurl" is not an http']),
            ([tool('hlsserve'), 'file', 'http://127.0.0.1:9/x', '-H'], 2, ['-H needs a header']),
            ([tool('hlsserve'), 'file', 'http://127.0.0.1:9/x', '-H', 'bad'], 2,
             ['header "bad" is not "Name: value"']),
            ([tool('hlsserve'), 'file', 'http://127.0.0.1:9/x', '-H', 'Bad Name: v'], 2,
             ['header "Bad Name: v" cannot be sent']),
            ([tool('hlsserve'), 'stream', 'http://127.0.0.1:9/x', '--bogus'], 2,
             ['unknown option "--bogus"']),
            ([tool('testorigin')], 2, ['ROOT is missing']),
            ([tool('testorigin'), d + '/nope'], 2, ['ROOT', 'does not exist']),
            ([tool('testorigin'), root + '/s.m3u8'], 2, ['is not a folder']),
            ([tool('testorigin'), root, 'other'], 2, ['unexpected argument "other"']),
            ([tool('testorigin'), root, '--bogus'], 2, ['unknown option --bogus']),
            ([tool('testorigin'), root, '--status'], 2, ['--status needs a value']),
            ([tool('testorigin'), root, '--status', 'abc'], 2, ['--status', '"abc"']),
            ([tool('testorigin'), root, '--status', '42'], 2, ['from 100 to 599', '"42"']),
            ([tool('testorigin'), root, '--delay-first-byte', '-1'], 2, ['--delay-first-byte']),
            ([tool('testorigin'), root, '--rate', ''], 2, ['--rate', '""']),
            ([tool('testorigin'), root, '--path', '/x'], 2, ['--path /x has no rule options']),
            ([tool('testorigin'), root, '--header', 'bad'], 2, ['--header wants "Name: value"']),
            ([tool('testorigin'), root, '--log', d + '/nope/log.jsonl'], 2, ['cannot write the log']),
            ([tool('vidhost')], 2, ['command is missing']),
            ([tool('vidhost'), 'frob'], 2, ['unknown command "frob"']),
            ([tool('vidhost'), 'run'], 2, ['run needs a SCRIPT']),
            ([tool('vidhost'), 'run', '--plugins', self.empty], 2, ['SCRIPT before the options']),
            ([tool('vidhost'), 'run', '-', '--bogus'], 2, ['unknown argument "--bogus"']),
            ([tool('vidhost'), 'demo', '--bogus'], 2, ['unknown argument "--bogus" for demo']),
            ([tool('vidhost'), 'demo', 'devices', '--json'], 2, ['"--json" for demo devices']),
            ([tool('vidhost'), 'run', '-', '--plugins'], 2, ['--plugins needs a folder']),
            ([tool('vidhost'), 'run', '-', '--plugins', d + '/nope'], 2,
             ['plugin folder', '/nope does not exist']),
            ([tool('vidhost'), 'run', '-', '--plugins', self.empty], 2, ['no plugin loaded from']),
            ([tool('vidhost'), 'run', '-', '--plugin', 'nocolon'], 2, ['PATH:FUNCTION']),
            ([tool('vidhost'), 'run', '-', '--plugins', self.empty, '--plugin', d + '/no.so:Fn'], 2,
             ['cannot load', 'no.so']),
            ([tool('vidhost'), 'run', d + '/none.jsonl', '--plugins', self.empty, '--plugin',
              os.path.join(BUILD, 'lib', 'libsuspender.so') + ':NoSuchFunction'], 2,
             ['has no function NoSuchFunction']),
        ]

    def test_each_bad_argument_is_named_and_ends_the_run(self):
        for argv, status, words in self.cases():
            with self.subTest(argv=' '.join([os.path.basename(argv[0])] + argv[1:])):
                code, out, err, leftovers = run(argv)
                self.assertEqual(code, status, err)  # a signal (abort) gives a negative code
                for w in words:
                    self.assertIn(w, err)
                for fatal in ('Fatal', 'Abort', 'Sanitizer', 'terminate called'):
                    self.assertNotIn(fatal, err)
                self.assertEqual(leftovers, [])
                if os.path.basename(argv[0]) in ('scramble', 'hlsserve', 'testorigin'):
                    self.assertEqual(out, '')

    def test_help_says_what_each_tool_takes(self):
        dev = os.path.join(SOURCE, 'dev')
        for argv, words in [
            ([dev, 'help'], ['per target', 'bench', 'VN_BENCH_BUILD']),
            ([dev, 'fuzz', '--help'], ['per target']),
            ([os.path.join(SOURCE, 'bench', 'run'), '--help'], ['--list', 'download']),
            ([tool('scramble'), '--help'], ['at random', 'different hex']),
            ([tool('hlsserve'), '--help'], ['relative to ROOT', 'standard input', 'process that started it']),
            ([tool('testorigin'), '--help'], ['--log FILE', '--path PATH']),
            ([tool('vidhost'), '--help'], ['--plugins DIR', 'silent sink']),
            ([tool('vidhost'), 'run', '--help'], ['run ']),
        ]:
            with self.subTest(argv=argv[1:]):
                code, out, err, leftovers = run(argv)
                self.assertEqual(code, 0, err)
                for w in words:
                    self.assertIn(w, out)
                self.assertEqual(leftovers, [])

    def test_testorigin_help_lists_every_option_it_takes(self):
        with open(os.path.join(SOURCE, 'tests', 'support', 'origin', 'testorigin_main.cc')) as fh:
            taken = set(re.findall(r'opt == "(--[a-z-]+)"', fh.read()))
        self.assertGreater(len(taken), 15)
        _, out, _, _ = run([tool('testorigin'), '--help'])
        listed = set(re.findall(r'^  (--[a-z-]+)', out, re.M))
        self.assertEqual(taken, listed)


class HlsserveLifetime(Scratch):
    def start(self, *extra, stdin=subprocess.PIPE):
        p = subprocess.Popen([tool('hlsserve'), 'dir', self.root, *extra], stdin=stdin,
                             stdout=subprocess.PIPE, text=True)
        self.addCleanup(stop, p)
        return p, json.loads(p.stdout.readline())

    def test_file_is_read_relative_to_root_or_absolute(self):
        for file in ('s.m3u8', os.path.join(self.root, 's.m3u8')):
            with self.subTest(file=file):
                p, line = self.start(file)
                with urllib.request.urlopen(line['alias'], timeout=20) as answer:
                    self.assertEqual(answer.read(), b'#EXTM3U\n')
                p.send_signal(signal.SIGTERM)
                self.assertEqual(p.wait(timeout=20), 0)

    def test_the_end_of_standard_input_ends_it(self):
        p, _ = self.start('s.m3u8')
        p.stdin.close()
        self.assertEqual(p.wait(timeout=20), 0)

    def test_input_from_dev_null_does_not_end_it(self):
        # As a shell starts a command in the background.
        p, line = self.start('s.m3u8', stdin=subprocess.DEVNULL)
        with urllib.request.urlopen(line['alias'], timeout=20) as answer:
            self.assertEqual(answer.status, 200)
        self.assertIsNone(p.poll())
        p.send_signal(signal.SIGINT)
        self.assertEqual(p.wait(timeout=20), 0)

    def test_the_end_of_its_parent_ends_it(self):
        # A parent that starts hlsserve (input from /dev/null), says its pid, and is killed.
        parent = subprocess.Popen(
            [sys.executable, '-c',
             'import subprocess, sys, time\n'
             'p = subprocess.Popen(sys.argv[1:], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE)\n'
             'p.stdout.readline()\n'
             'print(p.pid, flush=True)\n'
             'time.sleep(600)\n',
             tool('hlsserve'), 'dir', self.root, 's.m3u8'],
            stdout=subprocess.PIPE, text=True)
        pid = int(parent.stdout.readline())
        stop(parent)
        ended = wait_until(lambda: not alive(pid))
        if not ended:
            os.kill(pid, signal.SIGKILL)
        self.assertTrue(ended, 'hlsserve runs on after its parent ended')


class TestoriginLog(Scratch):
    def test_log_has_one_json_line_per_request(self):
        log = os.path.join(self.dir, 'requests.jsonl')
        p = subprocess.Popen([tool('testorigin'), self.root, '--log', log, '--path', '/gone',
                              '--status', '404'], stdin=subprocess.DEVNULL,
                             stdout=subprocess.PIPE, text=True)
        self.addCleanup(stop, p)
        port = json.loads(p.stdout.readline())['port']
        base = f'http://127.0.0.1:{port}'
        request = urllib.request.Request(base + '/s.m3u8?x=1', headers={'X-Test': 'one'})
        with urllib.request.urlopen(request, timeout=20) as answer:
            self.assertEqual(answer.read(), b'#EXTM3U\n')
        with self.assertRaises(urllib.error.HTTPError) as refused:
            urllib.request.urlopen(base + '/gone', timeout=20)
        self.assertEqual(refused.exception.code, 404)
        p.send_signal(signal.SIGTERM)
        self.assertEqual(p.wait(timeout=20), 0)
        with open(log) as fh:
            lines = [json.loads(l) for l in fh]
        self.assertEqual([(l['sequence'], l['method'], l['target'], l['path']) for l in lines],
                         [(1, 'GET', '/s.m3u8?x=1', '/s.m3u8'), (2, 'GET', '/gone', '/gone')])
        self.assertIn(['X-Test', 'one'], lines[0]['headers'])
        self.assertTrue(all(isinstance(l['ms'], int) and l['ms'] >= 0 for l in lines))


if __name__ == '__main__':
    unittest.main(verbosity=2)
