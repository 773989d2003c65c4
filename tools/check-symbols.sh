#!/usr/bin/env bash
# Checks that a built librudp (shared or static) exports CRudpSession and CRudpServer
# and nothing else of its own.
#   shared: every defined dynamic symbol is a member of CRudpSession or CRudpServer;
#   static: every global symbol of default visibility that the objects define is a
#           member of CRudpSession or CRudpServer, or a weak instance of a standard-library template
#           (which every program that uses that template defines too).
# Usage: tools/check-symbols.sh path/to/librudp.so|librudp.a
set -euo pipefail
lib="$1"
case "$lib" in
  *.a)
    symbols="$(readelf -sW "$lib" | awk '$7 != "UND" && $6 == "DEFAULT" && ($5 == "GLOBAL" || $5 == "WEAK") {print $5, $8}')"
    bad="$(printf '%s\n' "$symbols" | while read -r bind name; do
      [ -n "$name" ] || continue
      case "$bind:$name" in
        *:_ZN12CRudpSession*|*:_ZNK12CRudpSession*|*:_ZN11CRudpServer*|*:_ZNK11CRudpServer*) ;;
        WEAK:_ZNSt*|WEAK:_ZNKSt*|WEAK:_ZSt*|WEAK:_ZN9__gnu_cxx*|WEAK:_ZNK9__gnu_cxx*|WEAK:_ZT[ISV]St*|WEAK:_ZT[ISV]NSt*) ;;
        *) c++filt <<<"$name" ;;
      esac
    done)" ;;
  *)
    bad="$(nm -D --defined-only "$lib" | awk '{print $3}' | c++filt | grep -v '^CRudpSession::' | grep -v '^CRudpServer::' || true)" ;;
esac
members="$( (nm -C --defined-only "$lib" 2>/dev/null || true) | grep -c ' CRudpSession::' || true)"
servers="$( (nm -C --defined-only "$lib" 2>/dev/null || true) | grep -c ' CRudpServer::' || true)"
if [ "$members" -eq 0 ] || [ "$servers" -eq 0 ]; then
  echo "no CRudpSession or no CRudpServer member in $lib" >&2
  exit 1
fi
if [ -n "$bad" ]; then
  echo "exported besides CRudpSession and CRudpServer from $lib:" >&2
  printf '%s\n' "$bad" | sed 's/^/  /' >&2
  exit 1
fi
echo "only CRudpSession and CRudpServer are exported from $lib ($members and $servers member symbols)"
