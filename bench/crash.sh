#!/usr/bin/env bash
# crash.sh [COUNT] [KILLS]  -- kills a kolvex-convert batch of COUNT files (default 500) at
# KILLS random moments (default 200) for each signal, SIGKILL first and then SIGINT, and
# checks after every kill that each output is absent (none before), still its earlier version,
# or complete and byte-identical to a clean run's: never truncated, never an earlier version
# lost without its replacement. Half of the outputs exist beforehand as "earlier versions".
# After a SIGINT nothing of ours may be left in the folder and the status must be 130; what a
# SIGKILL leaves must be gone after the next run that writes there. The sources must stay
# byte-identical. Prints its figures; exits 1 when a check fails.
# Environment:
#   KOLVEX_CLI     the converter (default build/kolvex-convert)
#   CRASH          where the batch is made (default a fresh folder under /tmp, removed after)
#   CRASH_JOBS     the batch's -j (default 2)
#   CRASH_SIGNALS  the series to run (default "KILL INT")
#   CRASH_SEED     the seed of the kill moments (default 20270102)
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
export CRASH_CLI=$(readlink -f "${KOLVEX_CLI:-$root/build/kolvex-convert}")
export CRASH_COUNT=${1:-500}
export CRASH_KILLS=${2:-200}
export CRASH_JOBS=${CRASH_JOBS:-2}
export CRASH_SIGNALS=${CRASH_SIGNALS:-KILL INT}
export CRASH_SEED=${CRASH_SEED:-20270102}
[ -x "$CRASH_CLI" ] || { echo "crash: no $CRASH_CLI; build kolvex-convert or set KOLVEX_CLI" >&2; exit 1; }
keep=${CRASH:-}
export CRASH_DIR=${CRASH:-$(mktemp -d /tmp/kolvex-crash.XXXXXX)}
[ -n "$keep" ] || trap 'rm -rf "$CRASH_DIR"' EXIT
python3 - <<'PYTHON'
import hashlib, os, random, re, signal, struct, subprocess, sys, time

cli, work = os.environ["CRASH_CLI"], os.environ["CRASH_DIR"]
count, kills, jobs = int(os.environ["CRASH_COUNT"]), int(os.environ["CRASH_KILLS"]), os.environ["CRASH_JOBS"]
series = os.environ["CRASH_SIGNALS"].split()
rng = random.Random(int(os.environ["CRASH_SEED"]))
targets = ["PNG", "TIF"]
ours = re.compile(r"^\..+\.kolvex-(tmp|new)-[A-Za-z0-9]{6}$")
failures = []

