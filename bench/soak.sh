#!/usr/bin/env bash
# soak.sh [COUNT]  -- one kolvex-convert call over a batch of COUNT files (default 10000) made
# from copies of the corpus, a tenth of them damaged: truncated, bit-flipped, zero bytes, a
# folder named like a picture, no read permission. Checks that every good copy converts to the
# same PNG bytes as its original alone, every bad one is reported, every source is unchanged
# (checksums), peak memory does not grow from the first to the last thousand files, and
# nothing hangs. Not part of ./test; prints its figures and exits 1 when a check fails.
# Environment:
#   KOLVEX_CLI      the converter (default build/kolvex-convert)
#   KOLVEX_CORPUS   the corpus (default ../shared/corpus beside the repository)
#   SOAK            where the batch is made (default a fresh folder under /tmp, removed after)
#   SOAK_TIMEOUT    seconds before the call counts as hung (default 3600)
#   SOAK_JOBS       the call's -j (default 1). With one job every thousand holds the same
#                   pictures, so its peak is the same unless something grows; with more, which
#                   pictures happen to be alive together varies, and the check compares the
#                   median resident size of each thousand instead (the peaks are printed).
# As root the converter runs as nobody, so that unreadable files really are unreadable.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
export SOAK_CLI=$(readlink -f "${KOLVEX_CLI:-$root/build/kolvex-convert}")
export SOAK_CORPUS=$(readlink -f "${KOLVEX_CORPUS:-$root/../shared/corpus}")
export SOAK_COUNT=${1:-10000}
export SOAK_TIMEOUT=${SOAK_TIMEOUT:-3600}
export SOAK_JOBS=${SOAK_JOBS:-1}
[ -x "$SOAK_CLI" ] || { echo "soak: no $SOAK_CLI; build kolvex-convert or set KOLVEX_CLI" >&2; exit 1; }
[ -d "$SOAK_CORPUS" ] || { echo "soak: no corpus at $SOAK_CORPUS" >&2; exit 1; }
keep=${SOAK:-}
export SOAK_DIR=${SOAK:-$(mktemp -d /tmp/kolvex-soak.XXXXXX)}
[ -n "$keep" ] || trap 'chmod -R u+rwX "$SOAK_DIR" 2>/dev/null; rm -rf "$SOAK_DIR"' EXIT
python3 - <<'PYTHON'
import hashlib, os, random, re, shutil, subprocess, sys, time

cli, corpus, work = os.environ["SOAK_CLI"], os.environ["SOAK_CORPUS"], os.environ["SOAK_DIR"]
count, timeout = int(os.environ["SOAK_COUNT"]), float(os.environ["SOAK_TIMEOUT"])
jobs = int(os.environ["SOAK_JOBS"])
rng = random.Random(20261215)
as_nobody = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"] if os.getuid() == 0 else []
failures = []

def fail(text):
    failures.append(text)

