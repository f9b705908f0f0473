#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# The station logger's service unit passes systemd-analyze verify (run on a copy whose
# ExecStart names the program just built), and the Debian package holds the program,
# the unit and the conffile, with the user made at install.
# Arguments: the source folder, the build folder, the built duskel_logger.
set -euo pipefail
source_dir=$1 build_dir=$2 logger=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

if command -v systemd-analyze >/dev/null; then
    sed "s|^ExecStart=/usr/bin/duskel_logger|ExecStart=$logger|" \
        "$source_dir/dist/duskel-logger.service" > "$work/duskel-logger.service"
    # It warns for the user, which exists only once the package is installed; any other
    # warning fails the test too, and so does one on a line of the unit (a misspelt key),
    # which names the unit too.
    systemd-analyze verify "$work/duskel-logger.service" 2> "$work/verify.txt" || { cat "$work/verify.txt"; exit 1; }
    if grep -v -e 'duskel' -e '^$' "$work/verify.txt" || grep -E '\.service:[0-9]+:' "$work/verify.txt"; then
        echo "systemd-analyze verify warned"
        exit 1
    fi
    # The template, through an instance of it: one logger per meter.
    sed "s|^ExecStart=/usr/bin/duskel_logger|ExecStart=$logger|" \
        "$source_dir/dist/duskel-logger@.service" > "$work/duskel-logger@.service"
    systemd-analyze verify "$work/duskel-logger@zenith.service" 2> "$work/verify-template.txt" ||
        { cat "$work/verify-template.txt"; exit 1; }
    if grep -v -e 'duskel' -e '^$' "$work/verify-template.txt" ||
        grep -E '\.service:[0-9]+:' "$work/verify-template.txt"; then
        echo "systemd-analyze verify warned for the template"
        exit 1
    fi
    grep -qx 'ExecStart=/usr/bin/duskel_logger --config /etc/duskel/%i.conf' "$source_dir/dist/duskel-logger@.service" ||
        { echo "the template does not read /etc/duskel/NAME.conf"; exit 1; }
    grep -qx 'StateDirectory=duskel/%i' "$source_dir/dist/duskel-logger@.service" ||
        { echo "the template keeps no state folder of its own"; exit 1; }
    # The same hardening as the single logger's unit.
    diff <(sed -n '/^ProtectSystem=/,/^$/p' "$source_dir/dist/duskel-logger.service") \
        <(sed -n '/^ProtectSystem=/,/^$/p' "$source_dir/dist/duskel-logger@.service") ||
        { echo "the template's hardening differs"; exit 1; }
else
    echo "systemd-analyze not found: the unit is not verified"
fi

(cd "$build_dir" && cpack -G DEB -B "$work/package" >/dev/null)
deb=$(ls "$work"/package/duskel-reader_*.deb)
contents=$(dpkg-deb -c "$deb")
for path in ./usr/bin/duskel_logger ./usr/bin/duskel_meter_sim ./usr/bin/duskel_collector ./usr/bin/duskel_reader ./lib/systemd/system/duskel-logger.service ./lib/systemd/system/duskel-logger@.service ./etc/duskel/logger.conf ./usr/share/doc/duskel-reader/copyright; do
    grep -q " $path\$" <<< "$contents" || { echo "missing in the package: $path"; exit 1; }
done
dpkg-deb -e "$deb" "$work/control"
grep -qx /etc/duskel/logger.conf "$work/control/conffiles" || { echo "logger.conf is no conffile"; exit 1; }
grep -q 'adduser --system' "$work/control/postinst" || { echo "postinst makes no user"; exit 1; }
grep -q 'adduser duskel dialout' "$work/control/postinst" || { echo "the user is not put in dialout"; exit 1; }
grep -q "duskel-logger@\*.service" "$work/control/prerm" || { echo "prerm leaves the loggers of each meter running"; exit 1; }
# Installed in place of the unit: not enabled on install.
! grep -q 'systemctl enable' "$work/control/postinst"
dpkg-deb --fsys-tarfile "$deb" | tar -xO ./usr/share/doc/duskel-reader/copyright | grep -qx 'License: GPL-3.0-or-later' ||
    { echo "the copyright file names no licence"; exit 1; }
echo "package and unit checked"
