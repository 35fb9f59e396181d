#!/usr/bin/env bash
# Installs the build into a temporary program folder and runs it from there: every program, plug-in and
# relay file in place and nothing else, nothing pointing into the build tree, the relay broker set up from
# the installed files, an edited cfg.ini kept by a second install, the three units registered with the
# installed paths, and the watchdog started from the folder starting the gateway and the upload service of
# that folder. systemctl is a logging stand-in; nothing leaves 127.0.0.1.
set -euo pipefail
build=$1 source=$2

work=$(mktemp -d)
prefix=$work/zvmg
fail() { echo "FAIL: $*" >&2; exit 1; }

# Pids of the processes running $1 (a pattern of executable paths).
pids_running() {
  find /proc -mindepth 2 -maxdepth 2 -name exe -lname "$1" 2>/dev/null | sed 's|^/proc/\([0-9]*\)/exe$|\1|'
}
alive() { [ -d "/proc/$1" ] && ! grep -q '^State:.Z' "/proc/$1/status" 2>/dev/null; }
cleanup() {
  local pid
  for pid in $(pids_running "$prefix/*"); do kill -9 "$pid" 2>/dev/null || true; done
  [ -z "${broker:-}" ] || kill "$broker" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
# Waits up to 10 s for a live process running the installed file $1; prints its pid.
wait_running() {
  local i pid
  for i in $(seq 100); do
    for pid in $(pids_running "$prefix/$1"); do
      alive "$pid" && { echo "$pid"; return 0; }
    done
    sleep 0.1
  done
  return 1
}

# The folder holds exactly what the install names (README, "Installing"), each named in the install's
# own output, and nothing else: no temporary file, no second name of a file.
named="cfg.ini libIntercomTalk.so RelayTalk RelayTalk/libRelayTalk.so relay relay/libRelayRetainGuard.so
relay/mosquitto-acl relay/mosquitto.conf SipAgent TableBrowser ZvmgOssServer ZvorMG ZvorMGDaemon"
only_named() {  # $1: the install's output
  local found printed
  found=$(cd "$prefix" && find . -mindepth 1 -printf '%P\n' | LC_ALL=C sort)
  [ "$found" = "$(echo $named | tr ' ' '\n' | LC_ALL=C sort)" ] ||
    fail "the program folder holds other files than the install names:
$(diff <(echo $named | tr ' ' '\n' | LC_ALL=C sort) <(echo "$found"))"
  printed=$(sed -n "s|^-- [A-Za-z-]*: $prefix/\(\./\)\{0,1\}\([^ ]*\).*|\2|p" "$1" | LC_ALL=C sort -u)
  for f in $(cd "$prefix" && find . -mindepth 1 ! -type d -printf '%P\n'); do
    echo "$printed" | grep -qxF "$f" || fail "$f is in the program folder but not in the install's output"
    [ "$(stat -c %h "$prefix/$f")" = 1 ] || fail "$f has $(stat -c %h "$prefix/$f") names"
  done
}

cmake --install "$build" --prefix "$prefix" >"$work/install1.log"
only_named "$work/install1.log"

for f in ZvorMG ZvmgOssServer ZvorMGDaemon SipAgent TableBrowser; do
  [ -f "$prefix/$f" ] && [ -x "$prefix/$f" ] || fail "$f is not installed as a program"
done
for f in libIntercomTalk.so RelayTalk/libRelayTalk.so relay/mosquitto.conf relay/mosquitto-acl \
         relay/libRelayRetainGuard.so cfg.ini; do
  [ -f "$prefix/$f" ] || fail "$f is not installed"
done
cmp -s "$prefix/cfg.ini" "$source/scripts/cfg.ini.default" || fail "cfg.ini is not the default one"
[ "$(stat -c %a "$prefix/cfg.ini")" = 600 ] || fail "cfg.ini has mode $(stat -c %a "$prefix/cfg.ini")"
# The installed relay settings name the installed plug-in, and nothing of the build or source tree.
grep -q "^# $prefix/relay/libRelayRetainGuard.so:" "$prefix/relay/mosquitto.conf" ||
  fail "relay/mosquitto.conf does not name the installed plug-in: $(head -8 "$prefix/relay/mosquitto.conf")"
grep -q "build folder\|$build\|$source" "$prefix/relay/mosquitto.conf" &&
  fail "relay/mosquitto.conf names the build or source tree: $(head -8 "$prefix/relay/mosquitto.conf")"
[ "$(stat -c %a "$prefix/relay/mosquitto.conf")" = 644 ] || fail "relay/mosquitto.conf is not 0644"

# The relay broker set up as the README says from the installed files, its plug-in at the path the installed
# settings name: a retained message to a peer's inbox is refused, a plain one passes.
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
plugin=$(sed -n 's|^# \(/.*/libRelayRetainGuard\.so\):.*|\1|p' "$prefix/relay/mosquitto.conf")
echo "dev-1:relay-pw" >"$work/relay-passwords"
mosquitto_passwd -U "$work/relay-passwords"
{
  echo "listener $port 127.0.0.1"
  cat "$prefix/relay/mosquitto.conf"
  echo "user $(id -un)"
  echo "password_file $work/relay-passwords"
  echo "acl_file $prefix/relay/mosquitto-acl"
  echo "plugin $plugin"
  echo "persistence false"
} >"$work/relay.conf"
# A sanitizer build's plug-in needs the sanitizer's runtime first in the broker, which is no such program.
runtime=$(ldd "$plugin" | sed -n 's|^\s*libasan\.so[^ ]* => \(/[^ ]*\).*|\1|p')
LD_PRELOAD=$runtime mosquitto -c "$work/relay.conf" >"$work/relay.log" 2>&1 &
broker=$!
for i in $(seq 100); do
  (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break
  alive "$broker" || fail "the relay broker ended: $(cat "$work/relay.log")"
  sleep 0.05
done
publish() {
  mosquitto_pub -h 127.0.0.1 -p "$port" -u dev-1 -P relay-pw -i dev-1 -V mqttv5 -q 1 \
    -t relay/dev-1/to/dev-2/notify -m hello "$@" 2>&1
}
publish -r | grep -q "Not authorized" || fail "the relay took a retained inbox message: plug-in $plugin not loaded?"
publish | grep -q "Not authorized" && fail "the relay refused a plain inbox message"
kill "$broker"
wait "$broker" 2>/dev/null || true
broker=

# The installed binaries find every library without the build tree.
for f in ZvorMG ZvmgOssServer ZvorMGDaemon SipAgent TableBrowser libIntercomTalk.so \
         RelayTalk/libRelayTalk.so; do
  if readelf -d "$prefix/$f" | grep -E 'R(UN)?PATH' | grep -q "$build"; then
    fail "$f points into the build tree: $(readelf -d "$prefix/$f" | grep -E 'R(UN)?PATH')"
  fi
  if ldd "$prefix/$f" | grep -q 'not found'; then fail "$f misses a library: $(ldd "$prefix/$f")"; fi
done

# An operator's settings survive the next install: no local ports, so nothing else here is disturbed.
sed -i -e 's/^local_config_port_udp=.*/local_config_port_udp=0/' \
       -e 's/^local_signal_port_udp=.*/local_signal_port_udp=0/' "$prefix/cfg.ini"
echo "; edited by the operator" >>"$prefix/cfg.ini"
cp "$prefix/cfg.ini" "$work/cfg.edited"
# An earlier install left "cfg.ini.part" as a second name of cfg.ini: the next install removes that name.
ln "$prefix/cfg.ini" "$prefix/cfg.ini.part"
cmake --install "$build" --prefix "$prefix" >"$work/install2.log"
cmp -s "$prefix/cfg.ini" "$work/cfg.edited" || fail "the second install replaced the edited cfg.ini"
grep -q "Kept: $prefix/cfg.ini" "$work/install2.log" || fail "the second install did not say it kept cfg.ini"
only_named "$work/install2.log"

# A file system that refuses hard links (vfat, exFAT, some FUSE shares), made by refusing link() to the
# install: cfg.ini is in place, or the install fails and says so. Never a success without cfg.ini, nor a
# cfg.ini said to be kept that is not there.
cc -shared -fPIC -o "$work/nolink.so" -x c - <<'SHIM'
#include <errno.h>
int link(const char *from, const char *to) { (void)from; (void)to; errno = EPERM; return -1; }
int linkat(int fromDir, const char *from, int toDir, const char *to, int flags) {
  (void)fromDir; (void)from; (void)toDir; (void)to; (void)flags; errno = EPERM; return -1;
}
SHIM
nolinks=$work/nolinks
if LD_PRELOAD=$work/nolink.so cmake --install "$build" --prefix "$nolinks" >"$work/install3.log" 2>&1; then
  cmp -s "$nolinks/cfg.ini" "$source/scripts/cfg.ini.default" ||
    fail "an install where hard links are refused ended with 0 and no cfg.ini: $(grep cfg.ini "$work/install3.log")"
else
  grep -q "cfg.ini is not installed" "$work/install3.log" ||
    fail "an install where hard links are refused failed without saying why: $(tail -5 "$work/install3.log")"
  [ ! -e "$nolinks/cfg.ini" ] || fail "a failed install left a cfg.ini"
fi
grep -q "Kept: $nolinks/cfg.ini" "$work/install3.log" && fail "an install said it kept a cfg.ini that was not there"
ls "$nolinks" | grep -q '\.part$' && fail "an install left $(ls "$nolinks" | grep '\.part$')"

# A logging systemctl stand-in first on PATH, units and locks in the temporary folder. Where systemd manages
# the machine a root watchdog starts the programs through their units, so it does what systemd would: "start"
# runs the unit's ExecStart detached in its WorkingDirectory, "is-active" says whether that still runs, "stop"
# ends it.
mkdir -p "$work/bin" "$work/units" "$work/lock"
chmod 0755 "$work/lock"
cat >"$work/bin/systemctl" <<STANDIN
#!/bin/sh
for a in "\$@"; do printf '%s|' "\$a"; done >>"$work/calls"; echo >>"$work/calls"
for unit; do :; done
pidf="$work/unitpid.\$unit"
runs() {
  pid=\$(cat "\$pidf" 2>/dev/null) && [ -d "/proc/\$pid" ] && ! grep -q '^State:.Z' "/proc/\$pid/status"
}
case "\$1" in
  is-system-running) echo running ;;
  is-active) if runs; then echo active; else echo inactive; exit 3; fi ;;
  start)
    runs && exit 0
    exe=\$(sed -n 's/^ExecStart="\\(.*\\)"\$/\\1/p' "$work/units/\$unit")
    wd=\$(sed -n 's/^WorkingDirectory=//p' "$work/units/\$unit")
    [ -n "\$exe" ] || exit 5
    (cd "\$wd" && exec setsid "\$exe" </dev/null >/dev/null 2>&1 & echo \$! >"\$pidf") ;;
  stop) if runs; then kill -TERM "\$pid"; fi ;;
