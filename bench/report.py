#!/usr/bin/env python3
"""Rewrites docs/benchmarks.md from the JSON results of one ./dev bench run.

Each bench/NAME/run prints {"title": ..., "command": ..., "rows": [{"metric": ..., "ours": ...,
"peer": ..., "peerName": ..., "ratio": ..., "goal": ...}], "notes": [...]}.
"""
import json, os, platform, subprocess, sys, datetime

root, out = sys.argv[1], sys.argv[2]
results = {}
for f in sorted(os.listdir(out)):
    if f.endswith('.json'):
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

def met(row):
    """'yes' or 'no' when the goal is a bound such as '<= 1.3' or '>= 0.9', else empty."""
    goal = str(row.get('goal', '')).replace('≤', '<=').replace('≥', '>=').strip()
    try:
        ratio = float(row.get('ratio'))
        for op, test in (('<=', lambda a, b: a <= b), ('>=', lambda a, b: a >= b),
                         ('<', lambda a, b: a < b), ('>', lambda a, b: a > b)):
            if goal.startswith(op):
                return 'yes' if test(ratio, float(goal[len(op):].split()[0])) else 'no'
    except (TypeError, ValueError, IndexError):
        pass
    return ''

lines = ['# Benchmarks', '',
         'Ratios of one `./dev bench` run; rewrite this page by running it again.', '',
         f'Machine: {cpu()}, {os.cpu_count()} cores, {platform.system()} {platform.release()}; '
         f'run {datetime.datetime.utcnow().strftime("%Y-%m-%d %H:%M")} UTC.', '']
for name, r in results.items():
    lines += [f'## {r.get("title", name)}', '', f'Reproduce: `{r.get("command", "./dev bench " + name)}`', '',
              '| metric | ours | peer | ratio | goal | met |', '|---|---|---|---|---|---|']
    for row in r.get('rows', []):
        lines.append(f'| {row.get("metric")} | {row.get("ours")} | {row.get("peer")} ({row.get("peerName", "")}) '
                     f'| {row.get("ratio")} | {row.get("goal", "")} | {met(row)} |')
    for n in r.get('notes', []):
        lines += ['', n]
    lines.append('')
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
