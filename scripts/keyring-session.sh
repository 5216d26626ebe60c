#!/usr/bin/env bash
# Runs a command next to a throwaway, unlocked Secret Service (gnome-keyring) on the current
# session bus; meant to run under dbus-run-session. The daemon gets its own temporary HOME and
# XDG_RUNTIME_DIR, so a developer's real keyring is never touched, and a random unlock password
# that is never shown or stored. Daemon messages go to the file named by KX_KEYRING_LOG.
# Usage: dbus-run-session -- bash scripts/keyring-session.sh <command> [args...]
set -euo pipefail

# The caller may hand over its own standard error on another descriptor, having sent the bus
# daemon's to the log.
if [ -n "${KX_STDERR_FD:-}" ]; then
  exec 2>&"$KX_STDERR_FD"
fi
log="${KX_KEYRING_LOG:-/dev/null}"
tmp="$(mktemp -d "${TMPDIR:-/tmp}/kx-keyring.XXXXXX")"
daemon_pid=""
cleanup() {
  if [ -n "$daemon_pid" ]; then
    kill "$daemon_pid" 2>/dev/null || true
    wait "$daemon_pid" 2>/dev/null || true
  fi
  rm -rf "$tmp"
}
trap cleanup EXIT
mkdir -m 700 "$tmp/home" "$tmp/run"

# An unlock prompt (the tests lock a collection) must fail at once instead of waiting on a
# screen: the prompter, which the bus starts, gets no display.
dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
  org.freedesktop.DBus.UpdateActivationEnvironment dict:string:string:DISPLAY,none,WAYLAND_DISPLAY,none >/dev/null ||
  { echo "keyring-session: no session bus to start the keyring on" >&2; exit 1; }

# The login keyring is created with, and unlocked by, the password read from standard input.
pw="$(head -c 24 /dev/urandom | base64)"
printf %s "$pw" | env -u DISPLAY -u WAYLAND_DISPLAY HOME="$tmp/home" XDG_RUNTIME_DIR="$tmp/run" \
  gnome-keyring-daemon --foreground --unlock --components=secrets >>"$log" 2>&1 &
daemon_pid=$!
unset pw

ready=""
for _ in $(seq 100); do
  if dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
       org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q 'boolean true'; then
    ready=1
    break
  fi
  kill -0 "$daemon_pid" 2>/dev/null || break
  sleep 0.1
done
if [ -z "$ready" ]; then
  echo "keyring-session: gnome-keyring-daemon did not start (see ${log})" >&2
  exit 1
fi

export KX_TEST_KEYRING=1
set +e
"$@" </dev/null
rc=$?
set -e
exit "$rc"
