#!/usr/bin/env bash
# Include direction: each top-level folder may include only the folders below it, so that the
# library never reaches into the program, dsp and core never into the encoder, and input, output
# and filters never into the front end. Inside the encoder, the role folders below the pipeline
# (entropy coding, reconstruction, motion search, lookahead, rate control, threads) never include
# the pipeline's state (encoder/state.h): what they work on is handed to them. Prints every wrong
# include; exits 1 when there is one.
# Usage: include_direction.sh [ROOT]   (default: the source tree)
set -euo pipefail
root=${1:-$(cd "$(dirname "$0")/../.." && pwd)}

# Folder -> the folders its files may include (itself among them). tests/, bench/ and tools/ may
# include anything.
declare -A allowed=(
  [base]="base"
  [dsp]="base dsp"
  [api]="base dsp api"
  [core]="base dsp api core"
  [encoder]="base dsp api core encoder"
  [input]="base api input"
  [filters]="base api input filters"
  [output]="base api output"
  [frontend]="base api input filters output frontend"
)

status=0
cd "$root"
for folder in "${!allowed[@]}"; do
  [ -d "$folder" ] || continue
  while IFS= read -r hit; do
    file=${hit%%:*}
    rest=${hit#*:}
    line=${rest%%:*}
    target=$(sed -E 's/^[^"]*"([^"/]+)\/.*$/\1/' <<<"${rest#*:}")
    case " ${allowed[$folder]} " in
      *" $target "*) ;;
      *)
        echo "$file:$line: $folder/ may not include $target/ (allowed: ${allowed[$folder]})"
        status=1
        ;;
    esac
  done < <(grep -rnE '^[[:space:]]*#[[:space:]]*include[[:space:]]+"[^"/]+/' --include='*.h' --include='*.cpp' --include='*.c' "$folder" || true)
done
# Encoder role folders that may not see the pipeline's state.
for folder in encoder/entropy encoder/recon encoder/me encoder/lookahead encoder/ratecontrol encoder/threads; do
  [ -d "$folder" ] || continue
  while IFS= read -r hit; do
    file=${hit%%:*}
    rest=${hit#*:}
    echo "$file:${rest%%:*}: $folder/ may not include encoder/state.h (the pipeline's state)"
    status=1
  done < <(grep -rnE '^[[:space:]]*#[[:space:]]*include[[:space:]]+"encoder/state\.h"' --include='*.h' --include='*.cpp' \
             --include='*.c' "$folder" || true)
done
exit $status
