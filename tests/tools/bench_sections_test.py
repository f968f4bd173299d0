#!/usr/bin/env python3
"""`./dev bench NAME` in a scratch copy of the repository rewrites NAME's section of
docs/benchmarks.md and of the README table, names the cores the run had, and leaves every other
section (and the rest of the README) as it was. The player benchmark runs trimmed (one round of
two opens, no whole play) on the build's own binaries (VN_BENCH_BUILD).

VN_SOURCE_DIR and VN_BUILD_DIR name the source and build folders.
"""
import json, os, re, shutil, subprocess, tempfile, unittest

SOURCE = os.environ.get('VN_SOURCE_DIR', os.path.join(os.path.dirname(__file__), '..', '..'))
BUILD = os.environ.get('VN_BUILD_DIR', os.path.join(SOURCE, 'build'))
BEGIN, END = '<!-- bench:begin -->', '<!-- bench:end -->'


def sections(text, marker):
    """{name: section text} of a page: each heading at `marker` up to the next one, named by its
    Reproduce line."""
    out = {}
    for part in re.split(r'^(?=' + re.escape(marker) + ')', text, flags=re.M)[1:]:
        m = re.search(r'^Reproduce: `\./dev bench (\S+)`', part, re.M)
        out[m.group(1) if m else part.splitlines()[0]] = part
    return out


def readme_parts(text):
    head, rest = text.split(BEGIN, 1)
    block, tail = rest.split(END, 1)
    return head, block, tail


class Copy(unittest.TestCase):
    """A scratch copy of what ./dev bench reads and writes."""

    def setUp(self):
        self._dir = tempfile.TemporaryDirectory(prefix='bench-sections-')
        self.root = os.path.join(self._dir.name, 'repo')
        os.makedirs(self.root)
        for f in ('dev', 'README.md'):
            shutil.copy2(os.path.join(SOURCE, f), self.root)
        for d in ('bench', 'docs', os.path.join('tests', 'support', 'media')):
            shutil.copytree(os.path.join(SOURCE, d), os.path.join(self.root, d))

    def tearDown(self):
        self._dir.cleanup()

    def read(self, path):
        with open(os.path.join(self.root, path)) as fh:
            return fh.read()


class OneSection(Copy):
    def test_a_trimmed_player_run_rewrites_its_own_section_alone(self):
        page, readme = self.read('docs/benchmarks.md'), self.read('README.md')
        before_page, before_readme = sections(page, '## '), sections(readme_parts(readme)[1], '### ')
        self.assertEqual(set(before_page), {'download', 'player', 'server'})
        env = dict(os.environ, VN_BENCH_BUILD=BUILD, PLAYER_BENCH_ROUNDS='1',
                   PLAYER_BENCH_OPENS='2', PLAYER_BENCH_PLAYS='0')
        # The run is pinned to one core: the section says so.
        core = min(os.sched_getaffinity(0))
        run = subprocess.run([os.path.join(self.root, 'dev'), 'bench', 'player'], env=env,
                             cwd=self.root, stdin=subprocess.DEVNULL, capture_output=True,
                             text=True, timeout=240,
                             preexec_fn=lambda: os.sched_setaffinity(0, {core}))
        self.assertEqual(run.returncode, 0, run.stderr)

        after_page = sections(self.read('docs/benchmarks.md'), '## ')
        head, block, tail = readme_parts(self.read('README.md'))
        after_readme = sections(block, '### ')
        for before, after in ((before_page, after_page), (before_readme, after_readme)):
            self.assertEqual(list(after), list(before))  # same sections, same order
            for name in ('download', 'server'):
                self.assertEqual(after[name], before[name], name)
            self.assertNotEqual(after['player'], before['player'])
            total = os.cpu_count()
            used = '1 cores' if total == 1 else f'1 of {total} cores ({core})'
            self.assertIn(f', {used}, ', after['player'])
            self.assertIn('1 alternated rounds per side, each of 1 timed opens', after['player'])
        self.assertEqual((head, tail), readme_parts(readme)[::2])

        results = json.loads(self.read('build/bench/results.json'))
        self.assertEqual(results['player']['run']['cores'], 1)
        self.assertEqual(results['player']['run']['coreList'], str(core))

    def test_an_unknown_name_lists_the_known_ones_and_changes_nothing(self):
        page, readme = self.read('docs/benchmarks.md'), self.read('README.md')
        run = subprocess.run([os.path.join(self.root, 'dev'), 'bench', 'player', 'nosuch'],
                             cwd=self.root, stdin=subprocess.DEVNULL, capture_output=True,
                             text=True, timeout=60)
        self.assertEqual(run.returncode, 2)
        self.assertIn("no benchmark named 'nosuch'; the known ones: download player server",
                      run.stderr)
        self.assertEqual((self.read('docs/benchmarks.md'), self.read('README.md')), (page, readme))