def digest(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()

def make_dir(path):
    os.makedirs(path, exist_ok=True)
    os.chmod(path, 0o777)  # the converter may run as nobody and writes beside its sources

make_dir(work)
skip = re.compile(r"\.(ref|alt-[^.]*|peer-[^.]*)\.png$")
pool = []
for folder in sorted(os.listdir(corpus)):
    if folder in ("damaged", "tools") or not os.path.isdir(os.path.join(corpus, folder)):
        continue
    for name in sorted(os.listdir(os.path.join(corpus, folder))):
        path = os.path.join(corpus, folder, name)
        if os.path.isfile(path) and not skip.search(name) and name not in ("index.tsv", "README.md"):
            pool.append(path)

# Each original converted alone, one call each: what every good copy must give.
alone_dir = os.path.join(work, "alone")
make_dir(alone_dir)
alone = {}
started = time.monotonic()
for number, path in enumerate(pool):
    copy = os.path.join(alone_dir, "%04d-%s" % (number, os.path.basename(path)))
    shutil.copyfile(path, copy)
    os.chmod(copy, 0o644)
    report = subprocess.run(as_nobody + [cli, "-t", "PNG", copy], stderr=subprocess.PIPE, text=True,
                            errors="replace").stderr
    output = copy + "_Kolvex.PNG"
    kind = "converted" if ": partial: " not in report else "partial"
    if ": skipped: " in report: kind = "skipped"
    if ": not written: " in report: kind = "not written"
    alone[path] = (kind, digest(output) if os.path.exists(output) else None)
alone_seconds = time.monotonic() - started
convertible = [path for path in pool if alone[path][1] is not None]

# The batch: good copies cycle through the pool, so every thousand holds each original at least
# once (the pool is smaller than a thousand) and the peaks of two thousands compare fairly; the
# damaged tenth is spread at random.
batch_dir = os.path.join(work, "batch")
make_dir(batch_dir)
kinds = ["truncated", "bit-flipped", "zero bytes", "folder", "unreadable"]
bad = rng.sample(range(count), count // 10)
bad_kind = {index: kinds[n % len(kinds)] for n, index in enumerate(bad)}
entries, origin, sums = [], {}, {}
for index in range(count):
    kind = bad_kind.get(index)
    base = pool[index % len(pool)] if kind is None else rng.choice(convertible)
    name = "%05d-%s" % (index, os.path.basename(base))
    path = os.path.join(batch_dir, name if kind != "folder" else "%05d-folder.png" % index)
    if kind == "folder":
        os.mkdir(path)
    elif kind == "zero bytes":
        open(path, "wb").close()
    else:
        with open(base, "rb") as f:
            data = bytearray(f.read())
        if kind == "truncated":
            data = data[:rng.randrange(1, len(data))]
        elif kind == "bit-flipped":
            for _ in range(rng.randint(1, 8)):
                bit = rng.randrange(len(data) * 8)
                data[bit // 8] ^= 1 << (bit % 8)
        with open(path, "wb") as f:
            f.write(data)
        os.chmod(path, 0o000 if kind == "unreadable" else 0o644)
        sums[path] = hashlib.sha256(data).hexdigest()
    entries.append(path)
    origin[path] = (kind, base)

# One call; memory and progress sampled from outside while it runs.
log_path = os.path.join(work, "report.txt")
samples = []  # (seconds, lines reported, resident kB)
peak_kb = 0
with open(log_path, "wb") as log:
    started = time.monotonic()
    process = subprocess.Popen(as_nobody + [cli, "-j", str(jobs), "-t", "PNG"] + entries, stderr=log)
    hung = False
    while process.poll() is None:
        elapsed = time.monotonic() - started
        if elapsed > timeout:
            process.kill()
            hung = True
            break
        try:
            with open("/proc/%d/status" % process.pid) as status:
                fields = {line.split(":")[0]: line.split()[1] for line in status if line.startswith("Vm")}
            rss = int(fields["VmRSS"])
            peak_kb = max(peak_kb, int(fields["VmHWM"]))
            with open(log_path, "rb") as report:
                lines = report.read().count(b"\n")
            samples.append((elapsed, lines, rss))
        except (OSError, KeyError, IndexError):
            pass
        time.sleep(0.05)
    status = process.wait()
    seconds = time.monotonic() - started
if hung:
    fail("no answer within %d s: hung" % timeout)

with open(log_path, encoding="utf-8", errors="replace") as report:
    lines = report.read().splitlines()
summary = lines[-1] if lines else ""
outcome = {}
index_pattern = re.compile(re.escape(batch_dir) + r"/(\d{5})-")
for line in lines[:-1]:
    match = index_pattern.match(line)
    index = int(match.group(1)) if match else -1
    rest = line[len(entries[index]):] if 0 <= index < count and line.startswith(entries[index]) else None
    arrow = " -> " + entries[index] + "_Kolvex.PNG" if rest is not None else ""
    if rest is None:
        fail("unparsed line: " + line)
        continue
    elif rest == arrow:
        result, text = "converted", ""
    elif rest.startswith(arrow + ": partial: "):
        result, text = "partial", rest[len(arrow + ": partial: "):]
    elif rest.startswith(arrow + ": not written: "):
        result, text = "not written", rest[len(arrow + ": not written: "):]
    elif rest.startswith(": skipped: "):
        result, text = "skipped", rest[len(": skipped: "):]
    else:
        fail("unparsed line: " + line)
        continue
    if index in outcome:
        fail("reported twice: %05d" % index)
    outcome[index] = (result, text)

counts = {}
expected_text = {"zero bytes": "empty file", "folder": "is a directory",
                 "unreadable": "permission denied" if as_nobody or os.getuid() != 0 else None}
for index, path in enumerate(entries):
    kind, base = origin[path]
    result, text = outcome.get(index, ("unreported", ""))
    output = path + "_Kolvex.PNG"
    counts[(kind or "good", result)] = counts.get((kind or "good", result), 0) + 1
    if result == "unreported":
        fail("not reported: " + path)
    elif kind is None:
        want_kind, want_digest = alone[base]
        got = digest(output) if os.path.exists(output) else None
        if result != want_kind or got != want_digest:
            fail("differs from alone (%s, alone %s): %s" % (result, want_kind, path))
    elif kind in expected_text:
        if result != "skipped" or (expected_text[kind] and text != expected_text[kind]):
            fail("%s reported as %s: %s: %s" % (kind, result, text, path))
        if os.path.exists(output):
            fail("output for a skipped source: " + output)
    if path in sums:
        if kind == "unreadable":
            os.chmod(path, 0o644)
        if digest(path) != sums[path]:
            fail("source changed: " + path)
leftovers = [name for name in os.listdir(batch_dir) if name.startswith(".")]
if leftovers:
    fail("temporary files left: %d" % len(leftovers))
if status != (1 if bad else 0):
    fail("exit status %d" % status)

def window_peak(low, high):
    values = [rss for _, lines_done, rss in samples if low <= lines_done < high]
    return max(values) if values else 0

def window_median(low, high):
    values = sorted(rss for _, lines_done, rss in samples if low <= lines_done < high)
    return values[len(values) // 2] if values else 0

first_peak = window_peak(0, 1000)
last_peak = window_peak(count - 1000, count + 1)
thousands = [(window_peak(low, low + 1000), window_median(low, low + 1000)) for low in range(0, count, 1000)]
longest_wait, wait = 0.0, 0.0
for a, b in zip(samples, samples[1:]):
    wait = wait + (b[0] - a[0]) if b[1] == a[1] else 0.0
    longest_wait = max(longest_wait, wait)
if jobs == 1 and last_peak > first_peak * 1.10 + 2048:
    fail("peak memory grew: first thousand %d kB, last thousand %d kB" % (first_peak, last_peak))
if jobs > 1 and thousands[-1][1] > thousands[0][1] * 1.10 + 2048:
    fail("median memory grew: first thousand %d kB, last thousand %d kB" % (thousands[0][1], thousands[-1][1]))

print("soak: %d files (%d good copies of %d originals, %d damaged), one call" %
      (count, count - len(bad), len(pool), len(bad)))
print("originals alone: %d convert, %d do not (%.1f s for %d calls)" %
      (len(convertible), len(pool) - len(convertible), alone_seconds, len(pool)))
print("batch call: %.1f s, exit status %d, %d report lines, summary: %s" % (seconds, status, len(lines), summary))
for (kind, result), number in sorted(counts.items()):
    print("  %-12s %-12s %6d" % (kind, result, number))
print("peak RSS: whole call %d kB (high-water mark as last sampled); first thousand %d kB, last thousand %d kB (%d samples)" %
      (peak_kb, first_peak, last_peak, len(samples)))
print("resident kB per thousand files (peak/median), -j %d: %s" %
      (jobs, " ".join("%d/%d" % pair for pair in thousands)))
print("longest wait between two report lines: %.2f s" % longest_wait)
print("sources checked: %d byte-identical after the call" % (len(sums) - sum("source changed" in f for f in failures)))
for text in failures[:40]:
    print("FAIL: " + text)
if len(failures) > 40:
    print("FAIL: ... %d more" % (len(failures) - 40))
print("soak: " + ("passed" if not failures else "%d failures" % len(failures)))
sys.exit(1 if failures else 0)
PYTHON
