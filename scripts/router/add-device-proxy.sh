#!/bin/sh
# add-device-proxy.sh MAC PORT: redirects the device's TCP into the local
# instance on PORT, replacing any earlier port of that device.
. "$(dirname "$0")/lib.sh" || exit 1
nargs 2 $# "MAC PORT"
need is_mac "$1" "MAC"
need is_port "$2" "port"
have nft || die "nft is not installed"
mac=$(lower "$1")
port=$2

# Each attempt is one transaction. A map element cannot be re-added with
# another value and cannot be deleted when absent, so the plain add (new
# device, or the same port again) is tried first and the replacing form
# second; a concurrent change between the two only costs another round.
replace() {
	echo "add element $FL_TABLE proxied_macs { $mac }"
	echo "delete element $FL_TABLE device_ports { $mac }"
	echo "add element $FL_TABLE device_ports { $mac : $port }"
}
insert() {
	echo "add element $FL_TABLE proxied_macs { $mac }"
	echo "add element $FL_TABLE device_ports { $mac : $port }"
}
for _ in 1 2 3; do
	insert | nft -f - 2>/dev/null && exit 0
	err=$(replace | nft -f - 2>&1) && exit 0
done
printf '%s\n' "$err" >&2
die "cannot redirect $mac to port $port"
