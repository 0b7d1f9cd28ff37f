#!/usr/bin/env bash
# make test-package: installs the package in a fresh Debian root, runs it and
# removes it again. Needs root (debootstrap, chroot, a private mount namespace).
#
#   packaging/test-package.sh BUILD    BUILD holds exactly one hvk-inventory_*.deb
#
# The root is made once with debootstrap --variant=minbase from the suite and
# the mirror of this machine's own apt sources, which the root then gets too,
# and kept in BUILD/test-root/cache; every run works on a fresh copy of it.
# Anything that goes wrong, a root that cannot be made included, fails the
# run with the reason.
set -euo pipefail

build=${1:?usage: test-package.sh BUILD}
top=$build/test-root
cache=$top/cache
run=$top/run
started=$SECONDS

fail() {
    echo "test-package: FAILED: $*" >&2
    exit 1
}
step() { echo "test-package: [$((SECONDS - started)) s] $*"; }

[[ $(id -u) -eq 0 ]] || fail "needs root: debootstrap, chroot and mount do"
shopt -s nullglob
debs=("$build"/hvk-inventory_*.deb)
shopt -u nullglob
[[ ${#debs[@]} -eq 1 ]] || fail "expected one hvk-inventory_*.deb in $build, found ${#debs[@]}"
deb=${debs[0]}

# The first deb source of this machine that is a release suite (not its
# -updates, -security or -backports companion): "suite mirror".
host_suite_and_mirror() {
    {
        # One-line form: deb [options] URI suite components...
        cat /etc/apt/sources.list /etc/apt/sources.list.d/*.list 2>/dev/null |
            sed -E 's/\[[^]]*\]//' |
            awk '$1 == "deb" { print $3, $2 }' || true
        # deb822 form: stanzas of Types, URIs, Suites (Enabled: no skips one).
        for file in /etc/apt/sources.list.d/*.sources; do
            [[ -f $file ]] || continue
            awk 'BEGIN { RS = ""; FS = "\n" }
                 {
                     types = uris = suites = ""; enabled = "yes"
                     for (i = 1; i <= NF; ++i) {
                         if ($i ~ /^[ \t]*#/) continue
                         split($i, kv, ":[ \t]*")
                         key = tolower(kv[1]); value = substr($i, length(kv[1]) + 2)
                         sub(/^[ \t]+/, "", value)
                         if (key == "types") types = value
                         else if (key == "uris") uris = value
                         else if (key == "suites") suites = value
                         else if (key == "enabled") enabled = tolower(value)
                     }
                     if (enabled == "no" || (" " types " ") !~ / deb /) next
                     split(uris, u, /[ \t]+/); n = split(suites, s, /[ \t]+/)
                     for (j = 1; j <= n; ++j) print s[j], u[1]
                 }' "$file"
        done
    } | awk '$1 !~ /[-\/](updates|security|backports|proposed-updates)$/ { print; exit }'
}

# Runs a command inside the copy, in a mount namespace of its own with /proc
# mounted, and with a plain environment.
in_root() {
    unshare --mount --propagation private -- sh -ec '
        root=$1; shift
        mount -t proc proc "$root/proc"
        exec chroot "$root" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LC_ALL=C \
            DEBIAN_FRONTEND=noninteractive "$@"' sh "$run" "$@"
}

# This machine's apt access settings that reaching its mirror may need.
host_apt_settings() {
    apt-config dump | grep -E '^Acquire::(https?::Proxy|Check-Valid-Until|Check-Date) ' || true
}

make_cache() {
    local suite mirror key
    read -r suite mirror < <(host_suite_and_mirror) ||
        fail "cannot make the Debian root: no deb source in /etc/apt/sources.list{,.d}"
    key="$suite $mirror $(dpkg --print-architecture)"
    if [[ -f $top/cache.key && $(cat "$top/cache.key") == "$key" ]]; then return; fi
    step "making the Debian root: debootstrap --variant=minbase $suite $mirror"
    rm -rf "$cache" "$top/cache.key"
    mkdir -p "$top"
    local proxy
    proxy=$(apt-config dump | sed -nE 's/^Acquire::http::Proxy "(.*)";$/\1/p')
    if ! http_proxy=${proxy:-${http_proxy:-}} debootstrap --variant=minbase \
        --keyring=/usr/share/keyrings/debian-archive-keyring.gpg \
        "$suite" "$cache" "$mirror" >"$top/debootstrap.log" 2>&1; then
        fail "cannot make the Debian root: debootstrap $suite $mirror failed:
$(tail -n 5 "$top/debootstrap.log" | sed 's/^/    /')
    (whole log: $top/debootstrap.log)"
    fi
    # The same sources as this machine, not debootstrap's one line.
    rm -f "$cache/etc/apt/sources.list"
    cp /etc/apt/sources.list "$cache/etc/apt/" 2>/dev/null || true
    for file in /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; do
        [[ -f $file ]] && cp "$file" "$cache/etc/apt/sources.list.d/"
    done
    host_apt_settings >"$cache/etc/apt/apt.conf.d/99host-access"
    echo "$key" >"$top/cache.key"
}

# Every path of the copy outside the kernel's, apt's and dpkg's own state.
snapshot() {
    in_root find / -xdev \( -path /proc -o -path /dev -o -path /sys -o -path /run \
        -o -path /tmp -o -path /var/cache -o -path /var/log -o -path /var/lib/apt \
        -o -path /var/lib/dpkg \) -prune -o -print | LC_ALL=C sort
}

package_status() {
    in_root dpkg-query -W -f '${db:Status-Status}' hvk-inventory 2>/dev/null || echo not-installed
}

expect_equal() {  # what, expected, actual
    [[ "$2" == "$3" ]] || fail "$1:
--- expected
$2
--- got
$3"
}

make_cache
step "fresh copy of the root ($(du -sh "$cache" | cut -f1))"
rm -rf "$run"
cp -a "$cache" "$run"
cp -L /etc/resolv.conf "$run/etc/resolv.conf"
cp "$deb" "$run/tmp/"
before=$(snapshot)
packages_before=$(in_root dpkg-query -W -f '${Package}\n' | LC_ALL=C sort)

step "apt-get install ./$(basename "$deb")"
in_root apt-get update -q >"$top/apt.log" 2>&1 || fail "apt-get update: $(tail -n 5 "$top/apt.log")"
in_root apt-get install -y -q --no-install-recommends "/tmp/$(basename "$deb")" >>"$top/apt.log" 2>&1 ||
    fail "apt-get install: $(tail -n 10 "$top/apt.log")"
expect_equal "package status after install" installed "$(package_status)"

step "the package's docs"
readme=/usr/share/doc/hvk-inventory/README.Debian
in_root grep -q 'subjectAltName=DNS:.*IP:127.0.0.1' "$readme" ||
    fail "$readme is missing or makes no certificate with subjectAltName"
description=$(dpkg-deb -f "$deb" Description)
for word in table json jsonl mof csv libprocess.pi.so libunixprocess.pi.so libsystem.pi.so; do
    grep -qw -- "$word" <<<"$description" || fail "the package Description does not name $word"
done

multiarch=$(dpkg-architecture -a "$(dpkg-deb -f "$deb" Architecture)" -qDEB_HOST_MULTIARCH 2>/dev/null)
plugins=/usr/lib/$multiarch/hvk-inventory/plugins

step "hvk-inventory --list-plugins"
listing=$(in_root hvk-inventory --list-plugins 2>"$top/inventory.err") ||
    fail "hvk-inventory --list-plugins failed: $(tail -n 5 "$top/inventory.err")"
# A row per plug-in: its name first, its file last.
listed() { awk -v name="$1" -v file="$2" '$1 == name && $NF == file { found = 1 } END { exit !found }' <<<"$listing"; }
listed Process "$plugins/libprocess.pi.so" ||
    fail "--list-plugins does not list $plugins/libprocess.pi.so:
$listing"

step "hvk-inventory --format json"
expect_equal "--format json --pid 1 --properties Handle" \
    '[
{"class":"ZORQM_Process","properties":{"Handle":"1"}}
]' "$(in_root hvk-inventory --format json --pid 1 --properties Handle 2>"$top/inventory.err")"
# Processes that end during the scan are reported on standard error.
inventory=$(in_root hvk-inventory --format json 2>"$top/inventory.err") ||
    fail "hvk-inventory --format json failed: $(tail -n 5 "$top/inventory.err")"
count=$(grep -c '^{"class":"ZORQM_Process","properties":{' <<<"$inventory" || true)
[[ ${inventory:0:1} == "[" && ${inventory: -1} == "]" && $count -ge 2 ]] ||
    fail "the json inventory is not an array of ZORQM_Process instances ($count found)"
step "  $count instances"

# The second plug-in's class, once the package holds it.
if in_root dpkg -L hvk-inventory | grep -qx "$plugins/libunixprocess.pi.so"; then
    listed UnixProcess "$plugins/libunixprocess.pi.so" ||
        fail "--list-plugins does not list $plugins/libunixprocess.pi.so:
$listing"
    step "hvk-inventory --class ZORQM_UnixProcess"
    unix=$(in_root hvk-inventory --class ZORQM_UnixProcess --pid 1 --format jsonl \
        2>"$top/inventory.err")
    grep -q '^{"class":"ZORQM_UnixProcess","properties":{.*"Handle":"1"' <<<"$unix" ||
        fail "--class ZORQM_UnixProcess --pid 1 gave: $unix"
else
    step "skipped --class ZORQM_UnixProcess: the package holds no libunixprocess.pi.so"
fi

listed System "$plugins/libsystem.pi.so" ||
    fail "--list-plugins does not list $plugins/libsystem.pi.so:
$listing"
expect_equal "plug-ins listed" 3 "$(($(wc -l <<<"$listing") - 1))"
step "hvk-inventory --class CIM_OperatingSystem"
os=$(in_root hvk-inventory --class CIM_OperatingSystem --format jsonl 2>"$top/inventory.err") ||
    fail "--class CIM_OperatingSystem failed: $(tail -n 5 "$top/inventory.err")"
[[ $(wc -l <<<"$os") == 1 ]] && grep -q '^{"class":"CIM_OperatingSystem","properties":{.*"OSType":36' <<<"$os" ||
    fail "--class CIM_OperatingSystem gave: $os"

# What the dependencies brought along may stay; nothing of the package may.
packages_after=$(in_root dpkg-query -W -f '${Package}\n' | LC_ALL=C sort)
dependencies=$(comm -13 <(echo "$packages_before") <(echo "$packages_after") | grep -vx hvk-inventory || true)
dependency_files=$(for p in $dependencies; do in_root dpkg -L "$p"; done | LC_ALL=C sort -u)
# Paths that appeared since the fresh copy and belong to no dependency.
left_over() {
    comm -13 <(echo "$before") <(snapshot) | comm -23 - <(echo "$dependency_files")
}
removed_from_base() {
    comm -23 <(echo "$before") <(snapshot)
}

step "dpkg -r hvk-inventory"
in_root dpkg -r hvk-inventory >>"$top/apt.log" 2>&1 || fail "dpkg -r: $(tail -n 5 "$top/apt.log")"
expect_equal "package status after dpkg -r" config-files "$(package_status)"
expect_equal "what dpkg -r leaves" /etc/default/hvk-inventory "$(left_over)"
expect_equal "what dpkg -r took that was not the package's" "" "$(removed_from_base)"

step "dpkg --purge hvk-inventory"
in_root dpkg --purge hvk-inventory >>"$top/apt.log" 2>&1 || fail "dpkg --purge: $(tail -n 5 "$top/apt.log")"
expect_equal "package status after dpkg --purge" not-installed "$(package_status)"
expect_equal "what dpkg --purge leaves" "" "$(left_over)"
expect_equal "what dpkg --purge took that was not the package's" "" "$(removed_from_base)"
expect_equal "dpkg's records of the package after --purge" "" \
    "$(in_root sh -c 'ls /var/lib/dpkg/info/hvk-inventory.* 2>/dev/null' || true)"

# The units, with systemd (and man, for the units' Documentation=) in the
# root; systemd does not run there, so nothing starts.
step "apt-get install systemd man-db ./$(basename "$deb")"
in_root apt-get install -y -q --no-install-recommends systemd man-db \
    "/tmp/$(basename "$deb")" >>"$top/apt.log" 2>&1 ||
    fail "apt-get install systemd: $(tail -n 10 "$top/apt.log")"
units=(/usr/lib/systemd/system/hvk-inventory.socket /usr/lib/systemd/system/hvk-inventory.service)
step "systemd-analyze verify ${units[*]}"
verify=$(in_root systemd-analyze verify "${units[@]}" 2>&1) || fail "systemd-analyze verify: $verify"
[[ -z $verify ]] || fail "systemd-analyze verify warns: $verify"
security=$(in_root systemd-analyze security --offline=true "${units[1]}" 2>&1) ||
    fail "systemd-analyze security: $security"
exposure=$(sed -nE 's/.*Overall exposure level for [^:]*: ([0-9.]+ [A-Z]+).*/\1/p' <<<"$security")
[[ -n $exposure ]] || fail "systemd-analyze security gave no exposure level: $security"
step "  exposure of hvk-inventory.service (systemd-analyze security --offline=true): $exposure"

# What an administrator's systemctl enable made goes with the purge.
with_systemd=$(snapshot)
in_root systemctl enable hvk-inventory.socket >>"$top/apt.log" 2>&1 || fail "systemctl enable failed"
in_root test -L /etc/systemd/system/sockets.target.wants/hvk-inventory.socket ||
    fail "systemctl enable hvk-inventory.socket made no link"
step "dpkg --purge hvk-inventory, its socket enabled"
in_root dpkg --purge hvk-inventory >>"$top/apt.log" 2>&1 || fail "dpkg --purge: $(tail -n 5 "$top/apt.log")"
expect_equal "what dpkg --purge leaves of the enabled socket" "" \
    "$(comm -13 <(echo "$with_systemd") <(snapshot))"

rm -rf "$run"
step "passed in $((SECONDS - started)) s"
