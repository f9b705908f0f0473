#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# The service units pass systemd-analyze verify (run on copies whose ExecStart names the
# programs just built), and the Debian package holds the programs, the units, the
# conffiles, the manual pages and the changelog, makes the users at install, handles the
# units as debhelper would and passes lintian with no error and no warning.
# Arguments: the source folder, the build folder, the built duskel_logger and
# duskel_collector.
set -euo pipefail
source_dir=$1 build_dir=$2 logger=$3 collector=$4
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# verify UNIT [AS]: the unit's warnings fail it, but for its user, which exists only once
# the package is installed; one on a line of the unit (a misspelt key) names the unit
# too. AS is the instance name to verify a template by.
verify() {
    local unit=$1 as=${2:-$1}
    sed -e "s|^ExecStart=/usr/bin/duskel_logger|ExecStart=$logger|" \
        -e "s|^ExecStart=/usr/bin/duskel_collector|ExecStart=$collector|" \
        "$source_dir/dist/$unit" > "$work/$unit"
    systemd-analyze verify "$work/$as" 2> "$work/verify.txt" || { cat "$work/verify.txt"; exit 1; }
    if grep -v -e 'duskel' -e '^$' "$work/verify.txt" || grep -E '\.service:[0-9]+:' "$work/verify.txt"; then
        echo "systemd-analyze verify warned for $as"
        exit 1
    fi
}
hardening() { sed -n '/^ProtectSystem=/,/^$/p' "$source_dir/dist/$1"; }
# The units' Documentation= names pages that verify looks up with man: the built ones.
mkdir -p "$work/man/man1" "$work/man/man5"
cp "$build_dir"/dist/man/*.1.gz "$work/man/man1/"
cp "$build_dir"/dist/man/*.5.gz "$work/man/man5/"
export MANPATH=$work/man

if command -v systemd-analyze >/dev/null; then
    verify duskel-logger.service
    # The template, through an instance of it: one logger per meter.
    verify duskel-logger@.service duskel-logger@zenith.service
    verify duskel-collector.service
else
    echo "systemd-analyze not found: the units are not verified"
fi
grep -qx 'ExecStart=/usr/bin/duskel_logger --config /etc/duskel/%i.conf' "$source_dir/dist/duskel-logger@.service" ||
    { echo "the template does not read /etc/duskel/NAME.conf"; exit 1; }
grep -qx 'StateDirectory=duskel/%i' "$source_dir/dist/duskel-logger@.service" ||
    { echo "the template keeps no state folder of its own"; exit 1; }
# The collector runs as a user of its own, in a state folder of its own, and is
# restarted when it fails.
for line in 'User=duskel-collector' 'StateDirectory=duskel-collector' 'Restart=on-failure' \
    'WorkingDirectory=/var/lib/duskel-collector'; do
    grep -qx "$line" "$source_dir/dist/duskel-collector.service" || { echo "the collector's unit lacks $line"; exit 1; }
done
grep -q '^ExecStart=/usr/bin/duskel_collector --config /etc/duskel/collector.conf ' \
    "$source_dir/dist/duskel-collector.service" || { echo "the collector's unit reads no collector.conf"; exit 1; }
# The same hardening as the single logger's unit.
for unit in duskel-logger@.service duskel-collector.service; do
    if [ -z "$(hardening "$unit")" ] || ! diff <(hardening duskel-logger.service) <(hardening "$unit"); then
        echo "the hardening of $unit differs from the logger's"
        exit 1
    fi
done

(cd "$build_dir" && cpack -G DEB -B "$work/package" >/dev/null)
deb=$(ls "$work"/package/duskel-reader_*.deb)
contents=$(dpkg-deb -c "$deb")
for path in ./usr/bin/duskel_logger ./usr/bin/duskel_meter_sim ./usr/bin/duskel_collector ./usr/bin/duskel_reader \
    ./usr/bin/duskel_reader_sim ./usr/bin/duskel_chart \
    ./lib/systemd/system/duskel-logger.service ./lib/systemd/system/duskel-logger@.service \
    ./lib/systemd/system/duskel-collector.service ./etc/duskel/logger.conf ./etc/duskel/collector.conf \
    ./usr/share/doc/duskel-reader/copyright ./usr/share/doc/duskel-reader/changelog.Debian.gz \
    ./usr/share/man/man5/duskel-logger.conf.5.gz ./usr/share/man/man5/duskel-collector.conf.5.gz; do
    grep -q " $path\$" <<< "$contents" || { echo "missing in the package: $path"; exit 1; }
done
for program in duskel_reader duskel_reader_sim duskel_logger duskel_collector duskel_chart duskel_meter_sim; do
    grep -q " ./usr/share/man/man1/$program.1.gz\$" <<< "$contents" || { echo "no manual page of $program"; exit 1; }
done

dpkg-deb -e "$deb" "$work/control"
for conffile in /etc/duskel/logger.conf /etc/duskel/collector.conf; do
    grep -qx "$conffile" "$work/control/conffiles" || { echo "$conffile is no conffile"; exit 1; }
done
grep -q 'adduser --system --group --home /var/lib/duskel ' "$work/control/postinst" ||
    { echo "postinst makes no user duskel"; exit 1; }
grep -q 'adduser duskel dialout' "$work/control/postinst" || { echo "the user is not put in dialout"; exit 1; }
grep -q 'adduser --system --group --home /var/lib/duskel-collector ' "$work/control/postinst" ||
    { echo "postinst makes no user duskel-collector"; exit 1; }
grep -q 'dpkg-statoverride --update --add root duskel-collector 0640 /etc/duskel/collector.conf' \
    "$work/control/postinst" || { echo "the collector's credentials are readable by all"; exit 1; }
grep -q "deb-systemd-invoke stop .*'duskel-logger@\*.service'" "$work/control/prerm" ||
    { echo "prerm leaves the loggers of each meter running"; exit 1; }
grep -q 'deb-systemd-helper purge' "$work/control/postrm" || { echo "a purge leaves the units' links"; exit 1; }
# Not enabled on install: enabled again only where it was before an upgrade.
if grep -E 'systemctl( --system)? (enable|start)|deb-systemd-invoke (start|restart)' "$work/control/postinst"; then
    echo "postinst starts or enables a unit"
    exit 1
fi
grep -q 'deb-systemd-helper --quiet was-enabled' "$work/control/postinst" ||
    { echo "an upgrade does not keep an enabled unit enabled"; exit 1; }

dpkg-deb -x "$deb" "$work/root"
grep -qx 'License: GPL-3.0-or-later' "$work/root/usr/share/doc/duskel-reader/copyright" ||
    { echo "the copyright file names no licence"; exit 1; }
# The changelog's newest entry is this package's version.
version=$(dpkg-deb -f "$deb" Version)
zcat "$work/root/usr/share/doc/duskel-reader/changelog.Debian.gz" | head -n 1 | grep -qF "duskel-reader ($version)" ||
    { echo "the changelog's newest entry is not $version"; exit 1; }
# The pages as man shows them once installed.
LC_ALL=C.UTF-8 MANWIDTH=80 man -l "$work/root/usr/share/man/man1/duskel_logger.1.gz" | grep -q '^ *duskel_logger - ' ||
    { echo "man duskel_logger shows no page"; exit 1; }
LC_ALL=C.UTF-8 MANWIDTH=80 man -l "$work/root/usr/share/man/man5/duskel-logger.conf.5.gz" |
    grep -q '^ *duskel-logger.conf - ' || { echo "man 5 duskel-logger.conf shows no page"; exit 1; }

if command -v lintian >/dev/null; then
    "$source_dir/scripts/lint-package" "$deb"
else
    echo "lintian not found: the package is not checked (scripts/test installs it)"
    exit 77
fi
echo "package and units checked"
