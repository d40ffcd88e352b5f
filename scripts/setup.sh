# Shared set-up for ./run, ./test and the bench scripts; source it, do not run it.
# Installs the Debian packages that are missing, configures a build tree once and builds it
# incrementally. Kept quiet when nothing changed so the commands start at once.

KV_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

# Everything the build, the tests (independent decoders and the offscreen GUI tests) and the
# fuzzer need. The CJK font lets the GUI tests render file names in Chinese and the metafile
# player draw Chinese text; the Liberation fonts stand in for the common Windows families with
# the same metrics. numpy runs the metafile corpus score. The packaging tools build and check
# the Debian package; the desktop's validators, the shells with bash-completion and
# nautilus-python's bindings check the files installed beside the programs.
KV_PACKAGES=(
    build-essential cmake ninja-build pkg-config libgtest-dev
    qt6-base-dev qt6-webengine-dev qt6-qpa-plugins qt6-tools-dev qt6-l10n-tools qt6-translations-l10n
    libcairo2-dev libopenjp2-7-dev libjpeg-dev libpng-dev libdeflate-dev libtiff-dev libmng-dev libraw-dev liblcms2-dev zlib1g-dev libjbig-dev libimagequant-dev libexiv2-dev nettle-dev
    clang-14 libfuzzer-14-dev libclang-rt-14-dev
    imagemagick python3-pil netpbm libtiff-tools libjpeg-turbo-progs giflib-tools libopenjp2-tools
    pngcheck exiv2 libimage-exiftool-perl libraw-bin jbigkit-bin libwmf-bin graphicsmagick parallel appstream libcli11-dev nlohmann-json3-dev
    xvfb xauth xdotool fonts-arphic-uming fonts-dejavu-core
    libfontconfig-dev libfreetype-dev fonts-liberation2 python3-numpy
    debhelper dpkg-dev lintian desktop-file-utils shared-mime-info bash-completion zsh python3-gi gir1.2-nautilus-4.0
    libwebp-dev libheif-dev libavif-dev libjxl-dev webp libavif-bin libheif-examples libjxl-tools
)

kv_say() { echo "kolvex: $*" >&2; }

# Prints the packages of "$@" that are not installed, one per line.
kv_missing_packages() {
    local installed
    # dpkg-query fails for packages it has never heard of; those are simply missing.
    installed=$( (dpkg-query -W -f='${Package} ${db:Status-Abbrev}\n' "$@" 2>/dev/null || true) |
                awk '$2 == "ii" { print $1 }')
    local package
    for package in "$@"; do
        grep -qxF "$package" <<<"$installed" || echo "$package"
    done
}

# Installs the packages of "$@" that are missing; apt-get update runs only when one is.
kv_install_missing() {
    local missing
    mapfile -t missing < <(kv_missing_packages "$@")
    [ "${#missing[@]}" -eq 0 ] && return 0
    local sudo=()
    if [ "$(id -u)" -ne 0 ]; then
        command -v sudo >/dev/null || { kv_say "need root to install: ${missing[*]}"; return 1; }
        sudo=(sudo)
    fi
    kv_say "installing ${missing[*]}"
    "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -q || return 1
    "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q "${missing[@]}" || return 1
}

# kv_configure DIR [CMAKE ARGS...]: configures DIR (relative to the repo) with Ninja, but only
# when it has never been configured or was configured with other arguments. Ninja re-runs
# CMake by itself when a CMakeLists.txt or a glob changes.
kv_configure() {
    local dir="$KV_ROOT/$1"
    shift
    local stamp="$dir/.kolvex-configure-args"
    # The optional subdirectories are picked up at configure time only, so a tree configured
    # before one appeared is configured again.
    local wanted="$* |"
    local optional
    for optional in app fuzz bench; do
        [ -f "$KV_ROOT/$optional/CMakeLists.txt" ] && wanted+=" $optional"
    done
    if [ -f "$dir/build.ninja" ] && [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$wanted" ]; then
        return 0
    fi
    # A tree configured by another generator cannot be switched in place.
    if [ -f "$dir/CMakeCache.txt" ] && ! grep -q '^CMAKE_GENERATOR:INTERNAL=Ninja$' "$dir/CMakeCache.txt"; then
        rm -rf "$dir/CMakeCache.txt" "$dir/CMakeFiles"
    fi
    kv_say "configuring $(basename "$dir")"
    mkdir -p "$dir"
    if ! cmake -S "$KV_ROOT" -B "$dir" -G Ninja "$@" >"$dir/configure.log" 2>&1; then
        cat "$dir/configure.log" >&2
        kv_say "configuring $dir failed"
        return 1
    fi
    printf '%s' "$wanted" >"$stamp"
}

# kv_build DIR [TARGET...]: incremental build; silent when there is nothing to do.
kv_build() {
    local dir="$KV_ROOT/$1"
    shift
    local targets=()
    [ "$#" -gt 0 ] && targets=(--target "$@")
    local jobs=${KOLVEX_JOBS:-$(nproc)}
    cmake --build "$dir" -j "$jobs" "${targets[@]}" 2>&1 |
        { grep --line-buffered -v -E '^(ninja: no work to do\.|ninja: Entering directory .*|\[[0-9]+/[0-9]+\] Re-checking globbed directories\.\.\.)$' >&2 || true; }
    local status=("${PIPESTATUS[@]}")
    if [ "${status[0]}" -ne 0 ]; then
        kv_say "build of $dir failed"
        return 1
    fi
    return 0
}

# kv_has_target DIR TARGET: whether the configured tree DIR knows TARGET. Asked of ninja
# directly: piping its target list into an early-exiting reader (grep -q) under pipefail
# fails whenever ninja is still writing when the reader exits.
kv_has_target() {
    ninja -C "$KV_ROOT/$1" -t query "$2" >/dev/null 2>&1
}
