#!/usr/bin/env python3
"""report.py ROOT OUT NAME...: rewrites the sections NAME... of docs/benchmarks.md, and of the
README table between its bench markers, from OUT/NAME.json; every other section stays as it was.

Each bench/NAME/run prints {"title": ..., "command": ..., "rows": [{"metric": ..., "ours": ...,
"peer": ..., "peerName": ..., "ratio": ..., "goal": ...}], "notes": [...]}; bench/run adds
"run": {"cpu", "system", "cores", "coreList", "machineCores", "date"}, the machine and the cores
that run had (its CPU affinity), which the section names. A row measured in rounds gives
"oursRounds" and "peerRounds" (one figure per round; when both have one per round, the rounds were
alternated and pair up) instead of "ours", "peer" and "ratio": this script then takes the medians,
their spread (half the range of the rounds) and the ratio of the medians, and judges the goal on
that ratio. The figures of every row go to OUT/results.json as well, beside those of the sections
of earlier runs.

A section is a heading ("## " on the page, "### " in the README) and what follows it up to the
next heading; it belongs to the benchmark its line "Reproduce: `./dev bench NAME`" names. A
section not there yet is added at the end.
"""
import json, os, re, statistics, sys

HEADER = [
    'Ratios of `./dev bench` runs. Each section comes from one run of its benchmark and names '
    'the machine and the cores that run had; `./dev bench NAME` rewrites the section of NAME '
    'alone.', '',
    'Rows measured in rounds show the median ± half the range of the rounds; their goals are '
    'judged on the ratio of the medians.', '']
BEGIN, END = '<!-- bench:begin -->', '<!-- bench:end -->'
REPRODUCE = re.compile(r'^Reproduce: `\./dev bench ([^`\s]+)`')


def spread(values):
    """Half the range: the median lies within this of every round."""
    return (max(values) - min(values)) / 2 if values else 0.0


def figures(row):
    """The row with medians, spreads and the ratio of the medians filled in from its rounds."""
    row = dict(row)
    ours, peer = row.get('oursRounds'), row.get('peerRounds')
    if ours:
        row['ours'], row['oursSpread'] = statistics.median(ours), spread(ours)
    if peer:
        row['peer'], row['peerSpread'] = statistics.median(peer), spread(peer)
    if ours and peer and row['peer']:
        row['ratio'] = row['ours'] / row['peer']
        if len(ours) == len(peer) and all(peer):
            row['ratioSpread'] = spread([a / b for a, b in zip(ours, peer)])
        elif row['ours']:
            row['ratioSpread'] = row['ratio'] * (row['oursSpread'] / row['ours'] +
                                                 row['peerSpread'] / row['peer'])
    elif ours and 'peer' in row and row['peer']:  # a fixed limit as the peer
        row['ratio'] = row['ours'] / float(row['peer'])
        row['ratioSpread'] = row['oursSpread'] / float(row['peer'])
    return row


def shown(value, spread_value=None):
    """A figure with about four significant digits, and its spread to the same decimals."""
    if value is None or value == '':
        return ''
    if isinstance(value, int) and not isinstance(value, bool) and spread_value is None:
        return str(value)
    if isinstance(value, (int, float)) and not isinstance(value, bool):
        size = abs(value) if value else abs(spread_value or 0)
        decimals = 3 if size < 1 else max(0, 3 - len(str(int(size))))
        text = f'{value:.{decimals}f}'
        if spread_value is not None:
            text += f' ±{spread_value:.{decimals}f}'
        return text
    return str(value)


def ratio_shown(row):
    ratio, spread_value = row.get('ratio'), row.get('ratioSpread')
    if not isinstance(ratio, (int, float)):
        return shown(ratio)
    return f'{ratio:.3f}' + (f' ±{spread_value:.3f}' if spread_value is not None else '')


def met(row):
    """'yes' or 'no' when the goal is a bound on the ratio such as '<= 1.3' or '>= 0.9', or on our
    own figure such as 'ours <= 200 µs'; else empty."""
    goal = str(row.get('goal', '')).replace('≤', '<=').replace('≥', '>=').strip()
    try:
        judged = row.get('ratio')
        if goal.startswith('ours'):
            goal, judged = goal[len('ours'):].strip(), row.get('ours')
        judged = float(judged)
        for op, test in (('<=', lambda a, b: a <= b), ('>=', lambda a, b: a >= b),
                         ('<', lambda a, b: a < b), ('>', lambda a, b: a > b)):
            if goal.startswith(op):
                return 'yes' if test(judged, float(goal[len(op):].split()[0])) else 'no'
    except (TypeError, ValueError, IndexError):
        pass
    return ''


def machine_line(run):
    """'Machine: CPU, 4 of 15 cores (0-3), Linux R; run DATE UTC.' from a section's run record."""
    if not run:
        return 'Machine: not recorded.'
    cores, total, spans = run.get('cores'), run.get('machineCores'), run.get('coreList', '')
    if cores is None:
        used = 'cores not recorded'
    elif cores == total:
        used = f'{cores} cores'
    else:
        used = f'{cores} of {total} cores ({spans})'
    return f'Machine: {run.get("cpu", "?")}, {used}, {run.get("system", "?")}; run {run.get("date", "?")} UTC.'


