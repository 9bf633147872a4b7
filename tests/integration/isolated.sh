#!/bin/sh
# Runs a command in a network namespace of its own, with only a loopback interface, so that
# suites which run the kiosk on its fixed ports can run side by side.
exec unshare --net sh -c 'ip link set lo up && exec "$@"' isolated "$@"
