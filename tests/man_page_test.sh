#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Each program's manual page, made from its --help at build time, names every option
# that --help shows, renders without a warning of groff's and carries the version
# --version gives. The window's programs answer --help with no display at all.
# Arguments: the folder of the built pages, then the programs.
set -euo pipefail
man_dir=$1
shift
for program in "$@"; do
    name=$(basename "$program")
    page=$man_dir/$name.1.gz
    [ -f "$page" ] || { echo "$name: no manual page $page"; exit 1; }
    help=$(env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM "$program" --help)
    version=$("$program" --version)
    rendered=$(LC_ALL=C.UTF-8 MANWIDTH=200 man --warnings -l "$page" 2> "$man_dir/$name.warnings")
    if [ -s "$man_dir/$name.warnings" ]; then
        echo "$name: groff warns on its page:"
        cat "$man_dir/$name.warnings"
        exit 1
    fi
    # The options stand at the start of a line of the help: "  -o, --output <OUT>".
    options=$(grep -oE '^ +-[^ ]+(, --[^ ]+)?' <<< "$help" | tr ',' '\n' | tr -d ' ')
    [ -n "$options" ] || { echo "$name: no option found in its --help"; exit 1; }
    for option in $options; do
        grep -qE -- "(^|[^-[:alnum:]])$option([^-[:alnum:]]|\$)" <<< "$rendered" ||
            { echo "$name: $option is not in its manual page"; exit 1; }
    done
    # help2man takes the version from --version's line, "NAME VERSION".
    grep -qF "${version#"$name "}" <<< "$(head -n 1 <<< "$rendered")$(tail -n 1 <<< "$rendered")" ||
        { echo "$name: its page does not carry the version ($version)"; exit 1; }
done
echo "manual pages checked: $*"
