#!/usr/bin/env python3
"""Rewrites docs/benchmarks.md from the JSON results of one ./dev bench run.

Each bench/NAME/run prints {"title": ..., "command": ..., "rows": [{"metric": ..., "ours": ...,
"peer": ..., "peerName": ..., "ratio": ..., "goal": ...}], "notes": [...]}. A row measured in
rounds gives "oursRounds" and "peerRounds" (one figure per round; when both have one per round,
the rounds were alternated and pair up) instead of "ours", "peer" and "ratio": this script then
takes the medians, their spread (half the range of the rounds) and the ratio of the medians, and
judges the goal on that ratio. The figures of every row go to OUT/results.json as well.
"""
import json, os, platform, statistics, subprocess, sys, datetime

root, out = sys.argv[1], sys.argv[2]
results = {}
for f in sorted(os.listdir(out)):
    if f.endswith('.json') and f != 'results.json':
        with open(os.path.join(out, f)) as fh:
            try:
                results[f[:-5]] = json.load(fh)
            except json.JSONDecodeError:
                pass

def cpu():
    try:
        with open('/proc/cpuinfo') as fh:
            for line in fh:
                if line.startswith('model name'):
                    return line.split(':', 1)[1].strip()
    except OSError:
        pass
    return platform.processor()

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

lines = ['# Benchmarks', '',
         'Ratios of one `./dev bench` run; rewrite this page by running it again.', '',
         f'Machine: {cpu()}, {os.cpu_count()} cores, {platform.system()} {platform.release()}; '
         f'run {datetime.datetime.utcnow().strftime("%Y-%m-%d %H:%M")} UTC.', '']
lines += ['Rows measured in rounds show the median ± half the range of the rounds; their goals are '
          'judged on the ratio of the medians.', '']
collected = {}
for name, r in results.items():
    lines += [f'## {r.get("title", name)}', '', f'Reproduce: `{r.get("command", "./dev bench " + name)}`', '',
              '| metric | ours | peer | ratio | goal | met |', '|---|---|---|---|---|---|']
    rows = [figures(row) for row in r.get('rows', [])]
    for row in rows:
        lines.append(f'| {row.get("metric")} | {shown(row.get("ours"), row.get("oursSpread"))} '
                     f'| {shown(row.get("peer"), row.get("peerSpread"))} ({row.get("peerName", "")}) '
                     f'| {ratio_shown(row)} | {row.get("goal", "")} '
                     f'| {met(row)} |')
        row['met'] = met(row)
    for n in r.get('notes', []):
        lines += ['', n]
    lines.append('')
    collected[name] = dict(r, rows=rows)
with open(os.path.join(out, 'results.json'), 'w') as fh:
    json.dump(collected, fh, indent=1)
with open(os.path.join(root, 'docs', 'benchmarks.md'), 'w') as fh:
    fh.write('\n'.join(lines))

# The README carries the same tables, between its two bench markers.
readme = os.path.join(root, 'README.md')
begin, end = '<!-- bench:begin -->', '<!-- bench:end -->'
try:
    with open(readme) as fh:
        text = fh.read()
    if begin in text and end in text:
        head, rest = text.split(begin, 1)
        _, tail = rest.split(end, 1)
        body = '\n'.join(l.replace('## ', '### ', 1) if l.startswith('## ') else l for l in lines[2:])
        with open(readme, 'w') as fh:
            fh.write(head + begin + '\n' + body + '\n' + end + tail)
except OSError:
    pass
print(json.dumps({"benchmarks": list(results)}))
