#!/usr/bin/env bash
# Builds the benchmarks (native preset), runs them and prints the figures that matter: port
# accesses per block, exchange and upload against the minimum, and the link layer's own CPU
# time per access (link layer against the ideal device, less the same accesses made by
# straight-line code).
set -euo pipefail
cd "$(dirname "$0")/.."

cmake --preset native >/dev/null
cmake --build --preset native -j "$(nproc)" \
  --target marlby_link_bench marlby_sim_bench marlby_upload_bench >/dev/null

out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
for b in link sim upload; do
  build/native/bench/marlby_${b}_bench --benchmark_repetitions=5 \
    --benchmark_report_aggregates_only=true --benchmark_format=json "$@" >"$out/$b.json"
done

python3 - "$out" <<'PY'
import json, os, sys

def medians(path):
    with open(path) as f:
        data = json.load(f)
    return {b["run_name"]: b for b in data["benchmarks"] if b.get("aggregate_name") == "median"}

link = medians(os.path.join(sys.argv[1], "link.json"))
sim = medians(os.path.join(sys.argv[1], "sim.json"))
upload = medians(os.path.join(sys.argv[1], "upload.json"))
ns = lambda b: b["time_per_access"] * 1e9

print("Port accesses")
print(f"  per block sent:       {link['BM_SendBlock_LinkLayer']['accesses']:.0f}  (minimum 5121)")
print(f"  per command exchange: {link['BM_Exchange_LinkLayer']['accesses']:.0f}  (minimum 442)")
u = upload["BM_Upload256K_Ideal"]
print(f"  per 256 KiB upload:   {u['accesses']:.0f}  (minimum {u['minimum']:.0f})")
print()
print("CPU time per port access (median of 5)")
for op in ("SendBlock", "Exchange"):
    total = ns(link[f"BM_{op}_LinkLayer"])
    device = ns(link[f"BM_{op}_DeviceOnly"])
    own = total - device
    verdict = "within" if own <= 2.0 else "OVER"
    print(f"  {op:9} ideal device: {total:5.2f} ns in all, {device:5.2f} ns device and calls, "
          f"link layer {own:5.2f} ns ({verdict} the 2 ns goal)")
print(f"  SendBlock simulated linker:          {ns(sim['BM_SendBlock_Sim']):5.2f} ns")
print(f"  SendBlock simulated linker, traced:  {ns(sim['BM_SendBlock_SimTraced']):5.2f} ns")
print(f"  Exchange  simulated linker:          {ns(sim['BM_Exchange_Sim']):5.2f} ns")
print(f"  256 KiB upload, ideal device:        {ns(u):5.2f} ns")
print(f"  256 KiB upload, simulated linker:    {ns(upload['BM_Upload256K_Sim']):5.2f} ns")
print()
print("Memory of one 256 KiB upload beyond what was in use before it")
print(f"  {u['peak_extra_bytes']:.0f} bytes for an image of {u['image_bytes']:.0f} bytes "
      f"({u['peak_extra_bytes'] - u['image_bytes']:.0f} bytes beyond the image buffer)")
PY
