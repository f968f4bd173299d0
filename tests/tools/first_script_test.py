#!/usr/bin/env python3
"""The first script of host/README.md, run as written there: its shell recipe (a stream made with
ffmpeg, served by testorigin) feeds first.jsonl to vidhost, which must see the task `complete`;
then play.jsonl plays the copy to its end. Checked on the way: each periodic `position` is
followed by a `duration`, and without a sound device vidhost says so once and the sound library
says nothing.

VN_SOURCE_DIR and VN_BUILD_DIR name the source and build folders.
"""
import json, os, re, signal, subprocess, tempfile, unittest

SOURCE = os.environ.get('VN_SOURCE_DIR', os.path.join(os.path.dirname(__file__), '..', '..'))
BUILD = os.environ.get('VN_BUILD_DIR', os.path.join(SOURCE, 'build'))
NO_SOUND = 'this machine has no sound device'


def recipe():
    """(first.jsonl, the shell block, play.jsonl, the command that runs play.jsonl) from the
    README's first-script section."""
    with open(os.path.join(SOURCE, 'host', 'README.md')) as fh:
        text = fh.read()
    part = text.split('## A first script', 1)[1].split('\n## ', 1)[0]
    blocks = re.findall(r'```(jsonl|sh)\n(.*?)```', part, re.S)
    kinds = [k for k, _ in blocks]
    assert kinds == ['jsonl', 'sh', 'jsonl'], kinds
    play = re.search(r'run the same way: `([^`]+)`', part).group(1)
    return blocks[0][1], blocks[1][1], blocks[2][1], play


def lines_of(text):
    return [json.loads(l) for l in text.splitlines() if l.startswith('{')]


class FirstScript(unittest.TestCase):
    def test_the_readme_recipe_downloads_and_plays(self):
        first, shell, play, play_command = recipe()
        with tempfile.TemporaryDirectory(prefix='first-script-') as d:
            os.symlink(BUILD, os.path.join(d, 'build'))
            for name, text in (('first.jsonl', first), ('play.jsonl', play)):
                with open(os.path.join(d, name), 'w') as fh:
                    fh.write(text)
            # The recipe, then the play command, with a marker between their outputs.
            script = shell + '\necho "--- play" >&2\necho "--- play"\n' + play_command + '\n'
            env = {k: v for k, v in os.environ.items() if k != 'VN_MEDIA_AUDIO'}
            if 'ASAN_OPTIONS' in env:
                # GLib and GStreamer are built without frame pointers: the leak checker's fast
                # unwinder stops inside them, short of the frames the suppressions name.
                env['ASAN_OPTIONS'] += ':fast_unwind_on_malloc=0'
            p = subprocess.Popen(['bash', '-euo', 'pipefail', '-c', script], cwd=d, env=env,
                                 stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE, text=True, start_new_session=True)
            try:
                try:
                    out, err = p.communicate(timeout=240)
                except subprocess.TimeoutExpired:
                    # What the recipe printed before it stopped, to see where it waited.
                    os.killpg(p.pid, signal.SIGKILL)
                    out, err = p.communicate()
                    self.fail('the recipe did not end within 240 s\n--- stdout\n' + out[-4000:] +
                              '\n--- stderr\n' + err[-4000:])
            finally:
                try:
                    os.killpg(p.pid, signal.SIGKILL)  # nothing should be left; if so, it goes
                    left = True
                except ProcessLookupError:
                    left = False
            self.assertEqual(p.returncode, 0, err)
            self.assertFalse(left, 'the recipe left a process running')

        download_out, play_out = out.split('--- play\n')
        download_err, play_err = err.split('--- play\n')
        download = lines_of(download_out)
        task = next(l['result'] for l in download if l.get('reply') == 'enqueue')
        self.assertTrue(task.endswith('.plus'), task)
        complete = [l for l in download if l.get('method') == 'downloadEvent' and l['args'][1] == 3]
        self.assertEqual(len(complete), 1)
        self.assertEqual(complete[0]['args'][:3], [task, 3, 100])
        listed = download_out.splitlines()  # what the recipe's ls shows
        for name in ('first.m3u8', 'first.m3u8-plus', '0.ts', '2.ts'):
            self.assertIn(name, listed)

        events = [l['value'] for l in lines_of(play_out)
                  if l.get('event') == 'vidplay/player/events' and 'value' in l]
        self.assertIn({'playerId': 1, 'event': 'completed', 'value': True}, events)
        duration = max(e['value'] for e in events if e['event'] == 'duration')
        self.assertGreater(duration, 2000)
        periodic = 0
        for i, e in enumerate(events):
            if e['event'] == 'position' and 0 < e['value'] < duration:
                periodic += 1
                self.assertEqual(events[i + 1], {'playerId': 1, 'event': 'duration',
                                                 'value': duration}, events[i - 2:i + 3])
        self.assertGreater(periodic, 4)

        for run_err in (download_err, play_err):
            if NO_SOUND in play_err:
                self.assertEqual(run_err.count(NO_SOUND), 1, run_err)
                self.assertNotIn('ALSA', run_err)


if __name__ == '__main__':
    unittest.main(verbosity=2)
