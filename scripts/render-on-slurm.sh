#!/usr/bin/env bash
# Renders a song into a video on a Slurm cluster: the render split into N parts, one array job of N
# tasks each rendering its part into a shared work folder, and a second job, started only once every
# part succeeded, that joins them into the video and removes them. It submits both and exits; Slurm
# does the rest (and requeues a task whose node fails).
#
#   scripts/render-on-slurm.sh SONG OUTPUT --parts N --work FOLDER [--program PATH]
#                              [Slurm options...] [-- program options...]
#
# Slurm options (--partition=P, --time=T, --mem=M, --gres=gpu:1, --account=A...) go to sbatch as
# given, one word each; the program's options (--size, --fps, --virels, --page, --codec, --quality...)
# come after "--" and reach every part unchanged. SONG, OUTPUT, FOLDER and the program must be
# reachable under the same paths on every node.
set -euo pipefail

refuse() {
  printf 'render-on-slurm: %s\n' "$*" >&2
  exit 1
}
command -v sbatch >/dev/null 2>&1 || refuse "sbatch is not on PATH: run this on a machine that submits to a Slurm cluster"

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
job_script="$here/../packaging/slurm/virels-render.sbatch"
usage="usage: render-on-slurm.sh SONG OUTPUT --parts N --work FOLDER [--program PATH] [Slurm options...] [-- program options...]"

[ "$#" -ge 2 ] || refuse "$usage"
song=$1 output=$2
shift 2
parts="" work="" program=""
slurm=()
while [ "$#" -gt 0 ]; do
  case "$1" in
    --parts | --work | --program)
      [ "$#" -ge 2 ] || refuse "$1 needs a value"
      case "$1" in
        --parts) parts=$2 ;;
        --work) work=$2 ;;
        --program) program=$2 ;;
      esac
      shift 2
      ;;
    --parts=* | --work=* | --program=*)
      value=${1#*=}
      case "$1" in
        --parts=*) parts=$value ;;
        --work=*) work=$value ;;
        --program=*) program=$value ;;
      esac
      shift
      ;;
    --)
      shift
      break
      ;;
    --array* | -a | --dependency* | -d | --wrap* | --output* | -o | --error* | -e | --open-mode*)
      refuse "$1: the launcher sets this itself"
      ;;
    -*)
      # One word each: a value in the next word could not be told from an option of the program.
      slurm+=("$1")
      shift
      ;;
    *)
      refuse "$1: Slurm options are one word each (--time=4:00:00); the program's options go after --"
      ;;
  esac
done
options=("$@")
for option in "${options[@]}"; do
  case "$option" in
    --render | --output | --part | --from | --to | --join | --dry-run | --capture | --bench)
      refuse "$option: the launcher gives each part its own; leave it out"
      ;;
  esac
done

[ -n "$parts" ] || refuse "no --parts N: how many parts to split the render into"
[ -n "$work" ] || refuse "no --work FOLDER: a folder on the cluster's shared file system for the parts"
[[ "$parts" =~ ^[1-9][0-9]{0,8}$ ]] || refuse "--parts $parts: a whole number of parts from 1 to the number of frames"

[ -f "$song" ] && [ -r "$song" ] || refuse "$song: not a file that can be read"
case "${output,,}" in
  *.mp4 | *.mkv | *.webm) ;;
  */) refuse "$output: parts join into a video file (.mp4, .mkv, .webm); a folder of frames is rendered with --part K/N on each machine" ;;
  *) refuse "$output: not a video this program writes (.mp4, .mkv or .webm)" ;;
esac
mkdir -p -- "$work" 2>/dev/null || refuse "$work: the work folder cannot be made"
probe=$(mktemp -p "$work" .virels-probe.XXXXXX 2>/dev/null) || refuse "$work: the work folder is not writable"
rm -f -- "$probe"
output_folder=$(dirname -- "$output")
[ -d "$output_folder" ] && [ -w "$output_folder" ] || refuse "$output_folder: the folder of the video is not writable"

if [ -z "$program" ]; then
  program=$(command -v virels) || refuse "virels is not on PATH: give its path with --program PATH"
fi
[ -x "$program" ] || refuse "$program: not a program that can run"

# The jobs run elsewhere, from another folder: every path is made absolute here.
program=$(readlink -f -- "$program")
song=$(readlink -f -- "$song")
work=$(readlink -f -- "$work")
output="$(readlink -f -- "$output_folder")/$(basename -- "$output")"
[ "$(readlink -f -- "$output")" != "$song" ] || refuse "$output: this is the song; the video would replace it"

# The program checks the rest before anything is submitted: its options, the song as audio, the
# encoders at this size, and that the song has at least N stretches to share out (the line it prints
# says how many it has).
name=$(basename -- "$output")
stem=${name%.*}
last_part="$work/$stem.part-$parts-of-$parts.${name##*.}"
checked=$("$program" --render "$song" --output "$last_part" --part "$parts/$parts" --dry-run "${options[@]}" 2>&1) || {
  printf '%s\n' "$checked" | grep -v '^\[ostrel-native\] render: ' >&2 || true
  exit 1
}

submitted=$(sbatch --parsable --job-name="virels-$stem" --array="1-$parts" --requeue --open-mode=append \
  --output="$work/$stem.part-%a-of-$parts.log" "${slurm[@]}" \
  "$job_script" part "$work" "$program" "$song" "$output" "$parts" "${options[@]}") ||
  refuse "sbatch refused the parts; nothing was submitted"
array=${submitted%%;*}

# The join needs no GPU and little memory: the resources asked for the parts stay with them.
join_slurm=()
for option in "${slurm[@]}"; do
  case "$option" in
    --gres* | --gpus* | --gpu-* | --mem* | --cpus-per-* | -c* | -G* | --exclusive*) ;;
    *) join_slurm+=("$option") ;;
  esac
done
submitted=$(sbatch --parsable --job-name="virels-$stem-join" --dependency="afterok:$array" --kill-on-invalid-dep=yes \
  --open-mode=append --output="$work/$stem.join.log" "${join_slurm[@]}" \
  "$job_script" join "$work" "$program" "$song" "$output" "$parts" "${options[@]}") || {
  scancel "$array" 2>/dev/null || true
  refuse "sbatch refused the join; the parts (job $array) were cancelled"
}
join=${submitted%%;*}

printf 'render-on-slurm: parts: job %s (tasks 1-%s); join into %s: job %s, once every part succeeded\n' \
  "$array" "$parts" "$output" "$join"
printf 'render-on-slurm: logs in %s; progress: squeue --jobs=%s,%s\n' "$work" "$array" "$join"
