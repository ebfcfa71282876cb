#!/usr/bin/env bash
# The layering check: a folder of the library includes only its own headers and those of
# the folders below it (the table), so that each layer builds and reads without the ones
# above.  Every #include "folder/..." of a source or header in a folder of the table is
# checked; python/, tests/, bench/ and examples/ are not.  An include that the table does
# not allow fails, naming its file and line, unless the file and header stand in the
# exceptions below.
#
#     scripts/check_layers.sh [ROOT]     (ROOT: the tree to check, by default this one)
set -euo pipefail

# Which folders each folder may include besides itself.
declare -A MAY_INCLUDE=(
  [core]=""
  [beam]="core"
  [src-numtools]="core"
  [element]="core beam src-numtools"
  [magnets]="core beam src-numtools element"
  [rf]="core beam src-numtools element"
  [fieldmaps]="core beam src-numtools element"
  [spacecharge]="core beam src-numtools element"
  [matter]="core beam src-numtools element"
  [wakefields]="core beam src-numtools element rf"
  [plasma]="core beam src-numtools element fieldmaps"
  [laser]="core beam src-numtools element"
  # Beam lines nest in one another: a lattice may hold a volume and a volume a lattice.
  [lattice]="core beam src-numtools element magnets rf fieldmaps spacecharge wakefields matter plasma laser volume"
  [volume]="core beam src-numtools element magnets rf fieldmaps spacecharge wakefields matter plasma laser lattice"
)

# Includes the table does not allow that are accepted for now, one "file header" per line.
EXCEPTIONS=(
)

root="${1:-$(dirname "$0")/..}"
cd "$root"

excepted() {
  local entry
  for entry in "${EXCEPTIONS[@]}"; do
    [ "$entry" = "$1 $2" ] && return 0
  done
  return 1
}

failures=0
for folder in $(printf '%s\n' "${!MAY_INCLUDE[@]}" | sort); do
  [ -d "$folder" ] || continue
  allowed=" $folder ${MAY_INCLUDE[$folder]} "
  # file:line:text of every quoted include of the folder's sources and headers
  while IFS= read -r found; do
    file="${found%%:*}"
    rest="${found#*:}"
    number="${rest%%:*}"
    [[ "${rest#*:}" =~ ^[[:space:]]*#[[:space:]]*include[[:space:]]*\"([^\"]+)\" ]] || continue
    header="${BASH_REMATCH[1]}"
    [[ "$header" == */* ]] || continue
    target="${header%%/*}"
    # Only the tree's own folders are layers: "gtest/gtest.h" and the like are not.
    [ -n "${MAY_INCLUDE[$target]+set}" ] || [ -d "$target" ] || continue
    [[ "$allowed" == *" $target "* ]] && continue
    excepted "$file" "$header" && continue
    echo "$file:$number: includes $header from a higher layer or a sibling folder" \
         "($folder/ may include ${MAY_INCLUDE[$folder]:-nothing but itself})" >&2
    failures=$((failures + 1))
  done < <(grep -rnE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' "$folder" \
             --include='*.hh' --include='*.h' --include='*.hpp' --include='*.cpp' --include='*.cc' | sort -t: -k1,1 -k2,2n)
done

if [ "$failures" -gt 0 ]; then
  echo "check_layers: $failures include(s) against the layers" >&2
  exit 1
fi
echo "check_layers: every include keeps to the layers"
