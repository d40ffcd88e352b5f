#!/usr/bin/python3
"""Scores our metafile renders against the two peer renders of the real-world corpus folders.

  metafile_score.py [--corpus DIR] [--renders DIR] [--bench BIN] [--tsv OUT] [--check LIST] [FOLDER...]

FOLDER defaults to wmf-real and emf-real. Our renders are NAME.ext.png in --renders; without it
they are made with the metafile bench (--bench, default build/bench/metafile_bench) into a
temporary folder. The measure is the corpus's own (tools/metafile_peers.py: SSIM after a 1-px
blur with the best whole-pixel alignment, and the share of drawn pixels that differ). A file
is close to a peer when our render is at least as close to it as the peers are to each other
(SSIM at least theirs, differing share at most theirs), or when it agrees with it outright (SSIM
>= 0.90 and share <= 0.15). Where the peers agree a file passes when we are close to both; where
they disagree, when we are close to one of them (the verdict names which: the one whose behaviour
we follow). Where Inkscape gave no render only LibreOffice counts. --check LIST names files that must pass against both peers; the exit status is 1 when
one of them does not; with --only-checked only the files of LIST are scored.
"""
import argparse, os, subprocess, sys, tempfile


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser()
    parser.add_argument('--corpus', default=os.environ.get('KOLVEX_CORPUS') or os.path.join(here, '..', '..', 'shared', 'corpus'))
    parser.add_argument('--renders')
    parser.add_argument('--bench', default=os.path.join(here, '..', 'build', 'bench', 'metafile_bench'))
    parser.add_argument('--tsv')
    parser.add_argument('--check')
    parser.add_argument('--only-checked', action='store_true')
    parser.add_argument('--verbose', action='store_true')
    parser.add_argument('folders', nargs='*', default=['wmf-real', 'emf-real'])
    args = parser.parse_args()

    sys.path.insert(0, os.path.join(args.corpus, 'tools'))
    import metafile_peers as peers

    files = []
    for folder in args.folders:
        directory = os.path.join(args.corpus, folder)
        files += [os.path.join(directory, n) for n in sorted(os.listdir(directory))
                  if n.lower().endswith(('.wmf', '.emf'))]
    if args.check and args.only_checked:
        listed = {line.strip() for line in open(args.check) if line.strip() and not line.startswith('#')}
        files = [f for f in files if os.path.basename(f) in listed]
    renders = args.renders
    scratch = None
    if not renders:
        scratch = tempfile.TemporaryDirectory()
        renders = scratch.name
        subprocess.run([args.bench, '--out', renders] + files, check=True, stdout=subprocess.DEVNULL,
                       env=dict(os.environ, KOLVEX_BENCH_RUNS='1'))

    rows = []
    for path in files:
        name = os.path.basename(path)
        ours_path = os.path.join(renders, name + '.png')
        lo_path, ink_path = path + '.peer-lo.png', path + '.peer-ink.png'
        row = dict(file=name)
        if not os.path.exists(ours_path):
            row['verdict'] = 'no render'
            rows.append(row)
            continue
        ours = peers.load_rgb(ours_path)
        lo = peers.load_rgb(lo_path) if os.path.exists(lo_path) else None
        ink = peers.load_rgb(ink_path) if os.path.exists(ink_path) else None
        between = peers.similarity(lo, ink) if lo is not None and ink is not None else None
        row['peers'] = between
        closest = {}
        for label, peer in (('lo', lo), ('ink', ink)):
            if peer is None:
                continue
            if peer.shape != ours.shape:
                row[label] = None
                closest[label] = False
                continue
            score = peers.similarity(peer, ours)
            row[label] = score
            close = between is not None and score['ssim'] >= between['ssim'] - 0.0005 and \
                score['inkdiff'] <= between['inkdiff'] + 0.0005
            closest[label] = close or peers.agree(score)
        if between is None or peers.agree(between):
            # The peers agree (or only one rendered): we must be as close to each.
            row['verdict'] = 'pass' if closest and all(closest.values()) else 'short'
        else:
            # They disagree: we follow one of them, and must be as close to it.
            followed = [label for label, ok in closest.items() if ok]
            row['verdict'] = 'pass (follows %s)' % '+'.join(followed) if followed else 'short'
        rows.append(row)
        if args.verbose:
            print(row['file'], row['verdict'], file=sys.stderr, flush=True)

    def fmt(score):
        return '%.3f/%.3f' % (score['ssim'], score['inkdiff']) if score else '-'

    print('%-48s %-13s %-13s %-13s %s' % ('file', 'ours~lo', 'ours~ink', 'lo~ink', 'verdict'))
    for row in rows:
        print('%-48s %-13s %-13s %-13s %s' % (row['file'], fmt(row.get('lo')), fmt(row.get('ink')),
                                              fmt(row.get('peers')), row['verdict']))
    passed = [row['file'] for row in rows if row['verdict'].startswith('pass')]
    agreeing = [row for row in rows if row.get('peers') and peers.agree(row['peers'])]
    print('passed %d of %d; where the peers agree %d of %d' % (
        len(passed), len(rows), sum(1 for row in agreeing if row['verdict'].startswith('pass')), len(agreeing)))
    if args.tsv:
        with open(args.tsv, 'w') as out:
            out.write('file\tours_lo_ssim\tours_lo_inkdiff\tours_ink_ssim\tours_ink_inkdiff\tpeers_ssim\tpeers_inkdiff\tverdict\n')
            for row in rows:
                cells = [row['file']]
                for key in ('lo', 'ink', 'peers'):
                    score = row.get(key)
                    cells += ['%.4f' % score['ssim'], '%.4f' % score['inkdiff']] if score else ['', '']
                out.write('\t'.join(cells + [row['verdict']]) + '\n')
    if args.check:
        wanted = [line.strip() for line in open(args.check) if line.strip() and not line.startswith('#')]
        lost = [name for name in wanted if name not in passed]
        for name in lost:
            print('regressed: %s' % name)
        return 1 if lost else 0
    return 0


if __name__ == '__main__':
    sys.exit(main())
