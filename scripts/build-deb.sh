#!/usr/bin/env bash
# scripts/build-deb.sh: builds the Debian package (kolvex_VERSION_ARCH.deb) from the source as
# it is now, committed or not, with dpkg-buildpackage, and checks it with lintian. Installs
# what the build needs from Debian first (as root).
#
# The source is copied out of the work tree first (git archive of its content), so the build
# never writes into it. The results are kept in build-deb/TREE/, TREE being the git hash of
# that content: running it again for the same source only prints the path. Only the newest
# result is kept. Prints the path of the .deb as its last line; the build log and lintian's
# report are beside it (build.log, lintian.txt). Fails when the build fails or lintian
# reports an error.
set -euo pipefail
source "$(dirname "$(readlink -f "${BASH_SOURCE[0]}")")/setup.sh"

cache="$KV_ROOT/build-deb"
mkdir -p "$cache"
# One build at a time per work tree.
exec 9>"$cache/.lock"
flock 9

# The content of the work tree (tracked files and new ones not ignored) as a git tree,
# through a scratch index so that the real one is not touched.
index=$(mktemp "$cache/index.XXXXXX")
work=""
cleanup() {
    rm -f "$index"
    [ -n "$work" ] && rm -rf "$work"
    return 0
}
trap cleanup EXIT
cp "$(git -C "$KV_ROOT" rev-parse --path-format=absolute --git-path index)" "$index" 2>/dev/null || rm -f "$index"
GIT_INDEX_FILE="$index" git -C "$KV_ROOT" add -A
tree=$(GIT_INDEX_FILE="$index" git -C "$KV_ROOT" write-tree)
result="$cache/$tree"

if [ ! -f "$result/done" ]; then
    kv_install_missing "${KV_PACKAGES[@]}" debhelper dpkg-dev lintian
    version=$(dpkg-parsechangelog -l "$KV_ROOT/debian/changelog" -S Version)
    work=$(mktemp -d "$cache/work.XXXXXX")
    mkdir "$work/kolvex-$version"
    git -C "$KV_ROOT" archive "$tree" | tar -x -C "$work/kolvex-$version"
    kv_say "building the Debian package kolvex $version (log: $result/build.log)"
    rm -rf "$result"
    mkdir -p "$result"
    if ! (cd "$work/kolvex-$version" &&
          DEB_BUILD_OPTIONS="parallel=${KOLVEX_JOBS:-$(nproc)} ${DEB_BUILD_OPTIONS:-}" \
              dpkg-buildpackage -us -uc -b) >"$result/build.log" 2>&1; then
        tail -n 40 "$result/build.log" >&2
        kv_say "the package build failed; the log is $result/build.log"
        exit 1
    fi
    mv "$work"/*.deb "$work"/*.buildinfo "$work"/*.changes "$result/"
    # Informational tags too, so the report lists everything lintian noticed.
    lintian_status=0
    lintian --info --display-info --fail-on error "$result"/*.changes >"$result/lintian.txt" 2>&1 ||
        lintian_status=$?
    if [ "$lintian_status" -ne 0 ]; then
        cat "$result/lintian.txt" >&2
        kv_say "lintian reports errors (status $lintian_status); see $result/lintian.txt"
        exit 1
    fi
    touch "$result/done"
    # Older results are of no further use.
    find "$cache" -mindepth 1 -maxdepth 1 -type d ! -name "$tree" ! -name 'work.*' -exec rm -rf {} +
fi

ls "$result"/kolvex_*.deb
