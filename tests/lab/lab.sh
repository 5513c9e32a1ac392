# A small internet in network namespaces, sourced by the lab's scripts.
#
#   inet   the "internet": a bridge, yarvo-server and its STUN port on 10.200.0.1
#   ra rb  two home routers: WAN 10.200.0.2 / .3 on the bridge, LAN 192.168.1.1 / 192.168.2.1,
#          NAT with nftables; unsolicited packets on the WAN side are dropped, as home routers do
#   ha hb  one PC in each home: 192.168.1.2 / 192.168.2.2
#
# Every namespace is named after $lab (set it first, with the script's pid
# in it), so labDown removes exactly what this run made, even after a failure.

labNS() { echo "${lab}$1"; }
inNS() {
  local ns
  ns=$(labNS "$1")
  shift
  ip netns exec "$ns" "$@"
}

labUp() {
  local n
  for n in inet ra rb ha hb; do ip netns add "$(labNS $n)"; done
  for n in inet ra rb ha hb; do inNS $n ip link set lo up; done
  inNS inet ip link add br0 type bridge
  inNS inet ip addr add 10.200.0.1/24 dev br0
  inNS inet ip link set br0 up
  local side=2 home
  for home in a b; do
    # WAN: the router's "wan" on the bridge.
    ip link add "${lab}w$home" netns "$(labNS r$home)" type veth peer name "w$home" netns "$(labNS inet)"
    inNS "r$home" ip link set "${lab}w$home" name wan
    inNS inet ip link set "w$home" master br0 up
    inNS "r$home" ip addr add "10.200.0.$side/24" dev wan
    inNS "r$home" ip link set wan up
    # LAN: the router's "lan" to the PC's "eth0".
    local net=$((side - 1))
    ip link add "${lab}l$home" netns "$(labNS r$home)" type veth peer name eth0 netns "$(labNS h$home)"
    inNS "r$home" ip link set "${lab}l$home" name lan
    inNS "r$home" ip addr add "192.168.$net.1/24" dev lan
    inNS "r$home" ip link set lan up
    inNS "h$home" ip addr add "192.168.$net.2/24" dev eth0
    inNS "h$home" ip link set eth0 up
    inNS "h$home" ip route add default via "192.168.$net.1"
    inNS "r$home" sysctl -qw net.ipv4.ip_forward=1
    routerRules "$home" ""
    side=$((side + 1))
  done
}

# routerRules HOME MODE: the router's NAT ("" plain masquerade, "random"
# for a port per destination) and its firewall; "extra" is where a case
# adds its own rules (blocked UDP, a cut path). Starts from a clean table
# and no connection tracking, so old mappings do not outlive the rule.
routerRules() {
  local home=$1 mode=$2
  inNS "r$home" nft flush ruleset
  inNS "r$home" nft -f - <<EOF
table ip nat {
  chain post {
    type nat hook postrouting priority 100;
    oifname "wan" masquerade $mode
  }
}
table inet filter {
  chain extra {
  }
  chain routed {
    type filter hook forward priority 0; policy drop;
    jump extra
    ct state established,related accept
    iifname "lan" oifname "wan" accept
  }
  chain local_in {
    type filter hook input priority 0;
    iifname "wan" ct state established,related accept
    iifname "wan" drop
  }
}
EOF
  inNS "r$home" conntrack -F >/dev/null 2>&1 || true
}

# routerExtra HOME RULE: one more rule ahead of the router's own; "" clears them.
routerExtra() {
  if [ -z "$2" ]; then
    inNS "r$1" nft flush chain inet filter extra
  else
    inNS "r$1" nft add rule inet filter extra "$2"
  fi
}

labDown() {
  local n
  for n in hb ha rb ra inet; do ip netns del "$(labNS $n)" 2>/dev/null || true; done
}
