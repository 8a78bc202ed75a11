#!/usr/bin/env bash
# A fleet of four hosts on one machine for the Ansible mesh test: network
# namespaces BED-h1 to BED-h4, each with 198.18.1.N/24 on its link (device
# tvx0) to a bridge in a namespace of its own (BED-sw), and each running an
# sshd of its own on its own address, with keys made for the bed. The root
# namespace, the controller, joins the bridge with 198.18.1.254/24 on the link
# tvfPID. The bridge has its own namespace so that no firewall of the root
# namespace (br_netfilter sends bridged frames through it) sees the fleet's
# traffic, and so that removing the namespaces removes every link too.
#
# The bed's files (keys, sshd configurations and logs, the hosts' TMPDIR)
# live in /run/BED, a directory only root can enter, as sshd's checks of the
# key files want.
#
#   fleetbed.sh up BED          make the hosts, the links, keys and known_hosts
#   fleetbed.sh shape BED R1 R2 R3 R4
#                               a tbf of rate RN on both ends of host N's link,
#                               offloads off, and Reno congestion control
#   fleetbed.sh sshd BED N start|stop
#                               start or stop host N's sshd
#   fleetbed.sh down BED        end the bed's processes, remove the bed
#   fleetbed.sh sweep           remove the beds (thruvexfleet-PID-START) whose
#                               owning process is gone
#
# BED is thruvexfleet-PID-START: PID and START (clock ticks after boot) name
# the process that owns it. Needs root, iproute2, ethtool and openssh-server.
set -euo pipefail

readonly PREFIX=thruvexfleet HOSTS=4 DEV=tvx0 CONTROLLER_ADDR=198.18.1.254
# shellcheck source-path=SCRIPTDIR/../netns
. "$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/../beds/bedlib.sh"

die() {
  echo "fleetbed.sh: $*" >&2
  exit 1
}

host_addr() { echo "198.18.1.$1"; }

# The controller's link: tvf and the owner's process id (at most 7 digits:
# the name stays within the 15 characters a link name may have).
controller_link() {
  local rest=${1#"$PREFIX"-}
  echo "tvf${rest%%-*}"
}

check_name() {
  [[ $1 =~ ^$PREFIX-[0-9]+-[0-9]+$ ]] || die "bed name $1 is not $PREFIX-PID-START"
}

up() {
  local bed=$1 dir=/run/$1 ctl n ns
  ctl=$(controller_link "$bed")
  mkdir -m 0700 "$dir"
  # sshd wants its privilege separation directory; Debian's service makes it.
  [ -d /run/sshd ] || { mkdir -m 0755 /run/sshd && touch "$dir/made-run-sshd"; }

  ip netns add "$bed-sw"
  ip -n "$bed-sw" link set lo up
  ip -n "$bed-sw" link add br0 type bridge
  ip -n "$bed-sw" link set br0 up
  ip link add "$ctl" type veth peer name ctl netns "$bed-sw"
  ip -n "$bed-sw" link set ctl master br0 up
  ip addr add "$CONTROLLER_ADDR/24" dev "$ctl"
  ip link set "$ctl" up
  for n in $(seq "$HOSTS"); do
    ns=$bed-h$n
    ip netns add "$ns"
    ip link add "$DEV" netns "$ns" type veth peer name "h$n" netns "$bed-sw"
    ip -n "$bed-sw" link set "h$n" master br0 up
    ip -n "$ns" link set lo up
    ip -n "$ns" link set "$DEV" up
    ip -n "$ns" addr add "$(host_addr "$n")/24" dev "$DEV"
  done

  # Keys made for the bed: the controller's client key, and each host's key.
  ssh-keygen -q -t ed25519 -N '' -C "$bed-controller" -f "$dir/client_key"
  cp "$dir/client_key.pub" "$dir/authorized_keys"
  : >"$dir/known_hosts"
  for n in $(seq "$HOSTS"); do
    mkdir -m 0700 "$dir/h$n" "$dir/h$n/tmp"
    ssh-keygen -q -t ed25519 -N '' -C "$bed-h$n" -f "$dir/h$n/host_key"
    echo "$(host_addr "$n") $(cut -d' ' -f1,2 "$dir/h$n/host_key.pub")" >>"$dir/known_hosts"
    cat >"$dir/h$n/sshd_config" <<CONF
ListenAddress $(host_addr "$n"):22
HostKey $dir/h$n/host_key
PidFile $dir/h$n/sshd.pid
AuthorizedKeysFile $dir/authorized_keys
AllowUsers root
PermitRootLogin prohibit-password
PubkeyAuthentication yes
PasswordAuthentication no
KbdInteractiveAuthentication no
UsePAM no
Subsystem sftp internal-sftp
SetEnv TMPDIR=$dir/h$n/tmp
CONF
    /usr/sbin/sshd -t -f "$dir/h$n/sshd_config"
  done

  # Wait until every link reports carrier.
  local _ links
  for _ in $(seq 50); do
    links=$(ip -br link show "$ctl"; for n in $(seq "$HOSTS"); do ip -n "$bed-h$n" -br link show "$DEV"; done)
    grep -qv ' UP ' <<<"$links" || return 0
    sleep 0.1
  done
  die "the links of bed $bed did not come up"
}

shape() {
  local bed=$1 n rate
  shift
  [ $# -eq "$HOSTS" ] || die "usage: shape BED R1 ... R$HOSTS"
  for n in $(seq "$HOSTS"); do
    rate=$1
    shift
    # The burst and limit of the two-host tests (tests/netns_test.cpp says
    # why): 64 KiB keeps the rate within 0.02%, 1 MiB drops nothing.
    tc -n "$bed-h$n" qdisc replace dev "$DEV" root tbf rate "$rate" burst 64k limit 1m
    tc -n "$bed-sw" qdisc replace dev "h$n" root tbf rate "$rate" burst 64k limit 1m
    ip netns exec "$bed-h$n" ethtool -K "$DEV" tso off gso off gro off
    ip netns exec "$bed-sw" ethtool -K "h$n" tso off gso off gro off
    ip netns exec "$bed-h$n" sysctl -q -w net.ipv4.tcp_congestion_control=reno
  done
}

sshd_ctl() {
  local bed=$1 n=$2 what=$3 dir=/run/$1/h$2 pid _
  case $what in
    start)
      ip netns exec "$bed-h$n" /usr/sbin/sshd -f "$dir/sshd_config" -E "$dir/sshd.log"
      for _ in $(seq 50); do
        ip netns exec "$bed-h$n" ss -Htln "src $(host_addr "$n") and sport = :22" | grep -q . && return 0
        sleep 0.1
      done
      die "the sshd of host $n does not listen"
      ;;
    stop)
      pid=$(cat "$dir/sshd.pid")
      kill -TERM "$pid"
      for _ in $(seq 50); do
        ip netns exec "$bed-h$n" ss -Htln "sport = :22" | grep -q . || return 0
        sleep 0.1
      done
      die "the sshd of host $n still listens"
      ;;
    *) die "usage: sshd BED N start|stop" ;;
  esac
}