def section(name, result):
    """The lines of one section (heading at level 2) and the result with its rows' figures."""
    lines = [f'## {result.get("title", name)}', '',
             f'Reproduce: `{result.get("command", "./dev bench " + name)}`', '',
             machine_line(result.get('run')), '',
             '| metric | ours | peer | ratio | goal | met |', '|---|---|---|---|---|---|']
    rows = [figures(row) for row in result.get('rows', [])]
    for row in rows:
        row['met'] = met(row)
        lines.append(f'| {row.get("metric")} | {shown(row.get("ours"), row.get("oursSpread"))} '
                     f'| {shown(row.get("peer"), row.get("peerSpread"))} ({row.get("peerName", "")}) '
                     f'| {ratio_shown(row)} | {row.get("goal", "")} '
                     f'| {row["met"]} |')
    for n in result.get('notes', []):
        lines += ['', n]
    lines.append('')
    return lines, dict(result, rows=rows)


def split_sections(lines, marker):
    """(head, [(name or None, lines)]) of a page whose sections start with `marker`."""
    head, sections = [], []
    for line in lines:
        if line.startswith(marker):
            sections.append([line])
        elif sections:
            sections[-1].append(line)
        else:
            head.append(line)
    named = []
    for body in sections:
        name = next((m.group(1) for m in map(REPRODUCE.match, body) if m), None)
        named.append((name, body))
    return head, named


def migrate(head, sections):
    """A page from before sections named their own machine had one 'Machine:' line above them
    all: each section that has none of its own takes that line, so that none loses it."""
    shared = next((l for l in head if l.startswith('Machine:')), None)
    if not shared:
        return sections
    out = []
    for name, body in sections:
        if not any(l.startswith('Machine:') for l in body):
            at = next((i for i, l in enumerate(body) if REPRODUCE.match(l)), 0)
            body = body[:at + 1] + ['', shared] + body[at + 1:]
        out.append((name, body))
    return out


def merged(old_lines, new_sections, marker):
    """The sections of `old_lines` with those named in `new_sections` replaced (new ones at the
    end), under the fixed header. Headings are at the level of `marker`."""
    head, sections = split_sections(old_lines, marker)
    sections = migrate(head, sections)
    level = lambda body: [marker + l[3:] if l.startswith('## ') else l for l in body]
    done, out = set(), []
    for name, body in sections:
        if name in new_sections:
            if name not in done:  # a second section of the same benchmark goes
                out.append(level(new_sections[name]))
            done.add(name)
        else:
            out.append(body)
    for name, body in new_sections.items():
        if name not in done:
            if out and out[-1] and out[-1][-1] != '':
                out[-1] = out[-1] + ['']
            out.append(level(body))
    return HEADER + [l for body in out for l in body]


def read_lines(path):
    try:
        with open(path) as fh:
            return fh.read().split('\n')
    except OSError:
        return []


def main():
    if len(sys.argv) < 4 or sys.argv[1] in ('-h', '--help'):
        print(__doc__.strip(), file=sys.stderr if len(sys.argv) < 4 else sys.stdout)
        sys.exit(0 if len(sys.argv) > 1 and sys.argv[1] in ('-h', '--help') else 2)
    root, out, names = sys.argv[1], sys.argv[2], sys.argv[3:]
    new_sections, collected = {}, {}
    for name in names:
        path = os.path.join(out, name + '.json')
        try:
            with open(path) as fh:
                result = json.load(fh)
        except (OSError, json.JSONDecodeError) as e:
            print(f'bench report: no results for {name} in {path}: {e}', file=sys.stderr)
            sys.exit(1)
        new_sections[name], collected[name] = section(name, result)

    # Every figure, beside those of the sections that this run did not touch.
    results_path = os.path.join(out, 'results.json')
    try:
        with open(results_path) as fh:
            every = json.load(fh)
        if not isinstance(every, dict):
            every = {}
    except (OSError, json.JSONDecodeError):
        every = {}
    every.update(collected)
    with open(results_path + '.tmp', 'w') as fh:
        json.dump(every, fh, indent=1)
    os.replace(results_path + '.tmp', results_path)

    page = os.path.join(root, 'docs', 'benchmarks.md')
    old = read_lines(page)
    body = old[2:] if old[:1] == ['# Benchmarks'] else old
    lines = ['# Benchmarks', ''] + merged(body, new_sections, '## ')
    with open(page + '.tmp', 'w') as fh:
        fh.write('\n'.join(lines))
    os.replace(page + '.tmp', page)

    # The README carries the same sections one level down, between its two bench markers.
    readme = os.path.join(root, 'README.md')
    try:
        with open(readme) as fh:
            text = fh.read()
    except OSError:
        text = ''
    if BEGIN in text and END in text:
        head, rest = text.split(BEGIN, 1)
        block, tail = rest.split(END, 1)
        lines = merged(block.strip('\n').split('\n'), new_sections, '### ')
        while lines and lines[-1] == '':
            lines.pop()
        with open(readme + '.tmp', 'w') as fh:
            fh.write(head + BEGIN + '\n' + '\n'.join(lines) + '\n\n' + END + tail)
        os.replace(readme + '.tmp', readme)
    print(json.dumps({"benchmarks": names}))


if __name__ == '__main__':
    main()
