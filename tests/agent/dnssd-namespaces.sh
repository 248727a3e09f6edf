#!/usr/bin/env bash
# Runs the agent in one network namespace and a DNS-SD browser in another, joined by a veth pair; each
# namespace gets its own /run, D-Bus and avahi-daemon, so nothing is sent on this machine's own network.
#   dnssd-namespaces.sh AGENT WORKDIR
# Prints the browser's resolved records and the agent's status answer; exits 77 when it cannot set up.
set -uo pipefail
agent="$1"
work="$2"
tag="qv$$"
nsA="$tag-a" nsB="$tag-b"
vethA="$tag-va" vethB="$tag-vb"

skip() { echo "SKIP: $*"; exit 77; }
[ "$(id -u)" -eq 0 ] || skip "needs root to make network namespaces"
command -v ip >/dev/null || skip "no ip command (iproute2)"
command -v unshare >/dev/null || skip "no unshare command"
command -v dbus-daemon >/dev/null || skip "no dbus-daemon"
command -v avahi-daemon >/dev/null || skip "no avahi-daemon binary"
command -v avahi-browse >/dev/null || skip "no avahi-browse (avahi-utils)"
command -v curl >/dev/null || skip "no curl"

cleanup() {
    for f in "$work"/*.pids; do
        [ -f "$f" ] && while read -r pid; do kill "$pid" 2>/dev/null; done <"$f"
    done
    [ -n "${agentPid:-}" ] && kill "$agentPid" 2>/dev/null && wait "$agentPid" 2>/dev/null
    ip netns del "$nsA" 2>/dev/null
    ip netns del "$nsB" 2>/dev/null
}
trap cleanup EXIT

ip netns add "$nsA" || skip "cannot make network namespaces here"
ip netns add "$nsB" || skip "cannot make network namespaces here"
ip link add "$vethA" type veth peer name "$vethB" || skip "cannot make a veth pair"
ip link set "$vethA" netns "$nsA"
ip link set "$vethB" netns "$nsB"
ip -n "$nsA" addr add 10.231.0.1/24 dev "$vethA"
ip -n "$nsB" addr add 10.231.0.2/24 dev "$vethB"
for ns in "$nsA" "$nsB"; do ip -n "$ns" link set lo up; done
ip -n "$nsA" link set "$vethA" up
ip -n "$nsB" link set "$vethB" up

for side in a b; do
    veth="$tag-v$side"
    cat >"$work/avahi-$side.conf" <<CONF
[server]
host-name=quorvel-test-$side
use-ipv4=yes
use-ipv6=no
allow-interfaces=$veth
enable-dbus=yes
[publish]
publish-workstation=no
publish-hinfo=no
CONF
done

# The daemons of one namespace, in a private /run; then the command.
daemons() {
    local side="$1"
    echo 'mount -t tmpfs tmpfs /run && mkdir -p /run/dbus /run/avahi-daemon &&
dbus-daemon --system --fork --print-pid >>"'"$work/$side.pids"'" &&
avahi-daemon --no-drop-root --no-chroot -f "'"$work/avahi-$side.conf"'" -D &&
for i in $(seq 50); do [ -f /run/avahi-daemon/pid ] && break; sleep 0.1; done &&
cat /run/avahi-daemon/pid >>"'"$work/$side.pids"'" && sleep 1 &&'
}

home="$work/home"
support="$work/support"
mkdir -p "$home"
ip netns exec "$nsA" unshare --mount --propagation private sh -c "$(daemons a)
exec env HOME='$home' QUORVEL_SUPPORT_DIR='$support' AVAHI_COMPAT_NOWARN=1 '$agent'" \
    >"$work/agent.log" 2>&1 &
agentPid=$!

# The browser resolves what it sees; the agent's record is the one with the agent's server id.
ip netns exec "$nsB" unshare --mount --propagation private sh -c "$(daemons b)
for i in \$(seq 40); do
    avahi-browse --resolve --parsable --terminate _quorvel._tcp >'$work/browse.txt' 2>'$work/browse.err'
    grep -q '^=' '$work/browse.txt' && break
    sleep 0.5
done
true"
echo "== the browser in the other namespace sees"
grep '^=' "$work/browse.txt" || { echo "(nothing)"; cat "$work/browse.err"; }

# The agent's own Local Network probe finds its advertisement.
token="$(sed -n 's/.*"token": *"\([^"]*\)".*/\1/p' "$support/config.json")"
port="$(sed -n 's/.*"port": *\([0-9]*\).*/\1/p' "$support/config.json")"
for i in $(seq 40); do grep -q 'local network:' "$work/agent.log" && break; sleep 0.25; done
echo "== GET /api/v1/status inside the agent's namespace"
ip netns exec "$nsA" curl -sk -H "Authorization: Bearer $token" "https://127.0.0.1:$port/api/v1/status"
echo
echo "== the agent's log"
cat "$work/agent.log"
