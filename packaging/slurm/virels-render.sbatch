#!/usr/bin/env bash
# One job of a render split over a Slurm cluster; scripts/render-on-slurm.sh submits it twice:
#
#   part WORK PROGRAM SONG OUTPUT N [program options...]   as an array job of N tasks, task K rendering
#                                                          the K-th of N parts into WORK
#   join WORK PROGRAM SONG OUTPUT N [program options...]   after every task succeeded: the parts joined
#                                                          into OUTPUT, then removed
#
# Every path is absolute and must name the same file on every node (the cluster's shared file system).
# A part is written under its final name only once complete (the program renames it into place), and
# a line beside it, NAME.done, records which render it belongs to and its checksum: a task run again
# (requeued, or the array submitted again after another part failed) finds its part complete and does
# not render it twice, and a part of another render (other options, another song or program) is never
# taken for this one's.
set -uo pipefail

say() { printf 'virels-render: %s\n' "$*" >&2; }

if [ "$#" -lt 6 ]; then
  say "usage: virels-render.sbatch part|join WORK PROGRAM SONG OUTPUT N [program options...]"
  exit 2
fi
role=$1 work=$2 program=$3 song=$4 output=$5 parts=$6
shift 6

name=$(basename -- "$output")
extension=${name##*.}
stem=${name%.*}

part_file() { printf '%s/%s.part-%s-of-%s.%s' "$work" "$stem" "$1" "$parts" "$extension"; }

# What makes two renders the same: the program (its path and version), the song (its path, size and
# time of change), the part, and every option as given. Hashed, so the record holds no option text.
render_key() {
  local k=$1 version identity
  version=$("$program" --version 2>/dev/null) || version="?"
  identity=$(stat -L -c '%s %Y' -- "$song" 2>/dev/null) || identity="?"
  printf '%s\0' "$program" "$version" "$song" "$identity" "$k/$parts" "$extension" "${options[@]}" |
    sha256sum | cut -d' ' -f1
}

# Whether part K is in WORK complete, for this render: its record's key and checksum both match.
part_complete() {
  local k=$1 file done key sum
  file=$(part_file "$k")
  done="$file.done"
  [ -f "$file" ] && [ -f "$done" ] || return 1
  { read -r key && read -r sum; } <"$done" || return 1
  [ "$key" = "$(render_key "$k")" ] || return 1
  [ "$sum" = "$(sha256sum <"$file" | cut -d' ' -f1)" ]
}

options=("$@")

case "$role" in
  part)
    k=${SLURM_ARRAY_TASK_ID:-}
    if ! [[ "$k" =~ ^[1-9][0-9]*$ ]] || [ "$k" -gt "$parts" ]; then
      say "a part runs as a task of a job array of $parts tasks (SLURM_ARRAY_TASK_ID is '${k}')"
      exit 2
    fi
    file=$(part_file "$k")
    if part_complete "$k"; then
      say "part $k/$parts is already complete in $file; not rendered again"
      exit 0
    fi
    rm -f -- "$file.done"
    say "part $k/$parts into $file on $(hostname -s)${SLURM_RESTART_COUNT:+, attempt $((SLURM_RESTART_COUNT + 1))}"
    # Not exec'd: the record is written once the program has put the whole part in place. Slurm's
    # SIGTERM (scancel, requeue, the time limit) reaches the program too, which stops and cleans up.
    "$program" --render "$song" --output "$file" --part "$k/$parts" "${options[@]}"
    status=$?
    if [ "$status" -ne 0 ]; then
      say "part $k/$parts failed (status $status)"
      exit "$status"
    fi
    record="$file.done.$$"
    { render_key "$k" && sha256sum <"$file" | cut -d' ' -f1; } >"$record" && mv -f -- "$record" "$file.done" || {
      rm -f -- "$record"
      say "part $k/$parts: could not record it as complete beside $file"
      exit 1
    }
    ;;
  join)
    files=()
    for ((k = 1; k <= parts; k++)); do
      if ! part_complete "$k"; then
        say "part $k/$parts is missing or not complete in $work; nothing joined"
        exit 1
      fi
      files+=("$(part_file "$k")")
    done
    # The program writes OUTPUT whole under another name and renames it into place.
    "$program" --join "${files[@]}" --output "$output" || {
      status=$?
      say "the join failed (status $status); the parts stay in $work"
      exit "$status"
    }
    for file in "${files[@]}"; do rm -f -- "$file" "$file.done"; done
    say "$output: $parts parts joined; their files in $work are removed"
    ;;
  *)
    say "the first word is part or join, not '$role'"
    exit 2
    ;;
esac
