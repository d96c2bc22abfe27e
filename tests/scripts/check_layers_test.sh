#!/usr/bin/env bash
# The layer check over small checkouts: each row is a file, what it includes ("<...>" for a system
# header), and whether the check must pass. Every row runs in a checkout of its own, beside a file
# the check must accept.
set -uo pipefail
CHECK="$1"
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
failures=0
row=0
while IFS='|' read -r file include expect; do
  [ -z "$file" ] && continue
  row=$((row + 1))
  repo="$WORK/row$row"
  mkdir -p "$repo" && git -C "$repo" init -q
  mkdir -p "$repo/core" "$repo/$(dirname "$file")"
  printf '#include "foundation/Logs.h"\n' >"$repo/core/Fine.cpp"
  case "$include" in
  "<"*) printf '#include <vector>\n  #include %s\n' "$include" >>"$repo/$file" ;;
  *) printf '#include <vector>\n  #include "%s"\n' "$include" >>"$repo/$file" ;;
  esac
  output=$("$CHECK" "$repo" 2>&1)
  status=$?
  if { [ "$expect" = pass ] && [ $status -ne 0 ]; } || { [ "$expect" = fail ] && [ $status -eq 0 ]; } ||
    { [ "$expect" = fail ] && ! grep -q "^$file:2:" <<<"$output"; }; then
    echo "FAILED: $file including $include should $expect; the check said ($status): $output"
    failures=$((failures + 1))
  fi
done <<'ROWS'
platform/Sockets.cpp|foundation/Logs.h|fail
foundation/Logs.cpp|platform/Files.h|pass
core/TagsUnit.cpp|servers/OPCUAServer.h|fail
core/TagsUnit.cpp|channels/ComPort.h|pass
channels/ComPort.cpp|core/DevicesUnit.h|pass
com/ComTypes.cpp|opcua/NodeLib.h|fail
opcua/NodeLib.cpp|core/TagsUnit.h|fail
drivers/modbus/ModbusDevice.cpp|drivers/heat/AbakDevice.h|fail
drivers/heat/AbakDevice.cpp|drivers/modbus/ModbusDevice.h|pass
drivers/heat/AbakDevice.cpp|drivers/electric/Mercury.h|fail
servers/OPCUAServer.cpp|sources/OPCUAClientUnit.h|fail
sources/OPCUAClientUnit.cpp|servers/OPCUAServer.h|pass
core/TagsUnit.cpp|tests/support/TestSupport.h|fail
core/TagsUnit.cpp|core/testing/Fixture.h|fail
core/TagsUnit_test.cpp|tests/support/TestSupport.h|pass
drivers/heat/Abak_test.cpp|servers/OpcDaServer.h|fail
drivers/heat/testing/AbakRun.h|drivers/modbus/testing/ModbusRun.h|pass
tests/integration/Run_test.cpp|app/RegisterAll.h|pass
foundation/Logs.cpp|Widgets/Nowhere.h|fail
ui/base/Marks.cpp|core/TagsUnit.h|fail
ui/forms/common/TagFormUnit.cpp|ui/main/window/RegisterUi.h|fail
ui/main/window/Main.cpp|ui/forms/common/TagFormUnit.h|pass
ui/forms/common/TagForm_test.cpp|ui/main/window/RegisterUi.h|pass
ui/forms/meters/MercuryFormsUnit.cpp|ui/forms/common/TablePanel.h|pass
core/TagsUnit.cpp|<unistd.h>|fail
opcua/NodeHelperLink.h|<sys/types.h>|fail
platform/LocalSocket.cpp|<poll.h>|pass
core/TagsUnit_test.cpp|<signal.h>|pass
opcua/testing/UaClientTestServer.h|<sys/socket.h>|pass
ROWS
[ $failures -eq 0 ] && echo "every row as expected"
exit $((failures > 0))
