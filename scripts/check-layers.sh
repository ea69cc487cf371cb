#!/usr/bin/env bash
# Keeps dependencies pointing down: every folder under src/ has a layer rank,
# and a file may include our headers only from folders of the same or a lower
# rank. Two more rules keep the layers honest: two folders never include each
# other, and sibling tasks (providers/sim, providers/modbus, bridges/mqtt, ...)
# share code only through a lower folder such as providers/common.
# Usage: scripts/check-layers.sh [SRC_DIR]   (exit 0 clean, 1 violations)
set -euo pipefail
SRC=${1:-"$(dirname "$0")/../src"}

declare -A RANK=(
  [kernel]=1
  [diag]=2 [files]=2 [datetime]=2
  [convert]=3 [appdesc]=3 [providers/common]=3
  [runtime]=4 [providers/sim]=4 [providers/modbus]=4 [bridges/mqtt]=4
  [mci]=5
  [datasource]=6
  [loader]=7
  [app]=8
  [cli]=9
)

# The layer folder a path below src/ belongs to ("" when none).
folder_of() {
  local first=${1%%/*} rest=${1#*/}
  local second=${rest%%/*}
  if [[ -n ${RANK["$first/$second"]+x} ]]; then
    echo "$first/$second"
  elif [[ -n ${RANK[$first]+x} ]]; then
    echo "$first"
  fi
}

status=0
declare -A EDGE=()
fail() { echo "$1"; status=1; }

while IFS= read -r file; do
  rel=${file#"$SRC"/}
  own=$(folder_of "$rel")
  if [[ -z $own ]]; then
    fail "src/$rel: folder $(dirname "$rel") has no layer rank (see design.md, section 2)"
    continue
  fi
  while IFS=: read -r line header; do
    inc=$(folder_of "$header")
    [[ -z $inc || $inc == "$own" ]] && continue
    EDGE["$own>$inc"]="src/$rel:$line"
    if ((RANK[$inc] > RANK[$own])); then
      fail "src/$rel:$line: $own (rank ${RANK[$own]}) includes \"$header\" of $inc (rank ${RANK[$inc]})"
    elif [[ ${own%/*} != "$own" && ${own%/*} == "${inc%/*}" && ${inc#*/} != common ]]; then
      fail "src/$rel:$line: $own includes \"$header\" of its sibling $inc"
    fi
  done < <(grep -nE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"[^"]+"' "$file" |
           sed -E 's/^([0-9]+):.*"([^"]+)".*/\1:\2/')
done < <(find "$SRC" -type f \( -name '*.h' -o -name '*.cc' \) | sort)

for edge in "${!EDGE[@]}"; do
  a=${edge%>*} b=${edge#*>}
  if [[ -n ${EDGE["$b>$a"]+x} && $a < $b ]]; then
    fail "${EDGE[$edge]}: $a and $b include each other (also ${EDGE["$b>$a"]})"
  fi
done

if ((status == 0)); then echo "check-layers: every include points down"; fi
exit $status
