#!/usr/bin/env bash
# Regenerates docs/STRUCTURE.md: one line per source file, taken from the
# line each file opens with.
set -euo pipefail
cd "$(dirname "$0")/.."
{
  echo "# Source layout"
  echo
  echo "One line per file, from the comment it opens with (regenerate with \`tools/structure.sh\`)."
  dir=""
  git ls-files | grep -E '\.(h|cpp|c|mjs|cmake|sh|py)$|^tools/lorv-chunked$' | grep -v '^tests/data/' |
    awk '{ d = $0; sub(/\/[^\/]*$/, "", d); print d "\t" $0 }' | sort | cut -f2 | while read -r f; do
    d=$(dirname "$f")
    if [ "$d" != "$dir" ]; then
      dir=$d
      printf '\n## `%s/`\n\n' "$d"
    fi
    line=$(grep -m1 -vE '^(#!|\s*$)' "$f" | sed -E 's#^\s*(//+|/\*+|\#+|\"\"\") ?##; s# ?(\*/|\"\"\")\s*$##')
    printf -- '- `%s`: %s\n' "$(basename "$f")" "$line"
  done
} > docs/STRUCTURE.md