class ReportStep(Copy):
    """bench/report.py on saved results."""

    def report(self, *names):
        out = os.path.join(self.root, 'build', 'bench')
        return subprocess.run(['python3', os.path.join(self.root, 'bench', 'report.py'),
                               self.root, out, *names], capture_output=True, text=True,
                              timeout=60)

    def save(self, name, result):
        out = os.path.join(self.root, 'build', 'bench')
        os.makedirs(out, exist_ok=True)
        with open(os.path.join(out, name + '.json'), 'w') as fh:
            json.dump(result, fh)

    def test_a_new_section_goes_at_the_end_and_an_old_page_keeps_its_machine_line(self):
        # A page of the earlier form: one Machine line above every section.
        page = self.read('docs/benchmarks.md')
        old = sections(page, '## ')
        shared = next(l for l in old['download'].splitlines() if l.startswith('Machine:'))
        stripped = {n: s.replace('\n' + shared + '\n', '', 1) for n, s in old.items()}
        legacy = ('# Benchmarks\n\nRatios of one `./dev bench` run.\n\n' + shared + '\n\n' +
                  ''.join(stripped.values()))
        with open(os.path.join(self.root, 'docs', 'benchmarks.md'), 'w') as fh:
            fh.write(legacy)
        self.save('extra', {'title': 'Extra', 'command': './dev bench extra',
                            'rows': [{'metric': 'm, s', 'oursRounds': [1.0, 3.0],
                                      'peerRounds': [2.0, 2.0], 'peerName': 'p', 'goal': '<= 1.1'}],
                            'run': {'cpu': 'CPU', 'system': 'Linux x', 'cores': 2,
                                    'coreList': '0-1', 'machineCores': 4, 'date': 'D'}})
        run = self.report('extra')
        self.assertEqual(run.returncode, 0, run.stderr)
        after = sections(self.read('docs/benchmarks.md'), '## ')
        self.assertEqual(list(after), ['download', 'player', 'server', 'extra'])
        for name in ('download', 'player', 'server'):
            # The shared line is back in each (the last one now has a blank line after it).
            self.assertEqual(after[name].rstrip('\n'), old[name].rstrip('\n'))
        self.assertIn('Machine: CPU, 2 of 4 cores (0-1), Linux x; run D UTC.', after['extra'])
        self.assertIn('| m, s | 2.00 ±1.00 | 2.00 ±0.00 (p) | 1.000 ±0.500 | <= 1.1 | yes |',
                      after['extra'])
        self.assertNotIn('\nMachine:', self.read('docs/benchmarks.md').split('\n## ')[0])
        self.assertEqual(list(sections(readme_parts(self.read('README.md'))[1], '### ')),
                         ['download', 'player', 'server', 'extra'])

    def test_missing_results_fail_and_change_nothing(self):
        page = self.read('docs/benchmarks.md')
        run = self.report('player')
        self.assertEqual(run.returncode, 1)
        self.assertIn('no results for player', run.stderr)
        self.assertEqual(self.read('docs/benchmarks.md'), page)


if __name__ == '__main__':
    unittest.main(verbosity=2)