down() {
  local bed=$1 n
  for n in $(seq "$HOSTS"); do remove_ns "$bed-h$n"; done
  remove_ns "$bed-sw"
  # The controller's link goes with its peer in the bridge's namespace, once
  # the system has finished removing that namespace.
  local ctl _
  ctl=$(controller_link "$bed")
  for _ in $(seq 50); do
    ip link show "$ctl" >/dev/null 2>&1 || break
    sleep 0.1
  done
  ip link del "$ctl" 2>/dev/null || true
  if [ -d "/run/$bed" ]; then
    if [ -e "/run/$bed/made-run-sshd" ]; then rmdir /run/sshd 2>/dev/null || true; fi
    rm -rf "/run/$bed"
  fi
}

sweep() {
  local path bed rest pid start
  for path in /run/"$PREFIX"-* /run/netns/"$PREFIX"-*; do
    [ -e "$path" ] || continue
    bed=${path##*/}
    bed=${bed%-sw}
    bed=${bed%-h[0-9]}
    rest=${bed#"$PREFIX"-}
    pid=${rest%%-*}
    start=${rest#*-}
    [[ $pid =~ ^[0-9]+$ && $start =~ ^[0-9]+$ ]] || continue
    [ "$(start_time "$pid")" = "$start" ] && continue  # its owner still runs
    down "$bed"
  done
}

[ $# -ge 1 ] || die "usage: fleetbed.sh up|shape|sshd|down|sweep ..."
cmd=$1
shift
if [ "$(id -u)" -ne 0 ]; then
  [ "$cmd" = sweep ] && { echo "fleetbed.sh: not root: no fleet beds to sweep"; exit 0; }
  die "needs root"
fi
case $cmd in
  up)
    [ $# -eq 1 ] || die "usage: up BED"
    check_name "$1"
    [ -e "/run/$1" ] || [ -e "/run/netns/$1-sw" ] && die "bed $1 exists already"
    made=$1
    trap 'down "$made"' EXIT  # a bed half made is removed
    up "$1"
    trap - EXIT
    ;;
  shape) check_name "${1:-}"; shape "$@" ;;
  sshd) [ $# -eq 3 ] || die "usage: sshd BED N start|stop"; check_name "$1"; sshd_ctl "$@" ;;
  down) [ $# -eq 1 ] || die "usage: down BED"; check_name "$1"; down "$1" ;;
  sweep) [ $# -eq 0 ] || die "usage: sweep"; sweep ;;
  *) die "unknown command $cmd" ;;
esac