esac
exit 0
STANDIN
chmod 0755 "$work/bin/systemctl"
export PATH="$work/bin:$PATH" ZVMG_UNIT_DIR="$work/units" ZVMG_LOCK_DIR="$work/lock"
export ZVMG_WATCHDOG_CHECK_MS=60000 ZVMG_WATCHDOG_UPLOAD_DELAY_MS=200 ZVMG_WATCHDOG_STOP_WAIT_MS=2000
unset NOTIFY_SOCKET

# Registered in the README's order; each unit runs the installed program.
"$prefix/ZvorMG" /register >/dev/null
"$prefix/ZvmgOssServer" /register >/dev/null
"$prefix/ZvorMGDaemon" /register >/dev/null
for u in ZvorMG ZvmgOssServer ZvorMGDaemon; do
  grep -q "^ExecStart=\"\?$prefix/$u\"\?\$" "$work/units/$u.service" ||
    fail "$u.service does not run the installed program: $(grep ExecStart "$work/units/$u.service")"
done

# The watchdog from the installed folder starts the gateway and the upload service of that folder.
(cd / && exec "$prefix/ZvorMGDaemon" >"$work/watchdog.out" 2>&1) &
watchdog=$!
gateway=$(wait_running ZvorMG) || fail "no gateway runs from $prefix: $(cat "$work/watchdog.out")"
upload=$(wait_running ZvmgOssServer) || fail "no upload service runs from $prefix: $(cat "$work/watchdog.out")"
for i in $(seq 200); do
  grep -q "firewall rule" "$prefix/log/ZvorMG.log" 2>/dev/null && break
  sleep 0.05
