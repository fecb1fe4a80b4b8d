#!/bin/bash
# Forwards the first boot's cloud-init output and serious journal messages to the hypervisor
# host's log through the guest tools' RPC command, until cloud-init has completed or a time-out
# has passed.
set -euo pipefail

RPCTOOL=/usr/bin/corvan-rpctool
BUFFER=/run/logredirect/buffer.log
CLOUD_INIT_LOG=/var/log/cloud-init-output.log
DONE_MARKER=/run/cloud-init/result.json
TIMEOUT_SECONDS=400
FLUSH_INTERVAL=1
CHUNK_SIZE=100

send() {
  "$RPCTOOL" "log $1" >/dev/null 2>&1
}

# Sends every buffered line in chunks of at most CHUNK_SIZE characters. The buffer is moved
# aside first, so that lines written while sending go to a new buffer and are not lost; lines
# moved aside by a flush that was stopped half-way are sent first.
flush_buffer() {
  local sending="$BUFFER.sending" line chunk i
  if [ ! -e "$sending" ]; then
    [ -s "$BUFFER" ] || return 0
    mv -f "$BUFFER" "$sending"
    : >>"$BUFFER"
  fi
  while IFS= read -r line || [ -n "$line" ]; do
    for ((i = 0; i < ${#line}; i += CHUNK_SIZE)); do
      chunk="${line:i:CHUNK_SIZE}"
      if ! send "$chunk"; then
        echo "log_redirect: failed to send a log chunk" >&2
      fi
      sleep 0.1
    done
  done <"$sending"
  rm -f "$sending"
}

# Appends each line of standard input to the buffer behind prefix.
buffer_lines() {
  local prefix="$1" line
  while IFS= read -r line; do
    printf '%s%s\n' "$prefix" "$line" >>"$BUFFER"
  done
}

follow_cloud_init() {
  touch "$CLOUD_INIT_LOG"
  tail -n +1 -F "$CLOUD_INIT_LOG" 2>/dev/null | buffer_lines "[CLOUDINIT] "
}

follow_journal() {
  journalctl -b -f -p 3 -o cat -x 2>/dev/null | buffer_lines "[JOURNAL] "
}

flush_loop() {
  while true; do
    flush_buffer || true
    sleep "$FLUSH_INTERVAL"
  done
}

# Stops a background job with every program of its pipeline: each job runs in a process group
# of its own, led by the job.
stop_job() {
  kill -TERM -- "-$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
}

job_pids=()
stop_jobs() {
  local pid
  for pid in "${job_pids[@]}"; do
    stop_job "$pid"
  done
  job_pids=()
}
# Stopped or failing, the script takes its jobs with it.
trap stop_jobs EXIT
trap 'exit 0' TERM INT HUP

mkdir -p "$(dirname "$BUFFER")"
: >"$BUFFER"
start=$SECONDS

# Job control only while the jobs start, so that each gets its own process group.
set -m
follow_cloud_init &
job_pids+=("$!")
follow_journal &
job_pids+=("$!")
flush_loop &
job_pids+=("$!")
set +m

while true; do
  if [ -e "$DONE_MARKER" ]; then
    send "[LOG_REDIRECT] Cloud-init completed successfully." || true
    break
  fi
  if ((SECONDS - start >= TIMEOUT_SECONDS)); then
    send "[LOG_REDIRECT] Timeout of ${TIMEOUT_SECONDS} seconds reached; cloud-init did not complete." || true
    break
  fi
  # Waiting on a job rather than sleeping lets a signal end the wait at once.
  sleep 5 &
  wait "$!"
done

sleep 3
stop_jobs
flush_buffer || true
flush_buffer || true
exit 0