def digest(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()

def bmp(width, height, seed):
    # 24-bit, bottom-up rows padded to four bytes; smooth ramps plus noise, so PNG has work.
    row = (width * 3 + 3) & ~3
    pixels = bytearray(row * height)
    noise = random.Random(seed)
    for y in range(height):
        line = bytearray()
        for x in range(width):
            line += bytes(((x * 3 + seed) & 255, (y * 5 + noise.randrange(32)) & 255, (x * y + seed) & 255))
        pixels[y * row:y * row + len(line)] = line
    header = b"BM" + struct.pack("<IHHI", 54 + len(pixels), 0, 0, 54)
    header += struct.pack("<IiiHHIIiiII", 40, width, height, 1, 24, 0, len(pixels), 2835, 2835, 0, 0)
    return header + bytes(pixels)

sources_dir = os.path.join(work, "sources")
os.makedirs(sources_dir, exist_ok=True)
sources, sums = [], {}
for n in range(count):
    path = os.path.join(sources_dir, "p%04d.bmp" % n)
    data = bmp(rng.randrange(16, 360), rng.randrange(16, 240), n)
    with open(path, "wb") as f:
        f.write(data)
    sources.append(path)
    sums[path] = hashlib.sha256(data).hexdigest()
outputs = [os.path.basename(s) + "_Kolvex." + t for s in sources for t in targets]

def run(out, *extra):
    return subprocess.run([cli, "-j", jobs, "-t", ",".join(targets), "--output-dir", out, "-q", *extra] + sources,
                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode

# The clean run: what every complete output must be.
reference = os.path.join(work, "reference")
started = time.monotonic()
status = run(reference)
clean_seconds = time.monotonic() - started
if status != 0:
    failures.append("clean run exit status %d" % status)
complete = {name: digest(os.path.join(reference, name)) for name in outputs}

def earlier_bytes(name):
    return ("earlier version of %s\n" % name).encode()

def reset(out):
    # Outputs as an earlier run left them: every other one exists in an earlier version. What
    # a killed run left hidden stays, for the next run to clear.
    os.makedirs(out, exist_ok=True)
    for name in os.listdir(out):
        if not name.startswith("."):
            os.remove(os.path.join(out, name))
    for i, name in enumerate(outputs):
        if i % 2 == 0:
            with open(os.path.join(out, name), "wb") as f:
                f.write(earlier_bytes(name))

totals = {}
for signal_name in series:
    number = getattr(signal, "SIG" + signal_name)
    out = os.path.join(work, "out-" + signal_name)
    figures = {"kills": 0, "checked": 0, "complete": 0, "earlier": 0, "absent": 0, "torn": 0, "lost": 0,
               "finished first": 0, "left hidden": 0, "runs leaving ours": 0, "stale after next run": 0,
               "other status": 0}
    for trial in range(kills):
        reset(out)
        before = {name for name in os.listdir(out) if ours.match(name)}
        moment = rng.uniform(0.0, clean_seconds)
        process = subprocess.Popen([cli, "-j", jobs, "-t", ",".join(targets), "--output-dir", out, "-q"] + sources,
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(moment)
        if process.poll() is None:
            process.send_signal(number)
            figures["kills"] += 1
        else:
            figures["finished first"] += 1
        status = process.wait()
        # A signal that comes while the program is still starting, before it has set up its
        # handlers, ends it the default way (killed by the signal): nothing was under way yet.
        if signal_name == "INT" and status == -number:
            figures["before start-up"] = figures.get("before start-up", 0) + 1
        elif signal_name == "INT" and status not in (130, 0):
            figures["other status"] += 1
            failures.append("%s trial %d: exit status %d" % (signal_name, trial, status))
        for i, name in enumerate(outputs):
            path = os.path.join(out, name)
            figures["checked"] += 1
            if not os.path.exists(path):
                if i % 2 == 0:
                    figures["lost"] += 1
                    failures.append("%s trial %d: earlier version of %s lost" % (signal_name, trial, name))
                else:
                    figures["absent"] += 1
                continue
            with open(path, "rb") as f:
                data = f.read()
            if i % 2 == 0 and data == earlier_bytes(name):
                figures["earlier"] += 1
            elif hashlib.sha256(data).hexdigest() == complete[name]:
                figures["complete"] += 1
            else:
                figures["torn"] += 1
                failures.append("%s trial %d: %s is neither earlier nor complete (%d bytes)" %
                                (signal_name, trial, name, len(data)))
        after = {name for name in os.listdir(out) if ours.match(name)}
        figures["left hidden"] += len(after)
        figures["runs leaving ours"] += 1 if after else 0
        if signal_name == "INT" and after:
            failures.append("%s trial %d: %d of our files left" % (signal_name, trial, len(after)))
        # A run that wrote anything swept the folder first: nothing the run before left survives.
        wrote = any(os.path.exists(os.path.join(out, name)) and i % 2 == 1 for i, name in enumerate(outputs))
        stale = before & after if wrote else set()
        figures["stale after next run"] += len(stale)
        if stale:
            failures.append("%s trial %d: %d leftovers of an earlier run survived" % (signal_name, trial, len(stale)))
    # One last uninterrupted run clears the folder of whatever the last kill left.
    reset(out)
    status = run(out)
    left = [name for name in os.listdir(out) if ours.match(name)]
    if status != 0 or left:
        failures.append("%s: final run exit status %d, %d of our files left" % (signal_name, status, len(left)))
    for name in outputs:
        if digest(os.path.join(out, name)) != complete[name]:
            failures.append("%s: final run: %s differs from the clean run" % (signal_name, name))
    totals[signal_name] = figures

changed = [path for path in sources if digest(path) != sums[path]]
if changed:
    failures.append("%d sources changed" % len(changed))
print("crash: %d files, %d outputs each run (%s), -j %s, clean run %.2f s" %
      (count, len(outputs), ",".join(targets), jobs, clean_seconds))
for signal_name, f in totals.items():
    print("SIG%s: %d kills (%d runs finished first), %d outputs checked: %d complete, %d earlier, %d absent, "
          "%d torn, %d earlier versions lost" % (signal_name, f["kills"], f["finished first"], f["checked"],
                                                  f["complete"], f["earlier"], f["absent"], f["torn"], f["lost"]))
    print("  temporaries left by the signalled runs: %d in %d runs; left after the next run: %d%s" %
          (f["left hidden"], f["runs leaving ours"], f["stale after next run"],
           "; other exit statuses: %d" % f["other status"] if signal_name == "INT" else ""))
print("sources byte-identical: %d of %d" % (count - len(changed), count))
for text in failures[:30]:
    print("FAIL: " + text)
print("crash: " + ("passed" if not failures else "%d failures" % len(failures)))
sys.exit(1 if failures else 0)
PYTHON