done
grep -q "firewall rule" "$prefix/log/ZvorMG.log" || fail "the gateway did not start up: $(cat "$prefix/log/ZvorMG.log")"
[ "$(readlink /proc/$gateway/cwd)" = "$prefix" ] || fail "the gateway runs in $(readlink /proc/$gateway/cwd)"

# Removed in the README's order. The watchdog's stop (its /unregister stops its unit) ends the gateway and
# removes the gateway's unit and its own; it leaves the upload service.
kill -TERM "$watchdog"
wait "$watchdog" || fail "the watchdog's stop ended with $?: $(cat "$work/watchdog.out")"
for i in $(seq 100); do
  alive "$gateway" || break
  sleep 0.05
done
alive "$gateway" && fail "the gateway still runs"
alive "$upload" || fail "the watchdog's stop ended the upload service"
# The upload service's unit goes (its stop ends the upload service only where its unit started it); the
# gateway's /unregister, its unit gone, prints nothing and ends the upload service still running from the
# folder.
"$prefix/ZvmgOssServer" /unregister >/dev/null
out=$("$prefix/ZvorMG" /unregister)
[ -z "$out" ] || fail "ZvorMG /unregister printed \"$out\" with its unit gone"
for i in $(seq 100); do
  alive "$upload" || break
  sleep 0.05
done
alive "$upload" && fail "ZvorMG /unregister left the upload service of its folder running"
[ -z "$(ls -A "$work/units")" ] || fail "units left after the removal: $(ls "$work/units")"
echo "installed into $prefix, ran from there and removed"
